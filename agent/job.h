// The jobs of kor-agent: a machine with a disk image attached, the workloads
// that write its origin while a backup runs, and the backup, incremental and
// demo procedures built on libagent.
//
// A job runs in one host thread, which it binds to an agent task ("kor-agent")
// for its length. Failures throw kor::agent_error.
#pragma once

#include "agent/formats.h"
#include "agent/libagent.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct imagedisk;
struct simfs;

namespace zel
{
class task_thread;
}

namespace kor
{

class image_lock;

// `s` quoted for the shell.
std::string shell_quote(const std::string &s);
// Runs a shell command; its exit status (-1 when it could not run) and output.
int run_command(const std::string &cmd, std::string *output = nullptr);
// xxh64 of a host file; agent_error when it cannot be read.
uint64_t file_hash(const std::string &path);

// A file inside a filesystem image, as debugfs sees it before boot.
struct file_layout {
        std::string path;            // inside the filesystem
        uint64_t size = 0;           // bytes
        std::vector<extent> extents; // sectors from the start of the filesystem
};

// Byte offset and length of partition `partno` of `image` (0: the whole
// image, -1: the first partition, or the whole image when it has no table).
struct partition_span {
        int partno = 0;
        uint64_t offset = 0;
        uint64_t bytes = 0;
};
partition_span find_partition(const std::string &image, int partno);
// The blocks of `path` in the filesystem at `offset` of `image` (debugfs).
file_layout find_file(const std::string &image, uint64_t offset, const std::string &path);
// "IMAGE?offset=N" for e2fsprogs, or IMAGE itself at offset 0.
std::string fs_spec(const std::string &image, uint64_t offset);

// A booted machine with `image` attached as an image disk, the chosen
// partition mounted with the simulated filesystem, the driver loaded and the
// control device open from the calling thread, now the agent task. The image
// is locked (image_lock) for the job's life: a server or another job that
// has it makes the constructor throw, naming the holder.
class machine_job
{
      public:
        machine_job(const std::string &image, int partno, bool writable, double time_scale = 1);
        ~machine_job();
        machine_job(const machine_job &) = delete;
        machine_job &operator=(const machine_job &) = delete;

        control &ctl()
        {
                return *ctl_;
        }
        struct simfs *fs()
        {
                return fs_;
        }
        dev_t origin() const
        {
                return origin_;
        }
        const std::string &origin_name() const
        {
                return name_;
        }
        uint64_t origin_bytes() const
        {
                return bytes_;
        }
        // Ends the job: unloads, unmounts, shuts down. The leak report ("" when
        // clean). Called by the destructor when not called before.
        std::string finish();

      private:
        std::unique_ptr<image_lock> lock_;
        struct imagedisk *disk_ = nullptr;
        struct simfs *fs_ = nullptr;
        std::unique_ptr<control> ctl_;
        dev_t origin_ = 0;
        std::string name_;
        uint64_t bytes_ = 0;
        bool running_ = false;
};

// Ordinary tasks that keep writing the origin through its filesystem while a
// backup runs, syncing as they go so that the writes reach the device.
class workload
{
      public:
        enum kind { NONE, RANDOM, FILE };
        // RANDOM: 4 KiB writes anywhere on the origin. FILE: whole rewrites of
        // the blocks of `file` (its layout inside the filesystem), so that the
        // origin stays a valid filesystem; `seed` varies the contents.
        workload(machine_job &job, kind k, const file_layout &file = {}, uint32_t seed = 1);
        ~workload();
        void start();
        void stop();
        // Completed generations (FILE: whole rewrites; RANDOM: writes).
        uint64_t generations() const
        {
                return gens_;
        }
        // FILE: generations whose writes returned, synced or not (a freeze
        // from now on holds at least this one); RANDOM: as generations().
        uint64_t written() const
        {
                return kind_ == FILE ? written_.load() : gens_.load();
        }
        // Waits until `n` more generations than now are complete.
        void wait_more(uint64_t n);
        // FILE: xxh64 of the file's contents after generation g (1-based);
        // generation 0 is not known here (0).
        uint64_t generation_hash(uint64_t g);
        kind type() const
        {
                return kind_;
        }

      private:
        void run();
        void rewrite_file(uint64_t gen);

        machine_job &job_;
        kind kind_;
        file_layout file_;
        uint32_t seed_;
        std::atomic<bool> stop_{false};
        std::atomic<uint64_t> gens_{0};
        std::atomic<uint64_t> written_{0};
        std::mutex lock_;              // guards hashes_
        std::vector<uint64_t> hashes_; // FILE: hash of generation i + 1
        std::unique_ptr<zel::task_thread> thread_;
};

// A workload as written on the command line: "", "random" or "file:PATH".
struct workload_spec {
        workload::kind kind = workload::NONE;
        file_layout file;
};
workload_spec parse_workload(const std::string &w, const std::string &image, uint64_t offset);

struct backup_options {
        std::string out;
        int threads = 4;
        size_t buffer = 1 << 20;
        std::string cow_dir; // "": beside out
        size_t io_size = 1 << 20;
        bool progress = true; // show progress on stderr
        // Bound on pages held by copies not yet written (the driver's
        // max_cow_pages); 0: the driver's own.
        unsigned long max_cow_pages = 0;
        image_format format = image_format::raw;
        bool compress = false; // qcow2: compressed clusters
};

struct backup_result {
        int session = 0;
        uint64_t bytes = 0;  // read from the snapshot
        uint64_t stored = 0; // of those, data written (zeros are holes)
        double seconds = 0;
        freeze_times times;
        uint64_t chunks = 0;     // chunks saved by copy-on-write
        uint64_t peak_pages = 0; // pages the machine held at most
        uint64_t gen_before = 0; // workload generations before the start
        uint64_t gen_after = 0;  // generations written once the start returned
};

// Runs `fn`, a phase of a job named `what`; when `on`, says so on stderr
// ("kor-agent: WHAT...") and then how long it took. May block as fn does.
void run_phase(bool on, const std::string &what, const std::function<void()> &fn);

// Snapshots the job's origin, runs the I/O threads, copies the snapshot into
// opt.out, checks the session and stops it.
backup_result run_backup(machine_job &job, const backup_options &opt, workload *wl);

struct incremental_result {
        backup_result first;
        backup_result second;     // the incremental round
        bool tracking = true;     // false: the second round was a full copy
        std::string fallback_why; // why, when it was
        uint64_t extents = 0;
        uint64_t copied = 0; // bytes read from the second snapshot
        bool equal = false;  // the result equals a full copy of it
};

// A full backup into opt.out, more writes, a second snapshot copied by its
// change records into out2 (built on the first backup), compared with a full
// copy of the second snapshot.
incremental_result run_incremental(machine_job &job, const backup_options &opt,
                                   const std::string &out2, workload *wl);

// One incremental onto `base` (in `base_format`): a fresh snapshot copied
// into opt.out by `changes` (the records since the base's snapshot), then
// compared (qemu-img compare) with a full raw copy of the same snapshot,
// kept in `proof` unless it is "". On return `changes` holds the records
// that start the next round. The `first` field is left empty.
incremental_result run_incremental_round(machine_job &job, const backup_options &opt,
                                         const std::string &base, image_format base_format,
                                         change_set &changes, const std::string &proof = "");

// The demo: builds an image, backs it up live, checks the backup with
// e2fsprogs and checksums, then an incremental round. Returns the exit status.
int run_demo(const std::string &dir, int threads, size_t buffer, bool keep);

} // namespace kor
