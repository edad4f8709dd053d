// Session control commands.
//
// Start and stop take workLock interruptibly, the other commands plainly; each
// plain acquisition of workLock and every acquisition of session_list_lock is
// followed by the watchdog's heartbeat. A session is taken out of the registry
// only under session_list_lock, inside workLock, so the request paths and the
// watchdog, which collect sessions under session_list_lock, never see one half
// removed.
#include "driver/control_session.h"

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/io_thread.h"
#include "driver/session.h"
#include "driver/session_start.h"

#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/rculist.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"

// Returns a kernel copy of the agent's request, which the caller must release with kfree, or NULL
// after logging the reason. The handlers work on this copy and write it back as a whole, so fields
// they don't set return as the agent sent them.
struct snap_shot_request *get_snapshot_request(unsigned long arg)
{
        struct snap_shot_request *ssr;

        ssr = (struct snap_shot_request *)kmalloc(sizeof(*ssr), GFP_KERNEL);
        if (!ssr) {
                printk(KERN_ERR "%s: ERROR: Could not allocate kernel snapshot request.\n",
                       ZEL_LOG_PREFIX);
                return NULL;
        }
        // kmalloc does not clear memory, so the record is zeroed before it is filled.
        memset(ssr, 0, sizeof(*ssr));
        // copy_from_user returns the number of bytes it could not copy, so any non-zero value
        // means an incomplete request.
        if (copy_from_user(ssr, (const void __user *)arg, sizeof(*ssr))) {
                printk(KERN_ERR "%s: ERROR: Could not copy snapshot request from user space.\n",
                       ZEL_LOG_PREFIX);
                kfree(ssr);
                return NULL;
        }
        return ssr;
}

// ---------------------------------------------------------------------------
// Start.

// True when a running session's backing file is the one `ssr` names. Caller
// holds workLock, under which the registry and the paths only change.
static bool backing_file_in_use(struct snap_shot_request *ssr)
{
        struct cow_session *cs;

        // Walks without session_list_lock: the registry changes only under workLock, which the
        // caller holds.
        list_for_each_entry(cs, &session_list_head, list)
        {
                // The comparison stops at ZEL_PATH_LEN, so a path that fills its field without a
                // NUL is not read past its end.
                if (!strncmp(ssr->backing_file, cs->other_info->backing_file, ZEL_PATH_LEN))
                        return true;
        }
        return false;
}

// Fills the reply of a successful start. Caller holds workLock.
static void fill_start_reply(struct snap_shot_request *ssr, struct cow_session *cs)
{
        ssr->id = cs->clone_id;
        ssr->time = cs->snap_info->snap_time;
        ssr->sec_froze = cs->snap_info->sec_froze;
        ssr->nsec_froze = cs->snap_info->nsec_froze;
        ssr->sec_get_freez = cs->snap_info->sec_get_freez;
        ssr->nsec_get_freez = cs->snap_info->nsec_get_freez;
        // The bit is added only to the reply. The session keeps the mode it was started with, and
        // that is what the listings report.
        ssr->mode |= ZEL_MODE_STARTED;
}

// Checks, creates and starts a session in one hold of workLock. It returns NULL on any failure. On
// success the lock is already released, so the caller must not follow the pointer before finding
// it in the registry again under workLock.
struct cow_session *ioctl_start_zel_session(struct snap_shot_request *ssr)
{
        struct cow_session *cs;

        // A signal ends the wait without the lock, so this path returns directly; going through
        // fail would release a semaphore that was never taken.
        if (down_interruptible(&workLock))
                return NULL;

        // Refuses once ZEL_MAX_SESSIONS sessions exist. The count cannot change between this check
        // and the new session's registration, because both happen under workLock.
        if (session_count > ZEL_MAX_SESSIONS - 1) {
                printk(KERN_ERR "%s: ERROR: Reached max simultaneous snapshots. Can not create "
                                "new snapshots!\n",
                       ZEL_LOG_PREFIX);
                goto fail;
        }
        // The driver's own snapshot devices carry this major, so a snapshot of a snapshot is
        // refused.
        if (ssr->major == ZEL_CLONE_MAJOR) {
                printk(KERN_ERR "%s: ERROR: Can not take snapshot of Zel Device!\n",
                       ZEL_LOG_PREFIX);
                goto fail;
        }
        if (atomic_read(&shutdown_requested) == 1) {
                printk(KERN_ERR "%s: ERROR: Driver is currently not accepting new Zel sessions "
                                "request.\n",
                       ZEL_LOG_PREFIX);
                goto fail;
        }
        // Checked in the same hold of workLock that creates the session, so two concurrent starts
        // naming one file cannot both pass.
        if (backing_file_in_use(ssr)) {
                // The handler copies the request back after a failed start too, so this id tells
                // the agent why it failed.
                ssr->id = ZEL_ID_FILE_IN_USE;
                printk(KERN_ERR "%s: ERROR: Backing file `%.*s' is already in use by another "
                                "active session.\n",
                       ZEL_LOG_PREFIX, (int)strnlen(ssr->backing_file, ZEL_PATH_LEN),
                       ssr->backing_file);
                goto fail;
        }

