// An in-process database backend whose only module answers searches and
// modifies with the given functions and accepts every transaction.
#pragma once

#include <korvi/vrx_module.h>

namespace password_test {

inline int request_done(struct vrx_module *, struct vrx_request *req)
{
	return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

inline int transaction_ok(struct vrx_module *)
{
	return VRX_SUCCESS;
}

constexpr struct vrx_module_ops backend_ops(const char *name, int (*search)(struct vrx_module *, struct vrx_request *),
                                            int (*modify)(struct vrx_module *, struct vrx_request *))
{
	return {.name = name,
	        .init_context = nullptr,
	        .search = search,
	        .add = nullptr,
	        .modify = modify,
	        .del = nullptr,
	        .rename = nullptr,
	        .request = nullptr,
	        .extended = nullptr,
	        .start_transaction = transaction_ok,
	        .prepare_commit = transaction_ok,
	        .end_transaction = transaction_ok,
	        .del_transaction = transaction_ok};
}

} // namespace password_test
