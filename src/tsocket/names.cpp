// Peer and host names. A reverse name is only believed when a forward
// lookup of it gives the peer's address back; and getaddrinfo runs on a
// pool thread under the environment lock, because glibc's resolver reads
// the environment that the group-list lookup changes around itself.
#include <korvi/platform_names.h>

#include <korvi/data_blob.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/kloop.h>
#include <korvi/platform_interfaces.h>
#include <korvi/platform_misc.h>
#include <korvi/socket.h>
#include <korvi/tsocket.h>
#include <korvi/util_memcache.h>
#include <korvi/util_net.h>
#include <korvi/util_string.h>
#include <korvi/util_sys.h>

#include "platform/env_lock.h"
#include "platform/hooks.h"
#include "hpool/hpool_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr memcache_type kSingletonCache = 7;
constexpr size_t kAddrText = 46;

// Confirms a reverse lookup forward: the canonical name of remotehost must
// be remotehost itself (or localhost) and one of its addresses the peer's.
// Blocking name lookups.
bool matchname(const char *remotehost, const struct sockaddr *pss, socklen_t len)
{
	(void)len;
	struct addrinfo *res = nullptr;
	if (!interpret_string_addr_internal(&res, remotehost, AI_ADDRCONFIG | AI_CANONNAME)) {
		return false;
	}
	if (res == nullptr) {
		DEBUG(3, ("matchname: getaddrinfo failed for name %s [%s]\n", remotehost, "no result"));
		return false;
	}
	bool ret = false;
	if (res->ai_canonname == nullptr ||
	    (strcasecmp(remotehost, res->ai_canonname) != 0 && strcasecmp(remotehost, "localhost") != 0)) {
		DEBUG(0, ("matchname: host name/name mismatch: %s != %s\n", remotehost,
		          res->ai_canonname ? res->ai_canonname : "(NULL)"));
		freeaddrinfo(res);
		return false;
	}
	for (struct addrinfo *ailist = res; ailist != nullptr; ailist = ailist->ai_next) {
		if (ailist->ai_addr != nullptr && sockaddr_equal(ailist->ai_addr, pss)) {
			ret = true;
			break;
		}
	}
	if (!ret) {
		char addr[kAddrText];
		DEBUG(0, ("matchname: host name/address mismatch: %s != %s\n",
		          print_sockaddr(addr, sizeof(addr), (const struct sockaddr_storage *)pss), res->ai_canonname));
	}
	freeaddrinfo(res);
	return ret;
}

void store_peer(const struct sockaddr_storage *ss, const char *name)
{
	size_t namelen = strlen(name) + 1;
	uint8_t buf[sizeof(struct sockaddr_storage) + 256 + 1];
	if (namelen > 257) {
		namelen = 257;
	}
	memcpy(buf, ss, sizeof(*ss));
	memcpy(buf + sizeof(*ss), name, namelen);
	buf[sizeof(*ss) + namelen - 1] = '\0';
	DATA_BLOB val = {buf, sizeof(*ss) + namelen};
	memcache_add(nullptr, kSingletonCache, data_blob_string_const_null("get_peer_name"), val);
}

// The cached peer; false when there is none.
bool lookup_peer(struct sockaddr_storage *ss, const char **name)
{
	DATA_BLOB val;
	if (!memcache_lookup(nullptr, kSingletonCache, data_blob_string_const_null("get_peer_name"), &val) ||
	    val.length <= sizeof(struct sockaddr_storage)) {
		return false;
	}
	memcpy(ss, val.data, sizeof(*ss));
	*name = (const char *)val.data + sizeof(*ss);
	return true;
}

// A numeric address of this host: a configured interface, a loopback
// address, or any interface the system reports.
bool is_my_ipaddr(const char *ipaddr_str)
{
	struct sockaddr_storage ss;
	if (!interpret_string_addr(&ss, ipaddr_str, AI_NUMERICHOST)) {
		return false;
	}
	if (is_zero_addr(&ss)) {
		return false;
	}
	if (ismyaddr((struct sockaddr *)&ss) || is_loopback_addr((struct sockaddr *)&ss)) {
		return true;
	}
	struct iface_struct *nics = nullptr;
	int n = get_interfaces(nullptr, &nics);
	bool ret = false;
	for (int i = 0; i < n; i++) {
		if (sockaddr_equal((struct sockaddr *)&nics[i].ip, (struct sockaddr *)&ss)) {
			ret = true;
			break;
		}
	}
	hpool_free(nics);
	return ret;
}

// All the worker reads and writes. It is a chunk beside the lookup's
// subrequest, not the request's state above it: a request freed while the
// lookup runs leaves the job to the pool's orphans, instead of freeing it
// (and the subrequest under it) under the worker.
struct getaddrinfo_job {
	char *node;
	char *service;
	struct addrinfo hints;
	bool have_hints;
	struct addrinfo *res;
	int ret;
};

struct getaddrinfo_state {
	struct getaddrinfo_job *job;
};

void getaddrinfo_do(void *private_data)
{
	auto *job = (struct getaddrinfo_job *)private_data;
	korvi::platform::environment_guard guard;
	job->ret = getaddrinfo(job->node, job->service, job->have_hints ? &job->hints : nullptr, &job->res);
}

