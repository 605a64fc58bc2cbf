// Hand-written pieces of DNS messages: the compressed name (dns_string), the
// resource record, whose 16-bit data length is computed on push and bounds
// its data on pull, and the pull of a TXT record, whose strings end with the
// record data.
//
//   name: labels "len byte (1..63), bytes" ended by a zero byte, or by a
//   2-byte pointer (0xC0 | high 6 bits, low 8 bits) to an earlier ending
#include "os/narrow.h"
#include <korvi/ndr_dns.h>

#include <korvi/gen/ndr_dns.h>
#include <korvi/hpool.h>

#include <cstring>

#include "ndr/ndr_dns_int.h"
#include "ndr/ndr_gen.h"

namespace {

// The longest name on the wire, length bytes and final zero included.
constexpr uint32_t max_wire_name = 255;
constexpr uint32_t max_label = 63;
constexpr int max_labels = 128;
constexpr int max_pointers_per_label = 4;

int dns_string_cmp(const void *node_key, const void *key)
{
	return strcmp((const char *)node_key, (const char *)key);
}

struct name_cursor {
	uint32_t pos;      // next byte to look at
	uint32_t run;      // start of the run of labels being read
	uint32_t end_mark; // furthest byte reached in the message's own order
	uint32_t wire_len; // label bytes of the name so far
};

// One label at the cursor, or the end of the name (*len = 0, *label = NULL).
// A pointer must aim before the run of labels that holds it: each jump then
// lands strictly lower, so no chain can loop, whatever the message says.
enum ndr_err_code pull_component(struct ndr_pull *ndr, struct name_cursor *c, const uint8_t **label, uint8_t *len)
{
	for (int step = 0; step <= max_pointers_per_label; step++) {
		if (c->pos >= ndr->data_size) {
			return ndr_pull_error(ndr, NDR_ERR_STRING, "BAD DNS NAME component, bad offset");
		}
		uint8_t b = ndr->data[c->pos];
		if (b == 0) {
			c->pos += 1;
			if (c->run == UINT32_MAX) {
				c->end_mark = c->pos;
			}
			*label = nullptr;
			*len = 0;
			return NDR_ERR_SUCCESS;
		}
		if ((b & 0xC0) == 0xC0) {
			if (ndr->data_size - c->pos <= 1) {
				return ndr_pull_error(ndr, NDR_ERR_STRING, "BAD DNS NAME component, bad label offset");
			}
			uint32_t target = ((uint32_t)(b & 0x3F) << 8) | ndr->data[c->pos + 1];
			uint32_t run_start = c->run == UINT32_MAX ? ndr->offset : c->run;
			if (target >= run_start) {
				return ndr_pull_error(ndr, NDR_ERR_STRING,
				                      "BAD DNS NAME component, pointer %u not before %u", target,
				                      run_start);
			}
			if (c->run == UINT32_MAX) {
				// the name in the message ends behind its first pointer
				c->end_mark = c->pos + 2;
			}
			c->pos = target;
			c->run = target;
			continue;
		}
		if ((b & 0xC0) != 0) {
			return ndr_pull_error(ndr, NDR_ERR_STRING,
			                      "BAD DNS NAME component, reserved length field: 0x%02x", b & 0xC0);
		}
		if ((uint64_t)c->pos + b + 1 > ndr->data_size) {
			return ndr_pull_error(ndr, NDR_ERR_STRING, "BAD DNS NAME component, length too long");
		}
		c->wire_len += (uint32_t)b + 1;
		if (c->wire_len + 1 > max_wire_name) {
			return ndr_pull_error(ndr, NDR_ERR_STRING, "BAD DNS NAME longer than %u bytes", max_wire_name);
		}
		*label = &ndr->data[c->pos + 1];
		*len = b;
		c->pos += (uint32_t)b + 1;
		if (c->run == UINT32_MAX) {
			c->end_mark = c->pos;
		}
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_error(ndr, NDR_ERR_STRING, "BAD DNS NAME component, too many pointers");
}

} // namespace

enum ndr_err_code ndr_pull_dns_string(struct ndr_pull *ndr, int ndr_flags, const char **s) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	struct name_cursor c = {ndr->offset, UINT32_MAX, ndr->offset, 0};
	// a dotted name takes at most as many bytes as its wire form
	char text[max_wire_name + 1];
	size_t used = 0;
	int labels = 0;
	for (labels = 0; labels < max_labels; labels++) {
		const uint8_t *label = nullptr;
		uint8_t len = 0;
		NDR_CHECK(pull_component(ndr, &c, &label, &len));
		if (label == nullptr) {
			break;
		}
		// a label is cut at its first zero byte, as a C string would be
		const void *nul = memchr(label, 0, len);
		size_t n = nul != nullptr ? (size_t)((const uint8_t *)nul - label) : len;
		if (labels > 0) {
			text[used++] = '.';
		}
		memcpy(text + used, label, n);
		used += n;
	}
	if (labels == max_labels) {
		return ndr_pull_error(ndr, NDR_ERR_STRING, "BAD DNS NAME too many components");
	}
	// names met through compression pointers are copied again each time
	KORVI_BOUND(used < sizeof(text));
	NDR_PULL_CHARGE(ndr, used + 1);
	char *name = hpool_strndup(ndr->current_mem_ctx, text, used);
	if (name == nullptr) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to pull dns name");
	}
	*s = name;
	ndr->offset = c.end_mark;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_dns_string(struct ndr_push *ndr, int ndr_flags, const char *s) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	if (s != nullptr && strcmp(s, ".") == 0) {
		s = ""; // the root
	}
	bool compress = !(ndr->flags & NDR_FLAG_NO_COMPRESSION);
	uint32_t wire_len = 1;
	// The keys the later names of this push are compared with are a copy:
	// the caller's text may change or go before the push ends. One copy of
	// the name holds the keys of all its suffixes.
	const char *name = s;
	char *keys = nullptr;
	while (s != nullptr && *s != '\0') {
		uint32_t offset = 0;
		if (compress && ndr_token_retrieve_cmp_fn(&ndr->dns_string_list, s, &offset, dns_string_cmp, false) ==
		                        NDR_ERR_SUCCESS) {
			if (offset > 0x3FFF) {
				return ndr_push_error(ndr, NDR_ERR_STRING,
				                      "offset for dns string label pointer %u[%08X] > 0x00003FFF",
				                      offset, offset);
			}
			uint8_t b[2] = {(uint8_t)(0xC0 | (offset >> 8)), (uint8_t)(offset & 0xFF)};
			return ndr_push_bytes(ndr, b, 2);
		}
		const char *dot = strchr(s, '.');
		size_t complen = dot != nullptr ? (size_t)(dot - s) : strlen(s);
		if (complen > max_label) {
			return ndr_push_error(ndr, NDR_ERR_STRING, "component length %zu[%08zX] > 0x0000003F",
			                      complen, complen);
		}
		// a zero length byte inside a name would end it early on the wire
		if (complen == 0) {
			return ndr_push_error(ndr, NDR_ERR_STRING, "empty label in dns name");
		}
		wire_len += (uint32_t)complen + 1;
		if (wire_len > max_wire_name) {
			return ndr_push_error(ndr, NDR_ERR_STRING, "dns name longer than %u bytes", max_wire_name);
		}
		if (compress) {
			if (keys == nullptr) {
				keys = hpool_strdup(ndr, name);
				if (keys == nullptr) {
					return ndr_push_error(ndr, NDR_ERR_ALLOC, "no memory for a dns name label");
				}
			}
			NDR_CHECK(ndr_token_store(ndr, &ndr->dns_string_list, keys + (s - name), ndr->offset));
		}
		NDR_CHECK(ndr_push_uint8(ndr, NDR_SCALARS, (uint8_t)complen));
		NDR_CHECK(ndr_push_bytes(ndr, (const uint8_t *)s, (uint32_t)complen));
		s += complen;
		if (*s == '.') {
			s++;
		}
	}
	return ndr_push_uint8(ndr, NDR_SCALARS, 0);
}

