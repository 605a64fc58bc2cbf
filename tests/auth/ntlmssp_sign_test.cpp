// NTLMSSP signing and sealing: the MS-NLMP seal vectors ("Plaintext" in
// UTF-16LE, sequence number 0), key derivation rules, and that sealing
// allocates nothing but the signature.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/auth_fixture.h"
#include "auth/ntlmssp/ntlmssp_private.h"
#include "common/hex.h"

using korvi::test::blob_hex;
using korvi::test::unhex;
using namespace korvi::auth::ntlmssp;

namespace {

const uint8_t kPlain[] = {'P', 0, 'l', 0, 'a', 0, 'i', 0, 'n', 0, 't', 0, 'e', 0, 'x', 0, 't', 0};

struct vector_case {
	const char *name;
	uint32_t flags;
	const char *session_key;
	const char *sealed;
	const char *signature;
};

class NtlmsspSealVector : public ::testing::TestWithParam<vector_case> {};

TEST_P(NtlmsspSealVector, MatchesPublishedBytes)
{
	const vector_case &v = GetParam();
	HPOOL_CTX *mem = hpool_init("vec");
	struct ntlmssp_state *st = hpool_zero(mem, struct ntlmssp_state);
	st->role = NTLMSSP_CLIENT;
	st->neg_flags = v.flags;
	auto key = unhex(v.session_key);
	st->session_key = data_blob_hpool(st, key.data(), key.size());
	ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(st)));
	uint8_t data[sizeof(kPlain)];
	memcpy(data, kPlain, sizeof(data));
	DATA_BLOB sig;
	ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_seal_packet(st, mem, data, sizeof(data), data, sizeof(data), &sig)));
	EXPECT_EQ(korvi::test::hex(data, sizeof(data)), v.sealed);
	EXPECT_EQ(blob_hex(sig), v.signature);

	// The receiving side (a server) unseals it back.
	struct ntlmssp_state *peer = hpool_zero(mem, struct ntlmssp_state);
	peer->role = NTLMSSP_SERVER;
	peer->neg_flags = v.flags;
	peer->session_key = data_blob_hpool(peer, key.data(), key.size());
	ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(peer)));
	EXPECT_TRUE(NT_STATUS_IS_OK(ntlmssp_unseal_packet(peer, data, sizeof(data), data, sizeof(data), &sig)));
	EXPECT_EQ(memcmp(data, kPlain, sizeof(data)), 0);
	hpool_free(mem);
}

INSTANTIATE_TEST_SUITE_P(
        MsNlmp, NtlmsspSealVector,
        ::testing::Values(
                // NTLMv1 with key exchange: the exported key 55..55. The
                // sealed bytes are those of an independent RC4 (the last
                // byte as printed in the published text is a typo: the
                // signature's CRC over the same plaintext matches).
                vector_case{"ntlmv1", 0xe2028233, "55555555555555555555555555555555",
                            "56fe04d861f9319af0d7238a2e3b4d457fb8", "010000000000000009dcd1df2e459d36"},
                // NTLM2 session security with 56 bits and no key exchange.
                vector_case{"ntlm2_56bit", 0x820a8233, "eb93429a8bd952f8b89c55b87f475edc",
                            "a02372f6530273f3aa1eb90190ce5200c99d", "01000000ff2aeb52f681793a00000000"},
                // NTLMv2 with key exchange.
                vector_case{"ntlmv2", 0xe28a8233, "55555555555555555555555555555555",
                            "54e50165bf1936dc996020c1811b0f06fb5f", "010000007fb38ec5c55d497600000000"}),
        [](const ::testing::TestParamInfo<vector_case> &i) { return std::string(i.param.name); });

struct state_pair {
	HPOOL_CTX *mem = hpool_init("pair");
	struct ntlmssp_state *c, *s;
	state_pair(uint32_t flags, const std::vector<uint8_t> &key)
	{
		c = hpool_zero(mem, struct ntlmssp_state);
		s = hpool_zero(mem, struct ntlmssp_state);
		c->role = NTLMSSP_CLIENT;
		s->role = NTLMSSP_SERVER;
		for (auto *x : {c, s}) {
			x->neg_flags = flags;
			x->session_key = data_blob_hpool(x, key.data(), key.size());
		}
	}
	~state_pair() { hpool_free(mem); }
};

