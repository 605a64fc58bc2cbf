// Descriptor inheritance: the directory-style derivation (auto-inherit
// options, object types, generic expansion, creator SIDs) and the
// file-style derivation of a child's DACL.
#include <korvi/security.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <cstring>
#include "security/security_internal.h"
#include "ndr/typed_fn.h"
#include "os/narrow.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_ACLS

namespace {

constexpr uint8_t OI = SEC_ACE_FLAG_OBJECT_INHERIT, CI = SEC_ACE_FLAG_CONTAINER_INHERIT,
                  NP = SEC_ACE_FLAG_NO_PROPAGATE_INHERIT, IO = SEC_ACE_FLAG_INHERIT_ONLY,
                  ID = SEC_ACE_FLAG_INHERITED_ACE;

bool ace_has_generic(const struct security_ace *ace)
{
	const uint32_t generic = SEC_GENERIC_ALL | SEC_GENERIC_READ | SEC_GENERIC_WRITE | SEC_GENERIC_EXECUTE;
	return (ace->access_mask & generic) != 0 || dom_sid_equal(&ace->trustee, &global_sid_Creator_Owner) ||
	       dom_sid_equal(&ace->trustee, &global_sid_Creator_Group);
}

void expand_generic_ace(struct security_ace *ace, const struct dom_sid *owner, const struct dom_sid *group)
{
	ace->access_mask = map_generic_rights_ds(ace->access_mask);
	if (dom_sid_equal(&ace->trustee, &global_sid_Creator_Owner)) {
		ace->trustee = *owner;
	} else if (dom_sid_equal(&ace->trustee, &global_sid_Creator_Group)) {
		ace->trustee = *group;
	}
	ace->flags = 0;
}

bool guid_in_object_list(const struct GUID *object_list, const struct GUID *guid)
{
	static const struct GUID zero = {};
	if (object_list == nullptr || memcmp(guid, &zero, sizeof(zero)) == 0) {
		return true;
	}
	for (const struct GUID *g = object_list; memcmp(g, &zero, sizeof(zero)) != 0; g++) {
		if (memcmp(g, guid, sizeof(*guid)) == 0) {
			return true;
		}
	}
	return false;
}

bool ace_inheritable(const struct security_ace *ace, bool container)
{
	if (!container) {
		return (ace->flags & OI) != 0;
	}
	return (ace->flags & CI) != 0 || ((ace->flags & OI) && !(ace->flags & NP));
}

// A growing ACE list on a scratch context.
struct ace_list {
	HPOOL_CTX *ctx;
	struct security_ace *aces = nullptr;
	uint32_t count = 0;
	uint32_t capacity = 0;

