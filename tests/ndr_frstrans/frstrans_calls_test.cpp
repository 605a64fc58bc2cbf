// The 17 DFS-R transport calls through their table rows: the table and its
// pipe descriptors, the request and answer layouts, the range limits, what
// the pull of a request prepares, the placeholders and allocation failures.
#include "ndr_frstrans/frstrans_util.h"

using namespace frstrans_test;

namespace {

TEST(FrstransCalls, TableAndPipes)
{
	const struct ndr_interface_table *t = &ndr_table_frstrans;
	EXPECT_STREQ(t->name, "frstrans");
	EXPECT_STREQ(t->helpstring, "File Replication Service DFS-R");
	ASSERT_EQ(t->num_calls, 17u);
	EXPECT_EQ(t->syntax_id.if_version, 1u);
	struct GUID g;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("897e2e5f-93f3-4376-9c9c-fd2277495c27", &g)));
	EXPECT_TRUE(GUID_equal(&g, &t->syntax_id.uuid));
	ASSERT_EQ(t->endpoints->count, 2u);
	EXPECT_STREQ(t->endpoints->names[0], "ncacn_ip_tcp:");
	EXPECT_STREQ(t->authservices->names[0], "host");
	EXPECT_EQ(ndr_table_by_name("frstrans"), t);
	EXPECT_STREQ(t->calls[14].name, "FRSTRANS_OPNUM_0E_NOT_USED_ON_THE_WIRE");
	EXPECT_STREQ(t->calls[13].name, "frstrans_InitializeFileTransferAsync");
	EXPECT_EQ(t->calls[17].name, nullptr);
	for (uint32_t op = 0; op < 17; op++) {
		EXPECT_EQ(t->calls[op].in_pipes.num_pipes, 0u);
		EXPECT_EQ(t->calls[op].out_pipes.num_pipes, op == 15 || op == 16 ? 1u : 0u) << op;
	}
	for (uint32_t op : {15u, 16u}) {
		const struct ndr_interface_call_pipe *p = &t->calls[op].out_pipes.pipes[0];
		EXPECT_STREQ(p->name, "out.byte_pipe");
		EXPECT_STREQ(p->chunk_struct_name, "frstrans_BytePipe_chunk");
		EXPECT_EQ(p->chunk_struct_size, sizeof(struct frstrans_BytePipe_chunk));
		Mem m;
		uint8_t d[3] = {7, 8, 9};
		struct frstrans_BytePipe_chunk c = {3, d};
		struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
		ASSERT_EQ(p->ndr_push(ndr, NDR_SCALARS, &c), NDR_ERR_SUCCESS);
		EXPECT_EQ(to_hex(Bytes(ndr->data, ndr->data + ndr->offset)), "03000000070809");

		// the call itself carries the handle in and the result out
		struct policy_handle h = {};
		struct frstrans_RawGetFileDataAsync r = {};
		r.in.server_context = &h;
		r.out.result = W_ERROR(3);
		EXPECT_EQ(calls.push(m.ctx, op, NDR_IN, &r).size(), 20u);
		EXPECT_EQ(to_hex(calls.push(m.ctx, op, NDR_OUT, &r)), "03000000");
	}
}

TEST(FrstransCalls, Placeholders)
{
	Mem m;
	for (uint32_t op : {6u, 7u, 8u, 9u, 10u, 11u, 14u}) {
		SCOPED_TRACE(op);
		void *r = calls.record(m.ctx, op);
		enum ndr_err_code err;
		EXPECT_TRUE(calls.push(m.ctx, op, NDR_IN | NDR_OUT, r, &err).empty());
		EXPECT_EQ(err, NDR_ERR_SUCCESS);
		calls.push(m.ctx, op, 0x80, r, &err);
		EXPECT_EQ(err, NDR_ERR_FLAGS);
	}
}

