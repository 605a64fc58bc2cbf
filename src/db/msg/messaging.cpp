// The messaging context: typed messages with a 52-byte header over the
// process's endpoint, dispatched to handlers by type and to read requests
// through their filters.
//
// The header's source is the sender's own claim. The endpoint knows the
// kernel's word for the sender pid, so a message whose source pid differs is
// dropped before anyone sees it: handlers act on the source (MSG_PING
// answers it, MSG_DEBUG changes our levels for it).
#include <climits>
#include <algorithm>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/messaging.h>
#include <korvi/messaging_dgm.h>
#include <korvi/param_accessors.h>
#include <korvi/platform_uid.h>
#include <korvi/platform_user.h>
#include <korvi/status.h>
#include <korvi/util_general.h>

#include "db/msg/ctx_ref.h"
#include "db/msg/internal.h"
#include "db/msg/messaging_internal.h"
#include "db/db_hooks.h"
#include "util/hooks.h"
#include "util/log/debug_internal.h"
#include "hpool/hpool_internal.h"
#include "hpool/sys_alloc.h"
#include "util/blob/byteorder.h"
#include "os/narrow.h"

namespace {

struct messaging_callback {
	messaging_callback *prev, *next;
	uint32_t msg_type;
	messaging_fn fn;
	void *private_data;
	// Deregistered while a dispatch walks the list: skipped, and freed
	// once the outermost dispatch is done with the list.
	bool dead;
};

} // namespace

struct messaging_context {
	struct server_id id;
	struct kloop_context *event_ctx;
	messaging_callback *callbacks;
	// Dispatches running (a handler may run a nested loop): while any
	// runs, deregistration only marks entries dead.
	unsigned dispatch_depth;
	bool have_dead;
	// The innermost running dispatch's flag: a handler or filter may free
	// the context (or what owns it), and the destructor tells the dispatch
	// so that it returns without touching the context again.
	bool *freed_in_dispatch;
	struct kloop_req **new_waiters;
	unsigned num_new_waiters;
	struct kloop_req **waiters;
	unsigned num_waiters;
	void *msg_dgm_ref;
	struct server_id_db *names_db;
	korvi::msg::msg_ctx_ref *refs; // learn of the context's free
};

namespace korvi::msg {

void msg_ctx_ref_attach(msg_ctx_ref *ref, struct messaging_context *msg_ctx)
{
	ref_list_attach(ref, msg_ctx, &msg_ctx->refs);
}

void msg_ctx_ref_detach(msg_ctx_ref *ref)
{
	ref_list_detach(ref, ref->msg_ctx != nullptr ? &ref->msg_ctx->refs : nullptr);
}

void message_hdr_put(uint8_t buf[MESSAGE_HDR_LENGTH], uint32_t msg_type, struct server_id src, struct server_id dst)
{
	server_id_put(buf, dst);
	server_id_put(buf + 24, src);
	store_le32(buf + 48, msg_type);
}

// The header's src is the sender's own claim; only the pid check against
// the socket's credentials in messaging_recv_cb makes it trustworthy.
void message_hdr_get(uint32_t *msg_type, struct server_id *src, struct server_id *dst,
                     const uint8_t buf[MESSAGE_HDR_LENGTH])
{
	server_id_get(dst, buf);
	server_id_get(src, buf + 24);
	*msg_type = load_le32(buf + 48);
}

} // namespace korvi::msg

