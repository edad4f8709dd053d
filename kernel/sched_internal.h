// Layer-internal state of tasks, shared by the core's sources (sched, sync,
// debug, irq). Not for drivers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kernel/debug.h"
#include "kernel/sched.h"

#define ZEL_MAX_HELD_LOCKS 48

struct lock_class;

// One lock held by a task, as the lock-order checker sees it.
struct held_lock {
        struct lockdep_map *map;
        struct lock_class *cls;
        enum zel_lock_kind kind;
};

struct kthread;

struct zel_task_private {
        std::atomic<int> refcount;
        unsigned long gen; // machine generation the task belongs to; fixed

        // Parking: state changes that wake the task are made under park_mu.
        std::mutex park_mu;
        std::condition_variable park_cv;
        pthread_t thread;  // guarded by park_mu
        bool thread_alive; // guarded by park_mu

        char synced_comm[TASK_COMM_LEN]; // host thread name last set; guarded by alloc_lock

        // Held checked locks; the task pushes and pops, other tasks remove
        // entries (an up() on the task's semaphore) and list them.
        std::mutex held_mu;
        struct held_lock held[ZEL_MAX_HELD_LOCKS]; // guarded by held_mu
        int held_depth;                            // guarded by held_mu

        // Orders this task has already had checked: (held, taken) class pairs.
        // The task's own.
        struct lock_class *order_cache[64][2];

        // kmap_atomic() mappings not yet undone, and the return address of
        // the outermost one, for the reports. The task's own.
        int kmap_atomic_depth;
        void *kmap_atomic_caller;

        struct kthread *kthread; // set for kernel threads; fixed

        struct zel_task_private *next, *prev; // all tasks; guarded by tasks_mu
        struct task_struct *task;
};

// Calls fn on every task of the running machine, with the task list locked
// (fn must not take it again or sleep).
void sched_for_each_task(void (*fn)(struct task_struct *t, void *arg), void *arg);

// The thread of `t` ends: its held-lock entries go (a semaphore it left down
// may still be upped by another task).
void lockdep_task_exit(struct task_struct *t);
