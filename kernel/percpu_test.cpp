// The per-CPU adds in both their forms (the restartable sequence, and the
// atomic one threads without an rseq area and the race detector take): many
// threads on one counter, threads moved between CPUs by another thread while
// they add, and copies of both widths.
#include "kernel/percpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace
{

// The CPUs this process may run on (those below nr_cpu_ids), at most `max`.
std::vector<int> allowed_cpus(size_t max)
{
        cpu_set_t allowed;
        std::vector<int> cpus;

        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
                return cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < max; cpu++)
                if (CPU_ISSET(cpu, &allowed) && (unsigned int)cpu < nr_cpu_ids)
                        cpus.push_back(cpu);
        return cpus;
}

// Pins thread `t` to `cpu`. 0 or an error number.
int pin(pthread_t t, int cpu)
{
        cpu_set_t one;

        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return pthread_setaffinity_np(t, sizeof(one), &one);
}

// The sum of every copy of `pcp`.
template <typename T> long sum_copies(T __percpu *pcp)
{
        long sum = 0;
        int cpu;

        for_each_possible_cpu(cpu) sum +=
            (long)__atomic_load_n(per_cpu_ptr(pcp, cpu), __ATOMIC_RELAXED);
        return sum;
}

// Whether the restartable form can be had in this build and process.
bool rseq_form_available()
{
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
        return __rseq_size != 0;
#else
        return false;
#endif
}

enum class form { restartable, atomic };

// One counter of each width, with the form under test set for the case and
// put back after it.
class PerCpuAdd : public ::testing::TestWithParam<form>
{
      protected:
        void SetUp() override
        {
                if (GetParam() == form::restartable && !rseq_form_available())
                        GTEST_SKIP() << "no restartable sequences here (race detector, "
                                        "valgrind or an old host kernel)";
                zel_percpu_atomic = GetParam() == form::atomic;
                ints_ = alloc_percpu(int);
                longs_ = alloc_percpu(long);
                ASSERT_NE(ints_, nullptr);
                ASSERT_NE(longs_, nullptr);
        }
        void TearDown() override
        {
                free_percpu(ints_);
                free_percpu(longs_);
                zel_percpu_atomic = false;
        }

        int __percpu *ints_ = nullptr;
        long __percpu *longs_ = nullptr;
};

// The form the case asks for is the one that runs.
TEST_P(PerCpuAdd, TheCaseRunsTheFormItNames)
{
        EXPECT_EQ(zel_percpu_rseq_usable(), GetParam() == form::restartable);
        if (GetParam() == form::restartable) {
                EXPECT_TRUE(zel_this_cpu_add_rseq(ints_, sizeof(int), 1));
                EXPECT_TRUE(zel_this_cpu_add_rseq(longs_, sizeof(long), 1));
                EXPECT_EQ(sum_copies(ints_), 1);
                EXPECT_EQ(sum_copies(longs_), 1);
        }
        // A width the sequence does not cover takes the atomic form.
        EXPECT_FALSE(zel_this_cpu_add_rseq(ints_, 2, 1));
}

// Before the CPUs are counted (the count still 0) an add of either form
// lands on a copy that exists, once, and counts them: the restartable form
// must not index the copies by a count it has not checked.
TEST_P(PerCpuAdd, AnAddBeforeTheCpusAreCountedCountsThem)
{
        const unsigned int counted = nr_cpu_ids;

        __atomic_store_n(&zel_cpu_count, 0U, __ATOMIC_RELAXED);
        this_cpu_inc(*ints_);
        EXPECT_EQ(__atomic_load_n(&zel_cpu_count, __ATOMIC_RELAXED), counted);
        __atomic_store_n(&zel_cpu_count, 0U, __ATOMIC_RELAXED);
        this_cpu_add(*longs_, 5);
        this_cpu_dec(*longs_);
        EXPECT_EQ(__atomic_load_n(&zel_cpu_count, __ATOMIC_RELAXED), counted);
        EXPECT_EQ(sum_copies(ints_), 1);
        EXPECT_EQ(sum_copies(longs_), 4);
}

// Many more threads than CPUs on one counter of each width: every add,
// subtract, raise and lower is counted once, and the copies stay on lines of
// their own.
TEST_P(PerCpuAdd, ManyThreadsOnOneCounterSumExactly)
{
        if (nr_cpu_ids > 1) {
                EXPECT_GE((char *)per_cpu_ptr(ints_, 1) - (char *)per_cpu_ptr(ints_, 0), 64);
        }
        const int threads = 4 * (int)nr_cpu_ids < 16 ? 16 : 4 * (int)nr_cpu_ids;
        constexpr int kRounds = 50000;
        {
                std::vector<std::thread> workers;
                for (int i = 0; i < threads; i++)
                        workers.emplace_back([this] {
                                for (int r = 0; r < kRounds; r++) {
                                        this_cpu_inc(*ints_);
                                        this_cpu_add(*longs_, 5);
                                        if (r % 2) {
                                                this_cpu_dec(*ints_);
                                                this_cpu_sub(*longs_, 2);
                                        }
                                }
                        });
                for (std::thread &t : workers)
                        t.join();
        }
        EXPECT_EQ(sum_copies(ints_), (long)threads * kRounds / 2);
        EXPECT_EQ(sum_copies(longs_), (long)threads * kRounds * 5 - (long)threads * kRounds);
}

// Threads that add without pause while another thread moves them between
// CPUs at every turn (sched_setaffinity from outside, so a move lands
// anywhere in an add, between the CPU read and the add included), with two
// threads per CPU so that the copy a moved thread read is being changed by
// the thread that now runs there: no add is lost or counted twice.
TEST_P(PerCpuAdd, AThreadMovedWhileItAddsStillCountsExactly)
{
        std::vector<int> cpus = allowed_cpus(4);
        if (cpus.size() < 2)
                GTEST_SKIP() << "needs two CPUs";
        const size_t nthreads = 2 * cpus.size();
        constexpr long kRounds = 400000;
        // A worker stays until the moves end: a thread that has exited has
        // no id left, and a move aimed at it would move the caller.
        std::atomic<size_t> done{0};
        std::atomic<bool> moves_over{false};
        std::vector<std::thread> workers;
        for (size_t i = 0; i < nthreads; i++)
                workers.emplace_back([&, i] {
                        pin(pthread_self(), cpus[i % cpus.size()]);
                        for (long r = 0; r < kRounds; r++) {
                                this_cpu_inc(*ints_);
                                this_cpu_add(*longs_, 3);
                                this_cpu_dec(*longs_);
                        }
                        done++;
                        while (!moves_over)
                                std::this_thread::yield();
                });
        // Each thread moves to the next CPU in turn until they are all done.
        size_t moves = 0;
        for (size_t turn = 0; done.load() < nthreads; turn++) {
                for (size_t i = 0; i < nthreads; i++)
                        moves +=
                            pin(workers[i].native_handle(), cpus[(i + turn) % cpus.size()]) == 0;
                std::this_thread::yield();
        }
        moves_over = true;
        for (std::thread &t : workers)
                t.join();
        EXPECT_GT(moves, nthreads);
        EXPECT_EQ(sum_copies(ints_), (long)nthreads * kRounds);
        EXPECT_EQ(sum_copies(longs_), (long)nthreads * kRounds * 2);
}

INSTANTIATE_TEST_SUITE_P(Forms, PerCpuAdd, ::testing::Values(form::restartable, form::atomic),
                         [](const ::testing::TestParamInfo<form> &info) {
                                 return info.param == form::restartable ? "Restartable" : "Atomic";
                         });

} // namespace
