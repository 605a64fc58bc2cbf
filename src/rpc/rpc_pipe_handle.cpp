// The pipe record's queries and the "rpccli" binding handle over it. They are
// what the call layer and the openers see of a pipe: thin forwards to the
// transport and the auth record, kept apart from the packet machinery so
// that a change to how packets move never has to be read through them.
#include "rpc/rpc_pipe_internal.h"
#include "kloop/posted.h"
#include "os/narrow.h"

#include <korvi/debug.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

using korvi::kloop::nterror_posted;

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_CLI

using namespace korvi::rpc::pipe;

namespace {

uint32_t call_id_counter = 0;

} // namespace

uint32_t rpc_call_id_next(void) noexcept
{
	return ++call_id_counter;
}

bool rpccli_is_connected(struct rpc_pipe_client *rpc_cli) noexcept
{
	if (rpc_cli == nullptr || rpc_cli->transport == nullptr) {
		return false;
	}
	return rpc_cli->transport->is_connected(rpc_cli->transport->priv);
}

unsigned int rpccli_set_timeout(struct rpc_pipe_client *rpc_cli, unsigned int timeout) noexcept
{
	if (rpc_cli == nullptr || rpc_cli->transport == nullptr || rpc_cli->transport->set_timeout == nullptr) {
		return RPCCLI_DEFAULT_TIMEOUT;
	}
	unsigned int old = rpc_cli->transport->set_timeout(rpc_cli->transport->priv, timeout);
	return old == 0 ? RPCCLI_DEFAULT_TIMEOUT : old;
}

const char *rpccli_peer_text(HPOOL_CTX *mem_ctx, struct rpc_pipe_client *p) noexcept
{
	char *s = hpool_asprintf(mem_ctx, "host %s", p->desthost != nullptr ? p->desthost : "");
	return s != nullptr ? s : "pipe";
}

NTSTATUS cli_get_session_key(HPOOL_CTX *mem_ctx, struct rpc_pipe_client *cli, DATA_BLOB *session_key) noexcept
{
	if (session_key == nullptr || cli == nullptr || cli->auth == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	DATA_BLOB key = data_blob_null;
	if (cli->auth->auth_type == DCERPC_AUTH_TYPE_NONE) {
		key = cli->auth->transport_session_key;
	} else {
		const korvi::rpc::gensec_hooks *h = hooks_for(cli->auth);
		if (h == nullptr || h->session_key == nullptr) {
			return NT_STATUS_NOT_IMPLEMENTED;
		}
		return h->session_key(cli->auth->auth_ctx, mem_ctx, session_key);
	}
	if (key.data == nullptr) {
		return NT_STATUS_NO_USER_SESSION_KEY;
	}
	*session_key = data_blob_hpool_named(mem_ctx, key.data, key.length, "session key");
	if (session_key->data == nullptr && key.length > 0) {
		return NT_STATUS_NO_MEMORY;
	}
	return NT_STATUS_OK;
}

// ---- the "rpccli" binding handle ----

struct rpccli_bh_state {
	// unwatched: the handle lives under its pipe and goes with it
	struct rpc_pipe_client *rpc_cli;
};

struct rpccli_bh_disconnect_state {
	char _empty;
};

namespace {

struct rpc_pipe_client *bh_pipe(struct dcerpc_binding_handle *h)
{
	return dcerpc_binding_handle_data(h, struct rpccli_bh_state)->rpc_cli;
}

bool rpccli_bh_is_connected(struct dcerpc_binding_handle *h)
{
	return rpccli_is_connected(bh_pipe(h));
}

uint32_t rpccli_bh_set_timeout(struct dcerpc_binding_handle *h, uint32_t timeout)
{
	return rpccli_set_timeout(bh_pipe(h), timeout);
}

void rpccli_bh_auth_info(struct dcerpc_binding_handle *h, uint8_t *auth_type, uint8_t *auth_level)
{
	struct rpc_pipe_client *p = bh_pipe(h);
	if (p == nullptr || p->auth == nullptr) {
		return;
	}
	// Numbers past a byte are no type or level a trailer can name: they
	// are reported as no authentication, as a pipe without any is.
	uint8_t type = 0;
	uint8_t level = 0;
	if (!korvi::narrow_to(static_cast<uint32_t>(p->auth->auth_type), &type) ||
	    !korvi::narrow_to(static_cast<uint32_t>(p->auth->auth_level), &level)) {
		return;
	}
	*auth_type = type;
	*auth_level = level;
}

// The raw call is the request itself: its state keeps the stub's blob.
struct kloop_req *rpccli_bh_raw_call_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct dcerpc_binding_handle *h,
                                          const struct GUID *, uint32_t opnum, uint32_t, const uint8_t *in_data,
                                          size_t in_length)
{
	struct rpc_pipe_client *p = bh_pipe(h);
	// The request header carries 16 bits of opnum: a wider one cut down
	// would go out as some other call.
	uint16_t op16 = 0;
	bool fits = korvi::narrow_to(opnum, &op16);
	if (!fits || !rpccli_is_connected(p)) {
		struct rpc_api_pipe_req_state *state;
		struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpc_api_pipe_req_state);
		if (req == nullptr) {
			return nullptr;
		}
		return nterror_posted(req, ev, fits ? NT_STATUS_CONNECTION_DISCONNECTED : NT_STATUS_INVALID_PARAMETER,
		                      __location__);
	}
	return rpc_api_pipe_req_start(mem_ctx, ev, p, op16, nullptr, data_blob_const(in_data, in_length));
}

