// Packet framing over a socket object: whole packets out of the byte
// stream for a callback, and a send queue written as far as the socket
// takes it.

#include <korvi/socket.h>

#include <cstring>

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/status.h>

#include "os/narrow.h"
#include "tsocket/socket/packet_internal.h"

struct send_element {
	struct send_element *next, *prev;
	DATA_BLOB blob;
	size_t nsent;
	packet_send_callback_fn_t send_callback;
	void *send_callback_private;
};

struct packet_context {
	packet_callback_fn_t callback;
	packet_full_request_fn_t full_request;
	packet_error_handler_fn_t error_handler;
	// The bytes read: the first consumed of them are delivered already,
	// the num_read after them are not.
	DATA_BLOB partial;
	size_t consumed;
	uint32_t num_read;
	uint32_t initial_read;
	struct socket_context *sock;
	struct kloop_context *ev;
	size_t packet_size;
	void *private_data;
	struct kloop_fd *fde;
	bool serialise;
	int processing;
	bool recv_disable;
	bool recv_need_enable;
	bool nofree;
	bool busy;
	bool destructor_called;
	bool unreliable_select;
	struct send_element *send_queue;
	uint32_t max_packet_size;
	uint64_t bytes_copied;
};

namespace {

int packet_destructor(packet_context *pc)
{
	if (pc->busy) {
		// freed from inside its own callback: the free happens when the
		// callback returns
		pc->destructor_called = true;
		return -1;
	}
	return 0;
}

void fd_add_flags(kloop_fd *fde, uint16_t flags)
{
	if (fde != nullptr)
		kloop_fd_set_flags(fde, kloop_fd_get_flags(fde) | flags);
}

void fd_del_flags(kloop_fd *fde, uint16_t flags)
{
	if (fde != nullptr)
		kloop_fd_set_flags(fde, kloop_fd_get_flags(fde) & ~flags);
}

void packet_error(packet_context *pc, NTSTATUS status)
{
	pc->sock = nullptr;
	if (pc->error_handler != nullptr) {
		pc->error_handler(pc->private_data, status);
		return;
	}
	if (!NT_STATUS_EQUAL(status, NT_STATUS_END_OF_FILE)) {
		DEBUG(0, ("packet_error on %s - %s\n", hpool_get_name(pc->private_data), nt_errstr(status)));
	}
	hpool_free(pc->private_data);
}

void packet_eof(packet_context *pc)
{
	packet_error(pc, NT_STATUS_END_OF_FILE);
}

void packet_next_event(kloop_context *, kloop_timer *, struct timeval, void *private_data)
{
	auto *pc = hpool_get_type_abort(private_data, struct packet_context);
	if (pc->num_read != 0 && pc->packet_size != 0 && pc->packet_size <= pc->num_read)
		packet_recv(pc);
}

// A size the framing itself cannot be right about: one that lies beyond
// the caller's limit, or no packet at all. A hostile length must fail the
// stream before anything of that size is allocated.
bool bad_packet_size(const packet_context *pc)
{
	return pc->packet_size > pc->max_packet_size;
}

// The bytes read and not yet delivered.
DATA_BLOB unread(const packet_context *pc)
{
	return pc->partial.data != nullptr ? data_blob_const(pc->partial.data + pc->consumed, pc->num_read)
	                                   : data_blob_null;
}

// Asks the framing about what is buffered; true when a whole packet is
// there. Otherwise the stream has failed or waits for more bytes. Only the
// first look at fresh bytes reports a size beyond the limit in the log.
bool whole_packet_buffered(packet_context *pc, NTSTATUS *status, bool log_bad_size)
{
	*status = pc->full_request(pc->private_data, unread(pc), &pc->packet_size);
	if (bad_packet_size(pc)) {
		if (log_bad_size) {
			DEBUG(0, ("Invalid packet_size %lu above the limit %lu\n",
			          static_cast<unsigned long>(pc->packet_size),
			          static_cast<unsigned long>(pc->max_packet_size)));
		}
		packet_error(pc, NT_STATUS_INVALID_PARAMETER);
		return false;
	}
	if (NT_STATUS_IS_ERR(*status)) {
		packet_error(pc, *status);
		return false;
	}
	return NT_STATUS_IS_OK(*status);
}

} // namespace

struct packet_context *packet_init(HPOOL_CTX *mem_ctx) noexcept
{
	auto *pc = hpool_zero(mem_ctx, struct packet_context);
	if (pc == nullptr)
		return nullptr;
	pc->max_packet_size = PACKET_DEFAULT_MAX_SIZE;
	hpool_set_destructor(pc, packet_destructor);
	return pc;
}

