// The session control commands as the agent issues them: start and its
// refusals, stop, the waits on a session's I/O threads, SetCowFile, ErrorCTS.

#include "driver/test_fixture.h"

#include "driver/clone.h"
#include "driver/control_session.h"
#include "driver/cow.h"
#include "driver/io_thread.h"
#include "driver/request.h"
#include "driver/session.h"
#include "driver/session_start.h"
#include "driver/watchdog.h"

#include "kernel/core_test_util.h"

#include "kernel/mm.h"
#include "kernel/time.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace
{

using namespace zel_test;

class ControlSessionTest : public DriverFixture
{
      public:
        // The make-request function on sda's queue now.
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

        // The registered session `id`, looked up as the commands do. The
        // pointer stays valid while the session is not stopped.
        struct cow_session *session(int id)
        {
                down(&workLock);
                struct cow_session *cs = get_cow_session_by_id(id);
                up(&workLock);
                return cs;
        }

        // Live objects of the layer's allocators.
        static std::vector<unsigned long> usage()
        {
                struct mm_usage u;

                mm_get_usage(&u);
                return std::vector<unsigned long>(u.objects, u.objects + MM_NR_KINDS);
        }
};

// ---- Start ------------------------------------------------------------------

TEST_F(ControlSessionTest, StartOnMountedPartitionGivesFirstSession)
{
        make_request_fn *own = queue_fn();
        unsigned long before = get_seconds();
        auto ssr = start_request(part_dev(1), "/tmp/zel-b");
        int err;

        ASSERT_EQ(ctl(IOCTL_START_ZEL2, ssr.get(), &err), 0) << err;
        EXPECT_EQ(ssr->id, 1);
        EXPECT_EQ(ssr->mode, USER_SPACE_FILE | ZEL_MODE_STARTED);
        EXPECT_EQ(ssr->active_sessions, 1);
        EXPECT_GE(ssr->time, before);
        EXPECT_LE(ssr->time, get_seconds());
        // Frozen time includes the freeze itself; nanoseconds stay in range.
        EXPECT_LT(ssr->nsec_get_freez, 1000000000u);
        EXPECT_LT(ssr->nsec_froze, 1000000000u);
        EXPECT_GE(ssr->sec_froze * 1000000000u + ssr->nsec_froze,
                  ssr->sec_get_freez * 1000000000u + ssr->nsec_get_freez);

        struct simfs_stats st;
        simfs_get_stats(fs_[1], &st);
        EXPECT_EQ(st.freezes, 1);
        EXPECT_EQ(st.thaws, 1);

        EXPECT_NE(own, cow_request);
        EXPECT_EQ(queue_fn(), cow_request);
        EXPECT_EQ(log_count("zel: INFO: Starting mapping.", 6), 1);
        EXPECT_EQ(log_count("zel: INFO: starting new session on device:(8,1).", 6), 1);
        EXPECT_EQ(log_count("zel: INFO: session started for device:(8,1) with session id: zel1", 6),
                  1);

        umode_t mode = 0;
        dev_t dev = 0;
        ASSERT_EQ(device_node_lookup("/dev/zel1", &mode, &dev, NULL, NULL), 0);
        EXPECT_TRUE(S_ISBLK(mode));
        EXPECT_EQ(dev, MKDEV(ZEL_CLONE_MAJOR, 1));
        struct blkdev_replica *r = get_blkdev_replica(1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(get_capacity(r->disk), kPart1Sectors);
        EXPECT_EQ(session_total(), 1);
        EXPECT_EQ(ACCESS_ONCE(session_count), 1);

        EXPECT_EQ(stop(1), 0);
        EXPECT_EQ(queue_fn(), own);
        EXPECT_EQ(ACCESS_ONCE(session_count), 0);
        EXPECT_EQ(device_node_lookup("/dev/zel1", NULL, NULL, NULL, NULL), -ENOENT);
}

// One refused start: how to provoke it and the lines it must log.
struct refusal {
        const char *name;
        std::function<void(ControlSessionTest *, struct snap_shot_request *)> setup;
        std::vector<std::string> lines;
        int reply_id; // the reply's id
};

class StartRefusalTest : public ControlSessionTest, public ::testing::WithParamInterface<refusal>
{
};

// A refused start returns -1 (errno 1) with its message and leaves the count,
// the hook and the layer's allocations as they were.
TEST_P(StartRefusalTest, LeavesNothingBehind)
{
        const refusal &c = GetParam();
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-first"), 1);
        auto ssr = start_request(part_dev(1), "/tmp/zel-b");
        c.setup(this, ssr.get());
        log_clear();

        make_request_fn *fn = queue_fn();
        std::vector<unsigned long> before = usage();
        int count = ACCESS_ONCE(session_count);
        int err;

        EXPECT_EQ(ctl(IOCTL_START_ZEL2, ssr.get(), &err), -1);
        EXPECT_EQ(err, 1);
        for (const std::string &line : c.lines)
                EXPECT_EQ(log_count(line.c_str(), 3), 1) << line;
        EXPECT_EQ(ssr->id, c.reply_id);
        EXPECT_EQ(ssr->active_sessions, count);
        EXPECT_EQ(ssr->mode & ZEL_MODE_STARTED, 0);
        EXPECT_EQ(ACCESS_ONCE(session_count), count);
        EXPECT_EQ(session_total(), count);
        EXPECT_EQ(queue_fn(), fn);
        EXPECT_EQ(usage(), before);
        EXPECT_EQ(get_blkdev_replica(2), nullptr);
}

const refusal kRefusals[] = {
    {"unmounted",
     [](ControlSessionTest *t, struct snap_shot_request *ssr) {
             ASSERT_EQ(simfs_umount(t->fs_[2]), 0);
             t->fs_[2] = nullptr;
             ssr->minor = 2;
     },
     {"zel: ERROR: please check that the device (8,2) is mounted!",
      "zel: ERROR: could not create new session for device:(8,2)."},
     0},
    {"missing_device",
     [](ControlSessionTest *, struct snap_shot_request *ssr) {
             ssr->major = 200;
             ssr->minor = 7;
     },
     {"zel: ERROR: please check that the device (200,7) is mounted!",
      "zel: ERROR: could not create new session for device:(200,7)."},
     0},
    {"no_block_device",
     [](ControlSessionTest *, struct snap_shot_request *) {
             ASSERT_EQ(fault_arm("bdget", NULL, 1, FAULT_ONCE), 0);
     },
     {"zel: ERROR: could not get block device info for (8,1).",
      "zel: ERROR: please check that the device (8,1) is mounted!",
      "zel: ERROR: could not create new session for device:(8,1)."},
     0},
    {"snapshot_device",
     [](ControlSessionTest *, struct snap_shot_request *ssr) {
             ssr->major = ZEL_CLONE_MAJOR;
             ssr->minor = 1;
     },
     {"zel: ERROR: Can not take snapshot of Zel Device!"},
     0},
    {"backing_file_in_use",
     [](ControlSessionTest *, struct snap_shot_request *ssr) {
             snprintf(ssr->backing_file, sizeof(ssr->backing_file), "/tmp/zel-first.cow_zel1");
     },
     {"zel: ERROR: Backing file `/tmp/zel-first.cow_zel1' is already in use by another active "
      "session."},
     ZEL_ID_FILE_IN_USE},
    {"after_unload",
     [](ControlSessionTest *t, struct snap_shot_request *) {
             ASSERT_EQ(t->stop(1), 0);
             ASSERT_EQ(t->ctl(IOCTL_UNLOAD, NULL), 0);
     },
     {"zel: ERROR: Driver is currently not accepting new Zel sessions request."},
     0},
    {"no_user_space_file",
     [](ControlSessionTest *, struct snap_shot_request *ssr) { ssr->mode = 0; },
     {"zel: ERROR: Error: USER_SPACE_FILE was not set!",
      "zel: ERROR: could not start new session for device:(8,1)."},
     0},
    {"freeze_fails",
     [](ControlSessionTest *t, struct snap_shot_request *) {
             simfs_fail_freeze(t->fs_[1], 1, -EIO);
     },
     {"zel: ERROR: could not freeze block device (8,1).",
      "zel: ERROR: could not start new session for device:(8,1)."},
     0},
};

INSTANTIATE_TEST_SUITE_P(Refusals, StartRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<refusal> &i) { return i.param.name; });

// A start that lacks USER_SPACE_FILE still froze and thawed the filesystem,
// and its own stop gave the queue its function back.
TEST_F(ControlSessionTest, StartWithoutUserSpaceFileFreezesAndThawsOnce)
{
        make_request_fn *own = queue_fn();

        EXPECT_EQ(start(part_dev(1), "/tmp/zel-b", 0), -1);
        struct simfs_stats st;
        simfs_get_stats(fs_[1], &st);
        EXPECT_EQ(st.freezes, 1);
        EXPECT_EQ(st.thaws, 1);
        EXPECT_EQ(queue_fn(), own);
        EXPECT_EQ(log_count("zel: INFO: Starting mapping.", 6), 1);
        EXPECT_EQ(session_total(), 0);
        // The filesystem takes writes again.
        char block[512] = {1};
        EXPECT_EQ(simfs_write(fs_[1], 8, block, sizeof(block)), 0);
}

TEST_F(ControlSessionTest, SeventeenthSessionIsRefusedUntilOneStops)
{
        for (int i = 1; i <= ZEL_MAX_SESSIONS; i++) {
                std::string name = "/tmp/zel-b" + std::to_string(i);
                ASSERT_EQ(start(part_dev(1 + i % 2), name.c_str()), i);
        }
        make_request_fn *fn = queue_fn();
        std::vector<unsigned long> before = usage();
        EXPECT_EQ(start(part_dev(1), "/tmp/zel-b17"), -1);
        EXPECT_EQ(queue_fn(), fn);
        EXPECT_EQ(usage(), before);
        EXPECT_EQ(log_count("zel: ERROR: Reached max simultaneous snapshots. Can not create new "
                            "snapshots!",
                            3),
                  1);
        EXPECT_EQ(session_total(), ZEL_MAX_SESSIONS);

        ASSERT_EQ(stop(5), 0);
        // The lowest free id comes back.
        EXPECT_EQ(start(part_dev(1), "/tmp/zel-b17"), 5);
        EXPECT_EQ(session_total(), ZEL_MAX_SESSIONS);
}

// A start whose reply cannot be written back is taken back: the agent never
// learnt its id.
TEST_F(ControlSessionTest, ReplyThatCannotBeCopiedBackLeavesNoSession)
{
        make_request_fn *own = queue_fn();
        size_t len = (sizeof(struct snap_shot_request) + 4095) & ~(size_t)4095;
        void *map = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        auto ssr = start_request(part_dev(1), "/tmp/zel-b");
        memcpy(map, ssr.get(), sizeof(*ssr));
        ASSERT_EQ(mprotect(map, len, PROT_READ), 0);
        int err;

        EXPECT_EQ(ctl(IOCTL_START_ZEL2, map, &err), -1);
        EXPECT_EQ(err, 1);
        EXPECT_EQ(log_count("zel: ERROR: Could not copy snapshot request to user space.", 3), 1);
        EXPECT_EQ(session_total(), 0);
        EXPECT_EQ(ACCESS_ONCE(session_count), 0);
        EXPECT_EQ(queue_fn(), own);
        EXPECT_EQ(get_blkdev_replica(1), nullptr);
        munmap(map, len);
        // The id is free again.
        EXPECT_EQ(start(part_dev(1), "/tmp/zel-b"), 1);
}

TEST_F(ControlSessionTest, UnreadableRequestFailsEveryRequestCommand)
{
        const unsigned long cmds[] = {IOCTL_START_ZEL2, IOCTL_STOP_ZEL, IOCTL_THREAD_WAIT_TIMEOUT,
                                      IOCTL_NO_THREAD_SHUTDOWN};
        for (unsigned long cmd : cmds) {
                log_clear();
                int err;
                EXPECT_EQ(ctl(cmd, NULL, &err), -1) << std::hex << cmd;
                EXPECT_EQ(err, 1);
                EXPECT_EQ(
                    log_count("zel: ERROR: Could not copy snapshot request from user space.", 3),
                    1);
        }
        log_clear();
        ASSERT_EQ(fault_arm("kmalloc", NULL, 1, FAULT_ONCE), 0);
        auto ssr = start_request(part_dev(1), "/tmp/zel-b");
        EXPECT_EQ(ctl(IOCTL_START_ZEL2, ssr.get()), -1);
        EXPECT_EQ(log_count("zel: ERROR: Could not allocate kernel snapshot request.", 3), 1);
        EXPECT_EQ(session_total(), 0);
}

// ---- Stop -------------------------------------------------------------------

TEST_F(ControlSessionTest, StopReturnsBackingFileAndNewCount)
{
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-a"), 1);
        ASSERT_EQ(start(part_dev(2), "/tmp/zel-b"), 2);
        log_clear();

        auto ssr = id_request(1);
        memset(ssr->backing_file, 'x', sizeof(ssr->backing_file));
        ASSERT_EQ(ctl(IOCTL_STOP_ZEL, ssr.get()), 0);
        EXPECT_STREQ(ssr->backing_file, "/tmp/zel-a.cow_zel1");
        EXPECT_EQ(ssr->active_sessions, 1);
        EXPECT_EQ(log_count("zel: INFO: stopping zel session zel1.", 6), 1);
        EXPECT_EQ(log_count("zel: INFO: zel session zel1 stopped.", 6), 1);
        EXPECT_EQ(get_blkdev_replica(1), nullptr);
        EXPECT_NE(get_blkdev_replica(2), nullptr);
        EXPECT_EQ(session_total(), 1);

        // Ids that name no session: success, nothing changes.
        for (int id : {1, 7, 254, 300, -3}) {
                auto none = id_request(id);
                EXPECT_EQ(ctl(IOCTL_STOP_ZEL, none.get()), 0) << id;
                EXPECT_EQ(none->active_sessions, 1);
        }
        EXPECT_EQ(session_total(), 1);
}

// A snapshot device held open by an ordinary process is not taken away: five
// tries a second apart, then the stop fails and the session keeps running.
TEST_F(ControlSessionTest, StopFailsWhileOrdinaryTaskHoldsSnapshotDevice)
{
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-b"), 1);
        time_set_scale(1000);
        {
                device_holder mount("mount", "/dev/zel1");
                ASSERT_GE(mount.fd(), 0);
                log_clear();
                unsigned long t0 = jiffies;
                int err;
                auto ssr = id_request(1);

                EXPECT_EQ(ctl(IOCTL_STOP_ZEL, ssr.get(), &err), -1);
                EXPECT_EQ(err, 1);
                EXPECT_GE(jiffies - t0, 5UL * ZEL_STOP_RETRY_MSEC);
                for (int i = 1; i <= ZEL_STOP_RETRIES; i++) {
                        std::string line = "zel: INFO: Shutdown request " + std::to_string(i) +
                                           " on zel1 with 1 users and 0 kor users.";
                        EXPECT_EQ(log_count(line.c_str(), 6), 1) << line;
                }
                EXPECT_EQ(log_count("zel: ERROR: Can not stop mounted zel session zel1, please "
                                    "unmount and try again.",
                                    3),
                          1);
                EXPECT_EQ(ssr->active_sessions, 1);
                EXPECT_EQ(session_total(), 1);
                EXPECT_EQ(ACCESS_ONCE(session_count), 1);
        }
        EXPECT_EQ(stop(1), 0);
        EXPECT_EQ(session_total(), 0);
}

// A stop refused for an ordinary opener goes on as soon as that opener
// closes the device, not a whole retry interval later, and reports only the
// one refused request.
TEST_F(ControlSessionTest, StopGoesOnAtTheLastOrdinaryClose)
{
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-b"), 1);
        auto mount = std::make_unique<device_holder>("mount", "/dev/zel1");
        ASSERT_GE(mount->fd(), 0);
        log_clear();
        const char *refused = "zel: INFO: Shutdown request 1 on zel1 with 1 users and 0 kor users.";
        std::atomic<int> ret{-2};
        auto ssr = id_request(1);
        // The retry interval lasts 100 s of real time: a stop that waited it
        // out is told from one that went on at the close, however slowly a
        // loaded machine runs the close and the stop.
        time_set_scale(0.01);
        zel::task_thread stopper("kor-agent", [&] { ret = ctl(IOCTL_STOP_ZEL, ssr.get()); });
        ASSERT_TRUE(eventually([&] { return log_count(refused, 6) == 1; }));
        unsigned long closed = jiffies;
        mount.reset();
        stopper.join();
        EXPECT_EQ(ret.load(), 0);
        EXPECT_LT(jiffies - closed, msecs_to_jiffies(ZEL_STOP_RETRY_MSEC / 2));
        int requests = 0;
        for (const struct log_line &line : log_lines())
                requests += strncmp(line.text, "zel: INFO: Shutdown request", 27) == 0;
        EXPECT_EQ(requests, 1);
        EXPECT_EQ(log_count("zel: INFO: zel session zel1 stopped.", 6), 1);
        EXPECT_EQ(session_total(), 0);
}

// An agent task keeping the snapshot device open does not hold the stop back.
TEST_F(ControlSessionTest, AgentOpenerDoesNotBlockStop)
{
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-b"), 1);
        device_holder reader("kor-reader", "/dev/zel1");
        ASSERT_GE(reader.fd(), 0);
        EXPECT_EQ(stop(1), 0);
        EXPECT_EQ(session_total(), 0);
}

// ---- Unload -------------------------------------------------------------------

TEST_F(ControlSessionTest, UnloadStopsEverySessionOldestFirst)
{
        make_request_fn *own = queue_fn();
        ASSERT_EQ(start(part_dev(2), "/tmp/zel-a"), 1);
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-b"), 2);
        log_clear();

        EXPECT_EQ(ctl(IOCTL_UNLOAD, NULL), 0);
        EXPECT_EQ(session_total(), 0);
        EXPECT_EQ(ACCESS_ONCE(session_count), 0);
        EXPECT_EQ(queue_fn(), own);
        const char *order[] = {
            "zel: INFO: stopping zel session zel1.", "zel: INFO: zel session zel1 stopped.",
            "zel: INFO: stopping zel session zel2.", "zel: INFO: zel session zel2 stopped.",
            "zel: INFO: zel driver has been shutdown."};
        u64 seq = 0;
        struct log_line line;
        for (const char *text : order) {
                while (seq < log_next_seq() &&
                       (log_read_line(seq, &line) || strcmp(line.text, text)))
                        seq++;
                EXPECT_LT(seq, log_next_seq()) << text;
        }
        EXPECT_EQ(start(part_dev(1), "/tmp/zel-c"), -1);
}

// A snapshot device held by an ordinary process stops the unload there: the
// sessions before it are stopped, it and the later ones keep running.
TEST_F(ControlSessionTest, UnloadFailsAtSessionInUse)
{
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-a"), 1);
        ASSERT_EQ(start(part_dev(2), "/tmp/zel-b"), 2);
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-c"), 3);
        time_set_scale(1000);
        {
                device_holder mount("mount", "/dev/zel2");
                ASSERT_GE(mount.fd(), 0);
                log_clear();
                int err;
                EXPECT_EQ(ctl(IOCTL_UNLOAD, NULL, &err), -1);
                EXPECT_EQ(err, 1);
                EXPECT_EQ(log_count("zel: ERROR: could not stop all zel sessions!", 3), 1);
                EXPECT_EQ(log_count("zel: INFO: zel session zel1 stopped.", 6), 1);
                EXPECT_EQ(log_count("zel: INFO: zel driver has been shutdown.", 6), 0);
                EXPECT_EQ(session_total(), 2);
                EXPECT_EQ(session(1), nullptr);
                EXPECT_NE(session(3), nullptr);
        }
        // Starts stay closed; stops still work.
        EXPECT_EQ(start(part_dev(1), "/tmp/zel-d"), -1);
        EXPECT_EQ(stop(2), 0);
        EXPECT_EQ(ctl(IOCTL_UNLOAD, NULL), 0);
        EXPECT_EQ(session_total(), 0);
}

// A watchdog listing asked for while unload stops a session, once the stop
// has waited for the session's users: the session must no longer be on the
// registry, or the listing holds it while the stop goes on to free it.
TEST_F(ControlSessionTest, UnloadTakesEachSessionOffTheRegistryBeforeItsStop)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-a"), 1);
        struct cow_session *cs = session(1);
        ASSERT_NE(cs, nullptr);
        time_set_scale(1000);
        u64 asked = 0;
        bool listed = false;
        zel_test::lock_points points;
        // The stop's cleanup of the thread slots, after its wait for users.
        auto &cleanup = points.add(
            "&cs->thread_info->io_threads_lock",
            [cs] { return in_task(kAgentComm) && atomic_read(&cs->sd) && !get_users(cs); },
            [&] {
                    int before = atomic_read(&lock_debug_listings);
                    asked = log_next_seq();
                    ioctl_list_locks();
                    while (atomic_read(&lock_debug_listings) == before)
                            std::this_thread::yield();
                    listed = true;
            });

        EXPECT_EQ(ctl(IOCTL_UNLOAD, NULL), 0);
        ASSERT_TRUE(cleanup.hit());
        EXPECT_TRUE(listed);
        struct log_line line;
        for (u64 seq = asked; seq < log_next_seq(); seq++) {
                if (log_read_line(seq, &line) == 0) {
                        EXPECT_EQ(strstr(line.text, "io_thread[0]"), nullptr)
                            << "the listing probed the stopping session: " << line.text;
                }
        }
        EXPECT_EQ(session_total(), 0);
}

