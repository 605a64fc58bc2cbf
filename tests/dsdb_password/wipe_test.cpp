// No block freed while a trust password is read or rolled, or a password
// checked, still holds the password or hash bytes (seen by the allocator's
// free hook, tests/common/free_watch.h).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/dsdb_password.h>
#include <korvi/dsdb_trust.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/security.h>
#include <korvi/vrx_module.h>

#include "dsdb_password/backend_util.h"
#include "dsdb_trust/trust_util.h"
#include "ndr/typed_fn.h"

#include "common/free_watch.h"

namespace {

using free_watch::w;
using free_watch::watch_for;

std::string utf16(const char *s)
{
	std::string out;
	for (; *s; s++) {
		out += *s;
		out += '\0';
	}
	return out;
}

const std::string old_clear = utf16("0ldTrustPw"), new_clear = utf16("N3wTrustPw"), old_hash(16, '\x5c');

// ---- an in-process backend holding one trust account and its object ----

struct vrx_message *user_entry, *tdo_entry;

int backend_search(struct vrx_module *, struct vrx_request *req)
{
	const char *base = vrx_dn_get_linearized(req->op.search.base);
	if (user_entry == nullptr || base == nullptr || base[0] == '@' || base[0] == '\0')
		return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS); // the database's own records
	bool below_system = strstr(base, "CN=System") != nullptr;
	struct vrx_message *m = vrx_msg_copy(req, below_system ? tdo_entry : user_entry);
	int ret = m != nullptr ? vrx_module_send_entry(req, m, nullptr) : VRX_ERR_OPERATIONS_ERROR;
	return ret != VRX_SUCCESS ? ret : vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

const struct vrx_module_ops wipe_ops =
        password_test::backend_ops("pwwipe", backend_search, password_test::request_done);

int backend_connect(struct vrx_context *vrx, const char *, unsigned int, const char *[], struct vrx_module **module)
{
	*module = vrx_module_new(vrx, vrx, "pwwipe", &wipe_ops);
	return *module != nullptr ? VRX_SUCCESS : VRX_ERR_OPERATIONS_ERROR;
}

class Wipe : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!free_watch::available())
			GTEST_SKIP() << "needs the sanitizer tree's allocator hooks";
		ASSERT_TRUE(free_watch::install());
		static bool registered = false;
		if (!registered) {
			ASSERT_EQ(vrx_register_backend("pwwipe", backend_connect, false), VRX_SUCCESS);
			registered = true;
		}
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		ASSERT_EQ(vrx_connect(vrx, "pwwipe://", 0, nullptr), VRX_SUCCESS);
		ASSERT_EQ(vrx_set_opaque(vrx, "defaultNamingContext", vrx_dn_new(mem, vrx, "DC=x")), 0);
		user_entry = vrx_msg_new(mem);
		user_entry->dn = vrx_dn_new(user_entry, vrx, "CN=OTHER$,DC=x");
		vrx_msg_add_string(user_entry, "userAccountControl", "2048");
		vrx_msg_add_string(user_entry, "sAMAccountName", "OTHER$");
		tdo_entry = vrx_msg_new(mem);
		tdo_entry->dn = vrx_dn_new(tdo_entry, vrx, "CN=other.org,CN=System,DC=x");
		vrx_msg_add_string(tdo_entry, "trustDirection", "3");
		std::vector<AuthenticationInformation> cur = {
		        trust_test::auth_entry(mem, TRUST_AUTH_TYPE_CLEAR, old_clear),
		        trust_test::auth_entry(mem, TRUST_AUTH_TYPE_VERSION, "", 4)};
		std::vector<AuthenticationInformation> prev = {
		        trust_test::auth_entry(mem, TRUST_AUTH_TYPE_NT4OWF, old_hash)};
		struct trustAuthInOutBlob b = {};
		b.count = 2;
		b.current = {2, cur.data()};
		b.previous = {1, prev.data()};
		DATA_BLOB blob;
		ASSERT_EQ(ndr_push_struct_blob(&blob, tdo_entry, &b, korvi::ndr::push_fn<ndr_push_trustAuthInOutBlob>),
		          NDR_ERR_SUCCESS);
		struct vrx_val v = {blob.data, (uint32_t)blob.length};
		vrx_msg_add_value(tdo_entry, "trustAuthIncoming", &v, nullptr);
	}
	void TearDown() override
	{
		w.armed = false;
		user_entry = tdo_entry = nullptr;
		hpool_free(mem);
	}
	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
};

TEST_F(Wipe, ReadingIncomingPasswords)
{
	struct samr_Password *cur = nullptr, *prev = nullptr;
	watch_for({old_clear, old_hash});
	w.armed = true;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_get_incoming_passwords(tdo_entry, mem, &cur, &prev)));
	w.armed = false;
	EXPECT_EQ(w.hits, 0);
	EXPECT_EQ(std::string((const char *)prev->hash, 16), old_hash);
}

TEST_F(Wipe, RollingTheTrustPassword)
{
	struct dom_sid sid;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-1105", &sid));
	DATA_BLOB clear = data_blob_const(new_clear.data(), new_clear.size());
	uint32_t version = 5;
	watch_for({old_clear, old_hash, new_clear});
	w.armed = true;
	NTSTATUS st = samdb_set_password_sid(vrx, mem, &sid, &version, &clear, nullptr, nullptr, nullptr, nullptr,
	                                     nullptr, nullptr);
	w.armed = false;
	ASSERT_TRUE(NT_STATUS_IS_OK(st));
	EXPECT_EQ(w.hits, 0);
}

TEST_F(Wipe, CheckingALongPassword)
{
	std::string pw(3000, 'q');
	pw += "Zz9!";
	DATA_BLOB b = data_blob_const(pw.data(), pw.size());
	watch_for({pw.substr(0, 48)});
	w.armed = true;
	EXPECT_EQ(samdb_check_password(&b, DOMAIN_PASSWORD_COMPLEX, 7), SAMR_VALIDATION_STATUS_SUCCESS);
	w.armed = false;
	EXPECT_EQ(w.hits, 0);
}

} // namespace
