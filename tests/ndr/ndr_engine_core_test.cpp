// Contexts, buffer growth, bounds checks, flags, alignment, errors and the
// whole-record routines.
#include "ndr_engine_util.h"

#include <korvi/ndr_compression.h>
#include <korvi/status.h>

#include <cerrno>

using namespace ndrtest;

namespace {

struct rec {
	uint32_t a;
	uint16_t b;
};

enum ndr_err_code push_rec(struct ndr_push *ndr, int flags, const void *p)
{
	const rec *r = static_cast<const rec *>(p);
	if (flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 4));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->a));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->b));
		NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_rec(struct ndr_pull *ndr, int flags, void *p)
{
	rec *r = static_cast<rec *>(p);
	if (flags & NDR_SCALARS) {
		NDR_CHECK(ndr_pull_align(ndr, 4));
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->a));
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->b));
		NDR_CHECK(ndr_pull_trailer_align(ndr, 4));
	}
	return NDR_ERR_SUCCESS;
}

} // namespace

TEST(NdrEngineCore, SetFlagsClearsConflictingGroups)
{
	struct {
		uint32_t before, add, after;
	} cases[] = {
	        {NDR_FLAG_NDR64 | NDR_FLAG_BIGENDIAN, NDR_FLAG_LITTLE_ENDIAN, NDR_FLAG_LITTLE_ENDIAN},
	        {NDR_FLAG_NDR64 | NDR_FLAG_LITTLE_ENDIAN, NDR_FLAG_BIGENDIAN, NDR_FLAG_BIGENDIAN},
	        {NDR_FLAG_NOALIGN, NDR_FLAG_ALIGN4, NDR_FLAG_ALIGN4},
	        {NDR_FLAG_REMAINING | NDR_FLAG_ALIGN2, NDR_FLAG_ALIGN8, NDR_FLAG_ALIGN8},
	        {NDR_FLAG_RELATIVE_REVERSE, NDR_FLAG_NO_RELATIVE_REVERSE, NDR_FLAG_NO_RELATIVE_REVERSE},
	        {NDR_FLAG_STR_DOS, NDR_FLAG_STR_NULLTERM, NDR_FLAG_STR_DOS | NDR_FLAG_STR_NULLTERM},
	        {NDR_FLAG_NDR64, NDR_FLAG_PAD_CHECK, NDR_FLAG_NDR64 | NDR_FLAG_PAD_CHECK},
	};
	for (const auto &c : cases) {
		uint32_t f = c.before;
		ndr_set_flags(&f, c.add);
		EXPECT_EQ(f, c.after) << std::hex << c.before << " + " << c.add;
	}
	EXPECT_EQ(NDR_FLAG_PRINT_HEX, NDR_FLAG_PRINT_ARRAY_HEX);
	EXPECT_EQ(NDR_FLAG_SIZE_ONLY, 0x80000000u);
	EXPECT_EQ(NDR_FLAG_NO_UNREAD_BYTES, 0x20000u);
	EXPECT_EQ(NDR_ALIGN_FLAGS, 0x1E00002u);
}

