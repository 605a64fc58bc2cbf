// An in-process netlogon server behind a binding handle: every call is
// unmarshalled from the bytes the client stubs send, answered from a server
// credential chain (netlogon_creds_server_*) and marshalled back. Knobs
// make it an older server, a wrong one or a forgetful one.
#pragma once

#include <gtest/gtest.h>

#include <korvi/dcerpc_binding_handle.h>
#include <korvi/kloop.h>
#include <korvi/ndr.h>
#include <korvi/netlogon_creds.h>
#include <korvi/ntlm.h>
#include <korvi/status.h>

#include <cstring>
#include <vector>

namespace nltest {

struct nl_server {
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct samr_Password pw = {};
	uint32_t server_flags = 0x613FFFFF;
	// Calls the server does not know answer PROCNUM_OUT_OF_RANGE.
	std::vector<uint32_t> unknown_opnums;
	// Authenticate answers ACCESS_DENIED with these flags while offered
	// anything else.
	uint32_t insist_flags = 0;
	bool wrong_server_credential = false;
	bool wrong_reply_authenticator = false;
	uint8_t auth_type = 68;
	uint8_t auth_level = 6;
	NTSTATUS caps_result = NT_STATUS_OK;
	int32_t caps_xor = 0;
	NTSTATUS logon_result = NT_STATUS_OK;
	// the result of the other calls on the chain
	NTSTATUS call_result = NT_STATUS_OK;
	uint32_t timeout_at_call = 0;
	NTSTATUS v6_result = NT_STATUS_OK;
	NTSTATUS transport_error = NT_STATUS_OK;

	struct netr_Credential client_challenge = {},
	                       server_challenge = {{0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58}};
	struct netlogon_creds_CredentialState *creds = nullptr;

	// what the client sent
	std::vector<uint32_t> opnums;
	std::vector<uint32_t> offered_flags;
	uint16_t last_validation_level = 0;
	uint8_t received_pwbuf[516] = {};
	struct samr_Password received_hash = {};
	struct netr_PasswordInfo received_password = {};
	uint32_t timeout = 10000;
	bool oom = false;

	nl_server() { E_md4hash("machine-pw", pw.hash); }
	~nl_server() { hpool_free(mem); }
	nl_server(const nl_server &) = delete;
	nl_server &operator=(const nl_server &) = delete;

	bool knows(uint32_t opnum) const
	{
		for (uint32_t o : unknown_opnums) {
			if (o == opnum) {
				return false;
			}
		}
		return true;
	}
	int count(uint32_t opnum) const
	{
		int n = 0;
		for (uint32_t o : opnums) {
			n += o == opnum;
		}
		return n;
	}

	NTSTATUS step(struct netr_Authenticator *in, struct netr_Authenticator *out)
	{
		NTSTATUS st = netlogon_creds_server_step_check(creds, in, out);
		if (wrong_reply_authenticator) {
			out->cred.data[0] ^= 0xff;
		}
		return st;
	}

	NTSTATUS chained(NTSTATUS step_status)
	{
		timeout_at_call = timeout;
		return NT_STATUS_IS_OK(step_status) ? call_result : step_status;
	}

	uint32_t negotiate(uint32_t offered)
	{
		offered_flags.push_back(offered);
		return offered & server_flags;
	}

	NTSTATUS authenticate(HPOOL_CTX *tmp, const char *account, enum netr_SchannelType type, const char *computer,
	                      struct netr_Credential *cred_in, struct netr_Credential *cred_out, uint32_t flags,
	                      bool *denied)
	{
		*denied = false;
		hpool_free(creds);
		creds = netlogon_creds_server_init(mem, account, computer, type, &client_challenge, &server_challenge,
		                                   &pw, cred_in, cred_out, flags);
		(void)tmp;
		if (creds == nullptr) {
			memset(cred_out, 0, sizeof(*cred_out));
			*denied = true;
			return NT_STATUS_ACCESS_DENIED;
		}
		if (wrong_server_credential) {
			cred_out->data[3] ^= 0x5a;
		}
		return NT_STATUS_OK;
	}

