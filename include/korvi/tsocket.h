/* Socket addresses, datagram channels and byte streams.
 *
 * A tsocket_address is an endpoint (an IPv4 address and port, or a local
 * socket path); a tdgram_context a datagram channel with asynchronous
 * receive-from, send-to and disconnect; a tstream_context a byte stream with
 * asynchronous vector read, vector write and disconnect. Each carries a
 * backend operations table and a backend state record; the "bsd" backend
 * (BSD sockets) lives here, other backends fill the tables below.
 *
 * These calls report errors in the errno convention: -1 and the errno in a
 * caller-supplied int (the blob PDU reader reports an NTSTATUS). The
 * location-less macros at the end pass the caller's "file:line".
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_TSOCKET_H
#define KORVI_TSOCKET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/data_blob.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_req;
struct kloop_queue;
struct tsocket_address;
struct tdgram_context;
struct tstream_context;

/* ---- backend operation tables ---- */

struct tsocket_address_ops {
	const char *name;
	char *(*string)(const struct tsocket_address *addr, HPOOL_CTX *mem_ctx);
	struct tsocket_address *(*copy)(const struct tsocket_address *addr, HPOOL_CTX *mem_ctx, const char *location);
};

struct tdgram_context_ops {
	const char *name;
	struct kloop_req *(*recvfrom_send)(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tdgram_context *dgram);
	ssize_t (*recvfrom_recv)(struct kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx, uint8_t **buf,
	                         struct tsocket_address **src);
	struct kloop_req *(*sendto_send)(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tdgram_context *dgram,
	                                 const uint8_t *buf, size_t len, const struct tsocket_address *dst);
	ssize_t (*sendto_recv)(struct kloop_req *req, int *perrno);
	struct kloop_req *(*disconnect_send)(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
	                                     struct tdgram_context *dgram);
	int (*disconnect_recv)(struct kloop_req *req, int *perrno);
};

struct tstream_context_ops {
	const char *name;
	ssize_t (*pending_bytes)(struct tstream_context *stream);
	struct kloop_req *(*readv_send)(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream,
	                                struct iovec *vector, size_t count);
	int (*readv_recv)(struct kloop_req *req, int *perrno);
	struct kloop_req *(*writev_send)(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream,
	                                 const struct iovec *vector, size_t count);
	int (*writev_recv)(struct kloop_req *req, int *perrno);
	struct kloop_req *(*disconnect_send)(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
	                                     struct tstream_context *stream);
	int (*disconnect_recv)(struct kloop_req *req, int *perrno);
};

/* ---- creation and access ---- */

/* pstate is the address of the caller's backend-state pointer. */
/* A new address under mem_ctx with a zeroed backend state of psize bytes (*pstate); NULL when out of memory,
 * leaving nothing behind. */
KORVI_EXPORT struct tsocket_address *_tsocket_address_create(HPOOL_CTX *mem_ctx, const struct tsocket_address_ops *ops,
                                                             void *pstate, size_t psize, const char *type,
                                                             const char *location) KORVI_NOEXCEPT;
