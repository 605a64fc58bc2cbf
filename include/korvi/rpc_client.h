/* The DCE/RPC client pipe: one association with one interface of one
 * server over a byte transport (TCP or a local stream socket here; named
 * pipes come with the SMB transport). Open a pipe, bind it, then call
 * through its binding handle with the generated client stubs.
 *
 * Every reply is treated as hostile: fragments are checked against the
 * call and their lengths bounded. A pipe carries one call at a time and
 * belongs to the thread that drives its event context.
 *
 * When a pipe ends. A call that leaves the byte stream out of step drops
 * the pipe's transport for good: a read or write on the transport that
 * failed (the server refused the pipe's read, write or transceive, as
 * ksmbd does with NT_STATUS_NOT_SUPPORTED for a call it does not serve;
 * the connection broke; the transport's time-out, rpccli_set_timeout,
 * passed), a reply that does not check (NT_STATUS_RPC_PROTOCOL_ERROR,
 * NT_STATUS_RPC_SEC_PKG_ERROR: a malformed or unexpected fragment, a
 * fragment length below 16, a reply beyond the size bound, a signature or
 * seal that fails), and running out of memory in the middle of an exchange.
 * That call returns the failure's status; every later call on the pipe
 * returns NT_STATUS_CONNECTION_DISCONNECTED at once, and
 * rpccli_is_connected says false. The SMB connection under a named pipe
 * stays up: its other pipes and file calls go on. The owner frees the
 * pipe (the server drops its context handles with it) and opens a new one
 * on the same connection (cli_rpc_pipe_open_noauth and the others of
 * <korvi/rpc_np.h>), then opens its handles again. A fault the server
 * answers with (NT_STATUS_RPC_PROCNUM_OUT_OF_RANGE for an unknown opnum,
 * ...; whatever call id it carries) and a call's own result
 * (r.out.result) leave the pipe as it was.
 *
 * Freeing a pipe under a call. A caller may free the pipe (or the
 * cli_state under a named pipe, with cli_shutdown, which frees its pipes),
 * its binding handle, or a transport of this library while a request made
 * over it waits: the exchange, the bind (authenticated or not), a request,
 * the binding handle's calls and every generated client stub above them,
 * the fragment and transport reads and writes, and the netlogon credential
 * chains over the handle. Each such request ends once with
 * NT_STATUS_CONNECTION_DISCONNECTED, its callback run from its event
 * context's next turn, never inside the free; the request still has to be
 * received or freed by its owner. The loop must outlive the free: a loop
 * freed first leaves the request as it was. A request freed by its caller
 * first is simply gone (freeing the pipe afterwards changes nothing).
 *
 * Bytes a server sends behind a complete answer are the stream's next
 * bytes, however the reads fall: the call completes, and the next call on
 * the pipe reads them first (they are usually not its answer, and then
 * fail it with NT_STATUS_RPC_PROTOCOL_ERROR).
 * examples/samr_domains.c (-u) goes on over a new pipe this way.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_RPC_CLIENT_H
#define KORVI_RPC_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <korvi/credentials_kerberos.h>
#include <korvi/data_blob.h>
#include <korvi/dcerpc.h>
#include <korvi/dcerpc_binding_handle.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ndr.h>
#include <korvi/ntstatus.h>
#include <korvi/tsocket.h>

KORVI_BEGIN_DECLS

struct cli_credentials;
struct netlogon_creds_CredentialState;

/* The default time-out of a pipe's transport in milliseconds. */
#define RPCCLI_DEFAULT_TIMEOUT 10000
/* The fragment sizes a bind offers. */
#define RPC_MAX_PDU_FRAG_LEN 4280
/* The largest joined reply a pipe accepts (15 MiB): a reply that would pass it
 * ends the call with NT_STATUS_RPC_PROTOCOL_ERROR and drops the transport. */
#define RPC_MAX_REPLY_SIZE 0xF00000u

