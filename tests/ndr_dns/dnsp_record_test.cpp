// Stored DNS records: the 24-byte header with its computed data length and
// big-endian TTL, and the record data arms.
#include "common/hex.h"
#include "common/ndr_alloc_fail.h"
#include "common/ndr_fixture.h"

#include <gtest/gtest.h>

#include <korvi/gen/ndr_dnsp.h>
#include <korvi/ndr_dns.h>

#include <string>

#include "ndr/typed_fn.h"

using korvi::test::hex;
using korvi::test::Mem;
using korvi::test::unhex;

namespace {

constexpr auto push_rec = korvi::ndr::push_fn<ndr_push_dnsp_DnssrvRpcRecord>;
constexpr auto pull_rec = korvi::ndr::pull_fn<ndr_pull_dnsp_DnssrvRpcRecord>;

struct dnsp_DnssrvRpcRecord rec(enum dns_record_type type)
{
	struct dnsp_DnssrvRpcRecord r = {};
	r.wType = type;
	r.rank = DNS_RANK_ZONE;
	r.dwSerial = 1;
	r.dwTtlSeconds = 900;
	return r;
}

// the header of rec() for a given wDataLength and type, as hex
std::string header(uint16_t length, uint16_t type, uint8_t version = 5)
{
	char h[64];
	snprintf(h, sizeof(h),
	         "%02x%02x%02x%02x%02xf0000001000000"
	         "00000384"
	         "0000000000000000",
	         length & 0xff, length >> 8, type & 0xff, type >> 8, version);
	return h;
}

TEST(DnspRecord, ArmsTable)
{
	const char *txt[] = {"a", "bc"};
	uint8_t naptr[3] = {0xaa, 0xbb, 0xcc};
	struct {
		const char *what;
		struct dnsp_DnssrvRpcRecord r;
		const char *data;
	} cases[] = {
	        {"A", rec(DNS_TYPE_A), "c0000201"},
	        {"NS", rec(DNS_TYPE_NS), "05020161016200"},
	        {"TXT", rec(DNS_TYPE_TXT), "0161026263"},
	        {"tombstone", rec(DNS_TYPE_TOMBSTONE), "0807060504030201"},
	        {"SOA big-endian", rec(DNS_TYPE_SOA),
	         "0000000100000002000000030000000400000005"
	         "0301017a00"
	         "0301016800"},
	        {"MX big-endian", rec(DNS_TYPE_MX),
	         "000a"
	         "0301016d00"},
	        {"SRV big-endian", rec(DNS_TYPE_SRV), "00010002015820301016800"},
	        {"HINFO", rec(DNS_TYPE_HINFO),
	         "0378383602"
	         "6f73"},
	        {"AAAA", rec(DNS_TYPE_AAAA), "20010db8000000000000000000000001"},
	        {"NAPTR as a blob", rec(DNS_TYPE_NAPTR), "aabbcc"},
	};
	cases[0].r.data.ipv4 = "192.0.2.1";
	cases[1].r.data.ns = "a.b";
	cases[2].r.data.txt = {2, txt};
	cases[3].r.data.timestamp = 0x0102030405060708ull;
	cases[4].r.data.soa = {1, 2, 3, 4, 5, "z", "h"};
	cases[5].r.data.mx = {10, "m"};
	cases[6].r.data.srv = {1, 2, 0x158, "h"};
	cases[6].data = "000100020158"
	                "0301016800";
	cases[7].r.data.hinfo = {"x86", "os"};
	cases[8].r.data.ipv6 = "2001:db8::1";
	cases[9].r.data.data = {naptr, 3};
	for (auto &c : cases) {
		Mem mem;
		DATA_BLOB out = {};
		c.r.version = 4;       // always written as 5
		c.r.wDataLength = 999; // always computed
		ASSERT_EQ(ndr_push_struct_blob(&out, mem.ctx, &c.r, push_rec), NDR_ERR_SUCCESS) << c.what;
		std::string want = header((uint16_t)(strlen(c.data) / 2), c.r.wType) + c.data;
		EXPECT_EQ(hex(out.data, out.length), want) << c.what;

		struct dnsp_DnssrvRpcRecord back = {};
		ASSERT_EQ(ndr_pull_struct_blob_all(&out, mem.ctx, &back, pull_rec), NDR_ERR_SUCCESS) << c.what;
		EXPECT_EQ(back.dwTtlSeconds, 900u) << c.what;
		DATA_BLOB again = {};
		ASSERT_EQ(ndr_push_struct_blob(&again, mem.ctx, &back, push_rec), NDR_ERR_SUCCESS) << c.what;
		EXPECT_EQ(hex(again.data, again.length), want) << c.what;
	}
}

TEST(DnspRecord, TheTwentyEightByteARecordAndWhatPullKeeps)
{
	Mem mem;
	auto bytes = unhex("040001000"
	                   "5f0000001000000000003840000000000000000c0000201");
	ASSERT_EQ(hex(bytes), header(4, 1) + "c0000201");
	// a stored length that disagrees and version 7 are kept as read
	bytes[0] = 0x40;
	bytes[4] = 7;
	DATA_BLOB blob = {bytes.data(), bytes.size()};
	struct dnsp_DnssrvRpcRecord r = {};
	ASSERT_EQ(ndr_pull_struct_blob_all(&blob, mem.ctx, &r, pull_rec), NDR_ERR_SUCCESS);
	EXPECT_EQ(r.wDataLength, 0x40);
	EXPECT_EQ(r.version, 7);
	EXPECT_STREQ(r.data.ipv4, "192.0.2.1");
	EXPECT_EQ(r.dwTtlSeconds, 900u);

	// TXT and an unknown type take all that follows the header
	auto txt = unhex(header(0, DNS_TYPE_TXT) + "0161026263");
	blob = {txt.data(), txt.size()};
	ASSERT_EQ(ndr_pull_struct_blob_all(&blob, mem.ctx, &r, pull_rec), NDR_ERR_SUCCESS);
	ASSERT_EQ(r.data.txt.count, 2);
	EXPECT_STREQ(r.data.txt.str[1], "bc");
}

TEST(DnspRecord, AddressArrayLittleEndian)
{
	Mem mem;
	struct dnsp_dns_addr a[2] = {};
	a[0].family = 2;
	a[0].ipv4 = "192.0.2.1";
	a[0].ipv6 = "::";
	a[1].family = 23;
	a[1].ipv4 = "0.0.0.0";
	a[1].ipv6 = "2001:db8::1";
	struct dnsp_dns_addr_array arr = {};
	arr.MaxCount = 2;
	arr.AddrCount = 2;
	arr.AddrArray = a;
	DATA_BLOB out = {};
	ASSERT_EQ(ndr_push_struct_blob(&out, mem.ctx, &arr, korvi::ndr::push_fn<ndr_push_dnsp_dns_addr_array>),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(out.length, 28u + 2 * 64);
	EXPECT_EQ(hex(out.data + 28, 8), "02000000"
	                                 "010200c0");
	EXPECT_EQ(hex(out.data + 28 + 64 + 8, 16), "20010db8000000000000000000000001");
	struct dnsp_dns_addr_array back = {};
	ASSERT_EQ(ndr_pull_struct_blob_all(&out, mem.ctx, &back, korvi::ndr::pull_fn<ndr_pull_dnsp_dns_addr_array>),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(back.AddrCount, 2u);
	EXPECT_STREQ(back.AddrArray[0].ipv4, "192.0.2.1");
	// a count the data cannot hold is refused before anything is allocated
	out.data[4] = 0xff;
	out.data[5] = 0xff;
	EXPECT_EQ(ndr_pull_struct_blob_all(&out, mem.ctx, &back, korvi::ndr::pull_fn<ndr_pull_dnsp_dns_addr_array>),
	          NDR_ERR_BUFSIZE);
}

TEST(DnspRecord, PullAndPushUnderAllocationFailures)
{
	for (const std::string &h : {header(5, DNS_TYPE_TXT) + "0161026263",
	                             header(30, DNS_TYPE_SOA) + "0000000100000002000000030000000400000005"
	                                                        "0301017a00"
	                                                        "0301016800",
	                             header(3, DNS_TYPE_NAPTR) + "aabbcc"}) {
		auto bytes = unhex(h);
		korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
			DATA_BLOB blob = {bytes.data(), bytes.size()};
			struct dnsp_DnssrvRpcRecord r = {};
			HPOOL_CTX *scratch = hpool_new(mem);
			if (scratch == nullptr) {
				return NDR_ERR_ALLOC;
			}
			enum ndr_err_code err = ndr_pull_struct_blob_all(&blob, scratch, &r, pull_rec);
			DATA_BLOB out = {};
			if (err == NDR_ERR_SUCCESS) {
				err = ndr_push_struct_blob(&out, scratch, &r, push_rec);
			}
			if (err == NDR_ERR_SUCCESS) {
				EXPECT_EQ(hex(out.data, out.length), h);
			}
			hpool_free(scratch);
			return err;
		});
	}
}

} // namespace

