// The DNS client's message codec: a growing big-endian buffer, names
// written uncompressed and read with compression pointers, and whole
// messages.
//
// Message layout (RFC 1035 4.1, all integers big-endian, no padding):
//   id:16 flags:16 qdcount:16 ancount:16 nscount:16 arcount:16
//   question: name type:16 class:16
//   record:   name type:16 class:16 ttl:32 rdlength:16 rdata[rdlength]
//   name:     { len:8 (1..63) bytes[len] }* 0x00, or ending in a 2-byte
//             pointer 0b11pppppp pppppppp to an earlier name's rest.
#include <korvi/dns_client.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "dns/dns_internal.h"
#include "os/assert.h"
#include "os/narrow.h"
#include "os/alias.h"

namespace {

// Labels plus compression pointers of one name, the terminating step
// included, may take 129 steps: deeper input is a loop or an attack.
constexpr int max_name_depth = 128;

// Every question takes at least 5 bytes (root name, type, class), every
// record 11; a header promising more than the data can hold is refused
// before its section arrays are allocated.
constexpr size_t min_question_bytes = 5;
constexpr size_t min_record_bytes = 11;

void unmarshall_label(HPOOL_CTX *mem_ctx, int depth, struct dns_buffer *buf, struct dns_domain_label **plabel)
{
	if (!ERROR_DNS_IS_OK(buf->error)) {
		return;
	}
	if (depth > max_name_depth) {
		buf->error = ERROR_DNS_INVALID_MESSAGE;
		return;
	}
	uint8_t len = 0;
	dns_unmarshall_buffer(buf, &len, sizeof(len));
	if (!ERROR_DNS_IS_OK(buf->error) || len == 0) {
		*plabel = nullptr;
		return;
	}
	if ((len & 0xc0) == 0xc0) {
		uint8_t low = 0;
		dns_unmarshall_buffer(buf, &low, sizeof(low));
		if (!ERROR_DNS_IS_OK(buf->error)) {
			return;
		}
		// The rest of the name is read from the pointer's target in a
		// copy, so the caller's read position stays after the pointer.
		struct dns_buffer target = *buf;
		target.offset = ((uint32_t)(len & 0x3f) << 8) | low;
		unmarshall_label(mem_ctx, depth + 1, &target, plabel);
		buf->error = target.error;
		return;
	}
	if ((len & 0xc0) != 0) {
		buf->error = ERROR_DNS_INVALID_NAME;
		return;
	}
	auto *label = hpool_zero(mem_ctx, struct dns_domain_label);
	char *text = label != nullptr ? hpool_zero_array(label, char, len + 1u) : nullptr;
	if (text == nullptr) {
		hpool_free(label);
		buf->error = ERROR_DNS_NO_MEMORY;
		return;
	}
	label->label = text;
	label->len = len;
	dns_unmarshall_buffer(buf, (uint8_t *)text, len);
	unmarshall_label(label, depth + 1, buf, &label->next);
	if (!ERROR_DNS_IS_OK(buf->error)) {
		hpool_free(label);
		return;
	}
	*plabel = label;
}

// A caller's record may lack what its fields promise: an error, not a read
// through NULL.
bool refuse_absent(struct dns_buffer *buf, const void *p)
{
	if (p == nullptr && ERROR_DNS_IS_OK(buf->error)) {
		buf->error = ERROR_DNS_INVALID_PARAMETER;
	}
	return p == nullptr;
}

void marshall_question(struct dns_buffer *buf, const struct dns_question *q)
{
	if (refuse_absent(buf, q)) {
		return;
	}
	dns_marshall_domain_name(buf, q->name);
	dns_marshall_uint16(buf, q->q_type);
	dns_marshall_uint16(buf, q->q_class);
}

void marshall_rr(struct dns_buffer *buf, const struct dns_rrec *r)
{
	if (refuse_absent(buf, r)) {
		return;
	}
	dns_marshall_domain_name(buf, r->name);
	dns_marshall_uint16(buf, r->type);
	dns_marshall_uint16(buf, r->r_class);
	dns_marshall_uint32(buf, r->ttl);
	dns_marshall_uint16(buf, r->data_length);
	if (r->data_length != 0) {
		dns_marshall_buffer(buf, r->data, r->data_length);
	}
}

void unmarshall_question(HPOOL_CTX *mem_ctx, struct dns_buffer *buf, struct dns_question **pq)
{
	if (!ERROR_DNS_IS_OK(buf->error)) {
		return;
	}
	auto *q = hpool_zero(mem_ctx, struct dns_question);
	if (q == nullptr) {
		buf->error = ERROR_DNS_NO_MEMORY;
		return;
	}
	dns_unmarshall_domain_name(q, buf, &q->name);
	dns_unmarshall_uint16(buf, &q->q_type);
	dns_unmarshall_uint16(buf, &q->q_class);
	if (!ERROR_DNS_IS_OK(buf->error)) {
		hpool_free(q);
		return;
	}
	*pq = q;
}

void unmarshall_rr(HPOOL_CTX *mem_ctx, struct dns_buffer *buf, struct dns_rrec **pr)
{
	if (!ERROR_DNS_IS_OK(buf->error)) {
		return;
	}
	auto *r = hpool_zero(mem_ctx, struct dns_rrec);
	if (r == nullptr) {
		buf->error = ERROR_DNS_NO_MEMORY;
		return;
	}
	dns_unmarshall_domain_name(r, buf, &r->name);
	dns_unmarshall_uint16(buf, &r->type);
	dns_unmarshall_uint16(buf, &r->r_class);
	dns_unmarshall_uint32(buf, &r->ttl);
	dns_unmarshall_uint16(buf, &r->data_length);
	if (ERROR_DNS_IS_OK(buf->error) && r->data_length != 0) {
		// The length must fit what is left before anything is allocated.
		if (buf->offset > buf->size || (uint32_t)r->data_length > buf->size - buf->offset) {
			buf->error = ERROR_DNS_INVALID_MESSAGE;
		} else if ((r->data = hpool_zero_array(r, uint8_t, r->data_length)) == nullptr) {
			buf->error = ERROR_DNS_NO_MEMORY;
		} else {
			dns_unmarshall_buffer(buf, r->data, r->data_length);
		}
	}
	if (!ERROR_DNS_IS_OK(buf->error)) {
		hpool_free(r);
		return;
	}
	*pr = r;
}

template <typename T>
bool alloc_section(HPOOL_CTX *mem_ctx, uint16_t count, T ***array)
{
	if (count == 0) {
		*array = nullptr;
		return true;
	}
	*array = hpool_zero_array(mem_ctx, T *, count);
	return *array != nullptr;
}

} // namespace

