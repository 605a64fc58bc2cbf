// The loop of the session targets: both ends of a socket pair in one
// thread, the client's requests driven in turns that never wait long (a
// guard timer ends a turn that finds nothing ready) and the server's end
// moved between turns by the target's own pump(). A client left waiting
// with nothing on its way sees the connection closed, so that every input
// ends, and takes the same path, without the clock deciding.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include <korvi/hpool.h>
#include <korvi/kloop.h>

namespace korvi::fuzz {

inline void session_guard(kloop_context *, kloop_timer *, struct timeval, void *private_data)
{
	*static_cast<bool *>(private_data) = true;
}

// Session has mem, ev, sv[2] (sv[1] the server's end), closed and a
// bool pump() that moves the server's bytes and says whether any moved.
template <typename Session>
struct session_loop {
	// One turn of the client's loop.
	void turn(HPOOL_CTX *tmp)
	{
		bool due = false;
		kloop_timer *te =
		        kloop_add_timer(self().ev, tmp, kloop_timeval_current_ofs(0, 200), session_guard, &due);
		if (te == nullptr)
			abort();
		for (int i = 0; i < 8 && !due; i++)
			kloop_loop_once(self().ev);
		// a timer that ran is gone with its turn
		if (!due)
			hpool_free(te);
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
		if (tmp == nullptr)
			abort();
		int idle = 0;
		for (int round = 0; round < 400 && kloop_req_is_in_progress(req); round++) {
			turn(tmp);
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
	}

private:
	Session &self() { return static_cast<Session &>(*this); }
};

} // namespace korvi::fuzz
