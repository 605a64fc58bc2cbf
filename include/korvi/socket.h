/* The older socket objects: one operating-system socket in a
 * socket_context, driven through a backend table ("ipv4" or "unix"),
 * failures reported as NTSTATUS (a socket that would block gives
 * STATUS_MORE_ENTRIES, a non-blocking connect under way
 * NT_STATUS_MORE_PROCESSING_REQUIRED). Also here: connect and
 * multi-address connect, host access lists, network interface lists and
 * packet framing over such sockets.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SOCKET_H
#define KORVI_SOCKET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/data_blob.h>
#include <korvi/composite.h>
#include <korvi/platform_iface.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_fd;
struct kloop_req;
struct tsocket_address;
struct resolve_context;
struct loadparm_context;

/* C++ sees every int as a possible value (the backends refuse unknown
 * types); the layout is an int in both languages. */
#ifdef __cplusplus
enum socket_type : int {
	SOCKET_STREAM = 0,
	SOCKET_DATAGRAM = 1
};
#else
enum socket_type {
	SOCKET_STREAM = 0,
	SOCKET_DATAGRAM = 1
};
#endif

enum socket_state {
	SOCKET_INITIAL = 0,
	SOCKET_CLIENT_CONNECTED = 2,
	SOCKET_LISTENING = 5,
	SOCKET_SERVER_CONNECTED = 6
};

#define SOCKET_FLAG_BLOCKING     0x00000001
#define SOCKET_FLAG_TEST_PARTIAL 0x00000004
#define SOCKET_FLAG_HALF_WRITES  0x00000008
#define SOCKET_FLAG_KEEP_FD      0x00000010

/* Text form (family, addr, port), raw form (sockaddr, sockaddrlen) or
 * both; where the raw form is present it is what the backends use. */
struct socket_address {
	const char *family;
	char *addr;
	int port;
	struct sockaddr *sockaddr;
	size_t sockaddrlen;
};

struct socket_context;

struct socket_ops {
	const char *name;
	NTSTATUS (*fn_init)(struct socket_context *sock);
	NTSTATUS(*fn_connect)
	(struct socket_context *sock, const struct socket_address *my_address,
	 const struct socket_address *server_address, uint32_t flags);
	NTSTATUS (*fn_connect_complete)(struct socket_context *sock, uint32_t flags);
	NTSTATUS(*fn_listen)
	(struct socket_context *sock, const struct socket_address *my_address, int queue_size, uint32_t flags);
	NTSTATUS (*fn_accept)(struct socket_context *sock, struct socket_context **new_sock);
	NTSTATUS (*fn_recv)(struct socket_context *sock, void *buf, size_t wantlen, size_t *nread);
	NTSTATUS (*fn_send)(struct socket_context *sock, const DATA_BLOB *blob, size_t *sendlen);
	NTSTATUS(*fn_sendto)
	(struct socket_context *sock, const DATA_BLOB *blob, size_t *sendlen, const struct socket_address *dest_addr);
	NTSTATUS(*fn_recvfrom)
	(struct socket_context *sock, void *buf, size_t wantlen, size_t *nread, HPOOL_CTX *addr_ctx,
	 struct socket_address **src_addr);
	NTSTATUS (*fn_pending)(struct socket_context *sock, size_t *npending);
	void (*fn_close)(struct socket_context *sock);
	NTSTATUS (*fn_set_option)(struct socket_context *sock, const char *option, const char *val);
	char *(*fn_get_peer_name)(struct socket_context *sock, HPOOL_CTX *mem_ctx);
	struct socket_address *(*fn_get_peer_addr)(struct socket_context *sock, HPOOL_CTX *mem_ctx);
	struct socket_address *(*fn_get_my_addr)(struct socket_context *sock, HPOOL_CTX *mem_ctx);
	int (*fn_get_fd)(struct socket_context *sock);
};

struct socket_context {
	enum socket_type type;
	enum socket_state state;
	uint32_t flags;
	int fd;
	void *private_data;
	const struct socket_ops *ops;
	const char *backend_name;
	int family;
};

/* ---- creation and ownership ---- */

/* Returns NT_STATUS_INVALID_PARAMETER for an unknown backend, else as socket_create_with_ops with no parent (the caller re-parents or frees the socket);
 * *new_sock is set only on success. */
