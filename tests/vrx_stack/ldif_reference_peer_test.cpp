// Our LDIF writer read by an independent parser (python3-ldap's LDIFParser):
// folding and base64 give back the exact value bytes.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "common/command.h"
#include "common/temp_dir.h"

namespace {

// Writes one LDIF record for each awkward value, gives the joined text to a Python script and
// compares the script's report with one built alongside in the same order. The report shows values
// in hex, so a newline or zero byte inside a value cannot break its lines.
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

TEST(LdifReference, ParserReadsOurFoldingAndBase64)
{
	void *mem = hpool_new(nullptr);
	struct vrx_context *vrx = vrx_init(mem, nullptr);
	ASSERT_NE(vrx, nullptr);
	const std::string values[] = {" leading space",
	                              ":colon",
	                              "new\nline",
	                              "\x80high",
	                              std::string("nul\0byte", 8),
	                              "<angle",
	                              "trailing space ",
	                              std::string(300, 'f'),
	                              std::string(150, 'x') + "\x01" + std::string(100, 'y')};
	std::string text, want;
	int i = 0;
	for (const auto &v : values) {
		struct vrx_message *m = vrx_msg_new(mem);
		std::string dn = "cn=v" + std::to_string(i++) + ",dc=korvi,dc=test";
		m->dn = vrx_dn_new(m, vrx, dn.c_str());
		// The length comes from the std::string, so the value with a zero byte inside is passed
		// whole, all 8 bytes of it.
		struct vrx_val val = {(uint8_t *)v.data(), (uint32_t)v.size()};
		ASSERT_EQ(vrx_msg_add_value(m, "description", &val, nullptr), VRX_SUCCESS);
		char *s = vrx_ldif_message_string(vrx, mem, VRX_CHANGETYPE_NONE, m);
		ASSERT_NE(s, nullptr);
		text += s;
		// Has to match the script's output byte for byte, one dn line and one description line for
		// each record.
		want += "dn " + dn + "\ndescription " + hex(v) + "\n";
	}
	korvi::test::temp_dir dir("vrxldif");
	ASSERT_TRUE(dir.ok());
	std::string path = dir.path() + "/ours.ldif";
	// The unnamed stream is closed at the end of this statement, so the file is complete before
	// the script reads it. Binary mode keeps the bytes as they are.
	std::ofstream(path, std::ios::binary) << text;
	EXPECT_EQ(korvi::test::python_output("tests/vrx_stack/ldif_reference.py", path), want);
	hpool_free(mem);
}

} // namespace
