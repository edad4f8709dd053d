// Red-black trees against std::multiset as the reference ordering, with the
// colour and balance invariants checked after every change.
#include "kernel/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

namespace
{

// `in_tree` is kept apart from the node because rb_erase() leaves the node's pointers as they
// were, so they cannot tell whether it is linked.
struct knode {
        int key;
        bool in_tree;
        struct rb_node rb;
};

// Inserts `n` after equal keys, as a caller with duplicates would.
void insert(struct rb_root *root, struct knode *n)
{
        // `link` points at the pointer to be filled, so the empty tree, where that is the root
        // pointer, needs no special case. `parent` trails one step behind.
        struct rb_node **link = &root->rb_node, *parent = NULL;

        while (*link) {
                parent = *link;
                // Strictly less goes left, so an equal key goes right and lands after those
                // already there.
                if (n->key < rb_entry(parent, struct knode, rb)->key)
                        link = &parent->rb_left;
                else
                        link = &parent->rb_right;
        }
        rb_link_node(&n->rb, parent, link);
        rb_insert_color(&n->rb, root);
        n->in_tree = true;
}

// Black height of the subtree at `n`; fails the test on a broken invariant.
int check_subtree(const struct rb_node *n, const struct rb_node *parent, int *count)
{
        // Counting an empty link as one black node matches the rules of the tree; a lone black
        // root therefore gives 2.
        if (!n)
                return 1;
        EXPECT_EQ(n->rb_parent, parent);
        if (n->rb_color == RB_RED) {
                EXPECT_TRUE(!n->rb_left || n->rb_left->rb_color == RB_BLACK) << "red-red";
                EXPECT_TRUE(!n->rb_right || n->rb_right->rb_color == RB_BLACK) << "red-red";
        }
        int key = rb_entry(n, struct knode, rb)->key;
        // Equal keys are allowed on both sides: insertion puts them to the right, but a rotation
        // can bring an older equal key to the left of a newer one.
        if (n->rb_left) {
                EXPECT_LE(rb_entry(n->rb_left, struct knode, rb)->key, key);
        }
        if (n->rb_right) {
                EXPECT_GE(rb_entry(n->rb_right, struct knode, rb)->key, key);
        }
        (*count)++;
        int lh = check_subtree(n->rb_left, n, count);
        int rh = check_subtree(n->rb_right, n, count);
        EXPECT_EQ(lh, rh) << "black heights differ under key " << key;
        return lh + (n->rb_color == RB_BLACK);
}

int height(const struct rb_node *n)
{
        return n ? 1 + std::max(height(n->rb_left), height(n->rb_right)) : 0;
}

// Checks the invariants and that both walks give the reference's order.
void check_tree(const struct rb_root *root, const std::multiset<int> &ref)
{
        int count = 0;

        if (root->rb_node) {
                EXPECT_EQ(root->rb_node->rb_color, RB_BLACK);
        }
        check_subtree(root->rb_node, NULL, &count);
        // A lost or doubly linked node shows up as a wrong count. A failed ASSERT leaves only this
        // function, not the test that called it.
        ASSERT_EQ((size_t)count, ref.size());
        // A red-black tree is at most 2*log2(n+1) nodes high, and 1 is added as slack. For 256
        // nodes the limit is 17, where a plain chain would reach 256.
        EXPECT_LE(height(root->rb_node), 2 * std::log2(ref.size() + 1) + 1);

        std::vector<int> fwd, back;
        for (struct rb_node *n = rb_first(root); n; n = rb_next(n))
                fwd.push_back(rb_entry(n, struct knode, rb)->key);
        for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
                back.push_back(rb_entry(n, struct knode, rb)->key);
        std::reverse(back.begin(), back.end());
        // Only keys are compared, so the relative order of duplicates is not checked.
        EXPECT_EQ(fwd, std::vector<int>(ref.begin(), ref.end()));
        EXPECT_EQ(back, fwd);
}

TEST(RbTree, RandomInsertEraseMatchesMultiset)
{
        constexpr int n = 500;
        // Sized once and not grown afterwards, because the tree holds pointers into its elements.
        std::vector<knode> nodes(n);
        struct rb_root root = RB_ROOT;
        std::multiset<int> ref;
        // The fixed seed repeats the same sequence of operations in every run.
        std::mt19937 rng(42);

        for (int i = 0; i < n; i++)
                nodes[i] = {(int)(rng() % 100), false, {}}; // many duplicates
        for (int step = 0; step < 3000; step++) {
                // Each step toggles a random node: it is erased if linked and inserted otherwise,
                // so the tree grows and shrinks in between.
                knode &k = nodes[rng() % n];
                if (k.in_tree) {
                        rb_erase(&k.rb, &root);
                        k.in_tree = false;
                        // Erasing by iterator removes one entry; erasing by key would remove all
                        // its duplicates from the reference.
                        ref.erase(ref.find(k.key));
                } else {
                        insert(&root, &k);
                        ref.insert(k.key);
                }
                // A check walks the whole tree, so it runs at every 50th step and then at each of
                // the last 49.
                if (step % 50 == 0 || step > 2950)
                        check_tree(&root, ref);
        }
        check_tree(&root, ref);
}

// Sorted insertions are the worst case of an unbalanced tree; erasing in the
// same, the reverse and a shuffled order reaches every fix-up case.
TEST(RbTree, SortedInsertsStayBalancedAndEraseToEmpty)
{
        constexpr int n = 256;
        // Order 0 erases in ascending order, 1 in descending order and 2 shuffled with a fixed
        // seed.
        for (int order = 0; order < 3; order++) {
                std::vector<knode> nodes(n);
                struct rb_root root = RB_ROOT;
                std::multiset<int> ref;
                std::vector<int> erase_order(n);

                for (int i = 0; i < n; i++) {
                        nodes[i] = {i, false, {}};
                        insert(&root, &nodes[i]);
                        ref.insert(i);
                        erase_order[i] = i;
                }
                check_tree(&root, ref);
                if (order == 1)
                        std::reverse(erase_order.begin(), erase_order.end());
                if (order == 2)
                        std::shuffle(erase_order.begin(), erase_order.end(), std::mt19937(3));
                for (int i : erase_order) {
                        rb_erase(&nodes[i].rb, &root);
                        // Keys are unique here, so erasing by key removes exactly one entry.
                        ref.erase(i);
                        check_tree(&root, ref);
                }
                EXPECT_TRUE(RB_EMPTY_ROOT(&root));
                EXPECT_EQ(rb_first(&root), nullptr);
                EXPECT_EQ(rb_last(&root), nullptr);
        }
}

TEST(RbTree, ReplaceNodeKeepsShape)
{
        std::vector<knode> nodes(10);
        struct rb_root root = RB_ROOT;
        std::multiset<int> ref;

        for (int i = 0; i < 10; i++) {
                nodes[i] = {i * 10, false, {}};
                insert(&root, &nodes[i]);
                ref.insert(i * 10);
        }
        // The key equals that of nodes[3], as rb_replace_node() does not move the new node to
        // another place.
        knode repl = {30, false, {}};
        rb_replace_node(&nodes[3].rb, &repl.rb, &root);
        check_tree(&root, ref);
        bool found = false;
        // Both records have key 30, so only the address shows that the new one is linked.
        for (struct rb_node *n = rb_first(&root); n; n = rb_next(n))
                found |= n == &repl.rb;
        EXPECT_TRUE(found);
}

TEST(RbTree, ClearedNodeHasNoNeighbours)
{
        knode k = {1, false, {}};

        // The zeroed node has a NULL parent, which reads as a root rather than as unlinked; this
        // makes it its own parent, which rb_next() and rb_prev() test for.
        RB_CLEAR_NODE(&k.rb);
        EXPECT_TRUE(RB_EMPTY_NODE(&k.rb));
        EXPECT_EQ(rb_next(&k.rb), nullptr);
        EXPECT_EQ(rb_prev(&k.rb), nullptr);
}

} // namespace
