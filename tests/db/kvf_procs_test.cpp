// Several processes on one file: lock offsets as the kernel shows them, the
// first-opener wipe, locks after fork, the timed chain lock, and a model
// test with processes killed inside commit.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "db/kvf/internal.h"
#include "db/kvf_fixture.h"
#include "common/proc_locks.h"

using namespace kvftest;

namespace {

struct lock_entry {
	pid_t pid;
	bool write;
	long long start, end; // end -1 = EOF
};

std::vector<lock_entry> proc_locks(ino_t inode)
{
	std::vector<lock_entry> r;
	std::ifstream f("/proc/locks");
	std::string line;
	while (std::getline(f, line)) {
		std::istringstream is(line);
		std::string id, kind, adv, rw, dev, start, end;
		pid_t pid;
		is >> id >> kind;
		if (kind == "->") {
			continue; // a waiter
		}
		is >> adv >> rw >> pid >> dev >> start >> end;
		if (kind != "POSIX") {
			continue;
		}
		size_t c = dev.rfind(':');
		if (c == std::string::npos || std::stoull(dev.substr(c + 1)) != inode) {
			continue;
		}
		r.push_back({pid, rw == "WRITE", std::stoll(start), end == "EOF" ? -1 : std::stoll(end)});
	}
	return r;
}

ino_t inode_of(const std::string &p)
{
	struct stat st;
	return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool has_lock(const std::vector<lock_entry> &v, pid_t pid, long long start, bool write)
{
	for (auto &e : v) {
		if (e.pid == pid && e.start == start && e.write == write) {
			return true;
		}
	}
	return false;
}

// A child that runs fn, reports on a pipe, then waits until killed.
struct holder {
	pid_t pid = -1;
	template <class F>
	void start(F fn)
	{
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(p[0]);
			char ok = fn() ? 'y' : 'n';
			if (write(p[1], &ok, 1) != 1) {
				_exit(1);
			}
			for (;;) {
				pause();
			}
		}
		close(p[1]);
		char c = 0;
		ASSERT_EQ(read(p[0], &c, 1), 1);
		close(p[0]);
		ASSERT_EQ(c, 'y');
	}
	void stop()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
			pid = -1;
		}
	}
	~holder() { stop(); }
};

} // namespace

class KvfProcs : public KvfTest {};

TEST_F(KvfProcs, LockOffsetsAsTheKernelShowsThem)
{
	kvf_context *db = open_db("l.kvf", 31, KVF_CLEAR_IF_FIRST);
	ASSERT_NE(db, nullptr);
	kvf_close(db);
	static const std::string key = "some key";
	KVF_DATA kd = d(key);
	uint32_t chain = kvf_old_hash(&kd) % 31;
	holder h;
	h.start([&] {
		kvf_context *c = open_db("l.kvf", 31, KVF_CLEAR_IF_FIRST);
		// in the order of the locks, which a wait must keep
		return c && kvf_transaction_lock(c, F_WRLCK, KVF_LOCK_WAIT) == 0 && kvf_chainlock(c, kd) == 0 &&
		       kvf_lock(c, -1, F_WRLCK) == 0 && kvf_nest_lock(c, 0, F_WRLCK, KVF_LOCK_WAIT) == 0;
	});
	auto dbl = proc_locks(inode_of(path("l.kvf")));
	auto al = proc_locks(inode_of(path("l.kvf") + "_AL"));
	EXPECT_TRUE(has_lock(dbl, h.pid, 168 + 4 * chain, true));
	EXPECT_TRUE(has_lock(dbl, h.pid, 164, true));
	EXPECT_TRUE(has_lock(al, h.pid, 0, true));
	EXPECT_TRUE(has_lock(al, h.pid, 4, false)); // active lock, read
	EXPECT_TRUE(has_lock(al, h.pid, 8, true));
	for (auto &e : dbl) {
		if (e.pid == h.pid) {
			EXPECT_EQ(e.start, e.end) << "one-byte locks only";
		}
	}
}

TEST_F(KvfProcs, RefusedSecondOpenKeepsTheLocks)
{
	kvf_context *db = open_db("b.kvf", 31, KVF_CLEAR_IF_FIRST);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(kvf_chainlock(db, d(std::string("k"))), 0);
	errno = 0;
	EXPECT_EQ(open_db("b.kvf", 31, KVF_CLEAR_IF_FIRST), nullptr);
	EXPECT_EQ(errno, EBUSY);
	// the refused open closed nothing of the file: our locks are all there
	EXPECT_TRUE(has_lock(proc_locks(inode_of(path("b.kvf") + "_AL")), getpid(), 4, false));
	bool chain_held = false;
	for (auto &e : proc_locks(inode_of(path("b.kvf")))) {
		chain_held |= e.pid == getpid() && e.write;
	}
	EXPECT_TRUE(chain_held);
	kvf_chainunlock(db, d(std::string("k")));
	kvf_close(db);
}

TEST_F(KvfProcs, ClearIfFirstWipesOnlyForTheFirstOpener)
{
	holder h;
	h.start([&] {
		kvf_context *c = open_db("c.kvf", 31, KVF_CLEAR_IF_FIRST);
		return c && store(c, "kept", "yes") == 0;
	});
	kvf_context *db = open_db("c.kvf", 31, KVF_CLEAR_IF_FIRST);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(fetch(db, "kept"), "yes"); // a second opener does not wipe
	kvf_close(db);
	h.stop();
	db = open_db("c.kvf", 31, KVF_CLEAR_IF_FIRST);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(fetch(db, "kept"), "<none>"); // nobody had it open
	kvf_close(db);
}

