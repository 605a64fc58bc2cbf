// SID wire forms: dom_sid, dom_sid2 (counted), dom_sid28 (fixed 28 bytes)
// and dom_sid0 (absent when all zero), with their sizes and prints.
#include "ndr/ndr_gen.h"

#include <cinttypes>
#include <cstdio>

using namespace korvi::ndr;

namespace {

// The usual text form: S-revision-authority-sub1-sub2...
void sid_text(const struct dom_sid *sid, char *buf, size_t len)
{
	if (sid == nullptr) {
		snprintf(buf, len, "(NULL SID)");
		return;
	}
	uint64_t ia = 0;
	for (int i = 0; i < 6; i++) {
		ia = (ia << 8) | sid->id_auth[i];
	}
	int n;
	// the usual text: an authority of 0xFFFFFFFF or more in lower-case
	// hex without leading zeros, a smaller one in decimal
	if (ia >= 0xFFFFFFFFu) {
		n = snprintf(buf, len, "S-%u-0x%" PRIx64, (unsigned)sid->sid_rev_num, ia);
	} else {
		n = snprintf(buf, len, "S-%u-%" PRIu64, (unsigned)sid->sid_rev_num, ia);
	}
	int num = sid->num_auths;
	if (num < 0) {
		num = 0;
	}
	if (num > 15) {
		num = 15;
	}
	for (int i = 0; i < num && n > 0 && (size_t)n < len; i++) {
		n += snprintf(buf + n, len - (size_t)n, "-%u", sid->sub_auths[i]);
	}
}

bool sid_all_zero(const struct dom_sid *sid)
{
	if (sid->sid_rev_num != 0 || sid->num_auths != 0) {
		return false;
	}
	for (int i = 0; i < 6; i++) {
		if (sid->id_auth[i] != 0) {
			return false;
		}
	}
	for (int i = 0; i < 15; i++) {
		if (sid->sub_auths[i] != 0) {
			return false;
		}
	}
	return true;
}

void print_sid(struct ndr_print *ndr, const char *name, const struct dom_sid *sid)
{
	char buf[256];
	sid_text(sid, buf, sizeof(buf));
	ndr->print(ndr, "%-25s: %s", name, buf);
}

} // namespace

enum ndr_err_code ndr_push_dom_sid(struct ndr_push *ndr, int ndr_flags, const struct dom_sid *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_push_align(ndr, 4));
	NDR_CHECK(ndr_push_uint8(ndr, NDR_SCALARS, r->sid_rev_num));
	NDR_CHECK(ndr_push_int8(ndr, NDR_SCALARS, r->num_auths));
	NDR_CHECK(ndr_push_array_uint8(ndr, NDR_SCALARS, r->id_auth, 6));
	if (r->num_auths < 0 || r->num_auths > 15) {
		return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");
	}
	for (int i = 0; i < r->num_auths; i++) {
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->sub_auths[i]));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_dom_sid(struct ndr_pull *ndr, int ndr_flags, struct dom_sid *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_pull_align(ndr, 4));
	NDR_CHECK(ndr_pull_uint8(ndr, NDR_SCALARS, &r->sid_rev_num));
	NDR_CHECK(ndr_pull_int8(ndr, NDR_SCALARS, &r->num_auths));
	if (r->num_auths < 0 || r->num_auths > 15) {
		return ndr_pull_error(ndr, NDR_ERR_RANGE, "value out of range");
	}
	NDR_CHECK(ndr_pull_array_uint8(ndr, NDR_SCALARS, r->id_auth, 6));
	memset(r->sub_auths, 0, sizeof(r->sub_auths));
	for (int i = 0; i < r->num_auths; i++) {
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->sub_auths[i]));
	}
	return NDR_ERR_SUCCESS;
}

void ndr_print_dom_sid(struct ndr_print *ndr, const char *name, const struct dom_sid *sid) noexcept
{
	print_sid(ndr, name, sid);
}

size_t ndr_size_dom_sid(const struct dom_sid *sid, uint32_t flags) noexcept
{
	(void)flags;
	if (sid == nullptr) {
		return 0;
	}
	int num = sid->num_auths < 0 ? 0 : sid->num_auths;
	return 8 + 4 * (size_t)num;
}

