// Flag-driven strings, string arrays, fixed charset fields and string sizes.
#include "os/narrow.h"
#include "ndr/ndr_gen.h"

#include <korvi/charset.h>

#include "util/charset/charset_internal.h"
#include "os/alias.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#undef DBGC_CLASS
// Moves text between C strings and NDR buffers, with the layout chosen by the flags word in the
// pull or push state. Single strings go through choose_form, which splits that word into a
// charset, a unit size and layout bits; a switch on the layout then reads or writes the counts
// before the text. String arrays are built on the single-string routines and change the shared
// flags for a while to turn terminators on or off. Fixed-width charset fields take their length
// from the caller instead. Pulled text is charged to the pull's budget, and offsets advance by
// wire bytes, not by converted size.
#define DBGC_CLASS DBGC_RPC_PARSE

using namespace korvi::ndr;

namespace {

// A text's length in a 32-bit size. No push gets past 4 GiB, so a text
// that long fails when pushed; saturating keeps its size from wrapping
// to a small one meanwhile.
uint32_t len32(size_t n)
{
	// A plain cast would turn a length of 0x100000005 into 5; here it becomes UINT32_MAX.
	return (uint32_t)std::min<size_t>(n, UINT32_MAX);
}

// What choose_form makes of a flags word. byte_mul turns a count of units into bytes, and raw8
// means the bytes are copied as they are, so chset is not used then.
struct string_form {
	charset_t chset;
	uint32_t byte_mul;
	bool raw8;
	uint32_t flags; // the remaining layout bits
};

// Charset and unit size from the flags word; the bits used are removed
// from the working copy.
struct string_form choose_form(uint32_t ctx_flags)
{
	// Without an encoding bit the text is UTF-16 in the byte order of the flags. The tests below
	// run in order, so a later bit overrides what an earlier one set. Each bit is cleared once
	// used because the callers switch on exact combinations of layout bits, and a leftover
	// encoding bit would send them to the default case.
	struct string_form f;
	f.flags = ctx_flags;
	f.chset = is_bigendian(ctx_flags) ? CHARSET_UTF16BE : CHARSET_UTF16LE;
	f.byte_mul = 2;
	f.raw8 = false;
	if (f.flags & NDR_FLAG_STR_DOS) {
		f.chset = CHARSET_DOS;
		f.byte_mul = 1;
		f.flags &= ~NDR_FLAG_STR_DOS;
	}
	if (f.flags & NDR_FLAG_STR_UTF8) {
		f.chset = CHARSET_UTF8;
		f.byte_mul = 1;
		f.flags &= ~NDR_FLAG_STR_UTF8;
	}
	if (f.flags & NDR_FLAG_STR_RAW8) {
		f.raw8 = true;
		f.byte_mul = 1;
		f.flags &= ~NDR_FLAG_STR_RAW8;
	}
	f.flags &= ~NDR_FLAG_STR_CONFORMANT;
	return f;
}

// Bytes of a terminated string in the remaining data: up to and including
// the first zero unit, or to the end (whole units only).
uint32_t nullterm_bytes(const uint8_t *data, uint32_t left, uint32_t unit)
{
	// For single-byte units memchr does the search. "ab" followed by a zero gives 3; without a
	// zero the answer is all of left.
	if (unit == 1) {
		const void *z = memchr(data, 0, left);
		if (z == nullptr) {
			return left;
		}
		ptrdiff_t at = (const uint8_t *)z - data;
		KORVI_BOUND(at >= 0 && at < left); // memchr looked at left bytes only
		return (uint32_t)at + 1;
	}
	uint32_t n = 0;
	// Only aligned pairs are tested, so a zero high byte followed by a zero low byte of the next
	// unit does not end the text. The bytes 41 00 00 00 give 4. With three bytes 41 00 42 the loop
	// stops at 2 and the odd byte is not counted.
	while (n + 2 <= left) {
		bool zero = data[n] == 0 && data[n + 1] == 0;
		n += 2;
		if (zero) {
			break;
		}
	}
	return n;
}

// convert_string_hpool for the routines below; false with *err set to
// NDR_ERR_ALLOC when memory ran out and to NDR_ERR_CHARCNV when the text
// does not convert, so a caller can tell bad input from a full heap.
bool convert_hpool(HPOOL_CTX *mem_ctx, charset_t from, charset_t to, const void *src, size_t srclen, char **dest,
                   size_t *converted, enum ndr_err_code *err)
{
	// A failure is told apart by errno alone, so a stale ENOMEM from an earlier call would make
	// bad text look like a full heap.
	errno = 0;
	if (convert_string_hpool(mem_ctx, from, to, src, srclen, (void *)dest, converted)) {
		return true;
	}
	*err = errno == ENOMEM ? NDR_ERR_ALLOC : NDR_ERR_CHARCNV;
	return false;
}

// Takes a pulled text's block from the pull's budget once the conversion
// has told its size; a text the budget cannot pay for goes again.
enum ndr_err_code charge_text(struct ndr_pull *ndr, const char *text, const char *location)
{
	// On failure the text has been freed, so a caller must return the error and not hand the
	// pointer on.
	enum ndr_err_code err = pull_charge(ndr, hpool_get_size(text), location);
	if (err != NDR_ERR_SUCCESS) {
		hpool_free(const_cast<char *>(text));
	}
	return err;
}

} // namespace

