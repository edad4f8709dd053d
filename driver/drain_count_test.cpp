// The drainable per-CPU count: exact across a drain that races gets and puts
// on threads moved between CPUs, a put that comes after the fold, the wait
// woken by the last put, gets refused once draining, and the put that read the
// count live just before the drain started.
#include "driver/drain_count.h"
#include "driver/test_util.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/machine.h"
#include "kernel/rcu.h"
#include "kernel/rcu_gp.h"
#include "kernel/sched.h"

namespace
{

class DrainCount : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                init_waitqueue_head(&wq_);
                ASSERT_EQ(drain_count_init(&dc_, &wq_), 0);
        }

        void TearDown() override
        {
                drain_count_free(&dc_);
                machine_shutdown();
        }

        // The owner's steps up to the fold, with the grace period between.
        long drain()
        {
                drain_count_start(&dc_);
                synchronize_rcu();
                return drain_count_fold(&dc_);
        }

        bool tryget()
        {
                rcu_read_lock();
                bool got = drain_count_tryget_rcu(&dc_);
                rcu_read_unlock();
                return got;
        }

        wait_queue_head_t wq_;
        struct drain_count dc_ = {};
};

// Up to four CPUs the test may run on.
std::vector<int> allowed_cpus()
{
        cpu_set_t allowed;
        std::vector<int> cpus;

        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
                return {0};
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 4; cpu++)
                if (CPU_ISSET(cpu, &allowed) && (unsigned int)cpu < nr_cpu_ids)
                        cpus.push_back(cpu);
        return cpus;
}

// Moves the calling thread onto `cpu`.
void move_to(int cpu)
{
        cpu_set_t one;

        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof(one), &one);
}

// Threads get and put, each get's put on another CPU, while the drain runs:
// with the gets that never fail (the session's form) every thread's last get,
// held across the drain, is counted once; with the gets that fail once
// draining (the hook's form), the count is 0 when every thread has stopped.
// Either way the puts after the fold take the count to exactly 0.
TEST_F(DrainCount, StaysExactAcrossADrainRacingGetsAndPutsOnMovingThreads)
{
        const std::vector<int> cpus = allowed_cpus();
        constexpr int kThreads = 6, kRounds = 20000;

        for (bool failing : {false, true}) {
                SCOPED_TRACE(failing ? "tryget" : "get");
                std::atomic<int> started{0};
                std::atomic<long> held{0};
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; t++) {
                        threads.emplace_back([&, t] {
                                started++;
                                for (int i = 0; i < kRounds; i++) {
                                        if (failing) {
                                                if (!tryget())
                                                        break;
                                        } else {
                                                drain_count_get(&dc_);
                                        }
                                        if (i % 64 == 0)
                                                move_to(cpus[(size_t)(t + i / 64) % cpus.size()]);
                                        if (failing || i + 1 < kRounds)
                                                drain_count_put(&dc_);
                                        else
                                                held++;
                                }
                        });
                }
                while (started.load() < kThreads)
                        std::this_thread::yield();
                drain();
                for (auto &th : threads)
                        th.join();
                EXPECT_EQ(drain_count_read(&dc_), held.load());
                EXPECT_EQ(drain_count_fold(&dc_), held.load()) << "a second fold added again";
                for (long n = held.load(); n > 0; n--)
                        drain_count_put(&dc_);
                EXPECT_EQ(drain_count_read(&dc_), 0);
                drain_count_wait(&dc_);
                synchronize_rcu();
                drain_count_revive(&dc_);
                EXPECT_EQ(drain_count_read(&dc_), 0);
        }
}

// A user got before the drain and put after the fold lowers the shared count,
// on whatever CPU it ends.
TEST_F(DrainCount, PutAfterTheFoldEndsTheCount)
{
        ASSERT_TRUE(tryget());
        ASSERT_TRUE(tryget());
        EXPECT_EQ(drain_count_read(&dc_), 2);
        EXPECT_EQ(drain(), 2);
        drain_count_put(&dc_);
        EXPECT_EQ(drain_count_read(&dc_), 1);
        std::thread([&] { drain_count_put(&dc_); }).join();
        EXPECT_EQ(drain_count_read(&dc_), 0);
        EXPECT_EQ(atomic_long_read(&dc_.left), 0);
}

