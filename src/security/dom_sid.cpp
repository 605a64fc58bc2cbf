// Security identifiers: text form, comparison, domain and RID operations,
// growable SID and RID arrays, the well-known SIDs and SID-type names.
#include <korvi/security.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "security/security_internal.h"
#include "ndr/typed_fn.h"
#include "os/narrow.h"
#include "os/wrap.h"

#define KSID(rev, a5, n, ...)                \
	{                                    \
		rev, n, {0, 0, 0, 0, 0, a5}, \
		{                            \
			__VA_ARGS__          \
		}                            \
	}

extern "C" {
const struct dom_sid global_sid_World_Domain = KSID(1, 1, 0, 0);
const struct dom_sid global_sid_World = KSID(1, 1, 1, 0);
const struct dom_sid global_sid_Local_Authority = KSID(1, 2, 0, 0);
const struct dom_sid global_sid_Creator_Owner_Domain = KSID(1, 3, 0, 0);
const struct dom_sid global_sid_NT_Authority = KSID(1, 5, 0, 0);
const struct dom_sid global_sid_System = KSID(1, 5, 1, 18);
const struct dom_sid global_sid_NULL = KSID(1, 0, 1, 0);
const struct dom_sid global_sid_Authenticated_Users = KSID(1, 5, 1, 11);
const struct dom_sid global_sid_Asserted_Identity = KSID(1, 18, 0, 0);
const struct dom_sid global_sid_Asserted_Identity_Service = KSID(1, 18, 1, 1);
const struct dom_sid global_sid_Asserted_Identity_Authentication_Authority = KSID(1, 18, 1, 2);
const struct dom_sid global_sid_Network = KSID(1, 5, 1, 2);
const struct dom_sid global_sid_Creator_Owner = KSID(1, 3, 1, 0);
const struct dom_sid global_sid_Creator_Group = KSID(1, 3, 1, 1);
const struct dom_sid global_sid_Owner_Rights = KSID(1, 3, 1, 4);
const struct dom_sid global_sid_Anonymous = KSID(1, 5, 1, 7);
const struct dom_sid global_sid_Enterprise_DCs = KSID(1, 5, 1, 9);
const struct dom_sid global_sid_Builtin = KSID(1, 5, 1, 32);
const struct dom_sid global_sid_Builtin_Administrators = KSID(1, 5, 2, 32, 544);
const struct dom_sid global_sid_Builtin_Users = KSID(1, 5, 2, 32, 545);
const struct dom_sid global_sid_Builtin_Guests = KSID(1, 5, 2, 32, 546);
const struct dom_sid global_sid_Builtin_Power_Users = KSID(1, 5, 2, 32, 547);
const struct dom_sid global_sid_Builtin_Account_Operators = KSID(1, 5, 2, 32, 548);
const struct dom_sid global_sid_Builtin_Server_Operators = KSID(1, 5, 2, 32, 549);
const struct dom_sid global_sid_Builtin_Print_Operators = KSID(1, 5, 2, 32, 550);
const struct dom_sid global_sid_Builtin_Backup_Operators = KSID(1, 5, 2, 32, 551);
const struct dom_sid global_sid_Builtin_Replicator = KSID(1, 5, 2, 32, 552);
const struct dom_sid global_sid_Builtin_PreWin2kAccess = KSID(1, 5, 2, 32, 554);
const struct dom_sid global_sid_Unix_Users = KSID(1, 22, 1, 1);
const struct dom_sid global_sid_Unix_Groups = KSID(1, 22, 1, 2);
const struct dom_sid global_sid_Unix_NFS = KSID(1, 5, 1, 88);
const struct dom_sid global_sid_Unix_NFS_Users = KSID(1, 5, 2, 88, 1);
const struct dom_sid global_sid_Unix_NFS_Groups = KSID(1, 5, 2, 88, 2);
const struct dom_sid global_sid_Unix_NFS_Mode = KSID(1, 5, 2, 88, 3);
}

