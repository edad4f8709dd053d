// The lock watchdog thread.
//
// The thread sleeps on lock_wait and consumes the heartbeats the lock paths
// give. After a minute without one (silence), or on a listing request, it
// probes the driver's locks by repeated tries and logs each one it cannot get:
// the global semaphores and spinlocks, each session's spinlocks, and for every
// chunk number up to the session's hash mask the read nodes still recorded and
// the in-flight record's two semaphores. A probe never waits on the lock
// itself, so a stuck driver cannot stick the watchdog as well.
#include "driver/watchdog.h"

#include "driver/cow.h"
#include "driver/cow_write.h"
#include "driver/io_thread.h"
#include "driver/session.h"
#include "driver/zeldriver.h"

#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/time.h"

atomic_t lock_debug_reports;
atomic_t lock_debug_listings;

// ---------------------------------------------------------------------------
// Probes.

int lock_debug_lock(spinlock_t *lock, unsigned long *flags)
{
        for (int i = 0; i < LOCK_DEBUG_TRIES; i++) {
                if (spin_trylock_irqsave(lock, *flags))
                        return 0;
                msleep(LOCK_DEBUG_RETRY_MS);
        }
        return 1;
}

int lock_debug_sem_lock(struct semaphore *sem)
{
        for (int i = 0; i < LOCK_DEBUG_TRIES; i++) {
                if (down_trylock(sem) == 0)
                        return 0;
                msleep(LOCK_DEBUG_RETRY_MS);
        }
        return 1;
}

// 1 when `lock` could not be had; releases it at once when it could. May sleep.
static int lock_debug_spin_held(spinlock_t *lock)
{
        unsigned long flags;

        if (lock_debug_lock(lock, &flags))
                return 1;
        spin_unlock_irqrestore(lock, flags);
        return 0;
}

// 1 when `sem` could not be had; gives it back at once when it could. May sleep.
static int lock_debug_sem_held(struct semaphore *sem)
{
        if (lock_debug_sem_lock(sem))
                return 1;
        up(sem);
        return 0;
}

// ---------------------------------------------------------------------------
// The report.

// The global locks the request paths and the commands take. Caller holds no
// lock. May sleep.
static void lock_debug_globals(void)
{
        if (lock_debug_sem_held(&session_work_lock))
                printk(KERN_ERR "zel_watchdog[%d]: LOCKED(session_work_lock) \n",
                       ZEL_VERSION_BUILD);
        if (lock_debug_sem_held(&workLock))
                printk(KERN_ERR "zel_watchdog[%d]: LOCKED(workLock) \n", ZEL_VERSION_BUILD);
        if (lock_debug_spin_held(&record_list_lock))
                printk(KERN_ERR "zel_watchdog[%d] LOCKED(record_list_lock) \n", ZEL_VERSION_BUILD);
}

// Work queued on the session's I/O threads: slot 0 always, the other slots
// once a thread has taken them. The counters are read without a lock. Never
// sleeps.
static void lock_debug_threads(struct cow_session *cs)
{
        struct io_thread_info *ti = cs->thread_info;

        for (int i = 0; i < ZEL_IO_THREADS; i++) {
                struct io_thread *t = ti->io_threads[i];

                if (!t || (i > 0 && atomic_read(&t->started) <= 0))
                        continue;
                printk(KERN_ERR "%s: ERROR: zel_watchdog: io_thread[%d]->pendign_io: %d\n",
                       ZEL_LOG_PREFIX, i, atomic_read(&t->pending_io));
                printk(KERN_ERR "%s: ERROR: zel_watchdog: io_thread[%d]->pending_anon_io: %d\n",
                       ZEL_LOG_PREFIX, i, atomic_read(&t->pending_anon_io));
        }
}

// True when the write_list_lock of any read-node stripe of `cs` is held.
// May sleep (the probe).
static bool wl_stripe_held(struct cow_session *cs)
{
        for (int i = 0; i < ZEL_WL_STRIPES; i++) {
                if (lock_debug_spin_held(&cs->wl[i].write_list_lock))
                        return true;
        }
        return false;
}

// The session's leaf spinlocks. May sleep.
static void lock_debug_session_locks(struct cow_session *cs)
{
        if (lock_debug_spin_held(&cs->chunk_lock))
                printk(KERN_ERR "zel_watchdog[%d] LOCKED(cs->chunk_lock) id(%d)\n",
                       ZEL_VERSION_BUILD, cs->clone_id);
        if (wl_stripe_held(cs))
                printk(KERN_ERR "zel_watchdog[%d] LOCKED(cs->write_list_lock) id(%d)\n",
                       ZEL_VERSION_BUILD, cs->clone_id);
        if (lock_debug_spin_held(&cs->thread_info->io_threads_lock))
                printk(KERN_ERR
                       "zel_watchdog[%d] LOCKED(cs->thread_info->io_threads_lock) id(%d)\n",
                       ZEL_VERSION_BUILD, cs->clone_id);
}

