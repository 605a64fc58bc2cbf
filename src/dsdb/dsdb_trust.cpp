// Forest trust information: the label-wise comparison of DNS names that
// decides every name match, lookups and checked appends of records, the
// conversion between the stored and the LSA form, and the descriptions of
// trusted domain objects and of the local forest's own domains.
#include <cstdlib>
#include <cstring>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/dsdb_trust.h>
#include <korvi/dsdb_facts.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/hpool.h>
#include <korvi/security.h>
#include <korvi/status.h>
#include <korvi/vrx_module.h>

#include "dsdb/dsdb_trust_internal.h"
#include "hpool/hpool_internal.h"
#include "os/assert.h"
#include "ndr/typed_fn.h"
#include "os/narrow.h"
#include "os/wrap.h"

namespace {

// A full DNS name takes at most 255 octets, so a valid one has fewer labels than this. Longer
// input is still accepted, but split_labels then treats it as a single label.
constexpr unsigned max_labels = 255;

// The label starts of a name, at most 255 of them, as 16-bit offsets.
struct dns_labels {
	// Borrowed from the caller and not necessarily NUL-terminated, so it must be read together
	// with len.
	const char *name = nullptr;
	size_t len = 0; // without an ignored trailing dot
	// 0 stands for a null name and differs from the empty string, which has one empty label.
	unsigned count = 0;
	// Left uninitialised; just the first count entries mean anything. Offset 0 comes first and the
	// others increase, so the last entry is the rightmost label.
	uint16_t start[max_labels];
};

// Records where each label begins, without copying the text. For "a.example.com" the starts are 0,
// 2 and 10. Each name gets some usable table, so the comparison has no error path to deal with.
void split_labels(const char *name, size_t len, dns_labels *l)
{
	l->name = name;
	l->count = 0;
	if (name == nullptr)
		return;
	// Makes "example.com." equal to "example.com". A lone "." is left alone, as removing its dot
	// would turn it into the empty name.
	if (len > 1 && name[len - 1] == '.')
		len--;
	l->len = len;
	l->start[0] = 0;
	l->count = 1;
	if (len == 0)
		return;
	// Offsets beyond this length would not fit the 16-bit table, so the name stays one label, as
	// set up above.
	if (len >= 65535)
		return;
	for (size_t i = 0; i < len; i++) {
		if (name[i] != '.')
			continue;
		// Reached at the 255th dot, that is, when a 256th label would begin. A cut-off table would
		// lose the rightmost labels, which are the ones compared first.
		if (l->count == max_labels) {
			// Too many labels: the whole name is one label.
			l->count = 1;
			return;
		}
		KORVI_BOUND(i < 65535); // below len, which is shorter
		l->start[l->count++] = (uint16_t)(i + 1);
	}
}

// strcasecmp_m over two counted texts.
int counted_casecmp(const char *a, size_t alen, const char *b, size_t blen)
{
	// Walks both texts one code point at a time. Equal code points skip the case mapping, and
	// others count as equal if their upper-case forms match. The result is negative, zero or
	// positive like that of strcasecmp; its size means nothing.
	while (alen > 0 && blen > 0) {
		size_t s1 = 0, s2 = 0;
		codepoint_t c1 = next_codepoint_ext(a, alen, CHARSET_UTF8, &s1);
		codepoint_t c2 = next_codepoint_ext(b, blen, CHARSET_UTF8, &s2);
		// Text that does not decode as UTF-8, or whose character would run past the counted end,
		// is compared bytewise from this position on. Names with broken encoding therefore still
		// get an order instead of an error.
		if (c1 == INVALID_CODEPOINT || c2 == INVALID_CODEPOINT || s1 == 0 || s2 == 0 || s1 > alen ||
		    s2 > blen) {
			size_t n = alen < blen ? alen : blen;
			int r = strncasecmp(a, b, n);
			if (r != 0)
				return r;
			return (alen > n ? (int)(signed char)a[n] : 0) - (blen > n ? (int)(signed char)b[n] : 0);
		}
		a += s1;
		alen -= s1;
		b += s2;
		blen -= s2;
		// The difference is taken from the code points as they stand, after both were found to
		// differ without regard to case.
		if (c1 != c2 && toupper_m(c1) != toupper_m(c2))
			return (int)korvi::wrap_sub(c1, c2);
	}
	// At least one text is used up here. If both are, the result is 0; otherwise the next byte of
	// the longer one decides.
	return (alen > 0 ? (int)(signed char)*a : 0) - (blen > 0 ? (int)(signed char)*b : 0);
}

// Turns a crossRef message into the description of a domain inside the forest. The result is
// allocated on mem_ctx and owns copies of its strings and SID, so it does not depend on msg. On
// failure it returns null with the reason in *status. A crossRef without dnsRoot, nETBIOSName or
// ncName is reported as database corruption.
struct lsa_TrustDomainInfoInfoEx *tdo_from_crossref(void *mem_ctx, struct vrx_context *vrx,
                                                    const struct vrx_message *msg, NTSTATUS *status)
{
	auto *tdo = hpool_zero(mem_ctx, struct lsa_TrustDomainInfoInfoEx);
	if (tdo == nullptr) {
		*status = NT_STATUS_NO_MEMORY;
		return nullptr;
	}
	const char *dns = vrx_msg_find_attr_as_string(msg, "dnsRoot", nullptr);
	const char *netbios = vrx_msg_find_attr_as_string(msg, "nETBIOSName", nullptr);
	// Parsed onto tdo, so the failure path needs just one free. On success the DN is released
	// separately, since only its SID is kept.
	struct vrx_dn *nc_dn = samdb_result_dn(vrx, tdo, msg, "ncName", nullptr);
	struct dom_sid sid;
	if (dns == nullptr || netbios == nullptr || nc_dn == nullptr) {
		*status = NT_STATUS_INTERNAL_DB_CORRUPTION;
	} else if (*status = dsdb_get_extended_dn_sid(nc_dn, &sid, "SID"); NT_STATUS_IS_OK(*status)) {
		tdo->domain_name.string = hpool_strdup(tdo, dns);
		tdo->netbios_name.string = hpool_strdup(tdo, netbios);
		tdo->sid = dom_sid_dup(tdo, &sid);
		if (tdo->domain_name.string == nullptr || tdo->netbios_name.string == nullptr || tdo->sid == nullptr)
			*status = NT_STATUS_NO_MEMORY;
	}
	if (!NT_STATUS_IS_OK(*status)) {
		hpool_free(tdo);
		return nullptr;
	}
	hpool_free(nc_dn);
	// These three are not read from the directory. A domain of the own forest is described by
	// fixed values: an uplevel trust, in both directions, within the forest.
	tdo->trust_type = LSA_TRUST_TYPE_UPLEVEL;
	tdo->trust_direction = LSA_TRUST_DIRECTION_INBOUND | LSA_TRUST_DIRECTION_OUTBOUND;
	tdo->trust_attributes = LSA_TRUST_ATTRIBUTE_WITHIN_FOREST;
	return tdo;
}

const char *const crossref_attrs[] = {"dnsRoot", "nETBIOSName", "nCName", "rootTrust", "trustParent", nullptr};

// The crossRef named by the DN value attr of msg, as a description; NULL
// and OK when msg has no such value.
NTSTATUS related_crossref(void *mem_ctx, struct vrx_context *vrx, const struct vrx_message *msg, const char *attr,
                          struct lsa_TrustDomainInfoInfoEx **out)
{
	// When there is no such value *out is left untouched, so the caller has to set it to null
	// beforehand, as dsdb_trust_crossref_tdo_info does.
	struct vrx_dn *dn = samdb_result_dn(vrx, mem_ctx, msg, attr, nullptr);
	if (dn == nullptr)
		return NT_STATUS_OK;
	struct vrx_message *m = nullptr;
	int ret = dsdb_search_one(vrx, mem_ctx, &m, dn, VRX_SCOPE_BASE, crossref_attrs, DSDB_FLAG_PRIVATE_CONTROL_C,
	                          "%s", "(objectClass=crossRef)");
	if (ret != VRX_SUCCESS) {
		NTSTATUS status = dsdb_vrx_err_to_ntstatus(ret);
		DEBUG(3, ("Failed to search for %s: %s - %s\n", vrx_dn_get_linearized(dn), nt_errstr(status),
		          vrx_errstring(vrx)));
		return status;
	}
	NTSTATUS status = NT_STATUS_OK;
	*out = tdo_from_crossref(mem_ctx, vrx, m, &status);
	return status;
}

// qsort order for crossRef messages; the array holds pointers, hence the double indirection. A
// domain sorts before the domain it lies below: "child.example.com" comes ahead of "example.com".
// Between names where neither contains the other, a crossRef without rootTrust and trustParent
// goes first, and after that the label order decides.
int crossref_order(const void *px, const void *py)
{
	const struct vrx_message *x = *static_cast<struct vrx_message *const *>(px);
	const struct vrx_message *y = *static_cast<struct vrx_message *const *>(py);
	int c = dsdb_trust_dns_name_cmp(vrx_msg_find_attr_as_string(x, "dnsRoot", nullptr),
	                                vrx_msg_find_attr_as_string(y, "dnsRoot", nullptr));
	if (c == -2)
		return -1;
	if (c == 2)
		return 1;
	auto has_parent = [](const struct vrx_message *m) {
		return vrx_msg_find_element(m, "rootTrust") != nullptr ||
		       vrx_msg_find_element(m, "trustParent") != nullptr;
	};
	if (!has_parent(x))
		return -1;
	if (!has_parent(y))
		return 1;
	return c;
}

// Declared ahead of its definition because suffix_order needs it.
int dns_name_cmp_n(const char *a, size_t alen, const char *b, size_t blen);

// Values are counted, not C strings.
int suffix_order(const void *px, const void *py)
{
	const auto *x = static_cast<const struct vrx_val *>(px);
	const auto *y = static_cast<const struct vrx_val *>(py);
	// The comparison may return 2 or -2 besides 1 and -1, which is fine for qsort, as it looks at
	// the sign alone. Like crossref_order, this puts a longer name before the suffix that covers
	// it.
	return dns_name_cmp_n((const char *)x->data, x->length, (const char *)y->data, y->length);
}

// The record on the stack merely borrows name; the append makes its own copies, so name may go
// away afterwards.
NTSTATUS append_tln(struct lsa_ForestTrustInformation *info, const char *name)
{
	struct lsa_ForestTrustRecord r = {};
	r.type = LSA_FOREST_TRUST_TOP_LEVEL_NAME;
	r.forest_trust_data.top_level_name.string = name;
	return dsdb_trust_forest_info_append(info, &r);
}

// Frees every tree of the record and closes the gap at i.
void drop_record(struct lsa_ForestTrustInformation *info, uint32_t i)
{
	KORVI_ASSERT(i < info->count);
	hpool_free(info->entries[i]);
	const uint32_t after = info->count - i - 1;
	// With 4 records and i = 2, after is 1: one pointer moves from slot 3 to slot 2, the count
	// drops to 3 and slot 3 is cleared. For the last record nothing is moved.
	memmove(&info->entries[i], &info->entries[i + 1], after * sizeof(info->entries[0]));
	info->count--;
	info->entries[info->count] = nullptr;
}

// Copies one stored record into the LSA form. The strings and the SID hang below the new record,
// so freeing it on an error drops whatever was copied so far. *out is set only on success.
NTSTATUS record_to_lsa(void *mem_ctx, const struct ForestTrustInfoRecord *ftr, struct lsa_ForestTrustRecord **out)
{
	*out = nullptr;
	auto *r = hpool_zero(mem_ctx, struct lsa_ForestTrustRecord);
	if (r == nullptr)
		return NT_STATUS_NO_MEMORY;
	r->flags = ftr->flags;
	r->type = (enum lsa_ForestTrustRecordType)ftr->type;
	r->time = ftr->timestamp;
	// Collects the outcome of the copies in each case, so that one block after the switch can free
	// the record and report the lack of memory.
	bool ok = true;
	switch (ftr->type) {
	case FOREST_TRUST_TOP_LEVEL_NAME:
		r->forest_trust_data.top_level_name.string = hpool_strdup(r, ftr->data.name.string);
		ok = r->forest_trust_data.top_level_name.string != nullptr;
		break;
	case FOREST_TRUST_TOP_LEVEL_NAME_EX:
		r->forest_trust_data.top_level_name_ex.string = hpool_strdup(r, ftr->data.name.string);
		ok = r->forest_trust_data.top_level_name_ex.string != nullptr;
		break;
	case FOREST_TRUST_DOMAIN_INFO: {
		auto &d = r->forest_trust_data.domain_info;
		d.domain_sid = dom_sid_dup(r, &ftr->data.info.sid);
		d.dns_domain_name.string = hpool_strdup(r, ftr->data.info.dns_name.string);
		d.netbios_domain_name.string = hpool_strdup(r, ftr->data.info.netbios_name.string);
		ok = d.domain_sid != nullptr && d.dns_domain_name.string != nullptr &&
		     d.netbios_domain_name.string != nullptr;
		break;
	}
	// An unknown type gets its own status, distinct from a lack of memory, and
	// dsdb_trust_forest_info_to_lsa passes it on unchanged.
	default:
		hpool_free(r);
		return NT_STATUS_NOT_SUPPORTED;
	}
	if (!ok) {
		hpool_free(r);
		return NT_STATUS_NO_MEMORY;
	}
	*out = r;
	return NT_STATUS_OK;
}

int dns_name_cmp_n(const char *a, size_t alen, const char *b, size_t blen)
{
	// Two label tables of 255 offsets each: small enough for the stack.
	dns_labels la, lb;
	split_labels(a, alen, &la);
	split_labels(b, blen, &lb);
	// Compares from the rightmost label towards the left, so names of one domain group together.
	// For "a.example.com" and "example.com" the first two rounds are equal, then b has no label
	// left while a has, which gives -2. For "b.com" and "a.org" the first round already decides:
	// "com" is below "org", so the result is -1.
	for (unsigned i = 0;; i++) {
		bool a_done = i >= la.count, b_done = i >= lb.count;
		if (a_done && b_done)
			return 0;
		if (b_done)
			return -2;
		if (a_done)
			return 2;
		size_t sa = la.start[la.count - 1 - i], sb = lb.start[lb.count - 1 - i];
		// Compares from the start of this label to the end of the name, not just the label. The
		// part to the right was found equal in earlier rounds, so the outcome hinges on the label
		// added now.
		int c = counted_casecmp(a + sa, la.len - sa, b + sb, lb.len - sb);
		if (c < 0)
			return -1;
		if (c > 0)
			return 1;
	}
}

} // namespace

