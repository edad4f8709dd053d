// Write interception: which chunks a request copies or waits for, the page
// tree of two sessions, read nodes, I/O-thread writes, sessions in error, a
// missing saved function, out of memory and the heartbeat.
#include "driver/cow_write.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/chunk.h"
#include "driver/copy.h"
#include "driver/cow.h"
#include "driver/fc.h"
#include "driver/io_thread.h"
#include "driver/mrf.h"
#include "driver/records.h"
#include "driver/request.h"
#include "driver/session.h"
#include "driver/test_disk.h"
#include "driver/test_util.h"
#include "driver/virt.h"
#include "kernel/drivers/ramdisk.h"
#include "kernel/machine.h"
#include "kernel/mm.h"
#include "kernel/moduleparam.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/time.h"

namespace
{

using namespace zel_test;
using namespace zel_test::small_disk;

// Pages of one chunk's copy.
constexpr unsigned long kCopyPages = kChunk / PAGE_SIZE;

class CowWriteTest : public SmallDiskTest
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                // Without the watchdog nothing consumes heartbeats.
                fault_arm("kthread", "zel_watchdog", 1, FAULT_ONCE);
                ASSERT_EQ(insmod("zeldriver"), 0);
                fault_reset();
                ASSERT_NO_FATAL_FAILURE(create_disk());
                q_ = ramdisk_disk(rd_)->queue;
                disk_mrf = q_->make_request_fn;
                // Every origin request passes the gate below the hook.
                q_->make_request_fn = gate_mrf;
                cs_ = add_session(part_);
        }

        void TearDown() override
        {
                while (!sessions_.empty()) {
                        remove_session(sessions_.back());
                        sessions_.pop_back();
                }
                q_->make_request_fn = disk_mrf;
                destroy_disk();
                EXPECT_EQ(rmmod("zeldriver"), 0);
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }

        // A registered, hooked session on `origin`, as a start leaves it.
        struct cow_session *add_session(struct block_device *origin)
        {
                struct cow_session *cs = new_test_session(origin);

                down(&workLock);
                cs->smrf = get_smrf(origin);
                EXPECT_EQ(set_mrf(cs->smrf, origin, cow_request), 0);
                down(&session_list_lock);
                link_session(cs);
                up(&session_list_lock);
                up(&workLock);
                sessions_.push_back(cs);
                return cs;
        }

        void remove_session(struct cow_session *cs)
        {
                down(&workLock);
                down(&session_list_lock);
                unlink_session(cs);
                up(&session_list_lock);
                drain(cs);
                EXPECT_EQ(unset_mrf(cs->smrf), 0);
                put_smrf(cs->smrf);
                up(&workLock);
                free_test_session(cs);
        }

        static std::vector<sector_t> keys(const std::map<sector_t, std::vector<u8>> &m)
        {
                std::vector<sector_t> k;
                for (auto &e : m)
                        k.push_back(e.first);
                return k;
        }

        // Writes `len` bytes of `fill` at partition sector `sector`.
        int write_part(sector_t sector, size_t len, u8 fill = 0xee)
        {
                std::vector<u8> buf(len, fill);
                return disk_io(part_, WRITE, sector, buf.data(), len);
        }

        // A bio without pages (flush, discard) or with `pages` pages, handed to
        // the hook as the submission loop would.
        int hook_bio(unsigned long rw, sector_t abs_sector, unsigned int size, int pages = 0)
        {
                struct bio *bio = bio_alloc(GFP_KERNEL, pages);
                io_wait w;

                init_completion(&w.done);
                bio->bi_bdev = disk_;
                bio->bi_sector = abs_sector;
                bio->bi_rw = rw;
                bio->bi_end_io = io_wait::end_io;
                bio->bi_private = &w;
                for (int i = 0; i < pages; i++)
                        bio_add_page(bio, alloc_page(GFP_KERNEL | __GFP_ZERO), PAGE_SIZE, 0);
                bio->bi_size = size;
                cow_request(q_, bio);
                wait_for_completion(&w.done);
                for (int i = 0; i < bio->bi_vcnt; i++)
                        __free_page(bio->bi_io_vec[i].bv_page);
                bio_put(bio);
                return w.error;
        }

        // The request path below the hook. While `gate_closed`, the first read
        // of `gate_sector` (the copy's read) waits at the gate.
        static void gate_mrf(struct request_queue *q, struct bio *bio)
        {
                {
                        std::unique_lock<std::mutex> l(gate_lock);
                        arrivals.push_back({bio->bi_sector, bio->bi_rw, gate_closed});
                        if (gate_closed && !(bio->bi_rw & WRITE) && bio->bi_sector == gate_sector &&
                            !gate_held) {
                                gate_held = true;
                                gate_cv.notify_all();
                                gate_cv.wait(l, [] { return !gate_closed; });
                        }
                }
                disk_mrf(q, bio);
        }

        struct arrival {
                sector_t sector;
                unsigned long rw;
                bool while_closed;
        };
        static inline make_request_fn *disk_mrf;
        static inline std::mutex gate_lock;
        static inline std::condition_variable gate_cv;
        static inline bool gate_closed = false, gate_held = false;
        static inline sector_t gate_sector = ~0ULL;
        static inline std::vector<arrival> arrivals;

        void close_gate(sector_t sector)
        {
                std::lock_guard<std::mutex> l(gate_lock);
                gate_closed = true;
                gate_held = false;
                gate_sector = sector;
                arrivals.clear();
        }
        void wait_gate_held()
        {
                std::unique_lock<std::mutex> l(gate_lock);
                gate_cv.wait(l, [] { return gate_held; });
        }
        void open_gate()
        {
                std::lock_guard<std::mutex> l(gate_lock);
                gate_closed = false;
                gate_cv.notify_all();
        }

        // Waits (bounded) until `t` sleeps uninterruptibly.
        static bool sleeps(struct task_struct *t)
        {
                for (int i = 0; i < 20000; i++) {
                        if (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) == TASK_UNINTERRUPTIBLE)
                                return true;
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                return false;
        }

        struct request_queue *q_ = nullptr;
        struct cow_session *cs_ = nullptr;
        std::vector<struct cow_session *> sessions_;
};

