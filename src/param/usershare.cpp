// User shares: share definitions that users drop into the user-share
// directory, turned into kx3 services.
//
// A definition names a directory the user wants to offer; the allow and
// deny prefix lists fence in what may be shared. The path and every list
// entry are resolved with realpath and compared by whole path components,
// and the checks run on every load: otherwise "..", a symbolic link or a
// sibling whose name merely extends an entry ("/srv/data2" for "/srv/data")
// would escape the lists.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/param.h>
#include <korvi/util_file.h>
#include <korvi/util_string.h>

#include "param/param_internal.h"
#include "param/param_kx3_internal.h"
#include "param/usershare_internal.h"

using namespace korvi::param;

namespace {

// The '/' keeps a share name inside the share directory, since usershare_process_file joins the
// two as "dir/name". The ':' means that the temporary entries counted in load_usershare_shares are
// refused as shares.
const char kInvalidChars[] = "%<>*?|/\\+=;:\",";
// Tested before and after the file is opened, and also passed to fd_lines_load as its limit. A
// file of exactly 10240 bytes passes the test.
constexpr off_t kMaxUsershareFileSize = 10240;
// While this is null parse_usershare_file ends with USERSHARE_ACL_ERR, so no definition can become
// a share.
const usershare_security_ops *security_ops = nullptr;

bool valid_share_name(const char *name)
{
	// "." and ".." pass this test; the directory scan skips them, and check_usershare_stat refuses
	// them as not being regular files.
	return name[0] != '\0' && strpbrk(name, kInvalidChars) == nullptr;
}

char *trim_copy(HPOOL_CTX *ctx, const char *s, const char *chars)
{
	// strchr also finds the terminator of chars, so without the test for '\0' a string made only
	// of trimmed characters would be read past its end.
	while (*s != '\0' && strchr(chars, *s) != nullptr)
		s++;
	std::string_view v(s);
	while (!v.empty() && strchr(chars, v.back()) != nullptr)
		v.remove_suffix(1);
	return hpool_strndup(ctx, s, v.size());
}

// Whether dir (already resolved) is path or one of its ancestors, compared
// by whole components.
bool path_within(const char *path, const char *dir)
{
	size_t n = strlen(dir);
	// Trailing slashes go, but a lone "/" keeps its length of 1.
	while (n > 1 && dir[n - 1] == '/')
		n--;
	if (strncmp(path, dir, n) != 0)
		return false;
	// For dir "/srv/data" n is 9: "/srv/data2" has '2' at index 9 and is outside, "/srv/data/x"
	// has '/' there and is inside. The root needs its own case, because in "/srv" the character
	// after "/" is 's'.
	return path[n] == '\0' || path[n] == '/' || (n == 1 && dir[0] == '/');
}

// The resolved form of a list entry; an entry that does not resolve is
// compared as written.
bool entry_contains(const char *resolved_path, const char *entry)
{
	char buf[PATH_MAX];
	const char *e = realpath(entry, buf) != nullptr ? buf : entry;
	return path_within(resolved_path, e);
}

// Called on the lstat result, where a symbolic link shows up as a link and is refused, and again
// on the fstat result of the opened file.
bool check_usershare_stat(const char *fname, const struct stat *st)
{
	if (!S_ISREG(st->st_mode)) {
		DEBUG(0, ("check_usershare_stat: file %s owned by uid %u is not a regular file\n", fname,
		          (unsigned)st->st_uid));
		return false;
	}
	if (st->st_mode & S_IWOTH) {
		DEBUG(0, ("check_usershare_stat: file %s owned by uid %u allows public write. Refusing to allow as a "
		          "usershare file.\n",
		          fname, (unsigned)st->st_uid));
		return false;
	}
	if (st->st_size > kMaxUsershareFileSize) {
		DEBUG(0, ("check_usershare_stat: file %s owned by uid %u is too large (%lld) to be a user share file.\n",
		          fname, (unsigned)st->st_uid, (long long)st->st_size));
		return false;
	}
	return true;
}

// Users may create files here through a group, but not everyone may: mode 01770 owned by root
// passes, 01777 fails for public write and 0770 fails for the missing sticky bit. need_dir is
// false for the full scan, where opendir itself fails on anything but a directory.
bool check_usershare_dir(const char *who, const char *dir, bool need_dir)
{
	struct stat st;
	if (stat(dir, &st) != 0) {
		DEBUG(0, ("%s: stat of %s failed. %s\n", who, dir, strerror(errno)));
		return false;
	}
	if (need_dir && !S_ISDIR(st.st_mode)) {
		DEBUG(0, ("%s: %s is not a directory.\n", who, dir));
		return false;
	}
	if (st.st_uid != 0 || !(st.st_mode & S_ISVTX) || (st.st_mode & S_IWOTH)) {
		DEBUG(0,
		      ("%s: directory %s is not owned by root or does not have the sticky bit 't' set or is writable "
		       "by anyone.\n",
		       who, dir));
		return false;
	}
	return true;
}

// Returns the service number of the template, -1 when none is configured and -2 when the
// configured one does not exist. Callers must keep the two apart: -1 is passed on as "no
// template", -2 stops the load.
int find_template(const char *who)
{
	const char *t = kx3_globals()->usershare_template_share;
	if (t == nullptr || t[0] == '\0')
		return -1;
	for (int i = lp_numservices() - 1; i >= 0; i--) {
		struct loadparm_service *s = kx3_service_slot(i);
		if (s != nullptr && s->szService != nullptr && strequal(s->szService, t))
			return i;
	}
	DEBUG(0, ("%s: usershare template share %s does not exist.\n", who, t));
	return -2;
}

} // namespace

