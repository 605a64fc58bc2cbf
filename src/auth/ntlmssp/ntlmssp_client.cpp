// The NTLMSSP client: NEGOTIATE, then the AUTHENTICATE answer to the
// server's CHALLENGE with responses from the credentials, the client AV
// pairs, the final session key and the MIC.
#include "ndr/typed_fn.h"
#include "auth/ntlmssp/ntlmssp_private.h"

#include <korvi/debug.h>
#include <korvi/hresult.h>
#include <korvi/ndr.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/status.h>
#include <korvi/util_string.h>

#include <cstring>

#include "auth/credentials_internal.h"
#include "auth/seam.h"
#include "os/narrow.h"


#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH
namespace korvi::auth::ntlmssp {

namespace {

const ccache_hook *g_ccache = nullptr;

bool opt(struct gensec_security *g, const char *name, bool def)
{
	return gensec_setting_bool(g->settings, "ntlmssp_client", name, def);
}

NTSTATUS keep_copy(HPOOL_CTX *ctx, DATA_BLOB *dst, const DATA_BLOB *src)
{
	*dst = data_blob_hpool(ctx, src->data, src->length);
	return dst->length == src->length ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
}

// Inserts a pair before the end marker.
void insert_av(struct AV_PAIR_LIST *list, const struct AV_PAIR *pair)
{
	struct AV_PAIR eol = list->pair[list->count - 1];
	list->pair[list->count - 1] = *pair;
	list->pair[list->count] = eol;
	list->count++;
}

NTSTATUS client_av_pairs(struct gensec_security *g, struct ntlmssp_state *state, HPOOL_CTX *tmp, DATA_BLOB *target_info,
                         NTTIME *server_timestamp, bool *have_timestamp)
{
	enum ndr_err_code err = ndr_pull_struct_blob(target_info, state, &state->server_av_pairs,
	                                             korvi::ndr::pull_fn<ndr_pull_AV_PAIR_LIST>);
	if (err != NDR_ERR_SUCCESS) {
		return ndr_map_error2ntstatus(err);
	}
	uint32_t count = state->server_av_pairs.count;
	struct AV_PAIR_LIST *list = &state->client_av_pairs;
	list->pair = hpool_zero_array(state, struct AV_PAIR, (size_t)count + 4);
	if (list->pair == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (count != 0) {
		memcpy(list->pair, state->server_av_pairs.pair, count * sizeof(struct AV_PAIR));
	}
	list->count = count;
	if (ndr_ntlmssp_find_av(list, MsvAvEOL) == nullptr || list->pair[count - 1].AvId != MsvAvEOL) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct AV_PAIR *ts = ndr_ntlmssp_find_av(list, MsvAvTimestamp);
	if (ts != nullptr) {
		*server_timestamp = ts->Value.AvTimestamp;
		*have_timestamp = true;
		if ((g->want_features & (GENSEC_FEATURE_SESSION_KEY | GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL)) &&
		    !state->force_old_spnego) {
			struct AV_PAIR *flags = ndr_ntlmssp_find_av(list, MsvAvFlags);
			if (flags == nullptr) {
				struct AV_PAIR p = {};
				p.AvId = MsvAvFlags;
				p.Value.AvFlags = 0;
				insert_av(list, &p);
				flags = ndr_ntlmssp_find_av(list, MsvAvFlags);
			}
			flags->Value.AvFlags |= NTLMSSP_AVFLAG_MIC_IN_AUTHENTICATE_MESSAGE;
			state->new_spnego = true;
		}
	}
	struct AV_PAIR sh = {};
	sh.AvId = MsvAvSingleHost;
	seam::random_bytes(sh.Value.AvSingleHost.token_info.MachineId, 32);
	insert_av(list, &sh);
	struct AV_PAIR cb = {};
	cb.AvId = MsvChannelBindings;
	insert_av(list, &cb);
	const char *service = gensec_get_target_service(g);
	const char *host = gensec_get_target_hostname(g);
	if (service != nullptr && host != nullptr) {
		struct AV_PAIR tn = {};
		tn.AvId = MsvAvTargetName;
		tn.Value.AvTargetName = hpool_asprintf(state, "%s/%s", service, host);
		if (tn.Value.AvTargetName == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		insert_av(list, &tn);
	}
	err = ndr_push_struct_blob(target_info, tmp, list, korvi::ndr::push_fn<ndr_push_AV_PAIR_LIST>);
	if (err != NDR_ERR_SUCCESS) {
		return NT_STATUS_NO_MEMORY;
	}
	return NT_STATUS_OK;
}

// The final step of both paths: keep the key, enter the done state, start
// packet protection.
NTSTATUS client_finish(struct gensec_security *g, struct ntlmssp_state *state, HPOOL_CTX *out_mem_ctx,
                       DATA_BLOB *gensec_ntlmssp_session_key, DATA_BLOB *msg, DATA_BLOB *out)
{
	data_blob_free(&state->negotiate_blob);
	data_blob_clear_free(&state->session_key);
	state->session_key =
	        data_blob_hpool(state, gensec_ntlmssp_session_key->data, gensec_ntlmssp_session_key->length);
	if (state->session_key.length != gensec_ntlmssp_session_key->length) {
		return NT_STATUS_NO_MEMORY;
	}
	DEBUG(3, ("NTLMSSP: Set final flags:\n"));
	debug_ntlmssp_flags(state->neg_flags);
	*out = *msg;
	hpool_steal(out_mem_ctx, out->data);
	*msg = data_blob_null;
	state->expected_command = NTLMSSP_DONE;
	if (gensec_ntlmssp_have_feature(g, GENSEC_FEATURE_SIGN)) {
		NTSTATUS status = ntlmssp_sign_init(state);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(1,
			      ("Could not setup NTLMSSP signing/sealing system (error was: %s)\n", nt_errstr(status)));
			return status;
		}
	}
	return NT_STATUS_OK;
}

NTSTATUS ccache_path(struct ntlmssp_state *state, HPOOL_CTX *tmp, const char *user, const char *domain,
                     const DATA_BLOB *challenge, DATA_BLOB *msg, DATA_BLOB *gensec_ntlmssp_session_key)
{
	if (g_ccache == nullptr || g_ccache->request == nullptr) {
		return NT_STATUS_WRONG_CREDENTIAL_HANDLE;
	}
	struct ccache_blob *blobs = nullptr;
	size_t num = 0;
	HPOOL_CTX *answer = hpool_new(tmp);
	if (answer == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = g_ccache->request(answer, user, domain, challenge, &state->negotiate_blob, &blobs, &num);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(answer);
		return NT_STATUS_WRONG_CREDENTIAL_HANDLE;
	}
	const DATA_BLOB *auth = nullptr, *key = nullptr;
	bool new_spnego = false;
	for (size_t i = 0; i < num; i++) {
		if (strequal(blobs[i].name, "auth_blob")) {
			auth = &blobs[i].blob;
		} else if (strequal(blobs[i].name, "session_key")) {
			key = &blobs[i].blob;
		} else if (strequal(blobs[i].name, "new_spnego")) {
			new_spnego = true;
		}
	}
	if (auth == nullptr || key == nullptr) {
		hpool_free(answer);
		return NT_STATUS_WRONG_CREDENTIAL_HANDLE;
	}
	*gensec_ntlmssp_session_key = data_blob_hpool(tmp, key->data, key->length);
	*msg = data_blob_hpool(tmp, auth->data, auth->length);
	bool ok = gensec_ntlmssp_session_key->length == key->length && msg->length == auth->length;
	data_blob_clear(const_cast<DATA_BLOB *>(key));
	hpool_free(answer);
	if (!ok) {
		return NT_STATUS_NO_MEMORY;
	}
	state->new_spnego = new_spnego;
	return NT_STATUS_OK;
}

} // namespace

void set_ccache_hook(const ccache_hook *hook) noexcept
{
	g_ccache = hook;
}

NTSTATUS gensec_ntlmssp_client_start(struct gensec_security *g) noexcept
{
	NTSTATUS status = gensec_ntlmssp_start(g);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	auto *ctx = (struct gensec_ntlmssp_context *)g->private_data;
	struct ntlmssp_state *state = hpool_zero(ctx, struct ntlmssp_state);
	if (state == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	ctx->ntlmssp_state = state;
	state->role = NTLMSSP_CLIENT;
	state->expected_command = NTLMSSP_INITIAL;

	struct loadparm_context *lp = g->settings->lp_ctx;
	state->unicode = opt(g, "unicode", true);
	state->send_nt_response = opt(g, "send_nt_reponse", true);
	state->lm_response_allowed = lpcfg_client_lanman_auth(lp);
	bool lm_key = opt(g, "lm_key", false);
	state->allow_lm_key = state->lm_response_allowed && (opt(g, "allow_lm_key", false) || lm_key);
	state->ntlmv2_enabled = lpcfg_client_ntlmv2_auth(lp);
	state->force_old_spnego = opt(g, "force_old_spnego", false);

	state->neg_flags = NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_VERSION | NTLMSSP_REQUEST_TARGET;
	state->neg_flags |= state->unicode ? NTLMSSP_NEGOTIATE_UNICODE : NTLMSSP_NEGOTIATE_OEM;
	if (opt(g, "128bit", true))
		state->neg_flags |= NTLMSSP_NEGOTIATE_128;
	if (opt(g, "56bit", false))
		state->neg_flags |= NTLMSSP_NEGOTIATE_56;
	if (lm_key)
		state->neg_flags |= NTLMSSP_NEGOTIATE_LM_KEY;
	if (opt(g, "keyexchange", true))
		state->neg_flags |= NTLMSSP_NEGOTIATE_KEY_EXCH;
	if (opt(g, "alwayssign", true))
		state->neg_flags |= NTLMSSP_NEGOTIATE_ALWAYS_SIGN;
	if (opt(g, "ntlm2", true)) {
		state->neg_flags |= NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY;
	} else {
		state->ntlmv2_enabled = false;
	}
	if (state->ntlmv2_enabled) {
		state->mandatory_flags |= NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY;
		state->lm_response_allowed = false;
		state->allow_lm_key = false;
	}
	if (state->allow_lm_key) {
		state->neg_flags |= NTLMSSP_NEGOTIATE_LM_KEY;
	}
	if (g->want_features & GENSEC_FEATURE_SESSION_KEY) {
		state->neg_flags |= NTLMSSP_NEGOTIATE_SIGN;
	}
	if (g->want_features & GENSEC_FEATURE_SIGN) {
		state->mandatory_flags |= NTLMSSP_NEGOTIATE_SIGN;
		if (g->want_features & GENSEC_FEATURE_LDAP_STYLE) {
			state->seal_with_sign = true;
			state->mandatory_flags |= NTLMSSP_NEGOTIATE_SEAL;
		}
	}
	if (g->want_features & GENSEC_FEATURE_SEAL) {
		state->mandatory_flags |= NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL;
	}
	if (g->want_features & GENSEC_FEATURE_NTLM_CCACHE) {
		state->use_credential_cache = true;
	}
	state->neg_flags |= state->mandatory_flags;
	return NT_STATUS_OK;
}

NTSTATUS gensec_ntlmssp_resume_ccache_start(struct gensec_security *g) noexcept
{
	NTSTATUS status = gensec_ntlmssp_client_start(g);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	struct ntlmssp_state *state = state_of(g);
	state->use_credential_cache = false;
	state->resume_mode = true;
	state->expected_command = NTLMSSP_NEGOTIATE;
	return NT_STATUS_OK;
}

NTSTATUS ntlmssp_client_initial(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, DATA_BLOB in,
                                DATA_BLOB *out) noexcept
{
	(void)in;
	struct ntlmssp_state *state = state_of(g);
	DATA_BLOB version = ntlmssp_version_blob();
	KORVI_BOUND(version.length == 8);
	NTSTATUS status = msrpc_gen(out_mem_ctx, out, "CddAAb", "NTLMSSP", NTLMSSP_NEGOTIATE, state->neg_flags, "", "",
	                            version.data, (int)version.length);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("ntlmssp_client_initial: failed to generate ntlmssp negotiate packet\n"));
		return status;
	}
	status = keep_copy(state, &state->negotiate_blob, out);
	if (!NT_STATUS_IS_OK(status)) {
		data_blob_free(out);
		return status;
	}
	state->expected_command = NTLMSSP_CHALLENGE;
	return NT_STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS gensec_ntlmssp_resume_ccache(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, DATA_BLOB in,
                                      DATA_BLOB *out) noexcept
{
	(void)out_mem_ctx;
	struct ntlmssp_state *state = state_of(g);
	*out = data_blob_null;
	if (in.length == 0) {
		DEBUG(10, ("%s: in.length==%u force_old_spnego!\n", "gensec_ntlmssp_resume_ccache", 0u));
		state->force_old_spnego = true;
		state->neg_flags |= state->mandatory_flags;
		state->mandatory_flags = 0;
		state->expected_command = NTLMSSP_CHALLENGE;
		return NT_STATUS_MORE_PROCESSING_REQUIRED;
	}
	if (in.length > 0xFFFF) {
		DEBUG(1,
		      ("%s: reject large request of length %zu\n", "gensec_ntlmssp_resume_ccache", in.length));
		return NT_STATUS_INVALID_PARAMETER;
	}
	uint32_t type = 0, flags = 0;
	HPOOL_CTX *tmp = hpool_new(state);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	bool ok = msrpc_parse(tmp, &in, "Cdd", "NTLMSSP", &type, &flags);
	hpool_free(tmp);
	if (!ok) {
		DEBUG(1, ("%s: failed to parse NTLMSSP Negotiate of length %zu\n", "gensec_ntlmssp_resume_ccache",
		          in.length));
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (type != NTLMSSP_NEGOTIATE) {
		DEBUG(1, ("%s: no NTLMSSP Negotiate message (length %zu)\n", "gensec_ntlmssp_resume_ccache",
		          in.length));
		return NT_STATUS_INVALID_PARAMETER;
	}
	state->neg_flags = flags;
	DEBUG(3, ("Imported Negotiate flags:\n"));
	debug_ntlmssp_flags(flags);
	state->unicode = (flags & NTLMSSP_NEGOTIATE_UNICODE) != 0;
	if (flags & NTLMSSP_NEGOTIATE_SIGN) {
		g->want_features |= GENSEC_FEATURE_SIGN;
	}
	if (flags & NTLMSSP_NEGOTIATE_SEAL) {
		g->want_features |= GENSEC_FEATURE_SEAL;
	}
	state->mandatory_flags = 0;
	NTSTATUS status = keep_copy(state, &state->negotiate_blob, &in);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	state->expected_command = NTLMSSP_CHALLENGE;
	return NT_STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ntlmssp_client_challenge(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, DATA_BLOB in,
                                  DATA_BLOB *out) noexcept
{
	struct ntlmssp_state *state = state_of(g);
	HPOOL_CTX *tmp = hpool_new(out_mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_OK;
	uint32_t type = 0, chal_flags = 0;
	DATA_BLOB server_domain_blob = data_blob_null;
	if (!msrpc_parse(tmp, &in, "CdBd", "NTLMSSP", &type, &server_domain_blob, &chal_flags)) {
		DEBUG(1, ("Failed to parse the NTLMSSP Challenge: (#1)\n"));
		hpool_free(tmp);
		return NT_STATUS_INVALID_PARAMETER;
	}
	DEBUG(3, ("Got challenge flags:\n"));
	debug_ntlmssp_flags(chal_flags);
	status = ntlmssp_handle_neg_flags(state, chal_flags, "challenge");
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(tmp);
		return status;
	}

	const char *parse_full = state->unicode ? "CdUdbddB" : "CdAdbddB";
	const char *parse_plain = state->unicode ? "CdUdbdd" : "CdAdbdd";
	const char *parse_short = state->unicode ? "CdUdb" : "CdAdb";
	char *server_domain = nullptr;
	DATA_BLOB challenge = data_blob_null, struct_blob = data_blob_null;
	uint32_t unk1 = 0, unk2 = 0;
	bool parsed;
	if (chal_flags & NTLMSSP_NEGOTIATE_TARGET_INFO) {
		parsed = msrpc_parse(tmp, &in, parse_full, "NTLMSSP", &type, &server_domain, &chal_flags, &challenge, 8,
		                     &unk1, &unk2, &struct_blob);
		if (!parsed) {
			DEBUG(1, ("Failed to parse the NTLMSSP Challenge: (#2)\n"));
		}
	} else {
		parsed = msrpc_parse(tmp, &in, parse_plain, "NTLMSSP", &type, &server_domain, &chal_flags, &challenge,
		                     8, &unk1, &unk2);
		if (!parsed) {
			DEBUG(1, ("Failed to parse the NTLMSSP Challenge: (#2)\n"));
			parsed = msrpc_parse(tmp, &in, parse_short, "NTLMSSP", &type, &server_domain, &chal_flags,
			                     &challenge, 8);
			if (!parsed) {
				DEBUG(1, ("Failed to short parse the NTLMSSP Challenge: (#2)\n"));
			}
		}
	}
	if (!parsed) {
		hpool_free(tmp);
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (server_domain != nullptr) {
		state->server_netbios_domain = hpool_steal(state, server_domain);
	}
	if (challenge.length != 8) {
		hpool_free(tmp);
		return NT_STATUS_INVALID_PARAMETER;
	}

	struct cli_credentials *creds = gensec_get_credentials(g);
	if (creds == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_INVALID_PARAMETER;
	}
	bool anonymous = cli_credentials_is_anonymous(creds);
	const char *user = nullptr, *domain = nullptr;
	cli_credentials_get_ntlm_username_domain(creds, tmp, &user, &domain);
	const char *workstation = cli_credentials_get_workstation(creds);
	if (user == nullptr) {
		DEBUG(10, ("User is NULL, returning INVALID_PARAMETER\n"));
		hpool_free(tmp);
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (domain == nullptr) {
		DEBUG(10, ("Domain is NULL, returning INVALID_PARAMETER\n"));
		hpool_free(tmp);
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (workstation == nullptr) {
		DEBUG(10, ("Workstation is NULL, returning INVALID_PARAMETER\n"));
		hpool_free(tmp);
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (anonymous) {
		state->neg_flags |= NTLMSSP_ANONYMOUS;
		state->use_credential_cache = false;
	}
	if (state->use_credential_cache) {
		struct samr_Password *h = cli_credentials_get_nt_hash(creds, tmp);
		if (h != nullptr) {
			explicit_bzero(h, sizeof(*h));
			hpool_free(h);
			state->use_credential_cache = false;
		}
	}

	DATA_BLOB msg = data_blob_null, gensec_ntlmssp_session_key = data_blob_null;
	if (state->use_credential_cache) {
		status = ccache_path(state, tmp, user, domain, &in, &msg, &gensec_ntlmssp_session_key);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(tmp);
			return status;
		}
	} else {
		int flags = 0;
		if (state->neg_flags & NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY)
			flags |= CRED_RESPONSE_NTLM2;
		if (state->ntlmv2_enabled)
			flags |= CRED_RESPONSE_NTLMV2;
		if (state->send_nt_response)
			flags |= CRED_RESPONSE_NTLM;
		if (state->lm_response_allowed)
			flags |= CRED_RESPONSE_LM;

		NTTIME server_ts = 0;
		bool have_ts = false;
		if (struct_blob.length != 0 && !anonymous) {
			status = client_av_pairs(g, state, tmp, &struct_blob, &server_ts, &have_ts);
			if (!NT_STATUS_IS_OK(status)) {
				hpool_free(tmp);
				return status;
			}
		}
		DATA_BLOB lm_response = data_blob_null, nt_response = data_blob_null, lm_session_key = data_blob_null;
		status = cli_credentials_get_ntlm_response(creds, tmp, &flags, challenge,
		                                           have_ts ? &server_ts : nullptr, struct_blob, &lm_response,
		                                           &nt_response, &lm_session_key, &gensec_ntlmssp_session_key);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(tmp);
			return status;
		}
		if (!(flags & CRED_RESPONSE_LM)) {
			state->neg_flags &= ~uint32_t{NTLMSSP_NEGOTIATE_LM_KEY};
		}
		if (!(flags & CRED_RESPONSE_NTLM2)) {
			state->neg_flags &= ~uint32_t{NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY};
		}
		if ((state->neg_flags & NTLMSSP_NEGOTIATE_LM_KEY) && state->allow_lm_key &&
		    lm_session_key.length == 16) {
			DATA_BLOB new_key = data_blob_hpool(tmp, nullptr, 16);
			if (new_key.data == nullptr) {
				hpool_free(tmp);
				return NT_STATUS_NO_MEMORY;
			}
			static const uint8_t zeros[24] = {};
			SMBsesskeygen_lm_sess_key(lm_session_key.data,
			                          lm_response.length == 24 ? lm_response.data : zeros, new_key.data);
			data_blob_clear(&gensec_ntlmssp_session_key);
			gensec_ntlmssp_session_key = new_key;
		}
		DATA_BLOB encrypted_session_key = data_blob_null;
		if (state->neg_flags & NTLMSSP_NEGOTIATE_KEY_EXCH) {
			// RC4 with an empty or short key would send the new key
			// unprotected or fail to make one at all.
			if (gensec_ntlmssp_session_key.length != 16) {
				DEBUG(1, ("NTLMSSP key exchange needs a 16-byte session key, have %zu bytes\n",
				          gensec_ntlmssp_session_key.length));
				hpool_free(tmp);
				return NT_STATUS_INVALID_PARAMETER;
			}
			uint8_t client_key[16];
			seam::random_bytes(client_key, 16);
			encrypted_session_key = data_blob_hpool(tmp, client_key, 16);
			if (encrypted_session_key.data == nullptr) {
				explicit_bzero(client_key, 16);
				hpool_free(tmp);
				return NT_STATUS_NO_MEMORY;
			}
			arcfour_crypt(encrypted_session_key.data, gensec_ntlmssp_session_key.data, 16);
			data_blob_clear(&gensec_ntlmssp_session_key);
			memcpy(gensec_ntlmssp_session_key.data, client_key, 16);
			explicit_bzero(client_key, 16);
		}
		// The message carries each of these behind a 16-bit length.
		if (lm_response.length > UINT16_MAX || nt_response.length > UINT16_MAX ||
		    encrypted_session_key.length > UINT16_MAX || gensec_ntlmssp_session_key.length > UINT16_MAX) {
			data_blob_clear(&gensec_ntlmssp_session_key);
			hpool_free(tmp);
			return NT_STATUS_INVALID_PARAMETER;
		}
		DATA_BLOB version = ntlmssp_version_blob();
		KORVI_BOUND(version.length == 8);
		static const uint8_t zero_mic[NTLMSSP_MIC_SIZE] = {};
		status = msrpc_gen(tmp, &msg, state->unicode ? "CdBBUUUBdbb" : "CdBBAAABdbb", "NTLMSSP", NTLMSSP_AUTH,
		                   lm_response.data, (int)lm_response.length, nt_response.data, (int)nt_response.length,
		                   domain, user, workstation, encrypted_session_key.data,
		                   (int)encrypted_session_key.length, state->neg_flags, version.data, (int)version.length, zero_mic, (int)sizeof(zero_mic));
		if (!NT_STATUS_IS_OK(status)) {
			data_blob_clear(&gensec_ntlmssp_session_key);
			hpool_free(tmp);
			return status;
		}
		if (msg.length < NTLMSSP_MIC_OFFSET + NTLMSSP_MIC_SIZE) {
			data_blob_clear(&gensec_ntlmssp_session_key);
			hpool_free(tmp);
			return NT_STATUS_INTERNAL_ERROR;
		}
		hmac_md5_context ctx;
		uint8_t mic[16];
		KORVI_BOUND(gensec_ntlmssp_session_key.length <= UINT16_MAX);
		hmac_md5_init_limK_to_64(gensec_ntlmssp_session_key.data, (int32_t)gensec_ntlmssp_session_key.length,
		                         &ctx);
		hmac_md5_update(state->negotiate_blob.data, state->negotiate_blob.length, &ctx);
		hmac_md5_update(in.data, in.length, &ctx);
		hmac_md5_update(msg.data, msg.length, &ctx);
		hmac_md5_final(mic, &ctx);
		memcpy(msg.data + NTLMSSP_MIC_OFFSET, mic, NTLMSSP_MIC_SIZE);
		explicit_bzero(&ctx, sizeof(ctx));
	}
	status = client_finish(g, state, out_mem_ctx, &gensec_ntlmssp_session_key, &msg, out);
	data_blob_clear(&gensec_ntlmssp_session_key);
	hpool_free(tmp);
	return status;
}

} // namespace korvi::auth::ntlmssp
