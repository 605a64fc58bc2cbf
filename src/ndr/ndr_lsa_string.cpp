// The counted strings of the LSA and logon records. They are not a [string]
// (the text has no terminator on the wire, and its counts come in bytes
// from the record's own members), so the generator leaves them here.
//
// Wire form (alignment of a pointer):
//   uint16 length   bytes of the text, terminator not counted
//   uint16 size     = length; the large forms add one unit (terminator)
//   unique pointer
// deferred: uint3264 size/unit, uint3264 offset 0, uint3264 length/unit,
// then the units: UTF-16 (2 bytes) or the DOS charset (1 byte).
// lsa_BinaryString's push is here too: its counts come from the caller,
// so it refuses a length beyond the size its array holds.
#include "ndr/gen_support/gen_support.h"
#include "ndr/ndr_gen.h"

#include <korvi/charset.h>

#include <algorithm>
#include <korvi/gen/ndr_lsa.h>

namespace {

// How one of the four string types goes on the wire.
struct counted_form {
	const char *type;
	uint8_t unit;      // bytes per unit on the wire
	charset_t charset; // the wire charset
	bool large;        // the size counts a terminator
};

constexpr counted_form utf16_form = {"lsa_String", 2, CHARSET_UTF16LE, false};
constexpr counted_form utf16_large_form = {"lsa_StringLarge", 2, CHARSET_UTF16LE, true};
constexpr counted_form dos_form = {"lsa_AsciiString", 1, CHARSET_DOS, false};
constexpr counted_form dos_large_form = {"lsa_AsciiStringLarge", 1, CHARSET_DOS, true};

// The counts a push writes; with the terminator counted in the size for the
// large forms. Texts beyond what the 16-bit byte counts hold (32,767 UTF-16
// units, 65,535 bytes) are refused, never cut.
enum ndr_err_code counted_units(struct ndr_push *ndr, const char *s, const counted_form &f, uint32_t *length,
                                uint32_t *size)
{
	size_t units = s != nullptr ? strlen_m(s) : 0;
	size_t with_term = units + ((f.large && s != nullptr) ? 1 : 0);
	if (f.unit * with_term > UINT16_MAX || !korvi::narrow_to(units, length) || !korvi::narrow_to(with_term, size)) {
		return ndr_push_error(ndr, NDR_ERR_LENGTH, "counted string of %zu units does not fit", units);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code push_counted(struct ndr_push *ndr, int ndr_flags, const char *s, const counted_form &f)
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	uint32_t length = 0, size = 0;
	NDR_CHECK(counted_units(ndr, s, f, &length, &size));
	// the byte counts were checked against their 16 bits with the units
	uint16_t length_bytes = 0, size_bytes = 0;
	if (!korvi::narrow_to(f.unit * length, &length_bytes) || !korvi::narrow_to(f.unit * size, &size_bytes)) {
		return ndr_push_error(ndr, NDR_ERR_LENGTH, "counted string of %u units does not fit", length);
	}
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 5));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, length_bytes));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, size_bytes));
		NDR_CHECK(ndr_push_unique_ptr(ndr, s));
		NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	}
	if ((ndr_flags & NDR_BUFFERS) && s != nullptr) {
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, size));
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, 0));
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, length));
		NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, s, length, f.unit, f.charset));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_counted(struct ndr_pull *ndr, int ndr_flags, const counted_form &f, uint16_t *r_length,
                               uint16_t *r_size, const char **r_string)
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		uint32_t ptr = 0;
		NDR_CHECK(ndr_pull_align(ndr, 5));
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, r_length));
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, r_size));
		NDR_CHECK(korvi::ndr::gen::pull_generic_ptr(ndr, &ptr));
		*r_string = ptr != 0 ? korvi::ndr::gen::pending_string : nullptr;
		NDR_CHECK(ndr_pull_trailer_align(ndr, 5));
	}
	if ((ndr_flags & NDR_BUFFERS) && *r_string != nullptr) {
		uint32_t size = 0, length = 0;
		NDR_CHECK(korvi::ndr::pull_string_counts(ndr, &size, &length));
		if (length > size) {
			return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE,
			                      "Bad array size %u should exceed array length %u", size, length);
		}
		NDR_CHECK(ndr_pull_charset(ndr, NDR_SCALARS, r_string, length, f.unit, f.charset));
		if (size != (uint32_t)*r_size / f.unit) {
			return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size - got %u expected %u\n", size,
			                      (uint32_t)*r_size / f.unit);
		}
		if (length != (uint32_t)*r_length / f.unit) {
			return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array length - got %u expected %u\n",
			                      length, (uint32_t)*r_length / f.unit);
		}
	}
	return NDR_ERR_SUCCESS;
}

