/* File operations of the connection layer: SMB2 file numbers and the SMB2
 * twins of the file calls, open/create/close, reading and writing with
 * pipelines, the name space, attributes and disk space, extended
 * attributes, byte-range locks, server-side copy, symbolic links through
 * reparse points, the UNIX extensions and change notification.
 *
 * A file is named by a 16-bit file number (fnum): the server's FID on SMB1,
 * a number from 1 to 65534 mapped to the SMB2 file id on SMB2. Blocking
 * calls refuse with NT_STATUS_INVALID_PARAMETER while the connection has
 * asynchronous calls outstanding and run a private event context; they go
 * to their SMB2 twin (cli_smb2_*) from SMB 2.02 on. Results are hpool
 * chunks on the memory context the caller passes.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_CLI_FILE_H
#define KORVI_CLI_FILE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <korvi/export.h>
#include <korvi/data_blob.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/libsmb.h>
#include <korvi/ntstatus.h>
#include <korvi/platform_misc.h>
#include <korvi/platform_sys.h>
#include <korvi/smb2cli.h>

KORVI_BEGIN_DECLS

struct security_descriptor;

/* ---- SMB2 file numbers, create and close ---- */

/* The SMB2 file id behind a file number, as the CREATE reply carries it. */
struct smb2_hnd {
	uint64_t fid_persistent;
	uint64_t fid_volatile;
};

/* Request on mem_ctx, never none unless out of memory; failures (dialect
 * below SMB 2.02 included) are posted, never reported synchronously.
 * SMB 2.02 and later only: on SMB1 it ends with NT_STATUS_INVALID_PARAMETER; cli_ntcreate_send serves both. */
KORVI_EXPORT struct kloop_req *
cli_smb2_create_fnum_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, const char *fname,
                          uint32_t create_flags, uint32_t desired_access, uint32_t file_attributes,
                          uint32_t share_access, uint32_t create_disposition, uint32_t create_options) KORVI_NOEXCEPT;
/* Outputs optional, written only on success; the status also goes to cli->raw_status. */
KORVI_EXPORT NTSTATUS cli_smb2_create_fnum_recv(struct kloop_req *req, uint16_t *pfnum,
                                                struct cli_create_results *cr) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_create_fnum(struct cli_state *cli, const char *fname, uint32_t create_flags,
                                           uint32_t desired_access, uint32_t file_attributes, uint32_t share_access,
                                           uint32_t create_disposition, uint32_t create_options, uint16_t *pfnum,
                                           struct cli_create_results *cr) KORVI_NOEXCEPT;
/* The number is released only when the server closed the handle.
 * SMB 2.02 and later only: on SMB1 it ends with NT_STATUS_INVALID_PARAMETER; cli_close_send there. */
KORVI_EXPORT struct kloop_req *cli_smb2_close_fnum_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                        struct cli_state *cli, uint16_t fnum) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_close_fnum_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_close_fnum(struct cli_state *cli, uint16_t fnum) KORVI_NOEXCEPT;
/* *ph is the table's own record (owned by cli, never a copy);
 * NT_STATUS_INVALID_PARAMETER before any SMB2 create, NT_STATUS_INVALID_HANDLE
 * for a number not handed out. */
KORVI_EXPORT NTSTATUS map_fnum_to_smb2_handle(struct cli_state *cli, uint16_t fnum,
                                              struct smb2_hnd **ph) KORVI_NOEXCEPT;
/* mkdir: a create and a close. rmdir and unlink open the name without
 * delete-on-close, refuse the wrong kind of object (and rmdir a directory
 * that lists entries), then set FileDispositionInformation and close: some
 * servers delete whole trees for a delete-on-close directory. The first
 * failure is returned. */
