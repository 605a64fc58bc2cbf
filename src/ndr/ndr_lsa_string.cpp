// The counted UTF-16 strings of the LSA and logon records. They are not a
// [string] (the text has no terminator on the wire, and its counts come in
// bytes from the record's own members), so the generator leaves them here.
//
// Wire form (alignment of a pointer):
//   uint16 length   2 x UTF-16 units, terminator not counted
//   uint16 size     lsa_String: = length; lsa_StringLarge: + 2 (terminator)
//   unique pointer
// deferred: uint3264 size/2, uint3264 offset 0, uint3264 length/2, units.
#include "ndr/gen_support/gen_support.h"
#include "ndr/ndr_gen.h"

#include <korvi/charset.h>
#include <korvi/gen/ndr_lsa.h>

namespace {

// The counts a push writes; with the terminator counted in the size for the
// large form. Texts beyond what 16 bits can count are refused, never cut.
enum ndr_err_code counted_units(struct ndr_push *ndr, const char *s, bool large, uint32_t *length, uint32_t *size)
{
	size_t units = s != nullptr ? strlen_m(s) : 0;
	size_t with_term = units + ((large && s != nullptr) ? 1 : 0);
	if (2 * with_term > UINT16_MAX) {
		return ndr_push_error(ndr, NDR_ERR_LENGTH, "counted string of %zu units does not fit", units);
	}
	*length = (uint32_t)units;
	*size = (uint32_t)with_term;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code push_counted(struct ndr_push *ndr, int ndr_flags, const char *s, bool large)
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	uint32_t length = 0, size = 0;
	NDR_CHECK(counted_units(ndr, s, large, &length, &size));
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 5));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)(2 * length)));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)(2 * size)));
		NDR_CHECK(ndr_push_unique_ptr(ndr, s));
		NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	}
	if ((ndr_flags & NDR_BUFFERS) && s != nullptr) {
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, size));
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, 0));
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, length));
		NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, s, length, 2, CHARSET_UTF16LE));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_counted(struct ndr_pull *ndr, int ndr_flags, uint16_t *r_length, uint16_t *r_size,
                               const char **r_string)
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
		NDR_CHECK(ndr_pull_charset(ndr, NDR_SCALARS, r_string, length, 2, CHARSET_UTF16LE));
		if (size != (uint32_t)*r_size / 2) {
			return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size - got %u expected %u\n", size,
			                      (uint32_t)*r_size / 2);
		}
		if (length != (uint32_t)*r_length / 2) {
			return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array length - got %u expected %u\n",
			                      length, (uint32_t)*r_length / 2);
		}
	}
	return NDR_ERR_SUCCESS;
}

void print_counted(struct ndr_print *ndr, const char *name, const char *type, uint16_t length, uint16_t size,
                   const char *s, bool large)
{
	ndr_print_struct(ndr, name, type);
	ndr->depth++;
	if (ndr->flags & NDR_FLAG_PRINT_SET_VALUES) {
		size_t units = s != nullptr ? strlen_m(s) : 0;
		length = (uint16_t)(2 * units);
		size = (uint16_t)(2 * (units + ((large && s != nullptr) ? 1 : 0)));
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

} // namespace

enum ndr_err_code ndr_push_lsa_String(struct ndr_push *ndr, int ndr_flags, const struct lsa_String *r) noexcept
{
	return push_counted(ndr, ndr_flags, r->string, false);
}

enum ndr_err_code ndr_pull_lsa_String(struct ndr_pull *ndr, int ndr_flags, struct lsa_String *r) noexcept
{
	return pull_counted(ndr, ndr_flags, &r->length, &r->size, &r->string);
}

void ndr_print_lsa_String(struct ndr_print *ndr, const char *name, const struct lsa_String *r) noexcept
{
	if (r == nullptr) {
		ndr_print_struct(ndr, name, "lsa_String");
		ndr_print_null(ndr);
		return;
	}
	print_counted(ndr, name, "lsa_String", r->length, r->size, r->string, false);
}

enum ndr_err_code ndr_push_lsa_StringLarge(struct ndr_push *ndr, int ndr_flags,
                                           const struct lsa_StringLarge *r) noexcept
{
	return push_counted(ndr, ndr_flags, r->string, true);
}

enum ndr_err_code ndr_pull_lsa_StringLarge(struct ndr_pull *ndr, int ndr_flags, struct lsa_StringLarge *r) noexcept
{
	return pull_counted(ndr, ndr_flags, &r->length, &r->size, &r->string);
}

void ndr_print_lsa_StringLarge(struct ndr_print *ndr, const char *name, const struct lsa_StringLarge *r) noexcept
{
	if (r == nullptr) {
		ndr_print_struct(ndr, name, "lsa_StringLarge");
		ndr_print_null(ndr);
		return;
	}
	print_counted(ndr, name, "lsa_StringLarge", r->length, r->size, r->string, true);
}