        cs = new_cow_session(ssr);
        if (!cs) {
                printk(KERN_ERR "%s: ERROR: could not create new session for device:(%d,%d).\n",
                       ZEL_LOG_PREFIX, ssr->major, ssr->minor);
                goto fail;
        }
        // A kernel device number has the minor in its low 20 bits and the major above them. For
        // 8:2 it is 0x800002, which gives 8 after the shift and 2 after the mask.
        printk(KERN_INFO "%s: INFO: starting new session on device:(%d,%d).\n", ZEL_LOG_PREFIX,
               (int)(cs->dev >> 20), (int)(cs->dev & 0xfffff));

        if (start_cow_session(cs)) {
                printk(KERN_ERR "%s: ERROR: could not start new session for device:(%d,%d).\n",
                       ZEL_LOG_PREFIX, (int)(cs->dev >> 20), (int)(cs->dev & 0xfffff));
                // A failed start may have got part of the way, so it is taken down like a running
                // session. cs must not be used after the put.
                stop_cow_session(cs);
                put_cow_session(cs);
                goto fail;
        }

        printk(KERN_INFO "%s: INFO: session started for device:(%d,%d) with session id: zel%d\n",
               ZEL_LOG_PREFIX, (int)(cs->dev >> 20), (int)(cs->dev & 0xfffff), cs->clone_id);
        // Filled before workLock is released, because a stop could free the session right
        // afterwards.
        fill_start_reply(ssr, cs);
        up(&workLock);
        return cs;

// Every jump to this label holds workLock.
fail:
        up(&workLock);
        return NULL;
}

// Takes back a session whose start the agent never learnt of. Runs under
// workLock, as every stop does; a session that a concurrent stop already took
// away is left alone. May sleep.
static void withdraw_session(struct cow_session *cs)
{
        struct cow_session *pos;
        bool registered = false;

        down_heartbeat(&workLock);
        // Only the pointer value is compared. cs may already have been freed by a stop, so nothing
        // is read through it until it is found in the registry.
        list_for_each_entry(pos, &session_list_head, list)
        {
                if (pos == cs) {
                        registered = true;
                        break;
                }
        }
        if (registered) {
                // session_list_lock covers only the removal. The stop, which may sleep, runs after
                // its release, so the queries and the watchdog are not held up by it.
                down_heartbeat(&session_list_lock);
                unlink_session(cs);
                up(&session_list_lock);
                stop_cow_session(cs);
                put_cow_session(cs);
        }
        up(&workLock);
}

int handle_ioctlStartZel2(unsigned long arg)
{
        struct snap_shot_request *ssr;
        struct cow_session *cs;

        ssr = get_snapshot_request(arg);
        if (!ssr)
                return -1;

        cs = ioctl_start_zel_session(ssr);
        // Read without workLock, so it is the count at this moment and may already include other
        // starts and stops. It is reported for failed starts as well.
        ssr->active_sessions = ACCESS_ONCE(session_count);

        // Copied back whether or not the start succeeded, since a failed one also reports the
        // session count and possibly an id code.
        if (copy_to_user((void __user *)arg, ssr, sizeof(*ssr))) {
                printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n",
                       ZEL_LOG_PREFIX);
                // The agent has not received the id and so could not stop the session itself; left
                // running, it would also keep its backing file in use.
                if (cs)
                        withdraw_session(cs);
                kfree(ssr);
                return -1;
        }
        kfree(ssr);
        // Here cs only says whether the start succeeded; it is not followed.
        return cs ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Stop.

int bdev_stop_wait_flush(int major, int minor)
{
        struct block_device *bdev;
        int i;

        // Returns 0 as soon as the device is shut down and 1 if it is still held after
        // ZEL_STOP_RETRIES rounds. Each round flushes, tries at once, and then tries again when
        // the device is closed or the interval ends.
        for (i = 0; i < ZEL_STOP_RETRIES; i++) {
                bdev = bdget(MKDEV(major, minor));
                // bdget can return NULL, and then there is nothing to flush, but the shutdown is
                // still tried. The reference it takes is dropped before that attempt. The flush is
                // repeated in each round because a holder may have written in the meantime.
                if (bdev) {
                        fsync_bdev(bdev);
                        bdput(bdev);
                }
                if (!blkdev_shutdown(minor))
                        return 0;
                // The retry interval, cut short by the last ordinary close.
                if (!blkdev_shutdown_when_closed(minor, msecs_to_jiffies(ZEL_STOP_RETRY_MSEC)))
                        return 0;
        }
        return 1;
}

