// The kx3 NetBIOS packets coded by hand: names with their first-level
// encoding, scope labels and compression pointers, name-service packets and
// datagrams both ways, copies. Every read is bounded by the packet length:
// the bytes come off the LAN.
#include <korvi/nmblib.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/param_accessors.h>
#include <korvi/platform_charcnv.h>
#include <korvi/platform_string.h>
#include <korvi/util_string.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include "hpool/sys_alloc.h"
#include "util/blob/byteorder.h"
#include "os/enum_range.h"
#include "os/narrow.h"
#include "os/wrap.h"

namespace {

// A 16-bit field from an int of the caller's packet: false for a value the
// field cannot carry, and the packet is refused rather than sent cut.
bool put_field16(unsigned char *u, int v)
{
	uint16_t w = 0;
	if (!korvi::narrow_to(v, &w))
		return false;
	korvi::store_be16(u, w);
	return true;
}

constexpr int kMaxPointers = 10;

// Follows compression pointers from *offset; false for a chain longer than
// ten or a target too near the end.
bool skip_name_pointers(const unsigned char *ubuf, int length, int *offset, bool *got_pointer, int *ret)
{
	int loops = 0;
	while ((ubuf[*offset] & 0xC0) == 0xC0) {
		if (!*got_pointer) {
			*ret += 2;
		}
		*got_pointer = true;
		if (*offset > length - 2) {
			return false;
		}
		*offset = ((ubuf[*offset] & ~0xC0) << 8) | ubuf[(*offset) + 1];
		if (++loops > kMaxPointers || *offset > length - 2) {
			return false;
		}
	}
	return true;
}

// The name at offset; the bytes it takes there, 0 on failure.
int pull_nmb_name(const char *inbuf, int offset, int length, struct nmb_name *name)
{
	const auto *ubuf = (const unsigned char *)inbuf;
	int ret = 0;
	bool got_pointer = false;
	if (length - offset < 2) {
		return 0;
	}
	if (!skip_name_pointers(ubuf, length, &offset, &got_pointer, &ret)) {
		return 0;
	}
	int m = ubuf[offset];
	if (m == 0 || (m & 0xC0) || offset + m + 2 > length) {
		return 0;
	}
	memset(name, 0, sizeof(*name));
	if (!got_pointer) {
		ret += m + 1;
	}
	offset++;
	int n = 0;
	while (m > 0) {
		// a byte below 'A' turns over to one above 0x0F, which the test
		// below refuses with the rest
		unsigned char c1 = korvi::wrap_sub<unsigned char>(ubuf[offset], 'A'),
		              c2 = korvi::wrap_sub<unsigned char>(ubuf[offset + 1], 'A');
		if ((c1 & 0xF0) || (c2 & 0xF0) || n >= (int)sizeof(name->name)) {
			return 0;
		}
		m -= 2;
		name->name[n++] = korvi::low_bits<char>((c1 << 4) | c2);
		offset += 2;
	}
	if (n == MAX_NETBIOSNAME_LEN) {
		name->name_type = (unsigned char)name->name[15];
		name->name[15] = 0;
		for (n = 14; n > 0 && name->name[n] == ' '; n--) {
			name->name[n] = 0;
		}
	}
	// scope labels
	n = 0;
	int labels = 0;
	// offset may sit one past the label after an odd length: it still lies
	// inside the packet, which the check above made sure of
	while (offset < length && ubuf[offset]) {
		if (!skip_name_pointers(ubuf, length, &offset, &got_pointer, &ret)) {
			return 0;
		}
		m = ubuf[offset];
		if (m == 0 || ++labels > kMaxPointers) {
			return 0;
		}
		if (!got_pointer) {
			ret += m + 1;
		}
		if (n) {
			name->scope[n++] = '.';
		}
		if (offset + m + 2 > length || n + m + 1 > (int)sizeof(name->scope)) {
			return 0;
		}
		offset++;
		while (m--) {
			name->scope[n++] = (char)ubuf[offset++];
		}
	}
	if (offset >= length) {
		return 0;
	}
	name->scope[n] = 0;
	if (!got_pointer) {
		ret += 1;
	}
	return ret;
}

// Writes the name at offset (only measures with a NULL buffer); the bytes
// taken, 0 when it would pass buflen.
int put_nmb_name(char *buf, size_t buflen, int offset, const struct nmb_name *name)
{
	size_t scope_len = strnlen(name->scope, sizeof(name->scope) - 1);
	int ret = 34 + (scope_len > 0 ? (int)scope_len + 1 : 0);
	if (buf == nullptr) {
		return ret;
	}
	if ((size_t)offset + (size_t)ret > buflen) {
		return 0;
	}
	char raw[17];
	if (strcmp(name->name, "*") == 0) {
		put_name(raw, name->name, 0, name->name_type);
	} else {
		put_name(raw, name->name, ' ', name->name_type);
	}
	buf[offset] = 0x20;
	for (int m = 0; m < MAX_NETBIOSNAME_LEN; m++) {
		buf[offset + 1 + 2 * m] = (char)('A' + ((unsigned char)raw[m] >> 4));
		buf[offset + 2 + 2 * m] = (char)('A' + (raw[m] & 0xF));
	}
	offset += 33;
	if (scope_len > 0) {
		// each label's length goes where the dot before it was
		int start = offset;
		buf[offset] = '.';
		memcpy(buf + offset + 1, name->scope, scope_len);
		int p = start;
		while (p < start + (int)scope_len + 1) {
			int q = p + 1;
			while (q < start + (int)scope_len + 1 && buf[q] != '.') {
				q++;
			}
			// A label of the 63-byte scope.
			int label = q - p - 1;
			KORVI_BOUND(label >= 0 && label < 64);
			buf[p] = (char)label;
			p = q;
		}
		offset += (int)scope_len + 1;
	}
	buf[offset] = 0;
	return ret;
}

bool parse_alloc_res_rec(const char *inbuf, int *offset, int length, struct nmb_res_rec **recs, int count)
{
	// every record takes 12 bytes at least (a name pointer and its fields):
	// a count the packet cannot hold is refused before it is allocated
	if (count < 0 || (long)count * 12 > (long)(length - *offset)) {
		return false;
	}
	*recs = (struct nmb_res_rec *)korvi::sys_calloc((size_t)count, sizeof(**recs));
	if (*recs == nullptr) {
		return false;
	}
	const auto *ubuf = (const unsigned char *)inbuf;
	for (int i = 0; i < count; i++) {
		struct nmb_res_rec *r = &(*recs)[i];
		int l = pull_nmb_name(inbuf, *offset, length, &r->rr_name);
		*offset += l;
		if (l == 0 || length - *offset < 10) {
			free(*recs);
			*recs = nullptr;
			return false;
		}
		r->rr_type = korvi::load_be16(ubuf + *offset);
		r->rr_class = korvi::load_be16(ubuf + *offset + 2);
		r->ttl = (int)korvi::load_be32(ubuf + *offset + 4);
		r->rdlength = korvi::load_be16(ubuf + *offset + 8);
		*offset += 10;
		if (r->rdlength > (int)sizeof(r->rdata) || length - *offset < r->rdlength) {
			free(*recs);
			*recs = nullptr;
			return false;
		}
		memcpy(r->rdata, inbuf + *offset, (size_t)r->rdlength);
		*offset += r->rdlength;
	}
	return true;
}

bool parse_nmb(char *inbuf, int length, struct nmb_packet *nmb)
{
	const auto *ubuf = (const unsigned char *)inbuf;
	if (length < 12) {
		return false;
	}
	memset(nmb, 0, sizeof(*nmb));
	nmb->header.name_trn_id = korvi::load_be16(ubuf);
	DEBUG(10, ("parse_nmb: packet id = %d\n", nmb->header.name_trn_id));
	nmb->header.opcode = (ubuf[2] >> 3) & 0xF;
	nmb->header.response = (ubuf[2] & 0x80) != 0;
	nmb->header.nm_flags.bcast = (ubuf[3] & 0x10) != 0;
	nmb->header.nm_flags.recursion_available = (ubuf[3] & 0x80) != 0;
	nmb->header.nm_flags.recursion_desired = (ubuf[2] & 0x01) != 0;
	nmb->header.nm_flags.trunc = (ubuf[2] & 0x02) != 0;
	nmb->header.nm_flags.authoritative = (ubuf[2] & 0x04) != 0;
	nmb->header.rcode = ubuf[3] & 0xF;
	nmb->header.qdcount = korvi::load_be16(ubuf + 4);
	nmb->header.ancount = korvi::load_be16(ubuf + 6);
	nmb->header.nscount = korvi::load_be16(ubuf + 8);
	nmb->header.arcount = korvi::load_be16(ubuf + 10);
	int offset = 12;
	if (nmb->header.qdcount) {
		int l = pull_nmb_name(inbuf, offset, length, &nmb->question.question_name);
		offset += l;
		if (l == 0 || length - offset < 4) {
			return false;
		}
		nmb->question.question_type = korvi::load_be16(ubuf + offset);
		nmb->question.question_class = korvi::load_be16(ubuf + offset + 2);
		offset += 4;
	}
	if (nmb->header.ancount && !parse_alloc_res_rec(inbuf, &offset, length, &nmb->answers, nmb->header.ancount)) {
		return false;
	}
	if (nmb->header.nscount && !parse_alloc_res_rec(inbuf, &offset, length, &nmb->nsrecs, nmb->header.nscount)) {
		free(nmb->answers);
		nmb->answers = nullptr;
		return false;
	}
	if (nmb->header.arcount &&
	    !parse_alloc_res_rec(inbuf, &offset, length, &nmb->additional, nmb->header.arcount)) {
		free(nmb->answers);
		free(nmb->nsrecs);
		nmb->answers = nmb->nsrecs = nullptr;
		return false;
	}
	return true;
}

bool parse_dgram(char *inbuf, int length, struct dgram_packet *dgram)
{
	const auto *ubuf = (const unsigned char *)inbuf;
	if (length < 14) {
		return false;
	}
	memset(dgram, 0, sizeof(*dgram));
	dgram->header.msg_type = ubuf[0];
	dgram->header.flags.node_type = (ubuf[1] >> 2) & 3;
	dgram->header.flags.first = (ubuf[1] & 2) != 0;
	dgram->header.flags.more = (ubuf[1] & 1) != 0;
	dgram->header.dgm_id = korvi::load_be16(ubuf + 2);
	memcpy(&dgram->header.source_ip, inbuf + 4, 4);
	dgram->header.source_port = korvi::load_be16(ubuf + 8);
	dgram->header.dgm_length = korvi::load_be16(ubuf + 10);
	dgram->header.packet_offset = korvi::load_be16(ubuf + 12);
	int offset = 14;
	if (dgram->header.msg_type == 0x10 || dgram->header.msg_type == 0x11 || dgram->header.msg_type == 0x12) {
		offset += pull_nmb_name(inbuf, offset, length, &dgram->source_name);
		offset += pull_nmb_name(inbuf, offset, length, &dgram->dest_name);
	}
	if (offset >= length || length - offset > (int)sizeof(dgram->data) - 2) {
		return false;
	}
	dgram->datasize = length - offset;
	KORVI_BOUND(dgram->datasize > 0);
	memcpy(dgram->data, inbuf + offset, (size_t)dgram->datasize);
	// a truncated mailslot name ends here rather than in unread memory
	memset(dgram->data + sizeof(dgram->data) - 2, 0, 2);
	return true;
}

int put_res_rec(char *buf, size_t buflen, int offset, const struct nmb_res_rec *recs, int count)
{
	int ret = 0;
	for (int i = 0; i < count; i++) {
		int l = put_nmb_name(buf, buflen, offset, &recs[i].rr_name);
		if (l == 0) {
			return 0;
		}
		offset += l;
		ret += l;
		const int rdlength = recs[i].rdlength;
		if (rdlength < 0 || rdlength > MAX_DGRAM_SIZE) {
			return 0;
		}
		size_t need = 10 + (size_t)rdlength;
		if (buf != nullptr) {
			if ((size_t)offset + need > buflen) {
				return 0;
			}
			auto *u = (unsigned char *)buf + offset;
			if (!put_field16(u, recs[i].rr_type)) {
			return 0;
		}
			if (!put_field16(u + 2, recs[i].rr_class)) {
			return 0;
		}
			korvi::store_be32(u + 4, (uint32_t)recs[i].ttl);
			korvi::store_be16(u + 8, (uint16_t)rdlength);
			memcpy(u + 10, recs[i].rdata, (size_t)rdlength);
		}
		offset += (int)need;
		ret += (int)need;
	}
	return ret;
}

// The additional record of a request, its name a pointer to the question.
int put_compressed_name_ptr(char *buf, size_t buflen, int offset, const struct nmb_res_rec *rec, int ptr_offset)
{
	const int rdlength = rec->rdlength;
	if (rdlength < 0 || rdlength > MAX_DGRAM_SIZE) {
		return 0;
	}
	size_t need = 12 + (size_t)rdlength;
	if (buf != nullptr) {
		if ((size_t)offset + need > buflen) {
			return 0;
		}
		auto *u = (unsigned char *)buf + offset;
		u[0] = (unsigned char)(0xC0 | ((ptr_offset >> 8) & 0x3F));
		u[1] = (unsigned char)(ptr_offset & 0xFF);
		if (!put_field16(u + 2, rec->rr_type)) {
			return 0;
		}
		if (!put_field16(u + 4, rec->rr_class)) {
			return 0;
		}
		korvi::store_be32(u + 6, (uint32_t)rec->ttl);
		korvi::store_be16(u + 10, (uint16_t)rdlength);
		memcpy(u + 12, rec->rdata, (size_t)rdlength);
	}
	return (int)need;
}

int build_nmb(char *buf, size_t len, struct packet_struct *p)
{
	struct nmb_packet *nmb = &p->packet.nmb;
	if (buf != nullptr && len < 12) {
		return 0;
	}
	auto *u = (unsigned char *)buf;
	if (buf != nullptr) {
		memset(buf, 0, 12);
		if (!put_field16(u, nmb->header.name_trn_id)) {
			return 0;
		}
		u[2] = (unsigned char)((nmb->header.opcode & 0xF) << 3);
		if (nmb->header.response) {
			u[2] |= 0x80;
		}
		if (nmb->header.nm_flags.authoritative && nmb->header.response) {
			u[2] |= 0x04;
		}
		if (nmb->header.nm_flags.trunc) {
			u[2] |= 0x02;
		}
		if (nmb->header.nm_flags.recursion_desired) {
			u[2] |= 0x01;
		}
		if (nmb->header.nm_flags.recursion_available && nmb->header.response) {
			u[3] |= 0x80;
		}
		if (nmb->header.nm_flags.bcast) {
			u[3] |= 0x10;
		}
		u[3] |= (unsigned char)(nmb->header.rcode & 0xF);
		if (!put_field16(u + 4, nmb->header.qdcount)) {
			return 0;
		}
		if (!put_field16(u + 6, nmb->header.ancount)) {
			return 0;
		}
		if (!put_field16(u + 8, nmb->header.nscount)) {
			return 0;
		}
		if (!put_field16(u + 10, nmb->header.arcount)) {
			return 0;
		}
	}
	int offset = 12;
	if (nmb->header.qdcount) {
		int l = put_nmb_name(buf, len, offset, &nmb->question.question_name);
		if (l == 0 || (buf != nullptr && (size_t)(offset + l + 4) > len)) {
			return 0;
		}
		offset += l;
		if (buf != nullptr) {
			if (!put_field16(u + offset, nmb->question.question_type)) {
			return 0;
		}
			if (!put_field16(u + offset + 2, nmb->question.question_class)) {
			return 0;
		}
		}
		offset += 4;
	}
	struct {
		int count;
		struct nmb_res_rec *recs;
	} sections[2] = {{nmb->header.ancount, nmb->answers}, {nmb->header.nscount, nmb->nsrecs}};
	for (const auto &s : sections) {
		if (s.count) {
			if (s.recs == nullptr) {
				return 0;
			}
			int l = put_res_rec(buf, len, offset, s.recs, s.count);
			if (l == 0) {
				return 0;
			}
			offset += l;
		}
	}
	int op = nmb->header.opcode;
	if (!nmb->header.response && (op == 5 || op == 6 || op == 8 || op == 9 || op == 15) &&
	    nmb->header.arcount == 1) {
		if (nmb->additional == nullptr) {
			return 0;
		}
		int l = put_compressed_name_ptr(buf, len, offset, nmb->additional, 12);
		if (l == 0) {
			return 0;
		}
		offset += l;
	} else if (nmb->header.arcount) {
		if (nmb->additional == nullptr) {
			return 0;
		}
		int l = put_res_rec(buf, len, offset, nmb->additional, nmb->header.arcount);
		if (l == 0) {
			return 0;
		}
		offset += l;
	}
	return offset;
}

int build_dgram(char *buf, size_t len, struct packet_struct *p)
{
	struct dgram_packet *dgram = &p->packet.dgram;
	auto *u = (unsigned char *)buf;
	if (buf != nullptr && len < 14) {
		return 0;
	}
	if (buf != nullptr) {
		uint8_t msg_type = 0;
		if (!korvi::narrow_to(dgram->header.msg_type, &msg_type)) {
			return 0;
		}
		u[0] = msg_type;
		u[1] = (unsigned char)(((dgram->header.flags.node_type & 3) << 2) |
		                       (dgram->header.flags.first ? 2 : 0) | (dgram->header.flags.more ? 1 : 0));
		if (!put_field16(u + 2, dgram->header.dgm_id)) {
			return 0;
		}
		memcpy(u + 4, &dgram->header.source_ip, 4);
		if (!put_field16(u + 8, dgram->header.source_port)) {
			return 0;
		}
		if (!put_field16(u + 12, dgram->header.packet_offset)) {
			return 0;
		}
	}
	int offset = 14;
	int t = dgram->header.msg_type;
	if (t == 0x10 || t == 0x11 || t == 0x12) {
		for (const struct nmb_name *n : {&dgram->source_name, &dgram->dest_name}) {
			int l = put_nmb_name(buf, len, offset, n);
			if (l == 0) {
				return 0;
			}
			offset += l;
		}
	}
	if (dgram->datasize < 0 || dgram->datasize > (int)sizeof(dgram->data)) {
		return 0;
	}
	if (buf != nullptr) {
		if ((size_t)offset + (size_t)dgram->datasize > len) {
			return 0;
		}
		memcpy(buf + offset, dgram->data, (size_t)dgram->datasize);
	}
	offset += dgram->datasize;
	dgram->header.dgm_length = offset - 14;
	if (buf != nullptr) {
		// Two names and the data array, far below 64 KiB.
		KORVI_BOUND(dgram->header.dgm_length >= 0 && dgram->header.dgm_length <= 0xFFFF);
		korvi::store_be16(u + 10, (uint16_t)dgram->header.dgm_length);
	}
	return offset;
}

} // namespace

