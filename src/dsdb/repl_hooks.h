// Calls of the commit into the replication-metadata helpers of this area,
// which are built apart: the file that defines them installs them (from a
// static initializer). Until then a commit fails where it needs them.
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
