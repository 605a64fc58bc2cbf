// Binds and blocking searches of the LDAP client, and the texts of its
// errors. A simple bind keeps a copy of its password for binding again
// after a reconnect; the copy is wiped when it is freed and never logged.
#include <korvi/ldap_client.h>

#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/debug.h>
#include <korvi/gensec.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/param.h>
#include <korvi/status.h>
#include <korvi/util_net.h>

#include <korvi/param_accessors.h>

#include <arpa/inet.h>

#include <cstring>
#include <strings.h>

#include "ldap/ldap_client_internal.h"

namespace {

// Pairs one LDAP result code with the text that ldap_check_response puts into the connection's
// last error.
struct result_name {
	int code;
	const char *name;
};

// Holds the known codes, with gaps: 9, 15, 35 and others have no row, so the code cannot be used
// as an index. The rows may stand in any order, because the lookup compares codes.
constexpr result_name kResultNames[] = {
        {0, "LDAP_SUCCESS"},
        {1, "LDAP_OPERATIONS_ERROR"},
        {2, "LDAP_PROTOCOL_ERROR"},
        {3, "LDAP_TIME_LIMIT_EXCEEDED"},
        {4, "LDAP_SIZE_LIMIT_EXCEEDED"},
        {5, "LDAP_COMPARE_FALSE"},
        {6, "LDAP_COMPARE_TRUE"},
        {7, "LDAP_AUTH_METHOD_NOT_SUPPORTED"},
        {8, "LDAP_STRONG_AUTH_REQUIRED"},
        {10, "LDAP_REFERRAL"},
        {11, "LDAP_ADMIN_LIMIT_EXCEEDED"},
        {12, "LDAP_UNAVAILABLE_CRITICAL_EXTENSION"},
        {13, "LDAP_CONFIDENTIALITY_REQUIRED"},
        {14, "LDAP_SASL_BIND_IN_PROGRESS"},
        {16, "LDAP_NO_SUCH_ATTRIBUTE"},
        {17, "LDAP_UNDEFINED_ATTRIBUTE_TYPE"},
        {18, "LDAP_INAPPROPRIATE_MATCHING"},
        {19, "LDAP_CONSTRAINT_VIOLATION"},
        {20, "LDAP_ATTRIBUTE_OR_VALUE_EXISTS"},
        {21, "LDAP_INVALID_ATTRIBUTE_SYNTAX"},
        {32, "LDAP_NO_SUCH_OBJECT"},
        {33, "LDAP_ALIAS_PROBLEM"},
        {34, "LDAP_INVALID_DN_SYNTAX"},
        {36, "LDAP_ALIAS_DEREFERENCING_PROBLEM"},
        {48, "LDAP_INAPPROPRIATE_AUTHENTICATION"},
        {49, "LDAP_INVALID_CREDENTIALS"},
        {50, "LDAP_INSUFFICIENT_ACCESS_RIGHTS"},
        {51, "LDAP_BUSY"},
        {52, "LDAP_UNAVAILABLE"},
        {53, "LDAP_UNWILLING_TO_PERFORM"},
        {54, "LDAP_LOOP_DETECT"},
        {64, "LDAP_NAMING_VIOLATION"},
        {65, "LDAP_OBJECT_CLASS_VIOLATION"},
        {66, "LDAP_NOT_ALLOWED_ON_NON_LEAF"},
        {67, "LDAP_NOT_ALLOWED_ON_RDN"},
        {68, "LDAP_ENTRY_ALREADY_EXISTS"},
        {69, "LDAP_OBJECT_CLASS_MODS_PROHIBITED"},
        {71, "LDAP_AFFECTS_MULTIPLE_DSAS"},
        {80, "LDAP_OTHER"},
};
// Catches a row lost or added by accident: whoever changes the table changes this count too.
static_assert(sizeof(kResultNames) / sizeof(kResultNames[0]) == 39);

// Walks the table and returns a static string that the caller must not free. Code 49 gives
// "LDAP_INVALID_CREDENTIALS"; code 9, which has no row, gives "unknown". The result is not null
// for any number a server sends.
const char *result_code_name(int code)
{
	for (const result_name &r : kResultNames) {
		if (r.code == code)
			return r.name;
	}
	return "unknown";
}

// Also runs for a half-made record: when ldap_bind_simple could not copy the password, pw is null
// and there is nothing to wipe. The const_cast is allowed because pw is the record's own heap
// copy. explicit_bzero is used since a plain memset just before a free may be optimised away.
int simple_creds_destructor(ldap_simple_creds *c)
{
	if (c->pw != nullptr)
		explicit_bzero(const_cast<char *>(c->pw), strlen(c->pw));
	return 0;
}

// Drops what the bind record holds: a simple bind's copy is the
// connection's, a SASL bind's credentials are the caller's under a
// reference of the connection.
void release_bind_record(ldap_connection *conn)
{
	// bind.type must still describe the old credentials here, so callers store the new type after
	// this call. With creds reset to null, a second call does nothing.
	if (conn->bind.creds != nullptr) {
		if (conn->bind.type == KORVI_LDAP_BIND_SIMPLE)
			hpool_free(conn->bind.creds);
		else
			hpool_unlink(conn, conn->bind.creds);
	}
	conn->bind.creds = nullptr;
}

// The caller may free its credentials once the bind returns: a reconnect
// binds again with them, so the connection keeps them alive.
NTSTATUS keep_sasl_creds(ldap_connection *conn, cli_credentials *creds)
{
	// A reconnect binds with the credentials already recorded. Returning here keeps the connection
	// at one reference instead of adding one per rebind.
	if (conn->bind.type == KORVI_LDAP_BIND_SASL && conn->bind.creds == creds)
		return NT_STATUS_OK;
	// The new reference is taken before the old record is dropped, so running out of memory leaves
	// the former record whole for a later reconnect.
	if (hpool_reference(conn, creds) == nullptr)
		return NT_STATUS_NO_MEMORY;
	release_bind_record(conn);
	conn->bind.type = KORVI_LDAP_BIND_SASL;
	conn->bind.creds = creds;
	return NT_STATUS_OK;
}

// The wrapping values are compared whole, not tested bit by bit, with what
// lpcfg_client_ldap_sasl_wrapping returns. Sealing therefore has to ask for signing explicitly in
// start_attempt.
constexpr int kWrapPlain = 0;
constexpr int kWrapSign = 0x20;
constexpr int kWrapSeal = 0x40;

// Reads the root entry's supportedSASLMechanisms into a NULL-terminated
// list under tmp.
NTSTATUS sasl_mechanisms(ldap_connection *conn, void *tmp, const char ***names)
{
	static const char *const attrs[] = {"supportedSASLMechanisms", nullptr};
	ldap_message **results = nullptr;
	// This is a blocking search on the same connection, run before any bind message is sent. An
	// empty base with base scope addresses the server's root entry.
	NTSTATUS status =
	        ildap_search(conn, "", KORVI_LDAP_SEARCH_SCOPE_BASE, "", attrs, false, nullptr, nullptr, &results);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("Failed to inquire of target's available sasl mechs in rootdse search: %s\n",
		          nt_errstr(status)));
		return status;
	}
	// The search leaves its results under the connection. Moving them to tmp frees them at the end
	// of the bind and keeps them alive as long as the name list, which points into them.
	_hpool_steal_loc(tmp, results, __location__);
	int count = ildap_count_entries(conn, results);
	// ildap_search keeps references as well as entries, so a count of one does not yet prove an
	// entry. The count is tested first because results may be null when nothing came.
	if (count != 1 || results[0]->type != KORVI_LDAP_TAG_SearchResultEntry) {
		DEBUG(1, ("Failed to inquire of target's available sasl mechs in rootdse search: wrong number of "
		          "replies: %d\n",
		          count));
		return NT_STATUS_UNEXPECTED_NETWORK_ERROR;
	}
	const ldap_SearchResEntry &e = results[0]->body.SearchResultEntry;
	// One attribute was asked for. A server that does not show its mechanisms gives 0 here, and
	// the bind ends instead of guessing a mechanism.
	if (e.num_attributes != 1) {
		DEBUG(1, ("Failed to inquire of target's available sasl mechs in rootdse search: wrong number of "
		          "attributes: %d != 1\n",
		          e.num_attributes));
		return NT_STATUS_UNEXPECTED_NETWORK_ERROR;
	}
	size_t n = e.attributes[0].num_values;
	// One extra slot holds the terminating null. With no values the list is just that null.
	auto **list = static_cast<const char **>(_hpool_array(tmp, sizeof(char *), n + 1, "char *"));
	if (list == nullptr) {
		DEBUG(1, ("hpool_arry(char *, %zu) failed\n", n + 1));
		return NT_STATUS_NO_MEMORY;
	}
	// The values are not copied: each name stays valid until tmp is freed.
	for (size_t i = 0; i < n; i++)
		list[i] = reinterpret_cast<const char *>(e.attributes[0].values[i].data);
	list[n] = nullptr;
	*names = list;
	return NT_STATUS_OK;
}

