// Filter matching against an independent directory server: the same 500
// posixAccount entries in slapd and in kvf databases (indexed and not);
// random filters, and our printed form of each, must find equal DN sets.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>
#include "common/tmp_path.h"
#include "common/peers_dir.h"

namespace {

// Returns everything cmd prints to standard output. A popen that fails gives an empty string and
// no test failure by itself. A command that ends with a non-zero status is reported with its text,
// but the caller still gets its output and goes on.
std::string run(const std::string &cmd)
{
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	if (p == nullptr)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	// pclose waits for the child, so it comes after the pipe has been read to its end; a child
	// blocked on a full pipe would otherwise not finish.
	EXPECT_EQ(pclose(p), 0) << cmd;
	return out;
}

// Folds ASCII letters. Both servers' DNs and the loaded entries' DNs pass through this before they
// are compared, so a difference in letter case alone does not count.
std::string lower(std::string s)
{
	// tolower is undefined for negative values, hence the cast to unsigned char for bytes above
	// 127.
	for (auto &c : s)
		c = (char)tolower((unsigned char)c);
	return s;
}

// The attributes are a list of pairs and not a map because a name may repeat: objectClass occurs
// twice, and some users have two cn values.
struct entry {
	std::string dn;
	std::vector<std::pair<std::string, std::string>> attrs;
};

std::string peer_dir()
{
	return korvi::test::peer_script(KORVI_SOURCE_DIR, "slapd", "");
}

// Used as a command prefix: "start" and "stop" are appended straight to it with no separator added
// here.
const std::string peer = peer_dir();

// Each test gets a fresh fixture, so it runs its own slapd, builds both databases again and starts
// the filter generator from the same seed.
class VrxSlapd : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl_buf = korvi::test::tmp_template("vrxslapd");
		char *tmpl = tmpl_buf.data();
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		// Must come first: the LDIF file, both databases and value_of() all read the entries made
		// here.
		make_entries();
		// The fixture is written by our LDIF writer: slapd loading it is
		// part of the check.
		{
			void *tmp = hpool_new(nullptr);
			struct vrx_context *w = vrx_init(tmp, nullptr);
			ASSERT_NE(w, nullptr);
			// The stream lives in this block so that it is flushed and closed before slapd is
			// started on the file.
			std::ofstream ldif(dir + "/fixture.ldif");
			for (const auto &e : entries) {
				struct vrx_message *m = vrx_msg_new(tmp);
				m->dn = vrx_dn_new(m, w, e.dn.c_str());
				for (const auto &a : e.attrs)
					vrx_msg_add_string(m, a.first.c_str(), a.second.c_str());
				char *text = vrx_ldif_message_string(w, tmp, VRX_CHANGETYPE_NONE, m);
				ASSERT_NE(text, nullptr);
				ldif << text;
			}
			hpool_free(tmp);
		}
		std::string line = run(peer + "start --lifetime 300 --ldif " + dir + "/fixture.ldif 2>/dev/null");
		std::istringstream in(line);
		std::string tok;
		while (in >> tok) {
			// rfind with position 0 is a prefix test, and substr drops the 5 characters of the
			// prefix: "PORT=3890" leaves "3890".
			if (tok.rfind("PORT=", 0) == 0)
				port = tok.substr(5);
			if (tok.rfind("PID=", 0) == 0)
				pid = tok.substr(4);
		}
		ASSERT_FALSE(port.empty()) << "slapd peer did not start: " << line;

