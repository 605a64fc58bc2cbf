// The registry API: open keys with a token and rights, their subkey and
// value caches (re-read only when the back-end says they are stale), and
// changes inside registry database transactions, so that a change touching
// several keys lands whole or not at all.
#include <cstdint>
#include <algorithm>
#include <string.h>
#include <strings.h>

#include <korvi/debug.h>
#include <korvi/ndr_sid.h>
#include <korvi/platform_sid.h>
#include <korvi/registry.h>
#include <korvi/security.h>
#include <korvi/status.h>
#include <korvi/util_string.h>

#include "hpool/hpool_internal.h"
#include "os/narrow.h"
#include "registry/registry_internal.h"

namespace {

// Standard rights bits of an access mask. They lie above the low 16 bits, which hold the rights
// specific to keys, so both kinds can be joined with | in one mask.
constexpr uint32_t sec_std_delete = 0x10000;
constexpr uint32_t sec_std_read_control = 0x20000;
constexpr uint32_t sec_std_write_dac = 0x40000;
constexpr uint32_t sec_std_write_owner = 0x80000;
// What a key about to be deleted is opened with: read, and the right to
// delete it.
constexpr uint32_t delete_open_mask = KEY_READ | sec_std_delete;

using korvi::registry::frame;

// Gives back the reference that open_onelevel took with regdb_open. It hangs on the key's handle,
// which is allocated under the key, so freeing the key is all a caller has to do.
int close_db_reference(struct registry_key_handle *)
{
	regdb_close();
	return 0;
}

// Every bit of right must have been granted. With right 0xC0000 and access_granted 0x40000 the
// masked value is 0x40000, which differs from right, so the answer is no. The grant was settled
// when the key was opened; the security descriptor is not consulted again.
bool has_right(const struct registry_key *key, uint32_t right)
{
	return key != nullptr && key->key != nullptr && (key->key->access_granted & right) == right;
}

// Re-reads a cache when it is missing or its back-end calls it stale; a
// key its back-end cannot list has no cache afterwards.
template <typename Ctr>
WERROR fill_cache(struct registry_key *key, Ctr *&cache, bool (*stale)(struct registry_key_handle *, Ctr *),
                  WERROR (*init)(HPOOL_CTX *, Ctr **), int (*fetch)(struct registry_key_handle *, Ctr *))
{
	// A cache that is still good is kept as it is, so pointers into it stay valid. Once it is
	// stale the old one is freed, and names or blobs taken from it earlier must not be used any
	// more.
	if (cache != nullptr && !stale(key->key, cache)) {
		return WERR_OK;
	}
	hpool_free(cache);
	// cache is a reference to the key's own field, so clearing it here keeps the key from pointing
	// at freed memory if init fails.
	cache = nullptr;
	WERROR werr = init(key, &cache);
	W_ERROR_NOT_OK_RETURN(werr);
	// A result of -1 means the back-end has no such key to list. The WERR_BADFILE made of it is
	// how open_onelevel learns that a key does not exist.
	if (fetch(key->key, cache) == -1) {
		hpool_free(cache);
		cache = nullptr;
		return WERR_BADFILE;
	}
	return WERR_OK;
}

WERROR fill_subkey_cache(struct registry_key *key)
{
	return fill_cache(key, key->subkeys, reg_subkeys_need_update, regsubkey_ctr_init, fetch_reg_keys);
}

WERROR fill_value_cache(struct registry_key *key)
{
	return fill_cache(key, key->values, reg_values_need_update, regval_ctr_init, fetch_reg_values);
}

// The key's value cache, filled, once the handle holds right.
WERROR values_with_right(struct registry_key *key, uint32_t right)
{
	// Checked before the cache is touched, so a handle without the right causes no read of the
	// store. A null key ends here too, as has_right refuses it.
	if (!has_right(key, right)) {
		return WERR_ACCESS_DENIED;
	}
	return fill_value_cache(key);
}

// A cache that a failed change may have left out of step with the store.
void drop_value_cache(struct registry_key *key)
{
	hpool_free(key->values);
	key->values = nullptr;
}

// Its twin for the configuration's whole read is find_share_key and
// open_share_key (smbconf_reg.cpp); SmbconfWholeRead's tests hold them equal.
WERROR open_onelevel(HPOOL_CTX *mem_ctx, struct registry_key *parent, const char *name,
                     const struct security_token *token, uint32_t desired_access, struct registry_key **pregkey)
{
	DEBUG(7, ("regkey_open_onelevel: name = [%s]\n", name));
	auto *regkey = hpool_zero(mem_ctx, struct registry_key);
	if (regkey == nullptr) {
		return WERR_NOMEM;
	}
	// The key keeps its own copy of the token, because keys opened below it later are checked
	// against this one and the caller's token may be gone by then.
	regkey->token = dup_nt_token(regkey, token);
	regkey->key = hpool_zero(regkey, struct registry_key_handle);
	if (regkey->token == nullptr || regkey->key == nullptr) {
		hpool_free(regkey);
		return WERR_NOMEM;
	}
	struct registry_key_handle *key = regkey->key;
	// The reference is taken before the destructor is set. If regdb_open fails, freeing regkey
	// must not close what was never opened; from the hpool_set_destructor call on, every error
	// path closes it by freeing regkey.
	WERROR werr = regdb_open();
	if (!W_ERROR_IS_OK(werr)) {
		hpool_free(regkey);
		return werr;
	}
	hpool_set_destructor(key, close_db_reference);

	// An empty name opens the parent again under its own name, as a new handle with its own
	// rights. With neither a name nor a parent there is nothing to open. For parent
	// "HKLM\SOFTWARE" and name "Foo" the full name becomes "HKLM\SOFTWARE\Foo". It is always a
	// copy, so the new key does not depend on the parent staying alive.
	if (*name != '\0') {
		key->name = parent != nullptr ? hpool_asprintf(key, "%s\\%s", parent->key->name, name)
		                              : hpool_strdup(key, name);
	} else if (parent != nullptr) {
		key->name = hpool_strdup(key, parent->key->name);
	} else {
		hpool_free(regkey);
		return WERR_BADFILE;
	}
	if (key->name == nullptr) {
		hpool_free(regkey);
		return WERR_NOMEM;
	}
	key->type = strncasecmp(key->name, "HKPD", 4) == 0 ? 1 : 0;
	// The back-end is chosen by the full name, so the name has to be complete first. Both must be
	// in the handle before the subkey cache is filled through it.
	key->ops = reghook_cache_find(key->name);
	if (key->ops == nullptr) {
		DEBUG(0, ("reg_open_onelevel: Failed to assign registry_ops to [%s]\n", key->name));
		hpool_free(regkey);
		return WERR_BADFILE;
	}
	// Filling the cache is also the test that the key exists. It comes before the access check, so
	// a missing key gives WERR_BADFILE and not WERR_ACCESS_DENIED; reg_createkey relies on that
	// code to decide that it must create.
	werr = fill_subkey_cache(regkey);
	if (!W_ERROR_IS_OK(werr)) {
		hpool_free(regkey);
		return werr;
	}
	uint32_t granted = 0;
	if (!regkey_access_check(key, desired_access, &granted, token)) {
		hpool_free(regkey);
		return WERR_ACCESS_DENIED;
	}
	// Until this point the granted mask is zero. All later has_right calls on the key read what is
	// stored here.
	key->access_granted = granted;
	*pregkey = regkey;
	return WERR_OK;
}

// Makes a copy that does not depend on the cache, so it outlives the next refresh. The data hangs
// under the value, and freeing the value frees both.
WERROR copy_value(HPOOL_CTX *mem_ctx, struct regval_blob *blob, struct registry_value **pval)
{
	auto *val = hpool_zero(mem_ctx, struct registry_value);
	if (val == nullptr) {
		return WERR_NOMEM;
	}
	val->type = regval_type(blob);
	// An empty value keeps the null data pointer and zero length from hpool_zero. That way a null
	// pointer after data_blob_hpool can only mean that memory ran out.
	if (regval_size(blob) > 0) {
		val->data = data_blob_hpool(val, regval_data_p(blob), regval_size(blob));
		if (val->data.data == nullptr) {
			hpool_free(val);
			return WERR_NOMEM;
		}
	}
	*pval = val;
	return WERR_OK;
}

// Ends a transaction begun by an operation: commit after success (a failed
// commit is the result), cancel after failure (the first error stays).
WERROR end_transaction(WERROR werr, const char *who)
{
	if (W_ERROR_IS_OK(werr)) {
		WERROR w = regdb_transaction_commit();
		if (!W_ERROR_IS_OK(w)) {
			DEBUG(0, ("%s: Error committing transaction: %s\n", who, win_errstr(w)));
		}
		return w;
	}
	// A failed cancel is logged but not returned, so the caller sees why the operation itself
	// failed.
	WERROR w = regdb_transaction_cancel();
	if (!W_ERROR_IS_OK(w)) {
		DEBUG(0, ("%s: Error cancelling transaction: %s\n", who, win_errstr(w)));
	}
	return werr;
}

// Splits the path at its last backslash and deletes the last part from the key that holds it.
// "A\B\C" opens "A\B" with KEY_CREATE_SUB_KEY and removes "C"; a plain "C" is removed from parent
// itself, whose handle must already hold that right. The copy and the opened key stay in mem_ctx
// until the caller releases it.
WERROR deletekey_internal(HPOOL_CTX *mem_ctx, struct registry_key *parent, const char *path, bool lazy)
{
	char *name = hpool_strdup(mem_ctx, path);
	if (name == nullptr) {
		return WERR_NOMEM;
	}
	char *p = strrchr(name, '\\');
	if (p != nullptr) {
		*p = '\0';
		struct registry_key *tmp = nullptr;
		WERROR werr = reg_openkey(mem_ctx, parent, name, KEY_CREATE_SUB_KEY, &tmp);
		W_ERROR_NOT_OK_RETURN(werr);
		parent = tmp;
		name = p + 1;
	} else if (!has_right(parent, KEY_CREATE_SUB_KEY)) {
		// Removing a name from the parent's list changes the parent.
		return WERR_ACCESS_DENIED;
	}
	// An empty last part, as in "" or "A\", names no subkey that could be removed.
	if (*name == '\0') {
		return WERR_INVALID_PARAM;
	}
	return delete_reg_subkey(parent->key, name, lazy);
}

// Works depth first: the key's subkeys go, each with its whole tree, before the key itself. It
// starts no transaction of its own, so a failure halfway leaves earlier deletions to be undone by
// the caller's cancel.
WERROR deletekey_recursive_internal(struct registry_key *parent, const char *path, bool del_key, bool lazy)
{
	DEBUG(5, ("reg_deletekey_recursive_internal: deleting '%s' from '%s'\n", path, parent->key->name));
	frame f;
	if (f.ctx == nullptr) {
		return WERR_NOMEM;
	}
	struct registry_key *key = nullptr;
	// The path may have several parts or be empty; an empty one opens parent again, so its own
	// subkeys are the ones deleted.
	WERROR werr = reg_openkey(f.ctx, parent, path, KEY_ALL_ACCESS, &key);
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(3, ("reg_deletekey_recursive_internal: error opening subkey '%s' of '%s': '%s'\n", path,
		          parent->key->name, win_errstr(werr)));
		return werr;
	}
	werr = fill_subkey_cache(key);
	W_ERROR_NOT_OK_RETURN(werr);
	// From the last to the first: each deletion may shorten the list.
	for (uint32_t i = regsubkey_ctr_numkeys(key->subkeys); i > 0; i--) {
		// For three subkeys the indexes used are 2, 1 and 0. The name is copied into this level's
		// own context, so it does not depend on the cached list while the subtree is removed.
		char *subkey = hpool_strdup(f.ctx, regsubkey_ctr_specific_key(key->subkeys, i - 1));
		if (subkey == nullptr) {
			return WERR_NOMEM;
		}
		// Subkeys are always deleted themselves, and lazily just when the key above them goes as
		// well. If the top key is kept, its direct subkeys get lazy false and everything deeper
		// gets lazy true; if the top key is deleted, it alone gets false.
		werr = deletekey_recursive_internal(key, subkey, true, del_key);
		W_ERROR_NOT_OK_RETURN(werr);
	}
	if (del_key) {
		werr = deletekey_internal(f.ctx, parent, path, lazy);
	}
	DEBUG(5, ("reg_deletekey_recursive_internal: done deleting '%s' from '%s': %s\n", path, parent->key->name,
	          win_errstr(werr)));
	return werr;
}