// Kerberos names the service by the server's host name: a connection made
// by address (or to "localhost") leaves the mechanisms nothing to ask a
// ticket for, and without this line the bind would fail unexplained.
void log_kerberos_needs_name(const char *host)
{
	// Scratch space for inet_pton, of which just the verdict on the text matters. A real host name
	// returns without a log line, while "localhost" in any case of letters is reported.
	struct in6_addr v6;
	if (host == nullptr ||
	    (!is_ipaddress(host) && inet_pton(AF_INET6, host, &v6) != 1 && strcasecmp(host, "localhost") != 0))
		return;
	DEBUG(1, ("ldap SASL bind: Kerberos needs the server's host name, not \"%s\": connect by the name of its "
	          "service principal (ldap://NAME)\n",
	          host));
}

// Starts the security context of one attempt.
NTSTATUS start_attempt(ldap_connection *conn, cli_credentials *creds, loadparm_context *lp_ctx, int wrapping,
                       const char **names)
{
	// Each retry needs a fresh context, as the previous one is already part way through its
	// exchange. A context that still serves a live security layer is not reached by this free,
	// because ldap_bind_sasl takes it out of conn->gensec first.
	hpool_free(conn->gensec);
	conn->gensec = nullptr;
	// The context holds its own reference on the settings: made under
	// conn and left there, one set would pile up per attempt and reconnect.
	gensec_settings *settings = lpcfg_gensec_settings(conn, lp_ctx);
	NTSTATUS status = settings != nullptr ? gensec_client_start(conn, &conn->gensec, settings) : NT_STATUS_NO_MEMORY;
	// The connection's hold is dropped whether the start succeeded or not, so the failure path
	// leaves nothing behind either.
	if (settings != nullptr)
		hpool_unlink(conn, settings);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to start GENSEC engine (%s)\n", nt_errstr(status)));
		return status;
	}
	// The feature flags belong to the caller's credentials object. For plain wrapping, signing and
	// sealing are masked out just while the context takes the credentials, and the other flags
	// stay as they were.
	uint32_t features = cli_credentials_get_gensec_features(creds);
	if (wrapping == kWrapPlain)
		cli_credentials_set_gensec_features(creds,
		                                    features & ~uint32_t(GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL));
	status = gensec_set_credentials(conn->gensec, creds);
	// Restored before the status is looked at, so a failure cannot leave the caller's credentials
	// with changed flags.
	cli_credentials_set_gensec_features(creds, features);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("Failed to set GENSEC creds: %s\n", nt_errstr(status)));
		return status;
	}
	// Sealing asks for both features, matching bind_sasl, which refuses a sealed bind unless the
	// finished context has both.
	if (wrapping == kWrapSeal) {
		gensec_want_feature(conn->gensec, GENSEC_FEATURE_SIGN);
		gensec_want_feature(conn->gensec, GENSEC_FEATURE_SEAL);
	} else if (wrapping == kWrapSign) {
		gensec_want_feature(conn->gensec, GENSEC_FEATURE_SIGN);
	}
	gensec_want_feature(conn->gensec, GENSEC_FEATURE_LDAP_STYLE);
	if (conn->host != nullptr) {
		status = gensec_set_target_hostname(conn->gensec, conn->host);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(1, ("Failed to set GENSEC target hostname: %s\n", nt_errstr(status)));
			return status;
		}
	}
	status = gensec_set_target_service(conn->gensec, "ldap");
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("Failed to set GENSEC target service: %s\n", nt_errstr(status)));
		return status;
	}
	// Target and features are set before this point, since choosing and starting the mechanism may
	// depend on them. The names are the server's list from sasl_mechanisms.
	status = gensec_start_mech_by_sasl_list(conn->gensec, names);
	if (!NT_STATUS_IS_OK(status)) {
		int count = 0;
		while (names[count] != nullptr)
			count++;
		DEBUG(1, ("None of the %d proposed SASL mechs were acceptable: %s\n", count, nt_errstr(status)));
	}
	return status;
}

