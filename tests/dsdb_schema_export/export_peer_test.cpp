// The fixture schema's texts read by outside schema parsers: the OpenLDAP
// export loaded by slaptest beside core.schema, and the description texts
// read by python3-ldap3's RFC 4512 parser.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/dsdb_schema_export.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/hpool.h>
#include <korvi/vrx_module.h>

#include "common/command.h"
#include "common/temp_dir.h"
#include "dsdb_fixture/schema_fixture.h"

namespace {

// Each test loads its own schema and attaches it to the context, because the export function takes
// only the context and finds the schema through it. One test writes the export into files and
// judges it by slaptest's verdict. The other collects one tagged line per description text and, in
// the same order, the fields a parser should find in it, then compares the reader's answers line
// by line. Both need the outside programs to be installed.
class SchemaExportPeer : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		schema = dsdb_fixture::load_schema(vrx, mem);
		ASSERT_NE(schema, nullptr);
		ASSERT_EQ(dsdb_reference_schema(vrx, schema, false), VRX_SUCCESS);
	}
	void TearDown() override { hpool_free(mem); }

	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	struct dsdb_schema *schema = nullptr;
};

// A null list gives an empty string, just like an empty one. The order is kept, so the comparison
// also covers the order in the text.
std::string join(const char *const *l)
{
	std::string s;
	for (size_t i = 0; l != nullptr && l[i] != nullptr; i++)
		s += (i ? "," : "") + std::string(l[i]);
	return s;
}

// What core.schema defines already is left out, and the directory's own
// syntaxes (and the OID syntax, whose rows match without case) become the
// nearest standard ones.
const char *const core_mapping = "cn\nsn\ndescription\nou\no\ntelephoneNumber\nseeAlso\nuserPassword\nmember\n"
                                 "objectClass\nname\ndistinguishedName\nx121Address\npresentationAddress\n"
                                 "givenName\ninitials\ndc\nmail\n"
                                 "top\nperson\norganizationalPerson\norganizationalUnit\norganization\ndMD\n"
                                 "1.2.840.113556.1.4.903:1.3.6.1.4.1.1466.115.121.1.40\n"
                                 "1.2.840.113556.1.4.904:1.3.6.1.4.1.1466.115.121.1.40\n"
                                 "1.2.840.113556.1.4.905:1.3.6.1.4.1.1466.115.121.1.15\n"
                                 "1.2.840.113556.1.4.906:1.3.6.1.4.1.1466.115.121.1.27\n"
                                 "1.2.840.113556.1.4.907:1.3.6.1.4.1.1466.115.121.1.40\n"
                                 "1.2.840.113556.1.4.1221:1.3.6.1.4.1.1466.115.121.1.15\n"
                                 "1.2.840.113556.1.4.1362:1.3.6.1.4.1.1466.115.121.1.15\n"
                                 "1.3.6.1.4.1.1466.115.121.1.38:1.3.6.1.4.1.1466.115.121.1.15\n";

TEST_F(SchemaExportPeer, SlaptestLoadsTheOpenLdapExport)
{
	char *out = dsdb_convert_schema_to_openldap(vrx, "openldap", core_mapping);
	ASSERT_NE(out, nullptr);
	korvi::test::temp_dir dir("schexport");
	ASSERT_TRUE(dir.ok());
	std::string file = dir.write("korvi.schema", out);
	// core.schema has to come first: the export leaves out definitions such as top and person, yet
	// its own classes still refer to them.
	std::string conf = dir.write("slapd.conf", "include /etc/ldap/schema/core.schema\ninclude " + file + "\n");
	// Both output streams are captured, so the verdict is found whichever one it is written to,
	// and the whole output is shown on failure.
	std::string result = korvi::test::command_output("/usr/sbin/slaptest -u -f " + conf + " 2>&1");
	EXPECT_NE(result.find("config file testing succeeded"), std::string::npos) << result;

	// The check has teeth: the same file without the mapping collides with
	// core.schema and is refused.
	char *raw = dsdb_convert_schema_to_openldap(vrx, "openldap", nullptr);
	ASSERT_NE(raw, nullptr);
	std::string raw_file = dir.write("raw.schema", raw);
	std::string raw_conf =
	        dir.write("raw.conf", "include /etc/ldap/schema/core.schema\ninclude " + raw_file + "\n");
	// Only the exit status counts here. Read it together with the first half, which shows that the
	// same command accepts the mapped file.
	int status = system(("/usr/sbin/slaptest -u -f " + raw_conf + " >/dev/null 2>&1").c_str());
	EXPECT_NE(status, 0);
}