KORVI_EXPORT NTSTATUS cli_smb2_mkdir(struct cli_state *cli, const char *dname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_rmdir(struct cli_state *cli, const char *dname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_unlink(struct cli_state *cli, const char *fname) KORVI_NOEXCEPT;
/* Never replaces an existing destination. */
KORVI_EXPORT NTSTATUS cli_smb2_rename(struct cli_state *cli, const char *fname_src,
                                      const char *fname_dst) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_ftruncate(struct cli_state *cli, uint16_t fnum, uint64_t newsize) KORVI_NOEXCEPT;
/* blob is the SET_INFO payload, sent as given. */
KORVI_EXPORT NTSTATUS cli_smb2_setpathinfo(struct cli_state *cli, const char *name, uint8_t info_type,
                                           uint8_t info_class, const DATA_BLOB *blob) KORVI_NOEXCEPT;

/* ---- SMB2 attribute, disk-space and extended-attribute twins ---- */

/* Outputs optional and written only on success; a reply shorter than 96
 * bytes is NT_STATUS_INVALID_NETWORK_RESPONSE. */
KORVI_EXPORT NTSTATUS cli_smb2_qfileinfo_basic(struct cli_state *cli, uint16_t fnum, uint16_t *mode, off_t *size,
                                               struct timespec *create_time, struct timespec *access_time,
                                               struct timespec *write_time, struct timespec *change_time,
                                               uint64_t *ino) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_getattrE(struct cli_state *cli, uint16_t fnum, uint16_t *attr, off_t *size,
                                        time_t *change_time, time_t *access_time, time_t *write_time) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_getatr(struct cli_state *cli, const char *name, uint16_t *attr, off_t *size,
                                      time_t *write_time) KORVI_NOEXCEPT;
/* attr 0 clears every attribute, 0x80 leaves them; mtime 0 leaves the time. */
KORVI_EXPORT NTSTATUS cli_smb2_setatr(struct cli_state *cli, const char *name, uint16_t attr,
                                      time_t mtime) KORVI_NOEXCEPT;
/* A time of 0 is left unchanged. */
KORVI_EXPORT NTSTATUS cli_smb2_setattrE(struct cli_state *cli, uint16_t fnum, time_t change_time, time_t access_time,
                                        time_t write_time) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_dskattr(struct cli_state *cli, const char *path, uint64_t *bsize, uint64_t *total,
                                       uint64_t *avail) KORVI_NOEXCEPT;
/* Names longer than 254 bytes and values longer than 0xFFFF bytes are
 * refused with NT_STATUS_INVALID_PARAMETER before anything is sent. */
KORVI_EXPORT NTSTATUS cli_smb2_set_ea_fnum(struct cli_state *cli, uint16_t fnum, const char *ea_name,
                                           const char *ea_val, size_t ea_len) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_set_ea_path(struct cli_state *cli, const char *name, const char *ea_name,
                                           const char *ea_val, size_t ea_len) KORVI_NOEXCEPT;
/* The array and its strings on ctx; both outputs cleared first and left
 * cleared on failure. */
KORVI_EXPORT NTSTATUS cli_smb2_get_ea_list_path(struct cli_state *cli, const char *name, HPOOL_CTX *ctx,
                                                size_t *pnum_eas, struct ea_struct **pea_list) KORVI_NOEXCEPT;

/* ---- attributes, information queries and disk space (SMB1, with SMB2 twins) ---- */

/* The _send calls return a request on mem_ctx (none only when out of
 * memory; other failures are posted); _recv outputs are optional unless
 * said and written only on success; SMB1 times are converted with the
 * server's zone offset. The blocking forms go to cli_smb2_* on SMB2. */
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_getattrE, which
 * goes to cli_smb2_getattrE there. */
KORVI_EXPORT struct kloop_req *cli_getattrE_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                 uint16_t fnum) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_getattrE_recv(struct kloop_req *req, uint16_t *attr, off_t *size, time_t *change_time,
                                        time_t *access_time, time_t *write_time) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_getattrE(struct cli_state *cli, uint16_t fnum, uint16_t *attr, off_t *size,
                                   time_t *change_time, time_t *access_time, time_t *write_time) KORVI_NOEXCEPT;
/* Over SMB1 the size has 32 bits.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_getatr, which
 * goes to cli_smb2_getatr there. */
KORVI_EXPORT struct kloop_req *cli_getatr_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                               const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_getatr_recv(struct kloop_req *req, uint16_t *attr, off_t *size,
                                      time_t *write_time) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_getatr(struct cli_state *cli, const char *fname, uint16_t *attr, off_t *size,
                                 time_t *write_time) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_setattrE there. */
KORVI_EXPORT struct kloop_req *cli_setattrE_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                 uint16_t fnum, time_t change_time, time_t access_time,
                                                 time_t write_time) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_setattrE_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_setattrE(struct cli_state *cli, uint16_t fnum, time_t change_time, time_t access_time,
                                   time_t write_time) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_setatr there. */
KORVI_EXPORT struct kloop_req *cli_setatr_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                               const char *fname, uint16_t attr, time_t mtime) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_setatr_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_setatr(struct cli_state *cli, const char *fname, uint16_t attr, time_t mtime) KORVI_NOEXCEPT;
/* data is copied into the request.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking
 * cli_setpathinfo_basic there. */
KORVI_EXPORT struct kloop_req *cli_setpathinfo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                    uint16_t level, const char *path, const uint8_t *data,
                                                    size_t data_len) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_setpathinfo_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_setpathinfo(struct cli_state *cli, uint16_t level, const char *path, const uint8_t *data,
                                      size_t data_len) KORVI_NOEXCEPT;
/* The reply data moves onto mem_ctx (freed when rdata is none); less than
 * min_rdata bytes is NT_STATUS_INVALID_NETWORK_RESPONSE.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking
 * cli_qpathinfo_basic, cli_qpathinfo2 or cli_qpathinfo3 (<korvi/cli_list.h>) there. */
