// The hooks of db_hooks.h and the fall-back of opening a named database.
#include <errno.h>

#include "db/db_hooks.h"

namespace korvi::hooks {

// Both hooks are constinit, so they are initialised before any dynamic initialiser runs and can be
// used from one without depending on the order of source files.
constinit hook<NTSTATUS(struct messaging_context *msg_ctx, struct server_id server, uint32_t msg_type,
                        const uint8_t *buf, size_t len)>
        messaging_send_buf;
constinit hook<struct db_context *(HPOOL_CTX *mem_ctx, const char *name, int hash_size, int kvf_flags, int open_flags,
                                   mode_t mode, enum dbwrap_lock_order lock_order, uint64_t dbwrap_flags)>
        db_open;

} // namespace korvi::hooks

namespace korvi::dbwrap {

struct db_context *open_named(HPOOL_CTX *mem_ctx, const char *name, int hash_size, int kvf_flags, int open_flags,
                              mode_t mode, enum dbwrap_lock_order lock_order, uint64_t dbwrap_flags) noexcept
{
	// The hook is fetched once, so the pointer tested is the one called. An installed hook gets
	// the lock order unchecked.
	if (auto *fn = korvi::hooks::db_open.get()) {
		return fn(mem_ctx, name, hash_size, kvf_flags, open_flags, mode, lock_order, dbwrap_flags);
	}
	// Only the fall-back path checks the range, before anything is opened.
	if (lock_order < DBWRAP_LOCK_ORDER_1 || lock_order > DBWRAP_LOCK_ORDER_MAX) {
		errno = EINVAL;
		return nullptr;
	}
	return dbwrap_local_open(mem_ctx, nullptr, name, hash_size, kvf_flags, open_flags, mode, lock_order,
	                         dbwrap_flags);
}

} // namespace korvi::dbwrap