struct dns_buffer *dns_create_buffer(HPOOL_CTX *mem_ctx) noexcept
{
	auto *buf = hpool_zero(mem_ctx, struct dns_buffer);
	if (buf == nullptr) {
		return nullptr;
	}
	buf->data = hpool_zero_array(buf, uint8_t, 2);
	if (buf->data == nullptr) {
		hpool_free(buf);
		return nullptr;
	}
	buf->size = 2;
	return buf;
}

void dns_marshall_buffer(struct dns_buffer *buf, const uint8_t *data, size_t len) noexcept
{
	if (!ERROR_DNS_IS_OK(buf->error)) {
		return;
	}
	if (len > korvi::dns::max_message || buf->offset + len > korvi::dns::max_message ||
	    (data == nullptr && len != 0)) {
		buf->error = ERROR_DNS_INVALID_PARAMETER;
		return;
	}
	uint32_t end = buf->offset + (uint32_t)len;
	// The bytes may be the buffer's own, which growing it can move: take
	// them by their place in it.
	size_t src_at = 0;
	bool inside = korvi::offset_in(buf->data, buf->size, data, &src_at);
	if (end > buf->size) {
		// Always strictly more than needed, so a run of small appends
		// does not reallocate each time.
		KORVI_BOUND(end <= korvi::dns::max_message);
		uint32_t new_size = (end & ~63u) + 64;
		auto *data_new = hpool_realloc_array(buf, buf->data, uint8_t, new_size);
		if (data_new == nullptr) {
			buf->error = ERROR_DNS_NO_MEMORY;
			return;
		}
		// an offset a caller moved past the end leaves a gap: zeros, not
		// whatever the memory held, go on the wire
		if (buf->offset > buf->size) {
			memset(data_new + buf->size, 0, buf->offset - buf->size);
		}
		buf->data = data_new;
		buf->size = new_size;
	}
	KORVI_ASSERT(end <= buf->size);
	if (len != 0) {
		memmove(buf->data + buf->offset, inside ? buf->data + src_at : data, len);
	}
	buf->offset = end;
}

