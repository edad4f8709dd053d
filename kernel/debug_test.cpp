// The debug checks: sleeping in atomic context and the lock-order checker.
#include "kernel/core_test_util.h"

#include <atomic>
#include <string>
#include <vector>

#include "kernel/chrdev.h"
#include "kernel/debug.h"
#include "kernel/fs.h"
#include "kernel/irq.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "kernel/syscalls.h"
#include "kernel/time.h"

namespace
{

// Has no lock of its own, so a test reads it only once the task that could report has been joined,
// stopped or drained, or when the reporting task is the test itself.
std::vector<std::string> reports;

// Copies the text, so the pointer need only be valid during the call. Returning instead of
// aborting lets the reporting task go on, so a test can release its locks and look at the report
// afterwards.
void collect_report(const char *text)
{
        reports.push_back(text);
}

// A machine whose checker reports go to `reports` unless a test aborts.
class Debug : public zel_test::machine_test
{
      protected:
        void SetUp() override
        {
                zel_test::machine_test::SetUp();
                reports.clear();
        }
        // Takes the hook away before the base teardown, so a report raised while the machine goes
        // down aborts the run instead of landing unread in `reports`.
        void TearDown() override
        {
                zel_debug_set_report_hook(nullptr);
                zel_test::machine_test::TearDown();
        }
        // Called by the tests that inspect reports. The death tests leave it out: with the hook
        // set a report would return, and EXPECT_DEATH needs the process to die.
        void collect()
        {
                zel_debug_set_report_hook(collect_report);
        }
};

#ifdef ZEL_DEBUG_CHECKS

// ---------------------------------------------------------- sleeping in atomic

TEST_F(Debug, SleepingWithSpinlockHeldAborts)
{
        EXPECT_DEATH(
            {
                    zel::task_thread t("kor-agent", [] {
                            DEFINE_SPINLOCK(chunk_lock);
                            struct semaphore sem;
                            // One unit is free, so the down() below would not have to wait. The
                            // abort comes from the check at the top of the call, not from an
                            // actual sleep.
                            sema_init(&sem, 1);
                            spin_lock(&chunk_lock);
                            down(&sem);
                    });
            },
            "sleeping function called from invalid context(.|\n)*kor-agent(.|\n)*"
            "1 lock held by kor-agent/[0-9]+(.|\n)*chunk_lock");
}

TEST_F(Debug, SleepingWithInterruptsOffAborts)
{
        // No lock is held here, so interrupts being off must be enough by itself to make msleep()
        // abort.
        EXPECT_DEATH(
            {
                    local_irq_disable();
                    msleep(1);
            },
            "sleeping function called from invalid context");
}

void sleep_in_irq(void *)
{
        msleep(10);
}

TEST_F(Debug, SleepingInCompletionContextAborts)
{
        // The queueing task is in a context that may sleep; the completion is not. The pattern
        // therefore looks for zel-irq as the reporting task and for an in_interrupt() value of 1.
        EXPECT_DEATH(
            {
                    irq_queue(sleep_in_irq, nullptr);
                    irq_drain();
            },
            "sleeping function called from invalid context(.|\n)*zel-irq(.|\n)*"
            "in_interrupt\\(\\): 1");
}

struct irq_lock_case {
        struct mutex *m;
        struct completion *c;
};

void mutex_in_irq(void *arg)
{
        auto *x = static_cast<irq_lock_case *>(arg);
        mutex_lock(x->m);
}

TEST_F(Debug, MutexInCompletionContextAborts)
{
        // The body sits in a lambda because the comma in x{&m, nullptr} is inside braces, not
        // parentheses, and would split the arguments of the EXPECT_DEATH macro.
        auto body = [] {
                DEFINE_MUTEX(m);
                // Both x and m live on this stack frame and the completion gets a pointer to x, so
                // irq_drain() has to come before the frame ends.
                irq_lock_case x{&m, nullptr};
                irq_queue(mutex_in_irq, &x);
                irq_drain();
        };
        EXPECT_DEATH(body(), "sleeping function called from invalid context");
}

TEST_F(Debug, AllowedContextsDoNotReport)
{
        collect();
        struct semaphore sem;
        sema_init(&sem, 1);
        down(&sem);
        msleep(1);
        up(&sem);
        DEFINE_SPINLOCK(l);
        spin_lock(&l);
        up(&sem); // never sleeps: allowed under a spinlock
        spin_unlock(&l);
        // The extra up() under the spinlock raised the count from 1 to 2. This down() takes it to
        // 1 without waiting, and the last up() puts it back to 2.
        down(&sem);
        up(&sem);
        EXPECT_TRUE(reports.empty());
}

// ---------------------------------------------------------- lock order

TEST_F(Debug, AbbaInversionIsReportedWithBothOrders)
{
        collect();
        struct semaphore session_list_lock, workLock;
        sema_init(&session_list_lock, 1);
        sema_init(&workLock, 1);
        zel::task_thread first("kor-agent", [&] {
                down(&workLock);
                down(&session_list_lock);
                up(&session_list_lock);
                up(&workLock);
        });
        // Running the tasks one after the other means they can never really deadlock. The checker
        // has to find the inversion from the order it recorded for the first task, workLock before
        // session_list_lock.
        first.join();
        ASSERT_TRUE(reports.empty());
        zel::task_thread second("zel_watchdog", [&] {
                down(&session_list_lock);
                down(&workLock);
                up(&workLock);
                up(&session_list_lock);
        });
        second.join();
        // The single report is raised by the second task's down(&workLock), made while it holds
        // session_list_lock. The hook returns, so that task still takes and releases both locks
        // and can be joined.
        ASSERT_EQ(reports.size(), 1u);
        const std::string &r = reports[0];
        EXPECT_NE(r.find("possible circular locking dependency"), std::string::npos);
        EXPECT_NE(r.find("the new order: (&session_list_lock) -> (&workLock), by zel_watchdog"),
                  std::string::npos)
            << r;
        EXPECT_NE(r.find("the existing order: (&workLock) -> (&session_list_lock)"),
                  std::string::npos)
            << r;
        EXPECT_NE(r.find("first seen by kor-agent"), std::string::npos) << r;
}

// Records a -> b and then b -> c, which form no cycle. Taking a while holding c closes it through
// b, although a and c were never nested directly before. The report must print the whole path, not
// just the last pair.
TEST_F(Debug, InversionThroughAThirdLockIsReported)
{
        collect();
        DEFINE_SPINLOCK(a);
        DEFINE_SPINLOCK(b);
        DEFINE_SPINLOCK(c);
        spin_lock(&a);
        spin_lock(&b);
        spin_unlock(&b);
        spin_unlock(&a);
        spin_lock(&b);
        spin_lock(&c);
        spin_unlock(&c);
        spin_unlock(&b);
        ASSERT_TRUE(reports.empty());
        spin_lock(&c);
        spin_lock(&a);
        spin_unlock(&a);
        spin_unlock(&c);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("(a) -> (b) -> (c)"), std::string::npos) << reports[0];
}