namespace {

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// strtoull with the checks the text form needs: at least one digit read,
// no overflow; base 0 picks decimal, 0x-hex or 0-octal
bool read_number(const char *p, int base, unsigned long long *out, const char **end)
{
	char *e = nullptr;
	errno = 0;
	unsigned long long v = strtoull(p, &e, base);
	if (e == p || errno == ERANGE) {
		return false;
	}
	*out = v;
	*end = e;
	return true;
}

int compare_subauths_from_end(const struct dom_sid *a, const struct dom_sid *b, int n)
{
	for (int i = n - 1; i >= 0; i--) {
		if (a->sub_auths[i] != b->sub_auths[i]) {
			return (int32_t)korvi::wrap_sub(a->sub_auths[i], b->sub_auths[i]);
		}
	}
	return 0;
}

} // namespace

namespace {

// the first n sub-authorities from the n-th down, then revision and
// authority; n is clamped to the slots that exist
int compare_first_subauths(const struct dom_sid *sid1, const struct dom_sid *sid2, int n)
{
	n = n < 0 ? 0 : (n > 15 ? 15 : n);
	int c = compare_subauths_from_end(sid1, sid2, n);
	return c != 0 ? c : dom_sid_compare_auth(sid1, sid2);
}

// The same SID, or a missing one (which sorts first), settles a comparison
// before any field is read.
bool order_by_presence(const struct dom_sid *sid1, const struct dom_sid *sid2, int *order)
{
	if (sid1 == sid2) {
		*order = 0;
		return true;
	}
	if (sid1 == nullptr || sid2 == nullptr) {
		*order = sid1 == nullptr ? -1 : 1;
		return true;
	}
	return false;
}

} // namespace

bool dom_sid_parse_endp(const char *sidstr, struct dom_sid *sidout, const char **endp) noexcept
{
	if (sidstr == nullptr || sidout == nullptr) {
		return false;
	}
	memset(sidout, 0, sizeof(*sidout));
	const char *p = sidstr;
	const char *e = nullptr;
	unsigned long long v = 0;

	if ((p[0] != 'S' && p[0] != 's') || p[1] != '-' || !is_digit(p[2])) {
		goto format_error;
	}
	p += 2;
	if (!read_number(p, 10, &v, &e) || *e != '-' || v > 255) {
		goto format_error;
	}
	sidout->sid_rev_num = (uint8_t)v;
	p = e + 1;
	if (!is_digit(*p) || !read_number(p, 0, &v, &e) || (v >> 48) != 0) {
		goto format_error;
	}
	for (int i = 0; i < 6; i++) {
		sidout->id_auth[i] = korvi::low_bits<uint8_t>(v >> (8 * (5 - i)));
	}
	sidout->num_auths = 0;
	p = e;
	if (*p != '-') {
		return true;
	}
	p++;
	for (;;) {
		if (!is_digit(*p) || !read_number(p, 10, &v, &e) || v > UINT32_MAX) {
			goto format_error;
		}
		if (!sid_append_rid(sidout, (uint32_t)v)) {
			DEBUG(3, ("Too many sid auths in %s\n", sidstr));
			return false;
		}
		p = e;
		if (*p != '-') {
			if (endp != nullptr) {
				*endp = p;
			}
			return true;
		}
		p++;
	}

format_error:
	DEBUG(3, ("string_to_sid: SID %s is not in a valid format\n", sidstr));
	return false;
}

bool dom_sid_parse(const char *sidstr, struct dom_sid *ret) noexcept
{
	return dom_sid_parse_endp(sidstr, ret, nullptr);
}

bool string_to_sid(struct dom_sid *sidout, const char *sidstr) noexcept
{
	return dom_sid_parse(sidstr, sidout);
}

struct dom_sid *dom_sid_parse_hpool(HPOOL_CTX *mem_ctx, const char *sidstr) noexcept
{
	auto *ret = hpool_zero(mem_ctx, struct dom_sid);
	if (ret == nullptr) {
		return nullptr;
	}
	if (!dom_sid_parse(sidstr, ret)) {
		hpool_free(ret);
		return nullptr;
	}
	return ret;
}

