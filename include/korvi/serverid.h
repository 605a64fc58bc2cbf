/* Server ids of this node and the liveness of the processes they name;
 * the registry "serverid.kvf" of server processes and the broadcast
 * classes they want; and the cluster layer, which has no clustered
 * back-end: every clustered operation reports that it is unavailable.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SERVERID_H
#define KORVI_SERVERID_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <korvi/data_blob.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

#include <korvi/export.h>
#include <korvi/server_id.h>

KORVI_BEGIN_DECLS

/* Never fail; the unique id is 0 when the process's lock file cannot be read. */
KORVI_EXPORT struct server_id pid_to_procid(pid_t pid) KORVI_NOEXCEPT;
KORVI_EXPORT pid_t procid_to_pid(const struct server_id *proc) KORVI_NOEXCEPT;
KORVI_EXPORT bool procid_valid(const struct server_id *pid) KORVI_NOEXCEPT;
KORVI_EXPORT bool procid_is_local(const struct server_id *pid) KORVI_NOEXCEPT;
KORVI_EXPORT void set_my_vnn(uint32_t vnn) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t get_my_vnn(void) KORVI_NOEXCEPT;

/* A process of this node with this pid lives and, unless the unique id is
 * all ones, its lock file holds the same unique id. Never true for
 * another node. */
KORVI_EXPORT bool serverid_exists(const struct server_id *id) KORVI_NOEXCEPT;

struct db_record;
struct db_context;
struct kloop_context;
struct loadparm_context;
struct imessaging_context;
struct messaging_context;
struct server_id_db;
struct gkvfd_connection;

/* The registry "serverid.kvf" (lock directory, lock order 2): false with a
 * level-1 log line when it cannot be opened or changed. */
KORVI_EXPORT bool serverid_parent_init(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT bool serverid_register(const struct server_id id, uint32_t msg_flags) KORVI_NOEXCEPT;
KORVI_EXPORT bool serverid_deregister(const struct server_id id) KORVI_NOEXCEPT;
/* Walks skip records of a wrong size; fn's non-zero result stops the walk.
 * false when the registry cannot be opened or walked. */
KORVI_EXPORT bool serverid_traverse_read(int (*fn)(const struct server_id *id, uint32_t msg_flags, void *private_data),
                                         void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT bool serverid_traverse(int (*fn)(struct db_record *rec, const struct server_id *id, uint32_t msg_flags,
                                              void *private_data),
                                    void *private_data) KORVI_NOEXCEPT;

/* 0, EEXIST when a live process holds the name, or another errno; on
 * failure the own registration under the name is removed again. */
KORVI_EXPORT int server_id_db_set_exclusive(struct server_id_db *db, const char *name) KORVI_NOEXCEPT;

/* The cluster facade; its only back-end is the local one. */
struct cluster_ops {
	struct server_id (*cluster_id)(const struct cluster_ops *ops, uint64_t pid, uint32_t task_id);
	struct db_context *(*cluster_db_tmp_open)(const struct cluster_ops *ops, HPOOL_CTX *mem_ctx,
	                                          struct loadparm_context *lp_ctx, const char *dbbase, int flags);
	void *(*backend_handle)(const struct cluster_ops *ops);
	NTSTATUS (*message_init)
	(const struct cluster_ops *ops, struct imessaging_context *msg, struct server_id server,
	 void (*handler)(struct imessaging_context *msg, DATA_BLOB blob));
	NTSTATUS (*message_send)(const struct cluster_ops *ops, struct server_id server, DATA_BLOB *data);
	void *private_data;
};
/* set_ops installs a table (kept by pointer; process-wide), local_init the local one, which every call installs
 * when none is. Through the table: cluster_id gives the server id of pid and task (vnn NONCLUSTER_VNN, unique id
 * all ones), db_tmp_open opens "<dbbase>.kvf" in the temporary directory (owned by mem_ctx; NULL on failure),
 * backend_handle is NULL, message_init accepts every local server (NT_STATUS_OK) and message_send refuses
 * (NT_STATUS_INVALID_DEVICE_REQUEST). */
KORVI_EXPORT void cluster_set_ops(const struct cluster_ops *new_ops) KORVI_NOEXCEPT;
KORVI_EXPORT void cluster_local_init(void) KORVI_NOEXCEPT;
KORVI_EXPORT struct server_id cluster_id(uint64_t id, uint32_t task_id) KORVI_NOEXCEPT;
KORVI_EXPORT struct db_context *cluster_db_tmp_open(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                    const char *dbbase, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT void *cluster_backend_handle(void) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cluster_message_init(struct imessaging_context *msg, struct server_id server,
                                           void (*handler)(struct imessaging_context *msg,
                                                           DATA_BLOB blob)) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cluster_message_send(struct server_id server, DATA_BLOB *data) KORVI_NOEXCEPT;

/* No clustered database daemon exists: these give their fixed failures. */
KORVI_EXPORT bool cluster_support_available(void) KORVI_NOEXCEPT;
/* A constant text. */
KORVI_EXPORT const char *cluster_support_features(void) KORVI_NOEXCEPT;
/* The configured socket, or "" (never null). */
KORVI_EXPORT const char *lp_gkvfd_socket(void) KORVI_NOEXCEPT;
KORVI_EXPORT int gkvfd_probe(const char *sockname, int timeout) KORVI_NOEXCEPT;
KORVI_EXPORT int gkvfd_messaging_send_iov(struct gkvfd_connection *conn, uint32_t dst_vnn, uint64_t dst_srvid,
                                          const struct iovec *iov, int iovlen) KORVI_NOEXCEPT;
KORVI_EXPORT int register_with_gkvfd(struct gkvfd_connection *conn, uint64_t srvid,
                                     int (*cb)(struct kloop_context *ev, uint32_t src_vnn, uint32_t dst_vnn,
                                               uint64_t dst_srvid, const uint8_t *msg, size_t msglen,
                                               void *private_data),
                                     void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT int gkvfd_register_ips(struct gkvfd_connection *conn, const void *server, const void *client,
                                    int (*cb)(uint32_t src_vnn, uint32_t dst_vnn, uint64_t dst_srvid,
                                              const uint8_t *msg, size_t msglen, void *private_data),
                                    void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT bool gkvf_processes_exist(struct gkvfd_connection *conn, const struct server_id *pids, int num_pids,
                                       bool *results) KORVI_NOEXCEPT;
KORVI_EXPORT bool gkvfd_process_exists(struct gkvfd_connection *conn, uint32_t vnn, pid_t pid) KORVI_NOEXCEPT;
/* Always null with errno ENOSYS. */
KORVI_EXPORT struct db_context *db_open_gkvf(HPOOL_CTX *mem_ctx, const char *name, int hash_size, int kvf_flags,
                                             int open_flags, mode_t mode, int lock_order,
                                             uint64_t dbwrap_flags) KORVI_NOEXCEPT;
KORVI_EXPORT int messaging_gkvfd_init(struct messaging_context *msg_ctx, HPOOL_CTX *mem_ctx,
                                      void **presult) KORVI_NOEXCEPT;
KORVI_EXPORT struct gkvfd_connection *messaging_gkvfd_connection(void) KORVI_NOEXCEPT;
/* true without clustering; with it, false (logged at level 0). */
KORVI_EXPORT bool cluster_probe_ok(void) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
