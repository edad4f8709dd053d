// Request queues and bio submission.
//
// generic_make_request() keeps the submission loop of Linux 3.10: the first
// submission in a task puts a list on current->bio_list, calls the queue's
// make_request_fn and then dispatches, in order, the bios that were added to
// that list meanwhile; a submission from inside a make_request_fn only appends
// to the list. So a driver's own submissions run after its make_request_fn
// returns, never recursively, unless the driver takes the list away from the
// task while it works.
#include "kernel/block.h"

#include "kernel/blk_internal.h"
#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "kernel/time.h"

#include <new>

// ---------------------------------------------------------------------------
// Queues.

void blk_set_default_limits(struct queue_limits *lim)
{
        memset(lim, 0, sizeof(*lim));
        lim->max_segments = BLK_MAX_SEGMENTS;
        lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
        lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
        lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
        lim->discard_granularity = 0;
}

void blk_set_stacking_limits(struct queue_limits *lim)
{
        blk_set_default_limits(lim);
        lim->max_segments = 0xffff;
        lim->max_sectors = lim->max_hw_sectors = 0xffffffffu;
        lim->max_segment_size = 0xffffffffu;
}

struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id)
{
        might_sleep_if(gfp_mask & __GFP_WAIT);
        if (should_fail("queue", NULL))
                return NULL;
        struct request_queue *q = new (std::nothrow) request_queue();
        if (!q)
                return NULL;
        spin_lock_init(&q->__queue_lock);
        q->queue_lock = &q->__queue_lock;
        blk_set_default_limits(&q->limits);
        atomic_set(&q->zel_refcnt, 1);
        q->node = node_id;
        return q;
}

struct request_queue *blk_alloc_queue(gfp_t gfp_mask)
{
        return blk_alloc_queue_node(gfp_mask, NUMA_NO_NODE);
}

void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn)
{
        q->make_request_fn = mfn;
        blk_set_default_limits(&q->limits);
}

bool blk_get_queue(struct request_queue *q)
{
        if (!q)
                return false;
        atomic_inc(&q->zel_refcnt);
        return true;
}

// Frees a queue a grace period after its last user left. Never sleeps.
static void free_queue_rcu(struct rcu_head *head)
{
        delete container_of(head, struct request_queue, zel_rcu);
}

// Frees the queue once no reference is left and no make_request_fn call is
// running; whichever of the last put and the last call comes second frees it.
// Inside a read-side section, after the caller's own change of either count
// (sequentially consistent, so of two that race one sees the other's).
static void queue_release_if_unused(struct request_queue *q)
{
        smp_mb();
        if (atomic_read(&q->zel_refcnt) || q->zel_dispatching.sum())
                return;
        if (__atomic_exchange_n(&q->zel_freed, 1, __ATOMIC_SEQ_CST))
                return;
        call_rcu(&q->zel_rcu, free_queue_rcu);
}

void blk_put_queue(struct request_queue *q)
{
        if (!q)
                return;
        rcu_read_lock();
        if (atomic_dec_and_test(&q->zel_refcnt))
                queue_release_if_unused(q);
        rcu_read_unlock();
}

bool blk_queue_dying(struct request_queue *q)
{
        return __atomic_load_n(&q->queue_flags, __ATOMIC_SEQ_CST) & (1UL << QUEUE_FLAG_DYING);
}

void blk_cleanup_queue(struct request_queue *q)
{
        if (!q)
                return;
        might_sleep();
        __atomic_fetch_or(&q->queue_flags, 1UL << QUEUE_FLAG_DYING | 1UL << QUEUE_FLAG_DEAD,
                          __ATOMIC_SEQ_CST);
        blk_put_queue(q);
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
        if ((max_hw_sectors << 9) < PAGE_SIZE) {
                max_hw_sectors = 1 << (PAGE_SHIFT - 9);
                printk(KERN_INFO "blk_queue_max_hw_sectors: set to minimum %u\n", max_hw_sectors);
        }
        q->limits.max_hw_sectors = max_hw_sectors;
        q->limits.max_sectors = min_t(unsigned int, max_hw_sectors, BLK_DEF_MAX_SECTORS);
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
        if (!max_segments) {
                max_segments = 1;
                printk(KERN_INFO "blk_queue_max_segments: set to minimum %u\n", max_segments);
        }
        q->limits.max_segments = max_segments;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
        if (max_size < PAGE_SIZE) {
                max_size = PAGE_SIZE;
                printk(KERN_INFO "blk_queue_max_segment_size: set to minimum %u\n", max_size);
        }
        q->limits.max_segment_size = max_size;
}

