/* The client library interface: POSIX-like calls on "smb://" URLs over the
 * connection layer, reached through a client context (SMBCCTX) whose
 * operation slots an application may read and replace, and a compatibility
 * interface with integer descriptors over one process-wide context.
 *
 * Every call reports failure as -1 (or NULL) with errno set; nothing here
 * throws, aborts on bad input or writes beyond the sizes it is given.
 * Records returned by the library stay the library's unless a comment says
 * otherwise.
 *
 * Configuration: the first smbc_new_context of a process loads
 * $HOME/.smb/smb.conf, else the configuration file under the install prefix
 * (PREFIX/korvi/etc/smb.conf, or $ETC/korvi/smb.conf when ETC is set). The
 * protocol range comes from there: by default the client speaks SMB1 (NT1)
 * only, so a server without SMB1 needs "client max protocol = SMB3". A
 * program can set the range itself, without a file: lp_set_cmdline
 * (<korvi/param_kx3.h>) before the first smbc_init_context, whose values
 * hold over whatever the file says:
 *
 *     if (!lp_set_cmdline("client min protocol", "SMB2_02") ||
 *         !lp_set_cmdline("client max protocol", "SMB3"))
 *             ...   (a value it does not know: the default stays)
 *
 * A server named by name rather than address is looked up in the order
 * of "name resolve order", by default "lmhosts wins host bcast": a name
 * that lmhosts, WINS and DNS or /etc/hosts do not know is asked for by a
 * NetBIOS broadcast on the local networks, and waited for. "name resolve
 * order = host" (or lp_set_cmdline, as above) keeps to DNS and /etc/hosts.
 *
 * A
 * server that ends the connection during the negotiate, as one with no
 * dialect in common does, is reported as ETIMEDOUT ("Connection timed out"),
 * however fast it closed.
 *
 * Log lines: the first smbc_new_context sends the library's messages to
 * standard output, where they mix with what a program writes there (a copied
 * file, a listing). smbc_setOptionDebugToStderr moves them to standard
 * error; setup_logging(name, DEBUG_STDERR) or debug_set_callback (<korvi/
 * debug.h>) called before the first context also cover the messages of the
 * configuration load. Their level is the context's (smbc_setDebug); a new
 * context sets it to 0, whatever a "log level" line in smb.conf said.
 *
 * Threads: a context and everything made under it belong to one thread at a
 * time, and calls that may touch process-wide state must not run at the
 * same time in two threads. Every connect, login, name conversion,
 * configuration read and log line touches it, so in practice no two calls
 * here may overlap, even on different contexts. A threaded host holds one
 * lock of its own around every call into the library (each thread may keep
 * its own contexts), or lets one thread make every call and hands that
 * thread work through kloop_thread_proxy_schedule (<korvi/kloop.h>). The
 * authentication callback runs inside the call that needs it, so under that
 * lock. smb_thread_set_functions (<korvi/hpool.h>) gives each thread its own
 * stack of temporary frames and guards only this interface's module
 * initialisation and its count of contexts; nothing else is made safe by it.
 * A thread that exits after using the library leaves its frame stack
 * behind, never freed (up to 64 KiB with the release library): keep worker
 * threads rather than starting one per task. examples/smb_threads.c follows
 * the rule; README.md, "Threads". */
#ifndef KORVI_SMBC_H
#define KORVI_SMBC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <korvi/export.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

/* Records of the platform and of the connection layer that the calls only
 * pass by pointer. */
struct stat;
struct statvfs;
struct timeval;
struct timespec;
struct utimbuf;
struct cli_state;
struct file_info;
struct policy_handle;
struct security_descriptor;

/* A 32-bit truth value: 0 false, anything else true. */
typedef int smbc_bool;

/* Kinds of directory entry (smbc_dir_entry.entry_type). */
#define SMBC_WORKGROUP     1
#define SMBC_SERVER        2
#define SMBC_FILE_SHARE    3
#define SMBC_PRINTER_SHARE 4
#define SMBC_COMMS_SHARE   5
#define SMBC_IPC_SHARE     6
#define SMBC_DIR           7
#define SMBC_FILE          8

/* One directory entry, as readdir returns it and getdents packs it. The
 * name text (name_length bytes and a NUL) starts at name; the comment text
 * lies directly behind the name's NUL and comment points at it. An
 * application steps from one packed entry to the next by entry_length.
 *
 * The entry readdir returns lies in the context's one entry buffer: it
 * holds only until the next readdir or getdents on any directory handle of
 * the same context, and the context's end. A walker that reads a
 * subdirectory before it is done with an entry (a recursive listing)
 * copies the name first; read afterwards, e->name is another entry's.
 * getdents copies the entries into the caller's buffer.
 *
 * The name is the server's text, not %-encoded: before it goes back into
 * an smb:// URL it passes through smbc_urlencode ("a b%41c.txt" or
 * "q?x.txt" put in as they are name another file, or none), unless the
 * context hands names out encoded already
 * (smbc_setOptionUrlEncodeReaddirEntries). */
struct smbc_dir_entry {
	unsigned int entry_type;
	unsigned int entry_length;
	unsigned int comment_length;
	char *comment;
	unsigned int name_length;
	char name[1];
};

/* One change reported to a notify callback; valid during the callback. */
struct smbc_notify_action {
	uint32_t action;
	const char *filename;
};

/* One queued print job, valid during the listing callback only. */
struct print_job_info {
	uint16_t id;
	uint16_t priority;
	uint32_t size;
	char user[256];
	char name[256];
	time_t t;
};

/* DOS deny modes for the "open_share_mode" option. */
typedef enum smbc_share_mode {
	SMBC_SHAREMODE_DENY_DOS = 0,
	SMBC_SHAREMODE_DENY_ALL = 1,
	SMBC_SHAREMODE_DENY_WRITE = 2,
	SMBC_SHAREMODE_DENY_READ = 3,
	SMBC_SHAREMODE_DENY_NONE = 4,
	SMBC_SHAREMODE_DENY_FCB = 7
} smbc_share_mode;

/* "smb_encrypt_level": none, request (continue unencrypted when refused),
 * require (fail when refused). */
