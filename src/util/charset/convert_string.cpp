// String conversion between charset kinds: into a caller's buffer (with
// ASCII fast paths that bypass the converter), into new allocator buffers,
// and into or out of protocol buffers under string flags.
//
// Failure messages give the reason and the lengths, never the bytes of the
// source: converted strings are often passwords.

#include "util/charset/charset_internal.h"

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>

#include <cerrno>
#include <cstring>
#include "os/narrow.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvi::charset {

size_t utf16_units(const void *src)
{
	const auto *p = static_cast<const unsigned char *>(src);
	size_t n = 0;
	// Both bytes of a unit must be zero to stop, since ASCII text has a zero in every second byte:
	// 41 00 42 00 00 00 counts two units. Without a zero unit the scan has no bound.
	while (p[2 * n] != 0 || p[2 * n + 1] != 0) {
		n++;
	}
	return n;
}

bool convert_string_internal(struct smb_iconv_handle *ic, charset_t from, charset_t to, const void *src, size_t srclen,
                             void *dest, size_t destlen, size_t *converted_size)
{
	CHARSET_HANDLE_IN_USE(ic);
	smb_iconv_t descriptor = get_conv_handle(ic, from, to);
	// A length of -1 is measured with its terminator, so the terminator is converted too: "AB" in
	// UTF-16 becomes 2 * 2 + 2 = 6 bytes.
	if (srclen == (size_t)-1) {
		if (is_16bit_kind(from)) {
			srclen = utf16_units(src) * 2 + 2;
		} else {
			srclen = strlen(static_cast<const char *>(src)) + 1;
		}
	}
	// errno is still the one get_conv_handle left, so nothing that can change it belongs between
	// that call and this test.
	if (descriptor == SMB_ICONV_FAILED || descriptor == nullptr) {
		// no memory to open the converter is not bad input
		if (errno != ENOMEM) {
			errno = EINVAL;
		}
		return false;
	}
	size_t i_len = srclen, o_len = destlen;
	const char *inbuf = static_cast<const char *>(src);
	char *outbuf = static_cast<char *>(dest);
	// The converter moves the local pointers and counts down both lengths. What is missing from
	// o_len was written, so the size is reported even when the conversion stops halfway.
	size_t retval = smb_iconv(descriptor, &inbuf, &i_len, &outbuf, &o_len);
	*converted_size = destlen - o_len;
	return retval != (size_t)-1;
}

namespace {

// A marker, not a count: the loops below must test for it before they subtract from a length, or
// it would turn into a huge ordinary length.
constexpr size_t kUnknown = (size_t)-1;

inline bool is_8bit_kind(charset_t ch)
{
	return !is_16bit_kind(ch);
}

// Bytes of a block of 16 that are NUL or 0x80 and above; 0 when the block
// is plain ASCII text that the fast paths may copy without looking.
#if defined(__SSE2__)
inline unsigned special_bytes(const unsigned char *p)
{
	// movemask collects the top bit of each byte, which bytes from 0x80 up have set already. The
	// comparison turns a NUL into 0xFF so that it shows as well: a block starting 41 00 C3,
	// followed by plain letters, gives the mask 6.
	__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	__m128i nul = _mm_cmpeq_epi8(v, _mm_setzero_si128());
	return (unsigned)_mm_movemask_epi8(_mm_or_si128(v, nul));
}
#endif

// How far the source reaches when its length is -1 (the NUL excluded);
// the block loops must not read beyond it.
inline size_t block_span(const unsigned char *p, size_t slen)
{
	// A given length is taken as it is, even if a NUL lies inside it; the block loops stop at that
	// NUL because special_bytes reports it.
	return slen == kUnknown ? strlen(reinterpret_cast<const char *>(p)) : slen;
}

// Whether every UTF-16LE unit of the text is below 0x80; such a text's
// UTF-8 is its units' low bytes.
bool utf16_is_ascii(const unsigned char *p, size_t units)
{
	size_t i = 0;
#if defined(__SSE2__)
	// Gathers the bits of all units by OR and tests them once after the loop: a high bit in one
	// unit survives to the end.
	__m128i any = _mm_setzero_si128();
	for (; i + 8 <= units; i += 8) {
		any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i)));
	}
	// As a 16-bit value -0x80 is 0xFF80, which keeps bits 7 to 15, exactly those that a unit below
	// 0x80 has clear.
	any = _mm_and_si128(any, _mm_set1_epi16(-0x80));
	if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xFFFF) {
		return false;
	}
