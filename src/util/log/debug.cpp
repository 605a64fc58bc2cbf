// The logging facility: debug classes and levels, headers, the line buffer,
// and the destinations (standard streams, a rotating log file, syslog, a
// host callback). All state is process-wide and belongs to one thread at a
// time.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/util_sys.h>

#include "os/enum_range.h"
#include "util/log/debug_internal.h"
#include "os/narrow.h"

#include <climits>

namespace {

constexpr const char *builtin_class_names[DBGC_BUILTIN_COUNT] = {
        "all",     "kvf",   "printdrivers", "lanman",   "smb",       "rpc_parse", "rpc_srv", "rpc_cli",
        "passdb",  "sam",   "auth",         "nssgate",  "vfs",       "idmap",     "quota",   "acls",
        "locking", "msdfs", "dmapi",        "registry", "scavenger", "dns",       "vrx",     "kloop",
};

// Before initialisation every built-in class index must be readable by the
// call-site test, so the start array covers all of them (all at level 0).
int initial_levels[DBGC_BUILTIN_COUNT];

constexpr const char *list_separators = " \t,\n\r";
constexpr size_t line_size = 1024;
constexpr size_t header_size = 300;
constexpr int checks_per_size_test = 100;

struct backend {
	const char *name;
	int level;
	int new_level;
	void (*reload)(bool enabled, bool previously_enabled, const char *prog_name);
	void (*log)(int msg_level, const char *msg);
};

void syslog_reload(bool enabled, bool previously_enabled, const char *prog_name);
void syslog_log(int msg_level, const char *msg);
void file_log(int msg_level, const char *msg);

backend backends[] = {
        {"file", -1, -1, nullptr, file_log},
        {"syslog", -1, -1, syslog_reload, syslog_log},
};

struct log_state {
	int fd = 2;
	enum debug_logtype logtype = DEBUG_DEFAULT_STDERR;
	const char *prog_name = nullptr;
	char *debugf = nullptr;
	struct debug_settings settings = {0, true, false, false, false, false, false};
	debug_callback_fn callback = nullptr;
	void *callback_private = nullptr;
	bool reopening = false;
	bool schedule_reopen = false;
	bool initialized = false;
	int current_msg_level = 0;
	int debug_count = 0;
	bool log_overflow = false;
};
log_state state;

char **classname_table = nullptr;
size_t debug_num_classes = 0;

char line_buf[line_size];
size_t line_len = 0;

void default_syslog_open(const char *ident, int option, int facility)
{
	openlog(ident, option, facility);
}
void default_syslog_log(int priority, const char *format, const char *text)
{
	syslog(priority, format, text);
}
void default_syslog_close()
{
	closelog();
}
const korvi::util::log::syslog_ops default_syslog = {default_syslog_open, default_syslog_log, default_syslog_close};
const korvi::util::log::syslog_ops *syslog_calls = &default_syslog;

void debug_init();

// Step H.1: one piece of finished text to wherever logging goes.
void debug_output(const char *msg)
{
	int saved_errno = errno;
	state.debug_count++;
	switch (state.logtype) {
	case DEBUG_FILE:
		for (auto &b : backends) {
			if (b.level >= state.current_msg_level)
				b.log(state.current_msg_level, msg);
		}
		break;
	case DEBUG_CALLBACK: {
		// setup_logging can pick the callback type without a callback
		// ever having been set: the text then goes nowhere.
		if (state.callback == nullptr)
			break;
		char text[line_size + header_size];
		size_t len = strnlen(msg, sizeof(text) - 1);
		memcpy(text, msg, len);
		if (len > 0 && text[len - 1] == '\n')
			len--;
		text[len] = '\0';
		state.callback(state.callback_private, state.current_msg_level, text);
		break;
	}
	default:
		if (state.fd > 0) {
			ssize_t ignored = write(state.fd, msg, strlen(msg));
			(void)ignored;
		}
		break;
	}
	errno = saved_errno;
}

void file_log(int, const char *msg)
{
	check_log_size();
	ssize_t ignored = write(state.fd, msg, strlen(msg));
	(void)ignored;
}

void syslog_reload(bool enabled, bool previously_enabled, const char *prog_name)
{
	if (enabled && !previously_enabled)
		syslog_calls->open(prog_name, LOG_PID, LOG_DAEMON);
	else if (!enabled && previously_enabled)
		syslog_calls->close();
}

void syslog_log(int msg_level, const char *msg)
{
	syslog_calls->log(korvi::util::log::syslog_priority(msg_level), "%s", msg);
}

// Step H.4. The line is copied out first: writing it may log again (a
// failing reopen during a size check), which must find an empty buffer.
void flush_line()
{
	char out[line_size];
	memcpy(out, line_buf, line_len);
	out[line_len] = '\0';
	line_len = 0;
	debug_output(out);
}

void buffer_text(const char *text)
{
	for (const char *p = text; *p != '\0'; p++) {
		if (line_len == 0 && state.logtype == DEBUG_FILE && state.settings.timestamp_logs) {
			line_buf[line_len++] = ' ';
			line_buf[line_len++] = ' ';
		}
		if (line_len < line_size - 1)
			line_buf[line_len++] = *p;
		if (*p == '\n') {
			flush_line();
		} else if (line_len >= line_size - 1) {
			flush_line();
			debug_output(" +>\n");
		}
	}
}

int lookup_classname_in_table(const char *name)
{
	for (size_t i = 0; i < debug_num_classes; i++) {
		// debug_add_class refuses the class past INT_MAX
		KORVI_BOUND(i < INT_MAX);
		if (strcmp(classname_table[i], name) == 0)
			return (int)i;
	}
	return -1;
}

// Step B.2.
int debug_lookup_classname(const char *name)
{
	if (name == nullptr || name[0] == '\0')
		return -1;
	int ndx = lookup_classname_in_table(name);
	if (ndx != -1)
		return ndx;
	DEBUG(0, ("debug_lookup_classname(%s): Unknown class\n", name));
	return debug_add_class(name);
}

// Step B.3.
void debug_dump_status(int level)
{
	if (!DEBUGLVL(level))
		return;
	dbgtext("INFO: Current debug levels:\n");
	for (size_t i = 0; i < debug_num_classes; i++) {
		DEBUGADD(level, ("  %s: %d\n", classname_table[i], DEBUGLEVEL_CLASS[i]));
	}
}

void debug_init()
{
	if (state.initialized)
		return;
	state.initialized = true;
	debug_setup_hpool_log();
	for (const char *name : builtin_class_names)
		debug_add_class(name);
	for (auto &b : backends) {
		b.level = -1;
		b.new_level = -1;
	}
}

// Step D.2.
void debug_set_backends(const char *param)
{
	// With no memory for the working copy the backends stay as they are.
	char *copy = hpool_strdup(nullptr, param);
	if (copy == nullptr)
		return;
	for (auto &b : backends)
		b.new_level = -1;

	bool any_token = false;
	char *saveptr = nullptr;
	for (char *tok = strtok_r(copy, list_separators, &saveptr); tok != nullptr;
	     tok = strtok_r(nullptr, list_separators, &saveptr)) {
		any_token = true;
		char *at = strchr(tok, '@');
		const char *level_text = nullptr;
		if (at != nullptr) {
			*at = '\0';
			level_text = at + 1;
		}
		char *colon = strchr(tok, ':');
		if (colon != nullptr)
			*colon = '\0';
		if (tok[0] == '\0')
			continue;
		for (auto &b : backends) {
			if (strcmp(b.name, tok) != 0)
				continue;
			b.new_level =
			        (level_text != nullptr && level_text[0] != '\0') ? atoi(level_text) : MAX_DEBUG_LEVEL;
		}
	}
	hpool_free(copy);
	if (!any_token)
		return;
	for (auto &b : backends) {
		if (b.reload != nullptr)
			b.reload(b.new_level >= 0, b.level >= 0, state.prog_name);
		b.level = b.new_level;
	}
}

// Appends one header piece; false once the header is full (it is cut at
// the piece that would fill it and the rest is dropped).
bool header_append(char *hdr, size_t *len, const char *fmt, ...) KORVI_PRINTF(3, 4);
bool header_append(char *hdr, size_t *len, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	size_t room = header_size - *len;
	int n = vsnprintf(hdr + *len, room, fmt, ap);
	va_end(ap);
	if (n < 0)
		return false;
	if ((size_t)n >= room) {
		*len = header_size - 1;
		return false;
	}
	*len += (size_t)n;
	return true;
}

void debug_hpool_log(const char *message)
{
	DEBUG(0, ("%s", message));
}

} // namespace

