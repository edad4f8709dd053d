// The layer's clock: jiffies, sleeps and the time scale.
#include "kernel/core_test_util.h"

#include <atomic>

#include "kernel/sched.h"
#include "kernel/time.h"

using zel_test::eventually;
using zel_test::task_in_state;

namespace
{

class Time : public zel_test::machine_test
{
};

TEST(TimeMacros, ConversionsAndComparisonsAcrossTheWrap)
{
        EXPECT_EQ(HZ, 1000);
        EXPECT_EQ(msecs_to_jiffies(30000), 30000UL);
        EXPECT_EQ(jiffies_to_msecs(60000), 60000U);
        unsigned long before_wrap = ~0UL - 5, after_wrap = 10;
        EXPECT_TRUE(time_after(after_wrap, before_wrap));
        EXPECT_TRUE(time_before(before_wrap, after_wrap));
        EXPECT_TRUE(time_after_eq(after_wrap, after_wrap));
        EXPECT_FALSE(time_after(before_wrap, after_wrap));
}

TEST_F(Time, JiffiesStartNearTheWrapAndAdvance)
{
        unsigned long j = jiffies;
        EXPECT_GE(j, INITIAL_JIFFIES);
        EXPECT_LT(j - INITIAL_JIFFIES, 60UL * HZ);
        msleep(5);
        EXPECT_GE(jiffies - j, 5UL);
}

// At the normal rate jiffies come from the host's coarse clock; they still
// never read less than a precise read of the clock made before, by this task
// or by one that ended a sleep and then let this one go, and never run back.
TEST_F(Time, JiffiesNeverLagAPreciseReadOrASleepThatEnded)
{
        ASSERT_EQ(time_get_scale(), 1.0);
        unsigned long last = jiffies;
        for (int i = 0; i < 20000; i++) {
                unsigned long precise =
                    INITIAL_JIFFIES + (unsigned long)(zel_clock_ns() / NSEC_PER_MSEC);
                unsigned long now = jiffies;
                ASSERT_TRUE(time_after_eq(now, precise)) << "round " << i;
                ASSERT_TRUE(time_after_eq(now, last)) << "round " << i;
                last = now;
        }
        for (int round = 0; round < 20; round++) {
                std::atomic<unsigned long> woke_at{0};
                unsigned long seen = 0;
                zel::task_thread sleeper("sleeper", [&] {
                        unsigned long j = jiffies;
                        msleep(1);
                        unsigned long after = jiffies;
                        EXPECT_TRUE(time_after(after, j));
                        woke_at.store(after, std::memory_order_release);
                });
                zel::task_thread reader("reader", [&] {
                        unsigned long w;
                        while (!(w = woke_at.load(std::memory_order_acquire)))
                                __builtin_ia32_pause();
                        seen = jiffies;
                        EXPECT_TRUE(time_after_eq(seen, w));
                });
        }
}

TEST_F(Time, ScaledClockShortensLongSleeps)
{
        time_set_scale(100000);
        EXPECT_EQ(time_get_scale(), 100000.0);
        unsigned long j = jiffies;
        struct timespec t0 = current_kernel_time();
        msleep(60000);
        EXPECT_GE(jiffies - j, 60000UL);
        struct timespec t1 = current_kernel_time();
        EXPECT_GE(t1.tv_sec - t0.tv_sec, 59);
        EXPECT_GE(get_seconds(), (unsigned long)t1.tv_sec);
}

// A sleeper re-reads its deadline when the scale changes under it.
TEST_F(Time, ScaleChangeReachesSleepers)
{
        std::atomic<bool> woke{false};
        zel::task_thread t("sleeper", [&] {
                msleep(3600 * 1000);
                woke = true;
        });
        ASSERT_TRUE(eventually([&] { return task_in_state(t.task(), TASK_UNINTERRUPTIBLE); }));
        time_set_scale(1e7);
        t.join();
        EXPECT_TRUE(woke.load());
}

TEST_F(Time, ClockNeverRunsBackAcrossScaleChanges)
{
        unsigned long last = jiffies;
        const double scales[] = {1000, 1, 50000, 0.5, 1};
        for (double s : scales) {
                time_set_scale(s);
                unsigned long now = jiffies;
                EXPECT_GE(now, last) << "scale " << s;
                last = now;
        }
        time_set_scale(0); // refused
        time_set_scale(-3);
        EXPECT_EQ(time_get_scale(), 1.0);
}

TEST_F(Time, MsleepInterruptibleReturnsTimeLeftOnSignal)
{
        std::atomic<long> left{-1};
        zel::task_thread t("sleeper", [&] { left = (long)msleep_interruptible(600000); });
        ASSERT_TRUE(eventually([&] { return task_in_state(t.task(), TASK_INTERRUPTIBLE); }));
        send_sig(SIGINT, t.task(), 0);
        t.join();
        EXPECT_GT(left.load(), 0);
        EXPECT_LE(left.load(), 600001);
}

TEST_F(Time, BootResetsTheScale)
{
        time_set_scale(1000);
        ASSERT_EQ(machine_shutdown(), 0);
        ASSERT_EQ(machine_boot(), 0);
        EXPECT_EQ(time_get_scale(), 1.0);
        EXPECT_LT(jiffies - INITIAL_JIFFIES, 60UL * HZ);
}

} // namespace
