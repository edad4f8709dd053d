// Backup formats (see formats.h).
#include "agent/formats.h"

#include "agent/safety.h"
#include "agent/subprocess.h"

#include <libnbd.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace kor
{

namespace
{

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t raw_grain = 4096;
constexpr uint64_t qcow2_cluster = 65536;
constexpr size_t nbd_max_request = 4 << 20;
// Bounds on the tools: metadata work is quick; a copy or a check of a big
// image takes longer, but never forever.
constexpr auto quick_limit = seconds(60);
constexpr auto long_limit = seconds(3600);
constexpr auto connect_limit = seconds(30);
// A raw file is flushed this much at a time, with a cancel point between.
constexpr uint64_t flush_step = 64 << 20;
// How long an NBD flush waits for an answer between its cancel points (ms).
constexpr int nbd_poll_ms = 50;

volatile sig_atomic_t stop_signal = 0;

void note_signal(int sig)
{
        stop_signal = sig;
}

// Throws once stop_writers_on_signals caught a signal.
void check_stop_signal()
{
        if (int sig = stop_signal)
                throw agent_error(std::string("interrupted by ") + strsignal(sig));
}

// The cancel point of a writer's long steps: a signal caught, then the
// caller's own `poll` (may be null).
std::function<void()> step_poll(const std::function<void()> &poll)
{
        return [poll] {
                check_stop_signal();
                if (poll)
                        poll();
        };
}

// A path as an argument of a QEMU tool: absolute, so that it can neither be
// taken for an option nor be resolved against another image's directory.
std::string tool_path(const std::string &p)
{
        return std::filesystem::absolute(p).lexically_normal().string();
}

bool all_zero(const char *p, size_t n)
{
        return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

// Refuses an output path that is a link or something other than a regular
// file; a missing one is fine.
void check_output_path(const std::string &out)
{
        struct stat st;
        if (lstat(out.c_str(), &st) != 0) {
                if (errno == ENOENT)
                        return;
                throw agent_error("cannot look at " + out, errno);
        }
        if (!S_ISREG(st.st_mode))
                throw agent_error(out + " exists and is not a regular file (a link?): refused");
}

// A raw file: written with pwrite, zeros skipped or punched.
class raw_writer : public backup_writer
{
      public:
        raw_writer(const std::string &path, uint64_t size, bool over, std::function<void()> poll)
            : backup_writer(raw_grain, over, std::move(poll)), path_(path), size_(size)
        {
                // The file is the writer's own temporary, made by open_writer.
                fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
                if (fd_ < 0)
                        throw agent_error("cannot open " + path, errno);
                if (ftruncate(fd_, (off_t)size) != 0) {
                        int err = errno;
                        close(fd_);
                        throw agent_error("cannot size " + path, err);
                }
        }
        ~raw_writer() override
        {
                if (fd_ >= 0)
                        close(fd_);
        }
        void finish() override
        {
                flush_in_steps();
                int r = fsync(fd_);
                int err = errno;
                close(fd_);
                fd_ = -1;
                if (r != 0)
                        throw agent_error("cannot flush " + path_, err);
                finished();
        }

      protected:
        void put_data(uint64_t offset, const char *data, size_t len) override
        {
                write_full(fd_, path_, data, len, offset);
        }
        void put_zeros(uint64_t offset, uint64_t len) override
        {
                if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)offset,
                              (off_t)len) == 0)
                        return;
                if (errno != EOPNOTSUPP)
                        throw agent_error("cannot punch a hole in " + path_, errno);
                std::vector<char> z(std::min<uint64_t>(len, 1 << 20));
                for (uint64_t done = 0; done < len; done += z.size())
                        put_data(offset + done, z.data(),
                                 (size_t)std::min<uint64_t>(z.size(), len - done));
        }

      private:
        // Writes the file's dirty pages back a step at a time, polling
        // between, so that a cancel need not wait for the whole flush; the
        // fsync after it has little left to do and reports any error. May
        // sleep; throws what poll() throws.
        void flush_in_steps()
        {
                if (sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
                        return; // not offered here: fsync does it all
                for (uint64_t off = 0; off < size_; off += flush_step) {
                        poll();
                        if (sync_file_range(fd_, (off_t)off, (off_t)flush_step,
                                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                SYNC_FILE_RANGE_WAIT_AFTER) != 0)
                                return; // fsync reports it
                }
                poll();
        }

        std::string path_;
        uint64_t size_;
        int fd_ = -1;
};

// A new qcow2 image served by qemu-nbd and written with libnbd.
class qcow2_writer : public backup_writer
{
      public:
        qcow2_writer(const std::string &path, const writer_options &o, std::function<void()> poll)
            : backup_writer(qcow2_cluster, !o.base.empty(), poll), path_(path), dir_("qcow2")
        {
                std::vector<std::string> create = {
                    "qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536"};
                if (!o.base.empty())
                        create.insert(create.end(),
                                      {"-b", tool_path(o.base), "-F", format_name(o.base_format)});
                create.insert(create.end(), {tool_path(path), std::to_string(o.size)});
                run_tool_ok(create, quick_limit, "cannot create " + path, -1, poll);

                std::string sock = dir_.file("nbd.sock");
                std::vector<std::string> serve = {"qemu-nbd", "--socket=" + sock,
                                                  "--cache=writeback", "--shared=1"};
                if (o.compress)
                        serve.insert(serve.end(),
                                     {"--image-opts",
                                      "driver=compress,file.driver=qcow2,file.file.driver=file,"
                                      "file.file.filename=" +
                                          qemu_opt_escape(tool_path(path))});
                else
                        serve.insert(serve.end(), {"--format=qcow2", tool_path(path)});
                server_ = std::make_unique<child_process>(serve, dir_);
                connect(sock, poll);
        }
        ~qcow2_writer() override
        {
                if (h_)
                        nbd_close(h_);
                // server_ is killed and reaped by its destructor.
        }
        void finish() override
        {
                flush();
                nbd_shutdown(h_, 0);
                nbd_close(h_);
                h_ = nullptr;
                int st = server_->wait(quick_limit, [this] { poll(); });
                if (st != 0)
                        throw agent_error("qemu-nbd serving " + path_ + " exited with status " +
                                          std::to_string(st) + ": " + server_->errors());
                std::string bad = check_image(path_, image_format::qcow2, [this] { poll(); });
                if (!bad.empty())
                        throw agent_error("qemu-img check of " + path_ + " failed: " + bad);
                finished();
        }

      protected:
        void put_data(uint64_t offset, const char *data, size_t len) override
        {
                for (size_t done = 0; done < len;) {
                        size_t n = std::min(len - done, nbd_max_request);
                        if (nbd_pwrite(h_, data + done, n, offset + done, 0) != 0)
                                nbd_failed("write");
                        done += n;
                }
        }
        void put_zeros(uint64_t offset, uint64_t len) override
        {
                for (uint64_t done = 0; done < len;) {
                        uint64_t n = std::min<uint64_t>(len - done, 1ull << 30);
                        if (nbd_zero(h_, n, offset + done, 0) != 0)
                                nbd_failed("zero");
                        done += n;
                }
        }

      private:
        // Connects to qemu-nbd once its socket listens (bounded); a server
        // that ended before is reported with its errors.
        void connect(const std::string &sock, const std::function<void()> &poll)
        {
                auto end = std::chrono::steady_clock::now() + connect_limit;
                for (;;) {
                        poll();
                        if (!server_->running())
                                throw agent_error("qemu-nbd could not serve " + path_ + ": " +
                                                  server_->errors());
                        if (access(sock.c_str(), F_OK) == 0) {
                                h_ = nbd_create();
                                if (!h_)
                                        throw agent_error(std::string("libnbd: ") +
                                                          nbd_get_error());
                                if (nbd_connect_unix(h_, sock.c_str()) == 0)
                                        return;
                                nbd_close(h_);
                                h_ = nullptr;
                        }
                        if (std::chrono::steady_clock::now() >= end)
                                throw agent_error("qemu-nbd did not listen for " + path_);
                        std::this_thread::sleep_for(milliseconds(10));
                }
        }
        // Flushes qemu-nbd's cache to the image, polling while it works.
        // May sleep; throws what poll() throws (the server is killed by the
        // destructor then).
        void flush()
        {
                int64_t cookie = nbd_aio_flush(h_, NBD_NULL_COMPLETION, 0);
                if (cookie < 0)
                        nbd_failed("flush");
                for (;;) {
                        int done = nbd_aio_command_completed(h_, (uint64_t)cookie);
                        if (done < 0)
                                nbd_failed("flush");
                        if (done > 0)
                                return;
                        poll();
                        if (nbd_poll(h_, nbd_poll_ms) < 0)
                                nbd_failed("flush");
                }
        }
        [[noreturn]] void nbd_failed(const char *what)
        {
                int err = nbd_get_errno();
                throw agent_error(std::string("NBD ") + what + " of " + path_ +
                                      " failed: " + nbd_get_error(),
                                  err ? err : EIO);
        }

        std::string path_;
        private_dir dir_;
        std::unique_ptr<child_process> server_;
        struct nbd_handle *h_ = nullptr;
};

// The output of a raw incremental starts as the base's contents.
// The tool is killed when `poll` throws.
void copy_base(const std::string &base, image_format f, const std::string &out,
               const std::function<void()> &poll)
{
        if (f == image_format::raw)
                run_tool_ok({"cp", "--sparse=always", "--reflink=auto", "--", base, out},
                            long_limit, "cannot copy " + base + " to " + out, -1, poll);
        else
                run_tool_ok({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", tool_path(base),
                             tool_path(out)},
                            long_limit, "cannot convert " + base + " into " + out, -1, poll);
}

} // namespace

