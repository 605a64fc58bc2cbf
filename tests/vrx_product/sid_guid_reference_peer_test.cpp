// SID and GUID forms of the product syntaxes against independent ones:
// impacket's ldaptypes.LDAP_SID and Python's uuid.UUID.bytes_le, both ways.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>
#include <korvi/vrx_product.h>

#include "common/temp_dir.h"

namespace {

// Sends fixed and random SIDs and GUIDs through both a Python script and the handlers of two vrx
// syntaxes, and expects equal results in both directions. The test writes one "kind argument" line
// for each item, runs the script on that file, then reads the answers line by line. Answer n
// belongs to item n, so the script has to keep the order. Binary values travel as lower-case hex,
// which keeps each on one line.
std::string hex(const std::string &s)
{
	std::string r;
	char b[3];
	for (unsigned char c : s) {
		snprintf(b, sizeof(b), "%02x", c);
		r += b;
	}
	return r;
}

// Takes two digits at a time, so "0105" gives the bytes 01 and 05. An odd last digit is dropped,
// and strtoul turns a pair that is not hex into 0.
std::string unhex(const std::string &h)
{
	std::string r;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		r += (char)strtoul(h.substr(i, 2).c_str(), nullptr, 16);
	return r;
}

struct item {
	std::string kind, arg;
};

TEST(SidGuidReference, FormsEqualTheReferences)
{
	std::vector<item> items;
	for (const char *s :
	     {"S-1-5-32-544", "S-1-5-18", "S-1-5", "S-1-1-0", "S-1-5-21-3623811015-3361044348-30300820-1013",
	      "S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12", "S-1-5-21-4294967295", "S-1-16-12288"})
		items.push_back({"sid", s});
	// The seed is fixed and mt19937 is specified exactly by the standard, so a failing item comes
	// back on the next run.
	std::mt19937 rng(20261228);
	for (int n = 0; n < 40; n++) {
		// A binary SID: revision 1, a count, a 48-bit big-endian authority
		// and the sub-authorities. The reference reads only the authority's
		// last byte, so the others stay 0 (real authorities are small).
		int count = (int)(rng() % 16);
		// The count byte has to agree with the bytes added below: a count of 3 gives 8 + 3 * 4 =
		// 20 bytes, and 0 leaves the 8-byte head alone.
		std::string b = {1, (char)count, 0, 0, 0, 0, 0, (char)rng()};
		for (int k = 0; k < count * 4; k++)
			b += (char)rng();
		items.push_back({"sidbin", hex(b)});
		std::string g;
		for (int k = 0; k < 16; k++)
			g += (char)rng();
		items.push_back({"guidbin", hex(g)});
	}
	for (const char *g : {"01234567-89ab-cdef-0123-456789abcdef", "00000000-0000-0000-0000-000000000000",
	                      "ffffffff-ffff-ffff-ffff-ffffffffffff", "BF967ABA-0DE6-11D0-A285-00AA003049E2"})
		items.push_back({"guid", g});

	korvi::test::temp_dir dir("vrxsidguid");
	ASSERT_TRUE(dir.ok());
	{
		// The block closes the stream, and so flushes it, before the script opens the file.
		std::ofstream in(dir.file("in"));
		for (const auto &i : items)
			in << i.kind << " " << i.arg << "\n";
	}
	const std::string cmd = "/usr/bin/python3 " KORVI_SOURCE_DIR "/tests/vrx_product/sid_guid_reference.py " +
	                        dir.file("in") + " " + dir.file("out");
	ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

	void *mem = hpool_new(nullptr);
	struct vrx_context *vrx = vrx_init(mem, nullptr);
	ASSERT_EQ(vrx_register_korvi_handlers(vrx), VRX_SUCCESS);
	const struct vrx_schema_syntax *sid = vrx_korvi_syntax_by_name(vrx, "VRX_SYNTAX_KORVI_SID");
	const struct vrx_schema_syntax *guid = vrx_korvi_syntax_by_name(vrx, "VRX_SYNTAX_KORVI_GUID");
	// Copies the result by length, so zero bytes in a binary form survive. A failed handler gives
	// "ERR", which cannot equal a reference, as a reference of "ERR" ends the test first.
	auto run = [&](vrx_attr_handler_t fn, const std::string &in) {
		struct vrx_val v = {(uint8_t *)in.data(), (uint32_t)in.size()}, out = {nullptr, 0};
		return fn(vrx, mem, &v, &out) == 0 ? std::string((const char *)out.data, out.length)
		                                   : std::string("ERR");
	};
	std::ifstream res(dir.file("out"));
	std::string ref;
	size_t i = 0, compared = 0;
	while (std::getline(res, ref)) {
		// Surplus output lines stop here, before items is indexed past its end.
		ASSERT_LT(i, items.size());
		const item &it = items[i++];
		SCOPED_TRACE(it.kind + " " + it.arg);
		ASSERT_NE(ref, "ERR");
		if (it.kind == "sid") {
			EXPECT_EQ(hex(run(sid->ldif_read_fn, it.arg)), ref);
			EXPECT_EQ(run(sid->ldif_write_fn, unhex(ref)), it.arg);
		} else if (it.kind == "sidbin") {
			EXPECT_EQ(run(sid->ldif_write_fn, unhex(it.arg)), ref);
			EXPECT_EQ(hex(run(sid->canonicalise_fn, ref)), it.arg);
		} else if (it.kind == "guid") {
			// Compared as bytes only, not written back as text, since one of the fixed GUIDs is in
			// upper case.
			EXPECT_EQ(hex(run(guid->ldif_read_fn, it.arg)), ref);
			EXPECT_EQ(hex(run(guid->canonicalise_fn, "{" + it.arg + "}")), ref);
		} else {
			EXPECT_EQ(run(guid->ldif_write_fn, unhex(it.arg)), ref);
			EXPECT_EQ(hex(run(guid->canonicalise_fn, ref)), it.arg);
		}
		compared++;
	}
	// Catches a script that printed too few lines, where the loop would just end early and pass.
	EXPECT_EQ(compared, items.size());
	hpool_free(mem);
}

} // namespace
