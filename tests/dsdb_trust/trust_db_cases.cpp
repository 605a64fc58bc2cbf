// Trust code over a real database: a forest root example.com with the child
// a.example.com, the partitions container with its suffixes, and trusted
// domain objects below each domain's "CN=System".
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb_trust.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/security.h>

#include "dsdb_helpers/db_fixture.h"
#include "dsdb_trust/trust_util.h"
#include "ndr/typed_fn.h"

using namespace trust_test;

namespace {

// Extended SID components: "S-1-..." text in, the marshalled SID stored.
int sid_read(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	std::string text((const char *)in->data, in->length);
	struct dom_sid sid;
	if (!dom_sid_parse(text.c_str(), &sid))
		return -1;
	size_t n = 8 + 4 * (size_t)sid.num_auths;
	auto *b = (uint8_t *)hpool_size(mem_ctx, n);
	b[0] = sid.sid_rev_num;
	b[1] = (uint8_t)sid.num_auths;
	memcpy(b + 2, sid.id_auth, 6);
	for (int i = 0; i < sid.num_auths; i++)
		for (int k = 0; k < 4; k++)
			b[8 + 4 * i + k] = (uint8_t)(sid.sub_auths[i] >> (8 * k));
	out->data = b;
	out->length = (uint32_t)n;
	return 0;
}

int copy_fn(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	*out = vrx_val_dup(mem_ctx, in);
	return out->data == nullptr ? -1 : 0;
}

std::string sid_bytes(const char *text)
{
	struct vrx_val in = {(uint8_t *)text, (uint32_t)strlen(text)}, out;
	HPOOL_CTX *tmp = hpool_new(nullptr);
	EXPECT_EQ(sid_read(nullptr, tmp, &in, &out), 0);
	std::string s((const char *)out.data, out.length);
	hpool_free(tmp);
	return s;
}

constexpr const char *root_nc = "DC=example,DC=com";
constexpr const char *child_nc = "DC=a,DC=example,DC=com";
constexpr const char *config_nc = "CN=Configuration,DC=example,DC=com";
constexpr const char *partitions = "CN=Partitions,CN=Configuration,DC=example,DC=com";

class TrustDb : public dsdb_test::DbFixture {
protected:
	void SetUp() override
	{
		DbFixture::SetUp();
		struct vrx_dn_extended_syntax syn = {"SID", sid_read, copy_fn, copy_fn};
		ASSERT_EQ(vrx_dn_extended_add_syntax(vrx, 0, &syn), 0);
		ASSERT_EQ(vrx_schema_attribute_add(vrx, "nCName", 0, VRX_SYNTAX_DN), 0);
		ASSERT_EQ(vrx_schema_attribute_add(vrx, "systemFlags", 0, VRX_SYNTAX_INTEGER), 0);
		for (const char *dn : {root_nc, child_nc, config_nc})
			add(dn, {{"objectClass", {"container"}}});
		add(partitions, {{"objectClass", {"crossRefContainer"}},
		                 {"uPNSuffixes", {"example.net", "sales.example.com"}},
		                 {"msDS-SPNSuffixes", {"spn.example.org"}}});
		add(std::string("CN=System,") + root_nc, {{"objectClass", {"container"}}});
		add(std::string("CN=System,") + child_nc, {{"objectClass", {"container"}}});
		set_default(root_nc);
		ASSERT_EQ(vrx_set_opaque(vrx, "configurationNamingContext", dn(config_nc)), 0);
		add(std::string("CN=EXAMPLE,") + partitions,
		    {{"objectClass", {"crossRef"}},
		     {"systemFlags", {"3"}},
		     {"dnsRoot", {"example.com"}},
		     {"nETBIOSName", {"EXAMPLE"}},
		     {"nCName", {std::string("<SID=S-1-5-21-1-1-1>;") + root_nc}}});
		add(std::string("CN=A,") + partitions, {{"objectClass", {"crossRef"}},
		                                        {"systemFlags", {"3"}},
		                                        {"dnsRoot", {"a.example.com"}},
		                                        {"nETBIOSName", {"A"}},
		                                        {"nCName", {std::string("<SID=S-1-5-21-2-2-2>;") + child_nc}},
		                                        {"trustParent", {std::string("CN=EXAMPLE,") + partitions}}});
		// not a domain: no systemFlags bit 2
		add(std::string("CN=Enterprise Configuration,") + partitions, {{"objectClass", {"crossRef"}},
		                                                               {"systemFlags", {"1"}},
		                                                               {"dnsRoot", {"example.com"}},
		                                                               {"nCName", {config_nc}}});
	}
	void set_default(const char *nc) { ASSERT_EQ(vrx_set_opaque(vrx, "defaultNamingContext", dn(nc)), 0); }
	void add_tdo(const char *nc, const char *dns, const char *nb, const char *sid, const char *type,
	             const char *attrs, const std::string &fti = std::string())
	{
		dsdb_test::attrs_t a = {{"objectClass", {"trustedDomain"}},
		                        {"trustPartner", {dns}},
		                        {"flatName", {nb}},
		                        {"securityIdentifier", {sid_bytes(sid)}},
		                        {"trustType", {type}},
		                        {"trustDirection", {"3"}},
		                        {"trustAttributes", {attrs}}};
		if (!fti.empty())
			a.push_back({"msDS-TrustForestTrustInfo", {fti}});
		add(std::string("CN=") + dns + ",CN=System," + nc, a);
	}
	std::string stored(std::initializer_list<rec> recs)
	{
		struct ForestTrustInfo *fti = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(dsdb_trust_forest_info_from_lsa(mem, make_fti(mem, recs), &fti)));
		DATA_BLOB b;
		EXPECT_EQ(ndr_push_struct_blob(&b, mem, fti, korvi::ndr::push_fn<ndr_push_ForestTrustInfo>),
		          NDR_ERR_SUCCESS);
		return std::string((const char *)b.data, b.length);
	}
	void add_root_tdos()
	{
		add_tdo(root_nc, "other.org", "OTHER", "S-1-5-21-9-9-9", "2", "8",
		        stored({tln("other.org"), excl("no.other.org"), dom("other.org", "OTHER", "S-1-5-21-9-9-9")}));
		add_tdo(root_nc, "down.local", "DOWN", "S-1-5-21-8-8-8", "1", "0");
		add_tdo(root_nc, "st*r.org", "ST*R", "S-1-5-21-7-7-7", "2", "0");
		add_tdo(root_nc, "stxr.org", "STXR", "S-1-5-21-6-6-6", "2", "0");
	}
	std::string flat_name(struct vrx_message *m) { return vrx_msg_find_attr_as_string(m, "flatName", "(none)"); }
};

