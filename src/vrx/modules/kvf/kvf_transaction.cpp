// Writes and transactions: add, modify, delete and rename, each in a kvf
// transaction of its own unless the caller holds one, and the transaction
// operations with the change counter raised once per commit. They are apart
// because what a commit or a cancel does to the kept records and to the
// counter other connections read is one protocol, and it is all here.
#include <cstdlib>
#include <cstring>

#include <korvi/hpool.h>
#include <korvi/kvf.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "vrx/modules/kvf/kvf_internal.h"
#include "vrx/modules/kvf/replace_packed.h"
#include "os/narrow.h"

using namespace kvf_backend;

namespace {

bool settings_dn(const char *key)
{
	return strcmp(key, "@INDEXLIST") == 0 || strcmp(key, "@ATTRIBUTES") == 0;
}

// Raises the file's counter once in a transaction that changed records,
// before it is prepared (which allows no more writes): once per commit, not
// per store, is all the kept records of other connections need.
void count_change(struct kvf_private *p)
{
	if (!p->uncounted)
		return;
	p->uncounted = false;
	kvf_enable_seqnum(p->kvf);
	kvf_increment_seqnum_nonblock(p->kvf);
	kvf_remove_flags(p->kvf, KVF_KEEP_SEQUENCE);
}

// Commits the kvf transaction; the kept records, which followed it, are
// then those of the counter it committed.
bool commit_kept(struct kvf_private *p)
{
	count_change(p);
	uint32_t s = (uint32_t)kvf_get_seqnum(p->kvf);
	if (kvf_transaction_commit(p->kvf) != 0) {
		cache_invalidate(p);
		return false;
	}
	if (p->cache.valid && s != 0)
		p->cache.seq = s;
	else
		cache_invalidate(p);
	return true;
}

// Runs one write in its own kvf transaction unless one is open.
template <typename Fn>
int in_transaction(struct vrx_module *m, Fn fn)
{
	struct kvf_private *p = priv(m);
	if (p->in_transaction)
		return fn();
	if (kvf_transaction_start(p->kvf) != 0)
		return VRX_ERR_BUSY;
	cache_check(p);
	p->in_transaction = true;
	p->uncounted = false;
	int ret = fn();
	p->in_transaction = false;
	if (ret != VRX_SUCCESS) {
		cache_invalidate(p);
		kvf_transaction_cancel(p->kvf);
		return ret;
	}
	return commit_kept(p) ? VRX_SUCCESS : VRX_ERR_OPERATIONS_ERROR;
}

int do_add(struct vrx_module *m, struct vrx_request *req)
{
	const struct vrx_message *msg = req->op.add.message;
	const char *key = vrx_dn_get_casefold(msg->dn);
	if (key == nullptr)
		return VRX_ERR_INVALID_DN_SYNTAX;
	int ret = store_msg(m, key, msg, KVF_STORE_INSERT);
	if (ret == VRX_ERR_ENTRY_ALREADY_EXISTS)
		vrx_asprintf_errstring(vrx_module_get_ctx(m), "Entry %s already exists",
		                       vrx_dn_get_linearized(msg->dn));
	if (ret == VRX_SUCCESS)
		ret = settings_dn(key) ? reindex(m) : index_entry(m, msg, key, true);
	return ret;
}

bool value_in(struct vrx_context *vrx, const struct vrx_schema_attribute *a, const struct vrx_message_element *el,
              const struct vrx_val *v, uint32_t *at)
{
	for (uint32_t i = 0; el != nullptr && i < el->num_values; i++) {
		if (a->syntax->comparison_fn(vrx, vrx, &el->values[i], v) == 0) {
			if (at != nullptr)
				*at = i;
			return true;
		}
	}
	return false;
}

// Applies the changes of mod to the stored entry cur (under mem_ctx).
int apply_modify(struct vrx_context *vrx, struct vrx_message *cur, const struct vrx_message *mod)
{
	const char *dntext = vrx_dn_get_linearized(mod->dn);
	for (uint32_t i = 0; i < mod->num_elements; i++) {
		const struct vrx_message_element *me = &mod->elements[i];
		const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, me->name);
		struct vrx_message_element *el = vrx_msg_find_element(cur, me->name);
		switch (me->flags & VRX_FLAG_MOD_MASK) {
		case VRX_FLAG_MOD_ADD:
			for (uint32_t j = 0; j < me->num_values; j++) {
				if (value_in(vrx, a, el, &me->values[j], nullptr)) {
					vrx_asprintf_errstring(vrx, "attribute '%s': value #%u on '%s' already exists",
					                       me->name, j, dntext);
					return VRX_ERR_ATTRIBUTE_OR_VALUE_EXISTS;
				}
				if (vrx_msg_add_value(cur, me->name, &me->values[j], nullptr) != VRX_SUCCESS)
					return oom(vrx);
				el = vrx_msg_find_element(cur, me->name);
			}
			break;
		case VRX_FLAG_MOD_REPLACE:
			vrx_msg_remove_attr(cur, me->name);
			for (uint32_t j = 0; j < me->num_values; j++)
				if (vrx_msg_add_value(cur, me->name, &me->values[j], nullptr) != VRX_SUCCESS)
					return oom(vrx);
			break;
		case VRX_FLAG_MOD_DELETE:
			if (el == nullptr) {
				vrx_asprintf_errstring(vrx, "No such attribute: %s for delete on %s", me->name, dntext);
				return VRX_ERR_NO_SUCH_ATTRIBUTE;
			}
			if (me->num_values == 0) {
				vrx_msg_remove_attr(cur, me->name);
				break;
			}
			for (uint32_t j = 0; j < me->num_values; j++) {
				uint32_t at = 0;
				el = vrx_msg_find_element(cur, me->name);
				if (!value_in(vrx, a, el, &me->values[j], &at)) {
					vrx_asprintf_errstring(
					        vrx, "No matching attribute value when deleting attribute: %s on %s",
					        me->name, dntext);
					return VRX_ERR_NO_SUCH_ATTRIBUTE;
				}
				// value_in found it there
				size_t after = (size_t)at + 1;
				KORVI_BOUND(after <= el->num_values);
				memmove(&el->values[at], &el->values[after],
				        sizeof(el->values[0]) * (el->num_values - after));
				el->num_values--;
				if (el->num_values == 0)
					vrx_msg_remove_attr(cur, me->name);
			}
			break;
		default:
			vrx_asprintf_errstring(vrx, "Invalid vrx_modify flags on %s: 0x%x", me->name, me->flags);
			return VRX_ERR_PROTOCOL_ERROR;
		}
	}
	return VRX_SUCCESS;
}

