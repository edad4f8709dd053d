// Snapshot reads: the byte-position copies between a request and the pages of
// an in-flight copy, and the three sources of a read (origin, memory, backing
// file) through /dev/zelN.
#include "driver/virt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/cow_write.h"
#include "driver/fc.h"
#include "driver/session.h"
#include "driver/clone.h"
#include "driver/io_thread.h"
#include "kernel/machine.h"

#include "driver/test_io_fixture.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace
{

// ---- In-memory copies ------------------------------------------------------------

// An in-flight record for chunk `chunk` whose units hold the chunk in pages,
// built by hand as a copy would leave it: each unit a bio of whole pages at
// offset 0 whose disk_start is the partition byte of its first page. Byte b
// of the chunk holds fill(b).
class IfChunkTest : public ::testing::Test
{
      protected:
        static unsigned char fill(sector_t b)
        {
                return (unsigned char)(b * 7 + b / 4096);
        }

        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                cs_.sector_shift = COW_SECTOR_SHIFT;
                cs_.chunk_size = COW_CHUNK_SIZE;
        }

        void TearDown() override
        {
                reset();
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }

        // Frees the record and its units.
        void reset()
        {
                for (struct file_copy *fc : units_) {
                        for (unsigned short i = 0; i < fc->bio->bi_vcnt; i++)
                                __free_page(fc->bio->bi_io_vec[i].bv_page);
                        bio_put(fc->bio);
                        kfree(fc);
                }
                units_.clear();
                free_if_chunk(ic_);
                ic_ = nullptr;
        }

        // Builds the record of chunk `chunk` with units of `pages_per_unit`
        // pages each.
        void build(sector_t chunk, unsigned int pages_per_unit)
        {
                ic_ = alloc_if_chunk(chunk);
                ASSERT_NE(ic_, nullptr);
                sector_t base = chunk * COW_CHUNK_SIZE;
                for (unsigned int first = 0; first < COW_CHUNK_PAGES; first += pages_per_unit) {
                        struct file_copy *fc = (struct file_copy *)kzalloc(sizeof(*fc), GFP_KERNEL);
                        ASSERT_NE(fc, nullptr);
                        fc->bio = bio_kmalloc(GFP_KERNEL, pages_per_unit);
                        ASSERT_NE(fc->bio, nullptr);
                        fc->disk_start = (loff_t)(base + (sector_t)first * PAGE_SIZE);
                        for (unsigned int i = 0; i < pages_per_unit; i++) {
                                struct page *pg = alloc_page(GFP_KERNEL);
                                ASSERT_NE(pg, nullptr);
                                unsigned char *p = (unsigned char *)page_address(pg);
                                for (unsigned int j = 0; j < PAGE_SIZE; j++)
                                        p[j] = fill((first + i) * PAGE_SIZE + j);
                                fc->bio->bi_io_vec[i] = {pg, PAGE_SIZE, 0};
                        }
                        fc->bio->bi_vcnt = (unsigned short)pages_per_unit;
                        fc->bio->bi_size = pages_per_unit * PAGE_SIZE;
                        list_add_tail(&fc->fc_list, &ic_->fc_list_head);
                        units_.push_back(fc);
                }
        }

        // The chunk byte `b` as the units hold it now.
        unsigned char unit_byte(sector_t b)
        {
                struct file_copy *fc = units_[b / (units_[0]->bio->bi_vcnt * PAGE_SIZE)];
                sector_t in = b - ((sector_t)fc->disk_start - ic_->chunk * COW_CHUNK_SIZE);
                struct bio_vec *bv = &fc->bio->bi_io_vec[in / PAGE_SIZE];
                return ((unsigned char *)page_address(bv->bv_page))[in % PAGE_SIZE];
        }

        struct cow_session cs_ = {};
        struct if_chunk *ic_ = nullptr;
        std::vector<struct file_copy *> units_;
};

// A request: one segment of `len` bytes at byte `seg_off` of its own page,
// starting at partition byte `pos`.
struct request {
        struct page *pg;
        struct bio *bio;
        request(sector_t pos, unsigned int seg_off, unsigned int len)
        {
                pg = alloc_page(GFP_KERNEL);
                memset(page_address(pg), 0xee, PAGE_SIZE);
                bio = bio_kmalloc(GFP_KERNEL, 1);
                bio->bi_sector = pos >> 9;
                bio->bi_io_vec[0] = {pg, len, seg_off};
                bio->bi_vcnt = 1;
                bio->bi_size = len;
        }
        ~request()
        {
                bio_put(bio);
                __free_page(pg);
        }
        unsigned char *data()
        {
                return (unsigned char *)page_address(pg) + bio->bi_io_vec[0].bv_offset;
        }
};

