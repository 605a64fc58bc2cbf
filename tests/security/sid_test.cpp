// SID text form, comparisons, RIDs and arrays.
#include <gtest/gtest.h>

#include "security/test_ctx.h"

#include <korvi/security.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/ndr.h>

#include "ndr/typed_fn.h"

#include "common/alloc_fail.h"

namespace {

using sectest::Ctx;
using sectest::sid_text;

TEST(SidText, ParseTable)
{
	struct Row {
		const char *in;
		bool ok;
		const char *out;
	} rows[] = {
	        {"S-1-5-21-1-2-3", true, "S-1-5-21-1-2-3"},
	        {"s-1-5", true, "S-1-5"},
	        {"S-1-0x5-32", true, "S-1-5-32"},
	        {"S-1-010-1", true, "S-1-8-1"},
	        {"S-1-0xffffffff", true, "S-1-0xffffffff"},
	        {"S-1-4294967294", true, "S-1-4294967294"},
	        {"S-1-281474976710655-1", true, "S-1-0xffffffffffff-1"},
	        {"S-1-281474976710656", false, nullptr},
	        {"S-255-5", true, "S-255-5"},
	        {"S-256-5", false, nullptr},
	        {"S-1-5-", false, nullptr},
	        {"S-1-5-4294967295", true, "S-1-5-4294967295"},
	        {"S-1-5-4294967296", false, nullptr},
	        {"S-1-5-x", false, nullptr},
	        {"S-1", false, nullptr},
	        {"X-1-5", false, nullptr},
	        {"S--1-5", false, nullptr},
	        {"S-1--5", false, nullptr},
	        {"S-1-5--1", false, nullptr},
	        {"S-1-5-+1", false, nullptr},
	        {"", false, nullptr},
	        {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", true, "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
	        {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false, nullptr},
	};
	for (const auto &r : rows) {
		struct dom_sid sid;
		EXPECT_EQ(dom_sid_parse(r.in, &sid), r.ok) << r.in;
		if (r.ok) {
			EXPECT_EQ(sid_text(&sid), r.out) << r.in;
			for (int i = sid.num_auths; i < 15; i++) {
				EXPECT_EQ(sid.sub_auths[i], 0u);
			}
		}
	}
}

TEST(SidText, EndPosition)
{
	struct dom_sid sid;
	const char *in = "S-1-5-32-544)";
	const char *end = nullptr;
	ASSERT_TRUE(dom_sid_parse_endp(in, &sid, &end));
	EXPECT_EQ(end, in + 12);
	end = nullptr;
	ASSERT_TRUE(dom_sid_parse_endp("S-1-5)", &sid, &end));
	EXPECT_EQ(end, nullptr);
}

TEST(SidText, FormatBufferAndAllocation)
{
	Ctx c;
	struct dom_sid sid;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1000", &sid));
	char small[6];
	EXPECT_EQ(dom_sid_string_buf(&sid, small, sizeof(small)), 13);
	EXPECT_STREQ(small, "S-1-5");
	EXPECT_EQ(dom_sid_string_buf(nullptr, small, sizeof(small)), 10);
	char *s = dom_sid_string(c.mem, nullptr);
	EXPECT_STREQ(s, "(NULL SID)");
	s = dom_sid_string(c.mem, &sid);
	EXPECT_STREQ(s, "S-1-5-21-1000");
	EXPECT_STREQ(hpool_get_name(s), s);

	DATA_BLOB b = {(uint8_t *)"S-1-5-18xyz", 8};
	struct dom_sid *p = dom_sid_parse_length(c.mem, &b);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(dom_sid_equal(p, &global_sid_System));
	EXPECT_EQ(dom_sid_parse_hpool(c.mem, "S-1-x"), nullptr);

	korvi::test::run_alloc_failures([](HPOOL_CTX *m) { return dom_sid_parse_hpool(m, "S-1-5-32-544") != nullptr; });
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) { return dom_sid_string(m, &sid) != nullptr; });
}

