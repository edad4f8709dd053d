// Red-black tree rebalancing and in-order walks.
//
// Invariants: the root is black, a red node has black children, and every path
// from a node down to an empty link crosses the same number of black nodes.
// Empty links (NULL) count as black.
#include "kernel/rbtree.h"

// Accepts NULL, so callers can ask for the colour of an empty link without testing it first.
static inline bool is_red(const struct rb_node *n)
{
        return n && n->rb_color == RB_RED;
}

static inline bool is_black(const struct rb_node *n)
{
        return !is_red(n);
}

// Makes `repl` take the place of `old` as the child of `parent` (or the root).
static void change_child(struct rb_node *old, struct rb_node *repl, struct rb_node *parent,
                         struct rb_root *root)
{
        // Sets only the downward link. The callers set the parent pointer of `repl` themselves, as
        // it may be NULL when a leaf is erased.
        if (!parent)
                root->rb_node = repl;
        else if (parent->rb_left == old)
                parent->rb_left = repl;
        else
                parent->rb_right = repl;
}

// Left rotation around `x`: its right child takes its place.
static void rotate_left(struct rb_node *x, struct rb_root *root)
{
        // `x` must have a right child. The left subtree of `y` sorts between the two and moves
        // under `x`, so the order is kept: with x=10, y=20 and y's children 15 and 25, 20 ends on
        // top with 10 at its left and 15 at the right of 10. Colours are left to the caller.
        struct rb_node *y = x->rb_right;

        x->rb_right = y->rb_left;
        if (y->rb_left)
                y->rb_left->rb_parent = x;
        // The old parent of `x` has to be used here and in change_child() before the last line
        // overwrites it with `y`.
        y->rb_parent = x->rb_parent;
        change_child(x, y, x->rb_parent, root);
        y->rb_left = x;
        x->rb_parent = y;
}

// Right rotation around `x`: its left child takes its place.
static void rotate_right(struct rb_node *x, struct rb_root *root)
{
        // The mirror image: `x` must have a left child, whose right subtree moves under `x`.
        struct rb_node *y = x->rb_left;

        x->rb_left = y->rb_right;
        if (y->rb_right)
                y->rb_right->rb_parent = x;
        y->rb_parent = x->rb_parent;
        change_child(x, y, x->rb_parent, root);
        y->rb_right = x;
        x->rb_parent = y;
}

// A new red node leaves the black counts equal, so the one rule it can break, apart from a red
// root, is that a red node has no red child. Each pass either moves that clash two levels up by
// recolouring or ends it with at most two rotations.
void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
        struct rb_node *parent, *gparent, *uncle;

        while ((parent = node->rb_parent) && is_red(parent)) {
                // A red parent is never the root, so the grandparent exists.
                gparent = parent->rb_parent;
                if (parent == gparent->rb_left) {
                        uncle = gparent->rb_right;
                        if (is_red(uncle)) {
                                // Recolour and continue above.
                                parent->rb_color = RB_BLACK;
                                uncle->rb_color = RB_BLACK;
                                // The grandparent was black, as its child was red. Swapping
                                // colours with its two children keeps the black count of every
                                // path through it, but it may now clash with its own parent.
                                gparent->rb_color = RB_RED;
                                node = gparent;
                                continue;
                        }
                        // An inner grandchild is first turned into an outer one. With grandparent
                        // 30, parent 10 and node 20, the rotation puts 20 above 10, and `node` and
                        // `parent` swap roles to 10 and 20. The steps below then leave a black 20
                        // over a red 10 and a red 30.
                        if (node == parent->rb_right) {
                                rotate_left(parent, root);
                                node = parent;
                                parent = node->rb_parent;
                        }
                        // The top of this subtree is black again, as before the insertion, so
                        // nothing above it changes and the loop ends at its next test.
                        parent->rb_color = RB_BLACK;
                        gparent->rb_color = RB_RED;
                        rotate_right(gparent, root);
                } else {
                        // The mirror image, with left and right exchanged.
                        uncle = gparent->rb_left;
                        if (is_red(uncle)) {
                                parent->rb_color = RB_BLACK;
                                uncle->rb_color = RB_BLACK;
                                gparent->rb_color = RB_RED;
                                node = gparent;
                                continue;
                        }
                        if (node == parent->rb_left) {
                                rotate_right(parent, root);
                                node = parent;
                                parent = node->rb_parent;
                        }
                        parent->rb_color = RB_BLACK;
                        gparent->rb_color = RB_RED;
                        rotate_left(gparent, root);
                }
        }
        // The root is red after the first insertion or when recolouring reached it. Blackening it
        // adds one to every path alike, so the counts stay equal.
        root->rb_node->rb_color = RB_BLACK;
}

