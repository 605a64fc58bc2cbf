// GSS-TSIG (RFC 3645): the Kerberos tokens of a GSS-API context travel in
// TKEY records (RFC 2930) over TCP until the context is established; an
// update is then signed with a TSIG record (RFC 2845) whose MAC is the
// context's MIC over the message and the TSIG variables.
#include <korvi/debug.h>
#include <korvi/dns_client.h>
#include <korvi/platform_string.h>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <strings.h>

#include <cstring>
#include <ctime>

#include "dns/dns_internal.h"
#include "os/narrow.h"

namespace {

// Mode 3 is the TKEY mode for GSS-API negotiation. It goes into each query's record, while the
// reply's own mode field is not compared with it.
constexpr uint16_t tkey_mode_gssapi = 3;
// In seconds, so one day: send_token writes now as the start of the key's validity and now + 86400
// as its end.
constexpr uint32_t tkey_lifetime = 86400;
constexpr OM_uint32 requested_flags = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;

// DNS names compare without regard to ASCII case.
bool same_name(HPOOL_CTX *ctx, const struct dns_domain_name *name, const char *text)
{
	// The text goes through the same parser as outgoing names, so a trailing dot makes no
	// difference, and text that does not parse counts as unequal.
	struct dns_domain_name *want = nullptr;
	if (!ERROR_DNS_IS_OK(dns_domain_name_from_string(ctx, text, &want))) {
		return false;
	}
	const struct dns_domain_label *a = name->labels;
	const struct dns_domain_label *b = want->labels;
	for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
		if (a->len != b->len || strncasecmp(a->label, b->label, a->len) != 0) {
			break;
		}
	}
	// Equal only if both lists ran out together. For "a.b" against "a.b.c" the first list ends
	// while "c" remains, giving false; a break on differing labels leaves both pointers set, also
	// false.
	bool equal = a == nullptr && b == nullptr;
	hpool_free(want);
	return equal;
}

// Wraps one GSS token in a TKEY query and sends it. Each step runs only while err is still
// success, so every failure after the request exists reaches the single free at the end. The
// query's id goes back to the caller, which needs it to match the reply.
DNS_ERROR send_token(HPOOL_CTX *ctx, struct dns_connection *conn, const char *keyname, int srv_type,
                     const gss_buffer_desc &token, uint16_t *query_id)
{
	// Keeps the uint16_t cast of the length below lossless. A token near the limit passes here but
	// still fails in marshalling, because header, question and record fields must fit in the same
	// 65535 bytes.
	if (token.length > korvi::dns::max_message) {
		return ERROR_DNS_INVALID_PARAMETER;
	}
	struct dns_request *req = nullptr;
	DNS_ERROR err = dns_create_query(ctx, keyname, QTYPE_TKEY, DNS_CLASS_IN, &req);
	if (!ERROR_DNS_IS_OK(err)) {
		return err;
	}
	time_t now = time(nullptr);
	struct dns_rrec *rec = nullptr;
	err = dns_create_tkey_record(req, keyname, DNS_TKEY_ALGORITHM_GSS, now, now + tkey_lifetime, tkey_mode_gssapi,
	                             0, (uint16_t)token.length, (const uint8_t *)token.value, &rec);
	if (ERROR_DNS_IS_OK(err)) {
		// srv_type decides only where the TKEY record travels: 1 puts it in the answer section,
		// any other value in the additional section.
		err = srv_type == 1 ? dns_add_rrec(req, rec, &req->num_answers, &req->answers)
		                    : dns_add_rrec(req, rec, &req->num_additionals, &req->additionals);
	}
	struct dns_buffer *buf = nullptr;
	if (ERROR_DNS_IS_OK(err)) {
		err = dns_marshall_request(req, req, &buf);
	}
	if (ERROR_DNS_IS_OK(err)) {
		err = dns_send(conn, buf);
	}
	*query_id = req->id;
	hpool_free(req);
	return err;
}

