// Tokens x operations x paths: who may do what under the configuration key
// and outside it.
#include <gtest/gtest.h>

#include <string>

#include <korvi/registry.h>
#include <korvi/security.h>

#include "registry_db/reg_fixture.h"

namespace {

using korvi::test::make_token;
using korvi::test::one_ace_sd;

enum class who {
	everyone,
	admin,
	diskop,
	denied_by_descriptor
};
enum class op {
	query,
	set,
	enumerate,
	create,
	remove,
	get_security,
	set_security
};

class RegAccess : public korvi::test::RegistryFixture {
protected:
	struct security_token *admin = nullptr;

	void SetUp() override
	{
		RegistryFixture::SetUp();
		ASSERT_TRUE(W_ERROR_IS_OK(registry_init_smbconf(nullptr)));
		ASSERT_TRUE(NT_STATUS_IS_OK(registry_create_admin_token(mem, &admin)));
	}

	// A fresh key with a value, a subkey and a subkey to delete.
	void prepare(const std::string &path, bool deny)
	{
		struct registry_key *key = nullptr;
		uint32_t action = 0;
		ASSERT_TRUE(W_ERROR_IS_OK(reg_create_path(mem, path.c_str(), KEY_ALL_ACCESS, admin, &action, &key)));
		ASSERT_TRUE(W_ERROR_IS_OK(reg_setvalue(key, "v", registry_value_dw(mem, 1))));
		struct registry_key *sub = nullptr;
		ASSERT_TRUE(W_ERROR_IS_OK(reg_createkey(mem, key, "child", KEY_ALL_ACCESS, &sub, nullptr)));
		ASSERT_TRUE(W_ERROR_IS_OK(reg_createkey(mem, key, "victim", KEY_ALL_ACCESS, &sub, nullptr)));
		if (deny) {
			ASSERT_TRUE(W_ERROR_IS_OK(
			        reg_setkeysecurity(key, one_ace_sd(mem, &global_sid_Builtin_Administrators,
			                                           SEC_ACE_TYPE_ACCESS_DENIED, KEY_ALL_ACCESS))));
		}
	}

	WERROR run(op o, const std::string &path, const struct security_token *token)
	{
		struct registry_key *key = nullptr;
		uint32_t action = 0;
		WERROR werr;
		auto open = [&](uint32_t access) { return reg_open_path(mem, path.c_str(), access, token, &key); };
		switch (o) {
		case op::query: {
			werr = open(KEY_QUERY_VALUE);
			struct registry_value *v = nullptr;
			return W_ERROR_IS_OK(werr) ? reg_queryvalue(mem, key, "v", &v) : werr;
		}
		case op::set:
			werr = open(KEY_SET_VALUE);
			return W_ERROR_IS_OK(werr) ? reg_setvalue(key, "v", registry_value_dw(mem, 2)) : werr;
		case op::enumerate: {
			werr = open(KEY_ENUMERATE_SUB_KEYS);
			char *name = nullptr;
			return W_ERROR_IS_OK(werr) ? reg_enumkey(mem, key, 0, &name, nullptr) : werr;
		}
		case op::create:
			return reg_create_path(mem, (path + "\\new").c_str(), KEY_READ, token, &action, &key);
		case op::remove:
			return reg_delete_path(token, (path + "\\victim").c_str());
		case op::get_security: {
			werr = open(0x20000);
			struct security_descriptor *sd = nullptr;
			return W_ERROR_IS_OK(werr) ? reg_getkeysecurity(mem, key, &sd) : werr;
		}
		case op::set_security:
			werr = open(0x40000);
			return W_ERROR_IS_OK(werr) ? reg_setkeysecurity(key, one_ace_sd(mem, &global_sid_World,
			                                                                SEC_ACE_TYPE_ACCESS_ALLOWED,
			                                                                KEY_ALL_ACCESS))
			                           : werr;
		}
		return WERR_INVALID_PARAM;
	}
};

TEST_F(RegAccess, Table)
{
	struct security_token *everyone = make_token(mem, {&global_sid_World}, false);
	struct security_token *diskop = make_token(mem, {&global_sid_World}, true);
	const op all[] = {op::query,  op::set,          op::enumerate,   op::create,
	                  op::remove, op::get_security, op::set_security};
	const char *op_names[] = {"query", "set", "enumerate", "create", "delete", "get security", "set security"};
	// Outside the configuration key the descriptor decides: Everyone reads
	// (query, enumerate, read control) and nothing more. Under it only the
	// disk-operator privilege counts, whatever the descriptor says.
	const struct {
		who w;
		bool under_conf;
		bool allowed[7];
	} rows[] = {
	        {who::everyone, false, {true, false, true, false, false, true, false}},
	        {who::everyone, true, {false, false, false, false, false, false, false}},
	        {who::admin, false, {true, true, true, true, true, true, true}},
	        {who::admin, true, {true, true, true, true, true, true, true}},
	        {who::diskop, false, {true, false, true, false, false, true, false}},
	        {who::diskop, true, {true, true, true, true, true, true, true}},
	        {who::denied_by_descriptor, false, {false, false, false, false, false, false, false}},
	        {who::denied_by_descriptor, true, {true, true, true, true, true, true, true}},
	};
	int n = 0;
	for (const auto &r : rows) {
		const struct security_token *token = r.w == who::everyone ? everyone
		                                     : r.w == who::diskop ? diskop
		                                                          : admin;
		for (size_t i = 0; i < 7; i++) {
			std::string path =
			        std::string(r.under_conf ? "HKLM\\SOFTWARE\\Korvi\\smbconf" : "HKLM\\SOFTWARE") +
			        "\\k" + std::to_string(n++);
			prepare(path, r.w == who::denied_by_descriptor);
			int seq = regdb_get_seqnum();
			WERROR werr = run(all[i], path, token);
			EXPECT_EQ(W_ERROR_IS_OK(werr), r.allowed[i])
			        << path << " " << op_names[i] << " token " << (int)r.w << ": " << win_errstr(werr);
			if (!r.allowed[i]) {
				EXPECT_TRUE(W_ERROR_EQUAL(werr, WERR_ACCESS_DENIED)) << path << " " << op_names[i];
				EXPECT_EQ(regdb_get_seqnum(), seq) << path << " " << op_names[i];
			}
		}
	}
}

} // namespace