#endif
	// Takes the last seven units or fewer, or the whole text where SSE2 is absent.
	for (; i < units; i++) {
		if (p[2 * i + 1] != 0 || (p[2 * i] & 0x80)) {
			return false;
		}
	}
	return true;
}

// Units known to be ASCII, narrowed to their low bytes.
void narrow_ascii(const unsigned char *p, size_t units, unsigned char *d)
{
	size_t i = 0;
#if defined(__SSE2__)
	for (; i + 16 <= units; i += 16) {
		__m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i));
		__m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i + 16));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), _mm_packus_epi16(a, b));
	}
#endif
	for (; i < units; i++) {
		d[i] = p[2 * i];
	}
}

} // namespace
} // namespace korvi::charset

using namespace korvi::charset;

// Copies the leading ASCII characters itself and gives the converter what follows, from the first
// character it cannot copy. p, q, slen, dlen and retval move together, so at each step they
// describe the same position in source and destination. The reason for a failure is left in errno.
KORVI_EXPORT bool convert_string_error_handle(struct smb_iconv_handle *ic, charset_t from, charset_t to,
                                              const void *src, size_t srclen, void *dest, size_t destlen,
                                              size_t *converted_size) noexcept
{
	from = charset_arg(from);
	to = charset_arg(to);
	// Nothing to convert succeeds before src, dest or the handle is touched.
	if (srclen == 0) {
		*converted_size = 0;
		return true;
	}
	const auto *p = static_cast<const unsigned char *>(src);
	auto *q = static_cast<unsigned char *>(dest);
	size_t slen = srclen, dlen = destlen;
	// The last character copied. When the source length is unknown, it alone tells after the loops
	// whether the terminator was reached.
	unsigned char lastp = '\0';
	size_t retval = 0;

	// Captures by reference, so the converter starts where the copying stopped, and adds the bytes
	// already written to its result. For "ab" and a two-byte UTF-8 letter going to UTF-16LE,
	// retval is 4, the converter writes 2, and the caller sees 6.
	auto hand_over = [&](size_t rest_len) -> bool {
		size_t rest_size = 0;
		bool ok = convert_string_internal(ic, from, to, p, rest_len, q, dlen, &rest_size);
		*converted_size = rest_size + retval;
		return ok;
	};

	if (is_8bit_kind(from) && is_8bit_kind(to)) {
#if defined(__SSE2__)
		// The measured length is kept apart from slen, which stays unknown, so that a later
		// hand_over still passes -1 and the terminator is included.
		size_t span = block_span(p, slen);
		while (span >= 16 && dlen >= 16 && special_bytes(p) == 0) {
			memcpy(q, p, 16);
			p += 16;
			q += 16;
			span -= 16;
			dlen -= 16;
			retval += 16;
			lastp = p[-1];
			if (slen != kUnknown) {
				slen -= 16;
			}
		}
#endif
		while (slen != 0 && dlen != 0) {
			lastp = *p;
			// The byte is tested before it is copied, so p still points at it when the converter
			// takes over.
			if (lastp & 0x80) {
				return hand_over(slen);
			}
			*q++ = *p++;
			if (slen != kUnknown) {
				slen--;
			}
			dlen--;
			retval++;
			// The NUL is copied and ends the text, also when a counted source goes on behind it.
			if (lastp == '\0') {
				break;
			}
		}
	} else if (from == CHARSET_UTF16LE && is_8bit_kind(to)) {
		// Without a length the end is found only by reading, so this loop goes unit by unit and
		// never looks past the terminator.
		if (slen == kUnknown) {
			while (dlen != 0) {
				if (p[1] != 0 || (p[0] & 0x80)) {
					return hand_over(slen);
				}
				lastp = p[0];
				*q++ = p[0];
				p += 2;
				dlen--;
				retval++;
				if (lastp == '\0') {
					break;
				}
			}
			// The destination filled up before the terminator. The converter gets the rest with no
			// room left and decides the result; a terminator that just fitted does not come here.
			if (dlen == 0 && retval != 0 && lastp != '\0') {
				return hand_over(slen);
			}
		} else {
#if defined(__SSE2__)
			const __m128i high = _mm_set1_epi16(-0x80);
			while (slen >= 32 && dlen >= 16) {
				__m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
				__m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
				__m128i any = _mm_and_si128(_mm_or_si128(a, b), high);
				// Leaves the block loop without copying; the loop below then takes the units one
				// at a time, up to the exact one that is not ASCII.
				if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xFFFF) {
					break;
				}
				_mm_storeu_si128(reinterpret_cast<__m128i *>(q), _mm_packus_epi16(a, b));
				p += 32;
				q += 16;
				slen -= 32;
				dlen -= 16;
				retval += 16;
			}
#endif
			// The length is known here, so zero units are copied like any others and do not end
			// the text.
			while (slen >= 2 && dlen != 0 && p[1] == 0 && !(p[0] & 0x80)) {
				*q++ = p[0];
				p += 2;
				slen -= 2;
				dlen--;
				retval++;
			}
			// A unit that is not ASCII, a single odd byte and a full destination all end up here,
			// and the converter tells them apart.
			if (slen != 0) {
				return hand_over(slen);
			}
		}
	} else if (is_8bit_kind(from) && to == CHARSET_UTF16LE) {
#if defined(__SSE2__)
		size_t span = block_span(p, slen);
		// Sixteen source bytes become 32: interleaving with zero puts each byte in the low half of
		// a unit, so 41 becomes 41 00.
		while (span >= 16 && dlen >= 32 && special_bytes(p) == 0) {
			__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
			__m128i zero = _mm_setzero_si128();
			_mm_storeu_si128(reinterpret_cast<__m128i *>(q), _mm_unpacklo_epi8(v, zero));
			_mm_storeu_si128(reinterpret_cast<__m128i *>(q + 16), _mm_unpackhi_epi8(v, zero));
			lastp = p[15];
			p += 16;
			q += 32;
			span -= 16;
			dlen -= 32;
			retval += 32;
			if (slen != kUnknown) {
				slen -= 16;
			}
		}
#endif
		while (slen != 0 && dlen != 0) {
			lastp = *p;
			// One spare byte cannot hold a unit, so that case goes to the converter as well,
			// before anything is written.
			if (dlen < 2 || (lastp & 0x80)) {
				return hand_over(slen);
			}
			q[0] = lastp;
			q[1] = 0;
			q += 2;
			p++;
			if (slen != kUnknown) {
				slen--;
			}
			dlen -= 2;
			retval += 2;
			if (lastp == '\0') {
				break;
			}
		}
	} else {
		// Pairs with big-endian or munged text, or with 16-bit units on both sides, have no fast
		// path and pass the caller's arguments on untouched.
		return convert_string_internal(ic, from, to, src, srclen, dest, destlen, converted_size);
	}

	*converted_size = retval;
	// With "abc" and a length of 3, a destination of 3 leaves slen at 0 and succeeds, while one of
	// 2 leaves 1 and fails. With a length of -1, "ab" needs 3 bytes, since lastp is still 'b'
	// after 2.
	if (dlen == 0) {
		// A full destination is only an error when source remains.
		if ((slen != kUnknown && slen != 0) || (slen == kUnknown && lastp != '\0')) {
			errno = E2BIG;
			return false;
		}
	}
	return true;
}

