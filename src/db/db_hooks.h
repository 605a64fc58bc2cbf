// Hooks inside the databases area, installed by its messaging part (which
// is built beside the wrapper and the stores, and on top of them):
//
// - db_open: opening a named database (share security) goes through it.
//   Until it is installed such databases open on the local kvf back-end
//   without the configuration's per-database tuning.
// - messaging_send_buf: the pre-fork pool's message to its children. Until
//   it is installed nothing is sent (the children still see their slots).
#pragma once

#include <korvi/dbwrap.h>
#include <korvi/server_id.h>

#include "util/hooks.h"

namespace korvi::hooks {

extern constinit hook<NTSTATUS(struct messaging_context *msg_ctx, struct server_id server, uint32_t msg_type,
                               const uint8_t *buf, size_t len)>
        messaging_send_buf;

extern constinit hook<struct db_context *(HPOOL_CTX *mem_ctx, const char *name, int hash_size, int kvf_flags,
                                          int open_flags, mode_t mode, enum dbwrap_lock_order lock_order,
                                          uint64_t dbwrap_flags)>
        db_open;

} // namespace korvi::hooks

namespace korvi::dbwrap {

// db_open when installed; otherwise the lock order is checked (EINVAL
// outside 1..3) and the kvf back-end opened. NULL with errno on failure.
struct db_context *open_named(HPOOL_CTX *mem_ctx, const char *name, int hash_size, int kvf_flags, int open_flags,
                              mode_t mode, enum dbwrap_lock_order lock_order, uint64_t dbwrap_flags) noexcept;

} // namespace korvi::dbwrap