	// false when out of memory (the allocation-failure runs reach here)
	bool fill_sam(HPOOL_CTX *ctx, uint16_t level, union netr_Validation *v)
	{
		struct netr_SamBaseInfo *base = nullptr;
		if (level == 6) {
			v->sam6 = hpool_zero(ctx, struct netr_SamInfo6);
			base = v->sam6 != nullptr ? &v->sam6->base : nullptr;
		} else if (level == 2) {
			v->sam2 = hpool_zero(ctx, struct netr_SamInfo2);
			base = v->sam2 != nullptr ? &v->sam2->base : nullptr;
		} else {
			v->sam3 = hpool_zero(ctx, struct netr_SamInfo3);
			base = v->sam3 != nullptr ? &v->sam3->base : nullptr;
		}
		if (base == nullptr) {
			oom = true;
			return false;
		}
		base->rid = 1104;
		// not constant: see the logon input of the call tests
		memset(base->key.key, 0xA5, 16);
		memset(base->LMSessKey.key, 0x5A, 8);
		base->key.key[1] = 0xB5;
		base->LMSessKey.key[1] = 0x6A;
		if (level != 6) {
			netlogon_creds_encrypt_samlogon_validation(creds, level, v);
		}
		return true;
	}

	void capture_logon(enum netr_LogonInfoClass level, union netr_LogonLevel *logon)
	{
		if (logon != nullptr && logon->password != nullptr &&
		    (level == NetlogonInteractiveInformation || level == NetlogonServiceInformation)) {
			received_password = *logon->password;
		}
	}

