// The security context's dispatch: exchange steps (blocking and on the
// event loop), the DCE/RPC level check, packet protection, session keys,
// features, size limits, targets and addresses.
#include "auth/gensec_internal.h"
#include "kloop/req_watch.h"
#include "kloop/posted.h"

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/tsocket.h>

#include <cstring>

using korvi::kloop::nterror_posted;

using namespace korvi::auth;


#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH
namespace {

NTSTATUS gensec_verify_dcerpc_auth_level(struct gensec_security *g)
{
	switch (g->dcerpc_auth_level) {
	case kAuthLevelIntegrity:
		if (!gensec_have_feature(g, GENSEC_FEATURE_SIGN)) {
			DEBUG(0, ("Did not manage to negotiate mandetory feature SIGN for dcerpc auth_level %u\n",
			          g->dcerpc_auth_level));
			return NT_STATUS_ACCESS_DENIED;
		}
		break;
	case kAuthLevelPrivacy:
		if (!gensec_have_feature(g, GENSEC_FEATURE_SIGN)) {
			DEBUG(0, ("Did not manage to negotiate mandetory feature SIGN for dcerpc auth_level %u\n",
			          g->dcerpc_auth_level));
			return NT_STATUS_ACCESS_DENIED;
		}
		if (!gensec_have_feature(g, GENSEC_FEATURE_SEAL)) {
			DEBUG(0, ("Did not manage to negotiate mandetory feature SEAL for dcerpc auth_level %u\n",
			          g->dcerpc_auth_level));
			return NT_STATUS_ACCESS_DENIED;
		}
		break;
	default:
		break;
	}
	return NT_STATUS_OK;
}

// The step's temporary memory. Not a stack frame: pushing one aborts the
// process when memory runs out, and a failed step must return a status.
HPOOL_CTX *temp_frame()
{
	return hpool_named_const(nullptr, 0, "gensec_update_ev");
}

struct kloop_context *private_loop(HPOOL_CTX *frame)
{
	struct kloop_context *ev = korvi_kloop_context_init(frame);
	if (ev != nullptr) {
		kloop_loop_allow_nesting(ev);
	}
	return ev;
}

struct update_state {
	const struct gensec_security_ops *ops;
	struct kloop_req *subreq;
	struct gensec_security *gensec_security;
	DATA_BLOB out;
	struct kloop_immediate *im;
	DATA_BLOB in;
	struct kloop_context *ev;
};

void update_done(struct kloop_req *subreq)
{
	struct kloop_req *req = (struct kloop_req *)_kloop_req_callback_data(subreq);
	struct update_state *state = kloop_req_data(req, struct update_state);
	if (!kloop_req_is_in_progress(req)) {
		// the context's release ended it (req_watch_held)
		hpool_free(subreq);
		state->subreq = nullptr;
		return;
	}
	NTSTATUS status = state->ops->update_recv(subreq, state, &state->out);
	hpool_free(subreq);
	state->subreq = nullptr;
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	status = gensec_verify_dcerpc_auth_level(state->gensec_security);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

void update_trigger(struct kloop_context *ev, struct kloop_immediate *im, void *private_data)
{
	(void)im;
	struct kloop_req *req = (struct kloop_req *)private_data;
	struct update_state *state = kloop_req_data(req, struct update_state);
	if (state->gensec_security == nullptr) {
		return; // its release ended the request
	}
	NTSTATUS status = state->ops->update(state->gensec_security, state, ev, state->in, &state->out);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	status = gensec_verify_dcerpc_auth_level(state->gensec_security);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

} // namespace

KORVI_BEGIN_DECLS

KORVI_EXPORT NTSTATUS gensec_update_ev(struct gensec_security *gensec_security, HPOOL_CTX *out_mem_ctx,
                                       struct kloop_context *ev, const DATA_BLOB in, DATA_BLOB *out) noexcept
{
	const struct gensec_security_ops *ops = gensec_security->ops;
	if (ops == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (ops->update_send == nullptr) {
		HPOOL_CTX *frame = nullptr;
		if (ev == nullptr) {
			frame = temp_frame();
			ev = frame != nullptr ? private_loop(frame) : nullptr;
			if (ev == nullptr) {
				hpool_free(frame);
				return NT_STATUS_NO_MEMORY;
			}
		}
		if (ops->update == nullptr) {
			hpool_free(frame);
			return NT_STATUS_INVALID_PARAMETER;
		}
		NTSTATUS status = ops->update(gensec_security, out_mem_ctx, ev, in, out);
		hpool_free(frame);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
		return gensec_verify_dcerpc_auth_level(gensec_security);
	}
	HPOOL_CTX *frame = temp_frame();
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (ev == nullptr) {
		ev = private_loop(frame);
		if (ev == nullptr) {
			hpool_free(frame);
			return NT_STATUS_NO_MEMORY;
		}
	}
	struct kloop_req *subreq = ops->update_send(frame, ev, gensec_security, in);
	if (subreq == nullptr) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status;
	if (!kloop_req_poll_ntstatus(subreq, ev, &status)) {
		hpool_free(frame);
		return status;
	}
	status = ops->update_recv(subreq, out_mem_ctx, out);
	if (NT_STATUS_IS_OK(status)) {
		status = gensec_verify_dcerpc_auth_level(gensec_security);
	}
	hpool_free(frame);
	return status;
}

KORVI_EXPORT NTSTATUS gensec_update(struct gensec_security *gensec_security, HPOOL_CTX *out_mem_ctx, const DATA_BLOB in,
                                    DATA_BLOB *out) noexcept
{
	return gensec_update_ev(gensec_security, out_mem_ctx, nullptr, in, out);
}

KORVI_EXPORT struct kloop_req *gensec_update_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct gensec_security *gensec_security, const DATA_BLOB in) noexcept
{
	struct update_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct update_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ops = gensec_security->ops;
	state->gensec_security = gensec_security;
	state->ev = ev;
	if (state->ops == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	// the context freed while the step waits ends it
	if (!korvi::kloop::req_watch_held_nt(req, ev, &state->gensec_security, NT_STATUS_REQUEST_ABORTED)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	if (state->ops->update_send != nullptr) {
		state->subreq = state->ops->update_send(state, ev, gensec_security, in);
		if (state->subreq == nullptr) {
			return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
		}
		kloop_req_set_callback(state->subreq, update_done, req);
		return req;
	}
	if (state->ops->update == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->in = in;
	state->im = kloop_create_immediate(state);
	if (state->im == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	_kloop_schedule_immediate(state->im, ev, update_trigger, req, "gensec_update_async_trigger", __location__);
	return req;
}

KORVI_EXPORT NTSTATUS gensec_update_recv(struct kloop_req *req, HPOOL_CTX *out_mem_ctx, DATA_BLOB *out) noexcept
{
	struct update_state *state = kloop_req_data(req, struct update_state);
	NTSTATUS status = NT_STATUS_OK;
	if (kloop_req_is_nterror(req, &status)) {
		if (!NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
			kloop_req_received(req);
			return status;
		}
	} else {
		status = NT_STATUS_OK;
	}
	*out = state->out;
	hpool_steal(out_mem_ctx, out->data);
	state->out = data_blob_null;
	kloop_req_received(req);
	return status;
}

// ---- packet protection ----

KORVI_EXPORT NTSTATUS gensec_sign_packet(struct gensec_security *g, HPOOL_CTX *mem_ctx, const uint8_t *data,
                                         size_t length, const uint8_t *whole_pdu, size_t pdu_length,
                                         DATA_BLOB *sig) noexcept
{
	if (g->ops == nullptr || g->ops->sign_packet == nullptr) {
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	if (!gensec_have_feature(g, GENSEC_FEATURE_SIGN)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	return g->ops->sign_packet(g, mem_ctx, data, length, whole_pdu, pdu_length, sig);
}

KORVI_EXPORT NTSTATUS gensec_check_packet(struct gensec_security *g, const uint8_t *data, size_t length,
                                          const uint8_t *whole_pdu, size_t pdu_length, const DATA_BLOB *sig) noexcept
{
	if (g->ops == nullptr || g->ops->check_packet == nullptr) {
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	if (!gensec_have_feature(g, GENSEC_FEATURE_SIGN)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	return g->ops->check_packet(g, data, length, whole_pdu, pdu_length, sig);
}

KORVI_EXPORT NTSTATUS gensec_seal_packet(struct gensec_security *g, HPOOL_CTX *mem_ctx, uint8_t *data, size_t length,
                                         const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig) noexcept
{
	if (g->ops == nullptr || g->ops->seal_packet == nullptr) {
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	if (!gensec_have_feature(g, GENSEC_FEATURE_SEAL) || !gensec_have_feature(g, GENSEC_FEATURE_SIGN) ||
	    !gensec_have_feature(g, GENSEC_FEATURE_DCE_STYLE)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	return g->ops->seal_packet(g, mem_ctx, data, length, whole_pdu, pdu_length, sig);
}

KORVI_EXPORT NTSTATUS gensec_unseal_packet(struct gensec_security *g, uint8_t *data, size_t length,
                                           const uint8_t *whole_pdu, size_t pdu_length, const DATA_BLOB *sig) noexcept
{
	if (g->ops == nullptr || g->ops->unseal_packet == nullptr) {
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	if (!gensec_have_feature(g, GENSEC_FEATURE_SIGN) || !gensec_have_feature(g, GENSEC_FEATURE_SEAL) ||
	    !gensec_have_feature(g, GENSEC_FEATURE_DCE_STYLE)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	return g->ops->unseal_packet(g, data, length, whole_pdu, pdu_length, sig);
}

KORVI_EXPORT size_t gensec_sig_size(struct gensec_security *g, size_t data_size) noexcept
{
	if (g->ops == nullptr || g->ops->sig_size == nullptr) {
		return 0;
	}
	if (!gensec_have_feature(g, GENSEC_FEATURE_SIGN)) {
		return 0;
	}
	if (gensec_have_feature(g, GENSEC_FEATURE_SEAL) && !gensec_have_feature(g, GENSEC_FEATURE_DCE_STYLE)) {
		return 0;
	}
	return g->ops->sig_size(g, data_size);
}

KORVI_EXPORT size_t gensec_max_input_size(struct gensec_security *g) noexcept
{
	if (g->ops != nullptr && g->ops->max_input_size != nullptr) {
		return g->ops->max_input_size(g);
	}
	return 0x20000 - gensec_sig_size(g, 0x20000);
}

KORVI_EXPORT size_t gensec_max_wrapped_size(struct gensec_security *g) noexcept
{
	if (g->ops != nullptr && g->ops->max_wrapped_size != nullptr) {
		return g->ops->max_wrapped_size(g);
	}
	return 0x20000;
}

KORVI_EXPORT NTSTATUS gensec_wrap(struct gensec_security *g, HPOOL_CTX *mem_ctx, const DATA_BLOB *in,
                                  DATA_BLOB *out) noexcept
{
	if (g->ops == nullptr || g->ops->wrap == nullptr) {
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	return g->ops->wrap(g, mem_ctx, in, out);
}

KORVI_EXPORT NTSTATUS gensec_unwrap(struct gensec_security *g, HPOOL_CTX *mem_ctx, const DATA_BLOB *in,
                                    DATA_BLOB *out) noexcept
{
	if (g->ops == nullptr || g->ops->unwrap == nullptr) {
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	return g->ops->unwrap(g, mem_ctx, in, out);
}

KORVI_EXPORT NTSTATUS gensec_may_reset_crypto(struct gensec_security *g, bool full_reset) noexcept
{
	if (g->ops == nullptr || g->ops->may_reset_crypto == nullptr) {
		return NT_STATUS_OK;
	}
	return g->ops->may_reset_crypto(g, full_reset);
}

// ---- results and features ----

KORVI_EXPORT NTSTATUS gensec_session_key(struct gensec_security *g, HPOOL_CTX *mem_ctx, DATA_BLOB *session_key) noexcept
{
	if (!gensec_have_feature(g, GENSEC_FEATURE_SESSION_KEY)) {
		return NT_STATUS_NO_USER_SESSION_KEY;
	}
	if (g->ops->session_key == nullptr) {
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	return g->ops->session_key(g, mem_ctx, session_key);
}

KORVI_EXPORT NTSTATUS gensec_session_info(struct gensec_security *g, HPOOL_CTX *mem_ctx,
                                          struct auth_session_info **session_info) noexcept
{
	if (g->ops == nullptr || g->ops->session_info == nullptr) {
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	return g->ops->session_info(g, mem_ctx, session_info);
}

KORVI_EXPORT NTTIME gensec_expire_time(struct gensec_security *g) noexcept
{
	if (g->ops == nullptr || g->ops->expire_time == nullptr) {
		return GENSEC_EXPIRE_TIME_INFINITY;
	}
	return g->ops->expire_time(g);
}

KORVI_EXPORT void gensec_want_feature(struct gensec_security *g, uint32_t feature) noexcept
{
	if (g->ops == nullptr || g->ops->want_feature == nullptr) {
		g->want_features |= feature;
		return;
	}
	g->ops->want_feature(g, feature);
}

KORVI_EXPORT bool gensec_have_feature(struct gensec_security *g, uint32_t feature) noexcept
{
	if (g->ops == nullptr || g->ops->have_feature == nullptr) {
		return false;
	}
	return g->ops->have_feature(g, feature);
}

KORVI_EXPORT void gensec_set_max_update_size(struct gensec_security *g, uint32_t max_update_size) noexcept
{
	g->max_update_size = max_update_size;
}

KORVI_EXPORT size_t gensec_max_update_size(struct gensec_security *g) noexcept
{
	return g->max_update_size == 0 ? 0xFFFFFFFFu : g->max_update_size;
}

// ---- targets and addresses ----

// The copy hangs off the context, so a replaced value is released with it.
// A null name is refused here: these targets have no "unset" state.
static NTSTATUS set_target_copy(struct gensec_security *g, const char **slot, const char *val)
{
	char *c = val != nullptr ? hpool_strdup(g, val) : nullptr;
	if (c == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	*slot = c;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS gensec_set_target_service(struct gensec_security *g, const char *service) noexcept
{
	return set_target_copy(g, &g->target.service, service);
}

KORVI_EXPORT const char *gensec_get_target_service(struct gensec_security *g) noexcept
{
	return g->target.service != nullptr ? g->target.service : "host";
}

KORVI_EXPORT NTSTATUS gensec_set_target_hostname(struct gensec_security *g, const char *hostname) noexcept
{
	if (hostname == nullptr) {
		g->target.hostname = nullptr;
		return NT_STATUS_OK;
	}
	char *c = hpool_strdup(g, hostname);
	if (c == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	g->target.hostname = c;
	return NT_STATUS_OK;
}

KORVI_EXPORT const char *gensec_get_target_hostname(struct gensec_security *g) noexcept
{
	if (g->settings != nullptr && g->settings->target_hostname != nullptr) {
		return g->settings->target_hostname;
	}
	return g->target.hostname;
}

KORVI_EXPORT NTSTATUS gensec_set_target_principal(struct gensec_security *g, const char *principal) noexcept
{
	return set_target_copy(g, &g->target.principal, principal);
}

KORVI_EXPORT const char *gensec_get_target_principal(struct gensec_security *g) noexcept
{
	return g->target.principal;
}

namespace {

NTSTATUS set_address(struct gensec_security *g, struct tsocket_address **slot, const struct tsocket_address *addr)
{
	// The copy comes first: addr may be the address held now.
	struct tsocket_address *copy = addr != nullptr ? tsocket_address_copy(addr, g) : nullptr;
	hpool_free(*slot);
	*slot = copy;
	return copy != nullptr || addr == nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
}

} // namespace

KORVI_EXPORT NTSTATUS gensec_set_local_address(struct gensec_security *g, const struct tsocket_address *local) noexcept
{
	return set_address(g, &g->local_addr, local);
}

KORVI_EXPORT NTSTATUS gensec_set_remote_address(struct gensec_security *g,
                                                const struct tsocket_address *remote) noexcept
{
	return set_address(g, &g->remote_addr, remote);
}

KORVI_EXPORT const struct tsocket_address *gensec_get_local_address(struct gensec_security *g) noexcept
{
	return g != nullptr ? g->local_addr : nullptr;
}

KORVI_EXPORT const struct tsocket_address *gensec_get_remote_address(struct gensec_security *g) noexcept
{
	return g != nullptr ? g->remote_addr : nullptr;
}

KORVI_EXPORT struct cli_credentials *gensec_get_credentials(struct gensec_security *g) noexcept
{
	return g != nullptr ? g->credentials : nullptr;
}

KORVI_END_DECLS
