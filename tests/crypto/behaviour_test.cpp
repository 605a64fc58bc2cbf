// Streaming rules, state handling, contract checks and the fixed DES
// combinations.
#include <gtest/gtest.h>

#include "crypto/hmac_md5_keyed.h"
#include "oneshot.h"

using namespace korvi::crypto::test;

namespace {

bool all_zero(const void *p, size_t n)
{
	auto b = static_cast<const uint8_t *>(p);
	for (size_t i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

TEST(Digests, StreamingEqualsOneShotAtBlockEdges)
{
	rng r(1);
	// Totals that leave 0, 55, 56, 63 (SHA-512 also 111, 112, 127) bytes
	// pending at Final, fed whole, split, and byte by byte.
	for (size_t len : {0, 55, 56, 63, 64, 65, 111, 112, 127, 128, 183, 184, 191, 1000}) {
		const bytes m = r.fill(len);
		md5_context c5;
		sha256_context c256;
		sha512_context c512;
		MD5Init(&c5);
		korvi_SHA256_Init(&c256);
		korvi_SHA512_Init(&c512);
		for (uint8_t b : m) {
			MD5Update(&c5, &b, 1);
			korvi_SHA256_Update(&c256, &b, 1);
			korvi_SHA512_Update(&c512, &b, 1);
		}
		uint8_t d5[16], d256[32], d512[64];
		MD5Final(d5, &c5);
		korvi_SHA256_Final(d256, &c256);
		korvi_SHA512_Final(d512, &c512);
		EXPECT_EQ(hex(d5, 16), hex(md5(m))) << len;
		EXPECT_EQ(hex(d256, 32), hex(sha256(m))) << len;
		EXPECT_EQ(hex(d512, 64), hex(sha512(m))) << len;
		EXPECT_EQ(hex(md5(m, len / 3)), hex(md5(m))) << len;
		EXPECT_EQ(hex(sha256(m, len / 3)), hex(sha256(m))) << len;
		EXPECT_EQ(hex(sha512(m, len / 3)), hex(sha512(m))) << len;
	}
}

TEST(Digests, NegativeMd4LengthAndMd5Clearing)
{
	bytes neg(16);
	mdfour(neg.data(), nullptr, -5);
	EXPECT_EQ(hex(neg), "31d6cfe0d16ae931b73c59d7e0c089c0"); // the empty message

	md5_context c;
	MD5Init(&c);
	MD5Update(&c, reinterpret_cast<const uint8_t *>("abc"), 3);
	uint8_t d[16];
	MD5Final(d, &c);
	EXPECT_TRUE(all_zero(&c, sizeof(c)));
}

TEST(Hmac, KeyLengthsAroundTheBlockSize)
{
	const bytes m = str("message");
	const bytes k64(64, 0x5a), k65(65, 0x5a);
	// Exactly 64 bytes: used unchanged by all set-ups.
	EXPECT_EQ(hmac_md5_rfc(k64, m), hmac_md5_lim(k64, m));
	// 65 bytes: hashed by the RFC set-up, cut to 64 by the other.
	EXPECT_NE(hmac_md5_rfc(k65, m), hmac_md5_lim(k65, m));
	EXPECT_EQ(hmac_md5_lim(k65, m), hmac_md5_lim(k64, m));
	bytes hashed(16);
	md5_context c;
	MD5Init(&c);
	MD5Update(&c, k65.data(), k65.size());
	MD5Final(hashed.data(), &c);
	EXPECT_EQ(hmac_md5_rfc(k65, m), hmac_md5_rfc(hashed, m));
	EXPECT_EQ(hmac_sha256(k65, m), hmac_sha256(sha256(k65), m));

	// hmac_md5 with no data is the MAC of the empty message.
	const bytes k16(16, 7);
	uint8_t mac[16];
	hmac_md5(k16.data(), nullptr, 0, mac);
	EXPECT_EQ(hex(mac, 16), hex(hmac_md5_lim(k16, {})));
}

// The key kept for several messages gives the MAC of a fresh set-up at every
// message length around the block edges and at every split of the message
// in two, and stays usable after each.
TEST(Hmac, KeptKeyEqualsFreshSetUp)
{
	rng r(5);
	const bytes key = r.fill(16);
	korvi::crypto::hmac_md5_key k;
	korvi::crypto::hmac_md5_key_set(&k, key.data());
	for (size_t len : {0, 1, 16, 55, 56, 63, 64, 65, 119, 120, 127, 128, 300}) {
		const bytes m = r.fill(len);
		const std::string want = hex(hmac_md5_lim(key, m));
		for (size_t cut : {size_t(0), len / 3, len}) {
			uint8_t mac[16];
			korvi::crypto::hmac_md5_keyed(&k, m.data(), cut, m.data() + cut, len - cut, mac);
			EXPECT_EQ(hex(mac, 16), want) << len << " cut " << cut;
		}
	}
}

TEST(Aes, RefusedKeyLengths)
{
	const bytes key(64, 1);
	for (int bits : {0, 64, 127, 129, 512, -128}) {
		aes_key_schedule ks;
		ks.rounds = 99;
		EXPECT_EQ(korvi_AES_set_encrypt_key(key.data(), bits, &ks), -1) << bits;
		EXPECT_EQ(ks.rounds, 0);
		ks.rounds = 99;
		EXPECT_EQ(korvi_AES_decrypt_key(key.data(), bits, &ks), -1) << bits;
		EXPECT_EQ(ks.rounds, 0);
	}
}

TEST(Aes, CbcPartialBlocksAndChaining)
{
	rng r(2);
	const bytes k = r.fill(16), iv = r.fill(16), p = r.fill(20);
	aes_key_schedule ek;
	korvi_AES_set_encrypt_key(k.data(), 128, &ek);

	// Length 0 writes nothing and keeps the IV.
	bytes ivc = iv, out(16, 0xEE);
	korvi_AES_cbc_encrypt(p.data(), out.data(), 0, &ek, ivc.data(), 1);
	EXPECT_EQ(ivc, iv);
	EXPECT_EQ(out, bytes(16, 0xEE));

	// Length 20: the second block is E(C1 ^ (last 4 bytes, 12 zeros)).
	const bytes c = aes_cbc(k, iv, p, true);
	ASSERT_EQ(c.size(), 32u);
	uint8_t b[16] = {0}, e[16];
	memcpy(b, p.data() + 16, 4);
	for (int i = 0; i < 16; i++)
		b[i] ^= c[i];
	korvi_AES_encrypt(b, e, &ek);
	EXPECT_EQ(hex(e, 16), hex(c.data() + 16, 16));

	// Decrypting 20 bytes gives the plaintext back in the first 20.
	const bytes d = aes_cbc(k, iv, c, false);
	EXPECT_EQ(hex(d.data(), 16), hex(p.data(), 16));
	bytes c20(c.begin(), c.begin() + 20);
	c20.resize(32);
	memcpy(c20.data() + 16, c.data() + 16, 16);
	aes_key_schedule dk;
	korvi_AES_decrypt_key(k.data(), 128, &dk);
	bytes ivd = iv, outd(32);
	korvi_AES_cbc_encrypt(c.data(), outd.data(), 20, &dk, ivd.data(), 0);
	EXPECT_EQ(hex(outd.data(), 20), hex(p));

	// Two calls continue one chain.
	const bytes p48 = r.fill(48);
	bytes ivs = iv, split(48);
	korvi_AES_cbc_encrypt(p48.data(), split.data(), 16, &ek, ivs.data(), 1);
	korvi_AES_cbc_encrypt(p48.data() + 16, split.data() + 16, 32, &ek, ivs.data(), 1);
	EXPECT_EQ(split, aes_cbc(k, iv, p48, true));
}

TEST(Aes, Cfb8SplitsCarryTheIv)
{
	rng r(3);
	const bytes k = r.fill(16), iv = r.fill(16), p = r.fill(16);
	aes_key_schedule ks;
	korvi_AES_set_encrypt_key(k.data(), 128, &ks);
	bytes iv1 = iv, o1(16);
	korvi_AES_cfb8_encrypt(p.data(), o1.data(), 16, &ks, iv1.data(), 1);
	bytes iv2 = iv, o2(16);
	korvi_AES_cfb8_encrypt(p.data(), o2.data(), 5, &ks, iv2.data(), 1);
	korvi_AES_cfb8_encrypt(p.data() + 5, o2.data() + 5, 11, &ks, iv2.data(), 1);
	EXPECT_EQ(o1, o2);
	EXPECT_EQ(iv1, iv2);
	EXPECT_EQ(iv1, o1); // the shift register ends as the last 16 ciphertext bytes

	bytes iv3 = iv, o3(4, 0xEE);
	korvi_AES_cfb8_encrypt(p.data(), o3.data(), 0, &ks, iv3.data(), 1);
	EXPECT_EQ(iv3, iv);
	EXPECT_EQ(o3, bytes(4, 0xEE));

	// In place, both directions.
	bytes buf = p, ivx = iv;
	korvi_AES_cfb8_encrypt(buf.data(), buf.data(), 16, &ks, ivx.data(), 1);
	EXPECT_EQ(buf, o1);
	ivx = iv;
	korvi_AES_cfb8_encrypt(buf.data(), buf.data(), 16, &ks, ivx.data(), 0);
	EXPECT_EQ(buf, p);
}

TEST(AesModes, StatesReadZeroAfterFinishing)
{
	const bytes k(16, 3), n(12, 4), m(37, 5);
	uint8_t t[16];
	aes_cmac_128_state cm;
	aes_cmac_128_init(&cm, k.data());
	aes_cmac_128_update(&cm, m.data(), m.size());
	aes_cmac_128_final(&cm, t);
	EXPECT_TRUE(all_zero(&cm, sizeof(cm)));

	aes_gcm_128_state g;
	aes_gcm_128_init(&g, k.data(), n.data());
	aes_gcm_128_updateA(&g, m.data(), 5);
	aes_gcm_128_updateC(&g, m.data(), m.size());
	aes_gcm_128_digest(&g, t);
	EXPECT_TRUE(all_zero(&g, sizeof(g)));

	aes_ccm_128_state c;
	aes_ccm_128_init(&c, k.data(), n.data(), 5, m.size());
	aes_ccm_128_update(&c, m.data(), 5);
	aes_ccm_128_update(&c, m.data(), m.size());
	aes_ccm_128_digest(&c, t);
	EXPECT_TRUE(all_zero(&c, sizeof(c)));
}

TEST(AesModes, CmacSubkeyChoice)
{
	// 16 bytes end on a full block (K1); 15 bytes are padded (K2). The
	// tag of 15 bytes equals the raw CBC-MAC of the padded block ^ K2.
	const bytes k(16, 0x42), m(15, 0x17);
	aes_cmac_128_state s;
	aes_cmac_128_init(&s, k.data());
	uint8_t blk[16];
	memcpy(blk, m.data(), 15);
	blk[15] = 0x80;
	for (int i = 0; i < 16; i++)
		blk[i] ^= s.K2[i];
	uint8_t expect[16];
	korvi_AES_encrypt(blk, expect, &s.aes_key);
	EXPECT_EQ(hex(cmac(k, m)), hex(expect, 16));
	for (int i = 0; i < 16; i++)
		blk[i] = uint8_t(0x17 ^ s.K1[i]);
	korvi_AES_encrypt(blk, expect, &s.aes_key);
	EXPECT_EQ(hex(cmac(k, bytes(16, 0x17))), hex(expect, 16));
}

TEST(AesModes, GcmAadPaddingBeforeCiphertextOrDigest)
{
	rng r(4);
	const bytes k = r.fill(16), iv = r.fill(12), a = r.fill(21), p = r.fill(40);
	const bytes whole = gcm_encrypt(k, iv, a, p);
	// AAD in odd pieces, ciphertext in pieces of 1, 15, 16, 8.
	aes_gcm_128_state s;
	aes_gcm_128_init(&s, k.data(), iv.data());
	aes_gcm_128_updateA(&s, a.data(), 3);
	aes_gcm_128_updateA(&s, a.data() + 3, 18);
	EXPECT_EQ(gcm_finish_in_pieces(&s, p, {1, 15, 16, 8}), whole);

	// AAD only (GMAC): the partial AAD block is padded at digest.
	const bytes gmac = gcm_encrypt(k, iv, a, {});
	aes_gcm_128_init(&s, k.data(), iv.data());
	for (uint8_t b : a)
		aes_gcm_128_updateA(&s, &b, 1);
	uint8_t t[16];
	aes_gcm_128_digest(&s, t);
	EXPECT_EQ(hex(t, 16), hex(gmac));
}

TEST(AesModes, CcmMessagePiecesAndFlags)
{
	rng r(5);
	const bytes k = r.fill(16), n = r.fill(11), a = r.fill(30), p = r.fill(70);
	const bytes whole = ccm_encrypt(k, n, a, p);
	for (size_t split : {1, 15, 16, 17, 29}) {
		EXPECT_EQ(ccm_encrypt(k, n, a, p, split), whole) << split;
	}
	// A message of length 0 gives a tag from B0 and the AAD only; with
	// no AAD either it is X = E(B0 with flags 0x3B) ^ S0.
	const bytes t0 = ccm_encrypt(k, n, {}, {});
	aes_key_schedule ks;
	korvi_AES_set_encrypt_key(k.data(), 128, &ks);
	uint8_t b0[16] = {0x3B}, a0[16] = {0x03}, x[16], s0[16];
	memcpy(b0 + 1, n.data(), 11);
	memcpy(a0 + 1, n.data(), 11);
	korvi_AES_encrypt(b0, x, &ks);
	korvi_AES_encrypt(a0, s0, &ks);
	for (int i = 0; i < 16; i++)
		x[i] ^= s0[i];
	EXPECT_EQ(hex(t0), hex(x, 16));
}

TEST(CcmDeath, ContractBreachesEndTheProcess)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const bytes k(16), n(11), d(32);
	EXPECT_DEATH(
	        {
		        aes_ccm_128_state s;
		        aes_ccm_128_init(&s, k.data(), n.data(), 4, 8);
		        aes_ccm_128_update(&s, d.data(), 5); // 5 AAD bytes of 4
	        },
	        "more data than announced");
	EXPECT_DEATH(
	        {
		        aes_ccm_128_state s;
		        aes_ccm_128_init(&s, k.data(), n.data(), 4, 8);
		        aes_ccm_128_update(&s, d.data(), 4);
		        aes_ccm_128_update(&s, d.data(), 9); // 9 message bytes of 8
	        },
	        "more data than announced");
	EXPECT_DEATH(
	        {
		        aes_ccm_128_state s;
		        uint8_t t[16];
		        aes_ccm_128_init(&s, k.data(), n.data(), 4, 8);
		        aes_ccm_128_update(&s, d.data(), 4);
		        aes_ccm_128_update(&s, d.data(), 7);
		        aes_ccm_128_digest(&s, t); // one message byte missing
	        },
	        "digest before");
}

TEST(Rc4, SplitsAndOneShotForms)
{
	rng r(6);
	const bytes k = r.fill(16), m = r.fill(300);
	const bytes once = rc4(k, m);
	for (size_t split : {1, 7, 255, 256, 299})
		EXPECT_EQ(rc4(k, m, split), once) << split;

	bytes b = m;
	DATA_BLOB key = {const_cast<uint8_t *>(k.data()), k.size()};
	arcfour_crypt_blob(b.data(), int32_t(b.size()), &key);
	EXPECT_EQ(b, once);
	arcfour_crypt_blob(b.data(), int32_t(b.size()), &key);
	EXPECT_EQ(b, m);
	arcfour_crypt(b.data(), k.data(), int32_t(b.size()));
	EXPECT_EQ(b, once);

	// A one-byte key is valid; a length of 0 or less changes nothing.
	EXPECT_EQ(hex(rc4(bytes{0x01}, bytes(4))), hex(rc4(bytes(256, 0x01), bytes(4))));
	arcfour_sbox s, before;
	arcfour_init(&s, &key);
	before = s;
	arcfour_crypt_sbox(&s, b.data(), -3);
	EXPECT_EQ(memcmp(&s, &before, sizeof(s)), 0);
	EXPECT_EQ(b, once);

	// An empty key does not divide by zero: it leaves the identity.
	DATA_BLOB empty = {nullptr, 0};
	arcfour_init(&s, &empty);
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(s.sbox[i], i);
}

TEST(Des, KeyExpansionAndCombinations)
{
	rng r(7);
	// Seven all-ones key bytes are the 8-byte key 0xFE...: parity bits
	// make no difference to DES.
	const bytes ones(7, 0xFF), blk = r.fill(8);
	EXPECT_EQ(des(ones, blk, true), des(des_key7(unhex("fefefefefefefefe")), blk, true));
	EXPECT_EQ(des(ones, blk, true), des(des_key7(unhex("ffffffffffffffff")), blk, true));

	const bytes k14 = r.fill(14), k16 = r.fill(16), in16 = r.fill(16);
	uint8_t o[16], back[16];
	des_crypt112_16(o, in16.data(), k14.data(), 1);
	des_crypt112_16(back, o, k14.data(), 0);
	EXPECT_EQ(hex(back, 16), hex(in16));
	E_old_pw_hash(k14.data(), in16.data(), o);
	D_P16(k14.data(), o, back);
	EXPECT_EQ(hex(back, 16), hex(in16));
	sam_rid_crypt(500, in16.data(), o, 1);
	sam_rid_crypt(500, o, back, 0);
	EXPECT_EQ(hex(back, 16), hex(in16));
	// RID 500 = f4 01 00 00 little-endian, repeated.
	const bytes rid_key = unhex("f4010000f4010000f4010000f401");
	des_crypt112_16(back, in16.data(), rid_key.data(), 1);
	sam_rid_crypt(500, in16.data(), o, 1);
	EXPECT_EQ(hex(o, 16), hex(back, 16));

	// des_crypt112 decrypting is not its own inverse unless both halves match.
	des_crypt112(o, blk.data(), k14.data(), 1);
	des_crypt112(back, o, k14.data(), 0);
	EXPECT_NE(hex(back, 8), hex(blk));
	bytes same(14);
	memcpy(same.data(), k14.data(), 7);
	memcpy(same.data() + 7, k14.data(), 7);
	des_crypt112(o, blk.data(), same.data(), 1);
	des_crypt112(back, o, same.data(), 0);
	EXPECT_EQ(hex(back, 8), hex(blk));

	// des_crypt128 ignores key bytes 7 and 8.
	bytes k16b = k16;
	k16b[7] ^= 0xFF;
	k16b[8] ^= 0x55;
	uint8_t a1[8], a2[8];
	des_crypt128(a1, blk.data(), k16.data());
	des_crypt128(a2, blk.data(), k16b.data());
	EXPECT_EQ(hex(a1, 8), hex(a2, 8));
	uint8_t t[8];
	des_crypt56(t, blk.data(), k16.data(), 1);
	des_crypt56(a2, t, k16.data() + 9, 1);
	EXPECT_EQ(hex(a1, 8), hex(a2, 8));

	// des_crypt64: second key is key[7] and six zeros.
	const bytes k8 = r.fill(8);
	const bytes second = {k8[7], 0, 0, 0, 0, 0, 0};
	des_crypt64(a1, blk.data(), k8.data(), 1);
	EXPECT_EQ(hex(a1, 8), hex(des(second, des(k8, blk, true), true)));

	// E_P24 with a zero-padded 16-byte hash: third key = 2 hash bytes + 5 zeros.
	bytes p21 = r.fill(16);
	p21.resize(21);
	const bytes c8 = r.fill(8);
	uint8_t p24[24];
	E_P24(p21.data(), c8.data(), p24);
	const bytes third = {p21[14], p21[15], 0, 0, 0, 0, 0};
	EXPECT_EQ(hex(p24 + 16, 8), hex(des(third, c8, true)));

	// In place.
	bytes io = blk;
	des_crypt56(io.data(), io.data(), k14.data(), 1);
	EXPECT_EQ(io, des(bytes(k14.begin(), k14.begin() + 7), blk, true));
}

} // namespace
