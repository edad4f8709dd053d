// Session creation, start, stop and teardown: the record a start builds, the
// backing-file name, change tracking attached and shared, the thread table,
// the timing arithmetic, and failures at every allocation.

#include "driver/test_fixture.h"

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/io_thread.h"
#include "driver/mrf.h"
#include "driver/request.h"
#include "driver/session.h"
#include "driver/session_start.h"
#include "driver/cow_write.h"
#include "driver/virt.h"

#include "kernel/fault.h"
#include "kernel/mm.h"
#include "kernel/time.h"

#include <atomic>

namespace
{

using namespace zel_test;

// ---- Pure pieces ----------------------------------------------------------------

struct time_diff_case {
        long s0, ns0, s1, ns1, s, ns;
};

TEST(CalcTimeDiffTest, BorrowsASecondForNegativeNanoseconds)
{
        const time_diff_case cases[] = {
            {5, 900000000, 7, 100000000, 1, 200000000},
            {5, 100000000, 7, 900000000, 2, 800000000},
            {3, 0, 3, 0, 0, 0},
            {0, 999999999, 1, 0, 0, 1},
        };
        for (const time_diff_case &c : cases) {
                struct timespec a = {c.s0, c.ns0}, b = {c.s1, c.ns1}, d = {};
                calcTimeDiff(&a, &b, &d);
                EXPECT_EQ(d.tv_sec, c.s) << c.s0 << "." << c.ns0;
                EXPECT_EQ(d.tv_nsec, c.ns) << c.s0 << "." << c.ns0;
        }
}

class SessionPartsTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
        }
        void TearDown() override
        {
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }
};

TEST_F(SessionPartsTest, ThreadTableMadeWholeAndFreedOnce)
{
        struct io_thread *slots[ZEL_IO_THREADS] = {};

        ASSERT_EQ(new_io_threads(slots), 1);
        for (struct io_thread *t : slots) {
                ASSERT_NE(t, nullptr);
                EXPECT_TRUE(list_empty(&t->io_list));
                EXPECT_EQ(atomic_read(&t->started), 0);
                EXPECT_EQ(atomic_read(&t->pending_io), 0);
                EXPECT_EQ(atomic_read(&t->pending_anon_io), 0);
                EXPECT_EQ(t->thread_pos, 0u);
        }
        free_io_threads(slots);
        for (struct io_thread *t : slots)
                EXPECT_EQ(t, nullptr);
        free_io_threads(slots);
        free_io_threads(NULL);
}

// The eleventh allocation fails: slot 10 is reported, the ten records made
// are freed (the leak check at shutdown would count a lost or a double one).
TEST_F(SessionPartsTest, ThreadTableFailingAtSlotTenFreesTheTen)
{
        struct io_thread *slots[ZEL_IO_THREADS] = {};

        ASSERT_EQ(fault_arm("kmalloc", NULL, 11, FAULT_ONCE), 0);
        EXPECT_EQ(new_io_threads(slots), 0);
        EXPECT_EQ(log_count("zel: ERROR: Failed to alloc 10th iothread", 3), 1);
        for (struct io_thread *t : slots)
                EXPECT_EQ(t, nullptr);
}

TEST_F(SessionPartsTest, CleanSpcFreesEveryEntryAndPage)
{
        struct simple_page_cache spc;

        spc.size = 0;
        INIT_LIST_HEAD(&spc.list);
        spin_lock_init(&spc.lock);
        for (int i = 0; i < 3; i++) {
                struct simple_cached_page *scp = (struct simple_cached_page *)kzalloc(
                    sizeof(struct simple_cached_page), GFP_KERNEL);
                ASSERT_NE(scp, nullptr);
                scp->sector = 8 * i;
                scp->page = alloc_page(GFP_KERNEL);
                ASSERT_NE(scp->page, nullptr);
                list_add(&scp->list, &spc.list);
                spc.size++;
        }
        clean_spc(&spc);
        EXPECT_TRUE(list_empty(&spc.list));
        EXPECT_EQ(spc.size, 3);
        clean_spc(NULL);
}

// ---- The record a start builds -------------------------------------------------

class SessionStartTest : public DriverFixture
{
      public:
        // The registered session `id` (valid until it is stopped).
        struct cow_session *session(int id)
        {
                down(&workLock);
                struct cow_session *cs = get_cow_session_by_id(id);
                up(&workLock);
                return cs;
        }

        std::string backing_file(int id)
        {
                struct get_string gs;

                memset(&gs, 0, sizeof(gs));
                gs.id = id;
                EXPECT_EQ(ctl(IOCTL_GET_BACKING_FILE, &gs), 0);
                return std::string(gs.string, strnlen(gs.string, sizeof(gs.string)));
        }

