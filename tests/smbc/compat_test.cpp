// The compatibility interface over a context whose slots are test doubles:
// descriptor numbering and reuse, the 2048 limit, undoing an open whose
// descriptor cannot be registered, and the forwarding rules. The table is
// process-wide, so the tests run in this order (each ctest case also runs
// in a process of its own).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <utime.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/smbc.h>

#include "smbc/internal.h"

namespace {

struct slot_log {
	int opens = 0, closes = 0, closedirs = 0;
	std::vector<std::string> unlinked;
	std::string xattr_url;
	bool utimes_null = false;
	long atime = -1, mtime = -1;
};
slot_log slots;

SMBCFILE *fake_handle(SMBCCTX *c, const char *url, bool is_file)
{
	auto *f = static_cast<SMBCFILE *>(calloc(1, sizeof(SMBCFILE)));
	f->url = strdup(url);
	f->is_file = is_file;
	korvi::smbc::list_add_front(c->internal->files, f);
	return f;
}

void drop_handle(SMBCCTX *c, SMBCFILE *f)
{
	korvi::smbc::list_remove(c->internal->files, f);
	free(f->url);
	free(f);
}

SMBCFILE *fake_open(SMBCCTX *c, const char *url, int, mode_t)
{
	slots.opens++;
	return fake_handle(c, url, true);
}
SMBCFILE *fake_creat(SMBCCTX *c, const char *url, mode_t)
{
	return fake_open(c, url, 0, 0);
}
SMBCFILE *fake_opendir(SMBCCTX *c, const char *url)
{
	return fake_handle(c, url, false);
}
int fake_close(SMBCCTX *c, SMBCFILE *f)
{
	if (!SMBC_dlist_contains(c->internal->files, f)) {
		errno = EBADF;
		return -1;
	}
	slots.closes++;
	drop_handle(c, f);
	return 0;
}
int fake_closedir(SMBCCTX *c, SMBCFILE *f)
{
	slots.closedirs++;
	drop_handle(c, f);
	return 0;
}
int fake_unlink(SMBCCTX *, const char *url)
{
	slots.unlinked.push_back(url);
	return 0;
}
int fake_getxattr(SMBCCTX *, const char *url, const char *, void *, size_t)
{
	slots.xattr_url = url;
	return 0;
}
int fake_utimes(SMBCCTX *, const char *, struct timeval *tv)
{
	slots.utimes_null = tv == nullptr;
	if (tv != nullptr) {
		slots.atime = tv[0].tv_sec;
		slots.mtime = tv[1].tv_sec;
	}
	return 0;
}

void first_cb(const char *, const char *, char *, int, char *, int, char *, int) {}
void second_cb(const char *, const char *, char *, int, char *, int, char *, int) {}

SMBCCTX *fake_context()
{
	SMBCCTX *c = smbc_new_context();
	EXPECT_EQ(smbc_init_context(c), c);
	smbc_setFunctionOpen(c, fake_open);
	smbc_setFunctionCreat(c, fake_creat);
	smbc_setFunctionOpendir(c, fake_opendir);
	smbc_setFunctionOpenPrintJob(c, [](SMBCCTX *cc, const char *url) { return fake_handle(cc, url, true); });
	smbc_setFunctionClose(c, fake_close);
	smbc_setFunctionClosedir(c, fake_closedir);
	smbc_setFunctionUnlink(c, fake_unlink);
	smbc_setFunctionGetxattr(c, fake_getxattr);
	smbc_setFunctionUtimes(c, fake_utimes);
	return c;
}

// Frees the process-wide context with all its handles; the table keeps
// its entries, whose handles the next context refuses.
void release_context()
{
	EXPECT_EQ(smbc_free_context(smbc_set_context(nullptr), 1), 0);
}

int open_count(SMBCCTX *c)
{
	int n = 0;
	for (SMBCFILE *f = c->internal->files; f != nullptr; f = f->next)
		n++;
	return n;
}

TEST(Compat, NothingToForwardToBeforeAContextIsSet)
{
	EXPECT_EQ(smbc_set_context(nullptr), nullptr);
	errno = 0;
	EXPECT_EQ(smbc_open("smb://srv/share/f", O_RDONLY, 0), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(smbc_read(10000, nullptr, 0), -1);
	EXPECT_EQ(smbc_readdir(10000), nullptr);

	// A failed set-up leaves nothing set.
	errno = 0;
	EXPECT_EQ(smbc_init(nullptr, 0), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(smbc_set_context(nullptr), nullptr);

	ASSERT_EQ(smbc_init(first_cb, 0), 0);
	SMBCCTX *c = smbc_set_context(nullptr);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(smbc_init(second_cb, 3), 0);
	EXPECT_EQ(smbc_set_context(nullptr), c);
	EXPECT_EQ(smbc_getFunctionAuthData(c), first_cb);
	EXPECT_EQ(smbc_getDebug(c), 0);
	release_context();
}

TEST(Compat, DescriptorsCountFromTenThousandAndReuseTheLastReleased)
{
	smbc_set_context(fake_context());
	ASSERT_EQ(smbc_open("smb://srv/share/a", O_RDONLY, 0), 10000);
	ASSERT_EQ(smbc_open("smb://srv/share/b", O_RDONLY, 0), 10001);
	EXPECT_EQ(smbc_close(10000), 0);
	EXPECT_EQ(smbc_open("smb://srv/share/c", O_RDONLY, 0), 10000);
	EXPECT_EQ(smbc_close(10001), 0);
	EXPECT_EQ(smbc_close(10000), 0);
	EXPECT_EQ(smbc_open("smb://srv/share/d", O_RDONLY, 0), 10000);
	EXPECT_EQ(smbc_open("smb://srv/share/e", O_RDONLY, 0), 10001);

	// A descriptor not in use: EBADF, the table unchanged.
	errno = 0;
	EXPECT_EQ(smbc_close(10002), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(smbc_close(10000), 0);
	errno = 0;
	EXPECT_EQ(smbc_close(10000), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(smbc_open("smb://srv/share/f", O_RDONLY, 0), 10000);

	// Descriptor-based attribute calls use the handle's URL.
	EXPECT_EQ(smbc_fgetxattr(10001, "system.*", nullptr, 0), 0);
	EXPECT_EQ(slots.xattr_url, "smb://srv/share/e");
	errno = 0;
	EXPECT_EQ(smbc_fgetxattr(10002, "system.*", nullptr, 0), -1);
	EXPECT_EQ(errno, EBADF);

	// Print jobs and directories get descriptors from the same table.
	int job = smbc_open_print_job("smb://srv/printer");
	EXPECT_EQ(job, 10002);
	EXPECT_EQ(smbc_close(job), 0);
	int dir = smbc_opendir("smb://srv/share/");
	EXPECT_EQ(dir, 10002);
	EXPECT_EQ(smbc_closedir(dir), 0);
	EXPECT_EQ(slots.closedirs, 1);
	release_context();
}

TEST(Compat, AfterTheLastDescriptorOpensAreUndone)
{
	SMBCCTX *c = fake_context();
	smbc_set_context(c);
	int last = -1;
	for (;;) {
		int fd = smbc_open("smb://srv/share/f", O_RDONLY, 0);
		if (fd < 0)
			break;
		last = fd;
	}
	EXPECT_EQ(errno, EMFILE);
	EXPECT_EQ(last, 12047);
	int held = open_count(c);
	int closes = slots.closes;

	// Each refused open closes its handle again; creat also deletes the
	// file it made, opendir closes the directory.
	EXPECT_EQ(smbc_open("smb://srv/share/over", O_RDONLY, 0), -1);
	EXPECT_EQ(errno, EMFILE);
	EXPECT_EQ(smbc_creat("smb://srv/share/made", 0644), -1);
	EXPECT_EQ(errno, EMFILE);
	ASSERT_FALSE(slots.unlinked.empty());
	EXPECT_EQ(slots.unlinked.back(), "smb://srv/share/made");
	EXPECT_EQ(smbc_opendir("smb://srv/share/"), -1);
	EXPECT_EQ(errno, EMFILE);
	EXPECT_EQ(smbc_open_print_job("smb://srv/printer"), -1);
	EXPECT_EQ(slots.closes, closes + 3);
	EXPECT_EQ(open_count(c), held);

	// One release makes room, and the number is reused.
	EXPECT_EQ(smbc_close(10042), 0);
	EXPECT_EQ(smbc_open("smb://srv/share/again", O_RDONLY, 0), 10042);
	release_context();
}

TEST(Compat, UtimeBecomesAPairOfWholeSeconds)
{
	smbc_set_context(fake_context());
	EXPECT_EQ(smbc_utime("smb://srv/share/f", nullptr), 0);
	EXPECT_TRUE(slots.utimes_null);
	struct utimbuf ub = {1234, 5678};
	EXPECT_EQ(smbc_utime("smb://srv/share/f", &ub), 0);
	EXPECT_FALSE(slots.utimes_null);
	EXPECT_EQ(slots.atime, 1234);
	EXPECT_EQ(slots.mtime, 5678);
	release_context();
}

} // namespace
