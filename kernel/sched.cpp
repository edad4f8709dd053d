// Tasks, processes, signals, kernel threads and the scheduler's sleeps.
//
// A task parks on its own mutex and condition variable: schedule() waits
// there while the task's state is not TASK_RUNNING, and every waker sets the
// state to TASK_RUNNING under that mutex before notifying. The state is set by
// the sleeper before it tests its condition, so a wake-up that comes first is
// never lost: schedule() finds TASK_RUNNING and returns at once.
#include <unistd.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "kernel/sched_internal.h"

#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/init.h"
#include "kernel/printk.h"
#include "kernel/rcu_gp.h"
#include "kernel/sched.h"
#include "kernel/time.h"

struct kthread {
        int (*threadfn)(void *data);
        void *data;
        struct task_struct *task;
        std::atomic<bool> should_stop;
        std::atomic<bool> exited;
        int result;       // written by the thread before `exited`
        pthread_t thread; // joined by kthread_stop or shutdown
        bool joined;
        struct kthread *next; // machine's kthreads; guarded by kthreads_mu
};

namespace
{

std::atomic<pid_t> next_pid{1};

std::mutex tasks_mu;                // guards the task list and default_proc
struct zel_task_private tasks_head; // list head (only next/prev used)
struct zel_process *default_proc;

std::mutex kthreads_mu;
struct kthread *kthreads; // guarded by kthreads_mu

pthread_key_t task_key;
pthread_once_t task_key_once = PTHREAD_ONCE_INIT;

void task_thread_exit(void *arg);

void make_task_key(void)
{
        pthread_key_create(&task_key, task_thread_exit);
        tasks_head.next = tasks_head.prev = &tasks_head;
}

void list_add_task(struct zel_task_private *p)
{
        pthread_once(&task_key_once, make_task_key);
        std::lock_guard<std::mutex> g(tasks_mu);
        p->next = tasks_head.next;
        p->prev = &tasks_head;
        tasks_head.next->prev = p;
        tasks_head.next = p;
}

void list_del_task(struct zel_task_private *p)
{
        std::lock_guard<std::mutex> g(tasks_mu);
        p->prev->next = p->next;
        p->next->prev = p->prev;
        p->next = p->prev = nullptr;
}

void copy_comm(char *dst, const char *src)
{
        strncpy(dst, src, TASK_COMM_LEN - 1);
        dst[TASK_COMM_LEN - 1] = '\0';
}

struct zel_process *get_default_process(void)
{
        std::lock_guard<std::mutex> g(tasks_mu);
        if (!default_proc)
                default_proc = zel_process_create("init", 0);
        zel_process_get(default_proc);
        return default_proc;
}

// A new task of process `proc` (a reference is taken), not bound to a thread.
struct task_struct *task_create(const char *comm, struct zel_process *proc)
{
        struct task_struct *t = new task_struct();
        struct zel_task_private *p = new zel_task_private();

