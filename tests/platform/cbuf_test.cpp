/*
 * Drives a growing text buffer and the srprs_ parsers that consume a string through a moving
 * pointer and append what they read to that buffer. The fixture opens one pool context per test
 * and frees it afterwards, so a buffer a test leaves undeleted goes with it. Appends return the
 * number of characters added, and the text is read back by offset to check both content and
 * terminator. Two allocation-failure runs use the context handed to them instead of the fixture's
 * and report by their result whether the whole chain succeeded.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <korvi/cbuf.h>
#include <korvi/hpool.h>

#include "common/alloc_fail.h"

namespace {

struct Cbuf : ::testing::Test {
	HPOOL_CTX *ctx = hpool_init("cbuf test");
	void TearDown() override { hpool_free(ctx); }
};

// Formatting in place against formatting apart: pieces that end just
// inside, at and just past the free space, with and without the buffer's
// own text among the arguments, give what snprintf gives.
TEST_F(Cbuf, PrintfMatchesFormattingApart)
{
	// The starts 0, 5 and 30 fit the 32 positions a fresh buffer accepts, while 300 has already
	// forced growth. With 30, even the shortest output, the five characters of "<|0|>", runs past
	// that space.
	for (size_t start : {(size_t)0, (size_t)5, (size_t)30, (size_t)300}) {
		for (size_t extra = 0; extra < 80; extra++) {
			cbuf *b = cbuf_new(ctx);
			ASSERT_NE(b, nullptr);
			std::string head(start, 'h');
			ASSERT_EQ(cbuf_puts(b, head.c_str(), head.size()), (int)head.size());
			std::string piece(extra, 'p');
			// Both rounds append to the same buffer, so the second starts behind the first one's
			// output: start 5 and extra 0 give 5 characters, then 10 before the own-text round.
			for (bool own : {false, true}) {
				SCOPED_TRACE(std::to_string(start) + "+" + std::to_string(extra) + (own ? " own" : ""));
				std::string before = cbuf_gets(b, 0);
				const char *arg = own ? cbuf_gets(b, 0) : piece.c_str();
				std::string arg_copy = arg;
				// The longest result is the own round at start 300 and extra 79: 464 characters of
				// earlier text plus 85 around it, 549 in total, so snprintf does not cut it.
				char want[2048];
				int n = snprintf(want, sizeof(want), "<%s|%d|%s>", arg_copy.c_str(), (int)extra, piece.c_str());
				EXPECT_EQ(cbuf_printf(b, "<%s|%d|%s>", arg, (int)extra, piece.c_str()), n);
				EXPECT_EQ(std::string(cbuf_gets(b, 0)), before + want);
				EXPECT_EQ(cbuf_getpos(b), before.size() + (size_t)n);
			}
			cbuf_delete(b);
		}
	}
	// Every allocation of a growing printf may fail: the text stays as it was.
	korvi::test::run_alloc_failures([](HPOOL_CTX *mem) {
		cbuf *b = cbuf_new(mem);
		if (b == nullptr)
			return false;
		std::string big(500, 'b');
		// The argument is the buffer's own "kept", so the 504 characters are 4 plus 500, and the
		// source text must survive the growth that the same call causes.
		bool ok = cbuf_puts(b, "kept", 4) == 4 && cbuf_printf(b, "%s%s", cbuf_gets(b, 0), big.c_str()) == 504;
		if (!ok)
			EXPECT_TRUE(strcmp(cbuf_gets(b, 0), "kept") == 0 || strcmp(cbuf_gets(b, 0), "") == 0);
		else
			EXPECT_EQ(std::string(cbuf_gets(b, 0)), "kept" + std::string("kept") + big);
		cbuf_delete(b);
		return ok;
	});
}

TEST_F(Cbuf, GrowsAndStaysTerminated)
{
	cbuf *b = cbuf_new(ctx);
	ASSERT_NE(b, nullptr);
	EXPECT_STREQ(cbuf_gets(b, 0), "");
	std::string forty(40, 'x');
	// A length of (size_t)-1 has the string measured up to its terminator.
	EXPECT_EQ(cbuf_puts(b, forty.c_str(), (size_t)-1), 40);
	EXPECT_EQ(cbuf_getpos(b), 40u);
	// Forty characters and a terminator need 41 bytes; the block is expected to be 64, which
	// leaves room for the small appends below.
	EXPECT_EQ(hpool_get_size(cbuf_gets(b, 0)), 64u);
	EXPECT_EQ(cbuf_gets(b, 38), std::string("xx"));
	EXPECT_EQ(cbuf_putc(b, 'y'), 1);
	EXPECT_EQ(cbuf_puts(b, "abcdef", 2), 2);
	EXPECT_EQ(std::string(cbuf_gets(b, 40)), "yab");
	// The value goes in lowest byte first, so 0x41 comes out as the leading 'A'. It lands at
	// offset 43, after 40 + 1 + 2 characters.
	EXPECT_EQ(cbuf_putdw(b, 0x44434241), 4);
	EXPECT_EQ(std::string(cbuf_gets(b, 43)), "ABCD");

	// Longer than the free space: formatted twice, still terminated.
	std::string hundred(100, 'z');
	EXPECT_EQ(cbuf_printf(b, "[%s]", hundred.c_str()), 102);
	// 47 characters were present and 102 were added. strlen also shows that no stray terminator is
	// left in between.
	EXPECT_EQ(strlen(cbuf_gets(b, 0)), 149u);
	cbuf_setpos(b, 3);
	EXPECT_STREQ(cbuf_gets(b, 0), "xxx");
	cbuf_clear(b);
	EXPECT_STREQ(cbuf_gets(b, 0), "");
	EXPECT_EQ(cbuf_puts(nullptr, "x", 1), 0);
	// Nothing from nowhere: no copy is made (the sanitizer tree sees one).
	EXPECT_EQ(cbuf_puts(b, nullptr, 0), 0);
	EXPECT_STREQ(cbuf_gets(b, 0), "");
	EXPECT_EQ(cbuf_putc(nullptr, 'x'), 0);

	cbuf *c = cbuf_copy(b);
	cbuf_puts(b, "one", (size_t)-1);
	cbuf_puts(c, "two", (size_t)-1);
	EXPECT_EQ(hpool_parent(c), ctx);
	// The swap exchanges the text blocks along with their parents, so the block now read through b
	// must be a pool child of b. Otherwise deleting one buffer would release the other's text.
	cbuf_swap(b, c);
	EXPECT_STREQ(cbuf_gets(b, 0), "two");
	EXPECT_STREQ(cbuf_gets(c, 0), "one");
	EXPECT_EQ(hpool_parent(cbuf_gets(b, 0)), b);
	cbuf_takeover(b, c);
	EXPECT_STREQ(cbuf_gets(b, 0), "one");

	char *mine = hpool_strdup(ctx, "caller text");
	// Ownership crosses over in both directions: the caller's block becomes the buffer's text, and
	// the old text comes back through the pointer as a child of the context that held the caller's
	// block.
	cbuf_swapptr(b, &mine, (size_t)-1);
	EXPECT_STREQ(cbuf_gets(b, 0), "caller text");
	EXPECT_EQ(cbuf_getpos(b), 11u);
	EXPECT_EQ(hpool_parent(mine), ctx);
	EXPECT_STREQ(mine, "one");

	// Shrinking below the text length cuts the position from 11 to 4.
	ASSERT_EQ(cbuf_resize(b, 4), b);
	EXPECT_EQ(cbuf_getpos(b), 4u);
	cbuf_delete(b);
}

TEST_F(Cbuf, QuotedOutput)
{
	cbuf *b = cbuf_new(ctx);
	const char data[] = {'a', '"', '\t', (char)0xE9, ' ', '\\'};
	// The 14 are two quotes, 'a', two for the escaped quote, three each for \09 and \e9, a space,
	// and two for the backslash.
	EXPECT_EQ(cbuf_print_quoted(b, data, sizeof(data)), 14);
	EXPECT_STREQ(cbuf_gets(b, 0), "\"a\\\"\\09\\e9 \\\\\"");
	cbuf_clear(b);
	// Here only quotes and backslashes are escaped and the tab passes through raw: 15 characters
	// inside two quotes make 17.
	EXPECT_EQ(cbuf_print_quoted_string(b, "say \"hi\" \\ \t"), 17);
	EXPECT_STREQ(cbuf_gets(b, 0), "\"say \\\"hi\\\" \\\\ \t\"");
}

TEST_F(Cbuf, ParserSteps)
{
	cbuf *b = cbuf_new(ctx);
	// The escape \41 is a two-digit hex byte, 'A', and the doubled backslash stands for one.
	const char *p = "\"A\\41\\\\\" rest";
	EXPECT_TRUE(srprs_quoted(&p, b));
	EXPECT_STREQ(cbuf_gets(b, 0), "AA\\");
	EXPECT_STREQ(p, " rest");

	cbuf_clear(b);
	cbuf_puts(b, "keep", (size_t)-1);
	// The failure comes after "ab" was already read, so both the pointer and the buffer have to be
	// put back to where they were.
	const char *bad = "\"ab\\x\"";
	const char *q = bad;
	EXPECT_FALSE(srprs_quoted(&q, b));
	EXPECT_EQ(q, bad);
	EXPECT_STREQ(cbuf_gets(b, 0), "keep");
	q = "\"ab\\4\"";
	EXPECT_FALSE(srprs_quoted(&q, b));
	q = "\"unterminated";
	EXPECT_FALSE(srprs_quoted(&q, b));
	EXPECT_STREQ(cbuf_gets(b, 0), "keep");

	// A string continued over two lines.
	cbuf_clear(b);
	// The flag carries state between calls: the first sets it because the input ended inside the
	// quotes, and the second, seeing it set, expects no opening quote and clears it at the closing
	// one.
	bool cont = false;
	q = "\"first part";
	EXPECT_TRUE(srprs_quoted_string(&q, b, &cont));
	EXPECT_TRUE(cont);
	EXPECT_TRUE(srprs_eos(&q));
	q = " and \\\"second\\\"\" tail";
	EXPECT_TRUE(srprs_quoted_string(&q, b, &cont));
	EXPECT_FALSE(cont);
	EXPECT_STREQ(cbuf_gets(b, 0), "first part and \"second\"");
	EXPECT_STREQ(q, " tail");
	q = "\"no end";
	EXPECT_FALSE(srprs_quoted_string(&q, b, nullptr));
	q = "no quote";
	EXPECT_FALSE(srprs_quoted_string(&q, b, nullptr));

	cbuf_clear(b);
	q = "\r\nx";
	EXPECT_TRUE(srprs_nl(&q, b));
	EXPECT_STREQ(q, "x");
	// Only "\r\n" counts as a pair; after "\n" the '\r' stays in the input.
	q = "\n\rx";
	EXPECT_TRUE(srprs_nl(&q, b));
	EXPECT_STREQ(q, "\rx");
	EXPECT_STREQ(cbuf_gets(b, 0), "\r\n\n");
	// The assignment yields q itself, so its address can be taken and the input is reset within
	// the call.
	EXPECT_FALSE(srprs_nl(&(q = "x"), b));
	EXPECT_TRUE(srprs_eol(&(q = ""), b));

	unsigned v = 0;
	q = "1aZ";
	EXPECT_TRUE(srprs_hex(&q, 8, &v));
	EXPECT_EQ(v, 0x1au);
	EXPECT_STREQ(q, "Z");
	q = "123456789";
	// At most the given number of digits is taken, so the ninth digit is left unread. Widths of 0
	// and 9 are refused below.
	EXPECT_TRUE(srprs_hex(&q, 8, &v));
	EXPECT_EQ(v, 0x12345678u);
	EXPECT_FALSE(srprs_hex(&(q = "g"), 2, &v));
	EXPECT_FALSE(srprs_hex(&(q = "1"), 9, &v));
	EXPECT_FALSE(srprs_hex(&(q = "1"), 0, &v));

	q = "  key=value\nnext";
	EXPECT_TRUE(srprs_skipws(&q));
	EXPECT_TRUE(srprs_str(&q, "key", (size_t)-1));
	// A failed match must leave the pointer alone, or the '=' expected next would be gone.
	EXPECT_FALSE(srprs_str(&q, "x=", 2));
	EXPECT_TRUE(srprs_char(&q, '='));
	cbuf_clear(b);
	// The line ends before its newline, which the character set test then consumes.
	EXPECT_TRUE(srprs_line(&q, b));
	EXPECT_STREQ(cbuf_gets(b, 0), "value");
	EXPECT_TRUE(srprs_charset(&q, "\n", nullptr));
	EXPECT_FALSE(srprs_charset(&q, "xyz", nullptr));
	EXPECT_TRUE(srprs_charsetinv(&q, "xyz", nullptr));
	EXPECT_FALSE(srprs_charsetinv(&(q = ""), "xyz", nullptr));
	EXPECT_FALSE(srprs_charset(&(q = ""), "xyz", nullptr));
}

// A caller's position or length past the buffer is refused or clamped,
// never an abort, and leaves the buffer as it was.
TEST_F(Cbuf, CallerPositionsPastTheBuffer)
{
	cbuf *b = cbuf_new(ctx);
	ASSERT_NE(b, nullptr);
	ASSERT_EQ(cbuf_puts(b, "hello", (size_t)-1), 5);
	// Index 5 is the terminator and still readable as an empty string; 6 is the first refused. The
	// two largest values would wrap if an offset were added to them.
	for (size_t idx : {(size_t)6, (size_t)4096, SIZE_MAX - 1, SIZE_MAX}) {
		SCOPED_TRACE(idx);
		EXPECT_EQ(cbuf_gets(b, idx), nullptr);
	}
	EXPECT_STREQ(cbuf_gets(b, 5), "");
	EXPECT_STREQ(cbuf_gets(b, 0), "hello");

	struct {
		size_t pos, want;
	} const setpos[] = {{3, 3}, {32, 32}, {33, 32}, {SIZE_MAX, 32}};
	for (const auto &c : setpos) {
		SCOPED_TRACE(c.pos);
		cbuf *t = cbuf_new(ctx);
		ASSERT_NE(t, nullptr);
		cbuf_setpos(t, c.pos);
		EXPECT_EQ(cbuf_getpos(t), c.want);
		// An append at the clamped position must still find or make room for its character.
		EXPECT_EQ(cbuf_putc(t, 'x'), 1);
		cbuf_delete(t);
	}

	// "swapped" with its terminator fills 8 bytes, so 9 is the first length past the block.
	// SIZE_MAX is left out because it asks for measuring instead.
	for (size_t len : {(size_t)9, (size_t)100, SIZE_MAX - 1}) {
		SCOPED_TRACE(len);
		char *text = hpool_strdup(ctx, "swapped");
		ASSERT_NE(text, nullptr);
		char *before = text;
		EXPECT_EQ(cbuf_swapptr(b, &text, len), nullptr);
		EXPECT_EQ(text, before);
		EXPECT_STREQ(cbuf_gets(b, 0), "hello");
		hpool_free(text);
	}
	char *text = hpool_strdup(ctx, "swapped");
	ASSERT_NE(text, nullptr);
	// Length 8 equals the block and counts the terminator as text, hence position 8 until it is
	// set back to 7.
	EXPECT_EQ(cbuf_swapptr(b, &text, 8), b);
	EXPECT_EQ(cbuf_getpos(b), 8u);
	cbuf_setpos(b, 7);
	EXPECT_STREQ(cbuf_gets(b, 0), "swapped");
	EXPECT_STREQ(text, "hello");
	cbuf_delete(b);
}

TEST(CbufAllocFail, AppendAndParse)
{
	korvi::test::run_alloc_failures([](HPOOL_CTX *mem) {
		cbuf *b = cbuf_new(mem);
		if (b == nullptr) {
			return false;
		}
		std::string long_text(300, 'q');
		const char *p = "\"a\\41b\" ";
		// Each step depends on the one before: 300 characters twice to force growth, a parse that
		// appends "aAb", then 100 plain characters that need no escape and gain two quotes.
		bool ok = cbuf_puts(b, long_text.c_str(), (size_t)-1) == 300 &&
		          cbuf_printf(b, "%s", long_text.c_str()) == 300 && srprs_quoted(&p, b) &&
		          cbuf_print_quoted(b, long_text.data(), 100) == 102;
		if (!ok) {
			cbuf_delete(b);
		}
		return ok;
	});
}

} // namespace
