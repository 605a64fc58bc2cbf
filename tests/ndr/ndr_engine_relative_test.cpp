// Relative pointers (forward and reverse) and sub-context headers.
#include "ndr_engine_util.h"
#include "common/cpu_clock.h"
#include "relative_records.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

using namespace ndrtest;

TEST(NdrEngineRelative, ForwardLayoutWithAlign2)
{
	Mem m;
	struct ndr_push *ndr = push_with(m.ctx, NDR_FLAG_ALIGN2);
	const char *s1 = "abc";
	const char *s2 = "de";
	ASSERT_EQ(ndr_push_setup_relative_base_offset1(ndr, &ndr, 0), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_relative_ptr1(ndr, s1), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_relative_ptr1(ndr, nullptr), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_relative_ptr1(ndr, s2), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_uint8(ndr, NDR_SCALARS, 0xEE), NDR_ERR_SUCCESS); // odd end of scalars
	for (const char *s : {s1, (const char *)nullptr, s2}) {
		ASSERT_EQ(ndr_push_relative_ptr2_start(ndr, s), NDR_ERR_SUCCESS);
		if (s) {
			ASSERT_EQ(ndr_push_bytes(ndr, (const uint8_t *)s, (uint32_t)strlen(s)), NDR_ERR_SUCCESS);
		}
		ASSERT_EQ(ndr_push_relative_ptr2_end(ndr, s), NDR_ERR_SUCCESS);
	}
	Bytes expect = {14, 0, 0, 0, 0, 0, 0, 0, 18, 0, 0, 0, 0xEE, 0, 'a', 'b', 'c', 0, 'd', 'e'};
	EXPECT_EQ(pushed(ndr), expect);

	// the reader follows the distances
	struct ndr_pull *pull = pull_over(m.ctx, expect);
	uint32_t ofs = 0;
	int target;
	ASSERT_EQ(ndr_pull_generic_ptr(pull, &ofs), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_pull_relative_ptr1(pull, &target, ofs), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_pull_relative_ptr2(pull, &target), NDR_ERR_SUCCESS);
	EXPECT_EQ(pull->offset, 14u);
	EXPECT_EQ(ndr_pull_relative_ptr2(pull, &target), NDR_ERR_TOKEN);

	LogCapture log;
	EXPECT_EQ(ndr_pull_relative_ptr1(pull, &target, 21), NDR_ERR_BUFSIZE);
	EXPECT_TRUE(log.has("ndr_pull_relative_ptr1 rel_offset(21) > ndr->data_size(20)"));
}

TEST(NdrEngineRelative, PatchingWithoutPlaceholder)
{
	Mem m;
	struct ndr_push *ndr = push_with(m.ctx);
	int t;
	EXPECT_EQ(ndr_push_relative_ptr2_start(ndr, &t), NDR_ERR_TOKEN);
	EXPECT_EQ(ndr_push_short_relative_ptr2(ndr, &t), NDR_ERR_TOKEN);
	EXPECT_EQ(ndr_push_setup_relative_base_offset2(ndr, &t), NDR_ERR_TOKEN);
}

