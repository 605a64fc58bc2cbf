// The repack: what it holds in memory while it rewrites the file, the
// records it keeps, inside a transaction of the caller's too, and the
// refusals it gives before it changes anything.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/proc_fields.h"
#include "common/sanitizers.h"
#include "db/kvf_fixture.h"

using namespace kvftest;

namespace {

constexpr bool sanitized = KORVI_TEST_ASAN;

std::string value(int i, size_t len)
{
	std::string v(len, (char)('a' + i % 26));
	memcpy(&v[0], &i, sizeof(i) < len ? sizeof(i) : len);
	return v;
}

// n records of len bytes, every third deleted: the file holds dead space
// for the repack to give back.
void fill(kvf_context *db, int n, size_t len, std::map<std::string, std::string> *model)
{
	for (int i = 0; i < n; i++) {
		const std::string k = "k" + std::to_string(i);
		ASSERT_EQ(store(db, k, value(i, len)), 0);
		(*model)[k] = value(i, len);
	}
	for (int i = 0; i < n; i += 3) {
		const std::string k = "k" + std::to_string(i);
		ASSERT_EQ(kvf_delete(db, d(k)), 0);
		model->erase(k);
	}
}

off_t file_size(const std::string &p)
{
	struct stat st;
	return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// The peak resident size starts again from the current one, with the
// heap's free memory given back first, so that memory taken after counts
// however much earlier calls had freed; false where the kernel does not
// offer it.
bool reset_peak()
{
	malloc_trim(0);
	int fd = open("/proc/self/clear_refs", O_WRONLY);
	if (fd < 0) {
		return false;
	}
	bool ok = write(fd, "5", 1) == 1;
	close(fd);
	return ok;
}

class KvfRepack : public KvfTest {};

} // namespace

// The repack holds about the live records' pages in memory, not copies of
// them besides: its peak resident growth stays within the file's size
// (it was about twice the file, three and a half times with few dead
// records, when the records went through a database in memory first and
// the transaction kept a copy of every page it wrote).
TEST_F(KvfRepack, PeakMemoryStaysWithinTheFileSize)
{
	kvf_context *db = open_db("m.kvf", 1031);
	ASSERT_NE(db, nullptr);
	std::map<std::string, std::string> model;
	fill(db, 480, 100000, &model);
	const off_t before = file_size(path("m.kvf"));
	if (!reset_peak()) {
		kvf_close(db);
		GTEST_SKIP() << "no /proc/self/clear_refs";
	}
	const long rss = korvi::test::proc_field("/proc/self/status", "VmRSS");
	ASSERT_EQ(kvf_repack(db), 0) << kvf_errorstr(db);
	const long peak = korvi::test::proc_field("/proc/self/status", "VmHWM");
	ASSERT_GT(rss, 0);
	const double growth = (double)(peak - rss) * 1024;
	printf("repack of a file of %lld bytes (%zu live records of 100,000): peak growth %.0f bytes, %.2f of the file\n",
	       (long long)before, model.size(), growth, growth / (double)before);
	// The sanitizer holds back every freed buffer for a while: the two a
	// record passes through (its read, its store) add up to twice the live
	// records to what the engine itself holds, as much as the quarantine
	// had room left for.
	const double live = (double)model.size() * 100000;
	EXPECT_LE(growth, (double)before + (sanitized ? 2 * live : 0));
	EXPECT_EQ(dump(db), model);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
}

// A repack keeps every record, alone and inside a transaction of the caller's that changed records
// before it (the repack reads those from the transaction, the others from
// the file) and goes on after it, committed or cancelled.
TEST_F(KvfRepack, KeepsTheRecordsInsideATransactionToo)
{
	enum class tx { none, commit, cancel };
	for (tx mode : {tx::none, tx::commit, tx::cancel}) {
		SCOPED_TRACE((int)mode);
		const std::string name = "o" + std::to_string((int)mode) + ".kvf";
		kvf_context *db = open_db(name, 7, KVF_ALLOW_NESTING);
		ASSERT_NE(db, nullptr);
		std::map<std::string, std::string> model;
		// Lengths around the page, so that records share pages and span
		// them; few chains, so that each holds many records.
		for (int i = 0; i < 200; i++) {
			const std::string k = "k" + std::to_string(i);
			model[k] = value(i, (size_t)(i * 97) % 9000);
			ASSERT_EQ(store(db, k, model[k]), 0);
		}
		for (int i = 0; i < 200; i += 4) {
			ASSERT_EQ(kvf_delete(db, d("k" + std::to_string(i))), 0);
			model.erase("k" + std::to_string(i));
		}
		const std::map<std::string, std::string> committed = model;
		if (mode != tx::none) {
			ASSERT_EQ(kvf_transaction_start(db), 0);
			for (int i = 1; i < 200; i += 5) {
				const std::string k = "k" + std::to_string(i);
				model[k] = value(i + 1, (size_t)(i * 31) % 7000);
				ASSERT_EQ(store(db, k, model[k]), 0);
			}
			ASSERT_EQ(store(db, "new", std::string(20000, 'n')), 0);
			model["new"] = std::string(20000, 'n');
			ASSERT_EQ(kvf_delete(db, d("k2")), 0);
			model.erase("k2");
		}
		ASSERT_EQ(kvf_repack(db), 0) << kvf_errorstr(db);
		EXPECT_EQ(dump(db), model);
		if (mode != tx::none) {
			ASSERT_EQ(store(db, "after", "a"), 0);
			model["after"] = "a";
			if (mode == tx::commit) {
				ASSERT_EQ(kvf_transaction_commit(db), 0);
			} else {
				ASSERT_EQ(kvf_transaction_cancel(db), 0);
				model = committed;
			}
		}
		EXPECT_EQ(dump(db), model);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		kvf_close(db);
	}
}

// A process whose memory limit leaves no room for the pages the rewritten
// records take is told so before the repack starts to write them: the
// out-of-space error, the file as it was.
TEST_F(KvfRepack, IsRefusedUpFrontWhenTheMemoryLimitLeavesNoRoom)
{
	if (sanitized) {
		GTEST_SKIP() << "the sanitizer's reserved shadow leaves no address-space limit to set";
	}
	kvf_context *db = open_db("l.kvf", 131);
	ASSERT_NE(db, nullptr);
	std::map<std::string, std::string> model;
	fill(db, 300, 100000, &model);
	const off_t before = file_size(path("l.kvf"));
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// Room for a quarter of the live records beside what the process
		// has mapped now.
		const long vm = korvi::test::proc_field("/proc/self/status", "VmSize");
		struct rlimit rl;
		rl.rlim_cur = rl.rlim_max = (rlim_t)vm * 1024 + (rlim_t)model.size() * 100000 / 4;
		if (kvf_reopen(db) != 0 || vm <= 0 || setrlimit(RLIMIT_AS, &rl) != 0) {
			_exit(3);
		}
		std::string log;
		struct kvf_logging_context l = {keep_log, &log};
		kvf_set_logging_function(db, &l);
		if (kvf_repack(db) != -1) {
			_exit(4);
		}
		// refused by the check, not by an allocation that failed on the way
		_exit(kvf_error(db) != KVF_ERR_OOM ? 5 : log.find("memory limit") == std::string::npos ? 6 : 0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(file_size(path("l.kvf")), before);
	EXPECT_EQ(dump(db), model);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
}
