// Fixtures of the cluster-interface marshalling tests: calls are reached
// through the interface table by opnum, as the call layer reaches them.
#pragma once

#include "ndr_fs/ndr_fs_util.h"

#include <korvi/gen/ndr_clusapi.h>

#include <string>

namespace clusapi_test {

using namespace ndrfs_test;

// A handle by value as the vectors write it: type 1, then sixteen 0x11.
inline std::string H()
{
	return "01000000 11111111111111111111111111111111 ";
}

inline const struct ndr_interface_call *row(uint32_t opnum)
{
	return &ndr_table_clusapi.calls[opnum];
}

// A zeroed record of the call's own size, under mem.
inline void *record(HPOOL_CTX *mem, uint32_t opnum)
{
	return hpool_zero_size(mem, row(opnum)->struct_size);
}

inline Bytes push_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r, enum ndr_err_code *err = nullptr,
                      uint32_t ctx_flags = 0)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	ndr->flags |= ctx_flags;
	enum ndr_err_code e = row(opnum)->ndr_push(ndr, flags, r);
	if (err != nullptr) {
		*err = e;
	}
	if (e != NDR_ERR_SUCCESS) {
		return {};
	}
	return Bytes(ndr->data, ndr->data + ndr->offset);
}

// Pulls one half; the whole input must be consumed on success.
inline enum ndr_err_code pull_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const Bytes &b, void *r,
                                  uint32_t ctx_flags = 0)
{
	struct ndr_pull *ndr = pull_over(mem, b, ctx_flags);
	enum ndr_err_code e = row(opnum)->ndr_pull(ndr, flags, r);
	if (e == NDR_ERR_SUCCESS && ndr->offset != ndr->data_size) {
		ADD_FAILURE() << "opnum " << opnum << ": " << (ndr->data_size - ndr->offset) << " bytes left";
	}
	return e;
}

inline std::string print_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r)
{
	char *s = ndr_print_function_string(mem, row(opnum)->ndr_print, row(opnum)->name, flags, r);
	return s ? std::string(s) : std::string();
}

} // namespace clusapi_test
