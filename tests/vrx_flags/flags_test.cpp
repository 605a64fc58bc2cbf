// Account control flags: the conversions and derived values.
#include <gtest/gtest.h>

#include <korvi/ds_flags.h>

#include "common/log_capture.h"

namespace {

TEST(DsFlags, BitConversionsBothWays)
{
	struct {
		uint32_t uf, acb;
	} cases[] = {
	        {0x202, 0x11}, // normal account, disabled
	        {0x0, 0x0},
	        {0x08000000, 0x00200000}, // the last row
	        {0x02000000, 0x00080000}, // two rows whose order differs on the two sides
	        {0x01000000, 0x00040000},
	        {0x0fff3bba, 0x003fffff}, // every row
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.uf);
		EXPECT_EQ(ds_uf2acb(c.uf), c.acb);
		EXPECT_EQ(ds_acb2uf(c.acb), c.uf);
	}
	// bits without a row are dropped
	EXPECT_EQ(ds_uf2acb(UF_SCRIPT), 0u);
	EXPECT_EQ(ds_uf2acb(UF_PASSWD_CANT_CHANGE | UF_NORMAL_ACCOUNT), 0x10u);
	EXPECT_EQ(ds_acb2uf(0xffc00000u), 0u);
	EXPECT_EQ(ds_acb2uf(0xffffffffu), 0x0fff3bbau);
}

TEST(DsFlags, AccountAndGroupTypes)
{
	struct {
		uint32_t uf, atype, rid;
	} accounts[] =
	        {
	                {0x200, 0x30000000, 513},     {0x100, 0x30000000, 513},
	                {0x1200, 0x30000000, 515}, // normal account first
	                {0x1000, 0x30000001, 515},    {0x2000, 0x30000001, 516},
	                {0x800, 0x30000002, 513},     {0x0, 0, 513},
	                {0x4001000, 0x30000001, 521}, {0x4002000, 0x30000001, 516},
	                {0x4000000, 0, 513},
	        };
	for (const auto &a : accounts) {
		SCOPED_TRACE(a.uf);
		EXPECT_EQ(ds_uf2atype(a.uf), a.atype);
		EXPECT_EQ(ds_uf2prim_group_rid(a.uf), a.rid);
	}
	struct {
		uint32_t gtype, atype;
	} groups[] = {
	        {2, 0x10000001},
	        {8, 0x10000001},
	        {4, 0x20000001},
	        {0x80000002, 0x10000000},
	        {0x80000008, 0x10000000},
	        {0x80000004, 0x20000000},
	        {0x80000005, 0x20000000},
	        {0x80000001, 0},
	        {0x80000000, 0},
	        {0, 0},
	        {6, 0},
	};
	for (const auto &g : groups) {
		SCOPED_TRACE(g.gtype);
		EXPECT_EQ(ds_gtype2atype(g.gtype), g.atype);
	}
}

TEST(DsFlags, SidNameUse)
{
	EXPECT_EQ(ds_atype_map(0x30000001), SID_NAME_USER);
	EXPECT_EQ(ds_atype_map(0x30000000), SID_NAME_USER);
	EXPECT_EQ(ds_atype_map(0x10000001), SID_NAME_DOM_GRP);
	EXPECT_EQ(ds_atype_map(0x20000000), SID_NAME_ALIAS);
	korvi::test::LogCapture log;
	EXPECT_EQ(ds_atype_map(0x40000000), SID_NAME_UNKNOWN);
	EXPECT_TRUE(log.has("hmm, need to map account type 0x40000000"));
	log.clear();
	EXPECT_EQ(ds_atype_map(0), SID_NAME_UNKNOWN);
	EXPECT_TRUE(log.has("hmm, need to map account type 0x0"));
}

} // namespace
