// Portable AES, bitsliced: four blocks at a time in eight 64-bit bit planes.
//
// Plane b holds bit b of every state byte: bit 16*k + i of a plane is byte i
// of block k. SubBytes is a Boolean circuit over the planes, ShiftRows and
// MixColumns are shifts and masks, so no secret value ever selects a branch
// or a memory address (no cache-timing leak of keys or data).
#include "crypto/aes_internal.h"
#include "crypto/bytes.h"

namespace korvi::crypto {
namespace {

// 8x8 bit-matrix transpose: bit 8r+c moves to 8c+r.
inline uint64_t transpose8(uint64_t x)
{
	uint64_t t;
	t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
	x ^= t ^ (t << 7);
	t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
	x ^= t ^ (t << 14);
	t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
	x ^= t ^ (t << 28);
	return x;
}

// Loads up to four blocks into bit planes; missing blocks are zero.
void pack(uint64_t q[8], const uint8_t *in, size_t nblocks)
{
	for (int b = 0; b < 8; b++)
		q[b] = 0;
	for (size_t k = 0; k < nblocks; k++) {
		const uint64_t lo = transpose8(load_le64(in + 16 * k));
		const uint64_t hi = transpose8(load_le64(in + 16 * k + 8));
		for (int b = 0; b < 8; b++)
			q[b] |= (((lo >> (8 * b)) & 0xFF) | ((hi >> (8 * b)) & 0xFF) << 8) << (16 * k);
	}
}

void unpack(uint8_t *out, const uint64_t q[8], size_t nblocks)
{
	for (size_t k = 0; k < nblocks; k++) {
		uint64_t lo = 0, hi = 0;
		for (int b = 0; b < 8; b++) {
			const uint64_t lane = q[b] >> (16 * k);
			lo |= (lane & 0xFF) << (8 * b);
			hi |= ((lane >> 8) & 0xFF) << (8 * b);
		}
		store_le64(out + 16 * k, transpose8(lo));
		store_le64(out + 16 * k + 8, transpose8(hi));
	}
}

constexpr uint64_t ROW0 = 0x1111111111111111ULL;
constexpr uint64_t ROW1 = 0x2222222222222222ULL;
constexpr uint64_t ROW2 = 0x4444444444444444ULL;
constexpr uint64_t ROW3 = 0x8888888888888888ULL;

// Rotate each 16-bit lane right by n bits.
template <int n>
inline uint64_t lane_ror(uint64_t x)
{
	constexpr uint64_t lo = 0x0001000100010001ULL * ((1u << (16 - n)) - 1);
	return ((x >> n) & lo) | ((x << (16 - n)) & ~lo);
}

// Byte 4c+r of a lane is row r, column c: row r moves left by r columns.
inline uint64_t shift_rows(uint64_t x)
{
	return (x & ROW0) | (lane_ror<4>(x) & ROW1) | (lane_ror<8>(x) & ROW2) | (lane_ror<12>(x) & ROW3);
}

inline uint64_t inv_shift_rows(uint64_t x)
{
	return (x & ROW0) | (lane_ror<12>(x) & ROW1) | (lane_ror<8>(x) & ROW2) | (lane_ror<4>(x) & ROW3);
}

// Within each column (a nibble), row r takes the byte of row r+1 (or r+2).
inline uint64_t rot1(uint64_t x)
{
	return ((x >> 1) & 0x7777777777777777ULL) | ((x << 3) & ROW3);
}
inline uint64_t rot2(uint64_t x)
{
	return ((x >> 2) & 0x3333333333333333ULL) | ((x << 2) & 0xCCCCCCCCCCCCCCCCULL);
}

// Multiplication by x in GF(2^8) on bit planes.
inline void xtime(uint64_t r[8], const uint64_t a[8])
{
	const uint64_t hi = a[7];
	r[7] = a[6];
	r[6] = a[5];
	r[5] = a[4];
	r[4] = a[3] ^ hi;
	r[3] = a[2] ^ hi;
	r[2] = a[1];
	r[1] = a[0] ^ hi;
	r[0] = hi;
}

void mix_columns(uint64_t q[8])
{
	uint64_t r1[8], b[8], xb[8];
	for (int i = 0; i < 8; i++) {
		r1[i] = rot1(q[i]);
		b[i] = q[i] ^ r1[i];
	}
	xtime(xb, b);
	// 2a0 + 3a1 + a2 + a3 = x(a0 + a1) + a1 + (a2 + a3)
	for (int i = 0; i < 8; i++)
		q[i] = xb[i] ^ r1[i] ^ rot2(b[i]);
}

void inv_mix_columns(uint64_t q[8])
{
	// The inverse matrix is the forward one times (4 0 5 0 ...): pre-add
	// x^2 (a_r + a_{r+2}) and mix forward.
	uint64_t w[8], t[8];
	for (int i = 0; i < 8; i++)
		w[i] = q[i] ^ rot2(q[i]);
	xtime(t, w);
	xtime(w, t);
	for (int i = 0; i < 8; i++)
		q[i] ^= w[i];
	mix_columns(q);
}

inline void add_round_key(uint64_t q[8], const uint64_t *rk)
{
	for (int i = 0; i < 8; i++)
		q[i] ^= rk[i];
}

// Inverse of the S-box's affine map: y <<< 1 ^ y <<< 3 ^ y <<< 6 ^ 0x05.
void inv_affine(uint64_t q[8])
{
	uint64_t r[8];
	for (int i = 0; i < 8; i++)
		r[i] = q[(i + 7) & 7] ^ q[(i + 5) & 7] ^ q[(i + 2) & 7];
	r[0] = ~r[0];
	r[2] = ~r[2];
	for (int i = 0; i < 8; i++)
		q[i] = r[i];
}

} // namespace

// The S-box as a circuit of 113 XOR/AND/XNOR gates (a published
// depth-16 circuit); inputs x0..x7 and outputs s0..s7 run from the most
// significant bit down.
void ct_sbox(uint64_t q[8])
{
	const uint64_t x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4];
	const uint64_t x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];
	uint64_t y1, y2, y3, y4, y5, y6, y7, y8, y9, y10, y11, y12, y13, y14, y15, y16, y17, y18, y19, y20, y21;
	uint64_t z0, z1, z2, z3, z4, z5, z6, z7, z8, z9, z10, z11, z12, z13, z14, z15, z16, z17;
	uint64_t t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15, t16, t17, t18, t19;
	uint64_t t20, t21, t22, t23, t24, t25, t26, t27, t28, t29, t30, t31, t32, t33, t34, t35, t36, t37;
	uint64_t t38, t39, t40, t41, t42, t43, t44, t45, t46, t47, t48, t49, t50, t51, t52, t53, t54, t55;
	uint64_t t56, t57, t58, t59, t60, t61, t62, t63, t64, t65, t66, t67;
	uint64_t s0, s1, s2, s3, s4, s5, s6, s7;

	// top linear layer
	y14 = x3 ^ x5;
	y13 = x0 ^ x6;
	y9 = x0 ^ x3;
	y8 = x0 ^ x5;
	t0 = x1 ^ x2;
	y1 = t0 ^ x7;
	y4 = y1 ^ x3;
	y12 = y13 ^ y14;
	y2 = y1 ^ x0;
	y5 = y1 ^ x6;
	y3 = y5 ^ y8;
	t1 = x4 ^ y12;
	y15 = t1 ^ x5;
	y20 = t1 ^ x1;
	y6 = y15 ^ x7;
	y10 = y15 ^ t0;
	y11 = y20 ^ y9;
	y7 = x7 ^ y11;
	y17 = y10 ^ y11;
	y19 = y10 ^ y8;
	y16 = t0 ^ y11;
	y21 = y13 ^ y16;
	y18 = x0 ^ y16;

	// non-linear middle: inversion in GF(2^4)^2
	t2 = y12 & y15;
	t3 = y3 & y6;
	t4 = t3 ^ t2;
	t5 = y4 & x7;
	t6 = t5 ^ t2;
	t7 = y13 & y16;
	t8 = y5 & y1;
	t9 = t8 ^ t7;
	t10 = y2 & y7;
	t11 = t10 ^ t7;
	t12 = y9 & y11;
	t13 = y14 & y17;
	t14 = t13 ^ t12;
	t15 = y8 & y10;
	t16 = t15 ^ t12;
	t17 = t4 ^ t14;
	t18 = t6 ^ t16;
	t19 = t9 ^ t14;
	t20 = t11 ^ t16;
	t21 = t17 ^ y20;
	t22 = t18 ^ y19;
	t23 = t19 ^ y21;
	t24 = t20 ^ y18;
	t25 = t21 ^ t22;
	t26 = t21 & t23;
	t27 = t24 ^ t26;
	t28 = t25 & t27;
	t29 = t28 ^ t22;
	t30 = t23 ^ t24;
	t31 = t22 ^ t26;
	t32 = t31 & t30;
	t33 = t32 ^ t24;
	t34 = t23 ^ t33;
	t35 = t27 ^ t33;
	t36 = t24 & t35;
	t37 = t36 ^ t34;
	t38 = t27 ^ t36;
	t39 = t29 & t38;
	t40 = t25 ^ t39;
	t41 = t40 ^ t37;
	t42 = t29 ^ t33;
	t43 = t29 ^ t40;
	t44 = t33 ^ t37;
	t45 = t42 ^ t41;
	z0 = t44 & y15;
	z1 = t37 & y6;
	z2 = t33 & x7;
	z3 = t43 & y16;
	z4 = t40 & y1;
	z5 = t29 & y7;
	z6 = t42 & y11;
	z7 = t45 & y17;
	z8 = t41 & y10;
	z9 = t44 & y12;
	z10 = t37 & y3;
	z11 = t33 & y4;
	z12 = t43 & y13;
	z13 = t40 & y5;
	z14 = t29 & y2;
	z15 = t42 & y9;
	z16 = t45 & y14;
	z17 = t41 & y8;

	// bottom linear layer
	t46 = z15 ^ z16;
	t47 = z10 ^ z11;
	t48 = z5 ^ z13;
	t49 = z9 ^ z10;
	t50 = z2 ^ z12;
	t51 = z2 ^ z5;
	t52 = z7 ^ z8;
	t53 = z0 ^ z3;
	t54 = z6 ^ z7;
	t55 = z16 ^ z17;
	t56 = z12 ^ t48;
	t57 = t50 ^ t53;
	t58 = z4 ^ t46;
	t59 = z3 ^ t54;
	t60 = t46 ^ t57;
	t61 = z14 ^ t57;
	t62 = t52 ^ t58;
	t63 = t49 ^ t58;
	t64 = z4 ^ t59;
	t65 = t61 ^ t62;
	t66 = z1 ^ t63;
	s0 = t59 ^ t63;
	s6 = t56 ^ ~t62;
	s7 = t48 ^ ~t60;
	t67 = t64 ^ t65;
	s3 = t53 ^ t66;
	s4 = t51 ^ t66;
	s5 = t47 ^ t65;
	s1 = t64 ^ ~s3;
	s2 = t55 ^ ~t67;

	q[7] = s0;
	q[6] = s1;
	q[5] = s2;
	q[4] = s3;
	q[3] = s4;
	q[2] = s5;
	q[1] = s6;
	q[0] = s7;
}

