// The lock watchdog on the layer's scaled clock: its life from load to exit,
// silence reports and listings, the probes of the global, session and chunk
// locks, and a watchdog that cannot be created.
#include "driver/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/cow_write.h"
#include "driver/io_thread.h"
#include "driver/session.h"
#include "driver/test_fixture.h"
#include "driver/zeldriver.h"
#include "kernel/machine.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/syscalls.h"
#include "kernel/time.h"

namespace
{

// Log lines of the watchdog, as the tests expect them.
const char *const kStarted = "zel: INFO: zel_watchdog: started.";
const char *const kStopped = "zel: INFO: zel_watchdog: stopped.";
const char *const kFailed = "zel: ERROR: zel watchdog failed to start!";
const char *const kHeader = "zel: ERROR: -- listing zel debug info --";
const char *const kNoSessionList = "zel: ERROR: zel_watchdog: could not get session_list_lock!";

// Layer milliseconds between two looks at a condition.
constexpr unsigned int kPollMs = 100;
// Layer time a test waits at most for one report.
constexpr unsigned long kReportWaitMs = 10 * LOCK_DEBUG_SILENCE_MS;
// The probe's patience: every try failed.
constexpr unsigned long kProbeMs = LOCK_DEBUG_TRIES * LOCK_DEBUG_RETRY_MS;

// Log lines from sequence number `from` on, oldest first.
std::vector<struct log_line> lines_since(u64 from)
{
        std::vector<struct log_line> lines;
        struct log_line line;

        for (u64 seq = from; seq < log_next_seq(); seq++)
                if (log_read_line(seq, &line) == 0)
                        lines.push_back(line);
        return lines;
}

// Texts of `lines` (all levels).
std::vector<std::string> texts(const std::vector<struct log_line> &lines)
{
        std::vector<std::string> out;

        for (const struct log_line &l : lines)
                out.push_back(l.text);
        return out;
}

// Lines of `lines` that read exactly `text` at `level`.
int count(const std::vector<struct log_line> &lines, const std::string &text, int level = 3)
{
        int n = 0;

        for (const struct log_line &l : lines)
                if (l.level == level && text == l.text)
                        n++;
        return n;
}

// Polls `cond` on the layer's clock for at most `max_ms`: true once it holds.
template <class F> bool wait_until(F cond, unsigned long max_ms)
{
        for (unsigned long waited = 0; waited <= max_ms; waited += kPollMs) {
                if (cond())
                        return true;
                msleep(kPollMs);
        }
        return cond();
}

// Holds a spinlock from a host thread of its own until destroyed. The holder
// spins without any sleeping call, as a spinlock holder must.
class spin_holder
{
      public:
        explicit spin_holder(spinlock_t *lock)
        {
                thread_ = std::thread([this, lock] {
                        unsigned long flags;

                        spin_lock_irqsave(lock, flags);
                        held_ = true;
                        while (!release_)
                                std::this_thread::yield();
                        spin_unlock_irqrestore(lock, flags);
                });
                while (!held_)
                        std::this_thread::yield();
        }
        ~spin_holder()
        {
                release_ = true;
                thread_.join();
        }
        spin_holder(const spin_holder &) = delete;
        spin_holder &operator=(const spin_holder &) = delete;

      private:
        std::atomic<bool> held_{false};
        std::atomic<bool> release_{false};
        std::thread thread_;
};

// A registered session made by hand: the records the watchdog reads, with
// chunk tables of the given sizes.
struct cow_session *make_session(int id, u32 chunk_buckets, u32 if_buckets)
{
        auto *cs = (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);
        auto *ti = (struct io_thread_info *)kzalloc(sizeof(struct io_thread_info), GFP_KERNEL);

