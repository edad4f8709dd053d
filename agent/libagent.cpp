// libagent: the control ABI wrapped for agents (see libagent.h).
#include "agent/libagent.h"
#include "agent/safety.h"

#include "kernel/module.h"
#include "kernel/moduleparam.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/syscalls.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

namespace kor
{

namespace
{

// Records fetched per request. The count goes to the driver as the request's size and also sizes
// the buffer it fills, so the two must stay equal.
constexpr int kRecordBatch = 4096;
// At 4096 records a round this allows 2^32 records; a drain that reaches the limit returns what it
// has gathered so far.
constexpr int kMaxBatches = 1 << 20; // bounds a drain against a writer that never stops
// Less free space than this in the backing files' directory, when a session
// failed writing them, is a full directory.
constexpr uint64_t kFullDirBytes = 4 << 20;

// Zero gives an empty string, so a failure that has no errno gets no dangling colon in its
// message.
std::string errno_text(int err)
{
        return err ? std::string(": ") + strerror(err) : std::string();
}

// Copies `s` into a fixed char field, cut to fit with its NUL.
template <size_t N> void set_field(char (&dst)[N], const std::string &s)
{
        // One byte is kept back for the NUL: with N = 8 a ten character string keeps its first 7.
        // The cut is silent, so a path longer than its field reaches the driver shortened.
        size_t n = std::min(s.size(), N - 1);
        memcpy(dst, s.data(), n);
        dst[n] = '\0';
}

// The driver's error lines (KERN_ERR and worse) logged since line `since`,
// joined: why a command it refused failed. Never sleeps.
std::string driver_errors_since(u64 since)
{
        // The caller takes log_next_seq() before it issues the command and passes that here, so
        // older complaints are not blamed on it. The end is read again on each turn, which takes
        // in lines logged during the scan, and a line that can't be read is skipped.
        std::string why;
        struct log_line line;
        for (u64 seq = since; seq < log_next_seq(); seq++)
                if (log_read_line(seq, &line) == 0 && line.level <= 3 &&
                    strncmp(line.text, "zel", 3) == 0)
                        why += (why.empty() ? "" : " / ") + std::string(line.text);
        return why;
}

} // namespace

// The message grows from left to right and leaves out empty parts, for example "read failed:
// Input/output error (session error: FILE IO ERROR); advice". The errno and the session text are
// also kept apart, so a caller can use them without parsing the message.
agent_error::agent_error(const std::string &what, int err, const std::string &session_text,
                         const std::string &advice)
    : std::runtime_error(what + errno_text(err) +
                         (session_text.empty() ? "" : " (session error: " + session_text + ")") +
                         (advice.empty() ? "" : "; " + advice)),
      err_(err), session_text_(session_text)
{
}

void load_driver()
{
        // insmod reports failure as a negative errno, hence the sign change for agent_error, which
        // takes a positive one.
        int err = insmod("zeldriver");
        if (err)
                throw agent_error("cannot load the zeldriver module", -err);
}

void set_max_cow_pages(unsigned long pages)
{
        int err = zel_module_param_set("zeldriver", "max_cow_pages", std::to_string(pages).c_str());
        if (err)
                throw agent_error("cannot set max_cow_pages of the zeldriver module", -err);
}

void unload_driver(const char *ctl_path)
{
        {
                // The inner block ends the handle's life before rmmod runs, so this function's own
                // descriptor is no longer open on the driver when the module is removed.
                control ctl(ctl_path);
                if (ctl.call(IOCTL_UNLOAD, nullptr) < 0)
                        throw agent_error("the driver refused to unload", errno);
        }
        int err = rmmod("zeldriver");
        if (err)
                throw agent_error("cannot unload the zeldriver module", -err);
}

// ---------------------------------------------------------------------------
// The control handle.

control::control(const char *path)
{
        // A failed open throws from the constructor, so the destructor never runs for it and a
        // live control object always holds an open descriptor.
        fd_ = sys_open(path, O_RDWR);
        if (fd_ < 0)
                throw agent_error(std::string("cannot open ") + path, errno);
}

control::~control()
{
        sys_close(fd_);
}

int control::call(unsigned long cmd, void *arg)
{
        // Folds the -1 and errno convention into one value: a negative errno on failure, otherwise
        // the driver's own result, which can be a positive count as in drain_changes. Callers
        // negate a failure before they hand it to agent_error.
        int r = sys_ioctl(fd_, cmd, (unsigned long)arg);
        return r < 0 ? -errno : r;
}

struct version_info control::version()
{
        struct version_info vi = {};
        int r = call(IOCTL_GET_VERSION, &vi);
        if (r < 0)
                throw agent_error("GetVersion failed", -r);
        return vi;
}

int control::count()
{
        int32_t n = 0;
        int r = call(IOCTL_GET_ZEL_LIST_COUNT, &n);
        if (r < 0)
                throw agent_error("GetZelListCount failed", -r);
        return n;
}

std::vector<struct session_list> control::list()
{
        // Room for a few more than counted: a session may start meanwhile.
        std::vector<struct session_list> ls((size_t)count() + 4);
        struct session_list_request req = {};
        req.size = (int32_t)ls.size();
        req.sl = ls.data();
        int r = call(IOCTL_GET_ZEL_LIST2, &req);
        if (r < 0)
                throw agent_error("GetZelList2 failed", -r);
        // Slots the driver did not fill keep the zero id they were created with. With two sessions
        // counted there are six slots, and the four left over are dropped here.
        ls.erase(std::remove_if(ls.begin(), ls.end(),
                                [](const struct session_list &e) { return e.id == 0; }),
                 ls.end());
        return ls;
}

int control::find_session(dev_t origin)
{
        auto ssr = std::make_unique<struct snap_shot_request>();
        memset(ssr.get(), 0, sizeof(*ssr));
        // The low 20 bits of the device number are the minor and the rest is the major: 0x800001
        // gives major 8, minor 1. The constructor of session splits the origin in the same way.
        ssr->major = (int)(origin >> 20);
        ssr->minor = (int)(origin & 0xfffff);
        // A nonzero result of any kind, a failed call included, reads as "no session" and gives -1
        // instead of an exception.
        return call(IOCTL_GET_ZEL_DEV, ssr.get()) == 0 ? ssr->id : -1;
}

std::string control::get_string(unsigned long cmd, int id, const char *what)
{
        auto gs = std::make_unique<struct get_string>();
        memset(gs.get(), 0, sizeof(*gs));
        gs->id = id;
        int r = call(cmd, gs.get());
        if (r < 0)
                throw agent_error(
                    std::string(what) + " of session " + std::to_string(id) + " failed", -r);
        // The last byte is forced to NUL so that the conversion to std::string below ends inside
        // the array, even when the driver filled the whole field.
        gs->string[sizeof(gs->string) - 1] = '\0';
        return gs->string;
}

std::string control::session_error(int id)
{
        return get_string(IOCTL_GET_SESSION_ERROR, id, "GetSessionError");
}

std::string control::backing_file(int id)
{
        return get_string(IOCTL_GET_BACKING_FILE, id, "GetBackingFile");
}

std::string control::device_path(int id)
{
        return get_string(IOCTL_GET_DEV_PATH, id, "GetDevPath");
}

// Each round first releases any wait, so a request never blocks: it returns
// what is queued, at most a batch.
change_set control::drain_changes()
{
        change_set out;
        std::vector<struct change_record_usr_v2> batch(kRecordBatch);

        // Each round appends one batch and the loop ends when the driver reports an empty queue or
        // hands over nothing. The same batch buffer is reused, so only its first n entries belong
        // to the current round.
        for (int round = 0; round < kMaxBatches; round++) {
                if (call(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr) < 0)
                        throw agent_error("UnblockChangeRecords failed", errno);
                struct change_recrod_request_v2 req = {};
                req.size = kRecordBatch;
                req.cru = batch.data();
                int n = call(IOCTL_GET_CHANGED_RECORDS_V2, &req);
                if (n < 0)
                        throw agent_error("GetChangedRecordsV2 failed", -n);
                // One round that reports tracking off marks the whole set, and a later round can't
                // turn it back on. A caller can then tell that the records may not cover every
                // change.
                if (!req.tracking)
                        out.tracking = false;
                out.records.insert(out.records.end(), batch.begin(), batch.begin() + n);
                if (req.inqueue == 0 || n == 0)
                        break;
        }
        return out;
}

void control::error_cts()
{
        int r = call(IOCTL_ERROR_CTS, nullptr);
        if (r < 0)
                throw agent_error("ErrorCTS failed", -r);
}

// ---------------------------------------------------------------------------
// Sessions and their I/O threads.

// One I/O thread: its staging buffer and the command's result. The thread
// reads buffer and info only; result is written by the thread and read after
// its join.
struct io_thread_state {
        // The driver is given this buffer's address, so it must not be resized or freed while the
        // thread runs. The state lives behind a unique_ptr for the same reason: growing the
        // session's thread list moves the pointer and leaves the state where it is.
        std::vector<char> buffer;
        struct zq_thread_info info = {};
        std::atomic<int> result{-1};
        std::unique_ptr<zel::task_thread> thread;
};

// Starts the session in the driver and records its id, its times and the base path of its backing
// files. No I/O thread exists yet; run_io_threads must follow to create the files and the threads
// that serve them.
session::session(control &ctl, const start_options &opt) : ctl_(ctl)
{
        auto ssr = std::make_unique<struct snap_shot_request>();
        memset(ssr.get(), 0, sizeof(*ssr));
        ssr->major = (int)(opt.origin >> 20);
        ssr->minor = (int)(opt.origin & 0xfffff);
        ssr->mode = USER_SPACE_FILE | (opt.tracking ? ZEL_MODE_CHANGE_TRACKING : 0);
        ssr->bfree = opt.bfree;
        set_field(ssr->device_name, opt.device_name);
        set_field(ssr->device_path, opt.device_path);
        set_field(ssr->backing_file, opt.backing_base);
        set_field(ssr->backing_dev, opt.backing_dev);
        // Taken before the start command, so that driver_errors_since quotes what was logged from
        // this attempt onwards.
        u64 log_from = log_next_seq();
        int r = ctl_.call(IOCTL_START_ZEL2, ssr.get());
        if (r < 0) {
                std::string why = "cannot start a snapshot of " + opt.device_path;
                if (ssr->id == ZEL_ID_FILE_IN_USE)
                        why +=
                            ": backing file " + opt.backing_base + " is in use by another session";
                std::string driver = driver_errors_since(log_from);
                throw agent_error(why, -r, "",
                                  driver.empty() ? "the driver logged no reason"
                                                 : "the driver says: " + driver);
        }
        id_ = ssr->id;
        // Must be set before the calls below: stop() does nothing while this is false, and the
        // driver already has a session to end.
        running_ = true;
        times_.snap_time = ssr->time;
        // Seconds and nanoseconds become one count: 2 s and 500 ns give 2000000500. The ull
        // constant makes the product 64 bits wide.
        times_.get_freeze_nsec = ssr->sec_get_freez * 1000000000ull + ssr->nsec_get_freez;
        times_.frozen_nsec = ssr->sec_froze * 1000000000ull + ssr->nsec_froze;
        try {
                backing_path_ = ctl_.backing_file(id_);
        } catch (...) {
                // A constructor that throws gets no destructor call, so the session has to be
                // stopped here or it would stay in the driver with nobody owning it.
                stop();
                throw;
        }
}

session::~session()
{
        // Both values are copied first because a successful stop() clears running_ and, through
        // remove_files, the list of names that the message below prints.
        bool unfinished = running_;
        std::vector<std::string> files = files_;
        try {
                stop();
        } catch (const std::exception &e) {
                abandon(e.what());
                return;
        }
        // After a successful stop() these two find nothing to do. They matter when the session had
        // already ended without stop(), as when no I/O thread arrived: that path joins its threads
        // but leaves the files to this destructor.
        end_threads();
        remove_files();
        // A session torn down by a failure says what it removed.
        if (unfinished)
                for (const std::string &f : files)
                        fprintf(stderr, "kor-agent: removed the backing file %s\n", f.c_str());
}

// A session that cannot be stopped keeps its I/O threads in the driver: a
// join would never return. They are left to the end of the process, with
// their buffers and backing files, and that is said.
void session::abandon(const std::string &why)
{
        fprintf(stderr,
                "kor-agent: %s; session zel%d keeps running with its %zu I/O threads until the "
                "process ends\n",
                why.c_str(), id_, threads_.size());
        // Releasing the pointer leaks the state on purpose, since the running thread and the
        // driver still use its buffer. Clearing the descriptor and file lists without closing or
        // unlinking keeps the backing files usable for the same reason.
        for (auto &t : threads_)
                (void)t.release(); // owned by the thread that never ends
        threads_.clear();
        fds_.clear();
        files_.clear();
}

std::string session::device_node() const
{
        return "/dev/zel" + std::to_string(id_);
}

std::string session::full_dir_advice(const std::string &text) const
{
        // Only these two session errors can point to a full directory. For other texts, and when
        // statvfs fails, the advice is empty and agent_error leaves it out of the message.
        if (text != "FILE IO ERROR" && text != "USER QUOTA REACHED")
                return "";
        std::string dir = dir_of(backing_path_);
        struct statvfs st;
        if (statvfs(dir.c_str(), &st) != 0)
                return "";
        // Counts the blocks open to unprivileged users, in units of the fragment size: 512 blocks
        // of 4096 bytes are 2 MiB, which is under the 4 MiB limit and is reported as 2048 KiB
        // free.
        uint64_t free_bytes = (uint64_t)st.f_bavail * st.f_frsize;
        if (free_bytes >= kFullDirBytes)
                return "";
        return "the backing files' directory " + dir + " is full (" +
               std::to_string(free_bytes >> 10) +
               " KiB free when the session failed): free space there, or give the backing "
               "files a directory with room for every chunk the origin rewrites during the "
               "backup (--cow-dir)";
}

// Ends the session and throws, so it never returns to its caller. Trouble while reading the error
// text or stopping is swallowed, because the first failure is the one worth reporting.
void session::fail(const std::string &what, int err)
{
        std::string text;
        try {
                text = running_ ? error_text() : "";
        } catch (...) {
        }
        // Has to come before stop(), which deletes the backing files. Measured afterwards, the
        // space they gave back could hide that the directory was full.
        std::string advice = full_dir_advice(text);
        try {
                stop();
        } catch (...) {
        }
        throw agent_error(what, err, text, advice);
}

void session::start_io_thread(int index, int fd, size_t buffer)
{
        auto t = std::make_unique<io_thread_state>();
        t->buffer.assign(buffer, 0);
        t->info.id = index;
        t->info.session_id = id_;
        t->info.file_fd = fd;
        t->info.buffer_size = (int32_t)buffer;
        t->info.user_addr = (uint64_t)(uintptr_t)t->buffer.data();
        // The thread gets a plain pointer because ownership moves into threads_ below. The state
        // stays alive until end_threads has joined the thread, or for the rest of the process when
        // abandon lets go of it.
        io_thread_state *st = t.get();
        int ctl_fd = ctl_.fd();
        std::string comm = "kor_io" + std::to_string(index);
        t->thread = std::make_unique<zel::task_thread>(comm.c_str(), [st, ctl_fd] {
                // The thread spends its life inside this one call and leaves it when the session
                // stops or fails, which is why end_threads can only join after that.
                int r = sys_ioctl(ctl_fd, IOCTL_RUN_IO_THREAD, (unsigned long)&st->info);
                st->result = r < 0 ? -errno : r;
        });
        threads_.push_back(std::move(t));
}

// Works in a fixed order: create every backing file, attach the first to the session, start one
// thread per file, then wait until all have arrived. A failure at any step stops the session and
// removes the files made so far.
void session::run_io_threads(int threads, size_t buffer)
{
        if (threads < 1 || threads > 64)
                fail("the number of I/O threads must be 1 to 64", EINVAL);
        // The upper bound also keeps the size within the int32_t that start_io_thread stores it
        // in: 1 GiB is 1073741824, below the limit of 2147483647.
        if (buffer < 4096 || buffer > (1u << 30))
                fail("the staging buffer must be 4 KiB to 1 GiB", EINVAL);
        for (int k = 0; k < threads; k++) {
                // The files are named after the base path the driver reported, so thread 2 writes
                // to the base path followed by ".2".
                std::string path = backing_path_ + "." + std::to_string(k);
                int fd;
                try {
                        fd = create_private_file(path);
                } catch (const agent_error &) {
                        try {
                                // The file that failed was never added to the lists, so this
                                // removes just the earlier ones. An error from the stop itself is
                                // dropped so that the reason for the failed creation reaches the
                                // caller.
                                stop();
                        } catch (...) {
                        }
                        throw;
                }
                // Descriptor and name are recorded together as soon as the file exists, so that
                // remove_files can clean up even when a later file can't be created.
                fds_.push_back(fd);
                files_.push_back(path);
        }
        auto scf = std::make_unique<struct set_cow_file>();
        memset(scf.get(), 0, sizeof(*scf));
        scf->id = id_;
        scf->fd = fds_[0];
        set_field(scf->backing_file, files_[0]);
        int r = ctl_.call(IOCTL_SET_COW_FILE, scf.get());
        // Here a positive result is a refusal too. It carries no errno, so 0 is passed and the
        // message points to the kernel log instead.
        if (r != 0)
                fail("cannot attach backing file " + files_[0] + " (see the kernel log)",
                     r < 0 ? -r : 0);
        for (int k = 0; k < threads; k++)
                start_io_thread(k, fds_[k], buffer);
        wait_for_threads(threads);
}

void session::wait_for_threads(int n)
{
        auto ssr = std::make_unique<struct snap_shot_request>();
        int came = 0;

        // Each successful call accounts for one thread that has arrived, and the first failure
        // ends the count. With four threads and two arrivals, came is 2 and the session is given
        // up through fail() below.
        for (int k = 0; k < n; k++) {
                memset(ssr.get(), 0, sizeof(*ssr));
                ssr->id = id_;
                if (ctl_.call(IOCTL_THREAD_WAIT_TIMEOUT, ssr.get()) != 0)
                        break;
                came++;
        }
        if (came == n)
                return;
        // A thread the driver turned away has returned already; say why.
        std::string why;
        for (auto &t : threads_)
                if (t->result < 0 && why.empty())
                        why = " (RunIOThread of thread " + std::to_string(t->info.id) +
                              " failed: " + strerror(-t->result) + ")";
        // When nobody arrived the session is ended by a command of its own instead of stop(). The
        // backing files stay in the lists and go when the session object is destroyed.
        if (came == 0) {
                memset(ssr.get(), 0, sizeof(*ssr));
                ssr->id = id_;
                ctl_.call(IOCTL_NO_THREAD_SHUTDOWN, ssr.get());
                // Must be cleared before end_threads, which returns at once while the session
                // counts as running.
                running_ = false;
                end_threads();
                throw agent_error("no I/O thread of session zel" + std::to_string(id_) +
                                      " came within 30000 ms" + why +
                                      "; the driver gave the session up",
                                  0, "NO THREADS");
        }
        fail("only " + std::to_string(came) + " of " + std::to_string(n) +
                 " I/O threads of session zel" + std::to_string(id_) + " came within 30000 ms" +
                 why,
             0);
}

struct session_list session::info()
{
        // Fetches the whole session list and picks out this id, so the result is a snapshot of
        // that moment. A session the driver no longer lists is an exception, not an empty entry.
        for (const struct session_list &e : ctl_.list())
                if (e.id == id_)
                        return e;
        throw agent_error("session zel" + std::to_string(id_) + " is not running");
}

std::string session::error_text()
{
        return ctl_.session_error(id_);
}

// Not a plain query: when it finds an error it goes through fail(), which stops the session and
// removes its backing files before throwing.
void session::check()
{
        std::string text = error_text();
        if (!text.empty() && text != "NO ERROR")
                fail("snapshot session zel" + std::to_string(id_) + " failed", 0);
        // The error text and the error flag in the session list are asked for separately, and
        // either one is enough to fail the session.
        if (info().error)
                fail("snapshot session zel" + std::to_string(id_) + " failed", 0);
}

int session::stop()
{
        // Makes a repeated stop harmless, which fail() and the destructor rely on. The -1 tells it
        // apart from a real stop, which returns the driver's count of active sessions.
        if (!running_)
                return -1;
        auto ssr = std::make_unique<struct snap_shot_request>();
        memset(ssr.get(), 0, sizeof(*ssr));
        ssr->id = id_;
        int r = ctl_.call(IOCTL_STOP_ZEL, ssr.get());
        if (r < 0)
                throw agent_error("cannot stop session zel" + std::to_string(id_) +
                                      " (is its device still in use?)",
                                  -r);
        // Reached only once the driver has agreed to stop. After a refusal running_ stays true, so
        // threads and files are left alone. The threads are joined before their files are closed,
        // since they may use the descriptors until they leave the driver.
        running_ = false;
        end_threads();
        remove_files();
        return ssr->active_sessions;
}

// The threads leave the driver once their session stopped or failed.
void session::end_threads()
{
        // Joining while the session runs would block for ever, because its threads are still
        // inside the driver.
        if (running_)
                return;
        for (auto &t : threads_)
                if (t->thread)
                        t->thread->join();
        threads_.clear();
}

void session::remove_files()
{
        // The backing files hold the snapshot's saved chunks, so they may not go while the session
        // runs. Callers join the threads first.
        if (running_)
                return;
        for (int fd : fds_)
                sys_close(fd);
        fds_.clear();
        for (const std::string &f : files_)
                unlink(f.c_str());
        files_.clear();
}

// ---------------------------------------------------------------------------
// Copies.

// See libagent.h.
void write_full(int fd, const std::string &out, const char *buf, size_t len, uint64_t pos)
{
        size_t done = 0;
        // A short write carries on where it ended: 10 bytes at position 100 of which 4 were taken
        // continue with 6 bytes at 104. An interrupted call is repeated, and a result of 0 is
        // treated as EIO because retrying it might never make progress.
        while (done < len) {
                ssize_t n = pwrite(fd, buf + done, len - done, (off_t)(pos + done));
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0)
                        throw agent_error("write of " + out + " failed", n < 0 ? errno : EIO);
                done += (size_t)n;
        }
}

