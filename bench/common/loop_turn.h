#pragma once
// One turn of our loop for a bench's busy wait. A turn whose wait fails
// would otherwise be repeated until the bench's own limit, timing failed
// turns as if they were work: the run stops with the reason instead.
#include <korvi/kloop.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

inline void loop_turn(struct kloop_context *ev)
{
	if (kloop_loop_once(ev) != 0) {
		fprintf(stderr, "loop turn: %s\n", strerror(errno));
		exit(1);
	}
}

} // namespace bench
