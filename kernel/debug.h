// Debug checks of the layer: sleeping in atomic context and lock order.
//
// might_sleep() is called at the top of every call that may sleep; with the
// checks on (ZEL_DEBUG_CHECKS) it aborts, naming the task and the locks it holds,
// when the caller holds a spinlock or an atomic mapping (kmap_atomic), or runs
// in completion (interrupt) context.
#pragma once

#include "kernel/types.h"

// Aborts if the calling task may not sleep now. Never sleeps itself.
void might_sleep(void);
#define might_sleep_if(cond)                                                                       \
        do {                                                                                       \
                if (cond)                                                                          \
                        might_sleep();                                                             \
        } while (0)

// Called where a task leaves the kernel or ends a unit of work (a system
// call returning to user space, a thread function or a completion
// returning): reports a kmap_atomic() the task has not undone, naming `where`,
// then drops that atomic context so the task goes on. Never sleeps.
void zel_check_atomic_exit(const char *where);

// ------------------------------------------------------- lock-order checker
//
// Each lock has a class: its name (the init expression text, or the variable
// name of a DEFINE_ lock). With the checks on, every blocking acquisition made
// while the task holds locks of other classes records the order "held before
// taken" once per pair of classes, with the task and the stack that showed it
// first. Taking B while holding A when B before A was already seen (directly
// or through other classes) is a possible deadlock: the report names both
// orders with their tasks and stacks, like the kernel's lockdep. Nesting locks
// of one class (different instances) is not reported; taking the same lock
// twice is. Trylocks record no order. Semaphores count as locks only when
// created with one free unit; an up() by another task releases its holder's
// entry. A spinlock taken in completion context and elsewhere with interrupts
// on is reported too (it could deadlock against the interrupt on one CPU).
//
// When a check fires it prints the report to stderr, with the task's name and
// pid and the locks it holds, and aborts (unless a report hook is set).

struct lockdep_map;
struct task_struct;

// Lock kinds, for the held-lock listing.
enum zel_lock_kind {
        ZEL_LOCK_SPIN,
        ZEL_LOCK_RWLOCK_READ,
        ZEL_LOCK_RWLOCK_WRITE,
        ZEL_LOCK_SEMAPHORE,
        ZEL_LOCK_RWSEM_READ,
        ZEL_LOCK_RWSEM_WRITE,
        ZEL_LOCK_MUTEX,
};

// Called by the lock implementations around each acquisition and release.
// lock_acquire runs before the lock is taken (a trylock: after it succeeded),
// so a possible deadlock is reported before it happens. Never sleep.
void lock_acquire(struct lockdep_map *map, enum zel_lock_kind kind, bool trylock);
void lock_acquired(struct lockdep_map *map, enum zel_lock_kind kind);
void lock_release(struct lockdep_map *map);
// True when the calling task holds the lock of `map`. Never sleeps.
bool lock_is_held(const struct lockdep_map *map);
#ifdef ZEL_DEBUG_CHECKS
#define lockdep_assert_held(l) BUG_ON(!lock_is_held(&(l)->dep_map))
#else
#define lockdep_assert_held(l) ((void)(l))
#endif

// Number of checked locks the calling task holds. Never sleeps.
int lockdep_depth(void);
// Writes the held locks of `t` to stderr, one per line with name and kind.
void debug_show_held_locks(struct task_struct *t);
// Formats the held locks of `t` into `buf` (always terminated); returns the
// length it needed. Never sleeps.
int debug_format_held_locks(struct task_struct *t, char *buf, size_t len);
// Writes the held locks of every task of the machine to stderr.
void debug_show_all_locks(void);
// Aborts if the calling task still holds a checked lock (a thread ending).
void debug_check_no_locks_held(void);

// Test side: a hook that receives each report instead of the abort; NULL
// restores the abort. Returns the previous hook.
typedef void (*zel_debug_report_fn)(const char *report);
zel_debug_report_fn zel_debug_set_report_hook(zel_debug_report_fn fn);

// Test side: `fn(map, data)` runs in the acquiring task at the start of every
// blocking acquisition of a checked lock (trylocks excluded), so that a test
// can hold a task at a chosen lock and make a race window deterministic. It
// runs in the lock call's own context (a spinlock's caller is atomic by then):
// it may wait on host primitives, take spinlocks and call non-sleeping code,
// but must not sleep through the layer. Locks the hook takes itself do not run
// it again. Only with the debug checks on. NULL removes the hook; the call
// returns once no task runs the old one any more. Never sleeps itself.
typedef void (*zel_lock_hook_fn)(const struct lockdep_map *map, void *data);
void zel_lock_set_acquire_hook(zel_lock_hook_fn fn, void *data);
