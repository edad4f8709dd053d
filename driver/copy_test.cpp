// Chunk copy: units read through the replaced function, the cut at the end of
// the origin, the page tree, the merge request, page accounting and the
// release of everything a failed copy built.
#include "driver/copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/fc.h"
#include "driver/io_thread.h"
#include "driver/session.h"
#include "driver/test_disk.h"
#include "driver/virt.h"
#include "kernel/drivers/ramdisk.h"
#include "kernel/machine.h"
#include "kernel/mm.h"
#include "kernel/printk.h"

namespace
{

using namespace zel_test;
using namespace zel_test::small_disk;

class CopyTest : public SmallDiskTest
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                ASSERT_EQ(insmod("zeldriver"), 0);
                ASSERT_NO_FATAL_FAILURE(create_disk());
                mrf_ = ramdisk_disk(rd_)->queue->make_request_fn;
                cs_ = new_test_session(part_);
                reads_at_start_ = disk_reads();
        }

        void TearDown() override
        {
                free_test_session(cs_);
                destroy_disk();
                EXPECT_EQ(rmmod("zeldriver"), 0);
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }

        // A new in-flight record of `chunk` in cs's table, as the write path
        // makes it: one reference, both semaphores held.
        static struct if_chunk *new_ic(struct cow_session *cs, sector_t chunk)
        {
                struct if_chunk *ic = alloc_if_chunk(chunk);
                ic->created = 1;
                add_and_inc_if(cs, ic);
                return ic;
        }

        // What the caller does after the copy: publish, release, drop.
        static void finish(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *cc)
        {
                unsigned long flags;
                if (cc) {
                        spin_lock_irqsave(&cs->chunk_lock, flags);
                        add_cow_chunk(&cs->chunk_table, cc);
                        spin_unlock_irqrestore(&cs->chunk_lock, flags);
                }
                up(&ic->real_lock);
                up(&ic->virt_lock);
                put_and_dec_if(cs, ic);
        }

        struct cow_chunk *copy(sector_t chunk, struct rb_root *rb = nullptr)
        {
                struct if_chunk *ic = new_ic(cs_, chunk);
                struct cow_chunk *cc = copy_chunk(cs_, ic, disk_, mrf_, rb, NULL, NULL);
                finish(cs_, ic, cc);
                return cc;
        }

        // copy_chunk of `chunk` for `cs` with page tree `rb`, every allocation
        // from the nth on failing, finished as the write path does; *hit tells
        // whether a failure was injected.
        struct cow_chunk *copy_failing_from(struct cow_session *cs, sector_t chunk,
                                            struct rb_root *rb, unsigned long n, bool *hit)
        {
                struct if_chunk *ic = new_ic(cs, chunk);

                fault_arm("alloc", NULL, n, FAULT_REPEAT);
                struct cow_chunk *cc = copy_chunk(cs, ic, disk_, mrf_, rb, NULL, NULL);
                *hit = fault_hits("alloc", NULL) > 0;
                fault_reset();
                finish(cs, ic, cc);
                return cc;
        }

        // The disk's initial contents of whole-disk chunk `chunk`.
        static std::vector<u8> disk_chunk_data(sector_t chunk)
        {
                std::vector<u8> v(kChunk);
                for (size_t i = 0; i < kChunk; i++)
                        v[i] = disk_pattern(chunk * kChunk + i);
                return v;
        }

        make_request_fn *mrf_ = nullptr;
        struct cow_session *cs_ = nullptr;
        long reads_at_start_ = 0;
};

TEST_F(CopyTest, ChunkIsReadInOneUnitAtItsAbsoluteSectorAndQueued)
{
        struct if_chunk *ic = new_ic(cs_, 3);
        struct cow_chunk *cc = copy_chunk(cs_, ic, disk_, mrf_, NULL, NULL, NULL);

        ASSERT_NE(cc, nullptr);
        EXPECT_EQ(ic->cc, cc);
        EXPECT_EQ(cc->old_chunk, 3u);
        EXPECT_EQ(atomic_read(&ic->count), 2) << "one more reference for the I/O thread";
        EXPECT_EQ(disk_reads() - reads_at_start_, 1);
        EXPECT_EQ(atomic_read(&total_cow_pages), 16);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 48u);
        EXPECT_EQ(atomic_read(&cs_->fc_count), 1);
        EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads[0]->pending_io), 1)
            << "no thread registered: thread 0";
        finish(cs_, ic, cc);

        std::vector<unit_seen> units;
        auto data = drain(cs_, &units);
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].sector, kPartStart + 3 * 128);
        EXPECT_EQ(units[0].size, kChunk);
        EXPECT_EQ(units[0].pages, 16);
        EXPECT_TRUE(data[3] == expected_chunk(3));
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 0u);
        EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
        EXPECT_EQ(is_error(cs_), 0);
}

