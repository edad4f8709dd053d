// Snapshot sessions from creation to teardown.
//
// new_cow_session() turns a start request into a complete session that nobody
// can see yet. start_cow_session() takes the snapshot: the origin's filesystem
// is flushed and frozen, the origin disk's queue is hooked, the session is
// registered (and its change-tracking record started), the filesystem thawed
// and the snapshot device created. stop_cow_session() undoes a start as far as
// it went and waits for the session's users; put_cow_session() frees it.
//
// Everything here runs on the control path with workLock held, so creations,
// starts and stops never overlap. The registry and ct_list_head change only
// under session_list_lock as well, which is taken around each change alone,
// never across a freeze, thaw or device creation.
#include "driver/session_start.h"

#include "driver/cow.h"
#include "driver/clone.h"
#include "driver/copy.h"
#include "driver/cow_write.h"
#include "driver/io_thread.h"
#include "driver/kfc.h"
#include "driver/mrf.h"
#include "driver/request.h"
#include "driver/session.h"
#include "driver/virt.h"

#include "kernel/debug.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/rculist.h"
#include "kernel/sched.h"
#include "kernel/super.h"
#include "kernel/time.h"

// The "(%d,%d)" of the messages: major and minor of a device number.
#define DEV_MAJOR(dev) ((int)((dev) >> 20))
#define DEV_MINOR(dev) ((int)((dev)&0xfffff))

// ---------------------------------------------------------------------------
// Small pieces of creation.

struct cow_session *alloc_cow_session(void)
{
        struct cow_session *cs;

        cs = (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);
        // Without per-CPU counts the snapshot requests count in cs_users;
        // without read slots their reads register on read nodes.
        if (cs) {
                (void)drain_count_init(&cs->req_users, NULL);
                cs->rslots = alloc_read_slots();
        }
        return cs;
}

int new_io_threads(struct io_thread **io_threads)
{
        struct io_thread *io_threadp;
        int i;

        for (i = 0; i < ZEL_IO_THREADS; i++) {
                io_threadp = (struct io_thread *)kzalloc(sizeof(*io_threadp), GFP_KERNEL);
                if (!io_threadp) {
                        printk(KERN_ERR "%s: ERROR: Failed to alloc %dth iothread\n",
                               ZEL_LOG_PREFIX, i);
                        free_io_threads(io_threads);
                        return 0;
                }
                INIT_LIST_HEAD(&io_threadp->io_list);
                atomic_set(&io_threadp->started, 0);
                atomic_set(&io_threadp->pending_io, 0);
                atomic_set(&io_threadp->pending_anon_io, 0);
                init_waitqueue_head(&io_threadp->io_wait);
                io_threadp->thread_pos = 0;
                io_threads[i] = io_threadp;
        }
        return 1;
}

void free_io_threads(struct io_thread **io_threads)
{
        int i;

        if (!io_threads)
                return;
        for (i = 0; i < ZEL_IO_THREADS; i++) {
                kfree(io_threads[i]);
                io_threads[i] = NULL;
        }
}

void clean_spc(struct simple_page_cache *spc)
{
        struct simple_cached_page *scp, *next;

        if (!spc)
                return;
        list_for_each_entry_safe(scp, next, &spc->list, list)
        {
                list_del(&scp->list);
                if (scp->page)
                        __free_page(scp->page);
                kfree(scp);
        }
}

void lock_bdev(struct block_device *bdev)
{
        mutex_lock(&bdev->bd_fsfreeze_mutex);
}

void unlock_bdev(struct block_device *bdev)
{
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
}

// True when a filesystem is mounted on `bdev`. Tested under the freeze mutex,
// so it does not interleave with a freeze or thaw of the device. May sleep.
static bool bdev_is_mounted(struct block_device *bdev)
{
        struct super_block *sb;

        lock_bdev(bdev);
        sb = get_super(bdev);
        if (sb)
                drop_super(sb);
        unlock_bdev(bdev);
        return sb != NULL;
}