struct dom_sid *dom_sid_parse_length(HPOOL_CTX *mem_ctx, const DATA_BLOB *sid) noexcept
{
	if (sid == nullptr || (sid->data == nullptr && sid->length != 0)) {
		return nullptr;
	}
	char *p = hpool_strndup(mem_ctx, (const char *)sid->data, sid->length);
	if (p == nullptr) {
		return nullptr;
	}
	struct dom_sid *ret = dom_sid_parse_hpool(mem_ctx, p);
	hpool_free(p);
	return ret;
}

namespace {

// v in lower-case hexadecimal digits, without leading zeros.
char *put_hex(char *p, uint64_t v) noexcept
{
	static const char symbols[] = "0123456789abcdef";
	char digits[16];
	int n = 0;
	do {
		digits[n++] = symbols[v % 16];
		v /= 16;
	} while (v != 0);
	while (n > 0) {
		*p++ = digits[--n];
	}
	return p;
}

unsigned decimal_length(uint32_t v) noexcept
{
	if (v < 100000) {
		return v < 100 ? (v < 10 ? 1 : 2) : v < 1000 ? 3 : v < 10000 ? 4 : 5;
	}
	return v < 10000000 ? (v < 1000000 ? 6 : 7) : v < 100000000 ? 8 : v < 1000000000 ? 9 : 10;
}

// v in decimal digits, without leading zeros: written from its last digit
// back, two at a time, as a RID mostly has ten of them.
char *put_decimal(char *p, uint32_t v) noexcept
{
	static const char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
	                            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
	                            "8081828384858687888990919293949596979899";
	char *end = p + decimal_length(v);
	char *q = end;
	while (v >= 100) {
		unsigned r = (v % 100) * 2;
		v /= 100;
		q -= 2;
		q[0] = pairs[r];
		q[1] = pairs[r + 1];
	}
	if (v >= 10) {
		q[-2] = pairs[v * 2];
		q[-1] = pairs[v * 2 + 1];
	} else {
		q[-1] = (char)('0' + v);
	}
	return end;
}

} // namespace

// Formatted by hand: every logon turns SIDs into text, and a formatting
// call per number costs more than the rest of the work. What reaches buf
// is what snprintf() of the same text would leave there.
int dom_sid_string_buf(const struct dom_sid *sid, char *buf, int buflen) noexcept
{
	if (buflen < 0) {
		buflen = 0;
	}
	if (sid == nullptr) {
		return snprintf(buf, (size_t)buflen, "(NULL SID)");
	}
	uint64_t ia = 0;
	for (int i = 0; i < 6; i++) {
		ia = (ia << 8) | sid->id_auth[i];
	}
	// "S-255-0x" 12 hex digits, then up to 15 "-4294967295".
	char text[8 + 12 + 15 * 11 + 1];
	// A buffer that holds the longest text is written in place.
	const bool in_place = buflen >= (int)sizeof(text);
	char *start = in_place ? buf : text;
	char *p = start;
	*p++ = 'S';
	*p++ = '-';
	p = put_decimal(p, sid->sid_rev_num);
	*p++ = '-';
	if (ia >= UINT32_MAX) {
		*p++ = '0';
		*p++ = 'x';
		p = put_hex(p, ia);
	} else {
		p = put_decimal(p, (uint32_t)ia);
	}
	int n = sid->num_auths;
	if (n < 0) {
		n = 0;
	}
	if (n > 15) {
		n = 15;
	}
	for (int i = 0; i < n; i++) {
		*p++ = '-';
		p = put_decimal(p, sid->sub_auths[i]);
	}
	// the longest text fits the buffer of under 200 bytes above
	size_t written = (size_t)(p - start);
	KORVI_BOUND(written < sizeof(text));
	int len = (int)written;
	if (in_place) {
		*p = '\0';
	} else if (buflen > 0) {
		size_t room = (size_t)buflen - 1;
		size_t kept = written < room ? written : room;
		memcpy(buf, text, kept);
		buf[kept] = '\0';
	}
	return len;
}