TEST(NdrEngineCore, PushBufferGrowth)
{
	Mem m;
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_NE(ndr, nullptr);
	EXPECT_EQ(ndr->alloc_size, 1024u);
	Bytes chunk(1024, 0x41);
	ASSERT_EQ(ndr_push_bytes(ndr, chunk.data(), 1024), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->alloc_size, 2048u);
	DATA_BLOB b = ndr_push_blob(ndr);
	EXPECT_EQ(b.length, 1024u);
	EXPECT_EQ(b.data, ndr->data);
	EXPECT_EQ(ndr->data[1024], 0);

	struct ndr_push *big = ndr_push_init_ctx(m.ctx);
	Bytes five(5000, 1);
	ASSERT_EQ(ndr_push_bytes(big, five.data(), 5000), NDR_ERR_SUCCESS);
	EXPECT_EQ(big->alloc_size, 5001u);

	// many small pushes: the buffer doubles, so 4 MiB in 100-byte steps
	// grows it a dozen times, not once per KiB (each growth a copy of all
	// that was pushed)
	struct ndr_push *steps = ndr_push_init_ctx(m.ctx);
	Bytes step(100, 7);
	int growths = 0;
	uint32_t seen = steps->alloc_size;
	while (steps->offset < (4u << 20)) {
		ASSERT_EQ(ndr_push_bytes(steps, step.data(), (uint32_t)step.size()), NDR_ERR_SUCCESS);
		if (steps->alloc_size != seen) {
			growths++;
			seen = steps->alloc_size;
		}
	}
	EXPECT_LE(growths, 16);
	EXPECT_LE(steps->alloc_size, 2 * steps->offset + 1024);

	LogCapture log;
	big->offset = 0xFFFFFFF0u;
	EXPECT_EQ(ndr_push_expand(big, 0x20), NDR_ERR_BUFSIZE);
	EXPECT_TRUE(log.has("Overflow in push_expand to 16"));
}

TEST(NdrEngineCore, PullBoundsAndIncompleteBuffer)
{
	Mem m;
	Bytes six = {1, 2, 3, 4, 5, 6};
	struct ndr_pull *ndr = pull_over(m.ctx, six);
	ndr->offset = 2;
	uint32_t v = 0;
	EXPECT_EQ(ndr_pull_uint32(ndr, NDR_SCALARS, &v), NDR_ERR_BUFSIZE);

	struct ndr_pull *inc = pull_over(m.ctx, six, NDR_FLAG_INCOMPLETE_BUFFER);
	inc->offset = 2;
	EXPECT_EQ(ndr_pull_uint32(inc, NDR_SCALARS, &v), NDR_ERR_INCOMPLETE_BUFFER);
	EXPECT_EQ(inc->relative_highest_offset, 2u);

	LogCapture log;
	struct ndr_pull *adv = pull_over(m.ctx, six);
	EXPECT_EQ(ndr_pull_advance(adv, 7), NDR_ERR_BUFSIZE);
	EXPECT_EQ(adv->offset, 7u);
	EXPECT_TRUE(log.has("ndr_pull_error(11): ndr_pull_advance by 7 failed"));
}

TEST(NdrEngineCore, ElementFlagsChecked)
{
	Mem m;
	Bytes four = {1, 0, 0, 0};
	for (int f : {0x100, 0x200, 0x300}) {
		struct ndr_pull *ndr = pull_over(m.ctx, four);
		uint32_t v;
		EXPECT_EQ(ndr_pull_uint32(ndr, f, &v), NDR_ERR_SUCCESS) << f;
	}
	LogCapture log;
	struct ndr_pull *ndr = pull_over(m.ctx, four);
	uint32_t v;
	EXPECT_EQ(ndr_pull_uint32(ndr, 0x400, &v), NDR_ERR_FLAGS);
	EXPECT_TRUE(log.has("Invalid pull struct ndr_flags 0x400"));
	struct ndr_push *push = push_with(m.ctx);
	EXPECT_EQ(ndr_push_uint32(push, 0x500, 1), NDR_ERR_FLAGS);
	EXPECT_TRUE(log.has("Invalid push struct ndr_flags 0x500"));
}

