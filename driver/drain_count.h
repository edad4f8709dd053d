// A drainable per-CPU count: a count of users taken and dropped on every
// request, without a locked instruction or a shared line, that its owner can
// later stop, make exact and wait on to reach zero.
//
// While the count is live, a get raises and a put lowers the copy of the CPU
// it runs on (this_cpu ops, inside an RCU read-side section; a user may put on
// another CPU than it got on, so only the sum means anything). The owner ends
// that in three steps of its own: drain_count_start() marks the count
// draining, the owner then waits a grace period (one it has anyway: after it
// unpublished the object, or synchronize_rcu()), and drain_count_fold() adds
// the copies into one shared count. From the mark on, every get and put that
// sees it goes to the shared count instead, fully ordered, and the put that
// takes the shared count to 0 wakes the owner's wait queue.
//
// Why the sum is exact: a get or put reads the state and changes a copy in
// one read-side section, so one that found the count live has changed its
// copy before the owner's grace period ends, and the fold sees it; one that
// found it draining changed the shared count, which the fold adds to (an add
// and a decrement commute, so "before or after the fold" does not matter). No
// copy changes after the grace period, so the fold reads them with plain
// loads. The copies keep their values after the fold; drain_count_revive()
// zeroes them for a count used again.
//
// Ordering of a user's last accesses before the owner's next steps: a put on
// a copy is no barrier, but its section ends before the grace period does;
// a put on the shared count is a fully ordered decrement, and the owner's
// wait reads the shared count and issues a full barrier, the decrement's pair.
// The put touches nothing of the count after its decrement except the wait
// queue whose address it read before it, so an owner that frees the count on
// seeing 0 needs only that queue to outlive it.
#pragma once

#include "kernel/atomic.h"
#include "kernel/percpu.h"
#include "kernel/rcu.h"
#include "kernel/sync.h"
#include "kernel/types.h"

// States of a drain_count.
#define DRAIN_COUNT_LIVE     0 // gets and puts change the per-CPU copies
#define DRAIN_COUNT_DRAINING 1 // marked: they change `left`; copies not yet added
#define DRAIN_COUNT_FOLDED   2 // the copies are in `left`

struct drain_count {
        // Per-CPU copies, or NULL before drain_count_init(). Changed only with
        // this_cpu ops, inside read-side sections that found the count live.
        long __percpu *pcpu;
        // DRAIN_COUNT_*: written by the owner, read without a lock.
        int state;
        // While draining: the gets minus the puts that found the count draining,
        // plus, once folded, the copies' sum: the users still counted.
        atomic_long_t left;
        // Woken by the put that takes `left` to 0; NULL: nobody waits.
        wait_queue_head_t *wq;
};

// Allocates the copies, zeroed, with `wq` as the queue the drain waits on
// (NULL when the owner only reads the count). 0 or -ENOMEM. May sleep.
int drain_count_init(struct drain_count *dc, wait_queue_head_t *wq);

// Frees the copies; a count never initialised (or freed) is ignored. Caller
// has drained the count or never published it. Never sleeps.
void drain_count_free(struct drain_count *dc);

// True once drain_count_init() has given the count its copies. Never sleeps.
static inline bool drain_count_ready(const struct drain_count *dc)
{
        return dc->pcpu != NULL;
}

// True from drain_count_start() until drain_count_revive(). Never sleeps.
static inline bool drain_count_draining(const struct drain_count *dc)
{
        return ACCESS_ONCE(dc->state) != DRAIN_COUNT_LIVE;
}

// Counts one user unless the count is draining: true when counted. Caller is
// inside an RCU read-side section (it may leave it before the put). Never
// sleeps.
static inline bool drain_count_tryget_rcu(struct drain_count *dc)
{
        if (unlikely(ACCESS_ONCE(dc->state) != DRAIN_COUNT_LIVE))
                return false;
        this_cpu_inc(*dc->pcpu);
        return true;
}

// Counts one user, on the shared count once the count is draining: for an
// owner that stops the gets by other means (the object is unpublished before
// the fold). Caller is inside an RCU read-side section. Never sleeps.
static inline void drain_count_get_rcu(struct drain_count *dc)
{
        if (likely(ACCESS_ONCE(dc->state) == DRAIN_COUNT_LIVE))
                this_cpu_inc(*dc->pcpu);
        else
                atomic_long_inc(&dc->left);
}

// drain_count_get_rcu() in a read-side section of its own. Never sleeps.
static inline void drain_count_get(struct drain_count *dc)
{
        rcu_read_lock();
        drain_count_get_rcu(dc);
        rcu_read_unlock();
}

#ifdef CONFIG_ZELDRIVER_TEST_HOOKS
// Test side: when set, drain_count_put() calls it between its read of the
// state (found live) and its per-CPU decrement, inside its read-side
// section. It must not sleep. NULL in normal use; absent from builds without
// the test hooks.
extern void (*drain_count_put_hold)(struct drain_count *dc);

// Calls drain_count_put_hold when it is set. Never sleeps.
static inline void drain_count_put_test_hook(struct drain_count *dc)
{
        void (*hold)(struct drain_count *) = ACCESS_ONCE(drain_count_put_hold);

        if (unlikely(hold != NULL))
                hold(dc);
}
#else
// Without the test hooks the put has no hook to call. Never sleeps.
static inline void drain_count_put_test_hook(struct drain_count *dc)
{
        (void)dc;
}
#endif

// drain_count_put() on a draining count: the shared decrement and the
// wake-up. Caller is inside a read-side section. Never sleeps.
void drain_count_put_shared(struct drain_count *dc);

// Drops one user counted by a get, on any CPU, inside a read-side section of
// its own (the caller may or may not be in one). Touches nothing of the count
// after its decrement but the wait queue. Never sleeps; any context.
static inline void drain_count_put(struct drain_count *dc)
{
        rcu_read_lock();
        if (likely(ACCESS_ONCE(dc->state) == DRAIN_COUNT_LIVE)) {
                drain_count_put_test_hook(dc);
                this_cpu_dec(*dc->pcpu);
        } else {
                drain_count_put_shared(dc);
        }
        rcu_read_unlock();
}

// Marks the count draining: every later get and put goes to the shared count,
// and drain_count_tryget_rcu() fails. Caller serialises the owner's steps
// and then waits a grace period before drain_count_fold(). Never sleeps.
void drain_count_start(struct drain_count *dc);

// Adds the copies into the shared count and returns the users still counted.
// Caller started the drain and a grace period has passed since; a second
// fold does nothing but return the count. Never sleeps.
long drain_count_fold(struct drain_count *dc);

// Waits until the folded count is 0; what the caller does next comes after
// every counted user's last access. Caller folded the count, which has a wait
// queue. May sleep.
void drain_count_wait(struct drain_count *dc);

// The users counted now: exact once folded (and while no get or put runs);
// before the fold, the copies as they stand plus the shared count, which may
// count a user twice while a fold runs, never miss one. Never sleeps.
long drain_count_read(struct drain_count *dc);

// Makes a drained count live again at 0, for an owner that publishes its
// object anew. Caller waited for 0 and then a grace period (no get or put is
// in flight), and serialises against drain_count_start(). Never sleeps.
void drain_count_revive(struct drain_count *dc);
