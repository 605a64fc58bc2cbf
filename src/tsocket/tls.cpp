// The TLS layer without a TLS implementation: every operation that would
// need one reports that it is not available.

#include <korvi/tls.h>

#include <cerrno>
#include <cstring>

#include <korvi/kloop.h>
#include <korvi/socket.h>
#include <korvi/tsocket.h>

#include "tsocket/internal.h"
#include "os/enum_range.h"

struct tls_params {
	int unused;
};

struct tstream_tls_params {
	bool tls_enabled;
};

struct tls_context {
	bool tls_enabled;
};

struct tstream_tls {
	int error;
};

struct tstream_tls_connect_state {
	// unwatched: the request made this channel and owns it
	struct tstream_context *tls_stream;
};

struct tstream_tls_accept_state {
	// unwatched: the request made this channel and owns it
	struct tstream_context *tls_stream;
};

namespace {

int noop_destructor(void *)
{
	return 0;
}

ssize_t tstream_tls_pending_bytes(tstream_context *stream)
{
	auto *tlss = static_cast<tstream_tls *>(hpool_check_name(_tstream_context_data(stream), "struct tstream_tls"));
	errno = (tlss != nullptr && tlss->error != 0) ? tlss->error : ENOSYS;
	return -1;
}

struct tstream_tls_io_state {
	int ret;
};

size_t vector_total(const struct iovec *vector, size_t count)
{
	size_t total = 0;
	for (size_t i = 0; i < count; i++)
		total += vector[i].iov_len;
	return total;
}

kloop_req *tls_io_send(HPOOL_CTX *mem_ctx, kloop_context *ev, const struct iovec *vector, size_t count)
{
	tstream_tls_io_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tstream_tls_io_state);
	if (req == nullptr)
		return nullptr;
	state->ret = 0;
	// nothing to move completes at once; anything else needs TLS
	if (vector_total(vector, count) == 0)
		kloop_req_done(req);
	else
		kloop_req_error(req, ENOSYS);
	return kloop_req_post(req, ev);
}

kloop_req *tstream_tls_readv_send(HPOOL_CTX *mem_ctx, kloop_context *ev, tstream_context *, struct iovec *vector,
                                  size_t count)
{
	return tls_io_send(mem_ctx, ev, vector, count);
}

kloop_req *tstream_tls_writev_send(HPOOL_CTX *mem_ctx, kloop_context *ev, tstream_context *, const struct iovec *vector,
                                   size_t count)
{
	return tls_io_send(mem_ctx, ev, vector, count);
}

kloop_req *tstream_tls_disconnect_send(HPOOL_CTX *mem_ctx, kloop_context *ev, tstream_context *)
{
	tstream_tls_io_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tstream_tls_io_state);
	if (req == nullptr)
		return nullptr;
	kloop_req_error(req, ENOSYS);
	return kloop_req_post(req, ev);
}

const struct tstream_context_ops tstream_tls_ops = {
        "tls",
        tstream_tls_pending_bytes,
        tstream_tls_readv_send,
        korvi::tsocket::state_ret_recv<tstream_tls_io_state>,
        tstream_tls_writev_send,
        korvi::tsocket::state_ret_recv<tstream_tls_io_state>,
        tstream_tls_disconnect_send,
        korvi::tsocket::state_ret_recv<tstream_tls_io_state>,
};

template <typename State>
int tls_handshake_recv(kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx, tstream_context **tls_stream)
{
	auto *state = static_cast<State *>(_kloop_req_data(req));
	int ret = tsocket_simple_int_recv(req, perrno);
	if (ret == 0)
		*tls_stream = hpool_move(mem_ctx, &state->tls_stream);
	kloop_req_received(req);
	return ret;
}

} // namespace

struct tls_params *tls_initialise(HPOOL_CTX *mem_ctx) noexcept
{
	return static_cast<tls_params *>(hpool_named_const(mem_ctx, 0, "struct tls_params"));
}

