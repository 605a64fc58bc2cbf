/* Connectionless LDAP: the CLDAP socket with its searches and server-side
 * replies, the netlogon ping to one or several domain controllers. The
 * response formats are in <korvi/netlogon_response.h>, the NDR-escaped
 * filter values in <korvi/ldap_ndr.h>.
 *
 * All records read are allocated under the memory context given; nothing
 * here logs a secret or keeps a caller's buffer past the call unless said.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_CLDAP_H
#define KORVI_CLDAP_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ldap_message.h>
#include <korvi/ldap_ndr.h>
#include <korvi/netlogon_response.h>
#include <korvi/ntstatus.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_nbt.h>

KORVI_BEGIN_DECLS

struct dom_sid;
struct kloop_context;
struct kloop_req;
struct tsocket_address;

/* ---- the CLDAP socket and search ---- */

struct cldap_socket;

/* One datagram that matched no pending search; the handler owns it (free
 * it or keep it). */
struct cldap_incoming {
	int recv_errno;
	uint8_t *buf;
	size_t len;
	struct tsocket_address *src;
	struct ldap_message *ldap_msg;
};

typedef void (*cldap_incoming_handler)(struct cldap_socket *cldap, void *private_data, struct cldap_incoming *message);

struct cldap_search {
	struct {
		const char *dest_address; /* NULL on a connected socket */
		uint16_t dest_port;
		const char *filter;
		const char *const *attributes; /* NULL-terminated */
		int timeout;                   /* seconds; 0 or less: 3 sends 10 s apart */
		int retries;
	} in;
	struct {
		struct ldap_SearchResEntry *response; /* NULL when the server sent no entry */
		struct ldap_Result *result;
	} out;
};

/* *cldap new under mem_ctx for the caller. NT_STATUS_INVALID_PARAMETER_MIX
 * without either address, NT_STATUS_INVALID_ADDRESS for a remote address that
 * is not IP, the socket error mapped, NT_STATUS_NO_MEMORY; nothing is left
 * behind on failure. Never resolves names. */
KORVI_EXPORT NTSTATUS cldap_socket_init(HPOOL_CTX *mem_ctx, const struct tsocket_address *local_addr,
                                        const struct tsocket_address *remote_addr,
                                        struct cldap_socket **cldap) KORVI_NOEXCEPT;
/* Datagrams that answer no pending search go to handler on ev from now on;
 * ev is not held (the caller keeps it alive as long as cldap) and
 * private_data is the caller's, handed to the handler unread.
 * NT_STATUS_PIPE_CONNECTED on a connected socket, NT_STATUS_NO_MEMORY (the
 * handler then stays unset). Never calls the handler before it returns. */
KORVI_EXPORT NTSTATUS cldap_set_incoming_handler(struct cldap_socket *cldap, struct kloop_context *ev,
                                                 cldap_incoming_handler handler, void *private_data) KORVI_NOEXCEPT;
/* A request under mem_ctx (the caller's); NULL only when it cannot be
 * allocated, every other failure is posted on it. io->in must live until the
 * request ends. Only a datagram from the destination answers it. */
KORVI_EXPORT struct kloop_req *cldap_search_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                 struct cldap_socket *cldap,
                                                 const struct cldap_search *io) KORVI_NOEXCEPT;
/* Fills io->out under mem_ctx. The request's failure (NT_STATUS_IO_TIMEOUT
 * when nothing answered), the LDAP protocol error for an answer without its
 * done message, 0xF2000000 plus a non-zero result code (out filled). Marks
 * the request received in every case. */
KORVI_EXPORT NTSTATUS cldap_search_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                        struct cldap_search *io) KORVI_NOEXCEPT;
/* The blocking search on a private event context. NT_STATUS_PIPE_BUSY with a
 * search pending, NT_STATUS_INVALID_PIPE_STATE with an incoming handler, else
 * as cldap_search_recv. */
KORVI_EXPORT NTSTATUS cldap_search(struct cldap_socket *cldap, HPOOL_CTX *mem_ctx,
                                   struct cldap_search *io) KORVI_NOEXCEPT;

/* ---- the netlogon ping and server replies ---- */

struct cldap_netlogon {
	struct {
		const char *dest_address; /* NULL on a connected socket */
		uint16_t dest_port;
		const char *realm;
		const char *host;
		const char *user;
		const char *domain_guid; /* GUID text */
		const char *domain_sid;  /* SID text */
		int acct_control;        /* -1 for none */
		uint32_t version;
		bool map_response;
	} in;
	struct {
		struct netlogon_samlogon_response *netlogon;
	} out;
};

struct cldap_reply {
	uint32_t messageid;
	struct tsocket_address *dest;
	struct ldap_SearchResEntry *response; /* NULL for none */
	struct ldap_Result *result;
};

/* The ping's filter, new under mem_ctx for the caller; user, host and realm
 * are escaped for a filter. NULL for a SID or GUID text that does not parse
 * or when memory runs out. */