void getaddrinfo_done(struct kloop_req *subreq)
{
	auto *req = (struct kloop_req *)kloop_req_callback_data_void(subreq);
	int err = 0;
	int ret = fncall_recv(subreq, &err);
	hpool_free(subreq);
	if (ret == -1) {
		kloop_req_error(req, err);
		return;
	}
	kloop_req_done(req);
}

int getaddrinfo_job_destructor(struct getaddrinfo_job *job)
{
	if (job->res != nullptr) {
		freeaddrinfo(job->res);
		job->res = nullptr;
	}
	return 0;
}

} // namespace

KORVI_EXPORT char *get_peer_addr(int fd, char *addr_buf, size_t addr_len) noexcept
{
	snprintf(addr_buf, addr_len, "%s", "0.0.0.0");
	if (fd == -1) {
		return addr_buf;
	}
	struct sockaddr_storage ss;
	socklen_t length = sizeof(ss);
	if (getpeername(fd, (struct sockaddr *)&ss, &length) < 0) {
		int level = errno == ENOTCONN ? 2 : 0;
		DEBUG(level, ("getpeername failed. Error was %s\n", strerror(errno)));
		return addr_buf;
	}
	return print_sockaddr_len(addr_buf, addr_len, (struct sockaddr *)&ss, length);
}

KORVI_EXPORT char *client_addr(int fd, char *addr_buf, size_t addr_len) noexcept
{
	return get_peer_addr(fd, addr_buf, addr_len);
}

KORVI_EXPORT int get_remote_hostname(const struct tsocket_address *remote_address, char **name,
                                     HPOOL_CTX *mem_ctx) noexcept
{
	struct sockaddr_storage ss;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return -1;
	}
	int ret = -1;
	char *p = nullptr;
	char name_buf[256] = "";
	char tmp_name[256];
	const char *cached_name = nullptr;
	struct sockaddr_storage cached_ss;
	if (!korvi::platform::hostname_lookups()) {
		p = tsocket_address_inet_addr_string(remote_address, frame);
		if (p == nullptr) {
			goto out;
		}
		if (tsocket_address_bsd_sockaddr(remote_address, (struct sockaddr *)&ss, sizeof(ss)) < 0) {
			goto out;
		}
		store_peer(&ss, p);
		*name = hpool_strdup(mem_ctx, p);
		ret = *name != nullptr ? 0 : -1;
		goto out;
	}
	if (tsocket_address_bsd_sockaddr(remote_address, (struct sockaddr *)&ss, sizeof(ss)) < 0) {
		goto out;
	}
	if (lookup_peer(&cached_ss, &cached_name) &&
	    sockaddr_equal((struct sockaddr *)&cached_ss, (struct sockaddr *)&ss)) {
		*name = hpool_strdup(mem_ctx, cached_name);
		ret = *name != nullptr ? 0 : -1;
		goto out;
	}
	{
		int rc = sys_getnameinfo((struct sockaddr *)&ss, sizeof(ss), name_buf, sizeof(name_buf), nullptr, 0, 0);
		if (rc != 0) {
			p = tsocket_address_inet_addr_string(remote_address, frame);
			if (p == nullptr) {
				goto out;
			}
			DEBUG(1, ("getnameinfo failed for %s with error %s\n", p, gai_strerror(rc)));
			snprintf(name_buf, sizeof(name_buf), "%s", p);
		} else if (!matchname(name_buf, (struct sockaddr *)&ss, sizeof(ss))) {
			DEBUG(0, ("matchname failed on %s\n", name_buf));
			snprintf(name_buf, sizeof(name_buf), "%s", "UNKNOWN");
		}
	}
	alpha_strcpy(tmp_name, name_buf, "_-.", sizeof(tmp_name));
	if (strstr(tmp_name, "..") != nullptr) {
		snprintf(tmp_name, sizeof(tmp_name), "%s", "UNKNOWN");
	}
	store_peer(&ss, tmp_name);
	// The name computed here, whether or not a cache keeps it.
	*name = hpool_strdup(mem_ctx, tmp_name);
	ret = *name != nullptr ? 0 : -1;
out:
	hpool_free(frame);
	return ret;
}

