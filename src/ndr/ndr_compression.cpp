// Compressed NDR sub-contexts: MSZIP (raw deflate chunks of at most 32 KiB
// marked "CK", each chunk's plain text the dictionary of the next) and
// XPRESS (plain LZ77 blocks of at most 64 KiB). The engine's compression
// entry points run these routines (gen_support/compression_hooks.cpp).
#include "ndr/gen_support/gen_support.h"
#include "ndr/ndr_gen.h"

#include <korvi/debug.h>
#include <korvi/lzxpress.h>

#include <zlib.h>

#include <cstring>

namespace {

constexpr uint32_t mszip_max = 0x8000;
constexpr uint32_t xpress_max = 0x10000;

// Chunk headers follow each other without alignment.
enum ndr_err_code pull_u32(struct ndr_pull *ndr, uint32_t *v)
{
	uint32_t save = ndr->flags;
	ndr->flags |= NDR_FLAG_NOALIGN;
	enum ndr_err_code err = ndr_pull_uint32(ndr, NDR_SCALARS, v);
	ndr->flags = save;
	return err;
}

enum ndr_err_code push_u32(struct ndr_push *ndr, uint32_t v)
{
	uint32_t save = ndr->flags;
	ndr->flags |= NDR_FLAG_NOALIGN;
	enum ndr_err_code err = ndr_push_uint32(ndr, NDR_SCALARS, v);
	ndr->flags = save;
	return err;
}

// zlib's memory comes from the context it works under and goes with it.
voidpf z_alloc(voidpf opaque, uInt items, uInt size)
{
	return _hpool_zero_array(opaque, size, items, "zlib");
}

// Inflating: zlib's state is memory the pull makes, paid from the budget of
// the decompressed stream.
voidpf z_alloc_pull(voidpf opaque, uInt items, uInt size)
{
	auto *ndr = static_cast<struct ndr_pull *>(opaque);
	if (korvi::ndr::pull_charge(ndr, (uint64_t)items * size, __location__) != NDR_ERR_SUCCESS) {
		return nullptr;
	}
	return _hpool_zero_array(opaque, size, items, "zlib");
}

void z_free(voidpf, voidpf address)
{
	hpool_free(address);
}

// A chunk whose plain bytes would pass the announced length: refused before
// the buffer grows past what the budget paid for.
enum ndr_err_code chunk_fits(struct ndr_pull *ndrpull, struct ndr_push *ndrpush, uint32_t plain_size, uint32_t want)
{
	if (plain_size > want - ndrpush->offset) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION,
		                      "Bad uncompressed_len: chunk of %u past [%u] at %u (PULL)", plain_size, want,
		                      ndrpush->offset);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_mszip_chunk(struct ndr_pull *ndrpull, struct ndr_pull *payer, struct ndr_push *ndrpush,
                                   z_stream *z, uint32_t want, bool *last)
{
	uint32_t plain_size, comp_size;
	NDR_CHECK(pull_u32(ndrpull, &plain_size));
	if (plain_size > mszip_max) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION,
		                      "Bad MSZIP plain chunk size %08X > 0x00008000 (PULL)", plain_size);
	}
	NDR_CHECK(pull_u32(ndrpull, &comp_size));
	DEBUG(9, ("MSZIP plain_chunk_size: %08X (%u) comp_chunk_size: %08X (%u)\n", plain_size, plain_size, comp_size,
	          comp_size));
	uint32_t comp_ofs = ndrpull->offset;
	NDR_CHECK(ndr_pull_advance(ndrpull, comp_size));
	const uint8_t *comp = ndrpull->data + comp_ofs;
	NDR_CHECK(chunk_fits(ndrpull, ndrpush, plain_size, want));
	uint32_t plain_ofs = ndrpush->offset;
	NDR_CHECK(ndr_push_zero(ndrpush, plain_size));
	if (comp_size < 2) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "Bad MSZIP comp chunk size %u < 2 (PULL)",
		                      comp_size);
	}
	if (comp[0] != 'C' || comp[1] != 'K') {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "Bad MSZIP invalid prefix [%c%c] != [CK]", comp[0],
		                      comp[1]);
	}
	z->next_in = const_cast<Bytef *>(comp + 2);
	z->avail_in = comp_size - 2;
	z->next_out = ndrpush->data + plain_ofs;
	z->avail_out = plain_size;
	int ret;
	if (z->opaque == nullptr) {
		z->zalloc = z_alloc_pull;
		z->zfree = z_free;
		z->opaque = payer;
		ret = inflateInit2(z, -MAX_WBITS);
		if (ret != Z_OK) {
			return ndr_pull_error(ndrpull, ret == Z_MEM_ERROR ? NDR_ERR_ALLOC : NDR_ERR_COMPRESSION,
			                      "Bad inflateInit2 error %s(%d) (PULL)", zError(ret), ret);
		}
	}
	do {
		ret = inflate(z, Z_BLOCK);
	} while (ret == Z_OK);
	if (ret != Z_STREAM_END) {
		// (the window comes from the budget on the first block)
		return ndr_pull_error(ndrpull, ret == Z_MEM_ERROR ? NDR_ERR_ALLOC : NDR_ERR_COMPRESSION,
		                      "Bad inflate(Z_BLOCK) error %s(%d) (PULL)", zError(ret), ret);
	}
	if (z->avail_in != 0) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "MSZIP not all avail_in[%u] bytes consumed (PULL)",
		                      z->avail_in);
	}
	if (z->avail_out != 0) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "MSZIP not all avail_out[%u] bytes consumed (PULL)",
		                      z->avail_out);
	}
	if (plain_size < mszip_max || ndrpull->offset >= ndrpull->data_size ||
	    ndrpull->data_size - ndrpull->offset <= 4) {
		*last = true;
	}
	ret = inflateReset(z);
	if (ret != Z_OK) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "Bad inflateReset error %s(%d) (PULL)", zError(ret),
		                      ret);
	}
	ret = inflateSetDictionary(z, ndrpush->data + plain_ofs, plain_size);
	if (ret != Z_OK) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "Bad inflateSetDictionary error %s(%d) (PULL)",
		                      zError(ret), ret);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_xpress_chunk(struct ndr_pull *ndrpull, struct ndr_push *ndrpush, uint32_t want, bool *last)
{
	uint32_t plain_size, comp_size;
	NDR_CHECK(pull_u32(ndrpull, &plain_size));
	if (plain_size > xpress_max) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION,
		                      "Bad XPRESS plain chunk size %08X > 0x00010000 (PULL)", plain_size);
	}
	NDR_CHECK(pull_u32(ndrpull, &comp_size));
	uint32_t comp_ofs = ndrpull->offset;
	NDR_CHECK(ndr_pull_advance(ndrpull, comp_size));
	NDR_CHECK(chunk_fits(ndrpull, ndrpush, plain_size, want));
	uint32_t plain_ofs = ndrpush->offset;
	NDR_CHECK(ndr_push_zero(ndrpush, plain_size));
	DEBUG(9, ("XPRESS plain_chunk_size: %08X (%u) comp_chunk_size: %08X (%u)\n", plain_size, plain_size, comp_size,
	          comp_size));
	ssize_t ret = lzxpress_decompress(ndrpull->data + comp_ofs, comp_size, ndrpush->data + plain_ofs, plain_size);
	if (ret < 0) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "XPRESS lzxpress_decompress() returned %zd\n",
		                      ret);
	}
	// a chunk that decompresses short leaves the rest of its plain bytes
	// zero, as they were appended
	if (plain_size < xpress_max || ndrpull->offset >= ndrpull->data_size ||
	    ndrpull->data_size - ndrpull->offset <= 4) {
		*last = true;
	}
	return NDR_ERR_SUCCESS;
}

