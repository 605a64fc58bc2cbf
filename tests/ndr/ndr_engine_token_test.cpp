// Token lists, array sizes and lengths, union discriminants, pipe trailers.
#include "ndr_engine_util.h"

using namespace ndrtest;

TEST(NdrEngineToken, LatestFirstAndRemoval)
{
	Mem m;
	struct ndr_token_list *list = nullptr;
	int k, other;
	ASSERT_EQ(ndr_token_store(m.ctx, &list, &k, 1), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_token_store(m.ctx, &list, &other, 9), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_token_store(m.ctx, &list, &k, 2), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_token_peek(&list, &k), 2u);
	uint32_t v = 0;
	EXPECT_EQ(ndr_token_retrieve(&list, &k, &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(v, 2u);
	EXPECT_EQ(ndr_token_peek(&list, &k), 1u);
	EXPECT_EQ(ndr_token_retrieve(&list, &k, &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(v, 1u);
	v = 77;
	EXPECT_EQ(ndr_token_retrieve(&list, &k, &v), NDR_ERR_TOKEN);
	EXPECT_EQ(v, 77u);
	// the remaining node is a consistent one-element list
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->next, nullptr);
	EXPECT_EQ(list->prev, list);
	EXPECT_EQ(ndr_token_retrieve(&list, &other, &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(list, nullptr);
}

TEST(NdrEngineToken, TailStaysLinked)
{
	Mem m;
	struct ndr_token_list *list = nullptr;
	int keys[3];
	for (int i = 0; i < 3; i++) {
		ndr_token_store(m.ctx, &list, &keys[i], (uint32_t)i);
	}
	uint32_t v;
	ASSERT_EQ(ndr_token_retrieve(&list, &keys[0], &v), NDR_ERR_SUCCESS); // the tail
	EXPECT_EQ(list->prev, list->next);                                   // head's prev is the new tail
	ASSERT_EQ(ndr_token_retrieve(&list, &keys[1], &v), NDR_ERR_SUCCESS);
	EXPECT_EQ(list->prev, list);
}

static int cmp_str(const void *a, const void *b)
{
	return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

TEST(NdrEngineToken, ComparisonFunction)
{
	Mem m;
	struct ndr_token_list *list = nullptr;
	char stored[] = "label";
	ndr_token_store(m.ctx, &list, stored, 12);
	char probe[] = "label";
	uint32_t v = 0;
	EXPECT_EQ(ndr_token_retrieve_cmp_fn(&list, probe, &v, nullptr, false), NDR_ERR_TOKEN);
	EXPECT_EQ(ndr_token_retrieve_cmp_fn(&list, probe, &v, cmp_str, false), NDR_ERR_SUCCESS);
	EXPECT_EQ(v, 12u);
	EXPECT_NE(list, nullptr);
}

TEST(NdrEngineToken, ArraySizeAndLength)
{
	Mem m;
	LogCapture log;
	int arr;
	Bytes wire = {3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
	struct ndr_pull *p = pull_over(m.ctx, wire);
	EXPECT_EQ(ndr_get_array_size(p, &arr), 0u);
	ASSERT_EQ(ndr_pull_array_size(p, &arr), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_pull_array_length(p, &arr), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_get_array_size(p, &arr), 3u);
	EXPECT_EQ(ndr_get_array_size(p, &arr), 3u); // peeked, not removed
	EXPECT_EQ(ndr_get_array_length(p, &arr), 2u);
	EXPECT_EQ(ndr_check_array_size(p, &arr, 3), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_check_array_size(p, &arr, 4), NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad array size - got 3 expected 4\n"));
	EXPECT_EQ(ndr_check_array_length(p, &arr, 5), NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad array length - got 2 expected 5\n"));

	Bytes ofs = {1, 0, 0, 0, 2, 0, 0, 0};
	p = pull_over(m.ctx, ofs);
	EXPECT_EQ(ndr_pull_array_length(p, &arr), NDR_ERR_ARRAY_SIZE);
	EXPECT_EQ(p->offset, 4u); // failed before reading the length
	EXPECT_TRUE(log.has("non-zero array offset 1\n"));
}

TEST(NdrEngineToken, SwitchValues)
{
	Mem m;
	int u;
	struct ndr_push *push = push_with(m.ctx);
	EXPECT_EQ(ndr_push_get_switch_value(push, &u), 0u);
	ndr_push_set_switch_value(push, &u, 5);
	EXPECT_EQ(ndr_push_get_switch_value(push, &u), 5u);
	EXPECT_EQ(ndr_push_get_switch_value(push, &u), 5u);
	struct ndr_pull *pull = pull_over(m.ctx, Bytes{});
	ndr_pull_set_switch_value(pull, &u, 6);
	EXPECT_EQ(ndr_pull_get_switch_value(pull, &u), 6u);
}

TEST(NdrEngineToken, PipeChunkTrailer)
{
	Mem m;
	struct ndr_push *plain = push_with(m.ctx);
	ASSERT_EQ(ndr_push_pipe_chunk_trailer(plain, NDR_SCALARS, 5), NDR_ERR_SUCCESS);
	EXPECT_EQ(plain->offset, 0u);

	struct ndr_push *p64 = push_with(m.ctx, NDR_FLAG_NDR64);
	ASSERT_EQ(ndr_push_pipe_chunk_trailer(p64, NDR_SCALARS, 5), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_pipe_chunk_trailer(p64, NDR_SCALARS, 0), NDR_ERR_SUCCESS);
	EXPECT_EQ(pushed(p64), (Bytes{0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}));

	struct ndr_pull *pl = pull_over(m.ctx, pushed(p64), NDR_FLAG_NDR64);
	EXPECT_EQ(ndr_check_pipe_chunk_trailer(pl, NDR_SCALARS, 5), NDR_ERR_SUCCESS);
	LogCapture log;
	EXPECT_EQ(ndr_check_pipe_chunk_trailer(pl, NDR_SCALARS, 2), NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad pipe trailer[0 should be -2] size was 2\""));
	struct ndr_pull *none = pull_over(m.ctx, Bytes{});
	EXPECT_EQ(ndr_check_pipe_chunk_trailer(none, NDR_SCALARS, 2), NDR_ERR_SUCCESS);
}
