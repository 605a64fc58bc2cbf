// The NetBIOS name socket: one UDP socket on the caller's event loop that
// sends name-service packets, matches replies to requests by transaction id
// (and, for unicast requests, by sender), retransmits on a timer, stretches
// the wait on a WACK and hands other packets to the installed handlers.
#include <korvi/nbt_client.h>

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/ndr.h>
#include <korvi/socket.h>
#include <korvi/status.h>
#include <korvi/util_idtree.h>

#include <cstring>

#include "ndr/typed_fn.h"
#include "os/assert.h"
#include "os/narrow.h"
#include "util/hooks.h"

namespace {

// The socket with what only this file sees: a flag the destructor raises,
// so that a handler learns when a callback freed the socket under it.
struct socket_impl {
	struct nbt_name_socket pub;
	bool *gone;
	// set while the socket is freed: its queue, id tree and event may
	// already be gone when a request's clean-up runs
	bool dying;
};

socket_impl *impl(struct nbt_name_socket *s)
{
	return reinterpret_cast<socket_impl *>(s);
}

int socket_destructor(socket_impl *s)
{
	if (s->gone != nullptr) {
		*s->gone = true;
	}
	s->dying = true;
	return 0;
}

void update_flags(struct nbt_name_socket *sock)
{
	uint16_t flags = 0;
	if (sock->send_queue != nullptr) {
		flags |= KLOOP_FD_WRITE;
	}
	if (sock->num_pending > 0 || sock->incoming.handler != nullptr || sock->unexpected.handler != nullptr) {
		flags |= KLOOP_FD_READ;
	}
	kloop_fd_set_flags(sock->fde, flags);
}

void queue_remove(struct nbt_name_socket *sock, struct nbt_name_request *req)
{
	if (req->prev != nullptr) {
		req->prev->next = req->next;
	} else if (sock->send_queue == req) {
		sock->send_queue = req->next;
	}
	if (req->next != nullptr) {
		req->next->prev = req->prev;
	}
	req->next = req->prev = nullptr;
}

void queue_append(struct nbt_name_socket *sock, struct nbt_name_request *req)
{
	req->next = nullptr;
	if (sock->send_queue == nullptr) {
		req->prev = nullptr;
		sock->send_queue = req;
		return;
	}
	struct nbt_name_request *last = sock->send_queue;
	while (last->next != nullptr) {
		last = last->next;
	}
	last->next = req;
	req->prev = last;
}

// Detaches req from the queue, the waiting count, the id tree and its
// timer; also the destructor, so freeing a request at any point is safe.
int request_cleanup(struct nbt_name_request *req)
{
	struct nbt_name_socket *sock = req->nbtsock;
	if (impl(sock)->dying) {
		return 0;
	}
	if (req->state == NBT_REQUEST_SEND) {
		queue_remove(sock, req);
	}
	if (req->state == NBT_REQUEST_WAIT && sock->num_pending > 0) {
		sock->num_pending--;
	}
	if (req->name_trn_id != 0 && !req->is_reply) {
		// the id a request holds is its own entry of the socket's table
		KORVI_ASSERT(idr_find(sock->idr, req->name_trn_id) == req);
		idr_remove(sock->idr, req->name_trn_id);
		req->name_trn_id = 0;
	}
	if (req->te != nullptr) {
		hpool_free(req->te);
		req->te = nullptr;
	}
	// leave the final states alone; any other is no longer queued or waiting
	if (req->state == NBT_REQUEST_SEND || req->state == NBT_REQUEST_WAIT) {
		req->state = NBT_REQUEST_ERROR;
	}
	update_flags(sock);
	return 0;
}

void finish(struct nbt_name_request *req, NTSTATUS status, enum nbt_request_state state)
{
	request_cleanup(req);
	req->status = status;
	req->state = state;
	if (req->async.fn != nullptr) {
		req->async.fn(req);
	} else if (req->is_reply) {
		hpool_free(req);
	}
}

void timeout_handler(struct kloop_context *ev, struct kloop_timer *te, struct timeval t, void *private_data);

// A request's wait in seconds: a caller's negative time-out is a time
// already past (the next retry at once), where made unsigned it would wait
// some 136 years.
uint32_t wait_secs(int timeout)
{
	return timeout > 0 ? (uint32_t)timeout : 0;
}

bool arm_timer(struct nbt_name_request *req, struct timeval when)
{
	req->te = kloop_add_timer(req->nbtsock->event_ctx, req, when, timeout_handler, req);
	return req->te != nullptr;
}

void timeout_handler(struct kloop_context *, struct kloop_timer *te, struct timeval t, void *private_data)
{
	auto *req = static_cast<struct nbt_name_request *>(private_data);
	struct nbt_name_socket *sock = req->nbtsock;
	if (req->te == te) {
		req->te = nullptr; // the loop frees a timer that has run
	}
	if (req->num_retries != 0) {
		req->num_retries--;
		if (!arm_timer(req, kloop_timeval_add(&t, wait_secs(req->timeout), 0))) {
			finish(req, NT_STATUS_NO_MEMORY, NBT_REQUEST_ERROR);
			return;
		}
		if (req->state != NBT_REQUEST_SEND) {
			if (req->state == NBT_REQUEST_WAIT && sock->num_pending > 0) {
				sock->num_pending--;
			}
			req->state = NBT_REQUEST_SEND;
			queue_append(sock, req);
		}
		update_flags(sock);
		return;
	}
	if (req->num_replies == 0) {
		finish(req, NT_STATUS_IO_TIMEOUT, NBT_REQUEST_TIMEOUT);
	} else {
		finish(req, NT_STATUS_OK, NBT_REQUEST_DONE);
	}
}

void send_step(struct nbt_name_socket *sock)
{
	while (sock->send_queue != nullptr) {
		struct nbt_name_request *req = sock->send_queue;
		size_t len = req->encoded.length;
		NTSTATUS status = socket_sendto(sock->sock, &req->encoded, &len, req->dest);
		if (NT_STATUS_IS_ERR(status)) {
			queue_remove(sock, req);
			req->state = NBT_REQUEST_ERROR;
			finish(req, status, NBT_REQUEST_ERROR);
			return;
		}
		if (!NT_STATUS_IS_OK(status)) {
			return;
		}
		queue_remove(sock, req);
		req->state = NBT_REQUEST_WAIT;
		if (req->is_reply) {
			hpool_free(req);
		} else {
			sock->num_pending++;
		}
	}
	update_flags(sock);
}

// A unicast request hears only the host it asked, from the port it asked
// or the name service port, from which servers answer.
bool sender_matches(const struct nbt_name_request *req, const struct socket_address *src)
{
	if (req->is_broadcast) {
		return true;
	}
	return src != nullptr && src->addr != nullptr && req->dest->addr != nullptr &&
	       strcmp(src->addr, req->dest->addr) == 0 && (src->port == req->dest->port || src->port == 137);
}

void recv_step(struct nbt_name_socket *sock)
{
	size_t dsize = 0;
	if (!NT_STATUS_IS_OK(socket_pending(sock->sock, &dsize))) {
		return;
	}
	HPOOL_CTX *tmp = hpool_new(sock);
	if (tmp == nullptr) {
		return;
	}
	DATA_BLOB blob = data_blob_hpool(tmp, nullptr, dsize);
	if (dsize > 0 && blob.data == nullptr) {
		hpool_free(tmp);
		return;
	}
	struct socket_address *src = nullptr;
	size_t nread = 0;
	uint8_t dummy;
	NTSTATUS status =
	        socket_recvfrom(sock->sock, dsize > 0 ? blob.data : &dummy, dsize > 0 ? dsize : 1, &nread, tmp, &src);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(tmp);
		return;
	}
	blob.length = dsize > 0 ? nread : 0;
	auto *packet = hpool_zero(tmp, struct nbt_name_packet);
	if (packet == nullptr) {
		hpool_free(tmp);
		return;
	}
	enum ndr_err_code err =
	        ndr_pull_struct_blob(&blob, packet, packet, korvi::ndr::pull_fn<ndr_pull_nbt_name_packet>);
	if (err != NDR_ERR_SUCCESS) {
		DEBUG(2, ("Failed to parse incoming NBT name packet - %s\n", nt_errstr(ndr_map_error2ntstatus(err))));
		hpool_free(tmp);
		return;
	}
	if (DEBUGLVL(10)) {
		DEBUG(10, ("Received nbt packet of length %zu from %s:%d\n", blob.length, src->addr, src->port));
		ndr_print_debug(korvi::ndr::print_fn<ndr_print_nbt_name_packet>, "packet", packet);
	}
	if (!(packet->operation & NBT_FLAG_REPLY)) {
		if (sock->incoming.handler != nullptr) {
			sock->incoming.handler(sock, packet, src);
		}
		hpool_free(tmp);
		return;
	}
	auto *req = static_cast<struct nbt_name_request *>(idr_find(sock->idr, packet->name_trn_id));
	if (req == nullptr || !sender_matches(req, src)) {
		if (sock->unexpected.handler != nullptr) {
			sock->unexpected.handler(sock, packet, src);
		} else {
			DEBUG(10, ("Failed to match request for incoming name packet id 0x%04x on %p\n",
			           packet->name_trn_id, (void *)sock));
		}
		hpool_free(tmp);
		return;
	}
	// only requests waiting for a reply are in the table, under their own id
	KORVI_ASSERT(!req->is_reply && req->name_trn_id == packet->name_trn_id);
	hpool_steal(req, packet);
	hpool_steal(req, src);
	hpool_free(tmp);
	nbt_name_socket_handle_response_packet(req, packet, src);
}

