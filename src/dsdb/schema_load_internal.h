// Calls of the schema loader into code that joins the library later: the
// directory database's product syntaxes and the own-server NTDS settings DN.
// Until installed, an attribute gets a standard syntax only and the loaded
// schema never believes it holds the schema master role.
#pragma once

#include <korvi/dsdb.h>

#include "util/hooks.h"

namespace korvi::dsdb_hooks {

// The product syntax of an attribute name or of a syntax name; NULL when none.
extern constinit korvi::hook<const struct vrx_schema_syntax *(struct vrx_context *vrx, const char *name)>
        product_syntax_by_attribute;
extern constinit korvi::hook<const struct vrx_schema_syntax *(struct vrx_context *vrx, const char *name)>
        product_syntax_by_name;
// This server's NTDS settings DN (owned by the database), or NULL.
extern constinit korvi::hook<struct vrx_dn *(struct vrx_context *vrx, void *mem_ctx)> ntds_settings_dn;

} // namespace korvi::dsdb_hooks
