// The mapping module's set-up and its translations of names, values, DNs
// and filter leaves, over an in-memory backend registered by the test.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_map.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- backend: entries by casefolded DN, base scope only ----

std::map<std::string, struct vrx_message *> *entries;

// Looks the base up by its casefolded DN and ignores scope, filter and attribute list. An unknown
// base is no error: the request ends successfully with no entries, which is how a missing map
// record looks to the mapping module.
int mem_search(struct vrx_module *, struct vrx_request *req)
{
	const char *fold = vrx_dn_get_casefold(req->op.search.base);
	if (fold == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	std::string key = fold;
	auto it = entries->find(key);
	if (it != entries->end()) {
		// a record that two entries answer for
		int copies = strcasecmp(key.c_str(), "@MAP=twice") == 0 ? 2 : 1;
		for (int i = 0; i < copies; i++) {
			// Each reply is a copy allocated on the request, so the stored message stays usable
			// for later searches.
			int ret = vrx_module_send_entry(req, vrx_msg_copy(req, it->second), nullptr);
			if (ret != VRX_SUCCESS)
				return ret;
		}
	}
	return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

const struct vrx_module_ops mem_ops = {.name = "mapmem", .search = mem_search};

// The URL, flags and options are not used; the module belongs to the context and is freed with it.
int mem_connect(struct vrx_context *vrx, const char *, unsigned int, const char *[], struct vrx_module **module)
{
	*module = vrx_module_new(vrx, vrx, "mapmem", &mem_ops);
	return *module != nullptr ? VRX_SUCCESS : VRX_ERR_OPERATIONS_ERROR;
}

// ---- the module below the mapping one: records what reaches it ----

std::vector<std::string> *seen;

// A null DN, or one without a text form, becomes "<null>", so tests can compare it as text;
// building a string from a null pointer would be undefined.
std::string lin(struct vrx_dn *dn)
{
	const char *t = dn != nullptr ? vrx_dn_get_linearized(dn) : nullptr;
	return t != nullptr ? t : "<null>";
}

// Writes down the operation and its DNs as text and returns success without finishing the request
// or calling its callback. Tests therefore check the return value and the recorded calls and do
// not wait for a reply. A modify is accepted but not recorded.
int below_request(struct vrx_module *, struct vrx_request *req)
{
	switch (req->operation) {
	case VRX_SEARCH:
		seen->push_back("search " + lin(req->op.search.base));
		break;
	case VRX_ADD:
		seen->push_back("add " + lin(req->op.add.message->dn));
		break;
	case VRX_DELETE:
		seen->push_back("delete " + lin(req->op.del.dn));
		break;
	case VRX_RENAME:
		seen->push_back("rename " + lin(req->op.rename.olddn) + " " + lin(req->op.rename.newdn));
		break;
	default:
		break;
	}
	return VRX_SUCCESS;
}

const struct vrx_module_ops below_ops = {.name = "below",
                                         .search = below_request,
                                         .add = below_request,
                                         .modify = below_request,
                                         .del = below_request,
                                         .rename = below_request};
// No handlers are needed because the tests call the mapping functions directly on this module.
const struct vrx_module_ops map_ops = {.name = "maptest"};

// Keeps a value without data apart from an empty one, which gives an empty string.
std::string text(const struct vrx_val &v)
{
	return v.data != nullptr ? std::string((const char *)v.data, v.length) : "<null>";
}

// Works on a duplicate because the input is const. If the duplicate has no data, the loop is
// skipped and the value without data is returned. The "code" rule uses this function for both
// directions.
struct vrx_val upper(struct vrx_module *, void *mem_ctx, const struct vrx_val *v)
{
	struct vrx_val out = vrx_val_dup(mem_ctx, v);
	for (uint32_t i = 0; out.data != nullptr && i < out.length; i++)
		out.data[i] = (uint8_t)toupper(out.data[i]);
	return out;
}

// Tests refer to these rules by position: 0 is the wildcard and 1 is givenName. The wildcard
// stands first, yet a rule for the exact name must still win over it. A null local_name ends the
// table. "raw" is a conversion with neither function set.
const struct vrx_map_attribute rules[] = {
        {.local_name = "*", .type = VRX_MAP_KEEP},
        {.local_name = "givenName", .type = VRX_MAP_RENAME, .u = {.rename = {"gn"}}},
        {.local_name = "cn", .type = VRX_MAP_RENAME, .u = {.rename = {"commonName"}}},
        {.local_name = "secret", .type = VRX_MAP_IGNORE},
        {.local_name = "code", .type = VRX_MAP_CONVERT, .u = {.convert = {"remoteCode", upper, upper}}},
        {.local_name = "raw", .type = VRX_MAP_CONVERT, .u = {.convert = {"rawRemote", nullptr, nullptr}}},
        {.local_name = nullptr},
};

// The one pair maps local "user" to remote "person"; the entry with null names ends the table.
const struct vrx_map_class classes[] = {
        {.local_name = "user", .remote_name = "person"},
        {.local_name = nullptr, .remote_name = nullptr},
};

class VrxMap : public ::testing::Test {
protected:
	void SetUp() override
	{
		// SetUp runs before each test, but the backend name is registered once for the whole
		// process.
		static bool registered = false;
		if (!registered) {
			ASSERT_EQ(vrx_register_backend("mapmem", mem_connect, false), VRX_SUCCESS);
			registered = true;
		}
		// The backend and the lower module reach their data through these globals, so they must
		// point at this fixture before anything connects or searches.
		entries = &store;
		seen = &calls;
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		ASSERT_NE(vrx, nullptr);
		// Collects debug messages one per line, each cut to 511 characters, so that tests can look
		// for the module's error texts.
		vrx_set_debug(
		        vrx,
		        [](void *p, int, const char *fmt, va_list ap) {
			        char b[512];
			        vsnprintf(b, sizeof(b), fmt, ap);
			        static_cast<std::string *>(p)->append(b).append("\n");
		        },
		        &debug);
		ASSERT_EQ(vrx_connect(vrx, "mapmem://", 0, nullptr), VRX_SUCCESS);
		// Three records for the init tests: "x" is complete, "notto" has no @TO, and "twice" is
		// answered two times by the backend.
		map_record("x", "dc=local", "dc=remote,dc=org");
		map_record("notto", "dc=local", nullptr);
		map_record("twice", "dc=local", "dc=remote,dc=org");
		module = vrx_module_new(mem, vrx, "maptest", &map_ops);
		below = vrx_module_new(mem, vrx, "below", &below_ops);
		ASSERT_NE(module, nullptr);
		// Requests the mapping module passes on arrive at the recording module.
		vrx_module_set_next(module, below);
	}
	// All objects hang off this one pool; store only holds pointers into it.
	void TearDown() override { hpool_free(mem); }
	void map_record(const char *name, const char *from, const char *to)
	{
		struct vrx_message *m = vrx_msg_new(mem);
		m->dn = vrx_dn_new_fmt(m, vrx, "@MAP=%s", name);
		vrx_msg_add_string(m, "@FROM", from);
		if (to != nullptr)
			vrx_msg_add_string(m, "@TO", to);
		// The key is the casefolded DN, the same form mem_search() looks up; any other form would
		// not be found.
		store[vrx_dn_get_casefold(m->dn)] = m;
	}
	struct vrx_dn *dn(const char *s) { return vrx_dn_new(mem, vrx, s); }
	std::string dntext(struct vrx_dn *d) { return lin(d); }
	std::map<std::string, struct vrx_message *> store;
	std::vector<std::string> calls;
	std::string debug;
	void *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	struct vrx_module *module = nullptr, *below = nullptr;
};

TEST_F(VrxMap, BasesFromTheMapRecord)
{
	// Without a map name no bases are set, and then every DN counts as local.
	ASSERT_EQ(vrx_map_init(module, rules, nullptr, nullptr, nullptr, nullptr), VRX_SUCCESS);
	EXPECT_FALSE(map_check_local_db(module));
	EXPECT_TRUE(vrx_dn_check_local(module, dn("cn=a,dc=anywhere")));

	// Init is repeated on the same module; the context is fetched again after it and shows the new
	// bases.
	ASSERT_EQ(vrx_map_init(module, rules, nullptr, nullptr, nullptr, "x"), VRX_SUCCESS);
	const struct vrx_map_context *c = map_get_context(module);
	EXPECT_EQ(dntext(c->local_base), "dc=local");
	EXPECT_EQ(dntext(c->remote_base), "dc=remote,dc=org");
	EXPECT_TRUE(map_check_local_db(module));
	// The base is compared without regard to case.
	EXPECT_TRUE(vrx_dn_check_local(module, dn("cn=a,DC=LOCAL")));
	EXPECT_FALSE(vrx_dn_check_local(module, dn("cn=a,dc=other")));

	// A record without @TO is accepted: init succeeds, the remote base stays null, and the module
	// does not count as having a local database.
	ASSERT_EQ(vrx_map_init(module, rules, nullptr, nullptr, nullptr, "notto"), VRX_SUCCESS);
	EXPECT_EQ(map_get_context(module)->remote_base, nullptr);
	EXPECT_FALSE(map_check_local_db(module));

	struct {
		const char *name, *message;
	} failing[] = {
	        {"missing", "vrx_map: No results for '@MAP=missing'!"},
	        {"twice", "vrx_map: Too many results for '@MAP=twice'!"},
	};
	// The successful init before this loop left a context on the module. A failing one must leave
	// none, so later calls cannot go on with old bases.
	for (const auto &f : failing) {
		SCOPED_TRACE(f.name);
		// Cleared so that the message found belongs to this init and not to an earlier one.
		debug.clear();
		EXPECT_EQ(vrx_map_init(module, rules, nullptr, nullptr, nullptr, f.name), VRX_ERR_CONSTRAINT_VIOLATION);
		EXPECT_NE(debug.find(f.message), std::string::npos) << debug;
		EXPECT_EQ(vrx_module_get_private(module), nullptr);
		EXPECT_EQ(map_get_context(module), nullptr);
	}
}

TEST_F(VrxMap, RulesByLocalAndRemoteName)
{
	ASSERT_EQ(vrx_map_init(module, rules, classes, nullptr, nullptr, "x"), VRX_SUCCESS);
	const struct vrx_map_context *c = map_get_context(module);
	// The caller's rules keep their positions at the front of the context's table, so index 1 is
	// still givenName.
	EXPECT_EQ(map_attr_find_remote(c, "gn"), &c->attribute_maps[1]);
	EXPECT_EQ(map_attr_find_remote(c, "mail"), &c->attribute_maps[0]); // the wildcard
	// Names are matched without regard to case.
	EXPECT_EQ(map_attr_find_local(c, "GIVENNAME"), &c->attribute_maps[1]);
	EXPECT_EQ(map_attr_find_local(c, "mail"), &c->attribute_maps[0]);
	EXPECT_EQ(map_attr_find_remote(c, "givenName"), &c->attribute_maps[0]); // a local name only
	// the built-in rules follow the caller's
	const struct vrx_map_attribute *d = map_attr_find_local(c, "dn");
	// The wildcard would also match "dn", so the type shows that the built-in conversion rule was
	// chosen over it.
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->type, (unsigned)VRX_MAP_CONVERT);
	const struct vrx_map_attribute *oc = map_attr_find_remote(c, "objectclass");
	ASSERT_NE(oc, nullptr);
	EXPECT_STREQ(oc->local_name, "objectClass");
	// An ignored attribute has no remote side, so this check refuses it.
	EXPECT_FALSE(map_attr_check_remote(c, "secret"));
	EXPECT_TRUE(map_attr_check_remote(c, "cn"));

	// Names go through both directions; "mail" has no rule of its own and keeps its name through
	// the wildcard.
	struct {
		const char *local, *remote_of_local, *remote, *local_of_remote;
	} names[] = {
	        {"givenName", "gn", "gn", "givenName"},
	        {"code", "remoteCode", "remoteCode", "code"},
	        {"mail", "mail", "mail", "mail"},
	};
	for (const auto &n : names) {
		SCOPED_TRACE(n.local);
		EXPECT_STREQ(map_attr_map_local(mem, map_attr_find_local(c, n.local), n.local), n.remote_of_local);
		EXPECT_STREQ(map_attr_map_remote(mem, map_attr_find_remote(c, n.remote), n.remote), n.local_of_remote);
	}
	// An ignored attribute gives no name at all, while a null rule in the next check leaves the
	// name as it is.
	EXPECT_EQ(map_attr_map_local(mem, map_attr_find_local(c, "secret"), "secret"), nullptr);
	EXPECT_STREQ(map_attr_map_local(mem, nullptr, "any"), "any");

	struct vrx_val v = {(uint8_t *)"ab1", 3};
	EXPECT_EQ(text(vrx_val_map_local(module, mem, map_attr_find_local(c, "code"), &v)), "AB1");
	// For a plain value, a conversion without a function passes the bytes through unchanged. In a
	// DN the same rule makes the translation fail, as the DN test shows.
	EXPECT_EQ(text(vrx_val_map_local(module, mem, map_attr_find_local(c, "raw"), &v)), "ab1");
	// Class names go through the class table without regard to case: remote "PERSON" becomes
	// "user", and local "user" becomes "person".
	struct vrx_val person = {(uint8_t *)"PERSON", 6}, user = {(uint8_t *)"user", 4};
	EXPECT_EQ(text(vrx_val_map_remote(module, mem, oc, &person)), "user");
	EXPECT_EQ(text(vrx_val_map_local(module, mem, oc, &user)), "person");
	// A value that is a DN gets its attribute names translated, cn to commonName, but stays under
	// dc=local.
	struct vrx_val dnv = {(uint8_t *)"cn=y,dc=local", 13};
	EXPECT_EQ(text(vrx_val_map_local(module, mem, d, &dnv)), "commonName=y,dc=local");
	// Text that does not parse as a DN gives a value without data.
	struct vrx_val baddn = {(uint8_t *)"cn", 2};
	EXPECT_EQ(vrx_val_map_local(module, mem, d, &baddn).data, nullptr);
}

TEST_F(VrxMap, DnsTranslatedAndMoved)
{
	ASSERT_EQ(vrx_map_init(module, rules, nullptr, nullptr, nullptr, "x"), VRX_SUCCESS);
	// Translation changes attribute names, and values where the rule converts them, but not the
	// base: code=b1 becomes remoteCode=B1, and dc=local stays.
	struct {
		const char *in, *to_remote;
	} cases[] = {
	        {"cn=x,dc=local", "commonName=x,dc=local"},
	        {"givenName=a,code=b1,dc=local", "gn=a,remoteCode=B1,dc=local"},
	        {"uid=u,dc=local", "uid=u,dc=local"},
	        {"secret=1,dc=local", "<null>"}, // an ignored attribute
	        {"raw=1,dc=local", "<null>"},    // a conversion without function
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.in);
		EXPECT_EQ(dntext(vrx_dn_map_local(module, mem, dn(k.in))), k.to_remote);
	}
	// The failed cases return only a null DN; the reason is found in the debug output.
	EXPECT_NE(debug.find("vrx_map: VRX_MAP_IGNORE/VRX_MAP_GENERATE attribute 'secret' used in DN!"),
	          std::string::npos);
	EXPECT_NE(debug.find("vrx_map: 'convert_local' not set for attribute 'raw' used in DN!"), std::string::npos);
	// The way back restores names but keeps the remote base; only the rebase variant on the next
	// check also swaps it for the local one.
	EXPECT_EQ(dntext(vrx_dn_map_remote(module, mem, dn("commonName=x,gn=g,dc=remote,dc=org"))),
	          "cn=x,givenName=g,dc=remote,dc=org");
	EXPECT_EQ(dntext(vrx_dn_map_rebase_remote(module, mem, dn("commonName=x,dc=remote,dc=org"))), "cn=x,dc=local");
	EXPECT_EQ(vrx_dn_map_local(module, mem, nullptr), nullptr);

	// requests passed down move to the remote base; a DN not below the
	// local base loses as many components all the same
	struct vrx_request *req = nullptr;
	auto cb = vrx_op_default_callback;
	ASSERT_EQ(vrx_build_del_req(&req, vrx, mem, dn("cn=x,dc=local"), nullptr, nullptr, cb, nullptr), VRX_SUCCESS);
	EXPECT_EQ(vrx_next_remote_request(module, req), VRX_SUCCESS);
	// The local base has one component, so dc=other is cut from the new DN and the remote base is
	// put in its place, giving cn=y,ou=a,dc=remote,dc=org.
	ASSERT_EQ(vrx_build_rename_req(&req, vrx, mem, dn("cn=x,dc=local"), dn("cn=y,ou=a,dc=other"), nullptr, nullptr,
	                               cb, nullptr),
	          VRX_SUCCESS);
	EXPECT_EQ(vrx_next_remote_request(module, req), VRX_SUCCESS);
	// A search without a base is sent to the remote base itself.
	ASSERT_EQ(vrx_build_search_req(&req, vrx, mem, nullptr, VRX_SCOPE_SUBTREE, nullptr, nullptr, nullptr, nullptr,
	                               cb, nullptr),
	          VRX_SUCCESS);
	EXPECT_EQ(vrx_next_remote_request(module, req), VRX_SUCCESS);
	struct vrx_message *msg = vrx_msg_new(mem);
	msg->dn = dn("cn=n,dc=local");
	ASSERT_EQ(vrx_build_add_req(&req, vrx, mem, msg, nullptr, nullptr, cb, nullptr), VRX_SUCCESS);
	EXPECT_EQ(vrx_next_remote_request(module, req), VRX_SUCCESS);
	EXPECT_EQ(dntext(msg->dn), "cn=n,dc=local"); // the caller's message is not changed
	// The recorded DNs still say cn and not commonName: passing a request down moves the base but
	// does not translate names. The list holds these four requests only, so the record lookup
	// during init did not go through the lower module.
	EXPECT_EQ(calls, (std::vector<std::string>{"delete cn=x,dc=remote,dc=org",
	                                           "rename cn=x,dc=remote,dc=org cn=y,ou=a,dc=remote,dc=org",
	                                           "search dc=remote,dc=org", "add cn=n,dc=remote,dc=org"}));
	// An extended request is not among the operations that can be moved, so it is refused with an
	// error and a debug message.
	ASSERT_EQ(vrx_build_extended_req(&req, vrx, mem, "1.2.3", nullptr, nullptr, nullptr, cb, nullptr), VRX_SUCCESS);
	EXPECT_EQ(vrx_next_remote_request(module, req), VRX_ERR_OPERATIONS_ERROR);
	EXPECT_NE(debug.find("vrx_map: Invalid remote request!"), std::string::npos);
}

