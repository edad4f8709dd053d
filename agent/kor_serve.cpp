// kor-agent serve and ctl (see kor_serve.h).
#include "agent/kor_serve.h"

#include "agent/args.h"
#include "agent/job.h"
#include "agent/libagent.h"
#include "agent/nbd_export.h"
#include "agent/safety.h"
#include "agent/tracking_store.h"

#include "host/blkfuse.h"
#include "host/hostfs.h"
#include "host/hostmount.h"

#include "kernel/block.h"
#include "kernel/drivers/imagedisk.h"
#include "kernel/machine.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/super.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <dirent.h>
#include <memory>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kor
{

namespace
{

using nlohmann::json;

// A request line longer than this is refused.
constexpr size_t max_request = 64 * 1024;
// How long a client may take to send its request.
constexpr int request_timeout_s = 10;
constexpr size_t max_pending_clients = 64;    // connections being read at once
constexpr uint64_t full_disk_bytes = 4 << 20; // less free space under the image: full
// Reads of the snapshot copies.
constexpr size_t copy_io_size = 1 << 20;
// Change records kept before they are merged into extents.
// Tries, 20 ms apart, for a new snapshot device to show in the export.
constexpr int export_appear_tries = 250;
// Directory of the exports made without --export.
constexpr const char *run_dir = "/run/kor-agent";

std::string errno_text(int err)
{
        return strerror(err < 0 ? -err : err);
}

double ms(uint64_t ns)
{
        return ns / 1e6;
}

uint64_t pages_held()
{
        struct mm_usage u;
        mm_get_usage(&u);
        return u.objects[MM_PAGES];
}

// Creates `dir` when missing; true when this call made it.
bool ensure_dir(const std::string &dir, mode_t mode)
{
        if (mkdir(dir.c_str(), mode) == 0)
                return true;
        struct stat st;
        if (errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                return false;
        throw agent_error("cannot create directory " + dir, errno);
}

// Removes the empty directories under /run/kor-agent of servers that are gone.
void clear_stale_run_dirs()
{
        DIR *d = opendir(run_dir);
        if (!d)
                return;
        while (struct dirent *e = readdir(d)) {
                pid_t pid = (pid_t)atol(e->d_name);
                if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH)
                        continue;
                std::string p = std::string(run_dir) + "/" + e->d_name;
                if (!zel::host::is_mount_point(p))
                        rmdir(p.c_str()); // only when empty
        }
        closedir(d);
}

// True when `pid` is a process that has ended.
bool gone(pid_t pid)
{
        return pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the backing files that servers now gone left in `dir` for
// `image`: they are named IMAGE.kor-TAG-PID-N-RANDOM... (server::start_session).
// Only regular files of ours are removed, found through the directory opened
// once without following links, in a directory nobody else may write: a
// link or anybody else's file of such a name stays.
void clear_stale_backing_files(const std::string &dir, const std::string &image)
{
        if (!is_private_dir(dir))
                return;
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dfd < 0)
                return;
        DIR *d = fdopendir(dfd);
        if (!d) {
                close(dfd);
                return;
        }
        std::string prefix = base_of(image) + ".kor-";
        while (struct dirent *e = readdir(d)) {
                std::string name = e->d_name;
                if (name.compare(0, prefix.size(), prefix) != 0)
                        continue;
                size_t dash = name.find('-', prefix.size());
                pid_t pid = dash == std::string::npos ? 0 : (pid_t)atol(name.c_str() + dash + 1);
                struct stat st;
                if (!gone(pid) || fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISREG(st.st_mode) || st.st_uid != geteuid())
                        continue;
                if (unlinkat(dfd, name.c_str(), 0) == 0)
                        fprintf(stderr, "kor-agent: removed stale backing file %s/%s\n",
                                dir.c_str(), name.c_str());
        }
        closedir(d);
}

// The record of a server's backing-file directory, so that the next server
// clears what it left even when it is given another --cow-dir.
std::string cow_record_path(pid_t pid)
{
        return std::string(run_dir) + "/cow-" + std::to_string(pid);
}

// Clears the backing files named by the records of servers that are gone,
// then the records. The records live in root's private run directory.
void clear_stale_cow_records()
{
        if (!is_private_dir(run_dir))
                return;
        DIR *d = opendir(run_dir);
        if (!d)
                return;
        std::vector<pid_t> dead;
        while (struct dirent *e = readdir(d))
                if (strncmp(e->d_name, "cow-", 4) == 0 && gone((pid_t)atol(e->d_name + 4)))
                        dead.push_back((pid_t)atol(e->d_name + 4));
        closedir(d);
        for (pid_t pid : dead) {
                std::string path = cow_record_path(pid), dir, image;
                int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                        char buf[8192];
                        ssize_t n = read(fd, buf, sizeof(buf) - 1);
                        close(fd);
                        std::string text(buf, n > 0 ? (size_t)n : 0);
                        size_t nl = text.find('\n');
                        if (nl != std::string::npos) {
                                dir = text.substr(0, nl);
                                image = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
                        }
                }
                if (!dir.empty() && !image.empty())
                        clear_stale_backing_files(dir, image);
                unlink(path.c_str());
        }
}

// Writes this server's record: its backing files' directory and image.
void write_cow_record(const std::string &dir, const std::string &image)
{
        std::string path = cow_record_path(getpid());
        unlink(path.c_str()); // a record of an earlier process with this pid
        int fd = create_private_file(path);
        std::string text = dir + "\n" + image + "\n";
        bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
        close(fd);
        if (!ok)
                throw agent_error("cannot write " + path, errno);
}

// Writes all of `s` to a socket; false when the peer is gone.
bool send_all(int fd, const std::string &s)
{
        size_t done = 0;
        while (done < s.size()) {
                ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0)
                        return false;
                done += (size_t)n;
        }
        return true;
}

// Fills a Unix socket address; agent_error when the path does not fit.
struct sockaddr_un socket_address(const std::string &path)
{
        struct sockaddr_un a;
        memset(&a, 0, sizeof(a));
        a.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof(a.sun_path))
                throw agent_error("control socket path '" + path + "' is empty or too long");
        memcpy(a.sun_path, path.data(), path.size());
        return a;
}

// A snapshot held by the server: its session, its read-only host mount
// and its NBD export (each optional).
struct held_snapshot {
        std::unique_ptr<session> s;
        zel::host::volume vol;
        std::string device_file; // the exported file of the snapshot device
        bool failed = false;     // its session has an error (reason)
        std::string reason;
        std::unique_ptr<nbd_export> nbd;
};

held_snapshot *find_held(std::vector<std::unique_ptr<held_snapshot>> &held, const json &req);

// Failed sessions kept in the status.
constexpr size_t failures_kept = 8;

// A backup or an incremental that runs on its own thread; its client is
// answered when it ends. Fields without a note are set before the thread
// starts and only read after.
struct copy_job {
        std::string cmd, out;
        json req;
        int fd = -1;                   // the client; the thread answers and closes it
        held_snapshot *from = nullptr; // the held snapshot a backup --from reads
        std::chrono::steady_clock::time_point t0;
        std::atomic<uint64_t> done{0}, total{0}; // progress, set by the copy
        // The server's state_lock_ guards the rest.
        bool collecting = false;               // change records drained go into `pending` too
        change_set pending;                    // records drained since its snapshot started
        std::string made_out;                  // its temporary output
        std::vector<std::string> made_backing; // its session's backing files
        // The base it took away while it copies, given back when it fails.
        std::string prior_base;
        image_format prior_format = image_format::raw;
        bool finished = false;
        bool cancelled = false; // it failed once cancelled
        std::string error;      // why it failed, "" when it did not
        std::unique_ptr<zel::task_thread> thread;
};

// The server. The main thread (the agent task) runs setup, the command loop
// and the teardown; a copy (backup, incremental) runs on its own thread; the
// other threads are the export's workers and the sessions' I/O threads.
class server
{
      public:
        server(const serve_options &o, int sigfd) : opt_(o), sigfd_(sigfd)
        {
                const char *hold = getenv("KOR_AGENT_TEST_HOLD_COPY");
                hold_copy_file_ = hold ? hold : "";
        }
        ~server()
        {
                teardown();
        }
        // Boots, exports, mounts, loads the driver and listens; throws.
        void setup();
        // Serves until stop or a signal.
        void run();
        // Undoes setup; idempotent. True when everything came apart cleanly.
        // Never blocks for good: a snapshot whose session cannot be stopped
        // is reported and left to the process's end (left_running).
        bool teardown();
        // Sessions the teardown could not stop; the process must then end
        // without running the layer's exit (serve does _exit).
        int left_running() const
        {
                return left_running_;
        }
        // The connection to answer once the teardown is done (ctl stop), -1.
        int stop_client() const
        {
                return stop_client_;
        }
        // What the stop cancelled ("" nothing), and why the end was not
        // clean (empty when it was), once the teardown is done.
        const std::string &cancelled() const
        {
                return cancelled_;
        }
        const std::vector<std::string> &unclean() const
        {
                return unclean_;
        }

