// The database context, the module stack and requests, over an in-memory
// backend registered by the test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"
#include "vrx/vrx_private.h"
#include "common/tmp_path.h"

// The operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- an in-memory backend: entries by casefolded DN, base scope only ----

struct mem_db {
	// The map holds plain pointers and frees nothing. An entry stored by put belongs to the test's
	// mem_ctx, and one stored by mem_add to the module's private pool.
	std::map<std::string, struct vrx_message *> entries;
	// Labels of the write and transaction callbacks in the order they ran. Searches are not
	// logged, so the reads done while connecting do not show up here.
	std::vector<std::string> calls;
	int search_result = VRX_SUCCESS; // returned without a DONE reply
	// When set, mem_modify answers with a referral in place of a done reply.
	bool modify_referral = false;
};

// The callbacks have plain C signatures and no link to the fixture, so they find the test's data
// here. SetUp must point it at that test's mem before a connect or request runs.
mem_db *db;

int mem_search(struct vrx_module *m, struct vrx_request *req)
{
	if (db->search_result != VRX_SUCCESS)
		return db->search_result;
	// The key is the casefolded DN, so "CN=a,DC=x" finds what was stored as "cn=a,dc=x". The scope
	// and the filter are not looked at: at most one entry comes back.
	auto it = db->entries.find(vrx_dn_get_casefold(req->op.search.base));
	if (it == db->entries.end())
		return vrx_module_done(req, nullptr, nullptr, VRX_ERR_NO_SUCH_OBJECT);
	// The copy belongs to the request, so whoever takes the reply can change or free it without
	// touching the stored entry.
	struct vrx_message *copy = vrx_msg_copy(req, it->second);
	int ret = vrx_module_send_entry(req, copy, nullptr);
	if (ret != VRX_SUCCESS)
		return ret;
	(void)m;
	// A search that found its entry sends two replies, the entry and then done. Without the second
	// the request would not be finished.
	return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

int mem_add(struct vrx_module *m, struct vrx_request *req)
{
	// Logged before the duplicate check, so a refused add still shows "add" in the list.
	db->calls.push_back("add");
	const char *key = vrx_dn_get_casefold(req->op.add.message->dn);
	if (db->entries.count(key) != 0)
		return vrx_module_done(req, nullptr, nullptr, VRX_ERR_ENTRY_ALREADY_EXISTS);
	// The private pool is used instead of the request because the entry must stay after the
	// request is freed. The caller's message is not kept either.
	db->entries[key] = vrx_msg_copy(vrx_module_get_private(m), req->op.add.message);
	return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

int mem_modify(struct vrx_module *, struct vrx_request *req)
{
	db->calls.push_back("modify");
	if (db->modify_referral) {
		char *ref = hpool_strdup(req, "ldap://elsewhere/");
		// The referral is the whole answer and no done reply follows. SearchAndReferrals expects
		// the wait to finish on it alone.
		int ret = vrx_module_send_referral(req, ref);
		(void)ret;
		return VRX_SUCCESS;
	}
	return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

// Each use makes a callback that logs its label and succeeds, which lets a test compare the full
// transaction sequence as a list of strings.
#define TRANS_SLOT(fn, label)               \
	int fn(struct vrx_module *)         \
	{                                   \
		db->calls.push_back(label); \
		return VRX_SUCCESS;         \
	}
TRANS_SLOT(mem_start, "start")
TRANS_SLOT(mem_prepare, "prepare")
TRANS_SLOT(mem_end, "end")
TRANS_SLOT(mem_del, "del")

const struct vrx_module_ops mem_ops = {
        .name = "mem",
        .search = mem_search,
        .add = mem_add,
        .modify = mem_modify,
        .start_transaction = mem_start,
        .prepare_commit = mem_prepare,
        .end_transaction = mem_end,
        .del_transaction = mem_del,
};

int mem_connect(struct vrx_context *vrx, const char *, unsigned int, const char *[], struct vrx_module **module)
{
	*module = vrx_module_new(vrx, vrx, "mem", &mem_ops);
	if (*module == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// The pool that mem_add copies into is a child of the module, so stored entries go when the
	// module is freed.
	vrx_module_set_private(*module, hpool_new(*module));
	return VRX_SUCCESS;
}

// A module that records its name on init and passes everything down.
std::vector<std::string> init_order;
// The label is pushed before vrx_next_init runs, so init_order lists the stack from the top down.
// Without that call the modules below would not be initialised.
#define PASS_MODULE(var, label)              \
	int var##_init(struct vrx_module *m) \
	{                                    \
		init_order.push_back(label); \
		return vrx_next_init(m);     \
	}                                    \
	const struct vrx_module_ops var = {.name = label, .init_context = var##_init};
PASS_MODULE(mod_a, "a")
PASS_MODULE(mod_b, "b")
PASS_MODULE(mod_c, "c")

// A module whose search fails without sending the final reply.
int failing_search(struct vrx_module *, struct vrx_request *)
{
	return VRX_ERR_NO_SUCH_OBJECT;
}
int failing_pass(struct vrx_module *m, struct vrx_request *req)
{
	// Passes the search on unchanged, so that failing_ops can be placed below another module and
	// its error seen coming up through one.
	return vrx_next_request(m, req);
}
const struct vrx_module_ops failing_ops = {.name = "failing", .search = failing_search};
const struct vrx_module_ops passing_ops = {.name = "passing", .search = failing_pass};

struct debug_line {
	int level;
	std::string text;
};
// Filled by capture and shared by the tests, so each test that counts lines clears it first.
std::vector<debug_line> debug_lines;

void capture(void *, int level, const char *fmt, va_list ap)
{
	// The text has to be formatted now, since the argument list is gone once the hook returns. It
	// is copied into the std::string and the pool chunk is freed; a failed allocation is stored as
	// "" because a std::string cannot be built from null.
	char *s = hpool_vasprintf(nullptr, fmt, ap);
	debug_lines.push_back({level, s != nullptr ? s : ""});
	hpool_free(s);
}

// Compares whole texts, not parts, so an added prefix or a trailing newline makes it return false.
bool logged(const std::string &text)
{
	for (const auto &l : debug_lines)
		if (l.text == text)
			return true;
	return false;
}

struct vrx_message *entry(void *mem_ctx, struct vrx_context *vrx, const char *dn,
                          std::initializer_list<std::pair<const char *, const char *>> attrs)
{
	// The DN is a child of the message and goes with it. Elements follow the order of the list
	// when the names differ, which the tests rely on when they reach for elements[0].
	struct vrx_message *msg = vrx_msg_new(mem_ctx);
	msg->dn = vrx_dn_new(msg, vrx, dn);
	for (const auto &a : attrs)
		vrx_msg_add_string(msg, a.first, a.second);
	return msg;
}

class VrxStack : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Registration lasts for the whole process and outlives a context. Registering a module
		// name again gives an error, so it is done before the first test alone. The flag is set
		// last, so a failed step here is not taken for done.
		static bool registered = false;
		if (!registered) {
			ASSERT_EQ(vrx_register_backend("mem", mem_connect, false), VRX_SUCCESS);
			for (const auto *ops : {&mod_a, &mod_b, &mod_c, &failing_ops, &passing_ops})
				ASSERT_EQ(vrx_register_module(ops), VRX_SUCCESS);
			registered = true;
		}
		// vrx_init reads this variable and would try to load module files from it, so it has to be
		// cleared before the context is made.
		unsetenv("VRX_MODULES_PATH");
		db = &mem;
		init_order.clear();
		debug_lines.clear();
		mem_ctx = hpool_new(nullptr);
		vrx = vrx_init(mem_ctx, nullptr);
		ASSERT_NE(vrx, nullptr);
		vrx_set_debug(vrx, capture, nullptr);
	}
	void TearDown() override
	{
		// The context, its modules and the stored messages all hang off mem_ctx. The pointers left
		// in mem.entries are stale from here on and must not be followed.
		hpool_free(mem_ctx);
		for (auto &e : mem.entries)
			(void)e;
	}

	// Stores an entry straight into the backend, as if it were on disk.
	void put(const char *dn, std::initializer_list<std::pair<const char *, const char *>> attrs)
	{
		// Bypasses the module stack, so it works before vrx_connect. That is how a test lays down
		// the records that the connect itself reads. Putting the same DN again replaces the
		// pointer.
		struct vrx_message *msg = entry(mem_ctx, vrx, dn, attrs);
		mem.entries[vrx_dn_get_casefold(msg->dn)] = msg;
	}

	mem_db mem;
	void *mem_ctx = nullptr;
	struct vrx_context *vrx = nullptr;
};

TEST(VrxContext, ResultTextsAndErrorString)
{
	// -1 and 81 lie outside the range of codes, 9 and 15 are gaps within it, and these four must
	// share one text.
	struct {
		int code;
		const char *text;
	} cases[] = {{0, "Success"},
	             {-1, "Unknown error"},
	             {81, "Unknown error"},
	             {9, "Unknown error"},
	             {15, "Unknown error"},
	             {32, "No such object"},
	             {50, "insufficient access rights"},
	             {80, "Other"}};
	for (const auto &c : cases)
		EXPECT_STREQ(vrx_strerror(c.code), c.text) << c.code;

	void *mem_ctx = hpool_new(nullptr);
	struct vrx_context *vrx = vrx_init(mem_ctx, nullptr);
	ASSERT_NE(vrx, nullptr);
	// The call hands back the code it was given, so it can stand in a return statement. With a
	// null text it builds the message from the code and the place.
	EXPECT_EQ(vrx_error_at(vrx, 32, nullptr, "f", 7), 32);
	EXPECT_STREQ(vrx_errstring(vrx), "No such object at f:7");
	vrx_asprintf_errstring(vrx, "x%d", 1);
	EXPECT_STREQ(vrx_errstring(vrx), "x1");
	vrx_reset_err_string(vrx);
	EXPECT_EQ(vrx_errstring(vrx), nullptr);
	// A set text is copied whatever it is given from: the current string,
	// a part of it, or one too long for the context's own buffer, and none
	// of them leaves a chunk behind once reset.
	size_t before = hpool_total_blocks(vrx);
	std::string long_text(300, 'y');
	// A null entry means that the current string is set again from its own pointer, so the source
	// and the target are the same memory. It is done once with a short text and once with the long
	// one.
	const char *texts[] = {"short", nullptr, long_text.c_str(), nullptr, "tail"};
	for (const char *t : texts) {
		// Taken as a copy before the call, because the set may overwrite or free the very string
		// that is being passed.
		std::string want = t != nullptr ? t : vrx_errstring(vrx);
		vrx_set_errstring(vrx, t != nullptr ? t : vrx_errstring(vrx));
		EXPECT_EQ(vrx_errstring(vrx), want);
	}
	// The source starts two bytes inside the string being replaced: "tail" must become "il". The
	// later case starts 290 bytes into 300 and must keep the last ten.
	vrx_set_errstring(vrx, vrx_errstring(vrx) + 2);
	EXPECT_STREQ(vrx_errstring(vrx), "il");
	vrx_set_errstring(vrx, long_text.c_str());
	vrx_set_errstring(vrx, vrx_errstring(vrx) + 290);
	EXPECT_EQ(vrx_errstring(vrx), long_text.substr(290));
	vrx_reset_err_string(vrx);
	EXPECT_EQ(vrx_errstring(vrx), nullptr);
	// A chunk kept for the long texts would show up here as a higher count than before the loop.
	EXPECT_EQ(hpool_total_blocks(vrx), before);
	EXPECT_EQ(vrx_get_create_perms(vrx), 0600u);

	int v1 = 0, v2 = 0;
	EXPECT_EQ(vrx_get_opaque(vrx, "never"), nullptr);
	EXPECT_EQ(vrx_set_opaque(vrx, "k", &v1), VRX_SUCCESS);
	size_t blocks = hpool_total_blocks(vrx);
	EXPECT_EQ(vrx_set_opaque(vrx, "k", &v2), VRX_SUCCESS);
	// Setting a known name replaces its value in place. Storing it as a second record would raise
	// the block count.
	EXPECT_EQ(hpool_total_blocks(vrx), blocks);
	EXPECT_EQ(vrx_get_opaque(vrx, "k"), &v2);
	// A value that is not a DN does not read as one.
	EXPECT_EQ(vrx_set_opaque(vrx, "defaultNamingContext", hpool_strdup(vrx, "dc=x")), VRX_SUCCESS);
	EXPECT_EQ(vrx_get_default_basedn(vrx), nullptr);
	hpool_free(mem_ctx);
}

TEST(VrxContext, DebugHookAndGatheredText)
{
	void *mem_ctx = hpool_new(nullptr);
	struct vrx_context *vrx = vrx_init(mem_ctx, nullptr);
	debug_lines.clear();
	vrx_set_debug(vrx, capture, nullptr);
	vrx_debug_add(vrx, "line one\n");
	vrx_debug_add(vrx, "line %s\n", "two");
	vrx_debug_end(vrx, VRX_DEBUG_TRACE);
	// Both added parts come out as one call of the hook, at vrx_debug_end. The second end finds
	// nothing gathered and must not call the hook at all.
	ASSERT_EQ(debug_lines.size(), 1u);
	EXPECT_EQ(debug_lines[0].text, "line one\nline two\n");
	vrx_debug_end(vrx, VRX_DEBUG_TRACE);
	EXPECT_EQ(debug_lines.size(), 1u);

	// Freed with a transaction still open: warned about, and freed.
	struct vrx_context *vrx2 = vrx_init(mem_ctx, nullptr);
	vrx_set_debug(vrx2, capture, nullptr);
	vrx_transaction_start(vrx2);
	hpool_free(vrx2);
	// Index 0 is the gathered text from above and one line comes in between, so the warning from
	// the free is the third. Being the last one also shows that it is logged while the hook still
	// works.
	ASSERT_EQ(debug_lines.size(), 3u);
	EXPECT_EQ(debug_lines[2].level, VRX_DEBUG_FATAL);
	EXPECT_NE(debug_lines[2].text.find("A transaction is still active in vrx context"), std::string::npos);
	hpool_free(mem_ctx);
}

TEST(VrxContext, DefaultHookHonoursTracingFlag)
{
	for (bool trace : {false, true}) {
		void *mem_ctx = hpool_new(nullptr);
		struct vrx_context *vrx = vrx_init(mem_ctx, nullptr);
		// Must come before the debug calls: the default hook lets a trace line through just when
		// the flag is set, while the warning is printed either way.
		vrx_set_flags(vrx, trace ? VRX_FLG_ENABLE_TRACING : 0);
		testing::internal::CaptureStderr();
		vrx_debug(vrx, VRX_DEBUG_TRACE, "trace-line");
		vrx_debug(vrx, VRX_DEBUG_WARNING, "warning-line");
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(err.find("trace-line") != std::string::npos, trace);
		EXPECT_NE(err.find("warning-line"), std::string::npos);
		hpool_free(mem_ctx);
	}
}

TEST(VrxContext, FoldingNamesAndOptions)
{
	void *mem_ctx = hpool_new(nullptr);
	// The length is an upper bound, not a promise: 3 cuts "abcdef" short, and 10 on "ab" stops at
	// the terminator instead of reading past it.
	EXPECT_STREQ(vrx_casefold_default(nullptr, mem_ctx, "abcdef", 3), "ABC");
	EXPECT_STREQ(vrx_casefold_default(nullptr, mem_ctx, "ab", 10), "AB");
	// Cleared first, so that ENOMEM can only have been set by the call with the null string.
	errno = 0;
	EXPECT_EQ(vrx_casefold_default(nullptr, mem_ctx, nullptr, 1), nullptr);
	EXPECT_EQ(errno, ENOMEM);

	// A leading "@" and the lone "*" are accepted besides letters, digits and hyphens. A leading
	// digit or hyphen, an underscore, a dot and a non-ASCII byte are not. Empty and null give 0
	// without a crash.
	struct {
		const char *name;
		int valid;
	} names[] = {{"cn-1", 1}, {"*", 1},    {"@IDXATTR", 1},  {"1cn", 0}, {"cn_x", 0},
	             {"-cn", 0},  {"cn.1", 0}, {"c\xc3\xa9", 0}, {"", 0},    {nullptr, 0}};
	for (const auto &n : names)
		EXPECT_EQ(vrx_valid_attr_name(n.name), n.valid) << (n.name != nullptr ? n.name : "NULL");
	// The result reads like strcmp: 0 means that the name stands for the DN, so it must not be
	// used as a truth value.
	EXPECT_EQ(vrx_attr_dn("DN"), 0);
	EXPECT_EQ(vrx_attr_dn("DistinguishedName"), 0);
	EXPECT_EQ(vrx_attr_dn("dn1"), -1);
	EXPECT_EQ(vrx_attr_dn("d"), -1);
	EXPECT_EQ(vrx_attr_dn(""), -1);
	EXPECT_EQ(vrx_attr_dn("sn"), -1);
	EXPECT_EQ(vrx_attr_dn(nullptr), -1);

	// An option is its name followed by ":", "=" or nothing. "nosync" has no value and gives "",
	// which differs from the null of an option that is absent. "modulesx=1" shows that a shared
	// prefix is not enough.
	const char *opts[] = {"modules:a,b", "nosync", nullptr};
	EXPECT_STREQ(vrx_options_find(nullptr, opts, "modules"), "a,b");
	EXPECT_STREQ(vrx_options_find(nullptr, opts, "nosync"), "");
	const char *opts2[] = {"modulesx=1", nullptr};
	EXPECT_EQ(vrx_options_find(nullptr, opts2, "modules"), nullptr);
	const char *opts3[] = {"modules=", nullptr};
	EXPECT_STREQ(vrx_options_find(nullptr, opts3, "modules"), "");
	EXPECT_EQ(vrx_options_find(nullptr, nullptr, "modules"), nullptr);

	struct vrx_context *vrx = vrx_init(mem_ctx, nullptr);
	int marker;
	// Giving the context no folding function leaves the default one in use, so casefolding still
	// works.
	vrx_set_utf8_fns(vrx, &marker, nullptr);
	EXPECT_STREQ(vrx_casefold(vrx, mem_ctx, "xy", 2), "XY");
	hpool_free(mem_ctx);
}

TEST_F(VrxStack, ModuleListOrderAndStack)
{
	// The list comes back reversed, bottom module first, with the blanks dropped: "a, b,c" gives
	// c, b, a and a null end. The connect below takes the same string and still initialises a,
	// then b, then c.
	const char **list = vrx_modules_list_from_string(vrx, mem_ctx, "a, b,c");
	ASSERT_NE(list, nullptr);
	ASSERT_STREQ(list[0], "c");
	EXPECT_STREQ(list[1], "b");
	EXPECT_STREQ(list[2], "a");
	EXPECT_EQ(list[3], nullptr);
	// A blank string gives a list holding just its null end, not a null pointer, so a caller can
	// tell no modules from a failure.
	const char **empty = vrx_modules_list_from_string(vrx, mem_ctx, " \t");
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(empty[0], nullptr);

	const char *opts[] = {"modules:a, b,c", nullptr};
	ASSERT_EQ(vrx_connect(vrx, "mem:x", 0, opts), VRX_SUCCESS);
	EXPECT_EQ(init_order, (std::vector<std::string>{"a", "b", "c"}));

	EXPECT_EQ(vrx_register_module(&mod_a), VRX_ERR_ENTRY_ALREADY_EXISTS);
	const char *missing[] = {"modules:a,nosuch", nullptr};
	struct vrx_context *vrx2 = vrx_init(mem_ctx, nullptr);
	vrx_set_debug(vrx2, capture, nullptr);
	// One unknown name fails the whole connect, even though module a was found.
	EXPECT_EQ(vrx_connect(vrx2, "mem:x", 0, missing), VRX_ERR_OPERATIONS_ERROR);
	EXPECT_TRUE(logged("WARNING: Module [nosuch] not found - do you need to set VRX_MODULES_PATH?"));
}

TEST_F(VrxStack, ModulesRecordAndNamingContexts)
{
	// These records must be stored before the connect, which reads the module list from the first
	// and the naming contexts from the entry with the empty DN.
	put("@MODULES", {{"@LIST", "b,a"}});
	put("", {{"rootDomainNamingContext", "dc=r"},
	         {"configurationNamingContext", "cn=config,dc=r"},
	         {"defaultNamingContext", "dc=d"}});
	ASSERT_EQ(vrx_connect(vrx, "mem:x", 0, nullptr), VRX_SUCCESS);
	EXPECT_EQ(init_order, (std::vector<std::string>{"b", "a"}));
	ASSERT_NE(vrx_get_root_basedn(vrx), nullptr);
	EXPECT_STREQ(vrx_dn_get_linearized(vrx_get_root_basedn(vrx)), "dc=r");
	EXPECT_STREQ(vrx_dn_get_linearized(vrx_get_config_basedn(vrx)), "cn=config,dc=r");
	EXPECT_STREQ(vrx_dn_get_linearized(vrx_get_default_basedn(vrx)), "dc=d");
	// The root entry above has no schema naming context, so this one getter stays null while the
	// others are set.
	EXPECT_EQ(vrx_get_schema_basedn(vrx), nullptr);
	EXPECT_STREQ(static_cast<const char *>(vrx_get_opaque(vrx, "vrx_url")), "mem:x");

	// An empty option list names no module and the record is not read.
	init_order.clear();
	struct vrx_context *vrx2 = vrx_init(mem_ctx, nullptr);
	// The "@MODULES" record is still in the backend. The empty option has to win over it, or b and
	// a would be initialised again.
	const char *opts[] = {"modules:", nullptr};
	ASSERT_EQ(vrx_connect(vrx2, "mem:x", 0, opts), VRX_SUCCESS);
	EXPECT_TRUE(init_order.empty());
}

TEST_F(VrxStack, BackendChoice)
{
	EXPECT_EQ(vrx_connect(vrx, "nosuch://x", 0, nullptr), VRX_ERR_OTHER);
	EXPECT_TRUE(logged("Unable to find backend for 'nosuch://x' - do you need to set VRX_MODULES_PATH?"));
	debug_lines.clear();
	// No colon: the kvf backend, which only its module file registers.
	EXPECT_EQ(vrx_connect(vrx, "/tmp/x.kvf", 0, nullptr), VRX_ERR_OTHER);
	EXPECT_TRUE(logged("Unable to find backend for '/tmp/x.kvf' - do you need to set VRX_MODULES_PATH?"));

	// The counters are static so that the lambdas can use them without a capture; one with a
	// capture would not convert to the plain function pointer the registration takes.
	static int first_calls = 0, second_calls = 0;
	auto first = [](struct vrx_context *v, const char *u, unsigned f, const char *o[], struct vrx_module **m) {
		first_calls++;
		return mem_connect(v, u, f, o, m);
	};
	auto second = [](struct vrx_context *v, const char *u, unsigned f, const char *o[], struct vrx_module **m) {
		second_calls++;
		return mem_connect(v, u, f, o, m);
	};
	ASSERT_EQ(vrx_register_backend("ldapi", first, false), VRX_SUCCESS);
	// Reports success although the prefix is taken, but leaves the first connect function in
	// place. Only the later call with true replaces it, so the next connect goes to the second.
	ASSERT_EQ(vrx_register_backend("ldapi", second, false), VRX_SUCCESS);
	ASSERT_EQ(vrx_connect(vrx, "ldapi://sock", 0, nullptr), VRX_SUCCESS);
	EXPECT_EQ(first_calls, 1);
	ASSERT_EQ(vrx_register_backend("ldapi", second, true), VRX_SUCCESS);
	struct vrx_context *vrx2 = vrx_init(mem_ctx, nullptr);
	ASSERT_EQ(vrx_connect(vrx2, "ldapi://sock", 0, nullptr), VRX_SUCCESS);
	EXPECT_EQ(second_calls, 1);
}

TEST_F(VrxStack, FailingModuleStillSendsDone)
{
	// The first name is the top of the stack, so the search goes through passing before it reaches
	// failing.
	const char *opts[] = {"modules:passing,failing", nullptr};
	ASSERT_EQ(vrx_connect(vrx, "mem:x", 0, opts), VRX_SUCCESS);
	static int done_error = -1;
	auto cb = [](struct vrx_request *req, struct vrx_reply *reply) {
		if (reply != nullptr && reply->type == VRX_REPLY_DONE)
			done_error = reply->error;
		// The callback owns the reply it is handed and has to free it.
		hpool_free(reply);
		return vrx_request_done(req, VRX_SUCCESS);
	};
	struct vrx_request *req = nullptr;
	ASSERT_EQ(vrx_build_search_req(&req, vrx, mem_ctx, nullptr, VRX_SCOPE_BASE, "(x=1)", nullptr, nullptr, nullptr,
	                               cb, nullptr),
	          VRX_SUCCESS);
	vrx_request(vrx, req);
	// failing_search returned an error and sent no reply. The callback must still get a done reply
	// with that code, or whoever waits for it would wait for ever.
	EXPECT_EQ(done_error, VRX_ERR_NO_SUCH_OBJECT);
	// The text names the module where the error arose, not the one above that passed the search
	// down.
	EXPECT_STREQ(vrx_errstring(vrx), "error in module failing: No such object during VRX_SEARCH (32)");
}

// A module's state number that names no state is not taken: a done request
// stays done, and a wait on it returns at once.
TEST_F(VrxStack, RequestStateOutsideTheStatesIsIgnored)
{
	ASSERT_EQ(vrx_connect(vrx, "mem:x", 0, nullptr), VRX_SUCCESS);
	struct vrx_request *req = nullptr;
	ASSERT_EQ(vrx_build_search_req(&req, vrx, mem_ctx, nullptr, VRX_SCOPE_BASE, "(x=1)", nullptr, nullptr, nullptr,
	                               vrx_search_default_callback, nullptr),
	          VRX_SUCCESS);
	// The state starts from DONE so that an odd number wrongly taken would show as a change.
	vrx_request_set_state(req, VRX_ASYNC_DONE);
	for (int state : {3, 7, -1, INT_MAX}) {
		vrx_request_set_state(req, state);
		// The stored word itself, read without reading it as a state.
		int raw = -1;
		// Copied as bytes because loading an enum that holds a value outside its range is
		// undefined, and a failing test would do just that.
		memcpy(&raw, &req->handle->state, sizeof(raw));
		ASSERT_EQ(raw, (int)VRX_ASYNC_DONE) << state;
		EXPECT_EQ(vrx_wait(req->handle, VRX_WAIT_ALL), VRX_SUCCESS) << state;
	}
}

// The first module's failure with no text of its own is named by its code.
TEST_F(VrxStack, FailureWithoutTextIsNamedByCode)
{
	const char *opts[] = {"modules:failing", nullptr};
	ASSERT_EQ(vrx_connect(vrx, "mem:x", 0, opts), VRX_SUCCESS);
	struct vrx_request *req = nullptr;
	ASSERT_EQ(vrx_build_search_req(&req, vrx, mem_ctx, nullptr, VRX_SCOPE_BASE, "(x=1)", nullptr, nullptr, nullptr,
	                               vrx_search_default_callback, nullptr),
	          VRX_SUCCESS);
	EXPECT_EQ(vrx_request(vrx, req), VRX_ERR_NO_SUCH_OBJECT);
	// Here the failing module is on top, with nothing above it to name it, so the text comes from
	// vrx_request and carries just the code and its meaning. FailingModuleStillSendsDone shows the
	// other form.
	EXPECT_STREQ(vrx_errstring(vrx), "vrx_request: No such object (32)");
	// Setting null leaves an empty string, unlike vrx_reset_err_string, after which there is no
	// string at all.
	vrx_set_errstring(vrx, nullptr);
	EXPECT_STREQ(vrx_errstring(vrx), "");
	// The percent sign must survive: the text is stored as it is and not used as a format.
	vrx_set_errstring(vrx, "100% done");
	EXPECT_STREQ(vrx_errstring(vrx), "100% done");
}

TEST_F(VrxStack, WritesAndTransactions)
{
	ASSERT_EQ(vrx_connect(vrx, "mem:x", 0, nullptr), VRX_SUCCESS);
	struct vrx_message *msg = entry(mem_ctx, vrx, "cn=a,dc=x", {{"cn", "a"}});
	ASSERT_EQ(vrx_add(vrx, msg), VRX_SUCCESS);
	// A write made outside a transaction gets one of its own: start, the write, then prepare and
	// end to commit it. If the write fails, as for the second add, del cancels it and neither
	// prepare nor end runs.
	EXPECT_EQ(mem.calls, (std::vector<std::string>{"start", "add", "prepare", "end"}));
	mem.calls.clear();
	EXPECT_EQ(vrx_add(vrx, msg), VRX_ERR_ENTRY_ALREADY_EXISTS);
	EXPECT_EQ(mem.calls, (std::vector<std::string>{"start", "add", "del"}));

	// Element flags above the low four bits are refused before the module.
	mem.calls.clear();
	struct vrx_message *bad = entry(mem_ctx, vrx, "cn=b,dc=x", {{"cn", "b"}});
	// 0x10 is the lowest bit above the four that are allowed. No "add" in the log shows that the
	// refusal came before the module. 0xF, with the four low bits set, passes.
	bad->elements[0].flags = 0x10;
	EXPECT_EQ(vrx_add(vrx, bad), VRX_ERR_UNSUPPORTED_CRITICAL_EXTENSION);
	EXPECT_EQ(mem.calls, (std::vector<std::string>{"start", "del"}));
	bad->elements[0].flags = 0xF;
	mem.calls.clear();
	EXPECT_EQ(vrx_modify(vrx, bad), VRX_SUCCESS);

	// Nested: only the outermost reaches the backend.
	mem.calls.clear();
	EXPECT_EQ(vrx_transaction_start(vrx), VRX_SUCCESS);
	// The depth goes 1, 2, 1, 0. The inner start and commit change the count and nothing else, and
	// the cancel at depth 1 is the one that reaches the backend.
	EXPECT_EQ(vrx_transaction_start(vrx), VRX_SUCCESS);
	EXPECT_EQ(vrx_transaction_commit(vrx), VRX_SUCCESS);
	EXPECT_EQ(vrx_transaction_cancel(vrx), VRX_SUCCESS);
	EXPECT_EQ(mem.calls, (std::vector<std::string>{"start", "del"}));

	// Commit without a transaction: prepare runs, then the count is reset.
	mem.calls.clear();
	debug_lines.clear();
	EXPECT_EQ(vrx_transaction_commit(vrx), VRX_ERR_OPERATIONS_ERROR);
	EXPECT_EQ(mem.calls, (std::vector<std::string>{"prepare"}));
	EXPECT_TRUE(logged("commit called but no vrx transactions are active!"));
	debug_lines.clear();
	// With no transaction open this form succeeds and logs nothing, so it can be called when the
	// state is unknown.
	EXPECT_EQ(vrx_transaction_cancel_noerr(vrx), VRX_SUCCESS);
	EXPECT_TRUE(debug_lines.empty());
	// Shows that the failed commit left the count at zero: a count below or above it would make
	// this start or the cancel after it misbehave.
	EXPECT_EQ(vrx_transaction_start(vrx), VRX_SUCCESS);
	EXPECT_EQ(vrx_transaction_cancel(vrx), VRX_SUCCESS);
}

// A count beside a NULL array (values or elements) is refused with a
// status by every call that would walk it for a module or a writer.
TEST_F(VrxStack, ArraysWithoutEntriesBehindTheirCountAreRefused)
{
	ASSERT_EQ(vrx_connect(vrx, "mem:x", 0, nullptr), VRX_SUCCESS);
	// Each entry breaks a good message by nulling one array and leaving its count at 1, so code
	// that trusts the count would follow a null pointer.
	struct {
		const char *what;
		void (*spoil)(struct vrx_message *);
	} shapes[] = {
	        {"values", [](struct vrx_message *m) { m->elements[0].values = nullptr; }},
	        {"elements", [](struct vrx_message *m) { m->elements = nullptr; }},
	};
	for (const auto &c : shapes) {
		SCOPED_TRACE(c.what);
		struct vrx_message *msg = entry(mem_ctx, vrx, "cn=n,dc=x", {{"cn", "n"}});
		c.spoil(msg);
		mem.calls.clear();
		EXPECT_EQ(vrx_add(vrx, msg), VRX_ERR_OPERATIONS_ERROR);
		EXPECT_EQ(vrx_modify(vrx, msg), VRX_ERR_OPERATIONS_ERROR);
		EXPECT_EQ(vrx_msg_sanity_check(vrx, msg), VRX_ERR_OPERATIONS_ERROR);
		// The refusal may come before or after a transaction is opened, but "add" or "modify" in
		// the log would mean that the broken message reached the backend.
		EXPECT_TRUE(mem.calls.empty() || mem.calls == (std::vector<std::string>{"start", "del"}));
		struct vrx_request *req = nullptr;
		// Building the request does not look into the message, so this must succeed; the check
		// belongs to vrx_request, which a caller can reach without vrx_add.
		ASSERT_EQ(vrx_build_add_req(&req, vrx, mem_ctx, msg, nullptr, nullptr, vrx_op_default_callback, nullptr),
		          VRX_SUCCESS);
		EXPECT_EQ(vrx_request(vrx, req), VRX_ERR_OPERATIONS_ERROR);
		struct vrx_val packed = {};
		// From here on each call reports failure in its own form: -1, a null string, and 0 for no
		// match.
		EXPECT_EQ(vrx_pack_data(vrx, msg, &packed), -1);
		struct vrx_ldif ldif = {VRX_CHANGETYPE_ADD, msg};
		EXPECT_EQ(vrx_ldif_write_string(vrx, mem_ctx, &ldif), nullptr);
		EXPECT_EQ(vrx_match_msg_objectclass(msg, "top"), 0);
	}
}

TEST_F(VrxStack, SearchAndReferrals)
{
	put("cn=a,dc=x", {{"cn", "a"}});
	ASSERT_EQ(vrx_connect(vrx, "mem:x", 0, nullptr), VRX_SUCCESS);
	struct vrx_result *res = nullptr;
	// Written in another case than the stored DN; the backend's casefolded key makes them meet.
	struct vrx_dn *base = vrx_dn_new(mem_ctx, vrx, "CN=a,DC=x");
	ASSERT_EQ(vrx_search(vrx, mem_ctx, &res, base, VRX_SCOPE_BASE, nullptr, "(cn=%s)", "a"), VRX_SUCCESS);
	ASSERT_EQ(res->count, 1u);
	EXPECT_STREQ(vrx_msg_find_attr_as_string(res->msgs[0], "cn", nullptr), "a");
	// The array has a null after its last message, so it can be walked without the count.
	EXPECT_EQ(res->msgs[1], nullptr);

	// Making a DN from bad text still gives an object. The fault in "=x", a component with no
	// name, comes out when the search checks its base.
	struct vrx_dn *bad = vrx_dn_new(mem_ctx, vrx, "cn=a,=x");
	EXPECT_EQ(vrx_search(vrx, mem_ctx, &res, bad, VRX_SCOPE_BASE, nullptr, nullptr), VRX_ERR_INVALID_DN_SYNTAX);
	// res still held the result of the first search. A failed search must set it to null, so that
	// a caller does not read the old answer as the new one.
	EXPECT_EQ(res, nullptr);
	EXPECT_STREQ(vrx_errstring(vrx), "vrx_search: invalid basedn 'cn=a,=x'");

	struct vrx_dn *none = vrx_dn_new(mem_ctx, vrx, "cn=none");
	EXPECT_EQ(vrx_search(vrx, mem_ctx, &res, none, VRX_SCOPE_BASE, nullptr, nullptr), VRX_ERR_NO_SUCH_OBJECT);
	// A null handle gives an error at once instead of being followed.
	EXPECT_EQ(vrx_wait(nullptr, VRX_WAIT_ALL), VRX_ERR_UNAVAILABLE);

	// A modify answered by a referral succeeds with the referral kept.
	mem.modify_referral = true;
	// Zeroed, so refs starts as null and the callback can append the first referral to it.
	auto *result = hpool_zero(mem_ctx, struct vrx_result);
	struct vrx_request *req = nullptr;
	struct vrx_message *msg = entry(mem_ctx, vrx, "cn=a,dc=x", {{"cn", "b"}});
	ASSERT_EQ(vrx_build_mod_req(&req, vrx, mem_ctx, msg, nullptr, result, vrx_modify_default_callback, nullptr),
	          VRX_SUCCESS);
	ASSERT_EQ(vrx_request(vrx, req), VRX_SUCCESS);
	EXPECT_EQ(vrx_wait(req->handle, VRX_WAIT_ALL), VRX_SUCCESS);
	ASSERT_NE(result->refs, nullptr);
	EXPECT_STREQ(result->refs[0], "ldap://elsewhere/");
	EXPECT_EQ(result->refs[1], nullptr);
}

TEST_F(VrxStack, TracingSkipsNestedReplies)
{
	ASSERT_EQ(vrx_connect(vrx, "mem:x", 0, nullptr), VRX_SUCCESS);
	put("cn=a", {{"cn", "a"}, {"unicodePwd", "secretvalue"}});
	// Static because the context is given the pointer to this list and goes on using it in the
	// traces below.
	static const char *secrets[] = {"unicodePwd", nullptr};
	vrx_set_opaque(vrx, "VRX_SECRET_ATTRIBUTE_LIST", secrets);
	vrx_set_flags(vrx, VRX_FLG_ENABLE_TRACING);
	auto *res = hpool_zero(mem_ctx, struct vrx_result);
	struct vrx_request *parent = nullptr, *child = nullptr;
	struct vrx_dn *dn = vrx_dn_new(mem_ctx, vrx, "cn=a");
	ASSERT_EQ(vrx_build_search_req(&parent, vrx, mem_ctx, dn, VRX_SCOPE_BASE, "(cn=*)", nullptr, nullptr, res,
	                               vrx_search_default_callback, nullptr),
	          VRX_SUCCESS);
	// Both marks are set before the child is built, since the child takes them from its parent at
	// that moment.
	vrx_req_mark_untrusted(parent);
	vrx_req_set_custom_flags(parent, 7);
	ASSERT_EQ(vrx_build_search_req(&child, vrx, mem_ctx, dn, VRX_SCOPE_BASE, "(cn=*)", nullptr, nullptr, res,
	                               vrx_search_default_callback, parent),
	          VRX_SUCCESS);
	EXPECT_TRUE(vrx_req_is_untrusted(child));
	EXPECT_EQ(vrx_req_get_custom_flags(child), 7u);
	debug_lines.clear();
	ASSERT_EQ(vrx_request(vrx, child), VRX_SUCCESS);
	bool saw_request = false;
	for (const auto &l : debug_lines) {
		// The child has a parent, so its replies are not traced, though its request is. Tracing
		// both levels would print the same entry again.
		EXPECT_EQ(l.text.find("vrx_trace_response"), std::string::npos);
		EXPECT_EQ(l.text.find("secretvalue"), std::string::npos);
		// rfind with position 0 can match just at the start, which makes this a test for a prefix.
		saw_request |= l.text.rfind("vrx_trace_request: SEARCH\n dn: cn=a\n scope: base\n", 0) == 0;
	}
	EXPECT_TRUE(saw_request);
	debug_lines.clear();
	ASSERT_EQ(vrx_request(vrx, parent), VRX_SUCCESS);
	bool saw_entry = false;
	for (const auto &l : debug_lines) {
		EXPECT_EQ(l.text.find("secretvalue"), std::string::npos);
		// The parent has no request above it, so its entry is traced. The secret attribute must
		// still be named there, with its value replaced.
		saw_entry |= l.text.rfind("vrx_trace_response: ENTRY\n", 0) == 0 &&
		             l.text.find("# unicodePwd::: REDACTED SECRET ATTRIBUTE\n") != std::string::npos;
	}
	EXPECT_TRUE(saw_entry);
	vrx_req_set_location(child, "inner");
	vrx_req_set_location(parent, "outer");
	// The chain runs from the given request outwards: the child is req[0] with "inner", its parent
	// req[1] with "outer".
	char *chain = vrx_module_call_chain(child, mem_ctx);
	ASSERT_NE(chain, nullptr);
	EXPECT_NE(strstr(chain, "req[0] "), nullptr);
	EXPECT_NE(strstr(chain, "  : inner\nreq[1] "), nullptr);
	EXPECT_NE(strstr(chain, "  : outer\n"), nullptr);
}

TEST_F(VrxStack, Controls)
{
	struct vrx_request *req = nullptr;
	ASSERT_EQ(vrx_build_del_req(&req, vrx, mem_ctx, nullptr, nullptr, nullptr, vrx_op_default_callback, nullptr),
	          VRX_SUCCESS);
	// Only the addresses matter, as marks for which data pointer a control carries.
	int d1 = 0, d2 = 0;
	ASSERT_EQ(vrx_request_add_control(req, "1.2.3", false, &d1), VRX_SUCCESS);
	ASSERT_EQ(vrx_request_add_control(req, "1.2.4", true, nullptr), VRX_SUCCESS);
	// An OID can be on a request once. The add is refused even though its flag and data differ,
	// and replace is the call that changes both.
	EXPECT_EQ(vrx_request_add_control(req, "1.2.3", true, &d2), VRX_ERR_ATTRIBUTE_OR_VALUE_EXISTS);
	EXPECT_EQ(vrx_request_replace_control(req, "1.2.3", true, &d2), VRX_SUCCESS);
	struct vrx_control *c = vrx_request_get_control(req, "1.2.3");
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->critical, 1);
	EXPECT_EQ(c->data, &d2);
	EXPECT_EQ(vrx_request_get_control(req, "9.9"), nullptr);
	EXPECT_EQ(vrx_check_critical_controls(req->controls), 1);

	struct vrx_control **saved = nullptr;
	struct vrx_control *second = req->controls[1];
	// The request gets a new array without c, and the old array, still complete, is handed out
	// through saved. That is what allows the full set to be put back later.
	ASSERT_TRUE(vrx_save_controls(c, req, &saved));
	EXPECT_EQ(saved[0], c);
	ASSERT_EQ(req->controls[0], second);
	EXPECT_EQ(req->controls[1], nullptr);
	// Only the excluded one: save keeps a lone terminator, except gives NULL.
	ASSERT_TRUE(vrx_save_controls(second, req, nullptr));
	ASSERT_NE(req->controls, nullptr);
	EXPECT_EQ(req->controls[0], nullptr);
	// saved + 1 is the tail of the old array and holds just second, so taking it out leaves
	// nothing.
	EXPECT_EQ(vrx_controls_except_specified(saved + 1, mem_ctx, second), nullptr);
	struct vrx_control **kept = vrx_controls_except_specified(saved, mem_ctx, second);
	ASSERT_NE(kept, nullptr);
	EXPECT_EQ(kept[0], c);
	EXPECT_EQ(kept[1], nullptr);
	// The control is moved, not copied: kept now owns it, so freeing kept frees c as well, and the
	// older arrays that still point to it must not be used after that.
	EXPECT_EQ(hpool_parent(c), kept);

	// Replies keep a control list of their own, with the same rule against a second control of one
	// OID.
	auto *reply = hpool_zero(mem_ctx, struct vrx_reply);
	ASSERT_EQ(vrx_reply_add_control(reply, "1.1", false, nullptr), VRX_SUCCESS);
	ASSERT_EQ(vrx_reply_add_control(reply, "1.2", false, nullptr), VRX_SUCCESS);
	EXPECT_NE(vrx_reply_get_control(reply, "1.2"), nullptr);
	EXPECT_EQ(vrx_reply_add_control(reply, "1.1", false, nullptr), VRX_ERR_ATTRIBUTE_OR_VALUE_EXISTS);
}

TEST_F(VrxStack, BuildersUnderAllocationFailure)
{
	// The callback is run with allocations made to fail and says by its result whether the work
	// was finished. What it builds hangs off the ctx it is given, not off the fixture's pool.
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		const char **l = vrx_modules_list_from_string(vrx, ctx, "x, y,z");
		return l != nullptr;
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct vrx_request *req = nullptr;
		if (vrx_build_search_req(&req, vrx, ctx, nullptr, VRX_SCOPE_SUBTREE, "(&(a=1)(b=*))", nullptr, nullptr,
		                         nullptr, vrx_op_default_callback, nullptr) != VRX_SUCCESS) {
			// A failed build must leave the output pointer null, so that the caller has nothing
			// half made to free.
			EXPECT_EQ(req, nullptr);
			return false;
		}
		// Adding a control can fail after the request was built. The request is then still whole
		// and has to be freed here.
		if (vrx_request_add_control(req, "1.2", true, nullptr) != VRX_SUCCESS)
			return hpool_free(req), false;
		return true;
	});
}

