// The kvf backend's writes: a seeded mix of adds, modifies (replaces, added
// and deleted values, indexed and not, some refused), renames, deletes and
// transactions (some cancelled) must leave exactly the records, statuses and
// error texts it always left, and a write that runs out of memory anywhere
// must leave the records as they were. The backend is compiled into this
// program so that the allocation-failure switch reaches it.
#include "vrx/modules/kvf/kvf_backend.cpp"
#include "vrx/modules/kvf/kvf_cache.cpp"
#include "vrx/modules/kvf/kvf_index.cpp"
#include "vrx/modules/kvf/kvf_search.cpp"
#include "vrx/modules/kvf/kvf_transaction.cpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/alloc_fail.h"
#include "common/io_fail.h"
#include "common/temp_dir.h"
#include "hpool/hpool_internal.h"
#include "vrx/vrx_private.h"

namespace {

using records_t = std::map<std::string, std::string>;

struct kvf_context *backend_kvf(struct vrx_context *v)
{
	struct vrx_module *m = v->modules;
	while (m != nullptr && m->next != nullptr)
		m = m->next;
	return m != nullptr ? kvf_backend::priv(m)->kvf : nullptr;
}

// Every record of the file as the context's own handle reads it (inside
// its transaction, the transaction's records).
records_t records(struct vrx_context *v)
{
	records_t out;
	kvf_traverse_read(
	        backend_kvf(v),
	        [](struct kvf_context *, KVF_DATA k, KVF_DATA d, void *arg) {
		        (*static_cast<records_t *>(arg))[std::string((const char *)k.dptr, k.dsize)] =
		                std::string((const char *)d.dptr, d.dsize);
		        return 0;
	        },
	        &out);
	return out;
}

uint64_t fnv(uint64_t h, const std::string &s)
{
	for (unsigned char c : s)
		h = (h ^ c) * 0x100000001b3ULL;
	return (h ^ 0xff) * 0x100000001b3ULL;
}

// Not std's distributions, whose results differ between libraries.
struct rng {
	uint64_t s;
	unsigned below(unsigned n)
	{
		s = s * 6364136223846793005ULL + 1442695040888963407ULL;
		return (unsigned)((s >> 33) % n);
	}
};

class WritePaths : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(dir.ok());
		static bool registered = vrx_init_module(VRX_VERSION) == 0;
		ASSERT_TRUE(registered);
		open();
	}
	void open()
	{
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		ASSERT_NE(vrx, nullptr);
		vrx_set_debug(
		        vrx, [](void *, int, const char *, va_list) {}, nullptr);
		ASSERT_EQ(vrx_connect(vrx, dir.file("db.kvf").c_str(), VRX_FLG_NOSYNC, nullptr), VRX_SUCCESS);
	}
	void TearDown() override { hpool_free(mem); }

	struct change {
		const char *attr;
		unsigned flags;
		std::vector<std::string> values;
	};
	struct vrx_message *message(void *ctx, const std::string &dn, const std::vector<change> &changes)
	{
		struct vrx_message *m = vrx_msg_new(ctx);
		if (m == nullptr || (m->dn = vrx_dn_new(m, vrx, dn.c_str())) == nullptr)
			return nullptr;
		for (const change &c : changes) {
			if (c.flags != 0 && vrx_msg_add_empty(m, c.attr, (int)c.flags, nullptr) != VRX_SUCCESS)
				return nullptr;
			for (const std::string &v : c.values) {
				struct vrx_val val = {(uint8_t *)hpool_memdup(m, v.data(), v.size() + 1),
				                      (uint32_t)v.size()};
				if (val.data == nullptr || vrx_msg_add_value(m, c.attr, &val, nullptr) != VRX_SUCCESS)
					return nullptr;
			}
		}
		return m;
	}
	int add(const std::string &dn, const std::vector<change> &changes)
	{
		void *tmp = hpool_new(nullptr);
		if (tmp == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		struct vrx_message *m = message(tmp, dn, changes);
		int ret = m != nullptr ? vrx_add(vrx, m) : VRX_ERR_OPERATIONS_ERROR;
		hpool_free(tmp);
		return ret;
	}
	int modify(const std::string &dn, const std::vector<change> &changes)
	{
		void *tmp = hpool_new(nullptr);
		if (tmp == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		struct vrx_message *m = message(tmp, dn, changes);
		int ret = m != nullptr ? vrx_modify(vrx, m) : VRX_ERR_OPERATIONS_ERROR;
		hpool_free(tmp);
		return ret;
	}
	int rename(const std::string &from, const std::string &to)
	{
		void *tmp = hpool_new(nullptr);
		if (tmp == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		struct vrx_dn *a = vrx_dn_new(tmp, vrx, from.c_str()), *b = vrx_dn_new(tmp, vrx, to.c_str());
		int ret = a != nullptr && b != nullptr ? vrx_rename(vrx, a, b) : VRX_ERR_OPERATIONS_ERROR;
		hpool_free(tmp);
		return ret;
	}
	int del(const std::string &dn)
	{
		void *tmp = hpool_new(nullptr);
		if (tmp == nullptr)
			return VRX_ERR_OPERATIONS_ERROR;
		struct vrx_dn *d = vrx_dn_new(tmp, vrx, dn.c_str());
		int ret = d != nullptr ? vrx_delete(vrx, d) : VRX_ERR_OPERATIONS_ERROR;
		hpool_free(tmp);
		return ret;
	}
	void index_settings()
	{
		ASSERT_EQ(add("@INDEXLIST", {{"@IDXATTR", 0, {"uid", "mail", "cn"}}, {"@IDXONE", 0, {"1"}}}),
		          VRX_SUCCESS);
		ASSERT_EQ(add("@ATTRIBUTES", {{"cn", 0, {"CASE_INSENSITIVE"}}}), VRX_SUCCESS);
	}

	korvi::test::temp_dir dir{"vrxwrites"};
	void *mem = nullptr;
	struct vrx_context *vrx = nullptr;
};

std::string dn_of(unsigned u)
{
	return "uid=u" + std::to_string(u) + ",ou=" + (u % 3 == 0 ? "a" : "b") + ",dc=t";
}

// Values several entries share (index records listing more than one DN),
// one that is no text (its key is base64) and one that is empty.
std::string mail_value(rng &r)
{
	static const char *const pool[] = {"m0@t", "m1@t", "m2@t", "M2@T", "m3@t", "\x01\x02m", "", "m4@t"};
	return pool[r.below(8)];
}

// The workload's transcript (each operation, its status and error text)
// and then every record of the file, folded into one digest: it must be
// what it was before the write paths were made faster.
TEST_F(WritePaths, SeededWorkloadLeavesTheSameRecords)
{
	index_settings();
	rng r{20261231};
	std::string transcript;
	std::vector<unsigned> live;
	unsigned next = 0;
	auto pick = [&]() -> unsigned {
		return live.empty() || r.below(8) == 0 ? next + 1000 : live[r.below((unsigned)live.size())];
	};
	auto dn_spelled = [&](unsigned u) {
		std::string d = dn_of(u);
		// the same entry named in other case, which the stored DN does not match
		if (r.below(6) == 0)
			d[0] = 'U';
		return d;
	};
	// The change's draws come before the name's, in that order whatever
	// order a compiler gives a call's arguments: the digest depends on it.
	auto modify_spelled = [&](unsigned u, const std::vector<change> &c) {
		const std::string d = dn_spelled(u);
		return modify(d, c);
	};
	bool in_txn = false;
	for (int i = 0; i < 600; i++) {
		if (!in_txn && r.below(5) == 0) {
			in_txn = vrx_transaction_start(vrx) == VRX_SUCCESS;
			transcript += "start\n";
		} else if (in_txn && r.below(4) == 0) {
			bool cancel = r.below(4) == 0;
			int ret = cancel ? vrx_transaction_cancel(vrx) : vrx_transaction_commit(vrx);
			transcript += (cancel ? "cancel " : "commit ") + std::to_string(ret) + "\n";
			in_txn = false;
			if (cancel) {
				// what the cancelled transaction added is gone again
				live.clear();
				for (unsigned u = 0; u < next; u++) {
					void *tmp = hpool_new(nullptr);
					struct vrx_result *res = nullptr;
					struct vrx_dn *b = vrx_dn_new(tmp, vrx, dn_of(u).c_str());
					if (vrx_search(vrx, tmp, &res, b, VRX_SCOPE_BASE, nullptr, nullptr) ==
					    VRX_SUCCESS)
						live.push_back(u);
					hpool_free(tmp);
				}
			}
		}
		int ret = 0;
		std::string op;
		unsigned u = pick();
		switch (r.below(10)) {
		case 0:
		case 1: {
			u = r.below(4) == 0 && !live.empty() ? u : next++;
			std::vector<change> c = {{"objectClass", 0, {"person"}},
			                         {"uid", 0, {"u" + std::to_string(u)}},
			                         {"cn", 0, {"Name " + std::to_string(u % 7)}},
			                         {"description", 0, {"d" + std::to_string(r.below(100))}}};
			unsigned n = r.below(3);
			std::vector<std::string> mails;
			for (unsigned k = 0; k < n; k++) {
				std::string m = mail_value(r);
				if (std::find(mails.begin(), mails.end(), m) == mails.end())
					mails.push_back(m);
			}
			if (!mails.empty())
				c.push_back({"mail", 0, mails});
			op = "add " + dn_of(u);
			ret = add(dn_of(u), c);
			if (ret == VRX_SUCCESS)
				live.push_back(u);
			break;
		}
		case 2:
			op = "replace mail " + std::to_string(u);
			ret = modify_spelled(u, {{"mail", VRX_FLAG_MOD_REPLACE,
			                              r.below(3) == 0 ? std::vector<std::string>{}
			                                              : std::vector<std::string>{mail_value(r)}}});
			break;
		case 3:
			op = "replace description " + std::to_string(u);
			ret = modify_spelled(u,
			             {{"description", VRX_FLAG_MOD_REPLACE, {"d" + std::to_string(r.below(100))}}});
			break;
		case 4:
			op = "replace several " + std::to_string(u);
			ret = modify_spelled(u,
			             {{"cn", VRX_FLAG_MOD_REPLACE, {"NAME " + std::to_string(r.below(7))}},
			              {"description", VRX_FLAG_MOD_REPLACE, {}},
			              {"mail", VRX_FLAG_MOD_REPLACE, {mail_value(r), "x@t"}}});
			break;
		case 5:
			op = "add value " + std::to_string(u);
			ret = modify_spelled(u,
			             {{r.below(2) == 0 ? "mail" : "sn", VRX_FLAG_MOD_ADD, {mail_value(r)}}});
			break;
		case 6:
			op = "delete value " + std::to_string(u);
			ret = modify_spelled(u, {{r.below(2) == 0 ? "mail" : "description", VRX_FLAG_MOD_DELETE,
			                              r.below(3) == 0 ? std::vector<std::string>{}
			                                              : std::vector<std::string>{mail_value(r)}}});
			break;
		case 7:
			op = "mixed " + std::to_string(u);
			ret = modify_spelled(u,
			             {{"mail", VRX_FLAG_MOD_ADD, {"n" + std::to_string(r.below(5)) + "@t"}},
			              {"description", VRX_FLAG_MOD_REPLACE, {"mixed"}},
			              {"cn", VRX_FLAG_MOD_DELETE, {}}});
			break;
		case 8: {
			unsigned to = r.below(3) == 0 && !live.empty() ? pick() : next++;
			op = "rename " + std::to_string(u) + " " + std::to_string(to);
			ret = rename(dn_of(u), dn_of(to));
			if (ret == VRX_SUCCESS) {
				live.erase(std::remove(live.begin(), live.end(), u), live.end());
				live.push_back(to);
			}
			break;
		}
		default:
			op = "delete " + std::to_string(u);
			ret = del(dn_of(u));
			if (ret == VRX_SUCCESS)
				live.erase(std::remove(live.begin(), live.end(), u), live.end());
			break;
		}
		const char *err = vrx_errstring(vrx);
		transcript +=
		        op + " " + std::to_string(ret) + " " + (ret != VRX_SUCCESS && err != nullptr ? err : "") + "\n";
	}
	if (in_txn) {
		ASSERT_EQ(vrx_transaction_commit(vrx), VRX_SUCCESS);
	}
	if (getenv("WRITE_PATHS_TRANSCRIPT") != nullptr)
		fputs(transcript.c_str(), stderr);
	uint64_t h = fnv(0xcbf29ce484222325ULL, transcript);
	records_t recs = records(vrx);
	size_t index_records = 0;
	for (const auto &[k, v] : recs) {
		h = fnv(fnv(h, k), v);
		index_records += k.compare(0, 7, "@INDEX:") == 0;
	}
	// the workload reaches what it is meant to
	EXPECT_GT(recs.size(), 100u);
	EXPECT_GT(index_records, 50u);
	char got[17];
	snprintf(got, sizeof got, "%016" PRIx64, h);
	EXPECT_STREQ(got, "4de79be23a458b85");
}

// Each write with its 1st, 2nd, ... allocation failing: a failure is
// reported as one and its transaction leaves the records as they were, and
// a write that got through (a fallback took over) made its whole change.
TEST_F(WritePaths, AllocationFailures)
{
	index_settings();
	for (unsigned u = 0; u < 4; u++)
		ASSERT_EQ(add(dn_of(u), {{"uid", 0, {"u" + std::to_string(u)}},
		                         {"cn", 0, {"Name"}},
		                         {"mail", 0, {"m" + std::to_string(u % 2) + "@t", "own" + std::to_string(u)}},
		                         {"description", 0, {"d"}}}),
		          VRX_SUCCESS);
	const std::vector<std::pair<const char *, std::function<int()>>> writes = {
	        {"indexed replace",
	         [&] {
		         return modify(dn_of(1), {{"mail", VRX_FLAG_MOD_REPLACE, {"m0@t", "new@t"}}});
	         }},
	        {"unindexed replace",
	         [&] {
		         return modify(dn_of(2), {{"description", VRX_FLAG_MOD_REPLACE, {"e"}}});
	         }},
	        {"replace to none",
	         [&] {
		         return modify(dn_of(3), {{"mail", VRX_FLAG_MOD_REPLACE, {}}});
	         }},
	        {"other spelling",
	         [&] {
		         return modify("UID=u1,ou=b,dc=t", {{"mail", VRX_FLAG_MOD_REPLACE, {"x"}}});
	         }},
	        {"added value",
	         [&] {
		         return modify(dn_of(0), {{"mail", VRX_FLAG_MOD_ADD, {"m1@t"}}});
	         }},
	        {"deleted value",
	         [&] {
		         return modify(dn_of(1), {{"mail", VRX_FLAG_MOD_DELETE, {"m1@t"}}});
	         }},
	        {"add",
	         [&] {
		         return add(dn_of(9), {{"uid", 0, {"u9"}}, {"mail", 0, {"m1@t"}}});
	         }},
	        {"delete", [&] { return del(dn_of(2)); }},
	        {"rename", [&] { return rename(dn_of(3), dn_of(8)); }},
	};
	const records_t before = records(vrx);
	hpool_free(mem);
	const std::string file = dir.read("db.kvf");
	// The file as it was, for the next run after a write that got through.
	auto restore = [&] {
		hpool_free(mem);
		dir.write("db.kvf", file);
		open();
	};
	open();
	for (const auto &entry : writes) {
		// a named reference, not a structured binding: the lambda below
		// captures it
		const std::function<int()> &write = entry.second;
		SCOPED_TRACE(entry.first);
		ASSERT_EQ(write(), VRX_SUCCESS);
		const records_t after = records(vrx);
		ASSERT_NE(after, before);
		restore();
		records_t seen;
		korvi::test::run_alloc_failures(
		        [&](HPOOL_CTX *) {
			        int ret = write();
			        // the reads below are not under test
			        korvi::hpool::fail_countdown.store(0);
			        seen = records(vrx);
			        if (ret != VRX_SUCCESS) {
				        EXPECT_EQ(seen, before) << "a failed write changed records";
				        return false;
			        }
			        restore();
			        return true;
		        },
		        [&](HPOOL_CTX *) { EXPECT_EQ(seen, after) << "a write that succeeded made another change"; },
		        {.max_runs = 20000, .success_after_failure_ok = true});
		ASSERT_EQ(records(vrx), before);
	}
}

// Each read, write and flush of the file failing in turn (and each read or
// write moving half its bytes) under the writes that read the stored bytes
// in place: a write reports the failure and leaves the file's records as
// they were, or reports success with its whole change, as a fresh context
// reads them.
TEST_F(WritePaths, IoFailures)
{
	index_settings();
	for (unsigned u = 0; u < 3; u++)
		ASSERT_EQ(add(dn_of(u), {{"uid", 0, {"u" + std::to_string(u)}},
		                         {"mail", 0, {"m" + std::to_string(u % 2) + "@t", "own" + std::to_string(u)}},
		                         {"description", 0, {"d"}}}),
		          VRX_SUCCESS);
	const std::vector<std::pair<const char *, std::function<int()>>> writes = {
	        {"indexed replace",
	         [&] {
		         return modify(dn_of(1), {{"mail", VRX_FLAG_MOD_REPLACE, {"new@t"}}});
	         }},
	        {"unindexed replace",
	         [&] {
		         return modify(dn_of(2), {{"description", VRX_FLAG_MOD_REPLACE, {"e"}}});
	         }},
	        {"deleted value",
	         [&] {
		         return modify(dn_of(0), {{"mail", VRX_FLAG_MOD_DELETE, {"own0"}}});
	         }},
	        {"add",
	         [&] {
		         return add(dn_of(9), {{"uid", 0, {"u9"}}, {"mail", 0, {"m1@t"}}});
	         }},
	        {"delete", [&] { return del(dn_of(2)); }},
	};
	const records_t before = records(vrx);
	hpool_free(mem);
	const std::string file = dir.read("db.kvf");
	auto restore = [&] {
		hpool_free(mem);
		dir.write("db.kvf", file);
		open();
	};
	open();
	korvi::test::io_fail_switch sw;
	for (const auto &[name, write] : writes) {
		ASSERT_EQ(write(), VRX_SUCCESS) << name;
		const records_t after = records(vrx);
		for (auto how : {korvi::test::io_fault::eio, korvi::test::io_fault::short_io}) {
			for (long at = 1;; at++) {
				SCOPED_TRACE(std::string(name) + ", " + korvi::test::io_fault_name(how) + " at call " +
				             std::to_string(at));
				restore();
				sw.arm(kvf_fd(backend_kvf(vrx)), at, how);
				int ret = write();
				sw.disarm();
				if (!sw.fired()) {
					EXPECT_EQ(ret, VRX_SUCCESS);
					break;
				}
				hpool_free(mem);
				open();
				EXPECT_EQ(records(vrx), ret == VRX_SUCCESS ? after : before);
				if (::testing::Test::HasFailure())
					return;
			}
		}
		restore();
	}
}

} // namespace