KORVI_EXPORT bool convert_string_error(charset_t from, charset_t to, const void *src, size_t srclen, void *dest,
                                       size_t destlen, size_t *converted_size) noexcept
{
	from = charset_arg(from);
	to = charset_arg(to);
	return convert_string_error_handle(get_iconv_handle(), from, to, src, srclen, dest, destlen, converted_size);
}

KORVI_EXPORT bool convert_string_handle(struct smb_iconv_handle *ic, charset_t from, charset_t to, const void *src,
                                        size_t srclen, void *dest, size_t destlen, size_t *converted_size) noexcept
{
	from = charset_arg(from);
	to = charset_arg(to);
	bool ret = convert_string_error_handle(ic, from, to, src, srclen, dest, destlen, converted_size);
	if (ret) {
		return true;
	}
	// Logging can change errno, so it is saved here and put back before returning; callers read
	// the reason from it.
	int saved = errno;
	const char *reason;
	int level = 3;
	switch (saved) {
	case EINVAL:
		reason = "Incomplete multibyte sequence";
		break;
	case EILSEQ:
		reason = "Illegal multibyte sequence";
		break;
	case E2BIG:
		// No reason text selects the second message below, which names the two charsets, since a
		// short buffer is not a defect of the text.
		reason = nullptr;
		break;
	default:
		reason = "unknown error";
		// An errno outside the three expected ones is logged at level 0, bad input only at level
		// 3.
		level = 0;
		break;
	}
	if (reason != nullptr) {
		DEBUG(level, ("convert_string_internal: Conversion error: %s(srclen=%zu destlen=%zu)\n", reason,
		              (size_t)srclen, (size_t)destlen));
	} else {
		DEBUG(3, ("E2BIG: convert_string(%s,%s): srclen=%zu destlen=%zu\n", charset_name(ic, from),
		          charset_name(ic, to), (size_t)srclen, (size_t)destlen));
	}
	errno = saved;
	return false;
}

