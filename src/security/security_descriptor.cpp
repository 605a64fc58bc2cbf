// ACEs, ACLs and security descriptors in memory: construction, copies,
// comparison, editing and marshalling.
#include <korvi/security.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "security/security_internal.h"
#include "ndr/typed_fn.h"
#include "os/narrow.h"

namespace {

void set_acl_revision_from_aces(struct security_acl *acl)
{
	acl->revision = SECURITY_ACL_REVISION_NT4;
	for (uint32_t i = 0; i < ace_count(acl); i++) {
		if (ace_type_is_object(acl->aces[i].type)) {
			acl->revision = SECURITY_ACL_REVISION_ADS;
			return;
		}
	}
}

NTSTATUS acl_add(struct security_descriptor *sd, bool add_to_sacl, const struct security_ace *ace)
{
	if (sd == nullptr || ace == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	const struct security_ace copy = *ace; // ace may be one of the list's, which may move
	ace = &copy;
	struct security_acl *acl = add_to_sacl ? sd->sacl : sd->dacl;
	bool fresh = false;
	if (acl == nullptr) {
		acl = hpool_zero(sd, struct security_acl);
		if (acl == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		acl->revision = SECURITY_ACL_REVISION_NT4;
		fresh = true;
	}
	const uint32_t have = ace_count(acl);
	if (have >= UINT32_MAX - 1) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	auto *aces = hpool_realloc_array(acl, acl->aces, struct security_ace, have + 1);
	if (aces == nullptr) {
		if (fresh) {
			hpool_free(acl);
		}
		return NT_STATUS_NO_MEMORY;
	}
	acl->aces = aces;
	acl->aces[have] = *ace;
	acl->num_aces = have + 1;
	if (ace_type_is_object(ace->type)) {
		acl->revision = SECURITY_ACL_REVISION_ADS;
	}
	if (add_to_sacl) {
		sd->sacl = acl;
		sd->type |= SEC_DESC_SACL_PRESENT;
	} else {
		sd->dacl = acl;
		sd->type |= SEC_DESC_DACL_PRESENT;
	}
	return NT_STATUS_OK;
}

NTSTATUS acl_del(struct security_acl *acl, const struct dom_sid *trustee)
{
	if (acl == nullptr) {
		return NT_STATUS_OBJECT_NAME_NOT_FOUND;
	}
	struct dom_sid who = {};
	if (trustee != nullptr) {
		who = *trustee; // trustee may be one of the entries the loop moves
		trustee = &who;
	}
	bool found = false;
	uint32_t out = 0;
	for (uint32_t i = 0; i < ace_count(acl); i++) {
		if (dom_sid_equal(trustee, &acl->aces[i].trustee)) {
			found = true;
			continue;
		}
		if (out != i) {
			acl->aces[out] = acl->aces[i];
		}
		out++;
	}
	acl->num_aces = out;
	if (out == 0 && acl->aces != nullptr) {
		hpool_free(acl->aces);
		acl->aces = nullptr;
	}
	if (!found) {
		return NT_STATUS_OBJECT_NAME_NOT_FOUND;
	}
	set_acl_revision_from_aces(acl);
	return NT_STATUS_OK;
}

// denied first (both plain and object denies: a deny sorted behind an allow
// would never be seen), then effective before inherit-only, then the ACEs
// that propagate
int canonical_rank_cmp(const struct security_ace *a, const struct security_ace *b)
{
	auto is_deny = [](const struct security_ace *x) {
		return x->type == SEC_ACE_TYPE_ACCESS_DENIED || x->type == SEC_ACE_TYPE_ACCESS_DENIED_OBJECT;
	};
	bool da = is_deny(a), db = is_deny(b);
	if (da != db) {
		return da ? -1 : 1;
	}
	bool ia = (a->flags & SEC_ACE_FLAG_INHERIT_ONLY) != 0, ib = (b->flags & SEC_ACE_FLAG_INHERIT_ONLY) != 0;
	if (ia != ib) {
		return ia ? 1 : -1;
	}
	const uint8_t prop = SEC_ACE_FLAG_OBJECT_INHERIT | SEC_ACE_FLAG_CONTAINER_INHERIT;
	bool pa = (a->flags & prop) != 0, pb = (b->flags & prop) != 0;
	if (pa != pb) {
		return pa ? -1 : 1;
	}
	return 0;
}

int inherited_cmp(const void *pa, const void *pb)
{
	const auto *a = (const struct security_ace *)pa;
	const auto *b = (const struct security_ace *)pb;
	bool ia = (a->flags & SEC_ACE_FLAG_INHERITED_ACE) != 0, ib = (b->flags & SEC_ACE_FLAG_INHERITED_ACE) != 0;
	return (int)ia - (int)ib;
}

int canonical_cmp(const void *pa, const void *pb)
{
	return canonical_rank_cmp((const struct security_ace *)pa, (const struct security_ace *)pb);
}

struct security_descriptor *append_list(struct security_descriptor *sd, bool add_to_sacl, va_list ap)
{
	const char *sidstr;
	while ((sidstr = va_arg(ap, const char *)) != nullptr) {
		auto type = (enum security_ace_type)va_arg(ap, unsigned int);
		uint32_t mask = va_arg(ap, uint32_t);
		// the flags are a byte, promoted to unsigned int through the argument list
		uint8_t flags = 0;
		bool flags_fit = korvi::narrow_to(va_arg(ap, unsigned int), &flags);
		auto *ace = flags_fit ? hpool_zero(sd, struct security_ace) : nullptr;
		if (ace == nullptr) {
			hpool_free(sd);
			return nullptr;
		}
		ace->type = type;
		ace->access_mask = mask;
		ace->flags = flags;
		if (!dom_sid_parse(sidstr, &ace->trustee)) {
			hpool_free(sd);
			return nullptr;
		}
		NTSTATUS status = acl_add(sd, add_to_sacl, ace);
		hpool_free(ace);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(sd);
			return nullptr;
		}
	}
	return sd;
}

struct security_descriptor *create_with_list(HPOOL_CTX *mem_ctx, bool add_to_sacl, uint16_t sd_type,
                                             const char *owner_sid, const char *group_sid, va_list ap)
{
	struct security_descriptor *sd = security_descriptor_initialise(mem_ctx);
	if (sd == nullptr) {
		return nullptr;
	}
	sd->type |= sd_type;
	if (owner_sid != nullptr) {
		sd->owner_sid = dom_sid_parse_hpool(sd, owner_sid);
		if (sd->owner_sid == nullptr) {
			hpool_free(sd);
			return nullptr;
		}
	}
	if (group_sid != nullptr) {
		sd->group_sid = dom_sid_parse_hpool(sd, group_sid);
		if (sd->group_sid == nullptr) {
			hpool_free(sd);
			return nullptr;
		}
	}
	return append_list(sd, add_to_sacl, ap);
}

} // namespace

void init_sec_ace(struct security_ace *t, const struct dom_sid *sid, enum security_ace_type type, uint32_t mask,
                  uint8_t flag) noexcept
{
	if (t == nullptr || sid == nullptr) {
		return;
	}
	t->type = type;
	t->flags = flag;
	// ndr_size_dom_sid is 8 + 4 * num_auths, num_auths an int8_t
	size_t sid_size = ndr_size_dom_sid(sid, 0);
	KORVI_BOUND(sid_size <= 8 + 4 * INT8_MAX);
	t->size = (uint16_t)(8 + sid_size);
	t->access_mask = mask;
	t->trustee = *sid;
}

void sec_ace_copy(struct security_ace *ace_dest, const struct security_ace *ace_src) noexcept
{
	if (ace_dest != nullptr && ace_src != nullptr) {
		*ace_dest = *ace_src;
	}
}

bool sec_ace_object(uint8_t type) noexcept
{
	return type >= SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT && type <= SEC_ACE_TYPE_SYSTEM_ALARM_OBJECT;
}

struct security_ace *security_ace_create(HPOOL_CTX *mem_ctx, const char *sid_str, enum security_ace_type type,
                                         uint32_t access_mask, uint8_t flags) noexcept
{
	auto *ace = hpool_zero(mem_ctx, struct security_ace);
	if (ace == nullptr) {
		return nullptr;
	}
	if (!dom_sid_parse(sid_str, &ace->trustee)) {
		hpool_free(ace);
		return nullptr;
	}
	ace->type = type;
	ace->access_mask = access_mask;
	ace->flags = flags;
	return ace;
}

bool security_ace_equal(const struct security_ace *ace1, const struct security_ace *ace2) noexcept
{
	if (ace1 == ace2) {
		return true;
	}
	if (ace1 == nullptr || ace2 == nullptr) {
		return false;
	}
	return ace1->type == ace2->type && ace1->flags == ace2->flags && ace1->access_mask == ace2->access_mask &&
	       dom_sid_equal(&ace1->trustee, &ace2->trustee);
}

struct security_acl *make_sec_acl(HPOOL_CTX *ctx, enum security_acl_revision revision, int num_aces,
                                  const struct security_ace *ace_list) noexcept
{
	if (num_aces < 0 || (num_aces > 0 && ace_list == nullptr)) {
		return nullptr;
	}
	auto *dst = hpool_zero(ctx, struct security_acl);
	if (dst == nullptr) {
		return nullptr;
	}
	dst->revision = revision;
	dst->num_aces = (uint32_t)num_aces;
	uint64_t size = 8;
	if (num_aces > 0) {
		dst->aces = hpool_array(dst, struct security_ace, num_aces);
		if (dst->aces == nullptr) {
			hpool_free(dst);
			return nullptr;
		}
		for (int i = 0; i < num_aces; i++) {
			dst->aces[i] = ace_list[i];
			size += ace_list[i].size;
		}
	}
	// The ACL carries its size in 16 bits: one that does not fit is no ACL.
	if (size > UINT16_MAX) {
		hpool_free(dst);
		return nullptr;
	}
	dst->size = (uint16_t)size;
	return dst;
}

struct security_acl *security_acl_dup(HPOOL_CTX *mem_ctx, const struct security_acl *oacl) noexcept
{
	if (oacl == nullptr) {
		return nullptr;
	}
	if (oacl->num_aces > 0 && oacl->aces == nullptr) {
		return nullptr;
	}
	auto *nacl = hpool_zero(mem_ctx, struct security_acl);
	if (nacl == nullptr) {
		return nullptr;
	}
	nacl->revision = oacl->revision;
	nacl->size = oacl->size;
	nacl->num_aces = oacl->num_aces;
	if (oacl->num_aces > 0) {
		nacl->aces = (struct security_ace *)hpool_memdup(nacl, oacl->aces,
		                                                 sizeof(struct security_ace) * oacl->num_aces);
		if (nacl->aces == nullptr) {
			hpool_free(nacl);
			return nullptr;
		}
		hpool_set_name_const(nacl->aces, "struct security_ace");
	}
	return nacl;
}

struct security_acl *security_acl_concatenate(HPOOL_CTX *mem_ctx, const struct security_acl *acl1,
                                              const struct security_acl *acl2) noexcept
{
	if (acl1 == nullptr && acl2 == nullptr) {
		return nullptr;
	}
	if (acl1 == nullptr) {
		return security_acl_dup(mem_ctx, acl2);
	}
	if (acl2 == nullptr) {
		return security_acl_dup(mem_ctx, acl1);
	}
	if ((acl1->num_aces > 0 && acl1->aces == nullptr) || (acl2->num_aces > 0 && acl2->aces == nullptr)) {
		return nullptr;
	}
	uint64_t total = (uint64_t)acl1->num_aces + acl2->num_aces;
	uint32_t size = (uint32_t)acl1->size + acl2->size;
	// the joined ACL's size is a 16-bit field too
	if (total > UINT32_MAX || size > UINT16_MAX) {
		return nullptr;
	}
	auto *nacl = hpool_zero(mem_ctx, struct security_acl);
	if (nacl == nullptr) {
		return nullptr;
	}
	nacl->revision = acl1->revision;
	nacl->size = (uint16_t)size;
	nacl->num_aces = (uint32_t)total;
	if (total > 0) {
		nacl->aces = hpool_array(mem_ctx, struct security_ace, total);
		if (nacl->aces == nullptr) {
			hpool_free(nacl);
			return nullptr;
		}
		for (uint32_t i = 0; i < ace_count(acl1); i++) {
			nacl->aces[i] = acl1->aces[i];
		}
		for (uint32_t i = 0; i < ace_count(acl2); i++) {
			nacl->aces[acl1->num_aces + i] = acl2->aces[i];
		}
	}
	return nacl;
}

bool security_acl_equal(const struct security_acl *acl1, const struct security_acl *acl2) noexcept
{
	if (acl1 == acl2) {
		return true;
	}
	if (acl1 == nullptr || acl2 == nullptr) {
		return false;
	}
	if (acl1->revision != acl2->revision || acl1->num_aces != acl2->num_aces) {
		return false;
	}
	for (uint32_t i = 0; i < ace_count(acl1); i++) {
		if (!security_ace_equal(&acl1->aces[i], &acl2->aces[i])) {
			return false;
		}
	}
	return true;
}

void dacl_sort_into_canonical_order(struct security_ace *srclist, unsigned int num_aces) noexcept
{
	if (srclist == nullptr || num_aces == 0) {
		return;
	}
	qsort(srclist, num_aces, sizeof(srclist[0]), inherited_cmp);
	unsigned int i = 0;
	while (i < num_aces && (srclist[i].flags & SEC_ACE_FLAG_INHERITED_ACE) == 0) {
		i++;
	}
	if (i >= 2) {
		qsort(srclist, i, sizeof(srclist[0]), canonical_cmp);
	}
	// the loop above leaves i at most num_aces
	size_t rest = (size_t)num_aces - i;
	if (rest >= 2) {
		qsort(&srclist[i], rest, sizeof(srclist[0]), canonical_cmp);
	}
}

struct security_descriptor *security_descriptor_initialise(HPOOL_CTX *mem_ctx) noexcept
{
	auto *sd = hpool_zero(mem_ctx, struct security_descriptor);
	if (sd == nullptr) {
		return nullptr;
	}
	sd->revision = SECURITY_DESCRIPTOR_REVISION_1;
	sd->type = SEC_DESC_SELF_RELATIVE;
	return sd;
}

struct security_descriptor *security_descriptor_copy(HPOOL_CTX *mem_ctx, const struct security_descriptor *osd) noexcept
{
	if (osd == nullptr) {
		return nullptr;
	}
	auto *nsd = hpool_zero(mem_ctx, struct security_descriptor);
	if (nsd == nullptr) {
		return nullptr;
	}
	nsd->revision = osd->revision;
	nsd->type = osd->type;
	if ((osd->owner_sid != nullptr && (nsd->owner_sid = dom_sid_dup(nsd, osd->owner_sid)) == nullptr) ||
	    (osd->group_sid != nullptr && (nsd->group_sid = dom_sid_dup(nsd, osd->group_sid)) == nullptr) ||
	    (osd->sacl != nullptr && (nsd->sacl = security_acl_dup(nsd, osd->sacl)) == nullptr) ||
	    (osd->dacl != nullptr && (nsd->dacl = security_acl_dup(nsd, osd->dacl)) == nullptr)) {
		hpool_free(nsd);
		return nullptr;
	}
	return nsd;
}

struct security_descriptor *make_sec_desc(HPOOL_CTX *ctx, enum security_descriptor_revision revision, uint16_t type,
                                          const struct dom_sid *owner_sid, const struct dom_sid *grp_sid,
                                          struct security_acl *sacl, struct security_acl *dacl,
                                          size_t *sd_size) noexcept
{
	if (sd_size != nullptr) {
		*sd_size = 0;
	}
	auto *dst = security_descriptor_initialise(ctx);
	if (dst == nullptr) {
		return nullptr;
	}
	dst->revision = revision;
	dst->type = type;
	if (sacl != nullptr) {
		dst->sacl = security_acl_dup(dst, sacl);
		if (dst->sacl == nullptr) {
			goto err;
		}
		dst->type |= SEC_DESC_SACL_PRESENT;
	}
	if (dacl != nullptr) {
		dst->dacl = security_acl_dup(dst, dacl);
		if (dst->dacl == nullptr) {
			goto err;
		}
		dst->type |= SEC_DESC_DACL_PRESENT;
	}
	if (owner_sid != nullptr) {
		dst->owner_sid = dom_sid_dup(dst, owner_sid);
		if (dst->owner_sid == nullptr) {
			goto err;
		}
	}
	if (grp_sid != nullptr) {
		dst->group_sid = dom_sid_dup(dst, grp_sid);
		if (dst->group_sid == nullptr) {
			goto err;
		}
	}
	if (sd_size != nullptr) {
		*sd_size = ndr_size_security_descriptor(dst, 0);
	}
	return dst;
err:
	hpool_free(dst);
	return nullptr;
}

struct security_descriptor *make_standard_sec_desc(HPOOL_CTX *ctx, const struct dom_sid *owner_sid,
                                                   const struct dom_sid *grp_sid, struct security_acl *dacl,
                                                   size_t *sd_size) noexcept
{
	return make_sec_desc(ctx, SECURITY_DESCRIPTOR_REVISION_1, SEC_DESC_SELF_RELATIVE, owner_sid, grp_sid, nullptr,
	                     dacl, sd_size);
}

struct sec_desc_buf *make_sec_desc_buf(HPOOL_CTX *ctx, size_t len, const struct security_descriptor *sec_desc) noexcept
{
	if (!korvi::fits<uint32_t>(len)) {
		return nullptr;
	}
	auto *dst = hpool_zero(ctx, struct sec_desc_buf);
	if (dst == nullptr) {
		return nullptr;
	}
	dst->sd_size = (uint32_t)len;
	if (sec_desc != nullptr) {
		dst->sd = security_descriptor_copy(ctx, sec_desc);
		if (dst->sd == nullptr) {
			hpool_free(dst);
			return nullptr;
		}
	}
	return dst;
}

struct sec_desc_buf *dup_sec_desc_buf(HPOOL_CTX *ctx, const struct sec_desc_buf *src) noexcept
{
	if (src == nullptr) {
		return nullptr;
	}
	return make_sec_desc_buf(ctx, src->sd_size, src->sd);
}

struct security_descriptor *sec_desc_merge(HPOOL_CTX *ctx, const struct security_descriptor *new_sdb,
                                           const struct security_descriptor *old_sdb) noexcept
{
	if (new_sdb == nullptr || old_sdb == nullptr) {
		return nullptr;
	}
	const struct dom_sid *owner = new_sdb->owner_sid ? new_sdb->owner_sid : old_sdb->owner_sid;
	const struct dom_sid *group = new_sdb->group_sid ? new_sdb->group_sid : old_sdb->group_sid;
	struct security_acl *dacl = (new_sdb->type & SEC_DESC_DACL_PRESENT) ? new_sdb->dacl : old_sdb->dacl;
	size_t size = 0;
	return make_sec_desc(ctx, new_sdb->revision, new_sdb->type & ~SEC_DESC_SACL_PRESENT, owner, group, nullptr,
	                     dacl, &size);
}

struct sec_desc_buf *sec_desc_merge_buf(HPOOL_CTX *ctx, const struct sec_desc_buf *new_sdb,
                                        const struct sec_desc_buf *old_sdb) noexcept
{
	if (new_sdb == nullptr || old_sdb == nullptr || new_sdb->sd == nullptr || old_sdb->sd == nullptr) {
		return nullptr;
	}
	struct security_descriptor *psd = sec_desc_merge(ctx, new_sdb->sd, old_sdb->sd);
	if (psd == nullptr) {
		return nullptr;
	}
	struct sec_desc_buf *ret = make_sec_desc_buf(ctx, ndr_size_security_descriptor(psd, 0), psd);
	hpool_free(psd);
	return ret;
}

uint32_t get_sec_info(const struct security_descriptor *sd) noexcept
{
	if (sd == nullptr) {
		return 0;
	}
	uint32_t sec_info = 0;
	if (sd->owner_sid != nullptr) {
		sec_info |= SECINFO_OWNER;
	}
	if (sd->group_sid != nullptr) {
		sec_info |= SECINFO_GROUP;
	}
	if (sd->sacl != nullptr) {
		sec_info |= SECINFO_SACL;
	}
	if (sd->dacl != nullptr) {
		sec_info |= SECINFO_DACL;
	}
	if (sd->type & SEC_DESC_SACL_PROTECTED) {
		sec_info |= SECINFO_PROTECTED_SACL;
	} else if (sd->type & SEC_DESC_SACL_AUTO_INHERITED) {
		sec_info |= SECINFO_UNPROTECTED_SACL;
	}
	if (sd->type & SEC_DESC_DACL_PROTECTED) {
		sec_info |= SECINFO_PROTECTED_DACL;
	} else if (sd->type & SEC_DESC_DACL_AUTO_INHERITED) {
		sec_info |= SECINFO_UNPROTECTED_DACL;
	}
	return sec_info;
}

NTSTATUS security_descriptor_for_client(HPOOL_CTX *mem_ctx, const struct security_descriptor *ss, uint32_t sec_info,
                                        uint32_t access_granted, struct security_descriptor **_csd) noexcept
{
	if (_csd == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	*_csd = nullptr;
	if (ss == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	uint32_t access_required = 0;
	if (sec_info & (SECINFO_OWNER | SECINFO_GROUP | SECINFO_DACL)) {
		access_required |= SEC_STD_READ_CONTROL;
	}
	if (sec_info & SECINFO_SACL) {
		access_required |= SEC_FLAG_SYSTEM_SECURITY;
	}
	if ((access_required & ~access_granted) != 0) {
		return NT_STATUS_ACCESS_DENIED;
	}
	struct security_descriptor *csd = security_descriptor_copy(mem_ctx, ss);
	if (csd == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (!(sec_info & SECINFO_OWNER)) {
		hpool_free(csd->owner_sid);
		csd->owner_sid = nullptr;
		csd->type &= ~SEC_DESC_OWNER_DEFAULTED;
	}
	if (!(sec_info & SECINFO_GROUP)) {
		hpool_free(csd->group_sid);
		csd->group_sid = nullptr;
		csd->type &= ~SEC_DESC_GROUP_DEFAULTED;
	}
	if (!(sec_info & SECINFO_DACL)) {
		hpool_free(csd->dacl);
		csd->dacl = nullptr;
		csd->type &= ~0x154c;
	}
	if (!(sec_info & SECINFO_SACL)) {
		hpool_free(csd->sacl);
		csd->sacl = nullptr;
		csd->type &= ~0x2ab0;
	}
	*_csd = csd;
	return NT_STATUS_OK;
}

NTSTATUS security_descriptor_sacl_add(struct security_descriptor *sd, const struct security_ace *ace) noexcept
{
	return acl_add(sd, true, ace);
}

NTSTATUS security_descriptor_dacl_add(struct security_descriptor *sd, const struct security_ace *ace) noexcept
{
	return acl_add(sd, false, ace);
}

NTSTATUS security_descriptor_dacl_del(struct security_descriptor *sd, const struct dom_sid *trustee) noexcept
{
	if (sd == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	return acl_del(sd->dacl, trustee);
}

NTSTATUS security_descriptor_sacl_del(struct security_descriptor *sd, const struct dom_sid *trustee) noexcept
{
	if (sd == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	return acl_del(sd->sacl, trustee);
}

bool security_descriptor_equal(const struct security_descriptor *sd1, const struct security_descriptor *sd2) noexcept
{
	if (sd1 == sd2) {
		return true;
	}
	if (sd1 == nullptr || sd2 == nullptr) {
		return false;
	}
	return sd1->revision == sd2->revision && sd1->type == sd2->type &&
	       dom_sid_equal(sd1->owner_sid, sd2->owner_sid) && dom_sid_equal(sd1->group_sid, sd2->group_sid) &&
	       security_acl_equal(sd1->sacl, sd2->sacl) && security_acl_equal(sd1->dacl, sd2->dacl);
}

bool security_descriptor_mask_equal(const struct security_descriptor *sd1, const struct security_descriptor *sd2,
                                    uint32_t mask) noexcept
{
	if (sd1 == sd2) {
		return true;
	}
	if (sd1 == nullptr || sd2 == nullptr) {
		return false;
	}
	if (sd1->revision != sd2->revision || (sd1->type & mask) != (sd2->type & mask)) {
		return false;
	}
	if (!dom_sid_equal(sd1->owner_sid, sd2->owner_sid) || !dom_sid_equal(sd1->group_sid, sd2->group_sid)) {
		return false;
	}
	if ((mask & SEC_DESC_DACL_PRESENT) && !security_acl_equal(sd1->dacl, sd2->dacl)) {
		return false;
	}
	if ((mask & SEC_DESC_SACL_PRESENT) && !security_acl_equal(sd1->sacl, sd2->sacl)) {
		return false;
	}
	return true;
}

struct security_descriptor *security_descriptor_append(struct security_descriptor *sd, ...) noexcept
{
	if (sd == nullptr) {
		return nullptr;
	}
	va_list ap;
	va_start(ap, sd);
	sd = append_list(sd, false, ap);
	va_end(ap);
	return sd;
}

struct security_descriptor *security_descriptor_dacl_create(HPOOL_CTX *mem_ctx, uint16_t sd_type, const char *owner_sid,
                                                            const char *group_sid, ...) noexcept
{
	va_list ap;
	va_start(ap, group_sid);
	struct security_descriptor *sd = create_with_list(mem_ctx, false, sd_type, owner_sid, group_sid, ap);
	va_end(ap);
	return sd;
}

struct security_descriptor *security_descriptor_sacl_create(HPOOL_CTX *mem_ctx, uint16_t sd_type, const char *owner_sid,
                                                            const char *group_sid, ...) noexcept
{
	va_list ap;
	va_start(ap, group_sid);
	struct security_descriptor *sd = create_with_list(mem_ctx, true, sd_type, owner_sid, group_sid, ap);
	va_end(ap);
	return sd;
}

bool security_descriptor_with_ms_nfs(const struct security_descriptor *psd) noexcept
{
	if (psd == nullptr || psd->dacl == nullptr) {
		return false;
	}
	for (uint32_t i = 0; i < ace_count(psd->dacl); i++) {
		if (dom_sid_compare_domain(&global_sid_Unix_NFS, &psd->dacl->aces[i].trustee) == 0) {
			return true;
		}
	}
	return false;
}

NTSTATUS marshall_sec_desc(HPOOL_CTX *mem_ctx, const struct security_descriptor *secdesc, uint8_t **data,
                           size_t *len) noexcept
{
	if (secdesc == nullptr || data == nullptr || len == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	DATA_BLOB blob = {};
	enum ndr_err_code ndr_err =
	        ndr_push_struct_blob(&blob, mem_ctx, secdesc, korvi::ndr::push_fn<ndr_push_security_descriptor>);
	if (ndr_err != NDR_ERR_SUCCESS) {
		DEBUG(0, ("ndr_push_security_descriptor failed: %s\n", ndr_map_error2string(ndr_err)));
		return ndr_map_error2ntstatus(ndr_err);
	}
	*data = blob.data;
	*len = blob.length;
	return NT_STATUS_OK;
}

NTSTATUS marshall_sec_desc_buf(HPOOL_CTX *mem_ctx, const struct sec_desc_buf *secdesc_buf, uint8_t **data,
                               size_t *len) noexcept
{
	if (secdesc_buf == nullptr || data == nullptr || len == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	DATA_BLOB blob = {};
	enum ndr_err_code ndr_err =
	        ndr_push_struct_blob(&blob, mem_ctx, secdesc_buf, korvi::ndr::push_fn<ndr_push_sec_desc_buf>);
	if (ndr_err != NDR_ERR_SUCCESS) {
		DEBUG(0, ("ndr_push_sec_desc_buf failed: %s\n", ndr_map_error2string(ndr_err)));
		return ndr_map_error2ntstatus(ndr_err);
	}
	*data = blob.data;
	*len = blob.length;
	return NT_STATUS_OK;
}

namespace {

// One NDR structure pulled from a buffer into a fresh allocation under
// mem_ctx; nothing is left allocated when the pull fails.
template <typename T>
NTSTATUS unmarshall_one(HPOOL_CTX *mem_ctx, const uint8_t *data, size_t len, T **out, const char *type_name,
                        ndr_pull_flags_fn_t pull, const char *pull_name)
{
	if (data == nullptr || len == 0 || out == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	auto *result = (T *)_hpool_zero(mem_ctx, sizeof(T), type_name);
	if (result == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB blob = {(uint8_t *)data, len};
	enum ndr_err_code ndr_err = ndr_pull_struct_blob(&blob, result, result, pull);
	if (ndr_err != NDR_ERR_SUCCESS) {
		DEBUG(0, ("%s failed: %s\n", pull_name, ndr_map_error2string(ndr_err)));
		hpool_free(result);
		return ndr_map_error2ntstatus(ndr_err);
	}
	*out = result;
	return NT_STATUS_OK;
}

} // namespace

NTSTATUS unmarshall_sec_desc(HPOOL_CTX *mem_ctx, const uint8_t *data, size_t len,
                             struct security_descriptor **psecdesc) noexcept
{
	return unmarshall_one(mem_ctx, data, len, psecdesc, "struct security_descriptor",
	                      korvi::ndr::pull_fn<ndr_pull_security_descriptor>, "ndr_pull_security_descriptor");
}

NTSTATUS unmarshall_sec_desc_buf(HPOOL_CTX *mem_ctx, const uint8_t *data, size_t len,
                                 struct sec_desc_buf **psecdesc_buf) noexcept
{
	return unmarshall_one(mem_ctx, data, len, psecdesc_buf, "struct sec_desc_buf",
	                      korvi::ndr::pull_fn<ndr_pull_sec_desc_buf>, "ndr_pull_sec_desc_buf");
}
