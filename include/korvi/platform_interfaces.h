/* The list of local network interfaces used for NetBIOS name resolution
 * and for telling whether an address is this host's, built from the
 * "interfaces" parameter and what the operating system reports. Plain
 * process-wide state: load on one thread, then read. Pointers returned
 * stay valid until the next load_interfaces or gfree_interfaces.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_INTERFACES_H
#define KORVI_PLATFORM_INTERFACES_H

#include <netinet/in.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* One entry of the local interface list. (The socket layer's own
 * struct interface is a different record.) */
struct kx3_interface {
	struct kx3_interface *next, *prev;
	char *name;
	int flags;
	struct sockaddr_storage ip;
	struct sockaddr_storage netmask;
	struct sockaddr_storage bcast;
	uint32_t if_index;
	uint64_t linkspeed;
	uint32_t capability;
};

#define FSCTL_NET_IFACE_RSS_CAPABLE  0x00000001
#define FSCTL_NET_IFACE_RDMA_CAPABLE 0x00000002

/* Rebuilds the list. false (the list empty, nothing ended) when no
 * interface can be found without an "interfaces" line, or memory runs out. */
KORVI_EXPORT bool load_interfaces(void) KORVI_NOEXCEPT;
KORVI_EXPORT void gfree_interfaces(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool interfaces_changed(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool ismyaddr(const struct sockaddr *ip) KORVI_NOEXCEPT;
KORVI_EXPORT bool ismyip_v4(struct in_addr ip) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_local_net(const struct sockaddr *from) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_local_net_v4(struct in_addr from) KORVI_NOEXCEPT;
KORVI_EXPORT int iface_count(void) KORVI_NOEXCEPT;
KORVI_EXPORT int iface_count_v4_nl(void) KORVI_NOEXCEPT;
/* NULL when there is none. */
KORVI_EXPORT const struct in_addr *first_ipv4_iface(void) KORVI_NOEXCEPT;
KORVI_EXPORT const struct kx3_interface *get_interface(int n) KORVI_NOEXCEPT;
KORVI_EXPORT const struct sockaddr_storage *iface_n_sockaddr_storage(int n) KORVI_NOEXCEPT;
KORVI_EXPORT const struct in_addr *iface_n_ip_v4(int n) KORVI_NOEXCEPT;
KORVI_EXPORT const struct in_addr *iface_n_bcast_v4(int n) KORVI_NOEXCEPT;
KORVI_EXPORT const struct sockaddr_storage *iface_n_bcast(int n) KORVI_NOEXCEPT;
KORVI_EXPORT const struct sockaddr_storage *iface_ip(const struct sockaddr *ip) KORVI_NOEXCEPT;
KORVI_EXPORT bool iface_local(const struct sockaddr *ip) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
