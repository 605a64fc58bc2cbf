// Tree connect, tree disconnect and logoff.
#include "libsmb/cli_internal.h"
#include "hpool/hpool_internal.h"
#include "kloop/blocking.h"

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/ntlm.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_charcnv.h>
#include <korvi/platform_string.h>

#include <cstring>

#include "os/narrow.h"

using korvi::kloop::nterror_posted;

using namespace korvi::libsmb;

namespace {

constexpr uint8_t SMBtcon = 0x70;
constexpr uint8_t SMBtdis = 0x71;
constexpr uint8_t SMBulogoffX = 0x74;
constexpr uint8_t SMBtconX = 0x75;
constexpr uint16_t SEC_USER = 0x01;
constexpr uint16_t SEC_ENCRYPT = 0x02;
constexpr uint16_t SMB_EXTENDED_SIGNATURES = 0x0020;
constexpr size_t HDR_TID = 24;


// ---- TREE_CONNECT_ANDX ----

struct cli_tcon_andx_state {
	// null once the caller freed it (cli_slot_watch): a chained reply ends
	// every member, and the caller's callback of one may free it
	struct cli_state *cli;
	uint16_t vwv[4];
	struct iovec bytes;
};

// Records the reply in cli (dev, legacy_server) and the tree connection;
// with extended signatures the session key is protected from here on,
// which a session without a key (anonymous, guest) skips.
void cli_tcon_andx_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_tcon_andx_state);
	struct cli_state *cli = state->cli;
	uint8_t *inbuf = nullptr;
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	uint32_t num_bytes = 0;
	uint8_t *bytes = nullptr;
	NTSTATUS status = cli_smb_recv(subreq, state, &inbuf, 0, &wct, &vwv, &num_bytes, &bytes);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (cli == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	const uint8_t *hdr = inbuf + 4;
	char *dev = nullptr;
	// The reply's byte area, within its PDU.
	KORVI_BOUND(num_bytes <= 0xFFFFFF);
	if (num_bytes != 0) {
		if (clistr_pull_hpool(cli, reinterpret_cast<const char *>(hdr), 0, &dev, bytes, int(num_bytes),
		                      STR_TERMINATE | STR_ASCII) < 0)
			dev = nullptr;
	} else {
		dev = hpool_strdup(cli, "");
	}
	if (kloop_req_nomem(dev, req))
		return;
	hpool_free(cli->dev);
	cli->dev = dev;

	enum protocol_types proto = smbXcli_conn_protocol(cli->conn);
	if (proto >= PROTOCOL_NT1 && num_bytes == 3)
		cli->legacy_server = 1;
	uint16_t optional_support = 0;
	if (wct >= 3 && proto >= PROTOCOL_LANMAN2)
		optional_support = vwv_get16(vwv, 2);
	if (optional_support & SMB_EXTENDED_SIGNATURES) {
		// An anonymous or guest session has no key to protect; its tree
		// connect must not fail over that.
		DATA_BLOB key = data_blob_null;
		bool has_key = NT_STATUS_IS_OK(smbXcli_session_application_key(cli->smb1.session, state, &key));
		data_blob_clear_free(&key);
		status = has_key ? smb1cli_session_protect_session_key(cli->smb1.session) : NT_STATUS_OK;
		if (!NT_STATUS_IS_OK(status)) {
			kloop_req_nterror(req, status);
			return;
		}
	}
	uint16_t tid = uint16_t(hdr[HDR_TID] | hdr[HDR_TID + 1] << 8);
	if (!smb1cli_tcon_set_values(cli->smb1.tcon, tid, optional_support, 0, 0, nullptr, nullptr)) {
		kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
		return;
	}
	kloop_req_done(req);
}

