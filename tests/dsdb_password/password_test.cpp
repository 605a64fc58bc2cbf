// Password rules, bad-password accounting and the defaults of a new user
// object, on messages alone.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/ds_flags.h>
#include <korvi/dsdb_password.h>
#include <korvi/util_time.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"
#include "common/vrx_fixture.h"

namespace {

class Password : public korvi::test::vrx_test {
protected:
	struct vrx_message *msg(std::initializer_list<std::pair<const char *, std::string>> attrs)
	{
		struct vrx_message *m = vrx_msg_new(mem);
		m->dn = vrx_dn_new(m, vrx, "CN=u,DC=x");
		for (const auto &a : attrs) {
			auto *data = (uint8_t *)hpool_memdup(m, a.second.data(), a.second.size() + 1);
			struct vrx_val v = {data, (uint32_t)a.second.size()};
			vrx_msg_add_value(m, a.first, &v, nullptr);
		}
		return m;
	}
	std::string sid_bytes(uint32_t rid)
	{
		uint8_t b[24] = {1, 4, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
		memcpy(b + 20, &rid, 4);
		return std::string((const char *)b, sizeof(b));
	}
	std::string value(const struct vrx_message *m, const char *attr)
	{
		const char *s = vrx_msg_find_attr_as_string(m, attr, nullptr);
		return s != nullptr ? s : "(none)";
	}
};

TEST_F(Password, CheckPassword)
{
	struct {
		const char *pw;
		uint32_t props, min;
		enum samr_ValidationStatus want;
	} cases[] = {
	        {"Abc12!", DOMAIN_PASSWORD_COMPLEX, 7, SAMR_VALIDATION_STATUS_PWD_TOO_SHORT},
	        {"abcdef", 0, 7, SAMR_VALIDATION_STATUS_PWD_TOO_SHORT},
	        {"", DOMAIN_PASSWORD_COMPLEX, 0, SAMR_VALIDATION_STATUS_NOT_COMPLEX_ENOUGH},
	        {"", 0, 0, SAMR_VALIDATION_STATUS_SUCCESS},
	        {"abcdefgh", DOMAIN_PASSWORD_COMPLEX, 7, SAMR_VALIDATION_STATUS_NOT_COMPLEX_ENOUGH},
	        {"abcdefgh", 0, 7, SAMR_VALIDATION_STATUS_SUCCESS},
	        {"Abcdef12", DOMAIN_PASSWORD_COMPLEX, 7, SAMR_VALIDATION_STATUS_SUCCESS},
	        // counted in UTF-16 units: six characters, twelve bytes
	        {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", 0, 7, SAMR_VALIDATION_STATUS_PWD_TOO_SHORT},
	};
	for (const auto &c : cases) {
		DATA_BLOB b = data_blob_const(c.pw, strlen(c.pw));
		EXPECT_EQ(samdb_check_password(&b, c.props, c.min), c.want) << c.pw;
	}
	std::string longpw(5000, 'a');
	longpw += "B1!";
	DATA_BLOB b = data_blob_const(longpw.data(), longpw.size());
	EXPECT_EQ(samdb_check_password(&b, DOMAIN_PASSWORD_COMPLEX, 7), SAMR_VALIDATION_STATUS_SUCCESS);
}

TEST_F(Password, BadPasswordCount)
{
	struct timeval tv = timeval_current();
	NTTIME now = timeval_to_nttime(&tv);
	std::string recent = std::to_string(now - 600000000ULL);     // a minute ago
	std::string long_ago = std::to_string(now - 36000000000ULL); // an hour ago
	const char *window = "-18000000000";                         // 30 minutes
	struct {
		const char *what;
		uint32_t rid;
		const char *threshold, *props, *count, *bad_time;
		const char *want_count; // nullptr: no change message
		bool lock;
	} cases[] = {
	        {"inside the window, at the threshold", 1104, "3", "0", "2", recent.c_str(), "3", true},
	        {"outside the window", 1104, "3", "0", "2", long_ago.c_str(), "1", false},
	        {"below the threshold", 1104, "3", "0", "0", recent.c_str(), "1", false},
	        {"no threshold", 1104, "0", "0", "2", recent.c_str(), nullptr, false},
	        {"no threshold attribute", 1104, nullptr, "0", "2", recent.c_str(), nullptr, false},
	        {"administrator", 500, "3", "0", "2", recent.c_str(), nullptr, false},
	        {"administrator, admins lock out", 500, "3", "8", "2", recent.c_str(), "3", true},
	        {"administrator, no properties", 500, "3", nullptr, "2", recent.c_str(), "3", true},
	        {"negative threshold", 1104, "-1", "0", nullptr, nullptr, "1", true},
	};
	for (const auto &c : cases) {
		struct vrx_message *user = msg({{"objectSid", sid_bytes(c.rid)}});
		if (c.count != nullptr)
			user = msg({{"objectSid", sid_bytes(c.rid)},
			            {"badPwdCount", c.count},
			            {"badPasswordTime", c.bad_time}});
		struct vrx_message *domain = vrx_msg_new(mem);
		vrx_msg_add_string(domain, "lockOutObservationWindow", window);
		if (c.threshold != nullptr)
			vrx_msg_add_string(domain, "lockoutThreshold", c.threshold);
		if (c.props != nullptr)
			vrx_msg_add_string(domain, "pwdProperties", c.props);
		struct vrx_message *mod = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_update_bad_pwd_count(mem, vrx, user, domain, &mod))) << c.what;
		if (c.want_count == nullptr) {
			EXPECT_EQ(mod, nullptr) << c.what;
			continue;
		}
		ASSERT_NE(mod, nullptr) << c.what;
		EXPECT_EQ(value(mod, "badPwdCount"), c.want_count) << c.what;
		EXPECT_GE(std::stoull(value(mod, "badPasswordTime")), now) << c.what;
		EXPECT_EQ(value(mod, "lockoutTime") != "(none)", c.lock) << c.what;
		if (c.lock) {
			EXPECT_EQ(value(mod, "lockoutTime"), value(mod, "badPasswordTime")) << c.what;
		}
		for (uint32_t i = 0; i < mod->num_elements; i++)
			EXPECT_EQ(mod->elements[i].flags, (unsigned)VRX_FLAG_MOD_REPLACE) << c.what;
		EXPECT_EQ(vrx_dn_compare(mod->dn, user->dn), 0);
		EXPECT_NE(mod->dn, user->dn); // a copy
	}

