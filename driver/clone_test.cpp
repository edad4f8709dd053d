// Replica block devices: creation with the queue limits and the origin's
// capacity, the major's lifetime, id reuse and exhaustion, open accounting of
// agent and other tasks, shutdown refusal with the opener list, module hold.
#include "driver/clone.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/session.h"
#include "kernel/block.h"
#include "kernel/drivers/ramdisk.h"
#include "kernel/machine.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/syscalls.h"

namespace
{

// Origin geometry: a RAM disk with one partition, so that the replica's
// capacity is the partition's, not the disk's.
constexpr sector_t kDiskSectors = 8192;
// The partition covers sectors 2048 to 6143 of 8192, so its size and the disk's differ and a
// replica that took the disk's capacity would be noticed.
constexpr sector_t kPartStart = 2048;
constexpr sector_t kPartSectors = 4096;

// Bios that reached the test make-request function.
struct seen_bio {
        // Start of the bio in 512-byte sectors, while size below is in bytes. Adjoining bios
        // therefore satisfy next sector = sector + (size >> 9).
        sector_t sector;
        unsigned int size;
        unsigned short segments;
};
// Guards seen, which is filled by whichever task submits the I/O and read by the test's own
// thread. Both are globals because record_request is a plain function with no context pointer of
// its own.
std::mutex seen_lock;
std::vector<seen_bio> seen;

// Stands in for the snapshot request entry: records the bio and ends it.
void record_request(struct request_queue *q, struct bio *bio)
{
        (void)q;
        {
                std::lock_guard<std::mutex> g(seen_lock);
                // The fields are copied out here because the bio may be gone once it has been
                // ended.
                seen.push_back({bio->bi_sector, bio->bi_size, (unsigned short)bio_segments(bio)});
        }
        // Ending the bio comes after the record is stored, so a reader that waits for its I/O
        // finds every bio in seen. It also happens outside seen_lock, so completion work never
        // runs under that lock.
        bio_endio(bio, 0);
}

std::string zel_path(int id)
{
        return "/dev/zel" + std::to_string(id);
}

// True while block major 121 is registered (by the replicas).
bool major_taken()
{
        // Probes by trying to take the major: a fixed major that is already registered gives
        // -EBUSY.
        int ret = register_blkdev(ZEL_CLONE_MAJOR, "probe");

        // A successful probe now owns the major itself and must give it back, or the next clone()
        // or probe would find it taken.
        if (ret == 0)
                unregister_blkdev(ZEL_CLONE_MAJOR, "probe");
        // Only -EBUSY counts as taken; some other registration error reads as not taken.
        return ret == -EBUSY;
}

// Log lines containing `text`, in log order.
std::vector<std::string> log_lines(const std::string &text)
{
        std::vector<std::string> out;

        for (const std::string &line : zel::dmesg())
                if (line.find(text) != std::string::npos)
                        out.push_back(line);
        return out;
}

// A task named `comm` that opens `path` and keeps it open until close() (or
// destruction): opens and closes run in that task, as a real opener's would.
class opener
{
      public:
        // The task starts while the object is still being constructed, and the body then waits
        // until its open has finished, successfully or not. Openers built one after another have
        // therefore opened in that order, which the oldest-first test relies on.
        opener(const char *comm, const std::string &path)
            : thread_(comm, [this, path] { run(path); })
        {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [this] { return opened_; });
        }
        ~opener()
        {
                // Runs even after an explicit close(). The second call sets the flag again and
                // depends on join() accepting a task that has already been joined.
                close();
        }

        // The descriptor, or -errno of the failed open.
        int fd() const
        {
                // Needs no lock: run() writes fd_ once, before it sets opened_, and the
                // constructor returns only after seeing opened_.
                return fd_;
        }
        pid_t pid() const
        {
                // Read from the task itself, so the tests ask for it while the opener is still
                // running, before close().
                return thread_.task()->pid;
        }
        // Closes in the opener's task and waits for it to end.
        void close()
        {
                {
                        std::lock_guard<std::mutex> g(m_);
                        // Set under m_ so that run() cannot miss the wakeup between testing the
                        // flag and going to sleep.
                        go_close_ = true;
                }
                cv_.notify_all();
                thread_.join();
        }

