// The account control mappings against the constants of impacket's samr
// module: every userAccountControl bit with the account control bit of the
// same meaning, and the account and group types.
#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <korvi/ds_flags.h>

namespace {

struct reference {
	std::map<std::string, std::pair<uint32_t, uint32_t>> flags;
	std::map<std::string, uint32_t> values;
};

reference load()
{
	reference r;
	FILE *f = popen("/usr/bin/python3 " KORVI_SOURCE_DIR "/tests/vrx_flags/flags_reference.py", "r");
	if (f == nullptr)
		return r;
	char kind[16], name[64];
	unsigned long a, b;
	char line[256];
	while (fgets(line, sizeof(line), f) != nullptr) {
		if (sscanf(line, "flag %63s %lu %lu", name, &a, &b) == 3)
			r.flags[name] = {(uint32_t)a, (uint32_t)b};
		else if (sscanf(line, "%15s %63s %lu", kind, name, &a) == 3)
			r.values[name] = (uint32_t)a;
	}
	pclose(f);
	return r;
}

TEST(DsFlagsReference, EqualImpacketsConstants)
{
	reference r = load();
	ASSERT_EQ(r.flags.size(), 22u);
	uint32_t all_uf = 0, all_acb = 0;
	for (const auto &[name, bits] : r.flags) {
		SCOPED_TRACE(name);
		EXPECT_EQ(ds_uf2acb(bits.first), bits.second);
		EXPECT_EQ(ds_acb2uf(bits.second), bits.first);
		all_uf |= bits.first;
		all_acb |= bits.second;
	}
	EXPECT_EQ(ds_uf2acb(all_uf), all_acb);
	EXPECT_EQ(ds_acb2uf(all_acb), all_uf);

	auto v = [&](const char *n) { return r.values.at(n); };
	EXPECT_EQ(ds_uf2atype(r.flags.at("UF_NORMAL_ACCOUNT").first), v("SAM_USER_OBJECT"));
	EXPECT_EQ(ds_uf2atype(r.flags.at("UF_WORKSTATION_TRUST_ACCOUNT").first), v("SAM_MACHINE_ACCOUNT"));
	EXPECT_EQ(ds_uf2atype(r.flags.at("UF_SERVER_TRUST_ACCOUNT").first), v("SAM_MACHINE_ACCOUNT"));
	EXPECT_EQ(ds_uf2atype(r.flags.at("UF_INTERDOMAIN_TRUST_ACCOUNT").first), v("SAM_TRUST_ACCOUNT"));
	struct {
		const char *gtype, *atype;
	} groups[] = {
	        {"GROUP_TYPE_ACCOUNT_GROUP", "SAM_NON_SECURITY_GROUP_OBJECT"},
	        {"GROUP_TYPE_UNIVERSAL_GROUP", "SAM_NON_SECURITY_GROUP_OBJECT"},
	        {"GROUP_TYPE_RESOURCE_GROUP", "SAM_NON_SECURITY_ALIAS_OBJECT"},
	        {"GROUP_TYPE_SECURITY_ACCOUNT", "SAM_GROUP_OBJECT"},
	        {"GROUP_TYPE_SECURITY_UNIVERSAL", "SAM_GROUP_OBJECT"},
	        {"GROUP_TYPE_SECURITY_RESOURCE", "SAM_ALIAS_OBJECT"},
	};
	for (const auto &g : groups) {
		SCOPED_TRACE(g.gtype);
		EXPECT_EQ(ds_gtype2atype(v(g.gtype)), v(g.atype));
	}
	EXPECT_EQ(ds_atype_map(v("SAM_MACHINE_ACCOUNT")), SID_NAME_USER);
	EXPECT_EQ(ds_atype_map(v("SAM_NON_SECURITY_GROUP_OBJECT")), SID_NAME_DOM_GRP);
	EXPECT_EQ(ds_atype_map(v("SAM_NON_SECURITY_ALIAS_OBJECT")), SID_NAME_ALIAS);
}

} // namespace
