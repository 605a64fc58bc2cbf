// Pulls arbitrary bytes as a generated record with unique pointers,
// strings, conformant, varying and fixed arrays, unions, relative pointers
// a sub-context, full pointers, a varying array and a nested conformant
// record, in NDR and NDR64; what pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/ndr_ndrgen_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	DATA_BLOB blob = data_blob_const(data + 1, size - 1);
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	if (ndr == nullptr) {
		hpool_free(mem);
		return 0;
	}
	ndr->flags = (data[0] & 1) ? NDR_FLAG_NDR64 : 0;
	if (data[0] & 2) {
		ndr->flags |= NDR_FLAG_BIGENDIAN;
	}
	struct test_fuzz r;
	memset(&r, 0, sizeof(r));
	if (ndr_pull_test_fuzz(ndr, NDR_SCALARS | NDR_BUFFERS, &r) == NDR_ERR_SUCCESS) {
		(void)ndr_print_struct_string(
		        mem,
		        [](struct ndr_print *p, const char *name, const void *v) {
			        ndr_print_test_fuzz(p, name, (const struct test_fuzz *)v);
		        },
		        "r", &r);
		struct ndr_push *push = ndr_push_init_ctx(mem);
		if (push != nullptr) {
			push->flags = ndr->flags;
			(void)ndr_push_test_fuzz(push, NDR_SCALARS | NDR_BUFFERS, &r);
		}
	}
	hpool_free(mem);
	return 0;
}
