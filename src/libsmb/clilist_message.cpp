// Messenger messages (the core start/text/end commands, in pieces of at
// most 127 bytes) and the SMB1 oplock break waiter and acknowledgement.

#include "libsmb/clilist_internal.h"
#include "libsmb/clifile_internal.h"

#include <korvi/charset.h>
#include <korvi/status.h>

#include <algorithm>
#include <cstring>

#include "os/narrow.h"

using korvi::kloop::nterror_posted;

using namespace korvi::clilist;

namespace {

constexpr uint8_t SMBsendstrt = 0xD5;
constexpr uint8_t SMBsendend = 0xD6;
constexpr uint8_t SMBsendtxt = 0xD7;
constexpr uint8_t SMBlockingX = 0x24;
constexpr size_t MESSAGE_PIECE = 127;

void set_word(uint16_t *vwv, size_t i, uint16_t v)
{
	put_le16(reinterpret_cast<uint8_t *>(vwv + i), v);
}

// ---- one text request ----

struct cli_message_text_state {
	uint16_t vwv;
};

// ---- the whole message ----

struct cli_message_state {
	kloop_context *ev;
	// unwatched: each next piece follows its own reply (never chained), which the cli_state's release fails first
	cli_state *cli;
	size_t sent;
	const char *message;
	uint16_t grp;
};

void message_started(kloop_req *subreq);
void message_sent(kloop_req *subreq);

bool send_next_piece(kloop_req *req, cli_message_state *state)
{
	size_t left = strlen(state->message) - state->sent;
	size_t piece = std::min(left, MESSAGE_PIECE);
	kloop_req *subreq = cli_message_text_send(state, state->ev, state->cli, state->grp,
	                                          state->message + state->sent, int(piece));
	if (kloop_req_nomem(subreq, req))
		return false;
	state->sent += piece;
	kloop_req_set_callback(subreq, message_sent, req);
	return true;
}

void message_started(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_message_state);
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	NTSTATUS status = cli_smb_recv(subreq, state, nullptr, 0, &wct, &vwv, nullptr, nullptr);
	if (NT_STATUS_IS_OK(status))
		state->grp = wct > 0 ? le16(reinterpret_cast<const uint8_t *>(vwv)) : 0;
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	send_next_piece(req, state);
}

void message_sent(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_message_state);
	NTSTATUS status = kloop_req_simple_recv_ntstatus(subreq);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	if (state->sent < strlen(state->message)) {
		send_next_piece(req, state);
		return;
	}
	auto *vwv = hpool_array(state, uint16_t, 1);
	if (kloop_req_nomem(vwv, req))
		return;
	set_word(vwv, 0, state->grp);
	subreq = cli_smb_send(state, state->ev, state->cli, SMBsendend, 0, 1, vwv, 0, nullptr);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, korvi::libsmb::smb1_status_done, req);
}

// "name" with its terminator, in the DOS character set, behind a 0x04.
uint8_t *push_dos_name(HPOOL_CTX *mem_ctx, uint8_t *bytes, const char *name)
{
	char *conv = nullptr;
	size_t len = 0;
	if (bytes == nullptr ||
	    !convert_string_hpool(mem_ctx, CHARSET_UNIX, CHARSET_DOS, name, strlen(name) + 1, &conv, &len))
		return nullptr;
	size_t old = hpool_get_size(bytes);
	KORVI_BOUND(old < SIZE_MAX / 4 && len < SIZE_MAX / 4); // buffers in memory
	uint8_t *grown = hpool_realloc(mem_ctx, bytes, uint8_t, old + 1 + len);
	if (grown != nullptr) {
		grown[old] = 4;
		memcpy(grown + old + 1, conv, len);
	}
	hpool_free(conv);
	return grown;
}

// ---- oplock breaks ----

struct cli_smb_oplock_break_waiter_state {
	uint16_t fnum;
	uint8_t level;
};

void oplock_break_arrived(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_smb_oplock_break_waiter_state);
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	NTSTATUS status = smb1cli_req_recv(subreq, state, nullptr, nullptr, &wct, &vwv, nullptr, nullptr, nullptr,
	                                   nullptr, nullptr, nullptr, 0);
	if (NT_STATUS_IS_OK(status) && wct < 8)
		status = NT_STATUS_INVALID_NETWORK_RESPONSE;
	if (NT_STATUS_IS_OK(status)) {
		const auto *w = reinterpret_cast<const uint8_t *>(vwv);
		state->fnum = le16(w + 4);
		state->level = w[7];
	}
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	kloop_req_done(req);
}

struct cli_oplock_ack_state {
	uint16_t vwv[8];
};

} // namespace

