// The kx3 NetBIOS request transaction: send a request every second from an
// own UDP socket and take the first answer the caller's check accepts,
// from that socket or from the daemon's unexpected-packet service. A
// unicast request takes answers only from the host and port it asked (or
// the name service port, from which servers answer).
#include "nbt/nb_trans.h"
#include "os/enum_range.h"
#include "os/narrow.h"
#include "kloop/posted.h"

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/nb_packet.h>
#include <korvi/param_accessors.h>
#include <korvi/status.h>
#include <korvi/tsocket.h>
#include <korvi/util_genrand.h>
#include <korvi/util_net.h>

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

using korvi::kloop::nterror_posted;

void load_nbt_source_address(struct sockaddr_storage *addr) noexcept
{
	const char *s = lp_nbt_client_socket_address();
	if (s == nullptr || !interpret_string_addr(addr, s, AI_NUMERICHOST | AI_PASSIVE) ||
	    addr->ss_family != AF_INET) {
		zero_sockaddr(addr);
	}
	reinterpret_cast<struct sockaddr_in *>(addr)->sin_port = 0;
}

struct in_addr nbt_source_ipv4(void) noexcept
{
	struct sockaddr_storage ss;
	load_nbt_source_address(&ss);
	return reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_addr;
}

int new_name_trn_id(void) noexcept
{
	uint8_t b[2];
	generate_random_buffer(b, 2);
	return ((b[0] << 8) | b[1]) % 0x7FFF;
}

namespace {

struct nb_trans_state {
	struct kloop_context *ev;
	// unwatched: the request made this channel and owns it
	struct tdgram_context *sock;
	struct nb_packet_reader *reader;
	struct tsocket_address *src_addr;
	struct tsocket_address *dst_addr;
	uint8_t *buf;
	size_t buflen;
	enum packet_kind type;
	int trn_id;
	bool (*validator)(struct packet_struct *p, void *private_data);
	void *private_data;
	struct packet_struct *packet;
	// the address and port a unicast answer must come from; none for a
	// broadcast
	bool check_sender;
	struct in_addr dst_ip;
	uint16_t dst_port; // host order
	struct kloop_req *read_req;
};

int nb_trans_state_destructor(nb_trans_state *s)
{
	if (s->packet != nullptr) {
		free_packet(s->packet);
		s->packet = nullptr;
	}
	return 0;
}

// The read half: the reader and the socket at once.
struct read_state {
	struct kloop_context *ev;
	nb_trans_state *trans;
	struct kloop_req *reader_req;
	struct kloop_req *socket_req;
	struct packet_struct *packet;
};

int read_state_destructor(read_state *s)
{
	if (s->packet != nullptr) {
		free_packet(s->packet);
		s->packet = nullptr;
	}
	return 0;
}

bool acceptable(nb_trans_state *t, struct packet_struct *p)
{
	if (t->check_sender && p->ip.s_addr != t->dst_ip.s_addr) {
		DEBUG(10, ("answer from another host than asked: dropped\n"));
		return false;
	}
	// Servers answer from the name service port; any other port of the
	// host asked is some other program there.
	if (t->check_sender && p->port != 137 && p->port != t->dst_port) {
		DEBUG(10, ("answer from port %d, not the one asked: dropped\n", p->port));
		return false;
	}
	if (!t->validator(p, t->private_data)) {
		DEBUG(10, ("validator failed\n"));
		return false;
	}
	return true;
}

void got_socket(struct kloop_req *subreq);
void got_reader(struct kloop_req *subreq);

bool start_socket_read(struct kloop_req *req, read_state *s)
{
	s->socket_req = tdgram_recvfrom_send(s, s->ev, s->trans->sock);
	if (kloop_req_nomem(s->socket_req, req)) {
		return false;
	}
	kloop_req_set_callback(s->socket_req, got_socket, req);
	return true;
}

bool start_reader_read(struct kloop_req *req, read_state *s)
{
	s->reader_req = nb_packet_read_send(s, s->ev, s->trans->reader);
	if (kloop_req_nomem(s->reader_req, req)) {
		return false;
	}
	kloop_req_set_callback(s->reader_req, got_reader, req);
	return true;
}

void got_reader(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *s = static_cast<read_state *>(_kloop_req_data(req));
	struct packet_struct *p = nullptr;
	NTSTATUS status = nb_packet_read_recv(subreq, &p);
	hpool_free(subreq);
	s->reader_req = nullptr;
	if (!NT_STATUS_IS_OK(status)) {
		if (s->socket_req != nullptr) {
			return; // the socket alone from now on
		}
		kloop_req_nterror(req, status);
		return;
	}
	if (!acceptable(s->trans, p)) {
		free_packet(p);
		(void)start_reader_read(req, s);
		return;
	}
	hpool_free(s->socket_req);
	s->socket_req = nullptr;
	s->packet = p;
	kloop_req_done(req);
}

void got_socket(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *s = static_cast<read_state *>(_kloop_req_data(req));
	uint8_t *buf = nullptr;
	struct tsocket_address *src = nullptr;
	int err = 0;
	ssize_t n = tdgram_recvfrom_recv(subreq, &err, s, &buf, &src);
	hpool_free(subreq);
	s->socket_req = nullptr;
	if (n == -1) {
		if (s->reader_req != nullptr) {
			return;
		}
		kloop_req_nterror(req, map_nt_error_from_unix(err));
		return;
	}
	struct sockaddr_storage ss;
	memset(&ss, 0, sizeof(ss));
	if (tsocket_address_bsd_sockaddr(src, (struct sockaddr *)&ss, sizeof(ss)) == -1) {
		hpool_free(buf);
		hpool_free(src);
		kloop_req_nterror(req, map_nt_error_from_unix(errno));
		return;
	}
	hpool_free(src);
	struct packet_struct *p = nullptr;
	if (ss.ss_family == AF_INET) {
		const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&ss);
		// A datagram no int can measure is dropped like one that does not parse.
		int len = 0;
		if (korvi::narrow_to(n, &len))
			p = parse_packet((char *)buf, len, s->trans->type, sin->sin_addr, ntohs(sin->sin_port));
		if (p == nullptr) {
			DEBUG(10, ("parse_packet failed\n"));
		}
	}
	hpool_free(buf);
	if (p != nullptr && s->trans->trn_id != -1 && packet_trn_id(p) != s->trans->trn_id) {
		DEBUG(10, ("Expected transaction id %d, got %d\n", s->trans->trn_id, packet_trn_id(p)));
		free_packet(p);
		p = nullptr;
	}
	if (p != nullptr && !acceptable(s->trans, p)) {
		free_packet(p);
		p = nullptr;
	}
	if (p == nullptr) {
		(void)start_socket_read(req, s);
		return;
	}
	hpool_free(s->reader_req);
	s->reader_req = nullptr;
	s->packet = p;
	kloop_req_done(req);
}

