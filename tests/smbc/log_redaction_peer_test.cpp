// No password byte reaches a log: every operation of the context runs on
// URLs that carry a password, with all debug classes at level 10, and
// neither the log lines nor the display stream may hold the password.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <korvi/debug.h>
#include <korvi/smbc.h>

#include "common/log_capture.h"
#include "smbc/internal.h"
#include "smbc/smbc_fixture.h"

namespace {

using namespace korvi::smbc::test;

constexpr char secret[] = "S3cr3tPw";

// Standard output (the display stream) goes to a file while alive.
struct stdout_capture {
	korvi::test::temp_dir dir{"smbc-stdout"};
	int saved = -1;
	stdout_capture()
	{
		fflush(stdout);
		saved = dup(1);
		int fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(fd, 1);
		close(fd);
	}
	std::string finish()
	{
		fflush(stdout);
		dup2(saved, 1);
		close(saved);
		return dir.read("out");
	}
};

int stop_at_once(const struct smbc_notify_action *, size_t, void *)
{
	return 1;
}
void ignore_job(struct print_job_info *) {}

// Every slot of the context once, on URLs below base (which carries the
// password), successes and failures alike.
void run_every_operation(SMBCCTX *c, const std::string &base, const std::string &bad)
{
	// The parser and the server connection on their own, as every
	// operation starts with them.
	for (const std::string &url : {base + "/f", bad + "/f"}) {
		HPOOL_CTX *mem = hpool_new(nullptr);
		char *wg, *server, *share, *path, *user, *password, *options;
		uint16_t port;
		if (SMBC_parse_path(mem, c, url.c_str(), &wg, &server, &port, &share, &path, &user, &password,
		                    &options) == 0) {
			SMBC_server(mem, c, true, server, port, share, &wg, &user, &password);
			SMBC_attr_server(mem, c, server, port, share, &wg, &user, &password);
		}
		hpool_free(mem);
	}

	const std::string file = base + "/log.txt", dir = base + "/logdir", moved = base + "/moved.txt";
	struct stat st;
	struct statvfs vfs;
	char buf[512];

	SMBCFILE *f = smbc_getFunctionCreat(c)(c, file.c_str(), 0644);
	if (f != nullptr) {
		smbc_getFunctionWrite(c)(c, f, "hello", 5);
		smbc_getFunctionLseek(c)(c, f, 0, SEEK_SET);
		smbc_getFunctionRead(c)(c, f, buf, sizeof(buf));
		smbc_getFunctionFtruncate(c)(c, f, 2);
		smbc_getFunctionFstat(c)(c, f, &st);
		smbc_getFunctionFstatVFS(c)(c, f, &vfs);
		smbc_getFunctionClose(c)(c, f);
	}
	f = smbc_getFunctionOpen(c)(c, file.c_str(), O_RDWR | O_APPEND, 0);
	if (f != nullptr)
		smbc_getFunctionClose(c)(c, f);
	smbc_getFunctionStat(c)(c, file.c_str(), &st);
	smbc_getFunctionStatVFS(c)(c, file.c_str(), &vfs);
	smbc_getFunctionChmod(c)(c, file.c_str(), 0444);
	smbc_getFunctionChmod(c)(c, file.c_str(), 0644);
	struct timeval tv[2] = {{1000000, 0}, {2000000, 0}};
	smbc_getFunctionUtimes(c)(c, file.c_str(), tv);
	smbc_getFunctionUtimes(c)(c, file.c_str(), nullptr);

	smbc_getFunctionGetxattr(c)(c, file.c_str(), "system.*", buf, sizeof(buf));
	smbc_getFunctionGetxattr(c)(c, file.c_str(), "system.dos_attr.mode", buf, sizeof(buf));
	smbc_getFunctionSetxattr(c)(c, file.c_str(), "system.dos_attr.mode", "0x20", 4, 0);
	smbc_getFunctionSetxattr(c)(c, file.c_str(), "system.nt_sec_desc.acl+", "S-1-1-0:ALLOWED/0/READ", 22, 0);
	smbc_getFunctionRemovexattr(c)(c, file.c_str(), "system.nt_sec_desc.acl:S-1-1-0:ALLOWED/0/READ");
	smbc_getFunctionListxattr(c)(c, file.c_str(), buf, sizeof(buf));

	smbc_getFunctionMkdir(c)(c, dir.c_str(), 0755);
	SMBCFILE *d = smbc_getFunctionOpendir(c)(c, (dir + "/").c_str());
	if (d == nullptr)
		d = smbc_getFunctionOpendir(c)(c, dir.c_str());
	if (d != nullptr) {
		smbc_getFunctionReaddir(c)(c, d);
		off_t pos = smbc_getFunctionTelldir(c)(c, d);
		smbc_getFunctionLseekdir(c)(c, d, pos);
		smbc_getFunctionGetdents(c)(c, d, reinterpret_cast<struct smbc_dir_entry *>(buf), sizeof(buf));
		smbc_getFunctionFstatdir(c)(c, d, &st);
		smbc_getFunctionNotify(c)(c, d, 0, 0x1, 100, stop_at_once, nullptr);
		smbc_getFunctionClosedir(c)(c, d);
	}
	smbc_getFunctionRename(c)(c, file.c_str(), c, moved.c_str());
	smbc_getFunctionRename(c)(c, moved.c_str(), c, file.c_str());
	smbc_getFunctionUnlink(c)(c, moved.c_str());
	smbc_getFunctionRmdir(c)(c, dir.c_str());
	smbc_getFunctionUnlink(c)(c, file.c_str());

	// Print calls on a queue the server lacks: their failure paths.
	const std::string queue = base.substr(0, base.rfind('/')) + "/noprinter";
	smbc_getFunctionPrintFile(c)(c, file.c_str(), c, queue.c_str());
	SMBCFILE *job = smbc_getFunctionOpenPrintJob(c)(c, queue.c_str());
	if (job != nullptr)
		smbc_getFunctionClose(c)(c, job);
	smbc_getFunctionListPrintJobs(c)(c, queue.c_str(), ignore_job);
	smbc_getFunctionUnlinkPrintJob(c)(c, queue.c_str(), 1);

	// The server listing, and URLs that fail to parse or to log on.
	smbc_getFunctionOpendir(c)(c, (base.substr(0, base.rfind('/')) + "/").c_str());
	for (const std::string &url :
	     {bad + "/x.txt", std::string("smb://u:") + secret + "@",
	      std::string("smb://u:") + secret + "@srv:bad/share/f", std::string("smb://u:S3c?r3tPw@srv/share/f"),
	      std::string("smb://d;u:") + secret + "@127.0.0.1:1/share/f?opt"}) {
		smbc_getFunctionStat(c)(c, url.c_str(), &st);
		smbc_getFunctionOpendir(c)(c, url.c_str());
		smbc_getFunctionMkdir(c)(c, url.c_str(), 0755);
		smbc_getFunctionUnlink(c)(c, url.c_str());
		smbc_getFunctionGetxattr(c)(c, url.c_str(), "system.*", buf, sizeof(buf));
	}
}

class LogRedaction : public ::testing::TestWithParam<peer_kind> {};

TEST_P(LogRedaction, NoPasswordAtDebugLevelTen)
{
	smbc_peer peer(GetParam());
	ASSERT_TRUE(peer.start(std::string("--user tester:") + secret));
	smbc_ctx c(GetParam());
	c.creds.password = secret;
	if (!is_ksmbd(GetParam())) {
		// impacket's tester has its own password: the callback and the
		// URL both name the one it knows, so the logons succeed there too.
		c.creds.password = "secret123";
	}
	const std::string pw = is_ksmbd(GetParam()) ? secret : "secret123";
	const std::string base = peer.url("", std::string("WORKGROUP;tester:") + pw);
	const std::string bad = peer.url("", std::string("WORKGROUP;tester:") + secret + "x");

	smbc_setDebug(c, 10);
	stdout_capture out;
	std::string logged;
	{
		korvi::test::LogCapture capture;
		run_every_operation(c, base, bad);
		logged = capture.text;
	}
	std::string shown = out.finish();
	smbc_setDebug(c, 0);

	EXPECT_NE(logged.find("session setup ok"), std::string::npos) << "nothing was logged";
	for (const std::string &needle : {std::string(secret), pw}) {
		EXPECT_EQ(logged.find(needle), std::string::npos) << "in the log:\n" << logged.substr(0, 4000);
		EXPECT_EQ(shown.find(needle), std::string::npos) << "on the display stream:\n" << shown.substr(0, 4000);
	}
}

INSTANTIATE_TEST_SUITE_P(Peers, LogRedaction,
                         ::testing::Values(peer_kind::impacket_nt1, peer_kind::impacket_smb2, peer_kind::ksmbd_311),
                         [](const auto &info) { return std::string(peer_name(info.param)); });

} // namespace