enum ndr_err_code ndr_push_dom_sid2(struct ndr_push *ndr, int ndr_flags, const struct dom_sid *sid) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, (uint32_t)(int32_t)sid->num_auths));
	return ndr_push_dom_sid(ndr, ndr_flags, sid);
}

enum ndr_err_code ndr_pull_dom_sid2(struct ndr_pull *ndr, int ndr_flags, struct dom_sid *sid) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t num_auths = 0;
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &num_auths));
	NDR_CHECK(ndr_pull_dom_sid(ndr, ndr_flags, sid));
	if ((uint32_t)(int32_t)sid->num_auths != num_auths) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size %u should exceed %u", num_auths,
		                      (unsigned)sid->num_auths);
	}
	return NDR_ERR_SUCCESS;
}

void ndr_print_dom_sid2(struct ndr_print *ndr, const char *name, const struct dom_sid *sid) noexcept
{
	print_sid(ndr, name, sid);
}

enum ndr_err_code ndr_push_dom_sid28(struct ndr_push *ndr, int ndr_flags, const struct dom_sid *sid) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	if (sid->num_auths > 5) {
		return ndr_push_error(ndr, NDR_ERR_RANGE, "dom_sid28 allows only upto 5 sub auth [%u]",
		                      (unsigned)sid->num_auths);
	}
	uint32_t start = ndr->offset;
	NDR_CHECK(ndr_push_dom_sid(ndr, ndr_flags, sid));
	uint32_t written = ndr->offset - start;
	if (written < 28) {
		NDR_CHECK(ndr_push_zero(ndr, 28 - written));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_dom_sid28(struct ndr_pull *ndr, int ndr_flags, struct dom_sid *sid) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t start = ndr->offset;
	NDR_CHECK(ndr_pull_advance(ndr, 28));
	struct ndr_pull *sub = hpool_zero(ndr, struct ndr_pull);
	if (sub == nullptr) {
		return NDR_ERR_ALLOC;
	}
	sub->data = ndr->data + start;
	sub->data_size = 28;
	sub->offset = 0;
	sub->flags = ndr->flags;
	sub->current_mem_ctx = ndr->current_mem_ctx;
	korvi::ndr::pull_share_budget(sub, ndr);
	enum ndr_err_code err = ndr_pull_dom_sid(sub, ndr_flags, sid);
	hpool_free(sub);
	// peers fill the 28 bytes with garbage: an unreadable SID is no SID
	if (err != NDR_ERR_SUCCESS) {
		memset(sid, 0, sizeof(*sid));
		return NDR_ERR_SUCCESS;
	}
	if (sid->num_auths == 0) {
		memset(sid->sub_auths, 0, sizeof(sid->sub_auths));
	}
	return NDR_ERR_SUCCESS;
}

void ndr_print_dom_sid28(struct ndr_print *ndr, const char *name, const struct dom_sid *sid) noexcept
{
	print_sid(ndr, name, sid);
}

size_t ndr_size_dom_sid28(const struct dom_sid *sid, uint32_t flags) noexcept
{
	if (sid == nullptr || sid_all_zero(sid)) {
		return 0;
	}
	return ndr_size_dom_sid(sid, flags);
}

enum ndr_err_code ndr_push_dom_sid0(struct ndr_push *ndr, int ndr_flags, const struct dom_sid *sid) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	if (sid == nullptr || sid_all_zero(sid)) {
		return NDR_ERR_SUCCESS;
	}
	return ndr_push_dom_sid(ndr, ndr_flags, sid);
}

enum ndr_err_code ndr_pull_dom_sid0(struct ndr_pull *ndr, int ndr_flags, struct dom_sid *sid) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	if (ndr->offset >= ndr->data_size) {
		memset(sid, 0, sizeof(*sid));
		return NDR_ERR_SUCCESS;
	}
	return ndr_pull_dom_sid(ndr, ndr_flags, sid);
}

void ndr_print_dom_sid0(struct ndr_print *ndr, const char *name, const struct dom_sid *sid) noexcept
{
	print_sid(ndr, name, sid);
}

size_t ndr_size_dom_sid0(const struct dom_sid *sid, uint32_t flags) noexcept
{
	if (sid == nullptr || sid_all_zero(sid)) {
		return 0;
	}
	return ndr_size_dom_sid(sid, flags);
}
