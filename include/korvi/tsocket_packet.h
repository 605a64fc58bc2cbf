/* A reader of length-prefixed packets from a byte stream.
 * <korvi/platform_exec.h> includes this header.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_TSOCKET_PACKET_H
#define KORVI_TSOCKET_PACKET_H

#include <stdint.h>
#include <sys/types.h>
#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_req;
struct tstream_context;
/* more(buf, total, private): 0 complete, n read n more, -1 invalid. */
KORVI_EXPORT struct kloop_req *
tstream_read_packet_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream, size_t initial,
                         ssize_t (*more)(uint8_t *buf, size_t buflen, void *private_data),
                         void *private_data) KORVI_NOEXCEPT;
/* The packet length with *pbuf moved under mem_ctx, or -1 with *perrno. */
KORVI_EXPORT ssize_t tstream_read_packet_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **pbuf,
                                              int *perrno) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