// Returns 0 for equal names, -2 if a lies below b, 2 if b lies below a, and -1 or 1 for names that
// differ in some label. Case and one trailing dot are ignored. A null name has no labels, so any
// other name counts as lying below it, and two nulls are equal. Callers test for -2 explicitly, so
// these values must not be reduced to a plain sign.
int dsdb_trust_dns_name_cmp(const char *a, const char *b) noexcept
{
	return dns_name_cmp_n(a, a != nullptr ? strlen(a) : 0, b, b != nullptr ? strlen(b) : 0);
}

// Gives the DNS name of a record whichever union member holds it. The pointer still belongs to the
// record and must not be freed; an unknown type gives null.
const char *dsdb_trust_record_name(const struct lsa_ForestTrustRecord *r) noexcept
{
	switch (r->type) {
	case LSA_FOREST_TRUST_TOP_LEVEL_NAME:
		return r->forest_trust_data.top_level_name.string;
	case LSA_FOREST_TRUST_TOP_LEVEL_NAME_EX:
		return r->forest_trust_data.top_level_name_ex.string;
	case LSA_FOREST_TRUST_DOMAIN_INFO:
		return r->forest_trust_data.domain_info.dns_domain_name.string;
	default:
		return nullptr;
	}
}

// Finds the first record of the given type that covers tln, meaning the same name or one above it.
// With a record "example.com", both "example.com" and "a.example.com" match, while
// "badexample.com" does not, because whole labels are compared. Records with a flag from
// disable_mask are passed over, and a mask of 0 takes the flags out of play. Returns -1 if nothing
// matches or info is null.
int dsdb_trust_tln_match_index(const struct lsa_ForestTrustInformation *info, enum lsa_ForestTrustRecordType type,
                               uint32_t disable_mask, const char *tln) noexcept
{
	if (info == nullptr)
		return -1;
	for (uint32_t i = 0; i < info->count; i++) {
		const struct lsa_ForestTrustRecord *e = info->entries[i];
		if (e == nullptr || e->type != type || (e->flags & disable_mask) != 0)
			continue;
		int c = dsdb_trust_dns_name_cmp(tln, dsdb_trust_record_name(e));
		if (c == 0 || c == -2)
			return (int)i;
	}
	return -1;
}