typedef enum smbc_smb_encrypt_level {
	SMBC_ENCRYPTLEVEL_NONE = 0,
	SMBC_ENCRYPTLEVEL_REQUEST = 1,
	SMBC_ENCRYPTLEVEL_REQUIRE = 2
} smbc_smb_encrypt_level;

/* Flags of setxattr for access-control entries: replace an entry of the
 * same trustee; every trustee must already have an entry. */
#define SMBC_XATTR_FLAG_CREATE  0x1
#define SMBC_XATTR_FLAG_REPLACE 0x2

/* Bits of the context's flags word. */
#define SMB_CTX_FLAG_USE_KERBEROS            (1 << 0)
#define SMB_CTX_FLAG_FALLBACK_AFTER_KERBEROS (1 << 1)
#define SMBCCTX_FLAG_NO_AUTO_ANONYMOUS_LOGIN (1 << 2)
#define SMB_CTX_FLAG_USE_CCACHE              (1 << 3)
#define SMB_CTX_FLAG_USE_NT_HASH             (1 << 4)

/* Extra bits of statvfs's f_flag. */
#define SMBC_VFS_FEATURE_DFS              (1 << 28)
#define SMBC_VFS_FEATURE_CASE_INSENSITIVE (1 << 29)
#define SMBC_VFS_FEATURE_NO_UNIXCIFS      (1 << 30)

typedef struct smbc_context SMBCCTX;
typedef struct smbc_server SMBCSRV;
typedef struct smbc_file SMBCFILE;
struct smbc_cached_server;
struct smbc_context_internal;
typedef struct DOS_ATTR_DESC DOS_ATTR_DESC;

/* Authentication callbacks: they may fill the three buffers (each of the
 * given size, NUL-terminated) with the workgroup, user and password to use
 * for server/share. Like every callback and replacement slot of this
 * header they are called from C code: one written in C++ must not let an
 * exception out. */
typedef void (*smbc_get_auth_data_fn)(const char *srv, const char *shr, char *wg, int wglen, char *un, int unlen,
                                      char *pw, int pwlen);
typedef void (*smbc_get_auth_data_with_context_fn)(SMBCCTX *c, const char *srv, const char *shr, char *wg, int wglen,
                                                   char *un, int unlen, char *pw, int pwlen);

typedef void (*smbc_list_print_job_fn)(struct print_job_info *i);
/* Returns non-zero to end the watch. actions is NULL and num_actions 0 when
 * the interval passed without a change. */
typedef int (*smbc_notify_callback_fn)(const struct smbc_notify_action *actions, size_t num_actions,
                                       void *private_data);
/* Splice progress: bytes copied so far; non-zero to go on. */
typedef int (*smbc_splice_cb_fn)(off_t n, void *priv);

/* Server cache slots. The server name a connection is cached under is the
 * URL's host, with ":port" after it when the URL (or the context) names a
 * port, so that two servers on one host never share a connection. */
typedef int (*smbc_check_server_fn)(SMBCCTX *c, SMBCSRV *srv);
typedef int (*smbc_remove_unused_server_fn)(SMBCCTX *c, SMBCSRV *srv);
typedef int (*smbc_add_cached_srv_fn)(SMBCCTX *c, SMBCSRV *srv, const char *server, const char *share,
                                      const char *workgroup, const char *username);
typedef SMBCSRV *(*smbc_get_cached_srv_fn)(SMBCCTX *c, const char *server, const char *share, const char *workgroup,
                                           const char *username);
typedef int (*smbc_remove_cached_srv_fn)(SMBCCTX *c, SMBCSRV *srv);
typedef int (*smbc_purge_cached_fn)(SMBCCTX *c);

/* Operation slots. */
typedef SMBCFILE *(*smbc_open_fn)(SMBCCTX *c, const char *fname, int flags, mode_t mode);
typedef SMBCFILE *(*smbc_creat_fn)(SMBCCTX *c, const char *path, mode_t mode);
typedef ssize_t (*smbc_read_fn)(SMBCCTX *c, SMBCFILE *file, void *buf, size_t count);
typedef ssize_t (*smbc_write_fn)(SMBCCTX *c, SMBCFILE *file, const void *buf, size_t count);
typedef int (*smbc_unlink_fn)(SMBCCTX *c, const char *fname);
typedef int (*smbc_rename_fn)(SMBCCTX *ocontext, const char *oname, SMBCCTX *ncontext, const char *nname);
typedef off_t (*smbc_lseek_fn)(SMBCCTX *c, SMBCFILE *file, off_t offset, int whence);
typedef int (*smbc_stat_fn)(SMBCCTX *c, const char *fname, struct stat *st);
typedef int (*smbc_fstat_fn)(SMBCCTX *c, SMBCFILE *file, struct stat *st);
typedef int (*smbc_close_fn)(SMBCCTX *c, SMBCFILE *file);
typedef SMBCFILE *(*smbc_opendir_fn)(SMBCCTX *c, const char *fname);
typedef int (*smbc_closedir_fn)(SMBCCTX *c, SMBCFILE *dir);
/* The entry lies in the context's buffer until the next readdir or getdents
 * on any handle of c (see struct smbc_dir_entry): copy what outlives that. */
typedef struct smbc_dir_entry *(*smbc_readdir_fn)(SMBCCTX *c, SMBCFILE *dir);
typedef int (*smbc_getdents_fn)(SMBCCTX *c, SMBCFILE *dir, struct smbc_dir_entry *dirp, int count);
typedef int (*smbc_mkdir_fn)(SMBCCTX *c, const char *fname, mode_t mode);
typedef int (*smbc_rmdir_fn)(SMBCCTX *c, const char *fname);
typedef off_t (*smbc_telldir_fn)(SMBCCTX *c, SMBCFILE *dir);
typedef int (*smbc_lseekdir_fn)(SMBCCTX *c, SMBCFILE *dir, off_t offset);
typedef int (*smbc_fstatdir_fn)(SMBCCTX *c, SMBCFILE *dir, struct stat *st);
typedef int (*smbc_chmod_fn)(SMBCCTX *c, const char *fname, mode_t mode);
typedef int (*smbc_utimes_fn)(SMBCCTX *c, const char *fname, struct timeval *tbuf);
typedef int (*smbc_setxattr_fn)(SMBCCTX *context, const char *fname, const char *name, const void *value, size_t size,
                                int flags);
