// Two processes on one store: a writer's transaction of many modifies
// beside a reader (searches of every scope, indexed and not, a traversal of
// the file) or a second writer. The reader runs while the transaction is
// open; the commit is asked for only once the reader has either answered or
// stands waiting on a lock, which is where a reader holding what the commit
// needs used to make the commit fail and every change in it vanish.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/kvf.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>
#include "common/tmp_path.h"

namespace {

constexpr int USERS = 150;
const char BEFORE[] = "state-before";
const char AFTER[] = "state-after-commit";

std::string uid(int i)
{
	char b[16];
	snprintf(b, sizeof(b), "user%04d", i);
	return b;
}

// Whether process pid waits for a file lock (a "->" line in /proc/locks).
bool waits_on_lock(pid_t pid)
{
	std::ifstream f("/proc/locks");
	std::string line;
	while (std::getline(f, line)) {
		std::istringstream is(line);
		std::string id, arrow, kind, adv, rw;
		pid_t p = 0;
		if (is >> id >> arrow >> kind >> adv >> rw >> p && arrow == "->" && p == pid) {
			return true;
		}
	}
	return false;
}

void put(int fd, const std::string &s)
{
	uint32_t n = (uint32_t)s.size();
	if (write(fd, &n, 4) != 4 || write(fd, s.data(), n) != (ssize_t)n) {
		_exit(90);
	}
}

bool get(int fd, std::string *s)
{
	uint32_t n = 0;
	if (read(fd, &n, 4) != 4) {
		return false;
	}
	s->resize(n);
	size_t got = 0;
	while (got < n) {
		ssize_t r = read(fd, s->data() + got, n - got);
		if (r <= 0) {
			return false;
		}
		got += (size_t)r;
	}
	return true;
}

struct child {
	pid_t pid = -1;
	int to = -1, from = -1;
	// fn talks through (in, out) and its result is the exit status.
	void start(const std::function<int(int, int)> &fn)
	{
		int a[2], b[2];
		ASSERT_EQ(pipe(a), 0);
		ASSERT_EQ(pipe(b), 0);
		pid = fork();
		ASSERT_NE(pid, -1);
		if (pid == 0) {
			close(a[1]);
			close(b[0]);
			_exit(fn(a[0], b[1]));
		}
		close(a[0]);
		close(b[1]);
		to = a[1];
		from = b[0];
	}
	int finish()
	{
		close(to);
		close(from);
		int status = -1;
		waitpid(pid, &status, 0);
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}
};

struct vrx_conn {
	void *ctx = hpool_new(nullptr);
	struct vrx_context *vrx = nullptr;
	bool open(const std::string &path)
	{
		vrx = vrx_init(ctx, nullptr);
		return vrx != nullptr && vrx_connect(vrx, path.c_str(), VRX_FLG_NOSYNC, nullptr) == VRX_SUCCESS;
	}
	~vrx_conn() { hpool_free(ctx); }
	int set(const std::string &dn, const char *attr, const char *value, int flag)
	{
		struct vrx_message *m = vrx_msg_new(ctx);
		m->dn = vrx_dn_new(m, vrx, dn.c_str());
		vrx_msg_add_empty(m, attr, flag, nullptr);
		vrx_msg_add_string(m, attr, hpool_strdup(m, value));
		int ret = flag == 0 ? vrx_add(vrx, m) : vrx_modify(vrx, m);
		hpool_free(m);
		return ret;
	}
	// What a search finds, as "count:before,after" of the description
	// values, or the error.
	std::string search(const char *base, enum vrx_scope scope, const char *filter)
	{
		struct vrx_result *res = nullptr;
		struct vrx_dn *b = vrx_dn_new(ctx, vrx, base);
		int ret = vrx_search(vrx, ctx, &res, b, scope, nullptr, "%s", filter);
		if (ret != VRX_SUCCESS) {
			return "error " + std::to_string(ret) + ": " + (vrx_errstring(vrx) ?: "");
		}
		int before = 0, after = 0;
		for (unsigned i = 0; i < res->count; i++) {
			const char *d = vrx_msg_find_attr_as_string(res->msgs[i], "description", "");
			before += strcmp(d, BEFORE) == 0;
			after += strcmp(d, AFTER) == 0;
		}
		std::string out =
		        std::to_string(res->count) + ":" + std::to_string(before) + "," + std::to_string(after);
		hpool_free(res);
		hpool_free(b);
		return out;
	}
};

// Records of the file whose bytes hold text.
int records_holding(struct kvf_context *kvf, const char *text)
{
	struct st {
		const char *text;
		int n;
	} s = {text, 0};
	int ret = kvf_traverse_read(
	        kvf,
	        [](struct kvf_context *, KVF_DATA, KVF_DATA data, void *p) {
		        auto *s = (struct st *)p;
		        s->n += memmem(data.dptr, data.dsize, s->text, strlen(s->text)) != nullptr;
		        return 0;
	        },
	        &s);
	return ret < 0 ? -1 : s.n;
}

class VrxShared : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl_buf = korvi::test::tmp_template("vrxshared");
		ASSERT_NE(mkdtemp(tmpl_buf.data()), nullptr);
		dir = tmpl_buf.c_str();
		path = dir + "/db.kvf";
		setenv("VRX_MODULES_PATH", VRX_MODULE_DIR, 1);
		vrx_conn c;
		ASSERT_TRUE(c.open(path));
		ASSERT_EQ(c.set("@ATTRIBUTES", "mail", VRX_SYNTAX_DIRECTORY_STRING, 0), VRX_SUCCESS);
		ASSERT_EQ(c.set("@INDEXLIST", "@IDXATTR", "mail", 0), VRX_SUCCESS);
		ASSERT_EQ(c.set("ou=p", "ou", "p", 0), VRX_SUCCESS);
		ASSERT_EQ(vrx_transaction_start(c.vrx), VRX_SUCCESS);
		for (int i = 0; i < USERS; i++) {
			std::string dn = "uid=" + uid(i) + ",ou=p";
			ASSERT_EQ(c.set(dn, "uid", uid(i).c_str(), 0), VRX_SUCCESS);
			ASSERT_EQ(c.set(dn, "mail", "m-before", VRX_FLAG_MOD_ADD), VRX_SUCCESS);
			ASSERT_EQ(c.set(dn, "description", BEFORE, VRX_FLAG_MOD_ADD), VRX_SUCCESS);
		}
		ASSERT_EQ(vrx_transaction_commit(c.vrx), VRX_SUCCESS);
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	// A writer changing every user in one transaction, told when to commit.
	void start_writer(child *w)
	{
		w->start([this](int in, int out) {
			vrx_conn c;
			if (!c.open(path) || vrx_transaction_start(c.vrx) != VRX_SUCCESS) {
				return 2;
			}
			for (int i = 0; i < USERS; i++) {
				std::string dn = "uid=" + uid(i) + ",ou=p";
				if (c.set(dn, "description", AFTER, VRX_FLAG_MOD_REPLACE) != VRX_SUCCESS ||
				    c.set(dn, "mail", "m-after", VRX_FLAG_MOD_REPLACE) != VRX_SUCCESS) {
					return 3;
				}
			}
			put(out, "open");
			std::string go;
			if (!get(in, &go)) {
				return 4;
			}
			int ret = vrx_transaction_commit(c.vrx);
			put(out, ret == VRX_SUCCESS ? "committed"
			                            : std::string("commit failed: ") + (vrx_errstring(c.vrx) ?: ""));
			return 0;
		});
	}

