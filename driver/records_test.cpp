// Change records as an agent collects them through the control device: the
// record of a write, both entry layouts, the waits and their release, bad
// requests and bad agent buffers, and the discards at last close and unload.
#include "driver/records.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "driver/cow.h"
#include "driver/test_util.h"
#include "driver/session.h"
#include "kernel/core_test_util.h"
#include "kernel/machine.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/syscalls.h"

namespace
{

const char *const kCopyRequestIn = "zel: ERROR: Could not copy request from user space.";
const char *const kNoCru = "zel: ERROR: Could not allocate cru.";
const char *const kCrrOut =
    "zel: ERROR: Failed to copy crr to user space, change tracking is now being disabled.";
const char *const kCruOut =
    "zel: ERROR: failed to copy cru to user space, change tracking is now being disabled.";

using zel_test::fake_disk;

// What one delivery handed back to the agent.
template <class Entry> struct delivery {
        int result = 0;
        int err = 0;
        struct change_recrod_request crr = {};
        std::vector<Entry> cru;
};

// The module loaded and one control handle open, all from an agent task.
class RecordsTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                zel_task_attach("kor-agent", NULL);
                ASSERT_EQ(insmod("zeldriver"), 0);
                fd_ = sys_open("/dev/zeldriver", O_RDWR);
                ASSERT_GE(fd_, 0);
                log_clear();
        }

        void TearDown() override
        {
                for (struct cow_session *cs : sessions_) {
                        list_del(&cs->list);
                        kfree(cs);
                }
                sessions_.clear();
                if (fd_ >= 0) {
                        EXPECT_EQ(sys_close(fd_), 0);
                }
                // Unload frees the tracking records and discards the queue.
                EXPECT_EQ(rmmod("zeldriver"), 0);
                zel_task_detach();
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }

        // A tracking record for the origin at `start` (+`nr`) of disk `d`,
        // named `dev`, started as a session start leaves it.
        struct ct_session *tracked(fake_disk &d, dev_t dev, sector_t start, sector_t nr)
        {
                struct ct_session *cts = alloc_cts_session();

                EXPECT_NE(cts, nullptr);
                cts->dev = dev;
                cts->major = d.disk.major;
                cts->first_minor = d.disk.first_minor;
                cts->start_sect = start;
                cts->nr_sects = nr;
                down(&workLock);
                down(&session_list_lock);
                start_cts(cts);
                up(&session_list_lock);
                up(&workLock);
                return cts;
        }

        // A registered snapshot session that uses `cts`, as far as the last
        // close looks at it.
        void registered_session(struct ct_session *cts)
        {
                auto *cs = (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);

                ASSERT_NE(cs, nullptr);
                cs->cts = cts;
                down(&session_list_lock);
                list_add_tail(&cs->list, &session_list_head);
                up(&session_list_lock);
                sessions_.push_back(cs);
        }

        // A write of `bytes` at `sector` of `d` reaching the recording step of
        // the origin path (virt 0) or the snapshot path (virt 1).
        static void write(struct ct_session *cts, fake_disk &d, sector_t sector, unsigned bytes,
                          int virt = 0)
        {
                struct bio bio = {};

                bio.bi_bdev = &d.bdev;
                bio.bi_sector = sector;
                bio.bi_size = bytes;
                bio.bi_rw = WRITE;
                record_change(cts, &bio, virt);
        }

        // One collection through the control device. The agent's array holds
        // `room` entries prefilled with 0xa5 bytes, so untouched bytes show.
        template <class Entry> delivery<Entry> collect(int size, int room)
        {
                delivery<Entry> d;

                d.cru.resize(room > 0 ? room : 0);
                if (!d.cru.empty())
                        memset((void *)d.cru.data(), 0xa5, d.cru.size() * sizeof(Entry));
                d.crr.size = size;
                d.crr.tracking = -7;
                d.crr.inqueue = -7;
                d.crr.cru = (struct change_record_usr *)(room > 0 ? d.cru.data() : NULL);
                unsigned long cmd = sizeof(Entry) == sizeof(struct change_record_usr)
                                        ? IOCTL_GET_CHANGED_RECORDS
                                        : IOCTL_GET_CHANGED_RECORDS_V2;
                errno = 0;
                d.result = sys_ioctl(fd_, cmd, (unsigned long)&d.crr);
                d.err = errno;
                return d;
        }
        delivery<struct change_record_usr> collect_v1(int size)
        {
                return collect<struct change_record_usr>(size, size);
        }

        int unblock()
        {
                return sys_ioctl(fd_, IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
        }

        // Records on the queue, counted under its lock; record_list_lenght must
        // agree with the count.
        static int queued()
        {
                unsigned long flags;
                struct list_head *pos;
                int n = 0;

                spin_lock_irqsave(&record_list_lock, flags);
                list_for_each(pos, &record_list)
                {
                        n++;
                }
                spin_unlock_irqrestore(&record_list_lock, flags);
                EXPECT_EQ(atomic_read(&record_list_lenght), n);
                return n;
        }

        // Lines of the log that read exactly `text` at `level`.
        static int log_count(const char *text, int level)
        {
                struct log_line line;
                int n = 0;

                for (u64 seq = 0; seq < log_next_seq(); seq++)
                        if (log_read_line(seq, &line) == 0 && line.level == level &&
                            strcmp(line.text, text) == 0)
                                n++;
                return n;
        }

        // True when nothing was logged since the last log_clear().
        static bool log_empty()
        {
                struct log_line line;

                for (u64 seq = 0; seq < log_next_seq(); seq++)
                        if (log_read_line(seq, &line) == 0)
                                return false;
                return true;
        }

        // True once `t` sleeps interruptibly (waiting for records).
        static bool waits(zel::task_thread &t)
        {
                return zel_test::eventually(
                    [&] { return zel_test::task_in_state(t.task(), TASK_INTERRUPTIBLE); });
        }

        int fd_ = -1;
        std::vector<struct cow_session *> sessions_;
};