// A read of 2048 bytes at chunk byte 1024 copies exactly those bytes of the
// unit's first page; the request's page around its segment stays untouched.
TEST_F(IfChunkTest, ReadCopiesOnlyTheRequestedBytes)
{
        build(3, 16);
        sector_t chunk_start = 3 * COW_CHUNK_SIZE;
        request rq(chunk_start + 1024, 512, 2048);

        EXPECT_EQ(calc_bio_disk_pos(&cs_, NULL, rq.bio), chunk_start + 1024);
        EXPECT_EQ(io_on_if_chunk(&cs_, ic_, NULL, rq.bio, 0), 2048u);
        for (unsigned int j = 0; j < 2048; j++)
                ASSERT_EQ(rq.data()[j], fill(1024 + j)) << j;
        unsigned char *page = (unsigned char *)page_address(rq.pg);
        EXPECT_EQ(page[511], 0xee);
        EXPECT_EQ(page[512 + 2048], 0xee);
}

// Requests that straddle unit pages, or units of one page each, get every
// byte from the right page; writes land at the same places.
TEST_F(IfChunkTest, CopiesAcrossPagesAndUnitsBothWays)
{
        struct {
                unsigned int pages_per_unit;
                sector_t at; // chunk byte
                unsigned int len;
        } cases[] = {
            {16, 2048, 4096}, {1, 2048, 4096}, {4, 16384 - 512, 1024}, {16, 65536 - 4096, 4096}};

        for (const auto &c : cases) {
                SCOPED_TRACE(c.pages_per_unit * 1000000 + c.at);
                reset();
                build(1, c.pages_per_unit);
                sector_t base = COW_CHUNK_SIZE;

                request rd(base + c.at, 0, c.len);
                ASSERT_EQ(io_on_if_chunk(&cs_, ic_, NULL, rd.bio, 0), c.len);
                for (unsigned int j = 0; j < c.len; j++)
                        ASSERT_EQ(rd.data()[j], fill(c.at + j)) << j;

                request wr(base + c.at, 0, c.len);
                memset(wr.data(), 0x42, c.len);
                ASSERT_EQ(io_on_if_chunk(&cs_, ic_, NULL, wr.bio, 1), c.len);
                EXPECT_EQ(unit_byte(c.at - 1), fill(c.at - 1));
                EXPECT_EQ(unit_byte(c.at), 0x42);
                EXPECT_EQ(unit_byte(c.at + c.len - 1), 0x42);
                if (c.at + c.len < COW_CHUNK_SIZE) {
                        EXPECT_EQ(unit_byte(c.at + c.len), fill(c.at + c.len));
                }
        }
}

// A request of another chunk shares no byte with the units.
TEST_F(IfChunkTest, OtherChunkCopiesNothing)
{
        build(2, 16);
        request before(2 * COW_CHUNK_SIZE - 4096, 0, 4096);
        request after(3 * COW_CHUNK_SIZE, 0, 4096);
        EXPECT_EQ(io_on_if_chunk(&cs_, ic_, NULL, before.bio, 0), 0u);
        EXPECT_EQ(io_on_if_chunk(&cs_, ic_, NULL, after.bio, 1), 0u);
        EXPECT_EQ(before.data()[0], 0xee);
        EXPECT_EQ(unit_byte(0), fill(0));
}

// bvec_to_if_bvec on its own: the overlap from either side, at the segments'
// own offsets in their pages.
TEST_F(IfChunkTest, SegmentOverlapFromEitherSide)
{
        struct page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
        unsigned char *pa = (unsigned char *)page_address(a);
        unsigned char *pb = (unsigned char *)page_address(b);
        for (unsigned int j = 0; j < PAGE_SIZE; j++)
                pb[j] = (unsigned char)(j * 13 + 1);
        memset(pa, 0, PAGE_SIZE);
        struct bio_vec unit = {b, 2048, 1000}; // positions 10000..12047

        // The request starts 512 bytes into the unit's segment.
        struct bio_vec inside = {a, 1024, 100};
        EXPECT_EQ(bvec_to_if_bvec(&inside, 10512, &unit, 10000, 0), 1024u);
        EXPECT_EQ(pa[100], pb[1000 + 512]);
        EXPECT_EQ(pa[100 + 1023], pb[1000 + 512 + 1023]);
        EXPECT_EQ(pa[100 + 1024], 0);

        // The request starts 1536 bytes before the segment: its last 512 bytes
        // meet the segment's first.
        memset(pa, 0, PAGE_SIZE);
        struct bio_vec before = {a, 2048, 0};
        EXPECT_EQ(bvec_to_if_bvec(&before, 10000 - 1536, &unit, 10000, 0), 512u);
        EXPECT_EQ(pa[1535], 0);
        EXPECT_EQ(pa[1536], pb[1000]);
        EXPECT_EQ(pa[2047], pb[1000 + 511]);

        // Writing goes the other way.
        memset(pa, 0x77, PAGE_SIZE);
        EXPECT_EQ(bvec_to_if_bvec(&before, 10000 - 1536, &unit, 10000, 1), 512u);
        EXPECT_EQ(pb[999], (unsigned char)(999 * 13 + 1));
        EXPECT_EQ(pb[1000], 0x77);
        EXPECT_EQ(pb[1511], 0x77);
        EXPECT_EQ(pb[1512], (unsigned char)(1512 * 13 + 1));
        __free_page(a);
        __free_page(b);
}

