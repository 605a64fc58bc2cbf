// Leaf routines: integers of every width and their NDR64 forms, status
// codes, times, ids, addresses, blobs, raw bytes and referent ids.
#include "ndr/ndr_gen.h"
#include "os/alias.h"

#include <korvi/data_blob.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include "os/narrow.h"
#include "os/wrap.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_PARSE

using namespace korvi::ndr;

namespace {

// Scalars are written byte by byte in the context's byte order, so any
// buffer address works.
enum ndr_err_code push_raw(struct ndr_push *ndr, unsigned width, uint64_t v)
{
	NDR_CHECK(ndr_push_expand(ndr, width));
	KORVI_ASSERT((uint64_t)ndr->offset + width <= ndr->alloc_size);
	uint8_t *p = ndr->data + ndr->offset;
	if (is_bigendian(ndr->flags)) {
		for (unsigned i = 0; i < width; i++) {
			p[i] = korvi::low_bits<uint8_t>(v >> (8 * (width - 1 - i)));
		}
	} else {
		for (unsigned i = 0; i < width; i++) {
			p[i] = korvi::low_bits<uint8_t>(v >> (8 * i));
		}
	}
	ndr->offset += width;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_raw(struct ndr_pull *ndr, unsigned width, uint64_t *v, const char *location)
{
	NDR_CHECK(pull_need_bytes(ndr, width, location));
	const uint8_t *p = ndr->data + ndr->offset;
	uint64_t r = 0;
	if (is_bigendian(ndr->flags)) {
		for (unsigned i = 0; i < width; i++) {
			r = (r << 8) | p[i];
		}
	} else {
		for (unsigned i = width; i > 0; i--) {
			r = (r << 8) | p[i - 1];
		}
	}
	ndr->offset += width;
	*v = r;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code push_aligned(struct ndr_push *ndr, int ndr_flags, unsigned width, uint64_t v)
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	NDR_CHECK(ndr_push_align(ndr, width));
	return push_raw(ndr, width, v);
}

enum ndr_err_code pull_aligned(struct ndr_pull *ndr, int ndr_flags, unsigned width, uint64_t *v, const char *location)
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	NDR_CHECK(ndr_pull_align(ndr, width));
	return pull_raw(ndr, width, v, location);
}

} // namespace

enum ndr_err_code ndr_push_int8(struct ndr_push *ndr, int ndr_flags, int8_t v) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	return push_raw(ndr, 1, (uint8_t)v);
}

enum ndr_err_code ndr_pull_int8(struct ndr_pull *ndr, int ndr_flags, int8_t *v) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	uint64_t r;
	NDR_CHECK(pull_raw(ndr, 1, &r, __location__));
	KORVI_BOUND(r <= UINT8_MAX); // one byte read
	*v = (int8_t)(uint8_t)r;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_uint8(struct ndr_push *ndr, int ndr_flags, uint8_t v) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	return push_raw(ndr, 1, v);
}

enum ndr_err_code ndr_pull_uint8(struct ndr_pull *ndr, int ndr_flags, uint8_t *v) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	uint64_t r;
	NDR_CHECK(pull_raw(ndr, 1, &r, __location__));
	KORVI_BOUND(r <= UINT8_MAX); // one byte read
	*v = (uint8_t)r;
	return NDR_ERR_SUCCESS;
}

// Integers of 2 and 4 bytes: aligned to their width, in the context's byte
// order, signed ones through their unsigned twin.
#define NDR_ALIGNED_INT(NAME, T, U, W)                                                        \
	enum ndr_err_code ndr_push_##NAME(struct ndr_push *ndr, int ndr_flags, T v) noexcept  \
	{                                                                                     \
		return push_aligned(ndr, ndr_flags, W, (U)v);                                 \
	}                                                                                     \
	enum ndr_err_code ndr_pull_##NAME(struct ndr_pull *ndr, int ndr_flags, T *v) noexcept \
	{                                                                                     \
		uint64_t r = 0; /* gcc -O3 cannot see that a failed pull returns */           \
		NDR_CHECK(pull_aligned(ndr, ndr_flags, W, &r, __location__));                 \
		U u = 0;                                                                      \
		if (!korvi::narrow_to(r, &u)) {                                               \
			return ndr_pull_error(ndr, NDR_ERR_RANGE, "%s", __location__);        \
		}                                                                             \
		*v = (T)u;                                                                    \
		return NDR_ERR_SUCCESS;                                                       \
	}

