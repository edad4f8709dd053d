// Tasks, processes, signals, kernel threads and the scheduler's sleep calls.
//
// Every host thread that enters the layer is a task (`current`), made lazily
// on first use with its host thread's name as comm and the machine's default
// process. A task's comm is kept in step with its host thread's name. Tasks
// belong to one machine: after a new boot a thread gets a fresh task.
//
// Sleeping follows the kernel's protocol: set the task's state
// (set_current_state), test the condition, then schedule(). A wake-up that
// comes between the two makes schedule() return at once, so none is lost.
// Sleeps park the host thread; they never spin.
#pragma once

#include <climits>
#include <signal.h>
typedef unsigned int uid_t;

#include "kernel/sync.h"
#include "kernel/types.h"

// The kernel's signal count: handlers 0..63 stand for signals 1..64.
#undef _NSIG
#define _NSIG 64

#define TASK_COMM_LEN 16

#define PF_EXITING       0x00000004
#define PF_NOFREEZE      0x00008000
#define PF_LESS_THROTTLE 0x00100000
#define PF_KTHREAD       0x00200000

#define MAX_NICE           19
#define MIN_NICE           -20
#define NICE_TO_PRIO(nice) ((nice) + 120)
#define PRIO_TO_NICE(prio) ((prio)-120)

#define NUMA_NO_NODE -1

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

struct bio_list;
struct zel_process;
struct zel_task_private;

// One signal's disposition; sa.sa_handler is SIG_DFL, SIG_IGN or a handler.
struct k_sigaction {
        struct sigaction sa;
};

// The signal-handler table shared by the tasks of one process.
struct sighand_struct {
        atomic_t count;                   // references: the process and its tasks
        struct k_sigaction action[_NSIG]; // guarded by siglock (the owner may write its own)
        spinlock_t siglock;               // guards action and the tasks' pending signals
};

struct task_struct {
        long state;                     // TASK_*; atomic access: set by the task, cleared by wakers
        pid_t pid;                      // fixed
        pid_t tgid;                     // the process's id; fixed
        uid_t uid;                      // the process's user (0 = root); fixed
        unsigned int flags;             // PF_*; changed by the task itself
        int static_prio;                // NICE_TO_PRIO(nice); guarded by task_lock
        char comm[TASK_COMM_LEN];       // guarded by task_lock; the task may read its own
        struct bio_list *bio_list;      // deferred bios of generic_make_request; the task's own
        struct sighand_struct *sighand; // the process's table; fixed
        struct zel_process *process;    // fixed
        unsigned long sigpending;       // bit (sig - 1) per pending signal; atomic, siglock
        spinlock_t alloc_lock;          // task_lock()
        int preempt_count;              // spinlocks held; the task's own
        int irqs_off;                   // interrupts marked off; the task's own
        int hardirq;                    // runs in completion context; fixed
        struct zel_task_private *priv;  // the layer's own: parking, held locks, thread
};

// An emulated user process: its name, user, pid and signal-handler table.
struct zel_process {
        char name[TASK_COMM_LEN]; // fixed
        uid_t uid;                // fixed
        pid_t tgid;               // pid of the first task; fixed
        atomic_t refcount;        // zel_process_get/zel_process_put
        struct sighand_struct *sighand;
};

// ------------------------------------------------------------------ current

// The calling thread's task and the machine generation it was made in, kept
// by the layer for the inline get_current(): a task of an older machine is
// replaced on its thread's next use.
extern __thread struct task_struct *zel_tls_task __attribute__((tls_model("initial-exec")));
extern __thread unsigned long zel_tls_task_gen __attribute__((tls_model("initial-exec")));
extern unsigned long zel_machine_gen; // read and raised with __atomic builtins
// Makes the calling thread's task (or replaces one of an older machine).
struct task_struct *zel_current_slow(void);

// The calling thread's task, made on first use: one thread-local load and a
// compare once made. Never sleeps; any context.
static inline struct task_struct *get_current(void)
{
        struct task_struct *t = zel_tls_task;

        if (likely(t && zel_tls_task_gen == __atomic_load_n(&zel_machine_gen, __ATOMIC_RELAXED)))
                return t;
        return zel_current_slow();
}

// `current` reads as the calling task anywhere a task pointer is expected.
// It is an object rather than a macro so that host headers with members of
// that name stay intact.
struct zel_current_task {
        struct task_struct *operator->() const
        {
                return get_current();
        }
        struct task_struct &operator*() const
        {
                return *get_current();
        }
        operator struct task_struct *() const
        {
                return get_current();
        }
};
inline constexpr struct zel_current_task current {
};

// Task references: a task found by another thread is pinned with these.
void get_task_struct(struct task_struct *t);
void put_task_struct(struct task_struct *t);

// The task of `pid` in the running machine with a reference, or NULL.
struct task_struct *find_get_task_by_pid(pid_t pid);

// Copies the comm out under task_lock; returns `buf`. Never sleeps.
char *get_task_comm(char *buf, struct task_struct *t);
// Sets the comm (15 characters kept) and the host thread's name. Never sleeps.
void set_task_comm(struct task_struct *t, const char *name);
// The task lock guards comm and the nice value. Never sleep. A comm written
// directly under the lock reaches the host thread's name at task_unlock.
void task_lock(struct task_struct *t);
void task_unlock(struct task_struct *t);

// Nice value, clamped to -20..19. Never sleep.
void set_user_nice(struct task_struct *t, long nice);
int task_nice(const struct task_struct *t);

// Interrupt (completion) context and atomic context of the caller.
bool in_interrupt(void);
bool in_irq(void);
bool in_atomic(void);

// ------------------------------------------------------------------ signals