TEST_F(CopyTest, SmallQueueLimitsMakeSeveralUnits)
{
        ramdisk_disk(rd_)->queue->limits.max_sectors = 40; // five pages per request

        ASSERT_NE(copy(7), nullptr);
        std::vector<unit_seen> units;
        auto data = drain(cs_, &units);
        ASSERT_EQ(units.size(), 4u);
        for (size_t i = 0; i < units.size(); i++)
                EXPECT_EQ(units[i].sector, kPartStart + 7 * 128 + 40 * i) << i;
        EXPECT_EQ(units[3].pages, 1);
        EXPECT_TRUE(data[7] == expected_chunk(7));
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
}

TEST_F(CopyTest, ChunkPastTheEndIsReadUpToTheEndAndZeroFilled)
{
        ASSERT_NE(copy(32), nullptr);
        EXPECT_EQ(disk_reads() - reads_at_start_, 1);
        ASSERT_NE(copy(33), nullptr);
        EXPECT_EQ(disk_reads() - reads_at_start_, 1) << "a unit wholly past the end reads nothing";

        std::vector<unit_seen> units;
        auto data = drain(cs_, &units);
        ASSERT_EQ(units.size(), 2u);
        EXPECT_EQ(units[0].size, kChunk) << "the unit's length is restored for the file";
        EXPECT_TRUE(data[32] == expected_chunk(32)) << "the half past the end must be zeros";
        EXPECT_TRUE(data[33] == std::vector<u8>(kChunk, 0));
}

// The pages of the unit of chunk `chunk` of `cs` still in memory, in order.
static std::vector<struct page *> unit_pages(struct cow_session *cs, sector_t chunk)
{
        std::vector<struct page *> pages;
        struct if_chunk *ic = get_and_inc_if(cs, chunk);
        struct file_copy *fc;

        if (!ic)
                return pages;
        list_for_each_entry(fc, &ic->fc_list_head, fc_list)
        {
                for (int i = 0; i < fc->bio->bi_vcnt; i++)
                        pages.push_back(fc->bio->bi_io_vec[i].bv_page);
        }
        put_and_dec_if(cs, ic);
        return pages;
}

// The second session's copy holds the very pages of the first (no copy, one
// reference each), and a page held three times is counted once: until the
// last of the two units and the tree has let it go.
TEST_F(CopyTest, FullPageTreeServesASecondCopyWithoutReading)
{
        struct rb_root tree = RB_ROOT;
        struct cow_session *other = new_test_session(part_);

        ASSERT_NE(copy(5, &tree), nullptr);
        EXPECT_EQ(disk_reads() - reads_at_start_, 1);
        EXPECT_EQ(atomic_read(&total_cow_pages), 16) << "a page in the tree is counted once";

        struct if_chunk *ic = new_ic(other, 5);
        struct cow_chunk *cc = copy_chunk(other, ic, disk_, mrf_, &tree, NULL, NULL);
        ASSERT_NE(cc, nullptr);
        finish(other, ic, cc);
        EXPECT_EQ(disk_reads() - reads_at_start_, 1) << "the second copy must come from the tree";
        std::vector<struct page *> mine = unit_pages(cs_, 5), theirs = unit_pages(other, 5);
        ASSERT_EQ(mine.size(), 16u);
        EXPECT_EQ(mine, theirs) << "the second copy shares the first one's pages";
        for (struct page *p : mine)
                EXPECT_EQ(page_count(p), 3) << "two units and the tree";
        EXPECT_EQ(atomic_read(&total_cow_pages), 16);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 48u);

        EXPECT_TRUE(drain(other)[5] == expected_chunk(5));
        EXPECT_EQ(atomic_read(&total_cow_pages), 16) << "still held by the first unit and the tree";
        rb_free_node_and_page(&tree);
        EXPECT_TRUE(RB_EMPTY_ROOT(&tree));
        EXPECT_EQ(atomic_read(&total_cow_pages), 16);
        for (struct page *p : mine)
                EXPECT_EQ(page_count(p), 1);
        EXPECT_TRUE(drain(cs_)[5] == expected_chunk(5));
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 0u);
        free_test_session(other);
}