	bool add(const struct security_ace &ace)
	{
		if (count == capacity) {
			uint32_t n = capacity ? capacity * 2 : 8;
			auto *grown = hpool_realloc_array(ctx, aces, struct security_ace, n);
			if (grown == nullptr) {
				return false;
			}
			aces = grown;
			capacity = n;
		}
		aces[count++] = ace;
		return true;
	}
};

// *out: the ACL, or NULL when there is none; false only on no memory
bool process_user_acl(HPOOL_CTX *mem_ctx, struct security_acl *acl, bool is_protected, const struct dom_sid *owner,
                      const struct dom_sid *group, struct security_acl **out)
{
	*out = nullptr;
	if (acl == nullptr) {
		return true;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return false;
	}
	DEBUG(6, ("process_user_acl: revision %u\n", (unsigned)acl->revision));
	ace_list list{tmp};
	for (uint32_t i = 0; i < ace_count(acl); i++) {
		struct security_ace *ace = &acl->aces[i];
		if (ace->flags & ID) {
			if (!is_protected) {
				continue;
			}
			ace->flags &= ~ID;
		}
		if ((ace->flags & IO) && !(ace->flags & (CI | OI))) {
			continue;
		}
		struct security_ace copy = *ace;
		if (!(ace->flags & IO) && ace_has_generic(ace)) {
			if (ace->flags & CI) {
				copy.flags |= IO;
				struct security_ace expanded = *ace;
				expand_generic_ace(&expanded, owner, group);
				if (!list.add(copy) || !list.add(expanded)) {
					hpool_free(tmp);
					return false;
				}
				continue;
			}
			expand_generic_ace(&copy, owner, group);
		}
		if (!list.add(copy)) {
			hpool_free(tmp);
			return false;
		}
	}
	int count = 0;
	if (!korvi::narrow_to(list.count, &count)) {
		hpool_free(tmp);
		return false;
	}
	*out = make_sec_acl(mem_ctx, acl->revision, count, list.aces);
	hpool_free(tmp);
	return *out != nullptr;
}

bool inherited_from_parent_acl(HPOOL_CTX *mem_ctx, const struct security_acl *acl, bool is_container,
                               const struct dom_sid *owner, const struct dom_sid *group, const struct GUID *object_list,
                               struct security_acl **out)
{
	*out = nullptr;
	if (acl == nullptr) {
		return true;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return false;
	}
	static const struct GUID zero = {};
	ace_list list{tmp};
	for (uint32_t i = 0; i < ace_count(acl); i++) {
		const struct security_ace *ace = &acl->aces[i];
		if (!(ace->flags & (CI | OI))) {
			continue;
		}
		struct security_ace copy = *ace;
		copy.flags |= ID;
		if ((ace->flags & IO) && !ace_has_generic(ace)) {
			copy.flags &= ~IO;
		}
		if (is_container && (ace->flags & OI)) {
			copy.flags |= IO;
		}
		if (ace_type_is_object(ace->type)) {
			const struct GUID *inherited =
			        (ace->object.object.flags & SEC_ACE_INHERITED_OBJECT_TYPE_PRESENT)
			                ? &ace->object.object.inherited_type.inherited_type
			                : &zero;
			if (!guid_in_object_list(object_list, inherited)) {
				copy.flags |= IO;
			}
		}
		if (!list.add(copy)) {
			hpool_free(tmp);
			return false;
		}
		if (is_container && !(ace->flags & NP) && ace_has_generic(ace)) {
			struct security_ace expanded = *ace;
			expand_generic_ace(&expanded, owner, group);
			expanded.flags = ID;
			if (!list.add(expanded)) {
				hpool_free(tmp);
				return false;
			}
		}
	}
	bool ok = true;
	int count = 0;
	if (!korvi::narrow_to(list.count, &count)) {
		ok = false;
	} else if (count > 0) {
		*out = make_sec_acl(mem_ctx, acl->revision, count, list.aces);
		ok = *out != nullptr;
	}
	hpool_free(tmp);
	return ok;
}

void debug_sd(const char *label, const struct security_descriptor *sd)
{
	if (!CHECK_DEBUGLVL(10)) {
		return;
	}
	if (sd == nullptr) {
		DEBUG(10, ("%s: NULL\n", label));
		return;
	}
	DEBUG(10, ("%s:\n", label));
	ndr_print_debug(korvi::ndr::print_fn<ndr_print_security_descriptor>, label, sd);
}

// The user's and the inherited entries as one list of new_sd, with the
// flags that say it is there and whether any came from the parent.
bool combine_acl(struct security_descriptor *new_sd, struct security_acl **out, const struct security_acl *user_acl,
                 const struct security_acl *inherited_acl, uint16_t present, uint16_t auto_inherited)
{
	if (user_acl != nullptr || inherited_acl != nullptr) {
		*out = security_acl_concatenate(new_sd, user_acl, inherited_acl);
		if (*out == nullptr) {
			return false;
		}
		new_sd->type |= present;
	}
	if (inherited_acl != nullptr) {
		new_sd->type |= auto_inherited;
	}
	return true;
}

} // namespace

