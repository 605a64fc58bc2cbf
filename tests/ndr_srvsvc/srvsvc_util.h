// Fixtures of the server service marshalling tests: records through their
// own routines, calls through the interface table by opnum, as the call
// layer reaches them.
#pragma once

#include "ndr_fs/ndr_fs_util.h"
#include "ndr_gen/ndr_calls.h"

#include <korvi/gen/ndr_srvsvc.h>

#include "ndr/ndr_srvsvc_int.h"

#include <string>

namespace srvsvc_test {

using namespace ndrfs_test;

// The calls through ndr_table_srvsvc by opnum.
inline const NdrCalls calls(&ndr_table_srvsvc);

// A union pushed or pulled whole after its level is registered, as the
// record or call that holds it does.
template <typename U>
Bytes push_union(HPOOL_CTX *mem, enum ndr_err_code (*fn)(struct ndr_push *, int, const U *), const U *u, uint32_t level,
                 uint32_t ctx_flags = 0, enum ndr_err_code *err = nullptr)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	ndr->flags = ctx_flags;
	enum ndr_err_code e = ndr_push_set_switch_value(ndr, u, level);
	if (e == NDR_ERR_SUCCESS) {
		e = fn(ndr, NDR_SCALARS | NDR_BUFFERS, u);
	}
	if (err != nullptr) {
		*err = e;
	}
	return e == NDR_ERR_SUCCESS ? Bytes(ndr->data, ndr->data + ndr->offset) : Bytes();
}

template <typename U>
enum ndr_err_code pull_union(HPOOL_CTX *mem, enum ndr_err_code (*fn)(struct ndr_pull *, int, U *), const Bytes &b, U *u,
                             uint32_t level, uint32_t ctx_flags = 0)
{
	struct ndr_pull *ndr = pull_over(mem, b, ctx_flags);
	NDR_CHECK(ndr_pull_set_switch_value(ndr, u, level));
	NDR_CHECK(fn(ndr, NDR_SCALARS | NDR_BUFFERS, u));
	return ndr->offset == ndr->data_size ? NDR_ERR_SUCCESS : NDR_ERR_UNREAD_BYTES;
}

} // namespace srvsvc_test
