// Bringing the registry into a known state before keys are opened, and the
// token the configuration API works with on its own behalf.
#include <korvi/debug.h>
#include <korvi/registry.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include "registry/registry_internal.h"

namespace {

WERROR registry_init_common()
{
	WERROR werr = regdb_init();
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, ("Failed to initialize the registry: %s\n", win_errstr(werr)));
		return werr;
	}
	werr = reghook_cache_init();
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, ("Failed to initialize the reghook cache: %s\n", win_errstr(werr)));
		return werr;
	}
	werr = init_registry_data();
	if (!W_ERROR_IS_OK(werr)) {
		DEBUG(0, ("Failed to initialize data in registry!\n"));
	}
	return werr;
}

} // namespace

WERROR registry_init_basic(void) noexcept
{
	DEBUG(10, ("registry_init_basic called\n"));
	WERROR werr = registry_init_common();
	regdb_close();
	return werr;
}

WERROR registry_init_smbconf(const char *keyname) noexcept
{
	DEBUG(10, ("registry_init_smbconf called\n"));
	if (keyname == nullptr) {
		DEBUG(10, ("registry_init_smbconf: defaulting to key '%s'\n", KEY_SMBCONF));
		keyname = KEY_SMBCONF;
	}
	// The back-end is registered for this path: one outside every hive
	// would name the database's own records.
	if (!korvi::registry::path_in_hive(keyname)) {
		return WERR_INVALID_PARAM;
	}
	WERROR werr = registry_init_common();
	if (W_ERROR_IS_OK(werr)) {
		werr = init_registry_key(keyname);
		if (!W_ERROR_IS_OK(werr)) {
			DEBUG(1, ("Failed to initialize registry key '%s': %s\n", keyname, win_errstr(werr)));
		}
	}
	if (W_ERROR_IS_OK(werr)) {
		werr = reghook_cache_add(keyname, &smbconf_reg_ops);
		if (!W_ERROR_IS_OK(werr)) {
			DEBUG(1, ("Failed to add smbconf reghooks to reghook cache: %s\n", win_errstr(werr)));
		}
	}
	regdb_close();
	return werr;
}

NTSTATUS registry_create_admin_token(HPOOL_CTX *mem_ctx, struct security_token **ptoken) noexcept
{
	if (ptoken == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	auto *token = hpool_zero(mem_ctx, struct security_token);
	if (token == nullptr) {
		DEBUG(1, ("hpool failed\n"));
		return NT_STATUS_NO_MEMORY;
	}
	security_token_set_privilege(token, SEC_PRIV_DISK_OPERATOR);
	NTSTATUS status = add_sid_to_array(token, &global_sid_Builtin_Administrators, &token->sids, &token->num_sids);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("Error adding builtin administrators sid to fake token.\n"));
		hpool_free(token);
		return status;
	}
	*ptoken = token;
	return NT_STATUS_OK;
}
