// Network interfaces: the list of interfaces the library works on, built
// from the "interfaces" parameter over the platform layer's probe and
// address arithmetic (src/platform/iface_probe.cpp).

#include "tsocket/socket/interface.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <korvi/debug.h>
#include <korvi/util_net.h>
#include <korvi/util_wildcard.h>

// The configuration is another area's and installs these hooks; without it
// the parameters count as unset.
#include "util/hooks.h"

struct interface {
	struct interface *next, *prev;
	char *name;
	int flags;
	struct sockaddr_storage ip;
	struct sockaddr_storage netmask;
	struct sockaddr_storage bcast;
	const char *ip_s;
	const char *bcast_s;
	const char *nmask_s;
};

namespace {

const sockaddr *sa(const sockaddr_storage *ss)
{
	return reinterpret_cast<const sockaddr *>(ss);
}

} // namespace

// ---- the list ----

namespace {

interface *iface_list_find(interface *list, const sockaddr_storage *ip)
{
	if (list != nullptr && is_address_any(sa(ip)))
		return list;
	for (interface *i = list; i != nullptr; i = i->next) {
		if (sockaddr_equal(sa(&i->ip), sa(ip)))
			return i;
	}
	return nullptr;
}

// Appends a copy of ifs to *interfaces (the first entry on mem_ctx, the
// others under it), skipping duplicates, IPv4 interfaces that neither
// broadcast nor loop back and, without enable_ipv6, everything but IPv4.
// Out of memory the interface is left out: the list is best effort.
void add_interface(HPOOL_CTX *mem_ctx, const iface_struct *ifs, interface **interfaces, bool enable_ipv6)
{
	char addr[46];
	if (iface_list_find(*interfaces, &ifs->ip) != nullptr) {
		DEBUG(3, ("add_interface: not adding duplicate interface %s\n",
		          print_sockaddr(addr, sizeof(addr), &ifs->ip)));
		return;
	}
	if (ifs->ip.ss_family == AF_INET && !(ifs->flags & (IFF_BROADCAST | IFF_LOOPBACK))) {
		DEBUG(3, ("not adding non-broadcast interface %s\n", ifs->name));
		return;
	}
	if (!enable_ipv6 && ifs->ip.ss_family != AF_INET)
		return;

	auto *iface = hpool_zero(*interfaces == nullptr ? mem_ctx : *interfaces, struct interface);
	if (iface == nullptr)
		return;
	iface->name = hpool_strdup(iface, ifs->name);
	if (iface->name == nullptr) {
		hpool_free(iface);
		return;
	}
	iface->flags = static_cast<int>(ifs->flags);
	iface->ip = ifs->ip;
	iface->netmask = ifs->netmask;
	iface->bcast = ifs->bcast;
	iface->ip_s = hpool_strdup(iface, print_sockaddr(addr, sizeof(addr), &iface->ip));
	iface->bcast_s = hpool_strdup(iface, print_sockaddr(addr, sizeof(addr), &iface->bcast));
	iface->nmask_s = hpool_strdup(iface, print_sockaddr(addr, sizeof(addr), &iface->netmask));
	if (iface->ip_s == nullptr || iface->bcast_s == nullptr || iface->nmask_s == nullptr) {
		hpool_free(iface);
		return;
	}
	DEBUG(4, ("added interface %s ip=%s ", iface->name, iface->ip_s));
	DEBUGADD(4, ("bcast=%s ", iface->bcast_s));
	DEBUGADD(4, ("netmask=%s\n", iface->nmask_s));

	if (*interfaces == nullptr) {
		*interfaces = iface;
		return;
	}
	interface *last = *interfaces;
	while (last->next != nullptr)
		last = last->next;
	last->next = iface;
	iface->prev = last;
}

// One entry of the 'interfaces' setting: a name pattern matching probed
// interfaces, an address of one, or address/mask (a mask of more than two
// characters is an address, else a prefix length). An address/mask whose
// address is the net's own or its broadcast picks the probed interface on
// that net, with the configured mask; any other address/mask is added as a
// broadcast interface of its own. Entries that fit nothing are logged and
// skipped; probed is left as it was.
void interpret_interface(HPOOL_CTX *mem_ctx, const char *entry, iface_struct *probed, int total,
                         interface **local_interfaces, bool enable_ipv6)
{
	bool added = false;
	for (int i = 0; i < total; i++) {
		if (gen_fnmatch(entry, probed[i].name) == 0) {
			add_interface(mem_ctx, &probed[i], local_interfaces, enable_ipv6);
			added = true;
		}
	}
	if (added)
		return;

