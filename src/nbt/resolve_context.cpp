// The resolve context: an ordered list of methods, tried one after another
// for a lookup until one answers; the methods built here are broadcast and
// WINS (parallel name queries to a list of addresses) and the lmhosts file.
// It is also the resolver of the socket library's multi-address connect.
#include <korvi/resolve.h>

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/nbt_client.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/param_dyn.h>
#include <korvi/socket.h>
#include <korvi/status.h>
#include <korvi/tsocket.h>
#include <korvi/charset.h>
#include <korvi/util_net.h>
#include <korvi/util_string.h>

#include <strings.h>

#include <cstring>

#include "tsocket/socket/resolve.h"
#include "os/narrow.h"

struct resolve_method {
	resolve_name_send_fn send_fn;
	resolve_name_recv_fn recv_fn;
	void *privdata;
	struct resolve_method *next;
};

struct resolve_context {
	struct resolve_method *methods;
};

struct resolve_context *resolve_context_init(HPOOL_CTX *mem_ctx) noexcept
{
	return hpool_zero(mem_ctx, struct resolve_context);
}

bool resolve_context_add_method(struct resolve_context *ctx, resolve_name_send_fn send_fn, resolve_name_recv_fn recv_fn,
                                void *privdata) noexcept
{
	auto *m = hpool_zero(ctx, struct resolve_method);
	if (m == nullptr) {
		return false;
	}
	m->send_fn = send_fn;
	m->recv_fn = recv_fn;
	m->privdata = privdata;
	struct resolve_method **tail = &ctx->methods;
	while (*tail != nullptr) {
		tail = &(*tail)->next;
	}
	*tail = m;
	return true;
}

void make_nbt_name(struct nbt_name *nbt, const char *name, int type) noexcept
{
	nbt->name = name;
	nbt->scope = nullptr;
	nbt->type = (enum nbt_name_type)(uint32_t)type; // the enumeration holds any 32-bit word
}

void make_nbt_name_client(struct nbt_name *nbt, const char *name) noexcept
{
	make_nbt_name(nbt, name, NBT_NAME_CLIENT);
}

void make_nbt_name_server(struct nbt_name *nbt, const char *name) noexcept
{
	make_nbt_name(nbt, name, NBT_NAME_SERVER);
}

// ---------------------------------------------------------------------
// The walk

namespace {

struct resolve_state {
	struct resolve_context *ctx;
	struct resolve_method *method;
	uint32_t flags;
	uint16_t port;
	struct nbt_name name;
	struct composite_context *creq;
	struct socket_address **addrs;
	char **names;
};

// The one-entry lists of a lookup that needs no method.
bool single_result(HPOOL_CTX *mem_ctx, const char *addr, const char *name, struct socket_address ***addrs,
                   char ***names)
{
	*addrs = hpool_zero_array(mem_ctx, struct socket_address *, 2);
	*names = hpool_zero_array(mem_ctx, char *, 2);
	if (*addrs == nullptr || *names == nullptr) {
		return false;
	}
	(*addrs)[0] = socket_address_from_strings(*addrs, "ip", addr, 0);
	(*names)[0] = hpool_strdup(*names, name);
	return (*addrs)[0] != nullptr && (*names)[0] != nullptr;
}

void resolve_handler(struct composite_context *creq);

// Starts the current method or the first later one that accepts.
struct composite_context *setup_next_method(struct composite_context *c)
{
	auto *state = static_cast<resolve_state *>(c->private_data);
	struct composite_context *creq = nullptr;
	while (state->method != nullptr) {
		creq = state->method->send_fn(c, c->event_ctx, state->method->privdata, state->flags, state->port,
		                              &state->name);
		if (creq != nullptr) {
			break;
		}
		state->method = state->method->next;
	}
	if (creq != nullptr) {
		creq->async.fn = resolve_handler;
		creq->async.private_data = c;
	}
	state->creq = creq;
	return creq;
}

void resolve_handler(struct composite_context *creq)
{
	auto *c = static_cast<struct composite_context *>(creq->async.private_data);
	auto *state = static_cast<resolve_state *>(c->private_data);
	const struct resolve_method *method = state->method;
	state->creq = nullptr;
	c->status = method->recv_fn(creq, state, &state->addrs, &state->names);
	if (!NT_STATUS_IS_OK(c->status)) {
		state->method = state->method->next;
		if (setup_next_method(c) != nullptr) {
			return;
		}
	}
	if (!NT_STATUS_IS_OK(c->status)) {
		composite_error(c, c->status);
	} else {
		composite_done(c);
	}
}

} // namespace

