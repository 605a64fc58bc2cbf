// Name caches of the kx3 resolution on the timed cache, shared by every
// process: "NBT/NAME#TT" address lists, "NBT/NAME#TT.RR.ADDR" node-status
// names, "NEG_CONN_CACHE/domain,server" failures for a minute and
// "AD_SITENAME/DOMAIN/REALM" site names.
#include <korvi/namecache.h>

#include <korvi/debug.h>
#include <korvi/gencache.h>
#include <korvi/param_accessors.h>
#include <korvi/status.h>
#include <korvi/util_net.h>
#include <korvi/util_string.h>
#include <korvi/util_time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hpool/hpool_internal.h"

namespace {

// The key of a name's address list, upper-cased; NULL (malloc) on failure.
char *namecache_key(const char *name, int name_type)
{
	char *key = nullptr;
	if (asprintf_strupper_m(&key, "NBT/%s#%02X", name, (unsigned)name_type) == -1) {
		return nullptr;
	}
	return key;
}

char *namecache_status_key(const char *name, int name_type1, int name_type2, const struct sockaddr_storage *keyip)
{
	char addr[INET6_ADDRSTRLEN];
	print_sockaddr(addr, sizeof(addr), keyip);
	char *key = nullptr;
	if (asprintf_strupper_m(&key, "NBT/%s#%02X.%02X.%s", name, (unsigned)name_type1, (unsigned)name_type2, addr) ==
	    -1) {
		return nullptr;
	}
	return key;
}

} // namespace

bool namecache_store(const char *name, int name_type, int num_names, struct ip_service *ip_list) noexcept
{
	if (name_type > 255) {
		return false;
	}
	if (CHECK_DEBUGLVL(5)) {
		DEBUG(5, ("namecache_store: storing %d address%s for %s#%02x: ", num_names, num_names == 1 ? "" : "es",
		          name, (unsigned)name_type));
		for (int i = 0; i < num_names; i++) {
			HPOOL_CTX *frame = hpool_new(nullptr);
			char *addr = frame != nullptr ? print_canonical_sockaddr(frame, &ip_list[i].ss) : nullptr;
			DEBUGADD(5, ("%s%s", addr != nullptr ? addr : "(NULL)", i == num_names - 1 ? "" : ","));
			hpool_free(frame);
		}
		DEBUGADD(5, ("\n"));
	}
	char *key = namecache_key(name, name_type);
	if (key == nullptr) {
		return false;
	}
	char *value = nullptr;
	if (ipstr_list_make(&value, ip_list, num_names) == nullptr) {
		free(key);
		return false;
	}
	bool ret = gencache_set(key, value, time(nullptr) + lp_name_cache_timeout());
	free(key);
	ipstr_list_free(value);
	return ret;
}

bool namecache_fetch(const char *name, int name_type, struct ip_service **ip_list, int *num_names) noexcept
{
	if (ip_list == nullptr || num_names == nullptr) {
		return false;
	}
	*ip_list = nullptr;
	*num_names = 0;
	if (name_type > 255) {
		return false;
	}
	char *key = namecache_key(name, name_type);
	if (key == nullptr) {
		return false;
	}
	HPOOL_CTX *frame = hpool_new(nullptr);
	char *value = nullptr;
	time_t timeout = 0;
	if (frame == nullptr || !gencache_get(key, frame, &value, &timeout)) {
		DEBUG(5, ("no entry for %s#%02X found.\n", name, (unsigned)name_type));
		hpool_free(frame);
		free(key);
		return false;
	}
	DEBUG(5, ("name %s#%02X found.\n", name, (unsigned)name_type));
	*num_names = ipstr_list_parse(value, ip_list);
	hpool_free(frame);
	free(key);
	return *num_names > 0;
}

bool namecache_delete(const char *name, int name_type) noexcept
{
	if (name_type > 255) {
		return false;
	}
	char *key = namecache_key(name, name_type);
	if (key == nullptr) {
		return false;
	}
	bool ret = gencache_del(key);
	free(key);
	return ret;
}

