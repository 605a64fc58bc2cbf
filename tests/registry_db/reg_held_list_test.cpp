// A creation inside a caller's transaction keeps its parent's subkey list in
// memory until the commit. Every read of the lists inside the transaction,
// and the file after its commit or cancel, must be what storing the list at
// each creation gives (the way outside a transaction); and an import's
// transaction hit by an I/O fault at any call, a kill, or a power cut
// leaves the file with all of the import or none of it.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <korvi/registry.h>
#include <korvi/smbconf.h>

#include "common/io_fail.h"
#include "db/kvf/internal.h"
#include "hpool/hpool_internal.h"
#include "registry_db/reg_fixture.h"

namespace {

using records_t = std::map<std::string, std::string>;
using korvi::test::io_fail_switch;
using korvi::test::io_fault;

constexpr const char parent_p[] = "HKLM\\SOFTWARE\\Held\\P";
constexpr const char parent_q[] = "HKLM\\SOFTWARE\\Held\\Q";

class RegHeld : public korvi::test::RegistryFixture {
protected:
	struct security_token *admin = nullptr;
	// Opened before any transaction: their caches must follow the store.
	struct registry_key *p = nullptr, *q = nullptr;

	void SetUp() override
	{
		RegistryFixture::SetUp();
		ASSERT_TRUE(NT_STATUS_IS_OK(registry_create_admin_token(mem, &admin)));
	}
	// A new file holding the two parents, closed.
	void fresh()
	{
		korvi::test::close_registry();
		unlink(db_path().c_str());
		open_handles();
		korvi::test::close_registry();
	}
	void open_handles()
	{
		ASSERT_TRUE(W_ERROR_IS_OK(registry_init_basic()));
		p = create_path(parent_p);
		q = create_path(parent_q);
		ASSERT_NE(p, nullptr);
		ASSERT_NE(q, nullptr);
	}
	struct registry_key *create_path(const char *path)
	{
		struct registry_key *key = nullptr;
		uint32_t action = 0;
		WERROR werr = reg_create_path(mem, path, KEY_ALL_ACCESS, admin, &action, &key);
		EXPECT_TRUE(W_ERROR_IS_OK(werr)) << path << ": " << win_errstr(werr);
		return key;
	}
	std::string create(struct registry_key *parent, const char *name)
	{
		struct registry_key *key = nullptr;
		uint32_t action = 0;
		WERROR werr = reg_createkey(mem, parent, name, KEY_ALL_ACCESS, &key, &action);
		return std::string("create ") + name + ": " + win_errstr(werr) + " action " + std::to_string(action);
	}
	// What each way of reading P's and Q's lists says now: through the
	// handles opened before, through new ones, and from the store.
	std::string look()
	{
		std::string out;
		for (const char *path : {parent_p, parent_q}) {
			struct registry_key *fresh_key = nullptr;
			WERROR werr = reg_open_path(mem, path, KEY_ALL_ACCESS, admin, &fresh_key);
			out += std::string(path) + " open " + win_errstr(werr) + "\n";
			if (!W_ERROR_IS_OK(werr)) {
				continue;
			}
			for (struct registry_key *key : {path == parent_p ? p : q, fresh_key}) {
				uint32_t num = 0, maxlen = 0, maxsize = 0, nv = 0, mvn = 0, mvb = 0, sd = 0;
				NTTIME t = 0;
				werr = reg_queryinfokey(key, &num, &maxlen, &maxsize, &nv, &mvn, &mvb, &sd, &t);
				out += std::string(" info ") + win_errstr(werr) + " " + std::to_string(num) + " " +
				       std::to_string(maxlen) + " " + std::to_string(maxsize) + "\n enum";
				for (uint32_t i = 0;; i++) {
					char *name = nullptr;
					if (!W_ERROR_IS_OK(reg_enumkey(mem, key, i, &name, nullptr))) {
						break;
					}
					struct registry_key *sub = nullptr;
					out += std::string(" ") + name + "=" +
					       win_errstr(reg_openkey(mem, key, name, KEY_READ, &sub));
				}
				out += "\n";
			}
			struct regsubkey_ctr *ctr = nullptr;
			EXPECT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_init(mem, &ctr)));
			out += " fetch " + std::to_string(regdb_fetch_keys(path, ctr));
			for (uint32_t i = 0; i < regsubkey_ctr_numkeys(ctr); i++) {
				out += std::string(" ") + regsubkey_ctr_specific_key(ctr, i);
			}
			out += "\n";
		}
		return out;
	}
	// Creations, deletions and values under both parents, looked at between
	// the steps: what each step answered and each look saw.
	std::vector<std::string> script()
	{
		std::vector<std::string> seen;
		int seq = regdb_get_seqnum();
		auto moved = [&]() {
			int now = regdb_get_seqnum();
			seen.push_back(now != seq ? "seqnum moved" : "seqnum still");
			seq = now;
		};
		for (const char *n : {"s1", "s2", "s3", "s4"}) {
			seen.push_back(create(p, n));
			moved();
		}
		seen.push_back(look());
		seen.push_back(create(p, "S2"));
		struct registry_key *s3 = nullptr;
		seen.push_back(win_errstr(reg_openkey(mem, p, "s3", KEY_ALL_ACCESS, &s3)));
		if (s3 != nullptr) {
			seen.push_back(win_errstr(reg_setvalue(s3, "v", registry_value_dw(mem, 7))));
		}
		seen.push_back(win_errstr(reg_deletekey(p, "s2")));
		moved();
		seen.push_back(look());
		seen.push_back(create(q, "q1"));
		seen.push_back(create(p, "s5"));
		seen.push_back(look());
		for (const char *n : {"s1", "s3", "s4", "s5"}) {
			seen.push_back(win_errstr(reg_deletekey(p, n)));
		}
		seen.push_back(look());
		seen.push_back(create(p, "s6"));
		// s7's list held after P's, and P's read from the store again
		seen.push_back(create(p, "s7\\t1"));
		moved();
		seen.push_back(look());
		return seen;
	}
};

