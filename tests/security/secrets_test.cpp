// Secrets under a session key, password buffers, the server-side response
// check and the netlogon credential chain.
#include <gtest/gtest.h>

#include "security/test_ctx.h"

#include <korvi/crypto.h>
#include <korvi/netlogon_creds.h>
#include <korvi/ntlm.h>

#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "common/hex.h"

using korvi::test::hex;
using korvi::test::unhex;

namespace {

using sectest::Ctx;

TEST(SessCrypt, RoundTripsAndFailures)
{
	Ctx c;
	uint8_t k16[16], k2[16];
	for (int i = 0; i < 16; i++) {
		k16[i] = (uint8_t)(i * 7 + 1);
		k2[i] = (uint8_t)(i * 5 + 3);
	}
	DATA_BLOB key = {k16, 16}, other = {k2, 16};
	DATA_BLOB enc = sess_encrypt_string("abc", &key);
	ASSERT_EQ(enc.length, 16u);
	EXPECT_STREQ(sess_decrypt_string(c.mem, &enc, &key), "abc");
	EXPECT_EQ(sess_decrypt_string(c.mem, &enc, &other), nullptr);
	data_blob_free(&enc);
	enc = sess_encrypt_string("", &key);
	ASSERT_EQ(enc.length, 8u);
	EXPECT_STREQ(sess_decrypt_string(c.mem, &enc, &key), "");
	data_blob_free(&enc);

	uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	DATA_BLOB secret = {eight, 8};
	DATA_BLOB eb = sess_encrypt_blob(c.mem, &secret, &key);
	ASSERT_EQ(eb.length, 16u);
	DATA_BLOB back = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(sess_decrypt_blob(c.mem, &eb, &key, &back)));
	EXPECT_EQ(hex(back.data, back.length), "0102030405060708");
	EXPECT_EQ(NT_STATUS_V(sess_decrypt_blob(c.mem, &eb, &other, &back)), NT_STATUS_V(NT_STATUS_UNKNOWN_REVISION));
	DATA_BLOB seven = {eight, 7};
	EXPECT_EQ(NT_STATUS_V(sess_decrypt_blob(c.mem, &seven, &key, &back)), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));

	// a stored length of 9 with only 8 bytes behind the header
	uint8_t rec[16] = {9, 0, 0, 0, 1, 0, 0, 0};
	DATA_BLOB plain = {rec, 16}, cipher = data_blob_hpool(c.mem, nullptr, 16);
	sess_crypt_blob(&cipher, &plain, &key, true);
	EXPECT_EQ(NT_STATUS_V(sess_decrypt_blob(c.mem, &cipher, &key, &back)), NT_STATUS_V(NT_STATUS_WRONG_PASSWORD));
	// a stored length shorter than the padded data returns that many bytes
	uint8_t rec2[16] = {3, 0, 0, 0, 1, 0, 0, 0, 'x', 'y', 'z', 'w', 0, 0, 0, 0};
	plain.data = rec2;
	sess_crypt_blob(&cipher, &plain, &key, true);
	EXPECT_STREQ(sess_decrypt_string(c.mem, &cipher, &key), "xyz");

	// a key shorter than one DES key encrypts nothing
	DATA_BLOB short_key = {k16, 6};
	DATA_BLOB none = sess_encrypt_string("abc", &short_key);
	EXPECT_EQ(none.data, nullptr);
	EXPECT_EQ(sess_encrypt_blob(c.mem, &secret, &short_key).data, nullptr);
	EXPECT_EQ(NT_STATUS_V(sess_decrypt_blob(c.mem, &eb, &short_key, &back)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));

	// the key window over 40 bytes steps 0, 7, 2, 9, 0
	std::vector<uint8_t> in(40, 0x5a), out(40);
	DATA_BLOB bi = {in.data(), 40}, bo = {out.data(), 40};
	sess_crypt_blob(&bo, &bi, &key, true);
	const size_t windows[] = {0, 7, 2, 9, 0};
	for (int b = 0; b < 5; b++) {
		uint8_t expect[8];
		des_crypt56(expect, in.data(), k16 + windows[b], 1);
		EXPECT_EQ(hex(out.data() + 8 * b, 8), hex(expect, 8)) << b;
	}
}

