// kx3 name queries: one query to one address, the same question to several
// addresses started an interval apart, broadcast resolution over every
// local interface, and WINS resolution by tag with dead marks.
#include "nbt/nb_trans.h"
#include "hpool/hpool_internal.h"
#include "kloop/blocking.h"
#include "kloop/posted.h"
#include "os/narrow.h"

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/param_accessors.h>
#include <korvi/platform_interfaces.h>
#include <korvi/status.h>
#include <korvi/util_net.h>
#include <korvi/wins_srv.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

using korvi::kloop::nterror_posted;

bool global_in_nsvd = false; // exported: set by the name server daemon

namespace {

struct name_query_state {
	struct sockaddr_storage my_addr;
	struct sockaddr_storage addr;
	bool bcast;
	uint8_t buf[1024];
	NTSTATUS validate_error;
	uint8_t flags;
	struct sockaddr_storage *addrs;
	int num_addrs;
};

const char *rcode_text(int rcode)
{
	switch (rcode) {
	case 1:
		return "Request was invalidly formatted.\n";
	case 2:
		return "Problem with NBNS, cannot process name.\n";
	case 3:
		return "The name requested does not exist.\n";
	case 4:
		return "Unsupported request error.\n";
	case 5:
		return "Query refused error.\n";
	default:
		return "Unrecognized error code.\n";
	}
}

bool name_query_validator(struct packet_struct *p, void *private_data)
{
	auto *state = static_cast<name_query_state *>(private_data);
	struct nmb_packet *nmb = &p->packet.nmb;
	debug_nmb_packet(p);
	if (nmb->header.opcode == 0 && !state->bcast && nmb->header.rcode != 0) {
		DEBUG(3, ("Negative name query response, rcode 0x%02x: ", nmb->header.rcode));
		DEBUGADD(3, ("%s", rcode_text(nmb->header.rcode)));
		state->validate_error = NT_STATUS_NOT_FOUND;
		return true;
	}
	if (nmb->header.opcode != 0 || nmb->header.nm_flags.bcast || nmb->header.rcode != 0 ||
	    nmb->header.ancount == 0 || nmb->answers == nullptr) {
		return false;
	}
	const struct nmb_res_rec *rec = nmb->answers;
	int entries = rec->rdlength / 6;
	// The addresses of every reply so far stay countable in an int.
	int total = 0;
	size_t want = 0;
	if (__builtin_add_overflow(state->num_addrs, entries, &total) || !korvi::narrow_to(total, &want)) {
		state->validate_error = NT_STATUS_INVALID_NETWORK_RESPONSE;
		return true;
	}
	auto *grown = hpool_realloc(state, state->addrs, struct sockaddr_storage, want);
	if (grown == nullptr && want > 0) {
		state->validate_error = NT_STATUS_NO_MEMORY;
		return true;
	}
	state->addrs = grown;
	char from[INET_ADDRSTRLEN];
	DEBUG(2, ("Got a positive name query response from %s ( ", inet_ntop(AF_INET, &p->ip, from, sizeof(from))));
	bool got_unique = false;
	for (int i = 0; i < entries; i++) {
		const auto *e = (const uint8_t *)rec->rdata + 6 * i;
		uint16_t flags = (uint16_t)((e[0] << 8) | e[1]);
		if (!(flags & 0x8000)) {
			got_unique = true;
		}
		struct in_addr ip;
		memcpy(&ip, e + 2, 4);
		if (ip.s_addr == 0) {
			continue;
		}
		bool seen = false;
		for (int j = 0; j < state->num_addrs && !seen; j++) {
			seen = reinterpret_cast<const struct sockaddr_in *>(&state->addrs[j])->sin_addr.s_addr ==
			       ip.s_addr;
		}
		if (seen) {
			continue;
		}
		struct sockaddr_storage *ss = &state->addrs[state->num_addrs++];
		memset(ss, 0, sizeof(*ss));
		auto *sin = reinterpret_cast<struct sockaddr_in *>(ss);
		sin->sin_family = AF_INET;
		sin->sin_addr = ip;
		DEBUGADD(2, ("%s ", inet_ntop(AF_INET, &ip, from, sizeof(from))));
	}
	DEBUGADD(2, (")\n"));
	state->flags |= (nmb->header.response ? 0x80 : 0) | (nmb->header.nm_flags.authoritative ? 0x40 : 0) |
	                (nmb->header.nm_flags.trunc ? 0x20 : 0) | (nmb->header.nm_flags.recursion_desired ? 0x10 : 0) |
	                (nmb->header.nm_flags.recursion_available ? 0x08 : 0) | (nmb->header.nm_flags.bcast ? 0x01 : 0);
	// a broadcast goes on gathering until its end time unless a unique
	// name answered
	return !state->bcast || got_unique;
}

void name_query_done(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *state = static_cast<name_query_state *>(_kloop_req_data(req));
	struct packet_struct *p = nullptr;
	NTSTATUS status = nb_trans_recv(subreq, &p);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status)) {
		return;
	}
	free_packet(p);
	if (kloop_req_nterror(req, state->validate_error)) {
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *name_query_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const char *name, int name_type,
                                  bool bcast, bool recurse, const struct sockaddr_storage *addr) noexcept
{
	name_query_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct name_query_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->bcast = bcast;
	if (addr->ss_family != AF_INET) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_ADDRESS, __location__);
	}
	if (lp_disable_netbios()) {
		DEBUG(5, ("name_query(%s#%02x): netbios is disabled\n", name, name_type));
		return nterror_posted(req, ev, NT_STATUS_NOT_SUPPORTED, __location__);
	}
	state->addr = *addr;
	reinterpret_cast<struct sockaddr_in *>(&state->addr)->sin_port = htons(137);
	load_nbt_source_address(&state->my_addr);
	struct nmb_name qname;
	make_nmb_name(&qname, name, name_type);
	NTSTATUS err;
	struct kloop_req *subreq =
	        korvi::nbt::start_query_trans(state, ev, &state->my_addr, &state->addr, &qname, 0x20, bcast, recurse,
	                                      state->buf, name_query_validator, state, &err);
	if (subreq == nullptr) {
		return nterror_posted(req, ev, err, __location__);
	}
	kloop_req_set_callback(subreq, name_query_done, req);
	return req;
}

