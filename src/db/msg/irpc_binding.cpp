// A binding handle whose calls travel as internal RPC messages: the
// generated client stubs of any interface reach another process of the
// suite through it, addressed by server id or by registered service name.
#include <errno.h>

#include <korvi/dcerpc_binding_handle.h>
#include <korvi/imessaging.h>
#include <korvi/kloop.h>

#include "db/msg/irpc_internal.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

namespace {

struct irpc_bh_state {
	// Null after a disconnect or the context's free.
	korvi::msg::irpc_ctx_ref ref;
	struct server_id server_id;
	const struct ndr_interface_table *table;
	uint32_t timeout;             // seconds, 0: none
	struct security_token *token; // the caller's, or null
};

struct irpc_bh_raw_call_state {
	DATA_BLOB out_data;
};

bool irpc_bh_is_connected(struct dcerpc_binding_handle *h)
{
	return dcerpc_binding_handle_data(h, struct irpc_bh_state)->ref.msg_ctx != nullptr;
}

uint32_t irpc_bh_set_timeout(struct dcerpc_binding_handle *h, uint32_t timeout)
{
	auto *hs = dcerpc_binding_handle_data(h, struct irpc_bh_state);
	uint32_t old = hs->timeout;
	hs->timeout = timeout;
	return old;
}

void irpc_bh_raw_call_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct irpc_bh_raw_call_state);
	NTSTATUS status = korvi::msg::irpc_raw_call_recv(subreq, state, &state->out_data);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status)) {
		return;
	}
	kloop_req_done(req);
}

struct kloop_req *irpc_bh_raw_call_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct dcerpc_binding_handle *h,
                                        const struct GUID *, uint32_t opnum, uint32_t, const uint8_t *in_data,
                                        size_t in_length)
{
	struct irpc_bh_raw_call_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct irpc_bh_raw_call_state);
	if (req == nullptr) {
		return nullptr;
	}
	auto *hs = dcerpc_binding_handle_data(h, struct irpc_bh_state);
	if (hs->ref.msg_ctx == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_CONNECTION_DISCONNECTED, __location__);
	}
	// The bytes go out before the send returns, so no copy is kept.
	DATA_BLOB in = data_blob_const(in_data, in_length);
	struct kloop_req *subreq = korvi::msg::irpc_raw_call_send(state, ev, hs->ref.msg_ctx, hs->server_id, hs->table,
	                                                          opnum, &in, hs->timeout, hs->token);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, irpc_bh_raw_call_done, req);
	return req;
}

NTSTATUS irpc_bh_raw_call_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **out_data, size_t *out_length,
                               uint32_t *out_flags)
{
	auto *state = kloop_req_data(req, struct irpc_bh_raw_call_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	*out_data = static_cast<uint8_t *>(hpool_move(mem_ctx, &state->out_data.data));
	*out_length = state->out_data.length;
	*out_flags = 0;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

struct irpc_bh_disconnect_state {
	int unused;
};

struct kloop_req *irpc_bh_disconnect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct dcerpc_binding_handle *h)
{
	struct irpc_bh_disconnect_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct irpc_bh_disconnect_state);
	if (req == nullptr) {
		return nullptr;
	}
	auto *hs = dcerpc_binding_handle_data(h, struct irpc_bh_state);
	if (hs->ref.msg_ctx == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_CONNECTION_DISCONNECTED, __location__);
	}
	korvi::msg::irpc_ctx_ref_detach(&hs->ref);
	kloop_req_done(req);
	return kloop_req_post(req, ev);
}

NTSTATUS irpc_bh_disconnect_recv(struct kloop_req *req)
{
	return kloop_req_simple_recv_ntstatus(req);
}

bool irpc_bh_ref_alloc(struct dcerpc_binding_handle *)
{
	return true;
}

bool irpc_bh_no(struct dcerpc_binding_handle *)
{
	return false;
}

int irpc_bh_state_destructor(struct irpc_bh_state *hs)
{
	korvi::msg::irpc_ctx_ref_detach(&hs->ref);
	return 0;
}

const struct dcerpc_binding_handle_ops irpc_bh_ops = {
        .name = "irpc",
        .is_connected = irpc_bh_is_connected,
        .set_timeout = irpc_bh_set_timeout,
        .auth_info = nullptr,
        .raw_call_send = irpc_bh_raw_call_send,
        .raw_call_recv = irpc_bh_raw_call_recv,
        .disconnect_send = irpc_bh_disconnect_send,
        .disconnect_recv = irpc_bh_disconnect_recv,
        .push_bigendian = irpc_bh_no,
        .ref_alloc = irpc_bh_ref_alloc,
        .use_ndr64 = irpc_bh_no,
        .do_ndr_print = nullptr,
        .ndr_push_failed = nullptr,
        .ndr_pull_failed = nullptr,
        .ndr_validate_in = nullptr,
        .ndr_validate_out = nullptr,
};

} // namespace

struct dcerpc_binding_handle *irpc_binding_handle(HPOOL_CTX *mem_ctx, struct imessaging_context *msg_ctx,
                                                  struct server_id server_id,
                                                  const struct ndr_interface_table *table) noexcept
{
	if (msg_ctx == nullptr || table == nullptr) {
		return nullptr;
	}
	struct irpc_bh_state *hs;
	struct dcerpc_binding_handle *h = dcerpc_binding_handle_create(mem_ctx, &irpc_bh_ops, nullptr, table, &hs,
	                                                               struct irpc_bh_state, __func__);
	if (h == nullptr) {
		return nullptr;
	}
	korvi::msg::irpc_ctx_ref_attach(&hs->ref, msg_ctx);
	hpool_set_destructor(hs, irpc_bh_state_destructor);
	hs->server_id = server_id;
	hs->table = table;
	hs->timeout = 10;
	return h;
}

struct dcerpc_binding_handle *irpc_binding_handle_by_name(HPOOL_CTX *mem_ctx, struct imessaging_context *msg_ctx,
                                                          const char *dest_task,
                                                          const struct ndr_interface_table *table) noexcept
{
	if (msg_ctx == nullptr || dest_task == nullptr || table == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	unsigned num = 0;
	struct server_id *ids = nullptr;
	NTSTATUS status = irpc_servers_byname(msg_ctx, tmp, dest_task, &num, &ids);
	if (!NT_STATUS_IS_OK(status) || num == 0) {
		hpool_free(tmp);
		errno = EADDRNOTAVAIL;
		return nullptr;
	}
	struct dcerpc_binding_handle *h = irpc_binding_handle(mem_ctx, msg_ctx, ids[0], table);
	int saved = errno;
	hpool_free(tmp);
	if (h == nullptr) {
		errno = saved != 0 ? saved : ENOMEM;
	}
	return h;
}

void irpc_binding_handle_add_security_token(struct dcerpc_binding_handle *h, struct security_token *token) noexcept
{
	if (h != nullptr) {
		dcerpc_binding_handle_data(h, struct irpc_bh_state)->token = token;
	}
}
