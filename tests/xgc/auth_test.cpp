// Authentication, logon, logoff, password changes, trust checks, DC ping
// and the credential cache against scripted daemon answers.
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/xgclient.h>

#include "support/standin.h"

using namespace xgc_test;

namespace {

// The length is needed because "\0" read as a C string would be empty. Tests append this to the
// extra data as its terminating zero byte.
const std::string Z("\0", 1);

// A successful authentication area: domain S-1-5-21-1-2-3, user 1000,
// primary group 513, the given group and other-SID line counts.
answer auth_ok(uint32_t groups, uint32_t others, const std::string &lines)
{
	// The first argument of each setter is a byte offset in the response. Tests derive variants by
	// setting an offset again on the returned answer: .str(544, "") empties the cache name and
	// .bytes(1176, ...) overwrites the account name. The value 0x10007 at 888 is wider than 16
	// bits on purpose, for the logon count.
	answer a;
	a.str(4, "NT_STATUS_OK")
	        .bytes(520, "0123456789abcdef")
	        .bytes(536, "LMKEY678")
	        .str(544, "FILE:/tmp/krb5cc_1000")
	        .u64(840, 111)
	        .u64(880, 666)
	        .u32(888, 0x10007)
	        .u32(892, 3)
	        .u32(896, 1000)
	        .u32(900, 513)
	        .u32(904, groups)
	        .u32(908, 0x20)
	        .u32(912, 0x10)
	        .u32(916, others)
	        .str(920, "S-1-5-21-1-2-3")
	        .str(1176, "joe")
	        .str(1432, "Joe Bloggs")
	        .str(2712, "DC1")
	        .str(2968, "DOM")
	        .str(3224, "joe_unix");
	return a.with_extra(lines);
}

// Fills in the NT status, its name, a display text and the PAM error 7, but does not mark the
// answer as failed. A call that looks at the daemon's result alone therefore takes it for a
// success; a test that needs a refusal there adds .fail().
answer auth_refused()
{
	return answer().u32(0, 0xc000006d).str(4, "NT_STATUS_LOGON_FAILURE").str(260, "Logon failed").u32(516, 7);
}

// The library joins domain and account with a separator that it asks the daemon for, here a
// backslash. Without a domain there is nothing to join, so the bare name goes out.
TEST(XgcAuth, PlainLevelQualifiesTheName)
{
	scenario sc;
	sc.on(NSSGATE_CMD_INFO, answer().str(0, "\\"));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	xgcAuthUserParams p = {};
	p.account_name = "joe";
	p.domain_name = "DOM";
	p.level = XGC_AUTH_USER_LEVEL_PLAIN;
	p.password.plaintext = "secret";
	ASSERT_EQ(xgcAuthenticateUserEx(&p, nullptr, nullptr), XGC_ERR_SUCCESS);
	EXPECT_EQ(s.of(NSSGATE_CMD_AUTH).back().str(0), "DOM\\joe");
	// Counted after the first call, so the test does not depend on how many requests that one
	// made, just on the second adding none.
	size_t infos = s.of(NSSGATE_CMD_INFO).size();
	p.domain_name = "";
	ASSERT_EQ(xgcAuthenticateUserEx(&p, nullptr, nullptr), XGC_ERR_SUCCESS);
	EXPECT_EQ(s.of(NSSGATE_CMD_AUTH).back().str(0), "joe");
	EXPECT_EQ(s.of(NSSGATE_CMD_INFO).size(), infos) << "no separator request";
	// p is changed step by step, so each call differs from the one before in a single field. The
	// hash level is known but has its own error, NOT_IMPLEMENTED, while the value 9 is no level
	// and counts as a bad parameter.
	p.password.plaintext = nullptr;
	EXPECT_EQ(xgcAuthenticateUserEx(&p, nullptr, nullptr), XGC_ERR_INVALID_PARAM);
	p.level = XGC_AUTH_USER_LEVEL_HASH;
	EXPECT_EQ(xgcAuthenticateUserEx(&p, nullptr, nullptr), XGC_ERR_NOT_IMPLEMENTED);
	p.level = static_cast<xgcAuthUserLevel>(9);
	EXPECT_EQ(xgcAuthenticateUserEx(&p, nullptr, nullptr), XGC_ERR_INVALID_PARAM);
	EXPECT_EQ(xgcAuthenticateUserEx(nullptr, nullptr, nullptr), XGC_ERR_INVALID_PARAM);
}

// The first fields are what the caller passes, the later ones what the daemon must see. The two
// flags for data are apart from the lengths so that a row can give a length without data or data
// without a length.
struct response_case {
	const char *name;
	uint32_t nt_len, lm_len;
	bool nt_data, lm_data;
	xgcErr expect;
	uint32_t nt_field, lm_field; // lengths the daemon sees
	bool nt_in_extra;
};

// The two responses are treated differently when too long: an NT response above 256 bytes moves
// whole into the extra data, while an LM response is cut to 256. A length that does not agree with
// its data pointer is refused before anything is sent.
TEST(XgcAuth, ResponseLevelLengths)
{
	standin s{scenario{}};
	ASSERT_TRUE(s.ok());
	const response_case cases[] = {
	        {"NT 300 in the extra data", 300, 24, true, true, XGC_ERR_SUCCESS, 300, 24, true},
	        {"NT 256 in its field", 256, 0, true, false, XGC_ERR_SUCCESS, 256, 0, false},
	        {"LM 300 cut to 256", 24, 300, true, true, XGC_ERR_SUCCESS, 24, 256, false},
	        {"LM 0 with data", 24, 0, true, true, XGC_ERR_INVALID_PARAM, 0, 0, false},
	        {"NT 24 without data", 24, 0, false, false, XGC_ERR_INVALID_PARAM, 0, 0, false},
	};
	// One pattern counts up and the other down, so a swapped or shifted copy would show in the
	// comparisons.
	uint8_t nt[300], lm[300];
	for (int i = 0; i < 300; i++) {
		nt[i] = static_cast<uint8_t>(i);
		lm[i] = static_cast<uint8_t>(255 - i % 256);
	}
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		xgcAuthUserParams p = {};
		p.account_name = "joe";
		p.level = XGC_AUTH_USER_LEVEL_RESPONSE;
		p.password.response.nt_length = c.nt_len;
		p.password.response.nt_data = c.nt_data ? nt : nullptr;
		p.password.response.lm_length = c.lm_len;
		p.password.response.lm_data = c.lm_data ? lm : nullptr;
		size_t before = s.of(NSSGATE_CMD_AUTH_RESPONSE).size();
		ASSERT_EQ(xgcAuthenticateUserEx(&p, nullptr, nullptr), c.expect);
		auto seen = s.of(NSSGATE_CMD_AUTH_RESPONSE);
		if (c.expect != XGC_ERR_SUCCESS) {
			EXPECT_EQ(seen.size(), before);
			continue;
		}
		const request &r = seen.back();
		EXPECT_EQ(r.sock, "priv");
		// Each field is directly followed by its length: 784 + 256 = 1040 for NT and 524 + 256 =
		// 780 for LM. A copy of more than 256 bytes would run into the length.
		EXPECT_EQ(r.u32(1040), c.nt_field);
		EXPECT_EQ(r.u32(780), c.lm_field);
		// This flag tells the daemon to look for the NT response in the extra data, so it must be
		// set for 300 bytes and clear for 256 and 24.
		EXPECT_EQ((r.flags & 0x10000) != 0, c.nt_in_extra);
		if (c.nt_in_extra)
			EXPECT_EQ(r.extra, std::vector<uint8_t>(nt, nt + c.nt_len));
		else
			EXPECT_EQ(memcmp(r.data.data() + 784, nt, c.nt_len), 0);
		EXPECT_EQ(memcmp(r.data.data() + 524, lm, c.lm_field), 0);
	}
}