KORVI_EXPORT struct kloop_req *cli_qpathinfo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                  const char *fname, uint16_t level, uint32_t min_rdata,
                                                  uint32_t max_rdata) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_qpathinfo_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **rdata,
                                         uint32_t *num_rdata) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_qpathinfo(HPOOL_CTX *mem_ctx, struct cli_state *cli, const char *fname, uint16_t level,
                                    uint32_t min_rdata, uint32_t max_rdata, uint8_t **rdata,
                                    uint32_t *num_rdata) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_qfileinfo_basic
 * (<korvi/cli_list.h>) there. */
KORVI_EXPORT struct kloop_req *cli_qfileinfo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                  uint16_t fnum, uint16_t level, uint32_t min_rdata,
                                                  uint32_t max_rdata) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_qfileinfo_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint16_t *recv_flags2,
                                         uint8_t **rdata, uint32_t *num_rdata) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_qfileinfo(HPOOL_CTX *mem_ctx, struct cli_state *cli, uint16_t fnum, uint16_t level,
                                    uint32_t min_rdata, uint32_t max_rdata, uint16_t *recv_flags2, uint8_t **rdata,
                                    uint32_t *num_rdata) KORVI_NOEXCEPT;
/* All three outputs required.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_disk_size
 * there. */
KORVI_EXPORT struct kloop_req *cli_dskattr_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                struct cli_state *cli) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_dskattr_recv(struct kloop_req *req, int *bsize, int *total, int *avail) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_dskattr(struct cli_state *cli, int *bsize, int *total, int *avail) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_disk_size(struct cli_state *cli, const char *path, uint64_t *bsize, uint64_t *total,
                                    uint64_t *avail) KORVI_NOEXCEPT;
/* *blob is always left empty (the reply's data is not returned). */
KORVI_EXPORT NTSTATUS cli_raw_ioctl(struct cli_state *cli, uint16_t fnum, uint32_t code,
                                    DATA_BLOB *blob) KORVI_NOEXCEPT;

/* ---- extended attributes ---- */

/* The name is sent as given (at most 255 bytes, a value at most 0xFFFF
 * bytes, else NT_STATUS_INVALID_PARAMETER); an empty name with an empty
 * value sends an empty list. */
KORVI_EXPORT NTSTATUS cli_set_ea_path(struct cli_state *cli, const char *path, const char *ea_name, const char *ea_val,
                                      size_t ea_len) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_set_ea_fnum(struct cli_state *cli, uint16_t fnum, const char *ea_name, const char *ea_val,
                                      size_t ea_len) KORVI_NOEXCEPT;
/* The array, its names and values (each value followed by an uncounted
 * zero byte) on mem_ctx; no EAs gives a count of 0 and no array; a
 * malformed list is NT_STATUS_INVALID_NETWORK_RESPONSE.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking
 * cli_get_ea_list_path there. */
KORVI_EXPORT struct kloop_req *cli_get_ea_list_path_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                         struct cli_state *cli, const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_get_ea_list_path_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, size_t *pnum_eas,
                                                struct ea_struct **peas) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_get_ea_list_path(struct cli_state *cli, const char *path, HPOOL_CTX *ctx, size_t *pnum_eas,
                                           struct ea_struct **pea_list) KORVI_NOEXCEPT;

/* ---- opening, creating and closing ---- */

/* Chooses SMB1 NT_CREATE_ANDX or the SMB2 create itself; cancelling the
 * request cancels the create. Outputs optional, written only on success.
 * DesiredAccess, ShareAccess, CreateDisposition and CreateOptions, here and
 * in cli_smb2_create_fnum and cli_nttrans_create, take the values that
 * <korvi/smb_create.h> names: FILE_GENERIC_READ, FILE_SHARE_READ,
 * FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, ...
 * Every dialect: from SMB 2.02 on it goes to cli_smb2_create_fnum_send. */
KORVI_EXPORT struct kloop_req *cli_ntcreate_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                 const char *fname, uint32_t CreatFlags, uint32_t DesiredAccess,
                                                 uint32_t FileAttributes, uint32_t ShareAccess,
                                                 uint32_t CreateDisposition, uint32_t CreateOptions,
                                                 uint8_t SecurityFlags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_ntcreate_recv(struct kloop_req *req, uint16_t *pfnum,
                                        struct cli_create_results *cr) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_ntcreate(struct cli_state *cli, const char *fname, uint32_t CreatFlags,
                                   uint32_t DesiredAccess, uint32_t FileAttributes, uint32_t ShareAccess,
                                   uint32_t CreateDisposition, uint32_t CreateOptions, uint8_t SecurityFlags,
                                   uint16_t *pfnum, struct cli_create_results *cr) KORVI_NOEXCEPT;
/* SMB1 only. EAs are not sent: a non-zero count is NT_STATUS_NOT_IMPLEMENTED.
 * *fnum required, cr optional.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use cli_ntcreate_send (the
 * descriptor set afterwards with cli_set_security_descriptor) there. */