namespace {

using korvi::msg::message_hdr_get;
using korvi::msg::message_hdr_put;

// Closes and marks -1, so a second call on the same array is harmless.
void close_fd_array(int64_t *fds, size_t num_fds)
{
	for (size_t i = 0; i < num_fds; i++) {
		int fd;
		if (fds[i] != -1 && korvi::narrow_to(fds[i], &fd)) {
			close(fd);
			fds[i] = -1;
		}
	}
}

struct messaging_filtered_read_state {
	struct kloop_context *ev;
	// unwatched: the release of the context forgets the read (its waiter lists) and ends it
	struct messaging_context *msg_ctx;
	void *tevent_handle;
	bool (*filter)(struct messaging_rec *rec, void *private_data);
	void *private_data;
	struct messaging_rec *rec;
};

// A copy the request owns: payload and descriptors in one object tree.
struct messaging_rec *messaging_rec_dup(HPOOL_CTX *mem_ctx, const struct messaging_rec *rec)
{
	auto *r = hpool_zero(mem_ctx, struct messaging_rec);
	if (r == nullptr) {
		return nullptr;
	}
	*r = *rec;
	r->buf.data = nullptr;
	r->fds = nullptr;
	if (rec->buf.length > 0) {
		r->buf.data = static_cast<uint8_t *>(hpool_memdup(r, rec->buf.data, rec->buf.length));
		if (r->buf.data == nullptr) {
			hpool_free(r);
			return nullptr;
		}
	}
	if (rec->num_fds > 0) {
		r->fds = static_cast<int64_t *>(hpool_memdup(r, rec->fds, sizeof(int64_t) * rec->num_fds));
		if (r->fds == nullptr) {
			hpool_free(r);
			return nullptr;
		}
	}
	return r;
}

void unlink_callback(struct messaging_context *msg_ctx, messaging_callback *cb)
{
	if (cb->prev != nullptr) {
		cb->prev->next = cb->next;
	} else {
		msg_ctx->callbacks = cb->next;
	}
	if (cb->next != nullptr) {
		cb->next->prev = cb->prev;
	}
	hpool_free(cb);
}

// Hands rec to every registered handler of its type (handlers never get
// descriptors: they are closed first) and to every waiting read whose
// filter takes it; the descriptors go to the first such read only and are
// closed otherwise, so none leak. The reads complete on a later turn
// (their callbacks are deferred), which keeps the arrays walked here
// stable. A handler may deregister any handler, itself included: no entry
// leaves the list while a dispatch walks it, a deregistered one is only
// skipped, and a handler registered meanwhile (at the head) waits for the
// next message. A handler or filter may free the context itself, or what
// owns it: the dispatch stops there.
void messaging_dispatch_rec(struct messaging_context *msg_ctx, struct messaging_rec *rec)
{
	bool freed = false;
	bool *outer_freed = msg_ctx->freed_in_dispatch;
	// A nested dispatch that saw the context go tells the one it runs in.
	auto context_gone = [&] {
		if (!freed) {
			return false;
		}
		if (outer_freed != nullptr) {
			*outer_freed = true;
		}
		close_fd_array(rec->fds, rec->num_fds);
		return true;
	};
	msg_ctx->freed_in_dispatch = &freed;
	msg_ctx->dispatch_depth++;
	for (messaging_callback *cb = msg_ctx->callbacks; cb != nullptr; cb = cb->next) {
		if (cb->dead || cb->msg_type != rec->msg_type) {
			continue;
		}
		// Handlers never get descriptors.
		close_fd_array(rec->fds, rec->num_fds);
		rec->num_fds = 0;
		cb->fn(msg_ctx, cb->private_data, rec->msg_type, rec->src, &rec->buf);
		if (context_gone()) {
			return;
		}
	}
	msg_ctx->freed_in_dispatch = outer_freed;
	if (--msg_ctx->dispatch_depth == 0 && msg_ctx->have_dead) {
		msg_ctx->have_dead = false;
		messaging_callback *next;
		for (messaging_callback *cb = msg_ctx->callbacks; cb != nullptr; cb = next) {
			next = cb->next;
			if (cb->dead) {
				unlink_callback(msg_ctx, cb);
			}
		}
	}

	if (msg_ctx->num_new_waiters > 0) {
		// counts of live requests, each of which holds memory
		KORVI_BOUND(msg_ctx->num_waiters < INT_MAX);
		KORVI_BOUND(msg_ctx->num_new_waiters < INT_MAX);
		unsigned n = msg_ctx->num_waiters + msg_ctx->num_new_waiters;
		auto *waiters = hpool_realloc(msg_ctx, msg_ctx->waiters, struct kloop_req *, n);
		if (waiters == nullptr) {
			DEBUG(1, ("%s: hpool failed\n", __func__));
			close_fd_array(rec->fds, rec->num_fds);
			return;
		}
		memcpy(waiters + msg_ctx->num_waiters, msg_ctx->new_waiters,
		       sizeof(struct kloop_req *) * msg_ctx->num_new_waiters);
		msg_ctx->waiters = waiters;
		msg_ctx->num_waiters = n;
		msg_ctx->num_new_waiters = 0;
	}

	bool fds_taken = false;
	unsigned i = 0;
	while (i < msg_ctx->num_waiters) {
		struct kloop_req *req = msg_ctx->waiters[i];
		if (req == nullptr) {
			KORVI_BOUND(i < msg_ctx->num_waiters);
			const unsigned after = msg_ctx->num_waiters - i - 1;
			memmove(&msg_ctx->waiters[i], &msg_ctx->waiters[i + 1], sizeof(struct kloop_req *) * after);
			msg_ctx->num_waiters--;
			continue;
		}
		auto *state = kloop_req_data(req, struct messaging_filtered_read_state);
		msg_ctx->freed_in_dispatch = &freed;
		bool taken = state->filter(rec, state->private_data);
		if (context_gone()) {
			return;
		}
		msg_ctx->freed_in_dispatch = outer_freed;
		if (taken) {
			struct messaging_rec copy = *rec;
			if (fds_taken) {
				copy.num_fds = 0;
			}
			state->rec = messaging_rec_dup(state, &copy);
			if (state->rec == nullptr) {
				kloop_req_error(req, ENOMEM);
			} else {
				fds_taken = fds_taken || rec->num_fds > 0;
				kloop_req_done(req);
			}
		}
		i++;
	}
	if (!fds_taken) {
		close_fd_array(rec->fds, rec->num_fds);
	}
}

// The datagram layer's delivery: a message whose header pid differs from
// the sender the kernel reported is dropped with its descriptors. The
// payload is read in place and valid only during dispatch; descriptors
// taken are marked -1 in fds so that no other context of the process
// closes or receives them again.
void messaging_recv_cb(const uint8_t *msg, size_t msg_len, int *fds, size_t num_fds, void *private_data)
{
	auto *msg_ctx = static_cast<struct messaging_context *>(private_data);
	auto drop = [&] {
		for (size_t i = 0; i < num_fds; i++) {
			if (fds[i] != -1) {
				close(fds[i]);
				fds[i] = -1;
			}
		}
	};
	if (msg_len < MESSAGE_HDR_LENGTH) {
		DEBUG(1, ("message too short: %zu\n", msg_len));
		drop();
		return;
	}
	if (num_fds > UNIX_MSG_MAX_FDS) {
		DEBUG(1, ("too many fds: %zu\n", num_fds));
		drop();
		return;
	}
	struct messaging_rec rec = {};
	uint32_t msg_type = 0;
	message_hdr_get(&msg_type, &rec.src, &rec.dest, msg);
	rec.msg_type = (enum messaging_type)msg_type;
	pid_t sender = korvi::msg::messaging_dgm_sender_pid();
	if (rec.src.pid != (uint64_t)(int64_t)sender) {
		DEBUG(1, ("dropping message 0x%x from pid %d claiming pid %llu\n", (unsigned)rec.msg_type, (int)sender,
		          (unsigned long long)rec.src.pid));
		drop();
		return;
	}
	int64_t fds64[UNIX_MSG_MAX_FDS];
	for (size_t i = 0; i < num_fds; i++) {
		fds64[i] = fds[i];
		fds[i] = -1; // ours now; no other context of the process gets it
	}
	rec.msg_version = 2;
	rec.buf.data = const_cast<uint8_t *>(msg) + MESSAGE_HDR_LENGTH;
	rec.buf.length = msg_len - MESSAGE_HDR_LENGTH;
	rec.num_fds = (uint8_t)num_fds;
	rec.fds = fds64;
	struct server_id_buf idbuf;
	DEBUG(10, ("%s: Received message 0x%x len %zu (num_fds:%u) from %s\n", __func__, (unsigned)rec.msg_type,
	           rec.buf.length, (unsigned)num_fds, server_id_str_buf(rec.src, &idbuf)));
	messaging_dispatch_rec(msg_ctx, &rec);
}

void ping_message(struct messaging_context *msg_ctx, void *, uint32_t, struct server_id src, DATA_BLOB *data)
{
	struct server_id_buf idbuf;
	DEBUG(1, ("INFO: Received PING message from PID %s [%.*s]\n", server_id_str_buf(src, &idbuf), (int)std::min<size_t>(data->length, INT_MAX),
	          data->data != nullptr ? (const char *)data->data : ""));
	messaging_send(msg_ctx, src, MSG_PONG, data);
}

// Read requests may outlive the context (they hang off their callers'
// contexts): they are cut loose so that their later cleanup does not
// touch the freed waiter arrays, and end with EPIPE, their callbacks
// (deferred, as always) running from the loop.
void forget_waiter(struct kloop_req **slot)
{
	struct kloop_req *req = *slot;
	if (req == nullptr) {
		return;
	}
	*slot = nullptr;
	kloop_req_set_cleanup_fn(req, nullptr);
	kloop_req_data(req, struct messaging_filtered_read_state)->msg_ctx = nullptr;
	if (kloop_req_is_in_progress(req)) {
		kloop_req_error(req, EPIPE);
	}
}

int messaging_context_destructor(struct messaging_context *ctx)
{
	if (ctx->freed_in_dispatch != nullptr) {
		*ctx->freed_in_dispatch = true;
	}
	korvi::msg::ref_list_clear(&ctx->refs);
	for (unsigned i = 0; i < ctx->num_new_waiters; i++) {
		forget_waiter(&ctx->new_waiters[i]);
	}
	for (unsigned i = 0; i < ctx->num_waiters; i++) {
		forget_waiter(&ctx->waiters[i]);
	}
	return 0;
}

// Binds the context to the process's datagram endpoint (shared by all
// contexts of the process through a reference); 0 or an errno value,
// ENOMEM when the paths cannot be formatted.
int take_endpoint(struct messaging_context *ctx)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return ENOMEM;
	}
	char *lck = hpool_asprintf(frame, "%s/msg.lock", lp_lock_directory());
	char *priv = hpool_asprintf(frame, "%s/msg.sock", lp_private_dir());
	int ret = ENOMEM;
	if (lck != nullptr && priv != nullptr) {
		ctx->msg_dgm_ref = messaging_dgm_ref(ctx, ctx->event_ctx, &ctx->id.unique_id, priv, lck,
		                                     messaging_recv_cb, ctx, &ret);
		if (ctx->msg_dgm_ref != nullptr) {
			ret = 0;
		}
	}
	hpool_free(frame);
	return ret;
}

