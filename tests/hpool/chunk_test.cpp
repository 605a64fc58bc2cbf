// The ownership tree: release, destructors, moves, references, null
// tracking, validation and the freed-memory fill.
#include "hpool/support/hpool_fixture.h"

#include "hpool/hpool_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace hpool_test;
using korvi::hpool::H;

namespace {

class Chunk : public HpoolTest {};

int veto(void *)
{
	return -1;
}
int allow_count;
int count_and_allow(void *)
{
	allow_count++;
	return 0;
}

TEST_F(Chunk, NullArgumentsAndBasics)
{
	EXPECT_EQ(hpool_free(nullptr), -1);
	EXPECT_EQ(hpool_unlink(root, nullptr), -1);
	EXPECT_EQ(hpool_parent(nullptr), nullptr);
	EXPECT_EQ(hpool_check_name(nullptr, "x"), nullptr);
	EXPECT_EQ(_hpool_steal_loc(root, nullptr, __location__), nullptr);
	EXPECT_EQ(hpool_version_major(), 2);
	EXPECT_EQ(hpool_version_minor(), 0);
	EXPECT_EQ(hpool_test_get_magic() & 0xF, 0u);
	EXPECT_NE(hpool_test_get_magic(), 0u);
	EXPECT_EQ(H % 16, 0u);
	EXPECT_GE(H, sizeof(korvi::hpool::chunk));

	void *zero = _hpool(root, 0); // a size-0 chunk is a context
	char *c = hpool_strdup(zero, "x");
	EXPECT_EQ(hpool_parent(c), zero);
	EXPECT_STREQ(hpool_get_name(zero), "UNNAMED");
	EXPECT_EQ((uintptr_t)zero % 16, 0u);
	EXPECT_EQ(_hpool(root, 0x10000000), nullptr);
	EXPECT_EQ(hpool_get_size(hpool_named_const(root, 0, "a")), 0u);
}

TEST_F(Chunk, NamesAndTypes)
{
	struct thing {
		int a;
	};
	thing *t = hpool_new(root, thing);
	EXPECT_STREQ(hpool_get_name(t), "thing");
	EXPECT_EQ(hpool_get_type(t, thing), t);
	EXPECT_EQ(hpool_get_type_abort(t, thing), t);
	EXPECT_EQ(hpool_check_name(t, "other"), nullptr);
	EXPECT_EXIT((void)hpool_get_type_abort(t, int), testing::ExitedWithCode(abort_exit_code),
	            "ABORT: [^\n]*: Type mismatch: name\\[thing\\] expected\\[int\\]");
	EXPECT_EXIT(_hpool_get_type_abort(nullptr, "int", "here:1"), testing::ExitedWithCode(abort_exit_code),
	            "ABORT: here:1: Type mismatch: name\\[NULL\\] expected\\[int\\]");

	void *ctx = hpool_new(root);
	EXPECT_EQ(strncmp(hpool_get_name(ctx), "hpool_new: ", 11), 0);
	void *named = hpool_named(root, 10, "n%d", 5);
	EXPECT_STREQ(hpool_get_name(named), "n5");
	EXPECT_EQ(hpool_total_blocks(named), 2u); // the name is a child
	EXPECT_STREQ(hpool_set_name(t, "renamed %s", "x"), "renamed x");
	EXPECT_STREQ(hpool_get_name(t), "renamed x");

	// free_children keeps the formatted name
	hpool_strdup(t, "child1");
	hpool_strdup(t, "child2");
	hpool_free_children(t);
	EXPECT_STREQ(hpool_get_name(t), "renamed x");
	EXPECT_EQ(hpool_total_blocks(t), 2u);

	void *l1 = hpool_named_const(root, 0, "level1");
	void *l2 = hpool_named_const(l1, 0, "level2");
	void *l3 = hpool_named_const(l2, 0, nullptr);
	EXPECT_EQ(hpool_find_parent_byname(l3, "level1"), l1);
	EXPECT_EQ(hpool_find_parent_byname(l3, "nowhere"), nullptr);
	EXPECT_STREQ(hpool_parent_name(l3), "level2");
	EXPECT_EQ(hpool_parent_name(root), nullptr);

	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	hpool_show_parents(l3, f);
	hpool_show_parents(nullptr, f);
	fclose(f);
	EXPECT_STREQ(buf, "hpool parents of 'UNNAMED'\n\t'UNNAMED'\n\t'level2'\n\t'level1'\n\t'root'\n"
	                  "hpool no parents for NULL\n");
	free(buf);
}

TEST_F(Chunk, IsParentDepthLimit)
{
	void *top = hpool_named_const(root, 0, "top");
	void *p = top;
	for (int i = 0; i < 9999; i++) {
		p = _hpool(p, 0);
	}
	// p is 9999 levels below top: still found; one more level is not.
	EXPECT_EQ(hpool_is_parent(p, top), 1);
	void *deeper = _hpool(p, 0);
	EXPECT_EQ(hpool_is_parent(deeper, top), 0);
	EXPECT_EQ(hpool_is_parent(deeper, deeper), 1);
	EXPECT_EQ(hpool_is_parent(nullptr, top), 0);
}

struct rehome_case {
	const char *what;
	bool freed_is_newest; // the freed parent is the newest child of its parent
	bool tracking;
	int depth; // plain chunks between the freed parent and the refusing child
};

class Rehome : public HpoolTest, public ::testing::WithParamInterface<rehome_case> {};

// A child that refuses to go when its parent is freed is moved to the
// parent's former parent when the lookup can still find it, else to the
// null context or the top level; it keeps its own subtree. Below chunks
// that go with the parent it climbs out of each of them, also past as many
// levels as one frame of the release takes apart.
TEST_P(Rehome, VetoedChildMoves)
{
	const rehome_case &c = GetParam();
	if (c.tracking) {
		hpool_enable_null_tracking();
	}
	void *gp = hpool_named_const(root, 0, "gp");
	void *parent = hpool_named_const(gp, 0, "parent");
	if (!c.freed_is_newest) {
		hpool_named_const(gp, 0, "newer sibling");
	}
	void *above = parent;
	for (int i = 0; i < c.depth; i++) {
		hpool_strdup(above, "sibling");
		above = hpool_named_const(above, 8, "record");
		hpool_strdup(above, "leaf");
	}
	void *child = hpool_named_const(above, 0, "child");
	char *grandchild = hpool_strdup(child, "grandchild");
	hpool_set_destructor(child, veto);
	EXPECT_EQ(hpool_free(parent), 0);
	EXPECT_TRUE(korvi::hpool::validate_tree(root)) << c.what;
	void *expected = c.freed_is_newest ? gp : (c.tracking ? hpool_parent(hpool_autofree_context()) : nullptr);
	EXPECT_EQ(hpool_parent(child), expected) << c.what;
	EXPECT_EQ(hpool_parent(grandchild), child);
	hpool_set_destructor(child, nullptr);
	EXPECT_EQ(hpool_free(child), 0);
	if (c.tracking) {
		hpool_free(hpool_autofree_context());
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Rehome,
                         ::testing::Values(rehome_case{"newest, to grandparent", true, false, 0},
                                           rehome_case{"older, to top level", false, false, 0},
                                           rehome_case{"older, to null context", false, true, 0},
                                           rehome_case{"below records, to grandparent", true, false, 3},
                                           rehome_case{"below many records, to grandparent", true, false, 20},
                                           rehome_case{"below records, to top level", false, false, 3}));

int free_self(void *p)
{
	EXPECT_EQ(hpool_free(p), -1); // nested release of a chunk whose destructor runs
	return 0;
}

hpool_destructor replacement;
int install_new(void *p)
{
	_hpool_set_destructor(p, replacement);
	return -1;
}

TEST_F(Chunk, Destructors)
{
	void *a = hpool_named_const(root, 0, "a");
	char *kid = hpool_strdup(a, "kid");
	hpool_set_destructor(a, veto);
	EXPECT_EQ(hpool_free(a), -1);
	EXPECT_EQ(hpool_parent(a), root);
	EXPECT_EQ(hpool_parent(kid), a); // children untouched by a veto
	EXPECT_STREQ(kid, "kid");

	void *b = hpool_named_const(root, 0, "b");
	hpool_set_destructor(b, free_self);
	EXPECT_EQ(hpool_free(b), 0);

	void *d = hpool_named_const(root, 0, "d");
	replacement = count_and_allow;
	allow_count = 0;
	hpool_set_destructor(d, install_new);
	EXPECT_EQ(hpool_free(d), -1);
	EXPECT_EQ(hpool_free(d), 0); // the new one runs and allows
	EXPECT_EQ(allow_count, 1);

	hpool_set_destructor(a, nullptr);
	EXPECT_EQ(hpool_free(a), 0);
}

// Destructors of the object's own type (C++) and of void * (C, or a value
// passed around) are each called through a function of the type the
// allocator calls; the sanitizer tree checks that type on every call.
struct typed_thing {
	int value;
	int *runs;
};
int typed_destructor(typed_thing *t)
{
	*t->runs += t->value;
	return 0;
}
int const_typed_destructor(const typed_thing *t) noexcept
{
	*t->runs += 10 * t->value;
	return 0;
}

TEST_F(Chunk, TypedDestructorsAreCalledThroughTheirOwnType)
{
	int runs = 0;
	auto *a = hpool_zero(root, typed_thing);
	auto *b = hpool_zero(root, typed_thing);
	*a = {1, &runs};
	*b = {2, &runs};
	hpool_set_destructor(a, typed_destructor);
	hpool_set_destructor(b, const_typed_destructor);
	hpool_destructor as_value = HPOOL_DESTRUCTOR(typed_destructor);
	EXPECT_EQ(as_value, HPOOL_DESTRUCTOR(typed_destructor)); // one trampoline per function
	EXPECT_EQ(HPOOL_DESTRUCTOR(veto), &veto);                // void * functions need none
	EXPECT_EQ(hpool_free(a), 0);
	EXPECT_EQ(hpool_free(b), 0);
	EXPECT_EQ(runs, 21);
}

TEST_F(Chunk, StealMoveAndReparent)
{
	void *a = hpool_named_const(root, 0, "a");
	void *b = hpool_named_const(root, 0, "b");
	char *s1 = hpool_strdup(a, "s1");
	char *s2 = hpool_strdup(a, "s2");
	// Stealing under the current parent when not newest makes it newest.
	EXPECT_EQ(hpool_steal(a, s1), s1);
	EXPECT_EQ(newest_child(a), s1);
	EXPECT_EQ(hpool_parent(s2), a);
	EXPECT_EQ(hpool_steal(b, s1), s1);
	EXPECT_EQ(hpool_parent(s1), b);
	EXPECT_EQ(hpool_steal(nullptr, s1), s1);
	EXPECT_EQ(hpool_parent(s1), nullptr);
	hpool_steal(a, s1);

	char *m = hpool_strdup(a, "moved");
	char *keep = m;
	EXPECT_EQ(hpool_move(b, &m), keep);
	EXPECT_EQ(m, nullptr);
	EXPECT_EQ(hpool_parent(keep), b);

	EXPECT_EQ(hpool_reparent(b, a, keep), keep);
	EXPECT_EQ(hpool_parent(keep), a);
	EXPECT_EQ(hpool_reparent(b, a, keep), nullptr); // b holds no link
	EXPECT_EQ(hpool_reparent(b, a, nullptr), nullptr);

	// reparent moves the reference that the old parent holds
	void *c = hpool_named_const(root, 0, "c");
	hpool_reference(b, keep);
	EXPECT_EQ(hpool_reparent(b, c, keep), keep);
	EXPECT_EQ(hpool_parent(keep), a);
	EXPECT_EQ(hpool_unlink(c, keep), 0); // c holds it now
	EXPECT_EQ(hpool_reference_count(keep), 0u);
}

TEST_F(Chunk, References)
{
	void *owner = hpool_named_const(root, 0, "owner");
	void *x = hpool_named_const(root, 0, "x");
	char *shared = hpool_strdup(owner, "shared");
	EXPECT_EQ(hpool_reference(x, shared), shared);
	EXPECT_EQ(hpool_reference_count(shared), 1u);
	EXPECT_EQ(hpool_reference(x, (char *)nullptr), nullptr);

	// hpool_free refuses a referenced chunk and names the references
	log_text.clear();
	EXPECT_EQ(_hpool_free(shared, "there:7"), -1);
	EXPECT_NE(log_text.find("ERROR: hpool_free with references at there:7\n\treference at "), std::string::npos);

	// the parent goes: the reference holder takes the chunk, the reference drops
	EXPECT_EQ(hpool_free(owner), 0);
	EXPECT_EQ(hpool_parent(shared), x);
	EXPECT_EQ(hpool_reference_count(shared), 0u);
	EXPECT_STREQ(shared, "shared");
	EXPECT_EQ(hpool_free(x), 0); // and frees it

	// unlink of a parent link hands the chunk to the reference holder
	void *p = hpool_named_const(root, 0, "p");
	void *q = hpool_named_const(root, 0, "q");
	char *s = hpool_strdup(p, "s");
	hpool_reference(q, s);
	EXPECT_EQ(hpool_unlink(p, s), 0);
	EXPECT_EQ(hpool_parent(s), q);
	EXPECT_EQ(hpool_reference_count(s), 0u);
	EXPECT_EQ(hpool_unlink(p, s), -1); // p has no link left

	// steal with references warns but moves
	hpool_reference(p, s);
	log_text.clear();
	hpool_steal(root, s);
	EXPECT_NE(log_text.find("WARNING: hpool_steal with references at "), std::string::npos);
	EXPECT_EQ(hpool_parent(s), root);
	EXPECT_STREQ(hpool_get_name(newest_child(p)), ".reference");
}

TEST_F(Chunk, SelfReferenceInOwnSubtree)
{
	void *a = hpool_named_const(root, 0, "a");
	void *inner = hpool_named_const(a, 0, "inner");
	hpool_reference(inner, a);
	allow_count = 0;
	hpool_set_destructor(a, count_and_allow);
	EXPECT_EQ(hpool_free(a), -1);
	// hpool_free refuses (a reference exists); releasing the parent does not
	EXPECT_EQ(hpool_free(root), 0);
	root = nullptr;
	EXPECT_EQ(allow_count, 1);
	root = hpool_named_const(nullptr, 0, "root");
}

// A chunk referenced from inside its own subtree (newest) and by its own
// parent (older) goes with the parent: neither reference outlives it, so
// nothing may be left over as an unowned top-level chunk.
TEST_F(Chunk, SelfAndParentReferencesGoWithTheParent)
{
	void *parent = hpool_named_const(root, 0, "parent");
	void *a = hpool_named_const(parent, 8, "a");
	hpool_reference(parent, a);
	hpool_reference(a, a);
	hpool_steal(parent, a); // newest child again, ahead of the parent's handle
	allow_count = 0;
	hpool_set_destructor(a, count_and_allow);
	EXPECT_EQ(hpool_free(parent), 0);
	EXPECT_EQ(allow_count, 1);
	EXPECT_EQ(hpool_total_blocks(root), 1u);
}

// The holder of a chunk's last reference has been moved into the chunk's own
// subtree: giving up the chunk's parent link must release the chunk (and the
// holder with it), not hand the chunk to its own descendant, which would
// leave the two owning each other with nothing above them (and, with a
// record on the chunk, make that record its own upper).
TEST_F(Chunk, OwnerFromInsideTheSubtreeReleasesTheChunk)
{
	struct row {
		bool top_level; // through hpool_free under no parent, else hpool_unlink from its parent
		bool limited;
	};
	for (row r : {row{true, false}, row{true, true}, row{false, false}, row{false, true}}) {
		SCOPED_TRACE(testing::Message() << "top level " << r.top_level << ", limited " << r.limited);
		allow_count = 0;
		void *x = hpool_named_const(r.top_level ? nullptr : root, 16, "x");
		void *holder = hpool_named_const(root, 16, "holder");
		hpool_set_destructor(x, count_and_allow);
		hpool_set_destructor(holder, count_and_allow);
		if (r.limited) {
			ASSERT_EQ(hpool_set_memlimit(x, 1 << 20), 0);
		}
		ASSERT_EQ(hpool_reference(holder, x), x);
		hpool_steal(x, holder);
		EXPECT_EQ(r.top_level ? hpool_free(x) : hpool_unlink(root, x), 0);
		EXPECT_EQ(allow_count, 2); // both went
		EXPECT_EQ(hpool_total_blocks(root), 1u);
	}

	// An older reference from outside still takes the chunk; the one held
	// from inside stays until the chunk goes.
	void *x = hpool_named_const(root, 16, "x");
	void *outside = hpool_named_const(root, 0, "outside");
	void *inside = hpool_named_const(root, 0, "inside");
	ASSERT_EQ(hpool_set_memlimit(x, 1 << 20), 0);
	hpool_reference(outside, x);
	hpool_reference(inside, x);
	hpool_steal(x, inside);
	EXPECT_EQ(hpool_unlink(root, x), 0);
	EXPECT_EQ(hpool_parent(x), outside);
	EXPECT_EQ(hpool_reference_count(x), 1u);
	const char *why = nullptr;
	EXPECT_TRUE(korvi::hpool::validate_tree(root, &why)) << why;
	EXPECT_EQ(hpool_free(outside), 0);
	EXPECT_EQ(hpool_total_blocks(root), 1u);
}

TEST_F(Chunk, SingleReferenceUnderNullContext)
{
	hpool_enable_null_tracking_no_autofree();
	void *other = hpool_named_const(root, 0, "other");
	char *s = hpool_strdup(nullptr, "under null");
	EXPECT_STREQ(hpool_get_name(hpool_parent(s)), "null_context");
	hpool_reference(other, s);
	EXPECT_EQ(hpool_free(s), 0);
	EXPECT_EQ(hpool_parent(s), other);
	EXPECT_EQ(hpool_reference_count(s), 0u);
	EXPECT_STREQ(s, "under null");
}

TEST_F(Chunk, NullTrackingAndAutofree)
{
	void *af = hpool_autofree_context();
	EXPECT_EQ(hpool_autofree_context(), af);
	EXPECT_STREQ(hpool_get_name(af), "autofree_context");
	EXPECT_EQ(hpool_parent(af), nullptr);
	hpool_enable_null_tracking();
	void *nc = hpool_parent(af);
	ASSERT_NE(nc, nullptr);
	EXPECT_STREQ(hpool_get_name(nc), "null_context");
	void *i = hpool_init("init %d", 1);
	void *n = hpool_named_const(nullptr, 4, "plain");
	EXPECT_EQ(hpool_parent(i), nc);
	EXPECT_EQ(hpool_parent(n), nc);
	EXPECT_EQ(hpool_get_size(nullptr), 0u); // the null context's own size
	hpool_disable_null_tracking();
	EXPECT_EQ(hpool_parent(i), nullptr);
	EXPECT_EQ(hpool_parent(n), nullptr);
	EXPECT_EQ(hpool_parent(af), nullptr);
	EXPECT_STREQ(hpool_get_name(i), "init 1"); // still live
	hpool_free(i);
	hpool_free(n);
	EXPECT_EQ(hpool_free(af), 0);
	EXPECT_NE(hpool_autofree_context(), nullptr); // made again after release
	hpool_free(hpool_autofree_context());
	hpool_increase_ref_count(root);
	EXPECT_EQ(hpool_reference_count(root), 1u);
	EXPECT_EQ(hpool_unlink(nullptr, root), 0);
}

TEST_F(Chunk, AccessAfterFreeOfPoolMember)
{
	void *pool = hpool_pool(root, 1024);
	void *m = hpool_named_const(pool, 8, "member");
	hpool_named_const(pool, 8, "keeps the pool busy");
	ASSERT_EQ(_hpool_free(m, "first:1"), 0);
	log_text.clear();
	EXPECT_EXIT(_hpool_free(m, "second:2"), testing::ExitedWithCode(abort_exit_code),
	            "hpool: access after free error - first free may be at first:1\n(.|\n)*"
	            "ABORT: Bad hpool magic value - access after free");

	char junk[256] = {};
	EXPECT_EXIT(hpool_get_name(junk + 128), testing::ExitedWithCode(abort_exit_code),
	            "ABORT: Bad hpool magic value - unknown value");
}

TEST(ChunkDeath, DefaultAbortEndsTheProcess)
{
	hpool_set_abort_fn(nullptr);
	char junk[256] = {};
	EXPECT_DEATH(hpool_get_name(junk + 128), "");
}

TEST_F(Chunk, FreeFill)
{
	setenv("HPOOL_FREE_FILL", "0x55", 1);
	korvi::hpool::reset_free_fill_lookup();
	void *pool = hpool_pool(root, 1024);
	unsigned char *m = (unsigned char *)hpool_named_const(pool, 32, "m");
	hpool_named_const(pool, 8, "later");
	memset(m, 0, 32);
	hpool_free(m);
	for (int i = 0; i < 32; i++) {
		ASSERT_EQ(m[i], 0x55) << i;
	}
	setenv("HPOOL_FREE_FILL", "017", 1); // octal
	korvi::hpool::reset_free_fill_lookup();
	unsigned char *n = (unsigned char *)hpool_named_const(pool, 16, "n");
	hpool_named_const(pool, 8, "later");
	hpool_free(n);
	EXPECT_EQ(n[0], 017);

	// the tail cut off by a shrink in place, and a pool's area on reset
	unsigned char *r = (unsigned char *)hpool_named_const(root, 100, "r");
	memset(r, 0, 100);
	ASSERT_EQ(_hpool_realloc(root, r, 50, "r"), r);
	EXPECT_EQ(r[49], 0);
	EXPECT_EQ(r[50], 017);
	EXPECT_EQ(r[99], 017);
	void *p2 = hpool_pool(root, 512);
	unsigned char *only = (unsigned char *)hpool_named_const(p2, 8, "only");
	memset(only, 0, 8);
	hpool_free(only); // only the pool chunk is left: the whole area is filled
	for (size_t i = 0; i < H + 8; i++) {
		ASSERT_EQ((only - H)[i], 017) << i;
	}
	unsetenv("HPOOL_FREE_FILL");
	korvi::hpool::reset_free_fill_lookup();
	hpool_free(hpool_named_const(root, 1, "x")); // back to no fill
}

// A destructor and references share one side record; either order of
// setting them up keeps both, and the destructor outlives the references.
TEST_F(Chunk, DestructorAndReferencesTogether)
{
	void *holder = hpool_named_const(root, 0, "holder");
	void *a = hpool_named_const(root, 8, "a"); // destructor first
	hpool_set_destructor(a, veto);
	ASSERT_EQ(hpool_reference(holder, a), a);
	EXPECT_EQ(hpool_unlink(holder, a), 0);
	EXPECT_EQ(hpool_reference_count(a), 0u);
	EXPECT_EQ(hpool_free(a), -1); // still vetoes
	hpool_set_destructor(a, nullptr);

	void *pool = hpool_pool(root, 1024);
	void *b = hpool_named_const(pool, 8, "b"); // reference first, on a pool member
	ASSERT_EQ(hpool_reference(holder, b), b);
	allow_count = 0;
	hpool_set_destructor(b, count_and_allow);
	EXPECT_EQ(hpool_free(holder), 0); // drops the reference only
	EXPECT_EQ(hpool_reference_count(b), 0u);
	EXPECT_EQ(allow_count, 0);
	EXPECT_EQ(hpool_free(b), 0);
	EXPECT_EQ(allow_count, 1);
	EXPECT_EQ(hpool_free(a), 0);
}

// What a destructor may do to a chunk whose release is under way: its own
// chunk while its destructor runs, and an ancestor that a release walk has
// taken out of the tree (seen from a child's destructor). A reference on
// it, a move of it, a resize and a limit would each outlive the chunk or
// be lost with it; each is refused and changes nothing, and the release
// ends whole (under AddressSanitizer, with no access after it).
struct released_case {
	const char *what;
	// the call on x, with other a live context outside x's tree and
	// parent x's parent; true when it was refused
	bool (*refused)(void *x, void *other, void *parent);
};

const released_case released_cases[] = {
        {"reference held from elsewhere",
         [](void *x, void *other, void *) { return hpool_reference(other, x) == nullptr; }},
        {"reference held by the chunk itself", [](void *x, void *, void *) { return hpool_reference(x, x) == nullptr; }},
        {"steal", [](void *x, void *other, void *) { return hpool_steal(other, x) == nullptr; }},
        {"steal to the null context", [](void *x, void *, void *) { return hpool_steal(nullptr, x) == nullptr; }},
        {"move",
         [](void *x, void *other, void *) {
		 void *p = x;
		 return hpool_move(other, &p) == nullptr && p == x;
	 }},
        {"reparent", [](void *x, void *other, void *parent) { return hpool_reparent(parent, other, x) == nullptr; }},
        {"realloc larger", [](void *x, void *, void *parent) { return hpool_realloc_size(parent, x, 4096) == nullptr; }},
        {"realloc smaller in place",
         [](void *x, void *, void *parent) { return hpool_realloc_size(parent, x, 8) == nullptr; }},
        {"memory limit", [](void *x, void *, void *) { return hpool_set_memlimit(x, 1 << 20) == -1; }},
};

const released_case *released_now;
void *released_x, *released_other, *released_parent;
int released_refused;

// What the destructor does to its own destructor field before it acts: a
// release under way stays one whatever that field then holds.
enum class own_field { kept, cleared, replaced };
own_field released_field;
int replacement_calls;
int counted_replacement(void *)
{
	replacement_calls++;
	return 0;
}

int act_on_released(void *self)
{
	if (released_field == own_field::cleared) {
		hpool_set_destructor(self, nullptr);
	} else if (released_field == own_field::replaced) {
		hpool_set_destructor(self, counted_replacement);
	}
	released_refused += released_now->refused(released_x, released_other, released_parent) ? 1 : 0;
	return 0;
}

TEST_F(Chunk, DestructorsActingOnAChunkBeingReleasedAreRefused)
{
	for (const released_case &c : released_cases) {
		for (own_field field : {own_field::kept, own_field::cleared, own_field::replaced}) {
		for (bool from_child : {false, true}) {
			const char *const field_names[] = {"", ", its destructor cleared", ", its destructor replaced"};
			SCOPED_TRACE(std::string(c.what) + (from_child ? ", from a child's destructor" : ", from its own") +
			             field_names[(int)field]);
			released_field = field;
			replacement_calls = 0;
			void *other = hpool_named_const(root, 0, "other");
			void *parent = hpool_named_const(root, 0, "parent");
			void *x = hpool_named_const(parent, 24, "x");
			ASSERT_NE(hpool_strdup(x, "below"), nullptr);
			void *child = from_child ? hpool_named_const(x, 8, "child") : x;
			hpool_set_destructor(child, act_on_released);
			released_now = &c;
			released_x = x;
			released_other = other;
			released_parent = parent;
			released_refused = 0;
			EXPECT_EQ(hpool_free(x), 0);
			EXPECT_EQ(released_refused, 1);
			EXPECT_EQ(replacement_calls, 0);
			EXPECT_EQ(hpool_total_blocks(other), 1u);
			EXPECT_EQ(hpool_total_blocks(parent), 1u);
			EXPECT_TRUE(korvi::hpool::validate_tree(root)) << c.what;
			EXPECT_EQ(hpool_free(other), 0);
			EXPECT_EQ(hpool_free(parent), 0);
		}
		}
	}
}

// A destructor that frees its own chunk gets -1 and the release goes on
// once, also after it cleared or replaced its destructor: the block is
// not handed out twice, and the parent's release ends.
int frees_itself_field;
int self_free_result;
int frees_itself(void *self)
{
	if (frees_itself_field == 1) {
		hpool_set_destructor(self, nullptr);
	} else if (frees_itself_field == 2) {
		hpool_set_destructor(self, counted_replacement);
	}
	self_free_result = hpool_free(self);
	return 0;
}

// The same from a destructor that vetoes: the chunk stays, with what the
// destructor left in its field.
int frees_itself_and_vetoes(void *self)
{
	frees_itself(self);
	return -1;
}

TEST_F(Chunk, ADestructorFreeingItsOwnChunkReleasesItOnce)
{
	for (int field = 0; field < 3; field++) {
		for (size_t size : {48, 4096}) {
			SCOPED_TRACE("field " + std::to_string(field) + ", size " + std::to_string(size));
			frees_itself_field = field;
			replacement_calls = 0;
			void *parent = hpool_named_const(root, 0, "parent");
			void *c = hpool_named_const(parent, size, "C");
			ASSERT_NE(hpool_strdup(c, "below"), nullptr);
			hpool_set_destructor(c, frees_itself);
			self_free_result = 7;
			EXPECT_EQ(hpool_free(c), 0);
			EXPECT_EQ(self_free_result, -1);
			EXPECT_EQ(replacement_calls, 0);
			void *a = hpool_named_const(parent, size, "a");
			void *b = hpool_named_const(parent, size, "b");
			EXPECT_NE(a, b);
			EXPECT_EQ(hpool_total_blocks(parent), 3u);
			EXPECT_TRUE(korvi::hpool::validate_tree(root));

			// kept by a veto: the field as the destructor left it
			void *v = hpool_named_const(parent, size, "v");
			hpool_set_destructor(v, frees_itself_and_vetoes);
			EXPECT_EQ(hpool_free(v), -1);
			EXPECT_EQ(self_free_result, -1);
			EXPECT_EQ(hpool_parent(v), parent);
			EXPECT_EQ(hpool_total_blocks(parent), 4u);
			EXPECT_TRUE(korvi::hpool::validate_tree(root));
			EXPECT_EQ(hpool_free(v), field == 0 ? -1 : 0);
			EXPECT_EQ(replacement_calls, field == 2 ? 1 : 0);
			if (field == 0) {
				hpool_set_destructor(v, nullptr);
			}
			EXPECT_EQ(hpool_free(parent), 0);
		}
	}
}

} // namespace