TEST_F(CowWriteTest, WriteClassification)
{
        struct bio bio = {};
        const struct {
                unsigned long rw;
                int write;
        } cases[] = {
            {READ, 0},        {READA, 0},          {READ_SYNC, 0},   {WRITE, 1},
            {REQ_DISCARD, 1}, {REQ_WRITE_SAME, 1}, {WRITE_FLUSH, 1},
        };
        for (auto &c : cases) {
                bio.bi_rw = c.rw;
                EXPECT_EQ(is_write_bio(&bio), c.write) << c.rw;
        }
}

TEST_F(CowWriteTest, FirstWriteCopiesTheChunkOnceAndTheSecondGoesStraightOn)
{
        long reads = disk_reads();
        ASSERT_EQ(write_part(0, 4096), 0);
        EXPECT_EQ(disk_reads() - reads, 1);
        ASSERT_EQ(write_part(8, 4096), 0);
        EXPECT_EQ(disk_reads() - reads, 1) << "chunk 0 is copied already";

        auto data = drain(cs_);
        EXPECT_EQ(keys(data), std::vector<sector_t>{0});
        EXPECT_TRUE(data[0] == expected_chunk(0)) << "the copy holds the data before the write";
        unsigned long flags;
        spin_lock_irqsave(&cs_->chunk_lock, flags);
        EXPECT_NE(get_cow_chunk(&cs_->chunk_table, 0), nullptr);
        spin_unlock_irqrestore(&cs_->chunk_lock, flags);
        EXPECT_EQ(get_and_inc_if(cs_, 0), nullptr) << "the in-flight record is gone";
        std::vector<u8> now(8192);
        ASSERT_EQ(disk_io(part_, READ, 0, now.data(), now.size()), 0);
        EXPECT_TRUE(now == std::vector<u8>(8192, 0xee)) << "the origin holds both writes";
        EXPECT_EQ(is_error(cs_), 0);
}

TEST_F(CowWriteTest, ChunksAWriteTouches)
{
        const struct {
                sector_t sector;
                size_t len;
                std::vector<sector_t> chunks;
        } cases[] = {
            {120, 4096, {0, 1}},      // sectors 120..127: the chunk after the end too
            {128 * 3, 65536, {3, 4}}, // ends on a boundary: takes in the next chunk
            {128 * 5 + 8, 4096, {5}},
            {128 * 8 - 8, 8192, {7, 8}},
        };
        for (auto &c : cases) {
                ASSERT_EQ(write_part(c.sector, c.len), 0);
                EXPECT_EQ(keys(drain(cs_)), c.chunks) << c.sector;
        }
}

// A whole-disk write that starts inside the partition and runs past its end
// copies the partition's chunks only, none beyond its last (half) chunk.
TEST_F(CowWriteTest, WholeDiskWritePastThePartitionEndCopiesOnlyItsChunks)
{
        std::vector<u8> buf(4 * kChunk, 0x66);
        ASSERT_EQ(disk_io(disk_, WRITE, kPartStart + 31 * 128 + 64, buf.data(), buf.size()), 0);
        auto data = drain(cs_);
        EXPECT_EQ(keys(data), (std::vector<sector_t>{31, 32}));
        EXPECT_TRUE(data[32] == expected_chunk(32)) << "the last chunk's tail is zero";
        EXPECT_EQ(is_error(cs_), 0);
}

TEST_F(CowWriteTest, FlushPassesWithoutChunkWork)
{
        struct disk_stats before, after;
        sd_disk_get_stats(ramdisk_sd(rd_), &before);
        EXPECT_EQ(hook_bio(WRITE_FLUSH, kPartStart, 0), 0);
        sd_disk_get_stats(ramdisk_sd(rd_), &after);
        EXPECT_EQ(after.flushes - before.flushes, 1) << "the flush reaches the disk";
        EXPECT_TRUE(drain(cs_).empty());
        EXPECT_EQ(cs_->pos, 0u);
}

TEST_F(CowWriteTest, DiscardAndWriteSameAreCopiedFor)
{
        EXPECT_EQ(hook_bio(REQ_WRITE | REQ_DISCARD, kPartStart + 2 * 128 + 8, 4096), 0);
        auto data = drain(cs_);
        EXPECT_EQ(keys(data), std::vector<sector_t>{2});
        EXPECT_TRUE(data[2] == expected_chunk(2));
        EXPECT_EQ(hook_bio(REQ_WRITE_SAME, kPartStart + 9 * 128, 4096, 1), 0);
        EXPECT_EQ(keys(drain(cs_)), std::vector<sector_t>{9});
}