TEST_F(TrustDb, LocalForestInfo)
{
	struct lsa_ForestTrustInformation *info = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_xref_forest_info(mem, vrx, &info)));
	// The child's top-level name gives its slot to its parent's; a suffix
	// below a domain's name adds nothing.
	EXPECT_EQ(describe(info), "T:example.com:0 D:a.example.com:A:S-1-5-21-2-2-2:0 "
	                          "D:example.com:EXAMPLE:S-1-5-21-1-1-1:0 T:example.net:0 T:spn.example.org:0");
	size_t before = hpool_total_blocks(mem);
	for (int i = 0; i < 3; i++) {
		struct lsa_ForestTrustInformation *again = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_xref_forest_info(mem, vrx, &again)));
		hpool_free(again);
	}
	EXPECT_EQ(hpool_total_blocks(mem), before);
}

TEST_F(TrustDb, CrossrefDescriptions)
{
	struct lsa_TrustDomainInfoInfoEx *tdo = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_xref_tdo_info(mem, vrx, &tdo)));
	EXPECT_STREQ(tdo->domain_name.string, "example.com");
	EXPECT_STREQ(tdo->netbios_name.string, "EXAMPLE");
	EXPECT_EQ(std::string(dom_sid_string(mem, tdo->sid)), "S-1-5-21-1-1-1");
	EXPECT_EQ(tdo->trust_type, LSA_TRUST_TYPE_UPLEVEL);
	EXPECT_EQ(tdo->trust_direction, 3u);
	EXPECT_EQ(tdo->trust_attributes, (uint32_t)LSA_TRUST_ATTRIBUTE_WITHIN_FOREST);

	// the child domain is not the forest root
	set_default(child_nc);
	tdo = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_xref_tdo_info(mem, vrx, &tdo), NT_STATUS_OBJECT_NAME_NOT_FOUND));
	EXPECT_EQ(tdo, nullptr);
	set_default("DC=nowhere");
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_xref_tdo_info(mem, vrx, &tdo), NT_STATUS_OBJECT_NAME_NOT_FOUND));
}

