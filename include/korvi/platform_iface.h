/* The host's network interfaces as the operating system reports them, and
 * the IPv4 mask arithmetic over their addresses. <korvi/socket.h> includes
 * this header.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_IFACE_H
#define KORVI_PLATFORM_IFACE_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>
#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

struct iface_struct {
	char name[16];
	unsigned int flags;
	struct sockaddr_storage ip;
	struct sockaddr_storage netmask;
	struct sockaddr_storage bcast;
	uint32_t if_index;
	uint64_t linkspeed;
	uint32_t capability;
};

/* The count of interfaces (sorted by address and netmask, without duplicates), with *ifaces a new array under mem_ctx for the caller (set only for a count above 0); -1
 * with errno when probing or memory fails, leaving nothing behind. */
KORVI_EXPORT int get_interfaces(HPOOL_CTX *mem_ctx, struct iface_struct **ifaces) KORVI_NOEXCEPT;
/* Writes the IPv4 mask of masklen bits into *pss_out; false (with *pss_out a copy of the input) for another family
 * or a length above 32. */
KORVI_EXPORT bool make_netmask(struct sockaddr_storage *pss_out, const struct sockaddr_storage *pss_in,
                               unsigned long masklen) KORVI_NOEXCEPT;
/* Writes the broadcast address of an IPv4 network into *pss_out; leaves a copy of the input for other families;
 * never fails. */
KORVI_EXPORT void make_bcast(struct sockaddr_storage *pss_out, const struct sockaddr_storage *pss_in,
                             const struct sockaddr_storage *nmask) KORVI_NOEXCEPT;
/* Writes the network address of an IPv4 network into *pss_out; leaves a copy of the input for other families; never
 * fails. */
KORVI_EXPORT void make_net(struct sockaddr_storage *pss_out, const struct sockaddr_storage *pss_in,
                           const struct sockaddr_storage *nmask) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