// A write into one session's copy (a merge request laid over it, as a
// snapshot write does) first gives that copy pages of its own where they are
// shared: the other session's copy and the tree keep the origin's bytes. When
// no page can be had for that, nothing is written and nothing is lost.
TEST_F(CopyTest, WriteIntoASharedCopyCopiesThePagesItMeetsFirst)
{
        std::vector<u8> bytes(8192, 0x5a);
        struct page *src[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
        struct bio *bio = bio_alloc(GFP_KERNEL, 2);
        bio->bi_sector = 5 * 128 + 12; // bytes 6144..14336 of the chunk: pages 1 to 3
        bio->bi_bdev = part_;
        for (struct page *p : src) {
                memcpy(page_address(p), bytes.data(), 4096);
                ASSERT_EQ(bio_add_page(bio, p, 4096, 0), 4096);
        }
        struct rb_root tree = RB_ROOT;
        struct cow_session *other = new_test_session(part_);
        ASSERT_NE(copy(5, &tree), nullptr);
        struct if_chunk *oic = new_ic(other, 5);
        struct cow_chunk *occ = copy_chunk(other, oic, disk_, mrf_, &tree, NULL, NULL);
        ASSERT_NE(occ, nullptr);
        finish(other, oic, occ);
        std::vector<struct page *> before = unit_pages(cs_, 5);

        struct if_chunk *ic = get_and_inc_if(cs_, 5);
        ASSERT_NE(ic, nullptr);
        down(&ic->virt_lock);
        fault_arm("page", NULL, 2, FAULT_REPEAT);
        EXPECT_EQ(io_on_if_chunk(cs_, ic, ic->cc, bio, 1), 0u) << "no page for the third copy";
        fault_reset();
        EXPECT_TRUE(zel::dmesg_contains("zel: ERROR: failed to allocate page after 2 tries."));
        EXPECT_EQ(io_on_if_chunk(cs_, ic, ic->cc, bio, 1), 8192u);
        up(&ic->virt_lock);
        put_and_dec_if(cs_, ic);

        std::vector<struct page *> after = unit_pages(cs_, 5);
        for (size_t i = 0; i < after.size(); i++)
                EXPECT_EQ(after[i] != before[i], i >= 1 && i <= 3) << i;
        EXPECT_EQ(atomic_read(&total_cow_pages), 19) << "16 shared and 3 of the first copy's own";
        rb_free_node_and_page(&tree);
        std::vector<u8> want = expected_chunk(5);
        EXPECT_TRUE(drain(other)[5] == want) << "the other session keeps the origin's bytes";
        memcpy(want.data() + 6144, bytes.data(), bytes.size());
        EXPECT_TRUE(drain(cs_)[5] == want);
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 0u);
        EXPECT_EQ(is_error(cs_), 0) << "a write that could not be served fails alone";
        bio_put(bio);
        for (struct page *p : src)
                __free_page(p);
        free_test_session(other);
}

TEST_F(CopyTest, PageTreeMissingAPageReadsTheUnitFromTheOrigin)
{
        struct rb_root tree = RB_ROOT;
        struct rb_cache *rbc = alloc_rb_cache();
        rbc->n = kPartStart + 5 * 128;
        rbc->p = alloc_page(GFP_KERNEL | __GFP_ZERO); // wrong data: must be overwritten
        rb_insert(&tree, rbc);

        ASSERT_NE(copy(5, &tree), nullptr);
        EXPECT_EQ(disk_reads() - reads_at_start_, 1);
        EXPECT_TRUE(drain(cs_)[5] == expected_chunk(5));
        // The read unit's other pages joined the tree; the first one stayed.
        EXPECT_NE(rb_search(&tree, kPartStart + 5 * 128 + 120), nullptr);
        EXPECT_EQ(rb_search(&tree, kPartStart + 5 * 128), rbc->p);
        rb_free_node_and_page(&tree);
}

TEST_F(CopyTest, PastTheEndZerosNeverEnterThePageTree)
{
        // A whole-disk session copies the same sectors later: it must get the
        // disk's data, not the partition session's zero fill.
        struct rb_root tree = RB_ROOT;
        struct cow_session *whole = new_test_session(disk_);
        sector_t disk_chunk = (kPartStart >> 7) + 32;

        ASSERT_NE(copy(32, &tree), nullptr);
        struct if_chunk *ic = new_ic(whole, disk_chunk);
        struct cow_chunk *cc = copy_chunk(whole, ic, disk_, mrf_, &tree, NULL, NULL);
        ASSERT_NE(cc, nullptr);
        finish(whole, ic, cc);
        std::vector<u8> want(kChunk);
        for (size_t i = 0; i < kChunk; i++)
                want[i] = disk_pattern(disk_chunk * kChunk + i);
        EXPECT_TRUE(drain(whole)[disk_chunk] == want);
        drain(cs_);
        rb_free_node_and_page(&tree);
        free_test_session(whole);
}

