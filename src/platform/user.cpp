// User lookups tolerant of letter case (Windows clients send names in any
// case; the password database has one), and the file-server hook table.
#include <korvi/platform_user.h>

#include <korvi/charset.h>
#include <korvi/data_blob.h>
#include <korvi/debug.h>
#include <korvi/platform_string.h>
#include <korvi/util_identity.h>
#include <korvi/util_memcache.h>

#include "platform/hooks.h"
#include "os/enum_range.h"
#include "os/narrow.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr memcache_type kGetpwnamCache = 3;

// Upper-cases n more of the lower-case letters from offset on, left to
// right, looking the name up after each full choice; the work copy keeps
// the variant that matched.
struct passwd *uname_string_combinations2(char *s, HPOOL_CTX *mem_ctx, int offset,
                                          struct passwd *(*fn)(HPOOL_CTX *, const char *), int n)
{
	ssize_t len = (ssize_t)strlen(s);
	if (n <= 0 || offset >= len) {
		return fn(mem_ctx, s);
	}
	for (ssize_t i = offset; i < len - (n - 1); i++) {
		char c = s[i];
		if (!islower_m((unsigned char)c)) {
			continue;
		}
		int next = 0;
		if (!korvi::narrow_to(i + 1, &next)) {
			return nullptr;
		}
		s[i] = korvi::low_bits<char>(toupper_m((unsigned char)c));
		struct passwd *ret = uname_string_combinations2(s, mem_ctx, next, fn, n - 1);
		if (ret != nullptr) {
			return ret;
		}
		s[i] = c;
	}
	return nullptr;
}

struct passwd *uname_string_combinations(char *s, HPOOL_CTX *mem_ctx, struct passwd *(*fn)(HPOOL_CTX *, const char *),
                                         int N)
{
	for (int n = 1; n <= N; n++) {
		struct passwd *ret = uname_string_combinations2(s, mem_ctx, 0, fn, n);
		if (ret != nullptr) {
			return ret;
		}
	}
	return nullptr;
}

struct fsvd_shim shim;

} // namespace

KORVI_EXPORT struct passwd *_Get_Pwnam(HPOOL_CTX *mem_ctx, const char *name) noexcept
{
	if (name == nullptr) {
		return nullptr;
	}
	auto *cached =
	        (struct passwd *)memcache_lookup_hpool(nullptr, kGetpwnamCache, data_blob_string_const_null(name));
	if (cached != nullptr) {
		return tcopy_passwd(mem_ctx, cached);
	}
	struct passwd *pwnam = getpwnam(name);
	if (pwnam == nullptr) {
		return nullptr;
	}
	struct passwd *for_cache = tcopy_passwd(nullptr, pwnam);
	if (for_cache == nullptr) {
		return nullptr;
	}
	struct passwd *ret = tcopy_passwd(mem_ctx, for_cache);
	// With no process-wide cache installed the copy is dropped here.
	memcache_add_hpool(nullptr, kGetpwnamCache, data_blob_string_const_null(name), &for_cache);
	hpool_free(for_cache);
	return ret;
}

KORVI_EXPORT void flush_pwnam_cache(void) noexcept
{
	memcache_flush(nullptr, kGetpwnamCache);
}

KORVI_EXPORT struct passwd *Get_Pwnam_internals(HPOOL_CTX *mem_ctx, const char *user, char *user2) noexcept
{
	if (user == nullptr || user[0] == '\0' || user2 == nullptr || user2[0] == '\0') {
		return nullptr;
	}
	struct passwd *ret = nullptr;
	if (!strlower_m(user2)) {
		DEBUG(5, ("strlower_m %s failed\n", user2));
		goto done;
	}
	DEBUG(5, ("Trying _Get_Pwnam(), username as lowercase is %s\n", user2));
	ret = _Get_Pwnam(mem_ctx, user2);
	if (ret != nullptr) {
		goto done;
	}
	if (strcmp(user, user2) != 0) {
		DEBUG(5, ("Trying _Get_Pwnam(), username as given is %s\n", user));
		ret = _Get_Pwnam(mem_ctx, user);
		if (ret != nullptr) {
			goto done;
		}
	}
	if (!strupper_m(user2)) {
		goto done;
	}
	if (strcmp(user, user2) != 0) {
		DEBUG(5, ("Trying _Get_Pwnam(), username as uppercase is %s\n", user2));
		ret = _Get_Pwnam(mem_ctx, user2);
		if (ret != nullptr) {
			goto done;
		}
	}
	if (!strlower_m(user2)) {
		DEBUG(5, ("strlower_m %s failed\n", user2));
		goto done;
	}
	{
		int level = korvi::platform::username_level();
		DEBUG(5, ("Checking combinations of %d uppercase letters in %s\n", level, user2));
		ret = uname_string_combinations(user2, mem_ctx, _Get_Pwnam, level);
	}
done:
	DEBUG(5, ("Get_Pwnam_internals %s find user [%s]!\n", ret ? "did" : "didn't", user));
	return ret;
}

