// The binding handle and the call layer under every generated client stub.
#include "ndr/ndr_gen.h"
#include "ndr/size_guard.h"

#include <korvi/dcerpc_binding_handle.h>
#include <korvi/debug.h>
#include <korvi/status.h>

#include "hpool/hpool_internal.h"
#include "kloop/posted.h"
#include "kloop/req_watch.h"

using korvi::kloop::nterror_posted;

struct dcerpc_binding_handle {
	void *private_data;
	const struct dcerpc_binding_handle_ops *ops;
	const char *location;
	const struct GUID *object;
	const struct ndr_interface_table *table;
	struct kloop_context *sync_ev;
};

namespace {

int binding_handle_destructor(struct dcerpc_binding_handle *)
{
	return 0;
}

} // namespace

struct dcerpc_binding_handle *
_dcerpc_binding_handle_create(HPOOL_CTX *mem_ctx, const struct dcerpc_binding_handle_ops *ops,
                              const struct GUID *object, const struct ndr_interface_table *table, void *ppstate,
                              size_t psize, const char *type, const char *location) noexcept
{
	void **ppstate_ = static_cast<void **>(ppstate);
	struct dcerpc_binding_handle *h = hpool_zero(mem_ctx, struct dcerpc_binding_handle);
	if (h == nullptr) {
		return nullptr;
	}
	h->ops = ops;
	h->location = location;
	h->object = object;
	h->table = table;
	h->private_data = _hpool_zero(h, psize, type);
	if (h->private_data == nullptr) {
		hpool_free(h);
		return nullptr;
	}
	hpool_set_destructor(h, binding_handle_destructor);
	*ppstate_ = h->private_data;
	return h;
}

void *_dcerpc_binding_handle_data(struct dcerpc_binding_handle *h) noexcept
{
	return h->private_data;
}

void dcerpc_binding_handle_set_sync_ev(struct dcerpc_binding_handle *h, struct kloop_context *ev) noexcept
{
	h->sync_ev = ev;
}

bool dcerpc_binding_handle_is_connected(struct dcerpc_binding_handle *h) noexcept
{
	return h->ops->is_connected(h);
}

uint32_t dcerpc_binding_handle_set_timeout(struct dcerpc_binding_handle *h, uint32_t timeout) noexcept
{
	return h->ops->set_timeout(h, timeout);
}

void dcerpc_binding_handle_auth_info(struct dcerpc_binding_handle *h, uint8_t *auth_type, uint8_t *auth_level) noexcept
{
	uint8_t type_local;
	uint8_t level_local;
	if (auth_type == nullptr) {
		auth_type = &type_local;
	}
	if (auth_level == nullptr) {
		auth_level = &level_local;
	}
	*auth_type = 0;  // DCERPC_AUTH_TYPE_NONE
	*auth_level = 1; // DCERPC_AUTH_LEVEL_NONE
	if (h->ops->auth_info != nullptr) {
		h->ops->auth_info(h, auth_type, auth_level);
	}
}

// ---- raw call ----

// A call keeps its handle, which the caller may free (with the pipe or
// connection under it) while the call waits: a watch then clears h and
// ends the call with NT_STATUS_CONNECTION_DISCONNECTED, sub (the handle's
// raw call) losing its callback.
struct dcerpc_binding_handle_raw_call_state {
	const struct dcerpc_binding_handle_ops *ops;
	struct dcerpc_binding_handle *h;
	struct kloop_req *sub;
	uint8_t *out_data;
	size_t out_length;
	uint32_t out_flags;
};

