// The configuration API's own logic, over a scripted back-end that records
// every slot it is asked for: the checks before forwarding, the one-
// transaction share creation, the whole-configuration read, the change
// test, and the shared array helpers.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <strings.h>
#include <vector>

#include <korvi/smbconf.h>

#include "common/log_capture.h"
#include "smbconf_fixture.h"

using smbconf_test::strings_of;

namespace {

// What the scripted store holds and answers.
struct script {
	// Each entry is the slot's name followed by its arguments, in the order the API made the
	// calls.
	std::vector<std::string> calls;
	std::vector<std::string> shares; // existing share names
	// Compared with the whole recorded text, arguments included, so "set s comment=c" fails that
	// one call and lets "set s path=/p" through. Only slots that go through answer() look at it.
	std::string fail_on;             // a call (as recorded) that fails
	sbcErr fail_with = SBC_ERR_NOMEM;
	// Kept apart from fail_with so that a step and the cancel after it can fail with different
	// errors.
	sbcErr cancel_result = SBC_ERR_OK;
	uint64_t csn = 0;
	bool has_csn = true;
};

// The slots are plain functions, so they reach the running test's script through this pointer. It
// is valid only between SetUp and TearDown.
script *S;

void rec(const std::string &c)
{
	S->calls.push_back(c);
}

// Records before deciding, so a failing call still shows in the list.
sbcErr answer(const std::string &c)
{
	rec(c);
	return c == S->fail_on ? S->fail_with : SBC_ERR_OK;
}

// A null name is a legal argument, the unnamed share, and building a std::string from a null
// pointer is undefined.
std::string str(const char *s)
{
	return s != nullptr ? s : "<null>";
}

// The path "fail" stands for a back-end that can't open. The data block hangs off ctx and so goes
// away with it. Nothing is recorded, so the expected lists don't mention construction.
sbcErr s_init(struct smbconf_ctx *ctx, const char *path)
{
	if (path != nullptr && std::string(path) == "fail")
		return SBC_ERR_BADFILE;
	ctx->backend_data = hpool_new(ctx);
	return SBC_ERR_OK;
}
int s_shutdown(struct smbconf_ctx *)
{
	rec("shutdown");
	return 0;
}
bool s_false(struct smbconf_ctx *)
{
	return false;
}
sbcErr s_open(struct smbconf_ctx *)
{
	return SBC_ERR_OK;
}
int s_close(struct smbconf_ctx *)
{
	return 0;
}
// The slot returns nothing, so a store without a number can say so only by leaving the caller's
// value as it was.
void s_get_csn(struct smbconf_ctx *, struct smbconf_csn *csn, const char *, const char *)
{
	rec("get_csn");
	if (csn != nullptr && S->has_csn)
		csn->value = S->csn;
}
sbcErr s_drop(struct smbconf_ctx *)
{
	return answer("drop");
}
// Outputs are written only on success. With no shares the count is 0 and the list stays null.
sbcErr s_get_share_names(struct smbconf_ctx *, HPOOL_CTX *mem, uint32_t *n, char ***names)
{
	sbcErr e = answer("get_share_names");
	if (!SBC_ERROR_IS_OK(e))
		return e;
	char **list = nullptr;
	for (size_t i = 0; i < S->shares.size(); i++)
		smbconf_add_string_to_array(mem, &list, i, S->shares[i].c_str());
	*n = S->shares.size();
	*names = list;
	return SBC_ERR_OK;
}
// Compares without case, so "A" finds "a". A null name matches no share.
bool s_share_exists(struct smbconf_ctx *, const char *name)
{
	rec("exists " + str(name));
	for (const auto &s : S->shares)
		if (name != nullptr && strcasecmp(s.c_str(), name) == 0)
			return true;
	return false;
}
sbcErr s_create_share(struct smbconf_ctx *, const char *name)
{
	return answer("create " + str(name));
}
// The service has no parameters. It belongs to mem and its name belongs to the service, so freeing
// mem releases both.
sbcErr s_get_share(struct smbconf_ctx *, HPOOL_CTX *mem, const char *name, struct smbconf_service **out)
{
	sbcErr e = answer("get_share " + str(name));
	if (!SBC_ERROR_IS_OK(e))
		return e;
	auto *s = hpool_zero(mem, struct smbconf_service);
	s->name = hpool_strdup(s, name);
	*out = s;
	return SBC_ERR_OK;
}
sbcErr s_delete_share(struct smbconf_ctx *, const char *name)
{
	return answer("delete " + str(name));
}
sbcErr s_set_parameter(struct smbconf_ctx *, const char *share, const char *p, const char *v)
{
	return answer("set " + str(share) + " " + str(p) + "=" + str(v));
}
// The output is never written, so callers here may check only the result and the recorded call.
sbcErr s_get_parameter(struct smbconf_ctx *, HPOOL_CTX *, const char *share, const char *p, char **)
{
	return answer("get " + str(share) + " " + str(p));
}
sbcErr s_delete_parameter(struct smbconf_ctx *, const char *share, const char *p)
{
	return answer("delete_parameter " + str(share) + " " + str(p));
}
sbcErr s_get_includes(struct smbconf_ctx *, HPOOL_CTX *, const char *share, uint32_t *, char ***)
{
	return answer("get_includes " + str(share));
}
// Joins the whole list into one entry: two includes give "set_includes s a b", none gives just
// "set_includes s".
sbcErr s_set_includes(struct smbconf_ctx *, const char *share, uint32_t n, const char **inc)
{
	std::string c = "set_includes " + str(share);
	for (uint32_t i = 0; i < n; i++)
		c += " " + str(inc[i]);
	return answer(c);
}
sbcErr s_delete_includes(struct smbconf_ctx *, const char *share)
{
	return answer("delete_includes " + str(share));
}
sbcErr s_start(struct smbconf_ctx *)
{
	return answer("start");
}
sbcErr s_commit(struct smbconf_ctx *)
{
	return answer("commit");
}
// Bypasses answer(), so fail_on has no effect here and cancel_result alone decides.
sbcErr s_cancel(struct smbconf_ctx *)
{
	rec("cancel");
	return S->cancel_result;
}

// The entries are positional and must follow the member order of smbconf_ops. Slots with the same
// signature, such as create and delete share, could be swapped without a compile error.
const struct smbconf_ops kScripted = {
        s_init,
        s_shutdown,
        s_false,
        s_false,
        s_open,
        s_close,
        s_get_csn,
        s_drop,
        s_get_share_names,
        s_share_exists,
        s_create_share,
        s_get_share,
        s_delete_share,
        s_set_parameter,
        s_get_parameter,
        s_delete_parameter,
        s_get_includes,
        s_set_includes,
        s_delete_includes,
        s_start,
        s_commit,
        s_cancel,
};

// Every test gets a fresh script and a context built on the scripted back-end.
class SmbconfApi : public ::testing::Test {
protected:
	void SetUp() override
	{
		S = &st;
		ASSERT_EQ(smbconf_init_internal(nullptr, &ctx, "x", &kScripted), SBC_ERR_OK);
	}
	void TearDown() override
	{
		// Shutting down calls s_shutdown, which records through S, so the pointer may be cleared
		// only afterwards.
		smbconf_shutdown(ctx);
		S = nullptr;
	}
	// Hands over the calls made since the last take() and empties the list, so each expectation
	// sees only its own calls.
	std::vector<std::string> take()
	{
		auto c = st.calls;
		st.calls.clear();
		return c;
	}
	script st;
	struct smbconf_ctx *ctx = nullptr;
};

} // namespace

