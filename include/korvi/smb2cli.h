/* SMB2 command builders: each _send builds its request body and submits it
 * through the SMB2 request engine, each _recv checks the reply; the plain
 * names are blocking twins that run a private event context and refuse
 * while the connection has requests in flight.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_SMB2CLI_H
#define KORVI_SMB2CLI_H

#include <stdbool.h>
#include <stdint.h>

#include <korvi/export.h>
#include <korvi/data_blob.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ntstatus.h>
#include <korvi/smbXcli_base.h>
#include <korvi/smb2_create_blob.h>
#include <korvi/util_time.h>

KORVI_BEGIN_DECLS

struct cli_create_results {
	uint8_t oplock_level;
	uint32_t create_action;
	NTTIME creation_time;
	NTTIME last_access_time;
	NTTIME last_write_time;
	NTTIME change_time;
	uint64_t allocation_size;
	uint64_t end_of_file;
	uint32_t file_attributes;
};

/* ---- CREATE, CLOSE, FLUSH, ECHO ---- */

/* CREATE of filename with the given fields and create contexts: send gives a request under mem_ctx (NULL when out of
 * memory); recv and the blocking form give the handle and the reply's fields with NT_STATUS_OK, else the server's
 * status. The impersonation, access, share access, disposition and option values are named in
 * <korvi/smb_create.h>. */
KORVI_EXPORT struct kloop_req *
smb2cli_create_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn, uint32_t timeout_msec,
                    struct smbXcli_session *session, struct smbXcli_tcon *tcon, const char *filename,
                    uint8_t oplock_level, uint32_t impersonation_level, uint32_t desired_access,
                    uint32_t file_attributes, uint32_t share_access, uint32_t create_disposition,
                    uint32_t create_options, struct smb2_create_blobs *blobs) KORVI_NOEXCEPT;
/* The returned contexts move to mem_ctx; on failure no output is written. */
KORVI_EXPORT NTSTATUS smb2cli_create_recv(struct kloop_req *req, uint64_t *fid_persistent, uint64_t *fid_volatile,
                                          struct cli_create_results *cr, HPOOL_CTX *mem_ctx,
                                          struct smb2_create_blobs *ret_blobs) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_create(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                                     struct smbXcli_tcon *tcon, const char *filename, uint8_t oplock_level,
                                     uint32_t impersonation_level, uint32_t desired_access, uint32_t file_attributes,
                                     uint32_t share_access, uint32_t create_disposition, uint32_t create_options,
                                     struct smb2_create_blobs *blobs, uint64_t *fid_persistent, uint64_t *fid_volatile,
                                     struct cli_create_results *cr, HPOOL_CTX *mem_ctx,
                                     struct smb2_create_blobs *ret_blobs) KORVI_NOEXCEPT;

/* CLOSE of the handle with flags as the request carries them. send: a request under
 * mem_ctx, NULL when out of memory; recv and the blocking form: the server's status. */
KORVI_EXPORT struct kloop_req *smb2cli_close_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct smbXcli_conn *conn, uint32_t timeout_msec,
                                                  struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                                  uint16_t flags, uint64_t fid_persistent,
                                                  uint64_t fid_volatile) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_close_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_close(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                                    struct smbXcli_tcon *tcon, uint16_t flags, uint64_t fid_persistent,
                                    uint64_t fid_volatile) KORVI_NOEXCEPT;

/* FLUSH of the handle; send, recv and the blocking form as for CLOSE. */
KORVI_EXPORT struct kloop_req *smb2cli_flush_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct smbXcli_conn *conn, uint32_t timeout_msec,
                                                  struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                                  uint64_t fid_persistent, uint64_t fid_volatile) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_flush_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_flush(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                                    struct smbXcli_tcon *tcon, uint64_t fid_persistent,
                                    uint64_t fid_volatile) KORVI_NOEXCEPT;

/* ECHO on the connection; send, recv and the blocking form as for CLOSE. */
KORVI_EXPORT struct kloop_req *smb2cli_echo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                 struct smbXcli_conn *conn, uint32_t timeout_msec) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_echo_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_echo(struct smbXcli_conn *conn, uint32_t timeout_msec) KORVI_NOEXCEPT;

/* ---- READ, WRITE ---- */

/* READ of at most length bytes at offset (minimum_count and remaining_bytes as the request carries them). send: a
 * request under mem_ctx, NULL when out of memory. */
KORVI_EXPORT struct kloop_req *smb2cli_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                 struct smbXcli_conn *conn, uint32_t timeout_msec,
                                                 struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                                 uint32_t length, uint64_t offset, uint64_t fid_persistent,
                                                 uint64_t fid_volatile, uint64_t minimum_count,
                                                 uint64_t remaining_bytes) KORVI_NOEXCEPT;