// Runs the recursive deletion as one transaction: the first error cancels all of it and is what
// the caller gets back. A missing key is logged more quietly than other failures.
WERROR deletekey_recursive_trans(struct registry_key *parent, const char *path, bool del_key)
{
	if (parent == nullptr || path == nullptr) {
		return WERR_INVALID_PARAM;
	}
	WERROR werr = regdb_transaction_start();
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, ("reg_deletekey_recursive_trans: error starting transaction: %s\n", win_errstr(werr)));
		return werr;
	}
	werr = deletekey_recursive_internal(parent, path, del_key, false);
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(W_ERROR_EQUAL(werr, WERR_BADFILE) ? 5 : 1,
		      (__location__ ": failed to delete key '%s' from key '%s': %s\n", path, parent->key->name,
		       win_errstr(werr)));
		WERROR w = regdb_transaction_cancel();
		if (!W_ERROR_IS_OK(w)) {
			DEBUG(0, ("reg_deletekey_recursive_trans: error cancelling transaction: %s\n", win_errstr(w)));
		}
		return werr;
	}
	werr = regdb_transaction_commit();
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, ("reg_deletekey_recursive_trans: error committing transaction: %s\n", win_errstr(werr)));
		return werr;
	}
	DEBUG(5, ("reg_deletekey_recursive_trans: deleted key '%s' from '%s'\n", path, parent->key->name));
	return WERR_OK;
}

