// One deadline for all the requests of one library call: a call that makes
// several requests (a liveness probe, a shut-down, a new connection's
// negotiate, the operation itself) ends within its time-out, not within one
// time-out per request. Per thread: a call runs on one thread.
#pragma once

#include <cstdint>

struct cli_state;

namespace korvi::libsmb {

// Sets the deadline timeout_ms from now for the requests this thread sends
// until call_deadline_end; 0 sets none. A deadline already running (an outer
// call's) stays, and the result is false: only a true result is ended.
bool call_deadline_begin(uint32_t timeout_ms) noexcept;
void call_deadline_end() noexcept;
bool call_deadline_running() noexcept;

// What a wait of timeout_ms may take under the running deadline: the rest of
// the deadline when that is shorter, at least 1 ms once it has passed (a
// request then times out at once). 0 ("no limit") and any value without a
// deadline come back as they are.
uint32_t call_deadline_cut(uint32_t timeout_ms) noexcept;

// A request's time-out on cli: its connection's time-out under the deadline.
uint32_t cli_request_timeout(const struct cli_state *cli) noexcept;

// Whether a request on cli has waited out its time-out: the server may be
// gone, and nothing more should wait for it.
bool cli_request_timed_out(const struct cli_state *cli) noexcept;

} // namespace korvi::libsmb
