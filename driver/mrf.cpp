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
//
// Every request looks its disk's record up, so lookups take no lock: they walk
// the bucket inside an RCU read-side section, and the count of requests inside
// the hook is a drain_count, raised and lowered without a locked instruction.
// The drain makes the count exact with a grace period (see drain_smrf()). A
// record leaves its bucket only after a grace period past the last counted
// request.
#include "driver/mrf.h"

#include "driver/cow.h"
#include "kernel/mm.h"
#include "kernel/percpu.h"
#include "kernel/printk.h"
#include "kernel/rculist.h"

// 64-bit golden-ratio multiplier of the kernel's hash_64().
#define MRF_GOLDEN_RATIO_64 0x9e37fffffffc0001ULL

struct list_head *mrf_hash;
DEFINE_SPINLOCK(mrf_mapping_lock);

// What requests look at before the table (see mrf.h): its own line.
struct saved_mrf *mrf_last ____cacheline_aligned;

// Bucket index of the disk (major, minor). Pure.
static unsigned int mrf_bucket_index(int major, int minor)
{
        u64 key = (u32)(((u32)major << MINORBITS) | (u32)minor);

        return (unsigned int)((key * MRF_GOLDEN_RATIO_64) >> (64 - MRF_HASH_BITS));
}

// Bucket of the disk (major, minor). Caller holds mrf_mapping_lock.
static struct list_head *mrf_bucket(int major, int minor)
{
        return &mrf_hash[mrf_bucket_index(major, minor)];
}

struct saved_mrf *lookup_smrf_table_rcu(int major, int minor)
{
        struct list_head *hash;
        struct saved_mrf *smrf;

        hash = rcu_dereference(mrf_hash);
        if (!hash)
                return NULL;
        list_for_each_entry_rcu(smrf, &hash[mrf_bucket_index(major, minor)], list)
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
        RCU_INIT_POINTER(mrf_last, NULL);
        kfree(mrf_hash);
        mrf_hash = NULL;
}

// Looks up the record of bdev's disk. Sets *missing when the device or its
// disk is absent (already logged). Never sleeps.
static struct saved_mrf *find_smrf_disk(struct block_device *bdev, bool *missing)
{
        struct saved_mrf *smrf;
        struct gendisk *disk;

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
        rcu_read_lock();
        smrf = lookup_smrf_rcu(disk->major, disk->first_minor);
        rcu_read_unlock();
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
        if (smrf && drain_count_init(&smrf->in_hook, &smrf->drain_wait)) {
                kfree(smrf);
                smrf = NULL;
        }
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
        drain_count_free(&smrf->in_hook);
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
                ACCESS_ONCE(smrf->mrf) = q->make_request_fn;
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
                list_add_rcu(&smrf->list, mrf_bucket(smrf->major, smrf->minor));
        if (mrf_hash)
                rcu_assign_pointer(mrf_last, smrf);
        // A record drained before comes back with its count at 0: the drain
        // waited for that and a grace period, so no request still touches it.
        if (drain_count_draining(&smrf->in_hook))
                drain_count_revive(&smrf->in_hook);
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

// Lets the requests counted inside the hook leave, then takes `smrf` out of
// its bucket: no new request is counted from the moment the drain starts,
// and once every counted one has left, the record leaves the table. May
// sleep; takes mrf_mapping_lock.
static void drain_smrf(struct saved_mrf *smrf)
{
        unsigned long flags;

        spin_lock_irqsave(&mrf_mapping_lock, flags);
        drain_count_start(&smrf->in_hook);
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        // Every enter_mrf_hook() and exit_mrf_hook() that missed the drain
        // has counted itself on its CPU; every later one counts nothing
        // (entry) or lowers the shared count (exit).
        synchronize_rcu();
        // Once folded, the exit that takes the count to 0 wakes the drainer.
        drain_count_fold(&smrf->in_hook);
        drain_count_wait(&smrf->in_hook);

        spin_lock_irqsave(&mrf_mapping_lock, flags);
        if (smrf_in_table_locked(smrf))
                list_del_rcu(&smrf->list);
        if (mrf_last == smrf)
                RCU_INIT_POINTER(mrf_last, NULL);
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        // Lookups standing on the record, and exit_mrf_hook() calls still
        // touching it, are done before it may be linked again or freed.
        synchronize_rcu();
        INIT_LIST_HEAD(&smrf->list);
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
        drain_smrf(smrf);
        bdput(bdev);
        return 0;
}

make_request_fn *get_mrf_fn(struct block_device *bdev)
{
        struct block_device *whole;
        struct saved_mrf *smrf;
        make_request_fn *mrf;

        if (!bdev) {
                printk(KERN_ERR "%s: ERROR: Get make request function for null block device!\n",
                       ZEL_LOG_PREFIX);
                return NULL;
        }
        whole = whole_bdev(bdev);
        if (whole->bd_disk) {
                rcu_read_lock();
                smrf = lookup_smrf_rcu(whole->bd_disk->major, whole->bd_disk->first_minor);
                mrf = smrf ? (make_request_fn *)ACCESS_ONCE(smrf->mrf) : NULL;
                rcu_read_unlock();
                if (smrf)
                        return mrf;
        } else {
                printk(KERN_ERR "%s: ERROR: get_smrf: no disk!\n", ZEL_LOG_PREFIX);
        }
        printk(KERN_ERR "%s: ERROR: Could not find mrf for device (%d,%d)\n", ZEL_LOG_PREFIX,
               MAJOR(whole->bd_dev), MINOR(whole->bd_dev));
        return NULL;
}

struct saved_mrf *enter_mrf_hook(struct block_device *bdev)
{
        struct saved_mrf *smrf;

        rcu_read_lock();
        smrf = enter_mrf_hook_rcu(bdev);
        rcu_read_unlock();
        return smrf;
}
