// Strings, arrays, totals and the three reports.
#include "hpool/support/hpool_fixture.h"

#include "hpool/hpool_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace hpool_test;
using korvi::hpool::H;

namespace {

// Adds nothing to HpoolTest. SetUp gives each test a fresh root and TearDown frees it with its
// whole subtree, so a chunk needs freeing by hand just where it was made without a parent.
class Strings : public HpoolTest {};

std::string fmt(const char *f, ...) KORVI_PRINTF(1, 2);
std::string fmt(const char *f, ...)
{
	// vsnprintf cuts the text at 511 characters, so this helper suits single report lines with
	// short names, not whole reports.
	char buf[512];
	va_list ap;
	va_start(ap, f);
	vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	return buf;
}

// Runs a report function against an in-memory stream and returns what it wrote; a report that
// writes nothing gives an empty string.
std::string report_of(void (*fn)(const void *, FILE *), const void *p)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	fn(p, f);
	// buf and len are settled once the stream is closed, so the string is built after this call.
	// The buffer comes from malloc and goes back through free, not hpool_free.
	fclose(f);
	std::string s(buf, len);
	free(buf);
	return s;
}

TEST_F(Strings, CopiesAndAppends)
{
	char *s = hpool_strdup(root, "abc");
	EXPECT_EQ(hpool_get_size(s), 4u);
	EXPECT_STREQ(hpool_get_name(s), "abc");
	EXPECT_EQ(hpool_strdup(root, nullptr), nullptr);

	// A limit beyond the text stops at its end: 10 over six characters gives 7 bytes with the
	// terminator. A limit of 0 gives a one-byte empty string, not NULL.
	struct {
		size_t n;
		const char *out;
	} nd[] = {{3, "abc"}, {10, "abcdef"}, {0, ""}};
	for (auto &c : nd) {
		char *t = hpool_strndup(root, "abcdef", c.n);
		EXPECT_STREQ(t, c.out);
		EXPECT_EQ(hpool_get_size(t), strlen(c.out) + 1);
		EXPECT_STREQ(hpool_get_name(t), c.out);
	}

	// Appending to NULL makes a new chunk with no parent, so it is moved below root for TearDown
	// to find.
	char *x = hpool_strdup_append(nullptr, "x");
	EXPECT_STREQ(x, "x");
	EXPECT_EQ(hpool_parent(x), nullptr);
	hpool_steal(root, x);
	char *ab = hpool_strdup(root, "ab");
	EXPECT_EQ(hpool_strdup_append(ab, nullptr), ab);
	// An append may move the chunk, so the result replaces the old pointer. The chunk's name
	// follows to the new text and its parent stays.
	ab = hpool_strdup_append(ab, "cd");
	EXPECT_STREQ(ab, "abcd");
	EXPECT_STREQ(hpool_get_name(ab), "abcd");
	EXPECT_EQ(hpool_parent(ab), root);
	ab = hpool_strndup_append(ab, "efgh", 2);
	EXPECT_STREQ(ab, "abcdef");

	// a buffer appends at its size minus one, not at its strlen
	char *buf = (char *)hpool_named_const(root, 4, "buf");
	// The literal holds four bytes: a, b and two zeros. The append starts at 4 - 1 = 3, so Z lands
	// behind the embedded zero and the size becomes 5; going by strlen would put it at index 2.
	memcpy(buf, "ab\0", 4);
	buf = hpool_strdup_append_buffer(buf, "Z");
	EXPECT_EQ(hpool_get_size(buf), 5u);
	EXPECT_EQ(memcmp(buf, "ab\0Z", 5), 0);
	EXPECT_EQ(buf[3], 'Z');
	buf = hpool_strndup_append_buffer(buf, "12345", 2);
	EXPECT_EQ(buf[4], '1');
	EXPECT_EQ(buf[5], '2');
	// With size 0 there is no terminator to step back over, and size minus one would wrap; the
	// text has to start at offset 0.
	char *zero = (char *)hpool_named_const(root, 0, "empty");
	zero = hpool_strdup_append_buffer(zero, "q");
	EXPECT_STREQ(zero, "q");
}

TEST_F(Strings, Formatting)
{
	char *s = hpool_asprintf(root, "%d-%s", 42, "x");
	EXPECT_STREQ(s, "42-x");
	EXPECT_STREQ(hpool_get_name(s), "42-x");
	// 3000 characters, two brackets and the terminator make the 3003 bytes checked below.
	std::string longer(3000, 'q');
	char *l = hpool_asprintf(root, "<%s>", longer.c_str());
	EXPECT_EQ(std::string(l), "<" + longer + ">");
	EXPECT_EQ(hpool_get_size(l), 3003u);

	char *same = hpool_asprintf_append(s, "%s", "");
	EXPECT_EQ(same, s); // empty text: unchanged pointer
	s = hpool_asprintf_append(s, "/%03d", 7);
	EXPECT_STREQ(s, "42-x/007");
	char *fresh = hpool_asprintf_append(nullptr, "n%d", 1);
	EXPECT_STREQ(fresh, "n1");
	// Made without a parent, so freeing root would not reach it.
	hpool_free(fresh);

	char *b = (char *)hpool_named_const(root, 3, "b");
	memcpy(b, "a\0", 3);
	b = hpool_asprintf_append_buffer(b, "%c", 'Z');
	EXPECT_EQ(memcmp(b, "a\0Z", 4), 0);
}

