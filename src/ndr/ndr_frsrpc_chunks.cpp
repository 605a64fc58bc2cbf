// The chunk list of a replication packet: chunks back to back up to the
// end of the enclosing block, with no count and no padding, and the
// request push whose block size is the list's own size computed here
// rather than whatever the record's pkt_len holds.
#include "ndr/ndr_frsrpc_int.h"

#include "ndr/ndr_gen.h"
#include "util/blob/byteorder.h"

#include <cstring>

enum ndr_err_code ndr_push_frsrpc_CommPktChunkCtr(struct ndr_push *ndr, int ndr_flags,
                                                  const struct frsrpc_CommPktChunkCtr *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	if (ndr_flags & NDR_SCALARS) {
		if (r->num_chunks != 0 && r->chunks == NULL) {
			return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL [ref] pointer");
		}
		for (uint32_t i = 0; i < r->num_chunks; i++) {
			NDR_CHECK(ndr_push_frsrpc_CommPktChunk(ndr, NDR_SCALARS, &r->chunks[i]));
		}
	}
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_frsrpc_CommPktChunkCtr(struct ndr_pull *ndr, int ndr_flags,
                                                  struct frsrpc_CommPktChunkCtr *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	if (ndr_flags & NDR_SCALARS) {
		r->num_chunks = 0;
		r->chunks = NULL;
		NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
		// The list is counted before it is pulled, so that its array is
		// made once and holds no room the chunks do not take: a chunk is
		// its 2-byte type, the 4-byte length of its block and the block,
		// so at most one for every 6 bytes (a chunk cut short by the end
		// counts, and its pull fails).
		uint32_t count = 0;
		for (uint64_t at = ndr->offset; at < ndr->data_size; count++) {
			if (ndr->data_size - at < 6) {
				at = ndr->data_size;
				continue;
			}
			const uint8_t *len = ndr->data + at + 2;
			at += 6 + (uint64_t)((ndr->flags & NDR_FLAG_BIGENDIAN) ? korvi::load_be32(len) : korvi::load_le32(len));
		}
		uint32_t capacity = 0;
		while (ndr->offset < ndr->data_size) {
			uint32_t n = r->num_chunks + 1;
			if (n > capacity) {
				// the count, or twice the room where chunks take fewer
				// bytes than counted (a type wider than two bytes)
				uint32_t want = capacity == 0 ? count : capacity * 2;
				NDR_PULL_CHARGE(ndr, (uint64_t)(want - capacity) * sizeof(struct frsrpc_CommPktChunk));
				struct frsrpc_CommPktChunk *grown = hpool_realloc_array(
				        ndr->current_mem_ctx, r->chunks, struct frsrpc_CommPktChunk, want);
				if (grown == NULL) {
					return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Alloc %u * %s failed: %s\n",
					                      (unsigned)n, "r->chunks", __location__);
				}
				memset(grown + capacity, 0, (size_t)(want - capacity) * sizeof(*grown));
				r->chunks = grown;
				capacity = want;
			}
			r->num_chunks = n;
			NDR_CHECK(ndr_pull_frsrpc_CommPktChunk(ndr, NDR_SCALARS, &r->chunks[n - 1]));
		}
	}
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_frsrpc_FrsSendCommPktReq(struct ndr_push *ndr, int ndr_flags,
                                                    const struct frsrpc_FrsSendCommPktReq *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	uint32_t pkt_len = korvi::ndr::measured_size(ndr_size_frsrpc_CommPktChunkCtr(r->ctr, ndr->flags));
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 5));
		NDR_CHECK(ndr_push_frsrpc_CommPktMajor(ndr, NDR_SCALARS, r->major));
		NDR_CHECK(ndr_push_frsrpc_CommPktMinor(ndr, NDR_SCALARS, r->minor));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 1));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, pkt_len + 12));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, pkt_len));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 0));
		NDR_CHECK(ndr_push_unique_ptr(ndr, r->ctr));
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, 0));
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, 0));
		NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	}
	if ((ndr_flags & NDR_BUFFERS) && r->ctr != NULL) {
		if (pkt_len > INT32_MAX) {
			return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");
		}
		struct ndr_push *sub;
		NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 4, pkt_len));
		NDR_CHECK(ndr_push_frsrpc_CommPktChunkCtr(sub, NDR_SCALARS, r->ctr));
		NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 4, pkt_len));
	}
	return NDR_ERR_SUCCESS;
}