	// Answers one call in place; false: a transport-level refusal in *status.
	bool answer(HPOOL_CTX *tmp, uint32_t opnum, void *rv, NTSTATUS *status)
	{
		opnums.push_back(opnum);
		if (!NT_STATUS_IS_OK(transport_error)) {
			*status = transport_error;
			return false;
		}
		if (!knows(opnum)) {
			*status = NT_STATUS_RPC_PROCNUM_OUT_OF_RANGE;
			return false;
		}
		bool denied = false;
		switch (opnum) {
		case NDR_NETR_SERVERREQCHALLENGE: {
			auto *r = static_cast<struct netr_ServerReqChallenge *>(rv);
			client_challenge = *r->in.credentials;
			*r->out.return_credentials = server_challenge;
			r->out.result = NT_STATUS_OK;
			break;
		}
		case NDR_NETR_SERVERAUTHENTICATE: {
			auto *r = static_cast<struct netr_ServerAuthenticate *>(rv);
			offered_flags.push_back(0);
			r->out.result =
			        authenticate(tmp, r->in.account_name, r->in.secure_channel_type, r->in.computer_name,
			                     r->in.credentials, r->out.return_credentials, 0, &denied);
			break;
		}
		case NDR_NETR_SERVERAUTHENTICATE2:
		case NDR_NETR_SERVERAUTHENTICATE3: {
			struct netr_ServerAuthenticate3 r3 = {};
			auto *r2 = static_cast<struct netr_ServerAuthenticate2 *>(rv);
			auto *r = static_cast<struct netr_ServerAuthenticate3 *>(rv);
			bool three = opnum == NDR_NETR_SERVERAUTHENTICATE3;
			if (!three) {
				r3.in.account_name = r2->in.account_name;
				r3.in.secure_channel_type = r2->in.secure_channel_type;
				r3.in.computer_name = r2->in.computer_name;
				r3.in.credentials = r2->in.credentials;
				r3.in.negotiate_flags = r2->in.negotiate_flags;
				r3.out.return_credentials = r2->out.return_credentials;
				r3.out.negotiate_flags = r2->out.negotiate_flags;
				r = &r3;
			}
			uint32_t flags = negotiate(*r->in.negotiate_flags);
			*r->out.negotiate_flags = flags;
			if (insist_flags != 0 && *r->in.negotiate_flags != insist_flags) {
				*r->out.negotiate_flags = insist_flags;
				memset(r->out.return_credentials, 0, 8);
				r->out.result = NT_STATUS_ACCESS_DENIED;
			} else {
				r->out.result = authenticate(tmp, r->in.account_name, r->in.secure_channel_type,
				                             r->in.computer_name, r->in.credentials,
				                             r->out.return_credentials, flags, &denied);
			}
			if (three) {
				*r->out.rid = 1105;
			} else {
				r2->out.result = r3.out.result;
			}
			break;
		}
		case NDR_NETR_LOGONGETCAPABILITIES: {
			auto *r = static_cast<struct netr_LogonGetCapabilities *>(rv);
			if (NT_STATUS_EQUAL(caps_result, NT_STATUS_NOT_IMPLEMENTED)) {
				// a server that does not know the call leaves its chain alone
				r->out.result = caps_result;
				break;
			}
			r->out.result = step(r->in.credential, r->out.return_authenticator);
			if (NT_STATUS_IS_OK(r->out.result)) {
				r->out.result = caps_result;
			}
			r->out.capabilities->server_capabilities =
			        (creds ? creds->negotiate_flags : 0) ^ (uint32_t)caps_xor;
			break;
		}
		case NDR_NETR_SERVERPASSWORDSET2: {
			auto *r = static_cast<struct netr_ServerPasswordSet2 *>(rv);
			r->out.result = step(r->in.credential, r->out.return_authenticator);
			r->out.result = chained(r->out.result);
			memcpy(received_pwbuf, r->in.new_password->data, 512);
			uint8_t len[4] = {(uint8_t)r->in.new_password->length,
			                  (uint8_t)(r->in.new_password->length >> 8),
			                  (uint8_t)(r->in.new_password->length >> 16),
			                  (uint8_t)(r->in.new_password->length >> 24)};
			memcpy(received_pwbuf + 512, len, 4);
			if ((creds->negotiate_flags & NETLOGON_NEG_SUPPORTS_AES) != 0) {
				netlogon_creds_aes_decrypt(creds, received_pwbuf, 516);
			} else {
				netlogon_creds_arcfour_crypt(creds, received_pwbuf, 516);
			}
			break;
		}
		case NDR_NETR_SERVERPASSWORDSET: {
			auto *r = static_cast<struct netr_ServerPasswordSet *>(rv);
			r->out.result = step(r->in.credential, r->out.return_authenticator);
			r->out.result = chained(r->out.result);
			received_hash = *r->in.new_password;
			netlogon_creds_des_decrypt(creds, &received_hash);
			break;
		}
		case NDR_NETR_SERVERGETTRUSTINFO: {
			auto *r = static_cast<struct netr_ServerGetTrustInfo *>(rv);
			r->out.result = step(r->in.credential, r->out.return_authenticator);
			r->out.result = chained(r->out.result);
			*r->out.new_owf_password = pw;
			netlogon_creds_des_encrypt(creds, r->out.new_owf_password);
			memset(r->out.old_owf_password, 0, 16);
			*r->out.trust_info = hpool_zero(tmp, struct netr_TrustInfo);
			oom = *r->out.trust_info == nullptr;
			break;
		}
		case NDR_NETR_GETFORESTTRUSTINFORMATION: {
			auto *r = static_cast<struct netr_GetForestTrustInformation *>(rv);
			r->out.result = step(r->in.credential, r->out.return_authenticator);
			r->out.result = chained(r->out.result);
			*r->out.forest_trust_info = hpool_zero(tmp, struct lsa_ForestTrustInformation);
			oom = *r->out.forest_trust_info == nullptr;
			break;
		}
		case NDR_NETR_DSRUPDATEREADONLYSERVERDNSRECORDS: {
			auto *r = static_cast<struct netr_DsrUpdateReadOnlyServerDnsRecords *>(rv);
			r->out.result = step(r->in.credential, r->out.return_authenticator);
			r->out.result = chained(r->out.result);
			for (uint32_t i = 0; i < r->out.dns_names->count; i++) {
				r->out.dns_names->names[i].status = 0x2a + i;
			}
			break;
		}
		case NDR_NETR_LOGONSAMLOGONEX: {
			auto *r = static_cast<struct netr_LogonSamLogonEx *>(rv);
			last_validation_level = r->in.validation_level;
			netlogon_creds_decrypt_samlogon_logon(creds, r->in.logon_level, r->in.logon);
			capture_logon(r->in.logon_level, r->in.logon);
			*r->out.authoritative = 1;
			*r->out.flags = 0x77;
			r->out.result = r->in.validation_level == 6 ? v6_result : logon_result;
			if (NT_STATUS_IS_OK(r->out.result)) {
				fill_sam(tmp, r->in.validation_level, r->out.validation);
			} else {
				// an empty arm of the level asked for
				r->out.validation->sam3 = nullptr;
			}
			break;
		}
		case NDR_NETR_LOGONSAMLOGONWITHFLAGS:
		case NDR_NETR_LOGONSAMLOGON: {
			// The two share their leading members.
			auto *r = static_cast<struct netr_LogonSamLogonWithFlags *>(rv);
			struct netr_LogonSamLogon *plain = static_cast<struct netr_LogonSamLogon *>(rv);
			bool with = opnum == NDR_NETR_LOGONSAMLOGONWITHFLAGS;
			struct netr_Authenticator *in_auth = with ? r->in.credential : plain->in.credential;
			struct netr_Authenticator **out_auth =
			        with ? &r->out.return_authenticator : &plain->out.return_authenticator;
			if (*out_auth == nullptr) {
				*out_auth = hpool_zero(tmp, struct netr_Authenticator);
				if (*out_auth == nullptr) {
					*status = NT_STATUS_NO_MEMORY;
					return false;
				}
			}
			NTSTATUS st = step(in_auth, *out_auth);
			enum netr_LogonInfoClass level = with ? r->in.logon_level : plain->in.logon_level;
			union netr_LogonLevel *logon = with ? r->in.logon : plain->in.logon;
			uint16_t vlevel = with ? r->in.validation_level : plain->in.validation_level;
			last_validation_level = vlevel;
			netlogon_creds_decrypt_samlogon_logon(creds, level, logon);
			capture_logon(level, logon);
			NTSTATUS res = NT_STATUS_IS_OK(st) ? logon_result : st;
			union netr_Validation *v = with ? r->out.validation : plain->out.validation;
			if (NT_STATUS_IS_OK(res)) {
				fill_sam(tmp, vlevel, v);
			}
			if (with) {
				*r->out.authoritative = 1;
				*r->out.flags = 0x55;
				r->out.result = res;
			} else {
				*plain->out.authoritative = 1;
				plain->out.result = res;
			}
			break;
		}
		default:
			*status = NT_STATUS_RPC_PROCNUM_OUT_OF_RANGE;
			return false;
		}
		(void)denied;
		if (oom) {
			oom = false;
			*status = NT_STATUS_NO_MEMORY;
			return false;
		}
		return true;
	}
};

struct fake_handle_state {
	nl_server *server;
};

struct fake_raw {
	uint8_t *data;
	size_t length;
};

inline nl_server *server_of(struct dcerpc_binding_handle *h)
{
	return dcerpc_binding_handle_data(h, struct fake_handle_state)->server;
}

inline bool fake_connected(struct dcerpc_binding_handle *)
{
	return true;
}

inline uint32_t fake_timeout(struct dcerpc_binding_handle *h, uint32_t t)
{
	nl_server *s = server_of(h);
	uint32_t old = s->timeout;
	s->timeout = t;
	return old;
}

inline void fake_auth_info(struct dcerpc_binding_handle *h, uint8_t *type, uint8_t *level)
{
	*type = server_of(h)->auth_type;
	*level = server_of(h)->auth_level;
}

inline struct kloop_req *fake_raw_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct dcerpc_binding_handle *h,
                                       const struct GUID *, uint32_t opnum, uint32_t, const uint8_t *in,
                                       size_t in_length) noexcept
{
	nl_server *s = server_of(h);
	struct fake_raw *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct fake_raw);
	if (req == nullptr) {
		return nullptr;
	}
	HPOOL_CTX *tmp = hpool_new(nullptr);
	const struct ndr_interface_call *call = &ndr_table_netlogon.calls[opnum];
	void *r = tmp != nullptr ? hpool_zero_size(tmp, call->struct_size) : nullptr;
	DATA_BLOB blob = data_blob_const(in, in_length);
	struct ndr_pull *pull = tmp != nullptr ? ndr_pull_init_blob(&blob, tmp) : nullptr;
	NTSTATUS status = NT_STATUS_OK;
	if (tmp == nullptr || r == nullptr || pull == nullptr) {
		status = NT_STATUS_NO_MEMORY;
	} else if (enum ndr_err_code err = call->ndr_pull(pull, NDR_IN, r); err != NDR_ERR_SUCCESS) {
		if (err != NDR_ERR_ALLOC) {
			ADD_FAILURE() << "the fake server cannot read " << call->name;
		}
		status = NT_STATUS_NO_MEMORY;
	} else if (s->answer(tmp, opnum, r, &status)) {
		struct ndr_push *push = ndr_push_init_ctx(tmp);
		if (push == nullptr) {
			status = NT_STATUS_NO_MEMORY;
		} else if (enum ndr_err_code err = call->ndr_push(push, NDR_OUT, r); err != NDR_ERR_SUCCESS) {
			if (err != NDR_ERR_ALLOC) {
				ADD_FAILURE() << "the fake server cannot write " << call->name;
			}
			status = NT_STATUS_NO_MEMORY;
		} else {
			DATA_BLOB out = ndr_push_blob(push);
			state->data = (uint8_t *)hpool_memdup(state, out.data, out.length);
			state->length = out.length;
			if (state->data == nullptr && out.length != 0) {
				status = NT_STATUS_NO_MEMORY;
			}
		}
	}
	hpool_free(tmp);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
	} else {
		kloop_req_done(req);
	}
	return kloop_req_post(req, ev);
}

