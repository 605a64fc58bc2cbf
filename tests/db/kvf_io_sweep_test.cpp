// Every read, write, flush and size change that an operation makes on the
// database's descriptor fails in turn (EIO, ENOSPC, or moves half its
// bytes), alone or with the process ending a few calls later, while it
// handles the failure: after a re-open the file holds the old records when
// the operation failed and the new ones when it succeeded (either, when the
// process ended first), passes the check, and takes the next transaction.
#include <signal.h>
#include <sys/wait.h>

#include <functional>

#include "common/io_fail.h"
#include "db/kvf/internal.h"
#include "db/kvf_fixture.h"

using namespace kvftest;
using korvi::test::io_fail_switch;
using korvi::test::io_fault;

namespace {

using model = std::map<std::string, std::string>;

std::string value(int i, size_t len, char base = 'a')
{
	return std::string(len, (char)(base + i % 26));
}

int store_all(kvf_context *db, const std::string &prefix, int n, size_t len, char base)
{
	for (int i = 0; i < n; i++) {
		if (store(db, prefix + std::to_string(i), value(i, len, base)) != 0) {
			return -1;
		}
	}
	return 0;
}

int transaction(kvf_context *db, const std::function<int(kvf_context *)> &body)
{
	if (kvf_transaction_start(db) != 0) {
		return -1;
	}
	if (body(db) != 0) {
		kvf_transaction_cancel(db);
		return -1;
	}
	return kvf_transaction_commit(db);
}

// Ends the process inside a commit, its area valid and some pages written.
void die_in_pages(korvi::kvf::commit_stage s)
{
	if (s == korvi::kvf::commit_stage::pages_partly_written) {
		raise(SIGKILL);
	}
}

struct scenario {
	const char *name;
	// A transaction (a commit, a repack, a recovery): a kill in the middle
	// leaves the old state or the new one. A single store, delete or append
	// has no journal: killed between its writes it may leave space no
	// record or free entry owns.
	bool transactional;
	// Builds the state before the operation, with no fault.
	std::function<void(kvf_context *)> prepare;
	// The operation under test: 0 or -1. Null: the operation is the open
	// (of a file that prepare left needing recovery).
	std::function<int(kvf_context *)> op;
};

const scenario scenarios[] = {
        {"store", false, [](kvf_context *db) { store_all(db, "k", 40, 100, 'a'); },
         [](kvf_context *db) { return store(db, "k5", value(5, 300, 'A')); }},
        {"store, file grows", false, [](kvf_context *db) { store_all(db, "k", 40, 100, 'a'); },
         [](kvf_context *db) { return store(db, "big", std::string(200000, 'b')); }},
        {"delete", false, [](kvf_context *db) { store_all(db, "k", 40, 100, 'a'); },
         [](kvf_context *db) { return kvf_delete(db, d("k7")); }},
        {"append", false, [](kvf_context *db) { store_all(db, "k", 40, 100, 'a'); },
         [](kvf_context *db) { return kvf_append(db, d("k9"), d(std::string(50, 'x'))); }},
        // With dead records kept: a traversal frees them, each unlinked
        // through the record before it; a store takes a dead one's space.
        {"traverse, dead records freed", false,
         [](kvf_context *db) {
	         kvf_set_max_dead(db, 5);
	         store_all(db, "k", 40, 100, 'a');
	         for (int i = 0; i < 40; i += 3) {
		         kvf_delete(db, d("k" + std::to_string(i)));
	         }
         },
         [](kvf_context *db) { return kvf_traverse(db, nullptr, nullptr) < 0 ? -1 : 0; }},
        {"store into a dead record", false,
         [](kvf_context *db) {
	         kvf_set_max_dead(db, 5);
	         store_all(db, "k", 40, 100, 'a');
	         for (int i = 0; i < 40; i += 3) {
		         kvf_delete(db, d("k" + std::to_string(i)));
	         }
         },
         [](kvf_context *db) { return store(db, "k3", value(3, 90, 'D')); }},
        {"commit, area reused", true,
         [](kvf_context *db) {
	         transaction(db, [](kvf_context *t) { return store_all(t, "k", 40, 100, 'a'); });
	         transaction(db, [](kvf_context *t) { return store_all(t, "k", 5, 100, 'b'); });
         },
         [](kvf_context *db) {
	         return transaction(db, [](kvf_context *t) {
		         return store_all(t, "k", 8, 100, 'c') || kvf_delete(t, d("k20")) || store(t, "n", "v");
	         });
         }},
        // The handle has learnt from a transaction (cancelled, so the file
        // is as before) how far below its first write the next one carves:
        // that one reads its record pages from there, the page below's end
        // in the same read.
        {"commit after one of its kind", true,
         [](kvf_context *db) {
	         store_all(db, "k", 40, 100, 'a');
	         store(db, "room", std::string(65536, 'r')); // freed: the entry both carve from
	         kvf_delete(db, d("room"));
         },
         [](kvf_context *db) {
	         if (kvf_transaction_start(db) == 0) {
		         store_all(db, "c", 30, 100, 'c');
		         kvf_transaction_cancel(db);
	         }
	         return transaction(db, [](kvf_context *t) { return store_all(t, "n", 30, 100, 'n'); });
         }},
        {"commit, file grows", true, [](kvf_context *db) { store_all(db, "k", 20, 100, 'a'); },
         [](kvf_context *db) {
	         return transaction(db, [](kvf_context *t) { return store_all(t, "new", 60, 300, 'n'); });
         }},
        {"commit, file grows behind a reused area", true,
         [](kvf_context *db) {
	         transaction(db, [](kvf_context *t) { return store_all(t, "k", 40, 100, 'a'); });
         },
         [](kvf_context *db) {
	         return transaction(db, [](kvf_context *t) {
		         return store(t, "big", std::string(200000, 'b')) || store_all(t, "k", 4, 100, 'c');
	         });
         }},
        {"commit, area grows in place", true,
         [](kvf_context *db) {
	         transaction(db, [](kvf_context *t) { return store_all(t, "k", 200, 2000, 'a'); });
         },
         [](kvf_context *db) {
	         return transaction(db, [](kvf_context *t) { return store_all(t, "k", 200, 2000, 'b'); });
         }},
        {"commit, area moves", true,
         [](kvf_context *db) {
	         transaction(db, [](kvf_context *t) { return store_all(t, "k", 200, 2000, 'a'); });
	         store(db, "tail", std::string(1 << 20, 't'));
         },
         [](kvf_context *db) {
	         return transaction(db, [](kvf_context *t) {
		         return store_all(t, "k", 200, 2000, 'b') || store_all(t, "new", 20, 400, 'n');
	         });
         }},
        {"repack", true,
         [](kvf_context *db) {
	         store_all(db, "k", 60, 200, 'a');
	         for (int i = 0; i < 60; i += 2) {
		         kvf_delete(db, d("k" + std::to_string(i)));
	         }
         },
         [](kvf_context *db) { return kvf_repack(db); }},
        {"open with recovery", true,
         [](kvf_context *db) {
	         transaction(db, [](kvf_context *t) { return store_all(t, "k", 40, 300, 'a'); });
	         pid_t pid = fork();
	         if (pid == 0) {
		         kvf_context *c = db;
		         if (kvf_reopen(c) != 0 || kvf_transaction_start(c) != 0 || store_all(c, "k", 40, 300, 'z') != 0 ||
		             store_all(c, "new", 30, 300, 'n') != 0) {
			         _exit(2);
		         }
		         korvi::kvf::commit_stage_hook = die_in_pages;
		         kvf_transaction_commit(c);
		         _exit(3);
	         }
	         int status = 0;
	         waitpid(pid, &status, 0);
	         EXPECT_TRUE(WIFSIGNALED(status)) << status;
         },
         nullptr},
};

struct tally {
	long calls = 0, cases = 0, failed = 0, killed = 0, lost = 0, check_failures = 0, next_failures = 0;
};

// Each sweep runs on a file of the host's byte order that frees deleted
// records at once, and on one of the other byte order that keeps them dead
// in their chains.
class KvfIoSweep : public KvfTest, public ::testing::WithParamInterface<int> {
protected:
	int flags = 0; // of the file's creation; KVF_KEEP_DEAD also at each open
	std::string log;
	std::vector<uint8_t> image;
	model old_state, new_state;
	const char *saved_no_fsync = nullptr;
	std::string saved_value;

