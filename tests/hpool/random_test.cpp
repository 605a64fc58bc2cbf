// Random operations against a model of the tree (a parent map), checking
// after each step that the tree validator finds every link, count and
// record sound, and every 50 steps that parents, sizes and totals agree. Run under ASan as
// well, this also catches stale links after moves, resizes and releases.
#include "hpool/support/hpool_fixture.h"

#include "hpool/hpool_internal.h"
#include "hpool/support/parent_map.h"

#include <algorithm>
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

// Random makes, moves, references, unlinks, releases (of chunks and of
// their children) and resizes of chunks whose destructors record their
// call, veto their own release while asked to, release another chunk, or
// release a relative they look up as they run (their parent, grandparent,
// older sibling or themselves) and then veto or not, under counting limits
// or not, against a model that releases the way the
// allocator is meant to: after each step the model and the tree must agree
// on every live chunk's parent, child order and reference list, on the
// destructor calls made (so a chunk that was never released, but is no
// longer reachable either, shows), and the validator must find the tree
// sound, counted records included.
namespace {

using namespace korvi::hpool;

enum class kind { none, record, veto, victim, kin };
enum class relation { parent, grandparent, sibling, self };
constexpr int KIN_CALL = 1000000; // a kin destructor's release of a relative: its id and result

struct owner_model {
	static constexpr int TOP = -1; // no parent
	struct node {
		int parent = TOP; // as the allocator's parent lookup finds it
		bool attached = true;
		std::vector<int> kids; // newest first
		bool handle = false;
		int target = -1;
		std::vector<int> refs; // handles, newest first
		kind k = kind::none;
		bool veto_on = false;
		int victim = -1;
		relation rel = relation::parent;
		bool running = false, inwalk = false, walked = false, live = true;
	};
	// A release under way: the owner its vetoing children go to, which a
	// destructor may release meanwhile (the top then), and the chunk.
	struct frame {
		int owner, of;
	};
	std::vector<node> n;
	std::vector<frame *> frames;
	std::vector<std::pair<int, int>> calls; // destructor calls: chunk, result
	bool touched_released = false;          // a move under a released chunk