	// Runs op in a second process while the writer's transaction is open;
	// the commit is asked for once op has answered or waits on a lock.
	// Returns what op answered and what the commit said.
	void round(const std::function<std::string()> &op, std::string *seen, std::string *commit)
	{
		child w, r;
		start_writer(&w);
		std::string msg;
		ASSERT_TRUE(get(w.from, &msg));
		ASSERT_EQ(msg, "open");
		r.start([&op](int in, int out) {
			std::string go;
			if (!get(in, &go)) {
				return 2;
			}
			put(out, op());
			return 0;
		});
		put(r.to, "go");
		struct timespec t0;
		clock_gettime(CLOCK_MONOTONIC, &t0);
		for (;;) {
			struct pollfd p = {r.from, POLLIN, 0};
			if (poll(&p, 1, 2) > 0) {
				break;
			}
			if (waits_on_lock(r.pid)) {
				break;
			}
			struct timespec t;
			clock_gettime(CLOCK_MONOTONIC, &t);
			ASSERT_LT(t.tv_sec - t0.tv_sec, 60) << "the reader neither answers nor waits";
		}
		put(w.to, "commit");
		ASSERT_TRUE(get(w.from, commit));
		ASSERT_TRUE(get(r.from, seen));
		EXPECT_EQ(w.finish(), 0);
		EXPECT_EQ(r.finish(), 0);
	}

	std::string dir, path;
};

