// Pulls random bytes as a self-relative security descriptor and as a single
// access-control entry, prints what was pulled and pushes it again. What a
// pull accepts must push; the pushed form must pull back and push to the
// same bytes, with every size field equal to the computed size.
// The first byte picks the pull flags.
#include <korvi/gen/ndr_security.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ndr/typed_fn.h"

namespace {

struct ndr_pull *pull_ctx(HPOOL_CTX *mem, const DATA_BLOB *blob, uint32_t flags)
{
	struct ndr_pull *ndr = ndr_pull_init_blob(blob, mem);
	if (ndr != nullptr) {
		ndr->flags = flags;
	}
	return ndr;
}

void check_acl_sizes(const struct security_acl *acl)
{
	if (acl != nullptr && acl->size != ndr_size_security_acl(acl, 0)) {
		__builtin_trap();
	}
	for (uint32_t i = 0; acl != nullptr && i < acl->num_aces; i++) {
		if (acl->aces[i].size != ndr_size_security_ace(&acl->aces[i], 0)) {
			__builtin_trap();
		}
	}
}

void descriptor(HPOOL_CTX *mem, const DATA_BLOB *in, uint32_t flags)
{
	struct security_descriptor sd;
	memset(&sd, 0, sizeof(sd));
	struct ndr_pull *ndr = pull_ctx(mem, in, flags);
	if (ndr == nullptr || ndr_pull_security_descriptor(ndr, NDR_SCALARS | NDR_BUFFERS, &sd) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_struct_string(mem, korvi::ndr::print_fn<ndr_print_security_descriptor>, "sd", &sd);

	DATA_BLOB once;
	enum ndr_err_code err =
	        ndr_push_struct_blob(&once, mem, &sd, korvi::ndr::push_fn<ndr_push_security_descriptor>);
	if (err == NDR_ERR_RANGE) {
		return; // an ACL longer than its 16-bit size field can say
	}
	if (err != NDR_ERR_SUCCESS) {
		__builtin_trap();
	}

	struct security_descriptor back;
	memset(&back, 0, sizeof(back));
	if (ndr_pull_struct_blob_all(&once, mem, &back, korvi::ndr::pull_fn<ndr_pull_security_descriptor>) !=
	    NDR_ERR_SUCCESS) {
		__builtin_trap();
	}
	check_acl_sizes(back.sacl);
	check_acl_sizes(back.dacl);
	DATA_BLOB twice;
	if (ndr_push_struct_blob(&twice, mem, &back, korvi::ndr::push_fn<ndr_push_security_descriptor>) !=
	            NDR_ERR_SUCCESS ||
	    twice.length != once.length || memcmp(twice.data, once.data, once.length) != 0) {
		__builtin_trap();
	}
}

void ace(HPOOL_CTX *mem, const DATA_BLOB *in, uint32_t flags)
{
	struct security_ace a;
	memset(&a, 0, sizeof(a));
	struct ndr_pull *ndr = pull_ctx(mem, in, flags);
	if (ndr == nullptr || ndr_pull_security_ace(ndr, NDR_SCALARS | NDR_BUFFERS, &a) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_struct_string(mem, korvi::ndr::print_fn<ndr_print_security_ace>, "ace", &a);

	DATA_BLOB once;
	if (ndr_push_struct_blob(&once, mem, &a, korvi::ndr::push_fn<ndr_push_security_ace>) != NDR_ERR_SUCCESS ||
	    once.length != ndr_size_security_ace(&a, 0)) {
		__builtin_trap();
	}
	struct security_ace back;
	memset(&back, 0, sizeof(back));
	if (ndr_pull_struct_blob_all(&once, mem, &back, korvi::ndr::pull_fn<ndr_pull_security_ace>) !=
	            NDR_ERR_SUCCESS ||
	    back.size != once.length) {
		__builtin_trap();
	}
	DATA_BLOB twice;
	if (ndr_push_struct_blob(&twice, mem, &back, korvi::ndr::push_fn<ndr_push_security_ace>) != NDR_ERR_SUCCESS ||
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
	static const uint32_t flag_sets[] = {
	        0, NDR_FLAG_BIGENDIAN, NDR_FLAG_NDR64, NDR_FLAG_PAD_CHECK, NDR_FLAG_INCOMPLETE_BUFFER,
	};
	uint32_t flags = flag_sets[data[0] % (sizeof(flag_sets) / sizeof(flag_sets[0]))];
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	DATA_BLOB in = data_blob_const(data + 1, size - 1);
	descriptor(mem, &in, flags);
	ace(mem, &in, flags);
	hpool_free(mem);
	return 0;
}