// ---------------------------------------------------------------------------
// The record of a write, in both layouts.

struct example {
        const char *what;
        int virt;
        int disk_major, disk_first_minor; // the request's disk
        dev_t dev;                        // the tracking record's device
        sector_t start_sect;              // the origin's first sector on the disk
        sector_t sector;                  // the request's sector
        unsigned bytes;
        u64 major, minor, start_sector, num_sectors; // the record
};

const example kExamples[] = {
    {"partition at 63", 0, 8, 0, MKDEV(8, 1), 63, 71, 4096, 8, 1, 8, 8},
    {"1000 bytes", 0, 8, 0, MKDEV(8, 1), 63, 63, 1000, 8, 1, 0, 2},
    {"whole disk", 0, 8, 16, MKDEV(8, 16), 0, 5000, 65536, 8, 16, 5000, 128},
    {"snapshot device 3", 1, 121, 3, MKDEV(8, 1), 63, 100, 4096, 121, 3, 100, 8},
    {"minor above 65535", 0, 259, 0x12340, MKDEV(259, 0x12341), 2048, 2058, 512, 259, 0x12341, 10,
     1},
};
const size_t kNumExamples = sizeof(kExamples) / sizeof(kExamples[0]);

TEST_F(RecordsTest, ExamplesInBothLayouts)
{
        std::vector<fake_disk> disks;
        std::vector<struct ct_session *> cts;

        disks.reserve(kNumExamples);
        for (const example &e : kExamples) {
                disks.emplace_back(e.disk_major, e.disk_first_minor);
                // The snapshot path records writes of a session whose origin
                // differs from the snapshot device.
                cts.push_back(tracked(disks.back(), e.dev, e.start_sect, 1 << 20));
        }

        for (size_t i = 0; i < kNumExamples; i++)
                write(cts[i], disks[i], kExamples[i].sector, kExamples[i].bytes, kExamples[i].virt);
        ASSERT_EQ(queued(), (int)kNumExamples);
        // One entry more than there are records, released by an unblock: it
        // comes back zeroed.
        EXPECT_EQ(unblock(), 0);
        auto v1 = collect<struct change_record_usr>(kNumExamples + 1, kNumExamples + 1);
        ASSERT_EQ(v1.result, (int)kNumExamples);
        EXPECT_EQ(v1.crr.tracking, 1);
        EXPECT_EQ(v1.crr.inqueue, 0);
        for (size_t i = 0; i < kNumExamples; i++) {
                const example &e = kExamples[i];
                const struct change_record_usr &r = v1.cru[i];
                EXPECT_EQ(r.major, (u16)e.major) << e.what;
                EXPECT_EQ(r.minor, (u16)e.minor) << e.what;
                EXPECT_EQ(r.start_sector, e.start_sector) << e.what;
                EXPECT_EQ(r.num_sectors, e.num_sectors) << e.what;
                const unsigned char *gap = (const unsigned char *)&r + 4;
                for (int b = 0; b < 4; b++)
                        EXPECT_EQ(gap[b], 0) << e.what << " gap byte " << b;
        }
        EXPECT_EQ(v1.cru[kNumExamples - 1].minor, 0x2341) << "low 16 bits of the minor";
        const unsigned char *tail = (const unsigned char *)&v1.cru[kNumExamples];
        for (size_t b = 0; b < sizeof(struct change_record_usr); b++)
                EXPECT_EQ(tail[b], 0) << "entry past the records, byte " << b;

        for (size_t i = 0; i < kNumExamples; i++)
                write(cts[i], disks[i], kExamples[i].sector, kExamples[i].bytes, kExamples[i].virt);
        EXPECT_EQ(unblock(), 0);
        auto v2 = collect<struct change_record_usr_v2>(kNumExamples + 1, kNumExamples + 1);
        ASSERT_EQ(v2.result, (int)kNumExamples);
        EXPECT_EQ(v2.crr.tracking, 1);
        EXPECT_EQ(v2.crr.inqueue, 0);
        for (size_t i = 0; i < kNumExamples; i++) {
                const example &e = kExamples[i];
                EXPECT_EQ(v2.cru[i].major, e.major) << e.what;
                EXPECT_EQ(v2.cru[i].minor, e.minor) << e.what;
                EXPECT_EQ(v2.cru[i].start_sector, e.start_sector) << e.what;
                EXPECT_EQ(v2.cru[i].num_sectors, e.num_sectors) << e.what;
        }
        struct change_record_usr_v2 zero = {};
        EXPECT_EQ(memcmp(&v2.cru[kNumExamples], &zero, sizeof(zero)), 0);
        EXPECT_EQ(queued(), 0);
}