// Restores the black height after a black node was removed above `node` (which
// may be NULL) under `parent`.
static void erase_fixup(struct rb_node *node, struct rb_node *parent, struct rb_root *root)
{
        struct rb_node *sibling;

        // Paths through `node` are one black node short. When the last node was erased, `node` and
        // the root are both NULL, so the loop is skipped and the NULL `parent` is not touched.
        while (node != root->rb_node && is_black(node)) {
                if (node == parent->rb_left) {
                        // The sibling cannot be NULL, since its side has more black nodes than
                        // that of `node`. This also means that a NULL `node` matches only one of
                        // the parent's links.
                        sibling = parent->rb_right;
                        // A red sibling has a black parent and black children. Rotating it up
                        // gives `node` a black sibling without changing any black count; the
                        // shortage remains for the cases below.
                        if (is_red(sibling)) {
                                sibling->rb_color = RB_BLACK;
                                parent->rb_color = RB_RED;
                                rotate_left(parent, root);
                                sibling = parent->rb_right;
                        }
                        // Reddening the sibling makes its side equally short, so the shortage
                        // moves up to `parent`. If `parent` is red, the loop stops there and the
                        // last step blackens it.
                        if (is_black(sibling->rb_left) && is_black(sibling->rb_right)) {
                                sibling->rb_color = RB_RED;
                                node = parent;
                                parent = node->rb_parent;
                                continue;
                        }
                        // Only the nephew nearer to `node` is red. This rotation makes the farther
                        // one red, which the final rotation needs.
                        if (is_black(sibling->rb_right)) {
                                sibling->rb_left->rb_color = RB_BLACK;
                                sibling->rb_color = RB_RED;
                                rotate_right(sibling, root);
                                sibling = parent->rb_right;
                        }
                        // The sibling takes over the parent's place and colour, and the old parent
                        // comes down black on the side of `node`, supplying the missing black. The
                        // far nephew turns black to replace the sibling on its own side.
                        sibling->rb_color = parent->rb_color;
                        parent->rb_color = RB_BLACK;
                        sibling->rb_right->rb_color = RB_BLACK;
                        rotate_left(parent, root);
                        // The shortage is gone; pointing at the root makes the final blackening
                        // harmless.
                        node = root->rb_node;
                        break;
                } else {
                        // The mirror image: here the far nephew is the sibling's left child.
                        sibling = parent->rb_left;
                        if (is_red(sibling)) {
                                sibling->rb_color = RB_BLACK;
                                parent->rb_color = RB_RED;
                                rotate_right(parent, root);
                                sibling = parent->rb_left;
                        }
                        if (is_black(sibling->rb_left) && is_black(sibling->rb_right)) {
                                sibling->rb_color = RB_RED;
                                node = parent;
                                parent = node->rb_parent;
                                continue;
                        }
                        if (is_black(sibling->rb_left)) {
                                sibling->rb_right->rb_color = RB_BLACK;
                                sibling->rb_color = RB_RED;
                                rotate_left(sibling, root);
                                sibling = parent->rb_left;
                        }
                        sibling->rb_color = parent->rb_color;
                        parent->rb_color = RB_BLACK;
                        sibling->rb_left->rb_color = RB_BLACK;
                        rotate_right(parent, root);
                        node = root->rb_node;
                        break;
                }
        }
        // A red node turned black makes up the missing count. `node` is NULL only when the tree
        // has become empty.
        if (node)
                node->rb_color = RB_BLACK;
}