// fetch_msg for the entry a write names: a missing one gets an error string
// that says which DN was asked for.
int fetch_existing(struct vrx_module *m, void *mem_ctx, struct vrx_dn *dn, const char *key, struct vrx_message **out)
{
	int ret = fetch_msg(m, mem_ctx, key, out);
	if (ret == VRX_ERR_NO_SUCH_OBJECT)
		vrx_asprintf_errstring(vrx_module_get_ctx(m), "No such object: %s", vrx_dn_get_linearized(dn));
	return ret;
}

bool touches_index(struct kvf_private *p, const struct vrx_message *mod)
{
	for (uint32_t i = 0; i < mod->num_elements; i++)
		if (is_indexed(p, mod->elements[i].name))
			return true;
	return false;
}

// The index keys of the values the stored record old holds of the
// attributes mod names, as entry_index_keys gives them for the unpacked
// entry: read from the record's bytes, which replace_packed found sound.
int packed_index_keys(struct vrx_module *m, const struct vrx_val *old, const struct vrx_message *mod,
                      struct key_set *out)
{
	using korvi::vrx::get32;
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	struct kvf_private *p = priv(m);
	korvi::vrx_kvf::detail::record_head h;
	if (!korvi::vrx_kvf::detail::read_head(old, &h))
		return VRX_ERR_OPERATIONS_ERROR;
	int ret = VRX_SUCCESS;
	korvi::vrx_kvf::detail::walk_elements(
	        h.elements, h.remaining, h.count,
	        [&](const char *name, size_t, uint32_t nvals, const uint8_t *values, const uint8_t *, const uint8_t *) {
		        if (nvals == 0 || vrx_msg_find_element(mod, name) == nullptr || !is_indexed(p, name))
			        return true;
		        for (uint32_t j = 0; j < nvals && ret == VRX_SUCCESS; j++) {
			        struct vrx_val v = {const_cast<uint8_t *>(values + 4), get32(values)};
			        ret = add_index_key(vrx, out, name, &v);
			        values += (size_t)v.length + 5;
		        }
		        return ret == VRX_SUCCESS;
	        });
	return ret;
}

