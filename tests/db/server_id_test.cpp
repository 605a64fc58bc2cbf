// Server ids: text forms, parsing, the wire form, and the names database
// shared by processes.
#include <sys/wait.h>

#include <korvi/hpool.h>
#include <korvi/server_id.h>

#include "db/kvf_fixture.h"

using namespace kvftest;

namespace {
// The two 32-bit arguments stand side by side, so swapping task and vnn compiles without
// complaint. The text form has another order: sid(42, 3, 2, 7) reads "2:42.3/7".
server_id sid(uint64_t pid, uint32_t task, uint32_t vnn, uint64_t unique)
{
	return server_id{pid, task, vnn, unique};
}
} // namespace

TEST(ServerId, TextForms)
{
	server_id disc;
	server_id_set_disconnected(&disc);
	// Task 0 leaves out the ".task" part and NONCLUSTER_VNN the "vnn:" prefix; the disconnected id
	// has a word in place of its numbers.
	struct {
		server_id id;
		const char *text, *unique;
	} rows[] = {
	        {sid(42, 0, NONCLUSTER_VNN, 7), "42", "42/7"},
	        {sid(42, 3, NONCLUSTER_VNN, 7), "42.3", "42.3/7"},
	        {sid(42, 0, 2, 7), "2:42", "2:42/7"},
	        {sid(42, 3, 2, 7), "2:42.3", "2:42.3/7"},
	        {disc, "disconnected", "disconnected/18446744073709551615"},
	};
	for (auto &r : rows) {
		server_id_buf b;
		EXPECT_STREQ(server_id_str_buf(r.id, &b), r.text);
		// A null buffer of size 0 asks for the size, terminating NUL included: "42/7" needs 5.
		size_t need = server_id_str_buf_unique(r.id, nullptr, 0);
		EXPECT_EQ(need, strlen(r.unique) + 1);
		std::vector<char> buf(need, 'x');
		// A short buffer still gets the full size back, so a caller can grow it and try again.
		EXPECT_EQ(server_id_str_buf_unique(r.id, buf.data(), need - 1), need);
		EXPECT_EQ(buf[0], 'x') << "one byte short writes nothing";
		server_id_str_buf_unique(r.id, buf.data(), need);
		EXPECT_STREQ(buf.data(), r.unique);
	}
	// One below the maximum keeps this from being the disconnected id. The text has at most 10 + 1
	// + 20 + 1 + 10 = 42 characters, and the strict comparison leaves room for the NUL.
	server_id big = sid(UINT64_MAX - 1, UINT32_MAX, UINT32_MAX - 1, 0);
	server_id_buf b;
	EXPECT_LT(strlen(server_id_str_buf(big, &b)), sizeof(b.buf));
}

TEST(ServerId, ParseFormats)
{
	struct {
		const char *text;
		// Differs from the 2 in the texts, so the result shows which vnn was taken: "42.3" gets 5,
		// "2:42.3" keeps 2.
		uint32_t local_vnn;
		// A missing task or unique id parses as 0. Text without a number gives pid UINT64_MAX with
		// NONCLUSTER_VNN, not the local vnn.
		server_id want;
	} rows[] = {
	        {"2:42.3/77", 5, sid(42, 3, 2, 77)},
	        {"2:42.3", 5, sid(42, 3, 2, 0)},
	        {"2:42/77", 5, sid(42, 0, 2, 77)},
	        {"2:42", 5, sid(42, 0, 2, 0)},
	        {"42.3/77", 5, sid(42, 3, 5, 77)},
	        {"42.3", 5, sid(42, 3, 5, 0)},
	        {"42/77", 5, sid(42, 0, 5, 77)},
	        {"42", 5, sid(42, 0, 5, 0)},
	        {"disconnected", 5, sid(UINT64_MAX, UINT32_MAX, UINT32_MAX, UINT64_MAX)},
	        {"not a number", 5, sid(UINT64_MAX, 0, NONCLUSTER_VNN, 0)},
	        {"42 trailing", 5, sid(42, 0, 5, 0)},
	};
	for (auto &r : rows) {
		server_id got = server_id_from_string(r.local_vnn, r.text);
		EXPECT_TRUE(server_id_equal(&got, &r.want)) << r.text << " -> " << got.pid << "." << got.task_id
		                                            << " vnn " << got.vnn << " u " << got.unique_id;
	}
}

TEST(ServerId, WireAndComparisons)
{
	// The bytes within each 64-bit value differ, so the checks below pin the order: least
	// significant first, pid at 0, task at 8, vnn at 12, unique id at 16.
	server_id a = sid(0x0102030405060708ull, 9, 10, 0x1112131415161718ull), b;
	uint8_t buf[24];
	server_id_put(buf, a);
	EXPECT_EQ(buf[0], 0x08);
	EXPECT_EQ(buf[8], 9);
	EXPECT_EQ(buf[12], 10);
	EXPECT_EQ(buf[16], 0x18);
	server_id_get(&b, buf);
	EXPECT_TRUE(server_id_equal(&a, &b));
	// Only pid and vnn still match, which is enough for the same process but not for equality.
	b.task_id = 1;
	b.unique_id = 2;
	EXPECT_TRUE(server_id_same_process(&a, &b));
	EXPECT_FALSE(server_id_equal(&a, &b));
	EXPECT_FALSE(server_id_is_disconnected(&a));
}

