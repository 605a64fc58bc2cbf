// Truth values, integers, times, byte strings, Unicode strings, presentation
// addresses and the not-implemented stand-in: one table per direction, run
// through each attribute's own syntax row.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb_syntax.h>
#include <korvi/hpool.h>

#include "common/alloc_fail.h"
#include "dsdb_syntax/syntax_fixture.h"

namespace {

using namespace syntax_test;

struct to_stored_case {
	const char *attr;
	const char *blob_hex;
	WERROR want;
	const char *text;
};

const to_stored_case to_stored_cases[] = {
        {"isDeleted", "01000000", WERR_OK, "TRUE"},
        {"isDeleted", "FFFFFFFF", WERR_OK, "TRUE"},
        {"isDeleted", "00000000", WERR_OK, "FALSE"},
        {"isDeleted", "01", WERR_GEN_FAILURE, nullptr},
        {"userAccountControl", "FFFFFFFF", WERR_OK, "-1"},
        {"userAccountControl", "00020000", WERR_OK, "512"},
        {"userAccountControl", "0000000000", WERR_GEN_FAILURE, nullptr},
        {"pwdLastSet", "FFFFFFFFFFFFFFFF", WERR_OK, "-1"},
        {"pwdLastSet", "0000A7DCE259D401", WERR_OK, "131829120000000000"},
        {"pwdLastSet", "01000000", WERR_GEN_FAILURE, nullptr},
        {"testUtcTime", "0000000000000000", WERR_OK, "16010101000000.0Z"},
        {"testUtcTime", "0033100503000000", WERR_OK, "120101000000Z"},
        {"testUtcTime", "00A19CEC02000000", WERR_OK, "990101000000Z"},
        {"testUtcTime", "00331005030000", WERR_GEN_FAILURE, nullptr},
        {"whenCreated", "0000000000000000", WERR_OK, "16010101000000.0Z"},
        {"whenCreated", "0033100503000000", WERR_OK, "20120101000000.0Z"},
        {"whenCreated", "", WERR_GEN_FAILURE, nullptr},
        {"objectSid", "010100000000000512000000", WERR_OK, "\x01\x01\0\0\0\0\0\x05\x12\0\0\0"},
        {"objectSid", "", WERR_GEN_FAILURE, nullptr},
        {"cn", "41004200", WERR_OK, "AB"},
        {"cn", "E400", WERR_OK, "\xC3\xA4"},
        {"cn", "", WERR_GEN_FAILURE, nullptr},
        {"presentationAddress", "0C000000410042004300", WERR_GEN_FAILURE, nullptr},
        {"presentationAddress", "0A000000410042004300", WERR_OK, "ABC"},
        {"presentationAddress", "08000000410000004200", WERR_GEN_FAILURE, nullptr},
        {"presentationAddress", "0A000000410000004200", WERR_OK, "A"},
        {"presentationAddress", "04000000", WERR_OK, ""},
        {"presentationAddress", "0400", WERR_GEN_FAILURE, nullptr},
        {"testAccessPoint", "DEADBEEF", WERR_OK, "Object(Access-Point): not implemented"},
        {"testAccessPoint", "", WERR_OK, "Object(Access-Point): not implemented"},
};

// objectSid's text above holds NULs: compare by length from the table.
size_t text_length(const to_stored_case &c)
{
	return std::string(c.attr) == "objectSid" ? 12 : strlen(c.text);
}

class Scalar : public SyntaxSchema {
protected:
	void SetUp() override
	{
		SyntaxSchema::SetUp();
		finish();
	}
	struct dsdb_attribute *mut(const char *name) { return const_cast<struct dsdb_attribute *>(attr(name)); }
	void set_range(const char *name, std::optional<uint32_t> lo, std::optional<uint32_t> hi)
	{
		struct dsdb_attribute *a = mut(name);
		a->rangeLower = lo ? (uint32_t *)hpool_memdup(a, &*lo, sizeof(uint32_t)) : nullptr;
		a->rangeUpper = hi ? (uint32_t *)hpool_memdup(a, &*hi, sizeof(uint32_t)) : nullptr;
	}
	WERROR to_vrx(const char *name, const std::vector<uint8_t> &blob, struct vrx_message_element *out)
	{
		const struct dsdb_attribute *a = attr(name);
		auto in = drs(a->attributeID_id, {blob});
		return a->syntax->drsuapi_to_vrx(&ctx, a, &in, mem, out);
	}
	WERROR to_drs(const char *name, const std::string &value, struct drsuapi_DsReplicaAttribute *out)
	{
		const struct dsdb_attribute *a = attr(name);
		auto in = el(name, {value});
		return a->syntax->vrx_to_drsuapi(&ctx, a, &in, mem, out);
	}
	WERROR validate(const char *name, const std::string &value)
	{
		const struct dsdb_attribute *a = attr(name);
		auto in = el(name, {value});
		return a->syntax->validate_vrx(&ctx, a, &in);
	}
};

TEST_F(Scalar, ReplicatedBlobsToStoredText)
{
	for (const auto &c : to_stored_cases) {
		SCOPED_TRACE(std::string(c.attr) + " " + c.blob_hex);
		struct vrx_message_element out = {};
		WERROR werr = to_vrx(c.attr, unhex(c.blob_hex), &out);
		ASSERT_TRUE(W_ERROR_EQUAL(werr, c.want)) << win_errstr(werr);
		if (!W_ERROR_IS_OK(werr))
			continue;
		EXPECT_EQ(out.flags, 0u);
		EXPECT_STREQ(out.name, c.attr);
		ASSERT_EQ(out.num_values, 1u);
		EXPECT_EQ(text(out.values[0]), std::string(c.text, text_length(c)));
		EXPECT_EQ(out.values[0].data[out.values[0].length], 0) << "stored values carry a terminator";
	}
}

struct to_drs_case {
	const char *attr;
	const char *text;
	WERROR want;
	const char *blob_hex;
};

const to_drs_case to_drs_cases[] = {
        {"isDeleted", "TRUE", WERR_OK, "01000000"},
        {"isDeleted", "FALSE", WERR_OK, "00000000"},
        {"isDeleted", "True", WERR_GEN_FAILURE, nullptr},
        {"isDeleted", "TRU", WERR_GEN_FAILURE, nullptr},
        {"isDeleted", "TRUEX", WERR_GEN_FAILURE, nullptr},
        {"userAccountControl", "0x10", WERR_OK, "10000000"},
        {"userAccountControl", "010", WERR_OK, "08000000"},
        {"userAccountControl", "4294967297", WERR_OK, "01000000"},
        {"userAccountControl", "-1", WERR_OK, "FFFFFFFF"},
        {"userAccountControl", "abc", WERR_OK, "00000000"},
        {"pwdLastSet", "-1", WERR_OK, "FFFFFFFFFFFFFFFF"},
        {"pwdLastSet", "131829120000000000", WERR_OK, "0000A7DCE259D401"},
        {"pwdLastSet", "010", WERR_OK, "0A00000000000000"},
        {"testUtcTime", "16010101000000.0Z", WERR_OK, "0000000000000000"},
        {"testUtcTime", "120101000000Z", WERR_OK, "0033100503000000"},
        {"testUtcTime", "990101000000Z", WERR_OK, "00A19CEC02000000"},
        {"testUtcTime", "100101000000Z", WERR_OK, "00CC4D0103000000"},
        {"testUtcTime", "garbage", WERR_OK, "0000000000000000"},
        {"whenCreated", "16010101000000.0Z", WERR_OK, "0000000000000000"},
        {"whenCreated", "20120101000000.0Z", WERR_OK, "0033100503000000"},
        {"whenCreated", "garbage", WERR_DS_INVALID_ATTRIBUTE_SYNTAX, nullptr},
        {"objectSid", "\x01\x02\x03", WERR_OK, "010203"},
        {"cn", "AB", WERR_OK, "41004200"},
        {"cn", "\xC3\xA4", WERR_OK, "E400"},
        {"cn", "\xFF\xFE", WERR_GEN_FAILURE, nullptr},
        {"presentationAddress", "AB", WERR_OK, "0800000041004200"},
        {"presentationAddress", "", WERR_OK, "04000000"},
        {"testAccessPoint", "x", WERR_GEN_FAILURE, nullptr},
};

TEST_F(Scalar, StoredTextToReplicatedBlobs)
{
	for (const auto &c : to_drs_cases) {
		SCOPED_TRACE(std::string(c.attr) + " " + c.text);
		struct drsuapi_DsReplicaAttribute out = {};
		WERROR werr = to_drs(c.attr, c.text, &out);
		ASSERT_TRUE(W_ERROR_EQUAL(werr, c.want)) << win_errstr(werr);
		if (!W_ERROR_IS_OK(werr))
			continue;
		EXPECT_EQ((uint32_t)out.attid, attr(c.attr)->attributeID_id);
		ASSERT_EQ(out.value_ctr.num_values, 1u);
		ASSERT_NE(out.value_ctr.values[0].blob, nullptr);
		EXPECT_EQ(hex(*out.value_ctr.values[0].blob), c.blob_hex);
	}
}

struct validate_case {
	const char *attr;
	const char *text;
	std::optional<uint32_t> lower, upper;
	WERROR want;
};

const WERROR ok = WERR_OK, bad = WERR_DS_INVALID_ATTRIBUTE_SYNTAX;

const validate_case validate_cases[] = {
        {"isDeleted", "TRUE", {}, {}, ok},
        {"isDeleted", "FALSE", {}, {}, ok},
        {"isDeleted", "True", {}, {}, bad},
        {"isDeleted", "", {}, {}, bad},
        {"userAccountControl", "2147483647", {}, {}, ok},
        {"userAccountControl", "-2147483648", {}, {}, ok},
        {"userAccountControl", "2147483648", {}, {}, bad},
        {"userAccountControl", "12 ", {}, {}, bad},
        {"userAccountControl", " 12", {}, {}, ok},
        {"userAccountControl", "abc", {}, {}, bad},
        {"userAccountControl", "-12345678901", {}, {}, bad},
        {"userAccountControl", "-5", 0u, {}, bad},
        {"userAccountControl", "5", 0u, 5u, ok},
        {"userAccountControl", "6", 0u, 5u, bad},
        // The bounds are read as signed 32-bit numbers.
        {"userAccountControl", "-2", 0xFFFFFFFEu, {}, ok},
        {"pwdLastSet", "-1", {}, {}, ok},
        {"pwdLastSet", "-1", 0u, {}, bad},
        {"pwdLastSet", "9223372036854775807", {}, {}, ok},
        {"pwdLastSet", "9223372036854775808", {}, {}, bad},
        {"pwdLastSet", "000000000000000000001", {}, {}, bad},
        {"pwdLastSet", "4294967296", {}, 0xFFFFFFFFu, bad},
        {"testUtcTime", "120101000000Z", {}, {}, ok},
        {"testUtcTime", "20120101000000Z", {}, {}, bad},
        {"testUtcTime", "garbage", {}, {}, bad},
        {"testUtcTime", "120101000000Z", 1325376001u, {}, bad},
        {"testUtcTime", "120101000000Z", {}, 1325375999u, bad},
        {"testUtcTime", "120101000000Z", 1325376000u, 1325376000u, ok},
        {"whenCreated", "20120101000000.0Z", {}, {}, ok},
        {"whenCreated", "garbage", {}, {}, bad},
        {"whenCreated", "20120101000000.0Z", 1325376001u, {}, bad},
        {"whenCreated", "20120101000000.0Z", {}, 1325375999u, bad},
        {"objectSid", "", {}, {}, bad},
        {"objectSid", "abcd", {}, 4u, ok},
        {"objectSid", "abcde", {}, 4u, bad},
        {"objectSid", "abc", 4u, {}, bad},
        {"cn", "AB", {}, 2u, ok},
        {"cn", "ABC", {}, 2u, bad},
        {"cn", "\xC3\xA4\xC3\xA4", {}, 2u, ok},
        {"cn", "A", 2u, {}, bad},
        {"cn", "", {}, {}, bad},
        {"cn", "\xFF", {}, {}, bad},
        {"presentationAddress", "ABC", {}, 2u, bad},
        {"presentationAddress", "AB", {}, 2u, ok},
        {"testAccessPoint", "x", {}, {}, WERR_GEN_FAILURE},
};

TEST_F(Scalar, StoredValuesValidate)
{
	for (const auto &c : validate_cases) {
		SCOPED_TRACE(std::string(c.attr) + " '" + c.text + "'");
		set_range(c.attr, c.lower, c.upper);
		WERROR werr = validate(c.attr, c.text);
		EXPECT_TRUE(W_ERROR_EQUAL(werr, c.want)) << win_errstr(werr);
		set_range(c.attr, {}, {});
	}
}

TEST_F(Scalar, AttributesWithoutValidAttidAreRefusedBeforeTheirValues)
{
	for (const char *name : {"isDeleted", "userAccountControl", "pwdLastSet", "testUtcTime", "whenCreated",
	                         "objectSid", "cn", "presentationAddress"}) {
		SCOPED_TRACE(name);
		mut(name)->attributeID_id = DRSUAPI_ATTID_INVALID;
		struct drsuapi_DsReplicaAttribute out = {};
		// Values no converter could read: the ATTID check comes first.
		auto in = el(name, {"\xFF\xFF"});
		const struct dsdb_attribute *a = mut(name);
		EXPECT_TRUE(W_ERROR_EQUAL(a->syntax->vrx_to_drsuapi(&ctx, a, &in, mem, &out),
		                          WERR_DS_ATT_NOT_DEF_IN_SCHEMA));
		EXPECT_TRUE(W_ERROR_EQUAL(a->syntax->validate_vrx(&ctx, a, &in), WERR_DS_ATT_NOT_DEF_IN_SCHEMA));
		// The stored direction does not look at the ATTID.
		struct vrx_message_element stored = {};
		auto blob = drs(0, {{0, 0, 0, 0, 0, 0, 0, 0}});
		WERROR werr = a->syntax->drsuapi_to_vrx(&ctx, a, &blob, mem, &stored);
		EXPECT_FALSE(W_ERROR_EQUAL(werr, WERR_DS_ATT_NOT_DEF_IN_SCHEMA)) << win_errstr(werr);
	}
	struct dsdb_attribute *a = mut("objectSid");
	struct vrx_val v = {(uint8_t *)"x", 1};
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_syntax_blob_validate_one_val(&ctx, a, &v), WERR_DS_ATT_NOT_DEF_IN_SCHEMA));
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_syntax_unicode_validate_one_val(&ctx, a, &v), WERR_DS_ATT_NOT_DEF_IN_SCHEMA));
	// Not implemented fails the same way whatever the ATTID, even without values.
	const struct dsdb_attribute *ap = attr("testAccessPoint");
	struct vrx_message_element empty = {0, "testAccessPoint", 0, nullptr};
	struct drsuapi_DsReplicaAttribute out = {};
	EXPECT_TRUE(W_ERROR_EQUAL(ap->syntax->vrx_to_drsuapi(&ctx, ap, &empty, mem, &out), WERR_GEN_FAILURE));
	EXPECT_TRUE(W_ERROR_EQUAL(ap->syntax->validate_vrx(&ctx, ap, &empty), WERR_GEN_FAILURE));
}