TEST_F(SchemaExportPeer, Rfc4512ParserReadsTheTexts)
{
	// in and want grow in step: the text on line n of the input has its expected fields at index
	// n. A text added to one without the other shifts every later comparison.
	std::string in;
	std::vector<std::string> want;
	for (const struct dsdb_attribute *a = schema->attributes; a != nullptr; a = a->next) {
		char *t = schema_attribute_to_description(mem, a);
		ASSERT_NE(t, nullptr);
		in += std::string("A\t") + t + "\n";
		// True and False are spelled as Python prints them, since the answers come from a Python
		// script.
		want.push_back(std::string(a->attributeID_oid) + "|" + a->lDAPDisplayName + "|" +
		               (a->isSingleValued ? "True" : "False") + "|" + (a->systemOnly ? "True" : "False") + "|" +
		               a->syntax->ldap_oid);
	}
	// Indexed by objectClassCategory, which must be 0 to 3. Categories 0 and 1 are both written as
	// STRUCTURAL.
	static const char *const kinds[] = {"STRUCTURAL", "STRUCTURAL", "ABSTRACT", "AUXILIARY"};
	for (const struct dsdb_class *c = schema->classes; c != nullptr; c = c->next) {
		char *t = schema_class_to_description(mem, c);
		ASSERT_NE(t, nullptr);
		in += std::string("C\t") + t + "\n";
		const char **must = dsdb_attribute_list(mem, c, ATTR_LIST_ALL_MUST);
		const char **may = dsdb_attribute_list(mem, c, ATTR_LIST_ALL_MAY);
		// top names itself as superclass. Its text carries no SUP, so the expected field is empty.
		bool self = strcasecmp(c->subClassOf, c->lDAPDisplayName) == 0;
		want.push_back(std::string(c->governsID_oid) + "|" + c->lDAPDisplayName + "|" +
		               kinds[c->objectClassCategory] + "|" + (self ? "" : c->subClassOf) + "|" + join(must) +
		               "|" + join(may));
		t = schema_class_to_dITContentRule(mem, c, schema);
		ASSERT_NE(t, nullptr);
		in += std::string("D\t") + t + "\n";
		// System auxiliary classes come first, then the others, with a comma only between two
		// non-empty parts: "a" and "b" give "a,b", nothing and "b" give "b".
		std::string aux = join(c->systemAuxiliaryClass);
		if (c->auxiliaryClass != nullptr)
			aux += (aux.empty() ? "" : ",") + join(c->auxiliaryClass);
		// The closing bar marks the end of the fields checked for a content rule; the loop below
		// then compares only this beginning of the line.
		want.push_back(std::string(c->governsID_oid) + "|" + c->lDAPDisplayName + "|" + aux + "|");
	}
	korvi::test::temp_dir dir("schtexts");
	ASSERT_TRUE(dir.ok());
	std::istringstream got(
	        korvi::test::python_output("tests/dsdb_schema_export/rfc4512_read.py", dir.write("texts.txt", in)));
	std::string line;
	size_t i = 0;
	while (std::getline(got, line)) {
		// Stops before an answer beyond the expected ones would index past the end of want. Too
		// few answers are caught by the count after the loop.
		ASSERT_LT(i, want.size()) << line;
		// Content rules: the lists are checked by the unit tests; here the
		// parser must find the rule's own fields.
		if (want[i].back() == '|')
			EXPECT_EQ(line.substr(0, want[i].size()), want[i]);
		else
			EXPECT_EQ(line, want[i]);
		i++;
	}
	EXPECT_EQ(i, want.size());
}

} // namespace