// ---- ThreadWaitTimeout and NoThreadShutdown -----------------------------------

// As an I/O thread's registration does it: one more thread, one completion.
void register_fake_thread(struct cow_session *cs)
{
        atomic_inc(&cs->thread_info->io_threads_started);
        complete(&cs->thread_info->io_thread_done);
}

TEST_F(ControlSessionTest, ThreadWaitTimeoutBothWays)
{
        time_set_scale(1000);
        auto none = id_request(1);
        EXPECT_EQ(ctl(IOCTL_THREAD_WAIT_TIMEOUT, none.get()), -1);
        EXPECT_EQ(log_size(), 0);

        ASSERT_EQ(start(part_dev(1), "/tmp/zel-b"), 1);
        log_clear();
        auto ssr = id_request(1);
        unsigned long t0 = jiffies;
        int err;
        EXPECT_EQ(ctl(IOCTL_THREAD_WAIT_TIMEOUT, ssr.get(), &err), -1);
        EXPECT_EQ(err, 1);
        EXPECT_GE(jiffies - t0, (unsigned long)ZEL_THREAD_WAIT_MSEC);
        EXPECT_EQ(
            log_count("zel: ERROR: Backing thread for session 1 did not start after 30000 msecs!",
                      3),
            1);

        // A thread that came since the last wait is seen at once, once.
        register_fake_thread(session(1));
        EXPECT_EQ(ctl(IOCTL_THREAD_WAIT_TIMEOUT, ssr.get()), 0);
        EXPECT_EQ(ctl(IOCTL_THREAD_WAIT_TIMEOUT, ssr.get()), -1);
        // The waits dropped their references; the watchdog, probing at the
        // fast pace, may hold one of its own for a moment.
        struct cow_session *cs = session(1);
        EXPECT_TRUE(eventually([cs] { return get_users(cs) == 0; })) << get_users(cs);
}

