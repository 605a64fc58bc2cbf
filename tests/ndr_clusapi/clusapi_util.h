// Fixtures of the cluster-interface marshalling tests: calls are reached
// through the interface table by opnum, as the call layer reaches them.
#pragma once

#include "ndr_fs/ndr_fs_util.h"
#include "ndr_gen/ndr_calls.h"

#include <korvi/gen/ndr_clusapi.h>

#include <string>

namespace clusapi_test {

using namespace ndrfs_test;

// A handle by value as the vectors write it: type 1, then sixteen 0x11.
inline std::string H()
{
	return "01000000 11111111111111111111111111111111 ";
}

inline const NdrCalls calls(&ndr_table_clusapi);

inline const struct ndr_interface_call *row(uint32_t opnum)
{
	return calls.row(opnum);
}

// A zeroed record of the call's own size, under mem.
inline void *record(HPOOL_CTX *mem, uint32_t opnum)
{
	return calls.record(mem, opnum);
}

inline Bytes push_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r, enum ndr_err_code *err = nullptr,
                      uint32_t ctx_flags = 0)
{
	return calls.push(mem, opnum, flags, r, err, ctx_flags);
}

// Pulls one half; the whole input must be consumed on success.
inline enum ndr_err_code pull_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const Bytes &b, void *r,
                                  uint32_t ctx_flags = 0)
{
	return calls.pull(mem, opnum, flags, b, r, ctx_flags);
}

inline std::string print_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r)
{
	return calls.print(mem, opnum, flags, r);
}

} // namespace clusapi_test
