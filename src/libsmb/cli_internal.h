// What the connection layer's sources share beyond <korvi/libsmb.h>: the
// RPC pipe list and the DFS family list of a cli_state, and the blocking-call
// runner.
#pragma once

#include <korvi/libsmb.h>

#include "hpool/hpool_internal.h"
#include "kloop/posted.h"
#include "libsmb/call_deadline.h"
#include "util/blob/byteorder.h"
#include "smb/internal.h"

namespace korvi::libsmb {

// The pipes open on a connection. The RPC named-pipe code links a pipe in
// when it opens it and out from the pipe's teardown; removing a pipe that is
// not linked (already removed, or never added) does nothing.
void cli_pipe_list_add(struct cli_state *cli, struct rpc_pipe_client *pipe) noexcept;
void cli_pipe_list_remove(struct cli_state *cli, struct rpc_pipe_client *pipe) noexcept;

// The DFS family of a connection: `head` stays at the front, `cli` goes to
// the end. `cli` must not be in a list yet.
void cli_dfs_family_append(struct cli_state *head, struct cli_state *cli) noexcept;
// The head of the family `cli` belongs to (cli itself when it is alone).
struct cli_state *cli_dfs_family_head(struct cli_state *cli) noexcept;

// Where short-lived buffers go that the caller frees itself: the current
// stack frame when there is one. Opening a frame just for them could fail
// without memory, and that failure would end the process.
inline HPOOL_CTX *scratch_ctx() noexcept
{
	return hpool_stackframe_exists() ? hpool_tos() : nullptr;
}

// The blocking twin of an asynchronous pair, with its busy check (`busy`
// while the connection has requests pending); a call whose server stayed
// silent for its time-out leaves the connection dropped.
template <typename Send, typename Recv>
NTSTATUS run_blocking(smbXcli_conn *conn, NTSTATUS busy, Send send, Recv recv) noexcept
{
	NTSTATUS status = korvi::smb::run_blocking(conn, busy, send, recv);
	drop_if_timed_out(conn);
	return status;
}

// The error class byte of a DOS status.
inline uint8_t dos_class(NTSTATUS status) noexcept
{
	return uint8_t((NT_STATUS_V(status) >> 16) & 0xFF);
}

} // namespace korvi::libsmb

namespace korvi::libsmb {

// Detaches every outstanding glue request of `cli` from it, so that
// receiving such a request after `cli` is gone writes no raw_status.
void forget_cli_requests(struct cli_state *cli) noexcept;

// Makes *slot, a request state's pointer to the cli_state the request was
// made on (the state under holder), null when the caller frees that
// cli_state while the request is held: its callbacks and receipt then
// reach nothing of it. false for want of memory.
bool cli_slot_watch(HPOOL_CTX *holder, struct cli_state **slot) noexcept;

// cli_state_create, telling on failure whether fd went with the attempt
// (*fd_closed: the transport connection had taken it and closed it) or is
// still the caller's to close. Asking the descriptor afterwards cannot
// tell: another thread may have opened a file under the same number.
struct cli_state *cli_state_create_reporting(HPOOL_CTX *mem_ctx, int fd, const char *remote_name,
                                             const char *remote_realm, int signing_state, int flags,
                                             bool *fd_closed) noexcept;

} // namespace korvi::libsmb

namespace korvi::libsmb {

// Capabilities a SESSION_SETUP_ANDX asks for: the negotiated Unicode, NT
// SMBs, status32, level-II oplock and large read/write bits, plus the
// requested extended-security and dynamic re-authentication bits.
uint32_t cli_session_setup_capabilities(struct cli_state *cli, uint32_t extra) noexcept;

// Reads the server's OS, LAN manager and domain strings that follow one
// another in a SESSION_SETUP_ANDX reply's data bytes into the connection;
// a missing string becomes "". hdr is the SMB1 header of the reply.
NTSTATUS cli_session_setup_read_strings(struct cli_state *cli, const uint8_t *hdr, const uint8_t *bytes,
                                        size_t num_bytes) noexcept;

// The SMB1 session setups without security blobs. `pass_is_text` says the
// password is a text password, so a length of 24 is never taken for a
// ready LM response.
struct kloop_req *cli_session_setup_lanman2_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                 const char *user, const char *pass, size_t passlen,
                                                 const char *workgroup, bool pass_is_text) noexcept;
NTSTATUS cli_session_setup_lanman2_recv(struct kloop_req *req) noexcept;
// Sends pass as it is (only the caller's 'client plaintext auth' check
// stands between it and the wire); no key results, so no signing.
struct kloop_req *cli_session_setup_plain_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                               const char *user, const char *pass, const char *workgroup) noexcept;
NTSTATUS cli_session_setup_plain_recv(struct kloop_req *req) noexcept;
// Answers the negotiate's challenge with NTLMv2 or NTLM responses made
// from pass (or sends pass and ntpass as ready 24-byte responses); the
// session key they yield starts SMB1 signing, and a first signed reply
// that fails its check fails the setup with ACCESS_DENIED. The key is
// wiped with the request.
struct kloop_req *cli_session_setup_nt1_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                             const char *user, const char *pass, size_t passlen, const char *ntpass,
                                             size_t ntpasslen, const char *workgroup, bool pass_is_text) noexcept;
NTSTATUS cli_session_setup_nt1_recv(struct kloop_req *req) noexcept;

// The security-blob session setup through SPNEGO; krb5_state is 0 (auto),
// 1 (no Kerberos) or 2 (Kerberos only). A ccache name, when given, holds
// the ticket a password kinit obtained for this setup.
struct kloop_req *cli_session_setup_gensec_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                const char *user, const char *pass, const char *domain, int krb5_state,
                                                const char *target_service, const char *target_hostname,
                                                const char *target_principal, const char *ccache_name) noexcept;
NTSTATUS cli_session_setup_gensec_recv(struct kloop_req *req) noexcept;

// Session setup with a text password: as cli_session_setup_send with the
// same password as LM and NT password, except that the password's length
// never selects the ready-response form.
struct kloop_req *cli_session_setup_password_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                  const char *user, const char *pass, const char *workgroup) noexcept;
NTSTATUS cli_session_setup_password(struct cli_state *cli, const char *user, const char *pass,
                                    const char *workgroup) noexcept;

} // namespace korvi::libsmb

namespace korvi::libsmb {

// Tree connect with a text share password: its length never selects the
// ready-response form.
struct kloop_req *cli_tree_connect_password_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                 const char *share, const char *dev, const char *pass) noexcept;

} // namespace korvi::libsmb

namespace korvi::libsmb {

// Little-endian words of an SMB1 parameter block, by word index: the block
// is a byte area that need not be aligned for uint16_t.
inline void vwv_put16(uint16_t *vwv, int word, uint16_t v) noexcept
{
	store_le16(reinterpret_cast<uint8_t *>(vwv + word), v);
}
inline void vwv_put32(uint16_t *vwv, int word, uint32_t v) noexcept
{
	store_le32(reinterpret_cast<uint8_t *>(vwv + word), v);
}
inline uint16_t vwv_get16(const uint16_t *vwv, int word) noexcept
{
	return load_le16(reinterpret_cast<const uint8_t *>(vwv + word));
}

} // namespace korvi::libsmb
