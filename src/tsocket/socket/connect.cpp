// Connecting socket objects without blocking the loop: one socket to one
// address, and a host name with a list of ports, attempts staggered by two
// milliseconds, first success wins.

#include "tsocket/socket/resolve.h"

#include <strings.h>

#include <korvi/kloop.h>
#include <korvi/status.h>
#include <korvi/util_net.h>
#include <korvi/util_sys.h>

namespace {

// ---- the built-in resolver ----

struct builtin_resolve_state {
	socket_address **addrs;
};

// The resolver while none is installed: a dotted IPv4 address and
// "localhost" stand for themselves, every other name fails with
// BAD_NETWORK_NAME; the answer is there at once.
composite_context *builtin_resolve_send(resolve_context *, HPOOL_CTX *mem_ctx, uint32_t, uint16_t, const char *name,
                                        kloop_context *ev)
{
	if (ev == nullptr)
		return nullptr;
	composite_context *c = composite_create(mem_ctx, ev);
	if (c == nullptr)
		return nullptr;
	auto *state = hpool_zero(c, struct builtin_resolve_state);
	if (composite_nomem(state, c))
		return c;
	c->private_data = state;
	if (name == nullptr || (!is_ipaddress_v4(name) && strcasecmp(name, "localhost") != 0)) {
		// no resolution methods are configured
		composite_error(c, NT_STATUS_BAD_NETWORK_NAME);
		return c;
	}
	state->addrs = hpool_zero_array(state, socket_address *, 2);
	if (composite_nomem(state->addrs, c))
		return c;
	state->addrs[0] = socket_address_from_strings(state->addrs, "ip", name, 0);
	if (composite_nomem(state->addrs[0], c))
		return c;
	composite_done(c);
	return c;
}

NTSTATUS builtin_resolve_recv(composite_context *c, HPOOL_CTX *mem_ctx, socket_address ***addrs)
{
	NTSTATUS status = composite_wait(c);
	if (NT_STATUS_IS_OK(status)) {
		auto *state = static_cast<builtin_resolve_state *>(c->private_data);
		*addrs = hpool_steal(mem_ctx, state->addrs);
	}
	hpool_free(c);
	return status;
}

const korvi::tsocket::name_resolver builtin_resolver = {builtin_resolve_send, builtin_resolve_recv};
const korvi::tsocket::name_resolver *active_resolver = &builtin_resolver;
korvi::tsocket::multi_attempt_observer attempt_observer;

} // namespace

namespace korvi::tsocket {

void set_name_resolver(const name_resolver *resolver)
{
	active_resolver = resolver != nullptr ? resolver : &builtin_resolver;
}

const name_resolver *current_name_resolver()
{
	return active_resolver;
}

void set_multi_attempt_observer(multi_attempt_observer observer)
{
	attempt_observer = observer;
}

} // namespace korvi::tsocket

// ---- single connect ----

struct connect_state {
	socket_context *sock;
	const socket_address *my_address;
	const socket_address *server_address;
	uint32_t flags;
};

namespace {

void socket_connect_handler(kloop_context *, kloop_fd *, uint16_t, void *private_data)
{
	auto *result = hpool_get_type_abort(private_data, struct composite_context);
	auto *state = static_cast<connect_state *>(result->private_data);
	result->status = socket_connect_complete(state->sock, state->flags);
	if (!composite_is_ok(result))
		return;
	composite_done(result);
}

} // namespace

struct composite_context *socket_connect_send(struct socket_context *sock, struct socket_address *my_address,
                                              struct socket_address *server_address, uint32_t flags,
                                              struct kloop_context *event_ctx) noexcept
{
	composite_context *result = composite_create(sock, event_ctx);
	if (result == nullptr)
		return nullptr;
	auto *state = hpool_zero(result, struct connect_state);
	if (composite_nomem(state, result))
		return result;
	result->private_data = state;

	// The request lives under the socket, so the socket outlives it; the
	// addresses belong to the caller and are kept alive by references.
	state->sock = sock;
	if (my_address != nullptr) {
		state->my_address = hpool_reference(state, my_address);
		if (composite_nomem(state->my_address, result))
			return result;
	}
	state->server_address = hpool_reference(state, server_address);
	if (composite_nomem(state->server_address, result))
		return result;
	state->flags = flags;

	set_blocking(socket_get_fd(sock), false);

