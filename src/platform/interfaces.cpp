// The kx3 interface list. Entries are added at the front, so index 0 is
// the one added last.
#include <korvi/platform_interfaces.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/platform_iface.h>
#include <korvi/util_net.h>
#include <korvi/util_wildcard.h>

#include "platform/hooks.h"
#include "hpool/sys_alloc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <strings.h>

namespace {

constexpr size_t kAddrText = 46;

struct kx3_interface *local_interfaces;
struct iface_struct *probed_ifaces;
int total_probed;

bool same_net_ss(const struct sockaddr *a, const struct sockaddr_storage *ip, const struct sockaddr_storage *mask)
{
	return same_net(a, (const struct sockaddr *)ip, (const struct sockaddr *)mask);
}

const struct kx3_interface *iface_find(const struct sockaddr *ip, bool check_mask)
{
	if (is_address_any(ip)) {
		return local_interfaces;
	}
	for (const struct kx3_interface *i = local_interfaces; i != nullptr; i = i->next) {
		if (check_mask) {
			if (same_net_ss(ip, &i->ip, &i->netmask)) {
				return i;
			}
		} else if (sockaddr_equal((const struct sockaddr *)&i->ip, ip)) {
			return i;
		}
	}
	return nullptr;
}

const struct kx3_interface *nth(int n)
{
	const struct kx3_interface *i = local_interfaces;
	for (; i != nullptr && n > 0; i = i->next) {
		n--;
	}
	return n == 0 ? i : nullptr;
}

void add_interface(const struct iface_struct *ifs)
{
	char addr[kAddrText];
	if (iface_find((const struct sockaddr *)&ifs->ip, false) != nullptr) {
		DEBUG(3, ("add_interface: not adding duplicate interface %s\n",
		          print_sockaddr(addr, sizeof(addr), &ifs->ip)));
		return;
	}
	if (!(ifs->flags & (IFF_BROADCAST | IFF_LOOPBACK))) {
		DEBUG(3, ("not adding non-broadcast interface %s\n", ifs->name));
		return;
	}
	auto *iface = (struct kx3_interface *)korvi::sys_calloc(1, sizeof(struct kx3_interface));
	if (iface == nullptr) {
		return;
	}
	iface->name = korvi::sys_strdup(ifs->name);
	if (iface->name == nullptr) {
		free(iface);
		return;
	}
	iface->flags = (int)ifs->flags;
	iface->ip = ifs->ip;
	iface->netmask = ifs->netmask;
	iface->bcast = ifs->bcast;
	iface->if_index = ifs->if_index;
	iface->linkspeed = ifs->linkspeed;
	iface->capability = ifs->capability;
	iface->next = local_interfaces;
	if (local_interfaces != nullptr) {
		local_interfaces->prev = iface;
	}
	local_interfaces = iface;
	char bcast[kAddrText], mask[kAddrText];
	DEBUG(2, ("added interface %s ip=%s ", iface->name, print_sockaddr(addr, sizeof(addr), &iface->ip)));
	DEBUGADD(2, ("bcast=%s ", print_sockaddr(bcast, sizeof(bcast), &iface->bcast)));
	DEBUGADD(2, ("netmask=%s\n", print_sockaddr(mask, sizeof(mask), &iface->netmask)));
}

bool parse_number(const char *s, uint64_t *out)
{
	if (s == nullptr || *s == '\0') {
		return false;
	}
	char *end = nullptr;
	errno = 0;
	unsigned long long v = strtoull(s, &end, 0);
	if (end == s || *end != '\0' || errno != 0) {
		return false;
	}
	*out = v;
	return true;
}

struct extras {
	uint64_t speed = 0;
	uint32_t cap = 0;
	uint32_t if_index = 0;
};

void parse_extras(char *p, extras *ex)
{
	while (p != nullptr && *p != '\0') {
		char *next = strchr(p, ',');
		if (next != nullptr) {
			*next++ = '\0';
		}
		char *eq = strchr(p, '=');
		if (eq != nullptr) {
			*eq++ = '\0';
			uint64_t v = 0;
			if (strcmp(p, "speed") == 0) {
				if (parse_number(eq, &v)) {
					ex->speed = v;
				}
			} else if (strcmp(p, "capability") == 0) {
				if (strcasecmp(eq, "RSS") == 0) {
					ex->cap |= FSCTL_NET_IFACE_RSS_CAPABLE;
				} else if (strcasecmp(eq, "RDMA") == 0) {
					ex->cap |= FSCTL_NET_IFACE_RDMA_CAPABLE;
				} else {
					DEBUG(1, ("%s: ", "parse_extra_info"));
					DEBUGADD(1, ("Capability unknown: '%s'\n", eq));
				}
			} else if (strcmp(p, "if_index") == 0) {
				if (parse_number(eq, &v) && v <= UINT32_MAX) {
					ex->if_index = (uint32_t)v;
				}
			} else {
				DEBUG(10, ("%s: ", "parse_extra_info"));
				DEBUGADD(10, ("Key unknown: '%s'\n", p));
			}
		} else if (*p == '\0') {
			break;
		}
		p = next;
	}
}

void store_extras(struct iface_struct *ifs, const extras &ex)
{
	if (ex.speed != 0) {
		ifs->linkspeed = ex.speed;
	}
	if (ex.cap != 0) {
		ifs->capability = ex.cap;
	}
	if (ex.if_index != 0) {
		ifs->if_index = ex.if_index;
	}
}

void interpret_interface(char *token)
{
	bool added = false;
	for (int i = 0; i < total_probed; i++) {
		if (gen_fnmatch(token, probed_ifaces[i].name) == 0) {
			add_interface(&probed_ifaces[i]);
			added = true;
		}
	}
	if (added) {
		return;
	}
	extras ex;
	char *semi = strchr(token, ';');
	if (semi != nullptr) {
		*semi = '\0';
		parse_extras(semi + 1, &ex);
	}
	char *slash = strchr(token, '/');
	struct sockaddr_storage ss;
	if (slash == nullptr) {
		if (!interpret_string_addr(&ss, token, 0)) {
			DEBUG(2, ("interpret_interface: Can't find address for %s\n", token));
			return;
		}
		for (int i = 0; i < total_probed; i++) {
			if (sockaddr_equal((struct sockaddr *)&ss, (struct sockaddr *)&probed_ifaces[i].ip)) {
				store_extras(&probed_ifaces[i], ex);
				add_interface(&probed_ifaces[i]);
				return;
			}
		}
		DEBUG(2, ("interpret_interface: can't determine interface for %s\n", token));
		return;
	}
	*slash = '\0';
	bool ok = interpret_string_addr(&ss, token, 0);
	*slash = '/';
	if (!ok) {
		DEBUG(2, ("interpret_interface: can't determine interface for %s\n", token));
		return;
	}
	const char *mask_text = slash + 1;
	struct sockaddr_storage ss_mask;
	if (strlen(mask_text) > 2) {
		if (!interpret_string_addr(&ss_mask, mask_text, 0)) {
			DEBUG(2, ("interpret_interface: can't determine netmask from %s\n", mask_text));
			return;
		}
	} else {
		uint64_t val = 0;
		if (!parse_number(mask_text, &val)) {
			DEBUG(2, ("interpret_interface: can't determine netmask value from %s\n", mask_text));
			return;
		}
		if (!make_netmask(&ss_mask, &ss, (unsigned long)val)) {
			DEBUG(2, ("interpret_interface: can't apply netmask value %lu from %s\n", (unsigned long)val,
			          mask_text));
			return;
		}
	}
	struct sockaddr_storage ss_bcast, ss_net;
	make_bcast(&ss_bcast, &ss, &ss_mask);
	make_net(&ss_net, &ss, &ss_mask);
	if (sockaddr_equal((struct sockaddr *)&ss_bcast, (struct sockaddr *)&ss) ||
	    sockaddr_equal((struct sockaddr *)&ss_net, (struct sockaddr *)&ss)) {
		for (int i = 0; i < total_probed; i++) {
			if (same_net((struct sockaddr *)&ss, (struct sockaddr *)&probed_ifaces[i].ip,
			             (struct sockaddr *)&ss_mask)) {
				DEBUG(2,
				      ("interpret_interface: using netmask value %s from config file on interface %s\n",
				       mask_text, probed_ifaces[i].name));
				struct sockaddr_storage saved_mask = probed_ifaces[i].netmask;
				store_extras(&probed_ifaces[i], ex);
				probed_ifaces[i].netmask = ss_mask;
				add_interface(&probed_ifaces[i]);
				probed_ifaces[i].netmask = saved_mask;
				return;
			}
		}
		char addr[kAddrText];
		DEBUG(2, ("interpret_interface: Can't determine ip for broadcast address %s\n",
		          print_sockaddr(addr, sizeof(addr), &ss)));
		return;
	}
	DEBUG(2, ("interpret_interface: Adding interface %s\n", token));
	struct iface_struct ifs;
	memset(&ifs, 0, sizeof(ifs));
	snprintf(ifs.name, sizeof(ifs.name), "%s", token);
	ifs.flags = IFF_BROADCAST;
	ifs.ip = ss;
	ifs.netmask = ss_mask;
	ifs.bcast = ss_bcast;
	ifs.linkspeed = ex.speed != 0 ? ex.speed : 1000000000;
	ifs.capability = ex.cap;
	ifs.if_index = ex.if_index;
	add_interface(&ifs);
}

// Probes the system into a heap table; the count, or 0 or less.
int probe(struct iface_struct **table)
{
	*table = nullptr;
	struct iface_struct *ifaces = nullptr;
	int n = get_interfaces(nullptr, &ifaces);
	if (n > 0) {
		*table = (struct iface_struct *)korvi::sys_malloc(sizeof(struct iface_struct) * (size_t)n);
		if (*table == nullptr) {
			hpool_free(ifaces);
			return -1;
		}
		memcpy(*table, ifaces, sizeof(struct iface_struct) * (size_t)n);
	}
	hpool_free(ifaces);
	return n;
}

} // namespace

