// A commit whose writes fail, or whose process dies, at each write it makes
// in turn: the file left behind passes the check on the same handle and
// after a reopen, holds either the old or the new records, and a failed
// commit leaves no space behind that nothing owns.
//
// The write calls of this program pass through the wrappers below, which
// leave every descriptor alone but the one a test arms.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include "db/kvf/internal.h"
#include "db/kvf_fixture.h"

using namespace kvftest;

namespace {

// The armed descriptor, the write call (counted from 1) that fails or
// kills, and how: fail with ENOSPC, or end the process at once (after
// writing half of the call's bytes when torn).
enum class fault { fail, kill, kill_torn };
struct armed_fault {
	int fd = -1;
	int at = 0;
	int count = 0;
	fault how = fault::fail;
	bool hit = false;
} armed;

// True when this call is the armed one; counts the calls on the armed fd.
bool strike(int fd)
{
	if (fd != armed.fd || armed.fd < 0) {
		return false;
	}
	if (++armed.count != armed.at) {
		return false;
	}
	armed.hit = true;
	return true;
}

template <typename F>
F real(const char *name)
{
	return (F)dlsym(RTLD_NEXT, name);
}

// A process killed in a write leaves whole pages of it written, never part
// of one: half the write, down to a page.
size_t torn_at(size_t n)
{
	return (n / 2) & ~(size_t)4095;
}

[[noreturn]] void die()
{
	raise(SIGKILL);
	_exit(99);
}

} // namespace

extern "C" ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
	static auto f = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
	if (strike(fd)) {
		if (armed.how == fault::fail) {
			errno = ENOSPC;
			return -1;
		}
		if (armed.how == fault::kill_torn && torn_at(n) != 0) {
			f(fd, buf, torn_at(n), off);
		}
		die();
	}
	return f(fd, buf, n, off);
}

extern "C" ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off)
{
	return pwrite(fd, buf, n, off);
}

extern "C" ssize_t pwritev(int fd, const struct iovec *v, int n, off_t off)
{
	static auto f = real<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev");
	if (strike(fd)) {
		if (armed.how == fault::fail) {
			errno = ENOSPC;
			return -1;
		}
		if (armed.how == fault::kill_torn) {
			size_t total = 0;
			for (int i = 0; i < n; i++) {
				total += v[i].iov_len;
			}
			size_t left = torn_at(total);
			std::vector<struct iovec> part;
			for (int i = 0; i < n && left > 0; i++) {
				part.push_back({v[i].iov_base, v[i].iov_len < left ? v[i].iov_len : left});
				left -= part.back().iov_len;
			}
			if (!part.empty()) {
				f(fd, part.data(), (int)part.size(), off);
			}
		}
		die();
	}
	return f(fd, v, n, off);
}

extern "C" ssize_t pwritev64(int fd, const struct iovec *v, int n, off_t off)
{
	return pwritev(fd, v, n, off);
}

extern "C" int ftruncate(int fd, off_t len)
{
	static auto f = real<int (*)(int, off_t)>("ftruncate");
	if (strike(fd)) {
		if (armed.how == fault::fail) {
			errno = EFBIG;
			return -1;
		}
		die();
	}
	return f(fd, len);
}

extern "C" int ftruncate64(int fd, off_t len)
{
	return ftruncate(fd, len);
}

extern "C" int fallocate(int fd, int mode, off_t off, off_t len)
{
	static auto f = real<int (*)(int, int, off_t, off_t)>("fallocate");
	if (strike(fd)) {
		if (armed.how == fault::fail) {
			errno = ENOSPC;
			return -1;
		}
		die();
	}
	return f(fd, mode, off, len);
}

extern "C" int fallocate64(int fd, int mode, off_t off, off_t len)
{
	return fallocate(fd, mode, off, len);
}

