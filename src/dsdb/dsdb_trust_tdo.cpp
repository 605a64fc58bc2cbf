// Trusted domain objects below the domain's "CN=System": finding them by
// name or trust account, listing them, reading their incoming trust
// passwords as NT hashes, and the routing table that says which domain a
// DNS or NetBIOS name belongs to.
#include <cstring>
#include <strings.h>

#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/dsdb_trust.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/hpool.h>
#include <korvi/security.h>
#include <korvi/status.h>
#include <korvi/vrx_module.h>

#include "dsdb/dsdb_trust_internal.h"
#include "hpool/hpool_internal.h"
#include "ndr/typed_fn.h"
#include "os/narrow.h"

namespace {

// "CN=System" below the default base DN, new under mem_ctx.
struct vrx_dn *system_dn(struct vrx_context *vrx, void *mem_ctx)
{
	struct vrx_dn *base = vrx_get_default_basedn(vrx);
	struct vrx_dn *dn = base != nullptr ? vrx_dn_copy(mem_ctx, base) : nullptr;
	if (dn != nullptr && !vrx_dn_add_child_fmt(dn, "CN=System")) {
		hpool_free(dn);
		dn = nullptr;
	}
	return dn;
}

NTSTATUS search_failed(struct vrx_context *vrx, int ret, const char *filter)
{
	NTSTATUS status = dsdb_vrx_err_to_ntstatus(ret);
	DEBUG(3, ("Failed to search for %s: %s - %s\n", filter, nt_errstr(status), vrx_errstring(vrx)));
	return status;
}

// Ends a search below "CN=System": what was found moves to parent, or the
// failure is logged and mapped; the frame is freed either way.
template <typename T>
NTSTATUS finish_search(struct vrx_context *vrx, HPOOL_CTX *frame, int ret, const char *filter, void *parent, T *found,
                       T **out)
{
	NTSTATUS status = NT_STATUS_OK;
	if (ret != VRX_SUCCESS)
		status = search_failed(vrx, ret, filter);
	else
		*out = hpool_steal(parent, found);
	hpool_free(frame);
	return status;
}

// The NT hash of the first NT4OWF or CLEAR entry; false when there is none.
bool first_nt_hash(const struct AuthenticationInformationArray *a, struct samr_Password *out)
{
	for (uint32_t i = 0; i < a->count; i++) {
		const struct AuthenticationInformation *e = &a->array[i];
		if (e->AuthType == TRUST_AUTH_TYPE_NT4OWF) {
			*out = e->AuthInfo.nt4owf.password;
			return true;
		}
		if (e->AuthType == TRUST_AUTH_TYPE_CLEAR) {
			// a length the hash cannot take would hash as an empty password
			int32_t n;
			if (!korvi::narrow_to(e->AuthInfo.clear.size, &n))
				return false;
			mdfour(out->hash, e->AuthInfo.clear.password, n);
			return true;
		}
	}
	return false;
}

// The candidate a lookup keeps: the least specific matching name, the
// first offered among equal ones.
struct routing_best {
	const struct dsdb_trust_routing_domain *d = nullptr;
	const char *name = nullptr;
};

void keep_best(routing_best *best, const struct dsdb_trust_routing_domain *d, const char *name)
{
	if (best->d == nullptr || dsdb_trust_dns_name_cmp(best->name, name) == -2) {
		best->d = d;
		best->name = name;
	}
}

// The head's prev names the last entry, so appending is one step.
void append_domain(struct dsdb_trust_routing_table *table, struct dsdb_trust_routing_domain *d)
{
	d->next = nullptr;
	if (table->domain_list == nullptr) {
		table->domain_list = d;
		d->prev = d;
		return;
	}
	struct dsdb_trust_routing_domain *last = table->domain_list->prev;
	last->next = d;
	d->prev = last;
	table->domain_list->prev = d;
}

bool routing_domain_is_root_tdo(const struct lsa_TrustDomainInfoInfoEx *root,
                                const struct lsa_TrustDomainInfoInfoEx *tdo)
{
	return root != nullptr && dom_sid_equal(root->sid, tdo->sid) &&
	       strcasecmp_m(root->netbios_name.string, tdo->netbios_name.string) == 0 &&
	       strcasecmp_m(root->domain_name.string, tdo->domain_name.string) == 0;
}

} // namespace