// Builds the TREE_CONNECT_ANDX without submitting it: *psmbreq is the SMB
// request for an AndX chain (tcon_andx_send submits it alone), null when
// the request failed at once. The share password goes the way the server's
// security mode wants: none at user level, an LM response to the
// negotiate's challenge where passwords are encrypted (only with 'client
// lanman auth'), plain text at share level without encryption (only with
// 'client plaintext auth'), else as given (a ready 24-byte response); a
// setting that forbids the form fails with ACCESS_DENIED before anything
// is sent. cli->share names the share from here on, connected or not.
struct kloop_req *tcon_andx_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                   const char *share, const char *dev, const char *pass, int passlen, bool pass_is_text,
                                   struct kloop_req **psmbreq)
{
	*psmbreq = nullptr;
	struct cli_tcon_andx_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_tcon_andx_state);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	uint16_t sec_mode = smb1cli_conn_server_security_mode(cli->conn);
	if (passlen < 0)
		passlen = 0;

	char *share_copy = hpool_strdup(cli, share != nullptr ? share : "");
	if (kloop_req_nomem(share_copy, req))
		return kloop_req_post(req, ev);
	hpool_free(cli->share);
	cli->share = share_copy;

	uint8_t *bytes = hpool_array(state, uint8_t, 0);
	uint16_t pw_len = 0;
	bool too_long = false;
	uint8_t lm[24];
	if (sec_mode & SEC_USER) {
		// User-level servers ignore the share password.
		const uint8_t zero = 0;
		bytes = trans2_bytes_push_bytes(bytes, &zero, 1);
		pw_len = 1;
	} else if (pass == nullptr) {
		DEBUG(1, ("Server not using user level security and no password supplied.\n"));
		return nterror_posted(req, ev, NT_STATUS_ACCESS_DENIED, __location__);
	} else if ((sec_mode & SEC_ENCRYPT) && pass[0] != '\0' && (pass_is_text || passlen != 24)) {
		if (!lp_client_lanman_auth()) {
			DEBUG(1, ("Server requested LANMAN password (share-level security) but 'client lanman auth = "
			          "no' or 'client ntlmv2 auth = yes'\n"));
			return nterror_posted(req, ev, NT_STATUS_ACCESS_DENIED, __location__);
		}
		(void)SMBencrypt(pass, smb1cli_conn_server_challenge(cli->conn), lm);
		bytes = trans2_bytes_push_bytes(bytes, lm, 24);
		memset(lm, 0, sizeof(lm));
		pw_len = 24;
	} else if ((sec_mode & (SEC_USER | SEC_ENCRYPT)) == 0) {
		if (!lp_client_plaintext_auth() && pass[0] != '\0') {
			DEBUG(1, ("Server requested PLAINTEXT password but 'client plaintext auth = no' or 'client "
			          "ntlmv2 auth = yes'\n"));
			return nterror_posted(req, ev, NT_STATUS_ACCESS_DENIED, __location__);
		}
		size_t converted = 0;
		size_t len = strnlen(pass, size_t(passlen));
		if (passlen > 0)
			bytes = trans2_bytes_push_str(bytes, false, pass, len < size_t(passlen) ? len + 1 : len,
			                              &converted);
		if (!korvi::narrow_to(converted, &pw_len))
			too_long = true;
	} else if (passlen > 0) {
		bytes = trans2_bytes_push_bytes(bytes, reinterpret_cast<const uint8_t *>(pass), size_t(passlen));
		if (!korvi::narrow_to(passlen, &pw_len))
			too_long = true;
	}
	if (too_long) {
		// Every byte follows the words: a cut length would have the
		// server read the path from inside the password.
		DEBUG(1, ("A share password of %d bytes does not fit its length word\n", passlen));
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}

	vwv_put16(state->vwv, 0, 0x00FF);
	vwv_put16(state->vwv, 1, 0);
	vwv_put16(state->vwv, 2, 0x000C);
	vwv_put16(state->vwv, 3, pw_len);

	char *path = hpool_asprintf(scratch_ctx(), "\\\\%s\\%s", smbXcli_conn_remote_name(cli->conn),
	                            share != nullptr ? share : "");
	if (path != nullptr && !strupper_m(path)) {
		hpool_free(path);
		path = nullptr;
	}
	char *service = hpool_strdup_upper(scratch_ctx(), dev != nullptr ? dev : "?????");
	if (path == nullptr || service == nullptr) {
		hpool_free(path);
		hpool_free(service);
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	bytes = smb_bytes_push_str(bytes, smbXcli_conn_use_unicode(cli->conn), path, strlen(path) + 1, nullptr);
	bytes = smb_bytes_push_str(bytes, false, service, strlen(service) + 1, nullptr);
	hpool_free(path);
	hpool_free(service);
	if (kloop_req_nomem(bytes, req))
		return kloop_req_post(req, ev);
	state->bytes.iov_base = bytes;
	state->bytes.iov_len = hpool_get_size(bytes);

	struct kloop_req *subreq = cli_smb_req_create(state, ev, cli, SMBtconX, 0, 4, state->vwv, 1, &state->bytes);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_tcon_andx_done, req);
	*psmbreq = subreq;
	return req;
}