// The debug layer's view of messaging.
void debug_trampoline(struct messaging_context *msg_ctx, void *private_data, uint32_t, struct server_id src,
                      DATA_BLOB *data)
{
	auto fn = reinterpret_cast<korvi::util::log::debug_msg_handler>(private_data);
	fn(msg_ctx, &src, data);
}

void debug_register_handler(struct messaging_context *msg_ctx, uint32_t msg_type,
                            korvi::util::log::debug_msg_handler handler)
{
	messaging_register(msg_ctx, reinterpret_cast<void *>(handler), msg_type, debug_trampoline);
}

uint32_t debug_sender_pid(const void *sender)
{
	// Only the debug line shows it: the low half of the id is enough there.
	return korvi::low_bits<uint32_t>(static_cast<const struct server_id *>(sender)->pid);
}

void debug_sender_text(const void *sender, char *buf, size_t buflen)
{
	struct server_id_buf idbuf;
	snprintf(buf, buflen, "%s", server_id_str_buf(*static_cast<const struct server_id *>(sender), &idbuf));
}

void debug_send(struct messaging_context *msg_ctx, const void *dest, uint32_t msg_type, const uint8_t *buf, size_t len)
{
	messaging_send_buf(msg_ctx, *static_cast<const struct server_id *>(dest), msg_type, buf, len);
}