namespace korvi::param {

void set_usershare_security_ops(const usershare_security_ops *ops)
{
	// Only the pointer is kept, so the table must outlive its use. The delete hook is set in the
	// same call to stay in step with it.
	security_ops = ops;
	set_usershare_delete_hook(ops != nullptr ? ops->delete_share_security : nullptr);
}

} // namespace korvi::param

extern "C" {

// Reads the lines in fixed order: version, path, comment, ACL and, in version 2, guest flag and an
// optional share name. Everything is allocated under ctx and early returns free nothing, so ctx
// should be short-lived. The guest flag and service name may be set even when a later check fails,
// so outputs count only with USERSHARE_OK.
KORVI_EXPORT int parse_usershare_file(HPOOL_CTX *ctx, const struct stat *psbuf, const char *servicename, int snum,
                                      char **lines, int numlines, char **pp_sharepath, char **pp_comment,
                                      char **pp_cp_servicename, void **ppsd, bool *pallow_guest) noexcept
{
	(void)snum; // an unchanged path is checked again: the lists or the tree may have changed
	*pp_sharepath = nullptr;
	*pp_comment = nullptr;
	*pallow_guest = false;
	if (ppsd != nullptr)
		*ppsd = nullptr;
	if (numlines < 4)
		return USERSHARE_MALFORMED_FILE;
	int version;
	if (strcmp(lines[0], "#VERSION 1") == 0) {
		version = 1;
	} else if (strcmp(lines[0], "#VERSION 2") == 0) {
		version = 2;
		if (numlines < 5)
			return USERSHARE_MALFORMED_FILE;
	} else {
		return USERSHARE_BAD_VERSION;
	}
	if (strncmp(lines[1], "path=", 5) != 0)
		return USERSHARE_MALFORMED_PATH;
	char *sharepath = trim_copy(ctx, lines[1] + 5, " ");
	if (sharepath == nullptr)
		return USERSHARE_POSIX_ERR;
	if (strncmp(lines[2], "comment=", 8) != 0)
		return USERSHARE_MALFORMED_COMMENT_DEF;
	// Spaces are cut first, then quotes, so that the quotes are at the ends when they are looked
	// for. The text ' "My files" ' ends up as 'My files', and spaces inside the quotes are kept.
	char *c1 = trim_copy(ctx, lines[2] + 8, " ");
	char *comment = c1 != nullptr ? trim_copy(ctx, c1, "\"") : nullptr;
	hpool_free(c1);
	if (comment == nullptr)
		return USERSHARE_POSIX_ERR;
	if (strncmp(lines[3], "usershare_acl=", 14) != 0)
		return USERSHARE_MALFORMED_ACL_DEF;
	void *sd = nullptr;
	if (security_ops == nullptr || !security_ops->parse_acl(ctx, lines[3] + 14, &sd))
		return USERSHARE_ACL_ERR;
	bool named = false;
	if (version == 2) {
		// Only the first character after the '=' is read: 'y' allows guests, and anything else, an
		// empty value included, does not.
		if (strncmp(lines[4], "guest_ok=", 9) != 0)
			return USERSHARE_MALFORMED_ACL_DEF;
		*pallow_guest = lines[4][9] == 'y';
		named = numlines > 5;
		if (named) {
			if (strncmp(lines[5], "sharename=", 10) != 0)
				return USERSHARE_MALFORMED_SHARENAME_DEF;
			// The share name in the file has to agree with the file's own name. Its spelling is
			// then the one a new service is created with.
			if (!strequal(lines[5] + 10, servicename))
				return USERSHARE_BAD_SHARENAME;
			*pp_cp_servicename = hpool_strdup(ctx, lines[5] + 10);
			if (*pp_cp_servicename == nullptr)
				return USERSHARE_POSIX_ERR;
		}
	}
	// The output is always set: a caller's earlier value must not pass
	// for this file's name.
	if (!named) {
		*pp_cp_servicename = hpool_strdup(ctx, servicename);
		if (*pp_cp_servicename == nullptr)
			return USERSHARE_POSIX_ERR;
	}
	// Must come before realpath, which would resolve a relative path against the daemon's current
	// directory.
	if (sharepath[0] != '/') {
		DEBUG(2,
		      ("parse_usershare_file: share %s: path %s is not an absolute path.\n", servicename, sharepath));
		return USERSHARE_PATH_NOT_ABSOLUTE;
	}
	char resolved[PATH_MAX];
	// From here on the checks use the resolved path, and it is also what the caller receives, so
	// the path that was checked is the path that is stored.
	if (realpath(sharepath, resolved) == nullptr) {
		DEBUG(2, ("parse_usershare_file: share %s : stat failed on path %s. %s\n", servicename, sharepath,
		          strerror(errno)));
		return errno == ENOENT || errno == ENOTDIR ? USERSHARE_PATH_NOT_DIRECTORY : USERSHARE_POSIX_ERR;
	}
	// Deny entries are tested first, so a path under both lists is refused.
	const char **deny = lp_usershare_prefix_deny_list();
	for (int i = 0; deny != nullptr && deny[i] != nullptr; i++) {
		DEBUG(10, ("parse_usershare_file: share %s : checking prefixdenylist[%d]='%s' against %s\n",
		           servicename, i, deny[i], resolved));
		if (entry_contains(resolved, deny[i])) {
			DEBUG(2, ("parse_usershare_file: share %s path %s starts with one of the usershare prefix deny "
			          "list "
			          "entries.\n",
			          servicename, sharepath));
			return USERSHARE_PATH_IS_DENIED;
		}
	}
	const char **allow = lp_usershare_prefix_allow_list();
	// No list at all means no restriction, whereas a list without entries refuses every path.
	if (allow != nullptr) {
		bool found = false;
		for (int i = 0; allow[i] != nullptr && !found; i++) {
			DEBUG(10, ("parse_usershare_file: share %s checking prefixallowlist[%d]='%s' against %s\n",
			           servicename, i, allow[i], resolved));
			found = entry_contains(resolved, allow[i]);
		}
		if (!found) {
			DEBUG(2,
			      ("parse_usershare_file: share %s path %s doesn't start with one of the usershare prefix "
			       "allow list entries.\n",
			       servicename, sharepath));
			return USERSHARE_PATH_NOT_ALLOWED;
		}
	}
	struct stat sbuf;
	if (stat(resolved, &sbuf) != 0) {
		DEBUG(2, ("parse_usershare_file: share %s : stat failed on path %s. %s\n", servicename, sharepath,
		          strerror(errno)));
		return USERSHARE_POSIX_ERR;
	}
	if (!S_ISDIR(sbuf.st_mode)) {
		DEBUG(2, ("parse_usershare_file: share %s path %s is not a directory.\n", servicename, sharepath));
		return USERSHARE_PATH_NOT_DIRECTORY;
	}
	// With owner-only sharing, a file of uid 1000 that names a directory of uid 1001 is refused. A
	// definition owned by root may name anyone's directory. This relies on psbuf describing the
	// file the lines were read from.
	if (lp_usershare_owner_only() && psbuf->st_uid != 0 && sbuf.st_uid != psbuf->st_uid)
		return USERSHARE_PATH_NOT_ALLOWED;
	*pp_sharepath = hpool_strdup(ctx, resolved);
	*pp_comment = comment;
	if (ppsd != nullptr)
		*ppsd = sd;
	return *pp_sharepath != nullptr ? USERSHARE_OK : USERSHARE_POSIX_ERR;
}

// Turns one definition file into a service, new or updated, and returns its number, or -1 on any
// failure. All strings live in frame, which is released at the single exit.
KORVI_EXPORT int usershare_process_file(const char *dir_name, const char *file_name, int snum_template) noexcept
{
	if (!valid_share_name(file_name)) {
		DEBUG(0, ("process_usershare_file: share name %s contains invalid characters (any of %s)\n", file_name,
		          kInvalidChars));
		return -1;
	}
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr)
		return -1;
	int ret = -1;
	char *fname = hpool_asprintf(frame, "%s/%s", dir_name, file_name);
	// Everything is declared ahead of the first goto, since C++ does not allow a jump past an
	// initialised variable into its scope.
	struct stat lsbuf, sbuf;
	int fd = -1;
	char **lines = nullptr;
	int numlines = 0;
	char *sharepath = nullptr, *comment = nullptr, *cp_name = nullptr;
	void *sd = nullptr;
	bool guest_ok = false;
	int iService;
	bool created = false;
	struct loadparm_service *s;
	if (fname == nullptr)
		goto out;
	if (lstat(fname, &lsbuf) != 0) {
		DEBUG(0, ("process_usershare_file: stat of %s failed. %s\n", fname, strerror(errno)));
		goto out;
	}
	if (!check_usershare_stat(fname, &lsbuf))
		goto out;
	iService = getservicebyname(file_name, nullptr);
	// A file whose time matches to the nanosecond is not opened again. Setting the mark back to 1
	// is still needed, or the sweep in load_usershare_shares would remove the share.
	if (iService >= 0 && (s = kx3_service_slot(iService)) != nullptr &&
	    s->usershare_last_mod.tv_sec == lsbuf.st_mtim.tv_sec &&
	    s->usershare_last_mod.tv_nsec == lsbuf.st_mtim.tv_nsec) {
		DEBUG(10, ("process_usershare_file: service %s not changed.\n", file_name));
		s->usershare = 1;
		ret = iService;
		goto out;
	}
	// If a symbolic link took the file's place after the lstat, O_NOFOLLOW makes the open fail.
	fd = open(fname, O_RDONLY | O_NOFOLLOW, 0);
	if (fd < 0) {
		DEBUG(0, ("process_usershare_file: unable to open %s. %s\n", fname, strerror(errno)));
		goto out;
	}
	if (fstat(fd, &sbuf) != 0) {
		DEBUG(0, ("process_usershare_file: fstat of %s failed. %s\n", fname, strerror(errno)));
		goto out;
	}
	// O_NOFOLLOW does not notice another regular file moved into place; comparing device and inode
	// does.
	if (sbuf.st_dev != lsbuf.st_dev || sbuf.st_ino != lsbuf.st_ino) {
		DEBUG(0,
		      ("process_usershare_file: fstat of %s is a different file from lstat. Symlink spoofing going on "
		       "?\n",
		       fname));
		goto out;
	}
	// Mode and size may have changed since the lstat, and this result describes the file that is
	// actually read.
	if (!check_usershare_stat(fname, &sbuf))
		goto out;
	lines = fd_lines_load(fd, &numlines, kMaxUsershareFileSize, frame);
	close(fd);
	// Stops the exit code from closing the same descriptor a second time.
	fd = -1;
	if (lines == nullptr) {
		DEBUG(0,
		      ("process_usershare_file: loading file %s owned by %u failed.\n", fname, (unsigned)sbuf.st_uid));
		goto out;
	}
	if (parse_usershare_file(frame, &sbuf, file_name, iService, lines, numlines, &sharepath, &comment, &cp_name,
	                         &sd, &guest_ok) != USERSHARE_OK)
		goto out;
	if (iService < 0) {
		iService = lp_add_service(cp_name, snum_template);
		if (iService < 0) {
			DEBUG(0, ("process_usershare_file: Failed to add new service %s\n", cp_name));
			goto out;
		}
		// Remembered so that a later failure removes a service made here, but leaves one that
		// existed before.
		created = true;
		kx3_service_slot(iService)->read_only = false;
	}
	s = kx3_service_slot(iService);
	if (s == nullptr)
		goto out;
	// The security descriptor is stored before the service is marked valid, so a share does not go
	// live without its access list. An old service that fails here keeps mark 2 during a full scan
	// and is then up for removal.
	if (security_ops == nullptr || !security_ops->set_share_security(file_name, sd)) {
		DEBUG(0, ("process_usershare_file: Failed to set share security for user share %s\n", file_name));
		if (created)
			lp_remove_service(iService);
		goto out;
	}
	// Before the file's time is taken: a share whose path or comment could
	// not be stored is read again next time (a new one is not kept).
	if (!lpcfg_string_set(s, &s->path, sharepath) || !lpcfg_string_set(s, &s->comment, comment)) {
		if (created)
			lp_remove_service(iService);
		goto out;
	}
	s->valid = true;
	s->usershare = 1;
	// When guests are not allowed globally, the file's flag is ignored and the service keeps the
	// value it already had.
	if (lp_usershare_allow_guests())
		s->guest_ok = guest_ok;
	// Taken from the opened file, not from the earlier lstat, so it belongs to the content that
	// was parsed.
	s->usershare_last_mod = sbuf.st_mtim;
	ret = iService;
out:
	if (fd >= 0)
		close(fd);
	hpool_free(frame);
	return ret;
}

