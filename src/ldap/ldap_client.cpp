// The LDAP client connection: connect by URL, one send queue, one PDU
// read at a time, replies matched to requests by message id, time-outs
// that abandon at the server, and reconnecting after a broken connection.
#include <korvi/ldap_client.h>

#include <korvi/composite.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/param.h>
#include <korvi/resolve.h>
#include <korvi/socket.h>
#include <korvi/status.h>
#include <korvi/tls.h>
#include <korvi/tsocket.h>
#include <korvi/util_string.h>
#include <korvi/util_sys.h>
#include <korvi/util_time.h>

#include <korvi/param_accessors.h>

#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "os/assert.h"
#include "ldap/ldap_client_internal.h"
#include "ldap/ldap_internal.h"
#include "tsocket/bsd_direct.h"
#include "util/net/port_text.h"

namespace korvi::ldap {

namespace {

void list_add(ldap_request **head, ldap_request *r)
{
	r->prev = nullptr;
	r->next = *head;
	if (*head != nullptr)
		(*head)->prev = r;
	*head = r;
}

void list_remove(ldap_request **head, ldap_request *r)
{
	if (r->prev != nullptr)
		r->prev->next = r->next;
	else if (*head == r)
		*head = r->next;
	if (r->next != nullptr)
		r->next->prev = r->prev;
	r->next = r->prev = nullptr;
}

bool in_list(ldap_request *head, ldap_request *r)
{
	for (ldap_request *p = head; p != nullptr; p = p->next) {
		if (p == r)
			return true;
	}
	return false;
}

void call_back(ldap_request *req)
{
	if (req->async.fn != nullptr)
		req->async.fn(req);
}

void connection_dead(ldap_connection *conn, NTSTATUS status);
void reconnect(ldap_connection *conn);
void recv_next(ldap_connection *conn);

} // namespace

void error_handler(ldap_connection *conn, NTSTATUS status)
{
	connection_dead(conn, status);
	reconnect(conn);
}

namespace {

// The configured check as the TLS layer's state. A number no state has
// (the setting's table gives none, but a context is the caller's to fill)
// asks for the strictest check rather than an undefined one.
tls_verify_peer_state verify_state(int v)
{
	switch (v) {
	case TLS_VERIFY_PEER_NO_CHECK:
		return TLS_VERIFY_PEER_NO_CHECK;
	case TLS_VERIFY_PEER_CA_ONLY:
		return TLS_VERIFY_PEER_CA_ONLY;
	case TLS_VERIFY_PEER_CA_AND_NAME_IF_AVAILABLE:
		return TLS_VERIFY_PEER_CA_AND_NAME_IF_AVAILABLE;
	case TLS_VERIFY_PEER_CA_AND_NAME:
		return TLS_VERIFY_PEER_CA_AND_NAME;
	default:
		return TLS_VERIFY_PEER_AS_STRICT_AS_POSSIBLE;
	}
}

// Frees the sockets (raw, TLS and SASL layers) and ends every pending
// request: with status, callbacks included, when it is a failure; without
// a word when it is OK (a deliberate close). The send queue stops, so that
// nothing more goes out until a reconnect makes new sockets.
void connection_dead(ldap_connection *conn, NTSTATUS status)
{
	if (conn->sockets.send_queue != nullptr)
		kloop_queue_stop(conn->sockets.send_queue);
	hpool_free(conn->sockets.recv_subreq);
	conn->sockets.recv_subreq = nullptr;
	conn->sockets.active = nullptr;
	hpool_free(conn->sockets.sasl);
	conn->sockets.sasl = nullptr;
	hpool_free(conn->sockets.tls);
	conn->sockets.tls = nullptr;
	hpool_free(conn->sockets.raw);
	conn->sockets.raw = nullptr;
	// Callbacks may free other requests, so take one from the head at a
	// time.
	while (conn->pending != nullptr) {
		ldap_request *req = conn->pending;
		list_remove(&conn->pending, req);
		req->conn = nullptr;
		req->state = KORVI_LDAP_REQUEST_DONE;
		if (!NT_STATUS_IS_OK(status)) {
			req->status = status;
			call_back(req);
		}
	}
}

// Connects again to the same url and binds as before, at most
// max_retries times within 30 seconds (the count starts over after 30
// quiet seconds); a rebind that fails leaves the connection dead with its
// status.
void reconnect(ldap_connection *conn)
{
	if (conn->reconnect.max_retries == 0 || conn->reconnect.url == nullptr)
		return;
	time_t now = time_mono(nullptr);
	if (now - conn->reconnect.previous > 30) {
		conn->reconnect.retries = 0;
		conn->reconnect.previous = now;
	}
	if (conn->reconnect.retries > conn->reconnect.max_retries)
		return;
	conn->reconnect.retries++;
	NTSTATUS status = ldap4_connect(conn, conn->reconnect.url);
	if (!NT_STATUS_IS_OK(status))
		return;
	status = ldap_rebind(conn);
	if (!NT_STATUS_IS_OK(status))
		connection_dead(conn, status);
}

void finish(ldap_request *req)
{
	req->state = KORVI_LDAP_REQUEST_DONE;
	call_back(req);
}

// Room in the request's reply array for one more, grown geometrically.
bool reserve_reply(ldap_request *req)
{
	size_t have = req->replies != nullptr ? hpool_get_size(req->replies) / sizeof(ldap_message *) : 0;
	if ((size_t)req->num_replies < have) {
		return true;
	}
	size_t want = have < 4 ? 4 : have * 2;
	auto **replies = static_cast<ldap_message **>(
	        _hpool_realloc_array(req, req->replies, sizeof(ldap_message *), want, "struct ldap_message *"));
	if (replies == nullptr) {
		return false;
	}
	req->replies = replies;
	return true;
}

ldap_request *send_abandon(ldap_connection *conn, int id);
void timeout_abandon_done(ldap_request *abandon);

// Ends a request that still waits at the server: it is abandoned there and
// finishes with status once the abandon is sent (freeing the request frees
// the abandon too).
void abandon_pending(ldap_request *req, NTSTATUS status)
{
	ldap_connection *conn = req->conn;
	req->status = status;
	hpool_free(req->time_event); // its own time-out has no more to end
	req->time_event = nullptr;
	list_remove(&conn->pending, req);
	ldap_request *abandon = send_abandon(conn, req->message_id);
	if (abandon == nullptr) {
		error_handler(conn, NT_STATUS_NO_MEMORY);
		return;
	}
	_hpool_steal_loc(req, abandon, __location__);
	abandon->async.fn = timeout_abandon_done;
	abandon->async.private_data = req;
}

// The pending request a reply with this id answers. Some servers answer
// with id 0: the request sent last gets it.
ldap_request *find_request(ldap_connection *conn, int id)
{
	for (ldap_request *r = conn->pending; r != nullptr; r = r->next) {
		if (r->message_id == id)
			return r;
	}
	return id == 0 ? conn->pending : nullptr;
}

bool is_search_result(int op)
{
	return op == KORVI_ASN1_APPLICATION(KORVI_LDAP_TAG_SearchResultEntry) ||
	       op == KORVI_ASN1_APPLICATION(KORVI_LDAP_TAG_SearchResultReference);
}

// What a decoded message holds, as the request's bound counts it: every
// chunk of its tree with the allocator's header and the heap's own
// bookkeeping, and its slot in the reply array. Many tiny values cost
// their chunks, not their two encoded bytes.
constexpr size_t kChunkCost = 80;

size_t held_size(const ldap_message *msg)
{
	return hpool_total_size(msg) + hpool_total_blocks(msg) * kChunkCost + sizeof(ldap_message *);
}

// A reply that is not a search entry or reference is not kept with
// others, so its own tree is bounded only against blow-up: twice the
// largest PDU holds any PDU of real values.
constexpr size_t kOtherReplyRoom = 2 * static_cast<size_t>(KORVI_LDAP_MAX_PDU_SIZE);

// The request's replies went past its bound: what it holds is freed and
// the search abandoned at the server.
void over_bound(ldap_connection *conn, ldap_request *req)
{
	DEBUG(1, ("ldap: the replies to request %d pass %d bytes: abandoned\n", req->message_id,
	          lpcfg_parm_bytes(conn->lp_ctx, nullptr, "ldap", "max search size", KORVI_LDAP_MAX_SEARCH_SIZE)));
	hpool_free(req->replies);
	req->replies = nullptr;
	req->num_replies = 0;
	abandon_pending(req, NT_STATUS_INSUFFICIENT_RESOURCES);
}

void request_timeout(kloop_context *, kloop_timer *, struct timeval, void *private_data);

int64_t monotonic_ms()
{
	struct timespec ts = {};
	clock_gettime_mono(&ts);
	return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Starts the request's wait for the server: false when the timer cannot be
// made. Its reply's bytes move progress_ms on; the timer, when due, looks
// how long ago that was.
bool arm_timeout(ldap_connection *conn, ldap_request *req)
{
	hpool_free(req->time_event);
	req->progress_ms = monotonic_ms();
	req->time_event = kloop_add_timer(conn->event_ctx, req,
	                                  timeval_current_ofs(conn->timeout > 0 ? static_cast<uint32_t>(conn->timeout) : 0, 0),
	                                  request_timeout, req);
	return req->time_event != nullptr;
}

// Hands a decoded reply to its request by message id, taking msg in every
// case. Search entries and references are kept and counted against the
// request's reply bound (past it the request is abandoned with
// INSUFFICIENT_RESOURCES); any other reply ends the request. A critical
// control the decoder did not know ends it with unavailableCriticalExtension
// (12). A reply that matches no request is dropped.
void match_message(ldap_connection *conn, ldap_message *msg)
{
	ldap_request *req = find_request(conn, msg->message_id);
	if (req == nullptr) {
		DEBUG(0, ("ldap: no matching message id for %u\n", static_cast<unsigned>(msg->message_id)));
		hpool_free(msg);
		return;
	}
	for (size_t i = 0; msg->controls != nullptr && msg->controls[i] != nullptr; i++) {
		if (msg->controls[i]->critical != 0 && !msg->controls_decoded[i]) {
			hpool_free(msg);
			list_remove(&conn->pending, req);
			req->status = NT_STATUS_LDAP(12);
			finish(req);
			return;
		}
	}
	bool more = msg->type == KORVI_LDAP_TAG_SearchResultEntry || msg->type == KORVI_LDAP_TAG_SearchResultReference;
	size_t held = more ? held_size(msg) : 0;
	if (more && held > req->reply_bytes_left) {
		hpool_free(msg);
		over_bound(conn, req);
		return;
	}
	if (!reserve_reply(req)) {
		hpool_free(msg);
		list_remove(&conn->pending, req);
		req->status = NT_STATUS_NO_MEMORY;
		finish(req);
		return;
	}
	if (more) {
		req->reply_bytes_left -= held;
		// The time-out bounds the server's silence, not the whole search:
		// a search that keeps sending entries goes on however long it
		// takes.
		req->progress_ms = monotonic_ms();
	}
	req->replies[req->num_replies++] =
	        static_cast<ldap_message *>(_hpool_steal_loc(req->replies, msg, __location__));
	if (!more) {
		list_remove(&conn->pending, req);
		req->state = KORVI_LDAP_REQUEST_DONE;
	}
	call_back(req);
}

// How much a PDU can grow when decoded, as held_size counts it, at most:
// an empty value (2 bytes) becomes a value record and a chunk, about 48
// times its size; an empty control about 50. A PDU whose growth cannot pass
// its room skips the limited context: the common case pays nothing for it.
constexpr size_t kMaxGrowth = 64;
constexpr size_t kMessageCost = 4096; // the message record and its arrays

bool needs_limit(size_t pdu_size, size_t room)
{
	return room < kMessageCost || pdu_size > (room - kMessageCost) / kMaxGrowth;
}

// Decodes one PDU within a memory limit: a search entry or reference may
// take what its request has left of its bound, any other reply
// kOtherReplyRoom, so a PDU of tiny objects stops at the limit instead of
// growing many times its size. A message past the limit ends its request
// with NT_STATUS_INSUFFICIENT_RESOURCES; the stream stays in step, since
// the PDU was read whole.
void recv_done(kloop_req *subreq)
{
	auto *conn = static_cast<ldap_connection *>(_kloop_req_callback_data(subreq));
	// one read at a time, the one the connection holds
	KORVI_ASSERT(subreq == conn->sockets.recv_subreq);
	DATA_BLOB blob = data_blob_null;
	NTSTATUS status = tstream_read_pdu_blob_recv(subreq, conn, &blob);
	hpool_free(subreq);
	conn->sockets.recv_subreq = nullptr;
	if (!NT_STATUS_IS_OK(status)) {
		error_handler(conn, status);
		return;
	}
	int id = 0, op = 0;
	ldap_request *req = nullptr;
	size_t room = kOtherReplyRoom;
	if (peek_message(blob.data, blob.length, &id, &op)) {
		req = find_request(conn, id);
		if (req != nullptr && is_search_result(op)) {
			// a limit of 0 would be none
			room = req->reply_bytes_left > 0 ? req->reply_bytes_left : 1;
		}
	}
	void *held = nullptr;
	if (needs_limit(blob.length, room)) {
		held = hpool_new(conn);
		if (held == nullptr || hpool_set_memlimit(held, room) != 0) {
			hpool_free(held);
			data_blob_free(&blob);
			error_handler(conn, NT_STATUS_NO_MEMORY);
			return;
		}
	}
	ldap_message *msg = new_ldap_message(held != nullptr ? held : conn);
	ber_reader r{blob.data, 0, blob.length, false, false};
	status = msg != nullptr ? decode_message(r, korvi_ldap_control_handlers(), msg) : NT_STATUS_NO_MEMORY;
	if (!NT_STATUS_IS_OK(status) && (msg == nullptr || r.nomem) && req != nullptr) {
		hpool_free(held != nullptr ? held : msg);
		data_blob_free(&blob);
		if (is_search_result(op)) {
			over_bound(conn, req);
		} else {
			list_remove(&conn->pending, req);
			req->status = NT_STATUS_INSUFFICIENT_RESOURCES;
			finish(req);
		}
		recv_next(conn);
		return;
	}
	data_blob_free(&blob);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(held != nullptr ? held : msg);
		error_handler(conn, status);
		return;
	}
	if (held != nullptr) {
		_hpool_steal_loc(conn, msg, __location__);
		hpool_free(held);
	}
	match_message(conn, msg);
	recv_next(conn);
}

// What the connection's TCP socket tells of the server's bytes: how many
// came in all and how long ago the last did. False where it tells nothing
// (a local socket, or none).
bool socket_received(const ldap_connection *conn, uint64_t *bytes, uint32_t *since_ms)
{
	int fd = korvi::tsocket::bsd_stream_fd(conn->sockets.raw);
	struct tcp_info info = {};
	socklen_t len = sizeof(info);
	if (fd == -1 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
	    len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received))
		return false;
	*bytes = info.tcpi_bytes_received;
	*since_ms = info.tcpi_last_data_recv;
	return true;
}

// Learns the message id of the PDU coming in as soon as its bytes hold it:
// when they do not yet, *packet_size asks for no more than the id needs
// (at most 12 bytes in), before the rest is read.
void learn_id(ldap_connection *conn, const DATA_BLOB &blob, size_t *packet_size)
{
	// ldap_full_packet has read the outer header: the id's INTEGER follows
	const uint8_t *p = blob.data;
	size_t at = 2 + ((p[1] & 0x80) != 0 ? size_t(p[1] & 0x7f) : 0);
	size_t id_end = at + 2;
	if (blob.length >= id_end && p[at] == 0x02 && p[at + 1] >= 1 && p[at + 1] <= 4) {
		id_end += p[at + 1];
		if (blob.length >= id_end) {
			uint32_t v = (p[at + 2] & 0x80) != 0 ? UINT32_MAX : 0;
			for (size_t i = at + 2; i < id_end; i++)
				v = v << 8 | p[i];
			conn->reading.id_known = true;
			memcpy(&conn->reading.message_id, &v, sizeof v);
			return;
		}
	} else if (blob.length >= id_end) {
		return; // no id to learn: the decoder refuses the PDU
	}
	if (*packet_size > id_end)
		*packet_size = id_end;
}

// Memory for a PDU coming in follows what has come: from 64 KiB on it
// doubles, however long the header says the PDU is (up to 16 MiB).
constexpr size_t kFirstPduPiece = 0x10000;

// The framing of ldap_full_packet, with the message id learnt early and
// the PDU's buffer grown as its bytes come.
NTSTATUS pdu_full(void *private_data, DATA_BLOB blob, size_t *packet_size)
{
	auto *conn = static_cast<ldap_connection *>(private_data);
	NTSTATUS status = ldap_full_packet(nullptr, blob, packet_size);
	if (!NT_STATUS_EQUAL(status, STATUS_MORE_ENTRIES) || *packet_size == 0)
		return status;
	if (!conn->reading.id_known)
		learn_id(conn, blob, packet_size);
	size_t step = std::max(kFirstPduPiece, 2 * blob.length);
	if (*packet_size > step)
		*packet_size = step;
	return status;
}

void recv_next(ldap_connection *conn)
{
	if (conn->sockets.recv_subreq != nullptr || conn->sockets.active == nullptr || conn->pending == nullptr)
		return;
	// Bytes from here on are the next PDU's: whose, its id tells.
	conn->reading.id_known = false;
	uint32_t since = 0;
	if (!socket_received(conn, &conn->reading.start_bytes, &since))
		conn->reading.start_bytes = 0;
	// Seven bytes: the smallest LDAPMessage, and more than ldap_full_packet
	// needs to know the size.
	kloop_req *subreq =
	        tstream_read_pdu_blob_send(conn, conn->event_ctx, conn->sockets.active, 7, pdu_full, conn);
	if (subreq == nullptr) {
		error_handler(conn, NT_STATUS_NO_MEMORY);
		return;
	}
	tstream_read_pdu_blob_set_max_size(subreq, KORVI_LDAP_MAX_PDU_SIZE);
	kloop_req_set_callback(subreq, recv_done, conn);
	conn->sockets.recv_subreq = subreq;
}

// An abandon or unbind is done once written (no reply comes); any other
// request keeps the reader going for its reply. A failed write kills the
// connection (every pending request fails) and tries a reconnect.
void request_written(kloop_req *subreq)
{
	auto *req = static_cast<ldap_request *>(_kloop_req_callback_data(subreq));
	int err = 0;
	int ret = tstream_writev_queue_recv(subreq, &err);
	hpool_free(subreq);
	ldap_connection *conn = req->conn;
	if (conn == nullptr)
		return;
	if (ret == -1) {
		error_handler(conn, map_nt_error_from_unix_common(err));
		return;
	}
	if (req->type == KORVI_LDAP_TAG_AbandonRequest || req->type == KORVI_LDAP_TAG_UnbindRequest) {
		// No reply comes.
		if (in_list(conn->pending, req))
			list_remove(&conn->pending, req);
		finish(req);
		return;
	}
	recv_next(conn);
}

void abandon_free(ldap_request *abandon)
{
	hpool_free(abandon);
}

// Sends an AbandonRequest for id; NULL when it cannot be sent.
ldap_request *send_abandon(ldap_connection *conn, int id)
{
	ldap_message *msg = new_ldap_message(conn);
	if (msg == nullptr)
		return nullptr;
	msg->type = KORVI_LDAP_TAG_AbandonRequest;
	msg->body.AbandonRequest.message_id = id;
	ldap_request *abandon = ldap_request_send(conn, msg);
	hpool_free(msg);
	if (abandon != nullptr && abandon->state == KORVI_LDAP_REQUEST_ERROR) {
		hpool_free(abandon);
		return nullptr;
	}
	return abandon;
}

int request_destructor(ldap_request *req)
{
	ldap_connection *conn = req->conn;
	if (conn == nullptr || req->state != KORVI_LDAP_REQUEST_PENDING || !in_list(conn->pending, req))
		return 0;
	list_remove(&conn->pending, req);
	ldap_request *abandon = send_abandon(conn, req->message_id);
	if (abandon == nullptr) {
		error_handler(conn, NT_STATUS_NO_MEMORY);
		return 0;
	}
	abandon->async.fn = abandon_free;
	return 0;
}

void timeout_abandon_done(ldap_request *abandon)
{
	auto *req = static_cast<ldap_request *>(abandon->async.private_data);
	finish(req);
}

// When the last bytes of req's reply came (monotonic ms). Its whole
// replies say so when they are decoded; the PDU coming in counts while its
// id is req's, or not yet known (a server may trickle its reply, header
// and all), from the socket's word on when its bytes last came. Bytes of
// any other message (a reply to another request, a notice) are no
// progress: a server that answers everything but req leaves it silent.
int64_t reply_progress_ms(const ldap_connection *conn, const ldap_request *req)
{
	int64_t progress = req->progress_ms;
	bool ours = !conn->reading.id_known || conn->reading.message_id == req->message_id;
	uint64_t bytes = 0;
	uint32_t since = 0;
	if (ours && conn->sockets.recv_subreq != nullptr &&
	    socket_received(conn, &bytes, &since) && bytes > conn->reading.start_bytes)
		progress = std::max(progress, monotonic_ms() - since);
	return progress;
}

// The wait fell due: a server whose bytes of this reply came within the
// time-out is still answering (a reply that trickles in, whatever its
// size), and the wait goes on to one time-out after those bytes; only its
// silence on this reply ends the request.
void request_timeout(kloop_context *, kloop_timer *, struct timeval, void *private_data)
{
	auto *req = static_cast<ldap_request *>(private_data);
	req->time_event = nullptr;
	ldap_connection *conn = req->conn;
	if (conn == nullptr || req->state != KORVI_LDAP_REQUEST_PENDING || !in_list(conn->pending, req)) {
		req->status = NT_STATUS_IO_TIMEOUT;
		finish(req);
		return;
	}
	const int64_t timeout_ms = int64_t(conn->timeout) * 1000;
	int64_t end = 0;
	if (__builtin_add_overflow(reply_progress_ms(conn, req), timeout_ms, &end))
		end = timeout_ms > 0 ? INT64_MAX : INT64_MIN;
	const int64_t now = monotonic_ms();
	if (end > now) {
		uint64_t left = uint64_t(end) - uint64_t(now);
		req->time_event = kloop_add_timer(
		        conn->event_ctx, req,
		        timeval_current_ofs_msec(static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX))),
		        request_timeout, req);
		if (req->time_event == nullptr)
			abandon_pending(req, NT_STATUS_NO_MEMORY);
		return;
	}
	abandon_pending(req, NT_STATUS_IO_TIMEOUT);
}

