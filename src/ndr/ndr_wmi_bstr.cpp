// The two wire forms of the WMI string: the counted form of the exported
// routines, and the conformant form (size, marker, offset, length, the
// terminated units) that every WMI call carries.
#include "ndr/ndr_wmi_int.h"

#include "ndr/ndr_gen.h"

#include <cstring>

enum ndr_err_code ndr_push_BSTR(struct ndr_push *ndr, int ndr_flags, const struct BSTR *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (r->text == NULL) {
		return ndr_push_error(ndr, NDR_ERR_CHARCNV, "Bad character conversion");
	}
	size_t len = strlen(r->text);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	if (len > UINT32_MAX / 2) {
		return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");
	}
	NDR_CHECK(ndr_push_align(ndr, 4));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 0x72657355));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, (uint32_t)len));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, (uint32_t)(2 * len)));
	uint32_t saved = ndr->flags;
	ndr->flags |= NDR_FLAG_STR_SIZE4 | NDR_FLAG_STR_NOTERM;
	enum ndr_err_code err = ndr_push_string(ndr, NDR_SCALARS, r->text);
	ndr->flags = saved;
	return err;
}

enum ndr_err_code ndr_pull_BSTR(struct ndr_pull *ndr, int ndr_flags, struct BSTR *r) noexcept
{
	(void)ndr;
	(void)ndr_flags;
	(void)r;
	return NDR_ERR_BAD_SWITCH;
}

void ndr_print_BSTR(struct ndr_print *ndr, const char *name, const struct BSTR *r) noexcept
{
	if (r == NULL || r->text == NULL) {
		ndr->print(ndr, "%-25s: BSTR(NULL)", name);
		return;
	}
	ndr->print(ndr, "%-25s: BSTR(\"%s\")", name, r->text);
}

enum ndr_err_code ndr_push_wmi_BSTR(struct ndr_push *ndr, int ndr_flags, const struct BSTR *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t units = ndr_charset_length(r->text, CHARSET_UTF16LE);
	NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, units));
	NDR_CHECK(ndr_push_align(ndr, 4));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 0x72657355));
	NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, 0));
	NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, units));
	if (units != 0) {
		NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, r->text, units, 2, CHARSET_UTF16LE));
	}
	return ndr_push_trailer_align(ndr, 4);
}

enum ndr_err_code ndr_pull_wmi_BSTR(struct ndr_pull *ndr, int ndr_flags, struct BSTR *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t size;
	uint32_t offset;
	uint32_t length;
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &size));
	NDR_CHECK(ndr_pull_align(ndr, 4));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->marker));
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &offset));
	if (offset != 0) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "non-zero array offset %u\n", (unsigned)offset);
	}
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &length));
	if (length > size) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size %u should exceed array length %u",
		                      (unsigned)size, (unsigned)length);
	}
	NDR_CHECK(ndr_check_string_terminator(ndr, length, 2));
	NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
	NDR_CHECK(ndr_pull_charset(ndr, NDR_SCALARS, &r->text, length, 2, CHARSET_UTF16LE));
	return ndr_pull_trailer_align(ndr, 4);
}

void ndr_print_wmi_BSTR(struct ndr_print *ndr, const char *name, const struct BSTR *r) noexcept
{
	ndr_print_BSTR(ndr, name, r);
}