      private:
        void listen_socket();
        // Answers one complete request line of client `fd`, or hands the
        // client to the copy it starts. Main thread.
        void serve_client(int fd, const std::string *line);
        // Takes the connections waiting on the listening socket.
        void accept_clients();
        // Reads what each client has sent, without blocking, and answers the
        // first one whose request is complete (or whose time ran out); false
        // when none was. Main thread.
        bool serve_one_client();
        // The poll timeout (ms) until the first client's time runs out.
        int next_client_deadline_ms(int cap) const;
        void close_clients();
        // Runs the command `req`; for a copy it starts, sets *fd to -1: the
        // copy owns the client. Main thread; takes state_lock_.
        json handle(const json &req, int *fd);
        json cmd_status();
        // Checks a backup or an incremental and starts its thread, which
        // then owns client `fd`. Needs state_lock_.
        void start_copy(const std::string &cmd, const json &req, int fd);
        // The copy's thread: runs it, answers its client. Takes state_lock_
        // for its start and end only.
        void copy_main(copy_job &job);
        // The failure reply of a copy, with what its unwinding removed.
        // Needs state_lock_.
        json copy_failure(copy_job &job, const std::exception &e);
        // Joins a copy that has ended. Main thread; needs state_lock_ (held
        // in `g`, dropped for the join).
        void reap_copy(std::unique_lock<std::mutex> &g);
        // Cancels the copy that runs and waits (bounded) until it ended. Main
        // thread, no lock held.
        void end_copy();
        // The progress of `job`'s copy: counts, gives up once cancelled.
        progress_fn copy_progress(copy_job &job);
        // The cancel point of a copy's steps that are not reads (its base
        // copy, its flush, the tools it runs): throws once it is cancelled.
        // The copy's thread; takes no lock.
        void copy_cancel_point();
        // The writer of `job`'s request into job.out, built on `base` when
        // that is not "", with the copy's cancel point; its temporary file
        // goes into what the copy made as soon as it exists. The copy's
        // thread; takes state_lock_ briefly.
        std::unique_ptr<backup_writer> copy_writer(copy_job &job, const std::string &base,
                                                   image_format base_format);
        json cmd_backup(copy_job &job);
        json cmd_incremental(copy_job &job);
        json cmd_snapshot(const json &req);
        json cmd_release(const json &req);
        json cmd_export(const json &req);
        json backup_held(copy_job &job);
        void export_nbd(held_snapshot &h, const json &req);

        std::string path_arg(const json &req, const char *key);
        void refuse_on_origin(const std::string &path);
        std::unique_ptr<session> start_session(const char *tag);
        void check_signal();
        void refuse_origin_busy();
        std::vector<mount_holder> origin_holders();
        // Why writes to the origin failed while it was served ("" when none
        // did): its filesystem went read-only, or the export failed writes.
        std::string origin_write_trouble();
        void drain_changes();
        std::string release(held_snapshot &h);
        json origin_json();
        json tracking_json();
        void arm_tracking();
        void flush_origin();
        json cmd_changes(const json &req);
        change_set drain_after_start();
        std::string read_only_why(long export_errors);
        void note_failure(const std::string &what);
        void note_snapshot_failures();
        // The export's read check: -EIO for a read of a snapshot device whose
        // session has an error, so that nobody takes the origin's current
        // data for the snapshot's. Runs in the export's workers; may sleep.
        int export_read_check(dev_t dev);

        serve_options opt_;
        int sigfd_;
        std::unique_ptr<image_lock> lock_; // held from setup to the end of the teardown
        bool stopping_ = false;
        int stop_client_ = -1;
        int left_running_ = 0;
        int listen_fd_ = -1;
        // Connections whose request line is not complete yet.
        struct pending_client {
                int fd;
                std::string got;
                std::chrono::steady_clock::time_point deadline;
        };
        std::vector<pending_client> clients_;
        bool socket_made_ = false;
        bool export_made_ = false;
        bool cow_record_made_ = false; // run_dir/cow-PID names opt_.cow_dir
        bool booted_ = false;
        bool torn_down_ = false;
        std::string export_dir_;
        struct imagedisk *disk_ = nullptr;
        struct blkfuse *bf_ = nullptr;
        zel::host::volume origin_vol_;
        std::string fstype_;
        std::unique_ptr<control> ctl_;
        bool driver_loaded_ = false;
        dev_t origin_ = 0;
        std::string name_;
        uint64_t bytes_ = 0;
        // Guards what the copy's thread shares with the main thread: the
        // fields from here to failures_, and the driver calls made through
        // ctl_ for the server's bookkeeping (listings, change records). The
        // main thread holds it for each command; the copy for its start
        // and its end, never while it copies. The export's workers never
        // take it.
        std::mutex state_lock_;
        std::condition_variable copy_ended_; // a copy set its finished
        std::unique_ptr<copy_job> copy_;     // the copy that runs or ended, not reaped
        std::atomic<bool> cancel_copy_{false};
        std::vector<std::unique_ptr<held_snapshot>> snapshots_;
        int next_tag_ = 1;
        // The changes since each backup made here (or by an earlier serve).
        std::unique_ptr<tracking_store> store_;
        bool store_running_ = false;
        std::string base_; // the last backup, "" when there is none to build on
        image_format base_format_ = image_format::raw;
        long failed_ = 0;
        std::string last_error_;
        // Sessions that failed since the start, and the last reasons.
        long sessions_failed_ = 0;
        std::deque<std::string> failures_;
        // Main thread only: what the stop cancelled, and why the end was not
        // clean.
        std::string cancelled_;
        std::vector<std::string> unclean_;
        // A test hook: while this file exists, copies wait before each read
        // ("" none).
        std::string hold_copy_file_;
        // The export's check of snapshot device reads (export_read_check):
        // its own control handle, guarded by check_lock_, and the snapshot
        // devices' major once known.
        std::mutex check_lock_;
        std::unique_ptr<control> check_ctl_;
        std::atomic<int> zel_major_{-1};
};

// ---------------------------------------------------------------------------
// Setup and teardown.

// Picks the partition like the other commands: -1 the first one (or the
// whole disk without a table), 0 the whole disk.
void pick_origin(struct gendisk *gd, int partno, dev_t *dev, uint64_t *offset, uint64_t *bytes,
                 std::string *name, const std::string &image)
{
        if (partno < 0) {
                partno = 0;
                for (int n = 1; n < gd->minors && !partno; n++) {
                        struct hd_struct *p = disk_get_part(gd, n);
                        if (p) {
                                disk_put_part(p);
                                partno = n;
                        }
                }
        }
        if (partno > 0) {
                struct hd_struct *p = partno < gd->minors ? disk_get_part(gd, partno) : NULL;
                if (!p)
                        throw agent_error(image + " has no partition " + std::to_string(partno));
                *dev = part_devt(p);
                *offset = p->start_sect * 512;
                *bytes = p->nr_sects * 512;
                disk_put_part(p);
        } else {
                *dev = disk_devt(gd);
                *offset = 0;
                *bytes = get_capacity(gd) * 512;
        }
        char buf[DISK_NAME_LEN + 8];
        *name = disk_name(gd, partno, buf);
}

void server::setup()
{
        lock_ = std::make_unique<image_lock>(opt_.image);
        find_partition(opt_.image, opt_.partition); // a table past a truncated end fails here
        std::vector<std::string> done;
        zel::host::clear_stale(&done);
        for (const std::string &d : done)
                fprintf(stderr, "kor-agent: cleared what a crashed server left: %s\n", d.c_str());
        clear_stale_run_dirs();

        if (zel::host::is_mount_point(opt_.mount))
                throw agent_error(opt_.mount + " is a mount point already");
        ensure_dir(opt_.mount, 0755);
        if (opt_.cow_dir.empty()) {
                opt_.cow_dir = dir_of(opt_.image);
                check_private_dir(opt_.cow_dir, "the image's directory (the default --cow-dir)");
        } else {
                check_private_dir(opt_.cow_dir, "--cow-dir");
        }
        ensure_dir(run_dir, 0700);
        clear_stale_cow_records();
        clear_stale_backing_files(opt_.cow_dir, opt_.image);
        write_cow_record(opt_.cow_dir, opt_.image);
        cow_record_made_ = true;
        listen_socket();

        if (machine_boot() != 0)
                throw agent_error("cannot boot the machine");
        booted_ = true;
        zel_task_attach("kor-agent", NULL);

        struct disk_config cfg = {};
        cfg.image = opt_.image.c_str();
        cfg.write_cache = true; // host fsync reaches the image
        disk_ = imagedisk_create(&cfg);
        if (IS_ERR(disk_)) {
                int err = (int)-PTR_ERR(disk_);
                disk_ = nullptr;
                throw agent_error("cannot attach image " + opt_.image, err);
        }
        uint64_t offset = 0;
        pick_origin(imagedisk_disk(disk_), opt_.partition, &origin_, &offset, &bytes_, &name_,
                    opt_.image);
        // The last serve's change maps, read before anything writes the
        // image; tracking starts (a session armed and stopped) before the
        // host mounts it, so the mount's own writes are recorded too.
        store_ = std::make_unique<tracking_store>(opt_.image, offset, bytes_, MAJOR(origin_),
                                                  MINOR(origin_));
        std::string report = store_->load();
        if (!report.empty())
                fprintf(stderr, "kor-agent: %s", report.c_str());
        base_ = store_->base;
        base_format_ = store_->base_format;
        load_driver();
        driver_loaded_ = true;
        if (opt_.max_cow_pages)
                set_max_cow_pages(opt_.max_cow_pages);
        ctl_ = std::make_unique<control>();
        check_ctl_ = std::make_unique<control>();
        arm_tracking();
        try {
                store_->mark_running();
                store_running_ = true;
        } catch (const std::exception &e) {
                fprintf(stderr, "kor-agent: change tracking will not outlive this serve: %s\n",
                        e.what());
        }

        export_dir_ = opt_.export_dir;
        if (export_dir_.empty()) {
                ensure_dir(run_dir, 0700);
                export_dir_ = std::string(run_dir) + "/" + std::to_string(getpid());
        }
        export_made_ = ensure_dir(export_dir_, 0700);
        struct blkfuse_config bcfg = {export_dir_.c_str(), 4};
        int err = blkfuse_start(&bcfg, &bf_);
        if (err) {
                bf_ = nullptr;
                throw agent_error("cannot start the FUSE export at " + export_dir_, -err);
        }
        blkfuse_set_read_check(
            bf_, [](void *ctx, dev_t dev) { return ((server *)ctx)->export_read_check(dev); },
            this);

        err = origin_vol_.open(bf_, name_, opt_.mount);
        if (err)
                throw agent_error("cannot mount /dev/" + name_ + " of " + opt_.image + " at " +
                                      opt_.mount +
                                      (err == -EINVAL ? " (no ext4 or xfs on it)" : ""),
                                  -err);
        fstype_ = zel::host::detect_fstype(origin_vol_.loop_device());
        printf("kor-agent: serving /dev/%s (%s) of %s at %s; export %s; control socket %s\n",
               name_.c_str(), fstype_.c_str(), opt_.image.c_str(), opt_.mount.c_str(),
               export_dir_.c_str(), opt_.socket.c_str());
        fflush(stdout);
}

