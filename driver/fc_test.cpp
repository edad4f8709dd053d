// File-copy descriptors and placement: the descriptor's positions, page
// limits of its request, and where chunks land in the threads' backing files.
#include "driver/fc.h"

#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/io_thread.h"
#include "driver/session.h"
#include "driver/session_start.h"

#include "kernel/drivers/ramdisk.h"
#include "kernel/machine.h"
#include "kernel/mm.h"
#include "kernel/sched.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace
{

// The case of ~0 needs the full 64 bits: 2^64 is a multiple of 64, so the remainder is 63. With 10
// and 64 the divisor exceeds the number, which comes back unchanged. The zero divisor must give 0
// rather than trap, because assign_thread_chunk() passes the number of registered threads, which
// may still be 0.
TEST(FcMod, IsTheRemainderAndZeroForNoDivisor)
{
        const struct {
                u64 x, y, r;
        } cases[] = {
            {7, 3, 1}, {9, 3, 0}, {10, 64, 10}, {0, 5, 0}, {~0ULL, 64, 63}, {12345, 0, 0},
        };
        for (const auto &c : cases)
                EXPECT_EQ(mod(c.x, c.y), c.r) << c.x << " % " << c.y;
}

// Boots the simulated machine for each test and demands a clean shutdown, with the leak report as
// the failure text. A test therefore has to give back whatever it allocates, even where the
// allocation has nothing to do with what it checks.
class FcTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
        }
        void TearDown() override
        {
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }
};

// Serves as a recognisable end_io pointer for descriptors that are filled in but never completed;
// running it fails the test.
void never_called(struct file_copy *, int)
{
        ADD_FAILURE() << "end_io called";
}

TEST_F(FcTest, InitSetsDiskStartFromTheRequestAndFileStartFromTheSlot)
{
        struct cow_chunk cc = {};
        struct bio bio = {};
        struct file_copy fc;

        // A copy of chunk 3 of a partition that starts at sector 2048 of its
        // disk, its data 8192 bytes into the chunk.
        bio.bi_sector = 2048 + 3 * 128 + 16;
        // Garbage instead of zeroes, so a field that init_fc() forgets to set cannot pass as a
        // correct 0, an empty list or an unfinished completion.
        memset(&fc, 0xa5, sizeof(fc));
        // With a shift of 9 a chunk is 128 sectors. The partition start drops out: (2048 + 384 +
        // 16 - 2048) << 9 = 400 * 512 = 204800, which is 3 * 65536 + 8192.
        init_fc(&fc, &cc, &bio, 65536, 2048, 9, never_called, FC_WRITE);
        EXPECT_EQ(fc.bio, &bio);
        EXPECT_EQ(fc.cc, &cc);
        EXPECT_EQ(fc.rw, FC_WRITE);
        EXPECT_EQ(fc.end_io, &never_called);
        EXPECT_EQ(fc.disk_start, 3 * 65536 + 8192);
        EXPECT_EQ(fc.size, 0u);
        EXPECT_TRUE(list_empty(&fc.fc_list));
        EXPECT_FALSE(completion_done(&fc.event));

        // Chunk 3 placed in slot 5 of its thread's file.
        cc.old_chunk = 3;
        cc.new_chunk = 5;
        // The offset inside the chunk survives the move between slots: 5 * 65536 + 204800 - 3 *
        // 65536 = 335872. The chunk numbers may be set after init_fc(), which only stores the
        // pointer to the chunk.
        calc_fc_file_start(&fc, 65536);
        EXPECT_EQ(fc.file_start, 5 * 65536 + 8192);
}

// Kept at file scope because end_io is a plain function pointer and cannot carry a test's locals;
// a test resets the count before it relies on it.
int end_io_calls;
int end_io_result;
void count_end_io(struct file_copy *, int result)
{
        end_io_calls++;
        end_io_result = result;
}

TEST_F(FcTest, EndioCallsTheRoutineWhenSet)
{
        struct file_copy fc = {};

        fc_endio(&fc, -EIO); // none set: nothing happens
        fc.end_io = count_end_io;
        end_io_calls = 0;
        fc_endio(&fc, -EIO);
        EXPECT_EQ(end_io_calls, 1);
        EXPECT_EQ(end_io_result, -EIO);
}

