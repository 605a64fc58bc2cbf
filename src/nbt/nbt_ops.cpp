// Name-service operations on a name socket: query, node status, refresh,
// registration and release (one request and its first reply each), and the
// multi-step registrations by broadcast (with a final demand) and with a
// list of WINS servers for a list of addresses.
#include "os/narrow.h"
#include <korvi/nbt_client.h>

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/socket.h>
#include <korvi/status.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "hpool/hpool_internal.h"
#include "kloop/req_watch.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

namespace {

// A request packet: one question and, for the operations that carry an
// address, one additional record with it.
struct nbt_name_packet *build_packet(HPOOL_CTX *mem_ctx, const struct nbt_name *name, uint16_t operation,
                                     enum nbt_qtype qtype, const char *address, uint16_t nb_flags, uint32_t ttl)
{
	auto *p = hpool_zero(mem_ctx, struct nbt_name_packet);
	if (p == nullptr) {
		return nullptr;
	}
	p->operation = operation;
	p->qdcount = 1;
	p->questions = hpool_zero_array(p, struct nbt_name_question, 1);
	if (p->questions == nullptr) {
		hpool_free(p);
		return nullptr;
	}
	p->questions[0].name = *name;
	p->questions[0].question_type = qtype;
	p->questions[0].question_class = NBT_QCLASS_IP;
	if (address == nullptr) {
		return p;
	}
	p->arcount = 1;
	p->additional = hpool_zero_array(p, struct nbt_res_rec, 1);
	auto *addr = hpool_zero_array(p, struct nbt_rdata_address, 1);
	if (p->additional == nullptr || addr == nullptr) {
		hpool_free(p);
		return nullptr;
	}
	addr->nb_flags = nb_flags;
	addr->ipaddr = hpool_strdup(p, address);
	if (addr->ipaddr == nullptr) {
		hpool_free(p);
		return nullptr;
	}
	struct nbt_res_rec *rec = &p->additional[0];
	rec->name = *name;
	rec->rr_type = NBT_QTYPE_NETBIOS;
	rec->rr_class = NBT_QCLASS_IP;
	rec->ttl = ttl;
	rec->rdata.netbios.length = 6;
	rec->rdata.netbios.addresses = addr;
	return p;
}

struct nbt_name_request *queue(struct nbt_name_socket *nbtsock, struct nbt_name_packet *packet, const char *dest_addr,
                               uint16_t dest_port, int timeout, int retries)
{
	if (packet == nullptr) {
		return nullptr;
	}
	struct socket_address *dest =
	        dest_addr != nullptr
	                ? socket_address_from_strings(packet, nbtsock->sock->backend_name, dest_addr, dest_port)
	                : nullptr;
	struct nbt_name_request *req =
	        dest != nullptr ? nbt_name_request_send(nbtsock, dest, packet, timeout, retries, false) : nullptr;
	hpool_free(packet);
	return req;
}

// The first reply of a finished request, after the common checks; the
// status to return otherwise (the request then is freed by the caller).
NTSTATUS first_reply(struct nbt_name_request *req, HPOOL_CTX *mem_ctx, bool check_rcode, enum nbt_qtype want,
                     struct nbt_name_packet **packet, const char **reply_from)
{
	NTSTATUS status = nbt_name_request_recv(req);
	if (!NT_STATUS_IS_OK(status) || req->num_replies == 0) {
		return NT_STATUS_IS_OK(status) ? NT_STATUS_IO_TIMEOUT : status;
	}
	struct nbt_name_packet *p = req->replies[0].packet;
	*reply_from = hpool_steal(mem_ctx, req->replies[0].dest->addr);
	if (check_rcode && (p->operation & NBT_RCODE) != 0) {
		return nbt_rcode_to_ntstatus(p->operation & NBT_RCODE);
	}
	if (p->ancount != 1 || p->answers[0].rr_type != want || p->answers[0].rr_class != NBT_QCLASS_IP) {
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	*packet = p;
	return NT_STATUS_OK;
}

// The name of an answer, its strings moved under mem_ctx.
void take_name(HPOOL_CTX *mem_ctx, struct nbt_name *out, struct nbt_name *in)
{
	*out = *in;
	out->name = hpool_steal(mem_ctx, in->name);
	out->scope = hpool_steal(mem_ctx, in->scope);
}

// Refresh, registration and release read their replies alike.
template <typename Io>
NTSTATUS address_reply_recv(struct nbt_name_request *req, HPOOL_CTX *mem_ctx, Io *io)
{
	if (req == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct nbt_name_packet *p = nullptr;
	NTSTATUS status = first_reply(req, mem_ctx, false, NBT_QTYPE_NETBIOS, &p, &io->out.reply_from);
	if (NT_STATUS_IS_OK(status)) {
		io->out.rcode = p->operation & NBT_RCODE;
		take_name(mem_ctx, &io->out.name, &p->answers[0].name);
		if (p->answers[0].rdata.netbios.length < 6) {
			status = NT_STATUS_INVALID_NETWORK_RESPONSE;
		} else {
			io->out.reply_addr = hpool_steal(mem_ctx, p->answers[0].rdata.netbios.addresses[0].ipaddr);
		}
	}
	hpool_free(req);
	return status;
}

} // namespace

struct nbt_name_request *nbt_name_query_send(struct nbt_name_socket *nbtsock, struct nbt_name_query *io) noexcept
{
	uint16_t op = NBT_OPCODE_QUERY;
	if (io->in.broadcast) {
		op |= NBT_FLAG_BROADCAST;
	}
	if (io->in.wins_lookup) {
		op |= NBT_FLAG_RECURSION_DESIRED;
	}
	return queue(nbtsock, build_packet(nbtsock, &io->in.name, op, NBT_QTYPE_NETBIOS, nullptr, 0, 0),
	             io->in.dest_addr, io->in.dest_port, io->in.timeout, io->in.retries);
}

NTSTATUS nbt_name_query_recv(struct nbt_name_request *req, HPOOL_CTX *mem_ctx, struct nbt_name_query *io) noexcept
{
	if (req == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct nbt_name_packet *p = nullptr;
	NTSTATUS status = first_reply(req, mem_ctx, true, NBT_QTYPE_NETBIOS, &p, &io->out.reply_from);
	if (NT_STATUS_IS_OK(status)) {
		struct nbt_res_rec *a = &p->answers[0];
		take_name(mem_ctx, &io->out.name, &a->name);
		io->out.num_addrs = (int16_t)(a->rdata.netbios.length / 6);
		io->out.reply_addrs = hpool_array(mem_ctx, const char *, (size_t)io->out.num_addrs + 1);
		if (io->out.reply_addrs == nullptr) {
			status = NT_STATUS_NO_MEMORY;
		} else {
			for (int i = 0; i < io->out.num_addrs; i++) {
				io->out.reply_addrs[i] =
				        hpool_steal(io->out.reply_addrs, a->rdata.netbios.addresses[i].ipaddr);
			}
			io->out.reply_addrs[io->out.num_addrs] = nullptr;
		}
	}
	hpool_free(req);
	return status;
}

NTSTATUS nbt_name_query(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx, struct nbt_name_query *io) noexcept
{
	return nbt_name_query_recv(nbt_name_query_send(nbtsock, io), mem_ctx, io);
}

struct nbt_name_request *nbt_name_status_send(struct nbt_name_socket *nbtsock, struct nbt_name_status *io) noexcept
{
	return queue(nbtsock, build_packet(nbtsock, &io->in.name, NBT_OPCODE_QUERY, NBT_QTYPE_STATUS, nullptr, 0, 0),
	             io->in.dest_addr, io->in.dest_port, io->in.timeout, io->in.retries);
}

NTSTATUS nbt_name_status_recv(struct nbt_name_request *req, HPOOL_CTX *mem_ctx, struct nbt_name_status *io) noexcept
{
	if (req == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct nbt_name_packet *p = nullptr;
	NTSTATUS status = first_reply(req, mem_ctx, true, NBT_QTYPE_STATUS, &p, &io->out.reply_from);
	if (NT_STATUS_IS_OK(status)) {
		struct nbt_res_rec *a = &p->answers[0];
		take_name(mem_ctx, &io->out.name, &a->name);
		io->out.status = a->rdata.status;
		hpool_steal(mem_ctx, io->out.status.names);
	}
	hpool_free(req);
	return status;
}

NTSTATUS nbt_name_status(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx, struct nbt_name_status *io) noexcept
{
	return nbt_name_status_recv(nbt_name_status_send(nbtsock, io), mem_ctx, io);
}

struct nbt_name_request *nbt_name_refresh_send(struct nbt_name_socket *nbtsock, struct nbt_name_refresh *io) noexcept
{
	uint16_t op = NBT_OPCODE_REFRESH | (io->in.broadcast ? NBT_FLAG_BROADCAST : 0);
	return queue(
	        nbtsock,
	        build_packet(nbtsock, &io->in.name, op, NBT_QTYPE_NETBIOS, io->in.address, io->in.nb_flags, io->in.ttl),
	        io->in.dest_addr, io->in.dest_port, io->in.timeout, io->in.retries);
}

NTSTATUS nbt_name_refresh_recv(struct nbt_name_request *req, HPOOL_CTX *mem_ctx, struct nbt_name_refresh *io) noexcept
{
	return address_reply_recv(req, mem_ctx, io);
}

NTSTATUS nbt_name_refresh(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx, struct nbt_name_refresh *io) noexcept
{
	return nbt_name_refresh_recv(nbt_name_refresh_send(nbtsock, io), mem_ctx, io);
}

struct nbt_name_request *nbt_name_register_send(struct nbt_name_socket *nbtsock, struct nbt_name_register *io) noexcept
{
	uint16_t op = io->in.multi_homed ? NBT_OPCODE_MULTI_HOME_REG : NBT_OPCODE_REGISTER;
	if (io->in.broadcast) {
		op |= NBT_FLAG_BROADCAST;
	}
	if (io->in.register_demand) {
		op |= NBT_FLAG_RECURSION_DESIRED;
	}
	return queue(
	        nbtsock,
	        build_packet(nbtsock, &io->in.name, op, NBT_QTYPE_NETBIOS, io->in.address, io->in.nb_flags, io->in.ttl),
	        io->in.dest_addr, io->in.dest_port, io->in.timeout, io->in.retries);
}

NTSTATUS nbt_name_register_recv(struct nbt_name_request *req, HPOOL_CTX *mem_ctx, struct nbt_name_register *io) noexcept
{
	return address_reply_recv(req, mem_ctx, io);
}

NTSTATUS nbt_name_register(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx, struct nbt_name_register *io) noexcept
{
	return nbt_name_register_recv(nbt_name_register_send(nbtsock, io), mem_ctx, io);
}

struct nbt_name_request *nbt_name_release_send(struct nbt_name_socket *nbtsock, struct nbt_name_release *io) noexcept
{
	uint16_t op = NBT_OPCODE_RELEASE | (io->in.broadcast ? NBT_FLAG_BROADCAST : 0);
	return queue(nbtsock,
	             build_packet(nbtsock, &io->in.name, op, NBT_QTYPE_NETBIOS, io->in.address, io->in.nb_flags, 0),
	             io->in.dest_addr, io->in.dest_port, io->in.timeout, io->in.retries);
}

NTSTATUS nbt_name_release_recv(struct nbt_name_request *req, HPOOL_CTX *mem_ctx, struct nbt_name_release *io) noexcept
{
	return address_reply_recv(req, mem_ctx, io);
}

NTSTATUS nbt_name_release(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx, struct nbt_name_release *io) noexcept
{
	return nbt_name_release_recv(nbt_name_release_send(nbtsock, io), mem_ctx, io);
}

// ---------------------------------------------------------------------
// Broadcast registration

namespace {

struct nbt_name_register_bcast_state {
	struct nbt_name_socket *nbtsock;
	struct nbt_name_register io;
	struct nbt_name_request *subreq;
};

// A name request outstanding for a kloop request is cut loose when the
// kloop request goes, so its completion cannot reach freed state.
template <typename State>
void detach_on_cleanup(struct kloop_req *req, enum kloop_req_state)
{
	auto *state = static_cast<State *>(_kloop_req_data(req));
	if (state->subreq != nullptr) {
		hpool_free(state->subreq);
		state->subreq = nullptr;
	}
}

void register_bcast_handler(struct nbt_name_request *subreq);

bool register_bcast_queue(struct kloop_req *req, nbt_name_register_bcast_state *state)
{
	state->subreq = nbt_name_register_send(state->nbtsock, &state->io);
	if (state->subreq == nullptr) {
		return false;
	}
	state->subreq->async.fn = register_bcast_handler;
	state->subreq->async.private_data = req;
	return true;
}

void register_bcast_handler(struct nbt_name_request *subreq)
{
	auto *req = static_cast<struct kloop_req *>(subreq->async.private_data);
	auto *state = static_cast<nbt_name_register_bcast_state *>(_kloop_req_data(req));
	state->subreq = nullptr;
	HPOOL_CTX *tmp = hpool_new(state);
	NTSTATUS status = nbt_name_register_recv(subreq, tmp, &state->io);
	if (NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT)) {
		hpool_free(tmp);
		if (state->io.in.register_demand) {
			kloop_req_done(req);
			return;
		}
		state->io.in.register_demand = true;
		state->io.in.retries = 0;
		if (!register_bcast_queue(req, state)) {
			kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
		}
		return;
	}
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(tmp);
		kloop_req_nterror(req, status);
		return;
	}
	HPOOL_CTX *frame = hpool_new(tmp);
	DEBUG(3, ("Name registration conflict from %s for %s with ip %s - rcode %d\n", state->io.out.reply_from,
	          nbt_name_string(frame, &state->io.out.name), state->io.out.reply_addr, state->io.out.rcode));
	hpool_free(tmp);
	kloop_req_nterror(req, NT_STATUS_CONFLICTING_ADDRESSES);
}

} // namespace

struct kloop_req *nbt_name_register_bcast_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                               struct nbt_name_socket *nbtsock,
                                               struct nbt_name_register_bcast *io) noexcept
{
	nbt_name_register_bcast_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct nbt_name_register_bcast_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->nbtsock = nbtsock;
	state->io.in.name = io->in.name;
	state->io.in.dest_addr = io->in.dest_addr;
	state->io.in.dest_port = io->in.dest_port;
	state->io.in.address = io->in.address;
	state->io.in.nb_flags = io->in.nb_flags;
	state->io.in.register_demand = false;
	state->io.in.broadcast = true;
	state->io.in.multi_homed = false;
	state->io.in.ttl = io->in.ttl;
	state->io.in.timeout = 1;
	state->io.in.retries = 2;
	kloop_req_set_cleanup_fn(req, detach_on_cleanup<nbt_name_register_bcast_state>);
	// the socket freed while a request waits takes the request with it
	if (!korvi::kloop::req_watch_held_nt(req, ev, &state->nbtsock, NT_STATUS_CONNECTION_DISCONNECTED,
	                                     &state->subreq) ||
	    !register_bcast_queue(req, state)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	return req;
}

NTSTATUS nbt_name_register_bcast_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

namespace {

// The blocking form of a multi-step operation.
template <typename Send, typename Recv>
NTSTATUS run_blocking(struct nbt_name_socket *nbtsock, Send send, Recv recv)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct kloop_req *req = send(frame);
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	if (req != nullptr) {
		if (!kloop_req_poll(req, nbtsock->event_ctx)) {
			status = map_nt_error_from_unix_common(errno);
		} else {
			status = recv(req);
		}
	}
	hpool_free(frame);
	return status;
}

} // namespace

NTSTATUS nbt_name_register_bcast(struct nbt_name_socket *nbtsock, struct nbt_name_register_bcast *io) noexcept
{
	return run_blocking(
	        nbtsock,
	        [&](HPOOL_CTX *frame) { return nbt_name_register_bcast_send(frame, nbtsock->event_ctx, nbtsock, io); },
	        [&](struct kloop_req *req) { return nbt_name_register_bcast_recv(req); });
}

// ---------------------------------------------------------------------
// WINS registration and refresh

namespace {

// One walk for both: every own address at one server, the next server
// after a time-out.
template <typename Op>
struct wins_state {
	struct nbt_name_socket *nbtsock;
	Op io;
	const char **wins_servers;
	uint16_t wins_port;
	const char **addresses;
	int address_idx;
	struct nbt_name_request *subreq;
};

struct wins_register_traits {
	using Op = struct nbt_name_register;
	static struct nbt_name_request *send(struct nbt_name_socket *s, Op *io)
	{
		return nbt_name_register_send(s, io);
	}
	static NTSTATUS recv(struct nbt_name_request *r, HPOOL_CTX *m, Op *io)
	{
		return nbt_name_register_recv(r, m, io);
	}
};

struct wins_refresh_traits {
	using Op = struct nbt_name_refresh;
	static struct nbt_name_request *send(struct nbt_name_socket *s, Op *io) { return nbt_name_refresh_send(s, io); }
	static NTSTATUS recv(struct nbt_name_request *r, HPOOL_CTX *m, Op *io)
	{
		return nbt_name_refresh_recv(r, m, io);
	}
};

template <typename T>
void wins_handler(struct nbt_name_request *subreq);

template <typename T>
bool wins_queue(struct kloop_req *req, wins_state<typename T::Op> *state)
{
	state->subreq = T::send(state->nbtsock, &state->io);
	if (state->subreq == nullptr) {
		return false;
	}
	state->subreq->async.fn = wins_handler<T>;
	state->subreq->async.private_data = req;
	return true;
}

template <typename T>
void wins_handler(struct nbt_name_request *subreq)
{
	auto *req = static_cast<struct kloop_req *>(subreq->async.private_data);
	auto *state = static_cast<wins_state<typename T::Op> *>(_kloop_req_data(req));
	state->subreq = nullptr;
	NTSTATUS status = T::recv(subreq, state, &state->io);
	if (NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT)) {
		state->wins_servers++;
		if (state->wins_servers[0] == nullptr) {
			kloop_req_nterror(req, status);
			return;
		}
		state->address_idx = 0;
		state->io.in.dest_addr = state->wins_servers[0];
		state->io.in.address = state->addresses[0];
		if (!wins_queue<T>(req, state)) {
			kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
		}
		return;
	}
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (state->io.out.rcode == 0 && state->addresses[state->address_idx + 1] != nullptr) {
		state->address_idx++;
		state->io.in.address = state->addresses[state->address_idx];
		if (!wins_queue<T>(req, state)) {
			kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
		}
		return;
	}
	kloop_req_done(req);
}

const char **copy_list(HPOOL_CTX *mem_ctx, const char **list)
{
	size_t n = 0;
	while (list[n] != nullptr) {
		n++;
	}
	KORVI_BOUND(n < SIZE_MAX / sizeof(char *));
	auto **out = hpool_array(mem_ctx, const char *, n + 1);
	if (out == nullptr) {
		return nullptr;
	}
	for (size_t i = 0; i < n; i++) {
		out[i] = hpool_strdup(out, list[i]);
		if (out[i] == nullptr) {
			hpool_free(out);
			return nullptr;
		}
	}
	out[n] = nullptr;
	return out;
}

template <typename T, typename In>
struct kloop_req *wins_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct nbt_name_socket *nbtsock, const In &in,
                            void (*fill)(typename T::Op *op, const In &in))
{
	wins_state<typename T::Op> *state = nullptr;
	struct kloop_req *req =
	        _kloop_req_create(mem_ctx, &state, sizeof(*state),
	                          std::is_same_v<T, wins_register_traits> ? "struct nbt_name_register_wins_state"
	                                                                  : "struct nbt_name_refresh_wins_state",
	                          __location__);
	if (req == nullptr) {
		return nullptr;
	}
	state->nbtsock = nbtsock;
	if (in.wins_servers == nullptr || in.wins_servers[0] == nullptr || in.addresses == nullptr ||
	    in.addresses[0] == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->wins_servers = copy_list(state, in.wins_servers);
	state->addresses = copy_list(state, in.addresses);
	if (state->wins_servers == nullptr || state->addresses == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	state->wins_port = in.wins_port;
	state->io.in.name = in.name;
	state->io.in.dest_addr = state->wins_servers[0];
	state->io.in.dest_port = in.wins_port;
	state->io.in.address = state->addresses[0];
	state->io.in.nb_flags = in.nb_flags;
	state->io.in.ttl = in.ttl;
	state->io.in.broadcast = false;
	fill(&state->io, in);
	kloop_req_set_cleanup_fn(req, detach_on_cleanup<wins_state<typename T::Op>>);
	// the socket freed while a request waits takes the request with it
	if (!korvi::kloop::req_watch_held_nt(req, ev, &state->nbtsock, NT_STATUS_CONNECTION_DISCONNECTED,
	                                     &state->subreq) ||
	    !wins_queue<T>(req, state)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	return req;
}

template <typename T, typename Out>
NTSTATUS wins_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, Out *out)
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	auto *state = static_cast<wins_state<typename T::Op> *>(_kloop_req_data(req));
	out->wins_server = hpool_strdup(mem_ctx, state->wins_servers[0]);
	out->rcode = state->io.out.rcode;
	kloop_req_received(req);
	return out->wins_server != nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
}

void fill_register(struct nbt_name_register *op, const decltype(nbt_name_register_wins::in) &in)
{
	op->in.register_demand = false;
	op->in.multi_homed = (in.nb_flags & NBT_NM_GROUP) == 0;
	op->in.timeout = 3;
	op->in.retries = 2;
}

void fill_refresh(struct nbt_name_refresh *op, const decltype(nbt_name_refresh_wins::in) &)
{
	op->in.timeout = 2;
	op->in.retries = 2;
}

} // namespace

