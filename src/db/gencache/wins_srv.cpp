// The tagged WINS server list of the configuration and the dead marks of
// servers in the timed cache.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <korvi/debug.h>
#include <korvi/gencache.h>
#include <korvi/param_accessors.h>
#include <korvi/util_net.h>
#include <korvi/wins_srv.h>
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

namespace {

constexpr time_t dead_time = 10 * 60;

struct tagged_ip {
	char tag[256];
	struct in_addr ip;
};

// "address" or "tag:address"; the tag is cut to 255 characters.
void parse_ip(struct tagged_ip *ip, const char *str)
{
	const char *s = strchr(str, ':');
	if (s == nullptr) {
		strcpy(ip->tag, "*");
		ip->ip = interpret_addr2(str);
		return;
	}
	ip->ip = interpret_addr2(s + 1);
	size_t len = (size_t)(s - str);
	if (len >= sizeof(ip->tag)) {
		len = sizeof(ip->tag) - 1;
	}
	memcpy(ip->tag, str, len);
	ip->tag[len] = '\0';
}

// The mark's key, malloc()ed; NULL when out of memory.
char *wins_srv_keystr(struct in_addr wins_ip, struct in_addr src_ip)
{
	char *wins_ip_addr = korvi::sys_strdup(inet_ntoa(wins_ip));
	char *src_ip_addr = korvi::sys_strdup(inet_ntoa(src_ip));
	char *keystr = nullptr;
	if (wins_ip_addr == nullptr || src_ip_addr == nullptr) {
		DEBUG(0, ("wins_srv_keystr: malloc error\n"));
	} else if (asprintf(&keystr, "WINS_SRV_DEAD/%s,%s", wins_ip_addr, src_ip_addr) == -1) {
		DEBUG(0, (": ns_srv_keystr: malloc error for key string\n"));
		keystr = nullptr;
	}
	free(wins_ip_addr);
	free(src_ip_addr);
	return keystr;
}

struct in_addr loopback()
{
	struct in_addr ip;
	ip.s_addr = htonl(INADDR_LOOPBACK);
	return ip;
}

struct in_addr any()
{
	struct in_addr ip;
	ip.s_addr = 0;
	return ip;
}

} // namespace

bool wins_srv_is_dead(struct in_addr wins_ip, struct in_addr src_ip) noexcept
{
	char *keystr = wins_srv_keystr(wins_ip, src_ip);
	bool result = keystr != nullptr && gencache_get(keystr, nullptr, nullptr, nullptr);
	free(keystr);
	DEBUG(4, ("wins_srv_is_dead: %s is %s\n", inet_ntoa(wins_ip), result ? "dead" : "alive"));
	return result;
}

void wins_srv_alive(struct in_addr wins_ip, struct in_addr src_ip) noexcept
{
	char *keystr = wins_srv_keystr(wins_ip, src_ip);
	if (keystr != nullptr) {
		gencache_del(keystr);
	}
	free(keystr);
	DEBUG(4, ("wins_srv_alive: marking wins server %s alive\n", inet_ntoa(wins_ip)));
}

void wins_srv_died(struct in_addr wins_ip, struct in_addr src_ip) noexcept
{
	if (wins_ip.s_addr == 0 || wins_srv_is_dead(wins_ip, src_ip)) {
		return;
	}
	char *keystr = wins_srv_keystr(wins_ip, src_ip);
	if (keystr != nullptr) {
		gencache_set(keystr, "DOWN", time(nullptr) + dead_time);
	}
	free(keystr);
	char src[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &src_ip, src, sizeof(src));
	DEBUG(4, ("Marking wins server %s dead for %u seconds from source %s\n", inet_ntoa(wins_ip),
	          (unsigned)dead_time, src));
}

int wins_srv_count(void) noexcept
{
	if (lp_we_are_a_wins_server()) {
		return 1;
	}
	const char **list = lp_wins_server_list();
	int count = 0;
	for (; list != nullptr && list[count] != nullptr; count++) {
	}
	return count;
}

