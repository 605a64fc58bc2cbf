// Attaching the fixture schema to a kvf database: the special records and
// their rewrite, own, referenced and global schemas, the refresh callback,
// extended defaultObjectCategory text and loading from LDIF.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/dsdb_facts.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/vrx_module.h>

#include "dsdb_fixture/schema_fixture.h"
#include "common/tmp_path.h"

namespace {

// A module above the store that counts writes of "@" records and can refuse
// them with a set result.
int special_writes = 0;
// Counts guarded writes to ordinary records. SetUp leaves it alone, so a test that checks it must
// set it to 0 itself, right before the step it measures.
int other_writes = 0;
// Result code handed back for a write to an "@" record; 0 lets the write through. SetUp clears it,
// so a refusal set by one test does not reach the next.
int refuse_special = 0;

// Common path of both hooks. A write is counted before it may be refused, so special_writes tells
// how many were tried, not how many were stored. A refused request never goes down the stack, and
// the store stays as it was.
int guard(struct vrx_module *module, struct vrx_request *req, const struct vrx_message *msg)
{
	if (!vrx_dn_is_special(msg->dn))
		other_writes++;
	if (vrx_dn_is_special(msg->dn)) {
		special_writes++;
		if (refuse_special != 0)
			return refuse_special;
	}
	return vrx_next_request(module, req);
}
// Add and modify requests carry their message in different parts of the op union, so each needs
// its own hook to fetch it before sharing guard().
int guard_add(struct vrx_module *module, struct vrx_request *req)
{
	return guard(module, req, req->op.add.message);
}
int guard_modify(struct vrx_module *module, struct vrx_request *req)
{
	return guard(module, req, req->op.mod.message);
}
// Value-initialising the struct leaves the hooks not named here null. Requests other than add and
// modify therefore leave both counters alone.
struct vrx_module_ops make_guard_ops()
{
	struct vrx_module_ops ops = {};
	// Must be the same text as the "@LIST" value that open_db stores, since the database finds the
	// module by this name.
	ops.name = "schattach_guard";
	ops.add = guard_add;
	ops.modify = guard_modify;
	return ops;
}
// Lives for the whole process, as its address is given to the module registry and to the modules
// that the refresh tests create.
const struct vrx_module_ops guard_ops = make_guard_ops();

std::vector<std::string> debug_lines;
// Keeps messages of every level, as the level argument is ignored. The line is cut at 511
// characters by vsnprintf, so a test comparing a whole line needs one shorter than that.
void capture_debug(void *, int, const char *fmt, va_list ap)
{
	char buf[512];
	vsnprintf(buf, sizeof buf, fmt, ap);
	debug_lines.emplace_back(buf);
}

// The product syntaxes register the GUID component; here the stored form is
// the 16 bytes and the clear form the GUID text.
int guid_copy(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	*out = vrx_val_dup(mem_ctx, in);
	return out->data == nullptr ? -1 : 0;
}
// Turns stored bytes into the text seen in "<GUID=...>". Bytes that do not decode, or a string
// that cannot be allocated, give -1. The text belongs to mem_ctx, and its length leaves out the
// terminating null.
int guid_text(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	struct GUID g;
	DATA_BLOB b = data_blob_const(in->data, in->length);
	if (!NT_STATUS_IS_OK(GUID_from_ndr_blob(&b, &g)))
		return -1;
	char *s = GUID_string((HPOOL_CTX *)mem_ctx, &g);
	if (s == nullptr)
		return -1;
	*out = {(uint8_t *)s, (uint32_t)strlen(s)};
	return 0;
}

// Collects the values of one element for comparison without regard to order; duplicates fold into
// one. A missing element gives an empty set, which is how the tests state that an attribute has no
// entry in a record.
std::set<std::string> values(const struct vrx_message *m, const char *name)
{
	std::set<std::string> out;
	const struct vrx_message_element *el = vrx_msg_find_element(m, name);
	for (uint32_t i = 0; el != nullptr && i < el->num_values; i++)
		out.emplace((const char *)el->values[i].data, el->values[i].length);
	return out;
}

// Gives each test its own directory and its own memory root. Contexts, schemas and search results
// hang below mem, except for a schema that a test makes global.
class SchemaAttach : public ::testing::Test {
protected:
	void SetUp() override
	{
		// SetUp runs once per test but the module is registered once per process, hence the static
		// flag. It is set only after the registration has succeeded.
		static bool registered = false;
		if (!registered) {
			ASSERT_EQ(vrx_register_module(&guard_ops), VRX_SUCCESS);
			registered = true;
		}
		// mkdtemp writes the final name into its argument, so the template has to be a writable
		// buffer; dir then takes a copy, because the buffer ends with SetUp.
		std::string tmpl_buf = korvi::test::tmp_template("schatt");
		char *tmpl = tmpl_buf.data();
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		setenv("VRX_MODULES_PATH", VRX_MODULE_DIR, 1);
		mem = hpool_new(nullptr);
		vrx = open_db("sam.kvf");
		// The reader takes the stored bytes as they are, while the clear writer produces GUID
		// text. ExtendedDefaultObjectCategory depends on the text form in the strings it expects.
		struct vrx_dn_extended_syntax syn = {"GUID", guid_copy, guid_text, guid_copy};
		ASSERT_EQ(vrx_dn_extended_add_syntax(vrx, 0, &syn), 0);
		// Cleared after open_db, so a test starts counting from an opened database and not from
		// the writes that set it up.
		special_writes = 0;
		refuse_special = 0;
		debug_lines.clear();
	}
	void TearDown() override
	{
		// Freeing the root closes the databases that hang on it, and this has to come before their
		// files are deleted.
		hpool_free(mem);
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	// A database whose stack is the guard module over kvf.
	struct vrx_context *open_db(const char *name)
	{
		std::string path = dir + "/" + name;
		// The database is opened twice because the module list is read while connecting. The first
		// connection has no guard yet and just stores "@MODULES"; the second one finds that record
		// and builds the stack from it.
		struct vrx_context *v = vrx_init(mem, nullptr);
		vrx_set_debug(v, capture_debug, nullptr);
		// EXPECT is used here since the ASSERT macros return without a value and so do not compile
		// in a function that returns a pointer.
		EXPECT_EQ(vrx_connect(v, path.c_str(), VRX_FLG_NOSYNC, nullptr), VRX_SUCCESS);
		struct vrx_message *m = vrx_msg_new(v);
		m->dn = vrx_dn_new(m, v, "@MODULES");
		vrx_msg_add_string(m, "@LIST", "schattach_guard");
		EXPECT_EQ(vrx_add(v, m), VRX_SUCCESS);
		hpool_free(v); // one opener of the file per process
		v = vrx_init(mem, nullptr);
		vrx_set_debug(v, capture_debug, nullptr);
		EXPECT_EQ(vrx_connect(v, path.c_str(), VRX_FLG_NOSYNC, nullptr), VRX_SUCCESS) << vrx_errstring(v);
		return v;
	}
	// Base search for one record with no attribute list given. Failure and a missing record both
	// come back as nullptr, so callers can use it as a test of existence. The message stays valid
	// until mem is freed.
	struct vrx_message *read(const char *dn)
	{
		struct vrx_result *res = nullptr;
		int ret = vrx_search(vrx, mem, &res, vrx_dn_new(mem, vrx, dn), VRX_SCOPE_BASE, nullptr, nullptr);
		if (ret != VRX_SUCCESS || res->count != 1)
			return nullptr;
		return res->msgs[0];
	}
	// Reads a whole file into a string. A file that cannot be opened gives an empty string and no
	// error, so a wrong path shows up later as a failed load.
	static std::string file(const std::string &path)
	{
		std::ifstream f(path);
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}

	std::string dir;
	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
};

// Follows one schema from attachment to the two records it leaves in the database, then attaches
// it again to show that equal records are not rewritten.
TEST_F(SchemaAttach, SpecialRecordsAndReattach)
{
	struct dsdb_schema *schema = dsdb_fixture::load_schema(vrx, mem);
	ASSERT_NE(schema, nullptr);
	ASSERT_EQ(dsdb_set_schema(vrx, schema), VRX_SUCCESS) << vrx_errstring(vrx);
	// dsdb_set_schema takes the schema over: its parent changes from mem to the database, unlike
	// with dsdb_reference_schema, which leaves the parent alone.
	EXPECT_EQ(hpool_parent(schema), vrx);
	EXPECT_EQ(special_writes, 2);

	struct vrx_message *attrs = read("@ATTRIBUTES");
	struct vrx_message *index = read("@INDEXLIST");
	ASSERT_NE(attrs, nullptr);
	ASSERT_NE(index, nullptr);
	// Integers and directory strings get an element; other syntaxes none.
	EXPECT_EQ(values(attrs, "pwdLastSet"), std::set<std::string>{"INTEGER"});
	EXPECT_EQ(values(attrs, "cn"), std::set<std::string>{"CASE_INSENSITIVE"});
	EXPECT_EQ(values(attrs, "objectClass"), std::set<std::string>{"CASE_INSENSITIVE"});
	// Holds a number just as pwdLastSet does, yet has no element: the choice follows the syntax
	// string of the attribute's row, not the kind of value.
	EXPECT_EQ(values(attrs, "userAccountControl"), std::set<std::string>{});
	EXPECT_EQ(values(attrs, "objectSid"), std::set<std::string>{});
	EXPECT_EQ(values(attrs, "member"), std::set<std::string>{});
	size_t elements = 0;
	for (const struct dsdb_attribute *a = schema->attributes; a != nullptr; a = a->next) {
		// A row's own vrx_syntax takes precedence and ldap_oid stands in when it is null. The two
		// OIDs compared below are the LDAP Integer and Directory String syntaxes.
		const char *n = a->syntax->vrx_syntax != nullptr ? a->syntax->vrx_syntax : a->syntax->ldap_oid;
		if (strcmp(n, "1.3.6.1.4.1.1466.115.121.1.27") == 0 || strcmp(n, "1.3.6.1.4.1.1466.115.121.1.15") == 0)
			elements++;
	}
	// Counts what was really stored, to catch extra elements that the checks by name would miss.
	// distinguishedName is skipped, so its presence in the search result does not affect the
	// comparison.
	size_t stored = 0;
	for (uint32_t i = 0; i < attrs->num_elements; i++)
		if (strcasecmp(attrs->elements[i].name, "distinguishedName") != 0)
			stored++;
	EXPECT_EQ(stored, elements);

	EXPECT_EQ(values(index, "@IDXONE"), std::set<std::string>{"1"});
	EXPECT_EQ(values(index, "@IDXVERSION"), std::set<std::string>{"2"});
	std::set<std::string> idx = values(index, "@IDXATTR");
	for (const char *n : {"objectClass", "objectCategory", "sAMAccountName", "objectSid", "cn", "dc"})
		EXPECT_EQ(idx.count(n), 1u) << n;
	for (const char *n : {"description", "member", "unicodePwd"})
		EXPECT_EQ(idx.count(n), 0u) << n;

	// The handler override answers for the schema's names.
	const struct vrx_schema_attribute *h = vrx_schema_attribute_by_name(vrx, "objectSid");
	ASSERT_NE(h, nullptr);
	// Compares pointers, not contents: the database must answer with the very handler entry that
	// the schema owns.
	EXPECT_EQ(h, dsdb_attribute_by_lDAPDisplayName(schema, "objectSid")->vrx_schema_attribute);
	EXPECT_EQ(dsdb_attribute_handler_override(vrx, schema, "noSuchAttribute"), nullptr);
	// private data that is no schema finds nothing
	EXPECT_EQ(dsdb_attribute_handler_override(vrx, nullptr, "objectSid"), nullptr);
	EXPECT_EQ(dsdb_attribute_handler_override(vrx, mem, "objectSid"), nullptr);

	// Attaching again writes nothing: the records are as they should be.
	special_writes = 0;
	ASSERT_EQ(dsdb_set_schema(vrx, schema), VRX_SUCCESS);
	EXPECT_EQ(special_writes, 0);
	// A separately loaded schema with the same definitions also writes nothing, so the records are
	// judged by their contents and not by which schema object produced them.
	struct dsdb_schema *again = dsdb_fixture::load_schema(vrx, mem);
	ASSERT_EQ(dsdb_set_schema(vrx, again), VRX_SUCCESS);
	EXPECT_EQ(special_writes, 0);
	EXPECT_EQ(dsdb_get_schema(vrx, nullptr), again);
}

TEST_F(SchemaAttach, RefusedSpecialRecords)
{
	struct dsdb_schema *schema = dsdb_fixture::load_schema(vrx, mem);
	ASSERT_NE(schema, nullptr);
	struct row {
		int refusal, want;
	} rows[] = {
	        {VRX_ERR_INSUFFICIENT_ACCESS_RIGHTS, VRX_SUCCESS},
	        {VRX_ERR_INVALID_DN_SYNTAX, VRX_SUCCESS},
	        {VRX_ERR_OPERATIONS_ERROR, VRX_SUCCESS},
	        {VRX_ERR_UNWILLING_TO_PERFORM, VRX_ERR_UNWILLING_TO_PERFORM},
	};
	// Refused writes never reach the store, so both records are still missing when the next row
	// starts. If one row let them through, later rows would find them in place and count 0 tries.
	for (const auto &r : rows) {
		refuse_special = r.refusal;
		special_writes = 0;
		EXPECT_EQ(dsdb_reference_schema(vrx, schema, true), r.want) << r.refusal;
		// A refusal the schema can live with goes on to the second record;
		// a real error stops at the first.
		EXPECT_EQ(special_writes, r.want == VRX_SUCCESS ? 2 : 1) << r.refusal;
		// Holds for the last row as well: the schema stays attached even when the call reports an
		// error.
		EXPECT_EQ(dsdb_get_schema(vrx, nullptr), schema);
	}
}

TEST_F(SchemaAttach, OwnReferencedAndGlobalSchemas)
{
	EXPECT_EQ(dsdb_get_schema(vrx, nullptr), nullptr);
	ASSERT_EQ(dsdb_set_global_schema(vrx), VRX_SUCCESS);
	EXPECT_TRUE(dsdb_uses_global_schema(vrx));
	// Asking for the global schema succeeds before one exists, and the lookup then yields null.
	// This holds only while no earlier test in the process has made a schema global.
	EXPECT_EQ(dsdb_get_schema(vrx, nullptr), nullptr);

	struct dsdb_schema *schema = dsdb_fixture::load_schema(vrx, mem);
	// With false as the last argument the special records are not written. Giving the database a
	// schema of its own also ends its use of the global one.
	ASSERT_EQ(dsdb_reference_schema(vrx, schema, false), VRX_SUCCESS);
	EXPECT_FALSE(dsdb_uses_global_schema(vrx));
	EXPECT_EQ(special_writes, 0);
	EXPECT_EQ(hpool_parent(schema), mem);
	// A reference under the caller's context keeps the schema alive.
	void *holder = hpool_new(mem);
	EXPECT_EQ(dsdb_get_schema(vrx, holder), schema);
	// The database holds one reference and holder the other; freeing holder drops just its own.
	EXPECT_GE(hpool_reference_count(schema), 2u);
	hpool_free(holder);

	// Made global, the schema serves every database that uses it.
	struct dsdb_schema *own = dsdb_fixture::load_schema(vrx, mem);
	ASSERT_EQ(dsdb_set_schema(vrx, own), VRX_SUCCESS);
	ASSERT_EQ(dsdb_make_schema_global(vrx, own), VRX_SUCCESS);
	// The global schema moves to the autofree context, so it outlives the database it came from
	// and the mem of this test.
	EXPECT_EQ(hpool_parent(own), hpool_autofree_context());
	EXPECT_TRUE(dsdb_uses_global_schema(vrx));
	struct vrx_context *other = open_db("other.kvf");
	// A second database is not switched over by the call above; it sees the global schema only
	// after asking for it.
	EXPECT_EQ(dsdb_get_schema(other, nullptr), nullptr);
	ASSERT_EQ(dsdb_set_global_schema(other), VRX_SUCCESS);
	EXPECT_EQ(dsdb_get_schema(other, nullptr), own);
	EXPECT_EQ(dsdb_get_schema(vrx, nullptr), own);
	// A null schema is accepted and leaves the present global schema in place.
	EXPECT_EQ(dsdb_make_schema_global(vrx, nullptr), VRX_SUCCESS);
	EXPECT_EQ(dsdb_get_schema(vrx, nullptr), own);
}

// What the callback returns next. Null stands for a failed refresh, after which the database falls
// back to the schema it has.
struct dsdb_schema *refreshed = nullptr;
int refresh_calls = 0;
struct dsdb_schema *refresh(struct vrx_module *module, struct kloop_context *, struct dsdb_schema *schema, bool)
{
	refresh_calls++;
	// Inside the callback the database hands out its schema without a
	// further refresh.
	EXPECT_EQ(dsdb_get_schema(vrx_module_get_ctx(module), nullptr), schema);
	return refreshed;
}

TEST_F(SchemaAttach, RefreshCallback)
{
	struct dsdb_schema *schema = dsdb_fixture::load_schema(vrx, mem);
	ASSERT_EQ(dsdb_reference_schema(vrx, schema, false), VRX_SUCCESS);
	// The module is created on vrx itself, because the context the callback gets from it must be
	// the database being asked; the death test below shows the opposite case.
	struct vrx_module *module = vrx_module_new(mem, vrx, "refresher", &guard_ops);
	ASSERT_EQ(dsdb_set_schema_refresh_function(vrx, refresh, module), VRX_SUCCESS);

	refreshed = nullptr;
	refresh_calls = 0;
	debug_lines.clear();
	EXPECT_EQ(dsdb_get_schema(vrx, nullptr), schema);
	EXPECT_EQ(refresh_calls, 1);
	ASSERT_FALSE(debug_lines.empty());
	EXPECT_EQ(debug_lines.back(), "dsdb_get_schema: refresh_fn() failed");

	struct dsdb_schema *newer = dsdb_fixture::load_schema(vrx, mem);
	refreshed = newer;
	EXPECT_EQ(dsdb_get_schema(vrx, nullptr), newer);
	EXPECT_EQ(refresh_calls, 2);
	// The result is handed out, not stored.
	ASSERT_EQ(dsdb_set_schema_refresh_function(vrx, nullptr, nullptr), VRX_SUCCESS);
	EXPECT_EQ(dsdb_get_schema(vrx, nullptr), schema);
}

using SchemaAttachDeathTest = SchemaAttach;

TEST_F(SchemaAttachDeathTest, RefreshModuleOfAnotherDatabase)
{
	// In this style the child runs the test binary again from the start, which gives it a
	// directory of its own and leaves the parent's untouched.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct vrx_context *other = vrx_init(mem, nullptr);
	struct vrx_module *foreign = vrx_module_new(mem, other, "refresher", &guard_ops);
	// Registering a module of another context succeeds. The mismatch ends the process later, when
	// the schema is fetched.
	ASSERT_EQ(dsdb_set_schema_refresh_function(vrx, refresh, foreign), VRX_SUCCESS);
	// The child runs SetUp again and dies before TearDown: it removes its
	// own directory first (the database stays open).
	EXPECT_DEATH(
	        {
		        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
		        dsdb_get_schema(vrx, nullptr);
	        },
	        "");
}

TEST_F(SchemaAttach, ExtendedDefaultObjectCategory)
{
	struct dsdb_schema *schema = dsdb_fixture::load_schema(vrx, mem);
	ASSERT_NE(schema, nullptr);
	// The lookup returns a const class, and the cast lets the test give it a known GUID before the
	// rewrite reads it.
	auto *person = (struct dsdb_class *)dsdb_class_by_lDAPDisplayName(schema, "person");
	person->objectGUID.time_low = 0x01020304;
	ASSERT_EQ(dsdb_schema_fill_extended_dn(vrx, schema), VRX_SUCCESS);
	const struct dsdb_class *user = dsdb_class_by_lDAPDisplayName(schema, "user");
	// The user class names Person as its category, so the GUID comes from the person class:
	// time_low 0x01020304 prints as 01020304 and the remaining fields are zero.
	EXPECT_EQ(std::string(user->defaultObjectCategory),
	          std::string("<GUID=01020304-0000-0000-0000-000000000000>;CN=Person,") + dsdb_fixture::schema_dn);

	// A category naming no class stops the rewrite there.
	struct dsdb_schema *s2 = dsdb_fixture::load_schema(vrx, mem);
	// The bad category is put in the middle of the list to show the order of work: the first class
	// is already rewritten and the third still has its plain "CN=" text.
	struct dsdb_class *second = s2->classes->next;
	second->defaultObjectCategory = "CN=No-Such-Class,CN=Schema,CN=Configuration,DC=example,DC=com";
	EXPECT_EQ(dsdb_schema_fill_extended_dn(vrx, s2), VRX_ERR_CONSTRAINT_VIOLATION);
	EXPECT_EQ(strncmp(s2->classes->defaultObjectCategory, "<GUID=", 6), 0);
	EXPECT_EQ(strncmp(second->next->defaultObjectCategory, "CN=", 3), 0);
	second->defaultObjectCategory = "not a DN";
	// The first class keeps its extended text from the run above, so this run meets that form
	// again before it reaches the text that is no DN.
	EXPECT_EQ(dsdb_schema_fill_extended_dn(vrx, s2), VRX_ERR_INVALID_DN_SYNTAX);
}

// The fixture written into the database, and the schema head's stored map
// read, written and extended there.
TEST_F(SchemaAttach, StoredPrefixMapInTheDatabase)
{
	struct dsdb_schema *schema = dsdb_fixture::add_to_db(vrx, mem);
	ASSERT_NE(schema, nullptr);
	EXPECT_NE(read("CN=User,CN=Schema,CN=Configuration,DC=example,DC=com"), nullptr);
	struct dsdb_schema_prefixmap *stored = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_read_prefixes_from_vrx(vrx, mem, &stored)));
	EXPECT_EQ(stored->num_prefixes, schema->prefixmap->num_prefixes);

