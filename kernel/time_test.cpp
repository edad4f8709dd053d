// The layer's clock: jiffies, sleeps and the time scale.
#include "kernel/core_test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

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

u64 host_ns(void)
{
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (u64)ts.tv_sec * NSEC_PER_SEC + (u64)ts.tv_nsec;
}

int tick_state(void)
{
        return __atomic_load_n(&zel_jiffies_line.tick, __ATOMIC_SEQ_CST);
}

// True once a reader of jiffies has the tick running, at the host's pace.
bool tick_runs_while_read(void)
{
        return eventually([] { return (void)jiffies, tick_state() == ZEL_TICK_RUNNING; });
}

// Reads jiffies (and nothing else of the clock) until they have advanced by
// `n` from `from`, at the host's pace, for at most eventually()'s limit.
bool jiffies_advance(unsigned long from, unsigned long n)
{
        return eventually([&] {
                for (int i = 0; i < 1000; i++)
                        if (jiffies - from >= n)
                                return true;
                return false;
        });
}

// At the normal rate the word is kept by the tick: jiffies read in a loop,
// with no sleep and no precise read by anybody, still advance, and never
// ahead of the host's clock.
TEST_F(Time, JiffiesFollowTheClockWithoutSleepsOrPreciseReads)
{
        ASSERT_EQ(time_get_scale(), 1.0);
        unsigned long j0 = jiffies;
        ASSERT_TRUE(jiffies_advance(j0, 20));
        EXPECT_TRUE(tick_runs_while_read());
        unsigned long j1 = jiffies;
        unsigned long precise = INITIAL_JIFFIES + (unsigned long)(zel_clock_ns() / NSEC_PER_MSEC);
        EXPECT_TRUE(time_before_eq(j1, precise)) << j1 - precise << " jiffies ahead of the clock";
}

// The tick runs only while jiffies are read: with no reader it goes idle,
// and the next read, which wakes it, is caught up at once with the host's
// coarse clock (a tick of the host behind at most) rather than the word the
// tick left.
TEST_F(Time, TickGoesIdleWithoutReadersAndAReadWakesIt)
{
        struct timespec res;
        ASSERT_EQ(clock_getres(CLOCK_MONOTONIC_COARSE, &res), 0);
        const unsigned long coarse_jiffies = (unsigned long)(res.tv_nsec / NSEC_PER_MSEC) + 1;
        for (int round = 0; round < 3; round++) {
                SCOPED_TRACE(round);
                ASSERT_TRUE(tick_runs_while_read());
                ASSERT_TRUE(eventually([] { return tick_state() == ZEL_TICK_IDLE; }));
                unsigned long word = __atomic_load_n(&zel_jiffies_line.word, __ATOMIC_SEQ_CST);
                u64 h0 = host_ns();
                while (host_ns() - h0 < 20 * NSEC_PER_MSEC)
                        ;
                EXPECT_GE(jiffies - word, 20 - coarse_jiffies);
        }
}

// A scale change takes effect for the next read even while the tick runs:
// jiffies read right after it follow the new scale, never the word the tick
// kept at the old one.
TEST_F(Time, JiffiesFollowAScaleChangeAtOnce)
{
        const struct {
                double from, to;
        } cases[] = {{1, 1e5}, {1, 1000}, {1e5, 1}, {1, 0.5}, {1000, 1}};
        for (auto &c : cases) {
                SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
                time_set_scale(c.from);
                if (c.from == 1.0) {
                        ASSERT_TRUE(tick_runs_while_read());
                }
                time_set_scale(c.to);
                u64 outer0 = host_ns();
                unsigned long j0 = jiffies;
                u64 inner0 = host_ns();
                while (host_ns() - inner0 < 300 * 1000)
                        (void)jiffies;
                u64 inner1 = host_ns();
                unsigned long j1 = jiffies;
                u64 outer1 = host_ns();
                double lo = std::floor((double)(inner1 - inner0) * c.to / NSEC_PER_MSEC) - 1;
                double hi = std::ceil((double)(outer1 - outer0) * c.to / NSEC_PER_MSEC) + 1;
                if (c.to == 1.0)
                        lo = 0; // the tick may not have run yet
                EXPECT_GE((double)(j1 - j0), lo);
                EXPECT_LE((double)(j1 - j0), hi);
        }
        time_set_scale(1);
}

// A forked child has no tick thread: its jiffies still advance.
TEST_F(Time, JiffiesAdvanceInAForkedChild)
{
        ASSERT_TRUE(tick_runs_while_read());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
                unsigned long j0 = jiffies;
                u64 h0 = host_ns();
                while (jiffies - j0 < 10)
                        if (host_ns() - h0 > 20 * NSEC_PER_SEC)
                                _exit(1);
                _exit(0);
        }
        EXPECT_TRUE(zel_test::child_exits_cleanly(child));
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

// Boot restarts the clock at scale 1 and jiffies near the wrap, also after
// a run at a high scale took them far ahead; between shutdown and boot there
// is no tick and jiffies still advance.
TEST_F(Time, BootResetsTheScale)
{
        time_set_scale(1e6);
        msleep(3600 * 1000);
        ASSERT_EQ(machine_shutdown(), 0);
        EXPECT_EQ(tick_state(), ZEL_TICK_NONE);
        unsigned long j = jiffies;
        EXPECT_TRUE(jiffies_advance(j, 100));
        ASSERT_EQ(machine_boot(), 0);
        EXPECT_EQ(time_get_scale(), 1.0);
        EXPECT_LT(jiffies - INITIAL_JIFFIES, 60UL * HZ);
        EXPECT_TRUE(jiffies_advance(jiffies, 5));
        EXPECT_LT(jiffies - INITIAL_JIFFIES, 60UL * HZ);
}

} // namespace