// The other way round: a whole-disk session's copy in the tree reaches past
// the end of the partition, where the partition session's copy zero-fills its
// unit: the zeros go into pages of its own, never into the shared ones.
TEST_F(CopyTest, ZeroFillPastTheEndNeverReachesASharedPage)
{
        struct rb_root tree = RB_ROOT;
        struct cow_session *whole = new_test_session(disk_);
        sector_t disk_chunk = (kPartStart >> 7) + 32;

        struct if_chunk *ic = new_ic(whole, disk_chunk);
        struct cow_chunk *cc = copy_chunk(whole, ic, disk_, mrf_, &tree, NULL, NULL);
        ASSERT_NE(cc, nullptr);
        finish(whole, ic, cc);
        ASSERT_NE(copy(32, &tree), nullptr);
        EXPECT_EQ(disk_reads() - reads_at_start_, 1) << "the tree holds the whole chunk";
        std::vector<struct page *> part = unit_pages(cs_, 32), disk = unit_pages(whole, disk_chunk);
        ASSERT_EQ(part.size(), 16u);
        for (size_t i = 0; i < part.size(); i++)
                EXPECT_EQ(part[i] == disk[i], i < 8) << i;
        rb_free_node_and_page(&tree);
        EXPECT_TRUE(drain(whole)[disk_chunk] == disk_chunk_data(disk_chunk));
        EXPECT_TRUE(drain(cs_)[32] == expected_chunk(32));
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        free_test_session(whole);
}

// A snapshot write's bytes are laid over the copy whether or not the caller
// asks how many were laid: a merge without a counter is still a merge.
TEST_F(CopyTest, MergeRequestIsLaidOverTheChunkWithOrWithoutACounter)
{
        std::vector<u8> bytes(4096, 0x5a);
        struct page *p = alloc_page(GFP_KERNEL);
        memcpy(page_address(p), bytes.data(), bytes.size());

        for (bool counted : {true, false}) {
                SCOPED_TRACE(counted ? "with a byte counter" : "without a byte counter");
                sector_t chunk = counted ? 2 : 3;
                struct bio *merge = bio_alloc(GFP_KERNEL, 1);
                // Byte 8192 of the chunk, in snapshot-device sectors.
                merge->bi_sector = chunk * 128 + 16;
                merge->bi_bdev = part_;
                ASSERT_EQ(bio_add_page(merge, p, 4096, 0), 4096);
                unsigned int copied = 100;

                struct if_chunk *ic = new_ic(cs_, chunk);
                struct cow_chunk *cc =
                    copy_chunk(cs_, ic, disk_, mrf_, NULL, merge, counted ? &copied : NULL);
                ASSERT_NE(cc, nullptr);
                finish(cs_, ic, cc);
                EXPECT_EQ(copied, counted ? 4196u : 100u);
                std::vector<u8> want = expected_chunk(chunk);
                memcpy(want.data() + 8192, bytes.data(), bytes.size());
                EXPECT_TRUE(drain(cs_)[chunk] == want);
                bio_put(merge);
        }
        __free_page(p);
}

TEST_F(CopyTest, FailedOriginReadIsNoCopy)
{
        struct disk_fault_plan plan = {};
        plan.read_fail_start = kPartStart + 4 * 128 + 8;
        plan.read_fail_end = plan.read_fail_start + 1;
        sd_disk_set_faults(ramdisk_sd(rd_), &plan);

        struct if_chunk *ic = new_ic(cs_, 4);
        EXPECT_EQ(copy_chunk(cs_, ic, disk_, mrf_, NULL, NULL, NULL), nullptr);
        EXPECT_EQ(ic->cc, nullptr);
        EXPECT_TRUE(list_empty(&ic->fc_list_head));
        EXPECT_EQ(atomic_read(&ic->count), 1) << "nothing queued: no reference for a thread";
        finish(cs_, ic, NULL);
        EXPECT_STREQ(cs_->errorMsg, "COPY CHUNK ERROR");
        EXPECT_TRUE(zel::dmesg_contains("zel: ERROR: could not copy chunk 4."));
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 0u);
        EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
        EXPECT_TRUE(drain(cs_).empty());
}

