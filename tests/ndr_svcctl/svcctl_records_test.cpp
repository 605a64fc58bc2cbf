// The service control records: status, configuration with its range
// limits, start arguments, failure actions, the relative-pointer records
// with their sizes and string placement, the packed service list and the
// socket-address print.
#include "ndr_svcctl/svcctl_util.h"

#include <korvi/ndr_svcctl.h>

#include <arpa/inet.h>
#include <netinet/in.h>

using namespace svcctl_test;

namespace {

TEST(SvcctlRecords, StatusKeepsUnnamedValuesAndBuffersAloneDoNothing)
{
	Mem m;
	struct SERVICE_STATUS st = {
	        0x10, (enum svcctl_ServiceStatus)8, SVCCTL_ACCEPT_STOP | SVCCTL_ACCEPT_SHUTDOWN, WERR_OK, 5, 6, 7};
	Bytes b = push(m.ctx, ndr_push_SERVICE_STATUS, &st);
	EXPECT_EQ(to_hex(b), "10000000"
	                     "08000000"
	                     "05000000"
	                     "00000000"
	                     "05000000"
	                     "06000000"
	                     "07000000");
	struct SERVICE_STATUS back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_SERVICE_STATUS, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ((uint32_t)back.state, 8u);
	char *s = ndr_print_struct_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, const void *p) {
		        ndr_print_SERVICE_STATUS(n, nm, (const struct SERVICE_STATUS *)p);
	        },
	        "status", &back);
	ASSERT_NE(s, nullptr);
	EXPECT_NE(std::string(s).find("UNKNOWN_ENUM_VALUE"), std::string::npos) << s;
	EXPECT_NE(std::string(s).find("SVCCTL_ACCEPT_SHUTDOWN"), std::string::npos) << s;

	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	EXPECT_EQ(ndr_push_SERVICE_STATUS(p, NDR_BUFFERS, &st), NDR_ERR_SUCCESS);
	EXPECT_EQ(p->offset, 0u);
	struct ndr_pull *pl = pull_over(m.ctx, b);
	EXPECT_EQ(ndr_pull_SERVICE_STATUS(pl, NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(pl->offset, 0u);
	EXPECT_EQ(ndr_push_SERVICE_STATUS(p, 0x4000 | NDR_SCALARS, &st), NDR_ERR_FLAGS);

	struct SERVICE_STATUS_PROCESS sp = {st, 1234, 1};
	Bytes bp = push(m.ctx, ndr_push_SERVICE_STATUS_PROCESS, &sp);
	EXPECT_EQ(bp.size(), 36u);
	struct SERVICE_STATUS_PROCESS spb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_SERVICE_STATUS_PROCESS, bp, &spb), NDR_ERR_SUCCESS);
	EXPECT_EQ(spb.process_id, 1234u);
}

