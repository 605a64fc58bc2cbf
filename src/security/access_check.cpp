// Generic mapping and the three access checks: the general one (with
// MAXIMUM_ALLOWED and Owner Rights), the file one (backup and restore
// privileges) and the directory-object one (object-type tree, Principal
// Self).
#include <korvi/security.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <cstring>

#include "security/security_internal.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_ACLS

extern "C" {
const struct generic_mapping file_generic_mapping = {0x00120089, 0x00120116, 0x001200a0, 0x001f01ff};
}

namespace {

const struct dom_sid principal_self = {1, 1, {0, 0, 0, 0, 0, 5}, {10}};

constexpr uint32_t backup_rights = 0x011200a9;
constexpr uint32_t restore_rights = 0x011f0116;

// the type's whole word: one past a byte is no deny, whatever its low byte
bool is_deny(uint32_t type)
{
	return type == SEC_ACE_TYPE_ACCESS_DENIED || type == SEC_ACE_TYPE_ACCESS_DENIED_OBJECT;
}

uint32_t max_allowed_rights(const struct security_descriptor *sd, const struct security_token *token)
{
	uint32_t granted = 0, denied = 0;
	if (security_token_has_sid(token, sd->owner_sid)) {
		granted |= SEC_STD_WRITE_DAC | SEC_STD_READ_CONTROL;
	}
	if (sd->dacl == nullptr) {
		return granted & ~denied;
	}
	for (uint32_t i = 0; i < ace_count(sd->dacl); i++) {
		const struct security_ace *ace = &sd->dacl->aces[i];
		if (ace->flags & SEC_ACE_FLAG_INHERIT_ONLY) {
			continue;
		}
		if (!security_token_has_sid(token, &ace->trustee)) {
			continue;
		}
		if (ace->type == SEC_ACE_TYPE_ACCESS_ALLOWED) {
			granted |= ace->access_mask;
		} else if (is_deny(ace->type)) {
			denied |= ace->access_mask;
		}
	}
	return granted & ~denied;
}

} // namespace

void se_map_generic(uint32_t *access_mask, const struct generic_mapping *mapping) noexcept
{
	if (access_mask == nullptr || mapping == nullptr) {
		return;
	}
	uint32_t old = *access_mask;
	if (*access_mask & SEC_GENERIC_READ) {
		*access_mask = (*access_mask & ~SEC_GENERIC_READ) | mapping->generic_read;
	}
	if (*access_mask & SEC_GENERIC_WRITE) {
		*access_mask = (*access_mask & ~SEC_GENERIC_WRITE) | mapping->generic_write;
	}
	if (*access_mask & SEC_GENERIC_EXECUTE) {
		*access_mask = (*access_mask & ~SEC_GENERIC_EXECUTE) | mapping->generic_execute;
	}
	if (*access_mask & SEC_GENERIC_ALL) {
		*access_mask = (*access_mask & ~SEC_GENERIC_ALL) | mapping->generic_all;
	}
	if (old != *access_mask) {
		DEBUG(10, ("se_map_generic(): mapped mask 0x%08x to 0x%08x\n", old, *access_mask));
	}
}

void security_acl_map_generic(struct security_acl *sa, const struct generic_mapping *mapping) noexcept
{
	if (sa == nullptr) {
		return;
	}
	for (uint32_t i = 0; i < ace_count(sa); i++) {
		se_map_generic(&sa->aces[i].access_mask, mapping);
	}
}

void se_map_standard(uint32_t *access_mask, const struct standard_mapping *mapping) noexcept
{
	if (access_mask == nullptr || mapping == nullptr) {
		return;
	}
	uint32_t old = *access_mask;
	if (*access_mask & SEC_STD_READ_CONTROL) {
		*access_mask = (*access_mask & ~SEC_STD_READ_CONTROL) | mapping->std_read;
	}
	const uint32_t others = SEC_STD_DELETE | SEC_STD_WRITE_DAC | SEC_STD_WRITE_OWNER | SEC_STD_SYNCHRONIZE;
	if (*access_mask & others) {
		*access_mask = (*access_mask & ~others) | mapping->std_all;
	}
	if (old != *access_mask) {
		DEBUG(10, ("se_map_standard(): mapped mask 0x%08x to 0x%08x\n", old, *access_mask));
	}
}

