// SPNEGO: negotiates the inner mechanism (Kerberos, NTLMSSP), protects the
// offered list with the mechListMIC, splits and reassembles tokens larger
// than the update limit, and then forwards packet protection to the inner
// mechanism. The server side also accepts raw inner tokens.
#include "auth/gensec_internal.h"

#include <korvi/asn1.h>
#include <korvi/debug.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/spnego.h>
#include <korvi/status.h>

#include <cerrno>
#include <cstring>


#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH
namespace {

// What servers put in their hints and clients ignore.
const char kHintPrincipal[] = "not_defined_in_RFC4178@please_ignore";

enum spnego_position {
	SPNEGO_SERVER_START = 0,
	SPNEGO_CLIENT_START = 1,
	SPNEGO_SERVER_TARG = 2,
	SPNEGO_CLIENT_TARG = 3,
	SPNEGO_FALLBACK = 4,
	SPNEGO_DONE = 5
};

struct spnego_state {
	int expected_token;
	int position;
	// unwatched: a mechanism state under the security context it names, not a request
	struct gensec_security *inner_context;
	bool no_reply_expected;
	const char *chosen_oid;
	DATA_BLOB mech_types_blob;
	unsigned targ_count;
	bool downgraded;
	bool mic_requested;
	bool must_sign_mic;
	bool must_check_mic;
	bool mic_check_optional;
	bool mic_verified;
	bool simulate_w2k;
	size_t in_expected_length;
	DATA_BLOB in_fragments;
	size_t out_max_length;
	DATA_BLOB out_pending;
	NTSTATUS out_status;
};

struct spnego_state *st_of(struct gensec_security *g)
{
	return (struct spnego_state *)g->private_data;
}

NTSTATUS start_common(struct gensec_security *g, int position)
{
	struct spnego_state *st = hpool_zero(g, struct spnego_state);
	if (st == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	st->expected_token = SPNEGO_NEG_TOKEN_INIT;
	st->position = position;
	st->out_max_length = gensec_max_update_size(g);
	st->out_status = NT_STATUS_MORE_PROCESSING_REQUIRED;
	st->simulate_w2k = gensec_setting_bool(g->settings, "spnego", "simulate_w2k", false);
	g->private_data = st;
	return NT_STATUS_OK;
}

NTSTATUS client_start(struct gensec_security *g)
{
	return start_common(g, SPNEGO_CLIENT_START);
}

NTSTATUS server_start(struct gensec_security *g)
{
	return start_common(g, SPNEGO_SERVER_START);
}

void drop_inner(struct spnego_state *st)
{
	hpool_free(st->inner_context);
	st->inner_context = nullptr;
}

NTSTATUS new_inner(struct gensec_security *g, struct spnego_state *st)
{
	drop_inner(st);
	return gensec_subcontext_start(st, g, &st->inner_context);
}

// Reads a token of the expected type; NT_STATUS_INVALID_PARAMETER otherwise.
NTSTATUS read_token(struct spnego_state *st, HPOOL_CTX *mem, const DATA_BLOB &in, struct spnego_data *tok)
{
	if (spnego_read_data(mem, in, tok) == -1) {
		DEBUG(1, ("Invalid SPNEGO request:\n"));
		DEBUG(1, ("SPNEGO token of %zu bytes\n", in.length));
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (tok->type != st->expected_token) {
		DEBUG(1, ("Invalid SPNEGO request: %d, expected %d\n", tok->type, st->expected_token));
		spnego_free_data(tok);
		return NT_STATUS_INVALID_PARAMETER;
	}
	return NT_STATUS_OK;
}

NTSTATUS check_mic(struct spnego_state *st, const DATA_BLOB *mic)
{
	return gensec_check_packet(st->inner_context, st->mech_types_blob.data, st->mech_types_blob.length,
	                           st->mech_types_blob.data, st->mech_types_blob.length, mic);
}

NTSTATUS sign_mic(struct spnego_state *st, HPOOL_CTX *mem, DATA_BLOB *mic)
{
	return gensec_sign_packet(st->inner_context, mem, st->mech_types_blob.data, st->mech_types_blob.length,
	                          st->mech_types_blob.data, st->mech_types_blob.length, mic);
}

NTSTATUS store_mech_types(struct spnego_state *st, const char *const *types)
{
	data_blob_free(&st->mech_types_blob);
	if (!spnego_write_mech_types(st, types, &st->mech_types_blob)) {
		DEBUG(1, ("SPNEGO: Failed to write mechTypes\n"));
		return NT_STATUS_NO_MEMORY;
	}
	return NT_STATUS_OK;
}

// negTokenInit: the client's offer with an optimistic token, or the
// server's hints.
NTSTATUS create_negTokenInit(struct gensec_security *g, struct spnego_state *st, HPOOL_CTX *out_mem_ctx,
                             struct kloop_context *ev, DATA_BLOB *out)
{
	HPOOL_CTX *tmp = hpool_new(out_mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	const char **oids = gensec_security_oids(g, tmp, GENSEC_OID_SPNEGO);
	const struct gensec_security_ops_wrapper *all =
	        oids != nullptr ? gensec_security_by_oid_list(g, tmp, oids, GENSEC_OID_SPNEGO) : nullptr;
	if (all == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_INVALID_PARAMETER;
	DATA_BLOB inner = data_blob_null;
	size_t i;
	for (i = 0; all[i].op != nullptr; i++) {
		status = new_inner(g, st);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(tmp);
			return status;
		}
		status = gensec_start_mech_by_ops(st->inner_context, all[i].op);
		if (!NT_STATUS_IS_OK(status)) {
			drop_inner(st);
			continue;
		}
		if (st->position == SPNEGO_SERVER_START) {
			break;
		}
		status = gensec_update_ev(st->inner_context, tmp, ev, data_blob_null, &inner);
		if (NT_STATUS_IS_OK(status) || NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
			break;
		}
		DEBUG(1, ("SPNEGO(%s) creating NEG_TOKEN_INIT failed: %s\n", all[i].op->name, nt_errstr(status)));
		drop_inner(st);
	}
	if (st->inner_context == nullptr) {
		DEBUG(10, ("Failed to setup SPNEGO negTokenInit request: %s\n", nt_errstr(status)));
		hpool_free(tmp);
		return status;
	}
	const char **types = gensec_security_oids_from_ops_wrapped(tmp, &all[i]);
	if (types == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS st2 = store_mech_types(st, types);
	if (!NT_STATUS_IS_OK(st2)) {
		hpool_free(tmp);
		return st2;
	}
	struct spnego_data tok = {};
	tok.type = SPNEGO_NEG_TOKEN_INIT;
	tok.negTokenInit.mechTypes = types;
	tok.negTokenInit.reqFlags = data_blob_null;
	tok.negTokenInit.reqFlagsUnusedBits = 0;
	tok.negTokenInit.mechToken = inner;
	if (st->position == SPNEGO_SERVER_START) {
		tok.negTokenInit.mechListMIC = data_blob_string_const(kHintPrincipal);
	}
	if (spnego_write_data(out_mem_ctx, out, &tok) == -1) {
		DEBUG(1, ("Failed to write NEG_TOKEN_INIT\n"));
		hpool_free(tmp);
		return NT_STATUS_INVALID_PARAMETER;
	}
	st->chosen_oid = hpool_strdup(st, all[i].oid);
	if (st->chosen_oid == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	if (NT_STATUS_IS_OK(status)) {
		st->no_reply_expected = true;
	}
	hpool_free(tmp);
	return NT_STATUS_MORE_PROCESSING_REQUIRED;
}

// The acceptor's choice over the peer's list (server start), or the
// client's choice over the server's hints (client start).
NTSTATUS parse_negTokenInit(struct gensec_security *g, struct spnego_state *st, HPOOL_CTX *out_mem_ctx,
                            struct kloop_context *ev, const char *const *mech_types, const DATA_BLOB *unwrapped_in,
                            DATA_BLOB *unwrapped_out)
{
	*unwrapped_out = data_blob_null;
	if (mech_types == nullptr || mech_types[0] == nullptr) {
		DEBUG(1, ("SPNEGO: Could not find a suitable mechtype in NEG_TOKEN_INIT\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *tmp = hpool_new(st);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	const struct gensec_security_ops_wrapper *all =
	        gensec_security_by_oid_list(g, tmp, mech_types, GENSEC_OID_SPNEGO);
	if (all == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = store_mech_types(st, mech_types);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(tmp);
		return status;
	}
	status = NT_STATUS_INVALID_PARAMETER;
	if (g->gensec_role == GENSEC_SERVER) {
		for (size_t j = 0; mech_types[j] != nullptr && st->inner_context == nullptr; j++) {
			const struct gensec_security_ops_wrapper *w = nullptr;
			for (size_t i = 0; all[i].op != nullptr; i++) {
				if (strcmp(all[i].oid, mech_types[j]) == 0) {
					w = &all[i];
					break;
				}
			}
			if (w == nullptr) {
				continue;
			}
			status = new_inner(g, st);
			if (!NT_STATUS_IS_OK(status)) {
				hpool_free(tmp);
				return status;
			}
			status = gensec_start_mech_by_ops(st->inner_context, w->op);
			if (!NT_STATUS_IS_OK(status)) {
				drop_inner(st);
				continue;
			}
			if (j > 0) {
				// The optimistic token was for the client's first choice.
				st->chosen_oid = hpool_strdup(st, w->oid);
				st->downgraded = true;
				st->mic_requested = true;
				status = st->chosen_oid != nullptr ? NT_STATUS_MORE_PROCESSING_REQUIRED
				                                   : NT_STATUS_NO_MEMORY;
				break;
			}
			status = gensec_update_ev(st->inner_context, out_mem_ctx, ev, *unwrapped_in, unwrapped_out);
			if (NT_STATUS_EQUAL(status, NT_STATUS_INVALID_PARAMETER) ||
			    NT_STATUS_EQUAL(status, NT_STATUS_CANT_ACCESS_DOMAIN_INFO)) {
				DEBUG(1, ("SPNEGO(%s) NEG_TOKEN_INIT failed to parse contents: %s\n", w->op->name,
				          nt_errstr(status)));
				drop_inner(st);
				continue;
			}
			st->chosen_oid = hpool_strdup(st, w->oid);
			if (st->chosen_oid == nullptr) {
				hpool_free(tmp);
				return NT_STATUS_NO_MEMORY;
			}
		}
	} else {
		for (size_t i = 0; all[i].op != nullptr; i++) {
			status = new_inner(g, st);
			if (!NT_STATUS_IS_OK(status)) {
				hpool_free(tmp);
				return status;
			}
			status = gensec_start_mech_by_ops(st->inner_context, all[i].op);
			if (!NT_STATUS_IS_OK(status)) {
				drop_inner(st);
				continue;
			}
			st->chosen_oid = hpool_strdup(st, all[i].oid);
			if (st->chosen_oid == nullptr) {
				hpool_free(tmp);
				return NT_STATUS_NO_MEMORY;
			}
			status = gensec_update_ev(st->inner_context, out_mem_ctx, ev, data_blob_null, unwrapped_out);
			if (NT_STATUS_EQUAL(status, NT_STATUS_INVALID_PARAMETER) ||
			    NT_STATUS_EQUAL(status, NT_STATUS_NO_LOGON_SERVERS) ||
			    NT_STATUS_EQUAL(status, NT_STATUS_TIME_DIFFERENCE_AT_DC) ||
			    NT_STATUS_EQUAL(status, NT_STATUS_CANT_ACCESS_DOMAIN_INFO)) {
				DEBUG(3,
				      ("SPNEGO(%s) NEG_TOKEN_INIT failed: %s\n", all[i].op->name, nt_errstr(status)));
				drop_inner(st);
				continue;
			}
			break;
		}
	}
	hpool_free(tmp);
	if (st->inner_context == nullptr) {
		DEBUG(1, ("SPNEGO: Could not find a suitable mechtype in NEG_TOKEN_INIT\n"));
		return status;
	}
	if (NT_STATUS_EQUAL(status, NT_STATUS_INVALID_PARAMETER)) {
		*unwrapped_out = data_blob_null;
		return NT_STATUS_MORE_PROCESSING_REQUIRED;
	}
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		DEBUG(1, ("SPNEGO(%s) NEG_TOKEN_INIT failed: %s\n", st->inner_context->ops->name, nt_errstr(status)));
		drop_inner(st);
	}
	return status;
}

NTSTATUS server_response(struct spnego_state *st, HPOOL_CTX *out_mem_ctx, NTSTATUS status, const DATA_BLOB &inner,
                         const DATA_BLOB &mic, DATA_BLOB *out)
{
	struct spnego_data tok = {};
	tok.type = SPNEGO_NEG_TOKEN_TARG;
	tok.negTokenTarg.responseToken = inner;
	tok.negTokenTarg.mechListMIC = mic;
	if (NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		tok.negTokenTarg.negResult = st->mic_requested ? SPNEGO_REQUEST_MIC : SPNEGO_ACCEPT_INCOMPLETE;
		st->mic_requested = false;
		tok.negTokenTarg.supportedMech = st->chosen_oid;
		st->position = SPNEGO_SERVER_TARG;
	} else if (NT_STATUS_IS_OK(status)) {
		tok.negTokenTarg.negResult = SPNEGO_ACCEPT_COMPLETED;
		if (inner.length != 0) {
			tok.negTokenTarg.supportedMech = st->chosen_oid;
		}
		st->position = SPNEGO_DONE;
	} else {
		tok.negTokenTarg.negResult = SPNEGO_REJECT;
		tok.negTokenTarg.mechListMIC = data_blob_null;
		DEBUG(2, ("SPNEGO login failed: %s\n", nt_errstr(status)));
		st->position = SPNEGO_DONE;
	}
	if (spnego_write_data(out_mem_ctx, out, &tok) == -1) {
		DEBUG(1, ("Failed to write SPNEGO reply to NEG_TOKEN_TARG\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	st->expected_token = SPNEGO_NEG_TOKEN_TARG;
	st->targ_count++;
	return status;
}

NTSTATUS raw_fallback(struct gensec_security *g, struct spnego_state *st, HPOOL_CTX *out_mem_ctx,
                      struct kloop_context *ev, const DATA_BLOB &in, DATA_BLOB *out)
{
	HPOOL_CTX *tmp = hpool_new(st);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	const struct gensec_security_ops **all = gensec_security_mechs(g, tmp);
	for (size_t i = 0; all != nullptr && all[i] != nullptr; i++) {
		const struct gensec_security_ops *ops = all[i];
		if (!gensec_security_ops_enabled(ops, g) || ops->oid == nullptr || ops->magic == nullptr) {
			continue;
		}
		bool spnego = false;
		for (size_t o = 0; ops->oid[o] != nullptr; o++) {
			spnego = spnego || strcmp(ops->oid[o], GENSEC_OID_SPNEGO) == 0;
		}
		if (spnego || !NT_STATUS_IS_OK(ops->magic(g, &in))) {
			continue;
		}
		hpool_free(tmp);
		st->position = SPNEGO_FALLBACK;
		NTSTATUS status = new_inner(g, st);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
		status = gensec_start_mech_by_ops(st->inner_context, ops);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
		return gensec_update_ev(st->inner_context, out_mem_ctx, ev, in, out);
	}
	hpool_free(tmp);
	DEBUG(1, ("Failed to parse SPNEGO request\n"));
	return NT_STATUS_INVALID_PARAMETER;
}

NTSTATUS server_start_step(struct gensec_security *g, struct spnego_state *st, HPOOL_CTX *out_mem_ctx,
                           struct kloop_context *ev, const DATA_BLOB &in, DATA_BLOB *out)
{
	if (in.length == 0) {
		NTSTATUS status = create_negTokenInit(g, st, out_mem_ctx, ev, out);
		st->position = SPNEGO_SERVER_START;
		st->expected_token = SPNEGO_NEG_TOKEN_INIT;
		return status;
	}
	struct spnego_data tok = {};
	if (spnego_read_data(st, in, &tok) == -1) {
		return raw_fallback(g, st, out_mem_ctx, ev, in, out);
	}
	if (tok.type != st->expected_token) {
		DEBUG(1, ("Invalid SPNEGO request: %d, expected %d\n", tok.type, st->expected_token));
		spnego_free_data(&tok);
		return NT_STATUS_INVALID_PARAMETER;
	}
	DATA_BLOB inner = data_blob_null;
	NTSTATUS status =
	        parse_negTokenInit(g, st, st, ev, tok.negTokenInit.mechTypes, &tok.negTokenInit.mechToken, &inner);
	DATA_BLOB mic = data_blob_null;
	if (st->simulate_w2k) {
		mic = inner;
	}
	status = server_response(st, out_mem_ctx, status, inner, mic, out);
	spnego_free_data(&tok);
	return status;
}

NTSTATUS client_start_step(struct gensec_security *g, struct spnego_state *st, HPOOL_CTX *out_mem_ctx,
                           struct kloop_context *ev, const DATA_BLOB &in, DATA_BLOB *out)
{
	if (in.length == 0) {
		NTSTATUS status = create_negTokenInit(g, st, out_mem_ctx, ev, out);
		st->position = SPNEGO_CLIENT_TARG;
		st->expected_token = SPNEGO_NEG_TOKEN_TARG;
		return status;
	}
	struct spnego_data tok = {};
	NTSTATUS status = read_token(st, st, in, &tok);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	const char *hint = tok.negTokenInit.hintName;
	if (hint != nullptr && strcmp(hint, kHintPrincipal) != 0) {
		DEBUG(5, ("Server claims it's principal name is %s\n", hint));
		if (lpcfg_client_use_spnego_principal(g->settings->lp_ctx)) {
			(void)gensec_set_target_principal(g, hint);
		}
	}
	DATA_BLOB inner = data_blob_null;
	status = parse_negTokenInit(g, st, st, ev, tok.negTokenInit.mechTypes, &data_blob_null, &inner);
	spnego_free_data(&tok);
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		return status;
	}
	const char *types[] = {st->chosen_oid, nullptr};
	struct spnego_data reply = {};
	reply.type = SPNEGO_NEG_TOKEN_INIT;
	reply.negTokenInit.mechTypes = types;
	reply.negTokenInit.mechToken = inner;
	if (spnego_write_data(out_mem_ctx, out, &reply) == -1) {
		DEBUG(1, ("Failed to write SPNEGO reply to NEG_TOKEN_INIT\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS s2 = store_mech_types(st, types);
	if (!NT_STATUS_IS_OK(s2)) {
		data_blob_free(out);
		return s2;
	}
	st->expected_token = SPNEGO_NEG_TOKEN_TARG;
	st->position = SPNEGO_CLIENT_TARG;
	if (NT_STATUS_IS_OK(status)) {
		st->no_reply_expected = true;
	}
	return NT_STATUS_MORE_PROCESSING_REQUIRED;
}

// Every later leg of either side starts alike: refuse an empty token, read
// it, and count the leg.
NTSTATUS read_targ_token(struct spnego_state *st, const DATA_BLOB &in, struct spnego_data *tok)
{
	if (in.length == 0) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	NTSTATUS status = read_token(st, st, in, tok);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	st->targ_count++;
	return NT_STATUS_OK;
}

NTSTATUS server_targ_step([[maybe_unused]] struct gensec_security *g, struct spnego_state *st, HPOOL_CTX *out_mem_ctx,
                          struct kloop_context *ev, const DATA_BLOB &in, DATA_BLOB *out)
{
	struct spnego_data tok = {};
	NTSTATUS status = read_targ_token(st, in, &tok);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	if (st->inner_context == nullptr) {
		DEBUG(1, ("SPNEGO: Did not setup a mech in NEG_TOKEN_INIT\n"));
		spnego_free_data(&tok);
		return NT_STATUS_INVALID_PARAMETER;
	}
	const struct spnego_negTokenTarg *ta = &tok.negTokenTarg;
	DATA_BLOB inner = data_blob_null, mic = data_blob_null;
	if (st->must_check_mic) {
		if (ta->responseToken.length != 0) {
			DEBUG(1, ("SPNEGO: Did not setup a mech in NEG_TOKEN_INIT\n"));
			spnego_free_data(&tok);
			return NT_STATUS_INVALID_PARAMETER;
		}
		status = check_mic(st, &ta->mechListMIC);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(2, ("GENSEC SPNEGO: failed to verify mechListMIC: %s\n", nt_errstr(status)));
		} else {
			st->must_check_mic = false;
			st->mic_verified = true;
		}
	} else {
		status = gensec_update_ev(st->inner_context, st, ev, ta->responseToken, &inner);
		if (NT_STATUS_IS_OK(status)) {
			bool have_sign =
			        gensec_have_feature(st->inner_context, GENSEC_FEATURE_SIGN) && !st->simulate_w2k;
			bool new_spnego = gensec_have_feature(st->inner_context, GENSEC_FEATURE_NEW_SPNEGO) ||
			                  ta->mechListMIC.length != 0;
			if (have_sign && new_spnego) {
				st->must_check_mic = true;
				st->must_sign_mic = true;
			}
			if (have_sign && ta->mechListMIC.length != 0) {
				status = check_mic(st, &ta->mechListMIC);
				if (!NT_STATUS_IS_OK(status)) {
					DEBUG(2,
					      ("GENSEC SPNEGO: failed to verify mechListMIC: %s\n", nt_errstr(status)));
				} else {
					st->must_check_mic = false;
					st->mic_verified = true;
				}
			}
			if (NT_STATUS_IS_OK(status) && st->must_sign_mic) {
				status = sign_mic(st, st, &mic);
				if (!NT_STATUS_IS_OK(status)) {
					DEBUG(2,
					      ("GENSEC SPNEGO: failed to sign mechListMIC: %s\n", nt_errstr(status)));
				} else {
					st->must_sign_mic = false;
				}
			}
			if (NT_STATUS_IS_OK(status) && st->must_check_mic) {
				status = NT_STATUS_MORE_PROCESSING_REQUIRED;
			}
		}
	}
	status = server_response(st, out_mem_ctx, status, inner, mic, out);
	spnego_free_data(&tok);
	return status;
}

NTSTATUS client_targ_step(struct gensec_security *g, struct spnego_state *st, HPOOL_CTX *out_mem_ctx,
                          struct kloop_context *ev, const DATA_BLOB &in, DATA_BLOB *out)
{
	struct spnego_data tok = {};
	NTSTATUS status = read_targ_token(st, in, &tok);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	struct spnego_negTokenTarg *ta = &tok.negTokenTarg;
	DATA_BLOB inner = data_blob_null, mic = data_blob_null;
	if (ta->negResult == SPNEGO_REJECT) {
		spnego_free_data(&tok);
		return NT_STATUS_LOGON_FAILURE;
	}
	if (ta->negResult == SPNEGO_REQUEST_MIC) {
		st->mic_requested = true;
	}
	if ((ta->negResult == SPNEGO_ACCEPT_INCOMPLETE || ta->negResult == SPNEGO_REQUEST_MIC) &&
	    ta->supportedMech != nullptr && st->chosen_oid != nullptr &&
	    strcmp(ta->supportedMech, st->chosen_oid) != 0) {
		DEBUG(3, ("GENSEC SPNEGO: client preferred mech (%s) not accepted, server wants: %s\n",
		          gensec_get_name_by_oid(g, st->chosen_oid), gensec_get_name_by_oid(g, ta->supportedMech)));
		st->downgraded = true;
		st->no_reply_expected = false;
		status = new_inner(g, st);
		if (NT_STATUS_IS_OK(status)) {
			status = gensec_start_mech_by_oid(st->inner_context, ta->supportedMech);
		}
		if (!NT_STATUS_IS_OK(status)) {
			spnego_free_data(&tok);
			return status;
		}
		st->chosen_oid = hpool_strdup(st, ta->supportedMech);
		if (st->chosen_oid == nullptr) {
			spnego_free_data(&tok);
			return NT_STATUS_NO_MEMORY;
		}
	}
	if (st->inner_context == nullptr) {
		spnego_free_data(&tok);
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (ta->mechListMIC.length != 0 && ta->mechListMIC.length == ta->responseToken.length &&
	    memcmp(ta->mechListMIC.data, ta->responseToken.data, ta->mechListMIC.length) == 0) {
		// An older server repeats its response token there.
		ta->mechListMIC = data_blob_null;
	}
	if (ta->mechListMIC.length != 0 && st->no_reply_expected) {
		st->must_check_mic = true;
	}
	bool skip_to_response = false;
	if (st->must_check_mic) {
		if (ta->responseToken.length != 0) {
			DEBUG(1, ("SPNEGO: Did not setup a mech in NEG_TOKEN_INIT\n"));
			spnego_free_data(&tok);
			return NT_STATUS_INVALID_PARAMETER;
		}
		if (ta->mechListMIC.length == 0 && st->mic_check_optional) {
			st->must_check_mic = false;
		} else {
			status = check_mic(st, &ta->mechListMIC);
			if (!NT_STATUS_IS_OK(status)) {
				DEBUG(2, ("GENSEC SPNEGO: failed to verify mechListMIC: %s\n", nt_errstr(status)));
				spnego_free_data(&tok);
				return status;
			}
			st->must_check_mic = false;
			st->mic_verified = true;
		}
		status = NT_STATUS_OK;
		skip_to_response = true;
	}
	if (!skip_to_response) {
		if (!st->no_reply_expected) {
			status = gensec_update_ev(st->inner_context, st, ev, ta->responseToken, &inner);
			if (NT_STATUS_IS_OK(status)) {
				st->no_reply_expected = true;
			} else {
				skip_to_response = true;
			}
		} else {
			status = NT_STATUS_OK;
		}
	}
	if (!skip_to_response) {
		if (st->no_reply_expected && !st->mic_verified) {
			bool have_sign =
			        gensec_have_feature(st->inner_context, GENSEC_FEATURE_SIGN) && !st->simulate_w2k;
			bool new_spnego = gensec_have_feature(st->inner_context, GENSEC_FEATURE_NEW_SPNEGO);
			switch (ta->negResult) {
			case SPNEGO_ACCEPT_COMPLETED:
			case SPNEGO_NONE_RESULT:
				if (st->targ_count == 1) {
					new_spnego = false;
				}
				break;
			case SPNEGO_ACCEPT_INCOMPLETE:
				if (ta->mechListMIC.length != 0) {
					new_spnego = true;
				} else if (!st->downgraded &&
				           !(g->want_features & (GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL))) {
					st->mic_check_optional = true;
				}
				break;
			case SPNEGO_REQUEST_MIC:
				if (ta->mechListMIC.length != 0) {
					new_spnego = true;
				}
				break;
			default:
				break;
			}
			if (st->mic_requested && have_sign) {
				new_spnego = true;
			}
			if (have_sign && new_spnego) {
				st->must_check_mic = true;
				st->must_sign_mic = true;
			}
		}
		if (ta->mechListMIC.length != 0) {
			status = check_mic(st, &ta->mechListMIC);
			if (!NT_STATUS_IS_OK(status)) {
				DEBUG(2, ("GENSEC SPNEGO: failed to verify mechListMIC: %s\n", nt_errstr(status)));
				spnego_free_data(&tok);
				return status;
			}
			st->must_check_mic = false;
			st->mic_verified = true;
		}
		if (st->must_sign_mic) {
			status = sign_mic(st, st, &mic);
			if (!NT_STATUS_IS_OK(status)) {
				DEBUG(2, ("GENSEC SPNEGO: failed to sign mechListMIC: %s\n", nt_errstr(status)));
				spnego_free_data(&tok);
				return status;
			}
			st->must_sign_mic = false;
		}
		if (st->must_check_mic) {
			status = NT_STATUS_MORE_PROCESSING_REQUIRED;
		}
	}

	int neg_result = ta->negResult;
	spnego_free_data(&tok);
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		DEBUG(1, ("SPNEGO(%s) login failed: %s\n", st->inner_context->ops->name, nt_errstr(status)));
		return status;
	}
	if (inner.length == 0 && mic.length == 0) {
		*out = data_blob_null;
		st->position = SPNEGO_DONE;
		// A token without negResult (the field is optional after the
		// first) accepts, as accept-completed does.
		if (neg_result != SPNEGO_ACCEPT_COMPLETED && neg_result != SPNEGO_NONE_RESULT) {
			DEBUG(1, ("gensec_update ok but not accepted\n"));
			return NT_STATUS_INVALID_PARAMETER;
		}
		return status;
	}
	struct spnego_data reply = {};
	reply.type = SPNEGO_NEG_TOKEN_TARG;
	reply.negTokenTarg.negResult = SPNEGO_NONE_RESULT;
	reply.negTokenTarg.responseToken = inner;
	reply.negTokenTarg.mechListMIC = mic;
	if (spnego_write_data(out_mem_ctx, out, &reply) == -1) {
		DEBUG(1, ("Failed to write SPNEGO reply to NEG_TOKEN_TARG\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	st->targ_count++;
	st->position = SPNEGO_CLIENT_TARG;
	return NT_STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS exchange(struct gensec_security *g, struct spnego_state *st, HPOOL_CTX *out_mem_ctx, struct kloop_context *ev,
                  const DATA_BLOB &in, DATA_BLOB *out)
{
	switch (st->position) {
	case SPNEGO_SERVER_START:
		return server_start_step(g, st, out_mem_ctx, ev, in, out);
	case SPNEGO_CLIENT_START:
		return client_start_step(g, st, out_mem_ctx, ev, in, out);
	case SPNEGO_SERVER_TARG:
		return server_targ_step(g, st, out_mem_ctx, ev, in, out);
	case SPNEGO_CLIENT_TARG:
		return client_targ_step(g, st, out_mem_ctx, ev, in, out);
	case SPNEGO_FALLBACK:
		return gensec_update_ev(st->inner_context, out_mem_ctx, ev, in, out);
	default:
		return NT_STATUS_INVALID_PARAMETER;
	}
}

NTSTATUS hand_out(struct spnego_state *st, HPOOL_CTX *out_mem_ctx, DATA_BLOB *out)
{
	if (st->out_pending.length == 0) {
		return st->out_status;
	}
	if (st->out_pending.length <= st->out_max_length) {
		*out = st->out_pending;
		hpool_steal(out_mem_ctx, out->data);
		st->out_pending = data_blob_null;
		return st->out_status;
	}
	*out = data_blob_hpool(out_mem_ctx, st->out_pending.data, st->out_max_length);
	if (out->length != st->out_max_length) {
		return NT_STATUS_NO_MEMORY;
	}
	size_t rest = st->out_pending.length - st->out_max_length;
	memmove(st->out_pending.data, st->out_pending.data + st->out_max_length, rest);
	st->out_pending.length = rest;
	return NT_STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS update(struct gensec_security *g, HPOOL_CTX *out_mem_ctx, struct kloop_context *ev, const DATA_BLOB in,
                DATA_BLOB *out)
{
	struct spnego_state *st = st_of(g);
	*out = data_blob_null;
	if (out_mem_ctx == nullptr) {
		out_mem_ctx = st;
	}
	if (st->out_pending.length != 0) {
		if (in.length != 0) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		return hand_out(st, out_mem_ctx, out);
	}
	DATA_BLOB whole = in;
	if (st->in_expected_length == 0) {
		size_t size = 0;
		int r = asn1_peek_full_tag(in, 0x60, &size);
		if (r != 0 && r != EAGAIN) {
			r = asn1_peek_full_tag(in, 0xA1, &size);
		}
		st->in_expected_length = (r == 0 || r == EAGAIN) ? size : in.length;
		if (st->in_expected_length > 0xFFFF) {
			st->in_expected_length = 0;
			return NT_STATUS_INVALID_BUFFER_SIZE;
		}
	}
	if (st->in_expected_length != 0) {
		if (in.length == 0 || in.length > st->in_expected_length - st->in_fragments.length) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		if (!(st->in_fragments.length == 0 && in.length == st->in_expected_length)) {
			if (!data_blob_append(st, &st->in_fragments, in.data, in.length)) {
				return NT_STATUS_NO_MEMORY;
			}
			if (st->in_fragments.length < st->in_expected_length) {
				return NT_STATUS_MORE_PROCESSING_REQUIRED;
			}
			whole = st->in_fragments;
		}
	}
	NTSTATUS status = exchange(g, st, st, ev, whole, &st->out_pending);
	data_blob_free(&st->in_fragments);
	st->in_expected_length = 0;
	if (NT_STATUS_IS_OK(status)) {
		g->child_security = st->inner_context;
		status = gensec_may_reset_crypto(st->inner_context, !st->mic_verified);
	}
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		// A server's reject token still goes out with the failure.
		if (st->out_pending.length != 0 && g->gensec_role == GENSEC_SERVER) {
			*out = st->out_pending;
			hpool_steal(out_mem_ctx, out->data);
			st->out_pending = data_blob_null;
		}
		return status;
	}
	st->out_status = status;
	return hand_out(st, out_mem_ctx, out);
}

bool ready(struct spnego_state *st)
{
	return (st->position == SPNEGO_DONE || st->position == SPNEGO_FALLBACK) && st->inner_context != nullptr;
}

NTSTATUS sign_packet(struct gensec_security *g, HPOOL_CTX *mem, const uint8_t *d, size_t l, const uint8_t *p, size_t pl,
                     DATA_BLOB *sig)
{
	struct spnego_state *st = st_of(g);
	return ready(st) ? gensec_sign_packet(st->inner_context, mem, d, l, p, pl, sig) : NT_STATUS_INVALID_PARAMETER;
}

NTSTATUS check_packet(struct gensec_security *g, const uint8_t *d, size_t l, const uint8_t *p, size_t pl,
                      const DATA_BLOB *sig)
{
	struct spnego_state *st = st_of(g);
	return ready(st) ? gensec_check_packet(st->inner_context, d, l, p, pl, sig) : NT_STATUS_INVALID_PARAMETER;
}

NTSTATUS seal_packet(struct gensec_security *g, HPOOL_CTX *mem, uint8_t *d, size_t l, const uint8_t *p, size_t pl,
                     DATA_BLOB *sig)
{
	struct spnego_state *st = st_of(g);
	return ready(st) ? gensec_seal_packet(st->inner_context, mem, d, l, p, pl, sig) : NT_STATUS_INVALID_PARAMETER;
}

NTSTATUS unseal_packet(struct gensec_security *g, uint8_t *d, size_t l, const uint8_t *p, size_t pl,
                       const DATA_BLOB *sig)
{
	struct spnego_state *st = st_of(g);
	return ready(st) ? gensec_unseal_packet(st->inner_context, d, l, p, pl, sig) : NT_STATUS_INVALID_PARAMETER;
}

size_t sig_size(struct gensec_security *g, size_t n)
{
	struct spnego_state *st = st_of(g);
	return ready(st) ? gensec_sig_size(st->inner_context, n) : 0;
}

size_t max_input_size(struct gensec_security *g)
{
	struct spnego_state *st = st_of(g);
	return ready(st) ? gensec_max_input_size(st->inner_context) : 0;
}

size_t max_wrapped_size(struct gensec_security *g)
{
	struct spnego_state *st = st_of(g);
	return ready(st) ? gensec_max_wrapped_size(st->inner_context) : 0;
}

NTSTATUS wrap(struct gensec_security *g, HPOOL_CTX *mem, const DATA_BLOB *in, DATA_BLOB *out)
{
	struct spnego_state *st = st_of(g);
	if (!ready(st)) {
		DEBUG(1, ("gensec_spnego_wrap: wrong state for wrap\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	return gensec_wrap(st->inner_context, mem, in, out);
}

NTSTATUS unwrap(struct gensec_security *g, HPOOL_CTX *mem, const DATA_BLOB *in, DATA_BLOB *out)
{
	struct spnego_state *st = st_of(g);
	if (!ready(st)) {
		DEBUG(1, ("gensec_spnego_unwrap: wrong state for unwrap\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	return gensec_unwrap(st->inner_context, mem, in, out);
}

NTSTATUS session_key(struct gensec_security *g, HPOOL_CTX *mem, DATA_BLOB *key)
{
	struct spnego_state *st = st_of(g);
	return st->inner_context != nullptr ? gensec_session_key(st->inner_context, mem, key)
	                                    : NT_STATUS_INVALID_PARAMETER;
}

NTSTATUS session_info(struct gensec_security *g, HPOOL_CTX *mem, struct auth_session_info **info)
{
	struct spnego_state *st = st_of(g);
	return st->inner_context != nullptr ? gensec_session_info(st->inner_context, mem, info)
	                                    : NT_STATUS_INVALID_PARAMETER;
}

void want_feature(struct gensec_security *g, uint32_t feature)
{
	struct spnego_state *st = st_of(g);
	if (st == nullptr || st->inner_context == nullptr) {
		g->want_features |= feature;
		return;
	}
	gensec_want_feature(st->inner_context, feature);
}

bool have_feature(struct gensec_security *g, uint32_t feature)
{
	struct spnego_state *st = st_of(g);
	return st != nullptr && st->inner_context != nullptr && gensec_have_feature(st->inner_context, feature);
}

NTTIME expire_time(struct gensec_security *g)
{
	struct spnego_state *st = st_of(g);
	return st != nullptr && st->inner_context != nullptr ? gensec_expire_time(st->inner_context)
	                                                     : GENSEC_EXPIRE_TIME_INFINITY;
}

const char *kSpnegoOids[] = {GENSEC_OID_SPNEGO, nullptr};

struct gensec_security_ops make_ops()
{
	struct gensec_security_ops o = {};
	o.name = "spnego";
	o.sasl_name = "GSS-SPNEGO";
	o.auth_type = korvi::auth::kAuthTypeSpnego;
	o.oid = kSpnegoOids;
	o.client_start = client_start;
	o.server_start = server_start;
	o.update = update;
	o.seal_packet = seal_packet;
	o.sign_packet = sign_packet;
	o.sig_size = sig_size;
	o.max_input_size = max_input_size;
	o.max_wrapped_size = max_wrapped_size;
	o.check_packet = check_packet;
	o.unseal_packet = unseal_packet;
	o.wrap = wrap;
	o.unwrap = unwrap;
	o.session_key = session_key;
	o.session_info = session_info;
	o.want_feature = want_feature;
	o.have_feature = have_feature;
	o.expire_time = expire_time;
	o.enabled = true;
	o.kerberos = false;
	o.priority = 90;
	return o;
}

const struct gensec_security_ops gensec_spnego_security_ops = make_ops();

} // namespace

namespace korvi::auth {

NTSTATUS gensec_spnego_init() noexcept
{
	NTSTATUS status = gensec_register(&gensec_spnego_security_ops);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to register '%s' gensec backend!\n", gensec_spnego_security_ops.name));
	}
	return status;
}

} // namespace korvi::auth
