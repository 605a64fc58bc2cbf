// DN-valued syntaxes: object identifiers on the wire, extended DN texts and
// the "B:"/"S:" forms in the database, and what their validators refuse.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb_syntax.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/security.h>

#include "common/alloc_fail.h"
#include "dsdb_syntax/syntax_fixture.h"
#include "ndr/typed_fn.h"

namespace {

using namespace syntax_test;

const char *guid_text = "2d4e2ab7-6cb8-4c1f-9c2e-0e9a5d1f6a77";
const char *sid_text = "S-1-5-21-1-2-3-1104";

class Dn : public SyntaxSchema {
protected:
	void SetUp() override
	{
		SyntaxSchema::SetUp();
		finish();
	}
	struct dsdb_attribute *mut(const char *name) { return const_cast<struct dsdb_attribute *>(attr(name)); }
	std::vector<uint8_t> identifier(const char *dn, bool with_guid, bool with_sid,
	                                const std::vector<uint8_t> &binary, bool binary_form)
	{
		struct GUID guid = {};
		if (with_guid) {
			EXPECT_TRUE(NT_STATUS_IS_OK(GUID_from_string(guid_text, &guid)));
		}
		struct dom_sid sid = {};
		if (with_sid) {
			EXPECT_TRUE(dom_sid_parse(sid_text, &sid));
		}
		DATA_BLOB b = data_blob_null;
		enum ndr_err_code err;
		if (binary_form) {
			struct drsuapi_DsReplicaObjectIdentifier3Binary id = {};
			id.guid = guid;
			id.sid = sid;
			id.dn = dn;
			id.binary = data_blob_const(binary.data(), binary.size());
			err = ndr_push_struct_blob(
			        &b, mem, &id, korvi::ndr::push_fn<ndr_push_drsuapi_DsReplicaObjectIdentifier3Binary>);
		} else {
			struct drsuapi_DsReplicaObjectIdentifier3 id = {};
			id.guid = guid;
			id.sid = sid;
			id.dn = dn;
			err = ndr_push_struct_blob(&b, mem, &id,
			                           korvi::ndr::push_fn<ndr_push_drsuapi_DsReplicaObjectIdentifier3>);
		}
		EXPECT_EQ(err, NDR_ERR_SUCCESS);
		return std::vector<uint8_t>(b.data, b.data + b.length);
	}
	WERROR to_vrx(const char *name, const std::vector<uint8_t> &blob, std::string *text_out)
	{
		const struct dsdb_attribute *a = attr(name);
		auto in = drs(a->attributeID_id, {blob});
		struct vrx_message_element out = {};
		WERROR werr = a->syntax->drsuapi_to_vrx(&ctx, a, &in, mem, &out);
		if (W_ERROR_IS_OK(werr)) {
			EXPECT_EQ(out.num_values, 1u);
			*text_out = text(out.values[0]);
		}
		return werr;
	}
	WERROR to_drs(const char *name, const std::string &value, DATA_BLOB *blob_out)
	{
		const struct dsdb_attribute *a = attr(name);
		auto in = el(name, {value});
		struct drsuapi_DsReplicaAttribute out = {};
		WERROR werr = a->syntax->vrx_to_drsuapi(&ctx, a, &in, mem, &out);
		if (W_ERROR_IS_OK(werr)) {
			EXPECT_EQ((uint32_t)out.attid, a->attributeID_id);
			*blob_out = *out.value_ctr.values[0].blob;
		}
		return werr;
	}
	WERROR validate(const char *name, const std::string &value)
	{
		const struct dsdb_attribute *a = attr(name);
		auto in = el(name, {value});
		return a->syntax->validate_vrx(&ctx, a, &in);
	}
	std::string with_components(const char *dn)
	{
		return std::string("<GUID=") + guid_text + ">;<SID=" + sid_text + ">;" + dn;
	}
};

TEST_F(Dn, IdentifiersBecomeExtendedDnTexts)
{
	std::string t;
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("member", identifier("CN=x,DC=y", false, false, {}, false), &t)));
	EXPECT_EQ(t, "CN=x,DC=y");
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("member", identifier("CN=x,DC=y", true, true, {}, false), &t)));
	EXPECT_EQ(t, with_components("CN=x,DC=y"));
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("member", identifier("CN=x,DC=y", false, true, {}, false), &t)));
	EXPECT_EQ(t, std::string("<SID=") + sid_text + ">;CN=x,DC=y");

	// Bytes behind the identifier are ignored.
	auto padded = identifier("CN=x,DC=y", true, false, {}, false);
	padded.push_back(0xAA);
	padded.push_back(0xBB);
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("member", padded, &t)));
	EXPECT_EQ(t, std::string("<GUID=") + guid_text + ">;CN=x,DC=y");

	EXPECT_TRUE(W_ERROR_EQUAL(to_vrx("member", {}, &t), WERR_GEN_FAILURE));
	EXPECT_FALSE(W_ERROR_IS_OK(to_vrx("member", {1, 2, 3, 4, 5, 6}, &t)));
	auto in = drs_missing_blob(attr("member")->attributeID_id);
	struct vrx_message_element out = {};
	EXPECT_TRUE(W_ERROR_EQUAL(attr("member")->syntax->drsuapi_to_vrx(&ctx, attr("member"), &in, mem, &out),
	                          WERR_GEN_FAILURE));
}