        p->refcount.store(1);
        p->gen = __atomic_load_n(&zel_machine_gen, __ATOMIC_SEQ_CST);
        p->task = t;
        t->priv = p;
        t->pid = next_pid.fetch_add(1);
        if (proc)
                zel_process_get(proc);
        else
                proc = get_default_process();
        pid_t none = 0;
        __atomic_compare_exchange_n(&proc->tgid, &none, t->pid, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
        t->tgid = __atomic_load_n(&proc->tgid, __ATOMIC_SEQ_CST);
        t->process = proc;
        t->sighand = proc->sighand;
        t->uid = proc->uid;
        t->static_prio = NICE_TO_PRIO(0);
        t->state = TASK_RUNNING;
        copy_comm(t->comm, comm);
        memcpy(p->synced_comm, t->comm, TASK_COMM_LEN);
        __spin_lock_init(&t->alloc_lock, "&p->alloc_lock");
        list_add_task(p);
        return t;
}

// Makes `t` the calling thread's task; the binding owns one reference.
void task_bind(struct task_struct *t)
{
        pthread_once(&task_key_once, make_task_key);
        {
                std::lock_guard<std::mutex> g(t->priv->park_mu);
                t->priv->thread = pthread_self();
                t->priv->thread_alive = true;
        }
        zel_tls_task = t;
        zel_tls_task_gen = t->priv->gen;
        pthread_setspecific(task_key, t);
}

void task_unbind(struct task_struct *t)
{
        lockdep_task_exit(t);
        {
                std::lock_guard<std::mutex> g(t->priv->park_mu);
                t->priv->thread_alive = false;
        }
        if (zel_tls_task == t) {
                zel_tls_task = nullptr;
                pthread_setspecific(task_key, nullptr);
        }
        put_task_struct(t);
}

void task_thread_exit(void *arg)
{
        struct task_struct *t = static_cast<struct task_struct *>(arg);
        if (zel_tls_task == t)
                zel_tls_task = nullptr;
        task_unbind(t);
}

struct task_struct *attach_slow(void)
{
        char name[TASK_COMM_LEN] = "";
        pthread_getname_np(pthread_self(), name, sizeof(name));
        return zel_task_attach(name, nullptr);
}

void rename_host_thread(struct task_struct *t, const char *name)
{
        if (t == zel_tls_task) {
                pthread_setname_np(pthread_self(), name);
                return;
        }
        std::lock_guard<std::mutex> g(t->priv->park_mu);
        if (t->priv->thread_alive)
                pthread_setname_np(t->priv->thread, name);
}

} // namespace

void sched_for_each_task(void (*fn)(struct task_struct *t, void *arg), void *arg)
{
        pthread_once(&task_key_once, make_task_key);
        unsigned long gen = __atomic_load_n(&zel_machine_gen, __ATOMIC_SEQ_CST);
        std::lock_guard<std::mutex> g(tasks_mu);
        for (struct zel_task_private *p = tasks_head.next; p != &tasks_head; p = p->next)
                if (p->gen == gen)
                        fn(p->task, arg);
}

// ---------------------------------------------------------------- tasks

__thread struct task_struct *zel_tls_task __attribute__((tls_model("initial-exec")));
__thread unsigned long zel_tls_task_gen __attribute__((tls_model("initial-exec")));
unsigned long zel_machine_gen = 1;

struct task_struct *zel_current_slow(void)
{
        struct task_struct *t = zel_tls_task;
        if (t && t->priv->gen == __atomic_load_n(&zel_machine_gen, __ATOMIC_RELAXED))
                return t;
        return attach_slow();
}

void get_task_struct(struct task_struct *t)
{
        t->priv->refcount.fetch_add(1);
}

void put_task_struct(struct task_struct *t)
{
        if (!t || t->priv->refcount.fetch_sub(1) != 1)
                return;
        list_del_task(t->priv);
        zel_process_put(t->process);
        delete t->priv;
        delete t;
}

struct task_struct *find_get_task_by_pid(pid_t pid)
{
        struct task_struct *found = nullptr;
        unsigned long gen = __atomic_load_n(&zel_machine_gen, __ATOMIC_SEQ_CST);
        pthread_once(&task_key_once, make_task_key);
        std::lock_guard<std::mutex> g(tasks_mu);
        for (struct zel_task_private *p = tasks_head.next; p != &tasks_head; p = p->next) {
                if (p->gen != gen || p->task->pid != pid)
                        continue;
                int r = p->refcount.load();
                while (r > 0 && !p->refcount.compare_exchange_weak(r, r + 1))
                        ;
                if (r > 0)
                        found = p->task;
                break;
        }
        return found;
}

struct task_struct *zel_task_attach(const char *comm, struct zel_process *p)
{
        struct task_struct *old = zel_tls_task;
        struct task_struct *t = task_create(comm, p);
        if (old)
                task_unbind(old);
        task_bind(t);
        if (comm && comm[0])
                pthread_setname_np(pthread_self(), t->comm);
        return t;
}

void zel_task_detach(void)
{
        if (zel_tls_task)
                task_unbind(zel_tls_task);
}

char *get_task_comm(char *buf, struct task_struct *t)
{
        task_lock(t);
        memcpy(buf, t->comm, TASK_COMM_LEN);
        task_unlock(t);
        return buf;
}

void set_task_comm(struct task_struct *t, const char *name)
{
        task_lock(t);
        copy_comm(t->comm, name);
        task_unlock(t);
}

void task_lock(struct task_struct *t)
{
        spin_lock(&t->alloc_lock);
}

void task_unlock(struct task_struct *t)
{
        char name[TASK_COMM_LEN];
        bool renamed = memcmp(t->priv->synced_comm, t->comm, TASK_COMM_LEN) != 0;
        if (renamed) {
                t->comm[TASK_COMM_LEN - 1] = '\0';
                memcpy(t->priv->synced_comm, t->comm, TASK_COMM_LEN);
                memcpy(name, t->comm, TASK_COMM_LEN);
        }
        spin_unlock(&t->alloc_lock);
        if (renamed)
                rename_host_thread(t, name);
}

void set_user_nice(struct task_struct *t, long nice)
{
        if (nice < MIN_NICE)
                nice = MIN_NICE;
        if (nice > MAX_NICE)
                nice = MAX_NICE;
        task_lock(t);
        __atomic_store_n(&t->static_prio, (int)NICE_TO_PRIO(nice), __ATOMIC_SEQ_CST);
        task_unlock(t);
}

int task_nice(const struct task_struct *t)
{
        return PRIO_TO_NICE(__atomic_load_n(&t->static_prio, __ATOMIC_SEQ_CST));
}

bool in_interrupt(void)
{
        return current->hardirq != 0;
}

bool in_irq(void)
{
        return current->hardirq != 0;
}

bool in_atomic(void)
{
        struct task_struct *t = current;
        return t->preempt_count > 0 || t->hardirq || zel_rcu_depth();
}

void sched_enter_irq_context(void)
{
        current->hardirq = 1;
}

// ---------------------------------------------------------------- processes

struct zel_process *zel_process_create(const char *name, uid_t uid)
{
        struct zel_process *p = new zel_process();
        p->sighand = new sighand_struct();
        atomic_set(&p->sighand->count, 1);
        __spin_lock_init(&p->sighand->siglock, "&sighand->siglock");
        for (int i = 0; i < _NSIG; i++)
                p->sighand->action[i].sa.sa_handler = SIG_DFL;
        copy_comm(p->name, name ? name : "");
        p->uid = uid;
        atomic_set(&p->refcount, 1);
        return p;
}

void zel_process_get(struct zel_process *p)
{
        atomic_inc(&p->refcount);
}

void zel_process_put(struct zel_process *p)
{
        if (!p || !atomic_dec_and_test(&p->refcount))
                return;
        delete p->sighand;
        delete p;
}

struct zel_process *zel_default_process(void)
{
        struct zel_process *p = get_default_process();
        zel_process_put(p); // the machine keeps its own reference
        return p;
}

// ---------------------------------------------------------------- signals

// Signals whose default action is to ignore them.
static bool sig_default_ignored(int sig)
{
        return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH;
}

int send_sig(int sig, struct task_struct *t, int priv)
{
        (void)priv;
        if (sig < 1 || sig > _NSIG)
                return -EINVAL;
        unsigned long flags;
        spin_lock_irqsave(&t->sighand->siglock, flags);
        __sighandler_t h = t->sighand->action[sig - 1].sa.sa_handler;
        bool ignored = h == SIG_IGN || (h == SIG_DFL && sig_default_ignored(sig));
        if (!ignored)
                __atomic_fetch_or(&t->sigpending, 1UL << (sig - 1), __ATOMIC_SEQ_CST);
        spin_unlock_irqrestore(&t->sighand->siglock, flags);
        if (!ignored)
                wake_up_state(t, TASK_INTERRUPTIBLE);
        return 0;
}

void flush_signals(struct task_struct *t)
{
        unsigned long flags;
        spin_lock_irqsave(&t->sighand->siglock, flags);
        __atomic_store_n(&t->sigpending, 0UL, __ATOMIC_SEQ_CST);
        spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

unsigned long task_pending_signals(struct task_struct *t)
{
        return __atomic_load_n(&t->sigpending, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------- sleeping

int wake_up_state(struct task_struct *p, unsigned int state)
{
        // Orders the waker's condition store before its read of the state.
        smp_mb();
        std::lock_guard<std::mutex> g(p->priv->park_mu);
        long s = __atomic_load_n(&p->state, __ATOMIC_SEQ_CST);
        if (!(s & state))
                return 0;
        __atomic_store_n(&p->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
        p->priv->park_cv.notify_all();
        return 1;
}

int wake_up_process(struct task_struct *p)
{
        return wake_up_state(p, TASK_NORMAL);
}

void sched_clock_changed(void)
{
        sched_for_each_task(
            [](struct task_struct *t, void *) {
                    std::lock_guard<std::mutex> g(t->priv->park_mu);
                    t->priv->park_cv.notify_all();
            },
            nullptr);
}

long schedule_timeout(long timeout)
{
        struct task_struct *t = current;
        struct zel_task_private *p = t->priv;
        bool timed = timeout != MAX_SCHEDULE_TIMEOUT;
        u64 deadline = 0;

        might_sleep();
        if (timeout < 0)
                timeout = 0;
        if (timed)
                deadline = zel_clock_ns() + (u64)timeout * NSEC_PER_MSEC;

        std::unique_lock<std::mutex> lk(p->park_mu);
        for (;;) {
                long s = __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
                if (s == TASK_RUNNING)
                        break;
                if ((s & TASK_INTERRUPTIBLE) && signal_pending(t))
                        break;
                if (!timed) {
                        p->park_cv.wait(lk);
                        continue;
                }
                if (zel_clock_ns() >= deadline)
                        break;
                auto host = std::chrono::steady_clock::time_point(
                    std::chrono::nanoseconds(zel_clock_host_deadline(deadline)));
                p->park_cv.wait_until(lk, host);
        }
        __atomic_store_n(&t->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
        lk.unlock();

        if (!timed)
                return MAX_SCHEDULE_TIMEOUT;
        u64 now = zel_clock_ns();
        if (now >= deadline)
                return 0;
        return (long)((deadline - now + NSEC_PER_MSEC - 1) / NSEC_PER_MSEC);
}

void schedule(void)
{
        schedule_timeout(MAX_SCHEDULE_TIMEOUT);
}

long schedule_timeout_interruptible(long timeout)
{
        __set_current_state(TASK_INTERRUPTIBLE);
        return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
        __set_current_state(TASK_UNINTERRUPTIBLE);
        return schedule_timeout(timeout);
}

int cond_resched(void)
{
        might_sleep();
        return 0;
}

void yield(void)
{
        sched_yield();
}

// ---------------------------------------------------------------- kthreads

static void *kthread_main(void *arg)
{
        struct kthread *k = static_cast<struct kthread *>(arg);
        struct task_struct *t = k->task;

        task_bind(t);
        pthread_setname_np(pthread_self(), t->comm);
        schedule(); // created TASK_UNINTERRUPTIBLE: wait for wake_up_process
        int ret = -EINTR;
        if (!k->should_stop.load())
                ret = k->threadfn(k->data);
        zel_check_atomic_exit("the end of its thread function");
        debug_check_no_locks_held();
        k->result = ret;
        k->exited.store(true);
        task_unbind(t);
        return nullptr;
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char *namefmt, ...)
{
        char name[64];
        va_list ap;

        (void)node;
        might_sleep();
        va_start(ap, namefmt);
        vsnprintf(name, sizeof(name), namefmt, ap);
        va_end(ap);
        if (should_fail("kthread", name))
                return (struct task_struct *)ERR_PTR(-ENOMEM);

        struct zel_process *proc = zel_process_create(name, 0);
        for (int i = 0; i < _NSIG; i++)
                proc->sighand->action[i].sa.sa_handler = SIG_IGN;
        struct task_struct *t = task_create(name, proc);
        zel_process_put(proc);
        t->flags |= PF_KTHREAD;
        t->state = TASK_UNINTERRUPTIBLE;

        struct kthread *k = new kthread();
        k->threadfn = threadfn;
        k->data = data;
        k->task = t;
        t->priv->kthread = k;
        get_task_struct(t); // the creator's, dropped by kthread_stop

        if (pthread_create(&k->thread, nullptr, kthread_main, k) != 0) {
                put_task_struct(t);
                put_task_struct(t);
                delete k;
                return (struct task_struct *)ERR_PTR(-ENOMEM);
        }
        std::lock_guard<std::mutex> g(kthreads_mu);
        k->next = kthreads;
        kthreads = k;
        return t;
}

bool kthread_should_stop(void)
{
        struct kthread *k = current->priv->kthread;
        return k && k->should_stop.load();
}

static void kthread_unlist(struct kthread *k)
{
        std::lock_guard<std::mutex> g(kthreads_mu);
        for (struct kthread **pp = &kthreads; *pp; pp = &(*pp)->next) {
                if (*pp == k) {
                        *pp = k->next;
                        break;
                }
        }
}

int kthread_stop(struct task_struct *t)
{
        struct kthread *k = t->priv->kthread;

        might_sleep();
        BUG_ON(!k);
        k->should_stop.store(true);
        wake_up_process(t);
        pthread_join(k->thread, nullptr);
        kthread_unlist(k);
        int ret = k->result;
        delete k;
        put_task_struct(t);
        return ret;
}

// ---------------------------------------------------------------- test threads

namespace
{

struct task_thread_start {
        struct task_struct *task;
        void (*run)(void *);
        void *arg;
};

void *task_thread_main(void *arg)
{
        struct task_thread_start *s = static_cast<struct task_thread_start *>(arg);
        task_bind(s->task);
        pthread_setname_np(pthread_self(), s->task->comm);
        s->run(s->arg);
        zel_check_atomic_exit("the end of its thread function");
        debug_check_no_locks_held();
        task_unbind(s->task);
        delete s;
        return nullptr;
}

} // namespace

void zel::task_thread::start(const char *comm, struct zel_process *proc, void (*run)(void *),
                             void *arg)
{
        struct zel_process *own = nullptr;
        if (!proc)
                proc = own = zel_process_create(comm, 0);
        task_ = task_create(comm, proc);
        zel_process_put(own);
        get_task_struct(task_); // the handle's
        auto *s = new task_thread_start{task_, run, arg};
        pthread_t th;
        if (pthread_create(&th, nullptr, task_thread_main, s) != 0)
                zel_bug(__FILE__, __LINE__, "task_thread: cannot create a host thread");
        {
                std::lock_guard<std::mutex> g(task_->priv->park_mu);
                task_->priv->thread = th;
        }
        thread_ = task_->priv;
}

void zel::task_thread::join()
{
        if (!thread_)
                return;
        pthread_t th;
        {
                std::lock_guard<std::mutex> g(thread_->park_mu);
                th = thread_->thread;
        }
        pthread_join(th, nullptr);
        thread_ = nullptr;
}

zel::task_thread::~task_thread()
{
        join();
        put_task_struct(task_);
}

// ---------------------------------------------------------------- machine

static void sched_boot(void)
{
        __atomic_fetch_add(&zel_machine_gen, 1, __ATOMIC_SEQ_CST);
        next_pid.store(1);
        zel_process_put(get_default_process()); // made now, kept by the machine
}

// True when every kernel thread of `list` has ended. Caller owns the list.
static bool all_exited(struct kthread *list)
{
        for (struct kthread *k = list; k; k = k->next)
                if (!k->exited.load())
                        return false;
        return true;
}

static void sched_shutdown(void)
{
        struct kthread *list;
        {
                std::lock_guard<std::mutex> g(kthreads_mu);
                list = kthreads;
                kthreads = nullptr;
        }
        // A thread whose function is returning on its own is not a leak: give
        // such threads a moment (host time) to finish before reporting.
        for (int tries = 0; tries < 2000 && !all_exited(list); tries++)
                usleep(1000);
        int running = 0;
        for (struct kthread *k = list; k; k = k->next) {
                if (k->exited.load())
                        continue;
                running++;
                printk(KERN_ERR "BUG: kernel thread %s (pid %d) still running at shutdown\n",
                       k->task->comm, k->task->pid);
                fprintf(stderr, "BUG: kernel thread %s (pid %d) still running at shutdown\n",
                        k->task->comm, k->task->pid);
        }
        if (running)
                zel_bug(__FILE__, __LINE__, "kernel threads still running at machine shutdown");
        while (list) {
                struct kthread *k = list;
                list = k->next;
                pthread_join(k->thread, nullptr);
                put_task_struct(k->task);
                delete k;
        }
        struct zel_process *p;
        {
                std::lock_guard<std::mutex> g(tasks_mu);
                p = default_proc;
                default_proc = nullptr;
        }
        zel_process_put(p);
        __atomic_fetch_add(&zel_machine_gen, 1, __ATOMIC_SEQ_CST);
}

ZEL_SUBSYS(sched, SUBSYS_ORDER_SCHED, sched_boot, sched_shutdown);
