// The pseudo extended attributes of "smb://" URLs: "system.nt_sec_desc.*"
// (the security descriptor as text, through the server's attribute
// connection), "system.dos_attr.*" (DOS attributes, times, size, inode) and
// "system.*" for both.

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <korvi/cli_file.h>
#include <korvi/cli_list.h>
#include <korvi/debug.h>
#include <korvi/security.h>
#include <korvi/smbc.h>
#include <korvi/status.h>
#include <korvi/util_string.h>

#include "smb/wire_names.h"
#include "hpool/hpool_internal.h"
#include "os/narrow.h"
#include "smbc/file_internal.h"
#include "smbc/internal.h"
#include "smbc/sdtext_internal.h"

using namespace korvi::smbc;

namespace {

// Reads, sets, removes and lists pseudo attributes, where the prefix of a name decides whether it
// concerns the security descriptor, the DOS attributes or both. Get, set and remove build an
// xattr_call, which parses the URL, finds the share's connection and the attribute server, and
// owns the pool frame they work on. Getting goes through cacl_get, which appends the descriptor
// part and then the DOS part to one text. Setting joins name and value into a text that cacl_set
// or dos_attr_from_text takes apart. Time names follow one of two namings chosen per context.
constexpr char nt_prefix[] = "system.nt_sec_desc.";
// sizeof counts the NUL, so one is taken off; name + nt_prefix_len is then the first character
// after the last dot.
constexpr size_t nt_prefix_len = sizeof(nt_prefix) - 1;
constexpr char dos_prefix[] = "system.dos_attr.";
constexpr size_t dos_prefix_len = sizeof(dos_prefix) - 1;

// Names of the four times in the DOS attribute text, and how an exclusion
// names them; the short naming has no create time.
struct time_names {
	// A null create marks a naming without a create time, so code that walks the names has to test
	// for null first.
	const char *create, *access, *write, *change;
	const char *excl_create, *excl_access, *excl_write, *excl_change;
};

// Exclusions in this naming carry "dos_attr." in front, while those of full_times do not:
// "!dos_attr.A_TIME" here corresponds to "!ACCESS_TIME" there.
constexpr time_names short_times = {nullptr, "A_TIME",          "M_TIME",          "C_TIME",
                                    nullptr, "dos_attr.A_TIME", "dos_attr.M_TIME", "dos_attr.C_TIME"};
constexpr time_names full_times = {"CREATE_TIME", "ACCESS_TIME", "WRITE_TIME", "CHANGE_TIME",
                                   "CREATE_TIME", "ACCESS_TIME", "WRITE_TIME", "CHANGE_TIME"};

const time_names &names_of(SMBCCTX *context) noexcept
{
	return context->internal->full_time_names ? full_times : short_times;
}

// Every object offers the same names, each followed by a NUL, the list
// ended by one more (the literal's own).
constexpr char names_short[] = "system.*\0system.*+\0system.nt_sec_desc.revision\0system.nt_sec_desc.owner\0"
                               "system.nt_sec_desc.owner+\0system.nt_sec_desc.group\0system.nt_sec_desc.group+\0"
                               "system.nt_sec_desc.acl.*\0system.nt_sec_desc.acl\0system.nt_sec_desc.acl+\0"
                               "system.nt_sec_desc.*\0system.nt_sec_desc.*+\0system.dos_attr.*\0"
                               "system.dos_attr.mode\0system.dos_attr.c_time\0system.dos_attr.a_time\0"
                               "system.dos_attr.m_time\0";
// Differs from names_short only in the times at the end. Both lists have to change together when a
// name is added. The size and inode names can be read but stand in neither list.
constexpr char names_full[] = "system.*\0system.*+\0system.nt_sec_desc.revision\0system.nt_sec_desc.owner\0"
                              "system.nt_sec_desc.owner+\0system.nt_sec_desc.group\0system.nt_sec_desc.group+\0"
                              "system.nt_sec_desc.acl.*\0system.nt_sec_desc.acl\0system.nt_sec_desc.acl+\0"
                              "system.nt_sec_desc.*\0system.nt_sec_desc.*+\0system.dos_attr.*\0"
                              "system.dos_attr.mode\0system.dos_attr.create_time\0system.dos_attr.access_time\0"
                              "system.dos_attr.write_time\0system.dos_attr.change_time\0";

bool is(const char *name, const char *want) noexcept
{
	return strcasecmp(name, want) == 0;
}

// Matches when nothing follows the prefix as well, so callers that need a particular rest must
// compare it themselves.
bool starts(const char *name, const char *prefix) noexcept
{
	return strncasecmp(name, prefix, strlen(prefix)) == 0;
}

// name, or name followed by "!" and exclusions.
bool is_all_form(const char *name, const char *form) noexcept
{
	size_t n = strlen(form);
	// The character behind the form must end the name or begin the exclusions, so "system.*x" is
	// refused. Reading name[n] stays in bounds because the first n characters have already
	// matched.
	return strncasecmp(name, form, n) == 0 && (name[n] == '\0' || name[n] == '!');
}

// A time name of the context's naming, after "system.dos_attr.".
bool is_time_name(SMBCCTX *context, const char *rest) noexcept
{
	const time_names &t = names_of(context);
	for (const char *n : {t.create, t.access, t.write, t.change}) {
		if (n != nullptr && is(rest, n))
			return true;
	}
	return false;
}

// Checks the shape of a name before any value is read. Exclusions are allowed behind the
// whole-group forms, so "system.*!dos_attr.mode" passes and "system.dos_attr.mode!x" does not.
// Whether an exclusion is a known one is found out later, in exclusions::read.
bool is_get_name(SMBCCTX *context, const char *name) noexcept
{
	for (const char *form :
	     {"system.*", "system.*+", "system.nt_sec_desc.*", "system.nt_sec_desc.*+", "system.dos_attr.*"}) {
		if (is_all_form(name, form))
			return true;
	}
	if (starts(name, nt_prefix)) {
		const char *rest = name + nt_prefix_len;
		for (const char *n :
		     {"acl.*", "acl.*+", "revision", "owner", "owner+", "group", "group+", "acl", "acl+"}) {
			if (is(rest, n))
				return true;
		}
		// What follows the colon is free text at this point and is left to the descriptor code.
		return starts(rest, "acl:") || starts(rest, "acl+:");
	}
	if (starts(name, dos_prefix)) {
		const char *rest = name + dos_prefix_len;
		return is(rest, "mode") || is(rest, "size") || is(rest, "inode") || is_time_name(context, rest);
	}
	return false;
}

// The parts of a URL and the connections that get, set and remove share.
struct xattr_call {
	// The strings of the parse live on this frame and go with the object, so nothing taken from it
	// may be used after the call ends.
	HPOOL_CTX *frame = nullptr;
	char *workgroup = nullptr, *server = nullptr, *share = nullptr, *path = nullptr;
	char *user = nullptr, *password = nullptr;
	uint16_t port = 0;
	// The destructor frees the frame alone; it does not close or release either server record.
	SMBCSRV *srv = nullptr;
	SMBCSRV *ipc_srv = nullptr;
	int attr_errno = ENOTSUP; // why there is no attribute server

