// Locks and waiting: spinlocks, semaphores, read-write semaphores, mutexes,
// wait queues and completions.
//
// Every lock carries a name for the lock-order checker (kernel/debug.h); the
// init macros pass the expression text ("&cs->chunk_lock"), the DEFINE_
// macros the variable name. Locks of one name form one class.
//
// Contexts. Spinlocks never sleep: they spin, then yield the host CPU. While
// a task holds one it is atomic (in_atomic()) and any sleeping call aborts
// with the debug checks on. The _irqsave/_irq forms also mark the task's
// interrupts off; a spinlock that completion context takes must be taken with
// them everywhere else. Semaphores, mutexes, rw semaphores and the waits sleep
// (the task parks, it does not spin) and must be called in process context
// with no spinlock held. up(), mutex_unlock(), the wake-ups and complete()
// never sleep and may be called from any context.
//
// Uncontended, every lock and unlock is a few atomic instructions and no
// system call.
#pragma once

#include "kernel/atomic.h"
#include "kernel/types.h"

struct task_struct;
struct lock_class;
struct zel_waiter;

// The lock-order checker's view of one lock.
struct lockdep_map {
        const char *name;               // class name; NULL: the lock is not checked
        struct lock_class *class_cache; // resolved on first use; atomic access
};

#define __LOCKDEP_MAP_INIT(lname)                                                                  \
        {                                                                                          \
                (lname), nullptr                                                                   \
        }

// ---------------------------------------------------------------- spinlocks

