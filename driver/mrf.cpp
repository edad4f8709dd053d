// Saved make-request functions of hooked disks.
//
// One record per hooked whole disk, in a fixed table of 4096 buckets keyed by
// the disk's device number. The hook goes onto the queue and comes off it under
// the queue's own lock; the table is walked under mrf_mapping_lock, never while
// a queue lock is held.
//
// A request that entered the hook must still find the replaced function after
// the last holder took the hook off, or it would fail for want of the record.
// So the hook counts itself in (enter_mrf_hook) and unset_mrf() lets the counted
// requests leave before the record leaves the table.
#include "driver/mrf.h"

#include "driver/cow.h"
#include "kernel/mm.h"
#include "kernel/printk.h"

// 64-bit golden-ratio multiplier of the kernel's hash_64().
#define MRF_GOLDEN_RATIO_64 0x9e37fffffffc0001ULL

struct list_head *mrf_hash;
DEFINE_SPINLOCK(mrf_mapping_lock);

// Bucket of the disk (major, minor). Pure.
static struct list_head *mrf_bucket(int major, int minor)
{
        u64 key = (u32)(((u32)major << MINORBITS) | (u32)minor);

        return &mrf_hash[(key * MRF_GOLDEN_RATIO_64) >> (64 - MRF_HASH_BITS)];
}

// The whole disk of `bdev`: a partition's bd_contains, else the device itself.
static struct block_device *whole_bdev(struct block_device *bdev)
{
        if (bdev->bd_contains && bdev->bd_contains != bdev)
                return bdev->bd_contains;
        return bdev;
}

// The record of (major, minor) in the table, or NULL. Caller holds
// mrf_mapping_lock.
static struct saved_mrf *lookup_smrf_locked(int major, int minor)
{
        struct saved_mrf *smrf;

        if (!mrf_hash)
                return NULL;
        list_for_each_entry(smrf, mrf_bucket(major, minor), list)
        {
                if (smrf->major == major && smrf->minor == minor)
                        return smrf;
        }
        return NULL;
}

// True when `smrf` itself is linked in its bucket. Caller holds
// mrf_mapping_lock.
static bool smrf_in_table_locked(struct saved_mrf *smrf)
{
        struct saved_mrf *pos;

        if (!mrf_hash)
                return false;
        list_for_each_entry(pos, mrf_bucket(smrf->major, smrf->minor), list)
        {
                if (pos == smrf)
                        return true;
        }
        return false;
}

int init_mrf_hash(void)
{
        unsigned int i;

        mrf_hash = (struct list_head *)kmalloc(MRF_HASH_SIZE * sizeof(*mrf_hash), GFP_KERNEL);
        if (!mrf_hash)
                return 0;
        for (i = 0; i < MRF_HASH_SIZE; i++)
                INIT_LIST_HEAD(&mrf_hash[i]);
        return 1;
}

void free_mrf_hash(void)
{
        kfree(mrf_hash);
        mrf_hash = NULL;
}

// Looks up the record of bdev's disk. Sets *missing when the device or its
// disk is absent (already logged). Never sleeps.
static struct saved_mrf *find_smrf_disk(struct block_device *bdev, bool *missing)
{
        struct saved_mrf *smrf;
        struct gendisk *disk;
        unsigned long flags;

        *missing = true;
        if (!bdev) {
                printk(KERN_ERR "%s: ERROR: get_smrf: no block device!\n", ZEL_LOG_PREFIX);
                return NULL;
        }
        disk = whole_bdev(bdev)->bd_disk;
        if (!disk) {
                printk(KERN_ERR "%s: ERROR: get_smrf: no disk!\n", ZEL_LOG_PREFIX);
                return NULL;
        }
        *missing = false;
        spin_lock_irqsave(&mrf_mapping_lock, flags);
        smrf = lookup_smrf_locked(disk->major, disk->first_minor);
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        return smrf;
}

struct saved_mrf *find_smrf(struct block_device *bdev)
{
        bool missing;

        return find_smrf_disk(bdev, &missing);
}

struct saved_mrf *get_smrf(struct block_device *bdev)
{
        struct saved_mrf *smrf;
        bool missing;

        smrf = find_smrf_disk(bdev, &missing);
        if (smrf) {
                atomic_inc(&smrf->count);
                return smrf;
        }
        if (missing)
                return NULL;

        smrf = (struct saved_mrf *)kzalloc(sizeof(*smrf), GFP_KERNEL);
        if (!smrf) {
                printk(KERN_ERR "%s: ERROR: Failed to allocate saved_mrf, size: %lu.\n",
                       ZEL_LOG_PREFIX, (unsigned long)sizeof(*smrf));
                return NULL;
        }
        atomic_set(&smrf->users, 0);
        atomic_set(&smrf->mapped, 0);
        // A partition's bd_disk is its whole disk's, whose presence the lookup
        // checked.
        smrf->major = whole_bdev(bdev)->bd_disk->major;
        smrf->minor = whole_bdev(bdev)->bd_disk->first_minor;
        INIT_LIST_HEAD(&smrf->list);
        init_waitqueue_head(&smrf->drain_wait);
        atomic_set(&smrf->count, 1);
        return smrf;
}

