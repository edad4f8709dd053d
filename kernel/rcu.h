// Read-copy-update: read-side sections that take no lock and write no shared
// memory, grace periods that wait for the sections already running, and
// callbacks run after one.
//
// Grace periods come from the layer's own engine (kernel/rcu_gp.h): a
// section costs a few plain instructions on the calling thread's reader
// record, registered on its first section, so every host thread may enter
// one. A section is atomic: the context checks count the record's nesting
// with the task's preempt count (in_atomic() is true inside), and a sleeping
// call inside it aborts with the debug checks on (the 3.10 kernel's RCU is
// not preemptible). Sections nest.
//
// Publication: rcu_assign_pointer() is a release store and rcu_dereference() an
// acquire load, so a reader that sees a pointer sees the record as its writer
// filled it. Writers serialise among themselves with a lock of their own.
#pragma once

#include "kernel/atomic.h"
#include "kernel/rcu_gp.h"
#include "kernel/types.h"

// A callback queued by call_rcu().
struct rcu_head {
        struct rcu_head *next;
        void (*func)(struct rcu_head *head);
};

// Starts a section of the calling thread, whose record held no section, with
// `g`, the phase word read just before. Never sleeps. (The record is named
// directly, never through a pointer: the sanitizer's null test of a pointer
// to a thread-local reads flags that the linker's TLS rewrite leaves stale.)
static inline void zel_rcu_enter(unsigned long g)
{
        __atomic_store_n(&zel_rcu_self.ctr, g, __ATOMIC_RELAXED);
        // The section's loads stay after the store; membarrier in a grace
        // period orders them on the CPU, or this thread fences itself.
        if (unlikely(g & ZEL_RCU_FENCED))
                smp_mb();
        else
                __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// Enters a read-side section. Never sleeps; any context.
static inline void rcu_read_lock(void)
{
        unsigned long c = __atomic_load_n(&zel_rcu_self.ctr, __ATOMIC_RELAXED);

        if (likely(c == ZEL_RCU_IDLE))
                zel_rcu_enter(__atomic_load_n(&zel_rcu_gp.ctr, __ATOMIC_RELAXED));
        else if (likely(c & ZEL_RCU_NEST_MASK))
                __atomic_store_n(&zel_rcu_self.ctr, c + ZEL_RCU_NEST_ONE, __ATOMIC_RELAXED);
        else
                zel_rcu_lock_slow();
}

// Leaves a read-side section; the outermost one wakes a grace period that
// sleeps on readers. Never sleeps; any context.
static inline void rcu_read_unlock(void)
{
        unsigned long c = __atomic_load_n(&zel_rcu_self.ctr, __ATOMIC_RELAXED);

        zel_rcu_tsan_release();
        if (likely((c & (ZEL_RCU_NEST_MASK | ZEL_RCU_SLOW_BITS)) == ZEL_RCU_NEST_ONE)) {
                __atomic_signal_fence(__ATOMIC_SEQ_CST);
                __atomic_store_n(&zel_rcu_self.ctr, ZEL_RCU_IDLE, __ATOMIC_RELAXED);
                __atomic_signal_fence(__ATOMIC_SEQ_CST);
                if (unlikely(__atomic_load_n(&zel_rcu_gp.waiting, __ATOMIC_RELAXED)))
                        zel_rcu_wake_gp();
        } else if (likely((c & ZEL_RCU_NEST_MASK) > ZEL_RCU_NEST_ONE)) {
                __atomic_store_n(&zel_rcu_self.ctr, c - ZEL_RCU_NEST_ONE, __ATOMIC_RELAXED);
        } else {
                zel_rcu_unlock_slow(c);
        }
}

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
