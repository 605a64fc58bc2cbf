// The privilege table (id, token mask bit, name, display name), the logon
// rights, lookups both ways, privilege sets, and the token-level tests.
#include <korvi/security.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <strings.h>

#include "os/enum_range.h"

namespace {

struct privilege_row {
	enum sec_privilege luid;
	uint64_t privilege_mask;
	const char *name;
	const char *description;
};

// the order is that of every listing and of the index functions
constexpr privilege_row privs[] = {
        {SEC_PRIV_MACHINE_ACCOUNT, SEC_PRIV_MACHINE_ACCOUNT_BIT, "SeMachineAccountPrivilege", "Add machines to domain"},
        {SEC_PRIV_TAKE_OWNERSHIP, SEC_PRIV_TAKE_OWNERSHIP_BIT, "SeTakeOwnershipPrivilege", "Take ownership of files or other objects"},
        {SEC_PRIV_BACKUP, SEC_PRIV_BACKUP_BIT, "SeBackupPrivilege", "Back up files and directories"},
        {SEC_PRIV_RESTORE, SEC_PRIV_RESTORE_BIT, "SeRestorePrivilege", "Restore files and directories"},
        {SEC_PRIV_REMOTE_SHUTDOWN, SEC_PRIV_REMOTE_SHUTDOWN_BIT, "SeRemoteShutdownPrivilege", "Force shutdown from a remote system"},
        {SEC_PRIV_PRINT_OPERATOR, SEC_PRIV_PRINT_OPERATOR_BIT, "SePrintOperatorPrivilege", "Manage printers"},
        {SEC_PRIV_ADD_USERS, SEC_PRIV_ADD_USERS_BIT, "SeAddUsersPrivilege", "Add users and groups to the domain"},
        {SEC_PRIV_DISK_OPERATOR, SEC_PRIV_DISK_OPERATOR_BIT, "SeDiskOperatorPrivilege", "Manage disk shares"},
        {SEC_PRIV_SECURITY, SEC_PRIV_SECURITY_BIT, "SeSecurityPrivilege", "System security"},
        {SEC_PRIV_SYSTEMTIME, SEC_PRIV_SYSTEMTIME_BIT, "SeSystemtimePrivilege", "Set the system clock"},
        {SEC_PRIV_SHUTDOWN, SEC_PRIV_SHUTDOWN_BIT, "SeShutdownPrivilege", "Shutdown the system"},
        {SEC_PRIV_DEBUG, SEC_PRIV_DEBUG_BIT, "SeDebugPrivilege", "Debug processes"},
        {SEC_PRIV_SYSTEM_ENVIRONMENT, SEC_PRIV_SYSTEM_ENVIRONMENT_BIT, "SeSystemEnvironmentPrivilege", "Modify system environment"},
        {SEC_PRIV_SYSTEM_PROFILE, SEC_PRIV_SYSTEM_PROFILE_BIT, "SeSystemProfilePrivilege", "Profile the system"},
        {SEC_PRIV_PROFILE_SINGLE_PROCESS, SEC_PRIV_PROFILE_SINGLE_PROCESS_BIT, "SeProfileSingleProcessPrivilege", "Profile one process"},
        {SEC_PRIV_INCREASE_BASE_PRIORITY, SEC_PRIV_INCREASE_BASE_PRIORITY_BIT, "SeIncreaseBasePriorityPrivilege", "Increase base priority"},
        {SEC_PRIV_LOAD_DRIVER, SEC_PRIV_LOAD_DRIVER_BIT, "SeLoadDriverPrivilege", "Load drivers"},
        {SEC_PRIV_CREATE_PAGEFILE, SEC_PRIV_CREATE_PAGEFILE_BIT, "SeCreatePagefilePrivilege", "Create page files"},
        {SEC_PRIV_INCREASE_QUOTA, SEC_PRIV_INCREASE_QUOTA_BIT, "SeIncreaseQuotaPrivilege", "Increase quota"},
        {SEC_PRIV_CHANGE_NOTIFY, SEC_PRIV_CHANGE_NOTIFY_BIT, "SeChangeNotifyPrivilege", "Register for change notify"},
        {SEC_PRIV_UNDOCK, SEC_PRIV_UNDOCK_BIT, "SeUndockPrivilege", "Undock devices"},
        {SEC_PRIV_MANAGE_VOLUME, SEC_PRIV_MANAGE_VOLUME_BIT, "SeManageVolumePrivilege", "Manage system volumes"},
        {SEC_PRIV_IMPERSONATE, SEC_PRIV_IMPERSONATE_BIT, "SeImpersonatePrivilege", "Impersonate users"},
        {SEC_PRIV_CREATE_GLOBAL, SEC_PRIV_CREATE_GLOBAL_BIT, "SeCreateGlobalPrivilege", "Create global"},
        {SEC_PRIV_ENABLE_DELEGATION, SEC_PRIV_ENABLE_DELEGATION_BIT, "SeEnableDelegationPrivilege", "Enable Delegation"},
};

struct right_row {
	uint32_t right_mask;
	const char *name;
	const char *description;
};

constexpr right_row rights[] = {
        {LSA_POLICY_MODE_INTERACTIVE, "SeInteractiveLogonRight", "Interactive logon"},
        {LSA_POLICY_MODE_NETWORK, "SeNetworkLogonRight", "Network logon"},
        {LSA_POLICY_MODE_REMOTE_INTERACTIVE, "SeRemoteInteractiveLogonRight", "Remote Interactive logon"},
};

constexpr int num_privs = (int)(sizeof(privs) / sizeof(privs[0]));

// By the number itself: a peer's LUID may name no privilege of the
// enumeration, and is never made one.
uint64_t mask_of_luid(uint32_t luid)
{
	for (const auto &p : privs) {
		if (p.luid == luid) {
			return p.privilege_mask;
		}
	}
	return 0;
}

} // namespace

