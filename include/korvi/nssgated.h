/* The identity-mapping daemon's records and transports: the fixed request
 * (2096 bytes) and response (3496 bytes) records, each followed on the
 * socket by its extra data; the synchronous transport with its connection
 * contexts; the asynchronous readers and writers on an event context; and
 * the SID and unix-id mapping calls that run over the asynchronous form.
 *
 * Both records travel in host byte order as raw blocks (client and daemon
 * share one machine). Layout of the request:
 *   0x000 length (always 2096)   0x004 cmd          0x008 reserved_cmd
 *   0x00C pid                    0x010 transport_flags 0x014 flags
 *   0x018 domain_name[256]       0x118 data[1800]   0x820 extra_data (8)
 *   0x828 extra_len              0x82C reserved
 * Layout of the response:
 *   0x000 length (3496 + extra)  0x004 result       0x008 data[3480]
 *   0xDA0 extra_data (8)
 * The 8-byte extra-data slot holds a native pointer to the sender's extra
 * data; its content means nothing to the receiver.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NSSGATED_H
#define KORVI_NSSGATED_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

#define NSSGATE_REQUEST_SIZE      2096
#define NSSGATE_RESPONSE_SIZE     3496
#define NSSGATE_INTERFACE_VERSION 27
#define NSSGATE_FLAG_NESTED       0x00000800u
#define NSSGATE_RESULT_OK         2

/* Transport status of the synchronous calls. */
#define NSSGATE_STATUS_SUCCESS  1
#define NSSGATE_STATUS_NOTFOUND 0
#define NSSGATE_STATUS_UNAVAIL  (-1)

enum nssgated_cmd {
	NSSGATE_CMD_INTERFACE_VERSION = 0,
	NSSGATE_CMD_GETPWNAM = 1,
	NSSGATE_CMD_GETPWUID = 2,
	NSSGATE_CMD_GETPWSID = 3,
	NSSGATE_CMD_GETGRNAM = 4,
	NSSGATE_CMD_GETGRGID = 5,
	NSSGATE_CMD_GETGROUPS = 6,
	NSSGATE_CMD_SETPWENT = 7,
	NSSGATE_CMD_ENDPWENT = 8,
	NSSGATE_CMD_GETPWENT = 9,
	NSSGATE_CMD_SETGRENT = 10,
	NSSGATE_CMD_ENDGRENT = 11,
	NSSGATE_CMD_GETGRENT = 12,
	NSSGATE_CMD_AUTH = 13,
	NSSGATE_CMD_AUTH_RESPONSE = 14,
	NSSGATE_CMD_CHANGE_PASSWORD = 15,
	NSSGATE_CMD_LOGOFF = 16,
	NSSGATE_CMD_CHANGE_PASSWORD_RESPONSE = 17,
	NSSGATE_CMD_LIST_USERS = 18,
	NSSGATE_CMD_LIST_GROUPS = 19,
	NSSGATE_CMD_LIST_TRUSTS = 20,
	NSSGATE_CMD_LOOKUP_SID = 21,
	NSSGATE_CMD_LOOKUP_NAME = 22,
	NSSGATE_CMD_LOOKUP_RIDS = 23,
	NSSGATE_CMD_LOOKUP_SIDS = 24,
	NSSGATE_CMD_SID_TO_UID = 25,
	NSSGATE_CMD_SID_TO_GID = 26,
	NSSGATE_CMD_SIDS_TO_XIDS = 27,
	NSSGATE_CMD_UID_TO_SID = 28,
	NSSGATE_CMD_GID_TO_SID = 29,
	NSSGATE_CMD_ALLOCATE_UID = 30,
	NSSGATE_CMD_ALLOCATE_GID = 31,
	NSSGATE_CMD_CHECK_TRUST = 32,
	NSSGATE_CMD_CHANGE_TRUST = 33,
	NSSGATE_CMD_PING_DC = 34,
	NSSGATE_CMD_PING = 35,
	NSSGATE_CMD_INFO = 36,
	NSSGATE_CMD_DOMAIN_NAME = 37,
	NSSGATE_CMD_DOMAIN_INFO = 38,
	NSSGATE_CMD_LOOKUP_DC = 40,
	NSSGATE_CMD_DC_INFO = 41,
	NSSGATE_CMD_WINS_BY_IP = 43,
	NSSGATE_CMD_WINS_BY_NAME = 44,
	NSSGATE_CMD_GETGRLIST = 45,
	NSSGATE_CMD_NETBIOS_NAME = 46,
	NSSGATE_CMD_PRIV_PIPE_DIR = 47,
	NSSGATE_CMD_USER_SIDS = 48,
	NSSGATE_CMD_USER_DOMAIN_GROUPS = 49,
	NSSGATE_CMD_SID_ALIASES = 50,
	NSSGATE_CMD_CCACHE_NTLM_AUTH = 60,
	NSSGATE_CMD_CCACHE_SAVE = 61
};

