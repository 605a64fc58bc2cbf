// The thread rule, checked where breaking it corrupts memory.
//
// Process-wide state (a conversion handle's cache, the registries of
// event-loop backends, security mechanisms and interface tables) takes no
// lock: calls that touch it must not run in two threads at the same time.
// In the trees that check their invariants (KORVI_ASSERTIONS) such state
// notes the thread inside it, and a second thread that enters meanwhile
// stops the process with a message naming the rule, instead of going on to
// corrupt what the first one is changing. Release builds compile all of
// this to nothing, so the hot paths stay as they are.
//
//   korvi::one_thread guard;                      // beside the state
//   KORVI_ONE_THREAD(&guard, "the conversion handle");   // NULL: no check
//
// A registry is read by many callers and changed by few:
//
//   korvi::registry_guard reg;
//   KORVI_REGISTRY_WRITE(reg, "the gensec registry");   // registering
//   KORVI_REGISTRY_READ(reg, "the gensec registry");    // looking up
//
// Readers may overlap one another; a writer overlaps nobody but its own
// thread (a registration that looks up what is registered).
#pragma once

#include <atomic>
#include <cstdint>

#if defined(KORVI_ASSERTIONS)

namespace korvi {

// Writes the rule with what was entered and aborts.
[[noreturn]] void thread_rule_broken(const char *what) noexcept;

// A value that tells the calling thread from every other live thread.
inline uintptr_t this_thread_tag() noexcept
{
	static thread_local char tag;
	return (uintptr_t)&tag;
}

// Zero-filled memory is an idle guard, so one may live inside a chunk
// taken zeroed from the allocator.
struct one_thread {
	std::atomic<uintptr_t> owner{0};
	unsigned depth = 0; // the owner's re-entries; only the owner touches it
};

class one_thread_scope {
public:
	one_thread_scope(one_thread *g, const char *what) noexcept : g_(g)
	{
		if (g_ == nullptr) {
			return;
		}
		uintptr_t me = this_thread_tag();
		uintptr_t expected = 0;
		if (!g_->owner.compare_exchange_strong(expected, me, std::memory_order_acquire)) {
			if (expected != me) {
				thread_rule_broken(what);
			}
			g_->depth++;
		}
	}
	~one_thread_scope()
	{
		if (g_ == nullptr) {
			return;
		}
		if (g_->depth > 0) {
			g_->depth--;
		} else {
			g_->owner.store(0, std::memory_order_release);
		}
	}
	one_thread_scope(const one_thread_scope &) = delete;
	one_thread_scope &operator=(const one_thread_scope &) = delete;

private:
	one_thread *g_;
};

struct registry_guard {
	std::atomic<uintptr_t> writer{0};
	std::atomic<unsigned> readers{0};
	unsigned depth = 0;
};

class registry_write_scope {
public:
	registry_write_scope(registry_guard &g, const char *what) noexcept : g_(g)
	{
		uintptr_t me = this_thread_tag();
		uintptr_t expected = 0;
		if (!g_.writer.compare_exchange_strong(expected, me, std::memory_order_acquire)) {
			if (expected != me) {
				thread_rule_broken(what);
			}
			g_.depth++;
			return;
		}
		if (g_.readers.load(std::memory_order_acquire) != 0) {
			thread_rule_broken(what);
		}
	}
	~registry_write_scope()
	{
		if (g_.depth > 0) {
			g_.depth--;
		} else {
			g_.writer.store(0, std::memory_order_release);
		}
	}
	registry_write_scope(const registry_write_scope &) = delete;
	registry_write_scope &operator=(const registry_write_scope &) = delete;

private:
	registry_guard &g_;
};

class registry_read_scope {
public:
	registry_read_scope(registry_guard &g, const char *what) noexcept : g_(g)
	{
		g_.readers.fetch_add(1, std::memory_order_acquire);
		uintptr_t w = g_.writer.load(std::memory_order_acquire);
		if (w != 0 && w != this_thread_tag()) {
			thread_rule_broken(what);
		}
	}
	~registry_read_scope() { g_.readers.fetch_sub(1, std::memory_order_release); }
	registry_read_scope(const registry_read_scope &) = delete;
	registry_read_scope &operator=(const registry_read_scope &) = delete;

private:
	registry_guard &g_;
};

} // namespace korvi

#define KORVI_THREAD_RULE_CAT2(a, b) a##b
#define KORVI_THREAD_RULE_CAT(a, b) KORVI_THREAD_RULE_CAT2(a, b)
#define KORVI_ONE_THREAD(guard, what) \
	korvi::one_thread_scope KORVI_THREAD_RULE_CAT(korvi_thread_rule_, __LINE__)((guard), (what))
#define KORVI_REGISTRY_WRITE(guard, what) \
	korvi::registry_write_scope KORVI_THREAD_RULE_CAT(korvi_thread_rule_, __LINE__)((guard), (what))
#define KORVI_REGISTRY_READ(guard, what) \
	korvi::registry_read_scope KORVI_THREAD_RULE_CAT(korvi_thread_rule_, __LINE__)((guard), (what))

#else

// A guard that only a release build has is never referred to: declare it
// [[maybe_unused]]. State that embeds one does so under KORVI_ASSERTIONS.
namespace korvi {
struct one_thread {};
struct registry_guard {};
} // namespace korvi

#define KORVI_ONE_THREAD(guard, what) ((void)0)
#define KORVI_REGISTRY_WRITE(guard, what) ((void)0)
#define KORVI_REGISTRY_READ(guard, what) ((void)0)

#endif
