// Change-tracking records: identity and reuse, request matching, the
// missed-write mark, and the release at unload with the records' hooks.
#include "driver/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/cow.h"
#include "driver/test_util.h"
#include "driver/mrf.h"
#include "kernel/drivers/ramdisk.h"
#include "kernel/machine.h"
#include "kernel/mm.h"

namespace
{

using zel_test::fake_disk;

class CtsTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                INIT_LIST_HEAD(&session_list_head);
                INIT_LIST_HEAD(&ct_list_head);
                sema_init(&session_list_lock, 1);
                sema_init(&workLock, 1);
                // No watchdog runs here: nothing consumes the heartbeats.
                init_waitqueue_head(&lock_wait);
                atomic_set(&lock_wait_count, 0);
        }

        void TearDown() override
        {
                release_records();
                for (struct cow_session *cs : sessions_)
                        kfree(cs);
                sessions_.clear();
                INIT_LIST_HEAD(&session_list_head);
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }

        // Releases the records still listed, as unload does.
        void release_records()
        {
                down(&workLock);
                stop_all_cts();
                up(&workLock);
        }

        // A session record with the identity the records are matched on.
        struct cow_session *make_session(int major, int first_minor, sector_t start, sector_t nr)
        {
                auto *cs = (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);

                cs->dev = MKDEV(major, first_minor + (start ? 1 : 0));
                cs->major = major;
                cs->first_minor = first_minor;
                cs->part.start_sect = start;
                cs->part.nr_sects = nr;
                INIT_LIST_HEAD(&cs->list);
                sessions_.push_back(cs);
                return cs;
        }

        // A record made for `cs` and started, as a session start leaves it.
        struct ct_session *started_cts(struct cow_session *cs)
        {
                struct ct_session *cts = alloc_cts_session();

                EXPECT_NE(cts, nullptr);
                populate_cts_cs(cs, cts);
                down(&session_list_lock);
                start_cts(cts);
                up(&session_list_lock);
                return cts;
        }

        static struct ct_session *lookup(fake_disk &d, sector_t sector, unsigned bytes = 0)
        {
                struct bio bio = {};

                bio.bi_bdev = &d.bdev;
                bio.bi_sector = sector;
                bio.bi_size = bytes;
                down(&session_list_lock);
                struct ct_session *cts = get_cts_session_bio(&bio);
                up(&session_list_lock);
                return cts;
        }

        static size_t list_length(struct list_head *head)
        {
                size_t n = 0;
                struct list_head *pos;

                list_for_each(pos, head)
                {
                        n++;
                }
                return n;
        }

        static size_t count_lines(const std::string &text)
        {
                size_t n = 0;

                for (const std::string &line : zel::dmesg())
                        n += line.find(text) != std::string::npos;
                return n;
        }

        std::vector<struct cow_session *> sessions_;
};

TEST_F(CtsTest, PopulateCopiesTheOriginAndClearsTheFlags)
{
        struct cow_session *cs = make_session(8, 0, 63, 100);
        struct ct_session *cts = alloc_cts_session();

        ASSERT_NE(cts, nullptr);
        atomic_set(&cts->missed_write, 1);
        atomic_set(&cts->started, 1);
        atomic_set(&cts->reset, 1);
        populate_cts_cs(cs, cts);
        EXPECT_EQ(cts->dev, MKDEV(8, 1));
        EXPECT_EQ(cts->major, 8);
        EXPECT_EQ(cts->first_minor, 0);
        EXPECT_EQ(cts->start_sect, 63u);
        EXPECT_EQ(cts->nr_sects, 100u);
        EXPECT_EQ(atomic_read(&cts->missed_write), 0);
        EXPECT_EQ(atomic_read(&cts->started), 0);
        EXPECT_EQ(atomic_read(&cts->reset), 0);
        populate_cts_cs(NULL, cts);
        populate_cts_cs(cs, NULL);
        free_cts_session(cts);
        free_cts_session(NULL);
}