NDR_ALIGNED_INT(int16, int16_t, uint16_t, 2)
NDR_ALIGNED_INT(uint16, uint16_t, uint16_t, 2)
NDR_ALIGNED_INT(int32, int32_t, uint32_t, 4)
NDR_ALIGNED_INT(uint32, uint32_t, uint32_t, 4)

enum ndr_err_code ndr_push_uint1632(struct ndr_push *ndr, int ndr_flags, uint16_t v) noexcept
{
	if (ndr->flags & NDR_FLAG_NDR64) {
		return ndr_push_uint32(ndr, ndr_flags, v);
	}
	return ndr_push_uint16(ndr, ndr_flags, v);
}

enum ndr_err_code ndr_pull_uint1632(struct ndr_pull *ndr, int ndr_flags, uint16_t *v) noexcept
{
	if (!(ndr->flags & NDR_FLAG_NDR64)) {
		return ndr_pull_uint16(ndr, ndr_flags, v);
	}
	uint32_t v32 = 0;
	NDR_CHECK(ndr_pull_uint32(ndr, ndr_flags, &v32));
	// the low half is stored even when the pull fails on the high one
	*v = korvi::low_bits<uint16_t>(v32);
	if (v32 & 0xFFFF0000u) {
		DEBUG(0, ("%s: non-zero upper 16 bits 0x%08x\n", __location__, v32));
		return NDR_ERR_NDR64;
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_hyper(struct ndr_push *ndr, int ndr_flags, uint64_t v) noexcept
{
	(void)ndr_flags;
	NDR_CHECK(ndr_push_align(ndr, 8));
	if (is_bigendian(ndr->flags)) {
		return ndr_push_udlongr(ndr, NDR_SCALARS, v);
	}
	return ndr_push_udlong(ndr, NDR_SCALARS, v);
}

enum ndr_err_code ndr_pull_hyper(struct ndr_pull *ndr, int ndr_flags, uint64_t *v) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	NDR_CHECK(ndr_pull_align(ndr, 8));
	if (is_bigendian(ndr->flags)) {
		return ndr_pull_udlongr(ndr, ndr_flags, v);
	}
	return ndr_pull_udlong(ndr, ndr_flags, v);
}

enum ndr_err_code ndr_push_uint3264(struct ndr_push *ndr, int ndr_flags, uint32_t v) noexcept
{
	if (ndr->flags & NDR_FLAG_NDR64) {
		return ndr_push_hyper(ndr, ndr_flags, v);
	}
	return ndr_push_uint32(ndr, ndr_flags, v);
}

enum ndr_err_code ndr_pull_uint3264(struct ndr_pull *ndr, int ndr_flags, uint32_t *v) noexcept
{
	if (!(ndr->flags & NDR_FLAG_NDR64)) {
		return ndr_pull_uint32(ndr, ndr_flags, v);
	}
	uint64_t v64 = 0;
	NDR_CHECK(ndr_pull_hyper(ndr, ndr_flags, &v64));
	// the low half is stored even when the pull fails on the high one
	*v = korvi::low_bits<uint32_t>(v64);
	if (v64 >> 32) {
		DEBUG(0, ("%s: non-zero upper 32 bits 0x%016llx\n", __location__, (unsigned long long)v64));
		return ndr_pull_error(ndr, NDR_ERR_NDR64, "non-zero upper 32 bits 0x%016llx", (unsigned long long)v64);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_udlong(struct ndr_push *ndr, int ndr_flags, uint64_t v) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, korvi::low_bits<uint32_t>(v)));
	return ndr_push_uint32(ndr, NDR_SCALARS, (uint32_t)(v >> 32));
}