struct composite_context *resolve_name_all_send(struct resolve_context *ctx, HPOOL_CTX *mem_ctx, uint32_t flags,
                                                uint16_t port, struct nbt_name *name,
                                                struct kloop_context *event_ctx) noexcept
{
	if (event_ctx == nullptr) {
		return nullptr;
	}
	struct composite_context *c = composite_create(mem_ctx, event_ctx);
	if (c == nullptr) {
		return nullptr;
	}
	auto *state = hpool_zero(c, struct resolve_state);
	if (composite_nomem(state, c)) {
		return c;
	}
	c->private_data = state;
	state->flags = flags;
	state->port = port;
	c->status = nbt_name_dup(state, name, &state->name);
	if (!composite_is_ok(c)) {
		return c;
	}
	// no context: the lookup knows literals and "localhost" only
	if (ctx != nullptr) {
		state->ctx = hpool_reference(state, ctx);
		if (composite_nomem(state->ctx, c)) {
			return c;
		}
	}
	if (is_ipaddress(state->name.name) || strcasecmp(state->name.name, "localhost") == 0) {
		if (!single_result(state, state->name.name, state->name.name, &state->addrs, &state->names)) {
			composite_error(c, NT_STATUS_NO_MEMORY);
			return c;
		}
		composite_done(c);
		return c;
	}
	if (ctx == nullptr || ctx->methods == nullptr) {
		composite_error(c, NT_STATUS_BAD_NETWORK_NAME);
		return c;
	}
	state->method = ctx->methods;
	if (setup_next_method(c) == nullptr) {
		composite_error(c, NT_STATUS_NO_MEMORY);
	}
	return c;
}

NTSTATUS resolve_name_all_recv(struct composite_context *c, HPOOL_CTX *mem_ctx, struct socket_address ***addrs,
                               char ***names) noexcept
{
	NTSTATUS status = composite_wait(c);
	if (NT_STATUS_IS_OK(status)) {
		auto *state = static_cast<resolve_state *>(c->private_data);
		*addrs = hpool_steal(mem_ctx, state->addrs);
		if (names != nullptr) {
			*names = hpool_steal(mem_ctx, state->names);
		}
	}
	hpool_free(c);
	return status;
}

struct composite_context *resolve_name_ex_send(struct resolve_context *ctx, HPOOL_CTX *mem_ctx, uint32_t flags,
                                               uint16_t port, struct nbt_name *name,
                                               struct kloop_context *event_ctx) noexcept
{
	return resolve_name_all_send(ctx, mem_ctx, flags, port, name, event_ctx);
}

struct composite_context *resolve_name_send(struct resolve_context *ctx, HPOOL_CTX *mem_ctx, struct nbt_name *name,
                                            struct kloop_context *event_ctx) noexcept
{
	return resolve_name_ex_send(ctx, mem_ctx, 0, 0, name, event_ctx);
}

namespace {

// The numeric text of an address record; "localhost" is the loopback.
char *address_text(HPOOL_CTX *mem_ctx, const struct socket_address *a)
{
	if (a->addr != nullptr && strcasecmp(a->addr, "localhost") == 0) {
		return hpool_strdup(mem_ctx, "127.0.0.1");
	}
	struct tsocket_address *t = socket_address_to_tsocket_address(mem_ctx, a);
	if (t == nullptr) {
		return nullptr;
	}
	char *s = tsocket_address_inet_addr_string(t, mem_ctx);
	hpool_free(t);
	return s;
}

} // namespace

