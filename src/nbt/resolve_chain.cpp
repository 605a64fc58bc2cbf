// The kx3 resolution chain: an address literal at once, else the name
// cache, else the methods of "name resolve order" in turn (lmhosts, host,
// ads, kdc, wins, bcast) until one answers; duplicates are removed and the
// result cached. The DNS service-record lookups of "ads" and "kdc" belong
// to the DNS client, which installs them through a hook.
#include <korvi/nbt_kx3.h>

#include <korvi/debug.h>
#include <korvi/namecache.h>
#include <korvi/param_accessors.h>
#include <korvi/param_dyn.h>
#include <korvi/resolve.h>
#include <korvi/status.h>
#include <korvi/util_net.h>
#include <korvi/util_string.h>

#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "nbt/dns_hook.h"
#include "hpool/hpool_internal.h"
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

namespace korvi::nbt {
constinit hook<NTSTATUS(const char *name, int name_type, const char *sitename, struct ip_service **list, int *count)>
        ads_dns_lookup;
}

namespace {

bool is_zero(const struct sockaddr_storage *ss)
{
	return is_zero_addr(ss);
}

} // namespace

int remove_duplicate_addrs2(struct ip_service *iplist, int count) noexcept
{
	DEBUG(10, ("remove_duplicate_addrs2: looking for duplicate address/port pairs\n"));
	for (int i = 0; i < count; i++) {
		if (is_zero(&iplist[i].ss)) {
			continue;
		}
		for (int j = i + 1; j < count; j++) {
			if (iplist[i].port == iplist[j].port &&
			    sockaddr_equal((const struct sockaddr *)&iplist[i].ss,
			                   (const struct sockaddr *)&iplist[j].ss)) {
				zero_sockaddr(&iplist[j].ss);
			}
		}
	}
	int out = 0;
	for (int i = 0; i < count; i++) {
		if (!is_zero(&iplist[i].ss)) {
			iplist[out++] = iplist[i];
		}
	}
	return out;
}

bool convert_ss2service(struct ip_service **return_iplist, const struct sockaddr_storage *ss_list, int *pcount) noexcept
{
	if (*pcount <= 0 || ss_list == nullptr) {
		return false;
	}
	int real = 0;
	for (int i = 0; i < *pcount; i++) {
		if (!is_zero(&ss_list[i])) {
			real++;
		}
	}
	if (real == 0) {
		return false;
	}
	KORVI_BOUND(real > 0);
	auto *list = (struct ip_service *)korvi::sys_malloc(sizeof(struct ip_service) * (size_t)real);
	if (list == nullptr) {
		DEBUG(0, ("convert_ip2service: malloc failed for %d enetries!\n", real));
		return false;
	}
	int n = 0;
	for (int i = 0; i < *pcount; i++) {
		if (!is_zero(&ss_list[i])) {
			list[n].ss = ss_list[i];
			list[n].port = 0;
			n++;
		}
	}
	*return_iplist = list;
	*pcount = n;
	return true;
}

const char **drop_netbios_methods(HPOOL_CTX *mem_ctx, const char **resolve_order) noexcept
{
	size_t n = 0;
	while (resolve_order[n] != nullptr) {
		n++;
	}
	KORVI_BOUND(n < SIZE_MAX / sizeof(char *));
	auto **out = hpool_zero_array(mem_ctx, const char *, n + 1);
	if (out == nullptr) {
		return nullptr;
	}
	size_t k = 0;
	for (size_t i = 0; i < n; i++) {
		const char *m = resolve_order[i];
		if (strequal(m, "lmhosts") || strequal(m, "wins") || strequal(m, "bcast")) {
			continue;
		}
		out[k++] = m;
	}
	return out;
}

NTSTATUS resolve_hosts(const char *name, int name_type, HPOOL_CTX *mem_ctx, struct sockaddr_storage **return_iplist,
                       int *return_count) noexcept
{
	if (name_type != 0x20 && name_type != 0x0) {
		DEBUG(5, ("resolve_hosts: not appropriate for name type <0x%x>\n", name_type));
		return NT_STATUS_INVALID_PARAMETER;
	}
	*return_iplist = nullptr;
	*return_count = 0;
	DEBUG(3, ("resolve_hosts: Attempting host lookup for name %s<0x%x>\n", name, name_type));
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_flags = AI_ADDRCONFIG;
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	struct addrinfo *ailist = nullptr;
	int ret = getaddrinfo(name, nullptr, &hints, &ailist);
	if (ret != 0) {
		DEBUG(3, ("resolve_hosts: getaddrinfo failed for name %s [%s]\n", name, gai_strerror(ret)));
		ailist = nullptr;
	}
	for (struct addrinfo *res = ailist; res != nullptr; res = res->ai_next) {
		if (res->ai_addr == nullptr || res->ai_addrlen == 0 ||
		    res->ai_addrlen > sizeof(struct sockaddr_storage)) {
			continue;
		}
		struct sockaddr_storage ss;
		memset(&ss, 0, sizeof(ss));
		memcpy(&ss, res->ai_addr, res->ai_addrlen);
		if (is_zero(&ss)) {
			continue;
		}
		const int have = *return_count;
		KORVI_BOUND(have >= 0 && have < INT_MAX);
		auto *grown = hpool_realloc(mem_ctx, *return_iplist, struct sockaddr_storage, (size_t)have + 1);
		if (grown == nullptr) {
			DEBUG(3, ("resolve_hosts: malloc fail !\n"));
			freeaddrinfo(ailist);
			return NT_STATUS_NO_MEMORY;
		}
		*return_iplist = grown;
		(*return_iplist)[(*return_count)++] = ss;
	}
	if (ailist != nullptr) {
		freeaddrinfo(ailist);
	}
	return *return_count > 0 ? NT_STATUS_OK : NT_STATUS_UNSUCCESSFUL;
}

