// The request every kx3 name-service query sends: one question, encoded
// into the caller's buffer and handed to a request transaction.
#pragma once

#include <korvi/nbt_kx3.h>

namespace korvi::nbt {

// Builds the question (qname, qtype, the broadcast and recursion flags) into
// buf and starts the transaction under mem_ctx. nullptr with *err set when
// the packet cannot be encoded (NT_STATUS_INTERNAL_ERROR) or the
// transaction not started (NT_STATUS_NO_MEMORY).
struct kloop_req *start_query_trans(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const struct sockaddr_storage *my,
                                    const struct sockaddr_storage *dst, const struct nmb_name *qname, int qtype,
                                    bool bcast, bool recurse, uint8_t (&buf)[1024],
                                    bool (*validator)(struct packet_struct *p, void *private_data), void *private_data,
                                    NTSTATUS *err);

} // namespace korvi::nbt