namespace
{

// A device opened from the calling (agent) task.
struct dev_file {
        int fd = -1;
        ~dev_file()
        {
                if (fd >= 0)
                        sys_close(fd);
        }
};

[[noreturn]] void copy_failed(const std::string &what, int err, session *s)
{
        std::string text;
        // Unlike session::fail this leaves the session running and just adds its error text to the
        // exception. A null session, or one that has ended, adds nothing.
        if (s && s->running()) {
                try {
                        text = s->error_text();
                } catch (...) {
                }
        }
        if (text == "NO ERROR")
                text = "";
        throw agent_error(what, err, text, s ? s->full_dir_advice(text) : "");
}

// A plain host file written in full at the offsets it is given.
class file_writer : public block_writer
{
      public:
        file_writer(const std::string &path, int flags) : path_(path)
        {
                fd_ = open(path.c_str(), flags, 0644);
                if (fd_ < 0)
                        throw agent_error("cannot open " + path, errno);
        }
        ~file_writer() override
        {
                if (fd_ >= 0)
                        close(fd_);
        }
        void write(uint64_t offset, const char *data, size_t len) override
        {
                // Each write names its own offset and does not touch a shared file position, so
                // several streams can write through one descriptor without a lock.
                write_full(fd_, path_, data, len, offset);
        }
        // Called after every piece was written. A copy that failed skips it, and the destructor
        // then closes the file without flushing it.
        void finish() override
        {
                if (fsync(fd_) != 0)
                        throw agent_error("cannot flush " + path_, errno);
        }