// Starts change tracking on the origin before the host mounts it: a session
// started and stopped leaves the driver recording every later write. The
// driver snapshots only a mounted device, so the machine's own filesystem,
// which writes nothing, holds it for that moment.
void server::arm_tracking()
{
        struct simfs *fs = nullptr;
        int err = simfs_mount(origin_, &fs);
        if (err)
                throw agent_error("cannot prepare change tracking on /dev/" + name_, -err);
        try {
                start_session("track")->stop();
        } catch (...) {
                simfs_umount(fs);
                throw;
        }
        err = simfs_umount(fs);
        if (err)
                throw agent_error("cannot prepare change tracking on /dev/" + name_, -err);
}

// Freezes and thaws the host's origin mount; failures are only reported.
void server::flush_origin()
{
        if (!origin_vol_.is_open())
                return;
        int fd = zel::host::host_open_mount(opt_.mount);
        if (fd < 0)
                return;
        int err = zel::host::host_freeze(fd);
        if (err == 0)
                err = zel::host::host_thaw(fd);
        close(fd);
        if (err)
                fprintf(stderr, "kor-agent: cannot flush %s: %s\n", opt_.mount.c_str(),
                        errno_text(err).c_str());
}

// Binds the control socket, root only. A socket file left by a dead server
// is replaced; one that answers belongs to a live server and is refused.
void server::listen_socket()
{
        struct sockaddr_un a = socket_address(opt_.socket);
        struct stat st;
        if (lstat(opt_.socket.c_str(), &st) == 0) {
                if (!S_ISSOCK(st.st_mode))
                        throw agent_error(opt_.socket + " exists and is not a socket");
                int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                bool live = probe >= 0 && connect(probe, (struct sockaddr *)&a, sizeof(a)) == 0;
                if (probe >= 0)
                        close(probe);
                if (live)
                        throw agent_error("another server answers on " + opt_.socket);
                unlink(opt_.socket.c_str());
        }
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd_ < 0)
                throw agent_error("cannot create the control socket", errno);
        mode_t old = umask(0177);
        int r = bind(listen_fd_, (struct sockaddr *)&a, sizeof(a));
        int err = errno;
        umask(old);
        if (r < 0)
                throw agent_error("cannot bind the control socket " + opt_.socket, err);
        socket_made_ = true;
        if (chmod(opt_.socket.c_str(), 0600) < 0 || listen(listen_fd_, 64) < 0)
                throw agent_error("cannot listen on " + opt_.socket, errno);
}

// Waits (bounded) until nobody holds layer device `node` open. The host lets
// go of an exported device some time after its loop device is detached: the
// export's release of the file comes in the background.
void wait_device_unused(const std::string &node)
{
        dev_t dev;
        if (device_node_lookup(node.c_str(), NULL, &dev, NULL, NULL) != 0)
                return;
        struct block_device *bdev = bdget(dev);
        if (!bdev)
                return;
        for (int i = 0; i < export_appear_tries; i++) {
                mutex_lock(&bdev->bd_mutex);
                int openers = bdev->bd_openers;
                mutex_unlock(&bdev->bd_mutex);
                if (!openers)
                        break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        bdput(bdev);
}

// Refuses while a process has its working or root directory, or an open
// file, under the held snapshot's mount: the unmount would only be lazy and
// the session could not be stopped under it.
void refuse_busy(const held_snapshot &h)
{
        if (!h.vol.is_open())
                return;
        std::vector<mount_holder> holders = mount_holders(h.vol.dir());
        if (!holders.empty())
                throw agent_error("zel" + std::to_string(h.s->id()) + " at " + h.vol.dir() +
                                  " is busy: " + describe_holders(holders) +
                                  "; end them or leave the directory, then try again");
}

// The processes other than this server with files under the origin's
// mount (the server keeps the mount's directory open for its freezes).
std::vector<mount_holder> server::origin_holders()
{
        std::vector<mount_holder> holders = mount_holders(opt_.mount);
        std::erase_if(holders, [](const mount_holder &h) { return h.pid == getpid(); });
        return holders;
}

// Refuses to stop while a process has its working or root directory, or an
// open file, under the origin's mount: its unmount would only be lazy.
void server::refuse_origin_busy()
{
        if (!origin_vol_.is_open())
                return;
        std::vector<mount_holder> holders = origin_holders();
        if (!holders.empty())
                throw agent_error("the origin's mount " + opt_.mount +
                                  " is busy: " + describe_holders(holders) +
                                  "; end them or leave the directory, or stop with --force "
                                  "(a lazy unmount, not a clean end)");
}

// Unmounts the snapshot, detaches its loop device and stops its session
// (a session already stopped is left as it is). "" or what failed; a
// session whose stop failed still runs and stays in `h`, bounded: the wait
// for the host to let go of its device ends after 5 s.
std::string server::release(held_snapshot &h)
{
        std::string why;
        std::string dir = h.vol.dir();
        if (h.nbd)
                why = h.nbd->stop();
        h.nbd.reset();
        int err = h.vol.close();
        if (err)
                why = "cannot unmount " + dir + ": " + errno_text(err);
        else if (h.s)
                wait_device_unused(h.s->device_node());
        try {
                if (h.s)
                        h.s->stop();
        } catch (const std::exception &e) {
                why +=
                    (why.empty() ? "" : "; ") + std::string(e.what()) +
                    (dir.empty() ? "" : " (" + dir + " was unmounted lazily and is still in use)");
        }
        return why;
}

bool server::teardown()
{
        if (torn_down_)
                return true;
        torn_down_ = true;
        bool clean = true;
        auto failed = [&](const std::string &what) {
                fprintf(stderr, "kor-agent: %s\n", what.c_str());
                unclean_.push_back(what);
                clean = false;
        };
        end_copy();
        while (!snapshots_.empty()) {
                std::string why = release(*snapshots_.back());
                if (!why.empty())
                        failed(why);
                if (snapshots_.back()->s && snapshots_.back()->s->running())
                        left_running_++;
                // A session that still runs is reported and its threads left
                // to the process's end (~session), never joined.
                snapshots_.pop_back();
        }
        if (ctl_) {
                // A freeze writes back everything the host holds, the journal
                // checkpointed home, while the driver still records; the
                // unmount after the unload writes only the superblocks, which
                // the next mount writes again.
                flush_origin();
                try {
                        drain_changes();
                } catch (const std::exception &e) {
                        failed(e.what());
                }
                ctl_.reset();
        }
        {
                std::lock_guard<std::mutex> g(check_lock_);
                check_ctl_.reset();
        }
        if (left_running_) {
                // The driver, the image disk and the machine cannot be taken
                // down under a running session: the process ends instead.
                failed(std::to_string(left_running_) +
                       " snapshot session(s) could not be stopped: leaving the driver loaded; the "
                       "server ends without unloading it");
                driver_loaded_ = false;
                booted_ = false;
                disk_ = nullptr;
        }
        if (driver_loaded_) {
                try {
                        unload_driver();
                } catch (const std::exception &e) {
                        failed(e.what());
                        rmmod("zeldriver");
                }
        }
        // Writes that failed while it was served are lost: not a clean end.
        std::string trouble = origin_write_trouble();
        if (!trouble.empty())
                failed(trouble);
        // A file held open on the origin's mount makes its unmount lazy: the
        // filesystem outlives its device and loses what was not written back.
        if (origin_vol_.is_open()) {
                std::vector<mount_holder> holders = origin_holders();
                if (!holders.empty())
                        failed("the origin's mount " + opt_.mount +
                               " was busy: " + describe_holders(holders) +
                               "; it was unmounted lazily, and writes not yet on the image are "
                               "lost: not a clean end");
        }
        int err = origin_vol_.close();
        if (err)
                failed("cannot unmount " + opt_.mount + ": " + errno_text(err));
        blkfuse_stop(bf_);
        bf_ = nullptr;
        imagedisk_destroy(disk_);
        disk_ = nullptr;
        if (booted_) {
                zel_task_detach();
                if (machine_shutdown() != 0)
                        failed(std::string("the machine leaked:\n") + machine_leak_report());
        }
        // Only a clean end keeps the maps: otherwise the state says
        // "running" and the next serve falls back to full copies.
        if (clean && store_running_) {
                try {
                        store_->base = base_;
                        store_->base_format = base_format_;
                        store_->save_clean();
                } catch (const std::exception &e) {
                        failed(std::string("cannot save the change maps: ") + e.what());
                }
        }
        if (export_made_)
                rmdir(export_dir_.c_str());
        if (cow_record_made_ && !left_running_)
                unlink(cow_record_path(getpid()).c_str());
        close_clients();
        if (listen_fd_ >= 0)
                close(listen_fd_);
        listen_fd_ = -1;
        if (socket_made_)
                unlink(opt_.socket.c_str());
        return clean;
}

// ---------------------------------------------------------------------------
// The command loop.

void server::run()
{
        auto last_drain = std::chrono::steady_clock::now();
        while (!stopping_) {
                short take = clients_.size() < max_pending_clients ? POLLIN : 0;
                std::vector<struct pollfd> fds = {{listen_fd_, take, 0}, {sigfd_, POLLIN, 0}};
                for (const auto &c : clients_)
                        fds.push_back({c.fd, POLLIN, 0});
                int n = poll(fds.data(), fds.size(), next_client_deadline_ms(1000));
                if (n < 0 && errno != EINTR)
                        throw agent_error("poll on the control socket failed", errno);
                check_signal();
                if (stopping_)
                        break;
                accept_clients();
                while (!stopping_ && serve_one_client()) {
                }
                std::unique_lock<std::mutex> g(state_lock_);
                reap_copy(g);
                note_snapshot_failures();
                // Keep the driver's record queue short between commands.
                auto now = std::chrono::steady_clock::now();
                if (now - last_drain > std::chrono::seconds(1)) {
                        last_drain = now;
                        try {
                                drain_changes();
                        } catch (const std::exception &e) {
                                failed_++;
                                last_error_ = e.what();
                        }
                }
        }
}

int server::next_client_deadline_ms(int cap) const
{
        auto now = std::chrono::steady_clock::now();
        long ms = cap;
        for (const auto &c : clients_)
                ms = std::min<long>(
                    ms, std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now)
                                .count() +
                            1);
        return (int)std::max<long>(ms, 0);
}