TEST_F(KvfProcs, ForkedChildHoldsNoLocksUntilReopen)
{
	kvf_context *db = open_db("f.kvf", 31, KVF_CLEAR_IF_FIRST);
	ASSERT_NE(db, nullptr);
	ino_t al = inode_of(path("f.kvf") + "_AL");
	int p[2], q[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(pipe(q), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		char c;
		if (write(p[1], "a", 1) != 1 || read(q[0], &c, 1) != 1) {
			_exit(1);
		}
		int r = kvf_reopen(db);
		if (write(p[1], r == 0 ? "b" : "x", 1) != 1 || read(q[0], &c, 1) != 1) {
			_exit(1);
		}
		_exit(0);
	}
	char c;
	ASSERT_EQ(read(p[0], &c, 1), 1);
	EXPECT_FALSE(has_lock(proc_locks(al), pid, 4, false));
	EXPECT_TRUE(has_lock(proc_locks(al), getpid(), 4, false));
	ASSERT_EQ(write(q[1], "go", 1), 1);
	ASSERT_EQ(read(p[0], &c, 1), 1);
	EXPECT_EQ(c, 'b');
	EXPECT_TRUE(has_lock(proc_locks(al), pid, 4, false));
	ASSERT_EQ(write(q[1], "go", 1), 1);
	int status;
	waitpid(pid, &status, 0);
	EXPECT_EQ(WEXITSTATUS(status), 0);
	// reopen_all with a long-lived parent takes no active lock
	EXPECT_EQ(kvf_reopen_all(1), 0);
	EXPECT_FALSE(has_lock(proc_locks(al), getpid(), 4, false));
	kvf_close(db);
}

TEST_F(KvfProcs, LockallNonblockFailsAgainstAChainLock)
{
	holder h;
	h.start([&] {
		kvf_context *c = open_db("n.kvf", 31);
		return c && kvf_chainlock(c, d("x")) == 0;
	});
	kvf_context *db = open_db("n.kvf", 31);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(kvf_lockall_nonblock(db), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_LOCK);
	EXPECT_EQ(db->allrecord_lock.count, 0u);
	EXPECT_EQ(db->num_lockrecs, 0);
	kvf_close(db);
}

namespace {

volatile sig_atomic_t other_timer_fired = 0;
void other_handler(int)
{
	other_timer_fired = 1;
}

} // namespace

TEST_F(KvfProcs, TimedLockTimesOutAndLeavesOtherTimersAlone)
{
	holder h;
	h.start([&] {
		kvf_context *c = open_db("t.kvf", 31);
		return c && kvf_chainlock(c, d(std::string("busy", 5))) == 0;
	});
	kvf_context *db = open_db("t.kvf", 31);
	ASSERT_NE(db, nullptr);
	// another thread's own timer, aimed at that thread
	other_timer_fired = 0;
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = other_handler;
	ASSERT_EQ(sigaction(SIGRTMIN + 1, &sa, nullptr), 0);
	struct other_state {
		timer_t t;
		bool armed_during = false;
		bool fired = false;
		volatile bool go = false;
	} st;
	pthread_t th;
	ASSERT_EQ(pthread_create(
	                  &th, nullptr,
	                  [](void *p) -> void * {
		                  auto *s = (other_state *)p;
		                  struct sigevent sev;
		                  memset(&sev, 0, sizeof(sev));
		                  sev.sigev_notify = SIGEV_THREAD_ID;
		                  sev.sigev_signo = SIGRTMIN + 1;
		                  sev._sigev_un._tid = (pid_t)syscall(SYS_gettid);
		                  timer_create(CLOCK_MONOTONIC, &sev, &s->t);
		                  struct itimerspec its = {{0, 0}, {2, 0}};
		                  timer_settime(s->t, 0, &its, nullptr);
		                  s->go = true;
		                  for (int i = 0; i < 400 && !other_timer_fired; i++) {
			                  usleep(10000);
		                  }
		                  s->fired = other_timer_fired;
		                  timer_delete(s->t);
		                  return nullptr;
	                  },
	                  &st),
	          0);
	while (!st.go) {
		usleep(1000);
	}
	struct timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	EXPECT_EQ(kvf_lock_bystring_with_timeout(db, "busy", 1), -1);
	clock_gettime(CLOCK_MONOTONIC, &b);
	double secs = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
	EXPECT_GE(secs, 0.9);
	EXPECT_LT(secs, 1.9);
	struct itimerspec left;
	ASSERT_EQ(timer_gettime(st.t, &left), 0);
	EXPECT_GT(left.it_value.tv_sec * 1000000000LL + left.it_value.tv_nsec, 0) << "the other timer was disarmed";
	pthread_join(th, nullptr);
	EXPECT_TRUE(st.fired);
	EXPECT_EQ(db->num_lockrecs, 0);
	// a free chain is taken at once, and 0 seconds waits without limit
	EXPECT_EQ(kvf_lock_bystring_with_timeout(db, "free", 1), 0);
	EXPECT_EQ(kvf_chainunlock(db, d(std::string("free", 5))), 0);
	kvf_close(db);
}

// ---- the model test ----

namespace {

const int NPROC = 4;

std::string key_of(int proc, int k)
{
	return "p" + std::to_string(proc) + "k" + std::to_string(k);
}

void send_line(int fd, const std::string &s)
{
	std::string l = s + "\n";
	ASSERT_LT(l.size(), (size_t)PIPE_BUF);
	ssize_t n = write(fd, l.data(), l.size());
	(void)n;
}

// One worker: random operations on its own keys (chains are shared), each
// reported to the parent while the change is already durable.
void worker(const std::string &file, int proc, int ops, int fd)
{
	kvf_context *db = kvf_open(file.c_str(), 0, 0, O_RDWR, 0600);
	if (db == nullptr) {
		_exit(2);
	}
	std::mt19937 rng(1234 + proc);
	auto val = [&] { return std::string(rng() % 60, (char)('a' + rng() % 26)); };
	for (int i = 0; i < ops; i++) {
		int k = (int)(rng() % 40);
		std::string key = key_of(proc, k);
		switch (rng() % 6) {
		case 0:
		case 1: {
			int flag = 1 + (int)(rng() % 3);
			std::string v = val();
			int r = store(db, key, v, flag);
			send_line(fd, "S " + std::to_string(proc) + " " + std::to_string(flag) + " " + key + " " +
			                      std::to_string(r) + " " + v);
			break;
		}
		case 2: {
			std::string v = val();
			int r = kvf_append(db, d(key), d(v));
			send_line(fd, "A " + std::to_string(proc) + " 0 " + key + " " + std::to_string(r) + " " + v);
			break;
		}
		case 3: {
			int r = kvf_delete(db, d(key));
			send_line(fd, "D " + std::to_string(proc) + " 0 " + key + " " + std::to_string(r) + " ");
			break;
		}
		case 4: {
			std::string f = fetch(db, key);
			send_line(fd, "F " + std::to_string(proc) + " 0 " + key + " 0 " + f);
			break;
		}
		case 5: {
			// a transaction with a nested start; sometimes cancelled
			std::vector<std::string> lines;
			if (kvf_transaction_start(db) != 0) {
				_exit(3);
			}
			int n = 1 + (int)(rng() % 6);
			for (int j = 0; j < n; j++) {
				std::string kk = key_of(proc, (int)(rng() % 40));
				if (j == n / 2 && kvf_transaction_start(db) != 0) {
					_exit(3);
				}
				if (rng() % 3 == 0) {
					int r = kvf_delete(db, d(kk));
					lines.push_back("D " + std::to_string(proc) + " 0 " + kk + " " +
					                std::to_string(r) + " ");
				} else {
					std::string v = val();
					int r = store(db, kk, v, KVF_STORE_REPLACE);
					lines.push_back("S " + std::to_string(proc) + " 1 " + kk + " " +
					                std::to_string(r) + " " + v);
				}
				if (j == n / 2 && kvf_transaction_commit(db) != 0) {
					_exit(3);
				}
			}
			if (n / 2 >= n) {
				_exit(3);
			}
			if (rng() % 5 == 0) {
				kvf_transaction_cancel(db);
				break;
			}
			if (kvf_transaction_commit(db) != 0) {
				_exit(4);
			}
			for (auto &l : lines) {
				send_line(fd, l);
			}
			break;
		}
		}
	}
	kvf_close(db);
	_exit(0);
}

struct model {
	std::map<std::string, std::string> kv;
	int mismatches = 0;
	void apply(const std::string &line)
	{
		std::istringstream is(line);
		std::string op, proc, flag, key, res;
		is >> op >> proc >> flag >> key >> res;
		std::string v;
		std::getline(is, v);
		if (!v.empty() && v[0] == ' ') {
			v.erase(0, 1);
		}
		int r = std::stoi(res);
		bool exists = kv.count(key) != 0;
		if (op == "S") {
			int f = std::stoi(flag);
			int want = (f == KVF_STORE_INSERT && exists) || (f == KVF_STORE_MODIFY && !exists) ? -1 : 0;
			if (r != want) {
				ADD_FAILURE() << "store result " << line;
				mismatches++;
			}
			if (r == 0) {
				kv[key] = v;
			}
		} else if (op == "A") {
			EXPECT_EQ(r, 0) << line;
			kv[key] += v;
		} else if (op == "D") {
			if (r != (exists ? 0 : -1)) {
				ADD_FAILURE() << "delete result " << line;
				mismatches++;
			}
			kv.erase(key);
		} else if (op == "F") {
			std::string want = exists ? kv[key] : "<none>";
			if (v != want) {
				ADD_FAILURE() << "fetch " << key << " got '" << v << "' want '" << want << "'";
				mismatches++;
			}
		}
	}
};

void read_lines(int fd, model &m)
{
	std::string buf;
	char tmp[8192];
	ssize_t n;
	while ((n = read(fd, tmp, sizeof(tmp))) > 0) {
		buf.append(tmp, (size_t)n);
		size_t pos;
		while ((pos = buf.find('\n')) != std::string::npos) {
			m.apply(buf.substr(0, pos));
			buf.erase(0, pos + 1);
		}
	}
}

korvi::kvf::commit_stage kill_stage;
int kill_skip; // times the stage passes before the kill
void kill_at(korvi::kvf::commit_stage s)
{
	if (s == kill_stage && kill_skip-- == 0) {
		raise(SIGKILL);
	}
}

} // namespace

TEST_F(KvfProcs, ModelWithConcurrentWritersAndKillsInsideCommit)
{
	unsetenv("KVF_NO_FSYNC"); // durability is what this test is about
	const std::string file = path("model.kvf");
	kvf_context *db = kvf_open(file.c_str(), 13, 0, O_RDWR | O_CREAT, 0600);
	ASSERT_NE(db, nullptr);
	kvf_close(db);
	model m;
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	pid_t pids[NPROC];
	for (int i = 0; i < NPROC; i++) {
		pids[i] = fork();
		ASSERT_GE(pids[i], 0);
		if (pids[i] == 0) {
			close(p[0]);
			worker(file, i, 300, p[1]);
		}
	}
	close(p[1]);
	read_lines(p[0], m);
	close(p[0]);
	for (int i = 0; i < NPROC; i++) {
		int status;
		waitpid(pids[i], &status, 0);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << i << " status " << status;
	}
	EXPECT_EQ(m.mismatches, 0);
	db = kvf_open(file.c_str(), 0, 0, O_RDWR, 0600);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	EXPECT_EQ(dump(db), m.kv);
	kvf_close(db);

	// torn: the area's write was cut short by the kill (its first bytes,
	// the valid magic among them, out; its final word not).
	struct {
		korvi::kvf::commit_stage stage;
		bool committed;
		bool torn;
	} kills[] = {
	        {korvi::kvf::commit_stage::recovery_written, false, false},
	        {korvi::kvf::commit_stage::recovery_written, false, true},
	        {korvi::kvf::commit_stage::recovery_durable, false, false},
	        {korvi::kvf::commit_stage::pages_partly_written, false, false},
	        {korvi::kvf::commit_stage::before_repack, true, false},
	};
	int round = 0;
	for (auto &k : kills) {
		round++;
		const std::string victim = m.kv.begin()->first;
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			kvf_context *c = kvf_open(file.c_str(), 0, 0, O_RDWR, 0600);
			if (c == nullptr || kvf_transaction_start(c) != 0) {
				_exit(2);
			}
			kill_stage = k.stage;
			korvi::kvf::commit_stage_hook = kill_at;
			for (int i = 0; i < 60; i++) {
				if (store(c, "kill" + std::to_string(round) + "-" + std::to_string(i),
				          std::string(300, 'k')) != 0) {
					_exit(3);
				}
			}
			// an existing record changes too, in the header page
			if (kvf_delete(c, d(victim)) != 0) {
				_exit(3);
			}
			kvf_transaction_commit(c);
			_exit(5); // never reached: every stage kills
		}
		int status;
		waitpid(pid, &status, 0);
		ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << " " << status;
		if (k.committed) {
			for (int i = 0; i < 60; i++) {
				m.kv["kill" + std::to_string(round) + "-" + std::to_string(i)] = std::string(300, 'k');
			}
			m.kv.erase(victim);
		}
		if (k.torn) {
			int fd = open(file.c_str(), O_RDWR);
			ASSERT_GE(fd, 0);
			uint32_t head = 0, rec[6] = {};
			ASSERT_EQ(pread(fd, &head, 4, 44), 4);
			ASSERT_NE(head, 0u);
			ASSERT_EQ(pread(fd, rec, sizeof(rec), head), (ssize_t)sizeof(rec));
			ASSERT_EQ(rec[5], 0xf53bc0e7u) << "a valid area was written";
			uint32_t stale = 0;
			ASSERT_EQ(pwrite(fd, &stale, 4, head + 24 + rec[3] - 4), 4);
			close(fd);
		}
		db = kvf_open(file.c_str(), 0, 0, O_RDWR, 0600);
		ASSERT_NE(db, nullptr) << "round " << round;
		log_to_stderr(db);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0) << "round " << round;
		EXPECT_EQ(dump(db), m.kv) << "round " << round;
		kvf_close(db);
	}
}

