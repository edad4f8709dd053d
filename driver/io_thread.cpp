// The I/O thread service and the registry of I/O thread process ids.
//
// The driver does no file I/O of its own accord: an agent thread enters with
// RunIOThread, takes the next slot of its session, and stays inside the call
// serving that slot's queue until the session stops or fails. Each thread
// brings its own backing file and its own staging buffer (kfc.h).
//
// A cycle waits for work (chunk copies are held back until more than half of
// the thread's share of zq_max_chunk_buffer is queued, or 5 seconds; any
// snapshot-device carrier ends the wait at once), checks the backing
// filesystem's free space when the copy backlog is large, detaches the queue
// onto the thread's private list, then serves chunk copies and carriers in two
// passes whose lengths keep waiting processes from starving behind copies.
// Entries a pass leaves stay at the front of the private list.
#include "driver/io_thread.h"

#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/fc.h"
#include "driver/kfc.h"
#include "driver/session.h"

#include "kernel/debug.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/rculist.h"
#include "kernel/sched.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"

// What one serving thread keeps in its own call.
struct io_service {
        struct cow_session *cs;           // one user reference held
        struct io_thread_info *ti;        // cs->thread_info
        struct io_thread *iot;            // the thread's own slot
        int index;                        // slot index
        struct user_buffer ub;            // the staging window
        struct file *file;                // backing file reference, or NULL
        struct list_head local_copy_list; // chunks taken off the queue, not yet done
};

// ---------------------------------------------------------------------------
// Registry of I/O thread process ids.

// The list is read on every locked-path request, by any number of writers at
// once: readers walk it under RCU and write nothing shared; the two writers,
// an I/O thread entering and leaving, take cow_thread_lock.
int add_cow_thread(void)
{
        struct cow_pid_tracker *t, *new_t;
        unsigned long flags;

        new_t = (struct cow_pid_tracker *)kmalloc(sizeof(*new_t), GFP_KERNEL);
        if (!new_t)
                return 1;
        new_t->pid = current->pid;

        spin_lock_irqsave(&cow_thread_lock, flags);
        list_for_each_entry(t, &cow_pids_list, list)
        {
                if (t->pid == new_t->pid) {
                        spin_unlock_irqrestore(&cow_thread_lock, flags);
                        kfree(new_t);
                        return 0;
                }
        }
        list_add_tail_rcu(&new_t->list, &cow_pids_list);
        spin_unlock_irqrestore(&cow_thread_lock, flags);
        return 0;
}

void remove_cow_thread(void)
{
        struct cow_pid_tracker *t, *found = NULL;
        unsigned long flags;
        int pid = current->pid;

        might_sleep();
        // add_cow_thread() lists a pid once.
        spin_lock_irqsave(&cow_thread_lock, flags);
        list_for_each_entry(t, &cow_pids_list, list)
        {
                if (t->pid == pid) {
                        list_del_rcu(&t->list);
                        found = t;
                        break;
                }
        }
        spin_unlock_irqrestore(&cow_thread_lock, flags);
        if (!found)
                return;
        // A reader may still stand on it.
        synchronize_rcu();
        kfree(found);
}

int is_cow_thread(void)
{
        struct cow_pid_tracker *t;
        int pid = current->pid;
        int found = 0;

        rcu_read_lock();
        list_for_each_entry_rcu(t, &cow_pids_list, list)
        {
                if (t->pid == pid) {
                        found = 1;
                        break;
                }
        }
        rcu_read_unlock();
        return found;
}

// ---------------------------------------------------------------------------
// One chunk.

void do_file_io(struct cow_session *cs, struct user_buffer *ub, struct if_chunk *ic,
                struct file *file)
{
        struct file_copy *fc, *next;

        list_for_each_entry_safe(fc, next, &ic->fc_list_head, fc_list)
        {
                list_del(&fc->fc_list);
                calc_fc_file_start(fc, cs->chunk_size);
                io_on_chunk(cs, ub, fc, file);
                put_file_copy(fc, cs);
        }
}

void do_ic_io(struct cow_session *cs, struct if_chunk *ic, struct user_buffer *ub,
              struct file *file)
{
        list_del_init(&ic->submit_list);
        down_heartbeat(&ic->virt_lock);
        do_file_io(cs, ub, ic, file);
        // From here on the snapshot paths find the data in the file.
        atomic_inc(&ic->processed);
        up(&ic->virt_lock);
        put_and_dec_if(cs, ic);
}

