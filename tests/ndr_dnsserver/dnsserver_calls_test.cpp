// The ten DNS server management calls and ndr_table_dnsserver.
#include "ndr_dnsserver/dnsserver_util.h"

#include "common/alloc_fail.h"
#include "ndr/typed_fn.h"

#include <cstring>

using namespace dnssrv_test;

namespace {

template <auto F, typename T>
std::string call_hex(HPOOL_CTX *mem, const T *r, int flags, enum ndr_err_code *err = nullptr)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	enum ndr_err_code e = F(ndr, flags, r);
	if (err != nullptr) {
		*err = e;
	}
	return e == NDR_ERR_SUCCESS ? hex(ndr->data, ndr->offset) : std::string();
}

template <auto F, typename T>
enum ndr_err_code call_pull(HPOOL_CTX *mem, const std::string &h, T *r, int flags, uint32_t ndr_flags = 0)
{
	return F(pull_over(mem, unhex(h), ndr_flags), flags, r);
}

TEST(DnssrvCalls, RequestsOnTheWire)
{
	Mem m;
	struct DnssrvOperation2 op;
	memset(&op, 0, sizeof(op));
	op.in.dwClientVersion = DNS_CLIENT_VERSION_DOTNET;
	op.in.dwSettingFlags = 0;
	op.in.pwszServerName = "s";
	op.in.pszZone = nullptr;
	op.in.dwContext = 0;
	op.in.pszOperation = "";
	op.in.dwTypeId = DNSSRV_TYPEID_DWORD;
	op.in.pData.Dword = 5;
	EXPECT_EQ((call_hex<ndr_push_DnssrvOperation2>(m.ctx, &op, NDR_IN)), "00000600"
	                                                                     "00000000"
	                                                                     "00000200"
	                                                                     "02000000"
	                                                                     "00000000"
	                                                                     "02000000"
	                                                                     "73000000"
	                                                                     "00000000"
	                                                                     "00000000"
	                                                                     "04000200"
	                                                                     "01000000"
	                                                                     "00000000"
	                                                                     "01000000"
	                                                                     "00"
	                                                                     "000000"
	                                                                     "01000000"
	                                                                     "01000000"
	                                                                     "05000000");
	struct DnssrvOperation2 back;
	memset(&back, 0, sizeof(back));
	back.out.result = WERR_ACCESS_DENIED;
	std::string req = call_hex<ndr_push_DnssrvOperation2>(m.ctx, &op, NDR_IN);
	ASSERT_EQ(call_pull<ndr_pull_DnssrvOperation2>(m.ctx, req, &back, NDR_IN), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.in.pwszServerName, "s");
	EXPECT_EQ(back.in.pszZone, nullptr);
	EXPECT_STREQ(back.in.pszOperation, "");
	EXPECT_EQ(back.in.pData.Dword, 5u);
	// a call whose out half is the result alone keeps it on an in-pull
	EXPECT_TRUE(W_ERROR_EQUAL(back.out.result, WERR_ACCESS_DENIED));

	// the unique node name may be NULL; the [ref] one of the second form not
	struct DnssrvUpdateRecord u;
	memset(&u, 0, sizeof(u));
	EXPECT_EQ((call_hex<ndr_push_DnssrvUpdateRecord>(m.ctx, &u, NDR_IN)), zeros(20));
	struct DnssrvUpdateRecord2 u2;
	memset(&u2, 0, sizeof(u2));
	enum ndr_err_code err;
	LogCapture log;
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	EXPECT_EQ(ndr_push_DnssrvUpdateRecord2(p, NDR_IN, &u2), NDR_ERR_INVALID_POINTER);
	EXPECT_EQ(p->offset, 0u);
	EXPECT_TRUE(log.has("NULL [ref] pointer"));
	u2.in.pszNodeName = "n";
	struct DNS_RPC_RECORD_BUF add;
	memset(&add, 0, sizeof(add));
	add.rec.wType = DNS_TYPE_A;
	add.rec.data.ipv4 = "10.1.2.3";
	u2.in.pAddRecord = &add;
	EXPECT_EQ((call_hex<ndr_push_DnssrvUpdateRecord2>(m.ctx, &u2, NDR_IN, &err)),
	          "00000000"
	          "00000000"
	          "00000000"
	          "00000000"
	          "02000000"
	          "00000000"
	          "02000000"
	          "6e00"
	          "0000"
	          "00000200"
	          "04000000"
	          "04000100"
	          "0000000000000000000000000000000000000000"
	          "0a010203"
	          "00000000");

	// flags: none does nothing, an unknown bit is refused both ways
	EXPECT_EQ((call_hex<ndr_push_DnssrvOperation2>(m.ctx, &op, 0)), "");
	call_hex<ndr_push_DnssrvOperation2>(m.ctx, &op, 0x80, &err);
	EXPECT_EQ(err, NDR_ERR_FLAGS);
	EXPECT_EQ(call_pull<ndr_pull_DnssrvOperation2>(m.ctx, req, &back, 0x80), NDR_ERR_FLAGS);
	EXPECT_TRUE(log.has("Invalid fn push flags 0x80"));
	EXPECT_TRUE(log.has("Invalid fn pull flags 0x80"));
}

