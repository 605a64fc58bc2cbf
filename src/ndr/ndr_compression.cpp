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

void z_free(voidpf, voidpf address)
{
	hpool_free(address);
}

enum ndr_err_code pull_mszip_chunk(struct ndr_pull *ndrpull, struct ndr_push *ndrpush, z_stream *z, bool *last)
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
		z->zalloc = z_alloc;
		z->zfree = z_free;
		z->opaque = ndrpull;
		ret = inflateInit2(z, -MAX_WBITS);
		if (ret != Z_OK) {
			return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "Bad inflateInit2 error %s(%d) (PULL)",
			                      zError(ret), ret);
		}
	}
	do {
		ret = inflate(z, Z_BLOCK);
	} while (ret == Z_OK);
	if (ret != Z_STREAM_END) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "Bad inflate(Z_BLOCK) error %s(%d) (PULL)",
		                      zError(ret), ret);
	}
	if (z->avail_in != 0) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "MSZIP not all avail_in[%u] bytes consumed (PULL)",
		                      z->avail_in);
	}
	if (z->avail_out != 0) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "MSZIP not all avail_out[%u] bytes consumed (PULL)",
		                      z->avail_out);
	}
	if (plain_size < mszip_max || ndrpull->offset + 4 >= ndrpull->data_size) {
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

enum ndr_err_code pull_xpress_chunk(struct ndr_pull *ndrpull, struct ndr_push *ndrpush, bool *last)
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
	uint32_t plain_ofs = ndrpush->offset;
	NDR_CHECK(ndr_push_zero(ndrpush, plain_size));
	DEBUG(9, ("XPRESS plain_chunk_size: %08X (%u) comp_chunk_size: %08X (%u)\n", plain_size, plain_size, comp_size,
	          comp_size));
	ssize_t ret = lzxpress_decompress(ndrpull->data + comp_ofs, comp_size, ndrpush->data + plain_ofs, plain_size);
	if (ret < 0) {
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "XPRESS lzxpress_decompress() returned %d\n",
		                      (int)ret);
	}
	if ((uint32_t)ret != plain_size) {
		// a short chunk would leave zeros that were never sent
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "XPRESS lzxpress_decompress() returned %d\n",
		                      (int)ret);
	}
	if (plain_size < xpress_max || ndrpull->offset + 4 >= ndrpull->data_size) {
		*last = true;
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_start(struct ndr_pull *subndr, struct ndr_pull **_comndr, int alg, ssize_t decompressed_len)
{
	struct ndr_push *ndrpush = ndr_push_init_ctx(subndr);
	if (ndrpush == nullptr) {
		return NDR_ERR_ALLOC;
	}
	z_stream z;
	memset(&z, 0, sizeof(z));
	bool last = false;
	switch (alg) {
	case 2:
		while (!last) {
			NDR_CHECK(pull_mszip_chunk(subndr, ndrpush, &z, &last));
			if (decompressed_len >= 0 && ndrpush->offset > (uint64_t)decompressed_len) {
				break; // more than announced: no reason to go on
			}
		}
		break;
	case 3:
		while (!last) {
			NDR_CHECK(pull_xpress_chunk(subndr, ndrpush, &last));
			if (decompressed_len >= 0 && ndrpush->offset > (uint64_t)decompressed_len) {
				break;
			}
		}
		break;
	default:
		return ndr_pull_error(subndr, NDR_ERR_COMPRESSION, "Bad compression algorithm %d (PULL)", alg);
	}
	DATA_BLOB plain = ndr_push_blob(ndrpush);
	if (decompressed_len < 0 || plain.length != (uint64_t)decompressed_len) {
		return ndr_pull_error(subndr, NDR_ERR_COMPRESSION, "Bad uncompressed_len [%u] != [%u](0x%08X) (PULL)",
		                      (unsigned)plain.length, (unsigned)decompressed_len, (unsigned)decompressed_len);
	}
	struct ndr_pull *comndr = hpool_zero(subndr, struct ndr_pull);
	if (comndr == nullptr) {
		return NDR_ERR_ALLOC;
	}
	comndr->flags = subndr->flags;
	comndr->current_mem_ctx = subndr->current_mem_ctx;
	comndr->data = plain.data;
	comndr->data_size = (uint32_t)plain.length;
	// the decompressed bytes are the input of what is pulled from them;
	// each compressed block on the wire is decompressed once (no relative
	// pointer leads to one), so this grows with the input too
	korvi::ndr::pull_share_budget(comndr, subndr);
	korvi::ndr::pull_budget_grow(comndr, plain.length);
	comndr->offset = 0;
	*_comndr = comndr;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_end(struct ndr_pull *, struct ndr_pull *, int, ssize_t)
{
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
		return ndr_pull_error(ndrpull, NDR_ERR_COMPRESSION, "XPRESS lzxpress_compress() returned %d\n",
		                      (int)ret);
	}
	patch_size(ndrpush, size_pos, (uint32_t)ret);
	ndrpush->offset += (uint32_t)ret;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code push_end(struct ndr_push *subndr, struct ndr_push *uncomndr, int alg, ssize_t)
{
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
