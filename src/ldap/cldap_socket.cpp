// The CLDAP socket: one UDP socket whose single receive loop serves every
// pending search, matches answers by message id (and, unconnected, by the
// sender the search asked), resends on a timer, and hands what matches
// nothing to an optional incoming handler that answers through
// cldap_reply_send.
#include <korvi/cldap.h>

#include <korvi/asn1.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/status.h>
#include <korvi/tsocket.h>
#include <korvi/util_idtree.h>

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "hpool/hpool_internal.h"
#include "ldap/cldap_internal.h"
#include "os/assert.h"
#include "os/narrow.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

struct cldap_search_state;

struct cldap_socket {
	struct tdgram_context *sock;
	bool connected;
	struct kloop_queue *send_queue;
	struct kloop_req *recv_subreq;
	struct {
		struct cldap_search_state *list;
		struct idr_context *idr;
	} searches;
	struct {
		struct kloop_context *ev;
		cldap_incoming_handler handler;
		void *private_data;
	} incoming;
	// Raised by the destructor, so that the receive loop learns when an
	// incoming handler freed the socket under it.
	bool *gone;
};

struct cldap_search_state {
	struct cldap_search_state *prev, *next;
	struct {
		struct kloop_context *ev;
		// unwatched: the release of the socket detaches its searches, which end at their end time
		struct cldap_socket *cldap;
	} caller;
	int message_id;
	struct {
		uint32_t idx;
		uint32_t delay;
		uint32_t count;
		struct tsocket_address *dest;
		DATA_BLOB blob;
	} request;
	struct {
		struct cldap_incoming *in;
		struct asn1_data *asn1;
	} response;
	struct kloop_req *req;
};