TEST_F(Scalar, MissingBlobAndMultipleValues)
{
	for (const char *name : {"isDeleted", "userAccountControl", "pwdLastSet", "testUtcTime", "whenCreated",
	                         "objectSid", "cn", "presentationAddress", "testAccessPoint"}) {
		SCOPED_TRACE(name);
		const struct dsdb_attribute *a = attr(name);
		auto in = drs_missing_blob(a->attributeID_id);
		struct vrx_message_element out = {};
		EXPECT_TRUE(W_ERROR_EQUAL(a->syntax->drsuapi_to_vrx(&ctx, a, &in, mem, &out), WERR_GEN_FAILURE));
	}
	// Value i gives value i; the first failing value ends the conversion.
	const struct dsdb_attribute *a = attr("userAccountControl");
	auto two = drs(a->attributeID_id, {{1, 0, 0, 0}, {2, 0, 0, 0}});
	struct vrx_message_element out = {};
	ASSERT_TRUE(W_ERROR_IS_OK(a->syntax->drsuapi_to_vrx(&ctx, a, &two, mem, &out)));
	ASSERT_EQ(out.num_values, 2u);
	EXPECT_EQ(text(out.values[0]), "1");
	EXPECT_EQ(text(out.values[1]), "2");
	auto in = el("userAccountControl", {"1", "x", "2147483648"});
	EXPECT_TRUE(W_ERROR_EQUAL(a->syntax->validate_vrx(&ctx, a, &in), WERR_DS_INVALID_ATTRIBUTE_SYNTAX));

	// A value without a terminator behind it is read within its length.
	struct vrx_val unterminated = {(uint8_t *)"12345", 2};
	struct vrx_message_element el12 = {0, "userAccountControl", 1, &unterminated};
	struct drsuapi_DsReplicaAttribute drs_out = {};
	ASSERT_TRUE(W_ERROR_IS_OK(a->syntax->vrx_to_drsuapi(&ctx, a, &el12, mem, &drs_out)));
	EXPECT_EQ(hex(*drs_out.value_ctr.values[0].blob), "0C000000");
	EXPECT_TRUE(W_ERROR_IS_OK(a->syntax->validate_vrx(&ctx, a, &el12)));
}