// The read half on the transaction's socket and reader, with its filter.
struct kloop_req *sock_packet_read_send(HPOOL_CTX *mem_ctx, nb_trans_state *t)
{
	read_state *s = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &s, struct read_state);
	if (req == nullptr) {
		return nullptr;
	}
	s->ev = t->ev;
	s->trans = t;
	hpool_set_destructor(s, read_state_destructor);
	if (t->reader != nullptr && !start_reader_read(req, s)) {
		return kloop_req_post(req, t->ev);
	}
	if (!start_socket_read(req, s)) {
		return kloop_req_post(req, t->ev);
	}
	return req;
}

void trans_sent(struct kloop_req *subreq);
void trans_read_done(struct kloop_req *subreq);

bool send_once(struct kloop_req *req, nb_trans_state *t)
{
	struct kloop_req *subreq = tdgram_sendto_send(t, t->ev, t->sock, t->buf, t->buflen, t->dst_addr);
	if (kloop_req_nomem(subreq, req)) {
		return false;
	}
	kloop_req_set_callback(subreq, trans_sent, req);
	return true;
}

void trans_woken(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *t = static_cast<nb_trans_state *>(_kloop_req_data(req));
	bool ok = kloop_wakeup_recv(subreq);
	hpool_free(subreq);
	if (!ok) {
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	(void)send_once(req, t);
}

void trans_sent(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *t = static_cast<nb_trans_state *>(_kloop_req_data(req));
	int err = 0;
	ssize_t sent = tdgram_sendto_recv(subreq, &err);
	hpool_free(subreq);
	if (sent == -1) {
		DEBUG(10, ("sendto failed: %s\n", strerror(err)));
		kloop_req_nterror(req, map_nt_error_from_unix(err));
		return;
	}
	struct kloop_req *w = kloop_wakeup_send(t, t->ev, kloop_timeval_current_ofs(1, 0));
	if (kloop_req_nomem(w, req)) {
		return;
	}
	kloop_req_set_callback(w, trans_woken, req);
}

void trans_got_reader(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *t = static_cast<nb_trans_state *>(_kloop_req_data(req));
	NTSTATUS status = nb_packet_reader_recv(subreq, t, &t->reader);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(10, ("nsvd not around\n"));
		t->reader = nullptr;
	}
	t->read_req = sock_packet_read_send(t, t);
	if (kloop_req_nomem(t->read_req, req)) {
		return;
	}
	kloop_req_set_callback(t->read_req, trans_read_done, req);
	(void)send_once(req, t);
}