KORVI_EXPORT void gfree_interfaces(void) noexcept
{
	while (local_interfaces != nullptr) {
		struct kx3_interface *next = local_interfaces->next;
		free(local_interfaces->name);
		free(local_interfaces);
		local_interfaces = next;
	}
	free(probed_ifaces);
	probed_ifaces = nullptr;
	total_probed = 0;
}

KORVI_EXPORT bool load_interfaces(void) noexcept
{
	const char **ptr = korvi::platform::interfaces();
	gfree_interfaces();
	total_probed = probe(&probed_ifaces);
	if (total_probed < 0) {
		DEBUG(0, ("ERROR: smb_memdup failed\n"));
		total_probed = 0;
		return false;
	}
	if (ptr == nullptr || ptr[0] == nullptr || ptr[0][0] == '\0') {
		if (total_probed <= 0) {
			DEBUG(0, ("ERROR: Could not determine network interfaces, you must use a interfaces config "
			          "line\n"));
			return false;
		}
		for (int i = 0; i < total_probed; i++) {
			if (probed_ifaces[i].flags & IFF_BROADCAST) {
				add_interface(&probed_ifaces[i]);
			}
		}
		return true;
	}
	for (; *ptr != nullptr; ptr++) {
		char *copy = korvi::sys_strdup(*ptr);
		if (copy == nullptr) {
			continue;
		}
		interpret_interface(copy);
		free(copy);
	}
	if (local_interfaces == nullptr) {
		DEBUG(0, ("WARNING: no network interfaces found\n"));
	}
	return true;
}