        make_request_fn *queue_fn()
        {
                struct request_queue *q = ramdisk_disk(rd_)->queue;
                unsigned long flags;
                make_request_fn *fn;

                spin_lock_irqsave(q->queue_lock, flags);
                fn = q->make_request_fn;
                spin_unlock_irqrestore(q->queue_lock, flags);
                return fn;
        }
};

TEST_F(SessionStartTest, PartitionOriginRecord)
{
        auto ssr = start_request(part_dev(2), "/b/f", USER_SPACE_FILE | 0x100);
        ssr->bfree = 12345;
        ASSERT_EQ(ctl(IOCTL_START_ZEL2, ssr.get()), 0);
        struct cow_session *cs = session(1);
        ASSERT_NE(cs, nullptr);

        EXPECT_EQ(cs->dev, part_dev(2));
        EXPECT_EQ(cs->major, 8);
        EXPECT_EQ(cs->first_minor, 0);
        EXPECT_EQ(cs->part.start_sect, kPart2Start);
        EXPECT_EQ(cs->part.nr_sects, kPart2Sectors);
        EXPECT_EQ(cs->hw_sector_size, 512u);
        EXPECT_EQ(cs->clone_id, 1);
        EXPECT_EQ(cs->mode, USER_SPACE_FILE | 0x100);
        EXPECT_EQ(cs->chunk_size, 65536u);
        EXPECT_EQ(cs->chunk_mask, 0xffffu);
        EXPECT_EQ(cs->chunk_shift, 16u);
        EXPECT_EQ(cs->sector_shift, 9u);
        EXPECT_EQ(cs->bfree, 12345u);
        EXPECT_EQ(cs->set_mrf, 1);
        EXPECT_EQ(cs->cts, nullptr);
        EXPECT_EQ(cs->cow_file, nullptr);
        EXPECT_EQ(cs->pos, 0u);
        EXPECT_EQ(cs->smrf, find_smrf(cs->bdev));
        EXPECT_EQ(atomic_read(&cs->smrf->count), 1);
        EXPECT_EQ(atomic_read(&cs->smrf->mapped), 1);
        EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
        EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_stop), 0);
        EXPECT_FALSE(completion_done(&cs->thread_info->io_thread_done));
        for (struct io_thread *t : cs->thread_info->io_threads)
                ASSERT_NE(t, nullptr);
        EXPECT_EQ(cs->spc->size, 0);
        EXPECT_TRUE(list_empty(&cs->spc->list));
        EXPECT_TRUE(RB_EMPTY_ROOT(&cs->page_tree));
        EXPECT_TRUE(read_nodes_empty(cs));
        EXPECT_EQ(cs->errorMsg[0], '\0');
        EXPECT_STREQ(cs->other_info->device_name, "sda2");
        EXPECT_STREQ(cs->other_info->device_path, "/dev/sda2");
        EXPECT_STREQ(cs->other_info->backing_device, "/dev/sdb1");
        EXPECT_STREQ(cs->other_info->backing_file, "/b/f.cow_zel1");
        EXPECT_EQ(cs->snap_info->snap_time, ssr->time);
        EXPECT_EQ(cs->snap_info->sec_froze, ssr->sec_froze);
        EXPECT_EQ(cs->snap_info->nsec_froze, ssr->nsec_froze);
}

TEST_F(SessionStartTest, WholeDiskOriginRecord)
{
        ASSERT_EQ(simfs_umount(fs_[1]), 0);
        ASSERT_EQ(simfs_umount(fs_[2]), 0);
        fs_[1] = fs_[2] = nullptr;
        ASSERT_EQ(simfs_mount(disk_dev(), &fs_[1]), 0);

        ASSERT_EQ(start(disk_dev(), "/b/w"), 1);
        struct cow_session *cs = session(1);
        EXPECT_EQ(cs->dev, disk_dev());
        EXPECT_EQ(cs->part.start_sect, 0u);
        EXPECT_EQ(cs->part.nr_sects, kDiskSectors);
        EXPECT_EQ(get_capacity(get_blkdev_replica(1)->disk), kDiskSectors);
        EXPECT_EQ(stop(1), 0);
        ASSERT_EQ(simfs_umount(fs_[1]), 0);
        fs_[1] = nullptr;
}