// ---- module files ----

class VrxModuleFiles : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl_buf = korvi::test::tmp_template("vrxmod");
		// mkdtemp writes the final name into the template, so it needs a writable buffer. The name
		// is copied into dir before that buffer goes out of scope.
		char *tmpl = tmpl_buf.data();
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		log = dir + "/log";
		// The module files are separate libraries and see nothing of this fixture, so the path of
		// the log goes to their initialisers through the environment.
		setenv("VRX_TEST_MODULE_LOG", log.c_str(), 1);
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
		unsetenv("VRX_TEST_MODULE_LOG");
		unsetenv("VRX_MODULES_PATH");
	}
	void copy(const char *from, const std::string &to, mode_t mode = 0755)
	{
		std::ifstream in(from, std::ios::binary);
		std::ofstream out(to, std::ios::binary);
		out << in.rdbuf();
		// Closed before the mode is set and the file is loaded, so that its last bytes are written
		// out.
		out.close();
		// The chmod gives exactly this mode whatever the umask is, which matters because the
		// loader judges files by their write bits.
		ASSERT_EQ(chmod(to.c_str(), mode), 0);
	}
	std::string read_log()
	{
		// If no initialiser has run, there is no log file and the result is the empty string.
		std::ifstream in(log);
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}
	std::string dir, log;
};