      private:
        void run(const std::string &path)
        {
                int fd = sys_open(path.c_str(), O_RDWR);
                {
                        std::lock_guard<std::mutex> g(m_);
                        // Turns the -1 and errno pair into one negative value, so fd() tells a
                        // failed open from a valid descriptor and keeps the reason.
                        fd_ = fd < 0 ? -errno : fd;
                        opened_ = true;
                }
                cv_.notify_all();
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [this] { return go_close_; });
                // After a failed open the task still waits for close(), but has nothing to give
                // back.
                if (fd_ >= 0)
                        sys_close(fd_);
        }

        std::mutex m_;
        std::condition_variable cv_;
        bool opened_ = false;
        bool go_close_ = false;
        int fd_ = -1;
        // Must stay the last member. Members are constructed in declaration order, and run() uses
        // the mutex, condition variable and flags as soon as the thread starts.
        zel::task_thread thread_;
};

// Gives each test a freshly booted machine with the module loaded and a partitioned RAM disk whose
// partition 1 is held open as the origin. cs_ is a bare session with only the device and partition
// filled in, enough for clone() to build replicas on it. TearDown takes everything apart in
// reverse order and checks that nothing is left, so a test may leave its replicas behind.
class CloneTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                ASSERT_EQ(insmod("zeldriver"), 0);
                {
                        // seen is global and outlives the fixture, so bios of an earlier test
                        // would otherwise show up here.
                        std::lock_guard<std::mutex> g(seen_lock);
                        seen.clear();
                }
                struct disk_config cfg = {};
                cfg.nr_sectors = kDiskSectors;
                cfg.nr_parts = 1;
                cfg.parts[0] = {1, kPartStart, kPartSectors};
                rd_ = ramdisk_create(&cfg);
                ASSERT_FALSE(IS_ERR_OR_NULL(rd_));
                // Partition 1 has the minor right after the whole disk's, hence the + 1.
                origin_dev_ = disk_devt(ramdisk_disk(rd_)) + 1;
                // A mounted origin is open: its bd_disk is bound.
                origin_ = blkdev_get_by_dev(origin_dev_, FMODE_READ, NULL);
                ASSERT_FALSE(IS_ERR(origin_));
                cs_.dev = origin_dev_;
                where_ = "(" + std::to_string(MAJOR(origin_dev_)) + "," +
                         std::to_string(MINOR(origin_dev_)) + ").";
                // Copies the partition description by value, which is possible only after the open
                // above has bound bd_part.
                cs_.part = *origin_->bd_part;
        }

        void TearDown() override
        {
                // Replicas go first because they refer to cs_ and hold the major. Every possible
                // id is tried, since tests leave different ones behind; the result for an unused
                // id is ignored.
                for (int id = 1; id < ZEL_MAX_REPLICAS; id++)
                        blkdev_unclone(id);
                // Null when a test has already dropped the origin, an error pointer when SetUp
                // failed at the open. The open must end before the RAM disk under it is destroyed.
                if (origin_ && !IS_ERR(origin_))
                        blkdev_put(origin_, FMODE_READ);
                if (!IS_ERR_OR_NULL(rd_))
                        ramdisk_destroy(rd_);
                // Succeeds only if no open replica still holds the module, so a leaked open fails
                // the test here.
                EXPECT_EQ(rmmod("zeldriver"), 0);
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }

        // Returns the new replica's id, 1 or higher, or a negative value on failure. The replica
        // keeps the address of cs_, not a copy, so it must be destroyed before the fixture is.
        int clone()
        {
                return blkdev_clone(origin_dev_, &cs_, record_request);
        }

        struct ramdisk *rd_ = nullptr;
        dev_t origin_dev_ = 0;
        std::string where_; // "(major,minor)." of the origin, as the log shows it
        struct block_device *origin_ = nullptr;
        struct cow_session cs_ = {};
};