enum ndr_err_code ndr_pull_string(struct ndr_pull *ndr, int ndr_flags, const char **s) noexcept
{
	// A string is read wholly in the scalars pass; any other call leaves *s and the offset alone.
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	struct string_form f = choose_form(ndr->flags);
	uint32_t flags = f.flags;
	// With CHARLEN the count on the wire leaves out the terminator, so one unit is added back. A
	// count of 4 in UTF-16 then means 5 units, or 10 bytes. The bit is removed so that the switch
	// sees the layout alone.
	uint32_t c_len_term = 0;
	if (flags & NDR_FLAG_STR_CHARLEN) {
		c_len_term = 1;
		flags &= ~NDR_FLAG_STR_CHARLEN;
	}
	uint32_t byte_mul = f.byte_mul;
	uint64_t count = 0;
	uint32_t len1 = 0, ofs = 0, len2 = 0;
	uint16_t len3 = 0;
	// An offset past the end counts as nothing left; the bare subtraction would wrap to a huge
	// size.
	uint32_t left = ndr->offset < ndr->data_size ? ndr->data_size - ndr->offset : 0;

	switch (flags & NDR_STRING_FLAGS) {
	case NDR_FLAG_STR_LEN4 | NDR_FLAG_STR_SIZE4:
	case NDR_FLAG_STR_LEN4 | NDR_FLAG_STR_SIZE4 | NDR_FLAG_STR_NOTERM:
		// On the wire come the size, the offset and the length, in that order. Only the length
		// says how many units follow: a size of 10 with a length of 4 reads 4 units. A length
		// above the size is refused.
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &len1));
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &ofs));
		if (ofs != 0) {
			return ndr_pull_error(ndr, NDR_ERR_STRING, "non-zero array offset with string flags 0x%x\n",
			                      ndr->flags & NDR_STRING_FLAGS);
		}
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &len2));
		if (len2 > len1) {
			return ndr_pull_error(ndr, NDR_ERR_STRING, "Bad string lengths len1=%u ofs=%u len2=%u\n", len1,
			                      ofs, len2);
		} else if (len1 != len2) {
			DEBUG(6, ("len1[%u] != len2[%u] '%s'\n", len1, len2, ""));
		}
		count = (uint64_t)len2 + c_len_term;
		break;
	case NDR_FLAG_STR_SIZE4:
	case NDR_FLAG_STR_SIZE4 | NDR_FLAG_STR_NOTERM:
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &len1));
		count = (uint64_t)len1 + c_len_term;
		break;
	case NDR_FLAG_STR_LEN4:
	case NDR_FLAG_STR_LEN4 | NDR_FLAG_STR_NOTERM:
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &ofs));
		if (ofs != 0) {
			return ndr_pull_error(ndr, NDR_ERR_STRING, "non-zero array offset with string flags 0x%x\n",
			                      ndr->flags & NDR_STRING_FLAGS);
		}
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &len2));
		count = (uint64_t)len2 + c_len_term;
		break;
	case NDR_FLAG_STR_SIZE2:
	case NDR_FLAG_STR_SIZE2 | NDR_FLAG_STR_NOTERM:
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &len3));
		count = (uint64_t)len3 + c_len_term;
		break;
	case NDR_FLAG_STR_SIZE2 | NDR_FLAG_STR_NOTERM | NDR_FLAG_STR_BYTESIZE:
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &len3));
		// BYTESIZE makes the 16-bit field a count of bytes, hence the multiplier of 1.
		count = len3;
		byte_mul = 1;
		break;
	case NDR_FLAG_STR_NULLTERM:
		// with nothing left the offset may stand at or past the end of an
		// input that has no buffer at all: no place to scan is formed
		count = left != 0 ? nullterm_bytes(ndr->data + ndr->offset, left, byte_mul) : 0;
		// nullterm_bytes has already answered in bytes, so the count must not be multiplied by the
		// unit size again.
		byte_mul = 1;
		break;
	case NDR_FLAG_STR_NOTERM:
		if (!(ndr->flags & NDR_FLAG_REMAINING)) {
			return ndr_pull_error(ndr, NDR_ERR_STRING, "Bad string flags 0x%x (missing NDR_REMAINING)\n",
			                      ndr->flags & NDR_STRING_FLAGS);
		}
		// Without a count or a terminator, the text is whatever remains, already measured in
		// bytes.
		count = left;
		byte_mul = 1;
		break;
	default:
		return ndr_pull_error(ndr, NDR_ERR_STRING, "Bad string flags 0x%x\n", ndr->flags & NDR_STRING_FLAGS);
	}

	// a count is a 32-bit length with at most one terminator more
	KORVI_BOUND(count <= (uint64_t)UINT32_MAX + 1);
	// The product is formed in 64 bits: the largest count, 2^32, times 2 would wrap to 0 in 32
	// bits and pass as an empty string.
	uint64_t bytes = count * byte_mul;
	if (bytes > UINT32_MAX) {
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "Pull bytes %u (%s)", UINT32_MAX, __location__);
	}
	// The count comes from the input, so the bytes must be known to be there before the copy or
	// the conversion below reads them.
	NDR_PULL_NEED_BYTES(ndr, (uint32_t)bytes);
	NDR_PULL_ARRAY_CHECK(ndr, (uint32_t)bytes, 2, 1);
	NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);

	char *as = nullptr;
	size_t converted = 0;
	// Nothing to convert still yields an allocated empty string, so a successful pull never hands
	// back null.
	if (bytes == 0) {
		as = hpool_strdup(ndr->current_mem_ctx, "");
		if (as == nullptr) {
			return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Alloc %s failed: %s\n", "s", __location__);
		}
	} else if (f.raw8) {
		as = hpool_strndup(ndr->current_mem_ctx, (const char *)ndr->data + ndr->offset, (size_t)bytes);
		if (as == nullptr) {
			return ndr_pull_error(ndr, NDR_ERR_ALLOC,
			                      "Failed to hpool_strndup() in RAW8 ndr_string_pull()");
		}
		// hpool_strndup stops at the first zero, so converted has to be measured the same way to
		// stay inside the copy. For 5 bytes "abc", zero, "x" it becomes 4 and as[3] is the
		// terminator; for 3 bytes "abc" it stays 3 and as[2] is 'c'.
		converted = strnlen((const char *)ndr->data + ndr->offset, (size_t)bytes);
		if (converted < bytes) {
			converted++; // the copied terminator
		}
	} else {
		enum ndr_err_code err = NDR_ERR_SUCCESS;
		if (!convert_hpool(ndr->current_mem_ctx, f.chset, CHARSET_UNIX, ndr->data + ndr->offset, (size_t)bytes,
		                   &as, &converted, &err)) {
			if (err == NDR_ERR_ALLOC) {
				return ndr_pull_error(ndr, err, "Alloc %s failed: %s\n", "s", __location__);
			}
			return ndr_pull_error(ndr, err, "Bad character conversion with flags 0x%x", flags);
		}
	}
	// The charge comes before *s is set and the offset moves, so a refused text is not handed out.
	NDR_CHECK(charge_text(ndr, as, __location__));

	// A terminator that disagrees with the NOTERM flag is only logged; the text is accepted either
	// way.
	if (converted > 0) {
		bool last_zero = as[converted - 1] == '\0';
		if ((ndr->flags & NDR_FLAG_STR_NOTERM) && last_zero) {
			DEBUG(6, ("short string '%s', sent with NULL termination despite NOTERM flag in IDL\n", as));
		} else if (!(ndr->flags & NDR_FLAG_STR_NOTERM) && !last_zero) {
			DEBUG(6, ("long string '%s', send without NULL termination (which was expected)\n", as));
		}
	}

	// The offset moves by the bytes taken from the wire, however long the converted text came out.
	ndr->offset += (uint32_t)bytes;
	*s = as;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_string(struct ndr_push *ndr, int ndr_flags, const char *s) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	struct string_form f = choose_form(ndr->flags);
	uint32_t flags = f.flags;
	size_t s_len = s ? strlen(s) : 0;
	// Counting the terminator into the source length makes the conversion write it in the target
	// charset, so no separate step adds it.
	if (!(flags & NDR_FLAG_STR_NOTERM)) {
		s_len++;
	}
	if (s == nullptr) {
		// nothing to convert, raw or not
		return ndr_push_error(ndr, NDR_ERR_CHARCNV, "Bad character push conversion with flags 0x%x", flags);
	}

	// Holds the converted text until it has been pushed. Each return from here on must free it
	// first.
	HPOOL_CTX *tmp = hpool_new(ndr);
	if (tmp == nullptr) {
		return ndr_push_error(ndr, NDR_ERR_ALLOC, "Alloc %s failed: %s\n", "s", __location__);
	}
	const uint8_t *dest = nullptr;
	size_t d_len = 0;
	if (s_len == 0) {
		d_len = 0;
	} else if (f.raw8) {
		// Raw text is pushed straight from the caller's string, with its terminator if s_len
		// includes it.
		dest = (const uint8_t *)s;
		d_len = s_len;
	} else {
		char *conv = nullptr;
		enum ndr_err_code err = NDR_ERR_SUCCESS;
		if (!convert_hpool(tmp, CHARSET_UNIX, f.chset, s, s_len, &conv, &d_len, &err)) {
			hpool_free(tmp);
			if (err == NDR_ERR_ALLOC) {
				return ndr_push_error(ndr, err, "Alloc %s failed: %s\n", "s", __location__);
			}
			return ndr_push_error(ndr, err, "Bad character push conversion with flags 0x%x", flags);
		}
		dest = (const uint8_t *)conv;
	}
	uint32_t bytes = 0;
	// The counts and the push below take 32-bit sizes, so a longer conversion result is refused,
	// not cut.
	if (!korvi::narrow_to(d_len, &bytes)) {
		hpool_free(tmp);
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "Overflow in push_expand to %u", UINT32_MAX);
	}

	uint32_t c_len;
	// The count is taken from the converted size, not from strlen, as conversion can change the
	// length. "ab" with its terminator in UTF-16 is 6 bytes: BYTESIZE sends 6, CHARLEN sends 2 and
	// the plain form sends 3.
	if (flags & NDR_FLAG_STR_BYTESIZE) {
		c_len = bytes;
		flags &= ~NDR_FLAG_STR_BYTESIZE;
	} else if (flags & NDR_FLAG_STR_CHARLEN) {
		uint32_t units = bytes / f.byte_mul;
		// Empty NOTERM text has no units at all, and subtracting 1 from 0 would wrap.
		c_len = units ? units - 1 : 0;
		flags &= ~NDR_FLAG_STR_CHARLEN;
	} else {
		c_len = bytes / f.byte_mul;
	}

	enum ndr_err_code err = NDR_ERR_SUCCESS;
	// NOTERM has already had its effect on s_len, so it is masked out and each layout needs one
	// case here, where the pull lists both.
	switch ((flags & NDR_STRING_FLAGS) & ~(NDR_FLAG_STR_NOTERM | NDR_FLAG_SECRET)) {
	case NDR_FLAG_STR_LEN4 | NDR_FLAG_STR_SIZE4:
		err = ndr_push_uint32(ndr, NDR_SCALARS, c_len);
		if (err == NDR_ERR_SUCCESS) {
			err = ndr_push_uint32(ndr, NDR_SCALARS, 0);
		}
		if (err == NDR_ERR_SUCCESS) {
			err = ndr_push_uint32(ndr, NDR_SCALARS, c_len);
		}
		break;
	case NDR_FLAG_STR_LEN4:
		// This layout has no size in front: the zero is the offset, which the pull insists on, and
		// the length follows.
		err = ndr_push_uint32(ndr, NDR_SCALARS, 0);
		if (err == NDR_ERR_SUCCESS) {
			err = ndr_push_uint32(ndr, NDR_SCALARS, c_len);
		}
		break;
	case NDR_FLAG_STR_SIZE4:
		err = ndr_push_uint32(ndr, NDR_SCALARS, c_len);
		break;
	case NDR_FLAG_STR_SIZE2:
		// a longer string would go out with a wrong count
		if (c_len > 0xFFFF) {
			err = ndr_push_error(ndr, NDR_ERR_STRING, "String too long for a 16-bit size: %u", c_len);
		} else {
			err = ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)c_len);
		}
		break;
	case NDR_FLAG_STR_NULLTERM:
		break;
	default:
		// No layout bits are left, so no count is written. That is allowed only when the text runs
		// to the end of the data, since a reader could not find its end otherwise.
		if (!(ndr->flags & NDR_FLAG_REMAINING)) {
			err = ndr_push_error(ndr, NDR_ERR_STRING, "Bad string flags 0x%x\n",
			                     ndr->flags & NDR_STRING_FLAGS);
		}
		break;
	}
	// The text follows its counts and is left out if one of them failed.
	if (err == NDR_ERR_SUCCESS) {
		err = ndr_push_bytes(ndr, dest, bytes);
	}
	hpool_free(tmp);
	return err;
}

