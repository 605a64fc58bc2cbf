// Wire forms of the server service records: one table of built records
// and the bytes they push (pulled back and pushed again to the same
// bytes), then the refusals, the prints and allocation failures.
#include "common/ndr_alloc_fail.h"
#include "ndr_srvsvc/srvsvc_util.h"

#include <cstring>
#include <functional>

using namespace srvsvc_test;

namespace {

// Pushes r, pulls the bytes into a fresh record and pushes that again.
template <typename T>
Bytes round(HPOOL_CTX *mem, enum ndr_err_code (*push_fn)(struct ndr_push *, int, const T *),
            enum ndr_err_code (*pull_fn)(struct ndr_pull *, int, T *), const T &r, uint32_t flags)
{
	Bytes b = push(mem, push_fn, &r, flags);
	T back;
	EXPECT_EQ(pull(mem, pull_fn, b, &back, flags), NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(push(mem, push_fn, &back, flags)), to_hex(b)) << "pulled back to other values";
	return b;
}

template <typename U>
Bytes round_union(HPOOL_CTX *mem, enum ndr_err_code (*push_fn)(struct ndr_push *, int, const U *),
                  enum ndr_err_code (*pull_fn)(struct ndr_pull *, int, U *), const U &u, uint32_t level, uint32_t flags)
{
	Bytes b = push_union(mem, push_fn, &u, level, flags);
	U back;
	memset(&back, 0, sizeof(back));
	EXPECT_EQ(pull_union(mem, pull_fn, b, &back, level, flags), NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(push_union(mem, push_fn, &back, level, flags)), to_hex(b));
	return b;
}

#define ROUND(T, r, flags)              round<struct T>(m, ndr_push_##T, ndr_pull_##T, r, flags)
#define ROUND_UNION(T, u, level, flags) round_union<union T>(m, ndr_push_##T, ndr_pull_##T, u, level, flags)

struct Vector {
	const char *what;
	uint32_t flags;
	std::function<Bytes(HPOOL_CTX *)> run;
	const char *bytes;
};

const uint32_t N64 = NDR_FLAG_NDR64;

const Vector vectors[] = {
        {"device container, level 0, LPT1", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetCharDevInfo0 d = {"LPT1"};
	         struct srvsvc_NetCharDevCtr0 c0 = {1, &d};
	         struct srvsvc_NetCharDevInfoCtr c = {};
	         c.level = 0;
	         c.ctr.ctr0 = &c0;
	         return ROUND(srvsvc_NetCharDevInfoCtr, c, 0);
         },
         "00000000 00000000 00000200 01000000 04000200 01000000 08000200 05000000 00000000 05000000 "
         "4c005000540031000000"},
        {"device container, level 1 with no list", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetCharDevInfoCtr c = {};
	         c.level = 1;
	         return ROUND(srvsvc_NetCharDevInfoCtr, c, 0);
         },
         "01000000 01000000 00000000"},
        {"device record without a user", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetCharDevInfo1 d = {"A", 2, nullptr, 3};
	         return ROUND(srvsvc_NetCharDevInfo1, d, 0);
         },
         "00000200 02000000 00000000 03000000 02000000 00000000 02000000 41000000"},
        {"device container at a level without an arm", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetCharDevQInfoCtr c = {};
	         c.level = 2;
	         return ROUND(srvsvc_NetCharDevQInfoCtr, c, 0);
         },
         "02000000 02000000"},
        {"connection ids 7 and 9", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetConnInfo0 ids[2] = {{7}, {9}};
	         struct srvsvc_NetConnCtr0 c0 = {2, ids};
	         struct srvsvc_NetConnInfoCtr c = {};
	         c.ctr.ctr0 = &c0;
	         return ROUND(srvsvc_NetConnInfoCtr, c, 0);
         },
         "00000000 00000000 00000200 02000000 04000200 02000000 07000000 09000000"},
        {"connection record, user then share", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetConnInfo1 c = {1, 2, 3, 4, 5, "u", "s"};
	         return ROUND(srvsvc_NetConnInfo1, c, 0);
         },
         "01000000 02000000 03000000 04000000 05000000 00000200 04000200 "
         "02000000 00000000 02000000 75000000 02000000 00000000 02000000 73000000"},
        {"open files 5 and 6", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetFileInfo2 f[2] = {{5}, {6}};
	         struct srvsvc_NetFileCtr2 c2 = {2, f};
	         struct srvsvc_NetFileInfoCtr c = {};
	         c.level = 2;
	         c.ctr.ctr2 = &c2;
	         return ROUND(srvsvc_NetFileInfoCtr, c, 0);
         },
         "02000000 02000000 00000200 02000000 04000200 02000000 05000000 06000000"},
        {"open file at level 3, path ab", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetFileInfo3 f = {7, 1, 0, "ab", nullptr};
	         struct srvsvc_NetFileCtr3 c3 = {1, &f};
	         struct srvsvc_NetFileInfoCtr c = {};
	         c.level = 3;
	         c.ctr.ctr3 = &c3;
	         return ROUND(srvsvc_NetFileInfoCtr, c, 0);
         },
         "03000000 03000000 00000200 01000000 04000200 01000000 07000000 01000000 00000000 08000200 00000000 "
         "03000000 00000000 03000000 610062000000"},
        {"open-file list with no array and count 4", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetFileCtr3 c3 = {4, nullptr};
	         return ROUND(srvsvc_NetFileCtr3, c3, 0);
         },
         "04000000 00000000"},
        {"session level 10, client ab", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetSessInfo10 s = {"ab", nullptr, 5, 2};
	         struct srvsvc_NetSessCtr10 c10 = {1, &s};
	         struct srvsvc_NetSessInfoCtr c = {};
	         c.level = 10;
	         c.ctr.ctr10 = &c10;
	         return ROUND(srvsvc_NetSessInfoCtr, c, 0);
         },
         "0a000000 0a000000 00000200 01000000 04000200 01000000 08000200 00000000 05000000 02000000 "
         "03000000 00000000 03000000 610062000000"},
        {"session level 502 without strings", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetSessInfo502 s = {nullptr, nullptr, 1, 2, 3, 4, nullptr, nullptr};
	         return ROUND(srvsvc_NetSessInfo502, s, 0);
         },
         "00000000 00000000 01000000 02000000 03000000 04000000 00000000 00000000"},
        {"two level-1 sessions: fixed parts, then strings in element order", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetSessInfo1 s[2] = {{"a", "b", 1, 2, 3, 4}, {"c", nullptr, 5, 6, 7, 8}};
	         struct srvsvc_NetSessCtr1 c1 = {2, s};
	         return ROUND(srvsvc_NetSessCtr1, c1, 0);
         },
         "02000000 00000200 02000000 04000200 08000200 01000000 02000000 03000000 04000000 "
         "0c000200 00000000 05000000 06000000 07000000 08000000 "
         "02000000 00000000 02000000 61000000 02000000 00000000 02000000 62000000 "
         "02000000 00000000 02000000 63000000"},
        {"the share listing's request container", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetShareCtr1 c1 = {0, nullptr};
	         struct srvsvc_NetShareInfoCtr c = {};
	         c.level = 1;
	         c.ctr.ctr1 = &c1;
	         return ROUND(srvsvc_NetShareInfoCtr, c, 0);
         },
         "01000000 01000000 00000200 00000000 00000000"},
        {"a level-1 reply with share ab, disk tree, empty comment", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetShareInfo1 s = {"ab", STYPE_DISKTREE, ""};
	         struct srvsvc_NetShareCtr1 c1 = {1, &s};
	         struct srvsvc_NetShareInfoCtr c = {};
	         c.level = 1;
	         c.ctr.ctr1 = &c1;
	         return ROUND(srvsvc_NetShareInfoCtr, c, 0);
         },
         "01000000 01000000 00000200 01000000 04000200 01000000 08000200 00000000 0c000200 "
         "03000000 00000000 03000000 610062000000 0000 01000000 00000000 01000000 0000"},
        {"share container without its list", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetShareInfoCtr c = {};
	         c.level = 1;
	         return ROUND(srvsvc_NetShareInfoCtr, c, 0);
         },
         "01000000 01000000 00000000"},
        {"share container at level 1008", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetShareInfoCtr c = {};
	         c.level = 1008;
	         return ROUND(srvsvc_NetShareInfoCtr, c, 0);
         },
         "f0030000 f0030000"},
        {"share types outside the names travel unchanged", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetShareInfo1 s[2] = {{nullptr, (enum srvsvc_ShareType)0xC0000000, nullptr},
	                                             {nullptr, (enum srvsvc_ShareType)4, nullptr}};
	         struct srvsvc_NetShareCtr1 c1 = {2, s};
	         return ROUND(srvsvc_NetShareCtr1, c1, 0);
         },
         "02000000 00000200 02000000 00000000 000000c0 00000000 00000000 04000000 00000000"},
        {"share flags 1005 and 1006 lists: one pass, 4-byte aligned under NDR64", N64,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetShareInfo1005 f[1] = {{0x10030}};
	         struct srvsvc_NetShareCtr1005 c = {1, f};
	         return ROUND(srvsvc_NetShareCtr1005, c, N64);
         },
         "01000000 00000000 0000020000000000 0100000000000000 30000100"},
        {"share level 502 without a descriptor", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetShareInfo502 s = {};
	         s.name = "x";
	         s.max_users = 0xffffffff;
	         return ROUND(srvsvc_NetShareInfo502, s, 0);
         },
         "00000200 00000000 00000000 00000000 ffffffff 00000000 00000000 00000000 00000000 00000000 "
         "02000000 00000000 02000000 78000000"},
        {"share union at level 1006 moves its pointee scalars only", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetShareInfo1006 i = {9};
	         union srvsvc_NetShareInfo u;
	         u.info1006 = &i;
	         return ROUND_UNION(srvsvc_NetShareInfo, u, 1006, 0);
         },
         "ee030000 00000200 09000000"},
        {"server info 100, NT, SRV1", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetSrvInfo100 s = {PLATFORM_ID_NT, "SRV1"};
	         return ROUND(srvsvc_NetSrvInfo100, s, 0);
         },
         "f4010000 00000200 05000000 00000000 05000000 53005200560031000000"},
        {"server info 100 under NDR64", N64,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetSrvInfo100 s = {PLATFORM_ID_NT, "SRV1"};
	         return ROUND(srvsvc_NetSrvInfo100, s, N64);
         },
         "f4010000 00000000 0000020000000000 0500000000000000 0000000000000000 0500000000000000 "
         "53005200560031000000"},
        {"server info 101, both strings NULL", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetSrvInfo101 s = {PLATFORM_ID_OS2, nullptr, 5, 2, SV_TYPE_SERVER, nullptr};
	         return ROUND(srvsvc_NetSrvInfo101, s, 0);
         },
         "90010000 00000000 05000000 02000000 02000000 00000000"},
        {"server info 101, two letters and an empty comment", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetSrvInfo101 s = {(enum srvsvc_PlatformId)301, "ab", 0, 0, 0, ""};
	         return ROUND(srvsvc_NetSrvInfo101, s, 0);
         },
         "2d010000 00000200 00000000 00000000 00000000 04000200 "
         "03000000 00000000 03000000 610062000000 0000 01000000 00000000 01000000 0000"},
        {"server info 502 is 72 bytes under NDR64 as well", N64,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetSrvInfo502 s;
	         memset(&s, 0, sizeof(s));
	         s.sessopen = 1;
	         s.lmannounce = 18;
	         return ROUND(srvsvc_NetSrvInfo502, s, N64);
         },
         "01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 00000000 00000000 00000000 12000000"},
        {"server info 1010 under NDR64", N64,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetSrvInfo1010 s = {15};
	         return ROUND(srvsvc_NetSrvInfo1010, s, N64);
         },
         "0f000000"},
        {"server info 1005 with an empty comment", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetSrvInfo1005 s = {""};
	         return ROUND(srvsvc_NetSrvInfo1005, s, 0);
         },
         "00000200 01000000 00000000 01000000 0000"},
        {"server union, level 102 without its record", 0,
         [](HPOOL_CTX *m) {
	         union srvsvc_NetSrvInfo u;
	         u.info102 = nullptr;
	         return ROUND_UNION(srvsvc_NetSrvInfo, u, 102, 0);
         },
         "66000000 00000000"},
        {"server union at level 1504", 0,
         [](HPOOL_CTX *m) {
	         union srvsvc_NetSrvInfo u;
	         u.info100 = nullptr;
	         return ROUND_UNION(srvsvc_NetSrvInfo, u, 1504, 0);
         },
         "e0050000"},
        {"server union, level 100 under NDR64", N64,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetSrvInfo100 s = {PLATFORM_ID_NT, nullptr};
	         union srvsvc_NetSrvInfo u;
	         u.info100 = &s;
	         return ROUND_UNION(srvsvc_NetSrvInfo, u, 100, N64);
         },
         "64000000 00000000 0000020000000000 f4010000 00000000 0000000000000000"},
        {"server union, level 1005 record and its comment", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetSrvInfo1005 s = {"c"};
	         union srvsvc_NetSrvInfo u;
	         u.info1005 = &s;
	         return ROUND_UNION(srvsvc_NetSrvInfo, u, 1005, 0);
         },
         "ed030000 00000200 04000200 02000000 00000000 02000000 63000000"},
        {"disks C: and D:, padded between entries", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetDiskInfo0 d[2] = {{99, 99, "C:"}, {0, 0, "D:"}};
	         struct srvsvc_NetDiskInfo di = {2, d};
	         return ROUND(srvsvc_NetDiskInfo, di, 0);
         },
         "02000000 00000200 02000000 00000000 02000000 00000000 03000000 43003a000000 0000 "
         "00000000 03000000 44003a000000"},
        {"an empty disk name", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetDiskInfo0 d = {0, 0, ""};
	         return ROUND(srvsvc_NetDiskInfo0, d, 0);
         },
         "00000000 01000000 0000"},
        {"a disk name of two-byte characters is zero-filled to its byte count", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetDiskInfo0 d = {0, 0, "\xc3\xa9:"};
	         return ROUND(srvsvc_NetDiskInfo0, d, 0);
         },
         "00000000 04000000 e9003a0000000000"},
        {"an empty disk list", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetDiskInfo0 none[1] = {};
	         struct srvsvc_NetDiskInfo di = {0, none};
	         return ROUND(srvsvc_NetDiskInfo, di, 0);
         },
         "00000000 00000200 00000000 00000000 00000000"},
        {"time of day with timezone -60", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetRemoteTODInfo t = {1, 2, 3, 4, 5, 6, -60, 7, 8, 9, 2026, 0};
	         return ROUND(srvsvc_NetRemoteTODInfo, t, 0);
         },
         "01000000 02000000 03000000 04000000 05000000 06000000 c4ffffff 07000000 08000000 09000000 "
         "ea070000 00000000"},
        {"statistics: 68 bytes under NDR64 too", N64,
         [](HPOOL_CTX *m) {
	         struct srvsvc_Statistics s;
	         memset(&s, 0, sizeof(s));
	         s.start = 1;
	         s.bytessent_low = 0xffffffff;
	         s.bytessent_high = 2;
	         s.bigbufneed = 17;
	         return ROUND(srvsvc_Statistics, s, N64);
         },
         "01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
         "ffffffff 02000000 00000000 00000000 00000000 00000000 11000000"},
        {"transport level 0, no pointers", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetTransportInfo0 t = {3, nullptr, nullptr, 9, nullptr};
	         return ROUND(srvsvc_NetTransportInfo0, t, 0);
         },
         "03000000 00000000 00000000 09000000 00000000"},
        {"transport address present with length 0", 0,
         [](HPOOL_CTX *m) {
	         uint8_t a[1] = {0};
	         struct srvsvc_NetTransportInfo0 t = {0, nullptr, a, 0, nullptr};
	         return ROUND(srvsvc_NetTransportInfo0, t, 0);
         },
         "00000000 00000000 00000200 00000000 00000000 00000000"},
        {"transport container at level 5", 0,
         [](HPOOL_CTX *m) {
	         struct srvsvc_NetTransportInfoCtr c = {};
	         c.level = 5;
	         return ROUND(srvsvc_NetTransportInfoCtr, c, 0);
         },
         "05000000 05000000"},
        {"two level-1 transports: strings and bytes element by element", 0,
         [](HPOOL_CTX *m) {
	         uint8_t a1[2] = {0xaa, 0xbb}, a2[1] = {0xcc};
	         struct srvsvc_NetTransportInfo1 t[2] = {{1, "n", a1, 2, nullptr, "d"},
	                                                 {2, nullptr, a2, 1, "x", nullptr}};
	         struct srvsvc_NetTransportCtr1 c = {2, t};
	         return ROUND(srvsvc_NetTransportCtr1, c, 0);
         },
         "02000000 00000200 02000000 "
         "01000000 04000200 08000200 02000000 00000000 0c000200 "
         "02000000 00000000 10000200 01000000 14000200 00000000 "
         "02000000 00000000 02000000 6e000000 02000000 aabb 0000 02000000 00000000 02000000 64000000 "
         "01000000 cc 000000 02000000 00000000 02000000 78000000"},
};

