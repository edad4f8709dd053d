// kor-agent restore (see restore.h).
#include "agent/restore.h"

#include "agent/job.h"
#include "agent/safety.h"
#include "agent/subprocess.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

namespace kor
{

namespace
{

// Each limit covers one tool run: copy_limit applies to the convert and again to the compare, so a
// verified restore can take up to two hours plus the info query.
constexpr auto info_limit = std::chrono::seconds(60);
constexpr auto copy_limit = std::chrono::seconds(3600);

// The files are kept as device and inode, not as names, so a target that is a hard link to a chain
// file is still recognised.
struct chain_info {
        uint64_t size = 0;
        std::vector<std::pair<dev_t, ino_t>> files;
};

// The backup's virtual size and the files of its chain (qemu-img info).
chain_info read_chain(const std::string &backup, image_format f)
{
        // An absolute path starts with "/", so qemu-img cannot take a name with a leading "-" for
        // an option, or one with a colon for a protocol.
        std::string abs = std::filesystem::absolute(backup).lexically_normal().string();
        std::string out = run_tool_ok(
            {"qemu-img", "info", "--output=json", "--backing-chain", "-f", format_name(f), abs},
            info_limit, "cannot read backup " + backup);
        // With exceptions turned off, output that is not JSON gives a discarded value, which fails
        // the array test below and ends as an agent_error.
        auto j = nlohmann::json::parse(out, nullptr, false);
        // A lone object is wrapped, so the code below can treat one image and a chain alike.
        if (j.is_object())
                j = nlohmann::json::array({j});
        if (!j.is_array() || j.empty() || !j[0].contains("virtual-size"))
                throw agent_error("qemu-img info gives no size for " + backup);
        chain_info c;
        // Element 0 is the top of the chain, and its virtual size is what a reader of the backup
        // sees; backing files may have other sizes.
        c.size = j[0]["virtual-size"].get<uint64_t>();
        for (const auto &e : j) {
                struct stat st;
                std::string file = e.value("filename", "");
                if (!file.empty() && stat(file.c_str(), &st) == 0)
                        c.files.push_back({st.st_dev, st.st_ino});
        }
        return c;
}

// The target opened for writing, never through a link; created when missing
// and the whole file is the target. The caller owns the descriptor.
int open_target(const std::string &target, bool whole)
{
        // The first open has no O_CREAT, so a missing target stays an error when a partition is
        // asked for. In the second, O_EXCL makes the open fail if something takes the name in
        // between.
        int fd = open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && whole)
                fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
                throw agent_error("cannot open target " + target +
                                      (errno == ELOOP ? " (a link: refused)" : ""),
                                  errno);
        struct stat st;
        // No guard owns the descriptor yet, so it is closed here before the throw.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                close(fd);
                throw agent_error("target " + target + " is not a regular file");
        }
        return fd;
}

// "driver=raw,offset=..,size=..,file.filename=/dev/fd/3": the window of the
// target that the backup goes into, reached through the passed descriptor.
std::string target_opts(uint64_t offset, uint64_t size)
{
        // For a 64 MiB backup and a partition at 1 MiB this gives offset=1048576,size=67108864.
        // The size is the backup's, not the partition's, so convert and compare both stop at the
        // end of the restored data.
        return "driver=raw,offset=" + std::to_string(offset) + ",size=" + std::to_string(size) +
               ",file.driver=file,file.filename=/dev/fd/3";
}

// Closes the descriptor on every way out of run_restore, exceptions included. The flock belongs to
// that open file, so it must stay open until the last tool has finished.
struct fd_guard {
        int fd;
        ~fd_guard()
        {
                if (fd >= 0)
                        close(fd);
        }
};

} // namespace

restore_result run_restore(const restore_options &opt)
{
        auto t0 = std::chrono::steady_clock::now();
        restore_result r;
        r.format = opt.format.empty() ? probe_format(opt.backup) : parse_format(opt.format);
        // The chain is read before the target is opened, so an unreadable backup fails without
        // creating or resizing a target.
        chain_info chain = read_chain(opt.backup, r.format);
        r.chain = (int)chain.files.size();
        r.bytes = chain.size;

        bool whole = opt.partition == 0;
        fd_guard t{open_target(opt.target, whole)};
        struct stat st;
        fstat(t.fd, &st);
        // The test uses the fstat of the descriptor that will be written, and must come before the
        // ftruncate below, which could destroy the backup it is about to read.
        for (const auto &f : chain.files)
                if (f.first == st.st_dev && f.second == st.st_ino)
                        throw agent_error("target " + opt.target + " is the backup " + opt.backup +
                                          " or a file of its chain: refused");
        // The lock is taken before the target is resized or written. LOCK_NB refuses at once
        // instead of waiting for the holder.
        if (flock(t.fd, LOCK_EX | LOCK_NB) != 0) {
                std::string who = lock_holder(opt.target);
                throw agent_error("target " + opt.target + " is held by another process" +
                                  (who.empty() ? "" : " (" + who + ")") + ": refused");
        }
        uint64_t room = chain.size;
        // A partition has a fixed size, so the backup must fit: an equal size is accepted, and a
        // smaller backup leaves the rest of the partition as it was. A whole-file target is
        // instead cut or extended to exactly the backup's virtual size.
        if (!whole) {
                partition_span span = find_partition(opt.target, opt.partition);
                if (span.partno != opt.partition)
                        throw agent_error(opt.target + " has no partition " +
                                          std::to_string(opt.partition));
                r.offset = span.offset;
                room = span.bytes;
                if (chain.size > room)
                        throw agent_error(
                            "backup " + opt.backup + " (" + std::to_string(chain.size) +
                            " bytes) does not fit partition " + std::to_string(opt.partition) +
                            " of " + opt.target + " (" + std::to_string(room) + " bytes)");
        } else if (ftruncate(t.fd, (off_t)chain.size) != 0) {
                throw agent_error("cannot size target " + opt.target, errno);
        }

        std::string src = std::filesystem::absolute(opt.backup).lexically_normal().string();
        // -n makes qemu-img write into the existing target instead of creating one, and
        // --target-image-opts requires it. That is why the target already has its size here.
        run_tool_ok({"qemu-img", "convert", "-n", "-f", format_name(r.format), src,
                     "--target-image-opts", target_opts(r.offset, chain.size)},
                    copy_limit, "restore of " + opt.backup + " into " + opt.target, t.fd);
        // Success is reported only after the data has been flushed; a write error that shows up
        // late surfaces here.
        if (fsync(t.fd) != 0)
                throw agent_error("cannot flush target " + opt.target, errno);
        if (opt.verify) {
                // --image-opts applies to both images of a compare, so the backup needs an option
                // string as well. Commas separate options there, hence the escaping of the path.
                std::string backup_opts = std::string("driver=") + format_name(r.format) +
                                          ",file.driver=file,file.filename=" + qemu_opt_escape(src);
                tool_result c = run_tool({"qemu-img", "compare", "-q", "--image-opts", backup_opts,
                                          target_opts(r.offset, chain.size)},
                                         copy_limit, t.fd);
                // qemu-img compare exits with 0 for equal content, 1 for a difference and more
                // than 1 for an error, so a failed run is not reported as a mismatch.
                if (c.status > 1)
                        throw agent_error("qemu-img compare of the restore failed: " + c.err);
                if (c.status != 0)
                        throw agent_error("verify failed: " + opt.target + " does not hold what " +
                                          opt.backup + " holds");
                r.verified = true;
        }
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return r;
}

} // namespace kor