// The accepted packet (the caller's), or the read half's failure.
NTSTATUS sock_packet_read_recv(struct kloop_req *req, struct packet_struct **ppacket)
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	auto *s = static_cast<read_state *>(_kloop_req_data(req));
	*ppacket = s->packet;
	s->packet = nullptr;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

void trans_read_done(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *t = static_cast<nb_trans_state *>(_kloop_req_data(req));
	NTSTATUS status = sock_packet_read_recv(subreq, &t->packet);
	t->read_req = nullptr;
	if (kloop_req_nterror(req, status)) {
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *nb_trans_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const struct sockaddr_storage *_my_addr,
                                const struct sockaddr_storage *_dst_addr, bool bcast, uint8_t *buf, size_t buflen,
                                enum packet_kind type, int trn_id,
                                bool (*validator)(struct packet_struct *p, void *private_data),
                                void *private_data) noexcept
{
	nb_trans_state *t = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &t, struct nb_trans_state);
	if (req == nullptr) {
		return nullptr;
	}
	hpool_set_destructor(t, nb_trans_state_destructor);
	t->ev = ev;
	if (!korvi::enum_in(type, PACKET_KIND_NMB, PACKET_KIND_DGRAM)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	t->buf = buf;
	t->buflen = buflen;
	t->type = type;
	t->trn_id = trn_id;
	t->validator = validator;
	t->private_data = private_data;
	t->check_sender = !bcast && _dst_addr->ss_family == AF_INET;
	if (t->check_sender) {
		t->dst_ip = reinterpret_cast<const struct sockaddr_in *>(_dst_addr)->sin_addr;
		t->dst_port = ntohs(reinterpret_cast<const struct sockaddr_in *>(_dst_addr)->sin_port);
	}
	if (tsocket_address_bsd_from_sockaddr(t, (const struct sockaddr *)_my_addr, sizeof(*_my_addr), &t->src_addr) ==
	            -1 ||
	    tsocket_address_bsd_from_sockaddr(t, (const struct sockaddr *)_dst_addr, sizeof(*_dst_addr),
	                                      &t->dst_addr) == -1 ||
	    tdgram_inet_udp_broadcast_socket(t->src_addr, t, &t->sock) == -1) {
		return nterror_posted(req, ev, map_nt_error_from_unix(errno), __location__);
	}
	struct kloop_req *subreq = nb_packet_reader_send(t, ev, type, trn_id, nullptr);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, trans_got_reader, req);
	return req;
}

NTSTATUS nb_trans_recv(struct kloop_req *req, struct packet_struct **ppacket) noexcept
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	auto *t = static_cast<nb_trans_state *>(_kloop_req_data(req));
	*ppacket = t->packet;
	t->packet = nullptr;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

struct kloop_req *korvi::nbt::start_query_trans(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                const struct sockaddr_storage *my, const struct sockaddr_storage *dst,
                                                const struct nmb_name *qname, int qtype, bool bcast, bool recurse,
                                                uint8_t (&buf)[1024],
                                                bool (*validator)(struct packet_struct *p, void *private_data),
                                                void *private_data, NTSTATUS *err)
{
	struct packet_struct p;
	memset(&p, 0, sizeof(p));
	struct nmb_packet *nmb = &p.packet.nmb;
	nmb->header.name_trn_id = new_name_trn_id();
	nmb->header.nm_flags.bcast = bcast;
	nmb->header.nm_flags.recursion_desired = recurse;
	nmb->header.qdcount = 1;
	nmb->question.question_name = *qname;
	nmb->question.question_type = qtype;
	nmb->question.question_class = 0x1;
	p.kind = PACKET_KIND_NMB;
	int len = build_packet((char *)buf, sizeof(buf), &p);
	if (len == 0) {
		DEBUG(10, ("build_packet failed\n"));
		*err = NT_STATUS_INTERNAL_ERROR;
		return nullptr;
	}
	struct kloop_req *subreq = nb_trans_send(mem_ctx, ev, my, dst, bcast, buf, (size_t)len, PACKET_KIND_NMB,
	                                         nmb->header.name_trn_id, validator, private_data);
	if (subreq == nullptr) {
		DEBUG(10, ("nb_trans_send failed\n"));
		*err = NT_STATUS_NO_MEMORY;
	}
	return subreq;
}
