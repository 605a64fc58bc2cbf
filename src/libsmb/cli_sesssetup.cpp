// Session setup: the chooser by dialect, security mode and configuration,
// the SPNEGO step that decides between Kerberos and NTLMSSP, and the
// security-blob exchange over the generic security layer (SMB1 extended
// security and SMB2).
#include "libsmb/cli_internal.h"

#include <korvi/ads_status.h>
#include <korvi/auth_generic.h>
#include <korvi/charset.h>
#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/debug.h>
#include <korvi/gen/ndr_samr.h>
#include <korvi/gensec.h>
#include <korvi/kerberos_kx3.h>
#include <korvi/krb5_wrap.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_string.h>
#include <korvi/status.h>
#include <korvi/util_general.h>
#include <korvi/util_net.h>
#include <korvi/util_string.h>

#include <atomic>
#include <climits>
#include <cstring>

using korvi::kloop::nterror_posted;

using namespace korvi::libsmb;

namespace {

constexpr uint8_t SMBsesssetupX = 0x73;
constexpr const char *OID_SPNEGO = "1.3.6.1.5.5.2";
constexpr const char *OID_KERBEROS5_OLD = "1.2.840.48018.1.2.2";
constexpr const char *OID_KERBEROS5 = "1.2.840.113554.1.2.2";
// What servers put in the negotiation hints instead of a real principal.
constexpr const char *kPlaceholderPrincipal = "not_defined_in_RFC4178@please_ignore";
constexpr uint16_t SEC_USER = 0x01;
constexpr uint16_t SEC_ENCRYPT = 0x02;
constexpr uint32_t CAP_EXTENDED_SECURITY = 0x80000000;
constexpr size_t HDR_UID = 28;
constexpr uint32_t kSmb1SizeReserve = 81;


bool is_smb2(struct cli_state *cli)
{
	return smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02;
}

// ---- one security token to the server, in as many parts as needed ----

struct cli_sesssetup_blob_state {
	struct kloop_context *ev;
	struct cli_state *cli; // null once the caller freed it (cli_slot_watch)
	bool smb2;
	DATA_BLOB blob; // what is still to send
	uint16_t max_blob_size;
	uint16_t vwv[12];
	uint8_t *buf;
	DATA_BLOB smb2_blob;
	struct iovec *recv_iov;
	NTSTATUS status;
	uint8_t *inbuf;
	DATA_BLOB ret_blob;
};

bool sesssetup_blob_next(struct kloop_req *req);
void sesssetup_blob_done(struct kloop_req *subreq);

// Sends one security blob, over SMB1 cut into as many session setups as
// the negotiated buffer size needs. The reply to the last one is kept for
// recv: its blob, its status (OK or MORE_PROCESSING_REQUIRED) and, over
// SMB1, the uid and server strings it gives cli. blob is not copied: it
// must outlive the request.
struct kloop_req *cli_sesssetup_blob_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                          DATA_BLOB blob)
{
	struct cli_sesssetup_blob_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_sesssetup_blob_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	state->smb2 = is_smb2(cli);
	state->blob = blob;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	uint32_t room = 0xFFFF;
	if (!is_smb2(cli)) {
		room = cli_state_available_size(cli, kSmb1SizeReserve);
		if (room == 0) {
			DEBUG(1, ("cli_session_setup_blob: cli->max_xmit too small (not possible to send %u bytes)\n",
			          unsigned(kSmb1SizeReserve + 1)));
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
		}
	}
	state->max_blob_size = uint16_t(room < 0xFFFF ? room : 0xFFFF);
	if (!sesssetup_blob_next(req))
		return kloop_req_post(req, ev);
	return req;
}

