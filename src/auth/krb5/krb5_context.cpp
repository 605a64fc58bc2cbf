// The suite's Kerberos context and its event-driven KDC transport: every
// KDC exchange is non-blocking socket work on an event loop, the caller's
// when one is attached, a private one otherwise.
#include <korvi/krb5_context.h>

#include <krb5/send_to_kdc_plugin.h>

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/socket.h>
#include <korvi/status.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "hpool/hpool_internal.h"

#include "auth/krb5/krb5_internal.h"
#include "util/blob/byteorder.h"

namespace {

// State of one try at one KDC address. The handlers run by the event loop record the outcome here,
// and smb_krb5_send_and_recv_func_int waits on it: a status that is no longer OK ends the try as
// failed, a non-null reply.data ends it as answered. The socket, the descriptor event, the timer,
// the packet context and the buffers all hang beneath this object, so freeing it releases the
// whole try.
struct smb_krb5_socket {
	struct socket_context *sock;
	struct kloop_fd *fde;
	NTSTATUS status;
	// On UDP this only points at the caller's send_buf, which stays valid because the exchange
	// finishes before the call returns. On TCP it is an owned copy with the length prefix in
	// front.
	DATA_BLOB request;
	DATA_BLOB reply;
	size_t partial_read;
	// Set for TCP only; UDP needs no framing, as one datagram is the whole reply.
	struct packet_context *packet;
	krb5_krbhst_info *hi;
	// The wait for the KDC, started anew by each piece of a TCP reply.
	struct kloop_context *ev;
	struct kloop_timer *timer;
	uint32_t timeout;
};

// Heimdal's KDC exchanges (the initial tickets, the service tickets) ask
// the send_to_kdc plugins before Heimdal's own transport; the send
// function set on a context with krb5_set_send_to_kdc_func is never asked.
// The library's plugin carries the exchanges of the Kerberos contexts it
// made, on the event loop attached to each (a private one while none is),
// and leaves every other context (the GSS library's own, a host program's)
// to Heimdal.
struct kdc_route {
	// Compared by address only, so an entry has to be gone before its context is freed: a later
	// context at the same address would otherwise match it.
	krb5_context context;
	struct kloop_context *ev;
};
// Process-wide: the contexts whose exchanges the plugin carries, read and
// changed only under kdc_routes_lock, by whichever thread holds it.
std::mutex kdc_routes_lock;
std::vector<kdc_route> kdc_routes;

// Adds, updates or removes the entry of a context. A context has at most one entry, since adding
// one that is listed only replaces its loop; removing one that is not listed does nothing.
void route_set(krb5_context context, struct kloop_context *ev, bool add)
{
	std::lock_guard<std::mutex> hold(kdc_routes_lock);
	for (auto it = kdc_routes.begin(); it != kdc_routes.end(); ++it) {
		if (it->context == context) {
			if (add) {
				it->ev = ev;
			} else {
				kdc_routes.erase(it);
			}
			return;
		}
	}
	if (add) {
		try {
			kdc_routes.push_back({context, ev});
		} catch (...) {
			// without memory the context keeps Heimdal's transport
		}
	}
}

// Returns whether the context is listed. True with a null *ev is a normal result and means a
// private loop; on false *ev is left as it was. The loop pointer is copied out under the lock,
// which is released before the exchange starts, so a slow KDC does not hold up other threads here.
bool route_of(krb5_context context, struct kloop_context **ev)
{
	std::lock_guard<std::mutex> hold(kdc_routes_lock);
	for (const kdc_route &r : kdc_routes) {
		if (r.context == context) {
			*ev = r.ev;
			return true;
		}
	}
	return false;
}

// The GSS library's contexts are its own: its calls from gensec route
// them here for the while, on the calling thread.
thread_local bool gss_route_on = false;
// Has meaning only while gss_route_on is set; null then asks for a private loop.
thread_local struct kloop_context *gss_route_ev = nullptr;

krb5_error_code KRB5_CALLCONV plugin_init(krb5_context, void **ctx)
{
	*ctx = nullptr;
	return 0;
}

void KRB5_CALLCONV plugin_fini(void *) {}

// Called by Heimdal for one KDC host. KRB5_PLUGIN_NO_HANDLE hands the request back to Heimdal,
// while any other result is that of an exchange tried here. A listed context uses its own loop
// even while the GSS route is on; the thread's GSS route serves just the contexts that are not
// listed.
krb5_error_code KRB5_CALLCONV plugin_send_to_kdc(krb5_context context, void *, krb5_krbhst_info *hi, time_t timeout,
                                                 const krb5_data *send_buf, krb5_data *recv_buf)
{
	struct kloop_context *ev = nullptr;
	// HTTP proxies are declined up front, because smb_krb5_send_and_recv_func_int would fail them
	// with EINVAL instead of leaving them to Heimdal.
	if (hi == nullptr || hi->proto == krb5_krbhst_info::KRB5_KRBHST_HTTP) {
		return KRB5_PLUGIN_NO_HANDLE;
	}
	bool ours = route_of(context, &ev);
	if (!ours) {
		if (!gss_route_on) {
			return KRB5_PLUGIN_NO_HANDLE;
		}
		ev = gss_route_ev;
	}
	DEBUG(5, ("plugin_send_to_kdc: request of %s to %s port %d over the library's KDC transport\n",
	          ours ? "a library context" : "the GSS library", hi->hostname, hi->port));
	return smb_krb5_send_and_recv_func(context, ev, hi, timeout, send_buf, recv_buf);
}

// Declines whole realms, so Heimdal looks up the realm's hosts itself and offers them one at a
// time to plugin_send_to_kdc.
krb5_error_code KRB5_CALLCONV plugin_send_to_realm(krb5_context, void *, krb5_const_realm, time_t, const krb5_data *,
                                                   krb5_data *)
{
	return KRB5_PLUGIN_NO_HANDLE;
}

krb5plugin_send_to_kdc_ftable kdc_plugin = {
        KRB5_PLUGIN_SEND_TO_KDC_VERSION_2, plugin_init, plugin_fini, plugin_send_to_kdc, plugin_send_to_realm,
};

// Heimdal keeps a registered plugin for every context of the process.
void register_kdc_plugin(krb5_context context)
{
	// The lambda returns normally even when registration fails, so the once_flag counts as done
	// and later contexts do not try again.
	static std::once_flag once;
	std::call_once(once, [context] {
		krb5_error_code ret = krb5_plugin_register(context, PLUGIN_TYPE_DATA, KRB5_PLUGIN_SEND_TO_KDC, &kdc_plugin);
		if (ret != 0) {
			DEBUG(1, ("krb5_plugin_register failed (%s): KDC exchanges keep Heimdal's transport\n",
			          korvi::krb5::error_text(ret)));
		}
	});
}

// Destructor of smb_krb5_context, set as soon as the Kerberos context is stored in it, so it also
// cleans up when a later step of smb_krb5_init_context fails.
int smb_krb5_context_destroy(struct smb_krb5_context *ctx)
{
	// The route goes first, while the address still belongs to this context.
	route_set(ctx->krb5_context, nullptr, false);
	if (ctx->pvt_log_data != nullptr) {
		// The log facility is also the context's warning destination. It is detached before it is
		// closed, so that the context is not left pointing at a closed facility.
		krb5_set_warn_dest(ctx->krb5_context, nullptr);
		krb5_closelog(ctx->krb5_context, ctx->pvt_log_data);
	}
	krb5_free_context(ctx->krb5_context);
	return 0;
}

void smb_krb5_debug_close(void *) {}

void smb_krb5_debug_wrapper(const char *, const char *msg, void *)
{
	DEBUG(3, ("Kerberos: %s\n", msg));
}

void smb_krb5_request_timeout(struct kloop_context *, struct kloop_timer *, struct timeval, void *private_data)
{
	auto *smb = static_cast<smb_krb5_socket *>(private_data);
	DEBUG(5, ("Timed out smb_krb5 packet\n"));
	// Clearing the pointer also keeps smb_krb5_arm from freeing the same timer a second time.
	smb->timer = nullptr; // the loop frees the running timer
	smb->status = NT_STATUS_IO_TIMEOUT;
}

// (Re)starts the wait for the KDC: its time-out bounds the KDC's silence,
// not the exchange, so a reply whose bytes keep coming is read however
// slowly they come.
bool smb_krb5_arm(smb_krb5_socket *smb)
{
	// The old timer has to go before the new one is added, or it would still fire at the earlier
	// deadline. With a time-out of 10 seconds, bytes that arrive after 8 seconds move the deadline
	// to 18 seconds after the start.
	hpool_free(smb->timer);
	smb->timer = kloop_add_timer(smb->ev, smb, kloop_timeval_current_ofs(smb->timeout, 0), smb_krb5_request_timeout,
	                             smb);
	return smb->timer != nullptr;
}

// Called by the packet layer on a read or write failure; storing the status is what ends the wait
// loop.
void smb_krb5_error_handler(void *private_data, NTSTATUS status)
{
	static_cast<smb_krb5_socket *>(private_data)->status = status;
}

// Receives one complete TCP message, the 4-byte length still in front, and keeps the rest as the
// reply. A message of 104 bytes gives a reply of 100.
NTSTATUS smb_krb5_full_packet(void *private_data, DATA_BLOB data)
{
	auto *smb = static_cast<smb_krb5_socket *>(private_data);
	// Without this check the subtraction of 4 below would wrap round to a huge length.
	if (data.length < 4) {
		smb->status = NT_STATUS_INVALID_NETWORK_RESPONSE;
		return smb->status;
	}
	// Takes over the packet's buffer, so it is freed here once the payload has been copied out.
	hpool_steal(smb, data.data);
	smb->reply = data_blob_hpool_named(smb, data.data + 4, data.length - 4, "krb5 reply");
	hpool_free(data.data);
	if (smb->reply.data == nullptr && data.length > 4) {
		smb->status = NT_STATUS_NO_MEMORY;
		return smb->status;
	}
	// The wait loop tests reply.data, not the length, so a message of exactly 4 bytes gets a
	// one-byte placeholder while reply.length stays 0.
	if (smb->reply.data == nullptr) {
		// An empty reply still ends the wait.
		smb->reply.data = static_cast<uint8_t *>(hpool_size(smb, 1));
		if (smb->reply.data == nullptr) {
			smb->status = NT_STATUS_NO_MEMORY;
		}
	}
	return NT_STATUS_OK;
}

// Reads one UDP datagram as the whole reply. Each failure is stored in the status, which ends the
// try at this address.
void smb_krb5_socket_recv(smb_krb5_socket *smb)
{
	size_t nread = 0;
	NTSTATUS status = socket_pending(smb->sock, &smb->partial_read);
	if (!NT_STATUS_IS_OK(status)) {
		smb->status = status;
		return;
	}
	DATA_BLOB blob = data_blob_hpool_named(smb, nullptr, smb->partial_read, "krb5 reply");
	if (blob.data == nullptr && smb->partial_read != 0) {
		smb->status = NT_STATUS_NO_MEMORY;
		return;
	}
	if (smb->partial_read == 0) {
		// A zero-length datagram: read it away so that it is not seen again.
		uint8_t dummy;
		socket_recv(smb->sock, &dummy, 0, &nread);
		smb->status = NT_STATUS_UNEXPECTED_NETWORK_ERROR;
		return;
	}
	status = socket_recv(smb->sock, blob.data, blob.length, &nread);
	if (!NT_STATUS_IS_OK(status)) {
		data_blob_free(&blob);
		smb->status = status;
		return;
	}
	if (nread == 0) {
		data_blob_free(&blob);
		smb->status = NT_STATUS_UNEXPECTED_NETWORK_ERROR;
		return;
	}
	DEBUG(4, ("Received smb_krb5 packet of length %zu\n", nread));
	// The buffer was sized by what socket_pending reported; the length is set to what was really
	// read.
	blob.length = nread;
	smb->reply = blob;
}

void smb_krb5_socket_handler(struct kloop_context *, struct kloop_fd *, uint16_t flags, void *private_data)
{
	auto *smb = static_cast<smb_krb5_socket *>(private_data);
	switch (smb->hi->proto) {
	case krb5_krbhst_info::KRB5_KRBHST_UDP:
		// Reading is tested before writing, so a reply that is already there is taken even if the
		// socket is writable as well.
		if ((flags & KLOOP_FD_READ) != 0) {
			smb_krb5_socket_recv(smb);
			return;
		}
		if ((flags & KLOOP_FD_WRITE) != 0) {
			size_t len = 0;
			// After a successful send only readability is watched, so the request goes out once.
			// If the send fails the flags stay as they are, and the next writable event tries
			// again until the timer ends the wait.
			if (NT_STATUS_IS_OK(socket_send(smb->sock, &smb->request, &len))) {
				kloop_fd_set_flags(smb->fde, KLOOP_FD_READ);
			}
		}
		return;
	case krb5_krbhst_info::KRB5_KRBHST_TCP:
		if ((flags & KLOOP_FD_READ) != 0) {
			// Bytes of the reply came (a readable socket with none is
			// the KDC hanging up, which the read reports).
			size_t pending = 0;
			// The timer is restarted before the bytes are read. The UDP branch has no such
			// restart, because its single datagram completes the reply.
			if (NT_STATUS_IS_OK(socket_pending(smb->sock, &pending)) && pending > 0 && !smb_krb5_arm(smb)) {
				smb->status = NT_STATUS_NO_MEMORY;
				return;
			}
			packet_recv(smb->packet);
			return;
		}
		if ((flags & KLOOP_FD_WRITE) != 0) {
			packet_queue_run(smb->packet);
		}
		return;
	default:
		return;
	}
}

// One exchange over the address list; func (when given) is installed again
// after every loop turn, since work run by that turn may have replaced it.
krb5_error_code smb_krb5_send_and_recv_func_int(krb5_context context, struct kloop_context *ev, krb5_krbhst_info *hi,
                                                struct addrinfo *ai, krb5_send_to_kdc_func func, void *data,
                                                time_t timeout, const krb5_data *send_buf, krb5_data *recv_buf)
{
	// Tries the addresses in order until one answers. A failed socket, connection or exchange
	// moves on to the next address, while lack of memory or an unusable argument ends the whole
	// call.
	for (struct addrinfo *a = ai; a != nullptr; a = a->ai_next) {
		// Allocated on the current stack frame, so callers must have opened one, as both public
		// entry points do.
		auto *smb = hpool_zero(hpool_tos(), smb_krb5_socket);
		if (smb == nullptr) {
			return ENOMEM;
		}
		hpool_set_name_const(smb, "struct smb_krb5_socket");
		smb->hi = hi;
		smb->status = NT_STATUS_OK;
		if (a->ai_family != AF_INET) {
			hpool_free(smb);
			return EINVAL;
		}
		NTSTATUS status;
		switch (hi->proto) {
		case krb5_krbhst_info::KRB5_KRBHST_UDP:
			status = socket_create("ipv4", SOCKET_DATAGRAM, &smb->sock, 0);
			break;
		case krb5_krbhst_info::KRB5_KRBHST_TCP:
			status = socket_create("ipv4", SOCKET_STREAM, &smb->sock, 0);
			break;
		case krb5_krbhst_info::KRB5_KRBHST_HTTP:
			hpool_free(smb);
			return EINVAL;
		default:
			status = NT_STATUS_INVALID_PARAMETER;
			break;
		}
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(smb);
			continue;
		}
		// From here on the socket is freed together with smb.
		hpool_steal(smb, smb->sock);
		struct socket_address *remote_addr = socket_address_from_sockaddr(smb, a->ai_addr, a->ai_addrlen);
		if (remote_addr == nullptr) {
			hpool_free(smb);
			continue;
		}
		status = socket_connect_ev(smb->sock, nullptr, remote_addr, 0, ev);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(smb);
			continue;
		}
		// The descriptor event closes the socket when it goes.
		smb->fde = kloop_add_fd(ev, smb->sock, socket_get_fd(smb->sock), KLOOP_FD_READ, smb_krb5_socket_handler,
		                        smb);
		if (smb->fde == nullptr) {
			hpool_free(smb);
			return ENOMEM;
		}
		kloop_fd_set_close_fn(smb->fde, socket_kloop_fd_close_fn);
		socket_set_flags(smb->sock, SOCKET_FLAG_KEEP_FD);
		smb->ev = ev;
		// A plain cast would turn -1 into 4294967295 seconds and 4294967296 into 0; clamping gives
		// 0 and 4294967295 instead. The full time-out applies to each address anew, so three
		// silent addresses at 10 seconds each take about 30 seconds.
		smb->timeout = (uint32_t)std::clamp<time_t>(timeout, 0, UINT32_MAX);
		if (!smb_krb5_arm(smb)) {
			hpool_free(smb);
			return ENOMEM;
		}

