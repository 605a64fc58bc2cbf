// The kx3 read side: parametric readers, the regex scan, canonical names,
// substituted accessors and the service table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvi/param.h>

#include "common/temp_dir.h"

namespace {

std::vector<std::string> scanned;
bool collect(const char *name, regmatch_t *, void *)
{
	scanned.push_back(name);
	return false;
}

} // namespace

TEST(ParamKx3, ReadSide)
{
	korvi::test::temp_dir dir("kx3");
	std::string conf = dir.write("smb.conf", "[global]\n idmap config DOM : range = 1000 - 2000\n"
	                                         " My Type : Opt = val\n t:e = two\n t:empty =\n"
	                                         " comment = \"quoted\"\n"
	                                         "[Data]\n path = /srv\n[data]\n comment = a \"b\" c\n"
	                                         "[homes]\n browseable = no\n");
	ASSERT_TRUE(lp_load_with_shares(conf.c_str()));
	uint32_t lo = 0, hi = 0;
	EXPECT_TRUE(lp_idmap_range("DOM", &lo, &hi));
	EXPECT_EQ(lo, 1000u);
	EXPECT_EQ(hi, 2000u);
	EXPECT_FALSE(lp_idmap_range("OTHER", &lo, &hi));
	EXPECT_FALSE(lp_idmap_range("DOM", nullptr, &hi));
	EXPECT_FALSE(lp_idmap_range("DOM", &lo, nullptr));
	// The spooler state is process-wide: set in a child of its own. A state
	// that is none is refused and the state kept.
	EXPECT_EXIT(
	        {
		        lp_set_spoolss_state(1);
		        lp_set_spoolss_state(7);
		        exit(lp_get_spoolss_state() == 1 ? 0 : 1);
	        },
	        ::testing::ExitedWithCode(0), "");
	static const struct enum_list e[] = {{1, "one"}, {2, "two"}, {-1, nullptr}};
	EXPECT_EQ(lp_parm_enum(-1, "t", "e", e, 7), 2);
	EXPECT_EQ(lp_parm_enum(-1, "my type", "opt", e, 7), -1);
	EXPECT_EQ(lp_parm_enum(-1, "t", "absent", e, 7), 7);
	EXPECT_EQ(lp_parm_int(-1, "t", "empty", 7), 7);
	scanned.clear();
	EXPECT_EQ(lp_wi_scan_global_parametrics("^mytype:", 1, collect, nullptr), 0);
	EXPECT_EQ(scanned, std::vector<std::string>{"mytype:opt"});

	const char *canon = nullptr;
	bool inverse = false;
	EXPECT_TRUE(lp_canonicalize_parameter("write ok", &canon, &inverse));
	EXPECT_STREQ(canon, "read only");
	EXPECT_TRUE(inverse);
	const char *val = nullptr;
	EXPECT_TRUE(lp_canonicalize_parameter_with_value("writeable", "yes", &canon, &val));
	EXPECT_STREQ(val, "no");
	EXPECT_FALSE(lp_canonicalize_parameter_with_value("writeable", "maybe", &canon, &val));
	EXPECT_FALSE(lp_canonicalize_parameter("no such parameter", &canon, &inverse));
	EXPECT_TRUE(lp_parameter_is_valid("x:y"));
	EXPECT_TRUE(lp_parameter_is_global("workgroup"));
	EXPECT_FALSE(lp_parameter_is_global("path"));

	// sections differing in case are one service; quotes around a value go
	int data = lp_servicenumber("DATA");
	ASSERT_GE(data, 0);
	EXPECT_EQ(getservicebyname("dAtA", nullptr), data);
	HPOOL_CTX *mem = hpool_new(nullptr);
	EXPECT_STREQ(lp_comment(mem, -1), "quoted");
	EXPECT_STREQ(lp_comment(mem, data), "a \"b\" c");
	EXPECT_STREQ(lp_path(mem, data), "/srv");
	// a freed slot is reused by the next service
	int homes = lp_servicenumber("homes");
	EXPECT_TRUE(lp_add_home("alice", homes, "alice", "/home/alice"));
	int alice = lp_servicenumber("alice");
	EXPECT_STREQ(lp_path(mem, alice), "/home/alice");
	EXPECT_FALSE(lp_add_home("bob", homes, "bob", ""));
	lp_killservice(alice);
	EXPECT_EQ(lp_servicenumber("alice"), -1);
	EXPECT_EQ(lp_add_service("carol", -1), alice);
	EXPECT_EQ(lp_maxprintjobs(-1), 1000);
	hpool_free(mem);
}