bool sesssetup_blob_next(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct cli_sesssetup_blob_state);
	struct cli_state *cli = state->cli;
	if (cli == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return false;
	}
	size_t thistime = state->blob.length < state->max_blob_size ? state->blob.length : state->max_blob_size;
	struct kloop_req *subreq;
	if (is_smb2(cli)) {
		state->smb2_blob = data_blob_const(state->blob.data, thistime);
		subreq =
		        smb2cli_session_setup_send(state, state->ev, cli->conn, korvi::libsmb::cli_request_timeout(cli),
		                                   cli->smb2.session, 0, 1, 0, 0, &state->smb2_blob);
	} else {
		uint16_t *vwv = state->vwv;
		vwv_put16(vwv, 0, 0x00FF);
		vwv_put16(vwv, 1, 0);
		vwv_put16(vwv, 2, 0xFFFF);
		vwv_put16(vwv, 3, 2);
		vwv_put16(vwv, 4, 1);
		vwv_put16(vwv, 5, 0);
		vwv_put16(vwv, 6, 0);
		vwv_put16(vwv, 7, uint16_t(thistime));
		vwv_put16(vwv, 8, 0);
		vwv_put16(vwv, 9, 0);
		uint32_t caps = cli_session_setup_capabilities(cli, CAP_EXTENDED_SECURITY);
		vwv_put16(vwv, 10, uint16_t(caps & 0xFFFF));
		vwv_put16(vwv, 11, uint16_t(caps >> 16));

		hpool_free(state->buf);
		bool unicode = smbXcli_conn_use_unicode(cli->conn);
		uint8_t *buf = hpool_array(state, uint8_t, 0);
		buf = trans2_bytes_push_bytes(buf, state->blob.data, thistime);
		buf = smb_bytes_push_str(buf, unicode, "Unix", 5, nullptr);
		buf = smb_bytes_push_str(buf, unicode, "Korvi", 6, nullptr);
		state->buf = buf;
		if (buf == nullptr) {
			kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
			return false;
		}
		uint32_t num_bytes = 0;
		if (!korvi::narrow_to(hpool_get_size(buf), &num_bytes)) {
			kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
			return false;
		}
		subreq = cli_smb_send(state, state->ev, cli, SMBsesssetupX, 0, 12, vwv, num_bytes, buf);
	}
	if (subreq == nullptr) {
		kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
		return false;
	}
	state->blob.data += thistime;
	state->blob.length -= thistime;
	kloop_req_set_callback(subreq, sesssetup_blob_done, req);
	return true;
}

void sesssetup_blob_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_sesssetup_blob_state);
	struct cli_state *cli = state->cli;
	NTSTATUS status;

	hpool_free(state->inbuf);
	state->inbuf = nullptr;
	hpool_free(state->recv_iov);
	state->recv_iov = nullptr;
	state->ret_blob = data_blob_null;

	if (state->smb2) {
		status = smb2cli_session_setup_recv(subreq, state, &state->recv_iov, &state->ret_blob);
		hpool_free(subreq);
		if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
			kloop_req_nterror(req, status);
			return;
		}
	} else {
		uint8_t *inbuf = nullptr;
		uint8_t wct = 0;
		uint16_t *vwv = nullptr;
		uint32_t num_bytes = 0;
		uint8_t *bytes = nullptr;
		status = cli_smb_recv(subreq, state, &inbuf, 4, &wct, &vwv, &num_bytes, &bytes);
		hpool_free(subreq);
		hpool_free(state->buf);
		state->buf = nullptr;
		if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
			kloop_req_nterror(req, status);
			return;
		}
		state->inbuf = inbuf;
		if (cli == nullptr) {
			kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
			return;
		}
		const uint8_t *hdr = inbuf + 4;
		cli_state_set_uid(cli, uint16_t(hdr[HDR_UID] | hdr[HDR_UID + 1] << 8));
		smb1cli_session_set_action(cli->smb1.session, vwv_get16(vwv, 2));
		uint16_t blob_length = vwv_get16(vwv, 3);
		if (blob_length > num_bytes) {
			kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
			return;
		}
		state->ret_blob = data_blob_const(bytes, blob_length);
		NTSTATUS sstatus =
		        cli_session_setup_read_strings(cli, hdr, bytes + blob_length, num_bytes - blob_length);
		if (!NT_STATUS_IS_OK(sstatus)) {
			kloop_req_nterror(req, sstatus);
			return;
		}
	}
	state->status = status;
	if (state->blob.length != 0) {
		sesssetup_blob_next(req);
		return;
	}
	kloop_req_done(req);
}

NTSTATUS cli_sesssetup_blob_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, DATA_BLOB *pblob, uint8_t **pinbuf,
                                 struct iovec **precv_iov)
{
	auto *state = kloop_req_data(req, struct cli_sesssetup_blob_state);
	struct cli_state *cli = state->cli;
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		if (cli != nullptr) {
			hpool_free(cli->smb2.session);
			cli->smb2.session = nullptr;
			cli_state_set_uid(cli, 0);
		}
		return status;
	}
	*pinbuf = static_cast<uint8_t *>(hpool_steal(mem_ctx, state->inbuf));
	*precv_iov = static_cast<struct iovec *>(hpool_steal(mem_ctx, state->recv_iov));
	state->inbuf = nullptr;
	state->recv_iov = nullptr;
	*pblob = state->ret_blob;
	return state->status;
}