		setenv("VRX_MODULES_PATH", VRX_MODULE_DIR, 1);
		mem_ctx = hpool_new(nullptr);
		// dbs[0] becomes the plain database and dbs[1] the indexed one; their entries are the
		// same.
		for (int indexed = 0; indexed < 2; indexed++) {
			struct vrx_context *v = vrx_init(mem_ctx, nullptr);
			ASSERT_NE(v, nullptr);
			std::string path = dir + (indexed ? "/idx.kvf" : "/plain.kvf");
			ASSERT_EQ(vrx_connect(v, path.c_str(), VRX_FLG_NOSYNC, nullptr), VRX_SUCCESS);
			// The syntaxes are stored before any entry. They make the two number attributes
			// compare as integers and the names as directory strings, which the comparison with
			// slapd depends on.
			add(v, "@ATTRIBUTES",
			    {{"uid", VRX_SYNTAX_DIRECTORY_STRING},
			     {"cn", VRX_SYNTAX_DIRECTORY_STRING},
			     {"sn", VRX_SYNTAX_DIRECTORY_STRING},
			     {"mail", VRX_SYNTAX_DIRECTORY_STRING},
			     {"o", VRX_SYNTAX_DIRECTORY_STRING},
			     {"uidNumber", VRX_SYNTAX_INTEGER},
			     {"gidNumber", VRX_SYNTAX_INTEGER}});
			// sn and gidNumber are searched by the generator but not indexed, so one filter can
			// mix indexed and unindexed parts.
			if (indexed)
				add(v, "@INDEXLIST",
				    {{"@IDXATTR", "uid"},
				     {"@IDXATTR", "mail"},
				     {"@IDXATTR", "uidNumber"},
				     {"@IDXATTR", "cn"}});
			// One transaction covers all 502 adds, so there is one commit per database.
			ASSERT_EQ(vrx_transaction_start(v), VRX_SUCCESS);
			for (const auto &e : entries)
				add(v, e.dn, e.attrs);
			ASSERT_EQ(vrx_transaction_commit(v), VRX_SUCCESS);
			dbs.push_back(v);
		}
	}
	void TearDown() override
	{
		// googletest calls TearDown even when SetUp stopped early, so there may be no peer to
		// stop.
		if (!pid.empty())
			run(peer + "stop " + pid);
		// The databases go with the pool that holds them, before their files are removed.
		hpool_free(mem_ctx);
		run("rm -rf '" + dir + "'");
	}
	void add(struct vrx_context *v, const std::string &dn,
	         const std::vector<std::pair<std::string, std::string>> &attrs)
	{
		struct vrx_message *m = vrx_msg_new(mem_ctx);
		m->dn = vrx_dn_new(m, v, dn.c_str());
		for (const auto &a : attrs)
			vrx_msg_add_string(m, a.first.c_str(), a.second.c_str());
		// A fatal assertion leaves only this helper, not its caller; m then stays in mem_ctx until
		// TearDown.
		ASSERT_EQ(vrx_add(v, m), VRX_SUCCESS) << dn << ": " << (vrx_errstring(v) ?: "");
		hpool_free(m);
	}
	// Order matters: parents come before children for loading, and value_of() counts on the two
	// containers at index 0 and 1 with the 500 users after them.
	void make_entries()
	{
		// This local generator hides the member of the same name. Its fixed seed keeps the data
		// the same in each run, whatever the filters draw; an added or removed draw changes all
		// data after it.
		std::mt19937 rng(4514);
		// "Smith" and "smith" differ only in case, and "Van  Dyke" has two blanks, so matching
		// must treat case and repeated blanks as slapd does.
		const char *surnames[] = {"Smith", "smith", "Brown", "Ng", "O Neil", "Van  Dyke", "Lee"};
		entries.push_back({"dc=korvi,dc=test",
		                   {{"objectClass", "dcObject"},
		                    {"objectClass", "organization"},
		                    {"dc", "korvi"},
		                    {"o", "korvi"}}});
		entries.push_back(
		        {"ou=people,dc=korvi,dc=test", {{"objectClass", "organizationalUnit"}, {"ou", "people"}}});
		for (int i = 0; i < 500; i++) {
			char uid[16];
			snprintf(uid, sizeof(uid), "user%03d", i);
			entry e;
			e.dn = std::string("uid=") + uid + ",ou=people,dc=korvi,dc=test";
			std::string sn = surnames[rng() % 7];
			e.attrs = {{"objectClass", "inetOrgPerson"},
			           {"objectClass", "posixAccount"},
			           {"uid", uid},
			           {"cn", (rng() % 2 ? "User " : "user ") + std::to_string(i)},
			           {"sn", sn},
			           {"uidNumber", std::to_string(1000 + rng() % 4096)},
			           {"gidNumber", std::to_string(rng() % 8)},
			           {"homeDirectory", std::string("/home/") + uid}};
			// About a third of the users have no mail, which gives presence and negated filters
			// something to tell apart.
			if (rng() % 3 != 0)
				e.attrs.push_back(
				        {"mail", std::string(uid) + (rng() % 2 ? "@korvi.test" : "@Example.org")});
			// A second cn makes filters meet an attribute with several values, of which one match
			// is enough.
			if (rng() % 5 == 0)
				e.attrs.push_back({"cn", "Alias " + std::to_string(rng() % 50)});
			entries.push_back(e);
		}
	}

	// Draws up to 20 users until one has attr and returns its first value, so an "Alias" cn is not
	// drawn. An attribute no drawn user has gives "none", which still makes a valid filter.
	std::string value_of(const char *attr)
	{
		for (int tries = 0; tries < 20; tries++) {
			const entry &e = entries[2 + rng() % 500];
			for (const auto &a : e.attrs)
				if (a.first == attr)
					return a.second;
		}
		return "none";
	}
	std::string leaf()
	{
		static const char *eq_attrs[] = {"uid", "cn", "sn", "mail", "gidNumber", "uidNumber", "objectClass"};
		// homeDirectory has no substring rule in slapd (undefined there).
		static const char *sub_attrs[] = {"uid", "cn", "sn", "mail"};
		static const char *pres_attrs[] = {"mail", "sn", "description", "cn", "o"};
		switch (rng() % 6) {
		case 0: {
			const char *a = eq_attrs[rng() % 7];
			std::string v = value_of(a);
			// Upper case in half of the cases checks that equality ignores case; objectClass
			// values are left as they are.
			if (rng() % 2 && strcmp(a, "objectClass") != 0)
				for (auto &c : v)
					c = (char)toupper((unsigned char)c);
			return "(" + std::string(a) + "=" + v + ")";
		}
		case 1: {
			// Chunks do not begin or end with a blank: we trim them as the
			// value's canonical form is trimmed, slapd keeps them.
			const char *a = sub_attrs[rng() % 4];
			std::string v = value_of(a);
			// The start is clamped because substr throws when it lies past the end. The result may
			// be empty: two characters from position 3 of "Van  Dyke" are both blanks and get
			// trimmed away.
			auto chunk = [&](size_t from, size_t len) {
				std::string c = v.substr(std::min(from, v.size()), len);
				while (!c.empty() && c.front() == ' ')
					c.erase(0, 1);
				while (!c.empty() && c.back() == ' ')
					c.pop_back();
				return c;
			};
			std::string pat;
			if (rng() % 3 == 0)
				pat += chunk(0, 1 + rng() % 3);
			pat += "*";
			// An empty middle piece is skipped, as it would put two stars side by side. For the
			// seven characters of "user042" the start lies between 1 and 4.
			if (rng() % 2 && v.size() > 4) {
				std::string c = chunk(1 + rng() % (v.size() - 3), 1 + rng() % 2);
				if (!c.empty())
					pat += c + "*";
			}
			// Takes the last one or two characters: for "user042" the start is 6 or 5, and the
			// length of 2 is cut at the end.
			if (rng() % 2 && v.size() > 2)
				pat += chunk(v.size() - 1 - rng() % 2, 2);
			// A lone star would be a presence filter, which is case 2, so one piece is forced in:
			// "user042" gives "*u*".
			if (pat == "*")
				pat = "*" + chunk(0, 1) + "*";
			return "(" + std::string(a) + "=" + pat + ")";
		}
		case 2:
			return "(" + std::string(pres_attrs[rng() % 5]) + "=*)";
		case 3:
			// Bounds run from 1000 to 5199 while the values end at 5095, so some bounds select
			// every user or none.
			return "(uidNumber" + std::string(rng() % 2 ? ">=" : "<=") +
			       std::to_string(1000 + rng() % 4200) + ")";
		case 4:
			return "(gidNumber" + std::string(rng() % 2 ? ">=" : "<=") + std::to_string(rng() % 9) + ")";
		// An extensible match with one of two rule OIDs and an operand from 1 to 255.
		default:
			return "(uidNumber:1.2.840.113556.1.4." + std::string(rng() % 2 ? "803" : "804") +
			       ":=" + std::to_string(1 + rng() % 255) + ")";
		}
	}
	// The test starts at depth 1 and depth 4 forces a leaf, so at most three operators are nested
	// above one.
	std::string filter(int depth)
	{
		if (depth >= 4 || rng() % 3 == 0)
			return leaf();
		switch (rng() % 3) {
		case 0:
			return "(!" + filter(depth + 1) + ")";
		default: {
			std::string f = rng() % 2 ? "(&" : "(|";
			// One operand is allowed, so forms such as "(&(mail=*))" are tried too.
			int n = 1 + (int)(rng() % 3);
			for (int i = 0; i < n; i++)
				f += filter(depth + 1);
			return f + ")";
		}
		}
	}
	// The filter reaches the shell between single quotes and so must not contain one; no fixture
	// value does. Asking for attribute 1.1 returns DNs only, and folding is switched off because
	// the loop reads each DN from a single line.
	std::set<std::string> slapd(const std::string &f)
	{
		std::string out =
		        run("LDAPNOINIT=1 ldapsearch -x -LLL -o ldif-wrap=no -H ldap://127.0.0.1:" + port +
		            "/ -D cn=admin,dc=korvi,dc=test -w secret123 -b dc=korvi,dc=test '" + f + "' 1.1");
		std::set<std::string> dns;
		std::istringstream in(out);
		std::string line;
		while (std::getline(in, line))
			if (line.rfind("dn: ", 0) == 0)
				dns.insert(lower(line.substr(4)));
		return dns;
	}
	std::set<std::string> ours(struct vrx_context *v, const std::string &f)
	{
		struct vrx_result *res = nullptr;
		struct vrx_dn *base = vrx_dn_new(mem_ctx, v, "dc=korvi,dc=test");
		// The filter parameter is a format string, so f is passed through "%s" and a percent sign
		// in it stays literal. After a failed search the loop below copes with a null result.
		EXPECT_EQ(vrx_search(v, mem_ctx, &res, base, VRX_SCOPE_SUBTREE, nullptr, "%s", f.c_str()), VRX_SUCCESS)
		        << f << ": " << (vrx_errstring(v) ?: "");
		std::set<std::string> dns;
		for (unsigned i = 0; res != nullptr && i < res->count; i++)
			dns.insert(lower(vrx_dn_get_linearized(res->msgs[i]->dn)));
		hpool_free(res);
		hpool_free(base);
		return dns;
	}

	std::string dir, port, pid;
	std::vector<entry> entries;
	std::mt19937 rng{803};
	void *mem_ctx = nullptr;
	std::vector<struct vrx_context *> dbs;
};

