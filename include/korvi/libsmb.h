/* The SMB connection layer: the connection object `struct cli_state`, its
 * creation and teardown, accessors and error views, the SMB1 request glue
 * and transactions, the SMB1 request string helpers, socket connection to
 * a server, session setup, tree connect and the full connection sequence.
 *
 * A cli_state is an hpool chunk ("struct cli_state"); every string and
 * sub-object hangs under it, so freeing it frees them all. A connection
 * belongs to the thread that drives its event loops.
 *
 * Before the first connection a program loads the configuration:
 * lp_load_client(path) (<korvi/param.h>) sets every default, also when the
 * file does not exist. Before any load the protocol range is empty, and
 * cli_start_connection and cli_full_connection fail with
 * NT_STATUS_INVALID_PARAMETER_MIX before sending a negotiate. The defaults
 * speak SMB1 (NT1) only; "client max protocol = SMB3" (or lp_set_cmdline)
 * reaches servers without SMB1. With no dialect in common the negotiate
 * fails, and the status says which kind of server was met: an SMB2/3
 * server with no dialect in the range (ksmbd against NT1 only, an SMB 2.0.2
 * server against SMB3_11 only) gives NT_STATUS_INVALID_NETWORK_RESPONSE,
 * an SMB1-only server against a range from SMB2_02 gives
 * NT_STATUS_NOT_SUPPORTED, and a server that closes the connection instead
 * of answering gives NT_STATUS_CONNECTION_DISCONNECTED. The fix is the
 * protocol range in each case.
 *
 * A host given by name rather than address is looked up in the order of
 * "name resolve order", by default "lmhosts wins host bcast": a name that
 * lmhosts, WINS and DNS or /etc/hosts do not know is asked for by a
 * NetBIOS broadcast on the local networks. lp_set_cmdline("name resolve
 * order", "host") (<korvi/param_kx3.h>), or the same line in the
 * configuration, keeps to DNS and /etc/hosts.
 *
 * Log lines go to standard error until setup_logging (<korvi/debug.h>)
 * chooses otherwise; their level is the configuration's "log level".
 *
 * The listing record holds struct timespec, which <time.h> declares in C11
 * and C++ but in C99 only with POSIX in view: a strict -std=c99 program
 * defines _POSIX_C_SOURCE 200809L before its first include to use this
 * header (or one that includes it).
 *
 * Threads: a connection and everything made under it belong to one thread
 * at a time, and calls that may touch process-wide state must not run at
 * the same time in two threads. Every connect, session setup, tree connect,
 * name conversion (each path and share name), configuration read and log
 * line touches it, and so does the first connection's registration of the
 * security mechanisms: two threads with a connection each still may not
 * call in here at once. A threaded host holds one lock of its own around
 * every call into the library, or lets one thread own all connections and
 * hands it work through kloop_thread_proxy_schedule (<korvi/kloop.h>).
 * smb_thread_set_functions (<korvi/hpool.h>) makes only the frame stacks
 * per thread; it locks none of that state. README.md, "Threads". */
#ifndef KORVI_LIBSMB_H
#define KORVI_LIBSMB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include <korvi/export.h>
#include <korvi/data_blob.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ntstatus.h>
#include <korvi/platform_misc.h>
#include <korvi/smbXcli_base.h>
#include <korvi/smb1cli.h>
#include <korvi/smb2cli.h>
#include <korvi/util_time.h>

KORVI_BEGIN_DECLS

struct rpc_pipe_client;
struct idr_context;
struct cli_credentials;
struct sockaddr_storage;

/* ---- the connection object ---- */

struct cli_state {
	/* The connections of one DFS family: the head's prev is the tail, the
	 * tail's next is empty. */
	struct cli_state *prev, *next;
	int rap_error;
	NTSTATUS raw_status;
	bool map_dos_errors;

	char *server_type;
	char *server_os;
	char *server_domain;

	char *share;
	char *dev;

	int timeout;
	int initialised;
	int legacy_server;

	uint32_t server_posix_capabilities;
	uint32_t requested_posix_capabilities;

	bool backup_intent;

	/* Linked through the pipes' own prev/next; the RPC pipe teardown
	 * unlinks a pipe from here. */
	struct rpc_pipe_client *pipe_list;

