// Snapshot writes through /dev/zelN: the first write to a chunk copies it with
// the written bytes laid over, later writes change the copy in memory or in
// the backing file, the origin is never written; and origin writers, snapshot
// readers of both kinds and snapshot writers on the same chunks at once leave
// a consistent snapshot.
#include "driver/virt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/io_thread.h"
#include "driver/session.h"
#include "kernel/fault.h"

// The fixture's unbraced EXPECTs trip -Wdangling-else at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-else"
#include "driver/test_fixture.h"
#pragma GCC diagnostic pop

namespace
{

using zel_test::kPart1Sectors;
using zel_test::kPart1Start;

constexpr const char *kOrdinary = "reader";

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

struct io_result {
        ssize_t n;
        int err;
};

// pread/pwrite of `path` from a task named `comm` that opens and closes it.
io_result io_as(const char *comm, const char *path, bool write, off_t pos, void *buf, size_t len)
{
        io_result r = {-1, 0};
        zel::task_thread t(comm, [&] {
                int fd = sys_open(path, O_RDWR);
                if (fd < 0) {
                        r.err = errno;
                        return;
                }
                errno = 0;
                r.n = write ? sys_pwrite(fd, buf, len, pos) : sys_pread(fd, buf, len, pos);
                r.err = r.n < 0 ? errno : 0;
                sys_close(fd);
        });
        t.join();
        return r;
}

// A started session on sda1 (filled with generation 1) whose I/O threads run
// only when the test starts them, each with its own backing file.
class SnapTest : public zel_test::DriverFixture
{
      protected:
        void SetUp() override
        {
                DriverFixture::SetUp();
                if (HasFatalFailure())
                        return;
                // The I/O threads' 5-second wait for more copies passes quickly.
                time_set_scale(1000);
                std::vector<char> all = pattern(0, kPart1Sectors << 9, 1);
                int fd = sys_open("/dev/sda1", O_RDWR);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(sys_pwrite(fd, all.data(), all.size(), 0), (ssize_t)all.size());
                sys_close(fd);
                id_ = start(part_dev(1), "/tmp/zel_virt_write_test");
                ASSERT_EQ(id_, 1);
                cs_ = get_blkdev_replica(id_)->cs;
        }

        void TearDown() override
        {
                if (id_ > 0) {
                        EXPECT_EQ(stop(id_), 0);
                }
                for (auto &t : io_)
                        t->join();
                for (size_t i = 0; i < files_.size(); i++) {
                        sys_close(file_fds_[i]);
                        unlink(files_[i].c_str());
                }
                DriverFixture::TearDown();
        }