namespace {

void raw_call_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct dcerpc_binding_handle_raw_call_state);
	NTSTATUS error =
	        state->ops->raw_call_recv(subreq, state, &state->out_data, &state->out_length, &state->out_flags);
	hpool_free(subreq);
	state->sub = nullptr;
	if (!NT_STATUS_IS_OK(error)) {
		kloop_req_nterror(req, error);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *dcerpc_binding_handle_raw_call_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                      struct dcerpc_binding_handle *h, const struct GUID *object,
                                                      uint32_t opnum, uint32_t in_flags, const uint8_t *in_data,
                                                      size_t in_length) noexcept
{
	struct dcerpc_binding_handle_raw_call_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct dcerpc_binding_handle_raw_call_state);
	if (req == nullptr) {
		return nullptr;
	}
	if (h == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->ops = h->ops;
	state->h = h;
	if (korvi::kloop::watch_for_req(state, req, ev, &state->h, &state->sub) == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	struct kloop_req *subreq = state->ops->raw_call_send(state, ev, h, object, opnum, in_flags, in_data, in_length);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	state->sub = subreq;
	kloop_req_set_callback(subreq, raw_call_done, req);
	return req;
}

NTSTATUS dcerpc_binding_handle_raw_call_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **out_data,
                                             size_t *out_length, uint32_t *out_flags) noexcept
{
	auto *state = kloop_req_data(req, struct dcerpc_binding_handle_raw_call_state);
	NTSTATUS error;
	if (kloop_req_is_nterror(req, &error)) {
		kloop_req_received(req);
		return error;
	}
	*out_data = hpool_move(mem_ctx, &state->out_data);
	*out_length = state->out_length;
	*out_flags = state->out_flags;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

namespace {

// Runs one asynchronous operation to its end on the handle's sync event
// context or on a private one under a stack frame.
template <typename Start, typename Recv>
NTSTATUS run_sync(struct dcerpc_binding_handle *h, Start start, Recv recv)
{
	if (h == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	if (frame == nullptr) {
		return status;
	}
	struct kloop_context *ev = h->sync_ev;
	if (ev == nullptr) {
		ev = korvi_kloop_context_init(frame);
		if (ev == nullptr) {
			hpool_free(frame);
			return status;
		}
	}
	struct kloop_req *subreq = start(frame, ev);
	if (subreq != nullptr) {
		if (!kloop_req_poll_ntstatus(subreq, ev, &status)) {
			hpool_free(frame);
			return status;
		}
		status = recv(subreq);
	}
	hpool_free(frame);
	return status;
}

} // namespace

NTSTATUS dcerpc_binding_handle_raw_call(struct dcerpc_binding_handle *h, const struct GUID *object, uint32_t opnum,
                                        uint32_t in_flags, const uint8_t *in_data, size_t in_length, HPOOL_CTX *mem_ctx,
                                        uint8_t **out_data, size_t *out_length, uint32_t *out_flags) noexcept
{
	return run_sync(
	        h,
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return dcerpc_binding_handle_raw_call_send(frame, ev, h, object, opnum, in_flags, in_data,
		                                                   in_length);
	        },
	        [&](struct kloop_req *subreq) {
		        return dcerpc_binding_handle_raw_call_recv(subreq, mem_ctx, out_data, out_length, out_flags);
	        });
}

// ---- disconnect ----

struct dcerpc_binding_handle_disconnect_state {
	const struct dcerpc_binding_handle_ops *ops;
};

namespace {

void disconnect_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct dcerpc_binding_handle_disconnect_state);
	NTSTATUS error = state->ops->disconnect_recv(subreq);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(error)) {
		kloop_req_nterror(req, error);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *dcerpc_binding_handle_disconnect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                        struct dcerpc_binding_handle *h) noexcept
{
	struct dcerpc_binding_handle_disconnect_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct dcerpc_binding_handle_disconnect_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ops = h->ops;
	struct kloop_req *subreq = state->ops->disconnect_send(state, ev, h);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, disconnect_done, req);
	return req;
}

