/* The per-thread cache of small released blocks: its storage and its
 * flush at thread exit. The hot take and release paths are inline in
 * hpool_internal.h. */
#include "hpool/hpool_internal.h"

#include <cstdlib>

namespace korvi::hpool {

__thread block_cache cache __attribute__((tls_model("initial-exec")));

namespace {

/* At thread (or process) exit the blocks go back to the system; releases
 * that come later in the exit go straight there too. */
void cache_flush()
{
	cache.state = -1;
	for (size_t b = 0; b < CACHE_BINS; b++) {
		chunk *c = cache.head[b];
		while (c != nullptr) {
			chunk *n = c->next;
			free(c);
			c = n;
		}
		cache.head[b] = nullptr;
		cache.count[b] = 0;
	}
}

struct cache_guard {
	~cache_guard() { cache_flush(); }
};

} // namespace

/* The first block a thread keeps arms the flush at its exit. The runtime
 * keeps the library loaded while a thread still has it pending. */
bool cache_arm()
{
	static thread_local cache_guard guard;
	(void)&guard;
	cache.state = 1;
	return true;
}

} // namespace korvi::hpool
