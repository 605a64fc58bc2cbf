/*
 * Checks the text helpers of the registry code: hive names, byte order marks, option lists,
 * case-changing appends and character set conversion. The parsers take the address of a cursor and
 * move it past what they matched, so most tests are tables of an input, its result and how far the
 * cursor went. Input that does not match must leave the cursor where it was. The conversion test
 * instead follows who owns the output buffer as it is made, grown, moved or freed. The tests share
 * no state; those that allocate from a pool make their own and free it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <korvi/registry.h>

#include "common/alloc_fail.h"
#include "common/hex.h"

namespace {

// A short name matches in either case and needs no separator after it, so "HKUSERS" is HKU with 3
// characters taken. In a long name only the "HKEY_" part ignores case: "hkey_LOCAL_MACHINE"
// matches, "HKEY_local_machine" does not.
TEST(RegHive, Names)
{
	const struct {
		const char *in;
		const struct hive_info *want;
		size_t advance;
	} rows[] = {
	        {"hklm", &HIVE_INFO_HKLM, 4},
	        {"HKLM\\SOFTWARE", &HIVE_INFO_HKLM, 4},
	        {"HKEY_LOCAL_MACHINE", &HIVE_INFO_HKLM, 18},
	        {"hkey_LOCAL_MACHINE", &HIVE_INFO_HKLM, 18},
	        {"HKEY_local_machine", nullptr, 0},
	        {"HKU", &HIVE_INFO_HKU, 3},
	        {"HKUSERS", &HIVE_INFO_HKU, 3},
	        {"HKEY_USERS", &HIVE_INFO_HKU, 10},
	        {"HK", nullptr, 0},
	        {"HKX", nullptr, 0},
	        {"H", nullptr, 0},
	        {"", nullptr, 0},
	        {"HKEY_CURRENT_CONFIG", &HIVE_INFO_HKCC, 19},
	        {"HKEY_CURRENT_USER\\x", &HIVE_INFO_HKCU, 17},
	        {"HKEY_CURR", nullptr, 0},
	        {"HKEY_", nullptr, 0},
	        {"hkcr", &HIVE_INFO_HKCR, 4},
	        {"HKDD", &HIVE_INFO_HKDD, 4},
	        {"HKPD", &HIVE_INFO_HKPD, 4},
	        {"HKPT", &HIVE_INFO_HKPT, 4},
	        {"hkpn", &HIVE_INFO_HKPN, 4},
	        {"HKEY_PERFORMANCE_NLSTEXT", &HIVE_INFO_HKPN, 24},
	        {"HKL", nullptr, 0},
	        {"KORVI_REGVAL\\HKLM", nullptr, 0},
	        {"INFO/version", nullptr, 0},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(hive_info(r.in), r.want) << r.in;
		const char *p = r.in;
		const struct hive_info *got = nullptr;
		EXPECT_EQ(srprs_hive(&p, &got), r.want != nullptr) << r.in;
		EXPECT_EQ((size_t)(p - r.in), r.advance) << r.in;
	}
	EXPECT_EQ(hive_info(nullptr), nullptr);
	int n = 0;
	// The table ends with a null pointer, and each stored length must agree with its string.
	for (const struct hive_info **h = HIVE_INFO; *h != nullptr; h++) {
		EXPECT_EQ(strlen((*h)->short_name), (*h)->short_name_len);
		EXPECT_EQ(strlen((*h)->long_name), (*h)->long_name_len);
		n++;
	}
	EXPECT_EQ(n, 9);
	EXPECT_EQ(HIVE_INFO_HKLM.handle, 0x80000002u);
	EXPECT_EQ(HIVE_INFO_HKPN.handle, 0x80000060u);
}

TEST(RegHive, ByteOrderMarks)
{
	// UTF-16LE's mark FF FE is also the start of UTF-32LE's FF FE 00 00, so the longer one has to
	// win: the first row advances 4, not 2. The UTF-32 marks have no ctype number and give -1.
	const struct {
		const char *bytes;
		const char *name;
		int ctype;
		size_t advance;
	} rows[] = {
	        {"\xFF\xFE\x00\x00\x41", "UTF-32LE", -1, 4},
	        {"\xFF\xFE\x41\x00", "UTF-16LE", 0, 2},
	        {"\xEF\xBB\xBF\x41", "UTF-8", 3, 3},
	        {"\xFE\xFF\x00\x41", "UTF-16BE", 4, 2},
	        {"\x00\x00\xFE\xFF", "UTF-32BE", -1, 4},
	        {"\xEF\xBB", nullptr, 0, 0},
	        {"abcd", nullptr, 0, 0},
	};
	for (const auto &r : rows) {
		const char *p = r.bytes;
		const char *name = nullptr;
		// A value no mark yields, which shows that a failed match leaves the outputs untouched.
		int ctype = 99;
		EXPECT_EQ(srprs_bom(&p, &name, &ctype), r.name != nullptr);
		EXPECT_EQ((size_t)(p - r.bytes), r.advance);
		if (r.name != nullptr) {
			EXPECT_STREQ(name, r.name);
			EXPECT_EQ(ctype, r.ctype);
		} else {
			EXPECT_EQ(name, nullptr);
			EXPECT_EQ(ctype, 99);
		}
	}
	// Two bytes and their terminator: the comparison stops at the NUL.
	const char two[] = "\xFE";
	const char *p = two;
	EXPECT_FALSE(srprs_bom(&p, nullptr, nullptr));
}

std::string bom_of(const char *name, int ctype, int *written)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	*written = write_bom(f, name, ctype);
	// Closing the stream settles buf and len, so they are read only after it; the buffer is then
	// the caller's to free.
	fclose(f);
	std::string out(buf, len);
	free(buf);
	return korvi::test::hex((const uint8_t *)out.data(), out.size());
}

// With no name the ctype picks the mark; a given name wins over it, so "utf-8" with ctype 0 still
// writes efbbbf. An unknown name or number writes nothing and returns 0.
TEST(RegHive, WriteBom)
{
	int n = 0;
	EXPECT_EQ(bom_of(nullptr, 4, &n), "feff");
	EXPECT_EQ(n, 2);
	EXPECT_EQ(bom_of("utf-8", 0, &n), "efbbbf");
	EXPECT_EQ(n, 3);
	EXPECT_EQ(bom_of("UTF-32LE", 0, &n), "fffe0000");
	EXPECT_EQ(bom_of(nullptr, 5, &n), "");
	EXPECT_EQ(n, 0);
	EXPECT_EQ(bom_of("latin1", 0, &n), "");
	EXPECT_EQ(n, 0);
}

TEST(RegHive, Options)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	// A run of commas after an option is skipped with it, so "a=1,,b" leaves "b". A bare "flag"
	// gives a null value, while "k= v" gives an empty one, as an unquoted value ends at the space.
	// On failure the cursor stays at the start, even after an opening quote.
	const struct {
		const char *in;
		bool ok;
		const char *name;
		const char *value;
		const char *rest;
	} rows[] = {
	        {"a=1,,b", true, "a", "1", "b"},
	        {"flag", true, "flag", nullptr, ""},
	        {"n=\"x, y\",next", true, "n", "x, y", "next"},
	        {"k= v", true, "k", "", " v"},
	        {"=1", false, nullptr, nullptr, "=1"},
	        {",x", false, nullptr, nullptr, ",x"},
	        {"a=\"open", false, nullptr, nullptr, "a=\"open"},
	};
	for (const auto &r : rows) {
		const char *p = r.in;
		// Starting from a non-null string proves that the null value of "flag" was written by the
		// call.
		char *name = (char *)"unset";
		char *value = (char *)"unset";
		EXPECT_EQ(srprs_option(&p, mem, &name, &value), r.ok) << r.in;
		EXPECT_STREQ(p, r.rest) << r.in;
		if (r.ok) {
			EXPECT_STREQ(name, r.name);
			if (r.value == nullptr) {
				EXPECT_EQ(value, nullptr);
			} else {
				EXPECT_STREQ(value, r.value);
			}
		}
	}
	hpool_free(mem);
	// Success here needs the whole value, so a run that answers true with a damaged one does not
	// count.
	korvi::test::run_alloc_failures([](HPOOL_CTX *m) {
		const char *p = "name=\"quoted value\",x";
		char *name = nullptr;
		char *value = nullptr;
		return srprs_option(&p, m, &name, &value) && strcmp(value, "quoted value") == 0;
	});
}

TEST(RegHive, CaseAppend)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	cbuf *b = cbuf_new(mem);
	// A length of (size_t)-1 takes the whole string; the last call takes 5 bytes, so " case" is
	// left out. The result is the number of bytes appended.
	EXPECT_EQ(cbuf_puts_case(b, "keep ", (size_t)-1, FMT_CASE_KEEP), 5);
	EXPECT_EQ(cbuf_puts_case(b, "upPer ", (size_t)-1, FMT_CASE_UPPER), 6);
	EXPECT_EQ(cbuf_puts_case(b, "LoWeR ", (size_t)-1, FMT_CASE_LOWER), 6);
	EXPECT_EQ(cbuf_puts_case(b, "tITLE case", 5, FMT_CASE_TITLE), 5);
	EXPECT_STREQ(cbuf_gets(b, 0), "keep UPPER lower Title");
	hpool_free(mem);
}

TEST(RegHive, Conversion)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	iconv_t cd = (iconv_t)-1;
	ASSERT_TRUE(set_iconv(&cd, "UTF-16LE", "UTF-8"));
	char *out = nullptr;
	// The result counts 4 bytes for two characters; the two zero bytes that end the string follow
	// and are not counted.
	EXPECT_EQ(iconvert_hpool(mem, cd, "ab", 2, &out), 4);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(memcmp(out, "a\0b\0\0\0", 6), 0);

	// A caller buffer too small for the result grows.
	char *small = (char *)hpool_size(mem, 3);
	const char *text = "a longer text than three bytes";
	int n = iconvert_hpool(mem, cd, text, strlen(text), &small);
	EXPECT_EQ(n, (int)(2 * strlen(text)));

	// A bad sequence frees the buffer and clears the caller's pointer.
	char *buf = (char *)hpool_size(mem, 64);
	size_t before = hpool_total_blocks(mem);
	EXPECT_EQ(iconvert_hpool(mem, cd, "a\xff", 2, &buf), -1);
	EXPECT_EQ(buf, nullptr);
	// One block fewer means the buffer itself was freed, not just the pointer cleared.
	EXPECT_EQ(hpool_total_blocks(mem), before - 1);
	EXPECT_EQ(iconvert_hpool(mem, (iconv_t)-1, "a", 1, &buf), -1);

	// The source taken from the destination itself, which grows (and moves)
	// under it, or is written over by the result.
	for (size_t at : {0, 5}) {
		SCOPED_TRACE(at);
		char *own = hpool_strdup(mem, "0123456789");
		const size_t len = strlen(own + at);
		// Copied before the call, since own may be moved or overwritten by it.
		std::string want(own + at);
		n = iconvert_hpool(mem, cd, own + at, len, &own);
		ASSERT_EQ(n, (int)(2 * len));
		// In UTF-16LE an ASCII character has its code in the low byte, which comes first, at
		// offset 2 * i.
		for (size_t i = 0; i < len; i++)
			EXPECT_EQ(own[2 * i], want[i]) << i;
	}

	EXPECT_FALSE(set_iconv(&cd, "NO-SUCH-SET", "UTF-8"));
	EXPECT_NE(cd, (iconv_t)-1); // the old converter stays
	// A null target set closes the converter and puts the handle back to (iconv_t)-1.
	ASSERT_TRUE(set_iconv(&cd, nullptr, "UTF-8"));
	EXPECT_EQ(cd, (iconv_t)-1);
	EXPECT_STREQ(get_charset("other"), "other");
	EXPECT_NE(get_charset("unix"), nullptr);
	hpool_free(mem);
}

} // namespace
