// Spinlocks, semaphores, rw semaphores, mutexes, wait queues, completions.
//
// Every lock's own state sits behind a spin word (an atomic exchange when
// free). Sleeping locks keep a FIFO of waiters that live on the sleepers'
// stacks; the releaser of a mutex or rw semaphore hands the lock to the first
// waiter (sets `granted`) and wakes it, so a woken task never competes again.
// A semaphore's up() instead frees its unit and wakes the first waiter
// (`granted` then only means woken): a task already running may take the
// unit first, so a busy semaphore never sits idle while a sleeper wakes up;
// a downer also spins briefly before it sleeps. A waiter rechecks `granted`
// under the spin word, which also keeps its stack entry alive while the
// releaser touches it.
#include <sched.h>

#include "kernel/sched_internal.h"

#include "kernel/debug.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "kernel/time.h"

struct zel_waiter {
        struct zel_waiter *next;
        struct task_struct *task;
        int granted; // guarded by the lock's spin word
        int reader;  // rw semaphores: a read waiter
};

namespace
{

// ------------------------------------------------------------ spin words

void spin_word_lock_slow(int *w)
{
        for (unsigned spins = 0;; spins++) {
                while (__atomic_load_n(w, __ATOMIC_RELAXED)) {
                        if (++spins < 200)
                                __builtin_ia32_pause();
                        else
                                sched_yield();
                }
                if (!__atomic_exchange_n(w, 1, __ATOMIC_ACQUIRE))
                        return;
        }
}

inline void spin_word_lock(int *w)
{
        if (likely(!__atomic_exchange_n(w, 1, __ATOMIC_ACQUIRE)))
                return;
        spin_word_lock_slow(w);
}

inline bool spin_word_trylock(int *w)
{
        return !__atomic_load_n(w, __ATOMIC_RELAXED) &&
               !__atomic_exchange_n(w, 1, __ATOMIC_ACQUIRE);
}

inline void spin_word_unlock(int *w)
{
        __atomic_store_n(w, 0, __ATOMIC_RELEASE);
}

// ------------------------------------------------------------ waiter lists

void waiter_append(struct zel_waiter **head, struct zel_waiter **tail, struct zel_waiter *w)
{
        w->next = nullptr;
        if (*tail)
                (*tail)->next = w;
        else
                *head = w;
        *tail = w;
}

struct zel_waiter *waiter_pop(struct zel_waiter **head, struct zel_waiter **tail)
{
        struct zel_waiter *w = *head;
        if (w) {
                *head = w->next;
                if (!*head)
                        *tail = nullptr;
        }
        return w;
}

void waiter_remove(struct zel_waiter **head, struct zel_waiter **tail, struct zel_waiter *w)
{
        struct zel_waiter *prev = nullptr;
        for (struct zel_waiter *c = *head; c; prev = c, c = c->next) {
                if (c != w)
                        continue;
                if (prev)
                        prev->next = c->next;
                else
                        *head = c->next;
                if (*tail == c)
                        *tail = prev;
                return;
        }
}

// Sleeps in `state` on a lock whose spin word `w` the caller holds, until the
// waiter is granted (0), a signal comes (-EINTR, interruptible only) or the
// time runs out (-ETIME). Returns with the spin word held and, on failure,
// the waiter unlinked.
int wait_granted(int *w, struct zel_waiter *me, struct zel_waiter **head, struct zel_waiter **tail,
                 int state, long timeout)
{
        struct task_struct *t = me->task;
        for (;;) {
                if (me->granted)
                        return 0;
                if (state == TASK_INTERRUPTIBLE && signal_pending(t)) {
                        waiter_remove(head, tail, me);
                        return -EINTR;
                }
                if (timeout <= 0) {
                        waiter_remove(head, tail, me);
                        return -ETIME;
                }
                __set_task_state(t, state);
                spin_word_unlock(w);
                timeout = schedule_timeout(timeout);
                spin_word_lock(w);
        }
}

void grant(struct zel_waiter *w)
{
        w->granted = 1;
        wake_up_process(w->task);
}

// Tells the lock-order checker that a trylock of `map` (a lock of `kind`)
// succeeded: checked and recorded as held at once. Never sleeps.
inline void note_trylocked([[maybe_unused]] struct lockdep_map *map,
                           [[maybe_unused]] enum zel_lock_kind kind)
{
#ifdef ZEL_DEBUG_CHECKS
        lock_acquire(map, kind, true);
        lock_acquired(map, kind);
#endif
}

} // namespace

