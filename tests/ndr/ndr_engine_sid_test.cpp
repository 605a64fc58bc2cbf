// SID wire forms, their sizes and prints.
#include "ndr_engine_util.h"

using namespace ndrtest;

namespace {

struct dom_sid admins()
{
	struct dom_sid s = {};
	s.sid_rev_num = 1;
	s.num_auths = 2;
	s.id_auth[5] = 5;
	s.sub_auths[0] = 32;
	s.sub_auths[1] = 544;
	return s;
}

const Bytes admins_wire = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};

} // namespace

TEST(NdrEngineSid, WireForms)
{
	Mem m;
	struct dom_sid sid = admins();
	struct {
		const char *what;
		enum ndr_err_code (*push)(struct ndr_push *, int, const struct dom_sid *);
		enum ndr_err_code (*pull)(struct ndr_pull *, int, struct dom_sid *);
		uint32_t flags;
		Bytes prefix, suffix;
	} forms[] = {
	        {"dom_sid", ndr_push_dom_sid, ndr_pull_dom_sid, 0, {}, {}},
	        {"dom_sid2", ndr_push_dom_sid2, ndr_pull_dom_sid2, 0, {2, 0, 0, 0}, {}},
	        {"dom_sid2 ndr64", ndr_push_dom_sid2, ndr_pull_dom_sid2, NDR_FLAG_NDR64, {2, 0, 0, 0, 0, 0, 0, 0}, {}},
	        {"dom_sid28", ndr_push_dom_sid28, ndr_pull_dom_sid28, 0, {}, Bytes(12, 0)},
	        {"dom_sid0", ndr_push_dom_sid0, ndr_pull_dom_sid0, 0, {}, {}},
	};
	for (const auto &f : forms) {
		SCOPED_TRACE(f.what);
		struct ndr_push *push = push_with(m.ctx, f.flags);
		ASSERT_EQ(f.push(push, NDR_SCALARS, &sid), NDR_ERR_SUCCESS);
		Bytes expect = f.prefix;
		expect.insert(expect.end(), admins_wire.begin(), admins_wire.end());
		expect.insert(expect.end(), f.suffix.begin(), f.suffix.end());
		EXPECT_EQ(pushed(push), expect);
		struct ndr_pull *pull = pull_over(m.ctx, expect, f.flags);
		struct dom_sid back;
		memset(&back, 0xff, sizeof(back));
		ASSERT_EQ(f.pull(pull, NDR_SCALARS, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(memcmp(&back, &sid, sizeof(sid)), 0);
		EXPECT_EQ(pull->offset, expect.size());
	}
	EXPECT_EQ(ndr_size_dom_sid(&sid, 0), 16u);
	EXPECT_EQ(ndr_size_dom_sid28(&sid, 0), 16u);
	EXPECT_EQ(ndr_size_dom_sid(nullptr, 0), 0u);
}

TEST(NdrEngineSid, RangeAndGarbage)
{
	Mem m;
	LogCapture log;
	for (uint8_t n : {16, 0xff}) {
		Bytes w = admins_wire;
		w[1] = n;
		struct ndr_pull *p = pull_over(m.ctx, w);
		struct dom_sid s;
		EXPECT_EQ(ndr_pull_dom_sid(p, NDR_SCALARS, &s), NDR_ERR_RANGE);
		EXPECT_EQ(p->offset, 2u); // nothing after the count was read
	}
	EXPECT_TRUE(log.has("value out of range"));

	struct dom_sid six = admins();
	six.num_auths = 6;
	struct ndr_push *push = push_with(m.ctx);
	EXPECT_EQ(ndr_push_dom_sid28(push, NDR_SCALARS, &six), NDR_ERR_RANGE);
	EXPECT_TRUE(log.has("dom_sid28 allows only upto 5 sub auth [6]"));
	struct dom_sid bad = admins();
	bad.num_auths = 16;
	push = push_with(m.ctx);
	EXPECT_EQ(ndr_push_dom_sid(push, NDR_SCALARS, &bad), NDR_ERR_RANGE);

	Bytes garbage(28, 0);
	garbage[1] = 20;
	struct ndr_pull *p = pull_over(m.ctx, garbage);
	struct dom_sid s;
	memset(&s, 0xff, sizeof(s));
	ASSERT_EQ(ndr_pull_dom_sid28(p, NDR_SCALARS, &s), NDR_ERR_SUCCESS);
	struct dom_sid zero = {};
	EXPECT_EQ(memcmp(&s, &zero, sizeof(s)), 0);
	EXPECT_EQ(p->offset, 28u);
	Bytes short28(27, 0);
	p = pull_over(m.ctx, short28);
	EXPECT_EQ(ndr_pull_dom_sid28(p, NDR_SCALARS, &s), NDR_ERR_BUFSIZE);

	Bytes count_mismatch = {3, 0, 0, 0};
	count_mismatch.insert(count_mismatch.end(), admins_wire.begin(), admins_wire.end());
	p = pull_over(m.ctx, count_mismatch);
	EXPECT_EQ(ndr_pull_dom_sid2(p, NDR_SCALARS, &s), NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad array size 3 should exceed 2"));
}

TEST(NdrEngineSid, AbsentSid0AndPrint)
{
	Mem m;
	struct dom_sid zero = {};
	struct ndr_push *push = push_with(m.ctx);
	ASSERT_EQ(ndr_push_dom_sid0(push, NDR_SCALARS, &zero), NDR_ERR_SUCCESS);
	EXPECT_EQ(push->offset, 0u);
	EXPECT_EQ(ndr_size_dom_sid0(&zero, 0), 0u);
	struct ndr_pull *p = pull_over(m.ctx, Bytes{});
	struct dom_sid s;
	memset(&s, 0xff, sizeof(s));
	ASSERT_EQ(ndr_pull_dom_sid0(p, NDR_SCALARS, &s), NDR_ERR_SUCCESS);
	EXPECT_EQ(memcmp(&s, &zero, sizeof(s)), 0);

	// Printers are called through ndr_print_fn_t: these take its type.
	ndr_print_fn_t print_sid = [](ndr_print *n, const char *name, const void *v) {
		ndr_print_dom_sid(n, name, (const dom_sid *)v);
	};
	ndr_print_fn_t print_sid2 = [](ndr_print *n, const char *name, const void *v) {
		ndr_print_dom_sid2(n, name, (const dom_sid *)v);
	};
	struct dom_sid sid = admins();
	char *text = ndr_print_struct_string(m.ctx, print_sid, "owner", &sid);
	EXPECT_STREQ(text, "    owner                    : S-1-5-32-544\n");
	text = ndr_print_struct_string(m.ctx, print_sid2, "owner", nullptr);
	EXPECT_STREQ(text, "    owner                    : (NULL SID)\n");

	// authorities from 0xFFFFFFFF up are hex without leading zeros
	struct {
		uint64_t authority;
		const char *line;
	} authorities[] = {
	        {0xFFFFFFFEull, "    sid                      : S-1-4294967294-32-544\n"},
	        {0xFFFFFFFFull, "    sid                      : S-1-0xffffffff-32-544\n"},
	        {0x100000000ull, "    sid                      : S-1-0x100000000-32-544\n"},
	        {0xABCDEF012345ull, "    sid                      : S-1-0xabcdef012345-32-544\n"},
	};
	for (const auto &a : authorities) {
		struct dom_sid big = admins();
		for (int i = 0; i < 6; i++) {
			big.id_auth[i] = (uint8_t)(a.authority >> (8 * (5 - i)));
		}
		text = ndr_print_struct_string(m.ctx, print_sid, "sid", &big);
		EXPECT_STREQ(text, a.line);
	}
}
