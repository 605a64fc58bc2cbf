// The typed values of the DNS server management interface: the union by
// type id and the records behind its arms, their sizes, counts and ranges.
#include "ndr_dnsserver/dnsserver_util.h"

#include "common/ndr_alloc_fail.h"
#include "ndr/typed_fn.h"

#include <cstring>

using namespace dnssrv_test;

namespace {

template <auto F, typename T>
size_t scalar_size(HPOOL_CTX *mem, const T *r)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	EXPECT_EQ(F(ndr, NDR_SCALARS, r), NDR_ERR_SUCCESS);
	return ndr->offset;
}

TEST(DnssrvValues, AllNullRecordSizes)
{
	// every pointer NULL: the scalar part alone, all of it zero referent ids
	Mem m;
	struct DNS_RPC_SERVER_INFO_W2K w2k;
	struct DNS_RPC_SERVER_INFO_DOTNET dotnet;
	struct DNS_RPC_SERVER_INFO_LONGHORN lh;
	struct DNS_RPC_ZONE_INFO_W2K zw;
	struct DNS_RPC_ZONE_INFO_DOTNET zd;
	struct DNS_RPC_ZONE_INFO_LONGHORN zl;
	struct DNS_RPC_ZONE_CREATE_INFO_W2K cw;
	struct DNS_RPC_ZONE_CREATE_INFO_DOTNET cd;
	struct DNS_RPC_ZONE_SECONDARIES_W2K sw;
	struct DNS_RPC_ZONE_SECONDARIES_LONGHORN sl;
	struct DNS_RPC_ZONE_DATABASE_W2K dw;
	struct DNS_RPC_ZONE_DATABASE_DOTNET dd;
	struct DNS_RPC_IP_VALIDATE iv;
	struct DNS_RPC_ENUM_ZONES_FILTER ef;
	struct DNS_RPC_FORWARDERS_LONGHORN fl;
	struct DNSSRV_STAT st;
	struct DNS_RPC_ZONE_W2K zs;
	struct DNS_RPC_ZONE_DOTNET zsd;
#define Z(x) memset(&x, 0, sizeof(x))
	Z(w2k), Z(dotnet), Z(lh), Z(zw), Z(zd), Z(zl), Z(cw), Z(cd), Z(sw), Z(sl), Z(dw), Z(dd), Z(iv), Z(ef), Z(fl),
	        Z(st), Z(zs), Z(zsd);
#undef Z
	st.Header.wLength = 200; // carried, never used to size anything
	struct Case {
		const char *what;
		std::string wire;
		size_t size;
	} cases[] = {
	        {"server info W2K", push_hex<ndr_push_DNS_RPC_SERVER_INFO_W2K>(m.ctx, &w2k), 168},
	        {"server info DOTNET", push_hex<ndr_push_DNS_RPC_SERVER_INFO_DOTNET>(m.ctx, &dotnet), 208},
	        {"server info LONGHORN", push_hex<ndr_push_DNS_RPC_SERVER_INFO_LONGHORN>(m.ctx, &lh), 208},
	        {"zone info W2K", push_hex<ndr_push_DNS_RPC_ZONE_INFO_W2K>(m.ctx, &zw), 100},
	        {"zone info DOTNET", push_hex<ndr_push_DNS_RPC_ZONE_INFO_DOTNET>(m.ctx, &zd), 160},
	        {"zone info LONGHORN", push_hex<ndr_push_DNS_RPC_ZONE_INFO_LONGHORN>(m.ctx, &zl), 144},
	        {"zone create W2K", push_hex<ndr_push_DNS_RPC_ZONE_CREATE_INFO_W2K>(m.ctx, &cw), 116},
	        {"zone create DOTNET", push_hex<ndr_push_DNS_RPC_ZONE_CREATE_INFO_DOTNET>(m.ctx, &cd), 204},
	        {"secondaries W2K", push_hex<ndr_push_DNS_RPC_ZONE_SECONDARIES_W2K>(m.ctx, &sw), 16},
	        {"secondaries LONGHORN", push_hex<ndr_push_DNS_RPC_ZONE_SECONDARIES_LONGHORN>(m.ctx, &sl), 24},
	        {"database W2K", push_hex<ndr_push_DNS_RPC_ZONE_DATABASE_W2K>(m.ctx, &dw), 8},
	        {"database DOTNET", push_hex<ndr_push_DNS_RPC_ZONE_DATABASE_DOTNET>(m.ctx, &dd), 16},
	        {"ip validate", push_hex<ndr_push_DNS_RPC_IP_VALIDATE>(m.ctx, &iv), 24},
	        {"zones filter", push_hex<ndr_push_DNS_RPC_ENUM_ZONES_FILTER>(m.ctx, &ef), 44},
	        {"forwarders LONGHORN", push_hex<ndr_push_DNS_RPC_FORWARDERS_LONGHORN>(m.ctx, &fl), 20},
	        {"statistics", push_hex<ndr_push_DNSSRV_STAT>(m.ctx, &st), 9},
	        {"zone W2K", push_hex<ndr_push_DNS_RPC_ZONE_W2K>(m.ctx, &zs), 10},
	        {"zone DOTNET", push_hex<ndr_push_DNS_RPC_ZONE_DOTNET>(m.ctx, &zsd), 28},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.wire.size() / 2, c.size) << c.what;
		if (strcmp(c.what, "statistics") != 0) {
			EXPECT_EQ(c.wire, zeros(c.size)) << c.what;
		}
	}
	EXPECT_EQ(cases[15].wire, "00000000c8000000"
	                          "00");

	// under NDR64 pointers take 8 bytes at 8-byte alignment
	struct Case64 {
		const char *what;
		std::string wire;
		size_t size;
	} ndr64[] = {
	        {"server info W2K",
	         push_hex<ndr_push_DNS_RPC_SERVER_INFO_W2K>(m.ctx, &w2k, nullptr, -1, NDR_FLAG_NDR64), 208},
	        {"server info DOTNET",
	         push_hex<ndr_push_DNS_RPC_SERVER_INFO_DOTNET>(m.ctx, &dotnet, nullptr, -1, NDR_FLAG_NDR64), 280},
	        {"server info LONGHORN",
	         push_hex<ndr_push_DNS_RPC_SERVER_INFO_LONGHORN>(m.ctx, &lh, nullptr, -1, NDR_FLAG_NDR64), 280},
	        {"zone info W2K", push_hex<ndr_push_DNS_RPC_ZONE_INFO_W2K>(m.ctx, &zw, nullptr, -1, NDR_FLAG_NDR64),
	         128},
	        {"zone info DOTNET",
	         push_hex<ndr_push_DNS_RPC_ZONE_INFO_DOTNET>(m.ctx, &zd, nullptr, -1, NDR_FLAG_NDR64), 224},
	        {"zone info LONGHORN",
	         push_hex<ndr_push_DNS_RPC_ZONE_INFO_LONGHORN>(m.ctx, &zl, nullptr, -1, NDR_FLAG_NDR64), 192},
	        {"secondaries W2K",
	         push_hex<ndr_push_DNS_RPC_ZONE_SECONDARIES_W2K>(m.ctx, &sw, nullptr, -1, NDR_FLAG_NDR64), 24},
	        {"database DOTNET",
	         push_hex<ndr_push_DNS_RPC_ZONE_DATABASE_DOTNET>(m.ctx, &dd, nullptr, -1, NDR_FLAG_NDR64), 24},
	        {"statistics", push_hex<ndr_push_DNSSRV_STAT>(m.ctx, &st, nullptr, -1, NDR_FLAG_NDR64), 12},
	};
	for (const Case64 &c : ndr64) {
		EXPECT_EQ(c.wire.size() / 2, c.size) << c.what;
	}

	// what pull reads back stays NULL
	struct DNS_RPC_SERVER_INFO_W2K back;
	ASSERT_EQ(pull_hex<ndr_pull_DNS_RPC_SERVER_INFO_W2K>(m.ctx, zeros(168), &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.pszServerName, nullptr);
	EXPECT_EQ(back.aipForwarders, nullptr);
	EXPECT_EQ(back.pExtension5, nullptr);
}