      private:
        std::string path_;
        int fd_ = -1;
};

// Block reads of a device copy kept in flight at once, one agent task each:
// enough that every I/O thread of a session (four by default) finds the
// chunks of several reads queued whenever it wakes, when the chunks are in
// the backing files.
constexpr int kCopyStreams = 8;

// One piece of a copy: `len` bytes at byte `pos` of the device.
struct copy_piece {
        uint64_t pos;
        size_t len;
};

// A copy shared by its streams: each takes the next piece, reads it and hands
// it to the writer at the same offset. The first failure stops every stream
// after its current piece.
struct copy_job {
        // The job keeps references to the writer and the node name, so both must outlive it. The
        // streams call the writer at the same time and without the job's lock, so a block_writer
        // has to cope with concurrent writes.
        copy_job(int i, block_writer &o, const std::string &n, std::vector<copy_piece> p)
            : in(i), out(o), node(n), pieces(std::move(p))
        {
        }
        int in;
        block_writer &out;
        const std::string &node;
        std::vector<copy_piece> pieces;
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex lock;            // guards the fields below
        std::condition_variable cv; // a piece done or a stream ended
        uint64_t done = 0;
        int running = 0;
        std::exception_ptr error; // the first failure, when it was not a read
        std::string what;         // the first failure, when it was a read
        int err = 0;
};

// Records the first failure of a stream. Takes the job's lock.
void copy_fail(copy_job &j, std::exception_ptr e, const std::string &what, int err)
{
        std::lock_guard<std::mutex> g(j.lock);
        // The exchange lets just the first caller store its reason; later failures are dropped.
        // The fields are read again only after all streams were joined.
        if (!j.failed.exchange(true)) {
                j.error = e;
                j.what = what;
                j.err = err;
        }
}

// Reads one piece into buf; false (the failure recorded) when a read fails
// or the device ends early.
bool copy_read(copy_job &j, const copy_piece &p, char *buf)
{
        size_t got = 0;
        // A short read continues at the next byte. A result of 0 means the device ended before the
        // piece did, which is recorded as a failure with errno 0.
        while (got < p.len) {
                ssize_t n = sys_pread(j.in, buf + got, p.len - got, (off_t)(p.pos + got));
                if (n <= 0) {
                        std::string at = std::to_string(p.pos + got);
                        if (n < 0)
                                copy_fail(j, nullptr,
                                          "read of " + j.node + " at byte " + at + " failed",
                                          errno);
                        else
                                copy_fail(j, nullptr,
                                          "read of " + j.node + " ended early at byte " + at, 0);
                        return false;
                }
                got += (size_t)n;
        }
        return true;
}

// One stream of a copy; runs in an agent task of its own.
void copy_stream(copy_job &j, size_t io_size)
{
        std::vector<char> buf(io_size);

        while (!j.failed) {
                // The atomic counter gives each piece to exactly one stream. Near the end it runs
                // past the list, once per stream at most, and that is how a stream learns that no
                // work is left.
                size_t k = j.next.fetch_add(1);
                if (k >= j.pieces.size())
                        break;
                const copy_piece &p = j.pieces[k];
                if (!copy_read(j, p, buf.data()))
                        break;
                try {
                        // An exception may not leave the thread: it is stored and thrown again by
                        // copy_into in the calling thread. Leaving the loop normally also makes
                        // sure the running count below is lowered.
                        j.out.write(p.pos, buf.data(), p.len);
                } catch (...) {
                        copy_fail(j, std::current_exception(), "", 0);
                        break;
                }
                std::lock_guard<std::mutex> g(j.lock);
                // Counted after the write, so progress stands for bytes handed to the writer and
                // not just read.
                j.done += p.len;
                j.cv.notify_all();
        }
        std::lock_guard<std::mutex> g(j.lock);
        j.running--;
        j.cv.notify_all();
}

// The extents of a copy cut into pieces of at most `io_size` bytes.
std::vector<copy_piece> copy_pieces(const std::vector<extent> &extents, size_t io_size)
{
        std::vector<copy_piece> pieces;
        // Extents are in sectors of 512 bytes. Start 8 and count 20 with an io_size of 4096 cover
        // bytes 4096 to 14336, cut into two pieces of 4096 and a last one of 2048. An io_size of 0
        // would never advance.
        for (const extent &e : extents)
                for (uint64_t pos = e.start * 512, end = (e.start + e.count) * 512; pos < end;
                     pos += io_size)
                        pieces.push_back({pos, (size_t)std::min<uint64_t>(io_size, end - pos)});
        return pieces;
}

// The copy loop: reads each extent of `node` in pieces of `io_size` and
// hands them to `out`, with several reads in flight so that the I/O threads
// serving copied chunks get work from all of them at once and one stream's
// output write overlaps the others' reads; progress counts bytes of all
// extents and is reported from the calling thread.
uint64_t copy_into(const std::string &node, const std::vector<extent> &extents, block_writer &out,
                   size_t io_size, session *s, const progress_fn &progress, uint64_t total)
{
        dev_file in;
        in.fd = sys_open(node.c_str(), O_RDONLY);
        if (in.fd < 0)
                throw agent_error("cannot open " + node, errno);
        copy_job j(in.fd, out, node, copy_pieces(extents, io_size));
        std::vector<std::unique_ptr<zel::task_thread>> streams;
        uint64_t reported = 0;

        // Set before the first stream starts. If each stream counted itself in, the loop below
        // could see 0 and end before any had begun.
        j.running = kCopyStreams;
        for (int k = 0; k < kCopyStreams; k++) {
                std::string comm = "kor_copy" + std::to_string(k);
                streams.push_back(std::make_unique<zel::task_thread>(
                    comm.c_str(), [&j, io_size] { copy_stream(j, io_size); }, current->process));
        }
        {
                std::unique_lock<std::mutex> g(j.lock);
                // Runs until every stream has ended and the last bytes were reported. It sleeps
                // only when there is nothing new, so bytes that arrive during a progress call are
                // reported together on the next turn without another wakeup.
                while (j.running > 0 || reported < j.done) {
                        if (reported == j.done)
                                j.cv.wait(g);
                        uint64_t done = j.done;
                        if (progress && done > reported) {
                                // The lock is dropped around the callback so that a slow one does
                                // not hold up streams that want to record finished pieces.
                                g.unlock();
                                progress(done, total);
                                g.lock();
                        }
                        reported = done;
                }
        }
        // The job lives on this stack frame, so no stream may outlast it. After the joins its
        // fields can be read without the lock.
        for (auto &t : streams)
                t->join();
        // A writer's exception is passed on unchanged, while a read failure goes through
        // copy_failed, which can add the session's own error.
        if (j.error)
                std::rethrow_exception(j.error);
        if (j.failed)
                copy_failed(j.what, j.err, s);
        out.finish();
        return j.done;
}

uint64_t extents_bytes(const std::vector<extent> &extents)
{
        uint64_t total = 0;
        for (const extent &e : extents)
                total += e.count * 512;
        return total;
}

} // namespace