TEST_F(ControlSessionTest, NoThreadShutdownBothWays)
{
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-a"), 1);
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-b"), 2);
        register_fake_thread(session(1));
        log_clear();

        // Session 1 has a thread, 9 does not exist: nothing happens.
        for (int id : {1, 9}) {
                auto ssr = id_request(id);
                EXPECT_EQ(ctl(IOCTL_NO_THREAD_SHUTDOWN, ssr.get()), 0) << id;
        }
        EXPECT_EQ(session_total(), 2);
        EXPECT_EQ(atomic_read(&session(1)->error), 0);

        auto ssr = id_request(2);
        int err;
        EXPECT_EQ(ctl(IOCTL_NO_THREAD_SHUTDOWN, ssr.get(), &err), -1);
        EXPECT_EQ(err, 1);
        EXPECT_EQ(
            log_count("zel: ERROR: zel session zel2 had no threads running, shutting down!", 3), 1);
        EXPECT_EQ(log_count("zel: INFO: zel session zel2 stopped.", 6), 1);
        EXPECT_EQ(session_total(), 1);
        EXPECT_EQ(session(2), nullptr);
}

// ---- SetCowFile and ErrorCTS ----------------------------------------------------

class SetCowFileTest : public ControlSessionTest
{
      protected:
        void SetUp() override
        {
                ControlSessionTest::SetUp();
                snprintf(path_, sizeof(path_), "/tmp/zel-cow-%d-XXXXXX", (int)getpid());
                host_fd_ = mkstemp(path_);
                ASSERT_GE(host_fd_, 0);
        }
        void TearDown() override
        {
                ControlSessionTest::TearDown();
                close(host_fd_);
                unlink(path_);
        }

