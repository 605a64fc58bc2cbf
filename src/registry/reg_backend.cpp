// Registry back-ends: the database's operation record, the configuration
// key's record (the database behind a privilege check), the hook cache that
// maps key paths to back-ends, and the dispatcher the API calls through,
// with the defaults for empty slots: the descriptor-based access check and
// the default descriptor.
#include <string.h>

#include <korvi/debug.h>
#include <korvi/platform_pathtree.h>
#include <korvi/registry.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include "hpool/hpool_internal.h"
#include "registry/registry_internal.h"

// Carries registry calls on an open key to a table of functions, and answers for the table when it
// or the needed slot is null. A path tree holds the tables: reghook_cache_init creates it with the
// database's table as default data, reghook_cache_add hangs other tables under key paths, and
// reghook_cache_find returns the one for a path. Init has to come first, since add answers
// WERR_NOMEM and find null without a tree. The calls on a key handle take the table from its ops
// field and do not search the tree. An access check goes to the table's own slot if filled,
// otherwise to the key's descriptor.
const struct registry_ops regdb_ops = {
        regdb_fetch_keys,
        regdb_fetch_values,
        regdb_store_keys,
        regdb_create_subkey,
        regdb_delete_subkey,
        regdb_store_values,
        nullptr,
        regdb_get_secdesc,
        regdb_set_secdesc,
        regdb_subkeys_need_update,
        regdb_values_need_update,
};

namespace {

// The configuration key's access: the disk-operator privilege gives every
// key right, anything else none. Its other slots are the database's.
bool smbconf_reg_access_check(const char *, uint32_t, uint32_t *granted, const struct security_token *token)
{
	// The requested rights are not looked at: a holder of the privilege who asks for read access
	// is still granted KEY_ALL_ACCESS.
	if (token == nullptr || granted == nullptr || !security_token_has_privilege(token, SEC_PRIV_DISK_OPERATOR)) {
		return false;
	}
	*granted = KEY_ALL_ACCESS;
	return true;
}

// This wrapper and the nine after it pass their arguments unchanged to the matching slot of
// regdb_ops. They call the slot without a null test, so regdb_ops must keep those ten filled.
int smbconf_fetch_keys(const char *key, struct regsubkey_ctr *ctr)
{
	return regdb_ops.fetch_subkeys(key, ctr);
}
int smbconf_fetch_values(const char *key, struct regval_ctr *val)
{
	return regdb_ops.fetch_values(key, val);
}
bool smbconf_store_keys(const char *key, struct regsubkey_ctr *ctr)
{
	return regdb_ops.store_subkeys(key, ctr);
}
WERROR smbconf_create_subkey(const char *key, const char *subkey)
{
	return regdb_ops.create_subkey(key, subkey);
}
WERROR smbconf_delete_subkey(const char *key, const char *subkey, bool lazy)
{
	return regdb_ops.delete_subkey(key, subkey, lazy);
}
bool smbconf_store_values(const char *key, struct regval_ctr *val)
{
	return regdb_ops.store_values(key, val);
}
WERROR smbconf_get_secdesc(HPOOL_CTX *mem_ctx, const char *key, struct security_descriptor **psd)
{
	return regdb_ops.get_secdesc(mem_ctx, key, psd);
}
WERROR smbconf_set_secdesc(const char *key, struct security_descriptor *sd)
{
	return regdb_ops.set_secdesc(key, sd);
}
bool smbconf_subkeys_need_update(struct regsubkey_ctr *subkeys)
{
	return regdb_ops.subkeys_need_update(subkeys);
}
bool smbconf_values_need_update(struct regval_ctr *values)
{
	return regdb_ops.values_need_update(values);
}

// Null until reghook_cache_init succeeds, then kept for the life of the process. The nodes' data
// pointers are registry_ops tables.
struct sorted_tree *cache_tree;
// Whether any node below node carries a hook.
bool hook_in_subtree(const struct tree_node *node)
{
	// The data of the starting node itself is not tested, so a hook on the key does not count as
	// one below it. With a single hook at HKLM\SOFTWARE\Korvi, the node of SOFTWARE gives true and
	// the node of Korvi false.
	for (int i = 0; i < node->num_children; i++) {
		if (node->children[i]->data != nullptr || hook_in_subtree(node->children[i])) {
			return true;
		}
	}
	return false;
}

// Turns generic rights in a request into registry rights in regkey_access_check. Generic read
// becomes 0x20019, the same mask default_secdesc grants to World, so under the default descriptor
// everyone can read.
const struct generic_mapping reg_generic_map = {0x20019, 0xD0006, 0x20019, KEY_ALL_ACCESS};

// Adding, finding and hooks_below build their path here, so one key name leads to the same place
// in the tree: HKLM\SOFTWARE becomes \HKLM\SOFTWARE. The callers have already refused a null name.
char *tree_path(HPOOL_CTX *mem_ctx, const char *keyname)
{
	return hpool_asprintf(mem_ctx, "\\%s", keyname);
}

// The descriptor for keys without a stored one: World may read, administrators and the system may
// do everything. The result belongs to mem_ctx; null means memory ran out.
struct security_descriptor *default_secdesc(HPOOL_CTX *mem_ctx)
{
	struct security_ace aces[3];
	init_sec_ace(&aces[0], &global_sid_World, SEC_ACE_TYPE_ACCESS_ALLOWED, 0x20019, 0);
	init_sec_ace(&aces[1], &global_sid_Builtin_Administrators, SEC_ACE_TYPE_ACCESS_ALLOWED, KEY_ALL_ACCESS, 0);
	init_sec_ace(&aces[2], &global_sid_System, SEC_ACE_TYPE_ACCESS_ALLOWED, KEY_ALL_ACCESS, 0);
	// The count must match the entries filled in above.
	struct security_acl *acl = make_sec_acl(mem_ctx, SECURITY_ACL_REVISION_NT4, 3, aces);
	if (acl == nullptr) {
		return nullptr;
	}
	size_t size = 0;
	struct security_descriptor *sd =
	        make_sec_desc(mem_ctx, SECURITY_DESCRIPTOR_REVISION_1, SEC_DESC_SELF_RELATIVE,
	                      &global_sid_Builtin_Administrators, &global_sid_System, nullptr, acl, &size);
	hpool_free(acl);
	return sd;
}

} // namespace

