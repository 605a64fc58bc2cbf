// The order in which to try the addresses of a name: IPv4 first, then the
// ones nearest a network of this host (bits shared with an interface's
// broadcast address, and 32 more on a local network); services by port
// after that.
#include <korvi/nbt_kx3.h>

#include <korvi/nmblib.h>
#include <korvi/platform_interfaces.h>

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace {

int closeness(const struct sockaddr_storage *ss)
{
	int max_bits = 0;
	if (ss->ss_family == AF_INET) {
		const auto *sin = reinterpret_cast<const struct sockaddr_in *>(ss);
		for (int i = 0; i < iface_count(); i++) {
			const struct sockaddr_storage *bc = iface_n_bcast(i);
			if (bc == nullptr || bc->ss_family != AF_INET) {
				continue;
			}
			const auto *bsin = reinterpret_cast<const struct sockaddr_in *>(bc);
			int bits = matching_len_bits((const unsigned char *)&sin->sin_addr,
			                             (const unsigned char *)&bsin->sin_addr, 4);
			if (bits > max_bits) {
				max_bits = bits;
			}
		}
	}
	if (iface_local(reinterpret_cast<const struct sockaddr *>(ss))) {
		max_bits += ss->ss_family == AF_INET ? 32 : 128;
	}
	return max_bits;
}

int addr_compare_void(const void *a, const void *b)
{
	return addr_compare(static_cast<const struct sockaddr_storage *>(a),
	                    static_cast<const struct sockaddr_storage *>(b));
}

int ip_service_compare_void(const void *a, const void *b)
{
	return ip_service_compare(static_cast<const struct ip_service *>(a), static_cast<const struct ip_service *>(b));
}

} // namespace

int addr_compare(const struct sockaddr_storage *ss1, const struct sockaddr_storage *ss2) noexcept
{
	if (ss1->ss_family != ss2->ss_family) {
		return ss2->ss_family == AF_INET ? 1 : -1;
	}
	const int c1 = closeness(ss1), c2 = closeness(ss2);
	return (c2 > c1) - (c2 < c1);
}

int ip_service_compare(const struct ip_service *ss1, const struct ip_service *ss2) noexcept
{
	int result = addr_compare(&ss1->ss, &ss2->ss);
	if (result != 0) {
		return result;
	}
	if (ss1->port > ss2->port) {
		return 1;
	}
	if (ss1->port < ss2->port) {
		return -1;
	}
	return 0;
}

void sort_addresses_by_closeness(struct sockaddr_storage *sslist, int count) noexcept
{
	if (count <= 1) {
		return;
	}
	qsort(sslist, (size_t)count, sizeof(*sslist), addr_compare_void);
}

void sort_services_by_closeness(struct ip_service *servlist, int count) noexcept
{
	if (count <= 1) {
		return;
	}
	qsort(servlist, (size_t)count, sizeof(*servlist), ip_service_compare_void);
}