char *dom_sid_string(HPOOL_CTX *mem_ctx, const struct dom_sid *sid) noexcept
{
	char buf[DOM_SID_STR_BUFLEN];
	int len = dom_sid_string_buf(sid, buf, sizeof(buf));
	if (len < 0 || len >= (int)sizeof(buf)) {
		return hpool_strdup(mem_ctx, "(SID ERR)");
	}
	char *result = (char *)hpool_memdup(mem_ctx, buf, (size_t)len + 1);
	if (result == nullptr) {
		return nullptr;
	}
	hpool_set_name_const(result, result);
	return result;
}

bool sid_parse(const uint8_t *inbuf, size_t len, struct dom_sid *sid) noexcept
{
	if ((inbuf == nullptr && len != 0) || sid == nullptr) {
		return false;
	}
	// The wire form read by hand, field by field as its marshalling reads
	// it (a SID that fails keeps the fields read before the fault): every
	// logon reads a few, and a marshalling context costs more than the SID.
	if (len < 1) {
		return false;
	}
	sid->sid_rev_num = inbuf[0];
	if (len < 2) {
		return false;
	}
	sid->num_auths = (int8_t)inbuf[1];
	if (sid->num_auths < 0 || sid->num_auths > 15 || len < 8) {
		return false;
	}
	memcpy(sid->id_auth, inbuf + 2, 6);
	memset(sid->sub_auths, 0, sizeof(sid->sub_auths));
	const uint8_t *p = inbuf + 8;
	for (size_t i = 0; i < (size_t)sid->num_auths; i++, p += 4) {
		if (len < 8 + 4 * (i + 1)) {
			return false;
		}
		sid->sub_auths[i] = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
	}
	// All of it or nothing: bytes after the SID fail it.
	return len == 8 + 4 * (size_t)sid->num_auths;
}

int dom_sid_compare_auth(const struct dom_sid *sid1, const struct dom_sid *sid2) noexcept
{
	int order = 0;
	if (order_by_presence(sid1, sid2, &order)) {
		return order;
	}
	if (sid1->sid_rev_num != sid2->sid_rev_num) {
		return sid1->sid_rev_num - sid2->sid_rev_num;
	}
	for (int i = 0; i < 6; i++) {
		if (sid1->id_auth[i] != sid2->id_auth[i]) {
			return sid1->id_auth[i] - sid2->id_auth[i];
		}
	}
	return 0;
}

int dom_sid_compare(const struct dom_sid *sid1, const struct dom_sid *sid2) noexcept
{
	int order = 0;
	if (order_by_presence(sid1, sid2, &order)) {
		return order;
	}
	if (sid1->num_auths != sid2->num_auths) {
		return sid1->num_auths - sid2->num_auths;
	}
	return compare_first_subauths(sid1, sid2, sid1->num_auths);
}

bool dom_sid_equal(const struct dom_sid *sid1, const struct dom_sid *sid2) noexcept
{
	return dom_sid_compare(sid1, sid2) == 0;
}

int dom_sid_compare_domain(const struct dom_sid *sid1, const struct dom_sid *sid2) noexcept
{
	int order = 0;
	if (order_by_presence(sid1, sid2, &order)) {
		return order;
	}
	return compare_first_subauths(sid1, sid2,
	                              sid1->num_auths < sid2->num_auths ? sid1->num_auths : sid2->num_auths);
}

int sid_compare_domain(const struct dom_sid *sid1, const struct dom_sid *sid2) noexcept
{
	return dom_sid_compare_domain(sid1, sid2);
}