/* New text under mem_ctx for the caller ("NULL" for a NULL address); NULL when out of memory. */
KORVI_EXPORT char *tsocket_address_string(const struct tsocket_address *addr, HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* A new copy under mem_ctx for the caller; NULL with errno EINVAL for a NULL address or ENOMEM; never shares state
 * with the original. */
KORVI_EXPORT struct tsocket_address *_tsocket_address_copy(const struct tsocket_address *addr, HPOOL_CTX *mem_ctx,
                                                           const char *location) KORVI_NOEXCEPT;

/* A new channel under mem_ctx with a zeroed backend state (*pstate); NULL when out of memory. Freeing it ends its
 * pending requests. */
KORVI_EXPORT struct tdgram_context *_tdgram_context_create(HPOOL_CTX *mem_ctx, const struct tdgram_context_ops *ops,
                                                           void *pstate, size_t psize, const char *type,
                                                           const char *location) KORVI_NOEXCEPT;
/* The backend state, owned by the channel; never NULL for a created channel. */
KORVI_EXPORT void *_tdgram_context_data(struct tdgram_context *dgram) KORVI_NOEXCEPT;
/* A new stream under mem_ctx with a zeroed backend state (*pstate); NULL when out of memory. Freeing it ends its
 * pending requests. */
KORVI_EXPORT struct tstream_context *_tstream_context_create(HPOOL_CTX *mem_ctx, const struct tstream_context_ops *ops,
                                                             void *pstate, size_t psize, const char *type,
                                                             const char *location) KORVI_NOEXCEPT;
/* The backend state, owned by the stream; never NULL for a created stream. */
KORVI_EXPORT void *_tstream_context_data(struct tstream_context *stream) KORVI_NOEXCEPT;
/* Bytes readable without waiting; -1 with errno when the backend cannot tell; never reads. */
KORVI_EXPORT ssize_t tstream_pending_bytes(struct tstream_context *stream) KORVI_NOEXCEPT;

/* 0 for a request that finished successfully, else -1 and *perrno. It does
 * not mark the request received. */
KORVI_EXPORT int tsocket_simple_int_recv(struct kloop_req *req, int *perrno) KORVI_NOEXCEPT;

/* ---- asynchronous operations ---- */

/* A request under mem_ctx; NULL only when it cannot be made (EBUSY with another receive pending and backend
 * failures come back as its error); never blocks. */
KORVI_EXPORT struct kloop_req *tdgram_recvfrom_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                    struct tdgram_context *dgram) KORVI_NOEXCEPT;
/* The datagram's length with *buf (and *src, when asked) moved under mem_ctx for the caller; -1 and *perrno on
 * failure, with nothing handed out. */
KORVI_EXPORT ssize_t tdgram_recvfrom_recv(struct kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx, uint8_t **buf,
                                          struct tsocket_address **src) KORVI_NOEXCEPT;
/* A request under mem_ctx; NULL only when it cannot be made (EINVAL for an empty datagram, EBUSY with another send
 * pending: its error); buf and dst are the caller's and must live until it finishes. */
KORVI_EXPORT struct kloop_req *tdgram_sendto_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct tdgram_context *dgram, const uint8_t *buf, size_t len,
                                                  const struct tsocket_address *dst) KORVI_NOEXCEPT;
/* The bytes sent; -1 and *perrno on failure. */
KORVI_EXPORT ssize_t tdgram_sendto_recv(struct kloop_req *req, int *perrno) KORVI_NOEXCEPT;
/* A request under mem_ctx; NULL only when it cannot be made (EBUSY while an operation is pending: its error); never
 * frees the channel. */
KORVI_EXPORT struct kloop_req *tdgram_disconnect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                      struct tdgram_context *dgram) KORVI_NOEXCEPT;
/* 0, or -1 and *perrno on failure. */
KORVI_EXPORT int tdgram_disconnect_recv(struct kloop_req *req, int *perrno) KORVI_NOEXCEPT;

/* The vector's buffers must stay valid until the request finished; the
 * array itself may change once the send returned. */
/* A request under mem_ctx that fills the vector completely or fails; NULL only when it cannot be made (EINVAL,
 * EBUSY and ENOTCONN are its error); never keeps the array. */
KORVI_EXPORT struct kloop_req *tstream_readv_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct tstream_context *stream, struct iovec *vector,
                                                  size_t count) KORVI_NOEXCEPT;
/* The bytes read (the whole vector); -1 and *perrno on failure (EPIPE at the end of the stream). */
KORVI_EXPORT int tstream_readv_recv(struct kloop_req *req, int *perrno) KORVI_NOEXCEPT;
/* A request under mem_ctx that writes the whole vector or fails; NULL only when it cannot be made (EINVAL, EBUSY:
 * its error); never keeps the array. */
KORVI_EXPORT struct kloop_req *tstream_writev_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                   struct tstream_context *stream, const struct iovec *vector,
                                                   size_t count) KORVI_NOEXCEPT;
