// The file server's state records: the B-record shape, counted arrays and
// their ranges, the reserved word, ref pointers, the pending-auth chain
// and the decode table that reaches every blob by call name.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_smbXsrv.h>
#include <korvi/security.h>

#include "common/ndr_alloc_fail.h"

using namespace ndrgen_test;

namespace {

bool contains(const std::string &text, const char *what)
{
	return text.find(what) != std::string::npos;
}

uint32_t u32_at(const Bytes &b, size_t off)
{
	return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 | (uint32_t)b[off + 3] << 24;
}

} // namespace

TEST(NdrProdSmbXsrv, VersionGlobalLayoutAndNodeRange)
{
	Mem m;
	struct smbXsrv_version_node0 nodes[1025] = {};
	nodes[0].server_id = {0x1122334455667788ULL, 7, 9, 0x0102030405060708ULL};
	nodes[0].max_version = SMBXSRV_VERSION_0;
	struct smbXsrv_version_global0 g = {};
	g.num_nodes = 1;
	g.nodes = nodes;
	struct smbXsrv_version_globalB b = {};
	b.seqnum = 0xABCD;
	b.info.info0 = &g;
	Bytes out = push(m.ctx, ndr_push_smbXsrv_version_globalB, &b);
	EXPECT_EQ(to_hex(out), "00000000cdab0000"
	                       "0000000000000200"
	                       "0000000001000000"
	                       "8877665544332211"
	                       "0700000009000000"
	                       "0807060504030201"
	                       "0000000000000000"
	                       "00000000");

	struct smbXsrv_version_globalB back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_smbXsrv_version_globalB, out, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.info.info0, nullptr);
	EXPECT_EQ(back.info.info0->nodes[0].server_id.unique_id, 0x0102030405060708ULL);

	// Zero nodes push but do not pull back; 1024 do, 1025 do not.
	struct {
		uint32_t n;
		enum ndr_err_code pull;
	} cases[] = {{0, NDR_ERR_RANGE}, {2, NDR_ERR_SUCCESS}, {1024, NDR_ERR_SUCCESS}, {1025, NDR_ERR_RANGE}};
	for (const auto &c : cases) {
		g.num_nodes = c.n;
		out = push(m.ctx, ndr_push_smbXsrv_version_globalB, &b);
		ASSERT_FALSE(out.empty());
		EXPECT_EQ(out.size(), 24 + 40 * (size_t)c.n - (c.n ? 4 : 0) + (c.n ? 0 : 0)) << c.n;
		EXPECT_EQ(pull(m.ctx, ndr_pull_smbXsrv_version_globalB, out, &back), c.pull) << c.n;
	}

	// A union discriminant other than the version.
	g.num_nodes = 1;
	out = push(m.ctx, ndr_push_smbXsrv_version_globalB, &b);
	out[8] = 1;
	LogCapture log;
	EXPECT_EQ(pull(m.ctx, ndr_pull_smbXsrv_version_globalB, out, &back), NDR_ERR_BAD_SWITCH);
	EXPECT_TRUE(log.has("Bad switch value 1 for r at")) << log.text;
}

TEST(NdrProdSmbXsrv, DefaultArmAndReservedWord)
{
	Mem m;
	uint64_t dummy = 0x1122334455667788ULL;
	struct smbXsrv_session_closeB c = {};
	c.version = (enum smbXsrv_version_values)1;
	c.reserved = 77; // written as 0
	c.info.dummy = &dummy;
	Bytes out = push(m.ctx, ndr_push_smbXsrv_session_closeB, &c);
	EXPECT_EQ(to_hex(out), "0100000000000000"
	                       "0100000000000200"
	                       "8877665544332211");
	std::string text = NDRGEN_PRINT(m.ctx, smbXsrv_session_closeB, "c", &c);
	EXPECT_TRUE(contains(text, "UNKNOWN_ENUM_VALUE")) << text;
	EXPECT_TRUE(contains(text, "info                     : union smbXsrv_session_closeU(case 1)")) << text;
	EXPECT_TRUE(contains(text, "dummy                    : *")) << text;

	// A stored non-zero reserved word is kept and printed as stored.
	out[4] = 5;
	struct smbXsrv_session_closeB back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_smbXsrv_session_closeB, out, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.reserved, 5u);
	EXPECT_EQ(*back.info.dummy, dummy);
	EXPECT_TRUE(contains(NDRGEN_PRINT(m.ctx, smbXsrv_session_closeB, "c", &back),
	                     "reserved                 : 0x00000005"));
}

namespace {

// A session with one channel, hidden blobs and n pending authentications.
struct session_fixture {
	uint8_t hidden[3] = {0xDE, 0xAD, 0x99};
	struct smbXsrv_channel_global0 channel = {};
	struct smbXsrv_session_global0 global = {};
	std::vector<struct smbXsrv_session_auth0> auths;
	struct smbXsrv_session session = {};
	struct smbXsrv_sessionB b = {};