TEST(PwBuffer, LayoutAndLengths)
{
	Ctx c;
	uint8_t buf[516];
	ASSERT_TRUE(encode_pw_buffer(buf, "abcd", STR_UNICODE));
	EXPECT_EQ(hex(buf + 504, 12), "610062006300640008000000");
	ASSERT_TRUE(encode_pw_buffer(buf, "abcd", STR_ASCII));
	EXPECT_EQ(hex(buf + 508, 8), "6162636404000000");
	ASSERT_TRUE(encode_pw_buffer(buf, "", STR_UNICODE));
	EXPECT_EQ(hex(buf + 512, 4), "00000000");
	char *pw = nullptr;
	size_t n = 0;
	ASSERT_TRUE(encode_pw_buffer(buf, "p\xc3\xa4ss", STR_UNICODE));
	ASSERT_TRUE(decode_pw_buffer(c.mem, buf, &pw, &n, CHARSET_UTF16LE));
	EXPECT_STREQ(pw, "p\xc3\xa4ss");
	struct Row {
		uint32_t len;
		bool ok;
	} rows[] = {{512, true}, {513, false}, {0x80000004u, false}, {0, true}};
	for (const auto &r : rows) {
		memset(buf, 'a', 512);
		buf[512] = (uint8_t)r.len;
		buf[513] = (uint8_t)(r.len >> 8);
		buf[514] = (uint8_t)(r.len >> 16);
		buf[515] = (uint8_t)(r.len >> 24);
		EXPECT_EQ(decode_pw_buffer(c.mem, buf, &pw, &n, CHARSET_DOS), r.ok) << r.len;
		DATA_BLOB raw = {};
		EXPECT_EQ(extract_pw_from_buffer(c.mem, buf, &raw), r.ok) << r.len;
		if (r.ok) {
			EXPECT_EQ(raw.length, r.len);
		}
	}
	std::string big(600, 'x');
	DATA_BLOB bigb = {(uint8_t *)big.data(), big.size()};
	EXPECT_FALSE(set_pw_in_buffer(buf, &bigb));
	EXPECT_FALSE(encode_pw_buffer(buf, big.c_str(), STR_ASCII));

	uint8_t salted[532], orig[532];
	for (int i = 0; i < 532; i++) {
		salted[i] = orig[i] = (uint8_t)i;
	}
	uint8_t sk[16] = {1};
	DATA_BLOB skb = {sk, 16};
	encode_or_decode_arc4_passwd_buffer(salted, &skb);
	EXPECT_NE(hex(salted, 516), hex(orig, 516));
	encode_or_decode_arc4_passwd_buffer(salted, &skb);
	EXPECT_EQ(hex(salted, 532), hex(orig, 532));
}

TEST(PwBuffer, JoinPassword)
{
	Ctx c;
	uint8_t sk[17] = {9, 8, 7};
	DATA_BLOB key = {sk, 16};
	struct wkssvc_PasswordBuffer *pb = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(encode_wkssvc_join_password_buffer(c.mem, "J0in!", &key, &pb)));
	char *pw = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(decode_wkssvc_join_password_buffer(c.mem, pb, &key, &pw)));
	EXPECT_STREQ(pw, "J0in!");
	for (size_t len : {15u, 17u}) {
		DATA_BLOB bad = {sk, len};
		EXPECT_TRUE(
		        W_ERROR_EQUAL(decode_wkssvc_join_password_buffer(c.mem, pb, &bad, &pw), WERR_INVALID_PASSWORD));
		EXPECT_EQ(pw, nullptr);
	}
	std::string big(300, 'x');
	struct wkssvc_PasswordBuffer *none = nullptr;
	EXPECT_TRUE(W_ERROR_EQUAL(encode_wkssvc_join_password_buffer(c.mem, big.c_str(), &key, &none),
	                          WERR_INVALID_PARAMETER));
	EXPECT_EQ(none, nullptr);
}

struct samr_Password hash_of(const char *pw)
{
	struct samr_Password h;
	E_md4hash(pw, h.hash);
	return h;
}

