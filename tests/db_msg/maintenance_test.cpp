// Message-driven maintenance and re-initialisation after fork: id-cache
// invalidation, the allocator report, broadcasts by class, background jobs
// with their triggers, and a child that re-initialises itself.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>

#include <korvi/dbwrap.h>
#include <korvi/idmap_cache.h>
#include <korvi/kvf.h>
#include <korvi/msg_maintenance.h>
#include <korvi/security.h>
#include <korvi/serverid.h>
#include <korvi/util_memcache.h>

#include "common/log_capture.h"
#include "db/msg/messaging_internal.h"
#include "db_msg/msg_fixture.h"

namespace {

class Maintenance : public msgtest::MsgFixture {
protected:
	struct messaging_context *msg = nullptr;
	void SetUp() override
	{
		MsgFixture::SetUp();
		mkdir(dir.file("cache").c_str(), 0755);
		EXPECT_TRUE(lp_set_cmdline("cache directory", dir.file("cache").c_str()));
		msg = messaging_init(mem, ev);
		ASSERT_NE(msg, nullptr);
	}
	struct server_id me() { return messaging_server_id(msg); }
	void settle(int ms = 50)
	{
		pump([] { return false; }, ms);
	}
};

TEST(IdCacheRef, Parse)
{
	struct row {
		const char *text;
		bool ok;
		enum id_cache_ref_type type;
		unsigned long id;
	};
	const row rows[] = {
	        {"UID 1000", true, ID_CACHE_REF_UID, 1000},
	        {"GID 7", true, ID_CACHE_REF_GID, 7},
	        {"UID1000", true, ID_CACHE_REF_UID, 1000},
	        {"UID 1000x", false, ID_CACHE_REF_UID, 0},
	        {"UID 4294968296", false, ID_CACHE_REF_UID, 0},
	        {"GID 4294967303", false, ID_CACHE_REF_GID, 0},
	        {"XID 5", false, ID_CACHE_REF_UID, 0},
	        {"S-1-5-32-544", true, ID_CACHE_REF_SID, 0},
	        {"USER alice", true, ID_CACHE_REF_USERNAME, 0},
	        {"USERalice", false, ID_CACHE_REF_UID, 0},
	        {"", false, ID_CACHE_REF_UID, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.text);
		struct id_cache_ref ref;
		ASSERT_EQ(id_cache_ref_parse(r.text, &ref), r.ok);
		if (!r.ok) {
			continue;
		}
		EXPECT_EQ(ref.type, r.type);
		if (r.type == ID_CACHE_REF_UID) {
			EXPECT_EQ(ref.id.uid, r.id);
		} else if (r.type == ID_CACHE_REF_GID) {
			EXPECT_EQ(ref.id.gid, r.id);
		} else if (r.type == ID_CACHE_REF_USERNAME) {
			EXPECT_STREQ(ref.id.name, "alice");
		}
	}
}

// A pid wider than pid_t names no process: cut, it would be another one's.
TEST(ServerId, PidThatDoesNotFitIsNoProcess)
{
	struct server_id own = pid_to_procid(4242);
	EXPECT_EQ(procid_to_pid(&own), 4242);
	struct server_id wide = own;
	wide.pid = ((uint64_t)1 << 32) + 1;
	EXPECT_EQ(procid_to_pid(&wide), -1);
}

TEST_F(Maintenance, IdCacheDeleteMessages)
{
	id_cache_register_msgs(msg);
	struct dom_sid sid;
	ASSERT_TRUE(string_to_sid(&sid, "S-1-5-21-1-2-3-1000"));
	struct unixid uid = {1000, ID_TYPE_UID};
	idmap_cache_set_sid2unixid(&sid, &uid);
	struct dom_sid found;
	bool expired;
	ASSERT_TRUE(idmap_cache_find_uid2sid(1000, &found, &expired));

	struct memcache *cache = memcache_init(mem, 4096);
	memcache_set_global(cache);
	DATA_BLOB key = {(uint8_t *)"alice", 6};
	char *pw = hpool_strdup(nullptr, "user record");
	memcache_add_hpool(nullptr, 3, key, &pw);

	korvi::test::LogCapture log;
	for (const char *text : {"UID 1000x", "UID 1000", "USER alice"}) {
		ASSERT_EQ(messaging_send_buf(msg, me(), ID_CACHE_DELETE, (const uint8_t *)text, strlen(text)),
		          NT_STATUS_OK);
	}
	ASSERT_EQ(messaging_send_buf(msg, me(), ID_CACHE_DELETE, nullptr, 0), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return log.has("Invalid ?ID: <NULL>"); }));
	EXPECT_TRUE(log.has("Invalid ?ID: UID 1000x"));
	EXPECT_FALSE(idmap_cache_find_uid2sid(1000, &found, &expired));
	EXPECT_EQ(memcache_lookup_hpool(nullptr, 3, key), nullptr);
	memcache_set_global(nullptr);
}