struct kloop_req *cli_message_text_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                        uint16_t grp, const char *msg, int msglen) noexcept
{
	cli_message_text_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_message_text_state);
	if (req == nullptr)
		return nullptr;
	set_word(&state->vwv, 0, grp);
	char *conv = nullptr;
	size_t conv_len = 0;
	const char *block = msg;
	size_t block_len = size_t(std::max(msglen, 0));
	if (block_len == 0) {
		// nothing to convert: an empty message still sends one empty block
	} else if (convert_string_hpool(state, CHARSET_UNIX, CHARSET_DOS, msg, block_len, &conv, &conv_len)) {
		block = conv;
		block_len = conv_len;
	} else {
		DEBUG(3, ("Conversion failed, sending message in UNIX charset\n"));
	}
	// The block and its 3-byte head must fit the request's 16-bit byte
	// count: a longer block cannot be sent whole, and a cut one would
	// report a message delivered that was not.
	if (block_len > 0xFFFF - 3) {
		hpool_free(conv);
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	uint8_t *bytes = hpool_array(state, uint8_t, 3 + block_len);
	if (kloop_req_nomem(bytes, req))
		return kloop_req_post(req, ev);
	bytes[0] = 1;
	put_le16(bytes + 1, uint16_t(block_len));
	if (block_len != 0)
		memcpy(bytes + 3, block, block_len);
	hpool_free(conv);
	kloop_req *subreq = cli_smb_send(state, ev, cli, SMBsendtxt, 0, 1, &state->vwv, uint32_t(3 + block_len), bytes);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, korvi::libsmb::smb1_status_done, req);
	return req;
}

struct kloop_req *cli_message_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                   const char *host, const char *username, const char *message) noexcept
{
	cli_message_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_message_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	state->message = message;
	uint8_t *bytes = hpool_array(state, uint8_t, 0);
	bytes = push_dos_name(state, bytes, username);
	bytes = push_dos_name(state, bytes, host);
	if (kloop_req_nomem(bytes, req))
		return kloop_req_post(req, ev);
	uint32_t num_bytes = 0;
	if (!korvi::narrow_to(hpool_get_size(bytes), &num_bytes)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	kloop_req *subreq = cli_smb_send(state, ev, cli, SMBsendstrt, 0, 0, nullptr, num_bytes, bytes);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, message_started, req);
	return req;
}

NTSTATUS cli_message_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_message(struct cli_state *cli, const char *host, const char *username, const char *message) noexcept
{
	return run_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_message_send(frame, ev, cli, host, username, message);
	        },
	        [&](kloop_req *req, HPOOL_CTX *) { return cli_message_recv(req); });
}

struct kloop_req *cli_smb_oplock_break_waiter_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                   struct cli_state *cli) noexcept
{
	cli_smb_oplock_break_waiter_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_smb_oplock_break_waiter_state);
	if (req == nullptr)
		return nullptr;
	// Nothing is sent: the transport hands an unsolicited break (MID
	// 0xFFFF) to a pending request with that MID.
	kloop_req *subreq =
	        smb1cli_req_create(state, ev, cli->conn, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 0, nullptr, 0, nullptr);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	smb1cli_req_set_mid(subreq, 0xFFFF);
	if (!smbXcli_req_set_pending(subreq)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	kloop_req_set_callback(subreq, oplock_break_arrived, req);
	return req;
}

NTSTATUS cli_smb_oplock_break_waiter_recv(struct kloop_req *req, uint16_t *pfnum, uint8_t *plevel) noexcept
{
	auto *state = kloop_req_data(req, struct cli_smb_oplock_break_waiter_state);
	NTSTATUS status = NT_STATUS_OK;
	if (!kloop_req_is_nterror(req, &status)) {
		*pfnum = state->fnum;
		*plevel = state->level;
	}
	kloop_req_received(req);
	return status;
}

struct kloop_req *cli_oplock_ack_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                      uint16_t fnum, uint8_t level) noexcept
{
	cli_oplock_ack_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_oplock_ack_state);
	if (req == nullptr)
		return nullptr;
	set_word(state->vwv, 0, 0x00FF);
	set_word(state->vwv, 1, 0);
	set_word(state->vwv, 2, fnum);
	set_word(state->vwv, 3, uint16_t(0x02 | uint16_t(level) << 8));
	for (size_t i = 4; i < 8; i++)
		set_word(state->vwv, i, 0);
	kloop_req *subreq = cli_smb_send(state, ev, cli, SMBlockingX, 0, 8, state->vwv, 0, nullptr);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, korvi::libsmb::smb1_status_done, req);
	return req;
}

NTSTATUS cli_oplock_ack_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}