// Returns 0 when the session was stopped or did not exist, and 1 when the wait for workLock was
// interrupted or the device is still held. In both failures the session stays registered and
// running.
int ioctl_stop_zel_session(struct snap_shot_request *ssr)
{
        struct cow_session *cs;
        int id = ssr->id;

        if (down_interruptible(&workLock))
                return 1;

        // The device is shut down before the session is looked up, so a held device leaves the
        // session untouched. workLock is held through all the retries, so other starts and stops
        // wait as well.
        if (bdev_stop_wait_flush(ZEL_CLONE_MAJOR, id)) {
                printk(KERN_ERR "%s: ERROR: Can not stop mounted zel session zel%d, please "
                                "unmount and try again.\n",
                       ZEL_LOG_PREFIX, id);
                up(&workLock);
                return 1;
        }

        down_heartbeat(&session_list_lock);
        cs = get_cow_session_by_id(id);
        // A missing session counts as stopped: a second stop of the same id returns 0, with the
        // backing path in the request left as it was sent.
        if (!cs) {
                up(&session_list_lock);
                up(&workLock);
                return 0;
        }
        printk(KERN_INFO "%s: INFO: stopping zel session zel%d.\n", ZEL_LOG_PREFIX, id);
        // After this no walk of the registry can find the session, which has to be true before the
        // stop waits for its users.
        unlink_session(cs);
        up(&session_list_lock);

        // Hands the path to the agent. It must be read before the put, after which the session may
        // be gone.
        copy_name(ssr->backing_file, cs->other_info->backing_file, sizeof(ssr->backing_file));
        stop_cow_session(cs);
        put_cow_session(cs);

        printk(KERN_INFO "%s: INFO: zel session zel%d stopped.\n", ZEL_LOG_PREFIX, id);
        up(&workLock);
        return 0;
}

int handle_ioctlStopZel(unsigned long arg)
{
        struct snap_shot_request *ssr;
        int r, copied;

        ssr = get_snapshot_request(arg);
        if (!ssr)
                return -1;

        r = ioctl_stop_zel_session(ssr);
        ssr->active_sessions = ACCESS_ONCE(session_count);
        // The request goes back after a failed stop too. If the copy fails the agent gets -1,
        // although the session may already be stopped; repeating the command then gives 0.
        copied = !copy_to_user((void __user *)arg, ssr, sizeof(*ssr));

        kfree(ssr);
        return r == 0 && copied ? 0 : -1;
}

// Does not take workLock itself, so the caller must hold it, as every removal from the registry
// requires.
int stop_all_zel_sessions(void)
{
        struct cow_session *cs, *next;
        int id;

        // The safe form of the walk keeps the next entry, because the body releases the current
        // one.
        list_for_each_entry_safe(cs, next, &session_list_head, list)
        {
                if (bdev_stop_wait_flush(ZEL_CLONE_MAJOR, cs->clone_id)) {
                        printk(KERN_ERR "%s: ERROR: Can not stop mounted zel session zel%d, "
                                        "please unmount and try again.\n",
                               ZEL_LOG_PREFIX, cs->clone_id);
                        // Gives up at the first held device. Sessions stopped before it stay
                        // stopped, and those after it keep running.
                        return 1;
                }
                printk(KERN_INFO "%s: INFO: stopping zel session zel%d.\n", ZEL_LOG_PREFIX,
                       cs->clone_id);
                // Off the registry first, as a single stop does: the stop
                // waits only for the users it can see, so a watchdog report
                // must not find the session once that wait is over.
                down_heartbeat(&session_list_lock);
                unlink_session(cs);
                up(&session_list_lock);

                stop_cow_session(cs);
                // The id is saved for the message below, since cs must not be read after the put.
                id = cs->clone_id;
                put_cow_session(cs);
                printk(KERN_INFO "%s: INFO: zel session zel%d stopped.\n", ZEL_LOG_PREFIX, id);
        }
        return 0;
}

// ---------------------------------------------------------------------------
// The waits on a session's I/O threads.