struct kloop_req *tcon_andx_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, const char *share,
                                 const char *dev, const char *pass, int passlen, bool pass_is_text)
{
	struct kloop_req *subreq = nullptr;
	struct kloop_req *req = tcon_andx_create(mem_ctx, ev, cli, share, dev, pass, passlen, pass_is_text, &subreq);
	if (req == nullptr || subreq == nullptr)
		return req;
	NTSTATUS status = smb1cli_req_chain_submit(&subreq, 1);
	if (!NT_STATUS_IS_OK(status)) {
		return nterror_posted(req, ev, status, __location__);
	}
	return req;
}

// ---- core TREE_CONNECT ----

struct cli_raw_tcon_state {
	uint16_t *ret_vwv;
};

void cli_raw_tcon_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_raw_tcon_state);
	NTSTATUS status = cli_smb_recv(subreq, state, nullptr, 2, nullptr, &state->ret_vwv, nullptr, nullptr);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

struct kloop_req *cli_raw_tcon_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                    const char *service, const char *pass, const char *dev)
{
	struct cli_raw_tcon_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_raw_tcon_state);
	if (req == nullptr)
		return nullptr;
	if (pass == nullptr)
		pass = "";
	if (!lp_client_plaintext_auth() && pass[0] != '\0') {
		DEBUG(1, ("Server requested PLAINTEXT password but 'client plaintext auth = no' or 'client ntlmv2 auth "
		          "= yes'\n"));
		return nterror_posted(req, ev, NT_STATUS_ACCESS_DENIED, __location__);
	}
	bool unicode = smbXcli_conn_use_unicode(cli->conn);
	uint8_t *bytes = hpool_array(state, uint8_t, 0);
	bytes = smb_bytes_push_bytes(bytes, 4, nullptr, 0);
	bytes = smb_bytes_push_str(bytes, unicode, service, strlen(service) + 1, nullptr);
	bytes = smb_bytes_push_bytes(bytes, 4, nullptr, 0);
	bytes = smb_bytes_push_str(bytes, unicode, pass, strlen(pass) + 1, nullptr);
	bytes = smb_bytes_push_bytes(bytes, 4, nullptr, 0);
	bytes = smb_bytes_push_str(bytes, unicode, dev, strlen(dev) + 1, nullptr);
	if (kloop_req_nomem(bytes, req))
		return kloop_req_post(req, ev);
	uint32_t num_bytes = 0;
	if (!korvi::narrow_to(hpool_get_size(bytes), &num_bytes)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	struct kloop_req *subreq = cli_smb_send(state, ev, cli, SMBtcon, 0, 0, nullptr, num_bytes, bytes);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_raw_tcon_done, req);
	return req;
}

NTSTATUS cli_raw_tcon_recv(struct kloop_req *req, uint16_t *max_xmit, uint16_t *tid)
{
	auto *state = kloop_req_data(req, struct cli_raw_tcon_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	*max_xmit = vwv_get16(state->ret_vwv, 0);
	*tid = vwv_get16(state->ret_vwv, 1);
	return NT_STATUS_OK;
}

// ---- either, by dialect ----

struct cli_tree_connect_state {
	// unwatched: read once its own reply came (never chained), which the cli_state's release fails first
	struct cli_state *cli;
};

void cli_tree_connect_smb2_done(struct kloop_req *subreq)
{
	NTSTATUS status = smb2cli_tcon_recv(subreq);
	kloop_req_simple_finish_ntstatus(subreq, status);
}

void cli_tree_connect_andx_done(struct kloop_req *subreq)
{
	NTSTATUS status = kloop_req_simple_recv_ntstatus(subreq);
	kloop_req_simple_finish_ntstatus(subreq, status);
}

void cli_tree_connect_raw_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_tree_connect_state);
	uint16_t max_xmit = 0, tid = 0;
	NTSTATUS status = cli_raw_tcon_recv(subreq, &max_xmit, &tid);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (!smb1cli_tcon_set_values(state->cli->smb1.tcon, tid, 0, 0, 0, nullptr, nullptr)) {
		kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
		return;
	}
	kloop_req_done(req);
}

