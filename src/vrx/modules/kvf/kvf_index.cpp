// The attribute index: the "@INDEX:" keys of an entry's values, adding and
// dropping an entry's DN in their records, the settings records that say
// what is indexed, and rebuilding every index record when they change. It
// is apart because writes and searches both lean on the same key rules, and
// a change to how a value is keyed has to be read in one place.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <korvi/hpool.h>
#include <korvi/kvf.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "vrx/base64.h"
#include "vrx/fold.h"
#include "vrx/pack_words.h"
#include "vrx/modules/kvf/kvf_internal.h"
#include "vrx/modules/kvf/search_packed.h"
#include "os/narrow.h"

using namespace kvf_backend;

namespace {

// The record {ikey: @IDX: dnkey} as packing it gives (an index key is its
// own DN text), made directly under vrx: the record of each new unique
// value. False when the leading word is not known yet or memory ran out.
bool pack_single_index(const struct kvf_private *p, struct vrx_context *vrx, const char *ikey, const char *dnkey,
                       struct vrx_val *out)
{
	using korvi::vrx::put32;
	size_t klen = strlen(ikey), dlen = strlen(dnkey);
	if (!korvi::fits<uint32_t>(dlen))
		return false; // the record keeps its length in 32 bits
	size_t len = single_index_len(klen, dlen);
	if (!p->pack_format_known || len > UINT32_MAX)
		return false;
	uint8_t *d = hpool_array(vrx, uint8_t, len);
	if (d == nullptr)
		return false;
	uint8_t *q = d;
	memcpy(q, p->pack_format, 4);
	put32(q + 4, 1);
	memcpy(q + 8, ikey, klen + 1);
	q += 8 + klen + 1;
	memcpy(q, INDEX_NAME, sizeof(INDEX_NAME));
	q += sizeof(INDEX_NAME);
	put32(q, 1);
	put32(q + 4, (uint32_t)dlen);
	memcpy(q + 8, dnkey, dlen + 1);
	out->data = d;
	out->length = (uint32_t)len;
	return true;
}

bool printable(const struct vrx_val *v)
{
	for (uint32_t i = 0; i < v->length; i++)
		if (v->data[i] < 0x20 || v->data[i] > 0x7e)
			return false;
	return true;
}

// Room for "@INDEX:" + attr folded as vrx_attr_casefold folds it + sep and
// vlen bytes more, in buf when it fits in cap bytes, else in one
// allocation, with all but those vlen bytes and the terminator written:
// every indexed write and search computes these keys. *at is where the
// value goes.
char *index_key_head(void *mem_ctx, char *buf, size_t cap, const char *attr, const char *sep, size_t vlen, char **at)
{
	size_t alen = strlen(attr), slen = strlen(sep);
	size_t need = 0;
	if (__builtin_add_overflow(alen, slen, &need) || __builtin_add_overflow(need, vlen, &need) ||
	    __builtin_add_overflow(need, 8, &need))
		return nullptr;
	char *key = buf != nullptr && need <= cap ? buf : hpool_array(mem_ctx, char, need);
	if (key == nullptr)
		return nullptr;
	memcpy(key, "@INDEX:", 7);
	const int32_t *upper = korvi::vrx::upper_table();
	for (size_t i = 0; i < alen; i++)
		key[7 + i] = korvi::vrx::upper_char(upper, (unsigned char)attr[i]);
	memcpy(key + 7 + alen, sep, slen);
	*at = key + 7 + alen + slen;
	return key;
}

// The key of a value used as it stands.
char *build_index_key(void *mem_ctx, char *buf, size_t cap, const char *attr, const char *sep, const uint8_t *value,
                      size_t vlen)
{
	char *at = nullptr;
	char *key = index_key_head(mem_ctx, buf, cap, attr, sep, vlen, &at);
	if (key == nullptr)
		return nullptr;
	if (vlen > 0)
		memcpy(at, value, vlen);
	at[vlen] = '\0';
	return key;
}

} // namespace

