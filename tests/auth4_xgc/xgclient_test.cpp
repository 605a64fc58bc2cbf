// "nssgate_xgclient" against the identity-mapping stand-in daemon: the
// logon goes out as challenge responses with both trust-account bits set,
// the daemon's user information comes back, and its refusal is the result.

#include <gtest/gtest.h>

#include <korvi/auth4.h>
#include <korvi/kloop.h>
#include <korvi/param.h>
#include <korvi/status.h>
#include <korvi/xgclient.h>

#include <string>

#include "support/standin.h"

using namespace xgc_test;

namespace {

const std::string Z("\0", 1);

answer auth_ok()
{
	answer a;
	a.str(4, "NT_STATUS_OK")
	        .bytes(520, "0123456789abcdef")
	        .bytes(536, "LMKEY678")
	        .u32(888, 0x10007)
	        .u32(892, 3)
	        .u32(896, 1000)
	        .u32(900, 513)
	        .u32(904, 0)
	        .u32(908, 0x20)
	        .u32(912, 0x10)
	        .u32(916, 0)
	        .str(920, "S-1-5-21-1-2-3")
	        .str(1176, "joe")
	        .str(1432, "Joe Bloggs")
	        .str(2712, "DC1")
	        .str(2968, "DOM")
	        .str(3224, "joe_unix");
	return a.with_extra(Z);
}

TEST(Auth4Xgclient, LogonThroughTheStandIn)
{
	scenario sc;
	sc.on(NSSGATE_CMD_AUTH_RESPONSE, auth_ok());
	sc.on(NSSGATE_CMD_AUTH_RESPONSE,
	      answer().u32(0, 0xc000006a).str(4, "NT_STATUS_WRONG_PASSWORD").str(260, "Wrong").fail());
	standin s(sc);
	ASSERT_TRUE(s.ok());

	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init(mem);
	EXPECT_TRUE(lpcfg_set_cmdline(lp, "client NTLMv2 auth", "no"));
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	const char *names[] = {"nssgate_xgclient", nullptr};
	struct auth4_context *a = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_context_create_methods(mem, names, ev, nullptr, lp, nullptr, &a)));
	const uint8_t chal[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	auth_context_set_challenge(a, chal, "test");

	struct auth_usersupplied_info ui = {};
	ui.is_mapped = true;
	ui.client_account_name = ui.mapped_account_name = "joe";
	ui.client_domain_name = ui.mapped_domain_name = "DOM";
	ui.workstation_name = "WS1";
	ui.password_form = PASSWORD_FORM_PLAIN;
	ui.plaintext = const_cast<char *>("Password");
	ui.logon_parameters = 0x2;
	struct auth_user_info_dc *info = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(auth_check_password(a, mem, &ui, &info)));
	EXPECT_STREQ(info->info->account_name, "joe");
	EXPECT_TRUE(info->info->authenticated);
	ASSERT_GE(info->num_sids, 2u);

	auto seen = s.of(NSSGATE_CMD_AUTH_RESPONSE);
	ASSERT_EQ(seen.size(), 1u);
	// The trust-account bits are always added to the caller's.
	EXPECT_EQ(seen[0].u32(8), 0x822u);
	EXPECT_EQ(seen[0].str(12), "joe");
	EXPECT_EQ(seen[0].str(268), "DOM");

	EXPECT_EQ(NT_STATUS_V(auth_check_password(a, mem, &ui, &info)), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
	hpool_free(mem);
}

} // namespace