int handle_ioctlThreadWaitTimeout(unsigned long arg)
{
        struct snap_shot_request *ssr;
        struct cow_session *cs;
        int ret = 0;

        ssr = get_snapshot_request(arg);
        if (!ssr)
                return -1;

        down_heartbeat(&workLock);
        cs = get_cow_session_by_id(ssr->id);
        if (!cs) {
                up(&workLock);
                kfree(ssr);
                return -1;
        }
        // The user reference keeps the session while the wait runs without
        // workLock; a stop meanwhile waits for it.
        inc_users(cs);
        // Released only after the user count is raised; in between, a stop could otherwise free
        // the session before the wait begins. Holding the lock through the wait would block every
        // start and stop.
        up(&workLock);

        // The result is 0 only when the time runs out; otherwise it is the number of jiffies left.
        // A completion signalled before the wait makes it return at once.
        if (!wait_for_completion_timeout(&cs->thread_info->io_thread_done,
                                         msecs_to_jiffies(ZEL_THREAD_WAIT_MSEC))) {
                printk(KERN_ERR "%s: ERROR: Backing thread for session %d did not start after %d "
                                "msecs!\n",
                       ZEL_LOG_PREFIX, ssr->id, ZEL_THREAD_WAIT_MSEC);
                ret = -1;
        }

        kfree(ssr);
        // The last use of cs: a stop waiting for the users may free the session from here on.
        dec_users(cs);
        return ret;
}

// Returns 0 when there is nothing to do and -1 when the session had no I/O threads and was shut
// down. The -1 reports the missing threads, not the result of the stop.
int handle_ioctlNoThreadShutdown(unsigned long arg)
{
        struct snap_shot_request *ssr;
        struct cow_session *cs;

        ssr = get_snapshot_request(arg);
        if (!ssr)
                return -1;

        down_heartbeat(&workLock);
        cs = get_cow_session_by_id(ssr->id);
        // The test for a missing session comes first, so the thread count is read only from a
        // session that exists. One started thread is enough to leave the session running.
        if (!cs || atomic_read(&cs->thread_info->io_threads_started) >= 1) {
                up(&workLock);
                kfree(ssr);
                return 0;
        }

        // The text is recorded before the cleanup, so a later failure cannot replace it; the first
        // error of a session is the one kept.
        invalidate_session(cs, "NO THREADS");
        printk(KERN_ERR "%s: ERROR: zel session zel%d had no threads running, shutting down!\n",
               ZEL_LOG_PREFIX, cs->clone_id);
        runIOCleanup(cs);
        // The stop takes workLock itself.
        up(&workLock);
        // The session is looked up again by id, so one that another stop removed after the unlock
        // does no harm. The result is ignored: if the device is held, the session stays registered
        // in its failed state and its error text can still be read.
        ioctl_stop_zel_session(ssr);

        kfree(ssr);
        return -1;
}

// ---------------------------------------------------------------------------
// Backing file and change tracking.

int ioctl_set_session_file(struct set_cow_file *scf)
{
        struct cow_session *cs;
        struct file *file;
        int ret = 0;

        // Under workLock a concurrent stop cannot release the session while
        // the file is attached.
        down_heartbeat(&workLock);
        cs = get_cow_session_by_id(scf->id);
        // With no such session the result is still 0, and the descriptor is not looked at.
        if (!cs)
                goto out;

        // A session takes one file for its lifetime. Replacing it here would lose the reference to
        // the first one.
        if (cs->cow_file) {
                printk(KERN_ERR "%s: ERROR: cow file already set on zel session with id: %d.\n",
                       ZEL_LOG_PREFIX, scf->id);
                ret = 1;
                goto out;
        }
        // Takes a reference of its own, so the agent may close its descriptor afterwards. A
        // descriptor that is not open gives NULL.
        file = fget(scf->fd);
        if (!file) {
                printk(KERN_ERR "%s: ERROR: could not get file for fd: %d.\n", ZEL_LOG_PREFIX,
                       scf->fd);
                ret = 1;
                goto out;
        }
        // The session owns the reference from now on; its stop drops it.
        cs->cow_file = file;
        // workLock alone is not enough for the path: the queries read it under session_list_lock
        // only and could otherwise copy a half-written name.
        down_heartbeat(&session_list_lock);
        copy_name(cs->other_info->backing_file, scf->backing_file,
                  sizeof(cs->other_info->backing_file));
        up(&session_list_lock);
out:
        up(&workLock);
        return ret;
}

int handle_SetCowFile(unsigned long arg)
{
        struct set_cow_file *scf;
        int ret;

        scf = (struct set_cow_file *)kzalloc(sizeof(*scf), GFP_KERNEL);
        if (!scf) {
                printk(KERN_ERR "%s: ERROR: Could not allocate set file request.\n",
                       ZEL_LOG_PREFIX);
                // Failures here are reported as 1, not -1, so a caller must test for non-zero or
                // for the exact value.
                return 1;
        }
        if (copy_from_user(scf, (const void __user *)arg, sizeof(*scf))) {
                printk(KERN_ERR "%s: ERROR: Could not copy set file requset from user space.\n",
                       ZEL_LOG_PREFIX);
                kfree(scf);
                return 1;
        }
        ret = ioctl_set_session_file(scf);
        kfree(scf);
        return ret;
}

int handle_ioctlErrorCTS(unsigned long arg)
{
        (void)arg;
        // The argument is not used, and the command reports success in every case.
        error_all_cts();
        return 0;
}