void PrintTo(const Vector &v, std::ostream *os)
{
	*os << v.what;
}

class SrvsvcRecord : public ::testing::TestWithParam<Vector> {};

TEST_P(SrvsvcRecord, PushesTheBytesAndPullsBack)
{
	Mem m;
	EXPECT_EQ(to_hex(GetParam().run(m.ctx)), to_hex(hex(GetParam().bytes)));
}

INSTANTIATE_TEST_SUITE_P(All, SrvsvcRecord, ::testing::ValuesIn(vectors));

TEST(SrvsvcRecords, LevelThreeTransportCarriesItsFixedArray)
{
	Mem mem;
	HPOOL_CTX *m = mem.ctx;
	union srvsvc_NetTransportInfo u;
	memset(&u, 0, sizeof(u));
	u.info3.unknown3[0] = 0x11;
	u.info3.unknown3[255] = 0x22;
	Bytes b = ROUND_UNION(srvsvc_NetTransportInfo, u, 3, 0);
	// level, vcs, four absent pointers, addr_len, two uint32 and the 256 bytes
	ASSERT_EQ(b.size(), 4u + 32u + 256u);
	EXPECT_EQ(b[36], 0x11);
	EXPECT_EQ(b[291], 0x22);
}

// Bytes that a pull refuses, with the code it gives.
struct Refusal {
	const char *what;
	std::function<enum ndr_err_code(HPOOL_CTX *, const Bytes &)> pull;
	const char *bytes;
	enum ndr_err_code err;
};