// ---- Reads through /dev/zelN -------------------------------------------------

using zel_test::kPart1Sectors;
using zel_test::kPart1Start;

using zel_test::io_as;
using zel_test::io_result;
using zel_test::kOrdinary;
using zel_test::pattern;

// A started session on sda1 (filled with generation 1) whose I/O threads run
// only when the test starts them, each with its own backing file.
class SnapReadTest : public zel_test::SnapIoFixture
{
      public:
        SnapReadTest() : SnapIoFixture("virt_read") {}
};

// A chunk copied for an origin write reads from the copy's pages while no I/O
// thread has written it (the origin already holds the new data), and from the
// backing file once its thread has: the same old data both times, without
// reading the origin.
TEST_F(SnapReadTest, CopiedChunkReadsFromMemoryThenFromBackingFile)
{
        const off_t chunk3 = 3 * 65536;
        std::vector<char> fresh = pattern(chunk3 + 8192, 4096, 2);
        ASSERT_EQ(origin_write(chunk3 + 8192, fresh).n, 4096);
        ASSERT_NE(copy_of(3), nullptr);

        std::vector<char> buf(65536);
        long before = origin_reads();
        io_result r = snap(kOrdinary, false, chunk3, buf);
        ASSERT_EQ(r.n, 65536) << r.err;
        EXPECT_TRUE(buf == pattern(chunk3, 65536, 1)) << "from memory";
        EXPECT_EQ(origin_reads(), before);
        struct if_chunk *ic = get_and_inc_if(cs_, 3);
        ASSERT_NE(ic, nullptr) << "still in flight";
        EXPECT_EQ(atomic_read(&ic->processed), 0);
        put_and_dec_if(cs_, ic);

        run_io_thread();
        ASSERT_TRUE(wait_written(3));
        EXPECT_TRUE(backing(3, 0, 65536) == pattern(chunk3, 65536, 1));

        std::fill(buf.begin(), buf.end(), 0);
        before = origin_reads();
        r = snap(kOrdinary, false, chunk3, buf);
        ASSERT_EQ(r.n, 65536) << r.err;
        EXPECT_TRUE(buf == pattern(chunk3, 65536, 1)) << "from the backing file";
        EXPECT_EQ(origin_reads(), before);
        EXPECT_EQ(is_valid_session(cs_), 1);
}

// A failed origin read fails the snapshot read; the session stays valid and
// the read node is gone.
TEST_F(SnapReadTest, OriginReadErrorFailsTheRead)
{
        struct disk_fault_plan plan = {};
        plan.read_fail_start = kPart1Start + 7 * 128 + 16;
        plan.read_fail_end = plan.read_fail_start + 1;
        sd_disk_set_faults(ramdisk_sd(rd_), &plan);

        std::vector<char> buf(4096);
        io_result r = snap(kOrdinary, false, (7 * 128 + 16) << 9, buf);
        EXPECT_EQ(r.n, -1);
        EXPECT_EQ(r.err, EIO);
        r = snap("kor-agent", false, (7 * 128 + 16) << 9, buf);
        EXPECT_EQ(r.err, EIO);
        EXPECT_EQ(is_valid_session(cs_), 1);
        EXPECT_TRUE(read_nodes_empty(cs_));
        EXPECT_TRUE(users_drained()) << get_users(cs_);
}

