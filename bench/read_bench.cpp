// Read-side benchmarks of the driver, in the driver_bench executable next to
// the write-side ones (same world, same figures: ns_per_op, ops_per_s, and
// the extra counters named below). bench/report.py sets them against each
// other in its read table.
//
//   read_scale/*        R reader tasks (1 or 4), random 4 KiB reads of the
//                       region: the origin (no session) or the snapshot of
//                       an untouched origin; each reader warms up first,
//                       then all read for the same fixed window from one
//                       start; ops_per_s of all readers. The snapshot rows
//                       measure their origin baseline in the same
//                       repetition too (origin_ops_per_s, vs_origin), and
//                       the same ratio per second of the readers' own CPU
//                       time (vs_origin_cpu: what other tasks of the host
//                       take from the readers left out)
//   backup/*            the agent's copy of the whole region from the
//                       snapshot device into a host file (kor::copy_device,
//                       1 MiB reads, 4 I/O threads): with no chunk copied,
//                       or with every chunk copied and in the backing files;
//                       mib_per_s
//   stop_under_load/*   16 sessions, each snapshot read by an agent task
//                       without pause (unchanged chunks, or chunks copied
//                       into the backing files), or by an ordinary task that
//                       opens the device, reads 16 pages and closes it, again
//                       and again; the sessions stopped one by one while
//                       the readers of the others go on; stop_ms_median and
//                       stop_ms_max of the stop commands
#include "bench/bench_run.h"
#include "bench/bench_world.h"

#include "kernel/sched.h"
#include "kernel/syscalls.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

using namespace bench;

