// LDAPMessage reader. Input comes from any server or, over UDP, from
// anyone: every element is entered with its exact tag and left only when
// fully read, lengths are checked against the enclosing element before
// anything is allocated, and filters nest at most kMaxFilterDepth levels.
#include <korvi/ldap_message.h>

#include <korvi/hpool.h>

#include <cstring>

#include "ldap/ldap_internal.h"
#include "os/narrow.h"

namespace korvi::ldap {

namespace {

const NTSTATUS kProtocolError = NT_STATUS_LDAP(2);
const NTSTATUS kOperationsError = NT_STATUS_LDAP(1);

struct decoder {
	ber_reader &r;
	ldap_message *msg;
	const ldap_control_handler *handlers;
};

// The out-of-memory twin of ber_fail: the decoder then reports the
// operations error, not a protocol error.
bool nomem(ber_reader &r)
{
	r.nomem = true;
	return false;
}

template <typename T>
T *alloc_zero(ber_reader &r, const void *ctx, const char *name)
{
	auto *p = static_cast<T *>(_hpool_zero(ctx, sizeof(T), name));
	if (p == nullptr)
		r.nomem = true;
	return p;
}

// Content bytes as a counted value under ctx, with the trailing NUL that
// values of this library carry.
bool make_val(ber_reader &r, const void *ctx, const uint8_t *p, size_t len, vrx_val *out)
{
	if (len >= UINT32_MAX)
		return ber_fail(r);
	char *s = ber_strdup(r, ctx, p, len);
	if (s == nullptr)
		return false;
	out->data = reinterpret_cast<uint8_t *>(s);
	out->length = static_cast<uint32_t>(len);
	return true;
}

// A blob under ctx owning a copy of the bytes (data stays null for an
// empty value); null with r.nomem set when memory runs out.
DATA_BLOB *make_blob(ber_reader &r, const void *ctx, const uint8_t *p, size_t len)
{
	auto *b = alloc_zero<DATA_BLOB>(r, ctx, "DATA_BLOB");
	if (b == nullptr)
		return nullptr;
	if (len > 0) {
		b->data = static_cast<uint8_t *>(_hpool_memdup(b, p, len, "uint8_t"));
		if (b->data == nullptr) {
			r.nomem = true;
			return nullptr;
		}
	}
	b->length = len;
	return b;
}

bool read_octets(ber_reader &r, const uint8_t **p, size_t *len)
{
	return ber_content(r, KORVI_ASN1_OCTET_STRING, p, len);
}

bool read_string(ber_reader &r, const void *ctx, const char **out)
{
	return ber_string(r, ctx, KORVI_ASN1_OCTET_STRING, out);
}

// One attribute {OCTET STRING name; SET of OCTET STRING values} into el;
// names and values hang under ctx.
bool decode_attribute(ber_reader &r, void *ctx, vrx_message_element *el)
{
	size_t outer, set_outer;
	if (!ber_enter(r, KORVI_ASN1_SEQUENCE(0), &outer))
		return false;
	if (!read_string(r, ctx, &el->name))
		return false;
	if (!ber_enter(r, KORVI_ASN1_SET, &set_outer))
		return false;
	size_t n = ber_count(r, KORVI_ASN1_OCTET_STRING);
	if (n > 0) {
		el->values = static_cast<vrx_val *>(_hpool_array(ctx, sizeof(vrx_val), n, "struct vrx_val"));
		if (el->values == nullptr)
			return nomem(r);
	}
	for (size_t i = 0; i < n; i++) {
		const uint8_t *p;
		size_t len;
		if (!read_octets(r, &p, &len) || !make_val(r, el->values, p, len, &el->values[i]))
			return false;
		if (!korvi::narrow_to(i + 1, &el->num_values))
			return ber_fail(r);
	}
	// Anything but an OCTET STRING in the SET is left over.
	return ber_leave(r, set_outer) && ber_leave(r, outer);
}

} // namespace

bool decode_attribute_list(ber_reader &r, void *ctx, vrx_message_element **els, int *num)
{
	size_t n = ber_count(r, KORVI_ASN1_SEQUENCE(0));
	if (n == 0)
		return ber_ok(r);
	size_t have = *num > 0 ? static_cast<size_t>(*num) : 0;
	KORVI_BOUND(have <= static_cast<size_t>(INT32_MAX));
	if (n > static_cast<size_t>(INT32_MAX) || n > static_cast<size_t>(INT32_MAX) - have)
		return ber_fail(r);
	auto *arr = static_cast<vrx_message_element *>(
	        _hpool_realloc_array(ctx, *els, sizeof(vrx_message_element), have + n, "struct vrx_message_element"));
	if (arr == nullptr)
		return nomem(r);
	*els = arr;
	for (size_t i = 0; i < n; i++) {
		vrx_message_element *el = &arr[have + i];
		*el = vrx_message_element{0, nullptr, 0, nullptr};
		if (!decode_attribute(r, arr, el))
			return false;
		if (!korvi::narrow_to(have + i + 1, num))
			return ber_fail(r);
	}
	return true;
}

namespace {

// The LDAPResult fields in place, the strings under ctx; the referral is
// optional. A failure may leave some fields set, which the caller frees
// with the message.
bool read_result(ber_reader &r, const void *ctx, ldap_Result *res)
{
	if (!ber_enum(r, &res->result_code) || !read_string(r, ctx, &res->matched_dn) ||
	    !read_string(r, ctx, &res->error_message))
		return false;
	if (ber_peek(r) == KORVI_ASN1_CONTEXT(3)) {
		size_t outer;
		if (!ber_enter(r, KORVI_ASN1_CONTEXT(3), &outer) || !read_string(r, ctx, &res->referral))
			return false;
		return ber_leave(r, outer);
	}
	return ber_ok(r);
}

struct vrx_parse_tree *decode_filter(ber_reader &r, void *parent, int depth);

// The children of an AND or OR under node. The count comes from the
// headers in hand, never from a claimed length, so the array is bounded
// by the input; on a failure num_children says how many are valid.
bool filter_list(ber_reader &r, struct vrx_parse_tree *node, uint8_t tag, int depth)
{
	size_t outer;
	if (!ber_enter(r, tag, &outer))
		return false;
	// Children are counted before they are read, so the list is sized once.
	size_t n = 0;
	for (size_t p = r.pos; p < r.end; n++) {
		uint8_t t;
		size_t len;
		if (!ber_header(r.data, &p, r.end, &t, &len))
			return ber_fail(r);
		p += len;
	}
	node->u.list.num_children = 0;
	node->u.list.children = nullptr;
	if (n > 0) {
		node->u.list.children = static_cast<struct vrx_parse_tree **>(
		        _hpool_array(node, sizeof(struct vrx_parse_tree *), n, "struct vrx_parse_tree *"));
		if (node->u.list.children == nullptr)
			return nomem(r);
	}
	for (size_t i = 0; i < n; i++) {
		struct vrx_parse_tree *child = decode_filter(r, node->u.list.children, depth + 1);
		if (child == nullptr)
			return false;
		node->u.list.children[i] = child;
		if (!korvi::narrow_to(i + 1, &node->u.list.num_children))
			return ber_fail(r);
	}
	return ber_leave(r, outer);
}

// An AttributeValueAssertion: both parts allocated under node.
bool filter_attr_value(ber_reader &r, struct vrx_parse_tree *node, uint8_t tag, const char **attr, vrx_val *value)
{
	size_t outer;
	const uint8_t *p;
	size_t len;
	if (!ber_enter(r, tag, &outer) || !read_string(r, node, attr) || !read_octets(r, &p, &len) ||
	    !make_val(r, node, p, len, value))
		return false;
	return ber_leave(r, outer);
}

// A string chunk: the element read as a NUL-terminated string, whose
// length is its strlen.
bool store_chunk(ber_reader &r, struct vrx_parse_tree *node, size_t index, const char *s)
{
	auto &sub = node->u.substring;
	if (index > UINT32_MAX - 3)
		return ber_fail(r);
	auto *chunks = static_cast<vrx_val **>(
	        _hpool_realloc_array(node, sub.chunks, sizeof(vrx_val *), index + 2, "struct vrx_val *"));
	if (chunks == nullptr)
		return nomem(r);
	sub.chunks = chunks;
	auto *v = alloc_zero<vrx_val>(r, chunks, "struct vrx_val");
	if (v == nullptr)
		return false;
	size_t len = strlen(s);
	if (!korvi::narrow_to(len, &v->length))
		return ber_fail(r);
	v->data = static_cast<uint8_t *>(_hpool_memdup(v, s, len + 1, "uint8_t"));
	if (v->data == nullptr)
		return nomem(r);
	chunks[index] = v;
	chunks[index + 1] = nullptr;
	return true;
}

// The chunks in wire order under node, a null-terminated array. An
// initial chunk after any other, or an any chunk after the final one, is
// malformed; the wildcard flags say which ends are open.
bool filter_substring(ber_reader &r, struct vrx_parse_tree *node)
{
	auto &sub = node->u.substring;
	size_t outer, seq_outer;
	if (!ber_enter(r, KORVI_ASN1_CONTEXT(4), &outer) || !read_string(r, node, &sub.attr))
		return false;
	sub.starts_with_wildcard = 1;
	sub.ends_with_wildcard = 1;
	sub.chunks = nullptr;
	if (!ber_enter(r, KORVI_ASN1_SEQUENCE(0), &seq_outer))
		return false;
	size_t next = 0;
	while (ber_more(r)) {
		int choice = ber_peek(r) & 0x1f;
		if (choice > 2)
			return ber_fail(r);
		const uint8_t *p;
		size_t len;
		if (!ber_content(r, static_cast<uint8_t>(KORVI_ASN1_CONTEXT_SIMPLE(choice)), &p, &len))
			return false;
		char *s = ber_strdup(r, node, p, len);
		if (s == nullptr)
			return false;
		bool ok = true;
		if (choice == 0) {
			if (sub.chunks != nullptr)
				ok = ber_fail(r);
			else if ((ok = store_chunk(r, node, 0, s))) {
				sub.starts_with_wildcard = 0;
				next = 1;
			}
		} else if (choice == 1) {
			if (sub.ends_with_wildcard == 0)
				ok = ber_fail(r);
			else if ((ok = store_chunk(r, node, next, s)))
				next++;
		} else {
			// A second final chunk replaces the first.
			if ((ok = store_chunk(r, node, next, s)))
				sub.ends_with_wildcard = 0;
		}
		hpool_free(s);
		if (!ok)
			return false;
	}
	return ber_leave(r, seq_outer) && ber_leave(r, outer);
}

// A matching rule assertion. Without a rule it reads as the equality
// match it means; with neither rule nor attribute it is malformed. The
// dnAttributes flag is taken as its raw byte.
bool filter_extended(ber_reader &r, struct vrx_parse_tree *node)
{
	size_t outer;
	if (!ber_enter(r, KORVI_ASN1_CONTEXT(9), &outer))
		return false;
	const char *rule = nullptr, *attr = nullptr, *value = nullptr;
	int dn_attributes = 0;
	if (ber_peek(r) == KORVI_ASN1_CONTEXT_SIMPLE(1) && !ber_string(r, node, KORVI_ASN1_CONTEXT_SIMPLE(1), &rule))
		return false;
	if (ber_peek(r) == KORVI_ASN1_CONTEXT_SIMPLE(2) && !ber_string(r, node, KORVI_ASN1_CONTEXT_SIMPLE(2), &attr))
		return false;
	if (!ber_string(r, node, KORVI_ASN1_CONTEXT_SIMPLE(3), &value))
		return false;
	if (ber_peek(r) == KORVI_ASN1_CONTEXT_SIMPLE(4)) {
		const uint8_t *p;
		size_t len;
		if (!ber_content(r, KORVI_ASN1_CONTEXT_SIMPLE(4), &p, &len))
			return false;
		if (len != 1)
			return ber_fail(r);
		dn_attributes = p[0];
	}
	if (!ber_leave(r, outer))
		return false;
	if (rule == nullptr && attr == nullptr)
		return ber_fail(r);
	vrx_val v{reinterpret_cast<uint8_t *>(const_cast<char *>(value)), 0};
	if (!korvi::narrow_to(strlen(value), &v.length))
		return ber_fail(r);
	if (rule != nullptr) {
		node->operation = VRX_OP_EXTENDED;
		node->u.extended.attr = attr != nullptr ? attr : "*";
		node->u.extended.rule_oid = rule;
		node->u.extended.value = v;
		node->u.extended.dn_attributes = dn_attributes;
	} else {
		node->operation = VRX_OP_EQUALITY;
		node->u.equality.attr = attr;
		node->u.equality.value = v;
	}
	return true;
}

// Fills node from the filter at r's position; what it allocates lives
// under node, so that the caller drops a half-read filter by freeing node.
bool decode_filter_node(ber_reader &r, struct vrx_parse_tree *node, int depth)
{
	int tag = ber_peek(r);
	if (tag < 0)
		return ber_fail(r);
	switch (tag & 0x1f) {
	case 0:
		node->operation = VRX_OP_AND;
		return filter_list(r, node, KORVI_ASN1_CONTEXT(0), depth);
	case 1:
		node->operation = VRX_OP_OR;
		return filter_list(r, node, KORVI_ASN1_CONTEXT(1), depth);
	case 2: {
		node->operation = VRX_OP_NOT;
		size_t outer;
		if (!ber_enter(r, KORVI_ASN1_CONTEXT(2), &outer))
			return false;
		node->u.isnot.child = decode_filter(r, node, depth + 1);
		return node->u.isnot.child != nullptr && ber_leave(r, outer);
	}
	case 3:
		node->operation = VRX_OP_EQUALITY;
		return filter_attr_value(r, node, KORVI_ASN1_CONTEXT(3), &node->u.equality.attr, &node->u.equality.value);
	case 4:
		node->operation = VRX_OP_SUBSTRING;
		return filter_substring(r, node);
	case 5:
		node->operation = VRX_OP_GREATER;
		return filter_attr_value(r, node, KORVI_ASN1_CONTEXT(5), &node->u.comparison.attr, &node->u.comparison.value);
	case 6:
		node->operation = VRX_OP_LESS;
		return filter_attr_value(r, node, KORVI_ASN1_CONTEXT(6), &node->u.comparison.attr, &node->u.comparison.value);
	case 7:
		node->operation = VRX_OP_PRESENT;
		return ber_string(r, node, KORVI_ASN1_CONTEXT_SIMPLE(7), &node->u.present.attr);
	case 8:
		node->operation = VRX_OP_APPROX;
		return filter_attr_value(r, node, KORVI_ASN1_CONTEXT(8), &node->u.comparison.attr, &node->u.comparison.value);
	case 9:
		return filter_extended(r, node);
	default:
		return ber_fail(r);
	}
}

// A filter tree under parent, or null with r's error or nomem set and
// nothing left under parent. depth bounds the recursion, since every
// level is a C stack frame.
struct vrx_parse_tree *decode_filter(ber_reader &r, void *parent, int depth)
{
	if (depth > kMaxFilterDepth) {
		ber_fail(r);
		return nullptr;
	}
	auto *node = alloc_zero<struct vrx_parse_tree>(r, parent, "struct vrx_parse_tree");
	if (node == nullptr)
		return nullptr;
	if (!decode_filter_node(r, node, depth)) {
		hpool_free(node);
		return nullptr;
	}
	return node;
}

// Simple or SASL credentials under msg; an empty simple password is the
// static "" (unauthenticated bind), never freed. Any other choice is
// malformed.
bool decode_bind_request(ber_reader &r, ldap_message *msg)
{
	auto &b = msg->body.BindRequest;
	if (!ber_int32(r, &b.version) || !read_string(r, msg, &b.dn))
		return false;
	int tag = ber_peek(r);
	if (tag == KORVI_ASN1_CONTEXT_SIMPLE(0)) {
		b.mechanism = KORVI_LDAP_AUTH_MECH_SIMPLE;
		const uint8_t *p;
		size_t len;
		if (!ber_content(r, KORVI_ASN1_CONTEXT_SIMPLE(0), &p, &len))
			return false;
		if (len == 0) {
			b.creds.password = "";
			return true;
		}
		char *pw = ber_strdup(r, msg, p, len);
		b.creds.password = pw;
		return pw != nullptr;
	}
	if (tag == KORVI_ASN1_CONTEXT(3)) {
		b.mechanism = KORVI_LDAP_AUTH_MECH_SASL;
		size_t outer;
		if (!ber_enter(r, KORVI_ASN1_CONTEXT(3), &outer) || !read_string(r, msg, &b.creds.sasl.sasl_mechanism))
			return false;
		b.creds.sasl.sasl_credentials = nullptr;
		if (ber_peek(r) == KORVI_ASN1_OCTET_STRING) {
			const uint8_t *p;
			size_t len;
			if (!read_octets(r, &p, &len))
				return false;
			b.creds.sasl.sasl_credentials = make_blob(r, msg, p, len);
			if (b.creds.sasl.sasl_credentials == nullptr)
				return false;
		}
		return ber_leave(r, outer);
	}
	return ber_fail(r);
}

// The limits are read as INTEGER and kept as unsigned 32-bit, so a
// negative limit arrives as a large one. Attribute names live under the
// attributes array, the rest under msg.
bool decode_search_request(ber_reader &r, ldap_message *msg)
{
	auto &s = msg->body.SearchRequest;
	int64_t size_limit, time_limit;
	if (!read_string(r, msg, &s.base_dn) || !ber_enum(r, &s.scope) || !ber_enum(r, &s.deref) ||
	    !ber_int(r, &size_limit) || !ber_int(r, &time_limit) || !ber_bool(r, KORVI_ASN1_BOOLEAN, &s.attributes_only))
		return false;
	s.size_limit = korvi::low_bits<uint32_t>(size_limit);
	s.time_limit = korvi::low_bits<uint32_t>(time_limit);
	s.filter = decode_filter(r, msg, 1);
	if (s.filter == nullptr)
		return false;
	size_t outer;
	if (!ber_enter(r, KORVI_ASN1_SEQUENCE(0), &outer))
		return false;
	size_t n = ber_count(r, KORVI_ASN1_OCTET_STRING);
	s.num_attributes = 0;
	s.attributes = nullptr;
	if (n > 0) {
		s.attributes = static_cast<const char **>(_hpool_array(msg, sizeof(const char *), n, "const char *"));
		if (s.attributes == nullptr)
			return nomem(r);
	}
	for (size_t i = 0; i < n; i++) {
		if (!read_string(r, s.attributes, &s.attributes[i]))
			return false;
		if (!korvi::narrow_to(i + 1, &s.num_attributes))
			return ber_fail(r);
	}
	return ber_leave(r, outer);
}

bool decode_entry(ber_reader &r, ldap_message *msg, const char **dn, vrx_message_element **els, int *num)
{
	size_t outer;
	*els = nullptr;
	*num = 0;
	if (!read_string(r, msg, dn) || !ber_enter(r, KORVI_ASN1_SEQUENCE(0), &outer) ||
	    !decode_attribute_list(r, msg, els, num))
		return false;
	return ber_leave(r, outer);
}

// The modifications array is sized from the element headers present; the
// operation number is passed through as read, unchecked against the known
// ones.
bool decode_modify_request(ber_reader &r, ldap_message *msg)
{
	auto &m = msg->body.ModifyRequest;
	size_t outer;
	if (!read_string(r, msg, &m.dn) || !ber_enter(r, KORVI_ASN1_SEQUENCE(0), &outer))
		return false;
	size_t n = ber_count(r, KORVI_ASN1_SEQUENCE(0));
	m.num_mods = 0;
	m.mods = nullptr;
	if (n > 0) {
		m.mods = static_cast<ldap_mod *>(_hpool_zero_array(msg, sizeof(ldap_mod), n, "struct ldap_mod"));
		if (m.mods == nullptr)
			return nomem(r);
	}
	for (size_t i = 0; i < n; i++) {
		size_t mod_outer;
		int type;
		if (!ber_enter(r, KORVI_ASN1_SEQUENCE(0), &mod_outer) || !ber_enum(r, &type) ||
		    !decode_attribute(r, m.mods, &m.mods[i].attrib) || !ber_leave(r, mod_outer))
			return false;
		// 0 to 2 are the operations there are, and 3 (an increment) has
		// always been decoded; no other number is a change this message can
		// carry, nor a value the enumeration may hold
		if (type < 0 || type > 3)
			return ber_fail(r);
		m.mods[i].type = static_cast<ldap_modify_type>(type);
		if (!korvi::narrow_to(i + 1, &m.num_mods))
			return ber_fail(r);
	}
	return ber_leave(r, outer);
}

// The whole content of a primitive application element as a string.
bool primitive_string(ber_reader &r, ldap_message *msg, uint8_t tag, const char **out)
{
	return ber_string(r, msg, tag, out);
}

// The protocolOp of a message, whose tag the caller has peeked: sets
// msg->type and fills the matching member of msg->body, everything on
// msg. An operation this client does not know, or one whose content does
// not end where its length says, fails the reader (false, r's error set)
// and leaves msg half filled: the caller frees it.
bool decode_operation(ber_reader &r, ldap_message *msg, int tag)
{
	auto &b = msg->body;
	size_t outer;
	if (tag == KORVI_ASN1_APPLICATION_SIMPLE(2)) {
		msg->type = KORVI_LDAP_TAG_UnbindRequest;
		const uint8_t *p;
		size_t len;
		if (!ber_content(r, static_cast<uint8_t>(tag), &p, &len))
			return false;
		return len == 0 || ber_fail(r);
	}
	if (tag == KORVI_ASN1_APPLICATION_SIMPLE(10)) {
		msg->type = KORVI_LDAP_TAG_DelRequest;
		return primitive_string(r, msg, static_cast<uint8_t>(tag), &b.DelRequest.dn);
	}
	if (tag == KORVI_ASN1_APPLICATION_SIMPLE(16)) {
		msg->type = KORVI_LDAP_TAG_AbandonRequest;
		const uint8_t *p;
		size_t len;
		int64_t v;
		if (!ber_content(r, static_cast<uint8_t>(tag), &p, &len) || !ber_int_content(r, p, len, &v))
			return false;
		return korvi::narrow_to(v, &b.AbandonRequest.message_id) || ber_fail(r);
	}
	int op = tag - 0x60;
	switch (op) {
	case 0:
	case 1:
	case 3:
	case 4:
	case 5:
	case 6:
	case 7:
	case 8:
	case 9:
	case 11:
	case 12:
	case 13:
	case 14:
	case 15:
	case 19:
	case 23:
	case 24:
		break;
	default:
		return ber_fail(r);
	}
	KORVI_BOUND(op >= 0 && op <= 24 && tag >= 0x60 && tag <= 0x60 + 24);
	msg->type = static_cast<ldap_request_tag>(op);
	if (!ber_enter(r, static_cast<uint8_t>(tag), &outer))
		return false;
	bool ok = false;
	switch (op) {
	case 0:
		ok = decode_bind_request(r, msg);
		break;
	case 1: {
		auto &br = b.BindResponse;
		ok = read_result(r, msg, &br.response);
		br.server_sasl_credentials = nullptr;
		if (ok && ber_peek(r) == KORVI_ASN1_CONTEXT_SIMPLE(7)) {
			const uint8_t *p;
			size_t len;
			ok = ber_content(r, KORVI_ASN1_CONTEXT_SIMPLE(7), &p, &len) &&
			     (br.server_sasl_credentials = make_blob(r, msg, p, len)) != nullptr;
		}
		break;
	}
	case 3:
		ok = decode_search_request(r, msg);
		break;
	case 4:
		ok = decode_entry(r, msg, &b.SearchResultEntry.dn, &b.SearchResultEntry.attributes,
		                  &b.SearchResultEntry.num_attributes);
		break;
	case 6:
		ok = decode_modify_request(r, msg);
		break;
	case 8:
		ok = decode_entry(r, msg, &b.AddRequest.dn, &b.AddRequest.attributes, &b.AddRequest.num_attributes);
		break;
	case 12: {
		auto &m = b.ModifyDNRequest;
		ok = read_string(r, msg, &m.dn) && read_string(r, msg, &m.new_rdn) &&
		     ber_bool(r, KORVI_ASN1_BOOLEAN, &m.delete_old_rdn);
		m.new_superior = nullptr;
		if (ok && ber_more(r))
			ok = ber_string(r, msg, KORVI_ASN1_CONTEXT_SIMPLE(0), &m.new_superior);
		break;
	}
	case 14: {
		auto &c = b.CompareRequest;
		size_t seq;
		const uint8_t *p;
		size_t len;
		ok = read_string(r, msg, &c.dn) && ber_enter(r, KORVI_ASN1_SEQUENCE(0), &seq) &&
		     read_string(r, msg, &c.attribute) && read_octets(r, &p, &len);
		if (ok) {
			c.value = data_blob_null;
			if (len > 0) {
				c.value = data_blob_hpool_named(msg, p, len, "DATA_BLOB");
				if (c.value.data == nullptr)
					ok = nomem(r);
			}
			ok = ok && ber_leave(r, seq);
		}
		break;
	}
	case 19:
		ok = read_string(r, msg, &b.SearchResultReference.referral);
		break;
	case 23: {
		auto &e = b.ExtendedRequest;
		ok = ber_string(r, msg, KORVI_ASN1_CONTEXT_SIMPLE(0), &e.oid);
		e.value = nullptr;
		if (ok && ber_peek(r) == KORVI_ASN1_CONTEXT_SIMPLE(1)) {
			const uint8_t *p;
			size_t len;
			ok = ber_content(r, KORVI_ASN1_CONTEXT_SIMPLE(1), &p, &len) &&
			     (e.value = make_blob(r, msg, p, len)) != nullptr;
		}
		break;
	}
	case 24: {
		auto &e = b.ExtendedResponse;
		ok = read_result(r, msg, &e.response);
		e.oid = nullptr;
		e.value = nullptr;
		if (ok && ber_peek(r) == KORVI_ASN1_CONTEXT_SIMPLE(10))
			ok = ber_string(r, msg, KORVI_ASN1_CONTEXT_SIMPLE(10), &e.oid);
		if (ok && ber_peek(r) == KORVI_ASN1_CONTEXT_SIMPLE(11)) {
			const uint8_t *p;
			size_t len;
			ok = ber_content(r, KORVI_ASN1_CONTEXT_SIMPLE(11), &p, &len) &&
			     (e.value = make_blob(r, msg, p, len)) != nullptr;
		}
		break;
	}
	default: // the results
		ok = read_result(r, msg, &b.GeneralResult);
		break;
	}
	return ok && ber_leave(r, outer);
}

// One Control into c; false when it does not parse.
bool read_control(ber_reader &r, vrx_control *c, DATA_BLOB *value)
{
	size_t outer;
	if (!ber_enter(r, KORVI_ASN1_SEQUENCE(0), &outer) || !read_string(r, c, &c->oid))
		return false;
	bool critical = false;
	if (ber_peek(r) == KORVI_ASN1_BOOLEAN && !ber_bool(r, KORVI_ASN1_BOOLEAN, &critical))
		return false;
	c->critical = critical ? 1 : 0;
	c->data = nullptr;
	*value = data_blob_null;
	if (ber_peek(r) == KORVI_ASN1_OCTET_STRING) {
		const uint8_t *p;
		size_t len;
		if (!read_octets(r, &p, &len))
			return false;
		*value = data_blob_const(p, len);
	}
	return ber_leave(r, outer);
}

bool decode_control_value(const ldap_control_handler *handlers, vrx_control *c, DATA_BLOB value)
{
	if (handlers == nullptr)
		return true;
	for (const ldap_control_handler *row = handlers; row->oid != nullptr; row++) {
		if (strcmp(row->oid, c->oid) != 0)
			continue;
		return row->decode != nullptr && row->decode(c, value, &c->data);
	}
	return false;
}

bool decode_controls(ber_reader &r, ldap_message *msg, const ldap_control_handler *handlers)
{
	size_t outer;
	if (!ber_enter(r, KORVI_ASN1_CONTEXT(0), &outer))
		return false;
	size_t n = ber_count(r, KORVI_ASN1_SEQUENCE(0));
	if (n >= UINT32_MAX - 1)
		return ber_fail(r);
	auto *controls = static_cast<vrx_control **>(
	        _hpool_zero_array(msg, sizeof(vrx_control *), n + 1, "struct vrx_control *"));
	if (controls == nullptr)
		return nomem(r);
	auto *decoded = static_cast<bool *>(_hpool_zero_array(msg, sizeof(bool), n + 1, "bool"));
	if (decoded == nullptr)
		return nomem(r);
	msg->controls = controls;
	msg->controls_decoded = decoded;
	size_t kept = 0;
	for (size_t i = 0; i < n; i++) {
		auto *c = alloc_zero<vrx_control>(r, controls, "struct vrx_control");
		if (c == nullptr)
			return false;
		DATA_BLOB value;
		if (!read_control(r, c, &value)) {
			hpool_free(c);
			return false;
		}
		bool ok = decode_control_value(handlers, c, value);
		if (!ok && c->critical == 0) {
			hpool_free(c);
			continue;
		}
		if (!ok && c->data != nullptr) {
			// a decoder that failed half-way leaves nothing behind
			hpool_free(c->data);
			c->data = nullptr;
		}
		controls[kept] = c;
		decoded[kept] = ok;
		kept++;
	}
	controls[kept] = nullptr;
	return ber_leave(r, outer);
}

} // namespace

NTSTATUS decode_message(ber_reader &r, const ldap_control_handler *handlers, ldap_message *msg)
{
	size_t outer;
	msg->controls = nullptr;
	msg->controls_decoded = nullptr;
	if (ber_enter(r, KORVI_ASN1_SEQUENCE(0), &outer) && ber_int32(r, &msg->message_id)) {
		int tag = ber_peek(r);
		if (tag < 0)
			ber_fail(r);
		else if (decode_operation(r, msg, tag) && ber_peek(r) == KORVI_ASN1_CONTEXT(0))
			decode_controls(r, msg, handlers);
		ber_leave(r, outer);
	}
	if (r.nomem)
		return kOperationsError;
	if (r.error)
		return kProtocolError;
	return NT_STATUS_OK;
}

bool peek_message(const uint8_t *data, size_t len, int *id, int *op)
{
	ber_reader r{data, 0, len, false, false};
	size_t outer;
	if (!ber_enter(r, KORVI_ASN1_SEQUENCE(0), &outer) || !ber_int32(r, id))
		return false;
	*op = ber_peek(r);
	return *op >= 0;
}

} // namespace korvi::ldap