void blk_queue_logical_block_size(struct request_queue *q, unsigned short size)
{
        q->limits.logical_block_size = size;
        if (q->limits.physical_block_size < size)
                q->limits.physical_block_size = size;
        if (q->limits.io_min < q->limits.physical_block_size)
                q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
        q->limits.physical_block_size = size;
        if (q->limits.physical_block_size < q->limits.logical_block_size)
                q->limits.physical_block_size = q->limits.logical_block_size;
        if (q->limits.io_min < q->limits.physical_block_size)
                q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors)
{
        q->limits.max_discard_sectors = max_discard_sectors;
}

void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_sectors)
{
        q->limits.max_write_same_sectors = max_sectors;
}

void blk_queue_flush(struct request_queue *q, unsigned int flush)
{
        WARN_ON(flush & ~(REQ_FLUSH | REQ_FUA));
        if (WARN_ON(!(flush & REQ_FLUSH) && (flush & REQ_FUA)))
                flush &= ~REQ_FUA;
        q->flush_flags = flush & (REQ_FLUSH | REQ_FUA);
}

// ---------------------------------------------------------------------------
// Submission.

static void handle_bad_sector(struct bio *bio, sector_t maxsector)
{
        char b[BDEVNAME_SIZE];
        printk(KERN_INFO "attempt to access beyond end of device\n");
        printk(KERN_INFO "%s: rw=%ld, want=%llu, limit=%llu\n", bdevname(bio->bi_bdev, b),
               (long)bio->bi_rw, (unsigned long long)bio_end_sector(bio),
               (unsigned long long)maxsector);
}

// True when the bio lies within its device.
static bool bio_within_device(struct bio *bio)
{
        sector_t maxsector = bdev_nr_sectors(bio->bi_bdev);
        sector_t nr = bio_sectors(bio);
        if (!nr)
                return true;
        if (maxsector < nr || maxsector - nr < bio->bi_sector) {
                bio->bi_flags |= 1UL << BIO_EOF;
                handle_bad_sector(bio, maxsector);
                return false;
        }
        return true;
}

// Sends a partition's bio to the whole disk: sectors count from the disk's
// start from here on.
static void blk_partition_remap(struct bio *bio)
{
        struct block_device *bdev = bio->bi_bdev;
        if (bdev->bd_contains && bdev != bdev->bd_contains) {
                bio->bi_sector += bdev->bd_part->start_sect;
                bio->bi_bdev = bdev->bd_contains;
        }
}

// The queue's current make_request_fn. Drivers swap it under queue_lock;
// the submission reads it without the lock, as Linux does: the pointer is
// loaded in one atomic access, so a swap is never seen half done.
static make_request_fn *queue_make_request_fn(struct request_queue *q)
{
        return q->make_request_fn;
}

// Validates and remaps a bio; false when it was completed here.
static bool generic_make_request_checks(struct bio *bio)
{
        int err = -EIO;
        struct request_queue *q;

        if (!bio->bi_bdev || !bio->bi_bdev->bd_disk) {
                printk(KERN_ERR "generic_make_request: Trying to access nonexistent "
                                "block-device (sector %llu)\n",
                       (unsigned long long)bio->bi_sector);
                goto end_io;
        }
        q = bdev_get_queue(bio->bi_bdev);
        if (!q || !queue_make_request_fn(q)) {
                printk(KERN_ERR "generic_make_request: Trying to access nonexistent "
                                "block-device (sector %llu)\n",
                       (unsigned long long)bio->bi_sector);
                goto end_io;
        }
        if (!bio_within_device(bio))
                goto end_io;
        blk_partition_remap(bio);
        if (!bio_within_device(bio))
                goto end_io;

        // A device without a volatile cache has nothing to flush.
        if ((bio->bi_rw & (REQ_FLUSH | REQ_FUA)) && !q->flush_flags) {
                bio->bi_rw &= ~(REQ_FLUSH | REQ_FUA);
                if (!bio_sectors(bio)) {
                        err = 0;
                        goto end_io;
                }
        }
        if ((bio->bi_rw & REQ_DISCARD) && !q->limits.max_discard_sectors) {
                err = -EOPNOTSUPP;
                goto end_io;
        }
        if ((bio->bi_rw & REQ_WRITE_SAME) && !q->limits.max_write_same_sectors) {
                err = -EOPNOTSUPP;
                goto end_io;
        }
        return true;

end_io:
        bio_endio(bio, err);
        return false;
}