KORVI_EXPORT bool convert_string(charset_t from, charset_t to, const void *src, size_t srclen, void *dest,
                                 size_t destlen, size_t *converted_size) noexcept
{
	from = charset_arg(from);
	to = charset_arg(to);
	return convert_string_handle(get_iconv_handle(), from, to, src, srclen, dest, destlen, converted_size);
}

// Converts into a new buffer under ctx, with two zero bytes behind the text for either width of
// terminator. dst is the address of the caller's pointer, which is NULL after any failure. The
// source needs a real length: -1 is refused, unlike in convert_string.
KORVI_EXPORT bool convert_string_hpool_handle(HPOOL_CTX *ctx, struct smb_iconv_handle *ic, charset_t from, charset_t to,
                                              const void *src, size_t srclen, void *dst,
                                              size_t *converted_size) noexcept
{
	from = charset_arg(from);
	to = charset_arg(to);
	void **dest = static_cast<void **>(dst);
	*dest = nullptr;
	if (src == nullptr || srclen == (size_t)-1) {
		errno = EINVAL;
		return false;
	}
	bool two_byte_term = to == CHARSET_UTF16LE || to == CHARSET_UTF16BE || to == CHARSET_UTF16_MUNGED;
	if (srclen == 0) {
		// An empty source gives just a terminator, and here the reported size counts it: 2 bytes
		// for the 16-bit kinds, otherwise 1.
		size_t len = two_byte_term ? 2 : 1;
		void *ob = _hpool_zero(ctx, len, "char");
		if (ob == nullptr) {
			errno = ENOMEM;
			return false;
		}
		if (converted_size != nullptr) {
			*converted_size = len;
		}
		*dest = ob;
		return true;
	}

	CHARSET_HANDLE_IN_USE(ic);
	smb_iconv_t descriptor = get_conv_handle(ic, from, to);
	if (descriptor == SMB_ICONV_FAILED || descriptor == nullptr) {
		// no memory to open the converter is not an unsupported pair
		bool no_memory = errno == ENOMEM;
		// The cause was taken from errno before logging, which may overwrite it.
		if (no_memory) {
			DEBUG(0, ("convert_string_hpool: out of memory opening the converter\n"));
		} else {
			DEBUG(0, ("convert_string_hpool: Conversion not supported.\n"));
		}
		errno = no_memory ? ENOMEM : EOPNOTSUPP;
		return false;
	}

	// Most text off the wire is ASCII in UTF-16: it gets a block of its
	// own size, where the loop below would give it three bytes a unit.
	// Anything else (odd lengths included) takes the loop, errors and all.
	const auto *units16 = static_cast<const unsigned char *>(src);
	// Asks which converter was opened rather than which kind was named, so every kind that is
	// served by this converter takes the short way.
	if (descriptor->direct == utf16_to_utf8 && srclen % 2 == 0 && utf16_is_ascii(units16, srclen / 2)) {
		size_t units = srclen / 2;
		// Six bytes holding "abc" need 3 + 2 = 5 here, and the size reported is 3, without the two
		// zero bytes.
		char *ob = static_cast<char *>(_hpool_realloc(ctx, nullptr, units + 2, "char"));
		if (ob == nullptr) {
			DEBUG(0, ("convert_string_hpool: realloc failed!\n"));
			errno = ENOMEM;
			return false;
		}
		narrow_ascii(units16, units, reinterpret_cast<unsigned char *>(ob));
		ob[units] = '\0';
		ob[units + 1] = '\0';
		*dest = ob;
		if (converted_size != nullptr) {
			*converted_size = units;
		}
		return true;
	}

	// The capacity starts near three times the source and doubles; the
	// two bytes beyond it always hold a terminator.
	size_t destlen = (srclen * 3) / 2;
	// The product above would have wrapped. This value is just over the limit tested in the loop,
	// so such a source is refused there before any allocation.
	if (srclen > ((size_t)-1) / 3) {
		destlen = ((size_t)-1) / 2;
	}
	char *ob = nullptr;
	size_t o_len;
	for (;;) {
		// Checked before doubling, so that neither the doubled capacity nor the two bytes added to
		// it can wrap.
		if (destlen > SIZE_MAX / 2 - 2) {
			DEBUG(0, ("convert_string_hpool: destlen wrapped !\n"));
			_hpool_free(ob, __location__);
			errno = EOPNOTSUPP;
			return false;
		}
		destlen *= 2;
		KORVI_BOUND(destlen < SIZE_MAX - 2);
		// The result goes into a second variable so that ob still names the old block, which must
		// be freed, when growing fails.
		char *grown = static_cast<char *>(_hpool_realloc(ctx, ob, destlen + 2, "char"));
		if (grown == nullptr) {
			DEBUG(0, ("convert_string_hpool: realloc failed!\n"));
			_hpool_free(ob, __location__);
			errno = ENOMEM;
			return false;
		}
		ob = grown;

		// Each round converts from the start of the source again and overwrites the previous
		// attempt, so pointers and lengths are set anew.
		size_t i_len = srclen;
		o_len = destlen;
		const char *inbuf = static_cast<const char *>(src);
		char *outbuf = ob;
		if (smb_iconv(descriptor, &inbuf, &i_len, &outbuf, &o_len) != (size_t)-1) {
			break;
		}
		int saved = errno;
		// Only lack of room is cured by another round; any other error would come back at every
		// size.
		if (saved == E2BIG) {
			continue;
		}
		if (saved == EINVAL) {
			DEBUG(3, ("convert_string_hpool: Conversion error: %s(srclen=%zu at=%zu)\n",
			          "Incomplete multibyte sequence", srclen, srclen - i_len));
		} else if (saved == EILSEQ) {
			DEBUG(3, ("convert_string_hpool: Conversion error: %s(srclen=%zu at=%zu)\n",
			          "Illegal multibyte sequence", srclen, srclen - i_len));
		} else {
			DEBUG(0, ("Conversion error: %s(srclen=%zu)\n", "unknown error", srclen));
		}
		_hpool_free(ob, __location__);
		errno = saved;
		return false;
	}

	size_t result = destlen - o_len;
	// Gives memory back only when more than 1024 bytes were left over; a smaller surplus stays
	// with the block.
	if (o_len > 1024) {
		// destlen was kept below half the range while it grew
		KORVI_BOUND(result < SIZE_MAX - 2);
		char *shrunk = static_cast<char *>(_hpool_realloc(ctx, ob, result + 2, "char"));
		if (shrunk == nullptr) {
			DEBUG(0, ("convert_string_hpool: out of memory!\n"));
			_hpool_free(ob, __location__);
			errno = ENOMEM;
			return false;
		}
		ob = shrunk;
	}
	// Fits in both cases, since the block has two bytes beyond destlen or, once shrunk, beyond
	// result.
	ob[result] = '\0';
	ob[result + 1] = '\0';
	*dest = ob;
	// Text that converted to nothing is reported like an empty source, as the size of its
	// terminator.
	if (result == 0) {
		result = two_byte_term ? 2 : 1;
	}
	if (converted_size != nullptr) {
		*converted_size = result;
	}
	return true;
}

