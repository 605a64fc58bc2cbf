// Shared pieces of the LDAP codec: the filter depth bound and the BER
// cursor the message decoder walks with.
//
// The cursor keeps the end of each open element on the C stack of the
// function that opened it instead of in allocated nesting records, so
// reading a PDU allocates only what the decoded message keeps.
#pragma once

#include <korvi/asn1.h>
#include <korvi/hpool.h>
#include <korvi/ldap_message.h>
#include <korvi/vrx.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "os/narrow.h"

namespace korvi::ldap {

// Filters nest at most this deep on the wire (the filter parser's bound);
// deeper nesting is the protocol error.
constexpr int kMaxFilterDepth = 128;

struct ber_reader {
	const uint8_t *data;
	size_t pos;
	size_t end; // end of the innermost open element
	bool error; // malformed input
	bool nomem; // memory ran out
};

// Marks the input malformed and returns false, so that a reader can end
// with `return ber_fail(r);`; the mark is sticky: every later read fails.
inline bool ber_fail(ber_reader &r)
{
	r.error = true;
	return false;
}

// False once any read failed, for malformed input or for memory alike.
inline bool ber_ok(const ber_reader &r)
{
	return !r.error && !r.nomem;
}

// The next tag byte inside the open element, or -1 at its end or after an
// error.
inline int ber_peek(const ber_reader &r)
{
	if (!ber_ok(r) || r.pos >= r.end)
		return -1;
	return r.data[r.pos];
}

// Whether the open element has bytes left; a failed reader has none, so
// loops over a SEQUENCE OF stop at the first error.
inline bool ber_more(const ber_reader &r)
{
	return ber_ok(r) && r.pos < r.end;
}

// Parses a header at *pos (bounded by end) into its tag and content
// length; false for the indefinite form, lengths of more than four bytes
// and content running past end.
inline bool ber_header(const uint8_t *data, size_t *pos, size_t end, uint8_t *tag, size_t *len)
{
	size_t p = *pos;
	if (end - p < 2)
		return false;
	*tag = data[p++];
	uint8_t b = data[p++];
	size_t n = b;
	if (b & 0x80) {
		unsigned k = b & 0x7f;
		if (k == 0 || k > 4 || end - p < k)
			return false;
		n = 0;
		for (unsigned i = 0; i < k; i++)
			n = (n << 8) | data[p++];
	}
	if (n > end - p)
		return false;
	*pos = p;
	*len = n;
	return true;
}

// Enters an element that must carry exactly `tag`; *outer receives the end
// to restore with ber_leave.
inline bool ber_enter(ber_reader &r, uint8_t tag, size_t *outer)
{
	if (!ber_ok(r))
		return false;
	uint8_t t;
	size_t len;
	size_t p = r.pos;
	if (p >= r.end || !ber_header(r.data, &p, r.end, &t, &len) || t != tag)
		return ber_fail(r);
	*outer = r.end;
	r.pos = p;
	r.end = p + len;
	return true;
}

// Leaves the open element, which must be read to its last byte.
inline bool ber_leave(ber_reader &r, size_t outer)
{
	if (!ber_ok(r))
		return false;
	if (r.pos != r.end)
		return ber_fail(r);
	r.end = outer;
	return true;
}

// A whole primitive element of `tag`: its content in place.
inline bool ber_content(ber_reader &r, uint8_t tag, const uint8_t **p, size_t *len)
{
	size_t outer;
	if (!ber_enter(r, tag, &outer))
		return false;
	*p = r.data + r.pos;
	*len = r.end - r.pos;
	r.pos = r.end;
	return ber_leave(r, outer);
}

// Two's-complement content bytes within [INT32_MIN, UINT32_MAX]; an empty
// content is not an integer.
inline bool ber_int_content(ber_reader &r, const uint8_t *p, size_t len, int64_t *v)
{
	if (len == 0)
		return ber_fail(r);
	int64_t acc = (p[0] & 0x80) ? -1 : 0;
	for (size_t i = 0; i < len; i++) {
		acc = acc * 256 + p[i];
		// The magnitude never shrinks as bytes shift in.
		if (acc < INT32_MIN || acc > static_cast<int64_t>(UINT32_MAX))
			return ber_fail(r);
	}
	*v = acc;
	return true;
}

// An INTEGER in [INT32_MIN, UINT32_MAX], wide enough for the unsigned
// 32-bit fields the protocol writes as INTEGER.
inline bool ber_int(ber_reader &r, int64_t *v)
{
	const uint8_t *p;
	size_t len;
	return ber_content(r, KORVI_ASN1_INTEGER, &p, &len) && ber_int_content(r, p, len, v);
}

// An INTEGER that must fit a signed 32-bit field; a larger one is
// malformed input, not truncated.
inline bool ber_int32(ber_reader &r, int *v)
{
	int64_t x;
	if (!ber_int(r, &x))
		return false;
	if (!korvi::narrow_to(x, v))
		return ber_fail(r);
	return true;
}

// ENUMERATED as the ASN.1 layer writes and reads it: unsigned content.
inline bool ber_enum(ber_reader &r, int *v)
{
	const uint8_t *p;
	size_t len;
	if (!ber_content(r, KORVI_ASN1_ENUMERATED, &p, &len))
		return false;
	if (len == 0)
		return ber_fail(r);
	uint64_t acc = 0;
	for (size_t i = 0; i < len; i++) {
		acc = acc * 256 + p[i];
		if (acc > INT32_MAX)
			return ber_fail(r);
	}
	return korvi::narrow_to(acc, v) || ber_fail(r);
}

// BOOLEAN of exactly one byte, true only for 0xFF.
inline bool ber_bool(ber_reader &r, uint8_t tag, bool *v)
{
	const uint8_t *p;
	size_t len;
	if (!ber_content(r, tag, &p, &len))
		return false;
	if (len != 1)
		return ber_fail(r);
	*v = p[0] == 0xff;
	return true;
}

// A NUL-terminated copy under ctx.
inline char *ber_strdup(ber_reader &r, const void *ctx, const uint8_t *p, size_t len)
{
	if (len >= UINT32_MAX) {
		r.error = true;
		return nullptr;
	}
	auto *s = static_cast<char *>(_hpool_array(ctx, 1, len + 1, "char"));
	if (s == nullptr) {
		r.nomem = true;
		return nullptr;
	}
	if (len > 0)
		memcpy(s, p, len);
	s[len] = '\0';
	return s;
}

// The element's content as a new string under ctx. An embedded NUL is
// kept in the copy, so a caller that takes strlen of it sees the value
// cut there; *out is untouched on failure.
inline bool ber_string(ber_reader &r, const void *ctx, uint8_t tag, const char **out)
{
	const uint8_t *p;
	size_t len;
	if (!ber_content(r, tag, &p, &len))
		return false;
	char *s = ber_strdup(r, ctx, p, len);
	if (s == nullptr)
		return false;
	*out = s;
	return true;
}

// Elements of `tag` that follow one another from the position to the end
// of the open element; counting stops at the first other or malformed one,
// which the reading then reports.
inline size_t ber_count(const ber_reader &r, uint8_t tag)
{
	size_t n = 0;
	size_t p = r.pos;
	while (p < r.end) {
		uint8_t t;
		size_t len;
		if (!ber_header(r.data, &p, r.end, &t, &len) || t != tag)
			break;
		p += len;
		n++;
	}
	return n;
}

// The cursor over an ASN.1 reading object at its position, bounded by its
// innermost open element; ber_sync hands the position back.
inline bool ber_from_asn1(asn1_data *d, ber_reader *r)
{
	*r = ber_reader{d->data, 0, 0, false, false};
	if (asn1_has_error(d) || d->ofs < 0 || static_cast<size_t>(d->ofs) > d->length)
		return false;
	r->pos = static_cast<size_t>(d->ofs);
	r->end = d->length;
	if (asn1_has_nesting(d)) {
		int left = asn1_tag_remaining(d);
		if (left < 0)
			return false;
		r->end = r->pos + static_cast<size_t>(left);
	}
	return true;
}

// Hands the cursor back to the ASN.1 object, with the error carried over
// so that the caller's own error checks see a failure of either kind.
inline void ber_sync(asn1_data *d, const ber_reader &r)
{
	d->ofs = static_cast<int64_t>(r.pos);
	if (!ber_ok(r))
		asn1_set_error(d);
}

// Attribute SEQUENCEs {name; SET of values} appended to *els under ctx.
bool decode_attribute_list(ber_reader &r, void *ctx, vrx_message_element **els, int *num);

// The LDAPMessage at r's position into msg: OK, the LDAP operations error
// when memory ran out (r.nomem tells it from the protocol error, which
// malformed input gives).
NTSTATUS decode_message(ber_reader &r, const ldap_control_handler *handlers, ldap_message *msg);

// The message id and the protocolOp tag byte of an encoded LDAPMessage,
// read without allocating; false when its start does not parse.
bool peek_message(const uint8_t *data, size_t len, int *id, int *op);

} // namespace korvi::ldap