// ---------------------------------------------------------------- spinlocks

void __spin_lock_init(spinlock_t *lock, const char *name)
{
        lock->slock = 0;
        lock->dep_map = {name, nullptr};
}

static inline void spin_acquire(spinlock_t *lock, struct task_struct *t)
{
        t->preempt_count++;
#ifdef ZEL_DEBUG_CHECKS
        lock_acquire(&lock->dep_map, ZEL_LOCK_SPIN, false);
#endif
        spin_word_lock(&lock->slock);
#ifdef ZEL_DEBUG_CHECKS
        lock_acquired(&lock->dep_map, ZEL_LOCK_SPIN);
#endif
}

static inline void spin_release(spinlock_t *lock, struct task_struct *t)
{
#ifdef ZEL_DEBUG_CHECKS
        lock_release(&lock->dep_map);
        BUG_ON(!__atomic_load_n(&lock->slock, __ATOMIC_RELAXED));
        BUG_ON(t->preempt_count <= 0);
#endif
        spin_word_unlock(&lock->slock);
        t->preempt_count--;
}

void spin_lock(spinlock_t *lock)
{
        spin_acquire(lock, current);
}

void spin_unlock(spinlock_t *lock)
{
        spin_release(lock, current);
}

int spin_trylock(spinlock_t *lock)
{
        struct task_struct *t = current;
        t->preempt_count++;
        if (!spin_word_trylock(&lock->slock)) {
                t->preempt_count--;
                return 0;
        }
        note_trylocked(&lock->dep_map, ZEL_LOCK_SPIN);
        return 1;
}

void spin_lock_irq(spinlock_t *lock)
{
        struct task_struct *t = current;
        t->irqs_off = 1;
        spin_acquire(lock, t);
}

void spin_unlock_irq(spinlock_t *lock)
{
        struct task_struct *t = current;
        spin_release(lock, t);
        t->irqs_off = 0;
}

unsigned long _spin_lock_irqsave(spinlock_t *lock)
{
        struct task_struct *t = current;
        unsigned long flags = (unsigned long)t->irqs_off;
        t->irqs_off = 1;
        spin_acquire(lock, t);
        return flags;
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
        struct task_struct *t = current;
        spin_release(lock, t);
        t->irqs_off = (int)flags;
}

int _spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags)
{
        struct task_struct *t = current;
        *flags = (unsigned long)t->irqs_off;
        t->irqs_off = 1;
        if (spin_trylock(lock))
                return 1;
        t->irqs_off = (int)*flags;
        return 0;
}

int spin_is_locked(spinlock_t *lock)
{
        return __atomic_load_n(&lock->slock, __ATOMIC_RELAXED) != 0;
}

unsigned long _local_irq_save(void)
{
        struct task_struct *t = current;
        unsigned long flags = (unsigned long)t->irqs_off;
        t->irqs_off = 1;
        return flags;
}

void local_irq_restore(unsigned long flags)
{
        current->irqs_off = (int)flags;
}

void local_irq_disable(void)
{
        current->irqs_off = 1;
}

void local_irq_enable(void)
{
        current->irqs_off = 0;
}

int irqs_disabled(void)
{
        return current->irqs_off;
}

// ------------------------------------------------------ reader-writer spinlocks

void __rwlock_init(rwlock_t *lock, const char *name)
{
        lock->lock = 0;
        lock->dep_map = {name, nullptr};
}