// ---- the exchange ----

struct cli_session_setup_gensec_state {
	struct kloop_context *ev;
	// null once the caller freed it (cli_slot_watch): a local step (the
	// security context's update) may end after that
	struct cli_state *cli;
	struct auth_generic_state *auth_generic;
	bool is_anonymous;
	DATA_BLOB blob_in;
	uint8_t *inbuf;
	struct iovec *recv_iov;
	DATA_BLOB blob_out;
	bool local_ready;
	bool remote_ready;
	DATA_BLOB session_key;
};

int gensec_state_destructor(struct cli_session_setup_gensec_state *state)
{
	hpool_free(state->auth_generic);
	state->auth_generic = nullptr;
	data_blob_clear_free(&state->session_key);
	return 0;
}

void gensec_local_step(struct kloop_req *req);
void gensec_local_done(struct kloop_req *subreq);
void gensec_remote_step(struct kloop_req *req);
void gensec_remote_done(struct kloop_req *subreq);
void gensec_ready(struct kloop_req *req);

void gensec_local_step(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct cli_session_setup_gensec_state);
	if (state->local_ready) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	struct kloop_req *subreq =
	        gensec_update_send(state, state->ev, state->auth_generic->gensec_security, state->blob_in);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, gensec_local_done, req);
}

void gensec_local_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_session_setup_gensec_state);
	NTSTATUS status = gensec_update_recv(subreq, state, &state->blob_out);
	hpool_free(subreq);
	state->blob_in = data_blob_null;
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (NT_STATUS_IS_OK(status))
		state->local_ready = true;
	if (state->local_ready && state->remote_ready) {
		gensec_ready(req);
		return;
	}
	gensec_remote_step(req);
}

void gensec_remote_step(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct cli_session_setup_gensec_state);
	if (state->remote_ready) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	if (state->cli == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	struct kloop_req *subreq = cli_sesssetup_blob_send(state, state->ev, state->cli, state->blob_out);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, gensec_remote_done, req);
}

// The server's answer to our blob: its blob goes to the next local step,
// an OK ends the server's side (and, for a guest session, ours: a guest
// proves nothing). The reply (inbuf or recv_iov) is kept on state for the
// signature check of gensec_ready.
void gensec_remote_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_session_setup_gensec_state);
	struct cli_state *cli = state->cli;
	hpool_free(state->inbuf);
	state->inbuf = nullptr;
	hpool_free(state->recv_iov);
	state->recv_iov = nullptr;
	NTSTATUS status = cli_sesssetup_blob_recv(subreq, state, &state->blob_in, &state->inbuf, &state->recv_iov);
	hpool_free(subreq);
	data_blob_free(&state->blob_out);
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (cli == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	if (NT_STATUS_IS_OK(status)) {
		struct smbXcli_session *session = is_smb2(cli) ? cli->smb2.session : cli->smb1.session;
		if (session != nullptr && smbXcli_session_is_guest(session)) {
			// A guest session has nothing left to prove.
			state->blob_in = data_blob_null;
			state->local_ready = true;
		}
		state->remote_ready = true;
	}
	if (state->local_ready && state->remote_ready) {
		gensec_ready(req);
		return;
	}
	gensec_local_step(req);
}

