// The reliability harness: a machine the way the agent finds it (a RAM disk
// with two partitions, simulated filesystems, zeldriver loaded, an agent task
// holding the control device), a model of the origin that follows every write,
// agent I/O threads, snapshot reads and writes through /dev/zelN, and the
// checks every reliability run ends with: the origin holds every write, each
// snapshot is exact or invalidated with one of the driver's reasons, the module
// unloads and the machine shuts down with nothing leaked.
//
// Unlike the driver's fixture, a rig is built and torn down by plain calls
// that report failures as text, so one test can run hundreds of machines in a
// row (a fault sweep) and say which run broke and how.
#pragma once

#include "driver/test_util.h"
#include "driver/zeldriver.h"

#include "kernel/block.h"
#include "kernel/debug.h"
#include "kernel/drivers/ramdisk.h"
#include "kernel/drivers/sd.h"
#include "kernel/fs.h"
#include "kernel/machine.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/super.h"
#include "kernel/syscalls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

int ioctl_list_locks(void); // driver/cow.h: asks the watchdog for a listing

namespace rel
{

// Layout of sda: 8 MiB, two partitions with gaps around them.
inline constexpr sector_t kDiskSectors = 16384;
inline constexpr sector_t kPart1Start = 2048;
inline constexpr sector_t kPart1Sectors = 4096;
inline constexpr sector_t kPart2Start = 8192;
inline constexpr sector_t kPart2Sectors = 6144;
inline constexpr size_t kChunk = 65536;

// The reasons a session may be invalidated with.
inline bool known_reason(const std::string &r)
{
        static const std::set<std::string> reasons = {
            "NO COPY",       "NO MRF",     "COPY CHUNK ERROR",
            "OUT OF MEMORY", "NO CHUNK",   "GET QUEUE ERROR",
            "FILE IO ERROR", "FILE ERROR", "USER QUOTA REACHED",
            "NO THREADS"};
        return reasons.count(r) != 0;
}

// Work scale: 1 in CI; `make reliability` sets ZEL_REL_SCALE higher.
inline int scale()
{
        const char *s = getenv("ZEL_REL_SCALE");
        int v = s ? atoi(s) : 1;
        return v < 1 ? 1 : v;
}

// Adds `n` to the figure `name` in the file ZEL_REL_STATS names (one line
// "name n" per call), for the reliability summary.
inline void report_figure(const char *name, unsigned long n)
{
        const char *path = getenv("ZEL_REL_STATS");
        if (!path || !n)
                return;
        FILE *f = fopen(path, "a");
        if (!f)
                return;
        fprintf(f, "%s %lu\n", name, n);
        fclose(f);
}

// Runs `fn` as a task named `comm` of its own process and waits for it.
inline void run_as(const char *comm, const std::function<void()> &fn)
{
        zel::task_thread t(comm, [&fn] { fn(); });
        t.join();
}

// The pattern byte of generation `gen` at disk offset `off`.
inline u8 pattern(u64 off, u32 gen)
{
        return (u8)((off >> 9) * 131 + off * 7 + gen * 29 + 3);
}

// Fails a test that hangs: after `seconds` of host time it asks the watchdog
// for its listing, prints the held locks of every task and the log's tail,
// and aborts the process.
class hang_guard
{
      public:
        explicit hang_guard(int seconds, const char *what) : what_(what)
        {
                thread_ = std::thread([this, seconds] {
                        std::unique_lock<std::mutex> l(m_);
                        if (cv_.wait_for(l, std::chrono::seconds(seconds),
                                         [this] { return done_; }))
                                return;
                        fprintf(stderr, "HANG: %s did not finish in %d s\n", what_, seconds);
                        ioctl_list_locks();
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        debug_show_all_locks();
                        std::vector<std::string> log = zel::dmesg();
                        size_t from = log.size() > 200 ? log.size() - 200 : 0;
                        for (size_t i = from; i < log.size(); i++)
                                fprintf(stderr, "log: %s\n", log[i].c_str());
                        abort();
                });
        }
        ~hang_guard()
        {
                {
                        std::lock_guard<std::mutex> g(m_);
                        done_ = true;
                }
                cv_.notify_all();
                thread_.join();
        }

