// Hand-written pieces of the DNS server management records:
//
//   DNS_RPC_NAME:          a length byte and the bytes, no terminator; push
//                          refuses a name its 8-bit count cannot hold
//   DNS_RPC_RECORD(_BUF):  the 24-byte header, then the data of its type;
//                          the data length is measured as the data is written
//   DNS_RPC_RECORD_STRING: names back to back up to the end of the data
//   DNS_RPC_RECORDS_ARRAY: nodes, each padded to 4, up to the end of the data
#include <korvi/gen/ndr_dnsserver.h>
#include <korvi/hpool.h>

#include <cstring>

#include "ndr/ndr_dnsserver_int.h"
#include "ndr/ndr_gen.h"

namespace {

constexpr uint32_t max_names = 255;

// Makes room for one more element of *arr, doubling the capacity, so a pull
// of n elements costs O(n) copies.
template <typename T>
bool grow(struct ndr_pull *ndr, T **arr, uint32_t count, uint32_t *capacity) noexcept
{
	if (count < *capacity) {
		return true;
	}
	uint32_t n = *capacity == 0 ? 4 : *capacity * 2;
	if (korvi::ndr::pull_charge(ndr, (uint64_t)(n - *capacity) * sizeof(T), __location__) != NDR_ERR_SUCCESS) {
		return false;
	}
	T *p = hpool_realloc_array(ndr->current_mem_ctx, *arr, T, n);
	if (p == nullptr) {
		return false;
	}
	memset(p + count, 0, sizeof(T) * (n - count));
	*arr = p;
	*capacity = n;
	return true;
}

} // namespace

enum ndr_err_code ndr_push_DNS_RPC_NAME(struct ndr_push *ndr, int ndr_flags, const struct DNS_RPC_NAME *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		const char *s = r->str != nullptr ? r->str : "";
		size_t len = strlen(s);
		NDR_CHECK(ndr_push_align(ndr, 1));
		if (len > 255) {
			return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "DNS_RPC_NAME of length %zu larger than 255", len);
		}
		NDR_CHECK(ndr_push_uint8(ndr, NDR_SCALARS, (uint8_t)len));
		NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, s, (uint32_t)len, 1, CHARSET_UNIX));
		NDR_CHECK(ndr_push_trailer_align(ndr, 1));
	}
	return NDR_ERR_SUCCESS;
}

// A counted name with a NUL inside would come out shorter than its count
// and could not be sent back as it came: it is refused.
enum ndr_err_code ndr_pull_DNS_RPC_NAME(struct ndr_pull *ndr, int ndr_flags, struct DNS_RPC_NAME *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_pull_align(ndr, 1));
		NDR_CHECK(ndr_pull_uint8(ndr, NDR_SCALARS, &r->len));
		if (ndr->data_size - ndr->offset < r->len) {
			return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "DNS_RPC_NAME of length %u past the end", r->len);
		}
		if (memchr(ndr->data + ndr->offset, 0, r->len) != nullptr) {
			return ndr_pull_error(ndr, NDR_ERR_STRING, "DNS_RPC_NAME with a NUL inside");
		}
		NDR_CHECK(ndr_pull_charset(ndr, NDR_SCALARS, &r->str, (uint32_t)(r->len), 1, CHARSET_UNIX));
		NDR_CHECK(ndr_pull_trailer_align(ndr, 1));
	}
	return NDR_ERR_SUCCESS;
}

namespace {

// The record's header and data; *n gets the data length it wrote.
enum ndr_err_code push_record(struct ndr_push *ndr, const struct DNS_RPC_RECORD *r, uint32_t *n) noexcept
{
	NDR_CHECK(ndr_push_align(ndr, 4));
	uint32_t length_at = ndr->offset;
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, 0));
	NDR_CHECK(ndr_push_dns_record_type(ndr, NDR_SCALARS, r->wType));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->dwFlags));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->dwSerial));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->dwTtlSeconds));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->dwTimeStamp));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->dwReserved));
	// the data is packed (its union sets NDR_FLAG_NOALIGN), so writing it
	// here gives the bytes a header-less sub-context would hold
	uint32_t data_at = ndr->offset;
	NDR_CHECK(ndr_push_set_switch_value(ndr, &r->data, r->wType));
	NDR_CHECK(ndr_push_DNS_RPC_DATA(ndr, NDR_SCALARS, &r->data));
	uint32_t len = ndr->offset - data_at;
	*n = len;
	if (len > 0xFFFF) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "DNS_RPC_RECORD data of %u bytes larger than 65535", len);
	}
	uint32_t end = ndr->offset;
	ndr->offset = length_at;
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)len));
	ndr->offset = end;
	return ndr_push_trailer_align(ndr, 4);
}

} // namespace