// Ends a decompression stream on every way out of pull_start; its memory
// would otherwise stay with the sub-context until the whole pull ends.
struct inflate_guard {
	z_stream *z;
	~inflate_guard()
	{
		if (z->opaque != nullptr) {
			inflateEnd(z);
		}
	}
};

enum ndr_err_code pull_start(struct ndr_pull *subndr, struct ndr_pull **_comndr, int alg, ssize_t decompressed_len)
{
	if (alg != 2 && alg != 3) {
		return ndr_pull_error(subndr, NDR_ERR_COMPRESSION, "Bad compression algorithm %d (PULL)", alg);
	}
	if (decompressed_len < 0 || decompressed_len >= UINT32_MAX) {
		return ndr_pull_error(subndr, NDR_ERR_COMPRESSION, "Bad uncompressed_len %lld (PULL)",
		                      (long long)decompressed_len);
	}
	// The plain bytes and what is pulled from them are paid by a budget of
	// their own, counted on the plain length as an input of that length
	// would be, and reserved from the pull's compressed cap: the few input
	// bytes that carry them cannot pay for a ratio the codecs reach on
	// repetitive data, and a bomb stops at the cap.
	uint32_t want = (uint32_t)decompressed_len;
	struct ndr_pull *owner = korvi::ndr::pull_budget_owner(subndr);
	uint64_t budget = (uint64_t)want * NDR_PULL_BUDGET_FACTOR + NDR_PULL_BUDGET_BASE;
	if (budget > owner->compressed_left) {
		budget = owner->compressed_left;
	}
	// (the buffer holds a byte more, and at least the 2 KiB a new push
	// context grows to first)
	uint64_t plain_cost = (uint64_t)want + 2048 + sizeof(struct ndr_push) + NDR_PULL_BLOCK_COST;
	if (plain_cost + sizeof(struct ndr_pull) + NDR_PULL_BLOCK_COST > budget) {
		return ndr_pull_error(subndr, NDR_ERR_ALLOC,
		                      "Compressed sub-context of %u plain bytes exceeds the pull's compressed cap "
		                      "(%llu left) (%s)",
		                      want, (unsigned long long)owner->compressed_left, __location__);
	}
	// (a context that counts the windows a caller opens on it, as every
	// pull context the library makes)
	struct ndr_pull *comndr = korvi::ndr::pull_new(subndr);
	if (comndr == nullptr) {
		return NDR_ERR_ALLOC;
	}
	owner->compressed_left -= budget;
	comndr->budget_owner = comndr;
	comndr->budget_left = budget - sizeof(struct ndr_pull) - NDR_PULL_BLOCK_COST;
	comndr->compressed_left = 0;
	comndr->flags = subndr->flags;
	comndr->current_mem_ctx = subndr->current_mem_ctx;
	NDR_CHECK(korvi::ndr::pull_charge(comndr, plain_cost - NDR_PULL_BLOCK_COST, __location__));
	// the plain bytes are the stream's own, kept with it wherever it goes
	struct ndr_push *ndrpush = ndr_push_init_ctx(comndr);
	if (ndrpush == nullptr) {
		return NDR_ERR_ALLOC;
	}
	NDR_CHECK(ndr_push_expand(ndrpush, want));
	z_stream z;
	memset(&z, 0, sizeof(z));
	inflate_guard guard{&z};
	bool last = false;
	while (!last) {
		if (alg == 2) {
			NDR_CHECK(pull_mszip_chunk(subndr, comndr, ndrpush, &z, want, &last));
		} else {
			NDR_CHECK(pull_xpress_chunk(subndr, ndrpush, want, &last));
		}
	}
	DATA_BLOB plain = ndr_push_blob(ndrpush);
	if (plain.length != want) {
		return ndr_pull_error(subndr, NDR_ERR_COMPRESSION, "Bad uncompressed_len [%zu] != [%u](0x%08X) (PULL)",
		                      plain.length, want, want);
	}
	comndr->data = plain.data;
	comndr->data_size = (uint32_t)plain.length;
	comndr->offset = 0;
	*_comndr = comndr;
	return NDR_ERR_SUCCESS;
}

