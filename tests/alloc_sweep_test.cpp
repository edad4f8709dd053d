// Every allocation of a scripted snapshot life may fail: the script (start
// with change tracking, I/O threads, origin writes that copy, snapshot reads
// and writes, every query, change-record collection, stop, unload) runs again
// and again with the Nth allocation of the layer failing, N = 1, 2, ... until a
// run meets no injected failure. Each run must end with no crash, nothing
// leaked, every origin write on the origin, each snapshot exact or invalidated
// with one of the driver's reasons, and the module unloadable.
//
// In CI the sweep takes every Nth point with a stride that keeps it short;
// ZEL_REL_SCALE >= 4 (make reliability) sweeps every point.
#include "tests/rel_harness.h"

#include "kernel/fault.h"

#include <gtest/gtest.h>

namespace
{

using namespace rel;

// One scripted life; adds what went wrong to *err.
typedef void (*script_fn)(rig &r, std::string *err);

// Checks the chunks the scripts touch and a few they leave alone.
void check(rig &r, session *s, std::string *err)
{
        if (s)
                *err += r.check_snapshot(s, nullptr, {0, 1, 3, 5, 6, 8, 9, 31});
}

// Change tracking on sda1 with one I/O thread.
void script_tracked_partition(rig &r, std::string *err)
{
        session *s = r.start(1, 1, USER_SPACE_FILE | ZEL_MODE_CHANGE_TRACKING);
        if (!s) {
                *err += "start failed twice; ";
                return;
        }
        u64 p1 = kPart1Start * 512;
        *err += r.origin_fill(p1 + 1 * kChunk, kChunk, 2);      // a whole chunk
        *err += r.origin_fill(p1 + 3 * kChunk + 4096, 4096, 2); // one block
        *err += r.origin_fill(p1 + 6 * kChunk - 4096, 8192, 2); // across a boundary
        std::vector<u8> buf(4096, 0x5a);
        r.snap_io(s, true, 8 * kChunk + 4096, buf.data(), buf.size(), "kor-writer");
        r.snap_io(s, true, 1 * kChunk, buf.data(), buf.size(), "kor-writer");
        r.queries(s);
        r.collect_records(false);
        check(r, s, err);
        *err += r.origin_fill(p1 + 1 * kChunk + 8192, 4096, 3); // copied already
        *err += r.origin_fill(p1 + 8 * kChunk, 4096, 3);        // written on the snapshot
        r.collect_records(true);
        check(r, s, err);
        if (r.stop(s) != 0)
                *err += "stop failed; ";
        int32_t n = 0;
        r.ctl(IOCTL_UNLOAD, &n);
}

// The whole disk and sda2 at once, two I/O threads each; one write lands on
// both origins.
void script_disk_and_partition(rig &r, std::string *err)
{
        session *d = r.start(0, 2);
        session *p = r.start(2, 2);
        if (!d || !p) {
                *err += "start failed twice; ";
                return;
        }
        u64 p2 = kPart2Start * 512;
        *err += r.origin_fill(p2 + 2 * kChunk, 2 * kChunk, 2);
        *err += r.origin_fill(5 * kChunk, 4096, 2);
        std::vector<u8> buf(8192, 0xa5);
        r.snap_io(p, false, 2 * kChunk, buf.data(), buf.size());
        r.snap_io(d, true, 3 * kChunk, buf.data(), buf.size(), "kor-writer");
        r.queries(d);
        check(r, d, err);
        check(r, p, err);
        if (r.stop(p) != 0 || r.stop(d) != 0)
                *err += "stop failed; ";
}

// One run with the nth call of `point` failing (0: none); the calls and
// hits of the run through *calls and *hits, problems as the result.
std::string one_run(script_fn script, unsigned long nth, unsigned long *calls, unsigned long *hits)
{
        rig r;
        std::string err = r.up(true);
        if (!err.empty())
                return "setup: " + err;
        if (nth)
                fault_arm("alloc", NULL, nth, FAULT_ONCE);
        else
                fault_count_calls(true);
        script(r, &err);
        *calls = fault_calls("alloc", NULL);
        *hits = fault_hits(NULL, NULL);
        fault_reset();
        err += r.down();
        return err;
}

struct sweep_case {
        const char *name;
        script_fn script;
};

constexpr unsigned long kShards = 4;

// A script and the shard of its fault points that one case sweeps: shard k
// takes the k-th point of every kShards, so the shards run side by side.
class AllocSweep : public ::testing::TestWithParam<std::tuple<sweep_case, unsigned long>>
{
};

TEST_P(AllocSweep, EveryAllocationFailureEndsClean)
{
        const sweep_case &sc = std::get<0>(GetParam());
        unsigned long shard = std::get<1>(GetParam());
        hang_guard guard(600, "the allocation sweep");
        unsigned long calls = 0, hits = 0;
        std::string err = one_run(sc.script, 0, &calls, &hits);
        ASSERT_EQ(err, "") << "clean run";
        ASSERT_GT(calls, 0u);
        // CI: about 40 runs per script; make reliability: every point.
        unsigned long stride = scale() >= 4 ? 1 : std::max(1ul, calls / 40);
        unsigned long runs = 0, points = 0;
        for (unsigned long n = 1 + shard * stride; n < 100000; n += kShards * stride) {
                err = one_run(sc.script, n, &calls, &hits);
                runs++;
                EXPECT_EQ(err, "") << "allocation " << n << " failing";
                if (!hits)
                        break;
                points++;
                if (!err.empty())
                        break;
        }
        printf("sweep %s/%lu: %lu fault points swept in %lu runs (stride %lu)\n", sc.name, shard,
               points, runs, stride * kShards);
        report_figure("sweep_points", points);
        report_figure("sweep_runs", runs);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, AllocSweep,
    ::testing::Combine(::testing::Values(sweep_case{"TrackedPartition", script_tracked_partition},
                                         sweep_case{"DiskAndPartition", script_disk_and_partition}),
                       ::testing::Range(0ul, kShards)),
    [](const ::testing::TestParamInfo<std::tuple<sweep_case, unsigned long>> &info) {
            return std::string(std::get<0>(info.param).name) + "_" +
                   std::to_string(std::get<1>(info.param));
    });

} // namespace
