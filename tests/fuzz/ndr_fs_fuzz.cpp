// Pulls arbitrary bytes as one of the file-system records chosen by the
// first byte: the interface chain, copy-chunk and offload-token payloads,
// a DFS referral response, a backup stream file, and the DFS management
// and shadow-copy replies that carry unions and arrays. What pulls is
// printed and pushed again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <korvi/gen/ndr_backup.h>
#include <korvi/gen/ndr_dfsblobs.h>
#include <korvi/gen/ndr_fsrvp.h>
#include <korvi/gen/ndr_ioctl.h>
#include <korvi/gen/ndr_netdfs.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/ndr_netdfs_int.h"

namespace {

// Pull, print and push again of one record type.
template <typename T, auto Pull, auto Push, auto Print>
void record(HPOOL_CTX *mem, struct ndr_pull *ndr)
{
	T *r = hpool_zero(mem, T);
	if (r == nullptr || Pull(ndr, NDR_SCALARS | NDR_BUFFERS, r) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_struct_string(
	        mem, [](struct ndr_print *n, const char *nm, const void *p) { Print(n, nm, (const T *)p); }, "r", r);
	struct ndr_push *out = ndr_push_init_ctx(mem);
	if (out != nullptr) {
		(void)Push(out, NDR_SCALARS | NDR_BUFFERS, r);
	}
}

// The reply half of a call whose union follows the request's level.
template <typename T, auto Pull, auto Push, auto Print>
void call(HPOOL_CTX *mem, struct ndr_pull *ndr, uint32_t level)
{
	T *r = hpool_zero(mem, T);
	if (r == nullptr) {
		return;
	}
	if constexpr (requires { r->in.level; }) {
		r->in.level = level;
	}
	if constexpr (requires { r->in.Level; }) {
		r->in.Level = level;
	}
	ndr->flags |= NDR_FLAG_REF_ALLOC;
	if (Pull(ndr, NDR_OUT, r) != NDR_ERR_SUCCESS) {
		return;
	}
	(void)ndr_print_function_string(
	        mem, [](struct ndr_print *n, const char *nm, int f, const void *p) { Print(n, nm, f, (const T *)p); },
	        "r", NDR_OUT, r);
	struct ndr_push *out = ndr_push_init_ctx(mem);
	if (out != nullptr) {
		(void)Push(out, NDR_OUT, r);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	DATA_BLOB blob = data_blob_const(data + 2, size - 2);
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	if (ndr == nullptr) {
		hpool_free(mem);
		return 0;
	}
	ndr->flags = (data[0] & 0x80) ? NDR_FLAG_NDR64 : 0;
	static const uint32_t levels[] = {0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 103, 104, 105, 106, 200, 300};
	uint32_t level = levels[data[1] % (sizeof(levels) / sizeof(levels[0]))];
	switch (data[0] & 0x7F) {
	case 0:
		record<struct fsctl_net_iface_info, ndr_pull_fsctl_net_iface_info, ndr_push_fsctl_net_iface_info,
		       ndr_print_fsctl_net_iface_info>(mem, ndr);
		break;
	case 1:
		record<struct srv_copychunk_copy, ndr_pull_srv_copychunk_copy, ndr_push_srv_copychunk_copy,
		       ndr_print_srv_copychunk_copy>(mem, ndr);
		break;
	case 2:
		record<struct storage_offload_token, ndr_pull_storage_offload_token, ndr_push_storage_offload_token,
		       ndr_print_storage_offload_token>(mem, ndr);
		break;
	case 3:
		record<struct dfs_referral_resp, ndr_pull_dfs_referral_resp, ndr_push_dfs_referral_resp,
		       ndr_print_dfs_referral_resp>(mem, ndr);
		break;
	case 4:
		record<struct bkup_NTBackupFile, ndr_pull_bkup_NTBackupFile, ndr_push_bkup_NTBackupFile,
		       ndr_print_bkup_NTBackupFile>(mem, ndr);
		break;
	case 5:
		call<struct dfs_EnumEx, ndr_pull_dfs_EnumEx, ndr_push_dfs_EnumEx, ndr_print_dfs_EnumEx>(mem, ndr,
		                                                                                        level);
		break;
	case 6:
		call<struct dfs_GetInfo, ndr_pull_dfs_GetInfo, ndr_push_dfs_GetInfo, ndr_print_dfs_GetInfo>(mem, ndr,
		                                                                                            level);
		break;
	case 7:
		call<struct fss_GetShareMapping, ndr_pull_fss_GetShareMapping, ndr_push_fss_GetShareMapping,
		     ndr_print_fss_GetShareMapping>(mem, ndr, level & 3);
		break;
	default:
		record<struct req_resume_key_rsp, ndr_pull_req_resume_key_rsp, ndr_push_req_resume_key_rsp,
		       ndr_print_req_resume_key_rsp>(mem, ndr);
		break;
	}
	hpool_free(mem);
	return 0;
}
