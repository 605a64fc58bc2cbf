// Waiting on other processes: record watching across processes, global
// locks with live, dead and recycled holders, server-id liveness and the
// endpoint cleanup after kill -9.
#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <type_traits>

#include <korvi/db_open.h>
#include <korvi/g_lock.h>
#include <korvi/serverid.h>
#include <korvi/status.h>

#include "common/alloc_fail.h"
#include "db_msg/msg_fixture.h"

namespace {

class Waiting : public msgtest::MsgFixture {
protected:
	struct messaging_context *msg = nullptr;
	void SetUp() override
	{
		MsgFixture::SetUp();
		msg = messaging_init(mem, ev);
		ASSERT_NE(msg, nullptr);
	}
	std::vector<std::string> peer(std::vector<std::string> extra)
	{
		std::vector<std::string> args = {KORVI_MSG_PEER_PROG, dir.file("lock"), dir.file("private")};
		args.insert(args.end(), extra.begin(), extra.end());
		return args;
	}
	// Starts a holder of name and returns its server id.
	struct server_id holder(msgtest::child &c, const char *name, const char *type, const char *hold_ms)
	{
		spawn(c, peer({"glock", name, type, hold_ms}));
		std::string line = wait_line(c, "locked ");
		unsigned long long pid = 0, unique = 0;
		char ok[16] = "";
		EXPECT_EQ(sscanf(line.c_str(), "%15s %llu %llu", ok, &pid, &unique), 3) << line;
		EXPECT_STREQ(ok, "ok");
		return server_id{pid, 0, NONCLUSTER_VNN, unique};
	}
	NTSTATUS lock_async(struct g_lock_ctx *g, const char *name, enum g_lock_type type, int timeout_ms)
	{
		struct kloop_req *req = g_lock_lock_send(mem, ev, g, name, type);
		EXPECT_NE(req, nullptr);
		if (!pump([&] { return !kloop_req_is_in_progress(req); }, timeout_ms)) {
			hpool_free(req);
			return NT_STATUS_IO_TIMEOUT;
		}
		NTSTATUS st = g_lock_lock_recv(req);
		hpool_free(req);
		return st;
	}
	static int count_holders(struct server_id, enum g_lock_type, void *p)
	{
		++*static_cast<int *>(p);
		return 0;
	}
	int holders(struct g_lock_ctx *g, const char *name)
	{
		int n = 0;
		g_lock_dump(g, name, count_holders, &n);
		return n;
	}
};

int count_watchers(const uint8_t *, size_t, const KVF_DATA, const struct server_id *, size_t n, void *p)
{
	*static_cast<size_t *>(p) += n;
	return 0;
}

size_t watchers()
{
	size_t n = 0;
	dbwrap_watchers_traverse_read(count_watchers, &n);
	return n;
}

TEST_F(Waiting, RecordWatcherWokenByAnotherProcess)
{
	EXPECT_EQ(db_open(mem, dir.file("x.kvf").c_str(), 0, 0, O_RDWR | O_CREAT, 0600, DBWRAP_LOCK_ORDER_NONE, 0),
	          nullptr);
	EXPECT_EQ(errno, EINVAL);
	std::string path = dir.file("watched.kvf");
	struct db_context *db = db_open(mem, path.c_str(), 0, 0, O_RDWR | O_CREAT, 0600, DBWRAP_LOCK_ORDER_1, 0);
	ASSERT_NE(db, nullptr);
	dbwrap_watch_db(db, msg);

	auto watch = [&](const char *key) {
		struct db_record *rec = dbwrap_fetch_locked(db, mem, KVF_DATA{(uint8_t *)key, strlen(key) + 1});
		EXPECT_NE(rec, nullptr);
		struct kloop_req *req = dbwrap_record_watch_send(mem, ev, rec, msg);
		hpool_free(rec); // the watcher is registered before the lock goes
		return req;
	};
	struct kloop_req *a1 = watch("a");
	struct kloop_req *a2 = watch("a");
	struct kloop_req *b = watch("b");
	EXPECT_EQ(watchers(), 3u);

	msgtest::child c;
	spawn(c, peer({"store", path, "a"}));
	EXPECT_EQ(wait_line(c, "stored "), "ok");
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(a1) && !kloop_req_is_in_progress(a2); }));
	pump([] { return false; }, 50);
	EXPECT_TRUE(kloop_req_is_in_progress(b)); // another record's change
	struct db_record *again = nullptr;
	ASSERT_EQ(dbwrap_record_watch_recv(a1, mem, &again), NT_STATUS_OK);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(std::string((char *)dbwrap_record_get_value(again).dptr, 1), "v");
	hpool_free(again);
	hpool_free(a1);
	EXPECT_EQ(watchers(), 2u); // each request removes only its own entry
	EXPECT_EQ(dbwrap_record_watch_recv(a2, mem, nullptr), NT_STATUS_OK);
	hpool_free(a2);
	hpool_free(b);
	EXPECT_EQ(watchers(), 0u);
	EXPECT_EQ(wait_exit(c), 0);
}