	result->status = socket_connect(sock, my_address, server_address, flags);
	if (NT_STATUS_IS_ERR(result->status) && !NT_STATUS_EQUAL(result->status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		composite_error(result, result->status);
		return result;
	}
	result->status = NT_STATUS_OK;

	// even an immediate success is confirmed by the descriptor
	kloop_fd *fde = kloop_add_fd(event_ctx, result, socket_get_fd(sock), KLOOP_FD_READ | KLOOP_FD_WRITE,
	                             socket_connect_handler, result);
	composite_nomem(fde, result);
	return result;
}

NTSTATUS socket_connect_recv(struct composite_context *ctx) noexcept
{
	NTSTATUS status = composite_wait(ctx);
	hpool_free(ctx);
	return status;
}

NTSTATUS socket_connect_ev(struct socket_context *sock, struct socket_address *my_address,
                           struct socket_address *server_address, uint32_t flags, struct kloop_context *ev) noexcept
{
	return socket_connect_recv(socket_connect_send(sock, my_address, server_address, flags, ev));
}

// ---- multi-address connect ----

struct connect_multi_state {
	socket_address **server_address;
	int num_address;
	int current_address;
	int current_port;
	int num_ports;
	uint16_t *ports;
	socket_context *sock;
	uint16_t result_port;
	int num_connects_sent;
	int num_connects_recv;
	connect_multi_establish *ex;
};

struct connect_one_state {
	composite_context *result;
	socket_context *sock;
	socket_address *addr;
	uint16_t port;
};

namespace {

void connect_multi_next_socket(composite_context *result);

void connect_multi_timer(kloop_context *, kloop_timer *, struct timeval, void *private_data)
{
	auto *result = hpool_get_type_abort(private_data, struct composite_context);
	connect_multi_next_socket(result);
}

// An attempt's end. The first success keeps its socket and decides the
// request; a failure starts the next (address, port) pair at once, and the
// request fails with the last status once every pair has failed. Attempts
// that end after the decision are only freed.
void connect_multi_finish_one(connect_one_state *one, NTSTATUS status)
{
	composite_context *result = one->result;
	auto *multi = static_cast<connect_multi_state *>(result->private_data);

	multi->num_connects_recv++;
	if (result->state > COMPOSITE_IN_PROGRESS) {
		// the request was decided already; late attempts only go away
		hpool_free(one);
		return;
	}
	if (NT_STATUS_IS_OK(status)) {
		multi->sock = hpool_steal(multi, one->sock);
		multi->result_port = one->port;
	}
	// the attempt's socket (unless kept) and its stagger timer go with it
	hpool_free(one);

	if (NT_STATUS_IS_OK(status) || multi->num_connects_recv == multi->num_address * multi->num_ports) {
		result->status = status;
		composite_done(result);
		return;
	}
	connect_multi_next_socket(result);
}

void continue_one_ex(kloop_req *subreq)
{
	auto *one = kloop_req_callback_data(subreq, struct connect_one_state);
	auto *multi = static_cast<connect_multi_state *>(one->result->private_data);
	NTSTATUS status = multi->ex->establish_recv(subreq);
	hpool_free(subreq);
	connect_multi_finish_one(one, status);
}

void continue_one(composite_context *creq)
{
	auto *one = hpool_get_type_abort(creq->async.private_data, struct connect_one_state);
	composite_context *result = one->result;
	auto *multi = static_cast<connect_multi_state *>(result->private_data);
	NTSTATUS status = socket_connect_recv(creq);

	if (multi->ex != nullptr && NT_STATUS_IS_OK(status)) {
		kloop_req *subreq = multi->ex->establish_send(one, result->event_ctx, one->sock, one->addr,
		                                              multi->ex->private_data);
		if (subreq == nullptr) {
			composite_error(result, NT_STATUS_NO_MEMORY);
			return;
		}
		kloop_req_set_callback(subreq, continue_one_ex, one);
		return;
	}
	connect_multi_finish_one(one, status);
}

// Starts the connect to the next (address, port) pair, every address of a
// port before the next port. While pairs remain, a timer under the attempt
// starts the one after it 2 ms later; an attempt that fails first takes its
// timer with it and starts the next at once (connect_multi_finish_one).
void connect_multi_next_socket(composite_context *result)
{
	auto *multi = static_cast<connect_multi_state *>(result->private_data);
	int total = multi->num_address * multi->num_ports;

	if (multi->num_connects_sent == total || result->state > COMPOSITE_IN_PROGRESS)
		return;
	if (multi->current_address == multi->num_address) {
		multi->current_address = 0;
		multi->current_port += 1;
	}
	multi->num_connects_sent += 1;

	if (multi->server_address == nullptr || multi->server_address[multi->current_address] == nullptr) {
		composite_error(result, NT_STATUS_OBJECT_NAME_NOT_FOUND);
		return;
	}

	auto *one = hpool_zero(multi, struct connect_one_state);
	if (composite_nomem(one, result))
		return;
	one->result = result;
	socket_address *addr = multi->server_address[multi->current_address];
	result->status = socket_create(addr->family, SOCKET_STREAM, &one->sock, 0);
	if (!composite_is_ok(result))
		return;
	// under the attempt at once, so that no failure below leaks the socket
	hpool_steal(one, one->sock);
	one->port = multi->ports[multi->current_port];
	one->addr = socket_address_copy(one, addr);
	if (composite_nomem(one->addr, result))
		return;
	socket_address_set_port(one->addr, one->port);

	if (attempt_observer != nullptr)
		attempt_observer(one->addr);
	composite_context *creq = socket_connect_send(one->sock, nullptr, one->addr, 0, result->event_ctx);
	if (composite_nomem(creq, result))
		return;
	multi->current_address++;
	composite_continue(result, creq, continue_one, one);

	if (multi->num_connects_sent < total) {
		kloop_timer *te = kloop_add_timer(result->event_ctx, one, kloop_timeval_current_ofs(0, 2000),
		                                  connect_multi_timer, result);
		composite_nomem(te, result);
	}
}

void continue_resolve_name(composite_context *creq)
{
	auto *result = hpool_get_type_abort(creq->async.private_data, struct composite_context);
	auto *multi = static_cast<connect_multi_state *>(result->private_data);
	socket_address **addrs = nullptr;

	result->status = korvi::tsocket::current_name_resolver()->recv(creq, multi, &addrs);
	if (!composite_is_ok(result))
		return;
	multi->server_address = addrs;
	multi->num_address = 0;
	while (addrs != nullptr && addrs[multi->num_address] != nullptr)
		multi->num_address++;
	if (multi->num_address == 0) {
		// nothing to try would leave the request waiting for ever
		composite_error(result, NT_STATUS_OBJECT_NAME_NOT_FOUND);
		return;
	}
	connect_multi_next_socket(result);
}

} // namespace

struct composite_context *socket_connect_multi_ex_send(HPOOL_CTX *mem_ctx, const char *server_name,
                                                       int num_server_ports, uint16_t *server_ports,
                                                       struct resolve_context *resolve_ctx,
                                                       struct kloop_context *event_ctx,
                                                       struct connect_multi_establish *ex) noexcept
{
	composite_context *result = composite_create(mem_ctx, event_ctx);
	if (result == nullptr)
		return nullptr;
	auto *multi = hpool_zero(result, struct connect_multi_state);
	if (composite_nomem(multi, result))
		return result;
	result->private_data = multi;
	if (num_server_ports < 1 || server_ports == nullptr) {
		composite_error(result, NT_STATUS_INVALID_PARAMETER);
		return result;
	}
	multi->num_ports = num_server_ports;
	multi->ports = hpool_array(multi, uint16_t, num_server_ports);
	if (composite_nomem(multi->ports, result))
		return result;
	for (int i = 0; i < num_server_ports; i++)
		multi->ports[i] = server_ports[i];
	multi->ex = ex;