TEST_F(RegHeld, ReadsAndTheFileAreWhatStoringEachListGives)
{
	// the slow way: no transaction around the steps, so each is one of its
	// own, committed (its list stored) before anything reads it
	fresh();
	open_handles();
	const std::vector<std::string> slow = script();
	korvi::test::close_registry();
	const records_t stored = records();

	enum ending {
		commit,
		cancel,
		inner_cancel
	};
	for (ending how : {commit, cancel, inner_cancel}) {
		SCOPED_TRACE(how == commit ? "commit" : how == cancel ? "cancel" : "a nested level cancelled");
		fresh();
		const records_t before = records();
		open_handles();
		ASSERT_TRUE(W_ERROR_IS_OK(regdb_transaction_start()));
		if (how == inner_cancel) {
			ASSERT_TRUE(W_ERROR_IS_OK(regdb_transaction_start()));
		}
		EXPECT_EQ(script(), slow);
		// the reads under the all-record lock look at the store alone, where
		// S7's list with T1 is not yet
		EXPECT_FALSE(korvi::registry::read_all_begin());
		if (how == inner_cancel) {
			ASSERT_TRUE(W_ERROR_IS_OK(regdb_transaction_cancel()));
			EXPECT_FALSE(W_ERROR_IS_OK(regdb_transaction_commit()));
		} else if (how == commit) {
			ASSERT_TRUE(W_ERROR_IS_OK(regdb_transaction_commit()));
		} else {
			ASSERT_TRUE(W_ERROR_IS_OK(regdb_transaction_cancel()));
		}
		// a creation after the transaction starts from the list it left
		EXPECT_NE(create(p, "after").find("WERR_OK"), std::string::npos);
		korvi::test::close_registry();
		records_t want = how == commit ? stored : before;
		want["HKLM\\SOFTWARE\\HELD\\P"] = how == commit ? korvi::test::subkey_list({"s6", "s7", "after"})
		                                                : korvi::test::subkey_list({"after"});
		want["HKLM\\SOFTWARE\\HELD\\P\\AFTER"] = korvi::test::le32(0);
		EXPECT_EQ(records(), want);
	}
}

