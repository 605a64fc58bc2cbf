// Prints of the server service records and calls: the shape of a
// container, the named values, the redacted share passwords and the
// specified oddities (PRINT_SET_VALUES staying set, the 16-bit level).
#include "ndr_srvsvc/srvsvc_util.h"

#include <cstring>

using namespace srvsvc_test;

namespace {

bool has(const std::string &text, const std::string &line)
{
	return text.find(line) != std::string::npos;
}

std::string share_type(HPOOL_CTX *mem, uint32_t v, uint32_t flags = 0)
{
	struct ndr_print *ndr = hpool_zero(mem, struct ndr_print);
	char *out = nullptr;
	ndr->private_data = &out;
	ndr->print = ndr_print_string_helper;
	ndr->flags = flags;
	ndr->depth = 1;
	ndr_print_srvsvc_ShareType(ndr, "type", (enum srvsvc_ShareType)v);
	EXPECT_EQ(ndr->flags, flags) << "the type's own flags are put back";
	std::string text = out ? std::string(out) : std::string();
	hpool_free(out);
	return text;
}

TEST(SrvsvcPrint, ContainerLines)
{
	Mem m;
	struct srvsvc_NetCharDevInfo0 d = {"LPT1"};
	struct srvsvc_NetCharDevCtr0 c0 = {1, &d};
	struct srvsvc_NetCharDevInfoCtr c = {};
	c.ctr.ctr0 = &c0;
	EXPECT_EQ(NDRGEN_PRINT(m.ctx, srvsvc_NetCharDevInfoCtr, "N", &c),
	          "    N: struct srvsvc_NetCharDevInfoCtr\n"
	          "        level                    : 0x00000000 (0)\n"
	          "        ctr                      : union srvsvc_NetCharDevCtr(case 0)\n"
	          "        ctr0                     : *\n"
	          "            ctr0: struct srvsvc_NetCharDevCtr0\n"
	          "                count                    : 0x00000001 (1)\n"
	          "                array                    : *\n"
	          "                    array: ARRAY(1)\n"
	          "                        array: struct srvsvc_NetCharDevInfo0\n"
	          "                            device                   : *\n"
	          "                                device                   : 'LPT1'\n");
	// a level without an arm shows the union line only; a NULL list its pointer line
	c.level = 2;
	std::string text = NDRGEN_PRINT(m.ctx, srvsvc_NetCharDevInfoCtr, "N", &c);
	EXPECT_TRUE(has(text, "union srvsvc_NetCharDevCtr(case 2)\n")) << text;
	EXPECT_FALSE(has(text, "ctr0")) << text;
	struct srvsvc_NetFileCtr3 f3 = {4, nullptr};
	text = NDRGEN_PRINT(m.ctx, srvsvc_NetFileCtr3, "c", &f3);
	EXPECT_TRUE(has(text, "count                    : 0x00000004 (4)\n        array                    : NULL\n"))
	        << text;
	text = NDRGEN_PRINT(m.ctx, srvsvc_NetSrvInfo1010, "info1010", (const struct srvsvc_NetSrvInfo1010 *)nullptr);
	EXPECT_EQ(text, "    info1010: struct srvsvc_NetSrvInfo1010\n    UNEXPECTED NULL POINTER\n");
}

TEST(SrvsvcPrint, NamedValues)
{
	Mem m;
	struct {
		uint32_t v;
		const char *line;
	} types[] = {
	        {0, "STYPE_DISKTREE (0x0)"},
	        {0x80000003, "STYPE_IPC_HIDDEN (0x80000003)"},
	        {0x44000000, "STYPE_CLUSTER_SOFS_TEMPORARY (0x44000000)"},
	        {0xC0000000, "UNKNOWN_ENUM_VALUE (0xC0000000)"},
	        {4, "UNKNOWN_ENUM_VALUE (0x4)"},
	};
	for (const auto &t : types) {
		EXPECT_EQ(share_type(m.ctx, t.v), std::string("    type                     : ") + t.line + "\n");
	}
	// after a record holding a share type, a union prints its case in decimal
	struct srvsvc_NetShareInfo1 s1 = {"a", STYPE_PRINTQ, nullptr};
	struct srvsvc_NetShareCtr1 c1 = {1, &s1};
	struct srvsvc_NetShareInfoCtr c = {};
	c.level = 1;
	c.ctr.ctr1 = &c1;
	std::string text = NDRGEN_PRINT(m.ctx, srvsvc_NetShareInfoCtr, "c", &c);
	EXPECT_TRUE(has(text, "type                     : STYPE_PRINTQ (0x1)")) << text;

	struct srvsvc_NetSrvInfo100 s = {PLATFORM_ID_NT, nullptr};
	text = NDRGEN_PRINT(m.ctx, srvsvc_NetSrvInfo100, "i", &s);
	EXPECT_TRUE(has(text, "platform_id              : PLATFORM_ID_NT (500)")) << text;
	s.platform_id = (enum srvsvc_PlatformId)301;
	text = NDRGEN_PRINT(m.ctx, srvsvc_NetSrvInfo100, "i", &s);
	EXPECT_TRUE(has(text, "platform_id              : UNKNOWN_ENUM_VALUE (301)")) << text;

	struct {
		uint32_t flags;
		std::vector<std::string> lines;
		std::vector<std::string> absent;
	} words[] = {
	        {0x30,
	         {"dfs_flags                : 0x00000030 (48)", "   1: SHARE_1005_CSC_CACHE_AUTO_REINT",
	          "   1: SHARE_1005_CSC_CACHE_VDO", "0x03: SHARE_1005_CSC_CACHE_NONE (3)"},
	         {}},
	        {0x10,
	         {"   1: SHARE_1005_CSC_CACHE_AUTO_REINT", "   0: SHARE_1005_CSC_CACHE_VDO",
	          "0x01: SHARE_1005_CSC_CACHE_NONE (1)"},
	         {}},
	        {0x10000,
	         {"dfs_flags                : 0x00010000 (65536)", "   0: SHARE_1005_ENCRYPT_DATA"},
	         {"   1:"}},
	};
	for (const auto &w : words) {
		struct srvsvc_NetShareInfo1005 i = {w.flags};
		text = NDRGEN_PRINT(m.ctx, srvsvc_NetShareInfo1005, "i", &i);
		for (const auto &l : w.lines) {
			EXPECT_TRUE(has(text, l)) << l << "\n" << text;
		}
		for (const auto &l : w.absent) {
			EXPECT_FALSE(has(text, l)) << l << "\n" << text;
		}
	}

	struct srvsvc_NetRemoteTODInfo tod = {};
	tod.timezone = -60;
	text = NDRGEN_PRINT(m.ctx, srvsvc_NetRemoteTODInfo, "t", &tod);
	EXPECT_TRUE(has(text, "timezone                 : -60\n")) << text;
}

TEST(SrvsvcPrint, SpecifiedOddities)
{
	Mem m;
	// a transport union has no default arm: the level prints as 16 bits
	union srvsvc_NetTransportInfo u;
	memset(&u, 0, sizeof(u));
	char *s = ndr_print_union_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, const void *p) {
		        ndr_print_srvsvc_NetTransportInfo(n, nm, (const union srvsvc_NetTransportInfo *)p);
	        },
	        "info", 0x10004, &u);
	ASSERT_NE(s, nullptr);
	EXPECT_TRUE(has(s, "union srvsvc_NetTransportInfo(case 65540)\n")) << s;
	EXPECT_TRUE(has(s, "UNKNOWN LEVEL 4\n")) << s;

	// NDR_SET_VALUES stays set for the out section: both halves' disk
	// entries show the counts a push would write, not the stored 99
	struct srvsvc_NetDiskInfo0 d = {99, 99, "C:"};
	struct srvsvc_NetDiskInfo di = {1, &d};
	uint32_t total = 1;
	struct srvsvc_NetDiskEnum r = {};
	r.in.info = &di;
	r.out.info = &di;
	r.out.totalentries = &total;
	std::string text = calls.print(m.ctx, NDR_SRVSVC_NETDISKENUM, NDR_IN | NDR_OUT | NDR_SET_VALUES, &r);
	EXPECT_FALSE(has(text, "(99)")) << text;
	size_t first = text.find("__disk_length            : 0x00000003 (3)");
	ASSERT_NE(first, std::string::npos) << text;
	EXPECT_NE(text.find("__disk_length            : 0x00000003 (3)", first + 1), std::string::npos) << text;
	text = calls.print(m.ctx, NDR_SRVSVC_NETDISKENUM, NDR_IN | NDR_OUT, &r);
	EXPECT_TRUE(has(text, "__disk_length            : 0x00000063 (99)")) << text;
}