uint32_t map_generic_rights_ds(uint32_t access_mask) noexcept
{
	if (access_mask & SEC_GENERIC_ALL) {
		access_mask = (access_mask & ~SEC_GENERIC_ALL) | 0x000f01ff;
	}
	if (access_mask & SEC_GENERIC_EXECUTE) {
		access_mask = (access_mask & ~SEC_GENERIC_EXECUTE) | 0x00020004;
	}
	if (access_mask & SEC_GENERIC_WRITE) {
		access_mask = (access_mask & ~SEC_GENERIC_WRITE) | 0x00020028;
	}
	if (access_mask & SEC_GENERIC_READ) {
		access_mask = (access_mask & ~SEC_GENERIC_READ) | 0x00020094;
	}
	return access_mask;
}

struct security_descriptor *create_security_descriptor(HPOOL_CTX *mem_ctx, struct security_descriptor *parent_sd,
                                                       struct security_descriptor *creator_sd, bool is_container,
                                                       const struct GUID *object_list, uint32_t inherit_flags,
                                                       const struct security_token *token,
                                                       const struct dom_sid *default_owner,
                                                       const struct dom_sid *default_group,
                                                       uint32_t (*generic_map)(uint32_t access_mask)) noexcept
{
	(void)generic_map;
	struct security_descriptor *new_sd = security_descriptor_initialise(mem_ctx);
	if (new_sd == nullptr) {
		return nullptr;
	}
	const struct dom_sid *owner = nullptr, *group = nullptr;
	// a source that lacks the SID falls through to the next one
	if (creator_sd != nullptr && creator_sd->owner_sid != nullptr) {
		owner = creator_sd->owner_sid;
	} else if ((inherit_flags & SEC_OWNER_FROM_PARENT) && parent_sd != nullptr && parent_sd->owner_sid != nullptr) {
		owner = parent_sd->owner_sid;
	} else if (default_owner != nullptr) {
		owner = default_owner;
		new_sd->type |= SEC_DESC_OWNER_DEFAULTED;
	} else if (token != nullptr && token->num_sids > 0) {
		owner = &token->sids[0];
	}
	if (creator_sd != nullptr && creator_sd->group_sid != nullptr) {
		group = creator_sd->group_sid;
	} else if ((inherit_flags & SEC_GROUP_FROM_PARENT) && parent_sd != nullptr && parent_sd->group_sid != nullptr) {
		group = parent_sd->group_sid;
	} else if (default_group != nullptr) {
		group = default_group;
		new_sd->type |= SEC_DESC_GROUP_DEFAULTED;
	} else if (token != nullptr && token->num_sids > 1) {
		group = &token->sids[1];
	} else if (token != nullptr && token->num_sids > 0) {
		group = &token->sids[0];
	}
	if (owner == nullptr || group == nullptr) {
		hpool_free(new_sd);
		return nullptr;
	}
	new_sd->owner_sid = dom_sid_dup(new_sd, owner);
	new_sd->group_sid = dom_sid_dup(new_sd, group);
	if (new_sd->owner_sid == nullptr || new_sd->group_sid == nullptr) {
		hpool_free(new_sd);
		return nullptr;
	}
	struct security_acl *user_dacl = nullptr, *user_sacl = nullptr, *inherited_dacl = nullptr,
	                    *inherited_sacl = nullptr;
	bool ok = true;
	if (creator_sd != nullptr && !(inherit_flags & SEC_DEFAULT_DESCRIPTOR)) {
		ok = ok && process_user_acl(new_sd, creator_sd->dacl, (creator_sd->type & SEC_DESC_DACL_PROTECTED) != 0,
		                            new_sd->owner_sid, new_sd->group_sid, &user_dacl);
		ok = ok && process_user_acl(new_sd, creator_sd->sacl, (creator_sd->type & SEC_DESC_SACL_PROTECTED) != 0,
		                            new_sd->owner_sid, new_sd->group_sid, &user_sacl);
	}
	if (ok && parent_sd != nullptr && (inherit_flags & SEC_DACL_AUTO_INHERIT) &&
	    !(creator_sd != nullptr && (creator_sd->type & SEC_DESC_DACL_PROTECTED))) {
		ok = inherited_from_parent_acl(new_sd, parent_sd->dacl, is_container, new_sd->owner_sid,
		                               new_sd->group_sid, object_list, &inherited_dacl);
	}
	if (ok && parent_sd != nullptr && (inherit_flags & SEC_SACL_AUTO_INHERIT) &&
	    !(creator_sd != nullptr && (creator_sd->type & SEC_DESC_SACL_PROTECTED))) {
		ok = inherited_from_parent_acl(new_sd, parent_sd->sacl, is_container, new_sd->owner_sid,
		                               new_sd->group_sid, object_list, &inherited_sacl);
	}
	// decided: an ACL that cannot be built fails the whole derivation; a
	// descriptor missing its DACL would grant where it should deny
	if (!ok) {
		hpool_free(new_sd);
		return nullptr;
	}
	debug_sd("parent_sd", parent_sd);
	debug_sd("creator_sd", creator_sd);
	if (!combine_acl(new_sd, &new_sd->dacl, user_dacl, inherited_dacl, SEC_DESC_DACL_PRESENT,
	                 SEC_DESC_DACL_AUTO_INHERITED) ||
	    !combine_acl(new_sd, &new_sd->sacl, user_sacl, inherited_sacl, SEC_DESC_SACL_PRESENT,
	                 SEC_DESC_SACL_AUTO_INHERITED)) {
		hpool_free(new_sd);
		return nullptr;
	}
	// the parts now live in the combined lists
	hpool_free(user_dacl);
	hpool_free(inherited_dacl);
	hpool_free(user_sacl);
	hpool_free(inherited_sacl);
	if (creator_sd != nullptr) {
		new_sd->type |= creator_sd->type;
	}
	debug_sd("final sd", new_sd);
	return new_sd;
}

