// The fixture schema (tests/dsdb_fixture/schema.ldif) loaded without the
// test framework, for the fuzz target and the benchmark: NULL when the file
// cannot be read or a definition does not load.
#pragma once

#include <cstdio>
#include <string>

#include <korvi/dsdb.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/hpool.h>
#include <korvi/vrx_module.h>

namespace repl_fixture {

// ldif_path: the fixture file; callers find it from their own source path.
inline struct dsdb_schema *load_schema(struct vrx_context *vrx, void *mem, const std::string &ldif_path)
{
	struct dsdb_schema *schema = dsdb_new_schema(mem);
	if (schema == nullptr || !W_ERROR_IS_OK(dsdb_schema_pfm_new(schema, &schema->prefixmap)))
		return nullptr;
	schema->schema_info = hpool_strdup(schema, "FF0000000000000000000000000000000000000000");
	FILE *fp = fopen(ldif_path.c_str(), "r");
	if (fp == nullptr)
		return nullptr;
	bool ok = true;
	struct vrx_ldif *ldif;
	while ((ldif = vrx_ldif_read_file(vrx, fp)) != nullptr) {
		ok = ok && W_ERROR_IS_OK(dsdb_schema_set_el_from_vrx_msg(vrx, schema, ldif->msg));
		vrx_ldif_read_free(vrx, ldif);
	}
	fclose(fp);
	if (!ok || dsdb_setup_sorted_accessors(vrx, schema) != 0)
		return nullptr;
	return schema;
}

} // namespace repl_fixture