void grab_smrf(struct saved_mrf *smrf)
{
        atomic_inc(&smrf->count);
}

void put_smrf(struct saved_mrf *smrf)
{
        unsigned long flags;
        bool in_table;

        if (!smrf || !atomic_dec_and_test(&smrf->count))
                return;
        spin_lock_irqsave(&mrf_mapping_lock, flags);
        in_table = smrf_in_table_locked(smrf);
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        if (atomic_read(&smrf->mapped) > 0 || in_table) {
                printk(KERN_ERR "%s: ERROR: Freeing of smrf while mapped, will not allow!\n",
                       ZEL_LOG_PREFIX);
                return;
        }
        kfree(smrf);
}

void inc_mapped(struct saved_mrf *smrf)
{
        if (smrf)
                atomic_inc(&smrf->mapped);
}

// Puts `newMRF` on `q` in place of its current function, which becomes the
// saved one, unless the hook is already there. Takes the queue lock; never
// sleeps.
static void swap_in_hook(struct saved_mrf *smrf, struct request_queue *q, make_request_fn *newMRF)
{
        unsigned long flags = 0;

        if (q->queue_lock)
                spin_lock_irqsave(q->queue_lock, flags);
        if (q->make_request_fn == newMRF) {
                printk(KERN_INFO "%s: INFO: Mapping unchanged.\n", ZEL_LOG_PREFIX);
        } else {
                if (atomic_read(&smrf->mapped) != 0) {
                        if (smrf->omrf != newMRF)
                                printk(KERN_WARNING "%s: INFO: New mapping differs from old!\n",
                                       ZEL_LOG_PREFIX);
                        printk(KERN_INFO "%s: INFO: Restarting mapping.\n", ZEL_LOG_PREFIX);
                } else {
                        printk(KERN_INFO "%s: INFO: Starting mapping.\n", ZEL_LOG_PREFIX);
                }
                smrf->mrf = q->make_request_fn;
                q->make_request_fn = newMRF;
                smrf->omrf = newMRF;
        }
        if (q->queue_lock)
                spin_unlock_irqrestore(q->queue_lock, flags);
}

int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF)
{
        struct gendisk *disk;
        unsigned long flags;

        if (!smrf) {
                printk(KERN_ERR "%s: ERROR: Starting mapping with no smrf!\n", ZEL_LOG_PREFIX);
                return 1;
        }
        if (!newMRF) {
                printk(KERN_ERR "%s: ERROR: Starting mappig to NULL!.\n", ZEL_LOG_PREFIX);
                return 1;
        }
        if (!bdev) {
                printk(KERN_ERR "%s: ERROR: Can not start mapping: No block device!\n",
                       ZEL_LOG_PREFIX);
                return 1;
        }
        if (whole_bdev(bdev) != bdev) {
                printk(KERN_INFO "%s: INFO: Using parent block device for mapping.\n",
                       ZEL_LOG_PREFIX);
                bdev = whole_bdev(bdev);
        }
        disk = bdev->bd_disk;
        if (!disk) {
                printk(KERN_ERR "%s: ERROR: Can not start mapping: No disk!\n", ZEL_LOG_PREFIX);
                return 1;
        }
        if (!disk->queue) {
                printk(KERN_ERR "%s: ERROR: Can not start mapping: No queue!\n", ZEL_LOG_PREFIX);
                return 1;
        }
        if (disk->major != smrf->major || disk->first_minor != smrf->minor)
                printk(KERN_WARNING "%s: INFO: Starting mapping MRF with mismatched device "
                                    "numbers (%llu,%llu) -> (%d,%d).\n",
                       ZEL_LOG_PREFIX, (unsigned long long)disk->major,
                       (unsigned long long)disk->first_minor, smrf->major, smrf->minor);

        swap_in_hook(smrf, disk->queue, newMRF);
        atomic_inc(&smrf->mapped);

        spin_lock_irqsave(&mrf_mapping_lock, flags);
        if (mrf_hash && !smrf_in_table_locked(smrf))
                list_add(&smrf->list, mrf_bucket(smrf->major, smrf->minor));
        smrf->draining = 0;
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        return 0;
}

// Puts the saved function back on `q` unless another driver's function has
// replaced the hook meanwhile. Takes the queue lock; never sleeps.
static void restore_queue(struct saved_mrf *smrf, struct request_queue *q)
{
        unsigned long flags = 0;

        if (q->queue_lock)
                spin_lock_irqsave(q->queue_lock, flags);
        if (q->make_request_fn != smrf->omrf)
                printk(KERN_INFO "%s: INFO: Not resetting mapping because mapping has changed "
                                 "on device (%d,%d)!\n",
                       ZEL_LOG_PREFIX, smrf->major, smrf->minor);
        else
                q->make_request_fn = smrf->mrf;
        if (q->queue_lock)
                spin_unlock_irqrestore(q->queue_lock, flags);
}

