// The hand-written parts of the security records: the ACE reader, which
// honours the size a peer declares, the ACL writer, which refuses a size
// its field cannot hold, and the marshalled sizes that fill the size fields
// of ACEs, ACLs and descriptors when they are written.
#include "ndr/ndr_gen.h"

#include <korvi/gen/ndr_security.h>

namespace {

bool is_object_ace(enum security_ace_type type)
{
	switch (type) {
	case SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT:
	case SEC_ACE_TYPE_ACCESS_DENIED_OBJECT:
	case SEC_ACE_TYPE_SYSTEM_AUDIT_OBJECT:
	case SEC_ACE_TYPE_SYSTEM_ALARM_OBJECT:
		return true;
	default:
		return false;
	}
}

} // namespace

enum ndr_err_code ndr_pull_security_ace(struct ndr_pull *ndr, int ndr_flags, struct security_ace *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		uint32_t start = ndr->offset;
		NDR_CHECK(ndr_pull_align(ndr, 4));
		NDR_CHECK(ndr_pull_security_ace_type(ndr, NDR_SCALARS, &r->type));
		NDR_CHECK(ndr_pull_security_ace_flags(ndr, NDR_SCALARS, &r->flags));
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->size));
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->access_mask));
		NDR_CHECK(ndr_pull_set_switch_value(ndr, &r->object, r->type));
		NDR_CHECK(ndr_pull_security_ace_object_ctr(ndr, NDR_SCALARS, &r->object));
		NDR_CHECK(ndr_pull_dom_sid(ndr, NDR_SCALARS, &r->trustee));
		uint32_t consumed = ndr->offset - start;
		if (r->size < consumed) {
			return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "ndr_pull_security_ace: r->size %u < size %u",
			                      (unsigned)r->size, consumed);
		}
		// peers may append bytes the fields do not use; the size says
		// where the next entry starts
		uint32_t surplus = r->size - consumed;
		NDR_PULL_NEED_BYTES(ndr, surplus);
		ndr->offset += surplus;
	}
	if (ndr_flags & NDR_BUFFERS) {
		NDR_CHECK(ndr_pull_security_ace_object_ctr(ndr, NDR_BUFFERS, &r->object));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_security_acl(struct ndr_push *ndr, int ndr_flags, const struct security_acl *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (r->aces == nullptr && r->num_aces != 0) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array aces with %u elements",
		                      (unsigned)r->num_aces);
	}
	if (ndr_flags & NDR_SCALARS) {
		// the size field is 16 bits: a longer list written with its
		// size cut short would misplace everything a reader finds
		// after it
		size_t size = ndr_size_security_acl(r, ndr->flags);
		if (size > UINT16_MAX) {
			return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");
		}
		NDR_CHECK(ndr_push_align(ndr, 4));
		NDR_CHECK(ndr_push_security_acl_revision(ndr, NDR_SCALARS, r->revision));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)size));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->num_aces));
		for (uint32_t i = 0; i < r->num_aces; i++) {
			NDR_CHECK(ndr_push_security_ace(ndr, NDR_SCALARS, &r->aces[i]));
		}
		NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	}
	return NDR_ERR_SUCCESS;
}

size_t ndr_size_security_ace(const struct security_ace *ace, uint32_t flags) noexcept
{
	if (ace == nullptr) {
		return 0;
	}
	size_t size = 8 + ndr_size_dom_sid(&ace->trustee, flags);
	if (is_object_ace(ace->type)) {
		uint32_t oflags = ace->object.object.flags;
		size += 4;
		if (oflags & SEC_ACE_OBJECT_TYPE_PRESENT) {
			size += 16;
		}
		if (oflags & SEC_ACE_INHERITED_OBJECT_TYPE_PRESENT) {
			size += 16;
		}
	}
	return size;
}

size_t ndr_size_security_acl(const struct security_acl *acl, uint32_t flags) noexcept
{
	if (acl == nullptr) {
		return 0;
	}
	size_t size = 8;
	if (acl->aces != nullptr) {
		for (uint32_t i = 0; i < acl->num_aces; i++) {
			size += ndr_size_security_ace(&acl->aces[i], flags);
		}
	}
	return size;
}

size_t ndr_size_security_descriptor(const struct security_descriptor *sd, uint32_t flags) noexcept
{
	if (sd == nullptr) {
		return 0;
	}
	return 20 + ndr_size_dom_sid(sd->owner_sid, flags) + ndr_size_dom_sid(sd->group_sid, flags) +
	       ndr_size_security_acl(sd->sacl, flags) + ndr_size_security_acl(sd->dacl, flags);
}