bool dsdb_trust_has_enabled_tln(const struct lsa_ForestTrustInformation *info, const char *tln) noexcept
{
	return dsdb_trust_tln_match_index(info, LSA_FOREST_TRUST_TOP_LEVEL_NAME, LSA_TLN_DISABLED_MASK, tln) != -1;
}

bool dsdb_trust_has_tln_exclusion(const struct lsa_ForestTrustInformation *info, const char *tln) noexcept
{
	// The mask is 0, so an exclusion record counts whatever its flags say, in contrast to the
	// lookup of enabled names.
	return dsdb_trust_tln_match_index(info, LSA_FOREST_TRUST_TOP_LEVEL_NAME_EX, 0, tln) != -1;
}

NTSTATUS dsdb_trust_forest_info_append(struct lsa_ForestTrustInformation *info,
                                       const struct lsa_ForestTrustRecord *ftr) noexcept
{
	// one more than the count would wrap to an empty array
	if (info->count >= UINT32_MAX)
		return NT_STATUS_NO_MEMORY;
	// Grows the array by one slot and appends a deep copy of ftr. The caller keeps ownership of
	// its record and may build it on the stack, as append_tln does.
	auto **entries = hpool_realloc_array(info, info->entries, struct lsa_ForestTrustRecord *, info->count + 1);
	if (entries == nullptr)
		return NT_STATUS_NO_MEMORY;
	// Stored at once, since growing may have moved the array and left the old pointer invalid. A
	// failure further down leaves one spare null slot behind count, which is harmless because
	// readers stop at count.
	info->entries = entries;
	entries[info->count] = nullptr;
	auto *e = hpool_zero(entries, struct lsa_ForestTrustRecord);
	if (e == nullptr)
		return NT_STATUS_NO_MEMORY;
	e->flags = ftr->flags;
	e->type = ftr->type;
	e->time = ftr->time;

	NTSTATUS status = NT_STATUS_OK;
	struct lsa_StringLarge *dst = nullptr;
	const struct lsa_StringLarge *src = nullptr;
	// Selects the source and target of the DNS name, which each of the three types has. Checking
	// and copying it can then be written once, and the domain record adds its other two fields
	// afterwards.
	switch (ftr->type) {
	case LSA_FOREST_TRUST_TOP_LEVEL_NAME:
		src = &ftr->forest_trust_data.top_level_name;
		dst = &e->forest_trust_data.top_level_name;
		break;
	case LSA_FOREST_TRUST_TOP_LEVEL_NAME_EX:
		src = &ftr->forest_trust_data.top_level_name_ex;
		dst = &e->forest_trust_data.top_level_name_ex;
		break;
	case LSA_FOREST_TRUST_DOMAIN_INFO:
		src = &ftr->forest_trust_data.domain_info.dns_domain_name;
		dst = &e->forest_trust_data.domain_info.dns_domain_name;
		break;
	default:
		status = NT_STATUS_INVALID_PARAMETER;
		break;
	}
	if (NT_STATUS_IS_OK(status) && (src->string == nullptr || src->string[0] == '\0'))
		status = NT_STATUS_INVALID_PARAMETER;
	if (NT_STATUS_IS_OK(status) && (dst->string = hpool_strdup(e, src->string)) == nullptr)
		status = NT_STATUS_NO_MEMORY;
	if (NT_STATUS_IS_OK(status) && ftr->type == LSA_FOREST_TRUST_DOMAIN_INFO) {
		const auto &sd = ftr->forest_trust_data.domain_info;
		auto &dd = e->forest_trust_data.domain_info;
		const char *nb = sd.netbios_domain_name.string;
		// A NetBIOS domain name has at most 15 characters: one of 15 is accepted, one of 16 is
		// refused. The domain SID is mandatory too.
		if (nb == nullptr || nb[0] == '\0' || strlen(nb) > 15 || sd.domain_sid == nullptr)
			status = NT_STATUS_INVALID_PARAMETER;
		else if ((dd.netbios_domain_name.string = hpool_strdup(e, nb)) == nullptr ||
		         (dd.domain_sid = dom_sid_dup(e, sd.domain_sid)) == nullptr)
			status = NT_STATUS_NO_MEMORY;
	}
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(e);
		return status;
	}
	// The count rises as the very last step, so a refused record leaves the visible list
	// unchanged.
	entries[info->count++] = e;
	return NT_STATUS_OK;
}