// Counts a make_request_fn call entering the queue, in the calling thread's
// share: the full barrier orders it before the caller's test of the dying
// flag, against blk_cleanup_queue's flag and then its callers' sums.
static void queue_enter(struct request_queue *q)
{
        q->zel_dispatching.add(1);
        smp_mb();
}

// Counts the call out again; the last one out of a queue that lost its last
// reference meanwhile frees it.
static void queue_exit(struct request_queue *q)
{
        rcu_read_lock();
        q->zel_dispatching.add(-1);
        smp_mb();
        if (unlikely(!atomic_read(&q->zel_refcnt)))
                queue_release_if_unused(q);
        rcu_read_unlock();
}

// Calls the make_request_fn of the bio's queue counted as running, so that a
// blk_cleanup_queue meanwhile cannot free the queue under the call and
// blk_queue_wait_idle waits for it. The count writes only the calling
// thread's share, not a line common to every submitter.
static void dispatch_bio(struct bio *bio)
{
        struct request_queue *q = bdev_get_queue(bio->bi_bdev);
        if (!q) {
                bio_endio(bio, -EIO);
                return;
        }
        queue_enter(q);
        if (blk_queue_dying(q)) {
                queue_exit(q);
                bio_endio(bio, -EIO);
                return;
        }
#ifdef ZEL_DEBUG_CHECKS
        bio->bi_done = 0;
#endif
        queue_make_request_fn(q)(q, bio);
        queue_exit(q);
}

void blk_queue_wait_idle(struct request_queue *q)
{
        might_sleep();
        smp_mb();
        while (q->zel_dispatching.sum() > 0)
                msleep(1);
}

void generic_make_request(struct bio *bio)
{
        struct bio_list bio_list_on_stack;

        if (!generic_make_request_checks(bio))
                return;

        // Inside a make_request_fn already: the outer loop dispatches it.
        if (current->bio_list) {
                bio_list_add(current->bio_list, bio);
                return;
        }

        BUG_ON(bio->bi_next);
        bio_list_init(&bio_list_on_stack);
        current->bio_list = &bio_list_on_stack;
        do {
                dispatch_bio(bio);
                // The make_request_fn may have set the list aside for a while;
                // it must have put it back before it returned.
                bio = current->bio_list ? bio_list_pop(current->bio_list) : NULL;
        } while (bio);
        current->bio_list = NULL;
}

void submit_bio(int rw, struct bio *bio)
{
        bio->bi_rw |= (unsigned long)rw;
        generic_make_request(bio);
}

// ---------------------------------------------------------------------------
// Flush.

struct flush_wait {
        struct completion done;
        int error;
};

static void flush_end_io(struct bio *bio, int err)
{
        struct flush_wait *w = (struct flush_wait *)bio->bi_private;
        if (err == -EOPNOTSUPP)
                bio->bi_flags |= 1UL << BIO_EOPNOTSUPP;
        w->error = err;
        complete(&w->done);
}

int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector)
{
        struct flush_wait w;
        struct request_queue *q;
        struct bio *bio;
        int ret;

        might_sleep();
        if (!bdev || !bdev->bd_disk)
                return -ENXIO;
        q = bdev_get_queue(bdev);
        if (!q)
                return -ENXIO;
        if (!q->flush_flags)
                return 0;
        bio = bio_alloc(gfp_mask, 0);
        if (!bio)
                return -ENOMEM;
        init_completion(&w.done);
        w.error = 0;
        bio->bi_end_io = flush_end_io;
        bio->bi_bdev = bdev;
        bio->bi_private = &w;
        submit_bio(WRITE_FLUSH, bio);
        wait_for_completion(&w.done);
        if (error_sector)
                *error_sector = bio->bi_sector;
        ret = w.error;
        if (bio_flagged(bio, BIO_EOPNOTSUPP))
                ret = -EOPNOTSUPP;
        bio_put(bio);
        return ret;
}
