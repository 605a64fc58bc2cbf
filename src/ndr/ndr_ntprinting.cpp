// Hand-written parts of the print database's stored records
// (idl/ntprinting.idl): the string form and the printer record.
#include "ndr/ndr_gen.h"

#include <korvi/gen/ndr_ntprinting.h>
#include <korvi/ndr_ntprinting.h>

#include "ndr/ndr_ntprinting_int.h"

// The result carries the terminator flag plus exactly one character set. DOS is tested before
// RAW8, so a record with both bits set counts as DOS, and one with neither falls back to UTF8. No
// other bit of string_flags is passed on.
uint32_t ndr_ntprinting_string_flags(uint32_t string_flags) noexcept
{
	uint32_t flags = NDR_FLAG_STR_NULLTERM;
	if (string_flags & NDR_FLAG_STR_DOS) {
		flags |= NDR_FLAG_STR_DOS;
	} else if (string_flags & NDR_FLAG_STR_RAW8) {
		flags |= NDR_FLAG_STR_RAW8;
	} else {
		flags |= NDR_FLAG_STR_UTF8;
	}
	return flags;
}

// Scalars go out in two parts because the device mode sits between the info record and the
// entries; the pull reads in the same order. The entry count is not written, the zero after the
// last entry ends the list.
enum ndr_err_code ndr_push_ntprinting_printer(struct ndr_push *ndr, int ndr_flags,
                                              const struct ntprinting_printer *r) noexcept
{
	uint32_t save = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_ntprinting_printer_info(ndr, NDR_SCALARS, &r->info));
		NDR_CHECK(ndr_push_unique_ptr(ndr, r->devmode));
	}
	if ((ndr_flags & NDR_BUFFERS) && r->devmode != nullptr) {
		NDR_CHECK(ndr_push_ntprinting_devicemode(ndr, NDR_SCALARS | NDR_BUFFERS, r->devmode));
	}
	if (ndr_flags & NDR_SCALARS) {
		if (r->count > 0 && r->printer_data == nullptr) {
			return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array %s with %u elements",
			                      "printer_data", r->count);
		}
		for (uint32_t i = 0; i < r->count; i++) {
			NDR_CHECK(ndr_push_ntprinting_printer_data(ndr, NDR_SCALARS, &r->printer_data[i]));
		}
		// the end mark
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 0));
	}
	ndr->flags = save;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_ntprinting_printer(struct ndr_pull *ndr, int ndr_flags,
                                              struct ntprinting_printer *r) noexcept
{
	uint32_t save = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_pull_align(ndr, 5));
		NDR_CHECK(ndr_pull_ntprinting_printer_info(ndr, NDR_SCALARS, &r->info));
		uint32_t marker = 0;
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &marker));
		if (marker != 0) {
			NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
			NDR_PULL_ALLOC(ndr, r->devmode);
		} else {
			r->devmode = nullptr;
		}
	}
	if ((ndr_flags & NDR_BUFFERS) && r->devmode != nullptr) {
		// Whatever the device mode pulls should hang off r->devmode, so the memory context is
		// switched for this call and put back before the entries are read.
		HPOOL_CTX *mem = NDR_PULL_GET_MEM_CTX(ndr);
		NDR_PULL_SET_MEM_CTX(ndr, r->devmode);
		// Taken from the info record, so a call with NDR_BUFFERS alone needs info and devmode
		// filled by an earlier scalar pass.
		r->devmode->string_flags = r->info.string_flags;
		NDR_CHECK(ndr_pull_ntprinting_devicemode(ndr, NDR_SCALARS | NDR_BUFFERS, r->devmode));
		NDR_PULL_SET_MEM_CTX(ndr, mem);
	}
	if (ndr_flags & NDR_SCALARS) {
		NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
		// the list is uncounted: it grows geometrically, and every entry
		// takes more than its marker's four bytes, so the capacity stays
		// bounded by the data
		uint32_t cap = 4;
		r->count = 0;
		NDR_PULL_ALLOC_N(ndr, r->printer_data, cap);
		// Checks for four readable bytes without wrapping: with data_size 3 the subtraction would
		// give a huge limit. With 20 bytes, offset 16 still holds a marker and 17 ends the list,
		// so data without an end mark stops here too.
		while (ndr->data_size >= 4 && ndr->offset <= ndr->data_size - 4) {
			const uint8_t *p = ndr->data + ndr->offset;
			uint32_t next =
			        (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
			// The marker is only peeked at: a zero is consumed here, any other value stays in
			// place for the entry's own pull.
			if (next == 0) {
				ndr->offset += 4;
				break;
			}
			if (r->count == cap) {
				if (cap > UINT32_MAX / 2) {
					return ndr_pull_error(ndr, NDR_ERR_ALLOC, "too many printer data entries");
				}
				// Doubling adds cap entries, so just those are charged: going from 4 to 8 charges
				// four.
				NDR_PULL_CHARGE(ndr, (uint64_t)cap * sizeof(struct ntprinting_printer_data));
				struct ntprinting_printer_data *grown = hpool_realloc_array(
				        ndr->current_mem_ctx, r->printer_data, struct ntprinting_printer_data, cap * 2);
				if (grown == nullptr) {
					return NDR_ERR_ALLOC;
				}
				memset(grown + cap, 0, sizeof(*grown) * cap);
				r->printer_data = grown;
				cap *= 2;
			}
			struct ntprinting_printer_data *e = &r->printer_data[r->count];
			e->string_flags = r->info.string_flags;
			NDR_CHECK(ndr_pull_ntprinting_printer_data(ndr, NDR_SCALARS, e));
			// Counted after the pull succeeded, so count covers whole entries only.
			r->count++;
		}
		NDR_CHECK(ndr_pull_trailer_align(ndr, 5));
	}
	ndr->flags = save;
	return NDR_ERR_SUCCESS;
}
