/* Asynchronous operations on a socket descriptor, each a _send/_recv pair
 * on a kloop request: connect, write a vector completely (optionally in the
 * turn of a kloop queue), read one framed packet, wait for readability.
 * Errors are errno values.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_ASYNC_SOCK_H
#define KORVI_ASYNC_SOCK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <korvi/export.h>
#include <korvi/kloop.h>

KORVI_BEGIN_DECLS

/* Connects fd (made non-blocking for the call, its flags restored after) to address, calling before_connect and
 * after_connect around each connect attempt. NULL when out of memory; recv: 0, or -1 with *perrno. */
KORVI_EXPORT struct kloop_req *async_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int fd,
                                                  const struct sockaddr *address, socklen_t address_len,
                                                  void (*before_connect)(void *private_data),
                                                  void (*after_connect)(void *private_data),
                                                  void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT int async_connect_recv(struct kloop_req *req, int *perrno) KORVI_NOEXCEPT;

/* Writes all of iov to fd (the vector is copied; the buffers must stay until the request ends), in the queue's turn
 * when queue is given; err_on_readability fails the write with EPIPE when the peer sends or closes first. NULL when
 * out of memory; recv: the bytes written, or -1 with *perrno. */
KORVI_EXPORT struct kloop_req *writev_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct kloop_queue *queue,
                                           int fd, bool err_on_readability, struct iovec *iov,
                                           int count) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t writev_recv(struct kloop_req *req, int *perrno) KORVI_NOEXCEPT;

/* -1: not a valid packet; 0: complete; n: n more bytes needed. */
typedef ssize_t (*read_packet_more_fn)(uint8_t *buf, size_t buflen, void *private_data);
/* Reads initial bytes, then as many more as more() asks for each time until it returns 0 (no more: one read of
 * initial bytes), into a buffer of the request. NULL when out of memory; recv: the packet's length with *pbuf the
 * bytes moved under mem_ctx, or -1 with *perrno (EIO when more() refused the packet, EPIPE at end of file). */
KORVI_EXPORT struct kloop_req *read_packet_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int fd, size_t initial,
                                                read_packet_more_fn more, void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t read_packet_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **pbuf,
                                      int *perrno) KORVI_NOEXCEPT;

/* Finishes when fd is readable; with check_errors an error or hang-up on the socket fails it. NULL when out of
 * memory; recv: true, or false with *perr. */
KORVI_EXPORT struct kloop_req *wait_for_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int fd,
                                                  bool check_errors) KORVI_NOEXCEPT;
KORVI_EXPORT bool wait_for_read_recv(struct kloop_req *req, int *perr) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