TEST_F(CowWriteTest, ReadsOfAChunkBeingCopiedWaitForTheCopysRead)
{
        sector_t copy_sector = kPartStart + 5 * 128;
        close_gate(copy_sector);
        zel::task_thread writer("writer", [&] { EXPECT_EQ(write_part(5 * 128, 4096), 0); });
        wait_gate_held();

        // A read of another chunk passes at once.
        std::vector<u8> other(4096);
        ASSERT_EQ(disk_io(part_, READ, 9 * 128, other.data(), other.size()), 0);

        struct if_chunk *ic = get_and_inc_if(cs_, 5);
        ASSERT_NE(ic, nullptr);
        std::vector<u8> got(4096);
        zel::task_thread reader(
            "reader", [&] { EXPECT_EQ(disk_io(part_, READ, 5 * 128 + 16, got.data(), 4096), 0); });
        for (int i = 0; i < 20000 && atomic_read(&ic->count) < 3; i++)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        EXPECT_EQ(atomic_read(&ic->count), 3) << "the reader holds the record";
        EXPECT_TRUE(sleeps(reader.task()));
        put_and_dec_if(cs_, ic);
        open_gate();
        writer.join();
        reader.join();

        std::lock_guard<std::mutex> l(gate_lock);
        int reader_reads = 0;
        for (auto &a : arrivals)
                if (!(a.rw & WRITE) && a.sector == copy_sector + 16) {
                        reader_reads++;
                        EXPECT_FALSE(a.while_closed) << "the read passed before the copy's read";
                }
        EXPECT_EQ(reader_reads, 1);
        EXPECT_TRUE(drain(cs_)[5] == expected_chunk(5));
}

TEST_F(CowWriteTest, IoThreadWritesAreNotCopiedForButRecorded)
{
        struct ct_session *cts = alloc_cts_session();
        populate_cts_cs(cs_, cts);
        cs_->cts = cts;

        zel::task_thread io("zel_io/1/0", [&] {
                ASSERT_EQ(add_cow_thread(), 0);
                EXPECT_EQ(write_part(3 * 128, 4096, 0x11), 0);
                remove_cow_thread();
        });
        io.join();
        EXPECT_TRUE(drain(cs_).empty()) << "nothing copied for an I/O thread";
        std::vector<u8> now(4096);
        ASSERT_EQ(disk_io(part_, READ, 3 * 128, now.data(), now.size()), 0);
        EXPECT_TRUE(now == std::vector<u8>(4096, 0x11));

        ASSERT_EQ(write_part(6 * 128, 4096), 0);
        EXPECT_EQ(keys(drain(cs_)), std::vector<sector_t>{6});
        ASSERT_EQ(atomic_read(&record_list_lenght), 2) << "both writes recorded";
        struct change_record *cr = list_first_entry(&record_list, struct change_record, list);
        EXPECT_EQ(cr->start_sector, 3u * 128);
        EXPECT_EQ(cr->num_sectors, 8u);
}

TEST_F(CowWriteTest, SessionInErrorTakesNoPart)
{
        struct cow_session *broken = add_session(part_);
        struct if_chunk *stuck = alloc_if_chunk(4); // held for good
        add_and_inc_if(broken, stuck);
        invalidate_session(broken, "NO COPY");

        ASSERT_EQ(write_part(4 * 128, 4096), 0) << "the write must not wait for the broken session";
        EXPECT_EQ(keys(drain(cs_)), std::vector<sector_t>{4});
        EXPECT_TRUE(drain(broken).empty());
        EXPECT_EQ(broken->pos, 0u);

        LIST_HEAD(entries);
        struct bio bio = {};
        bio.bi_rw = WRITE;
        bio.bi_sector = kPartStart + 4 * 128;
        bio.bi_size = 4096;
        EXPECT_EQ(get_affected_chunks(broken, &bio, &entries), 0);
        EXPECT_TRUE(list_empty(&entries));
        up(&stuck->real_lock);
        up(&stuck->virt_lock);
        put_and_dec_if(broken, stuck);
}

TEST_F(CowWriteTest, TwoSessionsGetTheirOwnCopyFromOneOriginRead)
{
        struct cow_session *whole = add_session(disk_);
        long reads = disk_reads();

        ASSERT_EQ(write_part(3 * 128 + 8, 4096), 0);
        EXPECT_EQ(disk_reads() - reads, 1) << "the second copy comes from the page tree";
        auto a = drain(cs_);
        auto b = drain(whole);
        sector_t disk_chunk = (kPartStart >> 7) + 3;
        EXPECT_EQ(keys(a), std::vector<sector_t>{3});
        EXPECT_EQ(keys(b), std::vector<sector_t>{disk_chunk});
        EXPECT_TRUE(a[3] == expected_chunk(3));
        EXPECT_TRUE(b[disk_chunk] == expected_chunk(3));
}

TEST_F(CowWriteTest, WriteWaitsForASnapshotReadServedFromTheOrigin)
{
        struct wl_stripe *st = wl_stripe_of(cs_, 4);
        struct rb_wl *rbwl = alloc_rb_wl();
        unsigned long flags;
        init_rb_wl(rbwl, 4);
        spin_lock_irqsave(&st->write_list_lock, flags);
        link_read_node(st, rbwl);
        spin_unlock_irqrestore(&st->write_list_lock, flags);

        zel::task_thread writer("writer", [&] { EXPECT_EQ(write_part(4 * 128, 4096, 0x22), 0); });
        EXPECT_TRUE(sleeps(writer.task()));
        spin_lock_irqsave(&st->write_list_lock, flags);
        EXPECT_EQ(rbwl->writes, 1u);
        spin_unlock_irqrestore(&st->write_list_lock, flags);
        std::vector<u8> now(4096);
        ASSERT_EQ(disk_io(disk_, READ, kPartStart + 4 * 128, now.data(), now.size()), 0);
        EXPECT_EQ(now[0], disk_pattern((kPartStart + 4 * 128) * 512))
            << "the write must still wait";

        // The snapshot read completes: the node moves to write_locked.
        put_read_node(cs_, rbwl, NULL);
        writer.join();

        EXPECT_TRUE(RB_EMPTY_ROOT(&st->write_locked)) << "the last writer lets the node go";
        ASSERT_EQ(disk_io(disk_, READ, kPartStart + 4 * 128, now.data(), now.size()), 0);
        EXPECT_EQ(now[0], 0x22);
        EXPECT_TRUE(drain(cs_)[4] == expected_chunk(4));
}

