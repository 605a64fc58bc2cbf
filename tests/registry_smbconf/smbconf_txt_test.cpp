// The text configuration back-end: how a file's lines become shares, the
// refresh on a changed file, the errors, and that no writing call touches
// the file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <korvi/param_kx3.h>
#include <korvi/smbconf.h>

#include "common/alloc_fail.h"
#include "common/temp_dir.h"
#include "smbconf_fixture.h"

using smbconf_test::ctx_ptr;
using smbconf_test::params_of;
using smbconf_test::strings_of;

namespace {

// Runs the text back-end through the public smbconf calls on files in a temporary directory, each
// test with a directory of its own. Contexts come from open_txt, which holds them in a ctx_ptr, or
// from smbconf_init and smbconf_init_txt directly where the test checks the raw pointer. The reads
// go back to the file's state on disk, so the refresh tests rewrite the file under an open context
// and fix its time stamps with set_mtime to control which difference is left to notice. The
// fixture text serves both the parse test and the allocation-failure test, which rely on its three
// sections and on the seven parameters of share1.
const char kFixture[] = "workgroup = W0\n"
                        "; a comment\n"
                        "[Global]\n"
                        "  workgroup = W1\n"
                        "[share1]\n"
                        "  path = /a\n"
                        "  read only = yes\n"
                        "  readonly = maybe\n"
                        "  Read Only = no\n"
                        "  include = /i1\n"
                        "  INCLUDE = /i2\n"
                        "[GLOBAL]\n"
                        "  netbios name = N\n"
                        "[share1]\n"
                        "  comment = again\n";

// The context is returned whatever the status was, since a failed open can still hand one out. The
// status is checked with EXPECT because ASSERT cannot be used in a function that returns a value;
// callers assert on the pointer themselves.
ctx_ptr open_txt(const std::string &path, sbcErr expect = SBC_ERR_OK)
{
	struct smbconf_ctx *c = nullptr;
	EXPECT_EQ(smbconf_init_txt(nullptr, &c, path.c_str()), expect);
	return ctx_ptr(c);
}

// Sets access and modification time alike. The ASSERT leaves just this helper, so a failure is
// recorded but the calling test runs on.
void set_mtime(const std::string &path, time_t sec, long nsec)
{
	struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

} // namespace

TEST(SmbconfTxt, FixtureSectionsParametersAndIncludes)
{
	korvi::test::temp_dir dir("smbconf");
	auto c = open_txt(dir.write("smb.conf", kFixture));
	ASSERT_TRUE(c);
	HPOOL_CTX *mem = hpool_new(nullptr);

	uint32_t n = 0;
	char **names = nullptr;
	ASSERT_EQ(smbconf_get_share_names(c.get(), mem, &n, &names), SBC_ERR_OK);
	// The unnamed share first, then "global" in that spelling, then the rest.
	EXPECT_EQ(strings_of(n, names), (std::vector<std::string>{"<null>", "global", "share1"}));

	struct smbconf_service *s = nullptr;
	ASSERT_EQ(smbconf_get_share(c.get(), mem, nullptr, &s), SBC_ERR_OK);
	EXPECT_EQ(s->name, nullptr);
	EXPECT_EQ(params_of(s), "workgroup=W0;");
	// Both global headers are one section, the name as the caller spelled it.
	ASSERT_EQ(smbconf_get_share(c.get(), mem, "gLoBaL", &s), SBC_ERR_OK);
	EXPECT_STREQ(s->name, "gLoBaL");
	EXPECT_EQ(params_of(s), "workgroup=W1;netbios name=N;");
	ASSERT_EQ(smbconf_get_share(c.get(), mem, "share1", &s), SBC_ERR_OK);
	// The listing keeps each line in file order with its own spelling, repeats included: six from
	// the first share1 block and one from the second, the seven that param_count shows further
	// down. Choosing among repeats is left to the single-parameter look-up.
	EXPECT_EQ(params_of(s), "path=/a;read only=yes;readonly=maybe;Read Only=no;include=/i1;INCLUDE=/i2;"
	                        "comment=again;");

	// A null value here means that the output is not looked at, which is the case in the rows that
	// expect an error.
	struct {
		const char *share, *param;
		sbcErr err;
		const char *value;
	} const cases[] = {
	        {"share1", "read only", SBC_ERR_OK, "no"}, // the last of two spellings
	        {"share1", "READ ONLY", SBC_ERR_OK, "no"},
	        {"share1", "readonly", SBC_ERR_OK, "maybe"}, // no canonicalisation
	        {"share1", "include", SBC_ERR_OK, "/i2"},
	        {"share1", "browseable", SBC_ERR_INVALID_PARAM, nullptr},
	        {"share1", nullptr, SBC_ERR_INVALID_PARAM, nullptr},
	        {nullptr, "workgroup", SBC_ERR_OK, "W0"},
	        {"missing", "path", SBC_ERR_NO_SUCH_SERVICE, nullptr},
	};
	for (const auto &k : cases) {
		char *v = nullptr;
		EXPECT_EQ(smbconf_get_parameter(c.get(), mem, k.share, k.param, &v), k.err)
		        << (k.share ? k.share : "(null)") << " " << (k.param ? k.param : "(null)");
		if (k.value != nullptr) {
			EXPECT_STREQ(v, k.value);
		}
	}
	EXPECT_EQ(smbconf_get_parameter(c.get(), mem, "share1", "path", nullptr), SBC_ERR_INVALID_PARAM);
	char *v = nullptr;
	// This parameter stands under the second global header, so finding it shows that the look-up
	// covers both blocks.
	EXPECT_EQ(smbconf_get_global_parameter(c.get(), mem, "netbios name", &v), SBC_ERR_OK);
	EXPECT_STREQ(v, "N");

	uint32_t ni = 0;
	char **inc = nullptr;
	ASSERT_EQ(smbconf_get_includes(c.get(), mem, "share1", &ni, &inc), SBC_ERR_OK);
	EXPECT_EQ(strings_of(ni, inc), (std::vector<std::string>{"/i1", "/i2"}));
	// The count and the list still hold the two includes of share1 from the call before, so zero
	// and null here must have been written by this call.
	ASSERT_EQ(smbconf_get_includes(c.get(), mem, "global", &ni, &inc), SBC_ERR_OK);
	EXPECT_EQ(ni, 0u);
	EXPECT_EQ(inc, nullptr);
	EXPECT_EQ(smbconf_get_includes(c.get(), mem, "missing", &ni, &inc), SBC_ERR_NO_SUCH_SERVICE);

	// The unnamed share exists because the fixture has a parameter line before its first header.
	EXPECT_TRUE(smbconf_share_exists(c.get(), nullptr));
	EXPECT_TRUE(smbconf_share_exists(c.get(), "SHARE1"));
	EXPECT_FALSE(smbconf_share_exists(c.get(), "share2"));

	struct smbconf_service **all = nullptr;
	ASSERT_EQ(smbconf_get_config(c.get(), mem, &n, &all), SBC_ERR_OK);
	ASSERT_EQ(n, 3u);
	EXPECT_EQ(all[0]->name, nullptr);
	EXPECT_STREQ(all[1]->name, "global");
	EXPECT_EQ(all[2]->param_count, 7u);
	EXPECT_EQ(hpool_parent(all), mem);
	hpool_free(mem);
}

TEST(SmbconfTxt, OpenErrors)
{
	korvi::test::temp_dir dir("smbconf");
	struct smbconf_ctx *c = nullptr;
	// With no path at all there is no context either, unlike the missing file below, where the
	// status is the same but a context comes back.
	EXPECT_EQ(smbconf_init_txt(nullptr, &c, nullptr), SBC_ERR_BADFILE);
	EXPECT_EQ(c, nullptr);
	EXPECT_EQ(smbconf_init_txt(nullptr, nullptr, "x"), SBC_ERR_INVALID_PARAM);

	// A missing file still hands out a context, which reports the error on
	// every read and reads the file once it is there.
	{
		auto m = open_txt(dir.file("later.conf"), SBC_ERR_BADFILE);
		ASSERT_TRUE(m);
		uint32_t n;
		char **names;
		EXPECT_EQ(smbconf_get_share_names(m.get(), nullptr, &n, &names), SBC_ERR_BADFILE);
		// This call returns a bool, so an unreadable file looks the same as an absent share; the
		// status shows in the calls that return sbcErr.
		EXPECT_FALSE(smbconf_share_exists(m.get(), nullptr));
		dir.write("later.conf", "[a]\n");
		// The context is the one opened before the file existed; it was not opened again.
		EXPECT_TRUE(smbconf_share_exists(m.get(), "a"));
		EXPECT_EQ(smbconf_get_share_names(m.get(), nullptr, nullptr, &names), SBC_ERR_INVALID_PARAM);
	}
	// A header without its closing bracket fails the parse, and keeps failing:
	// the partial parse is never served.
	{
		auto b = open_txt(dir.write("bad.conf", "[a]\n x = 1\n[b\n"), SBC_ERR_CAN_NOT_COMPLETE);
		ASSERT_TRUE(b);
		// Share "a" is complete before the broken header, so a parser that kept what it had read
		// so far would answer true.
		EXPECT_FALSE(smbconf_share_exists(b.get(), "a"));
		struct smbconf_service *s;
		EXPECT_EQ(smbconf_get_share(b.get(), nullptr, "a", &s), SBC_ERR_CAN_NOT_COMPLETE);
	}
	// An empty file is an empty configuration.
	{
		auto e = open_txt(dir.write("empty.conf", ""));
		// The count and the list start out non-empty, so that zero and null can come from nothing
		// but the call.
		uint32_t n = 7;
		struct smbconf_service *dummy = nullptr;
		struct smbconf_service **all = &dummy;
		ASSERT_EQ(smbconf_get_config(e.get(), nullptr, &n, &all), SBC_ERR_OK);
		EXPECT_EQ(n, 0u);
		EXPECT_EQ(all, nullptr);
		EXPECT_EQ(smbconf_get_config(e.get(), nullptr, nullptr, &all), SBC_ERR_INVALID_PARAM);
	}
}

TEST(SmbconfTxt, WritingCallsAreRefusedAndLeaveTheFileUntouched)
{
	korvi::test::temp_dir dir("smbconf");
	const std::string path = dir.write("smb.conf", "[share1]\n path = /a\n");
	// A stamp far in the past makes a later write visible, since writing would move the time to
	// the present.
	set_mtime(path, 1000000000, 5);
	auto c = open_txt(path);
	ASSERT_TRUE(c);
	EXPECT_FALSE(smbconf_is_writeable(c.get()));
	EXPECT_FALSE(smbconf_backend_requires_messaging(c.get()));

	const char *incs[] = {"/x"};
	char *names[] = {(char *)"path", (char *)"include"};
	char *values[] = {(char *)"/b", (char *)"/inc"};
	struct smbconf_service fresh = {(char *)"share2", 2, names, values};
	struct smbconf_service existing = {(char *)"share1", 0, nullptr, nullptr};
	// The calls run while this table is being built, in the order of the rows, because a braced
	// list is evaluated left to right; the loop below just compares. Existence is checked before
	// the refusal: creating "SHARE1" reports the existing share1 in spite of the case, and
	// deleting "share2" reports that it is not there. The unnamed share counts as missing, as this
	// file has no line before its first header.
	struct {
		const char *what;
		sbcErr got, want;
	} const cases[] = {
	        {"drop", smbconf_drop(c.get()), SBC_ERR_NOT_SUPPORTED},
	        {"create new", smbconf_create_share(c.get(), "share2"), SBC_ERR_NOT_SUPPORTED},
	        {"create existing", smbconf_create_share(c.get(), "SHARE1"), SBC_ERR_FILE_EXISTS},
	        {"create unnamed", smbconf_create_share(c.get(), nullptr), SBC_ERR_NOT_SUPPORTED},
	        {"create_set new", smbconf_create_set_share(c.get(), &fresh), SBC_ERR_NOT_SUPPORTED},
	        {"create_set existing", smbconf_create_set_share(c.get(), &existing), SBC_ERR_FILE_EXISTS},
	        {"delete existing", smbconf_delete_share(c.get(), "share1"), SBC_ERR_NOT_SUPPORTED},
	        {"delete missing", smbconf_delete_share(c.get(), "share2"), SBC_ERR_NO_SUCH_SERVICE},
	        {"delete unnamed", smbconf_delete_share(c.get(), nullptr), SBC_ERR_NO_SUCH_SERVICE},
	        {"set", smbconf_set_parameter(c.get(), "share1", "path", "/b"), SBC_ERR_NOT_SUPPORTED},
	        {"delete param", smbconf_delete_parameter(c.get(), "share1", "path"), SBC_ERR_NOT_SUPPORTED},
	        {"set includes", smbconf_set_includes(c.get(), "share1", 1, incs), SBC_ERR_NOT_SUPPORTED},
	        {"delete includes", smbconf_delete_includes(c.get(), "share1"), SBC_ERR_NOT_SUPPORTED},
	        // The global shortcuts fail at creating the missing "global".
	        {"set global", smbconf_set_global_parameter(c.get(), "workgroup", "W"), SBC_ERR_NOT_SUPPORTED},
	        {"delete global", smbconf_delete_global_parameter(c.get(), "workgroup"), SBC_ERR_NOT_SUPPORTED},
	        {"set global includes", smbconf_set_global_includes(c.get(), 1, incs), SBC_ERR_NOT_SUPPORTED},
	        {"delete global includes", smbconf_delete_global_includes(c.get()), SBC_ERR_NOT_SUPPORTED},
	        {"ensure global", smbconf_ensure_global(c.get()), SBC_ERR_NOT_SUPPORTED},
	        {"transaction start", smbconf_transaction_start(c.get()), SBC_ERR_OK},
	        {"transaction commit", smbconf_transaction_commit(c.get()), SBC_ERR_OK},
	        {"transaction cancel", smbconf_transaction_cancel(c.get()), SBC_ERR_OK},
	};
	for (const auto &k : cases)
		EXPECT_EQ(k.got, k.want) << k.what;
	char *v = nullptr;
	// Even this read is refused: the file has no global section, and the shortcut tries to create
	// one first. With the fixture, which has one, the same call succeeds.
	EXPECT_EQ(smbconf_get_global_parameter(c.get(), nullptr, "workgroup", &v), SBC_ERR_NOT_SUPPORTED);
	// The context is closed before the file is examined, so that the check covers closing too.
	c.reset();

	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
	EXPECT_EQ(st.st_mtim.tv_nsec, 5);
	EXPECT_EQ(dir.read("smb.conf"), "[share1]\n path = /a\n");
	// The directory listing would also show a temporary or backup file left beside the original.
	EXPECT_EQ(smbconf_test::files_in(dir.path()), std::vector<std::string>{"smb.conf"});
}

TEST(SmbconfTxt, RefreshSeesEveryRewrite)
{
	korvi::test::temp_dir dir("smbconf");
	const std::string path = dir.write("smb.conf", "[a]\n x = 1\n");
	set_mtime(path, 2000000000, 100);
	auto c = open_txt(path);
	ASSERT_TRUE(c);
	// Gives the value, or the error's name in its place, so that a failed read shows up in the
	// comparison as text. Each call is a fresh look-up on the same context and so has to notice a
	// change by itself.
	auto value = [&]() {
		char *v = nullptr;
		sbcErr e = smbconf_get_parameter(c.get(), nullptr, "a", "x", &v);
		std::string out = SBC_ERROR_IS_OK(e) ? v : sbcErrorString(e);
		hpool_free(v);
		return out;
	};
	EXPECT_EQ(value(), "1");

	// Same second, other nanoseconds, same size.
	dir.write("smb.conf", "[a]\n x = 2\n");
	// The nanoseconds go from 100 to 200 while both texts are 11 bytes long, so comparing whole
	// seconds and size would miss this rewrite.
	set_mtime(path, 2000000000, 200);
	EXPECT_EQ(value(), "2");
	// Same time to the nanosecond, other size.
	dir.write("smb.conf", "[a]\n x = 33\n");
	// The stamp is the same as before; the text grows from 11 to 12 bytes.
	set_mtime(path, 2000000000, 200);
	EXPECT_EQ(value(), "33");
	// Same time and size, another file renamed over it.
	const std::string other = dir.write("new.conf", "[a]\n x = 44\n");
	// Both files are 12 bytes long with equal stamps, so what tells them apart is the identity of
	// the file, not its time or size.
	set_mtime(other, 2000000000, 200);
	ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
	EXPECT_EQ(value(), "44");
	// Nothing changed: the parse is kept (a vanished file is reported, and
	// the old parse stays until the file is back).
	EXPECT_EQ(value(), "44");
	ASSERT_EQ(rename(path.c_str(), dir.file("away").c_str()), 0);
	EXPECT_EQ(value(), "SBC_ERR_BADFILE");
	ASSERT_EQ(rename(dir.file("away").c_str(), path.c_str()), 0);
	EXPECT_EQ(value(), "44");

	// The change number is the modification time in whole seconds.
	struct smbconf_csn csn = {0};
	EXPECT_FALSE(smbconf_changed(c.get(), nullptr, nullptr, nullptr));
	// The stored number starts at zero, so the first comparison reports a change and writes the
	// current number into csn; the same question asked again then answers false.
	EXPECT_TRUE(smbconf_changed(c.get(), &csn, nullptr, nullptr));
	EXPECT_EQ(csn.value, 2000000000u);
	EXPECT_FALSE(smbconf_changed(c.get(), &csn, nullptr, nullptr));
	dir.write("smb.conf", "[b]\n");
	// The stamp moves by ten whole seconds, because a shift within the same second would leave the
	// change number equal.
	set_mtime(path, 2000000010, 0);
	EXPECT_TRUE(smbconf_changed(c.get(), &csn, nullptr, nullptr));
	EXPECT_TRUE(smbconf_share_exists(c.get(), "b"));
	EXPECT_FALSE(smbconf_share_exists(c.get(), "a"));

	// Closing drops the parse; the next read parses again.
	EXPECT_EQ(c->ops->close_conf(c.get()), 0);
	EXPECT_TRUE(smbconf_share_exists(c.get(), "b"));
}

TEST(SmbconfTxt, DispatcherPicksTheTextBackend)
{
	korvi::test::temp_dir dir("smbconf");
	const std::string path = dir.write("smb.conf", "[a]\n");
	// The prefix is matched without regard to case and is not part of the stored path; a source
	// without a prefix goes to the text back-end as well.
	for (const std::string &source : {"txt:" + path, "FILE:" + path, path}) {
		struct smbconf_ctx *c = nullptr;
		ASSERT_EQ(smbconf_init(nullptr, &c, source.c_str()), SBC_ERR_OK) << source;
		EXPECT_STREQ(c->path, path.c_str());
		EXPECT_TRUE(smbconf_share_exists(c, "a"));
		smbconf_shutdown(c);
	}
	struct smbconf_ctx *c = nullptr;
	// A prefix with nothing behind it is treated like a null path: an error and no context.
	EXPECT_EQ(smbconf_init(nullptr, &c, "file:"), SBC_ERR_BADFILE);
	EXPECT_EQ(c, nullptr);
}

TEST(SmbconfTxt, AllocationFailuresOverParseAndConfig)
{
	korvi::test::temp_dir dir("smbconf");
	const std::string path = dir.write("smb.conf", kFixture);
	// One run of parse and read. It returns true for a complete result and false for a reported
	// failure, and frees what it got on each way out.
	auto op = [&](HPOOL_CTX *mem) {
		struct smbconf_ctx *c = nullptr;
		sbcErr err = smbconf_init_txt(mem, &c, path.c_str());
		if (!SBC_ERROR_IS_OK(err)) {
			// A failed allocation during the open may surface as out of memory or as a failed
			// parse, so both are accepted; the read below has to say SBC_ERR_NOMEM.
			EXPECT_TRUE(err == SBC_ERR_NOMEM || err == SBC_ERR_CAN_NOT_COMPLETE) << sbcErrorString(err);
			// The open can fail and still leave a context behind, which has to be freed here.
			hpool_free(c);
			return false;
		}
		uint32_t n = 0;
		struct smbconf_service **all = nullptr;
		err = smbconf_get_config(c, mem, &n, &all);
		if (!SBC_ERROR_IS_OK(err)) {
			EXPECT_EQ(err, SBC_ERR_NOMEM);
			hpool_free(c);
			return false;
		}
		// A run that reports success must have the full result, so an allocation lost during the
		// parse cannot pass as a shorter configuration.
		EXPECT_EQ(n, 3u);
		EXPECT_EQ(all[2]->param_count, 7u);
		hpool_free(all);
		hpool_free(c);
		return true;
	};
	// One run first, so that what the process sets up once (the charset
	// handles behind the case-insensitive compares) is in place.
	HPOOL_CTX *warm = hpool_new(nullptr);
	EXPECT_TRUE(op(warm));
	hpool_free(warm);
	korvi::test::run_alloc_failures(op);
}