// The text of SIDs at the limits of every field, cut at every buffer size,
// against what the same printf formats leave.
TEST(SidText, FormatMatchesPrintfAtEverySize)
{
	auto reference = [](const struct dom_sid &sid) {
		uint64_t ia = 0;
		for (int i = 0; i < 6; i++) {
			ia = (ia << 8) | sid.id_auth[i];
		}
		char buf[256];
		int n = snprintf(buf, sizeof(buf), ia >= UINT32_MAX ? "S-%hhu-0x%llx" : "S-%hhu-%llu", sid.sid_rev_num,
		                 (unsigned long long)ia);
		for (int i = 0; i < sid.num_auths && i < 15; i++) {
			n += snprintf(buf + n, sizeof(buf) - (size_t)n, "-%u", (unsigned)sid.sub_auths[i]);
		}
		return std::string(buf, (size_t)n);
	};
	struct dom_sid sids[7] = {};
	sids[0].sid_rev_num = 255;
	sids[0].num_auths = 15;
	memset(sids[0].id_auth, 0xff, 6);
	for (auto &a : sids[0].sub_auths) {
		a = UINT32_MAX;
	}
	sids[1].id_auth[2] = 0xff, sids[1].id_auth[3] = 0xff, sids[1].id_auth[4] = 0xff, sids[1].id_auth[5] = 0xfe;
	sids[1].num_auths = 1;
	sids[2] = sids[1];
	sids[2].id_auth[5] = 0xff; // UINT32_MAX itself is written in hex
	sids[3].num_auths = 0;     // S-0-0
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-10-200-3000-4294967295", &sids[4]));
	// Every digit count on both sides of each power of ten.
	ASSERT_TRUE(dom_sid_parse(
	        "S-9-99-0-9-10-99-100-999-1000-9999-10000-99999-100000-999999-1000000-9999999-10000000", &sids[5]));
	ASSERT_TRUE(dom_sid_parse("S-100-4294967294-99999999-100000000-999999999-1000000000-1234567890-4294967295",
	                          &sids[6]));
	for (const auto &sid : sids) {
		std::string want = reference(sid);
		std::vector<int> sizes;
		for (int size = 0; size <= (int)want.size() + 1; size++) {
			sizes.push_back(size);
		}
		sizes.push_back(DOM_SID_STR_BUFLEN);
		sizes.push_back(255);
		for (int size : sizes) {
			char buf[256];
			memset(buf, 'x', sizeof(buf));
			EXPECT_EQ(dom_sid_string_buf(&sid, buf, size), (int)want.size()) << want;
			if (size > 0) {
				size_t kept = std::min(want.size(), (size_t)size - 1);
				EXPECT_EQ(std::string(buf, kept), want.substr(0, kept));
				EXPECT_EQ(buf[kept], '\0');
			}
			EXPECT_EQ(buf[size], 'x') << "wrote past " << size;
		}
	}
	EXPECT_EQ(dom_sid_string_buf(&sids[4], nullptr, 0), 31);
}

// Every cut and extension of a few wire SIDs (sub-authority counts at and
// past the limits among them) reads as the marshalling reads it.
TEST(SidWire, ParseMatchesMarshalling)
{
	std::vector<std::vector<uint8_t>> wires = {
	        {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},
	        {1, 4, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xff, 0xfe, 0xfd, 0xfc},
	        {255, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
	        {1, 16, 0, 0, 0, 0, 0, 5},
	        {1, 0xff, 0, 0, 0, 0, 0, 5},
	};
	std::vector<uint8_t> full = {1, 15, 0, 0, 0, 0, 0, 5};
	for (uint32_t i = 0; i < 15; i++) {
		for (int b = 0; b < 4; b++) {
			full.push_back((uint8_t)(i * 17 + b));
		}
	}
	wires.push_back(full);
	for (const auto &w : wires) {
		for (size_t len = 0; len <= w.size() + 1; len++) {
			std::vector<uint8_t> in(w.begin(), w.begin() + (long)std::min(len, w.size()));
			if (len > w.size()) {
				in.push_back(0);
			}
			struct dom_sid got, want;
			memset(&got, 0x5a, sizeof(got));
			memset(&want, 0x5a, sizeof(want));
			DATA_BLOB blob = {in.data(), in.size()};
			bool ok = ndr_pull_struct_blob_all(&blob, nullptr, &want,
			                                   korvi::ndr::pull_fn<ndr_pull_dom_sid>) == NDR_ERR_SUCCESS;
			ASSERT_EQ(sid_parse(in.data(), in.size(), &got), ok) << len;
			if (ok) {
				EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0) << len;
			}
		}
	}
}

TEST(SidWire, ParseExactlyOne)
{
	const uint8_t wire[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0, 0xff};
	struct dom_sid sid;
	EXPECT_TRUE(sid_parse(wire, 12, &sid));
	EXPECT_TRUE(dom_sid_equal(&sid, &global_sid_System));
	EXPECT_FALSE(sid_parse(wire, 13, &sid));
	EXPECT_FALSE(sid_parse(wire, 11, &sid));
	EXPECT_FALSE(sid_parse(nullptr, 0, &sid));
}