enum ndr_err_code ndr_pull_udlong(struct ndr_pull *ndr, int ndr_flags, uint64_t *v) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	uint32_t lo = 0, hi = 0;
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &lo));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &hi));
	*v = ((uint64_t)hi << 32) | lo;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_udlongr(struct ndr_push *ndr, int ndr_flags, uint64_t v) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, (uint32_t)(v >> 32)));
	return ndr_push_uint32(ndr, NDR_SCALARS, korvi::low_bits<uint32_t>(v));
}

enum ndr_err_code ndr_pull_udlongr(struct ndr_pull *ndr, int ndr_flags, uint64_t *v) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	uint32_t lo = 0, hi = 0;
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &hi));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &lo));
	*v = ((uint64_t)hi << 32) | lo;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_dlong(struct ndr_push *ndr, int ndr_flags, int64_t v) noexcept
{
	(void)ndr_flags;
	return ndr_push_udlong(ndr, NDR_SCALARS, (uint64_t)v);
}

enum ndr_err_code ndr_pull_dlong(struct ndr_pull *ndr, int ndr_flags, int64_t *v) noexcept
{
	uint64_t u = 0;
	NDR_CHECK(ndr_pull_udlong(ndr, ndr_flags, &u));
	*v = (int64_t)u;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_double(struct ndr_push *ndr, int ndr_flags, double v) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	NDR_CHECK(ndr_push_align(ndr, 8));
	NDR_CHECK(ndr_push_expand(ndr, 8));
	memcpy(ndr->data + ndr->offset, &v, 8);
	ndr->offset += 8;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_double(struct ndr_pull *ndr, int ndr_flags, double *v) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	NDR_CHECK(ndr_pull_align(ndr, 8));
	NDR_PULL_NEED_BYTES(ndr, 8);
	memcpy(v, ndr->data + ndr->offset, 8);
	ndr->offset += 8;
	return NDR_ERR_SUCCESS;
}

// A raw in-process pointer: the host's pointer width, aligned to 4.
enum ndr_err_code ndr_push_pointer(struct ndr_push *ndr, int ndr_flags, void *v) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	NDR_CHECK(ndr_push_align(ndr, 4));
	NDR_CHECK(ndr_push_expand(ndr, sizeof(v)));
	memcpy(ndr->data + ndr->offset, &v, sizeof(v));
	ndr->offset += sizeof(v);
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_pointer(struct ndr_pull *ndr, int ndr_flags, void **v) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	NDR_CHECK(ndr_pull_align(ndr, 4));
	NDR_PULL_NEED_BYTES(ndr, sizeof(*v));
	memcpy(v, ndr->data + ndr->offset, sizeof(*v));
	ndr->offset += sizeof(*v);
	return NDR_ERR_SUCCESS;
}

// Enums travel as the integer of their width.
#define NDR_ENUM_WIDTH(W, T)                                                                    \
	enum ndr_err_code ndr_push_enum_##W(struct ndr_push *ndr, int ndr_flags, T v) noexcept  \
	{                                                                                       \
		return ndr_push_##W(ndr, ndr_flags, v);                                         \
	}                                                                                       \
	enum ndr_err_code ndr_pull_enum_##W(struct ndr_pull *ndr, int ndr_flags, T *v) noexcept \
	{                                                                                       \
		return ndr_pull_##W(ndr, ndr_flags, v);                                         \
	}

NDR_ENUM_WIDTH(uint8, uint8_t)
NDR_ENUM_WIDTH(uint16, uint16_t)
NDR_ENUM_WIDTH(uint32, uint32_t)
NDR_ENUM_WIDTH(uint1632, uint16_t)

