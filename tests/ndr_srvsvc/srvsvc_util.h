// Fixtures of the server service marshalling tests: records through their
// own routines, calls through the interface table by opnum, as the call
// layer reaches them.
#pragma once

#include "ndr_fs/ndr_fs_util.h"

#include <korvi/gen/ndr_srvsvc.h>

#include "ndr/ndr_srvsvc_int.h"

#include <string>

namespace srvsvc_test {

using namespace ndrfs_test;

inline const struct ndr_interface_call *row(uint32_t opnum)
{
	return &ndr_table_srvsvc.calls[opnum];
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