NTSTATUS name_query_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct sockaddr_storage **addrs, int *num_addrs,
                         uint8_t *flags) noexcept
{
	auto *state = static_cast<name_query_state *>(_kloop_req_data(req));
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		if (!state->bcast || !NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT)) {
			kloop_req_received(req);
			return status;
		}
	}
	if (state->num_addrs == 0) {
		kloop_req_received(req);
		return NT_STATUS_NOT_FOUND;
	}
	*addrs = hpool_move(mem_ctx, &state->addrs);
	sort_addresses_by_closeness(*addrs, state->num_addrs);
	*num_addrs = state->num_addrs;
	if (flags != nullptr) {
		*flags = state->flags;
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS name_query(const char *name, int name_type, bool bcast, bool recurse, const struct sockaddr_storage *to_ss,
                    HPOOL_CTX *mem_ctx, struct sockaddr_storage **addrs, int *num_addrs, uint8_t *flags) noexcept
{
	struct timeval end = bcast ? kloop_timeval_current_ofs(0, 250000) : kloop_timeval_current_ofs(2, 0);
	return korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *, struct kloop_context *ev) {
		        return name_query_send(ev, ev, name, name_type, bcast, recurse, to_ss);
	        },
	        [&](struct kloop_req *req) { return name_query_recv(req, mem_ctx, addrs, num_addrs, flags); }, &end);
}

// ---------------------------------------------------------------------
// Parallel queries

