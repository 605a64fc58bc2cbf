// The kvf backend's kept records: searches and writes after other processes
// wrote the file, after this context's own transactions committed or not,
// with records evicted by a small budget and with allocations failing.
// The backend is compiled into this program so that the allocation-failure
// switch reaches it and the budget can be lowered.
#include "vrx/modules/kvf/kvf_backend.cpp"
#include "vrx/modules/kvf/kvf_cache.cpp"
#include "vrx/modules/kvf/kvf_index.cpp"
#include "vrx/modules/kvf/kvf_search.cpp"
#include "vrx/modules/kvf/kvf_transaction.cpp"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "hpool/hpool_internal.h"
#include "vrx/read_scope.h"

namespace {

// DN -> description of what a search finds; "!<code>" on failure.
using found_t = std::map<std::string, std::string>;

class KeptRecords : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(dir.ok());
		path = dir.file("db.kvf");
		static bool registered = vrx_init_module(VRX_VERSION) == 0;
		ASSERT_TRUE(registered);
		mem = hpool_new(nullptr);
		vrx = open_ctx(mem);
		ASSERT_NE(vrx, nullptr);
		ASSERT_EQ(add(vrx, "@INDEXLIST", "@IDXATTR", "uid", nullptr), VRX_SUCCESS);
		for (const char *u : {"a", "b", "c"})
			ASSERT_EQ(add(vrx, (std::string("uid=") + u + ",dc=t").c_str(), "uid", u, "d0"), VRX_SUCCESS);
	}
	void TearDown() override
	{
		hpool_free(mem);
		new_cache_budget = CACHE_BUDGET;
	}
	struct vrx_context *open_ctx(void *ctx)
	{
		struct vrx_context *v = vrx_init(ctx, nullptr);
		if (v == nullptr)
			return nullptr;
		vrx_set_debug(
		        v, [](void *, int, const char *, va_list) {}, nullptr);
		return vrx_connect(v, path.c_str(), VRX_FLG_NOSYNC, nullptr) == VRX_SUCCESS ? v : nullptr;
	}
	// An entry with one value of attr and, when given, a description.
	static int add(struct vrx_context *v, const char *dn, const char *attr, const char *value, const char *desc)
	{
		void *tmp = hpool_new(nullptr);
		struct vrx_message *m = tmp != nullptr ? vrx_msg_new(tmp) : nullptr;
		int ret = VRX_ERR_OPERATIONS_ERROR;
		if (m != nullptr && (m->dn = vrx_dn_new(m, v, dn)) != nullptr &&
		    vrx_msg_add_string(m, attr, value) == VRX_SUCCESS &&
		    (desc == nullptr || vrx_msg_add_string(m, "description", desc) == VRX_SUCCESS))
			ret = vrx_add(v, m);
		hpool_free(tmp);
		return ret;
	}
	static int replace(struct vrx_context *v, const char *dn, const char *attr, const char *value)
	{
		void *tmp = hpool_new(nullptr);
		struct vrx_message *m = tmp != nullptr ? vrx_msg_new(tmp) : nullptr;
		int ret = VRX_ERR_OPERATIONS_ERROR;
		if (m != nullptr && (m->dn = vrx_dn_new(m, v, dn)) != nullptr &&
		    vrx_msg_add_empty(m, attr, VRX_FLAG_MOD_REPLACE, nullptr) == VRX_SUCCESS &&
		    vrx_msg_add_string(m, attr, value) == VRX_SUCCESS)
			ret = vrx_modify(v, m);
		hpool_free(tmp);
		return ret;
	}
	static int del(struct vrx_context *v, const char *dn)
	{
		void *tmp = hpool_new(nullptr);
		struct vrx_dn *d = tmp != nullptr ? vrx_dn_new(tmp, v, dn) : nullptr;
		int ret = d != nullptr ? vrx_delete(v, d) : VRX_ERR_OPERATIONS_ERROR;
		hpool_free(tmp);
		return ret;
	}
	// An indexed search, or a base search of one DN when base is given,
	// its result under tmp.
	static int search(struct vrx_context *v, void *tmp, const char *filter, const char *base,
	                  const char *const *attrs, struct vrx_result **res)
	{
		struct vrx_dn *b = tmp != nullptr ? vrx_dn_new(tmp, v, base != nullptr ? base : "dc=t") : nullptr;
		return b == nullptr ? VRX_ERR_OPERATIONS_ERROR
		                    : vrx_search(v, tmp, res, b, base != nullptr ? VRX_SCOPE_BASE : VRX_SCOPE_SUBTREE,
		                                 attrs, "%s", filter);
	}
	static found_t find(struct vrx_context *v, const char *filter, const char *base = nullptr)
	{
		void *tmp = hpool_new(nullptr);
		struct vrx_result *res = nullptr;
		int ret = search(v, tmp, filter, base, nullptr, &res);
		found_t out;
		if (ret != VRX_SUCCESS)
			out["!"] = std::to_string(ret);
		for (unsigned i = 0; ret == VRX_SUCCESS && i < res->count; i++)
			out[vrx_dn_get_linearized(res->msgs[i]->dn)] =
			        vrx_msg_find_attr_as_string(res->msgs[i], "description", "");
		hpool_free(tmp);
		return out;
	}
	// Runs fn in a child process on its own context of the file.
	void in_child(const std::function<bool(struct vrx_context *)> &fn)
	{
		pid_t pid = fork();
		ASSERT_NE(pid, -1);
		if (pid == 0) {
			// The parent's context is this process's too: it goes first,
			// as a file is opened once per process.
			hpool_free(mem);
			void *ctx = hpool_new(nullptr);
			struct vrx_context *v = open_ctx(ctx);
			_exit(v != nullptr && fn(v) ? 0 : 1);
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with " << status;
	}

public:
	void delete_in_child(const char *dn)
	{
		in_child([dn](struct vrx_context *v) { return del(v, dn) == VRX_SUCCESS; });
	}

protected:
	korvi::test::temp_dir dir{"vrxcache"};
	std::string path;
	void *mem = nullptr;
	struct vrx_context *vrx = nullptr;
};