typedef struct spinlock {
        int slock; // 0 free, 1 held; atomic access
        struct lockdep_map dep_map;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(lname)                                                                \
        {                                                                                          \
                0, __LOCKDEP_MAP_INIT(#lname)                                                      \
        }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

// Initialises an unheld spinlock of class `name`. Never sleeps.
void __spin_lock_init(spinlock_t *lock, const char *name);
#define spin_lock_init(lock) __spin_lock_init((lock), #lock)

// Take and release; the task is atomic in between. Never sleep.
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
// Takes the lock if it is free: 1 when taken, 0 when not. Never sleeps.
int spin_trylock(spinlock_t *lock);
// As spin_lock/spin_unlock, marking the task's interrupts off in between.
void spin_lock_irq(spinlock_t *lock);
void spin_unlock_irq(spinlock_t *lock);
// As spin_lock_irq; returns the previous interrupt state for the restore.
unsigned long _spin_lock_irqsave(spinlock_t *lock);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
#define spin_lock_irqsave(lock, flags)                                                             \
        do {                                                                                       \
                (flags) = _spin_lock_irqsave(lock);                                                \
        } while (0)
int _spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags);
#define spin_trylock_irqsave(lock, flags) _spin_trylock_irqsave((lock), &(flags))
#define spin_lock_bh(lock)                spin_lock(lock)
#define spin_unlock_bh(lock)              spin_unlock(lock)
// True while someone holds the lock (a snapshot). Never sleeps.
int spin_is_locked(spinlock_t *lock);
#define assert_spin_locked(lock) BUG_ON(!spin_is_locked(lock))

// The calling task's interrupt state. The layer has no real interrupts: the
// state only feeds the context checks. Never sleep.
unsigned long _local_irq_save(void);
void local_irq_restore(unsigned long flags);
void local_irq_disable(void);
void local_irq_enable(void);
int irqs_disabled(void);
#define local_irq_save(flags)                                                                      \
        do {                                                                                       \
                (flags) = _local_irq_save();                                                       \
        } while (0)

// ------------------------------------------------------ reader-writer spinlocks

typedef struct {
        int lock; // readers holding it, or -1 for a writer; atomic access
        struct lockdep_map dep_map;
} rwlock_t;

#define __RW_LOCK_UNLOCKED(lname)                                                                  \
        {                                                                                          \
                0, __LOCKDEP_MAP_INIT(#lname)                                                      \
        }
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)
void __rwlock_init(rwlock_t *lock, const char *name);
#define rwlock_init(lock) __rwlock_init((lock), #lock)
// Spinning reader and writer sides; never sleep, the task is atomic while held.
void read_lock(rwlock_t *lock);
void read_unlock(rwlock_t *lock);
void write_lock(rwlock_t *lock);
void write_unlock(rwlock_t *lock);
unsigned long _read_lock_irqsave(rwlock_t *lock);
void read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
unsigned long _write_lock_irqsave(rwlock_t *lock);
void write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
#define read_lock_irqsave(lock, flags)                                                             \
        do {                                                                                       \
                (flags) = _read_lock_irqsave(lock);                                                \
        } while (0)
#define write_lock_irqsave(lock, flags)                                                            \
        do {                                                                                       \
                (flags) = _write_lock_irqsave(lock);                                               \
        } while (0)

// -------------------------------------------------------------- semaphores

// A counting semaphore. With count 1 it is a sleeping lock and the checker
// tracks its order; created with another count (0: "created held", released
// later by whichever task calls up) it is an event and is not order-checked.
// up() may come from any task.
struct semaphore {
        int wait_lock;                // internal spin word guarding the fields below
        unsigned int count;           // changed under wait_lock; atomic access
        struct zel_waiter *wait_head; // sleeping downers in arrival order; wait_lock
        struct zel_waiter *wait_tail; // guarded by wait_lock
        struct lockdep_map dep_map;
};

#define __SEMAPHORE_INITIALIZER(sname, n)                                                          \
        {                                                                                          \
                0, (n), nullptr, nullptr, __LOCKDEP_MAP_INIT((n) == 1 ? #sname : nullptr)          \
        }
#define DEFINE_SEMAPHORE(sname) struct semaphore sname = __SEMAPHORE_INITIALIZER(sname, 1)

// Initialises `sem` with `val` free units. Never sleeps.
void __sema_init(struct semaphore *sem, int val, const char *name);
#define sema_init(sem, val) __sema_init((sem), (val), #sem)

// Takes a unit, sleeping uninterruptibly until one is free (after a short
// spin). A unit given back goes to whoever takes it first: the woken waiter or
// a task that came meanwhile. May sleep.
void down(struct semaphore *sem);
// As down(); returns -EINTR, without the unit, when a signal is pending or
// arrives while waiting; 0 when taken. May sleep.
int down_interruptible(struct semaphore *sem);
// As down_interruptible, woken by fatal signals only (here: any signal).
int down_killable(struct semaphore *sem);
// Takes a unit if one is free: 0 when taken, 1 when not. Never sleeps.
int down_trylock(struct semaphore *sem);
// As down(), giving up after `timeout` jiffies with -ETIME. May sleep.
int down_timeout(struct semaphore *sem, long timeout);
// Gives a unit back and wakes the longest waiter, which then competes for it.
// Never sleeps; any context.
void up(struct semaphore *sem);

// ------------------------------------------------------ read-write semaphores

// Sleeping reader-writer lock; waiters are served in arrival order, so a
// waiting writer holds back later readers.
struct rw_semaphore {
        int wait_lock;                // internal spin word guarding the fields below
        long activity;                // readers holding it, -1 for a writer; wait_lock
        struct zel_waiter *wait_head; // guarded by wait_lock
        struct zel_waiter *wait_tail; // guarded by wait_lock
        struct lockdep_map dep_map;
};

#define __RWSEM_INITIALIZER(sname)                                                                 \
        {                                                                                          \
                0, 0, nullptr, nullptr, __LOCKDEP_MAP_INIT(#sname)                                 \
        }
#define DECLARE_RWSEM(sname) struct rw_semaphore sname = __RWSEM_INITIALIZER(sname)

void __init_rwsem(struct rw_semaphore *sem, const char *name);
#define init_rwsem(sem) __init_rwsem((sem), #sem)
// Shared and exclusive sides. The down_ calls may sleep; the up_ calls never.
void down_read(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
// 1 when taken, 0 when not (the kernel's rwsem convention). Never sleep.
int down_read_trylock(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
// Turns a held write side into a read side without letting a writer in.
void downgrade_write(struct rw_semaphore *sem);

// ----------------------------------------------------------------- mutexes

// A sleeping lock with an owner: only the task that locked it may unlock it.
struct mutex {
        int wait_lock;                // internal spin word guarding the fields below
        int locked;                   // guarded by wait_lock
        struct task_struct *owner;    // atomic access
        struct zel_waiter *wait_head; // guarded by wait_lock
        struct zel_waiter *wait_tail; // guarded by wait_lock
        struct lockdep_map dep_map;
};

#define __MUTEX_INITIALIZER(mname)                                                                 \
        {                                                                                          \
                0, 0, nullptr, nullptr, nullptr, __LOCKDEP_MAP_INIT(#mname)                        \
        }
#define DEFINE_MUTEX(mname) struct mutex mname = __MUTEX_INITIALIZER(mname)

void __mutex_init(struct mutex *lock, const char *name);
#define mutex_init(lock) __mutex_init((lock), #lock)
// Locks, sleeping until free. May sleep.
void mutex_lock(struct mutex *lock);
// As mutex_lock; -EINTR (not locked) on a pending signal. May sleep.
int mutex_lock_interruptible(struct mutex *lock);
int mutex_lock_killable(struct mutex *lock);
// 1 when locked, 0 when busy. Never sleeps.
int mutex_trylock(struct mutex *lock);
// Unlocks; the caller must be the owner. Never sleeps.
void mutex_unlock(struct mutex *lock);
// True while locked (a snapshot). Never sleeps.
int mutex_is_locked(struct mutex *lock);

// ------------------------------------------------------------- wait queues

#define TASK_RUNNING         0
#define TASK_INTERRUPTIBLE   1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_NORMAL          (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Link of a wait-queue entry; guarded by the head's lock.
struct wait_link {
        struct wait_link *next, *prev;
};

typedef struct __wait_queue wait_queue_t;
// Wake function of an entry: returns non-zero when it woke a task. Called
// with the head's lock held; must not sleep.
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned int mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01

struct __wait_queue {
        unsigned int flags; // WQ_FLAG_EXCLUSIVE; set by the waiter under the head's lock
        void *private_;     // the waiting task (the kernel's "private"; a C++ keyword)
        wait_queue_func_t func;
        struct wait_link task_list; // guarded by the head's lock
};

typedef struct __wait_queue_head {
        spinlock_t lock;            // guards task_list
        struct wait_link task_list; // waiters: non-exclusive first, exclusive at the tail
} wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(qname)                                                       \
        {                                                                                          \
                __SPIN_LOCK_UNLOCKED(qname),                                                       \
                {                                                                                  \
                        &(qname).task_list, &(qname).task_list                                     \
                }                                                                                  \
        }
#define DECLARE_WAIT_QUEUE_HEAD(qname)                                                             \
        wait_queue_head_t qname = __WAIT_QUEUE_HEAD_INITIALIZER(qname)

void __init_waitqueue_head(wait_queue_head_t *q, const char *name);
#define init_waitqueue_head(q) __init_waitqueue_head((q), #q)

// The standard wake functions: wake the entry's task if it sleeps in one of
// the `mode` states; autoremove also unlinks the entry when it woke it.
int default_wake_function(wait_queue_t *wait, unsigned int mode, int flags, void *key);
int autoremove_wake_function(wait_queue_t *wait, unsigned int mode, int flags, void *key);

#define __WAITQUEUE_INITIALIZER(wname, tsk)                                                        \
        {                                                                                          \
                0, (tsk), default_wake_function,                                                   \
                {                                                                                  \
                        &(wname).task_list, &(wname).task_list                                     \
                }                                                                                  \
        }
#define DECLARE_WAITQUEUE(wname, tsk) wait_queue_t wname = __WAITQUEUE_INITIALIZER(wname, tsk)
#define DEFINE_WAIT_FUNC(wname, function)                                                          \
        wait_queue_t wname = {                                                                     \
            0, (struct task_struct *)current, function, {&(wname).task_list, &(wname).task_list}}
#define DEFINE_WAIT(wname) DEFINE_WAIT_FUNC(wname, autoremove_wake_function)

// Prepares an entry for the calling task (init_wait) or for `p`.
void init_waitqueue_entry(wait_queue_t *wait, struct task_struct *p);
void init_wait(wait_queue_t *wait);

// Queue and unqueue an entry without changing the task's state. Never sleep.
void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
// True when some entry waits on `q` (a snapshot). Never sleeps.
int waitqueue_active(wait_queue_head_t *q);

// Queues the entry if it is not queued and sets the task's state, both under
// the head's lock, so a wake-up that comes before schedule() makes schedule()
// return at once. Test the condition after this call. Never sleep.
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
// Sets the task running and unqueues the entry. Never sleeps.
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);

// Wakes the non-exclusive waiters and up to `nr_exclusive` exclusive ones
// (0: all) sleeping in a `mode` state. Never sleeps; any context.
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
// As __wake_up, for a caller that holds q->lock.
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr);

#define wake_up(x)                     __wake_up(x, TASK_NORMAL, 1, NULL)
#define wake_up_nr(x, nr)              __wake_up(x, TASK_NORMAL, nr, NULL)
#define wake_up_all(x)                 __wake_up(x, TASK_NORMAL, 0, NULL)
#define wake_up_interruptible(x)       __wake_up(x, TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_interruptible_nr(x, n) __wake_up(x, TASK_INTERRUPTIBLE, n, NULL)
#define wake_up_interruptible_all(x)   __wake_up(x, TASK_INTERRUPTIBLE, 0, NULL)

#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#endif

// The wait_event family sleeps on `wq` until `condition` holds (tested again
// after every wake-up). The _interruptible forms give up with -ERESTARTSYS
// when a signal is pending; the _timeout forms after `timeout` jiffies with
// 0, and return the jiffies left (at least 1) when the condition came true.
// All may sleep.
#define __wait_event_loop(wq, condition, state, on_signal, sleep)                                  \
        do {                                                                                       \
                DEFINE_WAIT(__wait);                                                               \
                for (;;) {                                                                         \
                        prepare_to_wait(&(wq), &__wait, state);                                    \
                        if (condition)                                                             \
                                break;                                                             \
                        if ((state) == TASK_INTERRUPTIBLE && signal_pending(current)) {            \
                                on_signal;                                                         \
                                break;                                                             \
                        }                                                                          \
                        sleep;                                                                     \
                }                                                                                  \
                finish_wait(&(wq), &__wait);                                                       \
        } while (0)

#define wait_event(wq, condition)                                                                  \
        do {                                                                                       \
                might_sleep();                                                                     \
                if (condition)                                                                     \
                        break;                                                                     \
                __wait_event_loop(wq, condition, TASK_UNINTERRUPTIBLE, (void)0, schedule());       \
        } while (0)

#define wait_event_interruptible(wq, condition)                                                    \
        ({                                                                                         \
                int __ret = 0;                                                                     \
                might_sleep();                                                                     \
                if (!(condition))                                                                  \
                        __wait_event_loop(wq, condition, TASK_INTERRUPTIBLE, __ret = -ERESTARTSYS, \
                                          schedule());                                             \
                __ret;                                                                             \
        })

// True when the timed wait may end: the condition holds (then __ret is at
// least 1) or the time ran out.
#define __wait_cond_timeout(condition, ret)                                                        \
        ({                                                                                         \
                bool __cond = (condition);                                                         \
                if (__cond && !(ret))                                                              \
                        (ret) = 1;                                                                 \
                __cond || !(ret);                                                                  \
        })

#define wait_event_timeout(wq, condition, timeout)                                                 \
        ({                                                                                         \
                long __ret = (timeout);                                                            \
                might_sleep();                                                                     \
                if (!__wait_cond_timeout(condition, __ret))                                        \
                        __wait_event_loop(wq, __wait_cond_timeout(condition, __ret),               \
                                          TASK_UNINTERRUPTIBLE, (void)0,                           \
                                          __ret = schedule_timeout(__ret));                        \
                __ret;                                                                             \
        })

#define wait_event_interruptible_timeout(wq, condition, timeout)                                   \
        ({                                                                                         \
                long __ret = (timeout);                                                            \
                might_sleep();                                                                     \
                if (!__wait_cond_timeout(condition, __ret))                                        \
                        __wait_event_loop(wq, __wait_cond_timeout(condition, __ret),               \
                                          TASK_INTERRUPTIBLE, __ret = -ERESTARTSYS,                \
                                          __ret = schedule_timeout(__ret));                        \
                __ret;                                                                             \
        })

// ------------------------------------------------------------- completions

struct completion {
        unsigned int done; // guarded by wait.lock
        wait_queue_head_t wait;
};

#define COMPLETION_INITIALIZER(work)                                                               \
        {                                                                                          \
                0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)                                      \
        }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

void __init_completion(struct completion *x, const char *name);
#define init_completion(x) __init_completion((x), #x)
// Marks a used completion as not done again. Never sleeps; no waiter may wait.
void reinit_completion(struct completion *x);
#define INIT_COMPLETION(x) reinit_completion(&(x))

// Signals one waiter (complete) or every present and future one
// (complete_all). Never sleep; any context, completion context included.
void complete(struct completion *x);
void complete_all(struct completion *x);
// Waits for the completion uninterruptibly. May sleep.
void wait_for_completion(struct completion *x);
// Waits at most `timeout` jiffies: 0 when it ran out, else the jiffies left
// (at least 1). May sleep.
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
// -ERESTARTSYS when a signal is pending or arrives, 0 when completed. May sleep.
int wait_for_completion_interruptible(struct completion *x);
// -ERESTARTSYS on a signal, 0 when it ran out, else the jiffies left. May sleep.
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_killable(struct completion *x);
// Consumes a done count without waiting: true when there was one. Never sleeps.
bool try_wait_for_completion(struct completion *x);
// True when a wait would not sleep now. Never sleeps.
bool completion_done(struct completion *x);

// The wait_event macros use the scheduler's calls and current.
#include "kernel/debug.h"
#include "kernel/sched.h"