// The server's next token. The answer must be ours and say yes: anything
// else in the middle of an authentication is not to be trusted.
DNS_ERROR receive_token(HPOOL_CTX *ctx, struct dns_connection *conn, const char *keyname, uint16_t query_id,
                        struct dns_tkey_record **ptkey)
{
	struct dns_buffer *buf = nullptr;
	DNS_ERROR err = dns_receive(ctx, conn, &buf);
	if (!ERROR_DNS_IS_OK(err)) {
		return err;
	}
	struct dns_request *resp = nullptr;
	err = dns_unmarshall_request(ctx, buf, &resp);
	hpool_free(buf);
	if (!ERROR_DNS_IS_OK(err)) {
		return err;
	}
	// The low four flag bits hold the response code, and zero is success. Both tests come before
	// any record is looked at.
	if (resp->id != query_id || dns_response_code(resp->flags) != 0) {
		hpool_free(resp);
		return ERROR_DNS_BAD_RESPONSE;
	}
	struct dns_rrec *tkey_rec = nullptr;
	// There is no early exit, so with several TKEY answers the last one is used.
	for (uint16_t i = 0; i < resp->num_answers; i++) {
		if (resp->answers[i]->type == QTYPE_TKEY) {
			tkey_rec = resp->answers[i];
		}
	}
	if (tkey_rec == nullptr) {
		hpool_free(resp);
		return ERROR_DNS_INVALID_MESSAGE;
	}
	struct dns_tkey_record *tkey = nullptr;
	// Allocated on ctx, not resp, because the token must outlive the response freed below.
	err = dns_unmarshall_tkey_record(ctx, tkey_rec, &tkey);
	// A TKEY record carries an error code of its own, separate from the header's. The name check
	// needs tkey_rec, so it has to run before resp is freed.
	if (ERROR_DNS_IS_OK(err) && (tkey->error != 0 || !same_name(resp, tkey_rec->name, keyname))) {
		hpool_free(tkey);
		err = ERROR_DNS_BAD_RESPONSE;
	}
	hpool_free(resp);
	if (ERROR_DNS_IS_OK(err)) {
		*ptkey = tkey;
	}
	return err;
}

// Alternates between the GSS library and the server: each pass feeds the last server token in,
// sends whatever token comes out, and waits for a reply only if the library asks for more. The
// same *gss_ctx is passed each time, so later passes continue the context the first one began.
DNS_ERROR dns_tkey_exchange(HPOOL_CTX *ctx, struct dns_connection *conn, const char *keyname, gss_name_t target,
                            gss_ctx_id_t *gss_ctx, int srv_type)
{
	*gss_ctx = GSS_C_NO_CONTEXT;
	struct dns_tkey_record *input = nullptr;
	for (;;) {
		gss_buffer_desc in_token = {0, nullptr};
		if (input != nullptr) {
			in_token.length = input->key_length;
			in_token.value = input->key;
		}
		gss_buffer_desc out_token = {0, nullptr};
		OM_uint32 minor = 0;
		OM_uint32 ret_flags = 0;
		OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, gss_ctx, target, GSS_KRB5_MECHANISM,
		                                       requested_flags, 0, GSS_C_NO_CHANNEL_BINDINGS,
		                                       input != nullptr ? &in_token : GSS_C_NO_BUFFER, nullptr,
		                                       &out_token, &ret_flags, nullptr);
		// in_token points into input->key, so input can be released only after the call has
		// consumed it.
		hpool_free(input);
		input = nullptr;
		DNS_ERROR err = ERROR_DNS_SUCCESS;
		uint16_t query_id = 0;
		// Sent before major is examined, so a token produced by the final or even a failing step
		// still reaches the server. If sending fails, that error is returned instead of the GSS
		// result.
		if (out_token.length != 0) {
			err = send_token(ctx, conn, keyname, srv_type, out_token, &query_id);
		}
		gss_release_buffer(&minor, &out_token);
		if (!ERROR_DNS_IS_OK(err)) {
			return err;
		}
		if (major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED) {
			DEBUG(1, ("dns_tkey_exchange: gss_init_sec_context failed (major 0x%x, minor %u)\n",
			          (unsigned)major, (unsigned)minor));
			return ERROR_DNS_GSS_ERROR;
		}
		if (major == GSS_S_COMPLETE) {
			// Without mutual authentication the server that signed us
			// in could be anyone.
			return (ret_flags & GSS_C_MUTUAL_FLAG) != 0 ? ERROR_DNS_SUCCESS : ERROR_DNS_GSS_ERROR;
		}
		err = receive_token(ctx, conn, keyname, query_id, &input);
		if (!ERROR_DNS_IS_OK(err)) {
			return err;
		}
	}
}

} // namespace