void cleanup_ic(struct if_chunk *ic, struct cow_session *cs)
{
        struct file_copy *fc, *next;

        list_for_each_entry_safe(fc, next, &ic->fc_list_head, fc_list)
        {
                list_del(&fc->fc_list);
                fc_endio(fc, -EIO);
                put_file_copy(fc, cs);
        }
}

void runIOCleanup(struct cow_session *cs)
{
        struct io_thread_info *ti = cs->thread_info;
        struct if_chunk *ic, *next;
        unsigned long flags;
        int i;

        for (i = 0; i < ZEL_IO_THREADS; i++) {
                struct io_thread *iot = ti->io_threads[i];
                LIST_HEAD(queue);

                if (!iot)
                        continue;
                spin_lock_irqsave(&ti->io_threads_lock, flags);
                list_splice_tail_init(&iot->io_list, &queue);
                spin_unlock_irqrestore(&ti->io_threads_lock, flags);

                list_for_each_entry_safe(ic, next, &queue, submit_list)
                {
                        list_del_init(&ic->submit_list);
                        down_heartbeat(&ic->virt_lock);
                        cleanup_ic(ic, cs);
                        up(&ic->virt_lock);
                        put_and_dec_if(cs, ic);
                }
        }
}

// ---------------------------------------------------------------------------
// Registration.

void adjust_thread_properites(int clone_id, int index)
{
        struct task_struct *tsk = current;
        struct sighand_struct *sighand = tsk->sighand;
        unsigned long flags;
        int i;

        tsk->flags |= PF_NOFREEZE | PF_LESS_THROTTLE;

        task_lock(tsk);
        snprintf(tsk->comm, sizeof(tsk->comm), "zel_io/%d/%d", clone_id, index);
        task_unlock(tsk);

        set_user_nice(tsk, 0);

        // The handler table is the agent process's: all its threads ignore
        // signals from now on, so none can pull a thread out of the service.
        spin_lock_irqsave(&sighand->siglock, flags);
        for (i = 0; i < _NSIG; i++)
                sighand->action[i].sa.sa_handler = SIG_IGN;
        spin_unlock_irqrestore(&sighand->siglock, flags);
        flush_signals(tsk);
}

// Finds session `session_id` under workLock and takes a user reference on it.
// NULL when there is none. May sleep.
static struct cow_session *get_io_session(int session_id)
{
        struct cow_session *cs;

        down_heartbeat(&workLock);
        cs = get_cow_session_by_id(session_id);
        if (cs)
                inc_users(cs);
        up(&workLock);
        return cs;
}

// Takes the next slot of `ti`: its index, or -1 when all are taken (the
// thread is then counted as turned away on io_thread_done). Never sleeps.
static int take_slot(struct io_thread_info *ti)
{
        unsigned long flags;
        int index;

        spin_lock_irqsave(&ti->io_threads_lock, flags);
        if (atomic_read(&ti->io_threads_started) >= ZEL_IO_THREADS) {
                spin_unlock_irqrestore(&ti->io_threads_lock, flags);
                complete(&ti->io_thread_done);
                return -1;
        }
        index = atomic_read(&ti->io_threads_started);
        atomic_inc(&ti->io_threads_started);
        atomic_inc(&ti->io_threads_live);
        atomic_inc(&ti->io_threads[index]->started);
        spin_unlock_irqrestore(&ti->io_threads_lock, flags);
        return index;
}

// ---------------------------------------------------------------------------
// The service cycle.

// Threads registered, at least 1: the N of the share rules. Never sleeps.
static unsigned long io_threads_now(struct io_thread_info *ti)
{
        int n = atomic_read(&ti->io_threads_started);

        return n > 0 ? (unsigned long)n : 1;
}

// The share of zq_max_chunk_buffer of each of `threads` threads. Pure.
static long io_share_of(unsigned long threads)
{
        return (long)(zq_max_chunk_buffer / (threads ? threads : 1));
}

static long max_long(long a, long b)
{
        return a > b ? a : b;
}

int io_copy_pass_done(long pending_io, long pending_anon_io, long c, unsigned long threads)
{
        long share = io_share_of(threads);

        if (pending_anon_io > 0 && c >= 1 && pending_io < share)
                return 1;
        if (pending_anon_io > ZEL_IO_ANON_BACKLOG && c >= max_long(1, share / 10))
                return 1;
        return 0;
}