void ndr_print_dns_string(struct ndr_print *ndr, const char *name, const char *s) noexcept
{
	ndr_print_string(ndr, name, s);
}

namespace {

// Record types whose data the rdata union parses; the data of any other
// type travels as the unexpected blob.
bool rdata_has_arm(uint32_t rr_type)
{
	switch (rr_type) {
	case DNS_QTYPE_A:
	case DNS_QTYPE_NS:
	case DNS_QTYPE_CNAME:
	case DNS_QTYPE_SOA:
	case DNS_QTYPE_PTR:
	case DNS_QTYPE_HINFO:
	case DNS_QTYPE_MX:
	case DNS_QTYPE_TXT:
	case DNS_QTYPE_RP:
	case DNS_QTYPE_AAAA:
	case DNS_QTYPE_SRV:
	case DNS_QTYPE_OPT:
	case DNS_QTYPE_TKEY:
	case DNS_QTYPE_TSIG:
		return true;
	default:
		return false;
	}
}

enum ndr_err_code push_res_rec_scalars(struct ndr_push *ndr, const struct dns_res_rec *r)
{
	NDR_CHECK(ndr_push_align(ndr, 4));
	uint32_t name_flags = ndr->flags;
	if (r->rr_type == DNS_QTYPE_TKEY || r->rr_type == DNS_QTYPE_TSIG) {
		ndr_set_flags(&ndr->flags, NDR_FLAG_NO_COMPRESSION);
	}
	NDR_CHECK(ndr_push_dns_string(ndr, NDR_SCALARS, r->name));
	ndr->flags = name_flags;
	NDR_CHECK(ndr_push_dns_qtype(ndr, NDR_SCALARS, r->rr_type));
	NDR_CHECK(ndr_push_dns_qclass(ndr, NDR_SCALARS, r->rr_class));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->ttl));
	uint32_t length_offset = ndr->offset;
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, 0));
	uint32_t start = ndr->offset;
	if (r->length != 0) {
		if (rdata_has_arm(r->rr_type)) {
			NDR_CHECK(ndr_push_set_switch_value(ndr, &r->rdata, r->rr_type));
			NDR_CHECK(ndr_push_dns_rdata(ndr, NDR_SCALARS, &r->rdata));
		}
		// Parsed data and raw bytes together would be two answers for one
		// record; a caller that means the raw bytes clears length.
		if (r->unexpected.length > 0) {
			return ndr_push_error(ndr, NDR_ERR_LENGTH, "Invalid...Unexpected blob length is too large");
		}
	}
	if (r->unexpected.length > UINT16_MAX) {
		return ndr_push_error(ndr, NDR_ERR_LENGTH, "Unexpected blob length is too large");
	}
	NDR_CHECK(ndr_push_bytes(ndr, r->unexpected.data, (uint32_t)r->unexpected.length));
	NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	uint32_t rdlength = ndr->offset - start;
	if (rdlength > UINT16_MAX) {
		// a longer record would make its length field lie about the message
		return ndr_push_error(ndr, NDR_ERR_LENGTH, "record data of %u bytes does not fit RDLENGTH", rdlength);
	}
	uint32_t end = ndr->offset;
	ndr->offset = length_offset;
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)rdlength));
	ndr->offset = end;
	return NDR_ERR_SUCCESS;
}

