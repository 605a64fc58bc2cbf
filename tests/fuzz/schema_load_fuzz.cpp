// Feeds arbitrary text to the schema loader as LDIF records (as replication
// or an LDIF file would hand them over), builds the loaded schema's sorted
// arrays and describes every definition; the whole input is also tried as a
// stored prefixMap value.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <korvi/dsdb.h>
#include <korvi/dsdb_schema_export.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/hpool.h>
#include <korvi/vrx_module.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 65536 || size == 0)
		return 0;
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	struct vrx_context *vrx = vrx_init(mem, nullptr);
	struct dsdb_schema *schema = vrx != nullptr ? dsdb_new_schema(mem) : nullptr;
	if (schema == nullptr || !W_ERROR_IS_OK(dsdb_schema_pfm_new(schema, &schema->prefixmap))) {
		hpool_free(mem);
		return 0;
	}
	// The first byte decides whether later definitions may replace
	// earlier ones, as on a working copy during replication.
	bool dups = (data[0] & 1) != 0;
	auto *text = (char *)hpool_size(mem, size + 1);
	if (text == nullptr) {
		hpool_free(mem);
		return 0;
	}
	memcpy(text, data, size);
	text[size] = 0;
	const char *p = text;
	struct vrx_ldif *ldif;
	int records = 0;
	while (records++ < 256 && (ldif = vrx_ldif_read_string(vrx, &p)) != nullptr) {
		(void)dsdb_schema_set_el_from_vrx_msg_dups(vrx, schema, ldif->msg, dups);
		vrx_ldif_read_free(vrx, ldif);
	}
	if (dsdb_setup_sorted_accessors(vrx, schema) == 0) {
		for (const struct dsdb_attribute *a = schema->attributes; a != nullptr; a = a->next) {
			hpool_free(schema_attribute_to_description(mem, a));
			hpool_free(schema_attribute_to_extendedInfo(mem, a));
			if (dsdb_attribute_by_lDAPDisplayName(schema, a->lDAPDisplayName) == nullptr)
				abort();
		}
		for (const struct dsdb_class *c = schema->classes; c != nullptr; c = c->next) {
			hpool_free(schema_class_to_description(mem, c));
			hpool_free(schema_class_to_dITContentRule(mem, c, schema));
			hpool_free(schema_class_to_extendedInfo(mem, c));
		}
		if (dsdb_reference_schema(vrx, schema, false) == 0)
			hpool_free(dsdb_convert_schema_to_openldap(vrx, nullptr, text));
	}
	// A stored map that loads must store back in a form that loads again.
	struct vrx_val pm = {(uint8_t *)text, (uint32_t)size};
	DATA_BLOB info_blob;
	if (W_ERROR_IS_OK(dsdb_schema_info_blob_new(mem, &info_blob))) {
		struct vrx_val info = {info_blob.data, (uint32_t)info_blob.length};
		struct dsdb_schema *other = dsdb_new_schema(mem);
		if (other != nullptr && W_ERROR_IS_OK(dsdb_load_oid_mappings_vrx(other, &pm, &info))) {
			struct vrx_val back, back_info;
			struct dsdb_schema *again = dsdb_new_schema(mem);
			if (again != nullptr &&
			    W_ERROR_IS_OK(dsdb_get_oid_mappings_vrx(other, mem, &back, &back_info)) &&
			    (!W_ERROR_IS_OK(dsdb_load_oid_mappings_vrx(again, &back, &back_info)) ||
			     again->prefixmap->num_prefixes != other->prefixmap->num_prefixes))
				abort();
		}
	}
	hpool_free(mem);
	return 0;
}
