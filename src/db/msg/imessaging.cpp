// Internal messaging and internal RPC.
//
// Both messaging flavours share the process's endpoint; like the messaging
// context, a message whose source pid is not the kernel's sender pid is
// dropped. An irpc reply must come from the process the call went to: call
// ids are small and guessable, so matching by id alone would let any local
// process answer for another.
#include <climits>
#include <algorithm>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/imessaging.h>
#include <korvi/kloop.h>
#include <korvi/messaging.h>
#include <korvi/messaging_dgm.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/platform_user.h>
#include <korvi/status.h>
#include <korvi/util_general.h>
#include <korvi/util_genrand.h>
#include <korvi/util_idtree.h>
#include <korvi/util_time.h>

#include "db/msg/ctx_ref.h"
#include "db/msg/internal.h"
#include "db/msg/irpc_internal.h"
#include "db/msg/messaging_internal.h"
#include "os/narrow.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

namespace {

// One registered handler. Entries for ordinary types sit in a list per type; an entry for a
// temporary type stands alone in the id tree with null links.
struct dispatch_fn {
	dispatch_fn *prev, *next;
	uint32_t msg_type;
	void *private_data;
	msg_callback_t fn;
	// Deregistered while a dispatch walks the list: skipped, and freed
	// once the outermost dispatch is done.
	bool dead;
};

} // namespace

// An outstanding call: the context's free ends it.
struct irpc_request {
	irpc_request *prev, *next;
	struct imessaging_context *msg_ctx; // null once the context is gone
	// Key of the call in the context's idr and the number a reply must carry. It is -1 while the
	// call has no id.
	int callid;
	// Where the call was sent. irpc_handler_reply drops a reply whose sender differs from it.
	struct server_id dest;
	void (*incoming)(struct irpc_request *irpc, struct irpc_message *m);
	void *incoming_private;
	struct kloop_req *req;
	// The loop in which the request's callback is to run when the context's free ends the call.
	struct kloop_context *ev;
};

// One procedure this context answers, found by interface uuid, version and call number.
// irpc_register keeps a single entry per table and call number.
struct irpc_list {
	irpc_list *prev, *next;
	struct GUID uuid;
	const struct ndr_interface_table *table;
	int callnum;
	irpc_function_t fn;
	void *private_data;
};

struct imessaging_context {
	imessaging_context *prev, *next;
	struct server_id server_id;
	const char *sock_dir;
	const char *lock_dir;
	// Array of list heads indexed by message type, with num_types slots. Slots without a handler
	// are null.
	dispatch_fn **dispatch;
	uint32_t num_types;
	// Handlers of the types from MSG_TMP_BASE up, which would make the array needlessly large.
	struct idr_context *dispatch_tree;
	irpc_list *irpc_list_head;
	struct idr_context *idr; // outstanding calls by call id
	struct server_id_db *names;
	struct timeval start_time;
	void *msg_dgm_ref;
	// Dispatches running (a handler may run a nested loop): while any
	// runs, deregistration of a listed type only marks the entry dead.
	unsigned dispatch_depth;
	bool have_dead;
	// The innermost running dispatch's flag: a handler may free the
	// context, and the destructor tells the dispatch to touch it no more.
	bool *freed_in_dispatch;
	// What points at the context from outside it: each learns of its free.
	irpc_request *calls;
	korvi::msg::irpc_ctx_ref *refs;
};