struct rpc_cli_transport {
	enum dcerpc_transport_t transport;
	/* read 1 to size bytes into data */
	struct kloop_req *(*read_send)(HPOOL_CTX *mem_ctx, struct kloop_context *ev, uint8_t *data, size_t size,
	                               void *priv);
	NTSTATUS (*read_recv)(struct kloop_req *req, ssize_t *preceived);
	struct kloop_req *(*write_send)(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const uint8_t *data, size_t size,
	                                void *priv);
	NTSTATUS (*write_recv)(struct kloop_req *req, ssize_t *psent);
	/* write a packet and read max_rdata_len bytes of the answer as one operation (named pipes only) */
	struct kloop_req *(*trans_send)(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const uint8_t *data,
	                                size_t data_len, uint32_t max_rdata_len, void *priv);
	NTSTATUS (*trans_recv)(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **prdata, uint32_t *prdata_len);
	bool (*is_connected)(void *priv);
	unsigned int (*set_timeout)(void *priv, unsigned int timeout);
	void *priv;
};

struct pipe_auth_data {
	enum dcerpc_AuthType auth_type;
	enum dcerpc_AuthLevel auth_level;
	uint32_t auth_context_id;
	bool client_hdr_signing;
	bool hdr_signing;
	bool verified_bitmask1;
	/* the security context (installed by the security layer); NULL for auth type none */
	void *auth_ctx;
	DATA_BLOB transport_session_key;
};

struct rpc_pipe_client {
	struct rpc_pipe_client *prev, *next;
	struct rpc_cli_transport *transport;
	struct dcerpc_binding_handle *binding_handle;
	struct ndr_syntax_id abstract_syntax;
	struct ndr_syntax_id transfer_syntax;
	bool verified_pcontext;
	char *desthost;
	char *srv_name_slash;
	uint16_t max_xmit_frag;
	uint16_t max_recv_frag;
	struct pipe_auth_data *auth;
};

/* ---- the pipe record ---- */

/* False for NULL or a pipe without transport. Never blocks. */
KORVI_EXPORT bool rpccli_is_connected(struct rpc_pipe_client *rpc_cli) KORVI_NOEXCEPT;
/* Sets the transport's time-out (ms) and returns the previous one; RPCCLI_DEFAULT_TIMEOUT when there is none.
 * It bounds the server's silence: over TCP each read and write has that
 * long; over a named pipe the pipe's SMB requests take it, and go on while
 * their replies come, however slowly (until it is set, the pipe keeps the
 * SMB connection's time-out it was opened with). */
KORVI_EXPORT unsigned int rpccli_set_timeout(struct rpc_pipe_client *rpc_cli, unsigned int timeout) KORVI_NOEXCEPT;
/* The session key of the pipe's authentication, a copy under mem_ctx. NT_STATUS_INVALID_PARAMETER without pipe,
 * out or auth record; NT_STATUS_NO_USER_SESSION_KEY when there is none. */
KORVI_EXPORT NTSTATUS cli_get_session_key(HPOOL_CTX *mem_ctx, struct rpc_pipe_client *cli,
                                          DATA_BLOB *session_key) KORVI_NOEXCEPT;
/* The next process-wide call id (never allocates). */
KORVI_EXPORT uint32_t rpc_call_id_next(void) KORVI_NOEXCEPT;
/* "host <desthost>" under mem_ctx, or the constant "pipe" when out of memory. Never NULL. */
KORVI_EXPORT const char *rpccli_peer_text(HPOOL_CTX *mem_ctx, struct rpc_pipe_client *p) KORVI_NOEXCEPT;

/* ---- byte transports ---- */

/* A transport owning *stream (the pointer is cleared), under mem_ctx. NT_STATUS_NO_MEMORY (the stream stays the
 * caller's). */
KORVI_EXPORT NTSTATUS rpc_transport_tstream_init(HPOOL_CTX *mem_ctx, struct tstream_context **stream,
                                                 struct rpc_cli_transport **presult) KORVI_NOEXCEPT;
