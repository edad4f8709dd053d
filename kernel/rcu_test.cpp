// RCU: grace periods wait for the sections already running and only for
// them; readers of an RCU list survive writers that unlink and free; queued
// callbacks run after a grace period; per-CPU counters sum exactly.
#include "kernel/core_test_util.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kernel/mm.h"
#include "kernel/percpu.h"
#include "kernel/rcu_gp.h"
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

// The engine's cases, run with readers relying on membarrier and with
// readers that fence for themselves (where membarrier is unusable).
class RcuEngine : public zel_test::machine_test, public ::testing::WithParamInterface<bool>
{
      protected:
        void SetUp() override
        {
                zel_test::machine_test::SetUp();
                was_fenced_ = zel_rcu_read_fences();
                if (zel_rcu_set_read_fences(GetParam()) != 0)
                        GTEST_SKIP() << "membarrier is unusable here";
                ASSERT_EQ(zel_rcu_read_fences(), GetParam());
        }
        void TearDown() override
        {
                zel_rcu_set_read_fences(was_fenced_);
                zel_test::machine_test::TearDown();
        }

        // A task inside a section until `leave`, started and in it.
        std::unique_ptr<zel::task_thread> start_holder(std::atomic<bool> &leave)
        {
                auto inside = std::make_shared<std::atomic<bool>>(false);
                auto t = std::make_unique<zel::task_thread>("holder", [inside, &leave] {
                        rcu_read_lock();
                        *inside = true;
                        while (!leave)
                                std::this_thread::yield();
                        rcu_read_unlock();
                });
                EXPECT_TRUE(eventually([&] { return inside->load(); }));
                return t;
        }

        // Runs synchronize_rcu() on a thread of its own and checks that it
        // waits on a reader (through `during`, run once it does) until
        // `release` lets that reader leave; joins `reader`.
        template <class T, class F = void (*)()>
        void expect_held_until_release(
            std::atomic<bool> &release, T &reader, F during = [] {})
        {
                std::atomic<bool> synced{false};
                unsigned long waits = zel_rcu_reader_waits();
                zel::task_thread sync("sync", [&] {
                        synchronize_rcu();
                        synced = true;
                });
                EXPECT_TRUE(eventually([&] { return zel_rcu_reader_waits() > waits; }));
                during();
                EXPECT_FALSE(synced.load());
                release = true;
                sync.join();
                reader.join();
                EXPECT_TRUE(synced.load());
        }

      private:
        bool was_fenced_ = false;
};

INSTANTIATE_TEST_SUITE_P(Readers, RcuEngine, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                                 return std::string(p.param ? "Fenced" : "Membarrier");
                         });

// Only the outermost unlock ends a section: a grace period that starts
// inside the inner one waits for the outer one too.
TEST_P(RcuEngine, NestedSectionHoldsTheGracePeriodUntilTheOutermostEnds)
{
        std::atomic<bool> inner_left{false}, leave{false};
        zel::task_thread reader("reader", [&] {
                rcu_read_lock();
                rcu_read_lock();
                rcu_read_lock();
                rcu_read_unlock();
                rcu_read_unlock();
                inner_left = true;
                while (!leave)
                        std::this_thread::yield();
                rcu_read_unlock();
                EXPECT_FALSE(in_atomic());
        });
        ASSERT_TRUE(eventually([&] { return inner_left.load(); }));
        expect_held_until_release(leave, reader);
}

struct phase_window {
        std::atomic<bool> in_window{false}, go_on{false};
};

// A reader that read the phase before one grace period and showed it in its
// record only after that grace period ended is seen by the next one: a
// section begun then may hold what that next one frees.
TEST_P(RcuEngine, ReaderLateToShowItsPhaseHoldsTheNextGracePeriod)
{
        phase_window w;
        std::atomic<bool> inside{false}, leave{false};
        zel::task_thread reader("reader", [&] {
                zel_rcu_read_lock_split(
                    [](void *arg) {
                            phase_window *pw = (phase_window *)arg;
                            pw->in_window = true;
                            while (!pw->go_on)
                                    std::this_thread::yield();
                    },
                    &w);
                inside = true;
                while (!leave)
                        std::this_thread::yield();
                rcu_read_unlock();
        });
        ASSERT_TRUE(eventually([&] { return w.in_window.load(); }));
        // The section is not begun yet: this grace period need not wait.
        synchronize_rcu();
        w.go_on = true;
        ASSERT_TRUE(eventually([&] { return inside.load(); }));
        expect_held_until_release(leave, reader);
}

struct box {
        long value;
};
constexpr long kLive = 0x5a5a5a5a, kDead = -1;

