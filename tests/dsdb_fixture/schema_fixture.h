// The fixture schema (schema.ldif beside this file): about 150 attribute and
// 35 class definitions of the published directory schema under
// CN=Schema,CN=Configuration,DC=example,DC=com, as parsed records, as a
// loaded struct dsdb_schema, or written into a directory database.
//
//   auto recs = dsdb_fixture::read_records(vrx, mem);      // head first
//   struct dsdb_schema *s = dsdb_fixture::load_schema(vrx, mem);
//   dsdb_fixture::add_to_db(vrx, mem);  // head with prefixMap, definitions
//
// Tests link the shared library (the loader lives in it). Failures are
// reported with gtest's ADD_FAILURE and give NULL or false.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/hpool.h>
#include <korvi/status.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

namespace dsdb_fixture {

inline constexpr const char *schema_dn = "CN=Schema,CN=Configuration,DC=example,DC=com";
inline constexpr const char *config_dn = "CN=Configuration,DC=example,DC=com";
inline constexpr const char *domain_dn = "DC=example,DC=com";

// Test executables made by tests/CMakeLists.txt define KORVI_SOURCE_DIR;
// others must define it too (compilers may give __FILE__ relative to the
// build folder).
inline std::string ldif_path()
{
	return std::string(KORVI_SOURCE_DIR) + "/tests/dsdb_fixture/schema.ldif";
}

// Every record of the fixture, the schema head first, as messages under mem.
inline std::vector<struct vrx_message *> read_records(struct vrx_context *vrx, void *mem)
{
	std::vector<struct vrx_message *> out;
	FILE *f = fopen(ldif_path().c_str(), "r");
	if (f == nullptr) {
		ADD_FAILURE() << "cannot open " << ldif_path();
		return out;
	}
	struct vrx_ldif *ldif;
	while ((ldif = vrx_ldif_read_file(vrx, f)) != nullptr) {
		out.push_back(hpool_steal(mem, ldif->msg));
		vrx_ldif_read_free(vrx, ldif);
	}
	fclose(f);
	if (out.size() < 100)
		ADD_FAILURE() << "the fixture LDIF gave only " << out.size() << " records";
	return out;
}

// The definitions loaded into a schema under mem that starts from the
// built-in prefix map and the empty schemaInfo value, with its sorted arrays
// and constructed lists built.
inline struct dsdb_schema *load_schema(struct vrx_context *vrx, void *mem)
{
	struct dsdb_schema *schema = dsdb_new_schema(mem);
	if (schema == nullptr || !W_ERROR_IS_OK(dsdb_schema_pfm_new(schema, &schema->prefixmap))) {
		ADD_FAILURE() << "no memory for the schema";
		return nullptr;
	}
	schema->schema_info = hpool_strdup(schema, "FF0000000000000000000000000000000000000000");
	void *tmp = hpool_new(mem);
	for (struct vrx_message *m : read_records(vrx, tmp)) {
		WERROR st = dsdb_schema_set_el_from_vrx_msg(vrx, schema, m);
		if (!W_ERROR_IS_OK(st)) {
			ADD_FAILURE() << vrx_dn_get_linearized(m->dn) << ": " << win_errstr(st);
			hpool_free(tmp);
			return nullptr;
		}
	}
	hpool_free(tmp);
	if (dsdb_setup_sorted_accessors(vrx, schema) != 0) {
		ADD_FAILURE() << "accessor set-up: " << (vrx_errstring(vrx) ? vrx_errstring(vrx) : "");
		return nullptr;
	}
	return schema;
}

// Writes the fixture into the database: the schema head carries the prefix
// map and schemaInfo value of the loaded schema, and the database's
// schemaNamingContext is set. The schema used is returned (under mem).
inline struct dsdb_schema *add_to_db(struct vrx_context *vrx, void *mem)
{
	struct dsdb_schema *schema = load_schema(vrx, mem);
	if (schema == nullptr)
		return nullptr;
	void *tmp = hpool_new(mem);
	struct vrx_val pm, si;
	if (!W_ERROR_IS_OK(dsdb_get_oid_mappings_vrx(schema, tmp, &pm, &si))) {
		ADD_FAILURE() << "no stored form of the prefix map";
		hpool_free(tmp);
		return nullptr;
	}
	std::vector<struct vrx_message *> recs = read_records(vrx, tmp);
	if (recs.empty()) {
		hpool_free(tmp);
		return nullptr;
	}
	vrx_msg_add_value(recs[0], "prefixMap", &pm, nullptr);
	vrx_msg_add_value(recs[0], "schemaInfo", &si, nullptr);
	for (struct vrx_message *m : recs) {
		int ret = vrx_add(vrx, m);
		if (ret != VRX_SUCCESS) {
			ADD_FAILURE() << vrx_dn_get_linearized(m->dn) << ": " << vrx_errstring(vrx);
			hpool_free(tmp);
			return nullptr;
		}
	}
	vrx_set_opaque(vrx, "schemaNamingContext", vrx_dn_new(vrx, vrx, schema_dn));
	hpool_free(tmp);
	return schema;
}

} // namespace dsdb_fixture
