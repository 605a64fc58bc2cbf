// Workstation service records: the 36 information levels and their union,
// the user, transport and network-use records with their containers, the
// statistics, flags, name types, password buffer and computer names.
#include "ndr_wkssvc/wkssvc_util.h"

#include "common/ndr_alloc_fail.h"

#include <algorithm>

using namespace wkssvc_test;

namespace {

// Every arm of wkssvc_NetWkstaInfo: its pointee's first member set to 7,
// the rest zero, on the wire after the discriminant and the referent id.
struct InfoLevel {
	uint32_t level;
	const char *arm;
	const char *member; // the first (for most levels the only) member
	int words;          // 32-bit words of the record on the wire
};

const InfoLevel kInfoLevels[] = {
        {100, "info100", "platform_id", 5},
        {101, "info101", "platform_id", 6},
        {102, "info102", "platform_id", 7},
        {502, "info502", "char_wait", 35},
        {1010, "info1010", "char_wait", 1},
        {1011, "info1011", "collection_time", 1},
        {1012, "info1012", "maximum_collection_count", 1},
        {1013, "info1013", "keep_connection", 1},
        {1018, "info1018", "session_timeout", 1},
        {1023, "info1023", "size_char_buf", 1},
        {1027, "info1027", "errorlog_sz", 1},
        {1028, "info1028", "print_buf_time", 1},
        {1032, "info1032", "wrk_heuristics", 1},
        {1033, "info1033", "max_threads", 1},
        {1041, "info1041", "lock_quota", 1},
        {1042, "info1042", "lock_increment", 1},
        {1043, "info1043", "lock_maximum", 1},
        {1044, "info1044", "pipe_increment", 1},
        {1045, "info1045", "pipe_maximum", 1},
        {1046, "info1046", "dormant_file_limit", 1},
        {1047, "info1047", "cache_file_timeout", 1},
        {1048, "info1048", "use_opportunistic_locking", 1},
        {1049, "info1049", "use_unlock_behind", 1},
        {1050, "info1050", "use_close_behind", 1},
        {1051, "info1051", "buf_named_pipes", 1},
        {1052, "info1052", "use_lock_read_unlock", 1},
        {1053, "info1053", "utilize_nt_caching", 1},
        {1054, "info1054", "use_raw_read", 1},
        {1055, "info1055", "use_raw_write", 1},
        {1056, "info1056", "use_write_raw_data", 1},
        {1057, "info1057", "use_encryption", 1},
        {1058, "info1058", "buf_files_deny_write", 1},
        {1059, "info1059", "buf_read_only_files", 1},
        {1060, "info1060", "force_core_create_mode", 1},
        {1061, "info1061", "use_512_byte_max_transfer", 1},
        {1062, "info1062", "read_ahead_throughput", 1},
};

std::string le32(uint32_t v)
{
	char b[9];
	snprintf(b, sizeof(b), "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
	return b;
}

// The union's storage is one pointer slot whatever the arm.
void set_arm(union wkssvc_NetWkstaInfo *u, void *p)
{
	memcpy(u, &p, sizeof(p));
}

void *arm_of(const union wkssvc_NetWkstaInfo *u)
{
	void *p;
	memcpy(&p, u, sizeof(p));
	return p;
}

} // namespace

TEST(WkssvcInfo, EveryLevelArmAndMember)
{
	Mem m;
	ASSERT_EQ(sizeof(kInfoLevels) / sizeof(kInfoLevels[0]), 36u);
	for (const InfoLevel &c : kInfoLevels) {
		SCOPED_TRACE(c.level);
		uint32_t words[40] = {7};
		// a zeroed record of the largest level: every pointer NULL
		void *rec = hpool_zero_size(m.ctx, sizeof(struct wkssvc_NetWkstaInfo502) + 64);
		memcpy(rec, words, sizeof(uint32_t));
		union wkssvc_NetWkstaInfo u;
		set_arm(&u, rec);
		std::string want = le32(c.level) + "00000200" + "07000000";
		for (int i = 1; i < c.words; i++) {
			want += "00000000";
		}
		Bytes wire = push_union(m.ctx, ndr_push_wkssvc_NetWkstaInfo, &u, c.level);
		EXPECT_EQ(to_hex(wire), want);

		union wkssvc_NetWkstaInfo back;
		memset(&back, 0, sizeof(back));
		ASSERT_EQ(pull_union(m.ctx, ndr_pull_wkssvc_NetWkstaInfo, wire, &back, c.level), NDR_ERR_SUCCESS);
		ASSERT_NE(arm_of(&back), nullptr);
		uint32_t first;
		memcpy(&first, arm_of(&back), sizeof(first));
		EXPECT_EQ(first, 7u);

		std::string s = print_union<ndr_print_wkssvc_NetWkstaInfo>(m.ctx, "info", c.level, &u);
		EXPECT_NE(s.find("info                     : union wkssvc_NetWkstaInfo(case " +
		                 std::to_string(c.level) + ")\n"),
		          std::string::npos)
		        << s;
		EXPECT_NE(s.find(std::string(c.arm) + std::string(25 - strlen(c.arm), ' ') + ": *\n"),
		          std::string::npos)
		        << s;
		std::string member = std::string(c.member) + std::string(25 - strlen(c.member), ' ') + ": ";
		EXPECT_NE(s.find(member), std::string::npos) << s;
	}
}

TEST(WkssvcInfo, LevelsWithoutAnArmAndBadDiscriminants)
{
	Mem m;
	// no arm: the discriminant alone on every side, the slot untouched
	for (uint32_t level : {0u, 103u, 503u, 1014u}) {
		SCOPED_TRACE(level);
		union wkssvc_NetWkstaInfo u;
		set_arm(&u, &u);
		Bytes wire = push_union(m.ctx, ndr_push_wkssvc_NetWkstaInfo, &u, level);
		EXPECT_EQ(to_hex(wire), le32(level));
		union wkssvc_NetWkstaInfo back;
		set_arm(&back, &m);
		ASSERT_EQ(pull_union(m.ctx, ndr_pull_wkssvc_NetWkstaInfo, wire, &back, level), NDR_ERR_SUCCESS);
		EXPECT_EQ(arm_of(&back), (void *)&m);
		std::string s = print_union<ndr_print_wkssvc_NetWkstaInfo>(m.ctx, "info", level, &u);
		EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1) << s;
		EXPECT_EQ(s.find("UNKNOWN LEVEL"), std::string::npos);
	}