void dsdb_trust_wipe_auth_array(struct AuthenticationInformationArray *a) noexcept
{
	for (uint32_t i = 0; a->array != nullptr && i < a->count; i++) {
		struct AuthenticationInformation *e = &a->array[i];
		if (e->AuthType == TRUST_AUTH_TYPE_NT4OWF)
			explicit_bzero(&e->AuthInfo.nt4owf.password, sizeof(e->AuthInfo.nt4owf.password));
		else if (e->AuthType == TRUST_AUTH_TYPE_CLEAR && e->AuthInfo.clear.password != nullptr)
			explicit_bzero(e->AuthInfo.clear.password, e->AuthInfo.clear.size);
	}
}

extern "C" {

KORVI_EXPORT NTSTATUS dsdb_trust_search_tdo(struct vrx_context *vrx, const char *netbios, const char *dns,
                                            const char *const *attrs, void *parent, struct vrx_message **msg) noexcept
{
	if (msg == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	*msg = nullptr;
	if (netbios == nullptr && dns == nullptr)
		return NT_STATUS_INVALID_PARAMETER_MIX;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	struct vrx_dn *base = system_dn(vrx, frame);
	char *enc_nb = netbios != nullptr ? vrx_binary_encode_string(frame, netbios) : nullptr;
	char *enc_dns = dns != nullptr ? vrx_binary_encode_string(frame, dns) : nullptr;
	char *filter = nullptr;
	if (base != nullptr && (netbios == nullptr || enc_nb != nullptr) && (dns == nullptr || enc_dns != nullptr)) {
		if (enc_nb != nullptr && enc_dns != nullptr)
			filter =
			        hpool_asprintf(frame, "(&(objectClass=trustedDomain)(|(trustPartner=%s)(flatName=%s)))",
			                       enc_dns, enc_nb);
		else if (enc_nb != nullptr)
			filter = hpool_asprintf(frame, "(&(objectClass=trustedDomain)(flatName=%s))", enc_nb);
		else
			filter = hpool_asprintf(frame, "(&(objectClass=trustedDomain)(trustPartner=%s))", enc_dns);
	}
	if (filter == nullptr) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}
	struct vrx_message *m = nullptr;
	int ret = dsdb_search_one(vrx, frame, &m, base, VRX_SCOPE_ONELEVEL, attrs, DSDB_FLAG_PRIVATE_CONTROL_C, "%s",
	                          filter);
	return finish_search(vrx, frame, ret, filter, parent, m, msg);
}

KORVI_EXPORT NTSTATUS dsdb_trust_search_tdo_by_type(struct vrx_context *vrx, enum netr_SchannelType type,
                                                    const char *name, const char *const *attrs, void *parent,
                                                    struct vrx_message **msg) noexcept
{
	if (msg == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	*msg = nullptr;
	if (type != SEC_CHAN_DOMAIN && type != SEC_CHAN_DNS_DOMAIN)
		return NT_STATUS_INVALID_PARAMETER;
	if (name == nullptr)
		return NT_STATUS_OBJECT_NAME_NOT_FOUND;
	char *copy = hpool_strdup(nullptr, name);
	if (copy == nullptr)
		return NT_STATUS_NO_MEMORY;
	size_t len = strlen(copy);
	NTSTATUS status = NT_STATUS_OBJECT_NAME_NOT_FOUND;
	if (len < 2) {
		// too short for any trust account
	} else if (type == SEC_CHAN_DOMAIN) {
		if (copy[len - 1] == '$') {
			copy[len - 1] = '\0';
			status = dsdb_trust_search_tdo(vrx, copy, nullptr, attrs, parent, msg);
		}
	} else {
		if (copy[len - 1] == '.')
			copy[len - 1] = '\0';
		status = dsdb_trust_search_tdo(vrx, nullptr, copy, attrs, parent, msg);
	}
	hpool_free(copy);
	return status;
}

KORVI_EXPORT NTSTATUS dsdb_trust_search_tdos(struct vrx_context *vrx, const char *exclude, const char *const *attrs,
                                             void *parent, struct vrx_result **res) noexcept
{
	if (res == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	*res = nullptr;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	struct vrx_dn *base = system_dn(vrx, frame);
	char *filter = nullptr;
	if (base != nullptr && exclude == nullptr) {
		filter = hpool_strdup(frame, "(objectClass=trustedDomain)");
	} else if (base != nullptr) {
		char *enc = vrx_binary_encode_string(frame, exclude);
		if (enc != nullptr)
			filter = hpool_asprintf(
			        frame, "(&(objectClass=trustedDomain)(!(|(trustPartner=%s)(flatName=%s))))", enc, enc);
	}
	if (filter == nullptr) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}
	struct vrx_result *r = nullptr;
	int ret =
	        dsdb_search(vrx, frame, &r, base, VRX_SCOPE_ONELEVEL, attrs, DSDB_FLAG_PRIVATE_CONTROL_C, "%s", filter);
	return finish_search(vrx, frame, ret, filter, parent, r, res);
}

KORVI_EXPORT NTSTATUS dsdb_trust_get_incoming_passwords(const struct vrx_message *msg, void *parent,
                                                        struct samr_Password **_current,
                                                        struct samr_Password **_previous) noexcept
{
	if (_current != nullptr)
		*_current = nullptr;
	if (_previous != nullptr)
		*_previous = nullptr;
	const struct vrx_val *v = vrx_msg_find_vrx_val(msg, "trustAuthIncoming");
	if (v == nullptr)
		return NT_STATUS_ACCOUNT_DISABLED;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	auto *blob = hpool_zero(frame, struct trustAuthInOutBlob);
	if (blob == nullptr) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB b = data_blob_const(v->data, v->length);
	enum ndr_err_code err =
	        ndr_pull_struct_blob_all(&b, frame, blob, korvi::ndr::pull_fn<ndr_pull_trustAuthInOutBlob>);
	struct samr_Password cur = {}, prev = {};
	NTSTATUS status = NT_STATUS_OK;
	if (err != NDR_ERR_SUCCESS || !first_nt_hash(&blob->current, &cur)) {
		status = NT_STATUS_INTERNAL_DB_CORRUPTION;
	} else {
		if (!first_nt_hash(&blob->previous, &prev))
			prev = cur;
		struct samr_Password *c = nullptr, *p = nullptr;
		if (_current != nullptr &&
		    (c = (struct samr_Password *)hpool_memdup(parent, &cur, sizeof(cur))) == nullptr)
			status = NT_STATUS_NO_MEMORY;
		if (NT_STATUS_IS_OK(status) && _previous != nullptr &&
		    (p = (struct samr_Password *)hpool_memdup(parent, &prev, sizeof(prev))) == nullptr) {
			status = NT_STATUS_NO_MEMORY;
			if (c != nullptr) {
				explicit_bzero(c, sizeof(*c));
				hpool_free(c);
			}
		}
		if (NT_STATUS_IS_OK(status)) {
			if (_current != nullptr)
				*_current = static_cast<struct samr_Password *>(c);
			if (_previous != nullptr)
				*_previous = static_cast<struct samr_Password *>(p);
		}
	}
	// The pulled blob holds the password and hashes. A blob that did not
	// pull may hold entries never filled, which cannot be walked safely.
	if (err == NDR_ERR_SUCCESS) {
		dsdb_trust_wipe_auth_array(&blob->current);
		dsdb_trust_wipe_auth_array(&blob->previous);
	}
	explicit_bzero(&cur, sizeof(cur));
	explicit_bzero(&prev, sizeof(prev));
	hpool_free(frame);
	return status;
}

KORVI_EXPORT NTSTATUS dsdb_trust_routing_table_load(struct vrx_context *vrx, void *parent,
                                                    struct dsdb_trust_routing_table **_table) noexcept
{
	*_table = nullptr;
	if (vrx_get_default_basedn(vrx) == nullptr)
		return NT_STATUS_INTERNAL_ERROR;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	auto *table = hpool_zero(frame, struct dsdb_trust_routing_table);
	auto *local = table != nullptr ? hpool_zero(table, struct dsdb_trust_routing_domain) : nullptr;
	if (local == nullptr) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}
	struct lsa_TrustDomainInfoInfoEx *desc = nullptr, *root_trust = nullptr, *trust_parent = nullptr;
	NTSTATUS status = dsdb_trust_crossref_tdo_info(local, vrx, nullptr, &desc, &root_trust, &trust_parent);
	const struct lsa_TrustDomainInfoInfoEx *root_ward = root_trust != nullptr ? root_trust : trust_parent;
	local->description = desc;
	struct lsa_ForestTrustInformation *local_fti = nullptr;
	if (NT_STATUS_IS_OK(status) && root_ward == nullptr) {
		status = dsdb_trust_xref_forest_info(local, vrx, &local_fti);
		local->forest_info = local_fti;
	}
	if (NT_STATUS_IS_OK(status))
		append_domain(table, local);

	const char *const attrs[] = {"securityIdentifier",        "flatName",       "trustPartner",
	                             "trustAttributes",           "trustDirection", "trustType",
	                             "msDS-TrustForestTrustInfo", nullptr};
	struct vrx_result *res = nullptr;
	if (NT_STATUS_IS_OK(status))
		status = dsdb_trust_search_tdos(vrx, nullptr, attrs, frame, &res);
	for (uint32_t i = 0; NT_STATUS_IS_OK(status) && i < res->count; i++) {
		auto *d = hpool_zero(table, struct dsdb_trust_routing_domain);
		if (d == nullptr) {
			status = NT_STATUS_NO_MEMORY;
			break;
		}
		struct lsa_TrustDomainInfoInfoEx *tdo = nullptr;
		status = dsdb_trust_parse_tdo_info(d, res->msgs[i], &tdo);
		if (!NT_STATUS_IS_OK(status))
			break;
		d->description = tdo;
		append_domain(table, d);
		struct lsa_ForestTrustInformation *fti = nullptr;
		if (tdo->trust_attributes & LSA_TRUST_ATTRIBUTE_FOREST_TRANSITIVE) {
			struct ForestTrustInfo *stored = nullptr;
			status = dsdb_trust_parse_forest_info(frame, res->msgs[i], &stored);
			if (NT_STATUS_EQUAL(status, NT_STATUS_NOT_FOUND))
				status = NT_STATUS_OK;
			else if (NT_STATUS_IS_OK(status))
				status = dsdb_trust_forest_info_to_lsa(d, stored, &fti);
		} else if ((tdo->trust_attributes & LSA_TRUST_ATTRIBUTE_WITHIN_FOREST) &&
		           routing_domain_is_root_tdo(root_ward, tdo)) {
			// The forest root answers for the names of the whole forest.
			status = dsdb_trust_xref_forest_info(d, vrx, &fti);
		}
		d->forest_info = fti;
	}
	if (NT_STATUS_IS_OK(status))
		*_table = hpool_steal(parent, table);
	hpool_free(frame);
	return status;
}

KORVI_EXPORT const struct lsa_TrustDomainInfoInfoEx *
dsdb_trust_routing_by_name(const struct dsdb_trust_routing_table *table, const char *name) noexcept
{
	if (table == nullptr || name == nullptr)
		return nullptr;
	routing_best best;
	for (const struct dsdb_trust_routing_domain *d = table->domain_list; d != nullptr; d = d->next) {
		const struct lsa_TrustDomainInfoInfoEx *tdo = d->description;
		if (tdo->trust_type != LSA_TRUST_TYPE_UPLEVEL)
			continue;
		uint32_t attrs = tdo->trust_attributes;
		bool transitive =
		        (attrs & (LSA_TRUST_ATTRIBUTE_WITHIN_FOREST | LSA_TRUST_ATTRIBUTE_FOREST_TRANSITIVE)) &&
		        !(attrs & LSA_TRUST_ATTRIBUTE_NON_TRANSITIVE);
		bool netbios_ok = !(attrs & LSA_TRUST_ATTRIBUTE_UPLEVEL_ONLY);
		const struct lsa_ForestTrustInformation *fti = d->forest_info;
		if (transitive && fti != nullptr) {
			if (dsdb_trust_has_tln_exclusion(fti, name))
				continue;
			for (uint32_t i = 0; netbios_ok && i < fti->count; i++) {
				const struct lsa_ForestTrustRecord *r = fti->entries[i];
				if (r == nullptr || r->type != LSA_FOREST_TRUST_DOMAIN_INFO ||
				    (r->flags & LSA_NB_DISABLED_MASK) != 0)
					continue;
				const char *nb = r->forest_trust_data.domain_info.netbios_domain_name.string;
				if (nb != nullptr && dsdb_trust_dns_name_cmp(name, nb) == 0)
					return tdo;
			}
			for (uint32_t i = 0; i < fti->count; i++) {
				const struct lsa_ForestTrustRecord *r = fti->entries[i];
				if (r == nullptr || r->type != LSA_FOREST_TRUST_TOP_LEVEL_NAME ||
				    (r->flags & LSA_TLN_DISABLED_MASK) != 0)
					continue;
				const char *tln = r->forest_trust_data.top_level_name.string;
				if (tln == nullptr)
					continue;
				int c = dsdb_trust_dns_name_cmp(name, tln);
				if (c == 0 || c == -2)
					keep_best(&best, d, tln);
			}
			continue;
		}
		if (netbios_ok && dsdb_trust_dns_name_cmp(name, tdo->netbios_name.string) == 0)
			return tdo;
		int c = dsdb_trust_dns_name_cmp(name, tdo->domain_name.string);
		if (c == 0)
			return tdo;
		if (c == -2 && transitive)
			keep_best(&best, d, tdo->domain_name.string);
	}
	return best.d != nullptr ? best.d->description : nullptr;
}

} // extern "C"
