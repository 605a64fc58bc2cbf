// Backup stream files: stream records back to back up to the end of the
// buffer, with no count anywhere. The records themselves are generated.
#include "ndr/ndr_backup_int.h"

#include "ndr/ndr_gen.h"

enum ndr_err_code ndr_push_bkup_NTBackupFile(struct ndr_push *ndr, int ndr_flags,
                                             const struct bkup_NTBackupFile *r) noexcept
{
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	if (ndr_flags & NDR_SCALARS) {
		if (r->num_stream != 0 && r->streams == NULL) {
			return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL [ref] pointer");
		}
		for (uint32_t i = 0; i < r->num_stream; i++) {
			NDR_CHECK(ndr_push_bkup_Win32StreamId(ndr, NDR_SCALARS, &r->streams[i]));
		}
	}
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_bkup_NTBackupFile(struct ndr_pull *ndr, int ndr_flags, struct bkup_NTBackupFile *r) noexcept
{
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	if (ndr_flags & NDR_SCALARS) {
		r->num_stream = 0;
		r->streams = NULL;
		NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
		// the array grows geometrically: one reallocation per record
		// would copy a file of many small records quadratically
		uint32_t capacity = 0;
		while (ndr->offset < ndr->data_size) {
			uint32_t n = r->num_stream + 1;
			if (n > capacity) {
				uint32_t want = capacity ? capacity * 2 : 4;
				NDR_PULL_CHARGE(ndr, (uint64_t)(want - capacity) * sizeof(struct bkup_Win32StreamId));
				struct bkup_Win32StreamId *grown = hpool_realloc_array(ndr->current_mem_ctx, r->streams,
				                                                       struct bkup_Win32StreamId, want);
				if (grown == NULL) {
					return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Alloc %u * %s failed: %s\n",
					                      (unsigned)n, "r->streams", __location__);
				}
				memset(grown + capacity, 0, (size_t)(want - capacity) * sizeof(*grown));
				r->streams = grown;
				capacity = want;
			}
			r->num_stream = n;
			NDR_CHECK(ndr_pull_bkup_Win32StreamId(ndr, NDR_SCALARS, &r->streams[n - 1]));
		}
	}
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}