// Tells bind_sasl how an attempt ended. retry means the exchange changed something, the wrapping
// or the state of the credentials, that makes a new attempt with a new context worthwhile.
enum class step {
	done,
	retry,
	failed
};

// One attempt's token exchange; *status is the bind's result when it ends.
step exchange(ldap_connection *conn, cli_credentials *creds, void *tmp, int *wrapping, unsigned *logon_retries,
              NTSTATUS *status)
{
	DATA_BLOB input = data_blob_null;
	bool sent = false;
	while (true) {
		DATA_BLOB output = data_blob_null;
		NTSTATUS gstatus = gensec_update(conn->gensec, tmp, input, &output);
		// MORE_PROCESSING_REQUIRED is the normal state between two rounds; anything else but OK
		// ends the bind.
		if (!NT_STATUS_IS_OK(gstatus) && !NT_STATUS_EQUAL(gstatus, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
			*status = gstatus;
			return step::failed;
		}
		// Reached when the server's last reply carried the final token and the context has nothing
		// to answer. Without the test of sent, a mechanism that finishes at once with an empty
		// token would count as bound though the server never saw a request.
		if (NT_STATUS_IS_OK(gstatus) && output.length == 0 && sent)
			return step::done;
		ldap_message *msg = new_ldap_message(tmp);
		if (msg == nullptr) {
			*status = NT_STATUS_NO_MEMORY;
			return step::failed;
		}
		msg->type = KORVI_LDAP_TAG_BindRequest;
		auto &b = msg->body.BindRequest;
		b.version = 3;
		b.dn = "";
		b.mechanism = KORVI_LDAP_AUTH_MECH_SASL;
		b.creds.sasl.sasl_mechanism = conn->gensec->ops->sasl_name;
		DATA_BLOB token = output;
		// A null pointer leaves the credentials out of the request, which differs from sending
		// them empty. The pointer to the local token is good enough because ldap_request_send
		// encodes the message before it returns.
		b.creds.sasl.sasl_credentials = output.data != nullptr ? &token : nullptr;
		ldap_request *req = ldap_request_send(conn, msg);
		if (req == nullptr) {
			*status = NT_STATUS_NO_MEMORY;
			return step::failed;
		}
		// The reply lives under its request, and the next round's input points into that reply.
		// Keeping the request under tmp holds both until the whole bind is over.
		_hpool_steal_loc(tmp, req, __location__);
		sent = true;
		ldap_message *response = nullptr;
		*status = ldap_result_n(req, 0, &response);
		if (!NT_STATUS_IS_OK(*status))
			return step::failed;
		if (response->type != KORVI_LDAP_TAG_BindResponse) {
			*status = NT_STATUS_UNEXPECTED_NETWORK_ERROR;
			return step::failed;
		}
		ldap_BindResponse &r = response->body.BindResponse;
		int code = r.response.result_code;
		// The server demands a stronger bind (strongAuthRequired), so the next attempt asks for
		// signing. This happens at most once per bind: wrapping is then no longer plain, and a
		// second 8 is returned as an error.
		if (code == 8 && *wrapping == kWrapPlain) {
			*wrapping = kWrapSign;
			return step::retry;
		}
		// Invalid credentials may come from a stale ticket or a mistyped password, so the
		// credentials object is asked whether another try makes sense. When the context names no
		// principal, one is built as service/host, for example "ldap/NAME". The password question
		// is put when the Kerberos one did not already grant a retry.
		if (code == 49) {
			const char *principal = gensec_get_target_principal(conn->gensec);
			char *made = nullptr;
			const char *service = gensec_get_target_service(conn->gensec);
			const char *host = gensec_get_target_hostname(conn->gensec);
			if (principal == nullptr && service != nullptr && host != nullptr)
				principal = made = hpool_asprintf(tmp, "%s/%s", service, host);
			if ((principal != nullptr &&
			     cli_credentials_failed_kerberos_login(creds, principal, logon_retries)) ||
			    cli_credentials_wrong_password(creds)) {
				hpool_free(made);
				return step::retry;
			}
		}
		// 14 (saslBindInProgress) has to be let through here, because ldap_check_response turns
		// every code but 0 into an error.
		if (code != 0 && code != 14) {
			*status = ldap_check_response(conn, &r.response);
			return step::failed;
		}
		// The local side was finished before this request went out and the server did not refuse,
		// so no further round is needed.
		if (NT_STATUS_IS_OK(gstatus)) {
			*status = NT_STATUS_OK;
			return step::done;
		}
		// Even after code 0 the loop goes round again if the context still wanted input: the
		// server's last token must be checked before the bind counts as done.
		input = r.server_sasl_credentials != nullptr ? *r.server_sasl_credentials : data_blob_null;
	}
}

// A SASL bind, only on an idle connection (nothing queued or pending, else
// INVALID_PARAMETER_MIX), over the mechanisms the server offers. The
// wrapping the configuration asks for (none over TLS or for anonymous)
// must be what the security context gives, else INVALID_NETWORK_RESPONSE;
// with signing or sealing all later traffic runs through a SASL stream
// over the raw socket. conn->bind keeps creds, under a reference, for a
// reconnect.
NTSTATUS bind_sasl(ldap_connection *conn, cli_credentials *creds, loadparm_context *lp_ctx, void *tmp)
{
	if (conn->sockets.active == nullptr)
		return NT_STATUS_CONNECTION_DISCONNECTED;
	// The idle checks stand before the mechanism search, which itself uses the queue and the
	// pending list. They matter because a successful bind may switch the active stream, and
	// messages in flight would be split between two streams.
	size_t queued = kloop_queue_length(conn->sockets.send_queue);
	if (queued != 0) {
		DEBUG(1, ("SASL bind triggered with non empty send_queue[%zu]: %s\n", queued,
		          nt_errstr(NT_STATUS_INVALID_PARAMETER_MIX)));
		return NT_STATUS_INVALID_PARAMETER_MIX;
	}
	if (conn->pending != nullptr) {
		DEBUG(1,
		      ("SASL bind triggered with pending requests: %s\n", nt_errstr(NT_STATUS_INVALID_PARAMETER_MIX)));
		return NT_STATUS_INVALID_PARAMETER_MIX;
	}
	const char **names = nullptr;
	NTSTATUS status = sasl_mechanisms(conn, tmp, &names);
	if (!NT_STATUS_IS_OK(status))
		return status;
	gensec_init();
	// active is known to be non-null here, so a missing TLS stream cannot match by accident.
	int wrapping = conn->sockets.active == conn->sockets.tls || cli_credentials_is_anonymous(creds)
	                       ? kWrapPlain
	                       : lpcfg_client_ldap_sasl_wrapping(lp_ctx);
	unsigned logon_retries = 0;
	step s;
	// The mechanism list is read once and reused. Each pass makes a new context with the wrapping
	// that exchange may have raised from plain to signing.
	do {
		status = start_attempt(conn, creds, lp_ctx, wrapping, names);
		if (!NT_STATUS_IS_OK(status))
			return status;
		s = exchange(conn, creds, tmp, &wrapping, &logon_retries, &status);
	} while (s == step::retry);
	if (s == step::failed)
		return status;

	status = keep_sasl_creds(conn, creds);
	if (!NT_STATUS_IS_OK(status))
		return status;
	// What counts is what the finished context gives, not what was requested: the server or the
	// mechanism may have settled for less.
	bool sign = gensec_have_feature(conn->gensec, GENSEC_FEATURE_SIGN);
	bool seal = gensec_have_feature(conn->gensec, GENSEC_FEATURE_SEAL);
	if ((wrapping == kWrapSeal && (!sign || !seal)) || (wrapping == kWrapSign && !sign))
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	// The test is on the context rather than on wrapping, so a context that signs although plain
	// was asked for still gets its stream.
	if (!sign && !seal)
		return NT_STATUS_OK;
	tstream_context *wrapped = nullptr;
	// Built on the raw socket, not on the present SASL stream, so a second bind replaces the layer
	// instead of stacking another on it. Until this succeeds, the old stream stays untouched and
	// in use.
	status = gensec_create_tstream(conn, conn->gensec, conn->sockets.raw, &wrapped);
	if (!NT_STATUS_IS_OK(status))
		return status;
	// the new layer takes over from the old one at once
	hpool_free(conn->sockets.sasl);
	conn->sockets.sasl = wrapped;
	conn->sockets.active = wrapped;
	return NT_STATUS_OK;
}

} // namespace

