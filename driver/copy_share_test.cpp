// Two sessions on one origin share the pages of a chunk's copy: a snapshot
// write into one session's copy in memory copies the shared pages first, so
// the other session, the origin and the backing files each keep their own
// bytes, whichever of the copy's holders lets its pages go first; a session
// that fails or stops among two lets exactly its own references go.
#include "driver/copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/fc.h"
#include "driver/session.h"
#include "kernel/mm.h"

#include "driver/test_io_fixture.h"

namespace
{

using zel_test::io_as;
using zel_test::kOrdinary;
using zel_test::pattern;

constexpr off_t kChunk = 65536;
constexpr sector_t kC = 3;        // the chunk the tests copy
constexpr off_t kOriginAt = 4096; // origin write inside it (generation 2)
constexpr off_t kSnapAt = 8192;   // snapshot write inside it (generation 50)

// Two started sessions on sda1 (generation 1), session 1 the fixture's and
// session 2 the second, their I/O threads started by the test.
class SharedCopyTest : public zel_test::SnapIoFixture
{
      public:
        SharedCopyTest() : SnapIoFixture("copy_share") {}

      protected:
        void SetUp() override
        {
                SnapIoFixture::SetUp();
                if (HasFatalFailure())
                        return;
                id2_ = start(part_dev(1), "/tmp/zel_copy_share_b");
                ASSERT_EQ(id2_, 2);
                cs2_ = get_blkdev_replica(id2_)->cs;
        }

        void TearDown() override
        {
                if (id2_ > 0 && !stopped2_) {
                        EXPECT_EQ(stop(id2_), 0);
                }
                SnapIoFixture::TearDown();
                EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        }

        // A fresh pair of sessions over a fresh origin, without I/O threads.
        void restart_both()
        {
                ASSERT_EQ(stop(id2_), 0);
                ASSERT_EQ(stop(id_), 0);
                for (auto &t : io_)
                        t->join();
                io_.clear();
                ASSERT_NO_FATAL_FAILURE(zel_test::fill_origin(1));
                ASSERT_EQ(start(part_dev(1), "/tmp/zel_copy_share_test"), 1);
                ASSERT_EQ(start(part_dev(1), "/tmp/zel_copy_share_b"), 2);
                cs_ = get_blkdev_replica(1)->cs;
                cs2_ = get_blkdev_replica(2)->cs;
        }

        struct cow_session *session_of(int id)
        {
                return id == 1 ? cs_ : cs2_;
        }

        // The origin write that copies chunk kC for both sessions at once.
        void copy_for_both()
        {
                std::vector<char> fresh = pattern(kC * kChunk + kOriginAt, 4096, 2);
                long reads = origin_reads();
                ASSERT_EQ(origin_write(kC * kChunk + kOriginAt, fresh).n, 4096);
                EXPECT_EQ(origin_reads() - reads, 1) << "one origin read for both copies";
                EXPECT_EQ(atomic_read(&total_cow_pages), 16) << "a shared page counts once";
        }

        // The pages of session `cs`'s unit of chunk kC while it is in memory.
        static std::vector<struct page *> unit_pages(struct cow_session *cs)
        {
                std::vector<struct page *> pages;
                struct if_chunk *ic = get_and_inc_if(cs, kC);
                struct file_copy *fc;

                if (!ic)
                        return pages;
                down(&ic->virt_lock);
                list_for_each_entry(fc, &ic->fc_list_head, fc_list)
                {
                        for (int i = 0; fc->bio && i < fc->bio->bi_vcnt; i++)
                                pages.push_back(fc->bio->bi_io_vec[i].bv_page);
                }
                up(&ic->virt_lock);
                put_and_dec_if(cs, ic);
                return pages;
        }

        // Session `id` writes generation 50 at kSnapAt of chunk kC.
        void snap_write(int id)
        {
                std::vector<char> data = pattern(kC * kChunk + kSnapAt, 4096, 50);
                EXPECT_EQ(io_as(kOrdinary, "/dev/zel" + std::to_string(id), true,
                                kC * kChunk + kSnapAt, data.data(), data.size())
                              .n,
                          4096);
        }

