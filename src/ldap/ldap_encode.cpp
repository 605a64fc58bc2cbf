// LDAPMessage writer: the record of one message into BER through the ASN.1
// writer. Every writer call shares the object's sticky error flag, so each
// step only chains calls and the result is tested where a branch depends
// on it and once at the end.
#include <korvi/ldap_message.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <cstring>

#include "ldap/ldap_internal.h"
#include "os/narrow.h"

namespace {

// A caller's record may hold any number in an enumeration's place: read it
// as an int, not as the enumeration it is declared with.
template <typename E>
int as_int(const E &e)
{
	int v;
	static_assert(sizeof(v) == sizeof(e));
	memcpy(&v, &e, sizeof(v));
	return v;
}

bool write_string(asn1_data *d, const char *s)
{
	return asn1_write_OctetString(d, s, s != nullptr ? strlen(s) : 0);
}

bool write_context_string(asn1_data *d, uint8_t num, const char *s)
{
	DATA_BLOB b = data_blob_const(s, s != nullptr ? strlen(s) : 0);
	return asn1_write_ContextSimple(d, num, &b);
}

// ENUMERATED takes one content byte: values outside it are not ours to
// truncate silently.
bool write_enum(asn1_data *d, int v)
{
	if (v < 0 || v > 0xff) {
		asn1_set_error(d);
		return false;
	}
	return asn1_write_enumerated(d, static_cast<uint8_t>(v));
}

bool write_result(asn1_data *d, const ldap_Result *r)
{
	write_enum(d, r->result_code);
	write_string(d, r->matched_dn);
	write_string(d, r->error_message);
	if (r->referral != nullptr) {
		asn1_push_tag(d, KORVI_ASN1_CONTEXT(3));
		write_string(d, r->referral);
		asn1_pop_tag(d);
	}
	return !asn1_has_error(d);
}

bool write_values(asn1_data *d, const vrx_message_element *el)
{
	asn1_push_tag(d, KORVI_ASN1_SET);
	// a count beside a NULL array is no values (a caller's record)
	for (uint32_t j = 0; el->values != nullptr && j < el->num_values; j++)
		asn1_write_OctetString(d, el->values[j].data, el->values[j].length);
	return asn1_pop_tag(d);
}

bool write_attribute(asn1_data *d, const vrx_message_element *el)
{
	asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
	write_string(d, el->name);
	write_values(d, el);
	return asn1_pop_tag(d);
}

bool write_attribute_list(asn1_data *d, const vrx_message_element *els, int n)
{
	asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
	for (int i = 0; els != nullptr && i < n; i++)
		write_attribute(d, &els[i]);
	return asn1_pop_tag(d);
}

bool write_val(asn1_data *d, const vrx_val &v)
{
	return asn1_write_OctetString(d, v.data, v.length);
}

bool write_context_val(asn1_data *d, uint8_t num, const vrx_val &v)
{
	DATA_BLOB b = data_blob_const(v.data, v.length);
	return asn1_write_ContextSimple(d, num, &b);
}

bool write_filter(asn1_data *d, const struct vrx_parse_tree *t, int depth);

bool write_attr_value(asn1_data *d, uint8_t tag, const char *attr, const vrx_val &v)
{
	asn1_push_tag(d, tag);
	write_string(d, attr);
	write_val(d, v);
	return asn1_pop_tag(d);
}

bool write_substring(asn1_data *d, const struct vrx_parse_tree *t)
{
	asn1_push_tag(d, KORVI_ASN1_CONTEXT(4));
	write_string(d, t->u.substring.attr);
	asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
	vrx_val **chunks = t->u.substring.chunks;
	if (chunks != nullptr && chunks[0] != nullptr) {
		size_t i = 0;
		if (t->u.substring.starts_with_wildcard == 0) {
			write_context_val(d, 0, *chunks[0]);
			i = 1;
		}
		for (; chunks[i] != nullptr; i++) {
			bool last = chunks[i + 1] == nullptr;
			uint8_t num = last && t->u.substring.ends_with_wildcard == 0 ? 2 : 1;
			write_context_val(d, num, *chunks[i]);
		}
	}
	asn1_pop_tag(d);
	return asn1_pop_tag(d);
}

bool write_extended(asn1_data *d, const struct vrx_parse_tree *t)
{
	asn1_push_tag(d, KORVI_ASN1_CONTEXT(9));
	if (t->u.extended.rule_oid != nullptr)
		write_context_string(d, 1, t->u.extended.rule_oid);
	// "(:rule:=v)" parses with an empty attribute: the match names no type,
	// and an empty type element would ask for one no entry has.
	if (t->u.extended.attr != nullptr && t->u.extended.attr[0] != '\0')
		write_context_string(d, 2, t->u.extended.attr);
	write_context_val(d, 3, t->u.extended.value);
	// A BOOLEAN: any non-zero int is true, and one past a byte must not
	// lose its set bits on the way.
	int dn = t->u.extended.dn_attributes;
	uint8_t flag = dn >= 0 && dn <= 0xff ? static_cast<uint8_t>(dn) : 0xff;
	DATA_BLOB b = data_blob_const(&flag, 1);
	asn1_write_ContextSimple(d, 4, &b);
	return asn1_pop_tag(d);
}

bool write_filter_node(asn1_data *d, const struct vrx_parse_tree *t, int depth)
{
	switch (as_int(t->operation)) {
	case VRX_OP_AND:
	case VRX_OP_OR:
		asn1_push_tag(d, KORVI_ASN1_CONTEXT(t->operation == VRX_OP_AND ? 0 : 1));
		for (uint32_t i = 0; i < t->u.list.num_children; i++) {
			if (!write_filter(d, t->u.list.children[i], depth + 1))
				return false;
		}
		return asn1_pop_tag(d);
	case VRX_OP_NOT:
		asn1_push_tag(d, KORVI_ASN1_CONTEXT(2));
		if (!write_filter(d, t->u.isnot.child, depth + 1))
			return false;
		return asn1_pop_tag(d);
	case VRX_OP_EQUALITY:
		return write_attr_value(d, KORVI_ASN1_CONTEXT(3), t->u.equality.attr, t->u.equality.value);
	case VRX_OP_SUBSTRING:
		return write_substring(d, t);
	case VRX_OP_GREATER:
		return write_attr_value(d, KORVI_ASN1_CONTEXT(5), t->u.comparison.attr, t->u.comparison.value);
	case VRX_OP_LESS:
		return write_attr_value(d, KORVI_ASN1_CONTEXT(6), t->u.comparison.attr, t->u.comparison.value);
	case VRX_OP_PRESENT:
		return write_context_string(d, 7, t->u.present.attr);
	case VRX_OP_APPROX:
		return write_attr_value(d, KORVI_ASN1_CONTEXT(8), t->u.comparison.attr, t->u.comparison.value);
	case VRX_OP_EXTENDED:
		return write_extended(d, t);
	}
	asn1_set_error(d);
	return false;
}

// The same depth bound as the decoder and the filter parser: what we would
// refuse to read we do not write either.
bool write_filter(asn1_data *d, const struct vrx_parse_tree *t, int depth)
{
	if (t == nullptr || depth > korvi::ldap::kMaxFilterDepth) {
		asn1_set_error(d);
		return false;
	}
	write_filter_node(d, t, depth);
	return !asn1_has_error(d);
}

bool write_bind_request(asn1_data *d, const ldap_BindRequest *r)
{
	asn1_write_Integer(d, r->version);
	write_string(d, r->dn);
	int mechanism = as_int(r->mechanism);
	if (mechanism == KORVI_LDAP_AUTH_MECH_SIMPLE) {
		write_context_string(d, 0, r->creds.password);
	} else if (mechanism == KORVI_LDAP_AUTH_MECH_SASL) {
		asn1_push_tag(d, KORVI_ASN1_CONTEXT(3));
		write_string(d, r->creds.sasl.sasl_mechanism);
		if (r->creds.sasl.sasl_credentials != nullptr) {
			const DATA_BLOB *c = r->creds.sasl.sasl_credentials;
			asn1_write_OctetString(d, c->data, c->length);
		}
		asn1_pop_tag(d);
	} else {
		asn1_set_error(d);
	}
	return !asn1_has_error(d);
}

bool write_search_request(asn1_data *d, const ldap_SearchRequest *r)
{
	write_string(d, r->base_dn);
	write_enum(d, r->scope);
	write_enum(d, r->deref);
	asn1_write_Integer(d, static_cast<int>(r->size_limit));
	asn1_write_Integer(d, static_cast<int>(r->time_limit));
	asn1_write_BOOLEAN(d, r->attributes_only);
	if (!write_filter(d, r->filter, 1))
		return false;
	asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
	for (int i = 0; r->attributes != nullptr && i < r->num_attributes; i++)
		write_string(d, r->attributes[i]);
	return asn1_pop_tag(d);
}

bool write_modify_request(asn1_data *d, const ldap_ModifyRequest *r)
{
	write_string(d, r->dn);
	asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
	for (int i = 0; r->mods != nullptr && i < r->num_mods; i++) {
		asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
		write_enum(d, as_int(r->mods[i].type));
		write_attribute(d, &r->mods[i].attrib);
		asn1_pop_tag(d);
	}
	return asn1_pop_tag(d);
}

bool write_operation(asn1_data *d, const ldap_message *msg)
{
	const ldap_Request &b = msg->body;
	switch (as_int(msg->type)) {
	case KORVI_LDAP_TAG_BindRequest:
		asn1_push_tag(d, KORVI_ASN1_APPLICATION(0));
		write_bind_request(d, &b.BindRequest);
		break;
	case KORVI_LDAP_TAG_BindResponse:
		asn1_push_tag(d, KORVI_ASN1_APPLICATION(1));
		write_result(d, &b.BindResponse.response);
		if (b.BindResponse.server_sasl_credentials != nullptr)
			asn1_write_ContextSimple(d, 7, b.BindResponse.server_sasl_credentials);
		break;
	case KORVI_LDAP_TAG_UnbindRequest:
		asn1_push_tag(d, KORVI_ASN1_APPLICATION_SIMPLE(2));
		break;
	case KORVI_LDAP_TAG_SearchRequest:
		asn1_push_tag(d, KORVI_ASN1_APPLICATION(3));
		if (!write_search_request(d, &b.SearchRequest))
			return false;
		break;
	case KORVI_LDAP_TAG_SearchResultEntry:
		asn1_push_tag(d, KORVI_ASN1_APPLICATION(4));
		write_string(d, b.SearchResultEntry.dn);
		write_attribute_list(d, b.SearchResultEntry.attributes, b.SearchResultEntry.num_attributes);
		break;
	case KORVI_LDAP_TAG_SearchResultDone:
	case KORVI_LDAP_TAG_ModifyResponse:
	case KORVI_LDAP_TAG_AddResponse:
	case KORVI_LDAP_TAG_DelResponse:
	case KORVI_LDAP_TAG_ModifyDNResponse:
	case KORVI_LDAP_TAG_CompareResponse:
		asn1_push_tag(d, static_cast<uint8_t>(KORVI_ASN1_APPLICATION(as_int(msg->type))));
		write_result(d, &b.GeneralResult);
		break;
	case KORVI_LDAP_TAG_ModifyRequest:
		asn1_push_tag(d, KORVI_ASN1_APPLICATION(6));
		write_modify_request(d, &b.ModifyRequest);
		break;
	case KORVI_LDAP_TAG_AddRequest:
		asn1_push_tag(d, KORVI_ASN1_APPLICATION(8));
		write_string(d, b.AddRequest.dn);
		write_attribute_list(d, b.AddRequest.attributes, b.AddRequest.num_attributes);
		break;
	case KORVI_LDAP_TAG_DelRequest: {
		asn1_push_tag(d, KORVI_ASN1_APPLICATION_SIMPLE(10));
		const char *dn = b.DelRequest.dn;
		int dn_len = 0;
		if (dn != nullptr && !korvi::narrow_to(strlen(dn), &dn_len))
			d->has_error = true;
		else
			asn1_write(d, dn, dn_len);
		break;
	}
	case KORVI_LDAP_TAG_ModifyDNRequest:
		asn1_push_tag(d, KORVI_ASN1_APPLICATION(12));
		write_string(d, b.ModifyDNRequest.dn);
		write_string(d, b.ModifyDNRequest.new_rdn);
		asn1_write_BOOLEAN(d, b.ModifyDNRequest.delete_old_rdn);
		if (b.ModifyDNRequest.new_superior != nullptr)
			write_context_string(d, 0, b.ModifyDNRequest.new_superior);
		break;
	case KORVI_LDAP_TAG_CompareRequest:
		asn1_push_tag(d, KORVI_ASN1_APPLICATION(14));
		write_string(d, b.CompareRequest.dn);
		asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
		write_string(d, b.CompareRequest.attribute);
		asn1_write_OctetString(d, b.CompareRequest.value.data, b.CompareRequest.value.length);
		asn1_pop_tag(d);
		break;
	case KORVI_LDAP_TAG_AbandonRequest:
		asn1_push_tag(d, KORVI_ASN1_APPLICATION_SIMPLE(16));
		asn1_write_implicit_Integer(d, b.AbandonRequest.message_id);
		break;
	case KORVI_LDAP_TAG_SearchResultReference:
		asn1_push_tag(d, KORVI_ASN1_APPLICATION(19));
		write_string(d, b.SearchResultReference.referral);
		break;
	case KORVI_LDAP_TAG_ExtendedRequest:
		asn1_push_tag(d, KORVI_ASN1_APPLICATION(23));
		write_context_string(d, 0, b.ExtendedRequest.oid);
		if (b.ExtendedRequest.value != nullptr)
			asn1_write_ContextSimple(d, 1, b.ExtendedRequest.value);
		break;
	case KORVI_LDAP_TAG_ExtendedResponse:
		asn1_push_tag(d, KORVI_ASN1_APPLICATION(24));
		write_result(d, &b.ExtendedResponse.response);
		if (b.ExtendedResponse.oid != nullptr)
			write_context_string(d, 10, b.ExtendedResponse.oid);
		if (b.ExtendedResponse.value != nullptr)
			asn1_write_ContextSimple(d, 11, b.ExtendedResponse.value);
		break;
	default:
		asn1_set_error(d);
		return false;
	}
	return asn1_pop_tag(d);
}

// false when the control cannot be written; true also when it is left out.
bool encode_control(void *mem_ctx, asn1_data *d, const ldap_control_handler *handlers, const vrx_control *c)
{
	if (handlers == nullptr)
		return false;
	// An OID-less control is skipped by the row walk, which an empty table
	// never enters.
	if (c->oid == nullptr)
		return handlers->oid != nullptr;
	const ldap_control_handler *row = handlers;
	for (; row->oid != nullptr; row++) {
		if (strcmp(row->oid, c->oid) == 0)
			break;
	}
	if (row->oid == nullptr)
		return false;
	if (row->encode == nullptr)
		return c->critical == 0;
	DATA_BLOB value = data_blob_null;
	if (!row->encode(mem_ctx, c->data, &value))
		return false;
	asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
	write_string(d, c->oid);
	if (c->critical != 0)
		asn1_write_BOOLEAN(d, true);
	if (c->data != nullptr)
		asn1_write_OctetString(d, value.data, value.length);
	asn1_pop_tag(d);
	data_blob_free(&value);
	return !asn1_has_error(d);
}

bool write_controls(void *mem_ctx, asn1_data *d, const ldap_control_handler *handlers, vrx_control **controls)
{
	asn1_push_tag(d, KORVI_ASN1_CONTEXT(0));
	for (size_t i = 0; controls[i] != nullptr; i++) {
		if (!encode_control(mem_ctx, d, handlers, controls[i])) {
			DEBUG(0,
			      ("Unable to encode control %s\n", controls[i]->oid != nullptr ? controls[i]->oid : ""));
			asn1_set_error(d);
			return false;
		}
	}
	return asn1_pop_tag(d);
}

} // namespace

extern "C" {

struct ldap_message *new_ldap_message(void *mem_ctx) noexcept
{
	return static_cast<ldap_message *>(_hpool_zero(mem_ctx, sizeof(ldap_message), "struct ldap_message"));
}

bool ldap_encode(struct ldap_message *msg, const struct ldap_control_handler *handlers, DATA_BLOB *result,
                 void *mem_ctx) noexcept
{
	if (msg == nullptr || result == nullptr)
		return false;
	// A scratch context keeps what encoders leave behind off mem_ctx.
	void *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return false;
	asn1_data *d = asn1_init(tmp);
	bool ok = d != nullptr;
	if (ok) {
		asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
		asn1_write_Integer(d, msg->message_id);
		ok = write_operation(d, msg);
		if (ok && msg->controls != nullptr)
			ok = write_controls(tmp, d, handlers, msg->controls);
		ok = ok && asn1_pop_tag(d) && !asn1_has_error(d);
	}
	DATA_BLOB out;
	if (ok)
		ok = asn1_extract_blob(d, mem_ctx, &out);
	hpool_free(tmp);
	if (!ok)
		return false;
	*result = out;
	return true;
}

} // extern "C"