namespace {

void list_add_end(struct cldap_socket *c, struct cldap_search_state *s)
{
	s->next = nullptr;
	if (c->searches.list == nullptr) {
		s->prev = nullptr;
		c->searches.list = s;
		return;
	}
	struct cldap_search_state *last = c->searches.list;
	while (last->next != nullptr) {
		last = last->next;
	}
	last->next = s;
	s->prev = last;
}

void list_remove(struct cldap_socket *c, struct cldap_search_state *s)
{
	if (s->prev != nullptr) {
		s->prev->next = s->next;
	} else if (c->searches.list == s) {
		c->searches.list = s->next;
	}
	if (s->next != nullptr) {
		s->next->prev = s->prev;
	}
	s->prev = s->next = nullptr;
}

bool in_list(struct cldap_socket *c, struct cldap_search_state *s)
{
	return s->prev != nullptr || c->searches.list == s;
}

int socket_destructor(struct cldap_socket *c)
{
	if (c->gone != nullptr) {
		*c->gone = true;
	}
	// Pending searches outlive the socket: they send nothing more and end
	// at their end time.
	while (c->searches.list != nullptr) {
		struct cldap_search_state *s = c->searches.list;
		list_remove(c, s);
		s->caller.ev = nullptr;
		s->caller.cldap = nullptr;
	}
	hpool_free(c->recv_subreq);
	c->recv_subreq = nullptr;
	hpool_free(c->send_queue);
	c->send_queue = nullptr;
	hpool_free(c->sock);
	c->sock = nullptr;
	return 0;
}

void recv_done(struct kloop_req *subreq);

// Starts the receive unless one runs: on the incoming handler's loop, or
// else the oldest search's; with neither there is nothing to wait for.
// False when out of memory.
bool recv_start(struct cldap_socket *c)
{
	if (c->recv_subreq != nullptr) {
		return true;
	}
	struct kloop_context *ev = c->incoming.ev;
	if (ev == nullptr) {
		if (c->searches.list == nullptr) {
			return true;
		}
		ev = c->searches.list->caller.ev;
	}
	c->recv_subreq = tdgram_recvfrom_send(c, ev, c->sock);
	if (c->recv_subreq == nullptr) {
		return false;
	}
	kloop_req_set_callback(c->recv_subreq, recv_done, c);
	return true;
}

void recv_stop(struct cldap_socket *c)
{
	if (c->searches.list != nullptr || c->incoming.handler != nullptr) {
		return;
	}
	hpool_free(c->recv_subreq);
	c->recv_subreq = nullptr;
}

// An unconnected socket hears anyone: only the address and port the search
// was sent to may answer it.
bool sender_matches(const struct cldap_search_state *s, const struct tsocket_address *src)
{
	if (s->request.dest == nullptr) {
		return true;
	}
	struct sockaddr_storage a, b;
	ssize_t la = tsocket_address_bsd_sockaddr(s->request.dest, (struct sockaddr *)&a, sizeof(a));
	ssize_t lb = src != nullptr ? tsocket_address_bsd_sockaddr(src, (struct sockaddr *)&b, sizeof(b)) : -1;
	if (la <= 0 || la != lb || a.ss_family != AF_INET || b.ss_family != AF_INET) {
		return false;
	}
	const auto *ia = reinterpret_cast<const struct sockaddr_in *>(&a);
	const auto *ib = reinterpret_cast<const struct sockaddr_in *>(&b);
	return ia->sin_port == ib->sin_port && ia->sin_addr.s_addr == ib->sin_addr.s_addr;
}

// The error path of a datagram: a connected socket's error belongs to its
// oldest search; an unconnected socket hears strangers and ignores it.
void datagram_error(struct cldap_socket *c, NTSTATUS status)
{
	if (!c->connected || c->searches.list == nullptr) {
		return;
	}
	struct cldap_search_state *s = c->searches.list;
	list_remove(c, s);
	kloop_req_defer_callback(s->req, s->caller.ev);
	kloop_req_nterror(s->req, status);
}

// Each datagram: one that decodes and matches a pending search by message
// id (on an unconnected socket also by the address the search went to)
// completes that search with the reply; any other goes to the incoming
// handler, if one is set, or is dropped. A failure to receive or decode
// goes to datagram_error. The receive starts again after each datagram
// while searches wait; the incoming handler may free the socket, after
// which nothing here touches it.
void recv_done(struct kloop_req *subreq)
{
	auto *c = static_cast<struct cldap_socket *>(kloop_req_callback_data_void(subreq));
	// one receive at a time, the one the socket holds
	KORVI_ASSERT(subreq == c->recv_subreq);
	c->recv_subreq = nullptr;
	NTSTATUS status = NT_STATUS_OK;
	struct cldap_incoming *in = hpool_zero(c, struct cldap_incoming);
	if (in == nullptr) {
		hpool_free(subreq);
		status = NT_STATUS_NO_MEMORY;
	} else {
		ssize_t ret = tdgram_recvfrom_recv(subreq, &in->recv_errno, in, &in->buf, &in->src);
		hpool_free(subreq);
		if (ret == -1 && in->recv_errno == 0) {
			in->recv_errno = EIO;
		}
		if (ret == -1) {
			status = map_nt_error_from_unix(in->recv_errno);
		} else {
			in->len = (size_t)ret;
		}
	}
	struct asn1_data *asn1 = nullptr;
	if (NT_STATUS_IS_OK(status)) {
		asn1 = asn1_init(in);
		in->ldap_msg = asn1 != nullptr ? new_ldap_message(in) : nullptr;
		if (in->ldap_msg == nullptr) {
			status = map_nt_error_from_unix(ENOMEM);
		} else {
			asn1_load_nocopy(asn1, in->buf, in->len);
			status = ldap_decode(asn1, nullptr, in->ldap_msg);
		}
	}
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(in);
		datagram_error(c, status);
		(void)recv_start(c);
		return;
	}

	auto *s = static_cast<struct cldap_search_state *>(idr_find(c->searches.idr, in->ldap_msg->message_id));
	if (s != nullptr && (s->message_id != in->ldap_msg->message_id || !in_list(c, s) ||
	                     (!c->connected && !sender_matches(s, in->src)))) {
		s = nullptr;
	}
	if (s == nullptr) {
		if (c->incoming.handler == nullptr) {
			hpool_free(in);
		} else {
			bool gone = false;
			c->gone = &gone;
			c->incoming.handler(c, c->incoming.private_data, in);
			if (gone) {
				return;
			}
			c->gone = nullptr;
		}
		(void)recv_start(c);
		return;
	}