TEST_F(CopyTest, EveryPageAllocationFailing)
{
        fault_arm("page", NULL, 1, FAULT_REPEAT);
        struct if_chunk *ic = new_ic(cs_, 1);
        EXPECT_EQ(copy_chunk(cs_, ic, disk_, mrf_, NULL, NULL, NULL), nullptr);
        fault_reset();
        finish(cs_, ic, NULL);
        EXPECT_TRUE(zel::dmesg_contains("zel: ERROR: failed to allocate page after 2 tries.  "
                                        "currently have 0 pages allocated."));
        EXPECT_TRUE(zel::dmesg_contains("zel: ERROR: could not copy chunk 1."));
        EXPECT_STREQ(cs_->errorMsg, "OUT OF MEMORY");
        EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
}

TEST_F(CopyTest, MissingDeviceOrQueue)
{
        struct if_chunk *ic = new_ic(cs_, 1);
        EXPECT_EQ(copy_chunk(cs_, ic, NULL, mrf_, NULL, NULL, NULL), nullptr);
        finish(cs_, ic, NULL);
        EXPECT_TRUE(zel::dmesg_contains("Can not copy chunk without block device!"));
        EXPECT_STREQ(cs_->errorMsg, "COPY CHUNK ERROR") << "the first reason stays";

        struct block_device closed = {};
        struct cow_session *other = new_test_session(part_);
        ic = new_ic(other, 1);
        EXPECT_EQ(copy_chunk(other, ic, &closed, mrf_, NULL, NULL, NULL), nullptr);
        finish(other, ic, NULL);
        EXPECT_TRUE(zel::dmesg_contains("Can not copy chunk without request queue!"));
        EXPECT_STREQ(other->errorMsg, "COPY CHUNK ERROR");
        free_test_session(other);
}

// Every allocation of the copy failing from the Nth on: the copy either
// succeeds whole or fails with every unit, page and record released.
TEST_F(CopyTest, AllocationFailuresReleaseWhatWasBuilt)
{
        ramdisk_disk(rd_)->queue->limits.max_sectors = 64; // two units
        for (unsigned long n = 1;; n++) {
                struct cow_session *cs = new_test_session(part_);
                struct rb_root tree = RB_ROOT;
                bool hit;

                struct cow_chunk *cc = copy_failing_from(cs, 6, &tree, n, &hit);
                auto data = drain(cs);
                if (cc) {
                        EXPECT_TRUE(data[6] == expected_chunk(6)) << n;
                } else {
                        EXPECT_TRUE(hit) << n;
                        EXPECT_TRUE(data.empty()) << n;
                        EXPECT_STREQ(cs->errorMsg, "OUT OF MEMORY") << n;
                }
                // The tree's pages are counted until the tree lets them go.
                rb_free_node_and_page(&tree);
                EXPECT_EQ(atomic_read(&total_cow_pages), 0) << n;
                EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 0u) << n;
                EXPECT_EQ(atomic_read(&cs->fc_count), 0) << n;
                free_test_session(cs);
                if (!hit)
                        break;
                ASSERT_LT(n, 200u);
        }
}

// The second session's copy, taking the tree's pages, failing at its Nth
// allocation from the end of the origin (zero fill into pages of its own)
// on: it lets go of exactly the references it took, the first copy keeps
// every page intact, and every page is freed once.
TEST_F(CopyTest, SharingCopyFailingLetsGoOfOnlyItsOwnReferences)
{
        ramdisk_disk(rd_)->queue->limits.max_sectors = 64; // two units
        sector_t disk_chunk = (kPartStart >> 7) + 32;
        for (unsigned long n = 1;; n++) {
                struct cow_session *whole = new_test_session(disk_);
                struct cow_session *cs = new_test_session(part_);
                struct rb_root tree = RB_ROOT;
                struct if_chunk *wic = new_ic(whole, disk_chunk);
                struct cow_chunk *wcc = copy_chunk(whole, wic, disk_, mrf_, &tree, NULL, NULL);
                ASSERT_NE(wcc, nullptr) << n;
                finish(whole, wic, wcc);

                bool hit;
                struct cow_chunk *cc = copy_failing_from(cs, 32, &tree, n, &hit);
                auto data = drain(cs);
                if (cc) {
                        EXPECT_TRUE(data[32] == expected_chunk(32)) << n;
                } else {
                        EXPECT_TRUE(hit) << n;
                        EXPECT_TRUE(data.empty()) << n;
                }
                rb_free_node_and_page(&tree);
                EXPECT_TRUE(drain(whole)[disk_chunk] == disk_chunk_data(disk_chunk)) << n;
                EXPECT_EQ(atomic_read(&total_cow_pages), 0) << n;
                EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 0u) << n;
                free_test_session(cs);
                free_test_session(whole);
                if (!hit)
                        break;
                ASSERT_LT(n, 200u);
        }
}