TEST_F(CtsTest, ASecondSessionOnTheSameOriginReusesTheRecord)
{
        struct ct_session *part = started_cts(make_session(8, 0, 63, 100));
        struct ct_session *whole = started_cts(make_session(8, 0, 0, 1000));
        struct ct_session *unstarted = alloc_cts_session();
        populate_cts_cs(make_session(8, 16, 0, 1000), unstarted);

        struct {
                int major, first_minor;
                sector_t start, nr;
                struct ct_session *found;
        } cases[] = {
            {8, 0, 63, 100, part},
            {8, 0, 0, 1000, whole},
            {8, 0, 63, 99, nullptr},
            {8, 0, 64, 100, nullptr},
            {8, 16, 63, 100, nullptr},
            {8, 16, 0, 1000, nullptr}, // made but never started: on no list
        };
        for (auto &c : cases) {
                struct cow_session *cs = make_session(c.major, c.first_minor, c.start, c.nr);
                EXPECT_EQ(get_cts_session_cs(cs), c.found)
                    << c.major << "," << c.first_minor << " " << c.start << "+" << c.nr;
        }
        free_cts_session(unstarted);
}

TEST_F(CtsTest, StartPutsTheRecordOnTheListOnce)
{
        struct ct_session *a = started_cts(make_session(8, 0, 0, 1000));
        struct ct_session *b = started_cts(make_session(8, 16, 0, 1000));

        down(&session_list_lock);
        start_cts(a);
        up(&session_list_lock);
        EXPECT_EQ(list_length(&ct_list_head), 2u);
        EXPECT_EQ(list_first_entry(&ct_list_head, struct ct_session, list), a);
        EXPECT_EQ(atomic_read(&a->started), 1);
        EXPECT_EQ(atomic_read(&b->started), 1);
}

TEST_F(CtsTest, WritesGoToTheFirstStartedRecordHoldingTheSector)
{
        struct ct_session *whole = started_cts(make_session(8, 0, 0, 1000));
        struct ct_session *part = started_cts(make_session(8, 0, 63, 100));
        struct ct_session *other = started_cts(make_session(8, 16, 63, 100));
        fake_disk sda(8, 0), sdb(8, 16);

        EXPECT_EQ(lookup(sda, 70), whole); // both hold it: the first started decides
        EXPECT_EQ(lookup(sda, 999), whole);
        EXPECT_EQ(lookup(sda, 1000), nullptr);
        EXPECT_EQ(lookup(sdb, 62), nullptr);
        EXPECT_EQ(lookup(sdb, 63), other);
        EXPECT_EQ(lookup(sdb, 162), other);
        EXPECT_EQ(lookup(sdb, 163), nullptr); // start_sect + nr_sects
        // A whole-disk write that begins before the partition and runs into
        // it is the partition's change too; one that ends at its start is not.
        EXPECT_EQ(lookup(sdb, 60, 8 * 512), other);
        EXPECT_EQ(lookup(sdb, 55, 8 * 512), nullptr);

        // A broken first match records nothing, even though a later one holds
        // the sector too.
        atomic_set(&whole->missed_write, 1);
        EXPECT_EQ(lookup(sda, 70), nullptr);
        (void)part;
}

TEST_F(CtsTest, MissedWriteMarkIsSetLoggedAndCleared)
{
        struct ct_session *cts = started_cts(make_session(8, 0, 63, 100));
        struct ct_session *unstarted = alloc_cts_session();
        populate_cts_cs(make_session(8, 16, 0, 50), unstarted);

        // A broken record that was never started does not count.
        cts_set_error(unstarted);
        EXPECT_EQ(any_cts_has_error(), 0);

        cts_set_error(cts);
        EXPECT_EQ(atomic_read(&cts->missed_write), 1);
        EXPECT_EQ(count_lines("zel: INFO: CTS has been disabled 8.0[63+100]"), 1u);
        EXPECT_TRUE(log_contains("zel: INFO: CTS has been disabled 8.0[63+100]", 6));
        EXPECT_EQ(any_cts_has_error(), 1);

        cts_clear_error(cts);
        EXPECT_EQ(atomic_read(&cts->missed_write), 0);
        EXPECT_EQ(any_cts_has_error(), 0);
        cts_set_error(NULL);
        cts_clear_error(NULL);
        free_cts_session(unstarted);
}

