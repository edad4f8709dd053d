// The saved make-request-function table against a disk of the layer: sharing
// of one record per disk, installation through a partition, restore only by the
// last holder, an offline disk, another driver's hook on top, and the drain of
// requests that are inside the hook when it comes off.
#include "driver/mrf.h"
#include "driver/test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kernel/machine.h"
#include "kernel/mm.h"
#include "kernel/percpu.h"
#include "kernel/printk.h"
#include "kernel/rcu_gp.h"
#include "kernel/sched.h"

namespace
{

// The disk's own function: completes every bio at once and counts it.
atomic_t orig_calls;
void orig_fn(struct request_queue *, struct bio *bio)
{
        atomic_inc(&orig_calls);
        bio_endio(bio, 0);
}

// A function another driver might stack on top; also completes and counts.
atomic_t other_calls;
void other_fn(struct request_queue *, struct bio *bio)
{
        atomic_inc(&other_calls);
        bio_endio(bio, 0);
}

// The hook, shaped like the driver's request entry: counted in on entry, the
// replaced function looked up later (after `hook_gate` when one is set), the
// request failed only when no function is found.
struct completion *hook_entered;
struct completion *hook_gate;
void hook_fn(struct request_queue *q, struct bio *bio)
{
        struct saved_mrf *smrf = enter_mrf_hook(bio->bi_bdev);
        make_request_fn *fn;

        if (hook_entered)
                complete(hook_entered);
        if (hook_gate)
                wait_for_completion(hook_gate);
        fn = get_mrf_fn(bio->bi_bdev);
        if (fn)
                fn(q, bio);
        else
                bio_endio(bio, -EIO);
        exit_mrf_hook(smrf);
}

void hook2_fn(struct request_queue *q, struct bio *bio)
{
        hook_fn(q, bio);
}

// True when the log holds a line with `text` (at `level`, unless negative).
bool logged(const char *text, int level = -1)
{
        return log_contains(text, level);
}

const fmode_t kMode = FMODE_READ | FMODE_WRITE;
const int kMinors = 16;

// True when `smrf` is linked in the bucket the golden-ratio hash gives its key.
bool in_its_bucket(struct saved_mrf *smrf)
{
        u64 key = ((u32)smrf->major << 20) | (u32)smrf->minor;
        struct list_head *bucket = &mrf_hash[(key * 0x9e37fffffffc0001ULL) >> 52];
        struct saved_mrf *pos;
        unsigned long flags;
        bool found = false;

        spin_lock_irqsave(&mrf_mapping_lock, flags);
        list_for_each_entry(pos, bucket, list)
        {
                if (pos == smrf)
                        found = true;
        }
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        return found;
}

// A machine with one partitioned disk (partitions 1 and 2) and the table.
class MrfTable : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                atomic_set(&orig_calls, 0);
                atomic_set(&other_calls, 0);
                hook_entered = hook_gate = nullptr;
                ASSERT_EQ(init_mrf_hash(), 1);
                major_ = register_blkdev(0, "mrftest");
                ASSERT_GT(major_, 0);
                add_test_disk(&q_, &disk_, orig_fn, 0, "mrft");
                ASSERT_NE(disk_, nullptr);
                ASSERT_FALSE(IS_ERR(add_partition(disk_, 1, 64, 1024, 0, NULL)));
                ASSERT_FALSE(IS_ERR(add_partition(disk_, 2, 2048, 1024, 0, NULL)));
                whole_ = open_dev(0);
                part1_ = open_dev(1);
                part2_ = open_dev(2);
                ASSERT_NE(whole_, nullptr);
                ASSERT_NE(part1_, nullptr);
                ASSERT_NE(part2_, nullptr);
        }

        void TearDown() override
        {
                close_dev(&part2_);
                close_dev(&part1_);
                close_dev(&whole_);
                del_gendisk(disk_);
                blk_cleanup_queue(q_);
                put_disk(disk_);
                unregister_blkdev(major_, "mrftest");
                free_mrf_hash();
                free_mrf_hash();
                EXPECT_EQ(mrf_hash, nullptr);
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }

        // Adds a disk of the fixture's major at `first_minor` whose queue
        // runs `fn`; *disk stays NULL when it cannot be had.
        void add_test_disk(struct request_queue **q, struct gendisk **disk, make_request_fn *fn,
                           int first_minor, const char *name)
        {
                *disk = nullptr;
                *q = blk_alloc_queue(GFP_KERNEL);
                ASSERT_NE(*q, nullptr);
                blk_queue_make_request(*q, fn);
                struct gendisk *d = alloc_disk(kMinors);
                ASSERT_NE(d, nullptr);
                d->major = major_;
                d->first_minor = first_minor;
                d->minors = kMinors;
                d->queue = *q;
                d->flags |= GENHD_FL_NO_PART_SCAN;
                strcpy(d->disk_name, name);
                set_capacity(d, 4096);
                add_disk(d);
                *disk = d;
        }

        struct block_device *open_dev(int minor)
        {
                struct block_device *bdev = blkdev_get_by_dev(MKDEV(major_, minor), kMode, NULL);
                return IS_ERR(bdev) ? nullptr : bdev;
        }

        void close_dev(struct block_device **bdev)
        {
                if (*bdev)
                        blkdev_put(*bdev, kMode);
                *bdev = nullptr;
        }

        make_request_fn *queue_fn()
        {
                unsigned long flags;
                make_request_fn *fn;

                spin_lock_irqsave(q_->queue_lock, flags);
                fn = q_->make_request_fn;
                spin_unlock_irqrestore(q_->queue_lock, flags);
                return fn;
        }

        std::string dev_text(const char *fmt)
        {
                char buf[128];
                snprintf(buf, sizeof(buf), fmt, major_, 0);
                return buf;
        }

        int major_ = 0;
        struct request_queue *q_ = nullptr;
        struct gendisk *disk_ = nullptr;
        struct block_device *whole_ = nullptr;
        struct block_device *part1_ = nullptr;
        struct block_device *part2_ = nullptr;
};

