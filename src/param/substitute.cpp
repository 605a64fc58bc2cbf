// % macro substitution and the identity facts the macros read.
//
// Every inserted value has the shell's special characters replaced, so a
// value from a peer (a user or machine name) can neither start a new macro
// nor change what a command built from the text does.

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/platform_general.h>
#include <korvi/platform_user.h>
#include <korvi/util_string.h>
#include <korvi/util_time.h>

#include "param/param_internal.h"
#include "param/param_kx3_internal.h"
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

extern "C" {
// The names are raw, as given to set_current_user_info, which writes the structure as a whole;
// smb_user_name below holds the sanitised form of the user name.
KORVI_EXPORT struct current_user_info current_user_info;
// Inserted for %R; it reads "UNKNOWN" until something writes a protocol name here.
KORVI_EXPORT char remote_proto[256] = "UNKNOWN";
}

namespace {

// The machine names and smb_user_name are hpool strings owned by this file. They are null until
// set, so the getters supply a fallback.
char *local_machine = nullptr;
// Once true, set_machine keeps the stored name and still reports success.
bool local_machine_perm = false;
char *remote_machine = nullptr;
bool remote_machine_perm = false;
char *smb_user_name = nullptr;
char peer_addr[46] = "";
// Either a malloc-family copy or a pointer to peer_addr itself, so it must be compared with
// peer_addr before it is freed.
char *peer_name = nullptr;
char sock_addr[46] = "";

// Trim, replace every character outside [A-Za-z0-9. _-] by '_', lower-case.
char *sanitise(const char *name, bool keep_dollar)
{
	while (*name == ' ')
		name++;
	std::string_view v(name);
	while (!v.empty() && v.back() == ' ')
		v.remove_suffix(1);
	const size_t n = v.size();
	char *s = hpool_strndup(nullptr, name, n);
	if (s == nullptr)
		return nullptr;
	// Spaces inside the name stay; outer ones were cut above. With keep_dollar only a final '$'
	// survives: " HOST1$ " gives "host1$" with it and "host1_" without it, while "a$b" gives "a_b"
	// either way.
	for (size_t i = 0; i < n; i++) {
		unsigned char c = (unsigned char)s[i];
		if (keep_dollar && c == '$' && i == n - 1)
			continue;
		// Bytes from 0x80 up are replaced before isalnum is asked, so the result does not depend
		// on the locale, and each byte of a multibyte character becomes its own '_'.
		if (c >= 0x80 || !(isalnum(c) || c == '.' || c == ' ' || c == '-' || c == '_'))
			s[i] = '_';
		else
			s[i] = korvi::low_bits<char>(tolower(c));
	}
	return s;
}

// Shared by the local and remote setters. A null name clears the slot and returns false, as does
// running out of memory; the flag is then left unset, so a later call can still store a name.
bool set_machine(char **slot, bool *perm_flag, const char *name, bool perm)
{
	if (*perm_flag)
		return true;
	// The new name is made before the old goes: name may be the old one.
	char *fresh = name != nullptr ? sanitise(name, false) : nullptr;
	hpool_free(*slot);
	*slot = fresh;
	if (*slot == nullptr)
		return false;
	*perm_flag = perm;
	return true;
}

// Replace every occurrence of pattern in *s by insert with unsafe characters
// made harmless; false when out of memory.
bool replace_all(HPOOL_CTX *ctx, char **s, const char *pattern, const char *insert)
{
	// The old string is freed once the new one exists, so any pointer into *s is stale after
	// success. Callers therefore keep offsets, not pointers, across this call. On failure *s is
	// untouched.
	char *out = string_sub_hpool(ctx, *s, pattern, insert);
	if (out == nullptr)
		return false;
	hpool_free(*s);
	*s = out;
	return true;
}

// *unterminated is set once a "%$(" with no ")" after it is met: every later
// one in the value is unterminated too, and logging the rest of a long value
// at each of them would multiply it.
bool expand_env(HPOOL_CTX *ctx, char **s, size_t at, bool *unterminated)
{
	// The caller has checked that "%$(" stands at offset at, so the first ')' lies at p + 3 or
	// later and n cannot go negative. For "%$(HOME)/x" the ')' is at index 7 and n is 4.
	char *p = *s + at;
	char *close = strchr(p, ')');
	if (close == nullptr) {
		if (!*unterminated)
			DEBUG(0, ("expand_env_var: Unterminated environment variable [%s]\n", p));
		*unterminated = true;
		return true;
	}
	char name[1024];
	size_t n = (size_t)(close - (p + 3));
	// A name of 1024 bytes or more is left in the text. Like an unset variable it is not an error:
	// false is returned only when the replacement itself fails.
	if (n >= sizeof(name))
		return true;
	memcpy(name, p + 3, n);
	name[n] = '\0';
	const char *v = getenv(name);
	if (v == nullptr) {
		DEBUG(0, ("expand_env_var: Environment variable [%s] not set\n", name));
		return true;
	}
	char pattern[1100];
	// The pattern is rebuilt from the copied name, because replace_all frees the string p points
	// into. It also covers later uses of the same variable in the value.
	snprintf(pattern, sizeof(pattern), "%%$(%s)", name);
	return replace_all(ctx, s, pattern, v);
}

char *group_of_user(HPOOL_CTX *ctx, const char *user)
{
	struct passwd *pw = Get_Pwnam_alloc(ctx, user);
	if (pw == nullptr)
		return nullptr;
	// getgrgid returns storage that a later group lookup may overwrite, so the name is copied
	// under ctx. Null means the user or group was not found, or memory ran out.
	struct group *gr = getgrgid(pw->pw_gid);
	char *ret = gr != nullptr ? hpool_strdup(ctx, gr->gr_name) : nullptr;
	hpool_free(pw);
	return ret;
}

const char *local_name_or_netbios()
{
	const char *n = get_local_machine_name();
	return n != nullptr ? n : "";
}

uint32_t (*vnn_hook)() = nullptr;

} // namespace

