// The product's database contexts: the connection cache, names in the
// private directory, the fork hook and the transitive membership rule,
// over an in-memory backend registered by the test under "kvf".
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/param.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>
#include <korvi/vrx_wrap.h>

#include "common/alloc_fail.h"
#include "vrx/vrx_private.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Keyed by casefolded DN text. The messages belong to the entries_mem pool and the map merely
// borrows them, so it has to be emptied whenever that pool goes away.
std::map<std::string, struct vrx_message *> entries;
std::vector<std::pair<std::string, unsigned>> connects; // URL and flags each backend was given
void *entries_mem;
// Context that put parses DNs against. SetUp does not set it, so a test must assign it before its
// first put.
struct vrx_context *entries_vrx;

// Looks at the search base alone and ignores scope and filter: the reply is one entry or
// VRX_ERR_NO_SUCH_OBJECT. The entry sent is a copy allocated on the request, so the stored message
// stays with the map.
int mem_search(struct vrx_module *, struct vrx_request *req)
{
	const char *fold = vrx_dn_get_casefold(req->op.search.base);
	if (fold == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	// find, not operator[], so that a miss does not leave a null message behind in the map.
	auto it = entries.find(fold);
	if (it == entries.end())
		return vrx_module_done(req, nullptr, nullptr, VRX_ERR_NO_SUCH_OBJECT);
	int ret = vrx_module_send_entry(req, vrx_msg_copy(req, it->second), nullptr);
	return ret != VRX_SUCCESS ? ret : vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

// Keeps no state and cannot fail, so a commit that returns an error got it from the layer above
// the backend. The fork test relies on this.
int mem_trans(struct vrx_module *)
{
	return VRX_SUCCESS;
}

const struct vrx_module_ops mem_ops = {.name = "wrapmem",
                                       .search = mem_search,
                                       .start_transaction = mem_trans,
                                       .prepare_commit = mem_trans,
                                       .end_transaction = mem_trans,
                                       .del_transaction = mem_trans};

// Logs the URL and flags as they reach the backend. The length of connects is therefore the number
// of real opens, and a cache hit shows as a length that did not grow.
int mem_connect(struct vrx_context *vrx, const char *url, unsigned int flags, const char *[],
                struct vrx_module **module)
{
	connects.emplace_back(url, flags);
	*module = vrx_module_new(vrx, vrx, "wrapmem", &mem_ops);
	return *module != nullptr ? VRX_SUCCESS : VRX_ERR_OPERATIONS_ERROR;
}

// Stores one entry with a single attribute. A second put of the same DN replaces the map's
// pointer, while the older message stays in the pool until the pool is freed.
void put(const std::string &dn, const char *attr, const std::vector<std::string> &values)
{
	struct vrx_message *m = vrx_msg_new(entries_mem);
	m->dn = vrx_dn_new(m, entries_vrx, dn.c_str());
	vrx_msg_add_empty(m, attr, 0, nullptr);
	// The text is duplicated onto the message because the strings in values die with the caller's
	// vector.
	for (const auto &v : values)
		vrx_msg_add_string(m, attr, hpool_strdup(m, v.c_str()));
	// Casefolding turns "cn=A" into "CN=A", so lookups by hand must use the upper-case spelling.
	entries[vrx_dn_get_casefold(m->dn)] = m;
}

// ---- a fake schema: "member" linked, "description" not ----

const void *fake_schema(struct vrx_context *)
{
	// The address serves as a non-null schema handle; fake_attribute and fake_dn_parse never look
	// at what it points to.
	static int schema;
	return &schema;
}

// Returns false for an unknown name and leaves link_id untouched then. A known attribute counts as
// linked when its link_id is not zero.
bool fake_attribute(const void *, const char *name, int32_t *link_id, const char **syntax)
{
	*syntax = "1.3.6.1.4.1.1466.115.121.1.12";
	if (strcasecmp(name, "member") == 0) {
		*link_id = 2;
		return true;
	}
	if (strcasecmp(name, "description") == 0) {
		*link_id = 0;
		return true;
	}
	return false;
}

struct vrx_dn *fake_dn_parse(void *mem_ctx, struct vrx_context *vrx, const struct vrx_val *v, const char *)
{
	struct vrx_dn *dn = vrx_dn_from_vrx_val(mem_ctx, vrx, v);
	// Getting an object back does not prove that the text was a well-formed DN, hence the separate
	// validation. A rejected DN is freed here instead of lingering on mem_ctx.
	if (dn == nullptr || !vrx_dn_validate(dn)) {
		hpool_free(dn);
		return nullptr;
	}
	return dn;
}

const korvi::vrx_hooks::schema_ops fake_ops = {fake_schema, fake_attribute, fake_dn_parse};

// The hook takes a function that returns the table, not the table itself. TearDown installs null
// to undo it.
const korvi::vrx_hooks::schema_ops *get_fake_ops()
{
	return &fake_ops;
}

// Gives each test a new pool and configuration and empties the file's global containers, so that
// connection counts start at zero.
class VrxWrap : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Registration lasts for the process while SetUp runs per test. The flag is set after the
		// assertion, so a failed registration is tried again by the next test.
		static bool registered = false;
		if (!registered) {
			ASSERT_EQ(vrx_register_backend("kvf", mem_connect, true), VRX_SUCCESS);
			registered = true;
		}
		// Drops a value inherited from the shell, so that results do not depend on who runs the
		// test.
		unsetenv("VRX_MODULES_PATH");
		mem = hpool_new(nullptr);
		entries_mem = mem;
		entries.clear();
		connects.clear();
		lp = loadparm_init(mem);
		ASSERT_NE(lp, nullptr);
		ASSERT_TRUE(lpcfg_do_global_parameter(lp, "private dir", "/srv/priv"));
	}
	void TearDown() override
	{
		// The hook is global: a fake schema left installed would reach later tests, and
		// TransitiveMembership starts by expecting an error without one.
		korvi::vrx_hooks::schema.install(nullptr);
		entries.clear();
		hpool_free(mem);
	}
	void *mem = nullptr;
	struct loadparm_context *lp = nullptr;
};

