// The NTLMSSP server: the CHALLENGE answer to a NEGOTIATE, and the checks
// of the AUTHENTICATE (format, flags, AV pairs, challenge age, NTLM2
// session security, the password through the authentication context, the
// session key, key exchange and the MIC).
#include "ndr/typed_fn.h"
#include "auth/ntlmssp/ntlmssp_private.h"

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/ndr.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/security.h>
#include <korvi/status.h>
#include <korvi/util_time.h>

#include <cstring>

#include "auth/seam.h"
#include "os/narrow.h"


#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH
namespace korvi::auth::ntlmssp {

namespace {

constexpr uint32_t kChallengeLifetime = 1800;

struct server_auth_state {
	DATA_BLOB user_session_key;
	DATA_BLOB lm_session_key;
	DATA_BLOB encrypted_session_key;
	bool ntlm2_session;
	uint8_t session_nonce[16];
};

bool sopt(struct gensec_security *g, const char *name, bool def)
{
	return gensec_setting_bool(g->settings, "ntlmssp_server", name, def);
}

const char *ntlmssp_target_name(struct ntlmssp_state *state, uint32_t neg_flags, uint32_t *chal_flags)
{
	if (!(neg_flags & NTLMSSP_REQUEST_TARGET)) {
		return "";
	}
	*chal_flags |= NTLMSSP_NEGOTIATE_TARGET_INFO | NTLMSSP_REQUEST_TARGET;
	if (state->server_standalone) {
		*chal_flags |= NTLMSSP_TARGET_TYPE_SERVER;
		return state->server_netbios_name;
	}
	*chal_flags |= NTLMSSP_TARGET_TYPE_DOMAIN;
	return state->server_netbios_domain;
}

const char *nz(const char *s)
{
	return s != nullptr ? s : "";
}

NTSTATUS compare_av_pairs(struct ntlmssp_state *state, const struct AV_PAIR_LIST *client)
{
	const char *fn = "ntlmssp_server_preauth";
	if (client->count < state->server_av_pairs.count) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	for (uint32_t i = 0; i < state->server_av_pairs.count; i++) {
		const struct AV_PAIR *sp = &state->server_av_pairs.pair[i];
		if (sp->AvId == MsvAvEOL) {
			continue;
		}
		const struct AV_PAIR *cp = ndr_ntlmssp_find_av(client, sp->AvId);
		if (cp == nullptr) {
			DEBUG(1,
			      ("%s: AvId 0x%x missing foruser=[%s] domain=[%s] workstation=[%s]\n", fn,
			       (unsigned)sp->AvId, nz(state->user), nz(state->domain), nz(state->client_workstation)));
			return NT_STATUS_INVALID_PARAMETER;
		}
		const char *label = nullptr;
		const char *sv = nullptr, *cv = nullptr;
		switch (sp->AvId) {
		case MsvAvNbComputerName:
			label = "AvNbComputerName";
			sv = sp->Value.AvNbComputerName;
			cv = cp->Value.AvNbComputerName;
			break;
		case MsvAvNbDomainName:
			label = "AvNbDomainName";
			sv = sp->Value.AvNbDomainName;
			cv = cp->Value.AvNbDomainName;
			break;
		case MsvAvDnsComputerName:
			label = "AvDnsComputerName";
			sv = sp->Value.AvDnsComputerName;
			cv = cp->Value.AvDnsComputerName;
			break;
		case MsvAvDnsDomainName:
			label = "AvDnsDomainName";
			sv = sp->Value.AvDnsDomainName;
			cv = cp->Value.AvDnsDomainName;
			break;
		case MsvAvDnsTreeName:
			label = "AvDnsTreeName";
			sv = sp->Value.AvDnsTreeName;
			cv = cp->Value.AvDnsTreeName;
			break;
		case MsvAvTimestamp:
			if (sp->Value.AvTimestamp != cp->Value.AvTimestamp) {
				struct timeval ct, st;
				nttime_to_timeval(&ct, cp->Value.AvTimestamp);
				nttime_to_timeval(&st, sp->Value.AvTimestamp);
				struct timeval_buf cb, sb;
				DEBUG(1, ("%s: invalid AvTimestamp got[%s] expect[%s] for user=[%s] domain=[%s] "
				          "workstation=[%s]\n",
				          fn, timeval_str_buf(&ct, false, true, &cb),
				          timeval_str_buf(&st, false, true, &sb), nz(state->user), nz(state->domain),
				          nz(state->client_workstation)));
				return NT_STATUS_INVALID_PARAMETER;
			}
			continue;
		default:
			return NT_STATUS_INTERNAL_ERROR;
		}
		if (sv == nullptr) {
			return NT_STATUS_INTERNAL_ERROR;
		}
		if (cv == nullptr || strcmp(sv, cv) != 0) {
			DEBUG(1,
			      ("%s: invalid %s got[%s] expect[%s] for user=[%s] domain=[%s] workstation=[%s]\n", fn,
			       label, nz(cv), sv, nz(state->user), nz(state->domain), nz(state->client_workstation)));
			return NT_STATUS_INVALID_PARAMETER;
		}
	}
	return NT_STATUS_OK;
}

NTSTATUS ntlmssp_server_preauth(struct gensec_security *g, struct ntlmssp_state *state, struct server_auth_state *as,
                                const DATA_BLOB *request, DATA_BLOB *mic)
{
	const char *fn = "ntlmssp_server_preauth";
	data_blob_clear_free(&state->session_key);
	data_blob_free(&state->lm_response);
	data_blob_free(&state->nt_response);
	state->user = nullptr;
	state->domain = nullptr;
	state->client_workstation = nullptr;

	char *user = nullptr, *domain = nullptr, *workstation = nullptr;
	uint32_t type = 0, flags = 0;
	DATA_BLOB version = data_blob_null;
	*mic = data_blob_null;
	bool ok = msrpc_parse(state, request, state->unicode ? "CdBBUUUBdbb" : "CdBBAAABdbb", "NTLMSSP", &type,
	                      &state->lm_response, &state->nt_response, &domain, &user, &workstation,
	                      &as->encrypted_session_key, &flags, &version, 8, mic, NTLMSSP_MIC_SIZE);
	if (!ok) {
		DEBUG(10, ("ntlmssp_server_auth: failed to parse NTLMSSP (nonfatal):\n"));
		data_blob_free(&version);
		data_blob_free(mic);
		ok = msrpc_parse(state, request, state->unicode ? "CdBBUUUBd" : "CdBBAAABd", "NTLMSSP", &type,
		                 &state->lm_response, &state->nt_response, &domain, &user, &workstation,
		                 &as->encrypted_session_key, &flags);
	}
	if (!ok) {
		DEBUG(10, ("ntlmssp_server_auth: failed to parse NTLMSSP (nonfatal):\n"));
		data_blob_free(&as->encrypted_session_key);
		flags = 0;
		ok = msrpc_parse(state, request, state->unicode ? "CdBBUUU" : "CdBBAAA", "NTLMSSP", &type,
		                 &state->lm_response, &state->nt_response, &domain, &user, &workstation);
	}
	if (!ok) {
		DEBUG(1, ("ntlmssp_server_auth: failed to parse NTLMSSP (tried both formats):\n"));
		DEBUG(2, ("NTLMSSP message of %zu bytes\n", request->length));
		return NT_STATUS_INVALID_PARAMETER;
	}
	state->user = user;
	state->domain = domain;
	state->client_workstation = workstation;
	if (flags != 0) {
		NTSTATUS status = ntlmssp_handle_neg_flags(state, flags, "authenticate");
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
	}
	DEBUG(3, ("Got user=[%s] domain=[%s] workstation=[%s] len1=%lu len2=%lu\n", nz(user), nz(domain),
	          nz(workstation), (unsigned long)state->lm_response.length, (unsigned long)state->nt_response.length));

	if (state->nt_response.length > 24) {
		struct NTLMv2_RESPONSE v2 = {};
		enum ndr_err_code err = ndr_pull_struct_blob(&state->nt_response, as, &v2,
		                                             korvi::ndr::pull_fn<ndr_pull_NTLMv2_RESPONSE>);
		if (err != NDR_ERR_SUCCESS) {
			NTSTATUS status = ndr_map_error2ntstatus(err);
			DEBUG(1, ("%s: failed to parse NTLMv2_RESPONSE of length %zu for user=[%s] domain=[%s] "
			          "workstation=[%s] - %s %s\n",
			          fn, state->nt_response.length, nz(user), nz(domain), nz(workstation),
			          ndr_map_error2string(err), nt_errstr(status)));
			return status;
		}
		const struct AV_PAIR_LIST *cl = &v2.Challenge.AvPairs;
		if (ndr_ntlmssp_find_av(cl, MsvAvEOL) == nullptr) {
			DEBUG(1, ("%s: missing MsvAvEOL for user=[%s] domain=[%s] workstation=[%s]\n", fn, nz(user),
			          nz(domain), nz(workstation)));
			return NT_STATUS_INVALID_PARAMETER;
		}
		const struct AV_PAIR *fl = ndr_ntlmssp_find_av(cl, MsvAvFlags);
		if (fl != nullptr && (fl->Value.AvFlags & NTLMSSP_AVFLAG_MIC_IN_AUTHENTICATE_MESSAGE)) {
			if (mic->length != NTLMSSP_MIC_SIZE) {
				DEBUG(1, ("%s: mic_blob.length[%zu] for user=[%s] domain=[%s] workstation=[%s]\n", fn,
				          mic->length, nz(user), nz(domain), nz(workstation)));
				return NT_STATUS_INVALID_PARAMETER;
			}
			if (request->length <= NTLMSSP_MIC_OFFSET + NTLMSSP_MIC_SIZE) {
				DEBUG(1, ("%s: missing MIC request.length[%u] for user=[%s] domain=[%s] "
				          "workstation=[%s]\n",
				          fn, (unsigned)request->length, nz(user), nz(domain), nz(workstation)));
				return NT_STATUS_INVALID_PARAMETER;
			}
			state->new_spnego = true;
		}
		NTSTATUS status = compare_av_pairs(state, cl);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
	}
	if (seam::now() > state->challenge_expiry) {
		struct timeval tv;
		nttime_to_timeval(&tv, state->challenge_expiry);
		struct timeval_buf tb;
		DEBUG(1, ("%s: challenge invalid (expired %s) for user=[%s] domain=[%s] workstation=[%s]\n", fn,
		          timeval_str_buf(&tv, false, true, &tb), nz(user), nz(domain), nz(workstation)));
		return NT_STATUS_INVALID_PARAMETER;
	}
	if ((state->neg_flags & NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY) && state->lm_response.length == 24 &&
	    state->nt_response.length == 24) {
		as->ntlm2_session = true;
		memcpy(as->session_nonce, state->internal_chal.data, 8);
		memcpy(as->session_nonce + 8, state->lm_response.data, 8);
		md5_context md5;
		uint8_t digest[16];
		MD5Init(&md5);
		MD5Update(&md5, as->session_nonce, 16);
		MD5Final(digest, &md5);
		data_blob_free(&state->lm_response);
		struct auth4_context *actx = g->auth_context;
		if (actx == nullptr || actx->set_challenge_fn == nullptr) {
			DEBUG(1,
			      ("gensec_ntlmssp_server_auth: backend doesn't have facility for challenge to be set\n"));
			return NT_STATUS_NOT_IMPLEMENTED;
		}
		NTSTATUS status = actx->set_challenge_fn(actx, digest, "NTLMSSP callback (NTLM2)");
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(1, ("gensec_ntlmssp_server_auth: failed to set challenge: %s\n", nt_errstr(status)));
			return status;
		}
		state->neg_flags &= ~uint32_t{NTLMSSP_NEGOTIATE_LM_KEY};
	}
	return NT_STATUS_OK;
}

NTSTATUS ntlmssp_server_check_password(struct gensec_security *g, struct gensec_ntlmssp_context *ctx,
                                       struct ntlmssp_state *state, struct server_auth_state *as)
{
	struct auth4_context *actx = g->auth_context;
	struct auth_usersupplied_info info = {};
	info.remote_address = gensec_get_remote_address(g);
	info.client_account_name = state->user;
	info.client_domain_name = state->domain;
	info.workstation_name = state->client_workstation;
	info.lm_response = state->lm_response;
	info.nt_response = state->nt_response;
	info.password_form = PASSWORD_FORM_RESPONSE;
	info.logon_parameters = 0x820;
	NTSTATUS status = NT_STATUS_NOT_IMPLEMENTED;
	if (actx != nullptr && actx->check_password_fn != nullptr) {
		status = actx->check_password_fn(actx, as, &info, &ctx->password_check_info, &as->user_session_key,
		                                 &as->lm_session_key);
	}
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(5, ("%s: Checking NTLMSSP password for %s\\%s failed: %s\n", __location__, nz(state->domain),
		          nz(state->user), nt_errstr(status)));
		return status;
	}
	if (lpcfg_map_to_guest(g->settings->lp_ctx) != 0 && actx->session_info_fn != nullptr) {
		struct auth_session_info *si = nullptr;
		NTSTATUS s = actx->session_info_fn(actx, as, ctx->password_check_info, state->user, 0x4, &si);
		if (NT_STATUS_IS_OK(s) && si != nullptr) {
			if (security_session_user_level(si, nullptr) < SECURITY_USER) {
				state->new_spnego = false;
				state->neg_flags &= ~(NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL);
			}
			hpool_free(si);
		}
	}
	return NT_STATUS_OK;
}

