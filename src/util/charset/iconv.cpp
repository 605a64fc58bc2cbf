// Converters between named charsets: the built-in table, the platform's
// iconv for everything else, and the two-step run through UTF-16LE.

#include "util/charset/charset_internal.h"

#include <korvi/hpool.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iconv.h>
#include <strings.h>
#include "os/narrow.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include "os/wrap.h"
#endif

namespace korvi::charset {
namespace {

// Every per-character converter finishes the same way: the input is used
// up, a single byte is left over (an incomplete unit), or the output ran
// out of room.
size_t end_rules(size_t in_left)
{
	if (in_left == 0) {
		return 0;
	}
	// A loop also stops when the output is full, so a single byte left is reported as EINVAL even
	// if there was no room either. smb_iconv relies on E2BIG and EINVAL being told apart.
	errno = in_left == 1 ? EINVAL : E2BIG;
	return (size_t)-1;
}

size_t fail(int err)
{
	errno = err;
	return (size_t)-1;
}

// Commits local cursors back to the caller's in/out arguments.
struct Cursor {
	const unsigned char *in;
	size_t in_left;
	unsigned char *out;
	size_t out_left;
	const char **inbuf;
	size_t *inbytesleft;
	char **outbuf;
	size_t *outbytesleft;

	Cursor(const char **ib, size_t *il, char **ob, size_t *ol)
	    : in(reinterpret_cast<const unsigned char *>(*ib)), in_left(*il),
	      out(reinterpret_cast<unsigned char *>(*ob)), out_left(*ol), inbuf(ib), inbytesleft(il), outbuf(ob),
	      outbytesleft(ol)
	{}
	// Runs on every return, including the error ones, so the caller finds its pointers just before
	// the character that failed, with everything ahead of it already converted.
	~Cursor()
	{
		*inbuf = reinterpret_cast<const char *>(in);
		*inbytesleft = in_left;
		*outbuf = reinterpret_cast<char *>(out);
		*outbytesleft = out_left;
	}
	// Nothing is checked here. The caller must have tested both counts first, or the unsigned
	// remainders would wrap to huge values.
	void take(size_t n_in, size_t n_out)
	{
		in += n_in;
		in_left -= n_in;
		out += n_out;
		out_left -= n_out;
	}
};

} // namespace

// Also serves any pair of identical names, so it works on plain bytes and checks no units. With 6
// bytes in and room for 4 it copies 4, leaves 2 and reports E2BIG.
size_t utf16_copy(void *, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	size_t n = *inbytesleft < *outbytesleft ? *inbytesleft : *outbytesleft;
	memmove(*outbuf, *inbuf, n);
	*inbuf += n;
	*outbuf += n;
	*inbytesleft -= n;
	*outbytesleft -= n;
	if (*inbytesleft != 0) {
		return fail(E2BIG);
	}
	return 0;
}

// Swapping is its own inverse, so the table uses this one function for both directions of the
// big-endian charsets.
size_t utf16_swap(void *, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	Cursor c(inbuf, inbytesleft, outbuf, outbytesleft);
	size_t n = c.in_left < c.out_left ? c.in_left : c.out_left;
	size_t even = n & ~(size_t)1;
	for (size_t i = 0; i < even; i += 2) {
		unsigned char lo = c.in[i];
		c.out[i] = c.in[i + 1];
		c.out[i + 1] = lo;
	}
	// An odd last byte has no partner to swap with. It counts as used, and the zero keeps an unset
	// byte out of the counted output.
	if (n & 1) {
		c.out[n - 1] = 0;
	}
	c.take(n, n);
	if (c.in_left != 0) {
		return fail(E2BIG);
	}
	return 0;
}

namespace {

// One byte to one UTF-16 unit; with ascii_only a byte of 0x80 or more is
// an error, otherwise (Latin-1) every byte is its own code point.
template <bool ascii_only>
size_t widen_8bit(const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	Cursor c(inbuf, inbytesleft, outbuf, outbytesleft);
	while (c.in_left >= 1 && c.out_left >= 2) {
		if (ascii_only && c.in[0] >= 0x80) {
			return fail(EILSEQ);
		}
		c.out[0] = c.in[0];
		c.out[1] = 0;
		c.take(1, 2);
	}
	// end_rules does not fit here: one byte is a whole character in these charsets, so a single
	// byte left over means missing room and not an incomplete unit.
	if (c.in_left > 0) {
		return fail(E2BIG);
	}
	return 0;
}

} // namespace

size_t ascii_to_utf16(void *, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	return widen_8bit<true>(inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t utf16_to_ascii(void *, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	Cursor c(inbuf, inbytesleft, outbuf, outbytesleft);
	while (c.in_left >= 2 && c.out_left >= 1) {
		// Both bytes are needed for the test: U+0141 has the low byte 0x41 and would pass for "A"
		// if the high byte were ignored.
		if (c.in[0] >= 0x80 || c.in[1] != 0) {
			return fail(EILSEQ);
		}
		c.out[0] = c.in[0];
		c.take(2, 1);
	}
	return end_rules(c.in_left);
}

size_t latin1_to_utf16(void *, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	return widen_8bit<false>(inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t utf16_to_latin1(void *, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	Cursor c(inbuf, inbytesleft, outbuf, outbytesleft);
	while (c.in_left >= 2 && c.out_left >= 1) {
		// A zero high byte means a code point up to U+00FF, which is its own Latin-1 byte: E9 00
		// becomes E9, while AC 20 (U+20AC) is refused.
		if (c.in[1] != 0) {
			return fail(EILSEQ);
		}
		c.out[0] = c.in[0];
		c.take(2, 1);
	}
	return end_rules(c.in_left);
}

size_t hex_to_utf16(void *, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	Cursor c(inbuf, inbytesleft, outbuf, outbytesleft);
	while (c.in_left >= 1 && c.out_left >= 2) {
		// A byte other than '@' becomes the unit of the same value. '@' starts an escape of five
		// bytes, so "@20ac" becomes U+20AC, stored as AC 20.
		if (c.in[0] != '@') {
			c.out[0] = c.in[0];
			c.out[1] = 0;
			c.take(1, 2);
			continue;
		}
		if (c.in_left < 5) {
			return fail(EINVAL);
		}
		char digits[5];
		// sscanf needs a terminated string, which the input buffer does not promise, so the four
		// digits are copied out first.
		memcpy(digits, c.in + 1, 4);
		digits[4] = '\0';
		unsigned int v;
		if (sscanf(digits, "%04x", &v) != 1) {
			return fail(EILSEQ);
		}
		c.out[0] = (unsigned char)(v & 0xFF);
		c.out[1] = (unsigned char)((v >> 8) & 0xFF);
		c.take(5, 2);
	}
	if (c.in_left > 0) {
		return fail(E2BIG);
	}
	return 0;
}

size_t utf16_to_hex(void *, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	Cursor c(inbuf, inbytesleft, outbuf, outbytesleft);
	while (c.in_left >= 2 && c.out_left >= 1) {
		unsigned lo = c.in[0], hi = c.in[1];
		// '@' itself is escaped as "@0040"; written plainly it would be taken for the start of an
		// escape when read back.
		if (hi != 0 || lo >= 0x80 || lo == '@') {
			if (c.out_left < 5) {
				return fail(E2BIG);
			}
			char esc[6];
			// The value never exceeds 0xFFFF, so the text is always five characters. The sixth
			// byte of esc holds the terminator, which is not copied out.
			snprintf(esc, sizeof(esc), "@%04x", (hi << 8) | lo);
			memcpy(c.out, esc, 5);
			c.take(2, 5);
			continue;
		}
		c.out[0] = (unsigned char)lo;
		c.take(2, 1);
	}
	return end_rules(c.in_left);
}

// No unit value makes this fail. A zero unit becomes U+0001, a surrogate without its partner
// becomes U+FFFD and valid pairs pass unchanged; errors arise only from missing room or an odd
// last byte.
size_t munged_to_utf16(void *, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	Cursor c(inbuf, inbytesleft, outbuf, outbytesleft);
	while (c.in_left >= 2 && c.out_left >= 2) {
		unsigned u = c.in[0] | (c.in[1] << 8);
		if (u == 0) {
			c.out[0] = 1;
			c.out[1] = 0;
			c.take(2, 2);
			continue;
		}
		// A high surrogate with fewer than four input bytes left cannot be checked for a partner,
		// so it falls through to the replacement below.
		if (u >= 0xD800 && u <= 0xDBFF && c.in_left >= 4) {
			unsigned u2 = c.in[2] | (c.in[3] << 8);
			if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
				// The loop promises room for one unit only. Stopping before anything is taken
				// keeps the pair whole for the next call.
				if (c.out_left < 4) {
					return fail(E2BIG);
				}
				memcpy(c.out, c.in, 4);
				c.take(4, 4);
				continue;
			}
		}
		if (u >= 0xD800 && u <= 0xDFFF) {
			c.out[0] = 0xFD;
			c.out[1] = 0xFF;
		} else {
			c.out[0] = c.in[0];
			c.out[1] = c.in[1];
		}
		c.take(2, 2);
	}
	return end_rules(c.in_left);
}

namespace {

inline void put_unit(unsigned char *d, unsigned u)
{
	d[0] = (unsigned char)(u & 0xFF);
	d[1] = (unsigned char)((u >> 8) & 0xFF);
}

// Local cursors of the two UTF-8 converters: kept in registers, since
// byte stores through the output could otherwise alias the caller's
// position variables.
struct Span {
	// Unlike Cursor, this has no destructor that writes back. The converters advance their own
	// copies of s and d, and every return must pass through finish or the caller's positions stay
	// where they were.
	const char **inbuf;
	size_t *inbytesleft;
	char **outbuf;
	size_t *outbytesleft;
	const unsigned char *s, *send;
	unsigned char *d, *dend;

	Span(const char **ib, size_t *il, char **ob, size_t *ol)
	    : inbuf(ib), inbytesleft(il), outbuf(ob), outbytesleft(ol), s(reinterpret_cast<const unsigned char *>(*ib)),
	      send(s + *il), d(reinterpret_cast<unsigned char *>(*ob)), dend(d + *ol)
	{}
	size_t finish(const unsigned char *sp, unsigned char *dp, int err)
	{
		*inbuf = reinterpret_cast<const char *>(sp);
		*inbytesleft = (size_t)(send - sp);
		*outbuf = reinterpret_cast<char *>(dp);
		*outbytesleft = (size_t)(dend - dp);
		if (err != 0) {
			errno = err;
			return (size_t)-1;
		}
		return 0;
	}
};

// UTF-8 is read strictly: overlong forms, encoded surrogates and code
// points above U+10FFFF are EILSEQ. Accepting them would let '/', '.' or
// NUL hide from callers that check bytes before converting.
template <bool kBlocks>
size_t utf8_pull(const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	Span sp(inbuf, inbytesleft, outbuf, outbytesleft);
	const unsigned char *s = sp.s;
	const unsigned char *const send = sp.send;
	unsigned char *d = sp.d;
	unsigned char *const dend = sp.dend;
	while (s < send) {
#if defined(__SSE2__)
		// ASCII runs widen 16 bytes at a time.
		while (send - s >= 16 && dend - d >= 32) {
			__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
			// The mask collects the top bit of each of the 16 bytes. If one is set, nothing has
			// been stored yet, and the steps below carry on from the same position.
			if (_mm_movemask_epi8(v) != 0) {
				break;
			}
			__m128i zero = _mm_setzero_si128();
			// Interleaving with zero bytes puts a zero high byte after each character, which is
			// the little-endian unit; the two halves fill 32 output bytes.
			_mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_unpacklo_epi8(v, zero));
			_mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), _mm_unpackhi_epi8(v, zero));
			s += 16;
			d += 32;
		}
#endif
		if constexpr (kBlocks) {
			utf8_to_utf16_blocks(&s, send, &d, dend);
		}
		// Mixed text: characters of one to three bytes decoded without
		// branches on their length, which would mispredict at every change
		// of script. Anything else takes the careful step. With the block
		// kernels this only bridges to the next block they can take.
		for (int n = kBlocks ? 16 : 64; n > 0 && send - s >= 3 && dend - d >= 2; n--) {
			// Three bytes are read even for a one-byte character, hence the loop's demand for
			// three. The last bytes of the input are left to the careful step.
			unsigned b0 = s[0], b1 = s[1], b2 = s[2];
			unsigned ge2 = b0 >= 0xC0, ge3 = b0 >= 0xE0;
			unsigned len = 1 + ge2 + ge3;
			unsigned c2 = ((b0 & 0x1F) << 6) | (b1 & 0x3F);
			unsigned c3 = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
			// Exactly one mask is all ones. For C3 A9, ge2 is 1 and ge3 is 0, so m1 and m3 are 0
			// and m2 selects c2: (3 << 6) | 0x29 = 0xE9.
			unsigned m1 = korvi::wrap_sub(ge2, 1u), m3 = korvi::wrap_sub(0u, ge3), m2 = ~(m1 | m3);
			unsigned cp = (b0 & m1) | (c2 & m2) | (c3 & m3);
			// Rejected here: continuation bytes as leads, C0/C1 and F0 and
			// above (the careful step sorts them out), bad continuation
			// bytes, overlong three-byte forms and surrogates.
			unsigned bad = (korvi::wrap_sub(b0, 0x80u) < 0x42u) | (b0 >= 0xF0);
			bad |= ge2 & ((b1 & 0xC0) != 0x80);
			// The subtraction makes one comparison of a range test: values below 0xD800 wrap to
			// large numbers, so only 0xD800 to 0xDFFF give a result under 0x800.
			bad |= ge3 & (((b2 & 0xC0) != 0x80) | (c3 < 0x800) | (korvi::wrap_sub(c3, 0xD800u) < 0x800));
			// Neither position has moved for this character, so the careful step sees it from its
			// first byte and picks the right errno.
			if (bad) {
				break;
			}
			put_unit(d, cp);
			s += len;
			d += 2;
		}
		// The fast steps above may have used up the input, and the careful step reads s[0] without
		// a check of its own.
		if (s == send) {
			break;
		}
		if (dend - d < 2) {
			return sp.finish(s, d, E2BIG);
		}
		unsigned b0 = s[0];
		if (b0 < 0x80) {
			put_unit(d, b0);
			s++;
			d += 2;
			continue;
		}
		size_t left = (size_t)(send - s);
		if (b0 >= 0xE0 && b0 < 0xF0) {
			// A character cut off by the end of the input is EILSEQ here, not EINVAL, so input
			// split into pieces must be split between characters.
			if (left < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) {
				return sp.finish(s, d, EILSEQ);
			}
			unsigned u = ((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
			// E0 80 AF would decode to 0x2F, a '/' in overlong form; three bytes are valid only
			// from U+0800 up.
			if (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF)) {
				return sp.finish(s, d, EILSEQ);
			}
			put_unit(d, u);
			s += 3;
			d += 2;
			continue;
		}
		if (b0 >= 0xC0 && b0 < 0xE0) {
			// Leads C0 and C1 could only encode values below 0x80, for example C0 AF for '/'. With
			// them refused, the smallest result is 0x80 and the value needs no further check.
			if (b0 < 0xC2 || left < 2 || (s[1] & 0xC0) != 0x80) {
				return sp.finish(s, d, EILSEQ);
			}
			put_unit(d, ((b0 & 0x1F) << 6) | (s[1] & 0x3F));
			s += 2;
			d += 2;
			continue;
		}
		if (b0 < 0xC0 || b0 >= 0xF8) {
			return sp.finish(s, d, EINVAL);
		}
		if (left < 4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) {
			return sp.finish(s, d, EILSEQ);
		}
		codepoint_t cp = ((b0 & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
		// The lead byte alone does not settle the range: F4 90 80 80 has a permitted lead but
		// gives 0x110000.
		if (cp < 0x10000 || cp > 0x10FFFF) {
			return sp.finish(s, d, EILSEQ);
		}
		// Only two bytes of room have been checked so far. Testing for four before writing means
		// half a pair is never stored.
		if (dend - d < 4) {
			return sp.finish(s, d, E2BIG);
		}
		cp -= 0x10000;
		put_unit(d, 0xD800 + (cp >> 10));
		put_unit(d + 2, 0xDC00 + (cp & 0x3FF));
		s += 4;
		d += 4;
	}
	return sp.finish(s, d, 0);
}

template <bool kBlocks>
size_t utf16_push(const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	Span sp(inbuf, inbytesleft, outbuf, outbytesleft);
	const unsigned char *s = sp.s;
	const unsigned char *const send = sp.send;
	unsigned char *d = sp.d;
	unsigned char *const dend = sp.dend;
	while (send - s >= 2 && d < dend) {
#if defined(__SSE2__)
		// ASCII runs narrow 16 units at a time.
		const __m128i high = _mm_set1_epi16(-0x80);
		while (send - s >= 32 && dend - d >= 16) {
			__m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
			__m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16));
			// The constant is 0xFF80 in each lane, so a lane is zero only if both units at that
			// place are below 0x80.
			__m128i any = _mm_and_si128(_mm_or_si128(a, b), high);
			if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xFFFF) {
				break;
			}
			// The packing saturates, but with every unit below 0x80 it is exact.
			_mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(a, b));
			s += 32;
			d += 16;
		}
#endif
		if constexpr (kBlocks) {
			utf16_to_utf8_blocks(&s, send, &d, dend);
		}
		// Up to 16 units outside the surrogates, each encoded into one to
		// three bytes without branching on the length.
		for (int n = 16; n > 0 && send - s >= 2 && dend - d >= 3; n--) {
			unsigned u = s[0] | (s[1] << 8);
			if (korvi::wrap_sub(u, 0xD800u) < 0x800) {
				break;
			}
			// The comparisons add up to the length: 0x41 gives 1, 0xE9 gives 2 and 0x20AC gives 3.
			unsigned len = 1 + (u >= 0x80) + (u >= 0x800);
			// The lead byte sits in the lowest bits, so the stores below write it first: 0xE9
			// gives 0xA9C3, written as C3 A9.
			unsigned w2 = (0xC0 | (u >> 6)) | ((0x80 | (u & 0x3F)) << 8);
			unsigned w3 =
			        (0xE0 | (u >> 12)) | ((0x80 | ((u >> 6) & 0x3F)) << 8) | ((0x80 | (u & 0x3F)) << 16);
			unsigned w = len == 1 ? u : (len == 2 ? w2 : w3);
			// Three bytes are stored whatever the length, which is why the loop asks for room for
			// three. Those beyond len are scrap: the next character overwrites them, or they lie
			// past the reported end.
			d[0] = (unsigned char)(w & 0xFF);
			d[1] = (unsigned char)((w >> 8) & 0xFF);
			d[2] = (unsigned char)((w >> 16) & 0xFF);
			s += 2;
			d += len;
		}
		// The steps above may have used up the input or the room; leaving here lets the rules
		// after the loop choose the error.
		if (send - s < 2 || d == dend) {
			break;
		}
		unsigned u = s[0] | (s[1] << 8);
		if (u < 0x80) {
			*d++ = (unsigned char)u;
			s += 2;
			continue;
		}
		if (u < 0x800) {
			if (dend - d < 2) {
				return sp.finish(s, d, E2BIG);
			}
			d[0] = (unsigned char)(0xC0 | (u >> 6));
			d[1] = (unsigned char)(0x80 | (u & 0x3F));
			s += 2;
			d += 2;
			continue;
		}
		if (u < 0xD800 || u > 0xDFFF) {
			if (dend - d < 3) {
				return sp.finish(s, d, E2BIG);
			}
			d[0] = (unsigned char)(0xE0 | (u >> 12));
			d[1] = (unsigned char)(0x80 | ((u >> 6) & 0x3F));
			d[2] = (unsigned char)(0x80 | (u & 0x3F));
			s += 2;
			d += 3;
			continue;
		}
		size_t left = (size_t)(send - s);
		if (u >= 0xDC00) {
			// A lone low surrogate.
			return sp.finish(s, d, left >= 4 ? EILSEQ : EINVAL);
		}
		// EINVAL marks a pair whose second half has not arrived yet. smb_iconv depends on it to
		// carry a high surrogate from the end of its buffer into the next round.
		if (left < 4) {
			return sp.finish(s, d, EINVAL);
		}
		unsigned u2 = s[2] | (s[3] << 8);
		if (u2 < 0xDC00 || u2 > 0xDFFF) {
			return sp.finish(s, d, EILSEQ);
		}
		if (dend - d < 4) {
			return sp.finish(s, d, E2BIG);
		}
		codepoint_t cp = 0x10000 + (((u & 0x3FF) << 10) | (u2 & 0x3FF));
		d[0] = (unsigned char)(0xF0 | (cp >> 18));
		d[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
		d[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
		d[3] = (unsigned char)(0x80 | (cp & 0x3F));
		s += 4;
		d += 4;
	}
	size_t in_left = (size_t)(send - s);
	return sp.finish(s, d, in_left == 0 ? 0 : in_left == 1 ? EINVAL : E2BIG);
}

} // namespace

size_t utf8_to_utf16(void *, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	// The choice is made per call and stays behind one address. The table stores that address, and
	// the code-point functions compare direct with it to find their shortcut.
	if (utf_blocks_available()) {
		return utf8_pull<true>(inbuf, inbytesleft, outbuf, outbytesleft);
	}
	return utf8_pull<false>(inbuf, inbytesleft, outbuf, outbytesleft);
}

// Leaves out only the block kernels; the SSE2 loop for ASCII runs is still used where it is
// compiled in.
size_t utf8_to_utf16_scalar(void *, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	return utf8_pull<false>(inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t utf16_to_utf8(void *, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	if (utf_blocks_available()) {
		return utf16_push<true>(inbuf, inbytesleft, outbuf, outbytesleft);
	}
	return utf16_push<false>(inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t utf16_to_utf8_scalar(void *, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	return utf16_push<false>(inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t system_convert(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	size_t ret = iconv((iconv_t)cd, const_cast<char **>(inbuf), inbytesleft, outbuf, outbytesleft);
	if (ret == (size_t)-1) {
		// The reset call below may change errno, and callers need the reason for the first
		// failure.
		int saved = errno;
		// Forget any shift state so the descriptor can be reused.
		iconv((iconv_t)cd, nullptr, nullptr, nullptr, nullptr);
		errno = saved;
		return (size_t)-1;
	}
	// On success iconv returns a count of irreversible conversions; callers here expect plain 0.
	return 0;
}

namespace {

struct charset_functions {
	const char *name;
	// pull turns the charset into UTF-16LE and push turns UTF-16LE into the charset, so any two
	// rows can be joined through that middle form.
	charset_step_fn pull;
	charset_step_fn push;
	// Rows marked true are used even when the caller asks for no built-in handlers.
	bool internal_only;
};

const charset_functions builtin_functions[] = {
        {"UCS-2LE", utf16_copy, utf16_copy, false},          {"UTF-16LE", utf16_copy, utf16_copy, false},
        {"UCS-2BE", utf16_swap, utf16_swap, false},          {"UTF-16BE", utf16_swap, utf16_swap, false},
        {"UTF8", utf8_to_utf16, utf16_to_utf8, false},       {"UTF-8", utf8_to_utf16, utf16_to_utf8, false},
        {"UTF16_MUNGED", munged_to_utf16, utf16_copy, true}, {"ASCII", ascii_to_utf16, utf16_to_ascii, false},
        {"646", ascii_to_utf16, utf16_to_ascii, false},      {"ISO-8859-1", latin1_to_utf16, utf16_to_latin1, false},
        {"UCS2-HEX", hex_to_utf16, utf16_to_hex, true},
};

bool is_utf16_name(const char *name)
{
	return strcasecmp(name, "UCS-2LE") == 0 || strcasecmp(name, "UTF-16LE") == 0;
}

// Null is a descriptor never opened and -1 one that iconv_open refused; neither may reach
// iconv_close.
bool descriptor_open(void *cd)
{
	return cd != nullptr && cd != (void *)-1;
}

int converter_destructor(void *ptr)
{
	auto *cd = static_cast<smb_iconv_s *>(ptr);
	// A descriptor must sit in only one of the three fields, or it would be closed twice.
	for (void *d : {cd->cd_direct, cd->cd_pull, cd->cd_push}) {
		if (descriptor_open(d)) {
			iconv_close((iconv_t)d);
		}
	}
	return 0;
}

} // namespace
} // namespace korvi::charset

using namespace korvi::charset;

KORVI_EXPORT void *os2_iconv_open(const char *tocode, const char *fromcode) noexcept
{
	// The platform iconv needs no per-descriptor attributes here.
	iconv_t cd = iconv_open(tocode, fromcode);
	if (cd == (iconv_t)-1) {
		return (void *)-1;
	}
	return cd;
}

// The target name comes first, as in iconv_open. The result either has direct set, when one side
// is UTF-16LE or the names are equal, or has both pull and push for a run in two steps.
KORVI_EXPORT smb_iconv_t smb_iconv_open_ex(HPOOL_CTX *mem_ctx, const char *tocode, const char *fromcode,
                                           bool use_builtin_handlers) noexcept
{
	if (tocode == nullptr || fromcode == nullptr) {
		errno = EINVAL;
		return SMB_ICONV_FAILED;
	}
	auto *ret =
	        static_cast<smb_iconv_s *>(hpool_named(mem_ctx, sizeof(smb_iconv_s), "iconv(%s,%s)", tocode, fromcode));
	if (ret == nullptr) {
		errno = ENOMEM;
		return SMB_ICONV_FAILED;
	}
	// Must come before the destructor is set: it looks at all three descriptors, and zero marks
	// them as never opened.
	memset(ret, 0, sizeof(*ret));
	_hpool_set_destructor(ret, converter_destructor);

	// The comparison is case-sensitive and knows no aliases, so "utf-8" to "UTF-8" still goes
	// through the two steps. Equal names copy the bytes without checking them.
	if (strcmp(tocode, fromcode) == 0) {
		ret->direct = utf16_copy;
		return ret;
	}

	const charset_functions *from = nullptr, *to = nullptr;
	for (const auto &row : builtin_functions) {
		if (!use_builtin_handlers && !row.internal_only) {
			continue;
		}
		if (strcasecmp(row.name, fromcode) == 0) {
			from = &row;
		}
		if (strcasecmp(row.name, tocode) == 0) {
			to = &row;
		}
	}

	// A charset not found in the table is left to the platform, with the middle form asked for
	// under two names in case it knows only one.
	if (from == nullptr) {
		ret->cd_pull = os2_iconv_open("UTF-16LE", fromcode);
		if (ret->cd_pull == (void *)-1) {
			ret->cd_pull = os2_iconv_open("UCS-2LE", fromcode);
		}
		if (ret->cd_pull != (void *)-1) {
			ret->pull = system_convert;
		}
	}
	if (to == nullptr) {
		ret->cd_push = os2_iconv_open(tocode, "UTF-16LE");
		if (ret->cd_push == (void *)-1) {
			ret->cd_push = os2_iconv_open(tocode, "UCS-2LE");
		}
		if (ret->cd_push != (void *)-1) {
			ret->push = system_convert;
		}
	}

	// A side found in the table still has a null pull or push here, so both tests are needed.
	// Freeing also closes the side that did open, and errno is set afterwards because that may
	// change it.
	if ((ret->pull == nullptr && from == nullptr) || (ret->push == nullptr && to == nullptr)) {
		_hpool_free(ret, __location__);
		errno = EINVAL;
		return SMB_ICONV_FAILED;
	}

	// The source already is the middle form, so the built-in push does the whole job in one step,
	// without the intermediate buffer.
	if (is_utf16_name(fromcode) && to != nullptr) {
		ret->direct = to->push;
		ret->push = ret->pull = nullptr;
		return ret;
	}
	if (is_utf16_name(tocode) && from != nullptr) {
		ret->direct = from->pull;
		ret->push = ret->pull = nullptr;
		return ret;
	}
	if (is_utf16_name(fromcode)) {
		ret->direct = system_convert;
		// The descriptor is moved, not shared: clearing cd_push is what keeps the destructor from
		// closing it twice.
		ret->cd_direct = ret->cd_push;
		ret->cd_push = nullptr;
		ret->push = nullptr;
		return ret;
	}
	if (is_utf16_name(tocode)) {
		ret->direct = system_convert;
		ret->cd_direct = ret->cd_pull;
		ret->cd_pull = nullptr;
		ret->pull = nullptr;
		return ret;
	}
	// The sides may be mixed. From CP850 to UTF-8, with no CP850 row in the table, pull is
	// system_convert and push is the built-in, which ignores its null descriptor.
	if (ret->pull == nullptr) {
		ret->pull = from->pull;
	}
	if (ret->push == nullptr) {
		ret->push = to->push;
	}
	return ret;
}

KORVI_EXPORT smb_iconv_t smb_iconv_open(const char *tocode, const char *fromcode) noexcept
{
	// The converter gets no parent, so it lives until the caller passes it to smb_iconv_close.
	return smb_iconv_open_ex(nullptr, tocode, fromcode, true);
}

KORVI_EXPORT int smb_iconv_close(smb_iconv_t cd) noexcept
{
	if (cd != nullptr && cd != SMB_ICONV_FAILED) {
		_hpool_free(cd, __location__);
	}
	return 0;
}

// Returns 0, or -1 with errno set. In the two-step run the input position moves as data is pulled,
// so after a failed push it may stand beyond the character that could not be written.
KORVI_EXPORT size_t smb_iconv(smb_iconv_t cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                              size_t *outbytesleft) noexcept
{
	if (cd == nullptr || cd == SMB_ICONV_FAILED) {
		errno = EINVAL;
		return (size_t)-1;
	}
	if (cd->direct != nullptr) {
		return cd->direct(cd->cd_direct, inbuf, inbytesleft, outbuf, outbytesleft);
	}
	// The intermediate buffer may end inside a character (half of a
	// surrogate pair from a byte-swapping pull): such a tail is carried
	// over to the next round instead of failing as incomplete.
	char cvtbuf[2048];
	size_t carried = 0;
	while (*inbytesleft > 0) {
		char *bufp = cvtbuf + carried;
		size_t bufsize = sizeof(cvtbuf) - carried;
		int saved_errno = 0;
		bool buffer_full = false;
		if (cd->pull(cd->cd_pull, inbuf, inbytesleft, &bufp, &bufsize) == (size_t)-1) {
			// E2BIG from pull means only that cvtbuf is full, so the loop goes round again. Any
			// other error is held back until the characters decoded before it have been pushed.
			if (errno == E2BIG) {
				buffer_full = true;
			} else {
				saved_errno = errno;
			}
		}
		const char *cvtp = cvtbuf;
		// Counts the carried bytes too: with 2 carried, bufsize starts at 2046, and a pull that
		// fills it leaves 0, so 2048 bytes go to push.
		size_t produced = sizeof(cvtbuf) - bufsize;
		carried = 0;
		if (cd->push(cd->cd_push, &cvtp, &produced, outbuf, outbytesleft) == (size_t)-1) {
			// Only an incomplete end of a full buffer is forgiven. From UTF-16BE, 2048 bytes may
			// end in a high surrogate: push stops with EINVAL and 2 bytes left, which move to the
			// front to meet their partner. With no more input waiting, the same EINVAL is final.
			if (errno != EINVAL || !buffer_full || produced >= 16) {
				return (size_t)-1;
			}
			const size_t tail = produced;
			KORVI_BOUND(tail < 16);
			memmove(cvtbuf, cvtp, tail);
			carried = produced;
		}
		if (saved_errno != 0) {
			errno = saved_errno;
			return (size_t)-1;
		}
	}
	return 0;
}