uint64_t sec_privilege_mask(enum sec_privilege privilege) noexcept
{
	return mask_of_luid((uint32_t)korvi::enum_raw(privilege));
}

void se_priv_put_all_privileges(uint64_t *privilege_mask) noexcept
{
	if (privilege_mask == nullptr) {
		return;
	}
	*privilege_mask = 0;
	for (const auto &p : privs) {
		*privilege_mask |= p.privilege_mask;
	}
}

bool se_priv_from_name(const char *name, uint64_t *privilege_mask) noexcept
{
	if (name == nullptr || privilege_mask == nullptr) {
		return false;
	}
	for (const auto &p : privs) {
		if (strequal_m(p.name, name)) {
			*privilege_mask = p.privilege_mask;
			return true;
		}
	}
	return false;
}

const char *get_privilege_dispname(const char *name) noexcept
{
	if (name == nullptr) {
		return nullptr;
	}
	for (const auto &p : privs) {
		if (strequal_m(p.name, name)) {
			return p.description;
		}
	}
	return nullptr;
}

int num_privileges_in_short_list(void) noexcept
{
	return 9;
}

bool se_priv_to_privilege_set(struct privilege_set *set, uint64_t privilege_mask) noexcept
{
	if (set == nullptr) {
		return false;
	}
	if (set->set == nullptr) {
		set->count = 0; // a count beside no array holds nothing
	}
	for (const auto &p : privs) {
		if ((privilege_mask & p.privilege_mask) == 0) {
			continue;
		}
		auto *grown =
		        hpool_realloc_array(set->mem_ctx, set->set, struct lsa_LUIDAttribute, (size_t)set->count + 1);
		if (grown == nullptr) {
			DEBUG(0, ("privilege_set_add: failed to allocate memory!\n"));
			return false;
		}
		set->set = grown;
		set->set[set->count].luid.low = p.luid;
		set->set[set->count].luid.high = 0;
		set->set[set->count].attribute = 0;
		set->count++;
	}
	return true;
}