// The hive part of a full path and what follows its first backslash (NULL
// for a hive alone); path is cut in place.
char *split_hive(char *path)
{
	char *p = strchr(path, '\\');
	if (p == nullptr) {
		return nullptr;
	}
	*p = '\0';
	return p[1] == '\0' ? nullptr : p + 1;
}

} // namespace

WERROR reg_openhive(HPOOL_CTX *mem_ctx, const char *hive, uint32_t desired_access, const struct security_token *token,
                    struct registry_key **pkey) noexcept
{
	if (hive == nullptr || pkey == nullptr || strchr(hive, '\\') != nullptr) {
		return WERR_INVALID_PARAM;
	}
	// The struct keyword is needed here because a function has the same name as the type.
	const struct hive_info *info = hive_info(hive);
	if (info == nullptr) {
		return WERR_BADFILE;
	}
	// The hive is opened under the short name from its entry, not under the caller's spelling. The
	// names of all keys opened below it start with that short form.
	return open_onelevel(mem_ctx, nullptr, info->short_name, token, desired_access, pkey);
}

// Opens the path one part at a time. For "A\B\C", A and B are opened in the scratch frame with
// just the right to enumerate subkeys, and C is opened in mem_ctx with desired_access. All of them
// are checked against the token that parent was opened with.
WERROR reg_openkey(HPOOL_CTX *mem_ctx, struct registry_key *parent, const char *path, uint32_t desired_access,
                   struct registry_key **pkey) noexcept
{
	if (parent == nullptr || path == nullptr || pkey == nullptr) {
		return WERR_INVALID_PARAM;
	}
	frame f;
	char *copy = f.ctx == nullptr ? nullptr : hpool_strdup(f.ctx, path);
	if (copy == nullptr) {
		return WERR_NOMEM;
	}
	size_t len = strlen(copy);
	// One trailing backslash is dropped, so "A\B\" opens the same key as "A\B".
	if (len > 0 && copy[len - 1] == '\\') {
		copy[len - 1] = '\0';
	}
	struct registry_key *direct_parent = parent;
	char *p = copy;
	char *q;
	while ((q = strchr(p, '\\')) != nullptr) {
		*q = '\0';
		struct registry_key *tmp = nullptr;
		// An empty part, from a leading or doubled backslash, opens the current key again, so it
		// does not change where the walk ends.
		WERROR werr = open_onelevel(f.ctx, direct_parent, p, parent->token, KEY_ENUMERATE_SUB_KEYS, &tmp);
		W_ERROR_NOT_OK_RETURN(werr);
		direct_parent = tmp;
		p = q + 1;
	}
	// The result may outlive the keys on the way to it, since it holds copies of its name and
	// token and not pointers into them.
	return open_onelevel(mem_ctx, direct_parent, p, parent->token, desired_access, pkey);
}