TEST_F(Maintenance, PoolUsageOnlyWhenAskedFor)
{
	struct kloop_req *req = messaging_read_send(mem, ev, msg, MSG_POOL_USAGE);
	ASSERT_EQ(messaging_send_buf(msg, me(), MSG_REQ_POOL_USAGE, nullptr, 0), NT_STATUS_OK);
	settle(100);
	EXPECT_TRUE(kloop_req_is_in_progress(req)); // not registered by default
	register_msg_pool_usage(msg);
	ASSERT_EQ(messaging_send_buf(msg, me(), MSG_REQ_POOL_USAGE, nullptr, 0), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }));
	struct messaging_rec *rec;
	ASSERT_EQ(messaging_read_recv(req, mem, &rec), 0);
	// The report goes without its NUL.
	EXPECT_TRUE(rec->buf.length == 0 || rec->buf.data[rec->buf.length - 1] != '\0');
	hpool_free(req);
}

TEST_F(Maintenance, BroadcastsByClassAndTheRegistry)
{
	ASSERT_TRUE(serverid_parent_init(mem));
	EXPECT_FALSE(message_send_all(msg, 256, "x", 1, nullptr));
	EXPECT_FALSE(message_send_all(msg, 1536, "x", 1, nullptr));
	// We take databases broadcasts; a dead pid takes general ones.
	ASSERT_TRUE(serverid_register(me(), MSG_CLASS_DATABASE));
	struct server_id ghost = {999999, 0, NONCLUSTER_VNN, 5};
	ASSERT_TRUE(serverid_register(ghost, MSG_CLASS_GENERAL));
	int n = -1;
	struct kloop_req *req = messaging_read_send(mem, ev, msg, MSG_DBWRAP_MODIFIED);
	EXPECT_TRUE(message_send_all(msg, MSG_DBWRAP_MODIFIED, "d", 1, &n));
	EXPECT_EQ(n, 1);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }));
	hpool_free(req);
	EXPECT_TRUE(message_send_all(msg, MSG_SMB_CONF_UPDATED, "g", 1, &n));
	EXPECT_EQ(n, 1); // an attempt counts

	// A record of the wrong size is skipped, and said so.
	struct db_context *raw =
	        db_open_kvf(mem, dir.file("lock/serverid.kvf").c_str(), 0, 0, O_RDWR, 0644, DBWRAP_LOCK_ORDER_NONE, 0);
	ASSERT_NE(raw, nullptr);
	uint8_t bad_key[12] = {1}, bad_value[13] = {};
	ASSERT_EQ(dbwrap_store(raw, KVF_DATA{bad_key, 12}, KVF_DATA{bad_value, 13}, 0), NT_STATUS_OK);
	{
		korvi::test::LogCapture log;
		EXPECT_TRUE(message_send_all(msg, MSG_SMB_CONF_UPDATED, "g", 1, &n));
		EXPECT_EQ(n, 1);
		EXPECT_TRUE(log.has("Found invalid value length 13 in serverid.kvf"));
	}
	ASSERT_EQ(dbwrap_delete(raw, KVF_DATA{bad_key, 12}), NT_STATUS_OK);

	int seen = 0;
	auto count = [](const struct server_id *, uint32_t, void *p) {
		++*static_cast<int *>(p);
		return 0;
	};
	EXPECT_TRUE(serverid_traverse_read(count, &seen));
	EXPECT_EQ(seen, 2);
	ASSERT_TRUE(serverid_deregister(ghost));
	seen = 0;
	EXPECT_TRUE(serverid_traverse_read(count, &seen));
	EXPECT_EQ(seen, 1);
	EXPECT_TRUE(serverid_exists(&ghost) == false);

	// Exclusive names: a dead holder is pruned, a live one refuses.
	struct server_id_db *names = messaging_names_db(msg);
	struct server_id_db *other = server_id_db_init(mem, ghost, dir.file("lock").c_str(), 0, 0);
	ASSERT_NE(other, nullptr);
	ASSERT_EQ(server_id_db_add(other, "excl"), 0);
	EXPECT_EQ(server_id_db_set_exclusive(names, "excl"), 0);
	unsigned num = 0;
	struct server_id *ids = nullptr;
	ASSERT_EQ(server_id_db_lookup(names, "excl", mem, &num, &ids), 0);
	ASSERT_EQ(num, 1u);
	struct server_id mine = me();
	EXPECT_TRUE(server_id_equal(&ids[0], &mine));

	EXPECT_EQ(cluster_backend_handle(), nullptr);
	DATA_BLOB b = {};
	EXPECT_EQ(cluster_message_send(me(), &b), NT_STATUS_INVALID_DEVICE_REQUEST);
	struct server_id cid = cluster_id(42, 3);
	EXPECT_EQ(cid.unique_id, UINT64_MAX);
	EXPECT_TRUE(cluster_probe_ok());
	EXPECT_EQ(db_open_gkvf(mem, "x", 0, 0, 0, 0, 1, 0), nullptr);
	EXPECT_EQ(errno, ENOSYS);
}