namespace {

constexpr auto push_prop = korvi::ndr::push_fn<ndr_push_dnsp_DnsProperty>;
constexpr auto pull_prop = korvi::ndr::pull_fn<ndr_pull_dnsp_DnsProperty>;

TEST(DnspProperty, PushTable)
{
	uint32_t addrs[2] = {0x0100007f, 0x0200007f};
	struct {
		const char *what;
		uint32_t id;
		const char *bytes;
	} cases[] = {
	        {"zone type", DSPROPERTY_ZONE_TYPE,
	         "04000000"
	         "00000000"
	         "00000000"
	         "01000000"
	         "01000000"
	         "01000000"
	         "00000000"},
	        {"allow update, unpadded", DSPROPERTY_ZONE_ALLOW_UPDATE,
	         "01000000"
	         "00000000"
	         "00000000"
	         "01000000"
	         "02000000"
	         "02"
	         "00000000"},
	        {"unknown id: no data", 0x50,
	         "00000000"
	         "00000000"
	         "00000000"
	         "01000000"
	         "50000000"
	         "00000000"},
	        {"servers: name between the data's scalars and its addresses", DSPROPERTY_ZONE_SCAVENGING_SERVERS,
	         "14000000"
	         "00000000"
	         "00000000"
	         "01000000"
	         "11000000"
	         "02000000"
	         "00000200"
	         "00000000"
	         "02000000"
	         "7f000001"
	         "7f000002"},
	        {"deleted by", DSPROPERTY_ZONE_DELETED_FROM_HOSTNAME,
	         "03000000"
	         "00000000"
	         "00000000"
	         "01000000"
	         "80000000"
	         "616200"
	         "00000000"},
	};
	for (const auto &c : cases) {
		Mem mem;
		struct dnsp_DnsProperty p = {};
		p.id = (enum dns_property_id)c.id;
		p.flag = 7;
		p.version = 3;
		p.wDataLength = 1234;
		switch (c.id) {
		case DSPROPERTY_ZONE_TYPE:
			p.data.zone_type = DNS_ZONE_TYPE_PRIMARY;
			break;
		case DSPROPERTY_ZONE_ALLOW_UPDATE:
			p.data.allow_update_flag = DNS_ZONE_UPDATE_SECURE;
			break;
		case DSPROPERTY_ZONE_SCAVENGING_SERVERS:
			p.data.servers = {2, addrs};
			break;
		case DSPROPERTY_ZONE_DELETED_FROM_HOSTNAME:
			p.data.deleted_by_hostname = "ab";
			break;
		}
		DATA_BLOB out = {};
		ASSERT_EQ(ndr_push_struct_blob(&out, mem.ctx, &p, push_prop), NDR_ERR_SUCCESS) << c.what;
		EXPECT_EQ(hex(out.data, out.length), c.bytes) << c.what;
		struct dnsp_DnsProperty back = {};
		ASSERT_EQ(ndr_pull_struct_blob_all(&out, mem.ctx, &back, pull_prop), NDR_ERR_SUCCESS) << c.what;
		DATA_BLOB again = {};
		ASSERT_EQ(ndr_push_struct_blob(&again, mem.ctx, &back, push_prop), NDR_ERR_SUCCESS) << c.what;
		EXPECT_EQ(hex(again.data, again.length), c.bytes) << c.what;
	}
}

TEST(DnspProperty, PullFollowsTheStoredLength)
{
	struct {
		const char *what;
		const char *bytes;
		enum ndr_err_code err;
	} cases[] = {
	        {"zone type stored without data",
	         "00000000"
	         "00000000"
	         "00000000"
	         "01000000"
	         "01000000"
	         "00000000",
	         NDR_ERR_SUCCESS},
	        {"unknown id with data",
	         "04000000"
	         "00000000"
	         "00000000"
	         "01000000"
	         "50000000"
	         "01000000"
	         "00000000",
	         NDR_ERR_BAD_SWITCH},
	        {"unknown id without data",
	         "00000000"
	         "00000000"
	         "07000000"
	         "03000000"
	         "50000000"
	         "00000000",
	         NDR_ERR_SUCCESS},
	        {"servers with a bad conformance",
	         "14000000"
	         "00000000"
	         "00000000"
	         "01000000"
	         "11000000"
	         "02000000"
	         "00000200"
	         "00000000"
	         "03000000"
	         "7f000001"
	         "7f000002"
	         "7f000003",
	         NDR_ERR_ARRAY_SIZE},
	};
	for (const auto &c : cases) {
		Mem mem;
		auto b = unhex(c.bytes);
		DATA_BLOB blob = {b.data(), b.size()};
		struct dnsp_DnsProperty p = {};
		EXPECT_EQ(ndr_pull_struct_blob_all(&blob, mem.ctx, &p, pull_prop), c.err) << c.what;
	}
}

TEST(DnspProperty, PushUnderAllocationFailures)
{
	uint32_t addrs[2] = {1, 2};
	struct dnsp_DnsProperty p = {};
	p.id = DSPROPERTY_ZONE_MASTER_SERVERS;
	p.data.master_servers = {2, addrs};
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		DATA_BLOB out = {};
		enum ndr_err_code err = ndr_push_struct_blob(&out, mem, &p, push_prop);
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(out.data[0], 0x14) << "the measured length";
			hpool_free(out.data);
		}
		return err;
	});
}

} // namespace