TEST_F(MrfTable, TwoSessionsOnOneDiskShareOneRecord)
{
        struct saved_mrf *a = get_smrf(part1_);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(atomic_read(&a->count), 1);
        EXPECT_EQ(atomic_read(&a->mapped), 0);
        EXPECT_EQ(a->major, major_);
        EXPECT_EQ(a->minor, 0);
        EXPECT_EQ(find_smrf(part1_), nullptr) << "get_smrf does not insert";

        // Installing through a partition hooks the whole disk's queue.
        EXPECT_EQ(set_mrf(a, part1_, hook_fn), 0);
        EXPECT_TRUE(logged("zel: INFO: Using parent block device for mapping.", 6));
        EXPECT_TRUE(logged("zel: INFO: Starting mapping.", 6));
        EXPECT_EQ(queue_fn(), hook_fn);
        EXPECT_EQ(a->mrf, orig_fn);
        EXPECT_EQ(a->omrf, hook_fn);
        EXPECT_TRUE(in_its_bucket(a));

        struct saved_mrf *b = get_smrf(part2_);
        EXPECT_EQ(b, a);
        EXPECT_EQ(find_smrf(whole_), a);
        EXPECT_EQ(set_mrf(b, part2_, hook_fn), 0);
        EXPECT_TRUE(logged("zel: INFO: Mapping unchanged.", 6));
        EXPECT_EQ(atomic_read(&a->count), 2);
        EXPECT_EQ(atomic_read(&a->mapped), 2);
        EXPECT_EQ(a->mrf, orig_fn) << "the second install keeps the first saved function";
        EXPECT_EQ(get_mrf_fn(part2_), orig_fn);

        // The first release leaves the hook for the other holder.
        EXPECT_EQ(unset_mrf(a), 0);
        EXPECT_EQ(queue_fn(), hook_fn);
        EXPECT_FALSE(logged("Stopping mapping"));
        put_smrf(a);
        EXPECT_EQ(find_smrf(part1_), a);

        EXPECT_EQ(unset_mrf(b), 0);
        EXPECT_EQ(queue_fn(), orig_fn);
        EXPECT_TRUE(logged(dev_text("zel: INFO: Stopping mapping (%d,%d).").c_str(), 6));
        char flush[128];
        snprintf(flush, sizeof(flush), "zel: INFO: Flusing devices (%d,0)->(%d)", major_,
                 kMinors - 1);
        EXPECT_TRUE(logged(flush, 6));
        EXPECT_EQ(find_smrf(part1_), nullptr);
        EXPECT_FALSE(in_its_bucket(b));
        EXPECT_EQ(get_mrf_fn(part1_), nullptr);
        EXPECT_TRUE(
            logged(dev_text("zel: ERROR: Could not find mrf for device (%d,%d)").c_str(), 3));
        put_smrf(b); // last reference, unmapped, out of the table: freed
        EXPECT_FALSE(logged("Freeing of smrf while mapped"));
}

