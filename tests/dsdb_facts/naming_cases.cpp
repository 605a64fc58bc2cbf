// Naming contexts, sites and name conversions against a real database.
#include <sstream>

#include <gtest/gtest.h>

#include "common/command.h"
#include "dsdb_facts/facts_fixture.h"

namespace {

// Every test starts from the same one-site forest and adds the entries it needs, so no test
// depends on what another one stored.
class Naming : public dsdb_facts_test::Domain {
protected:
	void SetUp() override
	{
		Domain::SetUp();
		build_forest();
	}
	// A null DN becomes "(null)", so a missing result shows up as a failed comparison and not as a
	// crash.
	std::string text(struct vrx_dn *d) { return d != nullptr ? vrx_dn_get_linearized(d) : "(null)"; }
	std::string str(const char *s) { return s != nullptr ? s : "(null)"; }
};

TEST_F(Naming, NamingContextRoots)
{
	struct vrx_dn *nc = nullptr;
	// No root entry at all.
	EXPECT_EQ(dsdb_find_nc_root(vrx, mem, dn("CN=a,DC=x"), &nc), 32);
	// The contexts are nested: Schema lies under Configuration, which lies under DC=x. A DN in the
	// schema therefore matches three of the values, and the cases expect the deepest one.
	add("", {{"namingContexts", {"DC=x", "CN=Configuration,DC=x", "CN=Schema,CN=Configuration,DC=x", "DC=y"}}});
	struct {
		const char *dn;
		int ret;
		const char *nc;
	} cases[] = {
	        {"CN=a,DC=x", 0, "DC=x"},
	        {"DC=x", 0, "DC=x"},
	        {"CN=Sites,CN=Configuration,DC=x", 0, "CN=Configuration,DC=x"},
	        {"CN=user,CN=Schema,CN=Configuration,DC=x", 0, "CN=Schema,CN=Configuration,DC=x"},
	        {"CN=b,DC=y", 0, "DC=y"},
	        {"CN=a,DC=z", 32, nullptr},
	};
	for (const auto &c : cases) {
		// Cleared on each turn so that the DN from the previous case cannot satisfy this one.
		nc = nullptr;
		EXPECT_EQ(dsdb_find_nc_root(vrx, mem, dn(c.dn), &nc), c.ret) << c.dn;
		if (c.nc != nullptr) {
			EXPECT_EQ(text(nc), c.nc) << c.dn;
		}
	}
	// Fewer than three values: the database's own base DNs are used.
	ASSERT_EQ(vrx_modify(vrx, msg("", {{"namingContexts", {"DC=x", "DC=y"}}}, VRX_FLAG_MOD_REPLACE)), 0);
	// DC=y is among the two stored values, yet the lookup gives 32, which shows that the short
	// list is ignored as a whole and not merged with the base DNs.
	EXPECT_EQ(dsdb_find_nc_root(vrx, mem, dn("CN=b,DC=y"), &nc), 32);
	// The reverse case: Configuration is not in the stored list but is found through the base DN
	// set by the fixture.
	ASSERT_EQ(dsdb_find_nc_root(vrx, mem, dn("CN=Sites,CN=Configuration,DC=x"), &nc), 0);
	EXPECT_EQ(text(nc), "CN=Configuration,DC=x");
}

TEST_F(Naming, TombstoneLifetime)
{
	uint32_t days = 0;
	// No Directory Service object exists yet, so the call succeeds with the default of 180 days.
	ASSERT_EQ(dsdb_tombstone_lifetime(vrx, &days), 0);
	EXPECT_EQ(days, 180u);
	add("CN=Services,CN=Configuration,DC=x", {{"objectClass", {"container"}}});
	add("CN=Windows NT,CN=Services,CN=Configuration,DC=x", {{"objectClass", {"container"}}});
	add("CN=Directory Service,CN=Windows NT,CN=Services,CN=Configuration,DC=x",
	    {{"objectClass", {"nTDSService"}}, {"tombstoneLifetime", {"60"}}});
	ASSERT_EQ(dsdb_tombstone_lifetime(vrx, &days), 0);
	EXPECT_EQ(days, 60u);
	// Without the configuration base DN there is no place to look, and the call fails with 32
	// where a missing object gave the default.
	ASSERT_EQ(vrx_set_opaque(vrx, "configurationNamingContext", nullptr), 0);
	EXPECT_EQ(dsdb_tombstone_lifetime(vrx, &days), 32);
}

// The search begins at the parent of the given DN and climbs until it meets a domain object, so
// the DN itself is neither required to exist nor considered as the answer.
TEST_F(Naming, ParentDomain)
{
	add("CN=Users,DC=x", {{"objectClass", {"container"}}});
	add("CN=u,CN=Users,DC=x", {{"objectClass", {"user"}}});
	add("CN=Builtin,DC=x", {{"objectClass", {"builtinDomain"}}});
	struct vrx_dn *parent = nullptr;
	const char *err = nullptr;
	ASSERT_EQ(samdb_search_for_parent_domain(vrx, mem, dn("CN=u,CN=Users,DC=x"), &parent, &err), 0);
	EXPECT_EQ(text(parent), "DC=x");
	// CN=Administrators is never added; only its parent is read. The builtinDomain entry counts as
	// a domain, so the climb stops there and does not go on to DC=x.
	ASSERT_EQ(samdb_search_for_parent_domain(vrx, mem, dn("CN=Administrators,CN=Builtin,DC=x"), &parent, &err), 0);
	EXPECT_EQ(text(parent), "CN=Builtin,DC=x");
	// Reset so that the null check after the next failures proves that they set no parent.
	parent = nullptr;
	EXPECT_EQ(samdb_search_for_parent_domain(vrx, mem, dn("CN=a,DC=elsewhere"), &parent, &err), 32);
	// The message names both the DN asked for and the ancestor at which the climb failed.
	EXPECT_EQ(str(err), "Error searching for parent domain of CN=a,DC=elsewhere, failed searching for "
	                    "DC=elsewhere: No such Base DN: DC=elsewhere");

	// Up to the root entry without a domain on the way.
	add("", {{"objectClass", {"rootDSE"}}});
	add("DC=y", {{"objectClass", {"container"}}});
	// DC=y exists but is a plain container, and above it is only the root entry, so the climb ends
	// without a domain. That gives 19, not the 32 of a missing ancestor.
	EXPECT_EQ(samdb_search_for_parent_domain(vrx, mem, dn("CN=q,DC=y"), &parent, &err), 19);
	EXPECT_EQ(parent, nullptr);
	EXPECT_EQ(str(err), "Invalid dn (CN=q,DC=y), not child of a domain object");
	// DC=x is a domain itself, but the climb starts above it, at the root entry, and finds none.
	EXPECT_EQ(samdb_search_for_parent_domain(vrx, mem, dn("DC=x"), &parent, &err), 19);
}

// Checks the conversion in both directions, then the names that are derived from the base DNs on
// the context.
TEST_F(Naming, DnsNamesAndDns)
{
	struct {
		const char *dns;
		const char *dn;
		int components;
	} cases[] = {
	        {"example.com", "DC=example,DC=com", 2},
	        {"a.b.c", "DC=a,DC=b,DC=c", 3},
	        // Characters that mean something in a DN stay inside their label.
	        {"a,dc=evil.com", "DC=a\\,dc\\=evil,DC=com", 2},
	        {"a+b.#c", "DC=a\\+b,DC=\\#c", 2},
	};
	for (const auto &c : cases) {
		struct vrx_dn *d = samdb_dns_domain_to_dn(vrx, mem, c.dns);
		ASSERT_NE(d, nullptr) << c.dns;
		// Only dots separate labels. Pasting "a,dc=evil.com" in unescaped would give
		// DC=a,DC=evil,DC=com with three components; the count of 2 shows that the comma stayed
		// inside the first label.
		EXPECT_EQ(vrx_dn_get_comp_num(d), c.components) << c.dns;
		EXPECT_EQ(vrx_dn_compare(d, dn(c.dn)), 0) << c.dns << " gave " << text(d);
		// Converting back has to remove the escapes again, so the original name returns unchanged.
		EXPECT_EQ(str(samdb_dn_to_dns_domain(mem, d)), c.dns);
	}
	EXPECT_EQ(str(samdb_dn_to_dns_domain(mem, dn(""))), "");
	// Every component counts, whatever its attribute name.
	EXPECT_EQ(str(samdb_dn_to_dns_domain(mem, dn("CN=Users,DC=x"))), "Users.x");
	EXPECT_EQ(samdb_dns_domain_to_dn(vrx, mem, nullptr), nullptr);

	EXPECT_EQ(str(samdb_ntds_msdcs_dns_name(vrx, mem, &ntds_guid)), guid_text(ntds_guid) + "._msdcs.x");
	EXPECT_EQ(str(samdb_forest_name(vrx, mem)), "x");
	EXPECT_EQ(str(samdb_default_domain_name(vrx, mem)), "x");
	// Only the default domain moves to the child, which separates it from the root domain; until
	// here both were DC=x and gave the same name.
	set_base("defaultNamingContext", "DC=child,DC=x");
	EXPECT_EQ(str(samdb_default_domain_name(vrx, mem)), "child.x");
	// The _msdcs name and the forest name are both built from the root domain, so both become null
	// without it.
	ASSERT_EQ(vrx_set_opaque(vrx, "rootDomainNamingContext", nullptr), 0);
	EXPECT_EQ(samdb_ntds_msdcs_dns_name(vrx, mem, &ntds_guid), nullptr);
	EXPECT_EQ(samdb_forest_name(vrx, mem), nullptr);
}

// A NetBIOS name is looked up among the crossRef objects first, and the DNS reading is tried when
// none matches.
TEST_F(Naming, DomainNameToDn)
{
	const char *partitions = "CN=Partitions,CN=Configuration,DC=x";
	add(partitions, {{"objectClass", {"crossRefContainer"}}});
	add(std::string("CN=X,") + partitions,
	    {{"objectClass", {"crossRef"}}, {"nETBIOSName", {"XDOM"}}, {"nCName", {"DC=x"}}});
	add(std::string("CN=D1,") + partitions,
	    {{"objectClass", {"crossRef"}}, {"nETBIOSName", {"DUP"}}, {"nCName", {"DC=d1"}}});
	add(std::string("CN=D2,") + partitions,
	    {{"objectClass", {"crossRef"}}, {"nETBIOSName", {"DUP"}}, {"nCName", {"DC=d2"}}});
	EXPECT_EQ(text(samdb_domain_to_dn(vrx, mem, "XDOM")), "DC=x");
	// Two crossRefs carry DUP, and an ambiguous name gives null, not the first hit.
	EXPECT_EQ(samdb_domain_to_dn(vrx, mem, "DUP"), nullptr);
	// No crossRef: the name is taken as a DNS name.
	EXPECT_EQ(text(samdb_domain_to_dn(vrx, mem, "x")), "DC=x");
	// Read as a DNS name this is DC=nowhere,DC=example, which has no entry here, whereas "x" led
	// to the existing DC=x.
	EXPECT_EQ(samdb_domain_to_dn(vrx, mem, "nowhere.example"), nullptr);
	// Filter metacharacters in the name match only themselves.
	for (const char *name : {"X*", "*", "XDOM)(nETBIOSName=*", "XD\\4fM"})
		EXPECT_EQ(samdb_domain_to_dn(vrx, mem, name), nullptr) << name;
}

// Separators are dropped and the letter after each is put in upper case, while only the very first
// letter is lowered: SAM-Account-Name gives sAMAccountName, with "AM" kept.
TEST_F(Naming, CommonNamesToDisplayNames)
{
	struct {
		const char *cn;
		const char *want;
	} cases[] = {
	        {"Is-Member-Of-DL", "isMemberOfDL"},
	        {"Object_Class", "objectClass"},
	        {"a b", "aB"},
	        {"SAM-Account-Name", "sAMAccountName"},
	        {"--_ ", nullptr},
	        {"", nullptr},
	};
	for (const auto &c : cases) {
		const char *got = samdb_cn_to_lDAPDisplayName(mem, c.cn);
		// A name made only of separators leaves nothing to return, so it is null like the empty
		// name.
		if (c.want == nullptr)
			EXPECT_EQ(got, nullptr) << c.cn;
		else
			EXPECT_STREQ(got, c.want) << c.cn;
	}
	EXPECT_EQ(samdb_cn_to_lDAPDisplayName(mem, nullptr), nullptr);
}

// A script works out which subnets hold each address, independently of the code under test, and
// the loop below derives the expected site from its answer.
TEST_F(Naming, ClientSitesBySubnet)
{
	const char *site2 = "CN=Site2,CN=Sites,CN=Configuration,DC=x";
	add(site2, {{"objectClass", {"site"}}});
	add("CN=Subnets,CN=Sites,CN=Configuration,DC=x", {{"objectClass", {"subnetContainer"}}});
	const char *subnets[][2] = {
	        {"10.1.0.0/16", kSite}, {"192.168.7.0/24", site2}, {"172.16.0.0/12", nullptr}, {"10.1.2.0/24", site2}};
	std::string list;
	for (const auto &s : subnets) {
		dsdb_test::attrs_t attrs = {{"objectClass", {"subnet"}}, {"cn", {s[0]}}};
		if (s[1] != nullptr)
			attrs.push_back({"siteObject", {s[1]}});
		add("CN=" + std::string(s[0]) + ",CN=Subnets,CN=Sites,CN=Configuration,DC=x", attrs);
		list += (list.empty() ? "" : ",") + std::string(s[0]);
	}
	const char *addresses[] = {"10.1.2.3",    "10.1.255.255", "10.2.0.1",      "192.168.7.9",
	                           "192.168.8.1", "172.20.1.1",   "9.255.255.255", "10.1.3.0"};
	// The script gets the subnets as one comma-separated argument and then the addresses; it
	// prints one line of holders per address, in the same order.
	std::string args = list;
	for (const char *a : addresses)
		args += std::string(" ") + a;
	std::istringstream ref(korvi::test::python_output("tests/dsdb_facts/subnet_check.py", args));

	// The first holder with a site, in the order the database returns them.
	struct vrx_result *order = nullptr;
	ASSERT_EQ(vrx_search(vrx, mem, &order, dn("CN=Subnets,CN=Sites,CN=Configuration,DC=x"), VRX_SCOPE_ONELEVEL,
	                     nullptr, nullptr),
	          0);
	for (const char *a : addresses) {
		std::string holders;
		std::getline(ref, holders);
		holders = "," + holders + ",";
		// These values stand when no holder has a site: an empty site name and a null subnet.
		const char *want_subnet = nullptr, *want_site = "";
		for (unsigned i = 0; i < order->count && want_subnet == nullptr; i++) {
			const char *cn = vrx_msg_find_attr_as_string(order->msgs[i], "cn", "");
			const char *site_dn = vrx_msg_find_attr_as_string(order->msgs[i], "siteObject", nullptr);
			if (site_dn != nullptr && holders.find("," + std::string(cn) + ",") != std::string::npos) {
				want_subnet = cn;
				want_site = strcmp(site_dn, kSite) == 0 ? "Site1" : "Site2";
			}
		}
		// A marker that no case expects, so a call that leaves the output unwritten is noticed
		// even where null is wanted.
		char *subnet = (char *)"unset";
		const char *site = samdb_client_site_name(vrx, mem, a, &subnet);
		ASSERT_NE(site, nullptr) << a;
		EXPECT_STREQ(site, want_site) << a; // two sites: no fallback
		EXPECT_STREQ(subnet, want_subnet) << a;
	}

	// A null address is this server's site; so is no match in a one-site forest.
	EXPECT_STREQ(samdb_client_site_name(vrx, mem, nullptr, nullptr), "Site1");
	ASSERT_EQ(vrx_delete(vrx, dn(site2)), 0);
	char *subnet = nullptr;
	EXPECT_STREQ(samdb_client_site_name(vrx, mem, "8.8.8.8", &subnet), "Site1");
	EXPECT_EQ(subnet, nullptr);
}

TEST_F(Naming, SitesOfServersAndComputers)
{
	EXPECT_STREQ(samdb_server_site_name(vrx, mem), "Site1");
	const char *site = nullptr;
	// The computer's serverReferenceBL leads to CN=DC1,CN=Servers,CN=Site1,..., whose third
	// component is the site.
	ASSERT_EQ(samdb_find_site_for_computer(vrx, mem, dn(kComputer), &site), 0);
	EXPECT_STREQ(site, "Site1");
	// Starts with an unrelated GUID so that the comparison proves it was overwritten.
	struct GUID g = guid(9);
	ASSERT_EQ(samdb_find_ntdsguid_for_computer(vrx, dn(kComputer), &g), 0);
	EXPECT_TRUE(GUID_equal(&g, &ntds_guid));
	EXPECT_STREQ(samdb_dn_to_dnshostname(vrx, mem, dn(kComputer)), "dc1.x");
	// The server object has no dNSHostName in this forest; the name is stored on the computer.
	EXPECT_EQ(samdb_dn_to_dnshostname(vrx, mem, dn(kServer)), nullptr);

	// A computer without a server back link.
	add("CN=PC,DC=x", {{"objectClass", {"computer"}}});
	site = nullptr;
	EXPECT_EQ(samdb_find_site_for_computer(vrx, mem, dn("CN=PC,DC=x"), &site), 16);
	EXPECT_EQ(site, nullptr);
	g = guid(9);
	EXPECT_EQ(samdb_find_ntdsguid_for_computer(vrx, dn("CN=PC,DC=x"), &g), 16);
	// The failing lookup zeroes the output; it does not leave the guid(9) set before the call.
	EXPECT_TRUE(GUID_all_zero(&g));
	// Back links too short to hold a site.
	add("CN=PC2,DC=x", {{"objectClass", {"computer"}}, {"serverReferenceBL", {"CN=S"}}});
	// One component gives 34, while the two components of the next case give 1, so the two lengths
	// fail in different ways.
	EXPECT_EQ(samdb_find_site_for_computer(vrx, mem, dn("CN=PC2,DC=x"), &site), 34);
	add("CN=PC3,DC=x", {{"objectClass", {"computer"}}, {"serverReferenceBL", {"CN=S,CN=Servers"}}});
	EXPECT_EQ(samdb_find_site_for_computer(vrx, mem, dn("CN=PC3,DC=x"), &site), 1);
}

} // namespace