TEST_F(SmbconfApi, ConstructionAndShutdown)
{
	struct smbconf_ctx *c = nullptr;
	HPOOL_CTX *mem = hpool_new(nullptr);
	EXPECT_EQ(smbconf_init_internal(mem, &c, "fail", &kScripted), SBC_ERR_BADFILE);
	EXPECT_EQ(c, nullptr);
	// Only mem itself is left, so the failed construction released its half-built context.
	EXPECT_EQ(hpool_total_blocks(mem), 1u);
	EXPECT_EQ(smbconf_init_internal(mem, nullptr, "x", &kScripted), SBC_ERR_INVALID_PARAM);
	ASSERT_EQ(smbconf_init_internal(mem, &c, "x", &kScripted), SBC_ERR_OK);
	take();
	// Freeing an ancestor shuts the back-end down too.
	hpool_free(mem);
	// The list must match exactly, so the back-end is shut down once and not twice.
	EXPECT_EQ(take(), std::vector<std::string>{"shutdown"});
}

TEST_F(SmbconfApi, ChecksBeforeForwarding)
{
	// "global" exists here, so the global helpers need no creation step in the table.
	st.shares = {"a", "global"};
	struct smbconf_service *svc;
	char *v;
	uint32_t n;
	char **inc;
	// The last member lists the exact back-end calls in order. An empty list means the API refused
	// before reaching the back-end, and the unnamed share is created without an existence check.
	struct {
		const char *what;
		std::function<sbcErr()> call;
		sbcErr want;
		std::vector<std::string> calls;
	} const cases[] = {
	        {"create existing", [&] { return smbconf_create_share(ctx, "A"); }, SBC_ERR_FILE_EXISTS, {"exists A"}},
	        {"create new", [&] { return smbconf_create_share(ctx, "b"); }, SBC_ERR_OK, {"exists b", "create b"}},
	        {"create unnamed", [&] { return smbconf_create_share(ctx, nullptr); }, SBC_ERR_OK, {"create <null>"}},
	        {"delete missing",
	         [&] { return smbconf_delete_share(ctx, "b"); },
	         SBC_ERR_NO_SUCH_SERVICE,
	         {"exists b"}},
	        {"delete existing",
	         [&] { return smbconf_delete_share(ctx, "a"); },
	         SBC_ERR_OK,
	         {"exists a", "delete a"}},
	        {"get no out",
	         [&] { return smbconf_get_parameter(ctx, nullptr, "a", "p", nullptr); },
	         SBC_ERR_INVALID_PARAM,
	         {}},
	        {"get", [&] { return smbconf_get_parameter(ctx, nullptr, "a", "p", &v); }, SBC_ERR_OK, {"get a p"}},
	        {"get share", [&] { return smbconf_get_share(ctx, ctx, "a", &svc); }, SBC_ERR_OK, {"get_share a"}},
	        {"global set",
	         [&] { return smbconf_set_global_parameter(ctx, "p", "v"); },
	         SBC_ERR_OK,
	         {"exists global", "set global p=v"}},
	        {"global includes",
	         [&] { return smbconf_get_global_includes(ctx, nullptr, &n, &inc); },
	         SBC_ERR_OK,
	         {"exists global", "get_includes global"}},
	};
	for (const auto &k : cases) {
		EXPECT_EQ(k.call(), k.want) << k.what;
		EXPECT_EQ(take(), k.calls) << k.what;
	}
	// A missing "global" is created first, even by a reader.
	st.shares = {};
	// Two existence checks are expected: one by the global helper, and one like that in the
	// "create new" case above, made when creating the share.
	EXPECT_EQ(smbconf_get_global_parameter(ctx, nullptr, "p", &v), SBC_ERR_OK);
	EXPECT_EQ(take(),
	          (std::vector<std::string>{"exists global", "exists global", "create global", "get global p"}));
	st.fail_on = "create global";
	// The failed creation is returned and the delete_includes slot is never reached.
	EXPECT_EQ(smbconf_delete_global_includes(ctx), SBC_ERR_NOMEM);
	EXPECT_EQ(take(), (std::vector<std::string>{"exists global", "exists global", "create global"}));
}

