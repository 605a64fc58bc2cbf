/* The kx3 name caches on the timed cache: addresses of NetBIOS names,
 * names learned from node status, recent failed connections per domain
 * and server, and the site name of each realm.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NAMECACHE_H
#define KORVI_NAMECACHE_H

#include <stdbool.h>
#include <sys/socket.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/platform_string.h>

KORVI_BEGIN_DECLS

/* False for a type above 255 or a failed store; never keeps the array. */
KORVI_EXPORT bool namecache_store(const char *name, int name_type, int num_names,
                                  struct ip_service *ip_list) KORVI_NOEXCEPT;
/* *ip_list: a system-allocator array (free()) of *num_names entries; false
 * on a miss, a type above 255 or an empty entry. */
KORVI_EXPORT bool namecache_fetch(const char *name, int name_type, struct ip_service **ip_list,
                                  int *num_names) KORVI_NOEXCEPT;
KORVI_EXPORT bool namecache_delete(const char *name, int name_type) KORVI_NOEXCEPT;
/* Removes every "NBT/" entry; cannot fail visibly. */
KORVI_EXPORT void namecache_flush(void) KORVI_NOEXCEPT;
/* False for a type above 255 in either place (nothing stored) or a failed
 * store. */
KORVI_EXPORT bool namecache_status_store(const char *keyname, int keyname_type, int name_type,
                                         const struct sockaddr_storage *keyip, const char *srvname) KORVI_NOEXCEPT;
/* srvname_out: 16 bytes, the stored name cut to 15 characters; false (the
 * buffer untouched) on a miss or a type above 255 in either place. */
KORVI_EXPORT bool namecache_status_fetch(const char *keyname, int keyname_type, int name_type,
                                         const struct sockaddr_storage *keyip, char *srvname_out) KORVI_NOEXCEPT;

/* The status of a failure within the last minute, else NT_STATUS_OK. */
KORVI_EXPORT NTSTATUS check_negative_conn_cache(const char *domain, const char *server) KORVI_NOEXCEPT;
/* Records result for 60 seconds (nothing for NT_STATUS_OK). */
KORVI_EXPORT void add_failed_connection_entry(const char *domain, const char *server, NTSTATUS result) KORVI_NOEXCEPT;
KORVI_EXPORT void flush_negative_conn_cache_for_domain(const char *domain) KORVI_NOEXCEPT;

/* False without a realm or when the cache fails; an empty site deletes. */
KORVI_EXPORT bool sitename_store(const char *realm, const char *sitename) KORVI_NOEXCEPT;
/* The site (new under mem_ctx) of realm (the configured one when empty),
 * or NULL. */
KORVI_EXPORT char *sitename_fetch(HPOOL_CTX *mem_ctx, const char *realm) KORVI_NOEXCEPT;
KORVI_EXPORT bool stored_sitename_changed(const char *realm, const char *sitename) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