TEST_F(Dn, ExtendedDnTextsBecomeIdentifiers)
{
	DATA_BLOB b;
	ASSERT_TRUE(W_ERROR_IS_OK(to_drs("member", std::string("<GUID=") + guid_text + ">;CN=x,DC=y", &b)));
	struct drsuapi_DsReplicaObjectIdentifier3 id = {};
	ASSERT_EQ(ndr_pull_struct_blob_all(&b, mem, &id,
	                                   korvi::ndr::pull_fn<ndr_pull_drsuapi_DsReplicaObjectIdentifier3>),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(GUID_string(mem, &id.guid), guid_text);
	EXPECT_EQ(id.__ndr_size_sid, 0u);
	struct dom_sid zero = {};
	EXPECT_EQ(memcmp(&id.sid, &zero, sizeof(zero)), 0);
	EXPECT_STREQ(id.dn, "CN=x,DC=y");
	EXPECT_EQ(id.__ndr_size, b.length);

	// Both ways give back what went in.
	for (const std::string &v : {with_components("CN=x,DC=y"), std::string("CN=x,DC=y"),
	                             std::string("<SID=") + sid_text + ">;CN=x,DC=y"}) {
		SCOPED_TRACE(v);
		ASSERT_TRUE(W_ERROR_IS_OK(to_drs("member", v, &b)));
		std::string back;
		ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("member", std::vector<uint8_t>(b.data, b.data + b.length), &back)));
		EXPECT_EQ(back, v);
	}
	// A SID of six sub-authorities does not fit the identifier's field.
	EXPECT_FALSE(W_ERROR_IS_OK(to_drs("member", "<SID=S-1-5-21-1-2-3-4-5>;CN=x", &b)));
	EXPECT_FALSE(W_ERROR_IS_OK(to_drs("member", "not a dn", &b)));
}

// The "B:"/"S:" forms through the converters: (attribute, stored text,
// expected result, text after the trip to the wire and back).
struct payload_case {
	const char *attr;
	const char *value;
	WERROR want;
	const char *back;
};

const payload_case payload_cases[] = {
        {"wellKnownObjects", "B:8:0123abCD:CN=a,DC=b", WERR_OK, "B:8:0123ABCD:CN=a,DC=b"},
        {"wellKnownObjects", "B:0::CN=a", WERR_OK, "B:0::CN=a"},
        {"wellKnownObjects", "B:4:0A0B:<GUID=2d4e2ab7-6cb8-4c1f-9c2e-0e9a5d1f6a77>;CN=a", WERR_OK,
         "B:4:0A0B:<GUID=2d4e2ab7-6cb8-4c1f-9c2e-0e9a5d1f6a77>;CN=a"},
        {"wellKnownObjects", "B:3:012:CN=a", WERR_INVALID_PARAMETER, nullptr},
        {"wellKnownObjects", "B:3:0A0:CN=x", WERR_INVALID_PARAMETER, nullptr},
        {"wellKnownObjects", "B:4:01G2:CN=a", WERR_INVALID_PARAMETER, nullptr},
        {"wellKnownObjects", "S:3:abc:CN=a", WERR_INVALID_PARAMETER, nullptr},
        {"wellKnownObjects", "CN=a", WERR_INVALID_PARAMETER, nullptr},
        {"testDnString", "S:3:a:b:CN=a", WERR_OK, "S:3:a:b:CN=a"},
        {"testDnString", "S:2:a:b:CN=a", WERR_INVALID_PARAMETER, nullptr},
        {"testDnString", "S:9:abc:CN=a", WERR_INVALID_PARAMETER, nullptr},
        {"testDnString", "B:4:0A0B:CN=a", WERR_INVALID_PARAMETER, nullptr},
        {"testDnString", "S:0::CN=a", WERR_OK, "S:0::CN=a"},
        // OR-Name values are plain DNs both ways.
        {"testOrName", "CN=a,DC=b", WERR_OK, "CN=a,DC=b"},
        {"testOrName", "<SID=S-1-5-21-1-2-3-1104>;CN=a", WERR_OK, "<SID=S-1-5-21-1-2-3-1104>;CN=a"},
};