TEST_F(SmbconfApi, CreateSetShareIsOneTransaction)
{
	// Include lines are matched without case and held back: "a" and "b" at positions 1 and 3 end
	// up in a single set_includes call after path and comment.
	char *names[] = {(char *)"path", (char *)"include", (char *)"comment", (char *)"INCLUDE"};
	char *values[] = {(char *)"/p", (char *)"a", (char *)"c", (char *)"b"};
	struct smbconf_service svc = {(char *)"s", 4, names, values};
	EXPECT_EQ(smbconf_create_set_share(ctx, &svc), SBC_ERR_OK);
	EXPECT_EQ(take(), (std::vector<std::string>{"exists s", "start", "exists s", "create s", "set s path=/p",
	                                            "set s comment=c", "set_includes s a b", "commit"}));
	// No include lines still sets the (empty) include list.
	svc.param_count = 1;
	EXPECT_EQ(smbconf_create_set_share(ctx, &svc), SBC_ERR_OK);
	// Index 5 follows exists, start, exists, create and one set. The script never adds created
	// shares to its list, so "s" can be created again.
	EXPECT_EQ(take().at(5), "set_includes s");

	// A failing step cancels and returns its own error, not the cancel's.
	korvi::test::LogCapture log;
	svc.param_count = 4;
	st.fail_on = "set s comment=c";
	st.fail_with = SBC_ERR_INVALID_PARAM;
	st.cancel_result = SBC_ERR_IO_FAILURE;
	EXPECT_EQ(smbconf_create_set_share(ctx, &svc), SBC_ERR_INVALID_PARAM);
	EXPECT_EQ(take(), (std::vector<std::string>{"exists s", "start", "exists s", "create s", "set s path=/p",
	                                            "set s comment=c", "cancel"}));
	EXPECT_TRUE(log.has("Error cancelling transaction: SBC_ERR_IO_FAILURE"));
	// An existing share starts nothing; a failing start is returned as is.
	st.shares = {"s"};
	EXPECT_EQ(smbconf_create_set_share(ctx, &svc), SBC_ERR_FILE_EXISTS);
	EXPECT_EQ(take(), std::vector<std::string>{"exists s"});
	st.shares = {};
	st.fail_on = "start";
	// fail_with still holds SBC_ERR_INVALID_PARAM from the step above. No cancel follows, since no
	// transaction was opened.
	EXPECT_EQ(smbconf_create_set_share(ctx, &svc), SBC_ERR_INVALID_PARAM);
	EXPECT_EQ(take(), (std::vector<std::string>{"exists s", "start"}));
}

