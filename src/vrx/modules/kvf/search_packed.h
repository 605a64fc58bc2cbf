// A search over every entry reads all of them and most answer no. The
// filter is first tried on a view of the packed record: its DN and the
// elements the filter names, their names and values pointing into the
// record, nothing copied. Only a record the view cannot rule out is
// unpacked and matched the long way, which also reports whatever is wrong
// with it: a record the view does not read exactly as unpacking would goes
// that way too.
#pragma once

#include <cstdint>
#include <cstring>

#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "os/assert.h"
#include "vrx/fold.h"
#include "vrx/modules/kvf/replace_packed.h"

namespace korvi::vrx_kvf {

// The attribute names a filter's tests read.
struct filter_names {
	static constexpr unsigned MAX = 16;
	const char *names[MAX];
	unsigned n = 0;
};

// The names of tree's tests into *f; false when a test may read more of an
// entry than the attribute it names (the extended rules are anyone's), for
// trees the matcher refuses, or for more than MAX names.
inline bool filter_reads(const struct vrx_parse_tree *t, filter_names *f, unsigned depth = 1) noexcept
{
	if (t == nullptr || depth > VRX_PARSE_TREE_MAX_DEPTH)
		return false;
	const char *attr = nullptr;
	switch (t->operation) {
	case VRX_OP_AND:
	case VRX_OP_OR:
		for (uint32_t i = 0; i < t->u.list.num_children; i++)
			if (!filter_reads(t->u.list.children[i], f, depth + 1))
				return false;
		return true;
	case VRX_OP_NOT:
		return filter_reads(t->u.isnot.child, f, depth + 1);
	case VRX_OP_EQUALITY:
		attr = t->u.equality.attr;
		break;
	case VRX_OP_SUBSTRING:
		attr = t->u.substring.attr;
		break;
	case VRX_OP_GREATER:
	case VRX_OP_LESS:
		attr = t->u.comparison.attr;
		break;
	case VRX_OP_PRESENT:
		attr = t->u.present.attr;
		break;
	default:
		return false;
	}
	if (attr == nullptr)
		return false;
	for (unsigned i = 0; i < f->n; i++)
		if (korvi::vrx::fold_equal(f->names[i], attr))
			return true;
	if (f->n == filter_names::MAX)
		return false;
	f->names[f->n++] = attr;
	return true;
}

// The elements of a packed record that a filter reads, in their order.
struct packed_view {
	static constexpr unsigned MAX_ELEMENTS = 16, MAX_VALUES = 64;
	struct vrx_message_element elements[MAX_ELEMENTS];
	struct vrx_val values[MAX_VALUES];
	uint32_t num_elements = 0;
	const char *dn_text = nullptr;
};

// The view of rec for the elements pick(name, name length, value count,
// values start) takes (1) or leaves out (0), with the values unpacking
// would give them, NUL-terminated in the record; -1 ends the pass. False
// when it ended, when rec is not a record this reads as unpacking does, or
// the picked values do not fit the view. *head, when given, is the
// record's head.
template <typename Pick>
bool view_picked(const struct vrx_val *rec, packed_view *v, Pick pick, detail::record_head *head = nullptr) noexcept
{
	using korvi::vrx::get32;
	detail::record_head h;
	if (!detail::read_head(rec, &h))
		return false;
	if (head != nullptr)
		*head = h;
	v->dn_text = h.dn;
	v->num_elements = 0;
	unsigned used = 0;
	return detail::walk_elements(
	        h.elements, h.remaining, h.count,
	        [&](const char *name, size_t nlen, uint32_t nvals, const uint8_t *values, const uint8_t *,
	            const uint8_t *) {
		        int picked = pick(name, nlen, nvals, values);
		        if (picked <= 0)
			        return picked == 0;
		        if (v->num_elements == packed_view::MAX_ELEMENTS || nvals > packed_view::MAX_VALUES - used)
			        return false;
		        struct vrx_val *vals = &v->values[used];
		        for (uint32_t j = 0; j < nvals; j++) {
			        uint32_t len = get32(values);
			        // The walk checked the element's values before it was
			        // picked: each lies in the record, NUL-terminated.
			        KORVI_ASSERT(values[4 + (size_t)len] == 0);
			        vals[j] = {const_cast<uint8_t *>(values + 4), len};
			        values += (size_t)len + 5;
		        }
		        v->elements[v->num_elements++] = {0, name, nvals, nvals > 0 ? vals : nullptr};
		        used += nvals;
		        return true;
	        });
}

// Whether name is one of the names of f, compared as vrx_msg_find_element()
// compares names.
inline bool filter_named(const int32_t *fold, const filter_names *f, const char *name) noexcept
{
	for (unsigned i = 0; i < f->n; i++)
		if (korvi::vrx::fold_equal(fold, name, f->names[i]))
			return true;
	return false;
}

// The view of rec for the names of f: every element named alike.
inline bool view_packed(const struct vrx_val *rec, const filter_names *f, packed_view *v) noexcept
{
	const int32_t *fold = korvi::vrx::fold_table();
	return view_picked(rec, v, [&](const char *name, size_t, uint32_t, const uint8_t *) {
		return filter_named(fold, f, name) ? 1 : 0;
	});
}

// What the view of the packed record rec says of the search: VIEW_NO and
// VIEW_YES when it reads as unpacking reads it and its view, matched as the
// entry would be, answers without an error; VIEW_UNSURE otherwise.
enum view_answer {
	VIEW_UNSURE,
	VIEW_NO,
	VIEW_YES
};
inline view_answer packed_match(struct vrx_context *vrx, void *tmp, const struct vrx_val *rec, const filter_names *f,
                                const struct vrx_request *req) noexcept
{
	packed_view v;
	if (!view_packed(rec, f, &v))
		return VIEW_UNSURE;
	struct vrx_dn *dn = vrx_dn_new(tmp, vrx, v.dn_text);
	if (dn == nullptr)
		return VIEW_UNSURE;
	struct vrx_message msg = {dn, v.num_elements, v.num_elements > 0 ? v.elements : nullptr};
	bool matched = false;
	int ret = vrx_match_msg_error(vrx, &msg, req->op.search.tree, req->op.search.base, req->op.search.scope,
	                              &matched);
	hpool_free(dn);
	return ret != VRX_SUCCESS ? VIEW_UNSURE : matched ? VIEW_YES : VIEW_NO;
}

} // namespace korvi::vrx_kvf