	~xattr_call() { hpool_free(frame); }

	// On true, srv is set but ipc_srv may be null, with the reason in attr_errno. A missing
	// attribute server is no failure here because the DOS attributes do without it; each caller
	// decides whether it needs one. On false the caller returns -1 at once.
	bool start(SMBCCTX *context, const char *fname) noexcept
	{
		frame = korvi::hpool::try_stackframe(__location__);
		if (frame == nullptr) {
			errno = ENOMEM;
			return false;
		}
		if (SMBC_parse_path(frame, context, fname, &workgroup, &server, &port, &share, &path, &user, &password,
		                    nullptr) != 0) {
			errno = EINVAL;
			return false;
		}
		// The context's user has to be filled in before the servers are looked up, since the cache
		// lookup below uses the user as well.
		if (user == nullptr || user[0] == '\0') {
			user = hpool_strdup(frame, smbc_getUser(context));
			if (user == nullptr) {
				errno = ENOMEM;
				return false;
			}
		}
		srv = SMBC_server(frame, context, 1, server, port, share, &workgroup, &user, &password);
		if (srv == nullptr)
			return false;
		// An earlier failure is remembered in the share's record, so the attribute connection is
		// not tried again on each call.
		if (srv->no_attr_session) {
			// Later calls tell what the first one did.
			if (srv->no_attr_errno != 0)
				attr_errno = srv->no_attr_errno;
		} else {
			ipc_srv = SMBC_attr_server(frame, context, server, port, share, &workgroup, &user, &password);
			if (ipc_srv == nullptr)
				attr_errno = errno != 0 ? errno : ENOTSUP;
			// Making the attribute server may have replaced the share's
			// record; the one in hand would then be stale.
			const char *key = cache_name(frame, server, port);
			// The cache must give back the very record held in srv. Anything else, a key that
			// could not be made included, ends the call before srv is used again.
			if (key == nullptr ||
			    smbc_getFunctionGetCachedServer(context)(context, key, share, workgroup, user) != srv) {
				errno = ECONNRESET;
				return false;
			}
			// Comes after the cache check because it writes to srv, which must be known to be
			// current by then.
			if (ipc_srv == nullptr) {
				srv->no_attr_session = true;
				srv->no_attr_errno = attr_errno;
			}
		}
		return true;
	}