TEST(SrvsvcPrint, CallSections)
{
	Mem m;
	struct srvsvc_NetShareCheck r = {};
	enum srvsvc_ShareType t = (enum srvsvc_ShareType)0x40000004;
	r.in.device_name = "LPT1";
	r.out.type = &t;
	std::string text = calls.print(m.ctx, NDR_SRVSVC_NETSHARECHECK, NDR_IN, &r);
	EXPECT_TRUE(has(text, "device_name              : 'LPT1'")) << text;
	EXPECT_FALSE(has(text, "out: struct")) << text;
	text = calls.print(m.ctx, NDR_SRVSVC_NETSHARECHECK, NDR_OUT, &r);
	EXPECT_TRUE(has(text, "type                     : UNKNOWN_ENUM_VALUE (0x40000004)")) << text;
	EXPECT_TRUE(has(text, "result                   : WERR_OK")) << text;
	text = calls.print(m.ctx, NDR_SRVSVC_NETSHARECHECK, NDR_IN, nullptr);
	EXPECT_TRUE(has(text, "UNEXPECTED NULL POINTER")) << text;

	// a reference to an optional record prints two pointer lines
	struct srvsvc_Statistics st = {};
	struct srvsvc_Statistics *stp = &st;
	struct srvsvc_NetServerStatisticsGet sg = {};
	sg.out.stats = &stp;
	text = calls.print(m.ctx, NDR_SRVSVC_NETSERVERSTATISTICSGET, NDR_OUT, &sg);
	EXPECT_TRUE(has(text, "            stats                    : *\n"
	                      "                stats                    : *\n"
	                      "                    stats: struct srvsvc_Statistics\n"))
	        << text;
}