/* The bytes written (the whole vector); -1 and *perrno on failure. */
KORVI_EXPORT int tstream_writev_recv(struct kloop_req *req, int *perrno) KORVI_NOEXCEPT;
/* A request under mem_ctx; NULL only when it cannot be made (EBUSY while a read or write is pending: its error);
 * never frees the stream. */
KORVI_EXPORT struct kloop_req *tstream_disconnect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                       struct tstream_context *stream) KORVI_NOEXCEPT;
/* 0, or -1 and *perrno on failure. */
KORVI_EXPORT int tstream_disconnect_recv(struct kloop_req *req, int *perrno) KORVI_NOEXCEPT;

/* ---- the socket backend: addresses ---- */

/* 0 with *addr a new address under mem_ctx for the caller; -1 with errno (EINVAL for a short or unknown sockaddr,
 * ENOMEM) and *addr untouched. */
KORVI_EXPORT int _tsocket_address_bsd_from_sockaddr(HPOOL_CTX *mem_ctx, const struct sockaddr *sa, size_t sa_socklen,
                                                    struct tsocket_address **addr, const char *location) KORVI_NOEXCEPT;
/* Copies the address into the caller's sa and returns its length; -1 with EINVAL for another backend's address or
 * too small a buffer. */
KORVI_EXPORT ssize_t tsocket_address_bsd_sockaddr(const struct tsocket_address *addr, struct sockaddr *sa,
                                                  size_t sa_socklen) KORVI_NOEXCEPT;
/* fam is "ip" or "ipv4" (any letter case); a NULL addr is "0.0.0.0". */
/* 0 with *_addr a new address under mem_ctx for the caller; -1 with errno (EAFNOSUPPORT for another family, EINVAL
 * for text that is not a numeric address, ENOMEM); never resolves names. */
KORVI_EXPORT int _tsocket_address_inet_from_strings(HPOOL_CTX *mem_ctx, const char *fam, const char *addr,
                                                    uint16_t port, struct tsocket_address **_addr,
                                                    const char *location) KORVI_NOEXCEPT;
/* New text under mem_ctx for the caller; NULL with errno EINVAL for an address that is not IPv4, or when out of
 * memory. */
