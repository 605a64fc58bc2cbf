/* The LDAP client: one connection per server, requests matched to their
 * replies by message id, time-outs that abandon at the server, simple and
 * SASL binds (signed or sealed through the security layer) and small
 * blocking searches. Everything runs on the caller's event context; the
 * blocking calls drive it until their request is done. A connection that
 * reconnects (ldap_set_reconn_params) does so with nested loop turns from
 * inside the event loop, so its event context must allow nesting
 * (kloop_loop_allow_nesting).
 *
 * The names here stay clear of the OpenLDAP client library's headers, and
 * this header never includes them, so a program may include both.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_LDAP_CLIENT_H
#define KORVI_LDAP_CLIENT_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>
#include <time.h>

#include <korvi/export.h>
#include <korvi/ldap_message.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_queue;
struct kloop_req;
struct kloop_timer;
struct tstream_context;
struct loadparm_context;
struct gensec_security;
struct cli_credentials;
struct composite_context;

enum ldap_request_state {
	KORVI_LDAP_REQUEST_SEND = 1,
	KORVI_LDAP_REQUEST_PENDING = 2,
	KORVI_LDAP_REQUEST_DONE = 3,
	KORVI_LDAP_REQUEST_ERROR = 4
};

enum ldap_bind_type {
	KORVI_LDAP_BIND_SIMPLE = 0,
	KORVI_LDAP_BIND_SASL = 1
};

struct ldap_connection;

struct ldap_request {
	struct ldap_request *next, *prev;
	struct ldap_connection *conn; /* NULL once the connection died */
	enum ldap_request_tag type;
	int message_id;
	enum ldap_request_state state;
	int num_replies;
	struct ldap_message **replies; /* owned by the request */
	NTSTATUS status;
	DATA_BLOB data;
	struct iovec write_iov;
	struct {
		void (*fn)(struct ldap_request *);
		void *private_data;
	} async;
	struct kloop_timer *time_event;
	/* Memory of decoded search entries and references this request may
	 * still take (KORVI_LDAP_MAX_SEARCH_SIZE unless configured otherwise). */
	size_t reply_bytes_left;
	/* When the last whole reply of the request came (or it was sent), in
	 * milliseconds of the monotonic clock. */
	int64_t progress_ms;
};

/* The memory that the decoded search entries and references of one
 * request may take, by default: every allocated object of their trees
 * with its header, so a reply of many tiny values counts what it costs,
 * not its encoded bytes. The parametric option "ldap:max search size" of
 * the connection's configuration (a size such as "256M") changes it. A
 * reply past the bound, already while it is decoded, ends the request with
 * NT_STATUS_INSUFFICIENT_RESOURCES: its replies are freed and the search is
 * abandoned at the server. Any other reply may decode to at most twice
 * KORVI_LDAP_MAX_PDU_SIZE; past that its request ends with the same
 * status. */
#define KORVI_LDAP_MAX_SEARCH_SIZE (64 * 1024 * 1024)

/* The credentials of the last simple bind; the password is wiped when the
 * record is freed. */
struct ldap_simple_creds {
	const char *dn;
	const char *pw;
};

struct ldap_connection {
	struct {
		struct tstream_context *raw;
		struct tstream_context *tls;
		struct tstream_context *sasl;
		struct tstream_context *active; /* one of the three, NULL while disconnected */
		struct kloop_queue *send_queue;
		struct kloop_req *recv_subreq;
	} sockets;
	struct loadparm_context *lp_ctx;
	char *host;
	uint16_t port;
	bool ldaps;
	const char *auth_dn;
	const char *simple_pw;
	struct {
		char *url;
		int max_retries;
		int retries;
		time_t previous;
	} reconnect;
	struct {
		enum ldap_bind_type type;
		void *creds; /* struct ldap_simple_creds or struct cli_credentials */
	} bind;
	uint32_t next_message_id;
	struct ldap_request *pending; /* newest first */
	struct gensec_security *gensec;
	/* Seconds a request waits for its reply's next bytes: 60 from
	 * ldap4_new_connection, and a program may set it any time after (it
	 * holds for the requests sent from then on). A request whose reply
	 * does not move on that long ends with NT_STATUS_IO_TIMEOUT; each
	 * entry or reference of a search starts the wait anew, and over TCP so
	 * do the bytes of a reply to it that is coming in, so a long search
	 * that keeps answering, or an answer that trickles in, goes on. Other
	 * messages do not count: a server that answers other requests, or
	 * sends messages for ids no request holds, leaves this one to its
	 * time-out. */
	int timeout;
	char *last_error;
	struct kloop_context *event_ctx;
	/* The PDU being read: whether its message id has come yet, the id,
	 * and the count of the socket's received bytes when it began. */
	struct {
		bool id_known;
		int message_id;
		uint64_t start_bytes;
	} reading;
};

/* A disconnected connection under mem_ctx (the caller's); NULL without an
 * event context or memory. Freeing it finishes pending requests without
 * calling their callbacks. It holds a reference on lp_ctx (when given):
 * the caller may free its own. The event context is not held: the caller
 * keeps ev alive until it has freed the connection. */
KORVI_EXPORT struct ldap_connection *ldap4_new_connection(void *mem_ctx, struct loadparm_context *lp_ctx,
                                                          struct kloop_context *ev) KORVI_NOEXCEPT;
/* Connects by "ldap://host[:port]", "ldaps://..." (NT_STATUS_NOT_IMPLEMENTED:
 * no TLS) or "ldapi://%2Fpath"; NULL when the request cannot be made. A
 * port is decimal digits naming 1 to 65535 (none or an empty one is the
 * scheme's, 389 or 636); any other fails with NT_STATUS_INVALID_PARAMETER.
 * For a Kerberos bind later, name the host, not its address. */