	bool use_kerberos;
	bool fallback_after_kerberos;
	bool use_ccache;
	bool pw_nt_hash;
	bool got_kerberos_mechanism;

	bool use_oplocks;

	char *dfs_mountpoint;

	struct smbXcli_conn *conn;
	const char *remote_realm;

	struct {
		uint16_t pid;
		uint16_t vc_num;
		struct smbXcli_session *session;
		struct smbXcli_tcon *tcon;
	} smb1;

	struct {
		struct smbXcli_session *session;
		struct smbXcli_tcon *tcon;
		struct idr_context *open_handles;
	} smb2;
};

/* Flags of cli_state_create, passed through by the connect functions. */
enum cli_connection_flags {
	CLI_FULL_CONNECTION_DONT_SPNEGO = 0x0001,
	CLI_FULL_CONNECTION_USE_KERBEROS = 0x0002,
	CLI_FULL_CONNECTION_ANONYMOUS_FALLBACK = 0x0004,
	CLI_FULL_CONNECTION_FALLBACK_AFTER_KERBEROS = 0x0008,
	CLI_FULL_CONNECTION_OPLOCKS = 0x0010,
	CLI_FULL_CONNECTION_LEVEL_II_OPLOCKS = 0x0020,
	CLI_FULL_CONNECTION_USE_CCACHE = 0x0040,
	CLI_FULL_CONNECTION_FORCE_DOS_ERRORS = 0x0080,
	CLI_FULL_CONNECTION_FORCE_ASCII = 0x0100,
	CLI_FULL_CONNECTION_USE_NT_HASH = 0x0200
};

/* ---- shared records ---- */

/* One directory listing entry; the strings are children of the entry array. */
struct file_info {
	uint64_t size;
	uint16_t mode;
	uint32_t reserved[2];
	struct timespec mtime_ts;
	struct timespec atime_ts;
	struct timespec ctime_ts;
	uint32_t ea_size;
	char *name;
	char *short_name;
};

/* Called per listing entry with the connection's dfs_mountpoint; any status
 * but NT_STATUS_OK ends the listing with that status. */
typedef NTSTATUS (*cli_list_fn)(const char *mntpoint, struct file_info *finfo, const char *mask, void *private_data);

/* One named stream of a file; names are children of the array. */
struct stream_struct {
	uint64_t size;
	uint64_t alloc_size;
	char *name;
};

/* struct ea_struct comes from <korvi/platform_misc.h>, struct
 * cli_create_results from <korvi/smb2cli.h>. */

/* Process-wide client GUID; all zero means a fresh random GUID per connection. */
KORVI_EXPORT extern struct GUID cli_state_client_guid;

/* ---- creation, teardown, accessors ---- */

/* A new connection on mem_ctx that owns fd from the moment its transport
 * connection exists; none on failure (then fd stays the caller's unless the
 * transport connection had already taken it, in which case it is closed). */
KORVI_EXPORT struct cli_state *cli_state_create(HPOOL_CTX *mem_ctx, int fd, const char *remote_name,
                                                const char *remote_realm, int signing_state, int flags) KORVI_NOEXCEPT;
/* Frees cli (and, for a DFS family head, the whole family); returns nothing;
 * never fails, ignores a missing connection. The goodbyes (pipe closes, tree
 * disconnect) go out and wait only on a connection still up: one whose
 * server stayed silent for a whole time-out is dropped first (below). */
KORVI_EXPORT void cli_shutdown(struct cli_state *cli) KORVI_NOEXCEPT;
/* Frees every RPC pipe on pipe_list; returns nothing. */
KORVI_EXPORT void cli_nt_pipes_close(struct cli_state *cli) KORVI_NOEXCEPT;

/* Accessors: plain reads and writes of the connection's fields; they return
 * the previous value where they set one and never allocate. */
