// A small schema built in code for the syntax tests: real attribute and
// class OIDs of the published directory schema, ATTIDs made through the
// prefix map and syntax rows chosen by dsdb_syntax_for_attribute, so every
// conversion runs as it would on a loaded schema.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/dsdb_syntax.h>
#include <korvi/hpool.h>
#include <korvi/status.h>

namespace syntax_test {

// oMObjectClass encodings as the published schema gives them.
extern const std::vector<uint8_t> omoc_ds_dn, omoc_dn_binary, omoc_or_name, omoc_dn_string, omoc_presentation,
        omoc_access_point, omoc_replica_link;

std::string hex(const uint8_t *p, size_t n);
std::string hex(const DATA_BLOB &b);
std::vector<uint8_t> unhex(const std::string &h);
std::string text(const struct vrx_val &v);

class SyntaxSchema : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	struct dsdb_attribute *add_attr(const char *name, const char *oid, const char *syntax_oid, uint32_t om_syntax,
	                                const std::vector<uint8_t> &omoc = {});
	struct dsdb_class *add_class(const char *name, const char *oid);
	// Sorts the accessors; call after the last add.
	void finish();

	// A replicated attribute of the given blobs (nullptr entries: no blob).
	struct drsuapi_DsReplicaAttribute drs(uint32_t attid, std::initializer_list<std::vector<uint8_t>> blobs);
	struct drsuapi_DsReplicaAttribute drs_missing_blob(uint32_t attid);
	// A stored element of the given texts (bytes as written, no terminator).
	struct vrx_message_element el(const char *name, std::initializer_list<std::string> values);
	const struct dsdb_attribute *attr(const char *name) { return dsdb_attribute_by_lDAPDisplayName(schema, name); }

	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	struct dsdb_schema *schema = nullptr;
	struct dsdb_syntax_ctx ctx = {};
};

} // namespace syntax_test