// ---- Creation and destruction -----------------------------------------------

TEST_F(CloneTest, ReplicaHasOriginCapacityPageLimitsAndNode)
{
        ASSERT_FALSE(major_taken());
        ASSERT_EQ(clone(), 1);
        struct blkdev_replica *r = get_blkdev_replica(1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cs, &cs_);
        EXPECT_EQ(r->dev, origin_dev_);
        EXPECT_EQ(r->nr_sects, kPartSectors);
        EXPECT_TRUE(major_taken());
        EXPECT_EQ(atomic_read(&clone_count), 1);

        ASSERT_NE(r->disk, nullptr);
        EXPECT_STREQ(r->disk->disk_name, "zel1");
        EXPECT_EQ(r->disk->major, ZEL_CLONE_MAJOR);
        // The id serves as slot number, minor and name suffix alike: id 1 gives minor 1 and zel1.
        EXPECT_EQ(r->disk->first_minor, 1);
        EXPECT_EQ(r->disk->minors, 1);
        EXPECT_EQ(r->disk->private_data, r);
        EXPECT_EQ(get_capacity(r->disk), kPartSectors);

        struct request_queue *q = r->q;
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(r->disk->queue, q);
        EXPECT_EQ(q->queuedata, r);
        EXPECT_EQ(q->make_request_fn, record_request);
        // 8 sectors of 512 bytes are 4096 bytes, one page. Together with the single segment of at
        // most 4096 bytes, this keeps each bio within one page.
        EXPECT_EQ(queue_max_sectors(q), 8u);
        EXPECT_EQ(queue_max_hw_sectors(q), 8u);
        EXPECT_EQ(queue_max_segment_size(q), 4096u);
        EXPECT_EQ(queue_max_segments(q), 1u);
        EXPECT_EQ(queue_logical_block_size(q), 512u);

        umode_t mode = 0;
        dev_t dev = 0;
        ASSERT_EQ(device_node_lookup("/dev/zel1", &mode, &dev, NULL, NULL), 0);
        EXPECT_TRUE(S_ISBLK(mode));
        EXPECT_EQ(dev, MKDEV(ZEL_CLONE_MAJOR, 1));

        EXPECT_EQ(blkdev_unclone(1), 0);
        EXPECT_EQ(get_blkdev_replica(1), nullptr);
        EXPECT_EQ(atomic_read(&clone_count), 0);
        // This was the only replica, so destroying it must also release the major.
        EXPECT_FALSE(major_taken());
        EXPECT_EQ(device_node_lookup("/dev/zel1", NULL, NULL, NULL, NULL), -ENOENT);
}

// Every request reaching the replica's make-request function lies within
// one page, however large the caller's read.
TEST_F(CloneTest, RequestsArriveAsSinglePageBios)
{
        ASSERT_EQ(clone(), 1);
        {
                // The inner scope ends the opener, and with it the descriptor, before the recorded
                // bios are examined.
                opener reader("kor-agent", zel_path(1));
                ASSERT_GE(reader.fd(), 0);
                std::vector<char> buf(65536);
                zel::task_thread t("kor-agent", [&] {
                        // record_request ends bios without filling any data, so only the length of
                        // the read is checked, not the contents of buf.
                        EXPECT_EQ(sys_pread(reader.fd(), buf.data(), buf.size(), 8192),
                                  (ssize_t)buf.size());
                });
                t.join();
        }
        std::lock_guard<std::mutex> g(seen_lock);
        ASSERT_FALSE(seen.empty());
        // The read starts at byte 8192, and 8192 / 512 = sector 16.
        sector_t next = 16;
        unsigned int total = 0;
        // Checks that the bios follow each other without gap or overlap. A full page at sector 16
        // must be followed by one at 16 + (4096 >> 9) = 24; 65536 bytes need at least 16 such
        // bios.
        for (const seen_bio &b : seen) {
                EXPECT_LE(b.size, 4096u);
                EXPECT_EQ(b.segments, 1u);
                EXPECT_EQ(b.sector, next);
                next = b.sector + (b.size >> 9);
                total += b.size;
        }
        EXPECT_EQ(total, 65536u);
}