      private:
        const char *what_;
        std::mutex m_;
        std::condition_variable cv_;
        bool done_ = false;
        std::thread thread_;
};

// One agent I/O thread: a backing file of its own, a staging buffer and a
// task "kor-io" inside the RunIOThread command until its session ends.
struct io_thread {
        std::string path;
        int fd = -1;
        size_t buffer_size = kChunk;
        char *buffer = nullptr;
        struct zq_thread_info zti = {};
        std::atomic<bool> done{false};
        std::atomic<int> result{-100};
        std::unique_ptr<zel::task_thread> task;

        ~io_thread()
        {
                join();
                if (fd >= 0)
                        close(fd);
                if (!path.empty())
                        unlink(path.c_str());
                if (buffer)
                        munmap(buffer, buffer_size);
        }
        void join()
        {
                if (task)
                        task->join();
                task.reset();
        }
};

// A session as the test knows it: id, origin and the origin's content at
// the freeze plus the snapshot writes made since.
struct session {
        int id = -1;
        dev_t dev = 0;
        sector_t start = 0, sectors = 0; // origin's range on sda
        std::vector<u8> expect;          // what the snapshot device must read
        std::vector<std::unique_ptr<io_thread>> threads;
};

// The machine of one run.
class rig
{
      public:
        // Boots and builds the machine, the disk filled with generation 1 of
        // the pattern; "" or what failed.
        std::string up(bool mount_whole_disk = false)
        {
                if (machine_boot() != 0)
                        return "machine_boot failed";
                booted_ = true;
                time_set_scale(1000);
                struct disk_config cfg = {};
                cfg.nr_sectors = kDiskSectors;
                cfg.nr_parts = 2;
                cfg.parts[0] = {1, kPart1Start, kPart1Sectors};
                cfg.parts[1] = {2, kPart2Start, kPart2Sectors};
                rd_ = ramdisk_create(&cfg);
                if (IS_ERR_OR_NULL(rd_)) {
                        rd_ = nullptr;
                        return "ramdisk_create failed";
                }
                model_.assign(kDiskSectors * 512, 0);
                for (size_t i = 0; i < model_.size(); i++)
                        model_[i] = pattern(i, 1);
                if (raw_write(0, model_.data(), model_.size()) != 0)
                        return "filling the disk failed";
                for (int n = 1; n <= 2; n++)
                        if (simfs_mount(part_dev(n), &fs_[n]) != 0)
                                return "simfs_mount failed";
                if (mount_whole_disk && simfs_mount(disk_dev(), &fs_[0]) != 0)
                        return "simfs_mount of the disk failed";
                if (insmod("zeldriver") != 0)
                        return "insmod failed";
                loaded_ = true;
                zel_task_attach("kor-agent", NULL);
                attached_ = true;
                ctl_fd_ = sys_open("/dev/zeldriver", O_RDWR);
                if (ctl_fd_ < 0)
                        return "cannot open /dev/zeldriver";
                char tmpl[] = "/tmp/zel-rel-XXXXXX";
                if (!mkdtemp(tmpl))
                        return "mkdtemp failed";
                dir_ = tmpl;
                return "";
        }

        // Stops what is left, unloads, checks the origin against the model and
        // shuts down; "" or every problem found.
        std::string down()
        {
                std::string err;
                if (!booted_)
                        return err;
                time_set_scale(1000);
                if (ctl_fd_ >= 0) {
                        stop_all(err);
                        sys_close(ctl_fd_);
                        ctl_fd_ = -1;
                }
                for (auto &s : sessions_)
                        for (auto &t : s->threads)
                                t->join();
                if (loaded_ && rmmod("zeldriver") != 0)
                        err += "rmmod refused; ";
                loaded_ = false;
                sessions_.clear();
                if (rd_)
                        err += check_origin();
                for (auto &fs : fs_)
                        if (fs && simfs_umount(fs) != 0)
                                err += "umount failed; ";
                for (auto &fs : fs_)
                        fs = nullptr;
                if (rd_)
                        ramdisk_destroy(rd_);
                rd_ = nullptr;
                if (attached_)
                        zel_task_detach();
                attached_ = false;
                if (!dir_.empty())
                        rmdir(dir_.c_str());
                dir_.clear();
                if (machine_shutdown() != 0)
                        err += std::string("leaks: ") + machine_leak_report();
                booted_ = false;
                return err;
        }

