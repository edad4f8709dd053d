// Snapshot request dispatch: reads of untouched chunks from the origin, the
// split at a chunk boundary, piece preparation, change records of snapshot
// writes, and the degraded mode of an invalid session (the page cache for
// ordinary processes, -EIO for the agent and for everything not served).
#include "driver/virt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/chunk.h"
#include "driver/records.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/cow_write.h"
#include "driver/io_thread.h"
#include "driver/session.h"
#include "driver/test_io_fixture.h"
#include "kernel/fault.h"

namespace
{

using zel_test::kPart1Sectors;
using zel_test::kPart1Start;

constexpr const char *kAgent = "kor-agent";

using zel_test::fill_origin;
using zel_test::io_as;
using zel_test::io_result;
using zel_test::kOrdinary;
using zel_test::pattern;

// The status a directly submitted bio completed with.
struct direct_io {
        struct completion done;
        int status;
};

void direct_end_io(struct bio *bio, int err)
{
        direct_io *d = (direct_io *)bio->bi_private;

        d->status = err;
        complete(&d->done);
}

class VirtTest : public zel_test::DriverFixture
{
      protected:
        void SetUp() override
        {
                DriverFixture::SetUp();
                if (HasFatalFailure())
                        return;
                fill_origin(1);
                id_ = start(part_dev(1), "/tmp/zel_virt_test");
                ASSERT_EQ(id_, 1);
                clone_ = get_blkdev_replica(id_);
                ASSERT_NE(clone_, nullptr);
                cs_ = clone_->cs;
                zel_path_ = "/dev/zel" + std::to_string(id_);
        }

        // Reads the origin partition directly.
        std::vector<char> origin(off_t pos, size_t len)
        {
                std::vector<char> buf(len);
                int fd = sys_open("/dev/sda1", O_RDONLY);
                EXPECT_GE(fd, 0);
                EXPECT_EQ(sys_pread(fd, buf.data(), len, pos), (ssize_t)len);
                sys_close(fd);
                return buf;
        }

        io_result snap_read(const char *comm, off_t pos, std::vector<char> &buf)
        {
                return io_as(comm, zel_path_, false, pos, buf.data(), buf.size());
        }
        io_result snap_write(const char *comm, off_t pos, std::vector<char> &buf)
        {
                return io_as(comm, zel_path_, true, pos, buf.data(), buf.size());
        }

        // Submits one single-page bio to the snapshot dispatch of minor `minor`
        // from a task named `comm`, straight into __virt_request (past the
        // block layer, so fault points hit only the driver), and returns the
        // status it completed with.
        int direct(const char *comm, int minor, bool write, sector_t sector, struct page *pg,
                   void (*before)(void) = nullptr)
        {
                struct block_device *bdev = bdget(MKDEV(ZEL_CLONE_MAJOR, minor));
                struct bio *bio = bio_kmalloc(GFP_KERNEL, 1);
                direct_io d;

                EXPECT_NE(bdev, nullptr);
                EXPECT_NE(bio, nullptr);
                init_completion(&d.done);
                d.status = 1;
                bio->bi_bdev = bdev;
                bio->bi_sector = sector;
                bio->bi_rw = write ? WRITE : READ;
                bio->bi_io_vec[0] = {pg, PAGE_SIZE, 0};
                bio->bi_vcnt = 1;
                bio->bi_size = PAGE_SIZE;
                bio->bi_end_io = direct_end_io;
                bio->bi_private = &d;
                zel::task_thread t(comm, [&] {
                        if (before)
                                before();
                        __virt_request(NULL, bio);
                        wait_for_completion(&d.done);
                });
                t.join();
                bio_put(bio);
                bdput(bdev);
                return d.status;
        }

        struct disk_stats origin_stats()
        {
                struct disk_stats st;
                sd_disk_get_stats(ramdisk_sd(rd_), &st);
                return st;
        }