TEST_F(CloneTest, IdsAreReusedLowestFirstAndMajorLivesWithTheLastReplica)
{
        // Only reports the id the next creation would get and reserves nothing: clone() right
        // after it still receives 1.
        ASSERT_EQ(next_replica(), 1);
        ASSERT_EQ(clone(), 1);
        ASSERT_EQ(clone(), 2);
        ASSERT_EQ(clone(), 3);
        EXPECT_EQ(next_replica(), 4);

        // Leaves id 2 alive with gaps on both sides. The lowest gap, 1, is filled first, and the
        // next creation skips 2 and takes 3.
        blkdev_unclone(1);
        blkdev_unclone(3);
        EXPECT_EQ(next_replica(), 1);
        EXPECT_EQ(clone(), 1);
        EXPECT_STREQ(get_blkdev_replica(1)->disk->disk_name, "zel1");
        EXPECT_EQ(clone(), 3);

        blkdev_unclone(1);
        blkdev_unclone(2);
        // Replica 3 is still alive, so the major must stay registered although the first replica
        // created is gone.
        EXPECT_TRUE(major_taken());
        blkdev_unclone(3);
        EXPECT_FALSE(major_taken());

        // The next creation registers the major again.
        EXPECT_EQ(clone(), 1);
        EXPECT_TRUE(major_taken());
}

TEST_F(CloneTest, AllIdsTakenFailsCreationAndLeavesTheTable)
{
        // Id 0 is never handed out, so the usable ids are 1 to ZEL_MAX_REPLICAS - 1, which is also
        // the count expected below.
        for (int id = 1; id < ZEL_MAX_REPLICAS; id++)
                ASSERT_EQ(clone(), id);
        EXPECT_LT(next_replica(), 0);
        EXPECT_LT(clone(), 0);
        EXPECT_TRUE(zel::dmesg_contains("zel: ERROR: could not create new replica for device"));
        // The refused creation must not have been counted.
        EXPECT_EQ(atomic_read(&clone_count), ZEL_MAX_REPLICAS - 1);
        EXPECT_EQ(get_blkdev_replica(ZEL_MAX_REPLICAS), nullptr);

        // Freeing one makes room for exactly that id again.
        blkdev_unclone(200);
        EXPECT_EQ(next_replica(), 200);
        EXPECT_EQ(clone(), 200);
        EXPECT_TRUE(major_taken());
}

// A failed creation keeps nothing: no replica, no major, no memory.
TEST_F(CloneTest, FailedCreationReleasesEverything)
{
        // One injected failure with the log text and return value it must lead to.
        struct failure {
                const char *point;
                unsigned long nth; // which call of the point fails
                // A text ending in a space is a prefix: the loop appends where_, the origin's
                // numbers, before searching the log.
                const char *log;
                int result;
        };
        // The same fault point can mean different steps: the first bdget failure gives -1 and its
        // own message, the second gives -ENOMEM and the general creation message.
        const failure cases[] = {
            {"blkdev", 1, "could not init clone devices driver.", -1},
            {"bdget", 1, "could not get block device for ", -1},
            {"bdget", 2, "could not create new replica for device ", -ENOMEM},
            {"disk", 1, "could not create new replica for device ", -ENOMEM},
            {"queue", 1, "could not create new replica for device ", -ENOMEM},
        };
        // All cases run on the same machine, so anything left by one failure would also disturb
        // the next case.
        for (const failure &c : cases) {
                SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(c.nth));
                fault_reset();
                ASSERT_EQ(fault_arm(c.point, NULL, c.nth, FAULT_ONCE), 0);
                EXPECT_EQ(clone(), c.result);
                // Disarms the fault before the checks. major_taken() registers a block major
                // itself, so a fault still armed there could hit the probe instead of the
                // creation.
                fault_reset();
                std::string msg = c.log;
                if (msg.back() == ' ')
                        msg += where_;
                EXPECT_TRUE(zel::dmesg_contains(msg.c_str())) << msg;
                EXPECT_EQ(get_blkdev_replica(1), nullptr);
                EXPECT_EQ(atomic_read(&clone_count), 0);
                EXPECT_FALSE(major_taken());
        }
        // A later creation succeeds with the first id.
        EXPECT_EQ(clone(), 1);
}

