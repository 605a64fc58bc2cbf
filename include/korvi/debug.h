/* Logging by debug class and level, and the display output of command-line
 * code.
 *
 * A message of level L in class c is written when DEBUGLEVEL_CLASS[c] >= L.
 * Call sites go through the macros below, which test the level before any
 * formatting happens:
 *
 *	DEBUG(3, ("opened %s\n", name));
 *	DEBUGC(DBGC_AUTH, 5, ("user %s\n", user));
 *	DBG_ERR("bind failed: %s\n", strerror(errno));
 *	if (DEBUGLVL(10)) { dbgtext("a"); dbgtext("b\n"); }
 *
 * A source file whose messages belong to one class says so once, after the
 * include:  #undef DBGC_CLASS / #define DBGC_CLASS DBGC_SMB
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DEBUG_H
#define KORVI_DEBUG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

#define MAX_DEBUG_LEVEL 1000

/* The built-in classes, registered in this order at initialisation. */
#define DBGC_ALL           0
#define DBGC_KVF           1
#define DBGC_PRINTDRIVERS  2
#define DBGC_LANMAN        3
#define DBGC_SMB           4
#define DBGC_RPC_PARSE     5
#define DBGC_RPC_SRV       6
#define DBGC_RPC_CLI       7
#define DBGC_PASSDB        8
#define DBGC_SAM           9
#define DBGC_AUTH          10
#define DBGC_NSSGATE       11
#define DBGC_VFS           12
#define DBGC_IDMAP         13
#define DBGC_QUOTA         14
#define DBGC_ACLS          15
#define DBGC_LOCKING       16
#define DBGC_MSDFS         17
#define DBGC_DMAPI         18
#define DBGC_REGISTRY      19
#define DBGC_SCAVENGER     20
#define DBGC_DNS           21
#define DBGC_VRX           22
#define DBGC_KLOOP         23
#define DBGC_BUILTIN_COUNT 24

#ifndef DBGC_CLASS
#define DBGC_CLASS DBGC_ALL
#endif

/* Where output goes. A higher type wins in setup_logging. */
enum debug_logtype {
	DEBUG_DEFAULT_STDERR = 0,
	DEBUG_DEFAULT_STDOUT = 1,
	DEBUG_FILE = 2,
	DEBUG_STDOUT = 3,
	DEBUG_STDERR = 4,
	DEBUG_CALLBACK = 5
};

struct debug_settings {
	int max_log_size; /* kilobytes, 0 = no limit */
	bool timestamp_logs;
	bool debug_prefix_timestamp;
	bool debug_hires_timestamp;
	bool debug_pid;
	bool debug_uid;
	bool debug_class;
};

/* The text has its trailing newline removed. Called from C code: a callback
 * written in C++ must not let an exception out. */
typedef void (*debug_callback_fn)(void *private_ptr, int level, const char *msg);

/* One int per class, indexed by the class number. */
KORVI_EXPORT extern int *DEBUGLEVEL_CLASS;
/* Set by the command line's log-file option, so that a program can tell the
 * log file was chosen there rather than by the configuration. */
KORVI_EXPORT extern bool override_logfile;

/* The number of a debug class of that name, registered with the "all" level when new; -1 for NULL or when out of
 * memory. */
KORVI_EXPORT int debug_add_class(const char *classname) KORVI_NOEXCEPT;
/* Sets levels from text like "3 smb:5 kvf:1" (a leading number is the "all" level, and every class starts from it);
 * false for an unknown class or no memory, with the entries before it applied. */
KORVI_EXPORT bool debug_parse_levels(const char *params_str) KORVI_NOEXCEPT;
/* "name:level" for every class, space separated and ended by a newline, a new chunk on the NULL context (caller
 * hpool_frees it); NULL when there are no classes or no memory. */
KORVI_EXPORT char *debug_list_class_names_and_levels(void) KORVI_NOEXCEPT;
/* Frees the class table and levels; the next call starts afresh. */
KORVI_EXPORT void gfree_debugsyms(void) KORVI_NOEXCEPT;
/* Sends the allocator's messages to the log. */
KORVI_EXPORT void debug_setup_hpool_log(void) KORVI_NOEXCEPT;
/* The log's settings and back-ends ("syslog@N file@M" style; without logging_param, syslog at syslog_level - 1 and
 * the file unless syslog_only). */
KORVI_EXPORT void debug_set_settings(const struct debug_settings *settings, const char *logging_param, int syslog_level,
                                     bool syslog_only) KORVI_NOEXCEPT;
/* Names the program in the log and chooses where output goes (a higher type wins over the one set before; a value
 * outside debug_logtype changes nothing), then opens the log. */
