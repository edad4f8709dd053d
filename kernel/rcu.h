// Read-copy-update: read-side sections that take no lock and write no shared
// memory, grace periods that wait for the sections already running, and
// callbacks run after one.
//
// Grace periods come from liburcu's bulletproof flavour, so every host thread
// may enter a read-side section without registering first. A section is atomic: like a
// spinlock it raises the task's preempt count, and a sleeping call inside it
// aborts with the debug checks on (the 3.10 kernel's RCU is not preemptible).
// Sections nest.
//
// Publication: rcu_assign_pointer() is a release store and rcu_dereference() an
// acquire load, so a reader that sees a pointer sees the record as its writer
// filled it. Writers serialise among themselves with a lock of their own.
#pragma once

#include "kernel/types.h"

// A callback queued by call_rcu().
struct rcu_head {
        struct rcu_head *next;
        void (*func)(struct rcu_head *head);
};

// Enter and leave a read-side section. Never sleep; any context.
void rcu_read_lock(void);
void rcu_read_unlock(void);

// Waits until every read-side section that began before the call has ended.
// May sleep; never inside a read-side section.
void synchronize_rcu(void);

// Runs func(head) once a grace period has passed, from a host thread of the
// layer that is no task. Never sleeps; any context. `func` must not sleep.
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head));

// Waits until every callback queued before the call has run. May sleep.
void rcu_barrier(void);

// Test side: batches of callbacks run so far, each after one grace period.
// Never sleeps.
unsigned long zel_rcu_batches(void);

// The pointer `p` as published, for use inside a read-side section (or under
// the writers' lock).
#define rcu_dereference(p)              __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p)           __atomic_load_n(&(p), __ATOMIC_RELAXED)
// Publishes `v` in `p`: every store to the record before it is seen first.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v)   __atomic_store_n(&(p), (v), __ATOMIC_RELAXED)

// Frees with kfree() the record `ptr` after a grace period; `field` is its
// struct rcu_head member. As in the kernel, the member's offset travels in
// place of the callback.
#define __is_kfree_rcu_offset(f) ((unsigned long)(f) < 4096)
#define kfree_rcu(ptr, field)                                                                      \
        call_rcu(&(ptr)->field,                                                                    \
                 (void (*)(struct rcu_head *))(unsigned long)offsetof(__typeof__(*(ptr)), field))
