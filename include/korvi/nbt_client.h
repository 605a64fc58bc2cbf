/* The NetBIOS name socket and the name-service operations on it: query,
 * node status, refresh, registration and release, and the multi-step
 * registrations by broadcast and with a list of WINS servers. Everything
 * runs on the caller's event context; requests belong to their socket.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NBT_CLIENT_H
#define KORVI_NBT_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/nbt.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_fd;
struct kloop_timer;
struct kloop_req;
struct socket_context;
struct socket_address;
struct idr_context;
struct nbt_name_socket;

enum nbt_request_state {
	NBT_REQUEST_SEND = 0,
	NBT_REQUEST_WAIT = 1,
	NBT_REQUEST_DONE = 2,
	NBT_REQUEST_TIMEOUT = 3,
	NBT_REQUEST_ERROR = 4
};

struct nbt_name_reply {
	struct nbt_name_packet *packet;
	struct socket_address *dest;
};

struct nbt_name_request {
	struct nbt_name_request *next, *prev;
	enum nbt_request_state state;
	NTSTATUS status;
	struct nbt_name_socket *nbtsock;
	struct socket_address *dest;
	int timeout;
	int num_retries;
	bool received_wack;
	struct kloop_timer *te;
	uint16_t name_trn_id;
	bool is_reply;
	/* a broadcast takes replies from any sender, a unicast only from dest */
	bool is_broadcast;
	DATA_BLOB encoded;
	bool allow_multiple_replies;
	unsigned int num_replies;
	struct nbt_name_reply *replies;
	struct {
		void (*fn)(struct nbt_name_request *);
		void *private_data;
	} async;
};

typedef void (*nbt_name_socket_handler_fn)(struct nbt_name_socket *nbtsock, struct nbt_name_packet *packet,
                                           struct socket_address *src);

struct nbt_name_socket {
	struct socket_context *sock;
	struct kloop_context *event_ctx;
	struct nbt_name_request *send_queue;
	struct kloop_fd *fde;
	struct idr_context *idr;
	uint16_t num_pending;
	struct {
		nbt_name_socket_handler_fn handler;
		void *private_data;
	} incoming;
	struct {
		nbt_name_socket_handler_fn handler;
		void *private_data;
	} unexpected;
};

struct nbt_name_query {
	struct {
		struct nbt_name name;
		const char *dest_addr;
		uint16_t dest_port;
		bool broadcast;
		bool wins_lookup;
		int timeout;
		int retries;
	} in;
	struct {
		const char *reply_from;
		struct nbt_name name;
		int16_t num_addrs;
		const char **reply_addrs;
	} out;
};

struct nbt_name_status {
	struct {
		struct nbt_name name;
		const char *dest_addr;
		uint16_t dest_port;
		int timeout;
		int retries;
	} in;
	struct {
		const char *reply_from;
		struct nbt_name name;
		struct nbt_rdata_status status;
	} out;
};

struct nbt_name_register {
	struct {
		struct nbt_name name;
		const char *dest_addr;
		uint16_t dest_port;
		const char *address;
		uint16_t nb_flags;
		bool register_demand;
		bool broadcast;
		bool multi_homed;
		uint32_t ttl;
		int timeout;
		int retries;
	} in;
	struct {
		const char *reply_from;
		struct nbt_name name;
		const char *reply_addr;
		uint8_t rcode;
	} out;
};

struct nbt_name_refresh {
	struct {
		struct nbt_name name;
		const char *dest_addr;
		uint16_t dest_port;
		const char *address;
		uint16_t nb_flags;
		bool broadcast;
		uint32_t ttl;
		int timeout;
		int retries;
	} in;
	struct {
		const char *reply_from;
		struct nbt_name name;
		const char *reply_addr;
		uint8_t rcode;
	} out;
};