// The account name stays null, which this level accepts because the PAC blob goes to the daemon in
// place of a name and password.
TEST(XgcAuth, PacLevelNeedsNoAccount)
{
	standin s{scenario{}};
	ASSERT_TRUE(s.ok());
	uint8_t pac[77];
	memset(pac, 0x5a, sizeof(pac));
	xgcAuthUserParams p = {};
	p.level = XGC_AUTH_USER_LEVEL_PAC;
	p.flags = 0x100;
	p.password.pac.data = pac;
	p.password.pac.length = sizeof(pac);
	ASSERT_EQ(xgcAuthenticateUserEx(&p, nullptr, nullptr), XGC_ERR_SUCCESS);
	const request r = s.of(NSSGATE_CMD_AUTH_RESPONSE).back();
	// The caller's 0x100 is kept and the library adds 0x42, giving 0x142.
	EXPECT_EQ(r.flags, 0x142u);
	EXPECT_EQ(r.extra, std::vector<uint8_t>(pac, pac + sizeof(pac)));
}

TEST(XgcAuth, UserInformationAndRefusals)
{
	// A group line is a RID and its attributes, both in hexadecimal: 0x201 is 513 and 0x202 is
	// 514. The other SIDs come after the groups as full text, and the two counts in the record say
	// where one kind ends and the next begins.
	const std::string lines = "0x00000201:0x00000007\n0x00000202:0x00000007\nS-1-5-32-545:0x00000007\n" + Z;
	// The rows vary one thing at a time. Two counts of 4294967295 plus the user and primary group
	// make 2^33, which is 0 in 32 bits, so the counts have to be checked against the data. The
	// full domain SID has 15 sub-authorities, the most a SID can hold, which leaves no place for a
	// RID. The 256 letters fill the name field from 1176 up to the next one at 1432, with no room
	// for a zero.
	struct {
		const char *name;
		answer a;
		xgcErr expect;
	} cases[] = {
	        {"two groups and one other SID", auth_ok(2, 1, lines), XGC_ERR_SUCCESS},
	        {"group line not in form", auth_ok(1, 0, "513:7\n" + Z), XGC_ERR_INVALID_RESPONSE},
	        {"other SID without colon", auth_ok(0, 1, "S-1-5-32-545\n" + Z), XGC_ERR_INVALID_RESPONSE},
	        {"other SID not a SID", auth_ok(0, 1, "S-1-x:0x7\n" + Z), XGC_ERR_INVALID_SID},
	        {"line counts beyond the data", auth_ok(4294967295u, 4294967295u, lines), XGC_ERR_INVALID_RESPONSE},
	        {"fewer lines than counted", auth_ok(3, 1, lines), XGC_ERR_INVALID_RESPONSE},
	        {"no extra data", auth_ok(0, 0, ""), XGC_ERR_INVALID_RESPONSE},
	        {"domain SID full", auth_ok(0, 0, Z).str(920, "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"),
	         XGC_ERR_INVALID_SID},
	        {"unterminated account name", auth_ok(0, 0, Z).bytes(1176, fill(256, 'j')), XGC_ERR_INVALID_RESPONSE},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		scenario sc;
		sc.on(NSSGATE_CMD_AUTH, c.a);
		standin s(sc);
		ASSERT_TRUE(s.ok());
		xgcAuthUserParams p = {};
		p.account_name = "joe";
		p.level = XGC_AUTH_USER_LEVEL_PLAIN;
		p.password.plaintext = "secret";
		xgcAuthUserInfo *info = nullptr;
		// The made-up pointer shows that the call clears err itself. It must be null in all these
		// rows, because a malformed answer is not a refusal by the daemon and has no error
		// details.
		xgcAuthErrorInfo *err = reinterpret_cast<xgcAuthErrorInfo *>(1);
		ASSERT_EQ(xgcAuthenticateUserEx(&p, &info, &err), c.expect);
		EXPECT_EQ(err, nullptr);
		if (c.expect != XGC_ERR_SUCCESS) {
			EXPECT_EQ(info, nullptr);
			continue;
		}
		// The user and the primary group come first, then two group lines and one other SID: 2 + 2
		// + 1 = 5. Group 513 appears twice, since the primary group is not removed from the group
		// lines.
		ASSERT_EQ(info->num_sids, 5u);
		char *text = nullptr;
		const char *want[] = {"S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-513", "S-1-5-21-1-2-3-513",
		                      "S-1-5-21-1-2-3-514", "S-1-5-32-545"};
		for (int i = 0; i < 5; i++) {
			ASSERT_EQ(xgcSidToString(&info->sids[i].sid, &text), XGC_ERR_SUCCESS);
			EXPECT_STREQ(text, want[i]);
			// The first two entries are built from fields of the record that carry no attributes,
			// so they have 0; the rest take the 7 from their line.
			EXPECT_EQ(info->sids[i].attributes, i < 2 ? 0u : 7u);
			xgcFreeMemory(text);
		}
		EXPECT_STREQ(info->account_name, "joe");
		EXPECT_STREQ(info->full_name, "Joe Bloggs");
		EXPECT_STREQ(info->domain_name, "DOM");
		EXPECT_STREQ(info->logon_server, "DC1");
		EXPECT_EQ(info->user_principal, nullptr);
		// The record holds 0x10007 here, of which the low 16 bits are 7.
		EXPECT_EQ(info->logon_count, 7) << "cut to 16 bits";
		EXPECT_EQ(info->bad_password_count, 3);
		EXPECT_EQ(info->logon_time, 111u);
		EXPECT_EQ(info->pass_must_change_time, 666u);
		EXPECT_EQ(info->user_flags, 0x20u);
		EXPECT_EQ(info->acct_flags, 0x10u);
		EXPECT_EQ(memcmp(info->user_session_key, "0123456789abcdef", 16), 0);
		xgcFreeMemory(info);
	}

	scenario sc;
	sc.on(NSSGATE_CMD_AUTH, auth_refused());
	standin s(sc);
	ASSERT_TRUE(s.ok());
	EXPECT_EQ(xgcAuthenticateUser("joe", "wrong"), XGC_ERR_AUTH_ERROR) << "nothing handed out";
	xgcAuthUserParams p = {};
	p.account_name = "joe";
	p.level = XGC_AUTH_USER_LEVEL_PLAIN;
	p.password.plaintext = "wrong";
	xgcAuthUserInfo *info = nullptr;
	xgcAuthErrorInfo *err = nullptr;
	// A refusal is the reverse of a success: no user information, but an error block that the
	// caller has to free.
	ASSERT_EQ(xgcAuthenticateUserEx(&p, &info, &err), XGC_ERR_AUTH_ERROR);
	EXPECT_EQ(info, nullptr);
	ASSERT_NE(err, nullptr);
	EXPECT_EQ(err->nt_status, 0xc000006du);
	EXPECT_STREQ(err->nt_string, "NT_STATUS_LOGON_FAILURE");
	EXPECT_STREQ(err->display_string, "Logon failed");
	EXPECT_EQ(err->pam_error, 7);
	xgcFreeMemory(err);
}