	composite_context *creq = korvi::tsocket::current_name_resolver()->send(resolve_ctx, multi, 0, multi->ports[0],
	                                                                        server_name, result->event_ctx);
	composite_continue(result, creq, continue_resolve_name, result);
	return result;
}

NTSTATUS socket_connect_multi_ex_recv(struct composite_context *ctx, HPOOL_CTX *mem_ctx, struct socket_context **sock,
                                      uint16_t *port) noexcept
{
	NTSTATUS status = composite_wait(ctx);
	if (NT_STATUS_IS_OK(status)) {
		auto *multi = static_cast<connect_multi_state *>(ctx->private_data);
		*sock = hpool_steal(mem_ctx, multi->sock);
		*port = multi->result_port;
	}
	hpool_free(ctx);
	return status;
}

NTSTATUS socket_connect_multi_ex(HPOOL_CTX *mem_ctx, const char *server_name, int num_server_ports,
                                 uint16_t *server_ports, struct resolve_context *resolve_ctx,
                                 struct kloop_context *event_ctx, struct connect_multi_establish *ex,
                                 struct socket_context **result, uint16_t *port) noexcept
{
	composite_context *ctx = socket_connect_multi_ex_send(mem_ctx, server_name, num_server_ports, server_ports,
	                                                      resolve_ctx, event_ctx, ex);
	return socket_connect_multi_ex_recv(ctx, mem_ctx, result, port);
}

struct composite_context *socket_connect_multi_send(HPOOL_CTX *mem_ctx, const char *server_name, int num_server_ports,
                                                    uint16_t *server_ports, struct resolve_context *resolve_ctx,
                                                    struct kloop_context *event_ctx) noexcept
{
	return socket_connect_multi_ex_send(mem_ctx, server_name, num_server_ports, server_ports, resolve_ctx,
	                                    event_ctx, nullptr);
}

NTSTATUS socket_connect_multi_recv(struct composite_context *ctx, HPOOL_CTX *mem_ctx, struct socket_context **sock,
                                   uint16_t *port) noexcept
{
	return socket_connect_multi_ex_recv(ctx, mem_ctx, sock, port);
}

NTSTATUS socket_connect_multi(HPOOL_CTX *mem_ctx, const char *server_name, int num_server_ports, uint16_t *server_ports,
                              struct resolve_context *resolve_ctx, struct kloop_context *event_ctx,
                              struct socket_context **result, uint16_t *port) noexcept
{
	return socket_connect_multi_ex(mem_ctx, server_name, num_server_ports, server_ports, resolve_ctx, event_ctx,
	                               nullptr, result, port);
}