namespace {

std::string value(int i, size_t len)
{
	return std::string(len, (char)('a' + i % 26));
}

// The shapes of commit that set up their recovery area differently.
struct shape {
	const char *name;
	int before;       // records committed before (0: the first transaction)
	size_t before_len; // their value length
	int add;          // records the commit under test stores
	size_t add_len;
	bool reshape_area; // a large record stored after the first commit, so that the area is not last
	// Past the first 40 write calls (the area's setup), every stride-th one
	// (the rest are more of the same filler and page writes).
	int stride;
};

int next_at(const shape &s, int at)
{
	return at < 40 ? at + 1 : at + s.stride;
}

// The commit under test stores new records and rewrites every old one in
// place: the old bytes it overwrites are the recovery data, far more than
// the area of the first commit holds.
const shape shapes[] = {
        // the first transaction: the area is made at the end of the file
        {"first", 0, 0, 60, 300, false, 1},
        // the area is last in the file and the commit adds nothing: it grows in place
        {"area grows", 200, 2000, 0, 0, false, 7},
        // a record stored after the area: it is freed and filled, a new one made
        {"area moves", 200, 2000, 20, 400, true, 7},
};

class KvfCommitFail : public KvfTest {
protected:
	std::string log;
	kvf_context *open_logged(const std::string &file)
	{
		struct kvf_logging_context l = {keep_log, &log};
		return kvf_open_ex(file.c_str(), 31, 0, O_RDWR | O_CREAT, 0600, &l, nullptr);
	}
	// The file before the commit under test, made once per shape and
	// copied for each round.
	std::vector<uint8_t> image;
	void build(const std::string &file, const shape &s)
	{
		if (!image.empty()) {
			dir.write(file.substr(file.rfind('/') + 1), image);
			return;
		}
		unlink(file.c_str());
		kvf_context *db = kvf_open(file.c_str(), 31, 0, O_RDWR | O_CREAT, 0600);
		ASSERT_NE(db, nullptr);
		if (s.before > 0) {
			ASSERT_EQ(kvf_transaction_start(db), 0);
			for (int i = 0; i < s.before; i++) {
				ASSERT_EQ(store(db, "old" + std::to_string(i), value(i, s.before_len)), 0);
			}
			ASSERT_EQ(kvf_transaction_commit(db), 0);
		}
		if (s.reshape_area) {
			// larger than the free space: the file grows past the area
			ASSERT_EQ(store(db, "tail", std::string(2 << 20, 't')), 0);
		}
		kvf_close(db);
		image = dir.read_bytes(file.substr(file.rfind('/') + 1));
	}
	void commit(kvf_context *db, const shape &s)
	{
		ASSERT_EQ(kvf_transaction_start(db), 0);
		for (int i = 0; i < s.add; i++) {
			ASSERT_EQ(store(db, "new" + std::to_string(i), value(i, s.add_len)), 0);
		}
		for (int i = 0; i < s.before; i++) {
			ASSERT_EQ(store(db, "old" + std::to_string(i), value(i + 1, s.before_len)), 0);
		}
	}
	// Either every change of the commit is there or none is.
	void expect_whole(kvf_context *db, const shape &s, const std::string &what)
	{
		auto m = dump(db);
		bool committed = s.add > 0 ? m.count("new0") != 0 : m["old0"] == value(1, s.before_len);
		size_t expect = (size_t)s.before + (s.reshape_area ? 1 : 0) + (committed ? (size_t)s.add : 0);
		EXPECT_EQ(m.size(), expect) << what;
		for (int i = 0; i < s.add; i++) {
			if (committed) {
				EXPECT_EQ(m["new" + std::to_string(i)], value(i, s.add_len)) << what;
			} else {
				EXPECT_EQ(m.count("new" + std::to_string(i)), 0u) << what;
			}
		}
		for (int i = 0; i < s.before; i++) {
			EXPECT_EQ(m["old" + std::to_string(i)], value(committed ? i + 1 : i, s.before_len)) << what;
		}
	}
	void expect_sound(kvf_context *db, const std::string &what)
	{
		log.clear();
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0) << what << ": " << log;
		EXPECT_EQ(log.find("Dead space"), std::string::npos) << what << ": " << log;
	}
};

