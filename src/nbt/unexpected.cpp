// The unexpected-packet service: the NetBIOS daemon hands every packet it
// receives to nb_packet_dispatch, which forwards it to the local clients
// whose filter (kind, transaction id, mailslot) matches, over the stream
// socket "unexpected". The reader half registers a filter and reads frames.
//
//   registration: u32 kind, u32 mailslot length (<= 1024), i32 trn id, name
//   ack: one zero byte
//   frame: u32 length, u32 kind, u32 timestamp, u32 ip, u32 port, packet
#include <korvi/nb_packet.h>

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/param_accessors.h>
#include <korvi/param_dyn.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_exec.h>
#include <korvi/platform_socket.h>
#include <korvi/status.h>
#include <korvi/tsocket.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/enum_range.h"
#include "os/narrow.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

namespace {

struct nb_packet_query {
	uint32_t type;
	uint32_t mailslot_namelen;
	int32_t trn_id;
};
static_assert(sizeof(nb_packet_query) == 12, "the registration is 12 bytes");

struct nb_packet_client_header {
	uint32_t len;
	uint32_t type;
	uint32_t timestamp;
	uint32_t ip;
	uint32_t port;
};
static_assert(sizeof(nb_packet_client_header) == 20, "the frame header is 20 bytes");

constexpr size_t kMaxQueued = 11;

const char *socket_dir()
{
	const char *d = lp_parm_const_string(-1, "nsvd", "socket dir", nullptr);
	return d != nullptr ? d : get_dyn_NSVDSOCKETDIR();
}

} // namespace

struct nb_packet_client;

struct nb_packet_server {
	struct kloop_context *ev;
	int listen_sock;
	struct kloop_fd *listen_fde;
	int max_clients;
	int num_clients;
	struct nb_packet_client *clients;
};

struct nb_packet_client {
	struct nb_packet_client *prev, *next;
	struct nb_packet_server *server;
	enum packet_kind type;
	int trn_id;
	char *mailslot_name;
	uint8_t ack;
	struct iovec ack_iov[1];
	struct tstream_context *sock;
	struct kloop_queue *out_queue;
};

struct nb_packet_reader {
	struct tstream_context *sock;
};