// Describes the domain of the default naming context and, if the caller passes the pointers, its
// root trust and its trust parent. Each optional output costs another search, which is skipped
// when the pointer is null. A success may still leave an optional output null, when the crossRef
// has no such link. On an error all outputs are null.
NTSTATUS dsdb_trust_crossref_tdo_info(void *parent, struct vrx_context *vrx, const char *extra_filter,
                                      struct lsa_TrustDomainInfoInfoEx **_tdo,
                                      struct lsa_TrustDomainInfoInfoEx **_root_trust_tdo,
                                      struct lsa_TrustDomainInfoInfoEx **_trust_parent_tdo) noexcept
{
	*_tdo = nullptr;
	if (_root_trust_tdo != nullptr)
		*_root_trust_tdo = nullptr;
	if (_trust_parent_tdo != nullptr)
		*_trust_parent_tdo = nullptr;
	struct vrx_dn *domain_dn = vrx_get_default_basedn(vrx);
	if (domain_dn == nullptr)
		return NT_STATUS_INTERNAL_ERROR;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	struct vrx_dn *partitions_dn = samdb_partitions_dn(vrx, frame);
	if (partitions_dn == nullptr) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}
	struct vrx_result *res = nullptr;
	// extra_filter is placed inside the AND, so it has to be a complete term in parentheses. The
	// systemFlags term is a bit test: a value of 3 passes, as 3 & 2 is not zero, while 1 does not.
	// Exactly one match is demanded, which is why msgs[0] is used below without a count check.
	int ret = dsdb_search(vrx, frame, &res, partitions_dn, VRX_SCOPE_ONELEVEL, crossref_attrs,
	                      DSDB_SEARCH_EXACTLY_ONE | DSDB_SEARCH_EXTENDED_DN,
	                      "(&(ncName=%s)(objectClass=crossRef)(systemFlags:%s:=%u)%s)",
	                      vrx_dn_get_linearized(domain_dn), VRX_OID_COMPARATOR_AND, 2u,
	                      extra_filter != nullptr ? extra_filter : "");
	if (ret != VRX_SUCCESS) {
		hpool_free(frame);
		return dsdb_vrx_err_to_ntstatus(ret);
	}
	NTSTATUS status = NT_STATUS_OK;
	struct lsa_TrustDomainInfoInfoEx *tdo = tdo_from_crossref(frame, vrx, res->msgs[0], &status);
	struct lsa_TrustDomainInfoInfoEx *root = nullptr, *tparent = nullptr;
	if (NT_STATUS_IS_OK(status) && _root_trust_tdo != nullptr)
		status = related_crossref(frame, vrx, res->msgs[0], "rootTrust", &root);
	if (NT_STATUS_IS_OK(status) && _trust_parent_tdo != nullptr)
		status = related_crossref(frame, vrx, res->msgs[0], "trustParent", &tparent);
	// Everything was built on the frame and moves to parent only once all parts succeeded. If the
	// trust parent fails after the root was built, the frame takes both down and the caller sees
	// neither.
	if (NT_STATUS_IS_OK(status)) {
		*_tdo = hpool_steal(parent, tdo);
		if (_root_trust_tdo != nullptr)
			*_root_trust_tdo = hpool_steal(parent, root);
		if (_trust_parent_tdo != nullptr)
			*_trust_parent_tdo = hpool_steal(parent, tparent);
	}
	hpool_free(frame);
	return status;
}

