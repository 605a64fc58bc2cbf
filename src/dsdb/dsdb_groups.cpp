// Group membership walks and the creation of SAM accounts, groups and
// aliases, with the member and RID lookups of the SAM remote protocol.

#include <cstring>

#include <korvi/debug.h>
#include <korvi/ds_flags.h>
#include <korvi/dsdb.h>
#include <korvi/dsdb_sam.h>
#include <korvi/hpool.h>
#include <korvi/platform_sid.h>
#include <korvi/security.h>
#include <korvi/status.h>
#include <korvi/vrx_module.h>

#include "dsdb/groups.h"
#include "os/narrow.h"

namespace {

// Owns a temporary context and frees it on every way out.
struct scratch {
	HPOOL_CTX *ctx = nullptr;
	scratch() = default;
	explicit scratch(const void *parent) : ctx(hpool_new(parent)) {}
	~scratch() { hpool_free(ctx); }
	scratch(const scratch &) = delete;
	scratch &operator=(const scratch &) = delete;
};

// Cancels the transaction unless it was committed.
struct transaction {
	struct vrx_context *vrx;
	bool open = true;
	explicit transaction(struct vrx_context *v) : vrx(v) {}
	~transaction()
	{
		if (open)
			vrx_transaction_cancel(vrx);
	}
	transaction(const transaction &) = delete;
	transaction &operator=(const transaction &) = delete;
};

const char *errstring(struct vrx_context *vrx)
{
	const char *e = vrx_errstring(vrx);
	return e != nullptr ? e : "";
}

const char *dn_text(struct vrx_dn *dn)
{
	const char *s = vrx_dn_get_linearized(dn);
	return s != nullptr ? s : "";
}

bool sid_listed(const struct dom_sid *sids, unsigned int count, const struct dom_sid *sid)
{
	for (unsigned int i = 0; i < count; i++)
		if (dom_sid_equal(&sids[i], sid))
			return true;
	return false;
}

// The DN <base>,<container> with name as its one escaped CN value: a name
// holding DN syntax must not name another object or another container.
struct vrx_dn *account_dn(struct vrx_context *vrx, void *mem_ctx, const char *container, const char *name)
{
	struct vrx_dn *base = vrx_get_default_basedn(vrx);
	uint32_t name_len;
	if (base == nullptr || name == nullptr || name[0] == '\0' || !korvi::narrow_to(strlen(name), &name_len))
		return nullptr;
	struct vrx_dn *dn = vrx_dn_copy(mem_ctx, base);
	if (dn == nullptr)
		return nullptr;
	struct vrx_val v = {(uint8_t *)name, name_len};
	if (!vrx_dn_add_child_fmt(dn, "CN=X,%s", container) || vrx_dn_set_component(dn, 0, "CN", v) != VRX_SUCCESS ||
	    !vrx_dn_validate(dn)) {
		hpool_free(dn);
		return nullptr;
	}
	return dn;
}

// Whether an object of that class already carries the name. A search that
// fails is an error of its own, never taken for "no such name": that would
// let a second account of the same name be made.
NTSTATUS name_taken(struct vrx_context *vrx, void *mem_ctx, const char *name, const char *object_class, bool *taken)
{
	static const char *const attrs[] = {"sAMAccountName", nullptr};
	char *escaped = vrx_binary_encode_string(mem_ctx, name);
	if (escaped == nullptr)
		return NT_STATUS_NO_MEMORY;
	struct vrx_result *res = nullptr;
	int ret = dsdb_search(vrx, mem_ctx, &res, nullptr, VRX_SCOPE_SUBTREE, attrs, 0,
	                      "(&(sAMAccountName=%s)(objectclass=%s))", escaped, object_class);
	hpool_free(escaped);
	if (ret != VRX_SUCCESS)
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	*taken = res->count > 0;
	hpool_free(res);
	return NT_STATUS_OK;
}

// The new group's message (DN CN=<name>,CN=Users under the base DN), or
// exists when a group already carries the name.
NTSTATUS group_message(struct vrx_context *vrx, HPOOL_CTX *tmp, const char *name, NTSTATUS exists,
                       struct vrx_message **out)
{
	if (name[0] == '\0')
		return NT_STATUS_INVALID_PARAMETER;
	bool taken = false;
	NTSTATUS status = name_taken(vrx, tmp, name, "group", &taken);
	if (!NT_STATUS_IS_OK(status))
		return status;
	if (taken)
		return exists;
	struct vrx_message *msg = vrx_msg_new(tmp);
	if (msg == nullptr)
		return NT_STATUS_NO_MEMORY;
	msg->dn = account_dn(vrx, msg, "CN=Users", name);
	if (msg->dn == nullptr)
		return NT_STATUS_NO_MEMORY;
	if (vrx_msg_add_string(msg, "sAMAccountName", name) != VRX_SUCCESS ||
	    vrx_msg_add_string(msg, "objectClass", "group") != VRX_SUCCESS)
		return NT_STATUS_NO_MEMORY;
	*out = msg;
	return NT_STATUS_OK;
}

// One object of the walk: its SID appended (unless only_childs) and, when it
// is to be followed, its memberOf values in *found (under tmp). known is the
// SID of the DN's SID component when the caller made the DN of that
// component alone, else NULL.
NTSTATUS expand_dn(struct vrx_context *sam_ctx, HPOOL_CTX *tmp, struct vrx_dn *dn, const struct dom_sid *known,
                   bool only_childs, const char *filter, void *res_sids_ctx, struct dom_sid **res_sids,
                   unsigned int *num_res_sids, struct vrx_message_element **found);

NTSTATUS expand_one(struct vrx_context *sam_ctx, HPOOL_CTX *tmp, const struct vrx_val *dn_val, bool only_childs,
                    const char *filter, void *res_sids_ctx, struct dom_sid **res_sids, unsigned int *num_res_sids,
                    struct vrx_message_element **found)
{
	*found = nullptr;
	struct vrx_dn *dn = vrx_dn_from_vrx_val(tmp, sam_ctx, dn_val);
	if (dn == nullptr || !vrx_dn_validate(dn)) {
		DEBUG(0, ("we failed parsing DN %.*s, so we cannot calculate the group token\n", (int)dn_val->length,
		          (const char *)dn_val->data));
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	return expand_dn(sam_ctx, tmp, dn, nullptr, only_childs, filter, res_sids_ctx, res_sids, num_res_sids, found);
}

// The walk's step for a DN already parsed.
NTSTATUS expand_dn(struct vrx_context *sam_ctx, HPOOL_CTX *tmp, struct vrx_dn *dn, const struct dom_sid *known,
                   bool only_childs, const char *filter, void *res_sids_ctx, struct dom_sid **res_sids,
                   unsigned int *num_res_sids, struct vrx_message_element **found)
{
	static const char *const attrs[] = {"memberOf", nullptr};
	*found = nullptr;
	struct dom_sid sid = {};
	NTSTATUS status = NT_STATUS_OK;
	if (known != nullptr)
		sid = *known;
	else
		status = dsdb_get_extended_dn_sid(dn, &sid, "SID");
	if (NT_STATUS_EQUAL(status, NT_STATUS_OBJECT_NAME_NOT_FOUND))
		return NT_STATUS_OK;
	if (!NT_STATUS_IS_OK(status)) {
		char *text = vrx_dn_get_extended_linearized(tmp, dn, 1);
		DEBUG(0,
		      ("when parsing DN '%s' we failed to parse it's SID component, so we cannot calculate the group "
		       "token: %s\n",
		       text != nullptr ? text : "", nt_errstr(status)));
		return status;
	}
	// A DN made from the SID alone is as minimal as a DN gets already.
	if (known == nullptr && !vrx_dn_minimise(dn))
		return NT_STATUS_INTERNAL_DB_CORRUPTION;

	struct vrx_result *res = nullptr;
	int ret;
	if (only_childs) {
		ret = dsdb_search_dn(sam_ctx, tmp, &res, dn, attrs, DSDB_SEARCH_EXTENDED_DN);
	} else {
		// A SID already collected ends this branch, and with it any loop.
		if (sid_listed(*res_sids, *num_res_sids, &sid))
			return NT_STATUS_OK;
		if (filter != nullptr)
			ret = dsdb_search(sam_ctx, tmp, &res, dn, VRX_SCOPE_BASE, attrs, DSDB_SEARCH_EXTENDED_DN, "%s",
			                  filter);
		else
			ret = dsdb_search(sam_ctx, tmp, &res, dn, VRX_SCOPE_BASE, attrs, DSDB_SEARCH_EXTENDED_DN,
			                  nullptr);
	}
	if (ret == VRX_ERR_NO_SUCH_OBJECT && only_childs) {
		// A SID of another domain is known here by its foreign security
		// principal, whose groups are the ones wanted.
		// "(&(objectClass=foreignSecurityPrincipal)(objectSID=<text>))" as
		// its parse gives it: every logon whose primary group is not stored
		// asks it. The filter borrows the text.
		char sid_text[192];
		int n = dom_sid_string_buf(&sid, sid_text, sizeof(sid_text));
		if (n <= 0 || n >= (int)sizeof(sid_text))
			return NT_STATUS_INVALID_PARAMETER;
		korvi::dsdb::equality_and fsp("objectClass", "foreignSecurityPrincipal", "objectSID", sid_text);
		ret = korvi::dsdb::search_tree(sam_ctx, tmp, &res, vrx_get_default_basedn(sam_ctx), VRX_SCOPE_SUBTREE,
		                               fsp.tree(), attrs, DSDB_SEARCH_EXTENDED_DN);
	}
	if (ret == VRX_ERR_NO_SUCH_OBJECT)
		return NT_STATUS_OK;
	if (ret != VRX_SUCCESS) {
		char *text = vrx_dn_get_extended_linearized(tmp, dn, 1);
		DEBUG(1, ("dsdb_search for %s failed: %s\n", text != nullptr ? text : "", errstring(sam_ctx)));
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	if (res->count != 1)
		return NT_STATUS_OK;

	if (!only_childs) {
		const unsigned n = *num_res_sids;
		KORVI_BOUND(n < INT_MAX); // each SID found is held in memory
		auto *grown = hpool_realloc_array(res_sids_ctx, *res_sids, struct dom_sid, n + 1);
		if (grown == nullptr)
			return NT_STATUS_NO_MEMORY;
		grown[*num_res_sids] = sid;
		*res_sids = grown;
		*num_res_sids += 1;
	}
	*found = vrx_msg_find_element(res->msgs[0], "memberOf");
	return NT_STATUS_OK;
}


// Depth first from dn_val, or from first_dn (a DN made from the SID
// first_sid, not parsed) when given, with a stack of its own: the
// membership graph comes from the database and may nest deeper than the
// call stack would bear. Children are pushed in reverse, so they are
// visited in stored order. The stack and its copies of the values are made
// at the first push: most walks end at their first object. first_dn, when
// given, also takes the first step's search.
NTSTATUS walk_groups(struct vrx_context *sam_ctx, const struct vrx_val *dn_val, struct vrx_dn *first_dn,
                     const struct dom_sid *first_sid, bool only_childs, const char *filter, void *res_sids_ctx,
                     struct dom_sid **res_sids, unsigned int *num_res_sids)
{
	if (*res_sids == nullptr)
		*num_res_sids = 0;
	scratch work;
	unsigned int depth = 0, capacity = 0;
	struct vrx_val *pending = nullptr;
	const struct vrx_val *first_val = first_dn == nullptr ? dn_val : nullptr;
	bool first = true;
	while (depth > 0 || first_dn != nullptr || first_val != nullptr) {
		// A step's context, but the first DN's own when the caller gave it.
		scratch step;
		HPOOL_CTX *step_ctx = first_dn;
		if (step_ctx == nullptr) {
			step.ctx = step_ctx = hpool_new(work.ctx != nullptr ? work.ctx : res_sids_ctx);
			if (step_ctx == nullptr)
				return NT_STATUS_NO_MEMORY;
		}
		struct vrx_message_element *el = nullptr;
		NTSTATUS status;
		if (first_dn != nullptr) {
			status = expand_dn(sam_ctx, step_ctx, first_dn, first_sid, only_childs, filter, res_sids_ctx,
			                   res_sids, num_res_sids, &el);
			first_dn = nullptr;
		} else {
			struct vrx_val value = first_val != nullptr ? *first_val : pending[--depth];
			first_val = nullptr;
			status = expand_one(sam_ctx, step_ctx, &value, first && only_childs, filter, res_sids_ctx,
			                    res_sids, num_res_sids, &el);
		}
		first = false;
		if (!NT_STATUS_IS_OK(status))
			return status;
		for (unsigned int i = el != nullptr ? el->num_values : 0; i > 0; i--) {
			if (work.ctx == nullptr && (work.ctx = hpool_new(res_sids_ctx)) == nullptr)
				return NT_STATUS_NO_MEMORY;
			if (depth == capacity) {
				capacity = capacity != 0 ? capacity * 2 : 8;
				auto *grown = hpool_realloc_array(work.ctx, pending, struct vrx_val, capacity);
				if (grown == nullptr)
					return NT_STATUS_NO_MEMORY;
				pending = grown;
			}
			pending[depth] = vrx_val_dup(work.ctx, &el->values[i - 1]);
			if (pending[depth].data == nullptr)
				return NT_STATUS_NO_MEMORY;
			depth++;
		}
	}
	return NT_STATUS_OK;
}

} // namespace

extern "C" {

KORVI_EXPORT NTSTATUS dsdb_expand_nested_groups(struct vrx_context *sam_ctx, struct vrx_val *dn_val, bool only_childs,
                                                const char *filter, void *res_sids_ctx, struct dom_sid **res_sids,
                                                unsigned int *num_res_sids) noexcept
{
	if (sam_ctx == nullptr) {
		DEBUG(0, ("No SAM available, cannot determine local groups\n"));
		return NT_STATUS_INVALID_SYSTEM_SERVICE;
	}
	if (dn_val == nullptr || res_sids == nullptr || num_res_sids == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	return walk_groups(sam_ctx, dn_val, nullptr, nullptr, only_childs, filter, res_sids_ctx, res_sids,
	                   num_res_sids);
}

KORVI_EXPORT NTSTATUS dsdb_add_user(struct vrx_context *vrx, void *mem_ctx, const char *account_name,
                                    uint32_t acct_flags, const struct dom_sid *forced_sid, struct dom_sid **sid,
                                    struct vrx_dn **dn) noexcept
{
	if (vrx == nullptr || dn == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	scratch tmp(mem_ctx);
	if (tmp.ctx == nullptr)
		return NT_STATUS_NO_MEMORY;
	int ret = vrx_transaction_start(vrx);
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("Failed to start a transaction for user creation: %s\n", errstring(vrx)));
		return NT_STATUS_LOCK_NOT_GRANTED;
	}
	transaction trans(vrx);

	if (account_name == nullptr || account_name[0] == '\0')
		return NT_STATUS_INVALID_PARAMETER;
	bool taken = false;
	NTSTATUS status = name_taken(vrx, tmp.ctx, account_name, "user", &taken);
	if (!NT_STATUS_IS_OK(status))
		return status;
	if (taken)
		return NT_STATUS_USER_EXISTS;
	char *cn_name = hpool_strdup(tmp.ctx, account_name);
	if (cn_name == nullptr)
		return NT_STATUS_NO_MEMORY;
	struct vrx_message *msg = vrx_msg_new(tmp.ctx);
	if (msg == nullptr)
		return NT_STATUS_NO_MEMORY;

	const char *container = nullptr;
	const char *obj_class = nullptr;
	uint32_t user_account_control = 0;
	if (acct_flags == ACB_NORMAL) {
		container = "CN=Users";
		obj_class = "user";
		user_account_control = 0x222;
	} else if (acct_flags == ACB_WSTRUST || acct_flags == ACB_SVRTRUST) {
		size_t len = strlen(cn_name);
		if (cn_name[len - 1] != '$')
			return NT_STATUS_UNSUCCESSFUL;
		cn_name[len - 1] = '\0';
		obj_class = "computer";
		if (acct_flags == ACB_WSTRUST) {
			container = "CN=Computers";
			user_account_control = 0x1022;
		} else {
			container = "OU=Domain Controllers";
			user_account_control = 0x2022;
		}
	} else if (acct_flags == ACB_DOMTRUST) {
		DEBUG(3, ("Invalid account flags specified:  cannot create domain trusts via this interface (must use "
		          "LSA CreateTrustedDomain calls\n"));
		return NT_STATUS_INVALID_PARAMETER;
	} else {
		DEBUG(3, ("Invalid account flags specified 0x%08X, must be exactly one of \nACB_NORMAL (0x%08X) "
		          "ACB_WSTRUST (0x%08X) or ACB_SVRTRUST (0x%08X)\n",
		          acct_flags, ACB_NORMAL, ACB_WSTRUST, ACB_SVRTRUST));
		return NT_STATUS_INVALID_PARAMETER;
	}

	msg->dn = account_dn(vrx, msg, container, cn_name);
	if (msg->dn == nullptr)
		return NT_STATUS_UNSUCCESSFUL;
	if (vrx_msg_add_string(msg, "sAMAccountName", account_name) != VRX_SUCCESS ||
	    vrx_msg_add_string(msg, "objectClass", obj_class) != VRX_SUCCESS ||
	    samdb_msg_add_uint(vrx, tmp.ctx, msg, "userAccountControl", user_account_control) != VRX_SUCCESS)
		return NT_STATUS_NO_MEMORY;
	if (forced_sid != nullptr && samdb_msg_add_dom_sid(vrx, tmp.ctx, msg, "objectSid", forced_sid) != VRX_SUCCESS)
		return NT_STATUS_INTERNAL_ERROR;

	ret = vrx_add(vrx, msg);
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("Failed to create user record %s: %s\n", dn_text(msg->dn), errstring(vrx)));
		switch (ret) {
		case VRX_ERR_ENTRY_ALREADY_EXISTS:
			return NT_STATUS_USER_EXISTS;
		case VRX_ERR_UNWILLING_TO_PERFORM:
		case VRX_ERR_INSUFFICIENT_ACCESS_RIGHTS:
			return NT_STATUS_ACCESS_DENIED;
		default:
			return NT_STATUS_INTERNAL_DB_CORRUPTION;
		}
	}