namespace {

std::vector<uint8_t> file_bytes(const std::string &p)
{
	std::ifstream f(p, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

} // namespace

// A transaction that changes a few bytes here and there in pages of the old
// file (values replaced in place, chain heads of a table spread over many
// pages, a delete) is killed before and while its pages go out: the next
// opener puts back every byte it changed, and the file is the old one but
// for its recovery area.
TEST_F(KvfProcs, KilledCommitRestoresTheOldBytes)
{
	unsetenv("KVF_NO_FSYNC");
	const std::string file = path("bytes.kvf");
	kvf_context *db = kvf_open(file.c_str(), 8191, 0, O_RDWR | O_CREAT, 0600);
	ASSERT_NE(db, nullptr);
	std::map<std::string, std::string> model;
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(kvf_transaction_start(db), 0);
		for (int i = 0; i < 400; i++) {
			std::string k = "key" + std::to_string(i), v = std::string(150, (char)('a' + round)) + k;
			ASSERT_EQ(store(db, k, v), 0);
			model[k] = v;
		}
		ASSERT_EQ(kvf_transaction_commit(db), 0);
	}
	kvf_close(db);
	// The commit's writes: the header page with the chain heads after it,
	// then the runs of data pages.
	struct {
		korvi::kvf::commit_stage stage;
		int skip;
	} kills[] = {{korvi::kvf::commit_stage::recovery_durable, 0},
	             {korvi::kvf::commit_stage::pages_partly_written, 0},
	             {korvi::kvf::commit_stage::pages_partly_written, 1},
	             {korvi::kvf::commit_stage::pages_partly_written, 2}};
	for (auto kl : kills) {
		const std::vector<uint8_t> before = file_bytes(file);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			kvf_context *c = kvf_open(file.c_str(), 0, 0, O_RDWR, 0600);
			if (c == nullptr || kvf_transaction_start(c) != 0) {
				_exit(2);
			}
			kill_stage = kl.stage;
			kill_skip = kl.skip;
			korvi::kvf::commit_stage_hook = kill_at;
			for (int i = 0; i < 400; i += 7) {
				std::string k = "key" + std::to_string(i);
				if (store(c, k, std::string(150, 'z') + k) != 0) {
					_exit(3);
				}
			}
			if (kvf_delete(c, d("key5")) != 0 || store(c, "new", "value") != 0) {
				_exit(3);
			}
			kvf_transaction_commit(c);
			_exit(5);
		}
		int status;
		waitpid(pid, &status, 0);
		ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << kl.skip << " " << status;
		db = kvf_open(file.c_str(), 0, 0, O_RDWR, 0600);
		ASSERT_NE(db, nullptr);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		EXPECT_EQ(dump(db), model) << kl.skip;
		kvf_close(db);
		const std::vector<uint8_t> after = file_bytes(file);
		ASSERT_EQ(after.size(), before.size());
		uint32_t head = le32(before, 44);
		ASSERT_NE(head, 0u);
		uint64_t area_end = (uint64_t)head + 24 + le32(before, head + 4);
		size_t differ = 0;
		for (size_t i = 0; i < before.size(); i++) {
			if (before[i] != after[i] && (i < head || i >= area_end)) {
				differ++;
			}
		}
		EXPECT_EQ(differ, 0u) << "bytes outside the recovery area not restored";
	}
}