        cs->clone_id = id;
        spin_lock_init(&cs->chunk_lock);
        init_if_locks(cs);
        spin_lock_init(&cs->pos_lock);
        init_wl_stripes(cs);
        EXPECT_EQ(init_chunk_table(&cs->chunk_table, chunk_buckets), 0);
        EXPECT_EQ(init_chunk_table(&cs->if_table, if_buckets), 0);
        spin_lock_init(&ti->io_threads_lock);
        init_completion(&ti->io_thread_done);
        for (int i = 0; i < ZEL_IO_THREADS; i++) {
                auto *t = (struct io_thread *)kzalloc(sizeof(struct io_thread), GFP_KERNEL);

                INIT_LIST_HEAD(&t->io_list);
                init_waitqueue_head(&t->io_wait);
                ti->io_threads[i] = t;
        }
        cs->thread_info = ti;
        cs->errorMsg = (char *)kzalloc(ZEL_ERROR_MSG_LEN, GFP_KERNEL);
        down(&session_list_lock);
        list_add_tail(&cs->list, &session_list_head);
        up(&session_list_lock);
        return cs;
}

// Empties a read-node tree.
void free_read_nodes(struct rb_root *root)
{
        struct rb_node *n;

        while ((n = rb_first(root))) {
                rb_erase(n, root);
                put_rbwl(rb_entry(n, struct rb_wl, node));
        }
}

// Unregisters `cs`, waits until the watchdog let go of it and frees it.
void drop_session(struct cow_session *cs)
{
        down(&session_list_lock);
        list_del(&cs->list);
        up(&session_list_lock);
        EXPECT_TRUE(wait_until([cs] { return get_users(cs) == 0; }, kReportWaitMs));
        for (struct wl_stripe &st : cs->wl) {
                free_read_nodes(&st.write_locks);
                free_read_nodes(&st.write_locked);
        }
        free_wl_spares(cs);
        put_cow_chunk_table(&cs->chunk_table);
        put_cow_if_table(&cs->if_table);
        for (int i = 0; i < ZEL_IO_THREADS; i++)
                kfree(cs->thread_info->io_threads[i]);
        kfree(cs->thread_info);
        kfree(cs->errorMsg);
        kfree(cs);
}

// The loaded driver on a fresh machine, its control device open.
class WatchdogTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                time_set_scale(10);
        }

        void TearDown() override
        {
                time_set_scale(1000);
                for (struct if_chunk *ic : chunks_)
                        put_and_dec_if(ic_session_, ic);
                for (struct cow_session *cs : sessions_)
                        drop_session(cs);
                if (fd_ >= 0) {
                        EXPECT_EQ(sys_close(fd_), 0);
                }
                if (loaded_) {
                        EXPECT_EQ(rmmod("zeldriver"), 0);
                }
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }

        void load()
        {
                ASSERT_EQ(insmod("zeldriver"), 0);
                loaded_ = true;
                fd_ = sys_open("/dev/zeldriver", O_RDWR);
                ASSERT_GE(fd_, 0);
        }

        struct cow_session *session(int id, u32 chunk_buckets = 16, u32 if_buckets = 64)
        {
                struct cow_session *cs = make_session(id, chunk_buckets, if_buckets);

                sessions_.push_back(cs);
                return cs;
        }

        // An in-flight chunk of `cs` with its semaphores as they are while the
        // origin path copies it: both held. Released by the fixture.
        struct if_chunk *in_flight(struct cow_session *cs, sector_t chunk)
        {
                struct if_chunk *ic = alloc_if_chunk(chunk);

                add_and_inc_if(cs, ic);
                ic_session_ = cs;
                chunks_.push_back(ic);
                return ic;
        }

        // A read node of chunk `n` in its stripe's write_locks tree, or its
        // write_locked tree when `locked`, with the given counts.
        void read_node(struct cow_session *cs, bool locked, sector_t n, sector_t writes,
                       sector_t reads)
        {
                struct wl_stripe *st = wl_stripe_of(cs, n);
                struct rb_wl *rbwl = alloc_rb_wl();
                unsigned long flags;

                init_rb_wl(rbwl, n);
                rbwl->writes = writes;
                rbwl->reads = reads;
                rbwl->st = st;
                spin_lock_irqsave(&st->write_list_lock, flags);
                rb_instert_wl(locked ? &st->write_locked : &st->write_locks, rbwl);
                atomic_add((int)(writes + reads), &st->refs);
                spin_unlock_irqrestore(&st->write_list_lock, flags);
        }

        // Asks for a listing through the control device and waits until the
        // watchdog has made it; returns the lines logged since the request.
        std::vector<struct log_line> listing()
        {
                int before = atomic_read(&lock_debug_listings);
                u64 from = log_next_seq();

                EXPECT_EQ(sys_ioctl(fd_, IOCTL_LIST_LOCKS, 0), 0);
                EXPECT_TRUE(
                    wait_until([before] { return atomic_read(&lock_debug_listings) > before; },
                               kReportWaitMs));
                return lines_since(from);
        }

        bool loaded_ = false;
        int fd_ = -1;
        std::vector<struct cow_session *> sessions_;
        struct cow_session *ic_session_ = nullptr;
        std::vector<struct if_chunk *> chunks_;
};