// A whole-disk write that overlaps a tracked partition is recorded only for
// the part inside it, in the partition's own sectors.
TEST_F(RecordsTest, WholeDiskWriteIsClippedToThePartition)
{
        fake_disk sdb(8, 16);
        struct ct_session *cts = tracked(sdb, MKDEV(8, 17), 63, 100);

        write(cts, sdb, 60, 8 * 512);  // sectors 60..67: 63..67 are the partition's
        write(cts, sdb, 160, 8 * 512); // sectors 160..167: 160..162 are
        auto v2 = collect<struct change_record_usr_v2>(2, 2);
        ASSERT_EQ(v2.result, 2);
        EXPECT_EQ(v2.cru[0].start_sector, 0u);
        EXPECT_EQ(v2.cru[0].num_sectors, 5u);
        EXPECT_EQ(v2.cru[1].start_sector, 97u);
        EXPECT_EQ(v2.cru[1].num_sectors, 3u);
}

TEST_F(RecordsTest, BrokenOrMissingTrackingRecordQueuesNothing)
{
        fake_disk sda(8, 0);
        struct ct_session *cts = tracked(sda, MKDEV(8, 1), 63, 1000);

        write(NULL, sda, 70, 4096);
        atomic_set(&cts->missed_write, 1);
        write(cts, sda, 70, 4096);
        EXPECT_EQ(queued(), 0);
}

// No memory for a record: the write goes unrecorded and tracking is broken
// (and logged) until a session start re-arms it.
TEST_F(RecordsTest, NoMemoryForARecordBreaksTracking)
{
        fake_disk sda(8, 0);
        struct ct_session *cts = tracked(sda, MKDEV(8, 1), 63, 1000);

        ASSERT_EQ(fault_arm("kmem_cache", "kor_record_cache", 1, FAULT_REPEAT), 0);
        write(cts, sda, 70, 4096);
        EXPECT_EQ(fault_hits("kmem_cache", "kor_record_cache"), 2u) << "one immediate retry";
        fault_reset();
        EXPECT_EQ(log_count("zel: INFO: CTS has been disabled 8.0[63+1000]", 6), 1);
        EXPECT_EQ(atomic_read(&cts->missed_write), 1);
        write(cts, sda, 80, 4096);
        EXPECT_EQ(queued(), 0);
        EXPECT_EQ(collect_v1(0).crr.tracking, 0);

        cts_clear_error(cts);
        write(cts, sda, 90, 4096);
        auto after = collect_v1(1);
        EXPECT_EQ(after.result, 1);
        EXPECT_EQ(after.crr.tracking, 1);
}