// Every allocation of a creation may fail; each outcome is whole.
TEST_F(CloneTest, CreationSurvivesEveryAllocationFailure)
{
        // The body is run repeatedly with different allocations failing, so it must leave the
        // state it found. Either outcome of clone() is accepted, but after it no replica, count or
        // major may remain.
        int runs = fault_sweep("alloc", [&] {
                int id = clone();
                // A run whose creation succeeds has to undo it, or the next run would get id 2 and
                // the checks below would fail.
                if (id > 0) {
                        EXPECT_EQ(id, 1);
                        blkdev_unclone(id);
                }
                EXPECT_EQ(get_blkdev_replica(1), nullptr);
                EXPECT_EQ(atomic_read(&clone_count), 0);
                EXPECT_FALSE(major_taken());
        });
        // A single run would mean that the creation was never repeated with another allocation
        // failing.
        EXPECT_GT(runs, 1);
}

TEST_F(CloneTest, OriginWithoutDiskIsRefused)
{
        blkdev_put(origin_, FMODE_READ);
        // Keeps TearDown from putting the same block device a second time.
        origin_ = nullptr;
        EXPECT_EQ(clone(), -1);
        // where_ ends in a full stop that this message does not have after the numbers, so the
        // last character is cut: "(1,1)." becomes "(1,1)".
        const std::string msg = "zel: ERROR: disk was NULL, device " +
                                where_.substr(0, where_.size() - 1) + " not mounted.";
        EXPECT_TRUE(zel::dmesg_contains(msg.c_str())) << msg;
        EXPECT_FALSE(major_taken());
        EXPECT_EQ(atomic_read(&clone_count), 0);
}

// ---- Opens, closes and shutdown ----------------------------------------------

TEST_F(CloneTest, ReplicaOpenedOnlyByAgentTasksShutsDownAtOnce)
{
        ASSERT_EQ(clone(), 1);
        struct blkdev_replica *r = get_blkdev_replica(1);
        opener a("kor-agent", zel_path(1));
        // Both task names are counted as agents, in users_kor and not in users. Only users stands
        // in the way of a shutdown.
        opener b("kor_io", zel_path(1));
        ASSERT_GE(a.fd(), 0);
        ASSERT_GE(b.fd(), 0);
        EXPECT_EQ(atomic_read(&r->users_kor), 2);
        EXPECT_EQ(atomic_read(&r->users), 0);

        EXPECT_EQ(blkdev_shutdown(1), 0);
        // Shutdown removes the disk and its node but leaves the replica structure, so r may still
        // be read until blkdev_unclone().
        EXPECT_EQ(r->disk, nullptr);
        EXPECT_EQ(device_node_lookup("/dev/zel1", NULL, NULL, NULL, NULL), -ENOENT);
        // The slot stays taken until the replica is destroyed.
        EXPECT_EQ(get_blkdev_replica(1), r);
        EXPECT_EQ(next_replica(), 2);
        // Repeating the shutdown on a replica whose disk is already gone succeeds too, and sd
        // counts both requests.
        EXPECT_EQ(blkdev_shutdown(1), 0);
        EXPECT_EQ(atomic_read(&r->sd), 2);

        // The agents close the removed disk; the replica goes afterwards.
        a.close();
        b.close();
        // Closes that arrive after the disk was removed must still lower the count and drop the
        // opener records.
        EXPECT_EQ(atomic_read(&r->users_kor), 0);
        EXPECT_EQ(device_users_head, nullptr);
        EXPECT_EQ(blkdev_unclone(1), 0);
        EXPECT_FALSE(major_taken());
}

