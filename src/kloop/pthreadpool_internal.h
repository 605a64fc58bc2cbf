// What the function-call layer needs of the thread pool beyond its public
// interface.
#pragma once

#include <korvi/kloop.h>

namespace korvi::kloop {

// Takes a job that no worker has taken yet back out of the ring; true when
// it was found (it will never run).
bool pthreadpool_take_back_job(pthreadpool *pool, int job_id);

} // namespace korvi::kloop
