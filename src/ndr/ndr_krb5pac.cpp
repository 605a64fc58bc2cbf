// The PAC buffer entry: its length is measured from the data (rounded up to
// 8 for the logon information), its data sits at an 8-byte boundary in a
// zero-padded area of the rounded size, and a decoded pull reads exactly the
// length the entry gives.
#include "ndr/ndr_gen.h"
#include <korvi/gen/ndr_krb5pac.h>
#include <korvi/charset.h>
#include <korvi/ndr.h>

#include "ndr/ndr_krb5pac_int.h"

namespace {

// Adding 7 and clearing the low three bits gives the next multiple of 8, and a multiple of 8 stays
// put: 52 becomes 59, then 56, while 56 becomes 63, then 56 again.
size_t round8(size_t n)
{
	return (n + 7) & ~(size_t)7;
}

// The length for the entry's header, used by the push and by a print that shows computed values.
// It reads r->info, so both callers test that pointer for null first.
uint32_t measured_size(const struct PAC_BUFFER *r)
{
	size_t size = ndr_size_PAC_INFO(r->info, r->type, 0);
	// Only the logon information counts its padding in the header. With 52 bytes of data it
	// announces 56, while another type announces 52, though its data area is still padded to 56.
	if (r->type == PAC_TYPE_LOGON_INFO) {
		size = round8(size);
	}
	// rounded up, a size near 4 GiB can pass 32 bits; such an info fails
	// its own push after the header, so the header only needs to stay large
	return size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
}

} // namespace

// The scalars pass writes the fixed header and the buffers pass writes the data it points to. The
// address in r->info links the two: ndr_push_relative_ptr1 registers it, and
// ndr_push_relative_ptr2_start looks up the same pointer. The caller's _ndr_size and _pad are
// ignored; the length is measured and the pad goes out as 0.
enum ndr_err_code ndr_push_PAC_BUFFER(struct ndr_push *ndr, int ndr_flags, const struct PAC_BUFFER *r) noexcept
{
	if ((ndr_flags & NDR_SCALARS) != 0) {
		NDR_CHECK(ndr_push_align(ndr, 4));
		NDR_CHECK(ndr_push_PAC_TYPE(ndr, NDR_SCALARS, r->type));
		// A missing data record has no size to measure.
		if (r->info == nullptr) {
			return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "PAC_BUFFER without info");
		}
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, measured_size(r)));
		uint32_t saved = ndr->flags;
		ndr_set_flags(&ndr->flags, NDR_FLAG_ALIGN8);
		NDR_CHECK(ndr_push_relative_ptr1(ndr, r->info));
		ndr->flags = saved;
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 0));
	}
	if ((ndr_flags & NDR_BUFFERS) != 0 && r->info != nullptr) {
		// The alignment flag has to be on before the relative pointer is resolved, because that
		// call fixes where the data begins.
		uint32_t saved = ndr->flags;
		ndr_set_flags(&ndr->flags, NDR_FLAG_ALIGN8);
		NDR_CHECK(ndr_push_relative_ptr2_start(ndr, r->info));
		// the measured size, padded to 8, in the engine's 32-bit sizes
		uint32_t area = 0;
		// Measured afresh and rounded for every type, unlike the header's length. Here a size
		// beyond 32 bits is an error, not a saturated value, since this number sets the real
		// extent of the data.
		if (!korvi::narrow_to(round8(ndr_size_PAC_INFO(r->info, r->type, 0)), &area)) {
			return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "PAC buffer too large");
		}
		struct ndr_push *sub = nullptr;
		NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 0, area));
		// The union does not say which arm it holds, so r->type must be attached to r->info on the
		// sub-stream before ndr_push_PAC_INFO runs.
		NDR_CHECK(ndr_push_set_switch_value(sub, r->info, r->type));
		NDR_CHECK(ndr_push_PAC_INFO(sub, NDR_SCALARS | NDR_BUFFERS, r->info));
		NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 0, area));
		NDR_CHECK(ndr_push_relative_ptr2_end(ndr, r->info));
		ndr->flags = saved;
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_PAC_BUFFER(struct ndr_pull *ndr, int ndr_flags, struct PAC_BUFFER *r) noexcept
{
	if ((ndr_flags & NDR_SCALARS) != 0) {
		NDR_CHECK(ndr_pull_align(ndr, 4));
		NDR_CHECK(ndr_pull_PAC_TYPE(ndr, NDR_SCALARS, &r->type));
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->_ndr_size));
		uint32_t saved = ndr->flags;
		ndr_set_flags(&ndr->flags, NDR_FLAG_ALIGN8);
		uint32_t ptr = 0;
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &ptr));
		// An offset of 0 means the entry has no data. Info is then null, which also makes the
		// buffers pass skip this entry.
		if (ptr != 0) {
			NDR_PULL_ALLOC(ndr, r->info);
			NDR_CHECK(ndr_pull_relative_ptr1(ndr, r->info, ptr));
		} else {
			r->info = nullptr;
		}
		ndr->flags = saved;
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->_pad));
	}
	if ((ndr_flags & NDR_BUFFERS) != 0 && r->info != nullptr) {
		uint32_t saved = ndr->flags;
		ndr_set_flags(&ndr->flags, NDR_FLAG_ALIGN8);
		// The data lies elsewhere in the stream. The position is kept so that reading can go on
		// behind the header once the data is decoded.
		uint32_t save_offset = ndr->offset;
		NDR_CHECK(ndr_pull_relative_ptr2(ndr, r->info));
		// What the data needs is allocated under r->info, so it lives as long as the info does;
		// the former context is put back below.
		HPOOL_CTX *mem_save = NDR_PULL_GET_MEM_CTX(ndr);
		NDR_PULL_SET_MEM_CTX(ndr, r->info);
		// The length is cast to ssize_t, which may have 32 bits, where anything above INT32_MAX
		// would turn negative.
		if ((uint64_t)r->_ndr_size > (uint64_t)INT32_MAX) {
			return ndr_pull_error(ndr, NDR_ERR_RANGE, "value out of range");
		}
		struct ndr_pull *sub = nullptr;
		NDR_CHECK(ndr_pull_subcontext_start(ndr, &sub, 0, (ssize_t)r->_ndr_size));
		NDR_CHECK(ndr_pull_set_switch_value(sub, r->info, r->type));
		NDR_CHECK(ndr_pull_PAC_INFO(sub, NDR_SCALARS | NDR_BUFFERS, r->info));
		NDR_CHECK(ndr_pull_subcontext_end(ndr, sub, 0, (ssize_t)r->_ndr_size));
		NDR_PULL_SET_MEM_CTX(ndr, mem_save);
		// Going back to save_offset would lose how far the data reached, so the furthest end is
		// recorded first.
		if (ndr->offset > ndr->relative_highest_offset) {
			ndr->relative_highest_offset = ndr->offset;
		}
		ndr->offset = save_offset;
		ndr->flags = saved;
	}
	return NDR_ERR_SUCCESS;
}

