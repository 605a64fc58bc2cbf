// User shares: the prefix lists cannot be escaped, definition files are
// checked before they are read.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <korvi/param.h>

#include "common/temp_dir.h"
#include "param/usershare_internal.h"

namespace {

// Accepts any ACL text and hands back an empty pool, made under ctx, as a descriptor that is not
// null.
bool fake_parse_acl(HPOOL_CTX *ctx, const char *, void **psd)
{
	*psd = hpool_new(ctx);
	return true;
}
bool fake_set(const char *, void *)
{
	return true;
}
bool fake_delete(const char *)
{
	return true;
}
const korvi::param::usershare_security_ops fake_ops = {fake_parse_acl, fake_set, fake_delete};

// Feeds a five-line version 2 definition with the given path to the parser and returns its result
// code. Success also requires the comment to lose its quotes and blanks and guest access to be on.
int parse(const std::string &path, const char *name = "share")
{
	std::string l2 = "path=" + path;
	// The casts drop const from string literals, so this relies on the parser leaving the lines
	// unwritten.
	char *lines[] = {(char *)"#VERSION 2", (char *)l2.c_str(), (char *)"comment= \"hi\" ",
	                 (char *)"usershare_acl=S-1-1-0:F", (char *)"guest_ok=y"};
	// A zeroed stat with uid 0 presents the definition as owned by root.
	struct stat st = {};
	st.st_uid = 0;
	HPOOL_CTX *mem = hpool_new(nullptr);
	char *p = nullptr, *c = nullptr, *n = nullptr;
	void *sd = nullptr;
	bool guest = false;
	int r = parse_usershare_file(mem, &st, name, -1, lines, 5, &p, &c, &n, &sd, &guest);
	if (r == 0) {
		EXPECT_STREQ(c, "hi");
		EXPECT_TRUE(guest);
	}
	// The parsed strings live in this pool, which is why they are checked above and only the code
	// leaves the function.
	hpool_free(mem);
	return r;
}

} // namespace

TEST(ParamUsershare, PrefixListsCannotBeEscaped)
{
	korvi::test::temp_dir dir("ushare");
	// "allowed2" starts with the same characters as "allowed", so a comparison of bare text
	// without regard to path components would let it in.
	std::string allowed = dir.file("allowed"), sibling = dir.file("allowed2"), outside = dir.file("outside");
	mkdir(allowed.c_str(), 0755);
	mkdir((allowed + "/sub").c_str(), 0755);
	mkdir(sibling.c_str(), 0755);
	mkdir(outside.c_str(), 0755);
	// The link lies inside the allowed directory but leads out of it, so its name alone would
	// pass.
	symlink(outside.c_str(), (allowed + "/link").c_str());
	korvi::test::temp_dir conf_dir("ushare-conf");
	// The denied directory sits below the allowed one, so deny has to win over allow. It is named
	// here before it is created.
	std::string conf =
	        conf_dir.write("smb.conf", "[global]\n usershare prefix allow list = " + allowed +
	                                           "\n usershare prefix deny list = " + allowed + "/sub/deny\n");
	ASSERT_TRUE(lp_load_global(conf.c_str()));
	korvi::param::set_usershare_security_ops(&fake_ops);

	EXPECT_EQ(parse(allowed), USERSHARE_OK);
	EXPECT_EQ(parse(allowed + "/sub"), USERSHARE_OK);
	// The text begins with the allowed prefix, yet the path resolves to a place outside; the
	// decision must rest on the resolved path.
	EXPECT_EQ(parse(allowed + "/../outside"), USERSHARE_PATH_NOT_ALLOWED);
	EXPECT_EQ(parse(allowed + "/link"), USERSHARE_PATH_NOT_ALLOWED);
	EXPECT_EQ(parse(sibling), USERSHARE_PATH_NOT_ALLOWED);
	EXPECT_EQ(parse("relative/path"), USERSHARE_PATH_NOT_ABSOLUTE);
	mkdir((allowed + "/sub/deny").c_str(), 0755);
	// "deny2" shares its first letters with the denied directory but is a different one, and must
	// stay allowed.
	mkdir((allowed + "/sub/deny2").c_str(), 0755);
	EXPECT_EQ(parse(allowed + "/sub/deny"), USERSHARE_PATH_IS_DENIED);
	EXPECT_EQ(parse(allowed + "/sub/deny/../deny"), USERSHARE_PATH_IS_DENIED);
	EXPECT_EQ(parse(allowed + "/sub/deny2"), USERSHARE_OK);
	// The prefix is allowed here, so the refusal comes from the directory not existing.
	EXPECT_EQ(parse(allowed + "/missing"), USERSHARE_PATH_NOT_DIRECTORY);
	// Without the security calls, the very path accepted at the start ends in an ACL error.
	korvi::param::set_usershare_security_ops(nullptr);
	EXPECT_EQ(parse(allowed), USERSHARE_ACL_ERR);
}

