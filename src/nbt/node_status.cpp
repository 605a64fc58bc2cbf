// Node status: ask one host for its table of NetBIOS names (10 seconds at
// most), and find a host's name of a given type through it, with the name
// cache in front. An answer claiming more names than its record data holds
// is not taken.
#include "nbt/nb_trans.h"
#include "hpool/hpool_internal.h"
#include "kloop/blocking.h"
#include "kloop/posted.h"

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/namecache.h>
#include <korvi/param_accessors.h>
#include <korvi/platform_charcnv.h>
#include <korvi/status.h>
#include <korvi/util_net.h>

#include <netinet/in.h>

#include <cstring>

using korvi::kloop::nterror_posted;

namespace {

struct node_status_query_state {
	struct sockaddr_storage my_addr;
	struct sockaddr_storage addr;
	uint8_t buf[1024];
	struct packet_struct *packet;
};

int state_destructor(node_status_query_state *s)
{
	if (s->packet != nullptr) {
		free_packet(s->packet);
		s->packet = nullptr;
	}
	return 0;
}

// Whether the record data holds the names its count claims (1 + 18 per
// name). Cutting a longer claim to what fits would read the statistics
// behind the names as further names.
bool names_fit(const struct nmb_res_rec *rec)
{
	size_t len = rec->rdlength > 0 ? (size_t)rec->rdlength : 0;
	return len >= 1 && (size_t)(uint8_t)rec->rdata[0] <= (len - 1) / 18;
}

bool node_status_reply_check(struct packet_struct *p, void *)
{
	struct nmb_packet *nmb = &p->packet.nmb;
	debug_nmb_packet(p);
	return nmb->header.opcode == 0 && !nmb->header.nm_flags.bcast && nmb->header.rcode == 0 &&
	       nmb->header.ancount != 0 && nmb->answers != nullptr && nmb->answers->rr_type == 0x21 &&
	       names_fit(nmb->answers);
}

void node_status_query_done(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *state = static_cast<node_status_query_state *>(_kloop_req_data(req));
	NTSTATUS status = nb_trans_recv(subreq, &state->packet);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status)) {
		return;
	}
	kloop_req_done(req);
}

// The entries of a node-status answer (whose names fit its record data,
// see names_fit), the unit id only when its 6 bytes are there too.
struct node_status *parse_node_status(HPOOL_CTX *mem_ctx, const struct nmb_res_rec *rec, size_t *num_names,
                                      struct node_status_extra *extra)
{
	const auto *p = (const uint8_t *)rec->rdata;
	size_t len = rec->rdlength > 0 ? (size_t)rec->rdlength : 0;
	*num_names = 0;
	if (len < 1 || p[0] == 0) {
		return nullptr;
	}
	size_t n = p[0];
	size_t fit = (len - 1) / 18;
	if (n > fit) {
		n = fit;
	}
	if (n == 0) {
		return nullptr;
	}
	auto *ret = hpool_zero_array(mem_ctx, struct node_status, n);
	if (ret == nullptr) {
		return nullptr;
	}
	const uint8_t *e = p + 1;
	for (size_t i = 0; i < n; i++, e += 18) {
		memcpy(ret[i].name, e, 15);
		ret[i].name[15] = '\0';
		for (int j = 14; j >= 0 && (ret[i].name[j] == ' ' || ret[i].name[j] == '\0'); j--) {
			ret[i].name[j] = '\0';
		}
		ret[i].type = e[15];
		ret[i].flags = e[16];
		DEBUG(10, ("%s#%02x: flags = 0x%02x\n", ret[i].name, ret[i].type, ret[i].flags));
	}
	if (extra != nullptr) {
		memset(extra->mac_addr, 0, 6);
		if ((size_t)(e - p) + 6 <= len) {
			memcpy(extra->mac_addr, e, 6);
		}
	}
	*num_names = n;
	return ret;
}

} // namespace

struct kloop_req *node_status_query_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct nmb_name *name,
                                         const struct sockaddr_storage *addr) noexcept
{
	node_status_query_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct node_status_query_state);
	if (req == nullptr) {
		return nullptr;
	}
	hpool_set_destructor(state, state_destructor);
	if (addr->ss_family != AF_INET) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_ADDRESS, __location__);
	}
	state->addr = *addr;
	reinterpret_cast<struct sockaddr_in *>(&state->addr)->sin_port = htons(137);
	load_nbt_source_address(&state->my_addr);

	NTSTATUS err;
	struct kloop_req *subreq =
	        korvi::nbt::start_query_trans(state, ev, &state->my_addr, &state->addr, name, 0x21, false, false,
	                                      state->buf, node_status_reply_check, nullptr, &err);
	if (subreq == nullptr) {
		return nterror_posted(req, ev, err, __location__);
	}
	if (!kloop_req_set_endtime(req, ev, kloop_timeval_current_ofs(10, 0))) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	kloop_req_set_callback(subreq, node_status_query_done, req);
	return req;
}

NTSTATUS node_status_query_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct node_status **pnode_status,
                                size_t *pnum_names, struct node_status_extra *extra) noexcept
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	auto *state = static_cast<node_status_query_state *>(_kloop_req_data(req));
	size_t n = 0;
	struct node_status *list = parse_node_status(mem_ctx, state->packet->packet.nmb.answers, &n, extra);
	kloop_req_received(req);
	if (list == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	*pnode_status = list;
	*pnum_names = n;
	return NT_STATUS_OK;
}

NTSTATUS node_status_query(HPOOL_CTX *mem_ctx, struct nmb_name *name, const struct sockaddr_storage *addr,
                           struct node_status **pnode_status, size_t *pnum_names,
                           struct node_status_extra *extra) noexcept
{
	return korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *, struct kloop_context *ev) { return node_status_query_send(ev, ev, name, addr); },
	        [&](struct kloop_req *req) {
		        return node_status_query_recv(req, mem_ctx, pnode_status, pnum_names, extra);
	        });
}

bool name_status_find(const char *q_name, int q_type, int type, const struct sockaddr_storage *to_ss,
                      char *name) noexcept
{
	if (lp_disable_netbios()) {
		DEBUG(5, ("name_status_find(%s#%02x): netbios is disabled\n", q_name, q_type));
		return false;
	}
	char addr[INET6_ADDRSTRLEN];
	print_sockaddr(addr, sizeof(addr), to_ss);
	DEBUG(10, ("name_status_find: looking up %s#%02x at %s\n", q_name, q_type, addr));
	if (namecache_status_fetch(q_name, q_type, type, to_ss, name)) {
		return true;
	}
	if (to_ss->ss_family != AF_INET) {
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	struct nmb_name nname;
	make_nmb_name(&nname, q_name, q_type);
	struct node_status *list = nullptr;
	size_t count = 0;
	bool result = false;
	if (NT_STATUS_IS_OK(node_status_query(frame, &nname, to_ss, &list, &count, nullptr))) {
		for (size_t i = 0; i < count; i++) {
			if (list[i].type == type && !(list[i].flags & 0x80)) {
				pull_ascii_nstring(name, 256, list[i].name);
				if (q_type != 0x1c) {
					namecache_status_store(q_name, q_type, type, to_ss, name);
				}
				result = true;
				break;
			}
		}
	}
	hpool_free(frame);
	DEBUG(10, ("name_status_find: name %sfound", result ? "" : "not "));
	if (result) {
		DEBUGADD(10, (", name %s ip address is %s", name, addr));
	}
	DEBUGADD(10, ("\n"));
	return result;
}
