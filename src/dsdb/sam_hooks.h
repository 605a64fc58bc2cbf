// Calls of the SAM connection into schema code built elsewhere in the
// library, made through hooks that code installs when it is linked in.
#pragma once

#include <korvi/gen/ndr_irpc.h>
#include <korvi/werror.h>

#include "util/hooks.h"

struct vrx_context;
struct vrx_dn;

namespace korvi::dsdb {

// Attaches the process-wide schema to a new SAM connection; a directory
// result code. While nothing is installed a connection works without one.
extern constinit hook<int(struct vrx_context *vrx)> set_global_schema;
// The role object and its owner's DN (under tmp_ctx) of a single-master
// role, for the role listing of name cracking; installed by the own-server
// facts. While nothing is installed the listing fails with
// WERR_DS_DRA_INTERNAL_ERROR.
extern constinit hook<WERROR(void *tmp_ctx, struct vrx_context *vrx, enum drepl_role_master role,
                             struct vrx_dn **fsmo_role_dn, struct vrx_dn **role_owner_dn)>
        get_fsmo_role_info;

} // namespace korvi::dsdb