// No byte of a share password reaches any print: the records, the unions
// and every call that carries them, in both halves.
TEST(SrvsvcPrint, SharePasswordsAreRedacted)
{
	Mem m;
	const char *pw = "Pw-7Qz!secret";
	std::string pw_hex = to_hex(Bytes(pw, pw + strlen(pw)));
	struct security_descriptor sd = {};
	sd.revision = SECURITY_DESCRIPTOR_REVISION_1;
	sd.type = SEC_DESC_SELF_RELATIVE;
	struct srvsvc_NetShareInfo2 i2 = {"s", STYPE_DISKTREE, "c", 0, 1, 0, "/p", pw};
	struct srvsvc_NetShareInfo502 i502 = {"s", STYPE_DISKTREE, "c", 0, 1, 0, "/p", pw, {0, &sd}};
	struct srvsvc_NetShareCtr2 c2 = {1, &i2};
	struct srvsvc_NetShareCtr502 c502 = {1, &i502};
	uint32_t total = 1, perr = 0;

	std::vector<std::string> texts;
	texts.push_back(NDRGEN_PRINT(m.ctx, srvsvc_NetShareInfo2, "i", &i2));
	texts.push_back(NDRGEN_PRINT(m.ctx, srvsvc_NetShareInfo502, "i", &i502));
	for (uint32_t level : {2u, 502u}) {
		union srvsvc_NetShareInfo info;
		if (level == 2) {
			info.info2 = &i2;
		} else {
			info.info502 = &i502;
		}
		union srvsvc_NetShareCtr ctr;
		if (level == 2) {
			ctr.ctr2 = &c2;
		} else {
			ctr.ctr502 = &c502;
		}
		struct srvsvc_NetShareInfoCtr ic = {level, ctr};
		struct srvsvc_NetShareAdd add = {};
		add.in.level = level;
		add.in.info = &info;
		add.in.parm_error = &perr;
		add.out.parm_error = &perr;
		struct srvsvc_NetShareSetInfo set = {};
		set.in.share_name = "s";
		set.in.level = level;
		set.in.info = &info;
		struct srvsvc_NetShareGetInfo get = {};
		get.in.level = level;
		get.out.info = &info;
		struct srvsvc_NetShareEnumAll all = {};
		all.in.info_ctr = &ic;
		all.out.info_ctr = &ic;
		all.out.totalentries = &total;
		struct srvsvc_NetShareEnum en = {};
		en.in.info_ctr = &ic;
		en.out.info_ctr = &ic;
		en.out.totalentries = &total;
		for (int flags : {NDR_IN | NDR_OUT, NDR_IN | NDR_OUT | NDR_SET_VALUES}) {
			texts.push_back(calls.print(m.ctx, NDR_SRVSVC_NETSHAREADD, flags, &add));
			texts.push_back(calls.print(m.ctx, NDR_SRVSVC_NETSHARESETINFO, flags, &set));
			texts.push_back(calls.print(m.ctx, NDR_SRVSVC_NETSHAREGETINFO, flags, &get));
			texts.push_back(calls.print(m.ctx, NDR_SRVSVC_NETSHAREENUMALL, flags, &all));
			texts.push_back(calls.print(m.ctx, NDR_SRVSVC_NETSHAREENUM, flags, &en));
		}
	}
	for (const auto &t : texts) {
		ASSERT_TRUE(has(t, "path                     : '/p'")) << t;
		EXPECT_TRUE(has(t, "password                 : *")) << t;
		EXPECT_FALSE(has(t, "secret")) << t;
		EXPECT_FALSE(has(t, "Pw-")) << t;
		EXPECT_FALSE(has(t, pw_hex.substr(0, 8))) << t;
	}
	i2.password = nullptr;
	EXPECT_TRUE(has(NDRGEN_PRINT(m.ctx, srvsvc_NetShareInfo2, "i", &i2), "password                 : NULL\n"));
}

} // namespace