KORVI_EXPORT bool interfaces_changed(void) noexcept
{
	struct iface_struct *table = nullptr;
	int n = probe(&table);
	bool changed = n > 0 && (n != total_probed ||
	                         memcmp(table, probed_ifaces, sizeof(struct iface_struct) * (size_t)n) != 0);
	free(table);
	return changed;
}

KORVI_EXPORT bool ismyaddr(const struct sockaddr *ip) noexcept
{
	for (const struct kx3_interface *i = local_interfaces; i != nullptr; i = i->next) {
		if (sockaddr_equal((const struct sockaddr *)&i->ip, ip)) {
			return true;
		}
	}
	return false;
}

KORVI_EXPORT bool ismyip_v4(struct in_addr ip) noexcept
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr = ip;
	return ismyaddr((const struct sockaddr *)&sin);
}

KORVI_EXPORT bool is_local_net(const struct sockaddr *from) noexcept
{
	for (const struct kx3_interface *i = local_interfaces; i != nullptr; i = i->next) {
		if (same_net_ss(from, &i->ip, &i->netmask)) {
			return true;
		}
	}
	return false;
}

KORVI_EXPORT bool is_local_net_v4(struct in_addr from) noexcept
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr = from;
	return is_local_net((const struct sockaddr *)&sin);
}