// Writes out the whole disk and every partition of `disk`, skipping minors
// without a device. May sleep.
static void flush_disk_minors(struct gendisk *disk)
{
        struct block_device *bdev;
        int minor;

        printk(KERN_INFO "%s: INFO: Flusing devices (%llu,%llu)->(%llu)\n", ZEL_LOG_PREFIX,
               (unsigned long long)disk->major, (unsigned long long)disk->first_minor,
               (unsigned long long)(disk->first_minor + disk->minors - 1));
        for (minor = disk->first_minor; minor < disk->first_minor + disk->minors; minor++) {
                bdev = bdget(MKDEV(disk->major, minor));
                if (!bdev)
                        continue;
                fsync_bdev(bdev);
                bdput(bdev);
        }
}

// Takes `smrf` out of its bucket once no counted request is inside the hook;
// true when it did (or the record was not in the table). Stops further
// counting first. Takes mrf_mapping_lock; never sleeps.
static bool remove_drained_smrf(struct saved_mrf *smrf)
{
        unsigned long flags;
        bool done = false;

        spin_lock_irqsave(&mrf_mapping_lock, flags);
        smrf->draining = 1;
        if (smrf->in_hook == 0) {
                if (smrf_in_table_locked(smrf))
                        list_del_init(&smrf->list);
                done = true;
        }
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        return done;
}

int unset_mrf(struct saved_mrf *smrf)
{
        struct block_device *bdev;
        struct gendisk *disk;

        if (!smrf)
                return 1;
        if (atomic_dec_return(&smrf->mapped) > 0)
                return 0;

        printk(KERN_INFO "%s: INFO: Stopping mapping (%d,%d).\n", ZEL_LOG_PREFIX, smrf->major,
               smrf->minor);
        bdev = bdget(MKDEV(smrf->major, smrf->minor));
        if (!bdev) {
                printk(KERN_WARNING "%s: INFO: Could not find (%d,%d) for unmapping!\n",
                       ZEL_LOG_PREFIX, smrf->major, smrf->minor);
                return 0;
        }
        disk = bdev->bd_disk;
        if (!disk) {
                printk(KERN_WARNING "%s: INFO: Device (%d,%d) is offline.\n", ZEL_LOG_PREFIX,
                       smrf->major, smrf->minor);
                bdput(bdev);
                return 1;
        }
        if (!disk->queue) {
                printk(KERN_ERR "%s: ERROR: Could not get device queue for (%d,%d)!\n",
                       ZEL_LOG_PREFIX, smrf->major, smrf->minor);
                bdput(bdev);
                return 1;
        }

        restore_queue(smrf, disk->queue);
        flush_disk_minors(disk);
        // Requests already inside the hook still look the record up: let them
        // leave before it goes.
        wait_event(smrf->drain_wait, remove_drained_smrf(smrf));
        bdput(bdev);
        return 0;
}

make_request_fn *get_mrf_fn(struct block_device *bdev)
{
        struct block_device *whole;
        struct saved_mrf *smrf;

        if (!bdev) {
                printk(KERN_ERR "%s: ERROR: Get make request function for null block device!\n",
                       ZEL_LOG_PREFIX);
                return NULL;
        }
        whole = whole_bdev(bdev);
        smrf = find_smrf(whole);
        if (!smrf) {
                printk(KERN_ERR "%s: ERROR: Could not find mrf for device (%d,%d)\n",
                       ZEL_LOG_PREFIX, MAJOR(whole->bd_dev), MINOR(whole->bd_dev));
                return NULL;
        }
        return smrf->mrf;
}

struct saved_mrf *enter_mrf_hook(struct block_device *bdev)
{
        struct saved_mrf *smrf = NULL;
        struct gendisk *disk;
        unsigned long flags;

        if (!bdev)
                return NULL;
        disk = whole_bdev(bdev)->bd_disk;
        if (!disk)
                return NULL;
        spin_lock_irqsave(&mrf_mapping_lock, flags);
        smrf = lookup_smrf_locked(disk->major, disk->first_minor);
        if (smrf && smrf->draining)
                smrf = NULL;
        if (smrf)
                smrf->in_hook++;
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        return smrf;
}

void exit_mrf_hook(struct saved_mrf *smrf)
{
        unsigned long flags;

        if (!smrf)
                return;
        // The wake-up stays under the lock: once the drainer sees in_hook at 0
        // it may free the record, so nothing here may touch it afterwards.
        spin_lock_irqsave(&mrf_mapping_lock, flags);
        if (--smrf->in_hook == 0)
                wake_up_all(&smrf->drain_wait);
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
}