void put_name(char *dest, const char *name, int pad, unsigned int name_type) noexcept
{
	size_t len = strlen(name);
	memcpy(dest, name, len < MAX_NETBIOSNAME_LEN - 1 ? len : MAX_NETBIOSNAME_LEN - 1);
	if (len < MAX_NETBIOSNAME_LEN - 1) {
		memset(dest + len, pad, MAX_NETBIOSNAME_LEN - 1 - len);
	}
	dest[MAX_NETBIOSNAME_LEN - 1] = korvi::low_bits<char>(name_type);
}

void make_nmb_name(struct nmb_name *n, const char *name, int type) noexcept
{
	memset(n, 0, sizeof(*n));
	char unix_name[256];
	snprintf(unix_name, sizeof(unix_name), "%s", name != nullptr ? name : "");
	(void)strupper_m(unix_name);
	if (strlen(unix_name) >= sizeof(n->name) ||
	    push_ascii(n->name, unix_name, sizeof(n->name), STR_TERMINATE) == 0) {
		n->name[0] = '\0';
	}
	n->name_type = (unsigned int)(type & 0xFF);
	const char *scope = lp_netbios_scope();
	if (scope != nullptr && strlen(scope) < sizeof(n->scope)) {
		if (push_ascii(n->scope, scope, sizeof(n->scope), STR_TERMINATE) == 0) {
			n->scope[0] = '\0';
		}
	}
}

