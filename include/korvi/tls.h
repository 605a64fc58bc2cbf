/* The TLS layer. This build carries no TLS implementation: client
 * parameters and TLS connects fail (NT_STATUS_NOT_IMPLEMENTED, ENOSYS),
 * server parameters come back with TLS disabled, and no TLS stream or
 * socket is ever handed out.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_TLS_H
#define KORVI_TLS_H

#include <stdbool.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_fd;
struct kloop_req;
struct socket_context;
struct tstream_context;
struct tstream_tls_params;
struct tls_params;

enum tls_verify_peer_state {
	TLS_VERIFY_PEER_NO_CHECK = 0,
	TLS_VERIFY_PEER_CA_ONLY = 10,
	TLS_VERIFY_PEER_CA_AND_NAME_IF_AVAILABLE = 20,
	TLS_VERIFY_PEER_CA_AND_NAME = 30,
	TLS_VERIFY_PEER_AS_STRICT_AS_POSSIBLE = 9999
};

/* An empty parameter record under mem_ctx; NULL when out of memory. */
KORVI_EXPORT struct tls_params *tls_initialise(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* Creates nothing: NULL. */
KORVI_EXPORT struct socket_context *tls_init_server(struct tls_params *parms, struct socket_context *sock,
                                                    struct kloop_fd *fde, const char *plain_chars) KORVI_NOEXCEPT;
KORVI_EXPORT bool tls_enabled(struct socket_context *sock) KORVI_NOEXCEPT;
KORVI_EXPORT const char *tls_verify_peer_string(enum tls_verify_peer_state verify_peer) KORVI_NOEXCEPT;

/* Always NT_STATUS_NOT_IMPLEMENTED (*_tlsp untouched). */
KORVI_EXPORT NTSTATUS tstream_tls_params_client(HPOOL_CTX *mem_ctx, const char *ca_file, const char *crl_file,
                                                const char *tls_priority, enum tls_verify_peer_state verify_peer,
                                                const char *peer_name,
                                                struct tstream_tls_params **_tlsp) KORVI_NOEXCEPT;
/* *_tlsp: a new record under mem_ctx with TLS disabled whatever enabled says; NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS tstream_tls_params_server(HPOOL_CTX *mem_ctx, const char *dns_host_name, bool enabled,
                                                const char *key_file, const char *cert_file, const char *ca_file,
                                                const char *crl_file, const char *dhp_file, const char *tls_priority,
                                                struct tstream_tls_params **_tlsp) KORVI_NOEXCEPT;
/* Whether the record enables TLS: false for every record of this build and for NULL. */
KORVI_EXPORT bool tstream_tls_params_enabled(struct tstream_tls_params *tlsp) KORVI_NOEXCEPT;

/* Connect and accept requests under mem_ctx that fail with ENOSYS in a later turn (NULL when out of memory); recv:
 * -1 with *perrno, no stream. */
KORVI_EXPORT struct kloop_req *tstream_tls_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                        struct tstream_context *plain_stream,
                                                        struct tstream_tls_params *tls_params) KORVI_NOEXCEPT;
KORVI_EXPORT int tstream_tls_connect_recv(struct kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx,
                                          struct tstream_context **tls_stream) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *tstream_tls_accept_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                       struct tstream_context *plain_stream,
                                                       struct tstream_tls_params *tls_params) KORVI_NOEXCEPT;
KORVI_EXPORT int tstream_tls_accept_recv(struct kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx,
                                         struct tstream_context **tls_stream) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
