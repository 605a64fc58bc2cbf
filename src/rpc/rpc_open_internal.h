// What the openers of pipes over other transports share with those of this
// area.
#pragma once

#include <korvi/rpc_client.h>

namespace korvi::rpc {

// A zeroed pipe under mem_ctx for the interface with its names and fragment
// sizes (srv_name_slash upper-cased); the transport and the binding handle
// come later. Null when out of memory.
struct rpc_pipe_client *new_pipe(HPOOL_CTX *mem_ctx, const char *desthost,
                                 const struct ndr_interface_table *table) noexcept;

} // namespace korvi::rpc
