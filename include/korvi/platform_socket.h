/* Client-side socket routines: the outgoing TCP connect with a time-out,
 * timed reads with NTSTATUS results, the NetBIOS session (NBSS) length
 * framing of SMB packets and its keep-alive, listening, UDP and local
 * sockets, and the peer and host name helpers. IPv4 only, besides local
 * sockets for the connect.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_SOCKET_H
#define KORVI_PLATFORM_SOCKET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_req;

/* NULL only when out of memory; other failures come through the request. */
KORVI_EXPORT struct kloop_req *open_socket_out_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                    const struct sockaddr_storage *pss, uint16_t port,
                                                    int timeout) KORVI_NOEXCEPT;
/* On success *pfd is the caller's connected (blocking) socket; on failure
 * the socket is closed. */
KORVI_EXPORT NTSTATUS open_socket_out_recv(struct kloop_req *req, int *pfd) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS open_socket_out(const struct sockaddr_storage *pss, uint16_t port, int timeout,
                                      int *pfd) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *open_socket_out_defer_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                          struct timeval wait_time, const struct sockaddr_storage *pss,
                                                          uint16_t port, int timeout) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS open_socket_out_defer_recv(struct kloop_req *req, int *pfd) KORVI_NOEXCEPT;
/* A bound (not listening) socket, or -1. */
KORVI_EXPORT int open_socket_in(int type, uint16_t port, int dlevel, const struct sockaddr_storage *psock,
                                bool rebind) KORVI_NOEXCEPT;
/* A connected UDP socket, or -1. */
KORVI_EXPORT int open_udp_socket(const char *host, uint16_t port) KORVI_NOEXCEPT;
/* A bound local stream socket socket_dir/socket_name (the directory made
 * mode dir_perms, owned by the initial user), or -1. */
KORVI_EXPORT int create_pipe_sock(const char *socket_dir, const char *socket_name, mode_t dir_perms) KORVI_NOEXCEPT;

/* time_out 0: blocking. The wait limit applies to each wait. */
KORVI_EXPORT NTSTATUS read_fd_with_timeout(int fd, char *buf, size_t mincnt, size_t maxcnt, unsigned int time_out,
                                           size_t *size_ret) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS read_data_ntstatus(int fd, char *buffer, size_t N) KORVI_NOEXCEPT;
/* The 4-byte NBSS header into inbuf and its 17-bit length. */
KORVI_EXPORT NTSTATUS read_smb_length_return_keepalive(int fd, char *inbuf, unsigned int timeout,
                                                       size_t *len) KORVI_NOEXCEPT;
/* One NBSS packet (header included) into buffer, which holds 4 + buflen +
 * 2 bytes. A packet longer than buflen is read and dropped, and reported
 * as NT_STATUS_INVALID_PARAMETER; a packet cut to maxlen has its rest
 * dropped as well, so the stream stays in step. */
KORVI_EXPORT NTSTATUS receive_smb_raw(int fd, char *buffer, size_t buflen, unsigned int timeout, size_t maxlen,
                                      size_t *p_len) KORVI_NOEXCEPT;
KORVI_EXPORT bool send_keepalive(int client) KORVI_NOEXCEPT;
/* Bytes received, 0 on failure or a non-IPv4 sender. */
KORVI_EXPORT size_t read_udp_v4_socket(int fd, char *buf, size_t len, struct sockaddr_storage *psa) KORVI_NOEXCEPT;
KORVI_EXPORT int poll_one_fd(int fd, int events, int timeout, int *revents) KORVI_NOEXCEPT;
KORVI_EXPORT int poll_intr_one_fd(int fd, int events, int timeout, int *revents) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_a_socket(int fd) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