// InvS(y) = A^-1(S(A^-1(y))), since S(x) = A(x^-1).
void ct_inv_sbox(uint64_t q[8])
{
	inv_affine(q);
	ct_sbox(q);
	inv_affine(q);
}

uint32_t ct_sub_word(uint32_t w)
{
	uint64_t q[8];
	for (int b = 0; b < 8; b++) {
		uint64_t plane = 0;
		for (int m = 0; m < 4; m++)
			plane |= uint64_t((w >> (8 * m + b)) & 1) << m;
		q[b] = plane;
	}
	ct_sbox(q);
	uint32_t r = 0;
	for (int b = 0; b < 8; b++)
		for (int m = 0; m < 4; m++)
			r |= uint32_t((q[b] >> m) & 1) << (8 * m + b);
	return r;
}

void ct_key_setup(ct_key *k, const uint32_t *rd_key, int nr)
{
	k->nr = nr;
	for (int r = 0; r <= nr; r++) {
		uint8_t bytes[16];
		for (int j = 0; j < 4; j++)
			store_be32(bytes + 4 * j, rd_key[4 * r + j]);
		uint64_t q[8];
		pack(q, bytes, 1);
		for (int b = 0; b < 8; b++)
			k->rk[r][b] = (q[b] & 0xFFFF) * 0x0001000100010001ULL;
		wipe(bytes, sizeof(bytes));
	}
}

