// Flushes per commit as the kernel sees them: strace counts the fsync
// family while this binary runs commits in a child.
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "db/kvf_fixture.h"

using namespace kvftest;

class KvfDurability : public KvfTest {};

TEST_F(KvfDurability, TwoFlushesPerCommit)
{
	if (const char *file = getenv("KVF_STRACE_CHILD")) {
		// the traced run: ten commits on an existing file
		kvf_context *db = kvf_open(file, 0, 0, O_RDWR, 0600);
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 10; i++) {
			ASSERT_EQ(kvf_transaction_start(db), 0);
			for (int j = 0; j < 10; j++) {
				ASSERT_EQ(store(db, "k" + std::to_string(i * 10 + j), "v"), 0);
			}
			ASSERT_EQ(kvf_transaction_commit(db), 0);
		}
		kvf_close(db);
		return;
	}
	ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace is needed (scripts/build installs it)";
	unsetenv("KVF_NO_FSYNC");
	std::string file = path("d.kvf");
	kvf_context *db = open_db("d.kvf");
	ASSERT_NE(db, nullptr);
	// one commit first, so the traced ones find their recovery area in place
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(store(db, "warm", std::string(4000, 'w')), 0);
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	kvf_close(db);
	std::string out = path("strace.out");
	// LeakSanitizer cannot run under a tracer; the traced run checks no leaks.
	std::string cmd = "ASAN_OPTIONS=detect_leaks=0 KVF_STRACE_CHILD=" + file + " /usr/bin/strace -f -c -o " + out +
	                  " -e trace=fsync,fdatasync,sync_file_range,msync /proc/" + std::to_string(getpid()) +
	                  "/exe --gtest_filter=KvfDurability.TwoFlushesPerCommit > /dev/null 2>&1";
	ASSERT_EQ(system(cmd.c_str()), 0);
	std::ifstream f(out);
	std::string line;
	long calls = 0;
	while (std::getline(f, line)) {
		if (line.find("fdatasync") != std::string::npos || line.find("fsync") != std::string::npos) {
			std::istringstream is(line);
			std::string pct, secs, usecs, ncalls;
			is >> pct >> secs >> usecs >> ncalls;
			calls += std::stol(ncalls);
		}
	}
	EXPECT_EQ(calls, 20) << "ten commits: one flush of recovery data and one of the pages each";
	db = kvf_open(file.c_str(), 0, 0, O_RDWR, 0600);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(dump(db).size(), 101u);
	kvf_close(db);
}