KORVI_EXPORT int cli_set_timeout(struct cli_state *cli, int timeout) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_set_backup_intent(struct cli_state *cli, bool flag) KORVI_NOEXCEPT;
/* Points into cli; none when no realm was given. */
KORVI_EXPORT const char *cli_state_remote_realm(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t cli_state_get_vc_num(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t cli_setpid(struct cli_state *cli, uint16_t pid) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t cli_getpid(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_state_is_encryption_on(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_state_has_tcon(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t cli_state_get_tid(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t cli_state_set_tid(struct cli_state *cli, uint16_t tid) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t cli_state_get_uid(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t cli_state_set_uid(struct cli_state *cli, uint16_t uid) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_set_case_sensitive(struct cli_state *cli, bool case_sensitive) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t cli_state_available_size(struct cli_state *cli, uint32_t ofs) KORVI_NOEXCEPT;
KORVI_EXPORT time_t cli_state_server_time(struct cli_state *cli) KORVI_NOEXCEPT;
/* A request of cli that ends with NT_STATUS_IO_TIMEOUT because its server
 * stayed silent for a whole time-out (not a server's reply with that status)
 * drops the connection: the blocking calls drop it before they return, so
 * that cli_state_is_connected then says false, a later call fails at once
 * and cli_shutdown waits for nothing. After an asynchronous (_send/_recv)
 * request timed out, the connection is dropped once no asynchronous request
 * waits on it any more, by the next blocking call, cli_state_is_connected
 * or cli_shutdown; smbXcli_conn_disconnect(cli->conn, NT_STATUS_IO_TIMEOUT)
 * drops it at once. */
KORVI_EXPORT bool cli_state_is_connected(struct cli_state *cli) KORVI_NOEXCEPT;

/* ---- echo ---- */

/* None when the request cannot be made; data is not copied. */
KORVI_EXPORT struct kloop_req *cli_echo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                             uint16_t num_echos, DATA_BLOB data) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_echo_recv(struct kloop_req *req) KORVI_NOEXCEPT;
/* Blocking; NT_STATUS_INVALID_PARAMETER while requests are pending. */
KORVI_EXPORT NTSTATUS cli_echo(struct cli_state *cli, uint16_t num_echos, DATA_BLOB data) KORVI_NOEXCEPT;

/* ---- SMB1 glue ---- */

/* Blocking SMB1 request. Outputs point into the reply, which belongs to the
 * request: handed over in *result_parent when asked, else left on mem_ctx.
 * NT_STATUS_INVALID_PARAMETER while requests are pending. */
KORVI_EXPORT NTSTATUS cli_smb(HPOOL_CTX *mem_ctx, struct cli_state *cli, uint8_t smb_command, uint8_t additional_flags,
                              uint8_t wct, uint16_t *vwv, uint32_t num_bytes, const uint8_t *bytes,
                              struct kloop_req **result_parent, uint8_t min_wct, uint8_t *pwct, uint16_t **pvwv,
                              uint32_t *pnum_bytes, uint8_t **pbytes) KORVI_NOEXCEPT;

/* Lays out an SMB1 frame in buf (which starts with the session header) and
 * returns its total length; never allocates. */
KORVI_EXPORT size_t cli_set_message(uint8_t *buf, int num_words, int num_bytes, bool zero) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_andx_req(uint8_t com) KORVI_NOEXCEPT;

/* Unsubmitted SMB1 request on mem_ctx naming cli's session and tree; vwv
 * and the byte ranges are not copied. None on failure, nothing left behind. */
KORVI_EXPORT struct kloop_req *cli_smb_req_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                  uint8_t smb_command, uint8_t additional_flags, uint8_t wct,
                                                  uint16_t *vwv, int iov_count, struct iovec *bytes_iov) KORVI_NOEXCEPT;
/* As cli_smb_req_create with one byte buffer, submitted at once. */
KORVI_EXPORT struct kloop_req *cli_smb_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                            uint8_t smb_command, uint8_t additional_flags, uint8_t wct, uint16_t *vwv,
                                            uint32_t num_bytes, const uint8_t *bytes) KORVI_NOEXCEPT;
/* Records the status in cli->raw_status and maps DOS errors by
 * map_dos_errors. Outputs point into the reply: valid as long as mem_ctx, or
 * as the request without one. Errors leave the outputs cleared. */
KORVI_EXPORT NTSTATUS cli_smb_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **pinbuf, uint8_t min_wct,
                                   uint8_t *pwct, uint16_t **pvwv, uint32_t *pnum_bytes,
                                   uint8_t **pbytes) KORVI_NOEXCEPT;

/* TRANSACTION (0x25), TRANSACTION2 (0x32) or NT_TRANSACT (0xA0) on cli;
 * setup, param and data stay the caller's until the request ends. None on
 * allocation failure. */
KORVI_EXPORT struct kloop_req *cli_trans_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                              uint8_t cmd, const char *pipe_name, uint16_t fid, uint16_t function,
                                              int flags, uint16_t *setup, uint8_t num_setup, uint8_t max_setup,
                                              uint8_t *param, uint32_t num_param, uint32_t max_param, uint8_t *data,
                                              uint32_t num_data, uint32_t max_data) KORVI_NOEXCEPT;
/* Reply setup, parameters and data move to mem_ctx; the status goes to
 * raw_status unmapped and is returned DOS-mapped by map_dos_errors. */
KORVI_EXPORT NTSTATUS cli_trans_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint16_t *recv_flags2, uint16_t **setup,
                                     uint8_t min_setup, uint8_t *num_setup, uint8_t **param, uint32_t min_param,
                                     uint32_t *num_param, uint8_t **data, uint32_t min_data,
                                     uint32_t *num_data) KORVI_NOEXCEPT;
/* Blocking; NT_STATUS_INVALID_PARAMETER_MIX while requests are pending
 * (stored in raw_status as every result is). Outputs on mem_ctx. */
KORVI_EXPORT NTSTATUS cli_trans(HPOOL_CTX *mem_ctx, struct cli_state *cli, uint8_t trans_cmd, const char *pipe_name,
                                uint16_t fid, uint16_t function, int flags, uint16_t *setup, uint8_t num_setup,
                                uint8_t max_setup, uint8_t *param, uint32_t num_param, uint32_t max_param,
                                uint8_t *data, uint32_t num_data, uint32_t max_data, uint16_t *recv_flags2,
                                uint16_t **rsetup, uint8_t min_rsetup, uint8_t *num_rsetup, uint8_t **rparam,
                                uint32_t min_rparam, uint32_t *num_rparam, uint8_t **rdata, uint32_t min_rdata,
                                uint32_t *num_rdata) KORVI_NOEXCEPT;

/* ---- connecting a socket ---- */

/* Port 0 races 445 against a NetBIOS session on 139 (started 5 ms later);
 * port 139 is NetBIOS only; any other port is plain TCP. Names may be none
 * and types -1 for the defaults ("*SMBSERVER"/0x20, "netbios name"/0x00).
 * addr must live until the request ends. None only without memory. */
KORVI_EXPORT struct kloop_req *smbsock_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                    const struct sockaddr_storage *addr, uint16_t port,
                                                    const char *called_name, int called_type, const char *calling_name,
                                                    int calling_type) KORVI_NOEXCEPT;
