/* The scope entries called from C, as a C program passes an enumeration:
 * any int, which C++ code could not even make. */
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "vrx_stack/c_scope.h"

int c_vrx_match_msg_error(struct vrx_context *vrx, const struct vrx_message *msg, const struct vrx_parse_tree *tree,
                          struct vrx_dn *base, int scope, bool *matched)
{
	return vrx_match_msg_error(vrx, msg, tree, base, (enum vrx_scope)scope, matched);
}

int c_vrx_match_msg(struct vrx_context *vrx, const struct vrx_message *msg, const struct vrx_parse_tree *tree,
                    struct vrx_dn *base, int scope)
{
	return vrx_match_msg(vrx, msg, tree, base, (enum vrx_scope)scope);
}

int c_vrx_search_count(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *base, int scope, unsigned *count)
{
	struct vrx_result *res = NULL;
	int ret = vrx_search(vrx, mem_ctx, &res, base, (enum vrx_scope)scope, NULL, NULL);
	*count = ret == VRX_SUCCESS ? res->count : 0;
	return ret;
}