// A read that waits on a chunk whose copy then fails is ended with -EIO; the
// session keeps the reason the copy recorded. The copier is played by the
// test: it holds the chunk's new record, lets the read find it, and gives up.
TEST_F(SnapReadTest, ReadWaitingOnAFailedCopyFails)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
        struct chunk_list copier = {};
        copier.chunk = 4;
        down(&session_work_lock);
        prep_chunk_list(cs_, &copier, 1);
        up(&session_work_lock);
        struct if_chunk *ic = copier.ic;
        ASSERT_NE(ic, nullptr);

        // The read is seen as it looks the record up, and the session is
        // failed only once it sleeps on the record: a read that found the
        // session failed before would go to the origin.
        std::atomic<struct task_struct *> read_task{nullptr};
        zel_test::lock_points points;
        points.add(
            "&cs->if_lock", [] { return zel_test::in_task(kOrdinary); },
            [&] { read_task = current; });
        std::vector<char> buf(4096);
        io_result r = {};
        std::thread reader([&] { r = snap(kOrdinary, false, 4 * 65536, buf); });
        for (int i = 0; i < 10000; i++) {
                struct task_struct *t = read_task.load();
                if (atomic_read(&ic->count) == 2 && t &&
                    __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) == TASK_UNINTERRUPTIBLE)
                        break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(atomic_read(&ic->count), 2) << "the read holds the record";

        invalidate_session(cs_, "COPY CHUNK ERROR");
        up(&ic->real_lock);
        up(&ic->virt_lock);
        put_and_dec_if(cs_, ic);
        reader.join();

        EXPECT_EQ(r.n, -1);
        EXPECT_EQ(r.err, EIO);
        EXPECT_STREQ(cs_->errorMsg, "COPY CHUNK ERROR");
}

// A snapshot piece prepared while the copy of its chunk ends: the copier (an
// origin write to another page of the chunk) publishes the copy record and
// its in-flight record goes (written by the I/O thread) in the piece's window
// between its two lookups. The copy record is published before the in-flight
// record is dropped, so a piece that looks for the in-flight record first
// sees one or the other: a read never returns the origin's new data, and a
// write never copies the changed chunk a second time.
class CopyEndTest : public zel_test::SnapIoFixture, public ::testing::WithParamInterface<bool>
{
      public:
        CopyEndTest() : SnapIoFixture("virt_copy_end") {}
};

TEST_P(CopyEndTest, PiecePreparedAsTheCopyEndsKeepsTheOldData)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
        const bool write = GetParam();
        const off_t pos = 5 * 65536, changed = pos + 8192;
        run_io_thread();
        zel_test::lock_points points;
        // The copier is held as it is about to publish.
        auto &publish = points.add("&cs->chunk_lock", [] {
                return zel_test::in_task("writer") && !lock_is_held(&session_work_lock.dep_map);
        });
        // The piece, as it takes if_lock while it is prepared (a write under
        // session_work_lock; a read takes no semaphore).
        auto &window = points.add("&cs->if_lock", [write] {
                return zel_test::in_task(kOrdinary) &&
                       (!write || lock_is_held(&session_work_lock.dep_map));
        });

        std::vector<char> after = pattern(changed, 4096, 2);
        io_result w = {};
        std::thread writer([&] { w = origin_write(changed, after); });
        ASSERT_TRUE(publish.wait_hit());
        const off_t at = write ? pos : changed;
        std::vector<char> buf = write ? pattern(pos, 4096, 3) : std::vector<char>(4096);
        io_result r = {};
        std::thread piece([&] { r = snap(kOrdinary, write, at, buf); });
        ASSERT_TRUE(window.wait_hit());

        publish.release();
        writer.join();
        ASSERT_EQ(w.n, 4096) << w.err;
        ASSERT_TRUE(wait_written(5)) << "the copy is in the backing file, its record gone";
        window.release();
        piece.join();
        ASSERT_EQ(r.n, 4096) << r.err;

        if (write) {
                std::vector<char> mine(4096), old(4096);
                ASSERT_EQ(snap(kOrdinary, false, pos, mine).n, 4096);
                EXPECT_TRUE(mine == pattern(pos, 4096, 3)) << "the snapshot write";
                ASSERT_EQ(snap(kOrdinary, false, changed, old).n, 4096);
                EXPECT_TRUE(old == pattern(changed, 4096, 1)) << "the data at the snapshot";
        } else {
                EXPECT_TRUE(buf == pattern(changed, 4096, 1)) << "the data at the snapshot";
        }
        EXPECT_EQ(is_valid_session(cs_), 1);
}

INSTANTIATE_TEST_SUITE_P(ReadAndWrite, CopyEndTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "write" : "read"; });

// A snapshot read of an untouched chunk racing the chunk's first origin
// write. The read registers on its read node without session_work_lock, then
// looks for the chunk's records again. Held as it is about to register, the
// write meanwhile makes its in-flight record, finds no read node and changes
// the origin: the second look must find the record and serve the snapshot's
// data from the copy. Held as it gives its node back, its origin read done,
// the write finds the node and waits for the read. Both complete, the read
// with the snapshot's data.
class ReadRacesFirstWriteTest : public zel_test::SnapIoFixture,
                                public ::testing::WithParamInterface<bool>
{
      public:
        ReadRacesFirstWriteTest() : SnapIoFixture("virt_read_race") {}
};