enum ndr_err_code ndr_pull_string_array(struct ndr_pull *ndr, int ndr_flags, const char ***_a) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	// The NOTERM form edits ndr->flags for the inner pulls; the caller's word is kept here to be
	// put back.
	uint32_t saved_flags = ndr->flags;
	bool noterm = false;
	switch (ndr->flags & (NDR_FLAG_STR_NULLTERM | NDR_FLAG_STR_NOTERM)) {
	case NDR_FLAG_STR_NULLTERM:
		break;
	case NDR_FLAG_STR_NOTERM:
		if (!(ndr->flags & NDR_FLAG_REMAINING)) {
			return ndr_pull_error(ndr, NDR_ERR_STRING, "Bad string flags 0x%x (missing NDR_REMAINING)\n",
			                      ndr->flags & NDR_STRING_FLAGS);
		}
		// In this form zeros separate the names and the last one runs to the end of the data.
		// Reading each as NULLTERM gives just that, as nullterm_bytes stops at a zero or at the
		// end: single-byte "a", zero, "b" moves the offset to 2, then 3, and yields two names.
		noterm = true;
		ndr->flags &= ~(NDR_FLAG_STR_NOTERM | NDR_FLAG_REMAINING);
		ndr->flags |= NDR_FLAG_STR_NULLTERM;
		break;
	default:
		return ndr_pull_error(ndr, NDR_ERR_STRING, "Bad string flags 0x%x\n", ndr->flags & NDR_STRING_FLAGS);
	}
	NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);

	const char **a = nullptr;
	uint32_t count = 0, cap = 0;
	HPOOL_CTX *saved_mem_ctx = ndr->current_mem_ctx;
	for (;;) {
		if (noterm && ndr->offset >= ndr->data_size) {
			break;
		}
		// grow geometrically: every stored entry took at least one byte,
		// so the array stays bounded by the input
		if (count + 1 >= cap) {
			uint32_t ncap = cap ? cap * 2 : 8;
			// Only the added slots are charged, and before they are allocated, so the budget is
			// asked first.
			NDR_PULL_CHARGE(ndr, (uint64_t)(ncap - cap) * sizeof(const char *));
			const char **na = hpool_realloc_array(saved_mem_ctx, a, const char *, ncap);
			if (na == nullptr) {
				return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Alloc %s failed: %s\n", "a", __location__);
			}
			// Clearing the new slots keeps the array null-terminated at each moment, also when an
			// error below hands out a partial list.
			for (uint32_t i = cap; i < ncap; i++) {
				na[i] = nullptr;
			}
			a = na;
			cap = ncap;
		}
		const char *s = nullptr;
		uint32_t before = ndr->offset;
		// Each name is allocated with the array as its context. Growing may have moved the array,
		// so the context is set anew each round, and it is put back before the result is looked
		// at.
		ndr->current_mem_ctx = (HPOOL_CTX *)a;
		enum ndr_err_code err = ndr_pull_string(ndr, NDR_SCALARS, &s);
		ndr->current_mem_ctx = saved_mem_ctx;
		if (err != NDR_ERR_SUCCESS) {
			*_a = a;
			return err;
		}
		if (noterm) {
			// a lone byte after the last whole UTF-16 unit reads as an
			// empty string without moving on: it ends the list rather
			// than repeating forever
			if (ndr->offset == before) {
				hpool_free((void *)s);
				break;
			}
			a[count++] = s;
			continue;
		}
		// With REMAINING the end of the data closes the list, and the string that reached it is
		// kept, even an empty one.
		if (ndr->offset >= ndr->data_size && (saved_flags & NDR_FLAG_REMAINING)) {
			a[count++] = s;
			break;
		}
		// Otherwise an empty string closes the list and is not stored. Data that stops without one
		// ends here too, because a pull with nothing left returns an empty string.
		if (s[0] == '\0') {
			hpool_free((void *)s);
			break;
		}
		a[count++] = s;
	}
	if (noterm && count == 0) {
		// names that run to the end of the data: none there is no list
		// (a driver record without dependent files), not an empty one
		hpool_free(a);
		*_a = nullptr;
		ndr->flags = saved_flags;
		return NDR_ERR_SUCCESS;
	}
	if (a == nullptr) {
		a = hpool_zero_array(saved_mem_ctx, const char *, 1);
		if (a == nullptr) {
			return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Alloc %s failed: %s\n", "a", __location__);
		}
	}
	// The growth test above left this slot free.
	a[count] = nullptr;
	*_a = a;
	ndr->flags = saved_flags;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_string_array(struct ndr_push *ndr, int ndr_flags, const char **a) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t saved_flags = ndr->flags;
	switch (ndr->flags & (NDR_FLAG_STR_NULLTERM | NDR_FLAG_STR_NOTERM)) {
	case NDR_FLAG_STR_NULLTERM:
		// A null array counts as an empty list.
		for (uint32_t i = 0; a && a[i]; i++) {
			NDR_CHECK(ndr_push_string(ndr, NDR_SCALARS, a[i]));
		}
		// The empty string that closes the list is a lone terminator; with REMAINING the end of
		// the data does that job.
		if (!(ndr->flags & NDR_FLAG_REMAINING)) {
			NDR_CHECK(ndr_push_string(ndr, NDR_SCALARS, ""));
		}
		break;
	case NDR_FLAG_STR_NOTERM:
		if (!(ndr->flags & NDR_FLAG_REMAINING)) {
			return ndr_push_error(ndr, NDR_ERR_STRING, "Bad string flags 0x%x (missing NDR_REMAINING)\n",
			                      ndr->flags & NDR_STRING_FLAGS);
		}
		for (uint32_t i = 0; a && a[i]; i++) {
			// The separator goes between names only. It is an empty string pushed as NULLTERM,
			// which writes a single zero unit, and the flags are put back so that the name itself
			// goes out bare. Single-byte "a" and "b" become 61 00 62.
			if (i != 0) {
				ndr->flags &= ~(NDR_FLAG_STR_NOTERM | NDR_FLAG_REMAINING);
				ndr->flags |= NDR_FLAG_STR_NULLTERM;
				NDR_CHECK(ndr_push_string(ndr, NDR_SCALARS, ""));
				ndr->flags = saved_flags;
			}
			NDR_CHECK(ndr_push_string(ndr, NDR_SCALARS, a[i]));
		}
		break;
	default:
		return ndr_push_error(ndr, NDR_ERR_STRING, "Bad string flags 0x%x\n", ndr->flags & NDR_STRING_FLAGS);
	}
	ndr->flags = saved_flags;
	return NDR_ERR_SUCCESS;
}