TEST_F(Debug, AbbaInversionAbortsWithoutHook)
{
        auto body = [] {
                DEFINE_MUTEX(m1);
                DEFINE_MUTEX(m2);
                mutex_lock(&m1);
                mutex_lock(&m2);
                mutex_unlock(&m2);
                mutex_unlock(&m1);
                // One task is enough to show the inversion, as orders are kept per lock class and
                // not per task. The child dies inside the next mutex_lock(&m1), so the locks still
                // held here need no release.
                mutex_lock(&m2);
                mutex_lock(&m1);
        };
        EXPECT_DEATH(body(), "possible circular locking dependency(.|\n)*\\(m2\\) -> \\(m1\\)");
}

struct record {
        spinlock_t lock;
        struct semaphore real_lock;
};

// A nonzero `held` creates the semaphore with 0 units, which also keeps it out of the lock
// checker. Every record is set up by the same expressions here, so all their spinlocks share one
// class, whichever array element is passed.
void init_record(struct record *r, int held)
{
        spin_lock_init(&r->lock);
        sema_init(&r->real_lock, held ? 0 : 1);
}

TEST_F(Debug, CorrectCodeIsSilent)
{
        collect();
        struct semaphore work;
        sema_init(&work, 1);
        struct record recs[4];
        for (auto &r : recs)
                init_record(&r, 1); // created held
        {
                std::vector<std::unique_ptr<zel::task_thread>> threads;
                for (int i = 0; i < 4; i++)
                        threads.push_back(std::make_unique<zel::task_thread>("worker", [&, i] {
                                for (int round = 0; round < 50; round++) {
                                        // Holding `work` keeps the ring below from deadlocking for
                                        // real: worker 3 takes record 3 and then record 0, so four
                                        // workers at once could each hold one spinlock and spin on
                                        // the next.
                                        down(&work);
                                        // Same class, different instances, any order.
                                        spin_lock(&recs[i].lock);
                                        spin_lock(&recs[(i + 1) % 4].lock);
                                        spin_unlock(&recs[(i + 1) % 4].lock);
                                        spin_unlock(&recs[i].lock);
                                        up(&work);
                                }
                        }));
        }
        // The created-held record: another task waits on it holding the work
        // lock, its creator releases it and then takes the work lock itself.
        zel::task_thread waiter("kor-io", [&] {
                down(&work);
                down(&recs[0].real_lock);
                up(&recs[0].real_lock);
                up(&work);
        });
        // The workers are done by now and `work` is free, so the waiter can only be asleep on
        // real_lock, which has no unit yet. Waiting for that state makes sure the up() below wakes
        // a task that holds `work`.
        ASSERT_TRUE(zel_test::eventually(
            [&] { return zel_test::task_in_state(waiter.task(), TASK_UNINTERRUPTIBLE); }));
        up(&recs[0].real_lock);
        waiter.join();
        // This takes real_lock before `work`, the reverse of the waiter's order. It must stay
        // silent because a semaphore created with 0 units is not a checked lock; with one free
        // unit it would be reported as an inversion.
        down(&recs[0].real_lock);
        down(&work);
        up(&work);
        up(&recs[0].real_lock);
        // The streamed reports[0] is evaluated only when the check fails, that is when the vector
        // has an element, so an empty vector is never indexed.
        EXPECT_TRUE(reports.empty()) << reports[0];
}

