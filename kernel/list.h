// Intrusive doubly linked lists and hash lists.
//
// A `list_head` is embedded in the record it links; the head of a list is a
// `list_head` of its own, linked into a ring with the members. An `hlist_head`
// is a single pointer (for hash buckets) whose members link through
// `hlist_node`. Nothing here locks: the owner of a list says which lock guards
// it, and every operation below needs that lock held. Nothing here sleeps or
// allocates.
#pragma once

#include "kernel/types.h"

// Values stored in the links of an unlinked entry: a use after list_del()
// dereferences an address that faults.
#define LIST_POISON1 ((struct list_head *)0x00100100)
#define LIST_POISON2 ((struct list_head *)0x00200200)

struct list_head {
        struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name)                                                                       \
        {                                                                                          \
                &(name), &(name)                                                                   \
        }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

// Makes `list` an empty list (or an entry linked to nothing).
static inline void INIT_LIST_HEAD(struct list_head *list)
{
        list->next = list;
        list->prev = list;
}

// Links `entry` between the two adjacent entries `prev` and `next`.
static inline void __list_add(struct list_head *entry, struct list_head *prev,
                              struct list_head *next)
{
        next->prev = entry;
        entry->next = next;
        entry->prev = prev;
        prev->next = entry;
}

// Inserts `entry` right after `head` (stack order).
static inline void list_add(struct list_head *entry, struct list_head *head)
{
        __list_add(entry, head, head->next);
}

// Inserts `entry` right before `head`, at the tail (queue order).
static inline void list_add_tail(struct list_head *entry, struct list_head *head)
{
        __list_add(entry, head->prev, head);
}

// Joins `prev` and `next`, dropping whatever lay between them.
static inline void __list_del(struct list_head *prev, struct list_head *next)
{
        next->prev = prev;
        prev->next = next;
}

// Unlinks `entry`, whose links are poisoned afterwards.
static inline void list_del(struct list_head *entry)
{
        __list_del(entry->prev, entry->next);
        entry->next = LIST_POISON1;
        entry->prev = LIST_POISON2;
}

// Unlinks `entry` and makes it an empty list, so list_empty(entry) holds.
static inline void list_del_init(struct list_head *entry)
{
        __list_del(entry->prev, entry->next);
        INIT_LIST_HEAD(entry);
}

// Puts `repl` where `old` was; `old` keeps stale links.
static inline void list_replace(struct list_head *old, struct list_head *repl)
{
        repl->next = old->next;
        repl->next->prev = repl;
        repl->prev = old->prev;
        repl->prev->next = repl;
}

// Moves `entry` from its list to the front of `head`.
static inline void list_move(struct list_head *entry, struct list_head *head)
{
        __list_del(entry->prev, entry->next);
        list_add(entry, head);
}

// Moves `entry` from its list to the tail of `head`.
static inline void list_move_tail(struct list_head *entry, struct list_head *head)
{
        __list_del(entry->prev, entry->next);
        list_add_tail(entry, head);
}

// True when `entry` is the last member of the list at `head`.
static inline bool list_is_last(const struct list_head *entry, const struct list_head *head)
{
        return entry->next == head;
}

// True when the list at `head` has no member.
static inline bool list_empty(const struct list_head *head)
{
        return head->next == head;
}

// True when the list has exactly one member.
static inline bool list_is_singular(const struct list_head *head)
{
        return !list_empty(head) && head->next == head->prev;
}

// Links the members of `list` between `prev` and `next`; `list` keeps stale links.
static inline void __list_splice(const struct list_head *list, struct list_head *prev,
                                 struct list_head *next)
{
        struct list_head *first = list->next;
        struct list_head *last = list->prev;

        first->prev = prev;
        prev->next = first;
        last->next = next;
        next->prev = last;
}

// Moves every member of `list` to the front of `head`; `list` keeps stale links.
static inline void list_splice(const struct list_head *list, struct list_head *head)
{
        if (!list_empty(list))
                __list_splice(list, head, head->next);
}

// Moves every member of `list` to the tail of `head`; `list` keeps stale links.
static inline void list_splice_tail(struct list_head *list, struct list_head *head)
{
        if (!list_empty(list))
                __list_splice(list, head->prev, head);
}

// Moves every member of `list` to the front of `head` and empties `list`.
static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
        if (!list_empty(list)) {
                __list_splice(list, head, head->next);
                INIT_LIST_HEAD(list);
        }
}

// Moves every member of `list` to the tail of `head` and empties `list`.
static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
        if (!list_empty(list)) {
                __list_splice(list, head->prev, head);
                INIT_LIST_HEAD(list);
        }
}