// Loads a single share by name, without a scan of the directory and without removing others.
// Returns the service number or -1.
KORVI_EXPORT int load_usershare_service(const char *servicename) noexcept
{
	const char *dir = kx3_globals()->usershare_path;
	// Off unless the configured count is above 0.
	if (servicename == nullptr || dir == nullptr || dir[0] == '\0' || lp_usershare_max_shares() <= 0)
		return -1;
	if (!check_usershare_dir("load_usershare_service", dir, true))
		return -1;
	int t = find_template("load_usershare_service");
	if (t == -2)
		return -1;
	return usershare_process_file(dir, servicename, t);
}

// Marks every user share as 2, lets each file that loads set its share back to 1, then removes
// those still at 2. Failures are not reported to the caller: every path returns the current number
// of services.
KORVI_EXPORT int load_usershare_shares(void *conn, bool (*snumused)(void *, int)) noexcept
{
	const char *dir = kx3_globals()->usershare_path;
	// A count from the configuration: off unless above 0, and up to
	// INT_MAX, whose allowance and sum with it stay within 32 unsigned bits.
	int max = lp_usershare_max_shares();
	if (max <= 0 || dir == nullptr || dir[0] == '\0')
		return lp_numservices();
	if (!check_usershare_dir("load_usershare_shares", dir, false))
		return lp_numservices();
	int t = find_template("load_usershare_shares");
	if (t == -2)
		return lp_numservices();
	// A fifth of the maximum, rounded down: 100 gives 20, while 4 gives 0, so that the first bad
	// entry ends the scan. The 64-bit product keeps 2 * max from overflowing.
	unsigned allowed = (unsigned)(2 * (int64_t)max / 10);
	for (int i = 0; i < lp_numservices(); i++) {
		struct loadparm_service *s = lp_servicebynum(i);
		// Mark 2 may remain from an earlier run, on a share kept because it was in use or when the
		// directory could not be opened.
		if (s != nullptr && (s->usershare == 1 || s->usershare == 2))
			s->usershare = 2;
	}
	DIR *dp = opendir(dir);
	if (dp == nullptr) {
		DEBUG(0, ("load_usershare_shares:: failed to open directory %s. %s\n", dir, strerror(errno)));
		return lp_numservices();
	}
	unsigned num_dir_entries = 0, num_bad = 0, num_tmp = 0, num_usershares = 0;
	struct dirent *de;
	while ((de = readdir(dp)) != nullptr) {
		num_dir_entries++;
		if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
			continue;
		// Such a name is counted here and, because of its ':', again as a bad entry below.
		if (de->d_name[0] == ':') {
			num_tmp++;
			if (num_tmp > allowed) {
				DEBUG(0, ("load_usershare_shares: too many temp entries (%u) in directory %s\n",
				          num_tmp, dir));
				break;
			}
		}
		if (usershare_process_file(dir, de->d_name, t) >= 0) {
			num_usershares++;
			// Leaving the loop early means the remaining files are not visited, so their shares
			// from an earlier load stay at 2 and go to the sweep.
			if (num_usershares >= (unsigned)max) {
				DEBUG(0, ("load_usershare_shares: max user shares reached on file %s in directory %s\n",
				          de->d_name, dir));
				break;
			}
		} else {
			num_bad++;
			if (num_bad > allowed) {
				DEBUG(0, ("load_usershare_shares: too many bad entries (%u) in directory %s\n", num_bad,
				          dir));
				break;
			}
		}
		// The count includes "." and "..". With a maximum of 100 the limit is 120, and the scan
		// stops after entry 121 has been handled.
		if (num_dir_entries > (unsigned)max + allowed) {
			DEBUG(0, ("load_usershare_shares: too many total entries (%u) in directory %s\n",
			          num_dir_entries, dir));
			break;
		}
	}
	closedir(dp);
	for (int i = lp_numservices() - 1; i >= 0; i--) {
		struct loadparm_service *s = lp_servicebynum(i);
		if (s == nullptr || s->usershare != 2)
			continue;
		// A share still in use stays, with mark 2, and a later load tries again. Without a
		// callback every share counts as unused.
		if (snumused != nullptr && snumused(conn, i))
			continue;
		DEBUG(10, ("load_usershare_shares: Removing deleted usershare %s\n", s->szService));
		// Both this call and the message above read the name from the service, so they come before
		// lp_killservice.
		if (security_ops != nullptr)
			security_ops->delete_share_security(s->szService);
		lp_killservice(i);
	}
	return lp_numservices();
}

} // extern "C"