/* A transport owning the connected socket fd. The mapped errno or NT_STATUS_NO_MEMORY; fd is closed on failure. */
KORVI_EXPORT NTSTATUS rpc_transport_sock_init(HPOOL_CTX *mem_ctx, int fd,
                                              struct rpc_cli_transport **presult) KORVI_NOEXCEPT;

/* ---- packet helpers ---- */

/* Marshals a packet with version 5.0 and little-endian drep; the blob is owned by mem_ctx. NDR errors mapped. */
KORVI_EXPORT NTSTATUS dcerpc_push_ncacn_packet(HPOOL_CTX *mem_ctx, enum dcerpc_pkt_type ptype, uint8_t pfc_flags,
                                               uint16_t auth_length, uint32_t call_id, union dcerpc_payload *u,
                                               DATA_BLOB *blob) KORVI_NOEXCEPT;
/* Parses one fragment into r (allocating under mem_ctx). NDR errors mapped; NT_STATUS_RPC_PROTOCOL_ERROR when
 * frag_length is not the blob's length. */
KORVI_EXPORT NTSTATUS dcerpc_pull_ncacn_packet(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob,
                                               struct ncacn_packet *r) KORVI_NOEXCEPT;
/* Marshals an auth trailer; the blob is owned by mem_ctx. NDR errors mapped. */
KORVI_EXPORT NTSTATUS dcerpc_push_dcerpc_auth(HPOOL_CTX *mem_ctx, enum dcerpc_AuthType auth_type,
                                              enum dcerpc_AuthLevel auth_level, uint8_t auth_pad_length,
                                              uint32_t auth_context_id, const DATA_BLOB *credentials,
                                              DATA_BLOB *blob) KORVI_NOEXCEPT;
/* The size of the next fragment. NT_STATUS_INVALID_PARAMETER for a level or type it does not serve,
 * NT_STATUS_INTERNAL_ERROR for a signature size of 0. */
KORVI_EXPORT NTSTATUS dcerpc_guess_sizes(struct pipe_auth_data *auth, size_t header_len, size_t data_left,
                                         size_t max_xmit_frag, size_t *data_to_send, size_t *frag_len, size_t *auth_len,
                                         size_t *pad_len) KORVI_NOEXCEPT;
/* Appends padding, the auth trailer and the signature (sealing at privacy). NT_STATUS_NO_MEMORY,
 * NT_STATUS_INVALID_PARAMETER without a security context, its own errors. */
KORVI_EXPORT NTSTATUS dcerpc_add_auth_footer(struct pipe_auth_data *auth, size_t pad_len,
                                             DATA_BLOB *rpc_out) KORVI_NOEXCEPT;
/* Checks and removes the auth footer of a response; *pkt_trailer is shortened to the stub data.
 * NT_STATUS_INVALID_PARAMETER for a trailer the pipe does not expect, the security context's errors. */
KORVI_EXPORT NTSTATUS dcerpc_check_auth(struct pipe_auth_data *auth, struct ncacn_packet *pkt, DATA_BLOB *pkt_trailer,
                                        uint8_t header_size, DATA_BLOB *raw_pkt) KORVI_NOEXCEPT;

/* ---- exchange, bind, requests ---- */

/* Reads (writes) exactly size bytes over the transport. The request is owned by mem_ctx; NULL when it cannot be
 * made. The recv gives the transport's status, NT_STATUS_RPC_PROTOCOL_ERROR for a read that ends early. */
KORVI_EXPORT struct kloop_req *rpc_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                             struct rpc_cli_transport *transport, uint8_t *data,
                                             size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS rpc_read_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *rpc_write_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                              struct rpc_cli_transport *transport, const uint8_t *data,
                                              size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS rpc_write_recv(struct kloop_req *req) KORVI_NOEXCEPT;
