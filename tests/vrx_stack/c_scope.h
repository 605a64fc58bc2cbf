// The scope entries of match_test.cpp called from C (support/c_scope.c).
#pragma once

#include <stdbool.h>

// Declares C functions that match a message against a parse tree under a base and scope, or count
// search results. C linkage lets C++ tests call them, and forward declarations are enough because
// the structs are passed by pointer.
struct vrx_context;
struct vrx_message;
struct vrx_parse_tree;
struct vrx_dn;

#ifdef __cplusplus
extern "C" {
#endif

int c_vrx_match_msg_error(struct vrx_context *vrx, const struct vrx_message *msg, const struct vrx_parse_tree *tree,
                          struct vrx_dn *base, int scope, bool *matched);
int c_vrx_match_msg(struct vrx_context *vrx, const struct vrx_message *msg, const struct vrx_parse_tree *tree,
                    struct vrx_dn *base, int scope);
int c_vrx_search_count(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *base, int scope, unsigned *count);

#ifdef __cplusplus
}
#endif
