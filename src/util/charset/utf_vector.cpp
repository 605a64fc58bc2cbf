// Vector block kernels of the two UTF-8 converters, for text that mixes
// one-, two- and three-byte characters (European words between CJK runs).
// A scalar decoder branches on every change of sequence length and waits
// for each lead byte before it can find the next; here sixteen positions
// are classified, checked and decoded at once and the results packed with
// a byte shuffle.
//
// The kernels take only whole, well-formed characters that fit the output
// and stop in front of anything else (four-byte sequences, surrogates,
// malformed or incomplete input, a nearly full output), which the scalar
// code then handles exactly as it would without them.

#include "util/charset/charset_internal.h"
#include "os/narrow.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KORVI_UTF_VECTOR 1
#include <tmmintrin.h>
#endif

namespace korvi::charset {

#if defined(KORVI_UTF_VECTOR)

namespace {

struct ShuffleTables {
	// UTF-8 to UTF-16: keeps the 16-bit lanes whose bit is set in the
	// index (the positions where a character starts), in order.
	unsigned char keep_units[256][16];
	unsigned char unit_count[256];
	// UTF-16 to UTF-8: four 32-bit lanes holding one to three bytes each,
	// packed together. Index bits 0-3: lane needs two or more bytes; bits
	// 4-7: lane needs three.
	unsigned char pack_bytes[256][16];
	unsigned char byte_count[256];
};

constexpr ShuffleTables make_tables()
{
	ShuffleTables t{};
	for (unsigned idx = 0; idx < 256; idx++) {
		unsigned n = 0;
		for (unsigned k = 0; k < 8; k++) {
			if (idx & (1u << k)) {
				t.keep_units[idx][2 * n] = (unsigned char)(2 * k);
				t.keep_units[idx][2 * n + 1] = (unsigned char)(2 * k + 1);
				n++;
			}
		}
		for (unsigned j = 2 * n; j < 16; j++) {
			t.keep_units[idx][j] = 0x80;
		}
		KORVI_BOUND(n <= 8);
		t.unit_count[idx] = (unsigned char)n;

		unsigned b = 0;
		for (unsigned k = 0; k < 4; k++) {
			unsigned len = 1 + ((idx >> k) & 1) + ((idx >> (k + 4)) & 1);
			for (unsigned j = 0; j < len; j++) {
				KORVI_BOUND(k < 4 && j < 3);
				t.pack_bytes[idx][b++] = (unsigned char)(4 * k + j);
			}
		}
		KORVI_BOUND(b <= 12);
		t.byte_count[idx] = (unsigned char)b;
		for (unsigned j = b; j < 16; j++) {
			t.pack_bytes[idx][j] = 0x80;
		}
	}
	return t;
}

alignas(64) constexpr ShuffleTables kTables = make_tables();

inline __m128i load16(const unsigned char *p)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline __m128i table_row(const unsigned char (*rows)[16], unsigned idx)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[idx]));
}

inline __m128i select(__m128i mask, __m128i yes, __m128i no)
{
	return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Eight positions of a block, widened to 16-bit lanes: the code unit of
// the character starting at each (meaningless where none starts).
__attribute__((target("ssse3"))) inline __m128i decode8(__m128i a0, __m128i a1, __m128i a2, __m128i is_multi,
                                                        __m128i is_three)
{
	const __m128i low6 = _mm_set1_epi16(0x3F);
	__m128i t1 = _mm_and_si128(a1, low6);
	__m128i t2 = _mm_and_si128(a2, low6);
	__m128i two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(a0, _mm_set1_epi16(0x1F)), 6), t1);
	__m128i three = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(a0, 12), _mm_slli_epi16(t1, 6)), t2);
	return select(is_multi, select(is_three, three, two), a0);
}

