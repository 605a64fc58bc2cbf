// Red-black tree: bottom-up insertion and the classic four-case deletion,
// in place, without recursion or allocation.
#include <korvi/util_rbtree.h>

namespace {

// Each node packs its parent pointer and colour into one word, and the small helpers change one
// part while keeping the other. Callers own the nodes and the ordering: they walk to an empty
// slot, hook the node in with rb_link_node and then call rb_insert_color. That call restores two
// rules: no red node has a red parent, and all paths down from a node cross equally many black
// nodes. rb_erase unlinks first and calls erase_fixup only when a black node has left its place.
constexpr unsigned long kBlack = 1;
constexpr unsigned long kColourBit = 1;
// These bits share the word with the parent pointer, so nodes must be aligned to at least 4 bytes.
constexpr unsigned long kFlagBits = 3;

inline rb_node *parent_of(const rb_node *n)
{
	return rb_parent(n);
}
inline bool is_red(const rb_node *n)
{
	return (n->rb_parent_color & kColourBit) == 0;
}
inline bool is_black(const rb_node *n)
{
	return !is_red(n);
}
// Missing children count as black, so the fixup can test them without a separate null check.
inline bool null_or_black(const rb_node *n)
{
	return n == nullptr || is_black(n);
}
inline void set_red(rb_node *n)
{
	n->rb_parent_color &= ~kColourBit;
}
inline void set_black(rb_node *n)
{
	n->rb_parent_color |= kBlack;
}
inline void set_parent(rb_node *n, rb_node *p)
{
	n->rb_parent_color = (n->rb_parent_color & kFlagBits) | reinterpret_cast<unsigned long>(p);
}
inline void copy_colour(rb_node *to, const rb_node *from)
{
	to->rb_parent_color = (to->rb_parent_color & ~kColourBit) | (from->rb_parent_color & kColourBit);
}

// Point whatever referred to `old_child` (its parent's child slot or the
// root) at `new_child`.
inline void replace_child(rb_node *parent, rb_node *old_child, rb_node *new_child, rb_root *root)
{
	// A child not found on the left is taken to be the right one, so old_child must still sit in
	// its slot when this runs.
	if (parent == nullptr)
		root->rb_node = new_child;
	else if (parent->rb_left == old_child)
		parent->rb_left = new_child;
	else
		parent->rb_right = new_child;
}

// Lifts x's right child y, which must exist, into x's place. With x = 10, y = 20 and 15 to the
// left of y, 20 ends on top, 10 becomes its left child and 15 the right child of 10, so the order
// holds. Colours stay with their nodes, and callers recolour around the call.
void rotate_left(rb_node *x, rb_root *root)
{
	rb_node *y = x->rb_right;
	rb_node *xp = parent_of(x);
	x->rb_right = y->rb_left;
	if (y->rb_left != nullptr)
		set_parent(y->rb_left, x);
	y->rb_left = x;
	set_parent(y, xp);
	replace_child(xp, x, y, root);
	set_parent(x, y);
}

void rotate_right(rb_node *x, rb_root *root)
{
	rb_node *y = x->rb_left;
	rb_node *xp = parent_of(x);
	x->rb_left = y->rb_right;
	if (y->rb_right != nullptr)
		set_parent(y->rb_right, x);
	y->rb_right = x;
	set_parent(y, xp);
	replace_child(xp, x, y, root);
	set_parent(x, y);
}

// Paths through x are one black node short. x may be null, which is why its parent p is passed
// separately. The sibling w cannot be null, because its side has more black nodes than x's.
void erase_fixup(rb_node *x, rb_node *p, rb_root *root)
{
	while (null_or_black(x) && x != root->rb_node) {
		if (p->rb_left == x) {
			rb_node *w = p->rb_right;
			// A red sibling is rotated above p, which gives x a black sibling and leads into the
			// cases below.
			if (is_red(w)) {
				set_black(w);
				set_red(p);
				rotate_left(p, root);
				w = p->rb_right;
			}
			// Reddening w takes one black node from its side as well. Both sides of p now agree
			// but are one short, so the repair moves up to p.
			if (null_or_black(w->rb_left) && null_or_black(w->rb_right)) {
				set_red(w);
				x = p;
				p = parent_of(x);
				continue;
			}
			// Only the near child of w is red, so it is rotated into w's place to put a red node
			// on the far side.
			if (null_or_black(w->rb_right)) {
				set_black(w->rb_left);
				set_red(w);
				rotate_right(w, root);
				w = p->rb_right;
			}
			// w takes over p's place and colour, while p turns black and fills the gap on x's
			// side. The far child turns black to make up for w leaving its side.
			copy_colour(w, p);
			set_black(p);
			if (w->rb_right != nullptr)
				set_black(w->rb_right);
			rotate_left(p, root);
			x = root->rb_node;
			break;
		} else {
			rb_node *w = p->rb_left;
			if (is_red(w)) {
				set_black(w);
				set_red(p);
				rotate_right(p, root);
				w = p->rb_left;
			}
			if (null_or_black(w->rb_left) && null_or_black(w->rb_right)) {
				set_red(w);
				x = p;
				p = parent_of(x);
				continue;
			}
			if (null_or_black(w->rb_left)) {
				set_black(w->rb_right);
				set_red(w);
				rotate_left(w, root);
				w = p->rb_left;
			}
			copy_colour(w, p);
			set_black(p);
			if (w->rb_left != nullptr)
				set_black(w->rb_left);
			rotate_right(p, root);
			x = root->rb_node;
			break;
		}
	}
	// A red x that stopped the loop takes on the missing black here.
	if (x != nullptr)
		set_black(x);
}

} // namespace

