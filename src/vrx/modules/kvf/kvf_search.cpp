// Searches: the candidate keys from the index (or a traversal when the
// filter cannot use it), the fetch in batches under one read lock, the
// filter and scope checks and the replies that take over a match's
// attributes. They are apart because this read path is where a directory
// spends its time and changes for speed on its own, and it writes nothing.
#include <cstdlib>
#include <cstring>
#include <optional>

#include <korvi/hpool.h>
#include <korvi/kvf.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "os/assert.h"
#include "vrx/fold.h"
#include "vrx/name_chain.h"
#include "vrx/modules/kvf/kvf_internal.h"
#include "vrx/modules/kvf/search_packed.h"
#include "vrx/read_scope.h"
#include "os/narrow.h"

using namespace kvf_backend;

namespace {

struct keyset {
	char **keys;
	unsigned n;
	bool all; // not indexable: traverse
};

int cmp_keys(const void *a, const void *b)
{
	return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

void sort_unique(struct keyset *s)
{
	if (s->n == 0)
		return;
	qsort(s->keys, s->n, sizeof(char *), cmp_keys);
	unsigned w = 1;
	for (unsigned i = 1; i < s->n; i++)
		if (strcmp(s->keys[i], s->keys[w - 1]) != 0)
			s->keys[w++] = s->keys[i];
	s->n = w;
}

// A search's scratch, made under the request at its first need: a search
// whose index lookups find no record needs none.
struct scratch {
	void *parent;
	void *ctx = nullptr;
	explicit scratch(void *p) : parent(p) {}
	~scratch() { release(); }
	void release()
	{
		if (ctx != nullptr)
			hpool_free(ctx);
		ctx = nullptr;
	}
	scratch(const scratch &) = delete;
	scratch &operator=(const scratch &) = delete;
	// NULL when memory ran out.
	void *get()
	{
		if (ctx == nullptr)
			ctx = hpool_new(parent);
		return ctx;
	}
};

// An index record read without unpacking it.
struct single_peek {
	struct scratch *mem;
	const char *ikey;
	struct keyset *out;
	bool oom;
};

// The record packing {ikey: @IDX: dnkey} gives, as most index records are,
// has its one DN key copied into the key set straight from the packed
// bytes; any other record is left to be unpacked.
bool single_listed(struct vrx_module *m, void *arg, const uint8_t *d, size_t len)
{
	auto *st = static_cast<struct single_peek *>(arg);
	const struct kvf_private *p = priv(m);
	uint32_t dlen = 0;
	const uint8_t *dn = p->pack_format_known ? single_index_dn(p->pack_format, d, len, st->ikey, &dlen) : nullptr;
	if (dn == nullptr)
		return false;
	// As unpacked: the value's bytes and a NUL, read as a string. The key
	// is the search's own, kept behind its array in the same chunk: the
	// key sets of a search are only read, narrowed in place and dropped
	// with its scratch.
	void *mem = st->mem->get();
	auto **keys =
	        mem != nullptr ? static_cast<char **>(hpool_size(mem, 2 * sizeof(char *) + (size_t)dlen + 1)) : nullptr;
	if (keys == nullptr) {
		st->oom = true;
		return true;
	}
	char *key = reinterpret_cast<char *>(keys + 2);
	memcpy(key, dn, (size_t)dlen + 1);
	st->out->keys = keys;
	keys[0] = key;
	st->out->n = 1;
	return true;
}

// The DNs an index record lists; an absent record lists none.
int index_lookup(struct vrx_module *m, struct scratch *mem, const char *ikey, struct keyset *out)
{
	struct vrx_message *msg = nullptr;
	out->keys = nullptr;
	out->n = 0;
	out->all = false;
	struct single_peek peek = {mem, ikey, out, false};
	// Unpacked under the request, the record joins the scratch after.
	int ret = fetch_msg_peek(m, mem->parent, ikey, single_listed, &peek, &msg);
	if (ret == VRX_ERR_NO_SUCH_OBJECT)
		return VRX_SUCCESS;
	if (ret != VRX_SUCCESS)
		return ret;
	if (peek.oom)
		return oom(vrx_module_get_ctx(m));
	if (msg == nullptr)
		return VRX_SUCCESS;
	void *mem_ctx = mem->get();
	if (mem_ctx == nullptr) {
		hpool_free(msg);
		return oom(vrx_module_get_ctx(m));
	}
	(void)hpool_steal(mem_ctx, msg);
	const struct vrx_message_element *el = vrx_msg_find_element(msg, INDEX_NAME);
	unsigned n = el != nullptr ? el->num_values : 0;
	out->keys = hpool_array(mem_ctx, char *, (size_t)n + 1);
	if (out->keys == nullptr)
		return oom(vrx_module_get_ctx(m));
	for (unsigned i = 0; i < n; i++)
		out->keys[i] = reinterpret_cast<char *>(el->values[i].data);
	out->n = n;
	sort_unique(out);
	return VRX_SUCCESS;
}

int candidates(struct vrx_module *m, struct scratch *mem, const struct vrx_parse_tree *t, struct keyset *out,
               unsigned depth)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	out->all = true;
	out->keys = nullptr;
	out->n = 0;
	if (depth > VRX_PARSE_TREE_MAX_DEPTH)
		return VRX_SUCCESS;
	switch (t->operation) {
	case VRX_OP_EQUALITY: {
		if (vrx_attr_dn(t->u.equality.attr) == 0 || !is_indexed(priv(m), t->u.equality.attr))
			return VRX_SUCCESS;
		bool nomem = false;
		char buf[INDEX_KEY_BUF];
		// A key too long for buf is made under the request and freed
		// after the lookup, which keeps nothing of it.
		char *ikey =
		        index_key(vrx, mem->parent, t->u.equality.attr, &t->u.equality.value, &nomem, buf, sizeof(buf));
		if (nomem)
			return oom(vrx);
		if (ikey == nullptr) {
			// No canonical form: no stored value can equal it.
			out->all = false;
			return VRX_SUCCESS;
		}
		int ret = index_lookup(m, mem, ikey, out);
		if (ikey != buf)
			hpool_free(ikey);
		return ret;
	}
	case VRX_OP_AND: {
		for (uint32_t i = 0; i < t->u.list.num_children; i++) {
			struct keyset c;
			int ret = candidates(m, mem, t->u.list.children[i], &c, depth + 1);
			if (ret != VRX_SUCCESS)
				return ret;
			if (c.all)
				continue;
			if (out->all) {
				*out = c;
				continue;
			}
			unsigned w = 0;
			// An absent index record lists no keys, and has no array.
			for (unsigned j = 0; c.n > 0 && j < out->n; j++)
				if (bsearch(&out->keys[j], c.keys, c.n, sizeof(char *), cmp_keys) != nullptr)
					out->keys[w++] = out->keys[j];
			out->n = w;
		}
		return VRX_SUCCESS;
	}
	case VRX_OP_OR: {
		struct keyset u = {nullptr, 0, false};
		for (uint32_t i = 0; i < t->u.list.num_children; i++) {
			struct keyset c;
			int ret = candidates(m, mem, t->u.list.children[i], &c, depth + 1);
			if (ret != VRX_SUCCESS)
				return ret;
			if (c.all)
				return VRX_SUCCESS;
			void *mem_ctx = mem->get();
			char **k = mem_ctx != nullptr
			                   ? hpool_realloc_array(mem_ctx, u.keys, char *, (size_t)u.n + c.n + 1)
			                   : nullptr;
			if (k == nullptr)
				return oom(vrx);
			if (c.n > 0)
				memcpy(k + u.n, c.keys, sizeof(char *) * c.n);
			u.keys = k;
			u.n += c.n;
		}
		if (t->u.list.num_children == 0)
			return VRX_SUCCESS;
		sort_unique(&u);
		*out = u;
		return VRX_SUCCESS;
	}
	default:
		return VRX_SUCCESS;
	}
}

// Asked of every match a search sends whole: names that differ in their
// folded first byte differ, and most pairs do, so only the others are
// compared in full.
bool distinct_names(const struct vrx_message *msg)
{
	const int32_t *fold = korvi::vrx::fold_table();
	const uint32_t n = msg->num_elements;
	// The folded first bytes, each folded once: most matches have a few
	// elements, whose pairs are then compared from the array.
	constexpr uint32_t KEPT = 32;
	int32_t first[KEPT];
	for (uint32_t i = 0; i < n && i < KEPT; i++)
		first[i] = korvi::vrx::fold_byte(fold, (unsigned char)msg->elements[i].name[0]);
	auto first_of = [&](uint32_t i) {
		return i < KEPT ? first[i] : korvi::vrx::fold_byte(fold, (unsigned char)msg->elements[i].name[0]);
	};
	for (uint32_t i = 0; i < n; i++) {
		const char *a = msg->elements[i].name;
		int32_t f = first_of(i);
		for (uint32_t j = i + 1; j < n; j++)
			if (first_of(j) == f && korvi::vrx::fold_equal(fold, a, msg->elements[j].name))
				return false;
	}
	return true;
}

// Membership in a list of names, case folded as vrx_attr_in_list() and
// strcasecmp() fold it, asked for every stored attribute of a match against
// lists of dozens: the names are chained by their folded first byte, and
// only a name that starts alike is compared in full.
struct name_list {
	static constexpr unsigned MAX = 64;
	const char *const *names = nullptr;
	unsigned n = 0;
	bool indexed = false;
	korvi::vrx::name_chain<MAX> chain;
	const int32_t *const fold = chain.fold;

