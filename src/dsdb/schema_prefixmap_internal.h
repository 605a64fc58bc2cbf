// Prefix map steps shared with the conversion to and from the replication
// form of the map.
#pragma once

#include <korvi/dsdb.h>

namespace korvi::dsdb {

// An ATTID carries its prefix id in bits 16-30: a larger id would make an
// ATTID of another kind, or (past 16 bits) one of another prefix.
inline constexpr uint32_t max_prefix_id = 0x7FFF;

// An empty map with count zeroed entries; NULL when memory runs out.
struct dsdb_schema_prefixmap *dsdb_schema_pfm_alloc(void *mem_ctx, uint32_t count);
// Appends a copy of bin_oid with an id one above the largest; the map is
// unchanged on failure (WERR_NO_MORE_ITEMS when that id cannot make an
// ATTID).
WERROR dsdb_schema_pfm_add_prefix(struct dsdb_schema_prefixmap *pfm, DATA_BLOB bin_oid, uint32_t *_idx);

} // namespace korvi::dsdb