TEST_F(FcTest, AddPageStopsAtTheVectorLimitAndKeepsTheSize)
{
        struct disk_config cfg = {};
        cfg.nr_sectors = 4096;
        struct ramdisk *rd = ramdisk_create(&cfg);
        ASSERT_FALSE(IS_ERR_OR_NULL(rd));
        // fc_add_page() needs bi_bdev set, since the queue's limits help decide whether a page
        // fits. Hence a real ramdisk here.
        struct block_device *bdev =
            blkdev_get_by_dev(disk_devt(ramdisk_disk(rd)), FMODE_READ | FMODE_WRITE, NULL);
        ASSERT_FALSE(IS_ERR(bdev));

        // Sixteen vectors of one page each hold 65536 bytes, exactly one chunk; the seventeenth
        // page allocated below is the one that must be refused.
        struct bio *bio = bio_alloc(GFP_NOIO, 16);
        ASSERT_NE(bio, nullptr);
        bio->bi_bdev = bdev;
        struct file_copy fc;
        // A NULL chunk is fine here: init_fc() only stores it, and calc_fc_file_start(), which
        // reads it, is not called.
        init_fc(&fc, NULL, bio, 65536, 0, 9, never_called, FC_WRITE);
        std::vector<struct page *> pages;
        for (int i = 0; i < 17; i++)
                pages.push_back(alloc_page(GFP_KERNEL));
        for (int i = 0; i < 16; i++)
                EXPECT_EQ(fc_add_page(&fc, pages[i]), PAGE_SIZE) << i;
        EXPECT_EQ(fc.size, 65536u);
        // A refusal returns 0 and leaves the size at 65536, because fc->size is copied from the
        // bio's own byte count after each attempt.
        EXPECT_EQ(fc_add_page(&fc, pages[16]), 0u);
        EXPECT_EQ(fc.size, 65536u);
        EXPECT_EQ(bio->bi_vcnt, 16);

        // The bio only points at its pages, so the test frees all 17 itself, the refused one
        // included. The block device is put before the ramdisk beneath it is destroyed.
        bio_put(bio);
        for (struct page *p : pages)
                __free_page(p);
        blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
        ramdisk_destroy(rd);
}

// A session's thread table and just enough of the session for queueing: the
// placement test needs no device, file or thread (made by hand).
class PlacementTest : public FcTest
{
      protected:
        void SetUp() override
        {
                FcTest::SetUp();
                // sizeof does not evaluate ti(), so it is usable before thread_info is set. The
                // zeroed table also starts with no threads registered.
                cs_.thread_info = (struct io_thread_info *)kzalloc(sizeof(*ti()), GFP_KERNEL);
                ASSERT_EQ(new_io_threads(ti()->io_threads), 1);
                spin_lock_init(&ti()->io_threads_lock);
                init_completion(&ti()->io_thread_done);
        }
        void TearDown() override
        {
                // No I/O thread runs to drop the reference handed to the queue, so the units are
                // freed here. Only the entry that created a chunk's record carries it, so a chunk
                // queued twice has its record freed once.
                for (auto &q : queued_) {
                        free_if_chunk(q.ic);
                        free_cow_chunk(q.cc);
                }
                free_io_threads(ti()->io_threads);
                kfree(ti());
                FcTest::TearDown();
        }

        struct io_thread_info *ti()
        {
                return cs_.thread_info;
        }
        struct io_thread *slot(int i)
        {
                return ti()->io_threads[i];
        }

        // Queues a chunk copy (or, with `anon`, a carrier) of chunk `chunk`,
        // reusing the chunk's record when it was queued before.
        struct cow_chunk *queue(sector_t chunk, int anon = 0)
        {
                struct cow_chunk *cc = NULL;
                for (auto &q : queued_)
                        if (q.cc->old_chunk == chunk)
                                cc = q.cc;
                bool fresh = !cc;
                if (fresh) {
                        // Placement happens only while cc->thread is negative, so the test depends
                        // on a new record starting that way.
                        cc = alloc_cow_chunk();
                        cc->old_chunk = chunk;
                        cc->new_chunk = 999; // what chunk creation left: replaced
                }
                struct if_chunk *ic = alloc_if_chunk(chunk);
                ic->cc = cc;
                ic->anon = anon;
                submit_ic_file_io(ic, &cs_);
                queued_.push_back({ic, fresh ? cc : NULL});
                return cc;
        }

        // Sets only the divisor that placement uses; no thread is started. The number must stay
        // within the slots of the table.
        void registered(int n)
        {
                atomic_set(&ti()->io_threads_started, n);
        }