// Status codes travel as a uint32. The NTSTATUS push checks the element
// flags it is given; the other two write with NDR_SCALARS whatever they get.
#define NDR_STATUS_CODE(T, VALUE, MAKE, PUSH_FLAGS)                                             \
	enum ndr_err_code ndr_push_##T(struct ndr_push *ndr, int ndr_flags, T status) noexcept  \
	{                                                                                       \
		(void)ndr_flags;                                                                \
		return ndr_push_uint32(ndr, PUSH_FLAGS, VALUE(status));                         \
	}                                                                                       \
	enum ndr_err_code ndr_pull_##T(struct ndr_pull *ndr, int ndr_flags, T *status) noexcept \
	{                                                                                       \
		NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);                                           \
		uint32_t v = 0;                                                                 \
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &v));                               \
		*status = MAKE(v);                                                              \
		return NDR_ERR_SUCCESS;                                                         \
	}

NDR_STATUS_CODE(NTSTATUS, NT_STATUS_V, NT_STATUS, ndr_flags)
NDR_STATUS_CODE(WERROR, W_ERROR_V, W_ERROR, NDR_SCALARS)
NDR_STATUS_CODE(HRESULT, HRES_ERROR_V, HRES_ERROR, NDR_SCALARS)

enum ndr_err_code ndr_push_time_t(struct ndr_push *ndr, int ndr_flags, time_t t) noexcept
{
	return ndr_push_uint32(ndr, ndr_flags, korvi::low_bits<uint32_t>(t));
}

enum ndr_err_code ndr_pull_time_t(struct ndr_pull *ndr, int ndr_flags, time_t *t) noexcept
{
	uint32_t v = 0;
	NDR_CHECK(ndr_pull_uint32(ndr, ndr_flags, &v));
	*t = (time_t)v;
	return NDR_ERR_SUCCESS;
}

// NTTIME forms that are a 64-bit integer as it is.
#define NDR_NTTIME_AS(NAME, INNER)                                                                 \
	enum ndr_err_code ndr_push_##NAME(struct ndr_push *ndr, int ndr_flags, NTTIME t) noexcept  \
	{                                                                                          \
		return ndr_push_##INNER(ndr, ndr_flags, t);                                        \
	}                                                                                          \
	enum ndr_err_code ndr_pull_##NAME(struct ndr_pull *ndr, int ndr_flags, NTTIME *t) noexcept \
	{                                                                                          \
		return ndr_pull_##INNER(ndr, ndr_flags, t);                                        \
	}

NDR_NTTIME_AS(NTTIME, udlong)
NDR_NTTIME_AS(NTTIME_hyper, hyper)

enum ndr_err_code ndr_push_NTTIME_1sec(struct ndr_push *ndr, int ndr_flags, NTTIME t) noexcept
{
	return ndr_push_hyper(ndr, ndr_flags, t / 10000000);
}

enum ndr_err_code ndr_pull_NTTIME_1sec(struct ndr_pull *ndr, int ndr_flags, NTTIME *t) noexcept
{
	uint64_t v = 0;
	NDR_CHECK(ndr_pull_hyper(ndr, ndr_flags, &v));
	// seconds past what NTTIME holds turn over, as other readers take them
	*t = korvi::wrap_mul<uint64_t>(v, 10000000);
	return NDR_ERR_SUCCESS;
}

// User and group ids: a hyper holding the 32-bit id; a larger value is
// refused (the low 32 bits are stored all the same).
static uint32_t unix_id_low(uint64_t v) noexcept
{
	return (uint32_t)(v & UINT32_MAX);
}