TEST(DnssrvCalls, QueryOutHalf)
{
	Mem m;
	struct DnssrvQuery q;
	memset(&q, 0x55, sizeof(q));
	q.in.pwszServerName = nullptr;
	q.in.pszZone = nullptr;
	q.in.pszOperation = nullptr;
	std::string req = call_hex<ndr_push_DnssrvQuery>(m.ctx, &q, NDR_IN);
	EXPECT_EQ(req, zeros(12));
	// the in-pull clears the out half and gives the [ref] outs storage
	ASSERT_EQ(call_pull<ndr_pull_DnssrvQuery>(m.ctx, req, &q, NDR_IN), NDR_ERR_SUCCESS);
	ASSERT_NE(q.out.pdwTypeId, nullptr);
	ASSERT_NE(q.out.ppData, nullptr);
	EXPECT_EQ(*q.out.pdwTypeId, 0);
	EXPECT_EQ(q.out.ppData->Null, nullptr);
	EXPECT_TRUE(W_ERROR_IS_OK(q.out.result));

	*q.out.pdwTypeId = DNSSRV_TYPEID_LPSTR;
	q.out.ppData->String = "ab";
	q.out.result = WERR_OK;
	std::string reply = call_hex<ndr_push_DnssrvQuery>(m.ctx, &q, NDR_OUT);
	EXPECT_EQ(reply, "02000000"
	                 "02000000"
	                 "00000200"
	                 "03000000"
	                 "00000000"
	                 "03000000"
	                 "61620000"
	                 "00000000");

	// without REF_ALLOC the reply fills the storage the in-pull gave
	enum DNS_RPC_TYPEID *kept = q.out.pdwTypeId;
	ASSERT_EQ(call_pull<ndr_pull_DnssrvQuery>(m.ctx, reply, &q, NDR_OUT), NDR_ERR_SUCCESS);
	EXPECT_EQ(q.out.pdwTypeId, kept);
	EXPECT_STREQ(q.out.ppData->String, "ab");
	ASSERT_EQ(call_pull<ndr_pull_DnssrvQuery>(m.ctx, reply, &q, NDR_OUT, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	EXPECT_NE(q.out.pdwTypeId, kept);

	// a reply whose union copy of the type id differs
	EXPECT_EQ(call_pull<ndr_pull_DnssrvQuery>(m.ctx,
	                                          "02000000"
	                                          "01000000"
	                                          "05000000"
	                                          "00000000",
	                                          &q, NDR_OUT),
	          NDR_ERR_BAD_SWITCH);

	q.out.ppData = nullptr;
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	EXPECT_EQ(ndr_push_DnssrvQuery(p, NDR_OUT, &q), NDR_ERR_INVALID_POINTER);
	EXPECT_EQ(p->offset, 0u);
}

// A printer out of memory for a union's level still prints the member the
// level names: read as level 0, the DWORD would be followed as a pointer.
TEST(DnssrvCalls, PrintUnderAllocationFailureKeepsTheUnionLevel)
{
	enum DNS_RPC_TYPEID type = DNSSRV_TYPEID_DWORD;
	union DNSSRV_RPC_UNION data;
	memset(&data, 0x55, sizeof(data));
	data.Dword = 5;
	struct DnssrvQuery q = {};
	q.out.pdwTypeId = &type;
	q.out.ppData = &data;
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		char *t = ndr_print_function_string(mem, ndr_table_dnsserver.calls[NDR_DNSSRVQUERY].ndr_print, "q",
		                                    NDR_OUT, &q);
		return t != nullptr;
	});
}