	// a discriminant other than the recorded level fails before the arm
	union wkssvc_NetWkstaInfo back;
	memset(&back, 0, sizeof(back));
	LogCapture log;
	EXPECT_EQ(pull_union(m.ctx, ndr_pull_wkssvc_NetWkstaInfo, hex("65000000 00000200"), &back, 100),
	          NDR_ERR_BAD_SWITCH);
	EXPECT_TRUE(log.has("Bad switch value 101 for r at")) << log.text;
	EXPECT_EQ(arm_of(&back), nullptr);

	// a NULL arm: a zero referent and nothing more, pulled back NULL
	union wkssvc_NetWkstaInfo u;
	memset(&u, 0, sizeof(u));
	EXPECT_EQ(to_hex(push_union(m.ctx, ndr_push_wkssvc_NetWkstaInfo, &u, 100)), "6400000000000000");
}

TEST(WkssvcInfo, IdentityLevelsAndNdr64)
{
	Mem m;
	struct wkssvc_NetWkstaInfo100 i100 = {PLATFORM_ID_NT, "S", nullptr, 6, 1};
	union wkssvc_NetWkstaInfo u;
	u.info100 = &i100;
	// two referents (the second 0) among the scalars, one string deferred
	const std::string want = "64000000 00000200 f4010000 04000200 00000000 06000000 01000000" + wire_string("S");
	Bytes wire = push_union(m.ctx, ndr_push_wkssvc_NetWkstaInfo, &u, 100);
	EXPECT_EQ(to_hex(wire), to_hex(hex(want.c_str())));
	union wkssvc_NetWkstaInfo back;
	memset(&back, 0, sizeof(back));
	ASSERT_EQ(pull_union(m.ctx, ndr_pull_wkssvc_NetWkstaInfo, wire, &back, 100), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.info100->server_name, "S");
	EXPECT_EQ(back.info100->domain_name, nullptr);
	EXPECT_EQ(back.info100->platform_id, PLATFORM_ID_NT);

	// NDR64: the discriminant stays 4 bytes, padded to 8 around it, and
	// the referent id is 8 bytes
	struct wkssvc_NetWkstaInfo1062 i1062 = {7};
	u.info1062 = &i1062;
	struct ndr_push *push = ndr_push_init_ctx(m.ctx);
	push->flags |= NDR_FLAG_NDR64;
	ASSERT_EQ(ndr_push_uint8(push, NDR_SCALARS, 0xee), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_set_switch_value(push, &u, 1062), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_wkssvc_NetWkstaInfo(push, NDR_SCALARS | NDR_BUFFERS, &u), NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(Bytes(push->data, push->data + push->offset)),
	          to_hex(hex("ee00000000000000 26040000 00000000 0000020000000000 07000000")));
}