// Each write call of the commit fails in turn (until one commit runs
// through without meeting its failure): the handle and the file stay sound.
TEST_F(KvfCommitFail, EachFailingWriteLeavesASoundFile)
{
	for (const shape &s : shapes) {
		image.clear();
		for (int at = 1;; at = next_at(s, at)) {
			std::string what = std::string(s.name) + ", write " + std::to_string(at) + " fails";
			std::string file = path("f.kvf");
			build(file, s);
			struct stat before;
			ASSERT_EQ(stat(file.c_str(), &before), 0);
			kvf_context *db = open_logged(file);
			ASSERT_NE(db, nullptr);
			kvf_off_t shape_head = 0;
			kvf_record shape_rec;
			kvf_recovery_area(db, nullptr, &shape_head, &shape_rec);
			kvf_off_t shape_len = shape_rec.rec_len;
			commit(db, s);
			armed = armed_fault{};
			armed.fd = kvf_fd(db);
			armed.at = at;
			int ret = kvf_transaction_commit(db);
			bool hit = armed.hit;
			armed = armed_fault{};
			if (!hit) {
				{
					kvf_off_t h0 = 0;
					kvf_record r0;
					kvf_recovery_area(db, nullptr, &h0, &r0);
					fprintf(stderr, "SHAPE %s before %u/%u after %u/%u size %zu rounds %d\n", s.name, shape_head, shape_len, h0, r0.rec_len, kvf_map_size(db), at);
				}
				EXPECT_EQ(ret, 0) << what;
				kvf_close(db);
				EXPECT_GT(at, 3) << s.name;
				break;
			}
			if (ret == 0) {
				// a failure in the repack after a durable commit: what it
				// leaves unused the next repack takes
				log.clear();
				EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0) << what << ": " << log;
				expect_whole(db, s, what);
				kvf_close(db);
				continue;
			}
			EXPECT_NE(kvf_error(db), KVF_SUCCESS) << what;
			expect_sound(db, what + ", same handle");
			expect_whole(db, s, what + ", same handle");
			kvf_close(db);
			db = open_logged(file);
			ASSERT_NE(db, nullptr) << what;
			expect_sound(db, what + ", reopened");
			expect_whole(db, s, what + ", reopened");
			// the next commit goes through
			commit(db, s);
			EXPECT_EQ(kvf_transaction_commit(db), 0) << what;
			expect_sound(db, what + ", next commit");
			kvf_close(db);
		}
	}
}

// The process dies at each write call of the commit in turn, with the call
// undone or half done: the next opener finds a file that passes the check
// and holds the old records or the new ones.
TEST_F(KvfCommitFail, KilledAtEachWriteLeavesASoundFile)
{
	for (const shape &s : shapes) {
		image.clear();
		for (fault how : {fault::kill, fault::kill_torn}) {
			for (int at = 1;; at = next_at(s, at)) {
				std::string what = std::string(s.name) + (how == fault::kill ? ", killed" : ", torn") +
				                   " at write " + std::to_string(at);
				std::string file = path("k.kvf");
				build(file, s);
				pid_t pid = fork();
				ASSERT_GE(pid, 0);
				if (pid == 0) {
					kvf_context *db = kvf_open(file.c_str(), 31, 0, O_RDWR, 0600);
					if (db == nullptr) {
						_exit(2);
					}
					commit(db, s);
					armed.fd = kvf_fd(db);
					armed.at = at;
					armed.how = how;
					int ret = kvf_transaction_commit(db);
					_exit(ret == 0 ? 0 : 3);
				}
				int status = 0;
				ASSERT_EQ(waitpid(pid, &status, 0), pid);
				bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
				ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << what << " " << status;
				kvf_context *db = open_logged(file);
				ASSERT_NE(db, nullptr) << what;
				log.clear();
				EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0) << what << ": " << log;
				expect_whole(db, s, what);
				kvf_close(db);
				if (!killed) {
					break;
				}
			}
		}
	}
}

} // namespace
