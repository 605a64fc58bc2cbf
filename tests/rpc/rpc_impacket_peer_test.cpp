// Packet records both ways against impacket's rpcrt and epm: what this
// system writes impacket reads with the same fields, and what impacket
// writes this system reads.
#include "common/command.h"
#include "common/hex.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <korvi/gen/ndr_epmapper.h>
#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include <map>
#include <sstream>
#include <string>

namespace {

using korvi::test::hex;

// Each direction goes through the helper script impacket_records.py, which prints text that the
// tests compare or decode. The first test encodes four records, writes them as lines of a kind and
// its hex, and compares the script's reading of them with one expected string. The second asks the
// script for records in the same line form, decodes them with the pull functions and checks single
// fields. Both take their protocol memory from a pool that is freed at the end.
TEST(RpcImpacket, OurRecordsReadByImpacket)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	std::string lines;
	struct ndr_syntax_id transfer = ndr_transfer_syntax_ndr;
	struct dcerpc_ctx_list ctx = {};
	ctx.num_transfer_syntaxes = 1;
	ctx.abstract_syntax = ndr_table_rpcecho.syntax_id;
	ctx.transfer_syntaxes = &transfer;
	union dcerpc_payload u = {};
	u.bind.max_xmit_frag = 4280;
	u.bind.max_recv_frag = 4280;
	u.bind.num_contexts = 1;
	u.bind.ctx_list = &ctx;
	DATA_BLOB blob;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND, 3, 0, 9, &u, &blob)));
	lines += "bind " + hex(blob.data, blob.length) + "\n";

	struct dcerpc_ack_ctx ack_ctx = {};
	ack_ctx.syntax = transfer;
	union dcerpc_payload a = {};
	a.bind_ack.max_xmit_frag = 5840;
	a.bind_ack.max_recv_frag = 5840;
	a.bind_ack.assoc_group_id = 0x1234;
	a.bind_ack.secondary_address = "\\PIPE\\rpcecho";
	a.bind_ack.num_results = 1;
	a.bind_ack.ctx_list = &ack_ctx;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND_ACK, 3, 0, 9, &a, &blob)));
	lines += "bind_ack " + hex(blob.data, blob.length) + "\n";

	// With no credentials in the blob, the record is just the fixed auth fields, and those are
	// what the script prints back.
	DATA_BLOB empty = data_blob_null;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_push_dcerpc_auth(mem, DCERPC_AUTH_TYPE_SPNEGO, DCERPC_AUTH_LEVEL_INTEGRITY,
	                                                    12, 1, &empty, &blob)));
	lines += "auth " + hex(blob.data, blob.length) + "\n";

	struct dcerpc_binding *b = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_parse_binding(mem, "ncacn_ip_tcp:192.0.2.1[135]", &b)));
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_set_abstract_syntax(b, &ndr_table_epmapper.syntax_id)));
	struct epm_tower tower = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_build_tower(mem, b, &tower)));
	struct ndr_push *push = ndr_push_init_ctx(mem);
	// 83 is not a multiple of four, so alignment padding would move the end offset checked below.
	push->flags |= NDR_FLAG_NOALIGN;
	struct epm_twr_t twr = {};
	twr.tower = tower;
	ASSERT_EQ(ndr_push_epm_twr_t(push, NDR_SCALARS | NDR_BUFFERS, &twr), NDR_ERR_SUCCESS);
	ASSERT_EQ(push->offset, 83u);
	// The first 8 bytes are two 32-bit counts, which are left out because the script reads the
	// bare tower. Its 75 bytes are 2 for the floor count, 25 for each of the two syntax floors, 7
	// for the RPC floor, 7 for TCP and 9 for IP.
	lines += "tower " + hex(push->data + 8, 75) + "\n";

	korvi::test::temp_dir dir("rpc-impacket");
	std::string path = dir.write("records", lines);
	std::string out = korvi::test::python_output("tests/rpc/impacket_records.py", "read " + path);
	// The bind's 72 bytes are a 16-byte header, 12 bytes of sizes, group and context count, and 44
	// for one context with one transfer syntax. The group 0x1234 prints as 4660.
	EXPECT_EQ(out, "bind type=11 call_id=9 frag=72 max_tfrag=4280 ctx_num=1 "
	               "abstract=60a15ec5-4de8-11d7-a637-005056a20182\n"
	               "bind_ack max_tfrag=5840 assoc=4660 secondary=\\PIPE\\rpcecho result=0\n"
	               "auth type=9 level=5 pad=12 ctx=1\n"
	               "tower floors=5 port=135 ip=192.0.2.1 iface=e1af8308-5d1f-11c9-91a4-08002b14a0fa\n");
	hpool_free(mem);
}