// The record of type `type` whose member `member` is the list entry `ptr`.
#define list_entry(ptr, type, member) container_of(ptr, type, member)
// The first record of a list that must not be empty.
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
// The last record of a list that must not be empty.
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
// The first record of a list, or NULL when it is empty.
#define list_first_entry_or_null(ptr, type, member)                                                \
        (!list_empty(ptr) ? list_first_entry(ptr, type, member) : NULL)
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)

// Walks the entries; the body must not unlink `pos`.
#define list_for_each(pos, head)      for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)
// Walks the entries; the body may unlink (and free) `pos`, `n` holds the next one.
#define list_for_each_safe(pos, n, head)                                                           \
        for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

// Walks the records; `pos` is a pointer to the record type.
#define list_for_each_entry(pos, head, member)                                                     \
        for (pos = list_first_entry(head, __typeof__(*(pos)), member); &pos->member != (head);     \
             pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                                             \
        for (pos = list_last_entry(head, __typeof__(*(pos)), member); &pos->member != (head);      \
             pos = list_prev_entry(pos, member))
// Walks the records; the body may unlink (and free) `pos`.
#define list_for_each_entry_safe(pos, n, head, member)                                             \
        for (pos = list_first_entry(head, __typeof__(*(pos)), member),                             \
            n = list_next_entry(pos, member);                                                      \
             &pos->member != (head); pos = n, n = list_next_entry(n, member))

// Hash lists: a bucket is one pointer; members link through hlist_node.
struct hlist_head {
        struct hlist_node *first;
};

struct hlist_node {
        struct hlist_node *next, **pprev;
};

#define HLIST_HEAD_INIT                                                                            \
        {                                                                                          \
                NULL                                                                               \
        }
#define HLIST_HEAD(name)     struct hlist_head name = {NULL}
#define INIT_HLIST_HEAD(ptr) ((ptr)->first = NULL)

// Makes `h` a node linked to nothing.
static inline void INIT_HLIST_NODE(struct hlist_node *h)
{
        h->next = NULL;
        h->pprev = NULL;
}

// True when `h` is in no hash list.
static inline bool hlist_unhashed(const struct hlist_node *h)
{
        return !h->pprev;
}

// True when the bucket has no member.
static inline bool hlist_empty(const struct hlist_head *h)
{
        return !h->first;
}

// Unlinks `n` without touching its own links.
static inline void __hlist_del(struct hlist_node *n)
{
        struct hlist_node *next = n->next;
        struct hlist_node **pprev = n->pprev;

        *pprev = next;
        if (next)
                next->pprev = pprev;
}

// Unlinks `n`, whose links are poisoned afterwards.
static inline void hlist_del(struct hlist_node *n)
{
        __hlist_del(n);
        n->next = (struct hlist_node *)LIST_POISON1;
        n->pprev = (struct hlist_node **)LIST_POISON2;
}

// Unlinks `n` if it is linked and leaves it unhashed.
static inline void hlist_del_init(struct hlist_node *n)
{
        if (!hlist_unhashed(n)) {
                __hlist_del(n);
                INIT_HLIST_NODE(n);
        }
}

// Inserts `n` at the front of bucket `h`.
static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
        struct hlist_node *first = h->first;

        n->next = first;
        if (first)
                first->pprev = &n->next;
        h->first = n;
        n->pprev = &h->first;
}

// Inserts `n` right before `next`, which is linked.
static inline void hlist_add_before(struct hlist_node *n, struct hlist_node *next)
{
        n->pprev = next->pprev;
        n->next = next;
        next->pprev = &n->next;
        *(n->pprev) = n;
}

// Inserts `n` right after `prev`, which is linked.
static inline void hlist_add_after(struct hlist_node *prev, struct hlist_node *n)
{
        n->next = prev->next;
        prev->next = n;
        n->pprev = &prev->next;
        if (n->next)
                n->next->pprev = &n->next;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
// The record of `ptr`, or NULL when `ptr` is NULL; `ptr` is evaluated twice.
#define hlist_entry_safe(ptr, type, member) ((ptr) ? hlist_entry(ptr, type, member) : NULL)

#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
#define hlist_for_each_safe(pos, n, head)                                                          \
        for (pos = (head)->first; pos && ((n = pos->next), true); pos = n)

// Walks the records of a bucket; `pos` is a pointer to the record type.
#define hlist_for_each_entry(pos, head, member)                                                    \
        for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos;               \
             pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
// Walks the records of a bucket; the body may unlink (and free) `pos`.
#define hlist_for_each_entry_safe(pos, n, head, member)                                            \
        for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member);                      \
             pos && ((n = pos->member.next), true);                                                \
             pos = hlist_entry_safe(n, __typeof__(*pos), member))