bool nmb_name_equal(const struct nmb_name *n1, const struct nmb_name *n2) noexcept
{
	return n1->name_type == n2->name_type && strequal(n1->name, n2->name) && strequal(n1->scope, n2->scope);
}

char *nmb_namestr(const struct nmb_name *n) noexcept
{
	char name[256];
	pull_ascii_fstring(name, n->name);
	char *result = n->scope[0] != '\0' ? hpool_asprintf(hpool_tos(), "%s<%02x>.%s", name, n->name_type, n->scope)
	                                   : hpool_asprintf(hpool_tos(), "%s<%02x>", name, n->name_type);
	if (result == nullptr) {
		smb_panic("assert failed: result != NULL");
	}
	return result;
}

char *name_mangle(HPOOL_CTX *mem_ctx, const char *In, char name_type) noexcept
{
	const char *scope = lp_netbios_scope();
	if (scope == nullptr) {
		scope = "";
	}
	size_t len = strlen(scope) + 35;
	char *result = (char *)hpool_size(mem_ctx, len);
	if (result == nullptr) {
		return nullptr;
	}
	char raw[17];
	if (strcmp(In, "*") == 0) {
		put_name(raw, "*", 0, 0);
	} else {
		char buf[256];
		pull_ascii_fstring(buf, In);
		if (!strupper_m(buf)) {
			hpool_free(result);
			return nullptr;
		}
		char dos[MAX_NETBIOSNAME_LEN];
		memset(dos, 0, sizeof(dos));
		if (push_ascii_nstring(dos, buf) == (size_t)-1) {
			dos[0] = '\0';
		}
		put_name(raw, dos, ' ', (unsigned char)name_type);
	}
	result[0] = 0x20;
	for (int i = 0; i < MAX_NETBIOSNAME_LEN; i++) {
		result[1 + 2 * i] = (char)('A' + ((unsigned char)raw[i] >> 4));
		result[2 + 2 * i] = (char)('A' + (raw[i] & 0xF));
	}
	char *p = result + 33;
	const char *s = scope;
	while (*s != '\0') {
		const char *dot = strchr(s, '.');
		size_t l = dot != nullptr ? (size_t)(dot - s) : strlen(s);
		// A label's length byte holds at most 63 (the two top bits mark a
		// pointer): a longer label cannot be written, and its length cut
		// to a byte would have the reader take its text as labels.
		uint8_t label_len = 0;
		if (!korvi::narrow_to(l, &label_len) || label_len > 63) {
			DEBUG(0, ("name_mangle: a netbios scope label of %zu bytes is longer than 63\n", l));
			hpool_free(result);
			return nullptr;
		}
		*p++ = (char)label_len;
		memcpy(p, s, l);
		p += l;
		s += l;
		if (*s == '.') {
			s++;
		}
	}
	*p = '\0';
	return result;
}

