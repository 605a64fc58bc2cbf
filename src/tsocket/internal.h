// Internals shared by the stream, datagram and address code of this area.
#ifndef KORVI_TSOCKET_INTERNAL_H
#define KORVI_TSOCKET_INTERNAL_H

#include <korvi/tsocket.h>
#include <korvi/kloop.h>

struct tsocket_address {
	const char *location;
	const struct tsocket_address_ops *ops;
	void *private_data;
};

struct tdgram_context {
	const char *location;
	const struct tdgram_context_ops *ops;
	void *private_data;
	struct kloop_req *recvfrom_req;
	struct kloop_req *sendto_req;
};

struct tstream_context {
	const char *location;
	const struct tstream_context_ops *ops;
	void *private_data;
	struct kloop_req *readv_req;
	struct kloop_req *writev_req;
};

namespace korvi::tsocket {

inline void *address_data(const tsocket_address *addr)
{
	return addr != nullptr ? addr->private_data : nullptr;
}

// Finishes req with err and lets its callback run from the loop.
inline kloop_req *fail_posted(kloop_req *req, kloop_context *ev, int err, const char *location)
{
	_kloop_req_error(req, static_cast<uint64_t>(err), location);
	return kloop_req_post(req, ev);
}

// The receive side of a request with no result beyond success or errno.
inline int simple_recv(kloop_req *req, int *perrno)
{
	int ret = tsocket_simple_int_recv(req, perrno);
	kloop_req_received(req);
	return ret;
}

// The end of a request carried by one sub-request that reports a count, or
// -1 with an errno: Recv(state, subreq, &errno) takes the sub-request's
// result; -1 fails the request with that errno, anything else is kept in
// the state's ret (when it has one) and finishes it. FreeSub: the
// sub-request goes before the request finishes, so that its owner may start
// the next one from the callback.
template <typename State, auto Recv, bool FreeSub = false>
void count_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	// ended already when the channel it holds was freed (kloop/req_watch.h)
	if (!kloop_req_is_in_progress(req)) {
		hpool_free(subreq);
		return;
	}
	auto *state = static_cast<State *>(_kloop_req_data(req));
	int sys_errno = 0;
	auto ret = Recv(state, subreq, &sys_errno);
	if constexpr (FreeSub)
		hpool_free(subreq);
	if (ret == -1) {
		kloop_req_error(req, sys_errno);
		return;
	}
	if constexpr (requires { state->ret; })
		state->ret = ret;
	kloop_req_done(req);
}

// The receive side of a request whose state holds its result in ret.
template <typename State>
auto state_ret_recv(kloop_req *req, int *perrno) -> decltype(State::ret)
{
	auto *state = static_cast<State *>(_kloop_req_data(req));
	decltype(State::ret) ret = tsocket_simple_int_recv(req, perrno);
	if (ret == 0)
		ret = state->ret;
	kloop_req_received(req);
	return ret;
}

// The receive side of a receive-from: the datagram and its source move to
// mem_ctx.
template <typename State>
ssize_t recvfrom_state_recv(kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx, uint8_t **buf, tsocket_address **src)
{
	auto *state = static_cast<State *>(_kloop_req_data(req));
	ssize_t ret = tsocket_simple_int_recv(req, perrno);
	if (ret == 0) {
		*buf = hpool_move(mem_ctx, &state->buf);
		ret = static_cast<ssize_t>(state->len);
		if (src != nullptr)
			*src = hpool_move(mem_ctx, &state->src);
	}
	kloop_req_received(req);
	return ret;
}

} // namespace korvi::tsocket

#endif