TEST_F(VrxMap, ExtraObjectClass)
{
	// With an extra class given, the objectClass rule is of the generate type and builds the whole
	// element at once, since a class has to be added or removed and not just translated.
	ASSERT_EQ(vrx_map_init(module, rules, classes, nullptr, "extensibleObject", "x"), VRX_SUCCESS);
	const struct vrx_map_context *c = map_get_context(module);
	const struct vrx_map_attribute *oc = map_attr_find_local(c, "objectClass");
	ASSERT_EQ(oc->type, (unsigned)VRX_MAP_GENERATE);
	struct vrx_message *local = vrx_msg_new(mem), *remote = vrx_msg_new(mem);
	for (const char *v : {"person", "top", "user"})
		vrx_msg_add_string(local, "objectClass", v);
	oc->u.generate.generate_remote(module, "objectClass", local, remote, nullptr);
	const struct vrx_message_element *el = vrx_msg_find_element(remote, "objectClass");
	ASSERT_NE(el, nullptr);
	std::vector<std::string> got;
	for (uint32_t i = 0; i < el->num_values; i++)
		got.push_back(text(el->values[i]));
	// Local "user" turns into a second "person". Duplicates are not merged, the order is kept and
	// the extra class comes last.
	EXPECT_EQ(got, (std::vector<std::string>{"person", "top", "person", "extensibleObject"}));

	struct vrx_message *back = vrx_msg_new(mem);
	vrx_msg_add_string(back, "objectClass", "person");
	vrx_msg_add_string(back, "objectClass", "extensibleObject");
	// On the way back the extra class is removed and the rest is mapped, so two remote values
	// leave the single value "user".
	struct vrx_message_element *le = oc->u.generate.generate_local(module, mem, "objectClass", back);
	ASSERT_NE(le, nullptr);
	ASSERT_EQ(le->num_values, 1u);
	EXPECT_EQ(text(le->values[0]), "user");
	struct vrx_message *only_extra = vrx_msg_new(mem);
	vrx_msg_add_string(only_extra, "objectClass", "extensibleObject");
	// When nothing is left after removing the extra class, the result is null and not an element
	// without values. A message with no objectClass gives null as well.
	EXPECT_EQ(oc->u.generate.generate_local(module, mem, "objectClass", only_extra), nullptr);
	EXPECT_EQ(oc->u.generate.generate_local(module, mem, "objectClass", vrx_msg_new(mem)), nullptr);

	// the class filter goes through the class map
	struct vrx_parse_tree *in = vrx_parse_tree(mem, "(objectClass=user)"), *out = nullptr;
	ASSERT_EQ(oc->convert_operator(module, mem, &out, in), VRX_SUCCESS);
	EXPECT_STREQ(vrx_filter_from_tree(mem, out), "(objectClass=person)");
}