TEST_F(Waiting, RecordWatchAndWatchedDatabaseOutliveTheirMessagingContext)
{
	struct db_context *db =
	        db_open(mem, dir.file("watched.kvf").c_str(), 0, 0, O_RDWR | O_CREAT, 0600, DBWRAP_LOCK_ORDER_1, 0);
	ASSERT_NE(db, nullptr);
	struct db_record *rec = dbwrap_fetch_locked(db, mem, KVF_DATA{(uint8_t *)"k", 2});
	ASSERT_NE(rec, nullptr);
	struct kloop_req *req = dbwrap_record_watch_send(mem, ev, rec, msg);
	ASSERT_NE(req, nullptr);
	hpool_free(rec);
	EXPECT_EQ(watchers(), 1u);
	dbwrap_watch_db(db, msg);
	hpool_free(msg);
	msg = nullptr;
	// A store through the watched database, whose record has a watcher,
	// tells nobody; the request still takes its own entry out.
	rec = dbwrap_fetch_locked(db, mem, KVF_DATA{(uint8_t *)"k", 2});
	ASSERT_NE(rec, nullptr);
	EXPECT_EQ(dbwrap_record_store(rec, KVF_DATA{(uint8_t *)"v", 1}, 0), NT_STATUS_OK);
	hpool_free(rec);
	EXPECT_EQ(watchers(), 1u);
	hpool_free(req);
	EXPECT_EQ(watchers(), 0u);
}

// The messaging context or the record's database freed while a record
// watch waits: the watch ends once, from the loop, and its release takes
// its watcher entry out.
TEST_F(Waiting, RecordWatchEndsWhenItsContextOrDatabaseGoes)
{
	for (bool free_db : {false, true}) {
		SCOPED_TRACE(free_db ? "database" : "messaging context");
		HPOOL_CTX *owner = hpool_new(mem);
		struct messaging_context *m = free_db ? msg : messaging_init(owner, ev);
		ASSERT_NE(m, nullptr);
		struct db_context *db = db_open(free_db ? owner : mem, dir.file(free_db ? "d.kvf" : "m.kvf").c_str(), 0, 0,
		                                O_RDWR | O_CREAT, 0600, DBWRAP_LOCK_ORDER_1, 0);
		ASSERT_NE(db, nullptr);
		struct db_record *rec = dbwrap_fetch_locked(db, mem, KVF_DATA{(uint8_t *)"k", 2});
		ASSERT_NE(rec, nullptr);
		struct kloop_req *req = dbwrap_record_watch_send(mem, ev, rec, m);
		ASSERT_NE(req, nullptr);
		hpool_free(rec);
		int ends = 0;
		kloop_req_set_callback(
		        req, [](struct kloop_req *r) { ++*static_cast<int *>(kloop_req_callback_data_void(r)); }, &ends);
		hpool_free(owner);
		EXPECT_EQ(ends, 0);
		EXPECT_TRUE(pump([&] { return ends > 0; }, 2000));
		pump([] { return false; }, 20);
		EXPECT_EQ(ends, 1);
		struct db_record *again = nullptr;
		EXPECT_EQ(dbwrap_record_watch_recv(req, mem, &again),
		          free_db ? NT_STATUS_REQUEST_ABORTED : NT_STATUS_CONNECTION_DISCONNECTED);
		EXPECT_EQ(again, nullptr);
		hpool_free(req);
		EXPECT_EQ(watchers(), 0u);
		if (!free_db) {
			hpool_free(db);
		}
	}
}

