// Two domains for name cracking: example.com (EXAMPLE) with users, a
// computer, builtin accounts and the configuration naming context, and
// other.org (OTHER) with one user, each with its cross-reference.
#pragma once

#include <string>

#include <korvi/dsdb_sam.h>
#include <korvi/param.h>

#include "dsdb_sam/sam_fixture.h"

namespace crack_test {

// The text form; SetUp stores the binary form made by guid_bytes() as jdoe's objectGUID.
inline const char *const jdoe_guid = "0e3d2b5c-1d2e-4f3a-9b8c-7d6e5f4a3b2c";

class CrackFixture : public sam_test::SamFixture {
protected:
	void SetUp() override
	{
		// The base goes first: the memory context, the database and the domain head it makes are
		// used by each step below.
		SamFixture::SetUp();
		lp = loadparm_init(mem);
		ASSERT_NE(lp, nullptr);
		ASSERT_TRUE(lpcfg_do_global_parameter(lp, "realm", "EXAMPLE.COM"));
		// Code that is handed only the database finds the parameters under this key.
		ASSERT_EQ(vrx_set_opaque(vrx, "loadparm", lp), 0);
		// Within SetUp the local config hides the method config(); both spell the same DN.
		const std::string config = "CN=Configuration," + base_dn, parts = "CN=Partitions," + config;
		add(config, {{"objectClass", {"configuration"}}, {"name", {"Configuration"}}});
		vrx_set_opaque(vrx, "configurationNamingContext", dn(config.c_str()));
		add(parts, {{"objectClass", {"crossRefContainer"}}});
		// The flags value 3 is 0x1 + 0x2, so it holds the domain bit 0x2. The OTHER reference is
		// made before DC=other,DC=org itself, which is added further down.
		cross_ref("EXAMPLE", "example.com", base_dn, "3");
		cross_ref("OTHER", "other.org", "DC=other,DC=org", "3");
		// Not a domain (no 0x2 in systemFlags): never matched by the domain
		// searches, although its dnsRoot is a domain's.
		cross_ref("Enterprise Configuration", "example.com", config, "1");
		add("CN=Services," + config, {{"objectClass", {"container"}}});
		add("CN=Windows NT,CN=Services," + config, {{"objectClass", {"container"}}});
		// Needs the two containers above, since the mapping object is added beneath them. The
		// entry lets host stand for the services alerter, cifs and http.
		spn_mappings({"host=alerter,cifs,http"});

		// The base fixture made the domain head and its containers without
		// names; the canonical walk goes by name.
		set_name(base_dn, "example");
		set_name("CN=Users," + base_dn, "Users");
		set_name("CN=Computers," + base_dn, "Computers");
		// The one user with a principal name, display name, SID, GUID and stored canonical name
		// together, so the same object can be looked up from different name forms.
		user("jdoe", users(),
		     {{"userPrincipalName", {"jdoe@example.com"}},
		      {"displayName", {"John Doe"}},
		      {"objectSid", {sam_test::sid_bytes("S-1-5-21-1-2-3-1104")}},
		      {"objectGUID", {guid_bytes(jdoe_guid)}},
		      {"canonicalName", {"example.com/Users/jdoe"}}});
		user("john", users(), {{"objectSid", {sam_test::sid_bytes("S-1-5-21-1-2-3-1105")}}});
		// Two users share one display name, so a search for "Twin" finds two objects and cannot
		// settle on one.
		user("twin1", users(), {{"displayName", {"Twin"}}});
		user("twin2", users(), {{"displayName", {"Twin"}}});
		// Two objects named "dup": only CN=dup has that canonical name.
		user("dup", users(), {});
		// Added directly because user() would give the RDN and the name attribute the same value,
		// and here they must differ.
		add("CN=dupold," + users(), {{"objectClass", {"user"}}, {"name", {"dup"}}});
		// Not made with user(): the account name needs its final $, and the object class needs
		// computer.
		add("CN=server1,CN=Computers," + base_dn,
		    {{"objectClass", {"top", "user", "computer"}},
		     {"cn", {"server1"}},
		     {"name", {"server1"}},
		     {"sAMAccountName", {"server1$"}},
		     {"objectSid", {sam_test::sid_bytes("S-1-5-21-1-2-3-1000")}}});
		add("CN=Builtin," + base_dn, {{"objectClass", {"builtinDomain"}}, {"name", {"Builtin"}}});
		// This SID lies under S-1-5-32, the builtin domain, and not under the S-1-5-21-1-2-3 of
		// the accounts above.
		add("CN=Administrators,CN=Builtin," + base_dn, {{"objectClass", {"group"}},
		                                                {"sAMAccountName", {"Administrators"}},
		                                                {"objectSid", {sam_test::sid_bytes("S-1-5-32-544")}}});

		// The domain SID is the prefix of bob's below: S-1-5-21-7-8-9 plus the RID 1200.
		add("DC=other,DC=org", {{"objectClass", {"domain"}},
		                        {"name", {"other"}},
		                        {"objectSid", {sam_test::sid_bytes("S-1-5-21-7-8-9")}}});
		add("CN=Users,DC=other,DC=org", {{"objectClass", {"container"}}, {"name", {"Users"}}});
		user("bob", "CN=Users,DC=other,DC=org", {{"objectSid", {sam_test::sid_bytes("S-1-5-21-7-8-9-1200")}}});
	}
	std::string users() { return "CN=Users," + base_dn; }
	std::string config() { return "CN=Configuration," + base_dn; }
	// Ties a DNS root and a NetBIOS name to the naming context nc; cn serves both as the RDN and
	// as the NetBIOS name.
	void cross_ref(const char *cn, const char *dns_root, const std::string &nc, const char *flags)
	{
		add(std::string("CN=") + cn + ",CN=Partitions," + config(), {{"objectClass", {"top", "crossRef"}},
		                                                             {"dnsRoot", {dns_root}},
		                                                             {"nETBIOSName", {cn}},
		                                                             {"ncName", {nc}},
		                                                             {"systemFlags", {flags}}});
	}
	// Replaces the whole mapping list, so a test can call it again with other values.
	void spn_mappings(const std::vector<std::string> &values)
	{
		std::string d = "CN=Directory Service,CN=Windows NT,CN=Services," + config();
		// The result is ignored because on the first call there is no object to delete.
		vrx_delete(vrx, dn(d.c_str()));
		add(d, {{"objectClass", {"nTDSService"}}, {"sPNMappings", values}});
	}
	void set_name(const std::string &d, const char *name)
	{
		struct vrx_message *m = msg(d, {{"name", {name}}});
		// Replace works whether or not the entry already has a name. Setting it on element 0 is
		// enough, as the message holds one attribute.
		m->elements[0].flags = VRX_FLAG_MOD_REPLACE;
		// A failure here returns from set_name only; SetUp goes on with its next step.
		ASSERT_EQ(vrx_modify(vrx, m), 0) << d;
	}
	// extra is a copy that gets four more attributes. It must not hold objectClass,
	// sAMAccountName, name or cn itself, or they would be in the list twice.
	void user(const char *name, const std::string &container, sam_test::attrs_t extra)
	{
		extra.push_back({"objectClass", {"top", "person", "user"}});
		extra.push_back({"sAMAccountName", {name}});
		extra.push_back({"name", {name}});
		extra.push_back({"cn", {name}});
		add(std::string("CN=") + name + "," + container, extra);
	}
	// The first three GUID fields are stored little-endian: 0e3d2b5c becomes the bytes 5c 2b 3d
	// 0e.
	static std::string guid_bytes(const char *text)
	{
		struct GUID g;
		EXPECT_TRUE(NT_STATUS_IS_OK(GUID_from_string(text, &g)));
		HPOOL_CTX *tmp = hpool_new(nullptr);
		DATA_BLOB b;
		EXPECT_TRUE(NT_STATUS_IS_OK(GUID_to_ndr_blob(&g, tmp, &b)));
		// Copied with its length, since the bytes may include zeros, and before tmp is freed,
		// since the blob was allocated on it.
		std::string out((const char *)b.data, b.length);
		hpool_free(tmp);
		return out;
	}

	// Allocated on mem in SetUp, so it is not freed separately here.
	struct loadparm_context *lp = nullptr;
};

} // namespace crack_test