// One attempt to take `lock` for reading: more readers while no writer holds
// it. Never sleeps.
static bool rwlock_try_read(rwlock_t *lock)
{
        int v = __atomic_load_n(&lock->lock, __ATOMIC_RELAXED);
        return v >= 0 && __atomic_compare_exchange_n(&lock->lock, &v, v + 1, true, __ATOMIC_ACQUIRE,
                                                     __ATOMIC_RELAXED);
}

// One attempt to take `lock` for writing: only when nobody holds it. Never
// sleeps.
static bool rwlock_try_write(rwlock_t *lock)
{
        int v = 0;
        return __atomic_compare_exchange_n(&lock->lock, &v, -1, true, __ATOMIC_ACQUIRE,
                                           __ATOMIC_RELAXED);
}

// Spins with preemption off until `try_take` takes `lock` (a lock of `kind`
// for the lock-order checker). Never sleeps.
static void rwlock_acquire(rwlock_t *lock, [[maybe_unused]] enum zel_lock_kind kind,
                           bool (*try_take)(rwlock_t *))
{
        struct task_struct *t = current;
        t->preempt_count++;
#ifdef ZEL_DEBUG_CHECKS
        lock_acquire(&lock->dep_map, kind, false);
#endif
        for (unsigned spins = 0;; spins++) {
                if (try_take(lock))
                        break;
                if (spins > 200)
                        sched_yield();
                else
                        __builtin_ia32_pause();
        }
#ifdef ZEL_DEBUG_CHECKS
        lock_acquired(&lock->dep_map, kind);
#endif
}

// Lets `lock` go, held for writing when `write`, and turns preemption back
// on. Never sleeps.
static void rwlock_release(rwlock_t *lock, bool write)
{
#ifdef ZEL_DEBUG_CHECKS
        lock_release(&lock->dep_map);
#endif
        if (write)
                __atomic_store_n(&lock->lock, 0, __ATOMIC_RELEASE);
        else
                __atomic_fetch_sub(&lock->lock, 1, __ATOMIC_RELEASE);
        current->preempt_count--;
}

void read_lock(rwlock_t *lock)
{
        rwlock_acquire(lock, ZEL_LOCK_RWLOCK_READ, rwlock_try_read);
}

void read_unlock(rwlock_t *lock)
{
        rwlock_release(lock, false);
}

void write_lock(rwlock_t *lock)
{
        rwlock_acquire(lock, ZEL_LOCK_RWLOCK_WRITE, rwlock_try_write);
}

void write_unlock(rwlock_t *lock)
{
        rwlock_release(lock, true);
}

unsigned long _read_lock_irqsave(rwlock_t *lock)
{
        unsigned long flags = _local_irq_save();
        read_lock(lock);
        return flags;
}

void read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
        read_unlock(lock);
        local_irq_restore(flags);
}

unsigned long _write_lock_irqsave(rwlock_t *lock)
{
        unsigned long flags = _local_irq_save();
        write_lock(lock);
        return flags;
}

void write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
        write_unlock(lock);
        local_irq_restore(flags);
}

// -------------------------------------------------------------- semaphores

void __sema_init(struct semaphore *sem, int val, const char *name)
{
        sem->wait_lock = 0;
        __atomic_store_n(&sem->count, (unsigned int)val, __ATOMIC_RELAXED);
        sem->wait_head = sem->wait_tail = nullptr;
        sem->dep_map = {val == 1 ? name : nullptr, nullptr};
}

// Pauses a downer spins, watching for a free unit, before it sleeps: the
// holders of the driver's semaphores give them back within a few
// microseconds, far sooner than a sleep and a wake-up take.
#define SEM_SPIN_PAUSES 256

// The free units; read without the spin word only as a hint.
static unsigned int sem_count(struct semaphore *sem)
{
        return __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
}

static void sem_set_count(struct semaphore *sem, unsigned int n)
{
        __atomic_store_n(&sem->count, n, __ATOMIC_RELAXED);
}

