// Prefix map steps shared with the conversion to and from the replication
// form of the map.
#pragma once

#include <korvi/dsdb.h>

namespace korvi::dsdb {

// An empty map with count zeroed entries; NULL when memory runs out.
struct dsdb_schema_prefixmap *dsdb_schema_pfm_alloc(void *mem_ctx, uint32_t count);
// Appends a copy of bin_oid with an id one above the largest; the map is
// unchanged on failure.
WERROR dsdb_schema_pfm_add_prefix(struct dsdb_schema_prefixmap *pfm, DATA_BLOB bin_oid, uint32_t *_idx);

} // namespace korvi::dsdb