TEST_F(VrxSlapd, RandomFiltersFindEqualSets)
{
	size_t nonempty = 0;
	for (int i = 0; i < 120; i++) {
		std::string f = filter(1);
		struct vrx_parse_tree *tree = vrx_parse_tree(mem_ctx, f.c_str());
		ASSERT_NE(tree, nullptr) << f;
		char *printed = vrx_filter_from_tree(mem_ctx, tree);
		ASSERT_NE(printed, nullptr) << f;
		// slapd's answer to the original text is the reference. The printed form may differ in
		// text but must select the same entries in slapd and in both databases.
		std::set<std::string> want = slapd(f);
		nonempty += want.empty() ? 0 : 1;
		EXPECT_EQ(slapd(printed), want) << f << " printed as " << printed;
		for (auto *v : dbs) {
			EXPECT_EQ(ours(v, f), want) << f;
			EXPECT_EQ(ours(v, printed), want) << printed;
		}
	}
	// The generator must produce filters that select something.
	EXPECT_GT(nonempty, 50u);
}

// ldapsearch output, folded at its default width or not, reads back into
// the entries that were loaded.
TEST_F(VrxSlapd, WeReadLdapsearchOutput)
{
	for (const char *wrap : {"", "-o ldif-wrap=no"}) {
		std::string out =
		        run("LDAPNOINIT=1 ldapsearch -x -LLL " + std::string(wrap) + " -H ldap://127.0.0.1:" + port +
		            "/ -D cn=admin,dc=korvi,dc=test -w secret123 -b dc=korvi,dc=test");
		// The database only serves as the context for parsing; nothing is stored in it.
		struct vrx_context *v = dbs[0];
		const char *s = out.c_str();
		size_t n = 0;
		// Each call moves s past one record, and a null result ends the loop. The count after the
		// loop shows whether the reader stopped early.
		while (struct vrx_ldif *l = vrx_ldif_read_string(v, &s)) {
			std::string dn = lower(vrx_dn_get_linearized(l->msg->dn));
			const entry *e = nullptr;
			for (const auto &x : entries)
				if (lower(x.dn) == dn)
					e = &x;
			ASSERT_NE(e, nullptr) << dn;
			// An equal number of values, together with each loaded value being found below, rules
			// out both lost and extra values. Their order is not compared.
			size_t values = 0;
			for (uint32_t i = 0; i < l->msg->num_elements; i++)
				values += l->msg->elements[i].num_values;
			EXPECT_EQ(values, e->attrs.size()) << dn;
			for (const auto &a : e->attrs) {
				const struct vrx_message_element *el = vrx_msg_find_element(l->msg, a.first.c_str());
				ASSERT_NE(el, nullptr) << dn << " " << a.first;
				// Values are compared by length and bytes, so no terminating zero is assumed.
				bool found = false;
				for (uint32_t i = 0; i < el->num_values; i++)
					found |= std::string((const char *)el->values[i].data, el->values[i].length) ==
					         a.second;
				EXPECT_TRUE(found) << dn << " " << a.first << ": " << a.second;
			}
			vrx_ldif_read_free(v, l);
			n++;
		}
		EXPECT_EQ(n, entries.size()) << wrap;
	}
}

} // namespace
