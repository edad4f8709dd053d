// The benchmarks' machine and their shared helpers (see bench_world.h).
#include "bench/bench_world.h"

#include "driver/cow.h"

#include "kernel/drivers/ramdisk.h"
#include "kernel/machine.h"
#include "kernel/sched.h"
#include "kernel/super.h"
#include "kernel/syscalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>

namespace bench
{

namespace
{

// Sets up the one machine that the benchmarks share and gives them their measuring tools.
// world::get() builds it on first use: it boots, creates the RAM disks, mounts the origin, loads
// the driver and fills the disks, and world::shutdown() takes it down again. Sessions are started
// through the world, which gives each its own backing file name in a temporary directory. The free
// functions beside it time groups of tasks, wait until pending copies are gone and sample memory
// use; several reach the machine through its descriptors and the driver's page counter. Setup
// failures abort the process.
constexpr sector_t kPartStart = 2048;
constexpr sector_t kPartSectors = kRegionBytes / 512;
constexpr sector_t kSpareStart = kPartStart + kPartSectors + 2048;
constexpr sector_t kSpareSectors = kSparePartBytes / 512;
constexpr sector_t kDiskSectors = kSpareStart + kSpareSectors + 2048;

// Held by a plain pointer, so the machine is taken down when shutdown() is called and not by
// static destruction at exit.
world *the_world;

[[noreturn]] void die(const char *what)
{
        fprintf(stderr, "bench: %s: %s\n", what, strerror(errno));
        abort();
}

// A RAM disk of the origin's layout: kRegionBytes in partition 1, a spare
// partition 2 of kSparePartBytes past it.
struct ramdisk *create_disk()
{
        struct disk_config cfg = {};
        cfg.nr_sectors = kDiskSectors;
        cfg.nr_parts = 2;
        cfg.parts[0] = {1, kPartStart, kPartSectors};
        cfg.parts[1] = {2, kSpareStart, kSpareSectors};
        struct ramdisk *rd = ramdisk_create(&cfg);
        if (IS_ERR_OR_NULL(rd))
                die("cannot create a RAM disk");
        return rd;
}

// Fills the regions of `fds` so that every read copies data, 1 MiB of each
// in turn: the RAM disks' pages are allocated as they are first written, so
// disks filled together get their memory from the same stretches of the
// host's heap and page frames, as far as one can be like the other.
void fill_regions(std::initializer_list<int> fds)
{
        // Byte i is i * 131 + 7 modulo 256, so the first bytes are 7, 138 and 13. Whole buffers
        // are written, so kRegionBytes has to be a multiple of 1 MiB.
        std::vector<unsigned char> buf(1 << 20);
        for (size_t i = 0; i < buf.size(); i++)
                buf[i] = (unsigned char)(i * 131 + 7);
        for (uint64_t pos = 0; pos < kRegionBytes; pos += buf.size())
                for (int fd : fds)
                        if (sys_pwrite(fd, buf.data(), buf.size(), (off_t)pos) !=
                            (ssize_t)buf.size())
                                die("cannot fill a RAM disk");
}

} // namespace

world::world()
{
        if (machine_boot())
                die("cannot boot the machine");
        rd_ = create_disk();
        // The device number of the disk plus 1 is its partition 1.
        origin_ = disk_devt(ramdisk_disk(rd_)) + 1;
        bare_rd_[0] = create_disk();
        make_request_fn *mrf = ramdisk_disk(rd_)->queue->make_request_fn;
        // Taken before load_driver(), so it is the queue's own function; origin_hooked() compares
        // against it later.
        plain_mrf_ = (const void *)mrf;
        if (simfs_mount(origin_, &fs_))
                die("cannot mount the origin");
        zel_task_attach("kor-bench", NULL);
        kor::load_driver();
        ctl_ = std::make_unique<kor::control>();
        origin_fd_ = sys_open("/dev/sda1", O_RDWR);
        if (origin_fd_ < 0)
                die("cannot open /dev/sda1");
        bare_fd_[0] = open_bare(0);
        // Both disks are filled in one call so that their pages are allocated in turn, which keeps
        // the bare disk comparable with the origin.
        fill_regions({origin_fd_, bare_fd_[0]});
        const char *base = getenv("ZEL_BENCH_DIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zel_bench.XXXXXX";
        // mkdtemp replaces the X's inside the string itself, so tmpl holds the real directory name
        // afterwards. An unset or empty ZEL_BENCH_DIR means /tmp.
        if (!mkdtemp(tmpl.data()))
                die("cannot make the backing-file directory");
        dir_ = tmpl;
}

world::~world()
{
        for (int k = 0; k < 2; k++) {
                // The second bare disk exists only if bare_fd(1) was called, so its descriptor may
                // still be negative.
                if (bare_fd_[k] >= 0)
                        sys_close(bare_fd_[k]);
                ramdisk_destroy(bare_rd_[k]);
        }
        sys_close(origin_fd_);
        // Undoes the setup from the top down: the control goes before the driver, the driver
        // before the file systems, and those before the origin's disk. The leak check comes after
        // all of it, so that it does not count what the world itself still holds.
        ctl_.reset();
        try {
                kor::unload_driver();
        } catch (const std::exception &e) {
                // Only reported, because an exception leaving a destructor would end the process
                // before the rest is released.
                fprintf(stderr, "bench: %s\n", e.what());
        }
        if (spare_fs_)
                simfs_umount(spare_fs_);
        simfs_umount(fs_);
        ramdisk_destroy(rd_);
        zel_task_detach();
        if (machine_shutdown())
                fprintf(stderr, "bench: leaks at shutdown:\n%s", machine_leak_report());
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0)
                fprintf(stderr, "bench: cannot remove %s\n", dir_.c_str());
}

world &world::get()
{
        // No lock guards this, so the first call must not race with another. A call after
        // shutdown() builds a new machine.
        if (!the_world)
                the_world = new world();
        return *the_world;
}

void world::shutdown()
{
        delete the_world;
        the_world = nullptr;
}

int world::open_bare(int k)
{
        std::string node = std::string("/dev/") + ramdisk_disk(bare_rd_[k])->disk_name + "1";
        int fd = sys_open(node.c_str(), O_RDWR);
        if (fd < 0)
                die("cannot open a bare disk");
        return fd;
}

// k is 0 or 1. Disk 0 is ready from the constructor; disk 1 is created and filled at its first
// use, so a benchmark that needs only one does not pay for the memory of both.
int world::bare_fd(int k)
{
        if (bare_fd_[k] >= 0)
                return bare_fd_[k];
        bare_rd_[k] = create_disk();
        bare_fd_[k] = open_bare(k);
        fill_regions({bare_fd_[k]});
        return bare_fd_[k];
}

bool world::origin_hooked() const
{
        // True while the queue's request function differs from the one seen before the driver was
        // loaded.
        make_request_fn *mrf = ramdisk_disk(rd_)->queue->make_request_fn;
        return (const void *)mrf != plain_mrf_;
}

std::unique_ptr<kor::session> world::start_session(int io_threads, bool tracking)
{
        kor::start_options o;
        o.origin = origin_;
        o.device_name = "sda1";
        o.device_path = "/dev/sda1";
        o.tracking = tracking;
        return start_with(o, io_threads);
}

std::unique_ptr<kor::session> world::start_session_on(dev_t dev, const std::string &name,
                                                      int io_threads)
{
        // The spare partition is mounted at its first session and stays mounted for later ones;
        // the destructor unmounts it.
        if (dev == spare() && !spare_fs_ && simfs_mount(dev, &spare_fs_))
                die("cannot mount the spare partition");
        kor::start_options o;
        o.origin = dev;
        o.device_name = name;
        o.device_path = "/dev/" + name;
        o.tracking = false;
        return start_with(o, io_threads);
}

std::unique_ptr<kor::session> world::start_with(kor::start_options o, int io_threads)
{
        // The counter never goes back, not even in reload_driver(), so two sessions of one world
        // do not share a backing name: b0, b1, b2 and so on.
        o.backing_base = dir_ + "/b" + std::to_string(sessions_started_++);
        o.backing_dev = "bench";
        auto s = std::make_unique<kor::session>(*ctl_, o);
        // With io_threads of 0 the session is returned without any I/O threads started.
        if (io_threads > 0)
                s->run_io_threads(io_threads, kIoBuffer);
        return s;
}

// The control is released before the driver is unloaded and made anew after the load. A failure
// aborts, since the world would be left without a control and later sessions could not start.
void world::reload_driver()
{
        ctl_.reset();
        try {
                kor::unload_driver();
                kor::load_driver();
        } catch (const std::exception &e) {
                fprintf(stderr, "bench: %s\n", e.what());
                abort();
        }
        ctl_ = std::make_unique<kor::control>();
}

// Seconds on a clock that does not jump when the system time is set; only differences between two
// calls mean anything.
double now()
{
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

uint64_t rng::next()
{
        // The state advances by an odd constant, so it takes all 2^64 values before repeating. The
        // shifts and odd multiplications that follow can each be undone, so distinct states give
        // distinct results.
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
}

std::vector<uint64_t> permutation(uint64_t n, uint64_t seed)
{
        std::vector<uint64_t> v(n);
        rng r(seed);
        for (uint64_t i = 0; i < n; i++)
                v[i] = i;
        // A Fisher-Yates shuffle from the end: position i - 1 is swapped with a drawn position and
        // is then final. Sizes 0 and 1 draw nothing.
        for (uint64_t i = n; i > 1; i--)
                std::swap(v[i - 1], v[r.below(i)]);
        return v;
}

double run_tasks(int n, const char *comm, const std::function<bool(int)> &fn, bool *ok)
{
        std::mutex m;
        std::condition_variable cv;
        int ready = 0;
        bool go = false;
        std::atomic<bool> failed{false};
        std::vector<std::unique_ptr<zel::task_thread>> tasks;

        for (int k = 0; k < n; k++) {
                std::string name = comm + std::to_string(k);
                // k is captured by value because the loop changes it while tasks are starting; the
                // rest is shared by reference and outlives the tasks, which are joined before the
                // return.
                tasks.push_back(std::make_unique<zel::task_thread>(name.c_str(), [&, k] {
                        {
                                std::unique_lock<std::mutex> l(m);
                                ready++;
                                cv.notify_all();
                                cv.wait(l, [&] { return go; });
                        }
                        if (!fn(k))
                                failed = true;
                }));
        }
        {
                std::unique_lock<std::mutex> l(m);
                // Waits until every task stands at the gate, so creating the threads is not part
                // of the measured time.
                cv.wait(l, [&] { return ready == n; });
                go = true;
        }
        double t0 = now();
        cv.notify_all();
        // The time runs until the last join returns, so it includes the tasks' exit.
        for (auto &t : tasks)
                t->join();
        double t1 = now();
        // *ok is only ever set to false, so the caller sets it to true first and can pass the same
        // flag to several runs.
        if (failed && ok)
                *ok = false;
        return t1 - t0;
}

std::vector<double> run_task_phases(int n, const char *comm, int phases,
                                    const std::function<bool(int, int)> &fn,
                                    const std::function<bool(int)> &between, bool *ok,
                                    const std::function<bool(int)> &profiled)
{
        std::mutex m;
        std::condition_variable cv;
        int phase = -1; // released phase
        int done = 0;   // tasks through the released phase
        double end = 0; // end of its last fn
        std::atomic<bool> failed{false};
        std::vector<double> seconds;
        std::vector<std::unique_ptr<zel::task_thread>> tasks;

        // The first between() runs before any task exists, and the later ones run while all the
        // tasks wait for the next phase, so it never overlaps fn.
        failed = !between(0);
        for (int k = 0; k < n; k++) {
                std::string name = comm + std::to_string(k);
                tasks.push_back(std::make_unique<zel::task_thread>(name.c_str(), [&, k] {
                        for (int p = 0; p < phases; p++) {
                                {
                                        std::unique_lock<std::mutex> l(m);
                                        cv.wait(l, [&] { return phase >= p; });
                                }
                                // After a failure fn is skipped, but the task still passes through
                                // each phase and counts itself below. Leaving early would keep
                                // `done` short of n and hang the main loop.
                                bool good = !failed && fn(k, p);
                                // The time is read before the lock is taken, so waiting for the
                                // other tasks' bookkeeping does not count.
                                double t = now();
                                std::lock_guard<std::mutex> l(m);
                                if (!good)
                                        failed = true;
                                end = std::max(end, t);
                                if (++done == n)
                                        cv.notify_all();
                        }
                }));
        }
        for (int p = 0; p < phases; p++) {
                if (p > 0 && !failed && !between(p))
                        failed = true;
                // Opened before t0 and closed at the end of the loop pass, so the window encloses
                // the phase but leaves out between().
                std::unique_ptr<perf_window> window;
                if (profiled && profiled(p))
                        window = std::make_unique<perf_window>();
                std::unique_lock<std::mutex> l(m);
                // Resetting under the lock is sound because all the tasks have finished the
                // previous phase and wait for `phase` to rise.
                done = 0;
                end = 0;
                double t0 = now();
                phase = p;
                cv.notify_all();
                cv.wait(l, [&] { return done == n; });
                // Measured to the end of the last fn, not to when this thread woke up. One figure
                // is added per phase even after a failure.
                seconds.push_back(end - t0);
        }
        for (auto &t : tasks)
                t->join();
        if (failed && ok)
                *ok = false;
        return seconds;
}

io_buffer::io_buffer(size_t bytes, unsigned char fill)
{
        // aligned_alloc wants a size that is a multiple of the alignment, so kIo + 1 bytes take 2
        // * kIo. A request for 0 bytes still gets one unit. Only the first `bytes` bytes are
        // filled.
        size_t size = (bytes + kIo - 1) / kIo * kIo;
        p_ = (unsigned char *)aligned_alloc(kIo, size ? size : kIo);
        if (!p_)
                die("cannot allocate an I/O buffer");
        memset(p_, fill, bytes);
}

io_buffer::~io_buffer()
{
        free(p_);
}

// Writes `cmd` to the perf control fifo, when one is named.
static void perf_control(const char *cmd)
{
        const char *ctl = getenv("ZEL_BENCH_PERF_CTL");
        if (!ctl || !*ctl)
                return;
        // Opening a fifo for writing blocks until something has it open for reading. A failure to
        // open or write is passed over, and the benchmark runs on without the window.
        int fd = open(ctl, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
                return;
        ssize_t n = write(fd, cmd, strlen(cmd));
        (void)n;
        close(fd);
}

perf_window::perf_window()
{
        perf_control("enable\n");
}

perf_window::~perf_window()
{
        perf_control("disable\n");
}

bool write4k(int fd, const void *buf, uint64_t pos)
{
        return sys_pwrite(fd, buf, kIo, (off_t)pos) == (ssize_t)kIo;
}

bool read4k(int fd, void *buf, uint64_t pos)
{
        return sys_pread(fd, buf, kIo, (off_t)pos) == (ssize_t)kIo;
}

long cow_pages()
{
        return atomic_read(&total_cow_pages);
}

bool drain_copies(double limit_s)
{
        double scale = time_get_scale();
        double end = now() + limit_s;
        bool done;

        time_set_scale(1000);
        // The count is read before the deadline is checked, so a limit of 0 still succeeds when
        // nothing is pending. The former time scale is put back after a timeout too.
        while (!(done = cow_pages() == 0) && now() < end)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        time_set_scale(scale);
        return done;
}

bool copy_chunks(uint64_t first, uint64_t n)
{
        world &w = world::get();
        std::vector<unsigned char> buf(kIo, 0xc3);

        // One write of kIo bytes at the start of each chunk touches it: first 3 and n 2 write at 3
        // * kChunk and 4 * kChunk. The result is false when a write fails or when the copies are
        // not gone in time.
        for (uint64_t c = first; c < first + n; c++)
                if (!write4k(w.origin_fd(), buf.data(), c * kChunk))
                        return false;
        return drain_copies();
}

uint64_t rss_bytes()
{
        FILE *f = fopen("/proc/self/statm", "r");
        unsigned long size = 0, resident = 0;

        if (!f)
                return 0;
        // The second number in statm is the resident size in pages. On failure the result is 0,
        // which cannot raise a peak taken with max.
        if (fscanf(f, "%lu %lu", &size, &resident) != 2)
                resident = 0;
        fclose(f);
        return (uint64_t)resident * (uint64_t)sysconf(_SC_PAGESIZE);
}

struct peak_sampler::impl {
        std::atomic<bool> stop{false};
        std::atomic<long> pages{0};
        std::atomic<uint64_t> rss{0};
        std::thread thread;
};

peak_sampler::peak_sampler() : impl_(std::make_unique<impl>())
{
        start_rss_ = rss_bytes();
        // The thread uses the impl object directly; it is on the heap and stays in place until
        // stop() has joined the thread.
        impl *p = impl_.get();
        p->rss = start_rss_;
        p->thread = std::thread([p] {
                while (!p->stop) {
                        long pages = cow_pages();
                        uint64_t rss = rss_bytes();
                        // A plain compare and store is enough because, once started, this thread
                        // is the only writer. A peak that comes and goes within the 200
                        // microsecond sleep can be missed.
                        if (pages > p->pages)
                                p->pages = pages;
                        if (rss > p->rss)
                                p->rss = rss;
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
        });
}

peak_sampler::~peak_sampler()
{
        stop();
}

void peak_sampler::stop()
{
        // A second call, such as the destructor's after an explicit stop(), finds the thread
        // already joined and leaves the results as they are.
        if (!impl_->thread.joinable())
                return;
        impl_->stop = true;
        impl_->thread.join();
        // One last sample after the join counts the level at the moment of stopping, which the
        // thread may have slept through. The peak members are therefore final only after stop().
        peak_pages_ = std::max(impl_->pages.load(), cow_pages());
        peak_rss_ = std::max(impl_->rss.load(), rss_bytes());
}

} // namespace bench