		if (hi->proto == krb5_krbhst_info::KRB5_KRBHST_TCP) {
			smb->packet = packet_init(smb);
			if (smb->packet == nullptr) {
				hpool_free(smb);
				return ENOMEM;
			}
			packet_set_private(smb->packet, smb);
			packet_set_socket(smb->packet, smb->sock);
			packet_set_callback(smb->packet, smb_krb5_full_packet);
			packet_set_full_request(smb->packet, packet_full_request_u32);
			packet_set_error_handler(smb->packet, smb_krb5_error_handler);
			packet_set_event_context(smb->packet, ev);
			packet_set_fde(smb->packet, smb->fde);
			// The request goes out behind a 32-bit length.
			if (send_buf->length > UINT32_MAX - 4) {
				// Keeps the length plus its 4-byte prefix within 32 bits: the largest request
				// accepted is 4294967291 bytes, which makes 4294967295 in all.
				hpool_free(smb);
				return EINVAL;
			}
			smb->request = data_blob_hpool_named(smb, nullptr, send_buf->length + 4, "krb5 request");
			if (smb->request.data == nullptr) {
				hpool_free(smb);
				return ENOMEM;
			}
			uint32_t len = (uint32_t)send_buf->length;
			// The prefix counts the request without itself: a 300-byte request is sent as 304
			// bytes, beginning 00 00 01 2c.
			korvi::store_be32(smb->request.data, len);
			memcpy(smb->request.data + 4, send_buf->data, send_buf->length);
			if (!NT_STATUS_IS_OK(packet_send(smb->packet, smb->request))) {
				hpool_free(smb);
				return ENOMEM;
			}
		} else {
			smb->request = data_blob_const(send_buf->data, send_buf->length);
			kloop_fd_set_flags(smb->fde, KLOOP_FD_READ | KLOOP_FD_WRITE);
		}

