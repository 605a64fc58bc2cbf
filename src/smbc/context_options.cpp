// Named options of the client context: smbc_option_set and
// smbc_option_get. Names compare exactly; an unknown name is ignored.
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include <korvi/libsmb.h>

#include "smbc/internal.h"

namespace {

const char *const encrypt_level_names[] = {"none", "request", "require"};

void *int_value(intptr_t v) noexcept
{
	return reinterpret_cast<void *>(v);
}

// 1 when the context has connections and every one of them is encrypted.
bool all_encrypted(SMBCCTX *c) noexcept
{
	SMBCSRV *s = c->internal->servers;
	if (s == nullptr)
		return false;
	for (; s != nullptr; s = s->next) {
		if (s->connection == nullptr || !cli_state_is_encryption_on(s->connection))
			return false;
	}
	return true;
}

} // namespace

void smbc_option_set(SMBCCTX *c, char *name, ...) noexcept
{
	if (c == nullptr || c->internal == nullptr || name == nullptr)
		return;
	va_list ap;
	va_start(ap, name);
	if (strcmp(name, "debug_to_stderr") == 0) {
		smbc_setOptionDebugToStderr(c, va_arg(ap, int) != 0);
	} else if (strcmp(name, "full_time_names") == 0) {
		smbc_setOptionFullTimeNames(c, va_arg(ap, int) != 0);
	} else if (strcmp(name, "open_share_mode") == 0) {
		// a mode outside the enumeration is ignored, as an unknown name is:
		// the enumeration cannot hold it
		int mode = va_arg(ap, int);
		if (mode >= SMBC_SHAREMODE_DENY_DOS && mode <= SMBC_SHAREMODE_DENY_FCB)
			smbc_setOptionOpenShareMode(c, smbc_share_mode(mode));
	} else if (strcmp(name, "auth_function") == 0) {
		smbc_setFunctionAuthDataWithContext(c, va_arg(ap, smbc_get_auth_data_with_context_fn));
	} else if (strcmp(name, "user_data") == 0) {
		smbc_setOptionUserData(c, va_arg(ap, void *));
	} else if (strcmp(name, "smb_encrypt_level") == 0) {
		const char *level = va_arg(ap, const char *);
		static const smbc_smb_encrypt_level encrypt_levels[3] = {
		        SMBC_ENCRYPTLEVEL_NONE, SMBC_ENCRYPTLEVEL_REQUEST, SMBC_ENCRYPTLEVEL_REQUIRE};
		for (int i = 0; i < 3; i++) {
			if (level != nullptr && strcmp(level, encrypt_level_names[i]) == 0)
				smbc_setOptionSmbEncryptionLevel(c, encrypt_levels[i]);
		}
	} else if (strcmp(name, "browse_max_lmb_count") == 0) {
		smbc_setOptionBrowseMaxLmbCount(c, va_arg(ap, int));
	} else if (strcmp(name, "urlencode_readdir_entries") == 0) {
		smbc_setOptionUrlEncodeReaddirEntries(c, va_arg(ap, int) != 0);
	} else if (strcmp(name, "one_share_per_server") == 0) {
		smbc_setOptionOneSharePerServer(c, va_arg(ap, int) != 0);
	} else if (strcmp(name, "use_kerberos") == 0) {
		smbc_setOptionUseKerberos(c, va_arg(ap, int) != 0);
	} else if (strcmp(name, "fallback_after_kerberos") == 0) {
		smbc_setOptionFallbackAfterKerberos(c, va_arg(ap, int) != 0);
	} else if (strcmp(name, "use_ccache") == 0) {
		smbc_setOptionUseCCache(c, va_arg(ap, int) != 0);
	} else if (strcmp(name, "no_auto_anonymous_login") == 0) {
		smbc_setOptionNoAutoAnonymousLogin(c, va_arg(ap, int) != 0);
	}
	va_end(ap);
}

void *smbc_option_get(SMBCCTX *c, char *name) noexcept
{
	if (c == nullptr || c->internal == nullptr || name == nullptr)
		return nullptr;
	if (strcmp(name, "debug_stderr") == 0)
		return int_value(smbc_getOptionDebugToStderr(c));
	if (strcmp(name, "full_time_names") == 0)
		return int_value(smbc_getOptionFullTimeNames(c));
	if (strcmp(name, "open_share_mode") == 0)
		return int_value(smbc_getOptionOpenShareMode(c));
	if (strcmp(name, "auth_function") == 0)
		return reinterpret_cast<void *>(smbc_getFunctionAuthDataWithContext(c));
	if (strcmp(name, "user_data") == 0)
		return smbc_getOptionUserData(c);
	if (strcmp(name, "smb_encrypt_level") == 0) {
		int level = smbc_getOptionSmbEncryptionLevel(c);
		return level >= 0 && level < 3 ? const_cast<char *>(encrypt_level_names[level]) : nullptr;
	}
	if (strcmp(name, "smb_encrypt_on") == 0)
		return int_value(all_encrypted(c));
	if (strcmp(name, "browse_max_lmb_count") == 0)
		return int_value(smbc_getOptionBrowseMaxLmbCount(c));
	if (strcmp(name, "urlencode_readdir_entries") == 0)
		return int_value(smbc_getOptionUrlEncodeReaddirEntries(c));
	if (strcmp(name, "one_share_per_server") == 0)
		return int_value(smbc_getOptionOneSharePerServer(c));
	if (strcmp(name, "use_kerberos") == 0)
		return int_value(smbc_getOptionUseKerberos(c));
	if (strcmp(name, "fallback_after_kerberos") == 0)
		return int_value(smbc_getOptionFallbackAfterKerberos(c));
	if (strcmp(name, "use_ccache") == 0)
		return int_value(smbc_getOptionUseCCache(c));
	if (strcmp(name, "no_auto_anonymous_login") == 0)
		return int_value(smbc_getOptionNoAutoAnonymousLogin(c));
	return nullptr;
}
