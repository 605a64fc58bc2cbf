/* The SMB connection layer: the connection object `struct cli_state`, its
 * creation and teardown, accessors and error views, the SMB1 request glue
 * and transactions, the SMB1 request string helpers, socket connection to
 * a server, session setup, tree connect and the full connection sequence.
 *
 * A cli_state is an hpool chunk ("struct cli_state"); every string and
 * sub-object hangs under it, so freeing it frees them all. A connection
 * belongs to the thread that drives its event loops. */
#ifndef KORVI_LIBSMB_H
#define KORVI_LIBSMB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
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
 * never fails, ignores a missing connection. */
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

/* ---- tree connect, disconnect, logoff ---- */

/* Blocking; leaves the connection without a tree connection on success.
 * NT_STATUS_INVALID_PARAMETER (SMB1) while requests are pending. */
KORVI_EXPORT NTSTATUS cli_tdis(struct cli_state *cli) KORVI_NOEXCEPT;

/* ---- error views ---- */

/* Never fail; a connection that is not connected reports
 * NT_STATUS_CONNECTION_DISCONNECTED (ERRDOS/ERRnotconnected). */
KORVI_EXPORT NTSTATUS cli_nt_error(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT void cli_dos_error(struct cli_state *cli, uint8_t *eclass, uint32_t *ecode) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_is_error(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_is_nt_error(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_is_dos_error(struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_errno(struct cli_state *cli) KORVI_NOEXCEPT;
/* Static text or a copy on hpool_tos(); never none. */
KORVI_EXPORT const char *cli_errstr(struct cli_state *cli) KORVI_NOEXCEPT;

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