		// Each turn may run any event due on the loop, not just this socket's. With a caller's
		// loop that includes the caller's other handlers, which can therefore run in the middle of
		// a Kerberos call.
		while (NT_STATUS_IS_OK(smb->status) && smb->reply.data == nullptr) {
			if (kloop_loop_once(ev) != 0) {
				hpool_free(smb);
				return EINVAL;
			}
			if (func != nullptr) {
				krb5_error_code ret = krb5_set_send_to_kdc_func(context, func, data);
				if (ret != 0) {
					hpool_free(smb);
					return ret;
				}
			}
		}
		// A silent KDC is passed over without the error message that other failures get.
		if (NT_STATUS_EQUAL(smb->status, NT_STATUS_IO_TIMEOUT)) {
			hpool_free(smb);
			continue;
		}
		if (!NT_STATUS_IS_OK(smb->status)) {
			DEBUG(2, ("Error reading smb_krb5 reply packet: %s from %s\n", nt_errstr(smb->status),
			          remote_addr->addr != nullptr ? remote_addr->addr : "?"));
			hpool_free(smb);
			continue;
		}
		// The reply belongs to smb, so it is copied to the caller's buffer before smb is freed.
		krb5_error_code ret = krb5_data_copy(recv_buf, smb->reply.data, smb->reply.length);
		hpool_free(smb);
		return ret;
	}
	// Reached when no address gave a reply, and also when the list is empty.
	return KRB5_KDC_UNREACH;
}

} // namespace