KORVI_EXPORT bool convert_string_hpool(HPOOL_CTX *ctx, charset_t from, charset_t to, const void *src, size_t srclen,
                                       void *dest, size_t *converted_size) noexcept
{
	from = charset_arg(from);
	to = charset_arg(to);
	return convert_string_hpool_handle(ctx, get_iconv_handle(), from, to, src, srclen, dest, converted_size);
}

namespace {

// A NUL-terminated string converted with its terminator.
bool convert_cstring_hpool(HPOOL_CTX *ctx, charset_t from, charset_t to, const char *src, void *dest,
                           size_t *converted_size)
{
	// The terminator is part of the source, so the size counts it: "ab" gives 6 in UTF-16LE. A
	// NULL src is passed on and refused there with EINVAL.
	return convert_string_hpool(ctx, from, to, src, src ? strlen(src) + 1 : 0, dest, converted_size);
}

} // namespace

KORVI_EXPORT bool push_ucs2_hpool(HPOOL_CTX *ctx, smb_ucs2_t **dest, const char *src, size_t *converted_size) noexcept
{
	*dest = nullptr;
	return convert_cstring_hpool(ctx, CHARSET_UNIX, CHARSET_UTF16LE, src, dest, converted_size);
}

KORVI_EXPORT bool push_utf8_hpool(HPOOL_CTX *ctx, char **dest, const char *src, size_t *converted_size) noexcept
{
	*dest = nullptr;
	return convert_cstring_hpool(ctx, CHARSET_UNIX, CHARSET_UTF8, src, dest, converted_size);
}