NTSTATUS se_access_check(const struct security_descriptor *sd, const struct security_token *token,
                         uint32_t access_desired, uint32_t *access_granted) noexcept
{
	if (sd == nullptr || token == nullptr || access_granted == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	*access_granted = access_desired;
	if (access_desired & SEC_FLAG_MAXIMUM_ALLOWED) {
		uint32_t orig = access_desired;
		access_desired |= max_allowed_rights(sd, token);
		access_desired &= ~SEC_FLAG_MAXIMUM_ALLOWED;
		*access_granted = access_desired;
		DEBUG(10, ("se_access_check: MAX desired = 0x%x, granted = 0x%x, remaining = 0x%x\n", orig,
		           *access_granted, access_desired));
	}
	uint32_t bits_remaining = access_desired;
	// the right to the audit list needs the privilege whatever the DACL
	// says, a NULL DACL included
	if (bits_remaining & SEC_FLAG_SYSTEM_SECURITY) {
		if (!security_token_has_privilege(token, SEC_PRIV_SECURITY)) {
			return NT_STATUS_PRIVILEGE_NOT_HELD;
		}
		bits_remaining &= ~SEC_FLAG_SYSTEM_SECURITY;
	}
	if ((sd->type & SEC_DESC_DACL_PRESENT) && sd->dacl == nullptr) {
		return NT_STATUS_OK;
	}
	if (sd->dacl != nullptr) {
		uint32_t explicitly_denied = 0, owner_rights_allowed = 0, owner_rights_denied = 0;
		bool have_owner_rights_ace = false;
		for (uint32_t i = 0; bits_remaining && i < ace_count(sd->dacl); i++) {
			const struct security_ace *ace = &sd->dacl->aces[i];
			if (ace->flags & SEC_ACE_FLAG_INHERIT_ONLY) {
				continue;
			}
			if (dom_sid_equal(&ace->trustee, &global_sid_Owner_Rights)) {
				if (ace->type == SEC_ACE_TYPE_ACCESS_ALLOWED) {
					owner_rights_allowed |= ace->access_mask;
				} else if (ace->type == SEC_ACE_TYPE_ACCESS_DENIED) {
					owner_rights_denied |= (bits_remaining & ace->access_mask);
				}
				have_owner_rights_ace = true;
				continue;
			}
			if (!security_token_has_sid(token, &ace->trustee)) {
				continue;
			}
			if (ace->type == SEC_ACE_TYPE_ACCESS_ALLOWED) {
				bits_remaining &= ~ace->access_mask;
			} else if (is_deny(ace->type)) {
				explicitly_denied |= (bits_remaining & ace->access_mask);
			}
		}
		bits_remaining |= explicitly_denied;
		if (security_token_has_sid(token, sd->owner_sid)) {
			if (!have_owner_rights_ace) {
				bits_remaining &= ~(SEC_STD_WRITE_DAC | SEC_STD_READ_CONTROL);
			} else {
				bits_remaining &= ~owner_rights_allowed;
				bits_remaining |= owner_rights_denied;
			}
		}
		if ((bits_remaining & SEC_STD_WRITE_OWNER) &&
		    security_token_has_privilege(token, SEC_PRIV_TAKE_OWNERSHIP)) {
			bits_remaining &= ~SEC_STD_WRITE_OWNER;
		}
	}
	if (bits_remaining != 0) {
		*access_granted = bits_remaining;
		return NT_STATUS_ACCESS_DENIED;
	}
	return NT_STATUS_OK;
}

NTSTATUS se_file_access_check(const struct security_descriptor *sd, const struct security_token *token,
                              bool priv_open_requested, uint32_t access_desired, uint32_t *access_granted) noexcept
{
	if (!priv_open_requested) {
		return se_access_check(sd, token, access_desired, access_granted);
	}
	if (sd == nullptr || token == nullptr || access_granted == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (access_desired & SEC_FLAG_MAXIMUM_ALLOWED) {
		uint32_t orig = access_desired;
		access_desired |= max_allowed_rights(sd, token);
		access_desired &= ~SEC_FLAG_MAXIMUM_ALLOWED;
		if (security_token_has_privilege(token, SEC_PRIV_BACKUP)) {
			access_desired |= backup_rights;
		}
		if (security_token_has_privilege(token, SEC_PRIV_RESTORE)) {
			access_desired |= restore_rights;
		}
		DEBUG(10, ("se_file_access_check: MAX desired = 0x%x mapped to 0x%x\n", orig, access_desired));
	}
	uint32_t bits_remaining = 0;
	NTSTATUS status = se_access_check(sd, token, access_desired, &bits_remaining);
	if (!NT_STATUS_EQUAL(status, NT_STATUS_ACCESS_DENIED)) {
		*access_granted = bits_remaining;
		return status;
	}
	if ((bits_remaining & backup_rights) && security_token_has_privilege(token, SEC_PRIV_BACKUP)) {
		bits_remaining &= ~backup_rights;
	}
	if ((bits_remaining & restore_rights) && security_token_has_privilege(token, SEC_PRIV_RESTORE)) {
		bits_remaining &= ~restore_rights;
	}
	if (bits_remaining != 0) {
		*access_granted = bits_remaining;
		return NT_STATUS_ACCESS_DENIED;
	}
	*access_granted = access_desired;
	return NT_STATUS_OK;
}

namespace {
// A count beside a NULL array of children is no children.
uint32_t children_held(const struct object_tree *node)
{
	return node->children != nullptr ? node->num_of_children : 0;
}
} // namespace

bool insert_in_object_tree(HPOOL_CTX *mem_ctx, const struct GUID *guid, uint32_t init_access, struct object_tree *root,
                           struct object_tree **new_node_out) noexcept
{
	static const struct GUID zero = {};
	if (guid == nullptr || memcmp(guid, &zero, sizeof(zero)) == 0) {
		return true;
	}
	if (root == nullptr) {
		root = hpool_zero(mem_ctx, struct object_tree);
		if (root == nullptr) {
			return false;
		}
		root->guid = *guid;
		root->remaining_access = init_access;
		if (new_node_out != nullptr) {
			*new_node_out = root;
		}
		return true;
	}
	root->num_of_children = children_held(root);
	for (uint32_t i = 0; i < root->num_of_children; i++) {
		if (memcmp(&root->children[i].guid, guid, sizeof(*guid)) == 0) {
			root->children[i].remaining_access |= init_access;
			if (new_node_out != nullptr) {
				*new_node_out = &root->children[i];
			}
			return true;
		}
	}
	auto *grown = hpool_realloc_array(mem_ctx, root->children, struct object_tree,
	                                  (size_t)root->num_of_children + 1);
	if (grown == nullptr) {
		return false;
	}
	root->children = grown;
	struct object_tree *node = &root->children[root->num_of_children];
	memset(node, 0, sizeof(*node));
	node->guid = *guid;
	node->remaining_access = init_access;
	root->num_of_children++;
	if (new_node_out != nullptr) {
		*new_node_out = node;
	}
	return true;
}

struct object_tree *get_object_tree_by_GUID(struct object_tree *root, const struct GUID *guid) noexcept
{
	if (root == nullptr || guid == nullptr) {
		return nullptr;
	}
	if (memcmp(&root->guid, guid, sizeof(*guid)) == 0) {
		return root;
	}
	for (uint32_t i = 0; i < children_held(root); i++) {
		struct object_tree *r = get_object_tree_by_GUID(&root->children[i], guid);
		if (r != nullptr) {
			return r;
		}
	}
	return nullptr;
}

void object_tree_modify_access(struct object_tree *root, uint32_t access) noexcept
{
	if (root == nullptr) {
		return;
	}
	root->remaining_access &= ~access;
	for (uint32_t i = 0; i < children_held(root); i++) {
		object_tree_modify_access(&root->children[i], access);
	}
}

NTSTATUS sec_access_check_ds(const struct security_descriptor *sd, const struct security_token *token,
                             uint32_t access_desired, uint32_t *access_granted, struct object_tree *tree,
                             const struct dom_sid *replace_sid) noexcept
{
	if (sd == nullptr || token == nullptr || access_granted == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	*access_granted = access_desired;
	uint32_t bits_remaining = access_desired;
	if (access_desired & SEC_FLAG_MAXIMUM_ALLOWED) {
		access_desired |= max_allowed_rights(sd, token);
		access_desired &= ~SEC_FLAG_MAXIMUM_ALLOWED;
		*access_granted = access_desired;
		bits_remaining = access_desired;
	}
	if (access_desired & SEC_FLAG_SYSTEM_SECURITY) {
		if (!security_token_has_privilege(token, SEC_PRIV_SECURITY)) {
			return NT_STATUS_PRIVILEGE_NOT_HELD;
		}
		bits_remaining &= ~SEC_FLAG_SYSTEM_SECURITY;
	}
	if ((bits_remaining & (SEC_STD_WRITE_DAC | SEC_STD_READ_CONTROL)) &&
	    security_token_has_sid(token, sd->owner_sid)) {
		bits_remaining &= ~(SEC_STD_WRITE_DAC | SEC_STD_READ_CONTROL);
	}
	if ((bits_remaining & SEC_STD_WRITE_OWNER) && security_token_has_privilege(token, SEC_PRIV_TAKE_OWNERSHIP)) {
		bits_remaining &= ~SEC_STD_WRITE_OWNER;
	}
	if ((sd->type & SEC_DESC_DACL_PRESENT) && sd->dacl == nullptr) {
		*access_granted = access_desired;
		return NT_STATUS_OK;
	}
	if (sd->dacl == nullptr) {
		return bits_remaining ? NT_STATUS_ACCESS_DENIED : NT_STATUS_OK;
	}
	for (uint32_t i = 0; bits_remaining && i < ace_count(sd->dacl); i++) {
		const struct security_ace *ace = &sd->dacl->aces[i];
		if (ace->flags & SEC_ACE_FLAG_INHERIT_ONLY) {
			continue;
		}
		const struct dom_sid *trustee = &ace->trustee;
		if (replace_sid != nullptr && dom_sid_equal(trustee, &principal_self)) {
			trustee = replace_sid;
		}
		if (!security_token_has_sid(token, trustee)) {
			continue;
		}
		switch (ace->type) {
		case SEC_ACE_TYPE_ACCESS_ALLOWED:
			if (tree != nullptr) {
				object_tree_modify_access(tree, ace->access_mask);
			}
			bits_remaining &= ~ace->access_mask;
			break;
		case SEC_ACE_TYPE_ACCESS_DENIED:
			if (bits_remaining & ace->access_mask) {
				return NT_STATUS_ACCESS_DENIED;
			}
			break;
		case SEC_ACE_TYPE_ACCESS_DENIED_OBJECT:
		case SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT: {
			if (tree == nullptr) {
				continue;
			}
			struct object_tree *node = tree;
			if (ace->object.object.flags & SEC_ACE_OBJECT_TYPE_PRESENT) {
				node = get_object_tree_by_GUID(tree, &ace->object.object.type.type);
				if (node == nullptr) {
					continue;
				}
			}
			if (ace->type == SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT) {
				object_tree_modify_access(node, ace->access_mask);
				if (node->remaining_access == 0) {
					return NT_STATUS_OK;
				}
			} else if (node->remaining_access & ace->access_mask) {
				return NT_STATUS_ACCESS_DENIED;
			}
			break;
		}
		default:
			break;
		}
	}
	return bits_remaining ? NT_STATUS_ACCESS_DENIED : NT_STATUS_OK;
}