TEST_F(SmbconfApi, GetConfigAndChanged)
{
	st.shares = {"global", "a", "b"};
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t n = 0;
	struct smbconf_service **all = nullptr;
	ASSERT_EQ(smbconf_get_config(ctx, mem, &n, &all), SBC_ERR_OK);
	ASSERT_EQ(n, 3u);
	EXPECT_STREQ(all[1]->name, "a");
	// The caller's pool owns the result, so freeing mem is enough to release it.
	EXPECT_EQ(hpool_parent(all), mem);
	hpool_free(mem);
	take();
	// The first failing share ends the call; nothing is written.
	st.fail_on = "get_share a";
	n = 9;
	EXPECT_EQ(smbconf_get_config(ctx, nullptr, &n, &all), SBC_ERR_NOMEM);
	EXPECT_EQ(n, 9u);
	// "b" is not asked for once "a" has failed.
	EXPECT_EQ(take(), (std::vector<std::string>{"get_share_names", "get_share global", "get_share a"}));
	st.fail_on = "get_share_names";
	st.fail_with = SBC_ERR_NO_MORE_ITEMS;
	// An error from listing the names comes back unchanged, even one that reads like the end of a
	// list.
	EXPECT_EQ(smbconf_get_config(ctx, nullptr, &n, &all), SBC_ERR_NO_MORE_ITEMS);
	EXPECT_EQ(smbconf_get_config(ctx, nullptr, &n, nullptr), SBC_ERR_INVALID_PARAM);

	struct smbconf_csn csn = {5};
	take();
	// Without a record to compare against, the answer is "not changed" and the store isn't asked.
	EXPECT_FALSE(smbconf_changed(ctx, nullptr, nullptr, nullptr));
	EXPECT_TRUE(take().empty());
	st.csn = 7;
	// The record goes from 5 to 7 during this call, which is why the same question right after it
	// gives false.
	EXPECT_TRUE(smbconf_changed(ctx, &csn, nullptr, nullptr));
	EXPECT_FALSE(smbconf_changed(ctx, &csn, nullptr, nullptr));
	EXPECT_EQ(csn.value, 7u);
	// A store without a number leaves the record: "not changed".
	st.has_csn = false;
	st.csn = 8;
	EXPECT_FALSE(smbconf_changed(ctx, &csn, nullptr, nullptr));
}