extern "C" {

// Converts the LSA form to the stored form. Strings are copied onto fti and SIDs by value, so the
// result does not refer to lsa_fti afterwards. The first bad record aborts the conversion, and no
// partial result is handed out.
KORVI_EXPORT NTSTATUS dsdb_trust_forest_info_from_lsa(void *parent, const struct lsa_ForestTrustInformation *lsa_fti,
                                                      struct ForestTrustInfo **_fti) noexcept
{
	*_fti = nullptr;
	auto *fti = hpool_zero(parent, struct ForestTrustInfo);
	if (fti == nullptr)
		return NT_STATUS_NO_MEMORY;
	fti->version = 1;
	fti->count = lsa_fti->count;
	if (fti->count != 0) {
		fti->records = hpool_zero_array(fti, struct ForestTrustInfoRecordArmor, fti->count);
		if (fti->records == nullptr) {
			hpool_free(fti);
			return NT_STATUS_NO_MEMORY;
		}
	}
	NTSTATUS status = NT_STATUS_OK;
	for (uint32_t i = 0; i < fti->count && NT_STATUS_IS_OK(status); i++) {
		const struct lsa_ForestTrustRecord *lftr = lsa_fti->entries[i];
		struct ForestTrustInfoRecord *ftr = &fti->records[i].record;
		// A null entry is refused rather than skipped, because count was taken over as it is and a
		// gap would be stored as a zeroed record.
		if (lftr == nullptr) {
			status = NT_STATUS_INVALID_PARAMETER;
			break;
		}
		ftr->flags = lftr->flags;
		ftr->timestamp = lftr->time;
		// The cast happens before the value is checked; the switch below then rejects any type it
		// does not handle.
		ftr->type = (enum ForestTrustInfoRecordType)lftr->type;
		switch (lftr->type) {
		case LSA_FOREST_TRUST_TOP_LEVEL_NAME:
		case LSA_FOREST_TRUST_TOP_LEVEL_NAME_EX:
			// The stored form keeps included and excluded names in the same union member, so both
			// types share this branch and differ just in the type field.
			ftr->data.name.string = hpool_strdup(fti, dsdb_trust_record_name(lftr));
			if (ftr->data.name.string == nullptr)
				status = NT_STATUS_NO_MEMORY;
			break;
		case LSA_FOREST_TRUST_DOMAIN_INFO: {
			const auto &d = lftr->forest_trust_data.domain_info;
			if (d.domain_sid == nullptr) {
				status = NT_STATUS_INVALID_PARAMETER;
				// Leaves the switch only; the loop ends at its next test of status.
				break;
			}
			ftr->data.info.sid = *d.domain_sid;
			ftr->data.info.dns_name.string = hpool_strdup(fti, d.dns_domain_name.string);
			ftr->data.info.netbios_name.string = hpool_strdup(fti, d.netbios_domain_name.string);
			if (ftr->data.info.dns_name.string == nullptr || ftr->data.info.netbios_name.string == nullptr)
				status = NT_STATUS_NO_MEMORY;
			break;
		}
		default:
			status = NT_STATUS_NOT_SUPPORTED;
			break;
		}
	}
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(fti);
		return status;
	}
	*_fti = fti;
	return NT_STATUS_OK;
}