        int set_file(int id, int fd, const char *path)
        {
                struct set_cow_file scf;

                memset(&scf, 0, sizeof(scf));
                scf.id = id;
                scf.fd = fd;
                snprintf(scf.backing_file, sizeof(scf.backing_file), "%s", path);
                return ctl(IOCTL_SET_COW_FILE, &scf);
        }

        std::string backing_file(int id)
        {
                struct get_string gs;

                memset(&gs, 0, sizeof(gs));
                gs.id = id;
                EXPECT_EQ(ctl(IOCTL_GET_BACKING_FILE, &gs), 0);
                return gs.string;
        }

        char path_[64];
        int host_fd_ = -1;
};

TEST_F(SetCowFileTest, SecondFileIsRefusedAndFirstStays)
{
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-b"), 1);
        EXPECT_EQ(backing_file(1), "/tmp/zel-b.cow_zel1");

        EXPECT_EQ(set_file(1, host_fd_, path_), 0);
        EXPECT_EQ(backing_file(1), path_);
        struct file *first = session(1)->cow_file;
        ASSERT_NE(first, nullptr);

        // Failure is 1, a successful call as the agent sees it.
        EXPECT_EQ(set_file(1, host_fd_, "/tmp/other"), 1);
        EXPECT_EQ(log_count("zel: ERROR: cow file already set on zel session with id: 1.", 3), 1);
        EXPECT_EQ(session(1)->cow_file, first);
        EXPECT_EQ(backing_file(1), path_);

        // The path of the attached file is what a stop returns; the stop drops
        // the file (the leak check at shutdown counts file references).
        auto ssr = id_request(1);
        ASSERT_EQ(ctl(IOCTL_STOP_ZEL, ssr.get()), 0);
        EXPECT_STREQ(ssr->backing_file, path_);
}