TEST(NdrEngineCore, Alignment)
{
	struct {
		uint32_t flags;
		uint32_t offset;
		size_t code;
		uint32_t pad;
	} cases[] = {
	        {0, 1, 5, 3},
	        {NDR_FLAG_NDR64, 1, 5, 7},
	        {0, 1, 3, 1},
	        {NDR_FLAG_NDR64, 1, 3, 3},
	        {NDR_FLAG_NOALIGN, 1, 8, 0},
	        {0, 8, 8, 0},
	        {0, 3, 2, 1},
	        {0, 5, 1, 0},
	};
	Mem m;
	for (const auto &c : cases) {
		struct ndr_push *ndr = push_with(m.ctx, c.flags);
		ASSERT_EQ(ndr_push_zero(ndr, c.offset), NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_push_align(ndr, c.code), NDR_ERR_SUCCESS);
		EXPECT_EQ(ndr->offset - c.offset, c.pad) << c.flags << "/" << c.code;
	}
	EXPECT_EQ(ndr_align_size(5, 4), 3u);
	EXPECT_EQ(ndr_align_size(8, 4), 0u);

	// union and trailer forms act only under NDR64
	struct ndr_push *ndr = push_with(m.ctx);
	ndr_push_zero(ndr, 1);
	ndr_push_union_align(ndr, 8);
	ndr_push_trailer_align(ndr, 8);
	EXPECT_EQ(ndr->offset, 1u);
	ndr->flags = NDR_FLAG_NDR64;
	ndr_push_trailer_align(ndr, 8);
	EXPECT_EQ(ndr->offset, 8u);

	// aligning past the end of the input
	LogCapture log;
	Bytes three = {0, 0, 0};
	struct ndr_pull *pull = pull_over(m.ctx, three, NDR_FLAG_INCOMPLETE_BUFFER);
	pull->offset = 1;
	EXPECT_EQ(ndr_pull_align(pull, 4), NDR_ERR_INCOMPLETE_BUFFER);
	EXPECT_EQ(pull->relative_highest_offset, 1u);
	struct ndr_pull *pull2 = pull_over(m.ctx, three);
	pull2->offset = 1;
	EXPECT_EQ(ndr_pull_align(pull2, 4), NDR_ERR_BUFSIZE);
	EXPECT_TRUE(log.has("Pull align 4"));

	// an alignment past 32 bits is refused, not taken as its low bits
	if (sizeof(size_t) > 4) {
		const size_t wide = ((size_t)1 << 32) | 4;
		struct ndr_push *w = push_with(m.ctx);
		ASSERT_EQ(ndr_push_zero(w, 1), NDR_ERR_SUCCESS);
		EXPECT_EQ(ndr_push_align(w, wide), NDR_ERR_BUFSIZE);
		EXPECT_EQ(w->offset, 1u);
		struct ndr_pull *wp = pull_over(m.ctx, three);
		wp->offset = 1;
		EXPECT_EQ(ndr_pull_align(wp, wide), NDR_ERR_BUFSIZE);
		EXPECT_EQ(wp->offset, 1u);
	}
}

