/* Directory listing, path and file information, file-system information,
 * security descriptors, quotas, DFS referrals and the DFS connection
 * manager, messenger messages and oplock breaks of the connection layer
 * (struct cli_state of <korvi/libsmb.h>).
 *
 * Blocking calls refuse with NT_STATUS_INVALID_PARAMETER while the
 * connection has asynchronous requests in flight and return
 * NT_STATUS_NO_MEMORY when their private event context or request cannot be
 * made. From SMB 2.02 on the blocking forms hand the call to their SMB2
 * twin cli_smb2_<operation> and return its result unchanged.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_CLI_LIST_H
#define KORVI_CLI_LIST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/libsmb.h>
#include <korvi/ndr_sid.h>
#include <korvi/ntstatus.h>
#include <korvi/platform_general.h>
#include <korvi/platform_misc.h>

KORVI_BEGIN_DECLS

struct security_descriptor;

/* ---- directory listing ---- */

/* The array (and its names) moves to mem_ctx; none and 0 on failure.
 * The entries kept are bounded as smbc's listings are (64 MiB of memory):
 * a server that sends more ends the request with
 * NT_STATUS_INSUFFICIENT_RESOURCES; the blocking cli_list streams instead.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_list, which
 * goes to cli_smb2_list there. */
KORVI_EXPORT struct kloop_req *cli_list_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                             const char *mask, uint16_t attribute, uint16_t info_level) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_list_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct file_info **finfo,
                                    size_t *num_finfo) KORVI_NOEXCEPT;
/* Blocking; entries handed to fn one by one (the listing owns them and
 * frees them before returning); fn's first non-OK status is returned. */
KORVI_EXPORT NTSTATUS cli_list(struct cli_state *cli, const char *mask, uint16_t attribute, cli_list_fn fn,
                               void *private_data) KORVI_NOEXCEPT;
/* The core search (SMBsearch); none when the request cannot be made.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_list there. */
KORVI_EXPORT struct kloop_req *cli_list_old_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                 const char *mask, uint16_t attribute) KORVI_NOEXCEPT;
/* The array moves to mem_ctx (none when empty). */
KORVI_EXPORT NTSTATUS cli_list_old_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                        struct file_info **pfinfo) KORVI_NOEXCEPT;
/* Blocking forms of the core and TRANS2 searches; as cli_list. */
KORVI_EXPORT NTSTATUS cli_list_old(struct cli_state *cli, const char *mask, uint16_t attribute, cli_list_fn fn,
                                   void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_list_trans(struct cli_state *cli, const char *mask, uint16_t attribute, int info_level,
                                     cli_list_fn fn, void *private_data) KORVI_NOEXCEPT;
/* Offset of the next level-0x104 entry from base; the bytes to end when
 * the entry announces none or one outside the data. */
KORVI_EXPORT size_t calc_next_entry_offset(const char *base, const char *pdata_end) KORVI_NOEXCEPT;
/* Parses one TRANS2 listing entry at p into *finfo (names under ctx);
 * returns the bytes to advance (the rest of the data when the entry is
 * malformed). Never reads at or past pdata_end. *finfo is cleared first (the
 * names it held are not freed: they stay on their context), so an entry
 * too short to parse leaves it with no name; a NULL finfo, p or pdata_end,
 * or pdata_end before p, returns 0 with nothing touched. */
KORVI_EXPORT size_t interpret_long_filename(HPOOL_CTX *ctx, struct cli_state *cli, int level, const char *base_ptr,
                                            uint16_t recv_flags2, const char *p, const char *pdata_end,
                                            struct file_info *finfo, uint32_t *p_resume_key,
                                            DATA_BLOB *p_last_name_raw) KORVI_NOEXCEPT;

/* ---- path and file information over TRANS2 ---- */

/* Path queries: the send halves return none when the request cannot be
 * made; outputs (may be none where the call says so) are the caller's and
 * are written only on success. */
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_qpathinfo2 or
 * cli_getatr there. */
KORVI_EXPORT struct kloop_req *cli_qpathinfo1_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                   const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_qpathinfo1_recv(struct kloop_req *req, time_t *change_time, time_t *access_time,
                                          time_t *write_time, off_t *size, uint16_t *pattr) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_qpathinfo1(struct cli_state *cli, const char *fname, time_t *change_time, time_t *access_time,
                                     time_t *write_time, off_t *size, uint16_t *pattr) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_qpathinfo2
 * there. */
KORVI_EXPORT struct kloop_req *cli_qpathinfo2_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                   const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_qpathinfo2_recv(struct kloop_req *req, struct timespec *create_time,
                                          struct timespec *access_time, struct timespec *write_time,
                                          struct timespec *change_time, off_t *size, uint16_t *pattr,
                                          uint64_t *ino) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_qpathinfo2(struct cli_state *cli, const char *fname, struct timespec *create_time,
                                     struct timespec *access_time, struct timespec *write_time,
                                     struct timespec *change_time, off_t *size, uint16_t *pattr,
                                     uint64_t *ino) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_qpathinfo_basic
 * there. */
KORVI_EXPORT struct kloop_req *cli_qpathinfo_basic_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                        struct cli_state *cli, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_qpathinfo_basic_recv(struct kloop_req *req, struct stat_ex *sbuf,
                                               uint32_t *attributes) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_qpathinfo_basic(struct cli_state *cli, const char *name, struct stat_ex *sbuf,
                                          uint32_t *attributes) KORVI_NOEXCEPT;
/* The stream array (names included) is allocated on mem_ctx; none when
 * the file has no stream.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking
 * cli_qpathinfo_streams there. */
KORVI_EXPORT struct kloop_req *cli_qpathinfo_streams_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                          struct cli_state *cli, const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_qpathinfo_streams_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, unsigned int *pnum_streams,
                                                 struct stream_struct **pstreams) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_qpathinfo_streams(struct cli_state *cli, const char *fname, HPOOL_CTX *mem_ctx,
                                            unsigned int *pnum_streams, struct stream_struct **pstreams) KORVI_NOEXCEPT;