#define NDR_UNIX_ID(T)                                                                                              \
	enum ndr_err_code ndr_push_##T(struct ndr_push *ndr, int ndr_flags, T id) noexcept                          \
	{                                                                                                           \
		return ndr_push_hyper(ndr, ndr_flags, (uint64_t)(uint32_t)id);                                      \
	}                                                                                                           \
	enum ndr_err_code ndr_pull_##T(struct ndr_pull *ndr, int ndr_flags, T *id) noexcept                         \
	{                                                                                                           \
		uint64_t v = 0;                                                                                     \
		NDR_CHECK(ndr_pull_hyper(ndr, ndr_flags, &v));                                                      \
		*id = (T)unix_id_low(v);                                                                            \
		if (v >> 32) {                                                                                      \
			DEBUG(0, ("%s: " #T " pull doesn't fit 0x%016llx\n", __location__, (unsigned long long)v)); \
			return NDR_ERR_NDR64;                                                                       \
		}                                                                                                   \
		return NDR_ERR_SUCCESS;                                                                             \
	}

NDR_UNIX_ID(uid_t)
NDR_UNIX_ID(gid_t)

// Seconds as a signed hyper, then the fraction as a uint32.
#define NDR_TIME_PAIR(T, FRACTION)                                                                      \
	enum ndr_err_code ndr_push_##T(struct ndr_push *ndr, int ndr_flags, const struct T *t) noexcept \
	{                                                                                               \
		NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);                                                   \
		NDR_CHECK(ndr_push_hyper(ndr, ndr_flags, (uint64_t)(int64_t)t->tv_sec));                \
		uint32_t fraction = 0;                                                                  \
		if (!korvi::narrow_to(t->FRACTION, &fraction)) {                                        \
			return ndr_push_error(ndr, NDR_ERR_RANGE, #T " fraction out of range");         \
		}                                                                                       \
		return ndr_push_uint32(ndr, ndr_flags, fraction);                                       \
	}                                                                                               \
	enum ndr_err_code ndr_pull_##T(struct ndr_pull *ndr, int ndr_flags, struct T *t) noexcept       \
	{                                                                                               \
		NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);                                                   \
		uint64_t secs = 0;                                                                      \
		uint32_t fraction = 0;                                                                  \
		NDR_CHECK(ndr_pull_hyper(ndr, ndr_flags, &secs));                                       \
		NDR_CHECK(ndr_pull_uint32(ndr, ndr_flags, &fraction));                                  \
		t->tv_sec = (time_t)(int64_t)secs;                                                      \
		t->FRACTION = fraction;                                                                 \
		return NDR_ERR_SUCCESS;                                                                 \
	}

NDR_TIME_PAIR(timespec, tv_nsec)
NDR_TIME_PAIR(timeval, tv_usec)

enum ndr_err_code ndr_push_ipv4address(struct ndr_push *ndr, int ndr_flags, const char *address) noexcept
{
	struct in_addr in;
	if (address == nullptr || inet_pton(AF_INET, address, &in) != 1) {
		return ndr_push_error(ndr, NDR_ERR_IPV4ADDRESS, "Invalid IPv4 address: '%s'", address ? address : "");
	}
	return ndr_push_uint32(ndr, ndr_flags, ntohl(in.s_addr));
}

enum ndr_err_code ndr_pull_ipv4address(struct ndr_pull *ndr, int ndr_flags, const char **address) noexcept
{
	uint32_t v = 0;
	NDR_CHECK(ndr_pull_uint32(ndr, ndr_flags, &v));
	struct in_addr in;
	in.s_addr = htonl(v);
	char buf[INET_ADDRSTRLEN];
	if (inet_ntop(AF_INET, &in, buf, sizeof(buf)) == nullptr) {
		return NDR_ERR_IPV4ADDRESS;
	}
	NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
	NDR_PULL_CHARGE(ndr, sizeof(buf));
	*address = hpool_strdup(ndr->current_mem_ctx, buf);
	if (*address == nullptr) {
		return NDR_ERR_ALLOC;
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_ipv6address(struct ndr_push *ndr, int ndr_flags, const char *address) noexcept
{
	// The address check accepts dotted IPv4 text only (this system has no
	// IPv6), so an IPv6 address push is refused one way or the other.
	struct in_addr in4;
	if (address == nullptr || inet_pton(AF_INET, address, &in4) != 1) {
		return ndr_push_error(ndr, NDR_ERR_IPV6ADDRESS, "Invalid IPv6 address: '%s'", address ? address : "");
	}
	uint8_t addr[16];
	if (inet_pton(AF_INET6, address, addr) != 1) {
		return NDR_ERR_IPV6ADDRESS;
	}
	return ndr_push_array_uint8(ndr, ndr_flags, addr, 16);
}

enum ndr_err_code ndr_pull_ipv6address(struct ndr_pull *ndr, int ndr_flags, const char **address) noexcept
{
	uint8_t addr[16];
	NDR_CHECK(ndr_pull_array_uint8(ndr, ndr_flags, addr, 16));
	char text[40];
	size_t pos = 0;
	for (int i = 0; i < 16; i++) {
		pos += (size_t)snprintf(text + pos, sizeof(text) - pos, "%02x", addr[i]);
		if ((i % 2) == 1 && i != 15) {
			text[pos++] = ':';
		}
	}
	text[pos] = '\0';
	NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
	NDR_PULL_CHARGE(ndr, pos + 1);
	*address = hpool_strdup(ndr->current_mem_ctx, text);
	if (*address == nullptr) {
		return NDR_ERR_ALLOC;
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_bytes(struct ndr_push *ndr, const uint8_t *data, uint32_t n) noexcept
{
	if (n == 0) {
		return NDR_ERR_SUCCESS;
	}
	// The bytes may be the buffer's own, which growing it can move: take
	// them by their place in it.
	size_t src_at = 0;
	bool inside = korvi::offset_in(ndr->data, ndr->alloc_size, data, &src_at);
	NDR_CHECK(ndr_push_expand(ndr, n));
	memmove(ndr->data + ndr->offset, inside ? ndr->data + src_at : data, n);
	ndr->offset += n;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_zero(struct ndr_push *ndr, uint32_t n) noexcept
{
	if (n == 0) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_push_expand(ndr, n));
	memset(ndr->data + ndr->offset, 0, n);
	ndr->offset += n;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_bytes(struct ndr_pull *ndr, uint8_t *data, uint32_t n) noexcept
{
	NDR_PULL_NEED_BYTES(ndr, n);
	if (n != 0) {
		memcpy(data, ndr->data + ndr->offset, n);
	}
	ndr->offset += n;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_array_uint8(struct ndr_push *ndr, int ndr_flags, const uint8_t *data, uint32_t n) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	return ndr_push_bytes(ndr, data, n);
}

enum ndr_err_code ndr_pull_array_uint8(struct ndr_pull *ndr, int ndr_flags, uint8_t *data, uint32_t n) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_bytes(ndr, data, n);
}

static uint32_t blob_pad_alignment(uint32_t flags)
{
	if (flags & NDR_FLAG_ALIGN2) {
		return 2;
	}
	if (flags & NDR_FLAG_ALIGN4) {
		return 4;
	}
	if (flags & NDR_FLAG_ALIGN8) {
		return 8;
	}
	return 0;
}

enum ndr_err_code ndr_push_DATA_BLOB(struct ndr_push *ndr, int ndr_flags, DATA_BLOB blob) noexcept
{
	(void)ndr_flags;
	if (ndr->flags & NDR_FLAG_REMAINING) {
		/* the bytes as they are */
	} else if (uint32_t a = blob_pad_alignment(ndr->flags)) {
		// the blob only stands for padding: its own bytes are ignored
		return ndr_push_zero(ndr, korvi::ndr::align_pad(ndr->offset, a));
	} else {
		if (blob.length > UINT32_MAX) {
			return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "Overflow in push_expand to %u", UINT32_MAX);
		}
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, (uint32_t)blob.length));
	}
	if (blob.length > UINT32_MAX) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "Overflow in push_expand to %u", UINT32_MAX);
	}
	return ndr_push_bytes(ndr, blob.data, (uint32_t)blob.length);
}

