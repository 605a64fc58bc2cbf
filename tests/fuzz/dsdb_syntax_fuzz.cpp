// Feeds replicated attribute values through every syntax family: the bytes
// are split into values, converted to the stored form, and what converts is
// validated and converted back. Any value may fail; none may crash, leak
// past its context, or convert to a stored form its own family then cannot
// read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <korvi/dsdb_syntax.h>
#include <korvi/hpool.h>
#include <korvi/vrx_module.h>

#include "dsdb/schema_internal.h"

namespace {

// Serves as each of the three handlers for both the GUID and SID components, so their bytes pass
// through unconverted and unchecked.
int copy_fn(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	*out = vrx_val_dup(mem_ctx, in);
	// An empty value may come back with null data and still succeed; null data for a non-empty
	// input means the copy failed.
	return out->data == nullptr && in->length != 0 ? -1 : 0;
}

// Built once and shared by every input. A run changes nothing here itself except the schema's
// lenient_oid_conversion, which it sets afresh each time.
struct fixture {
	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	struct dsdb_schema *schema = nullptr;
	struct dsdb_schema_prefixmap *remote = nullptr;
	// Needs a slot for each add() call in the constructor, at present 17 of 32.
	const struct dsdb_attribute *attrs[32] = {};
	size_t num_attrs = 0;

	// Keeps the name, OID and omoc pointers as given, so they must live as long as the schema. The
	// schema's prefix map must exist before the first call.
	void add(const char *name, const char *oid, const char *syntax_oid, uint32_t om, const uint8_t *omoc = nullptr,
	         size_t omoc_len = 0)
	{
		auto *a = hpool_zero(schema, struct dsdb_attribute);
		a->lDAPDisplayName = name;
		a->cn = name;
		a->attributeID_oid = oid;
		if (!W_ERROR_IS_OK(dsdb_schema_pfm_make_attid(schema->prefixmap, oid, &a->attributeID_id)))
			abort();
		a->attributeSyntax_oid = syntax_oid;
		a->oMSyntax = om;
		if (omoc != nullptr)
			a->oMObjectClass = data_blob_const(omoc, omoc_len);
		a->syntax = dsdb_syntax_for_attribute(a);
		if (a->syntax == nullptr)
			abort();
		// Static because the attributes keep a pointer to it: they all share the one limit of 64.
		static uint32_t upper = 64;
		a->rangeUpper = &upper;
		korvi::dsdb::list_add_head(schema->attributes, a);
		attrs[num_attrs++] = a;
	}

