// Failing disks, failing backing files and agents that misbehave: the origin
// never loses a write, the session reports a known reason, nothing leaks and
// the module unloads.
#include "tests/rel_harness.h"

#include "kernel/fault.h"

#include <gtest/gtest.h>

namespace
{

using namespace rel;

class IoFault : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(r_.up(), "");
        }
        void TearDown() override
        {
                EXPECT_EQ(r_.down(), "");
                report_figure("io_fault_scenarios", 1);
        }

        // The snapshot of `s` is exact, or invalid with `want` (any known
        // reason when NULL).
        void expect_snapshot(session *s, const char *want)
        {
                EXPECT_EQ(r_.check_snapshot(s), "");
                std::string why = r_.reason(s->id);
                if (want) {
                        EXPECT_EQ(why, want);
                }
        }

        rig r_;
};

constexpr u64 kP1 = kPart1Start * 512;

// A copy whose origin read fails: the write still lands, the session fails
// with "COPY CHUNK ERROR", other chunks stay readable.
TEST_F(IoFault, OriginReadErrorUnderACopy)
{
        session *s = r_.start(1, 1);
        ASSERT_NE(s, nullptr);
        struct disk_fault_plan plan = {};
        plan.read_fail_start = kPart1Start + 2 * 128;
        plan.read_fail_end = kPart1Start + 3 * 128;
        sd_disk_set_faults(r_.sd(), &plan);
        EXPECT_EQ(r_.origin_fill(kP1 + 2 * kChunk + 4096, 4096, 2), "");
        struct disk_fault_plan none = {};
        sd_disk_set_faults(r_.sd(), &none);
        EXPECT_EQ(r_.reason(s->id), "COPY CHUNK ERROR");
        EXPECT_EQ(r_.origin_fill(kP1 + 4 * kChunk, kChunk, 2), "");
        expect_snapshot(s, "COPY CHUNK ERROR");
        EXPECT_EQ(r_.check_origin(), "");
}

// Backing-file writes that fail, fall short or find no space: the I/O
// thread fails the session with "FILE IO ERROR" and leaves; the origin is
// untouched by it.
std::string mode_name(file_fault_mode m)
{
        return m == FILE_FAULT_EIO ? "Eio" : m == FILE_FAULT_ENOSPC ? "NoSpace" : "ShortWrite";
}

class BackingFault : public IoFault, public ::testing::WithParamInterface<file_fault_mode>
{
};