TEST(RpcImpacket, ImpacketRecordsReadByUs)
{
	std::map<std::string, std::vector<uint8_t>> rec;
	std::istringstream in(korvi::test::python_output("tests/rpc/impacket_records.py", "write"));
	std::string kind, data;
	while (in >> kind >> data) {
		rec[kind] = korvi::test::unhex(data);
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	// The blobs point into the map's vectors, so rec has to stay unchanged while they are read. A
	// kind the script did not print would give an empty blob here.
	DATA_BLOB blob = {rec["bind"].data(), rec["bind"].size()};
	struct ncacn_packet pkt = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_pull_ncacn_packet(mem, &blob, &pkt)));
	EXPECT_EQ(pkt.ptype, DCERPC_PKT_BIND);
	EXPECT_EQ(pkt.call_id, 7u);
	EXPECT_EQ(pkt.u.bind.max_xmit_frag, 5840);
	ASSERT_EQ(pkt.u.bind.num_contexts, 1);
	EXPECT_TRUE(ndr_syntax_id_equal(&pkt.u.bind.ctx_list[0].abstract_syntax, &ndr_table_rpcecho.syntax_id));

	DATA_BLOB ab = {rec["auth"].data(), rec["auth"].size()};
	struct dcerpc_auth auth = {};
	ASSERT_EQ(ndr_pull_struct_blob(&ab, mem, &auth, (ndr_pull_flags_fn_t)ndr_pull_dcerpc_auth), NDR_ERR_SUCCESS);
	EXPECT_EQ(auth.auth_type, DCERPC_AUTH_TYPE_NTLMSSP);
	EXPECT_EQ(auth.auth_level, DCERPC_AUTH_LEVEL_PRIVACY);
	EXPECT_EQ(auth.auth_pad_length, 4);
	// 79231 does not fit in 16 bits, so this also covers the upper half of the field.
	EXPECT_EQ(auth.auth_context_id, 79231u);

	// The script writes the bare tower, while the pull function expects the length twice in front
	// of it, as the push in the other test produced. A tower of 75 bytes would become a buffer of
	// 83.
	std::vector<uint8_t> &t = rec["tower"];
	std::vector<uint8_t> counted(8);
	uint32_t n = (uint32_t)t.size();
	memcpy(counted.data(), &n, 4);
	memcpy(counted.data() + 4, &n, 4);
	counted.insert(counted.end(), t.begin(), t.end());
	DATA_BLOB tb = {counted.data(), counted.size()};
	struct epm_twr_t twr = {};
	ASSERT_EQ(ndr_pull_struct_blob_all(&tb, mem, &twr, (ndr_pull_flags_fn_t)ndr_pull_epm_twr_t), NDR_ERR_SUCCESS);
	struct dcerpc_binding *b = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_from_tower(mem, &twr.tower, &b)));
	// Address, port and interface all come out of the tower's floors; the number after the slash
	// is the interface version.
	EXPECT_STREQ(dcerpc_binding_string(mem, b),
	             "ncacn_ip_tcp:10.9.8.7[49666,abstract_syntax=e1af8308-5d1f-11c9-91a4-08002b14a0fa/0x00000003]");
	hpool_free(mem);
}

} // namespace