	static const char *const attrs[] = {"objectSid", "userAccountControl", nullptr};
	struct vrx_message *back = nullptr;
	ret = dsdb_search_one(vrx, tmp.ctx, &back, msg->dn, VRX_SCOPE_BASE, attrs, 0, nullptr);
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("Can't locate the account we just created %s: %s\n", dn_text(msg->dn), errstring(vrx)));
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	struct dom_sid *account_sid = samdb_result_dom_sid(tmp.ctx, back, "objectSid");
	if (account_sid == nullptr) {
		DEBUG(0, ("Apparently we failed to get the objectSid of the just created account record %s\n",
		          dn_text(msg->dn)));
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}

	ret = vrx_transaction_commit(vrx);
	trans.open = false;
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("Failed to commit transaction to add and modify account record %s: %s\n", dn_text(msg->dn),
		          errstring(vrx)));
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	*dn = hpool_steal(mem_ctx, msg->dn);
	if (sid != nullptr)
		*sid = hpool_steal(mem_ctx, account_sid);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS dsdb_add_domain_group(struct vrx_context *vrx, void *mem_ctx, const char *groupname,
                                            struct dom_sid **sid, struct vrx_dn **dn) noexcept
{
	if (vrx == nullptr || sid == nullptr || dn == nullptr || groupname == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	scratch tmp(mem_ctx);
	if (tmp.ctx == nullptr)
		return NT_STATUS_NO_MEMORY;
	struct vrx_message *msg = nullptr;
	NTSTATUS status = group_message(vrx, tmp.ctx, groupname, NT_STATUS_GROUP_EXISTS, &msg);
	if (!NT_STATUS_IS_OK(status))
		return status;

	int ret = vrx_add(vrx, msg);
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("Failed to create group record %s: %s\n", dn_text(msg->dn), errstring(vrx)));
		switch (ret) {
		case VRX_ERR_ENTRY_ALREADY_EXISTS:
			return NT_STATUS_GROUP_EXISTS;
		case VRX_ERR_INSUFFICIENT_ACCESS_RIGHTS:
			return NT_STATUS_ACCESS_DENIED;
		default:
			return NT_STATUS_INTERNAL_DB_CORRUPTION;
		}
	}
	struct dom_sid *group_sid = samdb_search_dom_sid(vrx, tmp.ctx, msg->dn, "objectSid", nullptr);
	if (group_sid == nullptr)
		return NT_STATUS_UNSUCCESSFUL;
	*dn = hpool_steal(mem_ctx, msg->dn);
	*sid = hpool_steal(mem_ctx, group_sid);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS dsdb_add_domain_alias(struct vrx_context *vrx, void *mem_ctx, const char *alias_name,
                                            struct dom_sid **sid, struct vrx_dn **dn) noexcept
{
	if (vrx == nullptr || sid == nullptr || dn == nullptr || alias_name == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	scratch tmp(mem_ctx);
	if (tmp.ctx == nullptr)
		return NT_STATUS_NO_MEMORY;
	if (vrx_transaction_start(vrx) != VRX_SUCCESS) {
		DEBUG(0, ("Failed to start transaction in dsdb_add_domain_alias(): %s\n", errstring(vrx)));
		return NT_STATUS_INTERNAL_ERROR;
	}
	transaction trans(vrx);
	struct vrx_message *msg = nullptr;
	NTSTATUS status = group_message(vrx, tmp.ctx, alias_name, NT_STATUS_ALIAS_EXISTS, &msg);
	if (!NT_STATUS_IS_OK(status))
		return status;
	// Security-enabled (0x80000000) domain-local (0x4) group, stored signed.
	if (samdb_msg_add_int(vrx, tmp.ctx, msg, "groupType", (int32_t)0x80000004U) != VRX_SUCCESS)
		return NT_STATUS_NO_MEMORY;

	int ret = vrx_add(vrx, msg);
	switch (ret) {
	case VRX_SUCCESS:
		break;
	case VRX_ERR_INSUFFICIENT_ACCESS_RIGHTS:
		return NT_STATUS_ACCESS_DENIED;
	case VRX_ERR_ENTRY_ALREADY_EXISTS:
		return NT_STATUS_ALIAS_EXISTS;
	default:
		DEBUG(0, ("Failed to create alias record %s: %s\n", dn_text(msg->dn), errstring(vrx)));
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	struct dom_sid *alias_sid = samdb_search_dom_sid(vrx, tmp.ctx, msg->dn, "objectSid", nullptr);
	if (alias_sid == nullptr)
		return NT_STATUS_UNSUCCESSFUL;
	ret = vrx_transaction_commit(vrx);
	trans.open = false;
	if (ret != VRX_SUCCESS) {
		DEBUG(0, ("Failed to commit transaction in dsdb_add_domain_alias(): %s\n", errstring(vrx)));
		return NT_STATUS_INTERNAL_ERROR;
	}
	*dn = hpool_steal(mem_ctx, msg->dn);
	*sid = hpool_steal(mem_ctx, alias_sid);
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS dsdb_enum_group_mem(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn,
                                          struct dom_sid **members, unsigned int *num_members) noexcept
{
	static const char *const attrs[] = {"member", nullptr};
	if (vrx == nullptr || dn == nullptr || members == nullptr || num_members == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	scratch tmp(mem_ctx);
	if (tmp.ctx == nullptr)
		return NT_STATUS_NO_MEMORY;
	struct vrx_message *msg = nullptr;
	int ret = dsdb_search_one(vrx, tmp.ctx, &msg, dn, VRX_SCOPE_BASE, attrs, DSDB_SEARCH_EXTENDED_DN, nullptr);
	if (ret == VRX_ERR_NO_SUCH_OBJECT)
		return NT_STATUS_OBJECT_NAME_NOT_FOUND;
	if (ret != VRX_SUCCESS) {
		DEBUG(1, ("dsdb_enum_group_mem: dsdb_search for %s failed: %s\n", dn_text(dn), errstring(vrx)));
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	struct vrx_message_element *el = vrx_msg_find_element(msg, "member");
	if (el == nullptr || el->num_values == 0) {
		*members = nullptr;
		*num_members = 0;
		return NT_STATUS_OK;
	}
	auto *sids = hpool_array(mem_ctx, struct dom_sid, el->num_values);
	if (sids == nullptr)
		return NT_STATUS_NO_MEMORY;
	unsigned int count = 0;
	for (unsigned int i = 0; i < el->num_values; i++) {
		const struct vrx_val *v = &el->values[i];
		struct vrx_dn *member = vrx_dn_from_vrx_val(tmp.ctx, vrx, v);
		if (member == nullptr || !vrx_dn_validate(member)) {
			DEBUG(1, ("Could not parse %*.*s as a DN\n", (int)v->length, (int)v->length,
			          (const char *)v->data));
			hpool_free(sids);
			return NT_STATUS_INTERNAL_DB_CORRUPTION;
		}
		NTSTATUS status = dsdb_get_extended_dn_sid(member, &sids[count], "SID");
		if (NT_STATUS_EQUAL(status, NT_STATUS_OBJECT_NAME_NOT_FOUND))
			continue;
		if (!NT_STATUS_IS_OK(status)) {
			char *text = vrx_dn_get_extended_linearized(tmp.ctx, member, 1);
			DEBUG(1, ("When parsing DN '%s' we failed to parse it's SID component, so we cannot fetch the "
			          "membership: %s\n",
			          text != nullptr ? text : "", nt_errstr(status)));
			hpool_free(sids);
			return status;
		}
		count++;
	}
	*members = sids;
	*num_members = count;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS dsdb_lookup_rids(struct vrx_context *vrx, void *mem_ctx, const struct dom_sid *domain_sid,
                                       unsigned int num_rids, const uint32_t *rids, const char **names,
                                       enum lsa_SidType *lsa_attrs) noexcept
{
	static const char *const attrs[] = {"sAMAccountType", "sAMAccountName", nullptr};
	if (vrx == nullptr || domain_sid == nullptr ||
	    (num_rids > 0 && (rids == nullptr || names == nullptr || lsa_attrs == nullptr)))
		return NT_STATUS_INVALID_PARAMETER;
	scratch tmp(mem_ctx);
	if (tmp.ctx == nullptr)
		return NT_STATUS_NO_MEMORY;
	unsigned int mapped = 0;
	for (unsigned int i = 0; i < num_rids; i++) {
		lsa_attrs[i] = SID_NAME_UNKNOWN;
		struct dom_sid *sid = dom_sid_add_rid(tmp.ctx, domain_sid, rids[i]);
		char *sid_text = sid != nullptr ? dom_sid_string(tmp.ctx, sid) : nullptr;
		struct vrx_dn *dn = sid_text != nullptr ? vrx_dn_new_fmt(tmp.ctx, vrx, "<SID=%s>", sid_text) : nullptr;
		if (dn == nullptr)
			return NT_STATUS_NO_MEMORY;
		struct vrx_message *msg = nullptr;
		int ret = dsdb_search_one(vrx, tmp.ctx, &msg, dn, VRX_SCOPE_BASE, attrs, 0, "samAccountName=*");
		if (ret == VRX_ERR_NO_SUCH_OBJECT)
			continue;
		if (ret != VRX_SUCCESS)
			return NT_STATUS_INTERNAL_DB_CORRUPTION;
		const char *name = vrx_msg_find_attr_as_string(msg, "samAccountName", nullptr);
		if (name == nullptr) {
			DEBUG(10, ("no samAccountName\n"));
			continue;
		}
		char *copy = hpool_strdup(names, name);
		if (copy == nullptr)
			return NT_STATUS_NO_MEMORY;
		names[i] = copy;
		uint32_t atype = (uint32_t)vrx_msg_find_attr_as_uint(msg, "samAccountType", 0);
		lsa_attrs[i] = ds_atype_map(atype);
		if (lsa_attrs[i] != SID_NAME_UNKNOWN)
			mapped++;
	}
	if (mapped == 0)
		return NT_STATUS_NONE_MAPPED;
	if (mapped < num_rids)
		return STATUS_SOME_UNMAPPED;
	return NT_STATUS_OK;
}

} // extern "C"

namespace {

// The walk from "<SID=...>" as text, the way every caller's text goes.
NTSTATUS fallback_by_text(struct vrx_context *sam_ctx, const struct dom_sid *sid, bool only_childs, const char *filter,
                          void *res_sids_ctx, struct dom_sid **res_sids, unsigned int *num_res_sids) noexcept
{
	// "<SID=" the text (at most 184 characters for 15 sub-authorities) ">".
	char text[5 + 192 + 2] = "<SID=";
	int n = dom_sid_string_buf(sid, text + 5, 192);
	if (n <= 0 || n >= 192)
		return NT_STATUS_INVALID_PARAMETER;
	text[5 + n] = '>';
	text[6 + n] = '\0';
	struct vrx_val val = {reinterpret_cast<uint8_t *>(text), (uint32_t)(6 + n)};
	return dsdb_expand_nested_groups(sam_ctx, &val, only_childs, filter, res_sids_ctx, res_sids, num_res_sids);
}

} // namespace

namespace korvi::dsdb {

NTSTATUS expand_groups_of_sid(struct vrx_context *sam_ctx, const struct dom_sid *sid, bool only_childs,
                              const char *filter, void *res_sids_ctx, struct dom_sid **res_sids,
                              unsigned int *num_res_sids) noexcept
{
	if (sam_ctx == nullptr || sid == nullptr || res_sids == nullptr || num_res_sids == nullptr ||
	    sid->num_auths < 0 || sid->num_auths > 15) {
		return fallback_by_text(sam_ctx, sid, only_childs, filter, res_sids_ctx, res_sids, num_res_sids);
	}
	// The SID component's value is the SID's wire form, what the component's
	// syntax reads from its text.
	uint8_t wire[8 + 15 * 4];
	if (!sid_linearize(wire, sizeof(wire), sid))
		return fallback_by_text(sam_ctx, sid, only_childs, filter, res_sids_ctx, res_sids, num_res_sids);
	struct vrx_val value = {wire, (uint32_t)(8 + 4 * sid->num_auths)};
	// The DN is the first step's context as well: what that step's searches
	// leave goes with it, freed on every way out.
	struct first_dn {
		struct vrx_dn *dn;
		~first_dn() { hpool_free(dn); }
	} first{vrx_dn_new(res_sids_ctx, sam_ctx, "")};
	struct vrx_dn *dn = first.dn;
	int ret = dn != nullptr ? vrx_dn_set_extended_component(dn, "SID", &value) : VRX_ERR_OPERATIONS_ERROR;
	if (ret == VRX_ERR_INVALID_DN_SYNTAX) {
		// No SID syntax: the text's way, with its own faults.
		return fallback_by_text(sam_ctx, sid, only_childs, filter, res_sids_ctx, res_sids, num_res_sids);
	}
	if (ret != VRX_SUCCESS)
		return NT_STATUS_NO_MEMORY;
	// The SID the component reads back as: its fields, and zeros past its
	// last sub-authority.
	struct dom_sid known;
	sid_copy(&known, sid);
	return walk_groups(sam_ctx, nullptr, dn, &known, only_childs, filter, res_sids_ctx, res_sids, num_res_sids);
}

} // namespace korvi::dsdb
