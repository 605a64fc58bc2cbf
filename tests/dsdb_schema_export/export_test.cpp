// Schema description texts and whole-schema export files over the fixture
// schema.
#include <chrono>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/dsdb_schema_export.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/hpool.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"
#include "common/time_limits.h"
#include "dsdb/schema_internal.h"
#include "dsdb_schema_export/export_fixture.h"

namespace {

// Adds lookups by name and a null check to the shared fixture. The tests either pass single
// records to the description functions and compare the text, or pass the context to the
// whole-schema export, which finds the schema through the reference made in SetUp, and search the
// result. Some tests add classes or change a record in place; this stays within the test, because
// each one loads its own schema.
class SchemaExport : public dsdb_export_test::SchemaFixture {
protected:
	const struct dsdb_attribute *attr(const char *n) { return dsdb_attribute_by_lDAPDisplayName(schema, n); }
	const struct dsdb_class *cls(const char *n) { return dsdb_class_by_lDAPDisplayName(schema, n); }
	// Reports a null result as a failure and goes on with an empty string, because building a
	// std::string from null is undefined. The caller gets its own copy of the text.
	std::string text(char *s)
	{
		EXPECT_NE(s, nullptr);
		return s != nullptr ? s : "";
	}
};

TEST_F(SchemaExport, SubschemaTexts)
{
	// The functions all run while this array is initialised; the loop afterwards only compares.
	// The rows for top and securityPrincipal check just the beginning, and the substr lengths 40
	// and 66 are the lengths of the expected strings, so they must change together. In the direct
	// calls, a null argument leaves its field out and a category of -1 writes no class kind.
	struct row {
		std::string got, want;
	} rows[] = {
	        {text(schema_attribute_to_description(mem, attr("lDAPDisplayName"))),
	         "( 1.2.840.113556.1.2.460 NAME 'lDAPDisplayName' SYNTAX '1.3.6.1.4.1.1466.115.121.1.15' SINGLE-VALUE "
	         "NO-USER-MODIFICATION )"},
	        {text(schema_attribute_to_description(mem, attr("member"))),
	         "( 2.5.4.31 NAME 'member' SYNTAX '1.3.6.1.4.1.1466.115.121.1.12' )"},
	        {text(schema_attribute_to_extendedInfo(mem, attr("objectGUID"))),
	         "( 1.2.840.113556.1.4.2 NAME 'objectGUID' RANGE-LOWER '16' RANGE-UPPER '16' PROPERTY-GUID "
	         "'E77996BFE60DD011A28500AA003049E2' PROPERTY-SET-GUID '00000000000000000000000000000000' INDEXED "
	         "SYSTEM-ONLY )"},
	        {text(schema_class_to_description(mem, cls("secret"))),
	         "( 1.2.840.113556.1.5.28 NAME 'secret' SUP leaf STRUCTURAL MAY (currentValue $ lastSetTime $ "
	         "priorSetTime $ priorValue ) )"},
	        {text(schema_class_to_description(mem, cls("foreignSecurityPrincipal"))),
	         "( 1.2.840.113556.1.5.76 NAME 'foreignSecurityPrincipal' SUP top STRUCTURAL MUST (objectSid ) )"},
	        // top is its own superclass: no SUP.
	        {text(schema_class_to_description(mem, cls("top"))).substr(0, 40),
	         "( 2.5.6.0 NAME 'top' ABSTRACT MUST (obje"},
	        {text(schema_class_to_description(mem, cls("securityPrincipal"))).substr(0, 66),
	         "( 1.2.840.113556.1.5.6 NAME 'securityPrincipal' SUP top AUXILIARY "},
	        {text(schema_class_to_extendedInfo(mem, cls("user"))),
	         "( 1.2.840.113556.1.5.9 NAME 'user' CLASS-GUID 'BA7A96BFE60DD011A28500AA003049E2' )"},
	        // Content rules: the auxiliary classes and their lists.
	        {text(schema_class_to_dITContentRule(mem, cls("person"), schema)), "( 2.5.6.6 NAME 'person' )"},
	        {text(schema_class_to_dITContentRule(mem, cls("group"), schema)),
	         "( 1.2.840.113556.1.5.8 NAME 'group' AUX ( securityPrincipal $ mailRecipient ) MUST (objectSid $ "
	         "sAMAccountName $ cn ) MAY (sAMAccountType $ securityIdentifier $ sIDHistory $ mail $ "
	         "telephoneNumber $ userPassword ) )"},
	        // Two MUST items, as the directory writes them.
	        {text(schema_class_description(mem, SCHEMA_TEXT_SUBSCHEMA, " ", "1.2.3", "x", nullptr, "top", 1,
	                                       (const char *const[]){"a", "b", nullptr}, nullptr, nullptr)),
	         "( 1.2.3 NAME 'x' SUP top STRUCTURAL MUST (a $ b ) )"},
	        {text(schema_class_description(mem, SCHEMA_TEXT_OPENLDAP, " ", "1.2.3", "x", nullptr, nullptr, -1,
	                                       (const char *const[]){"a", nullptr}, nullptr, nullptr)),
	         "( 1.2.3 NAME 'x' MUST ( a ) )"},
	        {text(schema_attribute_description(mem, SCHEMA_TEXT_SUBSCHEMA, " ", "1.2", "n", nullptr, nullptr,
	                                           nullptr, false, false, nullptr, nullptr, nullptr, nullptr, false,
	                                           false)),
	         "( 1.2 NAME 'n' )"},
	};
	// EXPECT lets the loop go on, so one run shows every row that differs.
	for (const auto &r : rows)
		EXPECT_EQ(r.got, r.want);
}

// Twelve MAY items break the line after the 5th and 10th for OpenLDAP only.
TEST_F(SchemaExport, LongListsBreakForOpenLdap)
{
	std::vector<std::string> names;
	std::vector<const char *> may;
	// All names are in place before the next loop takes their pointers, since a growing vector
	// would move the strings.
	for (int i = 1; i <= 12; i++)
		names.push_back("a" + std::to_string(i));
	for (const auto &n : names)
		may.push_back(n.c_str());
	// The list is read up to a null entry, so the vector needs one at its end.
	may.push_back(nullptr);
	std::string items = "a1 $ a2 $ a3 $ a4 $ a5 $\n   a6 $ a7 $ a8 $ a9 $ a10 $\n   a11 $ a12 ";
	// The string after the target is put between the fields, here a new line with two spaces. The
	// second call below passes the same arguments except for the target, so the missing breaks
	// inside its list come from the target alone.
	EXPECT_EQ(text(schema_class_description(mem, SCHEMA_TEXT_OPENLDAP, "\n  ", "1.2.3", "x", nullptr, nullptr, 2,
	                                        nullptr, may.data(), nullptr)),
	          "(\n  1.2.3\n  NAME 'x'\n  ABSTRACT\n  MAY ( " + items + ")\n  )");
	std::string flat = "a1 $ a2 $ a3 $ a4 $ a5 $ a6 $ a7 $ a8 $ a9 $ a10 $ a11 $ a12 ";
	EXPECT_EQ(text(schema_class_description(mem, SCHEMA_TEXT_FEDORA_DS, "\n  ", "1.2.3", "x", nullptr, nullptr, 2,
	                                        nullptr, may.data(), nullptr)),
	          "(\n  1.2.3\n  NAME 'x'\n  ABSTRACT\n  MAY ( " + flat + ")\n  )");
}

TEST_F(SchemaExport, WholeSchemaFiles)
{
	// The target name is matched without regard to case: other tests pass "openldap". No mapping
	// may be given as null or, as in the next line, as an empty string.
	std::string ol = text(dsdb_convert_schema_to_openldap(vrx, "OpenLDAP", nullptr));
	std::string fd = text(dsdb_convert_schema_to_openldap(vrx, "fedora-ds", ""));
	// rfind with position 0 looks only at the start of the text, so this checks how the file
	// begins.
	EXPECT_EQ(fd.rfind("dn: cn=schema\nattributeTypes: (\n  ", 0), 0u) << fd.substr(0, 80);
	EXPECT_EQ(ol.rfind("attributetype (\n  ", 0), 0u) << ol.substr(0, 80);
	EXPECT_NE(ol.find("attributetype (\n  1.2.840.113556.1.4.221\n  NAME 'sAMAccountName'\n  EQUALITY "
	                  "caseIgnoreMatch\n  SUBSTR caseIgnoreSubstringsMatch\n  SYNTAX "
	                  "1.3.6.1.4.1.1466.115.121.1.15\n  SINGLE-VALUE\n  )\n\n"),
	          std::string::npos);
	// Attributes first, then classes from top down, each before its
	// subclasses; every class that top leads to is there once.
	size_t last_attr = ol.rfind("attributetype ");
	// Starting from the last attribute definition makes the first step of the loop prove that no
	// attribute follows top.
	size_t prev = last_attr;
	for (const char *oid :
	     {"2.5.6.0\n", "2.5.6.6\n", "2.5.6.7\n", "1.2.840.113556.1.5.9\n", "1.2.840.113556.1.3.30\n"}) {
		size_t at = ol.find(std::string("objectclass (\n  ") + oid);
		ASSERT_NE(at, std::string::npos) << oid;
		EXPECT_GT(at, prev) << oid;
		prev = at;
	}
	size_t classes = 0;
	for (size_t at = 0; (at = ol.find("objectclass (", at)) != std::string::npos; at++)
		classes++;
	// With as many definitions as the schema has classes, no class can be written twice unless
	// another is missing.
	EXPECT_EQ(classes, schema->num_classes);
	EXPECT_NE(ol.find("objectclass (\n  2.5.6.0\n  NAME 'top'\n  ABSTRACT\n  MUST ( "), std::string::npos);
	// The search is case-sensitive: the OpenLDAP keyword must not appear, while the objectClasses
	// lines are expected.
	EXPECT_EQ(fd.find("objectclass"), std::string::npos);
	EXPECT_NE(fd.find("\nobjectClasses: (\n  2.5.6.0\n"), std::string::npos);
}

TEST_F(SchemaExport, AuxiliaryClassesWithoutAttributesAreWalkedOnce)
{
	// Thirty auxiliary classes without attributes of their own, each naming
	// the next twice: deciding that their lists are empty, not exhausted,
	// must not take every one of the 2^30 paths.
	std::vector<std::string> n;
	for (int i = 0; i < 30; i++)
		n.push_back("emptyAux" + std::to_string(i));
	for (int i = 0; i < 30; i++) {
		auto *c = hpool_zero(schema, struct dsdb_class);
		// The names are copied onto the class because the schema lives until TearDown, longer than
		// the local vector.
		c->lDAPDisplayName = hpool_strdup(c, n[i].c_str());
		c->cn = c->lDAPDisplayName;
		c->subClassOf = "top";
		c->objectClassCategory = 3;
		c->governsID_id = 0x000C0000 + i;
		c->governsID_oid = hpool_asprintf(c, "1.2.840.113556.1.5.%u", 60000 + i);
		// The index wraps, so the last class names the first and the chain is also a ring.
		const char *next = hpool_strdup(c, n[(i + 1) % 30].c_str());
		// Three zeroed slots for two names: the third stays null and ends the list.
		c->auxiliaryClass = hpool_zero_array(c, const char *, 3);
		c->auxiliaryClass[0] = next;
		c->auxiliaryClass[1] = next;
		korvi::dsdb::list_add_head(schema->classes, c);
	}
	// The schema was indexed when it was loaded. Without another set-up, the new classes would be
	// in the list but not found by name.
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0);
	// Ends the process if the export never returns. The time bound after it catches an export that
	// does return but is slow, and alarm(0) keeps the alarm from striking a later test.
	alarm(20 * korvi::test::kSlowdown); // a walk of every path ends the test run
	auto start = std::chrono::steady_clock::now();
	std::string ol = text(dsdb_convert_schema_to_openldap(vrx, "OpenLDAP", nullptr));
	EXPECT_LT(std::chrono::steady_clock::now() - start, korvi::test::runaway_bound(5000));
	alarm(0);
	EXPECT_NE(ol.find("NAME 'emptyAux7'"), std::string::npos);
}