KORVI_EXPORT char *tsocket_address_inet_addr_string(const struct tsocket_address *addr,
                                                    HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* The port; 0 with errno EINVAL for an address that is not IPv4. */
KORVI_EXPORT uint16_t tsocket_address_inet_port(const struct tsocket_address *addr) KORVI_NOEXCEPT;
/* 0; -1 with errno EINVAL for an address that is not IPv4, which stays unchanged. */
KORVI_EXPORT int tsocket_address_inet_set_port(struct tsocket_address *addr, uint16_t port) KORVI_NOEXCEPT;
/* Whether the address is IPv4 and fam names that ("ip" or "ipv4"); false for NULL arguments. */
KORVI_EXPORT bool tsocket_address_is_inet(const struct tsocket_address *addr, const char *fam) KORVI_NOEXCEPT;
/* 0 with *_addr a new address under mem_ctx for the caller (a NULL path is ""); -1 with errno (ENAMETOOLONG,
 * ENOMEM). */
KORVI_EXPORT int _tsocket_address_unix_from_path(HPOOL_CTX *mem_ctx, const char *path, struct tsocket_address **_addr,
                                                 const char *location) KORVI_NOEXCEPT;
/* New text under mem_ctx for the caller; NULL with errno EINVAL for an address that is not a local socket, or when
 * out of memory. */
KORVI_EXPORT char *tsocket_address_unix_path(const struct tsocket_address *addr, HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* Whether the address is a local socket path; false for NULL. */
KORVI_EXPORT bool tsocket_address_is_unix(const struct tsocket_address *addr) KORVI_NOEXCEPT;

/* ---- the socket backend: channels ---- */

/* 0 with *dgram a new channel under mem_ctx owning its socket; -1 with errno (EINVAL for addresses that are not
 * IPv4) and nothing left open. */
KORVI_EXPORT int _tdgram_inet_udp_socket(const struct tsocket_address *local, const struct tsocket_address *remote,
                                         HPOOL_CTX *mem_ctx, struct tdgram_context **dgram,
                                         const char *location) KORVI_NOEXCEPT;
/* As _tdgram_inet_udp_socket, unconnected and allowed to broadcast. */
KORVI_EXPORT int _tdgram_inet_udp_broadcast_socket(const struct tsocket_address *local, HPOOL_CTX *mem_ctx,
                                                   struct tdgram_context **dgram, const char *location) KORVI_NOEXCEPT;
/* As _tdgram_inet_udp_socket for local socket addresses. */
KORVI_EXPORT int _tdgram_unix_socket(const struct tsocket_address *local, const struct tsocket_address *remote,
                                     HPOOL_CTX *mem_ctx, struct tdgram_context **dgram,
                                     const char *location) KORVI_NOEXCEPT;
/* 0 with *dgram a new channel under mem_ctx that owns fd, made non-blocking; -1 with errno (ENOMEM, or EBADF and the
 * like from fcntl), leaving fd the caller's and open. */
KORVI_EXPORT int _tdgram_bsd_existing_socket(HPOOL_CTX *mem_ctx, int fd, struct tdgram_context **dgram,
                                             const char *location) KORVI_NOEXCEPT;
/* 0 with *stream a new stream under mem_ctx that owns fd, made non-blocking (the loop waits for it, never a read or
 * a write); -1 with errno (ENOMEM, or EBADF and the like from fcntl), leaving fd the caller's and open. */
KORVI_EXPORT int _tstream_bsd_existing_socket(HPOOL_CTX *mem_ctx, int fd, struct tstream_context **stream,
                                              const char *location) KORVI_NOEXCEPT;
/* 0 with two connected streams, each under its own context; -1 with errno and neither made (no descriptor left
 * open). */
KORVI_EXPORT int _tstream_unix_socketpair(HPOOL_CTX *mem_ctx1, struct tstream_context **stream1, HPOOL_CTX *mem_ctx2,
                                          struct tstream_context **stream2, const char *location) KORVI_NOEXCEPT;

/* A request under mem_ctx; NULL only when it cannot be made (EINVAL for a local address that is not IPv4 and
 * connect failures are its error). */
KORVI_EXPORT struct kloop_req *tstream_inet_tcp_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                             const struct tsocket_address *local,
                                                             const struct tsocket_address *remote) KORVI_NOEXCEPT;
/* 0 with *stream (owning the socket) and *local (when asked) new under mem_ctx for the caller; -1 and *perrno on
 * failure, with nothing handed out. */
KORVI_EXPORT int _tstream_inet_tcp_connect_recv(struct kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx,
                                                struct tstream_context **stream, struct tsocket_address **local,
                                                const char *location) KORVI_NOEXCEPT;
/* A request under mem_ctx; NULL only when it cannot be made (connect failures are its error). */
KORVI_EXPORT struct kloop_req *tstream_unix_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                         const struct tsocket_address *local,
                                                         const struct tsocket_address *remote) KORVI_NOEXCEPT;
/* 0 with *stream new under mem_ctx for the caller, owning the socket; -1 and *perrno on failure, with nothing
 * handed out. */
KORVI_EXPORT int _tstream_unix_connect_recv(struct kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx,
                                            struct tstream_context **stream, const char *location) KORVI_NOEXCEPT;

/* Set the try-at-once flag of a channel; returns its previous value (false and no change for another backend);
 * never receives. */
KORVI_EXPORT bool tdgram_bsd_optimize_recvfrom(struct tdgram_context *dgram, bool on) KORVI_NOEXCEPT;
/* Set the try-at-once flag of a stream; returns its previous value (false and no change for another backend); never
 * reads. */