	// Null without an attribute server; cacl_get takes that as the sign to leave the descriptor
	// part out.
	struct cli_state *ipc_cli() const noexcept { return ipc_srv != nullptr ? ipc_srv->connection : nullptr; }
	struct policy_handle *pol() const noexcept { return ipc_srv != nullptr ? &ipc_srv->lsa_policy : nullptr; }
};

// The format must suit the call: two strings without a value, and with one also a "%.*s", for
// which size is the precision. The value then needs no NUL at its end.
void log_call(const char *fmt, const char *url, const char *name, int size = -1, const char *value = nullptr) noexcept
{
	if (!DEBUGLVL(4))
		return;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	const char *shown = url_redacted(frame, url);
	if (value != nullptr)
		DEBUG(4, (fmt, shown, name, size, value));
	else
		DEBUG(4, (fmt, shown, name));
	hpool_free(frame);
}

// The exclusions after a name's "!", each compared with the table.
struct exclusions {
	// A flag that is set leaves its part out of the text.
	bool revision = false, owner = false, group = false, acl = false;
	bool mode = false, size = false, create = false, access = false, write = false, change = false, inode = false;

	// Cuts the list in place, so it needs a writable copy. "nt_sec_desc.owner!dos_attr.mode" sets
	// owner and mode. An unknown or empty item gives false, even if earlier items have already set
	// their flags; a null list excludes nothing.
	bool read(char *list, const time_names &t) noexcept
	{
		for (char *e = list; e != nullptr;) {
			char *next = strchr(e, '!');
			if (next != nullptr)
				*next++ = '\0';
			if (is(e, "nt_sec_desc.revision"))
				revision = true;
			else if (is(e, "nt_sec_desc.owner"))
				owner = true;
			else if (is(e, "nt_sec_desc.group"))
				group = true;
			else if (is(e, "nt_sec_desc.acl"))
				acl = true;
			else if (is(e, "dos_attr.mode"))
				mode = true;
			else if (is(e, "dos_attr.size"))
				size = true;
			else if (t.excl_create != nullptr && is(e, t.excl_create))
				create = true;
			else if (is(e, t.excl_access))
				access = true;
			else if (is(e, t.excl_write))
				write = true;
			else if (is(e, t.excl_change))
				change = true;
			else if (is(e, "dos_attr.inode"))
				inode = true;
			else {
				DEBUG(5, ("cacl_get received unknown exclusion: %s\n", e));
				return false;
			}
			e = next;
		}
		return true;
	}
};

// Adds either the labelled list or one bare value: mode 0x20 and size 1000 give
// "MODE:0x20,SIZE:1000" and so on, while the single name "mode" gives just "0x20". A single name
// that matches nothing adds nothing and still returns true; cacl_get answers ENOATTR when no part
// was written.
bool write_dos_parts(xattr_text *out, const char *single, bool all, bool comma_first, const exclusions &ex,
                     const time_names &t, uint16_t mode, off_t size, const struct timespec times[4], ino_t ino) noexcept
{
	// These arrays and times share one order: create, access, write, change. The SMBC_getatr call
	// in cacl_get fills times by the same order, so a change to one has to be made in all.
	const char *tnames[4] = {t.create, t.access, t.write, t.change};
	const bool texcl[4] = {ex.create, ex.access, ex.write, ex.change};
	if (all) {
		if (!ex.mode && !out->add("%sMODE:0x%x", comma_first ? "," : "", (unsigned)mode))
			return false;
		// The size is printed through a double, and dos_attr_from_text reads it back through one;
		// whole numbers up to 2^53 pass exactly.
		if (!ex.size && !out->add(",SIZE:%.0f", (double)size))
			return false;
		for (int i = 0; i < 4; i++) {
			// Skips the create time in the short naming, where its name is null.
			if (tnames[i] != nullptr && !texcl[i] &&
			    !out->add(",%s:%lu", tnames[i], (unsigned long)times[i].tv_sec))
				return false;
		}
		if (!ex.inode && !out->add(",INODE:%.0f", (double)ino))
			return false;
		return true;
	}
	if (is(single, "mode"))
		return out->add("0x%x", (unsigned)mode);
	if (is(single, "size"))
		return out->add("%.0f", (double)size);
	if (is(single, "inode"))
		return out->add("%.0f", (double)ino);
	for (int i = 0; i < 4; i++) {
		if (tnames[i] != nullptr && is(single, tnames[i]))
			return out->add("%lu", (unsigned long)times[i].tv_sec);
	}
	return true;
}

// A value of the DOS text: the characters after the name and the one
// character behind it (normally ':'); none when the token ends there.
const char *value_after(const char *tok, const char *name) noexcept
{
	// For "MODE:0x20" and "MODE" the result is "0x20"; "MODE:" gives an empty string and "MODE"
	// alone gives null. The character stepped over is not checked here, so callers that insist on
	// ':' look at it themselves.
	size_t n = strlen(name);
	if (strncasecmp(tok, name, n) != 0 || tok[n] == '\0')
		return nullptr;
	return tok + n + 1;
}

} // namespace