// QUERY_SERVICE_CONFIG with one string present: the range covers size and
// length; the length may not pass the size; lock status strings have no
// range at all.
TEST(SvcctlRecords, ConfigStringRanges)
{
	struct Case {
		uint32_t size, length, units;
		enum ndr_err_code want;
	} cases[] = {
	        {8192, 8192, 8192, NDR_ERR_SUCCESS},
	        {8193, 8193, 8193, NDR_ERR_RANGE},
	        {8193, 10, 10, NDR_ERR_RANGE},
	        {9, 10, 10, NDR_ERR_ARRAY_SIZE},
	};
	for (const Case &c : cases) {
		Mem m;
		Bytes b;
		put32(b, 0x10);
		put32(b, 2);
		put32(b, 1);
		put32(b, 0x20000); // executablepath
		put32(b, 0);
		put32(b, 3);
		put32(b, 0);
		put32(b, 0);
		put32(b, 0);
		put_units(b, c.size, c.length, c.units);
		struct QUERY_SERVICE_CONFIG q;
		EXPECT_EQ(pull(m.ctx, ndr_pull_QUERY_SERVICE_CONFIG, b, &q), c.want) << c.size << "/" << c.length;
		if (c.want == NDR_ERR_SUCCESS) {
			EXPECT_EQ(strlen(q.executablepath), 8191u);
			EXPECT_EQ(q.tag_id, 3u);
			EXPECT_EQ(q.loadordergroup, nullptr);
		}

		// the same string as a lock owner pulls whatever its size
		Bytes l;
		put32(l, 1);
		put32(l, 0x20000);
		put32(l, 60);
		put_units(l, c.length, c.length, c.units);
		struct SERVICE_LOCK_STATUS ls;
		EXPECT_EQ(pull(m.ctx, ndr_pull_SERVICE_LOCK_STATUS, l, &ls), NDR_ERR_SUCCESS);
	}

	// push checks no range
	Mem m;
	std::string big(9000, 'y');
	struct QUERY_SERVICE_CONFIG q = {};
	q.displayname = big.c_str();
	enum ndr_err_code err;
	Bytes b = push(m.ctx, ndr_push_QUERY_SERVICE_CONFIG, &q, 0, &err);
	EXPECT_EQ(err, NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_size_QUERY_SERVICE_CONFIG(&q, 0), b.size());
	EXPECT_EQ(ndr_size_QUERY_SERVICE_CONFIG(&q, 0x80000000u), 0u);
}

TEST(SvcctlRecords, ArgumentStringRange)
{
	for (uint32_t n : {1024u, 1025u}) {
		Mem m;
		Bytes b;
		put32(b, 0x20000);
		put_units(b, n, n, n);
		struct svcctl_ArgumentString a;
		EXPECT_EQ(pull(m.ctx, ndr_pull_svcctl_ArgumentString, b, &a),
		          n == 1024 ? NDR_ERR_SUCCESS : NDR_ERR_RANGE);
	}
}

TEST(SvcctlRecords, FailureActions)
{
	Mem m;
	struct SC_ACTION act = {SC_ACTION_RESTART, 60000};
	struct SERVICE_FAILURE_ACTIONS fa = {86400, nullptr, nullptr, 1, &act};
	Bytes b = push(m.ctx, ndr_push_SERVICE_FAILURE_ACTIONS, &fa);
	EXPECT_EQ(to_hex(b), "80510100"
	                     "00000000"
	                     "00000000"
	                     "01000000"
	                     "14000000"
	                     "01000000"
	                     "01000000"
	                     "60ea0000");
	EXPECT_EQ(ndr_size_SERVICE_FAILURE_ACTIONS(&fa, 0), 32u);
	struct SERVICE_FAILURE_ACTIONS back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_SERVICE_FAILURE_ACTIONS, b, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.actions, nullptr);
	EXPECT_EQ(back.actions[0].delay, 60000u);

	// a count on the wire other than num_actions
	Bytes bad = b;
	bad[12] = 3;
	EXPECT_EQ(pull(m.ctx, ndr_pull_SERVICE_FAILURE_ACTIONS, bad, &back), NDR_ERR_ARRAY_SIZE);
	// the limit of num_actions, checked before the array's offset
	Bytes over = b;
	over[12] = 0x01;
	over[13] = 0x04; // 1025
	over.resize(16);
	EXPECT_EQ(pull(m.ctx, ndr_pull_SERVICE_FAILURE_ACTIONS, over, &back), NDR_ERR_RANGE);

	// 1024 actions pull
	std::vector<struct SC_ACTION> many(1024, act);
	fa.num_actions = 1024;
	fa.actions = many.data();
	Bytes mb = push(m.ctx, ndr_push_SERVICE_FAILURE_ACTIONS, &fa);
	EXPECT_EQ(pull(m.ctx, ndr_pull_SERVICE_FAILURE_ACTIONS, mb, &back), NDR_ERR_SUCCESS);

	// no array with num_actions 3: offset 0 and no count check
	fa.num_actions = 3;
	fa.actions = nullptr;
	Bytes nb = push(m.ctx, ndr_push_SERVICE_FAILURE_ACTIONS, &fa);
	EXPECT_EQ(nb.size(), 20u);
	ASSERT_EQ(pull(m.ctx, ndr_pull_SERVICE_FAILURE_ACTIONS, nb, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.actions, nullptr);
	EXPECT_EQ(back.num_actions, 3u);

	fa.num_actions = 1;
	fa.actions = &act;
	char *ps = ndr_print_struct_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, const void *p) {
		        ndr_print_SERVICE_FAILURE_ACTIONS(n, nm, (const struct SERVICE_FAILURE_ACTIONS *)p);
	        },
	        "fa", &fa);
	ASSERT_NE(ps, nullptr);
	std::string s(ps);
	EXPECT_NE(s.find("actions: ARRAY(1)"), std::string::npos) << s;
	EXPECT_NE(s.find("SC_ACTION_RESTART"), std::string::npos) << s;
}