TEST(WkssvcUsers, EnumerationContainersAndUnions)
{
	Mem m;
	struct wkssvc_NetrWkstaUserInfo1 users[3] = {
	        {"u1", "d1", "o1", "s1"}, {"u2", "d2", "o2", "s2"}, {"u3", "d3", "o3", "s3"}};
	struct wkssvc_NetWkstaEnumUsersCtr1 ctr1 = {3, users};
	struct wkssvc_NetWkstaEnumUsersInfo info;
	info.level = 1;
	info.ctr.user1 = &ctr1;
	Bytes wire = push(m.ctx, ndr_push_wkssvc_NetWkstaEnumUsersInfo, &info);
	// level twice, the container's id; count and the array's id; the size,
	// four ids per record; then the twelve strings record by record
	std::string want = "01000000 01000000 00000200 03000000 04000200 03000000";
	for (int i = 0; i < 12; i++) {
		want += le32(0x00020008 + 4 * i);
	}
	for (int r = 1; r <= 3; r++) {
		for (char k : {'u', 'd', 'o', 's'}) {
			char s[3] = {k, (char)('0' + r), 0};
			want += wire_string(s);
		}
	}
	want.resize(want.size() - 4); // nothing follows the last string: no padding
	EXPECT_EQ(to_hex(wire), to_hex(hex(want.c_str())));
	struct wkssvc_NetWkstaEnumUsersInfo back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_wkssvc_NetWkstaEnumUsersInfo, wire, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.ctr.user1->entries_read, 3u);
	EXPECT_STREQ(back.ctr.user1->user1[2].logon_server, "s3");

	struct Case {
		const char *what;
		const char *wire;
		enum ndr_err_code err;
	} cases[] = {
	        {"a NULL array with a count", "01000000 01000000 00000200 05000000 00000000", NDR_ERR_SUCCESS},
	        {"an empty array", "00000000 00000000 00000200 00000000 04000200 00000000", NDR_ERR_SUCCESS},
	        {"level 2", "02000000 02000000 00000000", NDR_ERR_BAD_SWITCH},
	        {"discriminant differs from level", "00000000 01000000 00000000", NDR_ERR_BAD_SWITCH},
	        {"array size above the count",
	         "00000000 00000000 00000200 01000000 04000200 02000000 00000000 00000000", NDR_ERR_ARRAY_SIZE},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(pull(m.ctx, ndr_pull_wkssvc_NetWkstaEnumUsersInfo, hex(c.wire), &back), c.err) << c.what;
		if (c.err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(to_hex(push(m.ctx, ndr_push_wkssvc_NetWkstaEnumUsersInfo, &back)),
			          to_hex(hex(c.wire)))
			        << c.what;
		}
	}
	info.level = 2;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_wkssvc_NetWkstaEnumUsersInfo, &info, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);

	// a NULL array prints its pointer line and no array line
	struct wkssvc_NetWkstaEnumUsersCtr0 none = {4, nullptr};
	std::string s = print_record<ndr_print_wkssvc_NetWkstaEnumUsersCtr0>(m.ctx, "c", &none);
	EXPECT_NE(s.find("user0                    : NULL"), std::string::npos) << s;
	EXPECT_EQ(s.find("ARRAY"), std::string::npos) << s;

	// the user-information union: 1101 has an arm, 1102 none
	struct wkssvc_NetrWkstaUserInfo1101 i1101 = {"x"};
	union wkssvc_NetrWkstaUserInfo ui;
	ui.info1101 = &i1101;
	EXPECT_EQ(to_hex(push_union(m.ctx, ndr_push_wkssvc_NetrWkstaUserInfo, &ui, 1101)),
	          to_hex(hex(("4d040000 00000200 04000200" + wire_string("x")).c_str())));
	push_union(m.ctx, ndr_push_wkssvc_NetrWkstaUserInfo, &ui, 1102, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	s = print_union<ndr_print_wkssvc_NetrWkstaUserInfo>(m.ctx, "info", 1102, &ui);
	EXPECT_NE(s.find("UNKNOWN LEVEL 1102"), std::string::npos) << s;
}