void ct_encrypt(const ct_key *k, const uint8_t *in, uint8_t *out, size_t nblocks)
{
	while (nblocks) {
		const size_t n = nblocks < 4 ? nblocks : 4;
		uint64_t q[8];
		pack(q, in, n);
		add_round_key(q, k->rk[0]);
		for (int r = 1; r < k->nr; r++) {
			ct_sbox(q);
			for (int i = 0; i < 8; i++)
				q[i] = shift_rows(q[i]);
			mix_columns(q);
			add_round_key(q, k->rk[r]);
		}
		ct_sbox(q);
		for (int i = 0; i < 8; i++)
			q[i] = shift_rows(q[i]);
		add_round_key(q, k->rk[k->nr]);
		unpack(out, q, n);
		in += 16 * n;
		out += 16 * n;
		nblocks -= n;
	}
}

void ct_decrypt(const ct_key *k, const uint8_t *in, uint8_t *out, size_t nblocks)
{
	while (nblocks) {
		const size_t n = nblocks < 4 ? nblocks : 4;
		uint64_t q[8];
		pack(q, in, n);
		add_round_key(q, k->rk[0]);
		for (int r = 1; r < k->nr; r++) {
			ct_inv_sbox(q);
			for (int i = 0; i < 8; i++)
				q[i] = inv_shift_rows(q[i]);
			inv_mix_columns(q);
			add_round_key(q, k->rk[r]);
		}
		ct_inv_sbox(q);
		for (int i = 0; i < 8; i++)
			q[i] = inv_shift_rows(q[i]);
		add_round_key(q, k->rk[k->nr]);
		unpack(out, q, n);
		in += 16 * n;
		out += 16 * n;
		nblocks -= n;
	}
}

} // namespace korvi::crypto
