/*
 * Exercises an allocator that hands out integer IDs for caller pointers and finds or releases them
 * again. Allocation takes the lowest free ID from a start value up to an inclusive limit, or a
 * random one from 1 upwards, and answers -1 when none is left. The trees that tests add beside the
 * fixture's own hang off the same pool, so the one free in TearDown ends them too. The last test
 * compares a long random run with a std::map.
 */
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/util_idtree.h>

#include <map>
#include <random>

namespace {

class IdTree : public ::testing::Test {
protected:
	void *ctx = nullptr;
	idr_context *idr = nullptr;
	void SetUp() override
	{
		ctx = hpool_named_const(nullptr, 0, "idtree test");
		idr = idr_init(ctx);
		ASSERT_NE(idr, nullptr);
	}
	void TearDown() override { hpool_free(ctx); }
	// The pointers are compared and never dereferenced. Adding 8 keeps tag(0) from being null,
	// which is what idr_find returns for an absent ID.
	void *tag(int i) { return reinterpret_cast<void *>(static_cast<intptr_t>(i) * 8 + 8); }
};

TEST_F(IdTree, LowestFreeAndGrowth)
{
	EXPECT_EQ(idr_get_new_above(idr, tag(1), 1, 0xFFFE), 1);
	EXPECT_EQ(idr_get_new_above(idr, tag(2), 1, 0xFFFE), 2);
	EXPECT_EQ(idr_get_new_above(idr, tag(3), 1, 0xFFFE), 3);
	EXPECT_EQ(idr_remove(idr, 2), 0);
	EXPECT_EQ(idr_get_new_above(idr, tag(2), 1, 0xFFFE), 2);

	idr_context *t = idr_init(ctx);
	// IDs 0 to 31 fill a single layer, which resolves five bits. ID 32 forces the tree to grow,
	// and the entries made before that must still be found.
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(idr_get_new(t, tag(i), 1000), i);
	EXPECT_EQ(idr_get_new(t, tag(32), 1000), 32) << "second layer";
	EXPECT_EQ(idr_find(t, 32), tag(32));
	EXPECT_EQ(idr_find(t, 0), tag(0));
	EXPECT_EQ(idr_remove(t, 5), 0);
	EXPECT_EQ(idr_get_new(t, tag(5), 1000), 5);

	idr_context *above = idr_init(ctx);
	EXPECT_EQ(idr_get_new_above(above, tag(40), 40, 1000), 40);
	EXPECT_EQ(idr_find(above, 40), tag(40));
	// 40 is 1 * 32 + 8, so a lookup by the low five bits alone would wrongly return its pointer
	// for 8.
	EXPECT_EQ(idr_find(above, 8), nullptr);

	// The top of the 31-bit range needs all seven layers.
	idr_context *deep = idr_init(ctx);
	EXPECT_EQ(idr_get_new_above(deep, tag(1), 0x7FFFFFFE, 0x7FFFFFFF), 0x7FFFFFFE);
	EXPECT_EQ(idr_get_new_above(deep, tag(2), 0x7FFFFFFE, 0x7FFFFFFF), 0x7FFFFFFF);
	EXPECT_EQ(idr_get_new_above(deep, tag(3), 0x7FFFFFFE, 0x7FFFFFFF), -1);
	EXPECT_EQ(idr_find(deep, 0x7FFFFFFF), tag(2));
	EXPECT_EQ(idr_get_new(deep, tag(4), 10), 0);
	EXPECT_EQ(idr_remove(deep, 0x7FFFFFFE), 0);
	EXPECT_EQ(idr_find(deep, 0x7FFFFFFE), nullptr);
	EXPECT_EQ(idr_find(deep, 0), tag(4));
}

TEST_F(IdTree, FindOutsideRangeAndLimit)
{
	ASSERT_EQ(idr_get_new_above(idr, tag(8), 8, 100), 8);
	// 40 shares the low five bits with 8 but lies beyond a one-layer tree.
	EXPECT_EQ(idr_find(idr, 40), nullptr);
	EXPECT_EQ(idr_find(idr, 9), nullptr);
	EXPECT_EQ(idr_find(idr, -1), nullptr);

	idr_context *t = idr_init(ctx);
	// The limit itself may be given out: with limit 3 the IDs 0 to 3 succeed and the fifth request
	// fails.
	for (int i = 0; i <= 3; i++)
		ASSERT_EQ(idr_get_new(t, tag(i), 3), i);
	EXPECT_EQ(idr_get_new(t, tag(4), 3), -1);
	EXPECT_EQ(idr_find(t, 4), nullptr);
	EXPECT_EQ(idr_remove(t, 9), -1);
	EXPECT_EQ(idr_remove(idr_init(ctx), 0), -1) << "empty tree";
}

TEST_F(IdTree, RandomIdsInRange)
{
	for (int i = 0; i < 3000; i++) {
		int id = idr_get_new_random(idr, tag(i), 0xFFFF);
		ASSERT_GE(id, 1);
		ASSERT_LE(id, 0xFFFF);
		ASSERT_EQ(idr_find(idr, id), tag(i));
	}
	idr_context *small = idr_init(ctx);
	EXPECT_EQ(idr_get_new_random(small, tag(1), 1), 1);
	// Random IDs start at 1, so limit 1 leaves room for one entry and limit 0 for none.
	EXPECT_EQ(idr_get_new_random(small, tag(1), 1), -1);
	EXPECT_EQ(idr_get_new_random(small, tag(1), 0), -1);
}

TEST_F(IdTree, RandomOperationsAgainstMap)
{
	std::mt19937 rng(99);
	std::map<int, void *> model;
	// With 0, 1 and 3 in use, a start of 0 gives 2 and a start of 3 gives 4.
	auto lowest_free = [&](int start) {
		int id = start;
		while (model.count(id))
			id++;
		return id;
	};
	for (int step = 0; step < 40000; step++) {
		int op = static_cast<int>(rng() % 10);
		if (op < 4) {
			// Most starts lie below 40, so that requests collide with used IDs. The others reach
			// 4999, past the limit of 3000, and so also cover refusal.
			int start = (rng() % 4 == 0) ? static_cast<int>(rng() % 5000) : static_cast<int>(rng() % 40);
			int limit = 3000;
			int want = lowest_free(start);
			int got = idr_get_new_above(idr, tag(step), start, limit);
			if (want > limit) {
				ASSERT_EQ(got, -1);
			} else {
				ASSERT_EQ(got, want) << "start " << start;
				model[got] = tag(step);
			}
		} else if (op < 8 && !model.empty()) {
			auto it = model.begin();
			std::advance(it, rng() % model.size());
			ASSERT_EQ(idr_remove(idr, it->first), 0);
			model.erase(it);
		} else {
			int id = static_cast<int>(rng() % 5100);
			auto it = model.find(id);
			ASSERT_EQ(idr_find(idr, id), it == model.end() ? nullptr : it->second);
		}
	}
	for (const auto &kv : model)
		ASSERT_EQ(idr_find(idr, kv.first), kv.second);
	for (const auto &kv : model)
		ASSERT_EQ(idr_remove(idr, kv.first), 0);
	EXPECT_EQ(idr_find(idr, 0), nullptr);
	// Emptied completely: allocation starts from the bottom again.
	EXPECT_EQ(idr_get_new(idr, tag(0), 10), 0);
}

} // namespace
