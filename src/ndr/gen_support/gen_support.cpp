#include "ndr/gen_support/gen_support.h"

#include "os/assert.h"

#include <cstring>
#include "os/wrap.h"

namespace korvi::ndr::gen {

void drop_array_tokens(struct ndr_pull *ndr, const void *key)
{
	uint32_t v;
	// Absent tokens are fine: a fixed or inline count stores none.
	(void)ndr_token_retrieve(&ndr->array_size_list, key, &v);
	(void)ndr_token_retrieve(&ndr->array_length_list, key, &v);
}

} // namespace korvi::ndr::gen

namespace korvi::ndr::gen {

const char pending_string[1] = {0};
const char *const pending_string_list[1] = {nullptr};

} // namespace korvi::ndr::gen

namespace korvi::ndr::gen {

enum ndr_err_code pull_varying_budget(struct ndr_pull *ndr, uint32_t size, uint32_t length, size_t elem_size)
{
	if (size <= length) {
		return NDR_ERR_SUCCESS;
	}
	uint64_t bytes = (uint64_t)size * (elem_size ? elem_size : 1);
	uint64_t left = ndr->offset < ndr->data_size ? ndr->data_size - ndr->offset : 0;
	if (bytes <= VARYING_BUDGET_FLOOR || bytes <= left * VARYING_BUDGET_FACTOR) {
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_error(ndr, NDR_ERR_ALLOC,
	                      "Bad array size %u for length %u: %llu bytes exceed the allocation budget", size, length,
	                      (unsigned long long)bytes);
}

enum ndr_err_code pull_reply_room(struct ndr_pull *ndr, uint64_t *room, uint32_t count, size_t elem_size,
                                  uint32_t min_wire)
{
	uint64_t wire = (uint64_t)count * (min_wire ? min_wire : 1);
	if (wire > *room) {
		return ndr_pull_error(
		        ndr, NDR_ERR_ALLOC,
		        "Reply room of %u elements (%llu bytes) exceeds what a reply can carry (%llu left)", count,
		        (unsigned long long)wire, (unsigned long long)*room);
	}
	*room -= wire;
	// the budget of the request pays for the storage's block header only;
	// the elements are the reply's
	struct ndr_pull *owner = pull_budget_owner(ndr);
	owner->budget_left += (uint64_t)count * (elem_size ? elem_size : 1);
	return NDR_ERR_SUCCESS;
}

} // namespace korvi::ndr::gen

namespace korvi::ndr::gen {
namespace {

// The tables behind full pointers: open addressing on hpool memory below
// the table, so that running out of memory is an error code like any
// other allocation of a pull or push, and the table goes with its context.
// Keys are never 0 / NULL (only non-NULL pointers and non-zero ids reach
// here), which marks an empty slot.
struct IdSlot {
	uint32_t id;
	const char *type;
	void *p;
};

struct PtrSlot {
	const void *p;
	uint8_t state; // 1: contents being marshalled, 2: complete
};

template <typename Slot>
struct OpenTable {
	Slot *slots = nullptr;
	uint32_t cap = 0; // a power of two, or 0 before the first insert
	uint32_t used = 0;
};

struct FullPtrTable {
	OpenTable<IdSlot> by_id;
	OpenTable<PtrSlot> state;
};

inline uint32_t slot_hash(uint32_t id)
{
	return korvi::wrap_mul(id, 0x9E3779B1u);
}

inline uint32_t slot_hash(const void *p)
{
	uint64_t v = (uint64_t)(uintptr_t)p;
	return (uint32_t)(korvi::wrap_mul<uint64_t>(v >> 3, 0x9E3779B97F4A7C15ull) >> 32);
}

inline bool slot_empty(const IdSlot &s)
{
	return s.id == 0;
}

inline bool slot_empty(const PtrSlot &s)
{
	return s.p == nullptr;
}

inline bool slot_is(const IdSlot &s, uint32_t id)
{
	return s.id == id;
}

inline bool slot_is(const PtrSlot &s, const void *p)
{
	return s.p == p;
}

inline uint32_t slot_key_hash(const IdSlot &s)
{
	return slot_hash(s.id);
}

inline uint32_t slot_key_hash(const PtrSlot &s)
{
	return slot_hash(s.p);
}

// The slot of key, or the empty slot where it would go.
template <typename Slot, typename Key>
Slot *table_slot(const OpenTable<Slot> &t, Key key)
{
	KORVI_ASSERT(t.cap != 0 && (t.cap & (t.cap - 1)) == 0);
	uint32_t mask = t.cap - 1;
	for (uint32_t i = slot_hash(key) & mask;; i = (i + 1) & mask) {
		Slot *s = &t.slots[i];
		if (slot_empty(*s) || slot_is(*s, key)) {
			return s;
		}
	}
}

template <typename Slot, typename Key>
Slot *table_find(const OpenTable<Slot> &t, Key key)
{
	if (t.cap == 0) {
		return nullptr;
	}
	Slot *s = table_slot(t, key);
	return slot_empty(*s) ? nullptr : s;
}

// Room for one more key: the table is kept at most half full, so every
// probe ends at an empty slot. False when memory runs out (the table is
// unchanged).
template <typename Slot>
bool table_reserve(const void *owner, OpenTable<Slot> &t)
{
	if ((uint64_t)(t.used + 1) * 2 <= t.cap) {
		return true;
	}
	if (t.cap >= (1u << 30)) {
		return false;
	}
	uint32_t ncap = t.cap ? t.cap * 2 : 16;
	Slot *ns = static_cast<Slot *>(_hpool_zero_array(owner, sizeof(Slot), ncap, "full pointer slots"));
	if (ns == nullptr) {
		return false;
	}
	OpenTable<Slot> grown;
	grown.slots = ns;
	grown.cap = ncap;
	for (uint32_t i = 0; i < t.cap; i++) {
		if (!slot_empty(t.slots[i])) {
			uint32_t mask = ncap - 1;
			uint32_t j = slot_key_hash(t.slots[i]) & mask;
			while (!slot_empty(ns[j])) {
				j = (j + 1) & mask;
			}
			ns[j] = t.slots[i];
		}
	}
	hpool_free(t.slots);
	t.slots = ns;
	t.cap = ncap;
	return true;
}

// The table hangs below the context; its address is kept in two tokens
// whose keys are these private bytes, which no record can point at.
const char table_keys[2] = {0, 0};

template <typename Ctx>
FullPtrTable *full_ptr_table(Ctx *ndr, struct ndr_token_list **list, bool create, enum ndr_err_code *err)
{
	uint32_t lo = 0, hi = 0;
	if (ndr_token_retrieve_cmp_fn(list, &table_keys[0], &lo, nullptr, false) == NDR_ERR_SUCCESS &&
	    ndr_token_retrieve_cmp_fn(list, &table_keys[1], &hi, nullptr, false) == NDR_ERR_SUCCESS) {
		return reinterpret_cast<FullPtrTable *>((uintptr_t)(((uint64_t)hi << 32) | lo));
	}
	if (!create) {
		return nullptr;
	}
	FullPtrTable *t = hpool_zero(ndr, FullPtrTable);
	if (t == nullptr) {
		*err = NDR_ERR_ALLOC;
		return nullptr;
	}
	uint64_t v = (uint64_t)(uintptr_t)t;
	if (ndr_token_store(ndr, list, &table_keys[1], (uint32_t)(v >> 32)) != NDR_ERR_SUCCESS) {
		hpool_free(t);
		*err = NDR_ERR_ALLOC;
		return nullptr;
	}
	if (ndr_token_store(ndr, list, &table_keys[0], korvi::low_bits<uint32_t>(v)) != NDR_ERR_SUCCESS) {
		// without both halves the table is not found again: take the
		// first one back so that a later attempt starts afresh
		uint32_t unused = 0;
		(void)ndr_token_retrieve(list, &table_keys[1], &unused);
		hpool_free(t);
		*err = NDR_ERR_ALLOC;
		return nullptr;
	}
	return t;
}

// Marks p as being marshalled (state 1) or complete (state 2) unless it is
// known already; *first tells which. NDR_ERR_ALLOC when the table cannot
// grow.
enum ndr_err_code state_insert(const void *owner, FullPtrTable *t, const void *p, uint8_t state, bool *first,
                               uint8_t *old_state)
{
	KORVI_ASSERT(p != nullptr);
	if (PtrSlot *s = table_find(t->state, p)) {
		*first = false;
		*old_state = s->state;
		return NDR_ERR_SUCCESS;
	}
	if (!table_reserve(owner, t->state)) {
		return NDR_ERR_ALLOC;
	}
	PtrSlot *s = table_slot(t->state, p);
	s->p = p;
	s->state = state;
	t->state.used++;
	*first = true;
	*old_state = state;
	return NDR_ERR_SUCCESS;
}

} // namespace

enum ndr_err_code full_ptr_claim(struct ndr_push *ndr, const void *p, bool *first)
{
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	FullPtrTable *t = full_ptr_table(ndr, &ndr->full_ptr_list, true, &err);
	if (t == nullptr) {
		return err;
	}
	// a target that is being written when a pointer to it comes again
	// (a cycle) is not written twice either
	uint8_t old_state = 0;
	return state_insert(t, t, p, 2, first, &old_state);
}

enum ndr_err_code full_ptr_find(struct ndr_pull *ndr, uint32_t id, const char *type, void **p)
{
	*p = nullptr;
	FullPtrTable *t = full_ptr_table(ndr, &ndr->array_size_list, false, nullptr);
	if (t == nullptr) {
		return NDR_ERR_SUCCESS;
	}
	IdSlot *s = table_find(t->by_id, id);
	if (s == nullptr) {
		return NDR_ERR_SUCCESS;
	}
	// one id for targets of two types would hand a record of one type to
	// pointers of the other
	if (strcmp(s->type, type) != 0) {
		return ndr_pull_error(ndr, NDR_ERR_INVALID_POINTER, "full pointer id %u names a %s and a %s", id,
		                      s->type, type);
	}
	*p = s->p;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code full_ptr_remember(struct ndr_pull *ndr, uint32_t id, const char *type, void *p)
{
	KORVI_ASSERT(id != 0);
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	FullPtrTable *t = full_ptr_table(ndr, &ndr->array_size_list, true, &err);
	if (t == nullptr) {
		return ndr_pull_error(ndr, err, "full pointer table: %s", __location__);
	}
	if (table_find(t->by_id, id) != nullptr) {
		// the first target made for an id stays the one it names
		return NDR_ERR_SUCCESS;
	}
	if (!table_reserve(t, t->by_id)) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "full pointer table: %s", __location__);
	}
	IdSlot *s = table_slot(t->by_id, id);
	*s = IdSlot{id, type, p};
	t->by_id.used++;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code full_ptr_claim(struct ndr_pull *ndr, const void *p, bool *first)
{
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	FullPtrTable *t = full_ptr_table(ndr, &ndr->array_size_list, true, &err);
	if (t == nullptr) {
		return ndr_pull_error(ndr, err, "full pointer table: %s", __location__);
	}
	uint8_t old_state = 0;
	err = state_insert(t, t, p, 1, first, &old_state);
	if (err != NDR_ERR_SUCCESS) {
		return ndr_pull_error(ndr, err, "full pointer table: %s", __location__);
	}
	if (!*first && old_state == 1) {
		return ndr_pull_error(ndr, NDR_ERR_INVALID_POINTER, "full pointer cycle: %s", __location__);
	}
	return NDR_ERR_SUCCESS;
}

void full_ptr_done(struct ndr_pull *ndr, const void *p)
{
	FullPtrTable *t = full_ptr_table(ndr, &ndr->array_size_list, false, nullptr);
	if (t != nullptr) {
		if (PtrSlot *s = table_find(t->state, p)) {
			s->state = 2;
		}
	}
}

} // namespace korvi::ndr::gen

enum ndr_err_code korvi::ndr::gen::value_out_of_range(struct ndr_push *ndr, const korvi::ndr::size_guard &sizes) noexcept
{
	if (sizes.failed()) {
		return korvi::ndr::last_size_failure();
	}
	return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");
}
