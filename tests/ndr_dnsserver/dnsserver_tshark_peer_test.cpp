// tshark's DNS server management dissector reads the requests and replies
// we push: a server-information query and a record enumeration with its
// node list (the second forms of the calls, the ones it dissects).
#include "ndr_dnsserver/dnsserver_util.h"

#include "common/dcerpc_capture.h"

#include <cstring>

using namespace dnssrv_test;

namespace {

struct Capture : korvi::test::DcerpcCapture {
	explicit Capture(HPOOL_CTX *mem) : DcerpcCapture(mem, &ndr_table_dnsserver, 3344) {}
};

} // namespace

TEST(DnssrvTshark, CallsDissectWithTheValuesWeSet)
{
	if (system("tshark -v >/dev/null 2>&1") != 0) {
		GTEST_SKIP() << "tshark not installed";
	}
	Mem mem;
	Capture cap(mem.ctx);

	// a server-information query and its reply
	struct DNS_RPC_SERVER_INFO_DOTNET info;
	memset(&info, 0, sizeof(info));
	info.dwVersion = 0x1db10106;
	info.fBootMethod = DNS_BOOT_METHOD_DIRECTORY;
	info.pszServerName = "dc1.example.test";
	info.pszDomainName = "example.test";
	info.dwLogLevel = 0x3e;
	enum DNS_RPC_TYPEID tid = DNSSRV_TYPEID_SERVER_INFO_DOTNET;
	union DNSSRV_RPC_UNION data;
	data.ServerInfoDotNet = &info;
	struct DnssrvQuery2 q;
	memset(&q, 0, sizeof(q));
	q.in.dwClientVersion = DNS_CLIENT_VERSION_LONGHORN;
	q.in.pwszServerName = "dc1";
	q.in.pszOperation = "ServerInfo";
	q.out.pdwTypeId = &tid;
	q.out.ppData = &data;
	cap.call(NDR_DNSSRVQUERY2, &q);

	// a record enumeration with one node holding an A record
	struct DNS_RPC_RECORD a;
	memset(&a, 0, sizeof(a));
	a.wType = DNS_TYPE_A;
	a.dwTtlSeconds = 900;
	a.data.ipv4 = "10.1.2.3";
	struct DNS_RPC_RECORDS node;
	memset(&node, 0, sizeof(node));
	node.wRecordCount = 1;
	node.dnsNodeName.str = "host1";
	node.records = &a;
	struct DNS_RPC_RECORDS_ARRAY list = {1, &node};
	struct DNS_RPC_RECORDS_ARRAY *plist = &list;
	uint32_t len = (uint32_t)ndr_size_DNS_RPC_RECORDS_ARRAY(&list, 0);
	struct DnssrvEnumRecords2 e;
	memset(&e, 0, sizeof(e));
	e.in.dwClientVersion = DNS_CLIENT_VERSION_LONGHORN;
	e.in.pszZone = "example.test";
	e.in.pszNodeName = "host1";
	e.in.wRecordType = DNS_TYPE_ALL;
	e.in.fSelectFlag = DNS_RPC_VIEW_AUTHORITY_DATA;
	e.out.pdwBufferLength = &len;
	e.out.pBuffer = &plist;
	cap.call(NDR_DNSSRVENUMRECORDS2, &e);

	std::string out = cap.dissect();
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	EXPECT_EQ(out.find("Long frame"), std::string::npos) << out;
	for (const char *want : {"DnssrvQuery2", "ServerInfo", "dc1.example.test", "example.test", "DnssrvEnumRecords2",
	                         "Buffer Length: 48", "Name: host1", "RecordCount: 1", "DataLength: 4",
	                         "Type: DNS_TYPE_A (1)", "TtlSeconds: 900"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}