typedef int (*smbc_getxattr_fn)(SMBCCTX *context, const char *fname, const char *name, void *value, size_t size);
typedef int (*smbc_removexattr_fn)(SMBCCTX *context, const char *fname, const char *name);
typedef int (*smbc_listxattr_fn)(SMBCCTX *context, const char *fname, char *list, size_t size);
typedef int (*smbc_print_file_fn)(SMBCCTX *c_file, const char *fname, SMBCCTX *c_print, const char *printq);
typedef SMBCFILE *(*smbc_open_print_job_fn)(SMBCCTX *c, const char *fname);
typedef int (*smbc_list_print_jobs_fn)(SMBCCTX *c, const char *fname, smbc_list_print_job_fn fn);
typedef int (*smbc_unlink_print_job_fn)(SMBCCTX *c, const char *fname, int id);
typedef int (*smbc_statvfs_fn)(SMBCCTX *c, const char *path, struct statvfs *st);
typedef int (*smbc_fstatvfs_fn)(SMBCCTX *c, SMBCFILE *file, struct statvfs *st);
typedef int (*smbc_ftruncate_fn)(SMBCCTX *c, SMBCFILE *f, off_t size);
typedef off_t (*smbc_splice_fn)(SMBCCTX *c, SMBCFILE *srcfile, SMBCFILE *dstfile, off_t count, smbc_splice_cb_fn cb,
                                void *priv);
typedef int (*smbc_notify_fn)(SMBCCTX *c, SMBCFILE *dir, smbc_bool recursive, uint32_t completion_filter,
                              unsigned int callback_timeout_ms, smbc_notify_callback_fn cb, void *private_data);

/* The six server-cache slots, in their order in the context. */
struct smbc_server_cache_ops {
	smbc_check_server_fn check_server;
	smbc_remove_unused_server_fn remove_unused_server;
	smbc_add_cached_srv_fn add_cached_server;
	smbc_get_cached_srv_fn get_cached_server;
	smbc_remove_cached_srv_fn remove_cached_server;
	smbc_purge_cached_fn purge_cached_servers;
};

/* The client context. Applications may read the fields; the accessors
 * below are the supported way to change them. Allocated by
 * smbc_new_context, freed only by smbc_free_context. */
struct smbc_context {
	int debug;
	char *netbios_name;
	char *workgroup;
	char *user;
	int timeout;

	smbc_open_fn open;
	smbc_creat_fn creat;
	smbc_read_fn read;
	smbc_write_fn write;
	smbc_unlink_fn unlink;
	smbc_rename_fn rename;
	smbc_lseek_fn lseek;
	smbc_stat_fn stat;
	smbc_fstat_fn fstat;
	smbc_close_fn close;
	smbc_opendir_fn opendir;
	smbc_closedir_fn closedir;
	smbc_readdir_fn readdir;
	smbc_getdents_fn getdents;
	smbc_mkdir_fn mkdir;
	smbc_rmdir_fn rmdir;
	smbc_telldir_fn telldir;
	smbc_lseekdir_fn lseekdir;
	smbc_fstatdir_fn fstatdir;
	smbc_chmod_fn chmod;
	smbc_utimes_fn utimes;
	smbc_setxattr_fn setxattr;
	smbc_getxattr_fn getxattr;
	smbc_removexattr_fn removexattr;
	smbc_listxattr_fn listxattr;
	smbc_print_file_fn print_file;
	smbc_open_print_job_fn open_print_job;
	smbc_list_print_jobs_fn list_print_jobs;
	smbc_unlink_print_job_fn unlink_print_job;

	smbc_get_auth_data_fn auth_fn;
	struct smbc_server_cache_ops callbacks;
	/* Reserved: keeps the fields behind it in place; nothing uses it. */
	void *reserved;
	uint32_t flags;
	int browse_max_lmb_count;
	smbc_bool urlencode_readdir_entries;
	smbc_bool one_share_per_server;
	struct smbc_context_internal *internal;
};

/* ---- context life ---- */

/* A new context with every default set, not yet usable: smbc_init_context
 * must follow. The caller owns it (smbc_free_context). NULL with ENOMEM;
 * never leaves a half-made record behind. The first one of a process loads
 * the configuration and sends log lines to standard output (see the top of
 * this header); each one sets the log level to 0. */
KORVI_EXPORT SMBCCTX *smbc_new_context(void) KORVI_NOEXCEPT;
/* Returns the context itself once initialised; NULL with EBADF (null),
 * EINVAL (no callback, debug outside 0..100) or ENOMEM, and NULL without
 * touching errno for a context already initialised. Never counts a context
 * twice. */
KORVI_EXPORT SMBCCTX *smbc_init_context(SMBCCTX *context) KORVI_NOEXCEPT;
/* 0 when freed (the pointer is then dead), 1 with EBADF or EBUSY when
 * refused (the context unchanged but for purged servers). A non-zero
 * shutdown_ctx closes handles and connections by force. */
KORVI_CHECK_TEARDOWN KORVI_EXPORT int smbc_free_context(SMBCCTX *context, int shutdown_ctx) KORVI_NOEXCEPT;
/* Sets one named option; the variadic value's type depends on the name.
 * Unknown names are ignored. Keeps no pointer to option_name. */
KORVI_EXPORT void smbc_option_set(SMBCCTX *context, char *option_name, ...) KORVI_NOEXCEPT;
/* The option's value as a pointer (integers as its value); NULL for an
 * unknown name. Texts returned are static; nothing to free. */
KORVI_EXPORT void *smbc_option_get(SMBCCTX *context, char *option_name) KORVI_NOEXCEPT;
/* Stores the credentials used to follow DFS referrals (copies; the
 * arguments stay the caller's). Leaves the old ones on allocation failure. */
KORVI_EXPORT void smbc_set_credentials_with_fallback(SMBCCTX *ctx, const char *workgroup, const char *user,
                                                     const char *password) KORVI_NOEXCEPT;
