// A request that ends where it is sent. Its callback still runs from the
// loop, never inside the send call, so a caller that sets its callback
// after the send sees the end as it would any other.
#pragma once

#include <korvi/kloop.h>
#include <korvi/status.h>

namespace korvi::kloop {

// Finishes req with status and hands it to the loop; returns req.
inline kloop_req *nterror_posted(kloop_req *req, kloop_context *ev, NTSTATUS status, const char *location) noexcept
{
	_kloop_req_nterror(req, status, location);
	return kloop_req_post(req, ev);
}

} // namespace korvi::kloop