WERROR reg_enumkey(HPOOL_CTX *mem_ctx, struct registry_key *key, uint32_t idx, char **name,
                   NTTIME *last_write_time) noexcept
{
	if (key == nullptr || name == nullptr) {
		return WERR_INVALID_PARAM;
	}
	if (!has_right(key, KEY_ENUMERATE_SUB_KEYS)) {
		return WERR_ACCESS_DENIED;
	}
	WERROR werr = fill_subkey_cache(key);
	W_ERROR_NOT_OK_RETURN(werr);
	// Callers count idx up from 0 until they get WERR_NO_MORE_ITEMS. An index refers to the cached
	// list, so it may mean another subkey once a stale cache has been re-read.
	if (idx >= regsubkey_ctr_numkeys(key->subkeys)) {
		return WERR_NO_MORE_ITEMS;
	}
	char *copy = hpool_strdup(mem_ctx, regsubkey_ctr_specific_key(key->subkeys, idx));
	if (copy == nullptr) {
		return WERR_NOMEM;
	}
	*name = copy;
	// No time is read from the store; the caller gets a fixed zero.
	if (last_write_time != nullptr) {
		*last_write_time = 0;
	}
	return WERR_OK;
}

WERROR reg_enumvalue(HPOOL_CTX *mem_ctx, struct registry_key *key, uint32_t idx, char **pname,
                     struct registry_value **pval) noexcept
{
	if (key == nullptr || pval == nullptr) {
		return WERR_INVALID_PARAM;
	}
	WERROR werr = values_with_right(key, KEY_QUERY_VALUE);
	W_ERROR_NOT_OK_RETURN(werr);
	struct regval_blob *blob = regval_ctr_specific_value(key->values, idx);
	if (blob == nullptr) {
		return WERR_NO_MORE_ITEMS;
	}
	struct registry_value *val = nullptr;
	werr = copy_value(mem_ctx, blob, &val);
	W_ERROR_NOT_OK_RETURN(werr);
	// The name is optional. It is copied before any output is set, so a failure leaves both pname
	// and pval as they were.
	if (pname != nullptr) {
		char *n = hpool_strdup(mem_ctx, regval_name(blob));
		if (n == nullptr) {
			hpool_free(val);
			return WERR_NOMEM;
		}
		*pname = n;
	}
	*pval = val;
	return WERR_OK;
}

namespace korvi::registry {

WERROR enum_values(HPOOL_CTX *mem_ctx, struct registry_key *key, uint32_t *num, char ***names,
                   struct registry_value ***vals) noexcept
{
	if (key == nullptr || num == nullptr || names == nullptr || vals == nullptr) {
		return WERR_INVALID_PARAM;
	}
	WERROR werr = values_with_right(key, KEY_QUERY_VALUE);
	W_ERROR_NOT_OK_RETURN(werr);
	const uint32_t n = regval_ctr_numvals(key->values);
	// The extra slot leaves a null pointer after the last name and makes even n = 0 allocate
	// something. Widening to size_t comes before the addition, so that on 64-bit platforms the
	// largest uint32_t count does not wrap to 0.
	auto **nv = hpool_zero_array(mem_ctx, char *, size_t(n) + 1);
	// The value array hangs under the name array, and each value under the value array. A single
	// hpool_free of the names releases everything, here on errors and later for the caller.
	auto **vv = nv != nullptr ? hpool_zero_array(nv, struct registry_value *, size_t(n) + 1) : nullptr;
	if (vv == nullptr) {
		hpool_free(nv);
		return WERR_NOMEM;
	}
	for (uint32_t i = 0; i < n; i++) {
		struct regval_blob *blob = regval_ctr_specific_value(key->values, i);
		// The value is copied first. If werr is still good on the error path, it was the name copy
		// that failed, which is why that case becomes WERR_NOMEM.
		if (!W_ERROR_IS_OK(werr = copy_value(vv, blob, &vv[i])) ||
		    (nv[i] = hpool_strdup(nv, regval_name(blob))) == nullptr) {
			hpool_free(nv);
			return W_ERROR_IS_OK(werr) ? WERR_NOMEM : werr;
		}
	}
	*num = n;
	*names = nv;
	*vals = vv;
	return WERR_OK;
}

// The checks both subkey listings make before the cache answers them.
static WERROR subkeys_listable(struct registry_key *key, const void *num, const void *names)
{
	// num and names are only tested for null, and const void * lets both callers pass their
	// differently typed output pointers.
	if (key == nullptr || num == nullptr || names == nullptr) {
		return WERR_INVALID_PARAM;
	}
	if (!has_right(key, KEY_ENUMERATE_SUB_KEYS)) {
		return WERR_ACCESS_DENIED;
	}
	return fill_subkey_cache(key);
}

// Returns copies that belong to mem_ctx and do not change when the cache is re-read. The strings
// hang under the array, so freeing the array is enough.
WERROR enum_keys(HPOOL_CTX *mem_ctx, struct registry_key *key, uint32_t *num, char ***names) noexcept
{
	WERROR werr = subkeys_listable(key, num, names);
	W_ERROR_NOT_OK_RETURN(werr);
	const uint32_t n = regsubkey_ctr_numkeys(key->subkeys);
	auto **nv = hpool_zero_array(mem_ctx, char *, size_t(n) + 1);
	if (nv == nullptr) {
		return WERR_NOMEM;
	}
	for (uint32_t i = 0; i < n; i++) {
		if ((nv[i] = hpool_strdup(nv, regsubkey_ctr_specific_key(key->subkeys, i))) == nullptr) {
			hpool_free(nv);
			return WERR_NOMEM;
		}
	}
	*num = n;
	*names = nv;
	return WERR_OK;
}

// Lends the cache's own name array without copying. It stays valid until the key is freed or its
// subkey cache is re-read, so it must not be kept across calls on the same key that may refill it.
// Where names have to last, enum_keys is the one to use.
WERROR subkey_names(struct registry_key *key, uint32_t *num, char *const **names) noexcept
{
	WERROR werr = subkeys_listable(key, num, names);
	W_ERROR_NOT_OK_RETURN(werr);
	*num = regsubkey_ctr_numkeys(key->subkeys);
	*names = key->subkeys->subkeys;
	return WERR_OK;
}

} // namespace korvi::registry

