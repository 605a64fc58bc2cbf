// The loop of the session targets: both ends of a socket pair in one
// thread, the client's requests driven in turns that never wait and the
// server's end moved between turns by the target's own pump(). A turn ends
// when a guard descriptor that is always readable has been served: the
// loop serves one ready descriptor a call and moves it behind the others,
// so the guard comes after whatever the client had ready, and a turn that
// finds nothing else ready ends at once. A client left waiting with
// nothing on its way sees the connection closed, so that every input ends.
// No clock decides anything: a guard timer falls due, on a loaded machine,
// before the client's ready descriptor is served, and the run takes a turn
// more (and its allocations) than the next run of the same input.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include <korvi/hpool.h>
#include <korvi/kloop.h>

namespace korvi::fuzz {

inline void session_guard(kloop_context *, kloop_fd *, uint16_t, void *private_data)
{
	*static_cast<bool *>(private_data) = true;
}

// Session has mem, ev, sv[2] (sv[1] the server's end), closed and a
// bool pump() that moves the server's bytes and says whether any moved.
template <typename Session>
struct session_loop {
	// One turn of the client's loop: what it had ready, then the guard.
	void turn()
	{
		due_ = false;
		for (int i = 0; i < 8 && !due_; i++)
			kloop_loop_once(self().ev);
	}

	bool client_readable()
	{
		struct pollfd p = {self().sv[0], POLLIN, 0};
		return poll(&p, 1, 0) == 1;
	}

	// Runs client and server until req ends.
	void run(kloop_req *req)
	{
		Session &s = self();
		HPOOL_CTX *tmp = hpool_new(s.mem);
		int guard[2];
		if (tmp == nullptr || pipe(guard) != 0)
			abort();
		if (write(guard[1], "g", 1) != 1 ||
		    kloop_add_fd(s.ev, tmp, guard[0], KLOOP_FD_READ, session_guard, &due_) == nullptr)
			abort();
		int idle = 0;
		for (int round = 0; round < 400 && kloop_req_is_in_progress(req); round++) {
			turn();
			bool moved = s.pump();
			if (moved || client_readable()) {
				idle = 0;
				continue;
			}
			if (++idle < 3)
				continue;
			if (s.sv[1] < 0)
				break;
			close(s.sv[1]);
			s.sv[1] = -1;
			s.closed = true;
			idle = 0;
		}
		hpool_free(tmp);
		close(guard[0]);
		close(guard[1]);
	}

private:
	bool due_ = false;
	Session &self() { return static_cast<Session &>(*this); }
};

} // namespace korvi::fuzz