constexpr korvi::util::log::messaging_ops debug_ops = {debug_register_handler, debug_sender_pid, debug_sender_text,
                                                       debug_send};
[[maybe_unused]] const bool debug_ops_installed = (korvi::util::log::set_messaging_ops(&debug_ops), true);

struct messaging_context *messaging_init_hook(void *mem_ctx, struct kloop_context *ev)
{
	return messaging_init(mem_ctx, ev);
}

} // namespace

KORVI_INSTALL_HOOK(messaging_init, messaging_init_hook)
KORVI_INSTALL_HOOK(messaging_send_buf, messaging_send_buf)

struct messaging_context *messaging_init(HPOOL_CTX *mem_ctx, struct kloop_context *ev) noexcept
{
	auto *ctx = hpool_zero(mem_ctx, struct messaging_context);
	if (ctx == nullptr) {
		return nullptr;
	}
	ctx->id.pid = (uint64_t)getpid();
	ctx->id.vnn = NONCLUSTER_VNN;
	ctx->event_ctx = ev;
	sec_init();

	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		hpool_free(ctx);
		return nullptr;
	}
	char *lck = hpool_asprintf(frame, "%s/msg.lock", lp_lock_directory());
	char *priv = hpool_asprintf(frame, "%s/msg.sock", lp_private_dir());
	bool ok = lck != nullptr && priv != nullptr;
	if (ok && !directory_create_or_exist_strict(lck, sec_initial_uid(), 0755)) {
		DEBUG(10, ("%s: Could not create lock directory: %s\n", __func__, strerror(errno)));
		ok = false;
	}
	if (ok && !directory_create_or_exist_strict(priv, sec_initial_uid(), 0700)) {
		DEBUG(10, ("%s: Could not create msg directory: %s\n", __func__, strerror(errno)));
		ok = false;
	}
	hpool_free(frame);
	if (!ok) {
		hpool_free(ctx);
		return nullptr;
	}
	int ret = take_endpoint(ctx);
	if (ret != 0) {
		DEBUG(2, ("messaging_dgm_ref failed: %s\n", strerror(ret)));
		hpool_free(ctx);
		return nullptr;
	}
	hpool_set_destructor(ctx, messaging_context_destructor);
	if (lp_clustering()) {
		// No clustered messaging exists, so a clustered setup cannot start.
		DEBUG(2, ("messaging_gkvfd_init failed: %s\n", strerror(ENOSYS)));
		hpool_free(ctx);
		return nullptr;
	}
	ctx->id.vnn = korvi::msg::my_vnn();
	ctx->names_db = server_id_db_init(ctx, ctx->id, lp_lock_directory(), 0, 0x801);
	if (ctx->names_db == nullptr) {
		DEBUG(10, ("%s: server_id_db_init failed\n", __func__));
		hpool_free(ctx);
		return nullptr;
	}
	if (!NT_STATUS_IS_OK(messaging_register(ctx, nullptr, MSG_PING, ping_message))) {
		hpool_free(ctx);
		return nullptr;
	}
	// MSG_REQ_POOL_USAGE stays off: its report shows the first bytes of
	// every string chunk, secrets included.
	korvi::msg::register_builtin_handlers(ctx);
	debug_register_msgs(ctx);
	return ctx;
}