const found_t none;
found_t one(const char *dn, const char *desc)
{
	return {{dn, desc}};
}

// Another process's commits reach every later search, and a transaction
// of this context starts from them (a stale entry would be written back).
TEST_F(KeptRecords, OtherProcessesWrites)
{
	EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d0"));
	EXPECT_EQ(find(vrx, "(uid=b)"), one("uid=b,dc=t", "d0"));
	EXPECT_EQ(find(vrx, "(uid=*)", "uid=c,dc=t"), one("uid=c,dc=t", "d0"));
	in_child([](struct vrx_context *v) {
		return replace(v, "uid=a,dc=t", "description", "d1") == VRX_SUCCESS &&
		       replace(v, "uid=a,dc=t", "uid", "a2") == VRX_SUCCESS && del(v, "uid=b,dc=t") == VRX_SUCCESS &&
		       add(v, "uid=n,dc=t", "uid", "b", "new") == VRX_SUCCESS && del(v, "uid=c,dc=t") == VRX_SUCCESS;
	});
	EXPECT_EQ(find(vrx, "(uid=a)"), none);
	EXPECT_EQ(find(vrx, "(uid=a2)"), one("uid=a,dc=t", "d1"));
	EXPECT_EQ(find(vrx, "(uid=b)"), one("uid=n,dc=t", "new"));
	EXPECT_EQ(find(vrx, "(uid=*)", "uid=c,dc=t"), found_t({{"!", std::to_string(VRX_ERR_NO_SUCH_OBJECT)}}));

	in_child([](struct vrx_context *v) { return replace(v, "uid=a,dc=t", "description", "d2") == VRX_SUCCESS; });
	ASSERT_EQ(vrx_transaction_start(vrx), VRX_SUCCESS);
	ASSERT_EQ(replace(vrx, "uid=a,dc=t", "cn", "x"), VRX_SUCCESS);
	ASSERT_EQ(vrx_transaction_commit(vrx), VRX_SUCCESS);
	EXPECT_EQ(find(vrx, "(uid=a2)"), one("uid=a,dc=t", "d2"));
	// and a write of its own is seen by the next process
	in_child([](struct vrx_context *v) { return find(v, "(cn=x)") == one("uid=a,dc=t", "d2"); });
}

// Another process deletes an entry in the middle of a search that started
// on kept records (the index record that lists it): the search's first read
// the cache cannot serve finds the file changed, and the search starts again
// on the new state instead of mixing the two.
KeptRecords *writing_fixture = nullptr;
int canon_and_write(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	if (KeptRecords *f = writing_fixture) {
		writing_fixture = nullptr;
		f->delete_in_child("uid=a,dc=t");
	}
	return vrx_handler_copy(vrx, mem_ctx, in, out);
}