/* alt_name: a caller buffer of 256 bytes, always terminated. */
KORVI_EXPORT NTSTATUS cli_qpathinfo_alt_name(struct cli_state *cli, const char *fname,
                                             char alt_name[256]) KORVI_NOEXCEPT;
/* NT_STATUS_NOT_IMPLEMENTED on SMB2 connections. Outputs may be none. */
KORVI_EXPORT NTSTATUS cli_qpathinfo_standard(struct cli_state *cli, const char *fname, uint64_t *allocated,
                                             uint64_t *size, uint32_t *nlinks, bool *is_del_pending,
                                             bool *is_dir) KORVI_NOEXCEPT;
/* NT_STATUS_NOT_SUPPORTED on a legacy SMB1 server, before any traffic. */
KORVI_EXPORT NTSTATUS cli_qfileinfo_basic(struct cli_state *cli, uint16_t fnum, uint16_t *pattr, off_t *size,
                                          struct timespec *create_time, struct timespec *access_time,
                                          struct timespec *write_time, struct timespec *change_time,
                                          uint64_t *ino) KORVI_NOEXCEPT;
/* *name is allocated on mem_ctx. */
KORVI_EXPORT NTSTATUS cli_qfilename(struct cli_state *cli, uint16_t fnum, HPOOL_CTX *mem_ctx,
                                    char **name) KORVI_NOEXCEPT;
/* SMB1: the basic and the standard query as asked for; the first failure
 * is returned; the index number is always 0. */
KORVI_EXPORT NTSTATUS cli_qpathinfo3(struct cli_state *cli, const char *fname, struct timespec *create_time,
                                     struct timespec *access_time, struct timespec *write_time,
                                     struct timespec *change_time, off_t *size, uint16_t *pattr,
                                     uint64_t *ino) KORVI_NOEXCEPT;
/* attr 0 clears all attributes, 0x80 or 0xFFFF leaves them as they are. */
KORVI_EXPORT NTSTATUS cli_setpathinfo_basic(struct cli_state *cli, const char *fname, time_t create_time,
                                            time_t access_time, time_t write_time, time_t change_time,
                                            uint16_t attr) KORVI_NOEXCEPT;
/* The array and its names go to mem_ctx; on false nothing is left there. */
KORVI_EXPORT bool parse_streams_blob(HPOOL_CTX *mem_ctx, const uint8_t *rdata, size_t data_len,
                                     unsigned int *pnum_streams, struct stream_struct **pstreams) KORVI_NOEXCEPT;

/* ---- SMB2 twins (NT_STATUS_INVALID_PARAMETER below SMB 2.02) ---- */

/* Each twin records its result in cli->raw_status and closes what it
 * opened. cli_smb2_list: NT_STATUS_NO_SUCH_FILE when nothing matched. */