TEST_F(CtsTest, ErrorAllMarksEveryStartedRecordWithALine)
{
        struct ct_session *a = started_cts(make_session(8, 0, 0, 1000));
        struct ct_session *b = started_cts(make_session(8, 16, 63, 100));
        struct ct_session *unstarted = alloc_cts_session();
        populate_cts_cs(make_session(8, 32, 0, 50), unstarted);

        error_all_cts();
        EXPECT_EQ(atomic_read(&a->missed_write), 1);
        EXPECT_EQ(atomic_read(&b->missed_write), 1);
        EXPECT_EQ(atomic_read(&unstarted->missed_write), 0);
        EXPECT_EQ(count_lines("zel: INFO: CTS has been disabled 8.0[0+1000]"), 1u);
        EXPECT_EQ(count_lines("zel: INFO: CTS has been disabled 8.16[63+100]"), 1u);
        EXPECT_EQ(count_lines("CTS has been disabled"), 2u);
        EXPECT_EQ(any_cts_has_error(), 1);
        free_cts_session(unstarted);
}

// Each walk of the record list under session_list_lock gives the watchdog
// its heartbeat once; only the last-close walk takes no lock.
TEST_F(CtsTest, EveryWalkUnderTheListLockGivesOneHeartbeat)
{
        started_cts(make_session(8, 0, 0, 1000));
        const struct {
                const char *walk;
                void (*run)(void);
                int heartbeats;
        } walks[] = {
            {"any_cts_has_error", [] { (void)any_cts_has_error(); }, 1},
            {"error_all_cts", [] { error_all_cts(); }, 1},
            {"clear_all_cts", [] { clear_all_cts(); }, 0},
            {"stop_all_cts", [] { stop_all_cts(); }, 1},
        };
        for (const auto &w : walks) {
                int before = atomic_read(&lock_wait_count);
                w.run();
                EXPECT_EQ(atomic_read(&lock_wait_count) - before, w.heartbeats) << w.walk;
        }
}

TEST_F(CtsTest, LastCloseMarksTheRecordsOfRegisteredSessionsSilently)
{
        struct cow_session *running = make_session(8, 0, 0, 1000);
        struct ct_session *tracked = started_cts(running);
        struct ct_session *idle = started_cts(make_session(8, 16, 0, 1000));
        struct cow_session *untracked = make_session(8, 32, 0, 1000);

        running->cts = tracked;
        list_add_tail(&running->list, &session_list_head);
        list_add_tail(&untracked->list, &session_list_head);
        clear_all_cts();
        EXPECT_EQ(atomic_read(&tracked->missed_write), 1);
        EXPECT_EQ(atomic_read(&idle->missed_write), 0);
        EXPECT_EQ(count_lines("CTS has been disabled"), 0u);
}

TEST_F(CtsTest, StopAllReleasesRecordsWithoutHooks)
{
        started_cts(make_session(8, 0, 0, 1000));
        started_cts(make_session(8, 16, 0, 1000));

        down(&workLock);
        stop_all_cts();
        up(&workLock);
        EXPECT_TRUE(list_empty(&ct_list_head));
        // The records were freed: the machine's leak report (TearDown) is clean.
}

// ---- Release at unload with the records' hooks --------------------------------