// Converts src_len bytes of text to a required-byte field at the offset,
// zero-padded; var must not lie in the buffer.
static enum ndr_err_code push_converted(struct ndr_push *ndr, const char *var, size_t src_len, uint32_t required,
                                        charset_t chset)
{
	// Room is made before ndr->data is used, as growing can move the buffer; the offset moves only
	// at the end.
	NDR_CHECK(ndr_push_expand(ndr, required));
	if (required != 0) {
		size_t size = 0;
		// src_len leaves out the terminator, so text that fills the field has none. Empty text
		// skips the conversion and the whole field is zeroed.
		if (src_len != 0 && !convert_string(CHARSET_UNIX, chset, var, src_len, ndr->data + ndr->offset,
		                                    (size_t)required, &size)) {
			if (errno == ENOMEM) {
				return ndr_push_error(ndr, NDR_ERR_ALLOC, "Alloc %s failed: %s\n", "converter",
				                      __location__);
			}
			return ndr_push_error(ndr, NDR_ERR_CHARCNV, "Bad character conversion");
		}
		if (size > required) {
			return ndr_push_error(ndr, NDR_ERR_CHARCNV, "Bad character conversion");
		}
		// "abc" in an 8-byte single-byte field leaves size at 3, and the other 5 bytes are cleared
		// so that no old buffer contents go out.
		memset(ndr->data + ndr->offset + size, 0, required - size);
	}
	ndr->offset += required;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_charset(struct ndr_push *ndr, int ndr_flags, const char *var, uint32_t length,
                                   uint8_t byte_mul, charset_t chset) noexcept
{
	chset = charset_arg(chset);
	(void)ndr_flags;
	if (chset == CHARSET_UTF16LE && is_bigendian(ndr->flags)) {
		chset = CHARSET_UTF16BE;
	}
	uint64_t required = (uint64_t)length * byte_mul;
	if (required > UINT32_MAX) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "Overflow in push_expand to %u", UINT32_MAX);
	}
	// A null var gives an all-zero field of the full width. For a field of no width the text is
	// not looked at.
	size_t src_len = var != nullptr && required != 0 ? strlen(var) : 0, src_at = 0;
	if (src_len == 0 || !korvi::offset_in(ndr->data, ndr->alloc_size, var, &src_at)) {
		return push_converted(ndr, var, src_len, (uint32_t)required, chset);
	}
	// The text is the buffer's own, which growing it moves and the
	// conversion may write over: it is converted from a copy.
	char *copy = hpool_strndup(ndr, var, src_len);
	if (copy == nullptr) {
		return ndr_push_error(ndr, NDR_ERR_ALLOC, "Alloc %s failed: %s\n", "text", __location__);
	}
	enum ndr_err_code err = push_converted(ndr, copy, src_len, (uint32_t)required, chset);
	hpool_free(copy);
	return err;
}

