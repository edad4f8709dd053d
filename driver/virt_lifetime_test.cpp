// Lifetime of a snapshot device request against the stop of its session: a
// request holds a user of the session from its replica lookup until it is
// handled, and the replica outlives every request that entered its queue, so
// a stop that comes while an agent request is inside the driver waits for it.
#include "driver/virt.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <cstring>
#include <vector>

#include "driver/clone.h"
#include "driver/request.h"
#include "driver/cow.h"
#include "driver/cow_write.h"
#include "driver/session.h"
#include "kernel/fault.h"
#include "kernel/super.h"
#include "kernel/syscalls.h"

// The fixture's unbraced EXPECTs trip -Wdangling-else at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-else"
#include "driver/test_fixture.h"
#include "driver/test_io_fixture.h"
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
struct origin_read_hold;

class VirtLifetimeTest : public zel_test::DriverFixture
{
      protected:
        // Holds a snapshot read of `pos` at the origin, registered as `h`
        // says, stops the session under it and completes it: the stop ends
        // only after the read, which returns the snapshot's data.
        void stop_under_held_origin_read(const origin_read_hold &h, off_t pos);
        // Holds a snapshot read at the origin, registered as `h` says, that
        // enters on cpus[0], completes it on cpus[1] and stops the session.
        void complete_on_another_cpu(const origin_read_hold &h, const int cpus[2]);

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

// An agent request is held inside the driver (a write behind
// session_work_lock, which the test takes; a read as it registers on its read
// node) when the stop command comes. The stop takes the replica out
// of the table and then waits: it returns only after the request has
// completed, and the request, finishing on a session in shutdown, still finds
// its session and replica (AddressSanitizer would catch a freed one). A read
// sees the snapshot's data, also when it is split over two chunks; a write
// completes.
TEST_F(VirtLifetimeTest, StopWaitsForAnAgentRequestInsideTheDriver)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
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
                // The read is held as it registers on a read node.
                zel_test::no_read_slots nodes(cs_);
                zel_test::lock_points points;
                auto &registering = points.add("&st->write_list_lock",
                                               [] { return zel_test::in_task("kor-reader"); });
                auto let_go = [&] {
                        if (c.write)
                                up(&session_work_lock);
                        else
                                registering.release();
                };
                if (c.write)
                        down(&session_work_lock);
                zel::task_thread agent("kor-reader", [&] { sb.run(c.write, c.pos, fresh); });
                // The request holds its user and is about to wait for the lock.
                bool entered = (c.write || registering.wait_hit()) &&
                               eventually([&] { return get_users(cs_) == 1; });
                EXPECT_TRUE(entered) << "the request took no user of its session";
                if (!entered) {
                        let_go();
                        agent.join();
                        FAIL();
                }

                // The stop frees the slots; the read no longer needs them.
                nodes.give_back();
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

                let_go();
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

// The origin's function below the hook: the first read of task "kor-held" is
// held back and completed later from another task, as by a disk that ends its
// requests in its interrupt handler, after the snapshot request returned.
struct held_origin {
        static inline make_request_fn *disk = nullptr;
        static inline std::atomic<struct bio *> held{nullptr};

        static void make_request(struct request_queue *q, struct bio *bio)
        {
                struct bio *none = nullptr;

                if (bio_data_dir(bio) == READ && zel_test::in_task("kor-held") &&
                    held.compare_exchange_strong(none, bio))
                        return;
                disk(q, bio);
        }

        // Puts the holder in front of `q`'s own function.
        static void hold(struct request_queue *q)
        {
                disk = q->make_request_fn;
                held = nullptr;
                q->make_request_fn = make_request;
        }

        // Gives `q` its own function back.
        static void restore(struct request_queue *q)
        {
                q->make_request_fn = disk;
        }

