// The agent's guards (see safety.h).
#include "agent/safety.h"

#include "agent/libagent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kor
{

namespace
{

// The command line of `pid`, arguments joined by spaces and cut to a
// readable length; its comm when the line cannot be read.
std::string command_of(pid_t pid)
{
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The kernel ends each argument with a NUL. The trailing ones go first, or they would
        // become spaces at the end of the line.
        while (!all.empty() && all.back() == '\0')
                all.pop_back();
        for (char &c : all)
                if (c == '\0')
                        c = ' ';
        // A longer line keeps its first 160 bytes, so the result has at most 163.
        if (all.size() > 160)
                all = all.substr(0, 160) + "...";
        if (!all.empty())
                return all;
        // The command line is empty for kernel threads and zombies, and unreadable once the
        // process has gone. The short name is tried next, then "?" stands in.
        std::ifstream cin("/proc/" + std::to_string(pid) + "/comm");
        std::string comm;
        std::getline(cin, comm);
        return comm.empty() ? "?" : comm;
}

// Why `st` may not hold the agent's private files; "" when it may.
std::string not_private(const struct stat &st)
{
        char buf[96];
        if (!S_ISDIR(st.st_mode))
                return "is not a directory";
        // Root and the effective user are the accepted owners, because an owner can always change
        // the mode and put files in.
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
                snprintf(buf, sizeof(buf), "is owned by uid %u, not by root or this user",
                         (unsigned)st.st_uid);
                return buf;
        }
        // Mode 0755 passes, while 0775 fails on the group bit. The sticky bit does not help: a
        // directory with mode 1777 is refused, and the 07777 mask lets the message show that bit.
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
                snprintf(buf, sizeof(buf), "is writable by others (mode %04o)",
                         (unsigned)(st.st_mode & 07777));
                return buf;
        }
        return "";
}

// `link` of /proc/PID (cwd, root, fd/N) read as a path; "" when unreadable.
std::string proc_link(const std::string &link)
{
        char buf[PATH_MAX];
        // readlink adds no terminating NUL, so the string is built from the returned length.
        ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
        if (n <= 0)
                return "";
        return std::string(buf, (size_t)n);
}

// The character after the prefix must be a slash: "/mnt/snap2" is not under "/mnt/snap", because
// its character at index 9 is "2". `dir` is expected without a trailing slash, and "/" has its own
// case since the prefix already ends in one. The empty path that proc_link returns on failure does
// not match a non-empty `dir`.
bool is_under(const std::string &path, const std::string &dir)
{
        if (dir == "/")
                return !path.empty() && path[0] == '/';
        return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                               path[dir.size()] == '/');
}

} // namespace

// "a/b" gives "a", "/x" gives "/" and "x" gives ".", so the result can be opened as a directory in
// each case. The root needs its own case because substr(0, 0) would be empty.
std::string dir_of(const std::string &path)
{
        size_t i = path.rfind('/');
        return i == std::string::npos ? "." : i == 0 ? "/" : path.substr(0, i);
}

// A path that ends in a slash gives an empty name.
std::string base_of(const std::string &path)
{
        size_t i = path.rfind('/');
        return i == std::string::npos ? path : path.substr(i + 1);
}

bool same_file(const std::string &a, const std::string &b)
{
        struct stat sa, sb;
        if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
                return false;
        // Both numbers are needed, since inode numbers are unique only within one filesystem.
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// An output that does not exist yet passes, because same_file is false when either stat fails.
void refuse_origin(const char *what, const std::string &path, const std::string &origin)
{
        if (same_file(path, origin))
                throw agent_error(std::string(what) + " " + path + " is the origin image " +
                                  origin + " (the same file): refusing to write it");
}

std::string lock_holder(const std::string &path)
{
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
                return "";
        // The key has the form used in /proc/locks: major and minor in hex with at least two
        // digits, then the inode in decimal. Device 8:17 with inode 5678 becomes "08:11:5678".
        char key[64];
        snprintf(key, sizeof(key), "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                 (unsigned long long)st.st_ino);
        std::ifstream in("/proc/locks");
        std::string line;
        while (std::getline(in, line)) {
                // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters
                // carry "->" and hold nothing.
                if (line.find("->") != std::string::npos)
                        continue;
                std::istringstream ls(line);
                std::string num, type, adv, mode, dev;
                long pid = 0;
                // A line that does not parse is skipped. The lock type is not tested, so a POSIX
                // lock on the file is named as well as a flock, and the first match wins.
                if (!(ls >> num >> type >> adv >> mode >> pid >> dev) || dev != key)
                        continue;
                // Open file description locks are listed with pid -1, so there is no process to
                // look up.
                if (pid <= 0)
                        return "an open file description of an unknown process";
                return "pid " + std::to_string(pid) + " (" + command_of((pid_t)pid) + ")";
        }
        return "";
}

image_lock::image_lock(const std::string &image)
{
        // flock needs no write access, so a read-only open is enough even for an exclusive lock.
        // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs this process
        // executes.
        fd_ = open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0)
                throw agent_error("cannot open image " + image, errno);
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
                return;
        // errno is saved because close may change it. The descriptor is closed here because the
        // destructor does not run for an object whose constructor throws.
        int err = errno;
        close(fd_);
        fd_ = -1;
        if (err != EWOULDBLOCK)
                throw agent_error("cannot lock image " + image, err);
        // The holder is looked up after the lock was refused and may have gone by then, so the
        // message has a wording without a name.
        std::string who = lock_holder(image);
        throw agent_error(image + " is in use by " + (who.empty() ? "another process" : who) +
                          ": one server or backup at a time may use an image");
}

image_lock::~image_lock()
{
        // Closing the descriptor releases the flock; no separate unlock is needed.
        if (fd_ >= 0)
                close(fd_);
}

std::string random_tag()
{
        unsigned char b[8];
        size_t got = 0;
        // getrandom may be interrupted or return fewer bytes than asked, so the loop continues at
        // b + got until all 8 are filled.
        while (got < sizeof(b)) {
                ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0)
                        throw agent_error("cannot read the kernel's random source", errno);
                got += (size_t)n;
        }
        // 16 digits and a NUL. Each snprintf writes two digits and a NUL that the next one
        // overwrites; %02x keeps the leading zero, so byte 10 gives "0a" and the length is fixed.
        char hex[17];
        for (size_t i = 0; i < sizeof(b); i++)
                snprintf(hex + 2 * i, 3, "%02x", b[i]);
        return hex;
}

