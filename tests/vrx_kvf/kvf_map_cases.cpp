// The mapping module's changes on a test module stacked over the kvf
// backend: each entry split into its local record and its remote part.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_map.h>
#include <korvi/vrx_module.h>
#include "common/tmp_path.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using attrs_t = std::map<std::string, std::set<std::string>>;

// Attribute rules for the write tests, ended by the entry with a null local_name. On add, sn S is
// written remotely as surname S and cn keeps its name. nick stays local on add but is written as
// nickname on modify. note is never sent to the remote side, and an attribute without a rule, such
// as description, is treated the same way.
const struct vrx_map_attribute rules[] = {
        {.local_name = "cn", .type = VRX_MAP_KEEP},
        {.local_name = "sn", .type = VRX_MAP_RENAME, .u = {.rename = {"surname"}}},
        {.local_name = "nick", .type = VRX_MAP_RENAME_UNLESS_ADD, .u = {.rename = {"nickname"}}},
        {.local_name = "note", .type = VRX_MAP_IGNORE},
        {.local_name = nullptr},
};

// Shared init hook of the test modules that use the first rule table. The name picks the @MAP
// record holding the base DNs; null means no bases, so DNs are not translated.
int init_with(struct vrx_module *m, const char *name)
{
	// The mapping has to be set up before the rest of the stack is initialised, and a failure here
	// is returned without calling the next module.
	int ret = vrx_map_init(m, rules, nullptr, nullptr, nullptr, name);
	return ret != VRX_SUCCESS ? ret : vrx_next_init(m);
}

// "test" matches the @MAP=test record that open() stores, which maps dc=local to dc=remote,dc=org.
int init_based(struct vrx_module *m)
{
	return init_with(m, "test");
}

int init_plain(struct vrx_module *m)
{
	return init_with(m, nullptr);
}

// There is no search hook here, and stored() depends on that: it can read the local and the remote
// record separately instead of one merged entry.
const struct vrx_module_ops based_ops = {.name = "maptest",
                                         .init_context = init_based,
                                         .add = vrx_map_add,
                                         .modify = vrx_map_modify,
                                         .del = vrx_map_delete,
                                         .rename = vrx_map_rename};
const struct vrx_module_ops plain_ops = {.name = "maptest_plain",
                                         .init_context = init_plain,
                                         .add = vrx_map_add,
                                         .modify = vrx_map_modify,
                                         .del = vrx_map_delete,
                                         .rename = vrx_map_rename};

// Rules for the search tests. The "*" entry covers attributes not listed by name, such as mail,
// while givenName is exchanged with gn and localAttr lives only in the local record.
const struct vrx_map_attribute search_rules[] = {
        {.local_name = "*", .type = VRX_MAP_KEEP},
        {.local_name = "givenName", .type = VRX_MAP_RENAME, .u = {.rename = {"gn"}}},
        {.local_name = "localAttr", .type = VRX_MAP_IGNORE},
        {.local_name = nullptr},
};
const char *const wildcard[] = {"extra", nullptr};

int init_search(struct vrx_module *m)
{
	int ret = vrx_map_init(m, search_rules, nullptr, wildcard, nullptr, "test");
	return ret != VRX_SUCCESS ? ret : vrx_next_init(m);
}

// Unlike the other two modules this one also maps searches, so its results are checked with
// found(), which sees the merged local view.
const struct vrx_module_ops search_ops = {.name = "maptest_search",
                                          .init_context = init_search,
                                          .search = vrx_map_search,
                                          .add = vrx_map_add,
                                          .modify = vrx_map_modify,
                                          .del = vrx_map_delete,
                                          .rename = vrx_map_rename};