	s->response.in = hpool_steal(s, in);
	s->response.asn1 = asn1;
	asn1_load_nocopy(asn1, in->buf, in->len);
	list_remove(c, s);
	if (recv_start(c)) {
		kloop_req_done(s->req);
		return;
	}
	kloop_req_defer_callback(s->req, s->caller.ev);
	kloop_req_done(s->req);
	datagram_error(c, NT_STATUS_NO_MEMORY);
}

// Detaches a search from its socket: the id, the list, the receive loop.
void search_detach(struct cldap_search_state *s)
{
	struct cldap_socket *c = s->caller.cldap;
	if (c == nullptr) {
		return;
	}
	if (s->message_id != -1) {
		idr_remove(c->searches.idr, s->message_id);
		s->message_id = -1;
	}
	if (in_list(c, s)) {
		list_remove(c, s);
	}
	recv_stop(c);
	s->caller.cldap = nullptr;
}

int search_state_destructor(struct cldap_search_state *s)
{
	search_detach(s);
	return 0;
}

// A search stops being pending once it ends, however it ends.
void search_cleanup(struct kloop_req *req, enum kloop_req_state)
{
	search_detach(kloop_req_data(req, struct cldap_search_state));
}

void search_sent(struct kloop_req *subreq);

void queue_send(struct cldap_search_state *s)
{
	struct cldap_socket *c = s->caller.cldap;
	if (c == nullptr) {
		return; // the socket is gone: wait for the end time
	}
	struct kloop_req *subreq = tdgram_sendto_queue_send(
	        s, s->caller.ev, c->sock, c->send_queue, s->request.blob.data, s->request.blob.length, s->request.dest);
	if (kloop_req_nomem(subreq, s->req)) {
		return;
	}
	kloop_req_set_callback(subreq, search_sent, s);
}