TEST(NtlmsspSign, KeyRules)
{
	std::vector<uint8_t> key7(7, 0x11), key8(8, 0x11), key16(16, 0x22);
	{
		state_pair p(NTLMSSP_NEGOTIATE_SIGN, key7);
		EXPECT_TRUE(NT_STATUS_EQUAL(ntlmssp_sign_init(p.c), NT_STATUS_NO_USER_SESSION_KEY));
	}
	{
		state_pair p(NTLMSSP_NEGOTIATE_SIGN, key8);
		EXPECT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(p.c)));
		// A reset before the start is refused.
		EXPECT_TRUE(NT_STATUS_EQUAL(ntlmssp_sign_reset(p.s, true), NT_STATUS_INVALID_PARAMETER_MIX));
	}
	{
		// NTLM2: the client's first signature uses sequence 0 and the
		// client-to-server key; the server's receive record checks it.
		state_pair p(NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY |
		                     NTLMSSP_NEGOTIATE_128,
		             key16);
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(p.c)));
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(p.s)));
		EXPECT_EQ(memcmp(p.c->crypt->ntlm2.sending.sign_key, p.s->crypt->ntlm2.receiving.sign_key, 16), 0);
		uint8_t d[3] = {1, 2, 3};
		DATA_BLOB sig;
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_packet(p.c, p.mem, d, 3, d, 3, &sig)));
		EXPECT_EQ(blob_hex(sig).substr(24), "00000000");
		EXPECT_TRUE(NT_STATUS_IS_OK(ntlmssp_check_packet(p.s, d, 3, d, 3, &sig)));
		EXPECT_EQ(p.c->crypt->ntlm2.sending.seq_num, 1u);
		EXPECT_EQ(p.s->crypt->ntlm2.receiving.seq_num, 1u);
	}
	{
		// NTLMv1 with the LM key and no 56: sealing key = 5 key bytes, e5 38 b0.
		state_pair p(NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL | NTLMSSP_NEGOTIATE_LM_KEY, key16);
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(p.c)));
		arcfour_sbox want;
		const uint8_t k8[8] = {0x22, 0x22, 0x22, 0x22, 0x22, 0xe5, 0x38, 0xb0};
		DATA_BLOB kb = data_blob_const(k8, 8);
		arcfour_init(&want, &kb);
		EXPECT_EQ(memcmp(&want, &p.c->crypt->ntlm.seal_state, sizeof(want)), 0);
	}
	{
		// NTLMv1: altered pad bytes still check; a failed check consumes
		// its sequence number.
		state_pair p(NTLMSSP_NEGOTIATE_SIGN, key16);
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(p.c)));
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(p.s)));
		uint8_t d[5] = {5, 4, 3, 2, 1};
		DATA_BLOB a, b, c;
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_packet(p.c, p.mem, d, 5, d, 5, &a)));
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_packet(p.c, p.mem, d, 5, d, 5, &b)));
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_packet(p.c, p.mem, d, 5, d, 5, &c)));
		a.data[5] ^= 0xff;
		EXPECT_TRUE(NT_STATUS_IS_OK(ntlmssp_check_packet(p.s, d, 5, d, 5, &a)));
		b.data[10] ^= 1;
		EXPECT_TRUE(NT_STATUS_EQUAL(ntlmssp_check_packet(p.s, d, 5, d, 5, &b), NT_STATUS_ACCESS_DENIED));
		EXPECT_TRUE(NT_STATUS_IS_OK(ntlmssp_check_packet(p.s, d, 5, d, 5, &c)));
	}
	{
		// seal_with_sign seals after a reset although only signing was negotiated.
		state_pair p(NTLMSSP_NEGOTIATE_SIGN, key16);
		p.c->seal_with_sign = true;
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(p.c)));
		EXPECT_NE(p.c->neg_flags & NTLMSSP_NEGOTIATE_SEAL, 0u);
	}
}

// A peer's signature of any length short of the real one fails the check
// (and the unseal) with access denied, in both forms.
TEST(NtlmsspSign, ShortSignaturesFail)
{
	std::vector<uint8_t> key16(16, 0x44);
	const uint32_t flag_sets[] = {
	        NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL | NTLMSSP_NEGOTIATE_128,
	        NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY |
	                NTLMSSP_NEGOTIATE_KEY_EXCH | NTLMSSP_NEGOTIATE_128,
	};
	for (uint32_t flags : flag_sets) {
		state_pair p(flags, key16);
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(p.s)));
		for (size_t len : {0, 4, 7, 8, 15}) {
			SCOPED_TRACE(std::to_string(flags) + " " + std::to_string(len));
			// Exactly as long as its length says: a read past it shows.
			std::vector<uint8_t> bytes(len, 0x01);
			DATA_BLOB sig = {len != 0 ? bytes.data() : nullptr, len};
			uint8_t d[4] = {1, 2, 3, 4};
			EXPECT_TRUE(NT_STATUS_EQUAL(ntlmssp_check_packet(p.s, d, 4, d, 4, &sig), NT_STATUS_ACCESS_DENIED));
			EXPECT_TRUE(NT_STATUS_EQUAL(ntlmssp_unseal_packet(p.s, d, 4, d, 4, &sig), NT_STATUS_ACCESS_DENIED));
		}
	}
}