static enum ndr_err_code pull_charset(struct ndr_pull *ndr, const char **var, uint32_t length, uint8_t byte_mul,
                                      charset_t chset, bool to_null)
{
	NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
	// A zero length reads nothing and leaves the offset alone; the one byte charged pays for the
	// empty string.
	if (length == 0) {
		NDR_PULL_CHARGE(ndr, 1);
		*var = hpool_strdup(ndr->current_mem_ctx, "");
		if (*var == nullptr) {
			return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Alloc %s failed: %s\n", "var", __location__);
		}
		return NDR_ERR_SUCCESS;
	}
	if (chset == CHARSET_UTF16LE && is_bigendian(ndr->flags)) {
		chset = CHARSET_UTF16BE;
	}
	uint64_t bytes = (uint64_t)length * byte_mul;
	if (bytes > UINT32_MAX) {
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "Pull bytes %u (%s)", UINT32_MAX, __location__);
	}
	NDR_PULL_NEED_BYTES(ndr, (uint32_t)bytes);
	if (bytes * 2 >= NDR_ALLOC_LIMIT) [[unlikely]] {
		// the text's bytes are there: only the allocator's limit can refuse
		NDR_PULL_ARRAY_CHECK(ndr, (uint32_t)bytes, 2, 1);
	}
	// With to_null the conversion ends after the first zero unit, so whatever fills the rest of
	// the field cannot make it fail. For 8 two-byte units holding "ab" and a zero, u is 2 and
	// conv_bytes becomes 6.
	uint64_t conv_bytes = bytes;
	if (to_null && byte_mul > 0) {
		const uint8_t *p = ndr->data + ndr->offset;
		for (uint32_t u = 0; u < length; u++) {
			bool zero = true;
			for (uint32_t b = 0; b < byte_mul; b++) {
				if (p[(uint64_t)u * byte_mul + b] != 0) {
					zero = false;
					break;
				}
			}
			if (zero) {
				conv_bytes = (uint64_t)(u + 1) * byte_mul;
				break;
			}
		}
	}
	char *as = nullptr;
	size_t converted = 0;
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	if (!convert_hpool(ndr->current_mem_ctx, chset, CHARSET_UNIX, ndr->data + ndr->offset, (size_t)conv_bytes, &as,
	                   &converted, &err)) {
		if (err == NDR_ERR_ALLOC) {
			return ndr_pull_error(ndr, err, "Alloc %s failed: %s\n", "var", __location__);
		}
		return ndr_pull_error(ndr, err, "Bad character conversion");
	}
	NDR_CHECK(charge_text(ndr, as, __location__));
	*var = as;
	// The whole field is skipped, 16 bytes in that example, even when less was converted.
	ndr->offset += (uint32_t)bytes;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_charset(struct ndr_pull *ndr, int ndr_flags, const char **var, uint32_t length,
                                   uint8_t byte_mul, charset_t chset) noexcept
{
	chset = charset_arg(chset);
	(void)ndr_flags;
	return pull_charset(ndr, var, length, byte_mul, chset, false);
}