	// A prefix the stored map has: nothing is written.
	ASSERT_EQ(dsdb_reference_schema(vrx, schema, false), VRX_SUCCESS);
	// Cleared here because add_to_db has just written all the fixture's records through the guard.
	other_writes = 0;
	struct dsdb_schema_prefixmap *before = schema->prefixmap;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_create_prefix_mapping(vrx, schema, "1.2.840.113556.1.4.9999")));
	EXPECT_EQ(other_writes, 0);
	EXPECT_EQ(schema->prefixmap, before);
	// A new prefix joins both maps.
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_create_prefix_mapping(vrx, schema, "1.3.6.1.4.1.99999.7.1")));
	EXPECT_EQ(other_writes, 1);
	// stored was read before the new prefix was created, so it still gives the old count to
	// compare with.
	EXPECT_EQ(schema->prefixmap->num_prefixes, stored->num_prefixes + 1);
	EXPECT_EQ(hpool_parent(schema->prefixmap), schema);
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_read_prefixes_from_vrx(vrx, mem, &stored)));
	EXPECT_EQ(stored->num_prefixes, schema->prefixmap->num_prefixes);
	uint32_t idx;
	EXPECT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_find_oid(stored, "1.3.6.1.4.1.99999.7.1", &idx)));

	// The head and definitions searched back build the same schema.
	struct vrx_result *head = nullptr, *defs = nullptr;
	struct vrx_dn *base = vrx_dn_new(mem, vrx, dsdb_fixture::schema_dn);
	ASSERT_EQ(vrx_search(vrx, mem, &head, base, VRX_SCOPE_BASE, nullptr, nullptr), VRX_SUCCESS);
	ASSERT_EQ(vrx_search(vrx, mem, &defs, base, VRX_SCOPE_ONELEVEL, nullptr, nullptr), VRX_SUCCESS);
	// The role owner is added to the message in memory only; the record in the database is not
	// touched.
	struct vrx_message *fsmo = head->msgs[0];
	vrx_msg_add_string(fsmo, "fSMORoleOwner",
	                   "CN=NTDS Settings,CN=DC1,CN=Servers,CN=Site,CN=Sites,"
	                   "CN=Configuration,DC=example,DC=com");
	char *err = nullptr;
	struct dsdb_schema *back = nullptr;
	ASSERT_EQ(dsdb_schema_from_vrx_results(mem, vrx, head, defs, &back, &err), VRX_SUCCESS) << err;
	// Building a schema fills the linked lists. The sorted arrays and their counts stay at zero
	// until dsdb_setup_sorted_accessors runs, so the counts can be compared only after it.
	EXPECT_EQ(back->num_attributes, 0u); // no sorted arrays yet
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, back), VRX_SUCCESS);
	EXPECT_EQ(back->num_attributes, schema->num_attributes);
	EXPECT_EQ(back->num_classes, schema->num_classes);
	ASSERT_NE(back->master_dn, nullptr);
	EXPECT_FALSE(back->we_are_master);
	// This server holding the role named in fSMORoleOwner is the master.
	ASSERT_TRUE(samdb_set_ntds_settings_dn(vrx, back->master_dn));
	ASSERT_EQ(dsdb_schema_from_vrx_results(mem, vrx, head, defs, &back, &err), VRX_SUCCESS) << err;
	EXPECT_TRUE(back->we_are_master);

	// Without a schema naming context nothing is read or written, and the
	// schema's map stays.
	vrx_set_opaque(vrx, "schemaNamingContext", nullptr);
	before = schema->prefixmap;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_create_prefix_mapping(vrx, schema, "1.3.6.1.4.1.99998.1"), WERR_GEN_FAILURE));
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_write_prefixes_from_schema_to_vrx(mem, vrx, schema), WERR_GEN_FAILURE));
	EXPECT_EQ(schema->prefixmap, before);
}

