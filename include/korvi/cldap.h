/* Connectionless LDAP: the netlogon SAM logon response formats, the
 * NDR-encoded filter values of a netlogon ping, the CLDAP socket with its
 * searches and server-side replies, and the netlogon ping itself.
 *
 * All records read are allocated under the memory context given; nothing
 * here logs a secret or keeps a caller's buffer past the call unless said. */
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
#include <korvi/ntstatus.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_nbt.h>

KORVI_BEGIN_DECLS

struct dom_sid;
struct kloop_context;
struct kloop_req;
struct tsocket_address;

/* ---- netlogon SAM logon responses ---- */

/* A mailslot answer: 0 from the PDC, 1 a SAM logon response, 2 the short
 * response2. */
union nbt_netlogon_response_union {
	struct nbt_netlogon_response_from_pdc from_pdc;
	struct netlogon_samlogon_response samlogon;
	struct nbt_netlogon_response2 response2;
};

struct nbt_netlogon_response {
	uint32_t response_type;
	union nbt_netlogon_response_union data;
};

#define NETLOGON_GET_PDC   0
#define NETLOGON_SAMLOGON  1
#define NETLOGON_RESPONSE2 2

/* Reads a SAM logon response of the version its last eight bytes name.
 * NT_STATUS_BUFFER_TOO_SMALL under 8 bytes, NT_STATUS_INVALID_NETWORK_RESPONSE
 * for bad tokens or an unknown version, else the NDR error mapped; strings
 * under mem_ctx, *response partly filled after a failure. Never reads past
 * the blob. */
KORVI_EXPORT NTSTATUS pull_netlogon_samlogon_response(DATA_BLOB *data, HPOOL_CTX *mem_ctx,
                                                      struct netlogon_samlogon_response *response) KORVI_NOEXCEPT;
/* data->data new under mem_ctx for the caller. NT_STATUS_INVALID_PARAMETER
 * for an unknown response_version, else the NDR error mapped; never writes
 * *data on failure. */
KORVI_EXPORT NTSTATUS push_netlogon_samlogon_response(DATA_BLOB *data, HPOOL_CTX *mem_ctx,
                                                      const struct netlogon_samlogon_response *response) KORVI_NOEXCEPT;
/* Turns a version 1 or 2 response into the extended form in place (its
 * strings shared, not copied); other versions are left alone. Cannot fail. */
KORVI_EXPORT void map_netlogon_samlogon_response(struct netlogon_samlogon_response *response) KORVI_NOEXCEPT;
/* Reads a mailslot answer by its command word. NT_STATUS_INVALID_NETWORK_RESPONSE
 * under 4 bytes or for a command that is no answer, else as the record's
 * reader; strings under mem_ctx. Never reads past the blob. */
KORVI_EXPORT NTSTATUS pull_nbt_netlogon_response(DATA_BLOB *data, HPOOL_CTX *mem_ctx,
                                                 struct nbt_netlogon_response *response) KORVI_NOEXCEPT;
/* data->data new under mem_ctx for the caller. NT_STATUS_INVALID_NETWORK_RESPONSE
 * for an unknown response_type, else as the record's writer. */
KORVI_EXPORT NTSTATUS push_nbt_netlogon_response(DATA_BLOB *data, HPOOL_CTX *mem_ctx,
                                                 const struct nbt_netlogon_response *response) KORVI_NOEXCEPT;

/* ---- NDR-encoded filter values ---- */

/* The value's four little-endian bytes escaped for a filter; new under
 * mem_ctx for the caller, NULL when out of memory. */
KORVI_EXPORT char *ldap_encode_ndr_uint32(HPOOL_CTX *mem_ctx, uint32_t value) KORVI_NOEXCEPT;
/* The SID's NDR bytes escaped for a filter; new under mem_ctx, NULL when it
 * cannot be marshalled or memory runs out. Never keeps the bytes. */
KORVI_EXPORT char *ldap_encode_ndr_dom_sid(HPOOL_CTX *mem_ctx, const struct dom_sid *sid) KORVI_NOEXCEPT;
/* The GUID's 16 NDR bytes escaped for a filter; new under mem_ctx, NULL on
 * failure. Never keeps the bytes. */
KORVI_EXPORT char *ldap_encode_ndr_GUID(HPOOL_CTX *mem_ctx, const struct GUID *guid) KORVI_NOEXCEPT;
/* Reads value as an NDR GUID into *guid; NT_STATUS_OK or the NDR error
 * mapped. Takes value->data over and frees it in every case (the caller
 * must not use it afterwards). */
KORVI_EXPORT NTSTATUS ldap_decode_ndr_GUID(HPOOL_CTX *mem_ctx, struct vrx_val val, struct GUID *guid) KORVI_NOEXCEPT;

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
/* Datagrams that answer no pending search go to handler on ev from now on.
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
