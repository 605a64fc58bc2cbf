// ASN.1 BER coder. Writers push a tag with a one-byte length placeholder
// and fix the length up when the tag is popped; readers walk a loaded
// buffer with a stack of open tags. Every failure sets the sticky flag.
//
// Input is hostile (Kerberos, SPNEGO and LDAP peers), so the reader refuses
// what it cannot represent instead of truncating it: the indefinite length
// form, lengths of more than four bytes, INTEGER and ENUMERATED values and
// OID arcs beyond 32 bits.
#include <korvi/asn1.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <korvi/util_general.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/alias.h"
#include "os/narrow.h"

struct nesting {
	int64_t start;   // writing: the length placeholder; reading: first content byte
	uint32_t taglen; // reading only: content length from the header
	struct nesting *next;
};

namespace {

// What asn1_init makes: the public record and whether its bytes are a
// caller's (asn1_load_nocopy), which the object may read and overwrite in
// place but never resize or hand on as its own.
struct asn1_object {
	asn1_data pub;
	bool borrowed;
};

bool &borrowed(asn1_data *data)
{
	return reinterpret_cast<asn1_object *>(data)->borrowed;
}

constexpr const char *kNestingName = "struct nesting";

bool fail(asn1_data *data)
{
	data->has_error = true;
	return false;
}

void free_nesting(asn1_data *data)
{
	while (data->nesting != nullptr) {
		nesting *n = data->nesting;
		data->nesting = n->next;
		_hpool_free(n, __location__);
	}
}

// Insert `count` bytes of room at `at`, moving what follows up.
bool insert_room(asn1_data *data, int64_t at, size_t count)
{
	size_t old_len = data->length;
	int64_t old_ofs = data->ofs;
	data->ofs = static_cast<int64_t>(old_len);
	static const uint8_t zeros[4] = {0, 0, 0, 0};
	// The only caller inserts the 1 to 4 bytes of a long length form.
	KORVI_BOUND(count <= sizeof(zeros));
	if (!asn1_write(data, zeros, static_cast<int>(count)))
		return false;
	// at is a place within what the buffer held
	KORVI_BOUND(at >= 0);
	KORVI_BOUND(static_cast<size_t>(at) <= old_len);
	memmove(data->data + at + count, data->data + at, old_len - static_cast<size_t>(at));
	data->ofs = old_ofs + static_cast<int64_t>(count);
	return true;
}

// Parses one decimal arc up to a '.' or the end; refuses empty arcs,
// non-digits and values beyond 32 bits.
bool parse_arc(const char *&p, uint32_t *out)
{
	if (*p < '0' || *p > '9')
		return false;
	uint64_t v = 0;
	while (*p >= '0' && *p <= '9') {
		v = v * 10 + static_cast<uint64_t>(*p - '0');
		if (v > UINT32_MAX)
			return false;
		p++;
	}
	KORVI_BOUND(v <= UINT32_MAX);
	*out = static_cast<uint32_t>(v);
	return true;
}

void push_base128(uint8_t *out, size_t *pos, uint32_t v)
{
	if (v >= (1U << 28))
		out[(*pos)++] = static_cast<uint8_t>(0x80 | ((v >> 28) & 0x7f));
	if (v >= (1U << 21))
		out[(*pos)++] = static_cast<uint8_t>(0x80 | ((v >> 21) & 0x7f));
	if (v >= (1U << 14))
		out[(*pos)++] = static_cast<uint8_t>(0x80 | ((v >> 14) & 0x7f));
	if (v >= (1U << 7))
		out[(*pos)++] = static_cast<uint8_t>(0x80 | ((v >> 7) & 0x7f));
	out[(*pos)++] = static_cast<uint8_t>(v & 0x7f);
}

// Room for the text of an OID of len content bytes, with a partial tail in
// hex: a byte adds at most 11 characters (".4294967295" or the first
// "2.4294967215"), a trailing byte two hex digits, plus ":0x" and the NUL.
// 0 when that does not fit the allocator's 32-bit sizes.
size_t oid_text_room(size_t len)
{
	return len > (UINT32_MAX - 16) / 12 ? 0 : len * 12 + 16;
}

// Decodes OID content bytes into out (oid_text_room(blob.length) bytes).
// `consumed` is the number of bytes that ended a sub-identifier; the rest
// (an unfinished last sub-identifier) is left to the caller. *dots counts
// the arcs after the first.
bool decode_oid(const DATA_BLOB &blob, char *out, size_t *out_len, size_t *consumed, size_t *dots)
{
	if (blob.length < 2)
		return false;
	uint64_t v = 0;
	bool first = true;
	size_t pos = 0;
	*consumed = 0;
	*dots = 0;
	for (size_t i = 0; i < blob.length; i++) {
		v = (v << 7) | (blob.data[i] & 0x7f);
		if (v > UINT32_MAX)
			return false;
		if (blob.data[i] & 0x80)
			continue;
		int n;
		if (first) {
			// X.690: the first sub-identifier is 40 x first + second, and
			// every value from 80 up belongs to the first arc 2.
			uint32_t a = v < 80 ? static_cast<uint32_t>(v / 40) : 2;
			KORVI_BOUND(v <= UINT32_MAX);
			KORVI_BOUND(v >= 40ULL * a);
			uint32_t b = static_cast<uint32_t>(v - 40ULL * a);
			n = snprintf(out + pos, 24, "%u.%u", a, b);
			first = false;
		} else {
			n = snprintf(out + pos, 24, ".%u", static_cast<uint32_t>(v));
		}
		pos += static_cast<size_t>(n);
		(*dots)++;
		v = 0;
		*consumed = i + 1;
	}
	*out_len = pos;
	return !first;
}

// Whether bytes that follow a complete sub-identifier decode as the reader
// decodes them and are written again as they stand: no sub-identifier,
// finished or not, beyond 32 bits, and no finished one led by a 0x80 byte
// (the reader takes its number, which is written without it). An unfinished
// last one is read back in hex, as it stands.
bool tail_decodes(const uint8_t *p, size_t n)
{
	uint64_t v = 0;
	size_t start = 0;
	for (size_t i = 0; i < n; i++) {
		v = (v << 7) | (p[i] & 0x7f);
		if (v > UINT32_MAX)
			return false;
		if (!(p[i] & 0x80)) {
			if (p[start] == 0x80)
				return false;
			v = 0;
			start = i + 1;
		}
	}
	return true;
}

// The decoded text in a chunk of its own length under mem_ctx; NULL on a
// malformed OID (an unfinished last sub-identifier is kept in hex when
// partial_ok) or no memory.
char *oid_text(void *mem_ctx, const DATA_BLOB &blob, bool partial_ok)
{
	size_t room = oid_text_room(blob.length);
	if (room == 0)
		return nullptr;
	char *text = hpool_array(mem_ctx, char, room);
	if (text == nullptr)
		return nullptr;
	size_t len = 0, consumed = 0, dots = 0;
	bool ok = decode_oid(blob, text, &len, &consumed, &dots);
	if (ok && !partial_ok) {
		// At least three arcs, as the writer requires: a first
		// sub-identifier spanning every byte ("2.999") is not an OID this
		// coder speaks.
		ok = consumed == blob.length && dots >= 2;
	}
	if (!ok) {
		hpool_free(text);
		return nullptr;
	}
	if (consumed < blob.length) {
		memcpy(text + len, ":0x", 3);
		len += 3;
		for (size_t i = consumed; i < blob.length; i++) {
			snprintf(text + len, 3, "%02X", blob.data[i]);
			len += 2;
		}
	}
	text[len] = '\0';
	// shrinking never fails
	// the text written into the allocation
	KORVI_BOUND(len <= PTRDIFF_MAX);
	char *shrunk = hpool_realloc_array(mem_ctx, text, char, len + 1);
	if (shrunk != nullptr)
		text = shrunk;
	hpool_set_name_const(text, text);
	return text;
}

} // namespace