// Both sides are done: the session key of the security context starts
// signing. Over SMB1 the setup's own reply is the first signed one and
// must pass; over SMB2 smb2cli_session_set_session_key checks the final
// reply's signature. An anonymous session has no key and signs nothing.
// A blob left on either side is a protocol error (INVALID_NETWORK_RESPONSE).
void gensec_ready(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct cli_session_setup_gensec_state);
	struct cli_state *cli = state->cli;
	struct gensec_security *gensec = state->auth_generic->gensec_security;

	if (cli == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	if (state->blob_in.length != 0 || state->blob_out.length != 0) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	if (cli->server_domain[0] == '\0') {
		const char *domain = gensec_ntlmssp_server_domain(gensec);
		if (domain != nullptr) {
			char *copy = hpool_strdup(cli, domain);
			if (kloop_req_nomem(copy, req))
				return;
			hpool_free(cli->server_domain);
			cli->server_domain = copy;
		}
	}
	if (state->is_anonymous) {
		kloop_req_done(req);
		return;
	}
	NTSTATUS status = gensec_session_key(gensec, state, &state->session_key);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (!is_smb2(cli)) {
		status = smb1cli_session_set_session_key(cli->smb1.session, state->session_key);
		if (!NT_STATUS_IS_OK(status)) {
			kloop_req_nterror(req, status);
			return;
		}
		if (smb1cli_conn_activate_signing(cli->conn, state->session_key, data_blob_null) &&
		    !smb1cli_conn_check_signing(cli->conn, state->inbuf, 1)) {
			kloop_req_nterror(req, NT_STATUS_ACCESS_DENIED);
			return;
		}
	} else {
		status = smb2cli_session_set_session_key(cli->smb2.session, state->session_key, state->recv_iov);
		if (!NT_STATUS_IS_OK(status)) {
			kloop_req_nterror(req, status);
			return;
		}
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *korvi::libsmb::cli_session_setup_gensec_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                               struct cli_state *cli, const char *user,
                                                               const char *pass, const char *domain, int krb5_state,
                                                               const char *target_service, const char *target_hostname,
                                                               const char *target_principal,
                                                               const char *ccache_name) noexcept
{
	struct cli_session_setup_gensec_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_session_setup_gensec_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	hpool_set_destructor(state, gensec_state_destructor);
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);

	bool use_spnego_principal = lp_client_use_spnego_principal();
	if ((user == nullptr || user[0] == '\0') && pass != nullptr && pass[0] == '\0')
		pass = nullptr;

	NTSTATUS status = auth_generic_client_prepare(state, &state->auth_generic);
	if (!NT_STATUS_IS_OK(status)) {
		return nterror_posted(req, ev, status, __location__);
	}
	struct gensec_security *gensec = state->auth_generic->gensec_security;
	gensec_want_feature(gensec, GENSEC_FEATURE_SESSION_KEY);
	if (cli->use_ccache) {
		gensec_want_feature(gensec, GENSEC_FEATURE_NTLM_CCACHE);
		if (pass != nullptr && pass[0] == '\0')
			pass = nullptr;
	}
	auth_generic_set_username(state->auth_generic, user);
	auth_generic_set_domain(state->auth_generic, domain);
	struct cli_credentials *creds = state->auth_generic->credentials;

	if (cli->pw_nt_hash) {
		struct samr_Password nt_hash;
		if (pass == nullptr ||
		    strhex_to_str(reinterpret_cast<char *>(nt_hash.hash), sizeof(nt_hash.hash), pass, strlen(pass)) !=
		            sizeof(nt_hash.hash) ||
		    strlen(pass) != 2 * sizeof(nt_hash.hash)) {
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
		}
		bool ok = cli_credentials_set_nt_hash(creds, &nt_hash, OBTAINED_SPECIFIED);
		memset(&nt_hash, 0, sizeof(nt_hash));
		if (!ok) {
			return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
		}
	} else {
		auth_generic_set_password(state->auth_generic, pass);
	}

	cli_credentials_set_kerberos_state(creds, static_cast<enum credentials_use_kerberos>(krb5_state));
	if (krb5_state == KERBEROS_DISABLED)
		use_spnego_principal = false;

	if (ccache_name != nullptr) {
		// The ticket a password kinit fetched for this setup; the
		// process's default cache is not touched.
		struct loadparm_context *lp_ctx = loadparm_init_kx3(state, loadparm_kx3_helpers());
		const char *error_string = nullptr;
		if (lp_ctx == nullptr ||
		    cli_credentials_set_ccache(creds, lp_ctx, ccache_name, OBTAINED_SPECIFIED, &error_string) != 0) {
			DEBUG(1, ("Failed to use the fetched ticket: %s\n", error_string ? error_string : "no memory"));
			return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
		}
	}

	if (target_service != nullptr) {
		status = gensec_set_target_service(gensec, target_service);
		if (!NT_STATUS_IS_OK(status)) {
			return nterror_posted(req, ev, status, __location__);
		}
	}
	if (target_hostname != nullptr) {
		status = gensec_set_target_hostname(gensec, target_hostname);
		if (!NT_STATUS_IS_OK(status)) {
			return nterror_posted(req, ev, status, __location__);
		}
	}
	if (target_principal != nullptr) {
		status = gensec_set_target_principal(gensec, target_principal);
		if (!NT_STATUS_IS_OK(status)) {
			return nterror_posted(req, ev, status, __location__);
		}
		use_spnego_principal = false;
	} else if (target_service != nullptr && target_hostname != nullptr) {
		use_spnego_principal = false;
	}
	if (use_spnego_principal) {
		const DATA_BLOB *b = smbXcli_conn_server_gss_blob(cli->conn);
		if (b != nullptr)
			state->blob_in = *b;
	}
	state->is_anonymous = cli_credentials_is_anonymous(creds);

	status = auth_generic_client_start(state->auth_generic, OID_SPNEGO);
	if (!NT_STATUS_IS_OK(status)) {
		return nterror_posted(req, ev, status, __location__);
	}

	if (is_smb2(cli)) {
		struct smbXcli_session *session = smbXcli_session_create(cli, cli->conn);
		if (kloop_req_nomem(session, req))
			return kloop_req_post(req, ev);
		hpool_free(cli->smb2.session);
		cli->smb2.session = session;
	}

	gensec_local_step(req);
	if (!kloop_req_is_in_progress(req))
		return kloop_req_post(req, ev);
	return req;
}

