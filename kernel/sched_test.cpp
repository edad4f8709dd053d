// Tasks, processes, signals and kernel threads.
#include "kernel/core_test_util.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "kernel/fault.h"
#include "kernel/sched.h"
#include "kernel/time.h"

using zel_test::eventually;
using zel_test::task_in_state;

namespace
{

// Exercises the task layer through its public calls and compares its records with what the host
// reports, such as the thread name. Bodies run in task threads or kernel threads, leave their
// findings in variables of the test, and the test reads those after join() or kthread_stop() has
// waited for the thread. That order is what lets plain strings and flags be shared without a lock.
// Values needed while a thread still runs are atomics, polled with eventually().
class Sched : public zel_test::machine_test
{
};

// Asks the host for the name instead of reading comm, so a comparison shows whether the two are
// really in step.
std::string host_thread_name(void)
{
        char name[32] = "";
        pthread_getname_np(pthread_self(), name, sizeof(name));
        return name;
}

TEST_F(Sched, CurrentIsMadeLazilyFromTheHostThread)
{
        struct task_struct *t = current;
        EXPECT_EQ(t, get_current());
        EXPECT_GT(t->pid, 0);
        // A host name may be longer than a comm, which keeps 15 characters plus the terminator, so
        // the expected name is cut the same way.
        EXPECT_EQ(std::string(t->comm), host_thread_name().substr(0, TASK_COMM_LEN - 1));
        EXPECT_EQ(t->state, TASK_RUNNING);
        EXPECT_EQ(t->uid, 0u);
        EXPECT_EQ(t->process, zel_default_process());
        EXPECT_FALSE(in_interrupt());
        EXPECT_FALSE(in_atomic());
}

TEST_F(Sched, TaskThreadRunsAsNamedTaskOfItsProcess)
{
        struct zel_process *agent = zel_process_create("kor-agent", 1000);
        std::string name_a, name_b;
        struct sighand_struct *sh_a = nullptr, *sh_b = nullptr;
        pid_t tgid_a = 0, tgid_b = 0, pid_a = 0, pid_b = 0;
        zel::task_thread a(
            "kor-agent",
            [&] {
                    name_a = host_thread_name();
                    sh_a = current->sighand;
                    tgid_a = current->tgid;
                    pid_a = current->pid;
                    EXPECT_EQ(current->uid, 1000u);
            },
            agent);
        // Joining before the second thread starts makes this one the first task of the process, so
        // its pid becomes the tgid that both tasks report.
        a.join();
        zel::task_thread b(
            "kor-io",
            [&] {
                    name_b = host_thread_name();
                    sh_b = current->sighand;
                    tgid_b = current->tgid;
                    pid_b = current->pid;
            },
            agent);
        b.join();
        EXPECT_EQ(name_a, "kor-agent");
        EXPECT_EQ(name_b, "kor-io");
        EXPECT_EQ(sh_a, sh_b); // one handler table per process
        EXPECT_EQ(sh_a, agent->sighand);
        EXPECT_EQ(tgid_a, tgid_b);
        EXPECT_EQ(tgid_a, pid_a);
        EXPECT_NE(pid_a, pid_b);
        // The thread has ended, but the handle still holds a reference to its task, so the comm
        // can be read.
        EXPECT_EQ(std::string(a.task()->comm), "kor-agent");
        zel_process_put(agent);
}

TEST_F(Sched, CommFollowsHostThreadName)
{
        std::string after_set, after_direct;
        char copy[TASK_COMM_LEN];
        zel::task_thread t("worker", [&] {
                set_task_comm(current, "zel_io/12/345678901234");
                after_set = host_thread_name();
                // Written directly under the task lock, as drivers do.
                task_lock(current);
                // The name has 10 characters, so strncpy fills the other 6 bytes with zeros and
                // the comm stays terminated.
                strncpy(current->comm, "zel_io/1/2", TASK_COMM_LEN);
                task_unlock(current);
                after_direct = host_thread_name();
        });
        t.join();
        EXPECT_EQ(after_set, "zel_io/12/34567"); // 15 characters kept
        EXPECT_EQ(after_direct, "zel_io/1/2");
        EXPECT_STREQ(get_task_comm(copy, t.task()), "zel_io/1/2");
}

TEST_F(Sched, NiceIsClamped)
{
        struct task_struct *t = current;
        struct test_case {
                long set;
                int want;
        } cases[] = {{0, 0}, {-20, -20}, {-40, -20}, {19, 19}, {100, 19}, {5, 5}};
        for (const auto &c : cases) {
                set_user_nice(t, c.set);
                EXPECT_EQ(task_nice(t), c.want) << "nice " << c.set;
        }
        set_user_nice(t, 0);
}

TEST_F(Sched, SignalsFollowTheProcessHandlers)
{
        struct zel_process *p = zel_process_create("kor-agent", 0);
        std::atomic<bool> go{false};
        zel::task_thread t(
            "kor-agent",
            [&] {
                    // Keeps the target alive while the test signals it. The loop looks only at the
                    // flag, so even a pending SIGKILL does not end it.
                    while (!go.load())
                            yield();
            },
            p);
        // A signal stays off the pending mask when its handler is SIG_IGN, or when it is SIG_DFL
        // and the default is to ignore, as for SIGCHLD and SIGWINCH. Signal 64 is the highest and
        // uses the last table slot, 63.
        struct test_case {
                int sig;
                __sighandler_t handler;
                bool pending;
        } cases[] = {
            {SIGINT, SIG_DFL, true},    {SIGINT, SIG_IGN, false}, {SIGCHLD, SIG_DFL, false},
            {SIGWINCH, SIG_DFL, false}, {SIGKILL, SIG_DFL, true}, {64, SIG_DFL, true},
        };
        for (const auto &c : cases) {
                p->sighand->action[c.sig - 1].sa.sa_handler = c.handler;
                // An ignored signal still counts as sent: the result is 0 whether or not it
                // becomes pending.
                EXPECT_EQ(send_sig(c.sig, t.task(), 0), 0);
                EXPECT_EQ((bool)signal_pending(t.task()), c.pending) << "signal " << c.sig;
                // signal_pending() tests the whole mask, so a bit left from the first SIGINT case
                // would make the SIG_IGN case after it fail.
                flush_signals(t.task());
                p->sighand->action[c.sig - 1].sa.sa_handler = SIG_DFL;
        }
        // 0 and 65 lie just outside the valid range 1..64.
        EXPECT_EQ(send_sig(0, t.task(), 0), -EINVAL);
        EXPECT_EQ(send_sig(65, t.task(), 0), -EINVAL);
        send_sig(SIGKILL, t.task(), 0);
        EXPECT_TRUE(fatal_signal_pending(t.task()));
        // SIGKILL is 9, so the mask is bit 8, 0x100. Comparing the whole mask also shows that no
        // earlier signal was left behind.
        EXPECT_EQ(task_pending_signals(t.task()), 1UL << (SIGKILL - 1));
        // Must come before join(), which would otherwise wait forever on the loop.
        go = true;
        t.join();
        zel_process_put(p);
}

TEST_F(Sched, FreshMachineGivesFreshTask)
{
        struct task_struct *before = current;
        // The nice value and the signal mark the old task; neither may show up on the task made
        // after the boot.
        set_user_nice(before, 7);
        send_sig(SIGTERM, before, 0);
        ASSERT_EQ(machine_shutdown(), 0);
        ASSERT_EQ(machine_boot(), 0);
        // The boot changed the machine generation, so this use no longer matches the cached one
        // and makes a new task.
        struct task_struct *after = current;
        EXPECT_EQ(task_nice(after), 0);
        EXPECT_FALSE(signal_pending(after));
}

TEST_F(Sched, FindTaskByPid)
{
        struct task_struct *me = current;
        struct task_struct *found = find_get_task_by_pid(me->pid);
        EXPECT_EQ(found, me);
        // The lookup returned its own reference, which is dropped here. The failed lookup below
        // gives none to drop.
        put_task_struct(found);
        EXPECT_EQ(find_get_task_by_pid(99999), nullptr);
}

// ---------------------------------------------------------------- kthreads

struct loop_state {
        // Atomic because the test polls it while the thread runs; the other fields are read only
        // after kthread_stop() returned.
        std::atomic<int> rounds{0};
        std::string comm;
        unsigned int flags = 0;
        bool signal_seen = false;
};

int loop_until_stopped(void *data)
{
        auto *s = static_cast<loop_state *>(data);
        s->comm = current->comm;
        s->flags = current->flags;
        while (!kthread_should_stop()) {
                s->rounds++;
                // The state is set before the stop flag is tested again. A stop arriving after
                // that test sets the task running, so the sleep returns at once instead of lasting
                // its full 10 ms.
                set_current_state(TASK_INTERRUPTIBLE);
                if (!kthread_should_stop())
                        schedule_timeout(msecs_to_jiffies(10));
                // Needed when the sleep was skipped, since the task would otherwise go on marked
                // as sleeping.
                __set_current_state(TASK_RUNNING);
                if (signal_pending(current))
                        s->signal_seen = true;
        }
        return 7;
}

TEST_F(Sched, KthreadRunsUntilStopped)
{
        loop_state s;
        struct task_struct *k = kthread_run(loop_until_stopped, &s, "zel_watchdog%s", "");
        ASSERT_FALSE(IS_ERR(k));
        // A third round means the thread has slept and come back at least twice.
        ASSERT_TRUE(eventually([&] { return s.rounds.load() > 2; }));
        send_sig(SIGINT, k, 0); // kernel threads ignore signals
        EXPECT_FALSE(signal_pending(k));
        EXPECT_EQ(kthread_stop(k), 7);
        EXPECT_EQ(s.comm, "zel_watchdog");
        EXPECT_TRUE(s.flags & PF_KTHREAD);
        EXPECT_FALSE(s.signal_seen);
}

int must_not_run(void *data)
{
        *static_cast<bool *>(data) = true;
        return 0;
}

TEST_F(Sched, KthreadStoppedBeforeItRanReturnsEintr)
{
        bool ran = false;
        struct task_struct *k = kthread_create(must_not_run, &ran, "zel_io/%d/%d", 1, 2);
        ASSERT_FALSE(IS_ERR(k));
        EXPECT_STREQ(k->comm, "zel_io/1/2");
        // Creation does not wake the thread: it stays parked until wake_up_process() or
        // kthread_stop().
        EXPECT_TRUE(task_in_state(k, TASK_UNINTERRUPTIBLE));
        EXPECT_EQ(kthread_stop(k), -EINTR);
        EXPECT_FALSE(ran);
}

std::atomic<int> quick_runs{0};

int return_at_once(void *)
{
        quick_runs++;
        return 3;
}

TEST_F(Sched, KthreadThatEndedByItselfKeepsItsResult)
{
        // The counter is shared by every thread running return_at_once, so it is cleared before
        // waiting for exactly 1.
        quick_runs = 0;
        struct task_struct *k = kthread_run(return_at_once, nullptr, "quick");
        ASSERT_FALSE(IS_ERR(k));
        // Makes sure the function was entered; a stop that came earlier could return -EINTR
        // instead of 3.
        ASSERT_TRUE(eventually([] { return quick_runs.load() == 1; }));
        EXPECT_EQ(kthread_stop(k), 3);
        // One that is never stopped is reaped at shutdown without a report.
        ASSERT_FALSE(IS_ERR(kthread_run(return_at_once, nullptr, "quick2")));
}

TEST_F(Sched, KthreadCreationFaultPoint)
{
        ASSERT_EQ(fault_arm("kthread", "zel_watchdog", 1, FAULT_ONCE), 0);
        struct task_struct *k = kthread_create(return_at_once, nullptr, "zel_watchdog");
        ASSERT_TRUE(IS_ERR(k));
        EXPECT_EQ(PTR_ERR(k), -ENOMEM);
        // The fault fires once, so a second creation under the same name succeeds. That thread is
        // never woken, hence -EINTR below.
        k = kthread_create(return_at_once, nullptr, "zel_watchdog");
        ASSERT_FALSE(IS_ERR(k));
        EXPECT_EQ(kthread_stop(k), -EINTR);
}

int sleep_forever(void *)
{
        while (!kthread_should_stop())
                msleep(1);
        return 0;
}

TEST_F(Sched, KthreadStillRunningAtShutdownIsABug)
{
        // The death check runs its statement in a child process, so neither the forgotten thread
        // nor the abort reaches the test's own machine. The pid varies, so the pattern accepts any
        // number.
        EXPECT_DEATH(
            {
                    kthread_run(sleep_forever, nullptr, "forgotten");
                    machine_shutdown();
            },
            "kernel thread forgotten \\(pid [0-9]+\\) still running at shutdown");
}

} // namespace