KORVI_EXPORT NTSTATUS cli_smb2_list(struct cli_state *cli, const char *pathname, uint16_t attribute, cli_list_fn fn,
                                    void *private_data) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_qpathinfo_basic(struct cli_state *cli, const char *name, struct stat_ex *sbuf,
                                               uint32_t *attributes) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_qpathinfo_alt_name(struct cli_state *cli, const char *name,
                                                  char alt_name[256]) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_qpathinfo2(struct cli_state *cli, const char *name, struct timespec *create_time,
                                          struct timespec *access_time, struct timespec *write_time,
                                          struct timespec *change_time, off_t *size, uint16_t *pattr,
                                          uint64_t *ino) KORVI_NOEXCEPT;
/* The array and its names are allocated on mem_ctx. */
KORVI_EXPORT NTSTATUS cli_smb2_qpathinfo_streams(struct cli_state *cli, const char *name, HPOOL_CTX *mem_ctx,
                                                 unsigned int *num_streams,
                                                 struct stream_struct **streams) KORVI_NOEXCEPT;
/* *ppsd is allocated on mem_ctx; none when not asked for. */
KORVI_EXPORT NTSTATUS cli_smb2_query_security_descriptor(struct cli_state *cli, uint16_t fnum, uint32_t sec_info,
                                                         HPOOL_CTX *mem_ctx,
                                                         struct security_descriptor **ppsd) KORVI_NOEXCEPT;
/* The descriptor stays the caller's; nothing is kept. */
KORVI_EXPORT NTSTATUS cli_smb2_set_security_descriptor(struct cli_state *cli, uint16_t fnum, uint32_t sec_info,
                                                       const struct security_descriptor *sd) KORVI_NOEXCEPT;
/* Sends FileFsAttributeInformation of the share root; *fs_attr is its
 * attribute word. */
KORVI_EXPORT NTSTATUS cli_smb2_get_fs_attr_info(struct cli_state *cli, uint32_t *fs_attr) KORVI_NOEXCEPT;

/* ---- file-system information, UNIX extensions, SMB1 encryption ---- */

/* The version query records the low capability word in
 * server_posix_capabilities; a successful capability set records what it
 * sent in requested_posix_capabilities (a failed one changes nothing).
 * Send halves return none when the request cannot be made.
 * SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_unix_extensions_version_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_unix_extensions_version_recv(struct kloop_req *req, uint16_t *pmajor, uint16_t *pminor,
                                                       uint32_t *pcaplow, uint32_t *pcaphigh) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_unix_extensions_version(struct cli_state *cli, uint16_t *pmajor, uint16_t *pminor,
                                                  uint32_t *pcaplow, uint32_t *pcaphigh) KORVI_NOEXCEPT;
/* SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_set_unix_extensions_capabilities_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                         struct cli_state *cli, uint16_t major,
                                                                         uint16_t minor, uint32_t caplow,
                                                                         uint32_t caphigh) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_set_unix_extensions_capabilities_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_set_unix_extensions_capabilities(struct cli_state *cli, uint16_t major, uint16_t minor,
                                                           uint32_t caplow, uint32_t caphigh) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking
 * cli_get_fs_attr_info there. */
KORVI_EXPORT struct kloop_req *cli_get_fs_attr_info_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                         struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_get_fs_attr_info_recv(struct kloop_req *req, uint32_t *fs_attr) KORVI_NOEXCEPT;
/* Dispatches to cli_smb2_get_fs_attr_info from SMB 2.02 on. */
KORVI_EXPORT NTSTATUS cli_get_fs_attr_info(struct cli_state *cli, uint32_t *fs_attr) KORVI_NOEXCEPT;
/* *volume_name is allocated on mem_ctx; serial and date may be none. */
KORVI_EXPORT NTSTATUS cli_get_fs_volume_info(struct cli_state *cli, HPOOL_CTX *mem_ctx, char **volume_name,
                                             uint32_t *pserial_number, time_t *pdate) KORVI_NOEXCEPT;
/* Every output may be none. */
KORVI_EXPORT NTSTATUS cli_get_fs_full_size_info(struct cli_state *cli, uint64_t *total_allocation_units,
                                                uint64_t *caller_allocation_units, uint64_t *actual_allocation_units,
                                                uint64_t *sectors_per_allocation_unit,
                                                uint64_t *bytes_per_sector) KORVI_NOEXCEPT;
/* Every output may be none; nothing is allocated. */
KORVI_EXPORT NTSTATUS cli_get_posix_fs_info(struct cli_state *cli, uint32_t *optimal_transfer_size,
                                            uint32_t *block_size, uint64_t *total_blocks, uint64_t *blocks_available,
                                            uint64_t *user_blocks_available, uint64_t *total_file_nodes,
                                            uint64_t *free_file_nodes, uint64_t *fs_identifier) KORVI_NOEXCEPT;
