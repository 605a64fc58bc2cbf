// Domain-controller lists: the affinity server, the configured "password
// server" list and the automatic lookup, in that order, less the servers
// that failed to connect within the last minute; the PDC, the KDCs and the
// master browser of a domain.
#include "os/narrow.h"
#include <korvi/nbt_kx3.h>

#include <korvi/debug.h>
#include <korvi/namecache.h>
#include <korvi/param_accessors.h>
#include <korvi/param_kx3.h>
#include <korvi/status.h>
#include <korvi/util_net.h>
#include <korvi/util_string.h>
#include <korvi/util_strlist.h>

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "hpool/hpool_internal.h"
#include "hpool/sys_alloc.h"
#include "util/net/port_text.h"
#include "os/enum_range.h"

namespace {

constexpr const char *kSeparators = " \t,;\n\r";

} // namespace

bool move_ipv4_services_first(struct ip_service *iplist, int count) noexcept
{
	if (count <= 0) {
		return true; // nothing to order
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	auto *tmp = hpool_array(frame, struct ip_service, (size_t)count);
	if (tmp == nullptr) {
		hpool_free(frame);
		return false;
	}
	int n = 0;
	for (int i = 0; i < count; i++) {
		if (iplist[i].ss.ss_family == AF_INET) {
			tmp[n++] = iplist[i];
		}
	}
	for (int i = 0; i < count; i++) {
		if (iplist[i].ss.ss_family != AF_INET) {
			tmp[n++] = iplist[i];
		}
	}
	memcpy(iplist, tmp, sizeof(*tmp) * (size_t)count);
	hpool_free(frame);
	return true;
}

NTSTATUS get_dc_list(const char *domain, const char *sitename, struct ip_service **ip_list, int *ret_count,
                     enum dc_lookup_kind kind, bool *ordered) noexcept
{
	if (!korvi::enum_in(kind, DC_NORMAL_LOOKUP, DC_KDC_ONLY)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "get_dc_list");
	if (ctx == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	*ip_list = nullptr;
	*ret_count = 0;
	*ordered = false;
	const char **order = lp_name_resolve_order();
	if (order == nullptr) {
		hpool_free(ctx);
		return NT_STATUS_NO_MEMORY;
	}
	static const char *ads_order[] = {"ads", nullptr};
	static const char *null_order[] = {"NULL", nullptr};
	static const char *kdc_order[] = {"kdc", nullptr};
	int auto_type = 0x1C;
	unsigned default_port = 0;
	if (kind == DC_ADS_ONLY) {
		default_port = 389;
		if (str_list_check_ci(order, "host")) {
			order = ads_order;
			*ordered = true;
		} else {
			order = null_order;
		}
	} else if (kind == DC_KDC_ONLY) {
		default_port = 88;
		order = kdc_order;
		*ordered = true;
		auto_type = KDC_LOOKUP_TYPE;
	}
	char *saf = saf_fetch(ctx, domain);
	char *pserver;
	if (strequal(domain, lp_workgroup()) || strequal(domain, lp_realm())) {
		pserver = hpool_asprintf(ctx, "%s, %s", saf != nullptr ? saf : "", lp_password_server());
	} else {
		pserver = hpool_asprintf(ctx, "%s, *", saf != nullptr ? saf : "");
	}
	hpool_free(saf);
	if (pserver == nullptr) {
		hpool_free(ctx);
		return NT_STATUS_NO_MEMORY;
	}
	DEBUG(3, ("get_dc_list: preferred server list: \"%s\"\n", pserver));

	struct ip_service *auto_list = nullptr;
	int auto_count = 0;
	bool done_auto = false;
	int num_addresses = 0;
	const char *p = pserver;
	char *name = nullptr;
	while (next_token_hpool(ctx, &p, &name, kSeparators)) {
		if (!done_auto && strcmp(name, "*") == 0) {
			if (NT_STATUS_IS_OK(internal_resolve_name(domain, auto_type, sitename, &auto_list, &auto_count,
			                                          order))) {
				num_addresses += auto_count;
			}
			done_auto = true;
			DEBUG(8, ("Adding %d DC's from auto lookup\n", auto_count));
		} else {
			num_addresses++;
		}
	}
	NTSTATUS status;
	if (num_addresses == 0) {
		if (done_auto) {
			DEBUG(4, ("get_dc_list: no servers found\n"));
			status = NT_STATUS_NO_LOGON_SERVERS;
		} else {
			status = internal_resolve_name(domain, auto_type, sitename, ip_list, ret_count, order);
		}
		free(auto_list);
		hpool_free(ctx);
		return status;
	}
	KORVI_BOUND(num_addresses > 0);
	auto *list = (struct ip_service *)korvi::sys_malloc(sizeof(struct ip_service) * (size_t)num_addresses);
	if (list == nullptr) {
		DEBUG(3, ("get_dc_list: malloc fail !\n"));
		free(auto_list);
		hpool_free(ctx);
		return NT_STATUS_NO_MEMORY;
	}
	int local_count = 0;
	p = pserver;
	while (local_count < num_addresses && next_token_hpool(ctx, &p, &name, kSeparators)) {
		if (strcmp(name, "*") == 0) {
			for (int j = 0; j < auto_count && local_count < num_addresses; j++) {
				char addr[INET6_ADDRSTRLEN];
				print_sockaddr(addr, sizeof(addr), &auto_list[j].ss);
				if (!NT_STATUS_IS_OK(check_negative_conn_cache(domain, addr))) {
					DEBUG(5, ("get_dc_list: negative entry %s removed from DC list\n", addr));
					continue;
				}
				list[local_count++] = auto_list[j];
			}
			continue;
		}
		unsigned port = default_port;
		char *colon = strchr(name, ':');
		if (colon != nullptr) {
			*colon = '\0';
			// A KDC is always asked on its own port, so what follows the
			// colon is not read for it. For the other kinds a port out of
			// range left the server out rather than be cut to 16 bits and
			// name another service.
			uint16_t given = 0;
			if (kind != DC_KDC_ONLY) {
				if (colon[1] != '\0' && !korvi::util::parse_port_text(colon + 1, true, &given)) {
					DEBUG(1, ("get_dc_list: server %s left out: its port \"%s\" is not a number of 0 "
					          "to 65535\n",
					          name, colon + 1));
					continue;
				}
				port = given;
			}
		}
		struct sockaddr_storage ss;
		if (!resolve_name(name, &ss, 0x20, true)) {
			continue;
		}
		char addr[INET6_ADDRSTRLEN];
		print_sockaddr(addr, sizeof(addr), &ss);
		if (!NT_STATUS_IS_OK(check_negative_conn_cache(domain, addr))) {
			DEBUG(5, ("get_dc_list: negative entry %s removed from DC list\n", name));
			continue;
		}
		list[local_count].ss = ss;
		list[local_count].port = port;
		local_count++;
		*ordered = true;
	}
	local_count = remove_duplicate_addrs2(list, local_count);
	if (local_count > 0) {
		(void)move_ipv4_services_first(list, local_count);
	}
	if (CHECK_DEBUGLVL(4)) {
		DEBUG(4, ("get_dc_list: returning %d ip addresses in an %sordered list\n", local_count,
		          *ordered ? "" : "un"));
		DEBUG(4, ("get_dc_list: "));
		for (int i = 0; i < local_count; i++) {
			char addr[INET6_ADDRSTRLEN];
			print_sockaddr(addr, sizeof(addr), &list[i].ss);
			DEBUGADD(4, ("%s:%d ", addr, (int)list[i].port));
		}
		DEBUGADD(4, ("\n"));
	}
	free(auto_list);
	hpool_free(ctx);
	if (local_count == 0) {
		free(list);
		return NT_STATUS_NO_LOGON_SERVERS;
	}
	*ip_list = list;
	*ret_count = local_count;
	return NT_STATUS_OK;
}

NTSTATUS get_sorted_dc_list(const char *domain, const char *sitename, struct ip_service **ip_list, int *count,
                            bool ads_only) noexcept
{
	*ip_list = nullptr;
	*count = 0;
	DEBUG(8, ("get_sorted_dc_list: attempting lookup for name %s (sitename %s)\n", domain,
	          sitename != nullptr ? sitename : "NULL"));
	bool ordered = false;
	enum dc_lookup_kind kind = ads_only ? DC_ADS_ONLY : DC_NORMAL_LOOKUP;
	NTSTATUS status = get_dc_list(domain, sitename, ip_list, count, kind, &ordered);
	if (NT_STATUS_EQUAL(status, NT_STATUS_NO_LOGON_SERVERS) && sitename != nullptr) {
		DEBUG(3, ("get_sorted_dc_list: no server for name %s available in site %s, fallback to all servers\n",
		          domain, sitename));
		status = get_dc_list(domain, nullptr, ip_list, count, kind, &ordered);
	}
	if (!NT_STATUS_IS_OK(status)) {
		free(*ip_list);
		*ip_list = nullptr;
		*count = 0;
		return status;
	}
	if (!ordered) {
		sort_services_by_closeness(*ip_list, *count);
	}
	return NT_STATUS_OK;
}

NTSTATUS get_kdc_list(const char *realm, const char *sitename, struct ip_service **ip_list, int *count) noexcept
{
	*ip_list = nullptr;
	*count = 0;
	bool ordered = false;
	NTSTATUS status = get_dc_list(realm, sitename, ip_list, count, DC_KDC_ONLY, &ordered);
	if (!NT_STATUS_IS_OK(status)) {
		free(*ip_list);
		*ip_list = nullptr;
		*count = 0;
	}
	return status;
}

bool get_pdc_ip(const char *domain, struct sockaddr_storage *pss) noexcept
{
	struct ip_service *list = nullptr;
	int count = 0;
	NTSTATUS status = NT_STATUS_UNSUCCESSFUL;
	static const char *ads_order[] = {"ads", nullptr};
	if (lp_security() == 5) {
		status = internal_resolve_name(domain, 0x1b, nullptr, &list, &count, ads_order);
	}
	if (!NT_STATUS_IS_OK(status) || count == 0) {
		free(list);
		list = nullptr;
		count = 0;
		status = internal_resolve_name(domain, 0x1b, nullptr, &list, &count, lp_name_resolve_order());
		if (!NT_STATUS_IS_OK(status) || count == 0) {
			free(list);
			return false;
		}
	}
	if (count > 1) {
		DEBUG(6, ("get_pdc_ip: PDC has %d IP addresses!\n", count));
		sort_services_by_closeness(list, count);
	}
	*pss = list[0].ss;
	free(list);
	return true;
}

bool find_master_ip(const char *group, struct sockaddr_storage *master_ss) noexcept
{
	if (lp_disable_netbios()) {
		DEBUG(5, ("find_master_ip(%s): netbios is disabled\n", group));
		return false;
	}
	for (int type : {0x1D, 0x1B}) {
		struct ip_service *list = nullptr;
		int count = 0;
		NTSTATUS status = internal_resolve_name(group, type, nullptr, &list, &count, lp_name_resolve_order());
		if (NT_STATUS_IS_OK(status) && count > 0) {
			*master_ss = list[0].ss;
			free(list);
			return true;
		}
		free(list);
	}
	return false;
}