__attribute__((target("ssse3"))) void utf8_blocks_ssse3(const unsigned char **sp, const unsigned char *send,
                                                        unsigned char **dp, unsigned char *dend)
{
	const unsigned char *s = *sp;
	unsigned char *d = *dp;
	const __m128i zero = _mm_setzero_si128();
	// Signed byte comparisons: 0x80..0xBF are -128..-65.
	const __m128i c0 = _mm_set1_epi8((char)0xC0);
	// Each block reads two bytes past its sixteen, for characters that
	// start near its end, and writes at most sixteen units.
	while (send - s >= 18 && dend - d >= 32) {
		__m128i v0 = load16(s);
		if (_mm_movemask_epi8(v0) == 0) {
			_mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_unpacklo_epi8(v0, zero));
			_mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), _mm_unpackhi_epi8(v0, zero));
			s += 16;
			d += 32;
			continue;
		}
		__m128i v1 = load16(s + 1);
		__m128i v2 = load16(s + 2);
		__m128i cont0 = _mm_cmpgt_epi8(c0, v0);
		__m128i cont1 = _mm_cmpgt_epi8(c0, v1);
		__m128i cont2 = _mm_cmpgt_epi8(c0, v2);
		__m128i high = _mm_cmplt_epi8(v0, zero);
		__m128i lead = _mm_andnot_si128(cont0, high);                                       // C0..FF
		__m128i lead3 = _mm_and_si128(_mm_cmpgt_epi8(v0, _mm_set1_epi8((char)0xDF)), high); // E0..FF

		// Left to the scalar code: C0, C1 and F0 and above as leads; a lead
		// without its continuation bytes; a continuation byte no lead
		// claims; E0 overlong forms and ED surrogates.
		__m128i bad = _mm_and_si128(_mm_cmpgt_epi8(v0, _mm_set1_epi8((char)0xEF)), high);
		bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_and_si128(v0, _mm_set1_epi8((char)0xFE)), c0));
		bad = _mm_or_si128(bad, _mm_andnot_si128(cont1, lead));
		bad = _mm_or_si128(bad, _mm_andnot_si128(cont2, lead3));
		__m128i claimed = _mm_or_si128(_mm_slli_si128(lead, 1), _mm_slli_si128(lead3, 2));
		bad = _mm_or_si128(bad, _mm_andnot_si128(claimed, cont0));
		bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(v0, _mm_set1_epi8((char)0xE0)),
		                                      _mm_cmpgt_epi8(_mm_set1_epi8((char)0xA0), v1)));
		bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(v0, _mm_set1_epi8((char)0xED)),
		                                      _mm_cmpgt_epi8(v1, _mm_set1_epi8((char)0x9F))));
		if (_mm_movemask_epi8(bad) != 0) {
			break;
		}

		unsigned starts = ~(unsigned)_mm_movemask_epi8(cont0) & 0xFFFF;
		unsigned m_lead = (unsigned)_mm_movemask_epi8(lead);
		unsigned m_lead3 = (unsigned)_mm_movemask_epi8(lead3);
		// Characters starting at positions 14 and 15 reach past the block.
		size_t used = 16 + ((m_lead >> 15) & 1) + ((m_lead3 >> 15) & 1) + ((m_lead3 >> 14) & 1);

		__m128i lo =
		        decode8(_mm_unpacklo_epi8(v0, zero), _mm_unpacklo_epi8(v1, zero), _mm_unpacklo_epi8(v2, zero),
		                _mm_unpacklo_epi8(lead, lead), _mm_unpacklo_epi8(lead3, lead3));
		__m128i hi =
		        decode8(_mm_unpackhi_epi8(v0, zero), _mm_unpackhi_epi8(v1, zero), _mm_unpackhi_epi8(v2, zero),
		                _mm_unpackhi_epi8(lead, lead), _mm_unpackhi_epi8(lead3, lead3));
		unsigned i_lo = starts & 0xFF, i_hi = starts >> 8;
		_mm_storeu_si128(reinterpret_cast<__m128i *>(d),
		                 _mm_shuffle_epi8(lo, table_row(kTables.keep_units, i_lo)));
		d += 2 * kTables.unit_count[i_lo];
		_mm_storeu_si128(reinterpret_cast<__m128i *>(d),
		                 _mm_shuffle_epi8(hi, table_row(kTables.keep_units, i_hi)));
		d += 2 * kTables.unit_count[i_hi];
		s += used;
	}
	*sp = s;
	*dp = d;
}

