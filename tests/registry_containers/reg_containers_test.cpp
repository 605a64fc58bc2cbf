/*
 * Checks the in-memory containers for subkey names and for values, and the helpers that normalise
 * and split registry paths. The container tests build their objects on a pool that the fixture
 * creates before a test and frees after it, so they free no container themselves. Within a test
 * the expectations form one running story: counts and positions follow from the calls above them,
 * so adding or moving a call shifts the numbers below. The last test repeats a container sequence
 * and a path normalisation while allocations are made to fail.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvi/registry.h>

#include "common/alloc_fail.h"

namespace {

// gtest builds a new fixture object for each test, so no container outlives the test that made it.
class RegCtr : public ::testing::Test {
protected:
	void SetUp() override { mem_ = hpool_new(nullptr); }
	void TearDown() override { hpool_free(mem_); }
	HPOOL_CTX *mem_ = nullptr;
};

// Reads by index, so comparing the result checks order as well as content. It relies on a non-null
// name at each index below the count, because a std::string cannot be built from null.
std::vector<std::string> names(struct regsubkey_ctr *c)
{
	std::vector<std::string> out;
	for (uint32_t i = 0; i < regsubkey_ctr_numkeys(c); i++) {
		out.push_back(regsubkey_ctr_specific_key(c, i));
	}
	return out;
}

TEST_F(RegCtr, SubkeysUniqueAnyCaseAndReindexedOnDelete)
{
	struct regsubkey_ctr *c = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_init(mem_, &c)));
	EXPECT_FALSE(regsubkey_ctr_key_exists(c, "x"));
	EXPECT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_addkey(c, "Alpha")));
	// A repeated name succeeds without adding anything, and the first spelling stays. A null name
	// is ignored in the same way.
	EXPECT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_addkey(c, "ALPHA")));
	EXPECT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_addkey(c, nullptr)));
	EXPECT_EQ(names(c), std::vector<std::string>({"Alpha"}));
	EXPECT_TRUE(regsubkey_ctr_key_exists(c, "alpha"));

	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_addkey(c, "Beta")));
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_addkey(c, "Gamma")));
	// Deleting is stricter than adding: an unknown name and a null name are both errors, with
	// different codes.
	EXPECT_TRUE(W_ERROR_EQUAL(regsubkey_ctr_delkey(c, "missing"), WERR_NOT_FOUND));
	EXPECT_TRUE(W_ERROR_EQUAL(regsubkey_ctr_delkey(c, nullptr), WERR_INVALID_PARAM));
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_delkey(c, "ALPHA")));
	EXPECT_EQ(names(c), std::vector<std::string>({"Beta", "Gamma"}));
	EXPECT_FALSE(regsubkey_ctr_key_exists(c, "Alpha"));
	// Each moved name is found at its new position: deleting it by name
	// removes exactly it.
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_delkey(c, "gamma")));
	EXPECT_EQ(names(c), std::vector<std::string>({"Beta"}));
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_addkey(c, "Delta")));
	// Beta is at 0 and Delta at 1 here. Removing Beta moves Delta to 0, so index 1 is past the end
	// and gives null.
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_delkey(c, "beta")));
	EXPECT_EQ(names(c), std::vector<std::string>({"Delta"}));
	EXPECT_EQ(regsubkey_ctr_specific_key(c, 1), nullptr);

	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_set_seqnum(c, 42)));
	EXPECT_EQ(regsubkey_ctr_get_seqnum(c), 42);
	// Reinit resets the sequence number along with the names. The 0 it leaves differs from the -1
	// reported for a null container.
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_reinit(c)));
	EXPECT_EQ(regsubkey_ctr_numkeys(c), 0u);
	EXPECT_EQ(regsubkey_ctr_get_seqnum(c), 0);
	EXPECT_FALSE(regsubkey_ctr_key_exists(c, "Delta"));
	EXPECT_EQ(regsubkey_ctr_get_seqnum(nullptr), -1);
	EXPECT_TRUE(W_ERROR_EQUAL(regsubkey_ctr_init(mem_, nullptr), WERR_INVALID_PARAM));
	EXPECT_TRUE(W_ERROR_EQUAL(regsubkey_ctr_reinit(nullptr), WERR_INVALID_PARAM));
}

TEST_F(RegCtr, ValuesReplaceByNameAndCut)
{
	struct regval_ctr *c = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regval_ctr_init(mem_, &c)));
	const uint8_t one[] = {1};
	// The value calls return the number of values held after the call, not a status. A null name
	// therefore shows up as an unchanged count.
	EXPECT_EQ(regval_ctr_addvalue(c, "first", REG_BINARY, one, 1), 1);
	EXPECT_EQ(regval_ctr_addvalue_sz(c, "second", "x"), 2);
	EXPECT_EQ(regval_ctr_addvalue(c, nullptr, REG_BINARY, one, 1), 2);
	// Same name in another case: replaced, moved to the end, new spelling.
	EXPECT_EQ(regval_ctr_addvalue(c, "FIRST", REG_DWORD, nullptr, 0), 2);
	// The replaced value went to the end, so "second" slid from index 1 to 0 and FIRST is now at
	// 1.
	struct regval_blob *v = regval_ctr_specific_value(c, 1);
	ASSERT_NE(v, nullptr);
	EXPECT_STREQ(regval_name(v), "FIRST");
	EXPECT_EQ(regval_type(v), (uint32_t)REG_DWORD);
	EXPECT_EQ(regval_size(v), 0u);
	EXPECT_EQ(regval_data_p(v), nullptr);
	EXPECT_STREQ(regval_name(regval_ctr_specific_value(c, 0)), "second");
	EXPECT_TRUE(regval_ctr_value_exists(c, "First"));
	// Comparing pointers shows that a lookup hands out the container's own entry and not a copy.
	EXPECT_EQ(regval_ctr_getvalue(c, "SECOND"), regval_ctr_specific_value(c, 0));
	EXPECT_EQ(regval_ctr_value_byname(c, "nope"), nullptr);

	std::string long_name(300, 'n');
	EXPECT_EQ(regval_ctr_addvalue(c, long_name.c_str(), REG_NONE, nullptr, 0), 3);
	EXPECT_EQ(strlen(regval_name(regval_ctr_specific_value(c, 2))), 255u);

	// The null pointer ends the list; no length is passed.
	const char *list[] = {"a", nullptr};
	EXPECT_EQ(regval_ctr_addvalue_multi_sz(c, "multi", list), 4);
	EXPECT_EQ(regval_type(regval_ctr_getvalue(c, "multi")), (uint32_t)REG_MULTI_SZ);

	struct regval_ctr *copy = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regval_ctr_init(mem_, &copy)));
	EXPECT_EQ(regval_ctr_copyvalue(copy, regval_ctr_getvalue(c, "second")), 1);
	EXPECT_EQ(regval_ctr_copyvalue(copy, nullptr), 1);
	// The text is held as UTF-16 with its terminator: "x" and the NUL take two bytes each, which
	// makes 4.
	EXPECT_EQ(regval_size(regval_ctr_specific_value(copy, 0)), 4u);

	// Four values are held before this, so one deletion leaves 3. A name that is not there leaves
	// the count alone.
	EXPECT_EQ(regval_ctr_delvalue(c, "SECOND"), 3);
	EXPECT_EQ(regval_ctr_delvalue(c, "absent"), 3);
	EXPECT_STREQ(regval_name(regval_ctr_specific_value(c, 0)), "FIRST");
	EXPECT_EQ(regval_ctr_specific_value(c, 3), nullptr);

	EXPECT_EQ(regval_compose(mem_, nullptr, REG_NONE, nullptr, -1), nullptr);
	// A missing name is accepted and becomes an empty string, so the null result above comes from
	// the other arguments.
	struct regval_blob *unnamed = regval_compose(mem_, nullptr, REG_BINARY, one, 1);
	ASSERT_NE(unnamed, nullptr);
	EXPECT_STREQ(regval_name(unnamed), "");
	EXPECT_EQ(regval_ctr_get_seqnum(nullptr), -1);
}

// A value's name is a public array a caller may fill to its last byte
// without a NUL: finds, copies and the values record read it within the
// array, as the 255 bytes a stored name keeps.
TEST_F(RegCtr, AValueNameFilledToItsLastByteIsReadWithinIt)
{
	struct regval_ctr *c = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regval_ctr_init(mem_, &c)));
	const uint8_t one[] = {1};
	ASSERT_EQ(regval_ctr_addvalue(c, "v", REG_BINARY, one, 1), 1);
	struct regval_blob *v = regval_ctr_specific_value(c, 0);
	// Overwrites the terminator too, so a plain strlen on this array would run past its end.
	memset(v->valuename, 'x', sizeof(v->valuename));
	const std::string name(255, 'x');
	EXPECT_EQ(regval_ctr_getvalue(c, name.c_str()), v);
	struct regval_ctr *copy = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regval_ctr_init(mem_, &copy)));
	EXPECT_EQ(regval_ctr_copyvalue(copy, v), 1);
	EXPECT_EQ(std::string(regval_name(regval_ctr_specific_value(copy, 0))), name);
	EXPECT_EQ(regval_ctr_delvalue(c, name.c_str()), 0);
}

TEST(RegPath, NormaliseAndSplit)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	// Outer backslashes are stripped and letters upper-cased, but a doubled backslash inside the
	// path is kept. A path of nothing but backslashes becomes empty, not null.
	const struct {
		const char *in;
		const char *out;
	} norm[] = {{"\\\\hklm\\software\\\\", "HKLM\\SOFTWARE"},
	            {"\\\\\\", ""},
	            {"HKLM\\SOFTWARE", "HKLM\\SOFTWARE"},
	            {"a\\\\b", "A\\\\B"},
	            {"", ""}};
	for (const auto &r : norm) {
		char *n = normalize_reg_path(mem, r.in);
		ASSERT_NE(n, nullptr);
		EXPECT_STREQ(n, r.out) << r.in;
	}
	EXPECT_EQ(normalize_reg_path(mem, nullptr), nullptr);

	// reg_split_key cuts at the last backslash and reg_split_path at the first, hence B against
	// A\B for the same text. Each call gets an array of its own, so no result depends on what an
	// earlier split did to its input.
	char path1[] = "HKLM\\A\\B";
	char *base = nullptr;
	char *rest = nullptr;
	ASSERT_TRUE(reg_split_key(path1, &base, &rest));
	EXPECT_STREQ(base, "HKLM\\A");
	EXPECT_STREQ(rest, "B");
	char path2[] = "HKLM\\A\\B";
	ASSERT_TRUE(reg_split_path(path2, &base, &rest));
	EXPECT_STREQ(base, "HKLM");
	EXPECT_STREQ(rest, "A\\B");
	char path3[] = "HKLM";
	ASSERT_TRUE(reg_split_key(path3, &base, &rest));
	EXPECT_STREQ(base, "HKLM");
	EXPECT_EQ(rest, nullptr);
	// base still points at "HKLM" from the split above, so null here proves that a failed split
	// clears it.
	EXPECT_FALSE(reg_split_path(nullptr, &base, &rest));
	EXPECT_EQ(base, nullptr);

	EXPECT_STREQ(reg_remaining_path(mem, "HKLM\\A\\B"), "A\\B");
	// With no backslash the whole path comes back, whereas reg_split_key reports a null rest for
	// the same input.
	EXPECT_STREQ(reg_remaining_path(mem, "HKLM"), "HKLM");
	EXPECT_EQ(reg_remaining_path(mem, ""), nullptr);
	EXPECT_EQ(reg_remaining_path(mem, nullptr), nullptr);
	hpool_free(mem);
}

TEST(RegCtrAllocFail, Containers)
{
	auto op = [](HPOOL_CTX *mem) {
		struct regsubkey_ctr *s = nullptr;
		if (!W_ERROR_IS_OK(regsubkey_ctr_init(mem, &s))) {
			return false;
		}
		bool ok = W_ERROR_IS_OK(regsubkey_ctr_addkey(s, "one"));
		ok = ok && W_ERROR_IS_OK(regsubkey_ctr_addkey(s, "two"));
		ok = ok && W_ERROR_IS_OK(regsubkey_ctr_addkey(s, "three"));
		ok = ok && W_ERROR_IS_OK(regsubkey_ctr_delkey(s, "one"));
		ok = ok && W_ERROR_IS_OK(regsubkey_ctr_reinit(s));
		struct regval_ctr *v = nullptr;
		// The value container hangs off s, so the one hpool_free(s) below has to cover both. The
		// && chain stops at the first failure, which keeps v from being used while it is still
		// null.
		ok = ok && W_ERROR_IS_OK(regval_ctr_init(s, &v));
		ok = ok && regval_ctr_addvalue_sz(v, "a", "text") == 1;
		ok = ok && regval_ctr_addvalue(v, "b", REG_BINARY, (const uint8_t *)"xy", 2) == 2;
		// "A" replaces "a", so the count stays at 2.
		ok = ok && regval_ctr_addvalue_sz(v, "A", "again") == 2;
		if (!ok) {
			hpool_free(s);
		}
		return ok;
	};
	// One run first: the process-wide state filled on first use (the
	// converters) has fallbacks of its own and is not what is tested here.
	HPOOL_CTX *warm = hpool_new(nullptr);
	ASSERT_TRUE(op(warm));
	hpool_free(warm);
	korvi::test::run_alloc_failures(op);
	// Upper-casing may fall back to plain ASCII when its converter cannot
	// be set up, so a failed allocation there can still succeed.
	korvi::test::alloc_fail_options may_succeed;
	may_succeed.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(
	        [](HPOOL_CTX *mem) {
		        // A fallback has to give exactly the same text; success with a different result
		        // counts as failure.
		        char *n = normalize_reg_path(mem, "\\hklm\\x\\");
		        return n != nullptr && strcmp(n, "HKLM\\X") == 0;
	        },
	        nullptr, may_succeed);
}

} // namespace