NTSTATUS korvi::libsmb::cli_session_setup_gensec_recv(struct kloop_req *req) noexcept
{
	auto *state = kloop_req_data(req, struct cli_session_setup_gensec_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		if (state->cli != nullptr)
			cli_state_set_uid(state->cli, 0);
		return status;
	}
	return NT_STATUS_OK;
}

// ---- principal choice ----

char *cli_session_setup_get_principal(HPOOL_CTX *mem_ctx, const char *spnego_principal, const char *remote_name,
                                      const char *dest_realm) noexcept
{
	if (!lp_client_use_spnego_principal() ||
	    (spnego_principal != nullptr && strequal(spnego_principal, kPlaceholderPrincipal)))
		spnego_principal = nullptr;
	if (spnego_principal != nullptr) {
		DEBUG(3, ("cli_session_setup_spnego: using spnego provided principal %s\n", spnego_principal));
		return hpool_strdup(mem_ctx, spnego_principal);
	}
	if (remote_name == nullptr || is_ipaddress(remote_name) || strequal(remote_name, "*SMBSERVER"))
		return nullptr;
	DEBUG(3, ("cli_session_setup_spnego: using target hostname not SPNEGO principal\n"));
	char *principal;
	if (dest_realm != nullptr) {
		char *realm = hpool_strdup_upper(scratch_ctx(), dest_realm);
		if (realm == nullptr)
			return nullptr;
		principal = hpool_asprintf(mem_ctx, "cifs/%s@%s", remote_name, realm);
		hpool_free(realm);
	} else {
		principal = kerberos_get_principal_from_service_hostname(mem_ctx, "cifs", remote_name, lp_realm());
	}
	DEBUG(3, ("cli_session_setup_spnego: guessed server principal=%s\n", principal ? principal : "<null>"));
	return principal;
}

// ---- the SPNEGO step ----

namespace {

std::atomic<unsigned> g_ccache_serial{0};

struct cli_session_setup_spnego_state {
	struct kloop_context *ev;
	struct cli_state *cli; // null once the caller freed it (cli_slot_watch)
	const char *target_hostname;
	const char *user;
	const char *account;
	const char *pass;
	const char *user_domain;
	const char *dest_realm;
	ADS_STATUS result;
	char *ccache_name; // private memory cache of a password kinit
};

void spnego_drop_ccache(struct cli_session_setup_spnego_state *state)
{
	if (state->ccache_name != nullptr) {
		// Logged by the call; a memory cache it could not destroy (no
		// Kerberos context to be had) goes with the process.
		(void)ads_kdestroy(state->ccache_name);
		hpool_free(state->ccache_name);
		state->ccache_name = nullptr;
	}
}

int spnego_state_destructor(struct cli_session_setup_spnego_state *state)
{
	spnego_drop_ccache(state);
	return 0;
}

void spnego_krb5_done(struct kloop_req *subreq);
void spnego_ntlmssp_done(struct kloop_req *subreq);

bool spnego_start_ntlmssp(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct cli_session_setup_spnego_state);
	struct kloop_req *subreq = cli_session_setup_gensec_send(state, state->ev, state->cli, state->account,
	                                                         state->pass, state->user_domain, KERBEROS_DISABLED,
	                                                         "cifs", state->target_hostname, nullptr, nullptr);
	if (kloop_req_nomem(subreq, req))
		return false;
	kloop_req_set_callback(subreq, spnego_ntlmssp_done, req);
	return true;
}