	struct vrx_message *user =
	        msg({{"objectSid", sid_bytes(1104)}, {"badPwdCount", "2"}, {"badPasswordTime", recent}});
	struct vrx_message *domain = msg({{"lockoutThreshold", "3"}, {"lockOutObservationWindow", window}});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct vrx_message *mod = nullptr;
		NTSTATUS st = dsdb_update_bad_pwd_count(ctx, vrx, user, domain, &mod);
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
			EXPECT_EQ(mod, nullptr);
		}
		return NT_STATUS_IS_OK(st);
	});
}

TEST_F(Password, UserObjectDefaults)
{
	struct vrx_message *u = msg({{"pwdLastSet", "5"}});
	ASSERT_EQ(dsdb_user_obj_set_defaults(vrx, u), VRX_SUCCESS);
	EXPECT_EQ(u->num_elements, 9u);
	EXPECT_EQ(value(u, "pwdLastSet"), "5");
	EXPECT_EQ(value(u, "accountExpires"), "9223372036854775807");
	for (const char *a :
	     {"badPasswordTime", "badPwdCount", "codePage", "countryCode", "lastLogoff", "lastLogon", "logonCount"})
		EXPECT_EQ(value(u, a), "0") << a;
	EXPECT_EQ(vrx_msg_find_element(u, "codePage")->flags, (unsigned)VRX_FLAG_MOD_ADD);

	uint32_t type = 0, rid = 0;
	ASSERT_EQ(dsdb_user_obj_set_account_type(vrx, u, UF_NORMAL_ACCOUNT, &type), VRX_SUCCESS);
	EXPECT_EQ(type, 0x30000000u);
	EXPECT_EQ(value(u, "sAMAccountType"), std::to_string(0x30000000u));
	EXPECT_EQ(vrx_msg_find_element(u, "sAMAccountType")->flags, (unsigned)VRX_FLAG_MOD_REPLACE);
	EXPECT_EQ(dsdb_user_obj_set_account_type(vrx, u, 0, &type), VRX_ERR_UNWILLING_TO_PERFORM);
	EXPECT_STREQ(vrx_errstring(vrx), "dsdb: Unrecognized account type!");

	ASSERT_EQ(dsdb_user_obj_set_primary_group_id(vrx, u, UF_WORKSTATION_TRUST_ACCOUNT, &rid), VRX_SUCCESS);
	EXPECT_EQ(rid, 515u);
	EXPECT_EQ(value(u, "primaryGroupID"), "515");
	EXPECT_EQ(vrx_msg_find_element(u, "primaryGroupID")->flags, (unsigned)VRX_FLAG_MOD_REPLACE);
	ASSERT_EQ(dsdb_user_obj_set_primary_group_id(vrx, u, UF_NORMAL_ACCOUNT, nullptr), VRX_SUCCESS);
}

} // namespace