// The answer is turned into named blobs for the caller, and a policy block is filled when asked
// for. Offsets 808 and 824 supply the policy values checked below.
TEST(XgcAuth, LogonBlobsAndResults)
{
	scenario sc;
	sc.on(NSSGATE_CMD_AUTH, auth_ok(0, 0, Z).u32(808, 7).u64(824, 42));
	sc.on(NSSGATE_CMD_AUTH, auth_ok(0, 0, Z).str(544, ""));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	// Low byte first this is 0x0100. A flags blob may thus be shorter than four bytes, and its
	// value is added to the library's own 0x0e, giving 0x10e.
	uint8_t two[2] = {0x00, 0x01};
	xgcNamedBlob blobs[1] = {{"Flags", 0, {two, 2}}};
	xgcLogonUserParams p = {"joe", "secret", 1, blobs};
	xgcLogonUserInfo *info = nullptr;
	xgcUserPasswordPolicyInfo *policy = nullptr;
	ASSERT_EQ(xgcLogonUser(&p, &info, nullptr, &policy), XGC_ERR_SUCCESS);
	EXPECT_EQ(s.of(NSSGATE_CMD_AUTH).back().flags, 0x0eu | 0x100u) << "the two low-order bytes OR-ed in";
	ASSERT_NE(info, nullptr);
	ASSERT_EQ(info->num_blobs, 2u);
	EXPECT_STREQ(info->blobs[0].name, "krb5ccname");
	// Comparing the data as a C string requires the blob to contain the terminating zero.
	EXPECT_STREQ(reinterpret_cast<char *>(info->blobs[0].blob.data), "FILE:/tmp/krb5cc_1000");
	EXPECT_STREQ(info->blobs[1].name, "unix_username");
	EXPECT_STREQ(info->info->account_name, "joe");
	ASSERT_NE(policy, nullptr);
	EXPECT_EQ(policy->min_length_password, 7u);
	EXPECT_EQ(policy->expire, 42u);
	xgcFreeMemory(info);
	xgcFreeMemory(policy);

	ASSERT_EQ(xgcLogonUser(&p, &info, nullptr, nullptr), XGC_ERR_SUCCESS);
	// The remaining blob moves up to index 0, so callers should find blobs by name and not by
	// position.
	ASSERT_EQ(info->num_blobs, 1u) << "an empty cache name gives no krb5ccname blob";
	EXPECT_STREQ(info->blobs[0].name, "unix_username");
	xgcFreeMemory(info);

	// In order: no name, no password, a blob count without blobs, and blobs with a count of 0. The
	// last shows that count and pointer must agree both ways.
	xgcLogonUserParams bad[] = {{nullptr, "pw", 0, nullptr},
	                            {"joe", nullptr, 0, nullptr},
	                            {"joe", "pw", 1, nullptr},
	                            {"joe", "pw", 0, blobs}};
	for (auto &b : bad)
		EXPECT_EQ(xgcLogonUser(&b, &info, nullptr, nullptr), XGC_ERR_INVALID_PARAM);
}