void spnego_krb5_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_session_setup_spnego_state);
	NTSTATUS status = cli_session_setup_gensec_recv(subreq);
	hpool_free(subreq);
	spnego_drop_ccache(state);
	state->result = ads_build_nt_error(ENUM_ADS_ERROR_NT, status);
	if (!NT_STATUS_IS_OK(status) && state->cli != nullptr && state->cli->fallback_after_kerberos) {
		spnego_start_ntlmssp(req);
		return;
	}
	kloop_req_done(req);
}

void spnego_ntlmssp_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_session_setup_spnego_state);
	NTSTATUS status = cli_session_setup_gensec_recv(subreq);
	hpool_free(subreq);
	state->result = ads_build_nt_error(ENUM_ADS_ERROR_NT, status);
	kloop_req_done(req);
}

// Kerberos when the server offers it, a user is given and the connection
// asks for Kerberos (with a password, after a kinit into a memory cache
// private to this setup); NTLMSSP otherwise, and after a failed Kerberos
// attempt when fallback_after_kerberos is set. The outcome is an
// ADS_STATUS in state->result: the request itself fails only for want of
// memory. user, pass and user_domain must outlive the request.
struct kloop_req *cli_session_setup_spnego_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                const char *user, const char *pass, const char *user_domain)
{
	struct cli_session_setup_spnego_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_session_setup_spnego_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	state->user = user;
	state->pass = pass;
	state->user_domain = user_domain;
	hpool_set_destructor(state, spnego_state_destructor);
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);

	state->dest_realm = cli_state_remote_realm(cli);
	char *account = hpool_strdup(state, user);
	if (kloop_req_nomem(account, req))
		return kloop_req_post(req, ev);
	if (char *at = strchr(account, '@'))
		*at = '\0';
	state->account = account;
	state->target_hostname = smbXcli_conn_remote_name(cli->conn);
	const DATA_BLOB *server_blob = smbXcli_conn_server_gss_blob(cli->conn);
	DATA_BLOB blob = server_blob != nullptr ? *server_blob : data_blob_null;

	DEBUG(3, ("Doing spnego session setup (blob length=%lu)\n", (unsigned long)blob.length));

	if (blob.length == 0) {
		DEBUG(3, ("server didn't supply a full spnego negprot\n"));
		if (!spnego_start_ntlmssp(req))
			return kloop_req_post(req, ev);
		return req;
	}

	char *oids[20];
	char *principal = nullptr;
	if (!spnego_parse_negTokenInit(state, blob, oids, &principal, nullptr) || oids[0] == nullptr) {
		state->result = ads_build_nt_error(ENUM_ADS_ERROR_NT, NT_STATUS_INVALID_PARAMETER);
		kloop_req_done(req);
		return kloop_req_post(req, ev);
	}
	for (int i = 0; oids[i] != nullptr; i++) {
		DEBUG(3, ("got OID=%s\n", oids[i]));
		if (strcmp(oids[i], OID_KERBEROS5_OLD) == 0 || strcmp(oids[i], OID_KERBEROS5) == 0)
			cli->got_kerberos_mechanism = true;
		hpool_free(oids[i]);
	}
	DEBUG(3, ("got principal=%s\n", principal ? principal : "<null>"));

	if (user[0] != '\0' && cli->got_kerberos_mechanism && cli->use_kerberos) {
		char *tmp =
		        cli_session_setup_get_principal(state, principal, state->target_hostname, state->dest_realm);
		hpool_free(principal);
		principal = tmp;

		if (pass != nullptr && pass[0] != '\0') {
			// A private memory cache: the ticket reaches this setup's
			// security context only, never the process's default cache.
			state->ccache_name = hpool_asprintf(state, "MEMORY:cliconnect.%d.%u", int(getpid()),
			                                    g_ccache_serial.fetch_add(1));
			if (kloop_req_nomem(state->ccache_name, req))
				return kloop_req_post(req, ev);
			int ret = kerberos_kinit_password(user, pass, 0, state->ccache_name);
			if (ret != 0) {
				ADS_STATUS krb = ads_build_error(ENUM_ADS_ERROR_KRB5, ret, 0);
				DEBUG(0, ("Kinit for %s to access %s failed: %s\n", user,
				          principal ? principal : "<null>", ads_errstr(krb)));
				hpool_free(principal);
				spnego_drop_ccache(state);
				if (cli->fallback_after_kerberos) {
					if (!spnego_start_ntlmssp(req))
						return kloop_req_post(req, ev);
					return req;
				}
				state->result = krb;
				kloop_req_done(req);
				return kloop_req_post(req, ev);
			}
		}

		if (principal != nullptr) {
			struct kloop_req *subreq = cli_session_setup_gensec_send(
			        state, ev, cli, state->account, pass, user_domain, KERBEROS_REQUIRED, "cifs",
			        state->target_hostname, principal, state->ccache_name);
			hpool_free(principal);
			if (kloop_req_nomem(subreq, req))
				return kloop_req_post(req, ev);
			kloop_req_set_callback(subreq, spnego_krb5_done, req);
			return req;
		}
	} else {
		hpool_free(principal);
	}

	if (!spnego_start_ntlmssp(req))
		return kloop_req_post(req, ev);
	return req;
}