namespace korvi::smbc {

// Overwrites only the fields the text names; the others keep what dos_attr_query read, which is
// how one attribute can be set alone. From "MODE:0x1,SIZE:5" the mode becomes 1, the size 5, and
// the times stay. Items it does not know, such as the descriptor's in a "system.*" value, are
// passed over without an error.
void dos_attr_from_text(SMBCCTX *context, DOS_ATTR_DESC *dad, SMBCSRV *srv, const char *str) noexcept
{
	(void)srv;
	const time_names &t = names_of(context);
	const char *p = str;
	// Set calls for a whole group put "*:" or "*+:" in front of the value. It is stepped over so
	// that the first item starts with its own name.
	if (p[0] == '*') {
		const char *colon = strchr(p, ':');
		if (colon != nullptr)
			p = colon + 1;
	}
	// Values are short numbers: a fixed token buffer keeps this free of
	// allocation, so it cannot stop half-way.
	char tok[256];
	while (next_token(&p, tok, "\t,\r\n", sizeof(tok))) {
		const char *v;
		if ((v = value_after(tok, "MODE")) != nullptr && tok[4] == ':') {
			long mode = strtol(v, nullptr, 16);
			// strtol gives 0 both for "0x0" and for text without hex digits. Either way the mode
			// becomes 0x10 if dad described a directory and 0x80 if not.
			if (mode == 0)
				mode = (dad->mode & 0x10) != 0 ? 0x10 : 0x80;
			// One that no int holds is kept as -1, which no attribute set takes.
			if (!korvi::narrow_to(mode, &dad->mode))
				dad->mode = -1;
		} else if ((v = value_after(tok, "SIZE")) != nullptr && tok[4] == ':') {
			// A size no 64-bit integer holds is kept as -1, as a mode is.
			if (!korvi::narrow_to(strtod(v, nullptr), &dad->size))
				dad->size = -1;
		} else if ((v = value_after(tok, t.access)) != nullptr) {
			// Only the context's own naming counts: with the short one in force, "ACCESS_TIME:5"
			// matches nothing and changes nothing.
			dad->access_time = (time_t)strtoll(v, nullptr, 10);
		} else if ((v = value_after(tok, t.change)) != nullptr) {
			dad->change_time = (time_t)strtoll(v, nullptr, 10);
		} else if ((v = value_after(tok, t.write)) != nullptr) {
			dad->write_time = (time_t)strtoll(v, nullptr, 10);
		} else if (t.create != nullptr && (v = value_after(tok, t.create)) != nullptr) {
			dad->create_time = (time_t)strtoll(v, nullptr, 10);
		} else if ((v = value_after(tok, "INODE")) != nullptr && tok[5] == ':') {
			if (!korvi::narrow_to(strtod(v, nullptr), &dad->inode))
				dad->inode = 0;
		}
	}
}

} // namespace korvi::smbc