NTSTATUS messaging_reinit(struct messaging_context *msg_ctx) noexcept
{
	if (msg_ctx->msg_dgm_ref != nullptr) {
		hpool_free(msg_ctx->msg_dgm_ref);
		msg_ctx->msg_dgm_ref = nullptr;
	}
	msg_ctx->id = server_id{(uint64_t)getpid(), 0, msg_ctx->id.vnn, 0};
	int ret = take_endpoint(msg_ctx);
	if (ret != 0) {
		DEBUG(2, ("messaging_dgm_ref failed: %s\n", strerror(ret)));
		return map_nt_error_from_unix(ret);
	}
	if (lp_clustering()) {
		DEBUG(1, ("messaging_gkvfd_init failed: %s\n", strerror(ENOSYS)));
		return map_nt_error_from_unix(ENOSYS);
	}
	if (msg_ctx->names_db != nullptr) {
		server_id_db_reinit(msg_ctx->names_db, msg_ctx->id);
	}
	return NT_STATUS_OK;
}

NTSTATUS messaging_register(struct messaging_context *msg_ctx, void *private_data, uint32_t msg_type,
                            messaging_fn fn) noexcept
{
	for (messaging_callback *cb = msg_ctx->callbacks; cb != nullptr; cb = cb->next) {
		if (!cb->dead && cb->msg_type == msg_type && cb->private_data == private_data) {
			DEBUG(5, ("Overriding messaging pointer for type %u - private_data=%p\n", (unsigned)msg_type,
			          private_data));
			cb->fn = fn;
			return NT_STATUS_OK;
		}
	}
	auto *cb = hpool_zero(msg_ctx, messaging_callback);
	if (cb == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	cb->msg_type = msg_type;
	cb->fn = fn;
	cb->private_data = private_data;
	cb->next = msg_ctx->callbacks;
	if (msg_ctx->callbacks != nullptr) {
		msg_ctx->callbacks->prev = cb;
	}
	msg_ctx->callbacks = cb;
	DEBUG(5, ("Registering messaging pointer for type %u - private_data=%p\n", (unsigned)msg_type, private_data));
	return NT_STATUS_OK;
}

void messaging_deregister(struct messaging_context *msg_ctx, uint32_t msg_type, void *private_data) noexcept
{
	messaging_callback *next;
	for (messaging_callback *cb = msg_ctx->callbacks; cb != nullptr; cb = next) {
		next = cb->next;
		if (cb->dead || cb->msg_type != msg_type || cb->private_data != private_data) {
			continue;
		}
		DEBUG(5, ("Deregistering messaging pointer for type %u - private_data=%p\n", (unsigned)msg_type,
		          private_data));
		if (msg_ctx->dispatch_depth > 0) {
			cb->dead = true;
			msg_ctx->have_dead = true;
			continue;
		}
		unlink_callback(msg_ctx, cb);
	}
}

int messaging_send_iov_from(struct messaging_context *msg_ctx, struct server_id src, struct server_id dst,
                            uint32_t msg_type, const struct iovec *iov, int iovlen, const int *fds,
                            size_t num_fds) noexcept
{
	if (server_id_is_disconnected(&dst) || num_fds > UNIX_MSG_MAX_FDS || iovlen < 0) {
		return EINVAL;
	}
	if (dst.vnn != msg_ctx->id.vnn) {
		// No clustered back-end: nothing reaches another node.
		return ENOSYS;
	}
	// A pid no process can have reaches none; cut, it would reach another.
	pid_t pid = 0;
	if (!korvi::narrow_to(dst.pid, &pid)) {
		return ENOENT;
	}
	uint8_t hdr[MESSAGE_HDR_LENGTH];
	message_hdr_put(hdr, msg_type, src, dst);
	struct iovec stack_iov[8];
	struct iovec *out = stack_iov;
	if ((size_t)iovlen + 1 > sizeof(stack_iov) / sizeof(stack_iov[0])) {
		out = static_cast<struct iovec *>(korvi::sys_malloc(((size_t)iovlen + 1) * sizeof(struct iovec)));
		if (out == nullptr) {
			return ENOMEM;
		}
	}
	out[0] = {hdr, sizeof(hdr)};
	if (iovlen > 0) {
		memcpy(&out[1], iov, sizeof(struct iovec) * (size_t)iovlen);
	}
	become_root();
	int ret = messaging_dgm_send(pid, out, iovlen + 1, fds, num_fds);
	unbecome_root();
	if (out != stack_iov) {
		free(out);
	}
	return ret == ECONNREFUSED ? ENOENT : ret;
}

NTSTATUS messaging_send_iov(struct messaging_context *msg_ctx, struct server_id dst, uint32_t msg_type,
                            const struct iovec *iov, int iovlen, const int *fds, size_t num_fds) noexcept
{
	int ret = messaging_send_iov_from(msg_ctx, msg_ctx->id, dst, msg_type, iov, iovlen, fds, num_fds);
	return ret == 0 ? NT_STATUS_OK : map_nt_error_from_unix(ret);
}

NTSTATUS messaging_send(struct messaging_context *msg_ctx, struct server_id server, uint32_t msg_type,
                        const DATA_BLOB *data) noexcept
{
	struct iovec iov = {data != nullptr ? data->data : nullptr, data != nullptr ? data->length : 0};
	return messaging_send_iov(msg_ctx, server, msg_type, &iov, 1, nullptr, 0);
}

NTSTATUS messaging_send_buf(struct messaging_context *msg_ctx, struct server_id server, uint32_t msg_type,
                            const uint8_t *buf, size_t len) noexcept
{
	DATA_BLOB blob = {const_cast<uint8_t *>(buf), len};
	return messaging_send(msg_ctx, server, msg_type, &blob);
}

// ---- read requests ----

namespace {

// Leaves the request's waiter slot empty rather than compacting the array,
// since this may run from a callback of the dispatch walking it.
void filtered_read_cleanup(struct kloop_req *req, enum kloop_req_state)
{
	auto *state = kloop_req_data(req, struct messaging_filtered_read_state);
	struct messaging_context *msg_ctx = state->msg_ctx;
	kloop_req_set_cleanup_fn(req, nullptr);
	if (state->tevent_handle != nullptr) {
		hpool_free(state->tevent_handle);
		state->tevent_handle = nullptr;
	}
	if (msg_ctx == nullptr) {
		return;
	}
	for (unsigned i = 0; i < msg_ctx->num_waiters; i++) {
		if (msg_ctx->waiters[i] == req) {
			msg_ctx->waiters[i] = nullptr; // the next dispatch removes the slot
			return;
		}
	}
	for (unsigned i = 0; i < msg_ctx->num_new_waiters; i++) {
		if (msg_ctx->new_waiters[i] == req) {
			msg_ctx->new_waiters[i] = nullptr;
			return;
		}
	}
}

} // namespace

struct kloop_req *messaging_filtered_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                               struct messaging_context *msg_ctx,
                                               bool (*filter)(struct messaging_rec *rec, void *private_data),
                                               void *private_data) noexcept
{
	struct messaging_filtered_read_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct messaging_filtered_read_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->msg_ctx = msg_ctx;
	state->filter = filter;
	state->private_data = private_data;
	// Never complete from inside dispatch: the caller's callback could
	// free what dispatch walks.
	kloop_req_defer_callback(req, ev);
	state->tevent_handle = messaging_dgm_register_kloop_context(state, ev);
	if (kloop_req_nomem(state->tevent_handle, req)) {
		return kloop_req_post(req, ev);
	}
	unsigned n = msg_ctx->num_new_waiters;
	KORVI_BOUND(n < INT_MAX); // a count of live requests, each of which holds memory
	if (n == 0 || hpool_array_length(msg_ctx->new_waiters) <= n) {
		auto *w = hpool_realloc(msg_ctx, msg_ctx->new_waiters, struct kloop_req *, n + 1);
		if (kloop_req_nomem(w, req)) {
			return kloop_req_post(req, ev);
		}
		msg_ctx->new_waiters = w;
	}
	msg_ctx->new_waiters[n] = req;
	msg_ctx->num_new_waiters = n + 1;
	kloop_req_set_cleanup_fn(req, filtered_read_cleanup);
	return req;
}