	int up(int x) const { return n[x].parent; }
	bool in_sub(int x, int top) const
	{
		for (int i = 0; x != TOP && i < 100000; i++, x = up(x)) {
			if (x == top) {
				return true;
			}
		}
		return false;
	}
	// whether the chunk's link names its parent: the head of a list, or a
	// former head that has left it
	bool is_head(int c) const
	{
		return up(c) != TOP && (!n[c].attached || n[up(c)].kids.front() == c);
	}
	void detach(int c)
	{
		node &d = n[c];
		if (d.attached && d.parent != TOP) {
			auto &k = n[d.parent].kids;
			const bool head = k.front() == c;
			k.erase(std::find(k.begin(), k.end(), c));
			if (!head) {
				d.parent = TOP; // only a list head knows its parent
			}
		}
		d.attached = false;
	}
	void move(int np, int c)
	{
		if (np == c || (np != TOP && is_head(c) && up(c) == np)) {
			return;
		}
		if (np != TOP && !n[np].live) {
			touched_released = true;
			return;
		}
		detach(c);
		n[c].attached = true;
		n[c].parent = np;
		if (np != TOP) {
			n[np].kids.insert(n[np].kids.begin(), c);
		}
	}
	int add(int p, bool handle)
	{
		n.emplace_back();
		int id = (int)n.size() - 1;
		n[id].handle = handle;
		n[id].parent = p;
		n[p].kids.insert(n[p].kids.begin(), id);
		return id;
	}
	int reference(int holder, int c)
	{
		int h = add(holder, true);
		n[h].target = c;
		n[c].refs.insert(n[c].refs.begin(), h);
		return h;
	}
	// The relative of c that a kin destructor releases, as the allocator's
	// lookups find it while c's destructor runs; -1 for none (or one the
	// test leaves alone: the root, a handle).
	int relative(int c) const
	{
		int r = -1;
		switch (n[c].rel) {
		case relation::parent:
			r = up(c);
			break;
		case relation::grandparent:
			r = up(c) != TOP ? up(up(c)) : TOP;
			break;
		case relation::sibling:
			if (up(c) != TOP) {
				const auto &k = n[up(c)].kids;
				auto at = std::find(k.begin(), k.end(), c);
				if (at != k.end() && at + 1 != k.end()) {
					r = *(at + 1);
				}
			}
			break;
		case relation::self:
			r = c;
			break;
		}
		return r <= 0 || n[r].handle ? -1 : r;
	}
	int destructor(int c)
	{
		node &d = n[c];
		if (d.k == kind::kin) {
			const int r = relative(c);
			if (r >= 0) {
				calls.emplace_back(KIN_CALL + r, free(r));
			}
			return d.veto_on ? -1 : 0;
		}
		if (d.k == kind::veto && d.veto_on) {
			return -1;
		}
		if (d.k == kind::victim && d.victim >= 0 && n[d.victim].live) {
			(void)free(d.victim);
		}
		return 0;
	}
	int release(int c)
	{
		while (!n[c].refs.empty()) {
			int h = n[c].refs.front();
			bool inside = in_sub(h, c);
			(void)release(h);
			if (!inside) {
				return -1;
			}
		}
		if (n[c].walked) {
			return -1; // its children are being released
		}
		if (n[c].inwalk) {
			return 0;
		}
		if (n[c].handle) {
			auto &r = n[n[c].target].refs;
			r.erase(std::find(r.begin(), r.end(), c));
		} else if (n[c].k != kind::none) {
			if (n[c].running) {
				return -1;
			}
			n[c].running = true;
			int r = destructor(c);
			calls.emplace_back(c, r);
			n[c].running = false;
			if (r == -1) {
				return -1;
			}
			n[c].k = kind::none;
		}
		// the releases that held c as their vetoes' owner send them to
		// the top, and their chunks no longer name c
		for (frame *f : frames) {
			if (f->owner == c) {
				f->owner = TOP;
				n[f->of].parent = TOP;
			}
		}
		detach(c);
		n[c].inwalk = true;
		frame f{up(c), c};
		frames.push_back(&f);
		release_children(c, &f);
		frames.pop_back();
		n[c].live = false;
		return 0;
	}
	// hpool_free_children: c stays, and refuses its release meanwhile
	void free_children(int c)
	{
		const bool was = n[c].walked;
		n[c].walked = true;
		release_children(c, nullptr);
		n[c].walked = was;
	}
	void release_children(int tc, const frame *f)
	{
		while (!n[tc].kids.empty()) {
			int c = n[tc].kids.front();
			int np = TOP;
			for (int h : n[c].refs) {
				if (!in_sub(h, c)) {
					np = up(h);
					break;
				}
			}
			if (release(c) == 0) {
				continue;
			}
			if ((n[tc].kids.empty() || n[tc].kids.front() != c) && up(c) != tc) {
				continue;
			}
			if (np != TOP && in_sub(np, c)) {
				np = TOP;
			}
			if (np == TOP) {
				np = f != nullptr ? f->owner : up(tc);
			}
			move(np, c);
		}
	}
	int unlink_reference(int ctx, int c)
	{
		for (int h : n[c].refs) {
			if (up(h) == ctx) {
				return release(h);
			}
		}
		return -1;
	}
	int unlink(int ctx, int c)
	{
		if (unlink_reference(ctx, c) == 0) {
			return 0;
		}
		if (up(c) != ctx) {
			return -1;
		}
		int h = -1;
		for (int r : n[c].refs) {
			if (!in_sub(r, c)) {
				h = r;
				break;
			}
		}
		if (h < 0) {
			return release(c);
		}
		int np = up(h);
		if (unlink_reference(np, c) != 0) {
			return -1;
		}
		move(np, c);
		return 0;
	}
	int free(int c)
	{
		if (!n[c].refs.empty()) {
			if (up(c) == TOP && n[c].refs.size() == 1) {
				return unlink(TOP, c);
			}
			return -1;
		}
		return release(c);
	}
	void reparent(int old_parent, int np, int c)
	{
		if (up(c) == old_parent) {
			move(np, c);
			return;
		}
		for (int h : n[c].refs) {
			if (up(h) == old_parent) {
				move(np, h);
				return;
			}
		}
	}
};

// What the destructors of the tree see: each chunk's kind is the model's
// (read, never changed, by the allocator's side), the pointer of each id,
// and which of them have gone.
struct owner_world {
	owner_model *m = nullptr;
	std::vector<void *> ptr;
	std::vector<bool> gone;
	std::vector<std::pair<int, int>> calls;
};
owner_world world;

uint64_t id_of(const void *p)
{
	uint64_t id;
	memcpy(&id, p, sizeof id);
	return id;
}

int world_destructor(void *p)
{
	if (world.m == nullptr) {
		return 0; // a failed run's tree goes with the fixture
	}
	const int id = (int)id_of(p);
	const owner_model::node &d = world.m->n[id];
	int r = 0;
	if (d.k == kind::kin) {
		// the relative as the allocator's own links find it
		void *rel = nullptr;
		switch (d.rel) {
		case relation::parent:
			rel = hpool_parent(p);
			break;
		case relation::grandparent:
			rel = hpool_parent(p) != nullptr ? hpool_parent(hpool_parent(p)) : nullptr;
			break;
		case relation::sibling: {
			chunk *older = tc_raw(p)->next;
			rel = older != nullptr ? tc_ptr(older) : nullptr;
			break;
		}
		case relation::self:
			rel = p;
			break;
		}
		if (rel != nullptr && rel != world.ptr[0] && strcmp(hpool_get_name(rel), ".reference") != 0) {
			const int rid = (int)id_of(rel);
			world.calls.emplace_back(KIN_CALL + rid, hpool_free(rel));
		}
		r = d.veto_on ? -1 : 0;
	} else if (d.k == kind::veto && d.veto_on) {
		r = -1;
	} else if (d.k == kind::victim && d.victim >= 0 && !world.gone[d.victim]) {
		(void)hpool_free(world.ptr[d.victim]);
	}
	world.calls.emplace_back(id, r);
	if (r == 0) {
		world.gone[id] = true;
	}
	return r;
}

class OwnerModel : public HpoolTest, public ::testing::WithParamInterface<unsigned> {};

// Seeds from here on also make whole batches of records (a message, its
// element array, names, value arrays and values, a name and its parts) and
// free their tops, so that a release takes apart hundreds of chunks at
// once, asking the cache ahead, with destructors, references and counted
// limits sprinkled deeper down.
constexpr unsigned RECORD_SEEDS = 7;

TEST_P(OwnerModel, AgreesWithModel)
{
	const bool records = GetParam() >= RECORD_SEEDS;
	// a batch's release then asks ahead as a search's much larger one does
	struct ask_sooner {
		explicit ask_sooner(bool on) { test_ask_after(on ? 64 : 0); }
		~ask_sooner() { test_ask_after(0); }
	} asking(records);
	owner_model m;
	world = owner_world{};
	world.m = &m;
	struct forget {
		~forget() { world = owner_world{}; }
	} forget_world;
	// node 0 is the fixture's root, which the steps never release
	m.n.emplace_back();
	world.ptr.push_back(root);
	world.gone.push_back(false);
	std::mt19937 rng(GetParam());
	std::vector<int> live{0};
	auto refresh = [&]() {
		live.clear();
		for (int i = 0; i < (int)m.n.size(); i++) {
			if (m.n[i].live) {
				live.push_back(i);
			}
		}
	};
	auto pick = [&](bool chunks_only) {
		for (;;) {
			int x = live[rng() % live.size()];
			if (!chunks_only || !m.n[x].handle) {
				return x;
			}
		}
	};
	auto P = [&](int x) { return x == owner_model::TOP ? nullptr : world.ptr[x]; };
	// size 0: a random one; plain: no destructor
	auto make = [&](int p, size_t size = 0, bool plain = false) {
		if (size == 0) {
			size = 8 + rng() % 300;
		}
		void *c = hpool_named_const(P(p), size, "c");
		ASSERT_NE(c, nullptr);
		int id = m.add(p, false);
		uint64_t id64 = (uint64_t)id;
		memcpy(c, &id64, sizeof id64);
		world.ptr.push_back(c);
		world.gone.push_back(false);
		static const kind kinds[] = {kind::none, kind::record, kind::veto, kind::victim, kind::kin};
		m.n[id].k = plain ? kind::none : kinds[rng() % 5];
		m.n[id].veto_on = m.n[id].k == kind::veto;
		if (m.n[id].k == kind::kin) {
			m.n[id].rel = (relation)(rng() % 4);
			m.n[id].veto_on = rng() % 3 == 0;
			// now and then a counting limit that the relative owns
			if (rng() % 3 == 0) {
				EXPECT_EQ(hpool_set_memlimit(P(p), 0), 0);
			}
		}
		if (m.n[id].k == kind::victim) {
			// only chunks with destructors tell the world that they went
			int v = pick(true);
			m.n[id].victim = v != 0 && m.n[v].k != kind::none ? v : -1;
		}
		if (m.n[id].k != kind::none) {
			hpool_set_destructor(c, world_destructor);
		}
	};
	for (int i = 0; i < 8; i++) {
		make(0);
	}
	std::vector<int> batches; // tops of record batches, some long gone
	// Records under a new top under p: mostly plain chunks of the sizes a
	// search's results have, one chunk in about twenty with a random
	// destructor, a reference from anywhere or a counting limit.
	auto make_records = [&](int p) {
		const int top = (int)m.n.size();
		make(p, 16, true);
		const int n_records = 60 + (int)(rng() % 60);
		for (int r = 0; r < n_records; r++) {
			auto one = [&](int parent, size_t size) {
				const int id = (int)m.n.size();
				make(parent, size, rng() % 20 != 0);
				switch (rng() % 40) {
				case 0: {
					int holder = pick(true);
					EXPECT_EQ(hpool_reference(P(holder), P(id)), P(id));
					m.reference(holder, id);
					world.ptr.push_back(newest_child(P(holder)));
					world.gone.push_back(false);
					break;
				}
				case 1:
					EXPECT_EQ(hpool_set_memlimit(P(id), 0), 0);
					break;
				}
				return id;
			};
			const int msg = one(top, 48);
			const int els = one(msg, 7 * 24);
			for (int e = 0; e < 3; e++) {
				one(els, 8 + rng() % 16);
				const int vals = one(els, 16);
				one(vals, 8 + rng() % 100);
			}
			const int dn = one(msg, 80);
			one(dn, 24);
			one(dn, 16);
		}
		batches.push_back(top);
	};
	const int steps = records ? 400 : 3000;
	for (int step = 0; step < steps; step++) {
		refresh();
		const int c = pick(false);
		int want = 0, got = 0;
		switch (records && rng() % 3 == 0 ? 10 : rng() % 10) {
		case 0:
		case 1:
			if (!m.n[c].handle) {
				make(c);
			}
			break;
		case 2: { // a reference from anywhere, its own subtree included
			int holder = pick(true);
			if (c != 0 && !m.n[c].handle) {
				ASSERT_EQ(hpool_reference(P(holder), P(c)), P(c));
				int h = m.reference(holder, c);
				world.ptr.push_back(newest_child(P(holder)));
				world.gone.push_back(false);
				ASSERT_EQ(h + 1, (int)world.ptr.size());
			}
			break;
		}
		case 3: { // a move under a chunk outside its subtree, or to the top
			int to = rng() % 8 == 0 ? owner_model::TOP : pick(true);
			if (c != 0 && (to == owner_model::TOP || !m.in_sub(to, c))) {
				hpool_steal(P(to), P(c));
				m.move(to, c);
			}
			break;
		}
		case 4: { // reparent the chunk or a reference on it
			int to = pick(true);
			int from = rng() % 2 == 0 || m.n[c].refs.empty() ? m.up(c) : m.up(m.n[c].refs.front());
			if (c != 0 && !m.n[c].handle && (m.up(c) != from || !m.in_sub(to, c))) {
				hpool_reparent(P(from), P(to), P(c));
				m.reparent(from, to, c);
			}
			break;
		}
		case 5: { // give up the parent link or a reference
			int ctx = rng() % 2 == 0 || m.n[c].refs.empty() ? m.up(c) : m.up(m.n[c].refs.front());
			if (c != 0) {
				got = hpool_unlink(P(ctx), P(c));
				want = m.unlink(ctx, c);
			}
			break;
		}
		case 6:
		case 7:
			if (!m.n[c].handle && rng() % 4 == 0) {
				hpool_free_children(P(c));
				m.free_children(c);
			} else if (c != 0) {
				got = hpool_free(P(c));
				want = m.free(c);
			}
			break;
		case 8: // resize; a referenced chunk refuses
			if (c != 0 && !m.n[c].handle) {
				void *q = _hpool_realloc(nullptr, P(c), 8 + rng() % 400, "c");
				if (m.n[c].refs.empty()) {
					ASSERT_NE(q, nullptr);
					world.ptr[c] = q;
				} else {
					ASSERT_EQ(q, nullptr);
				}
			}
			break;
		case 9:
			if (!m.n[c].handle && rng() % 2 == 0) {
				ASSERT_EQ(hpool_set_memlimit(P(c), 0), 0); // counts, refuses nothing
			} else if (m.n[c].k == kind::veto) {
				m.n[c].veto_on = !m.n[c].veto_on;
			}
			break;
		case 10: // a batch of records made, or one freed whole (or what is left of it)
			if (rng() % 2 == 0 || batches.empty()) {
				make_records(m.n[c].handle ? 0 : c);
			} else {
				const int b = batches[rng() % batches.size()];
				if (m.n[b].live) {
					got = hpool_free(P(b));
					want = m.free(b);
				}
			}
			break;
		}
		ASSERT_FALSE(m.touched_released) << "step " << step;
		ASSERT_EQ(got, want) << "step " << step;
		ASSERT_EQ(world.calls, m.calls) << "step " << step;
		for (int i = 0; i < (int)m.n.size(); i++) {
			const owner_model::node &d = m.n[i];
			if (!d.live) {
				continue;
			}
			ASSERT_EQ(hpool_parent(world.ptr[i]), P(d.parent)) << "step " << step << " chunk " << i;
			std::vector<void *> kids, want_kids, refs, want_refs;
			for (chunk *k = tc_raw(world.ptr[i])->child; k != nullptr; k = k->next) {
				kids.push_back(tc_ptr(k));
			}
			for (int k : d.kids) {
				want_kids.push_back(world.ptr[k]);
			}
			for (reference_handle *h = chunk_refs(tc_raw(world.ptr[i])); h != nullptr; h = h->next) {
				refs.push_back(h);
			}
			for (int h : d.refs) {
				want_refs.push_back(world.ptr[h]);
			}
			ASSERT_EQ(kids, want_kids) << "step " << step << " chunk " << i;
			ASSERT_EQ(refs, want_refs) << "step " << step << " chunk " << i;
			if (d.parent == owner_model::TOP) {
				const char *why = nullptr;
				ASSERT_TRUE(validate_tree(world.ptr[i], &why)) << "step " << step << ": " << why;
			}
		}
		const char *why = nullptr;
		ASSERT_TRUE(validate_tree(root, &why)) << "step " << step << ": " << why;
	}
	// Everything goes: no vetoes now, the top-level chunks first.
	for (auto &d : m.n) {
		d.veto_on = false;
	}
	for (int round = 0; round < 8; round++) {
		for (bool handles : {true, false}) {
			refresh();
			for (int i : live) {
				// the fixture's root (node 0) stays for the release of its children below
				if (i != 0 && m.n[i].live && (handles ? m.n[i].handle : m.n[i].parent == owner_model::TOP)) {
					(void)hpool_free(world.ptr[i]);
					(void)m.free(i);
				}
			}
		}
	}
	hpool_free_children(root);
	m.free_children(0);
	EXPECT_EQ(world.calls, m.calls);
	refresh();
	EXPECT_EQ(live, std::vector<int>{0});
	EXPECT_EQ(hpool_total_blocks(root), 1u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, OwnerModel, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, RECORD_SEEDS, RECORD_SEEDS + 1,
                                                              RECORD_SEEDS + 2));

} // namespace
