// Fixtures of the LSA, DS-setup, key-backup, EFS and key-service tests:
// calls are reached through their interface table by opnum, as the call
// layer reaches them.
#pragma once

#include "ndr_fs/ndr_fs_util.h"

#include <korvi/gen/ndr_backupkey.h>
#include <korvi/gen/ndr_dssetup.h>
#include <korvi/gen/ndr_efs.h>
#include <korvi/gen/ndr_keysvc.h>
#include <korvi/gen/ndr_lsa.h>
#include <korvi/security.h>

#include <string>

namespace lsa_test {

using namespace ndrfs_test;

inline Bytes push_row(HPOOL_CTX *mem, const struct ndr_interface_table *t, uint32_t opnum, int flags, const void *r,
                      enum ndr_err_code *err = nullptr, uint32_t ctx_flags = 0)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	ndr->flags |= ctx_flags;
	enum ndr_err_code e = t->calls[opnum].ndr_push(ndr, flags, r);
	if (err != nullptr) {
		*err = e;
	}
	if (e != NDR_ERR_SUCCESS) {
		return {};
	}
	return Bytes(ndr->data, ndr->data + ndr->offset);
}

// Pulls one half; the whole input must be consumed on success.
inline enum ndr_err_code pull_row(HPOOL_CTX *mem, const struct ndr_interface_table *t, uint32_t opnum, int flags,
                                  const Bytes &b, void *r, uint32_t ctx_flags = 0)
{
	struct ndr_pull *ndr = pull_over(mem, b, ctx_flags);
	enum ndr_err_code e = t->calls[opnum].ndr_pull(ndr, flags, r);
	if (e == NDR_ERR_SUCCESS && ndr->offset != ndr->data_size) {
		ADD_FAILURE() << t->calls[opnum].name << ": " << (ndr->data_size - ndr->offset) << " bytes left";
	}
	return e;
}

inline std::string print_row(HPOOL_CTX *mem, const struct ndr_interface_table *t, uint32_t opnum, int flags,
                             const void *r)
{
	char *s = ndr_print_function_string(mem, t->calls[opnum].ndr_print, t->calls[opnum].name, flags, r);
	return s ? std::string(s) : std::string();
}

// A handle by value as the vectors write it: type 1, then sixteen 0x11.
inline struct policy_handle handle(uint8_t b = 0x11)
{
	struct policy_handle h = {};
	h.handle_type = 1;
	memset(&h.uuid, b, sizeof(h.uuid));
	return h;
}

inline const char *H = "01000000 11111111111111111111111111111111 ";

inline struct dom_sid sid(const char *text)
{
	struct dom_sid s = {};
	EXPECT_TRUE(dom_sid_parse(text, &s)) << text;
	return s;
}

} // namespace lsa_test
