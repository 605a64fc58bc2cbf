// tshark's DFS-R dissector reads the requests and answers we push for the
// connection, update, version-vector, poll and file-transfer calls.
#include "ndr_frstrans/frstrans_util.h"

#include "common/dcerpc_capture.h"

using namespace frstrans_test;

namespace {

TEST(FrstransTshark, CallsDissectWithoutMalformed)
{
	Mem mem;
	HPOOL_CTX *m = mem.ctx;
	korvi::test::DcerpcCapture cap(m, &ndr_table_frstrans, 5722);
	struct GUID g = example_guid();

	struct frstrans_CheckConnectivity cc = {};
	cc.in.replica_set_guid = cc.in.connection_guid = g;
	cap.call(0, &cc);
	enum frstrans_ProtocolVersion up = FRSTRANS_PROTOCOL_VERSION_LONGHORN_SERVER;
	uint32_t flags = FRSTRANS_TRANSPORT_SUPPORTS_RDC_SIMILARITY;
	struct frstrans_EstablishConnection ec = {};
	ec.in.replica_set_guid = ec.in.connection_guid = g;
	ec.in.downstream_protocol_version = FRSTRANS_PROTOCOL_VERSION_W2K3R2;
	ec.out.upstream_protocol_version = &up;
	ec.out.upstream_flags = &flags;
	cap.call(1, &ec);
	struct frstrans_EstablishSession es = {};
	es.in.connection_guid = es.in.content_set_guid = g;
	cap.call(2, &es);

	struct frstrans_VersionVector vv = {g, 1, 99};
	std::string n = name_of(10);
	struct frstrans_Update ups[2] = {update("replicated-file.txt"), update(n.c_str())};
	uint32_t count = 2;
	enum frstrans_UpdateStatus st = FRSTRANS_UPDATE_STATUS_MORE;
	uint64_t gv = 77;
	struct frstrans_RequestUpdates ru = {};
	ru.in.connection_guid = ru.in.content_set_guid = g;
	ru.in.credits_available = 2;
	ru.in.update_request_type = FRSTRANS_UPDATE_REQUEST_ALL;
	ru.in.version_vector_diff_count = 1;
	ru.in.version_vector_diff = &vv;
	ru.out.frs_update = ups;
	ru.out.update_count = &count;
	ru.out.update_status = &st;
	ru.out.gvsn_db_guid = &g;
	ru.out.gvsn_version = &gv;
	cap.call(3, &ru);

	struct frstrans_RequestVersionVector rv = {};
	rv.in.sequence_number = 4;
	rv.in.connection_guid = rv.in.content_set_guid = g;
	rv.in.change_type = FRSTRANS_VERSION_CHANGE_ALL;
	rv.in.vv_generation = 12;
	cap.call(4, &rv);
	struct frstrans_EpoqueVector ev = {g, 2026, 12, 1, 28, 3, 4, 5, 6};
	struct frstrans_AsyncResponseContext ctx = {4, WERR_OK, {12, 1, &vv, 1, &ev}};
	struct frstrans_AsyncPoll ap = {};
	ap.in.connection_guid = g;
	ap.out.response = &ctx;
	cap.call(5, &ap);

	struct policy_handle h = {};
	h.handle_type = 0x11111111;
	struct frstrans_RdcClose rc = {};
	rc.in.server_context = rc.out.server_context = &h;
	cap.call(12, &rc);

	enum frstrans_RequestedStagingPolicy pol = FRSTRANS_STAGING_POLICY_SERVER_DEFAULTY;
	struct frstrans_RdcParameters ps[1] = {};
	ps[0].rdc_chunker_algorithm = FRSTRANS_RDC_FILTER_MAX;
	ps[0].u.filter_max = {128, 48};
	struct frstrans_RdcFileInfo fi = {
	        10, 20, FRSTRANS_RDC_VERSION, FRSTRANS_RDC_VERSION_COMPATIBLE, 1, FRSTRANS_RDC_UNCOMPRESSED, ps};
	struct frstrans_RdcFileInfo *pfi = &fi;
	uint8_t data[4] = {1, 2, 3, 4};
	uint32_t size_read = 4, eof = 1;
	struct frstrans_InitializeFileTransferAsync it = {};
	it.in.connection_guid = g;
	it.in.frs_update = it.out.frs_update = &ups[0];
	it.in.staging_policy = it.out.staging_policy = &pol;
	it.in.buffer_size = 4;
	it.out.server_context = &h;
	it.out.rdc_file_info = &pfi;
	it.out.data_buffer = data;
	it.out.size_read = &size_read;
	it.out.is_end_of_file = &eof;
	cap.call(13, &it);

	std::string out = cap.dissect();
	ASSERT_NE(out.find("FRSTRANS"), std::string::npos) << out;
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want : {"replicated-file.txt", "RequestUpdates", "InitializeFileTransferAsync", "AsyncPoll"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}

} // namespace