TEST_F(MrfTable, OfflineDiskKeepsHookAndRecord)
{
        struct saved_mrf *smrf = get_smrf(whole_);
        ASSERT_NE(smrf, nullptr);
        ASSERT_EQ(set_mrf(smrf, whole_, hook_fn), 0);

        // Nobody holds the disk open any more: bd_disk is gone.
        close_dev(&part2_);
        close_dev(&part1_);
        close_dev(&whole_);
        EXPECT_EQ(unset_mrf(smrf), 1);
        EXPECT_TRUE(logged(dev_text("zel: INFO: Device (%d,%d) is offline.").c_str(), 4));
        EXPECT_EQ(queue_fn(), hook_fn);
        EXPECT_TRUE(in_its_bucket(smrf));

        put_smrf(smrf);
        EXPECT_TRUE(logged("zel: ERROR: Freeing of smrf while mapped, will not allow!", 3));

        // A new session on the disk finds the kept record and the hook in place.
        whole_ = open_dev(0);
        ASSERT_NE(whole_, nullptr);
        struct saved_mrf *again = get_smrf(whole_);
        EXPECT_EQ(again, smrf);
        EXPECT_EQ(atomic_read(&again->count), 1);
        log_clear();
        EXPECT_EQ(set_mrf(again, whole_, hook_fn), 0);
        EXPECT_TRUE(logged("zel: INFO: Mapping unchanged.", 6));
        EXPECT_EQ(again->mrf, orig_fn);
        EXPECT_EQ(unset_mrf(again), 0);
        EXPECT_EQ(queue_fn(), orig_fn);
        put_smrf(again);
}

TEST_F(MrfTable, AnotherDriversHookOnTopIsLeftAlone)
{
        struct saved_mrf *smrf = get_smrf(whole_);
        ASSERT_NE(smrf, nullptr);
        ASSERT_EQ(set_mrf(smrf, whole_, hook_fn), 0);

        unsigned long flags;
        spin_lock_irqsave(q_->queue_lock, flags);
        q_->make_request_fn = other_fn;
        spin_unlock_irqrestore(q_->queue_lock, flags);

        EXPECT_EQ(unset_mrf(smrf), 0);
        EXPECT_TRUE(logged(
            dev_text("zel: INFO: Not resetting mapping because mapping has changed on device "
                     "(%d,%d)!")
                .c_str(),
            6));
        EXPECT_EQ(queue_fn(), other_fn);
        EXPECT_TRUE(logged("zel: INFO: Flusing devices", 6));
        EXPECT_EQ(find_smrf(whole_), nullptr);
        put_smrf(smrf);
}

TEST_F(MrfTable, RestartingOverAForeignFunction)
{
        struct saved_mrf *smrf = get_smrf(whole_);
        ASSERT_NE(smrf, nullptr);
        ASSERT_EQ(set_mrf(smrf, whole_, hook_fn), 0);

        // Another driver replaced the hook while the record is still mapped.
        unsigned long flags;
        spin_lock_irqsave(q_->queue_lock, flags);
        q_->make_request_fn = other_fn;
        spin_unlock_irqrestore(q_->queue_lock, flags);

        log_clear();
        ASSERT_EQ(set_mrf(smrf, whole_, hook_fn), 0);
        EXPECT_TRUE(logged("zel: INFO: Restarting mapping.", 6));
        EXPECT_FALSE(logged("New mapping differs from old!"));
        EXPECT_EQ(smrf->mrf, other_fn) << "the foreign function becomes the saved one";
        EXPECT_EQ(queue_fn(), hook_fn);

        spin_lock_irqsave(q_->queue_lock, flags);
        q_->make_request_fn = other_fn;
        spin_unlock_irqrestore(q_->queue_lock, flags);
        ASSERT_EQ(set_mrf(smrf, whole_, hook2_fn), 0);
        EXPECT_TRUE(logged("zel: INFO: New mapping differs from old!", 4));
        EXPECT_EQ(atomic_read(&smrf->mapped), 3);
        EXPECT_TRUE(in_its_bucket(smrf));

        EXPECT_EQ(unset_mrf(smrf), 0);
        EXPECT_EQ(unset_mrf(smrf), 0);
        EXPECT_EQ(unset_mrf(smrf), 0);
        EXPECT_EQ(queue_fn(), other_fn);
        EXPECT_EQ(find_smrf(whole_), nullptr);
        put_smrf(smrf);
}