// ---------------------------------------------------------------------------
// Life.

TEST_F(WatchdogTest, RunsFromLoadToExit)
{
        load();
        struct task_struct *t = lock_debug_thread_task;
        char comm[TASK_COMM_LEN];

        ASSERT_NE(t, nullptr);
        // Load returned only once the thread ran: its line is already there,
        // and load consumed the completion that followed it.
        EXPECT_EQ(count(lines_since(0), kStarted, 6), 1);
        EXPECT_FALSE(completion_done(&lock_wait_done));
        EXPECT_STREQ(get_task_comm(comm, t), "zel_watchdog");
        EXPECT_TRUE(t->flags & PF_NOFREEZE);
        EXPECT_TRUE(t->flags & PF_KTHREAD);
        EXPECT_EQ(task_nice(t), -20);

        // At the real pace: exit must not wait out the watchdog's minute.
        time_set_scale(1);
        u64 from = log_next_seq();
        unsigned long start = jiffies;
        ASSERT_EQ(sys_close(fd_), 0);
        fd_ = -1;
        ASSERT_EQ(rmmod("zeldriver"), 0);
        loaded_ = false;
        EXPECT_LT(jiffies - start, (unsigned long)LOCK_DEBUG_SILENCE_MS / 2);

        // The thread is gone before the module's state is released.
        std::vector<std::string> after = texts(lines_since(from));
        long stopped = std::find(after.begin(), after.end(), kStopped) - after.begin();
        long unloaded =
            std::find(after.begin(), after.end(), "zel: INFO: driver unloaded.") - after.begin();
        ASSERT_LT(stopped, (long)after.size());
        EXPECT_LT(stopped, unloaded);
        EXPECT_EQ(count(lines_since(from), kStopped, 6), 1);
}

TEST_F(WatchdogTest, CreationFailureIsLoggedAndTolerated)
{
        ASSERT_EQ(fault_arm("kthread", "zel_watchdog", 1, FAULT_ONCE), 0);
        load();
        EXPECT_EQ(fault_hits("kthread", "zel_watchdog"), 1u);
        EXPECT_EQ(lock_debug_thread_task, nullptr);
        EXPECT_EQ(count(lines_since(0), kFailed), 1);
        EXPECT_EQ(count(lines_since(0), kStarted, 6), 0);

        // A listing request is still answered, with nobody to make it.
        EXPECT_EQ(sys_ioctl(fd_, IOCTL_LIST_LOCKS, 0), 0);
        u64 from = log_next_seq();
        ASSERT_EQ(sys_close(fd_), 0);
        fd_ = -1;
        ASSERT_EQ(rmmod("zeldriver"), 0);
        loaded_ = false;
        EXPECT_EQ(count(lines_since(from), kStopped, 6), 0);
}

// ---------------------------------------------------------------------------
// When reports are made.

TEST_F(WatchdogTest, IdleMachineReportsEveryMinuteAndPrintsNothing)
{
        time_set_scale(1000);
        // Taken before the watchdog's first wait can begin.
        unsigned long start = jiffies;
        load();
        u64 from = log_next_seq();

        ASSERT_TRUE(
            wait_until([] { return atomic_read(&lock_debug_reports) >= 3; }, 4 * kReportWaitMs));
        // No report comes before its minute of silence.
        EXPECT_GE(jiffies - start, 3ul * LOCK_DEBUG_SILENCE_MS);
        EXPECT_EQ(atomic_read(&lock_debug_listings), 0);
        EXPECT_TRUE(lines_since(from).empty()) << texts(lines_since(from))[0];
}

