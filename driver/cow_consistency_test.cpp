// The point of the whole system: a snapshot taken while ordinary tasks keep
// writing the origin (4 KiB writes, writes across chunk boundaries, large
// writes and discards) and agent I/O threads write the backing files. Every
// chunk of the snapshot, read from the backing files through the session's
// slot map, must equal the origin at the freeze, and the origin must hold
// every write. With two sessions on one origin, each chunk is read from the
// disk only once.
#include "driver/test_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/io_thread.h"
#include "driver/session.h"
#include "driver/test_disk.h"

using namespace zel_test;

namespace
{

constexpr size_t kChunk = 65536;
constexpr size_t kBlock = 4096;
constexpr int kWriters = 4;
constexpr int kOpsPerWriter = 250;
constexpr int kThreadsPerSession = 2;
// Partition 1: chunks 0..95 are shared by all writers at 8 KiB slot
// granularity, chunks 96..127 are split into one private area per writer.
constexpr size_t kPartBlocks = kPart1Sectors * 512 / kBlock;
constexpr size_t kSharedBlocks = 96 * (kChunk / kBlock);
constexpr size_t kAreaBlocks = (kPartBlocks - kSharedBlocks) / kWriters;

// One origin of a session: the whole disk or partition 1.
enum origin_kind { PART1, WHOLE_DISK };

struct layout {
        const char *name;
        std::vector<origin_kind> sessions;
};

class CowConsistency : public DriverFixture, public ::testing::WithParamInterface<layout>
{
      protected:
        void SetUp() override
        {
                DriverFixture::SetUp();
                if (HasFatalFailure())
                        return;
                struct request_queue *q = ramdisk_disk(rd_)->queue;
                blk_queue_max_discard_sectors(q, 1u << 16);
                disk_ = blkdev_get_by_dev(disk_dev(), FMODE_READ | FMODE_WRITE, NULL);
                ASSERT_FALSE(IS_ERR(disk_));
                part_ = blkdev_get_by_dev(part_dev(1), FMODE_READ | FMODE_WRITE, NULL);
                ASSERT_FALSE(IS_ERR(part_));
                std::vector<u8> piece(1 << 18);
                for (u64 off = 0; off < kDiskSectors * 512; off += piece.size()) {
                        for (size_t i = 0; i < piece.size(); i++)
                                piece[i] = disk_pattern(off + i);
                        ASSERT_EQ(disk_io(disk_, WRITE, off >> 9, piece.data(), piece.size()), 0);
                }
                model_.resize(kPart1Sectors * 512);
                for (size_t i = 0; i < model_.size(); i++)
                        model_[i] = disk_pattern(kPart1Start * 512 + i);
                snprintf(dir_, sizeof(dir_), "/tmp/zel-consistency-XXXXXX");
                ASSERT_NE(mkdtemp(dir_), nullptr);
                time_set_scale(1000); // the I/O threads' 5 s batching wait
        }

        void TearDown() override
        {
                for (auto &s : sessions_) {
                        if (s.id > 0) {
                                EXPECT_EQ(stop(s.id), 0);
                        }
                }
                for (auto &s : sessions_)
                        for (auto &t : s.threads)
                                if (t.task)
                                        t.task->join();
                for (auto &s : sessions_)
                        for (auto &t : s.threads) {
                                if (t.fd >= 0)
                                        sys_close(t.fd);
                                unlink(t.path.c_str());
                        }
                sessions_.clear();
                if (part_ && !IS_ERR(part_))
                        blkdev_put(part_, FMODE_READ | FMODE_WRITE);
                if (disk_ && !IS_ERR(disk_))
                        blkdev_put(disk_, FMODE_READ | FMODE_WRITE);
                rmdir(dir_);
                if (disk_fs_) {
                        EXPECT_EQ(simfs_umount(disk_fs_), 0);
                }
                DriverFixture::TearDown();
        }

        struct io_thread_run {
                std::string path;
                int fd = -1;
                std::vector<char> buffer;
                struct zq_thread_info zti = {};
                std::unique_ptr<zel::task_thread> task;
        };
        struct session_run {
                origin_kind kind;
                int id = -1;
                struct cow_session *cs = nullptr;
                std::vector<io_thread_run> threads;
        };