// True when `t` has a signal pending. Never sleeps.
static inline int signal_pending(struct task_struct *t)
{
        return __atomic_load_n(&t->sigpending, __ATOMIC_SEQ_CST) != 0;
}
static inline int fatal_signal_pending(struct task_struct *t)
{
        return signal_pending(t) &&
               (__atomic_load_n(&t->sigpending, __ATOMIC_SEQ_CST) & (1UL << (SIGKILL - 1)));
}
// Makes `sig` (1..64) pending on `t` unless its process ignores it (SIG_IGN,
// or SIG_DFL for a signal whose default is to ignore), and wakes an
// interruptible sleep of `t`. Returns 0, or -EINVAL for a bad number.
// Never sleeps; any context.
int send_sig(int sig, struct task_struct *t, int priv);
// Discards every pending signal of `t`. Never sleeps.
void flush_signals(struct task_struct *t);
// The mask of pending signals (bit sig - 1). Never sleeps.
unsigned long task_pending_signals(struct task_struct *t);

// ---------------------------------------------------------------- processes

// A new process with its own handler table (all SIG_DFL) and one reference;
// NULL on allocation failure. Never sleeps.
struct zel_process *zel_process_create(const char *name, uid_t uid);
void zel_process_get(struct zel_process *p);
// Drops a reference; the last frees the process. Accepts NULL.
void zel_process_put(struct zel_process *p);
// The machine's process of threads that never chose one (uid 0).
struct zel_process *zel_default_process(void);
// Binds the calling host thread to a new task named `comm` of process `p`
// (NULL: the default process), replacing its task; returns the task. For
// programs and test threads that act as a given process. Never sleeps.
struct task_struct *zel_task_attach(const char *comm, struct zel_process *p);
// Ends the calling thread's task (the thread's exit does it otherwise).
void zel_task_detach(void);

// ------------------------------------------------------------------ sleeping

#define __set_current_state(s) __atomic_store_n(&get_current()->state, (long)(s), __ATOMIC_SEQ_CST)
#define set_current_state(s)   __set_current_state(s)
#define __set_task_state(t, s) __atomic_store_n(&(t)->state, (long)(s), __ATOMIC_SEQ_CST)
#define set_task_state(t, s)   __set_task_state(t, s)

// Sleeps until woken when the task's state is not TASK_RUNNING; returns at
// once when it is (a wake-up came first) or, in TASK_INTERRUPTIBLE, when a
// signal is pending. Returns with the state TASK_RUNNING. May sleep.
void schedule(void);
// As schedule(), also ending after `timeout` jiffies on the layer's clock
// (MAX_SCHEDULE_TIMEOUT: no limit). Returns the jiffies left, 0 when it ran
// out. May sleep.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
// Lets other threads run; a preemption point. cond_resched may sleep.
int cond_resched(void);
void yield(void);

// Wakes `p` if it sleeps in one of the `state` bits: 1 when it did, 0 when
// it was running already. Never sleeps; any context.
int wake_up_state(struct task_struct *p, unsigned int state);
int wake_up_process(struct task_struct *p);

// ------------------------------------------------------------ kernel threads

// Creates a stopped kernel thread that will run `threadfn(data)` once woken
// (wake_up_process). Name from `namefmt`, 15 characters kept. Returns the task
// or ERR_PTR(-ENOMEM) (fault point "kthread", name = the thread's name).
// May sleep.
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char *namefmt, ...)
    __attribute__((format(printf, 4, 5)));
#define kthread_create(threadfn, data, namefmt, ...)                                               \
        kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt __VA_OPT__(, ) __VA_ARGS__)
#define kthread_run(threadfn, data, namefmt, ...)                                                  \
        ({                                                                                         \
                struct task_struct *__k =                                                          \
                    kthread_create(threadfn, data, namefmt __VA_OPT__(, ) __VA_ARGS__);            \
                if (!IS_ERR(__k))                                                                  \
                        wake_up_process(__k);                                                      \
                __k;                                                                               \
        })
// True in a kernel thread that kthread_stop() was called on. Never sleeps.
bool kthread_should_stop(void);
// Asks `k` to stop, wakes it and waits until it ended; returns its function's
// result (-EINTR if it never ran). Call once per thread. May sleep.
int kthread_stop(struct task_struct *k);

// ------------------------------------------------------ layer-internal hooks

// Wakes every timed sleep to re-read the layer's clock after a scale change.
void sched_clock_changed(void);
// Marks the calling thread as completion context (the irq pool's threads).
void sched_enter_irq_context(void);

namespace zel
{

// A host thread bound to a new task for tests and tools: runs `fn` as a task
// named `comm` of process `proc` (NULL: a new process named `comm`, uid 0).
//   zel::task_thread t("kor-agent", [&] { ... });
//   t.join();
class task_thread
{
      public:
        template <class F> task_thread(const char *comm, F fn, struct zel_process *proc = nullptr)
        {
                F *box = new F(static_cast<F &&>(fn));
                start(
                    comm, proc,
                    +[](void *p) {
                            F *f = static_cast<F *>(p);
                            (*f)();
                            delete f;
                    },
                    box);
        }
        ~task_thread();
        task_thread(const task_thread &) = delete;
        task_thread &operator=(const task_thread &) = delete;

        // Waits for the thread; idempotent.
        void join();
        // The thread's task; valid while the handle lives (it keeps a reference).
        struct task_struct *task() const
        {
                return task_;
        }

      private:
        void start(const char *comm, struct zel_process *proc, void (*run)(void *), void *arg);

        struct task_struct *task_ = nullptr;
        struct zel_task_private *thread_ = nullptr;
};

} // namespace zel
