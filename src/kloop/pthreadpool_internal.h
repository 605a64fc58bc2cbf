// What the function-call layer and the messaging socket need of the thread
// pool beyond its public interface.
#pragma once

#include <korvi/kloop.h>

namespace korvi::kloop {

// Takes a job that no worker has taken yet back out of the ring; true when
// it was found (it will never run).
bool pthreadpool_take_back_job(pthreadpool *pool, int job_id);

// The forks this process's copy of the pool has come through. A job added
// while the count was lower was dropped at a fork: it will never run here,
// its id never comes, and no worker of this process touches its data.
unsigned pthreadpool_forks(const pthreadpool *pool);

} // namespace korvi::kloop