        // Chunk kC as session `id`'s snapshot reads it.
        std::vector<char> snap_chunk(int id)
        {
                std::vector<char> buf(kChunk);
                EXPECT_EQ(io_as(kOrdinary, "/dev/zel" + std::to_string(id), false, kC * kChunk,
                                buf.data(), buf.size())
                              .n,
                          kChunk);
                return buf;
        }

        // What each session's snapshot must read: generation 1, with the
        // snapshot write laid over for the written session.
        static std::vector<char> want(bool written)
        {
                std::vector<char> w = pattern(kC * kChunk, kChunk, 1);
                if (written) {
                        std::vector<char> d = pattern(kC * kChunk + kSnapAt, 4096, 50);
                        std::copy(d.begin(), d.end(), w.begin() + kSnapAt);
                }
                return w;
        }

        // Both snapshots read their own bytes and the origin the new ones.
        void expect_contents(int written, const char *where)
        {
                SCOPED_TRACE(where);
                EXPECT_TRUE(snap_chunk(1) == want(written == 1));
                EXPECT_TRUE(snap_chunk(2) == want(written == 2));
                std::vector<char> origin(kChunk);
                ASSERT_EQ(io_as("kor-agent", "/dev/sda1", false, kC * kChunk, origin.data(),
                                origin.size())
                              .n,
                          kChunk);
                std::vector<char> o = pattern(kC * kChunk, kChunk, 1),
                                  d = pattern(kC * kChunk + kOriginAt, 4096, 2);
                std::copy(d.begin(), d.end(), o.begin() + kOriginAt);
                EXPECT_TRUE(origin == o);
        }

        int id2_ = -1;
        bool stopped2_ = false;
        struct cow_session *cs2_ = nullptr;
};

// A snapshot write into either session's copy in memory (the one that read
// the origin, or the one that took its pages from the page tree) gives the
// written copy its own page and leaves the other's alone, in memory and in
// the backing files.
TEST_F(SharedCopyTest, SnapshotWriteIntoASharedCopyChangesOnlyItsSession)
{
        for (int written : {1, 2}) {
                SCOPED_TRACE("snapshot write into session " + std::to_string(written));
                if (written == 2) {
                        ASSERT_NO_FATAL_FAILURE(restart_both());
                }
                ASSERT_NO_FATAL_FAILURE(copy_for_both());
                std::vector<struct page *> one = unit_pages(cs_), two = unit_pages(cs2_);
                ASSERT_EQ(one.size(), 16u);
                EXPECT_EQ(one, two) << "the second copy holds the first one's pages";

                snap_write(written);
                std::vector<struct page *> now = unit_pages(session_of(written));
                for (size_t i = 0; i < now.size(); i++)
                        EXPECT_EQ(now[i] != one[i], i == kSnapAt / 4096) << i;
                EXPECT_EQ(atomic_read(&total_cow_pages), 17);
                expect_contents(written, "from memory");

                run_io_thread(1);
                run_io_thread(2);
                ASSERT_TRUE(wait_written(kC, cs_));
                ASSERT_TRUE(wait_written(kC, cs2_));
                expect_contents(written, "from the backing files");
                EXPECT_EQ(atomic_read(&total_cow_pages), 0);
                EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 0u);
                EXPECT_EQ(is_valid_session(cs_), 1);
                EXPECT_EQ(is_valid_session(cs2_), 1);
        }
}