WERROR reg_queryvalue(HPOOL_CTX *mem_ctx, struct registry_key *key, const char *name,
                      struct registry_value **pval) noexcept
{
	if (key == nullptr || name == nullptr || pval == nullptr) {
		return WERR_INVALID_PARAM;
	}
	WERROR werr = values_with_right(key, KEY_QUERY_VALUE);
	W_ERROR_NOT_OK_RETURN(werr);
	struct regval_blob *blob = regval_ctr_getvalue(key->values, name);
	// A value that does not exist gives WERR_BADFILE, the same code as a missing key.
	if (blob == nullptr) {
		return WERR_BADFILE;
	}
	return copy_value(mem_ctx, blob, pval);
}

WERROR reg_querymultiplevalues(HPOOL_CTX *mem_ctx, struct registry_key *key, uint32_t num_names, const char **names,
                               uint32_t *pnum_vals, struct registry_value **pvals) noexcept
{
	// Asking for no names succeeds before the pointers are checked, and leaves both outputs
	// untouched.
	if (num_names == 0) {
		return WERR_OK;
	}
	if (key == nullptr || names == nullptr || pnum_vals == nullptr || pvals == nullptr) {
		return WERR_INVALID_PARAM;
	}
	WERROR werr = values_with_right(key, KEY_QUERY_VALUE);
	W_ERROR_NOT_OK_RETURN(werr);
	// Slot i belongs to names[i]. A name without a match keeps its zeroed slot: for names a, x, b
	// where x is missing, slots 0 and 2 are filled and the count returned is 2, though the array
	// has three slots.
	auto *vals = hpool_zero_array(mem_ctx, struct registry_value, num_names);
	if (vals == nullptr) {
		return WERR_NOMEM;
	}
	uint32_t found = 0;
	for (uint32_t i = 0; i < num_names; i++) {
		for (uint32_t j = 0; j < regval_ctr_numvals(key->values); j++) {
			struct regval_blob *blob = regval_ctr_specific_value(key->values, j);
			// A null entry in names matches nothing, so its slot stays zeroed.
			if (names[i] == nullptr || !strequal(regval_name(blob), names[i])) {
				continue;
			}
			// A later match of the same slot replaces the earlier copy.
			data_blob_free(&vals[i].data);
			vals[i].type = regval_type(blob);
			if (regval_size(blob) > 0) {
				vals[i].data = data_blob_hpool(vals, regval_data_p(blob), regval_size(blob));
				if (vals[i].data.data == nullptr) {
					hpool_free(vals);
					return WERR_NOMEM;
				}
			}
			found++;
		}
	}
	*pnum_vals = found;
	*pvals = vals;
	return WERR_OK;
}

WERROR reg_queryinfokey(struct registry_key *key, uint32_t *num_subkeys, uint32_t *max_subkeylen,
                        uint32_t *max_subkeysize, uint32_t *num_values, uint32_t *max_valnamelen,
                        uint32_t *max_valbufsize, uint32_t *secdescsize, NTTIME *last_changed_time) noexcept
{
	if (key == nullptr || num_subkeys == nullptr || max_subkeylen == nullptr || max_subkeysize == nullptr ||
	    num_values == nullptr || max_valnamelen == nullptr || max_valbufsize == nullptr || secdescsize == nullptr ||
	    last_changed_time == nullptr) {
		return WERR_INVALID_PARAM;
	}
	if (!has_right(key, KEY_QUERY_VALUE)) {
		return WERR_ACCESS_DENIED;
	}
	// Whatever goes wrong in either cache is reported as WERR_BADFILE.
	if (!W_ERROR_IS_OK(fill_subkey_cache(key)) || !W_ERROR_IS_OK(fill_value_cache(key))) {
		return WERR_BADFILE;
	}
	uint32_t max_len = 0;
	for (uint32_t i = 0; i < regsubkey_ctr_numkeys(key->subkeys); i++) {
		// Lengths are size_t but the results are 32 bits wide, so a longer one is capped at
		// UINT32_MAX and does not wrap to a small number.
		uint32_t len = (uint32_t)std::min<size_t>(strlen(regsubkey_ctr_specific_key(key->subkeys, i)), UINT32_MAX);
		max_len = len > max_len ? len : max_len;
	}
	uint32_t max_name = 0;
	uint32_t max_size = 0;
	for (uint32_t i = 0; i < regval_ctr_numvals(key->values); i++) {
		struct regval_blob *blob = regval_ctr_specific_value(key->values, i);
		uint32_t len = (uint32_t)std::min<size_t>(strlen(regval_name(blob)), UINT32_MAX);
		max_name = len > max_name ? len : max_name;
		max_size = regval_size(blob) > max_size ? regval_size(blob) : max_size;
	}
	frame f;
	if (f.ctx == nullptr) {
		return WERR_NOMEM;
	}
	struct security_descriptor *sd = nullptr;
	// The descriptor is read for its size alone and lives in the frame. It is the last step that
	// can fail, so the outputs are written either all together or not at all.
	WERROR werr = regkey_get_secdesc(f.ctx, key->key, &sd);
	W_ERROR_NOT_OK_RETURN(werr);
	*num_subkeys = regsubkey_ctr_numkeys(key->subkeys);
	*max_subkeylen = max_len;
	*max_subkeysize = 0;
	*num_values = regval_ctr_numvals(key->values);
	*max_valnamelen = max_name;
	*max_valbufsize = max_size;
	*secdescsize = (uint32_t)std::min<size_t>(ndr_size_security_descriptor(sd, 0), UINT32_MAX);
	*last_changed_time = 0;
	return WERR_OK;
}

