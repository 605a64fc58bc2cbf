// What a trusted forest sends about itself, made fit to store: its records
// checked and freed of duplicates, put in their final order, checked
// against what other trusts and the local forest already claim, and
// combined with what is stored for the trust.
#include <cstring>
#include <strings.h>

#include <korvi/charset.h>
#include <korvi/dsdb_trust.h>
#include <korvi/hpool.h>
#include <korvi/security.h>
#include <korvi/util_time.h>

#include "dsdb/dsdb_trust_internal.h"
#include "hpool/hpool_internal.h"

namespace {

bool related(int cmp)
{
	return cmp != -1 && cmp != 1;
}

// The name of a record whose copy this code owns and may shorten.
char *own_name(struct lsa_ForestTrustRecord *r)
{
	return const_cast<char *>(dsdb_trust_record_name(r));
}

// Replaces *slot by a copy of text under owner.
bool replace_string(void *owner, const char **slot, const char *text)
{
	char *copy = hpool_strdup(owner, text);
	if (copy == nullptr)
		return false;
	*slot = copy;
	return true;
}

// Whether slot u of the result repeats an earlier record of its type.
bool is_duplicate(const struct lsa_ForestTrustInformation *info, uint32_t u)
{
	const struct lsa_ForestTrustRecord *n = info->entries[u];
	for (uint32_t i = 0; i < u; i++) {
		const struct lsa_ForestTrustRecord *e = info->entries[i];
		if (e == nullptr || e->type != n->type)
			continue;
		if (dsdb_trust_dns_name_cmp(dsdb_trust_record_name(n), dsdb_trust_record_name(e)) == 0)
			return true;
		if (n->type != LSA_FOREST_TRUST_DOMAIN_INFO)
			continue;
		const auto &a = n->forest_trust_data.domain_info, &b = e->forest_trust_data.domain_info;
		if (strcasecmp_m(a.netbios_domain_name.string, b.netbios_domain_name.string) == 0 ||
		    dom_sid_compare(a.domain_sid, b.domain_sid) == 0)
			return true;
	}
	return false;
}

NTSTATUS check_structure(const struct lsa_ForestTrustInformation *info)
{
	for (uint32_t i = 0; i < info->count; i++) {
		const struct lsa_ForestTrustRecord *a = info->entries[i];
		if (a == nullptr)
			continue;
		bool covered = a->type == LSA_FOREST_TRUST_TOP_LEVEL_NAME;
		for (uint32_t j = 0; j < info->count; j++) {
			const struct lsa_ForestTrustRecord *t = info->entries[j];
			if (t == nullptr || t->type != LSA_FOREST_TRUST_TOP_LEVEL_NAME || i == j)
				continue;
			int c = dsdb_trust_dns_name_cmp(dsdb_trust_record_name(a), dsdb_trust_record_name(t));
			if (a->type == LSA_FOREST_TRUST_TOP_LEVEL_NAME && related(c))
				return NT_STATUS_INVALID_PARAMETER;
			if (a->type == LSA_FOREST_TRUST_TOP_LEVEL_NAME_EX && c == -2)
				covered = true;
			if (a->type == LSA_FOREST_TRUST_DOMAIN_INFO && (c == 0 || c == -2))
				covered = true;
		}
		if (!covered)
			return NT_STATUS_INVALID_PARAMETER;
	}
	return NT_STATUS_OK;
}

NTSTATUS append_with(struct lsa_ForestTrustInformation *info, const struct lsa_ForestTrustRecord *r, uint32_t flags,
                     NTTIME time)
{
	struct lsa_ForestTrustRecord copy = *r;
	copy.flags = flags;
	copy.time = time;
	return dsdb_trust_forest_info_append(info, &copy);
}

// Step 2's passes: records of the wanted kind appended from the last slot
// to the first.
NTSTATUS append_pass(struct lsa_ForestTrustInformation *out, const struct lsa_ForestTrustInformation *in, bool domains,
                     NTTIME now)
{
	for (uint32_t i = in->count; i > 0;) {
		i--;
		const struct lsa_ForestTrustRecord *r = in->entries[i];
		if (r == nullptr)
			continue;
		if (r->type > LSA_FOREST_TRUST_DOMAIN_INFO)
			return NT_STATUS_INVALID_PARAMETER;
		if ((r->type == LSA_FOREST_TRUST_DOMAIN_INFO) != domains)
			continue;
		NTSTATUS status = append_with(out, r, r->flags, r->time != 0 ? r->time : now);
		if (!NT_STATUS_IS_OK(status))
			return status;
	}
	return NT_STATUS_OK;
}

NTSTATUS verify_tln(const struct lsa_TrustDomainInfoInfoEx *ref_tdo, const struct lsa_ForestTrustInformation *ref_info,
                    enum lsa_ForestTrustCollisionRecordType type, struct lsa_ForestTrustCollisionInfo *c_info,
                    struct lsa_ForestTrustInformation *new_info, uint32_t m)
{
	struct lsa_ForestTrustRecord *n = new_info->entries[m];
	if (n->forest_trust_data.top_level_name.string == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	bool ref_excludes = dsdb_trust_has_tln_exclusion(ref_info, n->forest_trust_data.top_level_name.string);
	uint32_t collected = 0;
	for (uint32_t i = 0; i < ref_info->count; i++) {
		const struct lsa_ForestTrustRecord *r = ref_info->entries[i];
		if (r == nullptr || r->type != LSA_FOREST_TRUST_TOP_LEVEL_NAME ||
		    r->forest_trust_data.top_level_name.string == nullptr)
			continue;
		const char *rname = r->forest_trust_data.top_level_name.string;
		int c = dsdb_trust_dns_name_cmp(n->forest_trust_data.top_level_name.string, rname);
		if (!related(c))
			continue;
		if (c == 0 && !replace_string(n, &n->forest_trust_data.top_level_name.string, rname))
			return NT_STATUS_NO_MEMORY;
		if (ref_excludes || (r->flags & LSA_TLN_DISABLED_MASK) || (n->flags & LSA_TLN_DISABLED_MASK))
			continue;
		if (c == 2 && dsdb_trust_has_tln_exclusion(new_info, rname))
			continue;
		collected |= LSA_TLN_DISABLED_CONFLICT;
	}
	if (collected == 0)
		return NT_STATUS_OK;
	n->flags |= collected;
	return dsdb_trust_collision_append(c_info, type, m, n->flags, ref_tdo->domain_name.string);
}

NTSTATUS verify_domain(const struct lsa_TrustDomainInfoInfoEx *ref_tdo,
                       const struct lsa_ForestTrustInformation *ref_info, enum lsa_ForestTrustCollisionRecordType type,
                       struct lsa_ForestTrustCollisionInfo *c_info, struct lsa_ForestTrustInformation *new_info,
                       uint32_t k)
{
	struct lsa_ForestTrustRecord *y = new_info->entries[k];
	auto &yd = y->forest_trust_data.domain_info;
	if (yd.dns_domain_name.string == nullptr || yd.netbios_domain_name.string == nullptr ||
	    yd.domain_sid == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	bool under_tln = dsdb_trust_has_enabled_tln(ref_info, yd.dns_domain_name.string);
	uint32_t collected = 0;
	for (uint32_t i = 0; i < ref_info->count; i++) {
		const struct lsa_ForestTrustRecord *r = ref_info->entries[i];
		if (r == nullptr)
			continue;
		bool sid_conflict = under_tln && !(y->flags & LSA_SID_DISABLED_MASK);
		bool nb_conflict = under_tln && !(y->flags & LSA_NB_DISABLED_MASK);
		const char *name = nullptr;
		if (r->type == LSA_FOREST_TRUST_TOP_LEVEL_NAME) {
			name = r->forest_trust_data.top_level_name.string;
			sid_conflict = nb_conflict = false;
		} else if (r->type == LSA_FOREST_TRUST_DOMAIN_INFO) {
			name = r->forest_trust_data.domain_info.dns_domain_name.string;
			if (r->flags & LSA_SID_DISABLED_MASK)
				sid_conflict = false;
			if (r->flags & LSA_NB_DISABLED_MASK)
				nb_conflict = false;
		} else {
			continue;
		}
		if (name == nullptr)
			continue;
		int c = dsdb_trust_dns_name_cmp(yd.dns_domain_name.string, name);
		if (!related(c))
			sid_conflict = nb_conflict = false;
		if (c == 0 && !replace_string(y, &yd.dns_domain_name.string, name))
			return NT_STATUS_NO_MEMORY;
		if (r->type != LSA_FOREST_TRUST_DOMAIN_INFO)
			continue;
		const auto &rd = r->forest_trust_data.domain_info;
		if (sid_conflict && rd.domain_sid != nullptr && dom_sid_equal(yd.domain_sid, rd.domain_sid))
			collected |= LSA_SID_DISABLED_CONFLICT;
		if (rd.netbios_domain_name.string != nullptr &&
		    strcasecmp_m(yd.netbios_domain_name.string, rd.netbios_domain_name.string) == 0) {
			if (!replace_string(y, &yd.netbios_domain_name.string, rd.netbios_domain_name.string))
				return NT_STATUS_NO_MEMORY;
			if (nb_conflict)
				collected |= LSA_NB_DISABLED_CONFLICT;
		}
	}
	if (collected == 0)
		return NT_STATUS_OK;
	y->flags |= collected;
	return dsdb_trust_collision_append(c_info, type, k, y->flags, ref_tdo->domain_name.string);
}

uint32_t count_of(const struct lsa_ForestTrustInformation *info)
{
	return info != nullptr ? info->count : 0;
}

NTSTATUS merge_tlns(struct lsa_ForestTrustInformation *out, const struct lsa_TrustDomainInfoInfoEx *tdo,
                    const struct lsa_ForestTrustInformation *ofti, const struct lsa_ForestTrustInformation *nfti)
{
	for (uint32_t i = 0; i < nfti->count; i++) {
		const struct lsa_ForestTrustRecord *n = nfti->entries[i];
		if (n == nullptr)
			return NT_STATUS_INVALID_PARAMETER;
		if (n->type != LSA_FOREST_TRUST_TOP_LEVEL_NAME)
			continue;
		const char *name = n->forest_trust_data.top_level_name.string;
		if (name == nullptr)
			return NT_STATUS_INVALID_PARAMETER;
		NTSTATUS status = NT_STATUS_OK;
		if (dsdb_trust_dns_name_cmp(name, tdo->domain_name.string) == 0) {
			// The trust's own name keeps what it came with.
			status = dsdb_trust_forest_info_append(out, n);
			if (!NT_STATUS_IS_OK(status))
				return status;
			continue;
		}
		bool covered = false;
		for (uint32_t j = 0; j < out->count && !covered; j++) {
			int c = dsdb_trust_dns_name_cmp(out->entries[j]->forest_trust_data.top_level_name.string, name);
			covered = c == 0 || c == 2;
		}
		if (covered)
			continue;
		uint32_t flags = LSA_TLN_DISABLED_NEW;
		NTTIME time = 0;
		for (uint32_t j = 0; j < count_of(ofti); j++) {
			const struct lsa_ForestTrustRecord *o = ofti->entries[j];
			if (o == nullptr || o->type != LSA_FOREST_TRUST_TOP_LEVEL_NAME ||
			    dsdb_trust_dns_name_cmp(o->forest_trust_data.top_level_name.string, name) != 0)
				continue;
			flags = o->flags;
			time = o->time;
		}
		status = append_with(out, n, flags, time);
		if (!NT_STATUS_IS_OK(status))
			return status;
	}
	return NT_STATUS_OK;
}

bool result_has_sid(const struct lsa_ForestTrustInformation *out, const struct dom_sid *sid)
{
	for (uint32_t j = 0; j < out->count; j++) {
		const struct lsa_ForestTrustRecord *e = out->entries[j];
		if (e->type == LSA_FOREST_TRUST_DOMAIN_INFO &&
		    dom_sid_equal(e->forest_trust_data.domain_info.domain_sid, sid))
			return true;
	}
	return false;
}

NTSTATUS merge_domains(struct lsa_ForestTrustInformation *out, const struct lsa_ForestTrustInformation *ofti,
                       const struct lsa_ForestTrustInformation *nfti)
{
	for (uint32_t i = 0; i < nfti->count; i++) {
		const struct lsa_ForestTrustRecord *n = nfti->entries[i];
		if (n == nullptr)
			return NT_STATUS_INVALID_PARAMETER;
		if (n->type != LSA_FOREST_TRUST_DOMAIN_INFO)
			continue;
		const auto &nd = n->forest_trust_data.domain_info;
		if (nd.domain_sid == nullptr || nd.dns_domain_name.string == nullptr ||
		    nd.netbios_domain_name.string == nullptr)
			return NT_STATUS_INVALID_PARAMETER;
		if (result_has_sid(out, nd.domain_sid))
			continue;
		uint32_t flags = 0;
		NTTIME time = 0;
		for (uint32_t j = 0; j < count_of(ofti); j++) {
			const struct lsa_ForestTrustRecord *o = ofti->entries[j];
			if (o == nullptr || o->type != LSA_FOREST_TRUST_DOMAIN_INFO)
				continue;
			const char *onb = o->forest_trust_data.domain_info.netbios_domain_name.string;
			// The stored record is matched on ASCII case only.
			if (onb == nullptr || strcasecmp(onb, nd.netbios_domain_name.string) != 0)
				continue;
			flags = o->flags;
			time = o->time;
		}
		NTSTATUS status = append_with(out, n, flags, time);
		if (!NT_STATUS_IS_OK(status))
			return status;
	}
	for (uint32_t i = 0; i < count_of(ofti); i++) {
		const struct lsa_ForestTrustRecord *o = ofti->entries[i];
		if (o == nullptr || o->type != LSA_FOREST_TRUST_DOMAIN_INFO)
			continue;
		const auto &od = o->forest_trust_data.domain_info;
		if (od.domain_sid == nullptr || od.dns_domain_name.string == nullptr ||
		    od.netbios_domain_name.string == nullptr ||
		    !(o->flags & (LSA_SID_DISABLED_ADMIN | LSA_NB_DISABLED_ADMIN)) ||
		    result_has_sid(out, od.domain_sid))
			continue;
		NTSTATUS status = dsdb_trust_forest_info_append(out, o);
		if (!NT_STATUS_IS_OK(status))
			return status;
	}
	return NT_STATUS_OK;
}

NTSTATUS merge_exclusions(struct lsa_ForestTrustInformation *out, const struct lsa_ForestTrustInformation *ofti)
{
	uint32_t names = out->count;
	for (uint32_t i = 0; i < count_of(ofti); i++) {
		const struct lsa_ForestTrustRecord *o = ofti->entries[i];
		if (o == nullptr || o->type != LSA_FOREST_TRUST_TOP_LEVEL_NAME_EX ||
		    o->forest_trust_data.top_level_name_ex.string == nullptr)
			continue;
		bool keep = true;
		for (uint32_t j = 0; j < names && keep; j++) {
			const struct lsa_ForestTrustRecord *t = out->entries[j];
			if (t->type != LSA_FOREST_TRUST_TOP_LEVEL_NAME)
				continue;
			int c = dsdb_trust_dns_name_cmp(t->forest_trust_data.top_level_name.string,
			                                o->forest_trust_data.top_level_name_ex.string);
			keep = c == 0 || c == 2;
		}
		if (!keep)
			continue;
		NTSTATUS status = dsdb_trust_forest_info_append(out, o);
		if (!NT_STATUS_IS_OK(status))
			return status;
	}
	return NT_STATUS_OK;
}

// Runs build on a new empty information in a frame; only a success moves
// it to parent.
template <typename F>
NTSTATUS in_frame(void *parent, struct lsa_ForestTrustInformation **_out, F build)
{
	*_out = nullptr;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	auto *out = hpool_zero(frame, struct lsa_ForestTrustInformation);
	NTSTATUS status = out != nullptr ? build(out) : NT_STATUS_NO_MEMORY;
	if (NT_STATUS_IS_OK(status))
		*_out = hpool_steal(parent, out);
	hpool_free(frame);
	return status;
}

} // namespace

extern "C" {

KORVI_EXPORT NTSTATUS dsdb_trust_normalize_forest_info_step1(void *parent,
                                                             const struct lsa_ForestTrustInformation *gfti,
                                                             struct lsa_ForestTrustInformation **_nfti) noexcept
{
	return in_frame(parent, _nfti, [gfti](struct lsa_ForestTrustInformation *out) {
		for (uint32_t u = 0; u < gfti->count; u++) {
			if (gfti->entries[u] == nullptr)
				return NT_STATUS_INVALID_PARAMETER;
			NTSTATUS status = dsdb_trust_forest_info_append(out, gfti->entries[u]);
			if (!NT_STATUS_IS_OK(status))
				return status;
			struct lsa_ForestTrustRecord *n = out->entries[u];
			char *name = own_name(n);
			size_t len = strlen(name);
			if (len > 1 && name[len - 1] == '.')
				name[len - 1] = '\0';
			// A byte search is exact for "..": no multi-byte UTF-8 sequence
			// holds a dot byte, and it cannot fail for lack of memory.
			if (name[0] == '.' || strstr(name, "..") != nullptr)
				return NT_STATUS_INVALID_PARAMETER;
			if (is_duplicate(out, u)) {
				hpool_free(n);
				out->entries[u] = nullptr;
			}
		}
		return check_structure(out);
	});
}

KORVI_EXPORT NTSTATUS dsdb_trust_normalize_forest_info_step2(void *parent,
                                                             const struct lsa_ForestTrustInformation *gfti,
                                                             struct lsa_ForestTrustInformation **_nfti) noexcept
{
	struct timeval tv = timeval_current();
	NTTIME now = timeval_to_nttime(&tv);
	return in_frame(parent, _nfti, [gfti, now](struct lsa_ForestTrustInformation *out) {
		NTSTATUS status = append_pass(out, gfti, false, now);
		return NT_STATUS_IS_OK(status) ? append_pass(out, gfti, true, now) : status;
	});
}

KORVI_EXPORT NTSTATUS dsdb_trust_verify_forest_info(const struct lsa_TrustDomainInfoInfoEx *ref_tdo,
                                                    const struct lsa_ForestTrustInformation *ref_info,
                                                    enum lsa_ForestTrustCollisionRecordType collision_type,
                                                    struct lsa_ForestTrustCollisionInfo *c_info,
                                                    struct lsa_ForestTrustInformation *new_info) noexcept
{
	for (uint32_t m = 0; m < new_info->count; m++) {
		if (new_info->entries[m] == nullptr || new_info->entries[m]->type != LSA_FOREST_TRUST_TOP_LEVEL_NAME)
			continue;
		NTSTATUS status = verify_tln(ref_tdo, ref_info, collision_type, c_info, new_info, m);
		if (!NT_STATUS_IS_OK(status))
			return status;
	}
	for (uint32_t k = 0; k < new_info->count; k++) {
		if (new_info->entries[k] == nullptr || new_info->entries[k]->type != LSA_FOREST_TRUST_DOMAIN_INFO)
			continue;
		NTSTATUS status = verify_domain(ref_tdo, ref_info, collision_type, c_info, new_info, k);
		if (!NT_STATUS_IS_OK(status))
			return status;
	}
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS dsdb_trust_merge_forest_info(void *parent, const struct lsa_TrustDomainInfoInfoEx *tdo,
                                                   const struct lsa_ForestTrustInformation *ofti,
                                                   const struct lsa_ForestTrustInformation *nfti,
                                                   struct lsa_ForestTrustInformation **_fti) noexcept
{
	return in_frame(parent, _fti, [tdo, ofti, nfti](struct lsa_ForestTrustInformation *out) {
		NTSTATUS status = merge_tlns(out, tdo, ofti, nfti);
		if (NT_STATUS_IS_OK(status))
			status = merge_domains(out, ofti, nfti);
		if (NT_STATUS_IS_OK(status))
			status = merge_exclusions(out, ofti);
		return status;
	});
}

KORVI_EXPORT NTSTATUS dsdb_trust_collision_append(struct lsa_ForestTrustCollisionInfo *c_info,
                                                  enum lsa_ForestTrustCollisionRecordType type, uint32_t idx,
                                                  uint32_t flags, const char *tdo_name) noexcept
{
	// one more than the count would wrap to an empty array
	if (c_info->count >= UINT32_MAX)
		return NT_STATUS_NO_MEMORY;
	auto **entries = hpool_realloc_array(c_info, c_info->entries, struct lsa_ForestTrustCollisionRecord *,
	                                     c_info->count + 1);
	if (entries == nullptr)
		return NT_STATUS_NO_MEMORY;
	c_info->entries = entries;
	entries[c_info->count] = nullptr;
	auto *r = hpool_zero(entries, struct lsa_ForestTrustCollisionRecord);
	if (r == nullptr)
		return NT_STATUS_NO_MEMORY;
	r->index = idx;
	r->type = type;
	r->flags = flags;
	if (tdo_name != nullptr && (r->name.string = hpool_strdup(r, tdo_name)) == nullptr) {
		hpool_free(r);
		return NT_STATUS_NO_MEMORY;
	}
	entries[c_info->count++] = r;
	return NT_STATUS_OK;
}

} // extern "C"