/* On success *sock is the caller's; *ret_port (optional) is 139 for a
 * NetBIOS session, else 445. */
KORVI_EXPORT NTSTATUS smbsock_connect_recv(struct kloop_req *req, int *sock, uint16_t *ret_port) KORVI_NOEXCEPT;
/* Blocking; sec_timeout 0 waits for a decision, else NT_STATUS_IO_TIMEOUT
 * once it has passed. */
KORVI_EXPORT NTSTATUS smbsock_connect(const struct sockaddr_storage *addr, uint16_t port, const char *called_name,
                                      int called_type, const char *calling_name, int calling_type, int *pfd,
                                      uint16_t *ret_port, int sec_timeout) KORVI_NOEXCEPT;

/* One attempt per address, 10 ms apart; the first success wins and the
 * others are abandoned. Entry i of each given array belongs to address i;
 * all arrays must live until the request ends. NT_STATUS_INVALID_PARAMETER
 * for no addresses; when all fail, the last failure. */
KORVI_EXPORT struct kloop_req *smbsock_any_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                        const struct sockaddr_storage *addrs, const char **called_names,
                                                        int *called_types, const char **calling_names,
                                                        int *calling_types, size_t num_addrs,
                                                        uint16_t port) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smbsock_any_connect_recv(struct kloop_req *req, int *pfd, size_t *chosen_index,
                                               uint16_t *chosen_port) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smbsock_any_connect(const struct sockaddr_storage *addrs, const char **called_names,
                                          int *called_types, const char **calling_names, int *calling_types,
                                          size_t num_addrs, uint16_t port, int sec_timeout, int *pfd,
                                          size_t *chosen_index, uint16_t *chosen_port) KORVI_NOEXCEPT;

/* ---- session setup ---- */

/* Chooses the setup by dialect, security mode, credentials and
 * configuration. passlen 24 means pass holds a ready 24-byte LM response
 * (and ntpass the NT response); user may carry DOMAIN\user. */
