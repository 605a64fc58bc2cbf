// Calls of the commit into the replication-metadata helpers, installed by
// the file that defines them (from a static initializer) and replaced by
// tests that run the commit over a backend of their own.
#pragma once

#include <cstdint>

#include "util/hooks.h"

struct vrx_context;
struct vrx_dn;

namespace korvi::dsdb {

// The partition's highest USN (and urgent USN when wanted); a result code.
extern constinit hook<int(struct vrx_context *vrx, struct vrx_dn *dn, uint64_t *uSN, uint64_t *urgent_uSN)>
        load_partition_usn;
// Creates the naming context as a partial replica; a result code.
extern constinit hook<int(struct vrx_context *vrx, struct vrx_dn *dn)> create_partial_replica_NC;

} // namespace korvi::dsdb
