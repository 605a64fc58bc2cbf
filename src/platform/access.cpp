// Host access decisions for the kx3 daemons' "hosts allow"/"hosts deny".
#include <korvi/platform_access.h>

#include <korvi/debug.h>
#include <korvi/platform_iface.h>
#include <korvi/platform_wildcard.h>
#include <korvi/util_general.h>
#include <korvi/util_net.h>
#include <korvi/util_string.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

namespace {

bool masked_match(const char *tok, const char *slash, const char *s)
{
	struct sockaddr_storage ss_mask, ss_tok, ss_host;
	if (!interpret_string_addr(&ss_host, s, 0)) {
		return false;
	}
	char *tok_copy = nullptr;
	if (*tok == '[') {
		// "[address]/mask": the address between the brackets.
		if (slash <= tok + 1 || slash[-1] != ']') {
			return false;
		}
		// slash is at least tok + 2 here, so the length is not negative. In "[::1]/64" slash is at
		// index 5, which gives 3 for "::1".
		size_t len = 0;
		if (!korvi::narrow_to(slash - tok - 2, &len)) {
			return false;
		}
		tok_copy = korvi::sys_strndup(tok + 1, len);
	} else {
		size_t len = 0;
		if (!korvi::narrow_to(slash - tok, &len)) {
			return false;
		}
		tok_copy = korvi::sys_strndup(tok, len);
	}
	if (tok_copy == nullptr) {
		return false;
	}
	bool ok = interpret_string_addr(&ss_tok, tok_copy, 0);
	free(tok_copy);
	if (!ok) {
		return false;
	}
	const char *mask = slash + 1;
	if (strlen(mask) > 2) {
		if (!interpret_string_addr(&ss_mask, mask, 0)) {
			return false;
		}
	} else {
		char *endp = nullptr;
		unsigned long val = strtoul(mask, &endp, 0);
		if (endp == mask || *endp != '\0') {
			return false;
		}
		if (!make_netmask(&ss_mask, &ss_tok, val)) {
			return false;
		}
	}
	return same_net((struct sockaddr *)&ss_host, (struct sockaddr *)&ss_tok, (struct sockaddr *)&ss_mask);
}

// The forms are tried in a fixed order, and several return at once, so a token starting with '.'
// or '@' is never treated as a wildcard.
bool string_match(const char *tok, const char *s)
{
	size_t tok_len = strlen(tok);
	size_t str_len = strlen(s);
	const char *cut;
	if (tok[0] == '.') {
		// A suffix has to be shorter than the name: ".example.com" matches "pc.example.com" but
		// not "example.com".
		return str_len > tok_len && strcasecmp(tok, s + str_len - tok_len) == 0;
	}
	if (tok[0] == '@') {
		DEBUG(0, ("access: netgroup support is not configured\n"));
		return false;
	}
	if (strcasecmp(tok, "ALL") == 0 || strcasecmp(tok, "FAIL") == 0) {
		return true;
	}
	if (strcasecmp(tok, "LOCAL") == 0) {
		return strchr(s, '.') == nullptr && strcasecmp(s, "unknown") != 0;
	}
	if (strcasecmp(tok, s) == 0) {
		return true;
	}
	if (tok_len > 0 && tok[tok_len - 1] == '.') {
		return strncmp(tok, s, tok_len) == 0;
	}
	if ((cut = strchr(tok, '/')) != nullptr) {
		// The mask is tried when the client text could be an address of the token's kind. A token
		// with '/' ends here either way and does not reach the wildcard match.
		if ((isdigit((unsigned char)*s) && strchr(tok, '.') != nullptr) ||
		    (tok[0] == '[' && cut > tok && cut[-1] == ']') ||
		    ((isxdigit((unsigned char)*s) || *s == ':') && strchr(tok, ':') != nullptr)) {
			return masked_match(tok, cut, s);
		}
		return false;
	}
	if (strchr(tok, '*') != nullptr || strchr(tok, '?') != nullptr) {
		return unix_wild_match(tok, s);
	}
	return false;
}

const char *strip_mapped(const char *s)
{
	return strncasecmp(s, "::ffff:", 7) == 0 ? s + 7 : s;
}

bool list_empty(const char **list)
{
	return list == nullptr || list[0] == nullptr;
}

bool allow_access_internal(const char **deny_list, const char **allow_list, const char *cname, const char *caddr)
{
	struct access_client client = {cname, caddr};
	if (strcmp(caddr, "127.0.0.1") == 0 || strcmp(caddr, "::1") == 0) {
		// Loopback is refused only when explicitly denied and not allowed.
		if (list_match(deny_list, &client, client_match) &&
		    (list_empty(allow_list) || !list_match(allow_list, &client, client_match))) {
			return false;
		}
		return true;
	}
	if (list_empty(allow_list) && list_empty(deny_list)) {
		return true;
	}
	// With an allow list alone, a client that is not listed is refused.
	if (list_empty(deny_list)) {
		return list_match(allow_list, &client, client_match);
	}
	if (list_empty(allow_list)) {
		return !list_match(deny_list, &client, client_match);
	}
	// With both lists allow is asked first, so a client on both gets in, and so does one on
	// neither.
	if (list_match(allow_list, &client, client_match)) {
		return true;
	}
	if (list_match(deny_list, &client, client_match)) {
		return false;
	}
	return true;
}

} // namespace

KORVI_EXPORT bool list_match(const char **list, const void *item, bool (*match_fn)(const char *, const void *)) noexcept
{
	if (list == nullptr) {
		return false;
	}
	bool match = false;
	for (; *list != nullptr; list++) {
		if (strcasecmp(*list, "EXCEPT") == 0) {
			break;
		}
		if ((match = match_fn(*list, item))) {
			break;
		}
	}
	if (!match) {
		return false;
	}
	while (*list != nullptr && strcasecmp(*list, "EXCEPT") != 0) {
		list++;
	}
	for (; *list != nullptr; list++) {
		if (match_fn(*list, item)) {
			return false;
		}
	}
	return true;
}

// item must point to an access_client. The address is tried first, with the mapped prefix removed
// on both sides, and then the name if there is one; either is enough, in allow and deny lists
// alike.
KORVI_EXPORT bool client_match(const char *tok, const void *item) noexcept
{
	const auto *client = (const struct access_client *)item;
	const char *addr = strip_mapped(client->addr);
	const char *tok_addr = strip_mapped(tok);
	if (string_match(tok_addr, addr)) {
		return true;
	}
	if (client->name != nullptr && client->name[0] != '\0') {
		return string_match(tok, client->name);
	}
	return false;
}

KORVI_EXPORT bool allow_access(const char **deny_list, const char **allow_list, const char *cname,
                               const char *caddr) noexcept
{
	// Null becomes an empty string, since allow_access_internal compares caddr without a null
	// test. An empty address is not loopback and goes through the lists.
	char *nc_cname = smb_xstrdup(cname != nullptr ? cname : "");
	char *nc_caddr = smb_xstrdup(caddr != nullptr ? caddr : "");
	bool ret = allow_access_internal(deny_list, allow_list, nc_cname, nc_caddr);
	if (ret) {
		DEBUG(3, ("%s connection from %s (%s)\n", "Allowed", nc_cname, nc_caddr));
	} else {
		DEBUG(0, ("%s connection from %s (%s)\n", "Denied", nc_cname, nc_caddr));
	}
	free(nc_cname);
	free(nc_caddr);
	return ret;
}
