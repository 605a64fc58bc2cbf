// XPRESS blocks and compressed NDR sub-contexts from arbitrary bytes: the
// decompressor never reads or writes out of its buffers, what the
// compressor makes decompresses back to its input, and a compressed
// sub-context pull (MSZIP or XPRESS) ends with a code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ndr/gen_support/gen_support.h"

#include <korvi/lzxpress.h>
#include <korvi/ndr.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 6 || size > 200000) {
		return 0;
	}
	uint32_t out_size = (uint32_t)(data[0] | data[1] << 8) + 1;
	const uint8_t *body = data + 6;
	size_t body_size = size - 6;

	std::vector<uint8_t> out(out_size);
	ssize_t n = lzxpress_decompress(body, (uint32_t)body_size, out.data(), out_size);
	if (n > (ssize_t)out_size) {
		abort();
	}

	std::vector<uint8_t> comp(body_size + 4 * (body_size / 32) + 8);
	ssize_t c = lzxpress_compress(body, (uint32_t)body_size, comp.data());
	if (c < 0 || (size_t)c > comp.size()) {
		abort();
	}
	std::vector<uint8_t> back(body_size + 1);
	ssize_t d = lzxpress_decompress(comp.data(), (uint32_t)c, back.data(), (uint32_t)body_size);
	if (d != (ssize_t)body_size || memcmp(back.data(), body, body_size) != 0) {
		abort();
	}

	HPOOL_CTX *mem = hpool_new(nullptr);
	DATA_BLOB blob = {const_cast<uint8_t *>(body), body_size};
	struct ndr_pull *pull = ndr_pull_init_blob(&blob, mem);
	struct ndr_pull *plain = nullptr;
	int alg = (data[2] & 1) ? 3 : 2;
	ssize_t len = (ssize_t)(data[3] | data[4] << 8 | (data[5] & 0x0f) << 16);
	if (pull != nullptr && ndr_pull_compression_start(pull, &plain, alg, len) == NDR_ERR_SUCCESS) {
		if (plain->data_size != (uint32_t)len) {
			abort();
		}
	}
	hpool_free(mem);
	return 0;
}
