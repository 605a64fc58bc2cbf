/* Named locks between the suite's processes, shared (read) or exclusive
 * (write). The state of a name is its record in "g_lock.kvf": an array of
 * 28-byte entries {u32 type, holder pid u64, task_id u32, vnn u32,
 * unique_id u64}, little-endian. A waiter sleeps on the record and looks
 * again at every change and at least every 5 to 9 seconds; holders whose
 * process (with the same unique id) is gone are dropped.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_G_LOCK_H
#define KORVI_G_LOCK_H

#include <sys/time.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/server_id.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_req;
struct messaging_context;
struct g_lock_ctx;

enum g_lock_type {
	G_LOCK_READ = 0,
	G_LOCK_WRITE = 1
};

/* Under mem_ctx, or null (logged) when the database cannot be opened. msg is
 * not held: the caller keeps it alive until it has freed the lock context. */
KORVI_EXPORT struct g_lock_ctx *g_lock_ctx_init(HPOOL_CTX *mem_ctx, struct messaging_context *msg) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *g_lock_lock_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct g_lock_ctx *ctx,
                                                const char *name, enum g_lock_type type) KORVI_NOEXCEPT;
/* NT_STATUS_INTERNAL_ERROR when this process holds the name already. */
KORVI_EXPORT NTSTATUS g_lock_lock_recv(struct kloop_req *req) KORVI_NOEXCEPT;
/* NT_STATUS_IO_TIMEOUT after timeout, leaving no entry of ours. */
KORVI_EXPORT NTSTATUS g_lock_lock(struct g_lock_ctx *ctx, const char *name, enum g_lock_type type,
                                  struct timeval timeout) KORVI_NOEXCEPT;
/* NT_STATUS_NOT_FOUND when we do not hold it. */
KORVI_CHECK_TEARDOWN KORVI_EXPORT NTSTATUS g_lock_unlock(struct g_lock_ctx *ctx, const char *name) KORVI_NOEXCEPT;
/* The number of names, or -1. */
KORVI_EXPORT int g_lock_locks(struct g_lock_ctx *ctx, int (*fn)(const char *name, void *private_data),
                              void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS g_lock_dump(struct g_lock_ctx *ctx, const char *name,
                                  int (*fn)(struct server_id pid, enum g_lock_type lock_type, void *private_data),
                                  void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS g_lock_get(struct g_lock_ctx *ctx, const char *name, struct server_id *pid) KORVI_NOEXCEPT;
/* Runs fn under the lock in a messaging setup of its own. Not OK also when
 * fn ran but the lock could not be dropped (g_lock_unlock's status). */
KORVI_EXPORT NTSTATUS g_lock_do(const char *name, enum g_lock_type lock_type, struct timeval timeout,
                                void (*fn)(void *private_data), void *private_data) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