namespace {

// The unique_id is not compared, so a message written for an earlier holder of the same pid, task
// and node still matches. The second case lets a message to task 0 reach a context whose own pid
// is 0.
bool dest_is_me(const struct imessaging_context *msg, const struct server_id &dst)
{
	if (dst.pid == msg->server_id.pid && dst.task_id == msg->server_id.task_id && dst.vnn == msg->server_id.vnn) {
		return true;
	}
	return dst.task_id == 0 && msg->server_id.pid == 0;
}

// Declared early because imessaging_init registers it, ahead of the irpc code that defines it.
void irpc_handler(struct imessaging_context *msg_ctx, void *, uint32_t, struct server_id src, DATA_BLOB *packet);

// Only for entries listed in the dispatch array: without a predecessor, the head at d->msg_type is
// rewritten, which would be wrong for a temporary type. Callers make sure no dispatch is walking
// the list.
void unlink_dispatch(struct imessaging_context *msg, dispatch_fn *d)
{
	if (d->prev != nullptr) {
		d->prev->next = d->next;
	} else {
		msg->dispatch[d->msg_type] = d->next;
	}
	if (d->next != nullptr) {
		d->next->prev = d->prev;
	}
	hpool_free(d);
}

// Entry point for each datagram of the endpoint. It checks length, sender and destination in that
// order, then passes the rest of the message to the handlers registered for its type. A message
// that fails a check is dropped without an answer.
void imessaging_recv_cb(const uint8_t *buf, size_t buf_len, int *, size_t, void *private_data)
{
	auto *msg = static_cast<struct imessaging_context *>(private_data);
	if (buf_len < MESSAGE_HDR_LENGTH) {
		return;
	}
	uint32_t msg_type;
	struct server_id src, dst;
	korvi::msg::message_hdr_get(&msg_type, &src, &dst, buf);
	pid_t sender = korvi::msg::messaging_dgm_sender_pid();
	// Compared in 64 bits, so a claimed pid is not cut to fit: with a sender of 1234, a claimed
	// 4294968530 (2^32 + 1234) does not match.
	if (src.pid != (uint64_t)(int64_t)sender) {
		DEBUG(1, ("dropping message 0x%x from pid %d claiming pid %llu\n", (unsigned)msg_type, (int)sender,
		          (unsigned long long)src.pid));
		return;
	}
	struct server_id_buf b1, b2;
	if (!dest_is_me(msg, dst)) {
		DEBUG(10, ("%s: Ignoring type=0x%x dst %s, I am %s, \n", __func__, (unsigned)msg_type,
		           server_id_str_buf(dst, &b1), server_id_str_buf(msg->server_id, &b2)));
		return;
	}
	DEBUG(10, ("%s: dst %s matches my id: %s, type=0x%x\n", __func__, server_id_str_buf(dst, &b1),
	           server_id_str_buf(msg->server_id, &b2), (unsigned)msg_type));
	dispatch_fn *d = nullptr;
	// The same split as at registration: temporary types are in the tree, the others in the array.
	// An unknown type leaves d null and the loop below does nothing.
	if (msg_type >= MSG_TMP_BASE) {
		d = static_cast<dispatch_fn *>(idr_find(msg->dispatch_tree, (int)msg_type));
	} else if (msg_type < msg->num_types) {
		d = msg->dispatch[msg_type];
	}
	// Points into the receive buffer without copying. A handler that needs the bytes after it
	// returns has to copy them.
	DATA_BLOB data = {const_cast<uint8_t *>(buf) + MESSAGE_HDR_LENGTH, buf_len - MESSAGE_HDR_LENGTH};
	// A handler may deregister any handler of the type (dead entries stay
	// listed until the outermost dispatch ends, so the walk's next entry
	// is never freed under it), register one (at the head: it waits for
	// the next message) or free the context, which ends the walk there.
	// A temporary type has one entry, whose free leaves nothing to walk.
	bool freed = false;
	bool *outer_freed = msg->freed_in_dispatch;
	// Each dispatch puts its own flag in the context and remembers the one before. If a handler in
	// a nested dispatch frees the context, the destructor sets the inner flag, the inner dispatch
	// sets the outer one, and both return without touching msg again.
	msg->freed_in_dispatch = &freed;
	msg->dispatch_depth++;
	dispatch_fn *next;
	for (; d != nullptr; d = next) {
		next = d->next;
		if (d->dead) {
			continue;
		}
		d->fn(msg, d->private_data, msg_type, src, &data);
		if (freed) {
			if (outer_freed != nullptr) {
				*outer_freed = true;
			}
			return;
		}
	}
	msg->freed_in_dispatch = outer_freed;
	// Dead entries are swept only when the outermost dispatch ends, since an outer walk may still
	// stand on one. The sweep covers all types because a handler may have deregistered a type
	// other than its own.
	if (--msg->dispatch_depth == 0 && msg->have_dead) {
		msg->have_dead = false;
		for (uint32_t t = 0; t < msg->num_types; t++) {
			for (dispatch_fn *e = msg->dispatch[t]; e != nullptr; e = next) {
				next = e->next;
				if (e->dead) {
					unlink_dispatch(msg, e);
				}
			}
		}
	}
}

// Answers with the payload it was sent. The payload need not end in a zero byte, so the log prints
// it with an explicit length, held to INT_MAX because a printf precision is an int.
void ping_message(struct imessaging_context *msg, void *, uint32_t, struct server_id src, DATA_BLOB *data)
{
	struct server_id_buf idbuf;
	DEBUG(1, ("INFO: Received PING message from server %s [%.*s]\n", server_id_str_buf(src, &idbuf),
	          (int)std::min<size_t>(data->length, INT_MAX), data->data != nullptr ? (const char *)data->data : ""));
	imessaging_send(msg, src, MSG_PONG, data);
}

// Replies with the moment the context was set up, not with a duration; the caller works out the
// elapsed time.
NTSTATUS serve_uptime(struct irpc_message *msg, void *r)
{
	auto *u = static_cast<struct irpc_uptime *>(r);
	*u->out.start_time = timeval_to_nttime(&msg->msg_ctx->start_time);
	return NT_STATUS_OK;
}

// Whatever outlives the context learns it is gone: a running dispatch
// stops, an outstanding call ends (in a later turn of its loop) with
// NT_STATUS_CONNECTION_DISCONNECTED, a binding handle is disconnected.
int imessaging_context_destructor(struct imessaging_context *msg)
{
	if (msg->freed_in_dispatch != nullptr) {
		*msg->freed_in_dispatch = true;
	}
	// Each call is unlinked and its msg_ctx set to null before its request is ended, so
	// irpc_request_destructor, run later, returns at once and does not reach into the freed
	// context or its id tree.
	while (irpc_request *irpc = msg->calls) {
		msg->calls = irpc->next;
		irpc->prev = irpc->next = nullptr;
		irpc->msg_ctx = nullptr;
		irpc->callid = -1;
		if (kloop_req_is_in_progress(irpc->req)) {
			// Must come before the error is set. Without it the caller's callback could run in the
			// middle of this destructor, while the context is half taken down.
			kloop_req_defer_callback(irpc->req, irpc->ev);
			kloop_req_nterror(irpc->req, NT_STATUS_CONNECTION_DISCONNECTED);
		}
	}
	korvi::msg::ref_list_clear(&msg->refs);
	imessaging_cleanup(msg);
	return 0;
}

} // namespace