int messaging_filtered_read_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct messaging_rec **presult) noexcept
{
	auto *state = kloop_req_data(req, struct messaging_filtered_read_state);
	int err;
	if (kloop_req_is_unix_error(req, &err)) {
		kloop_req_received(req);
		return err;
	}
	if (presult != nullptr) {
		*presult = hpool_move(mem_ctx, &state->rec);
	}
	kloop_req_received(req);
	return 0;
}

namespace {

struct messaging_read_state {
	uint32_t msg_type;
	struct messaging_rec *rec;
};

bool read_filter(struct messaging_rec *rec, void *private_data)
{
	auto *state = static_cast<messaging_read_state *>(private_data);
	return rec->num_fds == 0 && rec->msg_type == state->msg_type;
}

void read_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, messaging_read_state);
	int ret = messaging_filtered_read_recv(subreq, state, &state->rec);
	hpool_free(subreq);
	if (ret != 0) {
		kloop_req_error(req, ret);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *messaging_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct messaging_context *msg,
                                      uint32_t msg_type) noexcept
{
	messaging_read_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, messaging_read_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->msg_type = msg_type;
	struct kloop_req *subreq = messaging_filtered_read_send(state, ev, msg, read_filter, state);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, read_done, req);
	return req;
}

int messaging_read_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct messaging_rec **presult) noexcept
{
	auto *state = kloop_req_data(req, messaging_read_state);
	int err;
	if (kloop_req_is_unix_error(req, &err)) {
		kloop_req_received(req);
		return err;
	}
	if (presult != nullptr) {
		*presult = hpool_move(mem_ctx, &state->rec);
	}
	kloop_req_received(req);
	return 0;
}

