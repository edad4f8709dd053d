// The machine the driver benchmarks run on: a RAM disk sda whose partition
// sda1 (the origin) carries a mounted simulated filesystem, with a small
// spare partition sda2 past it; a bare RAM disk sdb of the same layout, filled
// together with the origin; the driver loaded, and the benchmark's main
// thread bound to an agent task ("kor-bench") holding the control device
// open, as a backup agent would.
//
// The origin's measured region is kRegionBytes from the partition's start,
// filled at boot so that every read copies data rather than zero fill. Backing
// files go to a private directory under $ZEL_BENCH_DIR (default /tmp), removed
// at shutdown.
//
// Threads: the world is built and used by the main thread; writer and reader
// tasks (run_tasks) only issue pread/pwrite on descriptors it opened.
#pragma once

#include "agent/libagent.h"

#include "kernel/types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ramdisk;
struct simfs;

namespace bench
{

constexpr size_t kIo = 4096;                    // one request of the measured paths
constexpr uint64_t kChunk = 65536;              // the driver's chunk
constexpr uint64_t kRegionBytes = 256ull << 20; // measured region of the origin
constexpr uint64_t kChunks = kRegionBytes / kChunk;
constexpr uint64_t kPagesPerChunk = kChunk / kIo;
constexpr uint64_t kRegionPages = kRegionBytes / kIo;
constexpr size_t kIoBuffer = 1 << 20;            // staging buffer of each I/O thread
constexpr uint64_t kSparePartBytes = 1ull << 20; // every disk's second partition

class world
{
      public:
        // The world, booted on first use; aborts when it cannot boot.
        static world &get();
        // Stops what runs, unloads the driver, shuts the machine down.
        static void shutdown();

        // Descriptor of /dev/sda1 opened read-write by the agent task.
        int origin_fd() const
        {
                return origin_fd_;
        }
        dev_t origin() const
        {
                return origin_;
        }
        kor::control &ctl()
        {
                return *ctl_;
        }
        const std::string &dir() const
        {
                return dir_;
        }
        // Descriptor of the first partition of bare RAM disk `k` (0, 1): a
        // disk laid out and filled as the origin's, with no filesystem and
        // never in a session. Disk 0 is the bare disk that rewrite passes
        // alternate with, made and filled at boot together with the origin
        // (256 MiB); disk 1, made on first use (256 MiB more), is measured
        // against disk 0 to show how much a disk made later differs. Aborts
        // when it cannot.
        int bare_fd(int k = 0);
        // The device of the origin disk's second partition: a small one
        // (kSparePartBytes) past the origin, which a session may cover
        // while requests to the origin pass the hook with no session of
        // theirs.
        dev_t spare() const
        {
                return origin_ + 1;
        }
        // True while some driver function sits on the origin disk's queue.
        // Never sleeps.
        bool origin_hooked() const;
        // A session as start_session(), on the device `dev` named `name`
        // ("sda2"), no change tracking. spare() gets a filesystem mounted
        // on first use, as the driver snapshots mounted devices only.
        std::unique_ptr<kor::session> start_session_on(dev_t dev, const std::string &name,
                                                       int io_threads);
        // A session on the origin with `io_threads` I/O threads (0: none),
        // change tracking as asked, backing files named afresh in dir().
        std::unique_ptr<kor::session> start_session(int io_threads, bool tracking);
        // Unloads and loads the driver: drops change tracking (whose hook
        // would stay on the origin) and every record. Aborts on failure.
        void reload_driver();

      private:
        world();
        ~world();
        // Opens partition 1 of bare_rd_[k] read-write; aborts when it cannot.
        int open_bare(int k);
        // Starts a session of `o` (backing files named afresh in dir()).
        std::unique_ptr<kor::session> start_with(kor::start_options o, int io_threads);