/* The extra-data slot: a native pointer widened to 8 bytes. */
union nssgated_extra {
	void *data;
	uint64_t pad;
};

struct nssgated_request {
	uint32_t length;
	uint32_t cmd;
	uint32_t reserved_cmd;
	uint32_t pid;
	uint32_t transport_flags;
	uint32_t flags;
	char domain_name[256];
	union {
		uint8_t raw[1800];
		uint32_t id; /* the id-to-SID commands */
		char sid[256];
	} data;
	union nssgated_extra extra_data;
	uint32_t extra_len;
	uint32_t reserved;
};

struct nssgated_response {
	uint32_t length;
	uint32_t result;
	union {
		uint8_t raw[3480];
		int32_t interface_version;
		uint32_t id;
		char sid[256]; /* the id-to-SID commands */
	} data;
	union nssgated_extra extra_data;
};

struct nssgated_context;

/* ---- synchronous transport ---- */

/* One request and its answer. ctx NULL: the process-wide connection (whose
 * exchanges are serialised between threads); request or response NULL: a
 * zeroed temporary record. Returns 1 (answer with NSSGATE_RESULT_OK), 0
 * (another result, or "_NO_NSSGATED" is "1") or -1 with errno ENOENT (daemon
 * unreachable). The extra data of an answer read into the caller's record
 * belongs to the caller (nssgated_free_response). Never logs. */
KORVI_EXPORT int nssgated_request_response(struct nssgated_context *ctx, int cmd, struct nssgated_request *request,
                                           struct nssgated_response *response) KORVI_NOEXCEPT;
/* As nssgated_request_response over the daemon's privileged socket; -1
 * when that socket cannot be had (the unprivileged connection stays). */
KORVI_EXPORT int nssgated_priv_request_response(struct nssgated_context *ctx, int cmd, struct nssgated_request *request,
                                                struct nssgated_response *response) KORVI_NOEXCEPT;
/* The send step alone: 1 sent, 0 switched off, -1 (ENOENT) unreachable.
 * Sets length, cmd and pid of the record; never reads an answer. */
KORVI_EXPORT int nssgated_send_request(struct nssgated_context *ctx, int cmd, bool need_priv,
                                       struct nssgated_request *request) KORVI_NOEXCEPT;
/* The read step alone: 1, 0 or -1 (ENOENT). An answer whose length exceeds
 * 3496 + 32 MiB fails before anything is allocated and closes the
 * connection. The caller owns the attached extra data. */
KORVI_EXPORT int nssgated_get_response(struct nssgated_context *ctx, struct nssgated_response *response) KORVI_NOEXCEPT;
/* Frees the extra data a read attached and clears the pointer; NULL or a
 * record without extra data is left alone. Never fails. */
KORVI_EXPORT void nssgated_free_response(struct nssgated_response *response) KORVI_NOEXCEPT;
/* A new closed context (caller frees it with nssgated_ctx_free), or NULL
 * when memory is short. Never opens a socket. */
KORVI_EXPORT struct nssgated_context *nssgated_ctx_create(void) KORVI_NOEXCEPT;
/* Closes the context's socket and frees it; NULL is accepted. */
KORVI_EXPORT void nssgated_ctx_free(struct nssgated_context *ctx) KORVI_NOEXCEPT;

/* ---- asynchronous transport (errors are errno values) ---- */

/* Reads one request record and its extra data from fd. extra_limit 0 means
 * the library's cap of 32 MiB. NULL when the request cannot be made; never
 * closes fd. */
KORVI_EXPORT struct kloop_req *xg_req_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int fd,
                                                size_t extra_limit) KORVI_NOEXCEPT;
/* Bytes read (2096 + extra) with the record moved under mem_ctx (one block:
 * record then extra data), or -1 with *err (EIO, EPIPE, EMSGSIZE, ENOMEM). */
KORVI_EXPORT ssize_t xg_req_read_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct nssgated_request **preq,
                                      int *err) KORVI_NOEXCEPT;
/* Writes the request record (unchanged) and extra_len bytes of its extra
 * data, in the queue's turn when queue is not NULL. NULL when the request
 * cannot be made; the record must live until the request finishes. */
KORVI_EXPORT struct kloop_req *xg_req_write_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                 struct kloop_queue *queue, int fd,
                                                 struct nssgated_request *request) KORVI_NOEXCEPT;