#define PULL(T)                                      \
	[](HPOOL_CTX *m, const Bytes &b) {           \
		struct T r;                          \
		return pull(m, ndr_pull_##T, b, &r); \
	}
#define PULL_UNION(T, level)                                      \
	[](HPOOL_CTX *m, const Bytes &b) {                        \
		union T u;                                        \
		memset(&u, 0, sizeof(u));                         \
		return pull_union(m, ndr_pull_##T, b, &u, level); \
	}

const Refusal refusals[] = {
        {"queue list size 3, count 2", PULL(srvsvc_NetCharDevQCtr1),
         "02000000 00000200 03000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 00000000 00000000 00000000",
         NDR_ERR_ARRAY_SIZE},
        {"device container discriminant 1 for level 0", PULL(srvsvc_NetCharDevInfoCtr), "00000000 01000000 00000000",
         NDR_ERR_BAD_SWITCH},
        {"connection share string without its terminator", PULL(srvsvc_NetConnCtr1),
         "02000000 00000200 02000000 01000000 02000000 03000000 04000000 05000000 00000000 04000200 "
         "01000000 02000000 03000000 04000000 05000000 00000000 00000000 "
         "02000000 00000000 02000000 41004100",
         NDR_ERR_ARRAY_SIZE},
        {"file union discriminant 3 at level 2", PULL_UNION(srvsvc_NetFileInfo, 2), "03000000 00000200 07000000",
         NDR_ERR_BAD_SWITCH},
        {"session container at 502 with discriminant 2", PULL(srvsvc_NetSessInfoCtr), "f6010000 02000000 00000000",
         NDR_ERR_BAD_SWITCH},
        {"share reply conformance 2, count 1", PULL(srvsvc_NetShareInfoCtr),
         "01000000 01000000 00000200 01000000 04000200 02000000 00000000 00000000 00000000 00000000 00000000 "
         "00000000",
         NDR_ERR_ARRAY_SIZE},
        {"share container discriminant 2 for level 1", PULL(srvsvc_NetShareInfoCtr), "01000000 02000000 00000000",
         NDR_ERR_BAD_SWITCH},
        {"share 502 descriptor size 0x40001", PULL(srvsvc_NetShareInfo502),
         "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 01000400 00000000", NDR_ERR_RANGE},
        {"server comment length above its size", PULL(srvsvc_NetSrvInfo1005),
         "00000200 01000000 00000000 02000000 41000000", NDR_ERR_ARRAY_SIZE},
        {"server union discriminant 101 for 100", PULL_UNION(srvsvc_NetSrvInfo, 100), "65000000 00000000",
         NDR_ERR_BAD_SWITCH},
        {"setting record from three bytes", PULL(srvsvc_NetSrvInfo1010), "0f0000", NDR_ERR_BUFSIZE},
        {"string with a non-zero offset", PULL(srvsvc_NetSrvInfo100),
         "f4010000 00000200 02000000 01000000 01000000 0000", NDR_ERR_ARRAY_SIZE},
        {"transport address size 6 for length 4", PULL(srvsvc_NetTransportInfo1),
         "00000000 00000000 00000200 04000000 04000200 00000000 06000000 010203040506 0000 "
         "02000000 00000000 02000000 41000000",
         NDR_ERR_ARRAY_SIZE},
        {"transport union at level 4", PULL_UNION(srvsvc_NetTransportInfo, 4), "04000000", NDR_ERR_BAD_SWITCH},
        {"disk list size 3, count 2", PULL(srvsvc_NetDiskInfo),
         "02000000 00000200 03000000 00000000 02000000 00000000 00000000 00000000 00000000", NDR_ERR_ARRAY_SIZE},
        {"disk list length above its size", PULL(srvsvc_NetDiskInfo), "02000000 00000200 02000000 00000000 03000000",
         NDR_ERR_ARRAY_SIZE},
        {"disk name longer than the bytes left", PULL(srvsvc_NetDiskInfo0), "00000000 05000000 4100", NDR_ERR_BUFSIZE},
};

void PrintTo(const Refusal &v, std::ostream *os)
{
	*os << v.what;
}

class SrvsvcRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(SrvsvcRefusal, FailsWithItsCode)
{
	Mem m;
	EXPECT_EQ(GetParam().pull(m.ctx, hex(GetParam().bytes)), GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(All, SrvsvcRefusal, ::testing::ValuesIn(refusals));

TEST(SrvsvcRecords, PartialPullsKeepWhatCameBefore)
{
	Mem m;
	// the comment of a 101 record has no terminator: server_name stays pulled
	struct srvsvc_NetSrvInfo101 s;
	EXPECT_EQ(pull(m.ctx, ndr_pull_srvsvc_NetSrvInfo101,
	               hex("f4010000 00000200 00000000 00000000 00000000 04000200 02000000 00000000 02000000 "
	                   "41000000 01000000 00000000 01000000 4100"),
	               &s),
	          NDR_ERR_ARRAY_SIZE);
	EXPECT_STREQ(s.server_name, "A");
	// a received empty string (length 0) is empty, not NULL
	struct srvsvc_NetShareInfo0 z;
	ASSERT_EQ(pull(m.ctx, ndr_pull_srvsvc_NetShareInfo0, hex("00000200 00000000 00000000 00000000"), &z),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(z.name, "");
	// a disk entry with a length of 0 reads no units
	struct srvsvc_NetDiskInfo0 d;
	ASSERT_EQ(pull(m.ctx, ndr_pull_srvsvc_NetDiskInfo0, hex("07000000 00000000"), &d), NDR_ERR_SUCCESS);
	EXPECT_STREQ(d.disk, "");
	EXPECT_EQ(d.__disk_offset, 7u);
	// a level without an arm leaves the union as it was
	struct srvsvc_NetShareInfoCtr c;
	struct srvsvc_NetShareCtr1 keep = {};
	memset(&c, 0, sizeof(c));
	c.ctr.ctr1 = &keep;
	struct ndr_pull *ndr = pull_over(m.ctx, hex("03000000 03000000"));
	ASSERT_EQ(ndr_pull_srvsvc_NetShareInfoCtr(ndr, NDR_SCALARS | NDR_BUFFERS, &c), NDR_ERR_SUCCESS);
	EXPECT_EQ(c.level, 3u);
	EXPECT_EQ(c.ctr.ctr1, &keep);
}

TEST(SrvsvcRecords, ElementFlags)
{
	Mem m;
	struct srvsvc_NetSrvInfo100 s = {PLATFORM_ID_NT, "S"};
	for (int flags : {0x400, 0x301}) {
		enum ndr_err_code err;
		push(m.ctx, ndr_push_srvsvc_NetSrvInfo100, &s, 0, &err, flags);
		EXPECT_EQ(err, NDR_ERR_FLAGS) << flags;
		struct ndr_pull *ndr = pull_over(m.ctx, hex("f4010000 00000000"));
		EXPECT_EQ(ndr_pull_srvsvc_NetSrvInfo100(ndr, flags, &s), NDR_ERR_FLAGS);
		EXPECT_EQ(ndr->offset, 0u);
	}
	EXPECT_EQ(push(m.ctx, ndr_push_srvsvc_NetSrvInfo100, &s, 0, nullptr, 0).size(), 0u);
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_srvsvc_NetSrvInfo100, &s, 0, nullptr, NDR_SCALARS)), "f401000000000200");
	// records of numbers only move nothing in the deferred part
	struct srvsvc_NetSrvInfo502 s502 = {};
	EXPECT_EQ(push(m.ctx, ndr_push_srvsvc_NetSrvInfo502, &s502, 0, nullptr, NDR_BUFFERS).size(), 0u);
	// the platform id moves whatever flags it is given, and keeps any value
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_srvsvc_PlatformId(p, 0x400, (enum srvsvc_PlatformId)0), NDR_ERR_SUCCESS);
	EXPECT_EQ(p->offset, 4u);
	enum srvsvc_PlatformId pid = PLATFORM_ID_VMS;
	struct ndr_pull *short_pull = pull_over(m.ctx, hex("2d01"));
	EXPECT_EQ(ndr_pull_srvsvc_PlatformId(short_pull, NDR_SCALARS, &pid), NDR_ERR_BUFSIZE);
	EXPECT_EQ(pid, PLATFORM_ID_VMS) << "a failed pull leaves the value";
}

} // namespace