TEST_F(Dn, PayloadFormsThroughTheConverters)
{
	for (const auto &c : payload_cases) {
		SCOPED_TRACE(std::string(c.attr) + " " + c.value);
		DATA_BLOB b = data_blob_null;
		WERROR werr = to_drs(c.attr, c.value, &b);
		ASSERT_TRUE(W_ERROR_EQUAL(werr, c.want)) << win_errstr(werr);
		if (!W_ERROR_IS_OK(werr))
			continue;
		std::string back;
		ASSERT_TRUE(W_ERROR_IS_OK(to_vrx(c.attr, std::vector<uint8_t>(b.data, b.data + b.length), &back)));
		EXPECT_EQ(back, c.back);
	}
	// An OR-Name's payload on the wire is dropped.
	std::string t;
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("testOrName", identifier("CN=o,DC=y", false, false, {1, 2}, true), &t)));
	EXPECT_EQ(t, "CN=o,DC=y");
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("wellKnownObjects", identifier("CN=o,DC=y", true, false, {1, 2}, true), &t)));
	EXPECT_EQ(t, std::string("B:4:0102:<GUID=") + guid_text + ">;CN=o,DC=y");
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("testDnString", identifier("CN=o", false, false, {'h', 'i'}, true), &t)));
	EXPECT_EQ(t, "S:2:hi:CN=o");
}

struct validate_case {
	const char *attr;
	std::string value;
	std::optional<uint32_t> upper;
	WERROR want;
};

const WERROR ok = WERR_OK, bad = WERR_DS_INVALID_ATTRIBUTE_SYNTAX;
const std::string g = std::string("<GUID=") + guid_text + ">;";

const validate_case validate_cases[] = {
        {"member", g + "CN=x", {}, ok},
        {"member", g + "<X=1>;CN=x", {}, bad},
        {"member", g, {}, bad},
        {"member", "<SID=S-1-5-21-1-2-3-1104>;", {}, ok},
        {"member", "<SID=S-1-5-21-1-2-3-1104>;<GUID=2d4e2ab7-6cb8-4c1f-9c2e-0e9a5d1f6a77>;CN=x", {}, ok},
        {"member", "CN=x,DC=y", {}, ok},
        {"member", "not a dn", {}, bad},
        {"member", "", {}, bad},
        {"member", "B:4:0A0B:CN=x", {}, bad},
        {"wellKnownObjects", "B:4:0A0B:CN=x", {}, ok},
        {"wellKnownObjects", "B:4:0A0B:CN=x", 1u, bad},
        {"wellKnownObjects", "B:4:0A0B:CN=x", 2u, ok},
        {"wellKnownObjects", "B:4:0A0B:" + g + "<X=1>;CN=x", {}, bad},
        {"wellKnownObjects", "S:3:abc:CN=x", {}, bad},
        {"wellKnownObjects", "CN=x", {}, bad},
        {"testDnString", "S:3:abc:CN=x", {}, ok},
        {"testDnString", "S:3:abc:CN=x", 2u, bad},
        {"testDnString", "S:3:abc:CN=x", 3u, ok},
        {"testDnString", "B:4:0A0B:CN=x", {}, bad},
        {"testOrName", "CN=x,DC=y", {}, ok},
        {"testOrName", g + "CN=x,DC=y", {}, ok},
        {"testOrName", "B:4:0A0B:CN=x", {}, bad},
};

