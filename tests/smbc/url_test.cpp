// URL parsing, percent coding and the redacted form of URLs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <korvi/hpool.h>
#include <korvi/smbc.h>

#include "common/alloc_fail.h"
#include "smbc/internal.h"

namespace {

struct parsed {
	int rc = -1;
	std::string workgroup, server, share, path, user, password, options;
	uint16_t port = 0;
};

class Url : public ::testing::Test {
protected:
	void SetUp() override
	{
		ctx = smbc_new_context();
		ASSERT_NE(ctx, nullptr);
		smbc_setWorkgroup(ctx, "WG");
	}
	void TearDown() override { EXPECT_EQ(smbc_free_context(ctx, 0), 0); }

	parsed parse(const std::string &url)
	{
		HPOOL_CTX *mem = hpool_new(nullptr);
		char *wg = nullptr, *server = nullptr, *share = nullptr, *path = nullptr, *user = nullptr,
		     *password = nullptr, *options = nullptr;
		parsed p;
		p.rc = SMBC_parse_path(mem, ctx, url.c_str(), &wg, &server, &p.port, &share, &path, &user, &password,
		                       &options);
		if (p.rc == 0) {
			p.workgroup = wg;
			p.server = server;
			p.share = share;
			p.path = path;
			p.user = user;
			p.password = password;
			p.options = options;
		}
		hpool_free(mem);
		return p;
	}