/* *data points into the reply buffer, which moves to mem_ctx; also set with
 * STATUS_BUFFER_OVERFLOW. None and 0 on failure. */
KORVI_EXPORT NTSTATUS smb2cli_read_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **data,
                                        uint32_t *data_length) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_read(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                                   struct smbXcli_tcon *tcon, uint32_t length, uint64_t offset, uint64_t fid_persistent,
                                   uint64_t fid_volatile, uint64_t minimum_count, uint64_t remaining_bytes,
                                   HPOOL_CTX *mem_ctx, uint8_t **data, uint32_t *data_length) KORVI_NOEXCEPT;

/* data is sent from the caller's buffer and must stay unchanged until the
 * request has finished. */
KORVI_EXPORT struct kloop_req *smb2cli_write_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct smbXcli_conn *conn, uint32_t timeout_msec,
                                                  struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                                  uint32_t length, uint64_t offset, uint64_t fid_persistent,
                                                  uint64_t fid_volatile, uint32_t remaining_bytes, uint32_t flags,
                                                  const uint8_t *data) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_write_recv(struct kloop_req *req, uint32_t *written) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_write(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                                    struct smbXcli_tcon *tcon, uint32_t length, uint64_t offset,
                                    uint64_t fid_persistent, uint64_t fid_volatile, uint32_t remaining_bytes,
                                    uint32_t flags, const uint8_t *data, uint32_t *written) KORVI_NOEXCEPT;

/* ---- IOCTL ---- */

/* IOCTL in_ctl_code on the handle with the input buffer as given (the max lengths bound the reply). send: a request
 * under mem_ctx, NULL when out of memory. */
KORVI_EXPORT struct kloop_req *smb2cli_ioctl_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct smbXcli_conn *conn, uint32_t timeout_msec,
                                                  struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                                  uint64_t in_fid_persistent, uint64_t in_fid_volatile,
                                                  uint32_t in_ctl_code, uint32_t in_max_input_length,
                                                  const DATA_BLOB *in_input_buffer, uint32_t in_max_output_length,
                                                  const DATA_BLOB *in_output_buffer, uint32_t in_flags) KORVI_NOEXCEPT;
/* The out blobs point into the reply, which moves to mem_ctx. */
KORVI_EXPORT NTSTATUS smb2cli_ioctl_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, DATA_BLOB *out_input_buffer,
                                         DATA_BLOB *out_output_buffer) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_ioctl(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                                    struct smbXcli_tcon *tcon, uint64_t in_fid_persistent, uint64_t in_fid_volatile,
                                    uint32_t in_ctl_code, uint32_t in_max_input_length,
                                    const DATA_BLOB *in_input_buffer, uint32_t in_max_output_length,
                                    const DATA_BLOB *in_output_buffer, uint32_t in_flags, HPOOL_CTX *mem_ctx,
                                    DATA_BLOB *out_input_buffer, DATA_BLOB *out_output_buffer) KORVI_NOEXCEPT;

/* ---- QUERY_DIRECTORY, QUERY_INFO, SET_INFO ---- */

/* QUERY_DIRECTORY of the handle for mask at the given level. send: a request under mem_ctx, NULL when out of memory. */
KORVI_EXPORT struct kloop_req *smb2cli_query_directory_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                            struct smbXcli_conn *conn, uint32_t timeout_msec,
                                                            struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                                            uint8_t level, uint8_t flags, uint32_t file_index,
                                                            uint64_t fid_persistent, uint64_t fid_volatile,
                                                            const char *mask, uint32_t outbuf_len) KORVI_NOEXCEPT;
/* *data points into the reply, which moves to mem_ctx; the end of a listing
 * is a failure status passed on unchanged. */
KORVI_EXPORT NTSTATUS smb2cli_query_directory_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **data,
                                                   uint32_t *data_length) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_query_directory(struct smbXcli_conn *conn, uint32_t timeout_msec,
                                              struct smbXcli_session *session, struct smbXcli_tcon *tcon, uint8_t level,
                                              uint8_t flags, uint32_t file_index, uint64_t fid_persistent,
                                              uint64_t fid_volatile, const char *mask, uint32_t outbuf_len,
                                              HPOOL_CTX *mem_ctx, uint8_t **data, uint32_t *data_length) KORVI_NOEXCEPT;

/* QUERY_INFO of the given type and class (input buffer and flags as the request carries them). send: a request under
 * mem_ctx, NULL when out of memory. */