void packet_set_callback(struct packet_context *pc, packet_callback_fn_t callback) noexcept
{
	pc->callback = callback;
}

void packet_set_error_handler(struct packet_context *pc, packet_error_handler_fn_t handler) noexcept
{
	pc->error_handler = handler;
}

void packet_set_private(struct packet_context *pc, void *private_data) noexcept
{
	pc->private_data = private_data;
}

void packet_set_full_request(struct packet_context *pc, packet_full_request_fn_t callback) noexcept
{
	pc->full_request = callback;
}

void packet_set_socket(struct packet_context *pc, struct socket_context *sock) noexcept
{
	pc->sock = sock;
}

void packet_set_event_context(struct packet_context *pc, struct kloop_context *ev) noexcept
{
	pc->ev = ev;
}

void packet_set_fde(struct packet_context *pc, struct kloop_fd *fde) noexcept
{
	pc->fde = fde;
}

void packet_set_initial_read(struct packet_context *pc, uint32_t initial_read) noexcept
{
	pc->initial_read = initial_read;
}

void packet_set_serialise(struct packet_context *pc) noexcept
{
	pc->serialise = true;
}

void packet_set_nofree(struct packet_context *pc) noexcept
{
	pc->nofree = true;
}

void packet_set_unreliable_select(struct packet_context *pc) noexcept
{
	pc->unreliable_select = true;
}

void packet_set_max_packet_size(struct packet_context *pc, uint32_t max_size) noexcept
{
	pc->max_packet_size = max_size;
}

