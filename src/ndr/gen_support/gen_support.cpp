#include "ndr/gen_support/gen_support.h"

#include <cstring>
#include <new>
#include <unordered_map>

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

} // namespace korvi::ndr::gen

namespace korvi::ndr::gen {
namespace {

struct FullTarget {
	void *p;
	const char *type;
};

struct FullPtrTable {
	std::unordered_map<uint32_t, FullTarget> by_id;
	// 1: contents being marshalled, 2: complete
	std::unordered_map<const void *, uint8_t> state;
};

int full_ptr_table_free(void *p)
{
	static_cast<FullPtrTable *>(p)->~FullPtrTable();
	return 0;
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
	void *mem = hpool_named_const(ndr, sizeof(FullPtrTable), "struct FullPtrTable");
	if (mem == nullptr) {
		*err = NDR_ERR_ALLOC;
		return nullptr;
	}
	FullPtrTable *t = new (mem) FullPtrTable();
	hpool_set_destructor(t, full_ptr_table_free);
	uint64_t v = (uint64_t)(uintptr_t)t;
	if (ndr_token_store(ndr, list, &table_keys[1], (uint32_t)(v >> 32)) != NDR_ERR_SUCCESS ||
	    ndr_token_store(ndr, list, &table_keys[0], (uint32_t)v) != NDR_ERR_SUCCESS) {
		*err = NDR_ERR_ALLOC;
		return nullptr;
	}
	return t;
}

enum ndr_err_code claim(FullPtrTable *t, const void *p, bool *first)
{
	try {
		auto [it, inserted] = t->state.try_emplace(p, 1);
		*first = inserted;
		return it->second == 1 && !inserted ? NDR_ERR_INVALID_POINTER : NDR_ERR_SUCCESS;
	} catch (const std::bad_alloc &) {
		return NDR_ERR_ALLOC;
	}
}

} // namespace

enum ndr_err_code full_ptr_claim(struct ndr_push *ndr, const void *p, bool *first)
{
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	FullPtrTable *t = full_ptr_table(ndr, &ndr->full_ptr_list, true, &err);
	if (t == nullptr) {
		return err;
	}
	try {
		// a target that is being written when a pointer to it comes again
		// (a cycle) is not written twice either
		*first = t->state.try_emplace(p, 2).second;
	} catch (const std::bad_alloc &) {
		return NDR_ERR_ALLOC;
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code full_ptr_find(struct ndr_pull *ndr, uint32_t id, const char *type, void **p)
{
	*p = nullptr;
	FullPtrTable *t = full_ptr_table(ndr, &ndr->array_size_list, false, nullptr);
	if (t == nullptr) {
		return NDR_ERR_SUCCESS;
	}
	auto it = t->by_id.find(id);
	if (it == t->by_id.end()) {
		return NDR_ERR_SUCCESS;
	}
	// one id for targets of two types would hand a record of one type to
	// pointers of the other
	if (strcmp(it->second.type, type) != 0) {
		return ndr_pull_error(ndr, NDR_ERR_INVALID_POINTER, "full pointer id %u names a %s and a %s", id,
		                      it->second.type, type);
	}
	*p = it->second.p;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code full_ptr_remember(struct ndr_pull *ndr, uint32_t id, const char *type, void *p)
{
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	FullPtrTable *t = full_ptr_table(ndr, &ndr->array_size_list, true, &err);
	if (t == nullptr) {
		return ndr_pull_error(ndr, err, "full pointer table: %s", __location__);
	}
	try {
		t->by_id.emplace(id, FullTarget{p, type});
	} catch (const std::bad_alloc &) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "full pointer table: %s", __location__);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code full_ptr_claim(struct ndr_pull *ndr, const void *p, bool *first)
{
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	FullPtrTable *t = full_ptr_table(ndr, &ndr->array_size_list, true, &err);
	if (t == nullptr) {
		return ndr_pull_error(ndr, err, "full pointer table: %s", __location__);
	}
	err = claim(t, p, first);
	if (err == NDR_ERR_INVALID_POINTER) {
		return ndr_pull_error(ndr, err, "full pointer cycle: %s", __location__);
	}
	if (err != NDR_ERR_SUCCESS) {
		return ndr_pull_error(ndr, err, "full pointer table: %s", __location__);
	}
	return NDR_ERR_SUCCESS;
}

void full_ptr_done(struct ndr_pull *ndr, const void *p)
{
	FullPtrTable *t = full_ptr_table(ndr, &ndr->array_size_list, false, nullptr);
	if (t != nullptr) {
		auto it = t->state.find(p);
		if (it != t->state.end()) {
			it->second = 2;
		}
	}
}

} // namespace korvi::ndr::gen