KORVI_EXPORT struct kloop_req *
cli_nttrans_create_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, const char *fname,
                        uint32_t CreatFlags, uint32_t DesiredAccess, uint32_t FileAttributes, uint32_t ShareAccess,
                        uint32_t CreateDisposition, uint32_t CreateOptions, uint8_t SecurityFlags,
                        struct security_descriptor *secdesc, struct ea_struct *eas, int num_eas) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_nttrans_create_recv(struct kloop_req *req, uint16_t *fnum,
                                              struct cli_create_results *cr) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_nttrans_create(struct cli_state *cli, const char *fname, uint32_t CreatFlags,
                                         uint32_t DesiredAccess, uint32_t FileAttributes, uint32_t ShareAccess,
                                         uint32_t CreateDisposition, uint32_t CreateOptions, uint8_t SecurityFlags,
                                         struct security_descriptor *secdesc, struct ea_struct *eas, int num_eas,
                                         uint16_t *pfid, struct cli_create_results *cr) KORVI_NOEXCEPT;
/* The request and, in *psmbreq, its unsubmitted SMB1 sub-request for a
 * chain; none when the sub-request cannot be built. SMB1 only. */
KORVI_EXPORT struct kloop_req *cli_openx_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                const char *fname, int flags, int share_mode,
                                                struct kloop_req **psmbreq) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use cli_ntcreate_send or the
 * blocking cli_open there. */
KORVI_EXPORT struct kloop_req *cli_openx_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                              const char *fname, int flags, int share_mode) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_openx_recv(struct kloop_req *req, uint16_t *pfnum) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_openx(struct cli_state *cli, const char *fname, int flags, int share_mode,
                                uint16_t *pfnum) KORVI_NOEXCEPT;
/* POSIX open flags and a DOS share mode through the NT create; on SMB1 it
 * falls back to OPEN_ANDX, on SMB2 never (the create's error is returned).
 * A directory opened anyway is closed: NT_STATUS_FILE_IS_A_DIRECTORY. */
KORVI_EXPORT NTSTATUS cli_open(struct cli_state *cli, const char *fname, int flags, int share_mode,
                               uint16_t *pfnum) KORVI_NOEXCEPT;
KORVI_EXPORT struct kloop_req *cli_close_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                uint16_t fnum, struct kloop_req **psubreq) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use cli_smb2_close_fnum_send or the
 * blocking cli_close there. */
KORVI_EXPORT struct kloop_req *cli_close_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                              uint16_t fnum) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_close_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_close(struct cli_state *cli, uint16_t fnum) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_ftruncate
 * there. */
KORVI_EXPORT struct kloop_req *cli_ftruncate_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                  uint16_t fnum, uint64_t size) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_ftruncate_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_ftruncate(struct cli_state *cli, uint16_t fnum, uint64_t size) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and SMB2 has no flush call here. */
KORVI_EXPORT struct kloop_req *cli_flush_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                              uint16_t fnum) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_flush_recv(struct kloop_req *req) KORVI_NOEXCEPT;
/* mem_ctx is not used. */
KORVI_EXPORT NTSTATUS cli_flush(HPOOL_CTX *mem_ctx, struct cli_state *cli, uint16_t fnum) KORVI_NOEXCEPT;

/* ---- reading and writing ---- */

/* Receives the data of a pull in file order, never with n 0; anything but
 * NT_STATUS_OK ends the pull with that status. */
typedef NTSTATUS (*cli_pull_sink_fn)(const uint8_t *buf, size_t n, void *priv);
/* Fills at most n bytes of buf and says how many; 0 ends the push. */
typedef size_t (*cli_push_source_fn)(uint8_t *buf, size_t n, void *priv);

/* READ_ANDX: *psmbreq is the unsubmitted SMB1 sub-request to chain (none
 * when the request already failed, posted). The data points into the
 * reply and lives as long as the request. An offset at or above 4 GiB
 * without large-file support is NT_STATUS_INVALID_PARAMETER, nothing sent. */
KORVI_EXPORT struct kloop_req *cli_read_andx_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                    uint16_t fnum, uint64_t offset, uint32_t size,
                                                    struct kloop_req **psmbreq) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use cli_smb2_read_send, or
 * cli_pull_send, which serves both there. */
KORVI_EXPORT struct kloop_req *cli_read_andx_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                  uint16_t fnum, uint64_t offset, uint32_t size) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_read_andx_recv(struct kloop_req *req, uint32_t *received, uint8_t **rcvbuf) KORVI_NOEXCEPT;
/* WRITE_ANDX of at most the connection's largest write; buf is not copied
 * and must live until the request ends. */
KORVI_EXPORT struct kloop_req *cli_write_andx_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                     struct cli_state *cli, uint16_t fnum, uint16_t mode,
                                                     const uint8_t *buf, uint64_t offset, uint32_t size,
                                                     struct kloop_req **reqs_before, int num_reqs_before,
                                                     struct kloop_req **psmbreq) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use cli_smb2_write_send, or
 * cli_push_send, which serves both there. */