TEST_F(CowWriteTest, FailedCopyReadInvalidatesButTheWriteGoesOn)
{
        struct disk_fault_plan plan = {};
        plan.read_fail_start = kPartStart + 6 * 128;
        plan.read_fail_end = plan.read_fail_start + 128;
        sd_disk_set_faults(ramdisk_sd(rd_), &plan);

        ASSERT_EQ(write_part(6 * 128, 4096, 0x44), 0);
        EXPECT_STREQ(cs_->errorMsg, "COPY CHUNK ERROR");
        EXPECT_TRUE(drain(cs_).empty()) << "a failed read is no copy";
        EXPECT_EQ(get_and_inc_if(cs_, 6), nullptr);
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        plan = {};
        sd_disk_set_faults(ramdisk_sd(rd_), &plan);
        std::vector<u8> now(4096);
        ASSERT_EQ(disk_io(part_, READ, 6 * 128, now.data(), now.size()), 0);
        EXPECT_EQ(now[0], 0x44);
}

TEST_F(CowWriteTest, WithoutASavedFunctionTheRequestFails)
{
        for (auto *cs : sessions_)
                remove_session(cs);
        sessions_.clear();
        q_->make_request_fn = cow_request; // a hook nobody saved
        EXPECT_EQ(write_part(0, 4096), -EIO);
        EXPECT_TRUE(zel::dmesg_contains("zel: ERROR: could not find MRF."));
        q_->make_request_fn = gate_mrf;
}

TEST_F(CowWriteTest, OutOfMemoryForEntriesInvalidatesButTheWriteGoesOn)
{
        fault_arm("kmem_cache", "kor_chunk_list_cache", 1, FAULT_REPEAT);
        ASSERT_EQ(write_part(2 * 128, 4096, 0x33), 0);
        fault_reset();
        char line[128];
        snprintf(line, sizeof(line),
                 "could not create affected chunks list for sector %llu + 4096.",
                 (unsigned long long)(kPartStart + 2 * 128));
        EXPECT_TRUE(zel::dmesg_contains(line));
        EXPECT_STREQ(cs_->errorMsg, "OUT OF MEMORY");
        EXPECT_TRUE(drain(cs_).empty());
        std::vector<u8> now(4096);
        ASSERT_EQ(disk_io(part_, READ, 2 * 128, now.data(), now.size()), 0);
        EXPECT_EQ(now[0], 0x33);
}

// A session left out of a request for want of a session node: a write then
// reaches the origin uncopied, so the session must not stay valid; a read
// changes nothing and leaves it alone.
TEST_F(CowWriteTest, SessionNodeFailureInvalidatesOnlyForAWrite)
{
        // A read of a chunk with nothing in flight is served without session
        // nodes at all (nothing to fail); the write needs a copy, and so a node.
        const struct {
                unsigned long rw;
                const char *reason;
                bool node_logged;
        } cases[] = {
            {READ, "", false},
            {WRITE, "OUT OF MEMORY", true},
        };
        for (auto &c : cases) {
                std::vector<u8> buf(4096, 0x55);
                // Both tries for the node, and every later kmalloc, fail.
                fault_arm("kmalloc", NULL, 1, FAULT_REPEAT);
                EXPECT_EQ(disk_io(part_, c.rw, 3 * 128, buf.data(), buf.size()), 0) << c.rw;
                fault_reset();
                EXPECT_EQ(zel::dmesg_contains("zel: ERROR: Could not allocate session node!"),
                          c.node_logged)
                    << c.rw;
                EXPECT_STREQ(cs_->errorMsg, c.reason) << c.rw;
                EXPECT_EQ(get_users(cs_), 0u);
        }
        EXPECT_TRUE(drain(cs_).empty()) << "nothing was copied";
        std::vector<u8> now(4096);
        ASSERT_EQ(disk_io(part_, READ, 3 * 128, now.data(), now.size()), 0);
        EXPECT_EQ(now[0], 0x55);
}

TEST_F(CowWriteTest, HeartbeatAfterEachSemaphore)
{
        int before = atomic_read(&lock_wait_count);
        ASSERT_EQ(write_part(1 * 128, 4096), 0);
        EXPECT_LE(atomic_read(&lock_wait_count) - before, 1)
            << "no semaphore: the sessions are claimed under RCU, the chunk's record is made "
               "under the table's lock; at most the lazy heartbeat";
        before = atomic_read(&lock_wait_count);
        std::vector<u8> buf(4096);
        ASSERT_EQ(disk_io(disk_, READ, 0, buf.data(), buf.size()), 0);
        EXPECT_LE(atomic_read(&lock_wait_count) - before, 1)
            << "no session holds the sectors: no semaphore, at most the lazy heartbeat";
}