KORVI_EXPORT struct kloop_req *
smb2cli_query_info_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn, uint32_t timeout_msec,
                        struct smbXcli_session *session, struct smbXcli_tcon *tcon, uint8_t in_info_type,
                        uint8_t in_file_info_class, uint32_t in_max_output_length, const DATA_BLOB *in_input_buffer,
                        uint32_t in_additional_info, uint32_t in_flags, uint64_t in_fid_persistent,
                        uint64_t in_fid_volatile) KORVI_NOEXCEPT;
/* The blob points into the reply, which moves to mem_ctx; also set with
 * STATUS_BUFFER_OVERFLOW, empty on failure. */
KORVI_EXPORT NTSTATUS smb2cli_query_info_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                              DATA_BLOB *out_output_buffer) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_query_info(struct smbXcli_conn *conn, uint32_t timeout_msec,
                                         struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                         uint8_t in_info_type, uint8_t in_file_info_class,
                                         uint32_t in_max_output_length, const DATA_BLOB *in_input_buffer,
                                         uint32_t in_additional_info, uint32_t in_flags, uint64_t in_fid_persistent,
                                         uint64_t in_fid_volatile, HPOOL_CTX *mem_ctx,
                                         DATA_BLOB *out_output_buffer) KORVI_NOEXCEPT;

/* SET_INFO of the given type and class with input_buffer. send: a request under mem_ctx, NULL when out of memory;
 * recv and the blocking form: the server's status. */
KORVI_EXPORT struct kloop_req *
smb2cli_set_info_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn, uint32_t timeout_msec,
                      struct smbXcli_session *session, struct smbXcli_tcon *tcon, uint8_t in_info_type,
                      uint8_t in_file_info_class, const DATA_BLOB *in_input_buffer, uint32_t in_additional_info,
                      uint64_t in_fid_persistent, uint64_t in_fid_volatile) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_set_info_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_set_info(struct smbXcli_conn *conn, uint32_t timeout_msec,
                                       struct smbXcli_session *session, struct smbXcli_tcon *tcon, uint8_t in_info_type,
                                       uint8_t in_file_info_class, const DATA_BLOB *in_input_buffer,
                                       uint32_t in_additional_info, uint64_t in_fid_persistent,
                                       uint64_t in_fid_volatile) KORVI_NOEXCEPT;

/* ---- SESSION_SETUP, LOGOFF, TREE_CONNECT, TREE_DISCONNECT ---- */

/* One SESSION_SETUP leg carrying the security buffer; the session records what the reply says. send: a request under
 * mem_ctx, NULL when out of memory. */
KORVI_EXPORT struct kloop_req *smb2cli_session_setup_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                          struct smbXcli_conn *conn, uint32_t timeout_msec,
                                                          struct smbXcli_session *session, uint8_t in_flags,
                                                          uint32_t in_capabilities, uint32_t in_channel,
                                                          uint64_t in_previous_session_id,
                                                          const DATA_BLOB *in_security_buffer) KORVI_NOEXCEPT;
/* On success the reply ranges move to mem_ctx and the token points into
 * them; NT_STATUS_OK or NT_STATUS_MORE_PROCESSING_REQUIRED. */
KORVI_EXPORT NTSTATUS smb2cli_session_setup_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct iovec **recv_iov,
                                                 DATA_BLOB *out_security_buffer) KORVI_NOEXCEPT;

/* LOGOFF of the session; send, recv and the blocking form as for CLOSE. */
KORVI_EXPORT struct kloop_req *smb2cli_logoff_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                   struct smbXcli_conn *conn, uint32_t timeout_msec,
                                                   struct smbXcli_session *session) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_logoff_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_logoff(struct smbXcli_conn *conn, uint32_t timeout_msec,
                                     struct smbXcli_session *session) KORVI_NOEXCEPT;

/* TREE_CONNECT to the share named by unc; on success the tree records the reply's id, type, flags and capabilities.
 * send: a request under mem_ctx, NULL when out of memory; recv and the blocking form: the server's status. */
KORVI_EXPORT struct kloop_req *smb2cli_tcon_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                 struct smbXcli_conn *conn, uint32_t timeout_msec,
                                                 struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                                 uint16_t flags, const char *unc) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_tcon_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_tcon(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                                   struct smbXcli_tcon *tcon, uint16_t flags, const char *unc) KORVI_NOEXCEPT;

/* TREE_DISCONNECT of the tree; send, recv and the blocking form as for CLOSE. */
KORVI_EXPORT struct kloop_req *smb2cli_tdis_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                 struct smbXcli_conn *conn, uint32_t timeout_msec,
                                                 struct smbXcli_session *session,
                                                 struct smbXcli_tcon *tcon) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_tdis_recv(struct kloop_req *req) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS smb2cli_tdis(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                                   struct smbXcli_tcon *tcon) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