// Takes a free unit; the caller holds the spin word. True when taken.
static bool sem_take(struct semaphore *sem)
{
        unsigned int n = sem_count(sem);

        if (!n)
                return false;
        sem_set_count(sem, n - 1);
        return true;
}

// Spins while no unit is free, at most SEM_SPIN_PAUSES pauses; true when one
// showed up (it may be gone again by the time the caller looks). Never sleeps.
static bool sem_spin(struct semaphore *sem)
{
        for (int i = 0; i < SEM_SPIN_PAUSES; i++) {
                if (sem_count(sem))
                        return true;
                __builtin_ia32_pause();
        }
        return false;
}

// Sleeps for a unit with the spin word held. up() does not hand its unit to
// the sleeper: it frees the unit and wakes the longest waiter, which takes
// it unless a running task took it first; then the waiter goes back to the
// front of the queue. Returns 0 with the unit taken, or -EINTR / -ETIME
// without it; the spin word stays held.
static int sem_sleep(struct semaphore *sem, struct task_struct *t, int state, long timeout)
{
        struct zel_waiter me = {nullptr, t, 0, 0};
        unsigned long until = jiffies + (unsigned long)timeout;
        bool forever = timeout == MAX_SCHEDULE_TIMEOUT;

        waiter_append(&sem->wait_head, &sem->wait_tail, &me);
        for (;;) {
                int ret = wait_granted(&sem->wait_lock, &me, &sem->wait_head, &sem->wait_tail,
                                       state, timeout);
                if (ret)
                        return ret;
                if (sem_take(sem))
                        return 0;
                // Taken by a running task meanwhile: wait again, first in line.
                me.granted = 0;
                me.next = sem->wait_head;
                sem->wait_head = &me;
                if (!sem->wait_tail)
                        sem->wait_tail = &me;
                if (!forever)
                        timeout = time_after(until, jiffies) ? (long)(until - jiffies) : 0;
        }
}

static int down_common(struct semaphore *sem, int state, long timeout)
{
        struct task_struct *t = current;
        int ret = 0;

        might_sleep();
#ifdef ZEL_DEBUG_CHECKS
        lock_acquire(&sem->dep_map, ZEL_LOCK_SEMAPHORE, false);
#endif
        spin_word_lock(&sem->wait_lock);
        if (unlikely(!sem_take(sem))) {
                spin_word_unlock(&sem->wait_lock);
                sem_spin(sem);
                spin_word_lock(&sem->wait_lock);
                if (!sem_take(sem))
                        ret = sem_sleep(sem, t, state, timeout);
        }
        spin_word_unlock(&sem->wait_lock);
        __set_task_state(t, TASK_RUNNING);
#ifdef ZEL_DEBUG_CHECKS
        if (!ret)
                lock_acquired(&sem->dep_map, ZEL_LOCK_SEMAPHORE);
#endif
        return ret;
}