        struct ramdisk *rd_ = nullptr;
        struct ramdisk *bare_rd_[2] = {nullptr, nullptr};
        int bare_fd_[2] = {-1, -1};
        const void *plain_mrf_ = nullptr; // the origin queue's own function
        struct simfs *fs_ = nullptr;
        struct simfs *spare_fs_ = nullptr; // on spare(), mounted by its first session
        dev_t origin_ = 0;
        int origin_fd_ = -1;
        std::unique_ptr<kor::control> ctl_;
        std::string dir_;
        int sessions_started_ = 0;
};

// Host monotonic time in seconds.
double now();

// A small deterministic generator (splitmix64).
struct rng {
        uint64_t s;
        explicit rng(uint64_t seed) : s(seed) {}
        uint64_t next();
        uint64_t below(uint64_t n)
        {
                return next() % n;
        }
};

// 0..n-1 in a shuffled order fixed by `seed`.
std::vector<uint64_t> permutation(uint64_t n, uint64_t seed);

// Runs fn(k) for k = 0..n-1, each in a task of its own named `comm`k, all
// released together once started; returns the seconds from the release to
// the end of the last. fn's own result (false) marks a failed I/O; *ok is
// cleared then.
double run_tasks(int n, const char *comm, const std::function<bool(int)> &fn, bool *ok);

// Runs fn(k, p) for each phase p = 0..phases-1 in n tasks, k = 0..n-1, each
// task named `comm`k and running all of its phases: every task finishes
// phase p, then between(p + 1) runs on the calling thread while they wait
// (between(0) runs before the tasks start), then they start phase p + 1
// together. So a measured phase runs on the threads (their stacks, CPUs, the
// layer's per-task state) that the phases before it left hot, and the caller
// may change the machine (start or stop a session) in between. Returns the
// seconds of each phase, from its release to the end of its last fn. A false
// fn or between marks a failure (*ok cleared); the tasks then skip what is
// left. Phases p with profiled(p) run inside a perf_window.
std::vector<double> run_task_phases(int n, const char *comm, int phases,
                                    const std::function<bool(int, int)> &fn,
                                    const std::function<bool(int)> &between, bool *ok,
                                    const std::function<bool(int)> &profiled = {});

// A page-aligned I/O buffer of `bytes` filled with `fill`, as a direct-I/O
// writer would hand the kernel: the same alignment to every pass, whatever
// the host allocator's heap looks like in the task that runs it.
class io_buffer
{
      public:
        explicit io_buffer(size_t bytes = kIo, unsigned char fill = 0);
        ~io_buffer();
        io_buffer(const io_buffer &) = delete;
        io_buffer &operator=(const io_buffer &) = delete;
        unsigned char *data() const
        {
                return p_;
        }

      private:
        unsigned char *p_;
};

// Exact 4 KiB pwrite/pread at byte `pos` of `fd`; false on any failure.
bool write4k(int fd, const void *buf, uint64_t pos);
bool read4k(int fd, void *buf, uint64_t pos);

// Pages held by copies not yet written to the backing files (the driver's
// total_cow_pages). Never sleeps.
long cow_pages();
// Waits, with the layer's clock sped up so the I/O threads' idle wait ends at
// once, until every copy reached its backing file; false after `limit_s`
// host seconds. Returns with the clock at its normal rate.
bool drain_copies(double limit_s = 10.0);
// Writes the first 4 KiB of every chunk in [first, first + n) once, so that
// those chunks are copied, then drains. false on a failed write or drain.
bool copy_chunks(uint64_t first, uint64_t n);

// Profiles only the measured part of a run: with $ZEL_BENCH_PERF_CTL naming
// the control fifo of `perf record -D -1 --control fifo:CTL`, the profile is
// enabled from construction to destruction. Does nothing without it.
class perf_window
{
      public:
        perf_window();
        ~perf_window();
};

// Resident set size of the process in bytes now.
uint64_t rss_bytes();

// Samples cow_pages() and rss_bytes() on a host thread every 200 us from
// construction to stop(), keeping the peaks.
class peak_sampler
{
      public:
        peak_sampler();
        ~peak_sampler();
        void stop();
        long peak_pages() const
        {
                return peak_pages_;
        }
        uint64_t peak_rss() const
        {
                return peak_rss_;
        }
        uint64_t start_rss() const
        {
                return start_rss_;
        }

      private:
        struct impl;
        std::unique_ptr<impl> impl_;
        long peak_pages_ = 0;
        uint64_t peak_rss_ = 0;
        uint64_t start_rss_ = 0;
};

} // namespace bench