/* Checks one parsed fragment (raw bytes pdu) against the call; *rdata is its part to join. A first response may
 * size *reply_pdu from its alloc hint (then owned by mem_ctx). The statuses of the exchange; never drops the
 * transport (the exchange does). */
KORVI_EXPORT NTSTATUS cli_pipe_validate_current_pdu(HPOOL_CTX *mem_ctx, struct rpc_pipe_client *cli,
                                                    struct ncacn_packet *pkt, DATA_BLOB *pdu, uint8_t expected_pkt_type,
                                                    uint32_t call_id, DATA_BLOB *rdata,
                                                    DATA_BLOB *reply_pdu) KORVI_NOEXCEPT;
/* A BIND or ALTER packet for one presentation context, with auth_info (possibly empty) as its trailer; the blob
 * is owned by mem_ctx. NDR errors mapped. */
KORVI_EXPORT NTSTATUS create_bind_or_alt_ctx_internal(HPOOL_CTX *mem_ctx, enum dcerpc_pkt_type ptype,
                                                      uint32_t rpc_call_id, const struct ndr_syntax_id *abstract,
                                                      const struct ndr_syntax_id *transfer, const DATA_BLOB *auth_info,
                                                      bool client_hdr_signing, DATA_BLOB *blob) KORVI_NOEXCEPT;

/* A BIND carrying auth_token (NULL or empty: no trailer) in an auth trailer of auth's type, level and context
 * id; the blob is owned by mem_ctx. NDR errors mapped; never sends. */
KORVI_EXPORT NTSTATUS create_bind_request(HPOOL_CTX *mem_ctx, struct pipe_auth_data *auth, uint32_t rpc_call_id,
                                          const struct ndr_syntax_id *abstract, const struct ndr_syntax_id *transfer,
                                          const DATA_BLOB *auth_token, bool client_hdr_signing,
                                          DATA_BLOB *rpc_out) KORVI_NOEXCEPT;
/* An ALTER carrying auth_token (never offering header signing); the blob is owned by mem_ctx. NDR errors mapped. */
KORVI_EXPORT NTSTATUS create_alter_context_request(HPOOL_CTX *mem_ctx, struct pipe_auth_data *auth,
                                                   uint32_t rpc_call_id, const struct ndr_syntax_id *abstract,
                                                   const struct ndr_syntax_id *transfer, const DATA_BLOB *auth_token,
                                                   DATA_BLOB *rpc_out) KORVI_NOEXCEPT;
/* An AUTH3 carrying auth_token; the blob is owned by mem_ctx. NDR errors mapped. */
KORVI_EXPORT NTSTATUS create_rpc_bind_auth3(HPOOL_CTX *mem_ctx, struct pipe_auth_data *auth, uint32_t rpc_call_id,
                                            const DATA_BLOB *auth_token, DATA_BLOB *rpc_out) KORVI_NOEXCEPT;
/* Runs the first update of the pipe's security context: *auth_token (under mem_ctx, may be empty) and whether
 * the bind offers header signing. NT_STATUS_OK or NT_STATUS_MORE_PROCESSING_REQUIRED on success; the context's
 * error, NT_STATUS_NOT_IMPLEMENTED without a security layer, NT_STATUS_INVALID_PARAMETER without auth record. */
KORVI_EXPORT NTSTATUS create_generic_auth_rpc_bind_req(struct rpc_pipe_client *cli, HPOOL_CTX *mem_ctx,
                                                       DATA_BLOB *auth_token, bool *client_hdr_signing) KORVI_NOEXCEPT;

/* Completes one fragment of which pdu holds the first pdu->length bytes, growing pdu in place (its buffer must
 * be an hpool chunk or NULL; a new one goes under mem_ctx). The request is owned by mem_ctx; NULL when it cannot
 * be made. The recv gives NT_STATUS_RPC_PROTOCOL_ERROR for a fragment length below 16, the transport's status
 * (a stream that ends early: NT_STATUS_CONNECTION_DISCONNECTED), NT_STATUS_NO_MEMORY. Never reads past the
 * fragment. */