namespace {

struct name_queries_state {
	struct kloop_context *ev;
	const char *name;
	int name_type;
	bool bcast;
	bool recurse;
	const struct sockaddr_storage *addrs;
	int num_addrs;
	uint32_t wait_msec;
	uint32_t timeout_msec;
	struct kloop_req **subreqs;
	int num_received;
	int num_sent;
	int received_index;
	struct sockaddr_storage *result_addrs;
	int num_result_addrs;
	uint8_t flags;
};

void name_queries_done(struct kloop_req *subreq);
void name_queries_next(struct kloop_req *subreq);

bool name_queries_start_one(struct kloop_req *req, name_queries_state *state)
{
	struct kloop_req *subreq = name_query_send(state->subreqs, state->ev, state->name, state->name_type,
	                                           state->bcast, state->recurse, &state->addrs[state->num_sent]);
	if (kloop_req_nomem(subreq, req)) {
		return false;
	}
	if (!kloop_req_set_endtime(subreq, state->ev,
	                           kloop_timeval_current_ofs((uint32_t)(state->timeout_msec / 1000),
	                                                     (uint32_t)(state->timeout_msec % 1000) * 1000))) {
		kloop_req_oom(req);
		return false;
	}
	kloop_req_set_callback(subreq, name_queries_done, req);
	state->subreqs[state->num_sent++] = subreq;
	if (state->num_sent < state->num_addrs) {
		struct kloop_req *w =
		        kloop_wakeup_send(state, state->ev,
		                          kloop_timeval_current_ofs((uint32_t)(state->wait_msec / 1000),
		                                                    (uint32_t)(state->wait_msec % 1000) * 1000));
		if (kloop_req_nomem(w, req)) {
			return false;
		}
		kloop_req_set_callback(w, name_queries_next, req);
	}
	return true;
}

void name_queries_next(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *state = static_cast<name_queries_state *>(_kloop_req_data(req));
	bool ok = kloop_wakeup_recv(subreq);
	hpool_free(subreq);
	if (!ok) {
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	(void)name_queries_start_one(req, state);
}

void name_queries_done(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *state = static_cast<name_queries_state *>(_kloop_req_data(req));
	int i = 0;
	while (i < state->num_sent && state->subreqs[i] != subreq) {
		i++;
	}
	if (i == state->num_sent) {
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	state->subreqs[i] = nullptr;
	NTSTATUS status = name_query_recv(subreq, state, &state->result_addrs, &state->num_result_addrs, &state->flags);
	hpool_free(subreq);
	state->num_received++;
	if (!NT_STATUS_IS_OK(status)) {
		if (state->num_received >= state->num_addrs) {
			kloop_req_nterror(req, status);
		}
		return;
	}
	state->received_index = i;
	kloop_req_done(req);
}

} // namespace

struct kloop_req *name_queries_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const char *name, int name_type,
                                    bool bcast, bool recurse, const struct sockaddr_storage *addrs, int num_addrs,
                                    int wait_msec, int timeout_msec) noexcept
{
	name_queries_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct name_queries_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->name = name;
	state->name_type = name_type;
	state->bcast = bcast;
	state->recurse = recurse;
	state->addrs = addrs;
	state->num_addrs = num_addrs;
	if (wait_msec < 0 || timeout_msec < 0) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->wait_msec = (uint32_t)wait_msec;
	state->timeout_msec = (uint32_t)timeout_msec;
	if (num_addrs <= 0) {
		return nterror_posted(req, ev, NT_STATUS_NOT_FOUND, __location__);
	}
	state->subreqs = hpool_zero_array(state, struct kloop_req *, (size_t)num_addrs);
	if (kloop_req_nomem(state->subreqs, req)) {
		return kloop_req_post(req, ev);
	}
	if (!name_queries_start_one(req, state)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

NTSTATUS name_queries_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct sockaddr_storage **addrs, int *num_addrs,
                           uint8_t *flags, int *received_index) noexcept
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	auto *state = static_cast<name_queries_state *>(_kloop_req_data(req));
	*addrs = hpool_move(mem_ctx, &state->result_addrs);
	*num_addrs = state->num_result_addrs;
	if (flags != nullptr) {
		*flags = state->flags;
	}
	if (received_index != nullptr) {
		*received_index = state->received_index;
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

// ---------------------------------------------------------------------
// Broadcast

namespace {

struct name_resolve_bcast_state {
	struct sockaddr_storage *bcast_addrs;
	struct sockaddr_storage *addrs;
	int num_addrs;
};

void name_resolve_bcast_done(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *state = static_cast<name_resolve_bcast_state *>(_kloop_req_data(req));
	NTSTATUS status = name_queries_recv(subreq, state, &state->addrs, &state->num_addrs, nullptr, nullptr);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status)) {
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *name_resolve_bcast_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const char *name,
                                          int name_type) noexcept
{
	name_resolve_bcast_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct name_resolve_bcast_state);
	if (req == nullptr) {
		return nullptr;
	}
	if (lp_disable_netbios()) {
		DEBUG(5, ("name_resolve_bcast(%s#%02x): netbios is disabled\n", name, name_type));
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	DEBUG(3, ("name_resolve_bcast: Attempting broadcast lookup for name %s<0x%x>\n", name, name_type));
	int count = iface_count();
	state->bcast_addrs = hpool_zero_array(state, struct sockaddr_storage, (size_t)(count > 0 ? count : 1));
	if (kloop_req_nomem(state->bcast_addrs, req)) {
		return kloop_req_post(req, ev);
	}
	int n = 0;
	for (int i = 0; i < count; i++) {
		const struct sockaddr_storage *bc = iface_n_bcast(i);
		if (bc != nullptr && bc->ss_family == AF_INET) {
			state->bcast_addrs[n++] = *bc;
		}
	}
	struct kloop_req *subreq =
	        name_queries_send(state, ev, name, name_type, true, true, state->bcast_addrs, n, 0, 1000);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, name_resolve_bcast_done, req);
	return req;
}

NTSTATUS name_resolve_bcast_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct sockaddr_storage **addrs,
                                 int *num_addrs) noexcept
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	auto *state = static_cast<name_resolve_bcast_state *>(_kloop_req_data(req));
	*addrs = hpool_move(mem_ctx, &state->addrs);
	*num_addrs = state->num_addrs;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS name_resolve_bcast(const char *name, int name_type, HPOOL_CTX *mem_ctx, struct sockaddr_storage **addrs,
                            int *num_addrs) noexcept
{
	return korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return name_resolve_bcast_send(frame, ev, name, name_type);
	        },
	        [&](struct kloop_req *req) { return name_resolve_bcast_recv(req, mem_ctx, addrs, num_addrs); });
}

