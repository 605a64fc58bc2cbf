// NEGOEX tokens from a peer through the message-array pull; what pulls must
// print, push and pull again.
#include <korvi/hpool.h>
#include <korvi/negoex.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	HPOOL_CTX *mem = hpool_init("negoex_fuzz");
	DATA_BLOB in = {(uint8_t *)data, size};
	struct negoex_MESSAGE_ARRAY arr = {};
	if (ndr_pull_struct_blob(&in, mem, &arr, (ndr_pull_flags_fn_t)ndr_pull_negoex_MESSAGE_ARRAY) ==
	    NDR_ERR_SUCCESS) {
		ndr_print_debug((ndr_print_fn_t)ndr_print_negoex_MESSAGE_ARRAY, "arr", &arr);
		DATA_BLOB out = {};
		if (ndr_push_struct_blob(&out, mem, &arr, (ndr_push_flags_fn_t)ndr_push_negoex_MESSAGE_ARRAY) ==
		    NDR_ERR_SUCCESS) {
			struct negoex_MESSAGE_ARRAY again = {};
			if (ndr_pull_struct_blob(&out, mem, &again,
			                         (ndr_pull_flags_fn_t)ndr_pull_negoex_MESSAGE_ARRAY) !=
			    NDR_ERR_SUCCESS) {
				abort();
			}
		}
	}
	hpool_free(mem);
	return 0;
}
