// Submission: the task's deferred list, partition remapping and the checks
// that end a bio before any driver sees it.
#include "kernel/blk_test_disk.h"

#include "kernel/blk_internal.h"
#include "kernel/rcu.h"
#include "kernel/sched.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <string>
#include <vector>

using namespace zel_test;

namespace
{

// Two 1024-sector disks, so that the driver callback of one can submit to the other. A test
// scripts the driver side through on_bio, submits, and then compares the probe's log, the
// completions counted in each end_record and the order noted in events.
class BlkCore : public ::testing::Test
{
      protected:
        // Declared before the disks, so it is constructed first and destroyed last.
        zel::machine m;
        probe_disk a, b;
        struct block_device *bdev_a = nullptr, *bdev_b = nullptr;
        std::vector<std::string> events;

        void SetUp() override
        {
                a.create("proba", 1024);
                b.create("probb", 1024);
                bdev_a = open_bdev(a.devt());
                bdev_b = open_bdev(b.devt());
                ASSERT_TRUE(bdev_a && bdev_b);
        }
        void TearDown() override
        {
                // Devices are closed before their disks are destroyed. A test that removes disk a
                // itself has to leave some other open device in bdev_a for this call.
                blkdev_put(bdev_a, FMODE_READ | FMODE_WRITE);
                blkdev_put(bdev_b, FMODE_READ | FMODE_WRITE);
                a.destroy();
                b.destroy();
        }
        // Submits a one-page write to `bdev`, tagging it with `tag`.
        void submit(struct block_device *bdev, sector_t sector, end_record *rec)
        {
                // 4096 bytes are 8 sectors, so the highest start sector that fits these disks is
                // 1016. The record must outlive the bio's completion, which writes into it.
                struct bio *bio = page_bio(bdev, sector, 4096, end_record::end_io, rec);
                submit_bio(WRITE, bio);
        }
};

// Frees every bio a probe logged.
void free_logged(probe_disk &p)
{
        // Bios made by submit() are reachable only through the log, so this is where they are
        // released, once all have completed. A test that frees its bios itself must clear the log
        // instead, or they would be freed twice.
        for (auto &s : p.log)
                free_page_bio(s.bio);
        p.log.clear();
}

// The outer submission installs a list on the task, so both nested ones find current->bio_list set
// and are only appended. They run from the outer loop after a's callback has returned.
TEST_F(BlkCore, BioSubmittedInsideMakeRequestRunsAfterItReturns)
{
        end_record ra, rb1, rb2;
        a.on_bio = [&](struct request_queue *, struct bio *bio) {
                events.push_back("a-enter");
                ASSERT_NE(current->bio_list, nullptr);
                submit(bdev_b, 1, &rb1);
                submit(bdev_b, 2, &rb2);
                // The bio being handled was dispatched directly and never sat on the list, so only
                // the two nested ones count.
                EXPECT_EQ(bio_list_size(current->bio_list), 2u);
                EXPECT_EQ(rb1.calls, 0);
                events.push_back("a-exit");
                bio_endio(bio, 0);
        };
        b.on_bio = [&](struct request_queue *, struct bio *bio) {
                events.push_back("b" + std::to_string(bio->bi_sector));
                bio_endio(bio, 0);
        };

        EXPECT_EQ(current->bio_list, nullptr);
        submit(bdev_a, 0, &ra);
        // The list lived on the stack of generic_make_request, so the task must not keep a pointer
        // to it.
        EXPECT_EQ(current->bio_list, nullptr);
        EXPECT_EQ(events, (std::vector<std::string>{"a-enter", "a-exit", "b1", "b2"}));
        EXPECT_EQ(ra.calls, 1);
        EXPECT_EQ(rb1.calls, 1);
        EXPECT_EQ(rb2.calls, 1);
        free_logged(a);
        free_logged(b);
}

// With current->bio_list null, a nested submit_bio looks like a first submission: it sets up its
// own list, dispatches b at once and resets the pointer to null before returning.
TEST_F(BlkCore, DetachedListMakesNestedSubmissionRunAtOnce)
{
        end_record ra, rb;
        struct bio_list *kept = nullptr;
        a.on_bio = [&](struct request_queue *, struct bio *bio) {
                kept = current->bio_list;
                current->bio_list = nullptr;
                events.push_back("a-enter");
                submit(bdev_b, 7, &rb);
                EXPECT_EQ(rb.calls, 1) << "nested submission must be dispatched before return";
                EXPECT_EQ(current->bio_list, nullptr);
                events.push_back("a-exit");
                // The outer loop pops from current->bio_list after this callback and takes null as
                // the end of its work, so bios waiting on a list that was not put back would never
                // run.
                current->bio_list = kept;
                bio_endio(bio, 0);
        };
        b.on_bio = [&](struct request_queue *, struct bio *bio) {
                events.push_back("b");
                bio_endio(bio, 0);
        };

        submit(bdev_a, 0, &ra);
        EXPECT_EQ(events, (std::vector<std::string>{"a-enter", "b", "a-exit"}));
        // The list was on a stack frame that is gone by now, so the pointer may be compared with
        // null but not followed.
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(current->bio_list, nullptr);
        free_logged(a);
        free_logged(b);
}

// The list is first in, first out over all nesting levels. After a0 it holds b1, b2; b1 is popped
// and appends a9, leaving b2, a9, so b2 still runs before the bio its predecessor submitted.
TEST_F(BlkCore, DeferredBiosRunInSubmissionOrderAcrossLevels)
{
        end_record r[4];
        // a submits b:1, b:2; b:1 submits a:9. Order: a0, b1, b2, a9.
        a.on_bio = [&](struct request_queue *, struct bio *bio) {
                events.push_back("a" + std::to_string(bio->bi_sector));
                // Only sector 0 submits more, so a9 coming back to this same callback ends the
                // chain.
                if (bio->bi_sector == 0) {
                        submit(bdev_b, 1, &r[1]);
                        submit(bdev_b, 2, &r[2]);
                }
                bio_endio(bio, 0);
        };
        b.on_bio = [&](struct request_queue *, struct bio *bio) {
                events.push_back("b" + std::to_string(bio->bi_sector));
                if (bio->bi_sector == 1)
                        submit(bdev_a, 9, &r[3]);
                bio_endio(bio, 0);
        };
        submit(bdev_a, 0, &r[0]);
        EXPECT_EQ(events, (std::vector<std::string>{"a0", "b1", "b2", "a9"}));
        free_logged(a);
        free_logged(b);
}

// A rejected bio must complete exactly once with its error and leave the log empty. For the
// bounds, 1024 - 8 = 1016 is the last start sector allowed: 1016 passes, 1020 and 5000 fail.
TEST_F(BlkCore, ChecksEndBiosBeforeTheDriver)
{
        struct cases {
                const char *what;
                sector_t sector;
                unsigned long rw;
                unsigned int size;
                int error;
        } table[] = {
            {"last page", 1016, WRITE, 4096, 0},
            {"past the end", 1020, WRITE, 4096, -EIO},
            {"beyond", 5000, READ, 4096, -EIO},
            {"discard unsupported", 0, WRITE | REQ_DISCARD, 4096, -EOPNOTSUPP},
            {"write same unsupported", 0, WRITE | REQ_WRITE_SAME, 512, -EOPNOTSUPP},
        };
        for (auto &c : table) {
                end_record rec;
                struct bio *bio = page_bio(bdev_a, c.sector, c.size, end_record::end_io, &rec);
                a.log.clear();
                submit_bio((int)c.rw, bio);
                EXPECT_EQ(rec.calls, 1) << c.what;
                EXPECT_EQ(rec.error, c.error) << c.what;
                EXPECT_EQ(a.log.size(), c.error ? 0u : 1u) << c.what;
                free_page_bio(bio);
        }
        // The bios were freed in the loop, so only the stale entries are dropped here.
        a.log.clear();
}

TEST_F(BlkCore, FlushReachesOnlyADiskWithACache)
{
        // The round without a cache has to come first, because blk_queue_flush changes the queue
        // for good.
        for (bool cache : {false, true}) {
                if (cache)
                        blk_queue_flush(a.q, REQ_FLUSH | REQ_FUA);
                a.log.clear();
                // Without flush flags the call returns 0 before it allocates a bio. With them it
                // sends an empty bio, waits for it and drops its reference, so afterwards the test
                // looks only at the flags kept in the log entry.
                EXPECT_EQ(blkdev_issue_flush(bdev_a, GFP_KERNEL, nullptr), 0);
                ASSERT_EQ(a.log.size(), cache ? 1u : 0u);
                if (cache) {
                        EXPECT_TRUE(a.log[0].rw & REQ_FLUSH);
                }
        }
        a.log.clear();
}

TEST_F(BlkCore, DeviceNotOpenOrQueueDyingFailsWithEio)
{
        // A device number nobody opened has no disk bound.
        struct block_device *closed = bdget(a.devt(0) + 1);
        ASSERT_NE(closed, nullptr);
        end_record r1;
        struct bio *bio = page_bio(bdev_a, 0, 4096, end_record::end_io, &r1);
        // The bio is built for an open device and then redirected, so the missing bd_disk is what
        // ends it, in the first check of generic_make_request_checks.
        bio->bi_bdev = closed;
        submit_bio(READ, bio);
        EXPECT_EQ(r1.error, -EIO);
        free_page_bio(bio);
        bdput(closed);

        // The disk goes away while the device is open.
        del_gendisk(a.disk);
        // Marks the queue dying and drops a reference while bdev_a is still open. The later bio
        // must fail with -EIO without reaching the driver.
        blk_cleanup_queue(a.q);
        end_record r2;
        bio = page_bio(bdev_a, 0, 4096, end_record::end_io, &r2);
        submit_bio(READ, bio);
        EXPECT_EQ(r2.error, -EIO);
        EXPECT_TRUE(a.log.empty());
        free_page_bio(bio);
        blkdev_put(bdev_a, FMODE_READ | FMODE_WRITE);
        bdev_a = open_bdev(b.devt()); // so TearDown has something to close
        put_disk(a.disk);
        unregister_blkdev(a.major, a.name);
        a.disk = nullptr;
}

// A make_request_fn call still running keeps its queue: blk_queue_wait_idle
// waits for it, and a disk removed and put meanwhile (the queue's last
// reference gone) frees the queue only after the call has returned.
TEST_F(BlkCore, RunningCallKeepsItsQueueUntilItReturns)
{
        // Call number n counts itself in inside and spins until go reaches n, so go = 1 releases
        // the first call and go = 2 the second.
        std::atomic<int> inside{0}, go{0};
        std::atomic<bool> idle{false};
        end_record r1, r2;
        a.on_bio = [&](struct request_queue *q, struct bio *bio) {
                int n = ++inside;
                while (go < n)
                        std::this_thread::yield();
                // The queue must still be there: read what the driver set.
                EXPECT_EQ(q->queuedata, &a);
                bio_endio(bio, 0);
        };
        struct request_queue *q = a.q;
        struct bio *b1 = page_bio(bdev_a, 0, 4096, end_record::end_io, &r1);
        struct bio *b2 = page_bio(bdev_a, 8, 4096, end_record::end_io, &r2);

        // wait_idle waits for the running call.
        zel::task_thread first("blk_submit1", [&] { submit_bio(WRITE, b1); });
        // The waiter may start only once the call is counted in the queue; earlier,
        // blk_queue_wait_idle could find a sum of zero and return at once.
        while (inside < 1)
                std::this_thread::yield();
        zel::task_thread waiter("blk_idle", [&] {
                blk_queue_wait_idle(q);
                idle = true;
        });
        // blk_queue_wait_idle polls about every millisecond, so 20 ms leave a premature return
        // ample time to show up in idle.
        usleep(20000);
        EXPECT_FALSE(idle) << "idle while a call runs";
        go = 1;
        first.join();
        waiter.join();
        EXPECT_TRUE(idle);

        // The disk and every queue reference go while a call runs.
        zel::task_thread second("blk_submit2", [&] { submit_bio(WRITE, b2); });
        // The second call must be past the dying test before the queue is cleaned up. Otherwise
        // dispatch_bio would end b2 with -EIO, the callback would not run and this loop would spin
        // forever.
        while (inside < 2)
                std::this_thread::yield();
        del_gendisk(a.disk);
        blk_cleanup_queue(a.q);
        blkdev_put(bdev_a, FMODE_READ | FMODE_WRITE);
        bdev_a = open_bdev(b.devt()); // so TearDown has something to close
        put_disk(a.disk);
        unregister_blkdev(a.major, a.name);
        a.disk = nullptr;
        // Waits for callbacks already passed to call_rcu, so the callback's read of queuedata
        // comes after any early free would have happened.
        rcu_barrier(); // a queue freed too early would be gone by now
        go = 2;
        // The call's own queue_exit may now release the queue, so q must not be used from here on.
        second.join();

        EXPECT_EQ(r1.calls, 1);
        EXPECT_EQ(r2.calls, 1);
        EXPECT_EQ(r2.error, 0);
        free_page_bio(b1);
        free_page_bio(b2);
        a.log.clear();
}

// One 2048-sector disk with partition 1 on sectors 100 to 149 and partition 3 on 1000 to 1999.
// Tests open and close the devices themselves; TearDown only destroys the disk.
class PartitionRemap : public ::testing::Test
{
      protected:
        zel::machine m;
        probe_disk d;