TEST_F(Waiting, GlobalLocksInOneProcess)
{
	struct g_lock_ctx *g = g_lock_ctx_init(mem, msg);
	ASSERT_NE(g, nullptr);
	EXPECT_EQ(g_lock_unlock(g, "n"), NT_STATUS_NOT_FOUND);
	// A wait the timer cannot hold is refused, nothing taken: cut to 32
	// bits it would have been one second.
	EXPECT_EQ(g_lock_lock(g, "n", G_LOCK_READ, {(time_t)UINT32_MAX + 2, 0}), NT_STATUS_INVALID_PARAMETER);
	EXPECT_EQ(g_lock_lock(g, "n", G_LOCK_READ, {-1, 0}), NT_STATUS_INVALID_PARAMETER);
	EXPECT_EQ(g_lock_unlock(g, "n"), NT_STATUS_NOT_FOUND);
	ASSERT_EQ(g_lock_lock(g, "n", G_LOCK_READ, {1, 0}), NT_STATUS_OK);
	EXPECT_EQ(g_lock_lock(g, "n", G_LOCK_READ, {1, 0}), NT_STATUS_INTERNAL_ERROR);
	EXPECT_EQ(g_lock_lock(g, "n", G_LOCK_WRITE, {1, 0}), NT_STATUS_INTERNAL_ERROR);
	struct server_id h;
	ASSERT_EQ(g_lock_get(g, "n", &h), NT_STATUS_OK);
	struct server_id me = messaging_server_id(msg);
	EXPECT_TRUE(server_id_equal(&h, &me));
	EXPECT_EQ(g_lock_locks(
	                  g, [](const char *, void *) { return 0; }, nullptr),
	          1);
	ASSERT_EQ(g_lock_unlock(g, "n"), NT_STATUS_OK);
	EXPECT_EQ(g_lock_get(g, "n", &h), NT_STATUS_NOT_FOUND); // the record is gone
	EXPECT_EQ(g_lock_locks(
	                  g, [](const char *, void *) { return 0; }, nullptr),
	          0);
}

// A record whose type word names no lock type (damaged, or written by a
// process that means something else by it) is refused by every reader: no
// holder is read from it, and nothing is added to it.
TEST_F(Waiting, LockRecordOfUnknownTypeIsRefused)
{
	struct g_lock_ctx *g = g_lock_ctx_init(mem, msg);
	ASSERT_NE(g, nullptr);
	const std::string entry_tail(48, '0'); // a server id of zeros: no such process
	for (const char *type : {"02000000", "ffffffff", "00000080"}) {
		msgtest::child c;
		spawn(c, peer({"store", dir.file("lock/g_lock.kvf"), "bad",
		               std::string("00000000") + entry_tail + type + entry_tail}));
		EXPECT_EQ(wait_line(c, "stored "), "ok");
		EXPECT_EQ(wait_exit(c), 0);
		EXPECT_EQ(g_lock_lock(g, "bad", G_LOCK_READ, {1, 0}), NT_STATUS_INTERNAL_ERROR) << type;
		EXPECT_EQ(g_lock_lock(g, "bad", G_LOCK_WRITE, {1, 0}), NT_STATUS_INTERNAL_ERROR) << type;
		int calls = 0;
		EXPECT_EQ(g_lock_dump(
		                  g, "bad",
		                  [](struct server_id, enum g_lock_type, void *p) {
			                  ++*static_cast<int *>(p);
			                  return 0;
		                  },
		                  &calls),
		          NT_STATUS_INTERNAL_ERROR)
		        << type;
		EXPECT_EQ(calls, 0);
		struct server_id h;
		EXPECT_EQ(g_lock_get(g, "bad", &h), NT_STATUS_INTERNAL_ERROR);
		EXPECT_EQ(g_lock_unlock(g, "bad"), NT_STATUS_FILE_INVALID);
	}
}