int connection_destructor(ldap_connection *conn)
{
	// Pending requests finish without their callbacks.
	connection_dead(conn, NT_STATUS_OK);
	return 0;
}

void failed_complete(kloop_context *, kloop_timer *, struct timeval, void *private_data)
{
	call_back(static_cast<ldap_request *>(private_data));
}

// URL "scheme://host[:port][/...]" into conn's host, port and ldaps flag.
// A port given is 1 to 65535 in plain digits; any other is refused, not
// replaced by the default (that would reach another service).
NTSTATUS parse_url(ldap_connection *conn, const char *url)
{
	const char *sep = strstr(url, "://");
	if (sep == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	size_t scheme_len = size_t(sep - url);
	uint16_t port;
	if (scheme_len == 4 && strncasecmp(url, "ldap", 4) == 0) {
		port = 389;
		conn->ldaps = false;
	} else if (scheme_len == 5 && strncasecmp(url, "ldaps", 5) == 0) {
		port = 636;
		conn->ldaps = true;
	} else {
		DEBUG(0, ("unrecognised ldap protocol (%.*s)!\n", int(scheme_len < 10 ? scheme_len : 10), url));
		return NT_STATUS_PROTOCOL_UNREACHABLE;
	}
	const char *host = sep + 3;
	size_t host_len = strcspn(host, ":/");
	if (host_len == 0)
		return NT_STATUS_INVALID_PARAMETER;
	if (host[host_len] == ':') {
		const char *port_text = host + host_len + 1;
		size_t port_len = strcspn(port_text, "/");
		char text[8] = "";
		// An empty port is the scheme's own, as in any URL.
		if (port_len != 0) {
			if (port_len >= sizeof(text))
				return NT_STATUS_INVALID_PARAMETER;
			memcpy(text, port_text, port_len);
			if (!korvi::util::parse_port_text(text, false, &port)) {
				DEBUG(1, ("ldap url: the port \"%s\" is not one of 1 to 65535\n", text));
				return NT_STATUS_INVALID_PARAMETER;
			}
		}
	}
	char *copy = hpool_strndup(conn, host, host_len);
	if (copy == nullptr)
		return NT_STATUS_NO_MEMORY;
	hpool_free(conn->host);
	conn->host = copy;
	conn->port = port;
	return NT_STATUS_OK;
}

struct connect_state {
	// unwatched: the connect and its state live under the connection
	ldap_connection *conn;
	composite_context *ctx;
	tstream_tls_params *tls_params;
};

void connected(connect_state *state, tstream_context *raw)
{
	ldap_connection *conn = state->conn;
	conn->sockets.raw = static_cast<tstream_context *>(_hpool_steal_loc(conn, raw, __location__));
	conn->sockets.active = conn->sockets.raw;
	kloop_queue_start(conn->sockets.send_queue);
	composite_done(state->ctx);
}

void tls_connected(kloop_req *subreq)
{
	auto *state = static_cast<connect_state *>(_kloop_req_callback_data(subreq));
	tstream_context *tls = nullptr;
	int err = 0;
	int ret = tstream_tls_connect_recv(subreq, &err, state->conn, &tls);
	hpool_free(subreq);
	if (ret == -1) {
		composite_error(state->ctx, map_nt_error_from_unix_common(err));
		return;
	}
	ldap_connection *conn = state->conn;
	conn->sockets.tls = tls;
	conn->sockets.active = tls;
	kloop_queue_start(conn->sockets.send_queue);
	composite_done(state->ctx);
}

// The descriptor moves from the socket object to a byte stream under
// conn. For ldaps the TLS handshake runs over it first (the raw stream
// already in conn->sockets.raw, freed with the connection if the handshake
// fails); only then is the connection up and the send queue started.
void tcp_connected(composite_context *subctx)
{
	auto *state = static_cast<connect_state *>(subctx->async.private_data);
	socket_context *sock = nullptr;
	uint16_t port = 0;
	NTSTATUS status = socket_connect_multi_ex_recv(subctx, state, &sock, &port);
	if (!NT_STATUS_IS_OK(status)) {
		composite_error(state->ctx, status);
		return;
	}
	// The descriptor moves to the byte stream; the socket object goes.
	int fd = socket_get_fd(sock);
	socket_set_flags(sock, SOCKET_FLAG_KEEP_FD);
	hpool_free(sock);
	smb_set_close_on_exec(fd);
	if (set_blocking(fd, false) == -1) {
		int err = errno;
		close(fd);
		composite_error(state->ctx, map_nt_error_from_unix_common(err));
		return;
	}
	tstream_context *raw = nullptr;
	if (tstream_bsd_existing_socket(state->conn, fd, &raw) == -1) {
		int err = errno;
		close(fd);
		composite_error(state->ctx, map_nt_error_from_unix_common(err));
		return;
	}
	if (state->tls_params == nullptr) {
		connected(state, raw);
		return;
	}
	state->conn->sockets.raw = raw;
	kloop_req *subreq = tstream_tls_connect_send(state, state->conn->event_ctx, raw, state->tls_params);
	if (composite_nomem(subreq, state->ctx))
		return;
	kloop_req_set_callback(subreq, tls_connected, state);
}

void unix_connected(kloop_req *subreq)
{
	auto *state = static_cast<connect_state *>(_kloop_req_callback_data(subreq));
	tstream_context *raw = nullptr;
	int err = 0;
	int ret = tstream_unix_connect_recv(subreq, &err, state, &raw);
	hpool_free(subreq);
	if (ret == -1) {
		composite_error(state->ctx, map_nt_error_from_unix_common(err));
		return;
	}
	connected(state, raw);
}

// ldapi://: what follows "://", unescaped, is the unix socket's path (cut
// at 1025 bytes); conn->host becomes "<netbios name>.<dns domain>" of the
// configuration.
void connect_ldapi(connect_state *state, const char *url)
{
	ldap_connection *conn = state->conn;
	const char *nb = conn->lp_ctx != nullptr ? lpcfg_netbios_name(conn->lp_ctx) : "";
	const char *dns = conn->lp_ctx != nullptr ? lpcfg_dnsdomain(conn->lp_ctx) : "";
	char *host = hpool_asprintf(conn, "%s.%s", nb != nullptr ? nb : "", dns != nullptr ? dns : "");
	if (composite_nomem(host, state->ctx))
		return;
	hpool_free(conn->host);
	conn->host = host;
	// Everything after "://", at most 1025 bytes: a fixed-width %c
	// conversion would refuse every path shorter than its width.
	const char *rest = strstr(url, "://");
	if (rest == nullptr || rest[3] == '\0') {
		composite_error(state->ctx, NT_STATUS_INVALID_PARAMETER);
		return;
	}
	char path[1026] = "";
	strncpy(path, rest + 3, sizeof(path) - 1);
	rfc1738_unescape(path);
	tsocket_address *local = nullptr, *addr = nullptr;
	if (tsocket_address_unix_from_path(state, "", &local) == -1 ||
	    tsocket_address_unix_from_path(state, path, &addr) == -1) {
		composite_error(state->ctx, map_nt_error_from_unix_common(errno));
		return;
	}
	kloop_req *subreq = tstream_unix_connect_send(state, conn->event_ctx, local, addr);
	if (composite_nomem(subreq, state->ctx))
		return;
	kloop_req_set_callback(subreq, unix_connected, state);
}

// ldap:// and ldaps://: host and port from the url (into conn), every
// address of the host tried; ldaps verifies the server against conn->host
// with the configured CA, CRL, priority and peer check (the strictest when
// there is no configuration).
void connect_tcp(connect_state *state, const char *url)
{
	ldap_connection *conn = state->conn;
	NTSTATUS status = parse_url(conn, url);
	if (!NT_STATUS_IS_OK(status)) {
		composite_error(state->ctx, status);
		return;
	}
	if (conn->ldaps) {
		loadparm_context *lp = conn->lp_ctx;
		char *ca = lp != nullptr ? lpcfg_tls_cafile(state, lp) : nullptr;
		char *crl = lp != nullptr ? lpcfg_tls_crlfile(state, lp) : nullptr;
		const char *prio = lp != nullptr ? lpcfg_tls_priority(lp) : nullptr;
		tls_verify_peer_state verify = lp != nullptr ? verify_state(lpcfg_tls_verify_peer(lp))
		                                             : TLS_VERIFY_PEER_AS_STRICT_AS_POSSIBLE;
		status = tstream_tls_params_client(state, ca, crl, prio, verify, conn->host, &state->tls_params);
		if (!NT_STATUS_IS_OK(status)) {
			composite_error(state->ctx, status);
			return;
		}
	}
	uint16_t port = conn->port;
	resolve_context *resolve = conn->lp_ctx != nullptr ? lpcfg_resolve_context(conn->lp_ctx) : nullptr;
	composite_context *subctx =
	        socket_connect_multi_ex_send(state, conn->host, 1, &port, resolve, conn->event_ctx, nullptr);
	if (composite_nomem(subctx, state->ctx))
		return;
	composite_continue(state->ctx, subctx, tcp_connected, state);
}

} // namespace

} // namespace korvi::ldap