/* Bytes written, or -1 with *err (EPIPE when the peer closed or spoke). */
KORVI_EXPORT ssize_t xg_req_write_recv(struct kloop_req *req, int *err) KORVI_NOEXCEPT;
/* Reads one response record with its extra data (at most 32 MiB). NULL
 * when the request cannot be made. */
KORVI_EXPORT struct kloop_req *xg_resp_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int fd) KORVI_NOEXCEPT;
/* Bytes read with the record (one block with its extra data) moved under
 * mem_ctx, or -1 with *err (EIO, EPIPE, EMSGSIZE, ENOMEM). */
KORVI_EXPORT ssize_t xg_resp_read_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct nssgated_response **presp,
                                       int *err) KORVI_NOEXCEPT;
/* Writes a response record and length - 3496 bytes of its extra data.
 * NULL when the request cannot be made. */
KORVI_EXPORT struct kloop_req *xg_resp_write_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct kloop_queue *queue, int fd,
                                                  struct nssgated_response *response) KORVI_NOEXCEPT;
/* Bytes written, or -1 with *err. */
KORVI_EXPORT ssize_t xg_resp_write_recv(struct kloop_req *req, int *err) KORVI_NOEXCEPT;
/* Sets the request's length to 2096, writes it and reads the answer. NULL
 * when the request cannot be made; never opens or closes fd. */
KORVI_EXPORT struct kloop_req *xg_simple_trans_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                    struct kloop_queue *queue, int fd,
                                                    struct nssgated_request *request) KORVI_NOEXCEPT;
/* 0 with the answer moved under mem_ctx, or -1 with *err. */
KORVI_EXPORT int xg_simple_trans_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct nssgated_response **presp,
                                      int *err) KORVI_NOEXCEPT;

/* ---- SID and unix-id mapping over the asynchronous transport ---- */

struct id_map;
struct unixid;
struct dom_sid;

/* A blocking connection to the daemon's socket after the ownership checks
 * of the synchronous transport (directory and socket owned by root and not
 * writable by others, peer uid 0): the descriptor (caller closes it), or -1
 * with errno (ENAMETOOLONG for a path that does not fit). */
KORVI_EXPORT int nssgated_pipe_sock(void) KORVI_NOEXCEPT;
/* The exchange run to completion on ev: 0 with the answer under mem_ctx, or
 * -1 with *err (ETIMEDOUT once the synchronous transport would have given
 * up on a silent daemon). Never closes fd. */
KORVI_EXPORT int xg_simple_trans(struct kloop_context *ev, int fd, struct nssgated_request *request, HPOOL_CTX *mem_ctx,
                                 struct nssgated_response **presp, int *err) KORVI_NOEXCEPT;
/* Maps count SIDs in one request; fills xid and status of every entry (an
 * unmapped SID: ID_UNMAPPED, type 0, id 4294967295). NT_STATUS_OK, the status
 * mapped from errno, NT_STATUS_NO_MEMORY or NT_STATUS_INTERNAL_ERROR (entries
 * parsed before a malformed line keep their values). */
KORVI_EXPORT NTSTATUS xgc_sids_to_xids(struct kloop_context *ev, struct id_map *ids, uint32_t count) KORVI_NOEXCEPT;
/* Maps count unix ids one request each on one connection; the SIDs are
 * allocated under ids (an hpool chunk). A refused id marks only its entry
 * ID_UNMAPPED; a broken connection marks the rest ID_UNMAPPED and returns
 * its mapped status. */
KORVI_EXPORT NTSTATUS xgc_xids_to_sids(struct kloop_context *ev, struct id_map *ids, uint32_t count) KORVI_NOEXCEPT;
/* One unix id to its SID over fd. NULL when the request cannot be made. */
KORVI_EXPORT struct kloop_req *xgc_id_to_sid_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int fd,
                                                  const struct unixid *xid) KORVI_NOEXCEPT;
/* 0 with *sid filled, or an errno value (ENOENT: refused or not a SID). */
KORVI_EXPORT int xgc_id_to_sid_recv(struct kloop_req *req, struct dom_sid *sid) KORVI_NOEXCEPT;
/* count ids one after another over fd. NULL when the request cannot be made. */
KORVI_EXPORT struct kloop_req *xgc_ids_to_sids_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int fd,
                                                    struct id_map *ids, uint32_t count) KORVI_NOEXCEPT;
/* 0, or the errno that broke the batch. */
KORVI_EXPORT int xgc_ids_to_sids_recv(struct kloop_req *req) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
