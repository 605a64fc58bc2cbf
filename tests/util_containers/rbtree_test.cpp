/*
 * Tests an intrusive red-black tree whose nodes sit inside the caller's items. The tree does not
 * search by itself, so insert and find here walk it by key and leave linking, recolouring and
 * rotation to the library. check_tree verifies colours, parent links, black height and order
 * against a std::set, and most tests end in it. Items must stay at a fixed address while linked,
 * which shapes how the tests store them.
 */
#include <gtest/gtest.h>

#include <korvi/util_rbtree.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

struct Item {
	rb_node node;
	int key;
};

Item *item_of(rb_node *n)
{
	return rb_entry(n, Item, node);
}
// The low bit of rb_parent_color holds the colour, 1 for black, beside the parent link in the same
// field.
bool black(const rb_node *n)
{
	return (n->rb_parent_color & 1) != 0;
}

void insert(rb_root *root, Item *it)
{
	// link is the address of the slot to fill, either the root or a child pointer, so an empty
	// tree needs no special case. Equal keys would go right, but the tests insert distinct ones.
	rb_node **link = &root->rb_node;
	rb_node *parent = nullptr;
	while (*link != nullptr) {
		parent = *link;
		link = it->key < item_of(parent)->key ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&it->node, parent, link);
	// The new node is first hung in as a leaf; this step then restores the colour rules and may
	// change the root.
	rb_insert_color(&it->node, root);
}

Item *find(rb_root *root, int key)
{
	rb_node *n = root->rb_node;
	while (n != nullptr) {
		int k = item_of(n)->key;
		if (key == k)
			return item_of(n);
		n = key < k ? n->rb_left : n->rb_right;
	}
	return nullptr;
}

// Returns the black height; fails the test on any broken invariant.
int check_subtree(const rb_node *n, const rb_node *parent, int *count)
{
	// An empty subtree counts as one black level, so a single black node has height 2.
	if (n == nullptr)
		return 1;
	++*count;
	EXPECT_EQ(rb_parent(n), parent);
	if (!black(n)) {
		EXPECT_TRUE(n->rb_left == nullptr || black(n->rb_left));
		EXPECT_TRUE(n->rb_right == nullptr || black(n->rb_right));
	}
	// This compares a node with its direct children only. The traversals in check_tree prove the
	// order of the whole tree.
	if (n->rb_left) {
		EXPECT_LT(rb_entry(n->rb_left, Item, node)->key, rb_entry(n, Item, node)->key);
	}
	if (n->rb_right) {
		EXPECT_GT(rb_entry(n->rb_right, Item, node)->key, rb_entry(n, Item, node)->key);
	}
	int lh = check_subtree(n->rb_left, n, count);
	int rh = check_subtree(n->rb_right, n, count);
	EXPECT_EQ(lh, rh);
	return lh + (black(n) ? 1 : 0);
}

void check_tree(const rb_root *root, const std::set<int> &model)
{
	if (root->rb_node != nullptr) {
		ASSERT_TRUE(black(root->rb_node));
	}
	int count = 0;
	check_subtree(root->rb_node, nullptr, &count);
	ASSERT_EQ(static_cast<size_t>(count), model.size());
	std::vector<int> fwd, back;
	for (rb_node *n = rb_first(root); n; n = rb_next(n))
		fwd.push_back(item_of(n)->key);
	for (rb_node *n = rb_last(root); n; n = rb_prev(n))
		back.push_back(item_of(n)->key);
	ASSERT_EQ(fwd, std::vector<int>(model.begin(), model.end()));
	ASSERT_EQ(back, std::vector<int>(model.rbegin(), model.rend()));
}

TEST(RbTree, AscendingInsertShape)
{
	rb_root root = RB_ROOT;
	std::vector<Item> items(7);
	// Inserting 3 rotates 2 to the top, 4 only recolours, 5 rotates 4 above 3 and 5, 6 recolours
	// so that 4 turns red, and 7 rotates 6 above 5 and 7. The checks below pin that final shape
	// and its colours.
	for (int i = 0; i < 7; i++) {
		items[i].key = i + 1;
		insert(&root, &items[i]);
	}
	auto key = [](rb_node *n) { return item_of(n)->key; };
	rb_node *top = root.rb_node;
	EXPECT_EQ(key(top), 2);
	EXPECT_TRUE(black(top));
	EXPECT_EQ(key(top->rb_left), 1);
	EXPECT_TRUE(black(top->rb_left));
	rb_node *four = top->rb_right;
	EXPECT_EQ(key(four), 4);
	EXPECT_FALSE(black(four));
	EXPECT_EQ(key(four->rb_left), 3);
	EXPECT_TRUE(black(four->rb_left));
	rb_node *six = four->rb_right;
	EXPECT_EQ(key(six), 6);
	EXPECT_TRUE(black(six));
	EXPECT_EQ(key(six->rb_left), 5);
	EXPECT_FALSE(black(six->rb_left));
	EXPECT_EQ(key(six->rb_right), 7);
	EXPECT_FALSE(black(six->rb_right));
	check_tree(&root, {1, 2, 3, 4, 5, 6, 7});
	EXPECT_EQ(rb_next(&items[6].node), nullptr);
	EXPECT_EQ(rb_prev(&items[0].node), nullptr);
}