// Four units in 32-bit lanes encoded as UTF-8 and packed; returns the
// number of bytes stored at d (sixteen are written).
__attribute__((target("ssse3"))) inline unsigned encode4(__m128i x, unsigned char *d)
{
	__m128i two_up = _mm_cmpgt_epi32(x, _mm_set1_epi32(0x7F));
	__m128i three = _mm_cmpgt_epi32(x, _mm_set1_epi32(0x7FF));
	__m128i low6 = _mm_set1_epi32(0x3F);
	__m128i tail = _mm_and_si128(x, low6);
	__m128i x6 = _mm_srli_epi32(x, 6);
	__m128i w2 = _mm_or_si128(_mm_or_si128(_mm_set1_epi32(0x80C0), x6), _mm_slli_epi32(tail, 8));
	__m128i w3 = _mm_or_si128(_mm_or_si128(_mm_set1_epi32(0x8080E0), _mm_srli_epi32(x, 12)),
	                          _mm_or_si128(_mm_slli_epi32(_mm_and_si128(x6, low6), 8), _mm_slli_epi32(tail, 16)));
	__m128i w = select(three, w3, select(two_up, w2, x));
	unsigned idx = (unsigned)_mm_movemask_ps(_mm_castsi128_ps(two_up)) |
	               ((unsigned)_mm_movemask_ps(_mm_castsi128_ps(three)) << 4);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_shuffle_epi8(w, table_row(kTables.pack_bytes, idx)));
	return kTables.byte_count[idx];
}

__attribute__((target("ssse3"))) void utf16_blocks_ssse3(const unsigned char **sp, const unsigned char *send,
                                                         unsigned char **dp, unsigned char *dend)
{
	const unsigned char *s = *sp;
	unsigned char *d = *dp;
	const __m128i zero = _mm_setzero_si128();
	// Eight units make at most 24 bytes; the second store of sixteen
	// starts at most twelve in.
	while (send - s >= 16 && dend - d >= 28) {
		__m128i u = load16(s);
		if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(u, _mm_set1_epi16(-0x80)), zero)) == 0xFFFF) {
			_mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(u, u));
			s += 16;
			d += 8;
			continue;
		}
		__m128i surrogate = _mm_cmpeq_epi16(_mm_and_si128(u, _mm_set1_epi16(-0x800)), _mm_set1_epi16(-0x2800));
		if (_mm_movemask_epi8(surrogate) != 0) {
			break;
		}
		d += encode4(_mm_unpacklo_epi16(u, zero), d);
		d += encode4(_mm_unpackhi_epi16(u, zero), d);
		s += 16;
	}
	*sp = s;
	*dp = d;
}

} // namespace

bool utf_blocks_available()
{
	static const bool ok = [] {
		__builtin_cpu_init();
		return __builtin_cpu_supports("ssse3") != 0;
	}();
	return ok;
}

void utf8_to_utf16_blocks(const unsigned char **s, const unsigned char *send, unsigned char **d, unsigned char *dend)
{
	utf8_blocks_ssse3(s, send, d, dend);
}

void utf16_to_utf8_blocks(const unsigned char **s, const unsigned char *send, unsigned char **d, unsigned char *dend)
{
	utf16_blocks_ssse3(s, send, d, dend);
}

#else

bool utf_blocks_available()
{
	return false;
}

void utf8_to_utf16_blocks(const unsigned char **, const unsigned char *, unsigned char **, unsigned char *) {}

void utf16_to_utf8_blocks(const unsigned char **, const unsigned char *, unsigned char **, unsigned char *) {}

#endif

} // namespace korvi::charset