TEST_F(KeptRecords, WriteDuringASearch)
{
	static const struct vrx_schema_syntax syntax = {"test-write",    vrx_handler_copy,      vrx_handler_copy,
	                                                canon_and_write, vrx_comparison_binary, nullptr};
	ASSERT_EQ(vrx_schema_attribute_add_with_syntax(vrx, "uid", 0, &syntax), VRX_SUCCESS);
	// the index record of a is kept, the entry is not
	EXPECT_EQ(find(vrx, "(&(uid=a)(uid=none))"), none);
	writing_fixture = this;
	EXPECT_EQ(find(vrx, "(|(uid=a)(uid=b))"), one("uid=b,dc=t", "d0"));
	EXPECT_EQ(writing_fixture, nullptr);
	EXPECT_EQ(find(vrx, "(uid=a)"), none);
}

// Reads inside a transaction see its writes; a cancelled or failed one
// leaves the committed records, a committed one its own.
TEST_F(KeptRecords, OwnTransactions)
{
	EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d0"));
	ASSERT_EQ(vrx_transaction_start(vrx), VRX_SUCCESS);
	ASSERT_EQ(replace(vrx, "uid=a,dc=t", "description", "t1"), VRX_SUCCESS);
	ASSERT_EQ(replace(vrx, "uid=b,dc=t", "uid", "a"), VRX_SUCCESS);
	ASSERT_EQ(del(vrx, "uid=c,dc=t"), VRX_SUCCESS);
	EXPECT_EQ(find(vrx, "(uid=a)"), found_t({{"uid=a,dc=t", "t1"}, {"uid=b,dc=t", "d0"}}));
	ASSERT_EQ(vrx_transaction_cancel(vrx), VRX_SUCCESS);
	EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d0"));
	EXPECT_EQ(find(vrx, "(uid=c)"), one("uid=c,dc=t", "d0"));

	// a write that fails cancels its own transaction
	EXPECT_EQ(add(vrx, "uid=a,dc=t", "uid", "z", nullptr), VRX_ERR_ENTRY_ALREADY_EXISTS);
	ASSERT_EQ(vrx_transaction_start(vrx), VRX_SUCCESS);
	ASSERT_EQ(replace(vrx, "uid=a,dc=t", "description", "t2"), VRX_SUCCESS);
	ASSERT_EQ(replace(vrx, "uid=c,dc=t", "uid", "c2"), VRX_SUCCESS);
	ASSERT_EQ(del(vrx, "uid=b,dc=t"), VRX_SUCCESS);
	ASSERT_EQ(vrx_transaction_commit(vrx), VRX_SUCCESS);
	EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "t2"));
	EXPECT_EQ(find(vrx, "(uid=b)"), none);
	EXPECT_EQ(find(vrx, "(uid=c)"), none);
	EXPECT_EQ(find(vrx, "(uid=c2)"), one("uid=c,dc=t", "d0"));
	in_child([](struct vrx_context *v) {
		return find(v, "(uid=a)") == one("uid=a,dc=t", "t2") && find(v, "(uid=c2)") == one("uid=c,dc=t", "d0");
	});
}

// Records found absent are kept as absent: the next misses read nothing,
// and every way a record comes into being makes it found.
TEST_F(KeptRecords, AbsentRecords)
{
	const found_t no_such = {{"!", std::to_string(VRX_ERR_NO_SUCH_OBJECT)}};
	for (int pass = 0; pass < 2; pass++) {
		EXPECT_EQ(find(vrx, "(uid=x)"), none);
		EXPECT_EQ(find(vrx, "(uid=*)", "uid=x,dc=t"), no_such);
	}
	ASSERT_EQ(add(vrx, "uid=x,dc=t", "uid", "x", "mine"), VRX_SUCCESS);
	EXPECT_EQ(find(vrx, "(uid=x)"), one("uid=x,dc=t", "mine"));
	EXPECT_EQ(find(vrx, "(uid=*)", "uid=x,dc=t"), one("uid=x,dc=t", "mine"));

	EXPECT_EQ(find(vrx, "(uid=y)"), none);
	EXPECT_EQ(find(vrx, "(uid=*)", "uid=y,dc=t"), no_such);
	in_child([](struct vrx_context *v) { return add(v, "uid=y,dc=t", "uid", "y", "theirs") == VRX_SUCCESS; });
	EXPECT_EQ(find(vrx, "(uid=y)"), one("uid=y,dc=t", "theirs"));
	EXPECT_EQ(find(vrx, "(uid=*)", "uid=y,dc=t"), one("uid=y,dc=t", "theirs"));

	EXPECT_EQ(find(vrx, "(uid=z)"), none);
	ASSERT_EQ(vrx_transaction_start(vrx), VRX_SUCCESS);
	ASSERT_EQ(add(vrx, "uid=z,dc=t", "uid", "z", "t"), VRX_SUCCESS);
	EXPECT_EQ(find(vrx, "(uid=z)"), one("uid=z,dc=t", "t"));
	ASSERT_EQ(vrx_transaction_cancel(vrx), VRX_SUCCESS);
	EXPECT_EQ(find(vrx, "(uid=z)"), none);
	ASSERT_EQ(vrx_transaction_start(vrx), VRX_SUCCESS);
	ASSERT_EQ(add(vrx, "uid=z,dc=t", "uid", "z", "t"), VRX_SUCCESS);
	ASSERT_EQ(vrx_transaction_commit(vrx), VRX_SUCCESS);
	EXPECT_EQ(find(vrx, "(uid=z)"), one("uid=z,dc=t", "t"));
	// and a deleted one is absent again
	ASSERT_EQ(del(vrx, "uid=z,dc=t"), VRX_SUCCESS);
	EXPECT_EQ(find(vrx, "(uid=z)"), none);
	EXPECT_EQ(find(vrx, "(uid=*)", "uid=z,dc=t"), no_such);
}