TEST(NtlmCheck, LocalTable)
{
	Ctx c;
	const uint8_t chal8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	DATA_BLOB chal = {(uint8_t *)chal8, 8};
	struct samr_Password nt = hash_of("Pw1"), lm;
	E_deshash("Pw1", lm.hash);
	uint8_t v1[24], v1_lm[24];
	SMBNTencrypt_hash(nt.hash, chal8, v1);
	SMBencrypt_hash(lm.hash, chal8, v1_lm);
	DATA_BLOB names = NTLMv2_generate_names_blob(c.mem, "H", "D");
	DATA_BLOB lmv2 = {}, ntv2 = {}, ntv2_upper = {}, ntv2_empty = {}, lm_up = {}, client_key = {};
	ASSERT_TRUE(SMBNTLMv2encrypt_hash(c.mem, "bob", "dom", nt.hash, &chal, nullptr, &names, &lmv2, &ntv2, nullptr,
	                                  &client_key));
	ASSERT_TRUE(SMBNTLMv2encrypt_hash(c.mem, "bob", "DOM", nt.hash, &chal, nullptr, &names, &lm_up, &ntv2_upper,
	                                  nullptr, nullptr));
	ASSERT_TRUE(SMBNTLMv2encrypt_hash(c.mem, "bob", "", nt.hash, &chal, nullptr, &names, nullptr, &ntv2_empty,
	                                  nullptr, nullptr));
	DATA_BLOB v1b = {v1, 24}, v1lmb = {v1_lm, 24}, empty = {nullptr, 0};
	std::vector<uint8_t> broken(ntv2.data, ntv2.data + ntv2.length);
	broken[3] ^= 1;
	DATA_BLOB brokenb = {broken.data(), broken.size()};
	std::vector<uint8_t> pw16 = {'P', 0, 'w', 0, '1', 0};
	DATA_BLOB pw16b = {pw16.data(), pw16.size()};
	std::vector<uint8_t> zero8(8, 0);
	DATA_BLOB zchal = {zero8.data(), 8};

	struct Row {
		const char *what;
		bool lanman, ntlm;
		uint32_t params;
		const DATA_BLOB *ch, *lmr, *ntr;
		const char *user;
		NTSTATUS want;
		bool want_key;
	} rows[] = {
	        {"v2 as sent", false, false, 0, &chal, &empty, &ntv2, "bob", NT_STATUS_OK, true},
	        {"v2 upper-cased domain", false, false, 0, &chal, &empty, &ntv2_upper, "bob", NT_STATUS_OK, true},
	        {"v2 empty domain", false, false, 0, &chal, &empty, &ntv2_empty, "bob", NT_STATUS_OK, true},
	        {"v2 wrong", false, false, 0, &chal, &empty, &brokenb, "bob", NT_STATUS_WRONG_PASSWORD, false},
	        {"v2 wrong + LMv2 right", false, false, 0, &chal, &lmv2, &brokenb, "bob", NT_STATUS_OK, true},
	        {"v1 allowed", false, true, 0, &chal, &empty, &v1b, "bob", NT_STATUS_OK, true},
	        {"v1 refused", false, false, 0, &chal, &empty, &v1b, "bob", NT_STATUS_WRONG_PASSWORD, false},
	        {"LM", true, false, 0, &chal, &v1lmb, &empty, "bob", NT_STATUS_OK, true},
	        {"LM for user@realm", true, false, 0, &chal, &v1lmb, &empty, "bob@R", NT_STATUS_NOT_FOUND, false},
	        {"NT in LM field", false, true, 0, &chal, &v1b, &empty, "bob", NT_STATUS_OK, false},
	        {"plaintext", false, false, 2, &zchal, &empty, &pw16b, "bob", NT_STATUS_OK, false},
	        {"nothing", true, true, 0, &chal, &empty, &empty, "bob", NT_STATUS_WRONG_PASSWORD, false},
	};
	for (const auto &r : rows) {
		DATA_BLOB uk = {}, lk = {};
		NTSTATUS st = ntlm_password_check(c.mem, r.lanman, r.ntlm, r.params, r.ch, r.lmr, r.ntr, r.user, "bob",
		                                  "dom", &lm, &nt, &uk, &lk);
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(r.want)) << r.what;
		EXPECT_EQ(uk.length != 0, r.want_key) << r.what;
	}
	// the server's v2 session key is the client's
	ASSERT_EQ(client_key.length, 16u);
	DATA_BLOB uk = {}, lk = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(ntlm_password_check(c.mem, false, false, 0, &chal, &lmv2, &ntv2, "bob", "bob",
	                                                "dom", &lm, &nt, &uk, &lk)));
	ASSERT_EQ(uk.length, 16u);
	EXPECT_EQ(hex(uk.data, 16), hex(client_key.data, 16));
	// the key of an LMv2 success comes from the (failed) NTLMv2 response:
	// HMAC-MD5 of its proof under the v2 hash
	DATA_BLOB uk2 = {}, lk2 = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(ntlm_password_check(c.mem, false, false, 0, &chal, &lmv2, &brokenb, "bob", "bob",
	                                                "dom", &lm, &nt, &uk2, &lk2)));
	uint8_t kr[16], proof[16], want2[16];
	ASSERT_TRUE(ntv2_owf_gen(nt.hash, "bob", "dom", kr));
	DATA_BLOB blob = {brokenb.data + 16, brokenb.length - 16};
	SMBOWFencrypt_ntv2(kr, &chal, &blob, proof);
	SMBsesskeygen_ntv2(kr, proof, want2);
	ASSERT_EQ(uk2.length, 16u);
	EXPECT_EQ(hex(uk2.data, 16), hex(want2, 16));
	EXPECT_EQ(lk2.length, 8u);

	EXPECT_EQ(nt_status_to_pam(NT_STATUS_ACCESS_DENIED), 4);
	EXPECT_EQ(NT_STATUS_V(pam_to_nt_status(7)), NT_STATUS_V(NT_STATUS_UNSUCCESSFUL));
}

