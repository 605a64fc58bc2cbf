// A foreign NTLMSSP (gss-ntlmssp through python3-gssapi): its three tokens
// pull into our records and push back byte for byte, and our server-side
// check accepts its NTLMv2 response.
#include <gtest/gtest.h>

#include <korvi/ntlm.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/hex.h"
#include "common/temp_dir.h"
#include "ndr/typed_fn.h"

using korvi::test::hex;
using korvi::test::unhex;

namespace {

template <typename T>
std::vector<uint8_t> round_trip(HPOOL_CTX *mem, const std::vector<uint8_t> &in, ndr_pull_flags_fn_t pull,
                                ndr_push_flags_fn_t push, T *r)
{
	DATA_BLOB b = {(uint8_t *)in.data(), in.size()};
	EXPECT_EQ(ndr_pull_struct_blob(&b, mem, r, pull), NDR_ERR_SUCCESS);
	DATA_BLOB out = {};
	EXPECT_EQ(ndr_push_struct_blob(&out, mem, r, push), NDR_ERR_SUCCESS);
	return std::vector<uint8_t>(out.data, out.data + out.length);
}

TEST(GssNtlmssp, TokensRoundTripAndCheck)
{
	korvi::test::temp_dir dir("gssntlm");
	ASSERT_TRUE(dir.ok());
	std::string users = dir.path() + "/users";
	FILE *f = fopen(users.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs("KORVI:alice:Secret1\n", f);
	fclose(f);
	std::istringstream out(korvi::test::python_output("tests/security/gss_ntlm_check.py", users));
	std::string h1, h2, h3;
	ASSERT_TRUE(out >> h1 >> h2 >> h3);
	HPOOL_CTX *mem = hpool_init("gss");
	struct NEGOTIATE_MESSAGE neg = {};
	EXPECT_EQ(hex(round_trip(mem, unhex(h1), korvi::ndr::pull_fn<ndr_pull_NEGOTIATE_MESSAGE>,
	                         korvi::ndr::push_fn<ndr_push_NEGOTIATE_MESSAGE>, &neg)),
	          h1);
	struct CHALLENGE_MESSAGE ch = {};
	EXPECT_EQ(hex(round_trip(mem, unhex(h2), korvi::ndr::pull_fn<ndr_pull_CHALLENGE_MESSAGE>,
	                         korvi::ndr::push_fn<ndr_push_CHALLENGE_MESSAGE>, &ch)),
	          h2);
	struct AUTHENTICATE_MESSAGE auth = {};
	EXPECT_EQ(hex(round_trip(mem, unhex(h3), korvi::ndr::pull_fn<ndr_pull_AUTHENTICATE_MESSAGE>,
	                         korvi::ndr::push_fn<ndr_push_AUTHENTICATE_MESSAGE>, &auth)),
	          h3);
	EXPECT_STREQ(auth.UserName, "alice");
	EXPECT_STREQ(auth.DomainName, "KORVI");

	// the response proves the password to our check
	auto t3 = unhex(h3);
	size_t nt_ofs = t3[24] | (t3[25] << 8);
	DATA_BLOB ntr = {t3.data() + nt_ofs, auth.NtChallengeResponseLen};
	DATA_BLOB lmr = {nullptr, 0};
	DATA_BLOB chal = {ch.ServerChallenge, 8};
	struct samr_Password nt;
	E_md4hash("Secret1", nt.hash);
	DATA_BLOB uk = {}, lk = {};
	EXPECT_TRUE(NT_STATUS_IS_OK(ntlm_password_check(mem, false, false, 0, &chal, &lmr, &ntr, "alice", "alice",
	                                                "KORVI", nullptr, &nt, &uk, &lk)));
	EXPECT_EQ(uk.length, 16u);
	E_md4hash("Secret2", nt.hash);
	EXPECT_EQ(NT_STATUS_V(ntlm_password_check(mem, false, false, 0, &chal, &lmr, &ntr, "alice", "alice", "KORVI",
	                                          nullptr, &nt, &uk, &lk)),
	          NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
	hpool_free(mem);
}

} // namespace
