// Host-side plumbing: loop devices through /dev/loop-control and
// LOOP_CONFIGURE, mounts with mount(2), mount listing from
// /proc/self/mountinfo, and the cleanup of exports left by a crashed bridge.
#include "host/hostmount.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// The freeze ioctls of <linux/fs.h>, whose <linux/mount.h> clashes with
// <sys/mount.h>.
#ifndef FIFREEZE
#define FIFREEZE _IOWR('X', 119, int)
#define FITHAW   _IOWR('X', 120, int)
#endif

namespace zel::host
{

namespace
{

// Tries of a loop attach that loses its free device to another program.
constexpr int loop_attach_tries = 32;
// Tries of a plain unmount while the filesystem is busy, 50 ms apart.
constexpr int umount_busy_tries = 20;

// Closes a descriptor at the end of a scope.
struct fd_guard {
        int fd;
        explicit fd_guard(int f) : fd(f) {}
        ~fd_guard()
        {
                if (fd >= 0)
                        close(fd);
        }
        fd_guard(const fd_guard &) = delete;
        fd_guard &operator=(const fd_guard &) = delete;
};

// The first line of a small file, without its newline; "" when unreadable.
std::string read_line(const std::string &path)
{
        std::ifstream in(path);
        std::string line;
        if (in)
                std::getline(in, line);
        return line;
}

// "loop3" of "/dev/loop3".
std::string base_name(const std::string &path)
{
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Undoes the octal escapes (\040 for a space) of a mountinfo field.
std::string unescape(const std::string &s)
{
        std::string out;
        for (size_t i = 0; i < s.size(); i++) {
                if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
                        out += (char)std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8);
                        i += 3;
                } else {
                        out += s[i];
                }
        }
        return out;
}

// One attach attempt on loop device `nr`. -EBUSY when it was taken meanwhile.
int loop_configure(int nr, int file_fd, const std::string &file, bool read_only, std::string *dev)
{
        std::string path = "/dev/loop" + std::to_string(nr);
        fd_guard lfd(open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        if (lfd.fd < 0)
                return -errno;
        struct loop_config cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.fd = (unsigned int)file_fd;
        cfg.info.lo_flags = read_only ? LO_FLAGS_READ_ONLY : 0;
        snprintf((char *)cfg.info.lo_file_name, sizeof(cfg.info.lo_file_name), "%s", file.c_str());
        if (ioctl(lfd.fd, LOOP_CONFIGURE, &cfg) < 0)
                return -errno;
        *dev = path;
        return 0;
}

} // namespace

// ------------------------------------------------------------- loop devices

int loop_attach(const std::string &file, bool read_only, std::string *dev)
{
        fd_guard ctl(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        if (ctl.fd < 0)
                return -errno;
        fd_guard ffd(open(file.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        if (ffd.fd < 0)
                return -errno;
        int err = -EBUSY;
        for (int i = 0; i < loop_attach_tries && err == -EBUSY; i++) {
                int nr = ioctl(ctl.fd, LOOP_CTL_GET_FREE);
                if (nr < 0)
                        return -errno;
                err = loop_configure(nr, ffd.fd, file, read_only, dev);
        }
        return err;
}

int loop_detach(const std::string &dev)
{
        fd_guard lfd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
        if (lfd.fd < 0)
                return -errno;
        if (ioctl(lfd.fd, LOOP_CLR_FD, 0) < 0)
                return -errno;
        return 0;
}

std::string loop_backing_file(const std::string &dev)
{
        return read_line("/sys/block/" + base_name(dev) + "/loop/backing_file");
}

std::vector<std::string> loops_backed_under(const std::string &dir)
{
        std::vector<std::string> out;
        std::string prefix = dir;
        if (prefix.empty() || prefix.back() != '/')
                prefix += '/';
        DIR *d = opendir("/sys/block");
        if (!d)
                return out;
        while (struct dirent *e = readdir(d)) {
                if (strncmp(e->d_name, "loop", 4) != 0)
                        continue;
                std::string dev = std::string("/dev/") + e->d_name;
                std::string backing = loop_backing_file(dev);
                if (backing.compare(0, prefix.size(), prefix) == 0)
                        out.push_back(dev);
        }
        closedir(d);
        return out;
}

// ---------------------------------------------------------------- mounts

std::vector<mount_entry> host_mounts()
{
        std::vector<mount_entry> out;
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line)) {
                // id parent major:minor root target options [optional...] - type source super
                std::istringstream ls(line);
                std::string id, parent, devno, root, target, opts, f;
                ls >> id >> parent >> devno >> root >> target >> opts;
                while (ls >> f && f != "-") {
                }
                mount_entry m;
                ls >> m.fstype >> m.source;
                m.fstype = unescape(m.fstype);
                m.source = unescape(m.source);
                m.target = unescape(target);
                if (sscanf(devno.c_str(), "%u:%u", &m.major, &m.minor) != 2)
                        continue;
                out.push_back(m);
        }
        return out;
}

bool is_mount_point(const std::string &dir)
{
        // Resolve only the parent: a lookup of the directory itself would
        // ask its filesystem, which may be a FUSE export that hangs.
        std::string d = dir;
        while (d.size() > 1 && d.back() == '/')
                d.pop_back();
        size_t slash = d.rfind('/');
        std::string parent = slash == std::string::npos ? "." : d.substr(0, slash ? slash : 1);
        char buf[PATH_MAX];
        std::string real = d;
        if (realpath(parent.c_str(), buf))
                real =
                    (std::string(buf) == "/" ? "" : std::string(buf)) + "/" + d.substr(slash + 1);
        for (const mount_entry &m : host_mounts())
                if (m.target == real)
                        return true;
        return false;
}

std::string detect_fstype(const std::string &dev)
{
        unsigned char sb[2048];
        fd_guard fd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.fd < 0 || pread(fd.fd, sb, sizeof(sb), 0) != (ssize_t)sizeof(sb))
                return "";
        // ext2/3/4: magic 0xEF53 at byte 56 of the superblock at 1024.
        if (sb[1024 + 56] == 0x53 && sb[1024 + 57] == 0xEF)
                return "ext4";
        if (memcmp(sb, "XFSB", 4) == 0)
                return "xfs";
        return "";
}

int host_mount(const std::string &dev, const std::string &dir, const std::string &fstype,
               bool read_only, const std::string &options)
{
        std::string type = fstype.empty() ? detect_fstype(dev) : fstype;
        if (type.empty())
                return -EINVAL;
        unsigned long flags = read_only ? MS_RDONLY : 0;
        if (mount(dev.c_str(), dir.c_str(), type.c_str(), flags,
                  options.empty() ? nullptr : options.c_str()) < 0)
                return -errno;
        return 0;
}

int host_umount(const std::string &dir)
{
        for (int i = 0; i < umount_busy_tries; i++) {
                if (umount2(dir.c_str(), 0) == 0)
                        return 0;
                if (errno != EBUSY)
                        return -errno;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (umount2(dir.c_str(), MNT_DETACH) < 0)
                return -errno;
        return 0;
}

// ------------------------------------------------- freeze, thaw and sync

int host_open_mount(const std::string &dir)
{
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
}

int host_freeze(int dirfd)
{
        return ioctl(dirfd, FIFREEZE, 0) < 0 ? -errno : 0;
}

int host_thaw(int dirfd)
{
        return ioctl(dirfd, FITHAW, 0) < 0 ? -errno : 0;
}

int host_syncfs(int dirfd)
{
        return syncfs(dirfd) < 0 ? -errno : 0;
}

// ------------------------------------------------------- stale cleanup

namespace
{

// The pid in an export's filesystem name, 0 when it is not one of ours.
pid_t export_owner(const mount_entry &m)
{
        static const std::string prefix = ZEL_HOST_FSNAME_PREFIX;
        if (m.fstype != std::string("fuse.") + ZEL_HOST_FUSE_SUBTYPE ||
            m.source.compare(0, prefix.size(), prefix) != 0)
                return 0;
        return (pid_t)std::atol(m.source.c_str() + prefix.size());
}

// True when the process that served the export is gone.
bool owner_gone(pid_t pid)
{
        if (pid <= 0)
                return false;
        return kill(pid, 0) < 0 && errno == ESRCH;
}

void note(std::vector<std::string> *done, const std::string &what)
{
        if (done)
                done->push_back(what);
}

// Lazily unmounts every host mount of loop device `dev`, newest first.
void umount_loop_users(const std::string &dev, std::vector<std::string> *done)
{
        struct stat st;
        if (stat(dev.c_str(), &st) < 0)
                return;
        std::vector<mount_entry> mounts = host_mounts();
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
                if (it->major != major(st.st_rdev) || it->minor != minor(st.st_rdev))
                        continue;
                if (umount2(it->target.c_str(), MNT_DETACH) == 0)
                        note(done, "unmounted " + it->target + " (" + dev + ")");
        }
}

} // namespace

int clear_stale(std::vector<std::string> *done)
{
        int cleared = 0;
        std::vector<mount_entry> mounts = host_mounts();
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
                pid_t owner = export_owner(*it);
                if (!owner || owner == getpid() || !owner_gone(owner))
                        continue;
                for (const std::string &dev : loops_backed_under(it->target)) {
                        umount_loop_users(dev, done);
                        if (loop_detach(dev) == 0)
                                note(done, "detached " + dev);
                }
                if (umount2(it->target.c_str(), MNT_DETACH) == 0) {
                        note(done, "unmounted export " + it->target);
                        cleared++;
                }
        }
        return cleared;
}

} // namespace zel::host