NTSTATUS dcerpc_binding_handle_disconnect_recv(struct kloop_req *req) noexcept
{
	NTSTATUS error;
	if (kloop_req_is_nterror(req, &error)) {
		kloop_req_received(req);
		return error;
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

// ---- marshalled call ----

struct dcerpc_binding_handle_call_state {
	struct dcerpc_binding_handle *h;
	struct kloop_req *sub;
	const struct ndr_interface_call *call;
	HPOOL_CTX *r_mem;
	void *r_ptr;
	struct ndr_push *push;
	DATA_BLOB request;
	DATA_BLOB response;
	struct ndr_pull *pull;
};

namespace {

void call_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct dcerpc_binding_handle_call_state);
	const struct dcerpc_binding_handle_ops *ops = state->h->ops;
	uint32_t out_flags = 0;
	size_t out_length = 0;
	NTSTATUS error = ops->raw_call_recv(subreq, state, &state->response.data, &out_length, &out_flags);
	hpool_free(subreq);
	state->sub = nullptr;
	if (!NT_STATUS_IS_OK(error)) {
		kloop_req_nterror(req, error);
		return;
	}
	state->response.length = out_length;

	state->pull = ndr_pull_init_blob(&state->response, state);
	if (kloop_req_nomem(state->pull, req)) {
		return;
	}
	state->pull->flags = state->push->flags;
	if (out_flags & NDR_FLAG_BIGENDIAN) {
		state->pull->flags |= NDR_FLAG_BIGENDIAN;
	} else {
		state->pull->flags &= ~NDR_FLAG_BIGENDIAN;
	}
	state->pull->current_mem_ctx = state->r_mem;

	enum ndr_err_code ndr_err = state->call->ndr_pull(state->pull, NDR_OUT, state->r_ptr);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		error = ndr_map_error2ntstatus(ndr_err);
		if (ops->ndr_pull_failed != nullptr) {
			ops->ndr_pull_failed(state->h, error, &state->response, state->call);
		}
		kloop_req_nterror(req, error);
		return;
	}
	if (ops->do_ndr_print != nullptr) {
		ops->do_ndr_print(state->h, NDR_OUT, state->r_ptr, state->call);
	}
	if (ops->ndr_validate_out != nullptr) {
		error = ops->ndr_validate_out(state->h, state->pull, state->r_ptr, state->call);
		if (!NT_STATUS_IS_OK(error)) {
			kloop_req_nterror(req, error);
			return;
		}
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *dcerpc_binding_handle_call_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct dcerpc_binding_handle *h, const struct GUID *object,
                                                  const struct ndr_interface_table *table, uint32_t opnum,
                                                  HPOOL_CTX *r_mem, void *r_ptr) noexcept
{
	struct dcerpc_binding_handle_call_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct dcerpc_binding_handle_call_state);
	if (req == nullptr) {
		return nullptr;
	}
	if (h == nullptr || table == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (opnum >= table->num_calls) {
		return nterror_posted(req, ev, NT_STATUS_INTERNAL_ERROR, __location__);
	}
	const struct dcerpc_binding_handle_ops *ops = h->ops;
	state->h = h;
	if (korvi::kloop::watch_for_req(state, req, ev, &state->h, &state->sub) == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	state->call = &table->calls[opnum];
	state->r_mem = r_mem;
	state->r_ptr = r_ptr;

	state->push = ndr_push_init_ctx(state);
	if (kloop_req_nomem(state->push, req)) {
		return kloop_req_post(req, ev);
	}
	if (ops->ref_alloc != nullptr && ops->ref_alloc(h)) {
		state->push->flags |= NDR_FLAG_REF_ALLOC;
	}
	if (ops->push_bigendian != nullptr && ops->push_bigendian(h)) {
		state->push->flags |= NDR_FLAG_BIGENDIAN;
	}
	if (ops->use_ndr64 != nullptr && ops->use_ndr64(h)) {
		state->push->flags |= NDR_FLAG_NDR64;
	}
	if (ops->do_ndr_print != nullptr) {
		ops->do_ndr_print(h, NDR_IN | NDR_SET_VALUES, state->r_ptr, state->call);
	}

	korvi::ndr::size_guard sizes;
	enum ndr_err_code ndr_err = state->call->ndr_push(state->push, NDR_IN, state->r_ptr);
	if (NDR_ERR_CODE_IS_SUCCESS(ndr_err) && sizes.failed()) {
		ndr_err = NDR_ERR_ALLOC;
	}
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		NTSTATUS error = ndr_map_error2ntstatus(ndr_err);
		if (ops->ndr_push_failed != nullptr) {
			ops->ndr_push_failed(h, error, state->r_ptr, state->call);
		}
		return nterror_posted(req, ev, error, __location__);
	}
	state->request = ndr_push_blob(state->push);
	if (ops->ndr_validate_in != nullptr) {
		NTSTATUS error = ops->ndr_validate_in(h, state, &state->request, state->call);
		if (!NT_STATUS_IS_OK(error)) {
			return nterror_posted(req, ev, error, __location__);
		}
	}

	// the handle's raw call itself, without the raw call's own request
	struct kloop_req *subreq = ops->raw_call_send(state, ev, h, object, opnum, state->push->flags,
	                                              state->request.data, state->request.length);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	state->sub = subreq;
	kloop_req_set_callback(subreq, call_done, req);
	return req;
}

NTSTATUS dcerpc_binding_handle_call_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS dcerpc_binding_handle_call(struct dcerpc_binding_handle *h, const struct GUID *object,
                                    const struct ndr_interface_table *table, uint32_t opnum, HPOOL_CTX *r_mem,
                                    void *r_ptr) noexcept
{
	return run_sync(
	        h,
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return dcerpc_binding_handle_call_send(frame, ev, h, object, table, opnum, r_mem, r_ptr);
	        },
	        [&](struct kloop_req *subreq) { return dcerpc_binding_handle_call_recv(subreq); });
}