enum ndr_err_code ndr_pull_DATA_BLOB(struct ndr_pull *ndr, int ndr_flags, DATA_BLOB *blob) noexcept
{
	(void)ndr_flags;
	uint32_t length = 0;
	uint32_t left = ndr->offset < ndr->data_size ? ndr->data_size - ndr->offset : 0;
	if (ndr->flags & NDR_FLAG_REMAINING) {
		length = left;
	} else if (uint32_t a = blob_pad_alignment(ndr->flags)) {
		length = korvi::ndr::align_pad(ndr->offset, a);
		if (length > left) {
			length = left;
		}
	} else {
		NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &length));
	}
	NDR_PULL_NEED_BYTES(ndr, length);
	NDR_PULL_ARRAY_CHECK(ndr, length, 1, 1);
	if (length == 0) {
		*blob = data_blob_null;
		return NDR_ERR_SUCCESS;
	}
	NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
	NDR_PULL_CHARGE(ndr, length);
	*blob = data_blob_hpool(ndr->current_mem_ctx, ndr->data + ndr->offset, length);
	if (blob->data == nullptr) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to allocate %u bytes (%s)", length, __location__);
	}
	ndr->offset += length;
	return NDR_ERR_SUCCESS;
}

uint32_t ndr_size_DATA_BLOB(int ret, const DATA_BLOB *data, uint32_t flags) noexcept
{
	(void)flags;
	if (data == nullptr) {
		return (uint32_t)ret;
	}
	// a blob too long for its 32-bit length cannot be pushed (the push
	// refuses it); the size says so by being one no buffer can meet
	uint32_t length = 0;
	if (!korvi::narrow_to(data->length, &length) || length > UINT32_MAX - (uint32_t)ret) {
		return UINT32_MAX;
	}
	return (uint32_t)ret + length;
}

