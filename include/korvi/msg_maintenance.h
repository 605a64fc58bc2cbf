/* Work that hangs on a messaging context: background jobs run in forked
 * children (each run returns the seconds until the next, -1 to stop;
 * trigger messages bring a waiting run forward), id-cache invalidation,
 * the allocator report and the dmalloc messages; and the re-initialisation
 * a forked child performs before anything else.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_MSG_MAINTENANCE_H
#define KORVI_MSG_MAINTENANCE_H

#include <stdbool.h>
#include <stdint.h>

#include <korvi/export.h>
#include <korvi/gen/ndr_security.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/server_id.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_req;
struct messaging_context;

/* A request under mem_ctx, or null when out of memory. fn runs in a child
 * process only. */
KORVI_EXPORT struct kloop_req *background_job_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                   struct messaging_context *msg, uint32_t *trigger_msgs,
                                                   size_t num_trigger_msgs, time_t initial_wait_sec,
                                                   int (*fn)(void *private_data), void *private_data) KORVI_NOEXCEPT;
/* NT_STATUS_OK once a run returned -1. */
KORVI_EXPORT NTSTATUS background_job_recv(struct kloop_req *req) KORVI_NOEXCEPT;

enum id_cache_ref_type {
	ID_CACHE_REF_UID = 0,
	ID_CACHE_REF_GID = 1,
	ID_CACHE_REF_SID = 2,
	ID_CACHE_REF_USERNAME = 3
};
struct id_cache_ref {
	union {
		uid_t uid;
		gid_t gid;
		struct dom_sid sid;
		const char *name; /* points into the parsed text */
	} id;
	enum id_cache_ref_type type;
};

/* Handles ID_CACHE_DELETE messages on ctx: each drops the named entries from the id-mapping cache. */
KORVI_EXPORT void id_cache_register_msgs(struct messaging_context *ctx) KORVI_NOEXCEPT;
/* false for a text of none of the forms "UID n", "GID n", a SID, "USER name". */
KORVI_EXPORT bool id_cache_ref_parse(const char *str, struct id_cache_ref *id) KORVI_NOEXCEPT;
KORVI_EXPORT void id_cache_delete_from_cache(const struct id_cache_ref *id) KORVI_NOEXCEPT;
KORVI_EXPORT void id_cache_delete_message(struct messaging_context *msg_ctx, void *private_data, uint32_t msg_type,
                                          struct server_id server_id, DATA_BLOB *data) KORVI_NOEXCEPT;
/* Not installed by default: the report shows the start of every string
 * the allocator holds. */
KORVI_EXPORT void register_msg_pool_usage(struct messaging_context *msg_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void register_dmalloc_msgs(struct messaging_context *msg_ctx) KORVI_NOEXCEPT;

/* In a parent that forks children which must notice its end. */
KORVI_EXPORT NTSTATUS init_before_fork(void) KORVI_NOEXCEPT;
/* In a child right after fork: databases reopened, ev re-initialised and
 * watching the parent, messaging re-created. NT_STATUS_OPEN_FAILED when a
 * database cannot be reopened; ends the process when ev cannot be set up. */
KORVI_EXPORT NTSTATUS reinit_after_fork(struct messaging_context *msg_ctx, struct kloop_context *ev_ctx,
                                        bool parent_longlived, const char *comment) KORVI_NOEXCEPT;
KORVI_EXPORT void gfree_all(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool process_exists(const struct server_id pid) KORVI_NOEXCEPT;
KORVI_EXPORT struct server_id interpret_pid(const char *pid_string) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