extern "C" {

void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link) noexcept
{
	// An aligned parent pointer has a clear colour bit, so the new node starts out red. It changes
	// no black count, and only a red parent can need repair.
	node->rb_parent_color = reinterpret_cast<unsigned long>(parent);
	node->rb_left = node->rb_right = nullptr;
	*rb_link = node;
}

struct rb_node *rb_insert_color(struct rb_node *node, struct rb_root *root) noexcept
{
	rb_node *parent;
	// The root is left black by each insertion, so a red parent is not the root and gparent
	// exists.
	while ((parent = parent_of(node)) != nullptr && is_red(parent)) {
		rb_node *gparent = parent_of(parent);
		if (parent == gparent->rb_left) {
			rb_node *uncle = gparent->rb_right;
			// With a red uncle, recolouring keeps the black counts equal, but gparent is now red
			// and may clash with its own parent, so the loop goes on from there.
			if (uncle != nullptr && is_red(uncle)) {
				set_black(uncle);
				set_black(parent);
				set_red(gparent);
				node = gparent;
				continue;
			}
			// An inner child is first rotated to the outside. With gparent 30, parent 10 and node
			// 20, 20 moves above 10 and the two names are swapped, so the final rotation puts 20
			// over 10 and 30.
			if (parent->rb_right == node) {
				rotate_left(parent, root);
				rb_node *tmp = parent;
				parent = node;
				node = tmp;
			}
			set_black(parent);
			set_red(gparent);
			rotate_right(gparent, root);
		} else {
			rb_node *uncle = gparent->rb_left;
			if (uncle != nullptr && is_red(uncle)) {
				set_black(uncle);
				set_black(parent);
				set_red(gparent);
				node = gparent;
				continue;
			}
			if (parent->rb_left == node) {
				rotate_right(parent, root);
				rb_node *tmp = parent;
				parent = node;
				node = tmp;
			}
			set_black(parent);
			set_red(gparent);
			rotate_left(gparent, root);
		}
	}
	set_black(root->rb_node);
	return root->rb_node;
}

void rb_erase(struct rb_node *node, struct rb_root *root) noexcept
{
	rb_node *child;
	rb_node *parent;
	bool removed_black;

	if (node->rb_left == nullptr || node->rb_right == nullptr) {
		child = node->rb_left != nullptr ? node->rb_left : node->rb_right;
		parent = parent_of(node);
		removed_black = is_black(node);
		if (child != nullptr)
			set_parent(child, parent);
		replace_child(parent, node, child, root);
	} else {
		// s, the next node in order, has no left child, so at most one child has to be hung
		// elsewhere. The node itself is relinked, since it is embedded in the caller's element and
		// its contents cannot be copied.
		rb_node *s = node->rb_right;
		while (s->rb_left != nullptr)
			s = s->rb_left;
		child = s->rb_right;
		// s takes node's colour below, so the gap opens at s's old place and s's own colour
		// decides whether repair is needed.
		removed_black = is_black(s);
		if (parent_of(s) == node) {
			// Here s keeps its right subtree, so the gap lies under s itself and not under node,
			// which is leaving.
			parent = s;
		} else {
			parent = parent_of(s);
			// s's right child takes s's old place (s is a left child there).
			parent->rb_left = child;
			if (child != nullptr)
				set_parent(child, parent);
			s->rb_right = node->rb_right;
			set_parent(node->rb_right, s);
		}
		s->rb_parent_color = node->rb_parent_color;
		s->rb_left = node->rb_left;
		set_parent(node->rb_left, s);
		replace_child(parent_of(node), node, s, root);
	}
	if (removed_black)
		erase_fixup(child, parent, root);
}

struct rb_node *rb_first(const struct rb_root *root) noexcept
{
	rb_node *n = root->rb_node;
	if (n == nullptr)
		return nullptr;
	while (n->rb_left != nullptr)
		n = n->rb_left;
	return n;
}

struct rb_node *rb_last(const struct rb_root *root) noexcept
{
	rb_node *n = root->rb_node;
	if (n == nullptr)
		return nullptr;
	while (n->rb_right != nullptr)
		n = n->rb_right;
	return n;
}

// A node that is its own parent is treated as unlinked and gives null. Without a right child, the
// walk climbs until it comes up from a left side: in a tree of 20 over 10 and 30, 10 leads to 20,
// and 30 climbs past 20 to null.
struct rb_node *rb_next(const struct rb_node *node) noexcept
{
	if (parent_of(node) == node)
		return nullptr;
	if (node->rb_right != nullptr) {
		rb_node *n = node->rb_right;
		while (n->rb_left != nullptr)
			n = n->rb_left;
		return n;
	}
	rb_node *parent;
	while ((parent = parent_of(node)) != nullptr && node == parent->rb_right)
		node = parent;
	return parent;
}

struct rb_node *rb_prev(const struct rb_node *node) noexcept
{
	if (parent_of(node) == node)
		return nullptr;
	if (node->rb_left != nullptr) {
		rb_node *n = node->rb_left;
		while (n->rb_right != nullptr)
			n = n->rb_right;
		return n;
	}
	rb_node *parent;
	while ((parent = parent_of(node)) != nullptr && node == parent->rb_left)
		node = parent;
	return parent;
}

// Nothing is compared or rebalanced, so the replacement must sort exactly where victim did. It
// takes over victim's colour and links, while victim keeps its stale ones.
void rb_replace_node(struct rb_node *victim, struct rb_node *replacement, struct rb_root *root) noexcept
{
	rb_node *parent = parent_of(victim);
	replace_child(parent, victim, replacement, root);
	if (victim->rb_left != nullptr)
		set_parent(victim->rb_left, replacement);
	if (victim->rb_right != nullptr)
		set_parent(victim->rb_right, replacement);
	*replacement = *victim;
}

} // extern "C"