// Allocates what a session owns besides its tables: the error text, the
// thread table, the timing, the names and the page cache, in this order.
// Logs and returns false at the first failure; what was made stays with `cs`
// for put_cow_session(). May sleep.
static bool alloc_session_parts(struct cow_session *cs, dev_t dev)
{
        cs->errorMsg = (char *)kzalloc(ZEL_ERROR_MSG_LEN, GFP_KERNEL);
        if (!cs->errorMsg) {
                printk(KERN_ERR "%s: ERROR: could not allocate error message storage!\n",
                       ZEL_LOG_PREFIX);
                return false;
        }
        cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
        if (!cs->thread_info) {
                printk(KERN_ERR "%s: ERROR: cound not allocate thread info storage for (%d,%d).\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(dev), DEV_MINOR(dev));
                return false;
        }
        cs->snap_info = (struct snap_info *)kzalloc(sizeof(*cs->snap_info), GFP_KERNEL);
        if (!cs->snap_info) {
                printk(KERN_ERR "%s: ERROR: could not allocate snap info storage for (%d,%d).\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(dev), DEV_MINOR(dev));
                return false;
        }
        cs->other_info = (struct other_info *)kzalloc(sizeof(*cs->other_info), GFP_KERNEL);
        if (!cs->other_info) {
                printk(KERN_ERR "%s: ERROR: could not allocate other info storage for (%d,%d).\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(dev), DEV_MINOR(dev));
                return false;
        }
        cs->spc = (struct simple_page_cache *)kmalloc(sizeof(*cs->spc), GFP_KERNEL);
        if (!cs->spc) {
                printk(KERN_ERR "%s: ERROR: could not allocate simple page cache for (%d,%d).\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(dev), DEV_MINOR(dev));
                return false;
        }
        cs->spc->size = 0;
        INIT_LIST_HEAD(&cs->spc->list);
        spin_lock_init(&cs->spc->lock);
        return true;
}

// Copies the fields of a partition record the session uses; the reference
// count stays with the original. Never sleeps.
static void copy_part(struct hd_struct *to, const struct hd_struct *from)
{
        to->start_sect = from->start_sect;
        to->nr_sects = from->nr_sects;
        to->partno = from->partno;
        to->__dev = from->__dev;
        to->disk = from->disk;
        atomic_set(&to->ref, 0);
}

// The four names of the request; the backing file gets ".cow_zel<id>" and is
// cut to its field when that does not fit. Never sleeps.
static void set_session_names(struct other_info *oi, struct snap_shot_request *ssr, int id)
{
        copy_name(oi->device_name, ssr->device_name, sizeof(oi->device_name));
        snprintf(oi->backing_file, sizeof(oi->backing_file), "%.*s.cow_zel%d",
                 (int)strnlen(ssr->backing_file, sizeof(ssr->backing_file)), ssr->backing_file, id);
        copy_name(oi->device_path, ssr->device_path, sizeof(oi->device_path));
        copy_name(oi->backing_device, ssr->backing_dev, sizeof(oi->backing_device));
}

// Attaches the origin's change-tracking record to `cs`: the one already on
// ct_list_head for the same disk and range, or a new one that start will put
// there. A found record that still holds another saved record (the one it
// had left the table) is moved to the session's, losing its hook installation
// on the old one and marked as having missed writes. Returns false (logged)
// when a new record cannot be had. Caller holds workLock. May sleep.
static bool attach_cts(struct cow_session *cs)
{
        struct ct_session *cts = get_cts_session_cs(cs);

        if (!cts) {
                cts = alloc_cts_session();
                if (!cts) {
                        printk(KERN_ERR "%s: ERROR: could not create new change tracking session "
                                        "for device:(%d,%d).\n",
                               ZEL_LOG_PREFIX, DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev));
                        return false;
                }
                populate_cts_cs(cs, cts);
                atomic_set(&cts->mapped, 0);
                grab_smrf(cs->smrf);
                cts->smrf = cs->smrf;
        } else if (cts->smrf != cs->smrf) {
                printk(KERN_INFO "%s: INFO: Found old chage tracking with stale smrf!\n",
                       ZEL_LOG_PREFIX);
                printk(KERN_INFO "%s: INFO: Attempting to unmapp stale smrf!\n", ZEL_LOG_PREFIX);
                unset_mrf(cts->smrf);
                put_smrf(cts->smrf);
                cts_set_error(cts);
                grab_smrf(cs->smrf);
                cts->smrf = cs->smrf;
                // The new record holds no installation for it yet: the next
                // start must count one, or that session's stop would take the
                // hook off under a tracking record that still reports intact.
                atomic_set(&cts->mapped, 0);
        }
        cs->cts = cts;
        return true;
}

// ---------------------------------------------------------------------------
// Creation.

struct cow_session *new_cow_session(struct snap_shot_request *ssr)
{
        struct block_device *bdev;
        struct cow_session *cs;
        struct hd_struct *part;
        dev_t dev;
        int id;

        might_sleep();
        // The id names the backing file; workLock is held until the start
        // creates the snapshot device, which then gets this same id.
        id = next_replica();

        dev = ((dev_t)ssr->major << 20) | (dev_t)ssr->minor;
        bdev = bdget(dev);
        if (!bdev) {
                printk(KERN_ERR "%s: ERROR: could not get block device info for (%d,%d).\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(dev), DEV_MINOR(dev));
                printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(dev), DEV_MINOR(dev));
                return NULL;
        }

        if (!bdev_is_mounted(bdev)) {
                printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(dev), DEV_MINOR(dev));
                goto out_put_bdev;
        }

        cs = alloc_cow_session();
        if (!cs) {
                printk(KERN_ERR "%s: ERROR: could not allocate new cow session for (%d,%d).\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(dev), DEV_MINOR(dev));
                goto out_put_bdev;
        }
        if (!alloc_session_parts(cs, dev))
                goto out_put_session_bdev;

        part = bdev->bd_part ? bdev->bd_part : bdev->bd_disk ? &bdev->bd_disk->part0 : NULL;
        if (!part) {
                printk(KERN_ERR "%s: ERROR: could not get disk capacity from the disk for "
                                "(%d,%d).\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(dev), DEV_MINOR(dev));
                printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(dev), DEV_MINOR(dev));
                goto out_put_session_bdev;
        }
        copy_part(&cs->part, part);

        // From here on the session owns the device reference.
        cs->dev = dev;
        cs->major = bdev->bd_disk->major;
        cs->first_minor = bdev->bd_disk->first_minor;
        cs->bdev = bdev;

        cs->smrf = get_smrf(bdev);
        if (!cs->smrf) {
                printk(KERN_ERR "%s: ERROR: Could not get smrf for device!\n", ZEL_LOG_PREFIX);
                goto out_put_session;
        }

        cs->hw_sector_size = queue_physical_block_size(bdev->bd_disk->queue);

        set_session_names(cs->other_info, ssr, id);

        cs->chunk_size = COW_CHUNK_SIZE;
        cs->chunk_mask = cs->chunk_size - 1;
        cs->chunk_shift = __builtin_ctzll(cs->chunk_size);
        cs->sector_shift = COW_SECTOR_SHIFT;

        if (init_chunk_table(&cs->chunk_table, down_to_power_of_2(COW_TABLE_BUCKETS)) ||
            init_chunk_map(&cs->chunk_table, (cs->part.nr_sects >> (cs->chunk_shift - 9)) + 2)) {
                printk(KERN_ERR "%s: ERROR: could not create chunk table for (%d,%d).\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(dev), DEV_MINOR(dev));
                goto out_put_session;
        }
        if (init_chunk_table(&cs->if_table, down_to_power_of_2(COW_TABLE_BUCKETS))) {
                printk(KERN_ERR "%s: ERROR: could not create in flight table for (%d,%d).\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(dev), DEV_MINOR(dev));
                goto out_put_session;
        }

        spin_lock_init(&cs->chunk_lock);
        init_if_locks(cs);
        spin_lock_init(&cs->pos_lock);
        cs->pos = 0;

        if (!new_io_threads(cs->thread_info->io_threads)) {
                printk(KERN_ERR "%s: ERROR: could not allocate io thread info for (%d,%d).\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(dev), DEV_MINOR(dev));
                goto out_put_session;
        }
        atomic_set(&cs->thread_info->io_threads_started, 0);
        atomic_set(&cs->thread_info->io_threads_live, 0);
        atomic_set(&cs->thread_info->io_threads_stop, 0);
        spin_lock_init(&cs->thread_info->io_threads_lock);
        init_completion(&cs->thread_info->io_thread_done);

        atomic_set(&cs->sd, 0);
        atomic64_set(&cs->cs_users, 0);
        atomic_set(&cs->fc_count, 0);
        cs->bfree = ssr->bfree;
        atomic_set(&cs->error, 0);
        memset(cs->errorMsg, 0, ZEL_ERROR_MSG_LEN);

        cs->mode = ssr->mode;
        cs->cts = NULL;
        if ((cs->mode & ZEL_MODE_CHANGE_TRACKING) && !attach_cts(cs))
                goto out_put_session;

        cs->block_tree = RB_ROOT;
        cs->page_tree = RB_ROOT;
        init_wl_stripes(cs);
        cs->set_mrf = 0;
        return cs;

out_put_session_bdev:
        put_cow_session(cs);
out_put_bdev:
        bdput(bdev);
        return NULL;

out_put_session:
        // The session holds the device reference: teardown drops it.
        put_cow_session(cs);
        return NULL;
}

// ---------------------------------------------------------------------------
// Start.

void calcTimeDiff(const struct timespec *start, const struct timespec *end, struct timespec *diff)
{
        diff->tv_sec = end->tv_sec - start->tv_sec;
        diff->tv_nsec = end->tv_nsec - start->tv_nsec;
        if (diff->tv_nsec < 0) {
                diff->tv_nsec += NSEC_PER_SEC;
                diff->tv_sec -= 1;
        }
}

// Registers `cs` behind the started sessions and starts its change tracking:
// the record gets its own installation of the hook the first time, so writes
// stay visible after this session ends, and is intact again from this
// snapshot on. Caller holds workLock. May sleep.
static void register_session(struct cow_session *cs)
{
        struct ct_session *cts = cs->cts;

        down_heartbeat(&session_list_lock);
        link_session(cs);
        if (cts) {
                if (!atomic_read(&cts->mapped)) {
                        atomic_set(&cts->mapped, 1);
                        inc_mapped(cts->smrf);
                }
                cts_clear_error(cts);
                start_cts(cts);
        }
        up(&session_list_lock);
}

// Takes a registered `cs` out of the registry again. Caller holds workLock.
// May sleep.
static void unregister_session(struct cow_session *cs)
{
        down_heartbeat(&session_list_lock);
        unlink_session(cs);
        up(&session_list_lock);
}

// Publishes the snapshot device id and the freeze timing, under
// session_list_lock because the query commands read them under it. May sleep.
static void publish_start(struct cow_session *cs, int clone_id, const struct timespec *t0,
                          const struct timespec *t1, const struct timespec *t2)
{
        struct timespec d;

        down_heartbeat(&session_list_lock);
        cs->clone_id = clone_id;
        if (clone_id > 0) {
                calcTimeDiff(t0, t1, &d);
                cs->snap_info->sec_get_freez = d.tv_sec;
                cs->snap_info->nsec_get_freez = d.tv_nsec;
                calcTimeDiff(t0, t2, &d);
                cs->snap_info->sec_froze = d.tv_sec;
                cs->snap_info->nsec_froze = d.tv_nsec;
        }
        up(&session_list_lock);
}

int start_cow_session(struct cow_session *cs)
{
        struct timespec t0, t1, t2;
        struct super_block *sb;
        int clone_id;

        might_sleep();
        if (!cs->bdev) {
                printk(KERN_ERR "%s: ERROR: could not get block device for device (%d,%d).\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev));
                return 1;
        }
        if (!cs->smrf) {
                printk(KERN_ERR "%s: ERROR: could not get smrf for device (%d,%d).\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev));
                return 1;
        }

        // Flushed beforehand, the freeze has little left to write.
        fsync_bdev(cs->bdev);
        fsync_bdev(cs->bdev);
        fsync_bdev(cs->bdev);

        t0 = current_kernel_time();
        sb = freeze_bdev(cs->bdev);
        if (IS_ERR(sb) || !sb) {
                if (!sb)
                        thaw_bdev(cs->bdev, NULL);
                printk(KERN_ERR "%s: ERROR: could not freeze block device (%d,%d).\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev));
                return 1;
        }
        t1 = current_kernel_time();
        cs->snap_info->snap_time = get_seconds();

        if (set_mrf(cs->smrf, cs->bdev, cow_request)) {
                printk(KERN_ERR "%s: ERROR: could not set MRF for new session on device (%d,%d)\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev));
                thaw_bdev(cs->bdev, sb);
                return 1;
        }
        cs->set_mrf = 1;

        register_session(cs);

        thaw_bdev(cs->bdev, sb);
        t2 = current_kernel_time();

        if (!(cs->mode & USER_SPACE_FILE)) {
                printk(KERN_ERR "%s: ERROR: Error: USER_SPACE_FILE was not set!\n", ZEL_LOG_PREFIX);
                unregister_session(cs);
                return 1;
        }

        clone_id = blkdev_clone(cs->dev, cs, virt_request);
        publish_start(cs, clone_id, &t0, &t1, &t2);
        if (clone_id < 0) {
                unregister_session(cs);
                printk(KERN_ERR "%s: ERROR: could not set up clone device for device (%d,%d)\n",
                       ZEL_LOG_PREFIX, DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev));
                return 1;
        }

        ACCESS_ONCE(session_count) = session_count + 1;
        return 0;
}

// ---------------------------------------------------------------------------
// Stop and teardown.

// Tells the session's I/O threads to finish: every slot that a thread took
// gets one wake-up. Never sleeps.
static void stop_io_threads(struct io_thread_info *ti)
{
        int i;

        if (!ti)
                return;
        atomic_inc(&ti->io_threads_stop);
        for (i = 0; i < ZEL_IO_THREADS; i++)
                if (ti->io_threads[i] && atomic_read(&ti->io_threads[i]->started) > 0)
                        wake_up(&ti->io_threads[i]->io_wait);
}

// Ends, with -EIO, the work queued on the thread slots of a session that no
// I/O thread has registered for: nobody else would end it. workLock does not
// keep a thread from registering meanwhile: one that found the session before
// the stop took workLock holds a user reference and takes its slot outside
// workLock. Such a thread finds the session stopping and leaves; work ended
// here before it came would have been ended by the stop anyway, and what it
// dequeued itself is not touched here. Caller holds workLock. May sleep.
static void discard_unserved_io(struct cow_session *cs)
{
        if (cs->thread_info && atomic_read(&cs->thread_info->io_threads_started) == 0)
                runIOCleanup(cs);
}

int stop_cow_session(struct cow_session *cs)
{
        int ret = 0;

        might_sleep();
        // From here on the request paths hand out no new reference. A request
        // that found the session valid under session_list_lock has taken its
        // reference by the time the lock is free again: passing through the
        // lock once makes the wait for users below see every such user.
        atomic_inc(&cs->sd);
        // The origin path claims sessions under RCU: it raises its user and
        // then looks at sd again. Ordered against that, the wait below sees
        // every user raised by a request that found the session valid.
        smp_mb__after_atomic_inc();
        down_heartbeat(&session_list_lock);
        up(&session_list_lock);

        blkdev_unclone(cs->clone_id);

        if (cs->set_mrf == 1) {
                if (unset_mrf(cs->smrf)) {
                        printk(KERN_ERR "%s: ERROR: could not set MRF to original MRF for device "
                                        "(%d,%d)\n",
                               ZEL_LOG_PREFIX, DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev));
                        ret = 1;
                }
                cs->set_mrf = 0;
        }

        stop_io_threads(cs->thread_info);

        // Until its last user is gone, work queued for a session that never got
        // an I/O thread is discarded here: nobody else would end it, and a
        // snapshot read waiting for it holds a user reference. The snapshot
        // device is gone and every request of it has returned, so no request
        // user is raised and no read slot claimed any more: once folded, the
        // count is exact, and a snapshot read on a read slot (which holds the
        // session in place of a user) is waited for until it gives the slot
        // back.
        fold_request_users(cs);
        while (get_users(cs) || !read_slots_free(cs)) {
                discard_unserved_io(cs);
                yield();
        }
        // With every user gone no I/O thread is left, but a copy queued by an
        // origin write after the last thread passed its exit test may still
        // sit on a slot: end it too, or its pages and descriptor leak.
        if (cs->thread_info)
                runIOCleanup(cs);

        kernel_close_file(cs->cow_file);
        cs->cow_file = NULL;

        if (cs->clone_id > 0)
                ACCESS_ONCE(session_count) = session_count - 1;
        return ret;
}

// Frees the change-tracking record of `cs` when it is one that this session
// made and whose start never put it on ct_list_head: nothing else knows it.
// A started record is shared and lives until unload. Caller holds workLock.
// May sleep.
static void put_unstarted_cts(struct cow_session *cs)
{
        struct ct_session *cts = cs->cts;

        cs->cts = NULL;
        if (cts && !atomic_read(&cts->started))
                free_cts_session(cts);
}

void put_cow_session(struct cow_session *cs)
{
        if (!cs)
                return;
        // The origin request path walks the registry and reads the tables
        // without a lock: let every walk that may still see the session end.
        synchronize_rcu();

        kfree(cs->errorMsg);
        cs->errorMsg = NULL;

        if (cs->thread_info)
                free_io_threads(cs->thread_info->io_threads);
        kfree(cs->thread_info);
        cs->thread_info = NULL;

        kfree(cs->snap_info);
        cs->snap_info = NULL;
        kfree(cs->other_info);
        cs->other_info = NULL;

        clean_spc(cs->spc);
        kfree(cs->spc);
        cs->spc = NULL;

        put_unstarted_cts(cs);
        put_smrf(cs->smrf);
        cs->smrf = NULL;

        put_cow_chunk_table(&cs->chunk_table);
        put_cow_if_table(&cs->if_table);

        rb_free_node_and_page(&cs->page_tree);
        rb_free_node(&cs->block_tree);
        free_wl_spares(cs);
        drain_count_free(&cs->req_users);

        bdput(cs->bdev);
        cs->bdev = NULL;

        kfree(cs);
}