void print_counted(struct ndr_print *ndr, const char *name, const counted_form &f, uint16_t length, uint16_t size,
                   const char *s)
{
	if (name == nullptr) {
		name = f.type;
	}
	ndr_print_struct(ndr, name, f.type);
	ndr->depth++;
	if (ndr->flags & NDR_FLAG_PRINT_SET_VALUES) {
		size_t units = s != nullptr ? strlen_m(s) : 0;
		// a text too long for the counts is refused by the push; shown saturated
		length = (uint16_t)std::min<size_t>(f.unit * units, UINT16_MAX);
		size = (uint16_t)std::min<size_t>(f.unit * (units + ((f.large && s != nullptr) ? 1 : 0)), UINT16_MAX);
	}
	ndr_print_uint16(ndr, "length", length);
	ndr_print_uint16(ndr, "size", size);
	ndr_print_ptr(ndr, "string", s);
	ndr->depth++;
	if (s != nullptr) {
		ndr_print_string(ndr, "string", s);
	}
	ndr->depth--;
	ndr->depth--;
}

template <typename T>
void print_record(struct ndr_print *ndr, const char *name, const counted_form &f, const T *r)
{
	if (r == nullptr) {
		ndr_print_struct(ndr, name, f.type);
		ndr_print_null(ndr);
		return;
	}
	print_counted(ndr, name, f, r->length, r->size, r->string);
}

} // namespace

enum ndr_err_code ndr_push_lsa_String(struct ndr_push *ndr, int ndr_flags, const struct lsa_String *r) noexcept
{
	return push_counted(ndr, ndr_flags, r->string, utf16_form);
}

enum ndr_err_code ndr_pull_lsa_String(struct ndr_pull *ndr, int ndr_flags, struct lsa_String *r) noexcept
{
	return pull_counted(ndr, ndr_flags, utf16_form, &r->length, &r->size, &r->string);
}

void ndr_print_lsa_String(struct ndr_print *ndr, const char *name, const struct lsa_String *r) noexcept
{
	print_record(ndr, name, utf16_form, r);
}

enum ndr_err_code ndr_push_lsa_StringLarge(struct ndr_push *ndr, int ndr_flags,
                                           const struct lsa_StringLarge *r) noexcept
{
	return push_counted(ndr, ndr_flags, r->string, utf16_large_form);
}

enum ndr_err_code ndr_pull_lsa_StringLarge(struct ndr_pull *ndr, int ndr_flags, struct lsa_StringLarge *r) noexcept
{
	return pull_counted(ndr, ndr_flags, utf16_large_form, &r->length, &r->size, &r->string);
}

void ndr_print_lsa_StringLarge(struct ndr_print *ndr, const char *name, const struct lsa_StringLarge *r) noexcept
{
	print_record(ndr, name, utf16_large_form, r);
}

enum ndr_err_code ndr_push_lsa_AsciiString(struct ndr_push *ndr, int ndr_flags,
                                           const struct lsa_AsciiString *r) noexcept
{
	return push_counted(ndr, ndr_flags, r->string, dos_form);
}

enum ndr_err_code ndr_pull_lsa_AsciiString(struct ndr_pull *ndr, int ndr_flags, struct lsa_AsciiString *r) noexcept
{
	return pull_counted(ndr, ndr_flags, dos_form, &r->length, &r->size, &r->string);
}

void ndr_print_lsa_AsciiString(struct ndr_print *ndr, const char *name, const struct lsa_AsciiString *r) noexcept
{
	print_record(ndr, name, dos_form, r);
}

enum ndr_err_code ndr_push_lsa_AsciiStringLarge(struct ndr_push *ndr, int ndr_flags,
                                                const struct lsa_AsciiStringLarge *r) noexcept
{
	return push_counted(ndr, ndr_flags, r->string, dos_large_form);
}

enum ndr_err_code ndr_pull_lsa_AsciiStringLarge(struct ndr_pull *ndr, int ndr_flags,
                                                struct lsa_AsciiStringLarge *r) noexcept
{
	return pull_counted(ndr, ndr_flags, dos_large_form, &r->length, &r->size, &r->string);
}

void ndr_print_lsa_AsciiStringLarge(struct ndr_print *ndr, const char *name,
                                    const struct lsa_AsciiStringLarge *r) noexcept
{
	print_record(ndr, name, dos_large_form, r);
}

// The caller's size is the capacity of its array in bytes: a length beyond
// it would read past what the caller holds, and the peer would refuse it.
enum ndr_err_code ndr_push_lsa_BinaryString(struct ndr_push *ndr, int ndr_flags,
                                            const struct lsa_BinaryString *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	uint32_t size = r->size / 2, length = r->length / 2;
	if (length > size) {
		return ndr_push_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size %u should exceed array length %u", size,
		                      length);
	}
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 5));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->length));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->size));
		NDR_CHECK(ndr_push_unique_ptr(ndr, r->array));
		NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	}
	if ((ndr_flags & NDR_BUFFERS) && r->array != nullptr) {
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, size));
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, 0));
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, length));
		for (uint32_t i = 0; i < length; i++) {
			NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->array[i]));
		}
	}
	return NDR_ERR_SUCCESS;
}
