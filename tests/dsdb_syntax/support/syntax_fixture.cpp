#include "dsdb_syntax/syntax_fixture.h"

#include <cstdio>
#include <cstring>

#include <korvi/vrx_module.h>

#include "dsdb/schema_internal.h"

namespace syntax_test {

const std::vector<uint8_t> omoc_ds_dn = {0x2B, 0x0C, 0x02, 0x87, 0x73, 0x1C, 0x00, 0x85, 0x4A};
const std::vector<uint8_t> omoc_dn_binary = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x14, 0x01, 0x01, 0x01, 0x0B};
const std::vector<uint8_t> omoc_or_name = {0x56, 0x06, 0x01, 0x02, 0x05, 0x0B, 0x1D};
const std::vector<uint8_t> omoc_dn_string = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x14, 0x01, 0x01, 0x01, 0x0C};
const std::vector<uint8_t> omoc_presentation = {0x2B, 0x0C, 0x02, 0x87, 0x73, 0x1C, 0x00, 0x85, 0x5C};
const std::vector<uint8_t> omoc_access_point = {0x2B, 0x0C, 0x02, 0x87, 0x73, 0x1C, 0x00, 0x85, 0x3E};
const std::vector<uint8_t> omoc_replica_link = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x14, 0x01, 0x01, 0x01, 0x06};

std::string hex(const uint8_t *p, size_t n)
{
	std::string s;
	char b[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02X", p[i]);
		s += b;
	}
	return s;
}

std::string hex(const DATA_BLOB &b)
{
	return hex(b.data, b.length);
}

std::vector<uint8_t> unhex(const std::string &h)
{
	std::vector<uint8_t> v;
	for (size_t i = 0; i + 1 < h.size(); i += 2) {
		if (h[i] == ' ') {
			i--;
			continue;
		}
		v.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
	}
	return v;
}

std::string text(const struct vrx_val &v)
{
	return std::string((const char *)v.data, v.length);
}

void SyntaxSchema::SetUp()
{
	mem = hpool_new(nullptr);
	vrx = vrx_init(mem, nullptr);
	ASSERT_NE(vrx, nullptr);
	schema = dsdb_new_schema(mem);
	ASSERT_NE(schema, nullptr);
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_new(schema, &schema->prefixmap)));

	add_attr("objectClass", "2.5.4.0", "2.5.5.2", 6);
	add_attr("cn", "2.5.4.3", "2.5.5.12", 64);
	add_attr("sn", "2.5.4.4", "2.5.5.12", 64);
	add_attr("description", "2.5.4.13", "2.5.5.12", 64)->msDS_IntId = 0x80000010;
	add_attr("member", "2.5.4.31", "2.5.5.1", 127, omoc_ds_dn);
	add_attr("presentationAddress", "2.5.4.29", "2.5.5.13", 127, omoc_presentation);
	add_attr("whenCreated", "1.2.840.113556.1.2.2", "2.5.5.11", 24);
	add_attr("governsID", "1.2.840.113556.1.2.22", "2.5.5.2", 6);
	add_attr("mayContain", "1.2.840.113556.1.2.25", "2.5.5.2", 6);
	add_attr("attributeSyntax", "1.2.840.113556.1.2.32", "2.5.5.2", 6);
	add_attr("isDeleted", "1.2.840.113556.1.2.48", "2.5.5.8", 1);
	add_attr("userAccountControl", "1.2.840.113556.1.4.8", "2.5.5.9", 2);
	add_attr("pwdLastSet", "1.2.840.113556.1.4.96", "2.5.5.16", 65);
	add_attr("userParameters", "1.2.840.113556.1.4.138", "2.5.5.12", 64);
	add_attr("objectSid", "1.2.840.113556.1.4.146", "2.5.5.17", 4);
	add_attr("wellKnownObjects", "1.2.840.113556.1.4.618", "2.5.5.7", 127, omoc_dn_binary);
	add_attr("defaultObjectCategory", "1.2.840.113556.1.4.783", "2.5.5.1", 127, omoc_ds_dn);
	add_attr("msDS-RevealedUsers", "1.2.840.113556.1.4.1930", "2.5.5.7", 127, omoc_dn_binary);
	// Syntaxes the fixture's real attributes do not cover, under a private arc.
	add_attr("testUtcTime", "1.2.840.113556.1.4.7000.1", "2.5.5.11", 23);
	add_attr("testOrName", "1.2.840.113556.1.4.7000.2", "2.5.5.7", 127, omoc_or_name);
	add_attr("testDnString", "1.2.840.113556.1.4.7000.3", "2.5.5.14", 127, omoc_dn_string);
	add_attr("testAccessPoint", "1.2.840.113556.1.4.7000.4", "2.5.5.14", 127, omoc_access_point);
	add_attr("testOid", "1.2.840.113556.1.4.7000.5", "2.5.5.2", 6);

	add_class("top", "2.5.6.0");
	add_class("person", "2.5.6.6");
	add_class("organizationalPerson", "2.5.6.7");
	add_class("user", "1.2.840.113556.1.5.9");
	dsdb_syntax_ctx_init(&ctx, vrx, schema);
}

