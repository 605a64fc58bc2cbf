// The blocking twin of an asynchronous pair, written once. Synchronous calls
// run their request on a private event context made on a stack frame, so a
// blocking call never serves (or is disturbed by) the caller's own loop;
// everything the request made goes with the frame.
#pragma once

#include <korvi/kloop.h>
#include <korvi/status.h>

#include <sys/time.h>

#include "hpool/hpool_internal.h"

namespace korvi::kloop {

// Runs send(frame, ev) to its end and returns recv(req). With `endtime` the
// request ends with a time-out there. NT_STATUS_NO_MEMORY when the frame,
// the context, the request or its end time cannot be made; the loop's own
// failure as the status its errno maps to.
template <typename Send, typename Recv>
NTSTATUS run_blocking(Send send, Recv recv, const struct timeval *endtime = nullptr) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	struct kloop_context *ev = korvi_kloop_context_init(frame);
	struct kloop_req *req = ev != nullptr ? send(frame, ev) : nullptr;
	if (req != nullptr && (endtime == nullptr || kloop_req_set_endtime(req, ev, *endtime)) &&
	    kloop_req_poll_ntstatus(req, ev, &status)) {
		status = recv(req);
	}
	hpool_free(frame);
	return status;
}

} // namespace korvi::kloop
