// The network interface list of an SMB2 server: records chained by a
// 32-bit offset from each record's start to the next. Push, pull and print
// walk the chain in a loop, so a long or hostile chain costs no stack.
#include "ndr/ndr_ioctl_int.h"

#include "ndr/gen_support/gen_support.h"
#include "ndr/ndr_gen.h"

namespace {

// Records are 152 bytes and each follows its predecessor's start, so a
// buffer bounds the chain; this bounds it further, well above any real
// server's interface count, so overlapping records cannot multiply a small
// reply into a large allocation.
constexpr uint32_t kMaxIfaceRecords = 1024;

enum ndr_err_code push_one(struct ndr_push *ndr, const struct fsctl_net_iface_info *r, uint32_t *start)
{
	NDR_CHECK(ndr_push_align(ndr, 8));
	*start = ndr->offset;
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->next ? 0xFFFFFFFFu : 0));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->ifindex));
	NDR_CHECK(ndr_push_fsctl_net_iface_capability(ndr, NDR_SCALARS, r->capability));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 0));
	NDR_CHECK(ndr_push_hyper(ndr, NDR_SCALARS, r->linkspeed));
	NDR_CHECK(ndr_push_fsctl_sockaddr_storage(ndr, NDR_SCALARS, &r->sockaddr));
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_one(struct ndr_pull *ndr, struct fsctl_net_iface_info *r, uint32_t *next)
{
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, next));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->ifindex));
	NDR_CHECK(ndr_pull_fsctl_net_iface_capability(ndr, NDR_SCALARS, &r->capability));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->reserved));
	NDR_CHECK(ndr_pull_hyper(ndr, NDR_SCALARS, &r->linkspeed));
	NDR_CHECK(ndr_pull_fsctl_sockaddr_storage(ndr, NDR_SCALARS, &r->sockaddr));
	return NDR_ERR_SUCCESS;
}

} // namespace

enum ndr_err_code ndr_push_fsctl_net_iface_info(struct ndr_push *ndr, int ndr_flags,
                                                const struct fsctl_net_iface_info *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t count = 0;
	uint32_t prev_start = 0;
	for (const struct fsctl_net_iface_info *cur = r; cur != NULL; cur = cur->next) {
		if (++count > kMaxIfaceRecords) {
			return ndr_push_error(ndr, NDR_ERR_RANGE, "interface chain longer than %u records",
			                      (unsigned)kMaxIfaceRecords);
		}
		uint32_t start = 0;
		if (count > 1) {
			// the predecessor's placeholder becomes the distance to here
			NDR_CHECK(ndr_push_align(ndr, 8));
			uint32_t here = ndr->offset;
			ndr->offset = prev_start;
			NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, here - prev_start));
			ndr->offset = here;
		}
		NDR_CHECK(push_one(ndr, cur, &start));
		prev_start = start;
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_fsctl_net_iface_info(struct ndr_pull *ndr, int ndr_flags,
                                                struct fsctl_net_iface_info *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_pull_align(ndr, 8));
	uint32_t first_start = ndr->offset;
	uint32_t first_end = 0;
	struct fsctl_net_iface_info *cur = r;
	uint32_t start = first_start;
	for (uint32_t count = 1;; count++) {
		uint32_t next = 0;
		ndr->offset = start;
		NDR_CHECK(pull_one(ndr, cur, &next));
		if (count == 1) {
			first_end = ndr->offset;
		}
		// as for any pointee reached by offset: the furthest byte read
		if (ndr->offset > ndr->relative_highest_offset) {
			ndr->relative_highest_offset = ndr->offset;
		}
		if (next == 0) {
			cur->next = NULL;
			break;
		}
		uint64_t target = (uint64_t)start + next;
		if (target > ndr->data_size) {
			return ndr_pull_error(ndr, NDR_ERR_BUFSIZE,
			                      "ndr_pull_relative_ptr1 rel_offset(%u) > ndr->data_size(%u)",
			                      (unsigned)next, (unsigned)ndr->data_size);
		}
		if (count >= kMaxIfaceRecords) {
			return ndr_pull_error(ndr, NDR_ERR_RANGE, "interface chain longer than %u records",
			                      (unsigned)kMaxIfaceRecords);
		}
		// the next record follows this one's start and the same alignment
		uint64_t aligned = (target + 7) & ~(uint64_t)7;
		if (aligned > ndr->data_size || ndr->data_size - aligned < 152) {
			return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "Pull bytes %u (%s)", 152u, __location__);
		}
		NDR_PULL_ALLOC(ndr, cur->next);
		cur = cur->next;
		start = (uint32_t)aligned;
	}
	ndr->offset = first_end;
	return NDR_ERR_SUCCESS;
}

void ndr_print_fsctl_net_iface_info(struct ndr_print *ndr, const char *name,
                                    const struct fsctl_net_iface_info *r) noexcept
{
	uint32_t count = 0;
	const char *label = name;
	for (const struct fsctl_net_iface_info *cur = r;; cur = cur->next) {
		ndr_print_struct(ndr, label, "fsctl_net_iface_info");
		if (cur == NULL) {
			ndr_print_null(ndr);
			return;
		}
		ndr->depth++;
		ndr_print_ptr(ndr, "next", cur->next);
		ndr_print_uint32(ndr, "ifindex", cur->ifindex);
		ndr_print_fsctl_net_iface_capability(ndr, "capability", cur->capability);
		ndr_print_uint32(ndr, "reserved", (ndr->flags & NDR_FLAG_PRINT_SET_VALUES) ? 0 : cur->reserved);
		ndr_print_hyper(ndr, "linkspeed", cur->linkspeed);
		ndr_print_fsctl_sockaddr_storage(ndr, "sockaddr", &cur->sockaddr);
		ndr->depth--;
		// a chain built by hand may loop back on itself
		if (cur->next == NULL || ++count >= kMaxIfaceRecords) {
			return;
		}
		label = "next";
	}
}