	explicit name_list(const char *const *list) : names(list)
	{
		while (list != nullptr && list[n] != nullptr)
			n++;
		indexed = n <= MAX;
		if (indexed)
			chain.build(n, [list](unsigned i) { return list[i]; });
	}
	bool has(const char *name) const
	{
		if (!indexed)
			return vrx_attr_in_list(names, name) != 0;
		return place(name) != chain.NONE;
	}
	// The first place of a name in an indexed list, or chain.NONE: names
	// equal case folded have the same place.
	unsigned place(const char *name) const
	{
		return chain.find(name, [this](unsigned i) { return names[i]; });
	}
};

// The text of a reply's distinguishedName element for dn: none for a DN
// without one.
const char *dn_element_text(struct vrx_dn *dn)
{
	const char *t = vrx_dn_get_linearized(dn);
	return t != nullptr && t[0] != '\0' ? t : nullptr;
}

// Appends the distinguishedName element with dn_text to els, which has
// room for it, its name and value under els; false when memory ran out.
bool add_dn_element(struct vrx_message_element *els, uint32_t *n, const char *dn_text)
{
	KORVI_ASSERT(hpool_get_size(els) >= (*n + 1) * sizeof(*els));
	size_t len = strlen(dn_text);
	if (!korvi::fits<uint32_t>(len))
		return false;
	auto *v = hpool_array(els, struct vrx_val, 1);
	auto *data = v != nullptr ? (uint8_t *)hpool_memdup(v, dn_text, len + 1) : nullptr;
	char *name = data != nullptr ? hpool_strdup(els, "distinguishedName") : nullptr;
	if (name == nullptr) {
		hpool_free(v);
		return false;
	}
	v[0] = {data, (uint32_t)len};
	els[(*n)++] = {0, name, 1, v};
	return true;
}

// select_move() for a match of more elements than a name_list indexes: the
// kept names and values move one by one into a new element array.
bool select_move_many(struct vrx_request *req, struct vrx_message *msg, const name_list &wanted, bool all,
                      struct vrx_message **out)
{
	*out = nullptr;
	if (!vrx_dn_is_valid(msg->dn))
		return true;
	struct vrx_message *reply = vrx_msg_new(req);
	struct vrx_message_element *els =
	        reply != nullptr ? hpool_array(reply, struct vrx_message_element, (size_t)msg->num_elements + 1)
	                         : nullptr;
	if (els == nullptr) {
		hpool_free(reply);
		return true;
	}
	reply->elements = els;
	// The first bytes of the names kept so far, folded, for the check that
	// none is kept twice.
	int kept_first[name_list::MAX];
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		const struct vrx_message_element *el = &msg->elements[i];
		// Unpacked names are never NULL.
		if (el->num_values == 0 || el->name == nullptr || (!all && !wanted.has(el->name)))
			continue;
		int f = korvi::vrx::fold_byte(wanted.fold, (unsigned char)el->name[0]);
		bool twice = false;
		if (reply->num_elements < name_list::MAX) {
			for (uint32_t k = 0; k < reply->num_elements && !twice; k++)
				twice = kept_first[k] == f &&
				        korvi::vrx::fold_equal(wanted.fold, els[k].name, el->name);
			kept_first[reply->num_elements] = f;
		} else {
			twice = vrx_msg_find_element(reply, el->name) != nullptr;
		}
		if (twice) {
			hpool_free(reply);
			return false;
		}
		els[reply->num_elements++] = {0, el->name, el->num_values, el->values};
	}
	const char *dn_text = nullptr;
	if (wanted.names != nullptr && wanted.has("distinguishedName") &&
	    vrx_msg_find_element(reply, "distinguishedName") == nullptr)
		dn_text = dn_element_text(msg->dn);
	uint32_t moved = reply->num_elements;
	if (dn_text != nullptr && !add_dn_element(els, &reply->num_elements, dn_text)) {
		hpool_free(reply);
		return true;
	}
	// Nothing fails from here on: the match gives its parts away.
	for (uint32_t i = 0; i < moved; i++) {
		hpool_steal(els, els[i].name);
		hpool_steal(els, els[i].values);
	}
	reply->dn = hpool_steal(reply, msg->dn);
	msg->dn = nullptr;
	*out = reply;
	return true;
}

