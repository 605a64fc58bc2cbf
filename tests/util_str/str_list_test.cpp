/*
 * Checks the string-list, string-array and string-vector helpers together with the pool allocator
 * that backs them. The fixture gives each test its own root pool, so results can be checked for
 * content and for the block that owns them, and go away together with the root. A second group of
 * tests makes single allocations fail and expects an error return with nothing leaked and, where
 * an existing list is being grown, that list intact. Those tests switch the allocator's failure
 * counter or the debug level, which outlive a test and so have to be put back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/util_strlist.h>

#include "common/alloc_fail.h"
#include "hpool/hpool_internal.h"

namespace {

using V = std::vector<std::string>;

// Copies a NULL-terminated list so that gtest can compare and print it whole. A null list and a
// list without entries both give an empty vector, so where the difference matters the pointer
// itself has to be checked.
V to_vec(const char *const *list)
{
	V out;
	for (size_t i = 0; list != nullptr && list[i] != nullptr; i++)
		out.emplace_back(list[i]);
	return out;
}

// Every test allocates below ctx_. TearDown frees that root, and with it whatever the test hung
// there, also when an ASSERT has left the body early.
class StrList : public ::testing::Test {
protected:
	void SetUp() override { ctx_ = hpool_new(nullptr); }
	void TearDown() override { hpool_free(ctx_); }
	void *ctx_ = nullptr;
};

TEST_F(StrList, Splitting)
{
	// One text goes through three splitters, and the columns show where they part. For x"y z the
	// plain and shell forms cut at the blank and keep the quote, while v3 drops the quote and lets
	// it protect the blank, giving the single entry "xy z".
	struct {
		const char *text;
		V plain, shell, v3;
	} cases[] = {
	        {"a,,b", {"a", "b"}, {"a,,b"}, {"a", "b"}},
	        {" ,\t", {}, {","}, {}},
	        {"a;b c", {"a;b", "c"}, {"a;b", "c"}, {"a", "b", "c"}},
	        {"\"a b\" c", {"\"a", "b\"", "c"}, {"a b", "c"}, {"a b", "c"}},
	        {"x\"y z", {"x\"y", "z"}, {"x\"y", "z"}, {"xy z"}},
	        {"\"abc", {"\"abc"}, {"abc"}, {"abc"}},
	        {"\"x y\",z", {"\"x", "y\"", "z"}, {"x y", ",z"}, {"x y", "z"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		char **plain = str_list_make(ctx_, c.text, nullptr);
		ASSERT_NE(plain, nullptr);
		EXPECT_EQ(to_vec(plain), c.plain);
		// The array belongs to the context and each string to the array, so freeing the array
		// alone releases the strings too.
		EXPECT_EQ(hpool_parent(plain), ctx_);
		for (size_t i = 0; plain[i] != nullptr; i++)
			EXPECT_EQ(hpool_parent(plain[i]), plain);
		EXPECT_EQ(to_vec(str_list_make_shell(ctx_, c.text, nullptr)), c.shell);
		char **v3 = str_list_make_v3(ctx_, c.text, nullptr);
		EXPECT_EQ(to_vec(v3), c.v3);
	}
	// A null text still gives the plain splitter a real list with no entries. The v3 form returns
	// NULL for null and for empty text, so its callers have to test the pointer.
	char **empty = str_list_make(ctx_, nullptr, nullptr);
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(empty[0], nullptr);
	EXPECT_EQ(str_list_make_v3(ctx_, nullptr, nullptr), nullptr);
	EXPECT_EQ(str_list_make_v3(ctx_, "", nullptr), nullptr);
	// A separator set from the caller replaces the default one, and the double colon makes no
	// empty entry.
	EXPECT_EQ(to_vec(str_list_make(ctx_, "a:b::c", ":")), (V{"a", "b", "c"}));
}

TEST_F(StrList, V3GrowsPastSixteen)
{
	std::string text;
	V expected;
	// Blanks and semicolons alternate, and the last token (i = 39) is followed by a semicolon.
	// Exactly 40 entries must result, so the trailing separator adds none.
	for (int i = 0; i < 40; i++) {
		expected.push_back("t" + std::to_string(i));
		text += expected.back() + (i % 2 ? ";" : " ");
	}
	char **list = str_list_make_v3(ctx_, text.c_str(), nullptr);
	EXPECT_EQ(to_vec(list), expected);
	EXPECT_EQ(str_list_length(list), 40u);
}

TEST_F(StrList, Joining)
{
	const char *entries[] = {"a b", "c", "", nullptr};
	// The shell form quotes an entry that holds a blank and one that is empty, since either would
	// be lost or cut when the text is split again. A tab does not cause quoting, as the next case
	// shows.
	EXPECT_STREQ(str_list_join_shell(ctx_, entries, ' '), "\"a b\" c \"\"");
	// The plain form quotes nothing. The trailing comma stands before the empty third entry.
	EXPECT_STREQ(str_list_join(ctx_, entries, ','), "a b,c,");
	const char *tab[] = {"x\ty", "z", nullptr};
	EXPECT_STREQ(str_list_join_shell(ctx_, tab, ' '), "x\ty z");
	const char *none[] = {nullptr};
	EXPECT_STREQ(str_list_join(ctx_, none, ','), "");
}

TEST_F(StrList, CopyCompareAndSearch)
{
	const char *src[] = {"One", "two", nullptr};
	char **copy = str_list_copy(ctx_, src);
	EXPECT_EQ(to_vec(copy), to_vec(src));
	// The copy has strings of its own, unlike str_list_copy_const further down.
	EXPECT_NE((const void *)copy[0], (const void *)src[0]);
	EXPECT_TRUE(str_list_equal(const_str_list(copy), src));
	EXPECT_EQ(str_list_copy(ctx_, nullptr), nullptr);

	const char *empty[] = {nullptr};
	const char *shorter[] = {"One", nullptr};
	const char *other_case[] = {"one", "two", nullptr};
	// Null equals only null; a list with no entries is a different value.
	EXPECT_TRUE(str_list_equal(nullptr, nullptr));
	EXPECT_FALSE(str_list_equal(nullptr, empty));
	// Tried in both orders, so that a list which is a prefix of the other is not taken for equal
	// whichever side is shorter.
	EXPECT_FALSE(str_list_equal(src, shorter));
	EXPECT_FALSE(str_list_equal(shorter, src));
	EXPECT_FALSE(str_list_equal(src, other_case));

	EXPECT_TRUE(str_list_check(src, "two"));
	EXPECT_FALSE(str_list_check(src, "one"));
	EXPECT_TRUE(str_list_check_ci(src, "ONE"));
	EXPECT_FALSE(str_list_check(nullptr, "x"));

	const char **consts = str_list_copy_const(ctx_, src);
	// Only the array is new here. The entries are the caller's own pointers, so the source strings
	// must outlive the copy.
	EXPECT_EQ(consts[0], src[0]);
	EXPECT_EQ(consts[2], nullptr);
}

TEST_F(StrList, GrowingAndRemoving)
{
	// Adding to a null list starts a new one, which has no parent.
	const char **list = str_list_add(nullptr, "x");
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(hpool_parent(list), nullptr);
	// Moving the list under the fixture's pool lets TearDown free it. Later growth may move the
	// array but must keep this parent, and the returned pointer has to replace the old one each
	// time.
	hpool_steal(ctx_, list);
	list = str_list_add(list, "y");
	list = str_list_add(list, "x");
	EXPECT_EQ(hpool_parent(list), ctx_);
	// Only the first match goes: x, y, x becomes y, x.
	str_list_remove(list, "x");
	EXPECT_EQ(to_vec(list), (V{"y", "x"}));

	static const char kept[] = "kept";
	// The const forms store the pointer they are given, the others a duplicate. That is why
	// list[2] must be kept itself, list[3] must differ from more[0], and list[5] must equal it.
	list = str_list_add_const(list, kept);
	EXPECT_EQ(list[2], kept);
	const char *more[] = {"m1", "m2", nullptr};
	list = str_list_append(list, more);
	EXPECT_EQ(to_vec(list), (V{"y", "x", "kept", "m1", "m2"}));
	EXPECT_NE(list[3], more[0]);
	list = str_list_append_const(list, more);
	EXPECT_EQ(list[5], more[0]);
	EXPECT_EQ(str_list_length(list), 7u);
	EXPECT_EQ(str_list_length(nullptr), 0u);
}

TEST_F(StrList, Unique)
{
	// The result comes back sorted, even when nothing was double: b, a turns into a, b. Callers
	// cannot rely on the input order surviving.
	struct {
		V in, out;
	} cases[] = {
	        {{"b", "a", "b"}, {"a", "b"}},
	        {{"b", "a"}, {"a", "b"}},
	        {{"only"}, {"only"}},
	        {{"c", "c", "c", "a", "b", "a"}, {"a", "b", "c"}},
	};
	for (const auto &c : cases) {
		const char **list = (const char **)str_list_make_empty(ctx_);
		for (const auto &s : c.in)
			list = str_list_add(list, s.c_str());
		list = str_list_unique(list);
		EXPECT_EQ(to_vec(list), c.out);
	}
}

TEST_F(StrList, AddStringToArray)
{
	// The array and its count start as null and zero, and each call updates both through the
	// pointers.
	const char **arr = nullptr;
	size_t num = 0;
	EXPECT_TRUE(add_string_to_array(ctx_, "a", &arr, &num));
	EXPECT_TRUE(add_string_to_array(ctx_, "b", &arr, &num));
	ASSERT_EQ(num, 2u);
	EXPECT_STREQ(arr[0], "a");
	EXPECT_STREQ(arr[1], "b");

	void *limited = hpool_new(ctx_);
	// The pool may hold 256 bytes, so the copy of a 1000-character string cannot be made and the
	// count must stay at zero.
	ASSERT_EQ(hpool_set_memlimit(limited, 256), 0);
	const char **arr2 = nullptr;
	size_t num2 = 0;
	std::string big(1000, 'x');
	EXPECT_FALSE(add_string_to_array(limited, big.c_str(), &arr2, &num2));
	EXPECT_EQ(num2, 0u);
}

TEST_F(StrList, Vectors)
{
	// A vector is one block with its strings end to end, each with its NUL; a null pointer is the
	// empty vector. "one" and "Two" take 4 + 4 bytes, the 8 checked below.
	char *strv = nullptr;
	EXPECT_EQ(strv_count(strv), 0u);
	EXPECT_EQ(strv_next(strv, nullptr), nullptr);
	ASSERT_EQ(strv_add(ctx_, &strv, "one"), 0);
	ASSERT_EQ(strv_add(ctx_, &strv, "Two"), 0);
	EXPECT_EQ(strv_count(strv), 2u);
	EXPECT_EQ(hpool_parent(strv), ctx_);
	EXPECT_EQ(hpool_get_size(strv), 8u);

	char *first = strv_next(strv, nullptr);
	char *second = strv_next(strv, first);
	EXPECT_STREQ(first, "one");
	EXPECT_STREQ(second, "Two");
	EXPECT_EQ(strv_next(strv, second), nullptr);
	// The result points into the vector, so it can be handed to strv_next or strv_delete. The
	// search respects case.
	EXPECT_EQ(strv_find(strv, "Two"), second);
	EXPECT_EQ(strv_find(strv, "two"), nullptr);

	// Entries outside the vector are refused.
	char outside[] = "one";
	EXPECT_EQ(strv_next(strv, outside), nullptr);
	strv_delete(&strv, outside);
	EXPECT_EQ(strv_count(strv), 2u);

	char *other = nullptr;
	ASSERT_EQ(strv_add(ctx_, &other, "three"), 0);
	ASSERT_EQ(strv_append(ctx_, &strv, other), 0);
	EXPECT_EQ(strv_count(strv), 3u);

	// The entry is looked up afresh because the append may have moved the block, leaving first and
	// second pointing at old memory.
	strv_delete(&strv, strv_find(strv, "Two"));
	EXPECT_EQ(strv_count(strv), 2u);
	EXPECT_STREQ(strv_next(strv, nullptr), "one");
	EXPECT_STREQ(strv_next(strv, strv_next(strv, nullptr)), "three");

	strv_delete(&strv, strv_find(strv, "one"));
	strv_delete(&strv, strv_find(strv, "three"));
	// Deleting the last entry leaves a null pointer, the same state the vector began in.
	EXPECT_EQ(strv, nullptr);

	// A vector grown from itself (or one of its own entries) once read the
	// memory its growth had just released.
	ASSERT_EQ(strv_add(ctx_, &strv, "self"), 0);
	ASSERT_EQ(strv_add(ctx_, &strv, strv_find(strv, "self")), 0);
	// Appending the vector to itself doubles the two entries to four.
	ASSERT_EQ(strv_append(ctx_, &strv, strv), 0);
	EXPECT_EQ(strv_count(strv), 4u);
	for (char *e = strv_next(strv, nullptr); e != nullptr; e = strv_next(strv, e))
		EXPECT_STREQ(e, "self");
	strv_delete(&strv, nullptr);
}

TEST_F(StrList, VectorWithoutFinalNulIsNotRead)
{
	// The length of 5 leaves out the literal's own NUL, so the block ends in 'd'. A vector has to
	// end in NUL; when it does not, even the complete first entry "ab" is not handed out, and a
	// delete leaves all 5 bytes.
	char *buf = (char *)hpool_memdup(ctx_, "ab\0cd", 5);
	EXPECT_EQ(strv_next(buf, nullptr), nullptr);
	EXPECT_EQ(strv_count(buf), 0u);
	EXPECT_EQ(strv_find(buf, "ab"), nullptr);
	strv_delete(&buf, buf);
	EXPECT_EQ(hpool_get_size(buf), 5u);
}

TEST_F(StrList, VectorAddFailureLeavesItUnchanged)
{
	void *limited = hpool_new(ctx_);
	ASSERT_EQ(hpool_set_memlimit(limited, 512), 0);
	char *strv = nullptr;
	ASSERT_EQ(strv_add(limited, &strv, "a"), 0);
	std::string big(4096, 'x');
	EXPECT_EQ(strv_add(limited, &strv, big.c_str()), ENOMEM);
	EXPECT_EQ(strv_count(strv), 1u);
	EXPECT_STREQ(strv, "a");
}

} // namespace

namespace {

using korvi::test::run_alloc_failures;

// Every list that is made, joined or copied: a lost allocation gives NULL
// and leaves nothing behind.
TEST(StrListAllocFail, MakeJoinCopy)
{
	// Forty words make v3 enlarge its array, so that growth is among the allocations made to fail.
	std::string many;
	for (int i = 0; i < 40; i++)
		many += "w" + std::to_string(i) + " ";
	// The failure message has no line end of its own: keep it out of the
	// log that later tests read.
	int saved_level = DEBUGLEVEL_CLASS[DBGC_ALL];
	DEBUGLEVEL_CLASS[DBGC_ALL] = -1;
	run_alloc_failures([&many](HPOOL_CTX *ctx) {
		char **a = str_list_make(ctx, "one two,three", nullptr);
		if (a == nullptr)
			return false;
		// Each step runs only if the one before it succeeded, so a null in single, the last step,
		// stands for a failure at any of them. Steps not reached stay null.
		char **b = str_list_make_shell(ctx, "x \"y z\" w", nullptr);
		char **c = b ? str_list_make_v3(ctx, many.c_str(), nullptr) : nullptr;
		char *j = c ? str_list_join(ctx, const_str_list(c), ',') : nullptr;
		char *js = j ? str_list_join_shell(ctx, const_str_list(b), ' ') : nullptr;
		char **copy = js ? str_list_copy(ctx, const_str_list(a)) : nullptr;
		char **single = copy ? str_list_make_single(ctx, "only") : nullptr;
		if (single == nullptr) {
			for (void *p : {(void *)a, (void *)b, (void *)c, (void *)j, (void *)js, (void *)copy})
				hpool_free(p);
			return false;
		}
		EXPECT_EQ(str_list_length(const_str_list(c)), 40u);
		// Splitting and joining again restores the very text that b was made from.
		EXPECT_STREQ(js, "x \"y z\" w");
		EXPECT_TRUE(str_list_equal(const_str_list(a), const_str_list(copy)));
		return true;
	});
	DEBUGLEVEL_CLASS[DBGC_ALL] = saved_level;
}

// Growing a list: a lost allocation gives NULL and the list as it was.
TEST(StrListAllocFail, GrowingKeepsTheListOnFailure)
{
	// The growth steps each get a fresh list made before the failure is
	// armed, so that each failing run reaches the step under test.
	using step_fn = const char **(*)(const char **list, const char **more);
	const step_fn steps[] = {
	        [](const char **l, const char **) { return str_list_add(l, "a"); },
	        [](const char **l, const char **) { return str_list_add_const(l, "a"); },
	        [](const char **l, const char **m) { return str_list_append(l, m); },
	        [](const char **l, const char **m) { return str_list_append_const(l, m); },
	};
	for (step_fn step : steps) {
		// n selects which allocation of the step fails. A step with one allocation fails at n = 1,
		// and at n = 2 nothing fires, which ends the loop with a successful run.
		for (long n = 1;; n++) {
			HPOOL_CTX *ctx = hpool_new(nullptr);
			const char **list = const_str_list(str_list_make(ctx, "b a b", nullptr));
			const char **more = const_str_list(str_list_make(ctx, "c d", nullptr));
			ASSERT_NE(list, nullptr);
			// Counted after both lists exist, so any difference later comes from the step alone.
			size_t blocks = hpool_total_blocks(ctx);
			korvi::hpool::test_fail_nth(n);
			// The result is kept apart from list, because on failure the old pointer is still the
			// valid one and is examined below.
			const char **r = step(list, more);
			bool fired = korvi::hpool::test_fail_fired();
			korvi::hpool::test_fail_nth(0);
			if (!fired) {
				EXPECT_NE(r, nullptr);
				hpool_free(ctx);
				break;
			}
			EXPECT_EQ(r, nullptr);
			EXPECT_EQ(hpool_total_blocks(ctx), blocks);
			EXPECT_EQ(str_list_length(list), 3u);
			EXPECT_STREQ(list[0], "b");
			EXPECT_STREQ(list[2], "b");
			hpool_free(ctx);
		}
	}
}

// Making a list unique sorts a copy; without memory for it the list comes
// back as it was.
TEST(StrListAllocFail, UniqueFallsBackToTheList)
{
	HPOOL_CTX *ctx = hpool_new(nullptr);
	const char **list = const_str_list(str_list_make(ctx, "b a b", nullptr));
	korvi::hpool::test_fail_nth(1);
	// The very pointer passed in must come back, not a null one, so callers may assign the result
	// without a check.
	EXPECT_EQ(str_list_unique(list), list);
	korvi::hpool::test_fail_nth(0);
	EXPECT_EQ(str_list_length(list), 3u);
	const char **u = str_list_unique(list);
	EXPECT_EQ(str_list_length(u), 2u);
	hpool_free(ctx);
}

TEST(StrListAllocFail, ArraysAndVectors)
{
	run_alloc_failures([](HPOOL_CTX *ctx) {
		// The strings are children of mem_ctx, not of the array, and a
		// failure resets the count: a context of their own frees them.
		HPOOL_CTX *arr_ctx = hpool_new(ctx);
		if (arr_ctx == nullptr)
			return false;
		const char **arr = nullptr;
		size_t num = 0;
		for (const char *s : {"a", "b", "c"}) {
			if (!add_string_to_array(arr_ctx, s, &arr, &num)) {
				EXPECT_EQ(num, 0u);
				hpool_free(arr_ctx);
				return false;
			}
		}
		char *strv = nullptr;
		for (const char *s : {"x", "yy", "zzz"}) {
			if (strv_add(ctx, &strv, s) != 0) {
				hpool_free(arr_ctx);
				// A failed add leaves the vector as it was, so strv still names whatever earlier
				// rounds built.
				hpool_free(strv);
				return false;
			}
		}
		if (strv_append(ctx, &strv, strv) != 0) {
			hpool_free(arr_ctx);
			hpool_free(strv);
			return false;
		}
		EXPECT_EQ(num, 3u);
		EXPECT_EQ(strv_count(strv), 6u);
		return true;
	});
}

} // namespace
