// Several processes on one registry file: readers never see half a change,
// a writer killed in the middle of a change leaves all of it or none, and
// a key's caches follow another process's changes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <korvi/registry.h>

#include "registry_db/reg_fixture.h"

namespace {

class RegProcs : public korvi::test::RegistryFixture {
protected:
	struct security_token *admin = nullptr;

	void SetUp() override
	{
		RegistryFixture::SetUp();
		ASSERT_TRUE(W_ERROR_IS_OK(registry_init_basic()));
		ASSERT_TRUE(NT_STATUS_IS_OK(registry_create_admin_token(mem, &admin)));
	}
	struct registry_key *open(const char *path, uint32_t access = KEY_ALL_ACCESS)
	{
		struct registry_key *key = nullptr;
		uint32_t action = 0;
		WERROR werr = reg_create_path(mem, path, access, admin, &action, &key);
		EXPECT_TRUE(W_ERROR_IS_OK(werr)) << path << ": " << win_errstr(werr);
		return key;
	}
	// Runs body in a child process (with no registry handle of the
	// parent's) and returns its wait status.
	template <typename F>
	int in_child(F body)
	{
		korvi::test::close_registry();
		pid_t pid = fork();
		if (pid == 0) {
			_exit(body() ? 0 : 1);
		}
		int status = -1;
		EXPECT_EQ(waitpid(pid, &status, 0), pid);
		return status;
	}
};

uint32_t dw_of(const struct registry_value &v)
{
	if (v.type != REG_DWORD || v.data.length != 4) {
		return 0xffffffff;
	}
	return v.data.data[0] | (v.data.data[1] << 8) | (v.data.data[2] << 16) | ((uint32_t)v.data.data[3] << 24);
}

TEST_F(RegProcs, ReaderNeverSeesAMix)
{
	hpool_free(open("HKLM\\Pair"));
	korvi::test::close_registry();
	pid_t writer = fork();
	if (writer == 0) {
		HPOOL_CTX *m = hpool_new(nullptr);
		struct registry_key *key = nullptr;
		uint32_t action = 0;
		if (!W_ERROR_IS_OK(reg_create_path(m, "HKLM\\Pair", KEY_ALL_ACCESS, admin, &action, &key))) {
			_exit(2);
		}
		for (uint32_t i = 1; i <= 300; i++) {
			uint32_t v = i % 2 ? 1 : 2;
			if (!W_ERROR_IS_OK(regdb_transaction_start()) ||
			    !W_ERROR_IS_OK(reg_setvalue(key, "a", registry_value_dw(m, v))) ||
			    !W_ERROR_IS_OK(reg_setvalue(key, "b", registry_value_dw(m, v))) ||
			    !W_ERROR_IS_OK(regdb_transaction_commit())) {
				_exit(3);
			}
		}
		_exit(0);
	}
	struct registry_key *key = open("HKLM\\Pair", KEY_READ);
	ASSERT_NE(key, nullptr);
	const char *names[] = {"a", "b"};
	int seen = 0;
	int status = -1;
	// Reads while the writer runs, then one more once it has ended, so that
	// the verdict holds however the two processes were scheduled (a writer
	// done before the first read leaves only the last one to see the pair).
	for (bool done = false;;) {
		uint32_t found = 0;
		struct registry_value *vals = nullptr;
		ASSERT_TRUE(W_ERROR_IS_OK(reg_querymultiplevalues(mem, key, 2, names, &found, &vals)));
		if (found == 2) {
			ASSERT_EQ(dw_of(vals[0]), dw_of(vals[1])) << "a mix after " << seen << " reads";
			seen++;
		} else {
			ASSERT_FALSE(done) << "the values are gone after the writer ended";
			ASSERT_EQ(found, 0u);
		}
		hpool_free(vals);
		if (done) {
			break;
		}
		done = waitpid(writer, &status, WNOHANG) == writer;
	}
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_GT(seen, 0);
}

struct kill_after {
	int stores_left;
};

void count_store(struct db_context *, struct db_record *, void *p)
{
	auto *k = static_cast<kill_after *>(p);
	if (--k->stores_left == 0) {
		raise(SIGKILL);
	}
}

TEST_F(RegProcs, KilledWriterLeavesAllOrNothing)
{
	int killed = 0;
	for (int n = 1; n <= 12; n++) {
		int status = in_child([&]() {
			HPOOL_CTX *m = hpool_new(nullptr);
			struct registry_key *hklm = nullptr;
			if (!W_ERROR_IS_OK(reg_openhive(m, "HKLM", KEY_ALL_ACCESS, admin, &hklm))) {
				return false;
			}
			static kill_after k;
			k.stores_left = n;
			dbwrap_set_stored_callback(korvi::registry::regdb_handle(), count_store, &k);
			std::string path = "T" + std::to_string(n) + "\\B\\C";
			struct registry_key *c = nullptr;
			return W_ERROR_IS_OK(reg_createkey(m, hklm, path.c_str(), KEY_ALL_ACCESS, &c, nullptr));
		});
		bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
		killed += was_killed;
		if (!was_killed) {
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n;
		}
		// After reopening: the three levels all exist and are listed, or
		// none of them is anywhere.
		ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
		std::string t = "HKLM\\T" + std::to_string(n);
		struct regsubkey_ctr *s = nullptr;
		ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_init(mem, &s)));
		int top = regdb_fetch_keys(t.c_str(), s);
		int mid = regdb_fetch_keys((t + "\\B").c_str(), s);
		int leaf = regdb_fetch_keys((t + "\\B\\C").c_str(), s);
		ASSERT_GE(regdb_fetch_keys("HKLM", s), 0);
		bool listed = regsubkey_ctr_key_exists(s, ("T" + std::to_string(n)).c_str());
		if (was_killed) {
			EXPECT_TRUE((top == -1 && mid == -1 && leaf == -1 && !listed) ||
			            (top == 1 && mid == 1 && leaf == 0 && listed))
			        << n << ": " << top << " " << mid << " " << leaf << " " << listed;
		} else {
			EXPECT_TRUE(top == 1 && mid == 1 && leaf == 0 && listed) << n;
		}
		korvi::test::close_registry();
	}
	EXPECT_GT(killed, 2);
}