// The blobs are spread over the request: the cache file name to offset 256, the uid to 512 and the
// flags to the request flags.
TEST(XgcAuth, Logoff)
{
	scenario sc;
	sc.on(NSSGATE_CMD_LOGOFF, answer());
	sc.on(NSSGATE_CMD_LOGOFF, auth_refused());
	standin s(sc);
	ASSERT_TRUE(s.ok());
	uint8_t cc[] = "FILE:/tmp/x";
	// Low byte first: 0x04d2 is 1234.
	uint8_t uid[4] = {0xd2, 0x04, 0, 0};
	uint8_t flags[4] = {1, 0, 0, 0};
	xgcNamedBlob blobs[3] = {
	        {"ccfilename", 0, {cc, sizeof(cc)}}, {"user_uid", 0, {uid, 4}}, {"flags", 0, {flags, 4}}};
	xgcLogoffUserParams p = {"joe", 3, blobs};
	ASSERT_EQ(xgcLogoffUserEx(&p, nullptr), XGC_ERR_SUCCESS);
	const request r = s.of(NSSGATE_CMD_LOGOFF).back();
	EXPECT_EQ(r.str(256), "FILE:/tmp/x");
	EXPECT_EQ(r.u32(512), 1234u);
	EXPECT_EQ(r.flags, 1u);
	xgcAuthErrorInfo *err = nullptr;
	// The second scripted answer carries the refusal, which this call reports. The short form
	// below is given the same answer again and still succeeds.
	EXPECT_EQ(xgcLogoffUserEx(&p, &err), XGC_ERR_AUTH_ERROR);
	ASSERT_NE(err, nullptr);
	xgcFreeMemory(err);
	EXPECT_EQ(xgcLogoffUser("joe", 1, nullptr), XGC_ERR_SUCCESS) << "the NT status is not looked at";
	EXPECT_EQ(xgcLogoffUser(nullptr, 1, nullptr), XGC_ERR_INVALID_PARAM);
}