// The tree connect of the negotiated protocol: SMB2 TREE_CONNECT (into a
// new tree connection that replaces cli->smb2.tcon at once, so the old one
// is gone even when the connect fails), TREE_CONNECT_ANDX from LANMAN1, the
// core TREE_CONNECT below. In every case cli->share names the share from
// the start.
struct kloop_req *tree_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                    const char *share, const char *dev, const char *pass, int passlen,
                                    bool pass_is_text)
{
	struct cli_tree_connect_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_tree_connect_state);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	if (share == nullptr)
		share = "";
	enum protocol_types proto = smbXcli_conn_protocol(cli->conn);
	struct kloop_req *subreq;
	if (proto >= PROTOCOL_SMB2_02) {
		char *share_copy = hpool_strdup(cli, share);
		if (kloop_req_nomem(share_copy, req))
			return kloop_req_post(req, ev);
		hpool_free(cli->share);
		cli->share = share_copy;
		struct smbXcli_tcon *tcon = smbXcli_tcon_create(cli);
		if (kloop_req_nomem(tcon, req))
			return kloop_req_post(req, ev);
		hpool_free(cli->smb2.tcon);
		cli->smb2.tcon = tcon;
		char *unc = hpool_asprintf(state, "\\\\%s\\%s", smbXcli_conn_remote_name(cli->conn), share);
		if (kloop_req_nomem(unc, req))
			return kloop_req_post(req, ev);
		subreq = smb2cli_tcon_send(state, ev, cli->conn, korvi::libsmb::cli_request_timeout(cli),
		                           cli->smb2.session, tcon, 0, unc);
		if (kloop_req_nomem(subreq, req))
			return kloop_req_post(req, ev);
		kloop_req_set_callback(subreq, cli_tree_connect_smb2_done, req);
	} else if (proto >= PROTOCOL_LANMAN1) {
		subreq = tcon_andx_send(state, ev, cli, share, dev, pass, passlen, pass_is_text);
		if (kloop_req_nomem(subreq, req))
			return kloop_req_post(req, ev);
		kloop_req_set_callback(subreq, cli_tree_connect_andx_done, req);
	} else {
		char *share_copy = hpool_strdup(cli, share);
		if (kloop_req_nomem(share_copy, req))
			return kloop_req_post(req, ev);
		hpool_free(cli->share);
		cli->share = share_copy;
		subreq = cli_raw_tcon_send(state, ev, cli, share, pass, dev != nullptr ? dev : "?????");
		if (kloop_req_nomem(subreq, req))
			return kloop_req_post(req, ev);
		kloop_req_set_callback(subreq, cli_tree_connect_raw_done, req);
	}
	return req;
}

// ---- LOGOFF_ANDX ----

struct cli_ulogoff_state {
	// unwatched: read once its reply came, which the cli_state's release fails first (and only the blocking call sends it)
	struct cli_state *cli;
	uint16_t vwv[3];
};

void cli_ulogoff_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_ulogoff_state);
	NTSTATUS status = cli_smb_recv(subreq, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	cli_state_set_uid(state->cli, 0);
	kloop_req_done(req);
}

struct kloop_req *cli_ulogoff_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli)
{
	struct cli_ulogoff_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_ulogoff_state);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	vwv_put16(state->vwv, 0, 0x00FF);
	vwv_put16(state->vwv, 1, 0);
	struct kloop_req *subreq = cli_smb_send(state, ev, cli, SMBulogoffX, 0, 2, state->vwv, 0, nullptr);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_ulogoff_done, req);
	return req;
}

struct cli_tdis_state {
	// unwatched: read once its reply came, which the cli_state's release fails first (and only the blocking call sends it)
	struct cli_state *cli;
};

void cli_tdis_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_tdis_state);
	NTSTATUS status = cli_smb_recv(subreq, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	cli_state_set_tid(state->cli, UINT16_MAX);
	kloop_req_done(req);
}