// The owner sleeps on the folded count; a put that leaves a user counted does
// not end the wait, the last one does.
TEST_F(DrainCount, WaitWakesOnTheLastPut)
{
        ASSERT_TRUE(tryget());
        ASSERT_TRUE(tryget());
        ASSERT_EQ(drain(), 2);

        std::atomic<bool> done{false};
        zel::task_thread owner("owner", [&] {
                drain_count_wait(&dc_);
                done = true;
        });
        auto sleeping = [&] {
                return __atomic_load_n(&owner.task()->state, __ATOMIC_SEQ_CST) ==
                       TASK_UNINTERRUPTIBLE;
        };
        for (int i = 0; i < 10000000 && !sleeping(); i++)
                std::this_thread::yield();
        ASSERT_TRUE(sleeping());
        drain_count_put(&dc_);
        // The wait rechecks the count on every wake-up; one put woke nobody,
        // so the owner may only be asleep still.
        EXPECT_FALSE(done.load());
        drain_count_put(&dc_);
        owner.join();
        EXPECT_TRUE(done.load());
}

// Once draining, a failing get counts nothing and a plain get counts on the
// shared count; a count revived after the drain counts on the CPUs again.
TEST_F(DrainCount, GetsOnceDrainingAreRefusedOrShared)
{
        drain_count_start(&dc_);
        EXPECT_TRUE(drain_count_draining(&dc_));
        EXPECT_FALSE(tryget());
        EXPECT_EQ(drain_count_read(&dc_), 0);
        drain_count_get(&dc_);
        EXPECT_EQ(atomic_long_read(&dc_.left), 1);
        synchronize_rcu();
        EXPECT_EQ(drain_count_fold(&dc_), 1);
        EXPECT_FALSE(tryget());
        drain_count_put(&dc_);
        drain_count_wait(&dc_);

        synchronize_rcu();
        drain_count_revive(&dc_);
        EXPECT_FALSE(drain_count_draining(&dc_));
        ASSERT_TRUE(tryget());
        EXPECT_EQ(atomic_long_read(&dc_.left), 0);
        EXPECT_EQ(drain_count_read(&dc_), 1);
        drain_count_put(&dc_);
        EXPECT_EQ(drain(), 0);
}

// A put that read the count live just before the drain started and makes its
// per-CPU decrement only afterwards: the fold must come after that decrement,
// or it counts a user that is gone and the owner waits for it forever.
TEST_F(DrainCount, PutRacingTheDrainsStartIsCountedOnce)
{
#ifndef CONFIG_ZELDRIVER_TEST_HOOKS
        GTEST_SKIP() << "built without the driver's test hooks";
#else
        ASSERT_TRUE(tryget());
        zel_test::held_put held;
        std::thread putter([&] { drain_count_put(&dc_); });
        ASSERT_TRUE(held.wait_held());

        std::atomic<long> folded{-1};
        unsigned long waits = zel_rcu_reader_waits();
        zel::task_thread drainer("drainer", [&] { folded = drain(); });
        // Released once the drainer's grace period found the held put's
        // section and waits for it, or once it has folded without waiting.
        auto blocked = [&] { return folded.load() != -1 || zel_rcu_reader_waits() != waits; };
        for (int i = 0; i < 10000000 && !blocked(); i++)
                std::this_thread::yield();
        EXPECT_EQ(folded.load(), -1) << "folded while a put was inside its section";
        held.release();
        putter.join();
        drainer.join();
        EXPECT_EQ(folded.load(), 0) << "the fold missed the held put's decrement";
        EXPECT_EQ(drain_count_read(&dc_), 0);
#endif
}

} // namespace
