#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/util_genrand.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

namespace {

class GenRand : public ::testing::Test {
protected:
	void *ctx = nullptr;
	void SetUp() override { ctx = hpool_named_const(nullptr, 0, "genrand test"); }
	void TearDown() override { hpool_free(ctx); }
};

TEST_F(GenRand, BufferFillsExactlyAndVaries)
{
	uint8_t buf[40];
	memset(buf, 0xEE, sizeof(buf));
	generate_random_buffer(buf, 20);
	EXPECT_EQ(buf[20], 0xEE) << "no byte beyond the length";
	uint8_t untouched[4] = {1, 2, 3, 4};
	generate_random_buffer(untouched, 0);
	generate_random_buffer(untouched, -5);
	EXPECT_EQ(untouched[0], 1);

	std::set<uint32_t> seen;
	for (int i = 0; i < 1000; i++)
		seen.insert(generate_random());
	EXPECT_GT(seen.size(), 990u);

	// Every byte value shows up over a large sample (the MD4 condensing
	// must not bias whole ranges away).
	uint8_t big[65536];
	generate_secret_buffer(big, sizeof(big));
	int counts[256] = {};
	for (uint8_t b : big)
		counts[b]++;
	for (int c : counts) {
		EXPECT_GT(c, 150);
		EXPECT_LT(c, 380);
	}
}

TEST_F(GenRand, PasswordQuality)
{
	struct Case {
		const char *pwd;
		bool good;
	} cases[] = {
	        {"Abc1", true},
	        {"abcdefg1", false},
	        {"abc def ghi1", false},
	        {"abcdef#1", true},
	        {"ABCdef", false},
	        {"ABC#def", true},
	        {"\xc3\x84\xc3\xb6"
	         "1",
	         true}, // upper, lower and digit as multibyte
	        {"abc\xff\xfe"
	         "1A",
	         false}, // invalid sequence
	        {"", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(check_password_quality(c.pwd), c.good) << c.pwd;
	EXPECT_FALSE(check_password_quality(nullptr));
}

TEST_F(GenRand, Strings)
{
	const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+_-#.,";
	for (int i = 0; i < 200; i++) {
		char *s = generate_random_str(ctx, 7);
		ASSERT_NE(s, nullptr);
		ASSERT_EQ(strlen(s), 7u);
		EXPECT_TRUE(check_password_quality(s)) << s;
		for (const char *p = s; *p; p++)
			ASSERT_NE(alphabet.find(*p), std::string::npos);
	}
	char *l = generate_random_str_list(ctx, 30, "xy");
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(strspn(l, "xy"), 30u);
	EXPECT_STREQ(hpool_get_name(l), "char");

	for (int i = 0; i < 50; i++) {
		char *p = generate_random_password(ctx, 8, 9);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(strlen(p), 8u);
		EXPECT_TRUE(check_password_quality(p));
		EXPECT_EQ(strpbrk(p, "{}"), nullptr);
	}
	char *same = generate_random_password(ctx, 8, 8);
	ASSERT_NE(same, nullptr);
	EXPECT_EQ(strlen(same), 8u);
	errno = 0;
	EXPECT_EQ(generate_random_password(ctx, 9, 8), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(GenRand, UniqueStrings)
{
	char **strs = generate_unique_strs(ctx, 1, 42);
	ASSERT_NE(strs, nullptr);
	const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789+_-#.,";
	for (int i = 0; i < 42; i++)
		EXPECT_EQ(strs[i], std::string(1, alphabet[i]));
	EXPECT_EQ(generate_unique_strs(ctx, 1, 43), nullptr);
	EXPECT_EQ(generate_unique_strs(ctx, 0, 3), nullptr);
	EXPECT_EQ(generate_unique_strs(ctx, 3, 0), nullptr);
	// a length whose terminator does not fit a size
	EXPECT_EQ(generate_unique_strs(ctx, SIZE_MAX, 1), nullptr);

	char **three = generate_unique_strs(ctx, 3, 2000);
	ASSERT_NE(three, nullptr);
	EXPECT_STREQ(three[0], "aaa");
	EXPECT_STREQ(three[1], "baa");
	EXPECT_STREQ(three[42], "aba");
	std::set<std::string> distinct(three, three + 2000);
	EXPECT_EQ(distinct.size(), 2000u);
}

} // namespace
