// The completion context: interrupt context, delays on the layer's clock,
// draining.
#include "kernel/core_test_util.h"

#include <atomic>
#include <vector>

#include "kernel/irq.h"
#include "kernel/sched.h"
#include "kernel/time.h"

namespace
{

class Irq : public zel_test::machine_test
{
};

struct probe {
        std::atomic<int> runs{0};
        std::atomic<bool> in_irq{false};
        std::atomic<bool> atomic_ctx{false};
        // Plain, unlike the others: it is read only after irq_drain(), whose mutex orders the
        // pool's write before the read.
        unsigned long ran_at = 0;
};

void record(void *arg)
{
        auto *p = static_cast<probe *>(arg);
        p->in_irq = in_interrupt();
        p->atomic_ctx = in_atomic();
        p->ran_at = jiffies;
        p->runs++;
}

TEST_F(Irq, WorkRunsInInterruptContext)
{
        probe p;
        irq_queue(record, &p);
        irq_drain();
        EXPECT_EQ(p.runs.load(), 1);
        EXPECT_TRUE(p.in_irq.load());
        EXPECT_TRUE(p.atomic_ctx.load());
        EXPECT_FALSE(in_interrupt());
}

TEST_F(Irq, DelayedWorkWaitsOnTheScaledClock)
{
        // At this scale 20000 ms pass in about 2 ms of host time; the check below takes one jiffy
        // per millisecond.
        time_set_scale(10000);
        probe p;
        unsigned long queued = jiffies;
        irq_queue_delayed(record, &p, 20000);
        irq_drain();
        EXPECT_EQ(p.runs.load(), 1);
        EXPECT_GE(p.ran_at - queued, 20000UL);
}

TEST_F(Irq, DrainWaitsForEveryItem)
{
        std::vector<probe> probes(64);
        time_set_scale(1000);
        // Odd items wait 1 to 63 ms in the delayed map, even ones go straight to the FIFO; the
        // drain must cover both.
        for (size_t i = 0; i < probes.size(); i++) {
                if (i % 2)
                        irq_queue_delayed(record, &probes[i], (unsigned)i);
                else
                        irq_queue(record, &probes[i]);
        }
        irq_drain();
        for (auto &p : probes)
                EXPECT_EQ(p.runs.load(), 1);
}

TEST_F(Irq, ShutdownRunsPendingWork)
{
        // Static, so pending work still has a live probe if an ASSERT returns early; hence the
        // reset for repeated runs.
        static probe p;
        p.runs = 0;
        time_set_scale(1000);
        irq_queue_delayed(record, &p, 500);
        // irq_shutdown() drains the pool itself, so no irq_drain() is needed.
        ASSERT_EQ(machine_shutdown(), 0);
        EXPECT_EQ(p.runs.load(), 1);
        ASSERT_EQ(machine_boot(), 0);
}

} // namespace
