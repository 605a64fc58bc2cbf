// Calls of the SAM connection into schema code built elsewhere in the
// library, made through hooks that code installs when it is linked in.
#pragma once

#include "util/hooks.h"

struct vrx_context;

namespace korvi::dsdb {

// Attaches the process-wide schema to a new SAM connection; a directory
// result code. While nothing is installed a connection works without one.
extern constinit hook<int(struct vrx_context *vrx)> set_global_schema;

} // namespace korvi::dsdb