struct socket_context *tls_init_server(struct tls_params *, struct socket_context *, struct kloop_fd *,
                                       const char *) noexcept
{
	return nullptr;
}

bool tls_enabled(struct socket_context *sock) noexcept
{
	if (sock == nullptr || sock->backend_name == nullptr || strcmp(sock->backend_name, "tls") != 0)
		return false;
	auto *tls = static_cast<tls_context *>(hpool_check_name(sock->private_data, "struct tls_context"));
	return tls != nullptr && tls->tls_enabled;
}

const char *tls_verify_peer_string(enum tls_verify_peer_state verify_peer) noexcept
{
	if (!korvi::enum_in(verify_peer, TLS_VERIFY_PEER_NO_CHECK, TLS_VERIFY_PEER_AS_STRICT_AS_POSSIBLE)) {
		return "unknown tls_verify_peer_state";
	}
	switch (verify_peer) {
	case TLS_VERIFY_PEER_NO_CHECK:
		return "no_check";
	case TLS_VERIFY_PEER_CA_ONLY:
		return "ca_only";
	case TLS_VERIFY_PEER_CA_AND_NAME_IF_AVAILABLE:
		return "ca_and_name_if_available";
	case TLS_VERIFY_PEER_CA_AND_NAME:
		return "ca_and_name";
	case TLS_VERIFY_PEER_AS_STRICT_AS_POSSIBLE:
		return "as_strict_as_possible";
	}
	return "unknown tls_verify_peer_state";
}

NTSTATUS tstream_tls_params_client(HPOOL_CTX *, const char *, const char *, const char *, enum tls_verify_peer_state,
                                   const char *, struct tstream_tls_params **) noexcept
{
	return NT_STATUS_NOT_IMPLEMENTED;
}

NTSTATUS tstream_tls_params_server(HPOOL_CTX *mem_ctx, const char *, bool, const char *, const char *, const char *,
                                   const char *, const char *, const char *, struct tstream_tls_params **_tlsp) noexcept
{
	auto *tlsp = hpool_zero(mem_ctx, struct tstream_tls_params);
	if (tlsp == nullptr)
		return NT_STATUS_NO_MEMORY;
	hpool_set_destructor(tlsp, noop_destructor);
	tlsp->tls_enabled = false;
	*_tlsp = tlsp;
	return NT_STATUS_OK;
}

bool tstream_tls_params_enabled(struct tstream_tls_params *tlsp) noexcept
{
	return tlsp != nullptr && tlsp->tls_enabled;
}

struct kloop_req *tstream_tls_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *,
                                           struct tstream_tls_params *) noexcept
{
	tstream_tls_connect_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tstream_tls_connect_state);
	if (req == nullptr)
		return nullptr;
	kloop_req_error(req, ENOSYS);
	return kloop_req_post(req, ev);
}

int tstream_tls_connect_recv(struct kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx,
                             struct tstream_context **tls_stream) noexcept
{
	return tls_handshake_recv<tstream_tls_connect_state>(req, perrno, mem_ctx, tls_stream);
}

struct kloop_req *tstream_tls_accept_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *,
                                          struct tstream_tls_params *) noexcept
{
	tstream_tls_accept_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tstream_tls_accept_state);
	if (req == nullptr)
		return nullptr;
	tstream_tls *tlss;
	state->tls_stream = tstream_context_create(state, &tstream_tls_ops, &tlss, struct tstream_tls, __location__);
	if (state->tls_stream == nullptr) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}
	hpool_set_destructor(tlss, noop_destructor);
	kloop_req_error(req, ENOSYS);
	return kloop_req_post(req, ev);
}

int tstream_tls_accept_recv(struct kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx,
                            struct tstream_context **tls_stream) noexcept
{
	return tls_handshake_recv<tstream_tls_accept_state>(req, perrno, mem_ctx, tls_stream);
}