uint64_t copy_device(const std::string &node, uint64_t size, block_writer &out, size_t io_size,
                     session *s, const progress_fn &progress)
{
        // Extents count whole sectors, so a remainder would be lost without notice: 1000 bytes
        // would be copied as one sector of 512.
        if (size % 512)
                throw agent_error("size of " + node + " is not a whole number of sectors");
        return copy_into(node, {{0, size / 512}}, out, io_size, s, progress, size);
}

uint64_t copy_extents(const std::string &node, const std::vector<extent> &extents,
                      block_writer &out, size_t io_size, session *s, const progress_fn &progress)
{
        return copy_into(node, extents, out, io_size, s, progress, extents_bytes(extents));
}

uint64_t copy_device(const std::string &node, uint64_t size, const std::string &out, size_t io_size,
                     session *s, const progress_fn &progress)
{
        // An existing output is emptied first, as the copy writes all of it again.
        file_writer w(out, O_WRONLY | O_CREAT | O_TRUNC);
        return copy_device(node, size, w, io_size, s, progress);
}

uint64_t copy_extents(const std::string &node, const std::string &out,
                      const std::vector<extent> &extents, size_t io_size, session *s,
                      const progress_fn &progress)
{
        // Neither created nor truncated: the output must already exist, and bytes outside the
        // extents keep their content. This is what lets changes be laid over an earlier full copy.
        file_writer w(out, O_WRONLY);
        return copy_extents(node, extents, w, io_size, s, progress);
}