void dns_marshall_uint16(struct dns_buffer *buf, uint16_t val) noexcept
{
	uint16_t n = htons(val);
	dns_marshall_buffer(buf, (const uint8_t *)&n, sizeof(n));
}

void dns_marshall_uint32(struct dns_buffer *buf, uint32_t val) noexcept
{
	uint32_t n = htonl(val);
	dns_marshall_buffer(buf, (const uint8_t *)&n, sizeof(n));
}

void dns_unmarshall_buffer(struct dns_buffer *buf, uint8_t *data, size_t len) noexcept
{
	if (!ERROR_DNS_IS_OK(buf->error)) {
		return;
	}
	if (len > buf->size || buf->offset > buf->size || buf->size - buf->offset < len) {
		buf->error = ERROR_DNS_INVALID_MESSAGE;
		return;
	}
	if (len != 0) {
		memcpy(data, buf->data + buf->offset, len);
	}
	buf->offset += (uint32_t)len;
}

void dns_unmarshall_uint16(struct dns_buffer *buf, uint16_t *val) noexcept
{
	uint16_t n = 0;
	dns_unmarshall_buffer(buf, (uint8_t *)&n, sizeof(n));
	if (ERROR_DNS_IS_OK(buf->error)) {
		*val = ntohs(n);
	}
}

void dns_unmarshall_uint32(struct dns_buffer *buf, uint32_t *val) noexcept
{
	uint32_t n = 0;
	dns_unmarshall_buffer(buf, (uint8_t *)&n, sizeof(n));
	if (ERROR_DNS_IS_OK(buf->error)) {
		*val = ntohl(n);
	}
}

void dns_marshall_domain_name(struct dns_buffer *buf, const struct dns_domain_name *name) noexcept
{
	if (name == nullptr) {
		if (ERROR_DNS_IS_OK(buf->error)) {
			buf->error = ERROR_DNS_INVALID_NAME;
		}
		return;
	}
	// Ends at the first error too: a caller's list of labels that loops
	// fills the message to its limit, and stops there.
	for (const struct dns_domain_label *l = name->labels; l != nullptr && ERROR_DNS_IS_OK(buf->error);
	     l = l->next) {
		// A longer label's length byte would read back as a pointer or a
		// reserved form: never write one.
		if (l->len > 63) {
			if (ERROR_DNS_IS_OK(buf->error)) {
				buf->error = ERROR_DNS_INVALID_NAME;
			}
			return;
		}
		uint8_t len = (uint8_t)l->len;
		dns_marshall_buffer(buf, &len, sizeof(len));
		dns_marshall_buffer(buf, (const uint8_t *)l->label, l->len);
	}
	uint8_t end = 0;
	dns_marshall_buffer(buf, &end, sizeof(end));
}

void dns_unmarshall_domain_name(HPOOL_CTX *mem_ctx, struct dns_buffer *buf, struct dns_domain_name **pname) noexcept
{
	if (!ERROR_DNS_IS_OK(buf->error)) {
		return;
	}
	auto *name = hpool_zero(mem_ctx, struct dns_domain_name);
	if (name == nullptr) {
		buf->error = ERROR_DNS_NO_MEMORY;
		return;
	}
	unmarshall_label(name, 0, buf, &name->labels);
	if (!ERROR_DNS_IS_OK(buf->error)) {
		hpool_free(name);
		return;
	}
	*pname = name;
}