struct kloop_req *cli_tdis_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli)
{
	struct cli_tdis_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_tdis_state);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	struct kloop_req *subreq = cli_smb_send(state, ev, cli, SMBtdis, 0, 0, nullptr, 0, nullptr);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_tdis_done, req);
	return req;
}

NTSTATUS cli_tdis_recv(struct kloop_req *req)
{
	return kloop_req_simple_recv_ntstatus(req);
}

} // namespace

struct kloop_req *cli_tree_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                        const char *share, const char *dev, const char *pass, int passlen) noexcept
{
	return tree_connect_send(mem_ctx, ev, cli, share, dev, pass, passlen, false);
}

NTSTATUS cli_tree_connect_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_tree_connect(struct cli_state *cli, const char *share, const char *dev, const char *pass,
                          int passlen) noexcept
{
	return run_blocking(
	        cli->conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return cli_tree_connect_send(frame, ev, cli, share, dev, pass, passlen);
	        },
	        cli_tree_connect_recv);
}

struct kloop_req *korvi::libsmb::cli_tree_connect_password_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                struct cli_state *cli, const char *share,
                                                                const char *dev, const char *pass) noexcept
{
	int passlen = 0;
	if (pass != nullptr && !korvi::narrow_to(strlen(pass) + 1, &passlen)) {
		struct cli_tree_connect_state *state;
		struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_tree_connect_state);
		return req != nullptr ? nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__) : nullptr;
	}
	return tree_connect_send(mem_ctx, ev, cli, share, dev, pass != nullptr ? pass : "", passlen, true);
}

struct kloop_req *cli_tcon_andx_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                       const char *share, const char *dev, const char *pass, int passlen,
                                       struct kloop_req **psmbreq) noexcept
{
	return tcon_andx_create(mem_ctx, ev, cli, share, dev, pass, passlen, false, psmbreq);
}

struct kloop_req *cli_tcon_andx_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                     const char *share, const char *dev, const char *pass, int passlen) noexcept
{
	return tcon_andx_send(mem_ctx, ev, cli, share, dev, pass, passlen, false);
}

NTSTATUS cli_tcon_andx_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_tcon_andx(struct cli_state *cli, const char *share, const char *dev, const char *pass,
                       int passlen) noexcept
{
	return run_blocking(
	        cli->conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return cli_tcon_andx_send(frame, ev, cli, share, dev, pass, passlen);
	        },
	        cli_tcon_andx_recv);
}

NTSTATUS cli_raw_tcon(struct cli_state *cli, const char *service, const char *pass, const char *dev, uint16_t *max_xmit,
                      uint16_t *tid) noexcept
{
	NTSTATUS status = korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return cli_raw_tcon_send(frame, ev, cli, service != nullptr ? service : "", pass,
		                                 dev != nullptr ? dev : "?????");
	        },
	        [&](struct kloop_req *req) { return cli_raw_tcon_recv(req, max_xmit, tid); });
	if (cli != nullptr)
		korvi::libsmb::drop_if_timed_out(cli->conn);
	return status;
}

NTSTATUS cli_ulogoff(struct cli_state *cli) noexcept
{
	if (smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02) {
		NTSTATUS status = smb2cli_logoff(cli->conn, korvi::libsmb::cli_request_timeout(cli), cli->smb2.session);
		if (NT_STATUS_IS_OK(status))
			smb2cli_session_set_id_and_flags(cli->smb2.session, UINT64_MAX, 0);
		return status;
	}
	return run_blocking(
	        cli->conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) { return cli_ulogoff_send(frame, ev, cli); },
	        [](struct kloop_req *req) { return kloop_req_simple_recv_ntstatus(req); });
}

NTSTATUS cli_tdis(struct cli_state *cli) noexcept
{
	if (smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02) {
		NTSTATUS status = smb2cli_tdis(cli->conn, korvi::libsmb::cli_request_timeout(cli), cli->smb2.session,
		                               cli->smb2.tcon);
		if (NT_STATUS_IS_OK(status)) {
			// No tree connection is held any more: cli_state_has_tcon
			// answers by this on SMB2.
			hpool_free(cli->smb2.tcon);
			cli->smb2.tcon = nullptr;
		}
		return status;
	}
	return run_blocking(
	        cli->conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) { return cli_tdis_send(frame, ev, cli); },
	        cli_tdis_recv);
}
