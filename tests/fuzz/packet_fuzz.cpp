// Packet framing from arbitrary bytes: the length functions on every
// prefix, and a packet context reading a stream that arrives through a
// socket pair in chunks of arbitrary sizes. What the context delivers must
// be exactly what deframing the whole stream at once gives, in order, and a
// bad or oversized length must fail the stream instead.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/socket.h>
#include <korvi/status.h>

namespace {

struct framing {
	packet_full_request_fn_t fn;
	size_t header;
};

const framing framings[] = {
        {packet_full_request_u32, 4},
        {packet_full_request_u16, 2},
        {packet_full_request_nbt, 4},
};

void quiet(void *, int, const char *) {}

// The length functions on one buffer: a whole packet lies within the buffer
// and is never shorter than its own header; "more" with a header present
// names a size beyond what is there.
void check_length_fn(const framing &f, const uint8_t *data, size_t len)
{
	DATA_BLOB blob = data_blob_const(data, len);
	size_t size = SIZE_MAX;
	NTSTATUS status = f.fn(nullptr, blob, &size);
	if (NT_STATUS_IS_OK(status)) {
		if (size > len || size < f.header)
			abort();
	} else if (NT_STATUS_EQUAL(status, STATUS_MORE_ENTRIES)) {
		if (len < f.header ? size != SIZE_MAX : (size <= len || size < f.header))
			abort();
	} else if (len < f.header) {
		abort(); // without a header there is nothing to reject
	}
}

struct expected_stream {
	std::vector<std::vector<uint8_t>> packets;
	bool fails = false; // a length the framing or the limit rejects
};

// Deframes the whole stream at once, the way the context must in pieces.
expected_stream deframe(const framing &f, const uint8_t *data, size_t len, uint32_t limit)
{
	expected_stream out;
	size_t pos = 0;
	while (pos < len) {
		size_t size = 0;
		NTSTATUS status = f.fn(nullptr, data_blob_const(data + pos, len - pos), &size);
		if (size > limit || NT_STATUS_IS_ERR(status)) {
			out.fails = true;
			break;
		}
		if (!NT_STATUS_IS_OK(status))
			break;
		out.packets.emplace_back(data + pos, data + pos + size);
		pos += size;
	}
	return out;
}

struct reader {
	std::vector<std::vector<uint8_t>> packets;
	bool failed = false;
	NTSTATUS error = NT_STATUS_OK;
};

NTSTATUS on_packet(void *private_data, DATA_BLOB blob)
{
	auto *r = *static_cast<reader **>(private_data);
	r->packets.emplace_back(blob.data, blob.data + blob.length);
	return NT_STATUS_OK;
}

void on_error(void *private_data, NTSTATUS status)
{
	auto *r = *static_cast<reader **>(private_data);
	r->failed = true;
	r->error = status;
}

int pending(int fd)
{
	int n = 0;
	return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Options byte: bits 0-1 the framing, bit 2 a small limit (taken from the
// next byte), bit 3 the unreliable-select mode, bit 4 an initial read of
// one header. The byte after the limit seeds the chunk sizes.
void run_context(const uint8_t *data, size_t size)
{
	if (size < 3)
		return;
	uint8_t opts = data[0];
	const framing &f = framings[(opts & 3) % 3];
	uint32_t limit = (opts & 4) ? 2U + data[1] * 4U : PACKET_DEFAULT_MAX_SIZE;
	uint32_t seed = data[2];
	const uint8_t *stream = data + 3;
	size_t len = size - 3;

	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
		return;
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr) {
		close(sv[0]);
		close(sv[1]);
		return;
	}
	socket_context *sock = nullptr;
	if (!NT_STATUS_IS_OK(socket_create("unix", SOCKET_STREAM, &sock, 0)))
		abort();
	hpool_steal(mem, sock);
	close(sock->fd);
	sock->fd = sv[0];
	sock->state = SOCKET_CLIENT_CONNECTED;

	reader r;
	void *owner = hpool_named_const(mem, sizeof(reader *), "packet owner");
	packet_context *pc = owner != nullptr ? packet_init(owner) : nullptr;
	if (pc == nullptr) {
		close(sv[1]);
		hpool_free(mem);
		return;
	}
	*static_cast<reader **>(owner) = &r;
	packet_set_socket(pc, sock);
	packet_set_private(pc, owner);
	packet_set_callback(pc, on_packet);
	packet_set_full_request(pc, f.fn);
	packet_set_error_handler(pc, on_error);
	packet_set_max_packet_size(pc, limit);
	if (opts & 8)
		packet_set_unreliable_select(pc);
	if (opts & 16)
		packet_set_initial_read(pc, static_cast<uint32_t>(f.header));

	// the loop would call packet_recv whenever the socket is readable
	size_t pos = 0;
	while (pos < len && !r.failed) {
		seed = seed * 1103515245U + 12345U;
		size_t chunk = 1 + (seed >> 16) % 64;
		if (chunk > len - pos)
			chunk = len - pos;
		if (write(sv[1], stream + pos, chunk) != static_cast<ssize_t>(chunk))
			abort();
		pos += chunk;
		int left = pending(sv[0]);
		while (!r.failed && left > 0) {
			packet_recv(pc);
			int now = pending(sv[0]);
			if (!r.failed && now >= left)
				abort(); // readable, yet nothing taken: the loop would spin
			left = now;
		}
	}

	expected_stream want = deframe(f, stream, len, limit);
	if (r.packets != want.packets || want.fails != r.failed)
		abort();
	if (r.failed && !NT_STATUS_EQUAL(r.error, NT_STATUS_INVALID_PARAMETER))
		abort();

	close(sv[1]);
	hpool_free(mem);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool once = [] {
		debug_set_callback(nullptr, quiet);
		return true;
	}();
	(void)once;

	for (const framing &f : framings) {
		for (size_t l = 0; l <= size && l <= 8; l++)
			check_length_fn(f, data, l);
		check_length_fn(f, data, size);
	}
	run_context(data, size);
	return 0;
}
