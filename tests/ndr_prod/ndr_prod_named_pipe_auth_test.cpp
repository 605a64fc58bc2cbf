// The named-pipe hand-over: only the length word is big-endian, the
// computed length and magic replace stale ones, level 4 is the only level.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_named_pipe_auth.h>

#include "common/ndr_alloc_fail.h"

using namespace ndrgen_test;

TEST(NdrProdNamedPipeAuth, ReplyAndRequestLayouts)
{
	Mem m;
	struct named_pipe_auth_rep rep = {};
	rep.level = 4;
	rep.status = NT_STATUS_ACCESS_DENIED;
	rep.magic = "XXXX"; // stale: the push writes the magic
	Bytes b = push(m.ctx, ndr_push_named_pipe_auth_rep, &rep);
	ASSERT_EQ(b.size(), 36u);
	EXPECT_EQ(to_hex(b), "00000020"
	                     "4e50414d"
	                     "04000000"
	                     "04000000"
	                     "0000"
	                     "0000"
	                     "00000000"
	                     "0000000000000000"
	                     "220000c0");
	EXPECT_EQ(ndr_size_named_pipe_auth_rep(&rep, 0), 36u);
	struct named_pipe_auth_rep rback;
	ASSERT_EQ(pull(m.ctx, ndr_pull_named_pipe_auth_rep, b, &rback), NDR_ERR_SUCCESS);
	EXPECT_EQ(rback.length, 32u);
	EXPECT_STREQ(rback.magic, "NPAM");
	EXPECT_EQ(rback.status, NT_STATUS_ACCESS_DENIED);

	struct named_pipe_auth_req req = {};
	req.level = 4;
	req.length = 999;
	Bytes q = push(m.ctx, ndr_push_named_pipe_auth_req, &req);
	ASSERT_EQ(q.size(), 44u);
	EXPECT_EQ(to_hex(q), "00000028"
	                     "4e50414d"
	                     "04000000"
	                     "04000000"
	                     "00000000"
	                     "00000000"
	                     "0000"
	                     "0000"
	                     "00000000"
	                     "00000000"
	                     "0000"
	                     "0000"
	                     "00000000");

	// A wrong magic is stored as read; the caller checks it.
	b[4] = 'X';
	ASSERT_EQ(pull(m.ctx, ndr_pull_named_pipe_auth_rep, b, &rback), NDR_ERR_SUCCESS);
	EXPECT_STREQ(rback.magic, "XPAM");
	std::string text = NDRGEN_PRINT(m.ctx, named_pipe_auth_rep, "rep", &rback);
	EXPECT_NE(text.find("XPAM"), std::string::npos) << text;

	// Level 5 neither pushes nor pulls; a discriminant other than the level fails the pull.
	req.level = 5;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_named_pipe_auth_req, &req, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	Bytes q5 = q;
	q5[8] = 5;
	q5[12] = 5;
	struct named_pipe_auth_req qback;
	EXPECT_EQ(pull(m.ctx, ndr_pull_named_pipe_auth_req, q5, &qback), NDR_ERR_BAD_SWITCH);
	q5[8] = 4;
	EXPECT_EQ(pull(m.ctx, ndr_pull_named_pipe_auth_req, q5, &qback), NDR_ERR_BAD_SWITCH);
}

TEST(NdrProdNamedPipeAuth, RequestWithNamesAndSession)
{
	Mem m;
	struct auth_session_info session = {};
	struct auth_session_info_transport transport = {};
	transport.session_info = &session;
	struct named_pipe_auth_req req = {};
	req.level = 4;
	req.info.info4.client_name = "client";
	req.info.info4.client_addr = "10.0.0.9";
	req.info.info4.client_port = 445;
	req.info.info4.server_addr = "10.0.0.1";
	req.info.info4.session_info = &transport;
	Bytes b = push(m.ctx, ndr_push_named_pipe_auth_req, &req);
	ASSERT_FALSE(b.empty());
	EXPECT_EQ(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3], (int)b.size() - 4);
	EXPECT_EQ(ndr_size_named_pipe_auth_req(&req, 0), b.size());
	struct named_pipe_auth_req back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_named_pipe_auth_req, b, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.info.info4.client_name, "client");
	EXPECT_STREQ(back.info.info4.server_addr, "10.0.0.1");
	EXPECT_EQ(back.info.info4.server_name, nullptr);
	EXPECT_EQ(back.info.info4.client_port, 445);
	ASSERT_NE(back.info.info4.session_info, nullptr);

	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		struct named_pipe_auth_req r;
		return korvi::test::pull_scratch(ctx, blob, &r, ndr_pull_named_pipe_auth_req);
	});
}
