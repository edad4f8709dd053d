// Lists that readers walk inside an RCU read-side section, without the lock
// under which writers change them.
//
// Writers hold the list's own lock and use the _rcu forms to link and unlink;
// readers walk with list_for_each_entry_rcu(). An unlinked entry keeps its
// forward link, so a reader standing on it walks on; it may be freed (or
// linked again) only after a grace period (synchronize_rcu, call_rcu).
#pragma once

#include "kernel/list.h"
#include "kernel/rcu.h"

// Links `entry` between `prev` and `next`, publishing it last.
static inline void __list_add_rcu(struct list_head *entry, struct list_head *prev,
                                  struct list_head *next)
{
        entry->next = next;
        entry->prev = prev;
        rcu_assign_pointer(prev->next, entry);
        next->prev = entry;
}

// Inserts `entry` right after `head`. Caller holds the writers' lock.
static inline void list_add_rcu(struct list_head *entry, struct list_head *head)
{
        __list_add_rcu(entry, head, head->next);
}

// Inserts `entry` at the tail. Caller holds the writers' lock.
static inline void list_add_tail_rcu(struct list_head *entry, struct list_head *head)
{
        __list_add_rcu(entry, head->prev, head);
}

// Unlinks `entry`; its forward link stays for readers standing on it. Caller
// holds the writers' lock.
static inline void list_del_rcu(struct list_head *entry)
{
        struct list_head *prev = entry->prev, *next = entry->next;

        next->prev = prev;
        __atomic_store_n(&prev->next, next, __ATOMIC_RELEASE);
        entry->prev = LIST_POISON2;
}

// The record after `pos` as a reader sees it.
#define list_next_rcu_entry(pos, member)                                                           \
        list_entry(rcu_dereference((pos)->member.next), __typeof__(*(pos)), member)

// Walks the records inside a read-side section.
#define list_for_each_entry_rcu(pos, head, member)                                                 \
        for (pos = list_entry(rcu_dereference((head)->next), __typeof__(*(pos)), member);          \
             &pos->member != (head); pos = list_next_rcu_entry(pos, member))