// A lock semaphore downed by one task and upped by another leaves the
// first task holding nothing, so its later orders are its own.
TEST_F(Debug, UpByAnotherTaskReleasesTheHolder)
{
        collect();
        struct semaphore ev, work;
        sema_init(&ev, 1);
        sema_init(&work, 1);
        down(&ev);
        EXPECT_EQ(lockdep_depth(), 1);
        // The depth of this task falls from 1 to 0 although another task makes the call: the up()
        // has to remove the entry of the task that did the down().
        zel::task_thread other("releaser", [&] { up(&ev); });
        other.join();
        EXPECT_EQ(lockdep_depth(), 0);
        down(&work); // would record ev -> work if ev were still held
        up(&work);
        // Records work -> ev. Had the stale ev entry survived in the first task, ev -> work would
        // be on record too and this nesting would be reported as a cycle.
        zel::task_thread t("worker", [&] {
                down(&work);
                down(&ev);
                up(&ev);
                up(&work);
        });
        t.join();
        EXPECT_TRUE(reports.empty()) << reports[0];
}

TEST_F(Debug, TakingTheSameSpinlockTwiceIsReported)
{
        DEFINE_SPINLOCK(l);
        spin_lock(&l);
        // The report comes before the second acquisition would spin forever.
        EXPECT_DEATH(spin_lock(&l), "recursive locking detected(.|\n)*\\(l\\)");
        // The second spin_lock() ran in the child process of the death test, so the parent holds
        // the lock once and releases it once.
        spin_unlock(&l);
}

void take_lock_in_irq(void *arg)
{
        spinlock_t *l = static_cast<spinlock_t *>(arg);
        unsigned long flags;
        spin_lock_irqsave(l, flags);
        spin_unlock_irqrestore(l, flags);
}

