// The password of a URL never reaches the log at level 10 through the
// directory, path and print operations, whatever becomes of the call (here
// every connection is refused: nothing listens on port 1).
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cerrno>
#include <string>

#include <korvi/smbc.h>

#include "common/log_capture.h"

namespace {

void no_credentials(const char *, const char *, char *, int, char *, int, char *, int) {}

void ignore_job(struct print_job_info *) {}

TEST(SmbcDirRedaction, PasswordsOfUrlsStayOutOfTheLog)
{
	SMBCCTX *ctx = smbc_new_context();
	ASSERT_NE(ctx, nullptr);
	smbc_setFunctionAuthData(ctx, no_credentials);
	smbc_setTimeout(ctx, 2000);
	ASSERT_EQ(smbc_init_context(ctx), ctx);

	const std::string secret = "Pw0rdSecret";
	const std::string base = "smb://WG;alice:" + secret + "@127.0.0.1:1";
	const std::string file = base + "/share/dir/file.txt";
	korvi::test::LogCapture log;
	struct timeval tv[2] = {{1, 0}, {2, 0}};

	EXPECT_EQ(SMBC_opendir_ctx(ctx, (base + "/share/dir").c_str()), nullptr);
	EXPECT_EQ(SMBC_opendir_ctx(ctx, (base + "/").c_str()), nullptr);
	EXPECT_EQ(SMBC_opendir_ctx(ctx, (base + "/share/dir?x=1").c_str()), nullptr);
	EXPECT_EQ(SMBC_mkdir_ctx(ctx, file.c_str(), 0755), -1);
	EXPECT_EQ(SMBC_rmdir_ctx(ctx, file.c_str()), -1);
	EXPECT_EQ(SMBC_unlink_ctx(ctx, file.c_str()), -1);
	EXPECT_EQ(SMBC_rename_ctx(ctx, file.c_str(), ctx, (base + "/share/other").c_str()), -1);
	EXPECT_EQ(SMBC_chmod_ctx(ctx, file.c_str(), 0644), -1);
	EXPECT_EQ(SMBC_utimes_ctx(ctx, file.c_str(), tv), -1);
	EXPECT_EQ(SMBC_open_print_job_ctx(ctx, (base + "/printer").c_str()), nullptr);
	EXPECT_EQ(SMBC_print_file_ctx(ctx, file.c_str(), ctx, (base + "/printer").c_str()), -1);
	EXPECT_EQ(SMBC_list_print_jobs_ctx(ctx, (base + "/printer").c_str(), ignore_job), -1);
	EXPECT_EQ(SMBC_unlink_print_job_ctx(ctx, (base + "/printer").c_str(), 1), -1);

	EXPECT_FALSE(log.has(secret)) << log.text;
	// The operations did log their URLs, in the redacted form.
	for (const char *line :
	     {"parsed path: fname='", "smbc_mkdir(", "smbc_rmdir(", "smbc_rename(", "smbc_chmod(", "smbc_utimes(",
	      "SMBC_open_print_job_ctx(", "smbc_list_print_jobs(", "smbc_unlink_print_job("})
		EXPECT_TRUE(log.has(line)) << line;
	EXPECT_TRUE(log.has("<redacted>"));
	EXPECT_EQ(smbc_free_context(ctx, 1), 0);
}

} // namespace
