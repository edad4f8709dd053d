// The agent's guards for working on other people's disks as root: the test
// that an output is not the origin, the exclusive lock on an image, the
// creation of backing files that no planted file or link can divert, and the
// list of the processes that keep a host mount busy.
//
// Host calls only; every function may run in any thread. Failures throw
// kor::agent_error with the path and the reason.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kor
{

// The directory part of `path` ("." for a bare name, "/" at the root) and
// its last component.
std::string dir_of(const std::string &path);
std::string base_of(const std::string &path);

// True when `a` and `b` name the same file by device and inode (links
// followed: a symlink or a hard link to a file is that file). False when
// either does not exist. Never sleeps.
bool same_file(const std::string &a, const std::string &b);
// Throws when `path`, given as option `what` ("--out"), is the file `origin`
// (same_file). Call before anything is opened for writing.
void refuse_origin(const char *what, const std::string &path, const std::string &origin);

// Who holds a lock on `path`, from /proc/locks: "pid 1234 (kor-agent serve
// disk.img ...)", "" when nobody does.
std::string lock_holder(const std::string &path);

// An exclusive lock (flock) on an image for the life of the object: the
// kernel drops it when the process ends, however it ends, so a crashed
// holder leaves nothing behind. A second holder is refused with its pid and
// command line.
class image_lock
{
      public:
        // Takes the lock without waiting; throws when `image` cannot be opened
        // or is locked already.
        explicit image_lock(const std::string &image);
        ~image_lock();
        image_lock(const image_lock &) = delete;
        image_lock &operator=(const image_lock &) = delete;

      private:
        int fd_ = -1;
};

// 16 hex digits from the kernel's random source, for names nobody can
// predict. Never sleeps.
std::string random_tag();

// Throws unless `dir` is a directory owned by root or the running user that
// nobody else may write (no group or other write bit); `what` names it in the
// message ("--cow-dir"). Never sleeps.
void check_private_dir(const std::string &dir, const char *what);
// True when check_private_dir would accept `dir`.
bool is_private_dir(const std::string &dir);
// Creates the new file `path` (mode 0600) for reading and writing: its
// directory is checked with check_private_dir and opened once, and the file
// is made with O_CREAT|O_EXCL|O_NOFOLLOW in it, so an existing file or link
// of that name is never followed, truncated or reused. Returns the host
// descriptor (the caller owns it); throws on failure.
int create_private_file(const std::string &path);

// Throws unless `dir` (absolute) may take a snapshot's mount: an empty
// directory (not a link to one), or a new name in an existing directory,
// outside /proc, /sys and /dev (by path and by filesystem type) and off each
// directory of `served` (the served mount, the export: by path once links
// are resolved, and by device). Returns true when `dir` does not exist yet
// (the caller makes it, and removes it when the snapshot fails). Never
// sleeps on the mounts it checks beyond stat.
bool check_mount_dir(const std::string &dir, const std::vector<std::string> &served);

// A process that keeps a host mount busy.
struct mount_holder {
        pid_t pid;
        std::string comm; // its command name
        std::string what; // "cwd", "root", or the open file's path
};
// The processes with their working or root directory, or an open file,
// under `dir` (its mount), from /proc/*/cwd, root and fd. Never blocks on
// the mount itself.
std::vector<mount_holder> mount_holders(const std::string &dir);
// "pid 12 (bash, cwd /mnt/snap), pid 40 (less, /mnt/snap/f)".
std::string describe_holders(const std::vector<mount_holder> &holders);

} // namespace kor
