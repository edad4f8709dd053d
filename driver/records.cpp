// Change records and their delivery.
//
// record_change() runs in the request paths, possibly where sleeping is not
// allowed: one allocation from the record cache that never sleeps and one
// short critical section under record_list_lock. A delivery waits (without a
// lock) until enough records are queued, moves up to the requested number off
// the head of the queue in one critical section, and copies them out to the
// agent from a kernel array allocated beforehand.
//
// Records name their change-tracking record without holding a reference, and
// unload frees those records before it discards the queue. So a record's cts
// is only looked at with session_list_lock held, and only while it is still
// on ct_list_head (unload takes them off under that lock before freeing them);
// a record whose tracking record is gone counts as tracking lost.
#include "driver/records.h"

#include "driver/cow.h"
#include "driver/session.h"
#include "kernel/atomic.h"
#include "kernel/debug.h"
#include "kernel/list.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "kernel/uaccess.h"

// The delivery commands read both request versions into the version 1 record:
// they differ only in the type that `cru` points to.
static_assert(sizeof(struct change_recrod_request) == sizeof(struct change_recrod_request_v2) &&
                  offsetof(struct change_recrod_request, cru) ==
                      offsetof(struct change_recrod_request_v2, cru),
              "the two change record requests share one layout");

// Layout of the entries a delivery writes.
enum record_version {
        RECORDS_V1, // change_record_usr: low 16 bits of major and minor
        RECORDS_V2, // change_record_usr_v2: every field in full
};

// ---------------------------------------------------------------------------
// Recording.

void record_change(struct ct_session *cts, struct bio *bio, int virt)
{
        struct change_record *cr;
        unsigned long flags;

        if (!cts || atomic_read(&cts->missed_write))
                return;

        cr = alloc_change_record();
        if (!cr) {
                cts_set_error(cts);
                return;
        }
        memset(cr, 0, sizeof(*cr));
        // A partial sector counts as a whole one.
        cr->num_sectors = ((sector_t)bio->bi_size + 511) >> 9;
        if (virt) {
                cr->major = bio->bi_bdev->bd_disk->major;
                cr->minor = bio->bi_bdev->bd_disk->first_minor;
                cr->start_sector = bio->bi_sector;
        } else {
                // Origin requests count from the disk's start; the agent wants
                // the partition's own numbers and sectors, and only the part
                // of a whole-disk request that lies in the partition.
                sector_t start = max_t(sector_t, bio->bi_sector, cts->start_sect);
                sector_t end = min_t(sector_t, bio->bi_sector + cr->num_sectors,
                                     cts->start_sect + cts->nr_sects);

                cr->major = MAJOR(cts->dev);
                cr->minor = MINOR(cts->dev);
                cr->start_sector = start - cts->start_sect;
                cr->num_sectors = end - start;
        }
        cr->cts = cts;

        spin_lock_irqsave(&record_list_lock, flags);
        list_add_tail(&cr->list, &record_list);
        atomic_inc(&record_list_lenght);
        wake_up_all(&record_list_wait_queue);
        spin_unlock_irqrestore(&record_list_lock, flags);
}

// ---------------------------------------------------------------------------
// Helpers of the deliveries.

// Frees every record of the private list `records`, leaving it empty. Never
// sleeps.
static void free_records(struct list_head *records)
{
        struct change_record *cr, *next;

        list_for_each_entry_safe(cr, next, records, list)
        {
                list_del(&cr->list);
                put_change_record(cr);
        }
}

// True when `cts` is still on ct_list_head, and so not freed by unload. Only
// compares addresses. Caller holds session_list_lock; never sleeps.
static bool cts_is_listed(struct ct_session *cts)
{
        struct ct_session *pos;

        list_for_each_entry(pos, &ct_list_head, list)
        {
                if (pos == cts)
                        return true;
        }
        return false;
}

// 0 when the tracking record of some record on `taken` has missed writes or
// was freed by unload, else 1. Takes session_list_lock: may sleep.
static int taken_tracking(struct list_head *taken)
{
        struct change_record *cr;
        struct ct_session *intact = NULL;
        int tracking = 1;

        down_heartbeat(&session_list_lock);
        list_for_each_entry(cr, taken, list)
        {
                if (cr->cts == intact)
                        continue;
                if (!cts_is_listed(cr->cts) || atomic_read(&cr->cts->missed_write)) {
                        tracking = 0;
                        break;
                }
                intact = cr->cts;
        }
        up(&session_list_lock);
        return tracking;
}