TEST_F(VrxMap, FilterLeavesInRemoteForm)
{
	ASSERT_EQ(vrx_map_init(module, rules, nullptr, nullptr, nullptr, "x"), VRX_SUCCESS);
	const struct vrx_map_context *c = map_get_context(module);
	// attr names the rule handed to the function, which the caller has to look up. Every piece of
	// a substring is converted, so x*y*z becomes X*Y*Z, while a renamed attribute keeps its value.
	// A presence leaf has no value and changes only its name.
	struct {
		const char *filter, *attr, *remote;
	} cases[] = {
	        {"(givenName=a*b)", "givenName", "(gn=a*b)"}, {"(code=x*y*z)", "code", "(remoteCode=X*Y*Z)"},
	        {"(code>=ab)", "code", "(remoteCode>=AB)"},   {"(code:1.2.3:=ab)", "code", "(remoteCode:1.2.3:=AB)"},
	        {"(code=*)", "code", "(remoteCode=*)"},       {"(mail=m)", "mail", "(mail=m)"},
	        {"(secret=s)", "secret", "<dropped>"},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.filter);
		struct vrx_parse_tree *in = vrx_parse_tree(mem, k.filter), *out = nullptr;
		ASSERT_NE(in, nullptr);
		// A leaf on an ignored attribute is dropped, not refused: the call succeeds and leaves out
		// null.
		ASSERT_EQ(map_subtree_collect_remote_simple(module, mem, &out, in, map_attr_find_local(c, k.attr)),
		          VRX_SUCCESS);
		EXPECT_EQ(out != nullptr ? vrx_filter_from_tree(mem, out) : "<dropped>", std::string(k.remote));
		EXPECT_STREQ(vrx_filter_from_tree(mem, in), k.filter); // the original is not changed
	}
	// Only leaves are handled here; a node with children gives an error whatever rule is passed.
	struct vrx_parse_tree *and_node = vrx_parse_tree(mem, "(&(a=1)(b=2))"), *out = nullptr;
	EXPECT_EQ(map_subtree_collect_remote_simple(module, mem, &out, and_node, map_attr_find_local(c, "code")),
	          VRX_ERR_OPERATIONS_ERROR);
}