// Another process grows the file and puts a record at its very end; a
// fetch here, with the old size in mind, must find it.
TEST_F(KvfProcs, FetchBeyondTheSizeWeKnew)
{
	int go[2], done[2];
	ASSERT_EQ(pipe(go), 0);
	ASSERT_EQ(pipe(done), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		kvf_context *c = open_db("g.kvf", 31);
		char ch;
		if (c == nullptr || write(done[1], "o", 1) != 1 || read(go[0], &ch, 1) != 1) {
			_exit(1);
		}
		// a fresh file carves its first record from the end of the new space
		int r = store(c, "tail", std::string(40, 't'));
		if (write(done[1], r == 0 ? "s" : "x", 1) != 1) {
			_exit(1);
		}
		_exit(0);
	}
	char ch;
	ASSERT_EQ(read(done[0], &ch, 1), 1);
	kvf_context *db = open_db("g.kvf", 31, 0, O_RDWR);
	ASSERT_NE(db, nullptr);
	size_t before = kvf_map_size(db);
	ASSERT_EQ(write(go[1], "g", 1), 1);
	ASSERT_EQ(read(done[0], &ch, 1), 1);
	ASSERT_EQ(ch, 's');
	waitpid(pid, nullptr, 0);
	EXPECT_EQ(kvf_map_size(db), before); // nothing told us yet
	EXPECT_EQ(fetch(db, "tail"), std::string(40, 't'));
	kvf_close(db);
}

