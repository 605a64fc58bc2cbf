// The syntax table's object-class encodings and the time conversions
// against independent implementations: openssl's asn1parse reads the
// encodings, Python's datetime gives the seconds of time texts.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb_syntax.h>

#include "common/command.h"
#include "common/temp_dir.h"
#include "dsdb/schema_syntax_internal.h"
#include "dsdb_syntax/syntax_fixture.h"

namespace {

using namespace syntax_test;

TEST(SyntaxReference, OpensslReadsTheObjectClassEncodings)
{
	const struct {
		int row;
		const char *oid;
	} rows[] = {{16, "1.3.12.2.1011.28.0.714"}, {17, "1.2.840.113556.1.1.1.11"}, {18, "2.6.6.1.2.5.11.29"},
	            {19, "1.2.840.113556.1.1.1.6"}, {20, "1.3.12.2.1011.28.0.732"},  {21, "1.3.12.2.1011.28.0.702"},
	            {22, "1.2.840.113556.1.1.1.12"}};
	auto table = korvi::dsdb::syntax::table();
	korvi::test::temp_dir dir("omoc");
	for (const auto &r : rows) {
		SCOPED_TRACE(r.oid);
		const struct vrx_val &omoc = table[(size_t)r.row].oMObjectClass;
		ASSERT_LT(omoc.length, 128u);
		std::vector<uint8_t> tlv = {0x06, (uint8_t)omoc.length};
		tlv.insert(tlv.end(), omoc.data, omoc.data + omoc.length);
		std::string der = dir.write("omoc.der", tlv);
		std::string out =
		        korvi::test::command_output("openssl asn1parse -inform DER -oid /dev/null -in '" + der + "'");
		// "0:d=0  hl=2 l=   9 prim: OBJECT            :1.3.12.2.1011.28.0.714"
		EXPECT_NE(out.find("prim: OBJECT"), std::string::npos) << out;
		EXPECT_EQ(out.substr(out.rfind(':') + 1), std::string(r.oid) + "\n") << out;
	}
}

class TimeReference : public SyntaxSchema {
protected:
	void SetUp() override
	{
		SyntaxSchema::SetUp();
		finish();
	}
	std::string stored(const char *name, uint64_t seconds)
	{
		const struct dsdb_attribute *a = attr(name);
		std::vector<uint8_t> b(8);
		for (int i = 0; i < 8; i++)
			b[(size_t)i] = (uint8_t)(seconds >> (8 * i));
		auto in = drs(a->attributeID_id, {b});
		struct vrx_message_element out = {};
		EXPECT_TRUE(W_ERROR_IS_OK(a->syntax->drsuapi_to_vrx(&ctx, a, &in, mem, &out)));
		return out.num_values == 1 ? text(out.values[0]) : "";
	}
	uint64_t replicated(const char *name, const std::string &value)
	{
		const struct dsdb_attribute *a = attr(name);
		auto in = el(name, {value});
		struct drsuapi_DsReplicaAttribute out = {};
		EXPECT_TRUE(W_ERROR_IS_OK(a->syntax->vrx_to_drsuapi(&ctx, a, &in, mem, &out)));
		EXPECT_TRUE(W_ERROR_IS_OK(a->syntax->validate_vrx(&ctx, a, &in))) << value;
		uint64_t s = 0;
		for (int i = 7; i >= 0; i--)
			s = (s << 8) | out.value_ctr.values[0].blob->data[i];
		return s;
	}
};

TEST_F(TimeReference, RandomInstantsAgreeWithPythonDatetime)
{
	std::string out = korvi::test::python_output("tests/dsdb_syntax/time_reference.py", "40 300");
	std::istringstream in(out);
	uint64_t seconds = 0;
	std::string utc, gen;
	int n = 0;
	while (in >> seconds >> utc >> gen) {
		SCOPED_TRACE(utc);
		EXPECT_EQ(stored("testUtcTime", seconds), utc);
		EXPECT_EQ(stored("whenCreated", seconds), gen);
		EXPECT_EQ(replicated("testUtcTime", utc), seconds);
		EXPECT_EQ(replicated("whenCreated", gen), seconds);
		n++;
	}
	EXPECT_EQ(n, 300) << out;
}

} // namespace