// Makes a plain Heimdal context with the suite's configuration, without logging or KDC routing.
// The output is written only on success; each failure after creation frees the context. The caller
// owns the result and frees it with krb5_free_context.
krb5_error_code smb_krb5_init_context_basic(HPOOL_CTX *tmp_ctx, struct loadparm_context *lp_ctx,
                                            krb5_context *_krb5_context) noexcept
{
	krb5_context krb5_ctx = nullptr;
	char **config_files = nullptr;
	initialize_krb5_error_table();
	krb5_error_code ret = krb5_init_context(&krb5_ctx);
	if (ret != 0) {
		DEBUG(1, ("krb5_init_context failed (%s)\n", korvi::krb5::error_text(ret)));
		return ret;
	}
	char *config_file = lpcfg_config_path(tmp_ctx, lp_ctx, "krb5.conf");
	if (config_file == nullptr) {
		krb5_free_context(krb5_ctx);
		return ENOMEM;
	}
	// Puts the suite's krb5.conf ahead of Heimdal's default files rather than replacing them.
	ret = krb5_prepend_config_files_default(config_file, &config_files);
	hpool_free(config_file);
	if (ret != 0) {
		DEBUG(1, ("krb5_prepend_config_files_default failed (%s)\n", korvi::krb5::error_text(ret)));
		krb5_free_context(krb5_ctx);
		return ret;
	}
	ret = krb5_set_config_files(krb5_ctx, config_files);
	krb5_free_config_files(config_files);
	if (ret != 0) {
		DEBUG(1, ("krb5_set_config_files failed (%s)\n", korvi::krb5::error_text(ret)));
		krb5_free_context(krb5_ctx);
		return ret;
	}
	const char *realm = lpcfg_realm(lp_ctx);
	// With no realm configured, the default realm is left to the krb5 configuration.
	if (realm != nullptr && realm[0] != '\0') {
		ret = krb5_set_default_realm(krb5_ctx, realm);
		if (ret != 0) {
			DEBUG(1, ("krb5_set_default_realm failed (%s)\n", korvi::krb5::error_text(ret)));
			krb5_free_context(krb5_ctx);
			return ret;
		}
	}
	*_krb5_context = krb5_ctx;
	return 0;
}