TEST_P(BackingFault, FailsTheSessionAndKeepsTheOrigin)
{
        session *s = r_.start(1, 2);
        ASSERT_NE(s, nullptr);
        file_fault_set_write(GetParam());
        fault_arm("file_write", NULL, 2, FAULT_REPEAT);
        for (int c = 0; c < 6; c++)
                EXPECT_EQ(r_.origin_fill(kP1 + c * kChunk, 8192, 2), "");
        EXPECT_TRUE(rig::eventually([&] { return r_.reason(s->id) != ""; }));
        fault_reset();
        EXPECT_EQ(r_.reason(s->id), "FILE IO ERROR");
        // An invalid session no longer copies.
        EXPECT_EQ(r_.origin_fill(kP1 + 10 * kChunk, kChunk, 3), "");
        expect_snapshot(s, "FILE IO ERROR");
        EXPECT_TRUE(rig::eventually([&] {
                for (auto &t : s->threads)
                        if (!t->done)
                                return false;
                return true;
        })) << "the I/O threads stay in a failed session";
        EXPECT_EQ(r_.check_origin(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, BackingFault,
                         ::testing::Values(FILE_FAULT_EIO, FILE_FAULT_ENOSPC, FILE_FAULT_SHORT),
                         [](const ::testing::TestParamInfo<file_fault_mode> &info) {
                                 return mode_name(info.param);
                         });

// An I/O thread whose descriptor names no file fails the session with
// "FILE ERROR" and exits once it has drained.
TEST_F(IoFault, IoThreadWithoutAFileExits)
{
        session *s = r_.start(1, 0);
        ASSERT_NE(s, nullptr);
        io_thread *t = r_.add_thread(s, 0, 987654);
        EXPECT_TRUE(r_.wait_thread(s));
        EXPECT_EQ(r_.origin_fill(kP1 + 3 * kChunk, 4096, 2), "");
        EXPECT_TRUE(rig::eventually([&] { return t->done.load(); }));
        EXPECT_EQ(r_.reason(s->id), "FILE ERROR");
        expect_snapshot(s, "FILE ERROR");
}

// A thread that leaves at once (its buffer is too small) never registers: the
// agent's thread wait fails and the no-thread shutdown ends the session.
TEST_F(IoFault, IoThreadThatLeavesAtOnce)
{
        session *s = r_.start(1, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(r_.origin_fill(kP1 + 5 * kChunk, 4096, 2), "");
        io_thread *t = r_.add_thread(s, 0, -1, 512);
        EXPECT_TRUE(rig::eventually([&] { return t->done.load(); }));
        EXPECT_FALSE(r_.wait_thread(s, true));
        r_.no_thread_shutdown(s);
        EXPECT_FALSE(r_.listed(s->id));
        EXPECT_EQ(r_.check_origin(), "");
}

// Stop and unload while writers and snapshot readers keep going.
TEST_F(IoFault, StopAndUnloadDuringHeavyIo)
{
        hang_guard guard(120, "stop and unload under I/O");
        session *a = r_.start(1, 2);
        session *b = r_.start(2, 2);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        std::atomic<bool> halt{false};
        std::atomic<int> ops{0};
        std::vector<std::unique_ptr<std::thread>> workers;
        std::vector<std::string> errs(4);
        for (int w = 0; w < 4; w++)
                workers.push_back(std::make_unique<std::thread>([&, w] {
                        // Each writer has a region of its own; two per partition.
                        u64 base =
                            (w < 2 ? kPart1Start : kPart2Start) * 512 + (w % 2) * 16 * kChunk;
                        for (u32 i = 0; i < 400 && !halt; i++) {
                                u64 off = base + ((i * 7919u) % (16 * 16)) * 4096;
                                errs[w] += r_.origin_fill(off, 4096, i + 2);
                                ops++;
                        }
                }));
        std::thread reader([&] {
                std::vector<u8> buf(4096);
                for (int i = 0; i < 200 && !halt; i++)
                        r_.snap_io(i % 2 ? a : b, false, (u64)(i % 16) * kChunk, buf.data(),
                                   buf.size());
        });
        while (ops < 100)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(r_.stop(a), 0);
        while (ops < 200)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int32_t n = 0;
        EXPECT_EQ(r_.ctl(IOCTL_UNLOAD, &n), 0);
        EXPECT_FALSE(r_.listed(b->id));
        halt = true;
        for (auto &w : workers)
                w->join();
        reader.join();
        for (auto &e : errs)
                EXPECT_EQ(e, "");
        EXPECT_EQ(r_.check_origin(), "");
}

// A snapshot device held open by an ordinary task: stop and unload refuse
// and keep the session whole; once it is closed both go through.
TEST_F(IoFault, SnapshotHeldOpenAtStop)
{
        session *s = r_.start(1, 1);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(r_.origin_fill(kP1 + 1 * kChunk, 4096, 2), "");
        std::mutex m;
        std::condition_variable cv;
        bool opened = false, release = false;
        zel::task_thread holder("mounter", [&] {
                int fd = sys_open(("/dev/zel" + std::to_string(s->id)).c_str(), O_RDONLY);
                std::unique_lock<std::mutex> l(m);
                opened = true;
                cv.notify_all();
                cv.wait(l, [&] { return release; });
                if (fd >= 0)
                        sys_close(fd);
        });
        {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return opened; });
        }
        struct snap_shot_request ssr;
        memset(&ssr, 0, sizeof(ssr));
        ssr.id = s->id;
        EXPECT_EQ(r_.ctl(IOCTL_STOP_ZEL, &ssr), -1);
        EXPECT_TRUE(r_.listed(s->id));
        int32_t n = 0;
        EXPECT_EQ(r_.ctl(IOCTL_UNLOAD, &n), -1);
        EXPECT_TRUE(r_.listed(s->id));
        EXPECT_EQ(r_.check_snapshot(s), "");
        EXPECT_EQ(r_.reason(s->id), "");
        {
                std::lock_guard<std::mutex> g(m);
                release = true;
        }
        cv.notify_all();
        holder.join();
        EXPECT_EQ(r_.stop(s), 0);
        EXPECT_EQ(r_.check_origin(), "");
}

} // namespace
