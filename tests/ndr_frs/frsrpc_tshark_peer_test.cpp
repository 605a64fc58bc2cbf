// tshark's replication-protocol dissector reads the packets and promotion
// calls we push, chunk by chunk.
#include "ndr_fs/ndr_fs_util.h"

#include "common/dcerpc_capture.h"

#include <korvi/gen/ndr_frsrpc.h>

using namespace ndrfs_test;

namespace {

// Three calls go into one capture: a packet of five chunks, a promotion request with its reply,
// and an empty call. tshark's text must name the protocol, show nothing malformed and contain the
// strings placed in the records. The string search matters because a dissector could skip a chunk
// without complaint.
TEST(FrsrpcTshark, PacketsAndPromotionCallsDissect)
{
	Mem mem;
	korvi::test::DcerpcCapture cap(mem.ctx, &ndr_table_frsrpc, 3346);
	struct GUID g = example_guid();

	struct frsrpc_CommPktChunk chunks[5] = {};
	chunks[0].type = FRSRPC_COMM_PKT_CHUNK_BOP;
	chunks[1].type = FRSRPC_COMM_PKT_CHUNK_COMMAND;
	chunks[1].data.command = FRSRPC_COMMAND_REMOTE_CO;
	chunks[2].type = FRSRPC_COMM_PKT_CHUNK_TO;
	chunks[2].data.to.guid = g;
	chunks[2].data.to.name = "partner-to";
	chunks[3].type = FRSRPC_COMM_PKT_CHUNK_REMOTE_CO;
	chunks[3].data.remote_co.file_name = "replicated.txt";
	chunks[3].data.remote_co.file_guid = g;
	chunks[4].type = FRSRPC_COMM_PKT_CHUNK_EOP;
	// The count must match the array. The packet's own lengths stay zero in the record because
	// push computes them.
	struct frsrpc_CommPktChunkCtr list = {5, chunks};
	struct frsrpc_FrsSendCommPkt p = {};
	p.in.req.minor = FRSRPC_COMM_PKT_MINOR_8;
	p.in.req.ctr = &list;
	cap.call(0, &p);

	struct frsrpc_FrsStartPromotionParent s = {};
	s.in.parent_account = "parent-account";
	s.in.replica_set_name = "replica-set";
	s.in.partner_name = "partner.korvi.test";
	s.in.connection_guid = &g;
	s.out.parent_guid = &g;
	cap.call(2, &s);
	cap.call(3, hpool_zero_size(mem.ctx, ndr_table_frsrpc.calls[3].struct_size));

	std::string out = cap.dissect();
	ASSERT_NE(out.find("FRSRPC"), std::string::npos) << out;
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	// The first two strings come from chunks inside the packet, the other three from the promotion
	// request.
	for (const char *want :
	     {"partner-to", "replicated.txt", "parent-account", "replica-set", "partner.korvi.test"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}

} // namespace