void down(struct semaphore *sem)
{
        down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(struct semaphore *sem)
{
        return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_killable(struct semaphore *sem)
{
        return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_timeout(struct semaphore *sem, long timeout)
{
        return down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}

int down_trylock(struct semaphore *sem)
{
        bool taken;
        spin_word_lock(&sem->wait_lock);
        taken = sem_take(sem);
        spin_word_unlock(&sem->wait_lock);
        if (taken)
                note_trylocked(&sem->dep_map, ZEL_LOCK_SEMAPHORE);
        return taken ? 0 : 1;
}

void up(struct semaphore *sem)
{
#ifdef ZEL_DEBUG_CHECKS
        lock_release(&sem->dep_map);
#endif
        spin_word_lock(&sem->wait_lock);
        sem_set_count(sem, sem_count(sem) + 1);
        struct zel_waiter *w = waiter_pop(&sem->wait_head, &sem->wait_tail);
        if (w)
                grant(w);
        spin_word_unlock(&sem->wait_lock);
}

// ------------------------------------------------------ read-write semaphores

void __init_rwsem(struct rw_semaphore *sem, const char *name)
{
        sem->wait_lock = 0;
        sem->activity = 0;
        sem->wait_head = sem->wait_tail = nullptr;
        sem->dep_map = {name, nullptr};
}

// Grants the waiters at the head: one writer, or every reader up to the
// first writer. Called with the spin word held and the semaphore free or
// held for reading (readers only then).
static void rwsem_grant(struct rw_semaphore *sem)
{
        struct zel_waiter *w = sem->wait_head;
        if (!w)
                return;
        if (!w->reader) {
                if (sem->activity)
                        return;
                sem->activity = -1;
                grant(waiter_pop(&sem->wait_head, &sem->wait_tail));
                return;
        }
        while (sem->wait_head && sem->wait_head->reader) {
                sem->activity++;
                grant(waiter_pop(&sem->wait_head, &sem->wait_tail));
        }
}

// Takes `sem` for reading (`reader`) or writing when that is possible at
// once: a reader while no writer holds or waits, a writer while nobody holds
// it. The caller holds the spin word. Returns whether it was taken.
static bool rwsem_take_now(struct rw_semaphore *sem, bool reader)
{
        bool free_now = reader ? sem->activity >= 0 && !sem->wait_head : sem->activity == 0;
        if (free_now)
                sem->activity = reader ? sem->activity + 1 : -1;
        return free_now;
}

// Takes `sem` for reading (`reader`) or writing, waiting in line when it
// cannot be taken at once. Sleeps.
static void rwsem_down(struct rw_semaphore *sem, bool reader)
{
        struct task_struct *t = current;
        [[maybe_unused]] enum zel_lock_kind kind =
            reader ? ZEL_LOCK_RWSEM_READ : ZEL_LOCK_RWSEM_WRITE;

        might_sleep();
#ifdef ZEL_DEBUG_CHECKS
        lock_acquire(&sem->dep_map, kind, false);
#endif
        spin_word_lock(&sem->wait_lock);
        if (!rwsem_take_now(sem, reader)) {
                struct zel_waiter me = {nullptr, t, 0, reader};
                waiter_append(&sem->wait_head, &sem->wait_tail, &me);
                wait_granted(&sem->wait_lock, &me, &sem->wait_head, &sem->wait_tail,
                             TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
        }
        spin_word_unlock(&sem->wait_lock);
        __set_task_state(t, TASK_RUNNING);
#ifdef ZEL_DEBUG_CHECKS
        lock_acquired(&sem->dep_map, kind);
#endif
}

void down_read(struct rw_semaphore *sem)
{
        rwsem_down(sem, true);
}

void down_write(struct rw_semaphore *sem)
{
        rwsem_down(sem, false);
}

void up_read(struct rw_semaphore *sem)
{
#ifdef ZEL_DEBUG_CHECKS
        lock_release(&sem->dep_map);
#endif
        spin_word_lock(&sem->wait_lock);
        BUG_ON(sem->activity <= 0);
        if (--sem->activity == 0)
                rwsem_grant(sem);
        spin_word_unlock(&sem->wait_lock);
}

void up_write(struct rw_semaphore *sem)
{
#ifdef ZEL_DEBUG_CHECKS
        lock_release(&sem->dep_map);
#endif
        spin_word_lock(&sem->wait_lock);
        BUG_ON(sem->activity != -1);
        sem->activity = 0;
        rwsem_grant(sem);
        spin_word_unlock(&sem->wait_lock);
}

// One attempt to take `sem` for reading (`reader`) or writing. Never sleeps.
// Returns whether it was taken.
static int rwsem_trylock(struct rw_semaphore *sem, bool reader)
{
        spin_word_lock(&sem->wait_lock);
        bool taken = rwsem_take_now(sem, reader);
        spin_word_unlock(&sem->wait_lock);
        if (taken)
                note_trylocked(&sem->dep_map, reader ? ZEL_LOCK_RWSEM_READ : ZEL_LOCK_RWSEM_WRITE);
        return taken;
}

int down_read_trylock(struct rw_semaphore *sem)
{
        return rwsem_trylock(sem, true);
}

int down_write_trylock(struct rw_semaphore *sem)
{
        return rwsem_trylock(sem, false);
}

void downgrade_write(struct rw_semaphore *sem)
{
#ifdef ZEL_DEBUG_CHECKS
        lock_release(&sem->dep_map);
        lock_acquired(&sem->dep_map, ZEL_LOCK_RWSEM_READ);
#endif
        spin_word_lock(&sem->wait_lock);
        BUG_ON(sem->activity != -1);
        sem->activity = 1;
        rwsem_grant(sem);
        spin_word_unlock(&sem->wait_lock);
}

// ----------------------------------------------------------------- mutexes

void __mutex_init(struct mutex *lock, const char *name)
{
        lock->wait_lock = 0;
        lock->locked = 0;
        lock->owner = nullptr;
        lock->wait_head = lock->wait_tail = nullptr;
        lock->dep_map = {name, nullptr};
}

// Marks `lock` held by `t`. The caller holds the spin word and found it free.
static void mutex_take(struct mutex *lock, struct task_struct *t)
{
        __atomic_store_n(&lock->locked, 1, __ATOMIC_RELAXED);
        __atomic_store_n(&lock->owner, t, __ATOMIC_RELAXED);
}

static int mutex_lock_common(struct mutex *lock, int state)
{
        struct task_struct *t = current;
        int ret = 0;

        might_sleep();
#ifdef ZEL_DEBUG_CHECKS
        lock_acquire(&lock->dep_map, ZEL_LOCK_MUTEX, false);
#endif
        spin_word_lock(&lock->wait_lock);
        if (likely(!lock->locked)) {
                mutex_take(lock, t);
        } else {
                struct zel_waiter me = {nullptr, t, 0, 0};
                waiter_append(&lock->wait_head, &lock->wait_tail, &me);
                ret = wait_granted(&lock->wait_lock, &me, &lock->wait_head, &lock->wait_tail, state,
                                   MAX_SCHEDULE_TIMEOUT);
        }
        spin_word_unlock(&lock->wait_lock);
        __set_task_state(t, TASK_RUNNING);
#ifdef ZEL_DEBUG_CHECKS
        if (!ret)
                lock_acquired(&lock->dep_map, ZEL_LOCK_MUTEX);
#endif
        return ret;
}

void mutex_lock(struct mutex *lock)
{
        mutex_lock_common(lock, TASK_UNINTERRUPTIBLE);
}

int mutex_lock_interruptible(struct mutex *lock)
{
        return mutex_lock_common(lock, TASK_INTERRUPTIBLE);
}

int mutex_lock_killable(struct mutex *lock)
{
        return mutex_lock_common(lock, TASK_INTERRUPTIBLE);
}

int mutex_trylock(struct mutex *lock)
{
        struct task_struct *t = current;
        spin_word_lock(&lock->wait_lock);
        bool taken = !lock->locked;
        if (taken)
                mutex_take(lock, t);
        spin_word_unlock(&lock->wait_lock);
        if (taken)
                note_trylocked(&lock->dep_map, ZEL_LOCK_MUTEX);
        return taken;
}

void mutex_unlock(struct mutex *lock)
{
#ifdef ZEL_DEBUG_CHECKS
        if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != current)
                WARN_ON(1 /* mutex_unlock by a task that does not own the mutex */);
        lock_release(&lock->dep_map);
#endif
        spin_word_lock(&lock->wait_lock);
        struct zel_waiter *w = waiter_pop(&lock->wait_head, &lock->wait_tail);
        if (w) {
                __atomic_store_n(&lock->owner, w->task, __ATOMIC_RELAXED);
                grant(w);
        } else {
                __atomic_store_n(&lock->owner, (struct task_struct *)nullptr, __ATOMIC_RELAXED);
                __atomic_store_n(&lock->locked, 0, __ATOMIC_RELAXED);
        }
        spin_word_unlock(&lock->wait_lock);
}

int mutex_is_locked(struct mutex *lock)
{
        return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED);
}

// ------------------------------------------------------------- wait queues

static inline void link_init(struct wait_link *l)
{
        l->next = l->prev = l;
}

static inline bool link_empty(const struct wait_link *l)
{
        return l->next == l;
}

static inline void link_add_between(struct wait_link *n, struct wait_link *prev,
                                    struct wait_link *next)
{
        next->prev = n;
        n->next = next;
        n->prev = prev;
        prev->next = n;
}

static inline void link_del_init(struct wait_link *l)
{
        l->prev->next = l->next;
        l->next->prev = l->prev;
        link_init(l);
}

void __init_waitqueue_head(wait_queue_head_t *q, const char *name)
{
        __spin_lock_init(&q->lock, name);
        link_init(&q->task_list);
}

void init_waitqueue_entry(wait_queue_t *wait, struct task_struct *p)
{
        wait->flags = 0;
        wait->private_ = p;
        wait->func = default_wake_function;
        link_init(&wait->task_list);
}

void init_wait(wait_queue_t *wait)
{
        init_waitqueue_entry(wait, current);
        wait->func = autoremove_wake_function;
}

int default_wake_function(wait_queue_t *wait, unsigned int mode, int flags, void *key)
{
        (void)flags;
        (void)key;
        return wake_up_state(static_cast<struct task_struct *>(wait->private_), mode);
}

int autoremove_wake_function(wait_queue_t *wait, unsigned int mode, int flags, void *key)
{
        int ret = default_wake_function(wait, mode, flags, key);
        if (ret)
                link_del_init(&wait->task_list);
        return ret;
}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
        unsigned long flags;
        // Under the lock: the entry may still be queued from an earlier wait,
        // and wakers read its flags under the same lock.
        spin_lock_irqsave(&q->lock, flags);
        wait->flags &= ~WQ_FLAG_EXCLUSIVE;
        link_add_between(&wait->task_list, &q->task_list, q->task_list.next);
        spin_unlock_irqrestore(&q->lock, flags);
}

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
        unsigned long flags;
        // Under the lock: the entry may still be queued from an earlier wait,
        // and wakers read its flags under the same lock.
        spin_lock_irqsave(&q->lock, flags);
        wait->flags |= WQ_FLAG_EXCLUSIVE;
        link_add_between(&wait->task_list, q->task_list.prev, &q->task_list);
        spin_unlock_irqrestore(&q->lock, flags);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
        unsigned long flags;
        spin_lock_irqsave(&q->lock, flags);
        if (!link_empty(&wait->task_list))
                link_del_init(&wait->task_list);
        spin_unlock_irqrestore(&q->lock, flags);
}