/* On success the transport owns the sealing state; on failure the
 * connection's encryption is unchanged. Passwords are never logged. */
KORVI_EXPORT NTSTATUS cli_raw_ntlm_smb_encryption_start(struct cli_state *cli, const char *user, const char *pass,
                                                        const char *domain) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_gss_smb_encryption_start(struct cli_state *cli) KORVI_NOEXCEPT;
/* NT_STATUS_NOT_SUPPORTED without the UNIX capability (nothing sent),
 * NT_STATUS_UNKNOWN_REVISION when the version query fails,
 * NT_STATUS_UNSUPPORTED_COMPRESSION without transport encryption. */
KORVI_EXPORT NTSTATUS cli_force_encryption(struct cli_state *cli, const char *username, const char *password,
                                           const char *domain) KORVI_NOEXCEPT;

/* ---- security descriptors and quotas ---- */

enum SMB_QUOTA_TYPE {
	SMB_INVALID_QUOTA_TYPE = -1,
	SMB_USER_FS_QUOTA_TYPE = 1,
	SMB_USER_QUOTA_TYPE = 2
};

typedef struct _SMB_NTQUOTA_STRUCT {
	enum SMB_QUOTA_TYPE qtype;
	uint64_t usedspace;
	uint64_t softlim;
	uint64_t hardlim;
	uint32_t qflags;
	struct dom_sid sid;
} SMB_NTQUOTA_STRUCT;

typedef struct _SMB_NTQUOTA_LIST {
	struct _SMB_NTQUOTA_LIST *prev, *next;
	HPOOL_CTX *mem_ctx;
	uint32_t uid;
	SMB_NTQUOTA_STRUCT *quotas;
} SMB_NTQUOTA_LIST;

/* *sd is allocated on mem_ctx (freed at once when sd is none). */
KORVI_EXPORT NTSTATUS cli_query_security_descriptor(struct cli_state *cli, uint16_t fnum, uint32_t sec_info,
                                                    HPOOL_CTX *mem_ctx, struct security_descriptor **sd) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_query_secdesc(struct cli_state *cli, uint16_t fnum, HPOOL_CTX *mem_ctx,
                                        struct security_descriptor **sd) KORVI_NOEXCEPT;
/* Sets the parts sec_info names; the descriptor stays the caller's.
 * cli_set_secdesc derives sec_info from the parts the descriptor has. */
KORVI_EXPORT NTSTATUS cli_set_security_descriptor(struct cli_state *cli, uint16_t fnum, uint32_t sec_info,
                                                  const struct security_descriptor *sd) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_set_secdesc(struct cli_state *cli, uint16_t fnum,
                                      const struct security_descriptor *sd) KORVI_NOEXCEPT;
/* Opens the volume's quota file; the caller closes *quota_fnum. */
KORVI_EXPORT NTSTATUS cli_get_quota_handle(struct cli_state *cli, uint16_t *quota_fnum) KORVI_NOEXCEPT;
/* The quota operations refuse a NULL connection, record or list with
 * NT_STATUS_INVALID_PARAMETER. */
KORVI_EXPORT NTSTATUS cli_get_user_quota(struct cli_state *cli, int quota_fnum, SMB_NTQUOTA_STRUCT *pqt) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_set_user_quota(struct cli_state *cli, int quota_fnum, SMB_NTQUOTA_STRUCT *pqt) KORVI_NOEXCEPT;
/* *pqt_list receives a list under a new top-level context (free it with
 * free_ntquota_list); a failed walk keeps the entries gathered so far,
 * except after running out of memory, when the list is empty. */
KORVI_EXPORT NTSTATUS cli_list_user_quota(struct cli_state *cli, int quota_fnum,
                                          SMB_NTQUOTA_LIST **pqt_list) KORVI_NOEXCEPT;
/* Frees the whole list and empties *qt_list; an empty list is left alone. */
KORVI_EXPORT void free_ntquota_list(SMB_NTQUOTA_LIST **qt_list) KORVI_NOEXCEPT;
/* The volume quota; the record is the caller's and replaced on success. */
KORVI_EXPORT NTSTATUS cli_get_fs_quota_info(struct cli_state *cli, int quota_fnum,
                                            SMB_NTQUOTA_STRUCT *pqt) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_set_fs_quota_info(struct cli_state *cli, int quota_fnum,
                                            SMB_NTQUOTA_STRUCT *pqt) KORVI_NOEXCEPT;