void namecache_flush(void) noexcept
{
	gencache_iterate(
	        [](const char *key, const char *, time_t, void *) {
		        gencache_del(key);
		        DEBUG(5, ("Deleting entry %s\n", key));
	        },
	        nullptr, "NBT/*");
	DEBUG(5, ("Namecache flushed\n"));
}

bool namecache_status_store(const char *keyname, int keyname_type, int name_type, const struct sockaddr_storage *keyip,
                            const char *srvname) noexcept
{
	if (keyname_type > 255 || name_type > 255) {
		return false;
	}
	char *key = namecache_status_key(keyname, keyname_type, name_type, keyip);
	if (key == nullptr) {
		return false;
	}
	bool ret = gencache_set(key, srvname, time(nullptr) + lp_name_cache_timeout());
	if (ret) {
		DEBUG(5, ("namecache_status_store: entry %s -> %s\n", key, srvname));
	} else {
		DEBUG(5, ("namecache_status_store: entry %s store failed.\n", key));
	}
	free(key);
	return ret;
}

bool namecache_status_fetch(const char *keyname, int keyname_type, int name_type, const struct sockaddr_storage *keyip,
                            char *srvname_out) noexcept
{
	if (keyname_type > 255 || name_type > 255) {
		return false;
	}
	char *key = namecache_status_key(keyname, keyname_type, name_type, keyip);
	if (key == nullptr) {
		return false;
	}
	HPOOL_CTX *frame = hpool_new(nullptr);
	char *value = nullptr;
	if (frame == nullptr || !gencache_get(key, frame, &value, nullptr)) {
		DEBUG(5, ("namecache_status_fetch: no entry for %s found.\n", key));
		hpool_free(frame);
		free(key);
		return false;
	}
	DEBUG(5, ("namecache_status_fetch: key %s -> %s\n", key, value));
	snprintf(srvname_out, 16, "%.15s", value);
	hpool_free(frame);
	free(key);
	return true;
}

// ---------------------------------------------------------------------
// Failed connections

namespace {

constexpr time_t kFailedConnectionLife = 60;

char *negative_conn_cache_keystr(HPOOL_CTX *ctx, const char *domain, const char *server)
{
	char *key = hpool_asprintf(ctx, "NEG_CONN_CACHE/%s,%s", domain, server != nullptr ? server : "");
	if (key == nullptr) {
		DEBUG(0, ("negative_conn_cache_keystr: malloc error\n"));
	}
	return key;
}

} // namespace

NTSTATUS check_negative_conn_cache(const char *domain, const char *server) noexcept
{
	if (domain == nullptr) {
		return NT_STATUS_OK;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_OK;
	}
	NTSTATUS result = NT_STATUS_OK;
	char *key = negative_conn_cache_keystr(frame, domain, server);
	char *value = nullptr;
	if (key != nullptr && gencache_get(key, frame, &value, nullptr)) {
		char *end = nullptr;
		errno = 0;
		unsigned long v = strtoul(value, &end, 16);
		if (end == value || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul) {
			DEBUG(0, ("negative_conn_cache_valuedecode: unable to parse value field '%s'\n", value));
			result = NT_STATUS_INTERNAL_ERROR;
		} else {
			result = NT_STATUS((uint32_t)v);
		}
	}
	DEBUG(9, ("check_negative_conn_cache returning result %d for domain %s server %s\n", (int)NT_STATUS_V(result),
	          domain, server != nullptr ? server : ""));
	hpool_free(frame);
	return result;
}