// ---------------------------------------------------------------------
// WINS

namespace {

struct query_wins_list_state {
	struct kloop_context *ev;
	struct in_addr src_ip;
	const char *name;
	uint8_t name_type;
	struct in_addr *servers;
	int num_servers;
	struct sockaddr_storage server;
	int num_sent;
	struct sockaddr_storage *addrs;
	int num_addrs;
	uint8_t flags;
};

void query_wins_list_done(struct kloop_req *subreq);

bool query_wins_ask(struct kloop_req *req, query_wins_list_state *state)
{
	memset(&state->server, 0, sizeof(state->server));
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&state->server);
	sin->sin_family = AF_INET;
	sin->sin_addr = state->servers[state->num_sent];
	struct kloop_req *subreq =
	        name_query_send(state, state->ev, state->name, state->name_type, false, true, &state->server);
	if (kloop_req_nomem(subreq, req)) {
		return false;
	}
	if (!kloop_req_set_endtime(subreq, state->ev, kloop_timeval_current_ofs(2, 0))) {
		kloop_req_oom(req);
		return false;
	}
	kloop_req_set_callback(subreq, query_wins_list_done, req);
	state->num_sent++;
	return true;
}

void query_wins_list_done(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *state = static_cast<query_wins_list_state *>(_kloop_req_data(req));
	NTSTATUS status = name_query_recv(subreq, state, &state->addrs, &state->num_addrs, &state->flags);
	hpool_free(subreq);
	if (NT_STATUS_IS_OK(status)) {
		kloop_req_done(req);
		return;
	}
	if (!NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT)) {
		kloop_req_nterror(req, status);
		return;
	}
	wins_srv_died(reinterpret_cast<const struct sockaddr_in *>(&state->server)->sin_addr, nbt_source_ipv4());
	if (state->num_sent >= state->num_servers) {
		kloop_req_nterror(req, NT_STATUS_NOT_FOUND);
		return;
	}
	(void)query_wins_ask(req, state);
}

} // namespace

