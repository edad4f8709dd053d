// Bios: segments against queue limits, completion status, splitting into
// pairs, the double-completion check and the allocation fault point.
#include "kernel/blk_test_disk.h"

#include "kernel/blk_internal.h"
#include "kernel/fault.h"

#include <pthread.h>
#include <sched.h>

using namespace zel_test;

namespace
{

// Keeps a 4096-sector disk open for the whole test, because bio_add_page takes its limits from the
// queue of the bio's device.
class Bio : public ::testing::Test
{
      protected:
        zel::machine m;
        probe_disk d;
        struct block_device *bdev = nullptr;

        void SetUp() override
        {
                d.create("probe", 4096);
                bdev = open_bdev(d.devt());
                ASSERT_NE(bdev, nullptr);
        }
        void TearDown() override
        {
                // The open reference is dropped before the disk it refers to is destroyed.
                blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
                d.destroy();
        }
};

TEST_F(Bio, AddPageObeysQueueLimits)
{
        // One bio_add_page call and its expected result: the full length when accepted, 0 when
        // refused. There are no partial adds.
        struct step {
                int page; // index into pages
                unsigned int len, offset;
                int added;
        };
        // Limits for one bio and the steps run on it in order. With max_sectors 8, a 4096-byte
        // page uses all 8 sectors; 512 more gives 4608 >> 9 = 9, which is refused. Two 2048-byte
        // halves of one page merge, since 0 + 2048 equals the second offset, so a single segment
        // is enough. An add of 1024 at offset 3584 would end at 4608, past the 4096-byte page.
        // With segments limited to 2048, growing 1024 by 3072 is refused outright rather than
        // started as a new segment.
        struct cases {
                const char *what;
                unsigned int max_sectors;
                unsigned short max_segments;
                unsigned int max_segment_size;
                unsigned int nr_vecs;
                std::vector<step> steps;
        } table[] = {
            {"one page fills 8 sectors", 8, 1, 4096, 4, {{0, 4096, 0, 4096}, {1, 512, 0, 0}}},
            {"contiguous halves merge into one segment",
             8,
             1,
             4096,
             4,
             {{0, 2048, 0, 2048}, {0, 2048, 2048, 2048}, {1, 512, 0, 0}}},
            {"second segment refused", 16, 1, 4096, 4, {{0, 4096, 0, 4096}, {1, 4096, 0, 0}}},
            {"two segments then sectors run out",
             16,
             2,
             4096,
             4,
             {{0, 4096, 0, 4096}, {1, 4096, 0, 4096}, {2, 512, 0, 0}}},
            {"vector full", 1024, 128, 65536, 1, {{0, 4096, 0, 4096}, {1, 512, 0, 0}}},
            {"past the end of the page", 1024, 128, 65536, 2, {{0, 1024, 3584, 0}}},
            {"segment size limit stops a merge",
             1024,
             128,
             2048,
             4,
             {{0, 1024, 0, 1024}, {0, 3072, 1024, 0}, {1, 2048, 0, 2048}}},
        };
        // Distinct pages, so that steps naming different indexes cannot merge.
        struct page *pages[3];
        for (auto &p : pages)
                p = alloc_page(GFP_KERNEL);
        for (auto &c : table) {
                // Written straight into the queue for each case; bio_add_page reads the limits
                // again on every call.
                d.q->limits.max_sectors = c.max_sectors;
                d.q->limits.max_hw_sectors = c.max_sectors;
                d.q->limits.max_segments = c.max_segments;
                d.q->limits.max_segment_size = c.max_segment_size;
                struct bio *bio = bio_alloc(GFP_KERNEL, c.nr_vecs);
                ASSERT_NE(bio, nullptr);
                // Must be set before the first add, because a bio without a device has no limits
                // and refuses every page.
                bio->bi_bdev = bdev;
                unsigned int size = 0;
                for (auto &s : c.steps) {
                        EXPECT_EQ(bio_add_page(bio, pages[s.page], s.len, s.offset), s.added)
                            << c.what;
                        // A refused step adds 0, so the sum also proves that refusals leave
                        // bi_size alone.
                        size += (unsigned int)s.added;
                }
                EXPECT_EQ(bio->bi_size, size) << c.what;
                EXPECT_LE(bio->bi_vcnt, c.max_segments) << c.what;
                // Frees the bio alone; the pages stay with the test and serve the next case.
                bio_put(bio);
        }
        for (auto &p : pages)
                __free_page(p);
}

TEST_F(Bio, ReplicaLimitsThroughTheSetters)
{
        // Defaults come first, as setting them later would overwrite the values from the setters
        // below.
        blk_set_default_limits(&d.q->limits);
        blk_queue_max_hw_sectors(d.q, 8);
        blk_queue_max_segments(d.q, 1);
        blk_queue_max_segment_size(d.q, 4096);
        EXPECT_EQ(queue_max_sectors(d.q), 8u);
        EXPECT_EQ(queue_max_hw_sectors(d.q), 8u);
        EXPECT_EQ(queue_logical_block_size(d.q), 512);
        struct bio *bio = bio_alloc(GFP_KERNEL, 2);
        bio->bi_bdev = bdev;
        struct page *p = alloc_page(GFP_KERNEL);
        EXPECT_EQ(bio_add_page(bio, p, 4096, 0), 4096);
        // The vector still has a free slot, so the refusal comes from the queue: 4608 bytes make 9
        // sectors against a limit of 8.
        EXPECT_EQ(bio_add_page(bio, p, 512, 0), 0);
        bio_put(bio);
        __free_page(p);
}

TEST_F(Bio, AddPageWithoutAnOpenDeviceIsRefused)
{
        struct bio *bio = bio_alloc(GFP_KERNEL, 1);
        struct page *p = alloc_page(GFP_KERNEL);
        // The segment itself is valid and the vector has room; the missing bi_bdev alone causes
        // the 0.
        EXPECT_EQ(bio_add_page(bio, p, 4096, 0), 0);
        bio_put(bio);
        __free_page(p);
}

TEST_F(Bio, ClearedUptodateCompletesAsEio)
{
        end_record rec;
        struct bio *bio = bio_alloc(GFP_KERNEL, 0);
        bio->bi_end_io = end_record::end_io;
        bio->bi_private = &rec;
        EXPECT_TRUE(bio_flagged(bio, BIO_UPTODATE));
        // Marks the bio as failed without passing an error. bio_endio(bio, 0) must then turn the 0
        // into -EIO, which is the -5 expected below.
        bio->bi_flags &= ~(1UL << BIO_UPTODATE);
        bio_endio(bio, 0);
        EXPECT_EQ(rec.calls, 1);
        EXPECT_EQ(rec.error, -5);
        bio_put(bio);

        end_record rec2;
        bio = bio_alloc(GFP_KERNEL, 0);
        bio->bi_end_io = end_record::end_io;
        bio->bi_private = &rec2;
        // The opposite direction: an explicit error reaches the routine unchanged and clears
        // BIO_UPTODATE.
        bio_endio(bio, -ENOSPC);
        EXPECT_EQ(rec2.error, -ENOSPC);
        EXPECT_FALSE(bio_flagged(bio, BIO_UPTODATE));
        bio_put(bio);
}

TEST_F(Bio, AllocFaultPoint)
{
        // Armed for the second hit, once: b1 succeeds, b2 fails and b3 succeeds again.
        ASSERT_EQ(fault_arm("bio_alloc", nullptr, 2, FAULT_ONCE), 0);
        struct bio *b1 = bio_alloc(GFP_NOIO, 1);
        struct bio *b2 = bio_alloc(GFP_NOIO, 1);
        struct bio *b3 = bio_alloc(GFP_NOIO, 1);
        EXPECT_NE(b1, nullptr);
        EXPECT_EQ(b2, nullptr);
        EXPECT_NE(b3, nullptr);
        // Refused by the range check, which comes before the fault point is consulted.
        EXPECT_EQ(bio_alloc(GFP_KERNEL, BIO_MAX_PAGES + 1), nullptr);
        bio_put(b1);
        bio_put(b3);
}

TEST_F(Bio, ReferencesKeepTheBio)
{
        struct bio *bio = bio_alloc(GFP_KERNEL, 1);
        // Raises the count from 1 to 2, so the first put leaves one reference and only the second
        // frees the bio.
        bio_get(bio);
        bio_put(bio);
        bio->bi_sector = 5; // still ours (ASan would catch a free)
        bio_put(bio);
}

// A freed bio's block serves the next bio of its size on that CPU (when the
// thread can be kept on one), comes back zeroed with its own vector, and every
// bio is counted until its last put; a bio too large for a kept block still
// works the same.
TEST_F(Bio, FreedBiosAreReusedZeroedAndCounted)
{
        cpu_set_t old, one;
        // Stays true only if the old mask was read and the new one set. Otherwise the address
        // comparison below is skipped and there is no mask to restore.
        bool pinned = pthread_getaffinity_np(pthread_self(), sizeof(old), &old) == 0;
        if (pinned) {
                CPU_ZERO(&one);
                CPU_SET(sched_getcpu(), &one);
                pinned = pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
        }
        // Counts are compared with this baseline, so bios that are already alive do not matter.
        const long before = blk_live_bios();
        // Covers no vector, small vectors whose block is kept, and the largest allowed vector, for
        // which the same address is not expected.
        for (unsigned int nr : {0u, 1u, 16u, (unsigned int)BIO_MAX_PAGES}) {
                SCOPED_TRACE(nr);
                struct bio *first = bio_alloc(GFP_NOIO, nr);
                ASSERT_NE(first, nullptr);
                // Dirties both the bio and its vector, so a reused block that was not cleared
                // would show up below.
                first->bi_sector = 99;
                for (unsigned int i = 0; i < nr; i++)
                        first->bi_io_vec[i].bv_len = 512;
                EXPECT_EQ(blk_live_bios(), before + 1);
                bio_put(first);
                EXPECT_EQ(blk_live_bios(), before);

                // Has the same size as the freed bio, so it can take the same block. bio_kmalloc
                // names no set, but the allocator falls back to fs_bio_set, so bio_put still
                // counts and frees it.
                struct bio *bio = bio_kmalloc(GFP_NOIO, nr);
                ASSERT_NE(bio, nullptr);
                if (pinned && nr <= 16) {
                        // Compares addresses only; first was freed and must not be dereferenced.
                        EXPECT_EQ(bio, first);
                }
                EXPECT_EQ(bio->bi_sector, 0u);
                EXPECT_EQ(bio->bi_max_vecs, nr);
                EXPECT_EQ(bio->bi_io_vec, nr ? (struct bio_vec *)(bio + 1) : nullptr);
                // Gathered into one flag so that a dirty vector reports one failure instead of one
                // per entry.
                bool zeroed = true;
                for (unsigned int i = 0; i < nr; i++)
                        zeroed = zeroed && bio->bi_io_vec[i].bv_len == 0;
                EXPECT_TRUE(zeroed);
                bio_put(bio);
        }
        EXPECT_EQ(blk_live_bios(), before);
        if (pinned)
                pthread_setaffinity_np(pthread_self(), sizeof(old), &old);
}

#if defined(__SANITIZE_ADDRESS__)
// A kept bio block is poisoned: a use after the last put is still caught.
TEST_F(Bio, UseOfAFreedBioIsCaught)
{
        // This style runs the death test in a freshly executed process instead of carrying on in a
        // plain fork, which would hold only the calling thread.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The pointer itself is volatile, so it is reloaded at each use and the compiler cannot
        // tie the later store to the freed bio.
        struct bio *volatile bio = bio_alloc(GFP_NOIO, 1);
        ASSERT_NE(bio, nullptr);
        bio_put(bio);
        EXPECT_DEATH(bio->bi_sector = 5, "AddressSanitizer");
}
#endif

// The original bio of a split and what its completion saw.
struct split_fixture {
        // Must live as long as master, which carries its address as bi_private.
        end_record master_rec;
        struct bio *master;
        struct page *page;