        ~rig()
        {
                if (booted_)
                        down();
        }

        dev_t disk_dev() const
        {
                return disk_devt(ramdisk_disk(rd_));
        }
        dev_t part_dev(int n) const
        {
                return disk_dev() + (dev_t)n;
        }
        struct sd_disk *sd() const
        {
                return ramdisk_sd(rd_);
        }
        const std::string &dir() const
        {
                return dir_;
        }
        int ctl_fd() const
        {
                return ctl_fd_;
        }

        // The control command from the calling task: result, errno in *err.
        int ctl(unsigned long cmd, const void *arg, int *err = nullptr)
        {
                errno = 0;
                int r = sys_ioctl(ctl_fd_, cmd, (unsigned long)arg);
                if (err)
                        *err = r < 0 ? errno : 0;
                return r;
        }

        // Starts a session on partition `part` (0: the whole disk) with
        // `threads` I/O threads and free-block floor `bfree`; the session or NULL. A failed start
        // or a thread that never came is retried once, as an agent would.
        session *start(int part, int threads, int mode = USER_SPACE_FILE, u64 bfree = 0)
        {
                auto s = std::make_unique<session>();
                s->dev = part ? part_dev(part) : disk_dev();
                s->start = part == 0 ? 0 : part == 1 ? kPart1Start : kPart2Start;
                s->sectors = part == 0 ? kDiskSectors : part == 1 ? kPart1Sectors : kPart2Sectors;
                for (int attempt = 0; attempt < 2 && s->id <= 0; attempt++) {
                        struct snap_shot_request ssr;
                        memset(&ssr, 0, sizeof(ssr));
                        ssr.major = (int)MAJOR(s->dev);
                        ssr.minor = (int)MINOR(s->dev);
                        ssr.mode = mode;
                        ssr.bfree = bfree;
                        snprintf(ssr.device_name, sizeof(ssr.device_name), "sda%u", MINOR(s->dev));
                        snprintf(ssr.device_path, sizeof(ssr.device_path), "/dev/sda%u",
                                 MINOR(s->dev));
                        snprintf(ssr.backing_file, sizeof(ssr.backing_file), "%s/cow%zu",
                                 dir_.c_str(), sessions_.size());
                        if (ctl(IOCTL_START_ZEL2, &ssr) == 0)
                                s->id = ssr.id;
                }
                if (s->id <= 0)
                        return nullptr;
                {
                        std::lock_guard<std::mutex> g(model_lock_);
                        s->expect.assign(model_.begin() + (long)(s->start * 512),
                                         model_.begin() + (long)((s->start + s->sectors) * 512));
                }
                sessions_.push_back(std::move(s));
                session *sp = sessions_.back().get();
                for (int k = 0; k < threads; k++)
                        add_thread(sp, k);
                if (threads && !wait_thread(sp)) {
                        add_thread(sp, threads);
                        if (!wait_thread(sp))
                                no_thread_shutdown(sp);
                }
                return sp;
        }