// The result belongs to ctx, so the caller need not free it. Times are cut to whole seconds. On
// failure it returns null with errno set.
DOS_ATTR_DESC *dos_attr_query(SMBCCTX *context, void *ctx, const char *filename, SMBCSRV *srv) noexcept
{
	auto *dad = hpool_zero(ctx, DOS_ATTR_DESC);
	if (dad == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	uint16_t mode = 0;
	off_t size = 0;
	struct timespec create = {}, access = {}, write = {}, change = {};
	ino_t ino = 0;
	if (!SMBC_getatr(context, srv, filename, &mode, &size, &create, &access, &write, &change, &ino)) {
		errno = SMBC_errno(context, srv->connection);
		DEBUG(5, ("dos_attr_query Failed to query old attributes\n"));
		hpool_free(dad);
		return nullptr;
	}
	dad->mode = mode;
	dad->size = size;
	dad->create_time = create.tv_sec;
	dad->access_time = access.tv_sec;
	dad->write_time = write.tv_sec;
	dad->change_time = change.tv_sec;
	dad->inode = ino;
	return dad;
}

// Returns the length of the value or, when only counting, the size to allocate. A failure gives
// -1, with errno either set here or left at 0 for the caller to fill in.
int cacl_get(SMBCCTX *context, void *ctx, SMBCSRV *srv, struct cli_state *ipc_cli, struct policy_handle *pol,
             const char *filename, const char *attr_name, char *buf, int bufsize) noexcept
{
	const time_names &t = names_of(context);
	char name[256];
	// Works on a copy because the name is cut at "!" and the exclusions are split in place.
	snprintf(name, sizeof(name), "%s", attr_name);
	char *excl_list = strchr(name, '!');
	if (excl_list != nullptr)
		*excl_list++ = '\0';

	// The "*" is compared as a plain character, so "system.*" does not match
	// "system.nt_sec_desc.*". Since these are prefix tests, the "+" forms set the same flags:
	// "system.nt_sec_desc.*+" sets all_nt, while "system.nt_sec_desc.owner+" sets some_nt.
	bool all = starts(name, "system.*");
	bool all_nt = starts(name, "system.nt_sec_desc.*");
	bool all_nt_acls = starts(name, "system.nt_sec_desc.acl.*");
	bool all_dos = starts(name, "system.dos_attr.*");
	bool some_nt = !all_nt && !all_nt_acls && starts(name, nt_prefix);
	bool some_dos = !all_dos && starts(name, dos_prefix);
	size_t len = strlen(name);
	// Looks at the name with its exclusions already cut off, so "system.*+!dos_attr.mode" still
	// counts as a "+" form.
	bool numeric = len == 0 || name[len - 1] != '+';

	exclusions ex;
	if ((all || all_nt || all_dos) && excl_list != nullptr && !ex.read(excl_list, t)) {
		errno = ENOATTR;
		return -1;
	}

	xattr_text out;
	out.buf = buf;
	out.size = bufsize > 0 ? (size_t)bufsize : 0;

	if (ipc_cli != nullptr && (all || all_nt || all_nt_acls || some_nt)) {
		struct cli_state *targetcli = nullptr;
		char *targetpath = nullptr;
		NTSTATUS status = cli_resolve_path(ctx, "", context->internal->auth_info, srv->connection, filename,
		                                   &targetcli, &targetpath);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(5, ("cacl_get Could not resolve %s\n", filename));
			errno = ENOENT;
			return -1;
		}
		uint16_t fnum = 0;
		// Asks for no more than the right to read the descriptor, so the user need not be allowed
		// to read the file's data.
		status = cli_ntcreate(targetcli, targetpath, 0, SEC_STD_READ_CONTROL, 0,
		                      korvi::smb::FILE_SHARE_READ | korvi::smb::FILE_SHARE_WRITE, korvi::smb::FILE_OPEN,
		                      0, 0, &fnum, nullptr);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(5, ("cacl_get failed to open %s: %s\n", targetpath, nt_errstr(status)));
			// Leaves the reason open: SMBC_getxattr_ctx sees the 0 and asks the connection for its
			// error.
			errno = 0;
			return -1;
		}
		security_descriptor *sd = nullptr;
		status = cli_query_secdesc(targetcli, fnum, ctx, &sd);
		// Closes before the status is examined, so the handle is given back on success and failure
		// alike.
		cli_close(targetcli, fnum);
		if (!NT_STATUS_IS_OK(status) || sd == nullptr) {
			DEBUG(5,
			      ("cacl_get Failed to query old descriptor of %s: %s\n", targetpath, nt_errstr(status)));
			errno = 0;
			return -1;
		}
		sd_text_choice choice;
		choice.all_descriptor = all || all_nt;
		choice.all_aces = all_nt_acls;
		// Points into the local name and holds the part behind the prefix, such as "owner+"; null
		// for the whole-group forms.
		choice.single = some_nt ? name + nt_prefix_len : nullptr;
		choice.numeric = numeric;
		choice.exclude_revision = ex.revision;
		choice.exclude_owner = ex.owner;
		choice.exclude_group = ex.group;
		choice.exclude_acl = ex.acl;
		bool ok = sd_write_text(&out, sd, choice, ipc_cli, pol);
		hpool_free(sd);
		if (!ok) {
			errno = out.err;
			return -1;
		}
	}

	if (all || all_dos || some_dos) {
		uint16_t mode = 0;
		off_t size = 0;
		struct timespec times[4] = {};
		ino_t ino = 0;
		if (!SMBC_getatr(context, srv, filename, &mode, &size, &times[0], &times[1], &times[2], &times[3],
		                 &ino)) {
			errno = SMBC_errno(context, srv->connection);
			return -1;
		}
		// In "system.*" the descriptor text stands first, so MODE needs a comma before it; without
		// an attribute connection MODE opens the text.
		bool comma_first = all && ipc_cli != nullptr;
		if (!write_dos_parts(&out, some_dos ? name + dos_prefix_len : nullptr, all || all_dos, comma_first, ex,
		                     t, mode, size, times, ino)) {
			errno = out.err;
			return -1;
		}
	}

	// Reached with nothing written when, for example, exclusions took out every part; that is an
	// error, not an empty value.
	if (out.parts == 0) {
		errno = ENOATTR;
		return -1;
	}
	// The size asked for first counts the terminator, so a buffer of that
	// size holds the whole value.
	size_t result = out.counting() ? out.used + 1 : out.used;
	// The length is returned as an int, so a longer one could not be told from a failure.
	if (result > INT_MAX) {
		errno = ERANGE;
		return -1;
	}
	return (int)result;
}