NTSTATUS resolve_name_recv(struct composite_context *c, HPOOL_CTX *mem_ctx, const char **reply_addr) noexcept
{
	struct socket_address **addrs = nullptr;
	NTSTATUS status = resolve_name_all_recv(c, mem_ctx, &addrs, nullptr);
	if (NT_STATUS_IS_OK(status)) {
		*reply_addr = address_text(mem_ctx, addrs[0]);
		hpool_free(addrs);
		if (*reply_addr == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
	}
	return status;
}

NTSTATUS resolve_name_multiple_recv(struct composite_context *c, HPOOL_CTX *mem_ctx, const char ***reply_addrs) noexcept
{
	struct socket_address **addrs = nullptr;
	NTSTATUS status = resolve_name_all_recv(c, mem_ctx, &addrs, nullptr);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	size_t n = 0;
	while (addrs[n] != nullptr) {
		n++;
	}
	KORVI_BOUND(n < SIZE_MAX / sizeof(char *));
	auto **out = hpool_zero_array(mem_ctx, const char *, n + 1);
	for (size_t i = 0; out != nullptr && i < n; i++) {
		out[i] = address_text(out, addrs[i]);
		if (out[i] == nullptr) {
			hpool_free(out);
			out = nullptr;
		}
	}
	hpool_free(addrs);
	if (out == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	*reply_addrs = out;
	return NT_STATUS_OK;
}

NTSTATUS resolve_name_ex(struct resolve_context *ctx, uint32_t flags, uint16_t port, struct nbt_name *name,
                         HPOOL_CTX *mem_ctx, const char **reply_addr, struct kloop_context *ev) noexcept
{
	struct composite_context *c = resolve_name_ex_send(ctx, mem_ctx, flags, port, name, ev);
	if (c == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	return resolve_name_recv(c, mem_ctx, reply_addr);
}

// ---------------------------------------------------------------------
// Parallel name queries to a list of addresses

namespace {

struct nbtlist_state {
	uint32_t flags;
	uint16_t port;
	struct nbt_name name;
	// unwatched: the request made this channel and owns it
	struct nbt_name_socket *nbtsock;
	int num_queries;
	struct nbt_name_query *io_queries;
	struct nbt_name_request **queries;
	struct socket_address **addrs;
	char **names;
	struct interface *ifaces;
};

void nbtlist_handler(struct nbt_name_request *req)
{
	auto *c = static_cast<struct composite_context *>(req->async.private_data);
	auto *state = hpool_get_type_abort(c->private_data, struct nbtlist_state);
	int i = 0;
	while (i < state->num_queries && state->queries[i] != req) {
		i++;
	}
	if (i == state->num_queries) {
		composite_error(c, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	struct nbt_name_query *q = &state->io_queries[i];
	c->status = nbt_name_query_recv(req, state, q);
	// the first answer decides: the others go with the socket
	hpool_free(state->nbtsock);
	state->nbtsock = nullptr;
	if (!composite_is_ok(c)) {
		return;
	}
	if (q->out.num_addrs < 1) {
		composite_error(c, NT_STATUS_UNEXPECTED_NETWORK_ERROR);
		return;
	}
	state->addrs = hpool_zero_array(state, struct socket_address *, (size_t)q->out.num_addrs + 1);
	state->names = hpool_zero_array(state, char *, (size_t)q->out.num_addrs + 1);
	if (composite_nomem(state->addrs, c) || composite_nomem(state->names, c)) {
		return;
	}
	for (int j = 0; j < q->out.num_addrs; j++) {
		state->addrs[j] = socket_address_from_strings(state->addrs, "ipv4", q->out.reply_addrs[j], state->port);
		state->names[j] = hpool_strdup(state->names, state->name.name);
		if (composite_nomem(state->addrs[j], c) || composite_nomem(state->names[j], c)) {
			return;
		}
	}
	composite_done(c);
}

} // namespace

struct composite_context *resolve_name_nbtlist_send(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx, uint32_t flags,
                                                    uint16_t port, struct nbt_name *name,
                                                    const char *const *address_list, struct interface *ifaces,
                                                    uint16_t nbt_port, int nbt_timeout, bool broadcast,
                                                    bool wins_lookup) noexcept
{
	struct composite_context *c = composite_create(mem_ctx, event_ctx);
	if (c == nullptr) {
		return nullptr;
	}
	if ((flags & RESOLVE_DNS_ONLY) || name->name == nullptr || strlen(name->name) > 15) {
		composite_error(c, NT_STATUS_OBJECT_NAME_NOT_FOUND);
		return c;
	}
	auto *state = hpool_zero(c, struct nbtlist_state);
	if (composite_nomem(state, c)) {
		return c;
	}
	c->private_data = state;
	state->flags = flags;
	state->port = port;
	c->status = nbt_name_dup(state, name, &state->name);
	if (!composite_is_ok(c)) {
		return c;
	}
	state->name.name = strupper_hpool(state, state->name.name);
	if (composite_nomem(state->name.name, c)) {
		return c;
	}
	if (state->name.scope != nullptr) {
		state->name.scope = strupper_hpool(state, state->name.scope);
		if (composite_nomem(state->name.scope, c)) {
			return c;
		}
	}
	if (strlen(state->name.name) > 15) {
		composite_error(c, NT_STATUS_OBJECT_NAME_NOT_FOUND);
		return c;
	}
	if (ifaces != nullptr) {
		state->ifaces = hpool_reference(state, ifaces);
		if (composite_nomem(state->ifaces, c)) {
			return c;
		}
	}
	int n = 0;
	while (address_list != nullptr && address_list[n] != nullptr) {
		n++;
	}
	if (n == 0) {
		// nothing would ever answer
		composite_error(c, NT_STATUS_OBJECT_NAME_NOT_FOUND);
		return c;
	}
	size_t count = 0;
	if (!korvi::narrow_to(n, &count)) {
		composite_error(c, NT_STATUS_INVALID_PARAMETER);
		return c;
	}
	state->nbtsock = nbt_name_socket_init(state, event_ctx);
	state->io_queries = hpool_zero_array(state, struct nbt_name_query, count);
	state->queries = hpool_zero_array(state, struct nbt_name_request *, count);
	if (composite_nomem(state->nbtsock, c) || composite_nomem(state->io_queries, c) ||
	    composite_nomem(state->queries, c)) {
		return c;
	}
	state->num_queries = n;
	for (int i = 0; i < n; i++) {
		struct nbt_name_query *q = &state->io_queries[i];
		q->in.name = state->name;
		q->in.dest_addr = hpool_strdup(state->io_queries, address_list[i]);
		q->in.dest_port = nbt_port;
		q->in.broadcast = broadcast;
		q->in.wins_lookup = wins_lookup;
		q->in.timeout = nbt_timeout;
		q->in.retries = 2;
		if (composite_nomem(q->in.dest_addr, c)) {
			return c;
		}
		state->queries[i] = nbt_name_query_send(state->nbtsock, q);
		if (composite_nomem(state->queries[i], c)) {
			return c;
		}
		state->queries[i]->async.fn = nbtlist_handler;
		state->queries[i]->async.private_data = c;
	}
	return c;
}

NTSTATUS resolve_name_nbtlist_recv(struct composite_context *c, HPOOL_CTX *mem_ctx, struct socket_address ***addrs,
                                   char ***names) noexcept
{
	NTSTATUS status = composite_wait(c);
	if (NT_STATUS_IS_OK(status)) {
		auto *state = static_cast<nbtlist_state *>(c->private_data);
		*addrs = hpool_steal(mem_ctx, state->addrs);
		if (names != nullptr) {
			*names = hpool_steal(mem_ctx, state->names);
		}
	}
	hpool_free(c);
	return status;
}

// ---------------------------------------------------------------------
// Broadcast and WINS

namespace {

struct resolve_bcast_data {
	struct interface *ifaces;
	uint16_t nbt_port;
	int nbt_timeout;
};

struct resolve_wins_data {
	char **address_list;
	struct interface *ifaces;
	uint16_t nbt_port;
	int nbt_timeout;
};

} // namespace

struct composite_context *resolve_name_bcast_send(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx, void *userdata,
                                                  uint32_t flags, uint16_t port, struct nbt_name *name) noexcept
{
	auto *data = static_cast<resolve_bcast_data *>(userdata);
	int num = data->ifaces != nullptr ? iface_list_count(data->ifaces) : 0;
	KORVI_BOUND(num >= 0);
	auto **list = hpool_zero_array(mem_ctx, const char *, (size_t)num + 1);
	if (list == nullptr) {
		return nullptr;
	}
	int n = 0;
	for (int i = 0; i < num; i++) {
		const char *bcast = iface_list_n_is_v4(data->ifaces, i) ? iface_list_n_bcast(data->ifaces, i) : nullptr;
		if (bcast != nullptr) {
			list[n] = hpool_strdup(list, bcast);
			if (list[n] == nullptr) {
				hpool_free(list);
				return nullptr;
			}
			n++;
		}
	}
	struct composite_context *c =
	        resolve_name_nbtlist_send(mem_ctx, event_ctx, flags, port, name, list, data->ifaces, data->nbt_port,
	                                  data->nbt_timeout, true, false);
	hpool_free(list);
	return c;
}

NTSTATUS resolve_name_bcast_recv(struct composite_context *c, HPOOL_CTX *mem_ctx, struct socket_address ***addrs,
                                 char ***names) noexcept
{
	NTSTATUS status = resolve_name_nbtlist_recv(c, mem_ctx, addrs, names);
	return NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT) ? NT_STATUS_OBJECT_NAME_NOT_FOUND : status;
}

struct composite_context *resolve_name_wins_send(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx, void *userdata,
                                                 uint32_t flags, uint16_t port, struct nbt_name *name) noexcept
{
	auto *data = static_cast<resolve_wins_data *>(userdata);
	if (data->address_list == nullptr) {
		return nullptr;
	}
	return resolve_name_nbtlist_send(mem_ctx, event_ctx, flags, port, name, data->address_list, data->ifaces,
	                                 data->nbt_port, data->nbt_timeout, false, true);
}

NTSTATUS resolve_name_wins_recv(struct composite_context *c, HPOOL_CTX *mem_ctx, struct socket_address ***addrs,
                                char ***names) noexcept
{
	return resolve_name_nbtlist_recv(c, mem_ctx, addrs, names);
}

bool resolve_context_add_bcast_method(struct resolve_context *ctx, struct interface *ifaces, uint16_t nbt_port,
                                      int nbt_timeout) noexcept
{
	auto *data = hpool_zero(ctx, struct resolve_bcast_data);
	if (data == nullptr) {
		return false;
	}
	data->ifaces = ifaces;
	data->nbt_port = nbt_port;
	data->nbt_timeout = nbt_timeout;
	return resolve_context_add_method(ctx, resolve_name_bcast_send, resolve_name_bcast_recv, data);
}

bool resolve_context_add_wins_method(struct resolve_context *ctx, const char **address_list, struct interface *ifaces,
                                     uint16_t nbt_port, int nbt_timeout) noexcept
{
	auto *data = hpool_zero(ctx, struct resolve_wins_data);
	if (data == nullptr) {
		return false;
	}
	if (address_list != nullptr) {
		size_t n = 0;
		while (address_list[n] != nullptr) {
			n++;
		}
		KORVI_BOUND(n < SIZE_MAX / sizeof(char *));
		data->address_list = hpool_zero_array(data, char *, n + 1);
		if (data->address_list == nullptr) {
			hpool_free(data);
			return false;
		}
		for (size_t i = 0; i < n; i++) {
			data->address_list[i] = hpool_strdup(data->address_list, address_list[i]);
			if (data->address_list[i] == nullptr) {
				hpool_free(data);
				return false;
			}
		}
	}
	if (ifaces != nullptr) {
		data->ifaces = hpool_reference(data, ifaces);
		if (data->ifaces == nullptr) {
			hpool_free(data);
			return false;
		}
	}
	data->nbt_port = nbt_port;
	data->nbt_timeout = nbt_timeout;
	return resolve_context_add_method(ctx, resolve_name_wins_send, resolve_name_wins_recv, data);
}

bool resolve_context_add_bcast_method_lp(struct resolve_context *ctx, struct loadparm_context *lp_ctx) noexcept
{
	// A configured port past 16 bits would query another one.
	uint16_t port = 0;
	if (!korvi::narrow_to(lpcfg_nbt_port(lp_ctx), &port))
		return false;
	struct interface *ifaces = nullptr;
	load_interface_list(ctx, lp_ctx, &ifaces);
	return resolve_context_add_bcast_method(ctx, ifaces, port, lpcfg_parm_int(lp_ctx, nullptr, "nbt", "timeout", 1));
}

bool resolve_context_add_wins_method_lp(struct resolve_context *ctx, struct loadparm_context *lp_ctx) noexcept
{
	uint16_t port = 0;
	if (!korvi::narrow_to(lpcfg_nbt_port(lp_ctx), &port))
		return false;
	struct interface *ifaces = nullptr;
	load_interface_list(ctx, lp_ctx, &ifaces);
	return resolve_context_add_wins_method(ctx, lpcfg_wins_server_list(lp_ctx), ifaces, port,
	                                       lpcfg_parm_int(lp_ctx, nullptr, "nbt", "timeout", 1));
}

// ---------------------------------------------------------------------
// lmhosts and host

namespace {

struct resolve_lmhosts_state {
	struct socket_address **addrs;
	char **names;
};

} // namespace

struct composite_context *resolve_name_lmhosts_send(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx, void *,
                                                    uint32_t, uint16_t port, struct nbt_name *name) noexcept
{
	if (event_ctx == nullptr) {
		return nullptr;
	}
	struct composite_context *c = composite_create(mem_ctx, event_ctx);
	if (c == nullptr) {
		return nullptr;
	}
	auto *state = hpool_zero(c, struct resolve_lmhosts_state);
	if (composite_nomem(state, c)) {
		return c;
	}
	c->private_data = state;
	struct sockaddr_storage *list = nullptr;
	size_t count = 0;
	c->status = resolve_lmhosts_file_as_sockaddr(dyn_LMHOSTSFILE, name->name, name->type, state, &list, &count);
	if (!composite_is_ok(c)) {
		return c;
	}
	KORVI_BOUND(count < SIZE_MAX / sizeof(struct sockaddr_storage));
	state->addrs = hpool_zero_array(state, struct socket_address *, count + 1);
	state->names = hpool_zero_array(state, char *, count + 1);
	if (composite_nomem(state->addrs, c) || composite_nomem(state->names, c)) {
		return c;
	}
	for (size_t i = 0; i < count; i++) {
		set_sockaddr_port((struct sockaddr *)&list[i], port);
		state->addrs[i] =
		        socket_address_from_sockaddr(state->addrs, (struct sockaddr *)&list[i], sizeof(list[i]));
		state->names[i] = hpool_strdup(state->names, name->name);
		if (composite_nomem(state->addrs[i], c) || composite_nomem(state->names[i], c)) {
			return c;
		}
	}
	hpool_free(list);
	composite_done(c);
	return c;
}

NTSTATUS resolve_name_lmhosts_recv(struct composite_context *c, HPOOL_CTX *mem_ctx, struct socket_address ***addrs,
                                   char ***names) noexcept
{
	NTSTATUS status = composite_wait(c);
	if (NT_STATUS_IS_OK(status)) {
		auto *state = static_cast<resolve_lmhosts_state *>(c->private_data);
		*addrs = hpool_steal(mem_ctx, state->addrs);
		if (names != nullptr) {
			*names = hpool_steal(mem_ctx, state->names);
		}
	}
	hpool_free(c);
	return status;
}

bool resolve_context_add_lmhosts_method(struct resolve_context *ctx) noexcept
{
	return resolve_context_add_method(ctx, resolve_name_lmhosts_send, resolve_name_lmhosts_recv, nullptr);
}

struct composite_context *resolve_name_host_send(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx, void *privdata,
                                                 uint32_t flags, uint16_t port, struct nbt_name *name) noexcept
{
	return resolve_name_dns_ex_send(mem_ctx, event_ctx, privdata, flags, port, name, true);
}

NTSTATUS resolve_name_host_recv(struct composite_context *c, HPOOL_CTX *mem_ctx, struct socket_address ***addrs,
                                char ***names) noexcept
{
	return resolve_name_dns_ex_recv(c, mem_ctx, addrs, names);
}

bool resolve_context_add_host_method(struct resolve_context *ctx) noexcept
{
	return resolve_context_add_method(ctx, resolve_name_host_send, resolve_name_host_recv, nullptr);
}

// ---------------------------------------------------------------------
// From the configuration

struct resolve_context *lpcfg_resolve_context(struct loadparm_context *lp_ctx) noexcept
{
	struct resolve_context *ctx = resolve_context_init(lp_ctx);
	if (ctx == nullptr) {
		return nullptr;
	}
	const char **methods = lpcfg_name_resolve_order(lp_ctx);
	for (int i = 0; methods != nullptr && methods[i] != nullptr; i++) {
		const char *m = methods[i];
		bool ok = true;
		if (strcmp(m, "wins") == 0) {
			if (!lpcfg_disable_netbios(lp_ctx)) {
				ok = resolve_context_add_wins_method_lp(ctx, lp_ctx);
			}
		} else if (strcmp(m, "bcast") == 0) {
			if (!lpcfg_disable_netbios(lp_ctx)) {
				ok = resolve_context_add_bcast_method_lp(ctx, lp_ctx);
			}
		} else if (strcmp(m, "lmhosts") == 0) {
			ok = resolve_context_add_lmhosts_method(ctx);
		} else if (strcmp(m, "host") == 0) {
			ok = resolve_context_add_host_method(ctx);
		} else {
			DEBUG(0, ("Unknown resolve method '%s'\n", m));
		}
		if (!ok) {
			hpool_free(ctx);
			return nullptr;
		}
	}
	return ctx;
}

// ---------------------------------------------------------------------
// The socket library's multi-address connect resolves through the context

namespace {

composite_context *connect_resolve_send(resolve_context *ctx, HPOOL_CTX *mem_ctx, uint32_t flags, uint16_t port,
                                        const char *name, kloop_context *ev)
{
	struct nbt_name n;
	make_nbt_name_server(&n, name != nullptr ? name : "");
	return resolve_name_all_send(ctx, mem_ctx, flags, port, &n, ev);
}

NTSTATUS connect_resolve_recv(composite_context *c, HPOOL_CTX *mem_ctx, socket_address ***addrs)
{
	return resolve_name_all_recv(c, mem_ctx, addrs, nullptr);
}

const korvi::tsocket::name_resolver kConnectResolver = {connect_resolve_send, connect_resolve_recv};

[[maybe_unused]] const bool resolver_installed = (korvi::tsocket::set_name_resolver(&kConnectResolver), true);

} // namespace