enum ndr_err_code ndr_pull_charset_to_null(struct ndr_pull *ndr, int ndr_flags, const char **var, uint32_t length,
                                           uint8_t byte_mul, charset_t chset) noexcept
{
	chset = charset_arg(chset);
	(void)ndr_flags;
	return pull_charset(ndr, var, length, byte_mul, chset, true);
}

enum ndr_err_code ndr_check_string_terminator(struct ndr_pull *ndr, uint32_t count, uint32_t element_size) noexcept
{
	// A count of 0 follows a length field of 0: there is no terminator to
	// look at, and the empty string pull that follows reads nothing.
	if (count == 0) {
		return NDR_ERR_SUCCESS;
	}
	// The 64-bit sum cannot wrap, even with the largest count, element size and offset. With
	// offset 8, count 3 and 2-byte units, end is 14 and the unit checked starts at 12.
	uint64_t end = (uint64_t)ndr->offset + (uint64_t)count * element_size;
	if (ndr->offset <= ndr->data_size && end <= ndr->data_size && element_size != 0) [[likely]] {
		// the whole string is there: look at its last unit in place
		const uint8_t *last = ndr->data + (end - element_size);
		for (uint32_t i = 0; i < element_size; i++) {
			if (last[i] != 0) {
				return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE,
				                      "String terminator not present or outside string boundaries");
			}
		}
		return NDR_ERR_SUCCESS;
	}
	uint32_t save_offset = ndr->offset;
	// Reached when the string does not fit in the data or the element size is 0. The ordinary
	// advance and size checks then decide the result. count is at least 1 here, so count - 1 does
	// not wrap.
	uint64_t skip = (uint64_t)(count - 1) * element_size;
	if (skip > UINT32_MAX) {
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "ndr_pull_advance by %u failed", UINT32_MAX);
	}
	NDR_CHECK(ndr_pull_advance(ndr, (uint32_t)skip));
	enum ndr_err_code err = pull_need_bytes(ndr, element_size, __location__);
	if (err != NDR_ERR_SUCCESS) {
		return err;
	}
	const uint8_t *p = ndr->data + ndr->offset;
	for (uint32_t i = 0; i < element_size; i++) {
		if (p[i] != 0) {
			ndr->offset = save_offset;
			return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE,
			                      "String terminator not present or outside string boundaries");
		}
	}
	// This is only a look ahead: on success the offset is back at the start, ready for the pull of
	// the string.
	ndr->offset = save_offset;
	return NDR_ERR_SUCCESS;
}