// A key's list as regdb_fetch_keys reads it, "missing" when it is no key.
std::string list_of(const char *path)
{
	HPOOL_CTX *ctx = hpool_new(nullptr);
	struct regsubkey_ctr *ctr = nullptr;
	std::string out = "no memory";
	if (W_ERROR_IS_OK(regsubkey_ctr_init(ctx, &ctr))) {
		int n = regdb_fetch_keys(path, ctr);
		out = n < 0 ? "missing" : "";
		for (int i = 0; i < n; i++) {
			out += std::string(i ? "," : "") + regsubkey_ctr_specific_key(ctr, (uint32_t)i);
		}
	}
	hpool_free(ctx);
	return out;
}

// A change that stores P's held list whole or removes it, failing at each
// allocation in turn, leaves P's list as the transaction had it before the
// change or as the change made it, as storing each list does; never as the
// file had it before the transaction. A change that answers success made
// itself (a deletion whose look-up of the key ran out of memory took the key
// for missing and answered success), and none takes the values of a key it
// keeps (a whole store whose look-up of a kept name ran out of memory took
// the name for dropped and deleted the key's records).
TEST_F(RegHeld, AFailedReplacementOfTheHeldListKeepsTheTransactionsList)
{
	fresh();
	open_handles();
	ASSERT_NE(create(p, "old").find("WERR_OK"), std::string::npos);
	const std::string old_key = std::string(parent_p) + "\\old";
	struct registry_key *old = create_path(old_key.c_str());
	ASSERT_NE(old, nullptr);
	ASSERT_TRUE(W_ERROR_IS_OK(reg_setvalue(old, "v", registry_value_dw(mem, 1))));
	auto old_values = [&] {
		struct regval_ctr *values = nullptr;
		EXPECT_TRUE(W_ERROR_IS_OK(regval_ctr_init(mem, &values)));
		return regdb_fetch_values(old_key.c_str(), values);
	};
	struct regsubkey_ctr *wider = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_init(mem, &wider)));
	for (const char *n : {"old", "s1", "s2", "s3"}) {
		ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_addkey(wider, n)));
	}
	const std::string held = "old,s1,s2";
	struct change {
		const char *what;
		std::function<bool()> op;
		std::string done;
	} changes[] = {
	        {"store the list whole", [&] { return regdb_store_keys(parent_p, wider); }, "old,s1,s2,s3"},
	        {"delete a child just created",
	         [] { return W_ERROR_IS_OK(regdb_delete_subkey(parent_p, "s1", false)); }, "old,s2"},
	        {"delete the held parent",
	         [] { return W_ERROR_IS_OK(regdb_delete_subkey("HKLM\\SOFTWARE\\Held", "P", false)); }, "missing"},
	        {"delete the held parent lazily",
	         [] { return W_ERROR_IS_OK(regdb_delete_subkey("HKLM\\SOFTWARE\\Held", "P", true)); }, "missing"},
	};
	for (const change &c : changes) {
		for (long n = 1;; n++) {
			SCOPED_TRACE(std::string(c.what) + ", allocation " + std::to_string(n) + " failing");
			ASSERT_TRUE(W_ERROR_IS_OK(regdb_transaction_start()));
			for (const char *name : {"s1", "s2"}) {
				ASSERT_TRUE(W_ERROR_IS_OK(regdb_create_subkey(parent_p, name)));
			}
			ASSERT_EQ(list_of(parent_p), held);
			korvi::hpool::test_fail_nth(n);
			bool ok = c.op();
			bool fired = korvi::hpool::test_fail_fired();
			korvi::hpool::test_fail_nth(0);
			const std::string got = list_of(parent_p);
			// no change here drops the name old, nor its values
			EXPECT_EQ(old_values(), 1);
			ASSERT_TRUE(W_ERROR_IS_OK(regdb_transaction_cancel()));
			if (!fired) {
				EXPECT_TRUE(ok);
				EXPECT_EQ(got, c.done);
				break;
			}
			if (ok) {
				EXPECT_EQ(got, c.done);
			} else {
				EXPECT_TRUE(got == held || got == c.done) << got;
			}
			if (::testing::Test::HasFailure()) {
				return;
			}
		}
		EXPECT_EQ(list_of(parent_p), "old");
	}
}