// What the decompressed stream did not spend goes back to the cap.
enum ndr_err_code pull_end(struct ndr_pull *subndr, struct ndr_pull *comndr, int, ssize_t)
{
	if (comndr != nullptr && comndr->budget_owner == comndr) {
		korvi::ndr::pull_budget_owner(subndr)->compressed_left += comndr->budget_left;
		comndr->budget_left = 0;
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code push_start(struct ndr_push *subndr, struct ndr_push **_uncomndr, int alg, ssize_t)
{
	if (alg != 2 && alg != 3) {
		return ndr_push_error(subndr, NDR_ERR_COMPRESSION, "Bad compression algorithm %d (PUSH)", alg);
	}
	struct ndr_push *uncomndr = ndr_push_init_ctx(subndr);
	if (uncomndr == nullptr) {
		return NDR_ERR_ALLOC;
	}
	uncomndr->flags = subndr->flags;
	*_uncomndr = uncomndr;
	return NDR_ERR_SUCCESS;
}

// Writes the compressed size over its placeholder at pos.
void patch_size(struct ndr_push *ndrpush, uint32_t pos, uint32_t size)
{
	uint32_t save = ndrpush->offset;
	ndrpush->offset = pos;
	push_u32(ndrpush, size);
	ndrpush->offset = save;
}

enum ndr_err_code push_mszip_chunk(struct ndr_push *ndrpush, struct ndr_pull *ndrpull, z_stream *z, bool *last)
{
	uint32_t left = ndrpull->data_size - ndrpull->offset;
	uint32_t plain_size = left < mszip_max ? left : mszip_max;
	const uint8_t *plain = ndrpull->data + ndrpull->offset;
	NDR_CHECK(ndr_pull_advance(ndrpull, plain_size));
	if (plain_size < mszip_max) {
		*last = true;
	}
	NDR_CHECK(push_u32(ndrpush, plain_size));
	uint32_t size_pos = ndrpush->offset;
	NDR_CHECK(push_u32(ndrpush, 0xFEFEFEFE));
	NDR_CHECK(ndr_push_expand(ndrpush, 0x800e));
	uint8_t *comp = ndrpush->data + ndrpush->offset;
	comp[0] = 'C';
	comp[1] = 'K';
	z->next_in = const_cast<Bytef *>(plain);
	z->avail_in = plain_size;
	z->next_out = comp + 2;
	z->avail_out = 0x800c;
	int ret;
	if (z->opaque == nullptr) {
		z->zalloc = z_alloc;
		z->zfree = z_free;
		z->opaque = ndrpull;
		ret = deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
		if (ret != Z_OK) {
			return ndr_push_error(ndrpush, NDR_ERR_COMPRESSION, "Bad deflateInit2 error %s(%d) (PUSH)",
			                      zError(ret), ret);
		}
	}
	do {
		ret = deflate(z, Z_FINISH);
	} while (ret == Z_OK);
	if (ret != Z_STREAM_END) {
		return ndr_push_error(ndrpush, NDR_ERR_COMPRESSION, "Bad delate(Z_BLOCK) error %s(%d) (PUSH)",
		                      zError(ret), ret);
	}
	if (z->avail_in != 0) {
		return ndr_push_error(ndrpush, NDR_ERR_COMPRESSION, "MSZIP not all avail_in[%u] bytes consumed (PUSH)",
		                      z->avail_in);
	}
	uint32_t comp_size = 0x800c - z->avail_out + 2;
	ret = deflateReset(z);
	if (ret != Z_OK) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "Bad deflateReset error %s(%d) (PULL)", zError(ret),
		                      ret);
	}
	ret = deflateSetDictionary(z, plain, plain_size);
	if (ret != Z_OK) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "Bad deflateSetDictionary error %s(%d) (PULL)",
		                      zError(ret), ret);
	}
	patch_size(ndrpush, size_pos, comp_size);
	DEBUG(9, ("MSZIP comp plain_chunk_size: %08X (%u) comp_chunk_size: %08X (%u)\n", plain_size, plain_size,
	          comp_size, comp_size));
	ndrpush->offset += comp_size;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code push_xpress_chunk(struct ndr_push *ndrpush, struct ndr_pull *ndrpull, bool *last)
{
	uint32_t left = ndrpull->data_size - ndrpull->offset;
	uint32_t plain_size = left < xpress_max ? left : xpress_max;
	const uint8_t *plain = ndrpull->data + ndrpull->offset;
	NDR_CHECK(ndr_pull_advance(ndrpull, plain_size));
	if (plain_size < xpress_max) {
		*last = true;
	}
	NDR_CHECK(push_u32(ndrpush, plain_size));
	uint32_t size_pos = ndrpush->offset;
	NDR_CHECK(push_u32(ndrpush, 0xFEFEFEFE));
	NDR_CHECK(ndr_push_expand(ndrpush, 0x20002));
	ssize_t ret = lzxpress_compress(plain, plain_size, ndrpush->data + ndrpush->offset);
	if (ret < 0) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "XPRESS lzxpress_compress() returned %zd\n",
		                      ret);
	}
	KORVI_BOUND(ret <= 0x20002); // the compressor writes within the room made for it
	patch_size(ndrpush, size_pos, (uint32_t)ret);
	ndrpush->offset += (uint32_t)ret;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code push_end(struct ndr_push *subndr, struct ndr_push *uncomndr, int alg, ssize_t)
{
	if (uncomndr->offset > uncomndr->alloc_size) {
		// an offset a caller moved past the buffer has no bytes behind it
		return ndr_push_error(subndr, NDR_ERR_COMPRESSION, "Bad plain size %u past the buffer %u (PUSH)",
		                      uncomndr->offset, uncomndr->alloc_size);
	}
	DATA_BLOB plain = data_blob_const(uncomndr->data, uncomndr->offset);
	struct ndr_pull *ndrpull = ndr_pull_init_blob(&plain, uncomndr);
	if (ndrpull == nullptr) {
		return NDR_ERR_ALLOC;
	}
	ndrpull->flags = uncomndr->flags;
	z_stream z;
	memset(&z, 0, sizeof(z));
	bool last = false;
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	switch (alg) {
	case 2:
		while (!last && err == NDR_ERR_SUCCESS) {
			err = push_mszip_chunk(subndr, ndrpull, &z, &last);
		}
		break;
	case 3:
		while (!last && err == NDR_ERR_SUCCESS) {
			err = push_xpress_chunk(subndr, ndrpull, &last);
		}
		break;
	default:
		err = ndr_push_error(subndr, NDR_ERR_COMPRESSION, "Bad compression algorithm %d (PUSH)", alg);
		break;
	}
	hpool_free(uncomndr);
	return err;
}

} // namespace

namespace korvi::ndr {

const compression_ops *default_compression_ops() noexcept
{
	static const compression_ops ops = {pull_start, pull_end, push_start, push_end};
	return &ops;
}

} // namespace korvi::ndr
