// Registry policy files: the header, then entries up to the end of the
// data with no count. The header and entry records are generated.
#include "ndr/ndr_preg_int.h"

#include "ndr/ndr_gen.h"

enum ndr_err_code ndr_push_preg_file(struct ndr_push *ndr, int ndr_flags, const struct preg_file *r) noexcept
{
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	if (ndr_flags & NDR_SCALARS) {
		if (r->num_entries != 0 && r->entries == NULL) {
			return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array entries with %u elements",
			                      (unsigned)r->num_entries);
		}
		NDR_CHECK(ndr_push_align(ndr, 4));
		NDR_CHECK(ndr_push_preg_header(ndr, NDR_SCALARS, &r->header));
		for (uint32_t i = 0; i < r->num_entries; i++) {
			NDR_CHECK(ndr_push_preg_entry(ndr, NDR_SCALARS, &r->entries[i]));
		}
		NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	}
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_preg_file(struct ndr_pull *ndr, int ndr_flags, struct preg_file *r) noexcept
{
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_pull_align(ndr, 4));
		NDR_CHECK(ndr_pull_preg_header(ndr, NDR_SCALARS, &r->header));
		NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
		r->num_entries = 0;
		uint32_t capacity = 4;
		NDR_PULL_CHARGE(ndr, capacity * sizeof(struct preg_entry));
		r->entries = hpool_zero_array(ndr->current_mem_ctx, struct preg_entry, capacity);
		if (r->entries == NULL) {
			return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Alloc %u * %s failed: %s\n", 0u, "r->entries",
			                      __location__);
		}
		// 12 bytes, not the 24 of the smallest entry: a shorter tail is
		// left unread, a longer one must be an entry and fails if it is not.
		// The array grows geometrically, since one reallocation per entry
		// would copy a file of many small entries quadratically.
		while ((uint64_t)ndr->offset + 12 <= ndr->data_size) {
			uint32_t n = r->num_entries + 1;
			if (n > capacity) {
				if (capacity > UINT32_MAX / 2) {
					return NDR_ERR_ALLOC;
				}
				uint32_t want = capacity * 2;
				NDR_PULL_CHARGE(ndr, (uint64_t)(want - capacity) * sizeof(struct preg_entry));
				struct preg_entry *grown =
				        hpool_realloc_array(ndr->current_mem_ctx, r->entries, struct preg_entry, want);
				if (grown == NULL) {
					return NDR_ERR_ALLOC;
				}
				memset(grown + capacity, 0, (size_t)(want - capacity) * sizeof(*grown));
				r->entries = grown;
				capacity = want;
			}
			NDR_CHECK(ndr_pull_preg_entry(ndr, NDR_SCALARS, &r->entries[n - 1]));
			r->num_entries = n;
		}
		NDR_CHECK(ndr_pull_trailer_align(ndr, 4));
	}
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}
