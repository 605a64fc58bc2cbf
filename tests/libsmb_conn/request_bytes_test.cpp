// Growing SMB1 byte areas and transaction blocks: alignment pad, terminators,
// the reported size and the none-in, none-out chain.
#include <gtest/gtest.h>

#include <korvi/libsmb.h>

#include "common/alloc_fail.h"

#include <string>

namespace {

using bytes = std::basic_string<uint8_t>;

// Copies as many bytes as the pool reports for the block, so comparing the result checks the
// reported size along with the data.
bytes contents(const uint8_t *buf)
{
	return bytes(buf, hpool_get_size(buf));
}

uint8_t *block_of(HPOOL_CTX *mem, size_t len)
{
	// The fill is 0xEE because pads and terminators are zero, so a lost or overwritten old byte
	// shows up in the comparison.
	auto *b = hpool_zero_array(mem, uint8_t, unsigned(len));
	for (size_t i = 0; i < len; i++)
		b[i] = 0xEE;
	return b;
}

TEST(RequestBytes, StringAlignmentAndTerminators)
{
	struct row {
		const char *what;
		bool trans2;
		size_t start_len;
		bool ucs2;
		const char *str;
		// Counts the terminator when one is wanted: "ab" with 3 appends a zero, with 2 it does
		// not.
		size_t str_len;
		size_t pad;
		bytes appended; // after the pad
	};
	const row rows[] = {
	        {"empty dos", false, 0, false, "", 1, 0, {0}},
	        {"empty ucs2 pads even start", false, 0, true, "", 1, 1, {0, 0}},
	        {"empty ucs2 odd start", false, 1, true, "", 1, 0, {0, 0}},
	        {"trans2 even start no pad", true, 0, true, "a", 2, 0, {'a', 0, 0, 0}},
	        {"trans2 odd start pads", true, 53, true, "a", 1, 1, {'a', 0}},
	        {"no pad without ucs2", true, 53, false, "ab", 3, 0, {'a', 'b', 0}},
	        {"unterminated", false, 1, true, "ab", 2, 0, {'a', 0, 'b', 0}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		HPOOL_CTX *mem = hpool_new(nullptr);
		uint8_t *b = block_of(mem, r.start_len);
		size_t converted = 999;
		// An SMB1 byte area starts at an odd offset in its message, so smb_bytes pads UCS-2 at
		// even lengths, while trans2 pads at odd ones. With 53 old bytes, trans2 adds 1 pad and 2
		// string bytes, 56 in all, and converted is 2 because the pad is not counted.
		b = r.trans2 ? trans2_bytes_push_str(b, r.ucs2, r.str, r.str_len, &converted)
		             : smb_bytes_push_str(b, r.ucs2, r.str, r.str_len, &converted);
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(converted, r.appended.size());
		bytes want(r.start_len, 0xEE);
		want.append(r.pad, 0);
		want += r.appended;
		EXPECT_EQ(contents(b), want);
		EXPECT_TRUE(hpool_is_parent(b, mem));
		hpool_free(mem);
	}
}

TEST(RequestBytes, RawBytes)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	const uint8_t data[] = {1, 2, 3};
	uint8_t *b = block_of(mem, 1);
	// The sizes add up to 8: 1 old byte, 0x04 with 3 data bytes, 2 bytes without a prefix, then
	// 0x05 alone.
	b = smb_bytes_push_bytes(b, 0x04, data, 3);
	b = trans2_bytes_push_bytes(b, data, 2);
	b = smb_bytes_push_bytes(b, 0x05, nullptr, 0);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(contents(b), (bytes{0xEE, 0x04, 1, 2, 3, 1, 2, 0x05}));
	hpool_free(mem);
}

TEST(RequestBytes, NoneInNoneOut)
{
	const uint8_t data[] = {1};
	size_t converted = 7;
	EXPECT_EQ(smb_bytes_push_str(nullptr, true, "a", 2, &converted), nullptr);
	EXPECT_EQ(converted, 7u);
	EXPECT_EQ(trans2_bytes_push_str(nullptr, false, "a", 2, nullptr), nullptr);
	EXPECT_EQ(smb_bytes_push_bytes(nullptr, 4, data, 1), nullptr);
	EXPECT_EQ(trans2_bytes_push_bytes(nullptr, data, 1), nullptr);
}

TEST(RequestBytes, ChainSurvivesAllocationFailures)
{
	const uint8_t data[] = {9, 9};
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		uint8_t *b = hpool_array(mem, uint8_t, 0);
		if (b == nullptr)
			return false;
		uint8_t *r = smb_bytes_push_str(b, true, "name", 5, nullptr);
		r = smb_bytes_push_bytes(r, 4, data, 2);
		r = trans2_bytes_push_str(r, true, "x", 2, nullptr);
		// A null from one push passes through the later ones, so a single check covers the chain.
		// An earlier push may have moved the block and left b stale, so the cleanup goes through
		// mem.
		if (r == nullptr) {
			// The block stays its owner's: it is still on mem.
			hpool_free_children(mem);
			return false;
		}
		return true;
	});
}

} // namespace
