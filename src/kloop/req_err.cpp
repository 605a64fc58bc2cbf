// Error flavours of requests (NTSTATUS, errno, WERROR), the product event
// context constructors with their debug routing, and the process-wide server
// event context.

#include "kloop/internal.h"

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/status.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

using namespace korvi::kloop;

// The messaging layer sits above the event loop and installs this hook;
// without it there is no messaging context to make.
#include "util/hooks.h"
#include "os/narrow.h"

namespace {

// Fills the high 32 bits of a request's 64-bit error so that an NTSTATUS can be told from an errno
// or WERROR, which carry no such mark. Status 0xC000000D is stored as 0x917b5acdC000000D; the
// reader compares the top half with the tag and returns the low half.
constexpr uint64_t ntstatus_tag = UINT64_C(0x917b5acd) << 32;

kloop_context *server_event_ctx;
messaging_context *server_msg_ctx;

void korvi_kloop_debug(void *context, enum kloop_debug_level level, const char *fmt, va_list ap) KORVI_PRINTF(3, 0);
void korvi_kloop_debug(void *context, enum kloop_debug_level level, const char *fmt, va_list ap)
{
	int log_level;
	switch (level) {
	case KLOOP_DEBUG_FATAL:
		log_level = 0;
		break;
	case KLOOP_DEBUG_ERROR:
		log_level = 1;
		break;
	case KLOOP_DEBUG_WARNING:
		log_level = 2;
		break;
	case KLOOP_DEBUG_TRACE:
		log_level = 50;
		break;
	default:
		log_level = -1;
		break;
	}
	// The level is tested before formatting, so a suppressed message costs no allocation.
	if (!CHECK_DEBUGLVLC(DBGC_KLOOP, log_level))
		return;
	char *msg = hpool_vasprintf(nullptr, fmt, ap);
	if (msg == nullptr)
		return;
	// The context is the name handed to korvi_kloop_set_debug; null picks the general prefix.
	const char *name = context ? static_cast<const char *>(context) : "korvi_kloop";
	if (dbghdrclass(log_level, DBGC_KLOOP, __location__, "korvi_kloop_debug"))
		dbgtext("%s: %s", name, msg);
	hpool_free(msg);
}

// The error a failed request reports in one error flavour: the states
// that carry no code of their own have fixed values, a caller's code is
// converted by from_user.
template <class T, class FromUser>
bool req_error_as(kloop_req *req, T *out, T timed_out, T no_memory, T internal, FromUser from_user)
{
	enum kloop_req_state state;
	// kloop_req_is_error fills in the code for KLOOP_REQ_USER_ERROR alone, so err stays 0 in the
	// other states.
	uint64_t err = 0;
	// A request that is done leaves *out untouched, which is why the simple_recv functions preset
	// their result to success.
	if (!kloop_req_is_error(req, &state, &err))
		return false;
	switch (state) {
	case KLOOP_REQ_TIMED_OUT:
		*out = timed_out;
		break;
	case KLOOP_REQ_NO_MEMORY:
		*out = no_memory;
		break;
	case KLOOP_REQ_USER_ERROR:
		*out = from_user(err);
		break;
	// Also reached by a request still in progress or already received: neither counts as done, so
	// both report the internal error and not success.
	default:
		*out = internal;
		break;
	}
	return true;
}

// Ends req with the outcome of subreq, which the caller has just received.
template <class Fail>
void finish_from_subreq(kloop_req *subreq, bool ok, Fail fail)
{
	// The parent request is known only through subreq's callback data, so it has to be fetched
	// before subreq is freed.
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	hpool_free(subreq);
	if (!ok) {
		fail(req);
		return;
	}
	// Ending req runs its callback, which may free it, so nothing here touches req afterwards.
	_kloop_req_done(req, __location__);
}

} // namespace

/* ---- NTSTATUS ---- */

bool _kloop_req_nterror(kloop_req *req, NTSTATUS status, const char *location) noexcept
{
	// An OK status does not end the request: false tells the caller to carry on, true that req is
	// finished and may already be freed.
	if (NT_STATUS_IS_OK(status))
		return false;
	return _kloop_req_error(req, ntstatus_tag | NT_STATUS_V(status), location);
}

bool kloop_req_is_nterror(kloop_req *req, NTSTATUS *status) noexcept
{
	return req_error_as(req, status, NT_STATUS_IO_TIMEOUT, NT_STATUS_NO_MEMORY, NT_STATUS_INTERNAL_ERROR,
	                    [](uint64_t err) {
		                    if ((err & UINT64_C(0xFFFFFFFF00000000)) != ntstatus_tag) {
			                    // failed with an untagged code: a programming error
			                    abort();
		                    }
		                    return NT_STATUS((uint32_t)(err & 0xFFFFFFFF));
	                    });
}

NTSTATUS kloop_req_simple_recv_ntstatus(kloop_req *req) noexcept
{
	NTSTATUS status = NT_STATUS_OK;
	// The outcome has to be read before kloop_req_received, which moves the state to
	// KLOOP_REQ_RECEIVED; read afterwards, even a successful request would come out as
	// NT_STATUS_INTERNAL_ERROR.
	kloop_req_is_nterror(req, &status);
	kloop_req_received(req);
	return status;
}

void kloop_req_simple_finish_ntstatus(kloop_req *subreq, NTSTATUS status) noexcept
{
	finish_from_subreq(subreq, NT_STATUS_IS_OK(status),
	                   [status](kloop_req *req) { _kloop_req_nterror(req, status, __location__); });
}

