/* LANMAN remote administration calls over "\PIPE\LANMAN" (SMB1
 * transactions on the connection's current tree connection). Every call is
 * blocking; statuses are RAP status words, never turned into NTSTATUS.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_CLI_RAP_H
#define KORVI_CLI_RAP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

struct cli_state;

/* The share record handed to cli_NetShareAdd. */
struct rap_share_info_2 {
	char share_name[13];
	char reserved1;
	uint16_t share_type;
	char *comment;
	uint16_t perms;
	uint16_t maximum_users;
	uint16_t active_users;
	char *path;
	char password[9];
	char reserved2;
};
#define rap_new_share rap_share_info_2

/* One transaction to "\PIPE\LANMAN". On success *rparam and *rdata are
 * plain heap buffers the caller frees with free() (*rdata is none when the
 * reply had no data). Returns false on failure with every output cleared
 * (or, for a failed exchange, untouched); never leaves a buffer behind. */
KORVI_EXPORT bool cli_api(struct cli_state *cli, char *param, int prcnt, int mprcnt, char *data, int drcnt, int mdrcnt,
                          char **rparam, unsigned int *rprcnt, char **rdata, unsigned int *rdrcnt) KORVI_NOEXCEPT;

/* Callback strings live only until the callback returns. Returns the
 * number of shares the server reported, or -1; never reads past the reply. */
KORVI_EXPORT int cli_RNetShareEnum(struct cli_state *cli, void (*fn)(const char *, uint32_t, const char *, void *),
                                   void *state) KORVI_NOEXCEPT;
/* True when at least one server was counted; errno tells ENOENT (none),
 * EINVAL (continuation without a usable last entry) or the connection's
 * error. Callback strings live only until the callback returns. */
KORVI_EXPORT bool cli_NetServerEnum(struct cli_state *cli, char *workgroup, uint32_t stype,
                                    void (*fn)(const char *, uint32_t, const char *, void *),
                                    void *state) KORVI_NOEXCEPT;
/* True when the connection's last RAP status is 0; false without sending
 * when a name cannot be upper-cased. Nothing is returned to own. */
KORVI_EXPORT bool cli_NetWkstaUserLogon(struct cli_state *cli, char *user, char *workstation) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_NetWkstaUserLogoff(struct cli_state *cli, const char *user,
                                         const char *workstation) KORVI_NOEXCEPT;
/* True when the status was 0 or 234; *pstype untouched on a failed
 * exchange. */
KORVI_EXPORT bool cli_get_server_type(struct cli_state *cli, uint32_t *pstype) KORVI_NOEXCEPT;
/* *servername belongs to mem_ctx; false (and nothing allocated) on any
 * failure. */
KORVI_EXPORT bool cli_get_server_name(HPOOL_CTX *mem_ctx, struct cli_state *cli, char **servername) KORVI_NOEXCEPT;
/* Replaces cli->server_domain (owned by cli) when a domain was read; true
 * when the status was 0. */
KORVI_EXPORT bool cli_get_server_domain(struct cli_state *cli) KORVI_NOEXCEPT;
/* *pdc_name is a heap copy the caller frees with free(), or none; true
 * when the reply counted at least one server. */
KORVI_EXPORT bool cli_get_pdc_name(struct cli_state *cli, const char *workgroup, char **pdc_name) KORVI_NOEXCEPT;
/* True when the connected server is among the names listed for the type
 * mask; false on any failure. */
KORVI_EXPORT bool cli_ns_check_server_type(struct cli_state *cli, char *workgroup, uint32_t stype) KORVI_NOEXCEPT;
/* RAP status, -1 when the exchange failed; sinfo stays the caller's. */
KORVI_EXPORT int cli_NetShareAdd(struct cli_state *cli, struct rap_share_info_2 *sinfo) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetShareDelete(struct cli_state *cli, const char *share_name) KORVI_NOEXCEPT;
/* True when the connection's last RAP status is 0. The hashes live only
 * in local buffers, wiped before return; the passwords never go out in the
 * clear. */
KORVI_EXPORT bool cli_oem_change_password(struct cli_state *cli, const char *user, const char *new_password,
                                          const char *old_password) KORVI_NOEXCEPT;

/* ---- users and groups ---- */

/* The group record handed to cli_NetGroupAdd. */
struct rap_group_info_1 {
	char group_name[21];
	char reserved1;
	char *comment;
};
#define rap_new_group rap_group_info_1

/* The user record handed to cli_NetUserAdd (pwage is not sent). */
struct rap_user_info_1 {
	char user_name[21];
	char reserved1;
	char passwrd[16];
	uint32_t pwage;
	uint16_t priv;
	char *home_dir;
	char *comment;
	uint16_t userflags;
	char *logon_script;
};
#define rap_new_user rap_user_info_1

/* The change calls return the RAP status, or -1 when the exchange failed,
 * the reply had no status word or (cli_NetGroupAdd) memory ran out;
 * cli_NetUserAdd also refuses, before sending, strings that do not fit its
 * 1024-byte request. The records stay the caller's; a name longer than its
 * field goes out as the empty string. */
KORVI_EXPORT int cli_NetGroupDelete(struct cli_state *cli, const char *group_name) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetGroupAdd(struct cli_state *cli, struct rap_group_info_1 *grinfo) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetGroupDelUser(struct cli_state *cli, const char *group_name,
                                     const char *user_name) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetGroupAddUser(struct cli_state *cli, const char *group_name,
                                     const char *user_name) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetUserDelete(struct cli_state *cli, const char *user_name) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetUserAdd(struct cli_state *cli, struct rap_user_info_1 *userinfo) KORVI_NOEXCEPT;