TEST(SidCompare, OrderAndDomains)
{
	struct dom_sid a, b, d;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1", &a));
	ASSERT_TRUE(dom_sid_parse("S-1-5-21", &b));
	EXPECT_GT(dom_sid_compare(&a, &b), 0);
	ASSERT_TRUE(dom_sid_parse("S-1-5-1-2", &a));
	ASSERT_TRUE(dom_sid_parse("S-1-5-2-1", &b));
	EXPECT_GT(dom_sid_compare(&a, &b), 0);
	EXPECT_LT(dom_sid_compare(nullptr, &b), 0);
	EXPECT_GT(dom_sid_compare(&a, nullptr), 0);
	EXPECT_EQ(dom_sid_compare(nullptr, nullptr), 0);
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3", &d));
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-1000-7", &a));
	EXPECT_TRUE(dom_sid_in_domain(&d, &a));
	EXPECT_FALSE(dom_sid_in_domain(&a, &d));
	EXPECT_TRUE(dom_sid_in_domain(&d, &d));
	EXPECT_EQ(dom_sid_compare_domain(&d, &a), 0);
	ASSERT_TRUE(dom_sid_parse("S-1-1-21-1-2-3-1000-7", &b));
	EXPECT_FALSE(dom_sid_in_domain(&d, &b));
	struct dom_sid zero = {};
	EXPECT_TRUE(is_null_sid(&zero));
	EXPECT_FALSE(is_null_sid(&global_sid_NULL));
}

TEST(SidRid, Operations)
{
	Ctx c;
	struct dom_sid dom, sid;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3", &dom));
	ASSERT_TRUE(sid_compose(&sid, &dom, 500));
	uint32_t rid = 0;
	EXPECT_TRUE(sid_peek_check_rid(&dom, &sid, &rid));
	EXPECT_EQ(rid, 500u);
	struct dom_sid other;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-4-500", &other));
	rid = 0;
	EXPECT_FALSE(sid_peek_check_rid(&dom, &other, &rid));
	EXPECT_EQ(rid, 0xFFFFFFFFu);
	rid = 7;
	EXPECT_FALSE(sid_peek_check_rid(&dom, &dom, &rid));
	EXPECT_EQ(rid, 7u);

	struct dom_sid *d2 = nullptr;
	EXPECT_TRUE(NT_STATUS_IS_OK(dom_sid_split_rid(c.mem, &sid, &d2, &rid)));
	EXPECT_TRUE(dom_sid_equal(d2, &dom));
	EXPECT_EQ(NT_STATUS_V(dom_sid_split_rid(c.mem, &global_sid_NT_Authority, &d2, &rid)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(sid_split_rid(&sid, &rid));
	EXPECT_TRUE(dom_sid_equal(&sid, &dom));
	struct dom_sid full;
	ASSERT_TRUE(dom_sid_parse("S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", &full));
	EXPECT_FALSE(sid_append_rid(&full, 1));
	EXPECT_EQ(dom_sid_add_rid(c.mem, &full, 1), nullptr);
	EXPECT_STREQ(sid_type_lookup(10), "SID *TYPE* is INVALID");
	EXPECT_STREQ(sid_type_lookup(9), "Computer");
}

TEST(SidArray, AddUniqueDelete)
{
	Ctx c;
	struct dom_sid *sids = nullptr;
	uint32_t n = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(add_sid_to_array(c.mem, &global_sid_World, &sids, &n)));
	ASSERT_TRUE(NT_STATUS_IS_OK(add_sid_to_array(c.mem, &global_sid_System, &sids, &n)));
	ASSERT_TRUE(NT_STATUS_IS_OK(add_sid_to_array(c.mem, &global_sid_Network, &sids, &n)));
	struct dom_sid *before = sids;
	ASSERT_TRUE(NT_STATUS_IS_OK(add_sid_to_array_unique(c.mem, &global_sid_System, &sids, &n)));
	EXPECT_EQ(n, 3u);
	EXPECT_EQ(sids, before);
	del_sid_from_array(&global_sid_System, &sids, &n);
	ASSERT_EQ(n, 2u);
	EXPECT_TRUE(dom_sid_equal(&sids[1], &global_sid_Network));

	uint32_t *rids = nullptr;
	size_t nr = 0;
	EXPECT_TRUE(add_rid_to_array_unique(c.mem, 5, &rids, &nr));
	EXPECT_TRUE(add_rid_to_array_unique(c.mem, 5, &rids, &nr));
	EXPECT_EQ(nr, 1u);
}

} // namespace