// Covers a change without a daemon, one that succeeds, one that is refused with reason and policy,
// and then the length checks for encrypted blocks.
TEST(XgcPassword, ChangesAndTheirFailures)
{
	{
		korvi::test::temp_dir none("xgc-none");
		korvi::xgc::detail::set_socket_dir(none.path().c_str());
		// A connection kept from an earlier test would still reach its daemon, so it is dropped
		// after the directory has been switched to an empty one.
		korvi::xgc::detail::reset_default_connection();
		EXPECT_EQ(xgcChangeUserPassword("joe", "old", "new"), XGC_ERR_PWD_CHANGE_FAILED)
		        << "an unreachable daemon is a failed change";
		korvi::xgc::detail::set_socket_dir(nullptr);
	}
	scenario sc;
	sc.on(NSSGATE_CMD_CHANGE_PASSWORD, answer());
	// Here .fail() makes the daemon's result a failure as well. Offset 800 holds the reject reason
	// and 808 the minimum password length.
	sc.on(NSSGATE_CMD_CHANGE_PASSWORD, auth_refused().fail().u32(800, 5).u32(808, 12));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	xgcChangePasswordParams p = {};
	p.account_name = "joe";
	p.level = XGC_CHANGE_PASSWORD_LEVEL_PLAIN;
	p.old_password.plaintext = "old";
	p.new_password.plaintext = "new";
	// 99 is neither of the expected values, so both -1 on success and 5 on refusal must have been
	// written by the call.
	xgcPasswordChangeRejectReason reason = 99;
	xgcAuthErrorInfo *err = nullptr;
	xgcUserPasswordPolicyInfo *policy = nullptr;
	ASSERT_EQ(xgcChangeUserPasswordEx(&p, &err, &reason, &policy), XGC_ERR_SUCCESS);
	EXPECT_EQ(reason, -1);
	EXPECT_EQ(err, nullptr);
	EXPECT_EQ(policy, nullptr);
	ASSERT_EQ(xgcChangeUserPasswordEx(&p, &err, &reason, &policy), XGC_ERR_PWD_CHANGE_FAILED);
	EXPECT_EQ(reason, 5);
	ASSERT_NE(err, nullptr);
	ASSERT_NE(policy, nullptr);
	EXPECT_EQ(policy->min_length_password, 12u);
	xgcFreeMemory(err);
	xgcFreeMemory(policy);

	// Each buffer is one byte longer than the largest length allowed, 516 and 16, so the rows with
	// 517 and 17 describe memory that exists and are refused for the length alone.
	uint8_t block[517], hash[17];
	memset(block, 'b', sizeof(block));
	memset(hash, 'h', sizeof(hash));
	// Parts with length 0 and no data may be left out, as the first row does with both old hashes.
	// A length without data, or one above the limit for its part, fails.
	struct {
		const char *name;
		uint32_t new_nt, old_lm, old_nt;
		bool new_nt_data, old_lm_data;
		xgcErr expect;
	} cases[] = {
	        {"new NT block of 516 only", 516, 0, 0, true, false, XGC_ERR_SUCCESS},
	        {"old LM hash length without data", 516, 16, 0, true, false, XGC_ERR_INVALID_PARAM},
	        {"new NT block of 517", 517, 0, 0, true, false, XGC_ERR_INVALID_PARAM},
	        {"old NT hash of 17", 516, 0, 17, true, false, XGC_ERR_INVALID_PARAM},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		xgcChangePasswordParams r = {};
		r.account_name = "joe";
		r.domain_name = "DOM";
		r.level = XGC_CHANGE_PASSWORD_LEVEL_RESPONSE;
		r.new_password.response.nt_length = c.new_nt;
		r.new_password.response.nt_data = c.new_nt_data ? block : nullptr;
		r.old_password.response.old_lm_hash_enc_length = c.old_lm;
		r.old_password.response.old_lm_hash_enc_data = c.old_lm_data ? hash : nullptr;
		r.old_password.response.old_nt_hash_enc_length = c.old_nt;
		r.old_password.response.old_nt_hash_enc_data = c.old_nt ? hash : nullptr;
		xgcErr st = xgcChangeUserPasswordEx(&r, nullptr, nullptr, nullptr);
		EXPECT_EQ(st, c.expect);
		if (c.expect == XGC_ERR_SUCCESS) {
			const request q = s.of(NSSGATE_CMD_CHANGE_PASSWORD_RESPONSE).back();
			// The block fills offsets 512 to 1027 and its 16-bit length follows at 1028, so the
			// byte at 1027 is the last one copied.
			EXPECT_EQ(q.u16(1028), 516u);
			EXPECT_EQ(q.data[1027], 'b');
			// The lengths of the three parts left out must be 0, and the byte at 1048, where the
			// next block begins, shows that nothing spilled over.
			for (size_t off : {1046u, 1564u, 1582u})
				EXPECT_EQ(q.u16(off), 0u);
			EXPECT_EQ(q.data[1048], 0);
		}
	}
	// The encrypted level insists on a domain name, whereas the plain change above went through
	// without one.
	xgcChangePasswordParams nodom = {};
	nodom.account_name = "joe";
	nodom.level = XGC_CHANGE_PASSWORD_LEVEL_RESPONSE;
	EXPECT_EQ(xgcChangeUserPasswordEx(&nodom, nullptr, nullptr, nullptr), XGC_ERR_INVALID_PARAM);
}

