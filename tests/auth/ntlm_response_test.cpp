// NTLM responses from credentials: the published MS-NLMP vectors (user
// "User", domain "Domain", password "Password", server challenge
// 0123456789abcdef, client challenge aa..., time 0) and the flag rules.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/gen/ndr_samr.h>
#include <korvi/ntlm.h>
#include <korvi/crypto.h>

#include "auth/auth_fixture.h"
#include "auth/credentials_internal.h"
#include "common/alloc_fail.h"
#include "common/hex.h"

using korvi::test::blob_hex;
using korvi::test::fixed_seam;
using korvi::test::unhex;

namespace {

const uint8_t kChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

struct responses {
	NTSTATUS status;
	int flags;
	DATA_BLOB lm, nt, lm_key, key;
};

responses run(struct cli_credentials *c, HPOOL_CTX *mem, int flags, DATA_BLOB target_info = data_blob_null,
              const NTTIME *ts = nullptr)
{
	responses r = {};
	r.flags = flags;
	r.status = cli_credentials_get_ntlm_response(c, mem, &r.flags, data_blob_const(kChallenge, 8), ts, target_info,
	                                             &r.lm, &r.nt, &r.lm_key, &r.key);
	return r;
}

class NtlmResponse : public ::testing::Test {
protected:
	HPOOL_CTX *mem = hpool_init("ntlm response");
	struct cli_credentials *c = nullptr;
	fixed_seam seam{0xaa, 0};
	void SetUp() override
	{
		c = cli_credentials_init(mem);
		cli_credentials_set_username(c, "User", OBTAINED_SPECIFIED);
		cli_credentials_set_domain(c, "Domain", OBTAINED_SPECIFIED);
		cli_credentials_set_password(c, "Password", OBTAINED_SPECIFIED);
		// The vectors keep the domain's case; our setter upper-cases it.
		c->domain = "Domain";
	}
	void TearDown() override { hpool_free(mem); }
};

TEST_F(NtlmResponse, NtlmV1Vector)
{
	responses r = run(c, mem, CRED_RESPONSE_NTLM | CRED_RESPONSE_LM);
	ASSERT_TRUE(NT_STATUS_IS_OK(r.status));
	EXPECT_EQ(blob_hex(r.nt), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
	EXPECT_EQ(blob_hex(r.lm), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
	EXPECT_EQ(blob_hex(r.key), "d87262b0cde4b1cb7499becccdf10784");
	EXPECT_EQ(blob_hex(r.lm_key), "e52cac67419a9a220000000000000000");
	EXPECT_EQ(r.flags, CRED_RESPONSE_NTLM | CRED_RESPONSE_LM);

	// Without NT responses the LM key is the session key.
	r = run(c, mem, CRED_RESPONSE_LM);
	EXPECT_EQ(blob_hex(r.key), "e52cac67419a9a220000000000000000");
	// Without the LM kind the LM field repeats the NT response.
	r = run(c, mem, CRED_RESPONSE_NTLM);
	EXPECT_EQ(blob_hex(r.lm), blob_hex(r.nt));
	EXPECT_EQ(blob_hex(r.lm_key), "e52cac67419a9a220000000000000000");
}

TEST_F(NtlmResponse, Ntlm2SessionVector)
{
	responses r = run(c, mem, CRED_RESPONSE_NTLM2 | CRED_RESPONSE_NTLM | CRED_RESPONSE_LM);
	ASSERT_TRUE(NT_STATUS_IS_OK(r.status));
	EXPECT_EQ(blob_hex(r.lm), "aaaaaaaaaaaaaaaa00000000000000000000000000000000");
	EXPECT_EQ(blob_hex(r.nt), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
	EXPECT_EQ(blob_hex(r.key), "eb93429a8bd952f8b89c55b87f475edc");
	EXPECT_EQ(r.lm_key.length, 0u);
	EXPECT_EQ(r.flags, CRED_RESPONSE_NTLM2 | CRED_RESPONSE_NTLM);
}

TEST_F(NtlmResponse, NtlmV2Vector)
{
	auto ti = unhex("02000c0044006f006d00610069006e0001000c005300650072007600650072000000000000000000");
	NTTIME zero = 0;
	responses r = run(c, mem, CRED_RESPONSE_NTLMV2 | CRED_RESPONSE_NTLM | CRED_RESPONSE_LM,
	                  data_blob_const(ti.data(), ti.size()), &zero);
	ASSERT_TRUE(NT_STATUS_IS_OK(r.status));
	// NTProofStr, then the client blob, then the AV pairs ending in zeros.
	EXPECT_EQ(blob_hex(r.nt).substr(0, 32), "68cd0ab851e51c96aabc927bebef6a1c");
	EXPECT_EQ(blob_hex(r.key), "8de40ccadbc14a82f15cb0ad0de95ca3");
	EXPECT_EQ(blob_hex(r.lm), std::string(48, '0'));
	EXPECT_EQ(r.flags & CRED_RESPONSE_LM, 0);

	// No target information: NTLMv2 cannot be computed.
	r = run(c, mem, CRED_RESPONSE_NTLMV2);
	EXPECT_TRUE(NT_STATUS_EQUAL(r.status, NT_STATUS_INVALID_PARAMETER));
}

TEST_F(NtlmResponse, FlagRules)
{
	// Anonymous: empty responses, zero keys, no NTLM2.
	struct cli_credentials *anon = cli_credentials_init_anon(mem);
	responses r = run(anon, mem, CRED_RESPONSE_NTLM2 | CRED_RESPONSE_NTLM);
	ASSERT_TRUE(NT_STATUS_IS_OK(r.status));
	EXPECT_EQ(r.lm.length + r.nt.length, 0u);
	EXPECT_EQ(blob_hex(r.key), std::string(32, '0'));
	EXPECT_EQ(blob_hex(r.lm_key), std::string(32, '0'));
	EXPECT_EQ(r.flags, CRED_RESPONSE_NTLM);

	// A password without an LM form: the NT response stands in, flag cleared.
	cli_credentials_set_password(c, "ThisIsLongerThan14", OBTAINED_SPECIFIED);
	r = run(c, mem, CRED_RESPONSE_NTLM | CRED_RESPONSE_LM);
	EXPECT_EQ(blob_hex(r.lm), blob_hex(r.nt));
	EXPECT_EQ(r.flags, CRED_RESPONSE_NTLM);

	// A principal above the user name, or a machine account: no real LM.
	cli_credentials_set_password(c, "Password", OBTAINED_SPECIFIED);
	c->is_machine_account = true;
	r = run(c, mem, CRED_RESPONSE_NTLM | CRED_RESPONSE_LM);
	EXPECT_EQ(blob_hex(r.lm), blob_hex(r.nt));
	c->is_machine_account = false;

	// Kerberos required: refused, outputs untouched.
	cli_credentials_set_kerberos_state(c, KERBEROS_REQUIRED);
	r = run(c, mem, CRED_RESPONSE_NTLM);
	EXPECT_TRUE(NT_STATUS_EQUAL(r.status, NT_STATUS_ACCESS_DENIED));
	EXPECT_EQ(r.nt.data, nullptr);
	cli_credentials_set_kerberos_state(c, KERBEROS_AUTO);

	// Stored responses come back as they are, with empty keys.
	uint8_t stored[24];
	memset(stored, 0x42, sizeof(stored));
	DATA_BLOB nt = data_blob_const(stored, sizeof(stored));
	ASSERT_TRUE(cli_credentials_set_ntlm_response(c, nullptr, &nt, OBTAINED_SPECIFIED));
	r = run(c, mem, CRED_RESPONSE_NTLM | CRED_RESPONSE_LM);
	ASSERT_TRUE(NT_STATUS_IS_OK(r.status));
	EXPECT_EQ(blob_hex(r.nt), blob_hex(nt));
	EXPECT_EQ(r.lm.length, 0u);
	EXPECT_EQ(r.key.length, 0u);
	EXPECT_EQ(r.flags, CRED_RESPONSE_NTLM);
}

TEST_F(NtlmResponse, SecretSetters)
{
	// UTF-16 with an unpaired surrogate: accepted, hash over the exact bytes.
	const uint8_t utf16[] = {'P', 0, 'w', 0, 0x00, 0xd8, '!', 0};
	DATA_BLOB b = data_blob_const(utf16, sizeof(utf16));
	ASSERT_TRUE(cli_credentials_set_utf16_password(c, &b, OBTAINED_SPECIFIED));
	uint8_t want[16];
	mdfour(want, utf16, sizeof(utf16));
	struct samr_Password *h = cli_credentials_get_nt_hash(c, mem);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(memcmp(h->hash, want, 16), 0);
	EXPECT_NE(cli_credentials_get_password(c), nullptr);

	// A hash replaces the password; a lower level cannot replace it.
	struct samr_Password nh;
	memset(nh.hash, 7, 16);
	ASSERT_TRUE(cli_credentials_set_nt_hash(c, &nh, OBTAINED_SPECIFIED));
	EXPECT_EQ(cli_credentials_get_password(c), nullptr);
	EXPECT_FALSE(cli_credentials_set_nt_hash(c, &nh, OBTAINED_FILE));
	h = cli_credentials_get_nt_hash(c, mem);
	EXPECT_EQ(memcmp(h->hash, nh.hash, 16), 0);
}

TEST_F(NtlmResponse, AllocationFailures)
{
	auto ti = unhex("02000c0044006f006d00610069006e0001000c005300650072007600650072000000000000000000");
	// SMBencrypt has a fallback when its own allocation fails.
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	for (int flags : {CRED_RESPONSE_NTLM | CRED_RESPONSE_LM, CRED_RESPONSE_NTLM2 | CRED_RESPONSE_NTLM,
	                  CRED_RESPONSE_NTLMV2 | CRED_RESPONSE_NTLM}) {
		korvi::test::run_alloc_failures(
		        [&](HPOOL_CTX *m) {
			        int f = flags;
			        DATA_BLOB lm, nt, lk, k;
			        NTSTATUS st = cli_credentials_get_ntlm_response(
			                c, m, &f, data_blob_const(kChallenge, 8), nullptr,
			                data_blob_const(ti.data(), ti.size()), &lm, &nt, &lk, &k);
			        if (!NT_STATUS_IS_OK(st)) {
				        EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
				        return false;
			        }
			        return true;
		        },
		        nullptr, opts);
	}
}

} // namespace