namespace korvi::param {

void set_my_vnn_hook(uint32_t (*fn)())
{
	vnn_hook = fn;
}

uint32_t my_vnn()
{
	// With no hook installed %V is inserted as 4294967295.
	return vnn_hook != nullptr ? vnn_hook() : 0xFFFFFFFFu;
}

} // namespace korvi::param

extern "C" {

KORVI_EXPORT bool set_local_machine_name(const char *local_name, bool perm) noexcept
{
	return set_machine(&local_machine, &local_machine_perm, local_name, perm);
}

KORVI_EXPORT const char *get_local_machine_name(void) noexcept
{
	// An empty name counts as unset, so a name made only of spaces also falls back to the NetBIOS
	// name.
	if (local_machine != nullptr && local_machine[0] != '\0')
		return local_machine;
	return lp_netbios_name();
}

KORVI_EXPORT void free_local_machine_name(void) noexcept
{
	hpool_free(local_machine);
	local_machine = nullptr;
}

KORVI_EXPORT bool set_remote_machine_name(const char *remote_name, bool perm) noexcept
{
	return set_machine(&remote_machine, &remote_machine_perm, remote_name, perm);
}

KORVI_EXPORT const char *get_remote_machine_name(void) noexcept
{
	return remote_machine != nullptr ? remote_machine : "";
}

KORVI_EXPORT void sub_set_smb_name(const char *name) noexcept
{
	// A missing or empty name leaves the earlier one in place; so does a name with nothing left
	// after trimming.
	if (name == nullptr || name[0] == '\0')
		return;
	// The new string is made before the old is freed, as name may point to smb_user_name.
	char *s = sanitise(name, true);
	if (s == nullptr || s[0] == '\0') {
		hpool_free(s);
		return;
	}
	hpool_free(smb_user_name);
	smb_user_name = s;
}

KORVI_EXPORT void sub_set_socket_ids(const char *peeraddr, const char *peername, const char *sockaddr) noexcept
{
	const char *addr = peeraddr != nullptr ? peeraddr : "";
	if (strncasecmp(addr, "::ffff:", 7) == 0)
		addr += 7;
	snprintf(peer_addr, sizeof(peer_addr), "%s", addr);
	if (peer_name != nullptr && peer_name != peer_addr)
		free(peer_name);
	peer_name = peername != nullptr ? korvi::sys_strdup(peername) : nullptr;
	// With no peer name, or no memory for its copy, %M gives the address text instead.
	if (peer_name == nullptr)
		peer_name = peer_addr;
	snprintf(sock_addr, sizeof(sock_addr), "%s", sockaddr != nullptr ? sockaddr : "");
}

KORVI_EXPORT void set_current_user_info(const char *smb_name, const char *unix_name, const char *domain) noexcept
{
	// Any of the names may be one of the fields themselves, or the name
	// that get_current_username returns: all are read before any is
	// written or freed.
	struct current_user_info fresh;
	snprintf(fresh.smb_name, sizeof(fresh.smb_name), "%s", smb_name ? smb_name : "");
	snprintf(fresh.unix_name, sizeof(fresh.unix_name), "%s", unix_name ? unix_name : "");
	snprintf(fresh.domain, sizeof(fresh.domain), "%s", domain ? domain : "");
	sub_set_smb_name(smb_name);
	current_user_info = fresh;
}

KORVI_EXPORT const char *get_current_username(void) noexcept
{
	// The raw name wins over the sanitised one, so callers may get characters that smb_user_name
	// would have replaced.
	if (current_user_info.smb_name[0] != '\0')
		return current_user_info.smb_name;
	return smb_user_name != nullptr ? smb_user_name : "";
}

// Scans left to right and replaces every occurrence of a macro when its first one is met. Work
// happens under tmp, and only the finished string is copied to mem_ctx, so every exit can drop the
// intermediate strings at once. Null is returned for a null source, for lack of memory, and when
// %U, %G or %D is used without the name it needs.
KORVI_EXPORT char *hpool_sub_basic(HPOOL_CTX *mem_ctx, const char *smb_name, const char *domain_name,
                                   const char *str) noexcept
{
	if (str == nullptr) {
		DEBUG(0, ("hpool_sub_basic: NULL source string!  This should not happen\n"));
		return nullptr;
	}
	HPOOL_CTX *tmp = hpool_new(nullptr);
	char *a_string = tmp != nullptr ? hpool_strdup(tmp, str) : nullptr;
	if (a_string == nullptr) {
		DEBUG(0, ("hpool_sub_basic: Out of memory!\n"));
		hpool_free(tmp);
		return nullptr;
	}
	const char *local = local_name_or_netbios();
	bool ok = true;
	bool env_unterminated = false;
	for (size_t pos = 0; ok;) {
		char *p = strchr(a_string + pos, '%');
		if (p == nullptr)
			break;
		// An offset, since replace_all may move a_string.
		size_t at = (size_t)(p - a_string);
		char pat[3] = {'%', p[1], '\0'};
		char buf[64];
		const char *val = nullptr;
		char *owned = nullptr;
		switch (p[1]) {
		case 'U':
			if (smb_name == nullptr) {
				ok = false;
				break;
			}
			owned = strlower_hpool(tmp, smb_name);
			val = owned;
			ok = owned != nullptr;
			break;
		// For domain "DOM", separator "+" and user "ann" the lookup is for "DOM+ann"; a group that
		// comes back as "DOM+staff" is inserted as "staff". A separator is needed for this,
		// otherwise the bare user name is looked up.
		case 'G': {
			// A user that is not found leaves the macro; no user at all
			// fails the call, as %U does.
			if (smb_name == nullptr) {
				ok = false;
				break;
			}
			// Domain users are looked up qualified; their group names
			// come back qualified too.
			const char *sep = lp_nssgate_separator();
			bool qualified = domain_name != nullptr && domain_name[0] != '\0' &&
			                 (lp_security() == 4 || lp_security() == 5) && sep[0] != '\0';
			char *lookup = qualified ? hpool_asprintf(tmp, "%s%c%s", domain_name, sep[0], smb_name)
			                         : hpool_strdup(tmp, smb_name);
			owned = lookup != nullptr ? group_of_user(tmp, lookup) : nullptr;
			hpool_free(lookup);
			val = owned;
			if (owned != nullptr && qualified && strchr(owned, sep[0]) != nullptr)
				val = strchr(owned, sep[0]) + 1;
			break;
		}
		case 'D':
			if (domain_name == nullptr) {
				ok = false;
				break;
			}
			owned = strupper_hpool(tmp, domain_name);
			val = owned;
			ok = owned != nullptr;
			break;
		case 'I':
			val = peer_addr[0] != '\0' ? peer_addr : "0.0.0.0";
			break;
		case 'i':
			val = sock_addr[0] != '\0' ? sock_addr : "0.0.0.0";
			break;
		case 'L':
			// The whole word is a placeholder that must not be read as %L. The scan steps past its
			// '%' without replacing anything here.
			if (strncasecmp(p, "%LOGONSERVER%", 13) == 0) {
				pos = at + 1;
				continue;
			}
			val = local;
			break;
		case 'N':
			DEBUG(4, ("Home server: %s\n", local));
			val = local;
			break;
		case 'M':
			val = peer_name != nullptr ? peer_name : "";
			break;
		case 'R':
			val = remote_proto;
			break;
		case 'T':
			owned = current_timestring(tmp, false);
			val = owned;
			ok = owned != nullptr;
			break;
		case 'a':
			val = get_remote_arch_str();
			break;
		case 'd':
			snprintf(buf, sizeof(buf), "%d", (int)getpid());
			val = buf;
			break;
		case 'h':
			val = myhostname();
			break;
		case 'm':
			val = get_remote_machine_name();
			break;
		case 'v':
			val = korvi_version_string();
			break;
		case 'w':
			val = lp_nssgate_separator();
			break;
		case 'V':
			snprintf(buf, sizeof(buf), "%u", (unsigned)korvi::param::my_vnn());
			val = buf;
			break;
		case '$':
			// expand_env does its own replacement, so the common step below is skipped. After one
			// unterminated "%$(" no later one is tried, as none of them can have a ')' either.
			if (p[2] == '(' && !env_unterminated)
				ok = expand_env(tmp, &a_string, at, &env_unterminated);
			pos = at + 1;
			continue;
		default:
			break;
		}
		// An unknown macro leaves val null and its text stays as it is, which lets callers layer
		// their own macros on top. owned may be what val points to, so it is freed after the
		// replacement.
		if (ok && val != nullptr)
			ok = replace_all(tmp, &a_string, pat, val);
		hpool_free(owned);
		pos = at + 1;
		// An empty value can shorten the text to less than pos: "%m" with no remote name becomes
		// "", while pos is 1. Without this test strchr would start beyond the terminator.
		if (pos > strlen(a_string))
			break;
	}
	char *ret = ok ? hpool_strdup(mem_ctx, a_string) : nullptr;
	hpool_free(tmp);
	return ret;
}

// Works in place: on failure str keeps its old text, and a result longer than len - 1 bytes is
// cut.
KORVI_EXPORT void standard_sub_basic(const char *smb_name, const char *domain_name, char *str, size_t len) noexcept
{
	if (str == nullptr || len == 0)
		return;
	char *s = hpool_sub_basic(nullptr, smb_name, domain_name, str);
	if (s == nullptr)
		return;
	snprintf(str, len, "%s", s);
	hpool_free(s);
}

// Replaces the macros whose values the caller already knows, then hands the rest to
// hpool_sub_basic. Going first matters: a null username or domain becomes empty text here, whereas
// hpool_sub_basic would fail on a %U or %D it met. The uid is not used.
KORVI_EXPORT char *hpool_sub_specified(HPOOL_CTX *mem_ctx, const char *input_string, const char *username,
                                       const char *grpname, const char *domain, uid_t, gid_t gid) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr) {
		DEBUG(0, ("hpool_new failed\n"));
		return nullptr;
	}
	char *s = input_string != nullptr ? hpool_strdup(tmp, input_string) : nullptr;
	if (s == nullptr) {
		DEBUG(0, ("hpool_sub_specified: Out of memory!\n"));
		hpool_free(tmp);
		return nullptr;
	}
	bool ok = true;
	const char *u = username != nullptr ? username : "";
	ok = ok && replace_all(tmp, &s, "%U", u) && replace_all(tmp, &s, "%u", u);
	const char *g = nullptr;
	// This test comes before grpname, so a gid of -1 gives "NO_GROUP" even when a group name was
	// passed.
	if (gid == (gid_t)-1) {
		g = "NO_GROUP";
	} else if (grpname != nullptr) {
		g = grpname;
	} else {
		struct group *gr = getgrgid(gid);
		g = gr != nullptr ? gr->gr_name : nullptr;
	}
	// When the gid has no group entry, %G stays in the text and hpool_sub_basic tries to find it
	// through the user name.
	if (g != nullptr)
		ok = ok && replace_all(tmp, &s, "%G", g) && replace_all(tmp, &s, "%g", g);
	ok = ok && replace_all(tmp, &s, "%D", domain != nullptr ? domain : "");
	ok = ok && replace_all(tmp, &s, "%N", local_name_or_netbios());
	char *ret = ok ? hpool_sub_basic(mem_ctx, username, domain, s) : nullptr;
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT bool str_list_sub_basic(char **list, const char *smb_name, const char *domain_name) noexcept
{
	if (list == nullptr)
		return true;
	// The names may be strings of the list, which the loop replaces and
	// frees: they are read from copies.
	HPOOL_CTX *tmp = hpool_new(nullptr);
	char *user = tmp != nullptr && smb_name != nullptr ? hpool_strdup(tmp, smb_name) : nullptr;
	char *domain = tmp != nullptr && domain_name != nullptr ? hpool_strdup(tmp, domain_name) : nullptr;
	if (tmp == nullptr || (smb_name != nullptr && user == nullptr) || (domain_name != nullptr && domain == nullptr)) {
		DEBUG(0, ("str_list_sub_basic: out of memory\n"));
		hpool_free(tmp);
		return false;
	}
	bool ok = true;
	for (size_t i = 0; list[i] != nullptr; i++) {
		// The list is itself the memory context, so it must be an hpool allocation and the new
		// strings belong to it. On failure the entries before i are already replaced, while the
		// rest keep their old text.
		char *s = hpool_sub_basic(list, user, domain, list[i]);
		if (s == nullptr) {
			DEBUG(0, ("str_list_sub_basic: hpool_sub_basic() return NULL!\n"));
			ok = false;
			break;
		}
		hpool_free(list[i]);
		list[i] = s;
	}
	hpool_free(tmp);
	return ok;
}

} // extern "C"