TEST_F(MrfTable, InstallRefusesMissingPieces)
{
        struct saved_mrf *smrf = get_smrf(whole_);
        ASSERT_NE(smrf, nullptr);
        struct block_device closed = {};
        struct gendisk queueless = {};
        struct block_device no_queue = {};
        no_queue.bd_disk = &queueless;

        struct {
                struct saved_mrf *smrf;
                struct block_device *bdev;
                make_request_fn *fn;
                const char *message;
        } cases[] = {
            {nullptr, whole_, hook_fn, "zel: ERROR: Starting mapping with no smrf!"},
            {smrf, whole_, nullptr, "zel: ERROR: Starting mappig to NULL!."},
            {smrf, nullptr, hook_fn, "zel: ERROR: Can not start mapping: No block device!"},
            {smrf, &closed, hook_fn, "zel: ERROR: Can not start mapping: No disk!"},
            {smrf, &no_queue, hook_fn, "zel: ERROR: Can not start mapping: No queue!"},
        };
        for (const auto &c : cases) {
                log_clear();
                EXPECT_EQ(set_mrf(c.smrf, c.bdev, c.fn), 1) << c.message;
                EXPECT_TRUE(logged(c.message, 3)) << c.message;
                EXPECT_EQ(queue_fn(), orig_fn);
                EXPECT_EQ(atomic_read(&smrf->mapped), 0);
                EXPECT_EQ(find_smrf(whole_), nullptr);
        }
        put_smrf(smrf);
}

TEST_F(MrfTable, LookupsWithoutDeviceOrDisk)
{
        struct block_device closed = {};

        EXPECT_EQ(find_smrf(nullptr), nullptr);
        EXPECT_TRUE(logged("zel: ERROR: get_smrf: no block device!", 3));
        EXPECT_EQ(get_smrf(&closed), nullptr);
        EXPECT_TRUE(logged("zel: ERROR: get_smrf: no disk!", 3));
        EXPECT_EQ(get_mrf_fn(nullptr), nullptr);
        EXPECT_TRUE(logged("zel: ERROR: Get make request function for null block device!", 3));
        EXPECT_EQ(enter_mrf_hook(nullptr), nullptr);
        exit_mrf_hook(nullptr);
        put_smrf(nullptr);
        inc_mapped(nullptr);
        EXPECT_EQ(unset_mrf(nullptr), 1);
}

TEST_F(MrfTable, OutOfMemory)
{
        ASSERT_EQ(fault_arm("kmalloc", NULL, 1, FAULT_ONCE), 0);
        EXPECT_EQ(get_smrf(whole_), nullptr);
        char msg[128];
        snprintf(msg, sizeof(msg), "zel: ERROR: Failed to allocate saved_mrf, size: %lu.",
                 (unsigned long)sizeof(struct saved_mrf));
        EXPECT_TRUE(logged(msg, 3));

        free_mrf_hash();
        ASSERT_EQ(fault_arm("kmalloc", NULL, 1, FAULT_ONCE), 0);
        EXPECT_EQ(init_mrf_hash(), 0);
        EXPECT_EQ(mrf_hash, nullptr);
}

TEST_F(MrfTable, MismatchedNumbersStillInstall)
{
        struct saved_mrf *smrf = get_smrf(whole_);
        ASSERT_NE(smrf, nullptr);
        smrf->minor = 5; // as if made for another disk
        EXPECT_EQ(set_mrf(smrf, whole_, hook_fn), 0);
        char msg[160];
        snprintf(msg, sizeof(msg),
                 "zel: INFO: Starting mapping MRF with mismatched device numbers (%d,0) -> (%d,5).",
                 major_, major_);
        EXPECT_TRUE(logged(msg, 4));
        EXPECT_EQ(queue_fn(), hook_fn);
        // The record sits in the bucket of its own numbers.
        EXPECT_TRUE(in_its_bucket(smrf));
        EXPECT_EQ(find_smrf(whole_), nullptr);
        // Unmapping looks up (major, 5), which is not open: the hook stays.
        EXPECT_EQ(unset_mrf(smrf), 1);
        smrf->minor = 0;
        // Back to the disk's numbers, in the right bucket, so the restore can run.
        unsigned long flags;
        spin_lock_irqsave(&mrf_mapping_lock, flags);
        list_del_init(&smrf->list);
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        EXPECT_EQ(set_mrf(smrf, whole_, hook_fn), 0);
        EXPECT_EQ(unset_mrf(smrf), 0);
        EXPECT_EQ(queue_fn(), orig_fn);
        put_smrf(smrf);
}