// The share name output is always this file's: the given name when no
// "sharename=" line spells it, whatever the caller's variable held.
TEST(ParamUsershare, ShareNameOutputIsAlwaysSet)
{
	korvi::test::temp_dir dir("ushare-name");
	std::string shared = dir.file("shared");
	mkdir(shared.c_str(), 0755);
	std::string conf = dir.write("smb.conf", "[global]\n");
	ASSERT_TRUE(lp_load_global(conf.c_str()));
	korvi::param::set_usershare_security_ops(&fake_ops);
	std::string l2 = "path=" + shared;
	// The number of lines passed decides how much of this is seen: the "sharename=" line is
	// reached only with six.
	char *lines[] = {(char *)"#VERSION 2", (char *)l2.c_str(),
	                 (char *)"comment=c",  (char *)"usershare_acl=S-1-1-0:F",
	                 (char *)"guest_ok=n", (char *)"sharename=MyShare"};
	// The version 1 case stops after four lines, before "guest_ok". The last case must return
	// "MyShare" with its capitals, not the "myshare" given as argument.
	struct {
		const char *first;
		int numlines;
		const char *want;
	} cases[] = {{"#VERSION 2", 5, "myshare"}, {"#VERSION 1", 4, "myshare"}, {"#VERSION 2", 6, "MyShare"}};
	for (const auto &tc : cases) {
		lines[0] = (char *)tc.first;
		HPOOL_CTX *mem = hpool_new(nullptr);
		char *p = nullptr, *c = nullptr;
		// The output starts with an older value, so a parser that left it untouched would be
		// caught.
		char *n = hpool_strdup(mem, "older");
		void *sd = nullptr;
		bool guest = true;
		struct stat st = {};
		EXPECT_EQ(parse_usershare_file(mem, &st, "myshare", -1, lines, tc.numlines, &p, &c, &n, &sd, &guest),
		          USERSHARE_OK)
		        << tc.numlines;
		EXPECT_STREQ(n, tc.want) << tc.numlines;
		hpool_free(mem);
	}
	korvi::param::set_usershare_security_ops(nullptr);
}