// A null value is accepted with size 0, to ask for the length. The name is checked only after the
// connections are made, so a bad URL is reported before a bad name.
int SMBC_getxattr_ctx(SMBCCTX *context, const char *fname, const char *name, void *value, size_t size) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!context_ok(context) || fname == nullptr || name == nullptr || (value == nullptr && size != 0)) {
		errno = EINVAL;
		return -1;
	}
	log_call("smbc_getxattr(%s, %s)\n", fname, name);
	xattr_call call;
	if (!call.start(context, fname))
		return -1;
	if (!is_get_name(context, name)) {
		errno = EINVAL;
		return -1;
	}
	// Descriptor names are read through the attribute server: without one
	// the caller learns why, not that there is nothing to report. ("system.*"
	// still gives the DOS part.)
	if (call.ipc_srv == nullptr && starts(name, nt_prefix)) {
		DEBUG(3, ("smbc_getxattr: %s needs the attribute server, which %s has not: %s\n", name, call.server,
		          strerror(call.attr_errno)));
		errno = call.attr_errno;
		return -1;
	}
	// Caps a larger size, which would otherwise not fit the int that cacl_get takes.
	int bufsize = size > INT_MAX ? INT_MAX : (int)size;
	// Clears what connecting may have left in errno, so that a 0 after a failure really means
	// cacl_get gave no reason.
	errno = 0;
	int ret = cacl_get(context, call.frame, call.srv, call.ipc_cli(), call.pol(), call.path, name,
	                   static_cast<char *>(value), bufsize);
	if (ret < 0 && errno == 0)
		errno = SMBC_errno(context, call.srv->connection);
	return ret;
}