TEST_F(Strings, Arrays)
{
	// A marker value: a refused size must return NULL without touching errno.
	errno = 1234;
	EXPECT_EQ(_hpool_array(root, 4, 0x4000000, "int"), nullptr);
	EXPECT_EQ(errno, 1234);
	EXPECT_EQ(_hpool_zero_array(root, 4, 0x4000000, "int"), nullptr);
	EXPECT_EQ(_hpool_array(root, 0, 5, "none"), nullptr);
	// The largest count that passes for 4-byte elements: 4 * 0x3FFFFFF = 268435452. One element
	// more makes 0x10000000 bytes, which was refused above.
	void *big = _hpool_array(root, 4, 0x3FFFFFF, "int");
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(hpool_get_size(big), 268435452u);
	hpool_free(big);

	int *z = hpool_zero_array(root, int, 10);
	for (int i = 0; i < 10; i++) {
		EXPECT_EQ(z[i], 0);
	}
	EXPECT_STREQ(hpool_get_name(z), "int");
	z[9] = 9;
	z = hpool_realloc_array(root, z, int, 1000);
	EXPECT_EQ(z[9], 9);
	EXPECT_EQ(hpool_array_length(z), 1000u);
	EXPECT_EQ(_hpool_realloc_array(root, z, 4, 0x4000000, "int"), nullptr);
	const char *strs[] = {"a", "b"};
	// The copy is shallow: the array of pointers is duplicated, and both arrays point at the same
	// strings.
	const char **copy = (const char **)hpool_memdup(root, strs, sizeof(strs));
	EXPECT_EQ(copy[1], strs[1]);
}

TEST_F(Strings, Totals)
{
	void *a = hpool_named_const(root, 10, "a");
	hpool_named_const(a, 20, "b");
	hpool_reference(a, hpool_strdup(root, "ref")); // a handle counts 0 bytes, 1 block
	// 10 for a, 20 for b and 0 for the handle. The string "ref" itself stays below root, so its 4
	// bytes are not counted here.
	EXPECT_EQ(hpool_total_size(a), 30u);
	EXPECT_EQ(hpool_total_blocks(a), 3u);
	EXPECT_EQ(hpool_total_size(nullptr), 0u);
}

TEST_F(Strings, StreamReports)
{
	void *ctx = hpool_named_const(root, 0, "ctx");
	char *one = hpool_strdup(ctx, "one");
	void *two = hpool_named_const(ctx, 100, "two");
	char *grand = hpool_strdup(two, "grand");
	// The total is 0 + 4 + 100 + 6 bytes over ctx, one, two and grand. Newer children are listed
	// first, so "two" comes before "one", and its line sums its subtree: 106 bytes in 2 blocks.
	// This report stops at the direct children, so grand has no line.
	std::string expect =
	        "hpool report on 'ctx' (total    110 bytes in   4 blocks)\n" +
	        fmt("    %-30s contains %6lu bytes in %3lu blocks (ref %d) %p\n", "two", 106ul, 2ul, 0, two) +
	        fmt("    %-30s contains %6lu bytes in %3lu blocks (ref %d) %p\n", "one", 4ul, 1ul, 0, (void *)one);
	EXPECT_EQ(report_of(hpool_report, ctx), expect);

	std::string full =
	        "full hpool report on 'ctx' (total    110 bytes in   4 blocks)\n" +
	        fmt("    %-30s contains %6lu bytes in %3lu blocks (ref %d) %p\n", "two", 106ul, 2ul, 0, two) +
	        fmt("        %-30s contains %6lu bytes in %3lu blocks (ref %d) %p\n", "grand", 6ul, 1ul, 0,
	            (void *)grand) +
	        fmt("    %-30s contains %6lu bytes in %3lu blocks (ref %d) %p\n", "one", 4ul, 1ul, 0, (void *)one);
	EXPECT_EQ(report_of(hpool_report_full, ctx), full);

	// a reference shows as a line under its holder, without its subtree
	void *holder = hpool_named_const(root, 0, "holder");
	// The second block of the holder is the handle. The 106 bytes of two remain counted under ctx,
	// its parent.
	hpool_reference(holder, two);
	std::string r = report_of(hpool_report_full, holder);
	EXPECT_EQ(r, "full hpool report on 'holder' (total      0 bytes in   2 blocks)\n"
	             "    reference to: two\n");

	// memlimit line
	hpool_set_memlimit(holder, 5000);
	// Read from the chunk header because the limit counts more than the user sizes, which are 0
	// here.
	size_t cur = korvi::hpool::tc_from_ptr(holder)->limit->cur_size;
	r = report_of(hpool_report, holder);
	EXPECT_EQ(r.substr(0, r.find('\n') + 1),
	          fmt("%-30s is a memlimit context (max_size = 5000 bytes, cur_size = %lu bytes)\n", "holder",
	              (unsigned long)cur));
	EXPECT_EQ(report_of(hpool_report, nullptr), ""); // no null context
	hpool_report(ctx, nullptr);                      // no stream: nothing
}