KORVI_EXPORT struct kloop_req *cli_session_setup_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                      struct cli_state *cli, const char *user, const char *pass,
                                                      int passlen, const char *ntpass, int ntpasslen,
                                                      const char *workgroup) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_session_setup_recv(struct kloop_req *req) KORVI_NOEXCEPT;
/* Blocking; NT_STATUS_INVALID_PARAMETER while requests are pending. */
KORVI_EXPORT NTSTATUS cli_session_setup(struct cli_state *cli, const char *user, const char *pass, int passlen,
                                        const char *ntpass, int ntpasslen, const char *workgroup) KORVI_NOEXCEPT;
/* The principal to ask Kerberos for, new on mem_ctx; none when Kerberos
 * has no usable target (an address or "*SMBSERVER" as remote name). */
KORVI_EXPORT char *cli_session_setup_get_principal(HPOOL_CTX *mem_ctx, const char *spnego_principal,
                                                   const char *remote_name, const char *dest_realm) KORVI_NOEXCEPT;
/* The anonymous SMB1 setup, built without sending (*psmbreq joins an AndX
 * chain) or sent alone. None without memory. */
KORVI_EXPORT struct kloop_req *cli_session_setup_guest_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                              struct cli_state *cli,
                                                              struct kloop_req **psmbreq) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *cli_session_setup_guest_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                            struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_session_setup_guest_recv(struct kloop_req *req) KORVI_NOEXCEPT;

/* ---- tree connect, disconnect, logoff ---- */

/* Attaches the connection to share (SMB2 TREE_CONNECT, TREE_CONNECT_ANDX
 * or the core TREE_CONNECT by dialect). dev is the service type ("?????"
 * for any, "IPC" for IPC$); pass/passlen the share password of share-level
 * servers, passlen 24 meaning a ready LM response. */
KORVI_EXPORT struct kloop_req *cli_tree_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                     struct cli_state *cli, const char *share, const char *dev,
                                                     const char *pass, int passlen) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_tree_connect_recv(struct kloop_req *req) KORVI_NOEXCEPT;
/* Blocking; NT_STATUS_INVALID_PARAMETER while requests are pending. */
KORVI_EXPORT NTSTATUS cli_tree_connect(struct cli_state *cli, const char *share, const char *dev, const char *pass,
                                       int passlen) KORVI_NOEXCEPT;
/* TREE_CONNECT_ANDX built without sending (*psmbreq, none when building
 * failed, joins an AndX chain) or sent alone. None without memory. */
KORVI_EXPORT struct kloop_req *cli_tcon_andx_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                    const char *share, const char *dev, const char *pass, int passlen,
                                                    struct kloop_req **psmbreq) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *cli_tcon_andx_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                  const char *share, const char *dev, const char *pass,
                                                  int passlen) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_tcon_andx_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_tcon_andx(struct cli_state *cli, const char *share, const char *dev, const char *pass,
                                    int passlen) KORVI_NOEXCEPT;
/* The core TREE_CONNECT; does not test for pending requests. */
KORVI_EXPORT NTSTATUS cli_raw_tcon(struct cli_state *cli, const char *service, const char *pass, const char *dev,
                                   uint16_t *max_xmit, uint16_t *tid) KORVI_NOEXCEPT;
/* Blocking; leaves the connection without a tree connection on success.
 * NT_STATUS_INVALID_PARAMETER (SMB1) while requests are pending. */
KORVI_EXPORT NTSTATUS cli_tdis(struct cli_state *cli) KORVI_NOEXCEPT;
/* Blocking; ends the session (SMB1 user id 0, SMB2 session id all ones). */
KORVI_EXPORT NTSTATUS cli_ulogoff(struct cli_state *cli) KORVI_NOEXCEPT;

/* ---- establishing connections ---- */