TEST_F(CloneTest, ReplicaOpenedByOtherTaskRefusesShutdownAndListsOpenersOldestFirst)
{
        ASSERT_EQ(clone(), 1);
        struct blkdev_replica *r = get_blkdev_replica(1);
        // Held by pointer so that this opener alone can be ended in the middle of the test.
        auto first = std::make_unique<opener>("dd", zel_path(1));
        opener agent("kor-agent", zel_path(1));
        opener last("cat", zel_path(1));
        ASSERT_GE(first->fd(), 0);
        ASSERT_GE(agent.fd(), 0);
        ASSERT_GE(last.fd(), 0);

        EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
        // The second refusal checks the plain number, and raises the request count to the 2
        // expected in the log line below.
        EXPECT_EQ(blkdev_shutdown(1), -16);
        EXPECT_NE(r->disk, nullptr);
        EXPECT_EQ(device_node_lookup("/dev/zel1", NULL, NULL, NULL, NULL), 0);
        EXPECT_TRUE(zel::dmesg_contains(
            "zel: INFO: Shutdown request 2 on zel1 with 2 users and 1 kor users."));

        // The last refusal printed the three openers, oldest first.
        std::vector<std::string> users = log_lines("DEVICE USER:");
        // Two refusals with three openers each give 6 lines; indexes 3 to 5 belong to the second
        // one.
        ASSERT_EQ(users.size(), 6u);
        // The list names the origin's minor, not the replica's, because opener records are kept by
        // origin device.
        const std::string minor = std::to_string(MINOR(origin_dev_));
        EXPECT_NE(users[3].find("zel: INFO: DEVICE USER: " + minor + "," +
                                std::to_string(first->pid()) + ",dd : 1"),
                  std::string::npos)
            << users[3];
        EXPECT_NE(users[4].find("," + std::to_string(agent.pid()) + ",kor-agent : 1"),
                  std::string::npos)
            << users[4];
        EXPECT_NE(users[5].find("," + std::to_string(last.pid()) + ",cat : 1"), std::string::npos)
            << users[5];

        // Once the non-agent openers are gone the shutdown goes through.
        first.reset();
        // One ordinary opener, cat, remains, and a single one is enough to refuse.
        EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
        last.close();
        // The agent still has the replica open here, which does not hold up the shutdown.
        EXPECT_EQ(blkdev_shutdown(1), 0);
        EXPECT_EQ(r->disk, nullptr);
}

TEST_F(CloneTest, OpenerRecordsCountPerThread)
{
        ASSERT_EQ(clone(), 1);
        struct blkdev_replica *r = get_blkdev_replica(1);
        // The checks run inside the opening task because records belong to a thread: current->pid
        // must be the opener's.
        zel::task_thread t("fsck", [&] {
                int fd1 = sys_open("/dev/zel1", O_RDONLY);
                int fd2 = sys_open("/dev/zel1", O_RDONLY);
                ASSERT_GE(fd1, 0);
                ASSERT_GE(fd2, 0);
                ASSERT_NE(device_users_head, nullptr);
                // Two opens by one thread share a single record with count 2, while r->users
                // counts each open separately.
                EXPECT_EQ(device_users_head->next, nullptr);
                EXPECT_EQ(device_users_head->count, 2u);
                EXPECT_EQ(device_users_head->pid, current->pid);
                EXPECT_STREQ(device_users_head->comm, "fsck");
                EXPECT_EQ(device_users_head->dev, origin_dev_);
                EXPECT_EQ(atomic_read(&r->users), 2);

                // A close by a thread that never opened leaves the records.
                zel::task_thread other("other", [&] { dec_device_users(origin_dev_); });
                other.join();
                ASSERT_NE(device_users_head, nullptr);
                EXPECT_EQ(device_users_head->count, 2u);

                EXPECT_EQ(sys_close(fd1), 0);
                ASSERT_NE(device_users_head, nullptr);
                EXPECT_EQ(device_users_head->count, 1u);
                EXPECT_EQ(sys_close(fd2), 0);
                // The record is removed when its count falls to zero: 2, then 1 after the first
                // close, then gone.
                EXPECT_EQ(device_users_head, nullptr);
                EXPECT_EQ(atomic_read(&r->users), 0);
        });
        t.join();
}