TEST_F(SetCowFileTest, UnknownIdSucceedsAndBadInputFails)
{
        EXPECT_EQ(set_file(3, host_fd_, path_), 0);
        EXPECT_EQ(log_size(), 0);

        ASSERT_EQ(start(part_dev(1), "/tmp/zel-b"), 1);
        log_clear();
        EXPECT_EQ(set_file(1, 999, path_), 1);
        EXPECT_EQ(log_count("zel: ERROR: could not get file for fd: 999.", 3), 1);
        EXPECT_EQ(set_file(1, -1, path_), 1);
        EXPECT_EQ(session(1)->cow_file, nullptr);
        EXPECT_EQ(backing_file(1), "/tmp/zel-b.cow_zel1");

        EXPECT_EQ(ctl(IOCTL_SET_COW_FILE, NULL), 1);
        EXPECT_EQ(log_count("zel: ERROR: Could not copy set file requset from user space.", 3), 1);
        ASSERT_EQ(fault_arm("kmalloc", NULL, 1, FAULT_ONCE), 0);
        EXPECT_EQ(set_file(1, host_fd_, path_), 1);
        EXPECT_EQ(log_count("zel: ERROR: Could not allocate set file request.", 3), 1);

        // A control-device descriptor is a file too.
        EXPECT_EQ(set_file(1, ctl_fd_, "/dev/zeldriver"), 0);
        EXPECT_EQ(backing_file(1), "/dev/zeldriver");
}