// The reverse of dsdb_trust_forest_info_from_lsa, accepting just version 1, the version that
// function writes. The records are copies owned by the result.
KORVI_EXPORT NTSTATUS dsdb_trust_forest_info_to_lsa(void *parent, const struct ForestTrustInfo *fti,
                                                    struct lsa_ForestTrustInformation **_lsa_fti) noexcept
{
	*_lsa_fti = nullptr;
	if (fti->version != 1)
		return NT_STATUS_INVALID_PARAMETER;
	auto *info = hpool_zero(parent, struct lsa_ForestTrustInformation);
	if (info == nullptr)
		return NT_STATUS_NO_MEMORY;
	if (fti->count != 0) {
		info->entries = hpool_zero_array(info, struct lsa_ForestTrustRecord *, fti->count);
		if (info->entries == nullptr) {
			hpool_free(info);
			return NT_STATUS_NO_MEMORY;
		}
	}
	for (uint32_t i = 0; i < fti->count; i++) {
		// The record's own status is passed on, so a record type this
		// code does not know is not reported as a lack of memory.
		NTSTATUS status = record_to_lsa(info->entries, &fti->records[i].record, &info->entries[i]);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(info);
			return status;
		}
		// Counted after the slot is filled, so count never covers an entry that was not converted.
		info->count++;
	}
	*_lsa_fti = info;
	return NT_STATUS_OK;
}