int io_anon_pass_done(long pending_io, long d, unsigned long threads)
{
        long share = io_share_of(threads);

        if (pending_io > max_long(1, share / 2) && d >= ZEL_IO_ANON_PER_CYCLE_HALF)
                return 1;
        if (pending_io > max_long(1, share) && d >= ZEL_IO_ANON_PER_CYCLE_SHARE)
                return 1;
        return 0;
}

bool io_queue_ready(struct io_thread_info *ti, struct io_thread *iot)
{
        return atomic_read(&iot->pending_io) > io_share_of(io_threads_now(ti)) / 2 ||
               atomic_read(&iot->pending_anon_io) > 0;
}

// True when the thread should not wait: enough copies queued (any copy
// while writers wait for copy pages), any carrier, stop, failure or
// close_files. Never sleeps.
static bool io_work_ready(struct io_service *s)
{
        return io_queue_ready(s->ti, s->iot) ||
               (atomic_read(&cow_pages_waiters) && atomic_read(&s->iot->pending_io)) ||
               atomic_read(&s->ti->io_threads_stop) > 0 || is_error(s->cs) ||
               atomic_read(&s->cs->close_files);
}

// Sleeps up to ZEL_IO_WAIT_MSEC ms until there is work. May sleep.
static void io_wait_for_work(struct io_service *s)
{
        if (io_work_ready(s))
                return;
        wait_event_interruptible_timeout(s->iot->io_wait, io_work_ready(s),
                                         msecs_to_jiffies(ZEL_IO_WAIT_MSEC));
}

// Ends the session when the backing filesystem has fewer blocks available
// than the floor given at start. Only with a large copy backlog. May sleep.
static void io_check_quota(struct io_service *s)
{
        struct kstatfs st;

        if (atomic_read(&s->iot->pending_io) <= (long)zq_max_chunk_buffer || !s->file)
                return;
        if (vfs_statfs(&s->file->f_path, &st))
                return;
        if (st.f_bavail < s->cs->bfree) {
                printk(KERN_ERR "%s: ERROR: user specified quota reached, zel session zel%d "
                                "ending.\n",
                       ZEL_LOG_PREFIX, s->cs->clone_id);
                invalidate_session(s->cs, "USER QUOTA REACHED");
        }
}

// Moves the slot's whole queue, in order, behind the private list. Never
// sleeps.
static void io_take_queue(struct io_service *s)
{
        unsigned long flags;

        spin_lock_irqsave(&s->ti->io_threads_lock, flags);
        list_splice_tail_init(&s->iot->io_list, &s->local_copy_list);
        spin_unlock_irqrestore(&s->ti->io_threads_lock, flags);
}

// First pass: chunk copies, in list order, yielding to waiting carriers.
// May sleep.
static void io_copy_pass(struct io_service *s)
{
        struct if_chunk *ic, *next;
        long c = 0;

        list_for_each_entry_safe(ic, next, &s->local_copy_list, submit_list)
        {
                if (ic->anon == 1)
                        continue;
                if (io_copy_pass_done(atomic_read(&s->iot->pending_io),
                                      atomic_read(&s->iot->pending_anon_io), c,
                                      io_threads_now(s->ti)))
                        break;
                do_ic_io(s->cs, ic, &s->ub, s->file);
                atomic_dec(&s->iot->pending_io);
                c++;
        }
}

// Second pass: snapshot-device carriers, in list order, giving way to a
// growing copy backlog. May sleep.
static void io_anon_pass(struct io_service *s)
{
        struct if_chunk *ic, *next;
        long d = 0;

        list_for_each_entry_safe(ic, next, &s->local_copy_list, submit_list)
        {
                if (ic->anon == 0)
                        continue;
                if (io_anon_pass_done(atomic_read(&s->iot->pending_io), d, io_threads_now(s->ti)))
                        break;
                do_ic_io(s->cs, ic, &s->ub, s->file);
                atomic_dec(&s->iot->pending_anon_io);
                d++;
        }
}

// Marks the thread's slot as left unless work reached its queue since the
// exit test; from then on submit_ic_file_io ends the slot's work itself, as
// no thread will serve it. Takes io_threads_lock; never sleeps.
static bool io_leave_slot(struct io_service *s)
{
        unsigned long flags;
        bool left;

        spin_lock_irqsave(&s->ti->io_threads_lock, flags);
        left = list_empty(&s->iot->io_list);
        if (left)
                s->iot->left = 1;
        spin_unlock_irqrestore(&s->ti->io_threads_lock, flags);
        return left;
}