	char *token = hpool_strdup(mem_ctx, entry);
	if (token == nullptr)
		return;
	char *semi = strchr(token, ';');
	if (semi != nullptr)
		*semi = '\0';

	struct sockaddr_storage ss;
	char *slash = strchr(token, '/');
	if (slash == nullptr) {
		if (!interpret_string_addr(&ss, token, 0)) {
			DEBUG(2, ("interpret_interface: Can't find address for %s\n", token));
		} else {
			int i = 0;
			for (; i < total; i++) {
				if (sockaddr_equal(sa(&ss), sa(&probed[i].ip))) {
					add_interface(mem_ctx, &probed[i], local_interfaces, enable_ipv6);
					break;
				}
			}
			if (i == total)
				DEBUG(2, ("interpret_interface: can't determine interface for %s\n", token));
		}
		hpool_free(token);
		return;
	}

	char *address = hpool_strndup(token, token, static_cast<size_t>(slash - token));
	const char *mask_text = slash + 1;
	struct sockaddr_storage ss_mask, ss_bcast, ss_net;
	if (address == nullptr || !interpret_string_addr(&ss, address, 0)) {
		DEBUG(2, ("interpret_interface: can't determine interface for %s\n", token));
		hpool_free(token);
		return;
	}
	if (strlen(mask_text) > 2) {
		if (!interpret_string_addr(&ss_mask, mask_text, 0)) {
			DEBUG(2, ("interpret_interface: can't determine netmask from %s\n", mask_text));
			hpool_free(token);
			return;
		}
	} else {
		char *endp = nullptr;
		unsigned long val = strtoul(mask_text, &endp, 0);
		if (mask_text == endp || (endp != nullptr && *endp != '\0')) {
			DEBUG(2, ("interpret_interface: can't determine netmask value from %s\n", mask_text));
			hpool_free(token);
			return;
		}
		if (!make_netmask(&ss_mask, &ss, val)) {
			DEBUG(2, ("interpret_interface: can't apply netmask value %lu from %s\n", val, mask_text));
			hpool_free(token);
			return;
		}
	}

	make_bcast(&ss_bcast, &ss, &ss_mask);
	make_net(&ss_net, &ss, &ss_mask);

	if (sockaddr_equal(sa(&ss_bcast), sa(&ss)) || sockaddr_equal(sa(&ss_net), sa(&ss))) {
		for (int i = 0; i < total; i++) {
			if (same_net(sa(&ss), sa(&probed[i].ip), sa(&ss_mask))) {
				char mask_str[46];
				sockaddr_storage saved = probed[i].netmask;
				probed[i].netmask = ss_mask;
				DEBUG(2, ("interpret_interface: using netmask value %s from config "
				          "file on interface %s\n",
				          print_sockaddr(mask_str, sizeof(mask_str), &ss_mask), probed[i].name));
				add_interface(mem_ctx, &probed[i], local_interfaces, enable_ipv6);
				probed[i].netmask = saved;
				hpool_free(token);
				return;
			}
		}
		DEBUG(2, ("interpret_interface: Can't determine ip for broadcast address %s\n", token));
		hpool_free(token);
		return;
	}

	DEBUG(2, ("interpret_interface: Adding interface %s\n", token));
	iface_struct ifs = {};
	strncpy(ifs.name, token, sizeof(ifs.name) - 1);
	ifs.flags = IFF_BROADCAST;
	ifs.ip = ss;
	ifs.netmask = ss_mask;
	ifs.bcast = ss_bcast;
	add_interface(mem_ctx, &ifs, local_interfaces, enable_ipv6);
	hpool_free(token);
}

} // namespace

namespace korvi::tsocket {

void build_interface_list(HPOOL_CTX *mem_ctx, const char *const *ptr, bool enable_ipv6, iface_struct *probed, int total,
                          interface **local_interfaces)
{
	*local_interfaces = nullptr;
	if (ptr == nullptr || ptr[0] == nullptr || ptr[0][0] == '\0') {
		if (total <= 0) {
			DEBUG(0, ("ERROR: Could not determine network interfaces, you must use a "
			          "interfaces config line\n"));
		}
		for (int i = 0; i < total; i++) {
			if (!is_loopback_addr(sa(&probed[i].ip)))
				add_interface(mem_ctx, &probed[i], local_interfaces, enable_ipv6);
		}
	}
	while (ptr != nullptr && *ptr != nullptr) {
		interpret_interface(mem_ctx, *ptr, probed, total, local_interfaces, enable_ipv6);
		ptr++;
	}
	if (*local_interfaces == nullptr)
		DEBUG(0, ("WARNING: no network interfaces found\n"));
}

} // namespace korvi::tsocket

