// A drainable per-CPU count (see drain_count.h for the ordering argument).
#include "driver/drain_count.h"

#include "kernel/rcu.h"
#include "kernel/sched.h"

int drain_count_init(struct drain_count *dc, wait_queue_head_t *wq)
{
        dc->pcpu = alloc_percpu(long);
        if (!dc->pcpu)
                return -ENOMEM;
        dc->state = DRAIN_COUNT_LIVE;
        atomic_long_set(&dc->left, 0);
        dc->wq = wq;
        return 0;
}

void drain_count_free(struct drain_count *dc)
{
        free_percpu(dc->pcpu);
        dc->pcpu = NULL;
}

#ifdef CONFIG_ZELDRIVER_TEST_HOOKS
void (*drain_count_put_hold)(struct drain_count *dc);
#endif

void drain_count_put_shared(struct drain_count *dc)
{
        // Read before the decrement: an owner that sees 0 may free dc.
        wait_queue_head_t *wq = ACCESS_ONCE(dc->wq);

        if (atomic_long_dec_and_test(&dc->left) && wq)
                wake_up_all(wq);
}

void drain_count_start(struct drain_count *dc)
{
        if (ACCESS_ONCE(dc->state) == DRAIN_COUNT_LIVE)
                ACCESS_ONCE(dc->state) = DRAIN_COUNT_DRAINING;
}

// The copies added up. Never sleeps.
static long drain_count_sum(struct drain_count *dc)
{
        long sum = 0;
        int cpu;

        for_each_possible_cpu(cpu) sum += ACCESS_ONCE(*per_cpu_ptr(dc->pcpu, cpu));
        return sum;
}

long drain_count_fold(struct drain_count *dc)
{
        long left;

        // A second fold would add the copies in twice.
        if (ACCESS_ONCE(dc->state) == DRAIN_COUNT_FOLDED)
                return atomic_long_read(&dc->left);
        // Fully ordered: drain_count_read() that sees FOLDED sees the sum.
        left = atomic_long_add_return(drain_count_sum(dc), &dc->left);
        ACCESS_ONCE(dc->state) = DRAIN_COUNT_FOLDED;
        return left;
}

// True once the shared count is 0; the barrier pairs with the last put's
// fully ordered decrement. Never sleeps.
static bool drain_count_zero(struct drain_count *dc)
{
        if (atomic_long_read(&dc->left))
                return false;
        smp_mb();
        return true;
}

void drain_count_wait(struct drain_count *dc)
{
        wait_event(*dc->wq, drain_count_zero(dc));
}

long drain_count_read(struct drain_count *dc)
{
        int state = ACCESS_ONCE(dc->state);
        long n = 0;

        // Read the copies before the shared count: a fold running meanwhile
        // may then be seen in both, never in neither.
        smp_rmb();
        if (state != DRAIN_COUNT_FOLDED)
                n = drain_count_sum(dc);
        smp_rmb();
        return n + atomic_long_read(&dc->left);
}

void drain_count_revive(struct drain_count *dc)
{
        int cpu;

        for_each_possible_cpu(cpu) ACCESS_ONCE(*per_cpu_ptr(dc->pcpu, cpu)) = 0;
        atomic_long_set(&dc->left, 0);
        smp_wmb();
        ACCESS_ONCE(dc->state) = DRAIN_COUNT_LIVE;
}