/* How long a connect takes against a server that does not answer. No
 * setting, argument or options record bounds a connect as a whole; the
 * bounds are these:
 * - the blocking cli_connect_nb ends with NT_STATUS_IO_TIMEOUT 20 s after
 *   its start, a fixed deadline;
 * - inside any connect, the name lookup waits as the methods of "name
 *   resolve order" do (by default it ends in a NetBIOS broadcast), and
 *   each TCP connect attempt at most 5 s;
 * - cli_start_connection and cli_full_connection (and get_ipc_connect*,
 *   which make theirs with cli_full_connection) have no deadline of their
 *   own: after the connect step, each request (the negotiate, every leg
 *   of the session setup, the tree connect) ends with NT_STATUS_IO_TIMEOUT
 *   once the server has been silent for the new connection's time-out,
 *   20000 ms, which cli_set_timeout changes only once the connection is
 *   handed out. A server that takes the TCP connection and never answers
 *   so ends them after 20 s, one that answers slowly later.
 * A caller that needs its own bound, on the whole or shorter, uses a
 * _send form on its own event context and sets an end time on the request
 * (kloop_req_set_endtime, <korvi/kloop.h>): it then fails with
 * NT_STATUS_IO_TIMEOUT at that time, and freeing it shuts down the
 * connection it had made so far. The smbc_* calls are bounded by their
 * context's time-out instead (smbc_setTimeout, <korvi/smbc.h>); pipe opens
 * on a connection by its time-out and the pipe's (<korvi/rpc_np.h>). */

struct user_auth_info;

/* Resolves host (name#xx sets the name type; none with dest_ss uses the
 * printed address), connects (LIBSMB_PROG's program when set) and creates
 * the connection, which belongs to the caller (cli_shutdown). */
KORVI_EXPORT struct kloop_req *cli_connect_nb_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const char *host,
                                                   const struct sockaddr_storage *dest_ss, uint16_t port, int name_type,
                                                   const char *myname, int signing_state, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_connect_nb_recv(struct kloop_req *req, struct cli_state **pcli) KORVI_NOEXCEPT;
/* Blocking, a fixed 20 s deadline from its start (NT_STATUS_IO_TIMEOUT); a
 * shorter one through cli_connect_nb_send (see "How long a connect takes"
 * above). */
KORVI_EXPORT NTSTATUS cli_connect_nb(const char *host, const struct sockaddr_storage *dest_ss, uint16_t port,
                                     int name_type, const char *myname, int signing_state, int flags,
                                     struct cli_state **pcli) KORVI_NOEXCEPT;
/* cli_connect_nb plus negotiation; on failure nothing is handed out. Needs a
 * loaded configuration (NT_STATUS_INVALID_PARAMETER_MIX before one, see the
 * top of this header). */
KORVI_EXPORT struct kloop_req *cli_start_connection_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                         const char *my_name, const char *dest_host,
                                                         const struct sockaddr_storage *dest_ss, int port,
                                                         int signing_state, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_start_connection_recv(struct kloop_req *req, struct cli_state **output_cli) KORVI_NOEXCEPT;
/* Blocking, with no deadline of its own: a silent server ends it after the
 * connection's time-out, 20 s (see "How long a connect takes" above). */
KORVI_EXPORT NTSTATUS cli_start_connection(struct cli_state **output_cli, const char *my_name, const char *dest_host,
                                           const struct sockaddr_storage *dest_ss, int port, int signing_state,
                                           int flags) KORVI_NOEXCEPT;
/* Negotiated, logged on (flag 0x4: retried anonymously once, unless a
 * password was given and signing is mandatory) and, with a service, tree
 * connected. password is text; on failure nothing is handed out. As
 * cli_start_connection, it needs a loaded configuration. */
KORVI_EXPORT struct kloop_req *cli_full_connection_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                        const char *my_name, const char *dest_host,
                                                        const struct sockaddr_storage *dest_ss, int port,
                                                        const char *service, const char *service_type, const char *user,
                                                        const char *domain, const char *password, int flags,
                                                        int signing_state) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_full_connection_recv(struct kloop_req *req, struct cli_state **output_cli) KORVI_NOEXCEPT;
/* Blocking, with no deadline of its own: a silent server ends it after the
 * connection's time-out, 20 s, at whichever step it stops answering (see
 * "How long a connect takes" above; a bound of the caller's goes on the
 * request of cli_full_connection_send). */
KORVI_EXPORT NTSTATUS cli_full_connection(struct cli_state **output_cli, const char *my_name, const char *dest_host,
                                          const struct sockaddr_storage *dest_ss, int port, const char *service,
                                          const char *service_type, const char *user, const char *domain,
                                          const char *password, int flags, int signing_state) KORVI_NOEXCEPT;