// The whole fixture from LDIF text; a failed load keeps the schema the
// database had.
TEST_F(SchemaAttach, SchemaFromLdif)
{
	struct dsdb_schema *base = dsdb_fixture::load_schema(vrx, mem);
	struct vrx_val pm, si;
	// Yields both stored values, but only pm goes into the head record below. The load therefore
	// has no schemaInfo to read and must supply a default.
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_get_oid_mappings_vrx(base, mem, &pm, &si)));
	struct vrx_message *head = vrx_msg_new(mem);
	head->dn = vrx_dn_new(head, vrx, dsdb_fixture::schema_dn);
	vrx_msg_add_value(head, "prefixMap", &pm, nullptr);
	struct vrx_ldif ldif = {VRX_CHANGETYPE_NONE, head};
	char *pf = vrx_ldif_write_string(vrx, mem, &ldif);
	ASSERT_NE(pf, nullptr);
	std::string df = file(dsdb_fixture::ldif_path());

	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_set_schema_from_ldif(vrx, pf, df.c_str())));
	struct dsdb_schema *loaded = dsdb_get_schema(vrx, nullptr);
	ASSERT_NE(loaded, nullptr);
	EXPECT_TRUE(loaded->we_are_master);
	// 42 hex digits for 21 bytes: the FF marker, then a zero revision and a zero GUID.
	EXPECT_STREQ(loaded->schema_info, "FF0000000000000000000000000000000000000000");
	EXPECT_NE(dsdb_attribute_by_lDAPDisplayName(loaded, "member"), nullptr);
	// Loading from LDIF also runs the rewrite to extended DNs, so no separate call is needed here.
	EXPECT_EQ(strncmp(dsdb_class_by_lDAPDisplayName(loaded, "user")->defaultObjectCategory, "<GUID=", 6), 0);

	// Without prefixMap, or with a definition that does not load, nothing
	// changes.
	std::string no_map = std::string("dn: ") + dsdb_fixture::schema_dn + "\ncn: Schema\n\n";
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_set_schema_from_ldif(vrx, no_map.c_str(), df.c_str()), WERR_INVALID_PARAMETER));
	// The added definition has no attributeSyntax, so it is refused. It comes last, after the
	// whole fixture, and still the load as a whole must leave the database's schema alone.
	std::string bad = df + "\ndn: CN=Broken,CN=Schema,CN=Configuration,DC=example,DC=com\n"
	                       "objectClass: attributeSchema\nlDAPDisplayName: broken\nattributeID: 1.2.3.4\n\n";
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_set_schema_from_ldif(vrx, pf, bad.c_str()), WERR_INVALID_PARAMETER));
	EXPECT_EQ(dsdb_get_schema(vrx, nullptr), loaded);
	// Empty text holds no head record at all, which gives the same error as a head without
	// prefixMap.
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_set_schema_from_ldif(vrx, "", df.c_str()), WERR_INVALID_PARAMETER));
}

} // namespace