TEST_F(Debug, IrqLockTakenWithInterruptsOnIsReported)
{
        collect();
        DEFINE_SPINLOCK(if_lock);
        // Marks the lock as taken in completion context. That alone is no error, nor is the
        // irqsave acquisition that follows, as the empty `reports` shows; it takes a later
        // acquisition with interrupts on to complete the bad pair.
        irq_queue(take_lock_in_irq, &if_lock);
        irq_drain();
        unsigned long flags;
        spin_lock_irqsave(&if_lock, flags); // right: interrupts off
        spin_unlock_irqrestore(&if_lock, flags);
        EXPECT_TRUE(reports.empty());
        spin_lock(&if_lock); // wrong: the interrupt could come in here
        spin_unlock(&if_lock);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("inconsistent lock state"), std::string::npos);
}

TEST_F(Debug, HeldLocksAreListedByName)
{
        DEFINE_SPINLOCK(cow_thread_lock);
        struct semaphore session_work_lock;
        sema_init(&session_work_lock, 1);
        // The semaphore has to come first: down() may sleep and would abort if the spinlock were
        // already held.
        down(&session_work_lock);
        spin_lock(&cow_thread_lock);
        EXPECT_TRUE(lock_is_held(&cow_thread_lock.dep_map));
        lockdep_assert_held(&cow_thread_lock);
        char buf[512];
        debug_format_held_locks(current, buf, sizeof(buf));
        std::string s = buf;
        EXPECT_NE(s.find("2 locks held by"), std::string::npos) << s;
        // sema_init() names the lock by its argument text, so the name carries the ampersand; a
        // DEFINE_ lock is listed by its bare variable name.
        EXPECT_NE(s.find("(&session_work_lock){semaphore}"), std::string::npos) << s;
        EXPECT_NE(s.find("(cow_thread_lock){spinlock}"), std::string::npos) << s;
        spin_unlock(&cow_thread_lock);
        up(&session_work_lock);
        EXPECT_EQ(lockdep_depth(), 0);
}

TEST_F(Debug, OrdersDoNotSurviveTheMachine)
{
        collect();
        DEFINE_MUTEX(x);
        DEFINE_MUTEX(y);
        mutex_lock(&x);
        mutex_lock(&y);
        mutex_unlock(&y);
        mutex_unlock(&x);
        // Both mutexes live on the test's stack and outlast the restart, so only the recorded
        // order x -> y can go away with the machine. If it were kept, taking x under y below would
        // be reported.
        ASSERT_EQ(machine_shutdown(), 0);
        ASSERT_EQ(machine_boot(), 0);
        mutex_lock(&y);
        mutex_lock(&x);
        mutex_unlock(&x);
        mutex_unlock(&y);
        EXPECT_TRUE(reports.empty());
}

TEST_F(Debug, KthreadEndingWithSpinlockHeldAborts)
{
        auto body = [] {
                // Static storage lets the lambda below use the lock without capturing it.
                static DEFINE_SPINLOCK(leaked);
                struct task_struct *k = kthread_run(
                    [](void *) {
                            spin_lock(&leaked);
                            return 0;
                    },
                    nullptr, "leaker");
                // Waits until the thread has really taken the lock, so the stop request cannot get
                // in before there is a held lock to find.
                while (!spin_is_locked(&leaked))
                        yield();
                kthread_stop(k);
        };
        EXPECT_DEATH(body(), "ending with locks still held(.|\n)*leaked");
}

// ---------------------------------------------------------- acquire hook

struct hook_seen {
        // Entry i belongs to the same hook call as entry i of held_then.
        std::vector<std::string> names;
        std::vector<bool> held_then; // whether the lock was held at the call
        spinlock_t *inner = nullptr; // taken by the hook itself
};

void record_acquire(const struct lockdep_map *map, void *data)
{
        auto *seen = static_cast<hook_seen *>(data);
        seen->names.push_back(map->name);
        seen->held_then.push_back(lock_is_held(map));
        // Takes a checked lock from within the hook. If the hook ran again for its own locks, this
        // would add "inner" to the names and call itself without end.
        if (seen->inner) {
                spin_lock(seen->inner);
                spin_unlock(seen->inner);
        }
}

