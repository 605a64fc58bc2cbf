// Token lists, array sizes and lengths, union discriminants, pipe trailers.
#include "ndr_engine_util.h"

#include <random>

#include "common/ndr_alloc_fail.h"
#include "ndr/ndr_gen.h"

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

// The index of long lists against the definition: a model that keeps the
// tokens newest first and takes the first match, as a walk from the head
// would. Keys come from a small pool (many duplicates) or a large one (the
// tables grow and shrink); lists cross the length at which the index is
// made and go back to empty. After every step the public chain must hold
// the model's tokens in the model's order.
namespace {

struct model_token {
	const void *key;
	uint32_t value;
	bool based;
	uint32_t base;
};

// Keys are the addresses of the cells; the comparison function takes two
// cells as equal when they hold the same number.
int same_number(const void *a, const void *b)
{
	return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

struct token_model {
	std::vector<model_token> toks; // newest first
	std::vector<model_token>::iterator first(const void *key, ndr_token_cmp_fn_t cmp = nullptr)
	{
		for (auto it = toks.begin(); it != toks.end(); ++it) {
			if (cmp ? cmp(it->key, key) == 0 : it->key == key) {
				return it;
			}
		}
		return toks.end();
	}
};

::testing::AssertionResult chain_is(struct ndr_token_list *list, const token_model &model)
{
	size_t i = 0;
	const struct ndr_token_list *prev = list != nullptr ? list->prev : nullptr;
	for (const struct ndr_token_list *t = list; t != nullptr; t = t->next, i++) {
		if (i >= model.toks.size() || t->key != model.toks[i].key || t->value != model.toks[i].value) {
			return ::testing::AssertionFailure() << "token " << i << " differs";
		}
		if (t != list && t->prev != prev) {
			return ::testing::AssertionFailure() << "prev link of token " << i;
		}
		prev = t;
	}
	if (i != model.toks.size()) {
		return ::testing::AssertionFailure() << i << " tokens, the model has " << model.toks.size();
	}
	if (list != nullptr && list->prev != prev) {
		return ::testing::AssertionFailure() << "the head's prev is not the tail";
	}
	return ::testing::AssertionSuccess();
}

// Runs steps random operations on the relative list of ndr; returns the
// first error that is not the model's (NDR_ERR_ALLOC passes through with
// the list left as the model has it).
enum ndr_err_code token_walk(struct ndr_push *ndr, uint32_t seed, int steps, int key_pool, size_t *longest = nullptr)
{
	static int cells[512];
	for (int i = 0; i < 512; i++) {
		cells[i] = i % 7;
	}
	std::mt19937 rng(seed);
	token_model model;
	uint32_t next_value = 1;
	struct ndr_token_list **list = &ndr->relative_list;
	for (int step = 0; step < steps; step++) {
		// grow for a while, then shrink, so lists cross the index length
		// both ways and return to empty
		bool growing = (step / 150) % 2 == 0;
		uint32_t op = rng() % 100;
		const void *key = &cells[rng() % (uint32_t)key_pool];
		uint32_t base = rng() % 3;
		uint32_t v = 0;
		enum ndr_err_code err = NDR_ERR_SUCCESS;
		if (op < (growing ? 30u : 10u)) {
			err = ndr_token_store(ndr, list, key, next_value);
			if (err == NDR_ERR_SUCCESS) {
				model.toks.insert(model.toks.begin(), {key, next_value, false, 0});
			}
			next_value++;
		} else if (op < (growing ? 60u : 20u)) {
			ndr->relative_base_offset = base;
			err = korvi::ndr::relative_token_store(ndr, key, next_value);
			if (err == NDR_ERR_SUCCESS) {
				model.toks.insert(model.toks.begin(), {key, next_value, true, base});
			}
			next_value++;
		} else if (op < 70) {
			auto it = model.first(key);
			uint32_t want = it == model.toks.end() ? 0 : it->value;
			if (ndr_token_peek(list, key) != want) {
				return NDR_ERR_INVALID_POINTER;
			}
		} else if (op < 82) {
			auto it = model.first(key);
			v = 0xDEAD;
			err = ndr_token_retrieve(list, key, &v);
			if (err != (it == model.toks.end() ? NDR_ERR_TOKEN : NDR_ERR_SUCCESS) ||
			    v != (it == model.toks.end() ? 0xDEADu : it->value)) {
				return NDR_ERR_INVALID_POINTER;
			}
			if (it != model.toks.end()) {
				model.toks.erase(it);
			}
			err = NDR_ERR_SUCCESS;
		} else if (op < 88) {
			bool erase = rng() % 2 == 0;
			auto it = model.first(key, same_number);
			err = ndr_token_retrieve_cmp_fn(list, key, &v, same_number, erase);
			if (err != (it == model.toks.end() ? NDR_ERR_TOKEN : NDR_ERR_SUCCESS) ||
			    (it != model.toks.end() && v != it->value)) {
				return NDR_ERR_INVALID_POINTER;
			}
			if (it != model.toks.end() && erase) {
				model.toks.erase(it);
			}
			err = NDR_ERR_SUCCESS;
		} else {
			// the placeholder of the target under the base in force,
			// else the target's latest
			ndr->relative_base_offset = base;
			auto it = model.toks.begin();
			for (; it != model.toks.end(); ++it) {
				if (it->key == key && it->based && it->base == base) {
					break;
				}
			}
			if (it == model.toks.end()) {
				it = model.first(key);
			}
			err = korvi::ndr::relative_token_take(ndr, key, &v);
			if (err != (it == model.toks.end() ? NDR_ERR_TOKEN : NDR_ERR_SUCCESS) ||
			    (it != model.toks.end() && v != it->value)) {
				return NDR_ERR_INVALID_POINTER;
			}
			if (it != model.toks.end()) {
				model.toks.erase(it);
			}
			err = NDR_ERR_SUCCESS;
		}
		if (longest != nullptr && model.toks.size() > *longest) {
			*longest = model.toks.size();
		}
		if (!chain_is(*list, model)) {
			ADD_FAILURE() << "seed " << seed << " step " << step << ": " << chain_is(*list, model).message();
			return NDR_ERR_INVALID_POINTER;
		}
		if (err != NDR_ERR_SUCCESS) {
			return err;
		}
	}
	return NDR_ERR_SUCCESS;
}

} // namespace

TEST(NdrEngineToken, IndexAgreesWithTheWalk)
{
	struct {
		int key_pool;
		int steps;
	} cases[] = {{3, 3000}, {12, 3000}, {512, 6000}};
	for (auto c : cases) {
		for (uint32_t seed = 1; seed <= 8; seed++) {
			SCOPED_TRACE(::testing::Message() << "keys " << c.key_pool << " seed " << seed);
			Mem m;
			struct ndr_push *ndr = push_with(m.ctx);
			size_t longest = 0;
			ASSERT_EQ(token_walk(ndr, seed, c.steps, c.key_pool, &longest), NDR_ERR_SUCCESS);
			// long enough for the index, and its tables to grow
			EXPECT_GT(longest, 40u);
		}
	}
}

TEST(NdrEngineToken, IndexUnderAllocationFailure)
{
	// each failing store leaves the list as it was (the walk checks the
	// chain at the failure), and the index goes with its list
	size_t runs = korvi::test::ndr_alloc_failures([](HPOOL_CTX *mem) {
		struct ndr_push *ndr = push_with(mem);
		if (ndr == nullptr) {
			return NDR_ERR_ALLOC;
		}
		enum ndr_err_code err = token_walk(ndr, 5, 300, 40);
		hpool_free(ndr);
		return err;
	});
	EXPECT_GT(runs, 30u);
}

// A store that runs out of memory as the list grows long enough for its
// index leaves the list as it was, answerable afterwards: each allocation
// of that store failing in turn, then every token taken oldest first (a
// lookup away from the head, which fills the index).
TEST(NdrEngineToken, StoreFailingAtTheIndexLengthLeavesTheListUsable)
{
	static int keys[24];
	for (long fail = 1; fail <= 4; fail++) {
		SCOPED_TRACE(::testing::Message() << "allocation " << fail);
		Mem m;
		struct ndr_token_list *list = nullptr;
		uint32_t stored = 0;
		for (; stored < 16; stored++) {
			ASSERT_EQ(ndr_token_store(m.ctx, &list, &keys[stored], stored + 1), NDR_ERR_SUCCESS);
		}
		enum ndr_err_code err;
		{
			korvi::test::AllocFailGuard guard(fail);
			err = ndr_token_store(m.ctx, &list, &keys[stored], stored + 1);
			ASSERT_EQ(err, guard.fired() ? NDR_ERR_ALLOC : NDR_ERR_SUCCESS);
		}
		if (err == NDR_ERR_SUCCESS) {
			stored++;
		}
		for (uint32_t i = 0; i < stored; i++) {
			uint32_t v = 0;
			ASSERT_EQ(ndr_token_retrieve(&list, &keys[i], &v), NDR_ERR_SUCCESS) << i;
			EXPECT_EQ(v, i + 1);
		}
		EXPECT_EQ(list, nullptr);
	}
}

// The way a pull uses its lists: a long run of stores read only at the head
// (the list grows without its tables being filled), then every token taken
// oldest first, with lookups of keys stored twice, of placeholders and of
// keys never stored in between; the first lookup the head cannot answer
// fills the tables. Each answer is the model's first match.
TEST(NdrEngineToken, ListsReadAtTheHeadThenTakenOldestFirst)
{
	static int cells[4096];
	for (uint32_t n : {40u, 3000u}) {
		for (uint32_t seed = 1; seed <= 4; seed++) {
			SCOPED_TRACE(::testing::Message() << n << " tokens, seed " << seed);
			std::mt19937 rng(seed);
			Mem m;
			struct ndr_push *ndr = push_with(m.ctx);
			struct ndr_token_list **list = &ndr->relative_list;
			token_model model;
			for (uint32_t i = 0; i < n; i++) {
				// one key in eight is a repeat of an earlier one
				const void *key = &cells[rng() % 8 == 0 ? rng() % (i + 1) : i];
				bool based = rng() % 4 == 0;
				uint32_t base = rng() % 3;
				ndr->relative_base_offset = base;
				ASSERT_EQ(based ? korvi::ndr::relative_token_store(ndr, key, i + 1)
				                : ndr_token_store(ndr, list, key, i + 1),
				          NDR_ERR_SUCCESS);
				model.toks.insert(model.toks.begin(), {key, i + 1, based, base});
				ASSERT_EQ(ndr_token_peek(list, key), i + 1);
			}
			ASSERT_TRUE(chain_is(*list, model));
			for (uint32_t step = 0; !model.toks.empty(); step++) {
				uint32_t v = 0;
				if (step % 5 == 4) {
					EXPECT_EQ(ndr_token_retrieve(list, &cells[n + step % 7], &v), NDR_ERR_TOKEN);
				}
				const void *key = model.toks.back().key;
				auto it = model.first(key);
				if (step % 3 == 2) {
					// a placeholder under the base in force, else the newest
					ndr->relative_base_offset = model.toks.back().base;
					auto own = model.toks.begin();
					while (own != model.toks.end() &&
					       !(own->key == key && own->based && own->base == ndr->relative_base_offset)) {
						++own;
					}
					if (own != model.toks.end()) {
						it = own;
					}
					ASSERT_EQ(korvi::ndr::relative_token_take(ndr, key, &v), NDR_ERR_SUCCESS);
				} else {
					ASSERT_EQ(ndr_token_retrieve(list, key, &v), NDR_ERR_SUCCESS);
				}
				ASSERT_EQ(v, it->value) << "step " << step;
				model.toks.erase(it);
				if (step % 97 == 0 || model.toks.size() < 20) {
					ASSERT_TRUE(chain_is(*list, model)) << "step " << step;
				}
			}
			EXPECT_EQ(*list, nullptr);
		}
	}
}