// The snapshot write against the write-out of the shared page, both orders.
// Session 2's I/O thread held at its record (as while it writes its unit
// out): session 1's write copies the shared page and session 1's thread
// writes its own copy first. Session 1's write held at its record: session
// 2's thread writes the shared page out and lets it go, and the write then
// finds itself the page's only holder and writes it in place.
TEST_F(SharedCopyTest, SnapshotWriteRacingTheWriteOutOfTheSharedPage)
{
        for (bool write_first : {true, false}) {
                SCOPED_TRACE(write_first ? "write before session 2's write-out"
                                         : "write after session 2's write-out");
                if (!write_first) {
                        ASSERT_NO_FATAL_FAILURE(restart_both());
                }
                ASSERT_NO_FATAL_FAILURE(copy_for_both());
                struct cow_session *hold_cs = write_first ? cs2_ : cs_;
                struct if_chunk *held = get_and_inc_if(hold_cs, kC);
                ASSERT_NE(held, nullptr);
                down(&held->virt_lock);
                if (write_first) {
                        run_io_thread(2);
                        snap_write(1);
                        EXPECT_EQ(atomic_read(&total_cow_pages), 17) << "the shared page copied";
                        run_io_thread(1);
                        ASSERT_TRUE(wait_written(kC, cs_));
                        up(&held->virt_lock);
                        put_and_dec_if(hold_cs, held);
                } else {
                        // The write made by this task itself, so that its
                        // sleep on the record shows.
                        std::vector<char> data = pattern(kC * kChunk + kSnapAt, 4096, 50);
                        ssize_t n = -1;
                        zel::task_thread writer(kOrdinary, [&] {
                                int fd = sys_open("/dev/zel1", O_RDWR);
                                n = sys_pwrite(fd, data.data(), data.size(), kC * kChunk + kSnapAt);
                                sys_close(fd);
                        });
                        EXPECT_TRUE(zel_test::eventually([&] {
                                return zel_test::task_in_state(writer.task(), TASK_UNINTERRUPTIBLE);
                        })) << "the write waits for its record";
                        run_io_thread(2);
                        ASSERT_TRUE(wait_written(kC, cs2_));
                        up(&held->virt_lock);
                        put_and_dec_if(hold_cs, held);
                        writer.join();
                        EXPECT_EQ(n, 4096);
                        EXPECT_EQ(atomic_read(&total_cow_pages), 16) << "written in place";
                        run_io_thread(1);
                }
                ASSERT_TRUE(wait_written(kC, cs_));
                ASSERT_TRUE(wait_written(kC, cs2_));
                expect_contents(1, "from the backing files");
                EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        }
}

// Session 2 stops, or fails, while its copy shares session 1's pages: its
// units end unwritten and let their references go once; session 1's copy
// keeps every page and is written out whole, and nothing is left at unload.
TEST_F(SharedCopyTest, SessionEndingAmongTwoLetsItsOwnReferencesGoOnce)
{
        for (bool stop_it : {true, false}) {
                SCOPED_TRACE(stop_it ? "session 2 stopped" : "session 2 failed");
                sector_t c = stop_it ? kC : kC + 1;
                // Session 1 keeps the copies of both cases in memory.
                int held = stop_it ? 16 : 32;
                std::vector<char> fresh = pattern(c * kChunk, 4096, 2);
                ASSERT_EQ(origin_write(c * kChunk, fresh).n, 4096);
                EXPECT_EQ(atomic_read(&total_cow_pages), held);
                if (stop_it) {
                        ASSERT_EQ(stop(id2_), 0);
                        stopped2_ = true;
                } else {
                        // Its thread has taken the record when the session
                        // fails.
                        struct if_chunk *held = get_and_inc_if(cs2_, c);
                        ASSERT_NE(held, nullptr);
                        down(&held->virt_lock);
                        run_io_thread(2);
                        invalidate_session(cs2_, "TEST FAILURE");
                        up(&held->virt_lock);
                        put_and_dec_if(cs2_, held);
                        ASSERT_TRUE(wait_written(c, cs2_));
                }
                EXPECT_EQ(atomic_read(&total_cow_pages), held) << "session 1 still holds its copy";
                std::vector<char> buf(kChunk);
                ASSERT_EQ(snap(kOrdinary, false, c * kChunk, buf).n, kChunk);
                EXPECT_TRUE(buf == pattern(c * kChunk, kChunk, 1));
                if (stop_it) {
                        id2_ = start(part_dev(1), "/tmp/zel_copy_share_b");
                        ASSERT_EQ(id2_, 2);
                        cs2_ = get_blkdev_replica(id2_)->cs;
                        stopped2_ = false;
                }
        }
        run_io_thread(1);
        ASSERT_TRUE(wait_written(kC, cs_));
        ASSERT_TRUE(wait_written(kC + 1, cs_));
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 0u);
        std::vector<char> buf(2 * kChunk);
        ASSERT_EQ(snap(kOrdinary, false, kC * kChunk, buf).n, 2 * kChunk);
        EXPECT_TRUE(buf == pattern(kC * kChunk, 2 * kChunk, 1));
}

} // namespace