// The ping answer combines an NT error with a DC name, so the call returns an error and still
// hands out two blocks, both to be freed by the caller.
TEST(XgcPassword, PingDcAndTrust)
{
	scenario sc;
	sc.on(NSSGATE_CMD_PING_DC, auth_refused().with_extra("dc1.dom.example" + Z));
	sc.on(NSSGATE_CMD_CHECK_TRUST, answer());
	sc.on(NSSGATE_CMD_CHANGE_TRUST, auth_refused());
	standin s(sc);
	ASSERT_TRUE(s.ok());
	xgcAuthErrorInfo *err = nullptr;
	char *dc = nullptr;
	ASSERT_EQ(xgcPingDc2("DOM", &err, &dc), XGC_ERR_AUTH_ERROR);
	ASSERT_NE(dc, nullptr) << "the DC name comes back whatever the NT status";
	EXPECT_STREQ(dc, "dc1.dom.example");
	ASSERT_NE(err, nullptr);
	xgcFreeMemory(dc);
	xgcFreeMemory(err);
	EXPECT_EQ(xgcCheckTrustCredentials("DOM", nullptr), XGC_ERR_SUCCESS);
	EXPECT_EQ(s.of(NSSGATE_CMD_CHECK_TRUST).back().sock, "priv");
	// The domain may be null here: the error is the daemon's refusal and not INVALID_PARAM.
	EXPECT_EQ(xgcChangeTrustCredentials(nullptr, &err), XGC_ERR_AUTH_ERROR);
	xgcFreeMemory(err);
}