// A failure leaves nothing behind; a failed character-set conversion is
// reported as such even when memory was what it lacked.
TEST_F(Scalar, ConvertersFailCleanlyWhenMemoryRunsOut)
{
	struct one {
		const char *attr, *blob_hex, *text;
		bool charset;
	} cases[] = {
	        {"isDeleted", "01000000", "TRUE", false},
	        {"userAccountControl", "FFFFFFFF", "-1", false},
	        {"pwdLastSet", "0000A7DCE259D401", "131829120000000000", false},
	        {"testUtcTime", "0033100503000000", "120101000000Z", false},
	        {"whenCreated", "0033100503000000", "20120101000000.0Z", false},
	        {"objectSid", "0102", "\x01\x02", false},
	        {"cn", "41004200", "AB", true},
	        {"presentationAddress", "0800000041004200", "AB", true},
	        {"testAccessPoint", "00", nullptr, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.attr);
		const struct dsdb_attribute *a = attr(c.attr);
		auto expected_failure = [&c](WERROR werr) {
			bool ok = W_ERROR_EQUAL(werr, WERR_NOT_ENOUGH_MEMORY) ||
			          (c.charset && W_ERROR_EQUAL(werr, WERR_GEN_FAILURE));
			EXPECT_TRUE(ok) << win_errstr(werr);
			return false;
		};
		auto blob = drs(a->attributeID_id, {unhex(c.blob_hex), unhex(c.blob_hex)});
		korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx_mem) {
			struct vrx_message_element out = {};
			WERROR werr = a->syntax->drsuapi_to_vrx(&ctx, a, &blob, ctx_mem, &out);
			return W_ERROR_IS_OK(werr) || expected_failure(werr);
		});
		if (c.text == nullptr)
			continue;
		auto in = el(c.attr, {c.text, c.text});
		korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx_mem) {
			struct drsuapi_DsReplicaAttribute out = {};
			WERROR werr = a->syntax->vrx_to_drsuapi(&ctx, a, &in, ctx_mem, &out);
			return W_ERROR_IS_OK(werr) || expected_failure(werr);
		});
	}
}

} // namespace
