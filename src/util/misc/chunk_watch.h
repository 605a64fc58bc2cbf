// A pointer to a chunk that another owner may free while a holder (a
// request's state, as a rule) still keeps it: the chunk's release makes the
// pointer null, so the holder finds out instead of reading freed memory.
// A watch is an allocator chunk under the holder; the holder's release (or
// chunk_watch_end) ends it. Watching costs one small chunk under the target,
// which its release takes with it. One thread: the holder's and the
// target's.
#pragma once

#include <korvi/hpool.h>

namespace korvi::util {

struct chunk_watch;

// Called with its argument inside the target's release: it may note that the
// target went (clear a pointer, mark a request ended with its callback
// deferred to the loop), nothing that frees or calls out.
using chunk_watch_gone_fn = void (*)(void *arg);

// A watch of target for holder; NULL for want of memory (target NULL
// included: nothing to watch). gone (if given) is called with arg when the
// target is released while the watch lasts.
chunk_watch *chunk_watch_new(HPOOL_CTX *holder, const void *target, chunk_watch_gone_fn gone = nullptr,
                             void *arg = nullptr) noexcept;
// The target, or NULL once it was released (or for a NULL watch).
void *chunk_watch_get(const chunk_watch *w) noexcept;
// Ends the watch and frees it (NULL: nothing).
void chunk_watch_end(chunk_watch *w) noexcept;

template <typename T>
T *watched(const chunk_watch *w) noexcept
{
	return static_cast<T *>(chunk_watch_get(w));
}

} // namespace korvi::util