	SMBCCTX *ctx = nullptr;
};

struct url_case {
	const char *url;
	int rc;
	const char *workgroup = "", *server = "", *share = "", *path = "", *user = "", *password = "", *options = "";
	uint16_t port = 0;
};

TEST_F(Url, ParsesTheGrammarAndRejectsWhatItMust)
{
	const url_case cases[] = {
	        {"smb://", 0, "WG", "", "", "", "", "", "", 0},
	        {"smb:///", 0, "WG", "WG", "", "", "", "", "", 0},
	        {"smb:///srv/share", 0, "WG", "WG", "", "", "", "", "", 0},
	        {"smb://name", 0, "WG", "name", "", "", "", "", "", 0},
	        {"smb://srv/share", 0, "WG", "srv", "share", "", "", "", "", 0},
	        {"smb://srv/share/dir/", 0, "WG", "srv", "share", "\\dir\\", "", "", "", 0},
	        {"smb://srv/share/a/b", 0, "WG", "srv", "share", "\\a\\b", "", "", "", 0},
	        {"smb://d;u@srv:445/s/a%20b", 0, "d", "srv", "s", "\\a b", "u", "", "", 445},
	        {"smb://srv?opt=1", 0, "WG", "srv", "", "", "", "", "opt=1", 0},
	        {"smb://srv/share?a?b=2", 0, "WG", "srv", "share?a", "", "", "", "b=2", 0},
	        {"smb://u@srv/share", 0, "WG", "srv", "share", "", "u", "", "", 0},
	        // user-info with colons: the password is everything after the first
	        {"smb://u:p:q@srv/share", 0, "WG", "srv", "share", "", "u", "p:q", "", 0},
	        {"smb://d;u:p:q:@srv/share", 0, "d", "srv", "share", "", "u", "p:q:", "", 0},
	        {"smb://u:pa%3Ass@srv/s", 0, "WG", "srv", "s", "", "u", "pa:ss", "", 0},
	        {"smb://;u@srv/s", 0, "", "srv", "s", "", "u", "", "", 0},
	        {"smb://@srv/s", 0, "WG", "srv", "s", "", "", "", "", 0},
	        {"smb://srv/share/a@b", 0, "WG", "srv", "share", "\\a@b", "", "", "", 0},
	        {"smb://srv/", 0, "WG", "srv", "", "", "", "", "", 0},
	        {"smb://srv/sh%41re/%41", 0, "WG", "srv", "shAre", "\\A", "", "", "", 0},
	        {"smb://srv/share/%4", 0, "WG", "srv", "share", "\\%4", "", "", "", 0},
	        {"smb://srv/share/a%zzb", 0, "WG", "srv", "share", "\\a%zzb", "", "", "", 0},
	        {"smb://srv/share/a%2Fb", 0, "WG", "srv", "share", "\\a/b", "", "", "", 0},
	        {"smb://\"a/b\"/share", 0, "WG", "a/b", "share", "", "", "", "", 0},
	        {"SMB://srv/share", -1},
	        {"smb:\\\\srv\\share", -1},
	        {"smb:", -1},
	        {"smb:/srv", -1},
	        {"smbx://srv", -1},
	        {"smb://srv:/share", -1},
	        {"smb://srv:44x/share", -1},
	        // a port is 1 to 65535 in plain digits: never cut to 16 bits
	        {"smb://srv:1/share", 0, "WG", "srv", "share", "", "", "", "", 1},
	        {"smb://srv:65535/share", 0, "WG", "srv", "share", "", "", "", "", 65535},
	        {"smb://srv:00445/share", 0, "WG", "srv", "share", "", "", "", "", 445},
	        {"smb://srv:0/share", -1},
	        {"smb://srv:65536/share", -1},
	        {"smb://srv:70000/share", -1},
	        {"smb://srv:99999/share", -1},
	        {"smb://127.0.0.1:123023/share", -1},
	        {"smb://srv:4294967741/share", -1},
	        {"smb://srv:18446744073709552061/share", -1},
	        {"smb://srv:+445/share", -1},
	        {"smb://srv:-1/share", -1},
	        {"smb://srv:-65091/share", -1},
	        {"smb://srv: 445/share", -1},
	        {"smb://srv:445 /share", -1},
	        {"smb://srv:0x1bd/share", -1},
	        {"smb://srv:%34%34%35/share", -1},
	        {"smb://[::1]/share", -1},
	        {"smb://srv//", -1},
	        // a NUL escape anywhere, decoded part or not
	        {"smb://srv/share/a%00b", -1},
	        {"smb://srv/sh%00are", -1},
	        {"smb://u:p%00w@srv/share", -1},
	        {"smb://d%00x;u@srv/share", -1},
	        {"smb://srv/share?x=%00", -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		parsed p = parse(c.url);
		ASSERT_EQ(p.rc, c.rc);
		if (c.rc != 0)
			continue;
		EXPECT_EQ(p.workgroup, c.workgroup);
		EXPECT_EQ(p.server, c.server);
		EXPECT_EQ(p.share, c.share);
		EXPECT_EQ(p.path, c.path);
		EXPECT_EQ(p.user, c.user);
		EXPECT_EQ(p.password, c.password);
		EXPECT_EQ(p.options, c.options);
		EXPECT_EQ(p.port, c.port);
	}
}

// A bad port fails each call with the parse's errno before any connection
// is tried (a port cut to 16 bits would have been dialled).
TEST_F(Url, CallsRefuseAPortOutOfRange)
{
	ASSERT_EQ(smbc_init_context(ctx), ctx);
	for (const char *port : {"123023", "99999", "0", "-445", "+445"}) {
		const std::string url = std::string("smb://127.0.0.1:") + port + "/share";
		SCOPED_TRACE(url);
		struct stat st = {};
		errno = 0;
		EXPECT_EQ(smbc_getFunctionStat(ctx)(ctx, (url + "/f").c_str(), &st), -1);
		EXPECT_EQ(errno, EINVAL);
		errno = 0;
		EXPECT_EQ(smbc_getFunctionOpen(ctx)(ctx, (url + "/f").c_str(), O_RDONLY, 0), nullptr);
		EXPECT_EQ(errno, EINVAL);
		errno = 0;
		EXPECT_EQ(smbc_getFunctionOpendir(ctx)(ctx, url.c_str()), nullptr);
		EXPECT_EQ(errno, SMBC_ERRNO_BAD_PATH);
	}
}

TEST_F(Url, OverlongComponentsComeBackWhole)
{
	const std::string server(5000, 's'), share(3000, 'h'), dir(70000, 'd'), password(4096, 'p');
	parsed p = parse("smb://u:" + password + "@" + server + "/" + share + "/" + dir);
	ASSERT_EQ(p.rc, 0);
	EXPECT_EQ(p.server, server);
	EXPECT_EQ(p.share, share);
	EXPECT_EQ(p.path, "\\" + dir);
	EXPECT_EQ(p.password, password);
}

TEST_F(Url, ContextPortIsTheDefaultAndParseRecordsTheDfsCredentials)
{
	smbc_setPort(ctx, 1445);
	parsed p = parse("smb://d;who:pw@srv/share");
	ASSERT_EQ(p.rc, 0);
	EXPECT_EQ(p.port, 1445);
	const user_auth_info *info = ctx->internal->auth_info;
	ASSERT_NE(info, nullptr);
	EXPECT_STREQ(info->username, "who");
	EXPECT_STREQ(info->domain, "d");
	EXPECT_STREQ(info->password, "pw");
	// Without a domain the context's workgroup is recorded.
	ASSERT_EQ(parse("smb://x:y@srv/share").rc, 0);
	EXPECT_STREQ(ctx->internal->auth_info->domain, "WG");
}

TEST_F(Url, FailedAllocationsLeaveNothingBehind)
{
	korvi::test::alloc_fail_options opts;
	// The DFS credentials record lives outside the caller's context; when
	// it cannot be made the parse still succeeds.
	opts.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *mem) {
		        char *wg, *server, *share, *path, *user, *password, *options;
		        uint16_t port;
		        return SMBC_parse_path(mem, ctx, "smb://d;u:p%41@srv:445/share/a%20b/c?o=1", &wg, &server,
		                               &port, &share, &path, &user, &password, &options) == 0;
	        },
	        nullptr, opts);
}