// In a read scope the searches read the state its first search checked:
// another process's commit during the scope reaches a search once one of
// them reads a record not kept (which checks the file), a write of the
// scope starts from the file's current state, and after the scope every
// search checks again.
TEST_F(KeptRecords, ReadScope)
{
	EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d0"));
	EXPECT_EQ(find(vrx, "(uid=b)"), one("uid=b,dc=t", "d0"));
	auto set_a = [this](const char *desc) {
		in_child([desc](struct vrx_context *v) {
			return replace(v, "uid=a,dc=t", "description", desc) == VRX_SUCCESS;
		});
	};
	{
		korvi::vrx::read_scope scope(vrx);
		EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d0"));
		set_a("d1");
		EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d0"));
		{
			korvi::vrx::read_scope inner(vrx);
			EXPECT_EQ(find(vrx, "(uid=*)", "uid=a,dc=t"), one("uid=a,dc=t", "d0"));
		}
		EXPECT_EQ(find(vrx, "(uid=b)"), one("uid=b,dc=t", "d0"));
		EXPECT_EQ(find(vrx, "(uid=never)"), none);
		EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d1"));

		set_a("d2");
		ASSERT_EQ(replace(vrx, "uid=b,dc=t", "description", "own"), VRX_SUCCESS);
		EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d2"));
		EXPECT_EQ(find(vrx, "(uid=b)"), one("uid=b,dc=t", "own"));
		set_a("d3");
		EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d2"));
	}
	EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d3"));
	// a later scope checks the file at its first search again
	set_a("d4");
	korvi::vrx::read_scope scope(vrx);
	EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d4"));
}

// A replace through a DN spelled otherwise than the stored one keeps the
// stored spelling, and one of an indexed attribute moves the entry between
// index records, kept or not.
TEST_F(KeptRecords, ReplacesOfStoredEntries)
{
	EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d0"));
	ASSERT_EQ(replace(vrx, "UID=a,DC=t", "description", "d1"), VRX_SUCCESS);
	EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d1"));
	ASSERT_EQ(replace(vrx, "uid=a,dc=t", "uid", "a2"), VRX_SUCCESS);
	ASSERT_EQ(replace(vrx, "uid=b,dc=t", "uid", "a2"), VRX_SUCCESS);
	EXPECT_EQ(find(vrx, "(uid=a)"), none);
	EXPECT_EQ(find(vrx, "(uid=a2)"), found_t({{"uid=a,dc=t", "d1"}, {"uid=b,dc=t", "d0"}}));
	ASSERT_EQ(replace(vrx, "uid=a,dc=t", "uid", "a"), VRX_SUCCESS);
	EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d1"));
	EXPECT_EQ(find(vrx, "(uid=a2)"), one("uid=b,dc=t", "d0"));
	EXPECT_EQ(replace(vrx, "uid=none,dc=t", "uid", "x"), VRX_ERR_NO_SUCH_OBJECT);
	in_child([](struct vrx_context *v) {
		return find(v, "(uid=a)") == one("uid=a,dc=t", "d1") && find(v, "(uid=a2)") == one("uid=b,dc=t", "d0");
	});
}