// A call that changes nothing, inside an import's transaction and failing
// at each allocation in turn, leaves the transaction whole: whatever it
// answered, the commit after it keeps every share the import created. The
// names are long, so that their list takes more room than a record of the
// file's chain and no store could take it without new room.
TEST_F(RegHeld, AFailedCallThatChangesNothingLeavesTheTransactionWhole)
{
	fresh();
	const std::string file = dir.read("state/registry.kvf");
	std::vector<std::string> shares;
	for (char c : std::string("abcdefghijkl")) {
		shares.push_back(std::string(200, c));
	}
	struct smbconf_ctx *conf = nullptr;
	struct call {
		const char *what;
		std::function<bool(HPOOL_CTX *)> op;
	} calls[] = {
	        {"the whole configuration read",
	         [&](HPOOL_CTX *ctx) {
		         uint32_t num = 0;
		         struct smbconf_service **services = nullptr;
		         return smbconf_get_config(conf, ctx, &num, &services) == SBC_ERR_OK && num == shares.size();
	         }},
	        {"an existing key created under another parent",
	         [](HPOOL_CTX *) { return W_ERROR_IS_OK(regdb_create_subkey("HKLM\\SOFTWARE\\Korvi", "smbconf")); }},
	};
	for (const call &c : calls) {
		for (long n = 1;; n++) {
			SCOPED_TRACE(std::string(c.what) + ", allocation " + std::to_string(n) + " failing");
			korvi::test::close_registry();
			dir.write("state/registry.kvf", file);
			ASSERT_EQ(smbconf_init_reg(nullptr, &conf, "HKLM\\SOFTWARE\\Korvi\\smbconf"), SBC_ERR_OK);
			ASSERT_EQ(smbconf_transaction_start(conf), SBC_ERR_OK);
			for (const std::string &share : shares) {
				ASSERT_EQ(smbconf_create_share(conf, share.c_str()), SBC_ERR_OK);
				ASSERT_EQ(smbconf_set_parameter(conf, share.c_str(), "path", "/srv"), SBC_ERR_OK);
			}
			HPOOL_CTX *ctx = hpool_new(nullptr);
			korvi::hpool::test_fail_nth(n);
			bool ok = c.op(ctx);
			bool fired = korvi::hpool::test_fail_fired();
			korvi::hpool::test_fail_nth(0);
			hpool_free(ctx);
			EXPECT_EQ(smbconf_transaction_commit(conf), SBC_ERR_OK);
			smbconf_shutdown(conf);
			korvi::test::close_registry();
			size_t kept = 0;
			for (const auto &[key, value] : records()) {
				kept += key.rfind("HKLM\\SOFTWARE\\KORVI\\SMBCONF\\", 0) == 0;
			}
			EXPECT_EQ(kept, shares.size());
			if (!fired) {
				EXPECT_TRUE(ok);
				break;
			}
			if (::testing::Test::HasFailure()) {
				return;
			}
		}
	}
}

// An import's transaction: shares with values under P, one under Q in the
// middle (P's held list stored then), the commit. True when every call
// succeeded.
bool import(HPOOL_CTX *mem, struct registry_key *p, struct registry_key *q)
{
	if (!W_ERROR_IS_OK(regdb_transaction_start())) {
		return false;
	}
	auto share = [&](struct registry_key *parent, const char *name) {
		struct registry_key *key = nullptr;
		return W_ERROR_IS_OK(reg_createkey(mem, parent, name, KEY_ALL_ACCESS, &key, nullptr)) &&
		       W_ERROR_IS_OK(reg_setvalue(key, "path", registry_value_sz(mem, name)));
	};
	bool ok = share(p, "a") && share(p, "b") && share(q, "x") && share(p, "c") && share(p, "d");
	if (!ok) {
		regdb_transaction_cancel();
		return false;
	}
	return W_ERROR_IS_OK(regdb_transaction_commit());
}

