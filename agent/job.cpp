// kor-agent's jobs: machine, workloads, backup and incremental (see job.h).
#include "agent/job.h"
#include "agent/safety.h"

#include "kernel/block.h"
#include "kernel/drivers/imagedisk.h"
#include "kernel/machine.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/super.h"

#include <nlohmann/json.hpp>
#include <xxhash.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

namespace kor
{

// ---------------------------------------------------------------------------
// Host helpers.

std::string shell_quote(const std::string &s)
{
        // Inside single quotes the shell takes every character as it is, except the quote itself,
        // which must close the string, appear escaped and open it again: a'b becomes 'a'\''b'. An
        // empty string becomes '' and so still counts as one argument.
        std::string q = "'";
        for (char c : s)
                q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
}

// Returns the command's exit status, or -1 when it could not be started or did not exit by itself
// (a signal). The output is appended to what `output` already holds, with stderr mixed in, so
// callers that parse it must skip warnings and banners.
int run_command(const std::string &cmd, std::string *output)
{
        FILE *p = popen((cmd + " 2>&1").c_str(), "r");
        if (!p)
                return -1;
        char buf[4096];
        size_t n;
        // The pipe is read to its end even when nobody wants the output; a child that writes much
        // would otherwise block on a full pipe or be ended by writing to a closed one.
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
                if (output)
                        output->append(buf, n);
        int st = pclose(p);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Seed 0 here matches the seed in workload::rewrite_file(), so a hash from this function can be
// compared with one from generation_hash().
uint64_t file_hash(const std::string &path)
{
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
                throw agent_error("cannot read " + path, errno);
        XXH64_state_t *st = XXH64_createState();
        XXH64_reset(st, 0);
        std::vector<char> buf(1 << 20);
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0)
                XXH64_update(st, buf.data(), (size_t)n);
        // errno is kept before close() can overwrite it, and the throw waits until the descriptor
        // and the hash state are released.
        int err = n < 0 ? errno : 0;
        close(fd);
        uint64_t h = XXH64_digest(st);
        XXH64_freeState(st);
        if (err)
                throw agent_error("cannot read " + path, err);
        return h;
}

// The e2fsprogs tools take a filesystem inside a larger file as name?offset=bytes: a partition
// from sector 2048 gives disk.img?offset=1048576. At offset 0 the plain name is enough.
std::string fs_spec(const std::string &image, uint64_t offset)
{
        return offset ? image + "?offset=" + std::to_string(offset) : image;
}

namespace
{

// `p` as declared by the table of `image` (`bytes` long): an error when it
// starts at or runs past the end of the image, so that a truncated image is
// never backed up short.
partition_span check_span(const std::string &image, const partition_span &p, uint64_t bytes)
{
        std::string part = "partition " + std::to_string(p.partno) + " of " + image;
        std::string declared = "declared as " + std::to_string(p.bytes) + " bytes from byte " +
                               std::to_string(p.offset);
        if (p.offset >= bytes)
                throw agent_error(part + " starts past the end of the image: it is " + declared +
                                  ", but the image holds only " + std::to_string(bytes) +
                                  " bytes (truncated?)");
        // Compared by subtraction because offset + bytes from a damaged table could wrap around;
        // the check above has made sure that bytes - p.offset does not. In a 40 MiB image a
        // partition from 1 MiB may take at most 39 MiB.
        if (p.bytes > bytes - p.offset)
                throw agent_error(part + " runs past the end of the image: it is " + declared +
                                  ", but the image holds only " + std::to_string(bytes - p.offset) +
                                  " bytes of it (" + std::to_string(bytes) +
                                  " bytes in all; truncated?)");
        return p;
}

} // namespace

// `partno` 0 means the whole file and a positive number exactly that partition. A negative one
// means the first entry of the table, or the whole file when there is no table or an empty one.
// Offsets and sizes are in bytes.
partition_span find_partition(const std::string &image, int partno)
{
        struct stat st;
        if (stat(image.c_str(), &st) != 0)
                throw agent_error("cannot open image " + image, errno);
        partition_span whole = {0, 0, (uint64_t)st.st_size};
        if (partno == 0)
                return whole;
        std::string out;
        if (run_command("sfdisk -J " + shell_quote(image), &out) != 0) {
                if (partno < 0)
                        return whole; // a bare filesystem image
                throw agent_error(image + " has no partition table");
        }
        // sfdisk's warnings (a table past the end of a truncated image) come
        // before its JSON.
        size_t brace = out.find('{');
        // Parsed with exceptions off: bad JSON gives a discarded value, which the next check turns
        // into an agent_error naming the image.
        auto j = nlohmann::json::parse(brace == std::string::npos ? out : out.substr(brace),
                                       nullptr, false);
        if (j.is_discarded() || !j.contains("partitiontable"))
                throw agent_error("cannot read the partition table of " + image);
        auto pt = j["partitiontable"];
        // The table counts in its own sector size, so start and size are multiplied by it: start
        // 2048 with 512-byte sectors is byte 1048576.
        uint64_t ss = pt.value("sectorsize", 512);
        int last = 0;
        for (auto &p : pt["partitions"]) {
                std::string node = p.value("node", "");
                // The partition number is the run of digits that ends the node name (disk.img1 is
                // 1), not the position in the list, because a table may have gaps. A name without
                // trailing digits counts as 0.
                size_t i = node.find_last_not_of("0123456789");
                int n = i + 1 < node.size() ? std::stoi(node.substr(i + 1)) : 0;
                // Kept only for the error below, which tells the caller how far the table goes. It
                // is complete there, since the loop then ran through every entry.
                last = std::max(last, n);
                if (partno < 0 || n == partno)
                        return check_span(image,
                                          {n, p.value("start", (uint64_t)0) * ss,
                                           p.value("size", (uint64_t)0) * ss},
                                          whole.bytes);
        }
        if (partno < 0)
                return whole;
        throw agent_error(image + " has no partition " + std::to_string(partno) +
                          (last ? ": its table's last entry is partition " + std::to_string(last)
                                : ": its table is empty"));
}

// Finds where a file's data lies by reading debugfs's text output. The extents are in 512-byte
// sectors counted from the start of the filesystem, not of the image, so they fit a mount of the
// partition itself.
file_layout find_file(const std::string &image, uint64_t offset, const std::string &path)
{
        std::string target = shell_quote(fs_spec(image, offset));
        std::string stats, blocks, stat;
        if (run_command("debugfs -R stats " + target, &stats) != 0)
                throw agent_error("debugfs cannot read the filesystem of " + image);
        size_t at = stats.find("Block size:");
        if (at == std::string::npos)
                throw agent_error("debugfs gives no block size for " + image);
        uint64_t bs = std::stoull(stats.substr(at + strlen("Block size:")));
        // The exit status is not looked at: a path that debugfs cannot find shows itself by the
        // missing "Size: " in the output.
        run_command("debugfs -R " + shell_quote("stat \"" + path + "\"") + " " + target, &stat);
        at = stat.find("Size: ");
        if (at == std::string::npos)
                throw agent_error("no file " + path + " in the filesystem of " + image);
        // Only a regular file's blocks are data that a rewrite may replace: a
        // directory's or a link's are the filesystem's own.
        size_t type = stat.find("Type: ");
        // The word after "Type: " up to the next blank, as in "Type: regular    Mode:"; "?" when
        // there is no such field, which is then refused like any other kind.
        std::string kind =
            type == std::string::npos
                ? "?"
                : stat.substr(type + 6, stat.find_first_of(" \t\n", type + 6) - (type + 6));
        if (kind != "regular")
                throw agent_error(path + " in the filesystem of " + image + " is a " + kind +
                                  ", not a regular file: only a regular file can be rewritten");
        file_layout f;
        f.path = path;
        f.size = std::stoull(stat.substr(at + 6));
        run_command("debugfs -R " + shell_quote("blocks \"" + path + "\"") + " " + target, &blocks);
        // The first line is debugfs's version banner, which comes from stderr through
        // run_command(); the block numbers follow it. The loop below ends at the first word that
        // is not a number.
        std::istringstream in(blocks.substr(blocks.find('\n') + 1));
        uint64_t b;
        uint64_t spb = bs / 512;
        while (in >> b) {
                // Neighbouring blocks are joined into one extent. With 4096-byte blocks spb is 8,
                // so blocks 100, 101 and 105 become {800, 16} and {840, 8}. The order debugfs
                // gives is kept, since rewrite_file() counts its file offset along the extents.
                if (!f.extents.empty() &&
                    f.extents.back().start + f.extents.back().count == b * spb)
                        f.extents.back().count += spb;
                else
                        f.extents.push_back({b * spb, spb});
        }
        if (f.extents.empty() || f.size == 0)
                throw agent_error("file " + path + " has no data blocks to rewrite");
        return f;
}

// ---------------------------------------------------------------------------
// The machine.

machine_job::machine_job(const std::string &image, int partno, bool writable, double time_scale)
    : lock_(std::make_unique<image_lock>(image))
{
        // The image lock is already held here: it is taken in the initializer list, before
        // anything is booted or attached, and as a member it outlives the teardown in finish().
        if (machine_boot() != 0)
                throw agent_error("cannot boot the machine");
        // From here on finish() has a machine to shut down. A failed boot leaves before this line,
        // and so before the try block that would call finish().
        running_ = true;
        time_set_scale(time_scale);
        zel_task_attach("kor-agent", NULL);
        try {
                struct disk_config cfg = {};
                cfg.image = image.c_str();
                cfg.read_only = !writable;
                disk_ = imagedisk_create(&cfg);
                if (IS_ERR(disk_)) {
                        int err = (int)-PTR_ERR(disk_);
                        // An error pointer is not null, so finish() would try to destroy it as a
                        // disk. The error number is taken out first.
                        disk_ = nullptr;
                        throw agent_error("cannot attach image " + image, err);
                }
                struct gendisk *gd = imagedisk_disk(disk_);
                // A negative number picks the lowest partition the disk has; when there is none it
                // stays 0, which below means the whole disk. This follows the same convention as
                // find_partition().
                if (partno < 0) {
                        partno = 0;
                        for (int n = 1; n < gd->minors; n++) {
                                struct hd_struct *p = disk_get_part(gd, n);
                                if (p) {
                                        // Only the number is kept, so the reference is dropped at
                                        // once; the lookup below takes its own and holds it until
                                        // the device number and size are read.
                                        disk_put_part(p);
                                        partno = n;
                                        break;
                                }
                        }
                }
                if (partno > 0) {
                        struct hd_struct *p = disk_get_part(gd, partno);
                        if (!p)
                                throw agent_error(image + " has no partition " +
                                                  std::to_string(partno));
                        origin_ = part_devt(p);
                        bytes_ = p->nr_sects * 512;
                        disk_put_part(p);
                } else {
                        origin_ = disk_devt(gd);
                        bytes_ = get_capacity(gd) * 512;
                }
                char buf[DISK_NAME_LEN + 8];
                name_ = disk_name(gd, partno, buf);
                int err = simfs_mount(origin_, &fs_);
                if (err)
                        throw agent_error("cannot mount /dev/" + name_, -err);
                // The driver is loaded once the origin is mounted, and the control object is made
                // after the driver is in. finish() undoes these steps in reverse.
                load_driver();
                ctl_ = std::make_unique<control>();
        } catch (...) {
                // A destructor does not run for an object whose constructor throws, so the steps
                // done so far are undone here. finish() tests each handle and skips what was not
                // reached.
                finish();
                throw;
        }
}

machine_job::~machine_job()
{
        finish();
}

// Tears the machine down and returns its leak report, "" when there is nothing to do. Only the
// first call does the work, so a caller that wants the report must call this before the
// destructor, which drops it.
std::string machine_job::finish()
{
        if (!running_)
                return "";
        running_ = false;
        if (ctl_) {
                // The control object goes before the driver it talks to.
                ctl_.reset();
                try {
                        unload_driver();
                } catch (...) {
                        // unload_driver() may throw, but the unmount, the disk and the machine
                        // still have to be taken down, also when this runs from the destructor.
                        // The module is removed directly instead.
                        rmmod("zeldriver");
                }
        }
        // The mount goes before the disk under it, and both before the machine is shut down.
        if (fs_)
                simfs_umount(fs_);
        fs_ = nullptr;
        if (disk_)
                imagedisk_destroy(disk_);
        disk_ = nullptr;
        zel_task_detach();
        machine_shutdown();
        return machine_leak_report();
}

// ---------------------------------------------------------------------------
// Workloads.

workload::workload(machine_job &job, kind k, const file_layout &file, uint32_t seed)
    : job_(job), kind_(k), file_(file), seed_(seed)
{
}

// The thread runs on this object, so it must be joined before the members go away.
workload::~workload()
{
        stop();
}

void workload::start()
{
        // Starting twice is harmless. After a stop() the workload can be started again, and its
        // generation numbers go on from where they were.
        if (kind_ == NONE || thread_)
                return;
        stop_ = false;
        thread_ = std::make_unique<zel::task_thread>("wl_writer", [this] { run(); });
}

void workload::stop()
{
        // The flag is set before the join, or the loop in run() would not end. The thread finishes
        // its current write and a last sync first, so when this returns the workload writes
        // nothing more.
        stop_ = true;
        if (thread_)
                thread_->join();
        thread_.reset();
}

// Waits until `n` more generations are done, counted from the moment of the call. It returns at
// once when no thread is running, and without an error after 60000 waits of a millisecond, so
// returning is no proof that they were written.
void workload::wait_more(uint64_t n)
{
        uint64_t target = gens_ + n;
        // Bounded: a workload writes a generation in milliseconds.
        for (int i = 0; i < 60000 && gens_ < target && thread_; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

uint64_t workload::generation_hash(uint64_t g)
{
        // The workload thread may be growing the vector meanwhile. Generations count from 1, so
        // generation 1 is hashes_[0]; 0 stands for one that is not recorded.
        std::lock_guard<std::mutex> l(lock_);
        return g >= 1 && g <= hashes_.size() ? hashes_[g - 1] : 0;
}

// Contents of generation `gen`: a pattern that differs in every 8-byte word.
// All extents go in one write, so a freeze never splits a generation; the
// generation counts as written once that write returns (a freeze after it
// holds it, even before the sync below returns).
void workload::rewrite_file(uint64_t gen)
{
        XXH64_state_t *st = XXH64_createState();
        XXH64_reset(st, 0);
        uint64_t off = 0;
        std::vector<std::vector<uint64_t>> bufs;
        std::vector<struct simfs_piece> pieces;
        for (const extent &e : file_.extents) {
                // An extent of 8 sectors is 4096 bytes, or 512 words.
                std::vector<uint64_t> buf(e.count * 512 / 8);
                // off / 8 + i is the word's index in the whole file, not in its extent: after a
                // first extent of 4096 bytes the second starts with word 512. The generation,
                // shifted above that index, makes the same word differ from one rewrite to the
                // next.
                for (size_t i = 0; i < buf.size(); i++)
                        buf[i] = (gen << 40) ^ ((uint64_t)seed_ << 56) ^ (off / 8 + i) ^
                                 0x5a5a5a5a00000000ull;
                size_t bytes = buf.size() * 8;
                // Whole blocks are written, but only the bytes within the file's size are hashed,
                // as a reader of the file would see them: of 8192 bytes written for a 5000-byte
                // file, 5000 count.
                size_t in_file = off < file_.size ? std::min<uint64_t>(bytes, file_.size - off) : 0;
                XXH64_update(st, buf.data(), in_file);
                // The piece points into buf's heap memory. Moving buf into bufs keeps that memory
                // in place, also when bufs grows, so the pointers stay valid until the write
                // below.
                pieces.push_back({e.start, buf.data(), bytes});
                bufs.push_back(std::move(buf));
                off += bytes;
        }
        int err = simfs_writev(job_.fs(), pieces.data(), pieces.size());
        if (err)
                fprintf(stderr, "workload: rewrite of generation %llu failed: %d\n",
                        (unsigned long long)gen, err);
        {
                std::lock_guard<std::mutex> l(lock_);
                hashes_.push_back(XXH64_digest(st));
        }
        // Set after the hash is stored, so whoever sees this generation as written can also get
        // its hash.
        written_ = gen;
        sync_filesystem(simfs_super(job_.fs()));
        XXH64_freeState(st);
}

void workload::run()
{
        // Seeded from the workload's seed, so one seed gives the same series of blocks and places
        // in every run.
        std::mt19937_64 rng(seed_);
        std::vector<char> block(4096);
        uint64_t blocks = job_.origin_bytes() / 4096;

        while (!stop_) {
                if (kind_ == FILE) {
                        rewrite_file(gens_ + 1);
                        // Counted only after rewrite_file() has returned, thus after its sync,
                        // while written_ already moved when the write itself returned. The two
                        // differ while a sync is running.
                        gens_++;
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        continue;
                }
                for (char &c : block)
                        c = (char)rng();
                // Picks a 4096-byte block anywhere in the origin, filesystem metadata included,
                // and turns it into a sector number by the factor 8. An origin of 39 MiB has 9984
                // such blocks, so the highest start is sector 79864.
                simfs_write(job_.fs(), (rng() % blocks) * 8, block.data(), block.size());
                // One sync per 16 writes leaves dirty data for a freeze to flush in between; the
                // sync after the loop covers the last writes.
                if (++gens_ % 16 == 0)
                        sync_filesystem(simfs_super(job_.fs()));
        }
        sync_filesystem(simfs_super(job_.fs()));
}

workload_spec parse_workload(const std::string &w, const std::string &image, uint64_t offset)
{
        workload_spec s;
        if (w.empty() || w == "none")
                return s;
        if (w == "random") {
                s.kind = workload::RANDOM;
                return s;
        }
        if (w.rfind("file:", 0) == 0) {
                s.kind = workload::FILE;
                // find_file() throws for a missing, empty or non-regular file, so a spec of kind
                // FILE always has extents to rewrite.
                s.file = find_file(image, offset, w.substr(5));
                return s;
        }
        throw agent_error("unknown workload '" + w + "' (random or file:PATH)");
}

// ---------------------------------------------------------------------------
// Backups.

namespace
{

std::string human(double bytes)
{
        const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
        int u = 0;
        // Divides until the number is below 1024 or the units run out: 1536 becomes "1.5 KiB",
        // 1023 stays "1023 B", and anything larger than a TiB stays in TiB.
        while (bytes >= 1024 && u < 4) {
                bytes /= 1024;
                u++;
        }
        char buf[32];
        snprintf(buf, sizeof(buf), u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
        return buf;
}

uint64_t pages_now()
{
        struct mm_usage u;
        mm_get_usage(&u);
        return u.objects[MM_PAGES];
}

// Progress on stderr: a bar on a terminal, a plain line per tenth otherwise.
class progress_view
{
      public:
        progress_view(bool on, std::string label)
            : on_(on), tty_(isatty(2)), label_(std::move(label)),
              t0_(std::chrono::steady_clock::now())
        {
        }
        void update(uint64_t done, uint64_t total)
        {
                if (!on_ || total == 0)
                        return;
                double s = seconds();
                double rate = s > 0 ? done / s : 0;
                double left = rate > 0 ? (total - done) / rate : 0;
                int pct = (int)(done * 100 / total);
                if (tty_) {
                        auto now = std::chrono::steady_clock::now();
                        // Redraws at most every 100 ms, since a copy reports far more often than
                        // that. The final call is exempt, because it draws the full bar and ends
                        // the line.
                        if (done != total && now - last_ < std::chrono::milliseconds(100))
                                return;
                        last_ = now;
                        // At 50% the bar has 15 of its 30 places filled.
                        int w = 30, fill = pct * w / 100;
                        fprintf(stderr, "\r%s [%s%s] %3d%% %s / %s  %s/s  %.0fs left ",
                                label_.c_str(), std::string(fill, '#').c_str(),
                                std::string(w - fill, '.').c_str(), pct, human(done).c_str(),
                                human(total).c_str(), human(rate).c_str(), left);
                        if (done == total)
                                fprintf(stderr, "\n");
                } else if (pct / 10 != last_tenth_ || done == total) {
                        last_tenth_ = pct / 10;
                        fprintf(stderr, "%s: %d%% %s of %s, %s/s, %.0fs left\n", label_.c_str(),
                                pct, human(done).c_str(), human(total).c_str(), human(rate).c_str(),
                                left);
                }
        }
        double seconds() const
        {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_)
                    .count();
        }

      private:
        bool on_, tty_;
        std::string label_;
        std::chrono::steady_clock::time_point t0_, last_{};
        int last_tenth_ = -1;
};

start_options start_for(machine_job &job, const backup_options &opt)
{
        start_options so;
        so.origin = job.origin();
        so.device_name = job.origin_name();
        so.device_path = "/dev/" + job.origin_name();
        // Without a directory of its own the copy-on-write backing file goes beside the backup, so
        // that filesystem needs room for both.
        std::string dir = opt.cow_dir.empty() ? dir_of(opt.out) : opt.cow_dir;
        // A name nobody can guess, so nobody can plant a file or link there.
        so.backing_base = dir + "/" + base_of(opt.out) + ".kor-" + random_tag();
        so.backing_dev = dir;
        // Needed even for a plain full backup: an incremental after it relies on the writes
        // recorded since this snapshot.
        so.tracking = true;
        return so;
}

// Starts a snapshot with its I/O threads; fills the start fields of `r`.
std::unique_ptr<session> take_snapshot(machine_job &job, const backup_options &opt, workload *wl,
                                       backup_result &r)
{
        // Set before the session is created; 0 leaves the limit as it is.
        if (opt.max_cow_pages)
                set_max_cow_pages(opt.max_cow_pages);
        // The two counts bracket the snapshot: one is read before the session is created and the
        // other after, so the generation the snapshot holds is looked for between them.
        r.gen_before = wl ? wl->generations() : 0;
        auto s = std::make_unique<session>(job.ctl(), start_for(job, opt));
        r.gen_after = wl ? wl->written() : 0;
        r.session = s->id();
        r.times = s->times();
        s->run_io_threads(opt.threads, opt.buffer);
        return s;
}

// Checks the session, notes its copied chunks and stops it.
void finish_snapshot(session &s, backup_result &r)
{
        s.check();
        // Read before the stop, while there is still a session to ask.
        r.chunks = s.info().changed_blocks;
        s.stop();
}

} // namespace

namespace
{

// A writer for a backup of the job's origin into `out`, built on `base`
// when that is not "".
std::unique_ptr<backup_writer> writer_for(machine_job &job, const backup_options &opt,
                                          const std::string &out, const std::string &base = "",
                                          image_format base_format = image_format::raw)
{
        writer_options wo;
        wo.format = opt.format;
        wo.compress = opt.compress;
        wo.size = job.origin_bytes();
        wo.base = base;
        wo.base_format = base_format;
        return open_writer(out, wo);
}

} // namespace

// Runs `fn` whether or not `on` is set; `on` only controls the two lines on stderr. An exception
// from `fn` passes through, and the line with the time is then not printed.
void run_phase(bool on, const std::string &what, const std::function<void()> &fn)
{
        auto t0 = std::chrono::steady_clock::now();
        if (on)
                fprintf(stderr, "kor-agent: %s...\n", what.c_str());
        fn();
        if (on)
                fprintf(
                    stderr, "kor-agent: %s: %.2f s\n", what.c_str(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

backup_result run_backup(machine_job &job, const backup_options &opt, workload *wl)
{
        backup_result r;
        // Opened before the snapshot, so that a refused output or a slow preparation costs no
        // copy-on-write time. Being declared before the session, it is also destroyed after it
        // when an error unwinds.
        auto w = writer_for(job, opt, opt.out);
        std::unique_ptr<session> s;
        run_phase(opt.progress, "snapshot and I/O threads",
                  [&] { s = take_snapshot(job, opt, wl, r); });
        // Let the origin change under the snapshot while it is copied.
        if (wl)
                run_phase(opt.progress, "two rewrites by the workload under the snapshot",
                          [&] { wl->wait_more(2); });
        // The clock of this view starts here, so r.seconds covers the copy but not the snapshot or
        // the waits for the workload.
        progress_view pv(opt.progress, "backup");
        r.peak_pages = pages_now();
        r.bytes = copy_device(s->device_node(), job.origin_bytes(), *w, opt.io_size, s.get(),
                              [&](uint64_t d, uint64_t t) {
                                      // The peak is sampled from the copy's progress calls and
                                      // once more after the last rewrite; a short spike between
                                      // two samples is not seen.
                                      r.peak_pages = std::max(r.peak_pages, pages_now());
                                      pv.update(d, t);
                              });
        r.stored = w->stored();
        r.seconds = pv.seconds();
        if (wl)
                run_phase(opt.progress, "one more rewrite by the workload after the copy",
                          [&] { wl->wait_more(1); });
        r.peak_pages = std::max(r.peak_pages, pages_now());
        run_phase(opt.progress, "session check and stop", [&] { finish_snapshot(*s, r); });
        return r;
}

incremental_result run_incremental_round(machine_job &job, const backup_options &opt,
                                         const std::string &base, image_format base_format,
                                         change_set &changes, const std::string &proof)
{
        incremental_result ir;
        // The snapshot comes before the drain below: draining first would miss the writes that the
        // freeze itself flushes, and blocks they changed would be absent from the incremental. No
        // workload is passed, so the generation fields stay 0.
        auto s = take_snapshot(job, opt, nullptr, ir.second);
        // Writes flushed by the freeze were recorded after the last drain;
        // those queued after the snapshot also start the next round.
        change_set late = job.ctl().drain_changes();
        // A write queued after the snapshot may be copied in this round without need and again in
        // the next. That costs some room but loses nothing.
        changes.records.insert(changes.records.end(), late.records.begin(), late.records.end());
        // One gap in either batch is enough to make the list of changes incomplete.
        changes.tracking = changes.tracking && late.tracking;

        progress_view pv(opt.progress, "incremental");
        ir.second.peak_pages = pages_now();
        auto track = [&](uint64_t d, uint64_t t) {
                ir.second.peak_pages = std::max(ir.second.peak_pages, pages_now());
                pv.update(d, t);
        };
        ir.tracking = changes.tracking;
        std::unique_ptr<backup_writer> w;
        if (ir.tracking) {
                // The writer must exist before the extents are computed, since its align() sets
                // how far they are rounded out.
                w = writer_for(job, opt, opt.out, base, base_format);
                // The device number is split into its major (above bit 20) and minor (the low 20
                // bits) to pick this origin's records. Sizes go in as sectors: a raw writer's 4096
                // bytes make a grain of 8.
                std::vector<extent> ex =
                    changed_extents(changes, job.origin() >> 20, job.origin() & 0xfffff,
                                    w->align() / 512, job.origin_bytes() / 512);
                ir.extents = ex.size();
                ir.copied = copy_extents(s->device_node(), ex, *w, opt.io_size, s.get(), track);
        } else {
                ir.fallback_why = "change tracking lost records (tracking 0): full backup";
                // Opened without a base, so the result stands alone and does not depend on the
                // previous backup, whose difference from the snapshot is no longer known.
                w = writer_for(job, opt, opt.out);
                ir.copied = copy_device(s->device_node(), job.origin_bytes(), *w, opt.io_size,
                                        s.get(), track);
        }
        ir.second.bytes = ir.copied;
        ir.second.stored = w->stored();
        ir.second.seconds = pv.seconds();
        // The proof: a full copy of the same snapshot must match.
        std::string full = proof.empty() ? opt.out + ".full" : proof;
        backup_options raw = opt;
        raw.format = image_format::raw;
        raw.compress = false;
        // Has to run while the snapshot is still up, as it reads the same device as the copy
        // above. The writer is a temporary that is destroyed at the end of this statement, so the
        // file is closed before the comparison.
        copy_device(s->device_node(), job.origin_bytes(), *writer_for(job, raw, full), opt.io_size,
                    s.get());
        finish_snapshot(*s, ir.second);
        // Compares what a guest would read: for an incremental qcow2 that includes the data from
        // its backing files, so an error anywhere in the chain shows here too. Only files are
        // needed, hence the snapshot is already stopped.
        ir.equal = images_equal(opt.out, opt.format, full, image_format::raw);
        if (proof.empty())
                unlink(full.c_str());
        // The next round starts from the records drained after this snapshot. If something above
        // throws, `changes` still holds the merged records of this round.
        changes = late;
        return ir;
}

incremental_result run_incremental(machine_job &job, const backup_options &opt,
                                   const std::string &out2, workload *wl)
{
        if (wl)
                wl->start();
        backup_result first = run_backup(job, opt, wl);
        // More writes after the first snapshot, then quiet for the second.
        if (wl) {
                // Gives the second backup something to copy. stop() then joins the thread after
                // its last sync, so the drain below sees a quiet origin.
                wl->wait_more(4);
                wl->stop();
        }
        change_set changes = job.ctl().drain_changes();
        // Only the output changes: the second backup has the format and compression of the first,
        // which becomes its base.
        backup_options o2 = opt;
        o2.out = out2;
        // Without a proof path the full copy used for the comparison is temporary and is removed
        // after it. What the round leaves in `changes` for a next one is dropped, as there is
        // none.
        incremental_result ir = run_incremental_round(job, o2, opt.out, opt.format, changes);
        ir.first = first;
        return ir;
}

} // namespace kor