TEST(ServerIdDeathTest, NullIdPanics)
{
	// The statement runs in a child process, so the abort does not end the test run.
	EXPECT_DEATH(server_id_set_disconnected(nullptr), "assert failed: id != NULL");
	EXPECT_DEATH(server_id_is_disconnected(nullptr), "assert failed: id != NULL");
}

class ServerIdDb : public KvfTest {};

TEST_F(ServerIdDb, AddRemoveLookupAcrossProcesses)
{
	void *ctx = hpool_init("sid");
	server_id me = sid((uint64_t)getpid(), 0, NONCLUSTER_VNN, 1);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		void *c = hpool_init("child");
		server_id them = sid((uint64_t)getpid(), 0, NONCLUSTER_VNN, 2);
		server_id_db *db = server_id_db_init(c, them, dir.path().c_str(), 0, 0);
		// An assertion failing in the child would not reach the parent's results, so one byte
		// carries the outcome.
		char ok = db && server_id_db_add(db, "svc") == 0 ? 'y' : 'n';
		if (write(p[1], &ok, 1) != 1) {
			_exit(1);
		}
		_exit(0); // dies without freeing: its id stays behind
	}
	char c;
	ASSERT_EQ(read(p[0], &c, 1), 1);
	ASSERT_EQ(c, 'y');
	// The child has added its id and is gone before the parent adds, hence the order of ids below.
	waitpid(pid, nullptr, 0);
	server_id_db *db = server_id_db_init(ctx, me, dir.path().c_str(), 0, 0);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(server_id_db_add(db, "svc"), 0);
	EXPECT_EQ(server_id_db_add(db, "svc"), EEXIST);
	unsigned n = 0;
	server_id *ids = nullptr;
	ASSERT_EQ(server_id_db_lookup(db, "svc", ctx, &n, &ids), 0);
	ASSERT_EQ(n, 2u);
	EXPECT_EQ(ids[0].pid, (uint64_t)pid);
	EXPECT_TRUE(server_id_equal(&ids[1], &me));
	// the dead process is pruned by another
	EXPECT_EQ(server_id_db_prune_name(db, "svc", ids[0]), 0);
	// ids is the earlier lookup's result, so ids[0] still names the pruned process.
	EXPECT_EQ(server_id_db_prune_name(db, "svc", ids[0]), ENOENT);
	server_id one;
	ASSERT_TRUE(server_id_db_lookup_one(db, "svc", &one));
	EXPECT_TRUE(server_id_equal(&one, &me));
	EXPECT_EQ(server_id_db_remove(db, "never"), ENOENT);
	EXPECT_EQ(server_id_db_remove(db, "svc"), 0);
	// Removing the last id leaves the name with an empty list: status 0 and n 0, where a name
	// never added gives ENOENT.
	ASSERT_EQ(server_id_db_lookup(db, "svc", ctx, &n, &ids), 0);
	EXPECT_EQ(n, 0u);
	EXPECT_FALSE(server_id_db_lookup_one(db, "svc", &one));
	EXPECT_EQ(server_id_db_lookup(db, "nothing", ctx, &n, &ids), ENOENT);
	// freeing the handle removes all its names
	for (const char *name : {"a", "b", "c"}) {
		ASSERT_EQ(server_id_db_add(db, name), 0);
	}
	server_id_db *other = server_id_db_init(ctx, sid(1, 0, NONCLUSTER_VNN, 3), dir.path().c_str(), 0, 0);
	ASSERT_NE(other, nullptr);
	EXPECT_EQ(server_id_db_add(other, "b"), 0);
	int visited = 0;
	int names = server_id_db_traverse_read(
	        other,
	        [](const char *, unsigned, const server_id *, void *p) {
		        // A lambda passed as a plain function pointer cannot capture, so the counter comes
		        // in through p.
		        ++*(int *)p;
		        return 0;
	        },
	        &visited);
	// Names are counted, not ids: svc counts with no ids, b once with two.
	EXPECT_EQ(visited, 4);
	EXPECT_EQ(names, 4); // svc, a, b, c
	hpool_free(db);
	for (const char *name : {"a", "c"}) {
		ASSERT_EQ(server_id_db_lookup(other, name, ctx, &n, &ids), 0);
		EXPECT_EQ(n, 0u) << name;
	}
	// Only the freed handle's own id leaves b; the one added through other stays.
	ASSERT_EQ(server_id_db_lookup(other, "b", ctx, &n, &ids), 0);
	EXPECT_EQ(n, 1u);
	hpool_free(ctx);
}