// Returns a context that already answers ping, irpc and the uptime call, or null. The steps after
// the allocation only record failure in ok, so there is a single place that frees.
struct imessaging_context *imessaging_init(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                           struct server_id server_id, struct kloop_context *ev,
                                           bool auto_remove) noexcept
{
	if (ev == nullptr) {
		return nullptr;
	}
	auto *msg = hpool_zero(mem_ctx, struct imessaging_context);
	if (msg == nullptr) {
		return nullptr;
	}
	// Without a loadparm context the process-wide settings are used for both directories.
	const char *lock_dir = lp_ctx != nullptr ? lpcfg_lock_directory(lp_ctx) : lp_lock_directory();
	const char *priv_dir = lp_ctx != nullptr ? lpcfg_private_dir(lp_ctx) : lp_private_dir();
	msg->sock_dir = hpool_asprintf(msg, "%s/msg.sock", priv_dir);
	msg->lock_dir = hpool_asprintf(msg, "%s/msg.lock", lock_dir);
	int err = ENOMEM;
	bool ok = msg->sock_dir != nullptr && msg->lock_dir != nullptr &&
	          directory_create_or_exist_strict(msg->sock_dir, geteuid(), 0700) &&
	          directory_create_or_exist_strict(msg->lock_dir, geteuid(), 0755);
	if (ok) {
		// Gets the address of unique_id in the local server_id. The id is copied into the context
		// only afterwards, so a value written through that pointer ends up in the context and in
		// the name database.
		msg->msg_dgm_ref = messaging_dgm_ref(msg, ev, &server_id.unique_id, msg->sock_dir, msg->lock_dir,
		                                     imessaging_recv_cb, msg, &err);
		ok = msg->msg_dgm_ref != nullptr;
		if (!ok) {
			DEBUG(2, ("messaging_dgm_ref failed: %s\n", strerror(err)));
		}
	}
	if (ok) {
		msg->server_id = server_id;
		msg->dispatch_tree = idr_init(msg);
		msg->idr = idr_init(msg);
		msg->start_time = timeval_current();
		int kvf_flags = 0x801;
		if (lp_ctx != nullptr) {
			kvf_flags = lpcfg_kvf_flags(lp_ctx, kvf_flags);
		}
		msg->names = server_id_db_init(msg, server_id, lock_dir, 0, kvf_flags);
		ok = msg->dispatch_tree != nullptr && msg->idr != nullptr && msg->names != nullptr;
	}
	// Installed with or without auto_remove: the cleanup itself has
	// nothing to do, but what refers to the context must hear of its free.
	(void)auto_remove;
	// Set before the failure check, so it also runs on a half-built context. That works because
	// the context was zeroed: no calls, no references and no running dispatch.
	hpool_set_destructor(msg, imessaging_context_destructor);
	// The leading ok keeps the registrations from running when an earlier step failed, as then the
	// dispatch and call id trees may not exist.
	ok = ok && NT_STATUS_IS_OK(imessaging_register(msg, nullptr, MSG_PING, ping_message)) &&
	     NT_STATUS_IS_OK(imessaging_register(msg, nullptr, MSG_IRPC, irpc_handler)) &&
	     NT_STATUS_IS_OK(irpc_register(msg, &ndr_table_irpc, NDR_IRPC_UPTIME, serve_uptime, msg));
	// MSG_REQ_POOL_USAGE stays off: its report shows the first bytes of
	// every string chunk, secrets included.
	if (!ok) {
		hpool_free(msg);
		return nullptr;
	}
	return msg;
}