// Creates whatever parts of the path are missing and opens the last one. For "A\B\C" it calls
// itself for "A", then for "B" below A, and handles "C" here. Those inner calls start and end
// their own transactions inside this one, so starts must stay balanced by a commit or a cancel on
// every path.
WERROR reg_createkey(HPOOL_CTX *ctx, struct registry_key *parent, const char *subkeypath, uint32_t desired_access,
                     struct registry_key **pkey, uint32_t *paction) noexcept
{
	if (parent == nullptr || subkeypath == nullptr || pkey == nullptr) {
		return WERR_INVALID_PARAM;
	}
	frame f;
	char *path = f.ctx == nullptr ? nullptr : hpool_strdup(f.ctx, subkeypath);
	if (path == nullptr) {
		return WERR_NOMEM;
	}
	WERROR werr = regdb_transaction_start();
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, ("reg_createkey: failed to start transaction: %s\n", win_errstr(werr)));
		return werr;
	}
	struct registry_key *key = parent;
	struct registry_key *created = nullptr;
	uint32_t action = REG_OPENED_EXISTING_KEY;
	char *p = path;
	char *q;
	while ((q = strchr(p, '\\')) != nullptr) {
		*q = '\0';
		struct registry_key *tmp = nullptr;
		werr = reg_createkey(f.ctx, key, p, KEY_ENUMERATE_SUB_KEYS, &tmp, &action);
		if (!W_ERROR_IS_OK(werr)) {
			return end_transaction(werr, "reg_createkey");
		}
		// Each key on the way is released once the next one is open, except parent, which belongs
		// to the caller.
		if (key != parent) {
			hpool_free(key);
		}
		key = tmp;
		p = q + 1;
	}
	// Opening is tried first, and only WERR_BADFILE leads to creation. Any other error, such as a
	// refused access, is returned without anything being created for this part.
	werr = reg_openkey(ctx, key, p, desired_access, &created);
	if (W_ERROR_IS_OK(werr)) {
		// The calls for earlier parts wrote their own results into action, so it is set anew: the
		// caller is told about the last part.
		action = REG_OPENED_EXISTING_KEY;
	} else if (W_ERROR_EQUAL(werr, WERR_BADFILE)) {
		uint32_t granted = 0;
		// The key may have been opened just to enumerate its subkeys, so its stored grant does not
		// answer this question. The right to create is checked afresh against its descriptor and
		// token.
		if (!regkey_access_check(key->key, KEY_CREATE_SUB_KEY, &granted, key->token)) {
			werr = WERR_ACCESS_DENIED;
		} else {
			werr = create_reg_subkey(key->key, p);
			if (W_ERROR_IS_OK(werr)) {
				// If the new key cannot be opened with desired_access, the error makes
				// end_transaction cancel, and the creation is undone with it.
				werr = reg_openkey(ctx, key, p, desired_access, &created);
			}
			action = REG_CREATED_NEW_KEY;
		}
	}
	werr = end_transaction(werr, "reg_createkey");
	if (!W_ERROR_IS_OK(werr)) {
		// The commit can fail after the key was opened, and a handle to a key that was not stored
		// must not reach the caller.
		hpool_free(created);
		return werr;
	}
	*pkey = created;
	if (paction != nullptr) {
		*paction = action;
	}
	return WERR_OK;
}

WERROR reg_deletekey(struct registry_key *parent, const char *path) noexcept
{
	if (parent == nullptr || path == nullptr) {
		return WERR_INVALID_PARAM;
	}
	frame f;
	if (f.ctx == nullptr) {
		return WERR_NOMEM;
	}
	struct registry_key *key = nullptr;
	// Opened before the transaction starts, so a missing key or a refused right returns with
	// nothing to cancel.
	WERROR werr = reg_openkey(f.ctx, parent, path, delete_open_mask, &key);
	W_ERROR_NOT_OK_RETURN(werr);
	werr = regdb_transaction_start();
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, ("reg_deletekey: Error starting transaction: %s\n", win_errstr(werr)));
		return werr;
	}
	// Asked again inside the transaction: a subkey added since the key was opened makes the cache
	// stale, and it is then seen here. A key that has subkeys is refused with WERR_ACCESS_DENIED;
	// reg_deletekey_recursive is the call that removes them too.
	werr = fill_subkey_cache(key);
	if (W_ERROR_IS_OK(werr) && regsubkey_ctr_numkeys(key->subkeys) > 0) {
		werr = WERR_ACCESS_DENIED;
	}
	if (W_ERROR_IS_OK(werr)) {
		werr = deletekey_internal(f.ctx, parent, path, false);
	}
	return end_transaction(werr, "reg_deletekey");
}

