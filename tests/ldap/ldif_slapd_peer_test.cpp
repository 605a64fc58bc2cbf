// LDIF as OpenLDAP writes it, read by our reader: a directory of 42 entries
// with long and non-ASCII names is loaded into slapd and read back from
// ldapsearch's three LDIF forms (-L with its comments and version line, -LL
// with the version line, -LLL bare) and from slapcat, entry for entry and
// value for value. Extensible-match filters sent by our client find the
// entries ldapsearch finds with them.
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/ldap_client.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/temp_dir.h"
#include "ldap/client_env.h"
#include "ldap/slapd_peer.h"

namespace {

const std::string kBase = "dc=korvi,dc=test";
const std::string kFixture = "ou=fixture," + kBase;

// An entry as a DN and, per attribute name in lower case, its values sorted.
using attrs = std::map<std::string, std::vector<std::string>>;
using directory = std::map<std::string, attrs>;

std::string lower(std::string s)
{
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)tolower(c); });
	return s;
}

std::string b64(const std::string &in)
{
	static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string out;
	for (size_t i = 0; i < in.size(); i += 3) {
		uint32_t n = (uint8_t)in[i] << 16;
		if (i + 1 < in.size())
			n |= (uint8_t)in[i + 1] << 8;
		if (i + 2 < in.size())
			n |= (uint8_t)in[i + 2];
		out += tab[n >> 18 & 63];
		out += tab[n >> 12 & 63];
		out += i + 1 < in.size() ? tab[n >> 6 & 63] : '=';
		out += i + 2 < in.size() ? tab[n & 63] : '=';
	}
	return out;
}

// The fixture: ou=fixture and 41 people below it, a quarter with non-ASCII
// names, a quarter with names long enough that ldapsearch folds their dn
// lines and its "# <dn>" comments; values long, multiple and non-ASCII.
directory fixture()
{
	static const char *const intl[] = {
	        "J\xc3\xbcrgen M\xc3\xbcller", "\xc3\x85sa Str\xc3\xb6m",
	        "\xce\x95\xce\xbb\xce\xad\xce\xbd\xce\xb7 "
	        "\xce\xa0\xce\xb1\xcf\x80\xce\xb1\xce\xb4\xce\xbf\xcf\x80\xce\xbf\xcf\x8d\xce\xbb"
	        "\xce\xbf\xcf\x85",
	        "\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x8d"};
	directory d;
	d[kFixture] = {{"objectclass", {"organizationalUnit"}}, {"ou", {"fixture"}}, {"description", {"LDIF fixture"}}};
	for (int i = 0; i < 41; i++) {
		std::string n = std::to_string(i);
		std::string cn;
		if (i == 0)
			cn = "Alice Smith";
		else if (i % 4 == 1)
			cn = std::string(intl[(i / 4) % 4]) + " " + n;
		else if (i % 4 == 2)
			cn = "Person number " + n + " with a common name long enough to fold every line that holds it";
		else
			cn = "user " + n;
		attrs a = {{"objectclass", {"inetOrgPerson", "organizationalPerson", "person", "top"}},
		           {"cn", {cn}},
		           {"sn", {"Surname " + n}},
		           {"description", {"first of " + n, "second of " + n}}};
		if (i % 3 == 0)
			a["description"].push_back(std::string(150 + i, (char)('a' + i % 26)) + " end");
		if (i % 5 == 0)
			a["displayname"] = {"\xc3\x89tienne D\xc3\xa9j\xc3\xa0 vu " + n};
		for (auto &kv : a)
			std::sort(kv.second.begin(), kv.second.end());
		d["cn=" + cn + "," + kFixture] = a;
	}
	return d;
}