uint32_t ndr_string_length(const void *data, uint32_t element_size) noexcept
{
	// Counts units up to and including the first all-zero one, so single-byte "abc" gives 4.
	// Nothing bounds the scan: data must be non-null and hold a zero unit aligned to element_size.
	const uint8_t *p = (const uint8_t *)data;
	if (element_size == 0) {
		return 0;
	}
	uint32_t i = 0;
	for (;; i++) {
		bool zero = true;
		for (uint32_t b = 0; b < element_size; b++) {
			if (p[(size_t)i * element_size + b] != 0) {
				zero = false;
				break;
			}
		}
		if (zero) {
			break;
		}
	}
	return i + 1;
}

uint32_t ndr_charset_length(const void *var, charset_t chset) noexcept
{
	chset = charset_arg(chset);
	const char *s = (const char *)var;
	switch (chset) {
	case CHARSET_UTF16LE:
	case CHARSET_UTF16BE:
	case CHARSET_UTF16_MUNGED:
	case CHARSET_UTF8:
		// The terminator is included in both cases. The length here is that of the text in the
		// target charset, while other charsets use the byte length of the source, with 0 for null.
		return len32(strlen_m_ext_term(s, CHARSET_UNIX, chset));
	default:
		return s ? len32(strlen(s) + 1) : 0;
	}
}