namespace {

// Makes every later statx of this process fail with err, as a kernel
// without it or a sandbox that refuses it does.
bool refuse_statx(int err)
{
	struct sock_filter f[] = {
	        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
	        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statx, 0, 1),
	        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uint32_t)err),
	        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {(unsigned short)(sizeof(f) / sizeof(f[0])), f};
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

} // namespace

// The size a transaction's start looks at comes from statx asking for the
// length alone; where statx is missing or refused the full status serves,
// and a file grown by another process is still seen, in and out of a
// transaction.
TEST_F(KvfProcs, SizeFromTheFullStatusWhereStatxIsRefused)
{
	for (int err : {0, ENOSYS, EPERM}) {
		SCOPED_TRACE(err);
		std::string name = "statx" + std::to_string(err) + ".kvf";
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			if (err != 0 && !refuse_statx(err)) {
				_exit(77); // no filters here (a sandbox of its own, an old kernel)
			}
			// a process of its own grows the file once this one has it open
			int go[2];
			if (pipe(go) != 0) {
				_exit(3);
			}
			pid_t g = fork();
			if (g == 0) {
				// a parent that fails first closes the pipe: no wait forever
				close(go[1]);
				char ch;
				if (read(go[0], &ch, 1) != 1) {
					_exit(1);
				}
				kvf_context *c = open_db(name, 31, 0, O_RDWR);
				_exit(c != nullptr && store(c, "big", std::string(100000, 'b')) == 0 ? 0 : 1);
			}
			kvf_context *db = open_db(name, 31);
			if (g < 0 || db == nullptr || store(db, "first", "1") != 0) {
				_exit(3);
			}
			size_t before = kvf_map_size(db);
			int st = 0;
			if (write(go[1], "g", 1) != 1 || waitpid(g, &st, 0) != g || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
				_exit(4);
			}
			off_t len = 0;
			struct stat full;
			if (korvi::kvf::file_size(db->fd, &len) != 0 || fstat(db->fd, &full) != 0 || len != full.st_size ||
			    len <= (off_t)before) {
				_exit(5);
			}
			if (kvf_transaction_start(db) != 0 || kvf_map_size(db) != (size_t)len ||
			    store(db, "second", "2") != 0 || kvf_transaction_commit(db) != 0 ||
			    fetch(db, "big") != std::string(100000, 'b') || fetch(db, "second") != "2") {
				_exit(6);
			}
			kvf_close(db);
			_exit(0);
		}
		int st = 0;
		ASSERT_EQ(waitpid(pid, &st, 0), pid);
		ASSERT_TRUE(WIFEXITED(st));
		if (WEXITSTATUS(st) == 77) {
			GTEST_SKIP() << "statx cannot be refused here";
		}
		EXPECT_EQ(WEXITSTATUS(st), 0);
	}
}

