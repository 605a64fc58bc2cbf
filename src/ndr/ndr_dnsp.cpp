// Hand-written names and strings of stored DNS records and record data:
//
//   dnsp_name:   T (bytes after the two counts), N (labels), N x "len, bytes",
//                0, then T - (labels + 1) padding bytes
//   dnsp_string: a length byte and the bytes, no terminator
//   dnsp_string_list: strings back to back up to the end of the data
#include <korvi/ndr_dns.h>

#include <korvi/gen/ndr_dnsp.h>
#include <korvi/hpool.h>

#include <arpa/inet.h>
#include <cstring>

#include "ndr/ndr_dnsp_int.h"
#include "ndr/ndr_gen.h"

namespace {

constexpr uint32_t max_count = 255;

} // namespace

enum ndr_err_code ndr_push_dnsp_name(struct ndr_push *ndr, int ndr_flags, const char *name) noexcept
{
	(void)ndr_flags;
	// the empty name goes out as the root, "."
	const char *s = (name == nullptr || *name == '\0') ? "." : name;
	size_t len = strlen(s);
	size_t count = 0;
	for (const char *p = s; *p != '\0'; p++) {
		count += *p == '.';
	}
	size_t total = len + 1;
	if (s[len - 1] != '.') {
		count++;
		total++;
	}
	if (total > max_count || count > max_count) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "dns_name of length %zu larger than 255", total);
	}
	NDR_CHECK(ndr_push_uint8(ndr, NDR_SCALARS, (uint8_t)total));
	NDR_CHECK(ndr_push_uint8(ndr, NDR_SCALARS, (uint8_t)count));
	for (size_t i = 0; i < count; i++) {
		const char *dot = strchr(s, '.');
		size_t sublen = dot != nullptr ? (size_t)(dot - s) : strlen(s);
		KORVI_BOUND(sublen <= max_count); // a part of s, whose length was checked above
		NDR_CHECK(ndr_push_uint8(ndr, NDR_SCALARS, (uint8_t)sublen));
		NDR_CHECK(ndr_push_bytes(ndr, (const uint8_t *)s, (uint32_t)sublen));
		s += sublen + (dot != nullptr ? 1 : 0);
	}
	return ndr_push_uint8(ndr, NDR_SCALARS, 0);
}

enum ndr_err_code ndr_pull_dnsp_name(struct ndr_pull *ndr, int ndr_flags, const char **name) noexcept
{
	(void)ndr_flags;
	uint8_t total = 0, count = 0;
	NDR_CHECK(ndr_pull_uint8(ndr, NDR_SCALARS, &total));
	NDR_CHECK(ndr_pull_uint8(ndr, NDR_SCALARS, &count));
	uint32_t base = ndr->offset;
	// the text with its terminator stays below 256 bytes
	char text[max_count + 1];
	uint32_t size = 1;
	for (uint32_t i = 0; i < count; i++) {
		uint8_t sublen = 0;
		NDR_CHECK(ndr_pull_uint8(ndr, NDR_SCALARS, &sublen));
		if (size + sublen > max_count) {
			return ndr_pull_error(ndr, NDR_ERR_RANGE, "Failed to pull dnsp_name");
		}
		uint32_t at = size - 1;
		size += sublen;
		bool last = i + 1 == count;
		if (!last) {
			if (size == max_count) {
				return ndr_pull_error(ndr, NDR_ERR_RANGE, "Failed to pull dnsp_name");
			}
			size++;
		}
		NDR_CHECK(ndr_pull_bytes(ndr, (uint8_t *)text + at, sublen));
		if (!last) {
			text[at + sublen] = '.';
		}
	}
	uint8_t term = 0;
	NDR_CHECK(ndr_pull_uint8(ndr, NDR_SCALARS, &term));
	if (term != 0) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to pull dnsp_name - not NUL terminated");
	}
	// the pulls above only went forward from base
	if (ndr->offset - base > total) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to pull dnsp_name - overrun by %u bytes",
		                      ndr->offset - base - total);
	}
	NDR_CHECK(ndr_pull_advance(ndr, base + total - ndr->offset));
	NDR_PULL_CHARGE(ndr, size);
	KORVI_BOUND(size >= 1 && size <= max_count); // from 1 up, at most max_count (the loop above)
	char *s = hpool_strndup(ndr->current_mem_ctx, text, size - 1);
	if (s == nullptr) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to pull dnsp_name");
	}
	*name = s;
	return NDR_ERR_SUCCESS;
}

