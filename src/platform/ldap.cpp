// LDAP debug routing and value escaping.
#include <korvi/platform_ldap.h>

#include <korvi/debug.h>

#include "platform/hooks.h"
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <lber.h>
#include <ldap.h>

namespace {

void korvi_ldap_log_print_fn(const char *ldap_dbg_str)
{
	int threshold = korvi::platform::ldap_debug_threshold();
	if (threshold > MAX_DEBUG_LEVEL || !CHECK_DEBUGLVL(threshold)) {
		return;
	}
	DEBUG(threshold, ("[LDAP] %s", ldap_dbg_str));
}

} // namespace

KORVI_EXPORT void init_ldap_debugging(void) noexcept
{
	int ldap_debug_level = korvi::platform::ldap_debug_level();
	if (ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &ldap_debug_level) != LDAP_OPT_SUCCESS) {
		DEBUG(10, ("Error setting LDAP debug level.\n"));
	}
	if (ldap_debug_level == 0) {
		return;
	}
	if (ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, (const void *)korvi_ldap_log_print_fn) != LBER_OPT_SUCCESS) {
		DEBUG(10, ("Error setting LBER log print function.\n"));
	}
}

KORVI_EXPORT char *escape_ldap_string(HPOOL_CTX *mem_ctx, const char *s) noexcept
{
	size_t len = strlen(s) + 1;
	char *output = (char *)_hpool_array(mem_ctx, 1, len, "char");
	if (output == nullptr) {
		return nullptr;
	}
	size_t i = 0;
	for (; *s != '\0'; s++) {
		const char *sub = nullptr;
		switch (*s) {
		case '*':
			sub = "\\2a";
			break;
		case '(':
			sub = "\\28";
			break;
		case ')':
			sub = "\\29";
			break;
		case '\\':
			sub = "\\5c";
			break;
		default:
			break;
		}
		if (sub == nullptr) {
			output[i++] = *s;
			continue;
		}
		// the escaped text's size so far, in memory
		KORVI_BOUND(len <= PTRDIFF_MAX);
		char *grown = (char *)_hpool_realloc_array(mem_ctx, output, 1, len + 3, "char");
		if (grown == nullptr) {
			hpool_free(output);
			return nullptr;
		}
		output = grown;
		len += 3;
		memcpy(output + i, sub, 3);
		i += 3;
	}
	output[i] = '\0';
	return output;
}

KORVI_EXPORT char *escape_rdn_val_string_alloc(const char *s) noexcept
{
	size_t slen = strlen(s);
	char *output = (char *)korvi::sys_malloc(2 * slen + 1);
	if (output == nullptr) {
		return nullptr;
	}
	char *p = output;
	for (size_t i = 0; i < slen; i++) {
		char c = s[i];
		// A blank at either end would be dropped by a DN parser.
		bool edge_blank = c == ' ' && (i == 0 || i == slen - 1);
		if (edge_blank || strchr(",=+<>#;\\\"", c) != nullptr) {
			*p++ = '\\';
		}
		*p++ = c;
	}
	*p = '\0';
	size_t used = (size_t)(p - output);
	KORVI_BOUND(used <= PTRDIFF_MAX);
	char *shrunk = (char *)korvi::sys_realloc(output, used + 1);
	if (shrunk == nullptr) {
		free(output);
		return nullptr;
	}
	return shrunk;
}
