// The system's interface probe and the IPv4 address arithmetic the
// interface lists and host access lists are built on (<korvi/platform_iface.h>):
// getifaddrs and nothing of the configuration, so that the socket layer's
// configured list sits above it.
#include <korvi/platform_iface.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <korvi/hpool.h>
#include "os/narrow.h"

namespace {

const sockaddr_in *in4(const sockaddr_storage *ss)
{
	return reinterpret_cast<const sockaddr_in *>(ss);
}
sockaddr_in *in4(sockaddr_storage *ss)
{
	return reinterpret_cast<sockaddr_in *>(ss);
}

int iface_comp(const void *a, const void *b)
{
	auto *i1 = static_cast<const iface_struct *>(a);
	auto *i2 = static_cast<const iface_struct *>(b);
	if (i1->ip.ss_family != AF_INET || i2->ip.ss_family != AF_INET)
		return 0;
	uint32_t a1 = ntohl(in4(&i1->ip)->sin_addr.s_addr);
	uint32_t a2 = ntohl(in4(&i2->ip)->sin_addr.s_addr);
	if (a1 != a2)
		return a1 < a2 ? -1 : 1;
	uint32_t m1 = ntohl(in4(&i1->netmask)->sin_addr.s_addr);
	uint32_t m2 = ntohl(in4(&i2->netmask)->sin_addr.s_addr);
	if (m1 != m2)
		return m1 < m2 ? -1 : 1;
	return 0;
}

void copy_in4(sockaddr_storage *dst, const sockaddr *src)
{
	*dst = {};
	memcpy(dst, src, sizeof(sockaddr_in));
}

} // namespace

bool make_netmask(struct sockaddr_storage *pss_out, const struct sockaddr_storage *pss_in,
                  unsigned long masklen) noexcept
{
	*pss_out = *pss_in;
	if (pss_in->ss_family != AF_INET || masklen > 32)
		return false;
	in4(pss_out)->sin_addr.s_addr = masklen == 0 ? 0 : htonl(0xffffffffU << (32 - masklen));
	return true;
}

void make_bcast(struct sockaddr_storage *pss_out, const struct sockaddr_storage *pss_in,
                const struct sockaddr_storage *nmask) noexcept
{
	*pss_out = *pss_in;
	if (pss_in->ss_family != AF_INET)
		return;
	uint32_t ip = in4(pss_in)->sin_addr.s_addr;
	uint32_t mask = in4(nmask)->sin_addr.s_addr;
	in4(pss_out)->sin_addr.s_addr = (ip & mask) | ~mask;
}

void make_net(struct sockaddr_storage *pss_out, const struct sockaddr_storage *pss_in,
              const struct sockaddr_storage *nmask) noexcept
{
	*pss_out = *pss_in;
	if (pss_in->ss_family != AF_INET)
		return;
	in4(pss_out)->sin_addr.s_addr = in4(pss_in)->sin_addr.s_addr & in4(nmask)->sin_addr.s_addr;
}

int get_interfaces(HPOOL_CTX *mem_ctx, struct iface_struct **pifaces) noexcept
{
	struct ifaddrs *iflist = nullptr;
	if (getifaddrs(&iflist) == -1)
		return -1;

	// IPv4 only: the entries of other families are not probed
	size_t count = 0;
	for (ifaddrs *ifptr = iflist; ifptr != nullptr; ifptr = ifptr->ifa_next) {
		if (ifptr->ifa_addr != nullptr && ifptr->ifa_netmask != nullptr && (ifptr->ifa_flags & IFF_UP) &&
		    ifptr->ifa_addr->sa_family == AF_INET)
			count++;
	}
	if (count == 0) {
		freeifaddrs(iflist);
		return 0;
	}
	// the entries of a list in memory
	KORVI_BOUND(count < SIZE_MAX / sizeof(struct iface_struct));
	auto *ifaces = hpool_zero_array(mem_ctx, struct iface_struct, count);
	if (ifaces == nullptr) {
		freeifaddrs(iflist);
		errno = ENOMEM;
		return -1;
	}

	int total = 0;
	for (ifaddrs *ifptr = iflist; ifptr != nullptr; ifptr = ifptr->ifa_next) {
		if (ifptr->ifa_addr == nullptr || ifptr->ifa_netmask == nullptr || !(ifptr->ifa_flags & IFF_UP) ||
		    ifptr->ifa_addr->sa_family != AF_INET)
			continue;
		iface_struct *ifs = &ifaces[total];
		*ifs = {};
		ifs->flags = ifptr->ifa_flags;
		copy_in4(&ifs->ip, ifptr->ifa_addr);
		copy_in4(&ifs->netmask, ifptr->ifa_netmask);
		if (ifptr->ifa_flags & (IFF_BROADCAST | IFF_LOOPBACK)) {
			make_bcast(&ifs->bcast, &ifs->ip, &ifs->netmask);
		} else if ((ifptr->ifa_flags & IFF_POINTOPOINT) && ifptr->ifa_dstaddr != nullptr) {
			copy_in4(&ifs->bcast, ifptr->ifa_dstaddr);
		} else {
			continue;
		}
		ifs->if_index = 0;
		ifs->linkspeed = 1000000000;
		ifs->capability = 0;
		if (strlen(ifptr->ifa_name) >= sizeof(ifs->name))
			continue;
		strcpy(ifs->name, ifptr->ifa_name);
		total++;
	}
	freeifaddrs(iflist);

	if (total > 1) {
		qsort(ifaces, static_cast<size_t>(total), sizeof(ifaces[0]), iface_comp);
		for (int i = 1; i < total;) {
			if (iface_comp(&ifaces[i - 1], &ifaces[i]) == 0) {
				KORVI_BOUND(i >= 1 && i < total);
				memmove(&ifaces[i - 1], &ifaces[i], sizeof(ifaces[0]) * static_cast<size_t>(total - i));
				total--;
				continue;
			}
			i++;
		}
	}
	if (total == 0) {
		hpool_free(ifaces);
		return 0;
	}
	*pifaces = ifaces;
	return total;
}
