/* The process's messaging endpoint: a datagram socket "<socket dir>/<pid>"
 * and a lock file "<lock dir>/<pid>" holding the 64-bit unique id as
 * "%ju\n", exclusively locked while the process lives. Several users of
 * one process share the endpoint through references; a forked child's
 * first reference makes a new one. Also the event-loop poll_funcs table
 * that serves one set of descriptor watches from several event contexts.
 *
 * Threads: the endpoint belongs to the thread that runs its event context;
 * the sends queued under congestion run on pool threads that touch no
 * caller state. */
#ifndef KORVI_MESSAGING_DGM_H
#define KORVI_MESSAGING_DGM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/unix_msg.h>

KORVI_BEGIN_DECLS

struct kloop_context;

/* msg and fds live during the call; a callback that keeps a descriptor
 * replaces it by -1 in fds. */
typedef void (*messaging_dgm_recv_fn)(const uint8_t *msg, size_t msg_len, int *fds, size_t num_fds, void *private_data);

/* All of these return 0 or an errno value. */
/* EEXIST when the process has an endpoint already (one per process, on the thread that runs ev). */
KORVI_EXPORT int messaging_dgm_init(struct kloop_context *ev, uint64_t *unique, const char *socket_dir,
                                    const char *lockfile_dir, messaging_dgm_recv_fn recv_cb,
                                    void *recv_cb_private_data) KORVI_NOEXCEPT;
/* Frees the endpoint, if any; removes its files only in the process that made it. */
KORVI_EXPORT void messaging_dgm_destroy(void) KORVI_NOEXCEPT;
/* ENOTCONN without an endpoint. The caller keeps its descriptors. */
KORVI_EXPORT int messaging_dgm_send(pid_t pid, const struct iovec *iov, int iovlen, const int *fds,
                                    size_t num_fds) KORVI_NOEXCEPT;
/* EBADF without an endpoint; EINVAL/ERANGE for a bad lock-file text. */
KORVI_EXPORT int messaging_dgm_get_unique(pid_t pid, uint64_t *unique) KORVI_NOEXCEPT;
/* Removes a dead process's files; never those of a live one (its lock
 * decides). ENOTCONN without an endpoint. */
KORVI_EXPORT int messaging_dgm_cleanup(pid_t pid) KORVI_NOEXCEPT;
KORVI_EXPORT int messaging_dgm_wipe(void) KORVI_NOEXCEPT;
/* An hpool handle under mem_ctx; freeing it ends the registration. Null
 * without an endpoint or memory. */
KORVI_EXPORT void *messaging_dgm_register_kloop_context(HPOOL_CTX *mem_ctx, struct kloop_context *ev) KORVI_NOEXCEPT;

/* A reference on the process's endpoint (hpool, under mem_ctx; freeing it
 * ends it, the last one destroys the endpoint), or null with *err set. */
KORVI_EXPORT void *messaging_dgm_ref(HPOOL_CTX *mem_ctx, struct kloop_context *ev, uint64_t *unique,
                                     const char *socket_dir, const char *lockfile_dir, messaging_dgm_recv_fn recv_cb,
                                     void *recv_cb_private_data, int *err) KORVI_NOEXCEPT;

/* The table (hpool, under mem_ctx), or null. */
KORVI_EXPORT struct poll_funcs *poll_funcs_init_kloop(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* An hpool handle under mem_ctx, or null. While one exists for ev, ev
 * serves every watch of the table. */
KORVI_EXPORT void *poll_funcs_kloop_register(HPOOL_CTX *mem_ctx, struct poll_funcs *f,
                                             struct kloop_context *ev) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
