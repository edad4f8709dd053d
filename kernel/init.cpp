/*
 * Keeps the subsystems in a linked list threaded through their own next fields; each walk sorts a
 * copy by boot order and leaves the list itself as it was.
 */
#include "kernel/init.h"

#include <vector>
#include <algorithm>

// The registry is filled during static initialisation, before any thread runs.
static struct zel_subsys *subsys_head;

void zel_register_subsys(struct zel_subsys *s)
{
        s->next = subsys_head;
        subsys_head = s;
}

void zel_for_each_subsys(bool reverse, void (*fn)(struct zel_subsys *s))
{
        std::vector<struct zel_subsys *> all;
        for (struct zel_subsys *s = subsys_head; s; s = s->next)
                all.push_back(s);
        // Equal orders keep list order, which is the reverse of registration.
        std::stable_sort(all.begin(), all.end(),
                         [](auto *a, auto *b) { return a->order < b->order; });
        if (reverse)
                std::reverse(all.begin(), all.end());
        for (auto *s : all)
                fn(s);
}