	explicit session_fixture(size_t n) : auths(n)
	{
		channel.local_address = "10.0.0.1";
		channel.remote_address = "10.0.0.2";
		channel.remote_name = "client";
		channel.hidden_blob = data_blob_const(hidden, sizeof(hidden));
		global.session_wire_id = 0x55;
		global.hidden_blob_2 = data_blob_const(hidden, sizeof(hidden));
		global.num_channels = 1;
		global.channels = &channel;
		for (size_t i = 0; i < n; i++) {
			auths[i].in_flags = (uint8_t)i;
			auths[i].creation_time = i;
			auths[i].next = i + 1 < n ? &auths[i + 1] : nullptr;
		}
		session.global = &global;
		session.pending_auth = n ? &auths[0] : nullptr;
		session.status = NT_STATUS_MORE_PROCESSING_REQUIRED;
		b.info.info0 = &session;
	}
};

} // namespace

TEST(NdrProdSmbXsrv, SessionChainHiddenBlobsAndRefPointer)
{
	Mem m;
	session_fixture none(0), two(2);
	Bytes b0 = push(m.ctx, ndr_push_smbXsrv_sessionB, &none.b);
	Bytes b2 = push(m.ctx, ndr_push_smbXsrv_sessionB, &two.b);
	ASSERT_FALSE(b0.empty());
	// Two 44-byte auth records after the global record; the second ends
	// the chain with a zero referent.
	// (after the padding to the records' 4-byte alignment)
	ASSERT_EQ(b2.size() % 4, 0u);
	ASSERT_GE(b2.size(), b0.size() + 88);
	ASSERT_LE(b2.size(), b0.size() + 91);
	Bytes first(b2.end() - 88, b2.end() - 44), second(b2.end() - 44, b2.end());
	EXPECT_EQ(u32_at(first, 0), 0u); // prev: ignored
	EXPECT_NE(u32_at(first, 4), 0u);
	EXPECT_EQ(u32_at(second, 4), 0u);
	EXPECT_EQ(second[24], 1);

	struct smbXsrv_sessionB back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_smbXsrv_sessionB, b2, &back), NDR_ERR_SUCCESS);
	struct smbXsrv_session *s = back.info.info0;
	ASSERT_NE(s, nullptr);
	ASSERT_NE(s->pending_auth, nullptr);
	ASSERT_NE(s->pending_auth->next, nullptr);
	EXPECT_EQ(s->pending_auth->next->next, nullptr);
	EXPECT_EQ(s->pending_auth->next->creation_time, 1u);
	EXPECT_EQ(s->status, NT_STATUS_MORE_PROCESSING_REQUIRED);
	ASSERT_EQ(s->global->channels[0].hidden_blob.length, 3u);
	EXPECT_EQ(s->global->channels[0].hidden_blob.data[1], 0xAD);
	EXPECT_EQ(s->global->hidden_blob_2.length, 3u);
	EXPECT_STREQ(s->global->channels[0].remote_name, "client");

	std::string text = NDRGEN_PRINT(m.ctx, smbXsrv_sessionB, "s", &back);
	EXPECT_FALSE(contains(text, "hidden")) << text;
	EXPECT_TRUE(contains(text, "channels: ARRAY(1)")) << text;

	// The decode table pulls the same record by opnum.
	const struct ndr_interface_table *t = ndr_table_by_name("smbXsrv");
	ASSERT_EQ(t, &ndr_table_smbXsrv);
	ASSERT_EQ(t->num_calls, 11u);
	EXPECT_EQ(t->calls[11].name, nullptr);
	EXPECT_STREQ(t->calls[NDR_SMBXSRV_SESSION_DECODE].name, "smbXsrv_session_decode");
	EXPECT_EQ(t->endpoints->count, 1u);
	EXPECT_STREQ(t->endpoints->names[0], "ncacn_np:[\\pipe\\smbXsrv]");
	EXPECT_STREQ(t->authservices->names[0], "host");
	EXPECT_EQ(t->syntax_id.if_version, 0u);
	struct smbXsrv_session_decode call = {};
	struct ndr_pull *pull = pull_over(m.ctx, b2, 0);
	ASSERT_EQ(t->calls[NDR_SMBXSRV_SESSION_DECODE].ndr_pull(pull, NDR_IN, &call), NDR_ERR_SUCCESS);
	EXPECT_EQ(call.in.blob.info.info0->pending_auth->next->in_flags, 1);
	char *ptext = ndr_print_function_string(m.ctx, t->calls[NDR_SMBXSRV_SESSION_DECODE].ndr_print, "d",
	                                        NDR_IN | NDR_OUT, &call);
	ASSERT_NE(ptext, nullptr);
	EXPECT_TRUE(contains(ptext, "in: struct smbXsrv_session_decode")) << ptext;
	EXPECT_TRUE(contains(ptext, "blob: struct smbXsrv_sessionB")) << ptext;
	EXPECT_TRUE(contains(ptext, "out: struct smbXsrv_session_decode")) << ptext;
	struct ndr_push *push_out = ndr_push_init_ctx(m.ctx);
	EXPECT_EQ(t->calls[NDR_SMBXSRV_SESSION_DECODE].ndr_push(push_out, NDR_OUT, &call), NDR_ERR_SUCCESS);
	EXPECT_EQ(push_out->offset, 0u);

	// A NULL global is refused before anything is written.
	two.session.global = nullptr;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_smbXsrv_sessionB, &two.b, 0, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);

	DATA_BLOB blob = data_blob_const(b2.data(), b2.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		struct smbXsrv_sessionB r;
		return korvi::test::pull_scratch(ctx, blob, &r, ndr_pull_smbXsrv_sessionB);
	});
}