// The hook sees each blocking acquisition in the acquiring task before the
// lock is taken; trylocks, unchecked locks and the hook's own locks pass it
// by, and once removed it sees nothing more.
TEST_F(Debug, AcquireHookRunsBeforeEachBlockingAcquisition)
{
        DEFINE_SPINLOCK(outer);
        DEFINE_SPINLOCK(inner);
        struct semaphore sem, event;
        sema_init(&sem, 1);
        sema_init(&event, 0); // created held: not a checked lock
        hook_seen seen;
        seen.inner = &inner;

        zel_lock_set_acquire_hook(record_acquire, &seen);
        spin_lock(&outer);
        spin_unlock(&outer);
        down(&sem);
        up(&sem);
        // The up() comes first to raise the count from 0 to 1, so the down() after it returns
        // without waiting.
        up(&event);
        down(&event);
        ASSERT_TRUE(spin_trylock(&outer));
        spin_unlock(&outer);
        // `seen` is on this stack frame. Removing the hook returns once no task runs the old one,
        // so nothing can write to `seen` after it is gone.
        zel_lock_set_acquire_hook(nullptr, nullptr);
        spin_lock(&outer);
        spin_unlock(&outer);

        // Two calls are expected: spin_lock(&outer) and down(&sem). The event, the trylock, the
        // hook's own `inner` and the acquisition after the removal add nothing, and both entries
        // say the lock was not yet held.
        EXPECT_EQ(seen.names, (std::vector<std::string>{"outer", "&sem"}));
        EXPECT_EQ(seen.held_then, (std::vector<bool>{false, false}));
}

// ---------------------------------------------------------- atomic mappings

// Every kind of sleep between kmap_atomic and kunmap_atomic aborts, and the
// report names the mapping that is still in place.
TEST_F(Debug, SleepingInsideKmapAtomicAborts)
{
        struct sleep_case {
                const char *what;
                void (*sleep)(void);
        };
        // None of these would need to wait here: the semaphore has a unit and the mutex is free.
        // Each must abort because it may sleep, whether or not it would this time.
        const sleep_case cases[] = {
            {"msleep", [] { msleep(1); }},
            {"down",
             [] {
                     struct semaphore sem;
                     sema_init(&sem, 1);
                     down(&sem);
             }},
            {"mutex_lock",
             [] {
                     DEFINE_MUTEX(m);
                     mutex_lock(&m);
             }},
            {"GFP_KERNEL allocation", [] { kfree(kmalloc(64, GFP_KERNEL)); }},
        };
        for (const sleep_case &c : cases) {
                SCOPED_TRACE(c.what);
                // The page is allocated before the mapping, since a GFP_KERNEL allocation may
                // sleep and would itself abort inside it. The child dies in c.sleep(), so nothing
                // is unmapped or freed.
                EXPECT_DEATH(
                    {
                            struct page *page = alloc_page(GFP_KERNEL);
                            kmap_atomic(page);
                            c.sleep();
                    },
                    "sleeping function called from invalid context(.|\n)*in_atomic\\(\\): "
                    "1(.|\n)*1 kmap_atomic\\(\\) not undone by kunmap_atomic\\(\\)");
        }
}

TEST_F(Debug, BalancedKmapAtomicIsSilent)
{
        collect();
        struct page *a = alloc_page(GFP_KERNEL);
        struct page *b = alloc_page(GFP_KERNEL);
        memset(page_address(a), 0x5a, PAGE_SIZE);

        char *va = (char *)kmap_atomic(a);
        char *vb = (char *)kmap_atomic(b);
        EXPECT_TRUE(in_atomic());
        vb[0] = va[0];
        // Mappings are undone in the reverse order of their making. The number in place goes from
        // 2 to 1 to 0, and the task stays atomic until the last one is gone.
        kunmap_atomic(vb);
        EXPECT_TRUE(in_atomic());
        kunmap_atomic(va);
        EXPECT_FALSE(in_atomic());

        // The destination comes first: this copies page a over page b. Only the first byte of b
        // was written before, so the full-page comparison tests the copy itself.
        copy_highpage(b, a);
        EXPECT_FALSE(in_atomic());
        EXPECT_EQ(memcmp(page_address(a), page_address(b), PAGE_SIZE), 0);
        msleep(1);
        EXPECT_TRUE(reports.empty());
        __free_page(a);
        __free_page(b);
}