KORVI_EXPORT void setup_logging(const char *prog_name, enum debug_logtype new_logtype) KORVI_NOEXCEPT;
/* The log file's name (copied; NULL or empty is ignored, as is a failed copy); used at the next reopen. */
KORVI_EXPORT void debug_set_logfile(const char *name) KORVI_NOEXCEPT;
/* Sends every message to fn (NULL returns to stderr). */
KORVI_EXPORT void debug_set_callback(void *private_ptr, debug_callback_fn fn) KORVI_NOEXCEPT;
/* Whether output currently goes to standard error or standard output. */
KORVI_EXPORT bool debug_get_output_is_stderr(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool debug_get_output_is_stdout(void) KORVI_NOEXCEPT;
/* Opens the log where its type says (the file is reopened); false when the file cannot be opened (the old one stays)
 * or no file name is set. */
KORVI_EXPORT bool reopen_logs_internal(void) KORVI_NOEXCEPT;
/* Makes the next check_log_size reopen the log. */
KORVI_EXPORT void debug_schedule_reopen_logs(void) KORVI_NOEXCEPT;
/* The log's size check, run by check_log_size as root only: force makes the next check look at the size, need_to
 * tells whether one is due, and check_log_size renames an oversized file to "<name>.old" and reopens it. */
KORVI_EXPORT void force_check_log_size(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool need_to_check_log_size(void) KORVI_NOEXCEPT;
KORVI_EXPORT void check_log_size(void) KORVI_NOEXCEPT;

/* The DEBUG macros' steps: dbghdrclass starts a message of level and class (a header with time and place when the
 * settings ask), dbgtext and dbgtext_va append text, a line going out at each newline; dbgflush writes what waits
 * without one. True, but dbgtext is false when out of memory. */
KORVI_EXPORT bool dbghdrclass(int level, int cls, const char *location, const char *func) KORVI_NOEXCEPT;
KORVI_EXPORT bool dbgtext(const char *format, ...) KORVI_NOEXCEPT KORVI_PRINTF(1, 2);
KORVI_EXPORT bool dbgtext_va(const char *format, va_list ap) KORVI_NOEXCEPT KORVI_PRINTF(1, 0);
KORVI_EXPORT void dbgflush(void) KORVI_NOEXCEPT;

/* Reloads the logging settings from the configuration (once loaded) and
 * reopens the log. */
KORVI_EXPORT bool reopen_logs(void) KORVI_NOEXCEPT;
struct messaging_context;
/* Lets other processes set (message type 1) and query (type 5, answered
 * with type 6) this process's debug levels. */
KORVI_EXPORT void debug_register_msgs(struct messaging_context *msg_ctx) KORVI_NOEXCEPT;

/* Display output for command-line code, outside the log. */
KORVI_EXPORT int d_printf(const char *format, ...) KORVI_NOEXCEPT KORVI_PRINTF(1, 2);
KORVI_EXPORT int d_fprintf(FILE *f, const char *format, ...) KORVI_NOEXCEPT KORVI_PRINTF(2, 3);
KORVI_EXPORT void display_set_stderr(void) KORVI_NOEXCEPT;

KORVI_END_DECLS

#define CHECK_DEBUGLVLC(dbgc_class, level) ((level) <= MAX_DEBUG_LEVEL && DEBUGLEVEL_CLASS[(dbgc_class)] >= (level))
#define CHECK_DEBUGLVL(level)              CHECK_DEBUGLVLC(DBGC_CLASS, level)

/* True, after writing the header, when the message is to be written. */
#define DEBUGLVLC(dbgc_class, level) \
	(CHECK_DEBUGLVLC(dbgc_class, level) && dbghdrclass((level), (dbgc_class), __location__, __func__))
#define DEBUGLVL(level) DEBUGLVLC(DBGC_CLASS, level)

/* body is a parenthesised printf argument list: DEBUG(1, ("x=%d\n", x)) */
#define DEBUGC(dbgc_class, level, body)                                                                             \
	((void)(CHECK_DEBUGLVLC(dbgc_class, level) && dbghdrclass((level), (dbgc_class), __location__, __func__) && \
	        (dbgtext body)))
#define DEBUG(level, body) DEBUGC(DBGC_CLASS, level, body)

/* A further line of the same message, without a header. */
#define DEBUGADDC(dbgc_class, level, body) ((void)(CHECK_DEBUGLVLC(dbgc_class, level) && (dbgtext body)))
#define DEBUGADD(level, body)              DEBUGADDC(DBGC_CLASS, level, body)

/* Messages prefixed with the calling function's name. */
#define DBG_PREFIX_C(dbgc_class, level, body)                                                                       \
	((void)(CHECK_DEBUGLVLC(dbgc_class, level) && dbghdrclass((level), (dbgc_class), __location__, __func__) && \
	        dbgtext("%s: ", __func__) && (dbgtext body)))
#define DBG_PREFIX(level, body) DBG_PREFIX_C(DBGC_CLASS, level, body)

#define DBG_ERR(...)            DBG_PREFIX(0, (__VA_ARGS__))
#define DBG_WARNING(...)        DBG_PREFIX(1, (__VA_ARGS__))
#define DBG_NOTICE(...)         DBG_PREFIX(3, (__VA_ARGS__))
#define DBG_INFO(...)           DBG_PREFIX(5, (__VA_ARGS__))
#define DBG_DEBUG(...)          DBG_PREFIX(10, (__VA_ARGS__))

#endif