TEST(ParamUsershare, DefinitionFiles)
{
	korvi::test::temp_dir dir("ushare-files");
	std::string shared = dir.file("shared");
	mkdir(shared.c_str(), 0755);
	std::string udir = dir.file("defs");
	mkdir(udir.c_str(), 01755);
	// A complete definition used for the linked, the writable and the accepted file alike, so the
	// contents cannot explain why one is refused.
	std::string good = "#VERSION 2\npath=" + shared + "\ncomment=c\nusershare_acl=S-1-1-0:F\nguest_ok=n\n";
	korvi::test::temp_dir conf_dir("ushare-conf2");
	std::string conf =
	        conf_dir.write("smb.conf", "[global]\n usershare max shares = 10\n usershare path = " + udir +
	                                           "\n usershare owner only = no\n");
	ASSERT_TRUE(lp_load_with_shares(conf.c_str()));
	korvi::param::set_usershare_security_ops(&fake_ops);
	conf_dir.write("def", good);
	std::string def = conf_dir.file("def");
	// The target is a valid file outside the share directory, so the refusal is due to the link.
	symlink(def.c_str(), (udir + "/linked").c_str());
	EXPECT_EQ(usershare_process_file(udir.c_str(), "linked", -1), -1);
	std::string wr = udir + "/public";
	FILE *f = fopen(wr.c_str(), "w");
	fputs(good.c_str(), f);
	fclose(f);
	// chmod is needed because the umask cuts the mode of a newly created file; here the file must
	// really be writable by others.
	chmod(wr.c_str(), 0666);
	EXPECT_EQ(usershare_process_file(udir.c_str(), "public", -1), -1);
	EXPECT_EQ(usershare_process_file(udir.c_str(), "bad:name", -1), -1);
	std::string ok = udir + "/okshare";
	f = fopen(ok.c_str(), "w");
	fputs(good.c_str(), f);
	fclose(f);
	chmod(ok.c_str(), 0644);
	// The same contents in a plain file with mode 0644 load, and the result is a service number,
	// with -1 kept for failure.
	int snum = usershare_process_file(udir.c_str(), "okshare", -1);
	ASSERT_GE(snum, 0);
	EXPECT_STREQ(lp_const_servicename(snum), "okshare");
	// The lookup by name is checked for root only. Once the definition is deleted, the same lookup
	// must fail even though the share had been loaded.
	if (geteuid() == 0) {
		EXPECT_EQ(lp_servicenumber("okshare"), snum);
		unlink(ok.c_str());
		EXPECT_EQ(lp_servicenumber("okshare"), -1);
	}
	korvi::param::set_usershare_security_ops(nullptr);
}

TEST(ParamUsershare, MaxSharesAtTheEndsOfItsRange)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "the share directory must be root's";
	}
	korvi::test::temp_dir dir("ushare-max");
	std::string shared = dir.file("shared");
	mkdir(shared.c_str(), 0755);
	std::string udir = dir.file("defs");
	mkdir(udir.c_str(), 0755);
	// mkdir's mode is reduced by the umask, so the exact mode is set again here.
	chmod(udir.c_str(), 01755);
	dir.write("defs/okshare", "#VERSION 2\npath=" + shared + "\ncomment=c\nusershare_acl=S-1-1-0:F\nguest_ok=n\n");
	chmod(dir.file("defs/okshare").c_str(), 0644);
	// 0 and below leave user shares off; above 0 turns them on, the largest
	// setting too (its allowance reckoned without overflow). The off rows
	// come first: a share once loaded stays a service.
	const struct {
		const char *max;
		bool loaded;
	} rows[] = {{"0", false}, {"-1", false}, {"-2147483648", false}, {"10", true}, {"2147483647", true}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.max);
		// Each row gets a new configuration while the definition stays the same, so the limit is
		// the one thing that changes.
		korvi::test::temp_dir conf_dir("ushare-max-conf");
		std::string conf = conf_dir.write("smb.conf", std::string("[global]\n usershare max shares = ") + r.max +
		                                                      "\n usershare path = " + udir +
		                                                      "\n usershare owner only = no\n");
		ASSERT_TRUE(lp_load_with_shares(conf.c_str()));
		korvi::param::set_usershare_security_ops(&fake_ops);
		// Two ways of loading must agree: the scan of the whole directory here, then the request
		// for one share by name.
		load_usershare_shares(nullptr, nullptr);
		EXPECT_EQ(lp_servicenumber("okshare") >= 0, r.loaded);
		EXPECT_EQ(load_usershare_service("okshare") >= 0, r.loaded);
		korvi::param::set_usershare_security_ops(nullptr);
	}
}