TEST_F(VrxWrap, CacheSharesOneContextPerKey)
{
	// Empty pool chunks are enough, since this test compares nothing but their addresses.
	auto *session = (struct auth_session_info *)hpool_new(mem);
	auto *creds = (struct cli_credentials *)hpool_new(mem);
	void *a = hpool_new(mem), *b = hpool_new(mem);
	const char *url = "kvf:///srv/db/cache.vrx";
	struct vrx_context *first = vrx_wrap_connect(a, nullptr, lp, url, session, creds, 0);
	ASSERT_NE(first, nullptr);
	// Another owner with an equal key gets the same pointer, and the count below stays at 1
	// because nothing was opened.
	EXPECT_EQ(vrx_wrap_connect(b, nullptr, lp, url, session, creds, 0), first);
	EXPECT_EQ(connects.size(), 1u);
	EXPECT_EQ(vrx_get_create_perms(first), 0600u);
	EXPECT_EQ(vrx_get_opaque(first, "sessionInfo"), session);
	EXPECT_EQ(vrx_get_opaque(first, "credentials"), creds);
	EXPECT_STREQ((const char *)vrx_get_opaque(first, "wrap_url"), url);

	// a change of any one part of the key opens another context
	void *c = hpool_new(mem);
	EXPECT_NE(vrx_wrap_connect(c, nullptr, lp, url, session, creds, VRX_FLG_SHOW_BINARY), first);
	EXPECT_NE(vrx_wrap_connect(c, nullptr, lp, url, session, nullptr, 0), first);
	EXPECT_NE(vrx_wrap_connect(c, nullptr, lp, url, nullptr, creds, 0), first);
	// One open for first plus one for each of the three changed keys: flags, credentials, session.
	EXPECT_EQ(connects.size(), 4u);
	hpool_free(c);

	// the context and its entry live until the last owner lets go
	hpool_free(a);
	// Owner b still holds the context. The lookup takes no owner and is used to see whether the
	// entry exists without opening anything.
	EXPECT_EQ(vrx_wrap_find(url, nullptr, lp, session, creds, 0), first);
	hpool_free(b);
	EXPECT_EQ(vrx_wrap_find(url, nullptr, lp, session, creds, 0), nullptr);
	void *d = hpool_new(mem);
	EXPECT_NE(vrx_wrap_connect(d, nullptr, lp, url, session, creds, 0), nullptr);
	// The count moves from 4 to 5, so the context was opened afresh and not taken from a stale
	// entry.
	EXPECT_EQ(connects.size(), 5u);
	hpool_free(d);
}

