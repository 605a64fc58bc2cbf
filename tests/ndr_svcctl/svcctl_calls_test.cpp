// The service control calls through ndr_table_svcctl by opnum: the sizes
// of requests and replies, the range limits and caller-sized buffers, the
// in-pull's preparation of the reply, the A forms' wire twins and the
// interface table itself.
#include "ndr_svcctl/svcctl_util.h"

using namespace svcctl_test;

namespace {

struct policy_handle H = handle(0x11);
uint32_t u0 = 0, u1 = 1, u2 = 2;
struct SERVICE_STATUS ST = {0x10, SVCCTL_RUNNING, SVCCTL_ACCEPT_STOP, WERR_OK, 0, 1, 2};
uint8_t BYTES[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Sets the members a call needs for both halves to push.
using Fill = void (*)(void *);

struct SizeCase {
	uint32_t opnum;
	size_t in_size, out_size;
	Fill fill;
};

// The push of both halves of each call gives the sizes of the wire form;
// the pull of each half gives the same bytes again.
TEST(SvcctlCalls, RequestAndReplySizesRoundTrip)
{
	const SizeCase cases[] = {
	        {0, 20, 24,
	         [](void *p) {
		         auto *r = (struct svcctl_CloseServiceHandle *)p;
		         r->in.handle = r->out.handle = &H;
	         }},
	        {1, 24, 32,
	         [](void *p) {
		         auto *r = (struct svcctl_ControlService *)p;
		         r->in.handle = &H;
		         r->in.control = SVCCTL_CONTROL_STOP;
		         r->out.service_status = &ST;
	         }},
	        {2, 20, 4, [](void *p) { ((struct svcctl_DeleteService *)p)->in.handle = &H; }},
	        {3, 20, 24,
	         [](void *p) {
		         auto *r = (struct svcctl_LockServiceDatabase *)p;
		         r->in.handle = r->out.lock = &H;
	         }},
	        {4, 28, 20,
	         [](void *p) {
		         auto *r = (struct svcctl_QueryServiceObjectSecurity *)p;
		         r->in.handle = &H;
		         r->in.security_flags = 4;
		         r->in.offered = 5;
		         r->out.buffer = BYTES;
		         r->out.needed = &u2;
	         }},
	        {5, 40, 4,
	         [](void *p) {
		         auto *r = (struct svcctl_SetServiceObjectSecurity *)p;
		         r->in.handle = &H;
		         r->in.buffer = BYTES;
		         r->in.offered = 5;
	         }},
	        {6, 20, 32,
	         [](void *p) {
		         auto *r = (struct svcctl_QueryServiceStatus *)p;
		         r->in.handle = &H;
		         r->out.service_status = &ST;
	         }},
	        {7, 0, 4, [](void *) {}},
	        {8, 20, 24,
	         [](void *p) {
		         auto *r = (struct svcctl_UnlockServiceDatabase *)p;
		         r->in.lock = r->out.lock = &H;
	         }},
	        {9, 0, 4, [](void *) {}},
	        {10, 32, 4,
	         [](void *p) {
		         auto *r = (struct svcctl_SCSetServiceBitsW *)p;
		         r->in.handle = &H;
		         r->in.bits = 3;
		         r->in.bitson = 1;
	         }},
	        {11, 56, 8,
	         [](void *p) {
		         auto *r = (struct svcctl_ChangeServiceConfigW *)p;
		         r->in.handle = &H;
		         r->out.tag_id = &u1;
	         }},
	        {15, 12, 24,
	         [](void *p) {
		         auto *r = (struct svcctl_OpenSCManagerW *)p;
		         r->in.access_mask = SC_RIGHT_MGR_CONNECT;
		         r->out.handle = &H;
	         }},
	        {29, 24, 16,
	         [](void *p) {
		         auto *r = (struct svcctl_QueryServiceConfigA *)p;
		         r->in.handle = &H;
		         r->in.offered = 8;
		         r->out.query = BYTES;
		         r->out.needed = &u0;
	         }},
	        {34, 0, 4, [](void *) {}},
	        {35, 0, 4, [](void *) {}},
	        {43, 0, 4, [](void *) {}},
	        {38, 28, 8,
	         [](void *p) {
		         auto *r = (struct svcctl_QueryServiceConfig2A *)p;
		         r->in.handle = &H;
		         r->in.info_level = SERVICE_CONFIG_DESCRIPTION;
		         r->out.needed = &u0;
	         }},
	        {39, 28, 28,
	         [](void *p) {
		         auto *r = (struct svcctl_QueryServiceConfig2W *)p;
		         r->in.handle = &H;
		         r->in.info_level = SERVICE_CONFIG_FAILURE_ACTIONS;
		         r->in.offered = 16;
		         r->out.buffer = BYTES;
		         r->out.needed = &u2;
	         }},
	};
	for (const SizeCase &c : cases) {
		SCOPED_TRACE(c.opnum);
		Mem m;
		void *r = calls.record(m.ctx, c.opnum);
		c.fill(r);
		enum ndr_err_code err;
		Bytes in = calls.push(m.ctx, c.opnum, NDR_IN, r, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS);
		Bytes out = calls.push(m.ctx, c.opnum, NDR_OUT, r, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS);
		EXPECT_EQ(in.size(), c.in_size);
		EXPECT_EQ(out.size(), c.out_size);
		calls.expect_round_trip(c.opnum, NDR_IN, nullptr, in);
		calls.expect_round_trip(c.opnum, NDR_OUT, &in, out);
	}
}

// The A forms and the second configuration call share their twins' bytes.
TEST(SvcctlCalls, TwinsWriteTheSameBytes)
{
	Mem m;
	const char *path = "C:\\svc.exe";
	struct {
		uint32_t a, w;
	} twins[] = {{22, 10}, {23, 11}, {30, 18}, {32, 20}, {33, 21}, {36, 37}};
	for (auto t : twins) {
		SCOPED_TRACE(t.a);
		void *ra = calls.record(m.ctx, t.a);
		void *rw = calls.record(m.ctx, t.w);
		// every pair has the handle first and a layout shared member by member
		auto fill = [&](uint32_t op, void *r) {
			switch (op) {
			case 10:
			case 22: {
				auto *x = (struct svcctl_SCSetServiceBitsW *)r;
				x->in.handle = &H;
				x->in.bits = 9;
				x->in.immediate = 1;
				break;
			}
			case 11:
			case 23: {
				auto *x = (struct svcctl_ChangeServiceConfigW *)r;
				x->in.handle = &H;
				x->in.start_type = SVCCTL_AUTO_START;
				x->in.binary_path = path;
				x->in.password = "pw";
				x->out.tag_id = &u2;
				break;
			}
			case 18:
			case 30: {
				static const char *owner = "me";
				static struct SERVICE_LOCK_STATUS ls = {1, owner, 30};
				auto *x = (struct svcctl_QueryServiceLockStatusW *)r;
				x->in.handle = &H;
				x->in.offered = 0xffffffff;
				x->out.lock_status = &ls;
				x->out.needed = &u1;
				break;
			}
			case 20:
			case 21:
			case 32:
			case 33: {
				static const char *dn = "Display";
				auto *x = (struct svcctl_GetServiceDisplayNameW *)r;
				x->in.handle = &H;
				x->in.service_name = "svc";
				x->in.display_name_length = &u2;
				x->out.display_name = &dn;
				x->out.display_name_length = &u1;
				break;
			}
			case 36:
			case 37: {
				static uint8_t b = 5;
				auto *x = (struct svcctl_ChangeServiceConfig2W *)r;
				x->in.handle = &H;
				x->in.info_level = 1;
				x->in.info = &b;
				break;
			}
			}
		};
		fill(t.a, ra);
		fill(t.w, rw);
		for (int half : {NDR_IN, NDR_OUT}) {
			Bytes a = calls.push(m.ctx, t.a, half, ra);
			EXPECT_FALSE(a.empty() && half == NDR_IN);
			EXPECT_EQ(to_hex(a), to_hex(calls.push(m.ctx, t.w, half, rw)));
		}
		Bytes in = calls.push(m.ctx, t.a, NDR_IN, ra);
		calls.expect_round_trip(t.a, NDR_IN, nullptr, in);
		calls.expect_round_trip(t.a, NDR_OUT, &in, calls.push(m.ctx, t.a, NDR_OUT, ra));
	}
	// the single byte of info
	auto *x = (struct svcctl_ChangeServiceConfig2A *)calls.record(m.ctx, 36);
	x->in.handle = &H;
	x->in.info_level = 2;
	EXPECT_EQ(to_hex(calls.push(m.ctx, 36, NDR_IN, x)).substr(40), "0200000000000000");
	uint8_t five = 5;
	x->in.info = &five;
	EXPECT_EQ(to_hex(calls.push(m.ctx, 36, NDR_IN, x)).substr(40, 8), "02000000");
	EXPECT_EQ(calls.push(m.ctx, 36, NDR_IN, x).back(), 5);
}

struct RangeCase {
	const char *what;
	uint32_t opnum;
	int half;
	Bytes prime, wire;
	enum ndr_err_code want;
};

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes b;
	for (const Bytes &p : parts) {
		b.insert(b.end(), p.begin(), p.end());
	}
	return b;
}

Bytes u32(uint32_t v)
{
	Bytes b;
	put32(b, v);
	return b;
}

Bytes zeros(size_t n)
{
	return Bytes(n, 0);
}

// Pull limits: each checked as its value is read; counts of the
// caller-sized buffers against offered.
TEST(SvcctlCalls, PullLimits)
{
	const Bytes h = zeros(20);
	const RangeCase cases[] = {
	        {"qos offered max", 4, NDR_IN, {}, cat({h, u32(4), u32(0x40000)}), NDR_ERR_SUCCESS},
	        {"qos offered over", 4, NDR_IN, {}, cat({h, u32(4), u32(0x40001)}), NDR_ERR_RANGE},
	        {"qos needed over", 4, NDR_OUT, cat({h, u32(4), u32(0)}), cat({u32(0), u32(0x40001), u32(0)}),
	         NDR_ERR_RANGE},
	        {"qos count over offered", 4, NDR_OUT, cat({h, u32(4), u32(0)}),
	         cat({u32(4), zeros(4), u32(0), u32(0)}), NDR_ERR_ARRAY_SIZE},
	        {"sos any offered", 5, NDR_IN, {}, cat({h, u32(4), u32(4), zeros(4), u32(4)}), NDR_ERR_SUCCESS},
	        {"sos count below offered",
	         5,
	         NDR_IN,
	         {},
	         cat({h, u32(4), u32(8), zeros(8), u32(9)}),
	         NDR_ERR_ARRAY_SIZE},
	        {"enum offered max",
	         14,
	         NDR_IN,
	         {},
	         cat({h, u32(0x30), u32(3), u32(0x40000), u32(0)}),
	         NDR_ERR_SUCCESS},
	        {"enum offered over", 14, NDR_IN, {}, cat({h, u32(0x30), u32(3), u32(0x40001), u32(0)}), NDR_ERR_RANGE},
	        {"enum returned over", 14, NDR_OUT, cat({h, u32(0x30), u32(3), u32(0), u32(0)}),
	         cat({u32(0), u32(0), u32(0x40001), u32(0), u32(0)}), NDR_ERR_RANGE},
	        {"deps offered over", 13, NDR_IN, {}, cat({h, u32(3), u32(0x40001)}), NDR_ERR_RANGE},
	        {"config offered max", 17, NDR_IN, {}, cat({h, u32(8192)}), NDR_ERR_SUCCESS},
	        {"config offered over", 17, NDR_IN, {}, cat({h, u32(8193)}), NDR_ERR_RANGE},
	        {"lock any offered", 18, NDR_IN, {}, cat({h, u32(0xffffffff)}), NDR_ERR_SUCCESS},
	        {"lock any needed", 18, NDR_OUT, cat({h, u32(0)}),
	         cat({u32(0), u32(0), u32(0), u32(0xffffffff), u32(0)}), NDR_ERR_SUCCESS},
	        {"start args over", 19, NDR_IN, {}, cat({h, u32(1025)}), NDR_ERR_RANGE},
	        {"start no args", 19, NDR_IN, {}, cat({h, u32(2), u32(0)}), NDR_ERR_SUCCESS},
	        {"config2 offered max", 39, NDR_IN, {}, cat({h, u32(1), u32(0x2000)}), NDR_ERR_SUCCESS},
	        {"config2 offered over", 39, NDR_IN, {}, cat({h, u32(1), u32(0x2001)}), NDR_ERR_RANGE},
	        {"config2 needed over", 39, NDR_OUT, cat({h, u32(1), u32(0)}), cat({u32(0), u32(0x2001), u32(0)}),
	         NDR_ERR_RANGE},
	        {"statusex needed over", 40, NDR_OUT, cat({h, u32(0), u32(0)}), cat({u32(0), u32(0x2001), u32(0)}),
	         NDR_ERR_RANGE},
	        {"exw offered over",
	         42,
	         NDR_IN,
	         {},
	         cat({h, u32(0), u32(0x30), u32(3), u32(0x40001), u32(0), u32(0)}),
	         NDR_ERR_RANGE},
	        {"exw resume in over",
	         42,
	         NDR_IN,
	         {},
	         cat({h, u32(0), u32(0x30), u32(3), u32(0), u32(0x20000), u32(0x40001), u32(0)}),
	         NDR_ERR_RANGE},
	        {"exw resume out over", 42, NDR_OUT, cat({h, u32(0), u32(0x30), u32(3), u32(0), u32(0), u32(0)}),
	         cat({u32(0), u32(0), u32(0), u32(0x20000), u32(0x40001), u32(0)}), NDR_ERR_RANGE},
	        {"exw no resume", 42, NDR_OUT, cat({h, u32(0), u32(0x30), u32(3), u32(0), u32(0), u32(0)}),
	         cat({u32(0), u32(0), u32(0), u32(0), u32(0)}), NDR_ERR_SUCCESS},
	        {"status A short count", 26, NDR_OUT, cat({h, u32(0x30), u32(3), u32(16), u32(0)}),
	         cat({u32(8), zeros(8), u32(0), u32(0), u32(0), u32(0)}), NDR_ERR_ARRAY_SIZE},
	        {"status A empty", 26, NDR_OUT, cat({h, u32(0x30), u32(3), u32(0), u32(0)}),
	         cat({u32(0), u32(0), u32(0), u32(0), u32(0)}), NDR_ERR_SUCCESS},
	        {"config A short data", 29, NDR_OUT, cat({h, u32(8)}), cat({zeros(4)}), NDR_ERR_BUFSIZE},
	};
	for (const RangeCase &c : cases) {
		for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
			SCOPED_TRACE(std::string(c.what) + (ref_alloc ? " ref_alloc" : ""));
			Mem m;
			void *r = calls.record(m.ctx, c.opnum);
			if (!c.prime.empty()) {
				ASSERT_EQ(calls.pull(m.ctx, c.opnum, NDR_IN, c.prime, r, ref_alloc), NDR_ERR_SUCCESS);
			}
			struct ndr_pull *ndr = pull_over(m.ctx, c.wire, ref_alloc);
			EXPECT_EQ(calls.row(c.opnum)->ndr_pull(ndr, c.half, r), c.want);
		}
	}
}