KORVI_EXPORT struct composite_context *ldap_connect_send(struct ldap_connection *conn, const char *url) KORVI_NOEXCEPT;
/* Runs the event context until the connect ends, frees the request and
 * returns its status (NT_STATUS_NO_MEMORY for NULL). */
KORVI_EXPORT NTSTATUS ldap_connect_recv(struct composite_context *ctx) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS ldap4_connect(struct ldap_connection *conn, const char *url) KORVI_NOEXCEPT;
/* Enables reconnecting after a broken connection (0 disables it). */
KORVI_EXPORT void ldap_set_reconn_params(struct ldap_connection *conn, int max_retries) KORVI_NOEXCEPT;

/* A request under conn that the caller owns and frees (freeing it while it
 * waits abandons it at the server); NULL only when the record cannot be
 * made; every other failure is the request's status, reported from the
 * event loop. The message gets the request's id and is not kept. */
KORVI_EXPORT struct ldap_request *ldap_request_send(struct ldap_connection *conn,
                                                    struct ldap_message *msg) KORVI_NOEXCEPT;
/* Runs the event context until the request is done; its status. */
KORVI_EXPORT NTSTATUS ldap_request_wait(struct ldap_request *req) KORVI_NOEXCEPT;
/* The n-th reply, owned by the request; NT_STATUS_NO_MORE_ENTRIES past the
 * last one of a finished request. */
KORVI_EXPORT NTSTATUS ldap_result_n(struct ldap_request *req, int n, struct ldap_message **msg) KORVI_NOEXCEPT;
/* The first reply when it has the type asked for, else
 * NT_STATUS_UNEXPECTED_NETWORK_ERROR and no message. */
KORVI_EXPORT NTSTATUS ldap_result_one(struct ldap_request *req, struct ldap_message **msg, int type) KORVI_NOEXCEPT;
/* Sends msg and checks its one reply; the request is freed before return. */
KORVI_EXPORT NTSTATUS ldap_transaction(struct ldap_connection *conn, struct ldap_message *msg) KORVI_NOEXCEPT;
/* NT_STATUS_OK for result 0, else 0xF2000000 plus the code, with the text
 * kept in conn->last_error. */
KORVI_EXPORT NTSTATUS ldap_check_response(struct ldap_connection *conn, struct ldap_Result *r) KORVI_NOEXCEPT;
/* A new text under mem_ctx, or NULL when out of memory. */
KORVI_EXPORT char *ldap_errstr(struct ldap_connection *conn, void *mem_ctx, NTSTATUS status) KORVI_NOEXCEPT;

/* A simple bind; NULL DN or password fall back to conn->auth_dn and
 * conn->simple_pw, then to the empty string. The password is never
 * logged. */
KORVI_EXPORT NTSTATUS ldap_bind_simple(struct ldap_connection *conn, const char *userdn,
                                       const char *password) KORVI_NOEXCEPT;
/* A SASL bind with a mechanism the server offers; at "sign" or "seal"
 * every later PDU travels wrapped. Kerberos (GSSAPI, or GSS-SPNEGO with a
 * ticket) asks for the service "ldap/HOST" by the host name the connection
 * was made with: connected by address (ldap://192.0.2.1) or to "localhost"
 * it cannot, and the bind fails with NT_STATUS_INVALID_PARAMETER and a log
 * line at level 1 saying so; connect by the name in the server's service
 * principal instead. After a successful bind the connection holds a
 * reference on creds for ldap_rebind and the rebind after a reconnect (until
 * the next bind or its own release): the caller may free its own. lp_ctx
 * is read during the call only. */
KORVI_EXPORT NTSTATUS ldap_bind_sasl(struct ldap_connection *conn, struct cli_credentials *creds,
                                     struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* Repeats the last successful bind. */
KORVI_EXPORT NTSTATUS ldap_rebind(struct ldap_connection *conn) KORVI_NOEXCEPT;

/* Blocking searches: *results is a NULL-terminated array of entries and
 * references under conn (the caller frees it); *ctrls (when asked for) the
 * done message's controls, under conn. A search that fails before its done
 * message (time-out, lost connection, the bound KORVI_LDAP_MAX_SEARCH_SIZE,
 * a notice of disconnection from the server, which gives the notice's
 * result, or NT_STATUS_CONNECTION_DISCONNECTED when that is success)
 * returns no results and keeps none. */
/* Paging: a search never pages by itself; it takes every entry the server
 * sends. For pages, put the paged-results control in control_req
 * (VRX_CONTROL_PAGED_RESULTS_OID, critical, with a struct vrx_paged_control
 * of the page size and no cookie; <korvi/vrx_module.h>), and repeat the
 * search with the cookie of the same control in *control_res until that
 * cookie comes back empty. */
KORVI_EXPORT NTSTATUS ildap_search_bytree(struct ldap_connection *conn, const char *basedn, int scope,
                                          struct vrx_parse_tree *tree, const char *const *attrs, bool attributesonly,
                                          struct vrx_control **control_req, struct vrx_control ***control_res,
                                          struct ldap_message ***results) KORVI_NOEXCEPT;
/* As ildap_search_bytree with filter text; NT_STATUS_INVALID_PARAMETER,
 * sending nothing, when it does not parse. */
KORVI_EXPORT NTSTATUS ildap_search(struct ldap_connection *conn, const char *basedn, int scope, const char *expression,
                                   const char *const *attrs, bool attributesonly, struct vrx_control **control_req,
                                   struct vrx_control ***control_res, struct ldap_message ***results) KORVI_NOEXCEPT;
KORVI_EXPORT int ildap_count_entries(struct ldap_connection *conn, struct ldap_message **res) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
