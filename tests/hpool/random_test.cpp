// Random operations against a model of the tree (a parent map), checking
// after each step that the tree validator finds every link, count and
// record sound, and every 50 steps that parents, sizes and totals agree. Run under ASan as
// well, this also catches stale links after moves, resizes and releases.
#include "hpool/support/hpool_fixture.h"

#include "hpool/hpool_internal.h"
#include "hpool/support/parent_map.h"

#include <map>
#include <random>
#include <set>
#include <vector>

using namespace hpool_test;

namespace {

class RandomOps : public HpoolTest, public ::testing::WithParamInterface<bool> {};

struct model : parent_map {
	std::map<void *, size_t> size;

	void erase_subtree(void *p)
	{
		for (void *c : subtree(p)) {
			parent.erase(c);
			size.erase(c);
		}
	}
	size_t total(void *p) const
	{
		size_t t = p == nullptr ? 0 : size.at(p);
		for (void *c : children(p)) {
			t += total(c);
		}
		return t;
	}
};

TEST_P(RandomOps, AgreeWithModel)
{
	const bool pooled = GetParam();
	void *base = pooled ? hpool_pool(root, 64 * 1024) : hpool_named_const(root, 0, "base");
	model m;
	m.parent[base] = nullptr;
	m.size[base] = 0;
	std::mt19937 rng(pooled ? 7 : 11);
	auto pick = [&]() {
		auto it = m.parent.begin();
		std::advance(it, rng() % m.parent.size());
		return it->first;
	};
	for (int step = 0; step < 4000; step++) {
		void *p = pick();
		switch (rng() % 7) {
		case 0:
		case 1: { // allocate
			size_t sz = rng() % 200;
			void *c = hpool_named_const(p, sz, "c");
			ASSERT_NE(c, nullptr);
			memset(c, 0x5a, sz);
			m.parent[c] = p;
			m.size[c] = sz;
			break;
		}
		case 2: // free a subtree
			if (p != base) {
				ASSERT_EQ(hpool_free(p), 0);
				m.erase_subtree(p);
			}
			break;
		case 3: { // steal under a chunk outside its subtree
			void *to = pick();
			if (p != base && !m.in_subtree(to, p)) {
				hpool_steal(to, p);
				m.parent[p] = to;
			}
			break;
		}
		case 4: // resize
			if (p != base) {
				size_t sz = 1 + rng() % 3000;
				void *q = _hpool_realloc(nullptr, p, sz, "c");
				ASSERT_NE(q, nullptr);
				if (q != p) {
					m.moved(p, q);
					m.size.erase(p);
				}
				m.size[q] = sz;
			}
			break;
		case 5: // free the children
			if (p != base) {
				hpool_free_children(p);
				for (void *c : m.children(p)) {
					m.erase_subtree(c);
				}
			}
			break;
		case 6: // a record that counts the subtree but refuses nothing
			ASSERT_EQ(hpool_set_memlimit(p, 0), 0);
			break;
		}
		const char *why = nullptr;
		ASSERT_TRUE(korvi::hpool::validate_tree(base, &why)) << "step " << step << ": " << why;
		if (step % 50 == 0) {
			for (auto &[c, par] : m.parent) {
				if (c != base) {
					ASSERT_EQ(hpool_parent(c), par) << "step " << step;
				}
				ASSERT_EQ(hpool_get_size(c), m.size[c]);
			}
			ASSERT_EQ(hpool_total_blocks(base), m.parent.size());
			ASSERT_EQ(hpool_total_size(base), m.total(base));
		}
	}
	ASSERT_EQ(hpool_free(base), 0);
}

INSTANTIATE_TEST_SUITE_P(Trees, RandomOps, ::testing::Values(false, true));

} // namespace

namespace {

// The validator itself: each kind of broken link or count is seen.
TEST_F(HpoolTest, ValidatorSeesBrokenLinksAndCounts)
{
	using namespace korvi::hpool;
	void *a = hpool_named_const(root, 0, "a");
	void *b = hpool_named_const(a, 8, "b");
	void *c = hpool_named_const(a, 8, "c");
	void *pool = hpool_pool(a, 1024);
	void *member = hpool_named_const(pool, 16, "member");
	ASSERT_EQ(hpool_set_memlimit(a, 0), 0);
	const char *why = nullptr;
	ASSERT_TRUE(validate_tree(root, &why)) << why;

	chunk *tb = tc_raw(b), *tcc = tc_raw(c);
	uintptr_t saved = tb->link;
	tb->link = (uintptr_t)tc_raw(a) | LINK_PARENT; // b is not the head
	EXPECT_FALSE(validate_tree(root, &why));
	EXPECT_STREQ(why, "sibling links disagree");
	tb->link = saved;

	memlimit *rec = tc_raw(a)->limit;
	rec->cur_size++;
	EXPECT_FALSE(validate_tree(root, &why));
	EXPECT_STREQ(why, "record's count differs from the bytes under it");
	rec->cur_size--;
	tcc->limit = nullptr;
	EXPECT_FALSE(validate_tree(root, &why));
	EXPECT_STREQ(why, "chunk not counted by its parent's record");
	tcc->limit = rec;

	pool_hdr *ph = tc_raw(member)->pool;
	unsigned depth = ph->depth;
	ph->depth = 0; // an empty open chain is always sound
	ph->object_count = 1;
	EXPECT_FALSE(validate_tree(root, &why));
	EXPECT_STREQ(why, "pool counts fewer objects than it holds");
	ph->object_count = 2;
	void *saved_end = ph->end;
	ph->end = tc_raw(member);
	EXPECT_FALSE(validate_tree(root, &why));
	EXPECT_STREQ(why, "member outside its pool's carved area");
	ph->end = saved_end;
	ph->depth = depth;
	EXPECT_TRUE(validate_tree(root, &why)) << why;
	ph->chain[depth - 1].count_before = 99;
	EXPECT_FALSE(validate_tree(root, &why));
	EXPECT_STREQ(why, "open chain out of order");
	ph->depth = 0;
}

} // namespace