// do_modify for a change of replaces only, made on the stored bytes; -1
// when the record or its DN is not one replace_packed takes (or no memory
// was had), for the long way to do it and say what is wrong.
// The stored record of a modify_packed changed and its old index keys
// read, where the record's bytes are (kept or as the engine read them).
struct packed_change {
	struct vrx_module *m;
	const struct vrx_message *mod;
	const char *dn_text;
	bool indexed;
	struct key_set *oldkeys;
	struct vrx_val packed;
	bool done;
	int ret;
};

void change_packed(struct packed_change *c, const uint8_t *data, size_t len)
{
	uint32_t len32 = 0;
	c->done = korvi::narrow_to(len, &len32);
	struct vrx_val old = {const_cast<uint8_t *>(data), len32};
	c->done = c->done && korvi::vrx_kvf::replace_packed(vrx_module_get_ctx(c->m), nullptr, &old, c->dn_text, c->mod,
	                                                    &c->packed, nullptr);
	c->ret = !c->done ? -1 : !c->indexed ? VRX_SUCCESS : packed_index_keys(c->m, &old, c->mod, c->oldkeys);
}

int modify_packed(struct vrx_module *m, const struct vrx_message *mod, const char *key)
{
	struct kvf_private *p = priv(m);
	const char *dn_text = vrx_dn_get_linearized(mod->dn);
	if (dn_text == nullptr)
		return -1;
	struct key_set oldkeys, newkeys;
	struct packed_change c = {m, mod, dn_text, touches_index(p, mod), &oldkeys, {}, false, -1};
	// The old values are read while the bytes they point into are sure to
	// be there: the writes below may drop kept records.
	struct cache_node *n = cache_usable(p) ? cache_find(&p->cache, key) : nullptr;
	if (n != nullptr && n->absent)
		return -1;
	if (n != nullptr) {
		change_packed(&c, n->data, n->len);
	} else if (kvf_parse_record(
	                   p->kvf, key_of(key),
	                   [](KVF_DATA, KVF_DATA d, void *a) {
		                   change_packed(static_cast<struct packed_change *>(a), d.dptr, d.dsize);
		                   return 0;
	                   },
	                   &c) != 0) {
		// not there or not read: the long way says which
		return -1;
	}
	bool done = c.done, indexed = c.indexed;
	struct vrx_val packed = c.packed;
	int ret = c.ret;
	if (ret == VRX_SUCCESS && indexed)
		ret = entry_index_keys(m, &newkeys, mod, mod);
	if (ret != VRX_SUCCESS) {
		if (done)
			hpool_free(packed.data);
		return ret;
	}
	if (indexed)
		ret = index_keys_update(m, oldkeys.keys, newkeys.keys, key, false);
	if (ret != VRX_SUCCESS) {
		hpool_free(packed.data);
		return ret;
	}
	ret = store_packed(m, key, packed, KVF_STORE_REPLACE);
	if (ret == VRX_SUCCESS && indexed)
		ret = index_keys_update(m, newkeys.keys, oldkeys.keys, key, true);
	return ret;
}