image_format parse_format(const std::string &name)
{
        if (name == "raw")
                return image_format::raw;
        if (name == "qcow2")
                return image_format::qcow2;
        throw agent_error("unknown format '" + name + "' (raw or qcow2)");
}

const char *format_name(image_format f)
{
        return f == image_format::qcow2 ? "qcow2" : "raw";
}

void stop_writers_on_signals()
{
        struct sigaction sa = {};
        sa.sa_handler = note_signal;
        sa.sa_flags = SA_RESTART | SA_RESETHAND; // a second signal ends the process
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
}

void backup_writer::write(uint64_t offset, const char *data, size_t len)
{
        check_stop_signal();
        // Runs of whole grains that are all zeros or all not.
        size_t i = 0;
        while (i < len) {
                size_t n = (size_t)std::min<uint64_t>(len - i, grain_ - (offset + i) % grain_);
                bool zero = all_zero(data + i, n);
                size_t j = i + n;
                while (j < len) {
                        size_t m = (size_t)std::min<uint64_t>(len - j, grain_);
                        if (all_zero(data + j, m) != zero)
                                break;
                        j += m;
                }
                if (!zero) {
                        put_data(offset + i, data + i, j - i);
                        stored_ += j - i;
                } else if (over_) {
                        put_zeros(offset + i, j - i);
                }
                i = j;
        }
}