// The arm of the record type, as ndr_pull_dns_rdata reads it (the record is
// already unaligned), without a switch token per record: a large answer
// would otherwise pay an allocation for each of its records.
enum ndr_err_code pull_rdata(struct ndr_pull *ndr, uint32_t rr_type, union dns_rdata *d)
{
	switch (rr_type) {
	case DNS_QTYPE_A:
		return ndr_pull_ipv4address(ndr, NDR_SCALARS, &d->ipv4_record);
	case DNS_QTYPE_NS:
		return ndr_pull_dns_string(ndr, NDR_SCALARS, &d->ns_record);
	case DNS_QTYPE_CNAME:
		return ndr_pull_dns_string(ndr, NDR_SCALARS, &d->cname_record);
	case DNS_QTYPE_SOA:
		return ndr_pull_dns_soa_record(ndr, NDR_SCALARS, &d->soa_record);
	case DNS_QTYPE_PTR:
		return ndr_pull_dns_string(ndr, NDR_SCALARS, &d->ptr_record);
	case DNS_QTYPE_HINFO:
		return ndr_pull_dnsp_hinfo(ndr, NDR_SCALARS, &d->hinfo_record);
	case DNS_QTYPE_MX:
		return ndr_pull_dns_mx_record(ndr, NDR_SCALARS, &d->mx_record);
	case DNS_QTYPE_TXT:
		return ndr_pull_dns_txt_record(ndr, NDR_SCALARS, &d->txt_record);
	case DNS_QTYPE_RP:
		return ndr_pull_dns_rp_record(ndr, NDR_SCALARS, &d->rp_record);
	case DNS_QTYPE_AAAA:
		return ndr_pull_dns_ipv6address(ndr, NDR_SCALARS, &d->ipv6_record);
	case DNS_QTYPE_SRV:
		return ndr_pull_dns_srv_record(ndr, NDR_SCALARS, &d->srv_record);
	case DNS_QTYPE_OPT:
		return ndr_pull_dns_opt_record(ndr, NDR_SCALARS, &d->opt_record);
	case DNS_QTYPE_TKEY:
		return ndr_pull_dns_tkey_record(ndr, NDR_SCALARS, &d->tkey_record);
	case DNS_QTYPE_TSIG:
		return ndr_pull_dns_tsig_record(ndr, NDR_SCALARS, &d->tsig_record);
	default:
		return NDR_ERR_SUCCESS;
	}
}