void socket_handler(struct kloop_context *, struct kloop_fd *, uint16_t flags, void *private_data)
{
	auto *sock = static_cast<struct nbt_name_socket *>(private_data);
	// A callback may run the loop again (a blocking receive), which lands
	// here once more for this socket: the inner call hands the flag back,
	// and raises the outer one when the socket went while it ran.
	bool *outer = impl(sock)->gone;
	bool gone = false;
	impl(sock)->gone = &gone;
	if (flags & KLOOP_FD_WRITE) {
		send_step(sock);
	}
	if (!gone && (flags & KLOOP_FD_READ)) {
		recv_step(sock);
	}
	if (!gone) {
		impl(sock)->gone = outer;
	} else if (outer != nullptr) {
		*outer = true;
	}
}

void set_async(struct nbt_name_request *req, void (*fn)(struct nbt_name_request *), void *private_data)
{
	req->async.fn = fn;
	req->async.private_data = private_data;
}

} // namespace

KORVI_INSTALL_HOOK(nbt_name_request_set_async, set_async)

struct nbt_name_socket *nbt_name_socket_init(HPOOL_CTX *mem_ctx, struct kloop_context *event_ctx) noexcept
{
	if (event_ctx == nullptr) {
		return nullptr;
	}
	auto *s = hpool_zero(mem_ctx, socket_impl);
	if (s == nullptr) {
		return nullptr;
	}
	hpool_set_name_const(s, "struct nbt_name_socket");
	struct nbt_name_socket *sock = &s->pub;
	sock->event_ctx = event_ctx;
	struct socket_context *us = nullptr;
	if (!NT_STATUS_IS_OK(socket_create("ip", SOCKET_DATAGRAM, &us, 0))) {
		hpool_free(s);
		return nullptr;
	}
	sock->sock = hpool_steal(s, us);
	(void)socket_set_option(sock->sock, "SO_BROADCAST", "1");
	sock->idr = idr_init(s);
	if (sock->idr == nullptr) {
		hpool_free(s);
		return nullptr;
	}
	sock->fde = kloop_add_fd(event_ctx, s, socket_get_fd(sock->sock), 0, socket_handler, sock);
	if (sock->fde == nullptr) {
		hpool_free(s);
		return nullptr;
	}
	hpool_set_destructor(s, socket_destructor);
	return sock;
}