// A context outlives the configuration, session and credentials its caller
// gave and then freed: modules read them from it later.
TEST_F(VrxWrap, ContextKeepsWhatItWasGiven)
{
	// A root pool of its own, so that it can be freed while mem and the contexts live on.
	void *owner = hpool_new(nullptr);
	struct loadparm_context *own = loadparm_init(owner);
	ASSERT_TRUE(lpcfg_set_cmdline(own, "workgroup", "HELD"));
	// The chunks carry names so that the loop below can recognise them after owner is gone.
	auto *session = (struct auth_session_info *)hpool_named_const(owner, 1, "session");
	auto *creds = (struct cli_credentials *)hpool_named_const(owner, 1, "creds");
	struct vrx_context *direct = korvi_vrx_init(mem, nullptr, own, session, creds);
	ASSERT_NE(direct, nullptr);
	void *cached_owner = hpool_new(mem);
	struct vrx_context *cached =
	        vrx_wrap_connect(cached_owner, nullptr, own, "kvf:///srv/db/held.vrx", session, creds, 0);
	ASSERT_NE(cached, nullptr);
	// From here on the contexts' own hold is all that keeps the configuration, session and
	// credentials alive.
	hpool_free(owner);
	for (struct vrx_context *vrx : {direct, cached}) {
		auto *lp_held = (struct loadparm_context *)vrx_get_opaque(vrx, "loadparm");
		// Pointer equality: the context must hold the very object it was given, not a copy.
		ASSERT_EQ(lp_held, own);
		EXPECT_STREQ(lpcfg_workgroup(lp_held), "HELD");
		ASSERT_TRUE(lpcfg_set_cmdline(lp_held, "netbios name", "LATER"));
		EXPECT_STREQ(hpool_get_name(vrx_get_opaque(vrx, "sessionInfo")), "session");
		EXPECT_STREQ(hpool_get_name(vrx_get_opaque(vrx, "credentials")), "creds");
	}
	// The key is built from the same pointers as before. The objects are still held, so their
	// addresses cannot have been reused for something else.
	EXPECT_EQ(vrx_wrap_find("kvf:///srv/db/held.vrx", nullptr, own, session, creds, 0), cached);
	hpool_free(cached_owner);
	hpool_free(direct);
}

TEST_F(VrxWrap, NamesResolveInThePrivateDirectory)
{
	// The calls below pass flags 0, so the VRX_FLG_NOSYNC that the backend sees has to come from
	// this option.
	ASSERT_TRUE(lpcfg_set_cmdline(lp, "vrx:nosync", "yes"));
	struct {
		const char *name, *opened;
	} cases[] = {
	        {"sam.vrx", "/srv/priv/sam.vrx"},
	        {"/path/x.vrx", "/path/x.vrx"},
	        {"kvf:///path/x.vrx", "kvf:///path/x.vrx"},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		// Makes connects[0] the open of this case and not of the one before.
		connects.clear();
		void *owner = hpool_new(mem);
		struct vrx_context *vrx = vrx_wrap_connect(owner, nullptr, lp, k.name, nullptr, nullptr, 0);
		ASSERT_NE(vrx, nullptr);
		ASSERT_EQ(connects.size(), 1u);
		EXPECT_EQ(connects[0].first, k.opened);
		EXPECT_NE(connects[0].second & VRX_FLG_NOSYNC, 0u);
		// the key keeps the flags as given
		EXPECT_EQ(vrx_wrap_find(k.name, nullptr, lp, nullptr, nullptr, 0), vrx);
		hpool_free(owner);
	}
	struct vrx_context *vrx = korvi_vrx_init(mem, nullptr, lp, nullptr, nullptr);
	// The relative path is built from the directory of the opened URL: "/var/lib/priv/sam.vrx"
	// with "x.kvf" gives "/var/lib/priv/x.kvf", and the configured private directory plays no
	// part.
	ASSERT_EQ(korvi_vrx_connect(vrx, lp, "kvf:///var/lib/priv/sam.vrx", 0), VRX_SUCCESS);
	EXPECT_STREQ(vrx_relative_path(vrx, mem, "x.kvf"), "/var/lib/priv/x.kvf");
	EXPECT_EQ(vrx_relative_path(vrx, mem, nullptr), nullptr);
	struct vrx_context *plain = vrx_init(mem, nullptr);
	// Connecting without the wrapper leaves the name as "sam.vrx". It has no directory part, which
	// yields "./x.kvf"; a context that was never connected yields null.
	ASSERT_EQ(vrx_connect(plain, "sam.vrx", 0, nullptr), VRX_SUCCESS);
	EXPECT_STREQ(vrx_relative_path(plain, mem, "x.kvf"), "./x.kvf");
	EXPECT_EQ(vrx_relative_path(vrx_init(mem, nullptr), mem, "x.kvf"), nullptr);
}

