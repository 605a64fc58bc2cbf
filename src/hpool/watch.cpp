/* The watch of watch.h: the chunks of the subtree are listed when it
 * starts, and the first event that reaches one of them ends the watch with
 * its answer, so that no later event looks at a chunk already gone. */
#include "hpool/watch.h"

#include <algorithm>
#include <vector>

namespace korvi::hpool {

std::atomic<bool> watch_armed{false};

namespace {

thread_local bool watching = false;
thread_local bool reached = false;
thread_local std::vector<const void *> held;

bool is_held(const void *ptr)
{
	return std::binary_search(held.begin(), held.end(), ptr);
}

// ptr is a held chunk or an ancestor of one: releasing it releases held
// memory. Every held chunk is live here (the first release of one ended
// the watch).
bool holds_held(const void *ptr, bool self)
{
	if (self && is_held(ptr)) {
		return true;
	}
	for (const void *h : held) {
		if (h != ptr && is_parent_internal(find_parent(tc_from_ptr(h)), ptr)) {
			return true;
		}
	}
	return false;
}

void list_subtree(const chunk *tc, std::vector<const void *> &out, unsigned depth)
{
	out.push_back(tc_ptr(tc));
	if (depth == 0) {
		return;
	}
	for (const chunk *c = tc->child; c != nullptr; c = c->next) {
		list_subtree(c, out, depth - 1);
	}
}

} // namespace

void watch_note(const void *ptr, watch_event what, size_t size) noexcept
{
	if (!watching || reached || ptr == nullptr) {
		return;
	}
	bool hit = false;
	switch (what) {
	case watch_event::resize:
		hit = is_held(ptr) && size != tc_from_ptr(ptr)->size;
		break;
	case watch_event::release:
		hit = holds_held(ptr, true);
		break;
	case watch_event::release_children:
		hit = holds_held(ptr, false);
		break;
	}
	if (hit) {
		reached = true;
		watch_armed.store(false, std::memory_order_relaxed);
	}
}

void test_watch_begin(const void *root) noexcept
{
	held.clear();
	try {
		if (root != nullptr) {
			list_subtree(tc_from_ptr(root), held, 64);
		}
		std::sort(held.begin(), held.end());
	} catch (...) {
		held.clear();
	}
	reached = false;
	watching = !held.empty();
	watch_armed.store(watching, std::memory_order_relaxed);
}

bool test_watch_end() noexcept
{
	watching = false;
	watch_armed.store(false, std::memory_order_relaxed);
	held.clear();
	return reached;
}

} // namespace korvi::hpool
