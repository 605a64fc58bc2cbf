// Record lists and the sorted-array search shared by the schema's files.
#pragma once

#include <cstring>
#include <strings.h>

#include <korvi/dsdb.h>
#include <korvi/hpool.h>
#include "os/wrap.h"

namespace korvi::dsdb {

// Lists whose head's prev points at the tail, so that both ends are cheap.
template <typename T>
void list_add_head(T *&list, T *p)
{
	if (list == nullptr) {
		p->prev = p;
		p->next = nullptr;
	} else {
		p->prev = list->prev;
		list->prev = p;
		p->next = list;
	}
	list = p;
}

template <typename T>
void list_remove(T *&list, T *p)
{
	if (p == list) {
		list = p->next;
		if (list != nullptr)
			list->prev = p->prev;
	} else {
		if (p == list->prev)
			list->prev = p->prev;
		p->prev->next = p->next;
		if (p->next != nullptr)
			p->next->prev = p->prev;
	}
	p->prev = p->next = nullptr;
}

// A counted name against a record's name: a key of the name's letters
// followed by a NUL still matches it.
inline int vrx_val_name_cmp(const struct vrx_val *v, const char *name)
{
	int r = strncasecmp((const char *)v->data, name, v->length);
	if (r != 0)
		return r;
	size_t n = strlen(name);
	if (n < v->length)
		return v->data[n] == 0 ? 0 : 1;
	return n == v->length ? 0 : -1; // the name is the longer
}

inline int uint32_cmp(uint32_t a, uint32_t b)
{
	return a == b ? 0 : (a > b ? 1 : -1);
}

// The first slot of an ATTID in a table of 2^k slots (multiplicative hash).
inline uint32_t id_slot(uint32_t id, uint32_t k)
{
	return korvi::wrap_mul(id, 2654435761u) >> (32 - k);
}

// The ATTID table of schema->attributeID_id_slots over a sorted array of n
// records, under mem_ctx; NULL when memory runs out.
uint32_t *build_id_slots(void *mem_ctx, struct dsdb_attribute *const *sorted, uint32_t n);

// The sorted arrays are rebuilt by the accessor set-up; a failed set-up
// leaves them NULL so that every lookup finds nothing.
void free_sorted_arrays(struct dsdb_schema *schema);

// The classes a walk over auxiliary classes has already been through.
// Auxiliary classes may name each other in any pattern, diamonds and cycles
// included; a walk that takes each class once grows with the number of
// classes, not with the number of paths to them (which a schema can make
// exponential). The walks look for a set of names, so a class seen again
// adds nothing.
struct visited_classes {
	const struct dsdb_class **seen = nullptr;
	size_t count = 0, capacity = 0;
	~visited_classes() { hpool_free(seen); }
	bool contains(const struct dsdb_class *c) const
	{
		for (size_t i = 0; i < count; i++)
			if (seen[i] == c)
				return true;
		return false;
	}
	// False when memory runs out.
	bool add(void *mem_ctx, const struct dsdb_class *c)
	{
		if (count == capacity) {
			size_t want = capacity == 0 ? 16 : capacity * 2;
			auto *grown = hpool_realloc_array(mem_ctx, seen, const struct dsdb_class *, want);
			if (grown == nullptr)
				return false;
			seen = grown;
			capacity = want;
		}
		seen[count++] = c;
		return true;
	}
};

} // namespace korvi::dsdb