TEST(XgcPassword, CredentialCache)
{
	uint8_t neg[40], chal[200];
	memset(neg, 'n', sizeof(neg));
	memset(chal, 'c', sizeof(chal));
	// The same blob name twice, once in capitals, and no negotiate blob beside it.
	xgcNamedBlob two_challenges[2] = {{"challenge_blob", 0, {chal, 200}}, {"CHALLENGE_BLOB", 0, {chal, 200}}};
	xgcCredentialCacheParams bad = {"joe", nullptr, XGC_CREDENTIAL_CACHE_LEVEL_NTLMSSP, 2, two_challenges};
	// The made-up pointer shows that info is cleared even when the parameters are refused.
	xgcCredentialCacheInfo *info = reinterpret_cast<xgcCredentialCacheInfo *>(1);
	EXPECT_EQ(xgcCredentialCache(&bad, &info, nullptr), XGC_ERR_INVALID_PARAM);
	EXPECT_EQ(info, nullptr);
	xgcNamedBlob blobs[2] = {{"negotiate_blob", 0, {neg, 40}}, {"challenge_blob", 0, {chal, 200}}};
	// Apart from the level these parameters are good: with the level corrected below, the same p
	// is accepted.
	xgcCredentialCacheParams p = {"joe", nullptr, static_cast<xgcCredentialCacheLevel>(2), 2, blobs};
	EXPECT_EQ(xgcCredentialCache(&p, &info, nullptr), XGC_ERR_INVALID_PARAM);
	p.level = XGC_CREDENTIAL_CACHE_LEVEL_NTLMSSP;

	scenario sc;
	// Offset 16 announces the length of the authentication message, 5 for "AUTHM", and the session
	// key lies at offset 0. The second answer adds the marker at offset 20, and the third
	// announces 6 bytes where 5 were sent.
	sc.on(NSSGATE_CMD_CCACHE_NTLM_AUTH, answer().bytes(0, "SESSIONKEY123456").u32(16, 5).with_extra("AUTHM"));
	sc.on(NSSGATE_CMD_CCACHE_NTLM_AUTH,
	      answer().bytes(0, "SESSIONKEY123456").u32(16, 5).u8(20, 1).with_extra("AUTHM"));
	sc.on(NSSGATE_CMD_CCACHE_NTLM_AUTH, answer().u32(16, 6).with_extra("AUTHM"));
	standin s(sc);
	ASSERT_TRUE(s.ok());
	ASSERT_EQ(xgcCredentialCache(&p, &info, nullptr), XGC_ERR_SUCCESS);
	const request r = s.of(NSSGATE_CMD_CCACHE_NTLM_AUTH).back();
	// Both blobs travel joined in the extra data, 40 + 200 = 240 bytes, and these two lengths let
	// the daemon split them again.
	EXPECT_EQ(r.u32(260), 40u);
	EXPECT_EQ(r.u32(264), 200u);
	EXPECT_EQ(r.extra.size(), 240u);
	EXPECT_EQ(r.extra[0], 'n') << "negotiate first";
	ASSERT_EQ(info->num_blobs, 2u) << "marker 0";
	EXPECT_STREQ(info->blobs[0].name, "auth_blob");
	// The string is built from the blob's length, so the comparison also fails if the length
	// counts more than the five bytes of the message.
	EXPECT_EQ(std::string(reinterpret_cast<char *>(info->blobs[0].blob.data), info->blobs[0].blob.length), "AUTHM");
	EXPECT_STREQ(info->blobs[1].name, "session_key");
	EXPECT_EQ(info->blobs[1].blob.length, 16u);
	xgcFreeMemory(info);
	ASSERT_EQ(xgcCredentialCache(&p, &info, nullptr), XGC_ERR_SUCCESS);
	// The marker adds a third blob after the usual two, whose positions do not change.
	ASSERT_EQ(info->num_blobs, 3u) << "marker 1";
	EXPECT_STREQ(info->blobs[2].name, "new_spnego");
	xgcFreeMemory(info);
	EXPECT_EQ(xgcCredentialCache(&p, &info, nullptr), XGC_ERR_INVALID_RESPONSE)
	        << "an announced length beyond the extra data";
	// info still held the pointer freed above, so null here means that the failed call reset it.
	EXPECT_EQ(info, nullptr);
	EXPECT_EQ(xgcCredentialSave("joe", nullptr), XGC_ERR_INVALID_PARAM);
}

} // namespace
