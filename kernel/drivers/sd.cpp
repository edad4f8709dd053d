// Names, numbers, setup and fault plans shared by the layer's disks.
#include "kernel/drivers/sd.h"

#include "kernel/blk_internal.h"
#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/init.h"
#include "kernel/printk.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

namespace
{

// Indexes in use; major 8 is registered while the set is not empty.
std::mutex sd_lock;
// Both sets exist only between sd_boot and sd_shutdown. Outside that time the pointers are NULL,
// so no index may be taken or given back then.
std::set<int> *sd_indexes;            // guarded by sd_lock
std::set<struct sd_disk *> *sd_disks; // disks holding an index; guarded by sd_lock

} // namespace

// Letters come out last first and are then copied in reverse. Index 27 starts as 28, drops to 27
// and gives b with 1 left; that drops to 0 and gives a, so the name is sdab. len must be at least
// 1; a short buffer gets a cut but terminated name.
char *sd_format_name(int index, char *buf, size_t len)
{
        // Bijective base 26 like Linux's sd: a..z, aa..az, ba...
        char tmp[8];
        int n = 0;
        index++;
        while (index > 0 && n < (int)sizeof(tmp)) {
                index--;
                tmp[n++] = (char)('a' + index % 26);
                index /= 26;
        }
        size_t pos = (size_t)snprintf(buf, len, "sd");
        while (n > 0 && pos + 1 < len)
                buf[pos++] = tmp[--n];
        buf[pos < len ? pos : len - 1] = '\0';
        return buf;
}

// Picks the lowest free index: with 0 and 2 taken the next disk gets 1. The lock stays held across
// register_blkdev so that two first disks cannot both register the major. On an error nothing is
// inserted and sd->index is unchanged.
int sd_get_index(struct sd_disk *sd)
{
        std::lock_guard<std::mutex> g(sd_lock);
        int index = 0;
        while (sd_indexes->count(index))
                index++;
        if (index >= SD_MAX_DISKS)
                return -ENOSPC;
        if (sd_indexes->empty()) {
                int err = register_blkdev(SD_MAJOR, "sd");
                if (err < 0)
                        return err;
        }
        sd_indexes->insert(index);
        sd_disks->insert(sd);
        sd->index = index;
        return 0;
}

// Call it once the gendisk is gone, since the index, and with it the name and minors, can be taken
// again at once. Setting -1 turns a second call into a no-op.
void sd_put_index(struct sd_disk *sd)
{
        if (sd->index < 0)
                return;
        std::lock_guard<std::mutex> g(sd_lock);
        sd_indexes->erase(sd->index);
        sd_disks->erase(sd);
        sd->index = -1;
        if (sd_indexes->empty())
                unregister_blkdev(SD_MAJOR, "sd");
}

static const struct block_device_operations sd_fops = {
    .open = NULL,
    .release = NULL,
    .ioctl = NULL,
    .compat_ioctl = NULL,
    .owner = NULL,
};

// Declares the configured partitions of a disk already added.
static void sd_declare_parts(struct sd_disk *sd, const struct disk_config *cfg)
{
        for (int i = 0; i < cfg->nr_parts && i < SD_MINORS - 1; i++) {
                const struct disk_part_decl *d = &cfg->parts[i];
                struct hd_struct *p =
                    add_partition(sd->disk, d->partno, d->start, d->nr_sects, 0, NULL);
                if (IS_ERR(p))
                        printk(KERN_WARNING "%s: declared partition %d refused: %ld\n",
                               sd->disk->disk_name, d->partno, PTR_ERR(p));
        }
}