namespace {

// What a value change does to the cached values before they are stored.
enum class edit {
	store,
	// Nothing is written. The transaction still ends with a commit, because the edit reported
	// success.
	unchanged
};

// A change of a key's values in one transaction: fill the cache, edit it,
// store the whole cache. A cache a failure may have left out of step with
// the store is dropped. fill_sep is the message's separator after the
// caller's name, as each caller has always logged it.
template <typename F>
WERROR change_values(struct registry_key *key, const char *who, const char *fill_sep, F edit_cache)
{
	// The transaction starts before the cache is checked for staleness. The whole value list is
	// written back, so an edit based on an older list would overwrite values that others changed
	// in between.
	WERROR werr = regdb_transaction_start();
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, ("%s: Failed to start transaction: %s\n", who, win_errstr(werr)));
		return werr;
	}
	werr = fill_value_cache(key);
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, ("%s%s Error filling value cache: %s\n", who, fill_sep, win_errstr(werr)));
		return end_transaction(werr, who);
	}
	edit e = edit::store;
	// An edit that returns an error must leave the cache as it was or drop it itself, because no
	// one drops it on this path.
	werr = edit_cache(&e);
	if (!W_ERROR_IS_OK(werr) || e == edit::unchanged) {
		return end_transaction(werr, who);
	}
	if (!store_reg_values(key->key, key->values)) {
		drop_value_cache(key);
		DEBUG(0, ("%s: store_reg_values failed\n", who));
		return end_transaction(WERR_REG_IO_FAILURE, who);
	}
	werr = end_transaction(WERR_OK, who);
	// When the commit fails, the cache holds the edit but the store does not. Dropping it makes
	// the next read fetch the stored values.
	if (!W_ERROR_IS_OK(werr)) {
		drop_value_cache(key);
	}
	return werr;
}

} // namespace

WERROR reg_setvalue(struct registry_key *key, const char *name, const struct registry_value *val) noexcept
{
	// The length is limited to INT32_MAX because regval_ctr_addvalue is given it as an int. A null
	// data pointer is accepted only together with length 0.
	if (key == nullptr || name == nullptr || val == nullptr ||
	    (val->data.length > 0 && val->data.data == nullptr) || val->data.length > INT32_MAX) {
		return WERR_INVALID_PARAM;
	}
	if (!has_right(key, KEY_SET_VALUE)) {
		return WERR_ACCESS_DENIED;
	}
	// Writing a value that is already there with the same type, size and bytes skips the store.
	// The comparison runs inside the transaction, on a cache just checked for staleness. For empty
	// data memcmp is not called, since the pointers may be null.
	return change_values(key, "reg_setvalue", ":", [&](edit *e) {
		struct regval_blob *existing = regval_ctr_getvalue(key->values, name);
		// The type counts too: a REG_SZ and a REG_BINARY of the same
		// bytes are different values.
		if (existing != nullptr && regval_type(existing) == val->type &&
		    regval_size(existing) == val->data.length &&
		    (val->data.length == 0 || memcmp(regval_data_p(existing), val->data.data, val->data.length) == 0)) {
			*e = edit::unchanged;
			return WERR_OK;
		}
		KORVI_BOUND(val->data.length <= INT32_MAX); // refused above
		// A return of 0 means the value was not added. The cache may be half changed by then, so
		// it is dropped before the error cancels the transaction.
		if (regval_ctr_addvalue(key->values, name, val->type, val->data.data, (int)val->data.length) == 0) {
			drop_value_cache(key);
			return WERR_NOMEM;
		}
		return WERR_OK;
	});
}

WERROR reg_deletevalue(struct registry_key *key, const char *name) noexcept
{
	if (key == nullptr || name == nullptr) {
		return WERR_INVALID_PARAM;
	}
	if (!has_right(key, KEY_SET_VALUE)) {
		return WERR_ACCESS_DENIED;
	}
	return change_values(key, "reg_deletevalue", ";", [&](edit *) {
		// A missing value is found before anything is edited, so the cache can stay and only the
		// transaction is cancelled.
		if (!regval_ctr_value_exists(key->values, name)) {
			return WERR_BADFILE;
		}
		regval_ctr_delvalue(key->values, name);
		return WERR_OK;
	});
}

WERROR reg_deleteallvalues(struct registry_key *key) noexcept
{
	if (key == nullptr) {
		return WERR_INVALID_PARAM;
	}
	WERROR werr = values_with_right(key, KEY_SET_VALUE);
	W_ERROR_NOT_OK_RETURN(werr);
	// Always takes the first value, so it does not matter how the rest move up. The loop ends
	// because each deletion lowers the count.
	while (regval_ctr_numvals(key->values) > 0) {
		regval_ctr_delvalue(key->values, regval_name(regval_ctr_specific_value(key->values, 0)));
	}
	if (!store_reg_values(key->key, key->values)) {
		drop_value_cache(key);
		return WERR_REG_IO_FAILURE;
	}
	return WERR_OK;
}

WERROR reg_getkeysecurity(HPOOL_CTX *mem_ctx, struct registry_key *key, struct security_descriptor **psecdesc) noexcept
{
	if (key == nullptr || psecdesc == nullptr) {
		return WERR_INVALID_PARAM;
	}
	if (!has_right(key, sec_std_read_control)) {
		return WERR_ACCESS_DENIED;
	}
	return regkey_get_secdesc(mem_ctx, key->key, psecdesc);
}