TEST(NdrEngineCore, PaddingCheckWarnsButSucceeds)
{
	Mem m;
	Bytes b = {1, 0, 0x7f, 0, 9, 9, 9, 9};
	LogCapture log;
	struct ndr_pull *ndr = pull_over(m.ctx, b, NDR_FLAG_PAD_CHECK);
	ndr->offset = 1;
	uint32_t v = 0;
	EXPECT_EQ(ndr_pull_uint32(ndr, NDR_SCALARS, &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(v, 0x09090909u);
	EXPECT_TRUE(log.has("WARNING: Non-zero padding to 4: 00 7f 00 "));

	log.clear();
	Bytes zero = {1, 0, 0, 0, 2, 0, 0, 0};
	struct ndr_pull *clean = pull_over(m.ctx, zero, NDR_FLAG_PAD_CHECK);
	clean->offset = 1;
	EXPECT_EQ(ndr_pull_uint32(clean, NDR_SCALARS, &v), NDR_ERR_SUCCESS);
	EXPECT_FALSE(log.has("Non-zero padding"));
}

TEST(NdrEngineCore, ErrorTables)
{
	struct {
		enum ndr_err_code code;
		const char *text;
		uint32_t status;
		int err;
	} rows[] = {
	        {NDR_ERR_SUCCESS, "Success", 0, 0},
	        {NDR_ERR_ARRAY_SIZE, "Bad Array Size", 0xC000008C, EMSGSIZE},
	        {NDR_ERR_BAD_SWITCH, "Bad Switch", 0xC000000D, EINVAL},
	        {NDR_ERR_OFFSET, "Offset Error", 0xC000000D, EINVAL},
	        {NDR_ERR_RELATIVE, "Relative Pointer Error", 0xC000000D, EINVAL},
	        {NDR_ERR_CHARCNV, "Character Conversion Error", 0xC000000D, EINVAL},
	        {NDR_ERR_LENGTH, "Length Error", 0xC000000D, EINVAL},
	        {NDR_ERR_SUBCONTEXT, "Subcontext Error", 0xC000000D, EINVAL},
	        {NDR_ERR_COMPRESSION, "Compression Error", 0xC000000D, EINVAL},
	        {NDR_ERR_STRING, "String Error", 0xC000000D, EINVAL},
	        {NDR_ERR_VALIDATE, "Validate Error", 0xC000000D, EINVAL},
	        {NDR_ERR_BUFSIZE, "Buffer Size Error", 0xC0000023, ENOSPC},
	        {NDR_ERR_ALLOC, "Allocation Error", 0xC0000017, ENOMEM},
	        {NDR_ERR_RANGE, "Range Error", 0xC000000D, EINVAL},
	        {NDR_ERR_TOKEN, "Token Error", 0xC00000E5, EINVAL},
	        {NDR_ERR_IPV4ADDRESS, "IPv4 Address Error", 0xC000000D, EINVAL},
	        {NDR_ERR_IPV6ADDRESS, "Unknown error", 0xC000000D, EINVAL},
	        {NDR_ERR_INVALID_POINTER, "Invalid Pointer", 0xC0000030, EINVAL},
	        {NDR_ERR_UNREAD_BYTES, "Unread Bytes", 0xC000002F, EOVERFLOW},
	        {NDR_ERR_NDR64, "NDR64 assertion error", 0xC000000D, EINVAL},
	        {NDR_ERR_FLAGS, "Unknown error", 0xC000000D, EINVAL},
	        {NDR_ERR_INCOMPLETE_BUFFER, "Incomplete Buffer", 0xC000000D, EINVAL},
	        {(enum ndr_err_code)31, "Unknown error", 0xC000000D, EINVAL},
	};
	for (const auto &r : rows) {
		EXPECT_STREQ(ndr_map_error2string(r.code), r.text) << r.code;
		EXPECT_EQ(NT_STATUS_V(ndr_map_error2ntstatus(r.code)), r.status) << r.code;
		EXPECT_EQ(ndr_map_error2errno(r.code), r.err) << r.code;
	}
}

TEST(NdrEngineCore, WholeRecordRoutines)
{
	Mem m;
	rec in = {0x11223344, 0x5566};
	DATA_BLOB blob = data_blob_null;
	ASSERT_EQ(ndr_push_struct_blob(&blob, m.ctx, &in, push_rec), NDR_ERR_SUCCESS);
	Bytes expect = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55};
	ASSERT_EQ(Bytes(blob.data, blob.data + blob.length), expect);
	EXPECT_EQ(hpool_parent(blob.data), m.ctx);

	rec out = {};
	EXPECT_EQ(ndr_pull_struct_blob_all(&blob, m.ctx, &out, pull_rec), NDR_ERR_SUCCESS);
	EXPECT_EQ(out.a, in.a);
	EXPECT_EQ(out.b, in.b);

	Bytes longer = expect;
	longer.push_back(0);
	DATA_BLOB lb = data_blob_const(longer.data(), longer.size());
	EXPECT_EQ(ndr_pull_struct_blob(&lb, m.ctx, &out, pull_rec), NDR_ERR_SUCCESS);
	LogCapture log;
	EXPECT_EQ(ndr_pull_struct_blob_all(&lb, m.ctx, &out, pull_rec), NDR_ERR_UNREAD_BYTES);
	EXPECT_TRUE(log.has("not all bytes consumed ofs[6] size[7]"));

	EXPECT_EQ(ndr_size_struct(&in, 0, push_rec), 6u);
	EXPECT_EQ(ndr_size_struct(&in, NDR_FLAG_NDR64, push_rec), 8u);
	EXPECT_EQ(ndr_size_struct(&in, NDR_FLAG_NO_NDR_SIZE, push_rec), 0u);
}

namespace {

enum ndr_err_code push_level(struct ndr_push *ndr, int, const void *p)
{
	return ndr_push_uint32(ndr, NDR_SCALARS, ndr_push_get_switch_value(ndr, p));
}

enum ndr_err_code pull_level(struct ndr_pull *ndr, int, void *p)
{
	uint32_t v = 0;
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &v));
	*static_cast<uint32_t *>(p) = v + ndr_pull_get_switch_value(ndr, p);
	return NDR_ERR_SUCCESS;
}

} // namespace

