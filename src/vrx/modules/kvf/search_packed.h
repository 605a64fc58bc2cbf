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

// What the view of the packed record rec says of the search: VIEW_NO and
// VIEW_YES when it reads as unpacking reads it and its view, matched as the
// entry would be, answers without an error; VIEW_UNSURE otherwise.
enum view_answer {
	VIEW_UNSURE,
	VIEW_NO,
	VIEW_YES
};
// The elements of a record as the view's walk found them, so that the
// match made of the record (unpacked_view()) need not walk it again.
struct walked_elements {
	static constexpr unsigned MAX = 32;
	struct element {
		const char *name;
		size_t nlen;
		uint32_t nvals;
		const uint8_t *values;
	} v[MAX];
	uint32_t n = 0;
	// Every element of the record is in v (false: it has more than MAX).
	bool whole = true;
};

// Whether the names of walked differ without regard to case, as a match's
// names are compared before it is sent whole: names folded alike are of
// one length (the fold is byte for byte), so only the names of one length
// and one folded first byte are compared in full.
inline bool walked_distinct(const walked_elements *w) noexcept
{
	const int32_t *fold = korvi::vrx::fold_table();
	int32_t first[walked_elements::MAX];
	for (uint32_t i = 0; i < w->n; i++)
		first[i] = korvi::vrx::fold_byte(fold, (unsigned char)w->v[i].name[0]);
	for (uint32_t i = 0; i < w->n; i++)
		for (uint32_t j = i + 1; j < w->n; j++)
			if (w->v[j].nlen == w->v[i].nlen && first[j] == first[i] &&
			    korvi::vrx::fold_equal(fold, w->v[i].name, w->v[j].name))
				return false;
	return true;
}

// With dn, a VIEW_YES leaves the entry's DN, made under tmp, in *dn for
// the message of the record (unpacked_view()): a match's DN is parsed from
// the record once. walked, when given, gets the record's elements.
inline view_answer packed_match(struct vrx_context *vrx, void *tmp, const struct vrx_val *rec, const filter_names *f,
                                const struct vrx_request *req, struct vrx_dn **dn = nullptr,
                                walked_elements *walked = nullptr) noexcept
{
	packed_view v;
	detail::record_head h;
	const int32_t *fold = korvi::vrx::fold_table();
	if (dn != nullptr)
		*dn = nullptr;
	if (walked != nullptr) {
		walked->n = 0;
		walked->whole = true;
	}
	if (!view_picked(
	            rec, &v,
	            [&](const char *name, size_t nlen, uint32_t nvals, const uint8_t *values) {
		            if (walked != nullptr && walked->n < walked_elements::MAX)
			            walked->v[walked->n++] = {name, nlen, nvals, values};
		            else if (walked != nullptr)
			            walked->whole = false;
		            return filter_named(fold, f, name) ? 1 : 0;
	            },
	            &h))
		return VIEW_UNSURE;
	// the DN lies within one packed record, held by a kvf record of 32-bit length
	KORVI_BOUND(h.dnlen <= UINT32_MAX);
	struct vrx_val text = {reinterpret_cast<uint8_t *>(const_cast<char *>(h.dn)), (uint32_t)h.dnlen};
	struct vrx_dn *entry = vrx_dn_from_vrx_val(tmp, vrx, &text);
	if (entry == nullptr)
		return VIEW_UNSURE;
	struct vrx_message msg = {entry, v.num_elements, v.num_elements > 0 ? v.elements : nullptr};
	bool matched = false;
	int ret = vrx_match_msg_error(vrx, &msg, req->op.search.tree, req->op.search.base, req->op.search.scope,
	                              &matched);
	view_answer a = ret != VRX_SUCCESS ? VIEW_UNSURE : matched ? VIEW_YES : VIEW_NO;
	if (a == VIEW_YES && dn != nullptr)
		*dn = entry;
	else
		hpool_free(entry);
	return a;
}

// The entry of rec into msg as vrx_unpack_data() unpacks it, chunk for
// chunk, for a record packed_match() read (which the walk here reads
// alike): dn is rec's DN, which msg takes, and the names and values are
// copied out with the lengths the walk found. walked, when it holds every
// element, is the walk packed_match() made of rec. False with msg holding
// no elements when memory ran out or rec is not such a record; dn is msg's
// either way.
inline bool unpacked_view(const struct vrx_val *rec, struct vrx_dn *dn, struct vrx_message *msg,
                          const walked_elements *walked = nullptr) noexcept
{
	using korvi::vrx::get32;
	msg->dn = hpool_steal(msg, dn);
	msg->elements = nullptr;
	msg->num_elements = 0;
	// The view's walk read the head too: only its count is taken again.
	bool rewalk = walked == nullptr || !walked->whole;
	detail::record_head h = {};
	if (rewalk ? !detail::read_head(rec, &h) : rec->length < 8 || get32(rec->data + 4) != walked->n)
		return false;
	if (!rewalk)
		h.count = walked->n;
	if (h.count == 0)
		return true;
	// The walk refuses a count the record cannot hold before anything is
	// made: checked here too, as the array is made first.
	if (rewalk && h.count > h.remaining / 6)
		return false;
	struct vrx_message_element *els = hpool_zero_array(msg, struct vrx_message_element, h.count);
	if (els == nullptr)
		return false;
	uint32_t n = 0;
	auto add = [&](const char *name, size_t nlen, uint32_t nvals, const uint8_t *values) {
		struct vrx_message_element *el = &els[n++];
		el->name = hpool_strndup(els, name, nlen);
		if (el->name == nullptr)
			return false;
		if (nvals == 0)
			return true;
		el->values = hpool_array(els, struct vrx_val, nvals);
		if (el->values == nullptr)
			return false;
		for (uint32_t j = 0; j < nvals; j++) {
			uint32_t len = get32(values);
			auto *data = static_cast<uint8_t *>(hpool_size(el->values, (size_t)len + 1));
			if (data == nullptr)
				return false;
			// The walk checked the value's terminator: it is copied too.
			memcpy(data, values + 4, (size_t)len + 1);
			el->values[j] = {data, len};
			el->num_values = j + 1;
			values += (size_t)len + 5;
		}
		return true;
	};
	bool ok = true;
	if (!rewalk) {
		for (uint32_t i = 0; ok && i < walked->n; i++)
			ok = add(walked->v[i].name, walked->v[i].nlen, walked->v[i].nvals, walked->v[i].values);
	} else {
		ok = detail::walk_elements(h.elements, h.remaining, h.count,
		                           [&](const char *name, size_t nlen, uint32_t nvals, const uint8_t *values,
		                               const uint8_t *, const uint8_t *) { return add(name, nlen, nvals, values); });
	}
	if (!ok) {
		hpool_free(els);
		return false;
	}
	msg->elements = els;
	msg->num_elements = h.count;
	return true;
}

} // namespace korvi::vrx_kvf