enum ndr_err_code ndr_push_DNS_RPC_RECORD(struct ndr_push *ndr, int ndr_flags, const struct DNS_RPC_RECORD *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		uint32_t n;
		NDR_CHECK(push_record(ndr, r, &n));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_DNS_RPC_RECORD_BUF(struct ndr_push *ndr, int ndr_flags,
                                              const struct DNS_RPC_RECORD_BUF *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 5));
		uint32_t length_at = ndr->offset;
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, 0));
		uint32_t n;
		NDR_CHECK(push_record(ndr, &r->rec, &n));
		uint32_t end = ndr->offset;
		ndr->offset = length_at;
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, n));
		ndr->offset = end;
		NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_DNS_RPC_RECORD_STRING(struct ndr_push *ndr, int ndr_flags,
                                                 const struct DNS_RPC_RECORD_STRING *r) noexcept
{
	if (r->str == nullptr && r->count != 0) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array str with %u elements", (unsigned)r->count);
	}
	for (uint32_t i = 0; i < r->count; i++) {
		NDR_CHECK(ndr_push_DNS_RPC_NAME(ndr, ndr_flags, &r->str[i]));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_DNS_RPC_RECORD_STRING(struct ndr_pull *ndr, int ndr_flags,
                                                 struct DNS_RPC_RECORD_STRING *r) noexcept
{
	r->count = 0;
	r->str = hpool_array(ndr->current_mem_ctx, struct DNS_RPC_NAME, 0);
	if (r->str == nullptr) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to pull DNS_RPC_RECORD_STRING");
	}
	uint32_t capacity = 0;
	while (ndr->offset < ndr->data_size) {
		// the count is 8 bits wide: a 256th name cannot be counted
		if (r->count == max_names) {
			return ndr_pull_error(ndr, NDR_ERR_RANGE, "DNS_RPC_RECORD_STRING of more than %u names",
			                      max_names);
		}
		if (!grow(ndr, &r->str, r->count, &capacity)) {
			return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to pull DNS_RPC_RECORD_STRING");
		}
		NDR_CHECK(ndr_pull_DNS_RPC_NAME(ndr, ndr_flags, &r->str[r->count]));
		r->count++;
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_DNS_RPC_RECORDS_ARRAY(struct ndr_push *ndr, int ndr_flags,
                                                 const struct DNS_RPC_RECORDS_ARRAY *r) noexcept
{
	if (r->rec == nullptr && r->count != 0) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array rec with %u elements", (unsigned)r->count);
	}
	for (uint32_t i = 0; i < r->count; i++) {
		NDR_CHECK(ndr_push_DNS_RPC_RECORDS(ndr, ndr_flags, &r->rec[i]));
		NDR_CHECK(ndr_push_align(ndr, 4));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_DNS_RPC_RECORDS_ARRAY(struct ndr_pull *ndr, int ndr_flags,
                                                 struct DNS_RPC_RECORDS_ARRAY *r) noexcept
{
	r->count = 0;
	r->rec = hpool_array(ndr->current_mem_ctx, struct DNS_RPC_RECORDS, 0);
	if (r->rec == nullptr) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to pull DNS_RPC_RECORDS_ARRAY");
	}
	uint32_t capacity = 0;
	while (ndr->offset < ndr->data_size) {
		if (!grow(ndr, &r->rec, r->count, &capacity)) {
			return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to pull DNS_RPC_RECORDS_ARRAY");
		}
		NDR_CHECK(ndr_pull_DNS_RPC_RECORDS(ndr, ndr_flags, &r->rec[r->count]));
		NDR_CHECK(ndr_pull_align(ndr, 4));
		r->count++;
	}
	return NDR_ERR_SUCCESS;
}