        explicit split_fixture(struct block_device *bdev)
        {
                // Starts at sector 10 with 4096 bytes, that is 8 sectors in a single segment, as
                // bio_split requires.
                master = page_bio(bdev, 10, 4096, end_record::end_io, &master_rec);
                master->bi_rw = WRITE;
                page = master->bi_io_vec[0].bv_page;
        }
        ~split_fixture()
        {
                // The pair completes master through bio1.bi_private, so its last reference must be
                // gone before this runs.
                free_page_bio(master);
        }
};

TEST_F(Bio, SplitDescribesBothHalves)
{
        split_fixture f(bdev);
        // Cuts after 3 of 8 sectors: 3 << 9 = 1536 bytes stay at sector 10, and the other 4096 -
        // 1536 = 2560 bytes start at sector 13, offset 1536 in the same page.
        struct bio_pair *bp = bio_split(f.master, 3);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(bp->bio1.bi_sector, 10u);
        EXPECT_EQ(bp->bio1.bi_size, 1536u);
        EXPECT_EQ(bp->bio1.bi_io_vec[0].bv_page, f.page);
        EXPECT_EQ(bp->bio1.bi_io_vec[0].bv_offset, 0u);
        EXPECT_EQ(bp->bio1.bi_io_vec[0].bv_len, 1536u);
        EXPECT_EQ(bp->bio2.bi_sector, 13u);
        EXPECT_EQ(bp->bio2.bi_size, 2560u);
        EXPECT_EQ(bp->bio2.bi_io_vec[0].bv_offset, 1536u);
        EXPECT_EQ(bp->bio2.bi_io_vec[0].bv_len, 2560u);
        EXPECT_EQ(bp->bio2.bi_bdev, bdev);
        EXPECT_EQ(bio_data_dir(&bp->bio2), WRITE);

        // Both halves go through the queue like any bio.
        generic_make_request(&bp->bio1);
        generic_make_request(&bp->bio2);
        ASSERT_EQ(d.log.size(), 2u);
        EXPECT_EQ(d.log[1].sector, 13u);
        // A pair starts with three references, one for each half and one for the caller. Both
        // halves have ended, so only the caller's still holds back the original.
        EXPECT_EQ(f.master_rec.calls, 0);
        // Drops the last reference, which frees the pair; bp must not be used after this.
        bio_pair_release(bp);
        EXPECT_EQ(f.master_rec.calls, 1);
        EXPECT_EQ(f.master_rec.error, 0);
        d.log.clear();
}

TEST_F(Bio, PairCompletesTheOriginalOnceWithEitherError)
{
        // Errors of the two halves, whether the caller drops its reference before or after they
        // end, and what the original must report. For -EIO then -ENOSPC the result is -EIO,
        // because an error is stored only while the slot still holds 0.
        struct cases {
                int err1, err2;
                bool release_first;
                int expect;
        } table[] = {
            {0, 0, false, 0},       {-EIO, 0, false, -EIO},
            {0, -EIO, false, -EIO}, {-EIO, -ENOSPC, true, -EIO},
            {0, 0, true, 0},        {0, -ENOMEM, true, -ENOMEM},
        };
        for (auto &c : table) {
                split_fixture f(bdev);
                struct bio_pair *bp = bio_split(f.master, 4);
                ASSERT_NE(bp, nullptr);
                // Releasing early is allowed: the count goes from 3 to 2, and the halves keep the
                // pair alive.
                if (c.release_first)
                        bio_pair_release(bp);
                bio_endio(&bp->bio1, c.err1);
                EXPECT_EQ(f.master_rec.calls, 0);
                // With an early release this is the last reference, so the pair is freed inside
                // the call and the original completes here.
                bio_endio(&bp->bio2, c.err2);
                if (!c.release_first) {
                        EXPECT_EQ(f.master_rec.calls, 0);
                        bio_pair_release(bp);
                }
                EXPECT_EQ(f.master_rec.calls, 1);
                EXPECT_EQ(f.master_rec.error, c.expect) << c.err1 << " " << c.err2;
        }
}

// A stacking driver borrows a bio: its own routine runs first, then it gives
// the bio back to the owner's routine. That is not a double completion.
struct borrow {
        bio_end_io_t *saved_end_io;
        void *saved_private;
        int calls = 0;
        static void end_io(struct bio *bio, int err)
        {
                borrow *b = static_cast<borrow *>(bio->bi_private);
                b->calls++;
                // The owner's routine and private pointer go back before the second bio_endio.
                // Otherwise this routine would call itself, and the debug check would see the same
                // pair of values twice and abort.
                bio->bi_end_io = b->saved_end_io;
                bio->bi_private = b->saved_private;
                bio_endio(bio, err);
        }
};

TEST_F(Bio, BorrowedBioCompletesBackToItsOwner)
{
        end_record owner;
        struct bio *bio = bio_alloc(GFP_KERNEL, 0);
        bio->bi_end_io = end_record::end_io;
        bio->bi_private = &owner;
        // Saves the owner's values before the next two lines overwrite them.
        borrow b{bio->bi_end_io, bio->bi_private};
        bio->bi_end_io = borrow::end_io;
        bio->bi_private = &b;
        bio_endio(bio, 0);
        EXPECT_EQ(b.calls, 1);
        EXPECT_EQ(owner.calls, 1);
        EXPECT_EQ(owner.error, 0);
        bio_put(bio);
}

#ifdef ZEL_DEBUG_CHECKS
TEST_F(Bio, SecondCompletionAborts)
{
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        end_record rec;
        struct bio *bio = bio_alloc(GFP_KERNEL, 0);
        bio->bi_end_io = end_record::end_io;
        bio->bi_private = &rec;
        bio_endio(bio, 0);
        // Routine and private pointer still match those recorded by the first completion, so the
        // check aborts before the routine is called again.
        EXPECT_DEATH(bio_endio(bio, 0), "completed twice");
        // The second completion ran only in the child process, so this process still owns its
        // reference.
        bio_put(bio);
}
#endif

TEST(BioList, FifoMergeAndPop)
{
        // Plain stack records, not from bio_alloc, so they are neither counted nor put; the test
        // needs no machine or disk.
        struct bio b[4];
        struct bio_list l1 = BIO_EMPTY_LIST, l2;
        bio_list_init(&l2);
        EXPECT_TRUE(bio_list_empty(&l1));
        EXPECT_EQ(bio_list_pop(&l1), nullptr);
        bio_list_add(&l1, &b[0]);
        bio_list_add(&l1, &b[1]);
        bio_list_add(&l2, &b[2]);
        // Goes in front of b[2], so l2 holds 3, 2. Merging appends that to 0, 1 and gives the
        // order 0, 1, 3, 2.
        bio_list_add_head(&l2, &b[3]);
        bio_list_merge(&l1, &l2);
        EXPECT_EQ(bio_list_size(&l1), 4u);
        struct bio *order[] = {&b[0], &b[1], &b[3], &b[2]};
        for (struct bio *want : order) {
                struct bio *got = bio_list_pop(&l1);
                EXPECT_EQ(got, want);
                // A popped bio must not keep a link into the list it left.
                EXPECT_EQ(got->bi_next, nullptr);
        }
        EXPECT_TRUE(bio_list_empty(&l1));
        // The last pop must clear the tail as well as the head, or a later add could link behind a
        // bio that is gone.
        EXPECT_EQ(l1.tail, nullptr);
}

} // namespace