// A path of the whole field's length is cut to fit with its terminator.
TEST_F(SetCowFileTest, UnterminatedPathIsCut)
{
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-b"), 1);
        struct set_cow_file scf;
        memset(&scf, 'p', sizeof(scf));
        scf.id = 1;
        scf.fd = host_fd_;
        EXPECT_EQ(ctl(IOCTL_SET_COW_FILE, &scf), 0);
        EXPECT_EQ(backing_file(1), std::string(ZEL_PATH_LEN - 1, 'p'));
}

// A shorter path attached over a longer one leaves none of the longer one's
// bytes behind its terminator: not in the session's field, not in the stop's
// reply (which the agent may read as a whole field).
TEST_F(SetCowFileTest, ShorterPathLeavesNoOldBytesInStopReply)
{
        const std::string longer(300, 'L');
        ASSERT_EQ(start(part_dev(1), ("/tmp/" + longer).c_str()), 1);
        ASSERT_GT(backing_file(1).size(), strlen(path_));
        ASSERT_EQ(set_file(1, host_fd_, path_), 0);

        // Bytes other than zero behind the terminator of a path field.
        auto stale_bytes = [](const char *field) {
                size_t n = strnlen(field, ZEL_PATH_LEN);
                return std::count_if(field + n, field + ZEL_PATH_LEN, [](char c) { return c; });
        };
        const char *field = session(1)->other_info->backing_file;
        EXPECT_STREQ(field, path_);
        EXPECT_EQ(stale_bytes(field), 0);

        auto ssr = id_request(1);
        memset(ssr->backing_file, 'x', sizeof(ssr->backing_file));
        ASSERT_EQ(ctl(IOCTL_STOP_ZEL, ssr.get()), 0);
        EXPECT_STREQ(ssr->backing_file, path_);
        EXPECT_EQ(stale_bytes(ssr->backing_file), 0);
}