void check_private_dir(const std::string &dir, const char *what)
{
        struct stat st;
        // stat follows links, so a link to a directory is judged by the owner and mode of the
        // directory it leads to.
        if (stat(dir.c_str(), &st) != 0)
                throw agent_error(std::string(what) + " " + dir + " cannot be used", errno);
        std::string why = not_private(st);
        if (!why.empty())
                throw agent_error(std::string(what) + " " + dir + " " + why +
                                  ": another user could plant files or links there; use a "
                                  "directory that only root (or you) can write");
}

bool is_private_dir(const std::string &dir)
{
        struct stat st;
        // A directory that cannot be examined counts as not private.
        return stat(dir.c_str(), &st) == 0 && not_private(st).empty();
}

int create_private_file(const std::string &path)
{
        std::string dir = dir_of(path);
        // The descriptor pins the directory: the owner and mode check and the creation both go
        // through it, so renaming or replacing the path in between cannot redirect the file.
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0)
                throw agent_error("cannot create backing file " + path + ": cannot open " + dir,
                                  errno);
        // The checked directory is the one the file is made in.
        struct stat st;
        // An fstat failure becomes the reason text, so both kinds of refusal share the path that
        // closes the descriptor.
        std::string why = fstat(dfd, &st) == 0 ? not_private(st) : strerror(errno);
        if (!why.empty()) {
                close(dfd);
                throw agent_error("cannot create backing file " + path + ": its directory " + why);
        }
        // O_EXCL makes an existing name fail, even a dangling link. Only the last component is
        // passed, resolved relative to the checked directory.
        int fd = openat(dfd, base_of(path).c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Saved before close, which could overwrite the errno that the message below depends on.
        int err = errno;
        close(dfd);
        if (fd < 0)
                throw agent_error("cannot create backing file " + path +
                                      (err == EEXIST ? " (a file or link of that name exists "
                                                       "already; it is left alone)"
                                                     : ""),
                                  err);
        return fd;
}

// A snapshot of a changing process table: processes may start or end during the walk, and links
// that cannot be read add nothing. One process can give up to three entries, for its working
// directory, its root and one open file. The result is also empty when /proc cannot be opened.
std::vector<mount_holder> mount_holders(const std::string &dir)
{
        std::vector<mount_holder> out;
        DIR *d = opendir("/proc");
        if (!d)
                return out;
        while (struct dirent *e = readdir(d)) {
                // atol gives 0 for names such as "self" or "meminfo", which leaves just the
                // process directories.
                pid_t pid = (pid_t)atol(e->d_name);
                if (pid <= 0)
                        continue;
                std::string base = std::string("/proc/") + e->d_name;
                std::string comm;
                std::ifstream cin(base + "/comm");
                std::getline(cin, comm);
                auto add = [&](const std::string &what) { out.push_back({pid, comm, what}); };
                // Only the text of the link is read, so the mount itself is not accessed and one
                // that hangs cannot block the walk.
                std::string cwd = proc_link(base + "/cwd");
                if (is_under(cwd, dir))
                        add("cwd " + cwd);
                std::string root = proc_link(base + "/root");
                // "/" is the usual root of a process and says nothing about the mount, so it is
                // left out even when `dir` is "/".
                if (root != "/" && is_under(root, dir))
                        add("root " + root);
                DIR *fds = opendir((base + "/fd").c_str());
                // Without access to the fd directory, the entries already added for this process
                // still stand.
                if (!fds)
                        continue;
                while (struct dirent *f = readdir(fds)) {
                        if (f->d_name[0] == '.')
                                continue;
                        std::string target = proc_link(base + "/fd/" + f->d_name);
                        // Sockets and pipes read as text like "socket:[123]", which does not begin
                        // with a slash and so does not match an absolute `dir`.
                        if (is_under(target, dir)) {
                                add(target);
                                break; // one open file names the process
                        }
                }
                closedir(fds);
        }
        closedir(d);
        return out;
}