TEST(NdrEngineRelative, ShortPointers)
{
	Mem m;
	struct ndr_push *ndr = push_with(m.ctx);
	int t;
	ASSERT_EQ(ndr_push_short_relative_ptr1(ndr, &t), NDR_ERR_SUCCESS);
	ndr_push_zero(ndr, 3);
	ASSERT_EQ(ndr_push_short_relative_ptr2(ndr, &t), NDR_ERR_SUCCESS);
	EXPECT_EQ(pushed(ndr), (Bytes{5, 0, 0, 0, 0}));

	// a distance that does not fit in 16 bits is refused
	struct ndr_push *far = push_with(m.ctx);
	ASSERT_EQ(ndr_push_short_relative_ptr1(far, &t), NDR_ERR_SUCCESS);
	ndr_push_zero(far, 0x10000);
	LogCapture log;
	EXPECT_EQ(ndr_push_short_relative_ptr2(far, &t), NDR_ERR_RELATIVE);

	Bytes wire = {0x10, 0};
	struct ndr_pull *pull = pull_over(m.ctx, wire);
	pull->relative_rap_convert = 4;
	uint16_t v = 0;
	ASSERT_EQ(ndr_pull_relative_ptr_short(pull, &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(v, 12u);
	EXPECT_EQ(pull->ptr_count, 1u);

	// under a converter no pointer stays none, and one below the converter
	// points before the data rather than wrapping to 0x10000 - 2
	Bytes none = {0, 0}, below = {2, 0};
	pull = pull_over(m.ctx, none);
	pull->relative_rap_convert = 4;
	v = 7;
	ASSERT_EQ(ndr_pull_relative_ptr_short(pull, &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(v, 0u);
	EXPECT_EQ(pull->ptr_count, 0u);
	pull = pull_over(m.ctx, below);
	pull->relative_rap_convert = 4;
	v = 7;
	EXPECT_EQ(ndr_pull_relative_ptr_short(pull, &v), NDR_ERR_BUFSIZE);
	EXPECT_EQ(v, 7u);
}

TEST(NdrEngineRelative, ReverseLayoutInFixedArea)
{
	Mem m;
	struct ndr_push *parent = push_with(m.ctx, NDR_FLAG_RELATIVE_REVERSE | NDR_FLAG_ALIGN2);
	struct ndr_push *sub = nullptr;
	ASSERT_EQ(ndr_push_subcontext_start(parent, &sub, 0, 64), NDR_ERR_SUCCESS);
	EXPECT_EQ(sub->relative_end_offset, 64u);
	int t1, t2;
	ASSERT_EQ(ndr_push_relative_ptr1(sub, &t1), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_relative_ptr1(sub, &t2), NDR_ERR_SUCCESS);
	Bytes ten(10, 0x11), seven(7, 0x22);
	ASSERT_EQ(ndr_push_relative_ptr2_start(sub, &t1), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_bytes(sub, ten.data(), 10), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_relative_ptr2_end(sub, &t1), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_relative_ptr2_start(sub, &t2), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_bytes(sub, seven.data(), 7), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_relative_ptr2_end(sub, &t2), NDR_ERR_SUCCESS);
	EXPECT_EQ(sub->offset, 8u);
	ASSERT_EQ(ndr_push_subcontext_end(parent, sub, 0, 64), NDR_ERR_SUCCESS);
	Bytes out = pushed(parent);
	ASSERT_EQ(out.size(), 64u);
	EXPECT_EQ(out[0], 54);
	EXPECT_EQ(out[4], 46);
	for (size_t i = 8; i < 46; i++) {
		EXPECT_EQ(out[i], 0) << i; // temporary copies cleared
	}
	EXPECT_EQ(Bytes(out.begin() + 46, out.begin() + 53), seven);
	EXPECT_EQ(Bytes(out.begin() + 54, out.end()), ten);

	// outside a fixed-size area the first end fails
	LogCapture log;
	struct ndr_push *loose = push_with(m.ctx, NDR_FLAG_RELATIVE_REVERSE);
	ndr_push_relative_ptr1(loose, &t1);
	ASSERT_EQ(ndr_push_relative_ptr2_start(loose, &t1), NDR_ERR_SUCCESS);
	ndr_push_bytes(loose, ten.data(), 10);
	EXPECT_EQ(ndr_push_relative_ptr2_end(loose, &t1), NDR_ERR_RELATIVE);
	EXPECT_TRUE(log.has("ndr_push_relative_ptr2_end:relative_end_offset 0 < offset 14"));
}

// Two records, each counting from its own base, point at one target (one
// text shared by the records of a reply): all scalars first, then each
// record's data, as an array of records is pushed. Each placeholder must
// lead from its own record's base to a copy of the target, in the forward
// layout, with short pointers and in the reverse layout.
TEST(NdrEngineRelative, RecordsSharingOneTarget)
{
	struct Case {
		const char *name;
		bool reverse, short_ptr;
		uint32_t width;
		uint32_t want[2]; // the distances each record's placeholder holds
	} cases[] = {
	        {"forward", false, false, 4, {8, 7}},
	        {"short", false, true, 2, {4, 5}},
	        {"reverse", true, false, 4, {61, 54}},
	};
	static const uint8_t text[3] = {'a', 'b', 'c'};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Mem m;
		struct ndr_push *parent = push_with(m.ctx, c.reverse ? NDR_FLAG_RELATIVE_REVERSE : 0);
		struct ndr_push *ndr = parent;
		if (c.reverse) {
			ASSERT_EQ(ndr_push_subcontext_start(parent, &ndr, 0, 64), NDR_ERR_SUCCESS);
		}
		int records[2];
		for (int &r : records) {
			ASSERT_EQ(ndr_push_setup_relative_base_offset1(ndr, &r, ndr->offset), NDR_ERR_SUCCESS);
			ASSERT_EQ(c.short_ptr ? ndr_push_short_relative_ptr1(ndr, text)
			                      : ndr_push_relative_ptr1(ndr, text),
			          NDR_ERR_SUCCESS);
		}
		for (int &r : records) {
			ASSERT_EQ(ndr_push_setup_relative_base_offset2(ndr, &r), NDR_ERR_SUCCESS);
			if (c.short_ptr) {
				ASSERT_EQ(ndr_push_short_relative_ptr2(ndr, text), NDR_ERR_SUCCESS);
				ASSERT_EQ(ndr_push_bytes(ndr, text, 3), NDR_ERR_SUCCESS);
				continue;
			}
			ASSERT_EQ(ndr_push_relative_ptr2_start(ndr, text), NDR_ERR_SUCCESS);
			ASSERT_EQ(ndr_push_bytes(ndr, text, 3), NDR_ERR_SUCCESS);
			ASSERT_EQ(ndr_push_relative_ptr2_end(ndr, text), NDR_ERR_SUCCESS);
		}
		EXPECT_EQ(ndr->relative_list, nullptr);
		if (c.reverse) {
			ASSERT_EQ(ndr_push_subcontext_end(parent, ndr, 0, 64), NDR_ERR_SUCCESS);
		}
		Bytes out = pushed(parent);
		for (uint32_t i = 0; i < 2; i++) {
			uint32_t base = i * c.width, dist = out[base] | (uint32_t)out[base + 1] << 8;
			if (c.width == 4) {
				dist |= (uint32_t)out[base + 2] << 16 | (uint32_t)out[base + 3] << 24;
			}
			EXPECT_EQ(dist, c.want[i]) << "record " << i;
			ASSERT_LE(base + dist + 3, out.size()) << "record " << i;
			EXPECT_EQ(Bytes(out.begin() + base + dist, out.begin() + base + dist + 3),
			          Bytes(text, text + 3))
			        << "record " << i;
		}
	}
}

TEST(NdrEngineSubcontext, PushHeaders)
{
	Mem m;
	Bytes five = {1, 2, 3, 4, 5};
	struct {
		size_t header;
		uint32_t flags;
		Bytes prefix;
	} cases[] = {
	        {0, 0, {}},
	        {2, 0, {5, 0}},
	        {4, 0, {5, 0, 0, 0}},
	        {4, NDR_FLAG_NDR64, {5, 0, 0, 0, 0, 0, 0, 0}},
	        {NDR_SUBCONTEXT_TYPE_SERIALIZATION, 0, {1, 0x10, 8, 0, 0xCC, 0xCC, 0xCC, 0xCC, 8, 0, 0, 0, 0, 0, 0, 0}},
	        {NDR_SUBCONTEXT_TYPE_SERIALIZATION,
	         NDR_FLAG_BIGENDIAN,
	         {1, 0x00, 0, 8, 0xCC, 0xCC, 0xCC, 0xCC, 0, 0, 0, 8, 0, 0, 0, 0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.header);
		struct ndr_push *ndr = push_with(m.ctx, c.flags);
		struct ndr_push *sub = nullptr;
		ASSERT_EQ(ndr_push_subcontext_start(ndr, &sub, c.header, -1), NDR_ERR_SUCCESS);
		EXPECT_EQ(sub->flags & NDR_FLAG_NDR64, 0u);
		ASSERT_EQ(ndr_push_bytes(sub, five.data(), 5), NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_push_subcontext_end(ndr, sub, c.header, -1), NDR_ERR_SUCCESS);
		Bytes expect = c.prefix;
		expect.insert(expect.end(), five.begin(), five.end());
		if (c.header == NDR_SUBCONTEXT_TYPE_SERIALIZATION) {
			expect.insert(expect.end(), {0, 0, 0});
		}
		EXPECT_EQ(pushed(ndr), expect);
	}
	LogCapture log;
	struct ndr_push *ndr = push_with(m.ctx);
	struct ndr_push *sub = nullptr;
	ASSERT_EQ(ndr_push_subcontext_start(ndr, &sub, 3, -1), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_push_subcontext_end(ndr, sub, 3, -1), NDR_ERR_SUBCONTEXT);
	EXPECT_TRUE(log.has("Bad subcontext header size 3"));
	ASSERT_EQ(ndr_push_subcontext_start(ndr, &sub, 2, 4), NDR_ERR_SUCCESS);
	ndr_push_bytes(sub, five.data(), 5);
	EXPECT_EQ(ndr_push_subcontext_end(ndr, sub, 2, 4), NDR_ERR_SUBCONTEXT);
	EXPECT_TRUE(log.has("Bad subcontext (PUSH) content_size 5 is larger than size_is(4)"));
	// an end given a size past 32 bits is not the size the start zero-filled
	if (sizeof(ssize_t) > 4) {
		ASSERT_EQ(ndr_push_subcontext_start(ndr, &sub, 0, 8), NDR_ERR_SUCCESS);
		EXPECT_EQ(ndr_push_subcontext_end(ndr, sub, 0, ((ssize_t)1 << 32) | 8), NDR_ERR_SUBCONTEXT);
		struct ndr_pull *p = pull_over(m.ctx, five);
		struct ndr_pull *psub = nullptr;
		ASSERT_EQ(ndr_pull_subcontext_start(p, &psub, 0, 2), NDR_ERR_SUCCESS);
		EXPECT_EQ(ndr_pull_subcontext_end(p, psub, 0, ((ssize_t)1 << 32) | 2), NDR_ERR_BUFSIZE);
		EXPECT_EQ(p->offset, 0u);
	}
	// size_is pads the content with zeros
	struct ndr_push *fixed = push_with(m.ctx);
	ASSERT_EQ(ndr_push_subcontext_start(fixed, &sub, 2, 6), NDR_ERR_SUCCESS);
	ndr_push_bytes(sub, five.data(), 3);
	ASSERT_EQ(ndr_push_subcontext_end(fixed, sub, 2, 6), NDR_ERR_SUCCESS);
	EXPECT_EQ(pushed(fixed), (Bytes{6, 0, 1, 2, 3, 0, 0, 0}));
}

TEST(NdrEngineSubcontext, PullHeadersAndChecks)
{
	Mem m;
	LogCapture log;
	Bytes good = {1, 0x10, 8, 0, 0xCC, 0xCC, 0xCC, 0xCC, 8, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
	struct ndr_pull *ndr = pull_over(m.ctx, good);
	struct ndr_pull *sub = nullptr;
	ASSERT_EQ(ndr_pull_subcontext_start(ndr, &sub, NDR_SUBCONTEXT_TYPE_SERIALIZATION, -1), NDR_ERR_SUCCESS);
	EXPECT_EQ(sub->data_size, 8u);
	EXPECT_EQ(sub->data[0], 1);
	uint32_t v;
	ASSERT_EQ(ndr_pull_uint32(sub, NDR_SCALARS, &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(v, 0x04030201u);
	ASSERT_EQ(ndr_pull_subcontext_end(ndr, sub, NDR_SUBCONTEXT_TYPE_SERIALIZATION, -1), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->offset, 24u);

	struct {
		size_t pos;
		uint8_t val;
		const char *msg;
	} bad[] = {
	        {0, 2, "Common Type Header version 2 != 1"},
	        {1, 0x20, "Common Type Header invalid drep 0x20"},
	        {2, 16, "Common Type Header length 16 != 8"},
	        {8, 12, "not padded to 8 content_size 12"},
	};
	for (const auto &b : bad) {
		Bytes w = good;
		w[b.pos] = b.val;
		struct ndr_pull *p = pull_over(m.ctx, w);
		EXPECT_EQ(ndr_pull_subcontext_start(p, &sub, NDR_SUBCONTEXT_TYPE_SERIALIZATION, -1),
		          NDR_ERR_SUBCONTEXT);
		EXPECT_TRUE(log.has(b.msg)) << b.msg;
	}

	// length beyond the data; with the incomplete flag the shortfall is kept
	Bytes shortw = {10, 0, 0, 0, 1, 2};
	struct ndr_pull *s = pull_over(m.ctx, shortw);
	EXPECT_EQ(ndr_pull_subcontext_start(s, &sub, 4, -1), NDR_ERR_BUFSIZE);
	s = pull_over(m.ctx, shortw, NDR_FLAG_INCOMPLETE_BUFFER);
	EXPECT_EQ(ndr_pull_subcontext_start(s, &sub, 4, -1), NDR_ERR_INCOMPLETE_BUFFER);
	EXPECT_EQ(s->relative_highest_offset, 8u);

	Bytes two = {8, 0, 1, 2, 3, 4, 5, 6, 7, 8};
	struct ndr_pull *p2 = pull_over(m.ctx, two);
	EXPECT_EQ(ndr_pull_subcontext_start(p2, &sub, 2, 7), NDR_ERR_SUBCONTEXT);
	EXPECT_TRUE(log.has("Bad subcontext (PULL) size_is(7) (0x0007) mismatch content_size 8 (0x0008)"));
	p2 = pull_over(m.ctx, two);
	EXPECT_EQ(ndr_pull_subcontext_start(p2, &sub, 5, -1), NDR_ERR_SUBCONTEXT);
	EXPECT_TRUE(log.has("Bad subcontext (PULL) header_size 5"));

	// 6 of 8 bytes read: the parent advances 8, unless all must be consumed
	for (bool strict : {false, true}) {
		struct ndr_pull *p = pull_over(m.ctx, two, strict ? NDR_FLAG_SUBCONTEXT_NO_UNREAD_BYTES : 0);
		ASSERT_EQ(ndr_pull_subcontext_start(p, &sub, 2, -1), NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_pull_advance(sub, 6), NDR_ERR_SUCCESS);
		enum ndr_err_code err = ndr_pull_subcontext_end(p, sub, 2, -1);
		if (strict) {
			EXPECT_EQ(err, NDR_ERR_UNREAD_BYTES);
			EXPECT_TRUE(log.has("not all bytes consumed ofs[6] advance[8]"));
		} else {
			EXPECT_EQ(err, NDR_ERR_SUCCESS);
			EXPECT_EQ(p->offset, 10u);
		}
	}

	// under NDR64 the 4-byte header is 8 bytes and the content is plain NDR
	Bytes w64 = {4, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0};
	struct ndr_pull *p64 = pull_over(m.ctx, w64, NDR_FLAG_NDR64);
	ASSERT_EQ(ndr_pull_subcontext_start(p64, &sub, 4, -1), NDR_ERR_SUCCESS);
	EXPECT_EQ(sub->flags & NDR_FLAG_NDR64, 0u);
	EXPECT_EQ(sub->data_size, 4u);

	// the pipe view shares the data and position and keeps NDR64
	struct ndr_pull *pv = pull_over(m.ctx, w64, NDR_FLAG_NDR64);
	pv->offset = 8;
	ASSERT_EQ(ndr_pull_subcontext_start(pv, &sub, NDR_SUBCONTEXT_PIPE_VIEW, -1), NDR_ERR_SUCCESS);
	EXPECT_NE(sub->flags & NDR_FLAG_NDR64, 0u);
	ASSERT_EQ(ndr_pull_uint32(sub, NDR_SCALARS, &v), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_pull_subcontext_end(pv, sub, NDR_SUBCONTEXT_PIPE_VIEW, -1), NDR_ERR_SUCCESS);
	EXPECT_EQ(pv->offset, 12u);
}

// A pull follows each record's relative pointers after it has read the
// fixed parts of all of them, so finding a pointer's token must not cost
// more with every record before it: the time per record of 100,000 records
// stays near that of 1,000, for the spooler's job entries (five texts
// shared by all, one of each entry's own) and a PAC's buffers. The bound is
// generous (4x; a walk of the tokens makes it 100x at 100,000), and the
// best of three runs counts.
namespace {

template <typename Pull>
double seconds_per_record(uint32_t n, const Pull &pull)
{
	uint32_t rounds = n >= 100000 ? 1 : 100000 / n;
	double best = 1e9;
	for (int sample = 0; sample < 3; sample++) {
		auto t0 = korvi::test::thread_cpu_clock::now();
		for (uint32_t r = 0; r < rounds; r++) {
			Mem m;
			if (!pull(m.ctx)) {
				ADD_FAILURE() << "pull of " << n << " records failed";
				return 0;
			}
		}
		std::chrono::duration<double> d = korvi::test::thread_cpu_clock::now() - t0;
		best = std::min(best, d.count() / rounds / n);
	}
	return best;
}

template <typename Pull>
void expect_flat(const char *what, const std::function<Pull(uint32_t)> &make)
{
	double base = 0;
	for (uint32_t n : {1000u, 10000u, 100000u}) {
		double per = seconds_per_record(n, make(n));
		if (n == 1000) {
			base = per;
			continue;
		}
		EXPECT_LE(per, 4 * base) << what << ": " << per * 1e9 << " ns per record of " << n << ", "
		                         << base * 1e9 << " of 1000";
	}
}

} // namespace

TEST(NdrEngineRelative, PullTimePerRecordStaysFlat)
{
	using relative_records::enum_jobs_wire;
	using relative_records::pac_wire;
	using PullFn = std::function<bool(HPOOL_CTX *)>;
	expect_flat<PullFn>("spoolss jobs", [](uint32_t n) -> PullFn {
		auto wire = std::make_shared<std::vector<uint8_t>>(enum_jobs_wire(n));
		EXPECT_FALSE(wire->empty());
		return [wire, n](HPOOL_CTX *mem) {
			union spoolss_JobInfo *info = relative_records::pull_enum_jobs(mem, *wire, n);
			if (info == nullptr) {
				return false;
			}
			const struct spoolss_JobInfo1 &last = info[n - 1].info1;
			return last.job_id == n - 1 && strcmp(last.printer_name, "printer") == 0 &&
			       strcmp(last.document_name, ("document " + std::to_string(n - 1)).c_str()) == 0 &&
			       strcmp(info[0].info1.document_name, "document 0") == 0;
		};
	});
	expect_flat<PullFn>("PAC buffers", [](uint32_t n) -> PullFn {
		auto wire = std::make_shared<std::vector<uint8_t>>(pac_wire(n));
		EXPECT_FALSE(wire->empty());
		return [wire, n](HPOOL_CTX *mem) {
			struct PAC_DATA_RAW *pac = relative_records::pull_pac(mem, *wire);
			if (pac == nullptr || pac->num_buffers != n) {
				return false;
			}
			const DATA_BLOB &b = pac->buffers[n - 1].info->remaining;
			return b.length == 8 && b.data[0] == (uint8_t)(n - 1) && b.data[1] == (uint8_t)((n - 1) >> 8);
		};
	});
}
