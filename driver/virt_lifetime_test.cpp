// Lifetime of a snapshot device request against the stop of its session: a
// request holds a user of the session from its replica lookup until it is
// handled, and the replica outlives every request that entered its queue, so
// a stop that comes while an agent request is inside the driver waits for it.
#include "driver/virt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "kernel/fault.h"

// The fixture's unbraced EXPECTs trip -Wdangling-else at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-else"
#include "driver/test_fixture.h"
#pragma GCC diagnostic pop

#include <chrono>
#include <thread>

namespace
{

using zel_test::kPart1Sectors;

// Generation `gen` of the data at origin partition offset `off`.
std::vector<char> pattern(uint64_t off, size_t len, uint64_t gen)
{
        std::vector<char> buf(len);

        for (size_t i = 0; i < len; i += 8) {
                uint64_t w = ((off + i) / 8) * 0x9E3779B97F4A7C15ULL ^ (gen << 56);
                memcpy(&buf[i], &w, 8);
        }
        return buf;
}

// One page-sized request to /dev/zel1, submitted as a bio from a task named
// `comm` that holds the device open. `completed` is set by the bio's own
// completion, before the driver has let go of the request.
struct snap_bio {
        struct page *pg = nullptr;
        std::atomic<bool> completed{false};
        std::atomic<int> status{1};
        std::atomic<int> open_err{0};

        static void end_io(struct bio *bio, int err)
        {
                snap_bio *sb = (snap_bio *)bio->bi_private;

                sb->status = err;
                sb->completed = true;
                bio_put(bio);
        }

        // Opens the device, sends the request, closes. Runs in the task.
        void run(bool write, off_t pos, const std::vector<char> &data)
        {
                struct block_device *bdev =
                    blkdev_get_by_dev(MKDEV(ZEL_CLONE_MAJOR, 1), FMODE_READ | FMODE_WRITE, nullptr);
                if (IS_ERR(bdev)) {
                        open_err = (int)PTR_ERR(bdev);
                        return;
                }
                pg = alloc_page(GFP_KERNEL);
                if (write)
                        memcpy(page_address(pg), data.data(), PAGE_SIZE);
                struct bio *bio = bio_alloc(GFP_KERNEL, 1);
                bio->bi_bdev = bdev;
                bio->bi_sector = (sector_t)pos >> 9;
                bio->bi_end_io = end_io;
                bio->bi_private = this;
                EXPECT_EQ(bio_add_page(bio, pg, PAGE_SIZE, 0), (int)PAGE_SIZE);
                submit_bio(write ? WRITE : READ, bio);
                blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
        }

        std::vector<char> data() const
        {
                const char *p = (const char *)page_address(pg);
                return std::vector<char>(p, p + PAGE_SIZE);
        }

        ~snap_bio()
        {
                if (pg)
                        __free_page(pg);
        }
};

// sda1 filled with generation 1; a session on it is started by each test.
class VirtLifetimeTest : public zel_test::DriverFixture
{
      protected:
        void SetUp() override
        {
                DriverFixture::SetUp();
                if (HasFatalFailure())
                        return;
                std::vector<char> all = pattern(0, kPart1Sectors << 9, 1);
                int fd = sys_open("/dev/sda1", O_RDWR);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(sys_pwrite(fd, all.data(), all.size(), 0), (ssize_t)all.size());
                sys_close(fd);
        }

        // Starts the session on sda1 as zel1.
        void start_session()
        {
                ASSERT_EQ(start(part_dev(1), "/tmp/zel_virt_lifetime_test"), 1);
                cs_ = get_blkdev_replica(1)->cs;
        }