	void SetUp() override
	{
		flags = GetParam();
		// The flushes are what this test fails: they must be made (the
		// switch reports them done without waiting for the disk).
		if (const char *v = getenv("KVF_NO_FSYNC")) {
			saved_value = v;
			saved_no_fsync = saved_value.c_str();
		}
		unsetenv("KVF_NO_FSYNC");
	}
	void TearDown() override
	{
		if (saved_no_fsync != nullptr) {
			setenv("KVF_NO_FSYNC", saved_no_fsync, 1);
		}
	}
	std::string file() const { return path("s.kvf"); }
	kvf_context *open_logged()
	{
		struct kvf_logging_context l = {keep_log, &log};
		return kvf_open_ex(file().c_str(), 31, flags & KVF_KEEP_DEAD, O_RDWR | O_CREAT, 0600, &l, nullptr);
	}
	void restore() { dir.write("s.kvf", image); }
	// The file before the operation and the records before and after it.
	void build(const scenario &s)
	{
		unlink(file().c_str());
		kvf_context *db = kvf_open(file().c_str(), 31, flags, O_RDWR | O_CREAT, 0600);
		ASSERT_NE(db, nullptr);
		s.prepare(db);
		kvf_close(db);
		image = dir.read_bytes("s.kvf");
		db = kvf_open(file().c_str(), 31, flags & KVF_KEEP_DEAD, O_RDWR, 0600);
		ASSERT_NE(db, nullptr);
		old_state = dump(db);
		if (s.op) {
			ASSERT_EQ(s.op(db), 0) << s.name;
		}
		new_state = dump(db);
		kvf_close(db);
		if (!s.op) {
			old_state = new_state; // recovery puts the old records back
		}
		ASSERT_FALSE(old_state.empty());
	}
	// Runs the operation with the armed switch; its result.
	int run_op(const scenario &s, io_fail_switch &sw, long at, io_fault how, long exit_after)
	{
		if (!s.op) {
			sw.arm(io_fail_switch::any_fd, at, how, exit_after);
			kvf_context *db = open_logged();
			sw.disarm();
			kvf_close(db);
			return db != nullptr ? 0 : -1;
		}
		kvf_context *db = open_logged();
		if (db == nullptr) {
			ADD_FAILURE() << "open before the operation failed";
			return -2;
		}
		sw.arm(kvf_fd(db), at, how, exit_after);
		int ret = s.op(db);
		sw.disarm();
		// a failing call reports the I/O error, or that the file could
		// not grow (the writes of its new space failed)
		if (ret != 0 && kvf_error(db) != KVF_ERR_IO && kvf_error(db) != KVF_ERR_OOM) {
			ADD_FAILURE() << s.name << ", " << korvi::test::io_fault_name(how) << " at call " << at
			              << ": failed with error " << kvf_error(db);
		}
		kvf_close(db);
		return ret;
	}
	// The file after a case: the records ret says (either, for -2), a clean
	// check (dead space allowed after a kill), a next transaction.
	void verify(const std::string &what, int ret, bool killed, tally &t)
	{
		log.clear();
		kvf_context *db = open_logged();
		if (db == nullptr) {
			ADD_FAILURE() << what << ": the re-open failed: " << log;
			t.lost++;
			return;
		}
		model m = dump(db);
		bool ok = ret == 0 ? m == new_state : ret == -1 ? m == old_state : m == old_state || m == new_state;
		if (!ok) {
			t.lost++;
			ADD_FAILURE() << what << ": returned " << ret << " but the file holds " << m.size()
			              << " records, neither as expected (old " << old_state.size() << ", new "
			              << new_state.size() << ")";
		}
		log.clear();
		if (kvf_check(db, nullptr, nullptr) != 0 || (!killed && log.find("Dead space") != std::string::npos)) {
			t.check_failures++;
			ADD_FAILURE() << what << ": check: " << log;
		}
		if (transaction(db, [](kvf_context *x) { return store(x, "next", "commit"); }) != 0 ||
		    fetch(db, "next") != "commit" || kvf_check(db, nullptr, nullptr) != 0) {
			t.next_failures++;
			ADD_FAILURE() << what << ": the next transaction failed: " << log;
		}
		kvf_close(db);
	}
	void sweep(const scenario &s, io_fault how, long exit_after, tally &t)
	{
		io_fail_switch sw;
		for (long at = 1;; at++) {
			std::string what = std::string(s.name) + ", " + korvi::test::io_fault_name(how) + " at call " +
			                   std::to_string(at) +
			                   (exit_after ? ", exit " + std::to_string(exit_after) + " calls later" : "");
			restore();
			int ret;
			bool fired, killed = false;
			if (exit_after == 0) {
				ret = run_op(s, sw, at, how, 0);
				fired = sw.fired();
			} else {
				pid_t pid = fork();
				ASSERT_GE(pid, 0);
				if (pid == 0) {
					int r = run_op(s, sw, at, how, exit_after);
					_exit(sw.fired() ? (r == 0 ? 10 : 11) : (r == 0 ? 0 : 1));
				}
				int status = 0;
				ASSERT_EQ(waitpid(pid, &status, 0), pid);
				ASSERT_TRUE(WIFEXITED(status)) << what << " " << status;
				int code = WEXITSTATUS(status);
				killed = code == 77;
				fired = killed || code >= 10;
				ret = killed ? -2 : (code % 10 == 0 ? 0 : -1);
			}
			if (!fired) {
				EXPECT_EQ(ret, 0) << what << ": failed with no call failing";
				EXPECT_GT(at, 1) << s.name;
				return;
			}
			t.calls = std::max(t.calls, at);
			t.cases++;
			t.failed += ret == -1;
			t.killed += killed;
			verify(what, ret, killed, t);
			if (::testing::Test::HasFailure() && t.lost + t.check_failures + t.next_failures > 5) {
				return;
			}
		}
	}
};

void print(const char *scenario, const char *fault, const tally &t)
{
	printf("| %-28s | %-19s | %5ld | %5ld | %5ld | %6ld | %4ld | %5ld | %4ld |\n", scenario, fault, t.calls,
	       t.cases, t.failed, t.killed, t.lost, t.check_failures, t.next_failures);
}

void header()
{
	printf("| %-28s | %-19s | %5s | %5s | %5s | %6s | %4s | %5s | %4s |\n", "operation", "fault", "calls",
	       "cases", "-1", "killed", "lost", "check", "next");
}

TEST_P(KvfIoSweep, EachCallFailingLeavesTheOldOrTheNewState)
{
	header();
	for (const scenario &s : scenarios) {
		build(s);
		for (io_fault how : {io_fault::eio, io_fault::enospc, io_fault::short_io}) {
			tally t;
			sweep(s, how, 0, t);
			print(s.name, korvi::test::io_fault_name(how), t);
		}
	}
}

// The process ends one to three calls after a failing write, flush or size
// change, in the middle of what the failure set off (an undo, a roll-back):
// the next opener finds the old state or the new one.
TEST_P(KvfIoSweep, EachCallFailingThenAKillLeavesTheOldOrTheNewState)
{
	header();
	for (const scenario &s : scenarios) {
		if (!s.transactional) {
			continue;
		}
		build(s);
		tally t;
		// ENOSPC: the calls that change the file (writes, flushes, size
		// changes), whose failure sets off an undo or a roll-back
		for (long later = 1; later <= 3; later++) {
			sweep(s, io_fault::enospc, later, t);
		}
		print(s.name, "ENOSPC, exit 1-3 on", t);
	}
}

INSTANTIATE_TEST_SUITE_P(Files, KvfIoSweep, ::testing::Values(0, KVF_KEEP_DEAD | KVF_BYTE_SWAPPED),
                         [](const ::testing::TestParamInfo<int> &i) {
	                         return i.param == 0 ? std::string("HostOrder") : std::string("SwappedKeepingDead");
                         });

} // namespace