KORVI_EXPORT NTSTATUS socket_create(const char *name, enum socket_type type, struct socket_context **new_sock,
                                    uint32_t flags) KORVI_NOEXCEPT;
/* The new socket is the caller's, under mem_ctx, and closes its descriptor when freed (unless SOCKET_FLAG_KEEP_FD);
 * on failure (the backend's status or NT_STATUS_NO_MEMORY) nothing is allocated and *new_sock is untouched. */
KORVI_EXPORT NTSTATUS socket_create_with_ops(HPOOL_CTX *mem_ctx, const struct socket_ops *ops,
                                             struct socket_context **new_sock, enum socket_type type,
                                             uint32_t flags) KORVI_NOEXCEPT;
/* A static backend table for "ip"/"ipv4" or "unix", never to be freed; NULL for any other (or a NULL) family. */
KORVI_EXPORT const struct socket_ops *socket_getops_byname(const char *family, enum socket_type type) KORVI_NOEXCEPT;
/* The backend's static table (one for both types: its init refuses others), never to be freed or NULL. */
KORVI_EXPORT const struct socket_ops *socket_ipv4_ops(enum socket_type type) KORVI_NOEXCEPT;
/* The backend's static table (one for both types: its init refuses others), never to be freed or NULL. */
KORVI_EXPORT const struct socket_ops *socket_unixdom_ops(enum socket_type type) KORVI_NOEXCEPT;
/* Adds flags to the socket's; never clears one and never touches the descriptor. */
KORVI_EXPORT void socket_set_flags(struct socket_context *sock, unsigned flags) KORVI_NOEXCEPT;
/* Replaces the descriptor by a duplicate (the old one is closed); NT_STATUS_INVALID_HANDLE without a descriptor,
 * the mapped errno when dup fails (the socket then keeps its descriptor). */
KORVI_EXPORT NTSTATUS socket_dup(struct socket_context *sock) KORVI_NOEXCEPT;
/* A descriptor-event close function that closes fd; it frees nothing. */
KORVI_EXPORT void socket_kloop_fd_close_fn(struct kloop_context *ev, struct kloop_fd *fde, int fd,
                                           void *private_data) KORVI_NOEXCEPT;

/* ---- operations ---- */

/* NT_STATUS_CONNECTION_DISCONNECTED for a NULL socket, NT_STATUS_INVALID_PARAMETER unless it is new,
 * NT_STATUS_MORE_PROCESSING_REQUIRED while a non-blocking connect is under way; never allocates. */
KORVI_EXPORT NTSTATUS socket_connect(struct socket_context *sock, const struct socket_address *my_address,
                                     const struct socket_address *server_address, uint32_t flags) KORVI_NOEXCEPT;
/* The result of a connect under way (the backend's status); NT_STATUS_CONNECTION_DISCONNECTED for a NULL socket;
 * never allocates. */
KORVI_EXPORT NTSTATUS socket_connect_complete(struct socket_context *sock, uint32_t flags) KORVI_NOEXCEPT;
/* NT_STATUS_CONNECTION_DISCONNECTED for a NULL socket, NT_STATUS_INVALID_PARAMETER unless it is new; never
 * allocates. */
KORVI_EXPORT NTSTATUS socket_listen(struct socket_context *sock, const struct socket_address *my_address,
                                    int queue_size, uint32_t flags) KORVI_NOEXCEPT;
/* *new_sock has no parent (the caller re-parents or frees it) and is set only on success; STATUS_MORE_ENTRIES when
 * no connection waits; never blocks a non-blocking socket. */
KORVI_EXPORT NTSTATUS socket_accept(struct socket_context *sock, struct socket_context **new_sock) KORVI_NOEXCEPT;
/* Reads into the caller's buffer; STATUS_MORE_ENTRIES when it would block, NT_STATUS_INVALID_PARAMETER for a stream
 * that is not connected; never allocates. */
KORVI_EXPORT NTSTATUS socket_recv(struct socket_context *sock, void *buf, size_t wantlen, size_t *nread) KORVI_NOEXCEPT;
/* *src_addr is the caller's, under mem_ctx, set only on success; NT_STATUS_INVALID_PARAMETER for a stream socket;
 * never keeps buf. */
