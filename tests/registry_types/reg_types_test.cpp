#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <korvi/registry.h>

#include "common/alloc_fail.h"
#include "common/hex.h"
#include "registry/registry_internal.h"

namespace {

using korvi::test::hex;

class RegTypes : public ::testing::Test {
protected:
	void SetUp() override { mem_ = hpool_new(nullptr); }
	void TearDown() override { hpool_free(mem_); }
	HPOOL_CTX *mem_ = nullptr;
};

TEST(RegTypeNames, ByNumberAndByName)
{
	EXPECT_STREQ(str_regtype(4), "REG_DWORD");
	EXPECT_STREQ(str_regtype(0), "REG_NONE");
	EXPECT_STREQ(str_regtype(11), "REG_QWORD");
	EXPECT_STREQ(str_regtype(12), "Unknown");
	EXPECT_STREQ(str_regtype(-1), "Unknown");
	const struct {
		const char *name;
		int type;
	} rows[] = {{"reg_multi_sz", 7}, {"REG_SZ", 1}, {"Reg_Qword", 11}, {"REG_FOO", -1}, {"", -1}, {nullptr, -1}};
	for (const auto &r : rows) {
		EXPECT_EQ(regtype_by_string(r.name), r.type) << (r.name ? r.name : "NULL");
	}
}

TEST_F(RegTypes, StringCodings)
{
	DATA_BLOB b;
	ASSERT_TRUE(push_reg_sz(mem_, &b, "abc"));
	EXPECT_EQ(hex(b.data, b.length), "6100620063000000");
	ASSERT_TRUE(push_reg_sz(mem_, &b, ""));
	EXPECT_EQ(hex(b.data, b.length), "0000");

	const char *list[] = {"a", "bc", nullptr};
	ASSERT_TRUE(push_reg_multi_sz(mem_, &b, list));
	EXPECT_EQ(hex(b.data, b.length), "610000006200630000000000");
	const char *empty[] = {nullptr};
	ASSERT_TRUE(push_reg_multi_sz(mem_, &b, empty));
	EXPECT_EQ(hex(b.data, b.length), "0000");

	// Non-ASCII goes through UTF-16 and back.
	ASSERT_TRUE(push_reg_sz(mem_, &b, "\xc3\xa4x"));
	EXPECT_EQ(hex(b.data, b.length), "e40078000000");
	const char *s = nullptr;
	ASSERT_TRUE(pull_reg_sz(mem_, &b, &s));
	EXPECT_STREQ(s, "\xc3\xa4x");
}

TEST_F(RegTypes, PullStopsAtTerminator)
{
	const uint8_t trailing[] = {'h', 0, 'i', 0, 0, 0, 'z', 0};
	DATA_BLOB b = data_blob_const(trailing, sizeof(trailing));
	const char *s = nullptr;
	ASSERT_TRUE(pull_reg_sz(mem_, &b, &s));
	EXPECT_STREQ(s, "hi");

	const uint8_t list[] = {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0};
	b = data_blob_const(list, sizeof(list));
	const char **a = nullptr;
	ASSERT_TRUE(pull_reg_multi_sz(mem_, &b, &a));
	ASSERT_NE(a, nullptr);
	EXPECT_STREQ(a[0], "a");
	EXPECT_STREQ(a[1], "bc");
	EXPECT_EQ(a[2], nullptr);

	// Without a terminator the string runs to the end of the data.
	const uint8_t unterminated[] = {'h', 0, 'i', 0};
	b = data_blob_const(unterminated, sizeof(unterminated));
	ASSERT_TRUE(pull_reg_sz(mem_, &b, &s));
	EXPECT_STREQ(s, "hi");
	EXPECT_FALSE(push_reg_sz(mem_, nullptr, "x"));
	EXPECT_FALSE(pull_reg_sz(mem_, &b, nullptr));
}

// The direct converter the configuration read uses against the pull it
// replaces, on data a store may hold.
TEST_F(RegTypes, DirectStringConverterGivesWhatThePullGives)
{
	const std::string rows[] = {
	        "",
	        std::string("a", 1),                                 // half a unit
	        std::string("a\0", 2),                              // no terminator
	        std::string("a\0b\0\0\0", 6),                    // terminated
	        std::string("a\0\0\0z\0", 6),                    // data after the terminator
	        std::string("a\0b\0c", 5),                         // a trailing odd byte
	        std::string("\0\0", 2),                            // empty string
	        std::string("\xe9\0\xac\x20\0\0", 6),          // Latin-1 and BMP
	        std::string("\x3d\xd8\x00\xde\0\0", 6),        // a surrogate pair
	        std::string("\x00\xd8\0\0", 4),                  // a lone high surrogate
	        std::string("\x00\xdc\x41\x00\0\0", 6),        // a lone low surrogate
	        std::string("\x00\xd8", 2),                        // a high surrogate at the end
	        std::string("\x7f\0\x01\0\x80\0\0\0", 8),        // the edges of ASCII
	        std::string("a\0\0\x01" "b\0\0\0", 8),               // a unit with a high byte only
	};
	ASSERT_TRUE(korvi::registry::unix_charset_utf8());
	for (const std::string &r : rows) {
		SCOPED_TRACE(hex((const uint8_t *)r.data(), r.size()));
		DATA_BLOB b = data_blob_const(r.empty() ? nullptr : r.data(), r.size());
		const char *pulled = nullptr;
		bool pull_ok = pull_reg_sz(mem_, &b, &pulled);
		// ASCII copied, and everything converted.
		for (bool copy_ascii : {true, false}) {
			char *direct = nullptr;
			ASSERT_TRUE(korvi::registry::reg_sz_text(mem_, (const uint8_t *)b.data, b.length, &direct,
			                                         copy_ascii));
			ASSERT_EQ(direct != nullptr, pull_ok);
			if (pull_ok) {
				EXPECT_STREQ(direct, pulled);
			}
		}
	}
	// Only memory running out is a failure, never text that does not
	// convert.
	korvi::test::run_alloc_failures([](HPOOL_CTX *mem) {
		const uint8_t data[] = {0xe9, 0, 'x', 0, 0, 0};
		char *s = nullptr;
		if (!korvi::registry::reg_sz_text(mem, data, sizeof(data), &s)) {
			return false;
		}
		return s != nullptr && strcmp(s, "\xc3\xa9x") == 0;
	});
}

TEST_F(RegTypes, ValueConstructorsAndOrder)
{
	struct registry_value *dw = registry_value_dw(mem_, 1);
	ASSERT_NE(dw, nullptr);
	EXPECT_EQ(dw->type, 4u);
	EXPECT_EQ(hex(dw->data.data, dw->data.length), "01000000");
	EXPECT_EQ(hpool_parent(dw->data.data), dw);

	struct registry_value *sz = registry_value_sz(mem_, "zzz");
	ASSERT_NE(sz, nullptr);
	EXPECT_EQ(sz->type, 1u);
	const char *list[] = {"a", nullptr};
	struct registry_value *multi = registry_value_multi_sz(mem_, list);
	ASSERT_NE(multi, nullptr);
	EXPECT_EQ(multi->type, 7u);
	EXPECT_EQ(hex(multi->data.data, multi->data.length), "610000000000");

	// The type decides before the data.
	EXPECT_LT(registry_value_cmp(sz, dw), 0);
	EXPECT_GT(registry_value_cmp(dw, sz), 0);
	struct registry_value *sz2 = registry_value_sz(mem_, "zzz");
	EXPECT_EQ(registry_value_cmp(sz, sz2), 0);
	struct registry_value *shorter = registry_value_sz(mem_, "zz");
	EXPECT_NE(registry_value_cmp(sz, shorter), 0);
	EXPECT_EQ(registry_value_sz(mem_, nullptr), nullptr);
}

TEST(RegTypesAllocFail, ConstructorsAndPulls)
{
	korvi::test::run_alloc_failures([](HPOOL_CTX *mem) {
		struct registry_value *v = registry_value_sz(mem, "some text");
		if (v == nullptr) {
			return false;
		}
		const char *s = nullptr;
		if (!pull_reg_sz(mem, &v->data, &s)) {
			hpool_free(v);
			return false;
		}
		const char *list[] = {"one", "two", nullptr};
		struct registry_value *m = registry_value_multi_sz(mem, list);
		const char **back = nullptr;
		if (m == nullptr || !pull_reg_multi_sz(mem, &m->data, &back)) {
			hpool_free(m);
			hpool_free(v);
			hpool_free((void *)s);
			return false;
		}
		return strcmp(s, "some text") == 0 && strcmp(back[1], "two") == 0;
	});
}

} // namespace
