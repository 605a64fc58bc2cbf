// The server affinity cache: the domain controller a program last used for
// a domain ("SAF/DOMAIN/%s", 900 s by default) and the one it joined with
// ("SAFJOIN/DOMAIN/%s", 3600 s by default, which wins), on the timed cache.
#include <korvi/nbt_kx3.h>

#include <korvi/debug.h>
#include <korvi/gencache.h>
#include <korvi/param_kx3.h>

#include <ctime>

#include "hpool/hpool_internal.h"

namespace {

constexpr int kSafTtl = 900;
constexpr int kSafJoinTtl = 3600;

char *saf_key(HPOOL_CTX *ctx, const char *domain)
{
	return hpool_asprintf_strupper_m(ctx, "SAF/DOMAIN/%s", domain);
}

char *saf_join_key(HPOOL_CTX *ctx, const char *domain)
{
	return hpool_asprintf_strupper_m(ctx, "SAFJOIN/DOMAIN/%s", domain);
}

bool store(const char *what, bool join, const char *domain, const char *servername)
{
	if (domain == nullptr || servername == nullptr) {
		DEBUG(2, ("%s: Refusing to store empty domain or servername!\n", what));
		return false;
	}
	if (*domain == '\0' || *servername == '\0') {
		DEBUG(0, ("%s: refusing to store 0 length domain or servername!\n", what));
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	char *key = join ? saf_join_key(frame, domain) : saf_key(frame, domain);
	if (key == nullptr) {
		DEBUG(1, ("%s() failed\n", join ? "saf_join_key" : "saf_key"));
		hpool_free(frame);
		return false;
	}
	time_t expire = time(nullptr) + (join ? lp_parm_int(-1, "saf", "join ttl", kSafJoinTtl)
	                                      : lp_parm_int(-1, "saf", "ttl", kSafTtl));
	DEBUG(10, ("%s: domain = [%s], server = [%s], expire = [%lld]\n", what, domain, servername, (long long)expire));
	bool ret = gencache_set(key, servername, expire);
	hpool_free(frame);
	return ret;
}

} // namespace

bool saf_store(const char *domain, const char *servername) noexcept
{
	return store("saf_store", false, domain, servername);
}

bool saf_join_store(const char *domain, const char *servername) noexcept
{
	return store("saf_join_store", true, domain, servername);
}

bool saf_delete(const char *domain) noexcept
{
	if (domain == nullptr) {
		DEBUG(2, ("saf_delete: Refusing to delete empty domain\n"));
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	char *key = saf_join_key(frame, domain);
	if (key == nullptr) {
		DEBUG(1, ("saf_join_key() failed\n"));
		hpool_free(frame);
		return false;
	}
	if (gencache_del(key)) {
		DEBUG(10, ("saf_delete[join]: domain = [%s]\n", domain));
	}
	key = saf_key(frame, domain);
	if (key == nullptr) {
		DEBUG(1, ("saf_key() failed\n"));
		hpool_free(frame);
		return false;
	}
	bool ret = gencache_del(key);
	if (ret) {
		DEBUG(10, ("saf_delete: domain = [%s]\n", domain));
	}
	hpool_free(frame);
	return ret;
}

char *saf_fetch(HPOOL_CTX *mem_ctx, const char *domain) noexcept
{
	if (domain == nullptr || *domain == '\0') {
		DEBUG(2, ("saf_fetch: Empty domain name!\n"));
		return nullptr;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return nullptr;
	}
	char *server = nullptr;
	char *key = saf_join_key(frame, domain);
	if (key == nullptr) {
		DEBUG(1, ("saf_join_key() failed\n"));
	} else if (gencache_get(key, mem_ctx, &server, nullptr)) {
		DEBUG(5, ("saf_fetch[join]: Returning \"%s\" for \"%s\" domain\n", server, domain));
	} else if ((key = saf_key(frame, domain)) == nullptr) {
		DEBUG(1, ("saf_key() failed\n"));
	} else if (gencache_get(key, mem_ctx, &server, nullptr)) {
		DEBUG(5, ("saf_fetch: Returning \"%s\" for \"%s\" domain\n", server, domain));
	} else {
		DEBUG(5, ("saf_fetch: failed to find server for \"%s\" domain\n", domain));
		server = nullptr;
	}
	hpool_free(frame);
	return server;
}
