// Print jobs, LANMAN share listing and change notification against a
// scripted impacket peer (scripted_peer.py): print_file copies in 4096-byte
// chunks into the print share, the queue is listed and trimmed through the
// LANMAN calls, a server whose server service is gone is listed over
// LANMAN, and a notify watch calls back on its interval and on a change.
#include "smbc_dir/dir_support.h"

#include <chrono>
#include <fstream>
#include <vector>

namespace {

using namespace korvi::smbc::test;

struct scripted_peer {
	korvi::test::temp_dir share{"smbc-print-share"};
	korvi::test::temp_dir printer{"smbc-print-queue"};
	korvi::test::temp_dir logs{"smbc-print-log"};
	korvi::smb::test::spawned_peer proc;

	bool start(bool with_srvsvc = true, bool notify = false)
	{
		std::vector<std::string> argv = {"/usr/bin/python3",
		                                 std::string(KORVI_SOURCE_DIR) + "/tests/smbc_dir/scripted_peer.py",
		                                 share.path(), printer.path(), logs.file("peer.log")};
		if (!with_srvsvc)
			argv.push_back("nosrvsvc");
		if (notify)
			argv.push_back("notify");
		if (!proc.start(argv))
			return false;
		int fd = korvi::smb::test::connect_loopback(proc.port);
		if (fd < 0)
			return false;
		close(fd);
		return true;
	}
	std::string server_url() const { return "smb://127.0.0.1:" + std::to_string(proc.port) + "/"; }
	// The peer's log lines that start with prefix.
	std::vector<std::string> log(const std::string &prefix) const
	{
		std::vector<std::string> out;
		std::ifstream in(logs.file("peer.log"));
		for (std::string line; std::getline(in, line);)
			if (line.rfind(prefix, 0) == 0)
				out.push_back(line);
		return out;
	}
};

std::vector<struct print_job_info> listed_jobs;

void collect_job(struct print_job_info *job)
{
	listed_jobs.push_back(*job);
}

TEST(SmbcPrintPeer, PrintFileCopiesInChunksAndClosesBothHandles)
{
	scripted_peer peer;
	std::string content(10000, '\0');
	for (size_t i = 0; i < content.size(); i++)
		content[i] = char('a' + i % 23);
	peer.share.write("ten_k.bin", content);
	peer.share.write("empty.bin", "");
	// impacket keeps no spool: the print job's file has to exist.
	peer.printer.write("job.prn", "");
	peer.printer.write("empty.prn", "");
	ASSERT_TRUE(peer.start());
	smbc_ctx ctx(peer_kind::impacket_nt1);
	ASSERT_NE(ctx.ctx, nullptr);
	const std::string share = peer.server_url() + "SHARE/";
	const std::string queue = peer.server_url() + "PRINTER/";

	EXPECT_EQ(SMBC_print_file_ctx(ctx, (share + "ten_k.bin").c_str(), ctx, (queue + "job.prn").c_str()), 10000)
	        << strerror(errno);
	EXPECT_EQ(peer.log("WRITE PRINTER"),
	          (std::vector<std::string>{"WRITE PRINTER 4096", "WRITE PRINTER 4096", "WRITE PRINTER 1808"}));
	EXPECT_EQ(peer.printer.read("job.prn"), content);
	EXPECT_EQ(ctx->internal->files, nullptr);

	EXPECT_EQ(SMBC_print_file_ctx(ctx, (share + "empty.bin").c_str(), ctx, (queue + "empty.prn").c_str()), 0)
	        << strerror(errno);
	EXPECT_EQ(peer.log("WRITE").size(), 3u);
	EXPECT_EQ(ctx->internal->files, nullptr);

	// A source that cannot be opened, and a print job that cannot: -1 with
	// that open's errno and no handle left behind.
	errno = 0;
	EXPECT_EQ(SMBC_print_file_ctx(ctx, (share + "missing.bin").c_str(), ctx, (queue + "job.prn").c_str()), -1);
	EXPECT_EQ(errno, ENOENT);
	errno = 0;
	EXPECT_EQ(SMBC_print_file_ctx(ctx, (share + "ten_k.bin").c_str(), ctx, (queue + "no_such_dir/x").c_str()), -1);
	EXPECT_NE(errno, 0);
	EXPECT_EQ(ctx->internal->files, nullptr);

	errno = 0;
	EXPECT_EQ(SMBC_print_file_ctx(ctx, nullptr, ctx, nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(SMBC_open_print_job_ctx(ctx, "smb:bad"), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST(SmbcPrintPeer, QueueListingAndJobDeletion)
{
	scripted_peer peer;
	ASSERT_TRUE(peer.start());
	smbc_ctx ctx(peer_kind::impacket_nt1);
	ASSERT_NE(ctx.ctx, nullptr);
	const std::string queue = peer.server_url() + "PRINTER";

	listed_jobs.clear();
	ASSERT_EQ(SMBC_list_print_jobs_ctx(ctx, queue.c_str(), collect_job), 0) << strerror(errno);
	EXPECT_EQ(peer.log("JOBENUM"), std::vector<std::string>{"JOBENUM PRINTER 2"});
	ASSERT_EQ(listed_jobs.size(), 2u);
	EXPECT_EQ(listed_jobs[0].id, 3);
	EXPECT_EQ(listed_jobs[0].priority, 1);
	EXPECT_EQ(listed_jobs[0].size, 1234u);
	EXPECT_STREQ(listed_jobs[0].user, "alice");
	EXPECT_STREQ(listed_jobs[0].name, "report.pdf");
	EXPECT_EQ(listed_jobs[1].id, 7);
	EXPECT_STREQ(listed_jobs[1].user, "bob");
	EXPECT_STREQ(listed_jobs[1].name, "letter.doc");
	EXPECT_EQ(listed_jobs[1].t - listed_jobs[0].t, 600);

	// A job id past 16 bits, cut, would delete job 7: it is refused unsent.
	errno = 0;
	EXPECT_EQ(SMBC_unlink_print_job_ctx(ctx, queue.c_str(), 65536 + 7), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(SMBC_unlink_print_job_ctx(ctx, queue.c_str(), 3), 0) << strerror(errno);
	errno = 0;
	EXPECT_EQ(SMBC_unlink_print_job_ctx(ctx, queue.c_str(), 3), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(peer.log("JOBDEL"), (std::vector<std::string>{"JOBDEL 3 0", "JOBDEL 3 2151"}));
	listed_jobs.clear();
	ASSERT_EQ(SMBC_list_print_jobs_ctx(ctx, queue.c_str(), collect_job), 0) << strerror(errno);
	ASSERT_EQ(listed_jobs.size(), 1u);
	EXPECT_EQ(listed_jobs[0].id, 7);

	errno = 0;
	EXPECT_EQ(SMBC_list_print_jobs_ctx(ctx, "smb:bad", collect_job), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(SMBC_unlink_print_job_ctx(nullptr, queue.c_str(), 7), -1);
	EXPECT_EQ(errno, EINVAL);
}

TEST(SmbcPrintPeer, SharesListWithAndWithoutTheServerService)
{
	for (bool srvsvc : {true, false}) {
		SCOPED_TRACE(srvsvc ? "server service" : "LANMAN");
		scripted_peer peer;
		ASSERT_TRUE(peer.start(srvsvc));
		smbc_ctx ctx(peer_kind::impacket_nt1);
		ASSERT_NE(ctx.ctx, nullptr);
		listing shares = smbc_listing(ctx, peer.server_url());
		EXPECT_EQ(shares, (listing{{"SHARE", SMBC_FILE_SHARE},
		                           {"PRINTER", SMBC_PRINTER_SHARE},
		                           {"IPC$", SMBC_IPC_SHARE}}));
		// The share comments come along.
		SMBCFILE *dir = SMBC_opendir_ctx(ctx, peer.server_url().c_str());
		ASSERT_NE(dir, nullptr);
		bool saw_comment = false;
		while (struct smbc_dir_entry *e = SMBC_readdir_ctx(ctx, dir))
			saw_comment |= std::string(e->name) == "SHARE" && std::string(e->comment) == "korvi test share";
		EXPECT_TRUE(saw_comment);
		EXPECT_EQ(SMBC_closedir_ctx(ctx, dir), 0);
		EXPECT_EQ(peer.log("SHAREENUM").empty(), srvsvc);
	}
}

// What a notify callback saw, and when it stops the watch.
struct watch_log {
	struct call {
		size_t count;
		std::string first_name;
		uint32_t first_action;
		double at;
	};
	std::vector<call> calls;
	std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
	bool stop_on_timer = false;
};

int record_change(const struct smbc_notify_action *actions, size_t num, void *priv)
{
	auto *w = static_cast<watch_log *>(priv);
	double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - w->start).count();
	w->calls.push_back({num, num != 0 ? actions[0].filename : "", num != 0 ? actions[0].action : 0, at});
	return num != 0 || w->stop_on_timer ? 1 : 0;
}

TEST(SmbcNotifyPeer, IntervalCallbacksUntilTheChangeArrives)
{
	scripted_peer peer;
	ASSERT_TRUE(peer.start(true, true));
	smbc_ctx ctx(peer_kind::impacket_nt1);
	ASSERT_NE(ctx.ctx, nullptr);
	SMBCFILE *dir = SMBC_opendir_ctx(ctx, (peer.server_url() + "SHARE/").c_str());
	ASSERT_NE(dir, nullptr) << strerror(errno);

	// The server holds the request 4 s: quiet intervals every 1.5 s (two,
	// unless the machine is slow), then the change.
	watch_log w;
	ASSERT_EQ(SMBC_notify_ctx(ctx, dir, 0, 0x17, 1500, record_change, &w), 0) << strerror(errno);
	ASSERT_GE(w.calls.size(), 3u);
	for (size_t i = 0; i + 1 < w.calls.size(); i++) {
		EXPECT_EQ(w.calls[i].count, 0u);
		EXPECT_NEAR(w.calls[i].at, 1.5 * double(i + 1), 0.7);
	}
	const watch_log::call &last = w.calls.back();
	EXPECT_EQ(last.count, 1u);
	EXPECT_EQ(last.first_name, "new.txt");
	EXPECT_EQ(last.first_action, 1u);
	EXPECT_GE(last.at, 3.9);
	EXPECT_EQ(peer.log("NOTIFY"), std::vector<std::string>{"NOTIFY 23"});

	// Stopped from the interval callback while the request is still out.
	watch_log early;
	early.stop_on_timer = true;
	ASSERT_EQ(SMBC_notify_ctx(ctx, dir, 1, 0x1, 1000, record_change, &early), 0) << strerror(errno);
	ASSERT_EQ(early.calls.size(), 1u);
	EXPECT_EQ(early.calls[0].count, 0u);

	errno = 0;
	EXPECT_EQ(SMBC_notify_ctx(ctx, nullptr, 0, 1, 0, record_change, &w), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(SMBC_closedir_ctx(ctx, dir), 0);
}

} // namespace