namespace kvf_backend {

// "@INDEX:<ATTR>:<canonical value>" (base64 after "::" for values that are
// not plain text), or NULL when the value has no canonical form or memory
// ran out (then *oom is set: an index must not lose the value for that).
// A key that fits in cap bytes is built in buf (when given), else under
// mem_ctx.
char *index_key(struct vrx_context *vrx, void *mem_ctx, const char *attr, const struct vrx_val *value, bool *oom,
                char *buf, size_t cap)
{
	*oom = false;
	if (attr == nullptr) {
		*oom = true;
		return nullptr;
	}
	struct vrx_val canon;
	const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, attr);
	char *key = nullptr;
	// A value whose canonical form is itself is used as it stands: a copy
	// made only to be freed again costs a lookup more than its key.
	bool as_is = a->syntax->canonicalise_fn == vrx_handler_copy && (value->data != nullptr || value->length == 0);
	errno = 0;
	if (as_is) {
		canon = *value;
	} else if (a->syntax->canonicalise_fn(vrx, mem_ctx, value, &canon) != 0) {
		*oom = errno == ENOMEM;
		return nullptr;
	}
	if (printable(&canon)) {
		key = build_index_key(mem_ctx, buf, cap, attr, ":", canon.data, canon.length);
	} else {
		// Encoded straight into the key.
		char *at = nullptr;
		key = index_key_head(mem_ctx, buf, cap, attr, "::", korvi::vrx::base64_len(canon.length), &at);
		if (key != nullptr)
			korvi::vrx::base64_encode_into(at, canon.data, canon.length);
	}
	if (!as_is)
		hpool_free(canon.data);
	*oom = key == nullptr;
	return key;
}

bool is_indexed(struct kvf_private *p, const char *attr)
{
	if (p->idxattr == nullptr || attr == nullptr)
		return false;
	const int32_t *fold = korvi::vrx::fold_table();
	for (unsigned i = 0; p->idxattr[i] != nullptr; i++)
		if (korvi::vrx::fold_equal(fold, p->idxattr[i], attr))
			return true;
	return false;
}

} // namespace kvf_backend