// A budget of a few records: every search and write still finds what the
// file holds while records come and go.
TEST_F(KeptRecords, SmallBudget)
{
	hpool_free(mem);
	new_cache_budget = 4 * (CACHE_NODE_COST + 64);
	mem = hpool_new(nullptr);
	vrx = open_ctx(mem);
	ASSERT_NE(vrx, nullptr);
	for (int round = 0; round < 3; round++) {
		ASSERT_EQ(vrx_transaction_start(vrx), VRX_SUCCESS);
		for (int i = 0; i < 20; i++) {
			std::string dn = "uid=u" + std::to_string(i) + ",dc=t", uid = "u" + std::to_string(i);
			std::string desc = "r" + std::to_string(round);
			if (round == 0)
				ASSERT_EQ(add(vrx, dn.c_str(), "uid", uid.c_str(), desc.c_str()), VRX_SUCCESS);
			else
				ASSERT_EQ(replace(vrx, dn.c_str(), "description", desc.c_str()), VRX_SUCCESS);
		}
		ASSERT_EQ(vrx_transaction_commit(vrx), VRX_SUCCESS);
		for (int k = 0; k < 2; k++) {
			for (int i = 19; i >= 0; i -= 3) {
				std::string dn = "uid=u" + std::to_string(i) + ",dc=t", uid = "u" + std::to_string(i);
				std::string desc = "r" + std::to_string(round);
				EXPECT_EQ(find(vrx, ("(uid=" + uid + ")").c_str()), one(dn.c_str(), desc.c_str()));
			}
		}
	}
}

// With the Nth allocation failing, a write either happened or did not and
// a search either fails or finds what the file holds (a scan, which reads
// the file itself, says what it holds).
TEST_F(KeptRecords, AllocationFailures)
{
	EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", "d0"));
	std::string committed = "d0";
	bool fired = true;
	for (long n = 1; fired && n < 5000; n++) {
		std::string value = "v" + std::to_string(n);
		korvi::hpool::test_fail_nth(n);
		int wret = replace(vrx, "uid=a,dc=t", "description", value.c_str());
		found_t got = find(vrx, "(uid=a)");
		found_t base = find(vrx, "(uid=*)", "uid=a,dc=t");
		fired = korvi::hpool::test_fail_fired();
		korvi::hpool::test_fail_nth(0);
		// A write may fail after its commit (its reply found no memory).
		std::string held = find(vrx, "(description=*)")["uid=a,dc=t"];
		if (wret == VRX_SUCCESS)
			EXPECT_EQ(held, value) << "allocation " << n;
		else
			EXPECT_TRUE(held == value || held == committed) << "allocation " << n << ": " << held;
		committed = held;
		// A search under failing allocations fails or returns the file's.
		for (const found_t *f : {&got, &base})
			EXPECT_TRUE(f->count("!") == 1 || *f == one("uid=a,dc=t", held.c_str()))
			        << "allocation " << n << (f == &got ? " indexed" : " base");
		EXPECT_EQ(find(vrx, "(uid=a)"), one("uid=a,dc=t", held.c_str())) << "allocation " << n;
		EXPECT_EQ(find(vrx, "(uid=b)"), one("uid=b,dc=t", "d0")) << "allocation " << n;
		if (::testing::Test::HasFailure())
			break;
	}
	EXPECT_FALSE(fired) << "still allocating after 5000 failing runs";
}