DNS_ERROR dns_marshall_request(HPOOL_CTX *mem_ctx, const struct dns_request *req, struct dns_buffer **pbuf) noexcept
{
	// the counts go on the wire: a section without its array is refused
	if ((req->num_questions != 0 && req->questions == nullptr) ||
	    (req->num_answers != 0 && req->answers == nullptr) || (req->num_auths != 0 && req->auths == nullptr) ||
	    (req->num_additionals != 0 && req->additionals == nullptr)) {
		return ERROR_DNS_INVALID_PARAMETER;
	}
	struct dns_buffer *buf = dns_create_buffer(mem_ctx);
	if (buf == nullptr) {
		return ERROR_DNS_NO_MEMORY;
	}
	dns_marshall_uint16(buf, req->id);
	dns_marshall_uint16(buf, req->flags);
	dns_marshall_uint16(buf, req->num_questions);
	dns_marshall_uint16(buf, req->num_answers);
	dns_marshall_uint16(buf, req->num_auths);
	dns_marshall_uint16(buf, req->num_additionals);
	for (uint16_t i = 0; i < req->num_questions; i++) {
		marshall_question(buf, req->questions[i]);
	}
	for (uint16_t i = 0; i < req->num_answers; i++) {
		marshall_rr(buf, req->answers[i]);
	}
	for (uint16_t i = 0; i < req->num_auths; i++) {
		marshall_rr(buf, req->auths[i]);
	}
	for (uint16_t i = 0; i < req->num_additionals; i++) {
		marshall_rr(buf, req->additionals[i]);
	}
	DNS_ERROR err = buf->error;
	if (!ERROR_DNS_IS_OK(err)) {
		hpool_free(buf);
		return err;
	}
	*pbuf = buf;
	return ERROR_DNS_SUCCESS;
}

DNS_ERROR dns_unmarshall_request(HPOOL_CTX *mem_ctx, struct dns_buffer *buf, struct dns_request **preq) noexcept
{
	auto *req = hpool_zero(mem_ctx, struct dns_request);
	if (req == nullptr) {
		return ERROR_DNS_NO_MEMORY;
	}
	dns_unmarshall_uint16(buf, &req->id);
	dns_unmarshall_uint16(buf, &req->flags);
	dns_unmarshall_uint16(buf, &req->num_questions);
	dns_unmarshall_uint16(buf, &req->num_answers);
	dns_unmarshall_uint16(buf, &req->num_auths);
	dns_unmarshall_uint16(buf, &req->num_additionals);
	DNS_ERROR err = buf->error;
	if (ERROR_DNS_IS_OK(err)) {
		size_t records = (size_t)req->num_answers + req->num_auths + req->num_additionals;
		size_t least = req->num_questions * min_question_bytes + records * min_record_bytes;
		if (buf->offset > buf->size || least > buf->size - buf->offset) {
			err = ERROR_DNS_INVALID_MESSAGE;
		}
	}
	if (ERROR_DNS_IS_OK(err) &&
	    (!alloc_section(req, req->num_questions, &req->questions) ||
	     !alloc_section(req, req->num_answers, &req->answers) || !alloc_section(req, req->num_auths, &req->auths) ||
	     !alloc_section(req, req->num_additionals, &req->additionals))) {
		err = ERROR_DNS_NO_MEMORY;
	}
	if (ERROR_DNS_IS_OK(err)) {
		for (uint16_t i = 0; i < req->num_questions; i++) {
			unmarshall_question(req->questions, buf, &req->questions[i]);
		}
		for (uint16_t i = 0; i < req->num_answers; i++) {
			unmarshall_rr(req->answers, buf, &req->answers[i]);
		}
		for (uint16_t i = 0; i < req->num_auths; i++) {
			unmarshall_rr(req->auths, buf, &req->auths[i]);
		}
		for (uint16_t i = 0; i < req->num_additionals; i++) {
			unmarshall_rr(req->additionals, buf, &req->additionals[i]);
		}
		err = buf->error;
	}
	if (!ERROR_DNS_IS_OK(err)) {
		hpool_free(req);
		return err;
	}
	*preq = req;
	return ERROR_DNS_SUCCESS;
}