/* Obsolete: prints a notice and does nothing else. */
KORVI_EXPORT void smbc_set_credentials(const char *workgroup, const char *user, const char *password,
                                       smbc_bool use_kerberos, const char *signing_state) KORVI_NOEXCEPT;
/* The product's version text (static, never NULL). */
KORVI_EXPORT const char *smbc_version(void) KORVI_NOEXCEPT;

/* ---- accessors: getters return the field (texts stay the context's, valid
 * until the next setter or the free); setters copy texts (NULL, or a failed
 * copy, leaves the field unset) and store the rest. With a NULL context a
 * getter returns 0 or NULL and a setter does nothing. ---- */
KORVI_EXPORT int smbc_getDebug(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setDebug(SMBCCTX *c, int debug) KORVI_NOEXCEPT;
KORVI_EXPORT char *smbc_getNetbiosName(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setNetbiosName(SMBCCTX *c, const char *netbios_name) KORVI_NOEXCEPT;
KORVI_EXPORT char *smbc_getWorkgroup(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setWorkgroup(SMBCCTX *c, const char *workgroup) KORVI_NOEXCEPT;
KORVI_EXPORT char *smbc_getUser(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setUser(SMBCCTX *c, const char *user) KORVI_NOEXCEPT;
/* The time-out in milliseconds (20000 in a new context; 0 waits without
 * end; 1 to 999 is raised to 1000 by smbc_init_context). It bounds the
 * server's silence, not the call's work: a call fails with ETIMEDOUT once
 * the server has made no progress on it (no bytes of a reply to one of its
 * requests came, the server's end acknowledged no bytes of one being sent;
 * keepalives, breaks and interim answers do not count) for the time-out,
 * counted from the call's start over all its requests (a probe of a cached
 * connection, a new connection, the operation). A call that timed out
 * drops the connection: the next call connects anew without waiting for
 * it. A call whose new connection is lost while it is set up fails with
 * ECONNABORTED. */
/* It is the one bound of a connect too: every call that opens a connection
 * (any call on a URL of a server not yet connected) ends within it against
 * a silent server, the TCP connect attempts cut to what is left of it; the
 * name lookup of a server given by name waits as the methods of "name
 * resolve order" do (by default ending in a NetBIOS broadcast). */
KORVI_EXPORT int smbc_getTimeout(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setTimeout(SMBCCTX *c, int timeout) KORVI_NOEXCEPT;
KORVI_EXPORT uint16_t smbc_getPort(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setPort(SMBCCTX *c, uint16_t port) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_bool smbc_getOptionDebugToStderr(SMBCCTX *c) KORVI_NOEXCEPT;
/* True sends the library's log lines (of every context: the log is the
 * process's) to standard error instead of standard output; false changes
 * nothing. */
KORVI_EXPORT void smbc_setOptionDebugToStderr(SMBCCTX *c, smbc_bool b) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_bool smbc_getOptionFullTimeNames(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setOptionFullTimeNames(SMBCCTX *c, smbc_bool b) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_share_mode smbc_getOptionOpenShareMode(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setOptionOpenShareMode(SMBCCTX *c, smbc_share_mode share_mode) KORVI_NOEXCEPT;
KORVI_EXPORT void *smbc_getOptionUserData(SMBCCTX *c) KORVI_NOEXCEPT;
/* The library keeps user_data for smbc_getOptionUserData and never reads
 * through it: what it points to is the caller's. */
KORVI_EXPORT void smbc_setOptionUserData(SMBCCTX *c, void *user_data) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_smb_encrypt_level smbc_getOptionSmbEncryptionLevel(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setOptionSmbEncryptionLevel(SMBCCTX *c, smbc_smb_encrypt_level level) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_bool smbc_getOptionCaseSensitive(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setOptionCaseSensitive(SMBCCTX *c, smbc_bool b) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_getOptionBrowseMaxLmbCount(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setOptionBrowseMaxLmbCount(SMBCCTX *c, int count) KORVI_NOEXCEPT;
/* True (false in a new context): readdir and getdents hand out each name
 * %-encoded as smbc_urlencode does it, ready to be put into a URL, with
 * name_length the encoded text's; an encoded name and its comment share
 * the entry buffer's 1024 bytes, so a name whose encoding is longer is
 * cut, and a program that meets such names (long ones outside ASCII)
 * leaves this off and encodes each name itself. False: names as the
 * server gave them, to be encoded before they go into a URL. */
KORVI_EXPORT smbc_bool smbc_getOptionUrlEncodeReaddirEntries(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setOptionUrlEncodeReaddirEntries(SMBCCTX *c, smbc_bool b) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_bool smbc_getOptionOneSharePerServer(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setOptionOneSharePerServer(SMBCCTX *c, smbc_bool b) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_bool smbc_getOptionUseKerberos(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setOptionUseKerberos(SMBCCTX *c, smbc_bool b) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_bool smbc_getOptionFallbackAfterKerberos(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setOptionFallbackAfterKerberos(SMBCCTX *c, smbc_bool b) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_bool smbc_getOptionNoAutoAnonymousLogin(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setOptionNoAutoAnonymousLogin(SMBCCTX *c, smbc_bool b) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_bool smbc_getOptionUseCCache(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setOptionUseCCache(SMBCCTX *c, smbc_bool b) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_bool smbc_getOptionUseNTHash(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setOptionUseNTHash(SMBCCTX *c, smbc_bool b) KORVI_NOEXCEPT;

/* The callback slots and the operation slots: get returns the function a slot holds, set replaces it (the function
 * stays the caller's; the library calls whatever the slot holds, so NULL is only for a slot that will not be
 * used). With a NULL context get returns NULL and set does nothing. */
KORVI_EXPORT smbc_get_auth_data_fn smbc_getFunctionAuthData(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionAuthData(SMBCCTX *c, smbc_get_auth_data_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_get_auth_data_with_context_fn smbc_getFunctionAuthDataWithContext(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionAuthDataWithContext(SMBCCTX *c, smbc_get_auth_data_with_context_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_check_server_fn smbc_getFunctionCheckServer(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionCheckServer(SMBCCTX *c, smbc_check_server_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_remove_unused_server_fn smbc_getFunctionRemoveUnusedServer(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionRemoveUnusedServer(SMBCCTX *c, smbc_remove_unused_server_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_add_cached_srv_fn smbc_getFunctionAddCachedServer(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionAddCachedServer(SMBCCTX *c, smbc_add_cached_srv_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_get_cached_srv_fn smbc_getFunctionGetCachedServer(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionGetCachedServer(SMBCCTX *c, smbc_get_cached_srv_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_remove_cached_srv_fn smbc_getFunctionRemoveCachedServer(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionRemoveCachedServer(SMBCCTX *c, smbc_remove_cached_srv_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_purge_cached_fn smbc_getFunctionPurgeCachedServers(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionPurgeCachedServers(SMBCCTX *c, smbc_purge_cached_fn fn) KORVI_NOEXCEPT;

/* The default cache's list head, or an application cache's own data. */
KORVI_EXPORT struct smbc_cached_server *smbc_getServerCacheData(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setServerCacheData(SMBCCTX *c, struct smbc_cached_server *cache) KORVI_NOEXCEPT;

/* The operation slots, as the callback slots above: get returns the function, set replaces it. */
KORVI_EXPORT smbc_open_fn smbc_getFunctionOpen(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionOpen(SMBCCTX *c, smbc_open_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_creat_fn smbc_getFunctionCreat(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionCreat(SMBCCTX *c, smbc_creat_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_read_fn smbc_getFunctionRead(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionRead(SMBCCTX *c, smbc_read_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_write_fn smbc_getFunctionWrite(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionWrite(SMBCCTX *c, smbc_write_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_unlink_fn smbc_getFunctionUnlink(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionUnlink(SMBCCTX *c, smbc_unlink_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_rename_fn smbc_getFunctionRename(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionRename(SMBCCTX *c, smbc_rename_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_lseek_fn smbc_getFunctionLseek(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionLseek(SMBCCTX *c, smbc_lseek_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_stat_fn smbc_getFunctionStat(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionStat(SMBCCTX *c, smbc_stat_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_fstat_fn smbc_getFunctionFstat(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionFstat(SMBCCTX *c, smbc_fstat_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_close_fn smbc_getFunctionClose(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionClose(SMBCCTX *c, smbc_close_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_opendir_fn smbc_getFunctionOpendir(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionOpendir(SMBCCTX *c, smbc_opendir_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_closedir_fn smbc_getFunctionClosedir(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionClosedir(SMBCCTX *c, smbc_closedir_fn fn) KORVI_NOEXCEPT;
/* The entry it returns is valid until the next readdir or getdents on any
 * handle of c: a recursive walker copies the name before it descends. */
KORVI_EXPORT smbc_readdir_fn smbc_getFunctionReaddir(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionReaddir(SMBCCTX *c, smbc_readdir_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_getdents_fn smbc_getFunctionGetdents(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionGetdents(SMBCCTX *c, smbc_getdents_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_mkdir_fn smbc_getFunctionMkdir(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionMkdir(SMBCCTX *c, smbc_mkdir_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_rmdir_fn smbc_getFunctionRmdir(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionRmdir(SMBCCTX *c, smbc_rmdir_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_telldir_fn smbc_getFunctionTelldir(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionTelldir(SMBCCTX *c, smbc_telldir_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_lseekdir_fn smbc_getFunctionLseekdir(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionLseekdir(SMBCCTX *c, smbc_lseekdir_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_fstatdir_fn smbc_getFunctionFstatdir(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionFstatdir(SMBCCTX *c, smbc_fstatdir_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_chmod_fn smbc_getFunctionChmod(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionChmod(SMBCCTX *c, smbc_chmod_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_utimes_fn smbc_getFunctionUtimes(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionUtimes(SMBCCTX *c, smbc_utimes_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_setxattr_fn smbc_getFunctionSetxattr(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionSetxattr(SMBCCTX *c, smbc_setxattr_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_getxattr_fn smbc_getFunctionGetxattr(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionGetxattr(SMBCCTX *c, smbc_getxattr_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_removexattr_fn smbc_getFunctionRemovexattr(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionRemovexattr(SMBCCTX *c, smbc_removexattr_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_listxattr_fn smbc_getFunctionListxattr(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionListxattr(SMBCCTX *c, smbc_listxattr_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_print_file_fn smbc_getFunctionPrintFile(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionPrintFile(SMBCCTX *c, smbc_print_file_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_open_print_job_fn smbc_getFunctionOpenPrintJob(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionOpenPrintJob(SMBCCTX *c, smbc_open_print_job_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_list_print_jobs_fn smbc_getFunctionListPrintJobs(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionListPrintJobs(SMBCCTX *c, smbc_list_print_jobs_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_unlink_print_job_fn smbc_getFunctionUnlinkPrintJob(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionUnlinkPrintJob(SMBCCTX *c, smbc_unlink_print_job_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_statvfs_fn smbc_getFunctionStatVFS(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionStatVFS(SMBCCTX *c, smbc_statvfs_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_fstatvfs_fn smbc_getFunctionFstatVFS(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionFstatVFS(SMBCCTX *c, smbc_fstatvfs_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_ftruncate_fn smbc_getFunctionFtruncate(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionFtruncate(SMBCCTX *c, smbc_ftruncate_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_splice_fn smbc_getFunctionSplice(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionSplice(SMBCCTX *c, smbc_splice_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT smbc_notify_fn smbc_getFunctionNotify(SMBCCTX *c) KORVI_NOEXCEPT;
KORVI_EXPORT void smbc_setFunctionNotify(SMBCCTX *c, smbc_notify_fn fn) KORVI_NOEXCEPT;

/* ---- URLs ---- */

/* Splits url into its parts, each a new string on mem_ctx (an HPOOL_CTX);
 * pp_workgroup and pp_options may be NULL. 0, or -1 on any failure (errno
 * untouched: callers report EINVAL); rejects a %00 escape in any part. */
KORVI_EXPORT int SMBC_parse_path(void *mem_ctx, SMBCCTX *context, const char *fname, char **pp_workgroup,
                                 char **pp_server, uint16_t *p_port, char **pp_share, char **pp_path, char **pp_user,
                                 char **pp_password, char **pp_options) KORVI_NOEXCEPT;
/* Decodes src into dest (at most max_dest_len bytes, NUL included; dest
 * untouched when nothing was decoded). Returns the count of malformed
 * escapes. */
KORVI_EXPORT int smbc_urldecode(char *dest, char *src, size_t max_dest_len) KORVI_NOEXCEPT;
/* Encodes src into dest, never more than max_dest_len bytes with the NUL:
 * letters, digits, '-', '.' and '_' as they are, every other byte as %XX.
 * A plain character is written only while 3 bytes are free, an escape
 * (three bytes) only while 4 are, so the NUL always fits. Returns the
 * bytes left after the NUL. A name from readdir goes through this before
 * it is appended to a URL; src is only read. */
KORVI_EXPORT int smbc_urlencode(char *dest, const char *src, int max_dest_len) KORVI_NOEXCEPT;

/* ---- server connections and their cache (records stay the context's) ---- */

/* 0 alive, 1 dead; sends at most one echo per time-out period. */
KORVI_EXPORT int SMBC_check_server(SMBCCTX *context, SMBCSRV *server) KORVI_NOEXCEPT;
/* 0 when the record was shut down and freed, 1 while a handle uses it. */
KORVI_EXPORT int SMBC_remove_unused_server(SMBCCTX *context, SMBCSRV *srv) KORVI_NOEXCEPT;
/* The default old-style callback: leaves the buffers as they are. */
KORVI_EXPORT void SMBC_get_auth_data(const char *server, const char *share, char *workgroup, int wgmaxlen,
                                     char *username, int unmaxlen, char *password, int pwmaxlen) KORVI_NOEXCEPT;
/* A live cached record or NULL; may replace the three credential strings
 * with new ones on ctx after asking the callback. */
KORVI_EXPORT SMBCSRV *SMBC_find_server(void *ctx, SMBCCTX *context, const char *server, const char *share,
                                       char **pp_workgroup, char **pp_username, char **pp_password) KORVI_NOEXCEPT;
/* A cached or new connection to server/share, or NULL with errno; with
 * connect_if_not_found 0 only the cache is asked (NULL, errno untouched,
 * when nothing is cached). */
KORVI_EXPORT SMBCSRV *SMBC_server(void *ctx, SMBCCTX *context, smbc_bool connect_if_not_found, const char *server,
                                  uint16_t port, const char *share, char **pp_workgroup, char **pp_username,
                                  char **pp_password) KORVI_NOEXCEPT;
/* The server's attribute connection (IPC$ with an LSA policy), or NULL
 * with errno (ENOTSUP when it cannot be made). */
KORVI_EXPORT SMBCSRV *SMBC_attr_server(void *ctx, SMBCCTX *context, const char *server, uint16_t port,
                                       const char *share, char **pp_workgroup, char **pp_username,
                                       char **pp_password) KORVI_NOEXCEPT;
/* 0, or 1 with ENOMEM (the cache unchanged). The record stays the
 * caller's. */
KORVI_EXPORT int SMBC_add_cached_server(SMBCCTX *context, SMBCSRV *newsrv, const char *server, const char *share,
                                        const char *workgroup, const char *username) KORVI_NOEXCEPT;
/* The cached record to use, or NULL. */
KORVI_EXPORT SMBCSRV *SMBC_get_cached_server(SMBCCTX *context, const char *server, const char *share,
                                             const char *workgroup, const char *user) KORVI_NOEXCEPT;
/* 0 when the entry was removed (the record untouched), 1 when none. */
KORVI_EXPORT int SMBC_remove_cached_server(SMBCCTX *context, SMBCSRV *server) KORVI_NOEXCEPT;
/* 0 when every cached connection went, 1 when one is still in use. */
KORVI_EXPORT int SMBC_purge_cached_servers(SMBCCTX *context) KORVI_NOEXCEPT;

/* ---- default operations of the slots (see the slot types above) ----
 * Handles they return belong to the context until closed (freed by close,
 * closedir or smbc_free_context). Failure is -1 or NULL with errno; a
 * missing or uninitialised context is EINVAL, a handle not open in the
 * context EBADF, and such a handle is never dereferenced. */
/* open and creat return a new handle (creat: O_CREAT|O_WRONLY|O_TRUNC); read and write the bytes moved (read 0 at
 * the end); splice copies count bytes from src's offset to dst's and returns the bytes copied, calling
 * splice_cb (when given) with the progress; lseek the new offset; ftruncate and close 0. */
KORVI_EXPORT SMBCFILE *SMBC_open_ctx(SMBCCTX *context, const char *fname, int flags, mode_t mode) KORVI_NOEXCEPT;
KORVI_EXPORT SMBCFILE *SMBC_creat_ctx(SMBCCTX *context, const char *path, mode_t mode) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t SMBC_read_ctx(SMBCCTX *context, SMBCFILE *file, void *buf, size_t count) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t SMBC_write_ctx(SMBCCTX *context, SMBCFILE *file, const void *buf, size_t count) KORVI_NOEXCEPT;
KORVI_EXPORT off_t SMBC_splice_ctx(SMBCCTX *context, SMBCFILE *srcfile, SMBCFILE *dstfile, off_t count,
                                   smbc_splice_cb_fn splice_cb, void *priv) KORVI_NOEXCEPT;
KORVI_EXPORT off_t SMBC_lseek_ctx(SMBCCTX *context, SMBCFILE *file, off_t offset, int whence) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_ftruncate_ctx(SMBCCTX *context, SMBCFILE *file, off_t length) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_close_ctx(SMBCCTX *context, SMBCFILE *file) KORVI_NOEXCEPT;

/* Fill *st from the URL or the handle: 0, or -1 with errno. statvfs reports no sizes over SMB2 and later (the flags
 * are set). */
KORVI_EXPORT int SMBC_stat_ctx(SMBCCTX *context, const char *fname, struct stat *st) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_fstat_ctx(SMBCCTX *context, SMBCFILE *file, struct stat *st) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_statvfs_ctx(SMBCCTX *context, const char *path, struct statvfs *st) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_fstatvfs_ctx(SMBCCTX *context, SMBCFILE *file, struct statvfs *st) KORVI_NOEXCEPT;

/* The directory handle holds the whole listing, read at once. A listing
 * keeps at most SMBC_MAX_LISTING_SIZE bytes of entries, or the size that
 * the configuration's parametric option "smbc:max listing size" gives
 * (such as "256M"); one that would pass it fails with ENOMEM, stops
 * reading and frees what it held. */
#define SMBC_MAX_LISTING_SIZE (64 * 1024 * 1024)
/* A handle listing the workgroups, the servers of a workgroup, the shares of a server or a directory, read whole at
 * opening; closedir frees it with its entries (0). */
KORVI_EXPORT SMBCFILE *SMBC_opendir_ctx(SMBCCTX *context, const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_closedir_ctx(SMBCCTX *context, SMBCFILE *dir) KORVI_NOEXCEPT;
/* Points into the context's own buffer, valid until the next readdir or
 * getdents on any handle of the context (see struct smbc_dir_entry). */
KORVI_EXPORT struct smbc_dir_entry *SMBC_readdir_ctx(SMBCCTX *context, SMBCFILE *dir) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_getdents_ctx(SMBCCTX *context, SMBCFILE *dir, struct smbc_dir_entry *dirp,
                                   int count) KORVI_NOEXCEPT;
KORVI_EXPORT off_t SMBC_telldir_ctx(SMBCCTX *context, SMBCFILE *dir) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_lseekdir_ctx(SMBCCTX *context, SMBCFILE *dir, off_t offset) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_fstatdir_ctx(SMBCCTX *context, SMBCFILE *dir, struct stat *st) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_notify_ctx(SMBCCTX *context, SMBCFILE *dir, smbc_bool recursive, uint32_t completion_filter,
                                 unsigned int callback_timeout_ms, smbc_notify_callback_fn cb,
                                 void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_mkdir_ctx(SMBCCTX *context, const char *fname, mode_t mode) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_rmdir_ctx(SMBCCTX *context, const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_chmod_ctx(SMBCCTX *context, const char *fname, mode_t newmode) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_utimes_ctx(SMBCCTX *context, const char *fname, struct timeval *tbuf) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_unlink_ctx(SMBCCTX *context, const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_rename_ctx(SMBCCTX *ocontext, const char *oname, SMBCCTX *ncontext,
                                 const char *nname) KORVI_NOEXCEPT;

/* The pseudo attributes of a file (names under "system.nt_sec_desc." and "system.dos_attr."): set, get into value
 * (at most size bytes; the length it needs with size 0), remove, list the names (ERANGE when they do not fit, their
 * length with size 0). 0 or a length, -1 with errno (EINVAL for an unknown name). Setting "system.*" (or
 * "system.*+") sets the security descriptor and then the DOS attributes, both or nothing: without an attribute
 * server (the share's IPC$ session) it fails with EOPNOTSUPP, or with the error that making that session gave, and
 * applies nothing, the DOS part included; a descriptor the server refuses leaves the DOS attributes unchanged too.
 * Every "system.nt_sec_desc." name (with or without the "+" that asks for account names instead of SIDs) and the
 * descriptor part of "system.*" go through the attribute server: an IPC$ connection with the LSA pipe and an LSA
 * policy open on it. A server that offers no LSA pipe or policy (the kernel's SMB server is one) has none: get, set
 * and remove of these names fail with -1 and EOPNOTSUPP, on the first call and on every later one, with the cause
 * logged at level 1 on the first; a get of "system.*" then gives the DOS part only, and the "system.dos_attr." names
 * work as on any server. A server that refuses the policy for another reason gives that error (EACCES, ...), the
 * same on later calls. */
KORVI_EXPORT int SMBC_setxattr_ctx(SMBCCTX *context, const char *fname, const char *name, const void *value,
                                   size_t size, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_getxattr_ctx(SMBCCTX *context, const char *fname, const char *name, void *value,
                                   size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_removexattr_ctx(SMBCCTX *context, const char *fname, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_listxattr_ctx(SMBCCTX *context, const char *fname, char *list, size_t size) KORVI_NOEXCEPT;

/* open_print_job gives a write handle whose bytes become a job on the print share fname; print_file copies fname
 * (read through c_file) to the queue printq (through c_print); list_print_jobs calls fn once per queued job;
 * unlink_print_job cancels job id. 0 (or the handle), -1 (NULL) with errno. */
KORVI_EXPORT SMBCFILE *SMBC_open_print_job_ctx(SMBCCTX *context, const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_print_file_ctx(SMBCCTX *c_file, const char *fname, SMBCCTX *c_print,
                                     const char *printq) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_list_print_jobs_ctx(SMBCCTX *context, const char *fname,
                                          smbc_list_print_job_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT int SMBC_unlink_print_job_ctx(SMBCCTX *context, const char *fname, int id) KORVI_NOEXCEPT;

/* ---- building blocks the defaults share (mem_ctx/ctx are HPOOL_CTX; what
 * they allocate lives there, records stay the context's) ---- */

/* 0 for a URL without options, -1 otherwise. */
KORVI_EXPORT int SMBC_check_options(char *server, char *share, char *path, char *options) KORVI_NOEXCEPT;
/* 0 when the shares were listed over the server service pipe, -1 otherwise;
 * callback strings live only during the call. */
KORVI_EXPORT int net_share_enum_rpc(struct cli_state *cli,
                                    void (*fn)(const char *name, uint32_t type, const char *comment, void *state),
                                    void *state) KORVI_NOEXCEPT;
/* 0 added, -1 with the handle's dir_error set to ENOMEM (out of memory, or past the listing bound of
 * SMBC_opendir_ctx). */
KORVI_EXPORT int dir_entry_add(SMBCFILE *dir, const char *name, const char *comment, uint32_t type) KORVI_NOEXCEPT;
KORVI_EXPORT void workgroup_entry_add(const char *name, uint32_t type, const char *comment, void *state) KORVI_NOEXCEPT;
KORVI_EXPORT void share_entry_add(const char *name, uint32_t type, const char *comment, void *state) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS file_entry_add(const char *mnt, struct file_info *finfo, const char *mask,
                                     void *state) KORVI_NOEXCEPT;
/* Frees the handle's entry list and clears head, end and cursor. */
KORVI_EXPORT void dir_entries_free(SMBCFILE *dir) KORVI_NOEXCEPT;

/* true, or false with errno; every out-pointer but the times may be NULL
 * too. */
KORVI_EXPORT smbc_bool SMBC_getatr(SMBCCTX *context, SMBCSRV *srv, const char *path, uint16_t *mode, off_t *size,
                                   struct timespec *create_time_ts, struct timespec *access_time_ts,
                                   struct timespec *write_time_ts, struct timespec *change_time_ts,
                                   ino_t *ino) KORVI_NOEXCEPT;
/* Mode 0xFFFF leaves the attributes as they are. true, or false with
 * errno. */
KORVI_EXPORT smbc_bool SMBC_setatr(SMBCCTX *context, SMBCSRV *srv, char *path, time_t create_time, time_t access_time,
                                   time_t write_time, time_t change_time, uint16_t mode) KORVI_NOEXCEPT;
/* Compares pointers only; never dereferences the handle. */
KORVI_EXPORT smbc_bool SMBC_dlist_contains(SMBCFILE *list, SMBCFILE *p) KORVI_NOEXCEPT;
/* The errno for the connection's last error. */
KORVI_EXPORT int SMBC_errno(SMBCCTX *c, struct cli_state *cli) KORVI_NOEXCEPT;

/* The descriptor parsed from text (on ctx), or NULL. */
KORVI_EXPORT struct security_descriptor *sec_desc_parse(void *ctx, struct cli_state *ipc_cli, struct policy_handle *pol,
                                                        smbc_bool numeric, const char *str) KORVI_NOEXCEPT;
/* 0, or -1 with errno. */
KORVI_EXPORT int cacl_set(SMBCCTX *context, void *ctx, struct cli_state *cli, struct cli_state *ipc_cli,
                          struct policy_handle *pol, const char *filename, char *the_acl, int mode,
                          int flags) KORVI_NOEXCEPT;
/* As getxattr: the text length, the needed length for size 0, or -1. */
KORVI_EXPORT int cacl_get(SMBCCTX *context, void *ctx, SMBCSRV *srv, struct cli_state *ipc_cli,
                          struct policy_handle *pol, const char *filename, const char *attr_name, char *buf,
                          int bufsize) KORVI_NOEXCEPT;
/* The file's DOS attributes on ctx, or NULL with errno. */
KORVI_EXPORT DOS_ATTR_DESC *dos_attr_query(SMBCCTX *context, void *ctx, const char *filename,
                                           SMBCSRV *srv) KORVI_NOEXCEPT;

/* ---- compatibility interface: integer descriptors from 10000 over one
 * process-wide context. Each call forwards to the context's slot and
 * returns what it returns; before smbc_init or smbc_set_context every
 * call fails with EINVAL, and a descriptor not in use with EBADF without
 * reaching a slot. Serves one thread at a time. ---- */

/* 0 when set up (or already set up: nothing changes), -1 with errno. */
KORVI_EXPORT int smbc_init(smbc_get_auth_data_fn fn, int debug) KORVI_NOEXCEPT;
/* Makes context the process-wide one (unless NULL); returns the previous
 * one, which stays the caller's. */
KORVI_EXPORT SMBCCTX *smbc_set_context(SMBCCTX *new_context) KORVI_NOEXCEPT;
/* Descriptors, or -1 with errno (EMFILE after 2048 distinct ones). */
KORVI_EXPORT int smbc_open(const char *furl, int flags, mode_t mode) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_creat(const char *furl, mode_t mode) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t smbc_read(int fd, void *buf, size_t bufsize) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t smbc_write(int fd, const void *buf, size_t bufsize) KORVI_NOEXCEPT;
KORVI_EXPORT off_t smbc_lseek(int fd, off_t offset, int whence) KORVI_NOEXCEPT;
/* The descriptor is released even when the close fails. */
KORVI_EXPORT int smbc_close(int fd) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_unlink(const char *furl) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_rename(const char *ourl, const char *nurl) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_opendir(const char *durl) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_closedir(int dh) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_getdents(unsigned int dh, struct smbc_dir_entry *dirp, int count) KORVI_NOEXCEPT;
/* Points into the context's buffer, valid until the next readdir or
 * getdents on any handle (see struct smbc_dir_entry). */
KORVI_EXPORT struct smbc_dir_entry *smbc_readdir(unsigned int dh) KORVI_NOEXCEPT;
KORVI_EXPORT off_t smbc_telldir(int dh) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_lseekdir(int fd, off_t offset) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_mkdir(const char *durl, mode_t mode) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_rmdir(const char *durl) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_notify(int dh, smbc_bool recursive, uint32_t completion_filter, unsigned int callback_timeout_ms,
                             smbc_notify_callback_fn cb, void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_stat(const char *url, struct stat *st) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_fstat(int fd, struct stat *st) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_statvfs(char *url, struct statvfs *st) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_fstatvfs(int fd, struct statvfs *st) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_ftruncate(int fd, off_t size) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_chmod(const char *url, mode_t mode) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_utimes(const char *url, struct timeval *tbuf) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_utime(const char *fname, struct utimbuf *utbuf) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_setxattr(const char *url, const char *name, const void *value, size_t size,
                               int flags) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_lsetxattr(const char *url, const char *name, const void *value, size_t size,
                                int flags) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_getxattr(const char *url, const char *name, void *value, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_lgetxattr(const char *url, const char *name, void *value, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_fgetxattr(int fd, const char *name, void *value, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_removexattr(const char *url, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_lremovexattr(const char *url, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_fremovexattr(int fd, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_listxattr(const char *url, char *list, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_llistxattr(const char *url, char *list, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_flistxattr(int fd, char *list, size_t size) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_print_file(const char *fname, const char *printq) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_open_print_job(const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_list_print_jobs(const char *purl, smbc_list_print_job_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT int smbc_unlink_print_job(const char *purl, int id) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