using namespace korvi::ldap;

extern "C" {

struct ldap_connection *ldap4_new_connection(void *mem_ctx, struct loadparm_context *lp_ctx,
                                             struct kloop_context *ev) noexcept
{
	if (ev == nullptr)
		return nullptr;
	auto *conn =
	        static_cast<ldap_connection *>(_hpool_zero(mem_ctx, sizeof(ldap_connection), "struct ldap_connection"));
	if (conn == nullptr)
		return nullptr;
	conn->sockets.send_queue = kloop_queue_create(conn, "ldap_connection send_queue");
	if (conn->sockets.send_queue == nullptr) {
		hpool_free(conn);
		return nullptr;
	}
	// Every later connect and bind reads the configuration: it stays with
	// the connection whatever the caller frees.
	if (lp_ctx != nullptr && hpool_reference(conn, lp_ctx) == nullptr) {
		hpool_free(conn);
		return nullptr;
	}
	conn->next_message_id = 1;
	conn->event_ctx = ev;
	conn->lp_ctx = lp_ctx;
	conn->timeout = 60;
	hpool_set_destructor(conn, connection_destructor);
	return conn;
}

struct composite_context *ldap_connect_send(struct ldap_connection *conn, const char *url) noexcept
{
	if (conn == nullptr || url == nullptr)
		return nullptr;
	composite_context *ctx = composite_create(conn, conn->event_ctx);
	if (ctx == nullptr)
		return nullptr;
	auto *state = static_cast<connect_state *>(_hpool_zero(ctx, sizeof(connect_state), "struct connect_state"));
	if (state == nullptr) {
		hpool_free(ctx);
		return nullptr;
	}
	state->conn = conn;
	state->ctx = ctx;
	ctx->private_data = state;
	if (conn->reconnect.url == nullptr) {
		conn->reconnect.url = hpool_strdup(conn, url);
		if (conn->reconnect.url == nullptr) {
			hpool_free(ctx);
			return nullptr;
		}
	}
	char protocol[11];
	if (sscanf(url, "%10[^:]://", protocol) != 1) {
		hpool_free(ctx);
		return nullptr;
	}
	if (strcasecmp(protocol, "ldapi") == 0)
		connect_ldapi(state, url);
	else
		connect_tcp(state, url);
	return ctx;
}

NTSTATUS ldap_connect_recv(struct composite_context *ctx) noexcept
{
	if (ctx == nullptr)
		return NT_STATUS_NO_MEMORY;
	return composite_wait_free(ctx);
}

NTSTATUS ldap4_connect(struct ldap_connection *conn, const char *url) noexcept
{
	return ldap_connect_recv(ldap_connect_send(conn, url));
}

void ldap_set_reconn_params(struct ldap_connection *conn, int max_retries) noexcept
{
	if (conn == nullptr)
		return;
	conn->reconnect.max_retries = max_retries;
	conn->reconnect.retries = 0;
	conn->reconnect.previous = time_mono(nullptr);
}

struct ldap_request *ldap_request_send(struct ldap_connection *conn, struct ldap_message *msg) noexcept
{
	if (conn == nullptr || msg == nullptr)
		return nullptr;
	auto *req = static_cast<ldap_request *>(_hpool_zero(conn, sizeof(ldap_request), "struct ldap_request"));
	if (req == nullptr)
		return nullptr;
	NTSTATUS status = NT_STATUS_OK;
	req->state = KORVI_LDAP_REQUEST_SEND;
	req->conn = conn;
	req->type = msg->type;
	{
		int bound = lpcfg_parm_bytes(conn->lp_ctx, nullptr, "ldap", "max search size", KORVI_LDAP_MAX_SEARCH_SIZE);
		req->reply_bytes_left = bound > 0 ? (size_t)bound : KORVI_LDAP_MAX_SEARCH_SIZE;
	}
	if (conn->sockets.active == nullptr) {
		status = NT_STATUS_INVALID_CONNECTION;
		goto failed;
	}
	req->message_id = static_cast<int>(conn->next_message_id++);
	if (conn->next_message_id == 0)
		conn->next_message_id = 1;
	if (req->message_id == -1) {
		status = NT_STATUS_UNSUCCESSFUL;
		goto failed;
	}
	hpool_set_destructor(req, request_destructor);
	msg->message_id = req->message_id;
	if (!ldap_encode(msg, korvi_ldap_control_handlers(), &req->data, req)) {
		status = NT_STATUS_INTERNAL_ERROR;
		goto failed;
	}
	if (!arm_timeout(conn, req)) {
		status = NT_STATUS_NO_MEMORY;
		goto failed;
	}
	req->write_iov.iov_base = req->data.data;
	req->write_iov.iov_len = req->data.length;
	{
		kloop_req *subreq = tstream_writev_queue_send(req, conn->event_ctx, conn->sockets.active,
		                                              conn->sockets.send_queue, &req->write_iov, 1);
		if (subreq == nullptr) {
			status = NT_STATUS_NO_MEMORY;
			goto failed;
		}
		kloop_req_set_callback(subreq, request_written, req);
	}
	req->state = KORVI_LDAP_REQUEST_PENDING;
	list_add(&conn->pending, req);
	return req;

failed:
	req->status = status;
	req->state = KORVI_LDAP_REQUEST_ERROR;
	hpool_free(req->time_event);
	req->time_event = kloop_add_timer(conn->event_ctx, req, timeval_zero(), failed_complete, req);
	return req;
}

NTSTATUS ldap_request_wait(struct ldap_request *req) noexcept
{
	if (req == nullptr)
		return NT_STATUS_NO_MEMORY;
	while (req->state <= KORVI_LDAP_REQUEST_PENDING) {
		if (req->conn == nullptr || kloop_loop_once(req->conn->event_ctx) != 0) {
			req->state = KORVI_LDAP_REQUEST_ERROR;
			req->status = NT_STATUS_UNEXPECTED_NETWORK_ERROR;
			break;
		}
	}
	return req->status;
}

NTSTATUS ldap_result_n(struct ldap_request *req, int n, struct ldap_message **msg) noexcept
{
	*msg = nullptr;
	if (req == nullptr)
		return NT_STATUS_NO_MEMORY;
	while (req->state <= KORVI_LDAP_REQUEST_PENDING && n >= req->num_replies) {
		if (req->conn == nullptr || kloop_loop_once(req->conn->event_ctx) != 0)
			return NT_STATUS_UNEXPECTED_NETWORK_ERROR;
	}
	if (n >= 0 && n < req->num_replies) {
		*msg = req->replies[n];
		return NT_STATUS_OK;
	}
	if (!NT_STATUS_IS_OK(req->status))
		return req->status;
	return NT_STATUS_NO_MORE_ENTRIES;
}

NTSTATUS ldap_result_one(struct ldap_request *req, struct ldap_message **msg, int type) noexcept
{
	NTSTATUS status = ldap_result_n(req, 0, msg);
	if (!NT_STATUS_IS_OK(status))
		return status;
	if ((*msg)->type != type) {
		*msg = nullptr;
		return NT_STATUS_UNEXPECTED_NETWORK_ERROR;
	}
	return status;
}

NTSTATUS ldap_transaction(struct ldap_connection *conn, struct ldap_message *msg) noexcept
{
	ldap_request *req = ldap_request_send(conn, msg);
	if (req == nullptr)
		return NT_STATUS_NO_MEMORY;
	ldap_message *reply = nullptr;
	NTSTATUS status = ldap_result_n(req, 0, &reply);
	if (NT_STATUS_IS_OK(status)) {
		if (reply->type != req->type + 1)
			status = NT_STATUS_LDAP(2);
		else
			status = ldap_check_response(conn, &reply->body.GeneralResult);
	}
	hpool_free(req);
	return status;
}

} // extern "C"