TEST(SvcctlRecords, EnumStatusSizesAndPlacement)
{
	Mem m;
	const char *a = "A";
	struct ENUM_SERVICE_STATUSW w = {};
	EXPECT_EQ(ndr_size_ENUM_SERVICE_STATUSW(&w, 0), 36u);
	w.service_name = a;
	w.display_name = a;
	EXPECT_EQ(ndr_size_ENUM_SERVICE_STATUSW(&w, 0), 44u);
	EXPECT_EQ(ndr_size_ENUM_SERVICE_STATUSW(&w, 0x80000000u), 0u);
	struct ENUM_SERVICE_STATUSA as = {};
	as.service_name = a;
	as.display_name = a;
	EXPECT_EQ(ndr_size_ENUM_SERVICE_STATUSA(&as, 0), 40u);

	w.display_name = nullptr;
	w.status.state = SVCCTL_RUNNING;
	Bytes b = push(m.ctx, ndr_push_ENUM_SERVICE_STATUSW, &w);
	ASSERT_EQ(b.size(), 40u);
	EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 8)), "2400000000000000");
	EXPECT_EQ(to_hex(Bytes(b.end() - 4, b.end())), "41000000");
	struct ENUM_SERVICE_STATUSW wb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_ENUM_SERVICE_STATUSW, b, &wb), NDR_ERR_SUCCESS);
	EXPECT_STREQ(wb.service_name, "A");
	EXPECT_EQ(wb.display_name, nullptr);
	EXPECT_EQ(wb.status.state, SVCCTL_RUNNING);

	// after an odd byte under NDR_FLAG_NOALIGN the UTF-16 string still
	// starts at an even distance from the base, and its offset says so
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	p->flags |= NDR_FLAG_NOALIGN;
	ASSERT_EQ(ndr_push_uint8(p, NDR_SCALARS, 0xee), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_ENUM_SERVICE_STATUSW(p, NDR_SCALARS | NDR_BUFFERS, &w), NDR_ERR_SUCCESS);
	uint32_t at = p->offset - 4;
	EXPECT_EQ(at % 2, 0u);
	EXPECT_EQ(to_hex(Bytes(p->data + at, p->data + p->offset)), "41000000");
	EXPECT_NE(to_hex(Bytes(p->data, p->data + at)).find(to_hex(Bytes{(uint8_t)at, 0, 0, 0})), std::string::npos);

	// the 8-bit record never pads: names "AB" and "C" lie at 36 and 39
	const char *ab = "AB", *c = "C";
	as.service_name = ab;
	as.display_name = c;
	Bytes ba = push(m.ctx, ndr_push_ENUM_SERVICE_STATUSA, &as);
	ASSERT_EQ(ba.size(), 41u);
	EXPECT_EQ(ba[0], 36);
	EXPECT_EQ(ba[4], 39);
	EXPECT_EQ(to_hex(Bytes(ba.begin() + 36, ba.end())), "4142004300");
	struct ENUM_SERVICE_STATUSA abk;
	ASSERT_EQ(pull(m.ctx, ndr_pull_ENUM_SERVICE_STATUSA, ba, &abk), NDR_ERR_SUCCESS);
	EXPECT_STREQ(abk.display_name, "C");

	// an offset past the data
	Bytes bad = b;
	bad[0] = 0x80;
	EXPECT_EQ(pull(m.ctx, ndr_pull_ENUM_SERVICE_STATUSW, bad, &wb), NDR_ERR_BUFSIZE);

	struct SERVICE_DESCRIPTION d = {ab};
	EXPECT_EQ(ndr_size_SERVICE_DESCRIPTION(&d, 0), 4u + 6u);
}