namespace {

// Whether a packed index record is the one packing {ikey: @IDX: dnkey}
// gives (the leading word, the count of one element, the DN text, the
// element with its one value): the record of an index key that lists only
// that DN, as most are.
bool lists_only_dn(const struct kvf_private *p, const uint8_t *d, size_t len, const char *ikey, const char *dnkey)
{
	uint32_t n = 0;
	const uint8_t *dn = p->pack_format_known ? single_index_dn(p->pack_format, d, len, ikey, &n) : nullptr;
	return dn != nullptr && n == strlen(dnkey) && memcmp(dn, dnkey, (size_t)n + 1) == 0;
}

// Removing the last DN of an index record deletes it: this looks at the
// packed record, unpacking nothing. VRX_SUCCESS when it is gone or was not
// there, -1 when the record lists more (or other) DNs, or an error.
int drop_if_only_dn(struct vrx_module *m, const char *ikey, const char *dnkey)
{
	struct kvf_private *p = priv(m);
	bool usable = cache_usable(p);
	struct cache_node *n = usable ? cache_find(&p->cache, ikey) : nullptr;
	if (n != nullptr && n->absent)
		return VRX_SUCCESS;
	if (n != nullptr)
		return lists_only_dn(p, n->data, n->len, ikey, dnkey) ? delete_key(m, ikey) : -1;
	// Looked at where the engine read it, not in a copy of its own.
	struct only_dn {
		const struct kvf_private *p;
		const char *ikey, *dnkey;
	} arg = {p, ikey, dnkey};
	int only = kvf_parse_record(
	        p->kvf, key_of(ikey),
	        [](KVF_DATA, KVF_DATA d, void *a) {
		        auto *o = static_cast<const only_dn *>(a);
		        return lists_only_dn(o->p, d.dptr, d.dsize, o->ikey, o->dnkey) ? 1 : 0;
	        },
	        &arg);
	if (only < 0 && kvf_error(p->kvf) == KVF_ERR_NOEXIST)
		return VRX_SUCCESS;
	if (only < 0) {
		vrx_asprintf_errstring(vrx_module_get_ctx(m), "kvf: read of %s failed: %s", ikey, kvf_errorstr(p->kvf));
		return VRX_ERR_OPERATIONS_ERROR;
	}
	return only == 1 ? delete_key(m, ikey, usable) : -1;
}

// Adds or removes one DN in an index record.
int index_update(struct vrx_module *m, const char *ikey, const char *dnkey, bool add)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	struct kvf_private *p = priv(m);
	if (!add && p->in_transaction) {
		int r = drop_if_only_dn(m, ikey, dnkey);
		if (r != -1)
			return r;
	}
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	struct vrx_message *msg = nullptr;
	bool usable = cache_usable(p);
	struct cache_node *kept = usable ? cache_find(&p->cache, ikey) : nullptr;
	bool uncached = usable && kept == nullptr;
	if (add && (kept == nullptr || kept->absent)) {
		// The records of unique values are new with each entry: one is
		// stored at once, and read only when there is one already.
		struct vrx_val packed;
		int ret;
		if (pack_single_index(p, vrx, ikey, dnkey, &packed)) {
			ret = store_packed(m, ikey, packed, KVF_STORE_INSERT, uncached);
		} else {
			msg = vrx_msg_new(tmp);
			if (msg == nullptr || (msg->dn = vrx_dn_new(msg, vrx, ikey)) == nullptr ||
			    vrx_msg_add_string(msg, INDEX_NAME, dnkey) != VRX_SUCCESS) {
				hpool_free(tmp);
				return oom(vrx);
			}
			ret = store_msg(m, ikey, msg, KVF_STORE_INSERT);
		}
		if (ret != VRX_ERR_ENTRY_ALREADY_EXISTS) {
			hpool_free(tmp);
			return ret;
		}
		// The file has one after all: read it, not what was kept.
		if (!uncached)
			cache_remove(&p->cache, ikey);
		hpool_free(msg);
		msg = nullptr;
	}
	int ret = fetch_msg(m, tmp, ikey, &msg);
	if (ret == VRX_ERR_NO_SUCH_OBJECT) {
		if (!add) {
			hpool_free(tmp);
			return VRX_SUCCESS;
		}
		msg = vrx_msg_new(tmp);
		if (msg == nullptr || (msg->dn = vrx_dn_new(msg, vrx, ikey)) == nullptr) {
			hpool_free(tmp);
			return oom(vrx);
		}
		ret = VRX_SUCCESS;
	}
	if (ret != VRX_SUCCESS) {
		hpool_free(tmp);
		return ret;
	}
	struct vrx_message_element *el = vrx_msg_find_element(msg, INDEX_NAME);
	int found = -1;
	for (uint32_t i = 0; el != nullptr && i < el->num_values; i++)
		if (vrx_val_string_cmp(&el->values[i], dnkey) == 0)
			found = (int)i;
	if (add && found < 0) {
		if (vrx_msg_add_string(msg, INDEX_NAME, dnkey) != VRX_SUCCESS) {
			hpool_free(tmp);
			return oom(vrx);
		}
		ret = store_msg(m, ikey, msg, KVF_STORE_REPLACE);
	} else if (!add && found >= 0) {
		size_t after = (size_t)found + 1;
		KORVI_BOUND(after <= el->num_values);
		memmove(&el->values[found], &el->values[after], sizeof(el->values[0]) * (el->num_values - after));
		el->num_values--;
		ret = el->num_values == 0 ? delete_key(m, ikey) : store_msg(m, ikey, msg, KVF_STORE_REPLACE);
	}
	hpool_free(tmp);
	return ret;
}

} // namespace