TEST_F(TrustDb, SearchTdo)
{
	add_root_tdos();
	const char *attrs[] = {"flatName", nullptr};
	struct vrx_message *m = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_search_tdo(vrx, "OTHER", nullptr, attrs, mem, &m)));
	EXPECT_EQ(flat_name(m), "OTHER");
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_search_tdo(vrx, nullptr, "down.local", attrs, mem, &m)));
	EXPECT_EQ(flat_name(m), "DOWN");
	// either name matches; two objects is one too many
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_search_tdo(vrx, "NOPE", "other.org", attrs, mem, &m)));
	EXPECT_EQ(flat_name(m), "OTHER");
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_search_tdo(vrx, "DOWN", "other.org", attrs, mem, &m),
	                            NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(m, nullptr);
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_search_tdo(vrx, "NOPE", nullptr, attrs, mem, &m),
	                            NT_STATUS_OBJECT_NAME_NOT_FOUND));
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_search_tdo(vrx, nullptr, nullptr, attrs, mem, &m),
	                            NT_STATUS_INVALID_PARAMETER_MIX));

	// An asterisk is escaped once and matches only itself.
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_search_tdo(vrx, "ST*R", nullptr, attrs, mem, &m)));
	EXPECT_EQ(flat_name(m), "ST*R");
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_search_tdo(vrx, "*", nullptr, attrs, mem, &m),
	                            NT_STATUS_OBJECT_NAME_NOT_FOUND));
	ASSERT_TRUE(
	        NT_STATUS_IS_OK(dsdb_trust_search_tdo_by_type(vrx, SEC_CHAN_DNS_DOMAIN, "st*r.org", attrs, mem, &m)));
	EXPECT_EQ(flat_name(m), "ST*R");

	struct {
		enum netr_SchannelType type;
		const char *name;
		const char *want; // flatName, or nullptr for the status
		NTSTATUS status;
	} by_type[] = {
	        {SEC_CHAN_DOMAIN, "OTHER$", "OTHER", NT_STATUS_OK},
	        {SEC_CHAN_DOMAIN, "ST*R$", "ST*R", NT_STATUS_OK},
	        {SEC_CHAN_DOMAIN, "OTHER", nullptr, NT_STATUS_OBJECT_NAME_NOT_FOUND},
	        {SEC_CHAN_DOMAIN, "$", nullptr, NT_STATUS_OBJECT_NAME_NOT_FOUND},
	        {SEC_CHAN_DNS_DOMAIN, "other.org", "OTHER", NT_STATUS_OK},
	        {SEC_CHAN_DNS_DOMAIN, "other.org.", "OTHER", NT_STATUS_OK},
	        {SEC_CHAN_DNS_DOMAIN, "OTHER$", nullptr, NT_STATUS_OBJECT_NAME_NOT_FOUND},
	        {SEC_CHAN_WKSTA, "OTHER$", nullptr, NT_STATUS_INVALID_PARAMETER},
	};
	for (const auto &c : by_type) {
		m = nullptr;
		NTSTATUS st = dsdb_trust_search_tdo_by_type(vrx, c.type, c.name, attrs, mem, &m);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, c.status)) << c.name << ": " << NT_STATUS_V(st);
		if (c.want != nullptr && m != nullptr) {
			EXPECT_EQ(flat_name(m), c.want) << c.name;
		}
	}
}