// sd->index must be taken before, as name and minors derive from it. add_disk makes the disk
// reachable and may read the partition table through mfn, so the driver's data has to be ready to
// serve bios before this call.
int sd_disk_add(struct sd_disk *sd, const struct disk_config *cfg, sector_t capacity,
                make_request_fn *mfn, void *private_data)
{
        int err = -ENOMEM;

        might_sleep();
        spin_lock_init(&sd->fault_lock);
        sd->queue = blk_alloc_queue(GFP_KERNEL);
        if (!sd->queue)
                return -ENOMEM;
        blk_queue_make_request(sd->queue, mfn);
        blk_queue_max_hw_sectors(sd->queue, 1024);
        sd->queue->queuedata = private_data;
        if (cfg->write_cache)
                blk_queue_flush(sd->queue, REQ_FLUSH | REQ_FUA);

        sd->disk = alloc_disk(SD_MINORS);
        if (!sd->disk)
                goto out_free_queue;
        sd->disk->major = SD_MAJOR;
        sd->disk->first_minor = sd->index * SD_MINORS;
        sd->disk->fops = &sd_fops;
        sd->disk->queue = sd->queue;
        sd->disk->private_data = private_data;
        sd_format_name(sd->index, sd->disk->disk_name, DISK_NAME_LEN);
        set_capacity(sd->disk, capacity);
        // Has to be set before add_disk, which would otherwise look for a table on the disk
        // besides the declared partitions.
        if (cfg->nr_parts)
                sd->disk->flags |= GENHD_FL_NO_PART_SCAN;
        add_disk(sd->disk);
        // add_disk gives no result to check here, so a missing UP flag is the sign of failure.
        if (!(sd->disk->flags & GENHD_FL_UP)) {
                err = -EBUSY; // its device numbers are taken
                goto out_put_disk;
        }
        sd_declare_parts(sd, cfg);
        return 0;

out_put_disk:
        put_disk(sd->disk);
        sd->disk = NULL;
out_free_queue:
        blk_cleanup_queue(sd->queue);
        sd->queue = NULL;
        return err;
}

void sd_disk_remove(struct sd_disk *sd)
{
        struct request_queue *q = sd->queue;

        might_sleep();
        del_gendisk(sd->disk);
        if (q) {
                // No make_request_fn call may run on the driver's data after this.
                blk_get_queue(q);
                // The extra reference keeps q valid after blk_cleanup_queue gives up the record's
                // own. Cleanup comes before the wait so that no new bios enter while the running
                // ones drain.
                blk_cleanup_queue(q);
                blk_queue_wait_idle(q);
                blk_put_queue(q);
        }
        put_disk(sd->disk);
        sd->disk = NULL;
        sd->queue = NULL;
}

// True when the bio touches [start, end).
static bool bio_hits(struct bio *bio, sector_t start, sector_t end)
{
        // Without this an empty range could hit: [5, 5) against a bio of sectors 4 and 5 passes
        // the overlap test below. It also makes a zeroed plan match nothing.
        if (end <= start)
                return false;
        sector_t s = bio->bi_sector, e = bio_end_sector(bio);
        // A bio without data, such as a bare flush, counts as one sector at its position, so a
        // range can still fail it.
        if (e == s)
                e = s + 1;
        return s < end && start < e;
}

// The stats share of the calling host thread, fixed at its first bio.
static struct sd_stat_shard *sd_stat_share(struct sd_disk *sd)
{
        // Host threads are numbered once for all disks, and the number modulo 16 picks the share.
        // Threads 0 and 16 land on the same one, which is why the adds must be atomic.
        static std::atomic<unsigned int> next_share;
        thread_local unsigned int share = next_share.fetch_add(1, std::memory_order_relaxed);
        return &sd->stats[share % SD_STAT_SHARDS];
}

static void sd_stat_add(long *counter, long n)
{
        __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}