TEST(FrstransCalls, RequestUpdates)
{
	Mem m;
	struct frstrans_VersionVector vv = {example_guid(), 1, 2};
	struct frstrans_RequestUpdates r = {};
	r.in.connection_guid = r.in.content_set_guid = example_guid();
	r.in.credits_available = 4;
	r.in.hash_requested = 1;
	r.in.update_request_type = FRSTRANS_UPDATE_REQUEST_LIVE;
	r.in.version_vector_diff_count = 1;
	r.in.version_vector_diff = &vv;
	Bytes in = calls.push(m.ctx, 3, NDR_IN, &r);
	ASSERT_EQ(in.size(), 88u);
	EXPECT_EQ(to_hex(Bytes(in.begin() + 32, in.begin() + 56)), "04000000"
	                                                           "01000000"
	                                                           "0200"
	                                                           "0000"
	                                                           "01000000"
	                                                           "01000000"
	                                                           "00000000");
	calls.expect_round_trip(3, NDR_IN, nullptr, in);

	uint32_t count = 0;
	enum frstrans_UpdateStatus st = FRSTRANS_UPDATE_STATUS_DONE;
	struct GUID gg = example_guid();
	uint64_t gv = 5;
	struct frstrans_Update ups[4] = {};
	r.out.frs_update = ups;
	r.out.update_count = &count;
	r.out.update_status = &st;
	r.out.gvsn_db_guid = &gg;
	r.out.gvsn_version = &gv;
	Bytes out = calls.push(m.ctx, 3, NDR_OUT, &r);
	ASSERT_EQ(out.size(), 52u);
	EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 20)), "04000000"
	                                                        "00000000"
	                                                        "00000000"
	                                                        "00000000"
	                                                        "0200"
	                                                        "0000");
	calls.expect_round_trip(3, NDR_OUT, &in, out);

	// one update in a 4-credit answer
	std::string n = name_of(10);
	ups[0] = update(n.c_str());
	count = 1;
	Bytes one = calls.push(m.ctx, 3, NDR_OUT, &r);
	// the records start 8-aligned
	EXPECT_EQ(one.size(), 12u + 4 + 696 + 36);
	calls.expect_round_trip(3, NDR_OUT, &in, one);
	EXPECT_GT(calls.alloc_failures(3, &in, one, true), 3u);
	// a length above the size fails before any record; a size other than
	// credits_available after the result
	Bytes over = one;
	over[8] = 5;
	struct frstrans_RequestUpdates b = {};
	ASSERT_EQ(calls.pull(m.ctx, 3, NDR_IN, in, &b, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	EXPECT_EQ(calls.pull(m.ctx, 3, NDR_OUT, over, &b, NDR_FLAG_REF_ALLOC), NDR_ERR_ARRAY_SIZE);
	Bytes size3 = one;
	size3[0] = 3;
	b = {};
	ASSERT_EQ(calls.pull(m.ctx, 3, NDR_IN, in, &b), NDR_ERR_SUCCESS);
	b.out.result = WERR_OK;
	EXPECT_EQ(calls.pull(m.ctx, 3, NDR_OUT, size3, &b), NDR_ERR_ARRAY_SIZE);

	// ranges on the request
	Bytes c257 = in;
	c257[32] = 1;
	c257[33] = 1;
	b = {};
	ASSERT_EQ(calls.pull(m.ctx, 3, NDR_IN, c257, &b), NDR_ERR_RANGE);
	Bytes c256 = in;
	c256[32] = 0;
	c256[33] = 1;
	b = {};
	ASSERT_EQ(calls.pull(m.ctx, 3, NDR_IN, c256, &b), NDR_ERR_SUCCESS);
	ASSERT_NE(b.out.frs_update, nullptr);
	EXPECT_EQ(hpool_get_size(b.out.frs_update), 256 * sizeof(struct frstrans_Update));
	EXPECT_EQ(b.out.frs_update[255].flags, 0u);
	Bytes h2 = in;
	h2[36] = 2;
	EXPECT_EQ(calls.pull(m.ctx, 3, NDR_IN, h2, &b), NDR_ERR_RANGE);
	Bytes t3 = in;
	t3[40] = 3;
	EXPECT_EQ(calls.pull(m.ctx, 3, NDR_IN, t3, &b), NDR_ERR_RANGE);
	// a diff size other than its count: refused, stored nowhere the
	// caller holds
	Bytes diff = in;
	diff[44] = 0;
	EXPECT_EQ(calls.pull(m.ctx, 3, NDR_IN, diff, &b), NDR_ERR_ARRAY_SIZE);
}

TEST(FrstransCalls, InitializeFileTransfer)
{
	Mem m;
	std::string n = name_of(12);
	struct frstrans_Update u = update(n.c_str());
	enum frstrans_RequestedStagingPolicy pol = FRSTRANS_STAGING_POLICY_STATGING_REQUIRED;
	struct frstrans_InitializeFileTransferAsync r = {};
	r.in.connection_guid = example_guid();
	r.in.frs_update = &u;
	r.in.rdc_desired = 1;
	r.in.staging_policy = &pol;
	r.in.buffer_size = 262144;
	Bytes in = calls.push(m.ctx, 13, NDR_IN, &r);
	// GUID 16, pad to 8, the update 696, rdc_desired, policy, pad, size
	ASSERT_EQ(in.size(), 16u + 696 + 4 + 2 + 2 + 4);
	calls.expect_round_trip(13, NDR_IN, nullptr, in);
	struct frstrans_InitializeFileTransferAsync b = {};
	ASSERT_EQ(calls.pull(m.ctx, 13, NDR_IN, in, &b), NDR_ERR_SUCCESS);
	ASSERT_NE(b.out.data_buffer, nullptr);
	EXPECT_EQ(hpool_get_size(b.out.data_buffer), 262144u);
	ASSERT_NE(b.out.rdc_file_info, nullptr);
	EXPECT_EQ(*b.out.rdc_file_info, nullptr);
	EXPECT_STREQ(b.out.frs_update->name, n.c_str());
	EXPECT_EQ(*b.out.staging_policy, pol);

	Bytes big = in;
	big[in.size() - 4] = 1; // 262145
	EXPECT_EQ(calls.pull(m.ctx, 13, NDR_IN, big, &b), NDR_ERR_RANGE);
	Bytes two = in;
	two[16 + 696] = 2;
	EXPECT_EQ(calls.pull(m.ctx, 13, NDR_IN, two, &b), NDR_ERR_RANGE);

	// the answer: update, policy, handle, file information, data
	struct frstrans_RdcParameters ps[1] = {};
	ps[0].rdc_chunker_algorithm = FRSTRANS_RDC_FILTER_POINT;
	ps[0].u.filter_point = {4, 8};
	struct frstrans_RdcFileInfo fi = {
	        10, 20, FRSTRANS_RDC_VERSION, FRSTRANS_RDC_VERSION_COMPATIBLE, 1, FRSTRANS_RDC_XPRESS, ps};
	struct frstrans_RdcFileInfo *pfi = &fi;
	struct policy_handle h = {};
	h.handle_type = 0x11111111;
	uint8_t data[4] = {1, 2, 3, 4};
	uint32_t size_read = 4, eof = 1;
	r.in.buffer_size = 4;
	r.out.frs_update = &u;
	r.out.staging_policy = &pol;
	r.out.server_context = &h;
	r.out.rdc_file_info = &pfi;
	r.out.data_buffer = data;
	r.out.size_read = &size_read;
	r.out.is_end_of_file = &eof;
	Bytes out = calls.push(m.ctx, 13, NDR_OUT, &r);
	ASSERT_GE(out.size(), 736u);
	EXPECT_EQ(to_hex(Bytes(out.begin() + 696, out.begin() + 704)), "0100000011111111");
	EXPECT_EQ(to_hex(Bytes(out.begin() + 724, out.begin() + 736)), "01000000"
	                                                               "0a00000000000000");
	Bytes in4 = calls.push(m.ctx, 13, NDR_IN, &r);
	calls.expect_round_trip(13, NDR_OUT, &in4, out);
	pfi = nullptr;
	Bytes nofi = calls.push(m.ctx, 13, NDR_OUT, &r);
	EXPECT_EQ(to_hex(Bytes(nofi.begin() + 720, nofi.begin() + 724)), "00000000");
	calls.expect_round_trip(13, NDR_OUT, &in4, nofi);
	pfi = &fi;

	EXPECT_GT(calls.alloc_failures(13, &in4, out, true), 3u);
}

TEST(FrstransCalls, SmallCalls)
{
	Mem m;
	struct frstrans_EstablishConnection e = {};
	e.in.replica_set_guid = e.in.connection_guid = example_guid();
	e.in.downstream_protocol_version = FRSTRANS_PROTOCOL_VERSION_LONGHORN_SERVER;
	e.in.downstream_flags = FRSTRANS_TRANSPORT_SUPPORTS_RDC_SIMILARITY;
	Bytes in = calls.push(m.ctx, 1, NDR_IN, &e);
	EXPECT_EQ(to_hex(Bytes(in.begin() + 32, in.end())), "0200050001000000");
	struct frstrans_EstablishConnection eb = {};
	ASSERT_EQ(calls.pull(m.ctx, 1, NDR_IN, in, &eb), NDR_ERR_SUCCESS);
	ASSERT_NE(eb.out.upstream_flags, nullptr);
	enum ndr_err_code err;
	calls.push(m.ctx, 1, NDR_OUT, &e, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);

	struct frstrans_RequestVersionVector v = {};
	v.in.request_type = FRSTRANS_VERSION_REQUEST_SLAVE_SYNC;
	v.in.change_type = (enum frstrans_VersionChangeType)1;
	Bytes vb = calls.push(m.ctx, 4, NDR_IN, &v);
	calls.expect_round_trip(4, NDR_IN, nullptr, vb);
	vb[36] = 3;
	struct frstrans_RequestVersionVector vbk = {};
	EXPECT_EQ(calls.pull(m.ctx, 4, NDR_IN, vb, &vbk), NDR_ERR_RANGE);

	struct policy_handle h = {};
	h.handle_type = 9;
	struct frstrans_RdcClose c = {};
	c.in.server_context = &h;
	Bytes cb = calls.push(m.ctx, 12, NDR_IN, &c);
	struct frstrans_RdcClose cbk = {};
	ASSERT_EQ(calls.pull(m.ctx, 12, NDR_IN, cb, &cbk), NDR_ERR_SUCCESS);
	EXPECT_EQ(cbk.out.server_context->handle_type, 9u);

	struct frstrans_VersionVector vvs[1] = {{example_guid(), 1, 2}};
	struct frstrans_AsyncResponseContext ctx = {1, WERR_OK, {3, 1, vvs, 0, nullptr}};
	struct frstrans_AsyncPoll p = {};
	p.out.response = &ctx;
	Bytes pin = calls.push(m.ctx, 5, NDR_IN, &p);
	Bytes pout = calls.push(m.ctx, 5, NDR_OUT, &p);
	calls.expect_round_trip(5, NDR_OUT, &pin, pout);
	EXPECT_GT(calls.alloc_failures(5, &pin, pout, true), 2u);
}

} // namespace