TEST(DnssrvCalls, EnumRecordsReply)
{
	Mem m;
	struct DNS_RPC_RECORDS node;
	memset(&node, 0, sizeof(node));
	node.dnsNodeName.str = "";
	struct DNS_RPC_RECORDS_ARRAY one = {1, &node}, none = {0, nullptr};
	// 32 bytes: the node (13), then zeros that pull back as a second node
	const std::string node_wire = "20000000"
	                              "00000200"
	                              "20000000"
	                              "10000000000000000000000000" +
	                              zeros(19) + "00000000";
	struct Case {
		const char *what;
		struct DNS_RPC_RECORDS_ARRAY *list;
		uint32_t length;
		const char *wire;
		enum ndr_err_code err;
	} cases[] = {
	        {"no list", nullptr, 7,
	         "07000000"
	         "00000000"
	         "00000000",
	         NDR_ERR_SUCCESS},
	        {"empty list", &none, 0,
	         "00000000"
	         "00000200"
	         "00000000"
	         "00000000",
	         NDR_ERR_SUCCESS},
	        {"one node padded", &one, 32, node_wire.c_str(), NDR_ERR_SUCCESS},
	        {"longer than the length", &one, 12, "", NDR_ERR_SUBCONTEXT},
	};
	for (const Case &c : cases) {
		struct DnssrvEnumRecords r;
		memset(&r, 0, sizeof(r));
		uint32_t len = c.length;
		struct DNS_RPC_RECORDS_ARRAY *list = c.list;
		r.out.pdwBufferLength = &len;
		r.out.pBuffer = &list;
		enum ndr_err_code err;
		EXPECT_EQ((call_hex<ndr_push_DnssrvEnumRecords>(m.ctx, &r, NDR_OUT, &err)), c.wire) << c.what;
		EXPECT_EQ(err, c.err) << c.what;
		if (c.err != NDR_ERR_SUCCESS) {
			continue;
		}
		struct DnssrvEnumRecords back;
		memset(&back, 0, sizeof(back));
		ASSERT_EQ(call_pull<ndr_pull_DnssrvEnumRecords>(m.ctx, c.wire, &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
		          NDR_ERR_SUCCESS)
		        << c.what;
		EXPECT_EQ(*back.out.pdwBufferLength, c.length) << c.what;
		if (c.list == nullptr) {
			EXPECT_EQ(*back.out.pBuffer, nullptr);
		} else {
			// the zero padding of the 32 bytes is one more empty node
			EXPECT_EQ((*back.out.pBuffer)->count, c.length ? 2u : 0u) << c.what;
		}
	}
	// the header must equal the length just read
	struct DnssrvEnumRecords back;
	memset(&back, 0, sizeof(back));
	LogCapture log;
	EXPECT_EQ(call_pull<ndr_pull_DnssrvEnumRecords>(m.ctx,
	                                                "10000000"
	                                                "00000200"
	                                                "14000000" +
	                                                        zeros(20) + "00000000",
	                                                &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUBCONTEXT);

	// the print of a reply without a list
	uint32_t len = 0;
	struct DNS_RPC_RECORDS_ARRAY *list = nullptr;
	back.out.pdwBufferLength = &len;
	back.out.pBuffer = &list;
	char *t = ndr_print_function_string(m.ctx, ndr_table_dnsserver.calls[NDR_DNSSRVENUMRECORDS].ndr_print, "r",
	                                    NDR_OUT, &back);
	ASSERT_NE(t, nullptr);
	EXPECT_NE(strstr(t, "pBuffer                  : *\n"), nullptr) << t;
	EXPECT_NE(strstr(t, "pBuffer                  : NULL\n"), nullptr) << t;
}

TEST(DnssrvCalls, InterfaceTable)
{
	const struct ndr_interface_table *t = &ndr_table_dnsserver;
	EXPECT_STREQ(t->name, "dnsserver");
	EXPECT_STREQ(t->helpstring, "DNS Management Server");
	EXPECT_EQ(t->syntax_id.if_version, 5u);
	struct ndr_push *p = ndr_push_init_ctx(nullptr);
	ASSERT_EQ(ndr_push_GUID(p, NDR_SCALARS, &t->syntax_id.uuid), NDR_ERR_SUCCESS);
	EXPECT_EQ(hex(p->data, p->offset), "a4c2ab504d57b3409d66ee4fd5fba076");
	hpool_free(p);
	ASSERT_EQ(t->num_calls, 10u);
	const char *names[] = {
	        "DnssrvOperation",    "DnssrvQuery",        "DnssrvComplexOperation", "DnssrvEnumRecords",
	        "DnssrvUpdateRecord", "DnssrvOperation2",   "DnssrvQuery2",           "DnssrvComplexOperation2",
	        "DnssrvEnumRecords2", "DnssrvUpdateRecord2"};
	for (uint32_t i = 0; i < 10; i++) {
		EXPECT_STREQ(t->calls[i].name, names[i]);
		EXPECT_NE(t->calls[i].ndr_push, nullptr);
		EXPECT_EQ(t->calls[i].in_pipes.num_pipes, 0u);
	}
	EXPECT_EQ(t->calls[10].name, nullptr);
	ASSERT_EQ(t->endpoints->count, 2u);
	EXPECT_STREQ(t->endpoints->names[0], "ncacn_ip_tcp:");
	EXPECT_STREQ(t->endpoints->names[1], "ncacn_np:[\\pipe\\dnsserver]");
	EXPECT_STREQ(t->authservices->names[0], "host");

	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	EXPECT_EQ(ndr_table_by_name("dnsserver"), t);
	EXPECT_EQ(ndr_table_by_syntax(&t->syntax_id), t);
	struct ndr_interface_table copy = *t;
	copy.syntax_id.if_version = 6;
	EXPECT_FALSE(NT_STATUS_IS_OK(ndr_table_register(&copy)));
}

} // namespace

namespace {

TEST(DnssrvCalls, PrintLayout)
{
	Mem m;
	enum DNS_RPC_TYPEID tid = DNSSRV_TYPEID_DWORD;
	union DNSSRV_RPC_UNION data;
	data.Dword = 9;
	struct DnssrvQuery2 q;
	memset(&q, 0, sizeof(q));
	q.in.dwClientVersion = DNS_CLIENT_VERSION_DOTNET;
	q.in.pszOperation = "ServerInfo";
	q.out.pdwTypeId = &tid;
	q.out.ppData = &data;
	char *t = ndr_print_function_string(m.ctx, ndr_table_dnsserver.calls[NDR_DNSSRVQUERY2].ndr_print, "q",
	                                    NDR_IN | NDR_OUT, &q);
	ASSERT_NE(t, nullptr);
	EXPECT_STREQ(t, "    q: struct DnssrvQuery2\n"
	                "        in: struct DnssrvQuery2\n"
	                "            dwClientVersion          : DNS_CLIENT_VERSION_DOTNET (393216)\n"
	                "            dwSettingFlags           : 0x00000000 (0)\n"
	                "            pwszServerName           : NULL\n"
	                "            pszZone                  : NULL\n"
	                "            pszOperation             : *\n"
	                "                pszOperation             : 'ServerInfo'\n"
	                "        out: struct DnssrvQuery2\n"
	                "            pdwTypeId                : *\n"
	                "                pdwTypeId                : DNSSRV_TYPEID_DWORD (1)\n"
	                "            ppData                   : *\n"
	                "                ppData                   : union DNSSRV_RPC_UNION(case 1)\n"
	                "                Dword                    : 0x00000009 (9)\n"
	                "            result                   : WERR_OK\n");

	// a record of a type without an arm prints a bad-level line
	struct DNS_RPC_RECORD r;
	memset(&r, 0, sizeof(r));
	r.wType = DNS_TYPE_WKS;
	t = ndr_print_struct_string(m.ctx, korvi::ndr::print_fn<ndr_print_DNS_RPC_RECORD>, "r", &r);
	ASSERT_NE(t, nullptr);
	EXPECT_NE(strstr(t, "data                     : union DNS_RPC_DATA(case 11)\n        UNKNOWN LEVEL 11\n"),
	          nullptr)
	        << t;
}

} // namespace