TEST(SvcctlCalls, PushSendsOutOfRangeValuesAndRefusesNullRefs)
{
	Mem m;
	uint32_t big = 0x50000;
	struct svcctl_QueryServiceObjectSecurity q = {};
	q.in.handle = &H;
	q.in.offered = 0x40001;
	q.out.buffer = nullptr;
	q.out.needed = &big;
	enum ndr_err_code err;
	EXPECT_EQ(calls.push(m.ctx, 4, NDR_IN, &q, &err).size(), 28u);
	q.in.offered = 0;
	q.out.buffer = BYTES;
	EXPECT_EQ(calls.push(m.ctx, 4, NDR_OUT, &q, &err).size(), 12u);
	EXPECT_EQ(err, NDR_ERR_SUCCESS);
	q.out.buffer = BYTES;
	q.out.needed = nullptr;
	calls.push(m.ctx, 4, NDR_OUT, &q, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);

	struct svcctl_EnumServicesStatusW e = {};
	e.in.handle = &H;
	e.in.offered = 0x40001;
	EXPECT_EQ(calls.push(m.ctx, 14, NDR_IN, &e, &err).size(), 36u);

	// the caller-sized buffers: NULL with offered above 0 is refused, and
	// nothing of the half is written
	struct svcctl_EnumServicesStatusA a = {};
	a.in.offered = 4;
	a.out.needed = &u0;
	a.out.services_returned = &u0;
	calls.push(m.ctx, 26, NDR_OUT, &a, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	struct svcctl_QueryServiceConfigA qa = {};
	qa.in.offered = 4;
	qa.out.needed = &u0;
	calls.push(m.ctx, 29, NDR_OUT, &qa, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	struct EnumServicesStatusExA xa = {};
	const char *none = nullptr;
	xa.in.offered = 4;
	xa.out.needed = xa.out.service_returned = &u0;
	xa.out.group_name = &none;
	calls.push(m.ctx, 41, NDR_OUT, &xa, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	xa.in.offered = 0;
	EXPECT_EQ(to_hex(calls.push(m.ctx, 41, NDR_OUT, &xa, &err)), "00000000"
	                                                             "00000000"
	                                                             "00000000"
	                                                             "00000000"
	                                                             "00000000");
	xa.out.group_name = nullptr;
	calls.push(m.ctx, 41, NDR_OUT, &xa, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);

	EXPECT_EQ(calls.row(0)->ndr_push(ndr_push_init_ctx(m.ctx), 0x1000, &q), NDR_ERR_FLAGS);
	EXPECT_EQ(calls.row(34)->ndr_pull(pull_over(m.ctx, Bytes()), 0x1000, &q), NDR_ERR_FLAGS);
}

// What the pull of a request prepares for the reply.
TEST(SvcctlCalls, InPullPreparesTheReply)
{
	Mem m;
	struct svcctl_CloseServiceHandle c = {};
	c.in.handle = &H;
	Bytes in = calls.push(m.ctx, 0, NDR_IN, &c);
	struct svcctl_CloseServiceHandle cb = {};
	ASSERT_EQ(calls.pull(m.ctx, 0, NDR_IN, in, &cb, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	ASSERT_NE(cb.out.handle, nullptr);
	EXPECT_EQ(cb.out.handle->handle_type, 0x11111111u);
	EXPECT_EQ(to_hex(calls.push(m.ctx, 0, NDR_OUT, &cb)), to_hex(cat({in, u32(0)})));

	struct svcctl_EnumDependentServicesW d = {};
	ASSERT_EQ(calls.pull(m.ctx, 13, NDR_IN, cat({zeros(20), u32(1), u32(100)}), &d, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	ASSERT_NE(d.out.service_status, nullptr);
	EXPECT_EQ(Bytes(d.out.service_status, d.out.service_status + 100), zeros(100));
	EXPECT_EQ(*d.out.needed, 0u);
	EXPECT_EQ(*d.out.services_returned, 0u);

	struct svcctl_GetServiceDisplayNameW g = {};
	Bytes gin = cat({zeros(20), u32(0), u32(0)});
	ASSERT_EQ(calls.pull(m.ctx, 20, NDR_IN, gin, &g, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	ASSERT_NE(g.out.display_name, nullptr);
	EXPECT_EQ(*g.out.display_name, nullptr);
	EXPECT_EQ(g.out.display_name_length, nullptr);
	EXPECT_EQ(to_hex(calls.push(m.ctx, 20, NDR_OUT, &g)), "000000000000000000000000");

	struct svcctl_CreateServiceA ca = {};
	ca.out.result = WERR_ACCESS_DENIED;
	Bytes cain = cat({zeros(20), zeros(4 * 11)});
	ASSERT_EQ(calls.pull(m.ctx, 24, NDR_IN, cain, &ca, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	EXPECT_EQ(ca.out.TagId, nullptr);
	EXPECT_EQ(W_ERROR_V(ca.out.result), 0u);
	EXPECT_EQ(to_hex(calls.push(m.ctx, 24, NDR_OUT, &ca)), "0000000000000000");

	struct svcctl_GetCurrentGroupeStateW p = {};
	p.out.result = WERR_ACCESS_DENIED;
	ASSERT_EQ(calls.pull(m.ctx, 34, NDR_IN, Bytes(), &p), NDR_ERR_SUCCESS);
	EXPECT_TRUE(W_ERROR_EQUAL(p.out.result, WERR_ACCESS_DENIED));
}

TEST(SvcctlCalls, CreateServiceW)
{
	Mem m;
	uint8_t deps[5] = {'a', 0, 0, 0, 0};
	struct svcctl_CreateServiceW c = {};
	c.in.scmanager_handle = &H;
	c.in.ServiceName = "svc";
	c.in.binary_path = "x";
	c.in.dependencies = deps;
	c.in.dependencies_size = 5;
	c.in.password_size = 16;
	Bytes in = calls.push(m.ctx, 12, NDR_IN, &c);
	ASSERT_FALSE(in.empty());
	// the NULL password is a zero id followed by its size
	EXPECT_EQ(to_hex(Bytes(in.end() - 8, in.end())), "0000000010000000");
	calls.expect_round_trip(12, NDR_IN, nullptr, in);

	// a dependencies count of 4 against a size of 5 fails once the in part
	// is read, before any reply storage is made
	c.in.dependencies_size = 4;
	Bytes bad = calls.push(m.ctx, 12, NDR_IN, &c);
	c.in.dependencies_size = 5;
	// the size member after the 4 bytes says 5: it comes before the start
	// name's id, the password's id and the password size
	Bytes patched = bad;
	patched[bad.size() - 16] = 5;
	struct svcctl_CreateServiceW b = {};
	EXPECT_EQ(calls.row(12)->ndr_pull(pull_over(m.ctx, patched, NDR_FLAG_REF_ALLOC), NDR_IN, &b),
	          NDR_ERR_ARRAY_SIZE);
	EXPECT_EQ(b.out.handle, nullptr);
	EXPECT_EQ(b.in.password_size, 16u);

	std::string s = calls.print(m.ctx, 12, NDR_IN, &c);
	EXPECT_NE(s.find("ServiceName              : 'svc'"), std::string::npos) << s;
	EXPECT_EQ(s.find("ServiceName              : *"), std::string::npos) << s;
	EXPECT_NE(s.find("password_size            : 0x00000010 (16)"), std::string::npos) << s;
	uint8_t pw[4] = {'s', 'e', 'c', 'r'};
	c.in.password = pw;
	c.in.password_size = 4;
	s = calls.print(m.ctx, 12, NDR_IN, &c);
	EXPECT_EQ(s.find("0x73"), std::string::npos) << s;
	EXPECT_NE(s.find("password"), std::string::npos) << s;

	// a NULL service name goes out as three zero counts after the handle
	c.in.ServiceName = nullptr;
	Bytes unnamed = calls.push(m.ctx, 12, NDR_IN, &c);
	ASSERT_GE(unnamed.size(), 32u);
	EXPECT_EQ(to_hex(Bytes(unnamed.begin() + 20, unnamed.begin() + 32)), std::string(24, '0'));
	struct svcctl_OpenServiceW o = {};
	o.in.scmanager_handle = &H;
	o.in.access_mask = 4;
	EXPECT_EQ(to_hex(Bytes(calls.push(m.ctx, 16, NDR_IN, &o))).substr(40), std::string(24, '0') + "04000000");
}

TEST(SvcctlCalls, ChangeConfigPrintRedactsThePassword)
{
	Mem m;
	for (uint32_t op : {11u, 23u}) {
		struct svcctl_ChangeServiceConfigW c = {};
		c.in.handle = &H;
		c.in.password = "Hunter2secret";
		c.in.start_type = (enum svcctl_StartType)7;
		std::string s = calls.print(m.ctx, op, NDR_IN, &c);
		EXPECT_EQ(s.find("Hunter2"), std::string::npos) << s;
		EXPECT_NE(s.find("password"), std::string::npos) << s;
		EXPECT_NE(s.find("UNKNOWN_ENUM_VALUE"), std::string::npos) << s;
		Bytes in = calls.push(m.ctx, op, NDR_IN, &c);
		calls.expect_round_trip(op, NDR_IN, nullptr, in);
	}
}

TEST(SvcctlCalls, StartServiceArguments)
{
	Mem m;
	struct svcctl_ArgumentString args[3] = {{"a"}, {"bb"}, {nullptr}};
	struct svcctl_StartServiceW s = {};
	s.in.handle = &H;
	s.in.NumArgs = 3;
	s.in.Arguments = args;
	Bytes in = calls.push(m.ctx, 19, NDR_IN, &s);
	calls.expect_round_trip(19, NDR_IN, nullptr, in);
	// three on the wire, NumArgs 2
	Bytes bad = in;
	bad[20] = 2;
	struct svcctl_StartServiceW b = {};
	EXPECT_EQ(calls.row(19)->ndr_pull(pull_over(m.ctx, bad, NDR_FLAG_REF_ALLOC), NDR_IN, &b), NDR_ERR_ARRAY_SIZE);
	std::string p = calls.print(m.ctx, 19, NDR_IN, &s);
	EXPECT_NE(p.find("Arguments: ARRAY(3)"), std::string::npos) << p;

	// the A form: one string, NumArgs never compared
	struct svcctl_StartServiceA a = {};
	a.in.handle = &H;
	a.in.NumArgs = 5;
	a.in.Arguments = "one";
	Bytes ain = calls.push(m.ctx, 31, NDR_IN, &a);
	EXPECT_EQ(ain.size(), 20u + 4 + 4 + 12 + 8);
	calls.expect_round_trip(31, NDR_IN, nullptr, ain);
}

// The single service record of the A dependency listing: its names lie
// right after its fixed part and the reply goes on after them.
TEST(SvcctlCalls, DependentServicesARecordReadsBack)
{
	Mem m;
	const char *n = "svc", *d = "Service";
	struct ENUM_SERVICE_STATUSA rec = {n, d, ST};
	Bytes prime = cat({zeros(20), u32(3), u32(64)});
	for (bool names : {true, false}) {
		SCOPED_TRACE(names);
		if (!names) {
			rec.service_name = rec.display_name = nullptr;
		}
		struct svcctl_EnumDependentServicesA r = {};
		r.in.service = &H;
		r.out.service_status = &rec;
		r.out.needed = &u2;
		r.out.services_returned = &u1;
		Bytes out = calls.push(m.ctx, 25, NDR_OUT, &r);
		EXPECT_EQ(out.size(), names ? 4u + 36 + 4 + 8 + 12 : 4u + 36 + 12);
		calls.expect_round_trip(25, NDR_OUT, &prime, out);
		struct svcctl_EnumDependentServicesA b = {};
		ASSERT_EQ(calls.pull(m.ctx, 25, NDR_IN, prime, &b), NDR_ERR_SUCCESS);
		ASSERT_EQ(calls.pull(m.ctx, 25, NDR_OUT, out, &b), NDR_ERR_SUCCESS);
		EXPECT_EQ(*b.out.needed, 2u);
		EXPECT_EQ(*b.out.services_returned, 1u);
		if (names) {
			EXPECT_STREQ(b.out.service_status->display_name, "Service");
		}
	}
	struct svcctl_EnumDependentServicesA r = {};
	r.out.needed = &u2;
	r.out.services_returned = &u1;
	EXPECT_EQ(to_hex(calls.push(m.ctx, 25, NDR_OUT, &r)), "00000000"
	                                                      "02000000"
	                                                      "01000000"
	                                                      "00000000");
}

TEST(SvcctlCalls, ConformantReplyBuffers)
{
	// a reply whose size differs from offered: read whole under
	// NDR_FLAG_REF_ALLOC and refused after the result; refused before the
	// bytes without it, the caller's buffer untouched
	Bytes prime = cat({zeros(20), u32(1), u32(16)});
	Bytes reply = cat({u32(32), Bytes(32, 0xab), u32(0), u32(0)});
	for (uint32_t op : {39u, 40u}) {
		Mem m;
		struct svcctl_QueryServiceConfig2W r = {};
		ASSERT_EQ(calls.pull(m.ctx, op, NDR_IN, prime, &r), NDR_ERR_SUCCESS);
		uint8_t *mine = r.out.buffer;
		struct ndr_pull *ndr = pull_over(m.ctx, reply, 0);
		EXPECT_EQ(calls.row(op)->ndr_pull(ndr, NDR_OUT, &r), NDR_ERR_ARRAY_SIZE);
		EXPECT_EQ(ndr->offset, 4u);
		EXPECT_EQ(mine[0], 0);
		struct ndr_pull *ra = pull_over(m.ctx, reply, NDR_FLAG_REF_ALLOC);
		EXPECT_EQ(calls.row(op)->ndr_pull(ra, NDR_OUT, &r), NDR_ERR_ARRAY_SIZE);
		EXPECT_EQ(ra->offset, reply.size());
	}
	Mem m;
	struct svcctl_QueryServiceStatusEx x = {};
	x.in.info_level = (enum svcctl_StatusLevel)0;
	EXPECT_NE(calls.print(m.ctx, 40, NDR_IN, &x).find("SVC_STATUS_PROCESS_INFO"), std::string::npos);
	x.in.info_level = (enum svcctl_StatusLevel)3;
	EXPECT_NE(calls.print(m.ctx, 40, NDR_IN, &x).find("UNKNOWN_ENUM_VALUE"), std::string::npos);

	// printing the inline and the conformant forms
	struct svcctl_QueryServiceConfig2A a = {};
	a.in.offered = 2;
	a.out.buffer = BYTES;
	a.out.needed = &u0;
	std::string s = calls.print(m.ctx, 38, NDR_OUT, &a);
	EXPECT_EQ(s.find("buffer                   : *"), std::string::npos) << s;
	EXPECT_NE(s.find("buffer: ARRAY(2)"), std::string::npos) << s;
	struct svcctl_QueryServiceConfig2W w = {};
	w.in.offered = 2;
	w.out.buffer = BYTES;
	w.out.needed = &u0;
	s = calls.print(m.ctx, 39, NDR_OUT, &w);
	EXPECT_NE(s.find("buffer                   : *"), std::string::npos) << s;
	EXPECT_NE(s.find("buffer: ARRAY(2)"), std::string::npos) << s;
}

TEST(SvcctlCalls, InterfaceTable)
{
	const struct ndr_interface_table *t = ndr_table_by_name("svcctl");
	ASSERT_EQ(t, &ndr_table_svcctl);
	EXPECT_STREQ(t->helpstring, "Service Control");
	EXPECT_EQ(t->num_calls, 44u);
	EXPECT_EQ(t->syntax_id.if_version, 2u);
	EXPECT_EQ(t->syntax_id.uuid.time_low, 0x367abb81u);
	EXPECT_STREQ(t->calls[41].name, "EnumServicesStatusExA");
	EXPECT_STREQ(t->calls[43].name, "svcctl_SCSendTSMessage");
	EXPECT_EQ(t->calls[44].name, nullptr);
	ASSERT_EQ(t->endpoints->count, 2u);
	EXPECT_STREQ(t->endpoints->names[0], "ncacn_np:[\\pipe\\svcctl]");
	EXPECT_STREQ(t->endpoints->names[1], "ncalrpc:");
	EXPECT_STREQ(t->authservices->names[0], "host");
	for (uint32_t op = 0; op < 44; op++) {
		Mem m;
		void *r = calls.record(m.ctx, op);
		std::string s = calls.print(m.ctx, op, NDR_IN | NDR_OUT, r);
		EXPECT_NE(s.find(t->calls[op].name), std::string::npos) << op;
	}
}

} // namespace
