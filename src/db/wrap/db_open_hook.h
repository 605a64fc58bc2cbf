// Opening a named database of the library (share security, translations)
// goes through db_open, which the messaging area builds with record
// watching and installs here. Until it does, such databases open on the
// local kvf back-end without the configuration's per-database tuning.
#pragma once

#include <korvi/dbwrap.h>

#include "util/hooks.h"

namespace korvi::hooks {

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