// Chooses by name between the descriptor, the DOS attributes or both, and passes on a text of the
// form "rest:value"; "system.dos_attr.mode" with "0x20" becomes "mode:0x20". The flags reach
// cacl_set for whole descriptors, revision and ACL names; owner and group pass 0, and the DOS part
// does not use them.
int SMBC_setxattr_ctx(SMBCCTX *context, const char *fname, const char *name, const void *value, size_t size,
                      int flags) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!context_ok(context) || fname == nullptr || name == nullptr || value == nullptr) {
		errno = EINVAL;
		return -1;
	}
	log_call("smbc_setxattr(%s, %s, %.*s)\n", fname, name, size > INT_MAX ? INT_MAX : (int)size,
	         static_cast<const char *>(value));
	xattr_call call;
	if (!call.start(context, fname))
		return -1;
	// The value need not end in a NUL: at most size bytes are copied and a terminator is added. A
	// NUL inside the value ends the text there.
	const char *v = hpool_strndup(call.frame, static_cast<const char *>(value), size);
	if (v == nullptr) {
		errno = ENOMEM;
		return -1;
	}

	// Reads the current attributes first and lays the text over them, because SMBC_setatr takes
	// the four times and the mode together.
	auto set_dos = [&](const char *text) -> int {
		DOS_ATTR_DESC *dad = dos_attr_query(context, call.frame, call.path, call.srv);
		if (dad == nullptr)
			return -1;
		dos_attr_from_text(context, dad, call.srv, text);
		// The attributes go out as 16 bits: a mode past them is refused, not cut.
		uint16_t mode = 0;
		if (!korvi::narrow_to(dad->mode, &mode)) {
			errno = EINVAL;
			return -1;
		}
		// Only times and mode are sent; a size or inode given in the text stays in dad.
		if (!SMBC_setatr(context, call.srv, call.path, dad->create_time, dad->access_time, dad->write_time,
		                 dad->change_time, mode))
			return -1;
		return 0;
	};
	auto set_sd = [&](char *text, int mode, int f) -> int {
		if (call.ipc_srv == nullptr) {
			errno = call.attr_errno;
			return -1;
		}
		return cacl_set(context, call.frame, call.srv->connection, call.ipc_cli(), call.pol(), call.path, text,
		                mode, f);
	};

	if (is(name, "system.*") || is(name, "system.*+")) {
		// name + 7 steps over "system.", so a value V becomes "*:V" or "*+:V".
		char *text = hpool_asprintf(call.frame, "%s:%s", name + 7, v);
		if (text == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		// Both parts must take: without an attribute server, or when the
		// descriptor is refused, nothing is changed and the call fails.
		if (set_sd(text, cacl_set_all, flags) != 0)
			return -1;
		return set_dos(text);
	}

	const char *nt_rest = starts(name, nt_prefix) ? name + nt_prefix_len : nullptr;
	if (nt_rest != nullptr) {
		bool owner = is(nt_rest, "owner") || is(nt_rest, "owner+");
		bool group = is(nt_rest, "group") || is(nt_rest, "group+");
		if (is(nt_rest, "*") || is(nt_rest, "*+") || is(nt_rest, "revision") || starts(nt_rest, "acl") ||
		    owner || group) {
			char *text = hpool_asprintf(call.frame, "%s:%s", nt_rest, v);
			if (text == nullptr) {
				errno = ENOMEM;
				return -1;
			}
			if (owner)
				return set_sd(text, cacl_chown, 0);
			if (group)
				return set_sd(text, cacl_chgrp, 0);
			// The text begins with the rest of the name, so its first character tells "*" and "*+"
			// from revision and the ACL names.
			return set_sd(text, text[0] == '*' ? cacl_set_all : cacl_add, flags);
		}
	}

	const char *dos_rest = starts(name, dos_prefix) ? name + dos_prefix_len : nullptr;
	// Size and inode can be read but not set, so their names fall through to EINVAL.
	if (dos_rest != nullptr && (is(dos_rest, "*") || is(dos_rest, "mode") || is_time_name(context, dos_rest))) {
		char *text = hpool_asprintf(call.frame, "%s:%s", dos_rest, v);
		if (text == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		return set_dos(text);
	}
	errno = EINVAL;
	return -1;
}

// Only descriptor parts can be removed; with an attribute server at hand, a DOS name ends in
// EINVAL. Without one, the stored reason is returned whatever the name.
int SMBC_removexattr_ctx(SMBCCTX *context, const char *fname, const char *name) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!context_ok(context) || fname == nullptr || name == nullptr) {
		errno = EINVAL;
		return -1;
	}
	log_call("smbc_removexattr(%s, %s)\n", fname, name);
	xattr_call call;
	if (!call.start(context, fname))
		return -1;
	if (call.ipc_srv == nullptr) {
		errno = call.attr_errno;
		return -1;
	}
	// Removing the whole descriptor names no entry, hence the null text and a mode of its own.
	if (is(name, "system.nt_sec_desc.*") || is(name, "system.nt_sec_desc.*+"))
		return cacl_set(context, call.frame, call.srv->connection, call.ipc_cli(), call.pol(), call.path,
		                nullptr, cacl_remove_all, 0);
	const char *rest = starts(name, nt_prefix) ? name + nt_prefix_len : nullptr;
	if (rest != nullptr && (is(rest, "revision") || is(rest, "owner") || is(rest, "owner+") || is(rest, "group") ||
	                        is(rest, "group+") || starts(rest, "acl"))) {
		char *text = hpool_strdup(call.frame, rest);
		if (text == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		return cacl_set(context, call.frame, call.srv->connection, call.ipc_cli(), call.pol(), call.path, text,
		                cacl_remove, 0);
	}
	errno = EINVAL;
	return -1;
}

// Asks the server nothing: the answer depends on the context's naming alone, so a URL that names
// no file gets the list too.
int SMBC_listxattr_ctx(SMBCCTX *context, const char *fname, char *list, size_t size) noexcept
{
	korvi::smbc::call_scope scope(context);
	(void)fname;
	if (!context_ok(context) || (list == nullptr && size != 0)) {
		errno = EINVAL;
		return -1;
	}
	const char *names = context->internal->full_time_names ? names_full : names_short;
	size_t len = context->internal->full_time_names ? sizeof(names_full) : sizeof(names_short);
	// Size 0 asks for the length. A buffer that is too short gets ERANGE and is left untouched,
	// never a list cut off in the middle.
	if (size == 0)
		return (int)len;
	if (size < len) {
		errno = ERANGE;
		return -1;
	}
	memcpy(list, names, len);
	return (int)len;
}