using namespace korvi::ldap;

extern "C" {

NTSTATUS ldap_decode(struct asn1_data *data, const struct ldap_control_handler *handlers,
                     struct ldap_message *msg) noexcept
{
	if (data == nullptr || msg == nullptr)
		return NT_STATUS_LDAP(2);
	ber_reader r;
	if (!ber_from_asn1(data, &r)) {
		asn1_set_error(data);
		return NT_STATUS_LDAP(2);
	}
	NTSTATUS status = decode_message(r, handlers, msg);
	ber_sync(data, r);
	return status;
}

NTSTATUS ldap_full_packet(void *private_data, DATA_BLOB blob, size_t *packet_size) noexcept
{
	(void)private_data;
	if (blob.length < 6)
		return STATUS_MORE_ENTRIES;
	if (blob.data[0] != KORVI_ASN1_SEQUENCE(0))
		return NT_STATUS_INVALID_BUFFER_SIZE;
	size_t header = 2;
	size_t len = blob.data[1];
	if (len & 0x80) {
		size_t k = len & 0x7f;
		if (k == 0 || k > 4)
			return NT_STATUS_INVALID_BUFFER_SIZE;
		len = 0;
		for (size_t i = 0; i < k; i++)
			len = (len << 8) | blob.data[2 + i];
		header += k;
	}
	size_t size = header + len;
	if (size > KORVI_LDAP_MAX_PDU_SIZE)
		return NT_STATUS_LDAP(2);
	*packet_size = size;
	if (size > blob.length)
		return STATUS_MORE_ENTRIES;
	return NT_STATUS_OK;
}

bool asn1_read_OctetString_hpool(void *mem_ctx, struct asn1_data *data, const char **result) noexcept
{
	ber_reader r;
	if (result == nullptr || data == nullptr || !ber_from_asn1(data, &r)) {
		if (data != nullptr)
			asn1_set_error(data);
		return false;
	}
	const char *s = nullptr;
	bool ok = read_string(r, mem_ctx, &s);
	ber_sync(data, r);
	if (ok)
		*result = s;
	return ok;
}

bool ldap_decode_attribs_bare(void *mem_ctx, struct asn1_data *data, struct vrx_message_element **attributes,
                              int *num_attributes) noexcept
{
	ber_reader r;
	if (data == nullptr || attributes == nullptr || num_attributes == nullptr || !ber_from_asn1(data, &r)) {
		if (data != nullptr)
			asn1_set_error(data);
		return false;
	}
	bool ok = decode_attribute_list(r, mem_ctx, attributes, num_attributes);
	ber_sync(data, r);
	return ok;
}

} // extern "C"