// The requested attributes of a match moved into a reply of their own: the
// match is the search's unpacked copy of the record, dropped once sent, so
// its names, values and DN change owner instead of being copied again. The
// unpacker puts every name and value array under the element array, which
// the reply takes whole, with the kept elements moved to its front and the
// others' names and values freed. False when a requested name is stored
// twice, whose values the slow path merges (the match is untouched then);
// *out is NULL when memory ran out or the DN is not valid.
bool select_move(struct vrx_request *req, struct vrx_message *msg, const name_list &wanted, bool all,
                 struct vrx_message **out)
{
	*out = nullptr;
	if (!vrx_dn_is_valid(msg->dn))
		return true;
	if (msg->num_elements > name_list::MAX)
		return select_move_many(req, msg, wanted, all, out);
	// The kept elements' places, for the check that none is kept twice; the
	// match is changed only once it passed. A name kept from an indexed
	// list is kept twice exactly when its place in the list was seen (the
	// list is at most 64 long); any other is compared with the names kept
	// before it that start alike.
	uint8_t kept[name_list::MAX];
	int kept_first[name_list::MAX];
	bool by_place = !all && wanted.indexed;
	uint64_t places_seen = 0;
	unsigned dn_place = by_place ? wanted.place("distinguishedName") : wanted.chain.NONE;
	uint32_t n = 0;
	bool dn_kept = false;
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		const struct vrx_message_element *el = &msg->elements[i];
		// Unpacked names are never NULL.
		if (el->num_values == 0 || el->name == nullptr)
			continue;
		if (by_place) {
			unsigned at = wanted.place(el->name);
			if (at == wanted.chain.NONE)
				continue;
			KORVI_ASSERT(at < name_list::MAX);
			uint64_t bit = uint64_t{1} << at;
			if ((places_seen & bit) != 0)
				return false;
			places_seen |= bit;
			dn_kept = dn_kept || at == dn_place;
			// At most name_list::MAX elements come here, each kept once.
			KORVI_ASSERT(n < name_list::MAX);
			KORVI_BOUND(i < name_list::MAX); // num_elements is at most MAX here
			kept[n++] = (uint8_t)i;
			continue;
		}
		if (!all && !wanted.has(el->name))
			continue;
		int f = korvi::vrx::fold_byte(wanted.fold, (unsigned char)el->name[0]);
		for (uint32_t k = 0; k < n; k++)
			if (kept_first[k] == f &&
			    korvi::vrx::fold_equal(wanted.fold, msg->elements[kept[k]].name, el->name))
				return false;
		dn_kept = dn_kept || korvi::vrx::fold_equal(wanted.fold, el->name, "distinguishedName");
		KORVI_ASSERT(n < name_list::MAX);
		KORVI_BOUND(i < name_list::MAX);
		kept_first[n] = f;
		kept[n++] = (uint8_t)i;
	}
	const char *dn_text = nullptr;
	if (wanted.names != nullptr && !dn_kept &&
	    (by_place ? dn_place != wanted.chain.NONE : wanted.has("distinguishedName")))
		dn_text = dn_element_text(msg->dn);
	struct vrx_message *reply = vrx_msg_new(req);
	if (reply == nullptr)
		return true;
	struct vrx_message_element *els = msg->elements;
	if (dn_text != nullptr && (els == nullptr || hpool_get_size(els) < (n + 1) * sizeof(*els))) {
		els = hpool_realloc_array(msg, msg->elements, struct vrx_message_element, (size_t)n + 1);
		if (els == nullptr) {
			hpool_free(reply);
			return true;
		}
		msg->elements = els;
	}
	// With nothing kept the array goes below, its names and values with it
	// in one release instead of one each.
	for (uint32_t i = 0, k = 0; (n > 0 || dn_text != nullptr) && i < msg->num_elements; i++) {
		if (k < n && kept[k] == i) {
			els[k] = els[i];
			els[k++].flags = 0;
			continue;
		}
		hpool_free(const_cast<char *>(els[i].name));
		hpool_free(els[i].values);
	}
	msg->num_elements = n;
	if (dn_text != nullptr && !add_dn_element(els, &n, dn_text)) {
		hpool_free(reply);
		return true;
	}
	reply->elements = n > 0 ? hpool_steal(reply, els) : nullptr;
	reply->num_elements = n;
	if (n == 0)
		hpool_free(els);
	msg->elements = nullptr;
	msg->num_elements = 0;
	reply->dn = hpool_steal(reply, msg->dn);
	msg->dn = nullptr;
	*out = reply;
	return true;
}

} // namespace