TEST_F(VrxWrap, ForkHookCancelsTheChildsTransactions)
{
	struct vrx_context *vrx = vrx_wrap_connect(mem, nullptr, lp, "kvf:///srv/db/fork.vrx", nullptr, nullptr, 0);
	ASSERT_NE(vrx, nullptr);
	ASSERT_EQ(vrx_transaction_start(vrx), VRX_SUCCESS);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	// The child reports through its exit status alone. _exit skips the exit handlers and the
	// buffered output it inherited, which would otherwise run or print twice.
	if (pid == 0) {
		vrx_wrap_fork_hook();
		// the child's copy of the transaction is gone: a commit has none
		_exit(vrx_transaction_commit(vrx) != VRX_SUCCESS ? 0 : 1);
	}
	int status = 0;
	// Waiting first means the child's cancel is over before the parent commits, so the last check
	// would notice if it had disturbed the parent.
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_EQ(vrx_transaction_commit(vrx), VRX_SUCCESS); // the parent's is untouched
}

TEST_F(VrxWrap, TransitiveMembership)
{
	struct vrx_context *vrx = korvi_vrx_init(mem, nullptr, lp, nullptr, nullptr);
	ASSERT_NE(vrx, nullptr);
	ASSERT_EQ(korvi_vrx_connect(vrx, lp, "kvf:///srv/db/trans.vrx", 0), VRX_SUCCESS);
	// korvi_vrx_init registered the rule already.
	ASSERT_EQ(vrx_register_korvi_matching_rules(vrx), VRX_ERR_ENTRY_ALREADY_EXISTS);
	entries_vrx = vrx;
	// a cycle A -> B -> C -> A, with D below B holding the user
	put("cn=A", "member", {"cn=B"});
	put("cn=B", "member", {"cn=C", "cn=D"});
	put("cn=C", "member", {"cn=A"});
	put("cn=D", "member", {"cn=U"});
	put("cn=U", "description", {"cn=A"});
	// The entry must be spelled as put stored it, as in "CN=A": operator[] would insert a null
	// message for an unknown key.
	auto eval = [&](const char *entry, const char *filter, bool *matched) {
		struct vrx_parse_tree *tree = vrx_parse_tree(mem, filter);
		return vrx_match_msg_error(vrx, entries[entry], tree, nullptr, VRX_SCOPE_SUBTREE, matched);
	};
	bool matched = true;
	EXPECT_EQ(eval("CN=A", "(member:1.2.840.113556.1.4.1941:=cn=U)", &matched), VRX_ERR_OPERATIONS_ERROR)
	        << "without schema";
	korvi::vrx_hooks::schema.install(get_fake_ops);
	// From A the walk goes to B, then to C and D, and D holds U, a match. C reaches D through A
	// and B. D leads only to U, which has no member, so A is not found from there.
	struct {
		const char *entry, *filter;
		int code;
		bool matched;
	} cases[] = {
	        {"CN=A", "(member:1.2.840.113556.1.4.1941:=cn=U)", VRX_SUCCESS, true},
	        {"CN=C", "(member:1.2.840.113556.1.4.1941:=cn=D)", VRX_SUCCESS, true},
	        {"CN=A", "(member:1.2.840.113556.1.4.1941:=cn=nobody)", VRX_SUCCESS, false}, // the cycle ends
	        {"CN=D", "(member:1.2.840.113556.1.4.1941:=cn=A)", VRX_SUCCESS, false},
	        {"CN=U", "(description:1.2.840.113556.1.4.1941:=cn=A)", VRX_SUCCESS, false}, // not linked
	        {"CN=A", "(unknown:1.2.840.113556.1.4.1941:=cn=U)", VRX_ERR_NO_SUCH_ATTRIBUTE, false},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(std::string(k.entry) + " " + k.filter);
		// Preset to the opposite of the expected answer, so that a rule which never writes its
		// result fails the check.
		matched = !k.matched;
		EXPECT_EQ(eval(k.entry, k.filter, &matched), k.code);
		if (k.code == VRX_SUCCESS) {
			EXPECT_EQ(matched, k.matched);
		}
	}
	// a chain far deeper than any call stack
	constexpr int kDepth = 100000;
	// g0 names g1 and so on up to g99999, which names U. The match sits at the very end, so a walk
	// that gives up early returns false.
	for (int i = 0; i < kDepth; i++)
		put("cn=g" + std::to_string(i), "member", {i + 1 < kDepth ? "cn=g" + std::to_string(i + 1) : "cn=U"});
	matched = false;
	EXPECT_EQ(eval("CN=G0", "(member:1.2.840.113556.1.4.1941:=cn=U)", &matched), VRX_SUCCESS);
	EXPECT_TRUE(matched);
}

TEST_F(VrxWrap, InitUnderAllocationFailures)
{
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true; // the module directory is optional
	size_t runs = korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) { return korvi_vrx_init(ctx, nullptr, lp, nullptr, nullptr) != nullptr; }, nullptr,
	        opts);
	// Guards against a run that passes because the injected failures never reached the call.
	EXPECT_GT(runs, 3u);
}

} // namespace