KORVI_EXPORT bool tstream_bsd_optimize_readv(struct tstream_context *stream, bool on) KORVI_NOEXCEPT;

/* ---- queued sends and PDU reading ---- */

/* Allocates the next vector under mem_ctx, pointing into the caller's own
 * buffers; a count of 0 ends the PDU. 0, or -1 with errno set. */
typedef int (*tstream_readv_pdu_next_vector_t)(struct tstream_context *stream, void *private_data, HPOOL_CTX *mem_ctx,
                                               struct iovec **vector, size_t *count);
typedef tstream_readv_pdu_next_vector_t tstream_pdu_next_vector_fn;
/* NT_STATUS_OK: blob is one whole PDU; STATUS_MORE_ENTRIES: more is
 * needed (*packet_size the whole length when known, else left 0). */
typedef NTSTATUS (*tstream_read_pdu_blob_full_fn_t)(void *private_data, DATA_BLOB blob, size_t *packet_size);
typedef tstream_read_pdu_blob_full_fn_t tstream_pdu_full_fn;

/* A request under mem_ctx that waits its turn in queue, then sends; NULL only when it cannot be made (queueing
 * failures are its error); buf and dst must live until it finishes. */
KORVI_EXPORT struct kloop_req *tdgram_sendto_queue_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                        struct tdgram_context *dgram, struct kloop_queue *queue,
                                                        const uint8_t *buf, size_t len,
                                                        struct tsocket_address *dst) KORVI_NOEXCEPT;
/* The bytes sent; -1 and *perrno on failure. */
KORVI_EXPORT ssize_t tdgram_sendto_queue_recv(struct kloop_req *req, int *perrno) KORVI_NOEXCEPT;
/* A request under mem_ctx that waits its turn in queue, then writes the whole vector; NULL only when it cannot be
 * made; the buffers must live until it finishes. */
KORVI_EXPORT struct kloop_req *tstream_writev_queue_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                         struct tstream_context *stream, struct kloop_queue *queue,
                                                         const struct iovec *vector, size_t count) KORVI_NOEXCEPT;
/* The bytes written; -1 and *perrno on failure. */
KORVI_EXPORT int tstream_writev_queue_recv(struct kloop_req *req, int *perrno) KORVI_NOEXCEPT;
/* A request under mem_ctx that reads the vectors next_vector_fn gives until it gives none; NULL only when it cannot
 * be made; what it reads goes to the caller's buffers only. */
KORVI_EXPORT struct kloop_req *tstream_readv_pdu_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                      struct tstream_context *stream,
                                                      tstream_readv_pdu_next_vector_t next_vector_fn,
                                                      void *next_vector_private) KORVI_NOEXCEPT;
/* The bytes read; -1 and *perrno on failure (next_vector_fn's errno, EINVAL for a vector of no bytes, EMSGSIZE past
 * 4 GiB). */
KORVI_EXPORT int tstream_readv_pdu_recv(struct kloop_req *req, int *perrno) KORVI_NOEXCEPT;
/* tstream_readv_pdu_send once its turn in queue comes; NULL only when it cannot be made. */
KORVI_EXPORT struct kloop_req *tstream_readv_pdu_queue_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                            struct tstream_context *stream, struct kloop_queue *queue,
                                                            tstream_readv_pdu_next_vector_t next_vector_fn,
                                                            void *next_vector_private) KORVI_NOEXCEPT;
/* The bytes read; -1 and *perrno on failure. */
KORVI_EXPORT int tstream_readv_pdu_queue_recv(struct kloop_req *req, int *perrno) KORVI_NOEXCEPT;
/* A request under mem_ctx reading one PDU into a buffer of its own; NULL only when it cannot be made (a zero or
 * oversized initial read is its error, NT_STATUS_INVALID_PARAMETER). */
KORVI_EXPORT struct kloop_req *tstream_read_pdu_blob_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                          struct tstream_context *stream, size_t initial_read_size,
                                                          tstream_read_pdu_blob_full_fn_t full_fn,
                                                          void *full_private) KORVI_NOEXCEPT;