TEST(DnssrvValues, MemberPlacement)
{
	Mem m;
	struct DNS_RPC_ZONE_INFO_W2K zw;
	memset(&zw, 0, sizeof(zw));
	zw.dwZoneType = 1;
	zw.fAllowUpdate = (enum dns_zone_update)0x02;
	zw.pvReserved4 = 0xdeadbeef;
	std::string w = push_hex<ndr_push_DNS_RPC_ZONE_INFO_W2K>(m.ctx, &zw);
	EXPECT_EQ(w.substr(0, 32), "00000000"
	                           "01000000"
	                           "00000000"
	                           "02000000");
	EXPECT_EQ(w.substr(96 * 2), "efbeadde");

	struct DNS_RPC_SERVER_INFO_LONGHORN lh;
	memset(&lh, 0, sizeof(lh));
	lh.fReadOnlyDC = 1;
	lh.dwReserveArray[0] = 7;
	std::string l = push_hex<ndr_push_DNS_RPC_SERVER_INFO_LONGHORN>(m.ctx, &lh);
	EXPECT_EQ(l.substr(164 * 2, 16), "0100000007000000");

	struct DNS_RPC_ZONE_DOTNET z;
	memset(&z, 0, sizeof(z));
	z.ZoneType = 1;
	z.Version = 2;
	z.dwDpFlags = 0x21;
	EXPECT_EQ((push_hex<ndr_push_DNS_RPC_ZONE_DOTNET>(m.ctx, &z)).substr(32, 24), "0102"
	                                                                              "0000"
	                                                                              "21000000"
	                                                                              "00000000");

	// strings: UTF-8 and UTF-16 forms, an empty one is its terminator alone
	struct DNS_RPC_ZONE_INFO_DOTNET zd;
	memset(&zd, 0, sizeof(zd));
	zd.pszDpFqdn = "\xc3\xa9";
	zd.pwszZoneDn = "\xc3\xa9";
	zd.pReserved1 = "";
	std::string d = push_hex<ndr_push_DNS_RPC_ZONE_INFO_DOTNET>(m.ctx, &zd);
	EXPECT_EQ(d.substr(160 * 2), "03000000"
	                             "00000000"
	                             "03000000"
	                             "c3a90000"
	                             "02000000"
	                             "00000000"
	                             "02000000"
	                             "e9000000"
	                             "01000000"
	                             "00000000"
	                             "01000000"
	                             "00");
	struct DNS_RPC_ZONE_INFO_DOTNET back;
	ASSERT_EQ(pull_hex<ndr_pull_DNS_RPC_ZONE_INFO_DOTNET>(m.ctx, d, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.pwszZoneDn, "\xc3\xa9");
	EXPECT_STREQ(back.pReserved1, "");
	EXPECT_EQ(back.pReserved2, nullptr);
}

TEST(DnssrvValues, AddressLists)
{
	Mem m;
	uint32_t one = 1;
	struct IP4_ARRAY ip = {1, &one};
	EXPECT_EQ((push_hex<ndr_push_IP4_ARRAY>(m.ctx, &ip)), "01000000"
	                                                      "01000000"
	                                                      "01000000");
	struct IP4_ARRAY none = {0, nullptr};
	EXPECT_EQ((push_hex<ndr_push_IP4_ARRAY>(m.ctx, &none)), "00000000"
	                                                        "00000000");

	struct DNS_ADDR slots[2];
	memset(slots, 0, sizeof(slots));
	struct DNS_ADDR_ARRAY aa;
	memset(&aa, 0, sizeof(aa));
	aa.MaxCount = 1; // not tied to the array
	aa.AddrCount = 2;
	aa.AddrArray = slots;
	std::string w = push_hex<ndr_push_DNS_ADDR_ARRAY>(m.ctx, &aa);
	EXPECT_EQ(w.size() / 2, 164u);
	// a conformance of 3 for 2 addresses fails once the three are read
	std::string bad = "03000000" + w.substr(8) + zeros(64);
	struct DNS_ADDR_ARRAY back;
	LogCapture log;
	EXPECT_EQ(pull_hex<ndr_pull_DNS_ADDR_ARRAY>(m.ctx, bad, &back), NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad array size - got 3 expected 2")) << log.text;

	// an 8-bit enumeration held above 0xff is refused, not sent as its low byte
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	EXPECT_EQ(ndr_push_DNS_BOOT_METHOD(p, NDR_SCALARS, (enum DNS_BOOT_METHOD)0x103), NDR_ERR_RANGE);
	EXPECT_EQ(p->offset, 0u);
	ASSERT_EQ(ndr_push_DNS_BOOT_METHOD(p, NDR_SCALARS, (enum DNS_BOOT_METHOD)0x03), NDR_ERR_SUCCESS);
	EXPECT_EQ(hex(p->data, p->offset), "03");
}

TEST(DnssrvValues, CountRangesOnPull)
{
	// the count is checked as soon as it is read, before the array exists
	struct Case {
		const char *what;
		std::string head;
		bool ok;
		enum ndr_err_code (*pull)(HPOOL_CTX *, const std::string &);
	} cases[] = {
	        {"string list 10000",
	         "10270000"
	         "10270000",
	         true,
	         [](HPOOL_CTX *mem, const std::string &h) {
		         struct DNS_RPC_UTF8_STRING_LIST l;
		         return pull_hex<ndr_pull_DNS_RPC_UTF8_STRING_LIST>(mem, h, &l);
	         }},
	        {"string list 10001",
	         "11270000"
	         "11270000",
	         false,
	         [](HPOOL_CTX *mem, const std::string &h) {
		         struct DNS_RPC_UTF8_STRING_LIST l;
		         return pull_hex<ndr_pull_DNS_RPC_UTF8_STRING_LIST>(mem, h, &l);
	         }},
	        {"replicas 10000", "10270000" + zeros(56) + "10270000", true,
	         [](HPOOL_CTX *mem, const std::string &h) {
		         struct DNS_RPC_DP_INFO d;
		         return pull_hex<ndr_pull_DNS_RPC_DP_INFO>(mem, h, &d);
	         }},
	        {"replicas 10001", "11270000" + zeros(56) + "11270000", false,
	         [](HPOOL_CTX *mem, const std::string &h) {
		         struct DNS_RPC_DP_INFO d;
		         return pull_hex<ndr_pull_DNS_RPC_DP_INFO>(mem, h, &d);
	         }},
	        {"partitions 5000", "88130000" + zeros(8) + "88130000", true,
	         [](HPOOL_CTX *mem, const std::string &h) {
		         struct DNS_RPC_DP_LIST d;
		         return pull_hex<ndr_pull_DNS_RPC_DP_LIST>(mem, h, &d);
	         }},
	        {"partitions 5001", "89130000" + zeros(8) + "89130000", false,
	         [](HPOOL_CTX *mem, const std::string &h) {
		         struct DNS_RPC_DP_LIST d;
		         return pull_hex<ndr_pull_DNS_RPC_DP_LIST>(mem, h, &d);
	         }},
	        {"zones 500000",
	         "20a10700"
	         "20a10700",
	         true,
	         [](HPOOL_CTX *mem, const std::string &h) {
		         struct DNS_RPC_ZONE_LIST_W2K z;
		         return pull_hex<ndr_pull_DNS_RPC_ZONE_LIST_W2K>(mem, h, &z);
	         }},
	        {"zones 500001", "21a10700" + zeros(8) + "21a10700", false,
	         [](HPOOL_CTX *mem, const std::string &h) {
		         struct DNS_RPC_ZONE_LIST_DOTNET z;
		         return pull_hex<ndr_pull_DNS_RPC_ZONE_LIST_DOTNET>(mem, h, &z);
	         }},
	};
	for (const Case &c : cases) {
		Mem m;
		LogCapture log;
		enum ndr_err_code err = c.pull(m.ctx, c.head);
		if (c.ok) {
			// accepted, and then out of data for the referent ids
			EXPECT_EQ(err, NDR_ERR_BUFSIZE) << c.what;
		} else {
			EXPECT_EQ(err, NDR_ERR_RANGE) << c.what;
			EXPECT_TRUE(log.has("value out of range")) << c.what;
		}
	}
}

TEST(DnssrvValues, PointerArraysKeepTheirHoles)
{
	Mem m;
	struct DNS_RPC_DP_REPLICA r0 = {"CN=a"}, r2 = {nullptr};
	struct DNS_RPC_DP_REPLICA *reps[3] = {&r0, nullptr, &r2};
	struct DNS_RPC_DP_INFO dp;
	memset(&dp, 0, sizeof(dp));
	dp.dwReplicaCount = 3;
	dp.ReplicaArray = reps;
	dp.dwState = (enum DNS_DP_STATE)7; // not an enum value: carried as is
	std::string w = push_hex<ndr_push_DNS_RPC_DP_INFO>(m.ctx, &dp);
	EXPECT_EQ(scalar_size<ndr_push_DNS_RPC_DP_INFO>(m.ctx, &dp), 64u + 4 * 3);
	struct DNS_RPC_DP_INFO back;
	ASSERT_EQ(pull_hex<ndr_pull_DNS_RPC_DP_INFO>(m.ctx, w, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.dwState, 7);
	ASSERT_NE(back.ReplicaArray[0], nullptr);
	EXPECT_STREQ(back.ReplicaArray[0]->pszReplicaDn, "CN=a");
	EXPECT_EQ(back.ReplicaArray[1], nullptr);
	ASSERT_NE(back.ReplicaArray[2], nullptr);
	EXPECT_EQ(back.ReplicaArray[2]->pszReplicaDn, nullptr);

	// conformance 3, count 2: refused once the three ids are read
	LogCapture log;
	EXPECT_EQ(pull_hex<ndr_pull_DNS_RPC_DP_INFO>(
	                  m.ctx, "03000000" + zeros(56) + "02000000" + "000000000000000000000000", &back),
	          NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad array size - got 3 expected 2")) << log.text;

	struct DNS_RPC_ZONE_LIST_DOTNET empty;
	memset(&empty, 0, sizeof(empty));
	EXPECT_EQ((push_hex<ndr_push_DNS_RPC_ZONE_LIST_DOTNET>(m.ctx, &empty)), zeros(16));

	const char *strs[] = {"a", nullptr, "bc"};
	struct DNS_RPC_UTF8_STRING_LIST sl = {3, strs};
	EXPECT_EQ((push_hex<ndr_push_DNS_RPC_UTF8_STRING_LIST>(m.ctx, &sl)), "03000000"
	                                                                     "03000000"
	                                                                     "00000200"
	                                                                     "00000000"
	                                                                     "04000200"
	                                                                     "02000000"
	                                                                     "00000000"
	                                                                     "02000000"
	                                                                     "6100"
	                                                                     "0000"
	                                                                     "03000000"
	                                                                     "00000000"
	                                                                     "03000000"
	                                                                     "626300");
}

TEST(DnssrvValues, UnionByTypeId)
{
	uint8_t seven = 7;
	struct Case {
		const char *what;
		uint32_t level;
		union DNSSRV_RPC_UNION u;
		const char *wire;
	} cases[] = {
	        {"Dword",
	         DNSSRV_TYPEID_DWORD,
	         {},
	         "01000000"
	         "05000000"},
	        {"Null, NULL",
	         DNSSRV_TYPEID_NULL,
	         {},
	         "00000000"
	         "00000000"},
	        {"Null, 7",
	         DNSSRV_TYPEID_NULL,
	         {},
	         "00000000"
	         "00000200"
	         "07"},
	        {"String",
	         DNSSRV_TYPEID_LPSTR,
	         {},
	         "02000000"
	         "00000200"
	         "03000000"
	         "00000000"
	         "03000000"
	         "616200"},
	        {"WideString",
	         DNSSRV_TYPEID_LPWSTR,
	         {},
	         "03000000"
	         "00000200"
	         "03000000"
	         "00000000"
	         "03000000"
	         "610062000000"},
	        {"IpArray NULL",
	         DNSSRV_TYPEID_IPARRAY,
	         {},
	         "04000000"
	         "00000000"},
	};
	cases[0].u.Dword = 5;
	cases[2].u.Null = &seven;
	cases[3].u.String = "ab";
	cases[4].u.WideString = "ab";
	for (auto &c : cases) {
		Mem m;
		EXPECT_EQ((push_hex<ndr_push_DNSSRV_RPC_UNION>(m.ctx, &c.u, nullptr, c.level)), c.wire) << c.what;
		union DNSSRV_RPC_UNION back;
		memset(&back, 0, sizeof(back));
		ASSERT_EQ(pull_hex<ndr_pull_DNSSRV_RPC_UNION>(m.ctx, c.wire, &back, c.level), NDR_ERR_SUCCESS)
		        << c.what;
		EXPECT_EQ((push_hex<ndr_push_DNSSRV_RPC_UNION>(m.ctx, &back, nullptr, c.level)), c.wire) << c.what;
	}

	Mem m;
	union DNSSRV_RPC_UNION u;
	memset(&u, 0, sizeof(u));
	for (uint32_t level : {13u, 17u, 25u, 39u, 44u, 45u}) {
		LogCapture log;
		struct ndr_push *p = ndr_push_init_ctx(m.ctx);
		ASSERT_EQ(ndr_push_set_switch_value(p, &u, level), NDR_ERR_SUCCESS);
		EXPECT_EQ(ndr_push_DNSSRV_RPC_UNION(p, NDR_SCALARS | NDR_BUFFERS, &u), NDR_ERR_BAD_SWITCH) << level;
		EXPECT_EQ(p->offset, 4u) << "the discriminant is written first";
		EXPECT_TRUE(log.has("Bad switch value")) << level;
	}
	LogCapture log;
	uint32_t left = 0;
	EXPECT_EQ(pull_hex<ndr_pull_DNSSRV_RPC_UNION>(m.ctx,
	                                              "05000000"
	                                              "00000000",
	                                              &u, 4, &left),
	          NDR_ERR_BAD_SWITCH);
	EXPECT_TRUE(log.has("Bad switch value 5 for r at")) << log.text;
	EXPECT_EQ(left, 4u);

	// NDR64: the discriminant and the arm's id take 8 bytes each
	EXPECT_EQ((push_hex<ndr_push_DNSSRV_RPC_UNION>(m.ctx, &u, nullptr, DNSSRV_TYPEID_IPARRAY, NDR_FLAG_NDR64)),
	          "0400000000000000"
	          "0000000000000000");
}

TEST(DnssrvValues, Prints)
{
	Mem m;
	struct DNS_RPC_AUTOCONFIGURE ac;
	memset(&ac, 0, sizeof(ac));
	ac.dwAutoConfigFlags = (enum DNS_RPC_AUTOCONFIG)3;
	char *t = ndr_print_struct_string(m.ctx, korvi::ndr::print_fn<ndr_print_DNS_RPC_AUTOCONFIGURE>, "a", &ac);
	ASSERT_NE(t, nullptr);
	EXPECT_NE(strstr(t, "dwAutoConfigFlags        : UNKNOWN_ENUM_VALUE (3)"), nullptr) << t;
	ac.dwAutoConfigFlags = DNS_RPC_AUTOCONFIG_ALL;
	t = ndr_print_struct_string(m.ctx, korvi::ndr::print_fn<ndr_print_DNS_RPC_AUTOCONFIGURE>, "a", &ac);
	EXPECT_NE(strstr(t, ": DNS_RPC_AUTOCONFIG_ALL ("), nullptr) << t;

	struct DNS_RPC_ZONE_DOTNET z;
	memset(&z, 0, sizeof(z));
	z.Flags = 0x180;
	z.dwDpFlags = 0x21;
	t = ndr_print_struct_string(m.ctx, korvi::ndr::print_fn<ndr_print_DNS_RPC_ZONE_DOTNET>, "z", &z);
	EXPECT_NE(strstr(t, "1: DNS_RPC_ZONE_UPDATE_SECURE"), nullptr) << t;
	EXPECT_NE(strstr(t, "1: DNS_RPC_ZONE_READONLY"), nullptr) << t;
	EXPECT_NE(strstr(t, "0: DNS_RPC_ZONE_PAUSED"), nullptr) << t;
	EXPECT_NE(strstr(t, "1: DNS_DP_AUTOCREATED"), nullptr) << t;
	EXPECT_NE(strstr(t, "1: DNS_DP_DELETED"), nullptr) << t;
}

TEST(DnssrvValues, PullsFailCleanlyWhenMemoryRunsOut)
{
	Mem m;
	struct DNS_RPC_DP_REPLICA r0 = {"CN=a"};
	struct DNS_RPC_DP_REPLICA *reps[2] = {&r0, nullptr};
	struct DNS_RPC_DP_INFO dp;
	memset(&dp, 0, sizeof(dp));
	dp.pszDpFqdn = "dp.example";
	dp.dwReplicaCount = 2;
	dp.ReplicaArray = reps;
	std::vector<uint8_t> w = unhex(push_hex<ndr_push_DNS_RPC_DP_INFO>(m.ctx, &dp));
	const char *strs[] = {"a", "bc"};
	struct DNS_RPC_UTF8_STRING_LIST sl = {2, strs};
	std::vector<uint8_t> l = unhex(push_hex<ndr_push_DNS_RPC_UTF8_STRING_LIST>(m.ctx, &sl));
	DATA_BLOB wb = {w.data(), w.size()}, lb = {l.data(), l.size()};
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		          struct DNS_RPC_DP_INFO d;
		          return korvi::test::pull_scratch(mem, wb, &d, ndr_pull_DNS_RPC_DP_INFO);
	          }),
	          3u);
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		          struct DNS_RPC_UTF8_STRING_LIST d;
		          return korvi::test::pull_scratch(mem, lb, &d, ndr_pull_DNS_RPC_UTF8_STRING_LIST);
	          }),
	          2u);
}

} // namespace