KORVI_EXPORT NTSTATUS socket_recvfrom(struct socket_context *sock, void *buf, size_t wantlen, size_t *nread,
                                      HPOOL_CTX *mem_ctx, struct socket_address **src_addr) KORVI_NOEXCEPT;
/* *sendlen may be short; STATUS_MORE_ENTRIES when it would block; never keeps or frees the blob. */
KORVI_EXPORT NTSTATUS socket_send(struct socket_context *sock, const DATA_BLOB *blob, size_t *sendlen) KORVI_NOEXCEPT;
/* NT_STATUS_INVALID_PARAMETER for a stream or a connected datagram socket; never keeps or frees the blob or
 * address. */
KORVI_EXPORT NTSTATUS socket_sendto(struct socket_context *sock, const DATA_BLOB *blob, size_t *sendlen,
                                    const struct socket_address *dest_addr) KORVI_NOEXCEPT;
/* Bytes waiting to be read (the backend's status on failure); never reads them. */
KORVI_EXPORT NTSTATUS socket_pending(struct socket_context *sock, size_t *npending) KORVI_NOEXCEPT;
/* Applies a socket option list ("TCP_NODELAY SO_KEEPALIVE=1 ..."); the backend's status on failure; never keeps the
 * strings. */
KORVI_EXPORT NTSTATUS socket_set_option(struct socket_context *sock, const char *option,
                                        const char *val) KORVI_NOEXCEPT;