int name_len(const unsigned char *buf, size_t buf_len) noexcept
{
	if (buf_len < 1) {
		return -1;
	}
	if ((buf[0] & 0xC0) == 0xC0) {
		return buf_len < 2 ? -1 : 2;
	}
	size_t len = 1;
	const unsigned char *s = buf;
	while (*s != 0) {
		len += (size_t)*s + 1;
		if (len > buf_len) {
			return -1;
		}
		s += *s + 1;
	}
	int out = -1;
	return korvi::narrow_to(len, &out) ? out : -1;
}

int name_extract(const unsigned char *buf, size_t buf_len, unsigned int ofs, char *name) noexcept
{
	name[0] = '\0';
	if (buf_len == 0 || ofs >= buf_len) {
		return -1;
	}
	const unsigned char *p = buf + ofs;
	if ((*p & 0xC0) == 0xC0) {
		if (ofs > buf_len - 2) {
			return -1;
		}
		unsigned int target = ((p[0] & ~0xC0u) << 8) | p[1];
		DEBUG(5,
		      ("name ptr to pos %u from %u is %s\n", target, ofs, buf + target < buf + buf_len ? "ok" : "bad"));
		if (target >= buf_len) {
			return -1;
		}
		p = buf + target;
	}
	size_t at = (size_t)(p - buf);
	int pairs = p[0] / 2;
	if (pairs == 0) {
		return -1;
	}
	char out[MAX_NETBIOSNAME_LEN + 1];
	int n = 0;
	at++;
	for (int i = 0; i < pairs; i++) {
		if (at + 1 >= buf_len) {
			return -1;
		}
		unsigned char c1 = buf[at], c2 = buf[at + 1];
		if (c1 < 'A' || c1 > 'P' || c2 < 'A' || c2 > 'P') {
			name[0] = '\0';
			return 0;
		}
		if (n < MAX_NETBIOSNAME_LEN) {
			out[n++] = (char)(((c1 - 'A') << 4) | (c2 - 'A'));
		}
		at += 2;
	}
	int type = (unsigned char)out[n - 1];
	out[n - 1] = '\0';
	pull_ascii_fstring(name, out);
	return type;
}