TEST_F(VrxShared, ReadersBesideAWriterSeeOneStateAndTheCommitHolds)
{
	const std::string one = uid(1);
	const std::string user_dn = "uid=" + one + ",ou=p";
	const std::string uid_filter = "(uid=" + one + ")";
	struct {
		const char *name;
		std::function<std::string(vrx_conn &)> op;
		const char *before, *after;
	} cases[] = {
	        {"base", [&](vrx_conn &c) { return c.search(user_dn.c_str(), VRX_SCOPE_BASE, "(uid=*)"); }, "1:1,0",
	         "1:0,1"},
	        {"one level, unindexed",
	         [&](vrx_conn &c) { return c.search("ou=p", VRX_SCOPE_ONELEVEL, "(description=*)"); }, "150:150,0",
	         "150:0,150"},
	        {"subtree, indexed",
	         [&](vrx_conn &c) { return c.search("ou=p", VRX_SCOPE_SUBTREE, "(mail=m-before)"); }, "150:150,0",
	         "0:0,0"},
	        {"subtree, unindexed",
	         [&](vrx_conn &c) { return c.search(nullptr, VRX_SCOPE_SUBTREE, uid_filter.c_str()); }, "1:1,0",
	         "1:0,1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (int n = 0; n < 2; n++) {
			std::string seen, commit;
			// Each round commits: the next one starts from the state after.
			round(
			        [&] {
				        vrx_conn v;
				        return v.open(path) ? c.op(v) : std::string("no connection");
			        },
			        &seen, &commit);
			EXPECT_EQ(commit, "committed");
			EXPECT_TRUE(seen == c.before || seen == c.after) << seen;
			// Back to the state before for the next round.
			vrx_conn v;
			ASSERT_TRUE(v.open(path));
			EXPECT_EQ(v.search("ou=p", VRX_SCOPE_ONELEVEL, "(description=*)"), "150:0,150");
			ASSERT_EQ(vrx_transaction_start(v.vrx), VRX_SUCCESS);
			for (int i = 0; i < USERS; i++) {
				std::string dn = "uid=" + uid(i) + ",ou=p";
				ASSERT_EQ(v.set(dn, "description", BEFORE, VRX_FLAG_MOD_REPLACE), VRX_SUCCESS);
				ASSERT_EQ(v.set(dn, "mail", "m-before", VRX_FLAG_MOD_REPLACE), VRX_SUCCESS);
			}
			ASSERT_EQ(vrx_transaction_commit(v.vrx), VRX_SUCCESS);
		}
	}
}

// The file's traversal, under the whole-file read lock (as the database
// wrapper's read traversal takes it) and without it, and a second writer.
TEST_F(VrxShared, TraversalAndSecondWriterBesideAWriter)
{
	const std::string p = path;
	struct {
		const char *name;
		std::function<std::string()> op;
		std::string before, after;
	} cases[] = {
	        {"traversal under the read lock",
	         [p] {
		         struct kvf_context *k = kvf_open(p.c_str(), 0, 0, O_RDWR, 0600);
		         if (k == nullptr || kvf_lockall_read(k) != 0) {
			         return std::string("no lock");
		         }
		         std::string r = std::to_string(records_holding(k, AFTER));
		         kvf_unlockall_read(k);
		         kvf_close(k);
		         return r;
	         },
	         "0", std::to_string(USERS)},
	        {"traversal",
	         [p] {
		         struct kvf_context *k = kvf_open(p.c_str(), 0, 0, O_RDWR, 0600);
		         std::string r = k != nullptr ? std::to_string(records_holding(k, AFTER)) : "no file";
		         kvf_close(k);
		         return r;
	         },
	         "0", std::to_string(USERS)},
	        {"second writer",
	         [p] {
		         vrx_conn v;
		         if (!v.open(p)) {
			         return std::string("no connection");
		         }
		         int ret = v.set("uid=" + uid(7) + ",ou=p", "title", "second", VRX_FLAG_MOD_REPLACE);
		         return ret == VRX_SUCCESS
		                        ? std::string("stored")
		                        : "error " + std::to_string(ret) + ": " + (vrx_errstring(v.vrx) ?: "");
	         },
	         "stored", "stored"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string seen, commit;
		round(c.op, &seen, &commit);
		EXPECT_EQ(commit, "committed");
		EXPECT_TRUE(seen == c.before || seen == c.after) << seen;
		vrx_conn v;
		ASSERT_TRUE(v.open(path));
		EXPECT_EQ(v.search("ou=p", VRX_SCOPE_ONELEVEL, "(description=*)"), "150:0,150");
		ASSERT_EQ(vrx_transaction_start(v.vrx), VRX_SUCCESS);
		for (int i = 0; i < USERS; i++) {
			ASSERT_EQ(v.set("uid=" + uid(i) + ",ou=p", "description", BEFORE, VRX_FLAG_MOD_REPLACE),
			          VRX_SUCCESS);
		}
		ASSERT_EQ(vrx_transaction_commit(v.vrx), VRX_SUCCESS);
	}
	vrx_conn v;
	ASSERT_TRUE(v.open(path));
	EXPECT_EQ(v.search(nullptr, VRX_SCOPE_SUBTREE, "(title=second)"), "1:1,0");
}

} // namespace