TEST(NtlmCheck, VerifyNetlogonCreds)
{
	Ctx c;
	uint8_t nt[16];
	E_md4hash("x", nt);
	std::vector<uint8_t> ch(8, 1);
	DATA_BLOB chal = {ch.data(), 8};
	DATA_BLOB names = NTLMv2_generate_names_blob(c.mem, "pc1", "WG");
	DATA_BLOB ntr = {};
	ASSERT_TRUE(
	        SMBNTLMv2encrypt_hash(c.mem, "u", "WG", nt, &chal, nullptr, &names, nullptr, &ntr, nullptr, nullptr));
	struct netlogon_creds_CredentialState creds = {};
	creds.secure_channel_type = SEC_CHAN_WKSTA;
	creds.account_name = "PC1$";
	creds.computer_name = "PC1";
	EXPECT_TRUE(NT_STATUS_IS_OK(NTLMv2_RESPONSE_verify_netlogon_creds("u", "WG", ntr, &creds, "wg")));
	creds.account_name = "PC2$";
	EXPECT_EQ(NT_STATUS_V(NTLMv2_RESPONSE_verify_netlogon_creds("u", "WG", ntr, &creds, "wg")),
	          NT_STATUS_V(NT_STATUS_LOGON_FAILURE));
	creds.secure_channel_type = SEC_CHAN_BDC;
	EXPECT_TRUE(NT_STATUS_IS_OK(NTLMv2_RESPONSE_verify_netlogon_creds("u", "WG", ntr, &creds, "other")));
	creds.secure_channel_type = SEC_CHAN_WKSTA;
	creds.account_name = "PC1$";
	EXPECT_EQ(NT_STATUS_V(NTLMv2_RESPONSE_verify_netlogon_creds("u", "WG", ntr, &creds, "other")),
	          NT_STATUS_V(NT_STATUS_LOGON_FAILURE));
	// a cut NTLMv2 response fails to parse with a status, never a crash
	std::vector<uint8_t> cut(ntr.data, ntr.data + 50);
	cut[48] = 0x02; // a pair whose length runs past the end
	cut[49] = 0x00;
	DATA_BLOB cutb = {cut.data(), cut.size()};
	EXPECT_FALSE(NT_STATUS_IS_OK(NTLMv2_RESPONSE_verify_netlogon_creds("u", "WG", cutb, &creds, "wg")));
}

struct netr_Credential cred_of(const char *h)
{
	struct netr_Credential r;
	auto v = unhex(h);
	memcpy(r.data, v.data(), 8);
	return r;
}