bool kloop_req_poll_ntstatus(kloop_req *req, kloop_context *ev, NTSTATUS *status) noexcept
{
	// True means only that the request is no longer in progress; it may still have failed. *status
	// is written just when the loop itself fails, from the errno it left.
	if (kloop_req_poll(req, ev))
		return true;
	*status = map_nt_error_from_unix_common(errno);
	return false;
}

/* ---- errno ---- */

// The code is the low word of the error; the tag of its kind is above it.
bool kloop_req_is_unix_error(kloop_req *req, int *perrno) noexcept
{
	return req_error_as(req, perrno, ETIMEDOUT, ENOMEM, EINVAL, [](uint64_t err) { return (int)korvi::low_bits<uint32_t>(err); });
}

int kloop_req_simple_recv_unix(kloop_req *req) noexcept
{
	int err = 0;
	// As with the NTSTATUS variant, read first and mark received second; 0 stands for success.
	kloop_req_is_unix_error(req, &err);
	kloop_req_received(req);
	return err;
}

bool kloop_req_poll_unix(kloop_req *req, kloop_context *ev, int *err) noexcept
{
	if (kloop_req_poll(req, ev))
		return true;
	*err = errno;
	return false;
}

/* ---- WERROR ---- */

bool _kloop_req_werror(kloop_req *req, WERROR werror, const char *location) noexcept
{
	// Stored without a tag, so kloop_req_is_nterror aborts on a request failed this way; read it
	// with kloop_req_is_werror. A zero code returns false and leaves req running.
	return _kloop_req_error(req, W_ERROR_V(werror), location);
}

bool kloop_req_is_werror(kloop_req *req, WERROR *error) noexcept
{
	return req_error_as(req, error, WERR_TIMEOUT, WERR_NOT_ENOUGH_MEMORY, WERR_INTERNAL_ERROR,
	                    [](uint64_t err) { return W_ERROR(korvi::low_bits<uint32_t>(err)); });
}

WERROR kloop_req_simple_recv_werror(kloop_req *req) noexcept
{
	WERROR err = WERR_OK;
	kloop_req_is_werror(req, &err);
	kloop_req_received(req);
	return err;
}

void kloop_req_simple_finish_werror(kloop_req *subreq, WERROR subreq_error) noexcept
{
	finish_from_subreq(subreq, W_ERROR_IS_OK(subreq_error),
	                   [subreq_error](kloop_req *req) { _kloop_req_werror(req, subreq_error, __location__); });
}

bool kloop_req_poll_werror(kloop_req *req, kloop_context *ev, WERROR *err) noexcept
{
	if (kloop_req_poll(req, ev))
		return true;
	*err = ntstatus_to_werror(map_nt_error_from_unix_common(errno));
	return false;
}

/* ---- product contexts ---- */

void korvi_kloop_set_debug(kloop_context *ev, const char *name) noexcept
{
	// korvi_kloop_debug reads this pointer as a string for each message it prints, so name must
	// stay valid as long as ev can log.
	kloop_set_debug(ev, korvi_kloop_debug, const_cast<char *>(name));
}

kloop_context *korvi_kloop_context_init(HPOOL_CTX *mem_ctx) noexcept
{
	kloop_context *ev = kloop_context_init(mem_ctx);
	if (ev != nullptr)
		korvi_kloop_set_debug(ev, nullptr);
	return ev;
}

kloop_context *kx4_event_context_init(HPOOL_CTX *mem_ctx) noexcept
{
	kloop_context *ev = kloop_context_init_byname(mem_ctx, nullptr);
	if (ev != nullptr) {
		korvi_kloop_set_debug(ev, "kx4_kloop");
		kloop_loop_allow_nesting(ev);
	}
	return ev;
}

kloop_context *server_event_context(void) noexcept
{
	// Built on first use with no parent, so it lives until server_event_context_free. Failure
	// panics, so callers never get null.
	if (server_event_ctx == nullptr) {
		server_event_ctx = korvi_kloop_context_init(nullptr);
		if (server_event_ctx == nullptr)
			smb_panic("Could not init server's event context");
	}
	return server_event_ctx;
}

void server_event_context_free(void) noexcept
{
	if (server_event_ctx != nullptr) {
		hpool_free(server_event_ctx);
		// Clearing the pointer lets a later server_event_context call build a new context instead
		// of returning the freed one.
		server_event_ctx = nullptr;
	}
}

messaging_context *server_messaging_context(void) noexcept
{
	auto *init = korvi::hooks::messaging_init.get();
	// With no hook installed the result is null and nothing is remembered, so a call made after
	// the hook is set still creates the context. That creation also brings the server event
	// context into being if needed.
	if (server_msg_ctx == nullptr && init != nullptr)
		server_msg_ctx = init(nullptr, server_event_context());
	return server_msg_ctx;
}

void server_messaging_context_free(void) noexcept
{
	if (server_msg_ctx != nullptr) {
		hpool_free(server_msg_ctx);
		server_msg_ctx = nullptr;
	}
}

/* ---- address-change notification: none on this platform ---- */

NTSTATUS addrchange_context_create(HPOOL_CTX *, addrchange_context **) noexcept
{
	return NT_STATUS_NOT_SUPPORTED;
}

kloop_req *addrchange_send(HPOOL_CTX *, kloop_context *, addrchange_context *) noexcept
{
	// Null is what other send functions return when they cannot allocate a request, so callers
	// need no special case here.
	return nullptr;
}

NTSTATUS addrchange_recv(kloop_req *, enum addrchange_type *, struct sockaddr_storage *) noexcept
{
	return NT_STATUS_NOT_IMPLEMENTED;
}