TEST_F(SchemaExport, MappingText)
{
	// A line "a:b" replaces a with b, and a name alone leaves that definition out. Comments, empty
	// lines and spaces around the parts are ignored. A syntax OID can be replaced in the same way
	// as an attribute's.
	const char *map = "# comment\n"
	                  "\n"
	                  "1.2.840.113556.1.4.221 : 9.9.9.221\n"
	                  "sAMAccountName:uid\n"
	                  "  description  \n"
	                  "person\n"
	                  "1.3.6.1.4.1.1466.115.121.1.15:1.1.1.15\n"
	                  "user";
	std::string out = text(dsdb_convert_schema_to_openldap(vrx, nullptr, map));
	EXPECT_EQ(out.find("1.2.840.113556.1.4.221"), std::string::npos);
	// Both mappings hit the same attribute: one line changes its OID, the other its name.
	EXPECT_NE(out.find("  9.9.9.221\n  NAME 'uid'\n"), std::string::npos);
	EXPECT_EQ(out.find("sAMAccountName"), std::string::npos); // also in every MUST and MAY list
	EXPECT_NE(out.find("$ uid "), std::string::npos);
	EXPECT_EQ(out.find("NAME 'description'"), std::string::npos);
	EXPECT_EQ(out.find("1.3.6.1.4.1.1466.115.121.1.15"), std::string::npos);
	// A class left out is not written, its subclasses are; a last line
	// without newline does nothing.
	EXPECT_EQ(out.find("NAME 'person'"), std::string::npos);
	// The subclass still names person as its superclass, so whoever loads the result must have
	// that class from elsewhere.
	EXPECT_NE(out.find("NAME 'organizationalPerson'\n  SUP person\n"), std::string::npos);
	EXPECT_NE(out.find("NAME 'user'"), std::string::npos);

	// An OID alone, with nothing to map it to, fails the whole conversion instead of being
	// skipped.
	EXPECT_EQ(dsdb_convert_schema_to_openldap(vrx, nullptr, "1.2.3.4\n"), nullptr);
	EXPECT_EQ(dsdb_convert_schema_to_openldap(vrx, "other", nullptr), nullptr);
	// This context has no schema attached, so there is nothing to export.
	struct vrx_context *bare = vrx_init(mem, nullptr);
	EXPECT_EQ(dsdb_convert_schema_to_openldap(bare, nullptr, nullptr), nullptr);
	// A class tree that names a class the schema lacks fails as a whole.
	auto *top = (struct dsdb_class *)cls("top");
	// Changes the record in place without a new set-up. The other classes still name top as their
	// superclass, and that name no longer leads to a class.
	top->lDAPDisplayName = "notTop";
	EXPECT_EQ(dsdb_convert_schema_to_openldap(vrx, nullptr, nullptr), nullptr);
	// Puts the right name back into the schema that the context still refers to.
	top->lDAPDisplayName = "top";
}