TEST_P(ReadRacesFirstWriteTest, ReadKeepsTheSnapshotData)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
        const bool registered = GetParam();
        const off_t pos = 7 * 65536 + 4096;
        zel_test::no_read_slots nodes(cs_);
        run_io_thread();
        // The read takes write_list_lock to register, then to give its node back.
        std::atomic<int> node_locks{0};
        zel_test::lock_points points;
        auto &held = points.add("&st->write_list_lock", [&] {
                return zel_test::in_task(kOrdinary) && ++node_locks == (registered ? 2 : 1);
        });

        std::vector<char> buf(4096);
        io_result r = {};
        std::thread reader([&] { r = snap(kOrdinary, false, pos, buf); });
        ASSERT_TRUE(held.wait_hit());

        std::vector<char> after = pattern(pos, 4096, 2);
        io_result w = {};
        std::atomic<bool> written{false};
        std::thread writer([&] {
                w = origin_write(pos, after);
                written = true;
        });
        if (!registered) {
                writer.join();
                ASSERT_EQ(w.n, 4096) << w.err;
        } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_FALSE(written) << "the write did not wait for the read";
        }
        held.release();
        reader.join();
        if (registered)
                writer.join();

        ASSERT_EQ(r.n, 4096) << r.err;
        EXPECT_TRUE(buf == pattern(pos, 4096, 1)) << "the data at the snapshot";
        EXPECT_EQ(w.n, 4096) << w.err;
        EXPECT_EQ(is_valid_session(cs_), 1);
        EXPECT_TRUE(read_nodes_empty(cs_));
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterRegistering, ReadRacesFirstWriteTest, ::testing::Bool(),
                         [](const auto &info) {
                                 return info.param ? "after_registering" : "before_registering";
                         });

// Snapshot readers whose origin reads are held at the disk, after they
// registered on their read nodes and before the disk copied a byte: the
// disk's fault plan is armed with a range nobody touches, so that every bio
// takes the plan's lock, and a reader is held as it takes it.
class HeldOriginReadTest : public zel_test::SnapIoFixture
{
      public:
        HeldOriginReadTest() : SnapIoFixture("virt_held_read") {}

      protected:
        // One page read of the snapshot device by task `comm`, pinned to host
        // CPU `cpu` unless it is negative; the device is opened first, and
        // `opened` is set before the read, `cpu` to the layer's number of the
        // CPU it runs on.
        struct reader {
                std::atomic<bool> opened{false};
                std::atomic<int> cpu{-1};
                io_result r = {-1, 0};
                std::vector<char> buf = std::vector<char>(4096);
                std::unique_ptr<zel::task_thread> task;

                void start(const char *comm, off_t pos, int cpu)
                {
                        task = std::make_unique<zel::task_thread>(comm, [this, pos, cpu] {
                                if (cpu >= 0) {
                                        cpu_set_t set;
                                        CPU_ZERO(&set);
                                        CPU_SET(cpu, &set);
                                        sched_setaffinity(0, sizeof(set), &set);
                                }
                                int fd = sys_open("/dev/zel1", O_RDONLY);
                                if (fd < 0) {
                                        r.err = errno;
                                        return;
                                }
                                this->cpu = smp_processor_id();
                                opened = true;
                                r.n = sys_pread(fd, buf.data(), buf.size(), pos);
                                r.err = r.n < 0 ? errno : 0;
                                sys_close(fd);
                        });
                }
        };

        void SetUp() override
        {
                SnapIoFixture::SetUp();
                struct disk_fault_plan plan = {};
                plan.read_fail_start = zel_test::kDiskSectors - 8;
                plan.read_fail_end = zel_test::kDiskSectors;
                sd_disk_set_faults(ramdisk_sd(rd_), &plan);
        }

        void TearDown() override
        {
                sd_disk_set_faults(ramdisk_sd(rd_), nullptr);
                SnapIoFixture::TearDown();
        }

        // A point that holds `rd`'s origin read at the disk.
        zel_test::lock_points::point &hold(zel_test::lock_points &points, const char *comm,
                                           reader &rd)
        {
                return points.add("&sd->fault_lock",
                                  [comm, &rd] { return zel_test::in_task(comm) && rd.opened; });
        }

        // An origin write of `len` bytes of generation `gen` at `pos` by task
        // `comm`, in a thread of its own; `done` is set once it returned.
        struct writer {
                io_result r = {-1, 0};
                std::atomic<bool> done{false};
                std::vector<char> buf;
                std::thread t;

                writer(const char *comm, off_t pos, uint64_t gen)
                    : buf(zel_test::pattern((uint64_t)pos, 4096, gen))
                {
                        t = std::thread([this, comm, pos] {
                                r = zel_test::io_as(comm, "/dev/sda1", true, pos, buf.data(),
                                                    buf.size());
                                done = true;
                        });
                }
                ~writer()
                {
                        if (t.joinable())
                                t.join();
                }
        };