// ---------------------------------------------------------------------------
// Taking records without waiting.

TEST_F(RecordsTest, TakesTheOldestAtOnce)
{
        fake_disk sda(8, 0);
        struct ct_session *cts = tracked(sda, MKDEV(8, 0), 0, 100000);

        for (int i = 0; i < 10; i++)
                write(cts, sda, 8 * i, 4096);
        auto first = collect_v1(3);
        ASSERT_EQ(first.result, 3);
        EXPECT_EQ(first.crr.inqueue, 7);
        EXPECT_EQ(first.crr.tracking, 1);
        for (int i = 0; i < 3; i++)
                EXPECT_EQ(first.cru[i].start_sector, (u64)(8 * i));
        EXPECT_EQ(queued(), 7);

        auto rest = collect_v1(7);
        ASSERT_EQ(rest.result, 7);
        EXPECT_EQ(rest.crr.inqueue, 0);
        for (int i = 0; i < 7; i++)
                EXPECT_EQ(rest.cru[i].start_sector, (u64)(8 * (i + 3)));
        EXPECT_EQ(queued(), 0);
}

TEST_F(RecordsTest, SizesThatTakeNothing)
{
        fake_disk sda(8, 0);
        struct ct_session *cts = tracked(sda, MKDEV(8, 0), 0, 100000);
        struct {
                int size;
                int result, err;
                const char *log;
        } cases[] = {
            {0, 0, 0, NULL},
            {-1, -1, 1, kNoCru},
            {INT_MIN, -1, 1, kNoCru},
            {INT_MAX, -1, 1, kNoCru}, // more than the allocator gives
        };

        write(cts, sda, 0, 4096);
        write(cts, sda, 8, 4096);
        for (auto &c : cases) {
                log_clear();
                auto d = collect<struct change_record_usr>(c.size, 0);
                EXPECT_EQ(d.result, c.result) << c.size;
                EXPECT_EQ(d.err, c.err) << c.size;
                if (c.log) {
                        EXPECT_EQ(log_count(c.log, 3), 1) << c.size;
                } else {
                        EXPECT_TRUE(log_empty()) << c.size;
                }
                if (c.result == 0) {
                        EXPECT_EQ(d.crr.inqueue, 2);
                        EXPECT_EQ(d.crr.tracking, 1);
                } else {
                        EXPECT_EQ(d.crr.inqueue, -7) << "request not written back";
                }
                EXPECT_EQ(queued(), 2) << c.size;
        }
}

// ---------------------------------------------------------------------------
// Bad agent addresses. A bad request is refused before anything is taken;
// once records were taken and cannot reach the agent they are lost, and their
// tracking records (only theirs) report it from then on.

struct bad_case {
        const char *what;
        bool bad_request; // the request itself cannot be read
        bool ro_request;  // the request can be read but not written back
        bool bad_array;   // cru cannot be written
        const char *log;
        bool lost;
};