TEST_F(Debug, KunmapAtomicWithoutKmapAtomicIsABug)
{
        struct page *page = alloc_page(GFP_KERNEL);
        // The address belongs to a real page, but no kmap_atomic() is in place, so there is
        // nothing to undo and the call must abort.
        EXPECT_DEATH(kunmap_atomic(page_address(page)), "kunmap_atomic without kmap_atomic");
        __free_page(page);
}

// Leaves one atomic mapping of the shared page in place, as a driver that
// forgot kunmap_atomic would.
struct page *leak_page;

void leak_kmap(void)
{
        // Drops the returned address, so no caller can undo the mapping. leak_page has to be set
        // before any of the leaking cases runs.
        kmap_atomic(leak_page);
}

long leaky_ioctl(struct file *, unsigned int, unsigned long)
{
        leak_kmap();
        return 0;
}

const struct file_operations leaky_fops = {
    .owner = NULL,
    .unlocked_ioctl = leaky_ioctl,
};

// A mapping left in place is reported where the task leaves the kernel or
// ends its unit of work, once; the task then goes on outside atomic context.
TEST_F(Debug, UnbalancedKmapAtomicIsReportedWhereTheTaskLeaves)
{
        struct leak_case {
                const char *what;
                const char *where;
                void (*run)(void);
        };
        const leak_case cases[] = {
            {"ioctl", "the return to user space",
             [] {
                     int fd = sys_open("/dev/leaky", O_RDWR);
                     // A failed ASSERT leaves only this lambda, not the test. The loop then finds
                     // no report and fails on the count.
                     ASSERT_GE(fd, 0);
                     EXPECT_EQ(sys_ioctl(fd, 1, 0), 0);
                     // The report must also have dropped the atomic context. If it had not,
                     // msleep() would raise a second report and break the count of one.
                     EXPECT_FALSE(in_atomic());
                     msleep(1);
                     sys_close(fd);
             }},
            {"kthread", "the end of its thread function",
             [] {
                     static std::atomic<bool> ran;
                     // The flag is static and keeps its value between runs, so without this reset
                     // a repeated run would skip the wait below.
                     ran = false;
                     struct task_struct *k = kthread_run(
                         [](void *) {
                                 leak_kmap();
                                 ran = true;
                                 return 0;
                         },
                         nullptr, "kmapper");
                     while (!ran)
                             yield();
                     kthread_stop(k);
             }},
            {"test thread", "the end of its thread function",
             [] { zel::task_thread t("kor-kmapper", [] { leak_kmap(); }); }},
            {"completion", "the end of a completion",
             [] {
                     irq_queue([](void *) { leak_kmap(); }, nullptr);
                     irq_drain();
             }},
        };

        ASSERT_EQ(register_chrdev(240, "leaky", &leaky_fops), 0);
        leak_page = alloc_page(GFP_KERNEL);
        collect();
        for (const leak_case &c : cases) {
                SCOPED_TRACE(c.what);
                reports.clear();
                // The count is read straight after this call, so each case must have its task
                // finished by the time it returns: through kthread_stop(), the end of the thread
                // object's life or irq_drain().
                c.run();
                ASSERT_EQ(reports.size(), 1u);
                EXPECT_NE(reports[0].find("BUG: kmap_atomic() without kunmap_atomic()"),
                          std::string::npos);
                EXPECT_NE(reports[0].find(c.where), std::string::npos) << reports[0];
                EXPECT_NE(reports[0].find("1 kmap_atomic() not undone"), std::string::npos);
        }
        __free_page(leak_page);
        unregister_chrdev(240, "leaky");
}

#endif // ZEL_DEBUG_CHECKS

// Stands outside the ZEL_DEBUG_CHECKS block, so these macros are tested in builds without the
// checks as well.
TEST_F(Debug, BugAndWarnOn)
{
        EXPECT_DEATH(BUG_ON(1 + 1 == 2), "kernel BUG at .*debug_test.cpp:[0-9]+: 1 \\+ 1 == 2");
        EXPECT_FALSE(WARN_ON(0));
        EXPECT_TRUE(WARN_ON(1));
        // The second character of KERN_WARNING is the level digit; subtracting '0' turns the
        // character '4' into the number 4.
        EXPECT_TRUE(log_contains("WARNING: at", KERN_WARNING[1] - '0'));
}

} // namespace
