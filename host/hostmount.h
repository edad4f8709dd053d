// Host-side plumbing of the bridge: loop devices, host mounts, freeze and
// thaw of a host mount, and the cleanup of what a crashed bridge left behind.
//
// Everything here calls the host kernel only; no layer header is included, so
// the functions may run in any thread, inside or outside a task. None of them
// may be called with a layer lock held: the host kernel's I/O on a loop device
// backed by an exported file comes back into this process through FUSE.
//
// Results: 0 or a negative errno, as the layer's own calls report them.
#pragma once

#include <string>
#include <vector>

namespace zel::host
{

// ------------------------------------------------------------- loop devices

// Attaches a free loop device to `file` (read-only when asked) and returns its
// path ("/dev/loop3") in *dev. Retries when another program takes the device
// first. May sleep.
int loop_attach(const std::string &file, bool read_only, std::string *dev);
// Detaches the loop device. With a filesystem still mounted on it the kernel
// only marks it for detach at the last close. -ENXIO when nothing is attached.
int loop_detach(const std::string &dev);
// The backing file of loop device `dev` as the host reports it; "" when the
// device has none.
std::string loop_backing_file(const std::string &dev);
// Loop devices ("/dev/loopN") whose backing file lies under directory `dir`.
std::vector<std::string> loops_backed_under(const std::string &dir);

// ---------------------------------------------------------------- mounts

// One line of /proc/self/mountinfo.
struct mount_entry {
        unsigned int major, minor; // st_dev of the mounted filesystem
        std::string target;        // mount point
        std::string fstype;        // "ext4", "fuse.zelblk" ...
        std::string source;        // "/dev/loop3", a FUSE fsname ...
};

// The host mounts seen by this process, in mount order.
std::vector<mount_entry> host_mounts();
// True when `dir` is the mount point of some host mount.
bool is_mount_point(const std::string &dir);
// The filesystem type on a block device or image, from its superblock:
// "ext4" (ext2, ext3 and ext4 all mount as ext4) or "xfs"; "" when neither.
std::string detect_fstype(const std::string &dev);
// Mounts block device `dev` at `dir` with the host kernel: type `fstype`
// ("" detects it), read-only when asked, filesystem `options` as mount(8)
// takes after -o (may be ""). -EINVAL when no known filesystem is found.
int host_mount(const std::string &dev, const std::string &dir, const std::string &fstype,
               bool read_only, const std::string &options);
// Unmounts `dir`: a plain unmount first (retried while busy), then a lazy
// one so that nothing stays attached to the tree. -EINVAL when not mounted.
int host_umount(const std::string &dir);

// ------------------------------------------------- freeze, thaw and sync

// A descriptor of the mount point `dir`, for the calls below. -errno on error.
int host_open_mount(const std::string &dir);
// FIFREEZE / FITHAW on the filesystem of `dirfd`: -EBUSY when it is frozen
// already, -EINVAL (thaw) when it is not frozen. May sleep in the host.
int host_freeze(int dirfd);
int host_thaw(int dirfd);
// syncfs(2) of the filesystem of `dirfd`.
int host_syncfs(int dirfd);

// ------------------------------------------------------- stale cleanup

// The FUSE filesystem name of a bridge's export is this prefix followed by
// the pid of the process that serves it ("zelblk-1234").
#define ZEL_HOST_FSNAME_PREFIX "zelblk-"
#define ZEL_HOST_FUSE_SUBTYPE  "zelblk"

// Finds exports of bridges that are gone (their process ended, or their
// connection was aborted) and clears them: unmounts every host mount of a
// loop device backed by a file under such an export, detaches those loop
// devices and unmounts the export itself, all lazily so that dead
// connections cannot hang the cleanup. Each action is appended to *done (if
// not NULL) as a line of text. Exports of live bridges, this process's
// included, are left alone. Returns the number of exports cleared.
int clear_stale(std::vector<std::string> *done);

} // namespace zel::host