bool privilege_set_to_se_priv(uint64_t *privilege_mask, const struct lsa_PrivilegeSet *privset) noexcept
{
	if (privilege_mask == nullptr || privset == nullptr) {
		return false;
	}
	*privilege_mask = 0;
	for (uint32_t i = 0; privset->set != nullptr && i < privset->count; i++) {
		if (privset->set[i].luid.high != 0) {
			return false;
		}
		*privilege_mask |= mask_of_luid(privset->set[i].luid.low);
	}
	return true;
}

const char *sec_privilege_name(enum sec_privilege privilege) noexcept
{
	for (const auto &p : privs) {
		if (p.luid == (uint32_t)korvi::enum_raw(privilege)) {
			return p.name;
		}
	}
	return nullptr;
}

const char *sec_privilege_display_name(enum sec_privilege privilege, uint16_t *language) noexcept
{
	(void)language;
	for (const auto &p : privs) {
		if (p.luid == (uint32_t)korvi::enum_raw(privilege)) {
			return p.description;
		}
	}
	return nullptr;
}

enum sec_privilege sec_privilege_id(const char *name) noexcept
{
	if (name == nullptr) {
		return SEC_PRIV_INVALID;
	}
	for (const auto &p : privs) {
		if (strcasecmp(p.name, name) == 0) {
			return p.luid;
		}
	}
	return SEC_PRIV_INVALID;
}

uint32_t sec_right_bit(const char *name) noexcept
{
	if (name == nullptr) {
		return 0;
	}
	for (const auto &r : rights) {
		if (strcasecmp(r.name, name) == 0) {
			return r.right_mask;
		}
	}
	return 0;
}

enum sec_privilege sec_privilege_from_index(int idx) noexcept
{
	return (idx >= 0 && idx < num_privs) ? privs[idx].luid : SEC_PRIV_INVALID;
}

const char *sec_privilege_name_from_index(int idx) noexcept
{
	return (idx >= 0 && idx < num_privs) ? privs[idx].name : nullptr;
}

bool security_token_has_privilege(const struct security_token *token, enum sec_privilege privilege) noexcept
{
	if (!korvi::enum_in(privilege, SEC_PRIV_INVALID, SEC_PRIV_DISK_OPERATOR)) {
		return false;
	}
	if (token == nullptr) {
		return false;
	}
	uint64_t mask = sec_privilege_mask(privilege);
	return mask != 0 && (token->privilege_mask & mask) != 0;
}

bool security_token_system_privilege(const struct security_token *token) noexcept
{
	return token != nullptr && token->privilege_mask == UINT64_MAX;
}

void security_token_set_privilege(struct security_token *token, enum sec_privilege privilege) noexcept
{
	if (!korvi::enum_in(privilege, SEC_PRIV_INVALID, SEC_PRIV_DISK_OPERATOR)) {
		return;
	}
	if (token != nullptr) {
		token->privilege_mask |= sec_privilege_mask(privilege);
	}
}

void security_token_set_right_bit(struct security_token *token, uint32_t right_bit) noexcept
{
	if (token != nullptr) {
		token->rights_mask |= right_bit;
	}
}

void security_token_debug_privileges(int dbg_class, int dbg_lev, const struct security_token *token) noexcept
{
	if (token == nullptr || !CHECK_DEBUGLVLC(dbg_class, dbg_lev)) {
		return;
	}
	dbgtext(" Privileges (0x%16llX):\n", (unsigned long long)token->privilege_mask);
	if (token->privilege_mask != 0) {
		unsigned long n = 0;
		for (const auto &p : privs) {
			if (token->privilege_mask & p.privilege_mask) {
				dbgtext("  Privilege[%3lu]: %s\n", n++, p.name);
			}
		}
	}
	dbgtext(" Rights (0x%16lX):\n", (unsigned long)token->rights_mask);
	if (token->rights_mask != 0) {
		unsigned long n = 0;
		for (const auto &r : rights) {
			if (token->rights_mask & r.right_mask) {
				dbgtext("  Right[%3lu]: %s\n", n++, r.name);
			}
		}
	}
}
