// Locks and waits: semaphores, mutexes, rw semaphores, wait queues and
// completions, under contention, signals and the layer's clock.
#include "kernel/core_test_util.h"

#include <atomic>
#include <memory>
#include <vector>

#include "kernel/irq.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "kernel/time.h"

using zel_test::eventually;
using zel_test::task_in_state;

namespace
{

// Exercises the kernel layer's locking and waiting calls with real contending threads, mostly
// checking end state through counters and return codes. Many tests share one pattern: start a task
// that blocks, poll until its task state shows it asleep, then release, signal or wake it, join it
// and look at what is left. The sleep check has to come before the release, or the blocking path
// might never run. Timeout tests speed up the layer's clock, so long waits in jiffies take little
// real time. The last test covers atomic and bit operations and needs no machine.
class Sync : public zel_test::machine_test
{
};

// ---------------------------------------------------------------- semaphores

TEST_F(Sync, SemaphoreKeepsCounterExactUnderContention)
{
        struct semaphore sem;
        sema_init(&sem, 1);
        long counter = 0; // guarded by sem
        constexpr int kThreads = 8, kRounds = 3000;
        {
                // The vector lives in its own block because counter is read afterwards without the
                // semaphore. That read relies on destroying the task_thread objects to wait for
                // their bodies to end.
                std::vector<std::unique_ptr<zel::task_thread>> threads;
                for (int i = 0; i < kThreads; i++)
                        threads.push_back(std::make_unique<zel::task_thread>("worker", [&] {
                                for (int r = 0; r < kRounds; r++) {
                                        down(&sem);
                                        counter++;
                                        up(&sem);
                                }
                        }));
        }
        EXPECT_EQ(counter, (long)kThreads * kRounds);
        // down_trylock() returns 0 when it takes the unit and 1 when it cannot, the reverse of
        // mutex_trylock(). Getting 0 and then 1 shows that exactly one unit survived the
        // contention.
        EXPECT_EQ(down_trylock(&sem), 0);
        EXPECT_EQ(down_trylock(&sem), 1);
        up(&sem);
}

TEST_F(Sync, CountingSemaphoreAdmitsItsCount)
{
        struct semaphore sem;
        // With a count of 3, three tries succeed and the fourth fails. One up() then makes room
        // for exactly one more.
        sema_init(&sem, 3);
        EXPECT_EQ(down_trylock(&sem), 0);
        EXPECT_EQ(down_trylock(&sem), 0);
        EXPECT_EQ(down_trylock(&sem), 0);
        EXPECT_EQ(down_trylock(&sem), 1);
        up(&sem);
        EXPECT_EQ(down_trylock(&sem), 0);
}

// A unit given back while a waiter sleeps is not parked on the sleeper: a task
// that is running takes it at once, and the waiter, woken, goes back to wait
// for the next one. No unit is lost either way.
TEST_F(Sync, RunningTaskMayTakeAUnitGivenBackWhileAWaiterSleeps)
{
        struct semaphore sem;
        sema_init(&sem, 0);
        int taken_by_runner = 0;
        // Who wins the freed unit is a race, so a single round proves nothing. The final check
        // needs the runner to win at least once in 50 rounds.
        for (int round = 0; round < 50; round++) {
                std::atomic<bool> done{false};
                zel::task_thread waiter("waiter", [&] {
                        down(&sem);
                        done = true;
                });
                // The waiter must be asleep inside down() before up() runs. Otherwise it could
                // take the unit without ever sleeping, and the round would not test a wake-up.
                ASSERT_TRUE(
                    eventually([&] { return task_in_state(waiter.task(), TASK_UNINTERRUPTIBLE); }));
                up(&sem);
                // If this succeeds, the waiter finds no unit when it wakes and sleeps again, so
                // the unit has to be given back or join() would hang. If it fails, the waiter
                // already has the unit and nothing is owed.
                if (down_trylock(&sem) == 0) {
                        taken_by_runner++;
                        up(&sem); // the waiter's unit after all
                }
                waiter.join();
                EXPECT_TRUE(done);
                // The waiter keeps its unit, so the count is back to 0 here whichever side won,
                // and the next round starts from the same state.
                EXPECT_EQ(down_trylock(&sem), 1) << "exactly one unit went round";
        }
        EXPECT_GT(taken_by_runner, 0);
}

// A record's semaphore made held (count 0) is released by another task.
TEST_F(Sync, CreatedHeldSemaphoreReleasedByAnotherTask)
{
        struct semaphore sem;
        sema_init(&sem, 0);
        std::atomic<int> got{0};
        zel::task_thread waiter("waiter", [&] {
                down(&sem);
                got = 1;
                up(&sem);
        });
        ASSERT_TRUE(eventually([&] { return task_in_state(waiter.task(), TASK_UNINTERRUPTIBLE); }));
        // The waiter is asleep with the count at 0, so it cannot have passed down() yet. Only the
        // releaser's up() lets it through.
        EXPECT_EQ(got.load(), 0);
        zel::task_thread releaser("releaser", [&] { up(&sem); });
        releaser.join();
        waiter.join();
        EXPECT_EQ(got.load(), 1);
        EXPECT_EQ(down_trylock(&sem), 0); // the waiter gave it back
}

// up() frees its unit rather than handing it to the sleeper: a running task
// may take it first, and the robbed sleeper waits for the next up() instead
// of being lost. Both orders come up over the rounds; a lost wake-up hangs.
TEST_F(Sync, RunningTaskMayTakeAFreedUnitAndTheSleeperGetsTheNext)
{
        for (int round = 0; round < 200; round++) {
                // A fresh semaphore each round keeps rounds independent. It is declared before the
                // waiter, so it outlives the thread that refers to it.
                struct semaphore sem;
                sema_init(&sem, 0);
                std::atomic<int> got{0};
                zel::task_thread waiter("waiter", [&] {
                        down(&sem);
                        got++;
                        up(&sem);
                });
                ASSERT_TRUE(
                    eventually([&] { return task_in_state(waiter.task(), TASK_UNINTERRUPTIBLE); }));
                up(&sem);
                // If this task wins, the waiter sleeps until the up() below. If the waiter wins,
                // this task blocks until the waiter's own up(). Both finish in either order, which
                // is why got must reach 2.
                down(&sem); // races the woken waiter for the unit
                got++;
                up(&sem);
                waiter.join();
                EXPECT_EQ(got.load(), 2);
                // Three up() calls against two down() calls from a count of 0 leave one unit, so
                // the first try gets it and the second fails.
                EXPECT_EQ(down_trylock(&sem), 0);
                EXPECT_EQ(down_trylock(&sem), 1);
        }
}

// A sleeper of down_timeout() robbed of the unit it was woken for goes back
// to sleep and still runs out with -ETIME, never with a unit it lacks.
TEST_F(Sync, DownTimeoutRobbedSleeperKeepsItsDeadline)
{
        struct semaphore sem;
        sema_init(&sem, 0);
        // 100 s at scale 1000 is 100 ms of real time: long enough that a
        // loaded machine still sees the waiter asleep before it runs out.
        time_set_scale(1000);
        // Starts at 1, which is neither the 0 of success nor a negative error, so a stale value
        // cannot pass for a result.
        std::atomic<int> ret{1};
        // Read before the waiter starts, so the time measured later covers the whole of the
        // waiter's timeout.
        unsigned long start = jiffies;
        zel::task_thread waiter("waiter", [&] {
                ret = down_timeout(&sem, msecs_to_jiffies(100000));
                if (ret == 0)
                        up(&sem);
        });
        ASSERT_TRUE(eventually([&] { return task_in_state(waiter.task(), TASK_UNINTERRUPTIBLE); }));
        up(&sem);
        // If the waiter got the unit first, it returns 0 and its up() lets this call through. If
        // this call got it first, the waiter has to sleep on towards its original deadline.
        down(&sem); // held from here: a robbed waiter can only time out
        waiter.join();
        // Both outcomes are legal, so the error code and elapsed time are checked only when the
        // waiter was robbed.
        if (ret.load() != 0) {
                EXPECT_EQ(ret.load(), -ETIME);
                EXPECT_GE(jiffies - start, msecs_to_jiffies(100000));
        }
        // Returns the unit this task has held since its down(). The count ends at 1 on both paths,
        // because a waiter that succeeded has already given its own unit back.
        up(&sem);
        EXPECT_EQ(down_trylock(&sem), 0);
}

TEST_F(Sync, DownInterruptibleEndsWithEintrOnSignal)
{
        struct semaphore sem;
        sema_init(&sem, 0);
        std::atomic<int> ret{1};
        zel::task_thread t("kor-agent", [&] { ret = down_interruptible(&sem); });
        ASSERT_TRUE(eventually([&] { return task_in_state(t.task(), TASK_INTERRUPTIBLE); }));
        // The count stays 0 until after the join, so the signal is the only thing that can end
        // this wait.
        EXPECT_EQ(send_sig(SIGINT, t.task(), 0), 0);
        t.join();
        EXPECT_EQ(ret.load(), -EINTR);
        // The interrupted waiter left the queue: an up() is kept for the next.
        up(&sem);
        // Had the interrupted waiter stayed queued, the up() could have been spent on a task that
        // is gone. Finding the unit here shows it was not.
        EXPECT_EQ(down_trylock(&sem), 0);
}

TEST_F(Sync, DownInterruptibleWithSignalPendingDoesNotSleep)
{
        struct semaphore sem;
        sema_init(&sem, 0);
        // The signal is pending before the call. With the count at 0, down_interruptible() has to
        // give up at once, as no other task here would wake it.
        send_sig(SIGTERM, current, 0);
        EXPECT_EQ(down_interruptible(&sem), -EINTR);
        up(&sem);
        // A free unit is taken even with a signal pending, as the kernel does.
        EXPECT_EQ(down_interruptible(&sem), 0);
        // Neither call above clears the signal, so it is flushed here. Left pending, it would cut
        // short later interruptible waits of this task.
        flush_signals(current);
        EXPECT_FALSE(signal_pending(current));
}

TEST_F(Sync, UninterruptibleDownIgnoresSignals)
{
        struct semaphore sem;
        sema_init(&sem, 0);
        std::atomic<bool> done{false};
        zel::task_thread t("worker", [&] {
                down(&sem);
                done = true;
        });
        ASSERT_TRUE(eventually([&] { return task_in_state(t.task(), TASK_UNINTERRUPTIBLE); }));
        send_sig(SIGINT, t.task(), 0);
        // The signal must leave the sleeper where it is, so it is still asleep with done unset.
        // Only the up() below ends the wait.
        EXPECT_TRUE(task_in_state(t.task(), TASK_UNINTERRUPTIBLE));
        EXPECT_FALSE(done.load());
        up(&sem);
        t.join();
        EXPECT_TRUE(done.load());
}

TEST_F(Sync, DownTimeoutRunsOutOnTheScaledClock)
{
        struct semaphore sem;
        sema_init(&sem, 0);
        // At scale 10000 the 30000 ms timeout passes in about 3 ms of real time.
        time_set_scale(10000);
        unsigned long start = jiffies;
        EXPECT_EQ(down_timeout(&sem, msecs_to_jiffies(30000)), -ETIME);
        // Compares a jiffies difference with a plain millisecond count, which assumes one jiffy
        // per millisecond.
        EXPECT_GE(jiffies - start, 30000UL);
        up(&sem);
        // A unit is free, so the call takes it and returns 0 instead of waiting out the 10
        // jiffies.
        EXPECT_EQ(down_timeout(&sem, 10), 0);
}

// ---------------------------------------------------------------- mutexes

TEST_F(Sync, MutexExcludesAndReportsItsState)
{
        DEFINE_MUTEX(m);
        long counter = 0;
        {
                std::vector<std::unique_ptr<zel::task_thread>> threads;
                for (int i = 0; i < 6; i++)
                        threads.push_back(std::make_unique<zel::task_thread>("worker", [&] {
                                for (int r = 0; r < 2000; r++) {
                                        mutex_lock(&m);
                                        counter++;
                                        mutex_unlock(&m);
                                }
                        }));
        }
        // 6 workers times 2000 rounds. A lower total would mean two workers were inside the lock
        // together and lost an increment.
        EXPECT_EQ(counter, 12000);
        EXPECT_FALSE(mutex_is_locked(&m));
        // mutex_trylock() returns nonzero on success, unlike down_trylock().
        EXPECT_TRUE(mutex_trylock(&m));
        EXPECT_TRUE(mutex_is_locked(&m));
        mutex_unlock(&m);
}

TEST_F(Sync, MutexLockInterruptibleEndsOnSignal)
{
        struct mutex m;
        mutex_init(&m);
        // This task holds the mutex until after the join, so the worker can only sleep and leave
        // through the signal.
        mutex_lock(&m);
        std::atomic<int> ret{1};
        zel::task_thread t("worker", [&] { ret = mutex_lock_interruptible(&m); });
        ASSERT_TRUE(eventually([&] { return task_in_state(t.task(), TASK_INTERRUPTIBLE); }));
        send_sig(SIGINT, t.task(), 0);
        t.join();
        EXPECT_EQ(ret.load(), -EINTR);
        mutex_unlock(&m);
        // One unlock by the holder leaves the mutex free, so the interrupted attempt did not take
        // it.
        EXPECT_FALSE(mutex_is_locked(&m));
}

// ------------------------------------------------------- rw semaphores

TEST_F(Sync, RwSemaphoreSharesReadersAndExcludesWriters)
{
        DECLARE_RWSEM(rw);
        down_read(&rw);
        // The second read hold is taken before the writer starts, because a queued writer makes
        // this same call fail further down. Both holds need their own up_read().
        EXPECT_TRUE(down_read_trylock(&rw));
        EXPECT_FALSE(down_write_trylock(&rw));
        std::atomic<bool> wrote{false};
        zel::task_thread writer("writer", [&] {
                down_write(&rw);
                wrote = true;
                up_write(&rw);
        });
        ASSERT_TRUE(eventually([&] { return task_in_state(writer.task(), TASK_UNINTERRUPTIBLE); }));
        // A waiting writer holds back new readers.
        EXPECT_FALSE(down_read_trylock(&rw));
        up_read(&rw);
        // One of the two read holds is still out, so the writer cannot have entered. The next
        // up_read() drops the last one and lets it in.
        EXPECT_FALSE(wrote.load());
        up_read(&rw);
        writer.join();
        EXPECT_TRUE(wrote.load());
        EXPECT_TRUE(down_write_trylock(&rw));
        // Turns the write hold into a read hold without releasing the lock in between. Another
        // reader can then join, and both holds are dropped with up_read(), not up_write().
        downgrade_write(&rw);
        EXPECT_TRUE(down_read_trylock(&rw));
        up_read(&rw);
        up_read(&rw);
}

TEST_F(Sync, RwSemaphoreCounterUnderMixedLoad)
{
        struct rw_semaphore rw;
        init_rwsem(&rw);
        long value = 0;
        std::atomic<long> bad_reads{0};
        {
                std::vector<std::unique_ptr<zel::task_thread>> threads;
                for (int i = 0; i < 3; i++)
                        threads.push_back(std::make_unique<zel::task_thread>("writer", [&] {
                                for (int r = 0; r < 1000; r++) {
                                        down_write(&rw);
                                        // Two separate increments make value odd for a moment
                                        // inside the write lock. A reader let in too early could
                                        // see the odd value and count it in bad_reads.
                                        value++;
                                        value++;
                                        up_write(&rw);
                                }
                        }));
                for (int i = 0; i < 3; i++)
                        threads.push_back(std::make_unique<zel::task_thread>("reader", [&] {
                                for (int r = 0; r < 1000; r++) {
                                        down_read(&rw);
                                        if (value % 2)
                                                bad_reads++;
                                        up_read(&rw);
                                }
                        }));
        }
        // 3 writers times 1000 rounds times 2 increments.
        EXPECT_EQ(value, 6000);
        EXPECT_EQ(bad_reads.load(), 0);
}

// ------------------------------------------------------------- wait queues

// A waker that comes between prepare_to_wait and schedule is not lost.
TEST_F(Sync, WakeUpBeforeScheduleIsNotLost)
{
        DECLARE_WAIT_QUEUE_HEAD(q);
        DEFINE_WAIT(wait);
        // Queues the entry and marks this task as sleeping before the waker exists. The waker
        // therefore finds it on the queue and sets it running again.
        prepare_to_wait(&q, &wait, TASK_UNINTERRUPTIBLE);
        zel::task_thread waker("waker", [&] { wake_up(&q); });
        // Joining the waker before schedule() forces the wake-up into the gap under test.
        waker.join();
        schedule(); // returns at once: the wake-up set us running
        finish_wait(&q, &wait);
        EXPECT_EQ(current->state, TASK_RUNNING);
        EXPECT_FALSE(waitqueue_active(&q));
}

// Pairs a waiting thread with the flag it sets once it gets past schedule(), so a test can count
// who was woken.
struct queue_waiter {
        std::unique_ptr<zel::task_thread> thread;
        std::atomic<bool> woken{false};
};

// wake_up wakes every non-exclusive waiter and one exclusive waiter.
TEST_F(Sync, WakeUpWakesOneExclusiveWaiter)
{
        DECLARE_WAIT_QUEUE_HEAD(q);
        queue_waiter w[5];
        for (int i = 0; i < 5; i++) {
                // Waiters 0 and 1 are non-exclusive, and 2 to 4 are exclusive.
                bool exclusive = i >= 2;
                // The index and the exclusive flag are captured by value because they change or go
                // out of scope while the thread runs. The queue and the array are shared by
                // reference.
                w[i].thread = std::make_unique<zel::task_thread>("waiter", [&q, &w, i, exclusive] {
                        DEFINE_WAIT(wait);
                        if (exclusive)
                                prepare_to_wait_exclusive(&q, &wait, TASK_UNINTERRUPTIBLE);
                        else
                                prepare_to_wait(&q, &wait, TASK_UNINTERRUPTIBLE);
                        // Called once, with no condition loop around it, so a single wake-up is
                        // enough to end this wait and set the flag.
                        schedule();
                        finish_wait(&q, &wait);
                        w[i].woken = true;
                });
        }
        for (auto &x : w)
                ASSERT_TRUE(eventually(
                    [&] { return task_in_state(x.thread->task(), TASK_UNINTERRUPTIBLE); }));
        // Wakes the 2 non-exclusive waiters and 1 of the 3 exclusive ones, hence the 3 expected
        // below.
        wake_up(&q);
        auto woken = [&] {
                int n = 0;
                for (auto &x : w)
                        n += x.woken;
                return n;
        };
        ASSERT_TRUE(eventually([&] { return woken() == 3; }));
        EXPECT_TRUE(w[0].woken && w[1].woken);
        int still_asleep = 0;
        for (int i = 2; i < 5; i++)
                still_asleep += task_in_state(w[i].thread->task(), TASK_UNINTERRUPTIBLE);
        // The two exclusive waiters that were passed over must still be asleep. wake_up_all() then
        // frees them, as it does not stop at one exclusive waiter.
        EXPECT_EQ(still_asleep, 2);
        wake_up_all(&q);
        for (auto &x : w)
                x.thread->join();
        EXPECT_EQ(woken(), 5);
}

// A wake-up of the wrong mode leaves an uninterruptible sleeper asleep.
TEST_F(Sync, WakeUpInterruptibleSkipsUninterruptibleSleepers)
{
        DECLARE_WAIT_QUEUE_HEAD(q);
        std::atomic<bool> woken{false};
        zel::task_thread t("waiter", [&] {
                DEFINE_WAIT(wait);
                prepare_to_wait(&q, &wait, TASK_UNINTERRUPTIBLE);
                schedule();
                finish_wait(&q, &wait);
                woken = true;
        });
        ASSERT_TRUE(eventually([&] { return task_in_state(t.task(), TASK_UNINTERRUPTIBLE); }));
        // This call only wakes tasks in TASK_INTERRUPTIBLE, so the sleeper's state must not
        // change. The plain wake_up() below does match it.
        wake_up_interruptible(&q);
        EXPECT_TRUE(task_in_state(t.task(), TASK_UNINTERRUPTIBLE));
        wake_up(&q);
        t.join();
        EXPECT_TRUE(woken.load());
}

TEST_F(Sync, WaitEventInterruptibleEndsOnSignal)
{
        DECLARE_WAIT_QUEUE_HEAD(q);
        atomic_t cond = ATOMIC_INIT(0);
        std::atomic<int> ret{1};
        zel::task_thread t("kor-agent",
                           [&] { ret = wait_event_interruptible(q, atomic_read(&cond) > 0); });
        ASSERT_TRUE(eventually([&] { return task_in_state(t.task(), TASK_INTERRUPTIBLE); }));
        send_sig(SIGINT, t.task(), 0);
        t.join();
        // The wait_event family reports a signal as -ERESTARTSYS, where down_interruptible() and
        // mutex_lock_interruptible() give -EINTR.
        EXPECT_EQ(ret.load(), -ERESTARTSYS);
}

TEST_F(Sync, WaitEventSeesConditionSetByWaker)
{
        DECLARE_WAIT_QUEUE_HEAD(q);
        atomic_t cond = ATOMIC_INIT(0);
        zel::task_thread t("waiter", [&] { wait_event(q, atomic_read(&cond) == 2); });
        ASSERT_TRUE(eventually([&] { return task_in_state(t.task(), TASK_UNINTERRUPTIBLE); }));
        atomic_set(&cond, 1);
        wake_up(&q); // condition still false: the waiter sleeps again
        // The condition is set before the wake-up because the waiter rechecks it on waking. In the
        // other order it could see the old value and sleep with no further wake-up coming.
        atomic_set(&cond, 2);
        wake_up(&q);
        t.join();
        EXPECT_EQ(atomic_read(&cond), 2);
}

TEST_F(Sync, WaitEventTimeoutResults)
{
        DECLARE_WAIT_QUEUE_HEAD(q);
        atomic_t cond = ATOMIC_INIT(0);
        time_set_scale(10000);
        // The condition stays false, so the wait runs out and returns 0, after about 3 ms of real
        // time at this scale.
        EXPECT_EQ(wait_event_timeout(q, atomic_read(&cond) != 0, msecs_to_jiffies(30000)), 0);
        atomic_set(&cond, 1);
        // A condition that is already true returns the whole timeout, as no time was used.
        EXPECT_EQ(wait_event_timeout(q, atomic_read(&cond) != 0, 500), 500);
        // With a true condition the result is at least 1 even for a timeout of 0, so 0 can only
        // mean that the condition was still false at the end.
        EXPECT_EQ(wait_event_timeout(q, atomic_read(&cond) != 0, 0), 1);
        atomic_set(&cond, 0);
        EXPECT_EQ(wait_event_interruptible_timeout(q, atomic_read(&cond) != 0, 1000), 0);
}

TEST_F(Sync, ScheduleTimeoutInterruptibleReturnsEarlyOnSignal)
{
        std::atomic<long> left{-1};
        zel::task_thread t("sleeper", [&] {
                // schedule_timeout() sleeps in the state set beforehand. TASK_INTERRUPTIBLE is
                // what lets the signal end the sleep early.
                set_current_state(TASK_INTERRUPTIBLE);
                left = schedule_timeout(msecs_to_jiffies(600000));
        });
        ASSERT_TRUE(eventually([&] { return task_in_state(t.task(), TASK_INTERRUPTIBLE); }));
        send_sig(SIGUSR1, t.task(), 0);
        t.join();
        // The return value is the number of jiffies left, so anything above 0 shows that the sleep
        // was cut short.
        EXPECT_GT(left.load(), 0);
        EXPECT_LE(left.load(), 600000);
}

// ------------------------------------------------------------- completions

TEST_F(Sync, CompletionAcrossThreads)
{
        DECLARE_COMPLETION(done);
        int payload = 0;
        zel::task_thread t("producer", [&] {
                payload = 42;
                complete(&done);
        });
        // payload is a plain int read before the join, so only the ordering between complete() and
        // this wait makes the 42 visible.
        wait_for_completion(&done);
        EXPECT_EQ(payload, 42);
        t.join();
        // The wait used up the single complete(), so the completion is no longer done.
        EXPECT_FALSE(completion_done(&done));
}

// Handler for the queued interrupts below. It checks that it runs in interrupt context and
// completes the struct completion passed as its argument.
static void complete_from_irq(void *arg)
{
        EXPECT_TRUE(in_interrupt());
        complete(static_cast<struct completion *>(arg));
}

TEST_F(Sync, CompletionFromCompletionContext)
{
        struct completion c;
        init_completion(&c);
        irq_queue(complete_from_irq, &c);
        wait_for_completion(&c);
        // The same completion is reused without reinit_completion(), because the wait above
        // consumed the one completion. The nonzero result below means the delayed handler fired
        // before the timeout.
        irq_queue_delayed(complete_from_irq, &c, 1000);
        time_set_scale(1000);
        EXPECT_GT(wait_for_completion_timeout(&c, msecs_to_jiffies(30000)), 0UL);
}

TEST_F(Sync, CompletionTimeoutOnTheScaledClock)
{
        struct completion c;
        init_completion(&c);
        time_set_scale(10000);
        unsigned long start = jiffies;
        EXPECT_EQ(wait_for_completion_timeout(&c, msecs_to_jiffies(30000)), 0UL);
        EXPECT_GE(jiffies - start, 30000UL);
        complete(&c);
        // The earlier timeout consumed nothing, so this wait finds the completion done. It reports
        // at least 1 and at most the full timeout.
        unsigned long left = wait_for_completion_timeout(&c, msecs_to_jiffies(30000));
        EXPECT_GE(left, 1UL);
        EXPECT_LE(left, 30000UL);
}

TEST_F(Sync, CompleteAllReleasesEveryWaiter)
{
        struct completion c;
        init_completion(&c);
        std::atomic<int> passed{0};
        {
                std::vector<std::unique_ptr<zel::task_thread>> threads;
                for (int i = 0; i < 4; i++)
                        threads.push_back(std::make_unique<zel::task_thread>("waiter", [&] {
                                wait_for_completion(&c);
                                passed++;
                        }));
                // Waiters may arrive before or after this call. It leaves the completion done for
                // everyone, so late ones pass straight through and all 4 get counted.
                complete_all(&c);
        }
        EXPECT_EQ(passed.load(), 4);
        EXPECT_TRUE(try_wait_for_completion(&c));
        // Clears the lasting done state that complete_all() set. It comes after the block so that
        // no waiter still depends on that state.
        reinit_completion(&c);
        EXPECT_FALSE(try_wait_for_completion(&c));
}

TEST_F(Sync, WaitForCompletionInterruptibleEndsOnSignal)
{
        struct completion c;
        init_completion(&c);
        std::atomic<int> ret{1};
        zel::task_thread t("kor-agent", [&] { ret = wait_for_completion_interruptible(&c); });
        ASSERT_TRUE(eventually([&] { return task_in_state(t.task(), TASK_INTERRUPTIBLE); }));
        send_sig(SIGINT, t.task(), 0);
        t.join();
        EXPECT_EQ(ret.load(), -ERESTARTSYS);
        // The interrupted waiter is gone: a completion stays for the next.
        complete(&c);
        // Checks without consuming, so a true result shows that the interrupted waiter did not use
        // up the completion.
        EXPECT_TRUE(completion_done(&c));
}

// ---------------------------------------------------------------- spinlocks

TEST_F(Sync, SpinlockMakesTaskAtomicAndRestoresInterruptState)
{
        DEFINE_SPINLOCK(l);
        unsigned long flags, inner;
        EXPECT_FALSE(in_atomic());
        spin_lock_irqsave(&l, flags);
        EXPECT_TRUE(in_atomic());
        EXPECT_TRUE(irqs_disabled());
        EXPECT_TRUE(spin_is_locked(&l));
        // The lock is not recursive, so a try fails even for the task that holds it.
        EXPECT_FALSE(spin_trylock(&l));
        // The nested save records that interrupts are already off, so its restore must leave them
        // off. Only the outer flags bring them back on.
        local_irq_save(inner);
        local_irq_restore(inner);
        EXPECT_TRUE(irqs_disabled());
        spin_unlock_irqrestore(&l, flags);
        EXPECT_FALSE(in_atomic());
        EXPECT_FALSE(irqs_disabled());
        EXPECT_TRUE(spin_trylock(&l));
        spin_unlock(&l);
}

TEST_F(Sync, SpinlockCounterUnderContention)
{
        DEFINE_SPINLOCK(l);
        long counter = 0;
        {
                std::vector<std::unique_ptr<zel::task_thread>> threads;
                for (int i = 0; i < 8; i++)
                        threads.push_back(std::make_unique<zel::task_thread>("worker", [&] {
                                for (int r = 0; r < 5000; r++) {
                                        // The saved interrupt state belongs to one lock and unlock
                                        // pair of one task, so it is a local and not shared
                                        // between workers.
                                        unsigned long flags;
                                        spin_lock_irqsave(&l, flags);
                                        counter++;
                                        spin_unlock_irqrestore(&l, flags);
                                }
                        }));
        }
        EXPECT_EQ(counter, 40000);
}

TEST(Atomic, OperationsReturnKernelResults)
{
        atomic_t a = ATOMIC_INIT(1);
        EXPECT_TRUE(atomic_dec_and_test(&a));
        EXPECT_EQ(atomic_inc_return(&a), 1);
        EXPECT_EQ(atomic_add_return(5, &a), 6);
        // atomic_cmpxchg() returns the value it found. Here 6 matches and 9 is stored; the next
        // call expects 6, finds 9 and changes nothing.
        EXPECT_EQ(atomic_cmpxchg(&a, 6, 9), 6);
        EXPECT_EQ(atomic_cmpxchg(&a, 6, 10), 9);
        EXPECT_EQ(atomic_xchg(&a, 0), 9);
        // The exchange above left 0, and this call refuses to raise a counter from 0.
        EXPECT_FALSE(atomic_inc_not_zero(&a));
        // A value above 32 bits shows that the 64-bit type does not truncate.
        atomic64_t b = ATOMIC64_INIT(1L << 40);
        atomic64_add(1, &b);
        EXPECT_EQ(atomic64_read(&b), (1L << 40) + 1);
        unsigned long bits[2] = {0, 0};
        // With 64-bit longs, bit 70 is bit 6 of bits[1], so this checks that the bit number
        // carries over into the second word.
        set_bit(70, bits);
        EXPECT_TRUE(test_bit(70, bits));
        EXPECT_TRUE(test_and_clear_bit(70, bits));
        EXPECT_FALSE(test_bit(70, bits));
}

} // namespace
