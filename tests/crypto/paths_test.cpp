// The accelerated and the portable paths must agree bit for bit: each case
// is computed under every level this machine has and compared with the
// portable result. The portable building blocks are also checked against
// textbook definitions (S-box from the field inverse, bit-serial GHASH).
#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "crypto/aes_internal.h"
#include "crypto/ghash.h"
#include "oneshot.h"

using namespace korvi::crypto;
using namespace korvi::crypto::test;

namespace {

uint8_t gf_mul(uint8_t a, uint8_t b)
{
	uint8_t p = 0;
	for (int i = 0; i < 8; i++) {
		if (b & 1)
			p ^= a;
		a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
		b >>= 1;
	}
	return p;
}

uint8_t ref_sbox(uint8_t x)
{
	uint8_t inv = 0;
	for (int c = 1; c < 256 && x; c++)
		if (gf_mul(x, uint8_t(c)) == 1)
			inv = uint8_t(c);
	uint8_t s = inv;
	for (int i = 1; i <= 4; i++)
		s ^= uint8_t((inv << i) | (inv >> (8 - i)));
	return s ^ 0x63;
}

TEST(Paths, BitslicedSboxIsTheFieldInverseAndAffineMap)
{
	// Plane bit j carries input 64*g + j.
	for (int g = 0; g < 4; g++) {
		uint64_t q[8] = {}, qi[8];
		for (int j = 0; j < 64; j++)
			for (int b = 0; b < 8; b++)
				q[b] |= uint64_t(((64 * g + j) >> b) & 1) << j;
		memcpy(qi, q, sizeof(q));
		ct_sbox(q);
		for (int j = 0; j < 64; j++) {
			int v = 0;
			for (int b = 0; b < 8; b++)
				v |= int((q[b] >> j) & 1) << b;
			ASSERT_EQ(v, ref_sbox(uint8_t(64 * g + j))) << 64 * g + j;
		}
		ct_inv_sbox(q);
		for (int b = 0; b < 8; b++)
			EXPECT_EQ(q[b], qi[b]);
	}
	EXPECT_EQ(ct_sub_word(0x00530102u),
	          uint32_t(ref_sbox(0) << 24 | ref_sbox(0x53) << 16 | ref_sbox(1) << 8 | ref_sbox(2)));
}

// Algorithm 1 of the GCM definition, one bit at a time.
void ref_ghash(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks)
{
	for (size_t n = 0; n < nblocks; n++) {
		uint8_t X[16], Z[16] = {}, V[16];
		for (int i = 0; i < 16; i++)
			X[i] = Y[i] ^ in[16 * n + i];
		memcpy(V, H, 16);
		for (int i = 0; i < 128; i++) {
			if ((X[i / 8] >> (7 - i % 8)) & 1)
				for (int j = 0; j < 16; j++)
					Z[j] ^= V[j];
			const bool lsb = V[15] & 1;
			for (int j = 15; j > 0; j--)
				V[j] = uint8_t((V[j] >> 1) | (V[j - 1] << 7));
			V[0] >>= 1;
			if (lsb)
				V[0] ^= 0xE1;
		}
		memcpy(Y, Z, 16);
	}
}

TEST(Paths, GhashImplementationsMatchTheDefinition)
{
	rng r(11);
	// Every tail length after whole groups of eight, and each size of the
	// table of key powers.
	std::vector<size_t> counts = {40, 64, 271};
	for (size_t n = 1; n <= 24; n++)
		counts.push_back(n);
	for (size_t nblocks : counts) {
		const bytes H = r.fill(16), Y0 = r.fill(16), data = r.fill(16 * nblocks);
		uint8_t yr[16], yc[16], yn[16];
		memcpy(yr, Y0.data(), 16);
		memcpy(yc, Y0.data(), 16);
		memcpy(yn, Y0.data(), 16);
		ref_ghash(yr, H.data(), data.data(), nblocks);
		ghash_ct(yc, H.data(), data.data(), nblocks);
		EXPECT_EQ(hex(yc, 16), hex(yr, 16)) << nblocks;
		if (accel_supported(ACCEL_NI)) {
			ghash_clmul(yn, H.data(), data.data(), nblocks);
			EXPECT_EQ(hex(yn, 16), hex(yr, 16)) << nblocks;
		}
		if (accel_supported(ACCEL_VAES)) {
			memcpy(yn, Y0.data(), 16);
			ghash_vaes(yn, H.data(), data.data(), nblocks);
			EXPECT_EQ(hex(yn, 16), hex(yr, 16)) << nblocks;
		}
		if (accel_supported(ACCEL_WIDE)) {
			memcpy(yn, Y0.data(), 16);
			ghash_wide(yn, H.data(), data.data(), nblocks);
			EXPECT_EQ(hex(yn, 16), hex(yr, 16)) << nblocks;
		}
	}
	// All-ones operands exercise every carry of the reduction.
	const bytes ones(16, 0xFF);
	uint8_t a[16], b[16];
	memset(a, 0, 16);
	memset(b, 0, 16);
	ref_ghash(a, ones.data(), ones.data(), 1);
	ghash_ct(b, ones.data(), ones.data(), 1);
	EXPECT_EQ(hex(a, 16), hex(b, 16));
}

// Everything one random case produces, as one string.
std::string run_case(rng &r, size_t len)
{
	const bytes k16 = r.fill(16), k24 = r.fill(24), k32 = r.fill(32), iv = r.fill(16);
	const bytes a = r.fill(r.below(64)), m = r.fill(len);
	const size_t split = r.below(len + 1);
	std::string out;
	out += hex(gcm_encrypt(k16, bytes(iv.begin(), iv.begin() + 12), a, m, split)) + "|";
	out += hex(ccm_encrypt(k16, bytes(iv.begin(), iv.begin() + 11), a, m, split)) + "|";
	out += hex(cmac(k16, m, split)) + "|";
	out += hex(sha256(m, split)) + "|";
	for (const bytes *k : {&k16, &k24, &k32}) {
		const bytes c = aes_cbc(*k, iv, m, true);
		out += hex(c) + "|" + hex(aes_cbc(*k, iv, c, false)) + "|";
		out += hex(aes_cfb8(*k, iv, bytes(m.begin(), m.begin() + long(std::min<size_t>(len, 300))), true,
		                    split)) +
		       "|";
	}
	// ECB through the bulk helper.
	aes_key_schedule ks;
	korvi_AES_set_encrypt_key(k16.data(), 128, &ks);
	bytes e(m.size() / 16 * 16);
	aes_encrypt_blocks(&ks, m.data(), e.data(), e.size() / 16);
	out += hex(e);
	return out;
}

TEST(Paths, AcceleratedAndPortableAgree)
{
	const auto levels = accel_levels();
	if (levels.size() < 2)
		GTEST_SKIP() << "this CPU has only the portable path";
	std::vector<size_t> lens = {0, 1, 15, 16, 17, 63, 64, 127, 128, 129, 255, 256, 257, 4095, 4096};
	rng pick(12);
	for (int i = 0; i < 24; i++)
		lens.push_back(pick.below(4097));
	for (size_t i = 0; i < lens.size(); i++) {
		std::string ref;
		for (int level : levels) {
			accel_guard g(level);
			rng r(1000 + i);
			const std::string got = run_case(r, lens[i]);
			if (level == ACCEL_PORTABLE)
				ref = got;
			else
				ASSERT_EQ(got, ref) << "length " << lens[i] << " path " << level_name(level);
		}
	}
}

TEST(Paths, CounterWrapsModulo2To32OnEveryPath)
{
	// A counter block ending in ff ff ff fe runs over the 32-bit wrap.
	const bytes k(16, 9), data(64 * 16, 0);
	std::string ref;
	for (int level : accel_levels()) {
		accel_guard g(level);
		aes_key_schedule ks;
		korvi_AES_set_encrypt_key(k.data(), 128, &ks);
		uint8_t ctr[16];
		memset(ctr, 0xAB, 12);
		memset(ctr + 12, 0xFF, 4);
		ctr[15] = 0xFE;
		bytes out(data.size());
		aes_ctr32_xor(&ks, ctr, data.data(), out.data(), 64);
		// Block 2 uses counter 0, prefix unchanged.
		uint8_t blk[16];
		memset(blk, 0xAB, 12);
		memset(blk + 12, 0, 4);
		uint8_t e[16];
		korvi_AES_encrypt(blk, e, &ks);
		EXPECT_EQ(hex(out.data() + 32, 16), hex(e, 16)) << level_name(level);
		EXPECT_EQ(hex(ctr + 12, 4), "0000003e");
		const std::string got = hex(out);
		if (ref.empty())
			ref = got;
		EXPECT_EQ(got, ref);
	}
}

TEST(Paths, KeySchedulesAreTheSameOnEveryPath)
{
	// The schedules are part of the interface (raw round keys), so the
	// instruction-built AES-128 one must equal the portable words exactly.
	rng r(21);
	for (int bits : {128, 192, 256}) {
		for (int i = 0; i < 8; i++) {
			const bytes k = r.fill(size_t(bits / 8));
			std::string ref;
			for (int level : accel_levels()) {
				accel_guard g(level);
				uint32_t enc[60] = {}, dec[60] = {};
				ASSERT_NE(_korvi_rijndaelKeySetupEnc(enc, k.data(), bits), 0);
				ASSERT_NE(_korvi_rijndaelKeySetupDec(dec, k.data(), bits), 0);
				const std::string got = hex(reinterpret_cast<uint8_t *>(enc), sizeof(enc)) + "|" +
				                        hex(reinterpret_cast<uint8_t *>(dec), sizeof(dec));
				if (level == ACCEL_PORTABLE)
					ref = got;
				else
					EXPECT_EQ(got, ref) << bits << " bits, path " << level_name(level);
			}
		}
	}
}

TEST(Paths, GcmInAnyPiecesEqualsOneCall)
{
	// Pieces that end inside a block, on a block boundary and across many
	// blocks, at the sizes of SMB signing and encryption.
	for (int level : accel_levels()) {
		accel_guard g(level);
		for (int seed = 0; seed < 40; seed++) {
			rng r(uint32_t(500 + seed));
			const bytes k = r.fill(16), iv = r.fill(12), a = r.fill(r.below(80)), p = r.fill(r.below(1600));
			const bytes whole = gcm_encrypt(k, iv, a, p);
			aes_gcm_128_state s;
			aes_gcm_128_init(&s, k.data(), iv.data());
			aes_gcm_128_updateA(&s, a.data(), a.size());
			std::vector<size_t> pieces;
			for (size_t off = 0; off < p.size();) {
				const size_t want = r.below(3) == 0 ? r.below(20) : r.below(400);
				pieces.push_back(std::min(want, p.size() - off));
				off += pieces.back();
			}
			const bytes c = gcm_finish_in_pieces(&s, p, pieces);
			ASSERT_EQ(hex(c), hex(whole)) << "seed " << seed << " path " << level_name(level);
		}
	}
}

TEST(Paths, SealingFromPiecesEqualsTheInPlaceCall)
{
	// Layouts of one message: one piece, empty pieces at either end and in
	// between, odd sizes that end inside a block, and pieces longer than
	// the stretch the sealing works in (several KiB, with odd remainders),
	// up to a 1 MiB write behind its headers.
	const std::vector<std::vector<size_t>> layouts = {
	        {},
	        {0},
	        {1},
	        {0, 0, 5, 0},
	        {64, 1 << 20},
	        {1, 15, 16, 17, 3},
	        {7, 0, 8192, 1, 8191},
	        {52 - 4, 64, 49, 20000},
	        {33333, 0, 16385, 13},
	};
	for (int level : accel_levels()) {
		accel_guard g(level);
		for (size_t li = 0; li < layouts.size(); li++) {
			rng r(uint32_t(700 + li));
			size_t total = 0;
			for (size_t n : layouts[li])
				total += n;
			const bytes k = r.fill(16), iv = r.fill(12), a = r.fill(32), p = r.fill(total);
			std::vector<struct iovec> in;
			size_t off = 0;
			for (size_t n : layouts[li]) {
				// Each piece a separate buffer, as the callers' members are.
				in.push_back({n ? const_cast<uint8_t *>(p.data()) + off : nullptr, n});
				off += n;
			}
			const std::string where = "layout " + std::to_string(li) + " path " + level_name(level);
			// The output sits between guard bytes, which must stay.
			bytes out(total + 32, 0xA5), tag(16);
			aes_gcm_128_seal(k.data(), iv.data(), a.data(), a.size(), in.data(), int(in.size()), out.data() + 16,
			                 tag.data());
			bytes sealed(out.begin() + 16, out.end() - 16);
			sealed.insert(sealed.end(), tag.begin(), tag.end());
			ASSERT_EQ(hex(sealed), hex(gcm_encrypt(k, iv, a, p))) << where;
			bytes guards(out.begin(), out.begin() + 16);
			guards.insert(guards.end(), out.end() - 16, out.end());
			EXPECT_EQ(hex(guards), hex(bytes(32, 0xA5))) << where;
			// Opened again in place, in the same pieces.
			bytes opened(out.begin() + 16, out.end() - 16), open_tag(16);
			std::vector<struct iovec> io;
			off = 0;
			for (size_t n : layouts[li]) {
				io.push_back({n ? opened.data() + off : nullptr, n});
				off += n;
			}
			aes_gcm_128_open(k.data(), iv.data(), a.data(), a.size(), io.data(), int(io.size()), open_tag.data());
			EXPECT_EQ(hex(opened), hex(p)) << where;
			EXPECT_EQ(hex(open_tag), hex(tag)) << where;
			const bytes nonce(iv.begin(), iv.begin() + 11);
			aes_ccm_128_seal(k.data(), nonce.data(), a.data(), a.size(), in.data(), int(in.size()), out.data() + 16,
			                 tag.data());
			sealed.assign(out.begin() + 16, out.end() - 16);
			sealed.insert(sealed.end(), tag.begin(), tag.end());
			ASSERT_EQ(hex(sealed), hex(ccm_encrypt(k, nonce, a, p))) << where;
		}
	}
}

} // namespace
