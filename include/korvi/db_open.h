/* Opening named databases, and waiting for a record to change: a watcher
 * registers its server id in "dbwrap_watchers.kvf" while it holds the
 * record's lock, and every store or delete through a watched database
 * sends MSG_DBWRAP_MODIFIED (body: the watchers key) to the watchers.
 *
 * Watchers record: key = u32 LE length n of the database id, the id, the
 * record key; value = 24 bytes per watcher (pid u64, task_id u32, vnn u32,
 * unique_id u64, little-endian).
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DB_OPEN_H
#define KORVI_DB_OPEN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvi/dbwrap.h>
#include <korvi/export.h>
#include <korvi/server_id.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_req;
struct messaging_context;

#define DBWRAP_READONLY_HINT 0x1ULL

/* Under mem_ctx, or NULL with errno set (EINVAL for a lock order outside
 * 1..3; EIO or the back-end's errno otherwise). */
KORVI_EXPORT struct db_context *db_open(HPOOL_CTX *mem_ctx, const char *name, int hash_size, int kvf_flags,
                                        int open_flags, mode_t mode, enum dbwrap_lock_order lock_order,
                                        uint64_t dbwrap_flags) KORVI_NOEXCEPT;
KORVI_EXPORT bool db_is_local(const char *name) KORVI_NOEXCEPT;

/* Stores and deletes through db then wake its watchers; msg stays the caller's. Once msg is freed, db's stores tell
 * nobody. */
KORVI_EXPORT void dbwrap_watch_db(struct db_context *db, struct messaging_context *msg) KORVI_NOEXCEPT;
/* Called with rec locked; the watcher is in place before the caller frees
 * rec. NULL when out of memory. The request may outlive msg: freed later, it
 * still takes its watcher out. msg freed while it waits ends it with
 * NT_STATUS_CONNECTION_DISCONNECTED, rec's database freed with
 * NT_STATUS_REQUEST_ABORTED (in a later turn of ev). */
KORVI_EXPORT struct kloop_req *dbwrap_record_watch_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                        struct db_record *rec,
                                                        struct messaging_context *msg) KORVI_NOEXCEPT;
/* With prec, the record locked again under mem_ctx. NT_STATUS_IO_TIMEOUT
 * when the request's end time passed. */
KORVI_EXPORT NTSTATUS dbwrap_record_watch_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                               struct db_record **prec) KORVI_NOEXCEPT;
/* fn's arguments live during the call; its non-zero result stops the walk. */
KORVI_EXPORT void dbwrap_watchers_traverse_read(int (*fn)(const uint8_t *db_id, size_t db_id_len,
                                                          const KVF_DATA rec_key, const struct server_id *watchers,
                                                          size_t num_watchers, void *private_data),
                                                void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT void dbwrap_watchers_wakeall(struct messaging_context *msg) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
