// SMB1 session setups without security blobs: LANMAN2, plaintext, NT1
// challenge-response and guest. Each is one SESSION_SETUP_ANDX.
#include "libsmb/cli_internal.h"

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/ntlm.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_charcnv.h>
#include <korvi/platform_general.h>

#include <cstring>

#include "os/narrow.h"

using korvi::kloop::nterror_posted;

using namespace korvi::libsmb;

namespace {

constexpr uint8_t SMBsesssetupX = 0x73;
constexpr uint16_t SEC_USER = 0x01;
constexpr uint16_t SEC_ENCRYPT = 0x02;
constexpr size_t HDR_FLG2 = 10;
constexpr size_t HDR_UID = 28;


// Words 0-6 of every session setup request.
void common_words(struct cli_state *cli, uint16_t *vwv, uint16_t vc_num)
{
	vwv_put16(vwv, 0, 0x00FF);
	vwv_put16(vwv, 1, 0);
	vwv_put16(vwv, 2, 0xFFFF);
	vwv_put16(vwv, 3, 2);
	vwv_put16(vwv, 4, vc_num);
	vwv_put32(vwv, 5, smb1cli_conn_server_session_key(cli->conn));
}

uint8_t *push_str(uint8_t *bytes, struct cli_state *cli, const char *s)
{
	return smb_bytes_push_str(bytes, smbXcli_conn_use_unicode(cli->conn), s, strlen(s) + 1, nullptr);
}

uint8_t *push_blob(uint8_t *bytes, const uint8_t *p, size_t n)
{
	return trans2_bytes_push_bytes(bytes, p, n);
}

// The strings that close every session setup's bytes: account, domain, OS
// and client names.
uint8_t *push_names(uint8_t *bytes, struct cli_state *cli, const char *account, const char *domain, const char *lanman)
{
	bytes = push_str(bytes, cli, account);
	bytes = push_str(bytes, cli, domain);
	bytes = push_str(bytes, cli, "Unix");
	return push_str(bytes, cli, lanman);
}

// A password or response length for its 16-bit word. Every byte of it goes
// after the words, so a cut length would have the server read the account
// name from inside the password: refused instead, before anything is sent.
bool length_word(size_t len, uint16_t *word)
{
	if (korvi::narrow_to(len, word))
		return true;
	DEBUG(1, ("A password or response of %zu bytes does not fit its length word\n", len));
	return false;
}

// Sends the built request (or posts the lost allocation) and waits in `done`.
struct kloop_req *send_setup(struct kloop_req *req, HPOOL_CTX *state, struct kloop_context *ev, struct cli_state *cli,
                             uint8_t wct, uint16_t *vwv, uint8_t *bytes, kloop_req_fn done)
{
	if (kloop_req_nomem(bytes, req))
		return kloop_req_post(req, ev);
	uint32_t num_bytes = 0;
	if (!korvi::narrow_to(hpool_get_size(bytes), &num_bytes)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	struct kloop_req *subreq = cli_smb_send(state, ev, cli, SMBsesssetupX, 0, wct, vwv, num_bytes, bytes);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, done, req);
	return req;
}

// What every legacy reply does to the connection. On success *inbuf is the
// reply frame (for the signature check), kept on `mem`.
NTSTATUS legacy_reply(struct kloop_req *subreq, struct cli_state *cli, HPOOL_CTX *mem, uint8_t **pinbuf)
{
	uint8_t *inbuf = nullptr;
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	uint32_t num_bytes = 0;
	uint8_t *bytes = nullptr;
	NTSTATUS status = cli_smb_recv(subreq, mem, &inbuf, 3, &wct, &vwv, &num_bytes, &bytes);
	if (!NT_STATUS_IS_OK(status))
		return status;
	if (cli == nullptr)
		return NT_STATUS_CONNECTION_DISCONNECTED;
	const uint8_t *hdr = inbuf + 4;
	cli_state_set_uid(cli, uint16_t(hdr[HDR_UID] | hdr[HDR_UID + 1] << 8));
	smb1cli_session_set_action(cli->smb1.session, vwv_get16(vwv, 2));
	status = cli_session_setup_read_strings(cli, hdr, bytes, num_bytes);
	if (!NT_STATUS_IS_OK(status))
		return status;
	if (pinbuf != nullptr)
		*pinbuf = inbuf;
	return NT_STATUS_OK;
}

// The reply of a setup that needs nothing past what legacy_reply does.
template <typename State>
void simple_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, State);
	NTSTATUS status = legacy_reply(subreq, state->cli, state, nullptr);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

} // namespace