/* IPC$ connections; the caller owns the result, none on failure. Each
 * connect waits as cli_full_connection does; get_ipc_connect may make a
 * second after a name query, and the master-browser forms look the browser
 * up by NetBIOS queries (broadcasts for the _bcast form) first. */
KORVI_EXPORT struct cli_state *get_ipc_connect(const char *server, const struct sockaddr_storage *server_ss,
                                               const struct user_auth_info *user_info) KORVI_NOEXCEPT;
KORVI_EXPORT struct cli_state *get_ipc_connect_master_ip(HPOOL_CTX *ctx, struct sockaddr_storage *mb_ip,
                                                         const struct user_auth_info *user_info,
                                                         char **pp_workgroup_out) KORVI_NOEXCEPT;
KORVI_EXPORT struct cli_state *get_ipc_connect_master_ip_bcast(HPOOL_CTX *ctx, const struct user_auth_info *user_info,
                                                               char **pp_workgroup_out) KORVI_NOEXCEPT;

/* ---- error views ---- */

/* Never fail; a connection that is not connected reports
 * NT_STATUS_CONNECTION_DISCONNECTED (ERRDOS/ERRnotconnected). */
KORVI_EXPORT NTSTATUS cli_nt_error(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT void cli_dos_error(struct cli_state *cli, uint8_t *eclass, uint32_t *ecode) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_is_error(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_is_nt_error(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_is_dos_error(struct cli_state *cli) KORVI_NOEXCEPT;
/* The errno of the last error; ETIMEDOUT once the connection was dropped because its server stayed silent for a
 * whole time-out (see cli_state_is_connected), whatever the calls after that met. */
KORVI_EXPORT int cli_errno(struct cli_state *cli) KORVI_NOEXCEPT;
/* Static text or a copy on hpool_tos(); never none. */
KORVI_EXPORT const char *cli_errstr(struct cli_state *cli) KORVI_NOEXCEPT;

/* ---- SPNEGO tokens and reply strings ---- */

/* Fills OIDs (20 slots, ending with an empty one), *principal and *secblob
 * (each optional) on mem_ctx. False on a malformed token or more than 19
 * mechanisms; then every output is empty and nothing stays on mem_ctx. */
KORVI_EXPORT bool spnego_parse_negTokenInit(HPOOL_CTX *mem_ctx, DATA_BLOB blob, char *OIDs[20], char **principal,
                                            DATA_BLOB *secblob) KORVI_NOEXCEPT;
/* The token in the Kerberos GSS-API framing, on mem_ctx; an empty blob on
 * failure. */
KORVI_EXPORT DATA_BLOB spnego_gen_krb5_wrap(HPOOL_CTX *mem_ctx, const DATA_BLOB ticket,
                                            const uint8_t tok_id[2]) KORVI_NOEXCEPT;
/* A string of an SMB1 reply (base is the reply header whose flags2 decides
 * the form unless flags force one) as a new string on mem_ctx. Returns the
 * source bytes consumed, or -1 (*pp_dest none). */
KORVI_EXPORT ssize_t clistr_pull_hpool(HPOOL_CTX *mem_ctx, const char *base, uint16_t flags2, char **pp_dest,
                                       const void *src, int src_len, int flags) KORVI_NOEXCEPT;

/* ---- SMB1 request strings and bytes ---- */

/* Each returns the (possibly moved) block, or none on failure or for a none
 * block; the caller keeps only the returned address. *pconverted_size (when
 * given) gets the string bytes appended, never the pad byte. */
KORVI_EXPORT uint8_t *smb_bytes_push_str(uint8_t *buf, bool ucs2, const char *str, size_t str_len,
                                         size_t *pconverted_size) KORVI_NOEXCEPT;
KORVI_EXPORT uint8_t *smb_bytes_push_bytes(uint8_t *buf, uint8_t prefix, const uint8_t *bytes,
                                           size_t num_bytes) KORVI_NOEXCEPT;
KORVI_EXPORT uint8_t *trans2_bytes_push_str(uint8_t *buf, bool ucs2, const char *str, size_t str_len,
                                            size_t *pconverted_size) KORVI_NOEXCEPT;
KORVI_EXPORT uint8_t *trans2_bytes_push_bytes(uint8_t *buf, const uint8_t *bytes, size_t num_bytes) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
