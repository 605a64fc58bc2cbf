#include "dsdb_syntax/syntax_fixture.h"

#include <cstdio>
#include <cstring>

#include <korvi/data_blob.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/ndr_sid.h>
#include <korvi/security.h>
#include <korvi/util_general.h>
#include <korvi/vrx_module.h>

#include "ndr/typed_fn.h"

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

namespace {

int set_out(void *mem_ctx, const void *p, size_t n, struct vrx_val *out)
{
	out->data = (uint8_t *)hpool_named_const(mem_ctx, n + 1, "uint8_t");
	if (out->data == nullptr)
		return -1;
	memcpy(out->data, p, n);
	out->data[n] = 0;
	out->length = (uint32_t)n;
	return 0;
}

int set_text(void *mem_ctx, char *s, struct vrx_val *out)
{
	if (s == nullptr)
		return -1;
	int r = set_out(mem_ctx, s, strlen(s), out);
	hpool_free(s);
	return r;
}

int hex_out(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	DATA_BLOB b = data_blob_const(in->data, in->length);
	return set_text(mem_ctx, data_blob_hex_string_upper(mem_ctx, &b), out);
}

int from_hex(void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	std::string s((const char *)in->data, in->length);
	DATA_BLOB b = strhex_to_data_blob(mem_ctx, s.c_str());
	if (b.length * 2 != in->length)
		return -1;
	int r = set_out(mem_ctx, b.data, b.length, out);
	data_blob_free(&b);
	return r;
}

int guid_read(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	if (in->length == 32)
		return from_hex(mem_ctx, in, out);
	struct GUID g;
	DATA_BLOB text = data_blob_const(in->data, in->length);
	if (!NT_STATUS_IS_OK(GUID_from_data_blob(&text, &g)))
		return -1;
	DATA_BLOB b = data_blob_null;
	if (!NT_STATUS_IS_OK(GUID_to_ndr_blob(&g, mem_ctx, &b)))
		return -1;
	int r = set_out(mem_ctx, b.data, b.length, out);
	data_blob_free(&b);
	return r;
}

int guid_clear(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	struct GUID g;
	DATA_BLOB b = data_blob_const(in->data, in->length);
	if (!NT_STATUS_IS_OK(GUID_from_ndr_blob(&b, &g)))
		return -1;
	return set_text(mem_ctx, GUID_string(mem_ctx, &g), out);
}

int sid_read(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	if (in->length < 2 || memcmp(in->data, "S-", 2) != 0)
		return from_hex(mem_ctx, in, out);
	std::string s((const char *)in->data, in->length);
	struct dom_sid sid;
	if (!dom_sid_parse(s.c_str(), &sid))
		return -1;
	DATA_BLOB b = data_blob_null;
	if (ndr_push_struct_blob(&b, mem_ctx, &sid, korvi::ndr::push_fn<ndr_push_dom_sid>) != NDR_ERR_SUCCESS)
		return -1;
	int r = set_out(mem_ctx, b.data, b.length, out);
	data_blob_free(&b);
	return r;
}

int sid_clear(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	struct dom_sid sid;
	DATA_BLOB b = data_blob_const(in->data, in->length);
	if (ndr_pull_struct_blob_all(&b, mem_ctx, &sid, korvi::ndr::pull_fn<ndr_pull_dom_sid>) != NDR_ERR_SUCCESS)
		return -1;
	return set_text(mem_ctx, dom_sid_string(mem_ctx, &sid), out);
}

int copy(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	return set_out(mem_ctx, in->data, in->length, out);
}

} // namespace

void register_extended_components(struct vrx_context *vrx)
{
	const struct vrx_dn_extended_syntax syntaxes[] = {
	        {"GUID", guid_read, guid_clear, hex_out},
	        {"SID", sid_read, sid_clear, hex_out},
	        {"X", copy, copy, copy},
	};
	for (const auto &s : syntaxes)
		ASSERT_EQ(vrx_dn_extended_add_syntax(vrx, 0, &s), 0);
}

void SyntaxSchema::SetUp()
{
	mem = hpool_new(nullptr);
	vrx = vrx_init(mem, nullptr);
	ASSERT_NE(vrx, nullptr);
	register_extended_components(vrx);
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