KORVI_EXPORT struct kloop_req *cli_write_andx_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                   uint16_t fnum, uint16_t mode, const uint8_t *buf, uint64_t offset,
                                                   uint32_t size) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_write_andx_recv(struct kloop_req *req, uint32_t *pwritten) KORVI_NOEXCEPT;
/* Core WRITE loop for servers without WRITE_ANDX; ranges beyond 4 GiB are
 * NT_STATUS_INVALID_PARAMETER. Without ptotal a short write is
 * NT_STATUS_DISK_FULL. The first error is returned unchanged. */
KORVI_EXPORT NTSTATUS cli_smbwrite(struct cli_state *cli, uint16_t fnum, const char *buf, uint64_t offset, size_t size,
                                   size_t *ptotal) KORVI_NOEXCEPT;
/* The data points into the reply and lives as long as the request.
 * SMB 2.02 and later only: on SMB1 it ends with NT_STATUS_INVALID_PARAMETER; cli_read_andx_send there, or
 * cli_pull_send for both. */
KORVI_EXPORT struct kloop_req *cli_smb2_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                  uint16_t fnum, uint64_t offset, uint32_t size) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_read_recv(struct kloop_req *req, uint32_t *received, uint8_t **rcvbuf) KORVI_NOEXCEPT;
/* SMB 2.02 and later only: on SMB1 it ends with NT_STATUS_INVALID_PARAMETER; cli_write_andx_send there, or
 * cli_push_send for both. */
KORVI_EXPORT struct kloop_req *cli_smb2_write_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                   uint16_t fnum, uint16_t mode, const uint8_t *buf, uint64_t offset,
                                                   uint32_t size) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_write_recv(struct kloop_req *req, uint32_t *pwritten) KORVI_NOEXCEPT;
/* A round that writes nothing ends with NT_STATUS_DISK_FULL.
 * SMB 2.02 and later only: on SMB1 it ends with NT_STATUS_INVALID_PARAMETER; cli_push_send serves both. */
KORVI_EXPORT struct kloop_req *cli_smb2_writeall_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                      struct cli_state *cli, uint16_t fnum, uint16_t mode,
                                                      const uint8_t *buf, uint64_t offset,
                                                      uint32_t size) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_smb2_writeall_recv(struct kloop_req *req, uint32_t *pwritten) KORVI_NOEXCEPT;
/* Writes the whole buffer (at most 4 GiB - 1) or fails; pwritten optional. */
KORVI_EXPORT NTSTATUS cli_writeall(struct cli_state *cli, uint16_t fnum, uint16_t mode, const uint8_t *buf,
                                   uint64_t offset, size_t size, size_t *pwritten) KORVI_NOEXCEPT;
/* Reads [start_offset, start_offset + size) with up to window_size bytes
 * (0: 16 MiB) in flight and hands it to sink in file order; the end of the
 * file ends the pull with success and *received below size.
 * Every dialect. Each request is one chunk: the server's largest read
 * (SMB2) or the largest READ_ANDX the connection allows, rounded down to
 * whole KiB. The window holds window_size / chunk requests, rounded up, at
 * least 1 and at most 256 (and no more than the credits or the multiplex
 * count allow): a window smaller than one chunk still sends a full chunk,
 * one request at a time, and a window above 256 chunks does not grow the
 * pipeline further. Over a round trip of RTT seconds a pull moves at most
 * about window / RTT bytes a second: 16 MiB covers 50 ms links at over
 * 300 MiB/s. */
KORVI_EXPORT struct kloop_req *cli_pull_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                             uint16_t fnum, uint64_t start_offset, uint64_t size, uint32_t window_size,
                                             cli_pull_sink_fn sink, void *priv) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_pull_recv(struct kloop_req *req, uint64_t *received) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_pull(struct cli_state *cli, uint16_t fnum, uint64_t start_offset, uint64_t size,
                               uint32_t window_size, cli_pull_sink_fn sink, void *priv,
                               uint64_t *received) KORVI_NOEXCEPT;
/* *nread below size at the end of the file. */
KORVI_EXPORT NTSTATUS cli_read(struct cli_state *cli, uint16_t fnum, char *buf, uint64_t offset, size_t size,
                               size_t *nread) KORVI_NOEXCEPT;
/* Writes what source gives from start_offset on, many writes in flight; a
 * write that takes nothing ends it with NT_STATUS_DISK_FULL.
 * Every dialect. window_size (0: 16 MiB) and the chunks as for cli_pull,
 * with the server's largest write: a window smaller than one chunk still
 * sends a full chunk, one write at a time. */
KORVI_EXPORT struct kloop_req *cli_push_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                             uint16_t fnum, uint16_t mode, uint64_t start_offset, uint32_t window_size,
                                             cli_push_source_fn source, void *priv) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_push_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_push(struct cli_state *cli, uint16_t fnum, uint16_t mode, uint64_t start_offset,
                               uint32_t window_size, cli_push_source_fn source, void *priv) KORVI_NOEXCEPT;