class BadBufferTest : public RecordsTest, public ::testing::WithParamInterface<bad_case>
{
      protected:
        void SetUp() override
        {
                RecordsTest::SetUp();
                page_ = sysconf(_SC_PAGESIZE);
                map_ = (char *)mmap(NULL, 2 * page_, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                ASSERT_NE(map_, MAP_FAILED);
        }
        void TearDown() override
        {
                munmap(map_, 2 * page_);
                RecordsTest::TearDown();
        }

        // The request lives in the first page, a read-only array in the second.
        long page_ = 0;
        char *map_ = nullptr;
};

TEST_P(BadBufferTest, RefusedOrLostButNeverSilent)
{
        const bad_case &c = GetParam();
        fake_disk sda(8, 0);
        struct ct_session *a = tracked(sda, MKDEV(8, 1), 63, 1000);
        struct ct_session *b = tracked(sda, MKDEV(8, 2), 2000, 1000);
        std::vector<struct change_record_usr> cru(2);

        write(a, sda, 63, 4096);
        write(a, sda, 71, 4096);
        write(b, sda, 2000, 4096);

        auto *crr = (struct change_recrod_request *)map_;
        memset(crr, 0, sizeof(*crr));
        crr->size = 2;
        crr->cru = c.bad_array ? (struct change_record_usr *)(map_ + page_) : cru.data();
        ASSERT_EQ(mprotect(map_ + page_, page_, PROT_READ), 0);
        if (c.ro_request) {
                ASSERT_EQ(mprotect(map_, page_, PROT_READ), 0);
        }
        unsigned long arg = c.bad_request ? 0 : (unsigned long)crr;
        errno = 0;
        EXPECT_EQ(sys_ioctl(fd_, IOCTL_GET_CHANGED_RECORDS, arg), -1);
        EXPECT_EQ(errno, 1);
        EXPECT_EQ(log_count(c.log, 3), 1);

        if (!c.lost) {
                EXPECT_EQ(queued(), 3);
                EXPECT_EQ(collect_v1(3).crr.tracking, 1);
                return;
        }
        // The two records of `a` are gone; `b`'s is still queued and `b`
        // still records.
        EXPECT_EQ(queued(), 1);
        EXPECT_EQ(atomic_read(&a->missed_write), 1);
        EXPECT_EQ(atomic_read(&b->missed_write), 0);
        write(a, sda, 100, 4096);
        write(b, sda, 2008, 4096);
        auto next = collect_v1(2);
        EXPECT_EQ(next.result, 2);
        EXPECT_EQ(next.crr.tracking, 0);
        EXPECT_EQ(next.cru[0].minor, 2);
        EXPECT_EQ(next.cru[1].minor, 2);
        EXPECT_EQ(next.cru[1].start_sector, 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Records, BadBufferTest,
    ::testing::Values(bad_case{"null request", true, false, false, kCopyRequestIn, false},
                      bad_case{"read-only request", false, true, false, kCrrOut, true},
                      bad_case{"read-only array", false, false, true, kCruOut, true}),
    [](const ::testing::TestParamInfo<bad_case> &info) {
            std::string name = info.param.what;
            for (char &ch : name)
                    if (!isalnum((unsigned char)ch))
                            ch = '_';
            return name;
    });

TEST_F(RecordsTest, NullArrayLosesTheTakenRecords)
{
        fake_disk sda(8, 0);
        struct ct_session *cts = tracked(sda, MKDEV(8, 1), 63, 1000);
        struct change_recrod_request_v2 crr = {};

        write(cts, sda, 63, 4096);
        crr.size = 1;
        crr.cru = NULL;
        errno = 0;
        EXPECT_EQ(sys_ioctl(fd_, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)&crr), -1);
        EXPECT_EQ(errno, 1);
        EXPECT_EQ(log_count(kCruOut, 3), 1);
        EXPECT_EQ(queued(), 0);
        EXPECT_EQ(crr.tracking, 1) << "the request went back before the array failed";
        EXPECT_EQ(collect<struct change_record_usr_v2>(0, 0).crr.tracking, 0);
}

// ---------------------------------------------------------------------------
// Waiting for records.

class WaitTest : public RecordsTest
{
      protected:
        void SetUp() override
        {
                RecordsTest::SetUp();
                cts_ = tracked(sda_, MKDEV(8, 0), 0, 100000);
        }

        void queue(int n)
        {
                for (int i = 0; i < n; i++)
                        write(cts_, sda_, 8 * next_++, 4096);
        }