// Decodes the forest trust attribute of a trusted domain object. A missing attribute gives
// NOT_FOUND, which callers can tell apart from a value that fails to decode and is reported as
// database corruption.
KORVI_EXPORT NTSTATUS dsdb_trust_parse_forest_info(void *parent, const struct vrx_message *msg,
                                                   struct ForestTrustInfo **_fti) noexcept
{
	*_fti = nullptr;
	const struct vrx_val *v = vrx_msg_find_vrx_val(msg, "msDS-TrustForestTrustInfo");
	if (v == nullptr)
		return NT_STATUS_NOT_FOUND;
	auto *fti = hpool_zero(parent, struct ForestTrustInfo);
	if (fti == nullptr)
		return NT_STATUS_NO_MEMORY;
	DATA_BLOB blob = data_blob_const(v->data, v->length);
	enum ndr_err_code err =
	        ndr_pull_struct_blob_all(&blob, fti, fti, korvi::ndr::pull_fn<ndr_pull_ForestTrustInfo>);
	if (err != NDR_ERR_SUCCESS) {
		hpool_free(fti);
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	*_fti = fti;
	return NT_STATUS_OK;
}

// Describes a trusted domain object from its message. Both names and the SID are required, and a
// missing one is reported as database corruption; trust type, direction and attributes fall back
// to 0 when absent.
KORVI_EXPORT NTSTATUS dsdb_trust_parse_tdo_info(void *parent, const struct vrx_message *msg,
                                                struct lsa_TrustDomainInfoInfoEx **_tdo) noexcept
{
	*_tdo = nullptr;
	auto *tdo = hpool_zero(parent, struct lsa_TrustDomainInfoInfoEx);
	if (tdo == nullptr)
		return NT_STATUS_NO_MEMORY;
	const char *dns = vrx_msg_find_attr_as_string(msg, "trustPartner", nullptr);
	const char *netbios = vrx_msg_find_attr_as_string(msg, "flatName", nullptr);
	NTSTATUS status = NT_STATUS_OK;
	if (dns == nullptr || netbios == nullptr || vrx_msg_find_vrx_val(msg, "securityIdentifier") == nullptr) {
		status = NT_STATUS_INTERNAL_DB_CORRUPTION;
	} else {
		tdo->domain_name.string = hpool_strdup(tdo, dns);
		tdo->netbios_name.string = hpool_strdup(tdo, netbios);
		tdo->sid = samdb_result_dom_sid(tdo, msg, "securityIdentifier");
		if (tdo->domain_name.string == nullptr || tdo->netbios_name.string == nullptr)
			status = NT_STATUS_NO_MEMORY;
		else if (tdo->sid == nullptr)
			// A value that is no SID is as broken as a missing one.
			status = NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(tdo);
		return status;
	}
	tdo->trust_type = (enum lsa_TrustType)vrx_msg_find_attr_as_uint(msg, "trustType", 0);
	tdo->trust_direction = vrx_msg_find_attr_as_uint(msg, "trustDirection", 0);
	tdo->trust_attributes = vrx_msg_find_attr_as_uint(msg, "trustAttributes", 0);
	*_tdo = tdo;
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS dsdb_trust_xref_tdo_info(void *parent, struct vrx_context *vrx,
                                               struct lsa_TrustDomainInfoInfoEx **_tdo) noexcept
{
	*_tdo = nullptr;
	if (vrx_get_default_basedn(vrx) == nullptr)
		return NT_STATUS_INTERNAL_ERROR;
	// The filter asks for a crossRef with neither a root trust nor a parent, which is the forest
	// root. Since the search is also bound to the default naming context, it finds an entry only
	// if the local domain is that root; otherwise the search error is returned.
	return dsdb_trust_crossref_tdo_info(parent, vrx, "(!(|(rootTrust=*)(trustParent=*)))", _tdo, nullptr, nullptr);
}

// Builds the forest trust information that describes the own forest. It adds a domain record for
// each domain crossRef, a top-level name where none covers the domain yet, then the extra UPN and
// SPN suffixes, and finally removes names covered by others. The work happens on a frame, and only
// a finished list moves to parent.
KORVI_EXPORT NTSTATUS dsdb_trust_xref_forest_info(void *parent, struct vrx_context *vrx,
                                                  struct lsa_ForestTrustInformation **_info) noexcept
{
	*_info = nullptr;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	NTSTATUS status = NT_STATUS_OK;
	auto *info = hpool_zero(frame, struct lsa_ForestTrustInformation);
	struct vrx_dn *partitions_dn = info != nullptr ? samdb_partitions_dn(vrx, frame) : nullptr;
	if (partitions_dn == nullptr) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}
	const char *const cnt_attrs[] = {"uPNSuffixes", "msDS-SPNSuffixes", nullptr};
	struct vrx_result *cnt_res = nullptr, *xref_res = nullptr;
	int ret = dsdb_search_dn(vrx, frame, &cnt_res, partitions_dn, cnt_attrs, 0);
	// The suffixes are read from msgs[0] below, so anything but one result is turned into an error
	// here.
	if (ret == VRX_SUCCESS && cnt_res->count != 1)
		ret = VRX_ERR_NO_SUCH_OBJECT;
	if (ret == VRX_SUCCESS)
		ret = dsdb_search(vrx, frame, &xref_res, partitions_dn, VRX_SCOPE_ONELEVEL, crossref_attrs,
		                  DSDB_SEARCH_EXTENDED_DN, "(&(objectClass=crossRef)(systemFlags:%s:=%u))",
		                  VRX_OID_COMPARATOR_AND, 2u);
	if (ret != VRX_SUCCESS) {
		hpool_free(frame);
		return dsdb_vrx_err_to_ntstatus(ret);
	}
	if (xref_res->count > 1)
		qsort(xref_res->msgs, xref_res->count, sizeof(xref_res->msgs[0]), crossref_order);