/* ---- name space ---- */

/* SMB1 requests whose result is their status; the blocking rename,
 * unlink, mkdir and rmdir go to the SMB2 twins (unlink then drops the
 * attribute mask). Names are relative to the share. */
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_rename there. */
KORVI_EXPORT struct kloop_req *cli_rename_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                               const char *fname_src, const char *fname_dst) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_rename_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_rename(struct cli_state *cli, const char *fname_src, const char *fname_dst) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_rename there. */
KORVI_EXPORT struct kloop_req *cli_ntrename_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                 const char *fname_src, const char *fname_dst) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_ntrename_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_ntrename(struct cli_state *cli, const char *fname_src, const char *fname_dst) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there is no hard-link call for
 * SMB2 here. */
KORVI_EXPORT struct kloop_req *cli_nt_hardlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                    const char *fname_src, const char *fname_dst) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_nt_hardlink_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_nt_hardlink(struct cli_state *cli, const char *fname_src,
                                      const char *fname_dst) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_unlink there. */
KORVI_EXPORT struct kloop_req *cli_unlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                               const char *fname, uint16_t mayhave_attrs) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_unlink_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_unlink(struct cli_state *cli, const char *fname, uint16_t mayhave_attrs) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_mkdir there. */
KORVI_EXPORT struct kloop_req *cli_mkdir_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                              const char *dname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_mkdir_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_mkdir(struct cli_state *cli, const char *dname) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_rmdir there. */
KORVI_EXPORT struct kloop_req *cli_rmdir_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                              const char *dname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_rmdir_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_rmdir(struct cli_state *cli, const char *dname) KORVI_NOEXCEPT;
/* flag false cancels an earlier request for deletion.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; open the file with delete-on-close
 * (cli_ntcreate_send, create option 0x1000) instead there. */
KORVI_EXPORT struct kloop_req *cli_nt_delete_on_close_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                           struct cli_state *cli, uint16_t fnum,
                                                           bool flag) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_nt_delete_on_close_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_nt_delete_on_close(struct cli_state *cli, uint16_t fnum, bool flag) KORVI_NOEXCEPT;
/* The _send form sends the path as given; the blocking form strips
 * trailing backslashes (an empty result is the share's root).
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH; use the blocking cli_qpathinfo_basic
 * (<korvi/cli_list.h>) to test a directory there. */
KORVI_EXPORT struct kloop_req *cli_chkpath_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_chkpath_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_chkpath(struct cli_state *cli, const char *path) KORVI_NOEXCEPT;
/* The server-chosen name as a new string on ctx; a byte area under 2
 * bytes is NT_STATUS_DATA_ERROR.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there is no temporary-file call
 * for SMB2 here. */
KORVI_EXPORT struct kloop_req *cli_ctemp_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                              const char *path) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_ctemp_recv(struct kloop_req *req, HPOOL_CTX *ctx, uint16_t *pfnum,
                                     char **outfile) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_ctemp(struct cli_state *cli, HPOOL_CTX *ctx, const char *path, uint16_t *pfnum,
                                char **out_path) KORVI_NOEXCEPT;

/* ---- byte-range locks (SMB1) ---- */

/* Blocking; a non-zero timeout (ms, -1 without limit) stretches the
 * connection's reply time-out for the call and restores it after. */
KORVI_EXPORT NTSTATUS cli_locktype(struct cli_state *cli, uint16_t fnum, uint32_t offset, uint32_t len, int timeout,
                                   uint8_t locktype) KORVI_NOEXCEPT;
/* lock_type 0 is a shared (read) lock, anything else exclusive. The range goes out as given, also one whose end
 * passes 4 GiB; cli_unlock with the same offset and len releases it. */
KORVI_EXPORT NTSTATUS cli_lock32(struct cli_state *cli, uint16_t fnum, uint32_t offset, uint32_t len, int timeout,
                                 int lock_type) KORVI_NOEXCEPT;
/* Without large-file support a range beyond 32 bits is
 * NT_STATUS_NOT_SUPPORTED, nothing sent; it is never cut. */
KORVI_EXPORT NTSTATUS cli_lock64(struct cli_state *cli, uint16_t fnum, uint64_t offset, uint64_t len, int timeout,
                                 int lock_type) KORVI_NOEXCEPT;
/* The 32-bit form: the low 32 bits of offset and len are sent.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there are no byte-range lock
 * calls for SMB2 here. */
KORVI_EXPORT struct kloop_req *cli_unlock_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                               uint16_t fnum, uint64_t offset, uint64_t len) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_unlock_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_unlock(struct cli_state *cli, uint16_t fnum, uint32_t offset, uint32_t len) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there are no byte-range lock
 * calls for SMB2 here. */
KORVI_EXPORT struct kloop_req *cli_unlock64_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                 uint16_t fnum, uint64_t offset, uint64_t len) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_unlock64_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_unlock64(struct cli_state *cli, uint16_t fnum, uint64_t offset, uint64_t len) KORVI_NOEXCEPT;

