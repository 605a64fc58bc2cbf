// Published known-answer vectors, run on every code path of this machine.
#include <gtest/gtest.h>

#include "oneshot.h"

using namespace korvi::crypto::test;

namespace {

// Checks digests, MACs and ciphers against fixed hex strings: inputs go through the one-call
// wrappers and the result is compared as hex text. Tests of this fixture run once per code path:
// SetUp builds a guard from the parameter, which saves the present limit and sets the new one, and
// TearDown destroys it, which puts the old limit back. That limit is the state the tests share, so
// it must be restored before the next one starts. The KatFixed tests at the end do not use the
// fixture and run under whatever limit is in force.
class Kat : public ::testing::TestWithParam<int> {
protected:
	// The guard must live through the test body, so it is a member; a local here would restore the
	// limit as soon as SetUp returned.
	void SetUp() override { guard = std::make_unique<accel_guard>(GetParam()); }
	// Runs even when an ASSERT has ended the body early, so a failed test does not leave its limit
	// behind.
	void TearDown() override { guard.reset(); }
	// accel_guard has no default constructor; the pointer stays empty until SetUp knows the level.
	std::unique_ptr<accel_guard> guard;
};

// gtest needs the generated names to be unique and made of letters, digits or underscores. Two
// levels that both fell to the default of level_name would collide.
INSTANTIATE_TEST_SUITE_P(Each, Kat, ::testing::ValuesIn(accel_levels()),
                         [](const auto &info) { return std::string(level_name(info.param)); });

// 80 bytes are more than one 64-byte block: 64 are processed and 16 remain for the padded block.
const std::string digits80 = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// 62 bytes fit in one block, but the marker byte and 8-byte length do not (62 + 1 + 8 = 71), so
// the padding spills into a second block.
const std::string alnum62 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST_P(Kat, Md4Rfc1320)
{
	// The empty row passes length 0 with a pointer that may be null, since an empty vector need
	// not own storage.
	const std::pair<std::string, std::string> cases[] = {
	        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
	        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
	        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
	        {"message digest", "d9130a8164549fe818874806e1c7014b"},
	        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
	        {alnum62, "043f8582f241db351ce627e153e7f0e4"},
	        {digits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
	};
	// EXPECT lets the loop go on after a mismatch, and the streamed message tells which row
	// failed.
	for (const auto &[m, d] : cases)
		EXPECT_EQ(hex(md4(str(m))), d) << m;
}

TEST_P(Kat, Md5Rfc1321)
{
	const std::pair<std::string, std::string> cases[] = {
	        {"", "d41d8cd98f00b204e9800998ecf8427e"},
	        {"a", "0cc175b9c0f1b6a831c399e269772661"},
	        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
	        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
	        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
	        {alnum62, "d174ab98d277d9f5a5611c2c9f419d9f"},
	        {digits80, "57edf4a22be3c955ac49da2e2107b67a"},
	};
	// With the default split of 0, the first MD5Update gets no bytes and the second the whole
	// message, so a zero-length update must leave the context unchanged.
	for (const auto &[m, d] : cases)
		EXPECT_EQ(hex(md5(str(m))), d) << m;
}

TEST_P(Kat, Sha2Fips180)
{
	EXPECT_EQ(hex(sha256(str(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
	EXPECT_EQ(hex(sha256(str("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	// 56 bytes is the shortest message whose padding needs another block: 56 + 1 + 8 = 65, one
	// more than 64.
	EXPECT_EQ(hex(sha256(str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
	          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
	// The first call ends inside a block (333333 = 5208 * 64 + 21), so the second must first fill
	// up the 21 buffered bytes. The total is exactly 15625 blocks, which leaves the padding a
	// block of its own.
	EXPECT_EQ(hex(sha256(bytes(1000000, 'a'), 333333)),
	          "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

	EXPECT_EQ(hex(sha512(str(""))), "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
	                                "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
	EXPECT_EQ(hex(sha512(str("abc"))), "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
	                                   "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
	// The same edge for 128-byte blocks with a 16-byte length field: 112 + 1 + 16 = 129.
	EXPECT_EQ(hex(sha512(str("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
	                         "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"))),
	          "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
	          "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
}

TEST_P(Kat, HmacSha256Rfc4231)
{
	const std::string big_key_msg = "Test Using Larger Than Block-Size Key - Hash Key First";
	const std::string big_both =
	        "This is a test using a larger than block-size key and a larger than block-size data. "
	        "The key needs to be hashed before being used by the HMAC algorithm.";
	// The 131-byte keys exceed the 64-byte block, so HMAC replaces them by their 32-byte hash; the
	// shorter ones are filled up with zeros.
	struct {
		bytes key, msg;
		const char *mac;
	} cases[] = {
	        {bytes(20, 0x0b), str("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
	        {str("Jefe"), str("what do ya want for nothing?"),
	         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
	        {bytes(20, 0xaa), bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
	        {bytes(131, 0xaa), str(big_key_msg),
	         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
	        {bytes(131, 0xaa), str(big_both), "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
	};
	// The split of 7 cuts "Hi There" into 7 + 1 bytes. The comparison is by content although mac
	// is a plain pointer, because hex yields a std::string.
	for (const auto &c : cases)
		EXPECT_EQ(hex(hmac_sha256(c.key, c.msg, 7)), c.mac);
}

TEST_P(Kat, HmacMd5Rfc2202)
{
	struct {
		bytes key, msg;
		const char *mac;
	} cases[] = {
	        {bytes(16, 0x0b), str("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
	        {str("Jefe"), str("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
	        {bytes(16, 0xaa), bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
	        {bytes(80, 0xaa), str("Test Using Larger Than Block-Size Key - Hash Key First"),
	         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
	        {bytes(80, 0xaa), str("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
	         "6f630fad67cda0ee1fb1f562db3aa53e"},
	};
	// The 80-byte keys need the set-up that hashes long keys. Cutting them to 64 bytes instead
	// would give other MACs.
	for (const auto &c : cases)
		EXPECT_EQ(hex(hmac_md5_rfc(c.key, c.msg, 3)), c.mac);
	// The one-shot form is the truncating set-up with a 16-byte key.
	uint8_t mac[16];
	const bytes m = str("Hi There");
	// A 16-byte key is below the 64-byte limit, so truncating and hashing set-ups agree and the
	// value of the first row applies. The temporary key vector lives until the call has returned.
	hmac_md5(bytes(16, 0x0b).data(), m.data(), m.size(), mac);
	EXPECT_EQ(hex(mac, 16), "9294727a3638bb1c13f48ef8158bfc9d");
}

TEST_P(Kat, Crc32CheckValue)
{
	EXPECT_EQ(crc32_calc_buffer("123456789", 9), 0xCBF43926u);
	// With no input, the all-ones start value and the final inversion cancel out, which leaves 0.
	EXPECT_EQ(crc32_calc_buffer("", 0), 0u);
}

TEST_P(Kat, AesFips197)
{
	const bytes pt = unhex("00112233445566778899aabbccddeeff");
	const std::pair<int, const char *> cases[] = {
	        {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
	        {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
	        {256, "8ea2b7ca516745bfeafc49904b496089"},
	};
	// One buffer holding 00, 01, ... 1f serves the three sizes: a 128-bit key is its first 16
	// bytes, a 192-bit key its first 24.
	bytes key(32);
	for (int i = 0; i < 32; i++)
		key[i] = uint8_t(i);
	for (const auto &[bits, ct] : cases) {
		// Decryption has its own set-up call and gets its own schedule, so the two directions
		// cannot overwrite each other.
		aes_key_schedule enc, dec;
		// ASSERT rather than EXPECT, as going on with a schedule that was not filled would only
		// give meaningless mismatches.
		ASSERT_EQ(korvi_AES_set_encrypt_key(key.data(), bits, &enc), 0);
		ASSERT_EQ(korvi_AES_decrypt_key(key.data(), bits, &dec), 0);
		// Gives 10, 12 and 14 rounds for 128, 192 and 256 bits.
		EXPECT_EQ(enc.rounds, bits / 32 + 6);
		uint8_t buf[16];
		memcpy(buf, pt.data(), 16);
		korvi_AES_encrypt(buf, buf, &enc); // in place
		EXPECT_EQ(hex(buf, 16), ct) << bits;
		// Starts from the ciphertext left in buf, so a wrong encryption makes this check fail too.
		korvi_AES_decrypt(buf, buf, &dec);
		EXPECT_EQ(hex(buf, 16), hex(pt)) << bits;
	}
	// Appendix B, through the raw primitives.
	uint32_t rk[60];
	const bytes k = unhex("2b7e151628aed2a6abf7158809cf4f3c");
	// The return value is the round count. Ten rounds use 4 * (10 + 1) = 44 words, so index 43 is
	// the end; the array of 60 has room for the 14 rounds of a 256-bit key.
	ASSERT_EQ(_korvi_rijndaelKeySetupEnc(rk, k.data(), 128), 10);
	EXPECT_EQ(rk[43], 0xb6630ca6u); // last word of the expanded key
	uint8_t out[16];
	_korvi_rijndaelEncrypt(rk, 10, unhex("3243f6a8885a308d313198a2e0370734").data(), out);
	EXPECT_EQ(hex(out, 16), "3925841d02dc09fbdc118597196a0b32");
}

// Shared by the CBC, CFB8 and CMAC tests. The plaintext is four blocks long, and CMAC uses
// prefixes of it.
const char *sp38a_key = "2b7e151628aed2a6abf7158809cf4f3c";
const char *sp38a_iv = "000102030405060708090a0b0c0d0e0f";
const char *sp38a_pt = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                       "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST_P(Kat, AesCbcCfb8Sp800_38a)
{
	const bytes k = unhex(sp38a_key), iv = unhex(sp38a_iv), pt = unhex(sp38a_pt);
	const std::string cbc = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
	                        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
	EXPECT_EQ(hex(aes_cbc(k, iv, pt, true)), cbc);
	EXPECT_EQ(hex(aes_cbc(k, iv, unhex(cbc), false)), hex(pt));

	// 18 bytes take CFB8 past one block: after 16 bytes the IV has been shifted out of the
	// register, and the last two bytes depend on earlier ciphertext alone.
	const bytes p18(pt.begin(), pt.begin() + 18);
	const std::string cfb8 = "3b79424c9c0dd436bace9e0ed4586a4f32b9";
	// Both splits, 5 here and 11 below, fall inside a block, so the register has to be carried
	// from one call to the next.
	EXPECT_EQ(hex(aes_cfb8(k, iv, p18, true, 5)), cfb8);
	EXPECT_EQ(hex(aes_cfb8(k, iv, unhex(cfb8), false, 11)), hex(p18));
}

TEST_P(Kat, CmacRfc4493)
{
	const bytes k = unhex(sp38a_key), pt = unhex(sp38a_pt);
	aes_cmac_128_state s;
	aes_cmac_128_init(&s, k.data());
	EXPECT_EQ(hex(s.K1, 16), "fbeed618357133667c85e08f7236a8de");
	// K2 is K1 doubled in the field: shift left by one bit and, since the top bit of K1 is set,
	// XOR 87 into the last byte. That byte goes from de to bc, then to 3b.
	EXPECT_EQ(hex(s.K2, 16), "f7ddac306ae266ccf90bc11ee46d513b");
	// Lengths 16 and 64 end on a whole block and use K1; 0 and 40 end in a padded block and use
	// K2.
	const std::pair<size_t, const char *> cases[] = {
	        {0, "bb1d6929e95937287fa37d129b756746"},
	        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
	        {40, "dfa66747de9ae63030ca32611497c827"},
	        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
	};
	for (const auto &[len, tag] : cases) {
		const bytes m(pt.begin(), pt.begin() + long(len));
		EXPECT_EQ(hex(cmac(k, m)), tag) << len;
		// One byte per update.
		aes_cmac_128_init(&s, k.data());
		// At byte 16 it is still open whether the block is the last one, which needs a subkey
		// mixed in. An update that encrypted a full block at once would fail for 16 and 64.
		for (uint8_t c : m)
			aes_cmac_128_update(&s, &c, 1);
		uint8_t t[16];
		aes_cmac_128_final(&s, t);
		EXPECT_EQ(hex(t, 16), tag) << len;
	}
}

TEST_P(Kat, GcmSpecTestCases)
{
	const bytes k3 = unhex("feffe9928665731c6d6a8f9467308308"), iv3 = unhex("cafebabefacedbaddecaf888");
	const bytes p3 = unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
	                       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
	const std::string c3 = "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
	                       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985";
	// out holds the ciphertext and then the tag, as gcm_encrypt returns them. The last row has 60
	// plaintext bytes, hence the first 120 hex digits of c3.
	struct {
		bytes k, iv, a, p;
		std::string out;
	} cases[] = {
	        {bytes(16), bytes(12), {}, {}, "58e2fccefa7e3061367f1d57a4e7455a"},
	        {bytes(16),
	         bytes(12),
	         {},
	         bytes(16),
	         "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
	        {k3, iv3, {}, p3, c3 + "4d5c2af327cd64a62cf35abd2ba6fab4"},
	        {k3, iv3, unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), bytes(p3.begin(), p3.begin() + 60),
	         c3.substr(0, 120) + "5bc94fbc3221a5db94fae95ae7121a47"},
	};
	for (const auto &c : cases) {
		// In the last row a split of 17 cuts the 20 AAD bytes into 17 + 3 and the plaintext into
		// 17 + 43.
		for (size_t split : {0, 1, 15, 16, 17}) {
			EXPECT_EQ(hex(gcm_encrypt(c.k, c.iv, c.a, c.p, split)), c.out) << split;
		}
		bytes tag;
		// Two hex digits per byte: the first 2 * size digits are ciphertext and the remaining 32
		// the tag.
		const bytes ct = unhex(c.out.substr(0, 2 * c.p.size()));
		// gcm_decrypt does not judge the tag, it only hands back the computed one, so the
		// comparison below is needed.
		EXPECT_EQ(gcm_decrypt(c.k, c.iv, c.a, ct, &tag), c.p);
		EXPECT_EQ(hex(tag), c.out.substr(2 * c.p.size()));
	}
}

TEST_P(Kat, CcmIndependentVectors)
{
	// Nonce 11, tag 16 (L = 4) is outside the published example sets, so
	// these come from an independent implementation (pycryptodome).
	const bytes k = unhex("404142434445464748494a4b4c4d4e4f"), n = unhex("101112131415161718191a");
	// CCM puts a 2-byte length before the AAD, so the 16 AAD bytes of the last row take 18 and end
	// inside a second block.
	struct {
		bytes a, p;
		const char *out;
	} cases[] = {
	        {{}, {}, "1e48fd18ac90a727b147c5e52697234a"},
	        {unhex("0001020304050607"), unhex("20212223"), "d6d28b1b62bbf48ce09a14bd94a9054d99c48190"},
	        {unhex("000102030405060708090a0b0c0d0e0f"), unhex("202122232425262728292a2b2c2d2e2f"),
	         "d6d28b1b24b85b4ffbe0998809dab62ebbf5d898bf42e5ecfcf083989ca6d440"},
	};
	for (const auto &c : cases) {
		// In the second row this feeds the AAD as 3 + 5 bytes and the payload as 3 + 1.
		EXPECT_EQ(hex(ccm_encrypt(k, n, c.a, c.p, 3)), c.out);
		bytes tag;
		const std::string out = c.out;
		EXPECT_EQ(ccm_decrypt(k, n, c.a, unhex(out.substr(0, 2 * c.p.size())), &tag), c.p);
		EXPECT_EQ(hex(tag), out.substr(2 * c.p.size()));
	}
}

} // namespace

// Paths do not matter below: table-free code only.

TEST(KatFixed, DesFips81AndSp800_17)
{
	// Keys are in the 8-byte form with a parity bit at the bottom of each byte. 01 therefore
	// carries no key bits, and rows three and four use the same 56-bit key as the all-zero one.
	struct {
		const char *key8, *pt, *ct;
	} cases[] = {
	        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
	        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
	        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
	        {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
	        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
	        {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
	};
	for (const auto &c : cases) {
		const bytes k7 = des_key7(unhex(c.key8));
		EXPECT_EQ(hex(des(k7, unhex(c.pt), true)), c.ct) << c.key8;
		EXPECT_EQ(hex(des(k7, unhex(c.ct), false)), c.pt) << c.key8;
	}
	// The empty LM hash: the LM constant under two all-zero keys.
	uint8_t p16[16];
	// E_P16 keys DES with each 7-byte half in turn. Equal halves give equal output, so the same 8
	// bytes appear twice.
	E_P16(bytes(14).data(), p16);
	EXPECT_EQ(hex(p16, 16), "aad3b435b51404eeaad3b435b51404ee");
}

TEST(KatFixed, LmHashAndV1ResponsesOfNlmp)
{
	// The [MS-NLMP] 4.2.2 values for the password "Password": they key DES
	// with raw 7-byte material, so they check the key expansion without
	// going through the 8-byte test helper.
	bytes p14 = str("PASSWORD");
	// Zero bytes fill the 8 letters up to two DES keys: "PASSWOR", then "D" with six zeros.
	p14.resize(14);
	uint8_t lm[16];
	E_P16(p14.data(), lm);
	EXPECT_EQ(hex(lm, 16), "e52cac67419a9a224a3b108f3fa6cb6d");

	const bytes challenge = unhex("0123456789abcdef");
	// lm21 starts from the hash computed above, so an error there also shows in the last response.
	bytes nt21 = unhex("a4f49c406510bdcab6824ee7c30fd852"), lm21(lm, lm + 16);
	// 21 bytes make three 7-byte keys; the third is the last 2 hash bytes followed by 5 zeros.
	nt21.resize(21);
	lm21.resize(21);
	uint8_t resp[24];
	// The 8-byte challenge is encrypted once under each of the three keys, which gives 3 * 8 = 24
	// bytes.
	E_P24(nt21.data(), challenge.data(), resp);
	EXPECT_EQ(hex(resp, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
	E_P24(lm21.data(), challenge.data(), resp);
	EXPECT_EQ(hex(resp, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
}

// RC4 XORs its keystream into the data, so encrypting 32 zero bytes yields the keystream itself.
TEST(KatFixed, Rc4Rfc6229)
{
	// Offsets 0 and 16 of the keystream for the 40- and 128-bit keys.
	EXPECT_EQ(hex(rc4(unhex("0102030405"), bytes(32))),
	          "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
	EXPECT_EQ(hex(rc4(unhex("0102030405060708090a0b0c0d0e0f10"), bytes(32))),
	          "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c");
	// A stream cipher does not pad: 9 bytes in, 9 bytes out.
	EXPECT_EQ(hex(rc4(str("Key"), str("Plaintext"))), "bbf316e8d940af0ad3");
	EXPECT_EQ(hex(rc4(str("Secret"), str("Attack at dawn"))), "4543cb48deea40ac797757fb1333");
}