/* The list calls return the RAP status (234 still delivers the records the
 * reply holds), -1 when the exchange failed; the status is stored as
 * cli->rap_error. Callback strings live only until the callback returns.
 * cli_RNetGroupEnum* and cli_RNetUserEnum* hand their callback the
 * connection, not their state. */
KORVI_EXPORT int cli_RNetGroupEnum(struct cli_state *cli, void (*fn)(const char *, const char *, struct cli_state *),
                                   void *state) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_RNetGroupEnum0(struct cli_state *cli, void (*fn)(const char *, struct cli_state *),
                                    void *state) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetGroupGetUsers(struct cli_state *cli, const char *group_name, void (*fn)(const char *, void *),
                                      void *state) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetUserGetGroups(struct cli_state *cli, const char *user_name, void (*fn)(const char *, void *),
                                      void *state) KORVI_NOEXCEPT;
/* Callback: user name, comment, home directory, logon script, connection. */
KORVI_EXPORT int cli_RNetUserEnum(struct cli_state *cli,
                                  void (*fn)(const char *, const char *, const char *, const char *,
                                             struct cli_state *),
                                  void *state) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_RNetUserEnum0(struct cli_state *cli, void (*fn)(const char *, struct cli_state *),
                                   void *state) KORVI_NOEXCEPT;

/* ---- open files, sessions, connections and services ---- */

/* Open file: path, user name, permissions, locks, file id. */
typedef void (*rap_file_fn)(const char *, const char *, uint16_t, uint16_t, uint32_t);
/* Session: workstation, user name, connections, open files, users, session
 * time, idle time, user flags, client type. */
typedef void (*rap_session_fn)(const char *, const char *, uint16_t, uint16_t, uint16_t, uint32_t, uint32_t, uint32_t,
                               const char *);
/* Connection: id, type, open files, users, connection time, user name, net
 * name. */
typedef void (*rap_connection_fn)(uint16_t, uint16_t, uint16_t, uint16_t, uint32_t, const char *, const char *);

/* Every call returns the RAP status as is (cli_NetFileEnum: the number of
 * records the reply announced), -1 when the exchange failed or the reply had
 * no status word. Callback strings live only until the callback returns;
 * nothing is returned to own, and no call reads past the reply. The session,
 * connection and service calls store the status as cli->rap_error. */
KORVI_EXPORT int cli_NetFileClose(struct cli_state *cli, uint32_t file_id) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetFileGetInfo(struct cli_state *cli, uint32_t file_id, rap_file_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetFileEnum(struct cli_state *cli, const char *user, const char *base_path,
                                 rap_file_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetSessionEnum(struct cli_state *cli, rap_session_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetSessionGetInfo(struct cli_state *cli, const char *workstation,
                                       rap_session_fn fn) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetSessionDel(struct cli_state *cli, const char *workstation) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetConnectionEnum(struct cli_state *cli, const char *qualifier,
                                       rap_connection_fn fn) KORVI_NOEXCEPT;
/* Callback: service name, comment, the connection (not the state). */
KORVI_EXPORT int cli_RNetServiceEnum(struct cli_state *cli, void (*fn)(const char *, const char *, struct cli_state *),
                                     void *state) KORVI_NOEXCEPT;

/* ---- print queues and jobs ---- */

/* One job of the connection's print share, as cli_print_queue hands it to
 * its callback; the record is reused for every job of a call. */
struct rap_print_job {
	uint16_t id;
	uint16_t priority;
	uint32_t size;
	char user[256];
	char name[256];
	time_t t; /* submit time, corrected by the server's time zone */
};

/* The string a 16-bit pointer of a job listing reply names: inside rdata
 * (not NUL-terminated when it runs to the data end, so bound reads by
 * rdrcnt), the static empty string for 0, or the static "<ERROR>" when it
 * points outside. Never allocates, never reads rdata. */
KORVI_EXPORT const char *fix_char_ptr(unsigned int datap, unsigned int converter, char *rdata,
                                      int rdrcnt) KORVI_NOEXCEPT;
/* Jobs of the connection's share: the number of jobs walked, -1 when the
 * exchange failed or the status was not 0. The record is the call's own and
 * valid only until the callback returns. Never reads past the reply. */
KORVI_EXPORT int cli_print_queue(struct cli_state *cli, void (*fn)(struct rap_print_job *)) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_print_queue_state(struct cli_state *cli, void (*fn)(struct rap_print_job *, void *),
                                       void *state) KORVI_NOEXCEPT;
/* RAP status of the deletion, -1 when the exchange failed. */
KORVI_EXPORT int cli_printjob_del(struct cli_state *cli, uint16_t job) KORVI_NOEXCEPT;

/* Queue callback: name, priority, start time, until time, separator file,
 * print processor, destinations, parameters, comment, status, job count.
 * Job callback: id, user, notify name, data type, parameters, position,
 * status, status text, submit time, size, comment. Strings live only until
 * the callback returns. */
typedef void (*rap_printq_fn)(const char *, uint16_t, uint16_t, uint16_t, const char *, const char *, const char *,
                              const char *, const char *, uint16_t, uint16_t);
typedef void (*rap_printjob_fn)(uint16_t, const char *, const char *, const char *, const char *, uint16_t, uint16_t,
                                const char *, uint32_t, uint32_t, const char *);
/* RAP status (234 still delivers what the reply holds), -1 when the exchange
 * failed; stored as cli->rap_error after an exchange. Nothing to own. */
KORVI_EXPORT int cli_NetPrintQEnum(struct cli_state *cli, rap_printq_fn qfn, rap_printjob_fn jfn) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_NetPrintQGetInfo(struct cli_state *cli, const char *printer, rap_printq_fn qfn,
                                      rap_printjob_fn jfn) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
