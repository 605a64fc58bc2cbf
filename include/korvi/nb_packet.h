/* The unexpected-packet service over the local socket "unexpected": the
 * NetBIOS daemon's server half, which forwards the packets it is given to
 * registered local readers, and the reader half.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NB_PACKET_H
#define KORVI_NB_PACKET_H

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/nmblib.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_req;
struct nb_packet_server;
struct nb_packet_reader;

/* *presult: new under mem_ctx, listening until freed. The mapped errno when
 * the socket cannot be made, NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS nb_packet_server_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int max_clients,
                                              struct nb_packet_server **presult) KORVI_NOEXCEPT;
/* Queues p to every matching client (not to one with 11 frames waiting);
 * never keeps p. */
KORVI_EXPORT void nb_packet_dispatch(struct nb_packet_server *server, struct packet_struct *p) KORVI_NOEXCEPT;
/* Connects and registers (trn_id -1: any; mailslot_name NULL: any); a
 * request under mem_ctx, NULL without memory. */
KORVI_EXPORT struct kloop_req *nb_packet_reader_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                     enum packet_kind type, int trn_id,
                                                     const char *mailslot_name) KORVI_NOEXCEPT;
/* *preader moved under mem_ctx; the mapped errno or
 * NT_STATUS_UNEXPECTED_IO_ERROR on failure. */
KORVI_EXPORT NTSTATUS nb_packet_reader_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                            struct nb_packet_reader **preader) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *nb_packet_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                   struct nb_packet_reader *reader) KORVI_NOEXCEPT;
/* *ppacket: a new packet (free_packet); NT_STATUS_INVALID_NETWORK_RESPONSE
 * for a frame that does not decode. */
KORVI_EXPORT NTSTATUS nb_packet_read_recv(struct kloop_req *req, struct packet_struct **ppacket) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