DNS_ERROR dns_negotiate_sec_ctx(const char *target_realm, const char *servername, const char *keyname,
                                gss_ctx_id_t *gss_ctx, int srv_type) noexcept
{
	if (target_realm == nullptr || servername == nullptr || keyname == nullptr || gss_ctx == nullptr) {
		return ERROR_DNS_INVALID_PARAMETER;
	}
	// One pool holds the connection, the strings and the exchanged tokens, so freeing ctx ends
	// them together. The GSS name is the library's and needs its own release.
	HPOOL_CTX *ctx = hpool_init("dns_negotiate_sec_ctx");
	if (ctx == nullptr) {
		return ERROR_DNS_NO_MEMORY;
	}
	struct dns_connection *conn = nullptr;
	DNS_ERROR err = dns_open_connection(servername, DNS_TCP, ctx, &conn);
	if (!ERROR_DNS_IS_OK(err)) {
		hpool_free(ctx);
		return err;
	}
	char *realm = hpool_strdup(ctx, target_realm);
	char *principal = nullptr;
	if (realm != nullptr) {
		strupper_m(realm);
		principal = hpool_asprintf(ctx, "dns/%s@%s", servername, realm);
	}
	if (principal == nullptr) {
		hpool_free(ctx);
		return ERROR_DNS_NO_MEMORY;
	}
	gss_buffer_desc name_buf = {strlen(principal), principal};
	gss_name_t target = GSS_C_NO_NAME;
	OM_uint32 minor = 0;
	OM_uint32 major = gss_import_name(&minor, &name_buf, GSS_KRB5_NT_PRINCIPAL_NAME, &target);
	if (GSS_ERROR(major)) {
		hpool_free(ctx);
		return ERROR_DNS_GSS_ERROR;
	}
	err = dns_tkey_exchange(ctx, conn, keyname, target, gss_ctx, srv_type);
	gss_release_name(&minor, &target);
	hpool_free(ctx);
	return err;
}

// Marshals the update, appends the TSIG variables to that scratch buffer, and signs the whole. The
// variables are never sent in this form; only the MIC goes into the TSIG record added to req.
DNS_ERROR dns_sign_update(struct dns_update_request *req, gss_ctx_id_t gss_ctx, const char *keyname,
                          const char *algorithmname, time_t time_signed, uint16_t fudge) noexcept
{
	if (req == nullptr || keyname == nullptr || algorithmname == nullptr) {
		return ERROR_DNS_INVALID_PARAMETER;
	}
	struct dns_buffer *buf = nullptr;
	// Must precede adding the TSIG record, since the signed bytes, additional count included,
	// describe the message without it.
	DNS_ERROR err = dns_marshall_update_request(req, req, &buf);
	if (!ERROR_DNS_IS_OK(err)) {
		return err;
	}
	struct dns_domain_name *key = nullptr;
	struct dns_domain_name *algorithm = nullptr;
	err = dns_domain_name_from_string(buf, keyname, &key);
	if (ERROR_DNS_IS_OK(err)) {
		err = dns_domain_name_from_string(buf, algorithmname, &algorithm);
	}
	if (!ERROR_DNS_IS_OK(err)) {
		hpool_free(buf);
		return err;
	}
	// Order and widths are fixed by the TSIG digest: key name, class, TTL, algorithm, time, fudge,
	// error, other-data length. The verifier rebuilds the same bytes, so any change here breaks
	// the signature.
	dns_marshall_domain_name(buf, key);
	dns_marshall_uint16(buf, DNS_CLASS_ANY);
	dns_marshall_uint32(buf, 0);
	dns_marshall_domain_name(buf, algorithm);
	// Time signed is a 48-bit field, written as 16 high bits of zero and then the low 32.
	// 1700000000 becomes 0x0000 followed by 0x6553F100.
	dns_marshall_uint16(buf, 0);
	dns_marshall_uint32(buf, korvi::low_bits<uint32_t>(time_signed));
	dns_marshall_uint16(buf, fudge);
	dns_marshall_uint16(buf, 0);
	dns_marshall_uint16(buf, 0);
	// The marshal calls return nothing; the buffer keeps its first error and ignores later
	// appends, so one check covers them all.
	if (!ERROR_DNS_IS_OK(buf->error)) {
		err = buf->error;
		hpool_free(buf);
		return err;
	}
	// offset counts the bytes written, whereas size is rounded-up capacity: 100 bytes written may
	// sit in a 128-byte buffer, and only the 100 are signed.
	gss_buffer_desc msg = {buf->offset, buf->data};
	gss_buffer_desc mic = {0, nullptr};
	OM_uint32 minor = 0;
	OM_uint32 major = gss_get_mic(&minor, gss_ctx, GSS_C_QOP_DEFAULT, &msg, &mic);
	if (GSS_ERROR(major)) {
		hpool_free(buf);
		return ERROR_DNS_GSS_ERROR;
	}
	if (mic.length > korvi::dns::max_message) {
		gss_release_buffer(&minor, &mic);
		hpool_free(buf);
		return ERROR_DNS_GSS_ERROR;
	}
	struct dns_rrec *rec = nullptr;
	// Time, fudge and the zero error must equal the values signed above, as the verifier takes
	// them from this record.
	err = dns_create_tsig_record(buf, keyname, algorithmname, time_signed, fudge, (uint16_t)mic.length,
	                             (const uint8_t *)mic.value, req->id, 0, &rec);
	gss_release_buffer(&minor, &mic);
	if (ERROR_DNS_IS_OK(err)) {
		err = dns_add_rrec(req, rec, &req->num_additionals, &req->additionals);
	}
	hpool_free(buf);
	return err;
}