std::string describe_holders(const std::vector<mount_holder> &holders)
{
        std::string s;
        for (const mount_holder &h : holders)
                s += (s.empty() ? "" : ", ") + std::string("pid ") + std::to_string(h.pid) + " (" +
                     h.comm + ", " + h.what + ")";
        return s;
}

namespace
{

// True when `path` is `root` or lies under it (both resolved).
bool under(const std::string &path, const std::string &root)
{
        // As in is_under, the slash test keeps "/device" from counting as part of "/dev". Here a
        // root of "/" matches any path, even an empty one, so callers sort out unresolved paths
        // first.
        return path == root || root == "/" ||
               (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                path[root.size()] == '/');
}

// `path` with every link resolved; "" when it cannot be.
std::string resolved(const std::string &path)
{
        // With a null buffer realpath allocates the result, which is freed once copied. It
        // resolves only paths that exist, which is why check_mount_dir gives it the parent of a
        // new name.
        char *r = realpath(path.c_str(), nullptr);
        if (!r)
                return "";
        std::string s = r;
        free(r);
        return s;
}

// True when directory `dir` holds nothing but . and ..
bool is_empty_dir(const std::string &dir)
{
        DIR *d = opendir(dir.c_str());
        // A directory that cannot be read counts as not empty, so check_mount_dir refuses it.
        if (!d)
                return false;
        bool empty = true;
        while (struct dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                        empty = false;
                        break;
                }
        closedir(d);
        return empty;
}

} // namespace

bool check_mount_dir(const std::string &dir, const std::vector<std::string> &served)
{
        const std::string rule = ": a snapshot is mounted only on an empty directory outside "
                                 "/proc, /sys, /dev and the served mount";
        struct stat st;
        // lstat shows a link as a link, so it can be refused below instead of being followed. Only
        // ENOENT means a new name; any other error ends the check.
        bool exists = lstat(dir.c_str(), &st) == 0;
        if (!exists && errno != ENOENT)
                throw agent_error("cannot use " + dir + " as a mount directory", errno);
        if (exists && S_ISLNK(st.st_mode))
                throw agent_error(dir + " is a symbolic link" + rule);
        if (exists && !S_ISDIR(st.st_mode))
                throw agent_error(dir + " is not a directory" + rule);
        // The directory itself, or the one a new name goes in.
        std::string at = exists ? dir : dir_of(dir);
        std::string real = resolved(at);
        if (real.empty())
                throw agent_error("cannot use " + dir + " as a mount directory: " + at, errno);
        // For a new "/mnt/a/new" where "/mnt/a" links to "/data", the parent resolves to "/data"
        // and the name is added back, giving "/data/new". The path tests below thus see where the
        // directory would really be.
        if (!exists)
                real += (real == "/" ? "" : "/") + base_of(dir);
        struct statfs fs;
        struct stat at_st;
        // For a new name these describe the parent, whose filesystem the new directory will be on.
        if (statfs(at.c_str(), &fs) != 0 || stat(at.c_str(), &at_st) != 0)
                throw agent_error("cannot use " + dir + " as a mount directory", errno);
        const long proc_magic = 0x9fa0, sysfs_magic = 0x62656572;
        for (const char *root : {"/proc", "/sys", "/dev"})
                if (under(real, root))
                        throw agent_error(dir + " lies under " + root + rule);
        // The type test also catches proc or sysfs mounted somewhere else, such as inside a
        // chroot, which the path test above cannot see.
        if (fs.f_type == proc_magic || fs.f_type == sysfs_magic)
                throw agent_error(dir + " lies on a proc or sysfs filesystem" + rule);
        for (const std::string &s : served) {
                std::string r = resolved(s);
                struct stat sst;
                // A served path that does not resolve is skipped here, because there is no real
                // path to compare.
                if (!r.empty() && under(real, r))
                        throw agent_error(dir + " lies in " + s + rule);
                // A mount point (served: always) is matched by device as well:
                // a bind mount or another path to the same filesystem.
                struct stat up;
                // A directory is taken for a mount point when its parent is on another device. For
                // a plain directory the devices are equal and the device test stays off; otherwise
                // serving one directory would rule out every other directory on the same disk.
                bool mount_point = stat(s.c_str(), &sst) == 0 &&
                                   stat((s + "/..").c_str(), &up) == 0 && up.st_dev != sst.st_dev;
                if (mount_point && sst.st_dev == at_st.st_dev)
                        throw agent_error(dir + " lies on the filesystem of " + s + rule);
        }
        if (exists && !is_empty_dir(dir))
                throw agent_error(dir + " is not empty" + rule);
        // True tells the caller that it has to make the directory, and to remove it if the
        // snapshot fails.
        return !exists;
}

} // namespace kor