// The backing file is named after the replica id the snapshot device gets,
// and a name that does not fit is cut to the field.
TEST_F(SessionStartTest, BackingFileNamedAfterReplicaId)
{
        ASSERT_EQ(start(part_dev(1), "/b/x"), 1);
        ASSERT_EQ(start(part_dev(1), "/b/y"), 2);
        ASSERT_EQ(start(part_dev(2), "/b/f"), 3);
        EXPECT_EQ(backing_file(3), "/b/f.cow_zel3");
        ASSERT_EQ(stop(2), 0);
        EXPECT_EQ(start(part_dev(2), "/b/g"), 2);
        EXPECT_EQ(backing_file(2), "/b/g.cow_zel2");

        std::string longname(ZEL_PATH_LEN - 1, 'n');
        auto ssr = start_request(part_dev(1), "");
        memset(ssr->backing_file, 'n', sizeof(ssr->backing_file)); // not even terminated
        ASSERT_EQ(ctl(IOCTL_START_ZEL2, ssr.get()), 0);
        EXPECT_EQ(ssr->id, 4);
        EXPECT_EQ(backing_file(4), longname);

        auto near = start_request(part_dev(1), std::string(ZEL_PATH_LEN - 6, 'm').c_str());
        ASSERT_EQ(ctl(IOCTL_START_ZEL2, near.get()), 0);
        EXPECT_EQ(backing_file(5), std::string(ZEL_PATH_LEN - 6, 'm') + ".cow_");
}

// ---- Change tracking ---------------------------------------------------------------

const int kTracked = USER_SPACE_FILE | ZEL_MODE_CHANGE_TRACKING;

TEST_F(SessionStartTest, TwoSessionsOnOneOriginShareOneRecord)
{
        ASSERT_EQ(start(part_dev(1), "/b/a", kTracked), 1);
        struct ct_session *cts = session(1)->cts;
        ASSERT_NE(cts, nullptr);
        struct saved_mrf *smrf = session(1)->smrf;
        EXPECT_EQ(cts->smrf, smrf);
        EXPECT_EQ(atomic_read(&cts->started), 1);
        EXPECT_EQ(atomic_read(&cts->mapped), 1);
        EXPECT_EQ(cts->start_sect, kPart1Start);
        EXPECT_EQ(cts->nr_sects, kPart1Sectors);
        EXPECT_EQ(cts->dev, part_dev(1));
        // The session's reference and installation, and the record's.
        EXPECT_EQ(atomic_read(&smrf->count), 2);
        EXPECT_EQ(atomic_read(&smrf->mapped), 2);

        atomic_set(&cts->missed_write, 1);
        ASSERT_EQ(start(part_dev(1), "/b/b", kTracked), 2);
        EXPECT_EQ(session(2)->cts, cts);
        EXPECT_EQ(atomic_read(&cts->missed_write), 0);
        EXPECT_EQ(atomic_read(&cts->mapped), 1);
        EXPECT_EQ(atomic_read(&smrf->count), 3);
        EXPECT_EQ(atomic_read(&smrf->mapped), 3);
        EXPECT_EQ(log_count("zel: INFO: Mapping unchanged.", 6), 1);

        int records = 0;
        struct ct_session *pos;
        list_for_each_entry(pos, &ct_list_head, list) records++;
        EXPECT_EQ(records, 1);

        // After both sessions the record keeps the hook for tracking.
        ASSERT_EQ(stop(1), 0);
        ASSERT_EQ(stop(2), 0);
        EXPECT_EQ(queue_fn(), cow_request);
        EXPECT_EQ(atomic_read(&smrf->count), 1);
        EXPECT_EQ(atomic_read(&smrf->mapped), 1);

        // A later session on the same origin finds it again.
        ASSERT_EQ(start(part_dev(1), "/b/c", kTracked), 1);
        EXPECT_EQ(session(1)->cts, cts);
}

TEST_F(SessionStartTest, PartitionAndDiskOriginsGetTheirOwnRecords)
{
        ASSERT_EQ(start(part_dev(1), "/b/a", kTracked), 1);
        ASSERT_EQ(start(part_dev(2), "/b/b", kTracked), 2);
        EXPECT_NE(session(1)->cts, session(2)->cts);
        EXPECT_EQ(session(1)->smrf, session(2)->smrf);
        EXPECT_EQ(session(2)->cts->start_sect, kPart2Start);
        // A session without the mode bit gets none.
        ASSERT_EQ(start(part_dev(2), "/b/c"), 3);
        EXPECT_EQ(session(3)->cts, nullptr);
}

// A record made for a session whose start never registered it is known to
// nobody else: teardown frees it with its reference on the saved record.
TEST_F(SessionStartTest, RecordOfFailedStartIsFreedAtTeardown)
{
        simfs_fail_freeze(fs_[1], 1, -EIO);
        EXPECT_EQ(start(part_dev(1), "/b/a", kTracked), -1);
        EXPECT_TRUE(list_empty(&ct_list_head));
        // Shutdown's leak check finds neither the record nor the saved record.
        ASSERT_EQ(start(part_dev(2), "/b/b"), 1);
        EXPECT_EQ(atomic_read(&session(1)->smrf->count), 1);
}

// ---- Stop waits for users ---------------------------------------------------------