int do_modify(struct vrx_module *m, struct vrx_request *req)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	const struct vrx_message *mod = req->op.mod.message;
	const char *key = vrx_dn_get_casefold(mod->dn);
	if (key == nullptr)
		return VRX_ERR_INVALID_DN_SYNTAX;
	if (key[0] != '@' && korvi::vrx_kvf::replaces_only(mod)) {
		int r = modify_packed(m, mod, key);
		if (r != -1)
			return r;
	}
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	struct vrx_message *cur = nullptr;
	int ret = fetch_existing(m, tmp, mod->dn, key, &cur);
	// Index records of values the change keeps are not rewritten; a change
	// of no indexed attribute keeps them all (the DN stays).
	bool indexed = key[0] != '@' && touches_index(priv(m), mod);
	struct key_set oldkeys, newkeys;
	if (ret == VRX_SUCCESS && indexed)
		ret = entry_index_keys(m, &oldkeys, cur, mod);
	if (ret == VRX_SUCCESS)
		ret = apply_modify(vrx, cur, mod);
	if (ret == VRX_SUCCESS && indexed)
		ret = entry_index_keys(m, &newkeys, cur, mod);
	if (ret == VRX_SUCCESS && indexed)
		ret = index_keys_update(m, oldkeys.keys, newkeys.keys, key, false);
	if (ret == VRX_SUCCESS)
		ret = store_msg(m, key, cur, KVF_STORE_REPLACE);
	if (ret == VRX_SUCCESS && settings_dn(key))
		ret = reindex(m);
	else if (ret == VRX_SUCCESS && indexed)
		ret = index_keys_update(m, newkeys.keys, oldkeys.keys, key, true);
	hpool_free(tmp);
	return ret;
}

int do_delete(struct vrx_module *m, struct vrx_request *req)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	const char *key = vrx_dn_get_casefold(req->op.del.dn);
	if (key == nullptr)
		return VRX_ERR_INVALID_DN_SYNTAX;
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	struct vrx_message *cur = nullptr;
	int ret = fetch_existing(m, tmp, req->op.del.dn, key, &cur);
	if (ret == VRX_SUCCESS)
		ret = index_entry(m, cur, key, false);
	if (ret == VRX_SUCCESS)
		ret = delete_key(m, key);
	if (ret == VRX_SUCCESS && settings_dn(key))
		ret = reindex(m);
	hpool_free(tmp);
	return ret;
}

int do_rename(struct vrx_module *m, struct vrx_request *req)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	const char *oldkey = vrx_dn_get_casefold(req->op.rename.olddn);
	const char *newkey = vrx_dn_get_casefold(req->op.rename.newdn);
	if (oldkey == nullptr || newkey == nullptr)
		return VRX_ERR_INVALID_DN_SYNTAX;
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	struct vrx_message *cur = nullptr;
	int ret = fetch_existing(m, tmp, req->op.rename.olddn, oldkey, &cur);
	bool same = ret == VRX_SUCCESS && strcmp(oldkey, newkey) == 0;
	if (ret == VRX_SUCCESS && !same && kvf_exists(priv(m)->kvf, key_of(newkey))) {
		vrx_asprintf_errstring(vrx, "Entry %s already exists", vrx_dn_get_linearized(req->op.rename.newdn));
		ret = VRX_ERR_ENTRY_ALREADY_EXISTS;
	}
	if (ret == VRX_SUCCESS)
		ret = index_entry(m, cur, oldkey, false);
	if (ret == VRX_SUCCESS && !same)
		ret = delete_key(m, oldkey);
	if (ret == VRX_SUCCESS) {
		cur->dn = vrx_dn_copy(cur, req->op.rename.newdn);
		ret = cur->dn == nullptr ? oom(vrx) : store_msg(m, newkey, cur, KVF_STORE_REPLACE);
	}
	if (ret == VRX_SUCCESS)
		ret = index_entry(m, cur, newkey, true);
	hpool_free(tmp);
	return ret;
}

} // namespace