TEST(SmbconfArrays, FindAddAndErrorNames)
{
	char x[] = "x", y[] = "y", X[] = "X";
	// "x" and "X" are equal without case, so the forward search stops at 0 and the reverse one at
	// 3. A null string matches the null entry at 1 going forward, but the reverse search finds
	// none.
	char *list[] = {x, nullptr, y, X, nullptr};
	struct {
		const char *s;
		bool reverse;
		bool found;
		uint32_t at;
	} const cases[] = {
	        {"x", false, true, 0},     {"x", true, true, 3},      {"Y", false, true, 2},  {"Y", true, true, 2},
	        {nullptr, false, true, 1}, {nullptr, true, false, 0}, {"z", false, false, 0}, {"z", true, false, 0},
	};
	for (const auto &k : cases) {
		// 99 lies outside the list, so it shows that a miss leaves the position untouched.
		uint32_t at = 99;
		bool found = k.reverse ? smbconf_reverse_find_in_array(k.s, list, 5, &at)
		                       : smbconf_find_in_array(k.s, list, 5, &at);
		EXPECT_EQ(found, k.found) << (k.s ? k.s : "(null)") << " " << k.reverse;
		EXPECT_EQ(at, k.found ? k.at : 99u) << (k.s ? k.s : "(null)") << " " << k.reverse;
	}
	// A null list or a count of 0 is a plain miss, and the position pointer may be null even on a
	// hit.
	EXPECT_FALSE(smbconf_find_in_array("x", nullptr, 5, nullptr));
	EXPECT_FALSE(smbconf_reverse_find_in_array("x", list, 0, nullptr));
	EXPECT_TRUE(smbconf_find_in_array("x", list, 5, nullptr));

	HPOOL_CTX *mem = hpool_new(nullptr);
	char **arr = nullptr;
	EXPECT_EQ(smbconf_add_string_to_array(mem, nullptr, 0, "a"), SBC_ERR_INVALID_PARAM);
	EXPECT_EQ(smbconf_add_string_to_array(mem, &arr, 0, "a"), SBC_ERR_OK);
	// A null string is stored as a null entry and still takes up a place, so the next index is 2.
	EXPECT_EQ(smbconf_add_string_to_array(mem, &arr, 1, nullptr), SBC_ERR_OK);
	EXPECT_EQ(smbconf_add_string_to_array(mem, &arr, 2, "c"), SBC_ERR_OK);
	EXPECT_EQ(strings_of(3, arr), (std::vector<std::string>{"a", "<null>", "c"}));
	// The strings belong to the array, so they are released along with it.
	EXPECT_EQ(hpool_parent(arr[2]), arr);
	hpool_free(mem);

	EXPECT_STREQ(sbcErrorString(SBC_ERR_OK), "SBC_ERR_OK");
	EXPECT_STREQ(sbcErrorString(SBC_ERR_CAN_NOT_COMPLETE), "SBC_ERR_CAN_NOT_COMPLETE");
	EXPECT_STREQ(sbcErrorString(SBC_ERR_ACCESS_DENIED), "SBC_ERR_ACCESS_DENIED");
	// Values without a name of their own, negative ones included, get the fallback text and not a
	// null pointer.
	EXPECT_STREQ(sbcErrorString((sbcErr)13), "unknown sbcErr value");
	EXPECT_STREQ(sbcErrorString((sbcErr)-1), "unknown sbcErr value");
}