static long sd_stat_read(const long *counter)
{
        return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

// An error does not return early: a failing bio is still counted with its full sectors, and in
// failed as well. The fault point is asked first, and its -EIO wins over the plan's error.
int sd_disk_check(struct sd_disk *sd, struct bio *bio)
{
        unsigned long flags;
        bool write = bio_data_dir(bio) == WRITE;
        struct sd_stat_shard *st = sd_stat_share(sd);
        int err = 0;

        if (should_fail(write ? "disk_write" : "disk_read", sd->disk->disk_name))
                err = -EIO;
        // Spares bios the lock while no plan is set. The ranges are then read under fault_lock, as
        // the plan may change after this load.
        if (__atomic_load_n(&sd->plan_armed, __ATOMIC_ACQUIRE)) {
                spin_lock_irqsave(&sd->fault_lock, flags);
                if (!err && write &&
                    bio_hits(bio, sd->plan.write_fail_start, sd->plan.write_fail_end))
                        err = sd->plan.error ? sd->plan.error : -EIO;
                if (!err && !write &&
                    bio_hits(bio, sd->plan.read_fail_start, sd->plan.read_fail_end))
                        err = sd->plan.error ? sd->plan.error : -EIO;
                spin_unlock_irqrestore(&sd->fault_lock, flags);
        }
        if (bio->bi_rw & REQ_FLUSH)
                sd_stat_add(&st->flushes, 1);
        if (bio_sectors(bio)) {
                if (write) {
                        sd_stat_add(&st->writes, 1);
                        sd_stat_add(&st->sectors_written, bio_sectors(bio));
                } else {
                        sd_stat_add(&st->reads, 1);
                        sd_stat_add(&st->sectors_read, bio_sectors(bio));
                }
        }
        if (err)
                sd_stat_add(&st->failed, 1);
        return err;
}

unsigned int sd_disk_delay(struct sd_disk *sd)
{
        unsigned long flags;
        unsigned int d;

        if (!__atomic_load_n(&sd->plan_armed, __ATOMIC_ACQUIRE))
                return 0;
        spin_lock_irqsave(&sd->fault_lock, flags);
        d = sd->plan.delay_msecs;
        spin_unlock_irqrestore(&sd->fault_lock, flags);
        return d;
}

// Copies the plan, so the caller may reuse its own; NULL clears it. A bio already past
// sd_disk_check keeps the result it got.
void sd_disk_set_faults(struct sd_disk *sd, const struct disk_fault_plan *plan)
{
        unsigned long flags;
        spin_lock_irqsave(&sd->fault_lock, flags);
        if (plan)
                sd->plan = *plan;
        else
                memset(&sd->plan, 0, sizeof(sd->plan));
        // A plan with only error set stays unarmed, as it has no range to apply to. Storing under
        // the lock keeps the flag in step with the plan when two setters race.
        __atomic_store_n(&sd->plan_armed,
                         sd->plan.read_fail_end > sd->plan.read_fail_start ||
                             sd->plan.write_fail_end > sd->plan.write_fail_start ||
                             sd->plan.delay_msecs,
                         __ATOMIC_RELEASE);
        spin_unlock_irqrestore(&sd->fault_lock, flags);
}

// Reads the counters one after another without a lock, so the sums are a consistent picture only
// while no bio is being counted.
void sd_disk_get_stats(struct sd_disk *sd, struct disk_stats *st)
{
        memset(st, 0, sizeof(*st));
        for (const struct sd_stat_shard &s : sd->stats) {
                st->reads += sd_stat_read(&s.reads);
                st->writes += sd_stat_read(&s.writes);
                st->flushes += sd_stat_read(&s.flushes);
                st->failed += sd_stat_read(&s.failed);
                st->sectors_read += sd_stat_read(&s.sectors_read);
                st->sectors_written += sd_stat_read(&s.sectors_written);
        }
}

static void sd_boot(void)
{
        std::lock_guard<std::mutex> g(sd_lock);
        sd_indexes = new std::set<int>();
        sd_disks = new std::set<struct sd_disk *>();
}

// Destroys the disks a test or tool left behind, as a power-off would.
static void sd_shutdown(void)
{
        for (;;) {
                struct sd_disk *sd;
                {
                        std::lock_guard<std::mutex> g(sd_lock);
                        if (sd_disks->empty())
                                break;
                        sd = *sd_disks->begin();
                        if (!sd->destroy) {
                                sd_disks->erase(sd);
                                continue;
                        }
                }
                // Called without sd_lock, because giving the index back takes the same
                // non-recursive mutex. destroy has to lead to sd_put_index: the loop ends only
                // when the set is empty, and that call removes the disk from it.
                sd->destroy(sd);
        }
        std::lock_guard<std::mutex> g(sd_lock);
        delete sd_indexes;
        delete sd_disks;
        sd_indexes = NULL;
        sd_disks = NULL;
}

ZEL_SUBSYS(sd, SUBSYS_ORDER_DRIVERS, sd_boot, sd_shutdown);
