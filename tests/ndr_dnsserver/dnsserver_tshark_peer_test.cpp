// tshark's DNS server management dissector reads the requests and replies
// we push: a server-information query and a record enumeration with its
// node list (the second forms of the calls, the ones it dissects).
#include "ndr_dnsserver/dnsserver_util.h"

#include "common/command.h"
#include "common/pcap.h"
#include "common/temp_dir.h"

#include <korvi/rpc_client.h>

#include <cstring>

using namespace dnssrv_test;

namespace {

using Bytes = std::vector<uint8_t>;

std::string str(const DATA_BLOB &b)
{
	return std::string((const char *)b.data, b.length);
}

class Capture {
public:
	explicit Capture(HPOOL_CTX *mem) : mem_(mem), pcap_(40001, 3344)
	{
		struct ndr_syntax_id transfer = ndr_transfer_syntax_ndr;
		struct dcerpc_ctx_list ctx = {};
		ctx.num_transfer_syntaxes = 1;
		ctx.abstract_syntax = ndr_table_dnsserver.syntax_id;
		ctx.transfer_syntaxes = &transfer;
		union dcerpc_payload u = {};
		u.bind.max_xmit_frag = 4280;
		u.bind.max_recv_frag = 4280;
		u.bind.num_contexts = 1;
		u.bind.ctx_list = &ctx;
		DATA_BLOB b;
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND, 3, 0, 1, &u, &b)));
		pcap_.add(true, str(b));
		struct dcerpc_ack_ctx ack_ctx = {};
		ack_ctx.syntax = transfer;
		union dcerpc_payload a = {};
		a.bind_ack.max_xmit_frag = 4280;
		a.bind_ack.max_recv_frag = 4280;
		a.bind_ack.secondary_address = "3344";
		a.bind_ack.num_results = 1;
		a.bind_ack.ctx_list = &ack_ctx;
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND_ACK, 3, 0, 1, &a, &b)));
		pcap_.add(false, str(b));
	}

	Bytes half(uint32_t opnum, int flags, const void *r)
	{
		struct ndr_push *ndr = ndr_push_init_ctx(mem_);
		EXPECT_EQ(ndr_table_dnsserver.calls[opnum].ndr_push(ndr, flags, r), NDR_ERR_SUCCESS)
		        << ndr_table_dnsserver.calls[opnum].name;
		return Bytes(ndr->data, ndr->data + ndr->offset);
	}

	void call(uint32_t opnum, const void *r)
	{
		call_id_++;
		Bytes in = half(opnum, NDR_IN, r);
		Bytes out = half(opnum, NDR_OUT, r);
		union dcerpc_payload q = {};
		q.request.alloc_hint = (uint32_t)in.size();
		q.request.opnum = (uint16_t)opnum;
		q.request.stub_and_verifier = data_blob_const(in.data(), in.size());
		DATA_BLOB b;
		ASSERT_TRUE(
		        NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem_, DCERPC_PKT_REQUEST, 3, 0, call_id_, &q, &b)));
		pcap_.add(true, str(b));
		union dcerpc_payload p = {};
		p.response.alloc_hint = (uint32_t)out.size();
		p.response.stub_and_verifier = data_blob_const(out.data(), out.size());
		ASSERT_TRUE(
		        NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem_, DCERPC_PKT_RESPONSE, 3, 0, call_id_, &p, &b)));
		pcap_.add(false, str(b));
	}

	std::string dissect()
	{
		korvi::test::temp_dir dir("dnsserver-tshark");
		std::string path = dir.file("dnsserver.pcap");
		EXPECT_TRUE(pcap_.write(path));
		return korvi::test::command_output("tshark -r " + path + " -d tcp.port==3344,dcerpc -V 2>&1");
	}

private:
	HPOOL_CTX *mem_;
	korvi::test::pcap_writer pcap_;
	uint32_t call_id_ = 1;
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