        // True once chunk `c`'s copy is in the backing file (bounded): its
        // in-flight record is gone or processed.
        bool copy_written(sector_t c)
        {
                return zel_test::eventually([this, c] {
                        struct if_chunk *ic = get_and_inc_if(cs_, c);
                        if (!ic)
                                return true;
                        bool done = atomic_read(&ic->processed) >= 1;
                        put_and_dec_if(cs_, ic);
                        return done;
                });
        }
};

// A snapshot read of an untouched chunk is served from the origin when the
// chunk's first write comes: the write copies the chunk and waits for the
// read, and its copy reaches the backing file meanwhile. A second write of
// the same page must wait for the read too, although the chunk is copied and
// its copy written: else it changes the origin under the read, which returns
// the new data instead of the snapshot's.
TEST_F(HeldOriginReadTest, LaterWriteOfACopiedChunkWaitsForAnEarlierRead)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
        const off_t pos = 9 * 65536 + 4096;
        run_io_thread();
        zel_test::lock_points points;
        reader rd;
        auto &held = hold(points, "reader0", rd);
        rd.start("reader0", pos, -1);
        ASSERT_TRUE(held.wait_hit());

        writer first("writer", pos + 8192, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(first.done) << "the first write did not wait for the read";
        ASSERT_TRUE(copy_written(9));

        writer second("writer2", pos, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(second.done) << "the second write did not wait for the read";

        held.release();
        rd.task->join();
        first.t.join();
        second.t.join();
        ASSERT_EQ(rd.r.n, 4096) << rd.r.err;
        EXPECT_TRUE(rd.buf == pattern(pos, 4096, 1)) << "the data at the snapshot";
        EXPECT_EQ(first.r.n, 4096) << first.r.err;
        EXPECT_EQ(second.r.n, 4096) << second.r.err;
        std::vector<char> again(4096);
        ASSERT_EQ(snap(kOrdinary, false, pos, again).n, 4096);
        EXPECT_TRUE(again == pattern(pos, 4096, 1)) << "the copy";
        EXPECT_EQ(is_valid_session(cs_), 1);
        EXPECT_TRUE(read_nodes_empty(cs_));
}

// The same, with the reads registered on the read slots of their CPUs (the
// common case) or, with the slots set aside, on read nodes.
class HeldOriginReadOnTest : public HeldOriginReadTest, public ::testing::WithParamInterface<bool>
{
      protected:
        void SetUp() override
        {
                HeldOriginReadTest::SetUp();
                if (!GetParam())
                        nodes_ = std::make_unique<zel_test::no_read_slots>(cs_);
        }
        void TearDown() override
        {
                nodes_.reset();
                HeldOriginReadTest::TearDown();
        }

        // The reads of chunk `c` held on slots, and the writes waiting for
        // them, as the watchdog counts them.
        std::pair<unsigned long long, unsigned long long> slot_reads(sector_t c)
        {
                unsigned long long reads = 0, writes = 0;
                count_slot_reads(cs_, c, &reads, &writes);
                return {reads, writes};
        }

        // The claimed keys of the slots of layer CPU `cpu`.
        std::vector<unsigned long> claimed_keys(int cpu)
        {
                std::vector<unsigned long> keys;
                struct read_slots *set = per_cpu_ptr(cs_->rslots, cpu);
                for (int i = 0; i < ZEL_READ_SLOTS; i++)
                        if (ACCESS_ONCE(set->key[i]))
                                keys.push_back(ACCESS_ONCE(set->key[i]));
                return keys;
        }

        std::unique_ptr<zel_test::no_read_slots> nodes_;
};

// Two readers of one chunk on two CPUs register on slots or nodes of their
// own CPUs, both held in their origin reads. The chunk's first write must
// wait for both: it goes on only once the second has completed.
TEST_P(HeldOriginReadOnTest, WriteWaitsForTheReadersOfEveryCpu)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
        const bool slots = GetParam();
        cpu_set_t allowed;
        ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
        std::vector<int> cpus;
        // The stripe of a host CPU, as the layer numbers it.
        auto stripe = [this](int c) { return wl_stripe_of(cs_, (unsigned)c % nr_cpu_ids); };
        for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; c++)
                if (CPU_ISSET(c, &allowed) && (cpus.empty() || stripe(c) != stripe(cpus[0])))
                        cpus.push_back(c);
        if (cpus.size() < 2)
                GTEST_SKIP() << "needs two CPUs";

        const off_t pos = 11 * 65536;
        zel_test::lock_points points;
        reader rd[2];
        zel_test::lock_points::point *held[2] = {&hold(points, "reader0", rd[0]),
                                                 &hold(points, "reader1", rd[1])};
        rd[0].start("reader0", pos, cpus[0]);
        rd[1].start("reader1", pos + 4096, cpus[1]);
        ASSERT_TRUE(held[0]->wait_hit());
        ASSERT_TRUE(held[1]->wait_hit());
        ASSERT_NE(wl_stripe_of(cs_, (unsigned)rd[0].cpu), wl_stripe_of(cs_, (unsigned)rd[1].cpu));
        for (int i = 0; i < 2; i++) {
                if (slots)
                        EXPECT_EQ(claimed_keys(rd[i].cpu).size(), 1u)
                            << "reader " << i << " registered on its CPU's slots";
                else
                        EXPECT_EQ(atomic_read(&wl_stripe_of(cs_, (unsigned)rd[i].cpu)->refs), 1)
                            << "reader " << i << " registered on its CPU's stripe";
        }
        EXPECT_EQ(slot_reads(11).first, slots ? 2u : 0u);

        writer w("writer", pos + 8192, 2);
        for (int i = 0; i < 2; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_FALSE(w.done) << "the write did not wait for reader " << i;
                held[i]->release();
                rd[i].task->join();
                ASSERT_EQ(rd[i].r.n, 4096) << rd[i].r.err;
                EXPECT_TRUE(rd[i].buf == pattern(pos + 4096 * i, 4096, 1))
                    << "the data at the snapshot, reader " << i;
        }
        w.t.join();
        EXPECT_EQ(w.r.n, 4096) << w.r.err;
        EXPECT_EQ(is_valid_session(cs_), 1);
        EXPECT_TRUE(read_nodes_empty(cs_));
}

