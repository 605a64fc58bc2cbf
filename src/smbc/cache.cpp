// The default server cache: an index over a context's server connections,
// keyed by server name, share, workgroup and user (exact, case-sensitive),
// newest entry first.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <korvi/debug.h>

#include "smbc/internal.h"
#include "hpool/sys_alloc.h"

namespace {

void free_entry(struct smbc_cached_server *e) noexcept
{
	free(e->server_name);
	free(e->share_name);
	free(e->workgroup);
	free(e->username);
	free(e);
}

bool switchable(const char *share) noexcept
{
	return *share != '\0' && strcmp(share, "*IPC$") != 0;
}

bool in_use(SMBCCTX *c, SMBCSRV *srv) noexcept
{
	for (SMBCFILE *f = c->internal->files; f != nullptr; f = f->next) {
		if (f->server == srv)
			return true;
	}
	return false;
}

// A connection given up during a share switch is forgotten by the cache,
// so that the caller makes a fresh one. No handle uses it (the switch
// never touches one that does), so the record goes entirely: a record left
// on the server list without a connection would keep the context from
// ever being freed without force.
void give_up(SMBCCTX *c, struct smbc_cached_server *e) noexcept
{
	SMBCSRV *srv = e->server;
	if (smbc_getFunctionRemoveUnusedServer(c)(c, srv) != 0)
		smbc_getFunctionRemoveCachedServer(c)(c, srv);
}

} // namespace

int SMBC_add_cached_server(SMBCCTX *c, SMBCSRV *newsrv, const char *server, const char *share, const char *workgroup,
                           const char *username) noexcept
{
	if (c == nullptr || c->internal == nullptr || server == nullptr || share == nullptr || workgroup == nullptr ||
	    username == nullptr) {
		errno = EINVAL;
		return 1;
	}
	auto *e = static_cast<struct smbc_cached_server *>(korvi::sys_calloc(1, sizeof(struct smbc_cached_server)));
	if (e == nullptr) {
		errno = ENOMEM;
		DEBUG(3, ("Not enough space for server cache allocation\n"));
		return 1;
	}
	e->server = newsrv;
	e->server_name = korvi::sys_strdup(server);
	e->share_name = korvi::sys_strdup(share);
	e->workgroup = korvi::sys_strdup(workgroup);
	e->username = korvi::sys_strdup(username);
	if (e->server_name == nullptr || e->share_name == nullptr || e->workgroup == nullptr ||
	    e->username == nullptr) {
		free_entry(e);
		errno = ENOMEM;
		return 1;
	}
	korvi::smbc::list_add_front(c->internal->server_cache, e);
	return 0;
}

SMBCSRV *SMBC_get_cached_server(SMBCCTX *c, const char *server, const char *share, const char *workgroup,
                                const char *user) noexcept
{
	if (c == nullptr || c->internal == nullptr || server == nullptr || share == nullptr || workgroup == nullptr ||
	    user == nullptr)
		return nullptr;
	for (struct smbc_cached_server *e = c->internal->server_cache, *next; e != nullptr; e = next) {
		next = e->next;
		if (strcmp(server, e->server_name) != 0 || strcmp(workgroup, e->workgroup) != 0 ||
		    strcmp(user, e->username) != 0)
			continue;
		if (strcmp(share, e->share_name) == 0)
			return e->server;
		if (!switchable(share) || !switchable(e->share_name) || !smbc_getOptionOneSharePerServer(c))
			continue;
		// Disconnecting the tree under open handles would leave them on a
		// connection to another share: such a connection stays as it is,
		// and the caller gets a connection of its own.
		if (e->server->connection == nullptr || in_use(c, e->server))
			continue;
		if (!NT_STATUS_IS_OK(cli_tdis(e->server->connection))) {
			give_up(c, e);
			continue;
		}
		char *copy = korvi::sys_strdup(share);
		if (copy == nullptr) {
			give_up(c, e);
			continue;
		}
		free(e->share_name);
		e->share_name = copy;
		return e->server;
	}
	return nullptr;
}

int SMBC_remove_cached_server(SMBCCTX *c, SMBCSRV *server) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 1;
	for (struct smbc_cached_server *e = c->internal->server_cache; e != nullptr; e = e->next) {
		if (e->server == server) {
			korvi::smbc::list_remove(c->internal->server_cache, e);
			free_entry(e);
			return 0;
		}
	}
	return 1;
}

int SMBC_purge_cached_servers(SMBCCTX *c) noexcept
{
	if (c == nullptr || c->internal == nullptr)
		return 1;
	int still_used = 0;
	for (struct smbc_cached_server *e = c->internal->server_cache, *next; e != nullptr; e = next) {
		next = e->next;
		// The default removal, not the slot: this is the default cache's
		// own clean-up.
		if (SMBC_remove_unused_server(c, e->server) != 0)
			still_used = 1;
	}
	return still_used;
}