struct kloop_req *query_wins_list_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct in_addr src_ip,
                                       const char *name, uint8_t name_type, struct in_addr *servers,
                                       int num_servers) noexcept
{
	query_wins_list_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct query_wins_list_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->src_ip = src_ip;
	state->name = name;
	state->name_type = name_type;
	state->servers = servers;
	state->num_servers = num_servers;
	if (num_servers <= 0) {
		return nterror_posted(req, ev, NT_STATUS_NOT_FOUND, __location__);
	}
	if (!query_wins_ask(req, state)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

NTSTATUS query_wins_list_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct sockaddr_storage **addrs,
                              int *num_addrs, uint8_t *flags) noexcept
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	auto *state = static_cast<query_wins_list_state *>(_kloop_req_data(req));
	*addrs = hpool_move(mem_ctx, &state->addrs);
	*num_addrs = state->num_addrs;
	if (flags != nullptr) {
		*flags = state->flags;
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

namespace {

struct resolve_wins_state {
	int num_sent;
	int num_received;
	struct sockaddr_storage *addrs;
	int num_addrs;
	uint8_t flags;
};

void resolve_wins_done(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *state = static_cast<resolve_wins_state *>(_kloop_req_data(req));
	NTSTATUS status = query_wins_list_recv(subreq, state, &state->addrs, &state->num_addrs, &state->flags);
	hpool_free(subreq);
	if (NT_STATUS_IS_OK(status)) {
		kloop_req_done(req);
		return;
	}
	state->num_received++;
	if (state->num_received >= state->num_sent) {
		kloop_req_nterror(req, status);
	}
}

} // namespace

struct kloop_req *resolve_wins_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const char *name,
                                    int name_type) noexcept
{
	resolve_wins_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct resolve_wins_state);
	if (req == nullptr) {
		return nullptr;
	}
	// The name type is the name's last byte.
	uint8_t type8 = 0;
	if (!korvi::narrow_to(name_type, &type8)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (wins_srv_count() < 1) {
		DEBUG(3, ("resolve_wins: WINS server resolution selected and no WINS servers listed.\n"));
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	struct sockaddr_storage src;
	const char *conf = lp_nbt_client_socket_address();
	if (conf == nullptr || !interpret_string_addr(&src, conf, AI_NUMERICHOST | AI_PASSIVE)) {
		zero_sockaddr(&src);
	}
	if (src.ss_family != AF_INET) {
		char addr[INET6_ADDRSTRLEN];
		print_sockaddr(addr, sizeof(addr), &src);
		DEBUG(3, ("resolve_wins: cannot receive WINS replies on IPv6 address %s\n", addr));
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	struct in_addr src_ip = reinterpret_cast<const struct sockaddr_in *>(&src)->sin_addr;
	char **tags = wins_srv_tags();
	if (tags == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	for (int t = 0; tags[t] != nullptr; t++) {
		struct in_addr *servers = nullptr;
		int num = 0;
		if (!wins_server_tag_ips(tags[t], state, &servers, &num)) {
			DEBUG(10, ("wins_server_tag_ips failed for tag %s\n", tags[t]));
			continue;
		}
		int kept = 0;
		for (int j = 0; j < num; j++) {
			if (global_in_nsvd && ismyip_v4(servers[j])) {
				continue;
			}
			if (wins_srv_is_dead(servers[j], src_ip)) {
				continue;
			}
			char addr[INET_ADDRSTRLEN];
			DEBUG(3, ("resolve_wins: using WINS server %s and tag '%s'\n",
			          inet_ntop(AF_INET, &servers[j], addr, sizeof(addr)), tags[t]));
			servers[kept++] = servers[j];
		}
		if (kept == 0) {
			continue;
		}
		struct kloop_req *subreq =
		        query_wins_list_send(state, ev, src_ip, name, type8, servers, kept);
		if (subreq == nullptr) {
			wins_srv_tags_free(tags);
			kloop_req_oom(req);
			return kloop_req_post(req, ev);
		}
		kloop_req_set_callback(subreq, resolve_wins_done, req);
		state->num_sent++;
	}
	wins_srv_tags_free(tags);
	if (state->num_sent == 0) {
		return nterror_posted(req, ev, NT_STATUS_NOT_FOUND, __location__);
	}
	return req;
}

NTSTATUS resolve_wins_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct sockaddr_storage **addrs, int *num_addrs,
                           uint8_t *flags) noexcept
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	auto *state = static_cast<resolve_wins_state *>(_kloop_req_data(req));
	*addrs = hpool_move(mem_ctx, &state->addrs);
	*num_addrs = state->num_addrs;
	if (flags != nullptr) {
		*flags = state->flags;
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS resolve_wins(const char *name, int name_type, HPOOL_CTX *mem_ctx, struct sockaddr_storage **addrs,
                      int *num_addrs) noexcept
{
	return korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return resolve_wins_send(frame, ev, name, name_type);
	        },
	        [&](struct kloop_req *req) { return resolve_wins_recv(req, mem_ctx, addrs, num_addrs, nullptr); });
}