// A request that no session holds (here the disk's sectors before and after
// the session's partition) needs no global semaphore either: it is passed on
// while both are held, and a tracking record of its sectors (one left by a
// session of them that ended) still records a write, as the locked path
// would.
TEST_F(CowWriteTest, RequestsBesideEverySessionPassWithoutTheGlobalSemaphores)
{
        struct ct_session *beside = alloc_cts_session();
        ASSERT_NE(beside, nullptr);
        beside->major = disk_->bd_disk->major;
        beside->first_minor = disk_->bd_disk->first_minor;
        beside->start_sect = 0;
        beside->nr_sects = kPartStart;
        down(&workLock);
        down(&session_list_lock);
        start_cts(beside); // unload frees it
        up(&session_list_lock);
        up(&workLock);

        const sector_t past_part = kPartStart + kPartSectors + 64;
        struct {
                unsigned long rw;
                sector_t sector; // of the whole disk
                bool recorded;
        } cases[] = {
            {WRITE, 8, true},          // tracked beside the session
            {READ, 8, false},          // reads are not recorded
            {WRITE, past_part, false}, // neither a session nor a tracking record
            {READ, past_part, false},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(testing::Message() << c.rw << " at " << c.sector);
                int records = atomic_read(&record_list_lenght);
                down(&session_list_lock);
                down(&session_work_lock);
                std::atomic<bool> done{false};
                zel::task_thread w("writer", [&] {
                        std::vector<u8> buf(4096, 0x42);
                        EXPECT_EQ(disk_io(disk_, c.rw, c.sector, buf.data(), buf.size()), 0);
                        done = true;
                });
                // At the host's pace: a loaded machine may take a while, a
                // request that waits for the semaphores never ends.
                for (int i = 0; i < 60000 && !done; i++)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_TRUE(done) << "waited for a global semaphore";
                up(&session_work_lock);
                up(&session_list_lock);
                w.join();
                EXPECT_EQ(atomic_read(&record_list_lenght) - records, c.recorded ? 1 : 0);
                if (c.recorded) {
                        struct change_record *cr =
                            list_last_entry(&record_list, struct change_record, list);
                        EXPECT_EQ(cr->start_sector, c.sector);
                        EXPECT_EQ(cr->num_sectors, 8u);
                }
        }
        EXPECT_TRUE(drain(cs_).empty()) << "the session copied nothing for them";
        EXPECT_EQ(is_error(cs_), 0);
}

// No origin request needs a global semaphore: a rewrite of a chunk that is
// copied and no longer in flight, and a read of a chunk not in flight, go
// through while both are held, and so does a first write, which claims its
// sessions under RCU and makes its chunk's record under the table's lock. A
// request on a chunk whose copier (played here by holding its record's
// real_lock) is still at work waits for that copier, and only for it.
TEST_F(CowWriteTest, SettledRequestsPassWithoutTheGlobalSemaphores)
{
        ASSERT_EQ(write_part(5 * 128, 4096), 0);
        drain(cs_);                              // chunk 5: copied, its in-flight record gone
        ASSERT_EQ(write_part(3 * 128, 4096), 0); // chunk 3: copied, still in flight
        struct if_chunk *ic = get_and_inc_if(cs_, 5);
        ASSERT_EQ(ic, nullptr);
        ic = get_and_inc_if(cs_, 3);
        ASSERT_NE(ic, nullptr);

        struct {
                unsigned long rw;
                sector_t chunk;
                bool passes;
        } cases[] = {
            {WRITE, 5, true},  // copied, settled
            {READ, 5, true},   // nothing in flight
            {READ, 7, true},   // untouched chunk: a read needs nothing
            {WRITE, 3, false}, // copied but in flight: waits for the copier
            {READ, 3, false},  // in flight
            {WRITE, 7, true},  // not copied: copied first, by the writer itself
        };
        for (auto &c : cases) {
                down(&ic->real_lock); // chunk 3's copier is at work
                down(&session_list_lock);
                down(&session_work_lock);
                std::atomic<bool> done{false};
                zel::task_thread w("writer", [&] {
                        std::vector<u8> buf(4096, 0x41);
                        EXPECT_EQ(disk_io(part_, c.rw, c.chunk * 128 + 8, buf.data(), buf.size()),
                                  0);
                        done = true;
                });
                if (c.passes) {
                        w.join();
                        EXPECT_TRUE(done) << c.rw << " " << c.chunk;
                } else {
                        EXPECT_TRUE(sleeps(w.task())) << c.rw << " " << c.chunk;
                        EXPECT_FALSE(done) << c.rw << " " << c.chunk;
                }
                up(&session_work_lock);
                up(&session_list_lock);
                up(&ic->real_lock);
                w.join();
        }
        put_and_dec_if(cs_, ic);
        EXPECT_EQ(is_error(cs_), 0);
        auto data = drain(cs_);
        EXPECT_EQ(keys(data), (std::vector<sector_t>{3, 7}));
        EXPECT_TRUE(data[7] == expected_chunk(7)) << "the late first write still copied";
}