extern "C" {

// Handles the macros of a service connection in a first pass, then hpool_sub_basic does the
// general ones on the result. Names it does not know pass through untouched. A null str is
// reported in the same way as lack of memory.
KORVI_EXPORT char *hpool_sub_advanced(HPOOL_CTX *ctx, const char *servicename, const char *user,
                                      const char *connectpath, gid_t gid, const char *smb_name, const char *domain_name,
                                      const char *str) noexcept
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	char *a = tmp != nullptr && str != nullptr ? hpool_strdup(tmp, str) : nullptr;
	if (a == nullptr) {
		DEBUG(0, ("hpool_sub_advanced: Out of memory!\n"));
		hpool_free(tmp);
		return nullptr;
	}
	bool ok = true;
	for (size_t pos = 0; ok;) {
		char *p = strchr(a + pos, '%');
		if (p == nullptr)
			break;
		size_t at = (size_t)(p - a);
		char pat[3] = {'%', p[1], '\0'};
		char buf[32];
		const char *val = nullptr;
		char *owned = nullptr;
		switch (p[1]) {
		case 'H':
			// With no user or no home directory val stays null and %H is left in the text; %p
			// below becomes empty in the same case.
			owned = user != nullptr ? get_user_home_dir(tmp, user) : nullptr;
			val = owned;
			break;
		case 'N':
			val = local_name_or_netbios();
			break;
		case 'P':
			val = connectpath != nullptr ? connectpath : "";
			break;
		case 'S':
			val = servicename != nullptr ? servicename : "";
			break;
		case 'g': {
			struct group *gr = getgrgid(gid);
			if (gr != nullptr) {
				val = gr->gr_name;
			} else {
				// A gid without a group entry is written as its number, so gid 1005 gives "1005".
				snprintf(buf, sizeof(buf), "%u", (unsigned)gid);
				val = buf;
			}
			break;
		}
		case 'p':
			owned = servicename != nullptr ? get_user_home_dir(tmp, servicename) : nullptr;
			if (owned != nullptr)
				DEBUG(4, ("Home server path: %s\n", owned));
			val = owned != nullptr ? owned : "";
			break;
		case 'u':
			val = user != nullptr ? user : "";
			break;
		default:
			break;
		}
		if (val != nullptr)
			ok = replace_all(tmp, &a, pat, val);
		hpool_free(owned);
		pos = at + 1;
		// The same guard as in hpool_sub_basic: an empty value at the end may leave pos beyond the
		// terminator.
		if (pos > strlen(a))
			break;
	}
	char *ret = ok ? hpool_sub_basic(ctx, smb_name, domain_name, a) : nullptr;
	hpool_free(tmp);
	return ret;
}

KORVI_EXPORT void standard_sub_advanced(const char *servicename, const char *user, const char *connectpath, gid_t gid,
                                        const char *smb_name, const char *domain_name, char *str, size_t len) noexcept
{
	// As in standard_sub_basic, the buffer is rewritten only on success and the result is cut to
	// fit len.
	if (str == nullptr || len == 0)
		return;
	char *s = hpool_sub_advanced(nullptr, servicename, user, connectpath, gid, smb_name, domain_name, str);
	if (s == nullptr)
		return;
	snprintf(str, len, "%s", s);
	hpool_free(s);
}

} // extern "C"