class RegHeldFaults : public RegHeld {
protected:
	records_t before, after;
	std::string file;

	void SetUp() override
	{
		RegHeld::SetUp();
		fresh();
		// P starts with a list of its own, so the held one grows an
		// existing record
		open_handles();
		for (const char *n : {"old1", "old2"}) {
			ASSERT_NE(create(p, n).find("WERR_OK"), std::string::npos);
		}
		korvi::test::close_registry();
		before = records();
		file = dir.read("state/registry.kvf");
		open_handles();
		ASSERT_TRUE(import(mem, p, q));
		korvi::test::close_registry();
		after = records();
		ASSERT_NE(after, before);
		ASSERT_EQ(after["HKLM\\SOFTWARE\\HELD\\P"],
		          korvi::test::subkey_list({"old1", "old2", "a", "b", "c", "d"}));
	}
	void restore()
	{
		korvi::test::close_registry();
		dir.write("state/registry.kvf", file);
	}
	bool checks()
	{
		HPOOL_CTX *ctx = hpool_new(nullptr);
		db_context *db = open_raw(ctx);
		bool ok = db != nullptr && dbwrap_check(db) == 0;
		hpool_free(ctx);
		return ok;
	}
};

TEST_F(RegHeldFaults, EveryIoFaultOrKillLeavesAllOrNone)
{
	io_fail_switch sw;
	for (io_fault how : {io_fault::eio, io_fault::enospc, io_fault::short_io}) {
		for (long at = 1;; at++) {
			SCOPED_TRACE(std::string(korvi::test::io_fault_name(how)) + " at call " + std::to_string(at));
			restore();
			open_handles();
			sw.arm(io_fail_switch::any_fd, at, how);
			bool ok = import(mem, p, q);
			sw.disarm();
			korvi::test::close_registry();
			if (!sw.fired()) {
				EXPECT_TRUE(ok);
				EXPECT_EQ(records(), after);
				break;
			}
			EXPECT_EQ(records(), ok ? after : before);
			EXPECT_TRUE(checks());
			// the process ends while it handles the failure
			restore();
			pid_t pid = fork();
			if (pid == 0) {
				open_handles();
				sw.arm(io_fail_switch::any_fd, at, how, 2);
				_exit(import(mem, p, q) ? 0 : 1);
			}
			int status = -1;
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
			records_t got = records();
			EXPECT_TRUE(got == before || got == after) << "status " << status;
			EXPECT_TRUE(checks());
			if (::testing::Test::HasFailure()) {
				return;
			}
		}
	}
}

TEST_F(RegHeldFaults, EveryAllocationFailureLeavesAllOrNone)
{
	long runs = 0;
	for (long n = 1;; n++, runs++) {
		SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
		restore();
		open_handles();
		korvi::hpool::test_fail_nth(n);
		bool ok = import(mem, p, q);
		bool fired = korvi::hpool::test_fail_fired();
		korvi::hpool::test_fail_nth(0);
		korvi::test::close_registry();
		if (!fired) {
			EXPECT_TRUE(ok);
			EXPECT_EQ(records(), after);
			break;
		}
		EXPECT_EQ(records(), ok ? after : before);
		EXPECT_TRUE(checks());
		if (::testing::Test::HasFailure()) {
			return;
		}
	}
	EXPECT_GT(runs, 0);
}

// The power model: every write, size change and flush of the import logged;
// the images a disk may keep are the file as of each flush plus none, each
// prefix, each one alone, or all but one of the calls up to the next.
struct logged {
	korvi::kvf::sys_call call;
	off_t off;
	std::string data;
};
std::vector<logged> *power_log;

