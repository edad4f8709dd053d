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
#include "driver/cow_write.h"
#include "driver/io_thread.h"
#include "driver/session.h"
#include "kernel/fault.h"

#include "driver/test_io_fixture.h"

namespace
{

using zel_test::kPart1Sectors;
using zel_test::kPart1Start;

using zel_test::io_as;
using zel_test::io_result;
using zel_test::kOrdinary;
using zel_test::pattern;

// A started session on sda1 (filled with generation 1) whose I/O threads run
// only when the test starts them, each with its own backing file.
class SnapTest : public zel_test::SnapIoFixture
{
      public:
        SnapTest() : SnapIoFixture("virt_write") {}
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
        EXPECT_TRUE(read_nodes_empty(cs_));
}

} // namespace