inline NTSTATUS fake_raw_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **data, size_t *length,
                              uint32_t *flags) noexcept
{
	auto *state = kloop_req_data(req, struct fake_raw);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		return status;
	}
	*data = hpool_move(mem_ctx, &state->data);
	*length = state->length;
	*flags = 0;
	return NT_STATUS_OK;
}

inline const struct dcerpc_binding_handle_ops fake_ops = {
        .name = "nlfake",
        .is_connected = fake_connected,
        .set_timeout = fake_timeout,
        .auth_info = fake_auth_info,
        .raw_call_send = fake_raw_send,
        .raw_call_recv = fake_raw_recv,
        .disconnect_send = nullptr,
        .disconnect_recv = nullptr,
        .push_bigendian = nullptr,
        .ref_alloc = nullptr,
        .use_ndr64 = nullptr,
        .do_ndr_print = nullptr,
        .ndr_push_failed = nullptr,
        .ndr_pull_failed = nullptr,
        .ndr_validate_in = nullptr,
        .ndr_validate_out = nullptr,
};

inline struct dcerpc_binding_handle *fake_handle(HPOOL_CTX *mem_ctx, nl_server *server)
{
	struct fake_handle_state *st = nullptr;
	struct dcerpc_binding_handle *h = dcerpc_binding_handle_create(mem_ctx, &fake_ops, nullptr, &ndr_table_netlogon,
	                                                               &st, struct fake_handle_state, __location__);
	if (h != nullptr) {
		st->server = server;
	}
	return h;
}

} // namespace nltest