        // Starts a session on `kind` with its agent I/O threads, each with its
        // own backing file and a one-chunk staging buffer (so every chunk
        // reaches the file as soon as it is written).
        void start_session(origin_kind kind)
        {
                sessions_.emplace_back();
                session_run &s = sessions_.back();
                s.kind = kind;
                std::string base = std::string(dir_) + "/s" + std::to_string(sessions_.size());
                // Only a mounted device can be snapshotted.
                if (kind == WHOLE_DISK && !disk_fs_) {
                        ASSERT_EQ(simfs_mount(disk_dev(), &disk_fs_), 0);
                }
                s.id = start(kind == PART1 ? part_dev(1) : disk_dev(), base.c_str());
                ASSERT_GT(s.id, 0);
                down(&workLock);
                s.cs = get_cow_session_by_id(s.id);
                up(&workLock);
                ASSERT_NE(s.cs, nullptr);
                s.threads.resize(kThreadsPerSession);
                for (int k = 0; k < kThreadsPerSession; k++) {
                        io_thread_run &t = s.threads[k];
                        t.path = base + ".io" + std::to_string(k);
                        t.fd = sys_open(t.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                        ASSERT_GE(t.fd, 0);
                        t.buffer.resize(kChunk);
                        t.zti.id = k;
                        t.zti.session_id = s.id;
                        t.zti.file_fd = t.fd;
                        t.zti.buffer_size = (int32_t)kChunk;
                        t.zti.user_addr = (uint64_t)(uintptr_t)t.buffer.data();
                        struct zq_thread_info *zti = &t.zti;
                        // The agent's RunIOThread call, as the dispatcher makes it.
                        t.task = std::make_unique<zel::task_thread>("kor-io", [zti] {
                                EXPECT_EQ(handel_RunIOThread((unsigned long)zti), 0);
                        });
                        // Registered in order, so thread k serves slot k.
                        for (int i = 0;
                             i < 100000 && atomic_read(&s.cs->thread_info->io_threads_started) <= k;
                             i++)
                                std::this_thread::sleep_for(std::chrono::microseconds(50));
                        ASSERT_EQ(atomic_read(&s.cs->thread_info->io_threads_started), k + 1);
                }
        }

        // One ordinary task's writes. Blocks of the shared chunks belong to the
        // writer of their 8 KiB slot (blocks 2s+1 and 2s+2, so a slot may cross
        // a chunk boundary); each writer also has a private area for large
        // writes and discards. The model follows the writer's own bytes only.
        void writer(int w)
        {
                std::mt19937 rng(1234 + w);
                std::vector<u8> buf(32 * kBlock);

                for (int op = 0; op < kOpsPerWriter; op++) {
                        unsigned kind = rng() % 100;
                        size_t block, blocks;
                        bool discard = false;

                        if (kind < 60) {
                                size_t slots = (kSharedBlocks - 2) / 2;
                                size_t s = (rng() % (slots / kWriters)) * kWriters + w;
                                block = 2 * s + 1;
                                blocks = 2;
                                if (kind < 40) {
                                        block += rng() % 2;
                                        blocks = 1;
                                }
                        } else {
                                size_t area = kSharedBlocks + w * kAreaBlocks;
                                blocks = 1 + rng() % 32;
                                block = area + rng() % (kAreaBlocks - blocks + 1);
                                discard = kind >= 85;
                        }
                        size_t len = blocks * kBlock;
                        u8 *m = model_.data() + block * kBlock;
                        if (discard) {
                                ASSERT_EQ(disk_io(part_, WRITE | REQ_DISCARD, block * 8, NULL, len),
                                          0);
                                memset(m, 0, len);
                        } else {
                                for (size_t i = 0; i < len; i++)
                                        buf[i] = (u8)(w * 61 + op * 7 + i * 3 + 5);
                                ASSERT_EQ(disk_io(part_, WRITE, block * 8, buf.data(), len), 0);
                                memcpy(m, buf.data(), len);
                        }
                }
        }

        long disk_reads()
        {
                struct disk_stats st;
                sd_disk_get_stats(ramdisk_sd(rd_), &st);
                return st.reads;
        }

        // Waits (bounded) until the session's I/O threads have written every
        // queued copy.
        static bool idle(struct cow_session *cs)
        {
                for (int i = 0; i < 200000; i++) {
                        bool busy = atomic_read(&cs->fc_count) != 0;
                        for (auto *slot : cs->thread_info->io_threads)
                                busy |= atomic_read(&slot->pending_io) != 0;
                        if (!busy)
                                return true;
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                return false;
        }

        // Checks every chunk of the origin of session `s` against the origin
        // at the freeze; returns the number of chunks copied (a write that
        // ends on the origin's last chunk boundary also copies the chunk past
        // it, which lies outside a partition's origin and reads nothing).
        int check_snapshot(session_run &s)
        {
                sector_t start = s.kind == PART1 ? kPart1Start : 0;
                sector_t chunks = (s.kind == PART1 ? kPart1Sectors : kDiskSectors) / 128;
                std::vector<int> fds;
                int copied = 0;

                for (auto &t : s.threads)
                        fds.push_back(open(t.path.c_str(), O_RDONLY | O_CLOEXEC));
                for (sector_t c = 0; c < chunks; c++) {
                        u64 abs = (start + c * 128) * 512;
                        unsigned long flags;
                        spin_lock_irqsave(&s.cs->chunk_lock, flags);
                        struct cow_chunk *cc = get_cow_chunk(&s.cs->chunk_table, c);
                        spin_unlock_irqrestore(&s.cs->chunk_lock, flags);
                        std::vector<u8> want(kChunk);
                        for (size_t i = 0; i < kChunk; i++)
                                want[i] = disk_pattern(abs + i);
                        if (!cc) {
                                u64 p1 = kPart1Start * 512;
                                if (abs >= p1 && abs < p1 + model_.size()) {
                                        EXPECT_TRUE(memcmp(model_.data() + (abs - p1), want.data(),
                                                           kChunk) == 0)
                                            << "chunk " << c << " was written but never copied";
                                }
                                continue;
                        }
                        copied++;
                        spin_lock_irqsave(&s.cs->thread_info->io_threads_lock, flags);
                        int thread = cc->thread;
                        sector_t slot = cc->new_chunk;
                        spin_unlock_irqrestore(&s.cs->thread_info->io_threads_lock, flags);
                        EXPECT_TRUE(thread >= 0 && thread < (int)fds.size()) << c;
                        if (thread < 0 || thread >= (int)fds.size())
                                continue;
                        std::vector<u8> got(kChunk);
                        EXPECT_EQ(pread(fds[thread], got.data(), kChunk, (off_t)(slot * kChunk)),
                                  (ssize_t)kChunk)
                            << c;
                        EXPECT_TRUE(got == want) << "snapshot chunk " << c << " differs";
                }
                for (int fd : fds)
                        close(fd);
                return copied;
        }

        struct block_device *disk_ = nullptr, *part_ = nullptr;
        std::vector<u8> model_; // partition 1 as it must be after the writers
        std::vector<session_run> sessions_;
        char dir_[64] = "";
        struct simfs *disk_fs_ = nullptr;
};

TEST_P(CowConsistency, SnapshotEqualsTheFrozenOriginAndTheOriginHoldsEveryWrite)
{
        for (origin_kind kind : GetParam().sessions) {
                start_session(kind);
                if (HasFatalFailure())
                        return;
        }
        long reads = disk_reads();
        {
                std::vector<std::unique_ptr<zel::task_thread>> writers;
                for (int w = 0; w < kWriters; w++)
                        writers.push_back(
                            std::make_unique<zel::task_thread>("writer", [this, w] { writer(w); }));
                for (auto &t : writers)
                        t->join();
        }
        long origin_reads = disk_reads() - reads;
        for (auto &s : sessions_) {
                ASSERT_TRUE(idle(s.cs)) << "the I/O threads did not finish";
                EXPECT_STREQ(s.cs->errorMsg, "") << s.id;
        }

        std::vector<u8> now(model_.size());
        for (size_t off = 0; off < now.size(); off += 1 << 18)
                ASSERT_EQ(disk_io(part_, READ, off >> 9, now.data() + off, 1 << 18), 0);
        EXPECT_TRUE(now == model_) << "the origin lost a write";

        // Every session copies what the writes touched; the whole disk's
        // session holds the most, and the origin was read once for each.
        int most = 0;
        for (auto &s : sessions_) {
                int n = check_snapshot(s);
                EXPECT_GT(n, 0);
                most = std::max(most, n);
        }
        EXPECT_EQ(origin_reads, most) << "each chunk is read from the origin once";
}

INSTANTIATE_TEST_SUITE_P(Layouts, CowConsistency,
                         ::testing::Values(layout{"OneSession", {PART1}},
                                           layout{"TwoSessionsOnePartition", {PART1, PART1}},
                                           layout{"WholeDiskAndPartition", {WHOLE_DISK, PART1}}),
                         [](const ::testing::TestParamInfo<layout> &info) {
                                 return std::string(info.param.name);
                         });

} // namespace
