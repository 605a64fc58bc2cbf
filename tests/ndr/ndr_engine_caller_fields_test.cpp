// The contexts' public fields as a caller may leave them: offsets past the
// buffer or the input, an area end past the buffer, sub-context sizes the
// start never made room for, counts at their top. Each call refuses (or
// grows the buffer where that is its job) and writes nothing outside it.
#include "ndr_engine_util.h"

#include <korvi/ndr_compression.h>

using namespace ndrtest;

namespace {

TEST(NdrEngineCallerFields, PopAfterAnOffsetPastTheInput)
{
	Mem m;
	Bytes in(16, 0x11);
	DATA_BLOB b = {in.data(), in.size()};
	struct {
		const char *what;
		enum ndr_err_code (*leave_past)(struct ndr_pull *);
	} cases[] = {
	        {"advance", [](struct ndr_pull *n) { return ndr_pull_advance(n, 200); }},
	        {"align",
	         [](struct ndr_pull *n) {
		         n->offset = 13;
		         n->data_size = 14;
		         return ndr_pull_align(n, 8);
	         }},
	        {"caller",
	         [](struct ndr_pull *n) {
		         n->offset = UINT32_MAX;
		         return NDR_ERR_BUFSIZE;
	         }},
	};
	for (const auto &c : cases) {
		struct ndr_pull *ndr = ndr_pull_init_blob(&b, m.ctx);
		ASSERT_NE(ndr, nullptr);
		EXPECT_EQ(c.leave_past(ndr), NDR_ERR_BUFSIZE) << c.what;
		uint32_t size = ndr->data_size, offset = ndr->offset;
		const uint8_t *data = ndr->data;
		EXPECT_EQ(ndr_pull_pop(ndr), NDR_ERR_BUFSIZE) << c.what;
		EXPECT_EQ(ndr->data_size, size) << c.what;
		EXPECT_EQ(ndr->offset, offset) << c.what;
		EXPECT_EQ(ndr->data, data) << c.what;
		// and the next pull still refuses instead of reading past the input
		uint32_t v = 0;
		EXPECT_EQ(ndr_pull_uint32(ndr, NDR_SCALARS, &v), NDR_ERR_BUFSIZE) << c.what;
	}
}

TEST(NdrEngineCallerFields, PushOffsetPastTheBuffer)
{
	Mem m;
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_NE(ndr, nullptr);
	ASSERT_EQ(ndr_push_uint8(ndr, NDR_SCALARS, 0x41), NDR_ERR_SUCCESS);
	uint32_t old_size = ndr->alloc_size;
	ndr->offset = old_size + 20;
	EXPECT_EQ(ndr_push_blob(ndr).data, nullptr) << "no bytes stand behind it";
	EXPECT_EQ(ndr_push_blob(ndr).length, 0u);
	// the next push grows the buffer to the offset; the bytes it skipped are zero
	ASSERT_EQ(ndr_push_uint8(ndr, NDR_SCALARS, 0x42), NDR_ERR_SUCCESS);
	ASSERT_GT(ndr->alloc_size, old_size + 21);
	DATA_BLOB out = ndr_push_blob(ndr);
	ASSERT_EQ(out.length, old_size + 21u);
	EXPECT_EQ(out.data[0], 0x41);
	EXPECT_EQ(out.data[old_size + 20], 0x42);
	EXPECT_EQ(Bytes(out.data + old_size, out.data + old_size + 20), Bytes(20, 0));
	// ndr_push_expand alone too
	ndr->offset = ndr->alloc_size + 5;
	ASSERT_EQ(ndr_push_expand(ndr, 3), NDR_ERR_SUCCESS);
	EXPECT_GT(ndr->alloc_size, ndr->offset + 3);
	// one past 4 GiB is refused, the buffer kept
	uint32_t size = ndr->alloc_size;
	ndr->offset = UINT32_MAX - 1;
	EXPECT_EQ(ndr_push_expand(ndr, 3), NDR_ERR_BUFSIZE);
	EXPECT_EQ(ndr->alloc_size, size);
}

TEST(NdrEngineCallerFields, ReverseAreaEndPastTheBuffer)
{
	Mem m;
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_NE(ndr, nullptr);
	ndr->flags |= NDR_FLAG_RELATIVE_REVERSE;
	uint8_t target = 0;
	ASSERT_EQ(ndr_push_relative_ptr1(ndr, &target), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_relative_ptr2_start(ndr, &target), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_uint32(ndr, NDR_SCALARS, 0x01020304), NDR_ERR_SUCCESS);
	Bytes before(ndr->data, ndr->data + ndr->alloc_size);
	for (uint32_t end : {ndr->alloc_size + 1, ndr->alloc_size + 4096, UINT32_MAX - 1}) {
		ndr->relative_end_offset = end;
		EXPECT_EQ(ndr_push_relative_ptr2_end(ndr, &target), NDR_ERR_RELATIVE) << end;
		EXPECT_EQ(Bytes(ndr->data, ndr->data + ndr->alloc_size), before) << end;
	}
	// the area a fixed-size sub-context makes still works
	struct ndr_push *sub = nullptr;
	ASSERT_EQ(ndr_push_subcontext_start(ndr, &sub, 0, 16), NDR_ERR_SUCCESS);
	sub->flags |= NDR_FLAG_RELATIVE_REVERSE;
	ASSERT_EQ(ndr_push_relative_ptr1(sub, &target), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_relative_ptr2_start(sub, &target), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_uint16(sub, NDR_SCALARS, 0xBEEF), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_relative_ptr2_end(sub, &target), NDR_ERR_SUCCESS);
	EXPECT_EQ(Bytes(sub->data, sub->data + 16), Bytes({14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0xBE}));
}

TEST(NdrEngineCallerFields, SubcontextSizesPastItsBuffer)
{
	Mem m;
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_NE(ndr, nullptr);
	struct ndr_push *sub = nullptr;
	// started with 8 bytes, ended with a size the start never made room for
	ASSERT_EQ(ndr_push_subcontext_start(ndr, &sub, 0, 8), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_push_subcontext_end(ndr, sub, 0, 100000), NDR_ERR_SUBCONTEXT);
	EXPECT_EQ(ndr->offset, 0u);
	// an offset a caller set past the sub-context's buffer
	ASSERT_EQ(ndr_push_subcontext_start(ndr, &sub, 4, -1), NDR_ERR_SUCCESS);
	sub->offset = sub->alloc_size + 1;
	EXPECT_EQ(ndr_push_subcontext_end(ndr, sub, 4, -1), NDR_ERR_SUBCONTEXT);
	EXPECT_EQ(ndr->offset, 0u);
	// and a compressed one
	struct ndr_push *plain = nullptr;
	ASSERT_EQ(ndr_push_compression_start(ndr, &plain, 3, 0), NDR_ERR_SUCCESS);
	plain->offset = plain->alloc_size + 8;
	EXPECT_EQ(ndr_push_compression_end(ndr, plain, 3, 0), NDR_ERR_COMPRESSION);
	EXPECT_EQ(ndr->offset, 0u);
}

TEST(NdrEngineCallerFields, ReferentCountsAtTheirTop)
{
	Mem m;
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_NE(ndr, nullptr);
	uint8_t a = 0, b = 0;
	// a full pointer's id would turn over to 0, which is NULL
	ndr->ptr_count = UINT32_MAX;
	EXPECT_EQ(ndr_push_full_ptr(ndr, &a), NDR_ERR_INVALID_POINTER);
	EXPECT_EQ(ndr->offset, 0u);
	// unique ids turn over, but never to 0
	ndr->ptr_count = 0x3FFF7FFF;
	ASSERT_EQ(ndr_push_unique_ptr(ndr, &a), NDR_ERR_SUCCESS);
	EXPECT_EQ(pushed(ndr), Bytes({0xFC, 0xFF, 0xFF, 0xFF}));
	EXPECT_EQ(ndr_push_unique_ptr(ndr, &b), NDR_ERR_INVALID_POINTER);
	ndr->ptr_count = UINT32_MAX;
	ASSERT_EQ(ndr_push_unique_ptr(ndr, &b), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->ptr_count, 0u);
	// a pull's tally turns over
	Bytes in = {1, 0, 0, 0, 1, 0};
	DATA_BLOB blob = {in.data(), in.size()};
	struct ndr_pull *pull = ndr_pull_init_blob(&blob, m.ctx);
	ASSERT_NE(pull, nullptr);
	pull->ptr_count = UINT32_MAX;
	uint32_t v = 0;
	ASSERT_EQ(ndr_pull_generic_ptr(pull, &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(pull->ptr_count, 0u);
	pull->ptr_count = UINT32_MAX;
	uint16_t s = 0;
	ASSERT_EQ(ndr_pull_relative_ptr_short(pull, &s), NDR_ERR_SUCCESS);
	EXPECT_EQ(pull->ptr_count, 0u);
}

} // namespace