namespace {

struct nb_packet_client_state {
	struct nb_packet_client *client;
	struct iovec iov[2];
	struct nb_packet_client_header hdr;
	char buf[1024];
};

void unlink_client(struct nb_packet_client *c)
{
	struct nb_packet_server *s = c->server;
	if (c->prev != nullptr) {
		c->prev->next = c->next;
	} else if (s->clients == c) {
		s->clients = c->next;
	}
	if (c->next != nullptr) {
		c->next->prev = c->prev;
	}
	c->prev = c->next = nullptr;
}

int client_destructor(struct nb_packet_client *c)
{
	if (c->out_queue != nullptr) {
		kloop_queue_stop(c->out_queue);
	}
	hpool_free(c->sock);
	c->sock = nullptr;
	unlink_client(c);
	c->server->num_clients--;
	return 0;
}

int server_destructor(struct nb_packet_server *s)
{
	hpool_free(s->listen_fde);
	s->listen_fde = nullptr;
	// the clients go with the server; their destructors touch it
	while (s->clients != nullptr) {
		hpool_free(s->clients);
	}
	if (s->listen_sock != -1) {
		close(s->listen_sock);
		s->listen_sock = -1;
	}
	return 0;
}

ssize_t client_more(uint8_t *buf, size_t buflen, void *)
{
	if (buflen > sizeof(nb_packet_query)) {
		return 0;
	}
	struct nb_packet_query q;
	memcpy(&q, buf, sizeof(q));
	if (q.mailslot_namelen > 1024) {
		DEBUG(10, ("Got invalid mailslot namelen %d\n", (int)q.mailslot_namelen));
		return -1;
	}
	return (ssize_t)q.mailslot_namelen;
}

void client_ack_done(struct kloop_req *req)
{
	auto *c = static_cast<struct nb_packet_client *>(_kloop_req_callback_data(req));
	int err = 0;
	int ret = tstream_writev_queue_recv(req, &err);
	hpool_free(req);
	if (ret == -1) {
		DEBUG(10, ("tstream_writev_queue_recv failed: %s\n", strerror(err)));
		hpool_free(c);
	}
}

void client_exit_detect(struct kloop_req *req)
{
	auto *c = static_cast<struct nb_packet_client *>(_kloop_req_callback_data(req));
	uint8_t *buf = nullptr;
	int err = 0;
	ssize_t n = tstream_read_packet_recv(req, c, &buf, &err);
	hpool_free(req);
	if (n == 1) {
		DEBUG(10, ("Protocol error, received data on write-only unexpected socket: 0x%2.2x\n", buf[0]));
	}
	hpool_free(c);
}

void client_got_query(struct kloop_req *req)
{
	auto *c = static_cast<struct nb_packet_client *>(_kloop_req_callback_data(req));
	uint8_t *buf = nullptr;
	int err = 0;
	ssize_t n = tstream_read_packet_recv(req, c, &buf, &err);
	hpool_free(req);
	if (n < (ssize_t)sizeof(nb_packet_query)) {
		DEBUG(10, ("read_packet_recv returned %zd (%s)\n", n, n == -1 ? strerror(err) : "wrong length"));
		hpool_free(c);
		return;
	}
	struct nb_packet_query q;
	memcpy(&q, buf, sizeof(q));
	if ((size_t)n != sizeof(q) + q.mailslot_namelen) {
		DEBUG(10, ("nb_packet_got_query: Invalid mailslot namelength\n"));
		hpool_free(c);
		return;
	}
	// A kind this server does not know could never be matched: the client
	// is dropped as for any other malformed registration.
	if (q.type != (uint32_t)PACKET_KIND_NMB && q.type != (uint32_t)PACKET_KIND_DGRAM) {
		DEBUG(10, ("client_got_query: Invalid packet kind %u\n", (unsigned)q.type));
		hpool_free(c);
		return;
	}
	c->trn_id = q.trn_id;
	c->type = q.type == (uint32_t)PACKET_KIND_DGRAM ? PACKET_KIND_DGRAM : PACKET_KIND_NMB;
	if (q.mailslot_namelen > 0) {
		c->mailslot_name = hpool_strndup(c, (const char *)buf + sizeof(q), q.mailslot_namelen);
		if (c->mailslot_name == nullptr) {
			hpool_free(c);
			return;
		}
	}
	hpool_free(buf);
	c->ack = 0;
	c->ack_iov[0].iov_base = &c->ack;
	c->ack_iov[0].iov_len = 1;
	struct kloop_req *w = tstream_writev_queue_send(c, c->server->ev, c->sock, c->out_queue, c->ack_iov, 1);
	if (w == nullptr) {
		DEBUG(10, ("tstream_writev_queue_send failed\n"));
		hpool_free(c);
		return;
	}
	kloop_req_set_callback(w, client_ack_done, c);
	struct kloop_req *r = tstream_read_packet_send(c, c->server->ev, c->sock, 1, nullptr, nullptr);
	if (r == nullptr) {
		DEBUG(10, ("Could not activate reader for client exit detection\n"));
		hpool_free(c);
		return;
	}
	kloop_req_set_callback(r, client_exit_detect, c);
}

void server_listener(struct kloop_context *, struct kloop_fd *, uint16_t, void *private_data)
{
	auto *server = static_cast<struct nb_packet_server *>(private_data);
	// The client's socket is read and written on the loop.
	int sock = accept4(server->listen_sock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
	if (sock == -1) {
		return;
	}
	DEBUG(6, ("accepted socket %d\n", sock));
	auto *c = hpool_zero(server, struct nb_packet_client);
	if (c == nullptr) {
		DEBUG(10, ("hpool failed\n"));
		close(sock);
		return;
	}
	if (tstream_bsd_existing_socket(c, sock, &c->sock) == -1) {
		DEBUG(10, ("tstream_bsd_existing_socket failed\n"));
		hpool_free(c);
		close(sock);
		return;
	}
	c->server = server;
	server->num_clients++;
	// in the list before the destructor can run, so that it unlinks it
	c->next = server->clients;
	if (server->clients != nullptr) {
		server->clients->prev = c;
	}
	server->clients = c;
	hpool_set_destructor(c, client_destructor);
	c->out_queue = kloop_queue_create(c, "unexpected packet output");
	if (c->out_queue == nullptr) {
		DEBUG(10, ("kloop_queue_create failed\n"));
		hpool_free(c);
		return;
	}
	struct kloop_req *r =
	        tstream_read_packet_send(c, server->ev, c->sock, sizeof(nb_packet_query), client_more, nullptr);
	if (r == nullptr) {
		DEBUG(10, ("tstream_read_packet_send failed\n"));
		hpool_free(c);
		return;
	}
	kloop_req_set_callback(r, client_got_query, c);
	if (server->num_clients > server->max_clients) {
		DEBUG(10, ("Too many clients, dropping oldest\n"));
		struct nb_packet_client *last = server->clients;
		while (last->next != nullptr) {
			last = last->next;
		}
		hpool_free(last);
	}
}

void client_send_done(struct kloop_req *req)
{
	auto *state = static_cast<nb_packet_client_state *>(_kloop_req_callback_data(req));
	struct nb_packet_client *c = state->client;
	int err = 0;
	int ret = tstream_writev_queue_recv(req, &err);
	hpool_free(req);
	hpool_free(state);
	if (ret == -1) {
		DEBUG(10, ("tstream_writev_queue failed: %s\n", strerror(err)));
		hpool_free(c);
	}
}

void client_send(struct nb_packet_client *c, struct packet_struct *p)
{
	if (kloop_queue_length(c->out_queue) >= kMaxQueued) {
		return; // a slow reader loses packets, it does not hold the daemon
	}
	auto *state = hpool_zero(c, struct nb_packet_client_state);
	if (state == nullptr) {
		DEBUG(10, ("hpool failed\n"));
		return;
	}
	state->client = c;
	state->hdr.type = (uint32_t)p->kind;
	state->hdr.timestamp = korvi::low_bits<uint32_t>(p->timestamp);
	memcpy(&state->hdr.ip, &p->ip, 4);
	state->hdr.port = (uint32_t)p->port;
	int len = build_packet(state->buf, sizeof(state->buf), p);
	state->hdr.len = len > 0 ? (uint32_t)len : 0;
	state->iov[0].iov_base = &state->hdr;
	state->iov[0].iov_len = sizeof(state->hdr);
	state->iov[1].iov_base = state->buf;
	state->iov[1].iov_len = state->hdr.len;
	struct kloop_req *w = tstream_writev_queue_send(state, c->server->ev, c->sock, c->out_queue, state->iov, 2);
	if (w == nullptr) {
		DEBUG(10, ("tstream_writev_queue_send failed\n"));
		hpool_free(state);
		return;
	}
	kloop_req_set_callback(w, client_send_done, state);
}

} // namespace

NTSTATUS nb_packet_server_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int max_clients,
                                 struct nb_packet_server **presult) noexcept
{
	auto *s = hpool_zero(mem_ctx, struct nb_packet_server);
	if (s == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	s->ev = ev;
	s->max_clients = max_clients;
	s->listen_sock = create_pipe_sock(socket_dir(), "unexpected", 0755);
	if (s->listen_sock == -1) {
		NTSTATUS st = map_nt_error_from_unix(errno);
		hpool_free(s);
		return st;
	}
	if (listen(s->listen_sock, 5) == -1) {
		NTSTATUS st = map_nt_error_from_unix(errno);
		close(s->listen_sock);
		hpool_free(s);
		return st;
	}
	hpool_set_destructor(s, server_destructor);
	s->listen_fde = kloop_add_fd(ev, s, s->listen_sock, KLOOP_FD_READ, server_listener, s);
	if (s->listen_fde == nullptr) {
		hpool_free(s);
		return NT_STATUS_NO_MEMORY;
	}
	*presult = s;
	return NT_STATUS_OK;
}

void nb_packet_dispatch(struct nb_packet_server *server, struct packet_struct *p) noexcept
{
	int trn_id;
	switch (p->kind) {
	case PACKET_KIND_NMB:
		trn_id = p->packet.nmb.header.name_trn_id;
		break;
	case PACKET_KIND_DGRAM:
		trn_id = p->packet.dgram.header.dgm_id;
		break;
	default:
		DEBUG(10, ("Got invalid packet type %d\n", (int)p->kind));
		return;
	}
	struct nb_packet_client *next = nullptr;
	for (struct nb_packet_client *c = server->clients; c != nullptr; c = next) {
		next = c->next; // a failed send may free c
		if (c->type != p->kind) {
			DEBUG(10, ("client expects packet %d, got %d\n", (int)c->type, (int)p->kind));
			continue;
		}
		if (p->kind == PACKET_KIND_NMB && c->trn_id != -1 && c->trn_id != trn_id) {
			DEBUG(10, ("client expects trn %d, got %d\n", c->trn_id, trn_id));
			continue;
		}
		if (p->kind == PACKET_KIND_DGRAM && c->mailslot_name != nullptr &&
		    !match_mailslot_name(p, c->mailslot_name)) {
			continue;
		}
		client_send(c, p);
	}
}

// ---------------------------------------------------------------------
// Readers

namespace {

struct nb_packet_reader_state {
	struct kloop_context *ev;
	struct nb_packet_query query;
	const char *mailslot_name;
	struct iovec iov[2];
	struct nb_packet_reader *reader;
};

void reader_done(struct kloop_req *subreq);

void reader_sent(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *state = static_cast<nb_packet_reader_state *>(_kloop_req_data(req));
	int err = 0;
	int written = tstream_writev_recv(subreq, &err);
	hpool_free(subreq);
	if (written == -1) {
		kloop_req_nterror(req, map_nt_error_from_unix(err));
		return;
	}
	if ((size_t)written != sizeof(state->query) + state->query.mailslot_namelen) {
		kloop_req_nterror(req, NT_STATUS_UNEXPECTED_IO_ERROR);
		return;
	}
	struct kloop_req *r = tstream_read_packet_send(state, state->ev, state->reader->sock, 1, nullptr, nullptr);
	if (kloop_req_nomem(r, req)) {
		return;
	}
	kloop_req_set_callback(r, reader_done, req);
}

void reader_connected(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *state = static_cast<nb_packet_reader_state *>(_kloop_req_data(req));
	int err = 0;
	int res = tstream_unix_connect_recv(subreq, &err, state->reader, &state->reader->sock);
	hpool_free(subreq);
	if (res == -1) {
		DEBUG(10, ("tstream_unix_connect failed: %s\n", strerror(err)));
		kloop_req_nterror(req, map_nt_error_from_unix(err));
		return;
	}
	state->iov[0].iov_base = &state->query;
	state->iov[0].iov_len = sizeof(state->query);
	size_t n = 1;
	if (state->mailslot_name != nullptr) {
		state->iov[1].iov_base = (void *)state->mailslot_name;
		state->iov[1].iov_len = state->query.mailslot_namelen;
		n = 2;
	}
	struct kloop_req *w = tstream_writev_send(state, state->ev, state->reader->sock, state->iov, n);
	if (kloop_req_nomem(w, req)) {
		return;
	}
	kloop_req_set_callback(w, reader_sent, req);
}

void reader_done(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *state = static_cast<nb_packet_reader_state *>(_kloop_req_data(req));
	uint8_t *buf = nullptr;
	int err = 0;
	ssize_t n = tstream_read_packet_recv(subreq, state, &buf, &err);
	hpool_free(subreq);
	if (n == -1) {
		DEBUG(10, ("read_packet_recv returned %s\n", strerror(err)));
		kloop_req_nterror(req, map_nt_error_from_unix(err));
		return;
	}
	if (n != 1) {
		DEBUG(10, ("read = %zd, expected %d\n", n, 1));
		kloop_req_nterror(req, NT_STATUS_UNEXPECTED_IO_ERROR);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *nb_packet_reader_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, enum packet_kind type, int trn_id,
                                        const char *mailslot_name) noexcept
{
	nb_packet_reader_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct nb_packet_reader_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	if (!korvi::enum_in(type, PACKET_KIND_NMB, PACKET_KIND_DGRAM)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->query.trn_id = trn_id;
	state->query.type = (uint32_t)type;
	state->mailslot_name = mailslot_name;
	state->query.mailslot_namelen = 0;
	if (mailslot_name != nullptr && !korvi::narrow_to(strlen(mailslot_name), &state->query.mailslot_namelen)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->reader = hpool_zero(state, struct nb_packet_reader);
	if (kloop_req_nomem(state->reader, req)) {
		return kloop_req_post(req, ev);
	}
	char *path = hpool_asprintf(state, "%s/%s", socket_dir(), "unexpected");
	if (kloop_req_nomem(path, req)) {
		return kloop_req_post(req, ev);
	}
	struct tsocket_address *laddr = nullptr, *raddr = nullptr;
	if (tsocket_address_unix_from_path(state, "", &laddr) != 0 ||
	    tsocket_address_unix_from_path(state, path, &raddr) != 0) {
		return nterror_posted(req, ev, map_nt_error_from_unix(errno), __location__);
	}
	struct kloop_req *subreq = tstream_unix_connect_send(state, ev, laddr, raddr);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, reader_connected, req);
	return req;
}

NTSTATUS nb_packet_reader_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct nb_packet_reader **preader) noexcept
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	auto *state = static_cast<nb_packet_reader_state *>(_kloop_req_data(req));
	*preader = hpool_move(mem_ctx, &state->reader);
	kloop_req_received(req);
	return NT_STATUS_OK;
}

namespace {

struct nb_packet_read_state {
	struct nb_packet_client_header hdr;
	uint8_t *buf;
	size_t buflen;
};

ssize_t read_more(uint8_t *buf, size_t buflen, void *)
{
	if (buflen > sizeof(nb_packet_client_header)) {
		return 0;
	}
	struct nb_packet_client_header hdr;
	memcpy(&hdr, buf, sizeof(hdr));
	// a frame carries at most the 1024 bytes the server encodes into
	if (hdr.len > 1024) {
		return -1;
	}
	return (ssize_t)hdr.len;
}

void read_done(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(_kloop_req_callback_data(subreq));
	auto *state = static_cast<nb_packet_read_state *>(_kloop_req_data(req));
	int err = 0;
	ssize_t n = tstream_read_packet_recv(subreq, state, &state->buf, &err);
	hpool_free(subreq);
	if (n == -1) {
		kloop_req_nterror(req, map_nt_error_from_unix(err));
		return;
	}
	state->buflen = (size_t)n;
	kloop_req_done(req);
}

} // namespace

struct kloop_req *nb_packet_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                      struct nb_packet_reader *reader) noexcept
{
	nb_packet_read_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct nb_packet_read_state);
	if (req == nullptr) {
		return nullptr;
	}
	struct kloop_req *subreq =
	        tstream_read_packet_send(state, ev, reader->sock, sizeof(nb_packet_client_header), read_more, nullptr);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, read_done, req);
	return req;
}

NTSTATUS nb_packet_read_recv(struct kloop_req *req, struct packet_struct **ppacket) noexcept
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	auto *state = static_cast<nb_packet_read_state *>(_kloop_req_data(req));
	struct nb_packet_client_header hdr;
	memcpy(&hdr, state->buf, sizeof(hdr));
	struct in_addr ip;
	memcpy(&ip, &hdr.ip, 4);
	struct packet_struct *p = nullptr;
	// A frame of a kind that is neither is malformed; the word is never
	// taken as the enumeration as it stands.
	bool known = hdr.type == (uint32_t)PACKET_KIND_NMB || hdr.type == (uint32_t)PACKET_KIND_DGRAM;
	int body_len = 0;
	if (known && state->buflen > sizeof(hdr) && korvi::narrow_to(state->buflen - sizeof(hdr), &body_len)) {
		p = parse_packet((char *)state->buf + sizeof(hdr), body_len,
		                 hdr.type == (uint32_t)PACKET_KIND_DGRAM ? PACKET_KIND_DGRAM : PACKET_KIND_NMB, ip,
		                 (int)hdr.port);
	}
	kloop_req_received(req);
	if (p == nullptr) {
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	*ppacket = p;
	return NT_STATUS_OK;
}