        int id_ = -1;
        struct blkdev_replica *clone_ = nullptr;
        struct cow_session *cs_ = nullptr;
        std::string zel_path_;
};

// ---- Reads of untouched chunks ------------------------------------------------

// Nothing was copied: every read returns the origin's data, for the agent and
// for others, and leaves no read node behind.
TEST_F(VirtTest, UntouchedChunksReadFromOrigin)
{
        for (const char *comm : {kOrdinary, kAgent}) {
                std::vector<char> buf(3 * 65536);
                io_result r = snap_read(comm, 65536, buf);
                ASSERT_EQ(r.n, (ssize_t)buf.size()) << comm << " errno " << r.err;
                EXPECT_TRUE(buf == pattern(65536, buf.size(), 1)) << comm;
        }
        EXPECT_TRUE(read_nodes_empty(cs_));
        // A read's user goes just after its completion; a leaked one stays.
        EXPECT_TRUE(zel_test::eventually([this] { return get_users(cs_) == 0; })) << get_users(cs_);
}

// A page-sized read that crosses a chunk boundary reaches the origin as two
// reads, one per chunk, and returns both halves; one inside a chunk stays
// whole.
TEST_F(VirtTest, ReadAcrossChunkBoundaryIsSplit)
{
        struct {
                sector_t sector;
                long origin_reads;
        } cases[] = {{124, 2}, {120, 1}, {128, 1}, {252, 2}};

        for (const auto &c : cases) {
                std::vector<char> buf(4096);
                struct disk_stats before = origin_stats();
                io_result r = snap_read(kOrdinary, (off_t)(c.sector << 9), buf);
                struct disk_stats after = origin_stats();

                ASSERT_EQ(r.n, 4096) << c.sector;
                EXPECT_TRUE(buf == pattern(c.sector << 9, 4096, 1)) << c.sector;
                EXPECT_EQ(after.reads - before.reads, c.origin_reads) << c.sector;
                EXPECT_EQ(after.sectors_read - before.sectors_read, 8) << c.sector;
        }
}

// A split read whose second half fails on the origin fails as a whole.
TEST_F(VirtTest, SplitReadFailsWhenOneHalfFails)
{
        struct disk_fault_plan plan = {};
        plan.read_fail_start = kPart1Start + 128;
        plan.read_fail_end = kPart1Start + 129;
        sd_disk_set_faults(ramdisk_sd(rd_), &plan);

        std::vector<char> buf(4096);
        io_result r = snap_read(kOrdinary, 124 << 9, buf);
        EXPECT_EQ(r.n, -1);
        EXPECT_EQ(r.err, EIO);
        EXPECT_TRUE(read_nodes_empty(cs_));

        plan = {};
        sd_disk_set_faults(ramdisk_sd(rd_), &plan);
        EXPECT_EQ(snap_read(kOrdinary, 124 << 9, buf).n, 4096);
}

// ---- Piece preparation -------------------------------------------------------

// Reads of an untouched chunk share one read node; a write of such a chunk
// makes the in-flight record it will copy through; a read on a session in
// error holds nothing.
TEST_F(VirtTest, PrepChunkListRegistersReadersAndMakesWriteRecords)
{
        struct chunk_list r1 = {}, r2 = {}, w = {}, other = {};
        r1.chunk = r2.chunk = 5;
        w.chunk = 9;
        other.chunk = 9;

        down(&session_work_lock);
        EXPECT_EQ(prep_chunk_list(cs_, &r1, 0), 0);
        EXPECT_EQ(prep_chunk_list(cs_, &r2, 0), 0);
        EXPECT_EQ(prep_chunk_list(cs_, &w, 1), 0);
        EXPECT_EQ(prep_chunk_list(cs_, &other, 0), 0);
        up(&session_work_lock);

        ASSERT_NE(r1.rbwl, nullptr);
        EXPECT_EQ(r1.rbwl, r2.rbwl);
        EXPECT_EQ(r1.rbwl->n, 5u);
        EXPECT_EQ(r1.rbwl->reads, 2u);
        EXPECT_EQ(r1.rbwl->writes, 0u);
        EXPECT_EQ(atomic_read(&r1.rbwl->done), 0);
        EXPECT_EQ(r1.ic, nullptr);

        ASSERT_NE(w.ic, nullptr);
        EXPECT_EQ(w.new_ic, 1);
        EXPECT_EQ(w.ic->created, 2);
        EXPECT_EQ(w.ic->chunk, 9u);
        EXPECT_EQ(w.rbwl, nullptr);
        EXPECT_EQ(down_trylock(&w.ic->real_lock), 1) << "the copier holds it";
        // A read of the chunk being copied waits on the record, not a node.
        EXPECT_EQ(other.ic, w.ic);
        EXPECT_EQ(other.new_ic, 0);
        EXPECT_EQ(other.rbwl, nullptr);
        EXPECT_EQ(atomic_read(&w.ic->count), 2);

        put_read_node(cs_, r1.rbwl, r1.si);
        EXPECT_EQ(r2.rbwl->reads, 1u);
        put_read_node(cs_, r2.rbwl, r2.si);
        EXPECT_TRUE(read_nodes_empty(cs_));

        // On a session in error a read gives its in-flight reference back.
        invalidate_session(cs_, "TEST");
        struct chunk_list late = {};
        late.chunk = 9;
        down(&session_work_lock);
        prep_chunk_list(cs_, &late, 0);
        up(&session_work_lock);
        EXPECT_EQ(late.ic, nullptr);
        EXPECT_EQ(late.cc, nullptr);
        EXPECT_EQ(late.rbwl, nullptr);
        EXPECT_EQ(atomic_read(&w.ic->count), 2);

        struct if_chunk *ic = w.ic;
        up(&ic->real_lock);
        up(&ic->virt_lock);
        put_and_dec_if(cs_, other.ic);
        put_and_dec_if(cs_, ic);
        unsigned long flags;
        spin_lock_irqsave(if_lock_of(cs_, 9), flags);
        EXPECT_EQ(get_if_chunk(&cs_->if_table, 9), nullptr);
        spin_unlock_irqrestore(if_lock_of(cs_, 9), flags);
}

// A read node that cannot be allocated only costs the read its registration.
TEST_F(VirtTest, ReadWithoutReadNodeStillReadsOrigin)
{
        fault_arm("kmalloc", NULL, 1, FAULT_REPEAT);
        struct chunk_list cl = {};
        cl.chunk = 3;
        down(&session_work_lock);
        prep_chunk_list(cs_, &cl, 0);
        up(&session_work_lock);
        fault_reset();
        EXPECT_EQ(cl.rbwl, nullptr);
        EXPECT_EQ(zel_test::log_count("zel: ERROR: could not allocate new rbl for chunk: 3."), 1);
}

// ---- Requests that cannot be served ----------------------------------------

// A request whose replica slot is empty fails for every caller.
TEST_F(VirtTest, RequestWithoutReplicaFailsForEveryone)
{
        struct page *pg = alloc_page(GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        for (const char *comm : {kOrdinary, kAgent}) {
                for (bool write : {false, true})
                        EXPECT_EQ(direct(comm, 200, write, 0, pg), -EIO) << comm << write;
        }
        EXPECT_EQ(zel_test::log_count("zel: ERROR: IO on virtual device without clone!"), 4);
        __free_page(pg);
}

// A piece that fails ends the pieces after it, and gives back what their
// preparation took: the second half's new in-flight record is let go (with
// the session invalidated, since its chunk was never copied), so a later
// origin write to that chunk does not wait for it forever.
TEST_F(VirtTest, FailedPieceReleasesTheLaterPiecesRecord)
{
        struct page *pg = alloc_page(GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        // The first half's in-flight record cannot be allocated.
        int st = direct(kOrdinary, id_, true, 124, pg,
                        [] { fault_arm("kmalloc", NULL, 1, FAULT_ONCE); });
        fault_reset();
        __free_page(pg);
        EXPECT_EQ(st, -EIO);
        EXPECT_EQ(zel_test::log_count("zel: ERROR: could not allocate new ic for chunk: 0."), 1);

        struct if_chunk *ic = get_and_inc_if(cs_, 1);
        EXPECT_EQ(ic, nullptr);
        if (ic)
                put_and_dec_if(cs_, ic);
        EXPECT_STREQ(cs_->errorMsg, "NO COPY");

        std::vector<char> fresh = pattern(65536, 4096, 2);
        EXPECT_EQ(io_as("writer", "/dev/sda1", true, 65536, fresh.data(), 4096).n, 4096);
}

// ---- Change records -----------------------------------------------------------

class VirtTrackedTest : public VirtTest
{
      protected:
        void SetUp() override
        {
                DriverFixture::SetUp();
                if (HasFatalFailure())
                        return;
                fill_origin(1);
                id_ = start(part_dev(1), "/tmp/zel_virt_test", USER_SPACE_FILE | 1);
                ASSERT_EQ(id_, 1);
                clone_ = get_blkdev_replica(id_);
                ASSERT_NE(clone_, nullptr);
                cs_ = clone_->cs;
                ASSERT_NE(cs_->cts, nullptr);
                zel_path_ = "/dev/zel" + std::to_string(id_);
        }
};

// A write to the snapshot device of a tracked session is recorded with the
// snapshot device's own numbers and sector; a read is not.
TEST_F(VirtTrackedTest, SnapshotWriteRecordedWithSnapshotNumbers)
{
        std::vector<char> buf(4096);
        ASSERT_EQ(snap_read(kOrdinary, 0, buf).n, 4096);
        buf = pattern(24 << 9, 4096, 7);
        ASSERT_EQ(snap_write(kOrdinary, 24 << 9, buf).n, 4096);

        struct change_record_usr_v2 cru[1];
        memset(cru, 0, sizeof(cru));
        struct change_recrod_request_v2 crr;
        memset(&crr, 0, sizeof(crr));
        crr.size = 1;
        crr.cru = cru;
        ASSERT_EQ(handle_ioctlGetChangedRecordsV2((unsigned long)&crr), 1);
        EXPECT_EQ(crr.inqueue, 0);
        EXPECT_EQ(cru[0].major, (uint64_t)ZEL_CLONE_MAJOR);
        EXPECT_EQ(cru[0].minor, (uint64_t)id_);
        EXPECT_EQ(cru[0].start_sector, 24u);
        EXPECT_EQ(cru[0].num_sectors, 8u);

        // No I/O thread ever came: discard the queued copy, as the no-thread
        // shutdown does.
        runIOCleanup(cs_);
}

// ---- Degraded mode of an invalid session -------------------------------------

class VirtInvalidTest : public VirtTest
{
      protected:
        void SetUp() override
        {
                VirtTest::SetUp();
                if (HasFatalFailure())
                        return;
                invalidate_session(cs_, "TEST");
        }
};

// An ordinary process's write is kept in the page cache and read back at the
// same sector; a sector never written is read from the origin; the origin
// itself is not changed.
TEST_F(VirtInvalidTest, OrdinaryWriteIsCachedAndReadBack)
{
        std::vector<char> data = pattern(800 << 9, 4096, 9);
        ASSERT_EQ(snap_write(kOrdinary, 800 << 9, data).n, 4096);
        EXPECT_EQ(cs_->spc->size, 1);

        std::vector<char> buf(4096);
        ASSERT_EQ(snap_read(kOrdinary, 800 << 9, buf).n, 4096);
        EXPECT_TRUE(buf == data);
        ASSERT_EQ(snap_read(kOrdinary, 808 << 9, buf).n, 4096);
        EXPECT_TRUE(buf == pattern(808 << 9, 4096, 1));
        EXPECT_TRUE(origin(800 << 9, 4096) == pattern(800 << 9, 4096, 1));
}

// The agent gets -EIO for reads and writes on an invalid session, and its
// writes do not reach the cache.
TEST_F(VirtInvalidTest, AgentGetsIoError)
{
        std::vector<char> buf = pattern(800 << 9, 4096, 9);
        io_result w = snap_write(kAgent, 800 << 9, buf);
        EXPECT_EQ(w.n, -1);
        EXPECT_EQ(w.err, EIO);
        io_result r = snap_read(kAgent, 808 << 9, buf);
        EXPECT_EQ(r.n, -1);
        EXPECT_EQ(r.err, EIO);
        EXPECT_EQ(cs_->spc->size, 0);
}

// A write the cache cannot take fails: the data went nowhere. The cache takes
// only what it can serve back: a bio of one segment of at most a page.
TEST_F(VirtInvalidTest, WriteTheCacheCannotTakeFails)
{
        struct page *pg = alloc_page(GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        memset(page_address(pg), 0x5a, PAGE_SIZE);

        fault_arm("page", NULL, 1, FAULT_REPEAT);
        EXPECT_EQ(direct(kOrdinary, id_, true, 800, pg), -EIO);
        fault_reset();
        fault_arm("kmalloc", NULL, 1, FAULT_REPEAT);
        EXPECT_EQ(direct(kOrdinary, id_, true, 800, pg), -EIO);
        fault_reset();
        EXPECT_EQ(cs_->spc->size, 0);

        EXPECT_EQ(direct(kOrdinary, id_, true, 800, pg), 0);
        EXPECT_EQ(cs_->spc->size, 1);

        // Two segments are not for the cache.
        struct bio *bio = bio_kmalloc(GFP_KERNEL, 2);
        ASSERT_NE(bio, nullptr);
        bio->bi_sector = 800;
        bio->bi_io_vec[0] = {pg, 2048, 0};
        bio->bi_io_vec[1] = {pg, 2048, 2048};
        bio->bi_vcnt = 2;
        bio->bi_size = 4096;
        EXPECT_EQ(cached_io(cs_, bio, 0), 0);
        EXPECT_EQ(cached_io(cs_, bio, 1), 0);
        bio_put(bio);
        __free_page(pg);
}

// Once 2560 sectors are cached, a write to another one reuses the entry used
// least recently: the cache stays at 2560 entries, and the sector whose entry
// was taken reads from the origin again. (Cached writes may overlap: the cache
// is keyed by the starting sector alone.)
TEST_F(VirtInvalidTest, FullCacheReusesLeastRecentlyUsedEntry)
{
        const int n = ZEL_SPC_MAX_PAGES;
        std::vector<char> buf(4096);
        bool ok = true;

        zel::task_thread t(kOrdinary, [&] {
                int fd = sys_open(zel_path_.c_str(), O_RDWR);
                ok = fd >= 0;
                for (int i = 0; ok && i < n; i++) {
                        std::vector<char> d = pattern((off_t)i << 9, 4096, 5);
                        ok = sys_pwrite(fd, d.data(), 4096, (off_t)i << 9) == 4096;
                }
                // Sector 0 was written first, but reading it makes sector 1
                // the least recently used entry.
                ok = ok && sys_pread(fd, buf.data(), 4096, 0) == 4096;
                sys_close(fd);
        });
        t.join();
        ASSERT_TRUE(ok);
        EXPECT_TRUE(buf == pattern(0, 4096, 5));
        EXPECT_EQ(cs_->spc->size, n);

        std::vector<char> fresh = pattern((off_t)n << 9, 4096, 6);
        ASSERT_EQ(snap_write(kOrdinary, (off_t)n << 9, fresh).n, 4096);
        EXPECT_EQ(cs_->spc->size, n);

        ASSERT_EQ(snap_read(kOrdinary, (off_t)n << 9, buf).n, 4096);
        EXPECT_TRUE(buf == fresh);
        ASSERT_EQ(snap_read(kOrdinary, 1 << 9, buf).n, 4096);
        EXPECT_TRUE(buf == pattern(1 << 9, 4096, 1)) << "sector 1's entry was reused";
        ASSERT_EQ(snap_read(kOrdinary, 0, buf).n, 4096);
        EXPECT_TRUE(buf == pattern(0, 4096, 5));
        ASSERT_EQ(snap_read(kOrdinary, 2 << 9, buf).n, 4096);
        EXPECT_TRUE(buf == pattern(2 << 9, 4096, 5));
}

} // namespace