        // Submits the held read to the disk, which completes it.
        static void complete(struct request_queue *q)
        {
                disk(q, held.load());
        }
};

// What holds the session while a snapshot read's origin read is out: its
// read slot, or on a read node the request's user.
struct origin_read_hold {
        const char *what;
        bool slots;     // the read registers on a read slot, else on a read node
        u64 users;      // users of the session while the origin read is out
        bool slot_held; // a read slot is claimed meanwhile
};
const origin_read_hold kOriginReadHolds[] = {
    {"on a read slot", true, 0, true},
    {"on a read node", false, 1, false},
};

// A snapshot read whose origin read is still out when its request has left
// the driver keeps the session, by its read slot or by the request's user:
// the stop takes the snapshot device away and then waits until the origin
// completes the read, which sees the snapshot's data. With the users counted
// per CPU, a stop that added them up wrongly, or that did not wait for the
// slots, would free the session under the completion.
TEST_F(VirtLifetimeTest, StopWaitsForAnOriginReadCompletedLater)
{
        for (const origin_read_hold &h : kOriginReadHolds) {
                SCOPED_TRACE(h.what);
                stop_under_held_origin_read(h, 3 * 65536 + 4096);
                if (HasFatalFailure())
                        return;
        }
}

void VirtLifetimeTest::stop_under_held_origin_read(const origin_read_hold &h, off_t pos)
{
        struct request_queue *q = ramdisk_disk(rd_)->queue;

        held_origin::hold(q);
        start_session();
        ASSERT_NE(cs_, nullptr);

        snap_bio sb;
        {
                std::unique_ptr<zel_test::no_read_slots> nodes;
                if (!h.slots)
                        nodes = std::make_unique<zel_test::no_read_slots>(cs_);
                zel::task_thread agent("kor-held", [&] { sb.run(false, pos, {}); });
                agent.join();
        }
        if (!held_origin::held.load()) {
                held_origin::restore(q);
                FAIL() << "the origin read was not held";
        }
        EXPECT_FALSE(sb.completed);
        EXPECT_EQ(get_users(cs_), h.users);
        EXPECT_EQ(!read_slots_free(cs_), h.slot_held);

        std::atomic<int> stopped{-100};
        zel::task_thread stopper("kor-stop", [&] { stopped = stop(1); });
        EXPECT_TRUE(eventually([] { return get_blkdev_replica(1) == nullptr; }));
        // Long enough for a stop that does not wait to free the session (its
        // free complains of the held registration) and return.
        for (int i = 0; i < 50 && stopped == -100; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(stopped, -100) << "stopped under an origin read in flight";

        zel::task_thread irq("zel-irq", [q] { held_origin::complete(q); });
        irq.join();
        stopper.join();
        held_origin::restore(q);
        EXPECT_TRUE(sb.completed);
        EXPECT_EQ(sb.status, 0);
        EXPECT_EQ(stopped, 0);
        EXPECT_TRUE(sb.data() == pattern((uint64_t)pos, PAGE_SIZE, 1));
        EXPECT_EQ(session_total(), 0);
        cs_ = nullptr;
}

// Pins the calling host thread to `cpu`; false when it may not run there.
bool pin_to_cpu(int cpu)
{
        cpu_set_t set;

        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        return sched_setaffinity(0, sizeof(set), &set) == 0 && smp_processor_id() == cpu;
}

// A request's counts go on the copies of the CPU it entered on, and its
// origin read's user, or its read slot, is given back on whatever CPU
// completes it: the request enters on one CPU and its read completes on
// another, and the counts still add up to nothing and the slot is free, so
// the stop neither hangs nor ends under the read.
TEST_F(VirtLifetimeTest, CountsOfARequestCompletedOnAnotherCpuAddUp)
{
        cpu_set_t allowed;
        int cpus[2], n = 0;

        ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
        for (int c = 0; c < CPU_SETSIZE && c < (int)nr_cpu_ids && n < 2; c++)
                if (CPU_ISSET(c, &allowed))
                        cpus[n++] = c;
        if (n < 2)
                GTEST_SKIP() << "needs two CPUs";
        for (const origin_read_hold &h : kOriginReadHolds) {
                SCOPED_TRACE(h.what);
                complete_on_another_cpu(h, cpus);
                if (HasFatalFailure())
                        return;
        }
}

void VirtLifetimeTest::complete_on_another_cpu(const origin_read_hold &h, const int cpus[2])
{
        struct request_queue *q = ramdisk_disk(rd_)->queue;
        const off_t pos = 5 * 65536;

        held_origin::hold(q);
        start_session();
        ASSERT_NE(cs_, nullptr);

        snap_bio sb;
        std::atomic<bool> pinned{false};
        {
                std::unique_ptr<zel_test::no_read_slots> nodes;
                if (!h.slots)
                        nodes = std::make_unique<zel_test::no_read_slots>(cs_);
                zel::task_thread agent("kor-held", [&] {
                        pinned = pin_to_cpu(cpus[0]);
                        sb.run(false, pos, {});
                });
                agent.join();
        }
        if (!held_origin::held.load()) {
                held_origin::restore(q);
                FAIL() << "the origin read was not held";
        }
        EXPECT_TRUE(pinned);
        EXPECT_EQ(get_users(cs_), h.users);
        EXPECT_EQ(!read_slots_free(cs_), h.slot_held);

        zel::task_thread irq("zel-irq", [&] {
                pinned = pin_to_cpu(cpus[1]);
                held_origin::complete(q);
        });
        irq.join();
        held_origin::restore(q);
        EXPECT_TRUE(pinned);
        EXPECT_TRUE(sb.completed);
        EXPECT_EQ(sb.status, 0);
        EXPECT_TRUE(sb.data() == pattern((uint64_t)pos, PAGE_SIZE, 1));
        EXPECT_EQ(get_users(cs_), 0u);
        EXPECT_TRUE(read_slots_free(cs_));

        std::atomic<int> stopped{-100};
        zel::task_thread stopper("kor-stop", [&] { stopped = stop(1); });
        stopper.join();
        EXPECT_EQ(stopped, 0);
        EXPECT_EQ(session_total(), 0);
        cs_ = nullptr;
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
                        // The records earlier reads gave back to their CPUs'
                        // stripes would serve this one.
                        free_wl_spares(cs_);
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
        EXPECT_TRUE(read_nodes_empty(cs_));
}

// Runs `fn` in an agent task and waits for it a bounded time: a removal that
// deadlocks ends the test program, which could not tear down around it.
template <typename F> void within_bound(const char *what, F fn)
{
        std::atomic<bool> done{false};
        zel::task_thread t("kor-remover", [&] {
                fn();
                done = true;
        });
        for (int i = 0; i < 600 && !done; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
                fprintf(stderr, "%s deadlocked\n", what);
                std::abort();
        }
        t.join();
}

// Reads `len` bytes at `pos` of snapshot device `id` from the calling task.
std::vector<char> read_replica(int id, off_t pos, size_t len)
{
        std::vector<char> buf(len);
        std::string path = "/dev/zel" + std::to_string(id);
        int fd = sys_open(path.c_str(), O_RDONLY);

        EXPECT_GE(fd, 0) << path;
        if (fd < 0)
                return {};
        EXPECT_EQ(sys_pread(fd, buf.data(), len, pos), (ssize_t)len);
        sys_close(fd);
        return buf;
}

// A filesystem mounted on the snapshot device holds dirty blocks when the
// device goes, by its shutdown or by its destruction from the live state. The
// removal writes them back through the device's own queue without waiting on
// itself, and they reach the snapshot: a new replica of the same session shows
// them, while the origin keeps its data.
TEST_F(VirtLifetimeTest, DirtyPagesOfAReplicaReachTheSnapshotWhenItGoes)
{
        struct removal {
                const char *what;
                bool destroy; // blkdev_unclone from the live state, else blkdev_shutdown
        };
        const removal cases[] = {
            {"shutdown", false},
            {"destruction", true},
        };
        const sector_t sector = 3 * 128 + 8; // inside chunk 3, never copied yet

        for (const removal &c : cases) {
                SCOPED_TRACE(c.what);
                start_session();
                ASSERT_NE(cs_, nullptr);
                struct simfs *fs = nullptr;
                ASSERT_EQ(simfs_mount(MKDEV(ZEL_CLONE_MAJOR, 1), &fs), 0);
                std::vector<char> fresh = pattern(sector << 9, 2 * PAGE_SIZE, 7);
                ASSERT_EQ(simfs_write(fs, sector, fresh.data(), fresh.size()), 0);
                ASSERT_GT(simfs_dirty(fs), 0);

                within_bound(c.what, [&] {
                        if (c.destroy)
                                blkdev_unclone(1);
                        else
                                EXPECT_EQ(blkdev_shutdown(1), 0);
                });
                EXPECT_EQ(simfs_dirty(fs), 0);
                EXPECT_EQ(is_valid_session(cs_), 1);
                EXPECT_EQ(simfs_umount(fs), 0);

                int id = blkdev_clone(cs_->dev, cs_, virt_request);
                ASSERT_GT(id, 0);
                EXPECT_TRUE(read_replica(id, sector << 9, fresh.size()) == fresh);
                int origin = sys_open("/dev/sda1", O_RDONLY);
                ASSERT_GE(origin, 0);
                std::vector<char> now(fresh.size());
                EXPECT_EQ(sys_pread(origin, now.data(), now.size(), sector << 9),
                          (ssize_t)now.size());
                sys_close(origin);
                EXPECT_TRUE(now == pattern(sector << 9, now.size(), 1));
                if (id != cs_->clone_id)
                        blkdev_unclone(id);
                EXPECT_EQ(stop(1), 0);
                cs_ = nullptr;
        }
}

// Agent tasks read and write the snapshot device while it is destroyed under
// them. Every request either is served or fails with -EIO, and none touches
// the replica after it was freed (AddressSanitizer and ThreadSanitizer watch
// the record); the destruction waits for those inside the driver.
TEST_F(VirtLifetimeTest, RequestsRacingTheDestructionNeverTouchAFreedReplica)
{
        const int kTasks = 4;

        for (int round = 0; round < 4; round++) {
                SCOPED_TRACE(round);
                start_session();
                ASSERT_NE(cs_, nullptr);
                std::atomic<int> served{0};
                std::atomic<int> wrong{0};
                std::vector<std::unique_ptr<zel::task_thread>> tasks;

                for (int n = 0; n < kTasks; n++) {
                        tasks.push_back(std::make_unique<zel::task_thread>("kor-racer", [&, n] {
                                int fd = sys_open("/dev/zel1", O_RDWR);
                                if (fd < 0)
                                        return;
                                for (int i = 0;; i++) {
                                        // Even chunks are read, odd ones written.
                                        off_t chunk = 2 * ((n * 7 + i) % 32);
                                        off_t pos = chunk * 65536 + (i % 16) * PAGE_SIZE;
                                        std::vector<char> buf(PAGE_SIZE);
                                        ssize_t r;

                                        if (i % 2) {
                                                buf = pattern(pos + 65536, PAGE_SIZE, 9);
                                                r = sys_pwrite(fd, buf.data(), PAGE_SIZE,
                                                               pos + 65536);
                                        } else {
                                                r = sys_pread(fd, buf.data(), PAGE_SIZE, pos);
                                                if (r == PAGE_SIZE &&
                                                    buf != pattern(pos, PAGE_SIZE, 1))
                                                        wrong++;
                                        }
                                        if (r != PAGE_SIZE) {
                                                if (r != -1 || errno != EIO)
                                                        wrong++;
                                                break;
                                        }
                                        served++;
                                }
                                sys_close(fd);
                        }));
                }
                // Some requests are served before the device goes.
                EXPECT_TRUE(eventually([&] { return served.load() >= 8 * kTasks; }));
                within_bound("destruction", [] { blkdev_unclone(1); });
                EXPECT_EQ(get_blkdev_replica(1), nullptr);
                for (auto &t : tasks)
                        t->join();
                EXPECT_EQ(wrong, 0);
                EXPECT_EQ(stop(1), 0);
                cs_ = nullptr;
        }
}

} // namespace