/* The largest PDU the reader accepts (default 16 MiB, the packet framing's
 * PACKET_DEFAULT_MAX_SIZE): a length from full_fn beyond it fails the
 * request with NT_STATUS_INVALID_PARAMETER before anything of that size is
 * reserved. Set it right after _send on the request _send returned; it
 * returns nothing and never touches another kind of request (NULL is
 * ignored). */
KORVI_EXPORT void tstream_read_pdu_blob_set_max_size(struct kloop_req *req, size_t max_size) KORVI_NOEXCEPT;
/* NT_STATUS_OK with *pdu_blob's data moved under mem_ctx for the caller; on failure the request's status and
 * *pdu_blob untouched. */
KORVI_EXPORT NTSTATUS tstream_read_pdu_blob_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                 DATA_BLOB *pdu_blob) KORVI_NOEXCEPT;

KORVI_END_DECLS

/* ---- convenience forms ---- */

#define tsocket_address_create(mem_ctx, ops, state, type, location) \
	_tsocket_address_create((mem_ctx), (ops), (state), sizeof(type), #type, (location))
#define tsocket_address_copy(addr, mem_ctx) _tsocket_address_copy((addr), (mem_ctx), __location__)
#define tdgram_context_create(mem_ctx, ops, state, type, location) \
	_tdgram_context_create((mem_ctx), (ops), (state), sizeof(type), #type, (location))
#define tdgram_context_data(dgram, type) hpool_get_type_abort(_tdgram_context_data(dgram), type)
#define tstream_context_create(mem_ctx, ops, state, type, location) \
	_tstream_context_create((mem_ctx), (ops), (state), sizeof(type), #type, (location))
#define tstream_context_data(stream, type) hpool_get_type_abort(_tstream_context_data(stream), type)

#define tsocket_address_bsd_from_sockaddr(mem_ctx, sa, len, retaddr) \
	_tsocket_address_bsd_from_sockaddr((mem_ctx), (sa), (len), (retaddr), __location__)
#define tsocket_address_inet_from_strings(mem_ctx, fam, addr, port, retaddr) \
	_tsocket_address_inet_from_strings((mem_ctx), (fam), (addr), (port), (retaddr), __location__)
#define tsocket_address_unix_from_path(mem_ctx, path, retaddr) \
	_tsocket_address_unix_from_path((mem_ctx), (path), (retaddr), __location__)

#define tdgram_inet_udp_socket(local, remote, mem_ctx, dgram) \
	_tdgram_inet_udp_socket((local), (remote), (mem_ctx), (dgram), __location__)
#define tdgram_inet_udp_broadcast_socket(local, mem_ctx, dgram) \
	_tdgram_inet_udp_broadcast_socket((local), (mem_ctx), (dgram), __location__)
#define tdgram_unix_socket(local, remote, mem_ctx, dgram) \
	_tdgram_unix_socket((local), (remote), (mem_ctx), (dgram), __location__)
#define tdgram_bsd_existing_socket(mem_ctx, fd, dgram) \
	_tdgram_bsd_existing_socket((mem_ctx), (fd), (dgram), __location__)
#define tstream_bsd_existing_socket(mem_ctx, fd, stream) \
	_tstream_bsd_existing_socket((mem_ctx), (fd), (stream), __location__)
#define tstream_unix_socketpair(mem_ctx1, stream1, mem_ctx2, stream2) \
	_tstream_unix_socketpair((mem_ctx1), (stream1), (mem_ctx2), (stream2), __location__)
#define tstream_inet_tcp_connect_recv(req, perrno, mem_ctx, stream, local) \
	_tstream_inet_tcp_connect_recv((req), (perrno), (mem_ctx), (stream), (local), __location__)
#define tstream_unix_connect_recv(req, perrno, mem_ctx, stream) \
	_tstream_unix_connect_recv((req), (perrno), (mem_ctx), (stream), __location__)

#endif