// Re-opening every database after fork needs their files: earlier tests in
// the same process leave handles on scratch files that are gone. ctest runs
// each test in a process of its own.
#define NEEDS_OWN_PROCESS()                                                                             \
	do {                                                                                            \
		if (kvf_reopen_all(1) != 0) {                                                           \
			GTEST_SKIP() << "run alone: earlier tests left databases whose files are gone"; \
		}                                                                                       \
	} while (0)

int returns_minus_one(void *)
{
	return -1;
}

int count_runs(void *p)
{
	// In the child: leave a mark the parent can count.
	int fd = open(static_cast<const char *>(p), O_WRONLY | O_APPEND | O_CREAT, 0644);
	(void)!write(fd, "r", 1);
	close(fd);
	return 30;
}

TEST_F(Maintenance, BackgroundJobsAndTriggers)
{
	NEEDS_OWN_PROCESS();
	struct kloop_req *once = background_job_send(mem, ev, msg, nullptr, 0, 0, returns_minus_one, nullptr);
	ASSERT_NE(once, nullptr);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(once); }));
	EXPECT_EQ(background_job_recv(once), NT_STATUS_OK);
	hpool_free(once);

	std::string marks = dir.file("marks");
	uint32_t trigger = 0x7500;
	auto t0 = std::chrono::steady_clock::now();
	struct kloop_req *job = background_job_send(mem, ev, msg, &trigger, 1, 60, count_runs, (void *)marks.c_str());
	ASSERT_NE(job, nullptr);
	settle(200);
	EXPECT_EQ(dir.read("marks"), ""); // still waiting its 60 s
	ASSERT_EQ(messaging_send_buf(msg, me(), trigger, nullptr, 0), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return dir.read("marks") == "r"; }));
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
	settle(300); // the parent reads the child's answer and waits again
	ASSERT_EQ(messaging_send_buf(msg, me(), trigger, nullptr, 0), NT_STATUS_OK);
	ASSERT_TRUE(pump([&] { return dir.read("marks") == "rr"; }));
	EXPECT_TRUE(kloop_req_is_in_progress(job));
	hpool_free(job);
	while (waitpid(-1, nullptr, WNOHANG) > 0) {
	}
}

// The messaging context freed while a job with a trigger waits: the job
// ends once, from the loop, and its release leaves the freed context alone.
TEST_F(Maintenance, BackgroundJobOverAFreedContext)
{
	struct messaging_context *other = messaging_init(mem, ev);
	ASSERT_NE(other, nullptr);
	uint32_t trigger = 0x7501;
	std::string marks = dir.file("marks");
	struct kloop_req *job = background_job_send(mem, ev, other, &trigger, 1, 60, count_runs, (void *)marks.c_str());
	ASSERT_NE(job, nullptr);
	int ends = 0;
	kloop_req_set_callback(
	        job, [](struct kloop_req *r) { ++*static_cast<int *>(kloop_req_callback_data_void(r)); }, &ends);
	hpool_free(other);
	EXPECT_EQ(ends, 0);
	EXPECT_TRUE(pump([&] { return ends > 0; }, 2000));
	EXPECT_EQ(ends, 1);
	EXPECT_EQ(background_job_recv(job), NT_STATUS_CONNECTION_DISCONNECTED);
	hpool_free(job);
	EXPECT_EQ(dir.read("marks"), "");
}

// Marks a run; asks for the next at once (-2: a time already past) until
// the third run, which ends the job.
int again_at_once(void *p)
{
	const char *path = static_cast<const char *>(p);
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
	(void)!write(fd, "r", 1);
	close(fd);
	struct stat st = {};
	stat(path, &st);
	return st.st_size < 3 ? -2 : -1;
}

// A process that ran and was reaped: its pid names nobody.
pid_t dead_pid()
{
	pid_t p = fork();
	if (p == 0) {
		_exit(0);
	}
	waitpid(p, nullptr, 0);
	return p;
}

