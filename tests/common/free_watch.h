// Watching freed blocks for secrets. The allocator's free hook (the address
// sanitizer's, whose tree also hands every block of the library's allocator
// to the system) looks at each block before it goes and counts the blocks
// holding one of the watched byte strings. Outside the sanitizer tree there
// is no hook: free_watch::available() is false and tests skip.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define FREE_WATCH_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FREE_WATCH_HOOKS 1
#endif
#endif

#ifdef FREE_WATCH_HOOKS
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void *p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
}
#endif

namespace free_watch {

// The secrets looked for; fixed buffers, so the hook allocates nothing.
struct state {
	bool armed = false;
	int count = 0;
	char secret[4][64];
	size_t len[4];
	int hits = 0;
	// When set, hits for which it answers true are counted in apart_hits
	// instead (a caller's way to tell another component's copies apart).
	bool (*apart)() = nullptr;
	int apart_hits = 0;
	bool in_hook = false; // the classifier may allocate and free
};

inline state w;

inline void on_malloc(const volatile void *, size_t) {}

inline void on_free(const volatile void *p)
{
	if (!w.armed || w.in_hook || p == nullptr)
		return;
#ifdef FREE_WATCH_HOOKS
	w.in_hook = true;
	size_t n = __sanitizer_get_allocated_size(p);
	const char *b = (const char *)p;
	for (int i = 0; i < w.count; i++) {
		if (memmem(b, n, w.secret[i], w.len[i]) != nullptr) {
			if (w.apart != nullptr && w.apart())
				w.apart_hits++;
			else
				w.hits++;
		}
	}
	w.in_hook = false;
#endif
}

constexpr bool available()
{
#ifdef FREE_WATCH_HOOKS
	return true;
#else
	return false;
#endif
}

// Installs the hooks once; false when there are none or they were refused.
inline bool install()
{
#ifdef FREE_WATCH_HOOKS
	static bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
	return installed;
#else
	return false;
#endif
}

// Up to four secrets of up to 64 bytes each (longer ones are cut).
inline void watch_for(std::initializer_list<std::string> secrets)
{
	w.count = 0;
	w.hits = 0;
	for (const auto &s : secrets) {
		if (w.count == 4)
			break;
		size_t n = s.size() < sizeof(w.secret[0]) ? s.size() : sizeof(w.secret[0]);
		memcpy(w.secret[w.count], s.data(), n);
		w.len[w.count++] = n;
	}
}

// Watching between start() and the number of hits stop() returns.
inline void start()
{
	w.hits = 0;
	w.apart_hits = 0;
	w.armed = true;
}

inline int stop()
{
	w.armed = false;
	return w.hits;
}

} // namespace free_watch