TEST(NetlogonCreds, ChainBothSides)
{
	Ctx c;
	struct netr_Credential cc = cred_of("0102030405060708"), sc = cred_of("f1f2f3f4f5f6f7f8"), initial, srv;
	struct samr_Password mp = hash_of("machine");
	for (uint32_t flags : {0u, (uint32_t)NETLOGON_NEG_STRONG_KEYS,
	                       (uint32_t)(NETLOGON_NEG_SUPPORTS_AES | NETLOGON_NEG_STRONG_KEYS)}) {
		SCOPED_TRACE(flags);
		auto *cl = netlogon_creds_client_init(c.mem, "PC1$", "PC1", SEC_CHAN_WKSTA, &cc, &sc, &mp, &initial,
		                                      flags);
		ASSERT_NE(cl, nullptr);
		if (flags == 0) {
			EXPECT_EQ(hex(cl->session_key + 8, 8), "0000000000000000");
		}
		auto *sv = netlogon_creds_server_init(c.mem, "PC1$", "PC1", SEC_CHAN_WKSTA, &cc, &sc, &mp, &initial,
		                                      &srv, flags);
		ASSERT_NE(sv, nullptr);
		EXPECT_TRUE(netlogon_creds_client_check(cl, &srv));
		for (int i = 0; i < 20; i++) {
			struct netr_Authenticator a, ret;
			netlogon_creds_client_authenticator(cl, &a);
			ASSERT_TRUE(NT_STATUS_IS_OK(netlogon_creds_server_step_check(sv, &a, &ret)));
			EXPECT_EQ(ret.timestamp, 0);
			EXPECT_TRUE(netlogon_creds_client_check(cl, &ret.cred));
		}
		struct netr_Authenticator bad, ret;
		netlogon_creds_client_authenticator(cl, &bad);
		bad.cred.data[0] ^= 1;
		EXPECT_EQ(NT_STATUS_V(netlogon_creds_server_step_check(sv, &bad, &ret)),
		          NT_STATUS_V(NT_STATUS_ACCESS_DENIED));
		EXPECT_EQ(hex(ret.cred.data, 8), "0000000000000000");
		EXPECT_FALSE(netlogon_creds_client_check(cl, nullptr));

		auto *cp = netlogon_creds_copy(c.mem, cl);
		ASSERT_NE(cp, nullptr);
		EXPECT_EQ(hex(cp->session_key, 16), hex(cl->session_key, 16));
		EXPECT_STREQ(cp->account_name, "PC1$");
	}
	// a client credential with five equal leading bytes is refused
	struct netr_Credential zero = cred_of("0000000000abcdef");
	EXPECT_EQ(netlogon_creds_server_init(c.mem, "PC1$", "PC1", SEC_CHAN_WKSTA, &cc, &sc, &mp, &zero, &srv, 0),
	          nullptr);
	EXPECT_EQ(NT_STATUS_V(netlogon_creds_server_step_check(nullptr, nullptr, nullptr)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		struct netr_Credential out;
		return netlogon_creds_client_init(m, "PC1$", "PC1", SEC_CHAN_WKSTA, &cc, &sc, &mp, &out, 0) != nullptr;
	});
}

TEST(NetlogonCreds, SequenceAgainstClock)
{
	Ctx c;
	struct netr_Credential cc = cred_of("0102030405060708"), sc = cred_of("f1f2f3f4f5f6f7f8"), initial;
	struct samr_Password mp = hash_of("machine");
	auto *cl = netlogon_creds_client_init(c.mem, "a", "b", SEC_CHAN_WKSTA, &cc, &sc, &mp, &initial, 0);
	ASSERT_NE(cl, nullptr);
	struct netr_Authenticator a;
	uint32_t now = (uint32_t)time(nullptr);
	cl->sequence = now - 100;
	netlogon_creds_client_authenticator(cl, &a);
	EXPECT_GE(cl->sequence, now);
	cl->sequence = now + 10;
	netlogon_creds_client_authenticator(cl, &a);
	EXPECT_EQ(cl->sequence, now + 12);
	cl->sequence = now + 0x80000000u;
	netlogon_creds_client_authenticator(cl, &a);
	EXPECT_LE(cl->sequence - now, 5u);

	// AES data encryption round trip, zero IV each call
	std::vector<uint8_t> d(100, 0x33), orig = d;
	netlogon_creds_aes_encrypt(cl, d.data(), d.size());
	EXPECT_NE(d, orig);
	netlogon_creds_aes_decrypt(cl, d.data(), d.size());
	EXPECT_EQ(d, orig);
	netlogon_creds_arcfour_crypt(cl, d.data(), d.size());
	netlogon_creds_arcfour_crypt(cl, d.data(), d.size());
	EXPECT_EQ(d, orig);
	struct samr_Password p = hash_of("z"), q = p;
	netlogon_creds_des_encrypt(cl, &p);
	uint8_t want16[16];
	des_crypt112_16(want16, q.hash, cl->session_key, 1);
	EXPECT_EQ(hex(p.hash, 16), hex(want16, 16));
	netlogon_creds_des_decrypt(cl, &p);
	EXPECT_EQ(hex(p.hash, 16), hex(q.hash, 16));
	// the LM session key: one DES block under the first seven key bytes
	struct netr_LMSessionKey lm = {}, lm0 = {};
	memcpy(lm.key, q.hash, 8);
	lm0 = lm;
	netlogon_creds_des_encrypt_LMKey(cl, &lm);
	uint8_t want8[8];
	des_crypt56(want8, lm0.key, cl->session_key, 1);
	EXPECT_EQ(hex(lm.key, 8), hex(want8, 8));
	netlogon_creds_des_decrypt_LMKey(cl, &lm);
	EXPECT_EQ(hex(lm.key, 8), hex(lm0.key, 8));
}

} // namespace