uint32_t korvi::libsmb::cli_session_setup_capabilities(struct cli_state *cli, uint32_t extra) noexcept
{
	return (smb1cli_conn_capabilities(cli->conn) & 0x0000C0D4U) | (extra & 0xA0000000U);
}

NTSTATUS korvi::libsmb::cli_session_setup_read_strings(struct cli_state *cli, const uint8_t *hdr, const uint8_t *bytes,
                                                       size_t num_bytes) noexcept
{
	uint16_t flags2 = uint16_t(hdr[HDR_FLG2] | hdr[HDR_FLG2 + 1] << 8);
	char **targets[3] = {&cli->server_os, &cli->server_type, &cli->server_domain};
	// All three are read before any is stored, so that a failure leaves the
	// connection with the strings of one reply, never a mix of two.
	char *got[3] = {nullptr, nullptr, nullptr};
	// The reply's byte area, within its PDU.
	KORVI_BOUND(num_bytes <= 0xFFFFFF);
	size_t ofs = 0;
	for (char *&s : got) {
		if (ofs < num_bytes) {
			ssize_t used = clistr_pull_hpool(cli, reinterpret_cast<const char *>(hdr), flags2, &s,
			                                 bytes + ofs, int(num_bytes - ofs), STR_TERMINATE);
			if (used < 0)
				s = nullptr;
			else
				ofs += size_t(used);
		} else {
			s = hpool_strdup(cli, "");
		}
		if (s == nullptr) {
			for (char *done : got)
				hpool_free(done);
			return NT_STATUS_NO_MEMORY;
		}
	}
	for (size_t i = 0; i < 3; i++) {
		hpool_free(*targets[i]);
		*targets[i] = got[i];
	}
	return NT_STATUS_OK;
}

// ---- LANMAN2 ----

namespace {

struct cli_session_setup_lanman2_state {
	// null once the caller freed it (cli_slot_watch): a chained reply ends
	// every member, and the caller's callback of one may free it
	struct cli_state *cli;
	uint16_t vwv[10];
	const char *user;
};

} // namespace

