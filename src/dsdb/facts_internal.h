// What the own-server facts, replication metadata and naming code share:
// the two local failures of a directory routine, set with the caller's
// source position, and a DN's text that is safe to print.
#pragma once

#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#define FACTS_OOM(vrx)   vrx_error_at((vrx), VRX_ERR_OPERATIONS_ERROR, "vrx out of memory", __FILE__, __LINE__)
#define FACTS_OPERR(vrx) vrx_error_at((vrx), VRX_ERR_OPERATIONS_ERROR, "operations error", __FILE__, __LINE__)

namespace korvi::dsdb_facts {

inline const char *dn_text(struct vrx_dn *dn)
{
	const char *s = dn != nullptr ? vrx_dn_get_linearized(dn) : nullptr;
	return s != nullptr ? s : "";
}

} // namespace korvi::dsdb_facts