ADS_STATUS cli_session_setup_spnego_recv(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct cli_session_setup_spnego_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return ads_build_nt_error(ENUM_ADS_ERROR_NT, status);
	return state->result;
}

// ---- the chooser ----

struct cli_session_setup_state {
	struct cli_state *cli; // unwatched: read by the send alone
	char *user;
	int kind; // which sub-request runs
};

enum {
	kNone,
	kLanman2,
	kSpnego,
	kGuest,
	kPlain,
	kNt1
};

void cli_session_setup_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_session_setup_state);
	NTSTATUS status;
	switch (state->kind) {
	case kLanman2:
		status = cli_session_setup_lanman2_recv(subreq);
		break;
	case kGuest:
		status = cli_session_setup_guest_recv(subreq);
		break;
	case kPlain:
		status = cli_session_setup_plain_recv(subreq);
		break;
	case kNt1:
		status = cli_session_setup_nt1_recv(subreq);
		if (!NT_STATUS_IS_OK(status))
			DEBUG(3, ("cli_session_setup: NT1 session setup failed: %s\n", nt_errstr(status)));
		break;
	case kSpnego: {
		ADS_STATUS result = cli_session_setup_spnego_recv(subreq);
		status = ads_ntstatus(result);
		if (!NT_STATUS_IS_OK(status))
			DEBUG(3, ("SPNEGO login failed: %s\n", ads_errstr(result)));
		break;
	}
	default:
		status = NT_STATUS_INTERNAL_ERROR;
		break;
	}
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