	struct vrx_message *cnt = cnt_res->msgs[0];
	// Both suffix lists get the same made-up name so that normalising can bring their values
	// together. The single lookup of "__tln__" below relies on that; without it one of the two
	// lists would be overlooked.
	vrx_msg_rename_attr(cnt, "uPNSuffixes", "__tln__");
	vrx_msg_rename_attr(cnt, "msDS-SPNSuffixes", "__tln__");
	struct vrx_message *norm = nullptr;
	ret = vrx_msg_normalize(vrx, frame, cnt, &norm);
	if (ret != VRX_SUCCESS) {
		hpool_free(frame);
		return dsdb_vrx_err_to_ntstatus(ret);
	}
	struct vrx_message_element *tln_el = vrx_msg_find_element(norm, "__tln__");

	for (uint32_t i = 0; i < xref_res->count && NT_STATUS_IS_OK(status); i++) {
		const struct vrx_message *m = xref_res->msgs[i];
		const char *dns = vrx_msg_find_attr_as_string(m, "dnsRoot", nullptr);
		const char *netbios = vrx_msg_find_attr_as_string(m, "nETBIOSName", nullptr);
		struct vrx_dn *nc_dn = samdb_result_dn(vrx, frame, m, "ncName", nullptr);
		struct dom_sid sid;
		if (dns == nullptr || netbios == nullptr || nc_dn == nullptr) {
			status = NT_STATUS_INTERNAL_DB_CORRUPTION;
			break;
		}
		status = dsdb_get_extended_dn_sid(nc_dn, &sid, "SID");
		// Skipped if an enabled name already covers this domain. As child domains sort first,
		// "child.example.com" is added before "example.com", which is not covered by it and gets
		// added too. The pass at the end removes the surplus child name.
		if (NT_STATUS_IS_OK(status) && !dsdb_trust_has_enabled_tln(info, dns))
			status = append_tln(info, dns);
		if (NT_STATUS_IS_OK(status)) {
			struct lsa_ForestTrustRecord r = {};
			r.type = LSA_FOREST_TRUST_DOMAIN_INFO;
			// Points at a variable of this loop round, which is fine because the append duplicates
			// the SID.
			r.forest_trust_data.domain_info.domain_sid = &sid;
			r.forest_trust_data.domain_info.dns_domain_name.string = dns;
			r.forest_trust_data.domain_info.netbios_domain_name.string = netbios;
			status = dsdb_trust_forest_info_append(info, &r);
		}
	}
	if (NT_STATUS_IS_OK(status) && tln_el != nullptr) {
		// Longer suffixes come before the ones that cover them, as with the crossRefs, so this
		// list can also leave surplus names for the final pass.
		if (tln_el->num_values > 1)
			qsort(tln_el->values, tln_el->num_values, sizeof(tln_el->values[0]), suffix_order);
		for (uint32_t i = 0; i < tln_el->num_values && NT_STATUS_IS_OK(status); i++) {
			const struct vrx_val *v = &tln_el->values[i];
			// The value is counted, while the lookup and the append expect a terminated string,
			// hence the copy on the frame. An empty value is treated as corruption, not skipped.
			char *s = v->data != nullptr && v->length != 0
			                  ? hpool_strndup(frame, (const char *)v->data, v->length)
			                  : nullptr;
			if (v->data == nullptr || v->length == 0)
				status = NT_STATUS_INTERNAL_DB_CORRUPTION;
			else if (s == nullptr)
				status = NT_STATUS_NO_MEMORY;
			else if (!dsdb_trust_has_enabled_tln(info, s))
				status = append_tln(info, s);
		}
	}
	if (NT_STATUS_IS_OK(status)) {
		// A top-level name below a later one is covered by it: the later
		// one takes its slot.
		for (uint32_t i = 0; i < info->count;) {
			bool changed = false;
			struct lsa_ForestTrustRecord *ri = info->entries[i];
			// Only top-level names are merged. Domain records stay even if their name is covered,
			// since they carry the SID and NetBIOS name of the domain.
			if (ri != nullptr && ri->type == LSA_FOREST_TRUST_TOP_LEVEL_NAME) {
				for (uint32_t j = i + 1; j < info->count; j++) {
					struct lsa_ForestTrustRecord *rj = info->entries[j];
					if (rj == nullptr || rj->type != LSA_FOREST_TRUST_TOP_LEVEL_NAME)
						continue;
					if (dsdb_trust_dns_name_cmp(ri->forest_trust_data.top_level_name.string,
					                            rj->forest_trust_data.top_level_name.string) != -2)
						continue;
					// Take name child.example.com, domain child, name example.com, domain
					// example.com. At i = 0 and j = 2 the two names are swapped and slot 2, now
					// the child name, is dropped. What remains is name example.com, domain child,
					// domain example.com. The swap must come before the drop, as drop_record frees
					// whatever sits in slot j.
					info->entries[i] = rj;
					info->entries[j] = ri;
					drop_record(info, j);
					changed = true;
					break;
				}
			}
			// The scan starts over after a merge, because the name moved into slot i has yet to be
			// checked against the later ones. It ends for certain, as each restart has one record
			// fewer.
			i = changed ? 0 : i + 1;
		}
		*_info = hpool_steal(parent, info);
	}
	// After a success info already belongs to parent and survives this; after a failure it goes
	// with the frame, and *_info is still null.
	hpool_free(frame);
	return status;
}

} // extern "C"