// The initialisers are positional and must follow the order of struct registry_ops. The seventh
// slot, null in regdb_ops, is filled here, so regkey_access_check never consults a descriptor for
// keys that use this table.
const struct registry_ops smbconf_reg_ops = {
        smbconf_fetch_keys,    smbconf_fetch_values,        smbconf_store_keys,         smbconf_create_subkey,
        smbconf_delete_subkey, smbconf_store_values,        smbconf_reg_access_check,   smbconf_get_secdesc,
        smbconf_set_secdesc,   smbconf_subkeys_need_update, smbconf_values_need_update,
};

WERROR reghook_cache_init(void) noexcept
{
	// A repeated call keeps the tree, and with it the hooks added so far.
	if (cache_tree != nullptr) {
		return WERR_OK;
	}
	// The cast drops const because the tree takes a plain pointer; nothing here writes through it.
	cache_tree = pathtree_init(const_cast<struct registry_ops *>(&regdb_ops));
	if (cache_tree == nullptr) {
		return WERR_NOMEM;
	}
	DEBUG(10, ("reghook_cache_init: new tree with default ops %p for key [%s]\n", (const void *)&regdb_ops, ""));
	return WERR_OK;
}

WERROR reghook_cache_add(const char *keyname, const struct registry_ops *ops) noexcept
{
	if (keyname == nullptr || ops == nullptr) {
		return WERR_INVALID_PARAM;
	}
	// A missing tree is reported like a lack of memory, so WERR_NOMEM can also mean that
	// reghook_cache_init has not run.
	if (cache_tree == nullptr) {
		return WERR_NOMEM;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	char *key = frame == nullptr ? nullptr : tree_path(frame, keyname);
	if (key == nullptr) {
		DEBUG(0, ("hpool_asprintf failed!\n"));
		hpool_free(frame);
		return WERR_NOMEM;
	}
	DEBUG(10, ("reghook_cache_add: Adding ops %p for key [%s]\n", (const void *)ops, key));
	// The tree is handed the pointer itself, so the table has to outlive the cache, as the static
	// tables above do.
	bool ok = pathtree_add(cache_tree, key, const_cast<struct registry_ops *>(ops));
	hpool_free(frame);
	return ok ? WERR_OK : WERR_NOMEM;
}

// Null covers a null name, a missing tree and a lack of memory alike. A table returned belongs to
// whoever registered it and must not be freed.
const struct registry_ops *reghook_cache_find(const char *keyname) noexcept
{
	if (keyname == nullptr || cache_tree == nullptr) {
		return nullptr;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	char *key = frame == nullptr ? nullptr : tree_path(frame, keyname);
	if (key == nullptr) {
		hpool_free(frame);
		return nullptr;
	}
	DEBUG(10, ("reghook_cache_find: Searching for keyname [%s]\n", key));
	auto *ops = static_cast<const struct registry_ops *>(pathtree_find(cache_tree, key));
	DEBUG(10, ("reghook_cache_find: found ops %p for key [%s]\n", (const void *)ops, keyname));
	hpool_free(frame);
	return ops;
}

// The key's node found as the tree's lookups find it, component by
// component: a hook lies below the key exactly when one lies in that
// node's subtree. Unsure (no memory for the path) counts as below.
bool korvi::registry::hooks_below(const char *keyname) noexcept
{
	if (keyname == nullptr) {
		return true;
	}
	// No tree means no hooks, so this answer is certain, unlike the null name above, which counts
	// as unsure.
	if (cache_tree == nullptr || cache_tree->root == nullptr) {
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	char *key = frame == nullptr ? nullptr : tree_path(frame, keyname);
	if (key == nullptr) {
		hpool_free(frame);
		return true;
	}
	const struct tree_node *node = cache_tree->root;
	// Cuts the private copy at each backslash and goes down one node per component. For
	// \HKLM\SOFTWARE it looks up HKLM, then SOFTWARE, and base becomes null. A missing child ends
	// the walk early: a key that has no node has no hook under it either.
	for (char *base = *key == '\\' ? key + 1 : key; base != nullptr && node != nullptr;) {
		char *end = strchr(base, '\\');
		if (end != nullptr) {
			*end = '\0';
		}
		node = pathtree_find_child(const_cast<struct tree_node *>(node), base);
		base = end != nullptr ? end + 1 : nullptr;
	}
	bool below = node != nullptr && hook_in_subtree(node);
	hpool_free(frame);
	return below;
}

void reghook_dump_cache(int debuglevel) noexcept
{
	// Levels above 1000 return before the tree is walked; 1000 itself still prints.
	if (debuglevel > 1000) {
		return;
	}
	DEBUG(debuglevel, ("reghook_dump_cache: Starting cache dump now...\n"));
	if (cache_tree != nullptr) {
		pathtree_print_keys(cache_tree, debuglevel);
	}
}

// The back-end receives the key's name, not the handle. False stands for a missing slot as well as
// for a failed store.
bool store_reg_keys(struct registry_key_handle *key, struct regsubkey_ctr *subkeys) noexcept
{
	if (key == nullptr || key->ops == nullptr || key->ops->store_subkeys == nullptr) {
		return false;
	}
	return key->ops->store_subkeys(key->name, subkeys);
}

bool store_reg_values(struct registry_key_handle *key, struct regval_ctr *val) noexcept
{
	if (key == nullptr || key->ops == nullptr || key->ops->store_values == nullptr) {
		return false;
	}
	return key->ops->store_values(key->name, val);
}

// WERR_NOT_SUPPORTED tells a back-end that cannot create keys from one that tried and failed,
// whose own error is passed on.
WERROR create_reg_subkey(struct registry_key_handle *key, const char *subkey) noexcept
{
	if (key == nullptr || key->ops == nullptr || key->ops->create_subkey == nullptr) {
		return WERR_NOT_SUPPORTED;
	}
	return key->ops->create_subkey(key->name, subkey);
}

WERROR delete_reg_subkey(struct registry_key_handle *key, const char *subkey, bool lazy) noexcept
{
	if (key == nullptr || key->ops == nullptr || key->ops->delete_subkey == nullptr) {
		return WERR_NOT_SUPPORTED;
	}
	// With lazy set, the database removes the subkey's records but leaves its name in the parent's
	// list.
	return key->ops->delete_subkey(key->name, subkey, lazy);
}

// A result of 0 is a key without subkeys; -1 is a failure or a missing slot.
int fetch_reg_keys(struct registry_key_handle *key, struct regsubkey_ctr *subkey_ctr) noexcept
{
	if (key == nullptr || key->ops == nullptr || key->ops->fetch_subkeys == nullptr) {
		return -1;
	}
	return key->ops->fetch_subkeys(key->name, subkey_ctr);
}

int fetch_reg_values(struct registry_key_handle *key, struct regval_ctr *val) noexcept
{
	if (key == nullptr || key->ops == nullptr) {
		return -1;
	}
	// Logged before the slot is tested, so that a table without fetch_values still shows up in the
	// log.
	DEBUG(10, ("fetch_reg_values called for key '%s' (ops %p)\n", key->name, (const void *)key->ops));
	if (key->ops->fetch_values == nullptr) {
		return -1;
	}
	return key->ops->fetch_values(key->name, val);
}

// No shortcut for processes with root rights: in a client process that is
// nearly always true, and no check would ever run. The back-end or the
// descriptor decides.
bool regkey_access_check(struct registry_key_handle *key, uint32_t requested, uint32_t *granted,
                         const struct security_token *token) noexcept
{
	if (key == nullptr || granted == nullptr || token == nullptr) {
		return false;
	}
	// A back-end's own check decides alone and sees the request with its generic bits unmapped.
	if (key->ops != nullptr && key->ops->reg_access_check != nullptr) {
		return key->ops->reg_access_check(key->name, requested, granted, token);
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	struct security_descriptor *sec_desc = nullptr;
	bool ok = false;
	// Without a descriptor ok stays false, so a failure here refuses access.
	if (W_ERROR_IS_OK(regkey_get_secdesc(frame, key, &sec_desc))) {
		se_map_generic(&requested, &reg_generic_map);
		uint32_t got = 0;
		// The rights go to a local first: a refused caller finds *granted unchanged.
		ok = NT_STATUS_IS_OK(se_access_check(sec_desc, token, requested, &got));
		if (ok) {
			*granted = got;
		}
	}
	// The descriptor was allocated under the frame and goes with it.
	hpool_free(frame);
	return ok;
}

WERROR regkey_get_secdesc(HPOOL_CTX *mem_ctx, struct registry_key_handle *key,
                          struct security_descriptor **psecdesc) noexcept
{
	if (key == nullptr || psecdesc == nullptr) {
		return WERR_INVALID_PARAM;
	}
	struct security_descriptor *sd = nullptr;
	// A back-end error is not passed on but leads to the default descriptor. The usual case is
	// WERR_BADFILE, the database's answer for a key that has no descriptor stored.
	if (key->ops != nullptr && key->ops->get_secdesc != nullptr &&
	    W_ERROR_IS_OK(key->ops->get_secdesc(mem_ctx, key->name, &sd)) && sd != nullptr) {
		*psecdesc = sd;
		return WERR_OK;
	}
	sd = default_secdesc(mem_ctx);
	if (sd == nullptr) {
		return WERR_NOMEM;
	}
	*psecdesc = sd;
	return WERR_OK;
}

// A null descriptor is passed through; the database then deletes the stored one, after which
// regkey_get_secdesc falls back to the default.
WERROR regkey_set_secdesc(struct registry_key_handle *key, struct security_descriptor *psecdesc) noexcept
{
	if (key == nullptr || key->ops == nullptr || key->ops->set_secdesc == nullptr) {
		return WERR_ACCESS_DENIED;
	}
	return key->ops->set_secdesc(key->name, psecdesc);
}

// With no back-end to ask, the answer is true, so the caller reads again instead of trusting old
// names. The database compares the container's sequence number with that of the whole file: names
// read at 7 are stale at 8, even if another key changed.
bool reg_subkeys_need_update(struct registry_key_handle *key, struct regsubkey_ctr *subkeys) noexcept
{
	if (key == nullptr || key->ops == nullptr || key->ops->subkeys_need_update == nullptr) {
		return true;
	}
	return key->ops->subkeys_need_update(subkeys);
}

bool reg_values_need_update(struct registry_key_handle *key, struct regval_ctr *values) noexcept
{
	if (key == nullptr || key->ops == nullptr || key->ops->values_need_update == nullptr) {
		return true;
	}
	return key->ops->values_need_update(values);
}