// Chooses the session setup that the protocol and the server's security
// mode call for: none below LANMAN1 (done at once), LANMAN2 below NT1,
// SPNEGO over SMB2 or extended security, guest for an empty user, plain
// text at share level (the password belongs to the tree connect) or for a
// server that takes no encrypted password, NT1 otherwise. A password that
// would go out as LM or plain text against 'client lanman auth' or
// 'client plaintext auth' fails the request with ACCESS_DENIED before
// anything is sent. A "DOMAIN\\user" (or "/", or the separator) names its
// workgroup, upper-cased.
struct kloop_req *session_setup_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                     const char *user, const char *pass, int passlen, const char *ntpass, int ntpasslen,
                                     const char *workgroup, bool pass_is_text)
{
	struct cli_session_setup_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_session_setup_state);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	uint16_t sec_mode = smb1cli_conn_server_security_mode(cli->conn);
	if (pass == nullptr)
		pass = "";
	if (passlen < 0)
		passlen = 0;
	if (ntpasslen < 0)
		ntpasslen = 0;

	state->user = hpool_strdup(state, user != nullptr ? user : "");
	if (kloop_req_nomem(state->user, req))
		return kloop_req_post(req, ev);
	char *p = strchr(state->user, '\\');
	if (p == nullptr)
		p = strchr(state->user, '/');
	if (p == nullptr) {
		const char *sep = lp_nssgate_separator();
		if (sep != nullptr && sep[0] != '\0')
			p = strchr(state->user, sep[0]);
	}
	if (p != nullptr) {
		*p = '\0';
		if (!strupper_m(state->user)) {
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
		}
		workgroup = state->user;
		user = p + 1;
	} else {
		user = state->user;
		if (workgroup == nullptr)
			workgroup = "";
	}

	bool ready_response = !pass_is_text && passlen == 24;
	enum protocol_types proto = smbXcli_conn_protocol(cli->conn);
	struct kloop_req *subreq = nullptr;

	if (proto < PROTOCOL_LANMAN1) {
		kloop_req_done(req);
		return kloop_req_post(req, ev);
	}
	if (proto < PROTOCOL_NT1) {
		if (!lp_client_lanman_auth() && !ready_response && pass[0] != '\0') {
			DEBUG(1, ("Server requested LM password but 'client lanman auth = no' or 'client ntlmv2 auth = "
			          "yes'\n"));
			return nterror_posted(req, ev, NT_STATUS_ACCESS_DENIED, __location__);
		}
		if (!(sec_mode & SEC_ENCRYPT) && !lp_client_plaintext_auth() && pass[0] != '\0') {
			DEBUG(1, ("Server requested PLAINTEXT password but 'client plaintext auth = no' or 'client "
			          "ntlmv2 auth = yes'\n"));
			return nterror_posted(req, ev, NT_STATUS_ACCESS_DENIED, __location__);
		}
		state->kind = kLanman2;
		subreq = cli_session_setup_lanman2_send(state, ev, cli, user, pass, size_t(passlen), workgroup,
		                                        pass_is_text);
	} else if (proto >= PROTOCOL_SMB2_02 || (smb1cli_conn_capabilities(cli->conn) & CAP_EXTENDED_SECURITY)) {
		state->kind = kSpnego;
		subreq = cli_session_setup_spnego_send(state, ev, cli, user, pass, workgroup);
	} else if (user[0] == '\0') {
		state->kind = kGuest;
		subreq = cli_session_setup_guest_send(state, ev, cli);
	} else if (!(sec_mode & SEC_USER)) {
		// Share level: the password belongs to the tree connect.
		state->kind = kPlain;
		subreq = cli_session_setup_plain_send(state, ev, cli, user, "", workgroup);
	} else if (!(sec_mode & SEC_ENCRYPT)) {
		if (!lp_client_plaintext_auth() && pass[0] != '\0') {
			DEBUG(1, ("Server requested PLAINTEXT password but 'client plaintext auth = no' or 'client "
			          "ntlmv2 auth = yes'\n"));
			return nterror_posted(req, ev, NT_STATUS_ACCESS_DENIED, __location__);
		}
		state->kind = kPlain;
		subreq = cli_session_setup_plain_send(state, ev, cli, user, pass, workgroup);
	} else if (lp_client_ntlmv2_auth() && lp_client_use_spnego()) {
		DEBUG(1, ("Server does not support EXTENDED_SECURITY  but 'client use spnego = yes and 'client "
		          "ntlmv2 auth = yes'\n"));
		return nterror_posted(req, ev, NT_STATUS_ACCESS_DENIED, __location__);
	} else {
		state->kind = kNt1;
		subreq = cli_session_setup_nt1_send(state, ev, cli, user, pass, size_t(passlen), ntpass,
		                                    size_t(ntpasslen), workgroup, pass_is_text);
	}
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_session_setup_done, req);
	return req;
}

} // namespace

struct kloop_req *cli_session_setup_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                         const char *user, const char *pass, int passlen, const char *ntpass,
                                         int ntpasslen, const char *workgroup) noexcept
{
	return session_setup_send(mem_ctx, ev, cli, user, pass, passlen, ntpass, ntpasslen, workgroup, false);
}

NTSTATUS cli_session_setup_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_session_setup(struct cli_state *cli, const char *user, const char *pass, int passlen, const char *ntpass,
                           int ntpasslen, const char *workgroup) noexcept
{
	return run_blocking(
	        cli->conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return cli_session_setup_send(frame, ev, cli, user, pass, passlen, ntpass, ntpasslen,
		                                      workgroup);
	        },
	        cli_session_setup_recv);
}

struct kloop_req *korvi::libsmb::cli_session_setup_password_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                 struct cli_state *cli, const char *user,
                                                                 const char *pass, const char *workgroup) noexcept
{
	size_t pass_len = pass != nullptr ? strlen(pass) : 0;
	// The setup takes the length as an int: a longer password is refused,
	// never cut (a cut length would send another password, or none).
	if (pass_len >= INT_MAX) {
		struct cli_session_setup_state *state;
		struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_session_setup_state);
		return req != nullptr ? nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__) : nullptr;
	}
	int passlen = pass != nullptr ? int(pass_len) + 1 : 0;
	if (pass == nullptr)
		pass = "";
	return session_setup_send(mem_ctx, ev, cli, user, pass, passlen, pass, passlen, workgroup, true);
}

NTSTATUS korvi::libsmb::cli_session_setup_password(struct cli_state *cli, const char *user, const char *pass,
                                                   const char *workgroup) noexcept
{
	return run_blocking(
	        cli->conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return cli_session_setup_password_send(frame, ev, cli, user, pass, workgroup);
	        },
	        cli_session_setup_recv);
}