        // Starts one more I/O thread and waits until it has its slot.
        void run_io_thread()
        {
                int n = (int)io_.size();
                std::string path =
                    "/tmp/zel_virt_write_" + std::to_string(getpid()) + "_" + std::to_string(n);
                int fd = sys_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                ASSERT_GE(fd, 0);
                files_.push_back(path);
                file_fds_.push_back(fd);
                buffers_.push_back(std::make_unique<char[]>(kBuffer));
                struct zq_thread_info ti = {n, id_, fd, (int32_t)kBuffer,
                                            (uint64_t)(uintptr_t)buffers_.back().get()};
                // The handler itself: the command enters it and stays there
                // until the session stops.
                io_.push_back(std::make_unique<zel::task_thread>(
                    "kor-io", [ti] { handel_RunIOThread((unsigned long)&ti); }));
                for (int i = 0; i < 10000; i++) {
                        if (atomic_read(&cs_->thread_info->io_threads_started) > n)
                                return;
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                FAIL() << "I/O thread did not register";
        }

        // True once chunk `c` has no in-flight record: its copy is written.
        bool wait_written(sector_t c)
        {
                for (int i = 0; i < 10000; i++) {
                        struct if_chunk *ic = get_and_inc_if(cs_, c);
                        if (!ic)
                                return true;
                        put_and_dec_if(cs_, ic);
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return false;
        }

        // The copy record of chunk `c`, or NULL.
        struct cow_chunk *copy_of(sector_t c)
        {
                unsigned long flags;
                spin_lock_irqsave(&cs_->chunk_lock, flags);
                struct cow_chunk *cc = get_cow_chunk(&cs_->chunk_table, c);
                spin_unlock_irqrestore(&cs_->chunk_lock, flags);
                return cc;
        }

        // `len` bytes at chunk byte `off` of chunk `c` as its backing file holds them.
        std::vector<char> backing(sector_t c, size_t off, size_t len)
        {
                std::vector<char> buf(len);
                struct cow_chunk *cc = copy_of(c);
                EXPECT_NE(cc, nullptr);
                if (!cc)
                        return buf;
                EXPECT_GE(cc->thread, 0);
                EXPECT_EQ(pread(file_fds_.at((size_t)cc->thread), buf.data(), len,
                                (off_t)(cc->new_chunk * COW_CHUNK_SIZE + off)),
                          (ssize_t)len);
                return buf;
        }

        io_result snap(const char *comm, bool write, off_t pos, std::vector<char> &buf)
        {
                return io_as(comm, "/dev/zel1", write, pos, buf.data(), buf.size());
        }
        io_result origin_write(off_t pos, std::vector<char> &buf)
        {
                return io_as("writer", "/dev/sda1", true, pos, buf.data(), buf.size());
        }

        long origin_reads()
        {
                struct disk_stats st;
                sd_disk_get_stats(ramdisk_sd(rd_), &st);
                return st.reads;
        }

        // One page: every staged page fills the buffer and is written out at
        // once, so the backing file itself can be checked.
        static constexpr size_t kBuffer = 4096;
        int id_ = -1;
        struct cow_session *cs_ = nullptr;
        std::vector<std::unique_ptr<zel::task_thread>> io_;
        std::vector<std::string> files_;
        std::vector<int> file_fds_;
        std::vector<std::unique_ptr<char[]>> buffers_;
};

// The first snapshot write to an unchanged chunk copies the chunk from the
// origin with the new bytes laid over it and completes; the origin is not
// changed; the snapshot then reads the new bytes (from memory, and from the
// backing file once written, which holds the whole chunk with them in place);
// a later origin write to the chunk passes without another copy.
TEST_F(SnapTest, FirstWriteCopiesTheChunkAndLeavesTheOriginAlone)
{
        const off_t chunk2 = 2 * 65536;
        std::vector<char> data = pattern(chunk2 + 8192, 4096, 50);
        ASSERT_EQ(snap(kOrdinary, true, chunk2 + 8192, data).n, 4096);
        ASSERT_NE(copy_of(2), nullptr);
        EXPECT_EQ(cs_->pos, 1u);

        std::vector<char> want = pattern(chunk2, 65536, 1);
        std::copy(data.begin(), data.end(), want.begin() + 8192);
        std::vector<char> buf(65536);
        ASSERT_EQ(snap(kOrdinary, false, chunk2, buf).n, 65536);
        EXPECT_TRUE(buf == want) << "from memory";
        ASSERT_EQ(io_as("kor-agent", "/dev/sda1", false, chunk2, buf.data(), buf.size()).n, 65536);
        EXPECT_TRUE(buf == pattern(chunk2, 65536, 1)) << "origin unchanged";

        run_io_thread();
        ASSERT_TRUE(wait_written(2));
        EXPECT_TRUE(backing(2, 0, 65536) == want);
        std::fill(buf.begin(), buf.end(), 0);
        ASSERT_EQ(snap("kor-agent", false, chunk2, buf).n, 65536);
        EXPECT_TRUE(buf == want) << "from the backing file";

        std::vector<char> fresh = pattern(chunk2, 4096, 2);
        ASSERT_EQ(origin_write(chunk2, fresh).n, 4096);
        EXPECT_EQ(cs_->pos, 1u) << "no second copy";
        ASSERT_EQ(snap(kOrdinary, false, chunk2, buf).n, 65536);
        EXPECT_TRUE(buf == want);
        EXPECT_EQ(is_valid_session(cs_), 1);
}

// A write to a chunk whose copy waits for its I/O thread changes the copy's
// pages and completes at once; the thread then writes the merged chunk.
TEST_F(SnapTest, WriteToACopyInMemoryChangesItsPages)
{
        const off_t chunk5 = 5 * 65536;
        std::vector<char> fresh = pattern(chunk5, 4096, 2);
        ASSERT_EQ(origin_write(chunk5, fresh).n, 4096);
        ASSERT_NE(copy_of(5), nullptr);

        // Crosses from chunk 5 into chunk 6, which is then copied too.
        std::vector<char> data = pattern(chunk5 + 65536 - 2048, 4096, 60);
        ASSERT_EQ(snap(kOrdinary, true, chunk5 + 65536 - 2048, data).n, 4096);
        ASSERT_NE(copy_of(6), nullptr);
        EXPECT_EQ(cs_->pos, 2u);

        std::vector<char> want = pattern(chunk5, 2 * 65536, 1);
        std::copy(data.begin(), data.end(), want.begin() + 65536 - 2048);
        std::vector<char> buf(2 * 65536);
        ASSERT_EQ(snap(kOrdinary, false, chunk5, buf).n, (ssize_t)buf.size());
        EXPECT_TRUE(buf == want);

        run_io_thread();
        ASSERT_TRUE(wait_written(5));
        ASSERT_TRUE(wait_written(6));
        std::vector<char> file5 = backing(5, 0, 65536), file6 = backing(6, 0, 65536);
        EXPECT_TRUE(std::equal(file5.begin(), file5.end(), want.begin()));
        EXPECT_TRUE(std::equal(file6.begin(), file6.end(), want.begin() + 65536));
}

// A write to a chunk already in the backing file goes through the chunk's I/O
// thread and completes once written; a failing file write fails it.
TEST_F(SnapTest, WriteToAWrittenChunkGoesThroughItsIoThread)
{
        const off_t chunk9 = 9 * 65536;
        run_io_thread();
        std::vector<char> fresh = pattern(chunk9, 4096, 2);
        ASSERT_EQ(origin_write(chunk9, fresh).n, 4096);
        ASSERT_TRUE(wait_written(9));

        std::vector<char> data = pattern(chunk9 + 12288, 4096, 70);
        ASSERT_EQ(snap(kOrdinary, true, chunk9 + 12288, data).n, 4096);
        EXPECT_TRUE(backing(9, 12288, 4096) == data);
        std::vector<char> buf(4096);
        ASSERT_EQ(snap(kOrdinary, false, chunk9 + 12288, buf).n, 4096);
        EXPECT_TRUE(buf == data);
        ASSERT_EQ(snap(kOrdinary, false, chunk9 + 8192, buf).n, 4096);
        EXPECT_TRUE(buf == pattern(chunk9 + 8192, 4096, 1));
        EXPECT_EQ(cs_->pos, 1u);

        fault_arm("file_write", NULL, 1, FAULT_REPEAT);
        std::vector<char> more = pattern(chunk9, 4096, 71);
        io_result r = snap(kOrdinary, true, chunk9, more);
        fault_reset();
        EXPECT_EQ(r.n, -1);
        EXPECT_EQ(r.err, EIO);
}

// When the copy of a new chunk fails, the write fails and the session keeps
// the reason the copy recorded.
TEST_F(SnapTest, FailedCopyFailsTheWrite)
{
        struct disk_fault_plan plan = {};
        plan.read_fail_start = kPart1Start + 11 * 128;
        plan.read_fail_end = plan.read_fail_start + 128;
        sd_disk_set_faults(ramdisk_sd(rd_), &plan);

        std::vector<char> data = pattern(11 * 65536, 4096, 80);
        io_result r = snap(kOrdinary, true, 11 * 65536, data);
        plan = {};
        sd_disk_set_faults(ramdisk_sd(rd_), &plan);
        EXPECT_EQ(r.n, -1);
        EXPECT_EQ(r.err, EIO);
        EXPECT_EQ(copy_of(11), nullptr);
        EXPECT_EQ(is_error(cs_), 1);
        EXPECT_STRNE(cs_->errorMsg, "NO COPY");
        EXPECT_STRNE(cs_->errorMsg, "");
        EXPECT_TRUE(wait_written(11)) << "the record is gone";
}

// ---- Everything at once --------------------------------------------------------

// The generation of a page-aligned buffer of the pattern at `off`, or -1 when
// it is not one generation's data throughout.
long gen_of(const char *buf, uint64_t off, size_t len)
{
        uint64_t w;
        memcpy(&w, buf, 8);
        long gen = (long)((w ^ (off / 8) * 0x9E3779B97F4A7C15ULL) >> 56);
        std::vector<char> want = pattern(off, len, (uint64_t)gen);
        return memcmp(buf, want.data(), len) == 0 ? gen : -1;
}

constexpr int kChunks = 12;
constexpr int kPages = kChunks * 16;
constexpr int kOps = 120;

// What a page is for: origin writer 0 or 1, untouched, or the snapshot writer.
int role(int page)
{
        return page % 4;
}

// Deterministic per-thread sequence of page numbers.
struct lcg {
        uint64_t x;
        int next(int n)
        {
                x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                return (int)((x >> 33) % (uint64_t)n);
        }
};

// Origin writers, an ordinary and an agent snapshot reader and a snapshot
// writer work on the same chunks at once, while two I/O threads write copies
// out. Every snapshot read returns the data of the snapshot (pages the
// snapshot writer owns: the old data or one of its own writes, whole), and at
// the end the snapshot shows exactly the old data and the snapshot writer's
// last writes, the origin exactly the origin writers' last writes and nothing
// of the snapshot writer's.
TEST_F(SnapTest, ConcurrentOriginAndSnapshotTrafficStaysConsistent)
{
        run_io_thread();
        run_io_thread();
        std::vector<long> origin_last(kPages, 1), snap_last(kPages, 1);
        std::atomic<int> bad_reads{0}, failed_io{0};

        auto origin_writer = [&](int which) {
                lcg r = {(uint64_t)which + 1};
                int fd = sys_open("/dev/sda1", O_RDWR);
                for (int i = 0; fd >= 0 && i < kOps; i++) {
                        int page = r.next(kPages / 4) * 4 + which;
                        long gen = 2 + i;
                        std::vector<char> d = pattern((uint64_t)page * 4096, 4096, gen);
                        if (sys_pwrite(fd, d.data(), 4096, (off_t)page * 4096) != 4096)
                                failed_io++;
                        origin_last[page] = gen;
                }
                sys_close(fd);
        };
        auto snap_writer = [&] {
                lcg r = {77};
                int fd = sys_open("/dev/zel1", O_RDWR);
                for (int i = 0; fd >= 0 && i < kOps; i++) {
                        int page = r.next(kPages / 4) * 4 + 3;
                        long gen = 100 + i;
                        std::vector<char> d = pattern((uint64_t)page * 4096, 4096, gen);
                        if (sys_pwrite(fd, d.data(), 4096, (off_t)page * 4096) != 4096)
                                failed_io++;
                        snap_last[page] = gen;
                }
                sys_close(fd);
        };
        // Reads single pages and, every third time, a page that straddles two
        // chunks (split in two pieces).
        auto snap_reader = [&](uint64_t seed) {
                lcg r = {seed};
                std::vector<char> buf(4096);
                int fd = sys_open("/dev/zel1", O_RDWR);
                for (int i = 0; fd >= 0 && i < kOps; i++) {
                        int page = r.next(kPages - 1);
                        uint64_t off = (uint64_t)page * 4096;
                        if (i % 3 == 2)
                                off = (uint64_t)(page / 16 + 1) * 65536 - 2048;
                        if (sys_pread(fd, buf.data(), 4096, (off_t)off) != 4096) {
                                failed_io++;
                                continue;
                        }
                        for (size_t part = 0; part < 4096; part += 2048) {
                                uint64_t at = off + part;
                                long gen = gen_of(&buf[part], at, 2048);
                                int pg = (int)(at / 4096);
                                bool ok = gen == 1 || (role(pg) == 3 && gen >= 100);
                                if (!ok)
                                        bad_reads++;
                        }
                }
                sys_close(fd);
        };

        {
                zel::task_thread w0("writer", [&] { origin_writer(0); });
                zel::task_thread w1("writer", [&] { origin_writer(1); });
                zel::task_thread sw("swriter", snap_writer);
                zel::task_thread r0(kOrdinary, [&] { snap_reader(5); });
                zel::task_thread r1("kor-reader", [&] { snap_reader(9); });
        }
        EXPECT_EQ(failed_io.load(), 0);
        EXPECT_EQ(bad_reads.load(), 0);
        EXPECT_EQ(is_valid_session(cs_), 1) << cs_->errorMsg;

        // Once every copy is written out, read everything back from both sides.
        for (int c = 0; c < kChunks; c++)
                ASSERT_TRUE(wait_written((sector_t)c)) << c;
        std::vector<char> snapshot(kPages * 4096), org(kPages * 4096);
        ASSERT_EQ(snap("kor-agent", false, 0, snapshot).n, (ssize_t)snapshot.size());
        ASSERT_EQ(io_as("kor-agent", "/dev/sda1", false, 0, org.data(), org.size()).n,
                  (ssize_t)org.size());
        for (int page = 0; page < kPages; page++) {
                uint64_t off = (uint64_t)page * 4096;
                EXPECT_EQ(gen_of(&snapshot[off], off, 4096), snap_last[page]) << page;
                EXPECT_EQ(gen_of(&org[off], off, 4096), origin_last[page]) << page;
        }
        EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locks));
        EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locked));
}

} // namespace
