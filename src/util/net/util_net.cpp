// Network address utilities over the platform resolver and socket calls.
// The library speaks IPv4 only, so lookups ask the resolver for AF_INET
// results and every other family is treated as foreign.
#include <cstdint>
#include <climits>
#include <algorithm>
#include <korvi/util_net.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/util_string.h>
#include <korvi/util_sys.h>

#include "util/net/port_text.h"
#include "os/narrow.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/ip.h>
#include <netinet/tcp.h>

namespace {

enum OptionType {
	kFlag = 0,
	kNumber = 1,
	kFixed = 2
};

struct socket_option {
	const char *name;
	int level;
	int option;
	int value;
	int opttype;
};

const socket_option socket_option_table[] = {
        {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 0, kFlag},
        {"SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR, 0, kFlag},
        {"SO_BROADCAST", SOL_SOCKET, SO_BROADCAST, 0, kFlag},
        {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 0, kFlag},
        {"IPTOS_LOWDELAY", IPPROTO_IP, IP_TOS, IPTOS_LOWDELAY, kFixed},
        {"IPTOS_THROUGHPUT", IPPROTO_IP, IP_TOS, IPTOS_THROUGHPUT, kFixed},
        {"SO_REUSEPORT", SOL_SOCKET, SO_REUSEPORT, 0, kFlag},
        {"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF, 0, kNumber},
        {"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF, 0, kNumber},
        {"SO_SNDLOWAT", SOL_SOCKET, SO_SNDLOWAT, 0, kNumber},
        {"SO_RCVLOWAT", SOL_SOCKET, SO_RCVLOWAT, 0, kNumber},
        {"SO_SNDTIMEO", SOL_SOCKET, SO_SNDTIMEO, 0, kNumber},
        {"SO_RCVTIMEO", SOL_SOCKET, SO_RCVTIMEO, 0, kNumber},
        {nullptr, 0, 0, 0, 0},
};

const sockaddr_in *as_in(const sockaddr *sa)
{
	return reinterpret_cast<const sockaddr_in *>(sa);
}

bool is_v4(const sockaddr *sa)
{
	return sa->sa_family == AF_INET;
}

uint32_t v4_host_order(const sockaddr *sa)
{
	return ntohl(as_in(sa)->sin_addr.s_addr);
}

void print_socket_options(int s)
{
	if (!CHECK_DEBUGLVL(5))
		return;
	DEBUG(5, ("Socket options:\n"));
	for (const socket_option *p = socket_option_table; p->name != nullptr; p++) {
		int value = 0;
		socklen_t vlen = sizeof(value);
		if (getsockopt(s, p->level, p->option, &value, &vlen) == -1)
			DEBUGADD(5, ("\tCould not test socket option %s.\n", p->name));
		else
			DEBUGADD(5, ("\t%s = %d\n", p->name, value));
	}
}

bool string_addr(sockaddr_storage *pss, const char *str, int flags, bool prefer_ipv4)
{
	zero_sockaddr(pss);
	if ((flags & AI_NUMERICHOST) == 0)
		flags |= AI_ADDRCONFIG;
	addrinfo *res = nullptr;
	if (!interpret_string_addr_internal(&res, str, flags) || res == nullptr)
		return false;
	const addrinfo *pick = res;
	if (prefer_ipv4) {
		for (const addrinfo *p = res; p != nullptr; p = p->ai_next)
			if (p->ai_family == AF_INET && p->ai_addr != nullptr) {
				pick = p;
				break;
			}
	}
	if (pick->ai_addr != nullptr && pick->ai_addrlen <= sizeof(*pss))
		memcpy(pss, pick->ai_addr, pick->ai_addrlen);
	freeaddrinfo(res);
	return true;
}

} // namespace

extern "C" {

bool interpret_string_addr_internal(struct addrinfo **ppres, const char *str, int flags) noexcept
{
	addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_family = AF_INET;
	hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
	if (getaddrinfo(str, nullptr, &hints, ppres) == 0)
		return true;
	hints.ai_flags = flags;
	int ret = getaddrinfo(str, nullptr, &hints, ppres);
	if (ret == 0)
		return true;
	DEBUG(3, ("interpret_string_addr_internal: getaddrinfo failed for name %s (flags %d) [%s]\n", str, flags,
	          gai_strerror(ret)));
	return false;
}

bool interpret_string_addr(struct sockaddr_storage *pss, const char *str, int flags) noexcept
{
	return string_addr(pss, str, flags, false);
}

bool interpret_string_addr_prefer_ipv4(struct sockaddr_storage *pss, const char *str, int flags) noexcept
{
	return string_addr(pss, str, flags, true);
}

uint32_t interpret_addr(const char *str) noexcept
{
	uint32_t ret;
	if (is_ipaddress_v4(str)) {
		in_addr dest;
		if (inet_pton(AF_INET, str, &dest) <= 0) {
			DEBUG(0, ("interpret_addr: inet_pton failed host %s\n", str));
			return 0;
		}
		ret = dest.s_addr;
	} else {
		addrinfo *res = nullptr;
		if (!interpret_string_addr_internal(&res, str, AI_ADDRCONFIG)) {
			DEBUG(3, ("interpret_addr: Unknown host. %s\n", str));
			return 0;
		}
		const addrinfo *res_list = res;
		for (; res_list != nullptr; res_list = res_list->ai_next) {
			if (res_list->ai_family == AF_INET && res_list->ai_addr != nullptr)
				break;
		}
		if (res_list == nullptr) {
			DEBUG(3, ("interpret_addr: host address is invalid for host %s\n", str));
			if (res != nullptr)
				freeaddrinfo(res);
			return 0;
		}
		ret = as_in(res_list->ai_addr)->sin_addr.s_addr;
		freeaddrinfo(res);
	}
	if (ret == INADDR_NONE)
		return 0;
	return ret;
}

struct in_addr interpret_addr2(const char *str) noexcept
{
	in_addr ip;
	ip.s_addr = interpret_addr(str);
	return ip;
}

bool is_ipaddress_v4(const char *str) noexcept
{
	in_addr dest;
	return inet_pton(AF_INET, str, &dest) > 0;
}

bool is_ipaddress_v6(const char *) noexcept
{
	return false;
}
bool is_ipv6_literal(const char *) noexcept
{
	return false;
}

bool is_ipaddress(const char *str) noexcept
{
	return is_ipaddress_v4(str) || is_ipaddress_v6(str);
}

bool is_zero_ip_v4(struct in_addr ip) noexcept
{
	return ip.s_addr == 0;
}

bool same_net_v4(struct in_addr ip1, struct in_addr ip2, struct in_addr mask) noexcept
{
	return ((ip1.s_addr ^ ip2.s_addr) & mask.s_addr) == 0;
}

bool is_broadcast_addr(const struct sockaddr *pss) noexcept
{
	return is_v4(pss) && as_in(pss)->sin_addr.s_addr == INADDR_BROADCAST;
}

bool is_loopback_ip_v4(struct in_addr ip) noexcept
{
	return ntohl(ip.s_addr) == INADDR_LOOPBACK;
}

bool is_loopback_addr(const struct sockaddr *pss) noexcept
{
	return is_v4(pss) && is_loopback_ip_v4(as_in(pss)->sin_addr);
}

bool is_zero_addr(const struct sockaddr_storage *pss) noexcept
{
	const auto *sa = reinterpret_cast<const sockaddr *>(pss);
	return is_v4(sa) && as_in(sa)->sin_addr.s_addr == 0;
}

bool is_address_any(const struct sockaddr *psa) noexcept
{
	return is_v4(psa) && as_in(psa)->sin_addr.s_addr == 0;
}

bool is_linklocal_addr(const struct sockaddr_storage *pss) noexcept
{
	const auto *sa = reinterpret_cast<const sockaddr *>(pss);
	return is_v4(sa) && (v4_host_order(sa) & 0xFFFF0000u) == 0xA9FE0000u;
}

bool same_net(const struct sockaddr *ip1, const struct sockaddr *ip2, const struct sockaddr *mask) noexcept
{
	if (ip1->sa_family != ip2->sa_family || !is_v4(ip1))
		return false;
	return same_net_v4(as_in(ip1)->sin_addr, as_in(ip2)->sin_addr, as_in(mask)->sin_addr);
}

bool sockaddr_equal(const struct sockaddr *ip1, const struct sockaddr *ip2) noexcept
{
	if (ip1->sa_family != ip2->sa_family || !is_v4(ip1))
		return false;
	return as_in(ip1)->sin_addr.s_addr == as_in(ip2)->sin_addr.s_addr;
}

void zero_sockaddr(struct sockaddr_storage *pss) noexcept
{
	memset(pss, 0, sizeof(*pss));
	pss->ss_family = AF_INET;
}

void zero_ip_v4(struct in_addr *ip) noexcept
{
	if (ip != nullptr)
		ip->s_addr = 0;
}

struct sockaddr_storage *in_addr_to_sockaddr_storage(struct sockaddr_storage *ss, struct in_addr ip) noexcept
{
	auto *sa = reinterpret_cast<sockaddr_in *>(ss);
	memset(ss, 0, sizeof(*ss));
	sa->sin_family = AF_INET;
	sa->sin_addr = ip;
	return ss;
}

void set_sockaddr_port(struct sockaddr *psa, uint16_t port) noexcept
{
	if (is_v4(psa))
		reinterpret_cast<sockaddr_in *>(psa)->sin_port = htons(port);
}

uint16_t get_sockaddr_port(const struct sockaddr_storage *pss) noexcept
{
	const auto *sa = reinterpret_cast<const sockaddr *>(pss);
	if (!is_v4(sa))
		return 0;
	return ntohs(as_in(sa)->sin_port);
}

char *print_sockaddr_len(char *dest, size_t destlen, const struct sockaddr *psa, socklen_t psalen) noexcept
{
	if (destlen > 0)
		dest[0] = '\0';
	sys_getnameinfo(psa, psalen, dest, static_cast<socklen_t>(std::min<size_t>(destlen, UINT32_MAX)), nullptr, 0, NI_NUMERICHOST);
	return dest;
}

char *print_sockaddr(char *dest, size_t destlen, const struct sockaddr_storage *psa) noexcept
{
	return print_sockaddr_len(dest, destlen, reinterpret_cast<const sockaddr *>(psa),
	                          sizeof(struct sockaddr_storage));
}

char *print_canonical_sockaddr(void *ctx, const struct sockaddr_storage *pss) noexcept
{
	const auto *sa = reinterpret_cast<const sockaddr *>(pss);
	if (!is_v4(sa))
		return nullptr;
	char addr[46];
	if (sys_getnameinfo(sa, sizeof(struct sockaddr_storage), addr, sizeof(addr), nullptr, 0, NI_NUMERICHOST) != 0)
		return nullptr;
	return hpool_asprintf(ctx, "%s", addr);
}

int get_socket_port(int fd) noexcept
{
	if (fd == -1)
		return -1;
	sockaddr_storage sa;
	socklen_t length = sizeof(sa);
	if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length) < 0) {
		int level = errno == ENOTCONN ? 2 : 0;
		DEBUG(level, ("getsockname failed. Error was %s\n", strerror(errno)));
		return -1;
	}
	if (sa.ss_family != AF_INET)
		return -1;
	return ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
}

const char *client_socket_addr(int fd, char *addr, size_t addr_len) noexcept
{
	static const char any[] = "0.0.0.0";
	if (addr_len < sizeof(any)) {
		if (addr_len > 0) {
			memcpy(addr, any, addr_len - 1);
			addr[addr_len - 1] = '\0';
		}
		return nullptr;
	}
	memcpy(addr, any, sizeof(any));
	if (fd == -1)
		return addr;
	sockaddr_storage sa;
	socklen_t length = sizeof(sa);
	if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length) < 0) {
		DEBUG(0, ("getsockname failed. Error was %s\n", strerror(errno)));
		return addr;
	}
	return print_sockaddr_len(addr, addr_len, reinterpret_cast<sockaddr *>(&sa), length);
}