TEST_F(Maintenance, NegativeWaitsComeAtOnce)
{
	NEEDS_OWN_PROCESS();
	std::string marks = dir.file("marks");
	auto t0 = std::chrono::steady_clock::now();
	struct kloop_req *job = background_job_send(mem, ev, msg, nullptr, 0, -5, again_at_once, (void *)marks.c_str());
	ASSERT_NE(job, nullptr);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(job); }, 10000));
	EXPECT_EQ(background_job_recv(job), NT_STATUS_OK);
	EXPECT_EQ(dir.read("marks"), "rrr");
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
	hpool_free(job);

	// The periodic cleanup with a negative interval: each run comes at once
	// again, so the files of a process that died after a run go too.
	ASSERT_TRUE(lp_set_cmdline("messaging:messaging dgm cleanup interval", "-1"));
	ASSERT_TRUE(messaging_parent_dgm_cleanup_init(msg));
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		std::string pid = std::to_string(dead_pid());
		std::string sock = dir.write("private/msg.sock/" + pid, "");
		dir.write("lock/msg.lock/" + pid, "");
		EXPECT_TRUE(pump([&] { return access(sock.c_str(), F_OK) == -1; }, 10000));
	}
	EXPECT_TRUE(lp_set_cmdline("messaging:messaging dgm cleanup interval", "900"));
	while (waitpid(-1, nullptr, WNOHANG) > 0) {
	}
}

TEST_F(Maintenance, TriggerCountPastTheAddressSpaceIsRefused)
{
	// A count whose copy size wraps to a few bytes: refused before any
	// trigger is copied or registered.
	uint32_t triggers[2] = {0x7501, 0x7502};
	struct kloop_req *job = background_job_send(mem, ev, msg, triggers, SIZE_MAX / sizeof(uint32_t) + 2, 60,
	                                            count_runs, nullptr);
	ASSERT_NE(job, nullptr);
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(job); }));
	EXPECT_EQ(background_job_recv(job), NT_STATUS_INVALID_PARAMETER);
	hpool_free(job);
}

TEST_F(Maintenance, ReinitAfterForkInAChild)
{
	NEEDS_OWN_PROCESS();
	// Without an event or messaging context only the databases reopen.
	EXPECT_EQ(reinit_after_fork(nullptr, nullptr, true, nullptr), NT_STATUS_OK);

	ASSERT_EQ(init_before_fork(), NT_STATUS_OK);
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	struct server_id parent = me();
	pid_t child = fork();
	if (child == 0) {
		close(out[0]);
		NTSTATUS st = reinit_after_fork(msg, ev, true, "child");
		struct server_id mine = messaging_server_id(msg);
		bool ok = NT_STATUS_IS_OK(st) && mine.pid == (uint64_t)getpid() && mine.unique_id != parent.unique_id;
		// A new endpoint: the parent's files stay, ours exist.
		ok = ok && access(dir.file("lock/msg.lock/" + std::to_string(getpid())).c_str(), F_OK) == 0 &&
		     access(dir.file("lock/msg.lock/" + std::to_string(parent.pid)).c_str(), F_OK) == 0;
		// Ping the parent from the new endpoint.
		ok = ok && NT_STATUS_IS_OK(messaging_send_buf(msg, parent, MSG_PING, (const uint8_t *)"kid", 3));
		(void)!write(out[1], ok ? "1" : "0", 1);
		// Then wait: the end of the parent's pipe end ends us.
		for (;;) {
			kloop_loop_once(ev);
		}
	}
	close(out[1]);
	char c = 0;
	ASSERT_EQ(read(out[0], &c, 1), 1);
	EXPECT_EQ(c, '1');
	close(out[0]);
	// The parent's pipe end is still open: the child lives.
	usleep(100000);
	EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);

	// When the parent ends, the child sees the end of the pipe and stops.
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	int gp[2];
	ASSERT_EQ(pipe(gp), 0);
	pid_t middle = fork();
	if (middle == 0) {
		init_before_fork(); // a pipe only this process writes
		pid_t g = fork();
		if (g == 0) {
			reinit_after_fork(nullptr, ev, true, nullptr);
			for (;;) {
				kloop_loop_once(ev);
			}
		}
		(void)!write(gp[1], &g, sizeof(g));
		_exit(0); // the grandchild's parent is gone
	}
	pid_t grandchild = -1;
	ASSERT_EQ(read(gp[0], &grandchild, sizeof(grandchild)), (ssize_t)sizeof(grandchild));
	close(gp[0]);
	close(gp[1]);
	waitpid(middle, nullptr, 0);
	int status = 0;
	pid_t got = 0;
	for (int i = 0; i < 500 && got == 0; i++) {
		got = waitpid(grandchild, &status, WNOHANG);
		if (got == 0) {
			usleep(10000);
		}
	}
	if (got == 0) {
		kill(grandchild, SIGKILL);
		waitpid(grandchild, nullptr, 0);
	}
	EXPECT_EQ(got, grandchild);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
	prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