struct imessaging_context *imessaging_client_init(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                  struct kloop_context *ev) noexcept
{
	// The random task id tells apart several client contexts of one process, which share the pid
	// and node.
	struct server_id id = {(uint64_t)getpid(), generate_random(), NONCLUSTER_VNN, UINT64_MAX};
	return imessaging_init(mem_ctx, lp_ctx, id, ev, true);
}

// Several handlers may share a type, and each message goes to all of them, the newest first.
// Registering the same pair twice makes it run twice.
NTSTATUS imessaging_register(struct imessaging_context *msg, void *private_data, uint32_t msg_type,
                             msg_callback_t fn) noexcept
{
	if (msg_type >= MSG_TMP_BASE) {
		return NT_STATUS_INVALID_PARAMETER; // those belong to imessaging_register_tmp
	}
	if (msg_type >= msg->num_types) {
		// Grows the array to just cover the new type: with 3 slots, registering type 7 makes 8 and
		// sets slots 3 to 7 to null. The array may move even during a dispatch, as a running walk
		// holds entries and not slots. If it fails, the old array and count stand.
		auto *dp = hpool_realloc(msg, msg->dispatch, dispatch_fn *, msg_type + 1);
		if (dp == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		for (uint32_t i = msg->num_types; i <= msg_type; i++) {
			dp[i] = nullptr;
		}
		msg->dispatch = dp;
		msg->num_types = msg_type + 1;
	}
	auto *d = hpool_zero(msg, dispatch_fn);
	if (d == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	d->msg_type = msg_type;
	d->private_data = private_data;
	d->fn = fn;
	d->next = msg->dispatch[msg_type];
	if (d->next != nullptr) {
		d->next->prev = d;
	}
	msg->dispatch[msg_type] = d;
	return NT_STATUS_OK;
}

// Picks a free type between MSG_TMP_BASE and UINT16_MAX and hands it back in msg_type, which is
// set only on success. Such a type has exactly one handler.
NTSTATUS imessaging_register_tmp(struct imessaging_context *msg, void *private_data, msg_callback_t fn,
                                 uint32_t *msg_type) noexcept
{
	auto *d = hpool_zero(msg->dispatch_tree, dispatch_fn);
	if (d == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	d->private_data = private_data;
	d->fn = fn;
	int id = idr_get_new_above(msg->dispatch_tree, d, MSG_TMP_BASE, UINT16_MAX);
	if (id == -1) {
		hpool_free(d);
		return NT_STATUS_TOO_MANY_CONTEXT_IDS;
	}
	d->msg_type = (uint32_t)id;
	*msg_type = (uint32_t)id;
	return NT_STATUS_OK;
}

// For an ordinary type, this removes each live entry with the given private_data, whatever its
// function. For a temporary type the number alone decides and private_data is not looked at.
void imessaging_deregister(struct imessaging_context *msg, uint32_t msg_type, void *private_data) noexcept
{
	// Registration refuses ordinary types from MSG_TMP_BASE up, so num_types cannot exceed that
	// base and a temporary type always takes this branch. An ordinary type that was never
	// registered finds nothing in the tree.
	if (msg_type >= msg->num_types) {
		auto *d = static_cast<dispatch_fn *>(idr_find(msg->dispatch_tree, (int)msg_type));
		if (d != nullptr) {
			idr_remove(msg->dispatch_tree, (int)msg_type);
			hpool_free(d);
		}
		return;
	}
	dispatch_fn *next;
	for (dispatch_fn *d = msg->dispatch[msg_type]; d != nullptr; d = next) {
		next = d->next;
		if (d->dead || d->private_data != private_data) {
			continue;
		}
		// A dispatch may hold this entry as its next one, so it is only marked; imessaging_recv_cb
		// skips it and frees it later.
		if (msg->dispatch_depth > 0) {
			d->dead = true;
			msg->have_dead = true;
			continue;
		}
		unlink_dispatch(msg, d);
	}
}

// Sends one message, with data optional. Success means the datagram was handed over, not that
// anyone handled it; a destination on another node also returns OK although nothing is sent.
NTSTATUS imessaging_send(struct imessaging_context *msg, struct server_id server, uint32_t msg_type,
                         const DATA_BLOB *data) noexcept
{
	if (server.vnn != msg->server_id.vnn) {
		return NT_STATUS_OK; // nothing reaches another node here
	}
	uint8_t hdr[MESSAGE_HDR_LENGTH];
	korvi::msg::message_hdr_put(hdr, msg_type, msg->server_id, server);
	// Header and payload go out as two pieces of one datagram, so the payload need not be copied
	// behind the header.
	struct iovec iov[2] = {{hdr, sizeof(hdr)}, {nullptr, 0}};
	int num_iov = 1;
	if (data != nullptr) {
		iov[1] = {data->data, data->length};
		num_iov = 2;
	}
	// A pid no process can have reaches none; cut, it would reach another.
	pid_t pid = 0;
	if (!korvi::narrow_to(server.pid, &pid)) {
		return map_nt_error_from_unix_common(ENOENT);
	}
	// A destination pid of 0 stands for this process itself.
	if (pid == 0) {
		pid = getpid();
	}
	// Root is held for the send alone. The result is kept in ret, so the switch back happens on
	// success and failure alike before it is looked at.
	become_root();
	int ret = messaging_dgm_send(pid, iov, num_iov, nullptr, 0);
	unbecome_root();
	return ret == 0 ? NT_STATUS_OK : map_nt_error_from_unix_common(ret);
}

// Sends the value of the pointer, not what it points to. It means something only to a receiver in
// the same address space, and the memory must still be there when the message is handled.
NTSTATUS imessaging_send_ptr(struct imessaging_context *msg, struct server_id server, uint32_t msg_type,
                             void *ptr) noexcept
{
	DATA_BLOB blob = {reinterpret_cast<uint8_t *>(&ptr), sizeof(ptr)};
	return imessaging_send(msg, server, msg_type, &blob);
}

struct server_id imessaging_get_server_id(struct imessaging_context *msg_ctx) noexcept
{
	return msg_ctx->server_id;
}

int imessaging_cleanup(struct imessaging_context *) noexcept
{
	return 0;
}

// ---- internal RPC ----

NTSTATUS irpc_register(struct imessaging_context *msg_ctx, const struct ndr_interface_table *table, int callnum,
                       irpc_function_t fn, void *private_data) noexcept
{
	// An existing entry for the same table and call number is reused and overwritten, so
	// registering again replaces the function. The entry keeps its address, which deferred
	// messages hold in m->irpc.
	irpc_list *irpc = msg_ctx->irpc_list_head;
	for (; irpc != nullptr; irpc = irpc->next) {
		if (irpc->table == table && irpc->callnum == callnum) {
			break;
		}
	}
	if (irpc == nullptr) {
		irpc = hpool_zero(msg_ctx, irpc_list);
		if (irpc == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		irpc->next = msg_ctx->irpc_list_head;
		if (irpc->next != nullptr) {
			irpc->next->prev = irpc;
		}
		msg_ctx->irpc_list_head = irpc;
	}
	irpc->table = table;
	irpc->callnum = callnum;
	irpc->fn = fn;
	irpc->private_data = private_data;
	irpc->uuid = table->syntax_id.uuid;
	return NT_STATUS_OK;
}

// Turns the request into its own reply: the header is reused, so the call id goes back unchanged
// and the caller can match it. Frees m whatever the outcome, so a function that deferred its reply
// must not touch m after this.
NTSTATUS irpc_send_reply(struct irpc_message *m, NTSTATUS status) noexcept
{
	NTSTATUS ret = NT_STATUS_NO_MEMORY;
	m->header.status = status;
	m->header.flags |= IRPC_FLAG_REPLY;
	// The caller's token came with the request and is not to be sent back in the reply.
	m->header.creds.token = nullptr;
	struct ndr_push *push = ndr_push_init_ctx(m);
	if (push != nullptr) {
		enum ndr_err_code err = ndr_push_irpc_header(push, NDR_SCALARS | NDR_BUFFERS, &m->header);
		if (err == NDR_ERR_SUCCESS) {
			err = m->irpc->table->calls[m->irpc->callnum].ndr_push(push, NDR_OUT, m->data);
		}
		if (err != NDR_ERR_SUCCESS) {
			ret = ndr_map_error2ntstatus(err);
		} else {
			DATA_BLOB packet = ndr_push_blob(push);
			ret = imessaging_send(m->msg_ctx, m->from, MSG_IRPC, &packet);
		}
	}
	hpool_free(m);
	return ret;
}

namespace {

// Finds the registered function, decodes the arguments, runs it and replies. A request that
// matches nothing or does not decode gets no reply.
void irpc_handler_request(struct imessaging_context *msg_ctx, struct irpc_message *m)
{
	irpc_list *i = msg_ctx->irpc_list_head;
	for (; i != nullptr; i = i->next) {
		if (GUID_equal(&i->uuid, &m->header.uuid) && i->table->syntax_id.if_version == m->header.if_version &&
		    i->callnum == (int)m->header.callnum) {
			break;
		}
	}
	// irpc_register does not check the call number against the table, so it is checked here before
	// it indexes calls.
	if (i == nullptr || (uint32_t)i->callnum >= i->table->num_calls) {
		hpool_free(m); // the caller sees its time-out
		return;
	}
	const struct ndr_interface_call *call = &i->table->calls[i->callnum];
	// One zeroed structure holds both the decoded input and the output the function fills in;
	// irpc_send_reply encodes the latter from it.
	m->data = hpool_zero_size(m->ndr, call->struct_size);
	if (m->data == nullptr || call->ndr_pull(m->ndr, NDR_IN, m->data) != NDR_ERR_SUCCESS) {
		hpool_free(m);
		return;
	}
	m->irpc = i;
	m->private_data = i->private_data;
	m->defer_reply = false;
	m->no_reply = false;
	m->msg_ctx = msg_ctx;
	// m lives under the context: a function that frees the context
	// leaves nothing to answer with.
	bool *gone = msg_ctx->freed_in_dispatch;
	m->header.status = i->fn(m, m->data);
	if (gone != nullptr && *gone) {
		return;
	}
	// Set by the function when nothing is to be sent back; the message then ends here.
	if (m->no_reply) {
		hpool_free(m);
		return;
	}
	if (m->defer_reply) {
		hpool_steal(msg_ctx, m); // irpc_send_reply frees it
		return;
	}
	irpc_send_reply(m, m->header.status);
}

void irpc_handler_reply(struct imessaging_context *msg_ctx, struct irpc_message *m)
{
	auto *irpc = static_cast<struct irpc_request *>(idr_find(msg_ctx->idr, (int)m->header.callid));
	// The sender must match the destination of the call in pid, node and task id. A mismatch drops
	// the reply but leaves the call waiting, so the true answer can still arrive.
	if (irpc == nullptr || irpc->dest.pid != m->from.pid || irpc->dest.vnn != m->from.vnn ||
	    (irpc->dest.task_id != m->from.task_id)) {
		if (irpc != nullptr) {
			struct server_id_buf a, b;
			DEBUG(1, ("irpc reply for call %u from %s, sent to %s: dropped\n", (unsigned)m->header.callid,
			          server_id_str_buf(m->from, &a), server_id_str_buf(irpc->dest, &b)));
		}
		hpool_free(m);
		return;
	}
	// Hands m over: the incoming function now decides how long it lives.
	irpc->incoming(irpc, m);
}

// Handles both directions of irpc, told apart by the reply flag. Decoding the header leaves the
// offset of m->ndr at the start of the body, and both the argument decoding and raw_call_incoming
// rely on that.
void irpc_handler(struct imessaging_context *msg_ctx, void *, uint32_t, struct server_id src, DATA_BLOB *packet)
{
	auto *m = hpool_zero(msg_ctx, struct irpc_message);
	if (m == nullptr) {
		return;
	}
	m->from = src;
	m->ndr = ndr_pull_init_blob(packet, m);
	if (m->ndr == nullptr) {
		hpool_free(m);
		return;
	}
	m->ndr->flags |= NDR_FLAG_REF_ALLOC;
	if (ndr_pull_irpc_header(m->ndr, NDR_SCALARS | NDR_BUFFERS, &m->header) != NDR_ERR_SUCCESS) {
		hpool_free(m);
		return;
	}
	if (m->header.flags & IRPC_FLAG_REPLY) {
		irpc_handler_reply(msg_ctx, m);
	} else {
		irpc_handler_request(msg_ctx, m);
	}
}

// ---- the raw call under a binding handle ----

struct irpc_raw_call_state {
	struct irpc_request *irpc;
	uint32_t opnum;
	DATA_BLOB in_data;
	DATA_BLOB in_packet;
	DATA_BLOB out_data;
	struct kloop_req *req;
};

// Takes the call out of the id tree and off the context's list, so a late reply finds nothing. A
// null msg_ctx means the context went first and has already unlinked it.
int irpc_request_destructor(struct irpc_request *irpc)
{
	struct imessaging_context *msg = irpc->msg_ctx;
	if (msg == nullptr) {
		return 0;
	}
	if (irpc->callid != -1) {
		idr_remove(msg->idr, irpc->callid);
		irpc->callid = -1;
	}
	if (irpc->prev != nullptr) {
		irpc->prev->next = irpc->next;
	} else {
		msg->calls = irpc->next;
	}
	if (irpc->next != nullptr) {
		irpc->next->prev = irpc->prev;
	}
	irpc->msg_ctx = nullptr;
	return 0;
}

void raw_call_incoming(struct irpc_request *irpc, struct irpc_message *m)
{
	auto *state = static_cast<irpc_raw_call_state *>(irpc->incoming_private);
	struct kloop_req *req = state->req;
	// Moved under the state, as m was allocated under the context and would otherwise stay until
	// the context's free.
	hpool_steal(state, m);
	if (!NT_STATUS_IS_OK(m->header.status)) {
		kloop_req_nterror(req, m->header.status);
		return;
	}
	KORVI_BOUND(m->ndr->offset <= m->ndr->data_size); // a pull never moves past the end
	// Copies what follows the header, still encoded, for the caller to decode: 100 bytes with the
	// offset at 60 give a 40-byte body. An empty body may yield null data, so only a non-empty one
	// is tested for lack of memory.
	state->out_data = data_blob_hpool(state, m->ndr->data + m->ndr->offset, m->ndr->data_size - m->ndr->offset);
	if (m->ndr->data_size > m->ndr->offset && kloop_req_nomem(state->out_data.data, req)) {
		return;
	}
	// Done with the call id: a late duplicate finds nothing.
	hpool_free(state->irpc);
	state->irpc = nullptr;
	// Comes last because the caller's callback may run from here and free the request together
	// with state.
	kloop_req_done(req);
}

} // namespace

namespace korvi::msg {

// Sends an already encoded body to dest and waits for the reply with the same call id. Once the
// request exists, failures are posted, so the caller can set its callback first and hear of them
// in the ordinary way.
struct kloop_req *irpc_raw_call_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct imessaging_context *msg_ctx,
                                     struct server_id dest, const struct ndr_interface_table *table, uint32_t opnum,
                                     const DATA_BLOB *in_data, unsigned timeout_s, struct security_token *token)
{
	irpc_raw_call_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, irpc_raw_call_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->req = req;
	state->opnum = opnum;
	state->in_data = *in_data;
	// The context a binding handle refers to becomes null when it is freed, and a call made after
	// that ends here.
	if (msg_ctx == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_CONNECTION_DISCONNECTED, __location__);
	}
	// the body goes out after the header with a 32-bit length
	uint32_t in_len;
	if (!korvi::narrow_to(in_data->length, &in_len)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->irpc = hpool_zero(state, struct irpc_request);
	if (kloop_req_nomem(state->irpc, req)) {
		return kloop_req_post(req, ev);
	}
	state->irpc->dest = dest;
	state->irpc->incoming = raw_call_incoming;
	state->irpc->incoming_private = state;
	state->irpc->req = req;
	state->irpc->ev = ev;
	// Ids run up to UINT16_MAX, which limits the calls outstanding at one time. On failure the
	// entry is in no list and has no destructor yet, so nothing needs undoing.
	state->irpc->callid = idr_get_new(msg_ctx->idr, state->irpc, UINT16_MAX);
	if (state->irpc->callid == -1) {
		return nterror_posted(req, ev, NT_STATUS_INSUFFICIENT_RESOURCES, __location__);
	}
	state->irpc->msg_ctx = msg_ctx;
	state->irpc->next = msg_ctx->calls;
	if (msg_ctx->calls != nullptr) {
		msg_ctx->calls->prev = state->irpc;
	}
	msg_ctx->calls = state->irpc;
	// Set only after the id and the list link are in place, since the destructor undoes both. From
	// here on, each error path cleans up by way of the state's free.
	hpool_set_destructor(state->irpc, irpc_request_destructor);

	struct irpc_header header = {};
	header.uuid = table->syntax_id.uuid;
	header.if_version = table->syntax_id.if_version;
	header.callid = (uint32_t)state->irpc->callid;
	header.callnum = opnum;
	header.creds.token = token;
	struct ndr_push *push = ndr_push_init_ctx(state);
	if (kloop_req_nomem(push, req)) {
		return kloop_req_post(req, ev);
	}
	enum ndr_err_code err = ndr_push_irpc_header(push, NDR_SCALARS | NDR_BUFFERS, &header);
	if (err == NDR_ERR_SUCCESS && in_data->length > 0) {
		// The body is already encoded, so it is appended as raw bytes right behind the header,
		// where the receiver's decoding goes on.
		err = ndr_push_bytes(push, in_data->data, in_len);
	}
	if (err != NDR_ERR_SUCCESS) {
		return nterror_posted(req, ev, ndr_map_error2ntstatus(err), __location__);
	}
	state->in_packet = ndr_push_blob(push);
	NTSTATUS status = imessaging_send(msg_ctx, dest, MSG_IRPC, &state->in_packet);
	if (!NT_STATUS_IS_OK(status)) {
		return nterror_posted(req, ev, status, __location__);
	}
	// A timeout of 0 sets no end time. Then only a reply, or the free of the context or the
	// request, ends the call.
	if (timeout_s > 0 && !kloop_req_set_endtime(req, ev, kloop_timeval_current_ofs(timeout_s, 0))) {
		return kloop_req_post(req, ev);
	}
	return req;
}

NTSTATUS irpc_raw_call_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, DATA_BLOB *out_data)
{
	auto *state = kloop_req_data(req, irpc_raw_call_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	// The body is moved to mem_ctx before the request is marked received, so it outlives the
	// request's state. On an error out_data is left as it was.
	out_data->data = static_cast<uint8_t *>(hpool_move(mem_ctx, &state->out_data.data));
	out_data->length = state->out_data.length;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

// A reference that already points at another context is unlinked from that one's list first. The
// context's free sets it to null, so the holder can test it before each use.
void irpc_ctx_ref_attach(irpc_ctx_ref *ref, struct imessaging_context *msg_ctx)
{
	ref_list_attach(ref, msg_ctx, &msg_ctx->refs);
}

void irpc_ctx_ref_detach(irpc_ctx_ref *ref)
{
	ref_list_detach(ref, ref->msg_ctx != nullptr ? &ref->msg_ctx->refs : nullptr);
}

} // namespace korvi::msg

// ---- names ----

NTSTATUS irpc_add_name(struct imessaging_context *msg_ctx, const char *name) noexcept
{
	int ret = server_id_db_add(msg_ctx->names, name);
	return ret == 0 ? NT_STATUS_OK : map_nt_error_from_unix_common(ret);
}

void irpc_remove_name(struct imessaging_context *msg_ctx, const char *name) noexcept
{
	server_id_db_remove(msg_ctx->names, name);
}

NTSTATUS irpc_servers_byname(struct imessaging_context *msg_ctx, HPOOL_CTX *mem_ctx, const char *name,
                             unsigned *num_servers, struct server_id **servers) noexcept
{
	int ret = server_id_db_lookup(msg_ctx->names, name, mem_ctx, num_servers, servers);
	return ret == 0 ? NT_STATUS_OK : map_nt_error_from_unix_common(ret);
}

namespace {

struct all_servers_state {
	struct irpc_name_records *recs;
	// Set when memory runs out in the walk, so a list cut short is not taken for a complete one.
	bool failed;
};

// Appends one name with its servers to the result. Returning -1 reports the failure to the
// traverse, and failed records it for irpc_all_servers.
int all_servers_fn(const char *name, unsigned num_servers, const struct server_id *servers, void *private_data)
{
	auto *st = static_cast<all_servers_state *>(private_data);
	struct irpc_name_records *recs = st->recs;
	// one per record of the name store, a 32-bit file
	KORVI_BOUND(recs->num_records < INT_MAX);
	auto *names = hpool_realloc(recs, recs->names, struct irpc_name_record *, recs->num_records + 1);
	if (names == nullptr) {
		st->failed = true;
		return -1;
	}
	// Stored at once, since the old array may have moved; a failure further down then still leaves
	// recs->names valid.
	recs->names = names;
	auto *rec = hpool_zero(recs, struct irpc_name_record);
	if (rec != nullptr) {
		rec->name = hpool_strdup(rec, name);
		rec->count = num_servers;
		rec->ids = static_cast<struct server_id *>(hpool_memdup(rec, servers, sizeof(*servers) * num_servers));
	}
	if (rec == nullptr || rec->name == nullptr || (num_servers > 0 && rec->ids == nullptr)) {
		hpool_free(rec);
		st->failed = true;
		return -1;
	}
	// The count goes up only for a finished record, so the array up to num_records holds no
	// half-filled entry.
	names[recs->num_records++] = rec;
	return 0;
}

} // namespace

// Returns the complete list or null. After a failure the part already gathered is freed with recs;
// with no names registered the result is an empty list, not null.
struct irpc_name_records *irpc_all_servers(struct imessaging_context *msg_ctx, HPOOL_CTX *mem_ctx) noexcept
{
	all_servers_state st = {hpool_zero(mem_ctx, struct irpc_name_records), false};
	if (st.recs == nullptr) {
		return nullptr;
	}
	int ret = server_id_db_traverse_read(msg_ctx->names, all_servers_fn, &st);
	if (ret == -1 || st.failed) {
		hpool_free(st.recs);
		return nullptr;
	}
	return st.recs;
}
