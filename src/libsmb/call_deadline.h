// One bound for all the requests of one library call: a call that makes
// several requests (a liveness probe, a shut-down, a new connection's
// negotiate, the operation itself) against a server that has gone silent
// ends within its time-out, not within one time-out per request; a call
// whose server answers goes on. The transport keeps the bound, since it
// sees the server's progress (smb/internal.h, call_bound_*). Per thread: a
// call runs on one thread.
#pragma once

#include <cstdint>

struct cli_state;
struct smbXcli_conn;

namespace korvi::libsmb {

// Starts the bound: the requests this thread sends until call_deadline_end
// end once the server has made no progress on them for timeout_ms since
// the call began; 0 sets none. A bound already running (an outer call's)
// stays, and the result is false: only a true result is ended.
bool call_deadline_begin(uint32_t timeout_ms) noexcept;
void call_deadline_end() noexcept;
bool call_deadline_running() noexcept;

// What a wait of timeout_ms that is not a request (a TCP connect) may take
// under the running bound: what is left of it when that is shorter, at
// least 1 ms once it has passed (the wait then ends at once). 0 ("no
// limit") and any value without a bound come back as they are.
uint32_t call_deadline_cut(uint32_t timeout_ms) noexcept;

// A request's time-out on cli: its connection's time-out, a bound on the
// server's silence; the transport adds the call's bound by itself.
uint32_t cli_request_timeout(const struct cli_state *cli) noexcept;

// Whether a request on cli has waited out its time-out: the server may be
// gone, and nothing more should wait for it.
bool cli_request_timed_out(const struct cli_state *cli) noexcept;

// Drops conn when one of its requests waited out its time-out, unless
// asynchronous calls still wait on it: the server stayed silent for a
// whole time-out, and nothing more (a goodbye at teardown) waits for it.
void drop_if_timed_out(struct smbXcli_conn *conn) noexcept;

} // namespace korvi::libsmb
