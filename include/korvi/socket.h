/* The older socket objects: one operating-system socket in a
 * socket_context, driven through a backend table ("ipv4" or "unix"),
 * failures reported as NTSTATUS (a socket that would block gives
 * STATUS_MORE_ENTRIES, a non-blocking connect under way
 * NT_STATUS_MORE_PROCESSING_REQUIRED). Also here: connect and
 * multi-address connect, host access lists, network interface lists and
 * packet framing over such sockets. */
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

/* The socket has no parent: the caller re-parents or frees it. */
KORVI_EXPORT NTSTATUS socket_create(const char *name, enum socket_type type, struct socket_context **new_sock,
                                    uint32_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_create_with_ops(HPOOL_CTX *mem_ctx, const struct socket_ops *ops,
                                             struct socket_context **new_sock, enum socket_type type,
                                             uint32_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT const struct socket_ops *socket_getops_byname(const char *family, enum socket_type type) KORVI_NOEXCEPT;
KORVI_EXPORT const struct socket_ops *socket_ipv4_ops(enum socket_type type) KORVI_NOEXCEPT;
KORVI_EXPORT const struct socket_ops *socket_unixdom_ops(enum socket_type type) KORVI_NOEXCEPT;
KORVI_EXPORT void socket_set_flags(struct socket_context *sock, unsigned flags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_dup(struct socket_context *sock) KORVI_NOEXCEPT;
KORVI_EXPORT void socket_kloop_fd_close_fn(struct kloop_context *ev, struct kloop_fd *fde, int fd,
                                           void *private_data) KORVI_NOEXCEPT;

/* ---- operations ---- */

KORVI_EXPORT NTSTATUS socket_connect(struct socket_context *sock, const struct socket_address *my_address,
                                     const struct socket_address *server_address, uint32_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_connect_complete(struct socket_context *sock, uint32_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_listen(struct socket_context *sock, const struct socket_address *my_address,
                                    int queue_size, uint32_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_accept(struct socket_context *sock, struct socket_context **new_sock) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_recv(struct socket_context *sock, void *buf, size_t wantlen, size_t *nread) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_recvfrom(struct socket_context *sock, void *buf, size_t wantlen, size_t *nread,
                                      HPOOL_CTX *mem_ctx, struct socket_address **src_addr) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_send(struct socket_context *sock, const DATA_BLOB *blob, size_t *sendlen) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_sendto(struct socket_context *sock, const DATA_BLOB *blob, size_t *sendlen,
                                    const struct socket_address *dest_addr) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_pending(struct socket_context *sock, size_t *npending) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_set_option(struct socket_context *sock, const char *option,
                                        const char *val) KORVI_NOEXCEPT;
KORVI_EXPORT char *socket_get_peer_name(struct socket_context *sock, HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct socket_address *socket_get_peer_addr(struct socket_context *sock,
                                                         HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct socket_address *socket_get_my_addr(struct socket_context *sock, HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct tsocket_address *socket_get_remote_addr(struct socket_context *sock,
                                                            HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct tsocket_address *socket_get_local_addr(struct socket_context *sock,
                                                           HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT int socket_get_fd(struct socket_context *sock) KORVI_NOEXCEPT;

/* ---- address records ---- */

/* family is held by reference, host is copied. */
KORVI_EXPORT struct socket_address *socket_address_from_strings(HPOOL_CTX *mem_ctx, const char *family,
                                                                const char *host, int port) KORVI_NOEXCEPT;
KORVI_EXPORT struct socket_address *socket_address_from_sockaddr(HPOOL_CTX *mem_ctx, const struct sockaddr *sockaddr,
                                                                 size_t addrlen) KORVI_NOEXCEPT;
KORVI_EXPORT struct socket_address *socket_address_from_sockaddr_storage(HPOOL_CTX *mem_ctx,
                                                                         const struct sockaddr_storage *sockaddr,
                                                                         uint16_t port) KORVI_NOEXCEPT;
KORVI_EXPORT struct socket_address *socket_address_copy(HPOOL_CTX *mem_ctx,
                                                        const struct socket_address *oaddr) KORVI_NOEXCEPT;
KORVI_EXPORT void socket_address_set_port(struct socket_address *a, uint16_t port) KORVI_NOEXCEPT;
KORVI_EXPORT struct tsocket_address *socket_address_to_tsocket_address(HPOOL_CTX *mem_ctx,
                                                                       const struct socket_address *a) KORVI_NOEXCEPT;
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

KORVI_EXPORT struct composite_context *socket_connect_send(struct socket_context *sock,
                                                           struct socket_address *my_address,
                                                           struct socket_address *server_address, uint32_t flags,
                                                           struct kloop_context *event_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_connect_recv(struct composite_context *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_connect_ev(struct socket_context *sock, struct socket_address *my_address,
                                        struct socket_address *server_address, uint32_t flags,
                                        struct kloop_context *ev) KORVI_NOEXCEPT;

KORVI_EXPORT struct composite_context *socket_connect_multi_ex_send(HPOOL_CTX *mem_ctx, const char *server_name,
                                                                    int num_server_ports, uint16_t *server_ports,
                                                                    struct resolve_context *resolve_ctx,
                                                                    struct kloop_context *event_ctx,
                                                                    struct connect_multi_establish *ex) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_connect_multi_ex_recv(struct composite_context *ctx, HPOOL_CTX *mem_ctx,
                                                   struct socket_context **sock, uint16_t *port) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_connect_multi_ex(HPOOL_CTX *mem_ctx, const char *server_name, int num_server_ports,
                                              uint16_t *server_ports, struct resolve_context *resolve_ctx,
                                              struct kloop_context *event_ctx, struct connect_multi_establish *ex,
                                              struct socket_context **result, uint16_t *port) KORVI_NOEXCEPT;
KORVI_EXPORT struct composite_context *socket_connect_multi_send(HPOOL_CTX *mem_ctx, const char *server_name,
                                                                 int num_server_ports, uint16_t *server_ports,
                                                                 struct resolve_context *resolve_ctx,
                                                                 struct kloop_context *event_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_connect_multi_recv(struct composite_context *ctx, HPOOL_CTX *mem_ctx,
                                                struct socket_context **sock, uint16_t *port) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS socket_connect_multi(HPOOL_CTX *mem_ctx, const char *server_name, int num_server_ports,
                                           uint16_t *server_ports, struct resolve_context *resolve_ctx,
                                           struct kloop_context *event_ctx, struct socket_context **result,
                                           uint16_t *port) KORVI_NOEXCEPT;

/* ---- host access lists ---- */

KORVI_EXPORT bool socket_allow_access(HPOOL_CTX *mem_ctx, const char **deny_list, const char **allow_list,
                                      const char *cname, const char *caddr) KORVI_NOEXCEPT;
KORVI_EXPORT bool socket_check_access(struct socket_context *sock, const char *service_name, const char **allow_list,
                                      const char **deny_list) KORVI_NOEXCEPT;

/* ---- network interfaces ---- */

struct iface_struct {
	char name[16];
	unsigned int flags;
	struct sockaddr_storage ip;
	struct sockaddr_storage netmask;
	struct sockaddr_storage bcast;
	uint32_t if_index;
	uint64_t linkspeed;
	uint32_t capability;
};

struct interface;

/* Sorted by address and netmask, without duplicates; -1 with errno on
 * failure; *ifaces is set only for a count above 0. */
KORVI_EXPORT int get_interfaces(HPOOL_CTX *mem_ctx, struct iface_struct **ifaces) KORVI_NOEXCEPT;
KORVI_EXPORT bool make_netmask(struct sockaddr_storage *pss_out, const struct sockaddr_storage *pss_in,
                               unsigned long masklen) KORVI_NOEXCEPT;
KORVI_EXPORT void make_bcast(struct sockaddr_storage *pss_out, const struct sockaddr_storage *pss_in,
                             const struct sockaddr_storage *nmask) KORVI_NOEXCEPT;
KORVI_EXPORT void make_net(struct sockaddr_storage *pss_out, const struct sockaddr_storage *pss_in,
                           const struct sockaddr_storage *nmask) KORVI_NOEXCEPT;
KORVI_EXPORT void load_interface_list(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                      struct interface **local_interfaces) KORVI_NOEXCEPT;
KORVI_EXPORT int iface_list_count(struct interface *ifaces) KORVI_NOEXCEPT;
KORVI_EXPORT const char *iface_list_n_ip(struct interface *ifaces, int n) KORVI_NOEXCEPT;
KORVI_EXPORT const char *iface_list_n_bcast(struct interface *ifaces, int n) KORVI_NOEXCEPT;
KORVI_EXPORT const char *iface_list_n_netmask(struct interface *ifaces, int n) KORVI_NOEXCEPT;
KORVI_EXPORT bool iface_list_n_is_v4(struct interface *ifaces, int n) KORVI_NOEXCEPT;
KORVI_EXPORT const char *iface_list_first_v4(struct interface *ifaces) KORVI_NOEXCEPT;
KORVI_EXPORT const char *iface_list_best_ip(struct interface *ifaces, const char *dest) KORVI_NOEXCEPT;
KORVI_EXPORT bool iface_list_is_local(struct interface *ifaces, const char *dest) KORVI_NOEXCEPT;
KORVI_EXPORT bool iface_list_same_net(const char *ip1, const char *ip2, const char *netmask) KORVI_NOEXCEPT;
KORVI_EXPORT const char **iface_list_wildcard(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;

/* ---- packet framing ---- */

struct packet_context;

typedef NTSTATUS (*packet_full_request_fn_t)(void *private_data, DATA_BLOB blob, size_t *packet_size);
typedef NTSTATUS (*packet_callback_fn_t)(void *private_data, DATA_BLOB blob);
typedef void (*packet_error_handler_fn_t)(void *private_data, NTSTATUS status);
typedef void (*packet_send_callback_fn_t)(void *private_data);

/* The largest packet a context accepts unless told otherwise. */
#define PACKET_DEFAULT_MAX_SIZE (16U * 1024U * 1024U)

KORVI_EXPORT struct packet_context *packet_init(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_set_callback(struct packet_context *pc, packet_callback_fn_t callback) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_set_error_handler(struct packet_context *pc, packet_error_handler_fn_t handler) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_set_private(struct packet_context *pc, void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_set_full_request(struct packet_context *pc, packet_full_request_fn_t callback) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_set_socket(struct packet_context *pc, struct socket_context *sock) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_set_event_context(struct packet_context *pc, struct kloop_context *ev) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_set_fde(struct packet_context *pc, struct kloop_fd *fde) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_set_initial_read(struct packet_context *pc, uint32_t initial_read) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_set_serialise(struct packet_context *pc) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_set_nofree(struct packet_context *pc) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_set_unreliable_select(struct packet_context *pc) KORVI_NOEXCEPT;
/* A packet announced larger than this fails the stream before any of it
 * is buffered (default PACKET_DEFAULT_MAX_SIZE). */
KORVI_EXPORT void packet_set_max_packet_size(struct packet_context *pc, uint32_t max_size) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_recv(struct packet_context *pc) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_recv_disable(struct packet_context *pc) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_recv_enable(struct packet_context *pc) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS packet_send_callback(struct packet_context *pc, DATA_BLOB blob,
                                           packet_send_callback_fn_t send_callback, void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS packet_send(struct packet_context *pc, DATA_BLOB blob) KORVI_NOEXCEPT;
KORVI_EXPORT void packet_queue_run(struct packet_context *pc) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS packet_full_request_u32(void *private_data, DATA_BLOB blob, size_t *size) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS packet_full_request_u16(void *private_data, DATA_BLOB blob, size_t *size) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS packet_full_request_nbt(void *private_data, DATA_BLOB blob, size_t *size) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
