/* The kx3 resolution helpers built so far: the closeness order of address
 * lists and the server affinity cache of the domain-controller code. */
#ifndef KORVI_NBT_KX3_H
#define KORVI_NBT_KX3_H

#include <stdbool.h>
#include <sys/socket.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/platform_string.h>

KORVI_BEGIN_DECLS

/* Negative when ss1 is to be tried first; cannot fail. */
KORVI_EXPORT int addr_compare(const struct sockaddr_storage *ss1, const struct sockaddr_storage *ss2) KORVI_NOEXCEPT;
/* As addr_compare, then the smaller port first. */
KORVI_EXPORT int ip_service_compare(const struct ip_service *ss1, const struct ip_service *ss2) KORVI_NOEXCEPT;
/* Sorts in place; fewer than two entries are left alone. */
KORVI_EXPORT void sort_addresses_by_closeness(struct sockaddr_storage *sslist, int count) KORVI_NOEXCEPT;
KORVI_EXPORT void sort_services_by_closeness(struct ip_service *servlist, int count) KORVI_NOEXCEPT;

/* False for an empty domain or server or a failed store ("saf:ttl",
 * default 900 s; "saf:join ttl", default 3600 s). */
KORVI_EXPORT bool saf_store(const char *domain, const char *servername) KORVI_NOEXCEPT;
KORVI_EXPORT bool saf_join_store(const char *domain, const char *servername) KORVI_NOEXCEPT;
/* Removes both entries; whether the plain one was there. */
KORVI_EXPORT bool saf_delete(const char *domain) KORVI_NOEXCEPT;
/* The join entry, else the plain one, new under mem_ctx; NULL when none. */
KORVI_EXPORT char *saf_fetch(HPOOL_CTX *mem_ctx, const char *domain) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