// A search with an attribute list has its replies made from the packed
// records: they are what unpacking the matches gives (a list too long for
// the packed way takes the long one), in the same chunks, and under failing
// allocations a search fails or gives them.
TEST_F(KeptRecords, RepliesFromThePackedRecords)
{
	struct vrx_message *m = vrx_msg_new(mem);
	m->dn = vrx_dn_new(m, vrx, "uid=d,dc=t");
	for (auto [attr, value] : {std::pair{"uid", "d"}, {"cn", "c"}, {"sn", "x"}, {"sn", "y"}, {"mail", "m"}})
		ASSERT_EQ(vrx_msg_add_string(m, attr, value), VRX_SUCCESS);
	ASSERT_EQ(vrx_add(vrx, m), VRX_SUCCESS);
	// A name stored twice, whose values the long way merges.
	m = vrx_msg_new(mem);
	m->dn = vrx_dn_new(m, vrx, "uid=e,dc=t");
	vrx_msg_add_string(m, "uid", "e");
	vrx_msg_add_empty(m, "sn", 0, nullptr);
	vrx_msg_add_string(m, "sn", "x");
	vrx_msg_add_empty(m, "SN", 0, nullptr);
	vrx_msg_add_string(m, "SN", "y");
	ASSERT_EQ(vrx_add(vrx, m), VRX_SUCCESS);
	// Two under one index record.
	for (const char *f : {"f1", "f2"})
		ASSERT_EQ(add(vrx, (std::string("uid=") + f + ",dc=t").c_str(), "uid", "f", nullptr), VRX_SUCCESS);

	// The replies as text, "!<code>" on failure, and where a chunk does not
	// hang where the long way puts it.
	auto found = [&](const char *filter, const char *base, std::vector<const char *> attrs, bool long_way) {
		std::vector<std::string> pad;
		for (int i = 0; long_way && i < 70; i++)
			pad.push_back("zz" + std::to_string(i));
		for (const auto &z : pad)
			attrs.push_back(z.c_str());
		attrs.push_back(nullptr);
		void *tmp = hpool_new(nullptr);
		struct vrx_result *res = nullptr;
		int ret = search(vrx, tmp, filter, base, attrs.data(), &res);
		std::string out = ret != VRX_SUCCESS ? "!" + std::to_string(ret) : "";
		for (unsigned i = 0; ret == VRX_SUCCESS && i < res->count; i++) {
			const struct vrx_message *r = res->msgs[i];
			out += std::string(vrx_dn_get_linearized(r->dn)) + ":";
			bool placed =
			        hpool_parent(r->dn) == r && (r->num_elements == 0 || hpool_parent(r->elements) == r);
			for (uint32_t j = 0; j < r->num_elements; j++) {
				const struct vrx_message_element *el = &r->elements[j];
				placed = placed && hpool_parent(el->name) == r->elements &&
				         hpool_parent(el->values) == r->elements;
				out += std::string(" ") + el->name + "=";
				for (uint32_t k = 0; k < el->num_values; k++) {
					placed = placed && hpool_parent(el->values[k].data) == el->values &&
					         el->values[k].data[el->values[k].length] == 0;
					out += std::string((const char *)el->values[k].data, el->values[k].length) +
					       ";";
				}
			}
			out += placed ? "\n" : " (misplaced)\n";
		}
		hpool_free(tmp);
		return out;
	};
	struct query {
		const char *filter, *base;
		std::vector<const char *> attrs;
		const char *want;
	} queries[] = {
	        {"(uid=d)",
	         nullptr,
	         {"MAIL", "cn", "distinguishedName", "absent"},
	         "uid=d,dc=t: cn=c; mail=m; distinguishedName=uid=d,dc=t;\n"},
	        // The filter reads what is not asked for; then does not match.
	        {"(&(uid=d)(sn=y))", nullptr, {"cn"}, "uid=d,dc=t: cn=c;\n"},
	        {"(&(uid=d)(sn=z))", nullptr, {"cn"}, ""},
	        {"(sn=*)", "uid=d,dc=t", {"sn", "uid"}, "uid=d,dc=t: sn=x;y; uid=d;\n"},
	        {"(uid=*)", "uid=d,dc=t", {"1.1"}, "uid=d,dc=t:\n"},
	        {"(uid=*)", "uid=d,dc=t", {"distinguishedName"}, "uid=d,dc=t: distinguishedName=uid=d,dc=t;\n"},
	        {"(uid=e)", nullptr, {"sn"}, "uid=e,dc=t: sn=x;y;\n"},
	        {"(|(uid=e)(uid=f))",
	         nullptr,
	         {"uid"},
	         "uid=e,dc=t: uid=e;\nuid=f1,dc=t: uid=f;\nuid=f2,dc=t: uid=f;\n"},
	};
	for (const auto &q : queries) {
		SCOPED_TRACE(q.filter);
		EXPECT_EQ(found(q.filter, q.base, q.attrs, false), q.want);
		EXPECT_EQ(found(q.filter, q.base, q.attrs, true), q.want);
	}
	bool fired = true;
	for (long n = 1; fired && n < 5000; n++) {
		std::string got[std::size(queries)];
		korvi::hpool::test_fail_nth(n);
		for (size_t i = 0; i < std::size(queries); i++)
			got[i] = found(queries[i].filter, queries[i].base, queries[i].attrs, false);
		fired = korvi::hpool::test_fail_fired();
		korvi::hpool::test_fail_nth(0);
		for (size_t i = 0; i < std::size(queries); i++)
			EXPECT_TRUE(got[i][0] == '!' || got[i] == queries[i].want)
			        << "allocation " << n << ": " << got[i];
		if (::testing::Test::HasFailure())
			break;
	}
	EXPECT_FALSE(fired) << "still allocating after 5000 failing runs";
}