// Readers on many threads, some of them short-lived, read a published
// record while a writer replaces it and frees the old one a grace period
// later, in a loop: a reader that sees a freed record (ASan) or one marked
// dead before its free means a grace period ended too early.
TEST_P(RcuEngine, PublishedRecordIsNeverReadAfterItsFree)
{
        struct box *cur = (struct box *)kmalloc(sizeof(*cur), GFP_KERNEL);
        ASSERT_NE(cur, nullptr);
        cur->value = kLive;
        std::atomic<bool> stop{false};
        std::atomic<long> reads{0}, bad{0};
        auto read_some = [&](int n) {
                for (int i = 0; i < n; i++) {
                        rcu_read_lock();
                        struct box *b = rcu_dereference(cur);
                        for (int k = 0; k < 4; k++) {
                                if (__atomic_load_n(&b->value, __ATOMIC_RELAXED) != kLive)
                                        bad++;
                                if (k == 1 && i % 8 == 0) {
                                        rcu_read_lock(); // nested
                                        bad += rcu_dereference(cur)->value != kLive;
                                        rcu_read_unlock();
                                }
                        }
                        rcu_read_unlock();
                        reads++;
                }
        };
        std::vector<std::unique_ptr<zel::task_thread>> readers;
        for (int r = 0; r < 4; r++)
                readers.push_back(std::make_unique<zel::task_thread>("reader", [&] {
                        while (!stop)
                                read_some(64);
                }));
        // Threads that come, read a little and go, while grace periods run.
        std::thread churn([&] {
                while (!stop) {
                        std::thread t([&] { read_some(16); });
                        t.join();
                }
        });
        for (int round = 0; round < 1500; round++) {
                if (round == 750) {
                        EXPECT_TRUE(eventually([&] { return reads.load() > 1000; }));
                }
                struct box *n = (struct box *)kmalloc(sizeof(*n), GFP_KERNEL);
                ASSERT_NE(n, nullptr);
                n->value = kLive;
                struct box *old = cur;
                rcu_assign_pointer(cur, n);
                synchronize_rcu();
                __atomic_store_n(&old->value, kDead, __ATOMIC_RELAXED);
                kfree(old);
        }
        stop = true;
        churn.join();
        for (auto &r : readers)
                r->join();
        kfree(cur);
        EXPECT_EQ(bad.load(), 0);
        EXPECT_GT(reads.load(), 1000);
}

// Threads that register, read and exit while a grace period waits on a
// reader leave the registry as they go; the grace period ends when that
// reader does, and later ones do not wait for the threads gone.
TEST_P(RcuEngine, ThreadsExitWhileAGracePeriodWaits)
{
        unsigned long before = zel_rcu_registered_readers();
        std::atomic<bool> leave{false};
        auto holder = start_holder(leave);
        expect_held_until_release(leave, *holder, [] {
                for (int i = 0; i < 50; i++) {
                        std::thread t([] {
                                rcu_read_lock();
                                rcu_read_unlock();
                        });
                        t.join();
                }
        });
        EXPECT_TRUE(eventually([&] { return zel_rcu_registered_readers() <= before; }))
            << zel_rcu_registered_readers() << " records, " << before << " before";
        for (int i = 0; i < 10; i++)
                synchronize_rcu();
}

// A child forked while another thread is inside a section has only the
// forking thread: its grace periods do not wait for the section it never
// had.
TEST_P(RcuEngine, ForkedChildDoesNotWaitForTheParentsOtherReaders)
{
        std::atomic<bool> leave{false};
        auto holder = start_holder(leave);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
                synchronize_rcu();
                _exit(0);
        }
        EXPECT_TRUE(zel_test::child_exits_cleanly(child));
        leave = true;
        holder->join();
}

struct late_section {
        std::atomic<bool> inside{false}, leave{false};
};
pthread_key_t late_key;
pthread_once_t late_key_once = PTHREAD_ONCE_INIT;

// An exit handler of a thread that runs after the thread's reader record
// has left the registry (its key was made later) and enters a section.
void late_exit_section(void *arg)
{
        late_section *ls = (late_section *)arg;
        rcu_read_lock();
        ls->inside = true;
        while (!ls->leave)
                std::this_thread::yield();
        rcu_read_unlock();
}

// A section entered from a thread's exit, after its record is gone, still
// holds a grace period.
TEST_P(RcuEngine, SectionAfterTheThreadsRecordLeftHoldsTheGracePeriod)
{
        pthread_once(&late_key_once, [] { pthread_key_create(&late_key, late_exit_section); });
        late_section ls;
        std::thread t([&] {
                rcu_read_lock(); // the record joins (its key is older)
                rcu_read_unlock();
                pthread_setspecific(late_key, &ls);
        });
        ASSERT_TRUE(eventually([&] { return ls.inside.load(); }));
        expect_held_until_release(ls.leave, t);
        synchronize_rcu();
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

// A grace period inside a section would wait for itself: the layer reports
// it as a sleeping call in atomic context instead.
TEST_F(Rcu, GracePeriodInsideASectionAborts)
{
        auto body = [] {
                rcu_read_lock();
                synchronize_rcu();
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
