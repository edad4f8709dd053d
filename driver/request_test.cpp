// The request entry: the handler runs with the task's deferred list set aside,
// for the entering bio and then for the waiting bios of its own queue in order.
#include "driver/request.h"

#include "kernel/blk_test_disk.h"
#include "kernel/sched.h"

#include <string>
#include <vector>

using namespace zel_test;

namespace
{

// What the recording handler saw, in order; the handler completes every bio.
std::vector<std::string> seen;
std::function<void(struct bio *)> in_handler;

int record_handler(struct request_queue *, struct bio *bio)
{
        EXPECT_EQ(current->bio_list, nullptr) << "the deferred list must be detached";
        EXPECT_EQ(bio->bi_next, nullptr);
        seen.push_back("h" + std::to_string(bio->bi_sector));
        if (in_handler)
                in_handler(bio);
        bio_endio(bio, 0);
        return 0;
}

class RequestEntry : public ::testing::Test
{
      protected:
        zel::machine m;
        probe_disk stack, origin, below;
        struct block_device *bd_stack = nullptr, *bd_origin = nullptr, *bd_below = nullptr;
        std::vector<struct bio *> bios;
        end_record rec[8];

        void SetUp() override
        {
                seen.clear();
                in_handler = nullptr;
                stack.create("stack", 1024);
                origin.create("origin", 1024);
                below.create("below", 1024);
                bd_stack = open_bdev(stack.devt());
                bd_origin = open_bdev(origin.devt());
                bd_below = open_bdev(below.devt());
                ASSERT_TRUE(bd_stack && bd_origin && bd_below);
                // The origin's queue carries the entry, as a hooked queue does.
                origin.on_bio = [](struct request_queue *q, struct bio *bio) {
                        generic_request(record_handler, q, bio);
                };
                below.on_bio = [](struct request_queue *, struct bio *bio) {
                        seen.push_back("below" + std::to_string(bio->bi_sector));
                        bio_endio(bio, 0);
                };
        }
        void TearDown() override
        {
                in_handler = nullptr;
                for (auto *bio : bios)
                        free_page_bio(bio);
                for (auto *bd : {bd_stack, bd_origin, bd_below})
                        if (bd)
                                blkdev_put(bd, FMODE_READ | FMODE_WRITE);
                stack.destroy();
                origin.destroy();
                below.destroy();
        }
        void submit(struct block_device *bd, sector_t sector, int r)
        {
                struct bio *bio = page_bio(bd, sector, 4096, end_record::end_io, &rec[r]);
                bios.push_back(bio);
                submit_bio(WRITE, bio);
        }
};

TEST_F(RequestEntry, EnteringBioAloneRunsOnceAndTheListComesBackEmpty)
{
        struct bio_list *outer = nullptr;
        stack.on_bio = [&](struct request_queue *, struct bio *bio) {
                outer = current->bio_list;
                bio_endio(bio, 0);
        };
        origin.on_bio = [&](struct request_queue *q, struct bio *bio) {
                struct bio_list *mine = current->bio_list;
                ASSERT_NE(mine, nullptr);
                generic_request(record_handler, q, bio);
                EXPECT_EQ(current->bio_list, mine) << "the list must be re-attached";
                EXPECT_TRUE(bio_list_empty(mine));
        };
        submit(bd_origin, 5, 0);
        EXPECT_EQ(seen, (std::vector<std::string>{"h5"}));
        EXPECT_EQ(rec[0].calls, 1);
        EXPECT_EQ(rec[0].error, 0);
        EXPECT_EQ(current->bio_list, nullptr);
}

TEST_F(RequestEntry, WaitingBiosRunAfterTheEnteringOneInListOrder)
{
        // A stacked driver above the origin submits three bios from inside its
        // own make_request_fn: all wait on the list, the first enters the hook.
        stack.on_bio = [&](struct request_queue *, struct bio *bio) {
                submit(bd_origin, 1, 1);
                submit(bd_origin, 2, 2);
                submit(bd_origin, 3, 3);
                bio_endio(bio, 0);
        };
        origin.on_bio = [&](struct request_queue *q, struct bio *bio) {
                struct bio_list *mine = current->bio_list;
                ASSERT_NE(mine, nullptr);
                EXPECT_EQ(bio_list_size(mine), 2u);
                generic_request(record_handler, q, bio);
                EXPECT_EQ(mine->head, nullptr);
                EXPECT_EQ(mine->tail, nullptr);
        };
        submit(bd_stack, 0, 0);
        EXPECT_EQ(seen, (std::vector<std::string>{"h1", "h2", "h3"}));
        EXPECT_EQ(origin.log.size(), 1u) << "the waiting bios must not re-enter the queue";
        for (int i = 0; i < 4; i++)
                EXPECT_EQ(rec[i].calls, 1) << i;
}

TEST_F(RequestEntry, BiosOfOtherQueuesStayForTheSubmissionLoop)
{
        stack.on_bio = [&](struct request_queue *, struct bio *bio) {
                submit(bd_origin, 1, 1);
                submit(bd_below, 2, 2);
                submit(bd_origin, 3, 3);
                bio_endio(bio, 0);
        };
        submit(bd_stack, 0, 0);
        // The other disk's bio is not handed to this handler with this queue:
        // the loop dispatches it to its own queue after the hook returns.
        EXPECT_EQ(seen, (std::vector<std::string>{"h1", "h3", "below2"}));
        EXPECT_EQ(below.log.size(), 1u);
        for (int i = 0; i < 4; i++)
                EXPECT_EQ(rec[i].calls, 1) << i;
}

TEST_F(RequestEntry, NestedSubmissionOfAStackedOriginCompletesWhileTheHandlerWaits)
{
        in_handler = [&](struct bio *) {
                end_record nested;
                struct bio *bio = page_bio(bd_below, 9, 4096, end_record::end_io, &nested);
                submit_bio(READ, bio);
                // No deferred list: the read was dispatched before submit_bio
                // returned, so a handler waiting for it would not hang.
                EXPECT_EQ(nested.calls, 1);
                free_page_bio(bio);
        };
        submit(bd_origin, 4, 0);
        EXPECT_EQ(seen, (std::vector<std::string>{"h4", "below9"}));
        EXPECT_EQ(rec[0].calls, 1);
}

TEST(RequestEntryNoList, WithoutADeferredListOnlyTheBioRuns)
{
        zel::machine m;
        probe_disk d;
        d.create("plain", 64);
        struct block_device *bd = open_bdev(d.devt());
        ASSERT_NE(bd, nullptr);
        end_record r;
        struct bio *bio = page_bio(bd, 8, 4096, end_record::end_io, &r);
        seen.clear();
        ASSERT_EQ(current->bio_list, nullptr);
        EXPECT_EQ(generic_request(record_handler, d.q, bio), 0);
        EXPECT_EQ(seen, (std::vector<std::string>{"h8"}));
        EXPECT_EQ(current->bio_list, nullptr);
        free_page_bio(bio);
        blkdev_put(bd, FMODE_READ | FMODE_WRITE);
        d.destroy();
}

} // namespace