backup_writer::~backup_writer()
{
        if (made_.empty())
                return;
        if (unlink(made_.c_str()) == 0)
                fprintf(stderr, "kor-agent: removed the unfinished backup %s (for %s)\n",
                        made_.c_str(), final_.c_str());
}

void backup_writer::finished()
{
        if (rename(made_.c_str(), final_.c_str()) != 0)
                throw agent_error("cannot rename " + made_ + " to " + final_, errno);
        made_.clear();
        // The new name is made durable with the directory.
        int fd = open(dir_of(final_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
                fsync(fd);
                close(fd);
        }
}

namespace
{

// Makes the temporary file a backup is written to, beside `out` under a
// name nobody can guess; never follows or reuses an existing file or link.
std::string make_temporary(const std::string &out)
{
        std::string tmp = dir_of(out) + "/." + base_of(out) + ".kor-part-" + random_tag();
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
                throw agent_error("cannot create " + tmp, errno);
        close(fd);
        return tmp;
}

// Opens the writer on the temporary file `tmp`.
std::unique_ptr<backup_writer> make_writer(const std::string &tmp, const writer_options &o)
{
        std::function<void()> poll = step_poll(o.poll);
        if (o.format == image_format::qcow2)
                return std::make_unique<qcow2_writer>(tmp, o, poll);
        if (!o.base.empty())
                copy_base(o.base, o.base_format, tmp, poll);
        return std::make_unique<raw_writer>(tmp, o.size, !o.base.empty(), poll);
}

} // namespace

std::unique_ptr<backup_writer> open_writer(const std::string &out, const writer_options &o)
{
        check_output_path(out);
        if (!o.base.empty()) {
                struct stat a, b;
                if (stat(o.base.c_str(), &a) != 0)
                        throw agent_error("cannot find the base backup " + o.base, errno);
                if (stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
                        throw agent_error(out + " is the base backup itself");
        }
        if (o.compress && o.format != image_format::qcow2)
                throw agent_error("--compress needs --format qcow2");
        // Written under a temporary name and renamed over `out` only once
        // complete, flushed and checked: `out` never holds a partial backup.
        std::string tmp = make_temporary(out);
        try {
                if (o.made)
                        o.made(tmp);
                auto w = make_writer(tmp, o);
                w->remove_unfinished(tmp, out);
                return w;
        } catch (...) {
                unlink(tmp.c_str());
                fprintf(stderr, "kor-agent: removed the unfinished backup %s (for %s)\n",
                        tmp.c_str(), out.c_str());
                throw;
        }
}

image_format probe_format(const std::string &path)
{
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
                throw agent_error("cannot open " + path, errno);
        char magic[4] = {};
        ssize_t n = pread(fd, magic, sizeof(magic), 0);
        close(fd);
        return n == 4 && memcmp(magic, "QFI\xfb", 4) == 0 ? image_format::qcow2 : image_format::raw;
}

std::string check_image(const std::string &path, image_format f, const std::function<void()> &poll)
{
        if (f == image_format::raw)
                return ""; // a raw file has no metadata to check
        tool_result r = run_tool({"qemu-img", "check", "-f", format_name(f), tool_path(path)},
                                 long_limit, -1, poll);
        if (r.status == 0)
                return "";
        return "status " + std::to_string(r.status) + ": " + r.out + r.err;
}

bool images_equal(const std::string &a, image_format fa, const std::string &b, image_format fb)
{
        tool_result r = run_tool({"qemu-img", "compare", "-q", "-f", format_name(fa), "-F",
                                  format_name(fb), tool_path(a), tool_path(b)},
                                 long_limit);
        if (r.status > 1)
                throw agent_error("qemu-img compare of " + a + " and " + b + " failed: " + r.err);
        return r.status == 0;
}

uint64_t allocated_bytes(const std::string &path)
{
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
                throw agent_error("cannot look at " + path, errno);
        return (uint64_t)st.st_blocks * 512;
}

std::string qemu_opt_escape(const std::string &v)
{
        std::string e;
        for (char c : v)
                e += c == ',' ? std::string(",,") : std::string(1, c);
        return e;
}

} // namespace kor