void load_interface_list(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                         struct interface **local_interfaces) noexcept
{
	auto *interfaces_of = korvi::hooks::lpcfg_interfaces.get();
	auto *parm_bool = korvi::hooks::lpcfg_parm_bool.get();
	const char **ptr = interfaces_of != nullptr ? interfaces_of(lp_ctx) : nullptr;
	bool enable_ipv6 = parm_bool != nullptr ? parm_bool(lp_ctx, nullptr, "ipv6", "enable", true) : true;
	iface_struct *probed = nullptr;
	int total = get_interfaces(mem_ctx, &probed);
	korvi::tsocket::build_interface_list(mem_ctx, ptr, enable_ipv6, probed, total > 0 ? total : 0,
	                                     local_interfaces);
	hpool_free(probed);
}

int iface_list_count(struct interface *ifaces) noexcept
{
	int count = 0;
	for (interface *i = ifaces; i != nullptr; i = i->next)
		count++;
	return count;
}

namespace {

interface *nth(interface *ifaces, int n)
{
	interface *i = ifaces;
	for (; i != nullptr && n > 0; i = i->next)
		n--;
	return n == 0 ? i : nullptr;
}

} // namespace

const char *iface_list_n_ip(struct interface *ifaces, int n) noexcept
{
	interface *i = nth(ifaces, n);
	return i != nullptr ? i->ip_s : nullptr;
}

const char *iface_list_n_bcast(struct interface *ifaces, int n) noexcept
{
	interface *i = nth(ifaces, n);
	return i != nullptr ? i->bcast_s : nullptr;
}

const char *iface_list_n_netmask(struct interface *ifaces, int n) noexcept
{
	interface *i = nth(ifaces, n);
	return i != nullptr ? i->nmask_s : nullptr;
}

bool iface_list_n_is_v4(struct interface *ifaces, int n) noexcept
{
	interface *i = nth(ifaces, n);
	return i != nullptr && i->ip.ss_family == AF_INET;
}

const char *iface_list_first_v4(struct interface *ifaces) noexcept
{
	for (interface *i = ifaces; i != nullptr; i = i->next) {
		if (i->ip.ss_family == AF_INET)
			return i->ip_s;
	}
	return nullptr;
}

const char *iface_list_best_ip(struct interface *ifaces, const char *dest) noexcept
{
	struct sockaddr_storage ss;
	if (!interpret_string_addr(&ss, dest, AI_NUMERICHOST) || is_address_any(sa(&ss)))
		return iface_list_n_ip(ifaces, 0);
	for (interface *i = ifaces; i != nullptr; i = i->next) {
		if (same_net(sa(&ss), sa(&i->ip), sa(&i->netmask)))
			return i->ip_s;
	}
	return iface_list_first_v4(ifaces);
}

bool iface_list_is_local(struct interface *ifaces, const char *dest) noexcept
{
	struct sockaddr_storage ss;
	if (!interpret_string_addr(&ss, dest, AI_NUMERICHOST))
		return false;
	if (is_address_any(sa(&ss)))
		return ifaces != nullptr;
	for (interface *i = ifaces; i != nullptr; i = i->next) {
		if (same_net(sa(&ss), sa(&i->ip), sa(&i->netmask)))
			return true;
	}
	return false;
}

bool iface_list_same_net(const char *ip1, const char *ip2, const char *netmask) noexcept
{
	struct sockaddr_storage a, b, m;
	if (!interpret_string_addr(&a, ip1, AI_NUMERICHOST) || !interpret_string_addr(&b, ip2, AI_NUMERICHOST) ||
	    !interpret_string_addr(&m, netmask, AI_NUMERICHOST))
		return false;
	return same_net(sa(&a), sa(&b), sa(&m));
}

const char **iface_list_wildcard(HPOOL_CTX *mem_ctx) noexcept
{
	auto **ret = hpool_zero_array(mem_ctx, const char *, 2);
	if (ret == nullptr)
		return nullptr;
	ret[0] = hpool_strdup(ret, "0.0.0.0");
	if (ret[0] == nullptr) {
		hpool_free(ret);
		return nullptr;
	}
	return ret;
}