// ---- the cache itself, driven directly ----

// A context's cache with no file behind it; the budget is the test's.
struct bare_cache {
	explicit bare_cache(size_t budget) { p.cache_budget = budget; }
	~bare_cache() { cache_clear(&p.cache); }
	bare_cache(const bare_cache &) = delete;
	bare_cache &operator=(const bare_cache &) = delete;
	// The node kept for key, found without counting as a read.
	struct cache_node *kept(const std::string &key) const
	{
		const struct record_cache &c = p.cache;
		if (c.table == nullptr)
			return nullptr;
		return c.table[cache_probe(&c, key.data(), key.size(), cache_hash(key.data(), key.size()))].node;
	}
	struct kvf_private p {};
};

// The file's records: a key not here has none.
using file_t = std::map<std::string, std::string>;

// What a node holds, as the file would: "!absent" for none.
std::string held(const struct cache_node *n)
{
	return n->absent ? "!absent" : std::string(reinterpret_cast<const char *>(n->data), n->len);
}
std::string in_file(const file_t &file, const std::string &key)
{
	auto it = file.find(key);
	return it == file.end() ? "!absent" : it->second;
}

// Every node on the list is the file's and found from its slot; the table
// holds those nodes only, at most half full; the totals add up; a value that
// fits its room lives there. Empty when all holds, else the first fault.
std::string check_cache(const bare_cache &b, const file_t &file)
{
	const struct record_cache &c = b.p.cache;
	uint32_t listed = 0;
	size_t bytes = 0;
	for (struct cache_node *n = c.head; n != nullptr; n = n->next) {
		std::string key(node_key(n), n->klen);
		if (b.kept(key) != n)
			return key + " is listed but not found";
		if (held(n) != in_file(file, key))
			return key + " holds " + held(n) + ", the file " + in_file(file, key);
		if (!n->absent && n->len <= n->room && n->data != node_room(n))
			return key + " is kept apart though it fits its room";
		if ((n->next == nullptr) != (c.tail == n) || (n->next != nullptr && n->next->prev != n))
			return key + ": the list's links disagree";
		listed++;
		bytes += node_cost(n);
	}
	uint32_t used = 0;
	for (uint32_t i = 0; c.table != nullptr && i <= c.mask; i++)
		used += c.table[i].hash != 0;
	if (listed != c.count || used != c.count || bytes != c.bytes)
		return "counts: listed " + std::to_string(listed) + ", in the table " + std::to_string(used) +
		       ", count " + std::to_string(c.count) + "; bytes " + std::to_string(bytes) + " of " +
		       std::to_string(c.bytes);
	if (c.table != nullptr && (size_t)c.count * 2 > (size_t)c.mask + 1)
		return "more than half full";
	if (c.bytes > b.p.cache_budget)
		return "over the budget";
	return "";
}

// Its hash is 0, the empty slot's mark.
const char HASH_ZERO_KEY[] = "uid=cDbGXH";