TEST_F(SchemaExport, AllocationFailures)
{
	// The records are looked up outside the callback, so only the text functions meet failing
	// allocations.
	const struct dsdb_attribute *guid = attr("objectGUID");
	const struct dsdb_class *group = cls("group"), *user = cls("user");
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		char *a = schema_attribute_to_description(ctx, guid);
		char *b = schema_attribute_to_extendedInfo(ctx, guid);
		char *c = schema_class_to_description(ctx, user);
		char *d = schema_class_to_dITContentRule(ctx, group, schema);
		char *e = schema_class_to_extendedInfo(ctx, user);
		if (a && b && c && d && e)
			return true;
		// When one text is missing, the others are released so that a failed round leaves none of
		// them on ctx.
		for (char *p : {a, b, c, d, e})
			hpool_free(p);
		return false;
	});
	// The whole export over a small schema of its own.
	struct vrx_message *pick[4] = {};
	for (struct vrx_message *m : dsdb_fixture::read_records(vrx, mem)) {
		std::string dn = vrx_dn_get_linearized(m->dn);
		// Gives each wanted record a fixed slot and any other record -1. The comma in the prefix
		// makes the whole first component match, so CN=Person, does not take a longer name that
		// begins with Person.
		int i = dn.rfind("CN=Top,", 0) == 0           ? 0
		        : dn.rfind("CN=Person,", 0) == 0      ? 1
		        : dn.rfind("CN=Surname,", 0) == 0     ? 2
		        : dn.rfind("CN=Common-Name,", 0) == 0 ? 3
		                                              : -1;
		if (i >= 0)
			pick[i] = m;
	}
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct vrx_context *v = vrx_init(ctx, nullptr);
		struct dsdb_schema *s = v != nullptr ? dsdb_new_schema(v) : nullptr;
		// From here on ok carries the result. Each && stops at the first failure, so no later step
		// works on a schema that is only partly built.
		bool ok = s != nullptr && W_ERROR_IS_OK(dsdb_schema_pfm_new(s, &s->prefixmap));
		for (struct vrx_message *m : pick)
			ok = ok && W_ERROR_IS_OK(dsdb_schema_set_el_from_vrx_msg(v, s, m));
		// The set-up has to succeed before the schema is attached, because the export looks
		// classes up by name.
		ok = ok && dsdb_setup_sorted_accessors(v, s) == 0 && dsdb_reference_schema(v, s, false) == 0;
		// The one-line mapping makes the export go through its mapping code as well.
		char *out = ok ? dsdb_convert_schema_to_openldap(v, "openldap", "x:y\n") : nullptr;
		if (out != nullptr) {
			EXPECT_NE(strstr(out, "NAME 'person'"), nullptr);
			return true;
		}
		// The schema was allocated on v, so releasing v drops everything this round had built.
		hpool_free(v);
		return false;
	});
}

} // namespace