namespace kvf_backend {

int send_own_match(struct vrx_request *req, struct vrx_message *msg, int distinct)
{
	KORVI_ASSERT(hpool_parent(msg) == req);
	if (req->op.search.attrs == nullptr && (distinct < 0 ? distinct_names(msg) : distinct == 1)) {
		if (!vrx_dn_is_valid(msg->dn)) {
			hpool_free(msg);
			return VRX_ERR_OPERATIONS_ERROR;
		}
		return vrx_module_send_entry(req, msg, nullptr);
	}
	int ret = send_match(req, msg);
	hpool_free(msg);
	return ret;
}

// Sends the requested attributes of a match, which it may take apart.
int send_match(struct vrx_request *req, struct vrx_message *msg)
{
	const char *const *attrs = req->op.search.attrs;
	if (attrs == nullptr && distinct_names(msg)) {
		// Everything: the whole match, moved.
		struct vrx_message *reply = vrx_dn_is_valid(msg->dn) ? vrx_msg_new(req) : nullptr;
		if (reply == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		reply->dn = hpool_steal(reply, msg->dn);
		reply->elements = hpool_steal(reply, msg->elements);
		reply->num_elements = msg->num_elements;
		msg->dn = nullptr;
		msg->elements = nullptr;
		msg->num_elements = 0;
		return vrx_module_send_entry(req, reply, nullptr);
	}
	// The list, chained once, answers both whether everything is asked
	// for and which names are.
	name_list wanted(attrs);
	bool all = attrs == nullptr || wanted.has("*");
	if (struct vrx_message *copy = nullptr; select_move(req, msg, wanted, all, &copy))
		return copy == nullptr ? VRX_ERR_OPERATIONS_ERROR : vrx_module_send_entry(req, copy, nullptr);
	struct vrx_message *out = vrx_msg_new(req);
	if (out == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	out->dn = vrx_dn_copy(out, msg->dn);
	if (out->dn == nullptr) {
		hpool_free(out);
		return VRX_ERR_OPERATIONS_ERROR;
	}
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		const struct vrx_message_element *el = &msg->elements[i];
		if (!all && vrx_attr_in_list(attrs, el->name) == 0)
			continue;
		for (uint32_t j = 0; j < el->num_values; j++) {
			if (vrx_msg_add_value(out, el->name, &el->values[j], nullptr) != VRX_SUCCESS) {
				hpool_free(out);
				return VRX_ERR_OPERATIONS_ERROR;
			}
		}
	}
	if (attrs != nullptr && vrx_attr_in_list(attrs, "distinguishedName") != 0 &&
	    vrx_msg_find_element(out, "distinguishedName") == nullptr) {
		const char *t = vrx_dn_get_linearized(out->dn);
		if (t != nullptr && vrx_msg_add_string(out, "distinguishedName", t) != VRX_SUCCESS) {
			hpool_free(out);
			return VRX_ERR_OPERATIONS_ERROR;
		}
	}
	// The values so far point into the stored record, which goes away.
	struct vrx_message *copy = vrx_msg_copy(req, out);
	hpool_free(out);
	if (copy == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	return vrx_module_send_entry(req, copy, nullptr);
}

} // namespace kvf_backend

namespace {

// A search that names the attributes it wants, at most name_list::MAX and
// not "*", with a filter whose tests read named attributes only, has each
// record it reads matched on the view of the packed record and, when that
// answers, its reply made from the record: only the requested elements are
// copied out, where unpacking would copy every one for the reply to drop
// most of them again. The reply is what select_move() makes of the
// unpacked match, chunk for chunk.
struct packed_plan {
	name_list wanted;
	korvi::vrx_kvf::filter_names names;
	bool usable = false;
	unsigned dn_place = korvi::vrx::name_chain<name_list::MAX>::NONE;
	// The places in wanted of the filter's names; the names it does not
	// hold, compared with each name it does not hold either.
	uint64_t filter_places = 0;
	korvi::vrx_kvf::filter_names unplaced;

	explicit packed_plan(const struct vrx_request *req) : wanted(req->op.search.attrs)
	{
		usable = req->op.search.attrs != nullptr && wanted.indexed && !wanted.has("*") &&
		         korvi::vrx_kvf::filter_reads(req->op.search.tree, &names);
		if (!usable)
			return;
		dn_place = wanted.place("distinguishedName");
		for (unsigned i = 0; i < names.n; i++) {
			unsigned at = wanted.place(names.names[i]);
			KORVI_ASSERT(at == wanted.chain.NONE || at < name_list::MAX);
			if (at != wanted.chain.NONE)
				filter_places |= uint64_t{1} << at;
			else
				unplaced.names[unplaced.n++] = names.names[i];
		}
	}
};

// A record shown to packed_reply(): the search and its plan.
struct packed_peek {
	struct vrx_request *req;
	const packed_plan *plan;
	// Out: the record answered (*reply is then the reply, or NULL for a
	// record that does not match).
	bool answered;
	struct vrx_message *reply;
};

// An element of a record that the reply takes: its name and values, in the
// record.
struct kept_element {
	const char *name;
	size_t nlen;
	uint32_t nvals;
	const uint8_t *values;
};

// What packed_reply() makes of a record it read: *matched says whether the
// entry matches, and then reply is filled with its DN and the n elements of
// kept (and the DN element when asked for and not kept). False when the view
// cannot answer (the match failed, the DN is not valid) or memory ran out;
// reply is the caller's either way.
bool reply_from_view(struct vrx_context *vrx, const struct vrx_request *req, const packed_plan &plan,
                     const korvi::vrx_kvf::detail::record_head &h, korvi::vrx_kvf::packed_view &v,
                     const kept_element *kept, uint32_t n, bool dn_kept, struct vrx_message *reply, bool *matched)
{
	// the DN lies within one packed record, held by a kvf record of 32-bit length
	KORVI_BOUND(h.dnlen <= UINT32_MAX);
	struct vrx_val text = {reinterpret_cast<uint8_t *>(const_cast<char *>(h.dn)), (uint32_t)h.dnlen};
	struct vrx_dn *dn = vrx_dn_from_vrx_val(reply, vrx, &text);
	if (dn == nullptr)
		return false;
	// The scope is the stored DN's, as the long way places the entry.
	struct vrx_message view = {dn, v.num_elements, v.num_elements > 0 ? v.elements : nullptr};
	if (vrx_match_msg_error(vrx, &view, req->op.search.tree, req->op.search.base, req->op.search.scope,
	                        matched) != VRX_SUCCESS)
		return false;
	if (!*matched)
		return true;
	if (!vrx_dn_is_valid(dn))
		return false;
	const char *dn_text = plan.dn_place != plan.wanted.chain.NONE && !dn_kept ? dn_element_text(dn) : nullptr;
	reply->dn = dn;
	size_t room = (size_t)n + (dn_text != nullptr);
	struct vrx_message_element *els = room > 0 ? hpool_array(reply, struct vrx_message_element, room) : nullptr;
	if (room > 0 && els == nullptr)
		return false;
	for (uint32_t i = 0; i < n; i++) {
		const kept_element &k = kept[i];
		char *name = hpool_strndup(els, k.name, k.nlen);
		auto *vals = name != nullptr ? hpool_array(els, struct vrx_val, k.nvals) : nullptr;
		if (vals == nullptr)
			return false;
		els[i] = {0, name, k.nvals, vals};
		const uint8_t *p = k.values;
		for (uint32_t j = 0; j < k.nvals; j++) {
			uint32_t vlen = korvi::vrx::get32(p);
			auto *data = static_cast<uint8_t *>(hpool_size(vals, (size_t)vlen + 1));
			if (data == nullptr)
				return false;
			// The record's value is NUL-terminated (the view read only such
			// records), as the copy is.
			KORVI_ASSERT(p[4 + (size_t)vlen] == 0);
			memcpy(data, p + 4, (size_t)vlen + 1);
			vals[j] = {data, vlen};
			p += (size_t)vlen + 5;
		}
	}
	if (dn_text != nullptr && !add_dn_element(els, &n, dn_text))
		return false;
	reply->elements = els;
	reply->num_elements = n;
	return true;
}

// A peek of fetch_msg_peek(): answers for the record when its view does
// and the reply could be made. Anything else (a record the view does not
// read, a filter the view cannot decide, a name stored twice, an invalid
// DN, no memory) is left to the long way, which also reports it.
bool packed_reply(struct vrx_module *m, void *arg, const uint8_t *d, size_t len)
{
	auto *st = static_cast<struct packed_peek *>(arg);
	const packed_plan &plan = *st->plan;
	st->answered = false;
	st->reply = nullptr;
	if (len > UINT32_MAX)
		return false;
	kept_element kept[name_list::MAX];
	uint32_t n = 0;
	uint64_t places_seen = 0;
	bool dn_kept = false;
	struct vrx_val rec = {const_cast<uint8_t *>(d), (uint32_t)len};
	korvi::vrx_kvf::detail::record_head h;
	korvi::vrx_kvf::packed_view v;
	// A name the list holds is one of the filter's exactly when its place
	// is one of theirs (names equal folded have one place); any other is
	// compared with the filter's names the list does not hold.
	bool read = korvi::vrx_kvf::view_picked(
	        &rec, &v,
	        [&](const char *name, size_t nlen, uint32_t nvals, const uint8_t *values) {
		        unsigned at = plan.wanted.place(name);
		        if (at == plan.wanted.chain.NONE)
			        return korvi::vrx_kvf::filter_named(plan.wanted.fold, &plan.unplaced, name) ? 1 : 0;
		        // A place is below the list's length, which the plan
		        // holds to name_list::MAX.
		        KORVI_ASSERT(at < name_list::MAX);
		        uint64_t bit = uint64_t{1} << at;
		        if (nvals > 0) {
			        if ((places_seen & bit) != 0)
				        return -1;
			        places_seen |= bit;
			        dn_kept = dn_kept || at == plan.dn_place;
			        // Each kept element has a place of its own.
			        KORVI_ASSERT(n < name_list::MAX);
			        kept[n++] = {name, nlen, nvals, values};
		        }
		        return (plan.filter_places & bit) != 0 ? 1 : 0;
	        },
	        &h);
	if (!read)
		return false;
	struct vrx_message *reply = vrx_msg_new(st->req);
	bool matched = false;
	bool made = reply != nullptr && reply_from_view(vrx_module_get_ctx(m), st->req, plan, h, v, kept, n, dn_kept,
	                                                reply, &matched);
	if (!made || !matched)
		hpool_free(reply);
	st->answered = made;
	st->reply = made && matched ? reply : nullptr;
	return made;
}

// msg is the caller's to drop: a match is taken apart for the reply. The
// entry is placed by its stored DN, not by the key it was read from: a
// record whose DN is not the one its key was made from lies where its DN
// says, on every path a search takes.
int check_and_send(struct vrx_module *m, struct vrx_request *req, struct vrx_message *msg)
{
	bool matched = false;
	int ret = vrx_match_msg_error(vrx_module_get_ctx(m), msg, req->op.search.tree, req->op.search.base,
	                              req->op.search.scope, &matched);
	if (ret != VRX_SUCCESS || !matched)
		return ret;
	return send_match(req, msg);
}

int search_one(struct traverse_state *st, const char *, struct vrx_message *msg)
{
	return check_and_send(st->m, st->req, msg);
}

// The reads of one search outside a transaction come in sections (the
// index records and the first batch of entries, then each further batch),
// each of one state of the file. A section whose reads the cache serves
// needs no lock: the file's counter, read once, says the kept records are
// its current state. Else the section holds a read lock on every chain, one
// for all its reads instead of one per record read. Entries are sent with
// it released, so that their receiver may write; only a traversal keeps it,
// as it keeps its own locks.
struct search_lock {
	struct kvf_private *p;
	search_lock(struct kvf_private *priv) : p(priv) {}
	~search_lock() { release(); }
	// Starts a section; again after a stale one, which then takes the lock.
	void begin(bool again = false)
	{
		p->section_stale = false;
		if (p->in_transaction || p->lock_held)
			return;
		// In a read scope the records kept as of its earlier check serve
		// its later searches.
		uint64_t scope = korvi::vrx::current_read_scope(p->vrx);
		if (!again && scope != 0 && p->checked_scope == scope && p->cache.valid) {
			p->mode = READ_CHECKED;
			return;
		}
		uint32_t s = again ? 0 : (uint32_t)kvf_get_seqnum(p->kvf);
		if (s != 0 && p->cache.valid && s == p->cache.seq) {
			p->checked_scope = scope;
			p->mode = READ_CHECKED;
			return;
		}
		take();
	}
	void take()
	{
		if (p->in_transaction || p->lock_held)
			return;
		p->lock_held = kvf_lockall_read(p->kvf) == 0;
		if (p->lock_held)
			cache_check(p);
		p->mode = p->lock_held ? READ_LOCKED : READ_UNCHECKED;
	}
	void release()
	{
		if (p->lock_held)
			kvf_unlockall_read(p->kvf);
		p->lock_held = false;
		p->mode = READ_UNCHECKED;
		p->section_stale = false;
	}
};

// Candidates fetched under one lock before they are checked and sent.
constexpr unsigned FETCH_BATCH = 64;

// The candidate keys of a search (set->all: none, traverse).
int search_candidates(struct vrx_module *m, struct vrx_request *req, struct scratch *mem, struct keyset *set)
{
	struct vrx_dn *base = req->op.search.base;
	int ret = candidates(m, mem, req->op.search.tree, set, 1);
	if (ret == VRX_SUCCESS && set->all && req->op.search.scope == VRX_SCOPE_ONELEVEL && priv(m)->idxone &&
	    !vrx_dn_is_null(base)) {
		void *tmp = mem->get();
		char *ikey =
		        tmp != nullptr ? hpool_asprintf(tmp, "@INDEX:@IDXONE:%s", vrx_dn_get_casefold(base)) : nullptr;
		ret = ikey == nullptr ? oom(vrx_module_get_ctx(m)) : index_lookup(m, mem, ikey, set);
	}
	return ret;
}

// A candidate as fetched: its reply, or no reply when it does not match,
// once answered from its packed record; else the unpacked record.
struct fetched {
	struct vrx_message *msg;
	bool answered;
};

// The record stored under key into *f, answered from the packed record when
// plan allows.
int fetch_one(struct vrx_module *m, void *tmp, struct vrx_request *req, const packed_plan *plan, const char *key,
              struct fetched *f)
{
	if (!plan->usable) {
		f->answered = false;
		return fetch_msg(m, tmp, key, &f->msg);
	}
	struct packed_peek peek = {req, plan, false, nullptr};
	int ret = fetch_msg_peek(m, tmp, key, packed_reply, &peek, &f->msg);
	f->answered = ret == VRX_SUCCESS && peek.answered;
	if (f->answered)
		f->msg = peek.reply;
	return ret;
}

// Sends a fetched candidate when it matches, and drops it.
int send_fetched(struct vrx_module *m, struct vrx_request *req, struct fetched *f)
{
	int ret = VRX_SUCCESS;
	if (f->answered && f->msg != nullptr)
		ret = vrx_module_send_entry(req, f->msg, nullptr);
	else if (!f->answered)
		ret = check_and_send(m, req, f->msg);
	if (!f->answered)
		hpool_free(f->msg);
	f->msg = nullptr;
	return ret;
}

// Up to FETCH_BATCH candidates from the from-th on, fetched into batch; *n
// of them were fetched when it fails.
int fetch_batch(struct vrx_module *m, void *tmp, struct vrx_request *req, const packed_plan *plan,
                const struct keyset *set, unsigned from, struct fetched *batch, unsigned *n)
{
	int ret = VRX_SUCCESS;
	for (unsigned i = from; ret == VRX_SUCCESS && *n < FETCH_BATCH && i < set->n; i++) {
		ret = fetch_one(m, tmp, req, plan, set->keys[i], &batch[*n]);
		if (ret == VRX_ERR_NO_SUCH_OBJECT) {
			vrx_asprintf_errstring(vrx_module_get_ctx(m), "kvf: index lists %s, which is not stored",
			                       set->keys[i]);
			ret = VRX_ERR_OPERATIONS_ERROR;
		}
		*n += ret == VRX_SUCCESS;
	}
	return ret;
}

} // namespace

namespace kvf_backend {

int kvf_search(struct vrx_module *m, struct vrx_request *req)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	struct search_lock lock(priv(m));
	lock.begin();
	int ret = VRX_SUCCESS;
	struct vrx_dn *base = req->op.search.base;
	bool null_base = vrx_dn_is_null(base);
	// A search of the base alone reads one record, unpacked (if at all)
	// under the request and freed once sent: it needs no scratch.
	if (req->op.search.scope == VRX_SCOPE_BASE) {
		struct fetched f = {nullptr, false};
		if (!null_base) {
			// A base that is not stored may still hold entries below it, so
			// only a search of the base alone reads it.
			packed_plan plan(req);
			ret = fetch_one(m, req, req, &plan, vrx_dn_get_casefold(base), &f);
			if (ret == VRX_ERR_NO_SUCH_OBJECT)
				vrx_asprintf_errstring(vrx, "No such Base DN: %s", vrx_dn_get_linearized(base));
		} else {
			ret = fetch_msg(m, req, "", &f.msg);
			if (ret == VRX_ERR_NO_SUCH_OBJECT)
				ret = VRX_SUCCESS;
		}
		lock.release();
		if (ret == VRX_SUCCESS && (f.answered || f.msg != nullptr))
			ret = send_fetched(m, req, &f);
		return ret != VRX_SUCCESS ? ret : vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
	}
	// Under the request, the search's scratch is made as any small chunk
	// is, not as a context of its own from the system allocator.
	struct scratch mem(req);
	struct kvf_private *p = priv(m);
	struct keyset set = {nullptr, 0, true};
	struct fetched batch[FETCH_BATCH];
	unsigned n = 0, i = 0;
	// Made at the first candidate: most searches of one entry find none.
	std::optional<packed_plan> plan;
	// A section's reads, made again under the lock while the file changed
	// under them; the entries a stale run fetched are dropped.
	auto section = [&](auto &&reads) {
		for (;;) {
			n = 0;
			ret = reads();
			if (!p->section_stale)
				return;
			for (unsigned j = 0; j < n; j++)
				hpool_free(batch[j].msg);
			lock.begin(true);
		}
	};
	// The first section: the candidates and the first batch of them.
	section([&] {
		int r = search_candidates(m, req, &mem, &set);
		if (r != VRX_SUCCESS || set.all || set.n == 0)
			return r;
		if (!plan)
			plan.emplace(req);
		// Keys were found: the scratch that holds them is there.
		KORVI_ASSERT(mem.ctx != nullptr);
		return fetch_batch(m, mem.ctx, req, &*plan, &set, 0, batch, &n);
	});
	if (!set.all) {
		for (;;) {
			i += n;
			lock.release();
			for (unsigned j = 0; j < n; j++) {
				if (ret == VRX_SUCCESS)
					ret = send_fetched(m, req, &batch[j]);
				else
					hpool_free(batch[j].msg);
			}
			if (ret != VRX_SUCCESS || i >= set.n)
				break;
			lock.begin();
			section([&] { return fetch_batch(m, mem.ctx, req, &*plan, &set, i, batch, &n); });
		}
	} else if (ret == VRX_SUCCESS && mem.get() == nullptr) {
		ret = oom(vrx);
	} else if (ret == VRX_SUCCESS) {
		lock.take();
		korvi::vrx_kvf::filter_names names;
		struct traverse_state st = {m, search_one, mem.ctx, req, VRX_SUCCESS, nullptr, 0};
		if (korvi::vrx_kvf::filter_reads(req->op.search.tree, &names))
			st.names = &names;
		if (kvf_traverse_read(p->kvf, traverse_fn, &st) < 0 && st.ret == VRX_SUCCESS)
			st.ret = VRX_ERR_OPERATIONS_ERROR;
		ret = st.ret;
	}
	lock.release();
	// Before the end is reported, whose receiver may free the request.
	mem.release();
	if (ret != VRX_SUCCESS)
		return ret;
	return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

int kvf_extended(struct vrx_module *m, struct vrx_request *req)
{
	if (req->op.extended.oid == nullptr || strcmp(req->op.extended.oid, VRX_EXTENDED_SEQUENCE_NUMBER) != 0)
		return VRX_ERR_PROTOCOL_ERROR;
	void *tmp = hpool_new(nullptr);
	struct vrx_message *msg = nullptr;
	int ret = tmp == nullptr ? oom(vrx_module_get_ctx(m)) : fetch_msg(m, tmp, "@BASEINFO", &msg);
	uint64_t seq = 0;
	if (ret == VRX_SUCCESS)
		seq = vrx_msg_find_attr_as_uint64(msg, "sequenceNumber", 0);
	else if (ret == VRX_ERR_NO_SUCH_OBJECT)
		ret = VRX_SUCCESS;
	hpool_free(tmp);
	if (ret != VRX_SUCCESS)
		return ret;
	auto *ext = hpool_zero(req, struct vrx_extended);
	auto *res = ext != nullptr ? hpool_zero(ext, struct vrx_seqnum_result) : nullptr;
	if (res == nullptr)
		return oom(vrx_module_get_ctx(m));
	ext->oid = VRX_EXTENDED_SEQUENCE_NUMBER;
	res->seq_num = seq;
	ext->data = res;
	return vrx_module_done(req, nullptr, ext, VRX_SUCCESS);
}

} // namespace kvf_backend