TEST_F(TrustDb, SearchTdos)
{
	add_root_tdos();
	const char *attrs[] = {"flatName", nullptr};
	auto names = [&](const char *exclude) {
		struct vrx_result *res = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(dsdb_trust_search_tdos(vrx, exclude, attrs, mem, &res)));
		std::string out;
		for (uint32_t i = 0; res != nullptr && i < res->count; i++)
			out += flat_name(res->msgs[i]) + " ";
		return out;
	};
	EXPECT_EQ(names(nullptr).size(), std::string("OTHER DOWN ST*R STXR ").size());
	EXPECT_EQ(names("OTHER").find("OTHER"), std::string::npos);
	EXPECT_EQ(names("down.local").find("DOWN"), std::string::npos);
	EXPECT_NE(names("ST*R").find("STXR"), std::string::npos);
	EXPECT_EQ(names("ST*R").find("ST*R"), std::string::npos);
	// no trusts at all is an empty success
	set_default(child_nc);
	EXPECT_EQ(names(nullptr), "");
	// no place for the answer is refused
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_search_tdos(vrx, nullptr, attrs, mem, nullptr),
	                            NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_search_tdo(vrx, "OTHER", nullptr, attrs, mem, nullptr),
	                            NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_search_tdo_by_type(vrx, SEC_CHAN_DOMAIN, "OTHER", attrs, mem, nullptr),
	                            NT_STATUS_INVALID_PARAMETER));
}

TEST_F(TrustDb, RoutingTableOfTheRoot)
{
	add_root_tdos();
	struct dsdb_trust_routing_table *table = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_routing_table_load(vrx, mem, &table)));
	const struct dsdb_trust_routing_domain *local = table->domain_list;
	ASSERT_NE(local, nullptr);
	EXPECT_STREQ(local->description->domain_name.string, "example.com");
	EXPECT_NE(local->forest_info, nullptr);
	int n = 0;
	for (auto *d = table->domain_list; d != nullptr; d = d->next)
		n++;
	EXPECT_EQ(n, 5);
	EXPECT_EQ(table->domain_list->prev->next, nullptr); // the head's prev is the last entry

	auto route = [&](const char *name) {
		const auto *tdo = dsdb_trust_routing_by_name(table, name);
		return std::string(tdo != nullptr ? tdo->domain_name.string : "(none)");
	};
	EXPECT_EQ(route("host.a.example.com"), "example.com");
	EXPECT_EQ(route("A"), "example.com");
	EXPECT_EQ(route("x.other.org"), "other.org");
	EXPECT_EQ(route("x.no.other.org"), "(none)");
	EXPECT_EQ(route("down.local"), "(none)");
	EXPECT_EQ(route("STXR"), "stxr.org");
}

TEST_F(TrustDb, RoutingTableOfAChild)
{
	set_default(child_nc);
	// the trust to the forest root carries the forest's names
	add_tdo(child_nc, "example.com", "EXAMPLE", "S-1-5-21-1-1-1", "2", "32");
	add_tdo(child_nc, "lookalike.com", "LOOK", "S-1-5-21-1-1-1", "2", "32");
	struct dsdb_trust_routing_table *table = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_routing_table_load(vrx, mem, &table)));
	const struct dsdb_trust_routing_domain *local = table->domain_list;
	EXPECT_STREQ(local->description->domain_name.string, "a.example.com");
	EXPECT_EQ(local->forest_info, nullptr);
	const struct dsdb_trust_routing_domain *root = nullptr, *look = nullptr;
	for (auto *d = local->next; d != nullptr; d = d->next)
		(strcmp(d->description->domain_name.string, "example.com") == 0 ? root : look) = d;
	ASSERT_NE(root, nullptr);
	ASSERT_NE(look, nullptr);
	EXPECT_EQ(describe(root->forest_info).substr(0, 16), "T:example.com:0 ");
	// same SID, other names: not the forest root
	EXPECT_EQ(look->forest_info, nullptr);
	EXPECT_EQ(dsdb_trust_routing_by_name(table, "host.example.com"), root->description);
}

TEST_F(TrustDb, RoutingTableErrors)
{
	add_tdo(root_nc, "broken.org", "BROKEN", "S-1-5-21-5-5-5", "2", "8", std::string("\x01\x00", 2));
	struct dsdb_trust_routing_table *table = nullptr;
	size_t before = hpool_total_blocks(mem);
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_routing_table_load(vrx, mem, &table), NT_STATUS_INTERNAL_DB_CORRUPTION));
	EXPECT_EQ(table, nullptr);
	EXPECT_EQ(hpool_total_blocks(mem), before);
	ASSERT_EQ(vrx_set_opaque(vrx, "defaultNamingContext", nullptr), 0);
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_routing_table_load(vrx, mem, &table), NT_STATUS_INTERNAL_ERROR));
}

} // namespace
