// Pulls random bytes as a level-3 logon validation, prints it, collects the
// user's SIDs from it and pushes it again. What a pull accepts must push;
// the pushed form must pull back and push to the same bytes.
// The first byte picks the pull flags.
#include <korvi/gen/ndr_netlogon.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/platform_sid.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ndr/typed_fn.h"

namespace {

void validation(HPOOL_CTX *mem, const DATA_BLOB *in, uint32_t flags)
{
	struct netr_SamInfo3 info3;
	memset(&info3, 0, sizeof(info3));
	struct ndr_pull *ndr = ndr_pull_init_blob(in, mem);
	if (ndr == nullptr) {
		return;
	}
	ndr->flags = flags;
	if (ndr_pull_netr_SamInfo3(ndr, NDR_SCALARS | NDR_BUFFERS, &info3) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_struct_string(mem, korvi::ndr::print_fn<ndr_print_netr_SamInfo3>, "info3", &info3);
	struct dom_sid *sids = nullptr;
	uint32_t num = 0;
	(void)sid_array_from_info3(mem, &info3, &sids, &num, true);

	DATA_BLOB once;
	enum ndr_err_code err = ndr_push_struct_blob(&once, mem, &info3, korvi::ndr::push_fn<ndr_push_netr_SamInfo3>);
	if (err == NDR_ERR_CHARCNV || err == NDR_ERR_LENGTH) {
		return; // text that does not convert back, or outgrows its count
	}
	if (err != NDR_ERR_SUCCESS) {
		__builtin_trap();
	}
	struct netr_SamInfo3 back;
	memset(&back, 0, sizeof(back));
	if (ndr_pull_struct_blob_all(&once, mem, &back, korvi::ndr::pull_fn<ndr_pull_netr_SamInfo3>) !=
	    NDR_ERR_SUCCESS) {
		__builtin_trap();
	}
	DATA_BLOB twice;
	if (ndr_push_struct_blob(&twice, mem, &back, korvi::ndr::push_fn<ndr_push_netr_SamInfo3>) != NDR_ERR_SUCCESS ||
	    twice.length != once.length || memcmp(twice.data, once.data, once.length) != 0) {
		__builtin_trap();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	static const uint32_t flag_sets[] = {0, NDR_FLAG_BIGENDIAN, NDR_FLAG_NDR64};
	uint32_t flags = flag_sets[data[0] % (sizeof(flag_sets) / sizeof(flag_sets[0]))];
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	DATA_BLOB in = data_blob_const(data + 1, size - 1);
	validation(mem, &in, flags);
	hpool_free(mem);
	return 0;
}