/* False when the record is short or its SID does not parse; *offset is set
 * whenever 40 bytes are there. */
KORVI_EXPORT bool parse_quota_record(const char *rdata, unsigned int rdata_count, unsigned int *offset,
                                     SMB_NTQUOTA_STRUCT *pqt) KORVI_NOEXCEPT;

/* ---- DFS ---- */

/* ttl_low/ttl_high: the two 16-bit halves of the entry's time to live. */
struct client_dfs_referral {
	uint32_t ttl_low;
	uint32_t ttl_high;
	char *target_path;
};

/* *refs (and its paths) is allocated on ctx; none and 0 on failure. */
KORVI_EXPORT NTSTATUS cli_dfs_get_referral(HPOOL_CTX *ctx, struct cli_state *cli, const char *path,
                                           struct client_dfs_referral **refs, size_t *num_refs,
                                           size_t *consumed) KORVI_NOEXCEPT;
/* *targetpath is allocated on ctx; *targetcli is rootcli or one of the
 * connections of its family (owned by the family). */
KORVI_EXPORT NTSTATUS cli_resolve_path(HPOOL_CTX *ctx, const char *mountpt, const struct user_auth_info *dfs_auth_info,
                                       struct cli_state *rootcli, const char *path, struct cli_state **targetcli,
                                       char **pp_targetpath) KORVI_NOEXCEPT;
/* New server and share on ctx when true. The password is only handed to
 * the encryption start. */
KORVI_EXPORT bool cli_check_msdfs_proxy(HPOOL_CTX *ctx, struct cli_state *cli, const char *sharename,
                                        char **pp_newserver, char **pp_newshare, bool force_encrypt,
                                        const char *username, const char *password, const char *domain) KORVI_NOEXCEPT;
/* *pcli is an existing connection of referring_cli's family or a new one
 * appended to it (freed with the family's head by cli_shutdown; without
 * referring_cli the caller shuts it down). NT_STATUS_INVALID_PARAMETER
 * without auth_info for a connection not yet known. Progress and failures
 * are printed on standard output; passwords never are. */
KORVI_EXPORT NTSTATUS cli_cm_open(HPOOL_CTX *ctx, struct cli_state *referring_cli, const char *server,
                                  const char *share, const struct user_auth_info *auth_info, bool show_hdr,
                                  bool force_encrypt, int max_protocol, int port, int name_type,
                                  struct cli_state **pcli) KORVI_NOEXCEPT;
/* Prints the family from cli on; allocates nothing. */
KORVI_EXPORT void cli_cm_display(struct cli_state *cli) KORVI_NOEXCEPT;
/* Encryption of the current tree: SMB1 UNIX-extension encryption or SMB3
 * session encryption; the failure is printed and returned. */
KORVI_EXPORT NTSTATUS cli_cm_force_encryption(struct cli_state *c, const char *username, const char *password,
                                              const char *domain, const char *sharename) KORVI_NOEXCEPT;

/* ---- messenger and oplocks ---- */

/* Start, text pieces of at most 127 bytes, end; the strings stay the
 * caller's until the request ends. None when the request cannot be made.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and SMB2 has no messenger commands. */
KORVI_EXPORT struct kloop_req *cli_message_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                const char *host, const char *username,
                                                const char *message) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_message_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_message(struct cli_state *cli, const char *host, const char *username,
                                  const char *message) KORVI_NOEXCEPT;
/* msg is not copied and must live until the request ends.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and SMB2 has no messenger commands.
 * The block (after conversion to the DOS character set) goes whole into one request: one longer than 65532 bytes
 * does not fit its 16-bit byte count and ends the request with NT_STATUS_INVALID_PARAMETER, nothing sent. */
KORVI_EXPORT struct kloop_req *cli_message_text_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                     struct cli_state *cli, uint16_t grp, const char *msg,
                                                     int msglen) KORVI_NOEXCEPT;
/* Waits for the server's oplock break without sending anything; the
 * acknowledgement completes once sent (it has no reply).
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and SMB2 oplock breaks are not
 * served by these calls. */
KORVI_EXPORT struct kloop_req *cli_smb_oplock_break_waiter_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                                struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb_oplock_break_waiter_recv(struct kloop_req *req, uint16_t *pfnum,
                                                       uint8_t *plevel) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and SMB2 oplock breaks are not
 * served by these calls. */
KORVI_EXPORT struct kloop_req *cli_oplock_ack_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                   uint16_t fnum, uint8_t level) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_oplock_ack_recv(struct kloop_req *req) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
