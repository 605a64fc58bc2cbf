#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include <korvi/data_blob.h>
#include <korvi/hpool.h>

#include "common/alloc_fail.h"

namespace {

std::string bytes(const DATA_BLOB &b)
{
	return std::string((const char *)b.data, b.length);
}

class BlobTest : public ::testing::Test {
protected:
	void SetUp() override { ctx_ = hpool_new(nullptr); }
	void TearDown() override { hpool_free(ctx_); }
	void *ctx_ = nullptr;
};

TEST_F(BlobTest, Constructors)
{
	DATA_BLOB empty = data_blob_hpool(ctx_, nullptr, 0);
	EXPECT_EQ(empty.data, nullptr);
	EXPECT_EQ(empty.length, 0u);

	DATA_BLOB zero_len = data_blob_hpool(ctx_, "abc", 0);
	EXPECT_NE(zero_len.data, nullptr);
	EXPECT_EQ(zero_len.length, 0u);

	DATA_BLOB copy = data_blob_hpool(ctx_, "abc", 3);
	EXPECT_EQ(bytes(copy), "abc");
	EXPECT_EQ(hpool_parent(copy.data), ctx_);
	EXPECT_EQ(std::string(hpool_get_name(copy.data)).rfind("DATA_BLOB: ", 0), 0u);

	DATA_BLOB named = data_blob_hpool_named(ctx_, nullptr, 5, "my name");
	EXPECT_EQ(named.length, 5u);
	EXPECT_STREQ(hpool_get_name(named.data), "my name");

	DATA_BLOB z = data_blob_hpool_zero(ctx_, 4);
	EXPECT_EQ(bytes(z), std::string(4, '\0'));

	DATA_BLOB s = data_blob_string_const("xy");
	EXPECT_EQ(s.length, 2u);
	DATA_BLOB sn = data_blob_string_const_null("xy");
	EXPECT_EQ(sn.length, 3u);
	EXPECT_EQ(data_blob_string_const(nullptr).data, nullptr);
	EXPECT_EQ(data_blob_string_const_null(nullptr).length, 0u);

	data_blob_clear_free(&copy);
	EXPECT_EQ(copy.data, nullptr);
	EXPECT_EQ(copy.length, 0u);
	data_blob_free(nullptr);
}

TEST_F(BlobTest, Compare)
{
	const uint8_t abc[] = "abc", abcd[] = "abcd", abd[] = "abd";
	DATA_BLOB null_blob = data_blob_null;
	DATA_BLOB b_abc = data_blob_const(abc, 3), b_abcd = data_blob_const(abcd, 4), b_abd = data_blob_const(abd, 3),
	          b_ab = data_blob_const(abc, 2);
	struct {
		const DATA_BLOB *a, *b;
		int sign;
	} cases[] = {
	        {&null_blob, &null_blob, 0}, {&null_blob, &b_abc, -1}, {&b_abc, &null_blob, 1}, {&b_abc, &b_abcd, -1},
	        {&b_abd, &b_abc, 1},         {&b_abc, &b_abc, 0},      {&b_ab, &b_abc, -1},     {&b_abc, &b_ab, 1},
	};
	for (const auto &c : cases) {
		int r = data_blob_cmp(c.a, c.b);
		EXPECT_EQ((r > 0) - (r < 0), c.sign) << bytes(*c.a) << " vs " << bytes(*c.b);
	}
	// Lengths further apart than an int reaches keep their order; with one
	// side empty no byte is read.
	for (size_t len : {(size_t)INT_MAX + 1, (size_t)1 << 32}) {
		DATA_BLOB empty = data_blob_const(abc, 0), huge = data_blob_const(abc, len);
		EXPECT_GT(data_blob_cmp(&huge, &empty), 0) << len;
		EXPECT_LT(data_blob_cmp(&empty, &huge), 0) << len;
	}
}

TEST_F(BlobTest, HexStrings)
{
	const uint8_t raw[] = {0x01, 0xAB};
	DATA_BLOB b = data_blob_const(raw, 2);
	char *lower = data_blob_hex_string_lower(ctx_, &b);
	char *upper = data_blob_hex_string_upper(ctx_, &b);
	EXPECT_STREQ(lower, "01ab");
	EXPECT_STREQ(upper, "01AB");
	DATA_BLOB e = data_blob_null;
	EXPECT_STREQ(data_blob_hex_string_lower(ctx_, &e), "");
	// a length a caller set on a blob without data reads no bytes
	DATA_BLOB no_bytes = {nullptr, 5};
	EXPECT_STREQ(data_blob_hex_string_lower(ctx_, &no_bytes), "");
	EXPECT_STREQ(data_blob_hex_string_upper(ctx_, &no_bytes), "");
}

TEST_F(BlobTest, ReallocAndAppend)
{
	DATA_BLOB b = data_blob_null;
	// Nothing to add to nothing: a success that changes nothing.
	EXPECT_TRUE(data_blob_append(ctx_, &b, "", 0));
	EXPECT_EQ(b.data, nullptr);
	EXPECT_EQ(b.length, 0u);

	// a length a caller set on a blob without data is no bytes to keep
	b.length = 5;
	EXPECT_TRUE(data_blob_append(ctx_, &b, "abc", 3));
	EXPECT_EQ(bytes(b), "abc");
	EXPECT_EQ(hpool_parent(b.data), ctx_);
	EXPECT_TRUE(data_blob_append(ctx_, &b, "de", 2));
	EXPECT_TRUE(data_blob_append(ctx_, &b, "zz", 0));
	EXPECT_EQ(bytes(b), "abcde");

	EXPECT_FALSE(data_blob_append(ctx_, &b, "x", SIZE_MAX));
	EXPECT_EQ(bytes(b), "abcde");

	EXPECT_TRUE(data_blob_realloc(ctx_, &b, 2));
	EXPECT_EQ(bytes(b), "ab");
	// Shrinking to nothing leaves the consistent empty blob.
	EXPECT_TRUE(data_blob_realloc(ctx_, &b, 0));
	EXPECT_EQ(b.data, nullptr);
	EXPECT_EQ(b.length, 0u);
}

TEST_F(BlobTest, FailedReallocLeavesTheBlobAlone)
{
	void *limited = hpool_new(ctx_);
	ASSERT_EQ(hpool_set_memlimit(limited, 1024), 0);
	DATA_BLOB b = data_blob_hpool(limited, "0123456789", 10);
	ASSERT_NE(b.data, nullptr);
	uint8_t *before = b.data;
	EXPECT_FALSE(data_blob_realloc(limited, &b, 4096));
	EXPECT_EQ(b.data, before);
	EXPECT_EQ(bytes(b), "0123456789");
	EXPECT_FALSE(data_blob_append(limited, &b, std::string(4096, 'x').data(), 4096));
	EXPECT_EQ(bytes(b), "0123456789");
}

TEST(Base64, Encode)
{
	struct {
		const char *in;
		const char *out;
	} cases[] = {
	        {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"abcd", "YWJjZA=="}, {"\xff\xfe\xfd", "//79"},
	};
	for (const auto &c : cases) {
		char *enc = base64_encode_data_blob(nullptr, data_blob_string_const(c.in));
		EXPECT_STREQ(enc, c.out) << c.in;
		hpool_free(enc);
	}
	EXPECT_EQ(base64_encode_data_blob(nullptr, data_blob_null), nullptr);
}

// Out of memory is a NULL result the callers check, never a panic.
TEST(Base64, EncodeAndDecodeUnderAllocationFailure)
{
	korvi::test::run_alloc_failures([](HPOOL_CTX *m) {
		char *enc = base64_encode_data_blob(m, data_blob_string_const("korvi"));
		if (enc == nullptr)
			return false;
		DATA_BLOB dec = base64_decode_data_blob_hpool(m, enc);
		if (dec.data == nullptr) {
			hpool_free(enc);
			return false;
		}
		EXPECT_EQ(std::string((const char *)dec.data, dec.length), "korvi");
		return true;
	});
}

TEST(Base64, Decode)
{
	struct {
		const char *in;
		std::string out;
	} cases[] = {
	        {"YWJj", "abc"},
	        {"QQ==", "A"},
	        {"QUI=", "AB"},
	        {"QUJD", "ABC"},
	        // Unpadded input yields whole bytes only.
	        {"QQ", "A"},
	        {"QUI", "AB"},
	        {"Q", ""},
	        // Decoding stops at the first character outside the alphabet.
	        {"YW Jj", "a"},
	        {"YWJj\nYWJj", "abc"},
	        {"", ""},
	        {"====", ""},
	        {"//79", "\xff\xfe\xfd"},
	};
	for (const auto &c : cases) {
		DATA_BLOB d = base64_decode_data_blob(c.in);
		EXPECT_EQ(bytes(d), c.out) << c.in;
		if (c.out.empty()) {
			EXPECT_EQ(d.data, nullptr) << c.in;
		}
		data_blob_free(&d);
	}
}

TEST(Base64, RoundTripAllLengths)
{
	std::string data;
	for (int i = 0; i < 70; i++) {
		char *enc = base64_encode_data_blob(nullptr, data_blob_const(data.data(), data.size()));
		if (data.empty()) {
			EXPECT_EQ(enc, nullptr);
		} else {
			EXPECT_EQ(strlen(enc), 4 * ((data.size() + 2) / 3));
			DATA_BLOB d = base64_decode_data_blob(enc);
			EXPECT_EQ(bytes(d), data);
			data_blob_free(&d);
		}
		hpool_free(enc);
		data.push_back((char)(i * 37 + 11));
	}
}

TEST(Base64, DecodeInPlace)
{
	char text[] = "YWI=";
	base64_decode_inplace(text);
	EXPECT_STREQ(text, "ab");
	char bad[] = "*abc";
	base64_decode_inplace(bad);
	EXPECT_STREQ(bad, "");
}

} // namespace