TEST_F(CloneTest, OpenOfUnknownReplicaFailsWithNoDevice)
{
        ASSERT_EQ(clone(), 1);
        // Minor 0 is never a replica id, and 7 is in range but unused, as only replica 1 exists.
        for (unsigned int minor : {0u, 7u}) {
                SCOPED_TRACE(minor);
                // Gets the block device by number without opening it, so the open function can be
                // called directly for a minor that has no replica. The reference is dropped again
                // with bdput().
                struct block_device *bdev = bdget(MKDEV(ZEL_CLONE_MAJOR, minor));
                ASSERT_NE(bdev, nullptr);
                EXPECT_EQ(clone_open_blkdev(bdev, FMODE_READ), -ENODEV);
                bdput(bdev);
        }
        // One line for each of the two minors tried.
        EXPECT_EQ(log_lines("zel: INFO: Open without clone!").size(), 2u);
        EXPECT_EQ(device_users_head, nullptr);
}

// An open that found the replica just before a shutdown removed its disk is
// refused, so the shut-down device gains no user.
TEST_F(CloneTest, OpenLosingTheRaceAgainstShutdownIsRefused)
{
        ASSERT_EQ(clone(), 1);
        struct blkdev_replica *r = get_blkdev_replica(1);
        // The extra reference keeps the gendisk alive across the shutdown, as an open already
        // under way would. It is returned at the end of the test.
        struct gendisk *disk = get_disk(r->disk);
        // Built by hand to freeze the moment of the race: the open has already found the disk, and
        // the shutdown runs to its end before the open function is entered.
        struct block_device late = {};
        late.bd_dev = MKDEV(ZEL_CLONE_MAJOR, 1);
        late.bd_disk = disk;

        ASSERT_EQ(blkdev_shutdown(1), 0);
        // An ordinary task name is used, since such an open would have raised users, which is
        // checked afterwards.
        zel::task_thread t("mount",
                           [&] { EXPECT_EQ(clone_open_blkdev(&late, FMODE_READ), -ENODEV); });
        t.join();
        EXPECT_EQ(atomic_read(&r->users), 0);
        EXPECT_EQ(device_users_head, nullptr);
        put_disk(disk);
}

TEST_F(CloneTest, IoctlSucceedsAndDoesNothing)
{
        ASSERT_EQ(clone(), 1);
        zel::task_thread t("blkid", [&] {
                int fd = sys_open("/dev/zel1", O_RDONLY);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(sys_ioctl(fd, 0x1234, 0), 0);
                EXPECT_EQ(sys_close(fd), 0);
        });
        t.join();
        // Called directly with a null device, so the handler must answer without touching its
        // arguments.
        EXPECT_EQ(clone_ioctl(NULL, 0, 0xdead, 0), 0);
}

// An open snapshot device holds the module.
TEST_F(CloneTest, OpenReplicaHoldsTheModule)
{
        ASSERT_EQ(clone(), 1);
        {
                // The open lasts only for this scope; its end drops the hold on the module, so the
                // later rmmod can succeed.
                opener o("mount", zel_path(1));
                ASSERT_GE(o.fd(), 0);
                EXPECT_EQ(rmmod("zeldriver"), -EBUSY);
        }
        blkdev_unclone(1);
        EXPECT_EQ(rmmod("zeldriver"), 0);
        // TearDown destroys replicas and unloads the module itself, so it has to be loaded again
        // before the test ends.
        EXPECT_EQ(insmod("zeldriver"), 0);
}

} // namespace
