// The netlogon ping: a CLDAP search of the root entry whose filter
// describes the client, answered by one "netlogon" value holding a SAM
// logon response; and the server's answer carrying such a response.
#include <korvi/cldap.h>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "hpool/hpool_internal.h"
#include "ldap/cldap_internal.h"
#include "os/narrow.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

namespace {

// RFC 4515 escaping of an assertion value: the filter's own characters
// become \XX, so a name can never add terms to the filter. Anything else,
// UTF-8 included, stays as it is.
char *escape_value(HPOOL_CTX *mem_ctx, const char *s)
{
	const size_t len = strlen(s);
	if (len > SIZE_MAX / 4) {
		return nullptr;
	}
	size_t n = 0;
	for (const char *p = s; *p != '\0'; p++) {
		n += strchr("*()\\", *p) != nullptr ? 3 : 1;
	}
	KORVI_BOUND(n <= 3 * len && n <= SIZE_MAX / 4 * 3);
	char *out = static_cast<char *>(hpool_size(mem_ctx, n + 1));
	if (out == nullptr) {
		return nullptr;
	}
	static const char hex[] = "0123456789ABCDEF";
	char *q = out;
	for (const char *p = s; *p != '\0'; p++) {
		if (strchr("*()\\", *p) != nullptr) {
			*q++ = '\\';
			*q++ = hex[(uint8_t)*p >> 4];
			*q++ = hex[(uint8_t)*p & 15];
		} else {
			*q++ = *p;
		}
	}
	*q = '\0';
	return out;
}

// Appends "(name=value)" to *filter, value escaped when asked; false when
// memory runs out (the filter is then freed by the caller's context).
bool add_term(HPOOL_CTX *mem_ctx, char **filter, const char *name, const char *value, bool escape)
{
	if (value == nullptr) {
		return false;
	}
	const char *v = escape ? escape_value(mem_ctx, value) : value;
	if (v == nullptr) {
		return false;
	}
	*filter = hpool_asprintf_append_buffer(*filter, "(%s=%s)", name, v);
	return *filter != nullptr;
}

struct cldap_netlogon_state {
	struct cldap_search search;
	const char *attrs[2];
};

void netlogon_done(struct kloop_req *subreq)
{
	auto *req = static_cast<struct kloop_req *>(kloop_req_callback_data_void(subreq));
	auto *state = kloop_req_data(req, struct cldap_netlogon_state);
	NTSTATUS status = cldap_search_recv(subreq, state, &state->search);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status)) {
		return;
	}
	kloop_req_done(req);
}

} // namespace

NTSTATUS korvi::ldap::cldap_netlogon_value(const struct ldap_SearchResEntry *r, HPOOL_CTX *mem_ctx, bool map,
                                           struct netlogon_samlogon_response **out)
{
	if (r == nullptr) {
		return NT_STATUS_NOT_FOUND;
	}
	if (r->num_attributes != 1 || r->attributes == nullptr || r->attributes[0].name == nullptr ||
	    strcasecmp(r->attributes[0].name, "netlogon") != 0 || r->attributes[0].num_values != 1 ||
	    r->attributes[0].values == nullptr || r->attributes[0].values[0].length < 2) {
		return NT_STATUS_UNEXPECTED_NETWORK_ERROR;
	}
	struct netlogon_samlogon_response *n = hpool_zero(mem_ctx, struct netlogon_samlogon_response);
	if (n == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB blob = data_blob_const(r->attributes[0].values[0].data, r->attributes[0].values[0].length);
	NTSTATUS status = pull_netlogon_samlogon_response(&blob, n, n);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(n);
		return status;
	}
	if (map) {
		map_netlogon_samlogon_response(n);
	}
	*out = n;
	return NT_STATUS_OK;
}