enum ndr_err_code ndr_push_unique_ptr(struct ndr_push *ndr, const void *p) noexcept
{
	uint32_t ptr = 0;
	if (p != nullptr) {
		// added, not or-ed: from the 0x8000th id on an or would repeat
		// the ids already given out. The ids turn over modulo 2^32 (the
		// count is the caller's to set), but never to 0, which is NULL.
		ptr = korvi::wrap_add<uint32_t>(0x20000, korvi::wrap_mul<uint32_t>(ndr->ptr_count, 4));
		if (ptr == 0) {
			return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "no unique referent id left after %u",
			                      ndr->ptr_count);
		}
		ndr->ptr_count = korvi::wrap_add<uint32_t>(ndr->ptr_count, 1);
	}
	return ndr_push_uint3264(ndr, NDR_SCALARS, ptr);
}

enum ndr_err_code ndr_push_full_ptr(struct ndr_push *ndr, const void *p) noexcept
{
	uint32_t ptr = 0;
	if (p != nullptr) {
		ptr = ndr_token_peek(&ndr->full_ptr_list, p);
		if (ptr == 0) {
			// id 0 is NULL: a count a caller set to the top has none left
			if (ndr->ptr_count == UINT32_MAX) {
				return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "no full referent id left");
			}
			ndr->ptr_count++;
			ptr = ndr->ptr_count;
			NDR_CHECK(ndr_token_store(ndr, &ndr->full_ptr_list, p, ptr));
		}
	}
	return ndr_push_uint3264(ndr, NDR_SCALARS, ptr);
}

enum ndr_err_code ndr_push_ref_ptr(struct ndr_push *ndr) noexcept
{
	return ndr_push_uint3264(ndr, NDR_SCALARS, 0xAEF1AEF1);
}

enum ndr_err_code ndr_pull_generic_ptr(struct ndr_pull *ndr, uint32_t *v) noexcept
{
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, v));
	if (*v != 0) {
		// a tally only, which a caller may have set anywhere
		ndr->ptr_count = korvi::wrap_add<uint32_t>(ndr->ptr_count, 1);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_ref_ptr(struct ndr_pull *ndr, uint32_t *v) noexcept
{
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, v));
	*v = 1;
	return NDR_ERR_SUCCESS;
}