class VrxKvfMap : public ::testing::Test {
protected:
	void SetUp() override
	{
		// SetUp runs once per test, but the modules are registered for the whole process, so the
		// static flag keeps later tests from registering them again.
		static bool registered = false;
		if (!registered) {
			ASSERT_EQ(vrx_register_module(&based_ops), VRX_SUCCESS);
			ASSERT_EQ(vrx_register_module(&plain_ops), VRX_SUCCESS);
			ASSERT_EQ(vrx_register_module(&search_ops), VRX_SUCCESS);
			registered = true;
		}
		// mkdtemp overwrites the template in place, so it needs a writable buffer; the finished
		// path is copied into dir afterwards.
		std::string tmpl_buf = korvi::test::tmp_template("vrxmap");
		char *tmpl = tmpl_buf.data();
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		// Set before open() creates a context and connects, so that the module path is in place by
		// then.
		setenv("VRX_MODULES_PATH", VRX_MODULE_DIR, 1);
		// Parent of the contexts, messages, DNs and results of one test; the tests release none of
		// them singly, and TearDown frees them together.
		mem = hpool_new(nullptr);
	}
	void TearDown() override
	{
		// Frees the open database context along with everything else on mem before its files are
		// removed.
		hpool_free(mem);
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	// A database whose stack is the named mapping module over kvf.
	void open(const char *module)
	{
		std::string path = dir + "/" + module + ".kvf";
		// This first context sees a database without a @MODULES record, so the two control records
		// are written straight to kvf and not through the mapping.
		vrx = vrx_init(mem, nullptr);
		vrx_set_debug(
		        vrx, [](void *, int, const char *, va_list) {}, nullptr);
		ASSERT_EQ(vrx_connect(vrx, path.c_str(), VRX_FLG_NOSYNC, nullptr), VRX_SUCCESS);
		ASSERT_EQ(vrx_add(vrx, msg("@MAP=test", {{"@FROM", {"dc=local"}}, {"@TO", {"dc=remote,dc=org"}}})),
		          VRX_SUCCESS);
		// The module list takes effect when a database is connected, which is why the file is
		// closed and opened again below.
		ASSERT_EQ(vrx_add(vrx, msg("@MODULES", {{"@LIST", {module}}})), VRX_SUCCESS);
		hpool_free(vrx); // one opener of the file per process
		vrx = vrx_init(mem, nullptr);
		vrx_set_debug(
		        vrx, [](void *, int, const char *, va_list) {}, nullptr);
		ASSERT_EQ(vrx_connect(vrx, path.c_str(), VRX_FLG_NOSYNC, nullptr), VRX_SUCCESS) << vrx_errstring(vrx);
	}
	// Builds a message on mem with one element per attribute, each carrying the given flags: 0 for
	// an add, a VRX_FLAG_MOD_ value for a modify. The DN is made with the current vrx, so open()
	// must have run first.
	struct vrx_message *msg(const std::string &dn, const attrs_t &attrs, int flags = 0)
	{
		struct vrx_message *m = vrx_msg_new(mem);
		m->dn = vrx_dn_new(m, vrx, dn.c_str());
		for (const auto &a : attrs) {
			vrx_msg_add_empty(m, a.first.c_str(), flags, nullptr);
			for (const auto &v : a.second)
				vrx_msg_add_string(m, a.first.c_str(), v.c_str());
		}
		return m;
	}
	// What the database below holds at a DN, "<none>" for no entry: the
	// module has no search of its own, so searches reach kvf unchanged.
	attrs_t stored(const std::string &dn)
	{
		struct vrx_result *res = nullptr;
		struct vrx_dn *d = vrx_dn_new(mem, vrx, dn.c_str());
		attrs_t out;
		if (vrx_search(vrx, mem, &res, d, VRX_SCOPE_BASE, nullptr, nullptr) != VRX_SUCCESS || res->count != 1)
			return {{"<none>", {}}};
		// Values are collected into sets, so comparisons do not depend on the order in which the
		// database returns them.
		for (uint32_t i = 0; i < res->msgs[0]->num_elements; i++) {
			const struct vrx_message_element *el = &res->msgs[0]->elements[i];
			for (uint32_t j = 0; j < el->num_values; j++)
				out[el->name].insert(
				        std::string((const char *)el->values[j].data, el->values[j].length));
		}
		return out;
	}
	std::string dir;
	void *mem = nullptr;
	struct vrx_context *vrx = nullptr;
};

// Equal to what stored() returns for a missing entry.
const attrs_t none = {{"<none>", {}}};

TEST_F(VrxKvfMap, ChangesSplitIntoLocalAndRemoteParts)
{
	open("maptest");
	// a remote and a local attribute; "isMapped" from the caller goes nowhere
	ASSERT_EQ(vrx_add(vrx, msg("cn=a,dc=local", {{"cn", {"a"}},
	                                             {"sn", {"S"}},
	                                             {"description", {"d"}},
	                                             {"nick", {"n"}},
	                                             {"isMapped", {"forged"}}})),
	          VRX_SUCCESS)
	        << vrx_errstring(vrx);
	// description has no rule and nick is not renamed on add, so both stay local. isMapped holds
	// the entry's own local DN, not the "forged" value.
	EXPECT_EQ(stored("cn=a,dc=local"),
	          (attrs_t{{"description", {"d"}}, {"nick", {"n"}}, {"isMapped", {"cn=a,dc=local"}}}));
	EXPECT_EQ(stored("cn=a,dc=remote,dc=org"), (attrs_t{{"cn", {"a"}}, {"surname", {"S"}}}));

	// only ignored or unmapped attributes: refused
	EXPECT_EQ(vrx_add(vrx, msg("cn=x,dc=local", {{"note", {"n"}}, {"description", {"d"}}})),
	          VRX_ERR_OPERATIONS_ERROR);
	// The refused add must not leave a local record behind.
	EXPECT_EQ(stored("cn=x,dc=local"), none);

	// a remote-only modify leaves the local record; the same attribute kept
	// local on add goes remote on modify
	ASSERT_EQ(vrx_modify(vrx, msg("cn=a,dc=local", {{"sn", {"T"}}, {"nick", {"m"}}}, VRX_FLAG_MOD_REPLACE)),
	          VRX_SUCCESS)
	        << vrx_errstring(vrx);
	// nick m arrives as nickname m because this is a modify, while the n from the add stays in the
	// local record, as the next check shows.
	EXPECT_EQ(stored("cn=a,dc=remote,dc=org"), (attrs_t{{"cn", {"a"}}, {"surname", {"T"}}, {"nickname", {"m"}}}));
	EXPECT_EQ(stored("cn=a,dc=local")["nick"], (std::set<std::string>{"n"}));

	// a local attribute for an entry without local record creates one
	ASSERT_EQ(vrx_add(vrx, msg("cn=b,dc=local", {{"cn", {"b"}}})), VRX_SUCCESS);
	// cn is purely remote, so this add creates no local record; that is the starting point for the
	// next two modifies.
	EXPECT_EQ(stored("cn=b,dc=local"), none);
	EXPECT_EQ(vrx_modify(vrx, msg("cn=b,dc=local", {{"description", {"new"}}}, VRX_FLAG_MOD_ADD)),
	          VRX_ERR_OPERATIONS_ERROR); // nothing for the remote part
	// The same description is accepted once sn gives the remote side something to change, and the
	// local record is then created with its isMapped marker.
	ASSERT_EQ(vrx_modify(vrx, msg("cn=b,dc=local", {{"description", {"new"}}, {"sn", {"U"}}}, VRX_FLAG_MOD_ADD)),
	          VRX_SUCCESS)
	        << vrx_errstring(vrx);
	EXPECT_EQ(stored("cn=b,dc=remote,dc=org"), (attrs_t{{"cn", {"b"}}, {"surname", {"U"}}}));
	EXPECT_EQ(stored("cn=b,dc=local"), (attrs_t{{"description", {"new"}}, {"isMapped", {"cn=b,dc=local"}}}));

	// rename moves both parts and fixes the marker; across the base it is refused
	EXPECT_EQ(vrx_rename(vrx, vrx_dn_new(mem, vrx, "cn=a,dc=local"), vrx_dn_new(mem, vrx, "cn=a,dc=elsewhere")),
	          VRX_ERR_AFFECTS_MULTIPLE_DSAS);
	ASSERT_EQ(vrx_rename(vrx, vrx_dn_new(mem, vrx, "cn=a,dc=local"), vrx_dn_new(mem, vrx, "cn=c,dc=local")),
	          VRX_SUCCESS)
	        << vrx_errstring(vrx);
	EXPECT_EQ(stored("cn=a,dc=local"), none);
	// Indexing the returned map gives an empty set if the attribute or the entry is missing, so
	// either case fails the comparison.
	EXPECT_EQ(stored("cn=c,dc=local")["isMapped"], (std::set<std::string>{"cn=c,dc=local"}));
	EXPECT_EQ(stored("cn=a,dc=remote,dc=org"), none);
	// T comes from the earlier modify, so this shows the changed entry was moved and not the one
	// first added.
	EXPECT_EQ(stored("cn=c,dc=remote,dc=org")["surname"], (std::set<std::string>{"T"}));

	// delete takes the local record and the remote entry, or the remote one alone
	ASSERT_EQ(vrx_delete(vrx, vrx_dn_new(mem, vrx, "cn=c,dc=local")), VRX_SUCCESS) << vrx_errstring(vrx);
	EXPECT_EQ(stored("cn=c,dc=local"), none);
	EXPECT_EQ(stored("cn=c,dc=remote,dc=org"), none);
	// With cn alone there is only a remote entry, so the delete has to succeed without a local
	// record.
	ASSERT_EQ(vrx_add(vrx, msg("cn=d,dc=local", {{"cn", {"d"}}})), VRX_SUCCESS);
	ASSERT_EQ(vrx_delete(vrx, vrx_dn_new(mem, vrx, "cn=d,dc=local")), VRX_SUCCESS) << vrx_errstring(vrx);
	EXPECT_EQ(stored("cn=d,dc=remote,dc=org"), none);

	// outside the local base everything passes unchanged
	ASSERT_EQ(vrx_add(vrx, msg("cn=o,dc=other", {{"sn", {"S"}}})), VRX_SUCCESS);
	// sn keeps its name here; under dc=local it would have become surname.
	EXPECT_EQ(stored("cn=o,dc=other"), (attrs_t{{"sn", {"S"}}}));
}

TEST_F(VrxKvfMap, WithoutBasesOnlyTheRemotePartIsWritten)
{
	open("maptest_plain");
	ASSERT_EQ(vrx_add(vrx, msg("cn=a,dc=local", {{"cn", {"a"}}, {"sn", {"S"}}, {"description", {"d"}}})),
	          VRX_SUCCESS)
	        << vrx_errstring(vrx);
	// The DN is unchanged and sn is still renamed, but description is dropped: without bases there
	// is no separate local record to hold it.
	EXPECT_EQ(stored("cn=a,dc=local"), (attrs_t{{"cn", {"a"}}, {"surname", {"S"}}}));
	// open() stores the @MAP=test record here too, but this module passes no name and so does not
	// use it.
	EXPECT_EQ(stored("cn=a,dc=remote,dc=org"), none);
}

// The DNs and attributes a search of the local view returns.
std::map<std::string, attrs_t> found(struct vrx_context *vrx, void *mem, const char *base, const char *filter,
                                     const char *const *attrs = nullptr, int *code = nullptr)
{
	// A failed search returns an empty map, just like one without matches; the status in code
	// tells them apart.
	struct vrx_result *res = nullptr;
	// The filter goes through "%s" because the last parameter is a format string; a percent sign
	// in a filter is then taken literally.
	int ret = vrx_search(vrx, mem, &res, vrx_dn_new(mem, vrx, base), VRX_SCOPE_SUBTREE, attrs, "%s", filter);
	if (code != nullptr)
		*code = ret;
	std::map<std::string, attrs_t> out;
	for (unsigned i = 0; ret == VRX_SUCCESS && i < res->count; i++) {
		// Creates the key even for an entry without attributes, so a returned DN is never lost.
		attrs_t &a = out[vrx_dn_get_linearized(res->msgs[i]->dn)];
		for (uint32_t j = 0; j < res->msgs[i]->num_elements; j++) {
			const struct vrx_message_element *el = &res->msgs[i]->elements[j];
			for (uint32_t k = 0; k < el->num_values; k++)
				a[el->name].insert(std::string((const char *)el->values[k].data, el->values[k].length));
		}
	}
	return out;
}

TEST_F(VrxKvfMap, SearchesReturnEntriesInLocalForm)
{
	open("maptest_search");
	ASSERT_EQ(vrx_add(vrx, msg("cn=a,dc=local",
	                           {{"cn", {"a"}}, {"givenName", {"g"}}, {"mail", {"m"}}, {"localAttr", {"L"}}})),
	          VRX_SUCCESS)
	        << vrx_errstring(vrx);
	ASSERT_EQ(vrx_add(vrx, msg("cn=b,dc=local", {{"cn", {"b"}}, {"givenName", {"h"}}})), VRX_SUCCESS);
	// Stored with the remote name gn and outside dc=local, to show later that neither its DN nor
	// its attribute is translated.
	ASSERT_EQ(vrx_add(vrx, msg("cn=o,dc=other", {{"cn", {"o"}}, {"gn", {"raw"}}})), VRX_SUCCESS);

	// the remote part comes back renamed and completed by the local record
	const attrs_t a = {{"cn", {"a"}},
	                   {"givenName", {"g"}},
	                   {"mail", {"m"}},
	                   {"localAttr", {"L"}},
	                   {"isMapped", {"cn=a,dc=local"}}};
	EXPECT_EQ(found(vrx, mem, "dc=local", "(givenName=g)"), (std::map<std::string, attrs_t>{{"cn=a,dc=local", a}}));
	// Filters over remote and local attributes together. Entry a has givenName g and localAttr L;
	// b has givenName h and no localAttr. For the "or" filter, a matches through its local part
	// and b through its remote part. In both negated filters the inner term is true for a and
	// false for b, leaving only b.
	struct {
		const char *filter;
		std::set<std::string> dns;
	} cases[] = {
	        {"(&(givenName=g)(localAttr=L))", {"cn=a,dc=local"}},                  // split
	        {"(|(givenName=h)(localAttr=L))", {"cn=a,dc=local", "cn=b,dc=local"}}, // not splittable
	        {"(&(givenName=g)(localAttr=nope))", {}},
	        {"(!(|(givenName=g)(localAttr=x)))", {"cn=b,dc=local"}},
	        {"(!(&(givenName=g)(localAttr=L)))", {"cn=b,dc=local"}},
	        {"(cn=*)", {"cn=a,dc=local", "cn=b,dc=local"}},
	};
	// Only the DNs are compared here; the attribute contents were checked by the search above.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.filter);
		std::set<std::string> dns;
		for (const auto &e : found(vrx, mem, "dc=local", c.filter))
			dns.insert(e.first);
		EXPECT_EQ(dns, c.dns);
	}
	// attributes asked for, and nothing else
	static const char *const two[] = {"cn", "givenName", nullptr};
	// The filter needs localAttr, but the caller did not ask for it, so neither it nor isMapped
	// may appear in the result.
	EXPECT_EQ(found(vrx, mem, "dc=local", "(localAttr=L)", two),
	          (std::map<std::string, attrs_t>{{"cn=a,dc=local", {{"cn", {"a"}}, {"givenName", {"g"}}}}}));
	// outside the local base the search passes unchanged
	EXPECT_EQ(found(vrx, mem, "dc=other", "(gn=raw)"),
	          (std::map<std::string, attrs_t>{{"cn=o,dc=other", {{"cn", {"o"}}, {"gn", {"raw"}}}}}));
}

} // namespace
