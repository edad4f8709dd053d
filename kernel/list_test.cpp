// Intrusive lists checked against std::deque under random operations, and the
// hash list's links.
#include "kernel/list.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace
{

// The tests own the entries in arrays, and the lists only thread through node, so no allocation is
// involved. In the random test, linked is true while node is on either of the two lists; every
// add, delete and move consults it first.
struct item {
        int key;
        bool linked;
        struct list_head node;
};

// Keys of the list in forward order; also checks that the backward walk
// mirrors it, so a broken prev link shows.
std::vector<int> keys_of(struct list_head *head)
{
        // Inserting each key at the front turns the backward walk round again: a list 1, 2, 3 is
        // visited as 3, 2, 1 and builds {3}, {2, 3}, {1, 2, 3}, which must equal fwd.
        std::vector<int> fwd, back;
        struct item *it;

        list_for_each_entry(it, head, node) fwd.push_back(it->key);
        list_for_each_entry_reverse(it, head, node) back.insert(back.begin(), it->key);
        // EXPECT_EQ rather than ASSERT_EQ, because the latter returns void on failure and this
        // function returns a vector.
        EXPECT_EQ(fwd, back);
        return fwd;
}

// Gives the model the type that keys_of() returns, so that the two can be compared and printed on
// a mismatch.
std::vector<int> to_vector(const std::deque<int> &d)
{
        return std::vector<int>(d.begin(), d.end());
}

TEST(List, RandomOperationsMatchDeque)
{
        constexpr int n = 64;
        std::vector<item> items(n);
        LIST_HEAD(head);
        LIST_HEAD(other);
        std::deque<int> ref, ref_other;
        // The fixed seed repeats the same operations on each run, so a failing step can be reached
        // again.
        std::mt19937 rng(7);

        // Each key is the entry's index and so unique, which lets std::erase() by key take exactly
        // one element out of the model. The NULL links are not a valid empty list; linked keeps
        // them from being used before the first add.
        for (int i = 0; i < n; i++)
                items[i] = {i, false, {NULL, NULL}};
        for (int step = 0; step < 4000; step++) {
                item &it = items[rng() % n];
                switch (rng() % 5) {
                case 0: // add at the front or back
                        // Adding a node that is already linked would overwrite its links while its
                        // old neighbours still point at it.
                        if (it.linked)
                                break;
                        if (rng() % 2) {
                                list_add(&it.node, &head);
                                ref.push_front(it.key);
                        } else {
                                list_add_tail(&it.node, &head);
                                ref.push_back(it.key);
                        }
                        it.linked = true;
                        break;
                case 1: // delete, poisoned or re-initialised
                        if (!it.linked)
                                break;
                        // Both forms of deletion clear linked, so case 0 may later add the node
                        // again from either state, poisoned links included.
                        if (rng() % 2) {
                                list_del(&it.node);
                                EXPECT_EQ(it.node.next, LIST_POISON1);
                        } else {
                                list_del_init(&it.node);
                                EXPECT_TRUE(list_empty(&it.node));
                        }
                        // linked does not tell which list held the entry, so the key is erased
                        // from both models; the one without it stays as it was.
                        std::erase(ref, it.key);
                        std::erase(ref_other, it.key);
                        it.linked = false;
                        break;
                case 2: // move to the tail of the main list
                        if (!it.linked)
                                break;
                        // The entry may come from the side list, from the main list or already be
                        // its tail. Erasing before the push keeps the key from appearing twice:
                        // moving 1 in {1, 2, 3} gives {2, 3}, then {2, 3, 1}.
                        list_move_tail(&it.node, &head);
                        std::erase(ref, it.key);
                        std::erase(ref_other, it.key);
                        ref.push_back(it.key);
                        break;
                case 3: // move to the side list
                        if (!it.linked)
                                break;
                        // list_move() inserts at the front, hence push_front() in the model.
                        list_move(&it.node, &other);
                        std::erase(ref, it.key);
                        std::erase(ref_other, it.key);
                        ref_other.push_front(it.key);
                        break;
                case 4: // splice the side list back
                        // The side list may be empty here, which must change nothing. Otherwise
                        // its order is kept: main {1, 2} and side {5, 4} become {1, 2, 5, 4}. The
                        // moved entries stay linked, now on the main list.
                        list_splice_tail_init(&other, &head);
                        ref.insert(ref.end(), ref_other.begin(), ref_other.end());
                        ref_other.clear();
                        EXPECT_TRUE(list_empty(&other));
                        break;
                }
                // Both lists are compared after each step, and ASSERT_EQ ends the test at the
                // first difference, so the printed step is the operation that broke the order.
                ASSERT_EQ(keys_of(&head), to_vector(ref)) << "step " << step;
                ASSERT_EQ(keys_of(&other), to_vector(ref_other)) << "step " << step;
        }
}

TEST(List, SafeWalkMayDeleteEveryEntry)
{
        item items[5];
        LIST_HEAD(head);
        struct item *pos, *n;
        int seen = 0;

        for (int i = 0; i < 5; i++) {
                items[i].key = i;
                list_add_tail(&items[i].node, &head);
        }
        EXPECT_TRUE(!list_empty(&head) && !list_is_singular(&head));
        // n is fetched before the body runs, so deleting pos does not cut the walk off from the
        // next entry.
        list_for_each_entry_safe(pos, n, &head, node)
        {
                EXPECT_EQ(pos->key, seen++);
                list_del(&pos->node);
        }
        EXPECT_EQ(seen, 5);
        EXPECT_TRUE(list_empty(&head));
        // On an empty list the head's next link is the head itself, which is not inside an item,
        // so this form must give NULL instead of a made-up entry.
        EXPECT_EQ(list_first_entry_or_null(&head, struct item, node), nullptr);
}

TEST(List, SpliceInitAtFrontKeepsOrder)
{
        item items[4];
        LIST_HEAD(a);
        LIST_HEAD(b);

        for (int i = 0; i < 4; i++)
                items[i].key = i;
        list_add_tail(&items[2].node, &a);
        list_add_tail(&items[3].node, &a);
        list_add_tail(&items[0].node, &b);
        list_add_tail(&items[1].node, &b);
        // The whole of b goes in front of a in its own order: {0, 1} before {2, 3}. Adding its
        // entries one by one at the front would have given 1, 0, 2, 3.
        list_splice_init(&b, &a);
        EXPECT_EQ(keys_of(&a), (std::vector<int>{0, 1, 2, 3}));
        EXPECT_TRUE(list_empty(&b));
        EXPECT_EQ(list_last_entry(&a, struct item, node)->key, 3);
}

struct hitem {
        int key;
        struct hlist_node hnode;
};

std::vector<int> hkeys(struct hlist_head *h)
{
        std::vector<int> keys;
        struct hitem *it;

        hlist_for_each_entry(it, h, hnode)
        {
                // Every node's back link must point at the link that reaches it.
                EXPECT_EQ(*it->hnode.pprev, &it->hnode);
                keys.push_back(it->key);
        }
        return keys;
}

TEST(HList, AddDeleteAndPositions)
{
        hitem it[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
        HLIST_HEAD(bucket);

        for (auto &i : it)
                INIT_HLIST_NODE(&i.hnode);
        EXPECT_TRUE(hlist_empty(&bucket));
        // The list grows as {1}, {0, 1}, {0, 1, 3}, {0, 1, 2, 3}. In both positional calls the
        // first argument ends up before the second, but the new node is the second one in
        // hlist_add_after() and the first in hlist_add_before().
        hlist_add_head(&it[1].hnode, &bucket);
        hlist_add_head(&it[0].hnode, &bucket);
        hlist_add_after(&it[1].hnode, &it[3].hnode);
        hlist_add_before(&it[2].hnode, &it[3].hnode);
        EXPECT_EQ(hkeys(&bucket), (std::vector<int>{0, 1, 2, 3}));

        hlist_del_init(&it[0].hnode); // the first
        EXPECT_TRUE(hlist_unhashed(&it[0].hnode));
        hlist_del_init(&it[0].hnode); // twice is harmless
        hlist_del(&it[3].hnode);      // the last
        EXPECT_EQ(hkeys(&bucket), (std::vector<int>{1, 2}));

        struct hitem *pos;
        struct hlist_node *n;
        // n keeps the successor, as hlist_del() leaves pos without usable links.
        hlist_for_each_entry_safe(pos, n, &bucket, hnode) hlist_del(&pos->hnode);
        EXPECT_TRUE(hlist_empty(&bucket));
}

} // namespace