NTSTATUS ntlmssp_server_postauth(struct gensec_security *g, struct ntlmssp_state *state, struct server_auth_state *as,
                                 const DATA_BLOB *request)
{
	DATA_BLOB gensec_ntlmssp_session_key = data_blob_null;
	if (as->ntlm2_session) {
		if (as->user_session_key.length == 16) {
			gensec_ntlmssp_session_key = data_blob_hpool(as, nullptr, 16);
			if (gensec_ntlmssp_session_key.data == nullptr) {
				return NT_STATUS_NO_MEMORY;
			}
			hmac_md5(as->user_session_key.data, as->session_nonce, 16, gensec_ntlmssp_session_key.data);
			DEBUG(10, ("ntlmssp_server_auth: Created NTLM2 session key.\n"));
		} else {
			DEBUG(10, ("ntlmssp_server_auth: Failed to create NTLM2 session key.\n"));
		}
	} else if ((state->neg_flags & NTLMSSP_NEGOTIATE_LM_KEY) &&
	           (state->nt_response.length == 0 || state->nt_response.length == 24)) {
		if (as->lm_session_key.length >= 8) {
			gensec_ntlmssp_session_key = data_blob_hpool(as, nullptr, 16);
			if (gensec_ntlmssp_session_key.data == nullptr) {
				return NT_STATUS_NO_MEMORY;
			}
			static const uint8_t zeros[24] = {};
			SMBsesskeygen_lm_sess_key(state->lm_response.length == 24 ? as->lm_session_key.data : zeros,
			                          state->lm_response.length == 24 ? state->lm_response.data : zeros,
			                          gensec_ntlmssp_session_key.data);
			DEBUG(10, ("ntlmssp_server_auth: Created NTLM session key.\n"));
		} else {
			state->neg_flags &= ~NTLMSSP_NEGOTIATE_LM_KEY;
			DEBUG(10, ("ntlmssp_server_auth: Failed to create NTLM session key.\n"));
		}
	} else if (as->user_session_key.length != 0) {
		gensec_ntlmssp_session_key = as->user_session_key;
		DEBUG(10, ("ntlmssp_server_auth: Using unmodified nt session key.\n"));
		state->neg_flags &= ~uint32_t{NTLMSSP_NEGOTIATE_LM_KEY};
	} else if (as->lm_session_key.length != 0) {
		gensec_ntlmssp_session_key = as->lm_session_key;
		DEBUG(10, ("ntlmssp_server_auth: Using unmodified lm session key.\n"));
		state->neg_flags &= ~NTLMSSP_NEGOTIATE_LM_KEY;
	} else {
		DEBUG(10, ("ntlmssp_server_auth: Failed to create unmodified session key.\n"));
		state->neg_flags &= ~NTLMSSP_NEGOTIATE_LM_KEY;
	}

	if (state->neg_flags & NTLMSSP_NEGOTIATE_KEY_EXCH) {
		if (as->encrypted_session_key.length != 16) {
			DEBUG(1, ("Client-supplied KEY_EXCH session key was of invalid length (%zu)!\n",
			          as->encrypted_session_key.length));
			return NT_STATUS_INVALID_PARAMETER;
		}
		if (gensec_ntlmssp_session_key.length != 16) {
			DEBUG(5, ("server session key is invalid (len == %zu), cannot do KEY_EXCH!\n",
			          gensec_ntlmssp_session_key.length));
			state->session_key = data_blob_hpool(state, gensec_ntlmssp_session_key.data,
			                                     gensec_ntlmssp_session_key.length);
		} else {
			arcfour_crypt(as->encrypted_session_key.data, gensec_ntlmssp_session_key.data, 16);
			state->session_key = data_blob_hpool(state, as->encrypted_session_key.data, 16);
			data_blob_clear(&as->encrypted_session_key);
		}
	} else {
		state->session_key =
		        data_blob_hpool(state, gensec_ntlmssp_session_key.data, gensec_ntlmssp_session_key.length);
	}
	if (state->session_key.length != gensec_ntlmssp_session_key.length) {
		return NT_STATUS_NO_MEMORY;
	}

	if (state->new_spnego) {
		// The backend's key: the keyed hash takes its length as an int32_t.
		int32_t key_len = 0;
		if (!korvi::narrow_to(state->session_key.length, &key_len)) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		hmac_md5_context ctx;
		uint8_t mic[16];
		static const uint8_t zero_mic[16] = {};
		hmac_md5_init_limK_to_64(state->session_key.data, key_len, &ctx);
		hmac_md5_update(state->negotiate_blob.data, state->negotiate_blob.length, &ctx);
		hmac_md5_update(state->challenge_blob.data, state->challenge_blob.length, &ctx);
		hmac_md5_update(request->data, NTLMSSP_MIC_OFFSET, &ctx);
		hmac_md5_update(zero_mic, NTLMSSP_MIC_SIZE, &ctx);
		hmac_md5_update(request->data + NTLMSSP_MIC_OFFSET + NTLMSSP_MIC_SIZE,
		                request->length - NTLMSSP_MIC_OFFSET - NTLMSSP_MIC_SIZE, &ctx);
		hmac_md5_final(mic, &ctx);
		bool same = memcmp(request->data + NTLMSSP_MIC_OFFSET, mic, NTLMSSP_MIC_SIZE) == 0;
		explicit_bzero(mic, sizeof(mic));
		if (!same) {
			DEBUG(1, ("%s: invalid NTLMSSP_MIC for user=[%s] domain=[%s] workstation=[%s]\n",
			          "ntlmssp_server_postauth", nz(state->user), nz(state->domain),
			          nz(state->client_workstation)));
			return NT_STATUS_INVALID_PARAMETER;
		}
	}
	data_blob_free(&state->negotiate_blob);
	data_blob_free(&state->challenge_blob);
	NTSTATUS status = NT_STATUS_OK;
	if (gensec_ntlmssp_have_feature(g, GENSEC_FEATURE_SIGN)) {
		status = ntlmssp_sign_init(state);
	}
	state->expected_command = NTLMSSP_DONE;
	return status;
}

} // namespace