void server::accept_clients()
{
        // More wait in the listening queue, so that descriptors never run out.
        while (clients_.size() < max_pending_clients) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                        return;
                clients_.push_back(
                    {fd, std::string(),
                     std::chrono::steady_clock::now() + std::chrono::seconds(request_timeout_s)});
        }
}

// What a non-blocking read of one client brought: more to wait for (0), a
// complete line (1), or an end without one (-1).
int read_request(int fd, std::string *got, size_t limit)
{
        char buf[4096];
        for (;;) {
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n < 0 && errno == EINTR)
                        continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                        return 0;
                if (n <= 0)
                        return -1;
                got->append(buf, (size_t)n);
                size_t nl = got->find('\n');
                if (nl != std::string::npos) {
                        got->resize(nl);
                        return got->size() <= limit ? 1 : -1;
                }
                if (got->size() > limit)
                        return -1;
        }
}

bool server::serve_one_client()
{
        auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < clients_.size(); i++) {
                int r = read_request(clients_[i].fd, &clients_[i].got, max_request);
                if (r == 0 && now < clients_[i].deadline)
                        continue;
                pending_client c = std::move(clients_[i]);
                clients_.erase(clients_.begin() + (long)i);
                serve_client(c.fd, r == 1 ? &c.got : nullptr);
                return true;
        }
        return false;
}

void server::close_clients()
{
        for (const auto &c : clients_)
                close(c.fd);
        clients_.clear();
}

// Answers one connection: one request, one reply. The connection of a stop
// stays open until the teardown is done; that of a copy goes to the copy.
void server::serve_client(int fd, const std::string *line)
{
        struct ucred cred;
        socklen_t len = sizeof(cred);
        json reply;
        // The answer is small: a blocking send, so that it is not cut short.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || cred.uid != 0)
                reply = {{"ok", false}, {"error", "permission denied: root only"}};
        else if (!line)
                reply = {{"ok", false}, {"error", "bad request: no complete line"}};
        else
                reply = handle(json::parse(*line, nullptr, false), &fd);
        if (fd < 0)
                return;
        if (stopping_ && reply.value("ok", false) && stop_client_ < 0) {
                stop_client_ = fd;
                return;
        }
        send_all(fd, reply.dump() + "\n");
        close(fd);
}

json server::handle(const json &req, int *fd)
{
        std::string cmd;
        std::lock_guard<std::mutex> g(state_lock_);
        try {
                if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string())
                        throw agent_error("bad request: a JSON object with a \"cmd\" string");
                cmd = req["cmd"];
                json r;
                if (cmd == "status")
                        r = cmd_status();
                else if (cmd == "backup" || cmd == "incremental") {
                        start_copy(cmd, req, *fd);
                        *fd = -1;
                        return r;
                } else if (cmd == "snapshot")
                        r = cmd_snapshot(req);
                else if (cmd == "release")
                        r = cmd_release(req);
                else if (cmd == "export")
                        r = cmd_export(req);
                else if (cmd == "changes")
                        r = cmd_changes(req);
                else if (cmd == "stop") {
                        for (const auto &h : snapshots_)
                                refuse_busy(*h);
                        if (!req.value("force", false))
                                refuse_origin_busy();
                        stopping_ = true;
                        r = json::object();
                } else
                        throw agent_error("unknown command '" + cmd + "'");
                r["ok"] = true;
                r["cmd"] = cmd;
                return r;
        } catch (const agent_error &e) {
                failed_++;
                last_error_ = (cmd.empty() ? "" : cmd + ": ") + e.what();
                if (!e.session_text().empty())
                        note_failure(last_error_);
                return failure_json(cmd, e);
        } catch (const std::exception &e) {
                failed_++;
                last_error_ = (cmd.empty() ? "" : cmd + ": ") + e.what();
                return failure_json(cmd, e);
        }
}

// A signal (SIGINT, SIGTERM) seen on the signal descriptor ends the server;
// the teardown cancels a copy that runs.
void server::check_signal()
{
        struct signalfd_siginfo si;
        if (read(sigfd_, &si, sizeof(si)) == (ssize_t)sizeof(si)) {
                fprintf(stderr, "kor-agent: %s, ending\n", strsignal((int)si.ssi_signo));
                stopping_ = true;
        }
}

// ---------------------------------------------------------------------------
// Copies on their own thread.

// How long the teardown waits for a cancelled copy to unwind.
constexpr int copy_end_wait_s = 120;

void server::start_copy(const std::string &cmd, const json &req, int fd)
{
        std::unique_lock<std::mutex> g(state_lock_, std::adopt_lock);
        reap_copy(g);
        g.release();
        if (copy_)
                throw agent_error("busy: a " + copy_->cmd + " into " + copy_->out +
                                  " is running; one backup or incremental runs at a time: try "
                                  "again when it ends ('ctl status' shows its progress)");
        auto job = std::make_unique<copy_job>();
        job->cmd = cmd;
        job->req = req;
        job->out = path_arg(req, "out");
        if (cmd == "incremental") {
                if (base_.empty())
                        throw agent_error(
                            "no backup to build on: take one with 'ctl backup' first");
                if (job->out == base_)
                        throw agent_error("the incremental must go to a file other than its base " +
                                          base_);
        }
        refuse_on_origin(job->out);
        refuse_existing("--out", job->out, req.value("force", false));
        parse_format(req.value("format", std::string("raw"))); // a bad one fails before the copy
        if (cmd == "backup" && req.contains("from")) {
                job->from = req["from"].is_object() ? find_held(snapshots_, req["from"]) : nullptr;
                if (!job->from)
                        throw agent_error("no such held snapshot to back up");
        }
        job->fd = fd;
        job->total = bytes_; // an incremental's is known once its extents are
        job->t0 = std::chrono::steady_clock::now();
        cancel_copy_ = false;
        copy_job *j = job.get();
        copy_ = std::move(job);
        try {
                copy_->thread =
                    std::make_unique<zel::task_thread>("kor-copy", [this, j] { copy_main(*j); });
        } catch (...) {
                copy_.reset(); // no thread: the client is answered here
                throw;
        }
}

void server::copy_main(copy_job &job)
{
        json r;
        try {
                r = job.cmd == "incremental" ? cmd_incremental(job)
                    : job.from               ? backup_held(job)
                                             : cmd_backup(job);
                r["ok"] = true;
                r["cmd"] = job.cmd;
        } catch (const std::exception &e) {
                std::lock_guard<std::mutex> g(state_lock_);
                r = copy_failure(job, e);
        }
        send_all(job.fd, r.dump() + "\n");
        close(job.fd);
        std::lock_guard<std::mutex> g(state_lock_);
        job.finished = true;
        copy_ended_.notify_all();
}

json server::copy_failure(copy_job &job, const std::exception &e)
{
        failed_++;
        last_error_ = job.cmd + ": " + e.what();
        const auto *ae = dynamic_cast<const agent_error *>(&e);
        if (ae && !ae->session_text().empty())
                note_failure(last_error_);
        json r = failure_json(job.cmd, e);
        // The last backup's map took every change meanwhile: it is still
        // the base of the next incremental.
        if (base_.empty() && store_->find(job.prior_base)) {
                base_ = job.prior_base;
                base_format_ = job.prior_format;
        }
        // The unwinding removed the temporary output and the backing files;
        // the client is told which, and of any that stayed.
        std::vector<std::string> removed, left;
        std::string said;
        struct stat st;
        auto gone = [&](const std::string &f, const std::string &text) {
                bool there = lstat(f.c_str(), &st) == 0;
                (there ? left : removed).push_back(f);
                if (!there)
                        said += (said.empty() ? "removed " : ", ") + text;
        };
        if (!job.made_out.empty())
                gone(job.made_out,
                     "the unfinished backup " + job.made_out + " (for " + job.out + ")");
        for (const std::string &f : job.made_backing)
                gone(f, "the backing file " + f);
        for (const std::string &f : left)
                said += (said.empty() ? "" : "; ") + std::string("could not remove ") + f;
        if (!said.empty())
                r["error"] = r["error"].get<std::string>() + "; " + said;
        r["removed"] = removed;
        if (!left.empty())
                r["left"] = left;
        job.error = r["error"];
        job.cancelled = cancel_copy_;
        return r;
}

void server::reap_copy(std::unique_lock<std::mutex> &g)
{
        if (!copy_ || !copy_->finished)
                return;
        std::unique_ptr<copy_job> job = std::move(copy_);
        g.unlock();
        job->thread->join();
        g.lock();
}