KORVI_EXPORT bool push_ascii_hpool(HPOOL_CTX *ctx, char **dest, const char *src, size_t *converted_size) noexcept
{
	*dest = nullptr;
	return convert_cstring_hpool(ctx, CHARSET_UNIX, CHARSET_DOS, src, dest, converted_size);
}

KORVI_EXPORT bool pull_ucs2_hpool(HPOOL_CTX *ctx, char **dest, const smb_ucs2_t *src, size_t *converted_size) noexcept
{
	*dest = nullptr;
	// Two bytes a unit and two for the terminator; a NULL src is not measured but refused by the
	// call with EINVAL.
	return convert_string_hpool(ctx, CHARSET_UTF16LE, CHARSET_UNIX, src, src ? utf16_units(src) * 2 + 2 : 0, dest,
	                            converted_size);
}

KORVI_EXPORT bool pull_utf8_hpool(HPOOL_CTX *ctx, char **dest, const char *src, size_t *converted_size) noexcept
{
	*dest = nullptr;
	return convert_cstring_hpool(ctx, CHARSET_UTF8, CHARSET_UNIX, src, dest, converted_size);
}

KORVI_EXPORT bool pull_ascii_hpool(HPOOL_CTX *ctx, char **dest, const char *src, size_t *converted_size) noexcept
{
	*dest = nullptr;
	return convert_cstring_hpool(ctx, CHARSET_DOS, CHARSET_UNIX, src, dest, converted_size);
}