// Builds the wrapped context beneath a temporary pool and moves it to parent_ctx only when every
// step has worked, so each failure is undone by freeing the temporary pool.
krb5_error_code smb_krb5_init_context(void *parent_ctx, struct loadparm_context *lp_ctx,
                                      struct smb_krb5_context **smb_krb5_context) noexcept
{
	initialize_krb5_error_table();
	HPOOL_CTX *tmp_ctx = hpool_new(parent_ctx);
	if (tmp_ctx == nullptr) {
		return ENOMEM;
	}
	auto *ctx = hpool_zero(tmp_ctx, struct smb_krb5_context);
	if (ctx == nullptr) {
		hpool_free(tmp_ctx);
		return ENOMEM;
	}
	krb5_context kctx = nullptr;
	krb5_error_code ret = smb_krb5_init_context_basic(tmp_ctx, lp_ctx, &kctx);
	if (ret != 0) {
		DEBUG(1, ("smb_krb5_context_init_basic failed (%s)\n", korvi::krb5::error_text(ret)));
		hpool_free(tmp_ctx);
		return ret;
	}
	ctx->krb5_context = kctx;
	// Set only after krb5_context is filled in, since the destructor uses it without a check. The
	// route is added after this, so a later failure removes it again.
	hpool_set_destructor(ctx, smb_krb5_context_destroy);
	register_kdc_plugin(kctx);
	route_set(kctx, nullptr, true);