void server::end_copy()
{
        std::unique_lock<std::mutex> g(state_lock_);
        if (!copy_)
                return;
        cancel_copy_ = true;
        bool ended = copy_ended_.wait_for(g, std::chrono::seconds(copy_end_wait_s),
                                          [this] { return copy_->finished; });
        if (!ended) {
                // Its read never came back: the thread, its session and the
                // driver are left to the process's end.
                fprintf(stderr,
                        "kor-agent: the %s into %s did not end within %d s of its cancel; "
                        "leaving it to the end of the process\n",
                        copy_->cmd.c_str(), copy_->out.c_str(), copy_end_wait_s);
                unclean_.push_back("the " + copy_->cmd + " into " + copy_->out +
                                   " could not be cancelled");
                left_running_++;
                (void)copy_->thread.release();
                (void)copy_.release();
                return;
        }
        if (copy_->cancelled)
                cancelled_ =
                    "the " + copy_->cmd + " into " + copy_->out + " was cancelled: " + copy_->error;
        reap_copy(g);
}

progress_fn server::copy_progress(copy_job &job)
{
        return [this, &job](uint64_t done, uint64_t total) {
                job.done = done;
                job.total = total;
                struct stat st;
                while (!hold_copy_file_.empty() && !cancel_copy_ &&
                       stat(hold_copy_file_.c_str(), &st) == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                copy_cancel_point();
        };
}

void server::copy_cancel_point()
{
        if (cancel_copy_)
                throw agent_error("interrupted: the server is ending");
}

// The copy in progress as status shows it.
json copy_json(const copy_job &c)
{
        return {{"cmd", c.cmd},
                {"out", c.out},
                {"done_bytes", c.done.load()},
                {"total_bytes", c.total.load()},
                {"seconds",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - c.t0).count()}};
}

// ---------------------------------------------------------------------------
// Commands.

std::string server::path_arg(const json &req, const char *key)
{
        if (!req.contains(key) || !req[key].is_string())
                throw agent_error(std::string("bad request: \"") + key + "\" is missing");
        std::string p = req[key];
        if (p.empty() || p[0] != '/')
                throw agent_error(std::string("bad request: \"") + key +
                                  "\" must be an absolute path");
        return p;
}

// A backup written into the served filesystem would fill the origin it
// copies, and one written over the served image or a device file of the
// export would overwrite the live disk; all are refused, by device and inode
// as well as by directory.
void server::refuse_on_origin(const std::string &path)
{
        struct stat a, b;
        if (stat(dir_of(path).c_str(), &a) != 0)
                throw agent_error("no directory " + dir_of(path), errno);
        if (stat(opt_.mount.c_str(), &b) == 0 && a.st_dev == b.st_dev)
                throw agent_error(path + " lies on the served filesystem " + opt_.mount);
        refuse_origin("--out", path, opt_.image);
        std::string origin_file = export_dir_ + "/" + name_;
        if (same_file(path, origin_file))
                throw agent_error(path + " is the served origin's device file " + origin_file +
                                  ": refusing to write it");
        struct stat e, p;
        bool in_export =
            stat(export_dir_.c_str(), &e) == 0 &&
            (a.st_dev == e.st_dev || (stat(path.c_str(), &p) == 0 && p.st_dev == e.st_dev));
        if (in_export)
                throw agent_error(path + " lies in the device export " + export_dir_ +
                                  ": refusing to write a device of the served machine");
}

std::unique_ptr<session> server::start_session(const char *tag)
{
        start_options so;
        so.origin = origin_;
        so.device_name = name_;
        so.device_path = "/dev/" + name_;
        so.backing_base = opt_.cow_dir + "/" + base_of(opt_.image) + ".kor-" + tag + "-" +
                          std::to_string(getpid()) + "-" + std::to_string(next_tag_++) + "-" +
                          random_tag();
        so.backing_dev = opt_.cow_dir;
        so.tracking = true;
        auto s = std::make_unique<session>(*ctl_, so);
        dev_t node;
        if (device_node_lookup(s->device_node().c_str(), NULL, &node, NULL, NULL) == 0)
                zel_major_ = (int)MAJOR(node);
        s->run_io_threads(opt_.threads, opt_.buffer);
        return s;
}

// Moves the driver's queued change records into every change map, and into
// the records of the copy that runs. Needs state_lock_.
void server::drain_changes()
{
        change_set cs = ctl_->drain_changes();
        store_->record(cs);
        if (copy_ && copy_->collecting) {
                change_set &p = copy_->pending;
                p.records.insert(p.records.end(), cs.records.begin(), cs.records.end());
                p.tracking = p.tracking && cs.tracking;
        }
}

// True when the host mount at `dir` went read-only: mounted so, or turned
// so after errors (ext4's "emergency_ro" keeps the mount's own flag rw).
// Never blocks on the mount.
bool mount_read_only(const std::string &dir)
{
        struct statvfs vs;
        if (statvfs(dir.c_str(), &vs) == 0 && (vs.f_flag & ST_RDONLY))
                return true;
        std::ifstream in("/proc/self/mounts");
        std::string src, target, type, opts, line;
        bool ro = false;
        while (std::getline(in, line)) {
                std::istringstream f(line);
                if (!(f >> src >> target >> type >> opts) || target != dir)
                        continue;
                ro = false; // the last mount on dir counts
                std::istringstream o(opts);
                for (std::string opt; std::getline(o, opt, ',');)
                        ro = ro || opt == "ro" || opt == "emergency_ro" || opt == "shutdown";
        }
        return ro;
}

// Why the host made the origin's filesystem read-only, as far as can be
// told: the disk under the image, the export's failed requests, the host
// kernel's lines about the loop device. May block (dmesg).
std::string server::read_only_why(long export_errors)
{
        std::string why;
        struct statvfs st;
        std::string dir = dir_of(opt_.image);
        if (statvfs(dir.c_str(), &st) == 0 && (uint64_t)st.f_bavail * st.f_frsize < full_disk_bytes)
                why = "the filesystem under the image (" + dir +
                      ") is full: " + std::to_string((uint64_t)st.f_bavail * st.f_frsize >> 10) +
                      " KiB free, so writes to the image failed; free space there, then "
                      "restart the server";
        if (export_errors)
                why += std::string(why.empty() ? "" : "; ") + std::to_string(export_errors) +
                       " requests of the export failed";
        std::string loop = base_of(origin_vol_.loop_device()), log;
        if (!loop.empty() &&
            run_command("dmesg 2>/dev/null | grep -E " + shell_quote("[( ]" + loop + "[):]") +
                            " | tail -n 2",
                        &log) == 0 &&
            !log.empty()) {
                while (!log.empty() && log.back() == '\n')
                        log.pop_back();
                for (char &c : log)
                        if (c == '\n')
                                c = ' ';
                why += std::string(why.empty() ? "" : "; ") + "the host kernel says: " + log;
        }
        return why.empty() ? "the host remounted it read-only (see dmesg)" : why;
}

std::string server::origin_write_trouble()
{
        if (!bf_)
                return "";
        struct blkfuse_stats bs;
        blkfuse_get_stats(bf_, &bs);
        std::string why;
        if (origin_vol_.is_open() && mount_read_only(opt_.mount))
                why = "the origin's filesystem at " + opt_.mount +
                      " went read-only: " + read_only_why(bs.errors);
        if (bs.write_errors)
                why += std::string(why.empty() ? "" : "; ") + std::to_string(bs.write_errors) +
                       " writes or flushes to the served devices failed in the export";
        if (why.empty())
                return "";
        return "writes to the origin failed while it was served (" + why +
               "): what they held is not on the image; not a clean end";
}

json server::origin_json()
{
        json o = {{"device", "/dev/" + name_},  {"fstype", fstype_},
                  {"mount", opt_.mount},        {"loop", origin_vol_.loop_device()},
                  {"file", origin_vol_.file()}, {"bytes", bytes_}};
        if (struct super_block *sb = origin_vol_.super()) {
                struct hostfs_stats st;
                hostfs_get_stats((struct hostfs *)sb->s_fs_info, &st);
                o["freezes"] = st.freezes;
                o["thaws"] = st.thaws;
                o["syncs"] = st.syncs;
                o["failed"] = st.failed;
        }
        o["read_only"] = mount_read_only(opt_.mount);
        if (o["read_only"]) {
                struct blkfuse_stats bs;
                blkfuse_get_stats(bf_, &bs);
                o["read_only_why"] = read_only_why(bs.errors);
        }
        return o;
}

// The base of the next incremental and what is known of the changes since.
json server::tracking_json()
{
        const tracked_backup *b = base_.empty() ? nullptr : store_->find(base_);
        json j = {{"base", base_}, {"tracking", b && b->lost.empty()}};
        if (b && b->lost.empty())
                j["changed_bytes"] = b->map.changed_bytes();
        if (b && !b->lost.empty())
                j["lost"] = b->lost;
        return j;
}

void server::note_failure(const std::string &what)
{
        sessions_failed_++;
        failures_.push_back(what);
        if (failures_.size() > failures_kept)
                failures_.pop_front();
}

// Marks the held snapshots whose sessions have an error, once each.
void server::note_snapshot_failures()
{
        for (auto &h : snapshots_) {
                if (h->failed || !h->s->running())
                        continue;
                std::string text;
                try {
                        text = h->s->error_text();
                } catch (const std::exception &e) {
                        text = e.what();
                }
                if (text.empty() || text == "NO ERROR")
                        continue;
                h->failed = true;
                h->reason = text;
                note_failure("zel" + std::to_string(h->s->id()) + " (held at " + h->vol.dir() +
                             "): " + text);
        }
}

int server::export_read_check(dev_t dev)
{
        int major = zel_major_.load();
        if (major < 0 || (int)MAJOR(dev) != major)
                return 0;
        std::lock_guard<std::mutex> g(check_lock_);
        if (!check_ctl_)
                return -EIO; // the server is ending: no snapshot is vouched for
        try {
                std::string text = check_ctl_->session_error((int)MINOR(dev));
                return text.empty() || text == "NO ERROR" ? 0 : -EIO;
        } catch (const std::exception &) {
                return -EIO;
        }
}