TEST_F(VrxModuleFiles, DirectoryOrderDuplicatesAndPermissions)
{
	std::string mods = dir + "/mods";
	ASSERT_EQ(mkdir(mods.c_str(), 0755), 0);
	// The numbers in the file names set the order: b comes before a, which an order by module name
	// would turn round.
	copy(VRX_TESTMOD_b, mods + "/10-b.so");
	copy(VRX_TESTMOD_a, mods + "/20-a.so");
	copy(VRX_TESTMOD_exists, mods + "/30-exists.so");
	ASSERT_EQ(symlink((mods + "/20-a.so").c_str(), (dir + "/link.so").c_str()), 0);
	// The directory, then the same file through another name: loaded once.
	std::string path = mods + ":" + dir + "/link.so";
	ASSERT_EQ(vrx_modules_load(path.c_str(), "1.1.26"), VRX_SUCCESS);
	// The log has "a" once, although the path reaches its file twice, first in the directory and
	// then through the link. It also shows that each initialiser got the version string that was
	// passed in.
	EXPECT_EQ(read_log(), "b 1.1.26\na 1.1.26\nexists 1.1.26\n");

	// vrx_init reads the variable; a missing element fails it.
	void *mem_ctx = hpool_new(nullptr);
	setenv("VRX_MODULES_PATH", (dir + "/missing").c_str(), 1);
	// No debug hook can be set before vrx_init returns, so its complaints go to stderr and are
	// caught there.
	testing::internal::CaptureStderr();
	EXPECT_EQ(vrx_init(mem_ctx, nullptr), nullptr);
	testing::internal::GetCapturedStderr();

	// A module file others may write is refused, and so is its directory.
	std::string open_dir = dir + "/open";
	ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
	// 0775 adds the write bit for the group, and the directory itself is kept at 0755, so the
	// refusal must come from the file.
	copy(VRX_TESTMOD_a, open_dir + "/a.so", 0775);
	setenv("VRX_MODULES_PATH", open_dir.c_str(), 1);
	testing::internal::CaptureStderr();
	EXPECT_EQ(vrx_init(mem_ctx, nullptr), nullptr);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("refusing module"), std::string::npos);
	std::string wdir = dir + "/wdir";
	ASSERT_EQ(mkdir(wdir.c_str(), 0755), 0);
	// mkdir applies the umask to its mode, so the bits for others have to be added afterwards. The
	// directory is empty, so its own mode alone must cause the refusal.
	ASSERT_EQ(chmod(wdir.c_str(), 0777), 0);
	testing::internal::CaptureStderr();
	EXPECT_EQ(vrx_modules_load(wdir.c_str(), "1.1.26"), VRX_ERR_UNAVAILABLE);
	testing::internal::GetCapturedStderr();
	// The log is the same as after the first load, so no initialiser ran from a refused file.
	EXPECT_EQ(read_log(), "b 1.1.26\na 1.1.26\nexists 1.1.26\n");
	hpool_free(mem_ctx);
}

} // namespace