struct kloop_req *nbt_name_register_wins_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                              struct nbt_name_socket *nbtsock,
                                              struct nbt_name_register_wins *io) noexcept
{
	return wins_send<wins_register_traits>(mem_ctx, ev, nbtsock, io->in, fill_register);
}

NTSTATUS nbt_name_register_wins_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                     struct nbt_name_register_wins *io) noexcept
{
	return wins_recv<wins_register_traits>(req, mem_ctx, &io->out);
}

NTSTATUS nbt_name_register_wins(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx,
                                struct nbt_name_register_wins *io) noexcept
{
	return run_blocking(
	        nbtsock,
	        [&](HPOOL_CTX *frame) { return nbt_name_register_wins_send(frame, nbtsock->event_ctx, nbtsock, io); },
	        [&](struct kloop_req *req) { return nbt_name_register_wins_recv(req, mem_ctx, io); });
}

struct kloop_req *nbt_name_refresh_wins_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                             struct nbt_name_socket *nbtsock, struct nbt_name_refresh_wins *io) noexcept
{
	return wins_send<wins_refresh_traits>(mem_ctx, ev, nbtsock, io->in, fill_refresh);
}

NTSTATUS nbt_name_refresh_wins_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                    struct nbt_name_refresh_wins *io) noexcept
{
	return wins_recv<wins_refresh_traits>(req, mem_ctx, &io->out);
}

NTSTATUS nbt_name_refresh_wins(struct nbt_name_socket *nbtsock, HPOOL_CTX *mem_ctx,
                               struct nbt_name_refresh_wins *io) noexcept
{
	return run_blocking(
	        nbtsock,
	        [&](HPOOL_CTX *frame) { return nbt_name_refresh_wins_send(frame, nbtsock->event_ctx, nbtsock, io); },
	        [&](struct kloop_req *req) { return nbt_name_refresh_wins_recv(req, mem_ctx, io); });
}