json server::cmd_status()
{
        note_snapshot_failures();
        drain_changes();
        json sessions = json::array();
        long session_errors = 0;
        for (const struct session_list &e : ctl_->list()) {
                json j = {{"id", e.id},
                          {"device", "/dev/zel" + std::to_string(e.id)},
                          {"chunks_copied", e.changed_blocks},
                          {"chunk_size", e.block_size},
                          {"error", e.error != 0}};
                if (e.error) {
                        session_errors++;
                        j["error_text"] = ctl_->session_error(e.id);
                }
                for (const auto &h : snapshots_)
                        if (h->s->id() == e.id) {
                                if (!h->vol.dir().empty())
                                        j["mount"] = h->vol.dir();
                                j["device_file"] = h->device_file;
                                if (h->nbd)
                                        j["nbd"] = h->nbd->socket();
                                j["failed"] = h->failed;
                                if (h->failed)
                                        j["reason"] = h->reason;
                        }
                sessions.push_back(j);
        }
        struct blkfuse_stats bs;
        blkfuse_get_stats(bf_, &bs);
        return {{"origin", origin_json()},
                {"sessions", sessions},
                {"pages_held", pages_held()},
                {"export",
                 {{"dir", export_dir_},
                  {"reads", bs.reads},
                  {"writes", bs.writes},
                  {"flushes", bs.flushes},
                  {"bios", bs.bios},
                  {"errors", bs.errors}}},
                {"errors",
                 {{"commands_failed", failed_},
                  {"last", last_error_},
                  {"sessions_failed", session_errors},
                  {"sessions_failed_since_start", sessions_failed_},
                  {"failed_sessions", failures_},
                  {"export_errors", bs.errors}}},
                {"incremental", tracking_json()},
                {"copy", copy_ && !copy_->finished ? copy_json(*copy_) : json(nullptr)}};
}

