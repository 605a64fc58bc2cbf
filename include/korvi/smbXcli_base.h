/* The SMB client transport: one connected socket as an SMB1 or SMB2/SMB3
 * connection with its write queue, pending requests, negotiation, sessions,
 * tree connections, signing and encryption, and the generic SMB1 and SMB2
 * request engines on which every command builder sits.
 *
 * Objects are hpool chunks: a connection belongs to the memory context it
 * was created on, requests to the caller's context. Nothing here blocks
 * except the blocking twins, which run a private event context.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SMBXCLI_BASE_H
#define KORVI_SMBXCLI_BASE_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <korvi/export.h>
#include <korvi/data_blob.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ntstatus.h>
#include <korvi/platform_general.h>
#include <korvi/util_time.h>
#include <korvi/ndr.h>

KORVI_BEGIN_DECLS

struct smbXcli_conn;
struct smbXcli_session;
struct smbXcli_tcon;

/* The caller's signing wish. */
enum smb_signing_setting {
	SMB_SIGNING_IPC_DEFAULT = -2,
	SMB_SIGNING_DEFAULT = -1,
	SMB_SIGNING_OFF = 0,
	SMB_SIGNING_IF_REQUIRED = 1,
	SMB_SIGNING_DESIRED = 2,
	SMB_SIGNING_REQUIRED = 3
};

struct smb2cli_expected_reply {
	NTSTATUS status;
	uint16_t body_size;
};

struct smb1cli_expected_reply {
	NTSTATUS status;
	uint8_t wct;
};

/* ---- connection ---- */

/* Owned by mem_ctx; takes over fd (made non-blocking, closed on disconnect).
 * None on any failure. A signing_state outside SMB_SIGNING_IPC_DEFAULT..SMB_SIGNING_REQUIRED is taken as
 * SMB_SIGNING_OFF (logged at level 1). */
KORVI_EXPORT struct smbXcli_conn *smbXcli_conn_create(HPOOL_CTX *mem_ctx, int fd, const char *remote_name,
                                                      enum smb_signing_setting signing_state,
                                                      uint32_t smb1_capabilities, struct GUID *client_guid,
                                                      uint32_t smb2_capabilities) KORVI_NOEXCEPT;
