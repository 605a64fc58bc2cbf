// Watches on chunks another owner may free (chunk_watch.h).
#include "util/misc/chunk_watch.h"

namespace korvi::util {

// The part under the target: its release clears the watch.
struct chunk_watch_tag {
	chunk_watch *watch;
};

struct chunk_watch {
	chunk_watch_tag *tag;
	void *target;
	chunk_watch_gone_fn gone;
	void *arg;
};

namespace {

int tag_destructor(chunk_watch_tag *tag)
{
	chunk_watch *w = tag->watch;
	if (w != nullptr) {
		w->target = nullptr;
		w->tag = nullptr;
		tag->watch = nullptr;
		if (w->gone != nullptr)
			w->gone(w->arg);
	}
	return 0;
}

int watch_destructor(chunk_watch *w)
{
	chunk_watch_tag *tag = w->tag;
	w->tag = nullptr;
	w->target = nullptr;
	if (tag != nullptr) {
		tag->watch = nullptr;
		// (a target whose release is under way takes the tag itself)
		(void)hpool_free(tag);
	}
	return 0;
}

} // namespace

chunk_watch *chunk_watch_new(HPOOL_CTX *holder, const void *target, chunk_watch_gone_fn gone, void *arg) noexcept
{
	if (target == nullptr) {
		return nullptr;
	}
	auto *w = hpool_zero(holder, chunk_watch);
	if (w == nullptr) {
		return nullptr;
	}
	auto *tag = hpool_zero(const_cast<void *>(target), chunk_watch_tag);
	if (tag == nullptr) {
		hpool_free(w);
		return nullptr;
	}
	tag->watch = w;
	w->tag = tag;
	w->target = const_cast<void *>(target);
	w->gone = gone;
	w->arg = arg;
	hpool_set_destructor(tag, tag_destructor);
	hpool_set_destructor(w, watch_destructor);
	return w;
}

void *chunk_watch_get(const chunk_watch *w) noexcept
{
	return w != nullptr ? w->target : nullptr;
}

void chunk_watch_end(chunk_watch *w) noexcept
{
	if (w != nullptr) {
		hpool_free(w);
	}
}

} // namespace korvi::util