NTSTATUS resolve_ads(const char *name, int name_type, const char *sitename, struct ip_service **return_iplist,
                     int *return_count) noexcept
{
	if (name_type != 0x1b && name_type != 0x1c && name_type != KDC_LOOKUP_TYPE) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	*return_iplist = nullptr;
	*return_count = 0;
	const char *what = name_type == 0x1b ? "PDC" : name_type == 0x1c ? "DCs" : "KDCs";
	DEBUG(5, ("resolve_ads: Attempting to resolve %s for %s using DNS\n", what, name));
	auto *lookup = korvi::nbt::ads_dns_lookup.get();
	if (lookup == nullptr) {
		return NT_STATUS_OK; // no DNS client: no service records
	}
	return lookup(name, name_type, sitename, return_iplist, return_count);
}

NTSTATUS internal_resolve_name(const char *name, int name_type, const char *sitename, struct ip_service **return_iplist,
                               int *return_count, const char **resolve_order) noexcept
{
	*return_iplist = nullptr;
	*return_count = 0;
	DEBUG(10, ("internal_resolve_name: looking up %s#%x (sitename %s)\n", name, (unsigned)name_type,
	           sitename != nullptr ? sitename : "(null)"));
	if (is_ipaddress(name)) {
		auto *one = (struct ip_service *)korvi::sys_malloc(sizeof(struct ip_service));
		if (one == nullptr) {
			DEBUG(0, ("internal_resolve_name: malloc fail !\n"));
			return NT_STATUS_NO_MEMORY;
		}
		memset(one, 0, sizeof(*one));
		if (!interpret_string_addr(&one->ss, name, AI_NUMERICHOST)) {
			DEBUG(1, ("internal_resolve_name: interpret_string_addr failed on %s\n", name));
			free(one);
			return NT_STATUS_INVALID_PARAMETER;
		}
		if (is_zero(&one->ss)) {
			free(one);
			return NT_STATUS_UNSUCCESSFUL;
		}
		*return_iplist = one;
		*return_count = 1;
		return NT_STATUS_OK;
	}
	if (namecache_fetch(name, name_type, return_iplist, return_count)) {
		*return_count = remove_duplicate_addrs2(*return_iplist, *return_count);
		if (*return_count > 0) {
			return NT_STATUS_OK;
		}
		free(*return_iplist);
		*return_iplist = nullptr;
		return NT_STATUS_UNSUCCESSFUL;
	}
	if (resolve_order != nullptr && resolve_order[0] != nullptr && strcmp(resolve_order[0], "NULL") == 0) {
		DEBUG(8, ("internal_resolve_name: all lookups disabled\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	static const char *host_only[] = {"host", nullptr};
	if (resolve_order == nullptr || resolve_order[0] == nullptr) {
		resolve_order = host_only;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (strlen(name) > 15 || strchr(name, '.') != nullptr) {
		resolve_order = drop_netbios_methods(frame, resolve_order);
		if (resolve_order == nullptr) {
			hpool_free(frame);
			return NT_STATUS_NO_MEMORY;
		}
	}
	NTSTATUS status = NT_STATUS_UNSUCCESSFUL;
	bool done = false;
	int cache_type = name_type;
	for (int i = 0; !done && resolve_order[i] != nullptr; i++) {
		const char *tok = resolve_order[i];
		struct sockaddr_storage *ss_list = nullptr;
		int count = 0;
		bool converts = false;
		if (strequal(tok, "host") || strequal(tok, "hosts")) {
			status = resolve_hosts(name, name_type, frame, &ss_list, &count);
			converts = true;
		} else if (strequal(tok, "kdc")) {
			status = resolve_ads(name, KDC_LOOKUP_TYPE, sitename, return_iplist, return_count);
			if (NT_STATUS_IS_OK(status)) {
				cache_type = KDC_LOOKUP_TYPE;
				done = true;
			}
			continue;
		} else if (strequal(tok, "ads")) {
			status = resolve_ads(name, name_type, sitename, return_iplist, return_count);
			done = NT_STATUS_IS_OK(status);
			continue;
		} else if (strequal(tok, "lmhosts")) {
			size_t n = 0;
			status = resolve_lmhosts_file_as_sockaddr(get_dyn_LMHOSTSFILE(), name, name_type, frame,
			                                          &ss_list, &n);
			if (NT_STATUS_IS_OK(status) && !korvi::narrow_to(n, &count)) {
				status = NT_STATUS_INVALID_PARAMETER;
			}
			converts = true;
		} else if (strequal(tok, "wins")) {
			if (name_type == 0x1D) {
				continue;
			}
			status = resolve_wins(name, name_type, frame, &ss_list, &count);
			converts = true;
		} else if (strequal(tok, "bcast")) {
			status = name_resolve_bcast(name, name_type, frame, &ss_list, &count);
			converts = true;
		} else {
			DEBUG(0, ("resolve_name: unknown name switch type %s\n", tok));
			continue;
		}
		if (converts && NT_STATUS_IS_OK(status)) {
			done = true;
			if (!convert_ss2service(return_iplist, ss_list, &count)) {
				hpool_free(frame);
				*return_iplist = nullptr;
				*return_count = 0;
				return NT_STATUS_NO_MEMORY;
			}
			*return_count = count;
		}
	}
	if (!done) {
		hpool_free(frame);
		free(*return_iplist);
		*return_iplist = nullptr;
		*return_count = 0;
		return NT_STATUS_UNSUCCESSFUL;
	}
	*return_count = remove_duplicate_addrs2(*return_iplist, *return_count);
	if (*return_count > 0) {
		namecache_store(name, cache_type, *return_count, *return_iplist);
	}
	if (CHECK_DEBUGLVL(10)) {
		DEBUG(10, ("internal_resolve_name: returning %d addresses: ", *return_count));
		for (int i = 0; i < *return_count; i++) {
			char addr[INET6_ADDRSTRLEN];
			print_sockaddr(addr, sizeof(addr), &(*return_iplist)[i].ss);
			DEBUGADD(10, ("%s:%d ", addr, (int)(*return_iplist)[i].port));
		}
		DEBUGADD(10, ("\n"));
	}
	hpool_free(frame);
	return status;
}

bool resolve_name(const char *name, struct sockaddr_storage *return_ss, int name_type, bool prefer_ipv4) noexcept
{
	if (is_ipaddress(name)) {
		return interpret_string_addr(return_ss, name, AI_NUMERICHOST);
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	char *sitename = sitename_fetch(frame, lp_realm());
	struct ip_service *list = nullptr;
	int count = 0;
	bool ret = false;
	if (NT_STATUS_IS_OK(internal_resolve_name(name, name_type, sitename, &list, &count, lp_name_resolve_order()))) {
		for (int pass = prefer_ipv4 ? 0 : 1; pass < 2 && !ret; pass++) {
			for (int i = 0; i < count; i++) {
				const struct sockaddr_storage *ss = &list[i].ss;
				if (is_zero(ss) || is_broadcast_addr((const struct sockaddr *)ss) ||
				    (pass == 0 && ss->ss_family != AF_INET)) {
					continue;
				}
				*return_ss = *ss;
				ret = true;
				break;
			}
		}
	}
	free(list);
	hpool_free(frame);
	return ret;
}

NTSTATUS resolve_name_list(HPOOL_CTX *ctx, const char *name, int name_type, struct sockaddr_storage **return_ss_arr,
                           unsigned int *p_num_entries) noexcept
{
	*return_ss_arr = nullptr;
	*p_num_entries = 0;
	if (is_ipaddress(name)) {
		auto *ss = hpool_zero(ctx, struct sockaddr_storage);
		if (ss == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		if (!interpret_string_addr(ss, name, AI_NUMERICHOST)) {
			hpool_free(ss);
			return NT_STATUS_BAD_NETWORK_NAME;
		}
		*return_ss_arr = ss;
		*p_num_entries = 1;
		return NT_STATUS_OK;
	}
	char *sitename = sitename_fetch(ctx, lp_realm());
	struct ip_service *list = nullptr;
	int count = 0;
	NTSTATUS status = internal_resolve_name(name, name_type, sitename, &list, &count, lp_name_resolve_order());
	hpool_free(sitename);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	size_t usable = 0;
	for (int i = 0; i < count; i++) {
		if (!is_zero(&list[i].ss) && !is_broadcast_addr((const struct sockaddr *)&list[i].ss)) {
			usable++;
		}
	}
	if (usable == 0) {
		free(list);
		return NT_STATUS_BAD_NETWORK_NAME;
	}
	KORVI_BOUND(usable <= (size_t)INT_MAX);
	auto *arr = hpool_array(ctx, struct sockaddr_storage, usable);
	if (arr == nullptr) {
		free(list);
		return NT_STATUS_NO_MEMORY;
	}
	unsigned n = 0;
	for (int i = 0; i < count; i++) {
		if (!is_zero(&list[i].ss) && !is_broadcast_addr((const struct sockaddr *)&list[i].ss)) {
			arr[n++] = list[i].ss;
		}
	}
	free(list);
	*return_ss_arr = arr;
	*p_num_entries = n;
	return NT_STATUS_OK;
}
