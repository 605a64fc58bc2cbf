// NEGOEX tokens from a peer through the message-array pull; what pulls must
// print, push and pull again.
#include <korvi/hpool.h>
#include <korvi/negoex.h>

#include <cstdint>
#include <cstdlib>
#include "ndr/typed_fn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	HPOOL_CTX *mem = hpool_init("negoex_fuzz");
	// Pulled under no context, the messages would go with the pull's own.
	if (mem == nullptr)
		return 0;
	DATA_BLOB in = {(uint8_t *)data, size};
	struct negoex_MESSAGE_ARRAY arr = {};
	if (ndr_pull_struct_blob(&in, mem, &arr, korvi::ndr::pull_fn<ndr_pull_negoex_MESSAGE_ARRAY>) ==
	    NDR_ERR_SUCCESS) {
		ndr_print_debug(korvi::ndr::print_fn<ndr_print_negoex_MESSAGE_ARRAY>, "arr", &arr);
		DATA_BLOB out = {};
		if (ndr_push_struct_blob(&out, mem, &arr, korvi::ndr::push_fn<ndr_push_negoex_MESSAGE_ARRAY>) ==
		    NDR_ERR_SUCCESS) {
			struct negoex_MESSAGE_ARRAY again = {};
			if (ndr_pull_struct_blob(&out, mem, &again,
			                         korvi::ndr::pull_fn<ndr_pull_negoex_MESSAGE_ARRAY>) !=
			    NDR_ERR_SUCCESS) {
				abort();
			}
		}
	}
	hpool_free(mem);
	return 0;
}