// g_lock_do's function ran, but the lock could not be dropped (another
// process rewrote the record meanwhile): the caller hears of it, not OK.
TEST_F(Waiting, LockDoReportsAnUnlockThatFailed)
{
	using self_t = std::remove_pointer_t<decltype(this)>;
	auto overwrite = [](void *p) {
		auto *self = static_cast<self_t *>(p);
		msgtest::child c;
		self->spawn(c, self->peer({"store", self->dir.file("lock/g_lock.kvf"), "n",
		                           "00000000" + std::string(48, '0')}));
		EXPECT_EQ(self->wait_line(c, "stored "), "ok");
		EXPECT_EQ(self->wait_exit(c), 0);
	};
	EXPECT_EQ(g_lock_do("n", G_LOCK_WRITE, {1, 0}, overwrite, this), NT_STATUS_NOT_FOUND);
	EXPECT_EQ(g_lock_do("m", G_LOCK_WRITE, {1, 0}, [](void *) {}, nullptr), NT_STATUS_OK);
}

// Taking and dropping a lock with each allocation failing in turn: a
// failure on either side leaves no holder behind, so the name can be had
// again at once.
TEST_F(Waiting, GlobalLocksUnderAllocationFailures)
{
	// Some allocations on the way have a fallback: such a run succeeds.
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *m) {
		        struct g_lock_ctx *g = g_lock_ctx_init(m, msg);
		        if (g == nullptr) {
			        return false;
		        }
		        NTSTATUS st = g_lock_lock(g, "af", G_LOCK_WRITE, {1, 0});
		        if (!NT_STATUS_IS_OK(st)) {
			        EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY) ||
			                    NT_STATUS_EQUAL(st, NT_STATUS_LOCK_NOT_GRANTED) ||
			                    NT_STATUS_EQUAL(st, NT_STATUS_INTERNAL_ERROR) ||
			                    NT_STATUS_EQUAL(st, NT_STATUS_UNSUCCESSFUL))
			                << nt_errstr(st);
			        EXPECT_EQ(holders(g, "af"), 0);
		        } else if (!NT_STATUS_IS_OK(st = g_lock_unlock(g, "af"))) {
			        EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY) ||
			                    NT_STATUS_EQUAL(st, NT_STATUS_INTERNAL_ERROR))
			                << nt_errstr(st);
			        EXPECT_EQ(holders(g, "af"), 1);
			        EXPECT_EQ(g_lock_unlock(g, "af"), NT_STATUS_OK);
		        }
		        hpool_free(g);
		        return NT_STATUS_IS_OK(st);
	        },
	        nullptr, opts);
	struct g_lock_ctx *g = g_lock_ctx_init(mem, msg);
	ASSERT_NE(g, nullptr);
	EXPECT_EQ(holders(g, "af"), 0);
}

TEST_F(Waiting, WritersWaitForReadersAndTimeOutCleanly)
{
	struct g_lock_ctx *g = g_lock_ctx_init(mem, msg);
	ASSERT_NE(g, nullptr);
	msgtest::child r1, r2;
	holder(r1, "shared", "read", "1500");
	holder(r2, "shared", "read", "1500");
	EXPECT_EQ(holders(g, "shared"), 2);
	// Shorter than the hold: a clean time-out.
	EXPECT_EQ(g_lock_lock(g, "shared", G_LOCK_WRITE, {0, 300000}), NT_STATUS_IO_TIMEOUT);
	EXPECT_EQ(holders(g, "shared"), 2);
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(lock_async(g, "shared", G_LOCK_WRITE, 20000), NT_STATUS_OK);
	auto waited = std::chrono::steady_clock::now() - t0;
	// Woken by the unlock's change message, not by the 5-9 s re-check.
	EXPECT_LT(waited, std::chrono::seconds(4));
	EXPECT_EQ(holders(g, "shared"), 1);
	EXPECT_EQ(g_lock_unlock(g, "shared"), NT_STATUS_OK);
	EXPECT_EQ(wait_exit(r1), 0);
	EXPECT_EQ(wait_exit(r2), 0);
}