bool dom_sid_in_domain(const struct dom_sid *domain_sid, const struct dom_sid *sid) noexcept
{
	if (domain_sid == nullptr || sid == nullptr) {
		return false;
	}
	if (sid->num_auths < domain_sid->num_auths || domain_sid->num_auths < 0) {
		return false;
	}
	int n = domain_sid->num_auths > 15 ? 15 : domain_sid->num_auths;
	if (compare_subauths_from_end(domain_sid, sid, n) != 0) {
		return false;
	}
	return dom_sid_compare_auth(domain_sid, sid) == 0;
}

bool is_null_sid(const struct dom_sid *sid) noexcept
{
	static const struct dom_sid null_sid = {};
	return dom_sid_equal(&null_sid, sid);
}

void sid_copy(struct dom_sid *dst, const struct dom_sid *src) noexcept
{
	if (dst == nullptr || src == nullptr) {
		return;
	}
	struct dom_sid tmp = {};
	tmp.sid_rev_num = src->sid_rev_num;
	tmp.num_auths = src->num_auths;
	memcpy(tmp.id_auth, src->id_auth, sizeof(tmp.id_auth));
	int n = src->num_auths < 0 ? 0 : (src->num_auths > 15 ? 15 : src->num_auths);
	for (int i = 0; i < n; i++) {
		tmp.sub_auths[i] = src->sub_auths[i];
	}
	*dst = tmp;
}

struct dom_sid *dom_sid_dup(HPOOL_CTX *mem_ctx, const struct dom_sid *dom_sid) noexcept
{
	if (dom_sid == nullptr) {
		return nullptr;
	}
	auto *ret = hpool_zero(mem_ctx, struct dom_sid);
	if (ret == nullptr) {
		return nullptr;
	}
	sid_copy(ret, dom_sid);
	return ret;
}

bool sid_append_rid(struct dom_sid *sid, uint32_t rid) noexcept
{
	if (sid == nullptr || sid->num_auths < 0 || sid->num_auths >= 15) {
		return false;
	}
	sid->sub_auths[sid->num_auths++] = rid;
	return true;
}

bool sid_compose(struct dom_sid *dst, const struct dom_sid *domain_sid, uint32_t rid) noexcept
{
	sid_copy(dst, domain_sid);
	return sid_append_rid(dst, rid);
}

struct dom_sid *dom_sid_add_rid(HPOOL_CTX *mem_ctx, const struct dom_sid *domain_sid, uint32_t rid) noexcept
{
	struct dom_sid *sid = dom_sid_dup(mem_ctx, domain_sid);
	if (sid == nullptr) {
		return nullptr;
	}
	if (!sid_append_rid(sid, rid)) {
		hpool_free(sid);
		return nullptr;
	}
	return sid;
}

