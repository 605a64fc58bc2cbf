/* SMB1 transport-level builders for CLOSE, NT_CREATE_ANDX, ECHO, READ_ANDX
 * and WRITE_ANDX. The plain names are blocking twins that run a private
 * event context and refuse with NT_STATUS_INVALID_PARAMETER while the
 * connection has requests in flight.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SMB1CLI_H
#define KORVI_SMB1CLI_H

#include <stdint.h>

#include <korvi/export.h>
#include <korvi/data_blob.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ntstatus.h>
#include <korvi/smbXcli_base.h>

KORVI_BEGIN_DECLS

/* CLOSE of fnum with last_modified in the request (the write time to set; 0 or all ones leave it). send: a request
 * under mem_ctx, NULL when out of memory; recv and the blocking form: the server's status. */
KORVI_EXPORT struct kloop_req *smb1cli_close_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct smbXcli_conn *conn, uint32_t timeout_msec, uint32_t pid,
                                                  struct smbXcli_tcon *tcon, struct smbXcli_session *session,
                                                  uint16_t fnum, uint32_t last_modified) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb1cli_close_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb1cli_close(struct smbXcli_conn *conn, uint32_t timeout_msec, uint32_t pid,
                                    struct smbXcli_tcon *tcon, struct smbXcli_session *session, uint16_t fnum,
                                    uint32_t last_modified) KORVI_NOEXCEPT;

/* NT_CREATE_ANDX of fname with the given fields as the request carries them; recv and the blocking form give the
 * file number in *pfnum with NT_STATUS_OK, else the server's status. NULL from send when out of memory. The
 * access, share access, disposition and option values are named in <korvi/smb_create.h>. */
KORVI_EXPORT struct kloop_req *
smb1cli_ntcreatex_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn, uint32_t timeout_msec,
                       uint32_t pid, struct smbXcli_tcon *tcon, struct smbXcli_session *session, const char *fname,
                       uint32_t CreatFlags, uint32_t RootDirectoryFid, uint32_t DesiredAccess, uint64_t AllocationSize,
                       uint32_t FileAttributes, uint32_t ShareAccess, uint32_t CreateDisposition,
                       uint32_t CreateOptions, uint32_t ImpersonationLevel, uint8_t SecurityFlags) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb1cli_ntcreatex_recv(struct kloop_req *req, uint16_t *pfnum) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb1cli_ntcreatex(struct smbXcli_conn *conn, uint32_t timeout_msec, uint32_t pid,
                                        struct smbXcli_tcon *tcon, struct smbXcli_session *session, const char *fname,
                                        uint32_t CreatFlags, uint32_t RootDirectoryFid, uint32_t DesiredAccess,
                                        uint64_t AllocationSize, uint32_t FileAttributes, uint32_t ShareAccess,
                                        uint32_t CreateDisposition, uint32_t CreateOptions, uint32_t ImpersonationLevel,
                                        uint8_t SecurityFlags, uint16_t *pfnum) KORVI_NOEXCEPT;

/* None when the request cannot be made; data is not copied. */
KORVI_EXPORT struct kloop_req *smb1cli_echo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                 struct smbXcli_conn *conn, uint32_t timeout_msec, uint16_t num_echos,
                                                 DATA_BLOB data) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb1cli_echo_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb1cli_echo(struct smbXcli_conn *conn, uint32_t timeout_msec, uint16_t num_echos,
                                   DATA_BLOB data) KORVI_NOEXCEPT;

/* READ_ANDX of at most size bytes at offset; NULL when out of memory, NT_STATUS_INVALID_PARAMETER_MIX from recv for
 * an offset past 4 GiB without large-file support. */
KORVI_EXPORT struct kloop_req *smb1cli_readx_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct smbXcli_conn *conn, uint32_t timeout_msec, uint32_t pid,
                                                  struct smbXcli_tcon *tcon, struct smbXcli_session *session,
                                                  uint16_t fnum, uint64_t offset, uint32_t size) KORVI_NOEXCEPT;
/* *rcvbuf points into the reply, valid until req is freed; also set with
 * STATUS_BUFFER_OVERFLOW. */
KORVI_EXPORT NTSTATUS smb1cli_readx_recv(struct kloop_req *req, uint32_t *received, uint8_t **rcvbuf) KORVI_NOEXCEPT;

/* buf is not copied and must stay unchanged until the request finishes. */
KORVI_EXPORT struct kloop_req *smb1cli_writex_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                   struct smbXcli_conn *conn, uint32_t timeout_msec, uint32_t pid,
                                                   struct smbXcli_tcon *tcon, struct smbXcli_session *session,
                                                   uint16_t fnum, uint16_t mode, const uint8_t *buf, uint64_t offset,
                                                   uint32_t size) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb1cli_writex_recv(struct kloop_req *req, uint32_t *pwritten, uint32_t *pvwv2) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb1cli_writex(struct smbXcli_conn *conn, uint32_t timeout_msec, uint32_t pid,
                                     struct smbXcli_tcon *tcon, struct smbXcli_session *session, uint16_t fnum,
                                     uint16_t mode, const uint8_t *buf, uint64_t offset, uint32_t size,
                                     uint32_t *pwritten, uint32_t *pvwv2) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