        fake_disk sda_{8, 0};
        struct ct_session *cts_ = nullptr;
        int next_ = 0;
};

TEST_F(WaitTest, WaitEndsWhenEnoughAreQueued)
{
        std::atomic<bool> done{false};
        delivery<struct change_record_usr> d;

        queue(3);
        zel::task_thread collector("kor-collector", [&] {
                d = collect_v1(10);
                done = true;
        });
        ASSERT_TRUE(waits(collector));
        queue(6);
        EXPECT_FALSE(done);
        queue(1);
        collector.join();
        EXPECT_EQ(d.result, 10);
        EXPECT_EQ(d.crr.inqueue, 0);
        EXPECT_EQ(d.cru[9].start_sector, 72u);
}

TEST_F(WaitTest, UnblockReleasesAWaitingCollector)
{
        std::atomic<bool> done{false};
        delivery<struct change_record_usr> d;

        queue(3);
        zel::task_thread collector("kor-collector", [&] {
                d = collect_v1(10);
                done = true;
        });
        ASSERT_TRUE(waits(collector));
        EXPECT_FALSE(done);
        EXPECT_EQ(unblock(), 0);
        collector.join();
        EXPECT_EQ(d.result, 3);
        EXPECT_EQ(d.crr.inqueue, 0);
        EXPECT_EQ(d.crr.tracking, 1);
        EXPECT_EQ(atomic_read(&record_list_unblock), 0);
}

TEST_F(WaitTest, UnblocksBeforeARequestCountAsOne)
{
        queue(3);
        EXPECT_EQ(unblock(), 0);
        EXPECT_EQ(unblock(), 0);
        auto first = collect_v1(10);
        EXPECT_EQ(first.result, 3);

        // Both releases were used up by that request: the next one waits.
        std::atomic<bool> done{false};
        delivery<struct change_record_usr> d;
        zel::task_thread collector("kor-collector", [&] {
                d = collect_v1(10);
                done = true;
        });
        ASSERT_TRUE(waits(collector));
        EXPECT_FALSE(done);
        EXPECT_EQ(unblock(), 0);
        collector.join();
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.crr.inqueue, 0);
}

TEST_F(WaitTest, SignalEndsTheWaitWithWhatIsQueued)
{
        delivery<struct change_record_usr_v2> d;

        queue(2);
        zel::task_thread collector("kor-collector",
                                   [&] { d = collect<struct change_record_usr_v2>(10, 10); });
        ASSERT_TRUE(waits(collector));
        EXPECT_EQ(send_sig(SIGUSR1, collector.task(), 0), 0);
        collector.join();
        EXPECT_EQ(d.result, 2);
        EXPECT_EQ(d.err, 0);
        EXPECT_EQ(d.crr.inqueue, 0);
}

// Every new record wakes every collector; each takes its records under the
// queue's lock, so none is delivered twice and none is lost.
TEST_F(WaitTest, CollectorsNeverShareARecord)
{
        const int kRecords = 60;
        delivery<struct change_record_usr> a, b;
        std::set<u64> seen;
        {
                zel::task_thread ca("kor-collect-a", [&] { a = collect_v1(kRecords / 2); });
                zel::task_thread cb("kor-collect-b", [&] { b = collect_v1(kRecords / 2); });
                ASSERT_TRUE(waits(ca));
                ASSERT_TRUE(waits(cb));
                zel::task_thread writer("writer", [&] { queue(kRecords); });
                writer.join();
                // A collector woken with the other may come away with less
                // than it asked for; whichever is left always finds its share.
                ca.join();
                cb.join();
        }
        ASSERT_GE(a.result, 0);
        ASSERT_GE(b.result, 0);
        for (int i = 0; i < a.result; i++)
                EXPECT_TRUE(seen.insert(a.cru[i].start_sector).second);
        for (int i = 0; i < b.result; i++)
                EXPECT_TRUE(seen.insert(b.cru[i].start_sector).second);
        EXPECT_EQ((int)seen.size() + queued(), kRecords);
}

// ---------------------------------------------------------------------------
// Discards.

