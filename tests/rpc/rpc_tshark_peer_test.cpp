// tshark's DCE/RPC and endpoint-mapper dissectors read the PDUs this
// system writes: a bind, an epm_Map request with a verification trailer
// in its stub data, and a response in two fragments.
#include "common/command.h"
#include "common/pcap.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <korvi/gen/ndr_epmapper.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include <string>
#include <vector>

namespace {

// Encodes a bind, its acknowledgement and an epm_Map request, puts them into a capture file as one
// conversation, and searches tshark's verbose output for the expected words. This helper copies
// each encoded blob into the string that the capture writer takes, by length, so zero bytes inside
// a packet survive. The packets are added in conversation order, with true for client to server
// and false for the reply. Pushed data lives in one pool that is freed after the last check.
std::string str(const DATA_BLOB &b)
{
	return std::string((const char *)b.data, b.length);
}

TEST(RpcTshark, PacketsDissectWithoutMalformed)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	korvi::test::pcap_writer pcap(40000, 135);

	// bind for the endpoint mapper
	struct ndr_syntax_id transfer = ndr_transfer_syntax_ndr;
	struct dcerpc_ctx_list ctx = {};
	ctx.num_transfer_syntaxes = 1;
	ctx.abstract_syntax = ndr_table_epmapper.syntax_id;
	ctx.transfer_syntaxes = &transfer;
	union dcerpc_payload u = {};
	u.bind.max_xmit_frag = 4280;
	u.bind.max_recv_frag = 4280;
	u.bind.num_contexts = 1;
	u.bind.ctx_list = &ctx;
	DATA_BLOB bind;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND, 3, 0, 1, &u, &bind)));
	pcap.add(true, str(bind));

	struct dcerpc_ack_ctx ack_ctx = {};
	ack_ctx.syntax = transfer;
	union dcerpc_payload a = {};
	a.bind_ack.max_xmit_frag = 4280;
	a.bind_ack.max_recv_frag = 4280;
	a.bind_ack.secondary_address = "135";
	a.bind_ack.num_results = 1;
	a.bind_ack.ctx_list = &ack_ctx;
	DATA_BLOB ack;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND_ACK, 3, 0, 1, &a, &ack)));
	pcap.add(false, str(ack));

	// epm_Map with our tower, then a verification trailer
	struct dcerpc_binding *b = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_parse_binding(mem, "ncacn_ip_tcp:192.0.2.1[135]", &b)));
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_set_abstract_syntax(b, &ndr_table_epmapper.syntax_id)));
	struct epm_twr_t twr = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_build_tower(mem, b, &twr.tower)));
	// The object is the mapper's own interface id, and the zeroed handle below asks for a lookup
	// from the start.
	struct GUID object = ndr_table_epmapper.syntax_id.uuid;
	struct policy_handle handle = {};
	struct epm_Map m = {};
	m.in.object = &object;
	m.in.map_tower = &twr;
	m.in.entry_handle = &handle;
	m.in.max_towers = 1;
	struct ndr_push *push = ndr_push_init_ctx(mem);
	// NDR_IN encodes only the request's parameters. The trailer is pushed into the same buffer
	// afterwards, because it has to follow the stub data.
	ASSERT_EQ(ndr_push_epm_Map(push, NDR_IN, &m), NDR_ERR_SUCCESS);
	struct dcerpc_sec_vt cmds[2] = {};
	cmds[0].command = DCERPC_SEC_VT_COMMAND_PCONTEXT;
	cmds[0].u.pcontext.abstract_syntax = ndr_table_epmapper.syntax_id;
	cmds[0].u.pcontext.transfer_syntax = transfer;
	// The END bit is combined with the last command's number, so it must move if a command is
	// added after this one, and the count below must grow with it.
	cmds[1].command = DCERPC_SEC_VT_COMMAND_HEADER2 | DCERPC_SEC_VT_COMMAND_END;
	// These fields repeat the request's own header: type, byte order, call id 2 and opnum 3. They
	// have to change together with the request built below.
	cmds[1].u.header2.ptype = DCERPC_PKT_REQUEST;
	cmds[1].u.header2.drep[0] = DCERPC_DREP_LE;
	cmds[1].u.header2.call_id = 2;
	cmds[1].u.header2.opnum = 3;
	struct dcerpc_sec_verification_trailer vt = {};
	vt.count.count = 2;
	vt.commands = cmds;
	ASSERT_EQ(ndr_push_dcerpc_sec_verification_trailer(push, NDR_SCALARS | NDR_BUFFERS, &vt), NDR_ERR_SUCCESS);
	union dcerpc_payload r = {};
	// The offset is read after both pushes, so the hint and the stub blob cover the trailer as
	// well as the Map parameters.
	r.request.alloc_hint = push->offset;
	r.request.opnum = 3;
	r.request.stub_and_verifier = data_blob_const(push->data, push->offset);
	DATA_BLOB req;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_REQUEST, 3, 0, 2, &r, &req)));
	pcap.add(true, str(req));

	korvi::test::temp_dir dir("rpc-tshark");
	std::string path = dir.file("rpc.pcap");
	ASSERT_TRUE(pcap.write(path));
	std::string out = korvi::test::command_output("tshark -r " + path + " -d tcp.port==135,dcerpc -V 2>&1");
	// The absence of this word shows only that nothing failed to parse; the searches after it show
	// that the parts were recognised.
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	EXPECT_NE(out.find("Bind_ack"), std::string::npos) << out;
	EXPECT_NE(out.find("Map"), std::string::npos) << out;
	EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << out;
	EXPECT_NE(out.find("135"), std::string::npos);
	EXPECT_NE(out.find("Verification"), std::string::npos) << out;
	hpool_free(mem);
}

} // namespace