namespace {

bool push_dos_string(void *dest, const char *src, size_t dest_len, int flags, size_t *converted_size)
{
	if (flags & STR_UPCASE) {
		char *tmpbuf = strupper_hpool(nullptr, src);
		if (tmpbuf == nullptr) {
			return false;
		}
		// Clearing the flag ends the recursion after one level. The upper-cased copy is needed
		// only for this call and is freed on success and failure alike.
		bool ret = push_dos_string(dest, tmpbuf, dest_len, flags & ~STR_UPCASE, converted_size);
		_hpool_free(tmpbuf, __location__);
		return ret;
	}
	size_t src_len = strlen(src);
	// Only these flags bring the terminator into the output; without them the receiver has to know
	// the length.
	if (flags & (STR_NULTERM | STR_NULTERM_ASCII)) {
		src_len++;
	}
	return convert_string(CHARSET_UNIX, CHARSET_DOS, src, src_len, dest, dest_len, converted_size);
}

// Returns the bytes written, pad byte included: -1 when upper-casing fails, but 0 when the
// conversion does.
ssize_t push_utf16_string(void *dest, const char *src, size_t dest_len, int flags)
{
	if (flags & STR_UPCASE) {
		char *tmpbuf = strupper_hpool(nullptr, src);
		if (tmpbuf == nullptr) {
			return -1;
		}
		ssize_t ret = push_utf16_string(dest, tmpbuf, dest_len, flags & ~STR_UPCASE);
		_hpool_free(tmpbuf, __location__);
		return ret;
	}
	size_t len = 0;
	size_t src_len = strlen(src);
	if (flags & STR_NULTERM) {
		src_len++;
	}
	auto *d = static_cast<char *>(dest);
	// With a NULL base the address of dest itself decides. At an odd address with 10 bytes of
	// room, "ab" with its terminator takes 1 pad byte, leaves 9, rounded to 8, and returns 1 + 6 =
	// 7.
	if (ucs2_align(nullptr, d, flags)) {
		// The pad byte needs room like any other byte.
		if (dest_len == 0) {
			return 0;
		}
		*d++ = '\0';
		dest_len--;
		len++;
	}
	// An odd last byte cannot hold a unit.
	dest_len &= ~(size_t)1;
	size_t size = 0;
	if (!convert_string(CHARSET_UNIX, CHARSET_UTF16LE, src, src_len, d, dest_len, &size)) {
		return 0;
	}
	return (ssize_t)(len + size);
}

// Returns how much of the source was used, not how much was written to dest.
size_t pull_dos_string(char *dest, const void *src, size_t dest_len, size_t src_len, int flags)
{
	if (flags & (STR_NULTERM | STR_NULTERM_ASCII)) {
		const char *s = static_cast<const char *>(src);
		if (src_len == (size_t)-1) {
			src_len = strlen(s) + 1;
		} else {
			// Looks for the terminator only within src_len and counts it when found: "ab", NUL,
			// "cd" with a length of 5 gives 3, while "abcd" with a length of 4 stays 4.
			size_t len = strnlen(s, src_len);
			if (len < src_len) {
				len++;
			}
			src_len = len;
		}
	}
	size_t size = 0;
	// The result is not tested: size starts at 0 and tells how much arrived, so text converted
	// before an error is kept and terminated.
	convert_string(CHARSET_DOS, CHARSET_UNIX, src, src_len, dest, dest_len, &size);
	if (dest_len != 0) {
		// The terminator goes behind the text or, if that fills dest, over its last byte: both
		// size 3 and size 4 in a dest of 4 put it at index 3.
		dest[size < dest_len - 1 ? size : dest_len - 1] = '\0';
	}
	return src_len;
}

size_t pull_utf16_string(char *dest, const void *src, size_t dest_len, size_t src_len, int flags)
{
	const char *s = static_cast<const char *>(src);
	// An empty source has no pad byte to skip; decreasing its length would
	// turn 0 into -1, "read up to the terminator", past the caller's buffer.
	if (src_len != 0 && ucs2_align(nullptr, s, flags)) {
		s++;
		// -1 is the marker for an unknown length and must stay as it is.
		if (src_len != (size_t)-1) {
			src_len--;
		}
	}
	if (flags & STR_NULTERM) {
		// Both functions count the terminator, so the returned length reaches past it; a pad byte
		// skipped above is not counted.
		src_len = src_len == (size_t)-1 ? utf16_len(s) : utf16_len_n(s, src_len);
	}
	if (src_len != (size_t)-1) {
		// Drops a trailing half unit, which would otherwise make the converter fail.
		src_len &= ~(size_t)1;
	}
	size_t size = 0;
	convert_string(CHARSET_UTF16LE, CHARSET_UNIX, s, src_len, dest, dest_len, &size);
	if (dest_len != 0) {
		dest[size < dest_len - 1 ? size : dest_len - 1] = '\0';
	}
	return src_len;
}

} // namespace