void search_wakeup(struct kloop_req *subreq)
{
	auto *s = static_cast<struct cldap_search_state *>(kloop_req_callback_data_void(subreq));
	bool ok = kloop_wakeup_recv(subreq);
	hpool_free(subreq);
	if (!ok) {
		kloop_req_nterror(s->req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	queue_send(s);
}

// A search goes out request.count times, request.delay microseconds
// apart, with the receive running from the first send on; a failed send
// ends the search. After the socket is gone nothing more is sent and the
// search ends at its end time.
void search_sent(struct kloop_req *subreq)
{
	auto *s = static_cast<struct cldap_search_state *>(kloop_req_callback_data_void(subreq));
	int err = 0;
	ssize_t ret = tdgram_sendto_queue_recv(subreq, &err);
	hpool_free(subreq);
	if (ret == -1) {
		search_detach(s);
		kloop_req_nterror(s->req, map_nt_error_from_unix(err));
		return;
	}
	s->request.idx++;
	struct cldap_socket *c = s->caller.cldap;
	if (c == nullptr) {
		return;
	}
	if (!recv_start(c)) {
		kloop_req_oom(s->req);
		return;
	}
	if (s->request.idx >= s->request.count) {
		return;
	}
	struct timeval next = kloop_timeval_current_ofs(s->request.delay / 1000000, s->request.delay % 1000000);
	struct kloop_req *w = kloop_wakeup_send(s, s->caller.ev, next);
	if (w == nullptr) {
		kloop_req_nterror(s->req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	kloop_req_set_callback(w, search_wakeup, s);
}

size_t count_attributes(const char *const *attrs)
{
	size_t n = 0;
	while (attrs != nullptr && attrs[n] != nullptr) {
		n++;
	}
	return n;
}

// Fills the search's blob; the status to fail it with otherwise.
NTSTATUS encode_search(struct cldap_search_state *s, const struct cldap_search *io)
{
	struct ldap_message *msg = new_ldap_message(s);
	if (msg == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	msg->message_id = s->message_id;
	msg->type = KORVI_LDAP_TAG_SearchRequest;
	struct ldap_SearchRequest *r = &msg->body.SearchRequest;
	r->base_dn = "";
	r->scope = KORVI_LDAP_SEARCH_SCOPE_BASE;
	r->deref = 0;
	r->time_limit = 0;
	r->size_limit = 0;
	r->attributes_only = false;
	if (!korvi::narrow_to(count_attributes(io->in.attributes), &r->num_attributes)) {
		hpool_free(msg);
		return NT_STATUS_INVALID_PARAMETER;
	}
	r->attributes = const_cast<const char **>(io->in.attributes);
	r->filter = io->in.filter != nullptr ? vrx_parse_tree(msg, io->in.filter) : nullptr;
	if (r->filter == nullptr) {
		hpool_free(msg);
		return NT_STATUS_NO_MEMORY;
	}
	bool ok = ldap_encode(msg, nullptr, &s->request.blob, s);
	hpool_free(msg);
	return ok ? NT_STATUS_OK : NT_STATUS_INVALID_PARAMETER;
}

// Copies the message's body before the record is reused.
template <typename T>
T *copy_body(HPOOL_CTX *mem_ctx, const T &body)
{
	T *p = hpool_zero(mem_ctx, T);
	if (p != nullptr) {
		*p = body;
	}
	return p;
}

} // namespace

namespace korvi::ldap {

NTSTATUS cldap_decode_answer(struct asn1_data *asn1, struct ldap_message *msg, struct cldap_search *io)
{
	if (msg == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = ldap_decode(asn1, nullptr, msg);
	if (NT_STATUS_IS_OK(status) && msg->type == KORVI_LDAP_TAG_SearchResultEntry) {
		io->out.response = copy_body(msg, msg->body.SearchResultEntry);
		struct ldap_message *done = new_ldap_message(msg);
		if (io->out.response == nullptr || done == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		status = ldap_decode(asn1, nullptr, done);
		msg->type = done->type;
		msg->body = done->body;
	}
	if (NT_STATUS_EQUAL(status, NT_STATUS_LDAP(1))) {
		return NT_STATUS_NO_MEMORY; // the decoder's word for exhausted memory
	}
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	if (msg->type != KORVI_LDAP_TAG_SearchResultDone) {
		return NT_STATUS_LDAP(2);
	}
	io->out.result = copy_body(msg, msg->body.SearchResultDone);
	if (io->out.result == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	return io->out.result->result_code == 0 ? NT_STATUS_OK : NT_STATUS_LDAP(io->out.result->result_code);
}


NTSTATUS cldap_blocking_guard(const struct cldap_socket *cldap)
{
	if (cldap == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (cldap->searches.list != nullptr) {
		return NT_STATUS_PIPE_BUSY;
	}
	if (cldap->incoming.handler != nullptr) {
		return NT_STATUS_INVALID_PIPE_STATE;
	}
	return NT_STATUS_OK;
}

} // namespace korvi::ldap

NTSTATUS cldap_socket_init(HPOOL_CTX *mem_ctx, const struct tsocket_address *local_addr,
                           const struct tsocket_address *remote_addr, struct cldap_socket **cldap) noexcept
{
	if (cldap == nullptr || (local_addr == nullptr && remote_addr == nullptr)) {
		return NT_STATUS_INVALID_PARAMETER_MIX;
	}
	if (remote_addr != nullptr && !tsocket_address_is_inet(remote_addr, "ipv4")) {
		return NT_STATUS_INVALID_ADDRESS;
	}
	struct cldap_socket *c = hpool_zero(mem_ctx, struct cldap_socket);
	if (c == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct tsocket_address *any = nullptr;
	if (local_addr == nullptr) {
		if (_tsocket_address_inet_from_strings(c, "ipv4", nullptr, 0, &any, __location__) != 0) {
			hpool_free(c);
			return NT_STATUS_NO_MEMORY;
		}
		local_addr = any;
	}
	c->searches.idr = idr_init(c);
	if (c->searches.idr == nullptr) {
		hpool_free(c);
		return NT_STATUS_NO_MEMORY;
	}
	if (_tdgram_inet_udp_socket(local_addr, remote_addr, c, &c->sock, __location__) != 0) {
		NTSTATUS status = map_nt_error_from_unix(errno);
		hpool_free(c);
		return status;
	}
	c->connected = remote_addr != nullptr;
	c->send_queue = kloop_queue_create(c, "cldap_send_queue");
	if (c->send_queue == nullptr) {
		hpool_free(c);
		return NT_STATUS_NO_MEMORY;
	}
	hpool_free(any);
	hpool_set_destructor(c, socket_destructor);
	*cldap = c;
	return NT_STATUS_OK;
}

NTSTATUS cldap_set_incoming_handler(struct cldap_socket *cldap, struct kloop_context *ev,
                                    cldap_incoming_handler handler, void *private_data) noexcept
{
	if (cldap == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (cldap->connected) {
		return NT_STATUS_PIPE_CONNECTED;
	}
	cldap->incoming.ev = ev;
	cldap->incoming.handler = handler;
	cldap->incoming.private_data = private_data;
	if (!recv_start(cldap)) {
		cldap->incoming.ev = nullptr;
		cldap->incoming.handler = nullptr;
		cldap->incoming.private_data = nullptr;
		return NT_STATUS_NO_MEMORY;
	}
	return NT_STATUS_OK;
}

struct kloop_req *cldap_search_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cldap_socket *cldap,
                                    const struct cldap_search *io) noexcept
{
	struct cldap_search_state *s = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &s, struct cldap_search_state);
	if (req == nullptr) {
		return nullptr;
	}
	s->req = req;
	s->message_id = -1;
	s->caller.ev = ev;
	hpool_set_destructor(s, search_state_destructor);
	kloop_req_set_cleanup_fn(req, search_cleanup);
	if (cldap == nullptr || io == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (io->in.dest_address != nullptr) {
		if (cldap->connected) {
			return nterror_posted(req, ev, NT_STATUS_PIPE_CONNECTED, __location__);
		}
		if (_tsocket_address_inet_from_strings(s, "ip", io->in.dest_address, io->in.dest_port, &s->request.dest,
		                                       __location__) != 0) {
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
		}
	} else if (!cldap->connected) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_ADDRESS, __location__);
	}
	s->message_id = idr_get_new_random(cldap->searches.idr, s, UINT16_MAX);
	if (s->message_id == -1) {
		return nterror_posted(req, ev, NT_STATUS_INSUFFICIENT_RESOURCES, __location__);
	}
	s->caller.cldap = cldap;
	NTSTATUS status = encode_search(s, io);
	if (!NT_STATUS_IS_OK(status)) {
		return nterror_posted(req, ev, status, __location__);
	}
	s->request.delay = 10u * 1000u * 1000u;
	s->request.count = 3;
	if (io->in.timeout > 0) {
		// The gap between sends is kept in microseconds in 32 bits.
		if (io->in.timeout > (int)(UINT32_MAX / 1000000u)) {
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
		}
		s->request.delay = (uint32_t)io->in.timeout * 1000u * 1000u;
		s->request.count = (uint32_t)(io->in.retries > 0 ? io->in.retries : 0) + 1;
	}
	uint64_t total = (uint64_t)s->request.delay * s->request.count;
	uint32_t total_secs = 0;
	if (!korvi::narrow_to(total / 1000000, &total_secs)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	struct timeval end = kloop_timeval_current_ofs(total_secs, (uint32_t)(total % 1000000));
	if (!kloop_req_set_endtime(req, ev, end)) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}
	queue_send(s);
	if (!kloop_req_is_in_progress(req)) {
		return kloop_req_post(req, ev);
	}
	list_add_end(cldap, s);
	return req;
}

NTSTATUS cldap_search_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct cldap_search *io) noexcept
{
	if (req == nullptr || io == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	auto *s = kloop_req_data(req, struct cldap_search_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	io->out.response = nullptr;
	io->out.result = nullptr;
	struct ldap_message *msg = new_ldap_message(mem_ctx);
	status = korvi::ldap::cldap_decode_answer(s->response.asn1, msg, io);
	if (!NT_STATUS_IS_OK(status) && io->out.result == nullptr) {
		io->out.response = nullptr;
		hpool_free(msg);
	}
	kloop_req_received(req);
	return status;
}

NTSTATUS cldap_search(struct cldap_socket *cldap, HPOOL_CTX *mem_ctx, struct cldap_search *io) noexcept
{
	return korvi::ldap::cldap_run_blocking(cldap, mem_ctx, io, cldap_search_send, cldap_search_recv);
}

// ---------------------------------------------------------------------
// server side

namespace {

struct cldap_reply_state {
	struct tsocket_address *dest;
	DATA_BLOB blob;
};

void reply_sent(struct kloop_req *subreq)
{
	auto *state = static_cast<struct cldap_reply_state *>(kloop_req_callback_data_void(subreq));
	int err = 0;
	(void)tdgram_sendto_queue_recv(subreq, &err);
	hpool_free(state);
}

} // namespace

NTSTATUS cldap_reply_send(struct cldap_socket *cldap, struct cldap_reply *io) noexcept
{
	if (cldap == nullptr || io == nullptr || io->result == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (cldap->connected) {
		return NT_STATUS_PIPE_CONNECTED;
	}
	if (cldap->incoming.ev == nullptr) {
		return NT_STATUS_INVALID_PIPE_STATE;
	}
	if (io->dest == nullptr) {
		return NT_STATUS_INVALID_ADDRESS;
	}
	struct cldap_reply_state *state = hpool_zero(cldap, struct cldap_reply_state);
	if (state == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	hpool_set_name_const(state, "struct cldap_reply_state");
	state->dest = _tsocket_address_copy(io->dest, state, __location__);
	struct ldap_message *msg = state->dest != nullptr ? new_ldap_message(state) : nullptr;
	if (msg == nullptr) {
		hpool_free(state);
		return NT_STATUS_NO_MEMORY;
	}
	msg->message_id = (int32_t)io->messageid;
	DATA_BLOB entry = data_blob_null;
	if (io->response != nullptr) {
		msg->type = KORVI_LDAP_TAG_SearchResultEntry;
		msg->body.SearchResultEntry = *io->response;
		if (!ldap_encode(msg, nullptr, &entry, state)) {
			hpool_free(state);
			return NT_STATUS_INVALID_PARAMETER;
		}
	}
	msg->type = KORVI_LDAP_TAG_SearchResultDone;
	msg->body.SearchResultDone = *io->result;
	DATA_BLOB done;
	if (!ldap_encode(msg, nullptr, &done, state)) {
		hpool_free(state);
		return NT_STATUS_INVALID_PARAMETER;
	}
	state->blob = data_blob_hpool(state, nullptr, entry.length + done.length);
	if (state->blob.data == nullptr) {
		hpool_free(state);
		return NT_STATUS_NO_MEMORY;
	}
	if (entry.length > 0) {
		memcpy(state->blob.data, entry.data, entry.length);
	}
	memcpy(state->blob.data + entry.length, done.data, done.length);
	hpool_free(msg);
	data_blob_free(&entry);
	data_blob_free(&done);
	struct kloop_req *subreq = tdgram_sendto_queue_send(state, cldap->incoming.ev, cldap->sock, cldap->send_queue,
	                                                    state->blob.data, state->blob.length, state->dest);
	if (subreq == nullptr) {
		hpool_free(state);
		return NT_STATUS_NO_MEMORY;
	}
	kloop_req_set_callback(subreq, reply_sent, state);
	return NT_STATUS_OK;
}

NTSTATUS cldap_empty_reply(struct cldap_socket *cldap, uint32_t message_id, struct tsocket_address *dest) noexcept
{
	return cldap_error_reply(cldap, message_id, dest, 0, nullptr);
}

NTSTATUS cldap_error_reply(struct cldap_socket *cldap, uint32_t message_id, struct tsocket_address *dest,
                           int error_code, const char *error_message) noexcept
{
	struct ldap_Result result;
	memset(&result, 0, sizeof(result));
	result.result_code = error_code;
	result.error_message = error_message;
	struct cldap_reply reply;
	memset(&reply, 0, sizeof(reply));
	reply.messageid = message_id;
	reply.dest = dest;
	reply.result = &result;
	return cldap_reply_send(cldap, &reply);
}