// The hook, shaped like the driver's request entry: counted inside the hook,
// it looks the request's record up under session_list_lock, lets the lock go
// and reads the record later, as change recording does; the request is then
// passed on to the replaced function. `hook_gate` holds it between the two.
struct completion *hook_entered;
struct completion *hook_gate;
atomic_t hook_recorded;
void hook_fn(struct request_queue *q, struct bio *bio)
{
        struct saved_mrf *smrf = enter_mrf_hook(bio->bi_bdev);
        struct ct_session *cts;
        make_request_fn *fn;

        down(&session_list_lock);
        cts = get_cts_session_bio(bio);
        up(&session_list_lock);
        if (hook_entered)
                complete(hook_entered);
        if (hook_gate)
                wait_for_completion(hook_gate);
        if (cts && !atomic_read(&cts->missed_write))
                atomic_inc(&hook_recorded);
        fn = get_mrf_fn(bio->bi_bdev);
        if (fn)
                fn(q, bio);
        else
                bio_endio(bio, -EIO);
        exit_mrf_hook(smrf);
}

using zel_test::bio_result;
using zel_test::result_bio;

const fmode_t kMode = FMODE_READ | FMODE_WRITE;

// A RAM disk sda of 4096 sectors with partition 1 at 64 for 1024 sectors,
// opened whole and as the partition, and the saved-function table.
class CtsHookTest : public CtsTest
{
      protected:
        void SetUp() override
        {
                CtsTest::SetUp();
                ASSERT_EQ(init_mrf_hash(), 1);
                struct disk_config cfg = {};
                cfg.nr_sectors = 4096;
                cfg.nr_parts = 1;
                cfg.parts[0] = {1, 64, 1024};
                rd_ = ramdisk_create(&cfg);
                ASSERT_FALSE(IS_ERR_OR_NULL(rd_));
                disk_ = ramdisk_disk(rd_);
                whole_ = blkdev_get_by_dev(disk_devt(disk_), kMode, NULL);
                ASSERT_FALSE(IS_ERR(whole_));
                part_ = blkdev_get_by_dev(disk_devt(disk_) + 1, kMode, NULL);
                ASSERT_FALSE(IS_ERR(part_));
                own_fn_ = disk_->queue->make_request_fn;
                hook_entered = hook_gate = nullptr;
                atomic_set(&hook_recorded, 0);
        }

        void TearDown() override
        {
                CtsTest::release_records();
                if (!IS_ERR_OR_NULL(part_))
                        blkdev_put(part_, kMode);
                if (!IS_ERR_OR_NULL(whole_))
                        blkdev_put(whole_, kMode);
                ramdisk_destroy(rd_);
                free_mrf_hash();
                CtsTest::TearDown();
        }

        // A record of the origin [start, start + nr) of sda, made and started
        // as the first session start with change tracking leaves it: its own
        // reference on `smrf` and its own installation of the hook.
        struct ct_session *tracked_origin(struct saved_mrf *smrf, sector_t start, sector_t nr)
        {
                struct ct_session *cts =
                    started_cts(make_session(disk_->major, disk_->first_minor, start, nr));
                grab_smrf(smrf);
                cts->smrf = smrf;
                EXPECT_EQ(set_mrf(smrf, start ? part_ : whole_, hook_fn), 0);
                atomic_set(&cts->mapped, 1);
                return cts;
        }

        make_request_fn *queue_fn()
        {
                unsigned long flags;
                make_request_fn *fn;

                spin_lock_irqsave(disk_->queue->queue_lock, flags);
                fn = disk_->queue->make_request_fn;
                spin_unlock_irqrestore(disk_->queue->queue_lock, flags);
                return fn;
        }

        struct ramdisk *rd_ = nullptr;
        struct gendisk *disk_ = nullptr;
        struct block_device *whole_ = nullptr;
        struct block_device *part_ = nullptr;
        make_request_fn *own_fn_ = nullptr;
};

