// The DOS attribute record: the attributes as hexadecimal text, then (from
// version 1 on) the version and the binary information record.
//
//   "0x20\0" [uint16 version] [xattr_DosInfo arm of that version]
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include <cstdlib>
#include <cstring>

#include <korvi/gen/ndr_xattr.h>

#include "ndr/ndr_gen.h"

namespace {

char *attrib_hex_string(HPOOL_CTX *mem_ctx, const struct xattr_DOSATTRIB *r)
{
	switch (r->version) {
	case 1:
		return hpool_asprintf(mem_ctx, "0x%x", r->info.info1.attrib);
	case 0xFFFF:
		return hpool_asprintf(mem_ctx, "0x%x", r->info.compatinfoFFFF.attrib);
	case 2:
		return hpool_asprintf(mem_ctx, "0x%x", r->info.oldinfo2.attrib);
	case 3:
		if (r->info.info3.valid_flags & XATTR_DOSINFO_ATTRIB) {
			return hpool_asprintf(mem_ctx, "0x%x", r->info.info3.attrib);
		}
		break;
	default:
		break;
	}
	return hpool_strdup(mem_ctx, "");
}

} // namespace

enum ndr_err_code ndr_push_xattr_DOSATTRIB(struct ndr_push *ndr, int ndr_flags,
                                           const struct xattr_DOSATTRIB *r) noexcept
{
	if (ndr_flags & NDR_SCALARS) {
		char *text = attrib_hex_string(ndr, r);
		if (text == nullptr) {
			return ndr_push_error(ndr, NDR_ERR_ALLOC, "xattr_DOSATTRIB: no memory for the attribute text");
		}
		NDR_CHECK(ndr_push_align(ndr, 4));
		uint32_t saved = ndr->flags;
		ndr_set_flags(&ndr->flags, NDR_FLAG_STR_DOS | NDR_FLAG_STR_NULLTERM);
		enum ndr_err_code err = ndr_push_string(ndr, NDR_SCALARS, text);
		ndr->flags = saved;
		hpool_free(text);
		NDR_CHECK(err);
		if (r->version != 0xFFFF) {
			NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->version));
			NDR_CHECK(ndr_push_set_switch_value(ndr, &r->info, r->version));
			NDR_CHECK(ndr_push_xattr_DosInfo(ndr, NDR_SCALARS, &r->info));
		}
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_xattr_DOSATTRIB(struct ndr_pull *ndr, int ndr_flags, struct xattr_DOSATTRIB *r) noexcept
{
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_pull_align(ndr, 4));
		uint32_t saved = ndr->flags;
		ndr_set_flags(&ndr->flags, NDR_FLAG_STR_DOS | NDR_FLAG_STR_NULLTERM);
		enum ndr_err_code err = ndr_pull_string(ndr, NDR_SCALARS, &r->attrib_hex);
		ndr->flags = saved;
		NDR_CHECK(err);
		if (ndr->offset >= ndr->data_size) {
			// the text alone: an old record; a text that is no number
			// gives no attributes
			uint32_t attrib = 0;
			if (r->attrib_hex != nullptr) {
				char *end = nullptr;
				unsigned long v = strtoul(r->attrib_hex, &end, 16);
				if (end == r->attrib_hex || *end != '\0' || !korvi::narrow_to(v, &attrib)) {
					attrib = 0;
				}
			}
			r->version = 0xFFFF;
			r->info.compatinfoFFFF.attrib = attrib;
			return NDR_ERR_SUCCESS;
		}
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->version));
		if (r->version == 0xFFFF) {
			return ndr_pull_error(ndr, NDR_ERR_BAD_SWITCH, "ndr_pull_xattr_DOSATTRIB: invalid level 0x%02X",
			                      r->version);
		}
		NDR_CHECK(ndr_pull_set_switch_value(ndr, &r->info, r->version));
		NDR_CHECK(ndr_pull_xattr_DosInfo(ndr, NDR_SCALARS, &r->info));
	}
	return NDR_ERR_SUCCESS;
}

void ndr_print_xattr_DOSATTRIB(struct ndr_print *ndr, const char *name, const struct xattr_DOSATTRIB *r) noexcept
{
	ndr_print_struct(ndr, name, "xattr_DOSATTRIB");
	if (r == nullptr) {
		ndr_print_null(ndr);
		return;
	}
	ndr->depth++;
	char *text = (ndr->flags & NDR_FLAG_PRINT_SET_VALUES) ? attrib_hex_string(ndr, r)
	                                                      : hpool_strdup(ndr, r->attrib_hex ? r->attrib_hex : "");
	ndr_print_string(ndr, "attrib_hex", text);
	hpool_free(text);
	ndr_print_uint16(ndr, "version", r->version);
	ndr_print_set_switch_value(ndr, &r->info, r->version);
	ndr_print_xattr_DosInfo(ndr, "info", &r->info);
	ndr->depth--;
}