void power_watch(int, korvi::kvf::sys_call call, off_t off, const struct iovec *v, int n, ssize_t done)
{
	if (power_log == nullptr || call == korvi::kvf::sys_call::read || done < 0) {
		return;
	}
	logged l{call, off, {}};
	size_t left = call == korvi::kvf::sys_call::write ? (size_t)done : 0;
	for (int i = 0; i < n && left > 0; i++) {
		size_t take = v[i].iov_len < left ? v[i].iov_len : left;
		l.data.append((const char *)v[i].iov_base, take);
		left -= take;
	}
	power_log->push_back(std::move(l));
}

korvi::kvf::io_verdict no_wait(int, korvi::kvf::sys_call call, size_t)
{
	korvi::kvf::io_verdict v;
	v.skip = call == korvi::kvf::sys_call::sync;
	return v;
}

void replay(std::string &img, const logged &l)
{
	if (l.call == korvi::kvf::sys_call::write) {
		if (img.size() < (size_t)l.off + l.data.size()) {
			img.resize((size_t)l.off + l.data.size(), '\0');
		}
		img.replace((size_t)l.off, l.data.size(), l.data);
	} else if (l.call == korvi::kvf::sys_call::resize) {
		img.resize((size_t)l.off, '\0');
	}
}

TEST_F(RegHeldFaults, EveryImageAPowerCutMayLeaveHoldsAllOrNone)
{
	const char *nf = getenv("KVF_NO_FSYNC");
	const std::string saved = nf != nullptr ? nf : "";
	unsetenv("KVF_NO_FSYNC"); // the flushes are what is modelled
	std::vector<logged> log;
	restore();
	power_log = &log;
	korvi::kvf::set_io_fault_hook(no_wait);
	korvi::kvf::set_io_watch_hook(power_watch);
	open_handles();
	bool ok = import(mem, p, q);
	korvi::test::close_registry();
	korvi::kvf::set_io_watch_hook(nullptr);
	korvi::kvf::set_io_fault_hook(nullptr);
	power_log = nullptr;
	if (nf != nullptr) {
		setenv("KVF_NO_FSYNC", saved.c_str(), 1);
	}
	ASSERT_TRUE(ok);
	size_t flushes = 0, images = 0;
	std::string durable = file;
	auto judge = [&](const std::string &img, const std::string &what) {
		images++;
		dir.write("state/registry.kvf", img);
		records_t got = records();
		EXPECT_TRUE(got == before || got == after) << what;
		EXPECT_TRUE(checks()) << what;
	};
	for (size_t start = 0; start <= log.size();) {
		size_t end = start;
		while (end < log.size() && log[end].call != korvi::kvf::sys_call::sync) {
			end++;
		}
		const std::string where = "window " + std::to_string(flushes);
		for (size_t upto = start; upto <= end; upto++) {
			std::string img = durable;
			for (size_t i = start; i < upto; i++) {
				replay(img, log[i]);
			}
			judge(img, where + ", the first " + std::to_string(upto - start) + " calls");
		}
		for (size_t skip = start; end - start > 1 && skip < end; skip++) {
			std::string alone = durable, but = durable;
			replay(alone, log[skip]);
			for (size_t i = start; i < end; i++) {
				if (i != skip) {
					replay(but, log[i]);
				}
			}
			judge(alone, where + ", call " + std::to_string(skip - start) + " alone");
			judge(but, where + ", all but call " + std::to_string(skip - start));
		}
		if (::testing::Test::HasFailure()) {
			return;
		}
		for (size_t i = start; i < end; i++) {
			replay(durable, log[i]);
		}
		flushes++;
		start = end + 1;
	}
	EXPECT_GT(flushes, 3u);
	dir.write("state/registry.kvf", durable);
	EXPECT_EQ(records(), after);
	printf("power: %zu flushes, %zu images\n", flushes, images);
}

} // namespace
