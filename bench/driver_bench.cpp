// What the driver costs, measured side by side with the bare RAM disk in one
// run. Each benchmark is one fixed workload (Iterations(1), manual time) whose
// figures are user counters: ns_per_op (wall time per request, or per request
// of all writers together), ops_per_s, and for some the extra figures named
// below. bench/report.py turns them into ratios against the baselines of the
// same run.
//
//   baseline/*          4 KiB sys_pwrite/sys_pread on sda1, no session
//   floor               the unavoidable work of a first write: read 64 KiB of
//                       the origin, write 64 KiB into a file, write 4 KiB
//   rewrite             random 4 KiB writes to chunks all copied already,
//                       against the bare disk in slices between them:
//                       bare_ns_per_op, vs_bare (rewrite_run)
//   rewrite_ladder/*    (ZEL_BENCH_LADDER=1) BM_rewrite's requests against
//                       the bare disk, one step of the driver at a time: the
//                       bare disk itself, another bare disk, the origin with
//                       no hook, the same after a session copied every chunk
//                       and stopped, the hook with no session of the
//                       origin's, a settled session (vs_bare)
//   beside_session/*    1 or 8 writers on the origin while a session covers
//                       only sda2, the other partition of its disk, against
//                       the bare disk in slices between them (vs_bare)
//   first_write/*       random 4 KiB writes, each to a chunk not copied yet;
//                       e2e_ns_per_op includes the I/O threads' backing-file
//                       writes up to the last; peaks of total_cow_pages and RSS
//   two_sessions/io1    first writes with two sessions on the origin against
//                       one, in alternating passes of the same benchmark
//   snap_read/*         4 KiB reads of the snapshot device: unchanged chunks
//                       (served from the origin), copied chunks still in
//                       memory, copied chunks in the backing file
//   scale_write/*       1, 2, 4, 8 writer tasks on distinct chunks: the bare
//                       disk, or rewrites against the bare disk in slices
//                       between them (bare_ops_per_s, vs_bare)
//   change_records      records queued by rewrites and taken 4096 at a time
//   session_start       medians of start, freeze, frozen and stop times
//   bounded_memory/*    first writes by one writer against one slower I/O
//                       thread: pages held against max_cow_pages, writer and
//                       drain rates (ZEL_BENCH_BOUNDED_SECONDS=30 adds the
//                       30 s run as bounded_memory/long)
#include "bench/bench_run.h"
#include "bench/bench_world.h"

#include "driver/cow.h"

#include "kernel/sched.h"
#include "kernel/syscalls.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace bench;

