// Looks for secrets in every block released while a scan is alive: a
// password, hash or key left behind in freed memory counts as a hit. It
// reads each block in the address sanitizer's free hook; that tree's
// allocator hands every block to the system, so nothing escapes it. In
// other trees there is no hook and `available()` is false.
#pragma once

#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KORVI_SECRET_SCAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVI_SECRET_SCAN 1
#endif
#endif

#ifdef KORVI_SECRET_SCAN
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void *p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
}
#endif

namespace korvi::test {

class SecretScan {
public:
	static bool available()
	{
#ifdef KORVI_SECRET_SCAN
		return true;
#else
		return false;
#endif
	}
	explicit SecretScan(std::vector<std::string> needles)
	{
		state &s = st();
		s.count = 0;
		for (const std::string &n : needles) {
			if (s.count < kMax && !n.empty() && n.size() <= sizeof(s.needle[0])) {
				memcpy(s.needle[s.count], n.data(), n.size());
				s.len[s.count++] = n.size();
			}
		}
		s.hits = 0;
		s.database_hits = 0;
#ifdef KORVI_SECRET_SCAN
		static bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
		(void)installed;
#endif
		s.armed = true;
	}
	~SecretScan()
	{
		st().armed = false;
	}
	// Releases outside the directory database's own record handling.
	int hits() const
	{
		return st().hits;
	}
	// Releases inside it: the stored entry's values, read or rewritten.
	int database_hits() const
	{
		return st().database_hits;
	}

private:
	static constexpr int kMax = 8;
	// Fixed buffers: the hook must not allocate.
	struct state {
		bool armed = false;
		bool in_hook = false;
		int count = 0;
		char needle[kMax][64];
		size_t len[kMax];
		int hits = 0;
		int database_hits = 0;
	};
	static state &st()
	{
		static state s;
		return s;
	}
	// The directory database reads and rewrites whole records, secrets
	// included; those copies are its own and are counted apart.
	static bool inside_database()
	{
		void *bt[48];
		int n = backtrace(bt, 48);
		char **names = backtrace_symbols(bt, n);
		bool inside = false;
		for (int i = 0; names != nullptr && i < n && !inside; i++) {
			inside = strstr(names[i], "(vrx_request+") != nullptr;
		}
		free(names);
		return inside;
	}
	static void on_malloc(const volatile void *, size_t) {}
	static void on_free(const volatile void *p)
	{
#ifdef KORVI_SECRET_SCAN
		state &s = st();
		if (!s.armed || s.in_hook || p == nullptr) {
			return;
		}
		s.in_hook = true; // the backtrace below allocates and frees
		size_t n = __sanitizer_get_allocated_size(p);
		for (int i = 0; i < s.count; i++) {
			if (memmem((const void *)p, n, s.needle[i], s.len[i]) != nullptr) {
				if (inside_database()) {
					s.database_hits++;
				} else {
					s.hits++;
				}
			}
		}
		s.in_hook = false;
#else
		(void)p;
#endif
	}
};

} // namespace korvi::test