KORVI_EXPORT ssize_t push_string(void *dest, const char *src, size_t dest_len, int flags) noexcept
{
	// STR_ASCII is tested first and wins when both forms are named.
	if (flags & STR_ASCII) {
		size_t size = 0;
		if (push_dos_string(dest, src, dest_len, flags, &size)) {
			return (ssize_t)size;
		}
		return -1;
	}
	if (flags & STR_UNICODE) {
		return push_utf16_string(dest, src, dest_len, flags);
	}
	// Neither form named: the caller's error, refused with nothing written.
	return -1;
}

KORVI_EXPORT size_t pull_string(char *dest, const void *src, size_t dest_len, size_t src_len, int flags) noexcept
{
	if (flags & STR_ASCII) {
		return pull_dos_string(dest, src, dest_len, src_len, flags);
	}
	if (flags & STR_UNICODE) {
		return pull_utf16_string(dest, src, dest_len, src_len, flags);
	}
	// With neither form named, no source is used and dest is not written, not even with a
	// terminator.
	return 0;
}

KORVI_EXPORT size_t utf16_len(const void *buf) noexcept
{
	return utf16_units(buf) * 2 + 2;
}

KORVI_EXPORT size_t utf16_len_n(const void *src, size_t n) noexcept
{
	const auto *p = static_cast<const unsigned char *>(src);
	size_t len;
	// The bound is tested before the two bytes are read, so nothing beyond n is touched and an odd
	// last byte is ignored.
	for (len = 0; len + 2 <= n && (p[len] != 0 || p[len + 1] != 0); len += 2) {
	}
	// Counts the terminator if one was found: 61 00 00 00 gives 4. Without one, len already covers
	// every whole unit and stays as it is.
	if (len + 2 <= n) {
		len += 2;
	}
	return len;
}

KORVI_EXPORT int ucs2_align(const void *base_ptr, const void *p, int flags) noexcept
{
	if (flags & (STR_NOPAD | STR_ASCII)) {
		return 0;
	}
	// Gives 1 when p lies an odd number of bytes from base_ptr, the distance at which a pad byte
	// belongs. Offsets count from the base, which need not be even itself.
	return (int)(((uintptr_t)p - (uintptr_t)base_ptr) & 1);
}