TEST_F(WatchdogTest, IdleSessionReportsPrintNothing)
{
        time_set_scale(1000);
        load();
        session(1);
        u64 from = log_next_seq();

        ASSERT_TRUE(
            wait_until([] { return atomic_read(&lock_debug_reports) >= 2; }, 3 * kReportWaitMs));
        EXPECT_TRUE(lines_since(from).empty()) << texts(lines_since(from))[0];
}

TEST_F(WatchdogTest, BusyMachineMakesNoReport)
{
        time_set_scale(60);
        load();
        // Heartbeats every half second for two and a half minutes, as a
        // command path gives them after each down(). A host stall of a whole
        // layer minute between two of them would make silence legitimately;
        // such gaps are counted, and only they may produce a report.
        int gaps = 0;
        unsigned long prev = jiffies;

        for (int i = 0; i < 300; i++) {
                down(&workLock);
                zel_lock_heartbeat();
                up(&workLock);
                unsigned long now = jiffies;
                if (now - prev >= LOCK_DEBUG_SILENCE_MS)
                        gaps++;
                prev = now;
                msleep(500);
        }
        EXPECT_LE(atomic_read(&lock_debug_reports), gaps);
        // Every heartbeat is consumed.
        EXPECT_TRUE(wait_until([] { return atomic_read(&lock_wait_count) == 0; }, 10000));
}

TEST_F(WatchdogTest, EachRequestGetsOneListing)
{
        load();
        u64 from = log_next_seq();

        for (int i = 0; i < 3; i++)
                ASSERT_EQ(sys_ioctl(fd_, IOCTL_LIST_LOCKS, 0), 0);
        ASSERT_TRUE(
            wait_until([] { return atomic_read(&lock_debug_listings) >= 3; }, kReportWaitMs));
        msleep(5000);
        EXPECT_EQ(atomic_read(&lock_debug_listings), 3);
        EXPECT_EQ(atomic_read(&lock_print_count), 0);
        EXPECT_EQ(count(lines_since(from), kHeader), 3);
}

// ---------------------------------------------------------------------------
// What a listing shows.

TEST_F(WatchdogTest, ListingShowsHeaderAndStartedThreadCounters)
{
        load();
        struct cow_session *cs = session(1);
        struct io_thread **slots = cs->thread_info->io_threads;

        atomic_set(&total_cow_pages, 48);
        // Slot 0 is listed even before a thread took it; slot 1 has a thread;
        // slot 2 has counts but no thread and is left out.
        atomic_set(&slots[0]->pending_io, 3);
        atomic_set(&slots[0]->pending_anon_io, 1);
        atomic_set(&slots[1]->started, 1);
        atomic_set(&slots[1]->pending_io, 5);
        atomic_set(&slots[2]->pending_io, 9);

        std::vector<std::string> got = texts(listing());
        atomic_set(&total_cow_pages, 0);

        std::vector<std::string> want = {
            kHeader,
            "zel: ERROR: zel_watchdog: total_cow_pages: 48",
            "zel: ERROR: zel_watchdog: io_thread[0]->pendign_io: 3",
            "zel: ERROR: zel_watchdog: io_thread[0]->pending_anon_io: 1",
            "zel: ERROR: zel_watchdog: io_thread[1]->pendign_io: 5",
            "zel: ERROR: zel_watchdog: io_thread[1]->pending_anon_io: 0",
        };
        EXPECT_EQ(got, want);
}

TEST_F(WatchdogTest, ListingWithoutSessionIsTheHeaderOnly)
{
        load();
        std::vector<std::string> want = {kHeader, "zel: ERROR: zel_watchdog: total_cow_pages: 0"};

        EXPECT_EQ(texts(listing()), want);
}