TEST(RbTree, EmptyAndDetached)
{
	rb_root root = RB_ROOT;
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
	Item lone;
	RB_CLEAR_NODE(&lone.node);
	// A default-initialised Item has indeterminate child pointers, which rb_next and rb_prev would
	// otherwise read.
	lone.node.rb_left = lone.node.rb_right = nullptr;
	EXPECT_EQ(rb_next(&lone.node), nullptr);
	EXPECT_EQ(rb_prev(&lone.node), nullptr);
}

TEST(RbTree, EraseTopAndSuccessorIsRightChild)
{
	rb_root root = RB_ROOT;
	Item a{{}, 1}, b{{}, 2}, c{{}, 3};
	insert(&root, &a);
	insert(&root, &b);
	insert(&root, &c);
	rb_erase(&b.node, &root);
	EXPECT_EQ(root.rb_node, &c.node);
	EXPECT_TRUE(black(root.rb_node));
	check_tree(&root, {1, 3});

	// 20 has two children and its successor 30 is its own right child.
	rb_root r2 = RB_ROOT;
	std::vector<Item> items;
	for (int k : {20, 10, 30, 5, 15, 40})
		items.push_back(Item{{}, k});
	// Linking starts only once the vector is complete, since a push_back that reallocates would
	// move nodes the tree already points to.
	for (auto &it : items)
		insert(&r2, &it);
	rb_erase(&find(&r2, 20)->node, &r2);
	check_tree(&r2, {5, 10, 15, 30, 40});
}

TEST(RbTree, ReplaceNodeKeepsPlace)
{
	rb_root root = RB_ROOT;
	std::vector<Item> items(5);
	for (int i = 0; i < 5; i++) {
		items[i].key = i * 10;
		insert(&root, &items[i]);
	}
	Item repl{{}, 20};
	// Copied before the call, so the comparison does not depend on what the replacement leaves in
	// the old node.
	rb_node old = items[2].node;
	rb_replace_node(&items[2].node, &repl.node, &root);
	EXPECT_EQ(repl.node.rb_parent_color, old.rb_parent_color);
	EXPECT_EQ(repl.node.rb_left, old.rb_left);
	EXPECT_EQ(repl.node.rb_right, old.rb_right);
	EXPECT_EQ(find(&root, 20), &repl);
	check_tree(&root, {0, 10, 20, 30, 40});
}

TEST(RbTree, RandomOperationsAgainstSet)
{
	std::mt19937 rng(12345);
	rb_root root = RB_ROOT;
	std::set<int> model;
	std::map<int, std::unique_ptr<Item>> storage;
	for (int step = 0; step < 20000; step++) {
		int key = static_cast<int>(rng() % 500);
		if (rng() % 2 == 0) {
			if (model.insert(key).second) {
				auto it = std::make_unique<Item>();
				it->key = key;
				insert(&root, it.get());
				// Moving the unique_ptr hands over ownership but leaves the Item where it is, so
				// the linked node stays valid.
				storage[key] = std::move(it);
			}
		} else if (model.erase(key) != 0) {
			// The node has to be unlinked before its storage is released, or the tree would keep a
			// pointer to freed memory.
			rb_erase(&storage[key]->node, &root);
			storage.erase(key);
		}
		if (step % 500 == 0)
			check_tree(&root, model);
	}
	check_tree(&root, model);
	// Draining from the smallest key makes each erase hit the leftmost node, until the root itself
	// becomes null.
	while (!model.empty()) {
		int key = *model.begin();
		model.erase(model.begin());
		rb_erase(&storage[key]->node, &root);
		storage.erase(key);
	}
	EXPECT_EQ(root.rb_node, nullptr);
}

} // namespace
