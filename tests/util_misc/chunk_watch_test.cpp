// Watches on chunks another owner frees: whichever of the target and the
// holder goes first, nothing freed is reached, and the watch says so.
#include <gtest/gtest.h>

#include <korvi/hpool.h>

#include "common/alloc_fail.h"
#include "util/misc/chunk_watch.h"

using korvi::util::chunk_watch;
using korvi::util::chunk_watch_get;
using korvi::util::chunk_watch_new;

TEST(ChunkWatch, WhicheverGoesFirst)
{
	enum class first { target, holder, ended, both_in_one_tree };
	for (first f : {first::target, first::holder, first::ended, first::both_in_one_tree}) {
		SCOPED_TRACE(int(f));
		HPOOL_CTX *top = hpool_new(nullptr);
		void *target = hpool_new(top);
		// in one tree the holder lies under the target: one release takes both
		void *holder = hpool_new(f == first::both_in_one_tree ? target : top);
		chunk_watch *w = chunk_watch_new(holder, target);
		ASSERT_NE(w, nullptr);
		EXPECT_EQ(chunk_watch_get(w), target);
		switch (f) {
		case first::target:
			hpool_free(target);
			EXPECT_EQ(chunk_watch_get(w), nullptr);
			EXPECT_EQ(hpool_total_blocks(holder), 2u); // the holder and the watch
			hpool_free(holder);
			break;
		case first::holder:
			hpool_free(holder);
			EXPECT_EQ(hpool_total_blocks(target), 1u); // the mark under it went too
			hpool_free(target);
			break;
		case first::ended:
			korvi::util::chunk_watch_end(w);
			EXPECT_EQ(hpool_total_blocks(target), 1u);
			EXPECT_EQ(hpool_total_blocks(holder), 1u);
			hpool_free(target);
			hpool_free(holder);
			break;
		case first::both_in_one_tree:
			hpool_free(target);
			break;
		}
		EXPECT_EQ(hpool_total_blocks(top), 1u);
		hpool_free(top);
	}
	EXPECT_EQ(chunk_watch_get(nullptr), nullptr);
	EXPECT_EQ(chunk_watch_new(nullptr, nullptr), nullptr);
}

TEST(ChunkWatch, AllocationFailuresLeaveNothing)
{
	HPOOL_CTX *target = hpool_new(nullptr);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		size_t under_target = hpool_total_blocks(target);
		chunk_watch *w = chunk_watch_new(mem, target);
		if (w == nullptr) {
			EXPECT_EQ(hpool_total_blocks(target), under_target);
			return false;
		}
		return true;
	});
	// every watch made went with its holder, and took its mark along
	EXPECT_EQ(hpool_total_blocks(target), 1u);
	hpool_free(target);
}
