// The group walk of a logon's primary group, started from its SID, and the
// search it makes with a filter built as a tree.
#pragma once

#include <korvi/ntstatus.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

struct dom_sid;

namespace korvi::dsdb {

// dsdb_expand_nested_groups() from the DN "<SID=sid>", made as a DN instead
// of parsed from its text when the context reads SID components (else the
// text is parsed as before): the same searches, SIDs, statuses and log lines.
NTSTATUS expand_groups_of_sid(struct vrx_context *sam_ctx, const struct dom_sid *sid, bool only_childs,
                              const char *filter, void *res_sids_ctx, struct dom_sid **res_sids,
                              unsigned int *num_res_sids) noexcept;

// dsdb_search() with its filter as a tree (borrowed) instead of text: for
// a search made often, whose text would only be printed to be parsed again.
int search_tree(struct vrx_context *vrx, void *mem_ctx, struct vrx_result **result, struct vrx_dn *basedn,
                enum vrx_scope scope, struct vrx_parse_tree *tree, const char *const *attrs,
                uint32_t dsdb_flags) noexcept;

// The tree that parsing "(&(attr1=value1)(attr2=value2))" gives when each
// value is printed escaped in full (every byte the parse would decode or
// trim escaped): the values stand in it as they are passed, so a filter is
// not printed only to be parsed again. The tree lives where the caller keeps
// this and borrows the names and values, as a search borrows its filter
// while it runs: a filter made for one search costs no allocation.
class equality_and {
public:
	equality_and(const char *attr1, const char *value1, const char *attr2, const char *value2) noexcept;
	// The nodes point at each other: the filter stays where it was made.
	equality_and(const equality_and &) = delete;
	equality_and &operator=(const equality_and &) = delete;
	struct vrx_parse_tree *tree() noexcept { return &top_; }

private:
	struct vrx_parse_tree top_;
	struct vrx_parse_tree leaves_[2];
	struct vrx_parse_tree *children_[2];
};

} // namespace korvi::dsdb