KORVI_EXPORT struct kloop_req *get_complete_frag_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                      struct rpc_pipe_client *cli, DATA_BLOB *pdu) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS get_complete_frag_recv(struct kloop_req *req) KORVI_NOEXCEPT;
/* Writes data (data_len bytes, borrowed until the end) and reads the start of the answer: max_rdata_len bytes in
 * one transaction on a transport that has one, else one read of at most 16 bytes. The request is owned by
 * mem_ctx. The recv moves the bytes under mem_ctx (*prdata_len may be below 16); NT_STATUS_INVALID_PARAMETER for
 * max_rdata_len below 16, the transport's status. */
KORVI_EXPORT struct kloop_req *cli_api_pipe_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                 struct rpc_cli_transport *transport, const uint8_t *data,
                                                 size_t data_len, uint32_t max_rdata_len) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_api_pipe_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **prdata,
                                        uint32_t *prdata_len) KORVI_NOEXCEPT;

/* Sends one packet and collects the (joined) reply; the request is owned by mem_ctx. */
KORVI_EXPORT struct kloop_req *rpc_api_pipe_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                 struct rpc_pipe_client *cli, DATA_BLOB *data,
                                                 uint8_t expected_pkt_type, uint32_t call_id) KORVI_NOEXCEPT;
/* The last packet and the joined reply, moved under mem_ctx (either may be NULL); a response packet's stub is in
 * the reply, not in the packet. Marks the request received. */
KORVI_EXPORT NTSTATUS rpc_api_pipe_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct ncacn_packet **ppkt,
                                        DATA_BLOB *reply_pdu) KORVI_NOEXCEPT;
/* Binds the pipe; auth (moved into the pipe) says how. The request is owned by mem_ctx. */
KORVI_EXPORT struct kloop_req *rpc_pipe_bind_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct rpc_pipe_client *cli,
                                                  struct pipe_auth_data *auth) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS rpc_pipe_bind_recv(struct kloop_req *req) KORVI_NOEXCEPT;
/* The blocking bind. NT_STATUS_NO_MEMORY when no event context or request can be made. */
KORVI_EXPORT NTSTATUS rpc_pipe_bind(struct rpc_pipe_client *cli, struct pipe_auth_data *auth) KORVI_NOEXCEPT;
/* Whether an acknowledgement accepts the transfer syntax. Never allocates. */
KORVI_EXPORT bool check_bind_response(const struct dcerpc_bind_ack *r,
                                      const struct ndr_syntax_id *transfer) KORVI_NOEXCEPT;
/* One call of opnum with the marshalled in-part req_data (borrowed until the end). */
KORVI_EXPORT struct kloop_req *rpc_api_pipe_req_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                     struct rpc_pipe_client *cli, uint16_t op_num,
                                                     const DATA_BLOB *req_data) KORVI_NOEXCEPT;
/* The joined response stub data, moved under mem_ctx. Marks the request received. */
KORVI_EXPORT NTSTATUS rpc_api_pipe_req_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                            DATA_BLOB *reply_pdu) KORVI_NOEXCEPT;

/* The "rpccli" binding handle of a pipe, owned by the pipe; NULL when out of memory. */
KORVI_EXPORT struct dcerpc_binding_handle *rpccli_bh_create(struct rpc_pipe_client *c, const struct GUID *object,
                                                            const struct ndr_interface_table *table) KORVI_NOEXCEPT;

/* ---- openers ---- */

/* Anonymous bind data {none, none, context 0} under mem_ctx. NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS rpccli_anon_bind_data(HPOOL_CTX *mem_ctx, struct pipe_auth_data **presult) KORVI_NOEXCEPT;
/* Bind data {auth_type, auth_level, context 1} under mem_ctx with a security context started for them, for user,
 * domain and password (Kerberos use and netlogon credential state as given; creds may be NULL), aimed at
 * target_service on server (either may be NULL). The caller owns *presult (freeing it ends the context); on
 * failure nothing is handed out: NT_STATUS_NO_MEMORY, NT_STATUS_INVALID_PARAMETER for an auth type or level that
 * no mechanism serves, NT_STATUS_NOT_IMPLEMENTED without the security layer, the mechanism's start status. Never
 * contacts the server. */
