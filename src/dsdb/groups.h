// The group walk of a logon's primary group, started from its SID.
#pragma once

#include <korvi/ntstatus.h>
#include <korvi/vrx.h>

struct dom_sid;

namespace korvi::dsdb {

// dsdb_expand_nested_groups() from the DN "<SID=sid>", made as a DN instead
// of parsed from its text when the context reads SID components (else the
// text is parsed as before): the same searches, SIDs, statuses and log lines.
NTSTATUS expand_groups_of_sid(struct vrx_context *sam_ctx, const struct dom_sid *sid, bool only_childs,
                              const char *filter, void *res_sids_ctx, struct dom_sid **res_sids,
                              unsigned int *num_res_sids) noexcept;

} // namespace korvi::dsdb