// Random reads, stores and writes the cache does not follow, against the
// file's records, with allocations failing now and then: a kept record is
// always the file's, and a put or store with memory and room keeps it.
// The cases: nearly everything kept (the table grows through several
// sizes); a budget of a few dozen records (trims all the time); every table
// mapped (grown and freed as mappings).
TEST(RecordCache, FollowsTheFile)
{
	struct {
		const char *name;
		size_t budget;
		size_t map_min;
	} cases[] = {
	        {"large budget", CACHE_BUDGET, CACHE_MAP_MIN},
	        {"small budget", 40 * (CACHE_NODE_COST + 60), CACHE_MAP_MIN},
	        {"mapped tables", 400 * (CACHE_NODE_COST + 60), 0},
	};
	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.name);
		cache_map_min = cs.map_min;
		bare_cache b(cs.budget);
		file_t file;
		std::mt19937 rng(7);
		std::vector<std::string> keys;
		for (int i = 0; i < 3000; i++)
			keys.push_back("uid=u" + std::to_string(i) + ",dc=t");
		keys.emplace_back(HASH_ZERO_KEY);
		const size_t lengths[] = {0, 5, 13, 40, 300};
		auto value = [&] { return std::string(lengths[rng() % 5], (char)('a' + rng() % 26)); };
		for (int op = 0; op < 40000 && !::testing::Test::HasFailure(); op++) {
			const std::string &key = op % 7 == 0 ? keys.back() : keys[rng() % keys.size()];
			bool failing = rng() % 8 == 0;
			switch (rng() % 6) {
			case 0:
			case 1: { // a read: kept, or read from the file and put
				struct cache_node *n = cache_find(&b.p.cache, key.c_str());
				if (n != nullptr) {
					ASSERT_EQ(held(n), in_file(file, key)) << key << " at " << op;
					break;
				}
				if (failing)
					korvi::hpool::test_fail_nth(1 + rng() % 3);
				auto it = file.find(key);
				if (it == file.end())
					cache_put(&b.p, key.c_str(), nullptr, 0);
				else
					cache_put(&b.p, key.c_str(),
					          reinterpret_cast<const uint8_t *>(it->second.data()),
					          (uint32_t)it->second.size());
				bool fired = korvi::hpool::test_fail_fired();
				korvi::hpool::test_fail_nth(0);
				ASSERT_TRUE(fired || b.kept(key) != nullptr) << key << " not kept at " << op;
				break;
			}
			case 2: { // a store the cache follows
				std::string v = value();
				file[key] = v;
				bool was_kept = b.kept(key) != nullptr;
				auto *buf = static_cast<uint8_t *>(hpool_memdup(nullptr, v.data(), v.size()));
				ASSERT_NE(buf, nullptr);
				cache_stored(&b.p, key.c_str(), buf, (uint32_t)v.size());
				ASSERT_EQ(b.kept(key) != nullptr, was_kept) << key << " at " << op;
				break;
			}
			case 3: // a write the cache does not follow: the key is dropped
				if (rng() % 2 == 0)
					file[key] = value();
				else
					file.erase(key);
				cache_remove(&b.p.cache, key.c_str());
				ASSERT_EQ(b.kept(key), nullptr) << key << " at " << op;
				break;
			case 4: // now and then all goes (the file's counter moved)
				if (rng() % 500 == 0)
					cache_clear(&b.p.cache);
				break;
			default: { // a miss of a key never read
				std::string other = "uid=never" + std::to_string(op) + ",dc=t";
				ASSERT_EQ(cache_find(&b.p.cache, other.c_str()), nullptr);
			}
			}
			if (op % 64 == 0) {
				ASSERT_EQ(check_cache(b, file), "") << "after " << op;
			}
		}
		ASSERT_EQ(check_cache(b, file), "");
		EXPECT_NE(b.p.cache.count, 0u);
		EXPECT_EQ(b.p.cache.mapped, cs.map_min == 0);
	}
	cache_map_min = CACHE_MAP_MIN;
}

// A trim passes over a record read (or stored) since it last came by,
// moving it to the head once, and drops the next unread one: after each
// step, the records kept (a budget of four of these).
TEST(RecordCache, SecondChance)
{
	bare_cache b(4 * (CACHE_NODE_COST + 2 + 8));
	const std::string v = "12345678";
	auto key = [](char k) { return std::string("k") + k; };
	struct {
		char op; // put, find, stored
		char key;
		const char *kept;
	} steps[] = {
	        {'p', '0', "0"},    {'p', '1', "01"},   {'p', '2', "012"},  {'p', '3', "0123"}, {'f', '0', "0123"},
	        {'p', '4', "0234"}, {'p', '5', "0345"}, {'s', '3', "0345"}, {'p', '6', "3456"}, {'p', '7', "3567"},
	        {'f', '5', "3567"}, {'f', '6', "3567"}, {'p', '8', "5678"}, {'p', '9', "5689"},
	};
	for (const auto &s : steps) {
		std::string k = key(s.key);
		if (s.op == 'p') {
			cache_put(&b.p, k.c_str(), reinterpret_cast<const uint8_t *>(v.data()), (uint32_t)v.size());
		} else if (s.op == 'f') {
			ASSERT_NE(cache_find(&b.p.cache, k.c_str()), nullptr) << k;
		} else {
			auto *buf = static_cast<uint8_t *>(hpool_memdup(nullptr, v.data(), v.size()));
			ASSERT_NE(buf, nullptr);
			cache_stored(&b.p, k.c_str(), buf, (uint32_t)v.size());
		}
		std::string kept;
		for (char c = '0'; c <= '9'; c++)
			if (b.kept(key(c)) != nullptr)
				kept += c;
		EXPECT_EQ(kept, s.kept) << "after " << s.op << " " << k;
	}
}

} // namespace