/* ---- server-side copy ---- */

/* Sees the bytes copied so far after each step; 0 cancels the copy. */
typedef int (*cli_splice_cb_fn)(uint64_t n, void *priv);
/* None when the state, its chunk array or the first request cannot be
 * made; map errors are posted. The connection keeps limits it learns.
 * SMB 2.02 and later only: on SMB1 it ends with NT_STATUS_INVALID_PARAMETER; the blocking cli_splice copies
 * with reads and writes there. */
KORVI_EXPORT struct kloop_req *cli_smb2_splice_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                    uint16_t src_fnum, uint16_t dst_fnum, uint64_t size,
                                                    uint64_t src_offset, uint64_t dst_offset,
                                                    cli_splice_cb_fn splice_cb, void *priv) KORVI_NOEXCEPT;
/* *written (optional) gets what was copied, also on failure. */
KORVI_EXPORT NTSTATUS cli_smb2_splice_recv(struct kloop_req *req, uint64_t *written) KORVI_NOEXCEPT;
/* On one SMB2 connection the server copies; otherwise, or when the server
 * cannot, the data is read and written through the client. A copy that
 * makes no progress fails, never loops. */
KORVI_EXPORT NTSTATUS cli_splice(struct cli_state *srccli, struct cli_state *dstcli, uint16_t src_fnum,
                                 uint16_t dst_fnum, uint64_t size, uint64_t src_offset, uint64_t dst_offset,
                                 uint64_t *written, cli_splice_cb_fn splice_cb, void *priv) KORVI_NOEXCEPT;

/* ---- symbolic links through reparse points (SMB1) ---- */

/* A new buffer on mem_ctx (*pdst) with the substitute name first and the
 * print name (the substitute when none) behind it; false when substitute
 * is none or a conversion or allocation fails. */
KORVI_EXPORT bool symlink_reparse_buffer_marshall(const char *substitute, const char *printname, uint32_t flags,
                                                  HPOOL_CTX *mem_ctx, uint8_t **pdst, size_t *pdstlen) KORVI_NOEXCEPT;
/* Names asked for are new strings on mem_ctx; false for a buffer that
 * does not decode, with nothing left on mem_ctx. */
KORVI_EXPORT bool symlink_reparse_buffer_parse(const uint8_t *src, size_t srclen, HPOOL_CTX *mem_ctx,
                                               char **psubstitute_name, char **pprint_name,
                                               uint32_t *pflags) KORVI_NOEXCEPT;
/* Creates link_path (which must not exist) as a link to target; a link
 * whose reparse point cannot be set is deleted again. SMB2 connections get
 * NT_STATUS_NOT_SUPPORTED, nothing sent.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_NOT_SUPPORTED; there is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_symlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                const char *link_path, const char *target,
                                                uint32_t flags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_symlink_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_symlink(struct cli_state *cli, const char *link_path, const char *target,
                                  uint32_t flags) KORVI_NOEXCEPT;
/* Outputs optional; names on mem_ctx; an undecodable reparse buffer is
 * NT_STATUS_INVALID_NETWORK_RESPONSE. The file is closed in every case.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_NOT_SUPPORTED; there is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_readlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                 const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_readlink_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, char **psubstitute_name,
                                        char **pprint_name, uint32_t *pflags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_readlink(struct cli_state *cli, const char *fname, HPOOL_CTX *mem_ctx,
                                   char **psubstitute_name, char **pprint_name, uint32_t *pflags) KORVI_NOEXCEPT;

/* ---- change notification and shadow-copy data (SMB1) ---- */

/* One reported change: the server's action code and the changed name. */
struct notify_change {
	uint32_t action;
	const char *name;
};

/* Waits without a reply time-out until the server reports changes; while it
 * is outstanding every blocking call on cli refuses.
 * SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and change notification is served on
 * SMB1 only. */
KORVI_EXPORT struct kloop_req *cli_notify_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                               uint16_t fnum, uint32_t buffer_size, uint32_t completion_filter,
                                               bool recursive) KORVI_NOEXCEPT;
/* The array (none for no changes) and its names move onto mem_ctx. A
 * record whose next offset is 0 or reaches the end of the block is the last
 * one (the records before it are the answer); one whose next offset points
 * back into itself, or whose name runs past the block, is
 * NT_STATUS_INVALID_NETWORK_RESPONSE, nothing handed over. */
KORVI_EXPORT NTSTATUS cli_notify_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint32_t *pnum_changes,
                                      struct notify_change **pchanges) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_notify(struct cli_state *cli, uint16_t fnum, uint32_t buffer_size, uint32_t completion_filter,
                                 bool recursive, HPOOL_CTX *mem_ctx, uint32_t *pnum_changes,
                                 struct notify_change **pchanges) KORVI_NOEXCEPT;