KORVI_EXPORT int iface_count(void) noexcept
{
	int ret = 0;
	for (const struct kx3_interface *i = local_interfaces; i != nullptr; i = i->next) {
		ret++;
	}
	return ret;
}

KORVI_EXPORT int iface_count_v4_nl(void) noexcept
{
	int ret = 0;
	for (const struct kx3_interface *i = local_interfaces; i != nullptr; i = i->next) {
		if (i->ip.ss_family == AF_INET && !is_loopback_addr((const struct sockaddr *)&i->ip)) {
			ret++;
		}
	}
	return ret;
}

KORVI_EXPORT const struct in_addr *first_ipv4_iface(void) noexcept
{
	for (const struct kx3_interface *i = local_interfaces; i != nullptr; i = i->next) {
		if (i->ip.ss_family == AF_INET && !is_zero_addr(&i->ip)) {
			return &((const struct sockaddr_in *)&i->ip)->sin_addr;
		}
	}
	return nullptr;
}

KORVI_EXPORT const struct kx3_interface *get_interface(int n) noexcept
{
	return nth(n);
}

KORVI_EXPORT const struct sockaddr_storage *iface_n_sockaddr_storage(int n) noexcept
{
	const struct kx3_interface *i = nth(n);
	return i != nullptr ? &i->ip : nullptr;
}

KORVI_EXPORT const struct in_addr *iface_n_ip_v4(int n) noexcept
{
	const struct kx3_interface *i = nth(n);
	if (i == nullptr || i->ip.ss_family != AF_INET) {
		return nullptr;
	}
	return &((const struct sockaddr_in *)&i->ip)->sin_addr;
}

KORVI_EXPORT const struct in_addr *iface_n_bcast_v4(int n) noexcept
{
	const struct kx3_interface *i = nth(n);
	if (i == nullptr || i->ip.ss_family != AF_INET) {
		return nullptr;
	}
	return &((const struct sockaddr_in *)&i->bcast)->sin_addr;
}

KORVI_EXPORT const struct sockaddr_storage *iface_n_bcast(int n) noexcept
{
	const struct kx3_interface *i = nth(n);
	return i != nullptr ? &i->bcast : nullptr;
}

KORVI_EXPORT const struct sockaddr_storage *iface_ip(const struct sockaddr *ip) noexcept
{
	const struct kx3_interface *i = iface_find(ip, true);
	if (i != nullptr) {
		return &i->ip;
	}
	for (i = local_interfaces; i != nullptr; i = i->next) {
		if (i->ip.ss_family == ip->sa_family) {
			return &i->ip;
		}
	}
	return nullptr;
}

KORVI_EXPORT bool iface_local(const struct sockaddr *ip) noexcept
{
	return iface_find(ip, true) != nullptr;
}