KORVI_EXPORT const char *get_mydnsfullname(void) noexcept
{
	DATA_BLOB tmp;
	if (memcache_lookup(nullptr, kSingletonCache, data_blob_string_const_null("get_mydnsfullname"), &tmp)) {
		if (tmp.length == 0) {
			DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__, "tmp.length > 0"));
			smb_panic("assert failed: tmp.length > 0");
		}
		return (const char *)tmp.data;
	}
	char my_hostname[256];
	if (gethostname(my_hostname, sizeof(my_hostname) - 1) == -1) {
		DEBUG(0, ("get_mydnsfullname: gethostname failed\n"));
		return nullptr;
	}
	my_hostname[sizeof(my_hostname) - 1] = '\0';
	struct addrinfo *res = nullptr;
	if (!interpret_string_addr_internal(&res, my_hostname, AI_ADDRCONFIG | AI_CANONNAME) || res == nullptr) {
		DEBUG(3, ("get_mydnsfullname: getaddrinfo failed for name %s [%s]\n", my_hostname, "lookup failed"));
		return nullptr;
	}
	if (res->ai_canonname == nullptr) {
		DEBUG(3, ("get_mydnsfullname: failed to get canonical name for %s\n", my_hostname));
		freeaddrinfo(res);
		return nullptr;
	}
	DATA_BLOB val = {(uint8_t *)res->ai_canonname, strlen(res->ai_canonname) + 1};
	memcache_add(nullptr, kSingletonCache, data_blob_string_const_null("get_mydnsfullname"), val);
	if (memcache_lookup(nullptr, kSingletonCache, data_blob_string_const_null("get_mydnsfullname"), &tmp)) {
		freeaddrinfo(res);
		return (const char *)tmp.data;
	}
	char *copy = hpool_strdup(hpool_tos(), res->ai_canonname);
	freeaddrinfo(res);
	return copy;
}

KORVI_EXPORT char *get_mydnsdomname(HPOOL_CTX *ctx) noexcept
{
	const char *full = get_mydnsfullname();
	if (full == nullptr) {
		return nullptr;
	}
	const char *dot = strchr(full, '.');
	return hpool_strdup(ctx, dot != nullptr ? dot + 1 : "");
}

KORVI_EXPORT bool is_myname(const char *s) noexcept
{
	bool ret = false;
	for (int n = 0; s != nullptr; n++) {
		const char *nb = my_netbios_names(n);
		if (nb == nullptr) {
			break;
		}
		if (strncasecmp(nb, s, 15) == 0) {
			ret = true;
			break;
		}
	}
	DEBUG(8, ("is_myname(\"%s\") returns %d\n", s ? s : "", ret));
	return ret;
}

KORVI_EXPORT bool is_myname_or_ipaddr(const char *s) noexcept
{
	if (s == nullptr) {
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	char *name = hpool_strdup(frame, s);
	bool ret = false;
	if (name == nullptr) {
		goto out;
	}
	{
		char *slash = strrchr(name, '\\');
		if (slash != nullptr) {
			name = slash + 1;
		}
		const char *nb0 = korvi::platform::netbios_name();
		if ((*nb0 != '\0' && strcasecmp(name, nb0) == 0) || is_myname(name) ||
		    strcasecmp(name, "127.0.0.1") == 0 || strcasecmp(name, "::1") == 0 ||
		    strcasecmp(name, "localhost") == 0) {
			ret = true;
			goto out;
		}
		const char *dnsname = get_mydnsfullname();
		if (dnsname != nullptr && strcasecmp(name, dnsname) == 0) {
			ret = true;
			goto out;
		}
		if (is_ipaddress(name)) {
			ret = is_my_ipaddr(name);
			goto out;
		}
		struct addrinfo *res = nullptr;
		if (!interpret_string_addr_internal(&res, name, AI_ADDRCONFIG) || res == nullptr) {
			goto out;
		}
		for (struct addrinfo *p = res; p != nullptr && !ret; p = p->ai_next) {
			char addr[kAddrText];
			if (p->ai_addr == nullptr) {
				continue;
			}
			print_sockaddr_len(addr, sizeof(addr), p->ai_addr, p->ai_addrlen);
			ret = is_my_ipaddr(addr);
		}
		freeaddrinfo(res);
	}
out:
	hpool_free(frame);
	return ret;
}

KORVI_EXPORT struct kloop_req *getaddrinfo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                struct fncall_context *ctx, const char *node, const char *service,
                                                const struct addrinfo *hints) noexcept
{
	struct getaddrinfo_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct getaddrinfo_state);
	if (req == nullptr) {
		return nullptr;
	}
	struct getaddrinfo_job *job = hpool_zero(state, struct getaddrinfo_job);
	if (job == nullptr) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}
	state->job = job;
	hpool_set_destructor(job, getaddrinfo_job_destructor);
	job->node = node != nullptr ? hpool_strdup(job, node) : nullptr;
	job->service = service != nullptr ? hpool_strdup(job, service) : nullptr;
	if ((node != nullptr && job->node == nullptr) || (service != nullptr && job->service == nullptr)) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}
	if (hints != nullptr) {
		job->hints = *hints;
		job->hints.ai_canonname = nullptr;
		job->hints.ai_addr = nullptr;
		job->hints.ai_next = nullptr;
		job->have_hints = true;
	}
	struct kloop_req *subreq = fncall_send(state, ev, ctx, getaddrinfo_do, job);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, getaddrinfo_done, req);
	return req;
}

KORVI_EXPORT int getaddrinfo_recv(struct kloop_req *req, struct addrinfo **res) noexcept
{
	auto *state = kloop_req_data(req, struct getaddrinfo_state);
	int err = 0;
	if (kloop_req_is_unix_error(req, &err)) {
		return err == ENOMEM ? EAI_MEMORY : EAI_FAIL;
	}
	int ret = state->job->ret;
	if (ret == 0) {
		*res = state->job->res;
		state->job->res = nullptr;
	}
	return ret;
}