struct dns_request *dns_update2request(struct dns_update_request *update) noexcept
{
	return reinterpret_cast<struct dns_request *>(update);
}

struct dns_update_request *dns_request2update(struct dns_request *request) noexcept
{
	return reinterpret_cast<struct dns_update_request *>(request);
}

DNS_ERROR dns_marshall_update_request(HPOOL_CTX *mem_ctx, struct dns_update_request *update,
                                      struct dns_buffer **pbuf) noexcept
{
	return dns_marshall_request(mem_ctx, dns_update2request(update), pbuf);
}

DNS_ERROR dns_unmarshall_update_request(HPOOL_CTX *mem_ctx, struct dns_buffer *buf,
                                        struct dns_update_request **pupreq) noexcept
{
	return dns_unmarshall_request(mem_ctx, buf, reinterpret_cast<struct dns_request **>(pupreq));
}

uint16_t dns_response_code(uint16_t flags) noexcept
{
	return flags & 0xF;
}

DNS_ERROR dns_domain_name_from_string(HPOOL_CTX *mem_ctx, const char *pszDomainName,
                                      struct dns_domain_name **presult) noexcept
{
	if (pszDomainName == nullptr) {
		return ERROR_DNS_INVALID_PARAMETER;
	}
	auto *name = hpool_zero(mem_ctx, struct dns_domain_name);
	if (name == nullptr) {
		return ERROR_DNS_NO_MEMORY;
	}
	struct dns_domain_label **tail = &name->labels;
	HPOOL_CTX *parent = name;
	const char *p = pszDomainName;
	DNS_ERROR err = ERROR_DNS_SUCCESS;
	for (;;) {
		size_t len = 0;
		while (p[len] != '\0' && p[len] != '.') {
			char c = p[len];
			bool ok =
			        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
			if (!ok) {
				err = ERROR_DNS_INVALID_NAME;
				break;
			}
			len++;
		}
		// An empty label (a leading dot, an empty text) would be written
		// as the name's end and cut the message short.
		if (ERROR_DNS_IS_OK(err) && (len > 63 || len == 0)) {
			err = ERROR_DNS_INVALID_NAME;
		}
		if (ERROR_DNS_IS_OK(err) && p[len] == '.' && p[len + 1] == '.') {
			err = ERROR_DNS_INVALID_NAME;
		}
		if (!ERROR_DNS_IS_OK(err)) {
			break;
		}
		KORVI_BOUND(len <= 63); // a longer label was refused above
		auto *label = hpool_zero(parent, struct dns_domain_label);
		char *text = label != nullptr ? hpool_strndup(label, p, len) : nullptr;
		if (text == nullptr) {
			hpool_free(label);
			err = ERROR_DNS_NO_MEMORY;
			break;
		}
		label->label = text;
		label->len = len;
		*tail = label;
		tail = &label->next;
		parent = label;
		p += len;
		if (*p == '\0' || p[1] == '\0') {
			break;
		}
		p++;
	}
	if (!ERROR_DNS_IS_OK(err)) {
		hpool_free(name);
		return err;
	}
	*presult = name;
	return ERROR_DNS_SUCCESS;
}

const char *dns_errstr(DNS_ERROR err) noexcept
{
	static constexpr const char *names[] = {
	        "ERROR_DNS_SUCCESS",           "ERROR_DNS_RECORD_NOT_FOUND", "ERROR_DNS_BAD_RESPONSE",
	        "ERROR_DNS_INVALID_PARAMETER", "ERROR_DNS_NO_MEMORY",        "ERROR_DNS_INVALID_NAME_SERVER",
	        "ERROR_DNS_CONNECTION_FAILED", "ERROR_DNS_GSS_ERROR",        "ERROR_DNS_INVALID_NAME",
	        "ERROR_DNS_INVALID_MESSAGE",   "ERROR_DNS_SOCKET_ERROR",     "ERROR_DNS_UPDATE_FAILED",
	};
	return err < sizeof(names) / sizeof(names[0]) ? names[err] : nullptr;
}