// Every command that takes workLock plainly or session_list_lock gives the
// watchdog one heartbeat per acquisition (the stop's interruptible workLock
// gives none). With the watchdog stopped nothing consumes them.
TEST_F(ControlSessionTest, CommandsGiveAHeartbeatPerSemaphore)
{
        kthread_stop(lock_debug_thread_task);
        lock_debug_thread_task = NULL;
        auto ssr = id_request(9);
        struct get_string gs;
        memset(&gs, 0, sizeof(gs));
        gs.id = 9;
        struct set_cow_file scf;
        memset(&scf, 0, sizeof(scf));
        scf.id = 9;

        const struct {
                const char *command;
                unsigned int cmd;
                void *arg;
                int heartbeats;
        } commands[] = {
            {"ThreadWaitTimeout: workLock", IOCTL_THREAD_WAIT_TIMEOUT, ssr.get(), 1},
            {"NoThreadShutdown: workLock", IOCTL_NO_THREAD_SHUTDOWN, ssr.get(), 1},
            {"SetCowFile: workLock", IOCTL_SET_COW_FILE, &scf, 1},
            {"StopZel: session_list_lock", IOCTL_STOP_ZEL, ssr.get(), 1},
            {"GetBackingFile: session_list_lock", IOCTL_GET_BACKING_FILE, &gs, 1},
            {"ErrorCTS: session_list_lock", IOCTL_ERROR_CTS, NULL, 1},
            {"Unload: workLock, session_list_lock", IOCTL_UNLOAD, NULL, 2},
        };
        for (const auto &c : commands) {
                int before = atomic_read(&lock_wait_count);
                ctl(c.cmd, c.arg);
                EXPECT_EQ(atomic_read(&lock_wait_count) - before, c.heartbeats) << c.command;
        }
}

TEST_F(ControlSessionTest, ErrorCtsReturnsZero)
{
        ASSERT_EQ(start(part_dev(1), "/tmp/zel-b", USER_SPACE_FILE | ZEL_MODE_CHANGE_TRACKING), 1);
        log_clear();
        EXPECT_EQ(ctl(IOCTL_ERROR_CTS, (void *)0x1234), 0);
        EXPECT_EQ(log_count("zel: INFO: CTS has been disabled 8.0[2048+16384]", 6), 1);
        EXPECT_EQ(any_cts_has_error(), 1);
}

} // namespace