	ret = krb5_initlog(kctx, "Korvi", &ctx->pvt_log_data);
	if (ret != 0) {
		DEBUG(1, ("krb5_initlog failed (%s)\n", korvi::krb5::error_text(ret)));
		// Tells the destructor that there is no log facility to close.
		ctx->pvt_log_data = nullptr;
		hpool_free(tmp_ctx);
		return ret;
	}
	ret = krb5_addlog_func(kctx, ctx->pvt_log_data, 0, -1, smb_krb5_debug_wrapper, smb_krb5_debug_close, nullptr);
	if (ret != 0) {
		DEBUG(1, ("krb5_addlog_func failed (%s)\n", korvi::krb5::error_text(ret)));
		hpool_free(tmp_ctx);
		return ret;
	}
	krb5_set_warn_dest(kctx, ctx->pvt_log_data);
	krb5_set_dns_canonicalize_hostname(kctx,
	                                   lpcfg_parm_bool(lp_ctx, nullptr, "krb5", "set_dns_canonicalize", false));

	*smb_krb5_context = hpool_steal(parent_ctx, ctx);
	hpool_free(tmp_ctx);
	return 0;
}

// Attaches an event loop for the KDC exchanges of this context and hands back the one it replaces.
// Attachments nest if they are undone in reverse: after attaching A and then B, previous_ev is A,
// and removing B with that value puts A back.
krb5_error_code smb_krb5_context_set_event_ctx(struct smb_krb5_context *smb_krb5_context, struct kloop_context *ev,
                                               struct kloop_context **previous_ev) noexcept
{
	if (smb_krb5_context == nullptr || ev == nullptr) {
		return EINVAL;
	}
	struct kloop_context *previous = smb_krb5_context->current_ev;
	// The reference keeps the loop alive while the context may use it;
	// smb_krb5_context_remove_event_ctx drops it.
	if (hpool_reference(smb_krb5_context, ev) == nullptr) {
		return ENOMEM;
	}
	smb_krb5_context->current_ev = ev;
	if (previous_ev != nullptr) {
		*previous_ev = previous;
	}
	krb5_error_code ret =
	        krb5_set_send_to_kdc_func(smb_krb5_context->krb5_context, smb_krb5_send_and_recv_func, ev);
	if (ret != 0) {
		DEBUG(1, ("krb5_set_send_recv_func failed (%s)\n", korvi::krb5::error_text(ret)));
		hpool_unlink(smb_krb5_context, ev);
		smb_krb5_context->current_ev = previous;
		return ret;
	}
	// The plugin's route changes last, so a failure above leaves it on the previous loop.
	route_set(smb_krb5_context->krb5_context, ev, true);
	return 0;
}