// The records on `taken` never reached the agent: marks their tracking
// records (those unload has not freed) as having missed writes, so that the
// next delivery reports the loss. Takes session_list_lock: may sleep.
static void mark_records_lost(struct list_head *taken)
{
        struct change_record *cr;

        down_heartbeat(&session_list_lock);
        list_for_each_entry(cr, taken, list)
        {
                if (cts_is_listed(cr->cts))
                        atomic_set(&cr->cts->missed_write, 1);
        }
        up(&session_list_lock);
}

// Sleeps interruptibly until `size` records are queued, an unblock is pending
// or a signal arrives. May sleep.
static void wait_for_records(int size)
{
        DEFINE_WAIT(wait);

        might_sleep();
        for (;;) {
                prepare_to_wait(&record_list_wait_queue, &wait, TASK_INTERRUPTIBLE);
                if (atomic_read(&record_list_lenght) >= size || atomic_read(&record_list_unblock) ||
                    signal_pending(current))
                        break;
                schedule();
        }
        finish_wait(&record_list_wait_queue, &wait);
}

// Moves up to `size` records, oldest first, from the queue to the tail of
// `taken`; returns how many and sets *inqueue to the number left queued.
// Takes record_list_lock; never sleeps.
static int take_records(int size, struct list_head *taken, int *inqueue)
{
        unsigned long flags;
        int n = 0;

        spin_lock_irqsave(&record_list_lock, flags);
        while (n < size && !list_empty(&record_list)) {
                list_move_tail(record_list.next, taken);
                atomic_dec(&record_list_lenght);
                n++;
        }
        *inqueue = atomic_read(&record_list_lenght);
        spin_unlock_irqrestore(&record_list_lock, flags);
        return n;
}

// Writes the records of `taken` into the zeroed array `cru` of `version`
// entries, in order. Never sleeps.
static void fill_entries(struct list_head *taken, void *cru, enum record_version version)
{
        struct change_record_usr *v1 = (struct change_record_usr *)cru;
        struct change_record_usr_v2 *v2 = (struct change_record_usr_v2 *)cru;
        struct change_record *cr;

        list_for_each_entry(cr, taken, list)
        {
                if (version == RECORDS_V1) {
                        v1->major = (u16)cr->major;
                        v1->minor = (u16)cr->minor;
                        v1->start_sector = cr->start_sector;
                        v1->num_sectors = cr->num_sectors;
                        v1++;
                } else {
                        v2->major = cr->major;
                        v2->minor = cr->minor;
                        v2->start_sector = cr->start_sector;
                        v2->num_sectors = cr->num_sectors;
                        v2++;
                }
        }
}

// The body of every delivery: waits for `size` records unless an unblock is
// pending, takes up to `size` of them onto `taken` (the caller frees them),
// writes them into `cru` and sets *tracking and *inqueue. Returns the number
// taken. May sleep.
static int get_changed_records(int size, int *tracking, int *inqueue, void *cru,
                               enum record_version version, struct list_head *taken)
{
        int n;

        if (size > atomic_read(&record_list_lenght) && !atomic_read(&record_list_unblock))
                wait_for_records(size);
        // Absorbs every unblock up to here, including one that came while this
        // reader was being woken.
        atomic_set(&record_list_unblock, 0);

        *tracking = any_cts_has_error() ? 0 : 1;
        n = take_records(size, taken, inqueue);
        if (n && *tracking)
                *tracking = taken_tracking(taken);
        fill_entries(taken, cru, version);
        return n;
}

// Zeroed kernel array for `size` entries of `entry_size` bytes, or NULL (also
// for a negative `size`). May sleep (GFP_KERNEL).
static void *alloc_cru(int size, size_t entry_size)
{
        if (size < 0)
                return NULL;
        return kcalloc((size_t)size, entry_size, GFP_KERNEL | __GFP_NOWARN);
}