// A read node or slot that a write waited on goes back to its CPU once the
// read is done (a node to its stripe's spares, marked done, once the write
// lets it go; a slot with its key marked for the waiting write); the next
// read on that CPU takes it for another chunk. That chunk's first write must
// still wait for the read: a node or key reused with its old mark would let
// the write change the origin under the read.
TEST_P(HeldOriginReadOnTest, ReusedRegistrationOfAWaitedReadHoldsTheNextWrite)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
        const bool slots = GetParam();
        cpu_set_t allowed;
        ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed))
                cpu++;
        ASSERT_LT(cpu, CPU_SETSIZE);
        run_io_thread();

        const off_t first_pos = 13 * 65536, next_pos = 14 * 65536;
        zel_test::lock_points points;
        reader rd[2];
        auto &held0 = hold(points, "reader0", rd[0]);
        rd[0].start("reader0", first_pos, cpu);
        ASSERT_TRUE(held0.wait_hit());
        {
                writer w("writer", first_pos + 8192, 2);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_FALSE(w.done) << "the first write did not wait for its read";
                if (slots) {
                        EXPECT_TRUE(zel_test::eventually([&] {
                                return slot_reads(13) == std::make_pair(1ull, 1ull);
                        })) << "the waiting write counted on the read's slot";
                        std::vector<unsigned long> keys = claimed_keys(rd[0].cpu);
                        ASSERT_EQ(keys.size(), 1u);
                        EXPECT_NE(keys[0] & ZEL_READ_SLOT_WAITED, 0u) << "the key is marked";
                }
                held0.release();
                rd[0].task->join();
                w.t.join();
                ASSERT_EQ(w.r.n, 4096) << w.r.err;
        }
        ASSERT_EQ(rd[0].r.n, 4096) << rd[0].r.err;
        struct wl_stripe *st = wl_stripe_of(cs_, (unsigned)rd[0].cpu);
        if (slots) {
                EXPECT_TRUE(claimed_keys(rd[0].cpu).empty()) << "the slot is free again";
        } else {
                struct rb_wl *spare = ACCESS_ONCE(st->spare_nodes);
                ASSERT_NE(spare, nullptr) << "the waited node is a spare";
                ASSERT_NE(atomic_read(&spare->done), 0)
                    << "the spare is the node the write waited on";
        }

        auto &held1 = hold(points, "reader1", rd[1]);
        rd[1].start("reader1", next_pos, cpu);
        ASSERT_TRUE(held1.wait_hit());
        ASSERT_EQ(wl_stripe_of(cs_, (unsigned)rd[1].cpu), st);
        if (slots) {
                std::vector<unsigned long> keys = claimed_keys(rd[1].cpu);
                ASSERT_EQ(keys.size(), 1u);
                EXPECT_EQ(keys[0] & ZEL_READ_SLOT_WAITED, 0u) << "the new key is not marked";
        }
        writer w("writer2", next_pos + 8192, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(w.done) << "the write did not wait for the read on the reused registration";
        held1.release();
        rd[1].task->join();
        w.t.join();
        ASSERT_EQ(rd[1].r.n, 4096) << rd[1].r.err;
        EXPECT_TRUE(rd[1].buf == pattern(next_pos, 4096, 1)) << "the data at the snapshot";
        EXPECT_EQ(w.r.n, 4096) << w.r.err;
        EXPECT_EQ(is_valid_session(cs_), 1);
        EXPECT_TRUE(read_nodes_empty(cs_));
}