NTSTATUS dom_sid_split_rid(HPOOL_CTX *mem_ctx, const struct dom_sid *sid, struct dom_sid **domain,
                           uint32_t *rid) noexcept
{
	if (sid == nullptr || sid->num_auths <= 0 || sid->num_auths > 15) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (domain != nullptr) {
		*domain = dom_sid_dup(mem_ctx, sid);
		if (*domain == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		(*domain)->num_auths = sid->num_auths - 1;
		(*domain)->sub_auths[(*domain)->num_auths] = 0;
	}
	if (rid != nullptr) {
		*rid = sid->sub_auths[sid->num_auths - 1];
	}
	return NT_STATUS_OK;
}

bool sid_split_rid(struct dom_sid *sid, uint32_t *rid) noexcept
{
	if (sid == nullptr || sid->num_auths <= 0 || sid->num_auths > 15) {
		return false;
	}
	sid->num_auths--;
	if (rid != nullptr) {
		*rid = sid->sub_auths[sid->num_auths];
	}
	return true;
}

bool sid_peek_rid(const struct dom_sid *sid, uint32_t *rid) noexcept
{
	if (sid == nullptr || rid == nullptr || sid->num_auths <= 0 || sid->num_auths > 15) {
		return false;
	}
	*rid = sid->sub_auths[sid->num_auths - 1];
	return true;
}

bool sid_peek_check_rid(const struct dom_sid *exp_dom_sid, const struct dom_sid *sid, uint32_t *rid) noexcept
{
	if (exp_dom_sid == nullptr || sid == nullptr || rid == nullptr) {
		return false;
	}
	if (sid->num_auths != exp_dom_sid->num_auths + 1) {
		return false;
	}
	if (sid_compare_domain(exp_dom_sid, sid) != 0) {
		*rid = 0xFFFFFFFF;
		return false;
	}
	return sid_peek_rid(sid, rid);
}

NTSTATUS add_sid_to_array(HPOOL_CTX *mem_ctx, const struct dom_sid *sid, struct dom_sid **sids, uint32_t *num) noexcept
{
	if (sid == nullptr || sids == nullptr || num == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (*num == UINT32_MAX) {
		return NT_STATUS_INTEGER_OVERFLOW;
	}
	struct dom_sid copy; // sid may be one of the array's, which may move
	sid_copy(&copy, sid);
	auto *tmp = hpool_realloc_array(mem_ctx, *sids, struct dom_sid, (size_t)*num + 1);
	if (tmp == nullptr) {
		// the old array stays under mem_ctx; the caller sees an empty one
		*sids = nullptr;
		*num = 0;
		return NT_STATUS_NO_MEMORY;
	}
	*sids = tmp;
	sid_copy(&tmp[*num], &copy);
	*num += 1;
	return NT_STATUS_OK;
}

NTSTATUS add_sid_to_array_unique(HPOOL_CTX *mem_ctx, const struct dom_sid *sid, struct dom_sid **sids,
                                 uint32_t *num_sids) noexcept
{
	if (sids == nullptr || num_sids == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	for (uint32_t i = 0; i < *num_sids; i++) {
		if (dom_sid_equal(sid, &(*sids)[i])) {
			return NT_STATUS_OK;
		}
	}
	return add_sid_to_array(mem_ctx, sid, sids, num_sids);
}

void del_sid_from_array(const struct dom_sid *sid, struct dom_sid **sids, uint32_t *num) noexcept
{
	if (sids == nullptr || num == nullptr || *sids == nullptr) {
		return;
	}
	struct dom_sid *arr = *sids;
	const uint32_t n = *num;
	for (uint32_t i = 0; i < n; i++) {
		if (dom_sid_equal(sid, &arr[i])) {
			const uint32_t after = n - i - 1;
			memmove(&arr[i], &arr[i + 1], sizeof(arr[0]) * after);
			*num = n - 1;
			return;
		}
	}
}

bool add_rid_to_array_unique(HPOOL_CTX *mem_ctx, uint32_t rid, uint32_t **pp_rids, size_t *p_num) noexcept
{
	if (pp_rids == nullptr || p_num == nullptr) {
		return false;
	}
	for (size_t i = 0; i < *p_num; i++) {
		if ((*pp_rids)[i] == rid) {
			return true;
		}
	}
	const size_t num = *p_num;
	if (num >= UINT32_MAX) {
		return false;
	}
	auto *tmp = hpool_realloc_array(mem_ctx, *pp_rids, uint32_t, num + 1);
	if (tmp == nullptr) {
		*pp_rids = nullptr;
		*p_num = 0;
		return false;
	}
	tmp[*p_num] = rid;
	*pp_rids = tmp;
	*p_num += 1;
	return true;
}

const char *sid_type_lookup(uint32_t sid_type) noexcept
{
	static const struct {
		uint32_t type;
		const char *name;
	} names[] = {
	        {0, "None"},
	        {1, "User"},
	        {2, "Domain Group"},
	        {3, "Domain"},
	        {4, "Local Group"},
	        {5, "Well-known Group"},
	        {6, "Deleted Account"},
	        {7, "Invalid Account"},
	        {8, "UNKNOWN"},
	        {9, "Computer"},
	};
	for (const auto &n : names) {
		if (n.type == sid_type) {
			return n.name;
		}
	}
	return "SID *TYPE* is INVALID";
}