TEST_F(CtsHookTest, StopAllGivesTheQueueBackAfterTheLastRecordOfTheDisk)
{
        // The session's reference, dropped at its teardown below.
        struct saved_mrf *smrf = get_smrf(whole_);
        ASSERT_NE(smrf, nullptr);

        tracked_origin(smrf, 64, 1024);
        tracked_origin(smrf, 0, 4096);
        put_smrf(smrf);
        EXPECT_EQ(atomic_read(&smrf->count), 2);
        EXPECT_EQ(atomic_read(&smrf->mapped), 2);
        EXPECT_EQ(queue_fn(), &hook_fn);

        down(&workLock);
        stop_all_cts();
        up(&workLock);
        EXPECT_TRUE(list_empty(&ct_list_head));
        EXPECT_EQ(queue_fn(), own_fn_);
        EXPECT_EQ(count_lines("Stopping mapping"), 1u);
        EXPECT_EQ(count_lines("Freeing of smrf while mapped"), 0u);
        // The saved record left the table and was freed with the records
        // (the leak report of TearDown is clean).
        EXPECT_EQ(find_smrf(whole_), nullptr);
}

TEST_F(CtsHookTest, ARecordNeverStartedIsFreedWithItsReference)
{
        struct saved_mrf *smrf = get_smrf(whole_);
        ASSERT_NE(smrf, nullptr);
        struct ct_session *cts = alloc_cts_session();
        ASSERT_NE(cts, nullptr);
        populate_cts_cs(make_session(disk_->major, disk_->first_minor, 64, 1024), cts);
        grab_smrf(smrf);
        cts->smrf = smrf;

        free_cts_session(cts);
        EXPECT_EQ(atomic_read(&smrf->count), 1);
        EXPECT_EQ(queue_fn(), own_fn_);
        put_smrf(smrf);
}

// A write inside the hook holds the partition's record (started first) while
// unload releases the records: no record is freed before the disk's last
// installation is dropped and the request has left the hook.
TEST_F(CtsHookTest, StopAllWaitsForARequestHoldingARecord)
{
        struct saved_mrf *smrf = get_smrf(whole_);
        ASSERT_NE(smrf, nullptr);
        tracked_origin(smrf, 64, 1024);
        tracked_origin(smrf, 0, 4096);
        put_smrf(smrf);

        struct completion entered, gate;
        init_completion(&entered);
        init_completion(&gate);
        hook_entered = &entered;
        hook_gate = &gate;
        struct bio_result result;
        struct page *page = alloc_page(GFP_KERNEL);
        ASSERT_NE(page, nullptr);
        struct bio *bio = result_bio(part_, 8, page, &result);
        ASSERT_NE(bio, nullptr);

        zel::task_thread writer("writer", [&] { submit_bio(WRITE, bio); });
        wait_for_completion(&entered);
        hook_entered = nullptr;

        zel::task_thread unloader("unloader", [&] {
                down(&workLock);
                stop_all_cts();
                up(&workLock);
        });
        // Wait until the last installation drains the hook: every record is
        // off the list by then, and none may be freed yet.
        bool draining = false;
        for (int i = 0; i < 1000000 && !draining; i++) {
                unsigned long flags;

                spin_lock_irqsave(&mrf_mapping_lock, flags);
                draining = drain_count_draining(&smrf->in_hook);
                spin_unlock_irqrestore(&mrf_mapping_lock, flags);
                if (!draining)
                        yield();
        }
        ASSERT_TRUE(draining);
        complete(&gate);
        writer.join();
        unloader.join();
        hook_gate = nullptr;

        wait_for_completion(&result.done);
        EXPECT_EQ(result.error, 0);
        EXPECT_EQ(atomic_read(&hook_recorded), 1);
        EXPECT_TRUE(list_empty(&ct_list_head));
        EXPECT_EQ(queue_fn(), own_fn_);
        bio_put(bio);
        __free_page(page);
}

} // namespace