/* A new string under mem_ctx for the caller; NULL when the backend cannot name the peer or memory runs out. */
KORVI_EXPORT char *socket_get_peer_name(struct socket_context *sock, HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* A new address record under mem_ctx for the caller; NULL on failure. */
KORVI_EXPORT struct socket_address *socket_get_peer_addr(struct socket_context *sock,
                                                         HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* A new address record under mem_ctx for the caller; NULL on failure. */
KORVI_EXPORT struct socket_address *socket_get_my_addr(struct socket_context *sock, HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* A new tsocket address under mem_ctx for the caller; NULL on failure, leaving nothing under mem_ctx. */
KORVI_EXPORT struct tsocket_address *socket_get_remote_addr(struct socket_context *sock,
                                                            HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* A new tsocket address under mem_ctx for the caller; NULL on failure, leaving nothing under mem_ctx. */
KORVI_EXPORT struct tsocket_address *socket_get_local_addr(struct socket_context *sock,
                                                           HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* The socket's own descriptor (it stays the socket's); -1 without one. */
KORVI_EXPORT int socket_get_fd(struct socket_context *sock) KORVI_NOEXCEPT;

/* ---- address records ---- */

/* family is held by reference, host is copied. */
/* A new record under mem_ctx for the caller; NULL when out of memory; never resolves the host. */
KORVI_EXPORT struct socket_address *socket_address_from_strings(HPOOL_CTX *mem_ctx, const char *family,
                                                                const char *host, int port) KORVI_NOEXCEPT;
/* A new record under mem_ctx holding a copy of the sockaddr; NULL when out of memory. */
KORVI_EXPORT struct socket_address *socket_address_from_sockaddr(HPOOL_CTX *mem_ctx, const struct sockaddr *sockaddr,
                                                                 size_t addrlen) KORVI_NOEXCEPT;
/* A new IPv4 record under mem_ctx for the caller; NULL for another family or when out of memory. */
KORVI_EXPORT struct socket_address *socket_address_from_sockaddr_storage(HPOOL_CTX *mem_ctx,
                                                                         const struct sockaddr_storage *sockaddr,
                                                                         uint16_t port) KORVI_NOEXCEPT;
/* A deep copy under mem_ctx (the family string is shared); NULL when out of memory, leaving nothing behind. */
KORVI_EXPORT struct socket_address *socket_address_copy(HPOOL_CTX *mem_ctx,
                                                        const struct socket_address *oaddr) KORVI_NOEXCEPT;
/* Sets the port in the raw form when there is one, else in the text form; never allocates. */
KORVI_EXPORT void socket_address_set_port(struct socket_address *a, uint16_t port) KORVI_NOEXCEPT;
/* A new tsocket address under mem_ctx for the caller; NULL for a NULL or unusable record or when out of memory. */
KORVI_EXPORT struct tsocket_address *socket_address_to_tsocket_address(HPOOL_CTX *mem_ctx,
                                                                       const struct socket_address *a) KORVI_NOEXCEPT;
/* A new record under mem_ctx for the caller; NULL for an address without a socket form or when out of memory. */
KORVI_EXPORT struct socket_address *tsocket_address_to_socket_address(HPOOL_CTX *mem_ctx,
                                                                      const struct tsocket_address *a) KORVI_NOEXCEPT;

/* ---- connecting ---- */

/* A second stage run on each connected socket of a multi connect; an
 * attempt succeeds only when it succeeds. Not copied. */
struct connect_multi_establish {
	void *private_data;
	struct kloop_req *(*establish_send)(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct socket_context *sock,
	                                    struct socket_address *addr, void *private_data);
	NTSTATUS (*establish_recv)(struct kloop_req *req);
};

/* The request lives under the socket (freed with it or by _recv); NULL only when it cannot be made; a failure later
 * is the request's status; never takes over the addresses. */
KORVI_EXPORT struct composite_context *socket_connect_send(struct socket_context *sock,
                                                           struct socket_address *my_address,
                                                           struct socket_address *server_address, uint32_t flags,
                                                           struct kloop_context *event_ctx) KORVI_NOEXCEPT;
/* Waits for and frees the request; its status (NT_STATUS_NO_MEMORY for a NULL request). */
KORVI_EXPORT NTSTATUS socket_connect_recv(struct composite_context *ctx) KORVI_NOEXCEPT;
/* socket_connect_send and _recv in one, turning the loop until the connect ends. */
KORVI_EXPORT NTSTATUS socket_connect_ev(struct socket_context *sock, struct socket_address *my_address,
                                        struct socket_address *server_address, uint32_t flags,
                                        struct kloop_context *ev) KORVI_NOEXCEPT;

/* The request is under mem_ctx; NULL only when it cannot be made; invalid ports and later failures are its status;
 * the port array is copied, never kept. */
KORVI_EXPORT struct composite_context *socket_connect_multi_ex_send(HPOOL_CTX *mem_ctx, const char *server_name,
                                                                    int num_server_ports, uint16_t *server_ports,
                                                                    struct resolve_context *resolve_ctx,
                                                                    struct kloop_context *event_ctx,
                                                                    struct connect_multi_establish *ex) KORVI_NOEXCEPT;
/* On success *sock (moved under mem_ctx) and *port are the caller's; on failure neither is set; frees the request
 * either way. */
KORVI_EXPORT NTSTATUS socket_connect_multi_ex_recv(struct composite_context *ctx, HPOOL_CTX *mem_ctx,
                                                   struct socket_context **sock, uint16_t *port) KORVI_NOEXCEPT;
/* _send and _recv in one; on failure *result and *port are not set. */
KORVI_EXPORT NTSTATUS socket_connect_multi_ex(HPOOL_CTX *mem_ctx, const char *server_name, int num_server_ports,
                                              uint16_t *server_ports, struct resolve_context *resolve_ctx,
                                              struct kloop_context *event_ctx, struct connect_multi_establish *ex,
                                              struct socket_context **result, uint16_t *port) KORVI_NOEXCEPT;
/* socket_connect_multi_ex_send with no second stage. */
KORVI_EXPORT struct composite_context *socket_connect_multi_send(HPOOL_CTX *mem_ctx, const char *server_name,
                                                                 int num_server_ports, uint16_t *server_ports,
                                                                 struct resolve_context *resolve_ctx,
                                                                 struct kloop_context *event_ctx) KORVI_NOEXCEPT;
/* As socket_connect_multi_ex_recv. */
KORVI_EXPORT NTSTATUS socket_connect_multi_recv(struct composite_context *ctx, HPOOL_CTX *mem_ctx,
                                                struct socket_context **sock, uint16_t *port) KORVI_NOEXCEPT;
/* socket_connect_multi_ex with no second stage. */
KORVI_EXPORT NTSTATUS socket_connect_multi(HPOOL_CTX *mem_ctx, const char *server_name, int num_server_ports,
                                           uint16_t *server_ports, struct resolve_context *resolve_ctx,
                                           struct kloop_context *event_ctx, struct socket_context **result,
                                           uint16_t *port) KORVI_NOEXCEPT;

/* ---- host access lists ---- */

/* True when the client's name or address passes the deny and allow lists; false on a refusal and when out of
 * memory; leaves nothing under mem_ctx. */
KORVI_EXPORT bool socket_allow_access(HPOOL_CTX *mem_ctx, const char **deny_list, const char **allow_list,
                                      const char *cname, const char *caddr) KORVI_NOEXCEPT;
/* True when the socket's peer may use the service (always with both lists empty); false on a refusal or when the
 * peer cannot be named or memory runs out; allocates nothing that outlives the call. */
KORVI_EXPORT bool socket_check_access(struct socket_context *sock, const char *service_name, const char **allow_list,
                                      const char **deny_list) KORVI_NOEXCEPT;

/* ---- network interfaces ---- */

/* struct iface_struct, get_interfaces, make_netmask, make_bcast, make_net:
 * <korvi/platform_iface.h> */

struct interface;
/* *local_interfaces becomes a new list under mem_ctx for the caller (NULL when none is found or memory runs out);
 * returns nothing and never fails loudly. */
KORVI_EXPORT void load_interface_list(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                      struct interface **local_interfaces) KORVI_NOEXCEPT;
/* The number of entries; 0 for NULL. */
KORVI_EXPORT int iface_list_count(struct interface *ifaces) KORVI_NOEXCEPT;
/* Text owned by the list (valid while it lives); NULL past its end. */
KORVI_EXPORT const char *iface_list_n_ip(struct interface *ifaces, int n) KORVI_NOEXCEPT;
/* Text owned by the list (valid while it lives); NULL past its end. */
KORVI_EXPORT const char *iface_list_n_bcast(struct interface *ifaces, int n) KORVI_NOEXCEPT;
/* Text owned by the list (valid while it lives); NULL past its end. */
KORVI_EXPORT const char *iface_list_n_netmask(struct interface *ifaces, int n) KORVI_NOEXCEPT;
/* False past the end of the list. */
KORVI_EXPORT bool iface_list_n_is_v4(struct interface *ifaces, int n) KORVI_NOEXCEPT;
/* Text owned by the list; NULL when no entry is IPv4. */
KORVI_EXPORT const char *iface_list_first_v4(struct interface *ifaces) KORVI_NOEXCEPT;
/* Text owned by the list: the address on dest's network, else the first entry's; NULL for an empty list. */
KORVI_EXPORT const char *iface_list_best_ip(struct interface *ifaces, const char *dest) KORVI_NOEXCEPT;
/* Whether dest is on one of the list's networks; false for text that is not an address. */
KORVI_EXPORT bool iface_list_is_local(struct interface *ifaces, const char *dest) KORVI_NOEXCEPT;
/* Whether both addresses are on the same network under the mask; false when any of the three is not an address. */
KORVI_EXPORT bool iface_list_same_net(const char *ip1, const char *ip2, const char *netmask) KORVI_NOEXCEPT;
/* A new NULL-terminated list ("0.0.0.0") under mem_ctx for the caller; NULL when out of memory. */
KORVI_EXPORT const char **iface_list_wildcard(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;

/* ---- packet framing ---- */

struct packet_context;

typedef NTSTATUS (*packet_full_request_fn_t)(void *private_data, DATA_BLOB blob, size_t *packet_size);
typedef NTSTATUS (*packet_callback_fn_t)(void *private_data, DATA_BLOB blob);
typedef void (*packet_error_handler_fn_t)(void *private_data, NTSTATUS status);
typedef void (*packet_send_callback_fn_t)(void *private_data);

/* The largest packet a context accepts unless told otherwise. */
#define PACKET_DEFAULT_MAX_SIZE (16U * 1024U * 1024U)

/* A new framing context under mem_ctx for the caller; NULL when out of memory. It never owns the socket. */
KORVI_EXPORT struct packet_context *packet_init(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* Sets the delivery callback; never calls it. */
KORVI_EXPORT void packet_set_callback(struct packet_context *pc, packet_callback_fn_t callback) KORVI_NOEXCEPT;
/* Sets the error handler; never calls it. */
KORVI_EXPORT void packet_set_error_handler(struct packet_context *pc, packet_error_handler_fn_t handler) KORVI_NOEXCEPT;
/* Sets what the callbacks get; never takes it over. */
KORVI_EXPORT void packet_set_private(struct packet_context *pc, void *private_data) KORVI_NOEXCEPT;
/* Sets the function that finds a packet's length; never calls it. */
KORVI_EXPORT void packet_set_full_request(struct packet_context *pc, packet_full_request_fn_t callback) KORVI_NOEXCEPT;
/* Sets the socket to read and write; never takes it over. */
KORVI_EXPORT void packet_set_socket(struct packet_context *pc, struct socket_context *sock) KORVI_NOEXCEPT;
/* With a loop, packets after the first of a read are delivered from it; never takes it over. */
KORVI_EXPORT void packet_set_event_context(struct packet_context *pc, struct kloop_context *ev) KORVI_NOEXCEPT;
/* Sets the descriptor event whose read and write interest the context switches; never frees it. */
KORVI_EXPORT void packet_set_fde(struct packet_context *pc, struct kloop_fd *fde) KORVI_NOEXCEPT;
/* Reads only this many bytes while a packet's length is unknown; never fails. */
KORVI_EXPORT void packet_set_initial_read(struct packet_context *pc, uint32_t initial_read) KORVI_NOEXCEPT;
/* Stops reading while the callback is handling a packet; never fails. */
KORVI_EXPORT void packet_set_serialise(struct packet_context *pc) KORVI_NOEXCEPT;
/* Sent data stays the caller's (referenced, not taken over); never fails. */
KORVI_EXPORT void packet_set_nofree(struct packet_context *pc) KORVI_NOEXCEPT;
/* Reads again while the socket reports more pending; never fails. */
KORVI_EXPORT void packet_set_unreliable_select(struct packet_context *pc) KORVI_NOEXCEPT;
/* A packet announced larger than this fails the stream before any of it
 * is buffered (default PACKET_DEFAULT_MAX_SIZE). */
/* Sets the limit above; never fails. */
KORVI_EXPORT void packet_set_max_packet_size(struct packet_context *pc, uint32_t max_size) KORVI_NOEXCEPT;
/* Reads what the socket has and delivers each whole packet to the callback (which may take it over); failures and
 * end of stream go to the error handler, never to the caller. */
KORVI_EXPORT void packet_recv(struct packet_context *pc) KORVI_NOEXCEPT;
/* Stops reading until packet_recv_enable; never loses buffered bytes. */
KORVI_EXPORT void packet_recv_disable(struct packet_context *pc) KORVI_NOEXCEPT;
/* Resumes reading (delivering what is already buffered from the loop); never fails. */
KORVI_EXPORT void packet_recv_enable(struct packet_context *pc) KORVI_NOEXCEPT;
/* Queues blob (taken over unless "no free"; private_data is referenced) and calls send_callback once it is written;
 * NT_STATUS_NO_MEMORY when it cannot be queued, with nothing queued and the data still the caller's. */
KORVI_EXPORT NTSTATUS packet_send_callback(struct packet_context *pc, DATA_BLOB blob,
                                           packet_send_callback_fn_t send_callback, void *private_data) KORVI_NOEXCEPT;
/* packet_send_callback without a callback. */
KORVI_EXPORT NTSTATUS packet_send(struct packet_context *pc, DATA_BLOB blob) KORVI_NOEXCEPT;
/* Writes as much of the queue as the socket takes, freeing what is sent; errors go to the error handler; never
 * blocks a non-blocking socket. */
KORVI_EXPORT void packet_queue_run(struct packet_context *pc) KORVI_NOEXCEPT;
/* NT_STATUS_OK with *size for a whole packet (a 4-byte big-endian length and the body), STATUS_MORE_ENTRIES (with
 * *size once known) before it, an error for a length that wraps; never keeps blob. */
KORVI_EXPORT NTSTATUS packet_full_request_u32(void *private_data, DATA_BLOB blob, size_t *size) KORVI_NOEXCEPT;
/* As packet_full_request_u32 with a 2-byte length. */
KORVI_EXPORT NTSTATUS packet_full_request_u16(void *private_data, DATA_BLOB blob, size_t *size) KORVI_NOEXCEPT;
/* As packet_full_request_u32 with the NetBIOS session header (the length in bytes 1 to 3). */
KORVI_EXPORT NTSTATUS packet_full_request_nbt(void *private_data, DATA_BLOB blob, size_t *size) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
