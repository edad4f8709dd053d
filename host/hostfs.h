// Host-backed filesystems: a machine's block device that the host kernel has
// mounted (its exported file on a loop device) gets a super_block on the
// layer's side, so the layer's freeze, thaw and sync reach the real mount.
//
// The super block's freeze is FIFREEZE on the host mount point, its thaw
// FITHAW and its sync syncfs(2): freeze_bdev on the device really quiesces
// the host filesystem (what is on the device afterwards is the filesystem as
// the host had it at the freeze), and get_super on the device finds it, so
// the layer sees the device as mounted for as long as the host has it.
//
// The host's writeback during a freeze or sync comes back into this process
// through the export's FUSE workers (host/blkfuse.h). Those must not need a
// lock the freezing task holds; the layer's freeze_bdev holds only the
// device's bd_fsfreeze_mutex and the super block's s_umount, which the I/O
// path never takes.
//
// zel::host::volume does the whole sequence for a program: attach a loop
// device to the exported file, mount it with the host kernel, register the
// host filesystem on the layer's device, and undo all of it in reverse.
#pragma once

#include "kernel/super.h"

#include <string>

struct blkfuse;
struct hostfs;

// Registers the host filesystem mounted at `mountpoint` on the machine's
// device `dev` (flags MS_RDONLY for a read-only mount) and returns its handle
// in *out. The device is then open exclusively until hostfs_umount. 0,
// -EBUSY when the device has a filesystem or is claimed, -ENXIO without such
// a device, the host's error opening the mount point, -ENOMEM. May sleep.
int hostfs_mount(dev_t dev, const char *mountpoint, unsigned long flags, struct hostfs **out);
// Unregisters (after a sync of the host filesystem) and frees the handle.
// -EBUSY while frozen, and the handle stays. NULL is ignored. May sleep.
int hostfs_umount(struct hostfs *fs);
struct super_block *hostfs_super(struct hostfs *fs);

// Calls that reached the host, for tests and status reports.
struct hostfs_stats {
        long freezes, thaws, syncs, failed;
};
void hostfs_get_stats(struct hostfs *fs, struct hostfs_stats *st);

namespace zel::host
{

struct volume_options {
        bool read_only = false;      // loop device, host mount and super block
        std::string fstype;          // "" detects ext4 or xfs
        std::string mount_options;   // -o text for the host mount, may be ""
        bool register_hostfs = true; // attach a super_block on the layer's device
};

// One machine device shown to the host and mounted by it. Not copyable; the
// destructor closes. Call open and close with no layer lock held.
class volume
{
      public:
        volume() = default;
        ~volume();
        volume(const volume &) = delete;
        volume &operator=(const volume &) = delete;

        // Attaches a loop device to the exported file of device `name`
        // ("sda1") of export `bf`, mounts it at `dir` with the host kernel and
        // registers the host filesystem. 0 or -errno (-ENOENT: no such
        // device, -EINVAL: no known filesystem on it, -EBUSY: open already);
        // on failure nothing of it is left. May sleep.
        int open(struct blkfuse *bf, const std::string &name, const std::string &dir,
                 const volume_options &opt = volume_options());
        // Unregisters, unmounts the host filesystem and detaches the loop
        // device. A super block frozen by the layer is first thawed on the
        // host so the unmount cannot hang; the layer then reports it leaked.
        // 0 or the first error; idempotent. May sleep.
        int close();

        bool is_open() const
        {
                return !dir_.empty();
        }
        dev_t dev() const
        {
                return dev_;
        }
        const std::string &loop_device() const
        {
                return loop_;
        }
        const std::string &dir() const
        {
                return dir_;
        }
        const std::string &file() const
        {
                return file_;
        }
        // The layer's super block, NULL without one.
        struct super_block *super() const
        {
                return fs_ ? hostfs_super(fs_) : NULL;
        }

      private:
        dev_t dev_ = 0;
        std::string file_, loop_, dir_;
        bool mounted_ = false;
        struct hostfs *fs_ = nullptr;
};

} // namespace zel::host