void ndr_print_dnsp_name(struct ndr_print *ndr, const char *name, const char *dns_name) noexcept
{
	ndr->print(ndr, "%-25s: %s", name, dns_name);
}

enum ndr_err_code ndr_push_dnsp_string(struct ndr_push *ndr, int ndr_flags, const char *string) noexcept
{
	(void)ndr_flags;
	size_t len = string != nullptr ? strlen(string) : 0;
	if (len > max_count) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "dns_name of length %zu larger than 255", len);
	}
	NDR_CHECK(ndr_push_uint8(ndr, NDR_SCALARS, (uint8_t)len));
	return ndr_push_bytes(ndr, (const uint8_t *)string, (uint32_t)len);
}

enum ndr_err_code ndr_pull_dnsp_string(struct ndr_pull *ndr, int ndr_flags, const char **string) noexcept
{
	(void)ndr_flags;
	uint8_t len = 0;
	NDR_CHECK(ndr_pull_uint8(ndr, NDR_SCALARS, &len));
	NDR_PULL_NEED_BYTES(ndr, len);
	NDR_PULL_CHARGE(ndr, (size_t)len + 1);
	char *s = (char *)hpool_zero_size(ndr->current_mem_ctx, (size_t)len + 1);
	if (s == nullptr) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to pull dnsp_string");
	}
	hpool_set_name_const(s, "dnsp_string");
	NDR_CHECK(ndr_pull_bytes(ndr, (uint8_t *)s, len));
	*string = s;
	return NDR_ERR_SUCCESS;
}

void ndr_print_dnsp_string(struct ndr_print *ndr, const char *name, const char *string) noexcept
{
	ndr->print(ndr, "%-25s: %s", name, string);
}

enum ndr_err_code ndr_push_dnsp_string_list(struct ndr_push *ndr, int ndr_flags,
                                            const struct dnsp_string_list *list) noexcept
{
	if (list->str == nullptr && list->count != 0) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array str with %u elements", (unsigned)list->count);
	}
	for (uint8_t i = 0; i < list->count; i++) {
		NDR_CHECK(ndr_push_dnsp_string(ndr, ndr_flags, list->str[i]));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_dnsp_string_list(struct ndr_pull *ndr, int ndr_flags, struct dnsp_string_list *list) noexcept
{
	list->count = 0;
	list->str = hpool_array(ndr->current_mem_ctx, const char *, 0);
	if (list->str == nullptr) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to pull dnsp_string_list");
	}
	uint32_t capacity = 0;
	while (ndr->offset < ndr->data_size) {
		// the count is 8 bits wide: a 256th string cannot be counted
		if (list->count == max_count) {
			return ndr_pull_error(ndr, NDR_ERR_RANGE, "dnsp_string_list of more than %u strings",
			                      max_count);
		}
		if (list->count == capacity) {
			uint32_t grown = capacity == 0 ? 4 : capacity * 2;
			NDR_PULL_CHARGE(ndr, (uint64_t)(grown - capacity) * sizeof(const char *));
			capacity = grown;
			const char **n = hpool_realloc_array(ndr->current_mem_ctx, list->str, const char *, capacity);
			if (n == nullptr) {
				return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to pull dnsp_string_list");
			}
			list->str = n;
		}
		list->str[list->count] = nullptr;
		NDR_CHECK(ndr_pull_dnsp_string(ndr, ndr_flags, &list->str[list->count]));
		list->count++;
	}
	return NDR_ERR_SUCCESS;
}