int waitqueue_active(wait_queue_head_t *q)
{
        unsigned long flags;
        spin_lock_irqsave(&q->lock, flags);
        int active = !link_empty(&q->task_list);
        spin_unlock_irqrestore(&q->lock, flags);
        return active;
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
        unsigned long flags;
        // Under the lock: the entry may still be queued from an earlier wait,
        // and wakers read its flags under the same lock.
        spin_lock_irqsave(&q->lock, flags);
        wait->flags &= ~WQ_FLAG_EXCLUSIVE;
        if (link_empty(&wait->task_list))
                link_add_between(&wait->task_list, &q->task_list, q->task_list.next);
        set_current_state(state);
        spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
        unsigned long flags;
        // Under the lock: the entry may still be queued from an earlier wait,
        // and wakers read its flags under the same lock.
        spin_lock_irqsave(&q->lock, flags);
        wait->flags |= WQ_FLAG_EXCLUSIVE;
        if (link_empty(&wait->task_list))
                link_add_between(&wait->task_list, q->task_list.prev, &q->task_list);
        set_current_state(state);
        spin_unlock_irqrestore(&q->lock, flags);
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
        unsigned long flags;
        __set_current_state(TASK_RUNNING);
        spin_lock_irqsave(&q->lock, flags);
        if (!link_empty(&wait->task_list))
                link_del_init(&wait->task_list);
        spin_unlock_irqrestore(&q->lock, flags);
}