// The commit writes page 0, the sequence number among its header words,
// from the copy it took at its first write there. Each way another process
// counts the number up must wait for the commit, and its increment must be
// in the file after it, beside the transaction's own.
TEST_F(KvfProcs, IncrementsOfOtherProcessesWaitForTheCommit)
{
	using records = std::map<std::string, std::string>;
	struct {
		const char *what;
		bool (*change)(kvf_context *);
		void (*expect)(records &);
	} cases[] = {
	        {"store", [](kvf_context *c) { return store(c, "child", "c") == 0; },
	         [](records &m) { m["child"] = "c"; }},
	        {"append", [](kvf_context *c) { return kvf_append(c, d("base1"), d("+")) == 0; },
	         [](records &m) { m["base1"] = "v+"; }},
	        {"delete", [](kvf_context *c) { return kvf_delete(c, d("base2")) == 0; },
	         [](records &m) { m.erase("base2"); }},
	        {"increment under a chain lock",
	         [](kvf_context *c) {
		         if (kvf_chainlock(c, d("any")) != 0) {
			         return false;
		         }
		         kvf_increment_seqnum_nonblock(c);
		         return kvf_chainunlock(c, d("any")) == 0;
	         },
	         [](records &) {}},
	        {"wipe", [](kvf_context *c) { return kvf_wipe_all(c) == 0; }, [](records &m) { m.clear(); }},
	};
	for (auto &tc : cases) {
		SCOPED_TRACE(tc.what);
		const std::string name = std::string("seq-") + std::to_string(&tc - cases) + ".kvf";
		int go[2];
		ASSERT_EQ(pipe(go), 0);
		// Forked before this process opens the file: a process holds one
		// handle of a file.
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			char ch;
			if (read(go[0], &ch, 1) != 1) {
				_exit(1);
			}
			kvf_context *c = open_db(name, 31, KVF_KEEP_SEQUENCE, O_RDWR);
			bool ok = c != nullptr && tc.change(c);
			_exit(ok && kvf_close(c) == 0 ? 0 : 2);
		}
		close(go[0]);
		kvf_context *db = open_db(name, 31, KVF_KEEP_SEQUENCE);
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 4; i++) {
			ASSERT_EQ(store(db, "base" + std::to_string(i), "v"), 0);
		}
		const int before = kvf_get_seqnum(db);
		ASSERT_EQ(kvf_transaction_start(db), 0);
		ASSERT_EQ(store(db, "parent", "p"), 0); // page 0 copied here
		ASSERT_EQ(write(go[1], "g", 1), 1);
		// The other process must be held at a lock, not finish now.
		// (a wipe, a transaction of its own, waits at the transaction lock,
		// which lives on the "_AL" side)
		const ino_t ino = inode_of(path(name)), al = inode_of(path(name) + "_AL");
		bool waiting = false, exited = false;
		int status = 0;
		for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		     !waiting && !exited && std::chrono::steady_clock::now() < end;) {
			waiting = korvi::test::waits_for_lock(pid, ino) || korvi::test::waits_for_lock(pid, al);
			exited = waitpid(pid, &status, WNOHANG) == pid;
			if (!waiting && !exited) {
				sched_yield();
			}
		}
		EXPECT_TRUE(waiting) << (exited ? "finished inside the transaction" : "never reached its lock");
		ASSERT_EQ(kvf_transaction_commit(db), 0);
		if (!exited) {
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
		}
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
		EXPECT_EQ(kvf_get_seqnum(db), before + 2);
		records want = {{"base0", "v"}, {"base1", "v"}, {"base2", "v"}, {"base3", "v"}, {"parent", "p"}};
		tc.expect(want);
		EXPECT_EQ(dump(db), want);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		kvf_close(db);
		close(go[1]);
	}
}

// While this process holds the all-record read lock (and reads the chain
// heads from its one copy of them), another process's change to the chain
// waits for the lock; once it is let go and taken again, the reads see the
// change, not the heads read before it.
TEST_F(KvfProcs, ChangesOfOtherProcessesWaitForTheAllRecordReadLock)
{
	using records = std::map<std::string, std::string>;
	struct {
		const char *what;
		bool (*change)(kvf_context *);
		void (*expect)(records &);
	} cases[] = {
	        {"replace", [](kvf_context *c) { return store(c, "k", std::string(300, 'n')) == 0; },
	         [](records &m) { m["k"] = std::string(300, 'n'); }},
	        {"insert", [](kvf_context *c) { return store(c, "new", "x", KVF_STORE_INSERT) == 0; },
	         [](records &m) { m["new"] = "x"; }},
	        {"delete", [](kvf_context *c) { return kvf_delete(c, d("k")) == 0; },
	         [](records &m) { m.erase("k"); }},
	};
	for (auto &tc : cases) {
		SCOPED_TRACE(tc.what);
		const std::string name = std::string("ar-") + std::to_string(&tc - cases) + ".kvf";
		int go[2];
		ASSERT_EQ(pipe(go), 0);
		pid_t pid = fork(); // before this process opens the file: one handle a process
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			char ch;
			if (read(go[0], &ch, 1) != 1) {
				_exit(1);
			}
			kvf_context *c = open_db(name, 1, 0, O_RDWR);
			bool ok = c != nullptr && tc.change(c);
			_exit(ok && kvf_close(c) == 0 ? 0 : 2);
		}
		close(go[0]);
		kvf_context *db = open_db(name, 1); // one chain: every change moves its head
		ASSERT_NE(db, nullptr);
		records want = {{"k", "old"}, {"a", "1"}, {"b", "2"}};
		for (auto &[k, v] : want) {
			ASSERT_EQ(store(db, k, v), 0);
		}
		ASSERT_EQ(kvf_lockall_read(db), 0);
		EXPECT_EQ(fetch(db, "k"), "old");
		ASSERT_EQ(write(go[1], "g", 1), 1);
		const ino_t ino = inode_of(path(name));
		bool waiting = false, exited = false;
		int status = 0;
		for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		     !waiting && !exited && std::chrono::steady_clock::now() < end;) {
			waiting = korvi::test::waits_for_lock(pid, ino);
			exited = waitpid(pid, &status, WNOHANG) == pid;
			if (!waiting && !exited) {
				sched_yield();
			}
		}
		EXPECT_TRUE(waiting) << (exited ? "changed the file under the read lock" : "never reached its lock");
		for (auto &[k, v] : want) {
			EXPECT_EQ(fetch(db, k), v) << k;
		}
		EXPECT_EQ(fetch(db, "new"), "<none>");
		ASSERT_EQ(kvf_unlockall_read(db), 0);
		if (!exited) {
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
		}
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
		tc.expect(want);
		for (const char *k : {"k", "a", "b", "new"}) {
			EXPECT_EQ(fetch(db, k), want.count(k) ? want[k] : "<none>") << k;
		}
		ASSERT_EQ(kvf_lockall_read(db), 0);
		for (const char *k : {"k", "a", "b", "new"}) {
			EXPECT_EQ(fetch(db, k), want.count(k) ? want[k] : "<none>") << k;
		}
		EXPECT_EQ(dump(db), want);
		ASSERT_EQ(kvf_unlockall_read(db), 0);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		kvf_close(db);
		close(go[1]);
	}
}