TEST_F(Strings, SelfReferenceReportedOnce)
{
	// Builds a cycle: a holds inner, and inner holds a handle that refers back to a. A walk that
	// followed the handle into its target would not end.
	void *a = hpool_named_const(root, 0, "a");
	void *inner = hpool_named_const(a, 0, "inner");
	hpool_reference(inner, a);
	std::string r = report_of(hpool_report_full, a);
	EXPECT_EQ(r, "full hpool report on 'a' (total      0 bytes in   3 blocks)\n" +
	                     fmt("    %-30s contains %6lu bytes in %3lu blocks (ref %d) %p\n", "inner", 0ul, 2ul, 0,
	                         inner) +
	                     "        reference to: a\n");
	EXPECT_EQ(hpool_total_blocks(a), 3u);
	struct counter {
		int n;
	} cnt{0};
	// With -1 as the limit the walk goes down to the handle, two levels below a: one call each for
	// a, inner and the handle. The lambda captures nothing so that it converts to a plain function
	// pointer; the counter travels as the data pointer.
	hpool_report_depth_cb(
	        a, 0, -1, [](const void *, int, int, int, void *p) { ((counter *)p)->n++; }, &cnt);
	EXPECT_EQ(cnt.n, 3);
	hpool_free(root); // frees a through its parent despite the self-reference
	// TearDown frees root, so it must point at a live chunk again.
	root = hpool_named_const(nullptr, 0, "root");
}

TEST_F(Strings, StringReport)
{
	void *ctx = hpool_named_const(root, 0, "ctx");
	std::string hundred(100, 'x');
	for (int i = 0; i < 100; i++) {
		// Cycling letters make a cut at the wrong place or a shifted start show up in the
		// comparison.
		hundred[i] = (char)('a' + i % 26);
	}
	char *s = hpool_strndup(ctx, hundred.c_str(), 100);
	// Under the name "char" the report line also shows the contents, cut to 50 of the 100
	// characters. The name set by hpool_strndup would have been the text itself.
	hpool_set_name_const(s, "char");
	void *other = hpool_named_const(ctx, 8, "other");
	void *mem = hpool_named_const(root, 0, "mem");
	char *r = hpool_report_str(mem, ctx);
	ASSERT_NE(r, nullptr);
	std::string expect =
	        "full hpool report on 'ctx' (total    109 bytes in   3 blocks)\n" +
	        fmt("    %-30s contains %6lu bytes in %3lu blocks (ref %d) %p\n", "other", 8ul, 1ul, 0, other) +
	        fmt("    %-30s contains %6lu bytes in %3lu blocks (ref %d)", "char", 101ul, 1ul, 0) + ": " +
	        hundred.substr(0, 50) + "\n";
	EXPECT_EQ(std::string(r), expect);
	// The result is trimmed to its text and terminator, whatever room it needed while it grew.
	EXPECT_EQ(hpool_get_size(r), expect.size() + 1);
	EXPECT_EQ(hpool_parent(r), mem);

	// the report's own text is left out when it lives in the reported tree
	for (int i = 0; i < 20; i++) {
		hpool_asprintf(ctx, "filler number %d", i); // forces several doublings
	}
	char *inside = hpool_report_str(ctx, ctx);
	ASSERT_NE(inside, nullptr);
	EXPECT_EQ(std::string(inside).find("full hpool"), 0u);
	EXPECT_NE(std::string(inside).find("filler number 19"), std::string::npos);
}

TEST(StringsLeak, LeakReportAtExit)
{
	// The child leaves through exit, so that the report registered for process end runs. It counts
	// 12 bytes, 11 characters and a terminator, in 2 blocks: the null context and the string.
	EXPECT_EXIT(
	        {
		        disable_leak_check();
		        hpool_enable_leak_report();
		        hpool_strdup(nullptr, "leaked text");
		        exit(0);
	        },
	        ::testing::ExitedWithCode(0), "hpool report on 'null_context' \\(total +12 bytes in +2 blocks\\)");
}

} // namespace
