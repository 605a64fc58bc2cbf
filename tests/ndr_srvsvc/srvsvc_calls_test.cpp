// Wire vectors of the server service calls, reached through the interface
// table: each is pulled (after the request that primes a reply's levels
// and sizes) and pushed again to the same bytes, with and without
// NDR_FLAG_REF_ALLOC; then the refusals, the table and the in-pull.
#include "ndr_srvsvc/srvsvc_util.h"

#include <cstring>

using namespace srvsvc_test;

namespace {

struct Vector {
	const char *what;
	uint32_t opnum;
	int half;
	std::string prime; // the request a reply answers (NDR_OUT only)
	std::string bytes;
	size_t length;
};

// A policy handle: type 1, then sixteen 0x11.
const std::string h = "01000000 11111111111111111111111111111111 ";
// The request that primes a reply at level n of a call taking (server, level).
std::string level_req(uint32_t n)
{
	char b[32];
	snprintf(b, sizeof(b), "00000000 %02x%02x0000", n & 0xff, (n >> 8) & 0xff);
	return b;
}

const Vector vectors[] = {
        {"the share listing's request", 15, NDR_IN, "",
         "00000200 04000000 00000000 04000000 5c005c0053000000 01000000 01000000 04000200 00000000 00000000 "
         "ffffffff 08000200 00000000",
         56},
        {"share enumeration, same bytes", 36, NDR_IN, "",
         "00000200 04000000 00000000 04000000 5c005c0053000000 01000000 01000000 04000200 00000000 00000000 "
         "ffffffff 08000200 00000000",
         56},
        {"share listing reply, one share, no resume handle", 15, NDR_OUT, "",
         "01000000 01000000 00000200 01000000 04000200 01000000 08000200 00000000 0c000200 "
         "03000000 00000000 03000000 610062000000 0000 01000000 00000000 01000000 0000 0000 "
         "01000000 00000000 00000000",
         84},
        {"share listing reply at level 2 to any request", 15, NDR_OUT, "",
         "02000000 02000000 00000000 00000000 00000200 05000000 00000000", 28},
        {"share add without parm_error", 14, NDR_IN, "", "00000000 ee030000 ee030000 00000200 05000000 00000000", 24},
        {"share add reply with parm_error", 14, NDR_OUT, "", "00000200 03000000 57000000", 12},
        {"share get info reply at level 1005", 16, NDR_OUT, "00000000 02000000 00000000 02000000 73000000 ed030000",
         "ed030000 00000200 01000000 00000000", 16},
        {"share delete", 18, NDR_IN, "", "00000000 04000000 00000000 04000000 6100620063000000 00000000", 28},
        {"share delete sticky, same bytes", 19, NDR_IN, "",
         "00000000 04000000 00000000 04000000 6100620063000000 00000000", 28},
        {"share check reply", 20, NDR_OUT, "00000000 01000000 00000000 01000000 0000", "03000080 00000000", 8},
        {"device enumeration, absent strings", 0, NDR_IN, "", "00000000 00000000 00000000 00000000 ffffffff 00000000",
         24},
        {"queue enumeration, absent user", 3, NDR_IN, "",
         "00000000 00000000 01000000 01000000 00000000 00100000 00000000", 28},
        {"queue set info at level 1", 5, NDR_IN, "",
         "00000000 02000000 00000000 02000000 71000000 01000000 01000000 00000200 "
         "04000200 05000000 00000000 00000000 00000000 02000000 00000000 02000000 64000000 00000000",
         72},
        {"queue get info reply at level 2", 4, NDR_OUT,
         "00000000 02000000 00000000 02000000 71000000 01000000 00000000 01000000 0000 0000 02000000",
         "02000000 00000000", 8},
        {"device control with opcode 0", 2, NDR_IN, "", "00000000 02000000 00000000 02000000 64000000 00000000", 24},
        {"purge self: two full strings", 7, NDR_IN, "",
         "00000000 02000000 00000000 02000000 71000000 02000000 00000000 02000000 63000000", 36},
        {"connection enumeration, absent strings", 8, NDR_IN, "",
         "00000000 00000000 00000000 00000000 00000000 ffffffff 00000000", 28},
        {"file get info reply at level 1", 10, NDR_OUT, "00000000 07000000 01000000", "01000000 00000000", 8},
        {"file get info reply at level 3", 10, NDR_OUT, "00000000 07000000 03000000",
         "03000000 00000200 07000000 01000000 00000000 00000000 00000000 05000000", 32},
        {"session delete, absent strings", 13, NDR_IN, "", "00000000 00000000 00000000", 12},
        {"session delete reply", 13, NDR_OUT, "", "05000000", 4},
        {"server info request at 101", 21, NDR_IN, "", "00000000 65000000", 8},
        {"server info reply at level 1", 21, NDR_OUT, level_req(1), "01000000 00000000", 8},
        {"server info reply at 1010", 21, NDR_OUT, level_req(1010), "f2030000 00000200 0f000000 00000000", 16},
        {"server set info at 1016 without parm_error", 22, NDR_IN, "",
         "00000000 f8030000 f8030000 00000200 01000000 00000000", 24},
        {"disk enumeration request with an empty list", 23, NDR_IN, "",
         "00000000 00000000 00000000 00000000 1a000000 00000200 00000000", 28},
        {"disk enumeration reply C: D:", 23, NDR_OUT, "00000000 00000000 00000000 00000000 1a000000 00000000",
         "02000000 00000200 02000000 00000000 02000000 00000000 03000000 43003a000000 0000 "
         "00000000 03000000 44003a000000 0000 02000000 00000000 00000000",
         64},
        {"statistics reply without a record", 24, NDR_OUT, "", "00000000 05000000", 8},
        {"statistics reply with a record", 24, NDR_OUT, "",
         "00000200 01000000 02000000 03000000 04000000 05000000 06000000 07000000 08000000 09000000 "
         "0a000000 0b000000 0c000000 0d000000 0e000000 0f000000 10000000 11000000 00000000",
         76},
        {"time of day reply", 28, NDR_OUT, "",
         "00000200 01000000 02000000 03000000 04000000 05000000 06000000 c4ffffff 07000000 08000000 "
         "09000000 ea070000 00000000 00000000",
         56},
        {"transport delete at level 1 with a level-0 record", 27, NDR_IN, "",
         "00000000 01000000 00000000 00000000 00000000 00000000 00000000", 28},
        {"service bits, all absent", 29, NDR_IN, "", "00000000 00000000 00000000 00000000", 16},
        {"service bits with a transport", 29, NDR_IN, "",
         "00000000 00000200 02000000 00000000 02000000 74000000 00000000 01000000", 32},
        {"service bits ex, all absent", 42, NDR_IN, "", "00000000 00000000 00000000 01000000 02000000 03000000", 24},
        {"canonicalize reply with maxbuf 0", 31, NDR_OUT,
         "00000000 01000000 00000000 01000000 0000 0000 00000000 01000000 00000000 01000000 0000 0000 "
         "09000000 00000000",
         "00000000 07000000 00000000", 12},
        {"path compare", 32, NDR_IN, "",
         "00000000 02000000 00000000 02000000 61000000 02000000 00000000 02000000 62000000 00000000 00000000", 44},
        {"share delete start, absent server, abc", 37, NDR_IN, "",
         "00000000 04000000 00000000 04000000 6100620063000000 00000000", 28},
        {"share delete start reply without a handle", 37, NDR_OUT, "", "00000000 05000000", 8},
        {"share delete commit without a handle", 38, NDR_IN, "", "00000000", 4},
        {"share delete commit with a handle", 38, NDR_IN, "", "00000200 " + h, 24},
        {"get file security reply without a buffer", 39, NDR_OUT, "", "00000000 05000000", 8},
        {"set file security, no descriptor, absent names", 40, NDR_IN, "",
         "00000000 00000000 01000000 00000000 01000000 0000 0000 04000000 00000000 00000000", 36},
        {"set file security reply", 40, NDR_OUT, "", "00000000", 4},
        {"reserved number 34 reply", 34, NDR_OUT, "", "05000000", 4},
        {"reserved number 53 request", 53, NDR_IN, "", "", 0},
};

void PrintTo(const Vector &v, std::ostream *os)
{
	*os << v.what;
}

class SrvsvcCall : public ::testing::TestWithParam<Vector> {};

TEST_P(SrvsvcCall, PullsAndPushesBack)
{
	const Vector &v = GetParam();
	Bytes bytes = hex(v.bytes.c_str());
	ASSERT_EQ(bytes.size(), v.length) << v.what;
	Bytes prime = hex(v.prime.c_str());
	calls.expect_round_trip(v.opnum, v.half, v.prime.empty() ? nullptr : &prime, bytes);
}

INSTANTIATE_TEST_SUITE_P(All, SrvsvcCall, ::testing::ValuesIn(vectors));

struct Refusal {
	const char *what;
	uint32_t opnum;
	int half;
	std::string prime;
	std::string bytes;
	enum ndr_err_code err;
};

const Refusal refusals[] = {
        {"share get info reply, discriminant 2 for level 1", 16, NDR_OUT,
         "00000000 02000000 00000000 02000000 73000000 01000000", "02000000 00000000 00000000", NDR_ERR_BAD_SWITCH},
        {"server info reply, discriminant 102 for 101", 21, NDR_OUT, level_req(101), "66000000 00000000 00000000",
         NDR_ERR_BAD_SWITCH},
        {"server set info, discriminant 100 for 101", 22, NDR_IN, "", "00000000 65000000 64000000 00000000 00000000",
         NDR_ERR_BAD_SWITCH},
        {"file get info reply, discriminant 3 for level 2", 10, NDR_OUT, "00000000 07000000 02000000",
         "03000000 00000000 00000000", NDR_ERR_BAD_SWITCH},
        {"device get info reply, discriminant 0 for level 1", 1, NDR_OUT,
         "00000000 01000000 00000000 01000000 0000 0000 01000000", "00000000 00000000 00000000", NDR_ERR_BAD_SWITCH},
        {"queue set info, discriminant 0 for level 1", 5, NDR_IN, "",
         "00000000 01000000 00000000 01000000 0000 0000 01000000 00000000 00000000 00000000", NDR_ERR_BAD_SWITCH},
        {"disk reply size 3, count 2", 23, NDR_OUT, "00000000 00000000 00000000 00000000 1a000000 00000000",
         "02000000 00000200 03000000 00000000 02000000 00000000 00000000 00000000 00000000 "
         "02000000 00000000 00000000",
         NDR_ERR_ARRAY_SIZE},
        {"disk reply length above its size", 23, NDR_OUT, "00000000 00000000 00000000 00000000 1a000000 00000000",
         "02000000 00000200 02000000 00000000 03000000", NDR_ERR_ARRAY_SIZE},
        {"canonicalize reply of 518 bytes for 520", 31, NDR_OUT,
         "00000000 01000000 00000000 01000000 0000 0000 08020000 01000000 00000000 01000000 0000 0000 "
         "09000000 00000000",
         "06020000 " + std::string(518 * 2, '0') + " 0000 07000000 00000000", NDR_ERR_ARRAY_SIZE},
        {"get file security, descriptor size 262145", 39, NDR_OUT, "", "00000200 01000400 00000000 00000000",
         NDR_ERR_RANGE},
        {"get file security, descriptor size 262144 passes", 39, NDR_OUT, "", "00000200 00000400 00000000 00000000",
         NDR_ERR_SUCCESS},
        {"transport add, discriminant 1 for level 0", 25, NDR_IN, "",
         "00000000 00000000 01000000 00000000 00000000 00000000 00000000 00000000", NDR_ERR_BAD_SWITCH},
        {"transport add at level 4", 41, NDR_IN, "", "00000000 04000000 04000000", NDR_ERR_BAD_SWITCH},
        {"transport enumeration container, discriminant 1 for level 0", 26, NDR_IN, "",
         "00000000 00000000 01000000 00000000 ffffffff 00000000", NDR_ERR_BAD_SWITCH},
};

void PrintTo(const Refusal &v, std::ostream *os)
{
	*os << v.what;
}

class SrvsvcCallRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(SrvsvcCallRefusal, FailsWithItsCode)
{
	const Refusal &v = GetParam();
	Mem mem;
	void *r = calls.record(mem.ctx, v.opnum);
	if (!v.prime.empty()) {
		ASSERT_EQ(calls.pull(mem.ctx, v.opnum, NDR_IN, hex(v.prime.c_str()), r, NDR_FLAG_REF_ALLOC),
		          NDR_ERR_SUCCESS);
	}
	struct ndr_pull *ndr = pull_over(mem.ctx, hex(v.bytes.c_str()), NDR_FLAG_REF_ALLOC);
	EXPECT_EQ(calls.row(v.opnum)->ndr_pull(ndr, v.half, r), v.err);
}

INSTANTIATE_TEST_SUITE_P(All, SrvsvcCallRefusal, ::testing::ValuesIn(refusals));

TEST(SrvsvcCalls, Table)
{
	EXPECT_STREQ(ndr_table_srvsvc.name, "srvsvc");
	EXPECT_EQ(ndr_table_srvsvc.num_calls, 54u);
	EXPECT_EQ(ndr_table_srvsvc.syntax_id.if_version, 3u);
	char *s = GUID_string(nullptr, &ndr_table_srvsvc.syntax_id.uuid);
	EXPECT_STREQ(s, "4b324fc8-1670-01d3-1278-5a47bf6ee188");
	hpool_free(s);
	EXPECT_STREQ(ndr_table_srvsvc.helpstring, "Server Service");
	ASSERT_EQ(ndr_table_srvsvc.endpoints->count, 3u);
	EXPECT_STREQ(ndr_table_srvsvc.endpoints->names[0], "ncacn_np:[\\pipe\\srvsvc]");
	EXPECT_STREQ(ndr_table_srvsvc.endpoints->names[1], "ncacn_ip_tcp:");
	EXPECT_STREQ(ndr_table_srvsvc.endpoints->names[2], "ncalrpc:");
	ASSERT_EQ(ndr_table_srvsvc.authservices->count, 1u);
	EXPECT_STREQ(ndr_table_srvsvc.authservices->names[0], "host");
	EXPECT_STREQ(calls.row(15)->name, "srvsvc_NetShareEnumAll");
	EXPECT_EQ(calls.row(15)->struct_size, sizeof(struct srvsvc_NetShareEnumAll));
	EXPECT_STREQ(calls.row(34)->name, "srvsvc_NETRPRNAMECANONICALIZE");
	EXPECT_STREQ(calls.row(53)->name, "srvsvc_NETRSERVERTRANSPORTDELEX");
	EXPECT_EQ(calls.row(54)->name, nullptr);
	EXPECT_EQ(calls.row(54)->ndr_push, nullptr);
	EXPECT_EQ(ndr_table_by_name("srvsvc"), &ndr_table_srvsvc);
	EXPECT_EQ(ndr_table_by_syntax(&ndr_table_srvsvc.syntax_id), &ndr_table_srvsvc);
}

TEST(SrvsvcCalls, FlagsAndReferencePointers)
{
	Mem m;
	struct srvsvc_NetShareEnumAll r = {};
	enum ndr_err_code err;
	calls.push(m.ctx, 15, 0x80, &r, &err);
	EXPECT_EQ(err, NDR_ERR_FLAGS);
	EXPECT_EQ(calls.push(m.ctx, 15, NDR_SET_VALUES, &r, &err).size(), 0u);
	EXPECT_EQ(err, NDR_ERR_SUCCESS);
	// NULL [ref] pointers: the in container, then the out count
	struct {
		uint32_t opnum;
		int half;
		std::function<void(void *)> fill;
	} nulls[] = {
	        {15, NDR_IN, [](void *) {}},
	        {15, NDR_OUT,
	         [](void *p) {
		         static struct srvsvc_NetShareInfoCtr c = {};
		         ((struct srvsvc_NetShareEnumAll *)p)->out.info_ctr = &c;
	         }},
	        {0, NDR_IN, [](void *) {}},
	        {23, NDR_IN, [](void *) {}},
	        {21, NDR_OUT, [](void *) {}},
	        {24, NDR_OUT, [](void *) {}},
	        {28, NDR_OUT, [](void *) {}},
	        {30, NDR_OUT, [](void *) {}},
	        {31, NDR_IN, [](void *) {}},
	        {39, NDR_OUT, [](void *) {}},
	        {40, NDR_IN, [](void *) {}},
	        {27, NDR_IN, [](void *) {}},
	        {26, NDR_IN, [](void *) {}},
	};
	for (const auto &n : nulls) {
		void *rec = calls.record(m.ctx, n.opnum);
		n.fill(rec);
		struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
		EXPECT_EQ(calls.row(n.opnum)->ndr_push(ndr, n.half, rec), NDR_ERR_INVALID_POINTER) << n.opnum;
		EXPECT_EQ(ndr->offset, 0u) << n.opnum;
	}
	// a string without a pointer level that is NULL goes out as three zero
	// counts in its place, and the push succeeds
	struct srvsvc_NetShareDel del = {};
	del.in.reserved = 5;
	EXPECT_EQ(to_hex(calls.push(m.ctx, 18, NDR_IN, &del, &err)),
	          to_hex(hex("00000000 00000000 00000000 00000000 05000000")));
	EXPECT_EQ(err, NDR_ERR_SUCCESS);
	struct srvsvc_NetShareDelStart ds = {};
	EXPECT_EQ(to_hex(calls.push(m.ctx, 37, NDR_IN, &ds, &err)),
	          to_hex(hex("00000000 00000000 00000000 00000000 00000000")));
	EXPECT_EQ(err, NDR_ERR_SUCCESS);
	struct srvsvc_NetCharDevQGetInfo qg = {};
	qg.in.queue_name = "q";
	qg.in.level = 2;
	EXPECT_EQ(to_hex(calls.push(m.ctx, 4, NDR_IN, &qg)),
	          to_hex(hex("00000000 02000000 00000000 02000000 71000000 00000000 00000000 00000000 02000000")));
	qg.in.user = "";
	EXPECT_EQ(to_hex(calls.push(m.ctx, 4, NDR_IN, &qg)),
	          to_hex(hex("00000000 02000000 00000000 02000000 71000000 01000000 00000000 01000000 0000 0000 "
	                     "02000000")));
	// three zero counts from a peer pull as an empty string
	struct srvsvc_NetShareDel back = {};
	ASSERT_EQ(calls.pull(m.ctx, 18, NDR_IN, hex("00000000 00000000 00000000 00000000 00000000"), &back),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.in.share_name, "");
	// transport add refuses a level without an arm on push
	struct srvsvc_NetTransportAdd ta = {};
	ta.in.level = 4;
	calls.push(m.ctx, 25, NDR_IN, &ta, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	// the two transport adds push the same in half
	ta.in.level = 0;
	ta.in.info.info0.vcs = 3;
	struct srvsvc_NetServerTransportAddEx tx = {};
	tx.in.level = 0;
	tx.in.info = ta.in.info;
	EXPECT_EQ(to_hex(calls.push(m.ctx, 41, NDR_IN, &tx)), to_hex(calls.push(m.ctx, 25, NDR_IN, &ta)));
}

// The in-pull, as a server sees a request: the out half zeroed, in-and-out
// targets copied, out-only targets new and zero, unique outs absent.
TEST(SrvsvcCalls, InPullPreparesTheOutHalf)
{
	Mem m;
	for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
		// the in target a pull without NDR_FLAG_REF_ALLOC fills; out values to be reset
		struct srvsvc_NetShareInfoCtr in_ctr = {}, stale_ctr = {};
		uint32_t stale = 9;
		struct srvsvc_NetShareEnumAll r = {};
		r.in.info_ctr = &in_ctr;
		r.out.info_ctr = &stale_ctr;
		r.out.totalentries = &stale;
		r.out.resume_handle = &stale;
		r.out.result = W_ERROR(5);
		ASSERT_EQ(
		        calls.pull(
		                m.ctx, 15, NDR_IN,
		                hex("00000000 01000000 01000000 04000200 00000000 00000000 ffffffff 08000200 07000000"),
		                &r, ref_alloc),
		        NDR_ERR_SUCCESS);
		ASSERT_NE(r.out.info_ctr, nullptr);
		EXPECT_NE(r.out.info_ctr, r.in.info_ctr);
		EXPECT_NE(r.out.info_ctr, &stale_ctr);
		EXPECT_EQ(r.out.info_ctr->level, 1u);
		EXPECT_EQ(r.out.info_ctr->ctr.ctr1, r.in.info_ctr->ctr.ctr1);
		ASSERT_NE(r.out.totalentries, nullptr);
		EXPECT_EQ(*r.out.totalentries, 0u);
		EXPECT_EQ(*r.in.resume_handle, 7u);
		EXPECT_EQ(r.out.resume_handle, nullptr);
		EXPECT_EQ(W_ERROR_V(r.out.result), 0u);

		union srvsvc_NetSrvInfo stale_info;
		stale_info.info102 = (struct srvsvc_NetSrvInfo102 *)&stale;
		struct srvsvc_NetSrvGetInfo g = {};
		g.out.info = &stale_info;
		ASSERT_EQ(calls.pull(m.ctx, 21, NDR_IN, hex(level_req(102).c_str()), &g, ref_alloc), NDR_ERR_SUCCESS);
		ASSERT_NE(g.out.info, nullptr);
		EXPECT_NE(g.out.info, &stale_info);
		EXPECT_EQ(g.out.info->info102, nullptr);

		struct srvsvc_NetServerStatisticsGet s = {};
		ASSERT_EQ(calls.pull(m.ctx, 24, NDR_IN, hex("00000000 00000000 00000000 00000000"), &s, ref_alloc),
		          NDR_ERR_SUCCESS);
		ASSERT_NE(s.out.stats, nullptr);
		EXPECT_EQ(*s.out.stats, nullptr);

		struct policy_handle stale_hnd = {};
		struct srvsvc_NetShareDelCommit c = {};
		c.out.hnd = &stale_hnd;
		ASSERT_EQ(calls.pull(m.ctx, 38, NDR_IN, hex(("00000200 " + h).c_str()), &c, ref_alloc),
		          NDR_ERR_SUCCESS);
		EXPECT_EQ(c.in.hnd->handle_type, 1u);
		EXPECT_EQ(c.out.hnd, nullptr);
	}
}

// A reply that selects the empty arm of an out union under
// NDR_FLAG_REF_ALLOC leaves a zeroed union, never garbage.
TEST(SrvsvcCalls, EmptyArmUnderRefAllocIsZero)
{
	Mem m;
	struct srvsvc_NetSrvInfo100 keep = {};
	union srvsvc_NetSrvInfo caller;
	caller.info100 = &keep;
	struct srvsvc_NetSrvGetInfo g = {};
	g.in.level = 1;
	g.out.info = &caller;
	ASSERT_EQ(calls.pull(m.ctx, 21, NDR_OUT, hex("01000000 00000000"), &g, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	ASSERT_NE(g.out.info, &caller);
	EXPECT_EQ(g.out.info->info100, nullptr);
	EXPECT_EQ(caller.info100, &keep);
}

} // namespace