KORVI_EXPORT struct passwd *Get_Pwnam_alloc(HPOOL_CTX *mem_ctx, const char *user) noexcept
{
	if (user == nullptr || user[0] == '\0') {
		DEBUG(10, ("Get_Pwnam: empty username!\n"));
		return nullptr;
	}
	fstring user2;
	snprintf(user2, sizeof(user2), "%s", user);
	DEBUG(5, ("Finding user %s\n", user));
	return Get_Pwnam_internals(mem_ctx, user, user2);
}

KORVI_EXPORT char *get_user_home_dir(HPOOL_CTX *mem_ctx, const char *user) noexcept
{
	struct passwd *pass = Get_Pwnam_alloc(mem_ctx, user);
	if (pass == nullptr) {
		return nullptr;
	}
	char *result = hpool_steal(mem_ctx, pass->pw_dir);
	hpool_free(pass);
	return result;
}

KORVI_EXPORT void set_fsvd_shim(const struct fsvd_shim *table) noexcept
{
	if (table == nullptr) {
		memset(&shim, 0, sizeof(shim));
		return;
	}
	shim = *table;
}

KORVI_EXPORT void cancel_pending_lock_requests_by_fid(struct files_struct *fsp, struct smbd_lock_element *lock,
                                                      enum file_close_type close_type) noexcept
{
	if (!korvi::enum_in(close_type, NORMAL_CLOSE, ERROR_CLOSE)) {
		return;
	}
	if (shim.cancel_pending_lock_requests_by_fid != nullptr) {
		shim.cancel_pending_lock_requests_by_fid(fsp, lock, close_type);
	}
}

KORVI_EXPORT void send_stat_cache_delete_message(struct messaging_context *msg_ctx, const char *name) noexcept
{
	if (shim.send_stat_cache_delete_message != nullptr) {
		shim.send_stat_cache_delete_message(msg_ctx, name);
	}
}

KORVI_EXPORT bool change_to_root_user(void) noexcept
{
	return shim.change_to_root_user != nullptr ? shim.change_to_root_user() : false;
}

KORVI_EXPORT bool become_authenticated_pipe_user(struct auth_session_info *session_info) noexcept
{
	return shim.become_authenticated_pipe_user != nullptr ? shim.become_authenticated_pipe_user(session_info)
	                                                      : false;
}

KORVI_EXPORT bool unbecome_authenticated_pipe_user(void) noexcept
{
	return shim.unbecome_authenticated_pipe_user != nullptr ? shim.unbecome_authenticated_pipe_user() : false;
}

KORVI_EXPORT void contend_level2_oplocks_begin(struct files_struct *fsp, enum level2_contention_type type) noexcept
{
	if (!korvi::enum_in(type, LEVEL2_CONTEND_ALLOC_SHRINK, LEVEL2_CONTEND_POSIX_BRL)) {
		return;
	}
	if (shim.contend_level2_oplocks_begin != nullptr) {
		shim.contend_level2_oplocks_begin(fsp, type);
	}
}

KORVI_EXPORT void contend_level2_oplocks_end(struct files_struct *fsp, enum level2_contention_type type) noexcept
{
	if (!korvi::enum_in(type, LEVEL2_CONTEND_ALLOC_SHRINK, LEVEL2_CONTEND_POSIX_BRL)) {
		return;
	}
	if (shim.contend_level2_oplocks_end != nullptr) {
		shim.contend_level2_oplocks_end(fsp, type);
	}
}

KORVI_EXPORT void become_root(void) noexcept
{
	if (shim.become_root != nullptr) {
		shim.become_root();
	}
}

KORVI_EXPORT void unbecome_root(void) noexcept
{
	if (shim.unbecome_root != nullptr) {
		shim.unbecome_root();
	}
}

KORVI_EXPORT void exit_server(const char *reason) noexcept
{
	if (shim.exit_server != nullptr) {
		shim.exit_server(reason);
	}
	exit(1);
}

KORVI_EXPORT void exit_server_cleanly(const char *reason) noexcept
{
	if (shim.exit_server_cleanly != nullptr) {
		shim.exit_server_cleanly(reason);
	}
	exit(0);
}