struct kloop_req *korvi::libsmb::cli_session_setup_lanman2_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                struct cli_state *cli, const char *user,
                                                                const char *pass, size_t passlen, const char *workgroup,
                                                                bool pass_is_text) noexcept
{
	struct cli_session_setup_lanman2_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_session_setup_lanman2_state);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	state->user = user;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	uint16_t sec_mode = smb1cli_conn_server_security_mode(cli->conn);
	if (pass == nullptr)
		pass = "";

	// A share-level server takes passwords in the tree connect.
	if (!(sec_mode & SEC_USER))
		passlen = 0;

	uint8_t lm_response[24];
	const uint8_t *pw = nullptr;
	size_t pw_len = 0;
	bool ready_response = !pass_is_text && passlen == 24;
	if (passlen > 0 && (sec_mode & SEC_ENCRYPT) && !ready_response) {
		if (!SMBencrypt(pass, smb1cli_conn_server_challenge(cli->conn), lm_response)) {
			DEBUG(1, ("Password is > 14 chars in length, and is therefore incompatible with Lanman "
			          "authentication\n"));
			return nterror_posted(req, ev, NT_STATUS_ACCESS_DENIED, __location__);
		}
		pw = lm_response;
		pw_len = 24;
	} else if ((sec_mode & SEC_ENCRYPT) && ready_response) {
		pw = reinterpret_cast<const uint8_t *>(pass);
		pw_len = 24;
	} else if (passlen > 0) {
		// Plaintext: the password bytes without their terminator.
		pw = reinterpret_cast<const uint8_t *>(pass);
		pw_len = strnlen(pass, passlen);
	}

	uint16_t pw_word = 0;
	if (!length_word(pw_len, &pw_word)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	uint16_t *vwv = state->vwv;
	common_words(cli, vwv, 1);
	vwv_put16(vwv, 7, pw_word);
	vwv_put16(vwv, 8, 0);
	vwv_put16(vwv, 9, 0);

	uint8_t *bytes = hpool_array(state, uint8_t, 0);
	bytes = push_blob(bytes, pw, pw_len);
	memset(lm_response, 0, sizeof(lm_response));
	char *u = hpool_strdup_upper(scratch_ctx(), user != nullptr ? user : "");
	char *w = hpool_strdup_upper(scratch_ctx(), workgroup != nullptr ? workgroup : "");
	if (u == nullptr || w == nullptr) {
		hpool_free(u);
		hpool_free(w);
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	bytes = push_names(bytes, cli, u, w, "Korvi");
	hpool_free(u);
	hpool_free(w);
	return send_setup(req, state, ev, cli, 10, vwv, bytes, simple_done<cli_session_setup_lanman2_state>);
}

NTSTATUS korvi::libsmb::cli_session_setup_lanman2_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

// ---- plaintext ----

namespace {

struct cli_session_setup_plain_state {
	// null once the caller freed it (cli_slot_watch): a chained reply ends
	// every member, and the caller's callback of one may free it
	struct cli_state *cli;
	uint16_t vwv[13];
	const char *user;
};

} // namespace

struct kloop_req *korvi::libsmb::cli_session_setup_plain_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                              struct cli_state *cli, const char *user, const char *pass,
                                                              const char *workgroup) noexcept
{
	struct cli_session_setup_plain_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_session_setup_plain_state);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	state->user = user;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	bool unicode = smbXcli_conn_use_unicode(cli->conn);
	if (pass == nullptr)
		pass = "";

	uint8_t *bytes = hpool_array(state, uint8_t, 0);
	size_t passlen = 0;
	bytes = smb_bytes_push_str(bytes, unicode, pass, strlen(pass) + 1, &passlen);
	if (kloop_req_nomem(bytes, req))
		return kloop_req_post(req, ev);
	uint16_t pw_word = 0;
	if (!length_word(passlen, &pw_word)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}

	uint16_t *vwv = state->vwv;
	common_words(cli, vwv, cli_state_get_vc_num(cli));
	vwv_put16(vwv, 7, unicode ? 0 : pw_word);
	vwv_put16(vwv, 8, unicode ? pw_word : 0);
	vwv_put16(vwv, 9, 0);
	vwv_put16(vwv, 10, 0);
	vwv_put32(vwv, 11, cli_session_setup_capabilities(cli, 0));

	char *native_lanman = hpool_asprintf(scratch_ctx(), "Korvi %s", korvi_version_string());
	if (kloop_req_nomem(native_lanman, req))
		return kloop_req_post(req, ev);
	bytes = push_names(bytes, cli, user != nullptr ? user : "", workgroup != nullptr ? workgroup : "",
	                   native_lanman);
	hpool_free(native_lanman);
	return send_setup(req, state, ev, cli, 13, vwv, bytes, simple_done<cli_session_setup_plain_state>);
}

NTSTATUS korvi::libsmb::cli_session_setup_plain_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

// ---- NT1 ----

