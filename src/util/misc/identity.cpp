// Identity, privilege and installed-path utilities.
#include <korvi/util_identity.h>

#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/util_sys.h>

#include <cstring>
#include <unistd.h>

// The default paths belong to the configuration layer, which builds on
// this one and installs its getters into these hooks; without it the paths
// are unknown (NULL).
#include "util/hooks.h"

struct saved_state {
	uid_t uid;
};

namespace {


int restore_privileges(saved_state *s)
{
	if (geteuid() != s->uid && korvi_seteuid(s->uid) != 0)
		smb_panic("Failed to restore privileges");
	return 0;
}

template <typename T>
bool add_id_unique(void *mem_ctx, T id, T **ids, uint32_t *num, const char *type_name)
{
	if (*num != 0 && *ids == nullptr)
		return false;
	for (uint32_t i = 0; i < *num; i++)
		if ((*ids)[i] == id)
			return true;
	auto *grown = static_cast<T *>(_hpool_realloc_array(mem_ctx, *ids, sizeof(T), *num + 1, type_name));
	if (grown == nullptr) {
		// The caller's array is gone from its view either way; free it
		// rather than leave it behind on its context.
		hpool_free(*ids);
		*ids = nullptr;
		*num = 0;
		return false;
	}
	*ids = grown;
	grown[*num] = id;
	*num += 1;
	return true;
}

size_t len_or_zero(const char *s)
{
	return s != nullptr ? strlen(s) + 1 : 0;
}

} // namespace

extern "C" {

struct saved_state *root_privileges(void) noexcept
{
	auto *s = hpool_zero(nullptr, struct saved_state);
	if (s == nullptr)
		return nullptr;
	s->uid = geteuid();
	hpool_set_destructor(s, restore_privileges);
	if (s->uid != 0)
		korvi_seteuid(0);
	return s;
}

uid_t root_privileges_original_uid(void *s) noexcept
{
	auto *state = hpool_get_type_abort(s, struct saved_state);
	return state->uid;
}

struct passwd *tcopy_passwd(void *mem_ctx, const struct passwd *from) noexcept
{
	size_t len = 0;
	for (const char *s : {from->pw_name, from->pw_passwd, from->pw_gecos, from->pw_dir, from->pw_shell}) {
		if (__builtin_add_overflow(len, len_or_zero(s), &len))
			return nullptr;
	}
	auto *ret = hpool_pooled_object(mem_ctx, struct passwd, 5, len);
	if (ret == nullptr)
		return nullptr;
	memset(ret, 0, sizeof(*ret));
	ret->pw_name = hpool_strdup(ret, from->pw_name);
	ret->pw_passwd = hpool_strdup(ret, from->pw_passwd);
	ret->pw_uid = from->pw_uid;
	ret->pw_gid = from->pw_gid;
	ret->pw_gecos = hpool_strdup(ret, from->pw_gecos);
	ret->pw_dir = hpool_strdup(ret, from->pw_dir);
	ret->pw_shell = hpool_strdup(ret, from->pw_shell);
	return ret;
}

struct passwd *getpwnam_alloc(void *mem_ctx, const char *name) noexcept
{
	struct passwd *temp = getpwnam(name);
	if (temp == nullptr)
		return nullptr;
	return tcopy_passwd(mem_ctx, temp);
}

struct passwd *getpwuid_alloc(void *mem_ctx, uid_t uid) noexcept
{
	struct passwd *temp = getpwuid(uid);
	if (temp == nullptr)
		return nullptr;
	return tcopy_passwd(mem_ctx, temp);
}

bool add_gid_to_array_unique(void *mem_ctx, gid_t gid, gid_t **gids, uint32_t *num_gids) noexcept
{
	return add_id_unique(mem_ctx, gid, gids, num_gids, "gid_t");
}

bool add_uid_to_array_unique(void *mem_ctx, uid_t uid, uid_t **uids, uint32_t *num_uids) noexcept
{
	return add_id_unique(mem_ctx, uid, uids, num_uids, "uid_t");
}

namespace {

// name under the directory the configuration's getter gives; NULL while no
// configuration is built in.
char *path_under(const korvi::hook<const char *(void)> &dir, void *mem_ctx, const char *name)
{
	auto *getter = dir.get();
	if (getter == nullptr)
		return nullptr;
	return hpool_asprintf(mem_ctx, "%s/%s", getter(), name);
}

} // namespace

char *modules_path(void *mem_ctx, const char *name) noexcept
{
	return path_under(korvi::hooks::get_dyn_MODULESDIR, mem_ctx, name);
}

char *data_path(void *mem_ctx, const char *name) noexcept
{
	return path_under(korvi::hooks::get_dyn_CODEPAGEDIR, mem_ctx, name);
}

const char *shlib_ext(void) noexcept
{
	auto *getter = korvi::hooks::get_dyn_SHLIBEXT.get();
	return getter != nullptr ? getter() : nullptr;
}

int prctl_set_comment(const char *) noexcept
{
	return 0;
}

} // extern "C"