TEST(WkssvcTransports, ContainerAcceptsLevelZeroOnly)
{
	Mem m;
	struct wkssvc_NetWkstaTransportInfo0 t = {1, 2, "N", "A", 3};
	struct wkssvc_NetWkstaTransportCtr0 ctr0 = {1, &t};
	struct wkssvc_NetWkstaTransportInfo info;
	info.level = 0;
	info.ctr.ctr0 = &ctr0;
	Bytes wire = push(m.ctx, ndr_push_wkssvc_NetWkstaTransportInfo, &info);
	EXPECT_EQ(to_hex(wire), to_hex(hex(("00000000 00000000 00000200 01000000 04000200 01000000"
	                                    "01000000 02000000 08000200 0c000200 03000000" +
	                                    wire_string("N") + wire_string("A"))
	                                           .c_str())));
	struct wkssvc_NetWkstaTransportInfo back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_wkssvc_NetWkstaTransportInfo, wire, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.ctr.ctr0->array[0].address, "A");
	EXPECT_EQ(back.ctr.ctr0->array[0].wan_link, 3u);

	// a wire size above the count fails after every element was read
	LogCapture log;
	EXPECT_EQ(pull(m.ctx, ndr_pull_wkssvc_NetWkstaTransportInfo,
	               hex("00000000 00000000 00000200 01000000 04000200 02000000"
	                   "01000000 02000000 00000000 00000000 03000000 01000000 02000000 00000000 00000000 03000000"),
	               &back),
	          NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad array size - got 2 expected 1")) << log.text;
	info.level = 1;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_wkssvc_NetWkstaTransportInfo, &info, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
}

