// A scripted binding-handle implementation: every raw call answers with
// the canned reply bytes (or status) and records what reached it.
#pragma once

#include "common/ndr_fixture.h"

#include <korvi/dcerpc_binding_handle.h>
#include <korvi/gen/ndr_netdfs.h>
#include <korvi/status.h>

#include <string>
#include <vector>

namespace ndr_rpc_test {

using korvi::test::Mem;

struct fake_state {
	std::vector<uint8_t> *reply;
	uint32_t reply_flags;
	NTSTATUS reply_status;
	bool bigendian;
	bool ref_alloc;
	bool with_auth_info;
	int raw_calls;
	uint32_t last_opnum;
	uint32_t last_in_flags;
	std::string *trace;
	std::vector<uint8_t> *request; // the last request's bytes, when set
};

struct fake_raw_state {
	uint8_t *data;
	size_t length;
	uint32_t flags;
};

inline fake_state *fake(struct dcerpc_binding_handle *h)
{
	return dcerpc_binding_handle_data(h, struct fake_state);
}

inline bool fake_is_connected(struct dcerpc_binding_handle *)
{
	return true;
}

inline uint32_t fake_set_timeout(struct dcerpc_binding_handle *, uint32_t t)
{
	return t + 1;
}

inline void fake_auth_info(struct dcerpc_binding_handle *, uint8_t *type, uint8_t *level)
{
	*type = 10;
	*level = 6;
}

inline struct kloop_req *fake_raw_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct dcerpc_binding_handle *h,
                                       const struct GUID *, uint32_t opnum, uint32_t in_flags, const uint8_t *in,
                                       size_t in_length) noexcept
{
	fake_state *f = fake(h);
	f->raw_calls++;
	if (f->request != nullptr) {
		f->request->assign(in, in + in_length);
	}
	f->last_opnum = opnum;
	f->last_in_flags = in_flags;
	struct fake_raw_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct fake_raw_state);
	if (req == nullptr) {
		return nullptr;
	}
	if (!NT_STATUS_IS_OK(f->reply_status)) {
		kloop_req_nterror(req, f->reply_status);
		return kloop_req_post(req, ev);
	}
	state->data = (uint8_t *)hpool_memdup(state, f->reply->data(), f->reply->size());
	if (kloop_req_nomem(state->data, req)) {
		return kloop_req_post(req, ev);
	}
	state->length = f->reply->size();
	state->flags = f->reply_flags;
	kloop_req_done(req);
	return kloop_req_post(req, ev);
}

inline NTSTATUS fake_raw_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **data, size_t *length,
                              uint32_t *flags) noexcept
{
	auto *state = kloop_req_data(req, struct fake_raw_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		return status;
	}
	*data = hpool_move(mem_ctx, &state->data);
	*length = state->length;
	*flags = state->flags;
	return NT_STATUS_OK;
}

inline bool fake_bigendian(struct dcerpc_binding_handle *h)
{
	return fake(h)->bigendian;
}

inline bool fake_ref_alloc(struct dcerpc_binding_handle *h)
{
	return fake(h)->ref_alloc;
}

inline void fake_print(struct dcerpc_binding_handle *h, int flags, const void *, const struct ndr_interface_call *call)
{
	*fake(h)->trace += std::string("print:") + call->name + ":" + std::to_string(flags) + ";";
}

inline void fake_pull_failed(struct dcerpc_binding_handle *h, NTSTATUS status, const DATA_BLOB *blob,
                             const struct ndr_interface_call *)
{
	*fake(h)->trace += "pull_failed:" + std::string(nt_errstr(status)) + ":" + std::to_string(blob->length) + ";";
}

inline const struct dcerpc_binding_handle_ops fake_ops = {
        .name = "fake",
        .is_connected = fake_is_connected,
        .set_timeout = fake_set_timeout,
        .auth_info = nullptr,
        .raw_call_send = fake_raw_send,
        .raw_call_recv = fake_raw_recv,
        .disconnect_send = nullptr,
        .disconnect_recv = nullptr,
        .push_bigendian = fake_bigendian,
        .ref_alloc = fake_ref_alloc,
        .use_ndr64 = nullptr,
        .do_ndr_print = fake_print,
        .ndr_push_failed = nullptr,
        .ndr_pull_failed = fake_pull_failed,
        .ndr_validate_in = nullptr,
        .ndr_validate_out = nullptr,
};

inline const struct dcerpc_binding_handle_ops fake_ops_auth = [] {
	struct dcerpc_binding_handle_ops o = fake_ops;
	o.auth_info = fake_auth_info;
	return o;
}();

struct Handle {
	Mem mem;
	std::vector<uint8_t> reply;
	std::vector<uint8_t> request;
	std::string trace;
	struct dcerpc_binding_handle *h = nullptr;
	fake_state *f = nullptr;
	explicit Handle(const struct dcerpc_binding_handle_ops *ops = &fake_ops,
	                const struct ndr_interface_table *table = &ndr_table_netdfs)
	{
		h = dcerpc_binding_handle_create(mem.ctx, ops, nullptr, table, &f, struct fake_state, __location__);
		f->reply = &reply;
		f->trace = &trace;
		f->request = &request;
	}
};

} // namespace ndr_rpc_test