char **wins_srv_tags(void) noexcept
{
	if (lp_we_are_a_wins_server()) {
		char **ret = (char **)korvi::sys_calloc(2, sizeof(char *));
		if (ret == nullptr) {
			return nullptr;
		}
		ret[0] = korvi::sys_strdup("*");
		if (ret[0] == nullptr) {
			free(ret);
			return nullptr;
		}
		return ret;
	}
	const char **list = lp_wins_server_list();
	if (list == nullptr || list[0] == nullptr) {
		return nullptr;
	}
	char **ret = nullptr;
	size_t count = 0;
	for (size_t i = 0; list[i] != nullptr; i++) {
		struct tagged_ip t_ip;
		parse_ip(&t_ip, list[i]);
		bool seen = false;
		for (size_t j = 0; j < count; j++) {
			if (strcmp(ret[j], t_ip.tag) == 0) {
				seen = true;
				break;
			}
		}
		if (seen) {
			continue;
		}
		// count is at most i, an index into a list of pointers in memory.
		KORVI_BOUND(count < PTRDIFF_MAX / sizeof(char *));
		char **grown = (char **)korvi::sys_realloc(ret, (count + 2) * sizeof(char *));
		if (grown == nullptr) {
			wins_srv_tags_free(ret);
			return nullptr;
		}
		ret = grown;
		ret[count] = korvi::sys_strdup(t_ip.tag);
		if (ret[count] == nullptr) {
			break;
		}
		count++;
		ret[count] = nullptr;
	}
	if (ret != nullptr) {
		ret[count] = nullptr;
	}
	return ret;
}

void wins_srv_tags_free(char **list) noexcept
{
	if (list == nullptr) {
		return;
	}
	for (size_t i = 0; list[i] != nullptr; i++) {
		free(list[i]);
	}
	free(list);
}

struct in_addr wins_srv_ip_tag(const char *tag, struct in_addr src_ip) noexcept
{
	if (lp_we_are_a_wins_server()) {
		return loopback();
	}
	const char **list = lp_wins_server_list();
	if (list == nullptr || list[0] == nullptr) {
		return any();
	}
	for (size_t i = 0; list[i] != nullptr; i++) {
		struct tagged_ip t_ip;
		parse_ip(&t_ip, list[i]);
		if (strcmp(tag, t_ip.tag) != 0) {
			continue;
		}
		if (!wins_srv_is_dead(t_ip.ip, src_ip)) {
			char src[INET_ADDRSTRLEN];
			inet_ntop(AF_INET, &src_ip, src, sizeof(src));
			DEBUG(6, ("Current wins server for tag '%s' with source %s is %s\n", tag, src,
			          inet_ntoa(t_ip.ip)));
			return t_ip.ip;
		}
	}
	// All of the tag are dead: keep asking the first until one revives.
	for (size_t i = 0; list[i] != nullptr; i++) {
		struct tagged_ip t_ip;
		parse_ip(&t_ip, list[i]);
		if (strcmp(tag, t_ip.tag) == 0) {
			return t_ip.ip;
		}
	}
	return any();
}

int wins_srv_count_tag(const char *tag) noexcept
{
	if (lp_we_are_a_wins_server()) {
		return 1;
	}
	const char **list = lp_wins_server_list();
	if (list == nullptr || list[0] == nullptr) {
		return 0;
	}
	int count = 0;
	for (size_t i = 0; list[i] != nullptr; i++) {
		struct tagged_ip t_ip;
		parse_ip(&t_ip, list[i]);
		if (strcmp(tag, t_ip.tag) == 0) {
			count++;
		}
	}
	return count;
}

bool wins_server_tag_ips(const char *tag, HPOOL_CTX *mem_ctx, struct in_addr **pservers, int *pnum_servers) noexcept
{
	const char **list = lp_wins_server_list();
	if (list == nullptr || list[0] == nullptr) {
		return false;
	}
	size_t num_servers = 0;
	for (size_t i = 0; list[i] != nullptr; i++) {
		struct tagged_ip t_ip;
		parse_ip(&t_ip, list[i]);
		if (strcmp(tag, t_ip.tag) == 0) {
			num_servers++;
		}
	}
	int count;
	if (!korvi::narrow_to(num_servers, &count)) {
		return false;
	}
	KORVI_BOUND(num_servers <= INT_MAX);
	auto *servers = (struct in_addr *)_hpool_array(mem_ctx, sizeof(struct in_addr), num_servers, "struct in_addr");
	if (servers == nullptr) {
		return false;
	}
	size_t n = 0;
	for (size_t i = 0; list[i] != nullptr; i++) {
		struct tagged_ip t_ip;
		parse_ip(&t_ip, list[i]);
		if (strcmp(tag, t_ip.tag) == 0) {
			servers[n++] = t_ip.ip;
		}
	}
	*pnum_servers = count;
	*pservers = servers;
	return true;
}