TEST_F(Dn, Validators)
{
	for (const auto &c : validate_cases) {
		SCOPED_TRACE(std::string(c.attr) + " " + c.value);
		struct dsdb_attribute *a = mut(c.attr);
		a->rangeUpper = c.upper ? (uint32_t *)hpool_memdup(a, &*c.upper, sizeof(uint32_t)) : nullptr;
		WERROR werr = validate(c.attr, c.value);
		EXPECT_TRUE(W_ERROR_EQUAL(werr, c.want)) << win_errstr(werr);
		a->rangeUpper = nullptr;
	}

	struct dsdb_dn *d = nullptr;
	struct vrx_val v = {(uint8_t *)"B:4:0A0B:CN=x", 13};
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_syntax_dn_validate_one_val(&ctx, attr("wellKnownObjects"), &v, mem, &d)));
	EXPECT_EQ(hpool_parent(d), mem);
	EXPECT_EQ(d->format, DSDB_DN_FORMAT_BINARY);
	EXPECT_EQ(hex(d->payload), "0A0B");
}

TEST_F(Dn, AttributesWithoutValidAttid)
{
	for (const char *name : {"member", "wellKnownObjects", "testDnString", "testOrName"}) {
		SCOPED_TRACE(name);
		struct dsdb_attribute *a = mut(name);
		a->attributeID_id = DRSUAPI_ATTID_INVALID;
		auto in = el(name, {"CN=x"});
		struct drsuapi_DsReplicaAttribute out = {};
		EXPECT_TRUE(W_ERROR_EQUAL(a->syntax->vrx_to_drsuapi(&ctx, a, &in, mem, &out),
		                          WERR_DS_ATT_NOT_DEF_IN_SCHEMA));
		EXPECT_TRUE(W_ERROR_EQUAL(a->syntax->validate_vrx(&ctx, a, &in), WERR_DS_ATT_NOT_DEF_IN_SCHEMA));
		struct dsdb_dn *d = nullptr;
		EXPECT_TRUE(W_ERROR_EQUAL(dsdb_syntax_dn_validate_one_val(&ctx, a, &in.values[0], mem, &d),
		                          WERR_DS_ATT_NOT_DEF_IN_SCHEMA));
	}
}

TEST_F(Dn, ConvertersFailCleanlyWhenMemoryRunsOut)
{
	const struct {
		const char *attr;
		std::vector<uint8_t> blob;
		std::string value;
	} cases[] = {
	        {"member", identifier("CN=x,DC=y", true, true, {}, false), with_components("CN=x,DC=y")},
	        {"wellKnownObjects", identifier("CN=x,DC=y", true, true, {1, 2}, true),
	         "B:4:0102:" + with_components("CN=x,DC=y")},
	        {"testDnString", identifier("CN=x", false, true, {'a'}, true), "S:1:a:CN=x"},
	        {"testOrName", identifier("CN=x", true, false, {1}, true), "CN=x"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.attr);
		const struct dsdb_attribute *a = attr(c.attr);
		auto in = drs(a->attributeID_id, {c.blob, c.blob});
		// A component that cannot be set for want of memory is reported
		// as such; the DN parser cannot tell a stored text it had no memory
		// to parse from one that does not parse.
		auto expected = [](WERROR werr) {
			EXPECT_TRUE(W_ERROR_EQUAL(werr, WERR_NOT_ENOUGH_MEMORY) ||
			            W_ERROR_EQUAL(werr, WERR_GEN_FAILURE) ||
			            W_ERROR_EQUAL(werr, WERR_DS_INVALID_ATTRIBUTE_SYNTAX) ||
			            W_ERROR_EQUAL(werr, WERR_INVALID_PARAMETER))
			        << win_errstr(werr);
			return false;
		};
		// One run first, so the character-set converters the identifier
		// needs are open (they are opened once and kept).
		struct vrx_message_element warm = {};
		ASSERT_TRUE(W_ERROR_IS_OK(a->syntax->drsuapi_to_vrx(&ctx, a, &in, mem, &warm)));
		korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
			struct vrx_message_element out = {};
			WERROR werr = a->syntax->drsuapi_to_vrx(&ctx, a, &in, m, &out);
			return W_ERROR_IS_OK(werr) || expected(werr);
		});
		auto stored = el(c.attr, {c.value, c.value});
		korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
			struct drsuapi_DsReplicaAttribute out = {};
			WERROR werr = a->syntax->vrx_to_drsuapi(&ctx, a, &stored, m, &out);
			return W_ERROR_IS_OK(werr) || expected(werr);
		});
	}
}

} // namespace
