// A modify that only replaces attributes, applied to the packed record as
// it is stored: most changes of a directory are such replaces, and
// unpacking the whole entry into a message of copies, changing it and
// packing it again costs more than the rest of the write. The result is
// byte for byte what that long way gives; a record this cannot read as
// the long way would (odd, damaged, a DN spelled otherwise) is left to the
// long way, which also reports what is wrong with it.
#pragma once

#include <cstdint>
#include <cstring>
#include <strings.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "vrx/pack_words.h"
#include "os/narrow.h"

namespace korvi::vrx_kvf {

// The leading word of a packed record that holds its DN.
constexpr uint32_t PACKED_WITH_DN = 0x26011967;

// Whether every change of mod replaces an attribute, each named once, none
// the DN's own, with names of letters, digits and '-': such a change
// compares no values, and the names compare alike however the message
// code folds them.
inline bool replaces_only(const struct vrx_message *mod) noexcept
{
	if (mod->num_elements == 0)
		return false;
	for (uint32_t i = 0; i < mod->num_elements; i++) {
		const struct vrx_message_element *el = &mod->elements[i];
		if ((el->flags & VRX_FLAG_MOD_MASK) != VRX_FLAG_MOD_REPLACE || el->name == nullptr ||
		    el->name[0] == '\0' || strcasecmp(el->name, "distinguishedName") == 0)
			return false;
		for (const char *c = el->name; *c != '\0'; c++) {
			bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
			             *c == '-';
			if (!plain)
				return false;
		}
		for (uint32_t j = 0; j < i; j++)
			if (strcasecmp(mod->elements[j].name, el->name) == 0)
				return false;
	}
	return true;
}

namespace detail {

// One pass over the elements of a packed record after its DN, checked as
// unpacking checks them and more strictly (every value's terminator is 0,
// no byte is left over); fn(name, name length, value count, values start,
// element start, element end) for each. False on anything irregular.
template <typename Fn>
bool walk_elements(const uint8_t *p, uint64_t remaining, uint32_t count, Fn fn)
{
	using korvi::vrx::get32;
	if (count > remaining / 6)
		return false;
	for (uint32_t i = 0; i < count; i++) {
		const uint8_t *start = p;
		if (remaining < 10)
			return false;
		size_t nlen = strnlen((const char *)p, (size_t)(remaining - 6));
		if (nlen == remaining - 6 || nlen == 0)
			return false;
		const char *name = (const char *)p;
		p += nlen + 1;
		remaining -= nlen + 1;
		uint32_t nvals = get32(p);
		p += 4;
		remaining -= 4;
		if (nvals > remaining / 5)
			return false;
		const uint8_t *values = p;
		for (uint32_t j = 0; j < nvals; j++) {
			if (remaining < 5)
				return false;
			remaining -= 5;
			uint32_t len = get32(p);
			if (len > remaining || len == UINT32_MAX || p[4 + (size_t)len] != 0)
				return false;
			remaining -= len;
			p += (uint64_t)len + 5;
		}
		if (!fn(name, nlen, nvals, values, start, p))
			return false;
	}
	return remaining == 0;
}

// The head of a packed record with its DN: the element count, the DN text
// and its length, and where the elements start with the bytes left from
// there. False when rec has no such head.
struct record_head {
	uint32_t count;
	const char *dn;
	size_t dnlen;
	const uint8_t *elements;
	uint64_t remaining;
};
inline bool read_head(const struct vrx_val *rec, record_head *h)
{
	using korvi::vrx::get32;
	if (rec->data == nullptr || rec->length < 8 || get32(rec->data) != PACKED_WITH_DN)
		return false;
	h->count = get32(rec->data + 4);
	h->dn = (const char *)rec->data + 8;
	uint64_t remaining = rec->length - 8;
	h->dnlen = strnlen(h->dn, (size_t)remaining);
	if (h->dnlen == remaining)
		return false;
	h->elements = rec->data + 8 + h->dnlen + 1;
	h->remaining = remaining - h->dnlen - 1;
	return true;
}

inline bool named_in(const struct vrx_message *mod, const char *name)
{
	for (uint32_t i = 0; i < mod->num_elements; i++)
		if (strcasecmp(mod->elements[i].name, name) == 0)
			return true;
	return false;
}

} // namespace detail

// The record packed from old with the replaces of mod applied (which
// replaces_only accepted), as unpacking old, applying mod and packing the
// result gives: an hpool buffer under mem_ctx in *out. *view (when view is
// given) gets old's elements with names and values pointing into old
// (arrays under view_ctx), as the unpacked message would hold them. False when old is
// not a record this reads as the long way does, when its DN text is not
// dn_text, or when memory ran out; nothing is left allocated then.
inline bool replace_packed(void *mem_ctx, void *view_ctx, const struct vrx_val *old, const char *dn_text,
                           const struct vrx_message *mod, struct vrx_val *out, struct vrx_message *view) noexcept
{
	using korvi::vrx::get32;
	using korvi::vrx::put32;
	detail::record_head h;
	if (!detail::read_head(old, &h) || strlen(dn_text) != h.dnlen || memcmp(h.dn, dn_text, h.dnlen) != 0)
		return false;
	uint32_t count = h.count;
	size_t dnlen = h.dnlen;
	const uint8_t *p = h.elements;
	uint64_t remaining = h.remaining;

	// First the size of the result and the room the view needs.
	uint64_t size = 8 + (uint64_t)dnlen + 1;
	uint32_t kept = 0;
	uint64_t all_values = 0;
	// Which of the first 64 elements stay, for the second pass: the names
	// are compared once.
	uint64_t stays = 0;
	uint32_t at = 0;
	auto keeps = [&](const char *name, uint32_t nvals) {
		return nvals > 0 && strcasecmp(name, "distinguishedName") != 0 && !detail::named_in(mod, name);
	};
	bool ok = detail::walk_elements(p, remaining, count,
	                                [&](const char *name, size_t, uint32_t nvals, const uint8_t *,
	                                    const uint8_t *start, const uint8_t *end) {
		                                all_values += nvals;
		                                if (keeps(name, nvals)) {
			                                kept++;
			                                size += (uint64_t)(end - start);
			                                if (at < 64)
				                                stays |= (uint64_t)1 << at;
		                                }
		                                at++;
		                                return true;
	                                });
	if (!ok)
		return false;
	for (uint32_t i = 0; i < mod->num_elements; i++) {
		const struct vrx_message_element *el = &mod->elements[i];
		if (el->num_values == 0)
			continue;
		kept++;
		size += korvi::vrx::element_size(el);
	}
	if (size > UINT32_MAX)
		return false;

	bool viewed = view != nullptr;
	struct vrx_message_element *els =
	        viewed && count > 0 ? hpool_zero_array(view_ctx, struct vrx_message_element, count) : nullptr;
	struct vrx_val *vals = viewed && all_values > 0 ? hpool_array(view_ctx, struct vrx_val, all_values) : nullptr;
	auto *buf = (uint8_t *)hpool_size(mem_ctx, (size_t)size);
	if (buf == nullptr || (viewed && count > 0 && els == nullptr) ||
	    (viewed && all_values > 0 && vals == nullptr)) {
		hpool_free(buf);
		hpool_free(vals);
		hpool_free(els);
		return false;
	}
	uint8_t *q = buf;
	put32(q, PACKED_WITH_DN);
	put32(q + 4, kept);
	memcpy(q + 8, dn_text, dnlen + 1);
	q += 8 + dnlen + 1;
	uint32_t e = 0;
	uint64_t v = 0;
	at = 0;
	detail::walk_elements(p, remaining, count,
	                      [&](const char *name, size_t, uint32_t nvals, const uint8_t *values, const uint8_t *start,
	                          const uint8_t *end) {
		                      if (viewed) {
			                      struct vrx_message_element *el = &els[e++];
			                      el->name = name;
			                      el->num_values = nvals;
			                      el->values = nvals > 0 ? &vals[v] : nullptr;
			                      for (uint32_t j = 0; j < nvals; j++) {
				                      uint32_t len = get32(values);
				                      vals[v++] = {const_cast<uint8_t *>(values + 4), len};
				                      values += (size_t)len + 5;
			                      }
		                      }
		                      bool stay = at < 64 ? (stays >> at & 1) != 0 : keeps(name, nvals);
		                      at++;
		                      if (stay) {
			                      ptrdiff_t piece = end - start;
			                      KORVI_BOUND(piece >= 0); // the walk gives an element's start and end
			                      memcpy(q, start, (size_t)piece);
			                      q += piece;
		                      }
		                      return true;
	                      });
	for (uint32_t i = 0; i < mod->num_elements; i++) {
		const struct vrx_message_element *el = &mod->elements[i];
		if (el->num_values > 0)
			q = korvi::vrx::put_element(q, el);
	}
	if (viewed) {
		view->dn = nullptr;
		view->num_elements = count;
		view->elements = els;
	}
	out->data = buf;
	out->length = (uint32_t)size;
	return true;
}

} // namespace korvi::vrx_kvf