struct nbt_name_release {
	struct {
		struct nbt_name name;
		const char *dest_addr;
		uint16_t dest_port;
		const char *address;
		uint16_t nb_flags;
		bool broadcast;
		int timeout;
		int retries;
	} in;
	struct {
		const char *reply_from;
		struct nbt_name name;
		const char *reply_addr;
		uint8_t rcode;
	} out;
};

struct nbt_name_register_bcast {
	struct {
		struct nbt_name name;
		const char *dest_addr;
		uint16_t dest_port;
		const char *address;
		uint16_t nb_flags;
		uint32_t ttl;
	} in;
};

struct nbt_name_register_wins {
	struct {
		struct nbt_name name;
		const char **wins_servers;
		uint16_t wins_port;
		const char **addresses;
		uint16_t nb_flags;
		uint32_t ttl;
	} in;
	struct {
		const char *wins_server;
		uint8_t rcode;
	} out;
};

struct nbt_name_refresh_wins {
	struct {
		struct nbt_name name;
		const char **wins_servers;
		uint16_t wins_port;
		const char **addresses;
		uint16_t nb_flags;
		uint32_t ttl;
	} in;
	struct {
		const char *wins_server;
		uint8_t rcode;
	} out;
};

/* ---- the socket ---- */

/* A new socket under mem_ctx on event_ctx (required); NULL on failure,
 * leaving nothing behind. Freeing it frees its requests. The event context
 * is not held: the caller keeps it alive until it has freed the socket. */
KORVI_EXPORT struct nbt_name_socket *nbt_name_socket_init(HPOOL_CTX *mem_ctx,
                                                          struct kloop_context *event_ctx) KORVI_NOEXCEPT;
/* Queues request (a copy is marshalled; request is not kept). The request
 * belongs to the socket until freed; NULL on failure (id in use, no memory,
 * unmarshallable packet). Never completes inside this call. timeout is in
 * seconds, per try; retries is the number of tries after the first. */
KORVI_EXPORT struct nbt_name_request *nbt_name_request_send(struct nbt_name_socket *nbtsock,
                                                            struct socket_address *dest,
                                                            struct nbt_name_packet *request, int timeout, int retries,
                                                            bool allow_multiple_replies) KORVI_NOEXCEPT;
/* Runs the event loop until req has finished; returns its status and never
 * frees it. NT_STATUS_NO_MEMORY for a NULL req. */
KORVI_EXPORT NTSTATUS nbt_name_request_recv(struct nbt_name_request *req) KORVI_NOEXCEPT;
/* Queues a packet answering somebody else's request; the record frees
 * itself once written. NT_STATUS_NO_MEMORY or the marshalling error. */
KORVI_EXPORT NTSTATUS nbt_name_reply_send(struct nbt_name_socket *nbtsock, struct socket_address *dest,
                                          struct nbt_name_packet *request) KORVI_NOEXCEPT;
/* Takes packet and src (moved under req) as one reply to req; may complete
 * it. Never frees req. A request that has ended (done, timed out or failed:
 * also one that took its 1000th reply) takes nothing more: the call returns
 * with req unchanged and packet and src still the caller's; so does a NULL
 * req or packet. */
KORVI_EXPORT void nbt_name_socket_handle_response_packet(struct nbt_name_request *req, struct nbt_name_packet *packet,
                                                         struct socket_address *src) KORVI_NOEXCEPT;
/* The handler gets packets without the reply flag (freed after it returns);
 * NT_STATUS_OK. */
KORVI_EXPORT NTSTATUS nbt_set_incoming_handler(struct nbt_name_socket *nbtsock, nbt_name_socket_handler_fn handler,
                                               void *private_data) KORVI_NOEXCEPT;
/* The handler gets replies that match no request of ours (freed after it
 * returns); NT_STATUS_OK. */
KORVI_EXPORT NTSTATUS nbt_set_unexpected_handler(struct nbt_name_socket *nbtsock, nbt_name_socket_handler_fn handler,
                                                 void *private_data) KORVI_NOEXCEPT;