// Undoes smb_krb5_context_set_event_ctx. The caller passes the previous_ev it was given then; null
// brings back private loops. The route and current_ev are already switched when installing the
// send function fails, so an error concerns that function alone.
krb5_error_code smb_krb5_context_remove_event_ctx(struct smb_krb5_context *smb_krb5_context,
                                                  struct kloop_context *previous_ev, struct kloop_context *ev) noexcept
{
	if (ev != nullptr) {
		hpool_unlink(smb_krb5_context, ev);
	}
	smb_krb5_context->current_ev = previous_ev;
	route_set(smb_krb5_context->krb5_context, previous_ev, true);
	krb5_error_code ret =
	        krb5_set_send_to_kdc_func(smb_krb5_context->krb5_context, smb_krb5_send_and_recv_func, previous_ev);
	if (ret != 0) {
		DEBUG(1, ("krb5_set_send_recv_func failed (%s)\n", korvi::krb5::error_text(ret)));
	}
	return ret;
}

// Runs one exchange on the loop passed as data, or on a private loop when data is null. Both the
// plugin and the send function installed on a context come through here. The private loop belongs
// to the stack frame and goes with it.
krb5_error_code smb_krb5_send_and_recv_func(krb5_context context, void *data, krb5_krbhst_info *hi, time_t timeout,
                                            const krb5_data *send_buf, krb5_data *recv_buf) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return ENOMEM;
	}
	struct kloop_context *ev = nullptr;
	if (data != nullptr) {
		ev = hpool_get_type_abort(data, struct kloop_context);
	} else {
		ev = korvi_kloop_context_init(frame);
		if (ev == nullptr) {
			hpool_free(frame);
			return ENOMEM;
		}
	}
	struct addrinfo *ai = nullptr;
	// The address list stays with hi, so it is not freed here.
	krb5_error_code ret = krb5_krbhst_get_addrinfo(context, hi, &ai);
	if (ret != 0) {
		hpool_free(frame);
		return ret;
	}
	ret = smb_krb5_send_and_recv_func_int(context, ev, hi, ai, smb_krb5_send_and_recv_func, data, timeout, send_buf,
	                                      recv_buf);
	hpool_free(frame);
	return ret;
}

// Like smb_krb5_send_and_recv_func, but data is the address list itself, so hi supplies the
// protocol and no lookup is made. The loop is always private, and the null function leaves the
// context's installed send function alone.
krb5_error_code smb_krb5_send_and_recv_func_forced(krb5_context context, void *data, krb5_krbhst_info *hi,
                                                   time_t timeout, const krb5_data *send_buf,
                                                   krb5_data *recv_buf) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return ENOMEM;
	}
	struct kloop_context *ev = korvi_kloop_context_init(frame);
	if (ev == nullptr) {
		hpool_free(frame);
		return ENOMEM;
	}
	krb5_error_code ret = smb_krb5_send_and_recv_func_int(context, ev, hi, static_cast<struct addrinfo *>(data),
	                                                      nullptr, nullptr, timeout, send_buf, recv_buf);
	hpool_free(frame);
	return ret;
}

// Sets the route for the calling thread only. There is no nesting count: a second call replaces
// the first, and switching off ends the route whatever was set before. The loop is not referenced,
// so it must outlive the route; switching off also clears the pointer.
void korvi::krb5::route_gss_kdc_exchanges(bool on, struct kloop_context *ev) noexcept
{
	gss_route_on = on;
	gss_route_ev = on ? ev : nullptr;
}