// The pages held by copies not yet written out never pass max_cow_pages: a
// writer that needs a copy past it waits until the I/O threads free some,
// then goes on, and the session stays intact.
TEST_F(CowWriteTest, WriterWaitsAtTheCopyPageBoundUntilTheThreadsWrite)
{
        ACCESS_ONCE(max_cow_pages) = 2 * kCopyPages;
        atomic_set(&cs_->thread_info->io_threads_live, 1); // a thread serves it
        ASSERT_EQ(write_part(0 * 128, 4096), 0);
        ASSERT_EQ(write_part(1 * 128, 4096), 0);
        EXPECT_EQ(atomic_read(&total_cow_pages), 2 * (int)kCopyPages);

        std::atomic<bool> done{false};
        zel::task_thread w("writer", [&] {
                EXPECT_EQ(write_part(2 * 128, 4096), 0);
                done = true;
        });
        ASSERT_TRUE(sleeps(w.task()));
        EXPECT_FALSE(done);
        EXPECT_EQ(atomic_read(&total_cow_pages), 2 * (int)kCopyPages) << "the bound holds";
        EXPECT_EQ(atomic_read(&cow_pages_waiters), 1);
        auto first = drain(cs_);
        w.join();
        EXPECT_TRUE(done);
        EXPECT_EQ(keys(first), (std::vector<sector_t>{0, 1}));
        auto last = drain(cs_);
        EXPECT_EQ(keys(last), std::vector<sector_t>{2});
        EXPECT_TRUE(last[2] == expected_chunk(2));
        EXPECT_EQ(is_error(cs_), 0);
        EXPECT_EQ(atomic_read(&cow_pages_waiters), 0);
        atomic_set(&cs_->thread_info->io_threads_live, 0);
}

// The bound is the module parameter max_cow_pages, settable while loaded;
// a value that is not a page count is refused and changes nothing.
TEST_F(CowWriteTest, MaxCowPagesIsAWritableModuleParameter)
{
        char buf[32];
        ASSERT_EQ(zel_module_param_get("zeldriver", "max_cow_pages", buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "32768");
        EXPECT_EQ(zel_module_param_set("zeldriver", "max_cow_pages", "4096"), 0);
        EXPECT_EQ((unsigned long)ACCESS_ONCE(max_cow_pages), 4096UL);
        for (const char *bad : {"", "-1", "12x", "99999999999999999999999"})
                EXPECT_EQ(zel_module_param_set("zeldriver", "max_cow_pages", bad), -EINVAL) << bad;
        EXPECT_EQ(zel_module_param_set("zeldriver", "no_such_param", "1"), -ENOENT);
        EXPECT_EQ(zel_module_param_set("no_such_module", "max_cow_pages", "1"), -ENOENT);
        EXPECT_EQ((unsigned long)ACCESS_ONCE(max_cow_pages), 4096UL);
}

// With nobody to write the copies out (no I/O thread ever registered, or the
// last one left while the writer waited), the wait ends: the copy fails, the
// session with it, as when memory runs out, and the write goes on.
TEST_F(CowWriteTest, CopyPageBoundWithoutIoThreadsFailsTheSessionNotTheWrite)
{
        for (bool leaves : {false, true}) {
                SCOPED_TRACE(leaves ? "the thread leaves" : "no thread");
                if (leaves) {
                        sessions_.pop_back();
                        remove_session(cs_);
                        cs_ = add_session(part_);
                }
                ACCESS_ONCE(max_cow_pages) = kCopyPages;
                atomic_set(&cs_->thread_info->io_threads_live, leaves ? 1 : 0);
                ASSERT_EQ(write_part(4 * 128, 4096), 0);
                zel::task_thread w("writer",
                                   [&] { EXPECT_EQ(write_part(5 * 128, 4096, 0x5e), 0); });
                if (leaves) {
                        ASSERT_TRUE(sleeps(w.task()));
                        atomic_set(&cs_->thread_info->io_threads_live, 0);
                        wake_up_all(&cow_pages_wait);
                }
                w.join();
                EXPECT_STREQ(cs_->errorMsg, "OUT OF MEMORY");
                EXPECT_TRUE(zel::dmesg_contains("pages held by copies and none written out"));
                EXPECT_TRUE(zel::dmesg_contains("could not copy chunk 5."));
                std::vector<u8> now(4096);
                ASSERT_EQ(disk_io(part_, READ, 5 * 128, now.data(), now.size()), 0);
                EXPECT_EQ(now[0], 0x5e) << "the write went on";
                EXPECT_LE(atomic_read(&total_cow_pages), (int)kCopyPages);
                drain(cs_);
        }
}

// Requests served without a semaphore still keep the watchdog fed, at most
// once per period.
TEST_F(CowWriteTest, SettledRewritesGiveALazyHeartbeat)
{
        ASSERT_EQ(write_part(2 * 128, 4096), 0);
        drain(cs_);
        int before = atomic_read(&lock_wait_count);
        for (int i = 0; i < 100; i++)
                ASSERT_EQ(write_part(2 * 128 + 8, 4096), 0);
        int beats = atomic_read(&lock_wait_count) - before;
        EXPECT_LE(beats, 1) << "within one period";
        msleep(2 * ZEL_LAZY_BEAT_JIFFIES);
        ASSERT_EQ(write_part(2 * 128 + 8, 4096), 0);
        EXPECT_EQ(atomic_read(&lock_wait_count) - before, beats + 1);
}

// The disk's view follows its sessions: it names the only session and is
// empty while there are several, so that a write copies for every session
// that lacks the chunk, and no view outlives its session's leaving (a stale
// one would be read after the session's free).
TEST_F(CowWriteTest, TheDiskViewFollowsItsSessions)
{
        struct saved_mrf *smrf = cs_->smrf;

        EXPECT_EQ(smrf->sole_session, cs_);
        ASSERT_EQ(write_part(2 * 128, 4096), 0);
        EXPECT_EQ(keys(drain(cs_)), std::vector<sector_t>{2});

        // A second session on the partition: chunk 2, settled in the first,
        // must still be copied for it.
        struct cow_session *second = add_session(part_);
        EXPECT_EQ(smrf->sole_session, nullptr);
        long reads = disk_reads();
        ASSERT_EQ(write_part(2 * 128 + 8, 4096), 0);
        EXPECT_EQ(disk_reads() - reads, 1);
        EXPECT_EQ(keys(drain(second)), std::vector<sector_t>{2});
        EXPECT_TRUE(drain(cs_).empty());

        // The first leaves: the view names the second, whose settled chunk
        // passes without a read and whose new chunk is copied.
        remove_session(cs_);
        sessions_.erase(sessions_.begin());
        cs_ = nullptr;
        EXPECT_EQ(smrf->sole_session, second);
        reads = disk_reads();
        ASSERT_EQ(write_part(2 * 128 + 16, 4096), 0);
        EXPECT_EQ(disk_reads() - reads, 0);
        ASSERT_EQ(write_part(6 * 128, 4096), 0);
        EXPECT_EQ(disk_reads() - reads, 1);
        EXPECT_EQ(keys(drain(second)), std::vector<sector_t>{6});

        // A session of the whole disk joins: both copy chunk 6's neighbour.
        struct cow_session *whole = add_session(disk_);
        EXPECT_EQ(smrf->sole_session, nullptr);
        ASSERT_EQ(write_part(6 * 128 + 8, 4096), 0);
        EXPECT_EQ(keys(drain(whole)), std::vector<sector_t>{(kPartStart >> 7) + 6});
        EXPECT_TRUE(drain(second).empty()) << "chunk 6 is settled in the partition's session";
        EXPECT_EQ(is_error(second), 0);
        EXPECT_EQ(is_error(whole), 0);
}

#ifdef CONFIG_ZELDRIVER_TEST_HOOKS
// A rewrite that read the view just before a second session joined, or just
// before its own session left, held there while the registry changes: it
// decides from the view it read, as a walk before the change would, and
// touches its session safely (the session goes only after the rewrite is
// out of the hook); the next write sees the new view.
TEST_F(CowWriteTest, ARewriteHeldOnItsViewAcrossARegistryChangeIsSafe)
{
        enum class change { second_joins, session_leaves };
        for (change c : {change::second_joins, change::session_leaves}) {
                SCOPED_TRACE(c == change::second_joins ? "second joins" : "session leaves");
                struct cow_session *held_on = sessions_.back();
                ASSERT_EQ(write_part(3 * 128, 4096), 0);
                drain(held_on);

                static std::atomic<int> stage;
                static struct cow_session *expect_view;
                stage = 0;
                expect_view = held_on;
                cow_view_hold = [](struct cow_session *cs) {
                        int zero = 0;
                        if (cs != expect_view || !stage.compare_exchange_strong(zero, 1))
                                return;
                        while (stage.load() != 2)
                                std::this_thread::yield();
                };
                std::atomic<bool> done{false};
                zel::task_thread w("rewriter", [&] {
                        EXPECT_EQ(write_part(3 * 128 + 8, 4096), 0);
                        done = true;
                });
                while (stage.load() != 1 && !done.load())
                        std::this_thread::yield();
                if (stage.load() != 1) {
                        w.join();
                        cow_view_hold = nullptr;
                        FAIL() << "the rewrite never read a view naming its session";
                }

                struct cow_session *joined = nullptr;
                if (c == change::second_joins) {
                        joined = add_session(part_);
                } else {
                        down(&session_list_lock);
                        unlink_session(held_on);
                        up(&session_list_lock);
                }
                stage = 2;
                w.join();
                cow_view_hold = nullptr;
                EXPECT_TRUE(done);
                EXPECT_TRUE(drain(held_on).empty()) << "chunk 3 was settled in the view read";

                if (c == change::second_joins) {
                        EXPECT_EQ(held_on->smrf->sole_session, nullptr);
                        ASSERT_EQ(write_part(3 * 128 + 16, 4096), 0);
                        EXPECT_EQ(keys(drain(joined)), std::vector<sector_t>{3});
                        // Back to one session for the next case.
                        remove_session(held_on);
                        sessions_.erase(sessions_.begin());
                        cs_ = nullptr;
                } else {
                        struct saved_mrf *smrf = held_on->smrf;
                        EXPECT_EQ(smrf->sole_session, nullptr);
                        // Off the registry already: the rest of a removal.
                        down(&workLock);
                        drain(held_on);
                        EXPECT_EQ(unset_mrf(smrf), 0);
                        put_smrf(smrf);
                        up(&workLock);
                        sessions_.pop_back();
                        free_test_session(held_on);
                }
        }
}
#endif

} // namespace