void ndr_print_PAC_BUFFER(struct ndr_print *ndr, const char *name, const struct PAC_BUFFER *r) noexcept
{
	ndr_print_struct(ndr, name, "PAC_BUFFER");
	if (r == nullptr) {
		ndr_print_null(ndr);
		return;
	}
	ndr->depth++;
	ndr_print_PAC_TYPE(ndr, "type", r->type);
	// With NDR_FLAG_PRINT_SET_VALUES the output shows the length a push would write, not the one
	// stored in the record. Without info there is nothing to measure, so the stored value stays.
	uint32_t size = r->_ndr_size;
	if ((ndr->flags & NDR_FLAG_PRINT_SET_VALUES) != 0 && r->info != nullptr) {
		size = measured_size(r);
	}
	ndr_print_uint32(ndr, "_ndr_size", size);
	ndr_print_ptr(ndr, "info", r->info);
	ndr->depth++;
	if (r->info != nullptr) {
		ndr_print_set_switch_value(ndr, r->info, r->type);
		ndr_print_PAC_INFO(ndr, "info", r->info);
	}
	ndr->depth--;
	ndr_print_uint32(ndr, "_pad", r->_pad);
	ndr->depth--;
}

enum ndr_err_code ndr_push_PAC_LOGON_NAME(struct ndr_push *ndr, int ndr_flags, const struct PAC_LOGON_NAME *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if ((ndr_flags & NDR_SCALARS) != 0) {
		// The size is always that of the name, whatever the record holds.
		size_t size = 2 * strlen_m(r->account_name);
		if (size > UINT16_MAX) {
			return ndr_push_error(ndr, NDR_ERR_RANGE, "PAC_LOGON_NAME account_name too long");
		}
		NDR_CHECK(ndr_push_align(ndr, 4));
		NDR_CHECK(ndr_push_NTTIME(ndr, NDR_SCALARS, r->logon_time));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)size));
		NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, r->account_name, (uint32_t)size, 1, CHARSET_UTF16LE));
		NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_PAC_LOGON_NAME(struct ndr_pull *ndr, int ndr_flags, struct PAC_LOGON_NAME *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if ((ndr_flags & NDR_SCALARS) != 0) {
		NDR_CHECK(ndr_pull_align(ndr, 4));
		NDR_CHECK(ndr_pull_NTTIME(ndr, NDR_SCALARS, &r->logon_time));
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->size));
		NDR_CHECK(ndr_pull_charset(ndr, NDR_SCALARS, &r->account_name, r->size, 1, CHARSET_UTF16LE));
		NDR_CHECK(ndr_pull_trailer_align(ndr, 4));
	}
	return NDR_ERR_SUCCESS;
}
