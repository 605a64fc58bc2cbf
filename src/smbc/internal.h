/* Private records of the client library interface and the functions its
 * files call across each other. Nothing here is exported; the public side
 * is <korvi/smbc.h>. */
#ifndef KORVI_SRC_SMBC_INTERNAL_H
#define KORVI_SRC_SMBC_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>

#include <korvi/hpool.h>
#include <korvi/libsmb.h>
#include <korvi/platform_misc.h>
#include <korvi/rpc_client.h>
#include <korvi/smbc.h>

#include <korvi/gen/ndr_misc.h>

#include "libsmb/call_deadline.h"

struct kloop_context;
struct kloop_req;
struct security_ace;
struct security_acl;
struct dom_sid;

/* Room for the text of the context's decoding buffer, counted from the
 * entry's name field. */
#define SMBC_DIRENT_TEXT_ROOM 1024

/* errno values of opendir that tell its failing check apart. */
#define SMBC_ERRNO_NO_CONTEXT    (EINVAL + 8192)
#define SMBC_ERRNO_NO_FNAME      (EINVAL + 8193)
#define SMBC_ERRNO_BAD_PATH      (EINVAL + 8194)
#define SMBC_ERRNO_OPTIONS       (EINVAL + 8195)
#define SMBC_ERRNO_NO_SERVER     (EINVAL + 8196)
#define SMBC_ERRNO_PATH_NO_SHARE (EINVAL + 8197)

/* One server connection of a context (process heap, freed explicitly). */
struct smbc_server {
	struct cli_state *connection;
	uint32_t device_number;
	bool set_path_info_unsupported;
	bool query_path_info2_unsupported;
	bool query_path_info3_unsupported;
	bool no_attr_session;
	int no_attr_errno; /* why no attribute server could be made (0: not known) */
	struct policy_handle lsa_policy;
	time_t last_echo; /* monotonic seconds; 0: never probed */
	struct smbc_server *next, *prev;
};

/* One node of a directory handle's entry list. */
struct dir_entry_node {
	struct dir_entry_node *next;
	struct smbc_dir_entry *entry;
};

/* One open file or directory handle (process heap). Valid only while it is
 * on the context's files list. */
struct smbc_file {
	uint16_t file_number;
	struct cli_state *target_connection;
	char *url;
	int64_t offset;
	struct smbc_server *server;
	bool is_file;
	struct dir_entry_node *dir_entries, *dir_last, *dir_cursor;
	int dir_type;
	int dir_error;
	size_t dir_bytes_left; /* what the entry list may still take; set when it starts */
	struct smbc_file *next, *prev;
};

/* One entry of the default server cache (process heap). */
struct smbc_cached_server {
	char *server_name;
	char *share_name; /* "*IPC$" for attribute servers */
	char *workgroup;
	char *username;
	struct smbc_server *server; /* not owned */
	struct smbc_cached_server *next, *prev;
};

/* The context's private part (process heap, zero-filled). */
struct smbc_context_internal {
	bool initialized;
	/* readdir/getdents decode the current entry here; the text may run
	 * SMBC_DIRENT_TEXT_ROOM bytes from the name field. */
	union {
		struct smbc_dir_entry entry;
		char raw[offsetof(struct smbc_dir_entry, name) + SMBC_DIRENT_TEXT_ROOM];
	} readdir_entry;
	struct smbc_server *servers;
	struct smbc_file *files;
	bool full_time_names;
	int share_mode;
	smbc_get_auth_data_with_context_fn auth_fn_with_context;
	void *user_data;
	int smb_encryption_level;
	bool case_sensitive;
	struct user_auth_info *auth_info;
	struct smbc_cached_server *server_cache;
	smbc_statvfs_fn statvfs_fn;
	smbc_fstatvfs_fn fstatvfs_fn;
	smbc_ftruncate_fn ftruncate_fn;
	smbc_splice_fn splice_fn;
	smbc_notify_fn notify_fn;
	uint16_t port;
};

/* Current DOS attributes of a file (on a memory context). */
struct DOS_ATTR_DESC {
	int mode;
	int64_t size;
	time_t create_time;
	time_t access_time;
	time_t write_time;
	time_t change_time;
	uint64_t inode;
};

/* One watch of notify (on the request's memory). */
struct smbc_notify_cb_state {
	struct kloop_context *ev;
	// unwatched: here; the send watches it (cli_slot_watch, dir_notify.cpp)
	struct cli_state *cli;
	uint16_t fnum;
	bool recursive;
	uint32_t completion_filter;
	unsigned int callback_timeout_ms;
	smbc_notify_callback_fn cb;
	void *private_data;
};