namespace
{

constexpr uint64_t kReaderWarmOps = 10000; // unmeasured reads of each reader first
constexpr double kReaderWindowS = 0.125;   // the measured window of every reader
constexpr uint64_t kReaderBatch = 64;      // reads between two looks at the clock
constexpr int kStopSessions = 16;          // the driver's limit
constexpr size_t kBackupIo = 1 << 20;      // the agent's read size
constexpr uint64_t kStopCopied = 256;      // chunks in the backing files, read while stopping

// Where the readers of parallel_reads() meet before their measured window.
struct reader_start {
        int readers;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        double t0 = 0; // the window's start, written before go
        std::optional<perf_window> profiled;
};

// The CPU time the calling thread has run, in seconds.
double thread_cpu_now()
{
        struct timespec ts;

        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Waits until every reader of `rs` is here; the last one opens the window.
// Returns its start.
double meet_readers(reader_start &rs)
{
        if (rs.ready.fetch_add(1) + 1 == rs.readers) {
                rs.profiled.emplace();
                rs.t0 = now();
                rs.go.store(true, std::memory_order_release);
        }
        while (!rs.go.load(std::memory_order_acquire))
                std::this_thread::yield();
        return rs.t0;
}

// `readers` tasks, each with its own descriptor of `node` (opened in its own
// task) and its own random pages: an unmeasured warm-up, then reads from a
// common start for kReaderWindowS each, outside the open and close. Reads
// per second of all readers together (the sum of each reader's reads over
// its own window), with the reads in *ops and the CPU seconds the readers
// ran in their windows in *cpu_s, or -1 on a failed read.
double parallel_reads(const std::string &node, int readers, uint64_t *ops, double *cpu_s)
{
        reader_start rs;
        std::vector<uint64_t> done((size_t)readers, 0);
        std::vector<double> took((size_t)readers, 0);
        std::vector<double> ran((size_t)readers, 0);
        bool ok = true;

        rs.readers = readers;
        run_tasks(
            readers, "bench_rd",
            [&](int k) {
                    int fd = sys_open(node.c_str(), O_RDONLY);
                    std::vector<unsigned char> buf(kIo);
                    rng r(42 + (uint64_t)k);
                    bool good = fd >= 0;
                    for (uint64_t i = 0; i < kReaderWarmOps && good; i++)
                            good = read4k(fd, buf.data(), r.below(kRegionPages) * kIo);
                    double t0 = meet_readers(rs);
                    double c0 = thread_cpu_now();
                    double t = 0;
                    uint64_t n = 0;
                    while (good && t < kReaderWindowS) {
                            for (uint64_t i = 0; i < kReaderBatch && good; i++)
                                    good = read4k(fd, buf.data(), r.below(kRegionPages) * kIo);
                            n += kReaderBatch;
                            t = now() - t0;
                    }
                    ran[(size_t)k] = thread_cpu_now() - c0;
                    done[(size_t)k] = n;
                    took[(size_t)k] = t;
                    if (fd >= 0)
                            sys_close(fd);
                    return good;
            },
            &ok);
        rs.profiled.reset();
        double rate = 0;
        *ops = 0;
        *cpu_s = 0;
        for (int k = 0; k < readers; k++) {
                rate += (double)done[(size_t)k] / took[(size_t)k];
                *ops += done[(size_t)k];
                *cpu_s += ran[(size_t)k];
        }
        return ok ? rate : -1;
}

// What the passes of one side of read_scale add up to.
struct read_scale_sum {
        uint64_t ops = 0; // reads in the measured windows
        double secs = 0;  // each pass's reads at that pass's rate
        double cpu_s = 0; // the readers' own CPU time in their windows
};

// One pass of read_scale: `readers` readers of the origin, or of the
// snapshot of a session started for the pass and stopped after it. Adds the
// pass's reads, the seconds they took at its rate and the readers' CPU
// seconds to *p; the reason of a failure, or NULL.
const char *read_scale_pass(bool snapshot, int readers, read_scale_sum *p)
{
        std::unique_ptr<kor::session> s;
        std::string node = "/dev/sda1";
        uint64_t n = 0;
        double cpu_s = 0;

        if (snapshot) {
                s = world::get().start_session(1, false);
                node = s->device_node();
        }
        double rate = parallel_reads(node, readers, &n, &cpu_s);
        if (s) {
                s->check();
                s->stop();
        }
        if (rate < 0)
                return "short read";
        p->ops += n;
        p->secs += (double)n / rate;
        p->cpu_s += cpu_s;
        return nullptr;
}

// Random reads of the origin, or of an untouched origin's snapshot. The
// snapshot rows also measure their own origin baseline in the same
// repetition, in passes ordered origin, snapshot, snapshot, origin (each
// snapshot pass on a session of its own, so that no origin pass runs with a
// session on the disk): origin_ops_per_s and vs_origin, the ratio of the
// two, which a load that drifts during the repetition moves far less than
// it moves two separate rows; vs_origin_cpu, the same ratio of reads per
// second of the readers' own CPU time, tells a slower read from a reader
// that other tasks kept off its CPU (the two agree when nothing did).
void BM_read_scale(benchmark::State &state, bool snapshot, int readers)
{
        once(state, [&]() -> const char * {
                read_scale_sum run, base;
                const char *err = nullptr;

                if (!snapshot) {
                        err = read_scale_pass(false, readers, &run);
                } else {
                        for (bool snap : {false, true, true, false, true, false, false, true}) {
                                if (!err)
                                        err = read_scale_pass(snap, readers, snap ? &run : &base);
                        }
                }
                if (err)
                        return err;
                set_time(state, run.secs, run.ops);
                if (snapshot) {
                        double rate = (double)base.ops / base.secs;
                        state.counters["origin_ops_per_s"] = rate;
                        state.counters["vs_origin"] = (double)run.ops / run.secs / rate;
                        state.counters["vs_origin_cpu"] =
                            ((double)run.ops / run.cpu_s) / ((double)base.ops / base.cpu_s);
                }
                return nullptr;
        });
}

// Where the backup goes: a RAM file system when the host has one, so that
// the host disk's write-back (busy with the backing files after a copy) does
// not decide the figure; else beside the backing files.
std::string backup_path(world &w)
{
        std::string shm = "/dev/shm";
        if (access(shm.c_str(), W_OK) == 0)
                return shm + "/zel_bench_backup." + std::to_string(getpid());
        return w.dir() + "/backup.img";
}

// The agent's backup of the region, every chunk copied first or none.
void BM_backup(benchmark::State &state, bool copied)
{
        once(state, [&]() -> const char * {
                world &w = world::get();
                auto s = w.start_session(4, false);
                if (copied && !copy_chunks(0, kChunks))
                        return "cannot copy every chunk";
                std::string out = backup_path(w);
                double t0 = now();
                uint64_t bytes;
                {
                        perf_window profiled;
                        bytes = kor::copy_device(s->device_node(), kRegionBytes, out, kBackupIo,
                                                 s.get());
                }
                double t = now() - t0;
                unlink(out.c_str());
                s->check();
                s->stop();
                if (bytes != kRegionBytes)
                        return "short backup";
                set_time(state, t, kRegionPages);
                state.counters["mib_per_s"] = (double)kRegionBytes / (1 << 20) / t;
                return nullptr;
        });
}

double median_of(std::vector<double> v)
{
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
}

// 16 sessions read without pause by agent tasks; each stop command timed
// while the others' readers go on. A reader ends when its session's device
// fails its read (the session stopped).
enum class stop_readers { unchanged, copied, reopening };

void BM_stop_under_load(benchmark::State &state, stop_readers kind)
{
        bool copied = kind == stop_readers::copied;
        bool reopening = kind == stop_readers::reopening;
        once(state, [&]() -> const char * {
                world &w = world::get();
                std::vector<std::unique_ptr<kor::session>> ss;
                for (int k = 0; k < kStopSessions; k++)
                        ss.push_back(w.start_session(1, false));
                uint64_t span = kRegionPages;
                if (copied) {
                        if (!copy_chunks(0, kStopCopied))
                                return "cannot copy the chunks";
                        span = kStopCopied * kPagesPerChunk;
                }
                std::vector<std::string> nodes;
                for (auto &s : ss)
                        nodes.push_back(s->device_node());
                std::atomic<int> reading{0};
                std::atomic<bool> quit{false}; // every stop done, failed or not
                std::atomic<uint64_t> reads{0};
                std::vector<double> stop_s;
                const char *err = nullptr;
                bool ok = true;
                run_tasks(
                    kStopSessions + 1, reopening ? "bench_rd" : "kor_rd",
                    [&](int k) {
                            if (k < kStopSessions && reopening) {
                                    // An ordinary reader: open, 16 reads, close, again.
                                    std::vector<unsigned char> buf(kIo);
                                    rng r(7 + (uint64_t)k);
                                    uint64_t n = 0;
                                    bool counted = false;
                                    while (!quit) {
                                            int fd = sys_open(nodes[(size_t)k].c_str(), O_RDONLY);
                                            if (fd < 0)
                                                    break;
                                            if (!counted) {
                                                    counted = true;
                                                    reading++;
                                            }
                                            for (int i = 0; i < 16; i++)
                                                    n += read4k(fd, buf.data(),
                                                                r.below(kRegionPages) * kIo);
                                            sys_close(fd);
                                    }
                                    reads += n;
                                    return counted;
                            }
                            if (k < kStopSessions) {
                                    int fd = sys_open(nodes[(size_t)k].c_str(), O_RDONLY);
                                    if (fd < 0)
                                            return false;
                                    std::vector<unsigned char> buf(kIo);
                                    rng r(7 + (uint64_t)k);
                                    reading++;
                                    uint64_t n = 0;
                                    while (!quit && read4k(fd, buf.data(), r.below(span) * kIo))
                                            n++;
                                    reads += n;
                                    sys_close(fd);
                                    return true;
                            }
                            // The stopper, once every reader runs.
                            while (reading < kStopSessions)
                                    std::this_thread::yield();
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                            perf_window profiled;
                            for (auto &s : ss) {
                                    double t0 = now();
                                    try {
                                            s->stop();
                                    } catch (const std::exception &) {
                                            err = "stop failed";
                                    }
                                    stop_s.push_back(now() - t0);
                                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                            }
                            quit = true;
                            return true;
                    },
                    &ok);
                if (err)
                        return err;
                if (!ok)
                        return "a reader could not open its snapshot";
                double total = 0;
                for (double x : stop_s)
                        total += x;
                set_time(state, total, stop_s.size());
                state.counters["stop_ms_median"] = median_of(stop_s) * 1e3;
                state.counters["stop_ms_max"] =
                    *std::max_element(stop_s.begin(), stop_s.end()) * 1e3;
                state.counters["reads"] = (double)reads.load();
                return nullptr;
        });
        world::get().reload_driver();
}

#define ONCE_READ ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)

BENCHMARK_CAPTURE(BM_read_scale, origin_r1, false, 1) ONCE_READ;
BENCHMARK_CAPTURE(BM_read_scale, snapshot_r1, true, 1) ONCE_READ;
BENCHMARK_CAPTURE(BM_read_scale, origin_r4, false, 4) ONCE_READ;
BENCHMARK_CAPTURE(BM_read_scale, snapshot_r4, true, 4) ONCE_READ;
BENCHMARK_CAPTURE(BM_backup, uncopied, false) ONCE_READ;
BENCHMARK_CAPTURE(BM_backup, copied, true) ONCE_READ;
BENCHMARK_CAPTURE(BM_stop_under_load, unchanged, stop_readers::unchanged) ONCE_READ;
BENCHMARK_CAPTURE(BM_stop_under_load, copied, stop_readers::copied) ONCE_READ;
BENCHMARK_CAPTURE(BM_stop_under_load, reopening, stop_readers::reopening) ONCE_READ;

} // namespace
