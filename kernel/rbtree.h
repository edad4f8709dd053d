// Intrusive red-black trees.
//
// The caller embeds a `rb_node` in its record and does the search itself: it
// walks from `root->rb_node` down `rb_left`/`rb_right` to the empty link where
// the new node belongs, links it there with rb_link_node() and rebalances with
// rb_insert_color(). The tree keeps no key and no lock: its owner says which
// lock guards it and holds that lock around every call. Nothing here sleeps or
// allocates. All operations are O(log n) except rb_link_node (O(1)).
#pragma once

#include "kernel/types.h"

#define RB_RED   0
#define RB_BLACK 1

struct rb_node {
        struct rb_node *rb_parent; // NULL at the root; the node itself when unlinked
        struct rb_node *rb_left;
        struct rb_node *rb_right;
        int rb_color; // RB_RED or RB_BLACK
};

struct rb_root {
        struct rb_node *rb_node;
};

#define RB_ROOT                          (rb_root{NULL})
#define rb_entry(ptr, type, member)      container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member) ((ptr) ? rb_entry(ptr, type, member) : NULL)
#define RB_EMPTY_ROOT(root)              ((root)->rb_node == NULL)
// An unlinked node points to itself; rb_erase() leaves nodes linked garbage, so
// callers that test RB_EMPTY_NODE clear the node after erasing it.
#define RB_EMPTY_NODE(node) ((node)->rb_parent == (node))
#define RB_CLEAR_NODE(node) ((node)->rb_parent = (node))

// Links `node` as a red leaf at `*link`, a child pointer of `parent` (or the
// root pointer with `parent` NULL). The tree is unbalanced until
// rb_insert_color() runs.
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **link)
{
        node->rb_parent = parent;
        node->rb_color = RB_RED;
        node->rb_left = NULL;
        node->rb_right = NULL;
        *link = node;
}

// Rebalances after rb_link_node() put `node` into `root`.
void rb_insert_color(struct rb_node *node, struct rb_root *root);
// Unlinks `node` from `root` and rebalances. `node` must be in `root`.
void rb_erase(struct rb_node *node, struct rb_root *root);
// Puts `repl` at the place of `victim` without rebalancing; the caller
// guarantees both sort at the same place.
void rb_replace_node(struct rb_node *victim, struct rb_node *repl, struct rb_root *root);

// The smallest and largest node, or NULL for an empty tree.
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
// The in-order successor and predecessor, or NULL at the end.
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