void packet_recv(struct packet_context *pc) noexcept
{
	size_t npending = 0;
	size_t nread = 0;
	bool unreliable_pass = false;
	// Reads after the first in one call, for a select that may not report
	// what is still pending. Bounded: a peer that keeps the socket full
	// would otherwise hold the caller here, timers and all, while the
	// buffer grew with everything it sent; what is left wakes the next turn.
	int extra_reads = 0;
	constexpr int max_extra_reads = 8;
	NTSTATUS status;

	if (pc->processing) {
		fd_del_flags(pc->fde, KLOOP_FD_READ);
		pc->processing++;
		return;
	}
	if (pc->recv_disable) {
		pc->recv_need_enable = true;
		fd_del_flags(pc->fde, KLOOP_FD_READ);
		return;
	}

	if (pc->packet_size != 0 && pc->num_read >= pc->packet_size)
		goto next_partial;

	if (pc->packet_size != 0) {
		npending = pc->packet_size - pc->num_read;
	} else if (pc->initial_read != 0) {
		npending = pc->initial_read > pc->num_read ? pc->initial_read - pc->num_read : 0;
	} else {
		status = pc->sock != nullptr ? socket_pending(pc->sock, &npending) : NT_STATUS_CONNECTION_DISCONNECTED;
		if (!NT_STATUS_IS_OK(status)) {
			packet_error(pc, status);
			return;
		}
	}
	if (npending == 0) {
		packet_eof(pc);
		return;
	}

again:
	if (static_cast<uint64_t>(pc->num_read) + npending > UINT32_MAX) {
		packet_error(pc, NT_STATUS_INVALID_PARAMETER);
		return;
	}
	// What is left of a read that brought several packets moves to the
	// front once, before the next read, not after each packet.
	if (pc->consumed != 0) {
		memmove(pc->partial.data, pc->partial.data + pc->consumed, pc->num_read);
		pc->bytes_copied += pc->num_read;
		pc->partial.length = pc->num_read;
		pc->consumed = 0;
	}
	if (!data_blob_realloc(pc, &pc->partial, pc->num_read + npending)) {
		packet_error(pc, NT_STATUS_NO_MEMORY);
		return;
	}
	if (pc->sock == nullptr) {
		packet_error(pc, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	status = socket_recv(pc->sock, pc->partial.data + pc->num_read, npending, &nread);
	if (NT_STATUS_IS_ERR(status)) {
		packet_error(pc, status);
		return;
	}
	if (NT_STATUS_EQUAL(status, STATUS_MORE_ENTRIES)) {
		if (!unreliable_pass)
			return;
		nread = 0;
	} else if (!NT_STATUS_IS_OK(status)) {
		packet_error(pc, status);
		return;
	}
	if (nread == 0 && !unreliable_pass) {
		packet_eof(pc);
		return;
	}
	KORVI_BOUND(nread <= UINT32_MAX - pc->num_read);
	pc->num_read += static_cast<uint32_t>(nread);

	if (pc->unreliable_select && nread != 0) {
		status = socket_pending(pc->sock, &npending);
		if (!NT_STATUS_IS_OK(status)) {
			packet_error(pc, status);
			return;
		}
		if (npending != 0 && extra_reads < max_extra_reads) {
			extra_reads++;
			unreliable_pass = true;
			goto again;
		}
	}

next_partial:
	if (pc->partial.length != pc->consumed + pc->num_read) {
		if (!data_blob_realloc(pc, &pc->partial, pc->consumed + pc->num_read)) {
			packet_error(pc, NT_STATUS_NO_MEMORY);
			return;
		}
	}

	if (!whole_packet_buffered(pc, &status, true))
		return;
	if (pc->packet_size > pc->num_read || pc->packet_size == 0) {
		DEBUG(0, ("Invalid packet_size %lu greater than num_read %lu\n",
		          static_cast<unsigned long>(pc->packet_size), static_cast<unsigned long>(pc->num_read)));
		packet_error(pc, NT_STATUS_INVALID_PARAMETER);
		return;
	}

	{
		// A packet that is the whole buffer is handed out as it is; one of
		// several is copied out and the rest stays where it is, so that a
		// read of many packets costs its bytes once, not once per packet.
		DATA_BLOB blob;
		if (pc->consumed == 0 && pc->num_read == pc->packet_size) {
			blob = pc->partial;
			pc->partial = data_blob_null;
		} else {
			blob = data_blob_hpool_named(pc, unread(pc).data, pc->packet_size, "DATA_BLOB: packet");
			if (blob.data == nullptr) {
				packet_error(pc, NT_STATUS_NO_MEMORY);
				return;
			}
			pc->bytes_copied += pc->packet_size;
			pc->consumed += pc->packet_size;
			if (pc->num_read == pc->packet_size) {
				data_blob_free(&pc->partial);
				pc->consumed = 0;
			}
		}
		KORVI_BOUND(pc->packet_size <= pc->num_read); // a larger size was refused above
		pc->num_read -= static_cast<uint32_t>(pc->packet_size);
		pc->packet_size = 0;

		// A packet the callback did not take over would pile up under the
		// context for the stream's whole life. It waits in a holder of its
		// own: the callback may steal it or free it, and whatever is left
		// goes with the holder, without looking at a pointer that may be
		// gone. Without a holder the packet stays with the context.
		void *holder = hpool_named_const(pc, 0, "packet being delivered");
		if (holder != nullptr && blob.data != nullptr)
			hpool_steal(holder, blob.data);

		if (pc->serialise)
			pc->processing = 1;
		pc->busy = true;
		status = pc->callback(pc->private_data, blob);
		pc->busy = false;

		if (pc->destructor_called) {
			hpool_free(pc);
			return;
		}
		hpool_free(holder);
	}

	if (pc->processing) {
		if (pc->processing > 1)
			fd_add_flags(pc->fde, KLOOP_FD_READ);
		pc->processing = 0;
	}
	if (!NT_STATUS_IS_OK(status)) {
		packet_error(pc, status);
		return;
	}

	if (pc->num_read == 0)
		return;
	if (pc->ev == nullptr)
		goto next_partial;

	if (!whole_packet_buffered(pc, &status, false))
		return;
	kloop_add_timer(pc->ev, pc, kloop_timeval_zero(), packet_next_event, pc);
}

void packet_recv_disable(struct packet_context *pc) noexcept
{
	pc->recv_disable = true;
}

void packet_recv_enable(struct packet_context *pc) noexcept
{
	if (pc->recv_need_enable) {
		pc->recv_need_enable = false;
		fd_add_flags(pc->fde, KLOOP_FD_READ);
	}
	pc->recv_disable = false;
	if (pc->num_read != 0 && pc->packet_size >= pc->num_read && pc->ev != nullptr)
		kloop_add_timer(pc->ev, pc, kloop_timeval_zero(), packet_next_event, pc);
}

void packet_queue_run(struct packet_context *pc) noexcept
{
	while (pc->send_queue != nullptr) {
		send_element *el = pc->send_queue;
		DATA_BLOB blob = data_blob_const(el->blob.data + el->nsent, el->blob.length - el->nsent);
		size_t nwritten = 0;
		NTSTATUS status = pc->sock != nullptr ? socket_send(pc->sock, &blob, &nwritten)
		                                      : NT_STATUS_CONNECTION_DISCONNECTED;
		if (NT_STATUS_IS_ERR(status)) {
			packet_error(pc, status);
			return;
		}
		if (!NT_STATUS_IS_OK(status))
			return;
		el->nsent += nwritten;
		if (el->nsent == el->blob.length) {
			pc->send_queue = el->next;
			if (pc->send_queue != nullptr)
				pc->send_queue->prev = nullptr;
			if (el->send_callback != nullptr) {
				pc->busy = true;
				el->send_callback(el->send_callback_private);
				pc->busy = false;
				if (pc->destructor_called) {
					hpool_free(pc);
					return;
				}
			}
			hpool_free(el);
		}
	}
	fd_del_flags(pc->fde, KLOOP_FD_WRITE);
}

NTSTATUS packet_send_callback(struct packet_context *pc, DATA_BLOB blob, packet_send_callback_fn_t send_callback,
                              void *private_data) noexcept
{
	auto *el = hpool_zero(pc, struct send_element);
	if (el == nullptr)
		return NT_STATUS_NO_MEMORY;
	el->blob = blob;
	el->send_callback = send_callback;
	el->send_callback_private = private_data;
	// Everything that can fail comes before the element is queued and
	// before the data is taken over: a failed call leaves the caller its
	// data and queues nothing that could later be sent from freed memory.
	if (pc->nofree && blob.data != nullptr && hpool_reference(el, blob.data) == nullptr) {
		hpool_free(el);
		return NT_STATUS_NO_MEMORY;
	}
	if (private_data != nullptr && hpool_reference(el, private_data) == nullptr) {
		hpool_free(el);
		return NT_STATUS_NO_MEMORY;
	}
	if (!pc->nofree && blob.data != nullptr)
		hpool_steal(el, blob.data);

	if (pc->send_queue == nullptr) {
		pc->send_queue = el;
	} else {
		send_element *last = pc->send_queue;
		while (last->next != nullptr)
			last = last->next;
		last->next = el;
		el->prev = last;
	}

	fd_add_flags(pc->fde, KLOOP_FD_WRITE);
	return NT_STATUS_OK;
}

NTSTATUS packet_send(struct packet_context *pc, DATA_BLOB blob) noexcept
{
	return packet_send_callback(pc, blob, nullptr, nullptr);
}

// ---- full-request functions ----

namespace {

// A length field that wraps, or whose packet ends inside its own header,
// can only be hostile or corrupt: framing it would lose the stream's sync.
NTSTATUS full_request_sized(DATA_BLOB blob, size_t header, uint64_t size, size_t *packet_size)
{
	// a packet is at most 4 GiB - 1 with its header, so the transport can
	// count it in 32 bits
	if (size < header || size > UINT32_MAX)
		return NT_STATUS_INVALID_PARAMETER;
	*packet_size = size;
	if (size > blob.length)
		return STATUS_MORE_ENTRIES;
	return NT_STATUS_OK;
}

} // namespace

NTSTATUS packet_full_request_u32(void *, DATA_BLOB blob, size_t *size) noexcept
{
	if (blob.length < 4)
		return STATUS_MORE_ENTRIES;
	uint32_t len = (static_cast<uint32_t>(blob.data[0]) << 24) | (static_cast<uint32_t>(blob.data[1]) << 16) |
	               (static_cast<uint32_t>(blob.data[2]) << 8) | blob.data[3];
	return full_request_sized(blob, 4, (uint64_t)len + 4, size);
}

NTSTATUS packet_full_request_u16(void *, DATA_BLOB blob, size_t *size) noexcept
{
	if (blob.length < 2)
		return STATUS_MORE_ENTRIES;
	uint32_t len = (static_cast<uint32_t>(blob.data[0]) << 8) | blob.data[1];
	return full_request_sized(blob, 2, len + 2U, size);
}

NTSTATUS packet_full_request_nbt(void *, DATA_BLOB blob, size_t *size) noexcept
{
	if (blob.length < 4)
		return STATUS_MORE_ENTRIES;
	uint32_t len =
	        (static_cast<uint32_t>(blob.data[1]) << 16) | (static_cast<uint32_t>(blob.data[2]) << 8) | blob.data[3];
	return full_request_sized(blob, 4, len + 4U, size);
}

uint64_t korvi::tsocket::packet_bytes_copied(const struct packet_context *pc) noexcept
{
	return pc->bytes_copied;
}