enum ndr_err_code pull_res_rec_scalars(struct ndr_pull *ndr, struct dns_res_rec *r)
{
	NDR_CHECK(ndr_pull_align(ndr, 4));
	NDR_CHECK(ndr_pull_dns_string(ndr, NDR_SCALARS, &r->name));
	NDR_CHECK(ndr_pull_dns_qtype(ndr, NDR_SCALARS, &r->rr_type));
	NDR_CHECK(ndr_pull_dns_qclass(ndr, NDR_SCALARS, &r->rr_class));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->ttl));
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->length));
	uint32_t start = ndr->offset;
	if (r->length > 0) {
		NDR_PULL_NEED_BYTES(ndr, r->length);
		// only the TXT arm reads the data length; it takes the token
		if (r->rr_type == DNS_QTYPE_TXT) {
			NDR_CHECK(ndr_token_store(ndr, &ndr->array_size_list, &r->rdata, r->length));
		}
		NDR_CHECK(pull_rdata(ndr, r->rr_type, &r->rdata));
	} else {
		memset(&r->rdata, 0, sizeof(r->rdata));
	}
	uint32_t consumed = ndr->offset - start;
	if (consumed > r->length) {
		return ndr_pull_error(ndr, NDR_ERR_LENGTH, "TODO");
	}
	r->unexpected = data_blob_null;
	uint32_t rest = r->length - consumed;
	if (rest > 0) {
		NDR_PULL_NEED_BYTES(ndr, rest);
		r->unexpected =
		        data_blob_hpool_named(ndr->current_mem_ctx, ndr->data + ndr->offset, rest, "dns unexpected");
		if (r->unexpected.data == nullptr) {
			return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to allocate a data blob");
		}
		ndr->offset += rest;
	}
	return ndr_pull_trailer_align(ndr, 4);
}

} // namespace

enum ndr_err_code ndr_push_dns_res_rec(struct ndr_push *ndr, int ndr_flags, const struct dns_res_rec *r) noexcept
{
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN | NDR_FLAG_PRINT_ARRAY_HEX);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(push_res_rec_scalars(ndr, r));
	}
	// no arm of the record data has pointees: the buffers phase has nothing to do
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_dns_res_rec(struct ndr_pull *ndr, int ndr_flags, struct dns_res_rec *r) noexcept
{
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN | NDR_FLAG_PRINT_ARRAY_HEX);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(pull_res_rec_scalars(ndr, r));
	}
	// no arm of the record data has pointees: the buffers phase has nothing to do
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_dns_txt_record(struct ndr_pull *ndr, int ndr_flags, struct dns_txt_record *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t saved_size = ndr->data_size;
	uint32_t length = 0;
	// the record is the rdata union the resource record keyed its length by
	if (ndr_token_retrieve(&ndr->array_size_list, r, &length) == NDR_ERR_SUCCESS) {
		NDR_PULL_NEED_BYTES(ndr, length);
		ndr->data_size = ndr->offset + length;
	}
	enum ndr_err_code err = ndr_pull_align(ndr, 1);
	if (err == NDR_ERR_SUCCESS) {
		err = ndr_pull_dnsp_string_list(ndr, NDR_SCALARS, &r->txt);
	}
	if (err == NDR_ERR_SUCCESS) {
		err = ndr_pull_trailer_align(ndr, 1);
	}
	ndr->data_size = saved_size;
	return err;
}