// The fixture as slapadd reads it: every DN and value in base64, so the
// file's own form takes no part in what is compared.
std::string fixture_ldif(const directory &d)
{
	std::string out;
	// the parent first
	std::vector<const directory::value_type *> order = {&*d.find(kFixture)};
	for (const auto &e : d)
		if (e.first != kFixture)
			order.push_back(&e);
	for (const auto *e : order) {
		out += "dn:: " + b64(e->first) + "\n";
		for (const auto &[name, values] : e->second)
			for (const auto &v : values)
				out += name + ":: " + b64(v) + "\n";
		out += "\n";
	}
	return out;
}

struct reader {
	void *mem = hpool_new(nullptr);
	struct vrx_context *vrx = vrx_init(mem, nullptr);
	std::string log;
	reader()
	{
		vrx_set_debug(
		        vrx,
		        [](void *p, int, const char *fmt, va_list ap) {
			        char *s = hpool_vasprintf(nullptr, fmt, ap);
			        *static_cast<std::string *>(p) += std::string(s != nullptr ? s : "") + "\n";
			        hpool_free(s);
		        },
		        &log);
	}
	~reader() { hpool_free(mem); }

	// Every record of the text under ou=fixture, with the attributes the
	// fixture has; *rest is what the reader left unread.
	directory read(const std::string &text, std::string *rest, const std::set<std::string> &names)
	{
		directory d;
		const char *s = text.c_str();
		struct vrx_ldif *l;
		while ((l = vrx_ldif_read_string(vrx, &s)) != nullptr) {
			std::string dn = vrx_dn_get_linearized(l->msg->dn);
			bool mine = dn.size() >= kFixture.size() &&
			            lower(dn.substr(dn.size() - kFixture.size())) == lower(kFixture);
			attrs a;
			for (uint32_t i = 0; i < l->msg->num_elements; i++) {
				const auto &el = l->msg->elements[i];
				if (names.count(lower(el.name)) == 0)
					continue;
				for (uint32_t j = 0; j < el.num_values; j++)
					a[lower(el.name)].emplace_back((const char *)el.values[j].data,
					                               el.values[j].length);
			}
			for (auto &kv : a)
				std::sort(kv.second.begin(), kv.second.end());
			if (mine)
				d[dn] = a;
			vrx_ldif_read_free(vrx, l);
		}
		*rest = s;
		return d;
	}
};

std::string diff(const directory &want, const directory &got)
{
	std::string out;
	for (const auto &[dn, a] : want) {
		auto it = got.find(dn);
		if (it == got.end())
			out += "missing: " + dn + "\n";
		else if (it->second != a)
			out += "values differ: " + dn + "\n";
	}
	for (const auto &[dn, a] : got)
		if (want.count(dn) == 0)
			out += "extra: " + dn + "\n";
	return out;
}

korvi::test::slapd_peer slapd;
std::unique_ptr<korvi::test::temp_dir> dir;

struct LdifSlapd : korvi::test::ldap_client_test {
	static void SetUpTestSuite()
	{
		dir = std::make_unique<korvi::test::temp_dir>("ldifslapd");
		ASSERT_TRUE(dir->ok());
		std::string path = dir->write("fixture.ldif", fixture_ldif(fixture()));
		ASSERT_TRUE(slapd.start("--ldif " + path));
		ASSERT_EQ(slapd.base, kBase);
	}
	static void TearDownTestSuite()
	{
		slapd.stop();
		dir.reset();
	}

	static std::string ldapsearch(const std::string &opts, const std::string &filter, const std::string &attrs = "")
	{
		return korvi::test::command_output("LDAPNOINIT=1 ldapsearch -x -o ldif_wrap=76 -H " + slapd.url() +
		                                   " " + opts + " '" + filter + "' " + attrs);
	}
};