// Two first writes of one chunk, the second held as it is about to link its
// in-flight record (its second if_lock: the first is its lookup): the first
// write links its own record meanwhile and copies. The second finds that
// record and sleeps on its real_lock until the copy is published, or, when
// the copy is done and its record gone, finds the chunk copied. Either way
// the chunk is read and copied once, with the data before both writes.
TEST_F(CowWriteTest, TwoFirstWritesOfOneChunkCopyItOnce)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
        const struct {
                const char *what;
                sector_t chunk;
                bool copy_done; // the first copy reached the file before the second links
        } cases[] = {
            {"the first record in flight", 10, false},
            {"the first copy done, its record gone", 11, true},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                const sector_t copy_sector = kPartStart + c.chunk * 128;
                long reads = disk_reads();
                std::atomic<int> looks{0};
                zel_test::lock_points points;
                auto &link =
                    points.add("&cs->if_lock", [&] { return in_task("second") && ++looks == 2; });
                std::atomic<bool> done{false};
                zel::task_thread second("second", [&] {
                        EXPECT_EQ(write_part(c.chunk * 128 + 8, 4096, 0x22), 0);
                        done = true;
                });
                ASSERT_TRUE(link.wait_hit());

                std::map<sector_t, std::vector<u8>> copied;
                if (c.copy_done) {
                        ASSERT_EQ(write_part(c.chunk * 128, 4096, 0x11), 0);
                        copied = drain(cs_);
                        ASSERT_EQ(get_and_inc_if(cs_, c.chunk), nullptr);
                        link.release();
                        second.join();
                } else {
                        close_gate(copy_sector);
                        zel::task_thread first(
                            "first", [&] { EXPECT_EQ(write_part(c.chunk * 128, 4096, 0x11), 0); });
                        wait_gate_held();
                        link.release();
                        EXPECT_TRUE(sleeps(second.task())) << "waits for the first copy";
                        EXPECT_FALSE(done);
                        open_gate();
                        first.join();
                        second.join();
                }
                EXPECT_TRUE(done);
                EXPECT_EQ(disk_reads() - reads, 1) << "one copy read";
                for (auto &e : drain(cs_))
                        copied[e.first] = e.second;
                EXPECT_EQ(keys(copied), std::vector<sector_t>{c.chunk});
                EXPECT_TRUE(copied[c.chunk] == expected_chunk(c.chunk)) << "the data before both";
                EXPECT_EQ(get_and_inc_if(cs_, c.chunk), nullptr) << "no record left behind";
        }
        EXPECT_EQ(is_error(cs_), 0);
}