        // Chunk numbers queued on slot `i`, in queue order.
        std::vector<sector_t> queue_of(int i)
        {
                std::vector<sector_t> chunks;
                struct if_chunk *ic;
                list_for_each_entry(ic, &slot(i)->io_list, submit_list)
                {
                        chunks.push_back(ic->chunk);
                }
                return chunks;
        }

        struct cow_session cs_ = {};
        struct entry {
                struct if_chunk *ic;
                struct cow_chunk *cc; // owned here when not NULL
        };
        std::vector<entry> queued_;
};

// With no threads registered, mod() returns 0 and everything lands on slot 0. File slots follow
// arrival, not chunk number: 40 gets 0, 3 gets 1 and 17 gets 2.
TEST_F(PlacementTest, WithoutThreadsEveryChunkWaitsOnSlotZeroInOrder)
{
        for (sector_t c : {40, 3, 17}) {
                struct cow_chunk *cc = queue(c);
                EXPECT_EQ(cc->thread, 0);
        }
        EXPECT_EQ(queue_of(0), (std::vector<sector_t>{40, 3, 17}));
        std::vector<sector_t> slots;
        for (auto &q : queued_)
                slots.push_back(q.cc->new_chunk);
        EXPECT_EQ(slots, (std::vector<sector_t>{0, 1, 2}));
        EXPECT_EQ(atomic_read(&slot(0)->pending_io), 3);
        EXPECT_EQ(slot(0)->thread_pos, 3u);
}

TEST_F(PlacementTest, ChunksGoModuloTheThreadsAndKeepTheirPlaceWhenMoreRegister)
{
        registered(3);
        struct cow_chunk *c7 = queue(7), *c8 = queue(8), *c9 = queue(9), *c10 = queue(10);
        EXPECT_EQ(c7->thread, 1);
        EXPECT_EQ(c8->thread, 2);
        EXPECT_EQ(c9->thread, 0);
        EXPECT_EQ(c10->thread, 1);
        EXPECT_EQ(c7->new_chunk, 0u);
        EXPECT_EQ(c8->new_chunk, 0u);
        EXPECT_EQ(c9->new_chunk, 0u);
        EXPECT_EQ(c10->new_chunk, 1u); // thread 1's next slot

        // A fourth thread: new chunks spread over four, chunk 7 stays put.
        registered(4);
        // 11 % 4 is 3, where three threads would have given 2.
        struct cow_chunk *c11 = queue(11);
        EXPECT_EQ(c11->thread, 3);
        EXPECT_EQ(c11->new_chunk, 0u);
        // Recomputing would send chunk 7 to thread 3 (7 % 4), away from the file holding its data.
        // It keeps thread 1 and slot 0, and thread_pos stays at 2 because only chunks 7 and 10
        // took slots there.
        queue(7, 1);
        EXPECT_EQ(c7->thread, 1);
        EXPECT_EQ(c7->new_chunk, 0u);
        EXPECT_EQ(slot(1)->thread_pos, 2u);

        // Copies and carriers share one list in submission order; only their counters are
        // separate, as the last two checks show.
        EXPECT_EQ(queue_of(1), (std::vector<sector_t>{7, 10, 7}));
        EXPECT_EQ(queue_of(2), (std::vector<sector_t>{8}));
        EXPECT_EQ(queue_of(0), (std::vector<sector_t>{9}));
        EXPECT_EQ(queue_of(3), (std::vector<sector_t>{11}));
        EXPECT_EQ(atomic_read(&slot(1)->pending_io), 2);
        EXPECT_EQ(atomic_read(&slot(1)->pending_anon_io), 1);
}

TEST_F(PlacementTest, QueueingWakesTheSlotsSleeper)
{
        std::atomic<bool> woke{false};
        zel::task_thread sleeper("kor-io", [&] {
                // Waits on the carrier count alone, so the plain copy queued first cannot satisfy
                // it. Slot 0 is the right queue because no thread is registered.
                wait_event(slot(0)->io_wait, atomic_read(&slot(0)->pending_anon_io) > 0);
                woke = true;
        });
        // Let the sleeper park before the work arrives (it also works when it
        // does not: the condition is then true at once).
        while (__atomic_load_n(&sleeper.task()->state, __ATOMIC_SEQ_CST) == TASK_RUNNING && !woke)
                yield();
        struct cow_chunk *cc = queue(5);
        queue(5, 1);
        // The join is the real check: a lost wake-up would leave the sleeper parked and the test
        // hanging here.
        sleeper.join();
        EXPECT_TRUE(woke);
        EXPECT_EQ(cc->thread, 0);
}

} // namespace
