// Flushes per commit and reads per store as the kernel sees them: strace
// counts the calls while this binary runs the operations in a child.
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "db/kvf/internal.h"
#include "db/kvf_fixture.h"

using namespace kvftest;

class KvfDurability : public KvfTest {};

// The calls strace -c counted of the names given.
long traced_calls(const std::string &out, std::initializer_list<const char *> names)
{
	std::ifstream f(out);
	std::string line;
	long calls = 0;
	while (std::getline(f, line)) {
		for (const char *n : names) {
			if (line.find(n) != std::string::npos) {
				std::istringstream is(line);
				std::string pct, secs, usecs, ncalls;
				is >> pct >> secs >> usecs >> ncalls;
				calls += std::stol(ncalls);
				break;
			}
		}
	}
	return calls;
}

// Runs this test again in a child under strace -c, tracing the calls named.
void run_traced(const std::string &test, const std::string &file, const std::string &out, const char *calls)
{
	// LeakSanitizer cannot run under a tracer; the traced run checks no leaks.
	std::string cmd = "ASAN_OPTIONS=detect_leaks=0 KVF_STRACE_CHILD=" + file + " /usr/bin/strace -f -c -o " + out +
	                  " -e trace=" + calls + " /proc/" + std::to_string(getpid()) +
	                  "/exe --gtest_filter=" + test + " > /dev/null 2>&1";
	ASSERT_EQ(system(cmd.c_str()), 0);
}

// A file grown through many expansions keeps the rest of each earlier one
// in its free list, each too small for a record: a store of a new key still
// reads the recovery check, its chain head (and the chain's records), the
// free-list head and the one entry it carves from, not those rests.
TEST_F(KvfDurability, StoreReadsOneFreeEntryInAGrownFile)
{
	constexpr int PRE = 20000, TRACED = 1000;
	auto key = [](int i) { return "key" + std::to_string(i) + std::string(12, 'k'); };
	if (const char *file = getenv("KVF_STRACE_CHILD")) {
		kvf_context *db = kvf_open(file, 0, 0, O_RDWR, 0600);
		ASSERT_NE(db, nullptr);
		for (int i = PRE; i < PRE + TRACED; i++) {
			ASSERT_EQ(store(db, key(i), std::string(100, 'v')), 0);
		}
		kvf_close(db);
		return;
	}
	ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace is needed (scripts/build installs it)";
	std::string file = path("g.kvf");
	kvf_context *db = open_db("g.kvf", 1000003);
	ASSERT_NE(db, nullptr);
	for (int i = 0; i < PRE; i++) {
		ASSERT_EQ(store(db, key(i), std::string(100, 'v')), 0);
	}
	kvf_close(db);
	std::string out = path("strace.out");
	run_traced("KvfDurability.StoreReadsOneFreeEntryInAGrownFile", file, out, "pread64");
	// four per store, a few more for the chains 21,000 keys share and the open
	EXPECT_LE(traced_calls(out, {"pread64"}), 4 * TRACED + TRACED / 10);
	db = kvf_open(file.c_str(), 0, 0, O_RDWR, 0600);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(dump(db).size(), (size_t)(PRE + TRACED));
	kvf_close(db);
}

TEST_F(KvfDurability, FourFlushesAndTheTimesSetPerCommit)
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
	run_traced("KvfDurability.FourFlushesAndTheTimesSetPerCommit", file, out,
	           "fsync,fdatasync,sync_file_range,msync,utimensat");
	EXPECT_EQ(traced_calls(out, {"fdatasync", "fsync"}), 40)
	        << "ten commits: a flush of the recovery data, of its magic, of the pages and of the cleared magic each";
	// and each sets the file's times, for backup tools: the access time
	// too, which writes leave alone
	EXPECT_EQ(traced_calls(out, {"utimensat"}), 10);
	db = kvf_open(file.c_str(), 0, 0, O_RDWR, 0600);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(dump(db).size(), 101u);
	kvf_close(db);
}

// The calls a commit makes on its file, in order: a write's length, or 0
// for a flush.
std::vector<size_t> commit_calls;
int traced_fd = -1;
korvi::kvf::io_verdict note_call(int fd, korvi::kvf::sys_call call, size_t len)
{
	korvi::kvf::io_verdict v;
	v.skip = call == korvi::kvf::sys_call::sync; // counted, not waited for
	if (fd == traced_fd && (call == korvi::kvf::sys_call::write || call == korvi::kvf::sys_call::sync)) {
		commit_calls.push_back(call == korvi::kvf::sys_call::sync ? 0 : len);
	}
	return v;
}

// The recovery data is on the disk before the magic that makes it count is
// written, and the magic before the first page: flushed together, a power
// cut could keep the magic's sector and lose the entries', and recovery
// would put back an older commit's bytes. The cleared magic is flushed
// before the commit returns: until then a power cut rolls the commit back.
// Small and large transactions, in both byte orders.
TEST_F(KvfDurability, TheRecoveryDataIsFlushedBeforeItsMagic)
{
	unsetenv("KVF_NO_FSYNC");
	for (bool swapped : {false, true}) {
		for (int stores : {1, 10, 400}) {
			SCOPED_TRACE(std::to_string(stores) + (swapped ? " stores, swapped" : " stores"));
			unlink(path("o.kvf").c_str());
			kvf_context *db = open_db("o.kvf", 131, swapped ? KVF_BYTE_SWAPPED : 0);
			ASSERT_NE(db, nullptr);
			for (int warm = 0; warm < 2; warm++) { // the second finds its area in place
				ASSERT_EQ(kvf_transaction_start(db), 0);
				for (int i = 0; i < stores; i++) {
					ASSERT_EQ(
					        store(db, "k" + std::to_string(warm * 1000 + i), std::string(100, 'v')),
					        0);
				}
				commit_calls.clear();
				traced_fd = db->fd;
				korvi::kvf::set_io_fault_hook(note_call);
				ASSERT_EQ(kvf_transaction_commit(db), 0);
				korvi::kvf::set_io_fault_hook(nullptr);
				traced_fd = -1;
				// the area, a flush, the magic (the first write of 4 bytes
				// that a flush follows), a flush, the pages
				size_t magic = 0;
				while (magic + 1 < commit_calls.size() &&
				       !(commit_calls[magic] == 4 && commit_calls[magic + 1] == 0)) {
					magic++;
				}
				ASSERT_LT(magic + 2, commit_calls.size());
				ASSERT_GE(magic, 2u);
				EXPECT_EQ(commit_calls[magic - 1], 0u) << "no flush between the area and its magic";
				EXPECT_GT(commit_calls[magic - 2], 4u);
				EXPECT_GT(commit_calls[magic + 2], 4u) << "a page follows";
				// and the commit returns once its cleared magic is on the
				// disk: the last calls are the pages' flush, the magic, a flush
				size_t n = commit_calls.size();
				ASSERT_GE(n, magic + 5);
				EXPECT_EQ(commit_calls[n - 3], 0u);
				EXPECT_EQ(commit_calls[n - 2], 4u);
				EXPECT_EQ(commit_calls[n - 1], 0u) << "the cleared magic is not flushed";
			}
			kvf_close(db);
		}
	}
}