TEST(UrlEncode, EscapesAndNeverPassesItsRoom)
{
	struct {
		const char *src;
		int size;
		const char *out;
		int ret;
	} cases[] = {
	        {"a b~", 64, "a%20b%7E", 55},
	        {"Az09-._", 11, "Az09-._", 3},
	        {"\xe9/", 16, "%E9%2F", 9},
	        // three free bytes before a plain character, four before an
	        // escape (its NUL must fit too)
	        {"ab", 5, "ab", 2},
	        {"ab", 4, "ab", 1},
	        {"ab", 3, "a", 1},
	        {" ", 4, "%20", 0},
	        {" ", 3, "", 2},
	        {"a ", 4, "a", 2},
	        {"a b", 6, "a%20", 1},
	        {"", 1, "", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.src) + " size " + std::to_string(c.size));
		char buf[80];
		memset(buf, 'Z', sizeof(buf));
		EXPECT_EQ(smbc_urlencode(buf, c.src, c.size), c.ret);
		EXPECT_STREQ(buf, c.out);
		for (int i = c.size; i < int(sizeof(buf)); i++)
			ASSERT_EQ(buf[i], 'Z') << "byte " << i << " written";
	}
	char buf[4] = {'Z', 'Z', 'Z', 'Z'};
	EXPECT_EQ(smbc_urlencode(buf, "a", 0), -1);
	EXPECT_EQ(buf[0], 'Z');
}

TEST(UrlDecode, CountsMalformedEscapesAndTruncates)
{
	struct {
		const char *src;
		size_t size;
		const char *out;
		int ret;
	} cases[] = {
	        {"%41%62", 16, "Ab", 0}, {"%4", 16, "%4", 1},     {"a%zz%", 16, "a%zz%", 2},
	        {"x%00yz", 16, "x", 0},  {"abcdef", 4, "abc", 0}, {"%41bcdef", 2, "A", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.src);
		char buf[32];
		memset(buf, 'Z', sizeof(buf));
		EXPECT_EQ(smbc_urldecode(buf, const_cast<char *>(c.src), c.size), c.ret);
		EXPECT_STREQ(buf, c.out);
		EXPECT_EQ(buf[c.size], 'Z');
	}
	char keep[4] = "old";
	EXPECT_EQ(smbc_urldecode(keep, const_cast<char *>(""), sizeof(keep)), 0);
	EXPECT_STREQ(keep, "old");
}

TEST(UrlRedaction, HidesEveryPasswordByte)
{
	struct {
		const char *url, *shown;
	} cases[] = {
	        {"smb://u:secret@srv/share", "smb://u:<redacted>@srv/share"},
	        {"smb://d;u:se:cr@srv/s/f", "smb://d;u:<redacted>@srv/s/f"},
	        {"smb://u:p@ss@srv/s", "smb://u:<redacted>@srv/s"},
	        {"smb://u:p/w@srv", "smb://u:<redacted>@srv"},
	        {"smb://u@srv/s", "smb://u@srv/s"},
	        {"smb://srv:445/share/file", "smb://srv:445/share/file"},
	        {"smb://srv/share/a@b", "smb://srv/share/a@b"},
	};
	HPOOL_CTX *mem = hpool_new(nullptr);
	for (const auto &c : cases)
		EXPECT_STREQ(korvi::smbc::url_redacted(mem, c.url), c.shown);
	EXPECT_STREQ(korvi::smbc::url_redacted(mem, nullptr), "(null)");
	hpool_free(mem);
}

} // namespace