namespace
{

constexpr uint64_t kOps = 100000;        // requests of a single-task run
constexpr uint64_t kTaskOps = 20000;     // least requests of each task of a scaling run
constexpr uint64_t kScaleOps = 60000;    // least requests of all tasks of a scaling run
constexpr uint64_t kMemChunks = 64;      // copies kept in memory: below one I/O thread's batch
constexpr uint64_t kMemReads = 50000;    // reads of those copies
constexpr uint64_t kFileChunks = 1024;   // copies read back from the backing file
constexpr uint64_t kFileReads = 10000;   // reads of those copies
constexpr uint64_t kRecords = 32 * 4096; // change records of one phase
constexpr int kRecordBatch = 4096;
constexpr int kStartCycles = 21;

// Page numbers in the order a run visits them: sequential over the region, or
// random with a fixed seed (the same for a baseline and what it is set against).
struct pages {
        bool random;
        uint64_t limit, i = 0;
        rng r;
        pages(bool rnd, uint64_t lim, uint64_t seed) : random(rnd), limit(lim), r(seed) {}
        uint64_t next()
        {
                return random ? r.below(limit) : i++ % limit;
        }
};

// `ops` 4 KiB requests on `fd` by one task, pages from `p`, page offset `base`.
// Returns the seconds taken, or -1 on a failed request.
double one_task_io(int fd, bool write, pages p, uint64_t ops, uint64_t base = 0)
{
        bool ok = true;
        double t = run_tasks(
            1, "bench_io",
            [&](int) {
                    std::vector<unsigned char> buf(kIo, 0x5a);
                    for (uint64_t i = 0; i < ops; i++) {
                            uint64_t pos = (base + p.next()) * kIo;
                            if (!(write ? write4k(fd, buf.data(), pos)
                                        : read4k(fd, buf.data(), pos)))
                                    return false;
                    }
                    return true;
            },
            &ok);
        return ok ? t : -1;
}

// The work both sides of a write row do before their measured pass: the
// writes that copy every chunk (on the bare disk they only write), then one
// unmeasured pass of the measured requests, so that neither side meets the
// caches, page tables or the layer's allocators in a state the other side
// left warm or cold (the copies stream 256 MiB through the caches). The
// reason it failed, or NULL.
const char *prepare_write_pass(bool random)
{
        if (!copy_chunks(0, kChunks))
                return "cannot copy every chunk";
        if (one_task_io(world::get().origin_fd(), true, pages(random, kRegionPages, 42), kOps) < 0)
                return "short I/O";
        return nullptr;
}

// 1. The bare RAM disk. The writes are prepared as the rewrites are.
void BM_baseline(benchmark::State &state, bool write, bool random)
{
        once(state, [&]() -> const char * {
                if (const char *why = write ? prepare_write_pass(random) : nullptr)
                        return why;
                auto profiled = std::make_unique<perf_window>();
                double t = one_task_io(world::get().origin_fd(), write,
                                       pages(random, kRegionPages, 42), kOps);
                profiled.reset();
                if (t < 0)
                        return "short I/O";
                set_time(state, t, kOps);
                return nullptr;
        });
}

// 3 (floor). What a first write cannot avoid, done by one task: the old chunk
// read, its write into a file, the new data written.
void BM_floor(benchmark::State &state)
{
        once(state, [&]() -> const char * {
                world &w = world::get();
                std::string path = w.dir() + "/floor";
                int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                if (fd < 0)
                        return "cannot create the floor file";
                std::vector<uint64_t> order = permutation(kChunks, 7);
                bool ok = true;
                double t = run_tasks(
                    1, "bench_io",
                    [&](int) {
                            std::vector<unsigned char> chunk(kChunk), buf(kIo, 0x77);
                            rng r(8);
                            for (uint64_t i = 0; i < kChunks; i++) {
                                    uint64_t c = order[i];
                                    if (sys_pread(w.origin_fd(), chunk.data(), kChunk,
                                                  (off_t)(c * kChunk)) != (ssize_t)kChunk)
                                            return false;
                                    if (pwrite(fd, chunk.data(), kChunk, (off_t)(i * kChunk)) !=
                                        (ssize_t)kChunk)
                                            return false;
                                    if (!write4k(w.origin_fd(), buf.data(),
                                                 c * kChunk + r.below(kPagesPerChunk) * kIo))
                                            return false;
                            }
                            return true;
                    },
                    &ok);
                close(fd);
                unlink(path.c_str());
                if (!ok)
                        return "floor I/O failed";
                set_time(state, t, kChunks);
                return nullptr;
        });
}

// CPU time of the calling host thread in seconds.
double thread_cpu_seconds()
{
        struct timespec ts;

        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Requests of each writer's measured pass with `tasks` writers: at least
// kTaskOps, and kScaleOps in all for few writers, so that one writer's pass
// lasts about 60 ms rather than 20 (a burst of the machine's other load
// counts for less).
uint64_t scale_ops(int tasks)
{
        return std::max(kTaskOps, kScaleOps / (uint64_t)tasks);
}

// Writer `k` of `tasks`: `ops` random 4 KiB writes on `fd` to its own chunks
// (chunk number k mod tasks), the requests drawn from `r`, which a writer
// seeds with 42 + k so that every pass of it makes the same requests. False
// on a short write.
bool scale_writes(int fd, int tasks, int k, uint64_t ops, rng &r)
{
        io_buffer buf(kIo, 0x5a);
        uint64_t per = kChunks / (uint64_t)tasks;

        for (uint64_t i = 0; i < ops; i++) {
                uint64_t c = (uint64_t)k + (uint64_t)tasks * r.below(per);
                if (!write4k(fd, buf.data(), c * kChunk + r.below(kPagesPerChunk) * kIo))
                        return false;
        }
        return true;
}

// Requests of the unmeasured pass before a measured pass of `ops` requests:
// the first of the measured ones, enough for a fresh thread to reach its
// steady rate (it does after about 5000 requests).
uint64_t warm_ops(uint64_t ops)
{
        return std::min(ops, std::max<uint64_t>(10000, ops / 4));
}

// Writes the first 4 KiB of every chunk of the region of `fd` once; false on
// a short write.
bool touch_chunks(int fd)
{
        io_buffer buf(kIo, 0xc3);

        for (uint64_t c = 0; c < kChunks; c++)
                if (!write4k(fd, buf.data(), c * kChunk))
                        return false;
        return true;
}

constexpr int kSlices = 20; // measured slices of each side of a rewrite run

// The requests of writer `k` of a run: `ops` 4 KiB writes on `fd` drawn from
// `r`, which a writer seeds with 42 + k so that every pass of it makes the
// same requests. False on a short write.
using writes_fn = std::function<bool(int fd, int k, uint64_t ops, rng &r)>;

// The two sides of an alternating run, set up once its session runs:
// open(s, fd) gives fd[0], the side measured against (the bare disk, or the
// origin), and fd[1], the driver's; close() runs before the session stops.
// `ref` names the first side's counters ("bare": bare_ops_per_s, vs_bare).
// start(io_threads) starts the run's session (NULL: the run has none); left
// empty, the run's session is one on the origin.
struct run_sides {
        const char *ref;
        std::function<bool(kor::session *s, int fd[2])> open;
        std::function<void()> close;
        std::function<std::unique_ptr<kor::session>(int io_threads)> start = {};
};

// With $ZEL_BENCH_SLICES naming a file, appends to it one line per measured
// slice of an alternating run: the reference's name, the side (0 reference, 1
// driver) and the slice's span in host monotonic seconds (now()), so that a
// profile taken with `perf record -k CLOCK_MONOTONIC` over whole runs can be
// split by side. Does nothing without it.
void log_slices(const std::string &name, const std::vector<double> &first,
                const std::vector<double> &last, int warm, const std::function<bool(int)> &side)
{
        const char *path = getenv("ZEL_BENCH_SLICES");
        if (!path || !*path)
                return;
        FILE *f = fopen(path, "a");
        if (!f)
                return;
        for (size_t p = (size_t)warm; p < first.size(); p++)
                fprintf(f, "%s %d %.9f %.9f\n", name.c_str(), side((int)p) ? 1 : 0, first[p],
                        last[p]);
        fclose(f);
}

// Requests by `tasks` tasks that stay the same through the run, in phases
// that all of them start together (run_task_phases), on the two sides of
// `sides` with a session of `io_threads` I/O threads on the origin: an
// unmeasured pass (warm_ops) per task on each, then the measured pass on each
// in kSlices slices alternating between the two (reference, driver, driver,
// reference, ...), the same requests on both, from page-aligned buffers. On this VM the bare disk's
// rate drifts by 10-30% within a second, more than what the driver adds, so a rewrite pass and a
// bare pass measured seconds (or even 100 ms) apart differ by the drift, while two slices a few
// milliseconds apart see the same machine; and on a freshly made thread the
// first thousands of requests run 10-25% slower, so every measured pass
// follows an unmeasured one on the same threads.
//
// ops_per_s is the driver side's throughput, REF_ops_per_s the reference's in
// the slices between them, vs_REF their ratio: the requests of a side over
// the time its slices took, each from the first task's start to the last
// task's end (the wake-up after the release counts on neither side; with
// more tasks than CPUs the tasks' own times would overlap and overstate the
// rate). Sleeps; the reason it failed, or NULL.
const char *alternate_run(benchmark::State &state, int tasks, int io_threads, uint64_t ops,
                          const writes_fn &writes, const run_sides &sides)
{
        world &w = world::get();
        std::unique_ptr<kor::session> s;
        std::vector<rng> rs, bs;
        int fd[2] = {-1, -1};
        bool opened = false;
        const int warm = 2, phases = warm + 2 * kSlices;
        // Measured phases of the driver's side: the second of each
        // reference-first pair and the first of each driver-first one.
        auto is_rewrite = [&](int p) {
                int j = p - warm;
                return j >= 0 && ((j / 2) % 2 == 0) == (j % 2 == 1);
        };
        auto between = [&](int p) {
                if (p != 0)
                        return true;
                try {
                        s = sides.start ? sides.start(io_threads)
                                        : w.start_session(io_threads, false);
                        opened = sides.open(s.get(), fd);
                        return opened;
                } catch (const std::exception &e) {
                        fprintf(stderr, "bench: %s\n", e.what());
                        return false;
                }
        };
        // Per side (0 reference, 1 driver): CPU seconds of all tasks; per
        // phase, the first task's start and the last task's end.
        std::vector<std::atomic<double>> cpu(2);
        std::vector<double> first(phases, 1e300), last(phases, 0);
        std::mutex span_lock;
        for (int k = 0; k < tasks; k++) {
                rs.emplace_back(42 + (uint64_t)k);
                bs.emplace_back(42 + (uint64_t)k);
        }
        auto pass = [&](int k, int p) {
                if (p < warm) {
                        rng r(42 + (uint64_t)k);
                        return writes(fd[p != 1], k, warm_ops(ops), r);
                }
                bool rw = is_rewrite(p);
                double c0 = thread_cpu_seconds(), t0 = now();
                bool wrote = writes(fd[rw], k, ops / kSlices, rw ? rs[(size_t)k] : bs[(size_t)k]);
                double t1 = now();
                cpu[rw].fetch_add(thread_cpu_seconds() - c0);
                std::lock_guard<std::mutex> g(span_lock);
                first[(size_t)p] = std::min(first[(size_t)p], t0);
                last[(size_t)p] = std::max(last[(size_t)p], t1);
                return wrote;
        };
        bool ok = true;
        run_task_phases(tasks, "bench_wr", phases, pass, between, &ok, is_rewrite);
        if (opened && sides.close)
                sides.close();
        if (s) {
                s->check();
                s->stop();
        }
        if (!ok)
                return "short I/O";
        double n = (double)(ops * (uint64_t)tasks), secs[2] = {0, 0};
        for (int p = warm; p < phases; p++)
                secs[is_rewrite(p)] += last[(size_t)p] - first[(size_t)p];
        log_slices(sides.ref, first, last, warm, is_rewrite);
        set_time(state, secs[1], (uint64_t)n);
        // The tasks' own CPU time per request: what the path costs apart
        // from the time they spent off the CPU.
        std::string ref = sides.ref;
        state.counters["cpu_ns_per_op"] = cpu[1] * 1e9 / n;
        state.counters[ref + "_ops_per_s"] = n / secs[0];
        state.counters[ref + "_ns_per_op"] = secs[0] * 1e9 / n;
        state.counters[ref + "_cpu_ns_per_op"] = cpu[0] * 1e9 / n;
        state.counters["vs_" + ref] = secs[0] / secs[1];
        return nullptr;
}

// Rewrites by `tasks` writers against the bare disk (alternate_run): the
// origin with every chunk copied, and the bare disk of the same layout
// (world::bare_fd(), never in a session: the first 4 KiB of every chunk
// written, as the copies wrote the origin's). Sleeps; the reason it failed,
// or NULL.
const char *rewrite_run(benchmark::State &state, int tasks, int io_threads, uint64_t ops,
                        const writes_fn &writes)
{
        world &w = world::get();
        run_sides sides{"bare",
                        [&](kor::session *, int fd[2]) {
                                fd[0] = w.bare_fd();
                                fd[1] = w.origin_fd();
                                return touch_chunks(fd[0]) && copy_chunks(0, kChunks);
                        },
                        {}};
        return alternate_run(state, tasks, io_threads, ops, writes, sides);
}

// The requests of BM_rewrite's writer: `ops` 4 KiB writes on `fd` to random
// pages of the region drawn from `r`. False on a short write.
bool random_writes(int fd, int, uint64_t ops, rng &r)
{
        io_buffer buf(kIo, 0x5a);
        for (uint64_t i = 0; i < ops; i++)
                if (!write4k(fd, buf.data(), r.below(kRegionPages) * kIo))
                        return false;
        return true;
}

// 2. Rewrites of chunks that are all copied, random pages of the region by
// one writer, against the bare disk in slices between them (rewrite_run).
void BM_rewrite(benchmark::State &state)
{
        once(state,
             [&]() -> const char * { return rewrite_run(state, 1, 1, kOps, random_writes); });
}

// The rungs of BM_rewrite_ladder: what the driver side of each is.
enum class rung {
        self,    // the bare disk itself: what the alternation alone shows
        bare,    // a second bare disk, made later than the first, filled alone
        origin,  // the origin, no session and no hook on its disk
        copied,  // the origin, after a session copied every chunk and stopped
        hook,    // the origin, the hook on its disk for a session on sda2 alone
        settled, // the origin, a session on it with every chunk copied
};

// Writes on the side of rung `r` against the bare disk in slices between
// them (alternate_run): BM_rewrite's requests for one writer, scale_writes()
// for more. Every rung's chunks have their first 4 KiB written before the
// run, on both sides, as copying writes them; the sessions have one I/O
// thread. Sleeps; the reason it failed, or NULL.
const char *ladder_run(benchmark::State &state, rung r, int tasks)
{
        world &w = world::get();
        bool want_hook = r == rung::hook || r == rung::settled;
        run_sides sides{"bare",
                        [&](kor::session *, int fd[2]) {
                                fd[0] = w.bare_fd(0);
                                fd[1] = r == rung::self   ? fd[0]
                                        : r == rung::bare ? w.bare_fd(1)
                                                          : w.origin_fd();
                                if (w.origin_hooked() != want_hook)
                                        return false;
                                if (!touch_chunks(fd[0]))
                                        return false;
                                if (r == rung::self)
                                        return true;
                                return r == rung::settled ? copy_chunks(0, kChunks)
                                                          : touch_chunks(fd[1]);
                        },
                        {},
                        [&](int io_threads) -> std::unique_ptr<kor::session> {
                                if (r == rung::hook)
                                        return w.start_session_on(w.spare(), "sda2", io_threads);
                                if (r == rung::settled)
                                        return w.start_session(io_threads, false);
                                if (r == rung::copied) {
                                        auto s = w.start_session(io_threads, false);
                                        if (!copy_chunks(0, kChunks))
                                                throw std::runtime_error("short I/O");
                                        s->check();
                                        s->stop();
                                }
                                return nullptr;
                        }};
        if (tasks == 1)
                return alternate_run(state, 1, 1, kOps, random_writes, sides);
        auto writes = [tasks](int fd, int k, uint64_t n, rng &gen) {
                return scale_writes(fd, tasks, k, n, gen);
        };
        return alternate_run(state, tasks, 1, scale_ops(tasks), writes, sides);
}

// Where a settled rewrite's gap to the bare disk builds up, one step a rung
// (ladder_run, one writer). Run with ZEL_BENCH_LADDER=1 (not a row of make
// bench).
void BM_rewrite_ladder(benchmark::State &state, rung r)
{
        once(state, [&]() -> const char * { return ladder_run(state, r, 1); });
}

// 2. Writes to the origin by `tasks` writers while a session covers only the
// other partition of its disk (the ladder's hook rung): what a snapshot of one
// partition costs the writers of another, against the bare disk.
void BM_beside_session(benchmark::State &state, int tasks)
{
        once(state, [&]() -> const char * { return ladder_run(state, rung::hook, tasks); });
}

// Writer `k` of `writers`: one 4 KiB write into each chunk of `order` that is
// its share (chunk number modulo `writers`), at a page of the chunk chosen by
// the writer's own seed. False on a short write.
bool first_write_share(const std::vector<uint64_t> &order, int writers, int k)
{
        std::vector<unsigned char> buf(kIo, 0x77);
        rng r(8 + (uint64_t)k);

        for (uint64_t c : order) {
                if (c % (uint64_t)writers != (uint64_t)k)
                        continue;
                if (!write4k(world::get().origin_fd(), buf.data(),
                             c * kChunk + r.below(kPagesPerChunk) * kIo))
                        return false;
        }
        return true;
}

// Checks and stops the sessions of a pass of first writes; the reason the
// pass failed (a short write, copies not written out), or NULL.
const char *end_first_writes(std::vector<std::unique_ptr<kor::session>> &ss, bool ok, bool drained)
{
        for (auto &s : ss)
                s->check();
        for (auto &s : ss)
                s->stop();
        if (!ok)
                return "short I/O";
        return drained ? nullptr : "copies did not reach the backing files";
}

// 3, 6, 9. One write to each chunk of the region, in shuffled order, by
// `writers` tasks on distinct chunks, with `sessions` sessions of `io_threads`
// I/O threads each.
void BM_first_write(benchmark::State &state, int io_threads, int writers, int sessions)
{
        once(state, [&]() -> const char * {
                world &w = world::get();
                std::vector<std::unique_ptr<kor::session>> ss;
                for (int k = 0; k < sessions; k++)
                        ss.push_back(w.start_session(io_threads, false));
                std::vector<uint64_t> order = permutation(kChunks, 7);
                peak_sampler peaks;
                bool ok = true;
                auto profiled = std::make_unique<perf_window>();
                double t0 = now();
                double t = run_tasks(
                    writers, "bench_wr",
                    [&](int k) { return first_write_share(order, writers, k); }, &ok);
                bool drained = drain_copies();
                double e2e = now() - t0;
                profiled.reset();
                peaks.stop();
                if (const char *err = end_first_writes(ss, ok, drained))
                        return err;
                set_time(state, t, kChunks);
                state.counters["e2e_ns_per_op"] = e2e * 1e9 / (double)kChunks;
                state.counters["peak_cow_pages"] = (double)peaks.peak_pages();
                state.counters["peak_rss_mib"] = (double)peaks.peak_rss() / (1 << 20);
                state.counters["start_rss_mib"] = (double)peaks.start_rss() / (1 << 20);
                return nullptr;
        });
}

// The median of `v` (0 when empty); defined with the start benchmark below.
double median(std::vector<double> v);

// One pass of first writes: every chunk of the region written once, in the
// order of BM_first_write, by `writers` tasks on distinct chunks, with
// `sessions` sessions of `io_threads` I/O threads each, started afresh (new
// backing files) before the clock starts and stopped after the copies reached
// their files. Sets *writer_s (the writers' time) and *e2e_s (up to the last
// copy written out); the reason of a failure, or NULL.
const char *first_writes_pass(int sessions, int io_threads, int writers, double *writer_s,
                              double *e2e_s)
{
        world &w = world::get();
        std::vector<std::unique_ptr<kor::session>> ss;
        for (int k = 0; k < sessions; k++)
                ss.push_back(w.start_session(io_threads, false));
        std::vector<uint64_t> order = permutation(kChunks, 7);
        bool ok = true;
        double t0 = now();
        *writer_s = run_tasks(
            writers, "bench_wr", [&](int k) { return first_write_share(order, writers, k); }, &ok);
        bool drained = drain_copies();
        *e2e_s = now() - t0;
        return end_first_writes(ss, ok, drained);
}

// The two-session row's pass: `sessions` sessions of one I/O thread, one
// writer (first_writes_pass).
const char *two_sessions_pass(int sessions, double *writer_s, double *e2e_s)
{
        return first_writes_pass(sessions, 1, 1, writer_s, e2e_s);
}

// A pass of an alternating benchmark: side 0 its baseline, side 1 what is
// set against it. Sets *writer_s and *e2e_s; the reason of a failure, or NULL.
using pass_fn = std::function<const char *(int side, double *writer_s, double *e2e_s)>;

// The measured passes of alternate_passes(), per side, in pair order.
struct pass_times {
        std::vector<double> writer[2], e2e[2];
};

// Runs one unmeasured pass of each side in `warm`, then `pairs` pairs of a
// side-0 and a side-1 pass inside the profiled window, so that both sides see
// the same state of the host rather than whatever the benchmarks before each
// left behind. The reason of the first failure, or NULL. Sleeps.
const char *alternate_passes(const pass_fn &pass, std::initializer_list<int> warm, int pairs,
                             pass_times *t)
{
        double wr, e2e;
        for (int side : warm)
                if (const char *err = pass(side, &wr, &e2e))
                        return err;
        perf_window profiled;
        for (int i = 0; i < pairs; i++) {
                for (int side = 0; side < 2; side++) {
                        if (const char *err = pass(side, &wr, &e2e))
                                return err;
                        t->writer[side].push_back(wr);
                        t->e2e[side].push_back(e2e);
                }
        }
        return nullptr;
}

// 3. First writes by `writers` tasks against one writer, one session of
// `io_threads` I/O threads. The one-writer baseline is measured inside this
// benchmark, in passes alternating with the `writers` ones after one
// unmeasured pass of each, so that a ratio never sets two passes seconds
// apart, under different states of the host, against each other (the two
// separate rows move by 20-40% between repetitions of one run). Counters:
// ops_per_s of `writers` and one_ops_per_s of one (medians of the passes), x
// the median of the per-pair ratios.
void BM_first_write_pairs(benchmark::State &state, int io_threads, int writers, int pairs)
{
        once(state, [&]() -> const char * {
                pass_times t;
                const char *err = alternate_passes(
                    [&](int side, double *wr, double *e2e) {
                            return first_writes_pass(1, io_threads, side ? writers : 1, wr, e2e);
                    },
                    {0, 1}, pairs, &t);
                if (err)
                        return err;
                std::vector<double> x;
                for (size_t i = 0; i < t.writer[0].size(); i++)
                        if (t.writer[0][i] > 0 && t.writer[1][i] > 0)
                                x.push_back(t.writer[0][i] / t.writer[1][i]);
                if (x.empty())
                        return "no pass was timed";
                double n = (double)kChunks;
                set_time(state, median(t.writer[1]), kChunks);
                state.counters["ops_per_s"] = n / median(t.writer[1]);
                state.counters["one_ops_per_s"] = n / median(t.writer[0]);
                state.counters["x"] = median(x);
                return nullptr;
        });
}

// 6. Two sessions on one origin against one, first writes with one I/O thread
// per session. The one-session baseline is measured inside this benchmark, in
// passes alternating with the two-session ones after one unmeasured
// two-session pass, so that both see the same warm-up (pages and objects the
// layer keeps for reuse, the origin, the backing-file directory) rather than
// whatever the benchmarks before each left behind. Counters: ns_per_op and
// e2e_ns_per_op of two sessions, one_ns_per_op and one_e2e_ns_per_op of one
// (medians of the passes), writer_x and e2e_x their ratios.
void BM_two_sessions(benchmark::State &state, int pairs)
{
        once(state, [&]() -> const char * {
                pass_times t;
                const char *err = alternate_passes(
                    [](int side, double *wr, double *e2e) {
                            return two_sessions_pass(side ? 2 : 1, wr, e2e);
                    },
                    {1}, pairs, &t);
                if (err)
                        return err;
                double n = (double)kChunks;
                set_time(state, median(t.writer[1]), kChunks);
                state.counters["e2e_ns_per_op"] = median(t.e2e[1]) * 1e9 / n;
                state.counters["one_ns_per_op"] = median(t.writer[0]) * 1e9 / n;
                state.counters["one_e2e_ns_per_op"] = median(t.e2e[0]) * 1e9 / n;
                state.counters["writer_x"] = median(t.writer[1]) / median(t.writer[0]);
                state.counters["e2e_x"] = median(t.e2e[1]) / median(t.e2e[0]);
                return nullptr;
        });
}

// 10. Bounded memory: first writes by one writer, faster than the one I/O
// thread that writes the copies out, for `seconds`: a session per pass over
// the region (every chunk once, shuffled), started afresh until the time is
// up. The pages held by copies must stay under the driver's max_cow_pages
// (the writer waits for the thread past it) and no session may fail.
// Counters: peak_cow_pages and the bound, the writer's chunks per second
// while it wrote, the drain rate (chunks the thread wrote out per second while
// the writer ran), sessions run and session errors.
void BM_bounded_memory(benchmark::State &state, double seconds)
{
        once(state, [&]() -> const char * {
                world &w = world::get();
                std::vector<uint64_t> order = permutation(kChunks, 11);
                uint64_t chunks = 0, drained_pages = 0;
                double write_s = 0;
                int passes = 0, errors = 0;
                peak_sampler peaks;
                double t0 = now();
                while (now() - t0 < seconds || passes == 0) {
                        auto s = w.start_session(1, false);
                        bool ok = true;
                        int freed = atomic_read(&cow_pages_freed);
                        write_s += run_tasks(
                            1, "bench_wr",
                            [&](int) {
                                    std::vector<unsigned char> buf(kIo, 0x6b);
                                    for (uint64_t c : order)
                                            if (!write4k(w.origin_fd(), buf.data(),
                                                         c * kChunk + (c % kPagesPerChunk) * kIo))
                                                    return false;
                                    return true;
                            },
                            &ok);
                        drained_pages += (uint64_t)(atomic_read(&cow_pages_freed) - freed);
                        if (!ok)
                                return "short I/O";
                        if (!drain_copies(30))
                                return "copies did not reach the backing file";
                        chunks += kChunks;
                        passes++;
                        try {
                                s->check();
                        } catch (const std::exception &) {
                                errors++;
                        }
                        s->stop();
                }
                double total = now() - t0;
                peaks.stop();
                set_time(state, write_s, chunks);
                state.counters["peak_cow_pages"] = (double)peaks.peak_pages();
                state.counters["max_cow_pages"] = (double)ACCESS_ONCE(max_cow_pages);
                state.counters["writer_chunks_per_s"] = (double)chunks / write_s;
                state.counters["drain_chunks_per_s"] =
                    (double)drained_pages / (double)kPagesPerChunk / write_s;
                state.counters["passes"] = passes;
                state.counters["session_errors"] = errors;
                state.counters["seconds"] = total;
                return nullptr;
        });
}

// 4. Snapshot reads of chunks nobody wrote, served from the origin, against
// origin reads of the same pages in slices between them (alternate_run, one
// reader, one I/O thread): origin_ops_per_s, vs_origin. Sequential reads go
// on where the side's last slice stopped; random ones draw the same pages on
// both sides.
void BM_snap_read_unchanged(benchmark::State &state, bool random)
{
        once(state, [&]() -> const char * {
                world &w = world::get();
                int snap = -1;
                uint64_t next[2] = {0, 0}; // per side (0 origin): the next sequential page
                run_sides sides{"origin",
                                [&](kor::session *s, int fd[2]) {
                                        snap = sys_open(s->device_node().c_str(), O_RDONLY);
                                        fd[0] = w.origin_fd();
                                        fd[1] = snap;
                                        return snap >= 0;
                                },
                                [&] { sys_close(snap); }};
                return alternate_run(
                    state, 1, 1, kOps,
                    [&](int fd, int, uint64_t ops, rng &r) {
                            io_buffer buf(kIo, 0);
                            uint64_t &seq = next[fd == snap];
                            for (uint64_t i = 0; i < ops; i++) {
                                    uint64_t pg =
                                        random ? r.below(kRegionPages) : seq++ % kRegionPages;
                                    if (!read4k(fd, buf.data(), pg * kIo))
                                            return false;
                            }
                            return true;
                    },
                    sides);
        });
}

// 4. Snapshot reads of copied chunks, while the copies are still in memory
// (fewer than one I/O thread's batch, so the thread holds them back for its
// idle wait of 5 s), or once they are in the backing file.
void BM_snap_read_copied(benchmark::State &state, bool in_memory)
{
        once(state, [&]() -> const char * {
                world &w = world::get();
                auto s = w.start_session(1, false);
                uint64_t chunks = in_memory ? kMemChunks : kFileChunks;
                uint64_t reads = in_memory ? kMemReads : kFileReads;
                std::vector<unsigned char> buf(kIo, 0x31);
                for (uint64_t c = 0; c < chunks; c++)
                        if (!write4k(w.origin_fd(), buf.data(), c * kChunk))
                                return "short write";
                if (!in_memory && !drain_copies())
                        return "copies did not reach the backing file";
                long held = cow_pages();
                int fd = sys_open(s->device_node().c_str(), O_RDONLY);
                if (fd < 0)
                        return "cannot open the snapshot device";
                double t = one_task_io(fd, false, pages(true, chunks * kPagesPerChunk, 42), reads);
                sys_close(fd);
                long after = cow_pages();
                s->check();
                s->stop();
                if (t < 0)
                        return "short read";
                if (in_memory && (held != (long)(chunks * kPagesPerChunk) || after != held))
                        return "copies left memory during the run";
                set_time(state, t, reads);
                return nullptr;
        });
}

// 5. scale_writes() by `tasks` writers on the bare disk (no session), or as
// rewrites of chunks all copied (rewrite_run, 4 I/O threads). The bare disk:
// the first 4 KiB of every chunk written, as the rewrites' copies write them,
// then an unmeasured pass (warm_ops) and the measured pass on the same writer threads
// (run_task_phases), from page-aligned buffers. ops_per_s is the throughput
// of all writers together.
void BM_scale_write(benchmark::State &state, bool session, int tasks)
{
        once(state, [&]() -> const char * {
                world &w = world::get();
                uint64_t ops = scale_ops(tasks);
                auto writes = [tasks](int fd, int k, uint64_t n, rng &r) {
                        return scale_writes(fd, tasks, k, n, r);
                };
                if (session)
                        return rewrite_run(state, tasks, 4, ops, writes);
                std::atomic<double> cpu{0};
                auto pass = [&](int k, int p) {
                        rng r(42 + (uint64_t)k);
                        double c0 = thread_cpu_seconds();
                        bool wrote = writes(w.origin_fd(), k, p == 1 ? ops : warm_ops(ops), r);
                        if (p == 1)
                                cpu.fetch_add(thread_cpu_seconds() - c0);
                        return wrote;
                };
                auto between = [](int p) { return p != 0 || copy_chunks(0, kChunks); };
                bool ok = true;
                std::vector<double> t = run_task_phases(tasks, "bench_wr", 2, pass, between, &ok,
                                                        [](int p) { return p == 1; });
                if (!ok)
                        return "short I/O";
                double n = (double)(ops * (uint64_t)tasks);
                set_time(state, t[1], (uint64_t)n);
                state.counters["cpu_ns_per_op"] = cpu * 1e9 / n;
                return nullptr;
        });
}

// 7. Change records. Phase one: a writer rewrites copied chunks of a tracked
// origin while a collector takes the records 4096 at a time; records queued
// per second by the writer, delivered per second by the collector. Phase two:
// the records of as many rewrites are queued first and then taken alone, the
// delivery's own rate.
struct collector_result {
        uint64_t got = 0;
        bool lost = false;
        double seconds = 0;
};

// Takes records 4096 at a time until `want` came or *stop is set (the caller
// then unblocks it). Runs in an agent task; t0 is when the clock starts.
bool collect(kor::control &ctl, uint64_t want, const std::atomic<bool> *stop, double t0,
             collector_result *res)
{
        std::vector<struct change_record_usr_v2> batch(kRecordBatch);
        while (res->got < want && !*stop) {
                struct change_recrod_request_v2 req = {};
                req.size = kRecordBatch;
                req.cru = batch.data();
                int n = ctl.call(IOCTL_GET_CHANGED_RECORDS_V2, &req);
                if (n < 0)
                        return false;
                if (!req.tracking)
                        res->lost = true;
                res->got += (uint64_t)n;
        }
        res->seconds = now() - t0;
        return true;
}

// Rewrites `ops` random pages of the region from task k; true when all wrote.
bool rewrite_pages(uint64_t ops, uint64_t seed)
{
        world &w = world::get();
        std::vector<unsigned char> buf(kIo, 0x5a);
        rng r(seed);
        for (uint64_t i = 0; i < ops; i++)
                if (!write4k(w.origin_fd(), buf.data(), r.below(kRegionPages) * kIo))
                        return false;
        return true;
}

void BM_change_records(benchmark::State &state)
{
        once(state, [&]() -> const char * {
                world &w = world::get();
                auto s = w.start_session(1, true);
                if (!copy_chunks(0, kChunks))
                        return "cannot copy every chunk";
                // Without the delivery commands only the queueing is measured.
                int unblock = w.ctl().call(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
                bool deliver = unblock >= 0;
                if (deliver && !w.ctl().drain_changes().tracking)
                        return "tracking lost during setup";

                // Records of rewrites queued with nobody taking them.
                double q0 = now();
                if (!rewrite_pages(kRecords, 100))
                        return "short write";
                double queue_s = now() - q0;
                state.counters["queue_alone_ns_per_op"] = queue_s * 1e9 / (double)kRecords;
                state.counters["queued_alone_per_s"] = (double)kRecords / queue_s;
                if (!deliver) {
                        s->check();
                        s->stop();
                        set_time(state, queue_s, kRecords);
                        state.SetLabel(std::string("delivery n/a: UnblockChangeRecords -> ") +
                                       strerror(-unblock));
                        return nullptr;
                }

                // Those records taken alone, 4096 at a time.
                bool ok = true;
                std::atomic<bool> never{false};
                collector_result alone;
                run_tasks(
                    1, "kor_rec",
                    [&](int) { return collect(w.ctl(), kRecords, &never, now(), &alone); }, &ok);
                if (!ok)
                        return "GetChangedRecordsV2 failed";

                // A writer and a collector together.
                std::atomic<bool> stop{false};
                collector_result live;
                double write_s = 0;
                run_tasks(
                    2, "kor_rec",
                    [&](int k) {
                            if (k == 1)
                                    return collect(w.ctl(), kRecords, &stop, now(), &live);
                            double start = now();
                            bool wrote = rewrite_pages(kRecords, 99);
                            write_s = now() - start;
                            // The collector should have everything soon; if
                            // records went missing, release it.
                            for (int i = 0; i < 2000 && live.seconds == 0; i++)
                                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            stop = true;
                            for (int i = 0; i < 100 && live.seconds == 0; i++) {
                                    w.ctl().call(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
                                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            }
                            return wrote;
                    },
                    &ok);
                kor::change_set tail = w.ctl().drain_changes();
                s->check();
                s->stop();
                if (!ok)
                        return "GetChangedRecordsV2 failed";
                set_time(state, write_s, kRecords);
                state.counters["queued_per_s"] = (double)kRecords / write_s;
                state.counters["delivered_per_s"] = (double)live.got / live.seconds;
                state.counters["delivered_alone_per_s"] = (double)alone.got / alone.seconds;
                state.counters["records_missing"] =
                    (double)(2 * kRecords) - (double)(live.got + alone.got + tail.records.size());
                state.counters["tracking_lost"] =
                    (live.lost || alone.lost || !tail.tracking) ? 1 : 0;
                return nullptr;
        });
        world::get().reload_driver();
}

double median(std::vector<double> v)
{
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
}

// 8. Starts on the idle origin (its filesystem mounted, nothing dirty) and
// stops, each through its control command, timed by the caller; the driver's
// own freeze and frozen times from the start's reply.
void BM_session_start(benchmark::State &state)
{
        once(state, [&]() -> const char * {
                world &w = world::get();
                std::vector<double> start_s, stop_s, freeze_s, frozen_s;
                auto ssr = std::make_unique<struct snap_shot_request>();
                for (int i = 0; i < kStartCycles; i++) {
                        memset(ssr.get(), 0, sizeof(*ssr));
                        ssr->major = (int)(w.origin() >> 20);
                        ssr->minor = (int)(w.origin() & 0xfffff);
                        ssr->mode = USER_SPACE_FILE | ZEL_MODE_CHANGE_TRACKING;
                        snprintf(ssr->device_name, sizeof(ssr->device_name), "sda1");
                        snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/sda1");
                        snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s/start%d",
                                 w.dir().c_str(), i);
                        snprintf(ssr->backing_dev, sizeof(ssr->backing_dev), "bench");
                        double t0 = now();
                        if (w.ctl().call(IOCTL_START_ZEL2, ssr.get()) < 0)
                                return "start failed";
                        double t1 = now();
                        start_s.push_back(t1 - t0);
                        freeze_s.push_back((double)ssr->sec_get_freez +
                                           (double)ssr->nsec_get_freez * 1e-9);
                        frozen_s.push_back((double)ssr->sec_froze + (double)ssr->nsec_froze * 1e-9);
                        int id = ssr->id;
                        memset(ssr.get(), 0, sizeof(*ssr));
                        ssr->id = id;
                        t0 = now();
                        if (w.ctl().call(IOCTL_STOP_ZEL, ssr.get()) < 0)
                                return "stop failed";
                        stop_s.push_back(now() - t0);
                }
                double total = 0;
                for (double x : start_s)
                        total += x;
                set_time(state, total, kStartCycles);
                state.counters["start_us"] = median(start_s) * 1e6;
                state.counters["freeze_us"] = median(freeze_s) * 1e6;
                state.counters["frozen_us"] = median(frozen_s) * 1e6;
                state.counters["stop_us"] = median(stop_s) * 1e6;
                return nullptr;
        });
        world::get().reload_driver();
}

#define ONCE ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)

BENCHMARK_CAPTURE(BM_baseline, pwrite_seq, true, false) ONCE;
BENCHMARK_CAPTURE(BM_baseline, pwrite_random, true, true) ONCE;
BENCHMARK_CAPTURE(BM_baseline, pread_seq, false, false) ONCE;
BENCHMARK_CAPTURE(BM_baseline, pread_random, false, true) ONCE;
BENCHMARK(BM_floor) ONCE;
BENCHMARK(BM_rewrite) ONCE;
BENCHMARK_CAPTURE(BM_first_write, io1, 1, 1, 1) ONCE;
BENCHMARK_CAPTURE(BM_first_write, io4, 4, 1, 1) ONCE;
BENCHMARK_CAPTURE(BM_two_sessions, io1, 3) ONCE;
BENCHMARK_CAPTURE(BM_snap_read_unchanged, seq, false) ONCE;
BENCHMARK_CAPTURE(BM_snap_read_unchanged, random, true) ONCE;
BENCHMARK_CAPTURE(BM_snap_read_copied, memory, true) ONCE;
BENCHMARK_CAPTURE(BM_snap_read_copied, file, false) ONCE;
BENCHMARK_CAPTURE(BM_scale_write, baseline_w1, false, 1) ONCE;
BENCHMARK_CAPTURE(BM_scale_write, baseline_w2, false, 2) ONCE;
BENCHMARK_CAPTURE(BM_scale_write, baseline_w4, false, 4) ONCE;
BENCHMARK_CAPTURE(BM_scale_write, baseline_w8, false, 8) ONCE;
BENCHMARK_CAPTURE(BM_scale_write, rewrite_w1, true, 1) ONCE;
BENCHMARK_CAPTURE(BM_scale_write, rewrite_w2, true, 2) ONCE;
BENCHMARK_CAPTURE(BM_scale_write, rewrite_w4, true, 4) ONCE;
BENCHMARK_CAPTURE(BM_scale_write, rewrite_w8, true, 8) ONCE;
BENCHMARK_CAPTURE(BM_beside_session, w1, 1) ONCE;
BENCHMARK_CAPTURE(BM_beside_session, w8, 8) ONCE;
BENCHMARK_CAPTURE(BM_first_write, io4_w2, 4, 2, 1) ONCE;
BENCHMARK_CAPTURE(BM_first_write, io4_w4, 4, 4, 1) ONCE;
BENCHMARK_CAPTURE(BM_first_write, io4_w8, 4, 8, 1) ONCE;
BENCHMARK_CAPTURE(BM_first_write, io8_w1, 8, 1, 1) ONCE;
BENCHMARK_CAPTURE(BM_first_write, io8_w8, 8, 8, 1) ONCE;
BENCHMARK_CAPTURE(BM_first_write_pairs, io8_w8, 8, 8, 8) ONCE;
BENCHMARK_CAPTURE(BM_bounded_memory, short, 3.0) ONCE;
BENCHMARK(BM_change_records) ONCE;
BENCHMARK(BM_session_start) ONCE;

} // namespace

int main(int argc, char **argv)
{
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
                return 1;
        // The long bounded-memory run: ZEL_BENCH_BOUNDED_SECONDS=30.
        if (const char *long_s = getenv("ZEL_BENCH_BOUNDED_SECONDS"))
                benchmark::RegisterBenchmark("BM_bounded_memory/long", BM_bounded_memory,
                                             atof(long_s)) ONCE;
        // The steps of a settled rewrite's gap: ZEL_BENCH_LADDER=1.
        if (getenv("ZEL_BENCH_LADDER")) {
                const std::pair<const char *, rung> rungs[] = {
                    {"self", rung::self},     {"bare", rung::bare}, {"origin", rung::origin},
                    {"copied", rung::copied}, {"hook", rung::hook}, {"settled", rung::settled}};
                for (const auto &[name, r] : rungs)
                        benchmark::RegisterBenchmark(
                            (std::string("BM_rewrite_ladder/") + name).c_str(), BM_rewrite_ladder,
                            r) ONCE;
        }
        world::get();
        benchmark::RunSpecifiedBenchmarks();
        world::shutdown();
        benchmark::Shutdown();
        return 0;
}