WERROR reg_setkeysecurity(struct registry_key *key, struct security_descriptor *psecdesc) noexcept
{
	if (key == nullptr) {
		return WERR_INVALID_PARAM;
	}
	// Changing the descriptor needs the right to write the DACL. If it names an owner or a group,
	// the right to write the owner is needed as well: 0x40000 | 0x80000 = 0xC0000, and has_right
	// wants both bits.
	uint32_t needed = sec_std_write_dac;
	if (psecdesc != nullptr && (psecdesc->owner_sid != nullptr || psecdesc->group_sid != nullptr)) {
		needed |= sec_std_write_owner;
	}
	if (!has_right(key, needed)) {
		return WERR_ACCESS_DENIED;
	}
	return regkey_set_secdesc(key->key, psecdesc);
}

WERROR reg_getversion(uint32_t *version) noexcept
{
	if (version == nullptr) {
		return WERR_INVALID_PARAM;
	}
	*version = 5;
	return WERR_OK;
}

// Deletes the key at path with everything below it.
WERROR reg_deletekey_recursive(struct registry_key *parent, const char *path) noexcept
{
	return deletekey_recursive_trans(parent, path, true);
}

// Empties the key at path of its subkeys but keeps the key itself and its values.
WERROR reg_deletesubkeys_recursive(struct registry_key *parent, const char *path) noexcept
{
	return deletekey_recursive_trans(parent, path, false);
}

WERROR reg_open_path(HPOOL_CTX *mem_ctx, const char *orig_path, uint32_t desired_access,
                     const struct security_token *token, struct registry_key **pkey) noexcept
{
	if (orig_path == nullptr || pkey == nullptr) {
		return WERR_INVALID_PARAM;
	}
	frame f;
	char *path = f.ctx == nullptr ? nullptr : hpool_strdup(f.ctx, orig_path);
	if (path == nullptr) {
		return WERR_NOMEM;
	}
	char *rest = split_hive(path);
	// "HKLM" and "HKLM\" both mean the hive itself, which is then opened directly with the
	// caller's desired_access.
	if (rest == nullptr) {
		return reg_openhive(mem_ctx, path, desired_access, token, pkey);
	}
	struct registry_key *hive = nullptr;
	// The hive is just a step on the way, so it gets the right to enumerate and lives in the
	// frame. The key returned has its own name and token and outlasts it.
	WERROR werr = reg_openhive(f.ctx, path, KEY_ENUMERATE_SUB_KEYS, token, &hive);
	W_ERROR_NOT_OK_RETURN(werr);
	return reg_openkey(mem_ctx, hive, rest, desired_access, pkey);
}

WERROR reg_create_path(HPOOL_CTX *mem_ctx, const char *orig_path, uint32_t desired_access,
                       const struct security_token *token, uint32_t *paction, struct registry_key **pkey) noexcept
{
	if (orig_path == nullptr || pkey == nullptr) {
		return WERR_INVALID_PARAM;
	}
	frame f;
	char *path = f.ctx == nullptr ? nullptr : hpool_strdup(f.ctx, orig_path);
	if (path == nullptr) {
		return WERR_NOMEM;
	}
	char *rest = split_hive(path);
	// A hive is never created here, only opened, so the action reported for it is always that it
	// existed.
	if (rest == nullptr) {
		WERROR werr = reg_openhive(mem_ctx, path, desired_access, token, pkey);
		if (W_ERROR_IS_OK(werr) && paction != nullptr) {
			*paction = REG_OPENED_EXISTING_KEY;
		}
		return werr;
	}
	// For "HKLM\A" the new key goes directly under the hive, so the hive is opened with the right
	// to create subkeys. For "HKLM\A\B" the hive is only passed through, and enumerating is
	// enough.
	uint32_t hive_access = strchr(rest, '\\') != nullptr ? KEY_ENUMERATE_SUB_KEYS : KEY_CREATE_SUB_KEY;
	struct registry_key *hive = nullptr;
	WERROR werr = reg_openhive(f.ctx, path, hive_access, token, &hive);
	W_ERROR_NOT_OK_RETURN(werr);
	return reg_createkey(mem_ctx, hive, rest, desired_access, pkey, paction);
}

WERROR reg_delete_path(const struct security_token *token, const char *orig_path) noexcept
{
	if (orig_path == nullptr) {
		return WERR_INVALID_PARAM;
	}
	frame f;
	char *path = f.ctx == nullptr ? nullptr : hpool_strdup(f.ctx, orig_path);
	if (path == nullptr) {
		return WERR_NOMEM;
	}
	char *rest = split_hive(path);
	// A path that names a hive alone is refused: there is no parent from which it could be
	// removed.
	if (rest == nullptr) {
		return WERR_INVALID_PARAM;
	}
	// With a single part, deletekey_internal checks the hive handle itself for KEY_CREATE_SUB_KEY,
	// so it must be opened with it. With more parts the key that holds the last one is opened
	// separately with that right.
	uint32_t hive_access = strchr(rest, '\\') != nullptr ? KEY_ENUMERATE_SUB_KEYS : KEY_CREATE_SUB_KEY;
	struct registry_key *hive = nullptr;
	WERROR werr = reg_openhive(f.ctx, path, hive_access, token, &hive);
	W_ERROR_NOT_OK_RETURN(werr);
	return reg_deletekey_recursive(hive, rest);
}