// A user reference (here a ThreadWaitTimeout that waits for a thread) holds
// the stop back until it is dropped.
TEST_F(SessionStartTest, StopWaitsForUsers)
{
        time_set_scale(1);
        ASSERT_EQ(start(part_dev(1), "/b/a"), 1);
        struct cow_session *cs = session(1);
        std::atomic<bool> wait_over{false};

        zel::task_thread waiter("kor-waiter", [&] {
                auto ssr = id_request(1);
                EXPECT_EQ(sys_ioctl(ctl_fd_, IOCTL_THREAD_WAIT_TIMEOUT, (unsigned long)ssr.get()),
                          -1);
                wait_over = true;
        });
        for (int i = 0; i < 100000 && get_users(cs) == 0; i++)
                yield();
        ASSERT_EQ(get_users(cs), 1u);
        time_set_scale(1000);
        EXPECT_EQ(stop(1), 0);
        waiter.join();
        // The stop's last log line comes after the waiter's timeout line.
        int timeout_line = -1, stopped_line = -1;
        struct log_line line;
        for (u64 seq = 0; seq < log_next_seq(); seq++) {
                if (log_read_line(seq, &line))
                        continue;
                if (strstr(line.text, "did not start after 30000 msecs"))
                        timeout_line = (int)seq;
                if (!strcmp(line.text, "zel: INFO: zel session zel1 stopped."))
                        stopped_line = (int)seq;
        }
        ASSERT_GE(timeout_line, 0);
        EXPECT_GT(stopped_line, timeout_line);
        EXPECT_TRUE(wait_over);
}

// A stop tells the threads that took a slot to finish and wakes them.
TEST_F(SessionStartTest, StopRaisesThreadStopAndWakesTakenSlots)
{
        ASSERT_EQ(start(part_dev(1), "/b/a"), 1);
        struct cow_session *cs = session(1);
        struct io_thread *slot = cs->thread_info->io_threads[0];
        std::atomic<bool> woken{false};
        std::atomic<bool> waiting{false};

        atomic_set(&slot->started, 1);
        atomic_inc(&cs->thread_info->io_threads_started);
        inc_users(cs);
        zel::task_thread thread("kor-io", [&] {
                DEFINE_WAIT(wait);
                long left = 1;
                prepare_to_wait(&slot->io_wait, &wait, TASK_UNINTERRUPTIBLE);
                waiting = true;
                if (!atomic_read(&cs->thread_info->io_threads_stop))
                        left = schedule_timeout(msecs_to_jiffies(600000));
                finish_wait(&slot->io_wait, &wait);
                woken = left > 0 && atomic_read(&cs->thread_info->io_threads_stop) == 1;
                dec_users(cs);
        });
        for (int i = 0; i < 100000 && !waiting; i++)
                yield();
        EXPECT_EQ(stop(1), 0);
        thread.join();
        EXPECT_TRUE(woken);
}

// ---- Every allocation of a start may fail ------------------------------------------

// A start with any one allocation failing either succeeds or leaves nothing:
// no session, the queue's own function, no record on ct_list_head, and (at the
// final shutdown) no leaked object.
TEST_F(SessionStartTest, AllocationFailuresLeaveNothingBehind)
{
        make_request_fn *own = queue_fn();
        int runs = fault_sweep("alloc", [&] {
                int id = start(part_dev(1), "/b/a", kTracked);
                // A failure may also hit the stop's own request copy.
                for (int i = 0; id > 0 && i < 3 && stop(id) != 0; i++)
                        ;
                EXPECT_EQ(session_total(), 0);
                EXPECT_EQ(ACCESS_ONCE(session_count), 0);
                if (list_empty(&ct_list_head))
                        EXPECT_EQ(queue_fn(), own);
                else
                        EXPECT_EQ(queue_fn(), cow_request);
        });
        EXPECT_GT(runs, 10);
}

} // namespace

// A session that never got an I/O thread still has its copies queued on the
// thread slots; its stop discards them, so the pages and units of the copy are
// freed (the fixture's leak check) and the stop does not wait on them.
TEST_F(SessionStartTest, StopWithoutThreadsDiscardsQueuedCopies)
{
        ASSERT_EQ(start(part_dev(1), "/b/f"), 1);
        zel::task_thread writer("dd", [] {
                std::vector<char> buf(4096, 'x');
                int fd = sys_open("/dev/sda1", O_RDWR);
                ASSERT_GE(fd, 0);
                for (int chunk = 0; chunk < 3; chunk++)
                        EXPECT_EQ(sys_pwrite(fd, buf.data(), buf.size(), chunk * 65536), 4096);
                EXPECT_EQ(sys_close(fd), 0);
        });
        writer.join();
        EXPECT_GT(atomic_read(&total_cow_pages), 0);
        EXPECT_EQ(stop(1), 0);
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
}
