// libagent: the zeldriver control ABI wrapped for backup agents.
//
// An agent talks to the driver only through ioctl calls on /dev/zeldriver
// (driver/zeldriver.h) made with the user-side calls of kernel/syscalls.h, as
// an agent on a Linux kernel would. Everything here runs in the calling
// thread's task; the driver treats tasks whose name begins with "kor" as the
// agent, so callers attach their threads under such a name (kernel/sched.h)
// before they use a control handle.
//
// Errors: every failure throws agent_error, which carries what failed, the
// errno of the failed call and, once a session exists, the session's own
// error text ("FILE IO ERROR", "NO THREADS" ...), read before the session is
// stopped.
//
// Threads: a control handle and a session are used by one thread (the
// agent's main thread); the I/O threads a session runs are its own.
#pragma once

#include "driver/zeldriver.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kor
{

// A failed agent operation.
class agent_error : public std::runtime_error
{
      public:
        // The message: what, the errno's text, the session's text, then
        // `advice` (what to do about it) when there is any.
        agent_error(const std::string &what, int err = 0, const std::string &session_text = "",
                    const std::string &advice = "");
        // errno of the failed call, 0 when the failure was no call's.
        int err() const
        {
                return err_;
        }
        // The session's error text, "" when it had none or no session existed.
        const std::string &session_text() const
        {
                return session_text_;
        }

      private:
        int err_;
        std::string session_text_;
};

// Loads the driver module; agent_error when it cannot be loaded.
void load_driver();
// Unloads it: the Unload command through `ctl_path`, then the module itself.
void unload_driver(const char *ctl_path = "/dev/zeldriver");
// Sets the loaded driver's bound on pages held by copies not yet in the
// backing files (its max_cow_pages parameter); agent_error when refused.
void set_max_cow_pages(unsigned long pages);

// A changed extent of a tracked device, in 512-byte sectors from its start.
struct extent {
        uint64_t start;
        uint64_t count;
};

// Change records collected from the driver.
struct change_set {
        std::vector<change_record_usr_v2> records;
        // False once the driver reported lost records (tracking 0).
        bool tracking = true;
};

// An open handle on the control device. The driver discards its change
// records and marks tracking lost when the last handle closes, so an agent
// keeps one open across the snapshots of an incremental backup.
class control
{
      public:
        explicit control(const char *path = "/dev/zeldriver");
        ~control();
        control(const control &) = delete;
        control &operator=(const control &) = delete;

        int fd() const
        {
                return fd_;
        }
        // The raw command: its result (>= 0), or -errno when the call failed.
        int call(unsigned long cmd, void *arg);

        struct version_info version();
        // The running sessions, oldest first.
        std::vector<struct session_list> list();
        int count();
        // Session id of the session on `origin`, or -1.
        int find_session(dev_t origin);
        // The session's error text ("" while valid, "NO ERROR" for no session).
        std::string session_error(int id);
        std::string backing_file(int id);
        std::string device_path(int id);
        // Takes every queued change record without waiting.
        change_set drain_changes();
        // Marks all change tracking lost (ErrorCTS).
        void error_cts();

      private:
        std::string get_string(unsigned long cmd, int id, const char *what);

        int fd_;
};

// What a snapshot is taken of.
struct start_options {
        dev_t origin = 0;         // the mounted device
        std::string device_name;  // "sda1"
        std::string device_path;  // "/dev/sda1"
        std::string backing_base; // backing files are named from it
        std::string backing_dev;  // the device that holds the backing files
        bool tracking = true;     // keep change tracking on the origin
        uint64_t bfree = 0;       // free-block floor of the backing filesystem
};

// Timings of a start's reply.
struct freeze_times {
        uint64_t snap_time = 0;       // wall-clock seconds of the freeze
        uint64_t get_freeze_nsec = 0; // time the freeze took
        uint64_t frozen_nsec = 0;     // freeze start to thaw end
};

struct io_thread_state;

// One snapshot session. The constructor starts it; the destructor stops it
// if it still runs and ends its I/O threads. A stop that fails there (its
// device still open) is reported on stderr and the threads, which stay in
// the driver while the session runs, are left to the process's end rather
// than joined forever.
class session
{
      public:
        session(control &ctl, const start_options &opt);
        ~session();
        session(const session &) = delete;
        session &operator=(const session &) = delete;

        int id() const
        {
                return id_;
        }
        const freeze_times &times() const
        {
                return times_;
        }
        // "/dev/zel<id>".
        std::string device_node() const;
        // The backing-file path the driver composed for the session.
        const std::string &backing_path() const
        {
                return backing_path_;
        }
        // The backing files it made; removed (and the list emptied) at the stop.
        const std::vector<std::string> &backing_files() const
        {
                return files_;
        }

        // Creates one backing file per thread beside the session's backing
        // path (new files only, in a directory nobody else may write:
        // create_private_file), attaches the first (SetCowFile), runs `threads` I/O threads
        // with staging buffers of `buffer` bytes and waits until each came.
        // A file that cannot be created or a thread that did not come ends
        // the session and throws.
        void run_io_threads(int threads, size_t buffer);
        // Waits (ThreadWaitTimeout) for `n` threads; when none came the
        // session is given up (NoThreadShutdown). Throws when one is missing.
        void wait_for_threads(int n);

        // The session's listing entry; throws when it is not listed.
        struct session_list info();
        std::string error_text();
        // Throws with the session's error text when the session failed.
        void check();
        // For a session that failed writing its backing files (`text`, its
        // error): what to do when their directory is full, naming it and
        // its free space now; "" otherwise. Never sleeps.
        std::string full_dir_advice(const std::string &text) const;
        // Stops the session, ends its threads, removes its backing files.
        // Returns the number of sessions left running.
        int stop();
        bool running() const
        {
                return running_;
        }

      private:
        void start_io_thread(int index, int fd, size_t buffer);
        void abandon(const std::string &why);
        void end_threads();
        void remove_files();
        [[noreturn]] void fail(const std::string &what, int err);

        control &ctl_;
        int id_ = -1;
        bool running_ = false;
        freeze_times times_;
        std::string backing_path_;
        std::vector<int> fds_;
        std::vector<std::string> files_;
        std::vector<std::unique_ptr<io_thread_state>> threads_;
};

// Progress of a copy: bytes done of total.
using progress_fn = std::function<void(uint64_t done, uint64_t total)>;

// Where a copy puts what it reads: a raw file, a sparse file, a qcow2 image
// (agent/formats.h).
class block_writer
{
      public:
        virtual ~block_writer() = default;
        // Stores `len` bytes read at byte `offset` of the device. Throws on a
        // failed write. May block; callers may call it from several threads.
        virtual void write(uint64_t offset, const char *data, size_t len) = 0;
        // Makes what was written durable and checks it; throws when the result
        // is not sound. Called once, after the last write.
        virtual void finish() = 0;
};

// Writes all `len` bytes of buf at byte `pos` of host file `fd` (named
// `out` in errors), going on after short writes and EINTR; throws on a
// failure. May block.
void write_full(int fd, const std::string &out, const char *buf, size_t len, uint64_t pos);

// Copies the first `size` bytes of device `node` into `out` with reads of
// `io_size` bytes, then finishes it. On a failed read the session's error
// text goes into the error (`s` may be NULL). Returns the bytes read.
uint64_t copy_device(const std::string &node, uint64_t size, block_writer &out, size_t io_size,
                     session *s, const progress_fn &progress = nullptr);
// Copies only `extents` (sectors) of device `node` into `out`, at the same
// offsets, then finishes it. Returns the bytes read.
uint64_t copy_extents(const std::string &node, const std::vector<extent> &extents,
                      block_writer &out, size_t io_size, session *s,
                      const progress_fn &progress = nullptr);

// Copies the first `size` bytes of device `node` into host file `out`
// (created or truncated) with reads of `io_size` bytes. On a failed read the
// session's error text goes into the error (`s` may be NULL). Returns the
// bytes copied.
uint64_t copy_device(const std::string &node, uint64_t size, const std::string &out, size_t io_size,
                     session *s, const progress_fn &progress = nullptr);
// Copies only `extents` (sectors) of device `node` into the existing host file
// `out`, at the same offsets. Returns the bytes copied.
uint64_t copy_extents(const std::string &node, const std::string &out,
                      const std::vector<extent> &extents, size_t io_size, session *s,
                      const progress_fn &progress = nullptr);
// The extents of `changes` that belong to device (major, minor), merged,
// sorted, rounded out to `align` sectors and cut at `limit` sectors.
std::vector<extent> changed_extents(const change_set &changes, uint64_t major, uint64_t minor,
                                    uint64_t align, uint64_t limit);

} // namespace kor