namespace {

struct cli_session_setup_nt1_state {
	// null once the caller freed it (cli_slot_watch): a chained reply ends
	// every member, and the caller's callback of one may free it
	struct cli_state *cli;
	uint16_t vwv[13];
	DATA_BLOB response;
	DATA_BLOB session_key;
	const char *user;
};

int nt1_state_destructor(struct cli_session_setup_nt1_state *state)
{
	data_blob_clear_free(&state->session_key);
	return 0;
}

void nt1_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_session_setup_nt1_state);
	struct cli_state *cli = state->cli;
	uint8_t *inbuf = nullptr;
	NTSTATUS status = legacy_reply(subreq, cli, state, &inbuf);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (smb1cli_conn_activate_signing(cli->conn, state->session_key, state->response) &&
	    !smb1cli_conn_check_signing(cli->conn, inbuf, 1)) {
		kloop_req_nterror(req, NT_STATUS_ACCESS_DENIED);
		return;
	}
	if (state->session_key.data != nullptr) {
		status = smb1cli_session_set_session_key(cli->smb1.session, state->session_key);
		if (!NT_STATUS_IS_OK(status)) {
			kloop_req_nterror(req, status);
			return;
		}
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *korvi::libsmb::cli_session_setup_nt1_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                            struct cli_state *cli, const char *user, const char *pass,
                                                            size_t passlen, const char *ntpass, size_t ntpasslen,
                                                            const char *workgroup, bool pass_is_text) noexcept
{
	struct cli_session_setup_nt1_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_session_setup_nt1_state);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	state->user = user;
	hpool_set_destructor(state, nt1_state_destructor);
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	if (pass == nullptr)
		pass = "";
	if (user == nullptr)
		user = "";
	if (workgroup == nullptr)
		workgroup = "";

	DATA_BLOB lm_response = data_blob_null;
	DATA_BLOB nt_response = data_blob_null;
	DATA_BLOB session_key = data_blob_null;
	HPOOL_CTX *tmp = hpool_new(state);
	if (kloop_req_nomem(tmp, req))
		return kloop_req_post(req, ev);

	if (passlen == 0) {
		// Nothing to prove: no responses, no key.
	} else if (!pass_is_text && passlen == 24) {
		lm_response = data_blob_hpool(tmp, pass, 24);
		nt_response = data_blob_hpool(tmp, ntpass, ntpasslen);
		if ((lm_response.data == nullptr) || (ntpasslen != 0 && nt_response.data == nullptr)) {
			hpool_free(tmp);
			return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
		}
	} else if (lp_client_ntlmv2_auth()) {
		DATA_BLOB challenge = data_blob_const(smb1cli_conn_server_challenge(cli->conn), 8);
		DATA_BLOB names_blob = NTLMv2_generate_names_blob(tmp, nullptr, workgroup);
		if (!SMBNTLMv2encrypt(tmp, user, workgroup, pass, &challenge, &names_blob, &lm_response, &nt_response,
		                      nullptr, &session_key)) {
			hpool_free(tmp);
			return nterror_posted(req, ev, NT_STATUS_ACCESS_DENIED, __location__);
		}
		data_blob_free(&names_blob);
	} else {
		const uint8_t *challenge = smb1cli_conn_server_challenge(cli->conn);
		uint8_t nt_hash[16];
		E_md4hash(pass, nt_hash);
		nt_response = data_blob_hpool_zero(tmp, 24);
		session_key = data_blob_hpool_zero(tmp, 16);
		lm_response = data_blob_hpool_zero(tmp, 24);
		if (nt_response.data == nullptr || session_key.data == nullptr || lm_response.data == nullptr) {
			memset(nt_hash, 0, sizeof(nt_hash));
			hpool_free(tmp);
			return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
		}
		SMBNTencrypt(pass, challenge, nt_response.data);
		if (!lp_client_lanman_auth() || !SMBencrypt(pass, challenge, lm_response.data))
			memcpy(lm_response.data, nt_response.data, 24);
		SMBsesskeygen_ntv1(nt_hash, session_key.data);
		memset(nt_hash, 0, sizeof(nt_hash));
	}

	state->response = data_blob_hpool(state, nt_response.data, nt_response.length);
	if (nt_response.length != 0 && kloop_req_nomem(state->response.data, req)) {
		hpool_free(tmp);
		return kloop_req_post(req, ev);
	}
	if (session_key.data != nullptr) {
		state->session_key = data_blob_hpool(state, session_key.data, session_key.length);
		data_blob_clear(&session_key);
		if (kloop_req_nomem(state->session_key.data, req)) {
			hpool_free(tmp);
			return kloop_req_post(req, ev);
		}
	}

	uint16_t lm_word = 0, nt_word = 0;
	if (!length_word(lm_response.length, &lm_word) || !length_word(nt_response.length, &nt_word)) {
		data_blob_clear(&lm_response);
		data_blob_clear(&nt_response);
		hpool_free(tmp);
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	uint16_t *vwv = state->vwv;
	common_words(cli, vwv, cli_state_get_vc_num(cli));
	vwv_put16(vwv, 7, lm_word);
	vwv_put16(vwv, 8, nt_word);
	vwv_put16(vwv, 9, 0);
	vwv_put16(vwv, 10, 0);
	vwv_put32(vwv, 11, cli_session_setup_capabilities(cli, 0));

	uint8_t *bytes = hpool_array(state, uint8_t, 0);
	bytes = push_blob(bytes, lm_response.data, lm_response.length);
	bytes = push_blob(bytes, nt_response.data, nt_response.length);
	data_blob_clear(&lm_response);
	data_blob_clear(&nt_response);
	hpool_free(tmp);
	char *w = hpool_strdup_upper(scratch_ctx(), workgroup);
	if (kloop_req_nomem(w, req))
		return kloop_req_post(req, ev);
	bytes = push_names(bytes, cli, user, w, "Korvi");
	hpool_free(w);
	return send_setup(req, state, ev, cli, 13, vwv, bytes, nt1_done);
}

