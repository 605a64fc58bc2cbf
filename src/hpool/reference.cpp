/* References: extra owners of a chunk, each a small handle chunk under its
 * holder, listed in the chunk's side record. */
#include "hpool/hpool_internal.h"
#include "hpool/watch.h"

#include <cstdlib>

namespace korvi::hpool {

void log_references(const chunk *tc)
{
	for (reference_handle *h = chunk_refs(tc); h != nullptr; h = h->next) {
		log_msg("\treference at %s\n", h->location);
	}
}

int reference_destructor(void *ptr)
{
	reference_handle *h = (reference_handle *)ptr;
	chunk *tc = tc_raw(h->ptr);
	if (h->prev == nullptr) {
		((chunk_ext *)tc->dtor)->refs = h->next;
	} else {
		h->prev->next = h->next;
	}
	if (h->next != nullptr) {
		h->next->prev = h->prev;
	}
	h->next = h->prev = nullptr;
	return 0;
}

int unlink_reference(const void *context, const void *ptr)
{
	chunk *tc = tc_from_ptr(ptr);
	for (reference_handle *h = chunk_refs(tc); h != nullptr; h = h->next) {
		chunk *p = find_parent(tc_raw(h));
		const void *holder = p != nullptr ? tc_ptr(p) : nullptr;
		if (holder == context) {
			return free_internal(h, __location__);
		}
	}
	return -1;
}

} // namespace korvi::hpool

using namespace korvi::hpool;

extern "C" {

void *_hpool_reference_loc(const void *context, const void *ptr, const char *location) noexcept
{
	if (ptr == nullptr) {
		return nullptr;
	}
	chunk *tc = tc_from_ptr(ptr);
	/* a reference on a chunk whose release is under way would outlive it:
	 * the release goes on whatever references it gains meanwhile */
	if (being_released(tc)) {
		return nullptr;
	}
	chain_guard(tc);
	if (!tc->has_ext) {
		chunk_ext *x = inject_failure() ? nullptr : (chunk_ext *)malloc(sizeof(chunk_ext));
		if (x == nullptr) {
			return nullptr;
		}
		x->destructor = (hpool_destructor)tc->dtor;
		x->refs = nullptr;
		tc->dtor = x;
		tc->has_ext = 1;
	}
	reference_handle *h =
	        (reference_handle *)hpool_named_const(context, sizeof(reference_handle), REFERENCE_MARKER);
	if (h == nullptr) {
		return nullptr;
	}
	_hpool_set_destructor(h, reference_destructor);
	chunk_ext *x = (chunk_ext *)tc_raw(ptr)->dtor;
	h->ptr = const_cast<void *>(ptr);
	h->location = location;
	h->prev = nullptr;
	h->next = x->refs;
	if (h->next != nullptr) {
		h->next->prev = h;
	}
	x->refs = h;
	return const_cast<void *>(ptr);
}

int hpool_increase_ref_count(const void *ptr) noexcept
{
	return _hpool_reference_loc(null_context, ptr, __location__) != nullptr ? 0 : -1;
}

size_t hpool_reference_count(const void *ptr) noexcept
{
	size_t n = 0;
	for (reference_handle *h = chunk_refs(tc_from_ptr(ptr)); h != nullptr; h = h->next) {
		n++;
	}
	return n;
}

int hpool_unlink(const void *context, void *ptr) noexcept
{
	if (ptr == nullptr) {
		return -1;
	}
	watch_touch(ptr, watch_event::release);
	if (context == nullptr) {
		context = null_context;
	}
	if (unlink_reference(context, ptr) == 0) {
		return 0;
	}
	if (hpool_parent(ptr) != context) {
		return -1;
	}
	chunk *tc = tc_from_ptr(ptr);
	/* The chunk goes to the holder of its newest reference from outside
	 * its own subtree: a holder inside it would own its own owner, and
	 * the pair would hang on to each other with nothing above. References
	 * held only from inside go with the chunk, as the release drops them. */
	reference_handle *h = chunk_refs(tc);
	while (h != nullptr && is_parent_internal(tc_raw(h), ptr)) {
		h = h->next;
	}
	if (h == nullptr) {
		return free_tc(tc, __location__);
	}
	void *new_parent = hpool_parent(h);
	if (unlink_reference(new_parent != nullptr ? new_parent : null_context, ptr) != 0) {
		return -1;
	}
	steal_internal(new_parent, ptr);
	return 0;
}

} // extern "C"