        // Polls `cond` a bounded number of times; true once it held.
        template <typename F> static bool eventually(F cond)
        {
                for (int i = 0; i < 20000; i++) {
                        if (cond())
                                return true;
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                return false;
        }

        struct cow_session *cs_ = nullptr;
};

// An agent request is held inside the driver (behind session_work_lock, which
// the test takes) when the stop command comes. The stop takes the replica out
// of the table and then waits: it returns only after the request has
// completed, and the request, finishing on a session in shutdown, still finds
// its session and replica (AddressSanitizer would catch a freed one). A read
// sees the snapshot's data, also when it is split over two chunks; a write
// completes.
TEST_F(VirtLifetimeTest, StopWaitsForAnAgentRequestInsideTheDriver)
{
        struct gated_case {
                const char *what;
                bool write;
                off_t pos;
        };
        const gated_case cases[] = {
            {"read inside chunk 5", false, 5 * 65536 + 8192},
            {"read split over chunks 0 and 1", false, 124 * 512},
            {"write of new chunk 6", true, 6 * 65536 + 4096},
        };

        for (const gated_case &c : cases) {
                SCOPED_TRACE(c.what);
                start_session();
                ASSERT_NE(cs_, nullptr);

                snap_bio sb;
                std::vector<char> fresh = pattern((uint64_t)c.pos, PAGE_SIZE, 2);
                down(&session_work_lock);
                zel::task_thread agent("kor-reader", [&] { sb.run(c.write, c.pos, fresh); });
                // The request holds its user and is about to wait for the lock.
                bool entered = eventually([&] { return get_users(cs_) == 1; });
                EXPECT_TRUE(entered) << "the request took no user of its session";
                if (!entered) {
                        up(&session_work_lock);
                        agent.join();
                        FAIL();
                }

                std::atomic<int> stopped{-100};
                std::atomic<bool> completed_at_stop{false};
                zel::task_thread stopper("kor-stop", [&] {
                        stopped = stop(1);
                        completed_at_stop = sb.completed.load();
                });
                // The stop has taken the replica out of the table and waits.
                EXPECT_TRUE(eventually([] { return get_blkdev_replica(1) == nullptr; }));
                EXPECT_EQ(stopped, -100) << "stopped under a request in flight";
                EXPECT_FALSE(sb.completed);

                up(&session_work_lock);
                agent.join();
                stopper.join();
                EXPECT_EQ(sb.open_err, 0);
                EXPECT_TRUE(sb.completed);
                EXPECT_EQ(sb.status, 0);
                EXPECT_EQ(stopped, 0);
                EXPECT_TRUE(completed_at_stop) << "the stop ended before the request";
                if (!c.write) {
                        EXPECT_TRUE(sb.data() == pattern((uint64_t)c.pos, PAGE_SIZE, 1));
                }
                EXPECT_EQ(session_total(), 0);
                cs_ = nullptr;
        }
}

// Every way a request leaves the driver gives its user back: served from the
// origin (whole or split), a new chunk written, failed for lack of memory,
// and on an invalid session ended for the agent or cached for another task.
TEST_F(VirtLifetimeTest, EveryWayOutGivesTheUserBack)
{
        struct way_out {
                const char *what;
                const char *comm;
                bool write;
                off_t pos;
                bool no_memory; // the origin read's saved record cannot be made
                int status;
                int valid_after;
        };
        // Lack of memory invalidates the session: the cases after it meet an
        // invalid one.
        const way_out cases[] = {
            {"origin read", "kor-agent-io", false, 9 * 65536, false, 0, 1},
            {"split origin read", "kor-agent-io", false, 2 * 65536 - 2048, false, 0, 1},
            {"new chunk write", "kor-agent-io", true, 10 * 65536, false, 0, 1},
            {"no memory for the origin read", "kor-agent-io", false, 11 * 65536, true, -EIO, 0},
            {"agent read on an invalid session", "kor-agent-io", false, 12 * 65536, false, -EIO, 0},
            {"cached write of another task", "reader", true, 12 * 65536, false, 0, 0},
            {"cached read of another task", "reader", false, 12 * 65536, false, 0, 0},
        };

        start_session();
        ASSERT_NE(cs_, nullptr);
        for (const way_out &c : cases) {
                SCOPED_TRACE(c.what);
                if (c.no_memory) {
                        ASSERT_EQ(fault_arm("kmem_cache", "kor_saved_cache", 1, FAULT_REPEAT), 0);
                }
                snap_bio sb;
                std::vector<char> fresh = pattern((uint64_t)c.pos, PAGE_SIZE, 3);
                zel::task_thread t(c.comm, [&] { sb.run(c.write, c.pos, fresh); });
                t.join();
                fault_reset();
                EXPECT_EQ(sb.open_err, 0);
                EXPECT_TRUE(sb.completed);
                EXPECT_EQ(sb.status, c.status);
                EXPECT_EQ(is_valid_session(cs_), c.valid_after);
                u64 users = get_users(cs_);
                EXPECT_EQ(users, 0u);
                // A leaked user would hold the stop in TearDown for ever.
                while (users-- > 0)
                        dec_users(cs_);
        }
        EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locks));
}

} // namespace