NTSTATUS korvi::libsmb::cli_session_setup_nt1_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

// ---- guest ----

namespace {

struct cli_session_setup_guest_state {
	// null once the caller freed it (cli_slot_watch): a chained reply ends
	// every member, and the caller's callback of one may free it
	struct cli_state *cli;
	uint16_t vwv[13];
	struct iovec bytes;
};

} // namespace

struct kloop_req *cli_session_setup_guest_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                 struct kloop_req **psmbreq) noexcept
{
	*psmbreq = nullptr;
	struct cli_session_setup_guest_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_session_setup_guest_state);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli)) {
		hpool_free(req);
		return nullptr;
	}
	uint16_t *vwv = state->vwv;
	common_words(cli, vwv, cli_state_get_vc_num(cli));
	vwv_put16(vwv, 7, 0);
	vwv_put16(vwv, 8, 0);
	vwv_put16(vwv, 9, 0);
	vwv_put16(vwv, 10, 0);
	vwv_put32(vwv, 11, cli_session_setup_capabilities(cli, 0));

	uint8_t *bytes = hpool_array(state, uint8_t, 0);
	bytes = push_names(bytes, cli, "", "", "Korvi");
	if (bytes == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	state->bytes.iov_base = bytes;
	state->bytes.iov_len = hpool_get_size(bytes);

	struct kloop_req *subreq = cli_smb_req_create(state, ev, cli, SMBsesssetupX, 0, 13, vwv, 1, &state->bytes);
	if (subreq == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	kloop_req_set_callback(subreq, simple_done<cli_session_setup_guest_state>, req);
	*psmbreq = subreq;
	return req;
}

struct kloop_req *cli_session_setup_guest_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                               struct cli_state *cli) noexcept
{
	struct kloop_req *subreq = nullptr;
	struct kloop_req *req = cli_session_setup_guest_create(mem_ctx, ev, cli, &subreq);
	if (req == nullptr)
		return nullptr;
	NTSTATUS status = smb1cli_req_chain_submit(&subreq, 1);
	if (!NT_STATUS_IS_OK(status)) {
		return nterror_posted(req, ev, status, __location__);
	}
	return req;
}

NTSTATUS cli_session_setup_guest_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}