TEST(WkssvcUses, RecordsContainersAndPasswords)
{
	Mem m;
	struct wkssvc_NetrUseInfo2 u2 = {"L", "R", "secret-pw", 1, 2, 3, 4, "U", "D"};
	union wkssvc_NetrUseGetInfoCtr ctr;
	ctr.info2 = &u2;
	Bytes wire = push_union(m.ctx, ndr_push_wkssvc_NetrUseGetInfoCtr, &ctr, 2);
	// three string ids, the four numbers, two string ids, five strings
	EXPECT_EQ(to_hex(wire), to_hex(hex(("02000000 00000200 04000200 08000200 0c000200 01000000 02000000 03000000"
	                                    "04000000 10000200 14000200" +
	                                    wire_string("L") + wire_string("R") + wire_string("secret-pw") +
	                                    wire_string("U") + wire_string("D"))
	                                           .c_str())));
	union wkssvc_NetrUseGetInfoCtr back;
	ASSERT_EQ(pull_union(m.ctx, ndr_pull_wkssvc_NetrUseGetInfoCtr, wire, &back, 2), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.info2->password, "secret-pw");
	EXPECT_EQ(back.info2->use_count, 4u);

	// the print says a password is there and never shows it
	std::string s = print_union<ndr_print_wkssvc_NetrUseGetInfoCtr>(m.ctx, "ctr", 2, &ctr);
	EXPECT_NE(s.find("password                 : *"), std::string::npos) << s;
	EXPECT_EQ(s.find("secret-pw"), std::string::npos) << s;
	struct wkssvc_NetrUseInfo1 u1 = {"L", "R", nullptr, 1, 2, 3, 4};
	ctr.info1 = &u1;
	wire = push_union(m.ctx, ndr_push_wkssvc_NetrUseGetInfoCtr, &ctr, 1);
	ASSERT_EQ(pull_union(m.ctx, ndr_pull_wkssvc_NetrUseGetInfoCtr, wire, &back, 1), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.info1->password, nullptr);
	EXPECT_EQ(back.info1->ref_count, 3u);

	// level 3 has a record arm but no enumeration container
	struct wkssvc_NetrUseEnumInfo info;
	info.level = 3;
	info.ctr.ctr0 = nullptr;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_wkssvc_NetrUseEnumInfo, &info, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	struct wkssvc_NetrUseEnumInfo eback;
	EXPECT_EQ(pull(m.ctx, ndr_pull_wkssvc_NetrUseEnumInfo, hex("03000000 03000000 00000000"), &eback),
	          NDR_ERR_BAD_SWITCH);
	EXPECT_EQ(pull(m.ctx, ndr_pull_wkssvc_NetrUseEnumInfo, hex("01000000 01000000 00000200 02000000 00000000"),
	               &eback),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(eback.ctr.ctr1->array, nullptr);
	// an array size one above the count
	EXPECT_EQ(pull(m.ctx, ndr_pull_wkssvc_NetrUseEnumInfo,
	               hex("01000000 01000000 00000200 00000000 04000200 01000000"
	                   "00000000 00000000 00000000 00000000 00000000 00000000 00000000"),
	               &eback),
	          NDR_ERR_ARRAY_SIZE);
}

TEST(WkssvcMisc, StatisticsFlagsNamesAndPasswordBuffer)
{
	Mem m;
	// the statistics align to 8: at offset 4 they start after 4 zero bytes
	struct wkssvc_NetrWorkstationStatistics st;
	memset(&st, 0, sizeof(st));
	st.unknown13 = 0x1122334455667788ull;
	st.unknown14 = 0xaabbccdd;
	st.unknown40 = 40;
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_uint32(p, NDR_SCALARS, 0xffffffff), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_wkssvc_NetrWorkstationStatistics(p, NDR_SCALARS, &st), NDR_ERR_SUCCESS);
	ASSERT_EQ(p->offset, 8u + 212u);
	EXPECT_EQ(to_hex(Bytes(p->data + 4, p->data + 8)), "00000000");
	EXPECT_EQ(to_hex(Bytes(p->data + 8 + 96, p->data + 8 + 108)), "8877665544332211ddccbbaa");
	EXPECT_EQ(to_hex(Bytes(p->data + 8 + 208, p->data + 8 + 212)), "28000000");
	p = ndr_push_init_ctx(m.ctx);
	p->flags |= NDR_FLAG_NDR64;
	ASSERT_EQ(ndr_push_wkssvc_NetrWorkstationStatistics(p, NDR_SCALARS, &st), NDR_ERR_SUCCESS);
	EXPECT_EQ(p->offset, 216u);

	// the password buffer: no padding at an odd offset, flags unchanged
	struct wkssvc_PasswordBuffer pb;
	for (int i = 0; i < 524; i++) {
		pb.data[i] = (uint8_t)(i * 7 + 1);
	}
	p = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_uint8(p, NDR_SCALARS, 1), NDR_ERR_SUCCESS);
	uint32_t before = p->flags;
	ASSERT_EQ(ndr_push_wkssvc_PasswordBuffer(p, NDR_SCALARS, &pb), NDR_ERR_SUCCESS);
	EXPECT_EQ(p->offset, 525u);
	EXPECT_EQ(p->flags, before);
	EXPECT_EQ(memcmp(p->data + 1, pb.data, 524), 0);
	struct wkssvc_PasswordBuffer pback;
	EXPECT_EQ(pull(m.ctx, ndr_pull_wkssvc_PasswordBuffer, Bytes(p->data + 1, p->data + 524), &pback),
	          NDR_ERR_BUFSIZE);
	ASSERT_EQ(pull(m.ctx, ndr_pull_wkssvc_PasswordBuffer, Bytes(p->data + 1, p->data + 525), &pback),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(memcmp(pback.data, pb.data, 524), 0);
	std::string s = print_record<ndr_print_wkssvc_PasswordBuffer>(m.ctx, "pb", &pb);
	EXPECT_NE(s.find("<redacted>"), std::string::npos) << s;
	EXPECT_EQ(s.find("ARRAY"), std::string::npos) << s;

	// flags: every bit passes, only named ones get a line
	s = print_value<ndr_print_wkssvc_joinflags>(m.ctx, "flags", (uint32_t)0x23);
	EXPECT_NE(s.find("flags                    : 0x00000023 (35)"), std::string::npos) << s;
	EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 12) << s;
	EXPECT_NE(s.find("   1: WKSSVC_JOIN_FLAGS_DOMAIN_JOIN_IF_JOINED"), std::string::npos) << s;
	EXPECT_NE(s.find("   1: WKSSVC_JOIN_FLAGS_ACCOUNT_CREATE"), std::string::npos) << s;
	EXPECT_NE(s.find("   1: WKSSVC_JOIN_FLAGS_JOIN_TYPE"), std::string::npos) << s;
	EXPECT_NE(s.find("   0: WKSSVC_JOIN_FLAGS_JOIN_UNSECURE"), std::string::npos) << s;
	s = print_value<ndr_print_wkssvc_renameflags>(m.ctx, "flags", (uint32_t)0x3);
	EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2) << s;
	p = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_wkssvc_renameflags(p, NDR_SCALARS, 0x80000803), NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(Bytes(p->data, p->data + p->offset)), "03080080");

	// the name types are 16 bits: a 32-bit member after one is padded
	p = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_wkssvc_NetJoinStatus(p, NDR_SCALARS, (enum wkssvc_NetJoinStatus)7), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_uint32(p, NDR_SCALARS, 9), NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(Bytes(p->data, p->data + p->offset)), "0700000009000000");
	enum wkssvc_NetJoinStatus js;
	ASSERT_EQ(ndr_pull_wkssvc_NetJoinStatus(pull_over(m.ctx, hex("0700")), NDR_SCALARS, &js), NDR_ERR_SUCCESS);
	EXPECT_EQ((uint32_t)js, 7u);
	s = print_value<ndr_print_wkssvc_NetJoinStatus>(m.ctx, "status", js);
	EXPECT_NE(s.find("UNKNOWN_ENUM_VALUE"), std::string::npos) << s;
	s = print_value<ndr_print_wkssvc_ComputerNameType>(m.ctx, "type", NetAllComputerNames);
	EXPECT_NE(s.find("NetAllComputerNames (2)"), std::string::npos) << s;

	// computer names: lsa_String scalars first, then their characters
	struct lsa_String names[2] = {{0, 0, "ab"}, {0, 0, "c"}};
	struct wkssvc_ComputerNamesCtr cn = {2, names};
	Bytes wire = push(m.ctx, ndr_push_wkssvc_ComputerNamesCtr, &cn);
	EXPECT_EQ(to_hex(wire), "02000000000002000200000004000400040002000200020008000200"
	                        "020000000000000002000000610062000100000000000000010000006300");
	struct wkssvc_ComputerNamesCtr cback;
	ASSERT_EQ(pull(m.ctx, ndr_pull_wkssvc_ComputerNamesCtr, wire, &cback), NDR_ERR_SUCCESS);
	EXPECT_STREQ(cback.computer_name[1].string, "c");
	cn.computer_name = nullptr;
	wire = push(m.ctx, ndr_push_wkssvc_ComputerNamesCtr, &cn);
	EXPECT_EQ(to_hex(wire), "0200000000000000");
	ASSERT_EQ(pull(m.ctx, ndr_pull_wkssvc_ComputerNamesCtr, wire, &cback), NDR_ERR_SUCCESS);
	EXPECT_EQ(cback.computer_name, nullptr);
}