TEST(NtlmsspSign, SealAllocatesOnlyTheSignature)
{
	std::vector<uint8_t> key16(16, 0x33);
	state_pair p(NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY |
	                     NTLMSSP_NEGOTIATE_KEY_EXCH | NTLMSSP_NEGOTIATE_128,
	             key16);
	ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(p.c)));
	ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(p.s)));
	std::vector<uint8_t> pdu(65536, 0x41);
	HPOOL_CTX *sigs = hpool_new(p.mem);
	size_t before = hpool_total_blocks(p.mem);
	DATA_BLOB sig;
	ASSERT_TRUE(
	        NT_STATUS_IS_OK(ntlmssp_seal_packet(p.c, sigs, pdu.data(), pdu.size(), pdu.data(), pdu.size(), &sig)));
	EXPECT_EQ(hpool_total_blocks(p.mem), before + 1);
	EXPECT_EQ(hpool_get_size(sig.data), 16u);
	size_t mid = hpool_total_blocks(p.mem);
	ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_unseal_packet(p.s, pdu.data(), pdu.size(), pdu.data(), pdu.size(), &sig)));
	// The check's scratch signature is freed again.
	EXPECT_EQ(hpool_total_blocks(p.mem), mid);
	EXPECT_EQ(pdu[12345], 0x41);
}

// The cipher takes an int32_t length: a body past it is refused by both
// directions before anything is hashed, sealed or counted, with either
// session security, and the stream stays in step for the next message.
TEST(NtlmsspSign, BodyPastInt32IsRefused)
{
	std::vector<uint8_t> key16(16, 0x33);
	const uint32_t flag_sets[] = {
	        NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY |
	                NTLMSSP_NEGOTIATE_KEY_EXCH | NTLMSSP_NEGOTIATE_128,
	        NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL | NTLMSSP_NEGOTIATE_128,
	};
	// The buffer is small: only its first bytes may ever be touched.
	const size_t lengths[] = {(size_t)INT32_MAX + 1, ((size_t)1 << 32) + 16};
	for (uint32_t flags : flag_sets) {
		state_pair p(flags, key16);
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(p.c)));
		ASSERT_TRUE(NT_STATUS_IS_OK(ntlmssp_sign_init(p.s)));
		for (size_t len : lengths) {
			std::vector<uint8_t> pdu(64, 0x41);
			DATA_BLOB sig = data_blob_null;
			EXPECT_TRUE(NT_STATUS_EQUAL(ntlmssp_seal_packet(p.c, p.mem, pdu.data(), len, pdu.data(), len, &sig),
			                            NT_STATUS_INVALID_PARAMETER))
			        << flags << " " << len;
			EXPECT_EQ(sig.data, nullptr);
			uint8_t zero_sig[16] = {};
			DATA_BLOB bad = data_blob_const(zero_sig, sizeof zero_sig);
			EXPECT_TRUE(NT_STATUS_EQUAL(ntlmssp_unseal_packet(p.s, pdu.data(), len, pdu.data(), len, &bad),
			                            NT_STATUS_INVALID_PARAMETER))
			        << flags << " " << len;
			EXPECT_EQ(pdu, std::vector<uint8_t>(64, 0x41));
		}
		std::vector<uint8_t> pdu(kPlain, kPlain + sizeof kPlain);
		DATA_BLOB sig;
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        ntlmssp_seal_packet(p.c, p.mem, pdu.data(), pdu.size(), pdu.data(), pdu.size(), &sig)));
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        ntlmssp_unseal_packet(p.s, pdu.data(), pdu.size(), pdu.data(), pdu.size(), &sig)));
		EXPECT_EQ(pdu, std::vector<uint8_t>(kPlain, kPlain + sizeof kPlain));
	}
}

} // namespace
