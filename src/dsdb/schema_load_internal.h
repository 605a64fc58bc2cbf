// Calls of the schema loader into the directory database's product
// syntaxes, which the schema table of the database installs. Until then an
// attribute gets a standard syntax only.
#pragma once

#include <korvi/dsdb.h>

#include "util/hooks.h"

namespace korvi::dsdb_hooks {

// The product syntax of an attribute name or of a syntax name; NULL when none.
extern constinit korvi::hook<const struct vrx_schema_syntax *(struct vrx_context *vrx, const char *name)>
        product_syntax_by_attribute;
extern constinit korvi::hook<const struct vrx_schema_syntax *(struct vrx_context *vrx, const char *name)>
        product_syntax_by_name;

} // namespace korvi::dsdb_hooks
