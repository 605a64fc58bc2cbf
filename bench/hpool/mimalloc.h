// mimalloc (Debian's libmimalloc) for the allocator's benches, loaded with
// dlopen(RTLD_LOCAL): it serves only the calls made through its own entry
// points and never replaces the process's malloc. And the process's minor
// faults, which the fault rows count.
#pragma once

#include <dlfcn.h>
#include <sys/resource.h>

#include <cstddef>

namespace korvi::bench {

struct mimalloc {
	void *(*malloc)(size_t) = nullptr;
	void (*free)(void *) = nullptr;
	void *(*heap_new)() = nullptr;
	void *(*heap_malloc)(void *, size_t) = nullptr;
	void (*heap_destroy)(void *) = nullptr;
	bool ok = false;

	mimalloc()
	{
		void *h = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
		if (h == nullptr)
			return;
		malloc = (void *(*)(size_t))dlsym(h, "mi_malloc");
		free = (void (*)(void *))dlsym(h, "mi_free");
		heap_new = (void *(*)())dlsym(h, "mi_heap_new");
		heap_malloc = (void *(*)(void *, size_t))dlsym(h, "mi_heap_malloc");
		heap_destroy = (void (*)(void *))dlsym(h, "mi_heap_destroy");
		ok = malloc && free && heap_new && heap_malloc && heap_destroy;
	}
};

// Loaded at the first call; thread-safe as a function-local static.
inline const mimalloc &mi()
{
	static const mimalloc m;
	return m;
}

inline long minor_faults()
{
	rusage u{};
	getrusage(RUSAGE_SELF, &u);
	return u.ru_minflt;
}

} // namespace korvi::bench