// The exit test. True when the thread may leave: stop requested or session
// failed, and nothing of the session pending; session_work_lock is then held.
// May sleep.
static bool io_may_exit(struct io_service *s)
{
        if (!atomic_read(&s->ti->io_threads_stop) && !is_error(s->cs))
                return false;
        down(&session_work_lock);
        if (!atomic_read(&s->iot->pending_io) && !atomic_read(&s->iot->pending_anon_io) &&
            !atomic_read(&s->cs->fc_count) && io_leave_slot(s))
                return true;
        up(&session_work_lock);
        yield();
        return false;
}

// Serves the thread's slot until the exit test lets it go; returns with
// session_work_lock held. May sleep.
static void io_serve(struct io_service *s)
{
        do {
                io_wait_for_work(s);
                io_check_quota(s);
                io_take_queue(s);
                io_copy_pass(s);
                io_anon_pass(s);
                yield();
        } while (!io_may_exit(s));
}

// Takes the backing file of `fd`; without one the session fails with "FILE
// ERROR" and the thread only drains. May sleep.
static void io_get_file(struct io_service *s, struct zq_thread_info *ti)
{
        s->file = fget((unsigned int)ti->file_fd);
        if (s->file)
                return;
        printk(KERN_ERR "%s: ERROR: COW Thread (%d) could not get file handel.\n", ZEL_LOG_PREFIX,
               ti->id);
        printk(KERN_ERR "%s: ERROR: Didsabling zel session (%d) due to file error.\n",
               ZEL_LOG_PREFIX, s->cs->clone_id);
        invalidate_session(s->cs, "FILE ERROR");
}

// A staging buffer must hold one request segment; anything smaller could not
// stage a page, and the copies would run past the agent's buffer.
static bool io_buffer_usable(struct zq_thread_info *ti)
{
        if (ti->buffer_size >= ZEL_IO_MIN_BUFFER)
                return true;
        printk(KERN_ERR "%s: ERROR: COW Thread (%d) buffer of %d bytes is smaller than %d bytes, "
                        "thread exiting.\n",
               ZEL_LOG_PREFIX, ti->id, ti->buffer_size, ZEL_IO_MIN_BUFFER);
        return false;
}

void runIOThread(struct zq_thread_info *ti)
{
        struct io_service s = {};

        might_sleep();
        if (!io_buffer_usable(ti))
                return;

        if (add_cow_thread()) {
                printk(KERN_ERR "%s: ERROR: could not add threaad!\n", ZEL_LOG_PREFIX);
                goto out_remove_thread;
        }

        s.cs = get_io_session(ti->session_id);
        if (!s.cs) {
                printk(KERN_ERR "%s: ERROR: started new thread without a session, thread "
                                "exiting.\n",
                       ZEL_LOG_PREFIX);
                goto out_remove_thread;
        }
        s.ti = s.cs->thread_info;

        s.index = take_slot(s.ti);
        if (s.index < 0)
                goto out_put_session;
        s.iot = s.ti->io_threads[s.index];

        s.ub.addr = (unsigned long)ti->user_addr;
        s.ub.size = ti->buffer_size;
        // Without it every page is a copy of its own: slower, not wrong.
        s.ub.bounce = (char *)vmalloc(ZEL_UB_BOUNCE);
        INIT_LIST_HEAD(&s.local_copy_list);

        io_get_file(&s, ti);
        adjust_thread_properites(s.cs->clone_id, s.index);

        complete(&s.ti->io_thread_done);
        printk(KERN_INFO "%s: INFO: zel_io: Thread(%d) with user space address %p + %d\n",
               ZEL_LOG_PREFIX, s.index, (void *)(unsigned long)ti->user_addr, ti->buffer_size);

        io_serve(&s);
        // A writer held back for copy pages must not wait for a thread that
        // is gone.
        atomic_dec(&s.ti->io_threads_live);
        wake_up_all(&cow_pages_wait);

        up(&session_work_lock);
        kernel_close_file(s.file);
        s.file = NULL;
        vfree(s.ub.bounce);
out_put_session:
        dec_users(s.cs);
out_remove_thread:
        remove_cow_thread();
}

int handel_RunIOThread(unsigned long arg)
{
        struct zq_thread_info ti;

        if (copy_from_user(&ti, (const void __user *)arg, sizeof(ti))) {
                printk(KERN_ERR "%s: ERROR: Could not get session ID from user space.\n",
                       ZEL_LOG_PREFIX);
                return 1;
        }
        runIOThread(&ti);
        return 0;
}