struct packet_struct *parse_packet(char *buf, int length, enum packet_kind kind, struct in_addr ip, int port) noexcept
{
	if (!korvi::enum_in(kind, PACKET_KIND_NMB, PACKET_KIND_DGRAM)) {
		return nullptr;
	}
	if (buf == nullptr || length < 0) {
		return nullptr;
	}
	auto *p = (struct packet_struct *)korvi::sys_calloc(1, sizeof(struct packet_struct));
	if (p == nullptr) {
		return nullptr;
	}
	p->ip = ip;
	p->port = port;
	p->timestamp = time(nullptr);
	p->kind = kind;
	bool ok = false;
	switch (kind) {
	case PACKET_KIND_NMB:
		ok = parse_nmb(buf, length, &p->packet.nmb);
		break;
	case PACKET_KIND_DGRAM:
		ok = parse_dgram(buf, length, &p->packet.dgram);
		break;
	}
	if (!ok) {
		free(p);
		return nullptr;
	}
	return p;
}

int build_packet(char *buf, size_t buflen, struct packet_struct *p) noexcept
{
	switch (p->kind) {
	case PACKET_KIND_NMB:
		return build_nmb(buf, buflen, p);
	case PACKET_KIND_DGRAM:
		return build_dgram(buf, buflen, p);
	}
	return 0;
}