/* Never notifies callers from inside the call; with NT_STATUS_OK nobody is notified. */
KORVI_EXPORT void smbXcli_conn_disconnect(struct smbXcli_conn *conn, NTSTATUS status) KORVI_NOEXCEPT;
KORVI_EXPORT bool smbXcli_conn_is_connected(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT bool smbXcli_conn_has_async_calls(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT enum protocol_types smbXcli_conn_protocol(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT bool smbXcli_conn_use_unicode(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT bool smbXcli_conn_signing_mandatory(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT bool smbXcli_conn_set_sockopt(struct smbXcli_conn *conn, const char *options) KORVI_NOEXCEPT;
/* The returned addresses belong to the connection. */
KORVI_EXPORT const struct sockaddr_storage *smbXcli_conn_local_sockaddr(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT const struct sockaddr_storage *smbXcli_conn_remote_sockaddr(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT const char *smbXcli_conn_remote_name(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t smbXcli_conn_max_requests(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT NTTIME smbXcli_conn_server_system_time(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
/* Points into the connection; none when the server sent none. */
KORVI_EXPORT const DATA_BLOB *smbXcli_conn_server_gss_blob(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT const struct GUID *smbXcli_conn_server_guid(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT bool smbXcli_conn_dfs_supported(struct smbXcli_conn *conn) KORVI_NOEXCEPT;

/* set_pending puts a request on the connection's pending list and starts the reader, so that a reply finds it; false
 * when the connection is gone or out of memory. unset_pending takes it off again (a request being freed does so
 * itself). */
KORVI_EXPORT bool smbXcli_req_set_pending(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT void smbXcli_req_unset_pending(struct kloop_req *req) KORVI_NOEXCEPT;

/* Reads one framed PDU (keepalives skipped); the buffer moves to mem_ctx.
 * Returns its length with the 4-byte header, or -1 and *perrno. */
KORVI_EXPORT struct kloop_req *read_smb_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int fd) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t read_smb_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **pbuf,
                                   int *perrno) KORVI_NOEXCEPT;

/* Sends the server the product's own request to exit with exitcode. send: NULL
 * when out of memory; recv and the blocking form: NT_STATUS_INVALID_PARAMETER while one is on its way,
 * NT_STATUS_CONNECTION_DISCONNECTED, or the write's status. */
KORVI_EXPORT struct kloop_req *smbXcli_conn_korvi_suicide_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                               struct smbXcli_conn *conn,
                                                               uint8_t exitcode) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smbXcli_conn_korvi_suicide_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smbXcli_conn_korvi_suicide(struct smbXcli_conn *conn, uint8_t exitcode) KORVI_NOEXCEPT;

/* A request's timeout_msec (0: none) bounds the server's silence, not its work: the request ends with
 * NT_STATUS_IO_TIMEOUT once, for that long, no bytes of a reply to one of the connection's requests came in and the
 * peer acknowledged none of the bytes sent (keepalives, breaks, interim answers and replies to unknown ids are no
 * progress). Bytes that come in below the reader's receive mark count from the time the last of them came, looked
 * at when the time-out falls due. */

/* ---- negotiation ---- */

/* Negotiates a dialect between min_protocol and max_protocol (SMB1 or SMB2 NEGOTIATE as the range asks) and records
 * the server's answer on the connection. send: NULL when out of memory; recv and the blocking form:
 * NT_STATUS_INVALID_PARAMETER_MIX for an empty range, NT_STATUS_INVALID_PARAMETER for a NULL conn,
 * NT_STATUS_INVALID_DEVICE_STATE while any request (another negotiate among them) waits on the connection, with
 * nothing sent; else the exchange's status (NT_STATUS_ACCESS_DENIED when the signing wishes of both sides cannot
 * meet). */
KORVI_EXPORT struct kloop_req *smbXcli_negprot_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                    struct smbXcli_conn *conn, uint32_t timeout_msec,
                                                    enum protocol_types min_protocol,
                                                    enum protocol_types max_protocol) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smbXcli_negprot_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smbXcli_negprot(struct smbXcli_conn *conn, uint32_t timeout_msec,
                                      enum protocol_types min_protocol,
                                      enum protocol_types max_protocol) KORVI_NOEXCEPT;

/* FSCTL_VALIDATE_NEGOTIATE_INFO on the tree: checks that the negotiation was not tampered with: an answer that
 * differs from what was negotiated is NT_STATUS_ACCESS_DENIED; a server that does not know the check passes it.
 * send: NULL when out of memory. */
KORVI_EXPORT struct kloop_req *smb2cli_validate_negotiate_info_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                    struct smbXcli_conn *conn, uint32_t timeout_msec,
                                                                    struct smbXcli_session *session,
                                                                    struct smbXcli_tcon *tcon) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_validate_negotiate_info_recv(struct kloop_req *req) KORVI_NOEXCEPT;

/* ---- SMB2 connection ---- */

/* The negotiated SMB2 values: the server's capabilities, security mode and maximum transact, read and write sizes;
 * the credits the connection asks for at most; the I/O priority it sends; the chunk length and count of server-side
 * copies. The setters store what they are given. */
KORVI_EXPORT uint32_t smb2cli_conn_server_capabilities(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t smb2cli_conn_server_security_mode(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t smb2cli_conn_max_trans_size(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t smb2cli_conn_max_read_size(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t smb2cli_conn_max_write_size(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT void smb2cli_conn_set_max_credits(struct smbXcli_conn *conn, uint16_t max_credits) KORVI_NOEXCEPT;
KORVI_EXPORT uint8_t smb2cli_conn_get_io_priority(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT void smb2cli_conn_set_io_priority(struct smbXcli_conn *conn, uint8_t io_priority) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t smb2cli_conn_cc_chunk_len(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT void smb2cli_conn_set_cc_chunk_len(struct smbXcli_conn *conn, uint32_t chunk_len) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t smb2cli_conn_cc_max_chunks(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT void smb2cli_conn_set_cc_max_chunks(struct smbXcli_conn *conn, uint32_t max_chunks) KORVI_NOEXCEPT;
/* False and 0 when no credit is held. */
KORVI_EXPORT bool smb2cli_conn_req_possible(struct smbXcli_conn *conn, uint32_t *max_dyn_len) KORVI_NOEXCEPT;

/* ---- SMB2 requests ---- */

/* Unsubmitted request on mem_ctx; the body and dynamic part are not copied
 * and must live until the request finishes. None on allocation failure. */
KORVI_EXPORT struct kloop_req *smb2cli_req_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct smbXcli_conn *conn, uint16_t cmd, uint32_t additional_flags,
                                                  uint32_t clear_flags, uint32_t timeout_msec,
                                                  struct smbXcli_tcon *tcon, struct smbXcli_session *session,
                                                  const uint8_t *fixed, uint16_t fixed_len, const uint8_t *dyn,
                                                  uint32_t dyn_len, uint32_t max_dyn_len) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *smb2cli_req_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                                uint16_t cmd, uint32_t additional_flags, uint32_t clear_flags,
                                                uint32_t timeout_msec, struct smbXcli_tcon *tcon,
                                                struct smbXcli_session *session, const uint8_t *fixed,
                                                uint16_t fixed_len, const uint8_t *dyn, uint32_t dyn_len,
                                                uint32_t max_dyn_len) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_req_compound_submit(struct kloop_req **reqs, int num_reqs) KORVI_NOEXCEPT;
KORVI_EXPORT void smb2cli_req_set_credit_charge(struct kloop_req *req, uint16_t charge) KORVI_NOEXCEPT;
KORVI_EXPORT void smb2cli_req_set_notify_async(struct kloop_req *req) KORVI_NOEXCEPT;
/* The three sent ranges (header, body, dynamic part) point into the request. */
KORVI_EXPORT NTSTATUS smb2cli_req_get_sent_iov(struct kloop_req *req, struct iovec *sent_iov) KORVI_NOEXCEPT;
/* The reply ranges and their buffer move to mem_ctx. Returns the reply's
 * status, or the failure; never a reply accepted without its signature to a
 * caller that asked for a specific reply. */
KORVI_EXPORT NTSTATUS smb2cli_req_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct iovec **piov,
                                       const struct smb2cli_expected_reply *expected,
                                       size_t num_expected) KORVI_NOEXCEPT;
/* Splits a received PDU (after its frame header) into 4 ranges per reply,
 * decrypting in place; the range array is allocated on mem_ctx. */
KORVI_EXPORT NTSTATUS smb2cli_inbuf_parse_compound(struct smbXcli_conn *conn, uint8_t *buf, size_t dyn_len,
                                                   HPOOL_CTX *mem_ctx, struct iovec **piov,
                                                   int *pnum_iov) KORVI_NOEXCEPT;
/* Hands one received frame to the requests it answers. inbuf is the frame with its 4-byte header, an hpool chunk
 * that the chunk's size bounds (as for smb1cli_inbuf_parse_chain); NULL or a chunk shorter than its frame:
 * NT_STATUS_INVALID_NETWORK_RESPONSE. */
KORVI_EXPORT NTSTATUS smb2cli_conn_dispatch_reply(struct smbXcli_conn *conn, HPOOL_CTX *tmp_mem,
                                                  uint8_t *inbuf) KORVI_NOEXCEPT;

/* ---- sessions ---- */

/* A new session on conn under mem_ctx (linked to the connection until freed); NULL for a NULL conn or no memory. */
KORVI_EXPORT struct smbXcli_session *smbXcli_session_create(HPOOL_CTX *mem_ctx,
                                                            struct smbXcli_conn *conn) KORVI_NOEXCEPT;
/* The copy shares its source's keys and nonce counters (never a duplicate nonce). */
KORVI_EXPORT struct smbXcli_session *smbXcli_session_copy(HPOOL_CTX *mem_ctx,
                                                          struct smbXcli_session *src) KORVI_NOEXCEPT;
KORVI_EXPORT bool smbXcli_session_is_guest(struct smbXcli_session *session) KORVI_NOEXCEPT;
KORVI_EXPORT bool smbXcli_session_is_authenticated(struct smbXcli_session *session) KORVI_NOEXCEPT;
/* *key is a copy on mem_ctx; NT_STATUS_NO_USER_SESSION_KEY when there is none. */
KORVI_EXPORT NTSTATUS smbXcli_session_application_key(struct smbXcli_session *session, HPOOL_CTX *mem_ctx,
                                                      DATA_BLOB *key) KORVI_NOEXCEPT;
KORVI_EXPORT void smbXcli_session_set_disconnect_expired(struct smbXcli_session *session) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t smb1cli_session_current_id(struct smbXcli_session *session) KORVI_NOEXCEPT;
KORVI_EXPORT void smb1cli_session_set_id(struct smbXcli_session *session, uint16_t session_id) KORVI_NOEXCEPT;
KORVI_EXPORT void smb1cli_session_set_action(struct smbXcli_session *session, uint16_t action) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb1cli_session_set_session_key(struct smbXcli_session *session,
                                                      const DATA_BLOB _session_key) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb1cli_session_protect_session_key(struct smbXcli_session *session) KORVI_NOEXCEPT;
KORVI_EXPORT uint8_t smb2cli_session_security_mode(struct smbXcli_session *session) KORVI_NOEXCEPT;
KORVI_EXPORT uint64_t smb2cli_session_current_id(struct smbXcli_session *session) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t smb2cli_session_get_flags(struct smbXcli_session *session) KORVI_NOEXCEPT;
KORVI_EXPORT void smb2cli_session_set_id_and_flags(struct smbXcli_session *session, uint64_t session_id,
                                                   uint16_t session_flags) KORVI_NOEXCEPT;
KORVI_EXPORT void smb2cli_session_increment_channel_sequence(struct smbXcli_session *session) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t smb2cli_session_reset_channel_sequence(struct smbXcli_session *session,
                                                             uint16_t channel_sequence) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t smb2cli_session_current_channel_sequence(struct smbXcli_session *session) KORVI_NOEXCEPT;
KORVI_EXPORT void smb2cli_session_start_replay(struct smbXcli_session *session) KORVI_NOEXCEPT;
KORVI_EXPORT void smb2cli_session_stop_replay(struct smbXcli_session *session) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_session_update_preauth(struct smbXcli_session *session,
                                                     const struct iovec *iov) KORVI_NOEXCEPT;
/* Derives and installs the keys, then verifies the final reply given as its
 * three ranges when it is signed, from 3.1.0 on, or when signing is mandatory
 * here; a bad signature, or a missing one where it is checked, is an error
 * (keys stay set). */
KORVI_EXPORT NTSTATUS smb2cli_session_set_session_key(struct smbXcli_session *session, const DATA_BLOB session_key,
                                                      const struct iovec *recv_iov) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_session_create_channel(HPOOL_CTX *mem_ctx, struct smbXcli_session *session1,
                                                     struct smbXcli_conn *conn,
                                                     struct smbXcli_session **_session2) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_session_set_channel_key(struct smbXcli_session *session, const DATA_BLOB channel_key,
                                                      const struct iovec *recv_iov) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_session_encryption_on(struct smbXcli_session *session) KORVI_NOEXCEPT;

/* ---- tree connections ---- */

/* A new tree connection record under mem_ctx; NULL when out of memory. Below: the file system attributes (stored and
 * read), whether the share is a DFS share (false for NULL), and the SMB1 tree id. */
KORVI_EXPORT struct smbXcli_tcon *smbXcli_tcon_create(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT void smbXcli_tcon_set_fs_attributes(struct smbXcli_tcon *tcon, uint32_t fs_attributes) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t smbXcli_tcon_get_fs_attributes(struct smbXcli_tcon *tcon) KORVI_NOEXCEPT;
KORVI_EXPORT bool smbXcli_tcon_is_dfs_share(struct smbXcli_tcon *tcon) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t smb1cli_tcon_current_id(struct smbXcli_tcon *tcon) KORVI_NOEXCEPT;
KORVI_EXPORT void smb1cli_tcon_set_id(struct smbXcli_tcon *tcon, uint16_t tcon_id) KORVI_NOEXCEPT;
/* False when a string copy fails; the fields set so far stay. */
KORVI_EXPORT bool smb1cli_tcon_set_values(struct smbXcli_tcon *tcon, uint16_t tcon_id, uint16_t optional_support,
                                          uint32_t maximal_access, uint32_t guest_maximal_access, const char *service,
                                          const char *fs_type) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t smb2cli_tcon_current_id(struct smbXcli_tcon *tcon) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t smb2cli_tcon_flags(struct smbXcli_tcon *tcon) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t smb2cli_tcon_capabilities(struct smbXcli_tcon *tcon) KORVI_NOEXCEPT;
KORVI_EXPORT void smb2cli_tcon_set_values(struct smbXcli_tcon *tcon, struct smbXcli_session *session, uint32_t tcon_id,
                                          uint8_t type, uint32_t flags, uint32_t capabilities,
                                          uint32_t maximal_access) KORVI_NOEXCEPT;
KORVI_EXPORT void smb2cli_tcon_should_sign(struct smbXcli_tcon *tcon, bool should_sign) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb2cli_tcon_is_signing_on(struct smbXcli_tcon *tcon) KORVI_NOEXCEPT;
KORVI_EXPORT void smb2cli_tcon_should_encrypt(struct smbXcli_tcon *tcon, bool should_encrypt) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb2cli_tcon_is_encryption_on(struct smbXcli_tcon *tcon) KORVI_NOEXCEPT;

/* ---- SMB1 connection and requests ---- */

/* The negotiated SMB1 values: capabilities, maximum buffer size; whether another request fits the server's multiplex
 * count; the session key the server sent. */
KORVI_EXPORT uint32_t smb1cli_conn_capabilities(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t smb1cli_conn_max_xmit(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb1cli_conn_req_possible(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t smb1cli_conn_server_session_key(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
/* Points into the connection (8 bytes). */
KORVI_EXPORT const uint8_t *smb1cli_conn_server_challenge(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t smb1cli_conn_server_security_mode(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb1cli_conn_server_readbraw(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb1cli_conn_server_writebraw(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb1cli_conn_server_lockread(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb1cli_conn_server_writeunlock(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT int smb1cli_conn_server_time_zone(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb1cli_conn_activate_signing(struct smbXcli_conn *conn, const DATA_BLOB user_session_key,
                                                const DATA_BLOB response) KORVI_NOEXCEPT;
/* buf starts with the 4-byte frame header. */
KORVI_EXPORT bool smb1cli_conn_check_signing(struct smbXcli_conn *conn, const uint8_t *buf,
                                             uint32_t seqnum) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb1cli_conn_signing_is_active(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
struct smb_trans_enc_state;
/* The connection takes over es (the previous state is freed). */
KORVI_EXPORT void smb1cli_conn_set_encryption(struct smbXcli_conn *conn, struct smb_trans_enc_state *es) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb1cli_conn_encryption_on(struct smbXcli_conn *conn) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb1cli_is_andx_req(uint8_t cmd) KORVI_NOEXCEPT;

/* Unsubmitted request on mem_ctx; vwv (wire-order words) and the byte ranges
 * are not copied. None for more than 10 ranges or on allocation failure. */
KORVI_EXPORT struct kloop_req *
smb1cli_req_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn, uint8_t smb_command,
                   uint8_t additional_flags, uint8_t clear_flags, uint16_t additional_flags2, uint16_t clear_flags2,
                   uint32_t timeout_msec, uint32_t pid, struct smbXcli_tcon *tcon, struct smbXcli_session *session,
                   uint8_t wct, uint16_t *vwv, int iov_count, struct iovec *bytes_iov) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *smb1cli_req_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                                uint8_t smb_command, uint8_t additional_flags, uint8_t clear_flags,
                                                uint16_t additional_flags2, uint16_t clear_flags2,
                                                uint32_t timeout_msec, uint32_t pid, struct smbXcli_tcon *tcon,
                                                struct smbXcli_session *session, uint8_t wct, uint16_t *vwv,
                                                uint32_t num_bytes, const uint8_t *bytes) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb1cli_req_chain_submit(struct kloop_req **reqs, int num_reqs) KORVI_NOEXCEPT;
KORVI_EXPORT size_t smb1cli_req_wct_ofs(struct kloop_req **reqs, int num_reqs) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t smb1cli_req_mid(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT void smb1cli_req_set_mid(struct kloop_req *req, uint16_t mid) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t smb1cli_req_seqnum(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT void smb1cli_req_set_seqnum(struct kloop_req *req, uint32_t seqnum) KORVI_NOEXCEPT;
/* Out arguments may be none; pointers point into the reply buffer, which
 * moves to mem_ctx. Returns the reply status or the failure. */
KORVI_EXPORT NTSTATUS smb1cli_req_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct iovec **piov, uint8_t **phdr,
                                       uint8_t *pwct, uint16_t **pvwv, uint32_t *pvwv_offset, uint32_t *pnum_bytes,
                                       uint8_t **pbytes, uint32_t *pbytes_offset, uint8_t **pinbuf,
                                       const struct smb1cli_expected_reply *expected,
                                       size_t num_expected) KORVI_NOEXCEPT;
/* buf starts with the 4-byte frame header and is a chunk of the allocator (an hpool chunk, as the connection's
 * reader hands it to the dispatcher): the chunk's size bounds the frame, so memory of any other kind (a stack or
 * malloc buffer, an address inside a chunk) cannot be told apart and must not be passed. NULL, a chunk shorter than
 * the frame header or than the frame it announces: NT_STATUS_INVALID_NETWORK_RESPONSE. The ranges are allocated on
 * mem_ctx. */
KORVI_EXPORT NTSTATUS smb1cli_inbuf_parse_chain(uint8_t *buf, HPOOL_CTX *mem_ctx, struct iovec **piov,
                                                int *pnum_iov) KORVI_NOEXCEPT;
/* As smb2cli_conn_dispatch_reply, for SMB1 frames: inbuf an hpool chunk holding the whole frame. */
KORVI_EXPORT NTSTATUS smb1cli_conn_dispatch_incoming(struct smbXcli_conn *conn, HPOOL_CTX *tmp_mem,
                                                     uint8_t *inbuf) KORVI_NOEXCEPT;

/* An SMB1 transaction (cmd 0x25, 0x32 or 0xA0) split into a primary and
 * secondaries under one MID; setup, param and data stay the caller's until
 * the request ends. None on allocation failure. */
KORVI_EXPORT struct kloop_req *
smb1cli_trans_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn, uint8_t cmd,
                   uint8_t additional_flags, uint8_t clear_flags, uint16_t additional_flags2, uint16_t clear_flags2,
                   uint32_t timeout_msec, uint32_t pid, struct smbXcli_tcon *tcon, struct smbXcli_session *session,
                   const char *pipe_name, uint16_t fid, uint16_t function, int flags, uint16_t *setup,
                   uint8_t num_setup, uint8_t max_setup, uint8_t *param, uint32_t num_param, uint32_t max_param,
                   uint8_t *data, uint32_t num_data, uint32_t max_data) KORVI_NOEXCEPT;
/* Reply setup, parameters and data move to mem_ctx (none when empty); the
 * counts are the totals. Returns the last reply's status (a warning such as
 * STATUS_BUFFER_OVERFLOW included) or the failure; never a partial reply. */
KORVI_EXPORT NTSTATUS smb1cli_trans_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint16_t *recv_flags2,
                                         uint16_t **setup, uint8_t min_setup, uint8_t *num_setup, uint8_t **param,
                                         uint32_t min_param, uint32_t *num_param, uint8_t **data, uint32_t min_data,
                                         uint32_t *num_data) KORVI_NOEXCEPT;
/* Blocking twin; NT_STATUS_INVALID_PARAMETER_MIX while other calls are
 * pending. Outputs are on mem_ctx as with smb1cli_trans_recv. */
KORVI_EXPORT NTSTATUS smb1cli_trans(HPOOL_CTX *mem_ctx, struct smbXcli_conn *conn, uint8_t trans_cmd,
                                    uint8_t additional_flags, uint8_t clear_flags, uint16_t additional_flags2,
                                    uint16_t clear_flags2, uint32_t timeout_msec, uint32_t pid,
                                    struct smbXcli_tcon *tcon, struct smbXcli_session *session, const char *pipe_name,
                                    uint16_t fid, uint16_t function, int flags, uint16_t *setup, uint8_t num_setup,
                                    uint8_t max_setup, uint8_t *param, uint32_t num_param, uint32_t max_param,
                                    uint8_t *data, uint32_t num_data, uint32_t max_data, uint16_t *recv_flags2,
                                    uint16_t **rsetup, uint8_t min_rsetup, uint8_t *num_rsetup, uint8_t **rparam,
                                    uint32_t min_rparam, uint32_t *num_rparam, uint8_t **rdata, uint32_t min_rdata,
                                    uint32_t *num_rdata) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
