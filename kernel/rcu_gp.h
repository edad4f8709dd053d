// The layer's grace-period engine under kernel/rcu.h.
//
// Every thread has a reader record of its own (thread-local). Its word holds
// the nesting depth of the thread's read-side sections and, while the depth
// is not zero, the grace-period phase that the outermost section began in.
// A section therefore writes nothing but its own thread's record, and takes
// no locked instruction and no fence: a grace period pairs the readers'
// compiler barriers with membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED), which
// runs a full barrier on every running thread of the process. Where that
// call is unavailable the phase word carries ZEL_RCU_FENCED and readers
// fence for themselves.
//
// A grace period flips the phase and waits until no record is still in a
// section of the old phase, twice, under one mutex: a reader that read the
// phase just before the first flip but stored it after the first wait is
// caught by the second.
//
// A record joins the registry on its thread's first section and leaves it
// when the thread exits; a section entered after that (from a later exit
// handler) is counted globally instead, and grace periods wait for all of
// those. A forked child keeps only the forking thread's record. Names here
// are the layer's own; the driver reaches them only
// through rcu_read_lock() and rcu_read_unlock().
#pragma once

#include "kernel/types.h"

// The record word: nesting depth in the low bits, then flags.
#define ZEL_RCU_NEST_ONE  1UL
#define ZEL_RCU_NEST_MASK 0xffffffffUL
#define ZEL_RCU_PHASE     (1UL << 32) // phase of the outermost section
#define ZEL_RCU_FENCED    (1UL << 33) // readers fence (no membarrier)
#define ZEL_RCU_ORPHAN    (1UL << 34) // section of a thread past its exit
#define ZEL_RCU_IDLE      (1UL << 35) // registered, in no section
// Outermost sections with one of these leave through the slow path.
#define ZEL_RCU_SLOW_BITS (ZEL_RCU_FENCED | ZEL_RCU_ORPHAN)

// One thread's reader record. `ctr` is written only by its thread and read
// by synchronizers with relaxed atomics; the links and `state` are guarded
// by the registry lock.
struct zel_rcu_reader {
        unsigned long ctr;
        struct zel_rcu_reader *next, *prev;
        int state; // ZEL_RCU_NEW, _REGISTERED, _GONE
};
#define ZEL_RCU_NEW        0
#define ZEL_RCU_REGISTERED 1
#define ZEL_RCU_GONE       2

// Local-exec: the layer links only into executables, and a section then
// reaches its record with one %fs-relative access.
extern __thread struct zel_rcu_reader zel_rcu_self
    __attribute__((tls_model("local-exec"), aligned(64)));

// Read-side sections the calling thread is inside (the context checks add
// them to the preempt count). Never sleeps.
static inline unsigned int zel_rcu_depth(void)
{
        return (unsigned int)(__atomic_load_n(&zel_rcu_self.ctr, __ATOMIC_RELAXED) &
                              ZEL_RCU_NEST_MASK);
}

// What readers read from the engine, alone on its line: the phase word
// (ZEL_RCU_IDLE | ZEL_RCU_NEST_ONE | phase | fenced), copied into a record
// by an outermost lock, and the futex a waiting synchronizer sleeps on,
// non-zero while it does.
struct zel_rcu_state {
        unsigned long ctr;
        int waiting;
} __attribute__((aligned(64)));
extern struct zel_rcu_state zel_rcu_gp;

// Slow paths of the inline read side, on the calling thread's record; `c` is
// the record's word. Never sleep (registration takes the
// registry's host mutex for a moment).
void zel_rcu_lock_slow(void);
void zel_rcu_unlock_slow(unsigned long c);
void zel_rcu_wake_gp(void);

// The race detector does not see grace periods (they rest on membarrier and
// relaxed loads), so they are told to it: every section's end releases this
// word and every grace period's end acquires it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
extern int zel_rcu_tsan_sync;
#define zel_rcu_tsan_release() __tsan_release(&zel_rcu_tsan_sync)
#define zel_rcu_tsan_acquire() __tsan_acquire(&zel_rcu_tsan_sync)
#else
#define zel_rcu_tsan_release() ((void)0)
#define zel_rcu_tsan_acquire() ((void)0)
#endif

// Test side. Readers fence for themselves (on) or rely on membarrier (off):
// 0, or -EOPNOTSUPP to turn fences off where membarrier is unusable. May
// sleep (turning them on waits for a grace period).
int zel_rcu_set_read_fences(bool on);
// Whether readers fence now. Never sleeps.
bool zel_rcu_read_fences(void);
// Records in the registry, and the times a grace period found a reader of
// the old phase and waited for it. Never sleep.
unsigned long zel_rcu_registered_readers(void);
unsigned long zel_rcu_reader_waits(void);
// rcu_read_lock() with `between(arg)` run after the phase is read and before
// the record holds it: the window in which a grace period cannot see the
// section yet. Leave with rcu_read_unlock(). Never sleeps unless `between`
// does; outside any section only.
void zel_rcu_read_lock_split(void (*between)(void *arg), void *arg);

namespace zel_gp
{

// Waits for the read-side sections already running. May sleep; never inside
// a section.
void synchronize();

} // namespace zel_gp