// A global lock held by someone: its LOCKED line, but only when a session
// exists, since a report without sessions ends after the session-list probe.
struct global_case {
        const char *name;
        const char *line;
};

const global_case kGlobals[] = {
    {"session_work_lock", "zel_watchdog[270]: LOCKED(session_work_lock) "},
    {"workLock", "zel_watchdog[270]: LOCKED(workLock) "},
    {"record_list_lock", "zel_watchdog[270] LOCKED(record_list_lock) "},
};

class GlobalProbeTest : public WatchdogTest, public ::testing::WithParamInterface<global_case>
{
      protected:
        // Holds the case's lock while the listing runs.
        std::vector<struct log_line> listing_with_lock_held()
        {
                std::string name = GetParam().name;

                if (name == "record_list_lock") {
                        spin_holder hold(&record_list_lock);
                        return listing();
                }
                struct semaphore *sem = name == "workLock" ? &workLock : &session_work_lock;
                down(sem);
                std::vector<struct log_line> lines = listing();
                up(sem);
                return lines;
        }
};

TEST_P(GlobalProbeTest, HeldLockIsReportedWhenASessionExists)
{
        load();
        session(1);
        unsigned long start = jiffies;
        std::vector<struct log_line> lines = listing_with_lock_held();

        EXPECT_EQ(count(lines, kHeader), 1);
        EXPECT_EQ(count(lines, GetParam().line), 1) << GetParam().name;
        EXPECT_GE(jiffies - start, kProbeMs);
}