        void SetUp() override
        {
                d.create("probp", 2048, 4);
                ASSERT_FALSE(IS_ERR(add_partition(d.disk, 1, 100, 50, 0, nullptr)));
                ASSERT_FALSE(IS_ERR(add_partition(d.disk, 3, 1000, 1000, 0, nullptr)));
        }
        void TearDown() override
        {
                d.destroy();
        }
};

TEST_F(PartitionRemap, BiosReachTheWholeDiskWithDiskSectors)
{
        struct block_device *p1 = open_bdev(d.devt(1));
        struct block_device *p3 = open_bdev(d.devt(3));
        ASSERT_TRUE(p1 && p3);
        // blk_partition_remap acts only when bd_contains is a different device, so the rest of the
        // test depends on this.
        ASSERT_NE(p1->bd_contains, p1);
        EXPECT_EQ(p1->bd_contains, p3->bd_contains);
        EXPECT_EQ(p1->bd_contains->bd_dev, d.devt(0));
        EXPECT_EQ(p1->bd_part->start_sect, 100u);
        EXPECT_EQ(p1->bd_disk, d.disk);

        // Sectors are relative to the partition, disk_sector to the disk. On p1, 42 + 8 = 50 just
        // fits and becomes 142. Sector 43 would end at 151, well inside the disk, so only the
        // check made before remapping can refuse it; the same holds for sector 1000 on p3.
        struct cases {
                struct block_device *bdev;
                sector_t sector;
                int error;
                sector_t disk_sector;
        } table[] = {
            {p1, 0, 0, 100},    {p1, 42, 0, 142}, // last whole page of the partition
            {p1, 43, -EIO, 0},                    // one sector past its end
            {p3, 992, 0, 1992}, {p3, 1000, -EIO, 0},
        };
        for (auto &c : table) {
                end_record rec;
                struct bio *bio = page_bio(c.bdev, c.sector, 4096, end_record::end_io, &rec);
                d.log.clear();
                submit_bio(WRITE, bio);
                EXPECT_EQ(rec.error, c.error) << c.sector;
                if (!c.error) {
                        ASSERT_EQ(d.log.size(), 1u);
                        EXPECT_EQ(d.log[0].sector, c.disk_sector);
                        EXPECT_EQ(d.log[0].bdev, p1->bd_contains);
                        // The remap rewrites the submitter's own bio, which keeps the disk's
                        // device and sector after completion.
                        EXPECT_EQ(bio->bi_bdev, p1->bd_contains);
                } else {
                        EXPECT_TRUE(d.log.empty());
                }
                free_page_bio(bio);
        }
        d.log.clear();
        blkdev_put(p1, FMODE_READ | FMODE_WRITE);
        blkdev_put(p3, FMODE_READ | FMODE_WRITE);
}

// The checks and the remap run before generic_make_request looks at current->bio_list, so a
// deferred bio waits with disk sectors already set, and dispatch_bio does not remap it again.
TEST_F(PartitionRemap, DeferredBiosAreRemappedAtSubmission)
{
        struct block_device *whole = open_bdev(d.devt(0));
        struct block_device *p1 = open_bdev(d.devt(1));
        end_record outer, inner;
        bool first = true;
        d.on_bio = [&](struct request_queue *, struct bio *bio) {
                // The inner bio goes to the same disk and so enters this callback too; without the
                // flag each call would submit another.
                if (first) {
                        first = false;
                        struct bio *b = page_bio(p1, 8, 4096, end_record::end_io, &inner);
                        submit_bio(WRITE, b);
                        // Already remapped while it waits on the list.
                        ASSERT_EQ(current->bio_list->head, b);
                        // Partition sector 8 plus the partition's start at 100.
                        EXPECT_EQ(b->bi_sector, 108u);
                        EXPECT_EQ(b->bi_bdev, whole);
                }
                bio_endio(bio, 0);
        };
        struct bio *bio = page_bio(whole, 0, 4096, end_record::end_io, &outer);
        submit_bio(WRITE, bio);
        ASSERT_EQ(d.log.size(), 2u);
        EXPECT_EQ(d.log[1].sector, 108u);
        EXPECT_EQ(inner.error, 0);
        // Both bios are in the log, the outer one included, so this loop frees everything the test
        // allocated.
        for (auto &s : d.log)
                free_page_bio(s.bio);
        d.log.clear();
        blkdev_put(p1, FMODE_READ | FMODE_WRITE);
        blkdev_put(whole, FMODE_READ | FMODE_WRITE);
}

} // namespace