// A read traversal under the all-record read lock while another process's
// transaction commits: the commit waits for the reader (it is seen waiting
// on the data file), then succeeds; the reader sees only the records of
// before. The reader used to wait for the
// transaction lock under its read lock, which made the kernel refuse the
// commit's upgrade as a deadlock until the commit gave up.
TEST_F(KvfProcs, CommitWaitsForAReaderTraversingUnderTheReadLock)
{
	{
		kvf_context *db = open_db();
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 50; i++) {
			ASSERT_EQ(store(db, "k" + std::to_string(i), "before"), 0);
		}
		kvf_close(db);
	}
	int to_writer[2], from_writer[2];
	ASSERT_EQ(pipe(to_writer), 0);
	ASSERT_EQ(pipe(from_writer), 0);
	pid_t pid = fork(); // before this process opens the file: one handle a process
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		char ch = 'n';
		kvf_context *c = open_db("t.kvf", 0, 0, O_RDWR);
		bool ok = c != nullptr && kvf_transaction_start(c) == 0;
		for (int i = 0; ok && i < 50; i++) {
			ok = store(c, "k" + std::to_string(i), "after") == 0;
		}
		ch = ok ? 'o' : 'n';
		if (write(from_writer[1], &ch, 1) != 1 || read(to_writer[0], &ch, 1) != 1) {
			_exit(1);
		}
		ch = ok && kvf_transaction_commit(c) == 0 ? 'c' : 'f';
		_exit(write(from_writer[1], &ch, 1) == 1 && kvf_close(c) == 0 ? 0 : 2);
	}
	char ch = 0;
	ASSERT_EQ(read(from_writer[0], &ch, 1), 1);
	ASSERT_EQ(ch, 'o');
	kvf_context *db = open_db();
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(kvf_lockall_read(db), 0);
	// The commit is asked for, and seen waiting for this reader, before the
	// reader's pass starts.
	ASSERT_EQ(write(to_writer[1], "c", 1), 1);
	bool waited = false;
	for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	     !(waited = korvi::test::waits_for_lock(pid, inode_of(path()))) && std::chrono::steady_clock::now() < end;) {
		sched_yield();
	}
	EXPECT_TRUE(waited) << "the commit did not wait for the reader";
	std::pair<int, int> seen = {0, 0}; // before, other
	int n = kvf_traverse_read(
	        db,
	        [](kvf_context *, KVF_DATA, KVF_DATA v, void *p) {
		        auto *s = (std::pair<int, int> *)p;
		        (std::string((char *)v.dptr, v.dsize) == "before" ? s->first : s->second)++;
		        return 0;
	        },
	        &seen);
	EXPECT_EQ(n, 50);
	EXPECT_EQ(seen, std::make_pair(50, 0));
	ASSERT_EQ(kvf_unlockall_read(db), 0);
	ASSERT_EQ(read(from_writer[0], &ch, 1), 1);
	EXPECT_EQ(ch, 'c') << "the writer's commit failed";
	int status = -1;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_EQ(fetch(db, "k7"), "after");
	kvf_close(db);
	for (int fd : {to_writer[0], to_writer[1], from_writer[0], from_writer[1]}) {
		close(fd);
	}
}

#if defined(KORVI_ASSERTIONS)
// A wait out of the one order of the locks by the engine's own path stops
// the process at the wait, before any other process has to meet the cycle
// it could close. (What a caller holds around a call is its own order:
// kvf_locks_test.cpp.)
using KvfLockOrderDeathTest = KvfProcs;

TEST_F(KvfLockOrderDeathTest, WaitOutOfOrderStopsTheProcess)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct {
		const char *name;
		void (*locks)(kvf_context *);
		const char *message;
	} cases[] = {
	        {"the transaction lock under the engine's all-record read lock",
	         [](kvf_context *db) {
		         korvi::kvf::lock_allrecord(db, F_RDLCK, KVF_LOCK_WAIT, false);
		         korvi::kvf::transaction_lock(db, F_RDLCK, KVF_LOCK_WAIT);
	         },
	         "waiting for the transaction lock while holding the all-record or chain lock"},
	        {"a chain under the engine's free-list lock",
	         [](kvf_context *db) {
		         korvi::kvf::lock_chain(db, -1, F_WRLCK);
		         korvi::kvf::lock_chain(db, 0, F_WRLCK);
	         },
	         "waiting for the all-record or chain lock while holding the free-list lock"},
	        {"a second chain for writing",
	         [](kvf_context *db) {
		         korvi::kvf::lock_chain(db, 1, F_WRLCK);
		         korvi::kvf::lock_chain(db, 2, F_WRLCK);
	         },
	         "waiting for the all-record or chain lock while holding the all-record or chain lock"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_DEATH(
		        {
			        kvf_context *db = open_db("o.kvf", 131);
			        dir.remove_now();
			        if (db != nullptr && store(db, "a", "1") == 0) {
				        c.locks(db);
			        }
		        },
		        c.message);
	}
	// The orders every path keeps pass: a key iteration, a store, a
	// transaction, a read traversal under the all-record read lock.
	kvf_context *db = open_db("o.kvf", 131);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(store(db, "a", "1"), 0);
	ASSERT_EQ(store(db, "b", "2"), 0);
	KVF_DATA k = kvf_firstkey(db);
	int keys = 0;
	while (k.dptr != nullptr) {
		keys++;
		KVF_DATA n = kvf_nextkey(db, k);
		free(k.dptr);
		k = n;
	}
	EXPECT_EQ(keys, 2);
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(store(db, "c", "3"), 0);
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	ASSERT_EQ(kvf_lockall_read(db), 0);
	EXPECT_EQ(kvf_traverse_read(db, nullptr, nullptr), 3);
	ASSERT_EQ(kvf_unlockall_read(db), 0);
	kvf_close(db);
}
#endif

namespace {

// The pause of a walk in one process between two header reads, while
// another process acts: the 2nd header read after arming waits for a byte
// from the other process.
int walk_fd = -1, go_fd = -1, done_fd = -1, header_reads = -1;

korvi::kvf::io_verdict pause_at_second_header(int fd, korvi::kvf::sys_call call, size_t len)
{
	if (fd == walk_fd && call == korvi::kvf::sys_call::read && len == korvi::kvf::REC_SIZE &&
	    header_reads >= 0 && ++header_reads == 2) {
		char c = 'g';
		if (write(go_fd, &c, 1) != 1 || read(done_fd, &c, 1) != 1) {
			abort();
		}
	}
	return {};
}

} // namespace