uint32_t ndr_string_array_size(struct ndr_push *ndr, const char *s) noexcept
{
	// Sizes one string in the units that ndr->flags select. If "abc" measures 3, the terminator
	// makes it 4, and BYTESIZE turns that into 8 for two-byte units. A null string still counts
	// its terminator unless NOTERM is set.
	uint32_t flags = ndr->flags;
	uint32_t byte_mul = 2;
	uint32_t c_len;
	if (flags & NDR_FLAG_STR_RAW8) {
		c_len = s ? len32(strlen(s)) : 0;
	} else {
		c_len = s ? len32(strlen_m(s)) : 0;
	}
	if (flags & (NDR_FLAG_STR_DOS | NDR_FLAG_STR_UTF8 | NDR_FLAG_STR_RAW8)) {
		byte_mul = 1;
	}
	if (!(flags & NDR_FLAG_STR_NOTERM)) {
		c_len++;
	}
	if (flags & NDR_FLAG_STR_BYTESIZE) {
		c_len *= byte_mul;
	}
	return c_len;
}

uint32_t ndr_size_string(int ret, const char *const *string, uint32_t flags) noexcept
{
	(void)flags;
	// ret is a running size: 10 with "abc" gives 14, terminator included, and a missing string
	// adds nothing.
	if (string == nullptr || *string == nullptr) {
		return (uint32_t)ret;
	}
	return (uint32_t)ret + len32(strlen(*string) + 1);
}

uint32_t ndr_size_string_array(const char **a, uint32_t count, uint32_t flags) noexcept
{
	bool raw = (flags & NDR_FLAG_STR_RAW8) != 0;
	// Removed so that the switch can match the terminator flag alone; any further layout bit
	// within NDR_STRING_FLAGS gives 0.
	flags &= ~NDR_FLAG_STR_RAW8;
	uint32_t total = 0;
	switch (flags & NDR_STRING_FLAGS) {
	case NDR_FLAG_STR_NULLTERM:
		// Each of the count entries must be a real string, as null is not tested for. Raw "ab" and
		// "c" give 3 + 2 = 5 here and 3 under NOTERM; neither sum includes the closing empty
		// string or the separators that ndr_push_string_array writes.
		for (uint32_t i = 0; i < count; i++) {
			total += raw ? len32(strlen(a[i]) + 1) : len32(strlen_m_term(a[i]));
		}
		break;
	case NDR_FLAG_STR_NOTERM:
		for (uint32_t i = 0; i < count; i++) {
			total += raw ? len32(strlen(a[i])) : len32(strlen_m(a[i]));
		}
		break;
	default:
		return 0;
	}
	return total;
}