KORVI_EXPORT NTSTATUS rpccli_generic_bind_data(HPOOL_CTX *mem_ctx, enum dcerpc_AuthType auth_type,
                                               enum dcerpc_AuthLevel auth_level, const char *server,
                                               const char *target_service, const char *domain, const char *username,
                                               const char *password, enum credentials_use_kerberos use_kerberos,
                                               struct netlogon_creds_CredentialState *creds,
                                               struct pipe_auth_data **presult) KORVI_NOEXCEPT;
/* As rpccli_generic_bind_data with a whole credentials object, which the security context holds a reference on
 * (the caller keeps its own). NT_STATUS_INVALID_PARAMETER for NULL creds. */
KORVI_EXPORT NTSTATUS rpccli_generic_bind_data_from_creds(HPOOL_CTX *mem_ctx, enum dcerpc_AuthType auth_type,
                                                          enum dcerpc_AuthLevel auth_level, const char *server,
                                                          const char *target_service, struct cli_credentials *creds,
                                                          struct pipe_auth_data **presult) KORVI_NOEXCEPT;
/* Local-system bind data for a local-socket pipe: {local system (200), connect, context 1} as user "SYSTEM"
 * of domain "NT AUTHORITY" with an empty password, service "host", no host, no Kerberos. Owner and failures as
 * rpccli_generic_bind_data. */
KORVI_EXPORT NTSTATUS rpccli_ncalrpc_bind_data(HPOOL_CTX *mem_ctx, struct pipe_auth_data **presult) KORVI_NOEXCEPT;
/* An unbound TCP pipe to host (or addr when given) at port, under mem_ctx. Without addr the host is resolved by the
 * configured "name resolve order" (lmhosts, WINS, broadcast, the host's own lookup, ...; name type 0x20), as SMB
 * connections resolve their servers. NT_STATUS_NOT_FOUND when the host does not resolve, the connect's status,
 * NT_STATUS_NO_MEMORY; no pipe on failure. */
KORVI_EXPORT NTSTATUS rpc_pipe_open_tcp_at_port(HPOOL_CTX *mem_ctx, const char *host,
                                                const struct sockaddr_storage *ss_addr, uint16_t port,
                                                const struct ndr_interface_table *table,
                                                struct rpc_pipe_client **presult) KORVI_NOEXCEPT;
/* The TCP port of the interface from the host's endpoint mapper (135 for the mapper itself). NT_STATUS_UNSUCCESSFUL
 * for an answer other than one tower with result 0, NT_STATUS_INVALID_NETWORK_RESPONSE for a tower without a TCP
 * port, the call's status. */
KORVI_EXPORT NTSTATUS rpc_pipe_lookup_tcp_port(const char *host, const struct sockaddr_storage *ss_addr,
                                               const struct ndr_interface_table *table, uint16_t *pport) KORVI_NOEXCEPT;
/* An unbound TCP pipe to the interface's port found through the endpoint mapper. */
KORVI_EXPORT NTSTATUS rpc_pipe_open_tcp(HPOOL_CTX *mem_ctx, const char *host, const struct sockaddr_storage *ss_addr,
                                        const struct ndr_interface_table *table,
                                        struct rpc_pipe_client **presult) KORVI_NOEXCEPT;
/* An unbound pipe over the local stream socket at socket_path. NT_STATUS_INVALID_PARAMETER for a path that does
 * not fit a socket address (never cut), the connect's mapped errno, NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS rpc_pipe_open_ncalrpc(HPOOL_CTX *mem_ctx, const char *socket_path,
                                            const struct ndr_interface_table *table,
                                            struct rpc_pipe_client **presult) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
