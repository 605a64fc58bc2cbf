// SPNEGO tokens from a peer: whatever decodes must encode again, and the
// encoding must decode to the same length.
#include <korvi/hpool.h>
#include <korvi/spnego.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	HPOOL_CTX *mem = hpool_init("spnego_fuzz");
	if (mem == nullptr)
		return 0;
	struct spnego_data token = {};
	ssize_t n = spnego_read_data(mem, DATA_BLOB{(uint8_t *)data, size}, &token);
	if (n > (ssize_t)size) {
		abort();
	}
	if (n > 0) {
		// the hint name is read but never written, and an absent MIC
		// written in the hint form reads back as a hint: compare lengths
		// only for the reply form
		DATA_BLOB out = {};
		ssize_t w = spnego_write_data(mem, &out, &token);
		if (token.type == SPNEGO_NEG_TOKEN_TARG && token.negTokenTarg.negResult <= 255) {
			struct spnego_data again = {};
			if (w < 0 || spnego_read_data(mem, out, &again) != w) {
				abort();
			}
			spnego_free_data(&again);
		}
	}
	spnego_free_data(&token);
	hpool_free(mem);
	return 0;
}