TEST(NdrEngineCore, UnionBlobsCarryTheLevel)
{
	Mem m;
	uint32_t u = 0;
	DATA_BLOB blob;
	ASSERT_EQ(ndr_push_union_blob(&blob, m.ctx, &u, 7, push_level), NDR_ERR_SUCCESS);
	ASSERT_EQ(blob.length, 4u);
	EXPECT_EQ(blob.data[0], 7);
	EXPECT_EQ(ndr_size_union(&u, 0, 7, push_level), 4u);
	EXPECT_EQ(ndr_pull_union_blob_all(&blob, m.ctx, &u, 3, pull_level), NDR_ERR_SUCCESS);
	EXPECT_EQ(u, 10u);
}

TEST(NdrEngineCore, AppendAndPop)
{
	Mem m;
	Bytes first = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
	struct ndr_pull *ndr = pull_over(m.ctx, first);
	ndr->offset = 13;
	ASSERT_EQ(ndr_pull_pop(ndr), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->offset, 5u);
	EXPECT_EQ(ndr->data_size, 6u);
	EXPECT_EQ(ndr->data[0], 9);

	Bytes more = {15, 16};
	DATA_BLOB mb = data_blob_const(more.data(), more.size());
	ASSERT_EQ(ndr_pull_append(ndr, &mb), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->data_size, 8u);
	EXPECT_NE(ndr->data, first.data() + 8); // now a private copy
	EXPECT_EQ(ndr->data[7], 16);
	uint8_t v;
	ndr->offset = 7;
	ASSERT_EQ(ndr_pull_uint8(ndr, NDR_SCALARS, &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(v, 16);
	ASSERT_EQ(ndr_pull_pop(ndr), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->offset, 0u);
	EXPECT_EQ(ndr->data_size, 0u);
	// appending again onto the owned, now empty buffer
	ASSERT_EQ(ndr_pull_append(ndr, &mb), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->data_size, 2u);
	EXPECT_EQ(ndr->data[0], 15);

	struct ndr_pull *seven = pull_over(m.ctx, first);
	seven->offset = 7;
	ASSERT_EQ(ndr_pull_pop(seven), NDR_ERR_SUCCESS);
	EXPECT_EQ(seven->offset, 7u);
	EXPECT_EQ(seven->data_size, 14u);

	struct ndr_pull *rel = pull_over(m.ctx, first);
	rel->offset = 9;
	rel->relative_base_offset = 4;
	LogCapture log;
	EXPECT_EQ(ndr_pull_pop(rel), NDR_ERR_RELATIVE);
}

// A sub-context reads its parent's bytes in place, and appending or
// dropping bytes moves or frees an owned input: while a window is open both
// are refused with nothing changed; once it ended or went they work again.
TEST(NdrEngineCore, OpenWindowsPinTheirParentsBytes)
{
	enum class step { append, pop, end, free_window };
	struct seq {
		const char *name;
		size_t header;
		std::vector<step> steps;
		enum ndr_err_code last; // what the last step gives
	};
	const seq cases[] = {
	        {"open then append", 0, {step::append}, NDR_ERR_SUBCONTEXT},
	        {"open then pop", 0, {step::pop}, NDR_ERR_SUBCONTEXT},
	        {"pipe view then append", NDR_SUBCONTEXT_PIPE_VIEW, {step::append}, NDR_ERR_SUBCONTEXT},
	        {"pipe view then pop", NDR_SUBCONTEXT_PIPE_VIEW, {step::pop}, NDR_ERR_SUBCONTEXT},
	        {"ended then append", 0, {step::end, step::append}, NDR_ERR_SUCCESS},
	        {"ended then pop", 0, {step::end, step::pop}, NDR_ERR_SUCCESS},
	        {"freed unended then append", 0, {step::free_window, step::append}, NDR_ERR_SUCCESS},
	        {"freed unended then pop", 0, {step::free_window, step::pop}, NDR_ERR_SUCCESS},
	};
	for (const seq &c : cases) {
		SCOPED_TRACE(c.name);
		Mem m;
		LogCapture log;
		Bytes first(16);
		for (size_t i = 0; i < first.size(); i++) {
			first[i] = (uint8_t)(i + 1);
		}
		struct ndr_pull *ndr = pull_over(m.ctx, Bytes{});
		ASSERT_NE(ndr, nullptr);
		DATA_BLOB fb = data_blob_const(first.data(), first.size());
		ASSERT_EQ(ndr_pull_append(ndr, &fb), NDR_ERR_SUCCESS); // an owned input, which can move
		ndr->offset = 8;
		struct ndr_pull *sub = nullptr;
		ASSERT_EQ(ndr_pull_subcontext_start(ndr, &sub, c.header, c.header == 0 ? 8 : -1), NDR_ERR_SUCCESS);
		Bytes more(64, 0xAB);
		DATA_BLOB mb = data_blob_const(more.data(), more.size());
		const uint8_t *data = ndr->data;
		uint32_t size = ndr->data_size, offset = ndr->offset;
		bool open = true;
		enum ndr_err_code err = NDR_ERR_SUCCESS;
		for (step s : c.steps) {
			switch (s) {
			case step::append:
				err = ndr_pull_append(ndr, &mb);
				break;
			case step::pop:
				err = ndr_pull_pop(ndr);
				break;
			case step::end:
				err = ndr_pull_subcontext_end(ndr, sub, c.header, c.header == 0 ? 8 : -1);
				open = false;
				break;
			case step::free_window:
				hpool_free(sub);
				open = false;
				break;
			}
		}
		EXPECT_EQ(err, c.last);
		if (open) {
			EXPECT_EQ(ndr->data, data);
			EXPECT_EQ(ndr->data_size, size);
			EXPECT_EQ(ndr->offset, offset);
			uint8_t v = 0;
			ASSERT_EQ(ndr_pull_uint8(sub, NDR_SCALARS, &v), NDR_ERR_SUCCESS);
			EXPECT_EQ(v, 9);
		}
	}
}

// A window opened on a window counts on the outer parent once its own
// parent ended first, and a parent released before its windows leaves them
// nothing to count on.
TEST(NdrEngineCore, WindowsOutlivingTheirParents)
{
	Mem m;
	LogCapture log;
	Bytes first = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	DATA_BLOB fb = data_blob_const(first.data(), first.size());
	struct ndr_pull *ndr = pull_over(m.ctx, Bytes{});
	ASSERT_EQ(ndr_pull_append(ndr, &fb), NDR_ERR_SUCCESS);
	struct ndr_pull *outer = nullptr, *inner = nullptr;
	ASSERT_EQ(ndr_pull_subcontext_start(ndr, &outer, 0, 16), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_pull_subcontext_start(outer, &inner, 0, 8), NDR_ERR_SUCCESS);
	ASSERT_EQ(hpool_steal(m.ctx, inner), inner);
	ASSERT_EQ(ndr_pull_subcontext_end(ndr, outer, 0, 16), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_pull_append(ndr, &fb), NDR_ERR_SUBCONTEXT);
	uint8_t v = 0;
	ASSERT_EQ(ndr_pull_uint8(inner, NDR_SCALARS, &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(v, 1);
	hpool_free(inner);
	EXPECT_EQ(ndr_pull_append(ndr, &fb), NDR_ERR_SUCCESS);

	// the parent goes first; the windows, kept elsewhere, go later
	struct ndr_pull *p2 = pull_over(m.ctx, first);
	struct ndr_pull *w = nullptr, *ww = nullptr;
	ASSERT_EQ(ndr_pull_subcontext_start(p2, &w, 0, 8), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_pull_subcontext_start(w, &ww, 0, 4), NDR_ERR_SUCCESS);
	ASSERT_EQ(hpool_steal(m.ctx, w), w);
	hpool_free(p2);
	ASSERT_EQ(hpool_steal(m.ctx, ww), ww);
	hpool_free(w);
	hpool_free(ww);
}

// A window kept elsewhere past the context the pull began with has lost both
// the bytes it was a window on and the budget it spent: each pull through it
// fails, a read for want of bytes, a new sub-context (which pays for its
// record first) for want of budget, whatever depth the window was opened at.
TEST(NdrEngineCore, WindowsOutlivingTheirTopContext)
{
	enum class op { read, open_view };
	struct seq {
		const char *name;
		bool appended; // the top context's bytes are its own copy
		bool nested;   // the window kept is a window on a window
		op what;
		enum ndr_err_code want;
	};
	const seq cases[] = {
	        {"read, own copy", true, false, op::read, NDR_ERR_BUFSIZE},
	        {"read, caller's bytes", false, false, op::read, NDR_ERR_BUFSIZE},
	        {"read, nested", true, true, op::read, NDR_ERR_BUFSIZE},
	        {"pipe view, own copy", true, false, op::open_view, NDR_ERR_ALLOC},
	        {"pipe view, caller's bytes", false, false, op::open_view, NDR_ERR_ALLOC},
	        {"pipe view, nested", true, true, op::open_view, NDR_ERR_ALLOC},
	};
	for (const seq &c : cases) {
		SCOPED_TRACE(c.name);
		Mem m;
		LogCapture log;
		Bytes first = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
		DATA_BLOB fb = data_blob_const(first.data(), first.size());
		struct ndr_pull *top = pull_over(m.ctx, c.appended ? Bytes{} : first);
		ASSERT_NE(top, nullptr);
		if (c.appended) {
			ASSERT_EQ(ndr_pull_append(top, &fb), NDR_ERR_SUCCESS);
		}
		struct ndr_pull *w = nullptr, *ww = nullptr;
		ASSERT_EQ(ndr_pull_subcontext_start(top, &w, 0, 16), NDR_ERR_SUCCESS);
		struct ndr_pull *kept = w;
		if (c.nested) {
			ASSERT_EQ(ndr_pull_subcontext_start(w, &ww, 0, 8), NDR_ERR_SUCCESS);
			kept = ww;
		}
		ASSERT_EQ(hpool_steal(m.ctx, kept), kept);
		hpool_free(top);
		uint8_t v = 0;
		struct ndr_pull *sub = nullptr;
		enum ndr_err_code err = NDR_ERR_SUCCESS;
		switch (c.what) {
		case op::read:
			err = ndr_pull_uint8(kept, NDR_SCALARS, &v);
			break;
		case op::open_view:
			err = ndr_pull_subcontext_start(kept, &sub, NDR_SUBCONTEXT_PIPE_VIEW, -1);
			break;
		}
		EXPECT_EQ(err, c.want);
		EXPECT_EQ(sub, nullptr);
		hpool_free(kept);
	}
}

// A decompressed stream holds its plain bytes and its budget itself: kept
// elsewhere, it reads on after the context it came from is freed.
TEST(NdrEngineCore, DecompressedContextOutlivesItsSource)
{
	Mem m;
	LogCapture log;
	struct ndr_push *push = ndr_push_init_ctx(m.ctx);
	ASSERT_NE(push, nullptr);
	struct ndr_push *plain = nullptr;
	ASSERT_EQ(ndr_push_compression_start(push, &plain, 3, 16), NDR_ERR_SUCCESS);
	for (uint8_t i = 1; i <= 16; i++) {
		ASSERT_EQ(ndr_push_uint8(plain, NDR_SCALARS, i), NDR_ERR_SUCCESS);
	}
	ASSERT_EQ(ndr_push_compression_end(push, plain, 3, 16), NDR_ERR_SUCCESS);
	DATA_BLOB wire = ndr_push_blob(push);
	struct ndr_pull *ndr = ndr_pull_init_blob(&wire, m.ctx);
	ASSERT_NE(ndr, nullptr);
	struct ndr_pull *com = nullptr;
	ASSERT_EQ(ndr_pull_compression_start(ndr, &com, 3, 16), NDR_ERR_SUCCESS);
	ASSERT_EQ(hpool_steal(m.ctx, com), com);
	hpool_free(ndr);
	uint8_t v = 0;
	ASSERT_EQ(ndr_pull_uint8(com, NDR_SCALARS, &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(v, 1);
	struct ndr_pull *sub = nullptr;
	ASSERT_EQ(ndr_pull_subcontext_start(com, &sub, NDR_SUBCONTEXT_PIPE_VIEW, -1), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_pull_uint8(sub, NDR_SCALARS, &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(v, 2);
	DATA_BLOB b;
	sub->flags |= NDR_FLAG_REMAINING;
	ASSERT_EQ(ndr_pull_DATA_BLOB(sub, NDR_SCALARS, &b), NDR_ERR_SUCCESS);
	EXPECT_EQ(b.length, 14u);
}

// A decompressed stream is a pull context as well: a window on it pins the
// copy that appending to it made.
TEST(NdrEngineCore, DecompressedContextsCountTheirWindows)
{
	Mem m;
	LogCapture log;
	struct ndr_push *push = ndr_push_init_ctx(m.ctx);
	ASSERT_NE(push, nullptr);
	struct ndr_push *plain = nullptr;
	ASSERT_EQ(ndr_push_compression_start(push, &plain, 3, 16), NDR_ERR_SUCCESS);
	for (uint8_t i = 1; i <= 16; i++) {
		ASSERT_EQ(ndr_push_uint8(plain, NDR_SCALARS, i), NDR_ERR_SUCCESS);
	}
	ASSERT_EQ(ndr_push_compression_end(push, plain, 3, 16), NDR_ERR_SUCCESS);
	DATA_BLOB wire = ndr_push_blob(push);
	struct ndr_pull *ndr = ndr_pull_init_blob(&wire, m.ctx);
	ASSERT_NE(ndr, nullptr);
	struct ndr_pull *com = nullptr;
	ASSERT_EQ(ndr_pull_compression_start(ndr, &com, 3, 16), NDR_ERR_SUCCESS);
	Bytes more(64, 0xAB);
	DATA_BLOB mb = data_blob_const(more.data(), more.size());
	ASSERT_EQ(ndr_pull_append(com, &mb), NDR_ERR_SUCCESS); // now its own copy
	struct ndr_pull *sub = nullptr;
	ASSERT_EQ(ndr_pull_subcontext_start(com, &sub, 0, 8), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_pull_append(com, &mb), NDR_ERR_SUBCONTEXT);
	uint8_t v = 0;
	ASSERT_EQ(ndr_pull_uint8(sub, NDR_SCALARS, &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(v, 1);
	ASSERT_EQ(ndr_pull_subcontext_end(com, sub, 0, 8), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_pull_append(com, &mb), NDR_ERR_SUCCESS);
}

TEST(NdrEngineCore, TransferSyntaxes)
{
	EXPECT_EQ(ndr_transfer_syntax_ndr.uuid.time_low, 0x8a885d04u);
	EXPECT_EQ(ndr_transfer_syntax_ndr.if_version, 2u);
	EXPECT_EQ(ndr_transfer_syntax_ndr64.uuid.time_low, 0x71710533u);
	EXPECT_EQ(ndr_transfer_syntax_ndr64.uuid.node[5], 0x36);
	EXPECT_EQ(ndr_transfer_syntax_ndr64.if_version, 1u);
	EXPECT_EQ(ndr_syntax_id_null.uuid.time_low, 0u);
}