INSTANTIATE_TEST_SUITE_P(SlotsAndNodes, HeldOriginReadOnTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "slots" : "nodes"; });

// A write that found a read on a slot and marked its key is held as it is
// about to sleep on the slots' wait queue; the read completes meanwhile and
// gives its slot back, waking nobody yet. Let go, the write must see the
// key changed and go on, not sleep for a wake-up that already passed.
TEST_F(HeldOriginReadTest, SlotGivenBackAsTheWriteIsAboutToSleep)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
        const off_t pos = 15 * 65536;
        zel_test::lock_points points;
        reader rd;
        auto &held = hold(points, "reader0", rd);
        auto &sleeping = points.add("&set->wait", [] { return zel_test::in_task("writer"); });
        rd.start("reader0", pos, -1);
        ASSERT_TRUE(held.wait_hit());

        writer w("writer", pos + 8192, 2);
        ASSERT_TRUE(sleeping.wait_hit());
        held.release();
        rd.task->join();
        ASSERT_EQ(rd.r.n, 4096) << rd.r.err;
        EXPECT_TRUE(rd.buf == pattern(pos, 4096, 1)) << "the data at the snapshot";
        EXPECT_FALSE(w.done);
        sleeping.release();
        w.t.join();
        EXPECT_EQ(w.r.n, 4096) << w.r.err;
        EXPECT_EQ(is_valid_session(cs_), 1);
        EXPECT_TRUE(read_nodes_empty(cs_));
}

// A piece that holds the in-flight reference of a chunk whose copy is still
// running, while NoThreadShutdown ends the chunk's units unwritten (no I/O
// thread ever came): the piece finds no pages and must fail, not complete
// with nothing moved. The same for a read and a write.
class InFlightCleanupTest : public zel_test::SnapIoFixture,
                            public ::testing::WithParamInterface<bool>
{
      public:
        InFlightCleanupTest() : SnapIoFixture("virt_cleanup") {}
};

TEST_P(InFlightCleanupTest, PieceOfAChunkWhoseUnitsWereEndedFails)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
        const bool write = GetParam();
        const off_t pos = 6 * 65536;
        std::atomic<struct task_struct *> piece_task{nullptr};
        zel_test::lock_points points;
        // The copier, an origin write, is held as it is about to publish.
        auto &publish = points.add("&cs->chunk_lock", [] {
                return zel_test::in_task("writer") && !lock_is_held(&session_work_lock.dep_map);
        });
        // The piece, seen as it prepares, held as it looks the copy up after
        // waiting for the copier: for a write the first chunk_lock past
        // session_work_lock, for a read (which prepares without it) the
        // second one.
        std::atomic<int> read_lookups{0};
        points.add(
            "&cs->if_lock",
            [write] {
                    return zel_test::in_task(kOrdinary) &&
                           (!write || lock_is_held(&session_work_lock.dep_map));
            },
            [&] { piece_task = current; });
        auto &lookup = points.add("&cs->chunk_lock", [&] {
                return zel_test::in_task(kOrdinary) && !lock_is_held(&session_work_lock.dep_map) &&
                       (write || ++read_lookups == 2);
        });

        std::vector<char> after = pattern(pos, 4096, 2);
        io_result w = {};
        std::thread writer([&] { w = origin_write(pos, after); });
        ASSERT_TRUE(publish.wait_hit());
        std::vector<char> buf = pattern(pos, 4096, 3);
        io_result r = {};
        std::thread piece([&] { r = snap(kOrdinary, write, pos, buf); });
        for (int i = 0; i < 10000; i++) {
                struct task_struct *t = piece_task.load();
                if (t && __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) == TASK_UNINTERRUPTIBLE)
                        break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_NE(piece_task.load(), nullptr);
        ASSERT_EQ(__atomic_load_n(&piece_task.load()->state, __ATOMIC_ACQUIRE),
                  TASK_UNINTERRUPTIBLE)
            << "the piece waits for the copier";
        publish.release();
        ASSERT_TRUE(lookup.wait_hit());

        auto ssr = zel_test::id_request(id_);
        EXPECT_EQ(ctl(IOCTL_NO_THREAD_SHUTDOWN, ssr.get()), -1);
        EXPECT_STREQ(cs_->errorMsg, "NO THREADS");
        lookup.release();
        piece.join();
        writer.join();

        EXPECT_EQ(w.n, 4096) << "the origin write goes on";
        EXPECT_EQ(r.n, -1);
        EXPECT_EQ(r.err, EIO);
}

INSTANTIATE_TEST_SUITE_P(ReadAndWrite, InFlightCleanupTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "write" : "read"; });

} // namespace