// Reads and writes held on the nodes of one chunk, all stripes together, in
// each tree.
struct read_node_counts {
        bool in_locks, in_locked;
        unsigned long long locks_reads, locks_writes, locked_reads, locked_writes;
};

// Adds the nodes of chunk `c` in stripe `st` to `rc`, under the stripe's
// write_list_lock; false when that lock could not be had. May sleep.
static bool count_stripe_nodes(struct wl_stripe *st, sector_t c, struct read_node_counts *rc)
{
        unsigned long flags;
        struct rb_wl *rbwl;

        if (lock_debug_lock(&st->write_list_lock, &flags))
                return false;
        rbwl = rb_serach_wl(&st->write_locks, c);
        if (rbwl) {
                rc->in_locks = true;
                rc->locks_reads += rbwl->reads;
                rc->locks_writes += rbwl->writes;
        }
        rbwl = rb_serach_wl(&st->write_locked, c);
        if (rbwl) {
                rc->in_locked = true;
                rc->locked_reads += rbwl->reads;
                rc->locked_writes += rbwl->writes;
        }
        spin_unlock_irqrestore(&st->write_list_lock, flags);
        return true;
}

// The read nodes still recorded for chunk `c`, looked up under the
// write_list_lock of every stripe that holds any, and of the stripe numbered
// like the chunk (modulo the stripes), so that a stripe lock somebody holds
// shows for the chunks of its number even when the stripe holds no node. The
// readers of one chunk on several CPUs are reported as one node. May sleep
// (the probes).
static void lock_debug_read_nodes(struct cow_session *cs, sector_t c)
{
        struct wl_stripe *home = wl_stripe_of(cs, (unsigned int)c);
        struct read_node_counts rc = {};
        unsigned long long n = c, slot_reads = 0, slot_writes = 0;

        for (int i = 0; i < ZEL_WL_STRIPES; i++) {
                struct wl_stripe *st = &cs->wl[i];

                if (st != home && !atomic_read(&st->refs))
                        continue;
                if (!count_stripe_nodes(st, c, &rc)) {
                        printk(KERN_ERR "%s: ERROR: could not get write_list_lock for chunk: "
                                        "%llu on session: %d\n",
                               ZEL_LOG_PREFIX, n, cs->clone_id);
                        return;
                }
        }
        // Reads registered on read slots count as the chunk's node.
        count_slot_reads(cs, c, &slot_reads, &slot_writes);
        if (slot_reads) {
                rc.in_locks = true;
                rc.locks_reads += slot_reads;
                rc.locks_writes += slot_writes;
        }
        if (rc.in_locks)
                printk(KERN_ERR "%s: ERROR: found rbwl in locks on session %d for chunk %llu: "
                                "writes(%llu) reads(%llu)\n",
                       ZEL_LOG_PREFIX, cs->clone_id, n, rc.locks_writes, rc.locks_reads);
        if (rc.in_locked)
                printk(KERN_ERR "%s: ERROR: found rbwl in locked on session %d for chunk %llu: "
                                "writes(%llu) reads(%llu)\n",
                       ZEL_LOG_PREFIX, cs->clone_id, n, rc.locked_writes, rc.locked_reads);
}

// The two semaphores of the in-flight record `ic` of chunk `c`, held by a
// reference of the caller. May sleep.
static void lock_debug_if_chunk(struct cow_session *cs, struct if_chunk *ic, sector_t c)
{
        if (lock_debug_sem_held(&ic->real_lock))
                printk(KERN_ERR "zel_watchdog[%d]: LOCKED(ic->real_lock) id(%d), chunk(%llu)\n",
                       ZEL_VERSION_BUILD, cs->clone_id, (unsigned long long)c);
        if (lock_debug_sem_held(&ic->virt_lock))
                printk(KERN_ERR "zel_watchdog[%d]: LOCKED(ic->virt_lock) id(%d), chunk(%llu)\n",
                       ZEL_VERSION_BUILD, cs->clone_id, (unsigned long long)c);
}

// Every chunk number from 0 up to the chunk table's hash mask: its read nodes
// and, when one is in flight, its record's semaphores. One in-flight record
// is referenced at a time. May sleep.
static void lock_debug_chunks(struct cow_session *cs)
{
        sector_t last = cs->chunk_table.hash_mask;

        for (sector_t c = 0; c <= last; c++) {
                struct if_chunk *ic = get_and_inc_if(cs, c);

                lock_debug_read_nodes(cs, c);
                if (ic) {
                        lock_debug_if_chunk(cs, ic, c);
                        put_and_dec_if(cs, ic);
                }
                cond_resched();
        }
}