namespace {

struct messaging_handler_state {
	struct kloop_context *ev;
	// unwatched: used only after its read succeeded; the release of the context ends the read
	struct messaging_context *msg_ctx;
	uint32_t msg_type;
	bool (*handler)(struct messaging_context *msg_ctx, struct messaging_rec **rec, void *private_data);
	void *private_data;
	struct kloop_req *subreq;
};

// One message for the handler, which may steal it through its rec
// argument; the handler's false ends the request. Out of memory for the
// next read ends it too, the message then not handled.
void handler_got_msg(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, messaging_handler_state);
	struct messaging_rec *rec = nullptr;
	int ret = messaging_read_recv(subreq, state, &rec);
	hpool_free(subreq);
	state->subreq = nullptr;
	if (ret != 0) {
		kloop_req_error(req, ret);
		return;
	}
	// The next read first, so nothing sent meanwhile is missed.
	state->subreq = messaging_read_send(state, state->ev, state->msg_ctx, state->msg_type);
	if (kloop_req_nomem(state->subreq, req)) {
		hpool_free(rec);
		return;
	}
	kloop_req_set_callback(state->subreq, handler_got_msg, req);
	bool more = state->handler(state->msg_ctx, &rec, state->private_data);
	hpool_free(rec);
	if (!more) {
		hpool_free(state->subreq);
		state->subreq = nullptr;
		kloop_req_done(req);
	}
}

} // namespace

struct kloop_req *messaging_handler_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                         struct messaging_context *msg_ctx, uint32_t msg_type,
                                         bool (*handler)(struct messaging_context *msg_ctx, struct messaging_rec **rec,
                                                         void *private_data),
                                         void *private_data) noexcept
{
	messaging_handler_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, messaging_handler_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->msg_ctx = msg_ctx;
	state->msg_type = msg_type;
	state->handler = handler;
	state->private_data = private_data;
	state->subreq = messaging_read_send(state, ev, msg_ctx, msg_type);
	if (kloop_req_nomem(state->subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(state->subreq, handler_got_msg, req);
	return req;
}

int messaging_handler_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_unix(req);
}

int messaging_cleanup(struct messaging_context *, pid_t pid) noexcept
{
	return pid == 0 ? messaging_dgm_wipe() : messaging_dgm_cleanup(pid);
}

struct server_id messaging_server_id(const struct messaging_context *msg_ctx) noexcept
{
	return msg_ctx->id;
}

struct kloop_context *messaging_kloop_context(struct messaging_context *msg_ctx) noexcept
{
	return msg_ctx->event_ctx;
}

struct server_id_db *messaging_names_db(struct messaging_context *msg_ctx) noexcept
{
	return msg_ctx->names_db;
}