void ndr_print_dnsp_string_list(struct ndr_print *ndr, const char *name, const struct dnsp_string_list *list) noexcept
{
	ndr->no_newline = true;
	for (uint32_t i = 0; i < ndr->depth; i++) {
		ndr->print(ndr, "    ");
	}
	ndr->print(ndr, "%-25s:", name);
	if (list->str == nullptr && list->count != 0) {
		ndr->print(ndr, " ARRAY(%d) : NULL", (int)list->count);
	}
	for (uint8_t i = 0; list->str != nullptr && i < list->count; i++) {
		ndr->print(ndr, " \"%s\"", list->str[i]);
	}
	ndr->print(ndr, "\n");
	ndr->no_newline = false;
}

enum ndr_err_code ndr_dnsp_string_list_copy(HPOOL_CTX *mem_ctx, const struct dnsp_string_list *src,
                                            struct dnsp_string_list *dst) noexcept
{
	dst->count = 0;
	if (src->str == nullptr && src->count != 0) {
		dst->str = nullptr;
		return NDR_ERR_INVALID_POINTER;
	}
	dst->str = hpool_zero_array(mem_ctx, const char *, src->count);
	if (dst->str == nullptr) {
		return NDR_ERR_ALLOC;
	}
	for (uint8_t i = 0; i < src->count; i++) {
		dst->str[i] = hpool_strdup(dst->str, src->str[i]);
		if (dst->str[i] == nullptr) {
			hpool_free(dst->str);
			dst->str = nullptr;
			return NDR_ERR_ALLOC;
		}
	}
	dst->count = src->count;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_dns_ipv6address(struct ndr_push *ndr, int ndr_flags, const char *address) noexcept
{
	uint8_t addr[16];
	if (address == nullptr || inet_pton(AF_INET6, address, addr) != 1) {
		return ndr_push_error(ndr, NDR_ERR_IPV6ADDRESS, "Invalid IPv6 address: '%s'", address ? address : "");
	}
	return ndr_push_array_uint8(ndr, ndr_flags, addr, 16);
}

enum ndr_err_code ndr_pull_dns_ipv6address(struct ndr_pull *ndr, int ndr_flags, const char **address) noexcept
{
	return ndr_pull_ipv6address(ndr, ndr_flags, address);
}

void ndr_print_dns_ipv6address(struct ndr_print *ndr, const char *name, const char *address) noexcept
{
	ndr_print_ipv6address(ndr, name, address);
}

enum ndr_err_code ndr_push_dnsp_DnssrvRpcRecord(struct ndr_push *ndr, int ndr_flags,
                                                const struct dnsp_DnssrvRpcRecord *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_push_align(ndr, 4));
	uint32_t length_offset = ndr->offset;
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, 0));
	NDR_CHECK(ndr_push_dns_record_type(ndr, NDR_SCALARS, r->wType));
	NDR_CHECK(ndr_push_uint8(ndr, NDR_SCALARS, 5));
	NDR_CHECK(ndr_push_dns_record_rank(ndr, NDR_SCALARS, r->rank));
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->flags));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->dwSerial));
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_BIGENDIAN);
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->dwTtlSeconds));
	ndr->flags = saved;
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->dwReserved));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->dwTimeStamp));
	NDR_CHECK(ndr_push_set_switch_value(ndr, &r->data, r->wType));
	uint32_t start = ndr->offset;
	NDR_CHECK(ndr_push_dnsRecordData(ndr, NDR_SCALARS, &r->data));
	uint32_t length = ndr->offset - start;
	if (length > UINT16_MAX) {
		return ndr_push_error(ndr, NDR_ERR_LENGTH, "record data of %u bytes does not fit wDataLength", length);
	}
	uint32_t end = ndr->offset;
	ndr->offset = length_offset;
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)length));
	ndr->offset = end;
	return ndr_push_trailer_align(ndr, 4);
}