int *DEBUGLEVEL_CLASS = initial_levels;
bool override_logfile = false;

namespace korvi::util::log {

const syslog_ops *set_syslog_ops(const syslog_ops *ops)
{
	const syslog_ops *old = syslog_calls;
	syslog_calls = ops != nullptr ? ops : &default_syslog;
	return old;
}

int backend_level(const char *name)
{
	for (auto &b : backends) {
		if (strcmp(b.name, name) == 0)
			return b.level;
	}
	return -1;
}

enum debug_logtype logtype()
{
	return state.logtype;
}

int current_fd()
{
	return state.fd;
}

int syslog_priority(int level)
{
	int severity;
	if (level == 0)
		severity = LOG_ERR;
	else if (level == 1)
		severity = LOG_WARNING;
	else if (level >= 2 && level <= 5)
		severity = LOG_NOTICE;
	else if (level >= 6 && level <= 9)
		severity = LOG_INFO;
	else
		severity = LOG_DEBUG;
	return LOG_DAEMON | severity;
}

} // namespace korvi::util::log

extern "C" {

KORVI_EXPORT int debug_add_class(const char *classname) noexcept
{
	if (classname == nullptr)
		return -1;
	debug_init();

	int ndx = lookup_classname_in_table(classname);
	if (ndx != -1)
		return ndx;
	// A class's index is an int: the table is full at INT_MAX classes.
	if (debug_num_classes >= INT_MAX)
		return -1;
	ndx = (int)debug_num_classes;

	int all_level = DEBUGLEVEL_CLASS[DBGC_ALL];
	int *old_levels = DEBUGLEVEL_CLASS == initial_levels ? nullptr : DEBUGLEVEL_CLASS;
	int *levels = (int *)_hpool_realloc_array(nullptr, old_levels, sizeof(int), ndx + 1, "int");
	if (levels == nullptr)
		return -1;
	DEBUGLEVEL_CLASS = levels;
	DEBUGLEVEL_CLASS[ndx] = all_level;

	char **table = (char **)_hpool_realloc_array(nullptr, classname_table, sizeof(char *), ndx + 1, "char *");
	if (table == nullptr)
		return -1;
	classname_table = table;
	classname_table[ndx] = hpool_strdup(classname_table, classname);
	if (classname_table[ndx] == nullptr)
		return -1;

	debug_num_classes = (size_t)ndx + 1;
	return ndx;
}

namespace {
bool parse_levels_in_place(char *copy);
} // namespace

KORVI_EXPORT bool debug_parse_levels(const char *params_str) noexcept
{
	debug_init();
	char *copy = hpool_strdup(nullptr, params_str != nullptr ? params_str : "");
	if (copy == nullptr)
		return false;
	bool ok = parse_levels_in_place(copy);
	hpool_free(copy);
	return ok;
}

namespace {

bool parse_levels_in_place(char *copy)
{
	char *saveptr = nullptr;
	char *tok = strtok_r(copy, list_separators, &saveptr);
	if (tok == nullptr)
		return true;

	if (tok[0] >= '0' && tok[0] <= '9') {
		DEBUGLEVEL_CLASS[DBGC_ALL] = atoi(tok);
		tok = strtok_r(nullptr, list_separators, &saveptr);
	} else {
		DEBUGLEVEL_CLASS[DBGC_ALL] = 0;
	}
	for (size_t i = DBGC_ALL + 1; i < debug_num_classes; i++)
		DEBUGLEVEL_CLASS[i] = DEBUGLEVEL_CLASS[DBGC_ALL];

	for (; tok != nullptr; tok = strtok_r(nullptr, list_separators, &saveptr)) {
		char *colon = strchr(tok, ':');
		int ndx = -1;
		if (colon != nullptr && colon[1] != '\0') {
			*colon = '\0';
			ndx = debug_lookup_classname(tok);
			*colon = ':';
		}
		if (ndx == -1) {
			DEBUG(0, ("debug_parse_params: unrecognized debug class name or format "
			          "[%s]\n",
			          tok));
			return false;
		}
		DEBUGLEVEL_CLASS[ndx] = atoi(colon + 1);
	}

	debug_dump_status(5);
	return true;
}

} // namespace

KORVI_EXPORT char *debug_list_class_names_and_levels(void) noexcept
{
	if (debug_num_classes == 0)
		return nullptr;
	char *buf = nullptr;
	for (size_t i = 0; i < debug_num_classes; i++) {
		buf = hpool_asprintf_append(buf, "%s:%d%s", classname_table[i], DEBUGLEVEL_CLASS[i],
		                            i == debug_num_classes - 1 ? "\n" : " ");
		if (buf == nullptr)
			return nullptr;
	}
	return buf;
}

KORVI_EXPORT void gfree_debugsyms(void) noexcept
{
	if (DEBUGLEVEL_CLASS != initial_levels)
		_hpool_free(DEBUGLEVEL_CLASS, __location__);
	_hpool_free(classname_table, __location__);
	classname_table = nullptr;
	DEBUGLEVEL_CLASS = initial_levels;
	debug_num_classes = 0;
	state.initialized = false;
}

KORVI_EXPORT void debug_setup_hpool_log(void) noexcept
{
	hpool_set_log_fn(debug_hpool_log);
}

KORVI_EXPORT void debug_set_settings(const struct debug_settings *settings, const char *logging_param, int syslog_level,
                                     bool syslog_only) noexcept
{
	// Initialising later would switch the back-ends configured here off.
	debug_init();
	state.settings = *settings;
	char fake[64];
	if (logging_param == nullptr || logging_param[0] == '\0') {
		if (syslog_only)
			snprintf(fake, sizeof(fake), "syslog@%d", syslog_level - 1);
		else
			snprintf(fake, sizeof(fake), "syslog@%d file@%d", syslog_level - 1, MAX_DEBUG_LEVEL);
		logging_param = fake;
	}
	debug_set_backends(logging_param);
}

KORVI_EXPORT void setup_logging(const char *prog_name, enum debug_logtype new_logtype) noexcept
{
	debug_init();
	// a type outside the enumeration (a C caller may pass any int) keeps
	// the one in place
	if (korvi::enum_in(new_logtype, DEBUG_DEFAULT_STDERR, DEBUG_CALLBACK) && state.logtype < new_logtype)
		state.logtype = new_logtype;
	if (prog_name != nullptr) {
		const char *p = strrchr(prog_name, '/');
		state.prog_name = p != nullptr ? p + 1 : prog_name;
	}
	reopen_logs_internal();
}

KORVI_EXPORT void debug_set_logfile(const char *name) noexcept
{
	if (name == nullptr || name[0] == '\0')
		return;
	char *copy = hpool_strdup(nullptr, name);
	if (copy == nullptr)
		return;
	_hpool_free(state.debugf, __location__);
	state.debugf = copy;
}

KORVI_EXPORT void debug_set_callback(void *private_ptr, debug_callback_fn fn) noexcept
{
	debug_init();
	if (fn != nullptr) {
		state.logtype = DEBUG_CALLBACK;
		state.callback_private = private_ptr;
		state.callback = fn;
	} else {
		state.logtype = DEBUG_DEFAULT_STDERR;
		state.callback_private = nullptr;
		state.callback = nullptr;
	}
}

KORVI_EXPORT bool debug_get_output_is_stderr(void) noexcept
{
	return state.logtype == DEBUG_DEFAULT_STDERR || state.logtype == DEBUG_STDERR;
}

KORVI_EXPORT bool debug_get_output_is_stdout(void) noexcept
{
	return state.logtype == DEBUG_DEFAULT_STDOUT || state.logtype == DEBUG_STDOUT;
}

KORVI_EXPORT bool reopen_logs_internal(void) noexcept
{
	if (state.reopening)
		return true;
	state.schedule_reopen = false;

	switch (state.logtype) {
	case DEBUG_CALLBACK:
		return true;
	case DEBUG_STDOUT:
	case DEBUG_DEFAULT_STDOUT:
		if (state.fd > 2)
			close(state.fd);
		state.fd = 1;
		return true;
	case DEBUG_DEFAULT_STDERR:
	case DEBUG_STDERR:
		if (state.fd > 2)
			close(state.fd);
		state.fd = 2;
		return true;
	case DEBUG_FILE:
		break;
	}

	if (state.debugf == nullptr)
		return false;

	state.reopening = true;
	mode_t oldumask = umask(022);
	bool ret = true;
	int new_fd = open(state.debugf, O_WRONLY | O_APPEND | O_CREAT, 0644);
	if (new_fd == -1) {
		int err = errno;
		state.log_overflow = true;
		DEBUG(0, ("Unable to open new log file '%s': %s\n", state.debugf, strerror(err)));
		state.log_overflow = false;
		ret = false;
	} else {
		smb_set_close_on_exec(new_fd);
		int old_fd = state.fd;
		state.fd = new_fd;
		if (old_fd > 2)
			close(old_fd);
	}

	force_check_log_size();
	umask(oldumask);

	// Whatever the process writes to standard error lands in the log too.
	if (state.fd > 0 && dup2(state.fd, 2) == -1)
		close_low_fd(2);

	state.reopening = false;
	return ret;
}

KORVI_EXPORT void debug_schedule_reopen_logs(void) noexcept
{
	state.schedule_reopen = true;
}

KORVI_EXPORT void force_check_log_size(void) noexcept
{
	state.debug_count = checks_per_size_test;
}

KORVI_EXPORT bool need_to_check_log_size(void) noexcept
{
	if (state.debug_count < checks_per_size_test)
		return false;
	long long maxlog = (long long)state.settings.max_log_size * 1024;
	if (state.fd > 2 && maxlog > 0)
		return true;
	state.debug_count = 0;
	return false;
}

KORVI_EXPORT void check_log_size(void) noexcept
{
	if (geteuid() != 0)
		return;
	if (state.log_overflow || (!state.schedule_reopen && !need_to_check_log_size()))
		return;

	long long maxlog = (long long)state.settings.max_log_size * 1024;
	if (state.schedule_reopen)
		reopen_logs_internal();

	struct stat st;
	if (maxlog != 0 && fstat(state.fd, &st) == 0 && st.st_size > maxlog) {
		reopen_logs_internal();
		if (state.fd > 2 && fstat(state.fd, &st) == 0 && st.st_size > maxlog && state.debugf != nullptr) {
			// The names are copied: reopening may replace state.debugf.
			// Without memory for them the file is not rotated this time.
			char *name = hpool_strdup(nullptr, state.debugf);
			char *old_name = hpool_asprintf(nullptr, "%s.old", state.debugf);
			if (name != nullptr && old_name != nullptr) {
				(void)rename(name, old_name);
				if (!reopen_logs_internal())
					(void)rename(old_name, name);
			}
			hpool_free(name);
			hpool_free(old_name);
		}
	}

	if (state.fd <= 0) {
		int fd = open("/dev/console", O_WRONLY, 0);
		if (fd == -1)
			abort();
		smb_set_close_on_exec(fd);
		state.fd = fd;
		DEBUG(0, ("check_log_size: open of debug file %s failed - using console.\n",
		          state.debugf != nullptr ? state.debugf : ""));
	}
	state.debug_count = 0;
}

KORVI_EXPORT bool dbghdrclass(int level, int cls, const char *location, const char *func) noexcept
{
	int saved_errno = errno;

	// A header call while text waits continues that line.
	if (line_len > 0)
		return true;
	state.current_msg_level = level;
	if (state.logtype != DEBUG_FILE)
		return true;
	if (!(state.settings.timestamp_logs || state.settings.debug_prefix_timestamp))
		return true;

	char hdr[header_size];
	size_t len = 0;
	hdr[0] = '\0';

	struct timeval tv;
	gettimeofday(&tv, nullptr);
	struct tm tm;
	char timebuf[64];
	time_t secs = tv.tv_sec;
	if (localtime_r(&secs, &tm) == nullptr) {
		snprintf(timebuf, sizeof(timebuf), "%lld", (long long)secs);
	} else if (state.settings.debug_hires_timestamp) {
		snprintf(timebuf, sizeof(timebuf), "%04d/%02d/%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900,
		         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (long)tv.tv_usec);
	} else {
		snprintf(timebuf, sizeof(timebuf), "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
		         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
	}

	bool verbose = cls >= 0 && (size_t)cls < debug_num_classes && DEBUGLEVEL_CLASS[cls] >= 10;
	bool ok = header_append(hdr, &len, "[%s, %2d", timebuf, level);
	if (ok && (verbose || state.settings.debug_pid))
		ok = header_append(hdr, &len, ", pid=%u", (unsigned)getpid());
	if (ok && (verbose || state.settings.debug_uid))
		ok = header_append(hdr, &len, ", effective(%u, %u), real(%u, %u)", (unsigned)geteuid(),
		                   (unsigned)getegid(), (unsigned)getuid(), (unsigned)getgid());
	if (ok && (verbose || state.settings.debug_class) && cls > DBGC_ALL && (size_t)cls < debug_num_classes)
		ok = header_append(hdr, &len, ", class=%s", classname_table[cls]);
	if (ok)
		ok = header_append(hdr, &len, "] ");
	if (ok && !state.settings.debug_prefix_timestamp)
		header_append(hdr, &len, "%s(%s)\n", location != nullptr ? location : "", func != nullptr ? func : "");

	debug_output(hdr);
	errno = saved_errno;
	return true;
}

KORVI_EXPORT bool dbgtext_va(const char *format, va_list ap) noexcept
{
	char *msg = nullptr;
	if (vasprintf(&msg, format, ap) == -1)
		return false;
	debug_init();
	buffer_text(msg);
	free(msg);
	return true;
}

KORVI_EXPORT bool dbgtext(const char *format, ...) noexcept
{
	va_list ap;
	va_start(ap, format);
	bool ret = dbgtext_va(format, ap);
	va_end(ap);
	return ret;
}

KORVI_EXPORT void dbgflush(void) noexcept
{
	if (line_len > 0)
		flush_line();
}

} // extern "C"
