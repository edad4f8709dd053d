// Sixteen held snapshots of one origin, one I/O thread each with an agent's
// staging buffer, under random origin writes and snapshot reads: every
// session must stay valid and every snapshot must read exactly what the
// origin held when it was taken. The driver's error lines are printed when a
// session fails, so a failure says which file step broke.
#include "tests/rel_harness.h"

#include "kernel/fault.h"

#include <gtest/gtest.h>

#include <random>
#include <shared_mutex>

namespace
{

using namespace rel;

constexpr int kSnapshots = 16;
constexpr size_t kAgentBuffer = 1 << 20; // the agent's default --buffer

// The driver's log lines that report an error.
std::string driver_errors()
{
        std::string out;
        for (const std::string &l : zel::dmesg())
                if (l.find("ERROR") != std::string::npos)
                        out += l + "\n";
        return out;
}

// Starts the I/O thread of `s` (staging buffer `buffer`) and waits for it at
// the host's pace, so that a loaded machine starting it late does not pass
// for a thread that never came; the fast clock returns. True when it came.
bool start_thread(rig &r, session *s, size_t buffer)
{
        r.add_thread(s, 0, -1, buffer);
        time_set_scale(1);
        bool came = r.wait_thread(s);
        time_set_scale(1000);
        return came;
}

// One round: the snapshots taken one after another while writers and readers
// run (writers pause only for the instant of each start, so the test knows
// what each snapshot must hold), then more writes, then every check.
void held_round(int round, unsigned long *writes, unsigned long *sectors)
{
        rig r;
        ASSERT_EQ(r.up(true), "");
        std::shared_mutex start_lock;      // writers shared, a start exclusive
        std::atomic<bool> starting{false}; // holds new writes back for a start
        std::atomic<bool> done{false};
        std::atomic<unsigned long> nwrites{0};
        std::vector<std::string> errs(4);
        std::mutex ids_lock;
        std::vector<session *> held; // guarded by ids_lock

        std::vector<std::thread> workers;
        for (int w = 0; w < 3; w++)
                workers.emplace_back([&, w] {
                        std::mt19937 rng(round * 10 + w + 1);
                        // Every third 4 KiB block is this writer's: writers
                        // share chunks but never a block, so the model's
                        // order of writes is the disk's.
                        const u64 blocks = kDiskSectors * 512 / 4096 / 3;
                        while (!done) {
                                size_t len = 4096;
                                u64 off = 4096 * (3 * (rng() % blocks) + (u64)w);
                                while (starting)
                                        std::this_thread::yield();
                                std::shared_lock<std::shared_mutex> g(start_lock);
                                errs[w] += r.origin_fill(off, len, (u32)rng());
                                nwrites++;
                        }
                });
        // A reader of the held snapshots, as a mount of them reads.
        workers.emplace_back([&] {
                std::mt19937 rng(round * 10 + 9);
                std::vector<u8> buf(kChunk);
                while (!done) {
                        session *s = nullptr;
                        {
                                std::lock_guard<std::mutex> g(ids_lock);
                                if (!held.empty())
                                        s = held[rng() % held.size()];
                        }
                        if (!s) {
                                std::this_thread::yield();
                                continue;
                        }
                        u64 pos = 4096 * (rng() % (s->sectors * 512 / 4096 - 16));
                        r.snap_io(s, false, pos, buf.data(), 4096 * (1 + rng() % 16));
                }
        });

        run_as("kor-agent", [&] {
                for (int k = 0; k < kSnapshots; k++) {
                        session *s;
                        starting = true;
                        {
                                std::unique_lock<std::shared_mutex> g(start_lock);
                                s = r.start(0, 0);
                        }
                        starting = false;
                        ASSERT_NE(s, nullptr) << "snapshot " << k;
                        ASSERT_TRUE(start_thread(r, s, kAgentBuffer)) << "snapshot " << k;
                        {
                                std::lock_guard<std::mutex> g(ids_lock);
                                held.push_back(s);
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
        done = true;
        for (auto &w : workers)
                w.join();
        for (auto &e : errs)
                EXPECT_EQ(e, "");
        *writes += nwrites;

        int failed = 0;
        for (auto &s : r.sessions()) {
                std::string why = r.reason(s->id);
                if (!why.empty()) {
                        failed++;
                        ADD_FAILURE()
                            << "round " << round << ": zel" << s->id << " failed: " << why;
                        continue;
                }
                EXPECT_EQ(r.check_snapshot(s.get(), sectors), "") << "round " << round;
        }
        if (failed)
                ADD_FAILURE() << failed << " of " << r.sessions().size()
                              << " sessions failed; the driver said:\n"
                              << driver_errors();
        EXPECT_EQ(r.down(), "");
}

// What the host may do to any pwrite or pread of a backing file (an
// interrupted call, a short one) and to a user copy of the staging buffer (a
// vm call turned down for want of memory) fails no session: the file moves
// every byte as a kernel's regular file does, the copy finishes as a kernel's
// copy of good memory does, and the snapshot reads what it must.
TEST(HeldSnapshots, InterruptedShortAndTurnedDownHostCallsFailNoSession)
{
        hang_guard guard(120, "the interrupted host calls run");
        rig r;
        ASSERT_EQ(r.up(true), "");
        session *s = nullptr;
        bool came = false;
        run_as("kor-agent", [&] {
                s = r.start(0, 0);
                came = s && start_thread(r, s, kChunk);
        });
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(came);
        // Every other host call of the backing file is cut short or
        // interrupted, for the first 64 calls each way.
        for (unsigned long n = 1; n <= 64; n += 2) {
                long cut = n % 4 == 1 ? -EINTR : 512;
                ASSERT_EQ(fault_arm_value("zel_host_write", NULL, n, FAULT_ONCE, cut), 0);
                ASSERT_EQ(fault_arm_value("zel_host_read", NULL, n, FAULT_ONCE, cut), 0);
                ASSERT_EQ(fault_arm_value("zel_uaccess_vm", NULL, 3 * n, FAULT_ONCE, -ENOMEM), 0);
        }
        std::mt19937 rng(5);
        for (int i = 0; i < 48; i++) {
                u64 off = kChunk * (rng() % (kDiskSectors * 512 / kChunk)) + 4096 * (rng() % 16);
                ASSERT_EQ(r.origin_fill(off, 4096, 2 + (u32)i), "");
                std::vector<u8> buf(kChunk);
                r.snap_io(s, false, off - off % kChunk, buf.data(), buf.size());
        }
        EXPECT_GT(fault_hits("zel_host_write", NULL), 0u);
        EXPECT_GT(fault_hits("zel_host_read", NULL), 0u);
        EXPECT_GT(fault_hits("zel_uaccess_vm", NULL), 0u);
        EXPECT_EQ(r.reason(s->id), "") << driver_errors();
        EXPECT_EQ(r.check_snapshot(s), "");
        EXPECT_EQ(r.down(), "");
}

TEST(HeldSnapshots, SixteenWithOneThreadEachStayExactUnderWrites)
{
        hang_guard guard(280, "the held snapshots run");
        unsigned long writes = 0, sectors = 0;
#if defined(__SANITIZE_THREAD__)
        // A round takes ThreadSanitizer some 16 s on a small machine.
        const int rounds = scale();
#else
        const int rounds = 2 * scale();
#endif

        for (int round = 0; round < rounds && !HasFailure(); round++)
                held_round(round, &writes, &sectors);
        printf("held snapshots: %d rounds of %d sessions, %lu origin writes, %lu sectors "
               "checked\n",
               rounds, kSnapshots, writes, sectors);
        report_figure("held_sessions", (unsigned long)(rounds * kSnapshots));
        report_figure("held_writes", writes);
        report_figure("oracle_sectors", sectors);
}

} // namespace
