// Browsing where nobody answers: inside a private network namespace with
// only loopback, the bare "smb://" finds no master browser (ENOENT) and a
// name that resolves neither as a workgroup nor as a server is refused
// (ECONNREFUSED); neither leaves a handle behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <korvi/smbc.h>

#include "libsmb_conn/netns.h"
#include "smbc/internal.h"

namespace {

void no_credentials(const char *, const char *, char *, int, char *, int, char *, int) {}

std::string expect_errno(SMBCCTX *ctx, const char *url, int want)
{
	errno = 0;
	SMBCFILE *dir = SMBC_opendir_ctx(ctx, url);
	int got = errno;
	if (dir != nullptr)
		return std::string(url) + ": opened";
	if (got != want)
		return std::string(url) + ": errno " + std::to_string(got) + ", not " + std::to_string(want);
	if (ctx->internal->files != nullptr)
		return std::string(url) + ": a handle stayed";
	return "";
}

TEST(SmbcBrowse, NoBrowserAndNoSuchName)
{
	std::string result = korvi::libsmb::test::in_netns([] {
		SMBCCTX *ctx = smbc_new_context();
		if (ctx == nullptr)
			return std::string("no context");
		smbc_setFunctionAuthData(ctx, no_credentials);
		smbc_setTimeout(ctx, 2000);
		if (smbc_init_context(ctx) != ctx)
			return std::string("no init");
		std::string out = expect_errno(ctx, "smb://", ENOENT);
		if (out.empty())
			out = expect_errno(ctx, "smb://NOSUCHNAME-KORVI", ECONNREFUSED);
		smbc_free_context(ctx, 1);
		return out;
	});
	if (result == "skip")
		GTEST_SKIP() << "no private network namespace here";
	EXPECT_EQ(result, "");
}

} // namespace