struct packet_struct *copy_packet(struct packet_struct *packet) noexcept
{
	if (packet->kind != PACKET_KIND_NMB && packet->kind != PACKET_KIND_DGRAM) {
		return nullptr;
	}
	auto *p = (struct packet_struct *)korvi::sys_malloc(sizeof(struct packet_struct));
	if (p == nullptr) {
		DEBUG(0, (packet->kind == PACKET_KIND_NMB ? "copy_nmb_packet: malloc fail.\n"
		                                          : "copy_dgram_packet: malloc fail.\n"));
		return nullptr;
	}
	*p = *packet;
	p->locked = false;
	p->in_fd = p->out_fd = -1;
	if (packet->kind == PACKET_KIND_DGRAM) {
		return p;
	}
	struct nmb_packet *nmb = &p->packet.nmb;
	nmb->answers = nmb->nsrecs = nmb->additional = nullptr;
	const struct nmb_packet *src = &packet->packet.nmb;
	struct {
		struct nmb_res_rec **dst;
		const struct nmb_res_rec *from;
		int count;
	} arrays[3] = {{&nmb->answers, src->answers, src->header.ancount},
	               {&nmb->nsrecs, src->nsrecs, src->header.nscount},
	               {&nmb->additional, src->additional, src->header.arcount}};
	for (auto &a : arrays) {
		if (a.from == nullptr) {
			continue;
		}
		*a.dst = (struct nmb_res_rec *)korvi::sys_malloc(sizeof(struct nmb_res_rec) *
		                                                 (size_t)(a.count > 0 ? a.count : 1));
		if (*a.dst == nullptr) {
			DEBUG(0, ("copy_nmb_packet: malloc fail in resource records.\n"));
			free(nmb->answers);
			free(nmb->nsrecs);
			free(nmb->additional);
			free(p);
			return nullptr;
		}
		memcpy(*a.dst, a.from, sizeof(struct nmb_res_rec) * (size_t)(a.count > 0 ? a.count : 0));
	}
	return p;
}

void free_packet(struct packet_struct *packet) noexcept
{
	if (packet == nullptr || packet->locked) {
		return;
	}
	if (packet->kind == PACKET_KIND_NMB) {
		free(packet->packet.nmb.answers);
		free(packet->packet.nmb.nsrecs);
		free(packet->packet.nmb.additional);
	}
	memset(packet, 0, sizeof(*packet));
	free(packet);
}

int packet_trn_id(struct packet_struct *p) noexcept
{
	switch (p->kind) {
	case PACKET_KIND_NMB:
		return p->packet.nmb.header.name_trn_id;
	case PACKET_KIND_DGRAM:
		return p->packet.dgram.header.dgm_id;
	}
	return -1;
}