namespace kvf_backend {

namespace {

// Room in out's key array for one more key and the terminating NULL: the
// array doubles into the set's pool once its slots are full. False when
// memory ran out.
bool room_for_one(struct key_set *out)
{
	if (out->n + 1 < out->cap)
		return true;
	void *pool = out->pool();
	char **grown = pool != nullptr ? hpool_array(pool, char *, (size_t)out->cap * 2) : nullptr;
	if (grown == nullptr)
		return false;
	memcpy(grown, out->keys, sizeof(char *) * out->n);
	if (out->keys != out->slot)
		hpool_free(out->keys);
	out->keys = grown;
	out->cap *= 2;
	return true;
}

} // namespace

// A key of value (of attribute attr) added to out, built in its room when
// it surely fits there.
int add_index_key(struct vrx_context *vrx, struct key_set *out, const char *attr, const struct vrx_val *value)
{
	if (!room_for_one(out))
		return oom(vrx);
	// The longest a key of this value gets unless canonicalising lengthens
	// it (then it lands outside the room, below).
	size_t most = 7 + strlen(attr) + 2 + korvi::vrx::base64_len(value->length) + 1;
	size_t left = sizeof(out->room) - out->used;
	void *mem = most <= left ? out->spill : out->pool();
	if (most > left && mem == nullptr)
		return oom(vrx);
	bool nomem = false;
	char *k = index_key(vrx, mem, attr, value, &nomem, out->room + out->used, left);
	if (nomem)
		return oom(vrx);
	if (k == nullptr)
		return VRX_SUCCESS;
	if (out->in_room(k)) {
		out->used += strlen(k) + 1;
	} else if (mem == nullptr) {
		// made on its own: it goes with the set
		void *pool = out->pool();
		if (pool == nullptr) {
			hpool_free(k);
			return oom(vrx);
		}
		k = static_cast<char *>(hpool_steal(pool, k));
	}
	out->keys[out->n++] = k;
	out->keys[out->n] = nullptr;
	return VRX_SUCCESS;
}

// The index record keys of one entry (indexed values and, with one-level
// indexing, its parent) into out; with only, those of the attributes only
// names (a modify's, which keeps the DN).
int entry_index_keys(struct vrx_module *m, struct key_set *out, const struct vrx_message *msg,
                     const struct vrx_message *only)
{
	struct kvf_private *p = priv(m);
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	for (uint32_t i = 0; i < msg->num_elements; i++) {
		const struct vrx_message_element *el = &msg->elements[i];
		// A modify names few attributes: those are looked for first.
		if ((only != nullptr && vrx_msg_find_element(only, el->name) == nullptr) || !is_indexed(p, el->name))
			continue;
		for (uint32_t j = 0; j < el->num_values; j++) {
			int ret = add_index_key(vrx, out, el->name, &el->values[j]);
			if (ret != VRX_SUCCESS)
				return ret;
		}
	}
	if (p->idxone && only == nullptr) {
		void *mem = out->pool();
		struct vrx_dn *parent = mem != nullptr ? vrx_dn_get_parent(mem, msg->dn) : nullptr;
		const char *pf = parent != nullptr ? vrx_dn_get_casefold(parent) : nullptr;
		char *ikey = pf != nullptr ? hpool_asprintf(mem, "@INDEX:@IDXONE:%s", pf) : nullptr;
		// Only a DN of no components has no parent: anything else missing
		// is memory, and the entry must not go unlisted for it.
		bool none = mem != nullptr && parent == nullptr && vrx_dn_get_comp_num(msg->dn) == 0;
		if (!none && ikey == nullptr)
			return oom(vrx);
		if (ikey != nullptr) {
			if (!room_for_one(out))
				return oom(vrx);
			out->keys[out->n++] = ikey;
			out->keys[out->n] = nullptr;
		}
	}
	return VRX_SUCCESS;
}

} // namespace kvf_backend

namespace {

bool key_listed(char *const *keys, const char *k)
{
	for (; *keys != nullptr; keys++)
		if (strcmp(*keys, k) == 0)
			return true;
	return false;
}

} // namespace

