/* A pool of pre-forked children for a daemon serving listening sockets. The
 * parent forks the children and adjusts the pool from five per-daemon
 * parameters; each child accepts on the shared listening sockets and serves
 * a bounded number of clients at a time. Parent and children share one
 * table of worker slots in anonymous shared memory.
 *
 * On a Unix-domain listening socket a child accepts only peers whose uid
 * (from the kernel, SO_PEERCRED) is its own effective uid or 0.
 *
 * Nothing here throws; failures are false, -1 counts or errno values as each
 * comment says. The pool and its table belong to the caller's context.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PREFORK_H
#define KORVI_PREFORK_H

#include <stdbool.h>
#include <sys/types.h>
#include <time.h>

#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_req;
struct messaging_context;
struct tsocket_address;
struct prefork_pool;

/* The message a parent sends a child to look at its slot (empty body). */
#define MSG_PREFORK_PARENT_EVENT 50

enum pf_worker_status {
	PF_WORKER_NONE = 0,
	PF_WORKER_ALIVE = 1,
	PF_WORKER_ACCEPTING = 2,
	PF_WORKER_EXITING = 3
};

enum pf_srv_cmd {
	PF_SRV_MSG_NONE = 0,
	PF_SRV_MSG_EXIT = 1
};

/* One slot of the shared table. */
struct pf_worker_data {
	pid_t pid;
	enum pf_worker_status status;
	time_t started;
	time_t last_used;
	int num_clients; /* -1: the child is stopping */
	enum pf_srv_cmd cmds;
	int allowed_clients;
};

/* status bits of pf_daemon_config */
#define PFH_NEW_MAX 0x01
#define PFH_ENOSPC  0x02

struct pf_daemon_config {
	int prefork_status;
	int min_children;
	int max_children;
	int spawn_rate;
	int max_allowed_clients;
	int child_min_life;
};

/* Runs in the child; its result is the child's exit status. */
typedef int(prefork_main_fn_t)(struct kloop_context *ev, struct messaging_context *msg_ctx, struct pf_worker_data *pf,
                               int child_id, int listen_fd_size, int *listen_fds, void *private_data);
typedef void(prefork_sigchld_fn_t)(struct kloop_context *ev, struct prefork_pool *pool, void *private_data);

/* ---- parent side ---- */

/* Makes the table for max_children slots and forks min_children children
 * (a failed fork leaves its slot free). False, with nothing left behind,
 * when memory, the table or the SIGCHLD handler cannot be had. */
KORVI_EXPORT bool prefork_create_pool(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct messaging_context *msg_ctx,
                                      int listen_fd_size, int *listen_fds, int min_children, int max_children,
                                      prefork_main_fn_t *main_fn, void *private_data,
                                      struct prefork_pool **pf_pool) KORVI_NOEXCEPT;
/* 0, EINVAL unless new_max is larger than the pool, or the error of growing
 * the shared table (ENOSPC on this platform). */
KORVI_EXPORT int prefork_expand_pool(struct prefork_pool *pfp, int new_max) KORVI_NOEXCEPT;
/* The number of children started. */
KORVI_EXPORT int prefork_add_children(struct kloop_context *ev, struct messaging_context *msg_ctx,
                                      struct prefork_pool *pfp, int num_children) KORVI_NOEXCEPT;
/* The number of idle children started at or before age_limit told to exit. */
KORVI_EXPORT int prefork_retire_children(struct messaging_context *msg_ctx, struct prefork_pool *pfp, int num_children,
                                         time_t age_limit) KORVI_NOEXCEPT;
/* Slots in use; *active (when given): those not exiting with clients. */
KORVI_EXPORT int prefork_count_children(struct prefork_pool *pfp, int *active) KORVI_NOEXCEPT;
KORVI_EXPORT int prefork_count_allowed_connections(struct prefork_pool *pfp) KORVI_NOEXCEPT;
KORVI_EXPORT void prefork_increase_allowed_clients(struct prefork_pool *pfp, int max) KORVI_NOEXCEPT;
KORVI_EXPORT void prefork_decrease_allowed_clients(struct prefork_pool *pfp) KORVI_NOEXCEPT;
KORVI_EXPORT void prefork_reset_allowed_clients(struct prefork_pool *pfp) KORVI_NOEXCEPT;
KORVI_EXPORT void prefork_send_signal_to_all(struct prefork_pool *pfp, int signal_num) KORVI_NOEXCEPT;
/* Sends MSG_PREFORK_PARENT_EVENT to every child (nothing without msg_ctx). */
KORVI_EXPORT void prefork_warn_active_children(struct messaging_context *msg_ctx,
                                               struct prefork_pool *pfp) KORVI_NOEXCEPT;
/* fn runs after each SIGCHLD clean-up; data stays the caller's. */
KORVI_EXPORT void prefork_set_sigchld_callback(struct prefork_pool *pfp, prefork_sigchld_fn_t *sigchld_fn,
                                               void *private_data) KORVI_NOEXCEPT;
/* Reads "<daemon>:prefork_min_children" and the four other options into
 * cfg, defaulting to default_cfg; a larger maximum marks PFH_NEW_MAX. */
KORVI_EXPORT void pfh_daemon_config(const char *daemon_name, struct pf_daemon_config *cfg,
                                    struct pf_daemon_config *default_cfg) KORVI_NOEXCEPT;
/* One pass of growing, retiring and adjusting the allowed clients. */
KORVI_EXPORT void pfh_manage_pool(struct kloop_context *ev, struct messaging_context *msg_ctx,
                                  struct pf_daemon_config *cfg, struct prefork_pool *pool) KORVI_NOEXCEPT;

/* ---- child side ---- */

/* Waits for a connection on any of the sockets; NULL out of memory. */
KORVI_EXPORT struct kloop_req *prefork_listen_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                   struct pf_worker_data *pf, int listen_fd_size,
                                                   int *listen_fds) KORVI_NOEXCEPT;
/* 0 with the connected socket (the caller's to close) and both addresses
 * under mem_ctx; else an errno value (EINTR when told to exit, EPERM for a
 * refused Unix-domain peer) and nothing handed over. */
KORVI_EXPORT int prefork_listen_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, int *fd,
                                     struct tsocket_address **srv_addr,
                                     struct tsocket_address **cli_addr) KORVI_NOEXCEPT;
KORVI_EXPORT void pfh_client_terminated(struct pf_worker_data *pf) KORVI_NOEXCEPT;
KORVI_EXPORT bool pfh_child_allowed_to_accept(struct pf_worker_data *pf) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