std::vector<extent> changed_extents(const change_set &changes, uint64_t major, uint64_t minor,
                                    uint64_t align, uint64_t limit)
{
        std::vector<extent> ex;
        if (align == 0)
                align = 1;
        // Keeps the records of one device that begin below the limit, and widens each to whole
        // units of align. With align 8 and limit 1000, start 10 and count 5 become sectors 8 to
        // 16.
        for (const struct change_record_usr_v2 &r : changes.records) {
                if (r.major != major || r.minor != minor || r.num_sectors == 0 ||
                    r.start_sector >= limit)
                        continue;
                uint64_t start = r.start_sector / align * align;
                // The count is capped before the addition, so a huge one can't wrap the sum
                // around. Start 996 with count 100 ends at 1000 when that is the limit.
                uint64_t end = std::min(limit, r.start_sector + std::min(r.num_sectors, limit));
                end = std::min(limit, (end + align - 1) / align * align);
                ex.push_back({start, end - start});
        }
        std::sort(ex.begin(), ex.end(),
                  [](const extent &a, const extent &b) { return a.start < b.start; });
        std::vector<extent> merged;
        for (const extent &e : ex) {
                // The extents are sorted by start, so comparing with the last merged one is
                // enough. Touching ones join too: {0, 8} and {8, 8} become {0, 16}. The maximum
                // keeps a contained extent from shortening its container. The result is ascending
                // and free of overlaps, so no sector is copied twice.
                if (!merged.empty() && e.start <= merged.back().start + merged.back().count) {
                        uint64_t end =
                            std::max(merged.back().start + merged.back().count, e.start + e.count);
                        merged.back().count = end - merged.back().start;
                } else {
                        merged.push_back(e);
                }
        }
        return merged;
}

} // namespace kor