// Times and counters of a finished snapshot copy.
json session_json(session &s, uint64_t chunks, double seconds)
{
        return {{"session", s.id()},
                {"freeze_ms", ms(s.times().get_freeze_nsec)},
                {"frozen_ms", ms(s.times().frozen_nsec)},
                {"snapshot_time", s.times().snap_time},
                {"chunks_copied", chunks},
                {"seconds", seconds}};
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::unique_ptr<backup_writer> server::copy_writer(copy_job &job, const std::string &base,
                                                   image_format base_format)
{
        writer_options wo;
        wo.format = parse_format(job.req.value("format", std::string("raw")));
        wo.compress = job.req.value("compress", false);
        wo.size = bytes_;
        wo.base = base;
        wo.base_format = base_format;
        wo.poll = [this] { copy_cancel_point(); };
        wo.made = [this, &job](const std::string &tmp) {
                std::lock_guard<std::mutex> g(state_lock_);
                job.made_out = tmp;
        };
        return open_writer(job.out, wo);
}

// The copy's output is complete under its final name: no longer its to
// remove. Takes state_lock_.
void output_done(copy_job &job, std::mutex &lock)
{
        std::lock_guard<std::mutex> g(lock);
        job.made_out.clear();
}

// The records of `job`'s copy: those drained right after its snapshot
// started (`after`) and those drained since. Needs state_lock_.
change_set copy_records(copy_job &job, change_set after)
{
        after.records.insert(after.records.end(), job.pending.records.begin(),
                             job.pending.records.end());
        after.tracking = after.tracking && job.pending.tracking;
        return after;
}

// Starts the session of a copy: what was written before it is in the copy,
// what comes after is collected for the copy's change map. Its backing files
// go into what the copy made. Needs state_lock_.
std::unique_ptr<session> server_copy_session(copy_job &job, change_set *after,
                                             const std::function<std::unique_ptr<session>()> &start,
                                             const std::function<change_set()> &drain_after)
{
        std::unique_ptr<session> s = start();
        *after = drain_after();
        job.collecting = true;
        job.made_backing = s->backing_files();
        return s;
}

json server::cmd_backup(copy_job &job)
{
        const json &req = job.req;
        std::unique_ptr<backup_writer> w = copy_writer(job, "", image_format::raw);
        std::unique_ptr<session> s;
        change_set after;
        {
                std::lock_guard<std::mutex> g(state_lock_);
                // A new base: what was written before its snapshot is in it.
                // Until the copy ends there is no base at all.
                job.prior_base = base_;
                job.prior_format = base_format_;
                base_.clear();
                drain_changes();
                s = server_copy_session(
                    job, &after, [&] { return start_session("backup"); },
                    [&] { return drain_after_start(); });
        }
        uint64_t peak = pages_held();
        progress_fn progress = copy_progress(job);
        uint64_t bytes = copy_device(s->device_node(), bytes_, *w, copy_io_size, s.get(),
                                     [&](uint64_t d, uint64_t t) {
                                             peak = std::max(peak, pages_held());
                                             progress(d, t);
                                     });
        output_done(job, state_lock_);
        s->check();
        uint64_t chunks = s->info().changed_blocks;
        s->stop();
        std::lock_guard<std::mutex> g(state_lock_);
        base_ = job.out;
        base_format_ = parse_format(req.value("format", std::string("raw")));
        store_->add(job.out, base_format_, copy_records(job, after));
        json r = session_json(*s, chunks, seconds_since(job.t0));
        r["out"] = job.out;
        r["bytes"] = bytes;
        r["stored_bytes"] = w->stored();
        r["format"] = format_name(base_format_);
        r["peak_pages"] = peak;
        return r;
}

// A backup of a held snapshot (job.from): a copy of that point in time,
// which does not become the incremental base. The snapshot stays held while
// it copies: a release of it is refused.
json server::backup_held(copy_job &job)
{
        const json &req = job.req;
        held_snapshot *h = job.from;
        auto w = copy_writer(job, "", image_format::raw);
        uint64_t bytes = copy_device(h->s->device_node(), bytes_, *w, copy_io_size, h->s.get(),
                                     copy_progress(job));
        output_done(job, state_lock_);
        h->s->check();
        return {{"session", h->s->id()},
                {"out", job.out},
                {"bytes", bytes},
                {"stored_bytes", w->stored()},
                {"format", req.value("format", std::string("raw"))},
                {"seconds", seconds_since(job.t0)},
                {"held", true}};
}

json server::cmd_incremental(copy_job &job)
{
        const json &req = job.req;
        std::string base;
        image_format base_format;
        std::unique_ptr<session> s;
        change_set after;
        change_map map;
        std::string lost;
        bool tracking;
        {
                std::lock_guard<std::mutex> g(state_lock_);
                base = base_;
                base_format = base_format_;
                if (base.empty())
                        throw agent_error(
                            "no backup to build on: take one with 'ctl backup' first");
                drain_changes();
                s = server_copy_session(
                    job, &after, [&] { return start_session("incremental"); },
                    [&] { return drain_after_start(); });
                const tracked_backup *tb = store_->find(base);
                tracking = tb && tb->lost.empty();
                if (!tracking)
                        lost = tb ? tb->lost : "no change map of " + base;
                else
                        map = tb->map;
                job.prior_base = base_;
                job.prior_format = base_format_;
                base_.clear();
        }
        // A raw incremental starts as a copy of its base: made unlocked.
        std::unique_ptr<backup_writer> w = tracking ? copy_writer(job, base, base_format)
                                                    : copy_writer(job, "", image_format::raw);
        std::vector<extent> ex;
        if (tracking) {
                ex = map.extents(w->align() / 512);
                uint64_t sectors = 0;
                for (const extent &e : ex)
                        sectors += e.count;
                job.total = sectors * 512;
        }
        json r;
        uint64_t copied;
        if (tracking) {
                copied = copy_extents(s->device_node(), ex, *w, copy_io_size, s.get(),
                                      copy_progress(job));
                r["extents"] = ex.size();
        } else {
                r["fallback"] = lost + ": full backup";
                copied = copy_device(s->device_node(), bytes_, *w, copy_io_size, s.get(),
                                     copy_progress(job));
        }
        output_done(job, state_lock_);
        s->check();
        uint64_t chunks = s->info().changed_blocks;
        s->stop();
        std::lock_guard<std::mutex> g(state_lock_);
        base_ = job.out;
        base_format_ = parse_format(req.value("format", std::string("raw")));
        store_->add(job.out, base_format_, copy_records(job, after));
        json j = session_json(*s, chunks, seconds_since(job.t0));
        j.update(r);
        j["out"] = job.out;
        j["base"] = base;
        j["copied_bytes"] = copied;
        j["stored_bytes"] = w->stored();
        j["format"] = format_name(base_format_);
        j["bytes"] = bytes_;
        j["tracking"] = tracking;
        return j;
}

// Records of writes the freeze flushed came after the last drain; those
// queued after the snapshot also count for the backup it starts. They go
// into every map and are returned.
change_set server::drain_after_start()
{
        change_set after = ctl_->drain_changes();
        store_->record(after);
        return after;
}

json server::cmd_changes(const json &req)
{
        drain_changes();
        std::string since = req.contains("since") ? path_arg(req, "since") : base_;
        if (since.empty())
                throw agent_error("no backup to list the changes since: take one first");
        const tracked_backup *b = store_->find(since);
        if (!b)
                throw agent_error("no change map of " + since +
                                  " (not a backup this server tracks)");
        if (!b->lost.empty())
                throw agent_error("the changes since " + since + " are not known: " + b->lost);
        std::vector<extent> ex = b->map.extents();
        return {{"since", since},
                {"bytes", bytes_},
                {"changed_bytes", b->map.changed_bytes()},
                {"extents", map_json(ex, bytes_)}};
}

// Waits (bounded) until the export shows `file`; false when it does not.
bool wait_for_file(const std::string &file)
{
        struct stat st;
        for (int i = 0; i < export_appear_tries; i++) {
                if (stat(file.c_str(), &st) == 0)
                        return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
}

// Serves the held snapshot read-only over NBD at req["nbd"], socket mode
// req["nbd_mode"] (default 0600).
void server::export_nbd(held_snapshot &h, const json &req)
{
        std::string sock = path_arg(req, "nbd");
        int mode = req.value("nbd_mode", 0600);
        if (mode < 0 || mode > 0777)
                throw agent_error("bad request: \"nbd_mode\" must be a file mode");
        if (!wait_for_file(h.device_file))
                throw agent_error("the export does not show " + h.device_file);
        h.nbd = std::make_unique<nbd_export>(h.device_file, sock, (mode_t)mode);
}

json held_json(held_snapshot &h)
{
        json r = {{"session", h.s->id()},
                  {"device", h.s->device_node()},
                  {"device_file", h.device_file},
                  {"freeze_ms", ms(h.s->times().get_freeze_nsec)},
                  {"frozen_ms", ms(h.s->times().frozen_nsec)}};
        if (!h.vol.dir().empty()) {
                r["mount"] = h.vol.dir();
                r["loop"] = h.vol.loop_device();
        }
        if (h.nbd) {
                r["nbd"] = h.nbd->socket();
                r["nbd_uri"] = h.nbd->uri();
        }
        return r;
}

// A snapshot's mount directory made by the command, removed again unless
// the snapshot came to be held (keep).
struct made_mount_dir {
        std::string path;
        // Makes `dir` (mode 0755); throws when it cannot.
        void make(const std::string &dir)
        {
                if (mkdir(dir.c_str(), 0755) != 0)
                        throw agent_error("cannot create directory " + dir, errno);
                path = dir;
        }
        void keep()
        {
                path.clear();
        }
        ~made_mount_dir()
        {
                if (!path.empty() && rmdir(path.c_str()) == 0)
                        fprintf(stderr, "kor-agent: removed the mount directory %s it made\n",
                                path.c_str());
        }
};

json server::cmd_snapshot(const json &req)
{
        bool mount = req.contains("mount"), nbd = req.contains("nbd");
        if (!mount && !nbd)
                throw agent_error("bad request: a snapshot needs \"mount\" or \"nbd\"");
        std::string dir = mount ? path_arg(req, "mount") : "";
        if (nbd)
                path_arg(req, "nbd"); // a bad one fails before the snapshot
        if (mount && zel::host::is_mount_point(dir))
                throw agent_error(dir + " is a mount point already");
        made_mount_dir made;
        if (mount && check_mount_dir(dir, {opt_.mount, export_dir_}))
                made.make(dir);
        auto h = std::make_unique<held_snapshot>();
        h->s = start_session("snapshot");
        std::string name = "zel" + std::to_string(h->s->id());
        h->device_file = export_dir_ + "/" + name;
        try {
                if (mount) {
                        zel::host::volume_options vo;
                        vo.read_only = true;
                        vo.register_hostfs = false; // the host only reads it
                        if (fstype_ == "xfs")
                                // The origin has the same uuid, and a read-only
                                // device cannot replay the log the freeze left:
                                // mounted as the field does.
                                vo.mount_options = "nouuid,norecovery";
                        int err = -ENOENT;
                        for (int i = 0; i < export_appear_tries && err == -ENOENT; i++) {
                                err = h->vol.open(bf_, name, dir, vo);
                                if (err == -ENOENT)
                                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        }
                        if (err)
                                throw agent_error("cannot mount snapshot " + name + " at " + dir,
                                                  -err);
                }
                if (nbd)
                        export_nbd(*h, req);
        } catch (...) {
                release(*h);
                throw;
        }
        json r = held_json(*h);
        snapshots_.push_back(std::move(h));
        made.keep();
        return r;
}

// The held snapshot a request names by "session" number, or by "mount"
// (its mount directory or its NBD socket); NULL when none.
held_snapshot *find_held(std::vector<std::unique_ptr<held_snapshot>> &held, const json &req)
{
        for (auto &p : held) {
                held_snapshot &h = *p;
                bool match =
                    (req.contains("session") && req["session"].is_number_integer() &&
                     req["session"] == h.s->id()) ||
                    (req.contains("mount") && req["mount"].is_string() &&
                     (req["mount"] == h.vol.dir() || (h.nbd && req["mount"] == h.nbd->socket())));
                if (match)
                        return &h;
        }
        return nullptr;
}

json server::cmd_export(const json &req)
{
        held_snapshot *h = find_held(snapshots_, req);
        if (!h)
                throw agent_error("no such held snapshot");
        if (h->nbd)
                throw agent_error("zel" + std::to_string(h->s->id()) + " is exported already at " +
                                  h->nbd->socket());
        export_nbd(*h, req);
        return held_json(*h);
}

json server::cmd_release(const json &req)
{
        held_snapshot *found = find_held(snapshots_, req);
        for (auto it = snapshots_.begin(); found && it != snapshots_.end(); ++it) {
                if (it->get() != found)
                        continue;
                held_snapshot &h = *found;
                int id = h.s->id();
                note_snapshot_failures();
                refuse_busy(h);
                if (copy_ && !copy_->finished && copy_->from == &h)
                        throw agent_error("zel" + std::to_string(id) + " is being read by the " +
                                          copy_->cmd + " into " + copy_->out +
                                          " ('ctl status' shows its progress): release it once "
                                          "that ends; a stop cancels it");
                std::string why = release(h);
                if (!why.empty())
                        throw agent_error("release of zel" + std::to_string(id) + ": " + why +
                                          "; the snapshot stays held: release it again");
                json r = {{"session", id}, {"failed", h.failed}};
                if (h.failed)
                        r["reason"] = h.reason;
                snapshots_.erase(it);
                return r;
        }
        std::string asked = req.contains("session") ? "zel" + req["session"].dump()
                                                    : req.value("mount", std::string("?"));
        std::string held;
        for (const auto &h : snapshots_)
                held += (held.empty() ? "" : ", ") + std::string("zel") +
                        std::to_string(h->s->id()) + " at " +
                        (h->vol.dir().empty() && h->nbd ? h->nbd->socket() : h->vol.dir());
        throw agent_error("no held snapshot " + asked +
                          " (held: " + (held.empty() ? "none" : held) + ")");
}

// ---------------------------------------------------------------------------
// The client's text output.

void print_status(const json &r)
{
        const json &o = r["origin"];
        printf("origin %s (%s) mounted at %s through %s\n", o.value("device", "").c_str(),
               o.value("fstype", "").c_str(), o.value("mount", "").c_str(),
               o.value("loop", "").c_str());
        if (o.value("read_only", false))
                printf("the origin went READ-ONLY: %s\n", o.value("read_only_why", "").c_str());
        if (r.contains("copy") && r["copy"].is_object()) {
                const json &c = r["copy"];
                uint64_t done = c.value("done_bytes", 0ull), total = c.value("total_bytes", 0ull);
                printf("running: %s into %s, %d%% (%llu of %llu bytes) after %.1f s\n",
                       c.value("cmd", "").c_str(), c.value("out", "").c_str(),
                       total ? (int)(done * 100 / total) : 0, (unsigned long long)done,
                       (unsigned long long)total, c.value("seconds", 0.0));
        }
        printf("sessions: %zu\n", r["sessions"].size());
        for (const json &s : r["sessions"]) {
                printf("  %s: %llu chunks copied (%llu bytes each)", s.value("device", "").c_str(),
                       (unsigned long long)s.value("chunks_copied", 0ull),
                       (unsigned long long)s.value("chunk_size", 0ull));
                if (s.contains("mount"))
                        printf(", mounted read-only at %s", s["mount"].get<std::string>().c_str());
                if (s.contains("nbd"))
                        printf(", NBD export at %s", s["nbd"].get<std::string>().c_str());
                if (s.value("error", false))
                        printf(", FAILED: %s", s.value("error_text", "").c_str());
                if (s.value("failed", false))
                        printf(" (its device file fails reads with EIO)");
                printf("\n");
        }
        printf("pages held: %llu\n", (unsigned long long)r.value("pages_held", 0ull));
        const json &e = r["export"];
        printf("export %s: %ld reads, %ld writes, %ld flushes, %ld errors\n",
               e.value("dir", "").c_str(), e.value("reads", 0l), e.value("writes", 0l),
               e.value("flushes", 0l), e.value("errors", 0l));
        const json &err = r["errors"];
        printf("errors: %ld failed commands, %ld failed sessions running",
               err.value("commands_failed", 0l), err.value("sessions_failed", 0l));
        if (!err.value("last", "").empty())
                printf(" (last: %s)", err.value("last", "").c_str());
        printf("\n");
        if (err.value("sessions_failed_since_start", 0l)) {
                printf("sessions failed since the start: %ld; the last:\n",
                       err.value("sessions_failed_since_start", 0l));
                for (const json &f : err["failed_sessions"])
                        printf("  %s\n", f.get<std::string>().c_str());
        }
        const json &inc = r["incremental"];
        if (!inc.value("base", "").empty()) {
                printf("incremental base: %s", inc.value("base", "").c_str());
                if (inc.value("tracking", false))
                        printf(" (%llu bytes changed since)\n",
                               (unsigned long long)inc.value("changed_bytes", 0ull));
                else
                        printf(" (changes since not known: %s)\n", inc.value("lost", "").c_str());
        }
}

void print_reply(const std::string &cmd, const json &r)
{
        if (cmd == "status") {
                print_status(r);
        } else if (cmd == "backup") {
                printf("backup into %s (%s): %llu bytes in %.2f s from zel%d, %llu bytes of data "
                       "stored; %llu chunks saved by copy-on-write; origin frozen %.3f ms\n",
                       r.value("out", "").c_str(), r.value("format", "raw").c_str(),
                       (unsigned long long)r.value("bytes", 0ull), r.value("seconds", 0.0),
                       r.value("session", 0), (unsigned long long)r.value("stored_bytes", 0ull),
                       (unsigned long long)r.value("chunks_copied", 0ull),
                       r.value("frozen_ms", 0.0));
        } else if (cmd == "incremental") {
                if (r.contains("fallback"))
                        printf("incremental: %s\n", r["fallback"].get<std::string>().c_str());
                printf("incremental into %s (%s, from %s): copied %llu of %llu bytes in %llu "
                       "extents, %llu bytes of data stored, %.2f s\n",
                       r.value("out", "").c_str(), r.value("format", "raw").c_str(),
                       r.value("base", "").c_str(),
                       (unsigned long long)r.value("copied_bytes", 0ull),
                       (unsigned long long)r.value("bytes", 0ull),
                       (unsigned long long)r.value("extents", 0ull),
                       (unsigned long long)r.value("stored_bytes", 0ull), r.value("seconds", 0.0));
        } else if (cmd == "snapshot" || cmd == "export") {
                printf("snapshot %s (device file %s)", r.value("device", "").c_str(),
                       r.value("device_file", "").c_str());
                if (r.contains("mount"))
                        printf(", mounted read-only at %s (%s)", r.value("mount", "").c_str(),
                               r.value("loop", "").c_str());
                if (r.contains("nbd"))
                        printf(", exported read-only at %s", r.value("nbd_uri", "").c_str());
                printf("\n");
        } else if (cmd == "release") {
                if (r.value("failed", false))
                        printf("released zel%d, which had FAILED: %s\n", r.value("session", 0),
                               r.value("reason", "").c_str());
                else
                        printf("released zel%d\n", r.value("session", 0));
        } else if (cmd == "changes") {
                // As nbdinfo --map prints a map.
                for (const json &e : r["extents"])
                        printf("%12llu %12llu %6d  %s\n",
                               (unsigned long long)e.value("offset", 0ull),
                               (unsigned long long)e.value("length", 0ull), e.value("type", 0),
                               e.value("description", "").c_str());
        } else if (cmd == "stop") {
                printf("stopped: %s\n", r.value("clean", false) ? "clean" : "with errors");
                if (r.contains("cancelled"))
                        printf("%s\n", r.value("cancelled", "").c_str());
        }
}

} // namespace

// ---------------------------------------------------------------------------
// Entry points.

int serve(const serve_options &opt)
{
        // The signals are taken from a descriptor by the command loop; every
        // thread made from here on inherits the mask.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        signal(SIGPIPE, SIG_IGN);
        int sigfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (sigfd < 0) {
                fprintf(stderr, "kor-agent: signalfd: %s\n", strerror(errno));
                return 1;
        }
        if (geteuid() != 0)
                fprintf(stderr, "kor-agent: serve needs root (FUSE, loop devices, mounts)\n");

        int status = 0, client = -1;
        std::string cancelled;
        std::vector<std::string> unclean;
        {
                server srv(opt, sigfd);
                try {
                        srv.setup();
                        srv.run();
                } catch (const std::exception &e) {
                        fprintf(stderr, "kor-agent: %s\n", e.what());
                        status = 1;
                }
                client = srv.stop_client();
                if (!srv.teardown())
                        status = 1;
                cancelled = srv.cancelled();
                unclean = srv.unclean();
                if (srv.left_running()) {
                        // Its I/O threads are still in the driver: end the
                        // process now, without the layer's exit.
                        if (client >= 0)
                                send_all(client, json({{"ok", false},
                                                       {"cmd", "stop"},
                                                       {"clean", false},
                                                       {"error", "a snapshot session could not be "
                                                                 "stopped (see the server's "
                                                                 "output)"}})
                                                         .dump() +
                                                     "\n");
                        fflush(stdout);
                        fflush(stderr);
                        _exit(1);
                }
        }
        if (client >= 0) {
                json r = {{"ok", status == 0}, {"cmd", "stop"}, {"clean", status == 0}};
                if (status) {
                        std::string why;
                        for (const std::string &w : unclean)
                                why += (why.empty() ? ": " : "; ") + w;
                        r["error"] = "the server ended with errors" + why;
                }
                if (!cancelled.empty())
                        r["cancelled"] = cancelled;
                send_all(client, r.dump() + "\n");
                close(client);
        }
        close(sigfd);
        return status;
}

namespace
{

// Reads the answer line from `fd`, waiting at most `timeout_s` seconds
// between signs of life; `alive` (may be null) is asked at each such
// interval whether the server still answers. False when it did not.
bool recv_answer(int fd, std::string *line, int timeout_s, const std::function<bool()> &alive)
{
        char buf[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        for (;;) {
                struct pollfd pfd = {fd, POLLIN, 0};
                int n = poll(&pfd, 1, 200);
                if (n < 0 && errno != EINTR)
                        return false;
                if (n > 0) {
                        ssize_t got = read(fd, buf, sizeof(buf));
                        if (got < 0 && errno == EINTR)
                                continue;
                        if (got <= 0)
                                return false;
                        line->append(buf, (size_t)got);
                        size_t nl = line->find('\n');
                        if (nl != std::string::npos) {
                                line->resize(nl);
                                return true;
                        }
                        if (line->size() > (1u << 24))
                                return false;
                        continue;
                }
                if (std::chrono::steady_clock::now() < deadline)
                        continue;
                if (!alive || !alive())
                        return false;
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        }
}

// Sends one request to the server at `socket_path` and returns its answer;
// throws when there is none within `timeout_s` seconds. A backup or an
// incremental may take longer as long as the server still answers a status
// within that time.
json ask(const std::string &socket_path, const json &request, int timeout_s)
{
        struct sockaddr_un a = socket_address(socket_path);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
                throw agent_error("cannot create a socket", errno);
        if (connect(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
                int err = errno;
                close(fd);
                throw agent_error("cannot reach a server at " + socket_path +
                                      " (is 'kor-agent serve' running? root only)",
                                  err);
        }
        std::string cmd = request.value("cmd", ""), line;
        std::function<bool()> alive;
        if (cmd == "backup" || cmd == "incremental")
                alive = [&] {
                        try {
                                ask(socket_path, {{"cmd", "status"}}, timeout_s);
                                return true;
                        } catch (const agent_error &) {
                                return false;
                        }
                };
        bool sent = send_all(fd, request.dump() + "\n");
        bool got = sent && recv_answer(fd, &line, timeout_s, alive);
        close(fd);
        if (!got)
                throw agent_error("the server at " + socket_path + " gave no answer within " +
                                  std::to_string(timeout_s) +
                                  " s (--timeout SECONDS waits longer)");
        json r = json::parse(line, nullptr, false);
        if (!r.is_object())
                throw agent_error("the server's answer is not JSON: " + line);
        return r;
}

// While a ctl backup or incremental waits for its answer, shows the copy's
// progress on the terminal (stderr) from the server's status, twice a
// second. Its own thread; ends with the object.
class copy_watch
{
      public:
        copy_watch(const std::string &socket_path, const std::string &out, int timeout_s)
        {
                thread_ = std::thread(
                    [this, socket_path, out, timeout_s] { run(socket_path, out, timeout_s); });
        }
        ~copy_watch()
        {
                {
                        std::lock_guard<std::mutex> g(lock_);
                        done_ = true;
                }
                cv_.notify_all();
                thread_.join();
                if (shown_)
                        fprintf(stderr, "\n");
        }

      private:
        void run(const std::string &socket_path, const std::string &out, int timeout_s)
        {
                std::unique_lock<std::mutex> g(lock_);
                while (!cv_.wait_for(g, std::chrono::milliseconds(500), [this] { return done_; })) {
                        g.unlock();
                        json c;
                        try {
                                c = ask(socket_path, {{"cmd", "status"}}, timeout_s)
                                        .value("copy", json());
                        } catch (const std::exception &) {
                        }
                        g.lock();
                        if (done_ || !c.is_object() || c.value("out", "") != out)
                                continue;
                        uint64_t done = c.value("done_bytes", 0ull),
                                 total = c.value("total_bytes", 0ull);
                        double sec = c.value("seconds", 0.0);
                        fprintf(stderr, "\r%s into %s: %3d%% %.1f of %.1f MiB, %.1f MiB/s, %.0f s ",
                                c.value("cmd", "").c_str(), out.c_str(),
                                total ? (int)(done * 100 / total) : 0, done / 1048576.0,
                                total / 1048576.0, sec > 0 ? done / 1048576.0 / sec : 0.0, sec);
                        shown_ = true;
                }
        }

        std::mutex lock_; // guards done_, shown_ and the terminal line
        std::condition_variable cv_;
        bool done_ = false, shown_ = false;
        std::thread thread_;
};

} // namespace

int ctl(const std::string &socket_path, const json &request, bool json_out, int timeout_s)
{
        std::string cmd = request.value("cmd", "");
        try {
                json r;
                if (cmd == "stop")
                        fprintf(stderr, "kor-agent: stop: waiting for the server to end: it "
                                        "cancels a running backup, unmounts the snapshots and the "
                                        "origin, detaches the loop devices, stops the sessions "
                                        "and unloads the driver\n");
                if ((cmd == "backup" || cmd == "incremental") && !json_out && isatty(2)) {
                        copy_watch w(socket_path, request.value("out", ""), timeout_s);
                        r = ask(socket_path, request, timeout_s);
                } else {
                        r = ask(socket_path, request, timeout_s);
                }
                // ctl changes --json prints the map alone, as nbdinfo does.
                if (json_out)
                        printf("%s\n", (cmd == "changes" && r.value("ok", false) ? r["extents"] : r)
                                           .dump(2)
                                           .c_str());
                if (!r.value("ok", false)) {
                        fprintf(stderr, "kor-agent: %s: %s\n", cmd.c_str(),
                                r.value("error", "failed").c_str());
                        return 1;
                }
                if (!json_out)
                        print_reply(cmd, r);
                return 0;
        } catch (const std::exception &e) {
                fprintf(stderr, "kor-agent: %s\n", e.what());
                if (json_out)
                        printf("%s\n", failure_json(cmd, e).dump(2).c_str());
                return 1;
        }
}

} // namespace kor
