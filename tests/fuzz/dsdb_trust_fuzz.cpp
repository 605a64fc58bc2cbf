// Feeds bytes as a trusted domain object's forest trust information through
// the parser, the conversion to the LSA form, both normalisation steps, the
// check against a fixed reference and the merge with it. Whatever the steps
// accept must convert back to the stored form.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <korvi/dsdb_trust.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/hpool.h>
#include <korvi/security.h>
#include <korvi/vrx.h>

namespace {

// The trusts the input is checked against: static, so that the set-up takes
// no allocation of the input's run (the torture runs fail each in turn).
struct lsa_ForestTrustInformation *reference(void *)
{
	static const char *const names[] = {"example.com", "a.example.com", "example.org"};
	static struct lsa_ForestTrustRecord recs[3];
	static struct lsa_ForestTrustRecord *entries[4];
	static struct dom_sid sid;
	static struct lsa_ForestTrustInformation info;
	if (info.count != 0)
		return &info;
	dom_sid_parse("S-1-5-21-1-2-3", &sid);
	for (const char *n : names) {
		struct lsa_ForestTrustRecord *r = &recs[info.count];
		r->type = n == names[1] ? LSA_FOREST_TRUST_DOMAIN_INFO : LSA_FOREST_TRUST_TOP_LEVEL_NAME;
		if (r->type == LSA_FOREST_TRUST_DOMAIN_INFO) {
			auto &d = r->forest_trust_data.domain_info;
			d.dns_domain_name.string = n;
			d.netbios_domain_name.string = "A";
			d.domain_sid = &sid;
		} else {
			r->forest_trust_data.top_level_name.string = n;
		}
		entries[info.count++] = r;
	}
	info.entries = entries;
	return &info;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	struct vrx_message *msg = vrx_msg_new(mem);
	auto *copy = (uint8_t *)hpool_size(mem, size + 1);
	if (msg == nullptr || copy == nullptr) {
		hpool_free(mem);
		return 0;
	}
	if (size != 0)
		memcpy(copy, data, size);
	copy[size] = 0;
	struct vrx_val v = {copy, (uint32_t)size};
	vrx_msg_add_value(msg, "msDS-TrustForestTrustInfo", &v, nullptr);

	struct ForestTrustInfo *fti = nullptr;
	struct lsa_ForestTrustInformation *lsa = nullptr, *n1 = nullptr, *n2 = nullptr, *merged = nullptr;
	if (NT_STATUS_IS_OK(dsdb_trust_parse_forest_info(mem, msg, &fti)) &&
	    NT_STATUS_IS_OK(dsdb_trust_forest_info_to_lsa(mem, fti, &lsa))) {
		struct lsa_TrustDomainInfoInfoEx tdo = {};
		tdo.domain_name.string = "example.com";
		struct lsa_ForestTrustInformation *ref = reference(mem);
		auto *coll = hpool_zero(mem, struct lsa_ForestTrustCollisionInfo);
		(void)dsdb_trust_normalize_forest_info_step1(mem, lsa, &n1);
		if (n1 != nullptr && coll != nullptr &&
		    NT_STATUS_IS_OK(dsdb_trust_normalize_forest_info_step2(mem, n1, &n2))) {
			if (NT_STATUS_IS_OK(dsdb_trust_verify_forest_info(&tdo, ref, LSA_FOREST_TRUST_COLLISION_TDO,
			                                                  coll, n2)) &&
			    NT_STATUS_IS_OK(dsdb_trust_merge_forest_info(mem, &tdo, ref, n2, &merged))) {
				struct ForestTrustInfo *back = nullptr;
				// records that passed normalising always convert
				if (!NT_STATUS_IS_OK(dsdb_trust_forest_info_from_lsa(mem, merged, &back)))
					abort();
			}
			(void)dsdb_trust_merge_forest_info(mem, &tdo, lsa, ref, &merged);
		}
		// the routing lookup over the received information alone
		struct dsdb_trust_routing_domain d = {};
		d.description = &tdo;
		d.forest_info = lsa;
		tdo.trust_type = LSA_TRUST_TYPE_UPLEVEL;
		tdo.trust_attributes = LSA_TRUST_ATTRIBUTE_FOREST_TRANSITIVE;
		d.prev = &d;
		struct dsdb_trust_routing_table table = {&d};
		(void)dsdb_trust_routing_by_name(&table, "host.example.com");
	}
	hpool_free(mem);
	return 0;
}
