// Datagrams from other processes: the fragment layer's reassembly with its
// limits, then the 52-byte message header and, for MSG_IRPC, the irpc
// header. Input: records of {u8 flags, u16 length, bytes}; flags bit 0 makes
// the kernel's sender pid differ from ours.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include <korvi/imessaging.h>
#include <korvi/messaging.h>
#include <korvi/messaging_dgm.h>
#include <korvi/unix_msg.h>

#include "db/msg/internal.h"
#include "db/msg/messaging_internal.h"

namespace {

void on_msg(struct unix_msg_context *, uint8_t *msg, size_t len, int *, size_t, void *)
{
	if (len < MESSAGE_HDR_LENGTH) {
		return;
	}
	uint32_t type;
	struct server_id src, dst;
	korvi::msg::message_hdr_get(&type, &src, &dst, msg);
	if (type != MSG_IRPC) {
		return;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	DATA_BLOB b = {msg + MESSAGE_HDR_LENGTH, len - MESSAGE_HDR_LENGTH};
	struct ndr_pull *pull = ndr_pull_init_blob(&b, mem);
	if (pull != nullptr) {
		pull->flags |= NDR_FLAG_REF_ALLOC;
		struct irpc_header h;
		memset(&h, 0, sizeof(h));
		(void)ndr_pull_irpc_header(pull, NDR_SCALARS | NDR_BUFFERS, &h);
	}
	hpool_free(mem);
}

struct poll_watch *no_watch(const struct poll_funcs *, int, short, void (*)(struct poll_watch *, int, short, void *),
                            void *)
{
	return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static struct poll_funcs funcs = {no_watch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	struct unix_msg_context *ctx = nullptr;
	if (unix_msg_init(nullptr, &funcs, 1024, on_msg, nullptr, &ctx) != 0) {
		return 0;
	}
	pid_t me = getpid();
	size_t off = 0;
	std::vector<uint8_t> dgram;
	while (off + 3 <= size) {
		uint8_t flags = data[off];
		size_t len = (size_t)data[off + 1] | (size_t)data[off + 2] << 8;
		off += 3;
		if (len > size - off) {
			len = size - off;
		}
		dgram.assign(data + off, data + off + len);
		off += len;
		// The sender pid field of a fragment is ours unless told otherwise,
		// so that reassembly is reached.
		if (dgram.size() >= 20 && (flags & 2) == 0) {
			int32_t pid = me;
			memcpy(&dgram[12], &pid, 4);
		}
		korvi::msg::unix_msg_feed(ctx, dgram.data(), dgram.size(), (flags & 1) ? me + 1 : me);
	}
	unix_msg_free(ctx);
	return 0;
}
