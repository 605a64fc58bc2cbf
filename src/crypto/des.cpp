// Single-block DES (FIPS 46) keyed with 7 bytes of key material, and the
// fixed combinations of the LM hash, the NTLMv1 responses, the netlogon
// credentials and the RID-keyed attribute encryption.
//
// The permutations walk public bit positions and the S-boxes are evaluated
// as 64-entry truth tables read by shifting, so neither keys nor data pick
// a memory address (no cache-timing leak of password hashes).
#include <korvi/crypto.h>

#include "crypto/bytes.h"
#include "os/narrow.h"

#include <array>

namespace korvi::crypto {
namespace {

// These tables number bits from 1 at the most significant end, as permute() expects. IP and FP
// undo each other: IP sends input bit 58 to place 1, and entry 58 of FP is 1, which sends it back.
constexpr uint8_t IP[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
                            14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                            27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t FP[64] = {40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
                            62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
                            51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};
// Widens 32 bits to 48 by repeating the bits at the edges of each group of four, so neighbouring
// S-boxes share input bits. The first group wraps round to bit 32 and the last to bit 1.
constexpr uint8_t E[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                           12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                           22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                           2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Positions 8, 16, ..., 64 are absent: they are the low bits of the eight key bytes, which
// des_block() leaves at zero.
constexpr uint8_t PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                             35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                             46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries pick from the C half (1 to 28) and the other 24 from the D half (29 to 56).
// Eight of the 56 bits are left out of each subkey.
constexpr uint8_t PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                             26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                             51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so both key halves are back at their starting position after the last
// round.
constexpr uint8_t SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t SBOX[8][4][16] = {
        {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
         {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
         {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
         {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
        {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
         {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
         {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
         {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
        {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
         {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
         {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
         {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
        {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
         {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
         {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
         {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
        {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
         {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
         {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
         {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
        {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
         {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
         {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
         {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
        {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
         {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
         {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
         {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
        {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
         {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
         {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
         {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

// truth[s][k] has bit x set when output bit k of S-box s is set for the
// 6-bit input x (row from the outer bits, column from the inner four).
constexpr std::array<std::array<uint64_t, 4>, 8> make_truth()
{
	std::array<std::array<uint64_t, 4>, 8> t{};
	for (int s = 0; s < 8; s++)
		for (unsigned x = 0; x < 64; x++) {
			// For x = 53 (110101 in binary) the outer bits give row 3 and the inner four give
			// column 10. In the first S-box that entry is 3, so bit 53 is set in t[0][0] and
			// t[0][1] and stays clear in the other two words.
			const unsigned row = ((x >> 4) & 2) | (x & 1);
			const unsigned col = (x >> 1) & 15;
			const unsigned v = SBOX[s][row][col];
			for (int k = 0; k < 4; k++)
				t[s][k] |= uint64_t((v >> k) & 1) << x;
		}
	return t;
}

// Built at compile time, so indexing SBOX by x never happens at run time.
constexpr auto TRUTH = make_truth();

// Bit i of the result (counting from the most significant of n_out) is
// bit table[i] (1-based, from the most significant of n_in) of in.
template <size_t n_out>
inline uint64_t permute(uint64_t in, const uint8_t (&table)[n_out], int n_in)
{
	uint64_t out = 0;
	for (size_t i = 0; i < n_out; i++)
		out = (out << 1) | ((in >> (n_in - table[i])) & 1);
	return out;
}

// x must fit in 28 bits. The mask drops what the left shift pushes past bit 27: 0x8000001 rotated
// by 1 gives 0x10000003 before the mask and 0x0000003 after it.
inline uint32_t rol28(uint32_t x, int n)
{
	return ((x << n) | (x >> (28 - n))) & 0x0FFFFFFF;
}

uint32_t feistel(uint32_t r, uint64_t subkey)
{
	const uint64_t t = permute(r, E, 32) ^ subkey;
	uint32_t out = 0;
	for (int s = 0; s < 8; s++) {
		// The first S-box takes the top six of the 48 bits (shift 42), the last one the bottom six
		// (shift 0).
		const unsigned x = unsigned((t >> (42 - 6 * s)) & 63);
		uint32_t v = 0;
		// All four words of the box are read whatever x is; x only sets the shift count.
		for (int k = 0; k < 4; k++)
			v |= uint32_t((TRUTH[s][k] >> x) & 1) << k;
		out = (out << 4) | v;
	}
	// P has 32 entries, so only the low 32 bits are set.
	const uint64_t p = permute(out, P, 32);
	KORVI_BOUND(p <= UINT32_MAX);
	return uint32_t(p);
}

void des_block(uint8_t out[8], const uint8_t in[8], const uint8_t key7[7], bool encrypt)
{
	// The 56 key bits go to bits 7..1 of eight bytes; parity is ignored.
	uint64_t k56 = 0;
	for (int i = 0; i < 7; i++)
		k56 = (k56 << 8) | key7[i];
	uint64_t key = 0;
	// Cuts the 56 bits into eight groups of seven, from the top, each moved up by one bit. Key
	// material 01 00 00 00 00 00 00 becomes 00 80 00 00 00 00 00 00, because the eighth bit opens
	// the second group.
	for (int i = 0; i < 8; i++)
		key = (key << 8) | (((k56 >> (49 - 7 * i)) & 0x7F) << 1);

	const uint64_t cd = permute(key, PC1, 64);
	uint32_t c = uint32_t((cd >> 28) & 0x0FFFFFFF), d = uint32_t(cd & 0x0FFFFFFF);
	uint64_t subkeys[16];
	// The rotations build on each other from round to round, so the subkeys are made in this order
	// even for decryption, which merely reads them backwards.
	for (int r = 0; r < 16; r++) {
		c = rol28(c, SHIFTS[r]);
		d = rol28(d, SHIFTS[r]);
		subkeys[r] = permute((uint64_t(c) << 28) | d, PC2, 56);
	}

	uint64_t block = 0;
	for (int i = 0; i < 8; i++)
		block = (block << 8) | in[i];
	block = permute(block, IP, 64);
	uint32_t L = uint32_t(block >> 32), R = uint32_t(block & 0xFFFFFFFF);
	for (int r = 0; r < 16; r++) {
		// The new right half needs the old L, so it is computed before L is overwritten.
		const uint32_t t = L ^ feistel(R, subkeys[encrypt ? r : 15 - r]);
		L = R;
		R = t;
	}
	// R goes in front of L, which cancels the swap of the last round. That is what lets the same
	// loop decrypt when the subkeys run in reverse.
	block = permute((uint64_t(R) << 32) | L, FP, 64);
	// The input block and the key have been read completely by now, so out may be the same buffer
	// as in.
	for (int i = 7; i >= 0; i--) {
		out[i] = uint8_t(block & 0xFF);
		block >>= 8;
	}
	wipe(subkeys, sizeof(subkeys));
}

} // namespace
} // namespace korvi::crypto

using korvi::crypto::des_block;

extern "C" {

// Any non-zero forw encrypts, zero decrypts.
KORVI_EXPORT void des_crypt56(uint8_t out[8], const uint8_t in[8], const uint8_t key[7], int forw) noexcept
{
	des_block(out, in, key, forw != 0);
}

// Each half of p14 encrypts the same constant, so equal halves give equal output halves. The
// buffers must not overlap: the first call writes eight bytes before the second key is read.
KORVI_EXPORT void E_P16(const uint8_t p14[14], uint8_t p16[16]) noexcept
{
	static const uint8_t lm_constant[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
	des_block(p16, lm_constant, p14, true);
	des_block(p16 + 8, lm_constant, p14 + 7, true);
}

// Reads all 21 key bytes, so a shorter hash has to be padded by the caller. Each 7-byte part
// encrypts the same c8 independently of the others.
KORVI_EXPORT void E_P24(const uint8_t p21[21], const uint8_t c8[8], uint8_t p24[24]) noexcept
{
	des_block(p24, c8, p21, true);
	des_block(p24 + 8, c8, p21 + 7, true);
	des_block(p24 + 16, c8, p21 + 14, true);
}

// Undoes E_old_pw_hash() for the same p14, each half on its own.
KORVI_EXPORT void D_P16(const uint8_t p14[14], const uint8_t in[16], uint8_t out[16]) noexcept
{
	des_block(out, in, p14, false);
	des_block(out + 8, in + 8, p14 + 7, false);
}

KORVI_EXPORT void E_old_pw_hash(const uint8_t p14[14], const uint8_t in[16], uint8_t out[16]) noexcept
{
	des_block(out, in, p14, true);
	des_block(out + 8, in + 8, p14 + 7, true);
}

KORVI_EXPORT void des_crypt128(uint8_t out[8], const uint8_t in[8], const uint8_t key[16]) noexcept
{
	uint8_t t[8];
	des_block(t, in, key, true);
	// The second key is bytes 9 to 15; bytes 7 and 8 of the 16 take no part.
	des_block(out, t, key + 9, true);
}

KORVI_EXPORT void des_crypt64(uint8_t out[8], const uint8_t in[8], const uint8_t key[8], int forw) noexcept
{
	uint8_t t[8];
	// The first pass uses key bytes 0 to 6, so only the eighth byte is left for the second key,
	// filled up with zeros.
	const uint8_t key2[7] = {key[7], 0, 0, 0, 0, 0, 0};
	des_block(t, in, key, forw != 0);
	des_block(out, t, key2, forw != 0);
}

KORVI_EXPORT void des_crypt112(uint8_t out[8], const uint8_t in[8], const uint8_t key[14], int forw) noexcept
{
	uint8_t t[8];
	des_block(t, in, key, forw != 0);
	des_block(out, t, key + 7, forw != 0);
}

// Two independent blocks, each with its own 7-byte key and no chaining, so the opposite forw
// restores the input.
KORVI_EXPORT void des_crypt112_16(uint8_t out[16], const uint8_t in[16], const uint8_t key[14], int forw) noexcept
{
	des_block(out, in, key, forw != 0);
	des_block(out + 8, in + 8, key + 7, forw != 0);
}

KORVI_EXPORT void sam_rid_crypt(uint32_t rid, const uint8_t in[16], uint8_t out[16], int forw) noexcept
{
	uint8_t b[4];
	korvi::store_le32(b, rid);
	uint8_t key[14];
	// The four little-endian RID bytes repeat across both 7-byte keys, so the second key starts at
	// b[3]. RID 500 (F4 01 00 00) gives F4 01 00 00 F4 01 00 and 00 F4 01 00 00 F4 01.
	for (int i = 0; i < 14; i++)
		key[i] = b[i % 4];
	des_crypt112_16(out, in, key, forw);
}

} // extern "C"