char *cldap_netlogon_create_filter(HPOOL_CTX *mem_ctx, const struct cldap_netlogon *io) noexcept
{
	if (io == nullptr) {
		return nullptr;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return nullptr;
	}
	char *ver = ldap_encode_ndr_uint32(tmp, io->in.version);
	char *filter = ver != nullptr ? hpool_asprintf(tmp, "(&(NtVer=%s)", ver) : nullptr;
	bool ok = filter != nullptr;
	if (ok && io->in.user != nullptr) {
		ok = add_term(tmp, &filter, "User", io->in.user, true);
	}
	if (ok && io->in.host != nullptr) {
		ok = add_term(tmp, &filter, "Host", io->in.host, true);
	}
	if (ok && io->in.realm != nullptr) {
		ok = add_term(tmp, &filter, "DnsDomain", io->in.realm, true);
	}
	if (ok && io->in.acct_control != -1) {
		ok = add_term(tmp, &filter, "AAC", ldap_encode_ndr_uint32(tmp, (uint32_t)io->in.acct_control), false);
	}
	if (ok && io->in.domain_sid != nullptr) {
		struct dom_sid sid;
		ok = dom_sid_parse(io->in.domain_sid, &sid) &&
		     add_term(tmp, &filter, "domainSid", ldap_encode_ndr_dom_sid(tmp, &sid), false);
	}
	if (ok && io->in.domain_guid != nullptr) {
		struct GUID guid;
		ok = NT_STATUS_IS_OK(GUID_from_string(io->in.domain_guid, &guid)) &&
		     add_term(tmp, &filter, "DomainGuid", ldap_encode_ndr_GUID(tmp, &guid), false);
	}
	if (ok) {
		filter = hpool_asprintf_append_buffer(filter, ")");
		ok = filter != nullptr;
	}
	char *ret = ok ? hpool_steal(mem_ctx, filter) : nullptr;
	hpool_free(tmp);
	return ret;
}

struct kloop_req *cldap_netlogon_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cldap_socket *cldap,
                                      const struct cldap_netlogon *io) noexcept
{
	struct cldap_netlogon_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cldap_netlogon_state);
	if (req == nullptr) {
		return nullptr;
	}
	if (io == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	const char *filter = cldap_netlogon_create_filter(state, io);
	if (filter == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	if (io->in.dest_address != nullptr) {
		state->search.in.dest_address = hpool_strdup(state, io->in.dest_address);
		if (kloop_req_nomem(state->search.in.dest_address, req)) {
			return kloop_req_post(req, ev);
		}
	}
	state->search.in.dest_port = io->in.dest_port;
	state->search.in.filter = filter;
	state->attrs[0] = "NetLogon";
	state->attrs[1] = nullptr;
	state->search.in.attributes = state->attrs;
	state->search.in.timeout = 2;
	state->search.in.retries = 2;
	struct kloop_req *subreq = cldap_search_send(state, ev, cldap, &state->search);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, netlogon_done, req);
	return req;
}

NTSTATUS cldap_netlogon_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct cldap_netlogon *io) noexcept
{
	if (req == nullptr || io == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	auto *state = kloop_req_data(req, struct cldap_netlogon_state);
	NTSTATUS status;
	do {
		if (kloop_req_is_nterror(req, &status)) {
			break;
		}
		status = korvi::ldap::cldap_netlogon_value(state->search.out.response, mem_ctx, io->in.map_response,
		                                           &io->out.netlogon);
	} while (false);
	kloop_req_received(req);
	return status;
}

NTSTATUS cldap_netlogon(struct cldap_socket *cldap, HPOOL_CTX *mem_ctx, struct cldap_netlogon *io) noexcept
{
	return korvi::ldap::cldap_run_blocking(cldap, mem_ctx, io, cldap_netlogon_send, cldap_netlogon_recv);
}

NTSTATUS cldap_netlogon_reply(struct cldap_socket *cldap, uint32_t message_id, struct tsocket_address *dest,
                              uint32_t version, struct netlogon_samlogon_response *netlogon) noexcept
{
	(void)version; // the layout follows the response's own version
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB blob;
	NTSTATUS status = push_netlogon_samlogon_response(&blob, tmp, netlogon);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(tmp);
		return status;
	}
	struct vrx_message_element *attr = hpool_zero(tmp, struct vrx_message_element);
	struct vrx_val *val = attr != nullptr ? hpool_zero(tmp, struct vrx_val) : nullptr;
	if (val == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	val->data = blob.data;
	if (!korvi::narrow_to(blob.length, &val->length)) {
		hpool_free(tmp);
		return NT_STATUS_INVALID_PARAMETER;
	}
	attr->name = "netlogon";
	attr->num_values = 1;
	attr->values = val;
	struct ldap_SearchResEntry entry;
	memset(&entry, 0, sizeof(entry));
	entry.dn = "";
	entry.num_attributes = 1;
	entry.attributes = attr;
	struct ldap_Result result;
	memset(&result, 0, sizeof(result));
	struct cldap_reply reply;
	memset(&reply, 0, sizeof(reply));
	reply.messageid = message_id;
	reply.dest = dest;
	reply.response = &entry;
	reply.result = &result;
	status = cldap_reply_send(cldap, &reply);
	hpool_free(tmp);
	return status;
}
