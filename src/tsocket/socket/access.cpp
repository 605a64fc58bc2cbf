// Host access lists: allow and deny lists of tokens applied to a client's
// address text and, where needed, its host name.

#include <korvi/socket.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <korvi/debug.h>
#include <korvi/util_net.h>

namespace {

struct client {
	const char *name;
	const char *addr;
};

bool list_empty(const char **list)
{
	return list == nullptr || list[0] == nullptr;
}

// A dotted address or a host name's first IPv4 address, in network order;
// empty when the text does not resolve (every address value is valid).
std::optional<uint32_t> interpret_ipv4(const char *text)
{
	struct in_addr ip;
	if (inet_pton(AF_INET, text, &ip) == 1)
		return ip.s_addr;
	struct addrinfo hints = {};
	hints.ai_family = AF_INET;
	struct addrinfo *res = nullptr;
	if (getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr)
		return std::nullopt;
	uint32_t v = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
	freeaddrinfo(res);
	return v;
}

// Whether address s lies in the net/mask token tok (slash points at its
// "/"), the mask a dotted one or a prefix length of 0..32. A token that
// does not parse matches nothing (logged). Host names, in s or the net
// part, are looked up, blocking.
bool masked_match(const char *tok, const char *slash, const char *s)
{
	std::optional<uint32_t> client = interpret_ipv4(s);
	if (!client)
		return false;

	std::string_view net_text(tok, static_cast<size_t>(slash - tok));
	char net_buf[256];
	if (net_text.size() >= sizeof(net_buf)) {
		DEBUG(0, ("access: bad net/mask access control: %s\n", tok));
		return false;
	}
	memcpy(net_buf, net_text.data(), net_text.size());
	net_buf[net_text.size()] = '\0';
	std::optional<uint32_t> net = interpret_ipv4(net_buf);

	const char *mask_text = slash + 1;
	std::optional<uint32_t> mask;
	if (strlen(mask_text) > 2) {
		mask = interpret_ipv4(mask_text);
	} else {
		int bits = atoi(mask_text);
		// a prefix beyond 0..32 names no mask: the token is unusable
		if (bits >= 0 && bits <= 32)
			mask = bits == 0 ? 0U : htonl(0xffffffffU << (32 - bits));
	}
	if (!net || !mask) {
		DEBUG(0, ("access: bad net/mask access control: %s\n", tok));
		return false;
	}
	return ((*client ^ *net) & *mask) == 0;
}

// One token of a hosts allow/deny list against s, an address or a host
// name: ".suffix", "prefix.", net/mask, ALL, LOCAL or the name itself. A
// token with a wildcard matches nothing and hands its character back in
// *invalid_char for the caller to report; netgroups ("@") never match.
bool string_match(const char *tok, const char *s, char *invalid_char)
{
	size_t tok_len = strlen(tok);
	size_t str_len = strlen(s);

	if (tok[0] == '.')
		return str_len > tok_len && strcasecmp(tok, s + str_len - tok_len) == 0;
	if (tok[0] == '@') {
		DEBUG(0, ("access: netgroup support is not available\n"));
		return false;
	}
	if (strcmp(tok, "ALL") == 0 || strcmp(tok, "FAIL") == 0)
		return true;
	if (strcmp(tok, "LOCAL") == 0)
		return strchr(s, '.') == nullptr && strcasecmp(s, "unknown") != 0;
	if (strcasecmp(tok, s) == 0)
		return true;
	if (tok_len > 0 && tok[tok_len - 1] == '.')
		return strncmp(tok, s, tok_len) == 0;
	const char *slash = strchr(tok, '/');
	if (slash != nullptr)
		return isdigit(static_cast<unsigned char>(s[0])) && masked_match(tok, slash, s);
	if (strchr(tok, '*') != nullptr)
		*invalid_char = '*';
	else if (strchr(tok, '?') != nullptr)
		*invalid_char = '?';
	return false;
}

void report_invalid(char invalid_char, const char *tok)
{
	DEBUG(0, ("client_match: address match failing due to invalid character '%c' found in "
	          "token '%s' in an allow/deny hosts line.\n",
	          invalid_char, tok));
}

bool client_match(const char *tok, const client *c)
{
	char invalid_char = '\0';
	bool match = string_match(tok, c->addr, &invalid_char);
	if (!match) {
		if (invalid_char != '\0')
			report_invalid(invalid_char, tok);
		if (c->name[0] != '\0') {
			invalid_char = '\0';
			match = string_match(tok, c->name, &invalid_char);
		}
		if (!match && invalid_char != '\0')
			report_invalid(invalid_char, tok);
	}
	return match;
}

bool list_match(const char **list, const client *c)
{
	if (list_empty(list))
		return false;
	size_t i = 0;
	bool match = false;
	for (; list[i] != nullptr && strcmp(list[i], "EXCEPT") != 0; i++) {
		if (client_match(list[i], c)) {
			match = true;
			break;
		}
	}
	if (!match)
		return false;
	while (list[i] != nullptr && strcmp(list[i], "EXCEPT") != 0)
		i++;
	for (; list[i] != nullptr; i++) {
		if (client_match(list[i], c))
			return false;
	}
	return true;
}

// With no lists everyone is let in; with one, that one decides; with both,
// the allow list wins and a client named in neither is let in. 127.0.0.1
// is let in unless the deny list names it and the allow list does not.
bool allow_access_internal(const char **deny_list, const char **allow_list, const client *c)
{
	if (strcmp(c->addr, "127.0.0.1") == 0) {
		if (list_match(deny_list, c) && !list_match(allow_list, c))
			return false;
		return true;
	}
	if (list_empty(allow_list) && list_empty(deny_list))
		return true;
	if (list_empty(deny_list))
		return list_match(allow_list, c);
	if (list_empty(allow_list))
		return !list_match(deny_list, c);
	if (list_match(allow_list, c))
		return true;
	if (list_match(deny_list, c))
		return false;
	return true;
}

// True when every token of the list can be decided from the address alone.
bool only_ipaddrs_in_list(const char **list)
{
	if (list == nullptr)
		return true;
	for (; *list != nullptr; list++) {
		const char *tok = *list;
		if (strcmp(tok, "ALL") == 0 || strcmp(tok, "FAIL") == 0 || strcmp(tok, "EXCEPT") == 0)
			continue;
		if (!is_ipaddress(tok) && strchr(tok, '/') == nullptr) {
			DEBUG(3, ("only_ipaddrs_in_list: list has non-ip address (%s)\n", tok));
			return false;
		}
	}
	return true;
}

} // namespace