static void wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
        struct wait_link *l = q->task_list.next;
        while (l != &q->task_list) {
                struct wait_link *next = l->next;
                wait_queue_t *curr = container_of(l, wait_queue_t, task_list);
                unsigned int wflags = curr->flags;
                if (curr->func(curr, mode, 0, key) && (wflags & WQ_FLAG_EXCLUSIVE) &&
                    !--nr_exclusive)
                        break;
                l = next;
        }
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
        unsigned long flags;
        spin_lock_irqsave(&q->lock, flags);
        wake_up_common(q, mode, nr_exclusive, key);
        spin_unlock_irqrestore(&q->lock, flags);
}

void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr)
{
        wake_up_common(q, mode, nr, nullptr);
}

// ------------------------------------------------------------- completions

void __init_completion(struct completion *x, const char *name)
{
        x->done = 0;
        __init_waitqueue_head(&x->wait, name);
}

void reinit_completion(struct completion *x)
{
        unsigned long flags;
        spin_lock_irqsave(&x->wait.lock, flags);
        x->done = 0;
        spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete(struct completion *x)
{
        unsigned long flags;
        spin_lock_irqsave(&x->wait.lock, flags);
        if (x->done != ~0U)
                x->done++;
        wake_up_common(&x->wait, TASK_NORMAL, 1, nullptr);
        spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion *x)
{
        unsigned long flags;
        spin_lock_irqsave(&x->wait.lock, flags);
        x->done += ~0U / 2;
        wake_up_common(&x->wait, TASK_NORMAL, 0, nullptr);
        spin_unlock_irqrestore(&x->wait.lock, flags);
}

// Waits for `x` in `state` for at most `timeout` jiffies. Returns the jiffies
// left (at least 1) when done, 0 when the time ran out, -ERESTARTSYS on a
// signal.
static long wait_for_common(struct completion *x, long timeout, int state)
{
        struct task_struct *t = current;
        unsigned long flags;

        might_sleep();
        spin_lock_irqsave(&x->wait.lock, flags);
        if (!x->done) {
                DECLARE_WAITQUEUE(wait, t);
                wait.flags |= WQ_FLAG_EXCLUSIVE;
                link_add_between(&wait.task_list, x->wait.task_list.prev, &x->wait.task_list);
                do {
                        if (state == TASK_INTERRUPTIBLE && signal_pending(t)) {
                                timeout = -ERESTARTSYS;
                                break;
                        }
                        __set_task_state(t, state);
                        spin_unlock_irqrestore(&x->wait.lock, flags);
                        timeout = schedule_timeout(timeout);
                        spin_lock_irqsave(&x->wait.lock, flags);
                } while (!x->done && timeout);
                link_del_init(&wait.task_list);
                __set_task_state(t, TASK_RUNNING);
                if (!x->done) {
                        spin_unlock_irqrestore(&x->wait.lock, flags);
                        return timeout;
                }
        }
        x->done--;
        spin_unlock_irqrestore(&x->wait.lock, flags);
        return timeout ? timeout : 1;
}

void wait_for_completion(struct completion *x)
{
        wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
        return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

int wait_for_completion_interruptible(struct completion *x)
{
        long r = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
        return r == -ERESTARTSYS ? (int)r : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
        return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(struct completion *x)
{
        return wait_for_completion_interruptible(x);
}

bool try_wait_for_completion(struct completion *x)
{
        unsigned long flags;
        bool ret = true;
        spin_lock_irqsave(&x->wait.lock, flags);
        if (!x->done)
                ret = false;
        else
                x->done--;
        spin_unlock_irqrestore(&x->wait.lock, flags);
        return ret;
}

bool completion_done(struct completion *x)
{
        unsigned long flags;
        spin_lock_irqsave(&x->wait.lock, flags);
        bool ret = x->done != 0;
        spin_unlock_irqrestore(&x->wait.lock, flags);
        return ret;
}