using zel_test::bio_result;
using zel_test::result_bio;

bool is_draining(struct saved_mrf *smrf)
{
        unsigned long flags;
        bool draining;

        spin_lock_irqsave(&mrf_mapping_lock, flags);
        draining = drain_count_draining(&smrf->in_hook);
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        return draining;
}

TEST_F(MrfTable, RequestInsideTheHookDrainsBeforeTheRecordGoes)
{
        struct saved_mrf *smrf = get_smrf(part1_);
        ASSERT_NE(smrf, nullptr);
        ASSERT_EQ(set_mrf(smrf, part1_, hook_fn), 0);

        struct completion entered, gate;
        init_completion(&entered);
        init_completion(&gate);
        hook_entered = &entered;
        hook_gate = &gate;

        struct bio_result result;
        struct page *page = alloc_page(GFP_KERNEL);
        ASSERT_NE(page, nullptr);
        struct bio *bio = result_bio(part1_, 8, page, &result);
        ASSERT_NE(bio, nullptr);

        // A writer enters the hook and stops before it looks the record up.
        zel::task_thread writer("writer", [&] { submit_bio(WRITE, bio); });
        wait_for_completion(&entered);
        hook_entered = nullptr;

        int unset_result = -1;
        zel::task_thread stopper("stopper", [&] { unset_result = unset_mrf(smrf); });
        for (int i = 0; i < 1000000 && !is_draining(smrf); i++)
                yield();
        ASSERT_TRUE(is_draining(smrf));

        // The queue has its own function back, but the record is still there
        // for the request inside; nothing new is counted in meanwhile.
        EXPECT_EQ(queue_fn(), orig_fn);
        EXPECT_EQ(find_smrf(part1_), smrf);
        EXPECT_EQ(enter_mrf_hook(part1_), nullptr);
        EXPECT_EQ(unset_result, -1);

        complete(&gate);
        writer.join();
        stopper.join();
        hook_gate = nullptr;
        wait_for_completion(&result.done);
        EXPECT_EQ(result.error, 0);
        EXPECT_EQ(atomic_read(&orig_calls), 1);
        EXPECT_FALSE(logged("Could not find mrf for device"));
        EXPECT_EQ(unset_result, 0);
        EXPECT_EQ(find_smrf(part1_), nullptr);

        bio_put(bio);

        // Later requests go straight to the restored function.
        bio = result_bio(part1_, 0, page, &result);
        ASSERT_NE(bio, nullptr);
        submit_bio(WRITE, bio);
        wait_for_completion(&result.done);
        EXPECT_EQ(result.error, 0);
        EXPECT_EQ(atomic_read(&orig_calls), 2);

        bio_put(bio);
        __free_page(page);
        put_smrf(smrf);
}