/* SMB1 only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_shadow_copy_data_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                         struct cli_state *cli, uint16_t fnum,
                                                         bool get_names) KORVI_NOEXCEPT;
/* The count always; with names asked for, an array of strings on mem_ctx
 * (pnames untouched otherwise). */
KORVI_EXPORT NTSTATUS cli_shadow_copy_data_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, char ***pnames,
                                                int *pnum_names) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_shadow_copy_data(HPOOL_CTX *mem_ctx, struct cli_state *cli, uint16_t fnum, bool get_names,
                                           char ***pnames, int *pnum_names) KORVI_NOEXCEPT;

/* ---- UNIX extension operations (SMB1) ---- */

/* Requests on TRANSACTION2 information levels 0x200-0x20A; a server
 * without the extensions answers with its own status, passed on. The _send
 * calls return none only when out of memory.
 * SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_symlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                      struct cli_state *cli, const char *link_target,
                                                      const char *newname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_symlink_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_symlink(struct cli_state *cli, const char *link_target,
                                        const char *newname) KORVI_NOEXCEPT;
/* SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_hardlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                       struct cli_state *cli, const char *oldname,
                                                       const char *newname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_hardlink_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_hardlink(struct cli_state *cli, const char *oldname,
                                         const char *newname) KORVI_NOEXCEPT;
/* The target into retpath: at most len bytes, terminated when it fits; an
 * unterminated reply or an empty result is NT_STATUS_DATA_ERROR.
 * SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_readlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                       struct cli_state *cli, const char *fname,
                                                       size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_readlink_recv(struct kloop_req *req, struct cli_state *cli, char *retpath,
                                              size_t len) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_readlink(struct cli_state *cli, const char *fname, char *linkpath,
                                         size_t len) KORVI_NOEXCEPT;
/* The ACL blob moves onto mem_ctx; it is neither built nor parsed here.
 * SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_getacl_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                     struct cli_state *cli, const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_getacl_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, size_t *prb_size,
                                            char **retbuf) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_getacl(struct cli_state *cli, const char *fname, HPOOL_CTX *mem_ctx, size_t *prb_size,
                                       char **retbuf) KORVI_NOEXCEPT;
/* The blob is copied into the request.
 * SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_setacl_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                     struct cli_state *cli, const char *fname, const void *acl_buf,
                                                     size_t acl_buf_size) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_setacl_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_setacl(struct cli_state *cli, const char *fname, const void *acl_buf,
                                       size_t acl_buf_size) KORVI_NOEXCEPT;
/* Writes only the fields the UNIX record carries.
 * SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_stat_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                   const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_stat_recv(struct kloop_req *req, struct stat_ex *sbuf) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_stat(struct cli_state *cli, const char *fname, struct stat_ex *sbuf) KORVI_NOEXCEPT;
/* SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_chmod_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                    const char *fname, mode_t mode) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_chmod_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_chmod(struct cli_state *cli, const char *fname, mode_t mode) KORVI_NOEXCEPT;
/* SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_chown_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                    const char *fname, uid_t uid, gid_t gid) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_chown_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_chown(struct cli_state *cli, const char *fname, uid_t uid, gid_t gid) KORVI_NOEXCEPT;
/* SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_open_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                   const char *fname, int flags, mode_t mode) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_open_recv(struct kloop_req *req, uint16_t *pfnum) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_open(struct cli_state *cli, const char *fname, int flags, mode_t mode,
                                     uint16_t *pfnum) KORVI_NOEXCEPT;
/* SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_mkdir_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                    const char *fname, mode_t mode) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_mkdir_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_mkdir(struct cli_state *cli, const char *fname, mode_t mode) KORVI_NOEXCEPT;
/* SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_unlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                     struct cli_state *cli, const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_unlink_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_unlink(struct cli_state *cli, const char *fname) KORVI_NOEXCEPT;
/* SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_rmdir_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                    const char *fname) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_rmdir_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_rmdir(struct cli_state *cli, const char *fname) KORVI_NOEXCEPT;
/* lock_type 0 read, 1 write, 4 unlock; any other builds no request (none
 * returned; the blocking form says NT_STATUS_INVALID_PARAMETER).
 * SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_lock_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                                   uint16_t fnum, uint64_t offset, uint64_t len, bool wait_lock,
                                                   int lock_type) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_lock_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_lock(struct cli_state *cli, uint16_t fnum, uint64_t offset, uint64_t len,
                                     bool wait_lock, int lock_type) KORVI_NOEXCEPT;
/* SMB1 with the UNIX extensions only: on SMB2 and later it ends with NT_STATUS_REVISION_MISMATCH, and there
 * is no other call for it. */
KORVI_EXPORT struct kloop_req *cli_posix_unlock_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                     struct cli_state *cli, uint16_t fnum, uint64_t offset,
                                                     uint64_t len) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_unlock_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS cli_posix_unlock(struct cli_state *cli, uint16_t fnum, uint64_t offset,
                                       uint64_t len) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