bool socket_allow_access(HPOOL_CTX *mem_ctx, const char **deny_list, const char **allow_list, const char *cname,
                         const char *caddr) noexcept
{
	char *name = hpool_strdup(mem_ctx, cname);
	char *addr = hpool_strdup(mem_ctx, caddr);
	bool ret = false;
	if (name != nullptr && addr != nullptr) {
		client c = {name, addr};
		ret = allow_access_internal(deny_list, allow_list, &c);
	}
	hpool_free(name);
	hpool_free(addr);
	return ret;
}

bool socket_check_access(struct socket_context *sock, const char *service_name, const char **allow_list,
                         const char **deny_list) noexcept
{
	if (list_empty(allow_list) && list_empty(deny_list))
		return true;

	void *mem_ctx = hpool_named_const(nullptr, 0, "socket_check_access");
	if (mem_ctx == nullptr)
		return false;

	socket_address *addr = socket_get_peer_addr(sock, mem_ctx);
	if (addr == nullptr) {
		DEBUG(0, ("socket_check_access: Denied connection from unknown host: could not "
		          "get peer address from kernel\n"));
		hpool_free(mem_ctx);
		return false;
	}

	const char *name = "";
	if (!only_ipaddrs_in_list(allow_list) || !only_ipaddrs_in_list(deny_list)) {
		name = socket_get_peer_name(sock, mem_ctx);
		if (name == nullptr)
			name = addr->addr;
	}

	bool ret = socket_allow_access(mem_ctx, deny_list, allow_list, name, addr->addr);
	if (ret) {
		DEBUG(2, ("socket_check_access: Allowed connection to '%s' from %s (%s)\n", service_name, name,
		          addr->addr));
	} else {
		DEBUG(0, ("socket_check_access: Denied connection to '%s' from %s (%s)\n", service_name, name,
		          addr->addr));
	}
	hpool_free(mem_ctx);
	return ret;
}