KORVI_EXPORT char *cldap_netlogon_create_filter(HPOOL_CTX *mem_ctx, const struct cldap_netlogon *io) KORVI_NOEXCEPT;
/* A request under mem_ctx; NULL only when it cannot be allocated. Three
 * sends 2 seconds apart, NT_STATUS_IO_TIMEOUT after 6 seconds. */
KORVI_EXPORT struct kloop_req *cldap_netlogon_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                   struct cldap_socket *cldap,
                                                   const struct cldap_netlogon *io) KORVI_NOEXCEPT;
/* io->out.netlogon new under mem_ctx. The search's failure,
 * NT_STATUS_NOT_FOUND without an entry, NT_STATUS_UNEXPECTED_NETWORK_ERROR
 * for an entry that is not one "netlogon" value, else the response reader's
 * status. Marks the request received in every case. */
KORVI_EXPORT NTSTATUS cldap_netlogon_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                          struct cldap_netlogon *io) KORVI_NOEXCEPT;
/* The blocking ping; guards and results as cldap_search. */
KORVI_EXPORT NTSTATUS cldap_netlogon(struct cldap_socket *cldap, HPOOL_CTX *mem_ctx,
                                     struct cldap_netlogon *io) KORVI_NOEXCEPT;
/* Queues the entry (if any) and done message as one datagram to io->dest.
 * NT_STATUS_PIPE_CONNECTED, NT_STATUS_INVALID_PIPE_STATE without an incoming
 * handler, NT_STATUS_INVALID_ADDRESS, NT_STATUS_INVALID_PARAMETER when the
 * encoding fails, NT_STATUS_NO_MEMORY. Keeps no pointer into io. */
KORVI_EXPORT NTSTATUS cldap_reply_send(struct cldap_socket *cldap, struct cldap_reply *io) KORVI_NOEXCEPT;
/* A done message with result 0; fails as cldap_reply_send. */
KORVI_EXPORT NTSTATUS cldap_empty_reply(struct cldap_socket *cldap, uint32_t message_id,
                                        struct tsocket_address *dest) KORVI_NOEXCEPT;
/* A done message with the code and text; fails as cldap_reply_send. */
KORVI_EXPORT NTSTATUS cldap_error_reply(struct cldap_socket *cldap, uint32_t message_id, struct tsocket_address *dest,
                                        int error_code, const char *error_message) KORVI_NOEXCEPT;
/* An entry with the one "netlogon" value in the response's own layout
 * (version is not used); fails as push_netlogon_samlogon_response or
 * cldap_reply_send. */
KORVI_EXPORT NTSTATUS cldap_netlogon_reply(struct cldap_socket *cldap, uint32_t message_id,
                                           struct tsocket_address *dest, uint32_t version,
                                           struct netlogon_samlogon_response *netlogon) KORVI_NOEXCEPT;

/* ---- pinging several domain controllers ---- */

/* A request under mem_ctx; NULL only when it cannot be allocated. Pings the
 * first min_servers servers at once and one more every 100 ms while answers
 * are missing; ends when all answered or min_servers good answers are in.
 * NT_STATUS_INVALID_PARAMETER (posted) for fewer servers than min_servers.
 * Keeps no pointer into servers past the call. */
KORVI_EXPORT struct kloop_req *cldap_multi_netlogon_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                         const struct tsocket_address *const *servers, int num_servers,
                                                         const char *domain, const char *hostname, unsigned ntversion,
                                                         int min_servers) KORVI_NOEXCEPT;
/* *responses: an array of one slot per server moved under mem_ctx, NULL
 * slots for servers that gave no good answer. A time-out is no error; other
 * failures are returned and *responses is untouched. */
KORVI_EXPORT NTSTATUS cldap_multi_netlogon_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                struct netlogon_samlogon_response ***responses) KORVI_NOEXCEPT;
/* The blocking form on a private event context, ending at the absolute time
 * timeout at the latest; results as cldap_multi_netlogon_recv,
 * NT_STATUS_NO_MEMORY without an event context. */
KORVI_EXPORT NTSTATUS cldap_multi_netlogon(HPOOL_CTX *mem_ctx, const struct tsocket_address *const *servers,
                                           int num_servers, const char *domain, const char *hostname,
                                           unsigned ntversion, int min_servers, struct timeval timeout,
                                           struct netlogon_samlogon_response ***responses) KORVI_NOEXCEPT;
/* Pings one domain controller on port 389 within the "ldap timeout"
 * derived wait; true with *reply new under mem_ctx, false (logged) when it
 * fails or nothing answered. */
KORVI_EXPORT bool ads_cldap_netlogon(HPOOL_CTX *mem_ctx, struct sockaddr_storage *ss, const char *realm,
                                     uint32_t nt_version, struct netlogon_samlogon_response **reply) KORVI_NOEXCEPT;
/* ads_cldap_netlogon with version 6 that insists on the extended form; true
 * with *reply5 filled, its strings under mem_ctx. */
KORVI_EXPORT bool ads_cldap_netlogon_5(HPOOL_CTX *mem_ctx, struct sockaddr_storage *ss, const char *realm,
                                       struct NETLOGON_SAM_LOGON_RESPONSE_EX *reply5) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