TEST(NdrProdSmbXsrv, TconAndOpenLayouts)
{
	Mem m;
	struct smbXsrv_tcon_global0 tg = {};
	tg.share_name = "IPC$";
	tg.tcon_wire_id = 3;
	struct smbXsrv_tcon tcon = {};
	tcon.local_id = 0x10;
	tcon.global = &tg;
	tcon.idle_time = 0x1234;
	struct smbXsrv_tconB tb = {};
	tb.info.info0 = &tcon;
	Bytes out = push(m.ctx, ndr_push_smbXsrv_tconB, &tb);
	ASSERT_GE(out.size(), 48u);
	EXPECT_EQ(to_hex(Bytes(out.begin() + 16, out.begin() + 48)), "00000000"
	                                                             "00000000"
	                                                             "10000000"
	                                                             "f1aef1ae"
	                                                             "00000000"
	                                                             "3412000000000000"
	                                                             "00000000");
	struct smbXsrv_tconB tback;
	ASSERT_EQ(pull(m.ctx, ndr_pull_smbXsrv_tconB, out, &tback), NDR_ERR_SUCCESS);
	EXPECT_STREQ(tback.info.info0->global->share_name, "IPC$");

	struct smbXsrv_open_global0 og = {};
	ASSERT_TRUE(dom_sid_parse("S-1-5-18", &og.open_owner));
	og.server_id.pid = 0x42;
	struct smbXsrv_open op = {};
	op.global = &og;
	op.flags = SMBXSRV_OPEN_HAVE_REPLAY_CACHE;
	struct smbXsrv_openB ob = {};
	ob.info.info0 = &op;
	out = push(m.ctx, ndr_push_smbXsrv_openB, &ob);
	// B header, then the open (aligned to 8 at 16: 56 bytes), then the
	// global record: db_rec, padding, the server id at the next 8.
	ASSERT_GE(out.size(), 88u);
	EXPECT_EQ(to_hex(Bytes(out.begin() + 72, out.begin() + 88)), "0000000000000000"
	                                                             "4200000000000000");
	struct smbXsrv_openB oback;
	ASSERT_EQ(pull(m.ctx, ndr_pull_smbXsrv_openB, out, &oback), NDR_ERR_SUCCESS);
	EXPECT_TRUE(dom_sid_equal(&oback.info.info0->global->open_owner, &og.open_owner));
	EXPECT_EQ(oback.info.info0->flags, SMBXSRV_OPEN_HAVE_REPLAY_CACHE);
}

TEST(NdrProdSmbXsrv, HundredThousandPendingAuthsInBoundedStackAndPrint)
{
	Mem m;
	const size_t n = 100000;
	session_fixture chain(n);
	Bytes out = push(m.ctx, ndr_push_smbXsrv_sessionB, &chain.b);
	ASSERT_FALSE(out.empty());
	struct smbXsrv_sessionB back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_smbXsrv_sessionB, out, &back), NDR_ERR_SUCCESS);
	size_t count = 0;
	const struct smbXsrv_session_auth0 *last = nullptr;
	for (const auto *a = back.info.info0->pending_auth; a != nullptr; a = a->next) {
		last = a;
		count++;
	}
	EXPECT_EQ(count, n);
	ASSERT_NE(last, nullptr);
	EXPECT_EQ(last->creation_time, n - 1);
	// The same bytes again from the pulled chain.
	EXPECT_EQ(push(m.ctx, ndr_push_smbXsrv_sessionB, &back), out);

	std::string text = NDRGEN_PRINT(m.ctx, smbXsrv_sessionB, "s", &back);
	EXPECT_LT(text.size(), 1u << 20);
	EXPECT_TRUE(contains(text, "next                     : <further records not printed>")) << text.substr(0, 400);
}