// The probes of one report, `full` for a listing: the session registry, the
// global locks, then each session. The sessions are collected under
// session_list_lock and kept by their references while they are probed.
// Caller holds no lock. May sleep.
static void lock_debug_probe(int full)
{
        struct session_node *node;
        LIST_HEAD(sessions);
        int count;

        if (lock_debug_sem_lock(&session_list_lock)) {
                printk(KERN_ERR "%s: ERROR: zel_watchdog: could not get session_list_lock!\n",
                       ZEL_LOG_PREFIX);
                return;
        }
        count = get_all_sessions(&sessions);
        up(&session_list_lock);
        if (count == 0)
                return;

        lock_debug_globals();
        list_for_each_entry(node, &sessions, list)
        {
                if (full)
                        lock_debug_threads(node->cs);
                lock_debug_session_locks(node->cs);
                lock_debug_chunks(node->cs);
        }
        put_cow_sessions(&sessions);
}

// One report: a full listing when one was requested (its header first, the
// request consumed before the probes, so one made meanwhile gets a listing
// of its own), a silence report otherwise. May sleep.
static void lock_debug_report(void)
{
        int full = atomic_read(&lock_print_count) > 0;

        if (full) {
                printk(KERN_ERR "%s: ERROR: -- listing zel debug info --\n", ZEL_LOG_PREFIX);
                printk(KERN_ERR "%s: ERROR: zel_watchdog: total_cow_pages: %d\n", ZEL_LOG_PREFIX,
                       atomic_read(&total_cow_pages));
                atomic_dec(&lock_print_count);
        }
        lock_debug_probe(full);
        if (full)
                atomic_inc(&lock_debug_listings);
        atomic_inc(&lock_debug_reports);
}

// ---------------------------------------------------------------------------
// The thread.

// True when the watchdog has something to do before its minute is up. Never
// sleeps.
static bool lock_debug_pending(void)
{
        return atomic_read(&lock_wait_count) != 0 || atomic_read(&lock_print_count) != 0 ||
               atomic_read(&global_shutdown) != 0 || kthread_should_stop();
}

// Waits for a heartbeat, a listing request or the shutdown, at most a
// minute: 1 when the minute ran out with none of them (silence), 0 otherwise.
// May sleep.
static int lock_debug_wait(void)
{
        long left = wait_event_interruptible_timeout(lock_wait, lock_debug_pending(),
                                                     msecs_to_jiffies(LOCK_DEBUG_SILENCE_MS));

        return left == 0;
}

// Rests off the wait queue for LOCK_DEBUG_REST_MS; a stop request ends the
// rest at once. Heartbeats given meanwhile only count. May sleep.
static void lock_debug_rest(void)
{
        if (!kthread_should_stop())
                schedule_timeout_interruptible(msecs_to_jiffies(LOCK_DEBUG_REST_MS));
}

int lock_debug_thread(void *data)
{
        (void)data;
        current->flags |= PF_NOFREEZE;
        set_user_nice(current, -20);
        printk(KERN_INFO "%s: INFO: zel_watchdog: started.\n", ZEL_LOG_PREFIX);
        complete(&lock_wait_done);

        for (;;) {
                int silence = lock_debug_wait();

                if (kthread_should_stop())
                        break;
                if (silence || atomic_read(&lock_print_count) > 0) {
                        lock_debug_report();
                } else {
                        // One heartbeat consumed. A wake-up that brought
                        // none (the shutdown) leaves the count at zero.
                        atomic_add_unless(&lock_wait_count, -1, 0);
                        if (!lock_debug_pending())
                                lock_debug_rest();
                }
                cond_resched();
        }

        printk(KERN_INFO "%s: INFO: zel_watchdog: stopped.\n", ZEL_LOG_PREFIX);
        return 0;
}

void lock_debug_start(void)
{
        struct task_struct *t;

        atomic_set(&lock_debug_reports, 0);
        atomic_set(&lock_debug_listings, 0);
        t = kthread_create_on_node(lock_debug_thread, NULL, NUMA_NO_NODE, "zel_watchdog");
        if (IS_ERR_OR_NULL(t)) {
                printk(KERN_ERR "%s: ERROR: zel watchdog failed to start!\n", ZEL_LOG_PREFIX);
                lock_debug_thread_task = NULL;
                return;
        }
        lock_debug_thread_task = t;
        wake_up_process(t);
        wait_for_completion(&lock_wait_done);
}