extern "C" {

// Turns a server result into a status and, on failure, keeps a readable text on the connection.
// Code 49 without further details gives "LDAP error 49 LDAP_INVALID_CREDENTIALS - (NULL) <> <>".
// Success does not clear an earlier text, and conn may be null, in which case the caller gets just
// the status.
NTSTATUS ldap_check_response(struct ldap_connection *conn, struct ldap_Result *r) noexcept
{
	if (r->result_code == 0)
		return NT_STATUS_OK;
	if (conn != nullptr) {
		hpool_free(conn->last_error);
		conn->last_error = hpool_asprintf(
		        conn, "LDAP error %u %s - %s <%s> <%s>", static_cast<unsigned>(r->result_code),
		        result_code_name(r->result_code), r->matched_dn != nullptr ? r->matched_dn : "(NULL)",
		        r->error_message != nullptr ? r->error_message : "", r->referral != nullptr ? r->referral : "");
	}
	return NT_STATUS_LDAP(r->result_code);
}

// Returns a new string under mem_ctx. The stored text is that of the connection's latest failed
// result, so ask for it before another request fails. Statuses that are not LDAP results, such as
// a time-out, are named by nt_errstr.
char *ldap_errstr(struct ldap_connection *conn, void *mem_ctx, NTSTATUS status) noexcept
{
	if (NT_STATUS_IS_LDAP(status) && conn != nullptr && conn->last_error != nullptr)
		return hpool_strdup(mem_ctx, conn->last_error);
	return hpool_asprintf(mem_ctx, "LDAP client internal error: %s", nt_errstr(status));
}

NTSTATUS ldap_bind_simple(struct ldap_connection *conn, const char *userdn, const char *password) noexcept
{
	if (conn == nullptr)
		return NT_STATUS_INVALID_CONNECTION;
	// A null argument falls back to the connection's preset value, then to the empty string; an
	// empty name with an empty password is an anonymous bind.
	const char *dn = userdn != nullptr ? userdn : conn->auth_dn != nullptr ? conn->auth_dn : "";
	const char *pw = password != nullptr ? password : conn->simple_pw != nullptr ? conn->simple_pw : "";
	ldap_message *msg = new_ldap_message(conn);
	if (msg == nullptr)
		return NT_STATUS_NO_MEMORY;
	msg->type = KORVI_LDAP_TAG_BindRequest;
	msg->body.BindRequest.version = 3;
	msg->body.BindRequest.dn = dn;
	msg->body.BindRequest.mechanism = KORVI_LDAP_AUTH_MECH_SIMPLE;
	msg->body.BindRequest.creds.password = pw;
	ldap_request *req = ldap_request_send(conn, msg);
	// The request carries its own encoded bytes, so the message can go at once. dn and pw are
	// merely pointed to by it and are still needed below.
	hpool_free(msg);
	if (req == nullptr)
		return NT_STATUS_NO_MEMORY;
	// The encoded request holds the password: wipe it with the request.
	NTSTATUS status = ldap_request_wait(req);
	// OK from the wait says that the exchange ended without a transport error; whether the server
	// accepted the bind stands in the reply.
	if (NT_STATUS_IS_OK(status)) {
		ldap_message *reply = req->num_replies > 0 ? req->replies[0] : nullptr;
		if (reply == nullptr || reply->type != KORVI_LDAP_TAG_BindResponse)
			status = NT_STATUS_UNEXPECTED_NETWORK_ERROR;
		else
			status = ldap_check_response(conn, &reply->body.BindResponse.response);
	}
	// Done on the failure path too, and before the free, after which the buffer could no longer be
	// reached.
	if (req->data.data != nullptr)
		explicit_bzero(req->data.data, req->data.length);
	hpool_free(req);
	if (!NT_STATUS_IS_OK(status))
		return status;
	// The record is made after the server accepted the bind, so a refused password does not
	// replace the credentials a reconnect would use.
	auto *creds = static_cast<ldap_simple_creds *>(
	        _hpool_zero(conn, sizeof(ldap_simple_creds), "struct ldap_simple_creds"));
	if (creds == nullptr)
		return NT_STATUS_NO_MEMORY;
	// Set before the strings are copied, so that freeing a partly filled record still wipes the
	// password.
	hpool_set_destructor(creds, simple_creds_destructor);
	creds->dn = hpool_strdup(creds, dn);
	creds->pw = hpool_strdup(creds, pw);
	if (creds->dn == nullptr || creds->pw == nullptr) {
		hpool_free(creds);
		return NT_STATUS_NO_MEMORY;
	}
	// Both copies exist by now, so dropping the old record cannot leave the connection without
	// credentials.
	release_bind_record(conn);
	conn->bind.type = KORVI_LDAP_BIND_SIMPLE;
	conn->bind.creds = creds;
	return NT_STATUS_OK;
}

NTSTATUS ldap_bind_sasl(struct ldap_connection *conn, struct cli_credentials *creds,
                        struct loadparm_context *lp_ctx) noexcept
{
	if (conn == nullptr || creds == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	// Holds everything that lives for one bind: the mechanism list, the messages, the requests and
	// their replies. It is freed once, after all attempts.
	void *tmp = hpool_new(conn);
	if (tmp == nullptr)
		return NT_STATUS_NO_MEMORY;
	// A bind on a connection with a security layer travels under that
	// layer, and the layer's stream uses its context until a new layer
	// replaces it: the bind must not free it. A bind that fails, or that
	// makes no new layer, leaves the old one in place.
	tstream_context *old_stream = conn->sockets.sasl;
	// Without a SASL stream the old context serves nothing, and start_attempt may free it.
	gensec_security *layer = old_stream != nullptr ? conn->gensec : nullptr;
	if (layer != nullptr)
		conn->gensec = nullptr;
	NTSTATUS status = bind_sasl(conn, creds, lp_ctx, tmp);
	hpool_free(tmp);
	if (NT_STATUS_EQUAL(status, NT_STATUS_INVALID_PARAMETER))
		log_kerberos_needs_name(conn->host);
	if (layer != nullptr && conn->sockets.sasl != old_stream) {
		// its stream is gone: replaced, or freed with a dead connection
		hpool_free(layer);
	} else if (layer != nullptr) {
		// The old stream is still in use: the context of this attempt goes and the layer's own
		// context returns to its place.
		hpool_free(conn->gensec);
		conn->gensec = layer;
	} else if (!NT_STATUS_IS_OK(status) && conn->sockets.sasl == nullptr) {
		// No layer existed before and none was made, so the context of the failed attempt has no
		// user. After a successful bind without a layer it stays on the connection.
		hpool_free(conn->gensec);
		conn->gensec = nullptr;
	}
	return status;
}

// Called by reconnect once the new sockets are up. It repeats the recorded kind of bind, and when
// it fails, reconnect closes the connection again with the returned status.
NTSTATUS ldap_rebind(struct ldap_connection *conn) noexcept
{
	if (conn == nullptr)
		return NT_STATUS_INVALID_CONNECTION;
	switch (conn->bind.type) {
	case KORVI_LDAP_BIND_SIMPLE: {
		auto *c = static_cast<ldap_simple_creds *>(conn->bind.creds);
		if (c == nullptr)
			return NT_STATUS_UNSUCCESSFUL;
		// The bind replaces the record: bind with copies.
		void *tmp = hpool_new(conn);
		// The copies also matter while the bind waits: it runs the event loop, where a broken
		// connection can start another reconnect, whose bind would free the record these strings
		// came from.
		char *dn = hpool_strdup(tmp, c->dn);
		char *pw = hpool_strdup(tmp, c->pw);
		NTSTATUS status = dn != nullptr && pw != nullptr ? ldap_bind_simple(conn, dn, pw) : NT_STATUS_NO_MEMORY;
		if (pw != nullptr)
			explicit_bzero(pw, strlen(pw));
		hpool_free(tmp);
		return status;
	}
	case KORVI_LDAP_BIND_SASL:
		// The configuration is the connection's own, not the one passed to the first bind. The
		// credentials are the recorded ones, which keep_sasl_creds recognises.
		return ldap_bind_sasl(conn, static_cast<cli_credentials *>(conn->bind.creds), conn->lp_ctx);
	}
	return NT_STATUS_UNSUCCESSFUL;
}

// Sends the search and blocks until it ends, collecting entries and references into a
// null-terminated array under conn. No matches give OK with *results null. When the server ends
// the search with an error, such as a size limit, the entries received so far are returned along
// with that error, so the caller has to free *results on failure too.
NTSTATUS ildap_search_bytree(struct ldap_connection *conn, const char *basedn, int scope, struct vrx_parse_tree *tree,
                             const char *const *attrs, bool attributesonly, struct vrx_control **control_req,
                             struct vrx_control ***control_res, struct ldap_message ***results) noexcept
{
	if (control_res != nullptr)
		*control_res = nullptr;
	*results = nullptr;
	if (conn == nullptr)
		return NT_STATUS_INVALID_CONNECTION;
	ldap_message *msg = new_ldap_message(conn);
	if (msg == nullptr)
		return NT_STATUS_NO_MEMORY;
	// A null attrs gives a count of 0, which asks the server for all user attributes.
	int n = 0;
	while (attrs != nullptr && attrs[n] != nullptr)
		n++;
	msg->type = KORVI_LDAP_TAG_SearchRequest;
	auto &s = msg->body.SearchRequest;
	s.base_dn = basedn;
	s.scope = scope;
	s.filter = tree;
	s.attributes_only = attributesonly;
	s.num_attributes = n;
	s.attributes = const_cast<const char **>(attrs);
	msg->controls = control_req;
	ldap_request *req = ldap_request_send(conn, msg);
	if (req == nullptr) {
		hpool_free(msg);
		return NT_STATUS_NO_MEMORY;
	}
	// Hangs the request, and with it the replies not handed on, under the message: the one free of
	// msg at the end releases both on every way out of the loop.
	_hpool_steal_loc(msg, req, __location__);
	NTSTATUS status = NT_STATUS_OK;
	int count = 0;
	bool done = false;
	// i counts the request's replies and count the ones kept; they part when a reply of another
	// type is skipped.
	for (int i = 0;; i++) {
		ldap_message *reply = nullptr;
		status = ldap_result_n(req, i, &reply);
		if (!NT_STATUS_IS_OK(status))
			break;
		if (reply->type == KORVI_LDAP_TAG_SearchResultDone) {
			done = true;
			status = ldap_check_response(conn, &reply->body.SearchResultDone);
			// The controls are moved to the connection because the reply is freed with msg; the
			// caller owns them from here on.
			if (control_res != nullptr && reply->controls != nullptr) {
				*control_res = static_cast<vrx_control **>(
				        _hpool_steal_loc(conn, reply->controls, __location__));
				reply->controls = nullptr;
			}
			break;
		}
		if (reply->type == KORVI_LDAP_TAG_ExtendedResponse && reply->message_id == 0) {
			// An unsolicited notification, the notice of disconnection:
			// the server ends the connection before the search's done
			// message, so what came is not the whole result.
			status = ldap_check_response(conn, &reply->body.ExtendedResponse.response);
			if (NT_STATUS_IS_OK(status))
				status = NT_STATUS_CONNECTION_DISCONNECTED;
			break;
		}
		if (reply->type != KORVI_LDAP_TAG_SearchResultEntry &&
		    reply->type != KORVI_LDAP_TAG_SearchResultReference)
			continue;
		// grown geometrically: a long search copies its array a few times
		size_t have = *results != nullptr ? hpool_get_size(*results) / sizeof(ldap_message *) : 0;
		// Room is needed for the new entry and the null after it. The first entry allocates 8
		// slots, which hold 7 entries; with count at 7, 7 + 2 exceeds 8 and the array grows to 16.
		if ((size_t)count + 2 > have) {
			size_t want = have < 8 ? 8 : have * 2;
			auto **grown = static_cast<ldap_message **>(_hpool_realloc_array(
			        conn, *results, sizeof(ldap_message *), want, "struct ldap_message *"));
			if (grown == nullptr) {
				status = NT_STATUS_NO_MEMORY;
				break;
			}
			*results = grown;
		}
		(*results)[count++] = static_cast<ldap_message *>(_hpool_steal_loc(*results, reply, __location__));
		(*results)[count] = nullptr;
	}
	// done is also set when the server finished with an error code, and those partial results are
	// kept. A time-out, a lost connection or lack of memory ends up here and returns none.
	if (!done && !NT_STATUS_EQUAL(status, NT_STATUS_NO_MORE_ENTRIES)) {
		// the search broke off: what came is not a result
		hpool_free(*results);
		*results = nullptr;
	}
	// The request ended without a done message but also without an error; for the caller this is a
	// normal end.
	if (NT_STATUS_EQUAL(status, NT_STATUS_NO_MORE_ENTRIES))
		status = NT_STATUS_OK;
	hpool_free(msg);
	return status;
}

NTSTATUS ildap_search(struct ldap_connection *conn, const char *basedn, int scope, const char *expression,
                      const char *const *attrs, bool attributesonly, struct vrx_control **control_req,
                      struct vrx_control ***control_res, struct ldap_message ***results) noexcept
{
	// Cleared here as well, because a filter that does not parse returns before
	// ildap_search_bytree could do it.
	if (control_res != nullptr)
		*control_res = nullptr;
	*results = nullptr;
	struct vrx_parse_tree *tree = vrx_parse_tree(conn, expression);
	if (tree == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	NTSTATUS status = ildap_search_bytree(conn, basedn, scope, tree, attrs, attributesonly, control_req,
	                                      control_res, results);
	// The search has blocked to its end, so nothing refers to the tree any more.
	hpool_free(tree);
	return status;
}

// Counts up to the terminating null; a null array, the result of a search without matches, gives
// 0. References are counted along with entries.
int ildap_count_entries(struct ldap_connection *conn, struct ldap_message **res) noexcept
{
	(void)conn;
	int n = 0;
	while (res != nullptr && res[n] != nullptr)
		n++;
	return n;
}

} // extern "C"