namespace kvf_backend {

#define WRITE_SLOT(name, fn)                                                \
	int name(struct vrx_module *m, struct vrx_request *req)             \
	{                                                                   \
		int ret = in_transaction(m, [&] { return fn(m, req); });    \
		if (ret != VRX_SUCCESS)                                     \
			return ret;                                         \
		return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS); \
	}
WRITE_SLOT(kvf_add, do_add)
WRITE_SLOT(kvf_modify, do_modify)
WRITE_SLOT(kvf_del, do_delete)
WRITE_SLOT(kvf_rename, do_rename)

int kvf_start(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	if (kvf_transaction_start(p->kvf) != 0)
		return VRX_ERR_BUSY;
	cache_check(p);
	p->in_transaction = true;
	p->dirty = false;
	p->uncounted = false;
	return VRX_SUCCESS;
}

} // namespace kvf_backend

namespace {

int bump_sequence(struct vrx_module *m)
{
	struct vrx_context *vrx = vrx_module_get_ctx(m);
	void *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return oom(vrx);
	struct vrx_message *msg = nullptr;
	int ret = fetch_msg(m, tmp, "@BASEINFO", &msg);
	uint64_t seq = 0;
	if (ret == VRX_SUCCESS) {
		seq = vrx_msg_find_attr_as_uint64(msg, "sequenceNumber", 0);
		vrx_msg_remove_attr(msg, "sequenceNumber");
	} else if (ret == VRX_ERR_NO_SUCH_OBJECT) {
		msg = vrx_msg_new(tmp);
		if (msg == nullptr || (msg->dn = vrx_dn_new(msg, vrx, "@BASEINFO")) == nullptr) {
			hpool_free(tmp);
			return oom(vrx);
		}
		ret = VRX_SUCCESS;
	}
	if (ret == VRX_SUCCESS)
		ret = vrx_msg_add_fmt(msg, "sequenceNumber", "%llu", (unsigned long long)(seq + 1)) == VRX_SUCCESS
		              ? store_msg(m, "@BASEINFO", msg, KVF_STORE_REPLACE)
		              : oom(vrx);
	hpool_free(tmp);
	return ret;
}

} // namespace

namespace kvf_backend {

int kvf_prepare(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	if (!p->in_transaction)
		return VRX_SUCCESS;
	if (p->dirty) {
		int ret = bump_sequence(m);
		if (ret != VRX_SUCCESS)
			return ret;
	}
	count_change(p);
	if (kvf_transaction_prepare_commit(p->kvf) != 0)
		return VRX_ERR_OPERATIONS_ERROR;
	return VRX_SUCCESS;
}

int kvf_end(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	if (p->in_transaction && p->dirty) {
		// Prepared transactions have counted already; a direct commit has not.
		(void)0;
	}
	p->in_transaction = false;
	if (!commit_kept(p)) {
		vrx_asprintf_errstring(vrx_module_get_ctx(m), "kvf commit failed: %s", kvf_errorstr(p->kvf));
		return VRX_ERR_OPERATIONS_ERROR;
	}
	return VRX_SUCCESS;
}

int kvf_del_trans(struct vrx_module *m)
{
	struct kvf_private *p = priv(m);
	p->in_transaction = false;
	p->dirty = false;
	cache_invalidate(p);
	if (kvf_transaction_cancel(p->kvf) != 0)
		return VRX_ERR_OPERATIONS_ERROR;
	// The settings may have been changed inside the cancelled transaction.
	return load_settings(m);
}

} // namespace kvf_backend