extern "C" {

struct asn1_data *asn1_init(void *mem_ctx) noexcept
{
	auto *obj = static_cast<asn1_object *>(_hpool_zero(mem_ctx, sizeof(asn1_object), "struct asn1_data"));
	if (obj == nullptr) {
		DEBUG(0, ("asn1_init failed! out of memory\n"));
		return nullptr;
	}
	return &obj->pub;
}

void asn1_free(struct asn1_data *data) noexcept
{
	_hpool_free(data, __location__);
}

bool asn1_has_error(const struct asn1_data *data) noexcept
{
	return data->has_error;
}
void asn1_set_error(struct asn1_data *data) noexcept
{
	data->has_error = true;
}
bool asn1_has_nesting(const struct asn1_data *data) noexcept
{
	return data->nesting != nullptr;
}
int64_t asn1_current_ofs(const struct asn1_data *data) noexcept
{
	return data->ofs;
}

bool asn1_write(struct asn1_data *data, const void *p, int len) noexcept
{
	if (data->has_error)
		return false;
	if (len < 0 || data->ofs < 0)
		return fail(data);
	size_t end = 0;
	if (__builtin_add_overflow(static_cast<size_t>(data->ofs), static_cast<size_t>(len), &end) || end > INT64_MAX)
		return fail(data);
	// The bytes may be the buffer's own, which growing it can move: take
	// them by their place in it.
	size_t src_at = 0;
	bool inside = korvi::offset_in(data->data, data->length, p, &src_at);
	if (end > data->length) {
		// A caller's buffer is copied into one of the object's before it
		// grows; a length the caller lowered keeps only what it says.
		uint8_t *newp = nullptr;
		if (borrowed(data)) {
			newp = static_cast<uint8_t *>(hpool_named_const(data, end, "uint8_t"));
			if (newp != nullptr && data->length > 0)
				memcpy(newp, data->data, data->length);
		} else {
			newp = static_cast<uint8_t *>(_hpool_realloc_array(data, data->data, 1, end, "uint8_t"));
		}
		if (newp == nullptr)
			return fail(data);
		if (inside)
			p = newp + src_at;
		// a position moved past the end leaves a gap the coder never
		// wrote: it reads as zeros
		size_t at = static_cast<size_t>(data->ofs);
		if (at > data->length)
			memset(newp + data->length, 0, at - data->length);
		data->data = newp;
		data->length = end;
		borrowed(data) = false;
	}
	if (len > 0)
		memmove(data->data + data->ofs, p, static_cast<size_t>(len));
	data->ofs += len;
	return true;
}

bool asn1_write_uint8(struct asn1_data *data, uint8_t v) noexcept
{
	return asn1_write(data, &v, 1);
}

bool asn1_push_tag(struct asn1_data *data, uint8_t tag) noexcept
{
	if (!asn1_write_uint8(data, tag))
		return false;
	auto *nest = static_cast<nesting *>(_hpool_zero(data, sizeof(nesting), kNestingName));
	if (nest == nullptr)
		return fail(data);
	nest->start = data->ofs;
	nest->next = data->nesting;
	data->nesting = nest;
	return asn1_write_uint8(data, 0xff);
}

bool asn1_pop_tag(struct asn1_data *data) noexcept
{
	if (data->has_error)
		return false;
	nesting *nest = data->nesting;
	if (nest == nullptr)
		return fail(data);
	// The tag's content ends at the position, after its length byte and
	// within the buffer (a caller may have moved the position or lowered
	// the length since the tag was pushed).
	if (data->ofs <= nest->start || static_cast<uint64_t>(data->ofs) > data->length)
		return fail(data);
	int64_t content = data->ofs - nest->start - 1;
	if (content < 0 || content > static_cast<int64_t>(UINT32_MAX))
		return fail(data);
	auto len = static_cast<uint32_t>(content);
	if (len < 128) {
		data->data[nest->start] = static_cast<uint8_t>(len);
	} else {
		size_t k = len < 0x100 ? 1 : len < 0x10000 ? 2 : len < 0x1000000 ? 3 : 4;
		if (!insert_room(data, nest->start + 1, k))
			return false;
		data->data[nest->start] = static_cast<uint8_t>(0x80 + k);
		for (size_t i = 0; i < k; i++)
			data->data[nest->start + 1 + i] = static_cast<uint8_t>((len >> (8 * (k - 1 - i))) & 0xff);
	}
	data->nesting = nest->next;
	_hpool_free(nest, __location__);
	return true;
}

bool asn1_write_implicit_Integer(struct asn1_data *data, int i) noexcept
{
	if (data->has_error)
		return false;
	// Minimal two's complement: drop leading bytes that only repeat the
	// sign of the byte after them.
	auto u = static_cast<uint32_t>(i);
	uint8_t bytes[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>((u >> 16) & 0xff),
	                    static_cast<uint8_t>((u >> 8) & 0xff), static_cast<uint8_t>(u & 0xff)};
	int start = 0;
	while (start < 3) {
		bool redundant = (bytes[start] == 0x00 && !(bytes[start + 1] & 0x80)) ||
		                 (bytes[start] == 0xff && (bytes[start + 1] & 0x80));
		if (!redundant)
			break;
		start++;
	}
	return asn1_write(data, bytes + start, 4 - start);
}

bool asn1_write_Integer(struct asn1_data *data, int i) noexcept
{
	if (!asn1_push_tag(data, KORVI_ASN1_INTEGER))
		return false;
	if (!asn1_write_implicit_Integer(data, i))
		return false;
	return asn1_pop_tag(data);
}

bool asn1_write_enumerated(struct asn1_data *data, uint8_t v) noexcept
{
	if (!asn1_push_tag(data, KORVI_ASN1_ENUMERATED))
		return false;
	if (!asn1_write_uint8(data, v))
		return false;
	return asn1_pop_tag(data);
}

bool asn1_write_BOOLEAN(struct asn1_data *data, bool v) noexcept
{
	if (!asn1_push_tag(data, KORVI_ASN1_BOOLEAN))
		return false;
	if (!asn1_write_uint8(data, v ? 0xff : 0x00))
		return false;
	return asn1_pop_tag(data);
}

bool asn1_write_BOOLEAN_context(struct asn1_data *data, bool v, int context) noexcept
{
	if (!asn1_push_tag(data, static_cast<uint8_t>(KORVI_ASN1_CONTEXT_SIMPLE(context))))
		return false;
	if (!asn1_write_uint8(data, v ? 0xff : 0x00))
		return false;
	return asn1_pop_tag(data);
}

// A source taken before a tag is written ahead of it: the tag can move the
// buffer the source may lie in, so the bytes are read from their place in
// whichever block holds them when they are written.
namespace {
class noted_source {
public:
	noted_source(const struct asn1_data *data, const void *p) : p_(p)
	{
		inside_ = korvi::offset_in(data->data, data->length, p, &at_);
	}
	const void *now(const struct asn1_data *data) const { return inside_ ? data->data + at_ : p_; }

private:
	const void *p_;
	size_t at_ = 0;
	bool inside_ = false;
};
} // namespace

static bool write_sized(struct asn1_data *data, const void *p, size_t length)
{
	if (length > INT_MAX)
		return fail(data);
	return asn1_write(data, p, static_cast<int>(length));
}

bool asn1_write_BitString(struct asn1_data *data, const void *p, size_t length, uint8_t padding) noexcept
{
	noted_source src(data, p);
	if (!asn1_push_tag(data, KORVI_ASN1_BIT_STRING))
		return false;
	if (!asn1_write_uint8(data, padding))
		return false;
	if (!write_sized(data, src.now(data), length))
		return false;
	return asn1_pop_tag(data);
}

bool asn1_write_OctetString(struct asn1_data *data, const void *p, size_t length) noexcept
{
	noted_source src(data, p);
	if (!asn1_push_tag(data, KORVI_ASN1_OCTET_STRING))
		return false;
	if (!write_sized(data, src.now(data), length))
		return false;
	return asn1_pop_tag(data);
}

bool ber_write_OID_String(void *mem_ctx, DATA_BLOB *blob, const char *OID) noexcept
{
	const char *p = OID;
	uint32_t first, second;
	if (!parse_arc(p, &first) || *p++ != '.')
		return false;
	if (!parse_arc(p, &second) || *p++ != '.')
		return false;
	// X.690: arcs 0 and 1 have at most 40 children; below 2 any number,
	// coded in base 128 together with the first arc like any other.
	if (first > 2 || (first < 2 && second >= 40) || second > UINT32_MAX - 80)
		return false;

	// Every arc of n digits (n >= 1) needs at most n bytes once above
	// 3 digits, and at most 5 bytes; the text is long enough either way
	// except for tiny first pairs, hence the slack.
	size_t room = strlen(OID) + 8;
	*blob = data_blob_hpool_named(mem_ctx, nullptr, room, "DATA_BLOB: ber_write_OID_String");
	if (blob->data == nullptr)
		return false;
	size_t pos = 0;
	push_base128(blob->data, &pos, 40 * first + second);
	while (true) {
		uint32_t arc;
		if (!parse_arc(p, &arc)) {
			data_blob_free(blob);
			return false;
		}
		push_base128(blob->data, &pos, arc);
		if (*p == '\0')
			break;
		if (*p != '.' || p[1] == '\0') {
			data_blob_free(blob);
			return false;
		}
		p++;
	}
	blob->length = pos;
	return true;
}

bool ber_write_partial_OID_String(void *mem_ctx, DATA_BLOB *blob, const char *partial_oid) noexcept
{
	void *tmp = _hpool_zero(nullptr, 0, "ber_write_partial_OID_String");
	if (tmp == nullptr)
		return false;
	char *oid = hpool_strdup(tmp, partial_oid);
	if (oid == nullptr) {
		_hpool_free(tmp, __location__);
		return false;
	}
	char *colon = strchr(oid, ':');
	if (colon != nullptr)
		*colon++ = '\0';
	if (!ber_write_OID_String(mem_ctx, blob, oid)) {
		_hpool_free(tmp, __location__);
		return false;
	}
	if (colon != nullptr) {
		// Decoded into a buffer of our own: a tail lost for want of memory
		// must fail the call, not shorten the OID.
		size_t hex_len = strlen(colon);
		char *bytes = static_cast<char *>(hpool_size(tmp, hex_len / 2 + 1));
		if (bytes == nullptr) {
			data_blob_free(blob);
			_hpool_free(tmp, __location__);
			return false;
		}
		size_t n = strhex_to_str(bytes, hex_len / 2 + 1, colon, hex_len);
		// A tail the reader cannot decode would be stored and never read
		// back: it is refused here.
		if (!tail_decodes(reinterpret_cast<const uint8_t *>(bytes), n) ||
		    (n > 0 && !data_blob_append(mem_ctx, blob, bytes, n))) {
			data_blob_free(blob);
			_hpool_free(tmp, __location__);
			return false;
		}
	}
	_hpool_free(tmp, __location__);
	return true;
}

bool asn1_write_OID(struct asn1_data *data, const char *OID) noexcept
{
	if (data->has_error)
		return false;
	// encoded before the tag is written: the text may lie in the buffer
	DATA_BLOB blob;
	if (!ber_write_OID_String(nullptr, &blob, OID))
		return fail(data);
	if (!asn1_push_tag(data, KORVI_ASN1_OID)) {
		data_blob_free(&blob);
		return false;
	}
	bool ok = write_sized(data, blob.data, blob.length);
	data_blob_free(&blob);
	if (!ok)
		return fail(data);
	return asn1_pop_tag(data);
}

bool asn1_write_LDAPString(struct asn1_data *data, const char *s) noexcept
{
	return write_sized(data, s, strlen(s));
}

bool asn1_write_DATA_BLOB_LDAPString(struct asn1_data *data, const DATA_BLOB *s) noexcept
{
	return write_sized(data, s->data, s->length);
}

bool asn1_write_GeneralString(struct asn1_data *data, const char *s) noexcept
{
	size_t len = strlen(s);
	noted_source src(data, s);
	if (!asn1_push_tag(data, KORVI_ASN1_GENERAL_STRING))
		return false;
	if (!write_sized(data, src.now(data), len))
		return false;
	return asn1_pop_tag(data);
}

bool asn1_write_ContextSimple(struct asn1_data *data, uint8_t num, DATA_BLOB *blob) noexcept
{
	noted_source src(data, blob->data);
	if (!asn1_push_tag(data, static_cast<uint8_t>(KORVI_ASN1_CONTEXT_SIMPLE(num))))
		return false;
	if (!write_sized(data, src.now(data), blob->length))
		return false;
	return asn1_pop_tag(data);
}

bool asn1_check_BOOLEAN(struct asn1_data *data, bool v) noexcept
{
	uint8_t b = 0;
	if (!asn1_read_uint8(data, &b))
		return false;
	if (b != KORVI_ASN1_BOOLEAN)
		return fail(data);
	if (!asn1_read_uint8(data, &b))
		return false;
	if (b != (v ? 1 : 0))
		return fail(data);
	return !data->has_error;
}

bool asn1_load(struct asn1_data *data, DATA_BLOB blob) noexcept
{
	free_nesting(data);
	data->data = nullptr;
	data->length = 0;
	data->ofs = 0;
	data->has_error = false;
	borrowed(data) = false;
	if (blob.length > 0) {
		data->data = static_cast<uint8_t *>(_hpool_memdup(data, blob.data, blob.length, "uint8_t"));
		if (data->data == nullptr)
			return fail(data);
	}
	data->length = blob.length;
	return true;
}

void asn1_load_nocopy(struct asn1_data *data, uint8_t *buf, size_t len) noexcept
{
	free_nesting(data);
	data->data = buf;
	data->length = len;
	data->ofs = 0;
	data->has_error = false;
	borrowed(data) = buf != nullptr;
}

bool asn1_blob(const struct asn1_data *asn1, DATA_BLOB *blob) noexcept
{
	if (asn1->has_error || asn1->nesting != nullptr)
		return false;
	blob->data = asn1->data;
	blob->length = asn1->length;
	return true;
}

bool asn1_extract_blob(struct asn1_data *asn1, void *mem_ctx, DATA_BLOB *pblob) noexcept
{
	DATA_BLOB blob;
	if (!asn1_blob(asn1, &blob))
		return false;
	if (borrowed(asn1)) {
		// the caller's buffer stays theirs: the blob is a copy
		blob.data = static_cast<uint8_t *>(_hpool_memdup(mem_ctx, blob.data, blob.length, "uint8_t"));
		if (blob.data == nullptr)
			return false;
		borrowed(asn1) = false;
	} else if (blob.data != nullptr) {
		_hpool_steal_loc(mem_ctx, blob.data, __location__);
	}
	*pblob = blob;
	// The buffer now belongs to the caller: the object must not touch it.
	asn1->data = nullptr;
	asn1->length = 0;
	asn1->has_error = true;
	return true;
}

bool asn1_peek(struct asn1_data *data, void *p, int len) noexcept
{
	if (data->has_error)
		return false;
	// a position a caller moved before the start reads nothing
	if (len < 0 || data->ofs < 0 || data->ofs > INT64_MAX - len)
		return false;
	if (static_cast<uint64_t>(data->ofs) + static_cast<uint64_t>(len) > data->length) {
		// Running out of data is not a decode error: a stream reader may
		// wait for more.
		data->ofs = static_cast<int64_t>(data->length);
		return false;
	}
	if (len > 0)
		memcpy(p, data->data + data->ofs, static_cast<size_t>(len));
	return true;
}

bool asn1_read(struct asn1_data *data, void *p, int len) noexcept
{
	if (!asn1_peek(data, p, len))
		return fail(data);
	data->ofs += len;
	return true;
}

bool asn1_read_uint8(struct asn1_data *data, uint8_t *v) noexcept
{
	return asn1_read(data, v, 1);
}
bool asn1_peek_uint8(struct asn1_data *data, uint8_t *v) noexcept
{
	return asn1_peek(data, v, 1);
}

bool asn1_peek_tag(struct asn1_data *data, uint8_t tag) noexcept
{
	if (asn1_tag_remaining(data) <= 0)
		return false;
	uint8_t b;
	if (!asn1_peek_uint8(data, &b))
		return false;
	return b == tag;
}

bool asn1_start_tag(struct asn1_data *data, uint8_t tag) noexcept
{
	uint8_t b;
	if (!asn1_read_uint8(data, &b))
		return false;
	if (b != tag)
		return fail(data);
	auto *nest = static_cast<nesting *>(_hpool_zero(data, sizeof(nesting), kNestingName));
	if (nest == nullptr)
		return fail(data);
	if (!asn1_read_uint8(data, &b)) {
		_hpool_free(nest, __location__);
		return false;
	}
	if (b & 0x80) {
		unsigned n = b & 0x7f;
		// 0x80 announces the indefinite form, which this coder does not
		// speak; more than four bytes cannot be held in 32 bits.
		if (n == 0 || n > 4) {
			_hpool_free(nest, __location__);
			return fail(data);
		}
		uint32_t len = 0;
		for (unsigned i = 0; i < n; i++) {
			if (!asn1_read_uint8(data, &b)) {
				_hpool_free(nest, __location__);
				return false;
			}
			len = (len << 8) | b;
		}
		nest->taglen = len;
	} else {
		nest->taglen = b;
	}
	nest->start = data->ofs;
	nest->next = data->nesting;
	data->nesting = nest;
	if (asn1_tag_remaining(data) == -1)
		return false;
	return !data->has_error;
}

int asn1_tag_remaining(struct asn1_data *data) noexcept
{
	if (data->has_error)
		return -1;
	if (data->nesting == nullptr) {
		data->has_error = true;
		return -1;
	}
	// A position a caller moved before the tag's content or past the
	// buffer's end is no place inside the tag.
	if (data->ofs < data->nesting->start || static_cast<uint64_t>(data->ofs) > data->length) {
		data->has_error = true;
		return -1;
	}
	int64_t remaining = static_cast<int64_t>(data->nesting->taglen) - (data->ofs - data->nesting->start);
	if (remaining > static_cast<int64_t>(data->length) - data->ofs || remaining > INT_MAX) {
		data->has_error = true;
		return -1;
	}
	if (remaining < INT_MIN + 1)
		return INT_MIN + 1;
	return static_cast<int>(remaining);
}

bool asn1_end_tag(struct asn1_data *data) noexcept
{
	if (asn1_tag_remaining(data) != 0)
		return fail(data);
	nesting *nest = data->nesting;
	data->nesting = nest->next;
	_hpool_free(nest, __location__);
	return true;
}

bool asn1_read_implicit_Integer(struct asn1_data *data, int *i) noexcept
{
	int64_t v = 0;
	bool first = true;
	while (!data->has_error && asn1_tag_remaining(data) > 0) {
		uint8_t b;
		if (!asn1_read_uint8(data, &b))
			break;
		if (first && (b & 0x80))
			v = -1;
		first = false;
		// Magnitude never shrinks as bytes shift in, so a value that
		// leaves the 32-bit range here stays out of it.
		v = v * 256 + b;
		if (v < INT32_MIN || v > INT32_MAX)
			return fail(data);
	}
	KORVI_BOUND(v >= INT32_MIN);
	KORVI_BOUND(v <= INT32_MAX);
	*i = static_cast<int>(v);
	return !data->has_error;
}

bool asn1_read_Integer(struct asn1_data *data, int *i) noexcept
{
	*i = 0;
	if (!asn1_start_tag(data, KORVI_ASN1_INTEGER))
		return false;
	if (!asn1_read_implicit_Integer(data, i))
		return false;
	return asn1_end_tag(data);
}

bool asn1_read_enumerated(struct asn1_data *data, int *v) noexcept
{
	*v = 0;
	if (!asn1_start_tag(data, KORVI_ASN1_ENUMERATED))
		return false;
	uint64_t acc = 0;
	while (!data->has_error && asn1_tag_remaining(data) > 0) {
		uint8_t b;
		if (!asn1_read_uint8(data, &b))
			return false;
		acc = acc * 256 + b;
		if (acc > UINT32_MAX)
			return fail(data);
	}
	KORVI_BOUND(acc <= UINT32_MAX);
	*v = static_cast<int>(static_cast<uint32_t>(acc));
	return asn1_end_tag(data);
}

bool asn1_check_enumerated(struct asn1_data *data, int v) noexcept
{
	uint8_t b;
	if (!asn1_start_tag(data, KORVI_ASN1_ENUMERATED))
		return false;
	if (!asn1_read_uint8(data, &b))
		return false;
	if (v != b)
		return fail(data);
	return asn1_end_tag(data);
}

bool asn1_read_BOOLEAN(struct asn1_data *data, bool *v) noexcept
{
	uint8_t b = 0;
	if (!asn1_start_tag(data, KORVI_ASN1_BOOLEAN))
		return false;
	if (!asn1_read_uint8(data, &b))
		return false;
	*v = b == 0xff;
	return asn1_end_tag(data);
}

bool asn1_read_BOOLEAN_context(struct asn1_data *data, bool *v, int context) noexcept
{
	uint8_t b = 0;
	if (!asn1_start_tag(data, static_cast<uint8_t>(KORVI_ASN1_CONTEXT_SIMPLE(context))))
		return false;
	if (!asn1_read_uint8(data, &b))
		return false;
	*v = b == 0xff;
	return asn1_end_tag(data);
}

bool asn1_read_BitString(struct asn1_data *data, void *mem_ctx, DATA_BLOB *blob, uint8_t *padding) noexcept
{
	*blob = data_blob_null;
	*padding = 0;
	if (!asn1_start_tag(data, KORVI_ASN1_BIT_STRING))
		return false;
	int len = asn1_tag_remaining(data);
	if (len < 1)
		return fail(data);
	if (!asn1_read_uint8(data, padding))
		return false;
	*blob = data_blob_hpool_named(mem_ctx, nullptr, static_cast<size_t>(len) + 1, "DATA_BLOB: asn1_read_BitString");
	if (blob->data == nullptr) {
		*blob = data_blob_null;
		*padding = 0;
		return fail(data);
	}
	if (asn1_read(data, blob->data, len - 1) && asn1_end_tag(data)) {
		blob->length = static_cast<size_t>(len) - 1;
		blob->data[len - 1] = 0;
		return true;
	}
	data_blob_free(blob);
	*blob = data_blob_null;
	*padding = 0;
	return false;
}

bool asn1_read_OctetString(struct asn1_data *data, void *mem_ctx, DATA_BLOB *blob) noexcept
{
	*blob = data_blob_null;
	if (!asn1_start_tag(data, KORVI_ASN1_OCTET_STRING))
		return false;
	int len = asn1_tag_remaining(data);
	if (len < 0)
		return fail(data);
	*blob = data_blob_hpool_named(mem_ctx, nullptr, static_cast<size_t>(len) + 1,
	                              "DATA_BLOB: asn1_read_OctetString");
	if (blob->data == nullptr) {
		*blob = data_blob_null;
		return fail(data);
	}
	if (asn1_read(data, blob->data, len) && asn1_end_tag(data)) {
		blob->length = static_cast<size_t>(len);
		blob->data[len] = 0;
		return true;
	}
	data_blob_free(blob);
	*blob = data_blob_null;
	return false;
}

bool asn1_read_ContextSimple(struct asn1_data *data, uint8_t num, DATA_BLOB *blob) noexcept
{
	*blob = data_blob_null;
	if (!asn1_start_tag(data, static_cast<uint8_t>(KORVI_ASN1_CONTEXT_SIMPLE(num))))
		return false;
	int len = asn1_tag_remaining(data);
	if (len < 0)
		return fail(data);
	*blob = data_blob_hpool_named(nullptr, nullptr, static_cast<size_t>(len), "DATA_BLOB: asn1_read_ContextSimple");
	if (len > 0 && blob->data == nullptr) {
		*blob = data_blob_null;
		return fail(data);
	}
	if (asn1_read(data, blob->data, len) && asn1_end_tag(data))
		return true;
	data_blob_free(blob);
	*blob = data_blob_null;
	return false;
}

bool asn1_read_LDAPString(struct asn1_data *data, void *mem_ctx, char **s) noexcept
{
	*s = nullptr;
	int len = asn1_tag_remaining(data);
	if (len < 0)
		return fail(data);
	auto *str = static_cast<char *>(_hpool_array(mem_ctx, 1, static_cast<size_t>(len) + 1, "char"));
	if (str == nullptr)
		return fail(data);
	if (!asn1_read(data, str, len)) {
		_hpool_free(str, __location__);
		return false;
	}
	str[len] = '\0';
	*s = str;
	return true;
}

bool asn1_read_GeneralString(struct asn1_data *data, void *mem_ctx, char **s) noexcept
{
	if (!asn1_start_tag(data, KORVI_ASN1_GENERAL_STRING))
		return false;
	if (!asn1_read_LDAPString(data, mem_ctx, s))
		return false;
	return asn1_end_tag(data);
}

bool ber_read_OID_String(void *mem_ctx, DATA_BLOB blob, char **OID) noexcept
{
	char *text = oid_text(mem_ctx, blob, false);
	if (text == nullptr)
		return false;
	*OID = text;
	return true;
}

bool ber_read_partial_OID_String(void *mem_ctx, DATA_BLOB blob, char **partial_oid) noexcept
{
	char *text = oid_text(mem_ctx, blob, true);
	if (text == nullptr)
		return false;
	*partial_oid = text;
	return true;
}

bool asn1_read_OID(struct asn1_data *data, void *mem_ctx, char **OID) noexcept
{
	*OID = nullptr;
	if (!asn1_start_tag(data, KORVI_ASN1_OID))
		return false;
	int len = asn1_tag_remaining(data);
	if (len < 0)
		return fail(data);
	DATA_BLOB blob = data_blob_hpool_named(nullptr, nullptr, static_cast<size_t>(len), "DATA_BLOB: asn1_read_OID");
	if (len > 0 && blob.data == nullptr)
		return fail(data);
	if (!asn1_read(data, blob.data, len) || !asn1_end_tag(data)) {
		data_blob_free(&blob);
		return false;
	}
	bool ok = ber_read_OID_String(mem_ctx, blob, OID);
	data_blob_free(&blob);
	if (!ok)
		return fail(data);
	return true;
}

bool asn1_check_OID(struct asn1_data *data, const char *OID) noexcept
{
	char *id = nullptr;
	if (!asn1_read_OID(data, nullptr, &id))
		return false;
	bool same = strcmp(id, OID) == 0;
	_hpool_free(id, __location__);
	if (!same)
		return fail(data);
	return true;
}

int asn1_peek_full_tag(DATA_BLOB blob, uint8_t tag, size_t *packet_size) noexcept
{
	// Parses the header directly: nothing is allocated per probe, which
	// stream readers call on every arriving segment.
	size_t pos = 0;
	if (blob.length < 2 || blob.data[0] != tag)
		return EMSGSIZE;
	uint8_t b = blob.data[1];
	pos = 2;
	uint64_t taglen;
	if (b & 0x80) {
		unsigned n = b & 0x7f;
		if (n == 0 || n > 4)
			return EMSGSIZE;
		if (pos > blob.length || blob.length - pos < n)
			return EMSGSIZE;
		taglen = 0;
		for (unsigned i = 0; i < n; i++)
			taglen = (taglen << 8) | blob.data[pos++];
	} else {
		taglen = b;
	}
	*packet_size = pos + static_cast<size_t>(taglen);
	if (*packet_size > blob.length)
		return EAGAIN;
	return 0;
}

} // extern "C"