namespace kvf_backend {

// The entry added to or removed from the index records of keys, but for
// those also listed in kept (when given), which list it before and after.
int index_keys_update(struct vrx_module *m, char *const *keys, char *const *kept, const char *dnkey, bool add)
{
	int ret = VRX_SUCCESS;
	for (unsigned i = 0; ret == VRX_SUCCESS && keys[i] != nullptr; i++)
		if (kept == nullptr || !key_listed(kept, keys[i]))
			ret = index_update(m, keys[i], dnkey, add);
	return ret;
}

// Index records of one entry, added or removed.
int index_entry(struct vrx_module *m, const struct vrx_message *msg, const char *dnkey, bool add)
{
	if (dnkey[0] == '@')
		return VRX_SUCCESS;
	struct key_set keys;
	int ret = entry_index_keys(m, &keys, msg);
	if (ret == VRX_SUCCESS)
		ret = index_keys_update(m, keys.keys, nullptr, dnkey, add);
	return ret;
}

int traverse_fn(struct kvf_context *, KVF_DATA key, KVF_DATA data, void *private_data)
{
	auto *st = static_cast<struct traverse_state *>(private_data);
	if (key.dsize > 0 && key.dptr[0] == '@' && st->req != nullptr)
		return 0;
	// a kvf record's data length is its 32-bit data_len
	KORVI_BOUND(data.dsize <= UINT32_MAX);
	struct vrx_val v = {data.dptr, (uint32_t)data.dsize};
	auto seen = korvi::vrx_kvf::VIEW_UNSURE;
	struct vrx_dn *dn = nullptr;
	korvi::vrx_kvf::walked_elements walked;
	if (st->names != nullptr && data.dsize <= UINT32_MAX)
		seen = korvi::vrx_kvf::packed_match(vrx_module_get_ctx(st->m), st->mem_ctx, &v, st->names, st->req,
		                                    &dn, &walked);
	if (seen == korvi::vrx_kvf::VIEW_NO)
		return 0;
	// The entry matched as its view did: it is only sent, unpacked where
	// the reply goes with the DN the view parsed, and its key is needed
	// only to name a record that does not unpack.
	if (seen == korvi::vrx_kvf::VIEW_YES) {
		struct vrx_message *msg = vrx_msg_new(st->req);
		if (msg == nullptr) {
			hpool_free(dn);
			st->ret = oom(vrx_module_get_ctx(st->m));
			return -1;
		}
		// The view read the record as unpacking does: only memory fails.
		if (!korvi::vrx_kvf::unpacked_view(&v, dn, msg, &walked)) {
			hpool_free(msg);
			st->ret = oom(vrx_module_get_ctx(st->m));
			return -1;
		}
		int distinct = -1;
		if (st->req->op.search.attrs == nullptr && walked.whole)
			distinct = korvi::vrx_kvf::walked_distinct(&walked) ? 1 : 0;
		st->ret = send_own_match(st->req, msg, distinct);
		return st->ret == VRX_SUCCESS ? 0 : -1;
	}
	char *k = hpool_strndup(st->mem_ctx, reinterpret_cast<const char *>(key.dptr), key.dsize);
	struct vrx_message *msg = k != nullptr ? vrx_msg_new(k) : nullptr;
	if (msg == nullptr) {
		st->ret = oom(vrx_module_get_ctx(st->m));
		return -1;
	}
	if (vrx_unpack_data(vrx_module_get_ctx(st->m), &v, msg) != 0) {
		vrx_asprintf_errstring(vrx_module_get_ctx(st->m), "kvf: record %s does not unpack", k);
		st->ret = VRX_ERR_OPERATIONS_ERROR;
		hpool_free(k);
		return -1;
	}
	st->ret = st->fn(st, k, msg);
	hpool_free(k);
	return st->ret == VRX_SUCCESS ? 0 : -1;
}

// Loads "@ATTRIBUTES" and "@INDEXLIST" into the context and the module.
int load_settings(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	struct vrx_message *msg = nullptr;
	int ret = fetch_msg(m, tmp, "@ATTRIBUTES", &msg);
	if (ret == VRX_SUCCESS) {
		for (uint32_t i = 0; i < msg->num_elements; i++) {
			const struct vrx_message_element *el = &msg->elements[i];
			if (el->num_values == 0)
				continue;
			const struct vrx_schema_syntax *syn =
			        vrx_standard_syntax_by_name(vrx, reinterpret_cast<const char *>(el->values[0].data));
			if (syn != nullptr && vrx_schema_attribute_add_with_syntax(
			                              vrx, el->name, VRX_ATTR_FLAG_ALLOCATED, syn) != VRX_SUCCESS) {
				hpool_free(tmp);
				return oom(vrx);
			}
		}
	} else if (ret != VRX_ERR_NO_SUCH_OBJECT) {
		hpool_free(tmp);
		return ret;
	}
	hpool_free(p->idxattr);
	p->idxattr = nullptr;
	p->idxone = false;
	ret = fetch_msg(m, tmp, "@INDEXLIST", &msg);
	if (ret == VRX_SUCCESS) {
		const struct vrx_message_element *el = vrx_msg_find_element(msg, "@IDXATTR");
		unsigned n = el != nullptr ? el->num_values : 0;
		p->idxattr = hpool_zero_array(p, char *, (size_t)n + 1);
		if (p->idxattr == nullptr) {
			hpool_free(tmp);
			return oom(vrx);
		}
		for (unsigned i = 0; i < n; i++) {
			p->idxattr[i] = hpool_strndup(p->idxattr, reinterpret_cast<const char *>(el->values[i].data),
			                              el->values[i].length);
			if (p->idxattr[i] == nullptr) {
				hpool_free(tmp);
				return oom(vrx);
			}
		}
		p->idxone = vrx_msg_find_element(msg, "@IDXONE") != nullptr;
	} else if (ret != VRX_ERR_NO_SUCH_OBJECT) {
		hpool_free(tmp);
		return ret;
	}
	hpool_free(tmp);
	return VRX_SUCCESS;
}

} // namespace kvf_backend