// Waits (30 s at most) for the unset_mrf() that stores its result in
// `unset_result` to end; true when it did. When it did not, ends its drain by
// hand so that the test can go on.
bool drain_ends(struct saved_mrf *smrf, std::atomic<int> &unset_result)
{
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (unset_result == -1 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (unset_result != -1)
                return true;
        atomic_long_set(&smrf->in_hook.left, 0);
        wake_up_all(&smrf->drain_wait);
        return false;
}

// A request that leaves while the drainer already sleeps on the counts it
// folded (it found `draining` set) lowers the shared count and wakes it: the
// drain ends at once.
TEST_F(MrfTable, DrainEndsWhenTheLastRequestLeavesWhileTheDrainerSleeps)
{
        struct saved_mrf *smrf = get_smrf(part1_);
        ASSERT_NE(smrf, nullptr);
        ASSERT_EQ(set_mrf(smrf, part1_, hook_fn), 0);
        ASSERT_EQ(enter_mrf_hook(part1_), smrf);

        std::atomic<int> unset_result{-1};
        zel::task_thread stopper("stopper", [&] { unset_result = unset_mrf(smrf); });
        struct task_struct *t = stopper.task();
        for (int i = 0;
             i < 1000000 && !(atomic_long_read(&smrf->in_hook.left) == 1 &&
                              __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_UNINTERRUPTIBLE);
             i++)
                yield();
        ASSERT_TRUE(is_draining(smrf));
        ASSERT_EQ(atomic_long_read(&smrf->in_hook.left), 1) << "the count was folded";

        exit_mrf_hook(smrf);
        EXPECT_TRUE(drain_ends(smrf, unset_result)) << "the drainer still sleeps";
        stopper.join();
        EXPECT_EQ(unset_result, 0);
        EXPECT_EQ(find_smrf(part1_), nullptr);
        EXPECT_EQ(queue_fn(), orig_fn);
        put_smrf(smrf);
}

// An exit that read `draining` clear just before the drainer set it, and
// lowers its CPU's count only afterwards: the drainer must not add the counts
// up before that decrement (it would fold 1 and wait for an exit that never
// comes), and the drain ends once it is made. Then the record is hooked,
// entered and drained again from the folded state: the counts start from 0.
TEST_F(MrfTable, ExitRacingTheDrainsSwitchIsCountedOnce)
{
#ifndef CONFIG_ZELDRIVER_TEST_HOOKS
        GTEST_SKIP() << "built without the driver's test hooks";
#else
        struct saved_mrf *smrf = get_smrf(part1_);
        ASSERT_NE(smrf, nullptr);
        ASSERT_EQ(set_mrf(smrf, part1_, hook_fn), 0);
        ASSERT_EQ(enter_mrf_hook(part1_), smrf);

        zel_test::held_put held;
        zel::task_thread leaver("leaver", [&] { exit_mrf_hook(smrf); });
        ASSERT_TRUE(held.wait_held());

        std::atomic<int> unset_result{-1};
        unsigned long waits = zel_rcu_reader_waits();
        zel::task_thread stopper("stopper", [&] { unset_result = unset_mrf(smrf); });
        for (int i = 0; i < 1000000 && !is_draining(smrf); i++)
                yield();
        ASSERT_TRUE(is_draining(smrf));
        // The drainer waits for the held exit's section before it folds:
        // released once its grace period found that section, or once the
        // drain ended without waiting.
        auto blocked = [&] { return unset_result.load() != -1 || zel_rcu_reader_waits() != waits; };
        for (int i = 0; i < 10000000 && !blocked(); i++)
                yield();
        EXPECT_EQ(unset_result, -1);
        EXPECT_EQ(atomic_long_read(&smrf->in_hook.left), 0) << "folded before the exit's decrement";

        held.release();
        leaver.join();
        EXPECT_TRUE(drain_ends(smrf, unset_result)) << "the drain lost the exit's decrement";
        stopper.join();
        EXPECT_EQ(unset_result, 0);
        EXPECT_EQ(find_smrf(part1_), nullptr);
        EXPECT_EQ(atomic_long_read(&smrf->in_hook.left), 0);
        EXPECT_EQ(drain_count_read(&smrf->in_hook), 0);

        // Hooked again: a request entered on one thread and left on another
        // drains as usual, with nothing left over from the first drain.
        ASSERT_EQ(set_mrf(smrf, part1_, hook_fn), 0);
        ASSERT_EQ(enter_mrf_hook(part1_), smrf);
        {
                zel::task_thread other("leaver", [&] { exit_mrf_hook(smrf); });
        }
        EXPECT_EQ(unset_mrf(smrf), 0);
        EXPECT_EQ(find_smrf(part1_), nullptr);
        EXPECT_EQ(queue_fn(), orig_fn);
        put_smrf(smrf);
#endif
}

// A second disk of the fixture's major, hooked beside the first: whichever
// was installed last, each disk's requests find their own record, and a
// record taken off by its last holder is found for neither, while the other
// one still is.
TEST_F(MrfTable, EachOfTwoHookedDisksFindsItsOwnRecordInEitherOrder)
{
        struct request_queue *q2 = nullptr;
        struct gendisk *disk2 = nullptr;
        add_test_disk(&q2, &disk2, other_fn, kMinors, "mrfu");
        ASSERT_NE(disk2, nullptr);
        struct block_device *other = open_dev(kMinors);
        ASSERT_NE(other, nullptr);

        for (bool fixture_last : {false, true}) {
                SCOPED_TRACE(fixture_last ? "fixture's disk hooked last"
                                          : "other disk hooked last");
                struct saved_mrf *mine = get_smrf(part1_);
                struct saved_mrf *theirs = get_smrf(other);
                ASSERT_NE(mine, nullptr);
                ASSERT_NE(theirs, nullptr);
                if (fixture_last) {
                        ASSERT_EQ(set_mrf(theirs, other, hook2_fn), 0);
                        ASSERT_EQ(set_mrf(mine, part1_, hook_fn), 0);
                } else {
                        ASSERT_EQ(set_mrf(mine, part1_, hook_fn), 0);
                        ASSERT_EQ(set_mrf(theirs, other, hook2_fn), 0);
                }
                EXPECT_EQ(get_mrf_fn(part2_), orig_fn);
                EXPECT_EQ(get_mrf_fn(other), other_fn);
                struct saved_mrf *in = enter_mrf_hook(whole_);
                EXPECT_EQ(in, mine);
                exit_mrf_hook(in);
                in = enter_mrf_hook(other);
                EXPECT_EQ(in, theirs);
                exit_mrf_hook(in);

                // The one hooked last goes first.
                struct saved_mrf *first = fixture_last ? mine : theirs;
                struct saved_mrf *second = fixture_last ? theirs : mine;
                struct block_device *first_dev = fixture_last ? part1_ : other;
                struct block_device *second_dev = fixture_last ? other : part1_;
                EXPECT_EQ(unset_mrf(first), 0);
                EXPECT_EQ(find_smrf(first_dev), nullptr);
                EXPECT_EQ(enter_mrf_hook(first_dev), nullptr);
                EXPECT_EQ(find_smrf(second_dev), second);
                in = enter_mrf_hook(second_dev);
                EXPECT_EQ(in, second);
                exit_mrf_hook(in);
                EXPECT_EQ(unset_mrf(second), 0);
                EXPECT_EQ(find_smrf(second_dev), nullptr);
                EXPECT_EQ(find_smrf(first_dev), nullptr);
                put_smrf(mine);
                put_smrf(theirs);
        }

        close_dev(&other);
        del_gendisk(disk2);
        blk_cleanup_queue(q2);
        put_disk(disk2);
}

// Two disks whose keys land in one bucket are told apart by their numbers.
TEST(MrfHash, CollidingKeysAreToldApart)
{
        ASSERT_EQ(machine_boot(), 0);
        ASSERT_EQ(init_mrf_hash(), 1);

        // Find two minors of one major whose keys share a bucket.
        const int major = 200;
        auto bucket = [](int ma, int mi) {
                u64 key = ((u32)ma << 20) | (u32)mi;
                return (key * 0x9e37fffffffc0001ULL) >> 52;
        };
        int other = -1;
        for (int mi = 16; mi < (1 << 20) && other < 0; mi += 16)
                if (bucket(major, mi) == bucket(major, 0))
                        other = mi;
        ASSERT_GT(other, 0);

        struct request_queue qa = {}, qb = {};
        qa.make_request_fn = orig_fn;
        qb.make_request_fn = other_fn;
        struct gendisk da = {}, db = {};
        da.major = db.major = major;
        da.first_minor = 0;
        db.first_minor = other;
        da.minors = db.minors = 16;
        da.queue = &qa;
        db.queue = &qb;
        struct block_device ba = {}, bb = {};
        ba.bd_disk = &da;
        bb.bd_disk = &db;
        ba.bd_contains = &ba;
        bb.bd_contains = &bb;

        struct saved_mrf *a = get_smrf(&ba);
        struct saved_mrf *b = get_smrf(&bb);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(set_mrf(a, &ba, hook_fn), 0);
        EXPECT_EQ(set_mrf(b, &bb, hook_fn), 0);
        EXPECT_TRUE(in_its_bucket(a));
        EXPECT_TRUE(in_its_bucket(b));
        EXPECT_EQ(find_smrf(&ba), a);
        EXPECT_EQ(find_smrf(&bb), b);
        EXPECT_EQ(get_mrf_fn(&ba), orig_fn);
        EXPECT_EQ(get_mrf_fn(&bb), other_fn);

        // Neither disk is known to the block layer, so unmapping finds them
        // offline; take them out by hand.
        unsigned long flags;
        spin_lock_irqsave(&mrf_mapping_lock, flags);
        list_del_init(&a->list);
        list_del_init(&b->list);
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        atomic_set(&a->mapped, 0);
        atomic_set(&b->mapped, 0);
        put_smrf(a);
        put_smrf(b);
        free_mrf_hash();
        EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
}

} // namespace