TEST_F(VrxMap, AttributeListsAndAuxiliaryRequests)
{
	ASSERT_EQ(vrx_map_init(module, rules, nullptr, nullptr, nullptr, "x"), VRX_SUCCESS);
	// The list starts as null and grows with each merge: {cn, mail} becomes {cn, mail, sn}, with
	// the closing null moved to the end. Merging a null list succeeds and adds nothing.
	const char **list = nullptr;
	static const char *const a[] = {"cn", "mail", nullptr}, *const b[] = {"sn", nullptr};
	ASSERT_EQ(map_attrs_merge(module, mem, &list, a), 0);
	ASSERT_EQ(map_attrs_merge(module, mem, &list, b), 0);
	ASSERT_EQ(map_attrs_merge(module, mem, &list, nullptr), 0);
	ASSERT_NE(list, nullptr);
	EXPECT_STREQ(list[0], "cn");
	// Since the list shares the pointers, the merged names must live as long as the list is used.
	EXPECT_EQ(list[2], b[0]); // the pointers, not copies
	EXPECT_EQ(list[3], nullptr);

	struct vrx_request *parent = nullptr;
	// The parent request is only built to give the auxiliary context something to refer to; it is
	// not sent.
	ASSERT_EQ(vrx_build_del_req(&parent, vrx, mem, dn("cn=x,dc=local"), nullptr, nullptr, nullptr, nullptr),
	          VRX_SUCCESS);
	struct map_context *ac = map_init_context(module, parent);
	ASSERT_NE(ac, nullptr);
	EXPECT_EQ(ac->request, parent);
	// No filter tree is passed, so the request gets a default one. Its distinguishedName part is
	// there beside the usual objectClass test, and the scope is fixed to the base entry.
	struct vrx_request *s = map_search_base_req(ac, dn("cn=x,dc=local"), a, nullptr, nullptr, nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->op.search.scope, VRX_SCOPE_BASE);
	EXPECT_STREQ(vrx_filter_from_tree(mem, s->op.search.tree), "(|(objectClass=*)(distinguishedName=*))");
	// Builds a modify of the first DN that replaces isMapped with the text of the second, so
	// repeating it leaves one value.
	struct vrx_request *f = map_build_fixup_req(ac, dn("cn=x,dc=local"), dn("cn=y,dc=local"), nullptr, nullptr);
	ASSERT_NE(f, nullptr);
	const struct vrx_message *m = f->op.mod.message;
	EXPECT_EQ(dntext(m->dn), "cn=x,dc=local");
	const struct vrx_message_element *el = vrx_msg_find_element(m, "isMapped");
	ASSERT_NE(el, nullptr);
	EXPECT_EQ(el->flags & VRX_FLAG_MOD_MASK, (unsigned)VRX_FLAG_MOD_REPLACE);
	ASSERT_EQ(el->num_values, 1u);
	EXPECT_EQ(text(el->values[0]), "cn=y,dc=local");
	// "bad" has no attribute and value pair and is not a valid DN, so no request is built.
	EXPECT_EQ(map_build_fixup_req(ac, dn("bad"), dn("cn=y,dc=local"), nullptr, nullptr), nullptr);
}

TEST_F(VrxMap, InitUnderAllocationFailures)
{
	// Runs the body repeatedly with allocations made to fail and returns the number of runs. The
	// module is created from ctx in each run, while vrx from SetUp is shared by them all.
	size_t runs = korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) {
		        struct vrx_module *m = vrx_module_new(ctx, vrx, "maptest", &map_ops);
		        if (m == nullptr)
			        return false;
		        // Whichever allocation failed, init must not leave a partly built context on the
		        // module.
		        if (vrx_map_init(m, rules, classes, nullptr, "extensibleObject", "x") != VRX_SUCCESS) {
			        EXPECT_EQ(vrx_module_get_private(m), nullptr);
			        hpool_free(m);
			        return false;
		        }
		        return true;
	        },
	        nullptr,
	        // a base that cannot be copied is a base not set, as one that is missing
	        korvi::test::alloc_fail_options{.success_after_failure_ok = true});
	// A higher count shows that failures were tried at several points and the body did not simply
	// succeed at once.
	EXPECT_GT(runs, 5u);
}

} // namespace
