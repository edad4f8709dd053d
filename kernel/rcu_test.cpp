// RCU: grace periods wait for the sections already running and only for
// them; readers of an RCU list survive writers that unlink and free; queued
// callbacks run after a grace period; per-CPU counters sum exactly.
#include "kernel/core_test_util.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <sched.h>
#include <thread>
#include <vector>

#include "kernel/mm.h"
#include "kernel/percpu.h"
#include "kernel/rculist.h"
#include "kernel/sched.h"
#include "kernel/sync.h"

using zel_test::eventually;

namespace
{

class Rcu : public zel_test::machine_test
{
};

TEST_F(Rcu, GracePeriodWaitsForTheSectionAlreadyRunning)
{
        std::atomic<bool> inside{false}, leave{false}, left{false}, synced{false};
        zel::task_thread reader("reader", [&] {
                rcu_read_lock();
                inside = true;
                while (!leave)
                        std::this_thread::yield();
                left = true;
                rcu_read_unlock();
        });
        ASSERT_TRUE(eventually([&] { return inside.load(); }));
        zel::task_thread writer("writer", [&] {
                synchronize_rcu();
                // The reader ended its section before the grace period did.
                EXPECT_TRUE(left.load());
                synced = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(synced.load());
        leave = true;
        writer.join();
        reader.join();
        EXPECT_TRUE(synced.load());
}

TEST_F(Rcu, SectionsStartedLaterDoNotHoldTheGracePeriod)
{
        rcu_read_lock();
        rcu_read_lock(); // sections nest
        EXPECT_TRUE(in_atomic());
        rcu_read_unlock();
        rcu_read_unlock();
        EXPECT_FALSE(in_atomic());
        std::atomic<bool> stop{false};
        zel::task_thread busy("busy", [&] {
                while (!stop) {
                        rcu_read_lock();
                        rcu_read_unlock();
                }
        });
        for (int i = 0; i < 50; i++)
                synchronize_rcu();
        stop = true;
}

struct item {
        struct rcu_head rcu;
        int key;
        struct list_head link;
};

// Writers add and remove records (freeing them after a grace period, or
// through kfree_rcu) while readers walk the list without its lock; the
// sanitizers see any use after free.
TEST_F(Rcu, ReadersWalkWhileWritersUnlinkAndFree)
{
        LIST_HEAD(head);
        DEFINE_SPINLOCK(lock);
        std::atomic<bool> stop{false};
        std::atomic<long> seen{0};
        std::vector<std::unique_ptr<zel::task_thread>> readers;
        for (int r = 0; r < 3; r++)
                readers.push_back(std::make_unique<zel::task_thread>("reader", [&] {
                        while (!stop) {
                                struct item *it;
                                long sum = 0;
                                rcu_read_lock();
                                list_for_each_entry_rcu(it, &head, link) sum += it->key;
                                rcu_read_unlock();
                                seen += sum > 0;
                        }
                }));
        for (int round = 0; round < 2000; round++) {
                // Halfway, the readers have walked the list at least once, so
                // that the second half unlinks and frees under their walks
                // even when a loaded machine started them late.
                if (round == 1000) {
                        EXPECT_TRUE(eventually([&] { return seen.load() > 0; }));
                }
                struct item *it = (struct item *)kzalloc(sizeof(*it), GFP_KERNEL);
                ASSERT_NE(it, nullptr);
                it->key = round + 1;
                spin_lock(&lock);
                list_add_tail_rcu(&it->link, &head);
                spin_unlock(&lock);
                if (round % 4 != 3)
                        continue;
                // Drop the two oldest: one after a grace period, one by callback.
                struct item *a, *b;
                spin_lock(&lock);
                a = list_first_entry(&head, struct item, link);
                list_del_rcu(&a->link);
                b = list_first_entry(&head, struct item, link);
                list_del_rcu(&b->link);
                spin_unlock(&lock);
                synchronize_rcu();
                kfree(a);
                kfree_rcu(b, rcu);
        }
        stop = true;
        for (auto &r : readers)
                r->join();
        struct item *it, *n;
        list_for_each_entry_safe(it, n, &head, link)
        {
                list_del(&it->link);
                kfree(it);
        }
        rcu_barrier(); // every kfree_rcu has run before the leak check
        EXPECT_GT(seen.load(), 0);
}

std::atomic<int> callbacks_run{0};

void count_callback(struct rcu_head *head)
{
        callbacks_run++;
        kfree(head);
}

TEST_F(Rcu, CallbackRunsAfterTheSectionAndBarrierWaitsForIt)
{
        callbacks_run = 0;
        std::atomic<bool> queued{false}, leave{false};
        zel::task_thread reader("reader", [&] {
                rcu_read_lock();
                struct rcu_head *h = (struct rcu_head *)kzalloc(sizeof(*h), GFP_ATOMIC);
                call_rcu(h, count_callback); // callable inside a section
                queued = true;
                while (!leave)
                        std::this_thread::yield();
                // Our own section holds the callback back.
                EXPECT_EQ(callbacks_run.load(), 0);
                rcu_read_unlock();
        });
        ASSERT_TRUE(eventually([&] { return queued.load(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        leave = true;
        reader.join();
        rcu_barrier();
        EXPECT_EQ(callbacks_run.load(), 1);
}

// A steady stream of callbacks (a file freed at every close of a busy
// opener) runs in batches a tick apart, not in a grace period per callback,
// so that the grace periods of synchronize_rcu() do not queue behind them;
// rcu_barrier() still waits for every callback, without waiting out the tick.
TEST_F(Rcu, StreamOfCallbacksRunsInFewBatches)
{
        constexpr int kCallbacks = 2000;
        callbacks_run = 0;
        rcu_barrier();
        unsigned long before = zel_rcu_batches();
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kCallbacks; i++) {
                struct rcu_head *h = (struct rcu_head *)kzalloc(sizeof(*h), GFP_KERNEL);
                ASSERT_NE(h, nullptr);
                call_rcu(h, count_callback);
                std::this_thread::sleep_for(std::chrono::microseconds(10));
        }
        rcu_barrier();
        EXPECT_EQ(callbacks_run.load(), kCallbacks);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        unsigned long batches = zel_rcu_batches() - before;
        // At most one batch a millisecond, the barrier's own and one that was
        // running as the stream began.
        EXPECT_LE((double)batches, ms + 2) << kCallbacks << " callbacks in " << ms << " ms";
        EXPECT_GE(batches, 1u);
}

#ifdef ZEL_DEBUG_CHECKS
TEST_F(Rcu, SleepingInsideASectionAborts)
{
        auto body = [] {
                struct semaphore sem;
                sema_init(&sem, 1);
                rcu_read_lock();
                down(&sem);
        };
        EXPECT_DEATH(body(), "sleeping function called from invalid context");
}
#endif

TEST_F(Rcu, PerCpuCountersSumExactlyAndStayApart)
{
        long __percpu *count = alloc_percpu(long);
        ASSERT_NE(count, nullptr);
        int cpu;
        for_each_possible_cpu(cpu) EXPECT_EQ(*per_cpu_ptr(count, cpu), 0);
        if (nr_cpu_ids > 1) {
                EXPECT_GE((char *)per_cpu_ptr(count, 1) - (char *)per_cpu_ptr(count, 0), 64);
        }
        constexpr int kThreads = 6, kRounds = 20000;
        {
                std::vector<std::unique_ptr<zel::task_thread>> threads;
                for (int i = 0; i < kThreads; i++)
                        threads.push_back(std::make_unique<zel::task_thread>("counter", [&] {
                                for (int r = 0; r < kRounds; r++) {
                                        this_cpu_inc(*count);
                                        if (r % 2)
                                                this_cpu_dec(*count);
                                }
                        }));
        }
        long sum = 0;
        for_each_possible_cpu(cpu) sum += ACCESS_ONCE(*per_cpu_ptr(count, cpu));
        EXPECT_EQ(sum, (long)kThreads * kRounds / 2);
        int me = smp_processor_id();
        EXPECT_GE(me, 0);
        EXPECT_LT(me, (int)nr_cpu_ids);
        free_percpu(count);
}

// Per-CPU adds from more threads than CPUs, each moved between two CPUs over
// and over, so that threads are preempted and moved between reading their CPU
// and adding: no add is lost or counted twice, for an int and a long alike.
TEST(PerCpu, AddsSurviveMovesAndPreemption)
{
        cpu_set_t allowed;
        ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; cpu++)
                if (CPU_ISSET(cpu, &allowed) && (unsigned int)cpu < nr_cpu_ids)
                        cpus.push_back(cpu);
        int __percpu *ints = alloc_percpu(int);
        long __percpu *longs = alloc_percpu(long);
        ASSERT_NE(ints, nullptr);
        ASSERT_NE(longs, nullptr);
        constexpr int kThreads = 8, kRounds = 100000, kMoveEvery = 500;
        {
                std::vector<std::thread> threads;
                for (int i = 0; i < kThreads; i++)
                        threads.emplace_back([&, i] {
                                for (int r = 0; r < kRounds; r++) {
                                        if (r % kMoveEvery == 0) {
                                                cpu_set_t one;
                                                CPU_ZERO(&one);
                                                CPU_SET(cpus[(size_t)(i + r / kMoveEvery) %
                                                             cpus.size()],
                                                        &one);
                                                sched_setaffinity(0, sizeof(one), &one);
                                        }
                                        this_cpu_inc(*ints);
                                        this_cpu_add(*longs, 3);
                                        if (r % 2)
                                                this_cpu_sub(*longs, 1);
                                }
                        });
                for (std::thread &t : threads)
                        t.join();
        }
        long int_sum = 0, long_sum = 0;
        int cpu;
        for_each_possible_cpu(cpu)
        {
                int_sum += *per_cpu_ptr(ints, cpu);
                long_sum += *per_cpu_ptr(longs, cpu);
        }
        EXPECT_EQ(int_sum, (long)kThreads * kRounds);
        EXPECT_EQ(long_sum, (long)kThreads * kRounds * 3 - (long)kThreads * kRounds / 2);
        free_percpu(ints);
        free_percpu(longs);
}

// The CPU number is the host's: a thread held on one CPU reads that CPU, on
// each of several, from the fast read and from the fallback alike.
TEST(PerCpu, ProcessorIdIsTheHostCpuTheThreadRunsOn)
{
        cpu_set_t allowed, one;
        ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
        int tried = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && tried < 4; cpu++) {
                if (!CPU_ISSET(cpu, &allowed) || (unsigned int)cpu >= nr_cpu_ids)
                        continue;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
                EXPECT_EQ(smp_processor_id(), cpu);
                EXPECT_EQ(zel_cpu_slow(), cpu);
                tried++;
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
        EXPECT_GT(tried, 0);
}

} // namespace