// `color` is the colour that disappears from the tree, and `child` and `parent` mark where it was.
// The fields of `node` itself are not written, so it still points into the tree afterwards.
void rb_erase(struct rb_node *node, struct rb_root *root)
{
        struct rb_node *child, *parent;
        int color;

        if (node->rb_left && node->rb_right) {
                // Two children: the successor (leftmost of the right subtree)
                // takes node's place and colour; the fix-up starts where the
                // successor was.
                struct rb_node *succ = node->rb_right;

                while (succ->rb_left)
                        succ = succ->rb_left;
                child = succ->rb_right;
                // Saved before the successor is given the colour of `node` below.
                color = succ->rb_color;
                // A successor directly under `node` keeps its own right subtree, so the fix-up
                // starts below the successor itself. Using `node` as the parent would lead the
                // fix-up to the removed record.
                if (succ->rb_parent == node) {
                        parent = succ;
                } else {
                        // The search went left at least once, so the successor is a left child.
                        // Its right child, possibly NULL, fills the gap before it adopts the whole
                        // right subtree.
                        parent = succ->rb_parent;
                        parent->rb_left = child;
                        if (child)
                                child->rb_parent = parent;
                        succ->rb_right = node->rb_right;
                        node->rb_right->rb_parent = succ;
                }
                succ->rb_left = node->rb_left;
                node->rb_left->rb_parent = succ;
                succ->rb_parent = node->rb_parent;
                succ->rb_color = node->rb_color;
                change_child(node, succ, node->rb_parent, root);
        } else {
                child = node->rb_left ? node->rb_left : node->rb_right;
                parent = node->rb_parent;
                color = node->rb_color;
                if (child)
                        child->rb_parent = parent;
                change_child(node, child, parent, root);
        }
        // Removing a red position changes no black count and joins no two red nodes, so only a
        // black one needs repair.
        if (color == RB_BLACK)
                erase_fixup(child, parent, root);
}

// The final struct copy gives `repl` the parent, children and colour, so it needs no prior setup.
// The victim keeps its old pointers.
void rb_replace_node(struct rb_node *victim, struct rb_node *repl, struct rb_root *root)
{
        change_child(victim, repl, victim->rb_parent, root);
        if (victim->rb_left)
                victim->rb_left->rb_parent = repl;
        if (victim->rb_right)
                victim->rb_right->rb_parent = repl;
        *repl = *victim;
}

struct rb_node *rb_first(const struct rb_root *root)
{
        struct rb_node *n = root->rb_node;

        if (!n)
                return NULL;
        while (n->rb_left)
                n = n->rb_left;
        return n;
}

struct rb_node *rb_last(const struct rb_root *root)
{
        struct rb_node *n = root->rb_node;

        if (!n)
                return NULL;
        while (n->rb_right)
                n = n->rb_right;
        return n;
}

// In a tree with 20 at the root, 10 and 30 below it and 15 at the right of 10, the successor of 15
// is found by climbing past 10 to 20. From 30 the climb runs off the root and yields NULL.
struct rb_node *rb_next(const struct rb_node *node)
{
        struct rb_node *parent;

        // A cleared node is its own parent, so it must not reach the climb below.
        if (RB_EMPTY_NODE(node))
                return NULL;
        if (node->rb_right) {
                // Leftmost node of the right subtree.
                node = node->rb_right;
                while (node->rb_left)
                        node = node->rb_left;
                return (struct rb_node *)node;
        }
        // Climb until we come up from a left child.
        while ((parent = node->rb_parent) && node == parent->rb_right)
                node = parent;
        return parent;
}

struct rb_node *rb_prev(const struct rb_node *node)
{
        struct rb_node *parent;

        if (RB_EMPTY_NODE(node))
                return NULL;
        if (node->rb_left) {
                node = node->rb_left;
                while (node->rb_right)
                        node = node->rb_right;
                return (struct rb_node *)node;
        }
        // Climbs until it comes up from a right child; from the smallest node it ends with NULL.
        while ((parent = node->rb_parent) && node == parent->rb_left)
                node = parent;
        return parent;
}