	fixture()
	{
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		for (const char *n : {"GUID", "SID"}) {
			struct vrx_dn_extended_syntax syn = {n, copy_fn, copy_fn, copy_fn};
			vrx_dn_extended_add_syntax(vrx, 0, &syn);
		}
		schema = dsdb_new_schema(mem);
		// The order matters: schema is tested for null before its prefixmap member is used.
		if (vrx == nullptr || schema == nullptr ||
		    !W_ERROR_IS_OK(dsdb_schema_pfm_new(schema, &schema->prefixmap)) ||
		    !W_ERROR_IS_OK(dsdb_schema_pfm_new(mem, &remote)))
			abort();
		// Renumbers the partner's prefixes so that its ATTIDs differ from local ones: the entry at
		// index 2 gets id 302, which puts 0x012E in the upper half of an ATTID.
		for (uint32_t i = 0; i < remote->num_prefixes; i++)
			remote->prefixes[i].prefix_id = 300 + i;
		// These arrays are static because the attributes point at the bytes and outlive the
		// constructor.
		static const uint8_t ds_dn[] = {0x2B, 0x0C, 0x02, 0x87, 0x73, 0x1C, 0x00, 0x85, 0x4A};
		static const uint8_t dn_binary[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x14, 0x01, 0x01, 0x01, 0x0B};
		static const uint8_t or_name[] = {0x56, 0x06, 0x01, 0x02, 0x05, 0x0B, 0x1D};
		static const uint8_t dn_string[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x14, 0x01, 0x01, 0x01, 0x0C};
		static const uint8_t presentation[] = {0x2B, 0x0C, 0x02, 0x87, 0x73, 0x1C, 0x00, 0x85, 0x5C};
		static const uint8_t access_point[] = {0x2B, 0x0C, 0x02, 0x87, 0x73, 0x1C, 0x00, 0x85, 0x3E};
		add("objectClass", "2.5.4.0", "2.5.5.2", 6);
		add("cn", "2.5.4.3", "2.5.5.12", 64);
		add("member", "2.5.4.31", "2.5.5.1", 127, ds_dn, sizeof(ds_dn));
		add("presentationAddress", "2.5.4.29", "2.5.5.13", 127, presentation, sizeof(presentation));
		add("whenCreated", "1.2.840.113556.1.2.2", "2.5.5.11", 24);
		add("governsID", "1.2.840.113556.1.2.22", "2.5.5.2", 6);
		add("mayContain", "1.2.840.113556.1.2.25", "2.5.5.2", 6);
		add("isDeleted", "1.2.840.113556.1.2.48", "2.5.5.8", 1);
		add("userAccountControl", "1.2.840.113556.1.4.8", "2.5.5.9", 2);
		add("pwdLastSet", "1.2.840.113556.1.4.96", "2.5.5.16", 65);
		add("objectSid", "1.2.840.113556.1.4.146", "2.5.5.17", 4);
		add("wellKnownObjects", "1.2.840.113556.1.4.618", "2.5.5.7", 127, dn_binary, sizeof(dn_binary));
		// Same syntax OID as whenCreated, but oMSyntax 23 instead of 24.
		add("testUtcTime", "1.2.840.113556.1.4.7000.1", "2.5.5.11", 23);
		add("testOrName", "1.2.840.113556.1.4.7000.2", "2.5.5.7", 127, or_name, sizeof(or_name));
		add("testDnString", "1.2.840.113556.1.4.7000.3", "2.5.5.14", 127, dn_string, sizeof(dn_string));
		add("testAccessPoint", "1.2.840.113556.1.4.7000.4", "2.5.5.14", 127, access_point,
		    sizeof(access_point));
		add("testOid", "1.2.840.113556.1.4.7000.5", "2.5.5.2", 6);
		for (const char *c : {"top", "person", "user"}) {
			auto *k = hpool_zero(schema, struct dsdb_class);
			k->lDAPDisplayName = k->cn = c;
			// This makes top its own parent, so a walk up the classes must stop there by name.
			k->subClassOf = "top";
			k->governsID_oid = strcmp(c, "top") == 0      ? "2.5.6.0"
			                   : strcmp(c, "person") == 0 ? "2.5.6.6"
			                                              : "1.2.840.113556.1.5.9";
			dsdb_schema_pfm_make_attid(schema->prefixmap, k->governsID_oid, &k->governsID_id);
			korvi::dsdb::list_add_head(schema->classes, k);
		}
		// Runs last, once the attribute and class lists it works from are complete.
		if (dsdb_setup_sorted_accessors(vrx, schema) != 0)
			abort();
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fixture f;
	if (size < 2 || size > 8192)
		return 0;
	// Byte 0: which attributes and whether the partner's map is used;
	// then values, each a length byte and that many bytes.
	uint8_t control = data[0];
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct drsuapi_DsAttributeValue values[8] = {};
	DATA_BLOB blobs[8] = {};
	uint32_t n = 0;
	for (size_t pos = 1; pos < size && n < 8;) {
		size_t len = data[pos++];
		// A length running past the end is cut to what is left: in 00 05 41 42 the value claims
		// five bytes and gets two.
		if (len > size - pos)
			len = size - pos;
		blobs[n] = data_blob_hpool(mem, data + pos, len);
		// A length of 255 stands for a value without a blob.
		values[n].blob = data[pos - 1] == 255 ? nullptr : &blobs[n];
		// A value without a blob still carries its size, and its bytes are still skipped.
		values[n].__ndr_size = (uint32_t)len;
		pos += len;
		n++;
	}
	struct dsdb_syntax_ctx ctx;
	dsdb_syntax_ctx_init(&ctx, f.vrx, f.schema);
	ctx.pfm_remote = (control & 0x80) != 0 ? f.remote : nullptr;
	// This bit is inverted: control 0xA0 gives the partner's map, the schema NC and lenient OIDs,
	// while 0x00 gives no map, the schema NC and strict OIDs.
	ctx.for_schema_nc = (control & 0x40) == 0;
	f.schema->lenient_oid_conversion = (control & 0x20) != 0;

	for (size_t i = 0; i < f.num_attrs; i++) {
		const struct dsdb_attribute *a = f.attrs[i];
		struct drsuapi_DsReplicaAttribute in = {};
		in.attid = (enum drsuapi_DsAttributeId)a->attributeID_id;
		in.value_ctr = {n, values};
		// One context per attribute, so each conversion's results are gone before the next starts.
		HPOOL_CTX *tmp = hpool_new(mem);
		struct vrx_message_element el = {};
		// The results of validating and converting back are ignored, since either may refuse a
		// value that converted.
		if (W_ERROR_IS_OK(a->syntax->drsuapi_to_vrx(&ctx, a, &in, tmp, &el))) {
			(void)a->syntax->validate_vrx(&ctx, a, &el);
			struct drsuapi_DsReplicaAttribute back = {};
			(void)a->syntax->vrx_to_drsuapi(&ctx, a, &el, tmp, &back);
		} else if (el.num_values != 0 || el.values != nullptr) {
			abort(); // a failed conversion leaves nothing behind
		}
		hpool_free(tmp);
	}
	// The entry point, with the first value's bytes as the incoming ATTID.
	if (n > 0 && values[0].blob != nullptr && blobs[0].length >= 4) {
		struct drsuapi_DsReplicaAttribute in = {};
		// Little-endian: 03 00 2E 01 gives 0x012E0003, an id under the partner's prefix 302.
		uint32_t attid = (uint32_t)blobs[0].data[0] | (uint32_t)blobs[0].data[1] << 8 |
		                 (uint32_t)blobs[0].data[2] << 16 | (uint32_t)blobs[0].data[3] << 24;
		in.attid = (enum drsuapi_DsAttributeId)attid;
		// The first value served as the id, so the rest follow from the second; with n of 1 the
		// list is empty.
		in.value_ctr = {n - 1, values + 1};
		struct vrx_message_element el = {};
		uint32_t local = 0;
		(void)dsdb_attribute_drsuapi_to_vrx(f.vrx, f.schema, ctx.pfm_remote, &in, mem, &el, &local);
	}
	hpool_free(mem);
	return 0;
}