namespace korvi::smbc {

/* The context's files and servers lists (and the default cache) are plain
 * doubly linked lists: the head's prev and the tail's next are null. New
 * records go to the front. */
template <typename T>
inline void list_add_front(T *&head, T *p) noexcept
{
	p->prev = nullptr;
	p->next = head;
	if (head != nullptr)
		head->prev = p;
	head = p;
}
template <typename T>
inline void list_remove(T *&head, T *p) noexcept
{
	if (p->prev != nullptr)
		p->prev->next = p->next;
	else if (head == p)
		head = p->next;
	if (p->next != nullptr)
		p->next->prev = p->prev;
	p->next = p->prev = nullptr;
}

/* ---- context, module and log redaction (context*.cpp, url*.cpp) ---- */

void SMBC_module_init(void *punused) noexcept;
void SMBC_module_shutdown() noexcept;
/* What the module counts (for tests): contexts initialised and not freed,
 * and whether the module is set up. */
int initialized_context_count() noexcept;
bool module_is_initialized() noexcept;

/* Whether the context exists and went through smbc_init_context. */
inline bool context_ok(const SMBCCTX *c) noexcept
{
	return c != nullptr && c->internal != nullptr && c->internal->initialized;
}

/* One smbc call: every request it makes, on any connection, ends once the
 * server has made no progress on the call for the context's time-out,
 * counted from the call's start (a nested call keeps the outer one's). A
 * transfer (bounded false) has only the bound of each request, silence on
 * its connection: it goes on while data moves and ends at the time-out
 * after the server stops. When the outermost call ends, a connection of the context on
 * which a request timed out is ended: later calls take it for dead without
 * probing it, and its shut-down waits for nothing. */
class call_scope {
public:
	explicit call_scope(SMBCCTX *c, bool bounded = true) noexcept;
	~call_scope();
	call_scope(const call_scope &) = delete;
	call_scope &operator=(const call_scope &) = delete;

private:
	SMBCCTX *context_;
	bool owner_;
};

/* The URL with its password replaced by "<redacted>", on mem_ctx; never
 * NULL (a fixed text when out of memory) and never holding a password
 * byte. Every log line or display message that shows a URL or a user-info
 * part prints it through this. */
const char *url_redacted(HPOOL_CTX *mem_ctx, const char *url) noexcept;

/* ---- URLs (url*.cpp) ---- */

/* 0-15 for a hexadecimal digit of either case, -1 otherwise. */
int hex_digit_value(char c) noexcept;
/* Decodes src into a new string on ctx (*pp_dest; left as it was for an
 * empty source, NULL when out of memory). Returns the malformed-escape
 * count; *saw_nul (when given) tells whether a %00 escape ended the text. */
int url_decode_alloc(HPOOL_CTX *ctx, char **pp_dest, const char *src, bool *saw_nul = nullptr) noexcept;

/* ---- server connection (server*.cpp) ---- */

void SMBC_ask_credentials(HPOOL_CTX *ctx, SMBCCTX *context, const char *server, const char *share, char **pp_workgroup,
                          char **pp_username, char **pp_password) noexcept;
// The name a connection is cached under: the server's, with ":port"
// behind it when the URL names a port, so that two servers on one host
// never share a connection. server itself for port 0, else a string on
// ctx; null when out of memory.
const char *cache_name(HPOOL_CTX *ctx, const char *server, uint16_t port) noexcept;
// SMBC_find_server for the server at port (0: the default ports).
SMBCSRV *find_server_at(HPOOL_CTX *ctx, SMBCCTX *context, const char *server, uint16_t port, const char *share,
                        char **pp_workgroup, char **pp_username, char **pp_password) noexcept;
SMBCSRV *SMBC_server_internal(HPOOL_CTX *ctx, SMBCCTX *context, bool connect_if_not_found, const char *server,
                              uint16_t port, const char *share, char **pp_workgroup, char **pp_username,
                              char **pp_password, bool *in_cache) noexcept;

/* ---- file operations and stat (file*.cpp, stat*.cpp) ---- */

void smbc_fill_stat(SMBCCTX *context, struct stat *st, const char *fname, off_t size, int mode) noexcept;
ino_t smbc_inode_from_name(SMBCCTX *context, const char *name) noexcept;

/* ---- directories (dir*.cpp) ---- */

void dir_entry_export(SMBCCTX *context, struct smbc_dir_entry *dest, const struct smbc_dir_entry *src,
                      int max_namebuf_len) noexcept;
struct smbc_dir_entry *dir_entry_find(struct dir_entry_node *list, off_t offset) noexcept;
NTSTATUS rmdir_entry_check(const char *mnt, struct file_info *finfo, const char *mask, void *state) noexcept;
struct kloop_req *smbc_notify_cb_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                      uint16_t fnum, bool recursive, uint32_t completion_filter,
                                      unsigned int callback_timeout_ms, smbc_notify_callback_fn cb,
                                      void *private_data) noexcept;
NTSTATUS smbc_notify_cb_recv(struct kloop_req *req) noexcept;
NTSTATUS smbc_notify_cb(struct cli_state *cli, uint16_t fnum, bool recursive, uint32_t completion_filter,
                        unsigned int callback_timeout_ms, smbc_notify_callback_fn cb, void *private_data) noexcept;

/* ---- security descriptors in text form (sdtext*.cpp) ---- */

struct rpc_pipe_client *lsa_pipe_of_connection(struct cli_state *ipc_cli) noexcept;
void sid_to_text(struct cli_state *ipc_cli, struct policy_handle *pol, char *str, bool numeric,
                 const struct dom_sid *sid) noexcept;
bool text_to_sid(struct cli_state *ipc_cli, struct policy_handle *pol, bool numeric, struct dom_sid *sid,
                 const char *str) noexcept;
bool ace_from_text(struct cli_state *ipc_cli, struct policy_handle *pol, struct security_ace *ace, bool numeric,
                   char *str) noexcept;
bool acl_append_ace(struct security_acl **the_acl, struct security_ace *ace, HPOOL_CTX *ctx) noexcept;
int ace_order(const struct security_ace *ace1, const struct security_ace *ace2) noexcept;
void acl_sort_unique(struct security_acl *the_acl) noexcept;

/* ---- extended attributes (xattr*.cpp) ---- */

void dos_attr_from_text(SMBCCTX *context, DOS_ATTR_DESC *dad, SMBCSRV *srv, const char *str) noexcept;

} // namespace korvi::smbc

#endif