struct nbt_name_request *nbt_name_request_send(struct nbt_name_socket *nbtsock, struct socket_address *dest,
                                               struct nbt_name_packet *request, int timeout, int retries,
                                               bool allow_multiple_replies) noexcept
{
	if (nbtsock == nullptr || dest == nullptr || request == nullptr) {
		return nullptr;
	}
	auto *req = hpool_zero(nbtsock, struct nbt_name_request);
	if (req == nullptr) {
		return nullptr;
	}
	req->nbtsock = nbtsock;
	req->state = NBT_REQUEST_SEND;
	req->timeout = timeout;
	req->num_retries = retries;
	req->allow_multiple_replies = allow_multiple_replies;
	req->is_broadcast = (request->operation & NBT_FLAG_BROADCAST) != 0;
	req->dest = hpool_reference(req, dest);
	if (req->dest == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	int id;
	if (request->name_trn_id != 0) {
		if (idr_find(nbtsock->idr, request->name_trn_id) != nullptr) {
			hpool_free(req);
			return nullptr;
		}
		id = idr_get_new_above(nbtsock->idr, req, request->name_trn_id, 0xFFFF);
		if (id != request->name_trn_id) {
			if (id >= 0) {
				idr_remove(nbtsock->idr, id);
			}
			hpool_free(req);
			return nullptr;
		}
	} else {
		id = idr_get_new_random(nbtsock->idr, req, 0xFFFF);
		if (id <= 0) {
			hpool_free(req);
			return nullptr;
		}
	}
	// the table hands out ids 1 to 0xFFFF only: 0 stands for "none"
	KORVI_ASSERT(id > 0 && id <= 0xFFFF);
	req->name_trn_id = (uint16_t)id;
	request->name_trn_id = (uint16_t)id;
	hpool_set_destructor(req, request_cleanup);
	// not queued yet: the clean-up must not look for it in the queue
	req->state = NBT_REQUEST_WAIT;
	nbtsock->num_pending++;
	if (!arm_timer(req, kloop_timeval_current_ofs(wait_secs(timeout), 0))) {
		hpool_free(req);
		return nullptr;
	}
	if (ndr_push_struct_blob(&req->encoded, req, request, korvi::ndr::push_fn<ndr_push_nbt_name_packet>) !=
	    NDR_ERR_SUCCESS) {
		hpool_free(req);
		return nullptr;
	}
	nbtsock->num_pending--;
	req->state = NBT_REQUEST_SEND;
	queue_append(nbtsock, req);
	if (DEBUGLVL(10)) {
		DEBUG(10, ("Queueing nbt packet to %s:%d\n", dest->addr, dest->port));
		ndr_print_debug(korvi::ndr::print_fn<ndr_print_nbt_name_packet>, "request", request);
	}
	update_flags(nbtsock);
	return req;
}

NTSTATUS nbt_name_reply_send(struct nbt_name_socket *nbtsock, struct socket_address *dest,
                             struct nbt_name_packet *request) noexcept
{
	if (nbtsock == nullptr || dest == nullptr || request == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	auto *req = hpool_zero(nbtsock, struct nbt_name_request);
	if (req == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	req->nbtsock = nbtsock;
	req->is_reply = true;
	req->state = NBT_REQUEST_WAIT; // not in the queue yet
	req->dest = hpool_reference(req, dest);
	if (req->dest == nullptr) {
		hpool_free(req);
		return NT_STATUS_NO_MEMORY;
	}
	hpool_set_destructor(req, request_cleanup);
	nbtsock->num_pending++;
	if (DEBUGLVL(10)) {
		ndr_print_debug(korvi::ndr::print_fn<ndr_print_nbt_name_packet>, "request", request);
	}
	enum ndr_err_code err =
	        ndr_push_struct_blob(&req->encoded, req, request, korvi::ndr::push_fn<ndr_push_nbt_name_packet>);
	if (err != NDR_ERR_SUCCESS) {
		hpool_free(req);
		return ndr_map_error2ntstatus(err);
	}
	nbtsock->num_pending--;
	req->state = NBT_REQUEST_SEND;
	queue_append(nbtsock, req);
	update_flags(nbtsock);
	return NT_STATUS_OK;
}

void nbt_name_socket_handle_response_packet(struct nbt_name_request *req, struct nbt_name_packet *packet,
                                            struct socket_address *src) noexcept
{
	// A request that has ended, or holds all the replies it takes, is
	// told nothing more: a second completion would run its callback again.
	if (req == nullptr || packet == nullptr || req->state >= NBT_REQUEST_DONE || req->num_replies >= 1000) {
		return;
	}
	if ((packet->operation & NBT_OPCODE) == NBT_OPCODE_WACK) {
		if (req->received_wack || packet->ancount < 1) {
			finish(req, NT_STATUS_INVALID_NETWORK_RESPONSE, NBT_REQUEST_ERROR);
			return;
		}
		if (req->te != nullptr) {
			hpool_free(req->te);
			req->te = nullptr;
		}
		req->num_retries = 0;
		req->received_wack = true;
		uint32_t ttl = packet->answers[0].ttl;
		req->timeout = (ttl < 9 || ttl > 105) ? 105 : (int)ttl;
		if (!arm_timer(req, kloop_timeval_current_ofs(wait_secs(req->timeout), 0))) {
			finish(req, NT_STATUS_NO_MEMORY, NBT_REQUEST_ERROR);
		}
		return;
	}
	auto *replies = hpool_realloc(req, req->replies, struct nbt_name_reply, size_t(req->num_replies) + 1);
	if (replies == nullptr) {
		finish(req, NT_STATUS_NO_MEMORY, NBT_REQUEST_ERROR);
		return;
	}
	req->replies = replies;
	hpool_steal(req->replies, packet);
	hpool_steal(req->replies, src);
	req->replies[req->num_replies].packet = packet;
	req->replies[req->num_replies].dest = src;
	req->num_replies++;
	if (req->allow_multiple_replies && req->num_replies < 1000) {
		return;
	}
	finish(req, NT_STATUS_OK, NBT_REQUEST_DONE);
}

NTSTATUS nbt_name_request_recv(struct nbt_name_request *req) noexcept
{
	if (req == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	while (req->state < NBT_REQUEST_DONE) {
		if (kloop_loop_once(req->nbtsock->event_ctx) != 0) {
			request_cleanup(req);
			req->state = NBT_REQUEST_ERROR;
			req->status = NT_STATUS_UNEXPECTED_NETWORK_ERROR;
			break;
		}
	}
	return req->status;
}

NTSTATUS nbt_set_incoming_handler(struct nbt_name_socket *nbtsock, nbt_name_socket_handler_fn handler,
                                  void *private_data) noexcept
{
	nbtsock->incoming.handler = handler;
	nbtsock->incoming.private_data = private_data;
	kloop_fd_set_flags(nbtsock->fde, kloop_fd_get_flags(nbtsock->fde) | KLOOP_FD_READ);
	return NT_STATUS_OK;
}

NTSTATUS nbt_set_unexpected_handler(struct nbt_name_socket *nbtsock, nbt_name_socket_handler_fn handler,
                                    void *private_data) noexcept
{
	nbtsock->unexpected.handler = handler;
	nbtsock->unexpected.private_data = private_data;
	kloop_fd_set_flags(nbtsock->fde, kloop_fd_get_flags(nbtsock->fde) | KLOOP_FD_READ);
	return NT_STATUS_OK;
}

NTSTATUS nbt_rcode_to_ntstatus(uint8_t rcode) noexcept
{
	switch (rcode) {
	case 1:
		return NT_STATUS_INVALID_PARAMETER;
	case 2:
		return NT_STATUS_SERVER_DISABLED;
	case 3:
		return NT_STATUS_OBJECT_NAME_NOT_FOUND;
	case 4:
		return NT_STATUS_NOT_SUPPORTED;
	case 5:
		return NT_STATUS_ACCESS_DENIED;
	case 6:
		return NT_STATUS_ADDRESS_ALREADY_EXISTS;
	case 7:
		return NT_STATUS_CONFLICTING_ADDRESSES;
	default:
		return NT_STATUS_UNSUCCESSFUL;
	}
}
