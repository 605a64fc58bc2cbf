/* Typed messages between the suite's processes. A message is a 52-byte
 * header (destination and source server ids in their 24-byte forms, then
 * the u32 type, all little-endian) and a payload, carried by the process's
 * datagram endpoint. Handlers register by type; read requests wait for
 * single messages. A message is accepted only from a process of our user
 * (or root) whose kernel-checked pid is the header's source pid.
 *
 * Threads: a messaging context belongs to the thread that runs its event
 * context; handlers run there. */
#ifndef KORVI_MESSAGING_H
#define KORVI_MESSAGING_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/gen/ndr_irpc.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/server_id.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_req;
struct messaging_context;

#define MESSAGE_HDR_LENGTH 52

/* Broadcast classes a registered server asks for. */
#define MSG_CLASS_GENERAL     0x01
#define MSG_CLASS_FILE_SERVER 0x02
#define MSG_CLASS_NAME_SERVER 0x04
#define MSG_CLASS_IDMAP       0x08
#define MSG_CLASS_PRINTING    0x10
#define MSG_CLASS_DATABASE    0x20

/* data lives during the call only; handlers never get descriptors. */
typedef void (*messaging_fn)(struct messaging_context *msg_ctx, void *private_data, uint32_t msg_type,
                             struct server_id server_id, DATA_BLOB *data);

/* An hpool context under mem_ctx, or null (logged). It and its handlers belong to the thread that runs ev. */
KORVI_EXPORT struct messaging_context *messaging_init(HPOOL_CTX *mem_ctx, struct kloop_context *ev) KORVI_NOEXCEPT;
/* In a forked child: a new endpoint and server id for the same context. */
KORVI_EXPORT NTSTATUS messaging_reinit(struct messaging_context *msg_ctx) KORVI_NOEXCEPT;
/* NT_STATUS_NO_MEMORY when out of memory; the same type and private
 * pointer again replaces the handler. */
KORVI_EXPORT NTSTATUS messaging_register(struct messaging_context *msg_ctx, void *private_data, uint32_t msg_type,
                                         messaging_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT void messaging_deregister(struct messaging_context *msg_ctx, uint32_t msg_type,
                                       void *private_data) KORVI_NOEXCEPT;
/* The sends never block and keep the caller's descriptors. */
KORVI_EXPORT NTSTATUS messaging_send(struct messaging_context *msg_ctx, struct server_id server, uint32_t msg_type,
                                     const DATA_BLOB *data) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS messaging_send_buf(struct messaging_context *msg_ctx, struct server_id server, uint32_t msg_type,
                                         const uint8_t *buf, size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS messaging_send_iov(struct messaging_context *msg_ctx, struct server_id dst, uint32_t msg_type,
                                         const struct iovec *iov, int iovlen, const int *fds,
                                         size_t num_fds) KORVI_NOEXCEPT;
/* 0 or an errno: EINVAL (disconnected destination, too many descriptors),
 * ENOSYS (another node), ENOENT (nobody at the destination). */
KORVI_EXPORT int messaging_send_iov_from(struct messaging_context *msg_ctx, struct server_id src, struct server_id dst,
                                         uint32_t msg_type, const struct iovec *iov, int iovlen, const int *fds,
                                         size_t num_fds) KORVI_NOEXCEPT;

/* Read requests (hpool, under mem_ctx). A record handed out is an hpool
 * object under the caller's mem_ctx; its descriptors become the caller's.
 * The context freed while a read (or a handler request) waits ends it with
 * EPIPE, its callback running in a later turn of ev. */
KORVI_EXPORT struct kloop_req *
messaging_filtered_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct messaging_context *msg_ctx,
                             bool (*filter)(struct messaging_rec *rec, void *private_data),
                             void *private_data) KORVI_NOEXCEPT;
/* 0 or an errno. */
KORVI_EXPORT int messaging_filtered_read_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                              struct messaging_rec **presult) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *messaging_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                   struct messaging_context *msg, uint32_t msg_type) KORVI_NOEXCEPT;
KORVI_EXPORT int messaging_read_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                     struct messaging_rec **presult) KORVI_NOEXCEPT;
/* The handler may steal *rec; true keeps the request reading. */
KORVI_EXPORT struct kloop_req *messaging_handler_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                      struct messaging_context *msg_ctx, uint32_t msg_type,
                                                      bool (*handler)(struct messaging_context *msg_ctx,
                                                                      struct messaging_rec **rec, void *private_data),
                                                      void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT int messaging_handler_recv(struct kloop_req *req) KORVI_NOEXCEPT;

/* false for a type without broadcast class or without the registry. */
KORVI_EXPORT bool message_send_all(struct messaging_context *msg_ctx, int msg_type, const void *buf, size_t len,
                                   int *n_sent) KORVI_NOEXCEPT;
KORVI_EXPORT bool messaging_parent_dgm_cleanup_init(struct messaging_context *msg) KORVI_NOEXCEPT;
/* 0 or an errno; pid 0 cleans up after every dead process. */
KORVI_EXPORT int messaging_cleanup(struct messaging_context *msg_ctx, pid_t pid) KORVI_NOEXCEPT;

/* The server id of this endpoint and the event context it was made on; never fail. */
KORVI_EXPORT struct server_id messaging_server_id(const struct messaging_context *msg_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_context *messaging_kloop_context(struct messaging_context *msg_ctx) KORVI_NOEXCEPT;
/* Borrowed; lives as long as the context. */
KORVI_EXPORT struct server_id_db *messaging_names_db(struct messaging_context *msg_ctx) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