// The lock context freed while a lock waits for another process's holder:
// the wait ends once, from the loop, at the free rather than at the
// holder's release, and reaches nothing of the freed context.
TEST_F(Waiting, LockContextFreedWhileALockWaits)
{
	HPOOL_CTX *owner = hpool_new(mem);
	struct g_lock_ctx *g = g_lock_ctx_init(owner, msg);
	ASSERT_NE(g, nullptr);
	msgtest::child h;
	holder(h, "held", "write", "3000");
	struct kloop_req *req = g_lock_lock_send(mem, ev, g, "held", G_LOCK_WRITE);
	ASSERT_NE(req, nullptr);
	int ends = 0;
	kloop_req_set_callback(
	        req, [](struct kloop_req *r) { ++*static_cast<int *>(kloop_req_callback_data_void(r)); }, &ends);
	pump([] { return false; }, 50);
	ASSERT_TRUE(kloop_req_is_in_progress(req));
	hpool_free(owner);
	EXPECT_EQ(ends, 0);
	EXPECT_TRUE(pump([&] { return ends > 0; }, 1500));
	EXPECT_EQ(ends, 1);
	EXPECT_EQ(g_lock_lock_recv(req), NT_STATUS_REQUEST_ABORTED);
	hpool_free(req);
	EXPECT_EQ(wait_exit(h), 0);
}

TEST_F(Waiting, DeadAndRecycledHolders)
{
	struct g_lock_ctx *g = g_lock_ctx_init(mem, msg);
	ASSERT_NE(g, nullptr);

	// A recycled pid: the holder lives, but its lock file now holds another
	// unique id, as it would for a new process with the same pid.
	msgtest::child alive;
	struct server_id id = holder(alive, "recycled", "write", "0");
	EXPECT_TRUE(serverid_exists(&id));
	std::string lockfile = "lock/msg.lock/" + std::to_string(id.pid);
	dir.write(lockfile, std::to_string(id.unique_id + 1) + "\n");
	EXPECT_FALSE(serverid_exists(&id));
	struct server_id any = id;
	any.unique_id = UINT64_MAX;
	EXPECT_TRUE(serverid_exists(&any));
	// A pid wider than any process's names none, not the one its low bits do.
	struct server_id wide = any;
	wide.pid |= uint64_t(1) << 32;
	EXPECT_FALSE(serverid_exists(&wide));
	EXPECT_EQ(g_lock_lock(g, "recycled", G_LOCK_WRITE, {2, 0}), NT_STATUS_OK);
	EXPECT_EQ(holders(g, "recycled"), 1);
	EXPECT_EQ(g_lock_unlock(g, "recycled"), NT_STATUS_OK);

	// A writer killed with -9 while we wait: we get the lock at the re-check.
	msgtest::child victim;
	struct server_id vid = holder(victim, "dead", "write", "0");
	struct kloop_req *req = g_lock_lock_send(mem, ev, g, "dead", G_LOCK_WRITE);
	ASSERT_NE(req, nullptr);
	pump([] { return false; }, 200);
	EXPECT_TRUE(kloop_req_is_in_progress(req));
	kill((pid_t)vid.pid, SIGKILL);
	victim.wait();
	EXPECT_FALSE(serverid_exists(&vid));
	ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }, 15000));
	EXPECT_EQ(g_lock_lock_recv(req), NT_STATUS_OK);
	hpool_free(req);
	struct server_id h;
	ASSERT_EQ(g_lock_get(g, "dead", &h), NT_STATUS_OK);
	struct server_id me = messaging_server_id(msg);
	EXPECT_TRUE(server_id_equal(&h, &me));
	EXPECT_EQ(holders(g, "dead"), 1); // the dead entry is gone

	// The dead process's endpoint files go only now that its lock is free.
	std::string sock = "private/msg.sock/msg.sock/" + std::to_string(vid.pid);
	EXPECT_EQ(access(dir.file("lock/msg.lock/" + std::to_string(vid.pid)).c_str(), F_OK), 0);
	EXPECT_NE(messaging_cleanup(msg, (pid_t)id.pid), 0); // alive: left alone
	EXPECT_EQ(messaging_cleanup(msg, (pid_t)vid.pid), 0);
	EXPECT_EQ(access(dir.file("lock/msg.lock/" + std::to_string(vid.pid)).c_str(), F_OK), -1);
	EXPECT_EQ(access(dir.file("private/msg.sock/" + std::to_string(vid.pid)).c_str(), F_OK), -1);
	kill((pid_t)id.pid, SIGKILL);
}

} // namespace