// A key iteration holds its chain for reading, as a read traversal of
// another process does: it must not unlink a dead record the traversal
// may be about to step onto (which would take it off the chain and into
// the free list, and the traversal with it).
TEST_F(KvfProcs, AKeyIterationLeavesDeadRecordsToWriters)
{
	kvf_context *db = open_db("k.kvf", 1, KVF_KEEP_DEAD);
	ASSERT_NE(db, nullptr);
	// one chain, newest first: A, D, B
	for (const char *k : {"B", "D", "A"}) {
		ASSERT_EQ(store(db, k, std::string(40, k[0])), 0);
	}
	ASSERT_EQ(kvf_delete(db, d("D")), 0); // kept dead in the chain
	kvf_close(db);
	int go[2], done[2];
	ASSERT_EQ(pipe(go), 0);
	ASSERT_EQ(pipe(done), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		kvf_context *c = open_db("k.kvf", 1, 0, O_RDWR);
		char ch;
		if (c == nullptr || read(go[0], &ch, 1) != 1) {
			_exit(1);
		}
		// the iteration passes the dead record D on its way from A to B
		KVF_DATA k = kvf_firstkey(c);
		KVF_DATA n = kvf_nextkey(c, k);
		bool ok = n.dptr != nullptr && n.dsize == 1 && n.dptr[0] == 'B';
		free(k.dptr);
		free(n.dptr);
		ch = ok ? 'y' : 'n';
		_exit(write(done[1], &ch, 1) == 1 && ok ? 0 : 1);
	}
	close(go[0]);
	close(done[1]);
	db = open_db("k.kvf", 1, 0, O_RDWR);
	ASSERT_NE(db, nullptr);
	walk_fd = kvf_fd(db);
	go_fd = go[1];
	done_fd = done[0];
	header_reads = -1;
	korvi::kvf::set_io_fault_hook(pause_at_second_header);
	std::set<std::string> seen;
	struct ctx {
		std::set<std::string> *seen;
	} cx = {&seen};
	int n = kvf_traverse_read(
	        db,
	        [](kvf_context *, KVF_DATA k, KVF_DATA, void *p) {
		        ((ctx *)p)->seen->insert(std::string((const char *)k.dptr, k.dsize));
		        // from the first record on: its header again, then D's
		        header_reads = header_reads < 0 ? 0 : header_reads;
		        return 0;
	        },
	        &cx);
	int err = kvf_error(db);
	korvi::kvf::set_io_fault_hook(nullptr);
	EXPECT_GE(header_reads, 2) << "the walk never paused";
	EXPECT_EQ(n, 2) << "error " << err;
	EXPECT_EQ(seen, (std::set<std::string>{"A", "B"}));
	int status = -1;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
	close(go[1]);
	close(done[0]);
}

// Another process's stores, deletes and commits move where spans begin
// behind this handle's index of them (records carved from free space,
// free entries merged, the file grown, a transaction's pages): this
// handle's writes through every record afterwards, its own and the
// other's (replaces that move a record, replaces in place, deletes), all
// succeed, and a whole walk of the file is needed only once, for the
// first write.
TEST_F(KvfProcs, OtherProcessesChangingTheLayoutRefuseNoWrite)
{
	const uint64_t walks = korvi::kvf::fast_paths.span_walks.load();
	kvf_context *db = open_db("s.kvf", 7);
	ASSERT_NE(db, nullptr);
	for (int i = 0; i < 100; i++) {
		ASSERT_EQ(store(db, "p" + std::to_string(i), std::string(20 + i * 37 % 900, 'p')), 0);
	}
	ASSERT_EQ(kvf_delete(db, d("p0")), 0);
	EXPECT_EQ(korvi::kvf::fast_paths.span_walks.load(), walks + 1);
	for (int round = 0; round < 6; round++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			// the handle of the parent, open again in the child: a process
			// of its own on the file
			kvf_context *c = db;
			std::mt19937 rng(round);
			bool ok = kvf_reopen(c) == 0;
			const bool tx = round % 2 == 1;
			if (ok && tx) {
				ok = kvf_transaction_start(c) == 0;
			}
			for (int i = 0; ok && i < 300; i++) {
				std::string k = "c" + std::to_string(round) + "-" + std::to_string(rng() % 150);
				switch (rng() % 3) {
				case 0:
					ok = store(c, k, std::string(10 + rng() % 3000, 'c')) == 0;
					break;
				case 1:
					ok = kvf_delete(c, d(k)) == 0 || kvf_error(c) == KVF_ERR_NOEXIST;
					break;
				default: {
					std::string p = "p" + std::to_string(rng() % 100);
					ok = kvf_delete(c, d(p)) == 0 || kvf_error(c) == KVF_ERR_NOEXIST;
					break;
				}
				}
			}
			if (ok && tx) {
				ok = kvf_transaction_commit(c) == 0;
			}
			_exit(ok && kvf_close(c) == 0 ? 0 : 1);
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
		int i = 0;
		for (auto &[k, v] : dump(db)) {
			int r;
			switch (i++ % 3) {
			case 0:
				r = store(db, k, v + std::string(500, 'm')); // moves
				break;
			case 1:
				r = store(db, k, std::string(v.size(), 'i')); // in place
				break;
			default:
				r = kvf_delete(db, d(k));
				break;
			}
			ASSERT_EQ(r, 0) << "round " << round << ", key " << k << ": " << kvf_errorstr(db);
		}
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0) << "round " << round;
	}
	EXPECT_EQ(korvi::kvf::fast_paths.span_walks.load(), walks + 1) << "whole walks of the file after the first";
	kvf_close(db);
}