// A unit's pages enter the tree as one block of nodes, without the sectors the
// tree has already; the block goes with the last of its nodes whichever way
// the tree is emptied, and a block that cannot be had leaves the unit out.
TEST_F(CopyTest, PageTreeTakesAUnitsPagesAsOneBlockOfNodes)
{
        struct bio *bio = bio_alloc(GFP_KERNEL, COPY_BIO_PAGES);
        bio->bi_sector = 640;
        bio->bi_bdev = part_;
        for (int i = 0; i < COPY_BIO_PAGES; i++)
                ASSERT_EQ(bio_add_page(bio, alloc_page(GFP_KERNEL), 4096, 0), 4096);
        struct page *ninth = bio->bi_io_vec[9].bv_page;
        struct page *own = alloc_page(GFP_KERNEL);

        for (bool with_pages : {true, false}) {
                SCOPED_TRACE(with_pages ? "rb_free_node_and_page" : "rb_free_node");
                struct rb_root tree = RB_ROOT;
                struct rb_cache *alone = alloc_rb_cache();
                alone->n = 640 + 9 * COPY_PAGE_SECTORS;
                alone->p = own;
                rb_insert(&tree, alone);

                cache_pages(&tree, bio);
                cache_pages(&tree, bio); // every sector is there now: no new node
                for (int i = 0; i < COPY_BIO_PAGES; i++) {
                        struct page *p = bio->bi_io_vec[i].bv_page;
                        EXPECT_EQ(rb_search(&tree, 640 + i * COPY_PAGE_SECTORS), i == 9 ? own : p);
                        EXPECT_EQ(page_count(p), i == 9 ? 1 : 2) << i;
                }
                if (with_pages) {
                        get_page(own); // the tree's reference, dropped with it
                        rb_free_node_and_page(&tree);
                } else {
                        rb_free_node(&tree);
                        for (int i = 0; i < COPY_BIO_PAGES; i++)
                                if (i != 9)
                                        put_page(bio->bi_io_vec[i].bv_page);
                }
                EXPECT_TRUE(RB_EMPTY_ROOT(&tree));
                EXPECT_EQ(page_count(ninth), 1);
                EXPECT_EQ(page_count(own), 1);
        }

        struct rb_root tree = RB_ROOT;
        fault_arm("alloc", NULL, 1, FAULT_REPEAT);
        cache_pages(&tree, bio);
        fault_reset();
        EXPECT_TRUE(RB_EMPTY_ROOT(&tree));
        EXPECT_TRUE(zel::dmesg_contains("zel: ERROR: Could not allocate rb page cache for chunk "
                                        "cache."));
        for (int i = 0; i < COPY_BIO_PAGES; i++) {
                EXPECT_EQ(page_count(bio->bi_io_vec[i].bv_page), 1) << i;
                __free_page(bio->bi_io_vec[i].bv_page);
        }
        __free_page(own);
        bio_put(bio);
}

TEST_F(CopyTest, PageTreeKeepsEqualKeysAndFreesNodesWithOrWithoutPages)
{
        struct rb_root tree = RB_ROOT;
        std::vector<struct page *> pages;
        for (sector_t key : {16, 8, 24, 8}) {
                struct rb_cache *rbc = alloc_rb_cache();
                rbc->n = key;
                rbc->p = alloc_page(GFP_KERNEL);
                pages.push_back(rbc->p);
                rb_insert(&tree, rbc);
        }
        EXPECT_EQ(rb_search(&tree, 24), pages[2]);
        EXPECT_EQ(rb_search(&tree, 0), nullptr);
        struct page *p8 = rb_search(&tree, 8);
        EXPECT_TRUE(p8 == pages[1] || p8 == pages[3]);
        rb_free_node(&tree);
        EXPECT_TRUE(RB_EMPTY_ROOT(&tree));
        for (auto *p : pages)
                __free_page(p);
}

} // namespace