NTSTATUS se_create_child_secdesc(HPOOL_CTX *ctx, struct security_descriptor **ppsd, size_t *psize,
                                 const struct security_descriptor *parent_ctr, const struct dom_sid *owner_sid,
                                 const struct dom_sid *group_sid, bool container) noexcept
{
	if (ppsd == nullptr || psize == nullptr || parent_ctr == nullptr || owner_sid == nullptr ||
	    group_sid == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	*ppsd = nullptr;
	*psize = 0;
	const struct security_acl *the_acl = parent_ctr->dacl;
	uint32_t num = the_acl ? ace_count(the_acl) : 0;
	struct security_ace *new_ace_list = nullptr;
	if (num > 0) {
		if (num > UINT32_MAX / 2) {
			return NT_STATUS_NO_MEMORY;
		}
		new_ace_list = hpool_zero_array(ctx, struct security_ace, 2 * num);
		if (new_ace_list == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
	}
	bool auto_inherited = (parent_ctr->type & SEC_DESC_DACL_AUTO_INHERITED) != 0;
	uint32_t new_count = 0;
	for (uint32_t i = 0; i < num; i++) {
		const struct security_ace *ace = &the_acl->aces[i];
		if (!ace_inheritable(ace, container)) {
			continue;
		}
		uint8_t new_flags = 0;
		if (container) {
			new_flags = ace->flags & ~(IO | ID);
			if (!(ace->flags & CI)) {
				new_flags |= IO;
			}
			if (ace->flags & NP) {
				new_flags = 0;
			}
		}
		const struct dom_sid *trustee = &ace->trustee;
		bool creator = false;
		if (dom_sid_equal(trustee, &global_sid_Creator_Owner)) {
			trustee = owner_sid;
			creator = true;
		} else if (dom_sid_equal(trustee, &global_sid_Creator_Group)) {
			trustee = group_sid;
			creator = true;
		}
		char parent_text[DOM_SID_STR_BUFLEN], child_text[DOM_SID_STR_BUFLEN];
		if (creator && container && (new_flags & CI)) {
			struct security_ace *n = &new_ace_list[new_count++];
			init_sec_ace(n, trustee, ace->type, ace->access_mask, auto_inherited ? ID : 0);
			dom_sid_string_buf(&ace->trustee, parent_text, sizeof(parent_text));
			dom_sid_string_buf(&n->trustee, child_text, sizeof(child_text));
			DEBUG(5, ("se_create_child_secdesc(): %s:%d/0x%02x/0x%08x inherited as %s:%d/0x%02x/0x%08x\n",
			          parent_text, ace->type, ace->flags, ace->access_mask, child_text, n->type, n->flags,
			          n->access_mask));
			new_flags |= IO;
			trustee = &ace->trustee;
		} else if (container && !(ace->flags & NP)) {
			trustee = &ace->trustee;
		}
		struct security_ace *n = &new_ace_list[new_count++];
		init_sec_ace(n, trustee, ace->type, ace->access_mask, (uint8_t)(new_flags | (auto_inherited ? ID : 0)));
		dom_sid_string_buf(&ace->trustee, parent_text, sizeof(parent_text));
		dom_sid_string_buf(&n->trustee, child_text, sizeof(child_text));
		DEBUG(5, ("se_create_child_secdesc(): %s:%d/0x%02x/0x%08x  inherited as %s:%d/0x%02x/0x%08x\n",
		          parent_text, ace->type, ace->flags, ace->access_mask, child_text, n->type, n->flags,
		          n->access_mask));
	}
	// the same ACE twice grants nothing more; keep the first
	for (uint32_t i = 1; i < new_count;) {
		bool dup = false;
		for (uint32_t j = 0; j < i; j++) {
			if (security_ace_equal(&new_ace_list[i], &new_ace_list[j])) {
				dup = true;
				break;
			}
		}
		if (dup) {
			const uint32_t after = new_count - i - 1;
			memmove(&new_ace_list[i], &new_ace_list[i + 1], sizeof(new_ace_list[0]) * after);
			new_count--;
		} else {
			i++;
		}
	}
	// decided: no inheritable ACE gives an empty DACL; a descriptor that
	// says "DACL present" without one would grant everything
	struct security_acl *new_dacl = make_sec_acl(ctx, SECURITY_ACL_REVISION_NT4, (int)new_count, new_ace_list);
	hpool_free(new_ace_list);
	if (new_dacl == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint16_t type =
	        SEC_DESC_SELF_RELATIVE | SEC_DESC_DACL_PRESENT | (auto_inherited ? SEC_DESC_DACL_AUTO_INHERITED : 0);
	*ppsd = make_sec_desc(ctx, SECURITY_DESCRIPTOR_REVISION_1, type, owner_sid, group_sid, nullptr, new_dacl,
	                      psize);
	hpool_free(new_dacl);
	if (*ppsd == nullptr) {
		*psize = 0;
		return NT_STATUS_NO_MEMORY;
	}
	return NT_STATUS_OK;
}

NTSTATUS se_create_child_secdesc_buf(HPOOL_CTX *ctx, struct sec_desc_buf **ppsdb,
                                     const struct security_descriptor *parent_ctr, bool container) noexcept
{
	if (ppsdb == nullptr || parent_ctr == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	*ppsdb = nullptr;
	struct security_descriptor *sd = nullptr;
	size_t size = 0;
	NTSTATUS status = se_create_child_secdesc(ctx, &sd, &size, parent_ctr, parent_ctr->owner_sid,
	                                          parent_ctr->group_sid, container);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	*ppsdb = make_sec_desc_buf(ctx, size, sd);
	hpool_free(sd);
	return *ppsdb ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
}

bool sd_has_inheritable_components(const struct security_descriptor *parent_ctr, bool container) noexcept
{
	if (parent_ctr == nullptr || parent_ctr->dacl == nullptr) {
		return false;
	}
	for (uint32_t i = 0; i < ace_count(parent_ctr->dacl); i++) {
		if (ace_inheritable(&parent_ctr->dacl->aces[i], container)) {
			return true;
		}
	}
	return false;
}