void add_failed_connection_entry(const char *domain, const char *server, NTSTATUS result) noexcept
{
	if (NT_STATUS_IS_OK(result)) {
		return;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return;
	}
	char *key = domain != nullptr ? negative_conn_cache_keystr(frame, domain, server) : nullptr;
	if (key == nullptr) {
		DEBUG(0, ("add_failed_connection_entry: key creation error\n"));
		hpool_free(frame);
		return;
	}
	char *value = hpool_asprintf(frame, "%x", (unsigned)NT_STATUS_V(result));
	if (value == nullptr) {
		DEBUG(0, ("negative_conn_cache_valuestr: malloc error\n"));
		DEBUG(0, ("add_failed_connection_entry: value creation error\n"));
		hpool_free(frame);
		return;
	}
	if (gencache_set(key, value, time(nullptr) + kFailedConnectionLife)) {
		DEBUG(9, ("add_failed_connection_entry: added domain %s (%s) to failed conn cache\n", domain,
		          server != nullptr ? server : ""));
	} else {
		DEBUG(1, ("add_failed_connection_entry: failed to add domain %s (%s) to failed conn cache\n", domain,
		          server != nullptr ? server : ""));
	}
	hpool_free(frame);
}

void flush_negative_conn_cache_for_domain(const char *domain) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return;
	}
	char *pattern = domain != nullptr ? negative_conn_cache_keystr(frame, domain, "*") : nullptr;
	if (pattern == nullptr) {
		DEBUG(0, ("flush_negative_conn_cache_for_domain: key creation error\n"));
		hpool_free(frame);
		return;
	}
	gencache_iterate([](const char *key, const char *, time_t, void *) { gencache_del(key); }, nullptr, pattern);
	DEBUG(8, ("flush_negative_conn_cache_for_domain: flushed domain %s\n", domain));
	hpool_free(frame);
}

// ---------------------------------------------------------------------
// Site names

namespace {

char *sitename_key(const char *realm)
{
	char *key = nullptr;
	if (asprintf_strupper_m(&key, "AD_SITENAME/DOMAIN/%s", realm) == -1) {
		return nullptr;
	}
	return key;
}

} // namespace

bool sitename_store(const char *realm, const char *sitename) noexcept
{
	if (realm == nullptr || *realm == '\0') {
		DEBUG(0, ("sitename_store: no realm\n"));
		return false;
	}
	char *key = sitename_key(realm);
	if (key == nullptr) {
		return false;
	}
	bool ret;
	if (sitename == nullptr || *sitename == '\0') {
		DEBUG(5, ("sitename_store: deleting empty sitename!\n"));
		ret = gencache_del(key);
	} else {
		time_t expire = get_time_t_max();
		DEBUG(10, ("sitename_store: realm = [%s], sitename = [%s], expire = [%lld]\n", realm, sitename,
		           (long long)expire));
		ret = gencache_set(key, sitename, expire);
	}
	free(key);
	return ret;
}

char *sitename_fetch(HPOOL_CTX *mem_ctx, const char *realm) noexcept
{
	const char *query = (realm == nullptr || *realm == '\0') ? lp_realm() : realm;
	if (query == nullptr) {
		return nullptr;
	}
	char *key = sitename_key(query);
	if (key == nullptr) {
		return nullptr;
	}
	char *site = nullptr;
	if (gencache_get(key, mem_ctx, &site, nullptr)) {
		DEBUG(5, ("sitename_fetch: Returning sitename for %s: \"%s\"\n", query, site));
	} else {
		DEBUG(5, ("sitename_fetch: No stored sitename for %s\n", query));
		site = nullptr;
	}
	free(key);
	return site;
}

bool stored_sitename_changed(const char *realm, const char *sitename) noexcept
{
	if (realm == nullptr || *realm == '\0') {
		DEBUG(0, ("stored_sitename_changed: no realm\n"));
		return false;
	}
	HPOOL_CTX *frame = hpool_new(nullptr);
	char *stored = sitename_fetch(frame, realm);
	bool has_new = sitename != nullptr && *sitename != '\0';
	bool ret;
	if (stored != nullptr && has_new) {
		ret = !strequal(stored, sitename);
	} else {
		ret = (stored != nullptr) != has_new;
	}
	hpool_free(frame);
	return ret;
}