TEST(WkssvcAllocFail, RecordPulls)
{
	struct wkssvc_NetrUseInfo1 uses[2] = {{"L", "R", "pw", 1, 2, 3, 4}, {nullptr, "R2", nullptr, 0, 0, 0, 0}};
	struct wkssvc_NetrUseEnumCtr1 ctr1 = {2, uses};
	struct wkssvc_NetrUseEnumInfo info;
	info.level = 1;
	info.ctr.ctr1 = &ctr1;
	Mem m;
	Bytes wire = push(m.ctx, ndr_push_wkssvc_NetrUseEnumInfo, &info);
	DATA_BLOB blob = data_blob_const(wire.data(), wire.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		struct wkssvc_NetrUseEnumInfo r;
		return korvi::test::pull_scratch(mem, blob, &r, ndr_pull_wkssvc_NetrUseEnumInfo);
	});

	struct lsa_String names[2] = {{0, 0, "ab"}, {0, 0, nullptr}};
	struct wkssvc_ComputerNamesCtr cn = {2, names};
	wire = push(m.ctx, ndr_push_wkssvc_ComputerNamesCtr, &cn);
	DATA_BLOB cblob = data_blob_const(wire.data(), wire.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		struct wkssvc_ComputerNamesCtr r;
		return korvi::test::pull_scratch(mem, cblob, &r, ndr_pull_wkssvc_ComputerNamesCtr);
	});
}