TEST_F(RegProcs, CachesFollowAnotherProcess)
{
	struct registry_key *key = open("HKLM\\Shared");
	ASSERT_TRUE(W_ERROR_IS_OK(reg_setvalue(key, "v", registry_value_dw(mem, 1))));
	struct registry_value *v = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_queryvalue(mem, key, "v", &v)));
	EXPECT_EQ(dw_of(*v), 1u);
	char *name = nullptr;
	EXPECT_TRUE(W_ERROR_EQUAL(reg_enumkey(mem, key, 0, &name, nullptr), WERR_NO_MORE_ITEMS));

	// The parent keeps its key (and its handle) open across the child's change.
	pid_t pid = fork();
	if (pid == 0) {
		korvi::test::close_registry();
		HPOOL_CTX *m = hpool_new(nullptr);
		struct registry_key *k = nullptr;
		uint32_t action = 0;
		bool ok = W_ERROR_IS_OK(reg_create_path(m, "HKLM\\Shared", KEY_ALL_ACCESS, admin, &action, &k)) &&
		          W_ERROR_IS_OK(reg_setvalue(k, "v", registry_value_dw(m, 2))) &&
		          W_ERROR_IS_OK(reg_createkey(m, k, "Sub", KEY_READ, &k, nullptr));
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	ASSERT_TRUE(W_ERROR_IS_OK(reg_queryvalue(mem, key, "v", &v)));
	EXPECT_EQ(dw_of(*v), 2u);
	ASSERT_TRUE(W_ERROR_IS_OK(reg_enumkey(mem, key, 0, &name, nullptr)));
	EXPECT_STREQ(name, "Sub");
}

} // namespace