NTSTATUS rpccli_bh_raw_call_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **out_data, size_t *out_length,
                                 uint32_t *out_flags)
{
	// a big-endian reply is unmarshalled big-endian
	bool big = rpc_api_pipe_req_big_endian(req);
	DATA_BLOB out = data_blob_null;
	NTSTATUS status = rpc_api_pipe_req_recv(req, mem_ctx, &out);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	*out_data = out.data;
	*out_length = out.length;
	*out_flags = big ? NDR_FLAG_BIGENDIAN : 0;
	return NT_STATUS_OK;
}

// Drops the pipe's transport at once; the handle refers to no pipe from
// then on (it reports itself not connected).
struct kloop_req *rpccli_bh_disconnect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                            struct dcerpc_binding_handle *h)
{
	struct rpccli_bh_disconnect_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpccli_bh_disconnect_state);
	if (req == nullptr) {
		return nullptr;
	}
	auto *hs = dcerpc_binding_handle_data(h, struct rpccli_bh_state);
	if (!rpccli_is_connected(hs->rpc_cli)) {
		return nterror_posted(req, ev, NT_STATUS_CONNECTION_DISCONNECTED, __location__);
	}
	drop_transport(hs->rpc_cli);
	hs->rpc_cli = nullptr;
	kloop_req_done(req);
	return kloop_req_post(req, ev);
}

NTSTATUS rpccli_bh_disconnect_recv(struct kloop_req *req)
{
	return kloop_req_simple_recv_ntstatus(req);
}

bool rpccli_bh_ref_alloc(struct dcerpc_binding_handle *)
{
	return true;
}

void rpccli_bh_do_ndr_print(struct dcerpc_binding_handle *, int flags, const void *r,
                            const struct ndr_interface_call *call)
{
	if (DEBUGLEVEL_CLASS[DBGC_ALL] < 10) {
		return;
	}
	if (flags & NDR_IN) {
		ndr_print_function_debug(call->ndr_print, call->name, NDR_IN | (flags & NDR_SET_VALUES), r);
	}
	if (flags & NDR_OUT) {
		ndr_print_function_debug(call->ndr_print, call->name, NDR_OUT, r);
	}
}

const struct dcerpc_binding_handle_ops rpccli_bh_ops = {
        .name = "rpccli",
        .is_connected = rpccli_bh_is_connected,
        .set_timeout = rpccli_bh_set_timeout,
        .auth_info = rpccli_bh_auth_info,
        .raw_call_send = rpccli_bh_raw_call_send,
        .raw_call_recv = rpccli_bh_raw_call_recv,
        .disconnect_send = rpccli_bh_disconnect_send,
        .disconnect_recv = rpccli_bh_disconnect_recv,
        .push_bigendian = nullptr,
        .ref_alloc = rpccli_bh_ref_alloc,
        .use_ndr64 = nullptr,
        .do_ndr_print = rpccli_bh_do_ndr_print,
        .ndr_push_failed = nullptr,
        .ndr_pull_failed = nullptr,
        .ndr_validate_in = nullptr,
        .ndr_validate_out = nullptr,
};

} // namespace

struct dcerpc_binding_handle *rpccli_bh_create(struct rpc_pipe_client *c, const struct GUID *object,
                                               const struct ndr_interface_table *table) noexcept
{
	struct rpccli_bh_state *hs;
	struct dcerpc_binding_handle *h =
	        dcerpc_binding_handle_create(c, &rpccli_bh_ops, object, table, &hs, struct rpccli_bh_state, __func__);
	if (h == nullptr) {
		return nullptr;
	}
	hs->rpc_cli = c;
	return h;
}