// Two records: both fixed parts, then the strings in record order; the
// pull reads them back into the caller's records.
TEST(SvcctlRecords, ServiceListTwoPasses)
{
	Mem m;
	const char *n1 = "a", *d1 = "One", *n2 = "b";
	struct ENUM_SERVICE_STATUSW list[2] = {};
	list[0].service_name = n1;
	list[0].display_name = d1;
	list[1].service_name = n2;
	list[1].status.state = SVCCTL_STOPPED;
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_ENUM_SERVICE_STATUSW_array(p, 2, list), NDR_ERR_SUCCESS);
	Bytes b(p->data, p->data + p->offset);
	ASSERT_EQ(b.size(), 72u + 4u + 8u + 4u);
	EXPECT_EQ(b[0], 72);
	EXPECT_EQ(b[4], 76);
	EXPECT_EQ(b[36], 84);
	EXPECT_EQ(b[40], 0);

	struct ENUM_SERVICE_STATUSW back[2] = {};
	struct ndr_pull *pl = pull_over(m.ctx, b);
	ASSERT_EQ(ndr_pull_ENUM_SERVICE_STATUSW_array(pl, 2, back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back[0].display_name, "One");
	EXPECT_STREQ(back[1].service_name, "b");
	EXPECT_EQ(back[1].display_name, nullptr);
	EXPECT_EQ(back[1].status.state, SVCCTL_STOPPED);

	struct ndr_push *e = ndr_push_init_ctx(m.ctx);
	EXPECT_EQ(ndr_push_ENUM_SERVICE_STATUSW_array(e, 0, nullptr), NDR_ERR_SUCCESS);
	EXPECT_EQ(e->offset, 0u);
	EXPECT_EQ(ndr_pull_ENUM_SERVICE_STATUSW_array(pull_over(m.ctx, Bytes()), 0, nullptr), NDR_ERR_SUCCESS);
	// a list cut short fails in the first pass
	EXPECT_NE(ndr_pull_ENUM_SERVICE_STATUSW_array(pull_over(m.ctx, Bytes(b.begin(), b.begin() + 50)), 2, back),
	          NDR_ERR_SUCCESS);
}

TEST(SvcctlRecords, SockaddrPrint)
{
	Mem m;
	struct sockaddr_storage v4 = {}, v6 = {};
	auto *s4 = (struct sockaddr_in *)&v4;
	s4->sin_family = AF_INET;
	inet_pton(AF_INET, "192.0.2.7", &s4->sin_addr);
	auto *s6 = (struct sockaddr_in6 *)&v6;
	s6->sin6_family = AF_INET6;
	inet_pton(AF_INET6, "2001:db8::1", &s6->sin6_addr);
	for (auto [ss, want] : {std::pair{&v4, "peer                     : 192.0.2.7"},
	                        std::pair{&v6, "peer                     : 2001:db8::1"}}) {
		char *s = ndr_print_struct_string(
		        m.ctx,
		        [](struct ndr_print *n, const char *nm, const void *p) {
			        ndr_print_sockaddr_storage(n, nm, (const struct sockaddr_storage *)p);
		        },
		        "peer", ss);
		ASSERT_NE(s, nullptr);
		EXPECT_NE(std::string(s).find(want), std::string::npos) << s;
	}
}

} // namespace