// One delivery command: copies the request at `arg` in, takes the records,
// copies the request and the whole array back. Returns the number delivered,
// or -1; records taken by a delivery that fails are lost and marked so. May
// sleep.
static int deliver_changed_records(unsigned long arg, enum record_version version)
{
        size_t entry_size = version == RECORDS_V1 ? sizeof(struct change_record_usr)
                                                  : sizeof(struct change_record_usr_v2);
        struct change_recrod_request crr;
        LIST_HEAD(taken);
        void *cru;
        int n;

        memset(&crr, 0, sizeof(crr));
        if (copy_from_user(&crr, (const void __user *)arg, sizeof(crr))) {
                printk(KERN_ERR "%s: ERROR: Could not copy request from user space.",
                       ZEL_LOG_PREFIX);
                return -1;
        }

        cru = alloc_cru(crr.size, entry_size);
        if (!cru) {
                printk(KERN_ERR "%s: ERROR: Could not allocate cru.\n", ZEL_LOG_PREFIX);
                return -1;
        }

        n = get_changed_records(crr.size, &crr.tracking, &crr.inqueue, cru, version, &taken);

        if (copy_to_user((void __user *)arg, &crr, sizeof(crr))) {
                printk(KERN_ERR "%s: ERROR: Failed to copy crr to user space, change tracking is "
                                "now being disabled.\n",
                       ZEL_LOG_PREFIX);
                goto out_lose_records;
        }
        if (copy_to_user((void __user *)crr.cru, cru, (size_t)crr.size * entry_size)) {
                printk(KERN_ERR "%s: ERROR: failed to copy cru to user space, change tracking is "
                                "now being disabled.\n",
                       ZEL_LOG_PREFIX);
                goto out_lose_records;
        }

        free_records(&taken);
        kfree(cru);
        return n;

out_lose_records:
        mark_records_lost(&taken);
        free_records(&taken);
        kfree(cru);
        return -1;
}

// ---------------------------------------------------------------------------
// Commands.

int handle_ioctlGetChangedRecords(unsigned long arg)
{
        return deliver_changed_records(arg, RECORDS_V1);
}

int handle_ioctlGetChangedRecordsV2(unsigned long arg)
{
        return deliver_changed_records(arg, RECORDS_V2);
}

int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru)
{
        LIST_HEAD(taken);
        int n;

        n = get_changed_records(crr->size, &crr->tracking, &crr->inqueue, cru, RECORDS_V1, &taken);
        free_records(&taken);
        return n;
}

int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr,
                                 struct change_record_usr_v2 *cru)
{
        LIST_HEAD(taken);
        int n;

        n = get_changed_records(crr->size, &crr->tracking, &crr->inqueue, cru, RECORDS_V2, &taken);
        free_records(&taken);
        return n;
}

int handle_ioctlUnblockChangeRecords(unsigned long arg)
{
        (void)arg;
        atomic_inc(&record_list_unblock);
        wake_up_all(&record_list_wait_queue);
        return 0;
}

// ---------------------------------------------------------------------------
// Discarding the queue.

void safe_flush_changed_records(void)
{
        struct change_record *cr;
        unsigned long flags;
        LIST_HEAD(doomed);

        spin_lock_irqsave(&record_list_lock, flags);
        list_splice_tail_init(&record_list, &doomed);
        list_for_each_entry(cr, &doomed, list)
        {
                if (cr->cts)
                        atomic_set(&cr->cts->missed_write, 1);
                atomic_dec(&record_list_lenght);
        }
        spin_unlock_irqrestore(&record_list_lock, flags);

        atomic_inc(&record_list_unblock);
        wake_up_all(&record_list_wait_queue);

        free_records(&doomed);
}

void shutdown_flush_changed_recores(void)
{
        struct change_record *cr, *next;
        unsigned long flags;

        atomic_inc(&record_list_unblock);
        wake_up_all(&record_list_wait_queue);

        // The records' tracking records are freed by now: not looked at.
        spin_lock_irqsave(&record_list_lock, flags);
        list_for_each_entry_safe(cr, next, &record_list, list)
        {
                list_del(&cr->list);
                put_change_record(cr);
                atomic_dec(&record_list_lenght);
        }
        spin_unlock_irqrestore(&record_list_lock, flags);
}