// A first write and a snapshot write of one new chunk: the snapshot write
// prepares under session_work_lock, the origin write takes no global
// semaphore. Whichever links its in-flight record first, the other, held as
// it is about to link its own, finds it: an origin write then waits for the
// snapshot write's copy, a snapshot write takes the origin write's record
// and copies nothing.
TEST_F(CowWriteTest, FirstWriteAndSnapshotWriteOfOneChunkMakeOneRecord)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
        const sector_t chunk = 12;
        {
                SCOPED_TRACE("the snapshot write links first");
                std::atomic<int> looks{0};
                zel_test::lock_points points;
                auto &link =
                    points.add("&cs->if_lock", [&] { return in_task("writer") && ++looks == 2; });
                long reads = disk_reads();
                std::atomic<bool> done{false};
                zel::task_thread writer("writer", [&] {
                        EXPECT_EQ(write_part(chunk * 128, 4096, 0x11), 0);
                        done = true;
                });
                ASSERT_TRUE(link.wait_hit());
                struct chunk_list snap = {};
                snap.chunk = chunk;
                down(&session_work_lock);
                prep_chunk_list(cs_, &snap, 1);
                up(&session_work_lock);
                ASSERT_NE(snap.ic, nullptr);
                ASSERT_EQ(snap.new_ic, 1);
                link.release();
                EXPECT_TRUE(sleeps(writer.task())) << "waits for the snapshot write's copy";
                EXPECT_FALSE(done);
                EXPECT_EQ(disk_reads() - reads, 0) << "the origin write copies nothing";
                EXPECT_EQ(atomic_read(&snap.ic->count), 2) << "it holds the snapshot's record";
                // The snapshot write copies and publishes, as its path does.
                struct cow_chunk *cc =
                    copy_chunk(cs_, snap.ic, disk_, get_mrf_fn(disk_), nullptr, nullptr, nullptr);
                ASSERT_NE(cc, nullptr);
                unsigned long flags;
                spin_lock_irqsave(&cs_->chunk_lock, flags);
                add_cow_chunk(&cs_->chunk_table, cc);
                spin_unlock_irqrestore(&cs_->chunk_lock, flags);
                up(&snap.ic->real_lock);
                up(&snap.ic->virt_lock);
                put_and_dec_if(cs_, snap.ic);
                writer.join();
                EXPECT_TRUE(done);
                EXPECT_EQ(disk_reads() - reads, 1) << "the snapshot write's copy only";
                auto data = drain(cs_);
                EXPECT_EQ(keys(data), std::vector<sector_t>{chunk});
                EXPECT_TRUE(data[chunk] == expected_chunk(chunk));
                EXPECT_EQ(get_and_inc_if(cs_, chunk), nullptr);
        }
        {
                SCOPED_TRACE("the origin write links first");
                const sector_t other = chunk + 1;
                std::atomic<int> looks{0};
                zel_test::lock_points points;
                auto &link =
                    points.add("&cs->if_lock", [&] { return in_task("snap") && ++looks == 2; });
                struct chunk_list snap = {};
                snap.chunk = other;
                zel::task_thread piece("snap", [&] {
                        down(&session_work_lock);
                        prep_chunk_list(cs_, &snap, 1);
                        up(&session_work_lock);
                });
                ASSERT_TRUE(link.wait_hit());
                ASSERT_EQ(write_part(other * 128, 4096, 0x11), 0);
                struct if_chunk *origin_ic = get_and_inc_if(cs_, other);
                ASSERT_NE(origin_ic, nullptr) << "the copy's record, held by the queue";
                link.release();
                piece.join();
                EXPECT_EQ(snap.ic, origin_ic) << "the piece takes the origin write's record";
                EXPECT_EQ(snap.new_ic, 0);
                put_and_dec_if(cs_, origin_ic);
                if (snap.ic)
                        put_and_dec_if(cs_, snap.ic);
                auto data = drain(cs_);
                EXPECT_EQ(keys(data), std::vector<sector_t>{other});
                EXPECT_TRUE(data[other] == expected_chunk(other));
                EXPECT_EQ(get_and_inc_if(cs_, other), nullptr);
        }
        EXPECT_EQ(is_error(cs_), 0);
}