namespace {

// Property ids with an arm; any other id is stored without data.
bool property_has_arm(uint32_t id)
{
	switch (id) {
	case DSPROPERTY_ZONE_TYPE:
	case DSPROPERTY_ZONE_ALLOW_UPDATE:
	case DSPROPERTY_ZONE_SECURE_TIME:
	case DSPROPERTY_ZONE_NOREFRESH_INTERVAL:
	case DSPROPERTY_ZONE_SCAVENGING_SERVERS:
	case DSPROPERTY_ZONE_AGING_ENABLED_TIME:
	case DSPROPERTY_ZONE_REFRESH_INTERVAL:
	case DSPROPERTY_ZONE_AGING_STATE:
	case DSPROPERTY_ZONE_DELETED_FROM_HOSTNAME:
	case DSPROPERTY_ZONE_MASTER_SERVERS:
	case DSPROPERTY_ZONE_AUTO_NS_SERVERS:
	case DSPROPERTY_ZONE_DCPROMO_CONVERT:
	case DSPROPERTY_ZONE_SCAVENGING_SERVERS_DA:
	case DSPROPERTY_ZONE_MASTER_SERVERS_DA:
	case DSPROPERTY_ZONE_NS_SERVERS_DA:
	case DSPROPERTY_ZONE_NODE_DBFLAGS:
		return true;
	default:
		return false;
	}
}

enum ndr_err_code push_property(struct ndr_push *ndr, int ndr_flags, const struct dnsp_DnsProperty *r)
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	// Every arm writes at least one byte, so the level follows from the id.
	// The data's size is measured on a scratch push; when that fails for an
	// arm that exists, the push fails rather than storing a length of 0.
	uint32_t level = property_has_arm(r->id) ? r->id : DSPROPERTY_ZONE_EMPTY;
	if (ndr_flags & NDR_SCALARS) {
		uint32_t size = 0;
		if (level != DSPROPERTY_ZONE_EMPTY) {
			size_t measured = ndr_size_dnsPropertyData(&r->data, level, (int)ndr->flags);
			if (measured == 0) {
				// the real error of the arm, if it has one
				struct dnsp_DnsProperty copy = *r;
				NDR_CHECK(ndr_push_set_switch_value(ndr, &copy.data, level));
				NDR_CHECK(ndr_push_dnsPropertyData(ndr, NDR_SCALARS | NDR_BUFFERS, &copy.data));
				return ndr_push_error(ndr, NDR_ERR_ALLOC, "Failed to measure dnsPropertyData");
			}
			if (!korvi::narrow_to(measured, &size)) {
				return ndr_push_error(ndr, NDR_ERR_LENGTH, "dnsPropertyData too large");
			}
		}
		NDR_CHECK(ndr_push_align(ndr, 5));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, size));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->namelength));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 0));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 1));
		NDR_CHECK(ndr_push_dns_property_id(ndr, NDR_SCALARS, r->id));
		NDR_CHECK(ndr_push_set_switch_value(ndr, &r->data, level));
		NDR_CHECK(ndr_push_dnsPropertyData(ndr, NDR_SCALARS, &r->data));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->name));
		NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	}
	if (ndr_flags & NDR_BUFFERS) {
		NDR_CHECK(ndr_push_set_switch_value(ndr, &r->data, level));
		NDR_CHECK(ndr_push_dnsPropertyData(ndr, NDR_BUFFERS, &r->data));
	}
	return NDR_ERR_SUCCESS;
}

} // namespace

enum ndr_err_code ndr_push_dnsp_DnsProperty(struct ndr_push *ndr, int ndr_flags,
                                            const struct dnsp_DnsProperty *r) noexcept
{
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
	NDR_CHECK(push_property(ndr, ndr_flags, r));
	ndr->flags = saved;
	return NDR_ERR_SUCCESS;
}