TEST_F(LdifSlapd, OpenLdapOutputReadsBackAsLoaded)
{
	directory want = fixture();
	ASSERT_GE(want.size(), 40u);
	std::set<std::string> names;
	for (const auto &e : want)
		for (const auto &kv : e.second)
			names.insert(kv.first);

	// slapcat prints the whole database with operational attributes; its
	// configuration is the one slapd runs with
	std::string cmdline = korvi::test::command_output("tr '\\0' ' ' < /proc/" + slapd.pid + "/cmdline");
	size_t f = cmdline.find(" -f ");
	ASSERT_NE(f, std::string::npos) << cmdline;
	std::string conf = cmdline.substr(f + 4, cmdline.find(' ', f + 4) - f - 4);

	struct {
		const char *what;
		std::string text;
	} outputs[] = {
	        {"ldapsearch -L", ldapsearch("-L -b " + kFixture, "(objectClass=*)")},
	        {"ldapsearch -LL", ldapsearch("-LL -b " + kFixture, "(objectClass=*)")},
	        {"ldapsearch -LLL", ldapsearch("-LLL -b " + kFixture, "(objectClass=*)")},
	        {"slapcat", korvi::test::command_output("slapcat -f " + conf + " -b " + kBase + " 2>/dev/null")},
	};
	// the forms that matter here are there: a version line, a folded
	// comment, base64 and folded DNs
	EXPECT_EQ(outputs[0].text.rfind("version: 1\n\n#", 0), 0u) << outputs[0].text.substr(0, 200);
	EXPECT_NE(outputs[0].text.find(
	                  "# Person number 2 with a common name long enough to fold every line that hold\n s it"),
	          std::string::npos);
	EXPECT_EQ(outputs[1].text.rfind("version: 1\n\ndn: ", 0), 0u);
	EXPECT_NE(outputs[2].text.find("dn:: "), std::string::npos);

	for (const auto &o : outputs) {
		reader r;
		std::string rest;
		directory got = r.read(o.text, &rest, names);
		EXPECT_EQ(got.size(), want.size()) << o.what;
		EXPECT_EQ(diff(want, got).substr(0, 500), "") << o.what;
		EXPECT_EQ(rest.substr(0, 200), "") << o.what;
		EXPECT_EQ(r.log, "") << o.what;
	}
}

TEST_F(LdifSlapd, ExtensibleMatchesFindWhatLdapsearchFinds)
{
	ldap_connection *conn = connect(slapd.url());
	struct {
		const char *filter;
		size_t count;
	} cases[] = {
	        {"(:2.5.13.5:=Alice Smith)", 1},        {"(:dn:2.5.13.2:=fixture)", 42},
	        {"(:caseIgnoreMatch:=alice smith)", 1}, {"(cn:2.5.13.5:=Alice Smith)", 1},
	        {"(ou:dn:2.5.13.2:=people)", 12},       {"(:dn:2.5.13.5:=Fixture)", 0},
	};
	reader r;
	for (const auto &c : cases) {
		std::set<std::string> want;
		const std::string text = ldapsearch("-LLL -b " + kBase, c.filter, "1.1");
		const char *s = text.c_str();
		struct vrx_ldif *l;
		while ((l = vrx_ldif_read_string(r.vrx, &s)) != nullptr) {
			want.insert(vrx_dn_get_linearized(l->msg->dn));
			vrx_ldif_read_free(r.vrx, l);
		}
		EXPECT_EQ(want.size(), c.count) << c.filter;

		static const char *const attrs[] = {"1.1", nullptr};
		ldap_message **res = nullptr;
		NTSTATUS st = ildap_search(conn, kBase.c_str(), KORVI_LDAP_SEARCH_SCOPE_SUB, c.filter, attrs, false,
		                           nullptr, nullptr, &res);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << c.filter << ": " << nt_errstr(st);
		std::set<std::string> ours;
		for (int i = 0; res != nullptr && res[i] != nullptr; i++)
			if (res[i]->type == KORVI_LDAP_TAG_SearchResultEntry)
				ours.insert(res[i]->body.SearchResultEntry.dn);
		EXPECT_EQ(ours, want) << c.filter;
	}
	EXPECT_EQ(r.log, "");
}

} // namespace