void set_socket_options(int fd, const char *options) noexcept
{
	void *ctx = hpool_named_const(nullptr, 0, "set_socket_options");
	if (ctx == nullptr)
		return;
	char *tok = nullptr;
	while (next_token_hpool(ctx, &options, &tok, " \t,")) {
		int value = 1;
		bool got_value = false;
		char *p = strchr_m(tok, '=');
		if (p != nullptr) {
			*p = '\0';
			value = atoi(p + 1);
			got_value = true;
		}
		const socket_option *opt = socket_option_table;
		for (; opt->name != nullptr; opt++)
			if (strequal(opt->name, tok))
				break;
		if (opt->name == nullptr) {
			DEBUG(0, ("Unknown socket option %s\n", tok));
			continue;
		}
		int ret;
		if (opt->opttype == kFlag || opt->opttype == kNumber) {
			ret = setsockopt(fd, opt->level, opt->option, &value, sizeof(int));
		} else {
			if (got_value)
				DEBUG(0, ("syntax error - %s does not take a value\n", tok));
			int on = opt->value;
			ret = setsockopt(fd, opt->level, opt->option, &on, sizeof(int));
		}
		if (ret != 0)
			DEBUG(2, ("Failed to set socket option %s (Error %s)\n", tok, strerror(errno)));
	}
	hpool_free(ctx);
	print_socket_options(fd);
}

} // extern "C"

bool korvi::util::parse_port_text(const char *text, bool zero_ok, uint16_t *port) noexcept
{
	if (text == nullptr || *text == '\0')
		return false;
	uint32_t v = 0;
	for (const char *p = text; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return false;
		v = v * 10 + uint32_t(*p - '0');
		if (v > 65535)
			return false;
	}
	if (v == 0 && !zero_ok)
		return false;
	return korvi::narrow_to(v, port);
}