TEST_F(RecordsTest, LastCloseWhileATrackedSessionRuns)
{
        fake_disk sda(8, 0);
        struct ct_session *running = tracked(sda, MKDEV(8, 1), 63, 1000);
        struct ct_session *queued_only = tracked(sda, MKDEV(8, 2), 2000, 1000);
        struct ct_session *idle = tracked(sda, MKDEV(8, 3), 4000, 1000);

        registered_session(running);
        write(running, sda, 63, 4096);
        write(queued_only, sda, 2000, 4096);

        EXPECT_EQ(sys_close(fd_), 0);
        fd_ = -1;
        EXPECT_EQ(queued(), 0);
        EXPECT_EQ(atomic_read(&running->missed_write), 1);
        EXPECT_EQ(atomic_read(&queued_only->missed_write), 1);
        EXPECT_EQ(atomic_read(&idle->missed_write), 0);
        EXPECT_EQ(atomic_read(&record_list_unblock), 1);
        EXPECT_TRUE(log_empty()) << "marked without a log line";

        fd_ = sys_open("/dev/zeldriver", O_RDWR);
        ASSERT_GE(fd_, 0);
        write(running, sda, 71, 4096); // broken: not recorded
        write(idle, sda, 4000, 512);
        auto d = collect_v1(5); // the flush's release is still pending
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.crr.tracking, 0);
        EXPECT_EQ(d.cru[0].minor, 3);
}

TEST_F(RecordsTest, TwoHandlesClosingOneKeepsTheQueue)
{
        fake_disk sda(8, 0);
        struct ct_session *cts = tracked(sda, MKDEV(8, 1), 63, 1000);
        int other = sys_open("/dev/zeldriver", O_RDWR);

        ASSERT_GE(other, 0);
        write(cts, sda, 63, 4096);
        EXPECT_EQ(sys_close(other), 0);
        EXPECT_EQ(queued(), 1);
        EXPECT_EQ(atomic_read(&cts->missed_write), 0);
}

TEST_F(RecordsTest, ErrorCtsStopsRecording)
{
        fake_disk sda(8, 0);
        struct ct_session *a = tracked(sda, MKDEV(8, 1), 63, 1000);
        struct ct_session *b = tracked(sda, MKDEV(8, 2), 2000, 1000);

        write(a, sda, 63, 4096);
        EXPECT_EQ(sys_ioctl(fd_, IOCTL_ERROR_CTS, 0), 0);
        EXPECT_EQ(log_count("zel: INFO: CTS has been disabled 8.0[63+1000]", 6), 1);
        EXPECT_EQ(log_count("zel: INFO: CTS has been disabled 8.0[2000+1000]", 6), 1);
        write(a, sda, 71, 4096);
        write(b, sda, 2000, 4096);
        EXPECT_EQ(queued(), 1);
        auto d = collect_v1(1);
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.crr.tracking, 0);
}

// Unload frees the tracking records before it discards the queue: a delivery
// in between still gets its records, reports tracking as lost and reads no
// freed record (the address sanitizer would say so).
TEST_F(RecordsTest, DeliveryBetweenUnloadsTwoSteps)
{
        fake_disk sda(8, 0);
        struct ct_session *cts = tracked(sda, MKDEV(8, 1), 63, 1000);

        write(cts, sda, 63, 4096);
        write(cts, sda, 71, 4096);
        write(cts, sda, 79, 4096);
        down(&workLock);
        stop_all_cts();
        up(&workLock);

        auto d = collect_v1(2);
        EXPECT_EQ(d.result, 2);
        EXPECT_EQ(d.crr.tracking, 0);
        EXPECT_EQ(d.crr.inqueue, 1);
        EXPECT_EQ(d.cru[1].start_sector, 8u);

        shutdown_flush_changed_recores();
        EXPECT_EQ(queued(), 0);
}

TEST_F(RecordsTest, UnloadReleasesAWaitingCollector)
{
        fake_disk sda(8, 0);
        struct ct_session *cts = tracked(sda, MKDEV(8, 1), 63, 1000);
        delivery<struct change_record_usr> d;

        write(cts, sda, 63, 4096);
        write(cts, sda, 71, 4096);
        zel::task_thread collector("kor-collector", [&] { d = collect_v1(10); });
        ASSERT_TRUE(waits(collector));
        EXPECT_EQ(sys_ioctl(fd_, IOCTL_UNLOAD, 0), 0);
        collector.join();
        // The collector may have come before or after the discard.
        EXPECT_GE(d.result, 0);
        EXPECT_LE(d.result, 2);
        if (d.result > 0) {
                EXPECT_EQ(d.crr.tracking, 0);
        }
        EXPECT_EQ(queued(), 0);
        EXPECT_EQ(log_count("zel: INFO: zel driver has been shutdown.", 6), 1);
}

} // namespace
