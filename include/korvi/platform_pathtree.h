/* A tree of backslash-separated paths carrying caller data, answering with
 * the data of the deepest node on a path that has any (the registry's key
 * hooks); and the audit-category tables with policy text.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_PATHTREE_H
#define KORVI_PLATFORM_PATHTREE_H

#include <stdbool.h>
#include <stdint.h>
#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

struct tree_node {
	struct tree_node *parent;
	struct tree_node **children;
	int num_children;
	char *key;
	void *data; /* the caller's, never freed by the tree */
};

struct sorted_tree {
	struct tree_node *root;
};

/* A new tree without parent (hpool_free it), or NULL. */
KORVI_EXPORT struct sorted_tree *pathtree_init(void *data_p) KORVI_NOEXCEPT;
/* path starts with "\\"; false on a bad path or out of memory. */
KORVI_EXPORT bool pathtree_add(struct sorted_tree *tree, const char *path, void *data_p) KORVI_NOEXCEPT;
KORVI_EXPORT struct tree_node *pathtree_birth_child(struct tree_node *node, char *key) KORVI_NOEXCEPT;
KORVI_EXPORT struct tree_node *pathtree_find_child(struct tree_node *node, const char *key) KORVI_NOEXCEPT;
/* The data of the deepest node on the path that has any, or NULL. */
KORVI_EXPORT void *pathtree_find(struct sorted_tree *tree, char *key) KORVI_NOEXCEPT;
KORVI_EXPORT void pathtree_print_keys(struct sorted_tree *tree, int debug) KORVI_NOEXCEPT;

/* Constant texts, NULL for a category not in the table. */
KORVI_EXPORT const char *audit_category_str(uint32_t category) KORVI_NOEXCEPT;
KORVI_EXPORT const char *audit_param_str(uint32_t category) KORVI_NOEXCEPT;
KORVI_EXPORT const char *audit_description_str(uint32_t category) KORVI_NOEXCEPT;
KORVI_EXPORT bool get_audit_category_from_param(const char *param, uint32_t *audit_category) KORVI_NOEXCEPT;
/* "None", "Success", "Failure" or both under mem_ctx; NULL otherwise. */
KORVI_EXPORT const char *audit_policy_str(HPOOL_CTX *mem_ctx, uint32_t policy) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