TEST_P(GlobalProbeTest, ReportWithoutSessionStopsBeforeTheGlobalLocks)
{
        load();
        std::vector<struct log_line> lines = listing_with_lock_held();

        EXPECT_EQ(count(lines, kHeader), 1);
        EXPECT_EQ(count(lines, GetParam().line), 0) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(EachGlobalLock, GlobalProbeTest, ::testing::ValuesIn(kGlobals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WatchdogTest, HeldSessionListLockEndsTheReport)
{
        load();
        struct cow_session *cs = session(1);

        down(&session_list_lock);
        std::vector<struct log_line> lines;
        {
                spin_holder hold(&cs->chunk_lock);
                lines = listing();
        }
        up(&session_list_lock);

        std::vector<std::string> want = {kHeader, "zel: ERROR: zel_watchdog: total_cow_pages: 0",
                                         kNoSessionList};
        EXPECT_EQ(texts(lines), want);
}

// A session spinlock held by someone, and what the listing says about it.
struct session_case {
        const char *name;
        spinlock_t *(*lock)(struct cow_session *cs);
        std::vector<std::string> lines;
};

const session_case kSessionLocks[] = {
    {"chunk_lock",
     [](struct cow_session *cs) { return &cs->chunk_lock; },
     {"zel_watchdog[270] LOCKED(cs->chunk_lock) id(7)"}},
    {"io_threads_lock",
     [](struct cow_session *cs) { return &cs->thread_info->io_threads_lock; },
     {"zel_watchdog[270] LOCKED(cs->thread_info->io_threads_lock) id(7)"}},
    // Also missed by the read-node lookup of the stripe's chunks up to the
    // mask: chunk 1 lies in another stripe.
    {"write_list_lock",
     [](struct cow_session *cs) { return &wl_stripe_of(cs, 0)->write_list_lock; },
     {"zel_watchdog[270] LOCKED(cs->write_list_lock) id(7)",
      "zel: ERROR: could not get write_list_lock for chunk: 0 on session: 7"}},
    {"write_list_lock_chunk1",
     [](struct cow_session *cs) { return &wl_stripe_of(cs, 1)->write_list_lock; },
     {"zel_watchdog[270] LOCKED(cs->write_list_lock) id(7)",
      "zel: ERROR: could not get write_list_lock for chunk: 1 on session: 7"}},
};

class SessionProbeTest : public WatchdogTest, public ::testing::WithParamInterface<session_case>
{
};

TEST_P(SessionProbeTest, HeldLockIsReportedWithTheSessionId)
{
        load();
        struct cow_session *cs = session(7, 2);
        std::vector<struct log_line> lines;
        {
                spin_holder hold(GetParam().lock(cs));
                lines = listing();
        }

        std::vector<std::string> got = texts(lines);
        // Header and the counters of slot 0, then the findings.
        ASSERT_GE(got.size(), 4u);
        got.erase(got.begin(), got.begin() + 4);
        EXPECT_EQ(got, GetParam().lines);
        for (const struct log_line &l : lines)
                EXPECT_EQ(l.level, 3) << l.text;
}

INSTANTIATE_TEST_SUITE_P(EachSessionLock, SessionProbeTest, ::testing::ValuesIn(kSessionLocks),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The chunk walk.

TEST_F(WatchdogTest, VirtLockHeldPastTheProbeIsReported)
{
        load();
        // The real table: the walk covers all of its chunk numbers.
        struct cow_session *cs = session(1, COW_TABLE_BUCKETS, COW_TABLE_BUCKETS);
        struct if_chunk *ic = in_flight(cs, 5);

        // The copy is published (real_lock free); the I/O thread still holds
        // virt_lock while it writes the chunk out.
        up(&ic->real_lock);
        unsigned long start = jiffies;
        std::vector<struct log_line> lines = listing();
        up(&ic->virt_lock);

        EXPECT_EQ(count(lines, "zel_watchdog[270]: LOCKED(ic->virt_lock) id(1), chunk(5)"), 1);
        EXPECT_EQ(count(lines, "zel_watchdog[270]: LOCKED(ic->real_lock) id(1), chunk(5)"), 0);
        EXPECT_GE(jiffies - start, kProbeMs);
}

TEST_F(WatchdogTest, LockReleasedWithinTheProbeIsNotReported)
{
        load();
        struct cow_session *cs = session(1);
        struct if_chunk *ic = in_flight(cs, 5);

        up(&ic->real_lock);
        // Released a second after the request: the probe, which cannot have
        // begun before the request, still has five seconds to go.
        zel::task_thread io("kor-io", [ic] {
                msleep(1000);
                up(&ic->virt_lock);
        });
        std::vector<struct log_line> lines = listing();
        io.join();

        EXPECT_EQ(count(lines, "zel_watchdog[270]: LOCKED(ic->virt_lock) id(1), chunk(5)"), 0);
}

TEST_F(WatchdogTest, WalkStopsAtTheHashMask)
{
        load();
        // Chunk table of 16 buckets (mask 15); in-flight table larger, so
        // chunk 16 can be in flight without ever being probed.
        struct cow_session *cs = session(1, 16, 64);

        in_flight(cs, 15);
        in_flight(cs, 16);
        read_node(cs, false, 3, 2, 1);
        read_node(cs, true, 4, 1, 0);
        read_node(cs, false, 16, 1, 1);
        std::vector<struct log_line> lines = listing();
        for (struct if_chunk *ic : chunks_) {
                up(&ic->real_lock);
                up(&ic->virt_lock);
        }

        std::vector<std::string> got = texts(lines);
        ASSERT_GE(got.size(), 4u);
        got.erase(got.begin(), got.begin() + 4);
        std::vector<std::string> want = {
            "zel: ERROR: found rbwl in locks on session 1 for chunk 3: writes(2) reads(1)",
            "zel: ERROR: found rbwl in locked on session 1 for chunk 4: writes(1) reads(0)",
            "zel_watchdog[270]: LOCKED(ic->real_lock) id(1), chunk(15)",
            "zel_watchdog[270]: LOCKED(ic->virt_lock) id(1), chunk(15)",
        };
        EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------------------
// A session started by the agent, served by two I/O threads.

class WatchdogSessionTest : public zel_test::DriverFixture
{
      protected:
        void SetUp() override
        {
                DriverFixture::SetUp();
                char tmpl[] = "/tmp/watchdog_test.XXXXXX";
                ASSERT_NE(mkdtemp(tmpl), nullptr);
                dir_ = tmpl;
                buf_ = (char *)mmap(NULL, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                ASSERT_NE(buf_, MAP_FAILED);
        }

        void TearDown() override
        {
                time_set_scale(1000);
                stop_all();
                for (auto &t : threads_)
                        t->join();
                for (int fd : fds_)
                        close(fd);
                for (const std::string &p : paths_)
                        unlink(p.c_str());
                rmdir(dir_.c_str());
                munmap(buf_, 2 * PAGE_SIZE);
                DriverFixture::TearDown();
        }

        // Thread `n` of session `id` with a backing file and a page of buffer
        // of its own; returns once the session has it.
        void add_io_thread(int id, int n)
        {
                std::string path = dir_ + "/backing" + std::to_string(n);
                int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                ASSERT_GE(fd, 0);
                paths_.push_back(path);
                fds_.push_back(fd);
                int ctl_fd = ctl_fd_;
                u64 addr = (u64)(unsigned long)(buf_ + n * PAGE_SIZE);
                threads_.push_back(std::make_unique<zel::task_thread>("kor-io", [=] {
                        struct zq_thread_info zti = {n, id, fd, (int32_t)PAGE_SIZE, addr};
                        sys_ioctl(ctl_fd, IOCTL_RUN_IO_THREAD, (unsigned long)&zti);
                }));
                ASSERT_EQ(wait_for_io_thread(id), 0);
        }

        std::string dir_;
        char *buf_ = nullptr;
        std::vector<int> fds_;
        std::vector<std::string> paths_;
        std::vector<std::unique_ptr<zel::task_thread>> threads_;
};

TEST_F(WatchdogSessionTest, ListLokcsShowsTheCountersOfBothThreads)
{
        int id = start(part_dev(1), (dir_ + "/cow").c_str());
        ASSERT_GT(id, 0);
        add_io_thread(id, 0);
        add_io_thread(id, 1);

        time_set_scale(10);
        int before = atomic_read(&lock_debug_listings);
        u64 from = log_next_seq();
        ASSERT_EQ(ctl(IOCTL_LIST_LOCKS, nullptr), 0);
        ASSERT_TRUE(wait_until([before] { return atomic_read(&lock_debug_listings) > before; },
                               kReportWaitMs));
        std::vector<struct log_line> lines = lines_since(from);

        EXPECT_EQ(count(lines, kHeader), 1);
        EXPECT_EQ(count(lines, "zel: ERROR: zel_watchdog: total_cow_pages: 0"), 1);
        for (int slot = 0; slot < 2; slot++) {
                std::string pfx = "zel: ERROR: zel_watchdog: io_thread[" + std::to_string(slot);
                EXPECT_EQ(count(lines, pfx + "]->pendign_io: 0"), 1) << slot;
                EXPECT_EQ(count(lines, pfx + "]->pending_anon_io: 0"), 1) << slot;
        }
        // Nothing of the unused slots, and no lock found held.
        for (const struct log_line &l : lines) {
                EXPECT_EQ(strstr(l.text, "io_thread[2]"), nullptr) << l.text;
                EXPECT_EQ(strstr(l.text, "LOCKED"), nullptr) << l.text;
        }
}

// ---------------------------------------------------------------------------
// The probes themselves.

TEST_F(WatchdogTest, ProbesTryForSixSecondsAndNeverWait)
{
        struct semaphore sem;
        spinlock_t lock;
        unsigned long flags;

        sema_init(&sem, 1);
        spin_lock_init(&lock);
        EXPECT_EQ(lock_debug_sem_lock(&sem), 0);
        EXPECT_EQ(down_trylock(&sem), 1); // the probe left it taken
        unsigned long start = jiffies;
        EXPECT_EQ(lock_debug_sem_lock(&sem), 1);
        EXPECT_GE(jiffies - start, kProbeMs);
        up(&sem);

        EXPECT_EQ(lock_debug_lock(&lock, &flags), 0);
        EXPECT_TRUE(spin_is_locked(&lock));
        spin_unlock_irqrestore(&lock, flags);
        {
                spin_holder hold(&lock);
                start = jiffies;
                EXPECT_EQ(lock_debug_lock(&lock, &flags), 1);
                EXPECT_GE(jiffies - start, kProbeMs);
        }
}

} // namespace