namespace {

// Stands in for the module that resolves "<WKGUID=guid,nc>" base DNs: it
// turns the one well-known GUID of deleted objects under DC=x into that
// container's DN, and records what it was asked for.
std::string wk_asked;

// A base without a WKGUID component passes through untouched. The known value has its base
// replaced and then travels on down the chain; any other value ends the request here with no such
// object.
int wk_search(struct vrx_module *m, struct vrx_request *req)
{
	const struct vrx_val *v = vrx_dn_get_extended_component(req->op.search.base, "WKGUID");
	if (v != nullptr) {
		wk_asked.assign((const char *)v->data, v->length);
		if (wk_asked == "18E2EA80684F11D2B9AA00C04F79F805,DC=x")
			req->op.search.base = vrx_dn_new(req, vrx_module_get_ctx(m), "CN=Deleted Objects,DC=x");
		else
			return vrx_module_done(req, nullptr, nullptr, VRX_ERR_NO_SUCH_OBJECT);
	}
	return vrx_next_request(m, req);
}

// Fills all the slots of the WKGUID syntax, so the component keeps its "guid,nc" text exactly as
// wk_search compares it.
int copy_fn(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	*out = vrx_val_dup(mem_ctx, in);
	return out->data == nullptr ? -1 : 0;
}

// Uses a second context and database file, since the module is named in the options given to
// vrx_connect and the fixture's context is already connected.
TEST_F(Naming, WellKnownContainers)
{
	static struct vrx_module_ops wk_ops = {};
	wk_ops.name = "facts_wkguid";
	wk_ops.search = wk_search;
	// Registration outlasts a single test run, so the flag stops a repeated run in one process
	// from registering again; the static wk_ops stays valid for as long.
	static bool registered = false;
	if (!registered) {
		ASSERT_EQ(vrx_register_module(&wk_ops), 0);
		registered = true;
	}
	struct vrx_context *v2 = vrx_init(mem, nullptr);
	ASSERT_NE(v2, nullptr);
	vrx_set_debug(
	        v2, [](void *, int, const char *, va_list) {}, nullptr);
	const struct vrx_dn_extended_syntax wk = {"WKGUID", copy_fn, copy_fn, copy_fn};
	// Has to come before any DN with a WKGUID component is used on v2.
	ASSERT_EQ(vrx_dn_extended_add_syntax(v2, 0, &wk), 0);
	const char *opts[] = {"modules:facts_wkguid", nullptr};
	ASSERT_EQ(vrx_connect(v2, (dir + "/wk.kvf").c_str(), VRX_FLG_NOSYNC, opts), 0) << vrx_errstring(v2);
	for (const char *d : {"", "DC=x", "CN=Deleted Objects,DC=x", "CN=u,DC=x"}) {
		struct vrx_message *m = vrx_msg_new(mem);
		m->dn = vrx_dn_new(m, v2, d);
		ASSERT_EQ(vrx_msg_add_string(m, "objectClass", "top"), 0);
		ASSERT_EQ(vrx_add(v2, m), 0);
	}
	// The root entry of this database has no namingContexts, so finding the context that holds
	// CN=u,DC=x relies on these base DNs.
	ASSERT_EQ(vrx_set_opaque(v2, "configurationNamingContext", vrx_dn_new(v2, v2, "CN=Configuration,DC=x")), 0);
	ASSERT_EQ(vrx_set_opaque(v2, "schemaNamingContext", vrx_dn_new(v2, v2, "CN=Schema,CN=Configuration,DC=x")), 0);
	ASSERT_EQ(vrx_set_opaque(v2, "defaultNamingContext", vrx_dn_new(v2, v2, "DC=x")), 0);

	struct vrx_dn *found = nullptr;
	ASSERT_EQ(dsdb_wellknown_dn(v2, mem, vrx_dn_new(mem, v2, "DC=x"), "18E2EA80684F11D2B9AA00C04F79F805", &found),
	          0);
	EXPECT_EQ(text(found), "CN=Deleted Objects,DC=x");
	found = nullptr;
	ASSERT_EQ(dsdb_get_deleted_objects_dn(v2, mem, vrx_dn_new(mem, v2, "CN=u,DC=x"), &found), 0);
	// The caller passed CN=u,DC=x, but the request names DC=x: the DN was first reduced to its
	// naming context.
	EXPECT_EQ(wk_asked, "18E2EA80684F11D2B9AA00C04F79F805,DC=x");
	EXPECT_EQ(text(found), "CN=Deleted Objects,DC=x");

	found = nullptr;
	// This GUID reaches the module's refusal, and its 32 comes back with found left null.
	EXPECT_EQ(dsdb_wellknown_dn(v2, mem, vrx_dn_new(mem, v2, "DC=x"), "22B70C67D56E4EFB91E9300FCA3DC1AA", &found),
	          32);
	EXPECT_EQ(found, nullptr);
	// The container can be resolved here; the null output pointer alone causes the failure.
	EXPECT_EQ(dsdb_wellknown_dn(v2, mem, vrx_dn_new(mem, v2, "DC=x"), "18E2EA80684F11D2B9AA00C04F79F805", nullptr),
	          1);
	// DC=z lies in no naming context, so there is no container to ask for.
	EXPECT_EQ(dsdb_get_deleted_objects_dn(v2, mem, vrx_dn_new(mem, v2, "CN=u,DC=z"), &found), 32);
}

} // namespace