void SyntaxSchema::finish()
{
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0);
}

void SyntaxSchema::TearDown()
{
	hpool_free(mem);
}

struct dsdb_attribute *SyntaxSchema::add_attr(const char *name, const char *oid, const char *syntax_oid,
                                              uint32_t om_syntax, const std::vector<uint8_t> &omoc)
{
	auto *a = hpool_zero(schema, struct dsdb_attribute);
	a->lDAPDisplayName = name;
	a->cn = name;
	a->attributeID_oid = oid;
	EXPECT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_make_attid(schema->prefixmap, oid, &a->attributeID_id))) << oid;
	a->attributeSyntax_oid = syntax_oid;
	a->oMSyntax = om_syntax;
	if (!omoc.empty())
		a->oMObjectClass = data_blob_hpool(a, omoc.data(), omoc.size());
	a->syntax = dsdb_syntax_for_attribute(a);
	EXPECT_NE(a->syntax, nullptr) << name;
	korvi::dsdb::list_add_head(schema->attributes, a);
	return a;
}

struct dsdb_class *SyntaxSchema::add_class(const char *name, const char *oid)
{
	auto *c = hpool_zero(schema, struct dsdb_class);
	c->lDAPDisplayName = name;
	c->cn = name;
	c->governsID_oid = oid;
	EXPECT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_make_attid(schema->prefixmap, oid, &c->governsID_id))) << oid;
	c->subClassOf = "top";
	korvi::dsdb::list_add_head(schema->classes, c);
	return c;
}

struct drsuapi_DsReplicaAttribute SyntaxSchema::drs(uint32_t attid, std::initializer_list<std::vector<uint8_t>> blobs)
{
	struct drsuapi_DsReplicaAttribute a = {};
	a.attid = (enum drsuapi_DsAttributeId)attid;
	a.value_ctr.num_values = (uint32_t)blobs.size();
	a.value_ctr.values = hpool_zero_array(mem, struct drsuapi_DsAttributeValue, blobs.size());
	size_t i = 0;
	for (const auto &b : blobs) {
		auto *blob = hpool_zero(mem, DATA_BLOB);
		*blob = data_blob_hpool(mem, b.empty() ? nullptr : b.data(), b.size());
		a.value_ctr.values[i].blob = blob;
		a.value_ctr.values[i].__ndr_size = (uint32_t)b.size();
		i++;
	}
	return a;
}

struct drsuapi_DsReplicaAttribute SyntaxSchema::drs_missing_blob(uint32_t attid)
{
	struct drsuapi_DsReplicaAttribute a = drs(attid, {{1, 2, 3, 4}});
	a.value_ctr.values[0].blob = nullptr;
	return a;
}

struct vrx_message_element SyntaxSchema::el(const char *name, std::initializer_list<std::string> values)
{
	struct vrx_message_element e = {};
	e.name = name;
	e.num_values = (uint32_t)values.size();
	e.values = hpool_zero_array(mem, struct vrx_val, values.size());
	size_t i = 0;
	for (const auto &v : values) {
		e.values[i].data = (uint8_t *)hpool_memdup(mem, v.data(), v.size() + 1);
		e.values[i].length = (uint32_t)v.size();
		i++;
	}
	return e;
}

} // namespace syntax_test