NTSTATUS gensec_ntlmssp_server_start(struct gensec_security *g) noexcept
{
	struct loadparm_context *lp = g->settings->lp_ctx;
	int role = lpcfg_server_role(lp);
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
	state->role = NTLMSSP_SERVER;
	state->expected_command = NTLMSSP_NEGOTIATE;
	state->lm_response_allowed = lpcfg_lanman_auth(lp);
	state->allow_lm_key = state->lm_response_allowed && sopt(g, "allow_lm_key", false);
	state->force_old_spnego = sopt(g, "force_old_spnego", false);
	state->neg_flags = NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_VERSION;
	if (sopt(g, "128bit", true))
		state->neg_flags |= NTLMSSP_NEGOTIATE_128;
	if (sopt(g, "56bit", true))
		state->neg_flags |= NTLMSSP_NEGOTIATE_56;
	if (sopt(g, "keyexchange", true))
		state->neg_flags |= NTLMSSP_NEGOTIATE_KEY_EXCH;
	if (sopt(g, "alwayssign", true))
		state->neg_flags |= NTLMSSP_NEGOTIATE_ALWAYS_SIGN;
	if (sopt(g, "ntlm2", true))
		state->neg_flags |= NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY;
	if (state->allow_lm_key)
		state->neg_flags |= NTLMSSP_NEGOTIATE_LM_KEY;
	if (g->want_features & GENSEC_FEATURE_SESSION_KEY)
		state->neg_flags |= NTLMSSP_NEGOTIATE_SIGN;
	if (g->want_features & GENSEC_FEATURE_SIGN) {
		state->neg_flags |= NTLMSSP_NEGOTIATE_SIGN;
		if (g->want_features & GENSEC_FEATURE_LDAP_STYLE)
			state->seal_with_sign = true;
	}
	if (g->want_features & GENSEC_FEATURE_SEAL)
		state->neg_flags |= NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL;

	state->server_standalone = role == 0;
	const struct gensec_settings *s = g->settings;
	state->server_netbios_name =
	        hpool_strdup(state, s->server_netbios_name ? s->server_netbios_name : nz(lpcfg_netbios_name(lp)));
	state->server_netbios_domain =
	        hpool_strdup(state, s->server_netbios_domain ? s->server_netbios_domain : nz(lpcfg_workgroup(lp)));
	const char *dnsdomain = nz(lpcfg_dnsdomain(lp));
	if (s->server_dns_name != nullptr) {
		state->server_dns_name = hpool_strdup(state, s->server_dns_name);
	} else if (state->server_netbios_name != nullptr) {
		char *lower = strlower_hpool(state, state->server_netbios_name);
		state->server_dns_name = lower == nullptr       ? nullptr
		                         : dnsdomain[0] != '\0' ? hpool_asprintf(state, "%s.%s", lower, dnsdomain)
		                                                : lower;
	}
	state->server_dns_domain = hpool_strdup(state, s->server_dns_domain ? s->server_dns_domain : dnsdomain);
	if (state->server_netbios_name == nullptr || state->server_netbios_domain == nullptr ||
	    state->server_dns_name == nullptr || state->server_dns_domain == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	return NT_STATUS_OK;
}

NTSTATUS gensec_ntlmssp_server_negotiate(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, DATA_BLOB in,
                                         DATA_BLOB *out) noexcept
{
	struct ntlmssp_state *state = state_of(g);
	NTTIME now = seam::now();
	uint32_t neg_flags = 0;
	if (in.length > 0) {
		if (in.length > 0xFFFF) {
			DEBUG(1,
			      ("ntlmssp_server_negotiate: reject large request of length %zu\n", in.length));
			return NT_STATUS_INVALID_PARAMETER;
		}
		uint32_t type = 0;
		HPOOL_CTX *tmp = hpool_new(state);
		if (tmp == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		bool ok = in.length >= 16 && msrpc_parse(tmp, &in, "Cdd", "NTLMSSP", &type, &neg_flags);
		hpool_free(tmp);
		if (!ok) {
			DEBUG(1, ("ntlmssp_server_negotiate: failed to parse NTLMSSP Negotiate of length %zu\n",
			          in.length));
			return NT_STATUS_INVALID_PARAMETER;
		}
		debug_ntlmssp_flags(neg_flags);
	}
	NTSTATUS status = ntlmssp_handle_neg_flags(state, neg_flags, "negotiate");
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	struct auth4_context *actx = g->auth_context;
	if (actx == nullptr || actx->get_challenge_fn == nullptr) {
		DEBUG(1, ("gensec_ntlmssp_server_negotiate: backend doesn't give a challenge\n"));
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	uint8_t cryptkey[8];
	status = actx->get_challenge_fn(actx, cryptkey);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("gensec_ntlmssp_server_negotiate: failed to get challenge: %s\n", nt_errstr(status)));
		return status;
	}
	uint32_t chal_flags = state->neg_flags;
	state->challenge_expiry = now + (NTTIME)kChallengeLifetime * 10000000ULL;
	const char *target = ntlmssp_target_name(state, neg_flags, &chal_flags);
	if (target == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	data_blob_free(&state->internal_chal);
	state->internal_chal = data_blob_hpool(state, cryptkey, 8);
	if (state->internal_chal.data == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	HPOOL_CTX *tmp = hpool_new(out_mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB struct_blob = data_blob_null;
	if (chal_flags & NTLMSSP_NEGOTIATE_TARGET_INFO) {
		uint32_t n = state->force_old_spnego ? 5 : 6;
		struct AV_PAIR *pairs = hpool_zero_array(state, struct AV_PAIR, n);
		if (pairs == nullptr) {
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
		uint32_t i = 0;
		pairs[i].AvId = MsvAvNbDomainName;
		pairs[i++].Value.AvNbDomainName = hpool_strdup(pairs, target);
		pairs[i].AvId = MsvAvNbComputerName;
		pairs[i++].Value.AvNbComputerName = state->server_netbios_name;
		pairs[i].AvId = MsvAvDnsDomainName;
		pairs[i++].Value.AvDnsDomainName = state->server_dns_domain;
		pairs[i].AvId = MsvAvDnsComputerName;
		pairs[i++].Value.AvDnsComputerName = state->server_dns_name;
		if (!state->force_old_spnego) {
			pairs[i].AvId = MsvAvTimestamp;
			pairs[i++].Value.AvTimestamp = now;
		}
		pairs[i++].AvId = MsvAvEOL;
		hpool_free(state->server_av_pairs.pair);
		state->server_av_pairs.count = n;
		state->server_av_pairs.pair = pairs;
		if (pairs[0].Value.AvNbDomainName == nullptr ||
		    ndr_push_struct_blob(&struct_blob, tmp, &state->server_av_pairs,
		                         korvi::ndr::push_fn<ndr_push_AV_PAIR_LIST>) != NDR_ERR_SUCCESS) {
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
	}
	// The target information goes behind a 16-bit length.
	if (struct_blob.length > UINT16_MAX) {
		hpool_free(tmp);
		return NT_STATUS_INVALID_PARAMETER;
	}
	DATA_BLOB version = ntlmssp_version_blob();
	KORVI_BOUND(version.length == 8);
	status = msrpc_gen(out_mem_ctx, out, state->unicode ? "CdUdbddBb" : "CdAdbddBb", "NTLMSSP", NTLMSSP_CHALLENGE,
	                   target, chal_flags, cryptkey, 8, 0, 0, struct_blob.data, (int)struct_blob.length,
	                   version.data, (int)version.length);
	hpool_free(tmp);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	data_blob_free(&state->negotiate_blob);
	data_blob_free(&state->challenge_blob);
	state->negotiate_blob = data_blob_hpool(state, in.data, in.length);
	state->challenge_blob = data_blob_hpool(state, out->data, out->length);
	if (state->negotiate_blob.length != in.length || state->challenge_blob.length != out->length) {
		data_blob_free(out);
		return NT_STATUS_NO_MEMORY;
	}
	state->expected_command = NTLMSSP_AUTH;
	return NT_STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS gensec_ntlmssp_server_auth(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, DATA_BLOB in,
                                    DATA_BLOB *out) noexcept
{
	(void)out_mem_ctx;
	auto *ctx = (struct gensec_ntlmssp_context *)g->private_data;
	struct ntlmssp_state *state = ctx->ntlmssp_state;
	*out = data_blob_null;
	struct server_auth_state *as = hpool_zero(ctx, struct server_auth_state);
	if (as == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB mic = data_blob_null;
	NTSTATUS status = ntlmssp_server_preauth(g, state, as, &in, &mic);
	data_blob_free(&mic);
	if (NT_STATUS_IS_OK(status)) {
		status = ntlmssp_server_check_password(g, ctx, state, as);
	}
	if (NT_STATUS_IS_OK(status)) {
		status = ntlmssp_server_postauth(g, state, as, &in);
	}
	data_blob_clear(&as->user_session_key);
	data_blob_clear(&as->lm_session_key);
	explicit_bzero(as->session_nonce, sizeof(as->session_nonce));
	hpool_free(as);
	return status;
}

NTSTATUS gensec_ntlmssp_session_info(struct gensec_security *g, HPOOL_CTX *mem_ctx,
                                     struct auth_session_info **info) noexcept
{
	auto *ctx = (struct gensec_ntlmssp_context *)g->private_data;
	struct ntlmssp_state *state = ctx->ntlmssp_state;
	uint32_t flags = 0x1;
	if (g->want_features & GENSEC_FEATURE_UNIX_TOKEN) {
		flags |= 0x8;
	}
	struct auth4_context *actx = g->auth_context;
	if (actx == nullptr || actx->session_info_fn == nullptr) {
		DEBUG(0, ("Cannot generate a session_info without the auth_context\n"));
		return NT_STATUS_INTERNAL_ERROR;
	}
	NTSTATUS status = actx->session_info_fn(actx, mem_ctx, ctx->password_check_info, state->user, flags, info);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	if (state->expected_command == NTLMSSP_DONE && state->session_key.length != 0) {
		(*info)->session_key = data_blob_hpool(*info, state->session_key.data, state->session_key.length);
		if ((*info)->session_key.length != state->session_key.length) {
			return NT_STATUS_NO_MEMORY;
		}
	} else {
		(*info)->session_key = data_blob_null;
	}
	return NT_STATUS_OK;
}

} // namespace korvi::auth::ntlmssp
