/* Intrusive red-black tree: callers embed an rb_node in their record, find
 * the leaf position with their own ordering, link the node there and ask
 * the tree to rebalance. The tree itself never allocates.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_RBTREE_H
#define KORVI_UTIL_RBTREE_H

#include <stddef.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* The parent word holds the parent's address with the colour in bit 0
 * (0 red, 1 black); nodes must therefore be at least 4-byte aligned. */
struct rb_node {
	unsigned long rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
};

struct rb_root {
	struct rb_node *rb_node;
};

#define RB_ROOT      \
	{            \
		NULL \
	}
#define rb_entry(ptr, type, member) ((type *)(void *)((char *)(ptr)-offsetof(type, member)))
#define rb_parent(r)                ((struct rb_node *)((r)->rb_parent_color & ~3UL))
#define RB_EMPTY_ROOT(root)         ((root)->rb_node == NULL)
/* A node whose parent word points at itself is not in any tree. */
#define RB_EMPTY_NODE(node) (rb_parent(node) == (node))
#define RB_CLEAR_NODE(node) ((node)->rb_parent_color = (unsigned long)(node))

/* The intrusive red-black tree: the caller finds the place (parent, and the link to fill) and links the node,
 * insert_color rebalances (returning the root); erase unlinks a node; first, last, next and prev walk in order (NULL
 * at the ends or in an empty tree); replace_node puts replacement in victim's place without rebalancing. Never
 * allocate; nodes belong to the caller. */
KORVI_EXPORT void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link) KORVI_NOEXCEPT;
KORVI_EXPORT struct rb_node *rb_insert_color(struct rb_node *node, struct rb_root *root) KORVI_NOEXCEPT;
KORVI_EXPORT void rb_erase(struct rb_node *node, struct rb_root *root) KORVI_NOEXCEPT;
KORVI_EXPORT struct rb_node *rb_first(const struct rb_root *root) KORVI_NOEXCEPT;
KORVI_EXPORT struct rb_node *rb_last(const struct rb_root *root) KORVI_NOEXCEPT;
KORVI_EXPORT struct rb_node *rb_next(const struct rb_node *node) KORVI_NOEXCEPT;
KORVI_EXPORT struct rb_node *rb_prev(const struct rb_node *node) KORVI_NOEXCEPT;
KORVI_EXPORT void rb_replace_node(struct rb_node *victim, struct rb_node *replacement,
                                  struct rb_root *root) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
