/* RPC client pipes over SMB named pipes: the named-pipe byte transport of a
 * connection (`cli_state`) and the openers that bring up a pipe on one,
 * anonymous, with credentials or over the netlogon secure channel.
 *
 * How long an open takes against a server that stops answering: the
 * named pipe's open waits the connection's time-out (cli_set_timeout,
 * 20000 ms in a new connection; set it before the open for another bound)
 * and, while the server says the pipe is not available yet, retries until
 * that time-out has passed since the open began; the bind then waits the
 * pipe's time-out, RPCCLI_DEFAULT_TIMEOUT (10000 ms), which
 * rpccli_set_timeout changes only once the pipe is handed out. A TCP pipe
 * (NCACN_IP_TCP) asks the server's endpoint mapper first, each TCP connect
 * waiting up to 60 s. No setting bounds an open as a whole. The SMB
 * connection under a pipe comes from cli_full_connection and its kind
 * (<korvi/libsmb.h>, "How long a connect takes").
 *
 * Pipes opened here have no parent: the caller owns and frees them. While
 * its transport lives a pipe is linked into its connection's pipe_list,
 * and cli_shutdown frees the pipes still linked there.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_RPC_NP_H
#define KORVI_RPC_NP_H

#include <korvi/credentials.h>
#include <korvi/dcerpc.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ndr.h>
#include <korvi/ntstatus.h>
#include <korvi/rpc_client.h>

KORVI_BEGIN_DECLS

struct cli_state;
struct netlogon_creds_cli_context;

/* ---- the named-pipe transport ---- */

/* Opens the interface's named pipe on cli's tree connection (retrying with growing pauses while the server
 * reports it not available, up to cli's time-out). The request is owned by mem_ctx; NULL when it cannot be
 * made. Never keeps cli, only its connection objects through the pipe stream. */
KORVI_EXPORT struct kloop_req *rpc_transport_np_init_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                          struct cli_state *cli,
                                                          const struct ndr_interface_table *table) KORVI_NOEXCEPT;
/* The transport, owned by mem_ctx. The open's status (NT_STATUS_PIPE_NOT_AVAILABLE once the time-out passed),
 * NT_STATUS_INVALID_HANDLE without a connection, NT_STATUS_NO_MEMORY; no transport then. */
KORVI_EXPORT NTSTATUS rpc_transport_np_init_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                 struct rpc_cli_transport **presult) KORVI_NOEXCEPT;
/* The blocking form on a private event context; fails as the two halves. */
KORVI_EXPORT NTSTATUS rpc_transport_np_init(HPOOL_CTX *mem_ctx, struct cli_state *cli,
                                            const struct ndr_interface_table *table,
                                            struct rpc_cli_transport **presult) KORVI_NOEXCEPT;

/* ---- unbound pipes ---- */

/* An unbound pipe over the interface's named pipe, owned by the caller (no parent) and linked into
 * cli->pipe_list; shutting cli down frees the pipe with it, so the pipe never outlives cli. NT_STATUS_INVALID_HANDLE for a NULL cli, the transport's status, NT_STATUS_NO_MEMORY; no
 * pipe on failure. */
KORVI_EXPORT NTSTATUS rpc_pipe_open_smb_np(struct cli_state *cli, const struct ndr_interface_table *table,
                                           struct rpc_pipe_client **presult) KORVI_NOEXCEPT;
/* An unbound pipe by transport kind: NCACN_NP over cli, NCACN_IP_TCP to cli's server (through its endpoint
 * mapper); owned by the caller. NT_STATUS_NOT_IMPLEMENTED for any other kind, the open's status. */
KORVI_EXPORT NTSTATUS cli_rpc_pipe_open_by_transport(struct cli_state *cli, enum dcerpc_transport_t transport,
                                                     const struct ndr_interface_table *table,
                                                     struct rpc_pipe_client **presult) KORVI_NOEXCEPT;

/* ---- bound pipes ---- */

/* An anonymously bound pipe over a named pipe of cli, owned by the caller; carries the SMB session's
 * application key as its session key. The open's or bind's status; no pipe on failure. */
KORVI_EXPORT NTSTATUS cli_rpc_pipe_open_noauth(struct cli_state *cli, const struct ndr_interface_table *table,
                                               struct rpc_pipe_client **presult) KORVI_NOEXCEPT;
/* As cli_rpc_pipe_open_noauth over the given transport kind (NCACN_NP or NCACN_IP_TCP; a TCP pipe carries no
 * session key), owned by the caller. NT_STATUS_NOT_IMPLEMENTED for any other kind, the open's or bind's status;
 * no pipe on failure. Never authenticates. */
KORVI_EXPORT NTSTATUS cli_rpc_pipe_open_noauth_transport(struct cli_state *cli, enum dcerpc_transport_t transport,
                                                         const struct ndr_interface_table *table,
                                                         struct rpc_pipe_client **presult) KORVI_NOEXCEPT;
/* A pipe bound with creds at auth_type/auth_level for server (target service: the interface's first
 * authentication service); owned by the caller. The open's, bind data's or bind's status; no pipe on
 * failure. Never logs the credentials' secrets. */
KORVI_EXPORT NTSTATUS cli_rpc_pipe_open_with_creds(struct cli_state *cli, const struct ndr_interface_table *table,
                                                   enum dcerpc_transport_t transport, enum dcerpc_AuthType auth_type,
                                                   enum dcerpc_AuthLevel auth_level, const char *server,
                                                   struct cli_credentials *creds,
                                                   struct rpc_pipe_client **presult) KORVI_NOEXCEPT;
/* As cli_rpc_pipe_open_with_creds for user name, domain and password (Kerberos use automatic). unused is
 * ignored. */
KORVI_EXPORT NTSTATUS cli_rpc_pipe_open_generic_auth(struct cli_state *cli, const struct ndr_interface_table *table,
                                                     enum dcerpc_transport_t transport, const char *unused,
                                                     enum dcerpc_AuthType auth_type, enum dcerpc_AuthLevel auth_level,
                                                     const char *server, const char *domain, const char *username,
                                                     const char *password,
                                                     struct rpc_pipe_client **presult) KORVI_NOEXCEPT;
/* A pipe bound over the netlogon secure channel of netlogon_creds (held locked for the bind), owned by the
 * caller. A bind refused with NT_STATUS_NETWORK_ACCESS_DENIED deletes the stored secure-channel state; for the
 * netlogon interface the negotiated capabilities are checked afterwards over the new pipe (a failed check,
 * e.g. NT_STATUS_DOWNGRADE_DETECTED, deletes the stored state). The lock's, bind's or check's status; no pipe
 * on failure. */
KORVI_EXPORT NTSTATUS cli_rpc_pipe_open_schannel_with_creds(struct cli_state *cli,
                                                            const struct ndr_interface_table *table,
                                                            enum dcerpc_transport_t transport,
                                                            struct cli_credentials *creds,
                                                            struct netlogon_creds_cli_context *netlogon_creds,
                                                            struct rpc_pipe_client **presult) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