namespace {

int drop_index_record(struct traverse_state *st, const char *key, struct vrx_message *)
{
	if (strncmp(key, "@INDEX:", 7) != 0)
		return VRX_SUCCESS;
	char **k = hpool_realloc_array(st->mem_ctx, st->keys, char *, (size_t)st->nkeys + 1);
	if (k == nullptr)
		return oom(vrx_module_get_ctx(st->m));
	st->keys = k;
	k[st->nkeys] = hpool_strdup(k, key);
	if (k[st->nkeys] == nullptr)
		return oom(vrx_module_get_ctx(st->m));
	st->nkeys++;
	return VRX_SUCCESS;
}

int index_one(struct traverse_state *st, const char *key, struct vrx_message *msg)
{
	if (key[0] == '@')
		return VRX_SUCCESS;
	return index_entry(st->m, msg, key, true);
}

} // namespace

namespace kvf_backend {

// After "@INDEXLIST" or "@ATTRIBUTES" changed: every index record again.
int reindex(struct vrx_module *m)
{
	int ret = load_settings(m);
	if (ret != VRX_SUCCESS)
		return ret;
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx_module_get_ctx(m));
	struct traverse_state st = {m, drop_index_record, tmp, nullptr, VRX_SUCCESS, nullptr, 0};
	if (kvf_traverse(priv(m)->kvf, traverse_fn, &st) < 0 && st.ret == VRX_SUCCESS)
		st.ret = VRX_ERR_OPERATIONS_ERROR;
	for (unsigned i = 0; st.ret == VRX_SUCCESS && i < st.nkeys; i++)
		st.ret = delete_key(m, st.keys[i]);
	hpool_free(tmp);
	if (st.ret != VRX_SUCCESS)
		return st.ret;
	tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx_module_get_ctx(m));
	// Collect first: storing while traversing would visit new records.
	struct traverse_state all = {m, drop_index_record, tmp, nullptr, VRX_SUCCESS, nullptr, 0};
	all.fn = [](struct traverse_state *s, const char *key, struct vrx_message *) {
		if (key[0] == '@')
			return VRX_SUCCESS;
		char **k = hpool_realloc_array(s->mem_ctx, s->keys, char *, (size_t)s->nkeys + 1);
		if (k == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		s->keys = k;
		k[s->nkeys] = hpool_strdup(k, key);
		if (k[s->nkeys] == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		s->nkeys++;
		return VRX_SUCCESS;
	};
	if (kvf_traverse_read(priv(m)->kvf, traverse_fn, &all) < 0 && all.ret == VRX_SUCCESS)
		all.ret = VRX_ERR_OPERATIONS_ERROR;
	for (unsigned i = 0; all.ret == VRX_SUCCESS && i < all.nkeys; i++) {
		struct vrx_message *msg = nullptr;
		all.ret = fetch_msg(m, tmp, all.keys[i], &msg);
		if (all.ret == VRX_SUCCESS)
			all.ret = index_one(&all, all.keys[i], msg);
	}
	hpool_free(tmp);
	return all.ret;
}

} // namespace kvf_backend