        // Starts one more I/O thread for `s`: agent number `k`, the given
        // descriptor (-1: a new backing file) and buffer size.
        io_thread *add_thread(session *s, int k, int fd = -1, size_t buffer_size = kChunk)
        {
                auto t = std::make_unique<io_thread>();
                if (fd == -1) {
                        t->path = dir_ + "/s" + std::to_string(s->id) + "-" +
                                  std::to_string(s->threads.size());
                        t->fd = open(t->path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                        fd = t->fd;
                }
                t->buffer_size = buffer_size < 4096 ? 4096 : buffer_size;
                t->buffer = (char *)mmap(NULL, t->buffer_size, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                t->zti.id = k;
                t->zti.session_id = s->id;
                t->zti.file_fd = fd;
                t->zti.buffer_size = (int32_t)buffer_size;
                t->zti.user_addr = (uint64_t)(uintptr_t)t->buffer;
                io_thread *tp = t.get();
                int ctl = ctl_fd_;
                tp->task = std::make_unique<zel::task_thread>("kor-io", [tp, ctl] {
                        tp->result = sys_ioctl(ctl, IOCTL_RUN_IO_THREAD, (unsigned long)&tp->zti);
                        tp->done = true;
                });
                s->threads.push_back(std::move(t));
                return tp;
        }

        // The thread-wait command: true when a thread of `s` registered. The
        // wait runs at the host's pace, so that a thread a loaded machine
        // starts late is still seen; `expect_none` keeps the fast pace for a
        // wait that is meant to time out.
        bool wait_thread(session *s, bool expect_none = false)
        {
                struct snap_shot_request ssr;
                memset(&ssr, 0, sizeof(ssr));
                ssr.id = s->id;
                if (expect_none)
                        return ctl(IOCTL_THREAD_WAIT_TIMEOUT, &ssr) == 0;
                zel_test::host_pace pace;
                return ctl(IOCTL_THREAD_WAIT_TIMEOUT, &ssr) == 0;
        }

        void no_thread_shutdown(session *s)
        {
                struct snap_shot_request ssr;
                memset(&ssr, 0, sizeof(ssr));
                ssr.id = s->id;
                ctl(IOCTL_NO_THREAD_SHUTDOWN, &ssr);
        }

        // Stops `s` (retried once); 0 or -errno. Its threads are joined.
        int stop(session *s)
        {
                int err = 0;
                for (int attempt = 0; attempt < 2; attempt++) {
                        struct snap_shot_request ssr;
                        memset(&ssr, 0, sizeof(ssr));
                        ssr.id = s->id;
                        if (ctl(IOCTL_STOP_ZEL, &ssr, &err) == 0 || !listed(s->id))
                                break;
                }
                if (!listed(s->id)) {
                        for (auto &t : s->threads)
                                t->join();
                        return 0;
                }
                return -err;
        }

        // True while the listing names session `id`.
        bool listed(int id)
        {
                struct session_list ls[ZEL_LIST_ENTRIES];
                for (int attempt = 0; attempt < 3; attempt++) {
                        memset(ls, 0, sizeof(ls));
                        if (ctl(IOCTL_GET_ZEL_LIST, ls) == 0)
                                break;
                }
                for (auto &e : ls)
                        if (e.id == id)
                                return true;
                return false;
        }

        // The reason session `id` was invalidated with, "" while valid.
        std::string reason(int id)
        {
                struct get_string gs;
                for (int attempt = 0; attempt < 3; attempt++) {
                        memset(&gs, 0, sizeof(gs));
                        gs.id = id;
                        if (ctl(IOCTL_GET_SESSION_ERROR, &gs) == 0)
                                return std::string(gs.string,
                                                   strnlen(gs.string, sizeof(gs.string)));
                }
                return "?query failed";
        }

        // Writes `len` bytes at byte `off` of sda through the origin device
        // `dev_path` (offset `base` bytes into sda) from an ordinary task, and
        // records them in the model. A write the layer fails (its own
        // allocation) is repeated; "" or what failed.
        std::string origin_write(u64 off, const u8 *buf, size_t len, const char *comm = "writer")
        {
                std::string path;
                u64 base;
                part_of(off, len, &path, &base);
                ssize_t n = -1;
                for (int attempt = 0; attempt < 3 && n != (ssize_t)len; attempt++)
                        run_as(comm, [&] {
                                int fd = sys_open(path.c_str(), O_RDWR);
                                if (fd < 0)
                                        return;
                                n = sys_pwrite(fd, buf, len, (off_t)(off - base));
                                sys_close(fd);
                        });
                std::lock_guard<std::mutex> g(model_lock_);
                memcpy(model_.data() + off, buf, len);
                return n == (ssize_t)len ? "" : "origin write failed at " + std::to_string(off);
        }

        // Writes generation `gen` of the pattern over [off, off + len) of sda.
        std::string origin_fill(u64 off, size_t len, u32 gen)
        {
                std::vector<u8> buf(len);
                for (size_t i = 0; i < len; i++)
                        buf[i] = pattern(off + i, gen);
                return origin_write(off, buf.data(), len);
        }

        // Reads or writes the snapshot device of `s` at byte `pos` as task
        // `comm`; the bytes moved or -errno. Repeated once on failure.
        ssize_t snap_io(session *s, bool write, u64 pos, void *buf, size_t len,
                        const char *comm = "kor-reader")
        {
                std::string path = "/dev/zel" + std::to_string(s->id);
                ssize_t n = -1;
                for (int attempt = 0; attempt < 2 && n != (ssize_t)len; attempt++)
                        run_as(comm, [&] {
                                int fd = sys_open(path.c_str(), O_RDWR);
                                if (fd < 0) {
                                        n = -errno;
                                        return;
                                }
                                errno = 0;
                                n = write ? sys_pwrite(fd, buf, len, (off_t)pos)
                                          : sys_pread(fd, buf, len, (off_t)pos);
                                if (n < 0)
                                        n = -errno;
                                sys_close(fd);
                        });
                if (write && n == (ssize_t)len)
                        memcpy(s->expect.data() + pos, buf, len);
                return n;
        }

        // Reads the whole snapshot device of `s` and compares it with what it
        // must hold. "" when exact or when the session is invalid with a known
        // reason; otherwise what differs. Adds the sectors checked to *sectors.
        // With `chunks`, only those chunks are read.
        std::string check_snapshot(session *s, unsigned long *sectors = nullptr,
                                   const std::vector<u64> &chunks = {})
        {
                std::vector<u8> got(kChunk);
                std::vector<u64> todo = chunks;
                std::string bad;
                if (todo.empty())
                        for (u64 c = 0; c * kChunk < s->expect.size(); c++)
                                todo.push_back(c);
                for (u64 c : todo) {
                        u64 pos = c * kChunk;
                        if (pos >= s->expect.size())
                                continue;
                        size_t len = std::min<u64>(kChunk, s->expect.size() - pos);
                        ssize_t n = snap_io(s, false, pos, got.data(), len);
                        if (n != (ssize_t)len) {
                                bad = "read of byte " + std::to_string(pos) + " gave " +
                                      std::to_string(n);
                                break;
                        }
                        if (memcmp(got.data(), s->expect.data() + pos, len) != 0) {
                                size_t i = 0;
                                while (got[i] == s->expect[pos + i])
                                        i++;
                                u64 at = pos + i, abs = s->start * 512 + at;
                                bad = "sector " + std::to_string(at / 512) + " of sda" +
                                      std::to_string(MINOR(s->dev)) + " differs (got " +
                                      std::to_string(got[i]) + ", want " +
                                      std::to_string(s->expect[at]) + ", origin now " +
                                      std::to_string(model_[abs]) + ")";
                                break;
                        }
                        if (sectors)
                                *sectors += len / 512;
                }
                if (bad.empty())
                        return "";
                std::string r = reason(s->id);
                if (r.empty())
                        return "session " + std::to_string(s->id) + " valid but " + bad;
                if (!known_reason(r))
                        return "session " + std::to_string(s->id) +
                               " invalid with unknown reason '" + r + "'";
                return "";
        }

        // Runs every query command once (each repeated once on failure).
        void queries(session *s)
        {
                int32_t n;
                struct session_list ls[ZEL_LIST_ENTRIES];
                struct session_list_request slr = {ZEL_LIST_ENTRIES, ls};
                struct version_info vi;
                struct get_string gs;
                struct snap_shot_request ssr;
                auto twice = [&](unsigned long cmd, void *arg) {
                        if (ctl(cmd, arg) < 0)
                                ctl(cmd, arg);
                };
                twice(IOCTL_GET_ZEL_LIST_COUNT, &n);
                twice(IOCTL_GET_ZEL_LIST, ls);
                twice(IOCTL_GET_ZEL_LIST2, &slr);
                twice(IOCTL_GET_VERSION, &vi);
                for (unsigned long cmd :
                     {IOCTL_GET_DEV_PATH, IOCTL_GET_BACKING_FILE, IOCTL_GET_SESSION_ERROR}) {
                        memset(&gs, 0, sizeof(gs));
                        gs.id = s ? s->id : 1;
                        twice(cmd, &gs);
                }
                memset(&ssr, 0, sizeof(ssr));
                ssr.id = s ? s->id : 1;
                twice(IOCTL_GET_ZEL_DEV, &ssr);
                ctl(IOCTL_LIST_LOCKS, &n);
        }

        // Collects the queued change records (unblocked first, so the call
        // never waits); the number delivered, or -1.
        int collect_records(bool v2 = false)
        {
                ctl(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
                if (v2) {
                        std::vector<struct change_record_usr_v2> cru(256);
                        struct change_recrod_request_v2 crr = {256, 0, 0, cru.data()};
                        return ctl(IOCTL_GET_CHANGED_RECORDS_V2, &crr);
                }
                std::vector<struct change_record_usr> cru(256);
                struct change_recrod_request crr = {256, 0, 0, cru.data()};
                return ctl(IOCTL_GET_CHANGED_RECORDS, &crr);
        }

        // Stops every listed session; problems into `err`.
        void stop_all(std::string &err)
        {
                for (auto &s : sessions_)
                        if (listed(s->id) && stop(s.get()) != 0)
                                err += "stop of " + std::to_string(s->id) + " failed; ";
        }

        std::vector<std::unique_ptr<session>> &sessions()
        {
                return sessions_;
        }

        // What sda must hold now (writers must have ended).
        const std::vector<u8> &model() const
        {
                return model_;
        }

        // Reads sda directly and compares it with the model: "" or the first
        // differing sector.
        std::string check_origin()
        {
                std::vector<u8> now(model_.size());
                if (raw_read(0, now.data(), now.size()) != 0)
                        return "reading the origin failed; ";
                for (size_t i = 0; i < now.size(); i += 512)
                        if (memcmp(now.data() + i, model_.data() + i, 512) != 0)
                                return "origin lost a write at sector " + std::to_string(i / 512) +
                                       "; ";
                return "";
        }

        // Waits (bounded) until `pred` holds; its last value.
        static bool eventually(const std::function<bool()> &pred)
        {
                for (int i = 0; i < 20000; i++) {
                        if (pred())
                                return true;
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                return pred();
        }

      private:
        // The device that holds [off, off + len) of sda: a partition when it
        // lies within one, else the disk.
        void part_of(u64 off, size_t len, std::string *path, u64 *base)
        {
                const sector_t starts[] = {kPart1Start, kPart2Start};
                const sector_t sizes[] = {kPart1Sectors, kPart2Sectors};
                for (int p = 0; p < 2; p++) {
                        u64 b = starts[p] * 512, e = b + sizes[p] * 512;
                        if (off >= b && off + len <= e && (off / 512) % 3 != 0) {
                                *path = "/dev/sda" + std::to_string(p + 1);
                                *base = b;
                                return;
                        }
                }
                *path = "/dev/sda";
                *base = 0;
        }

        // Raw whole-disk I/O with the driver out of the way or not; 0 or -1.
        int raw_io(bool write, u64 off, u8 *buf, size_t len)
        {
                int r = -1;
                run_as("raw", [&] {
                        int fd = sys_open("/dev/sda", O_RDWR);
                        if (fd < 0)
                                return;
                        ssize_t n = write ? sys_pwrite(fd, buf, len, (off_t)off)
                                          : sys_pread(fd, buf, len, (off_t)off);
                        r = n == (ssize_t)len ? 0 : -1;
                        sys_close(fd);
                });
                return r;
        }
        int raw_write(u64 off, u8 *buf, size_t len)
        {
                return raw_io(true, off, buf, len);
        }
        int raw_read(u64 off, u8 *buf, size_t len)
        {
                return raw_io(false, off, buf, len);
        }

        bool booted_ = false, loaded_ = false, attached_ = false;
        struct ramdisk *rd_ = nullptr;
        struct simfs *fs_[3] = {};
        int ctl_fd_ = -1;
        std::string dir_;
        std::mutex model_lock_; // guards model_ while writers run
        std::vector<u8> model_;
        std::vector<std::unique_ptr<session>> sessions_;
};

} // namespace rel
