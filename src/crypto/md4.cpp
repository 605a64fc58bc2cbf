// MD4 (RFC 1320), one-shot. Used for the NT password hash, NTLMv1 session
// keys, Kerberos password keys and the stirring of the random generator.
#include <korvi/crypto.h>

#include "crypto/bytes.h"
#include "os/wrap.h"

namespace korvi::crypto {
namespace {

// Bitwise choice: takes the bit of y where x is 1 and that of z where x is 0.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z)
{
	return z ^ (x & (y ^ z));
}
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z)
{
	return (x & y) | (z & (x | y));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z)
{
	return x ^ y ^ z;
}

// Each step changes only its first argument. The calls rotate the four names instead of moving
// values between variables.
#define R1(a, b, c, d, k, s) a = rol32(a + F(b, c, d) + X[k], s)
#define R2(a, b, c, d, k, s) a = rol32(a + G(b, c, d) + X[k] + 0x5A827999u, s)
#define R3(a, b, c, d, k, s) a = rol32(a + H(b, c, d) + X[k] + 0x6ED9EBA1u, s)

// X belongs to the caller, which reuses it for each block and wipes it once at the end.
KORVI_MODULAR void md4_compress(uint32_t st[4], uint32_t X[16], const uint8_t *block)
{
	for (int i = 0; i < 16; i++)
		X[i] = load_le32(block + 4 * i);
	uint32_t A = st[0], B = st[1], C = st[2], D = st[3];

	R1(A, B, C, D, 0, 3);
	R1(D, A, B, C, 1, 7);
	R1(C, D, A, B, 2, 11);
	R1(B, C, D, A, 3, 19);
	R1(A, B, C, D, 4, 3);
	R1(D, A, B, C, 5, 7);
	R1(C, D, A, B, 6, 11);
	R1(B, C, D, A, 7, 19);
	R1(A, B, C, D, 8, 3);
	R1(D, A, B, C, 9, 7);
	R1(C, D, A, B, 10, 11);
	R1(B, C, D, A, 11, 19);
	R1(A, B, C, D, 12, 3);
	R1(D, A, B, C, 13, 7);
	R1(C, D, A, B, 14, 11);
	R1(B, C, D, A, 15, 19);

	// The second round reads the words by columns of a 4 by 4 table: 0, 4, 8, 12, then 1, 5, 9,
	// 13.
	R2(A, B, C, D, 0, 3);
	R2(D, A, B, C, 4, 5);
	R2(C, D, A, B, 8, 9);
	R2(B, C, D, A, 12, 13);
	R2(A, B, C, D, 1, 3);
	R2(D, A, B, C, 5, 5);
	R2(C, D, A, B, 9, 9);
	R2(B, C, D, A, 13, 13);
	R2(A, B, C, D, 2, 3);
	R2(D, A, B, C, 6, 5);
	R2(C, D, A, B, 10, 9);
	R2(B, C, D, A, 14, 13);
	R2(A, B, C, D, 3, 3);
	R2(D, A, B, C, 7, 5);
	R2(C, D, A, B, 11, 9);
	R2(B, C, D, A, 15, 13);

	// The third round takes the words in bit-reversed index order, so 1 (0001) comes ninth, where
	// 8 (1000) would be.
	R3(A, B, C, D, 0, 3);
	R3(D, A, B, C, 8, 9);
	R3(C, D, A, B, 4, 11);
	R3(B, C, D, A, 12, 15);
	R3(A, B, C, D, 2, 3);
	R3(D, A, B, C, 10, 9);
	R3(C, D, A, B, 6, 11);
	R3(B, C, D, A, 14, 15);
	R3(A, B, C, D, 1, 3);
	R3(D, A, B, C, 9, 9);
	R3(C, D, A, B, 5, 11);
	R3(B, C, D, A, 13, 15);
	R3(A, B, C, D, 3, 3);
	R3(D, A, B, C, 11, 9);
	R3(C, D, A, B, 7, 11);
	R3(B, C, D, A, 15, 15);

	// Adding to the old state chains the blocks, so they must be compressed in message order.
	st[0] += A;
	st[1] += B;
	st[2] += C;
	st[3] += D;
}

#undef R1
#undef R2
#undef R3

} // namespace
} // namespace korvi::crypto

using namespace korvi::crypto;

extern "C" KORVI_EXPORT void mdfour(uint8_t *out, const uint8_t *in, int32_t n) noexcept
{
	// A negative length hashes as the empty message.
	if (n < 0)
		n = 0;
	uint32_t st[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
	uint32_t X[16];
	uint8_t tail[128];
	// Taken before the loop reduces n, since the padding needs the full length.
	const uint64_t bits = uint64_t(uint32_t(n)) * 8;

	// A tail of exactly 64 bytes is left for the padding step.
	while (n > 64) {
		md4_compress(st, X, in);
		in += 64;
		n -= 64;
	}
	memset(tail, 0, sizeof(tail));
	if (n > 0)
		memcpy(tail, in, size_t(n));
	// n is at most 64 here, so the marker stays inside the 128-byte tail.
	tail[n] = 0x80;
	// The marker and the 8-byte count need 9 bytes: 55 + 9 fills one block exactly, while 56 + 9
	// is 65 and takes a second, with the count at its end.
	if (n <= 55) {
		store_le64(tail + 56, bits);
		md4_compress(st, X, tail);
	} else {
		store_le64(tail + 120, bits);
		md4_compress(st, X, tail);
		md4_compress(st, X, tail + 64);
	}
	for (int i = 0; i < 4; i++)
		store_le32(out + 4 * i, st[i]);
	wipe(tail, sizeof(tail));
	wipe(X, sizeof(X));
}