/* The NTSTATUS of a name-service result code; cannot fail. */
KORVI_EXPORT NTSTATUS nbt_rcode_to_ntstatus(uint8_t rcode) KORVI_NOEXCEPT;

/* ---- simple operations ----
 * _send: the request (the socket's) or NULL; _recv: frees the request,
 * moves the out strings under mem_ctx, NT_STATUS_NO_MEMORY for a NULL
 * request; the blocking form returns what _recv returns. The in.timeout
 * fields are in seconds, per try (in.retries more tries follow). A name
 * the packet cannot carry (longer than 15 characters, a scope that does
 * not encode) makes _send return NULL, so the blocking form answers
 * NT_STATUS_NO_MEMORY for it, as for memory that runs out. */
KORVI_EXPORT struct nbt_name_request *nbt_name_query_send(struct nbt_name_socket *nbtsock,
                                                          struct nbt_name_query *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_query_recv(struct nbt_name_request *req, HPOOL_CTX *mem_ctx,
                                          struct nbt_name_query *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_query(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx,
                                     struct nbt_name_query *io) KORVI_NOEXCEPT;
KORVI_EXPORT struct nbt_name_request *nbt_name_status_send(struct nbt_name_socket *nbtsock,
                                                           struct nbt_name_status *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_status_recv(struct nbt_name_request *req, HPOOL_CTX *mem_ctx,
                                           struct nbt_name_status *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_status(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx,
                                      struct nbt_name_status *io) KORVI_NOEXCEPT;
KORVI_EXPORT struct nbt_name_request *nbt_name_refresh_send(struct nbt_name_socket *nbtsock,
                                                            struct nbt_name_refresh *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_refresh_recv(struct nbt_name_request *req, HPOOL_CTX *mem_ctx,
                                            struct nbt_name_refresh *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_refresh(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx,
                                       struct nbt_name_refresh *io) KORVI_NOEXCEPT;
KORVI_EXPORT struct nbt_name_request *nbt_name_register_send(struct nbt_name_socket *nbtsock,
                                                             struct nbt_name_register *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_register_recv(struct nbt_name_request *req, HPOOL_CTX *mem_ctx,
                                             struct nbt_name_register *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_register(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx,
                                        struct nbt_name_register *io) KORVI_NOEXCEPT;
KORVI_EXPORT struct nbt_name_request *nbt_name_release_send(struct nbt_name_socket *nbtsock,
                                                            struct nbt_name_release *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_release_recv(struct nbt_name_request *req, HPOOL_CTX *mem_ctx,
                                            struct nbt_name_release *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_release(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx,
                                       struct nbt_name_release *io) KORVI_NOEXCEPT;

/* ---- multi-step operations ----
 * _send: a request under mem_ctx (failures are posted on ev), NULL without
 * memory; _recv: its NTSTATUS, marking it received; the blocking forms run
 * the socket's event context and return NT_STATUS_NO_MEMORY when no request
 * could be made. */
KORVI_EXPORT struct kloop_req *nbt_name_register_bcast_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                            struct nbt_name_socket *nbtsock,
                                                            struct nbt_name_register_bcast *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_register_bcast_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_register_bcast(struct nbt_name_socket *nbtsock,
                                              struct nbt_name_register_bcast *io) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *nbt_name_register_wins_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                           struct nbt_name_socket *nbtsock,
                                                           struct nbt_name_register_wins *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_register_wins_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                  struct nbt_name_register_wins *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_register_wins(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx,
                                             struct nbt_name_register_wins *io) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *nbt_name_refresh_wins_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                          struct nbt_name_socket *nbtsock,
                                                          struct nbt_name_refresh_wins *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_refresh_wins_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                 struct nbt_name_refresh_wins *io) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nbt_name_refresh_wins(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx,
                                            struct nbt_name_refresh_wins *io) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
