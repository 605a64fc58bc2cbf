// Our DN parser against two independent ones: python3-ldap's str2dn and
// python3-ldap3's parse_dn. Where a reference and we both accept a text, the
// component names and value bytes must be equal; the known departures are
// pinned below.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>

#include "common/temp_dir.h"

namespace {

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

std::string ours(void *mem, struct vrx_context *vrx, const std::string &text)
{
	struct vrx_dn *dn = vrx_dn_new(mem, vrx, text.c_str());
	if (dn == nullptr || !vrx_dn_validate(dn))
		return "ERR";
	std::string r;
	for (int i = 0; i < vrx_dn_get_comp_num(dn); i++) {
		const struct vrx_val *v = vrx_dn_get_component_val(dn, (unsigned)i);
		if (i > 0)
			r += ";";
		r += std::string(vrx_dn_get_component_name(dn, (unsigned)i)) + "=" +
		     hex(std::string((const char *)v->data, v->length));
	}
	return r;
}

TEST(DnReference, NamesAndValuesEqualTheReferences)
{
	const std::vector<std::string> dns = {
	        // RFC 4514 section 4
	        "UID=jsmith,DC=example,DC=net",
	        "OU=Sales+CN=J.  Smith,DC=example,DC=net",
	        "CN=James \\\"Jim\\\" Smith\\, III,DC=example,DC=net",
	        "CN=Before\\0dAfter,DC=example,DC=net",
	        "1.3.6.1.4.1.1466.0=#04024869,DC=example,DC=com",
	        "CN=Lu\\C4\\8Di\\C4\\87",
	        // the parser's own cases
	        "cn=foo, ou=bar",
	        " cn =foo",
	        "cn= foo",
	        "c n=foo",
	        "cn=  foo  ,ou=x",
	        "cn=\\ foo\\ ",
	        "cn=a\\2Cb",
	        "cn=a\\,b",
	        "cn=a\\;b",
	        "cn=\"a,b\"",
	        "cn=\"a,b",
	        "cn=a+sn=b",
	        "2.5.4.3=x",
	        "1a=x",
	        "-a=x",
	        "cn=a,",
	        "cn=a,,",
	        "cn=a\\00b",
	        "cn=a\\00c",
	        "cn=\\#x",
	        "cn=a\\=b,dc=x",
	        "cn=\xc3\xa9t\xc3\xa9,dc=x",
	        "cn=a\\\\b",
	        "cn=a\\+b",
	        "cn=a\\<b\\>",
	        "cn-x=y",
	        "CN=Users,DC=example,DC=com",
	};
	// Texts a reference reads differently, and why.
	const std::map<std::string, std::string> departures = {
	        // "#" starts a hex-encoded BER value in RFC 4514; here it is
	        // kept as text, as the stored records have it.
	        {"1.3.6.1.4.1.1466.0=#04024869,DC=example,DC=com", "hex BER form"},
	};

	void *mem = hpool_new(nullptr);
	auto *vrx = (struct vrx_context *)hpool_named_const(mem, 8, "struct vrx_context");
	korvi::test::temp_dir dir("vrxdn");
	ASSERT_TRUE(dir.ok());
	{
		std::ofstream in(dir.file("dns"));
		for (const auto &d : dns)
			in << hex(d) << "\n";
	}
	const std::string cmd = "/usr/bin/python3 " KORVI_SOURCE_DIR "/tests/vrx/dn_reference.py " + dir.file("dns") +
	                        " " + dir.file("out");
	ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
	std::ifstream res(dir.file("out"));
	std::string line;
	size_t i = 0, compared = 0;
	while (std::getline(res, line)) {
		ASSERT_LT(i, dns.size());
		const std::string &text = dns[i++];
		SCOPED_TRACE(text);
		size_t tab = line.find('\t');
		ASSERT_NE(tab, std::string::npos);
		const std::string refs[2] = {line.substr(0, tab), line.substr(tab + 1)};
		const std::string mine = ours(mem, vrx, text);
		for (const auto &ref : refs) {
			if (mine == "ERR" || ref == "ERR" || ref == "MULTI")
				continue;
			if (departures.count(text) != 0) {
				EXPECT_NE(mine, ref) << "no longer a departure";
				continue;
			}
			EXPECT_EQ(mine, ref);
			compared++;
		}
	}
	EXPECT_EQ(i, dns.size());
	EXPECT_GT(compared, dns.size() / 2);
	hpool_free(mem);
}

} // namespace
