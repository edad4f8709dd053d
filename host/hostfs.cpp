// Host-backed super blocks and the volume sequence (loop, host mount,
// registration).
#include "host/hostfs.h"

#include "host/blkfuse.h"
#include "host/hostmount.h"

#include "kernel/devnode.h"
#include "kernel/printk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>

// Ties a filesystem mounted by the host kernel to a super block of the layer, and runs the whole
// life of such a mount for one device. hostfs_mount hands the handle to mount_bdev_fs; the super
// block's operations get it back through s_fs_info and turn sync, freeze and thaw into host calls
// on its descriptor. Once mounted, the handle lives until put_super frees it. A volume stacks loop
// device, host mount and registration, each needing the one before, and closes them in reverse.
struct hostfs {
        struct super_block *sb = nullptr; // set once mounted; immutable after
        int dirfd = -1;                   // the host mount point; owned
        std::string mountpoint;
        std::atomic<long> freezes{0}, thaws{0}, syncs{0}, failed{0};
};

static struct hostfs *HOSTFS(struct super_block *sb)
{
        return (struct hostfs *)sb->s_fs_info;
}

// syncfs of the host filesystem. The host's sync always waits, so the
// non-waiting pass that precedes a waiting one does nothing. May sleep.
static int hostfs_sync_fs(struct super_block *sb, int wait)
{
        struct hostfs *fs = HOSTFS(sb);
        if (!wait)
                return 0;
        // Counted before the call, so a failed sync raises both syncs and failed, while freezes
        // and thaws count successes only.
        fs->syncs++;
        int err = zel::host::host_syncfs(fs->dirfd);
        if (err) {
                fs->failed++;
                printk(KERN_ERR "hostfs: syncfs of %s failed: %d\n", fs->mountpoint.c_str(), err);
        }
        return err;
}

// FIFREEZE: the host writes everything out and makes its journal clean. May
// sleep for as long as the host's writeback takes.
static int hostfs_freeze_fs(struct super_block *sb)
{
        struct hostfs *fs = HOSTFS(sb);
        int err = zel::host::host_freeze(fs->dirfd);
        if (err) {
                fs->failed++;
                printk(KERN_ERR "hostfs: freeze of %s failed: %d\n", fs->mountpoint.c_str(), err);
                return err;
        }
        fs->freezes++;
        return 0;
}

// FITHAW. A host filesystem that is not frozen (someone thawed it behind our
// back) counts as thawed, so the layer's state follows the host's.
static int hostfs_unfreeze_fs(struct super_block *sb)
{
        struct hostfs *fs = HOSTFS(sb);
        int err = zel::host::host_thaw(fs->dirfd);
        if (err == -EINVAL) {
                printk(KERN_WARNING "hostfs: %s was not frozen on the host\n",
                       fs->mountpoint.c_str());
                // Falls through to the success path: the call returns 0 and counts as a thaw, not
                // as a failure.
                err = 0;
        }
        if (err) {
                fs->failed++;
                printk(KERN_ERR "hostfs: thaw of %s failed: %d\n", fs->mountpoint.c_str(), err);
                return err;
        }
        fs->thaws++;
        return 0;
}

static void hostfs_put_super(struct super_block *sb)
{
        struct hostfs *fs = HOSTFS(sb);
        if (fs->dirfd >= 0)
                close(fs->dirfd);
        delete fs;
}

static const struct super_operations hostfs_ops = {
    .sync_fs = hostfs_sync_fs,
    .freeze_fs = hostfs_freeze_fs,
    .unfreeze_fs = hostfs_unfreeze_fs,
    .put_super = hostfs_put_super,
    .freeze_super = NULL,
    .thaw_super = NULL,
};

int hostfs_mount(dev_t dev, const char *mountpoint, unsigned long flags, struct hostfs **out)
{
        if (!mountpoint || !out)
                return -EINVAL;
        struct hostfs *fs = new (std::nothrow) hostfs();
        if (!fs)
                return -ENOMEM;
        fs->mountpoint = mountpoint;
        fs->dirfd = zel::host::host_open_mount(mountpoint);
        if (fs->dirfd < 0) {
                // The descriptor field holds the negative errno here; save it before the handle
                // goes.
                int err = fs->dirfd;
                delete fs;
                return err;
        }
        struct super_block *sb = mount_bdev_fs(dev, &hostfs_ops, fs, flags);
        if (IS_ERR(sb)) {
                close(fs->dirfd);
                delete fs;
                return (int)PTR_ERR(sb);
        }
        // Set only after mount_bdev_fs returns, so the operations must work from their sb argument
        // and not from this field.
        fs->sb = sb;
        *out = fs;
        return 0;
}

int hostfs_umount(struct hostfs *fs)
{
        if (!fs)
                return 0;
        // put_super frees fs.
        return umount_bdev_fs(fs->sb);
}

struct super_block *hostfs_super(struct hostfs *fs)
{
        return fs ? fs->sb : NULL;
}

void hostfs_get_stats(struct hostfs *fs, struct hostfs_stats *st)
{
        // Four separate atomic loads: each value is whole, but together they are no snapshot while
        // calls are running.
        st->freezes = fs->freezes;
        st->thaws = fs->thaws;
        st->syncs = fs->syncs;
        st->failed = fs->failed;
}

// ---------------------------------------------------------------------------
// Volumes.

namespace zel::host
{

// The result of close is lost here; call close first to learn of an error.
volume::~volume()
{
        close();
}

int volume::open(struct blkfuse *bf, const std::string &name, const std::string &dir,
                 const volume_options &opt)
{
        umode_t mode = 0;
        dev_t dev = 0;
        int err;

        if (is_open())
                return -EBUSY;
        // The name becomes one path component under both /dev and the export's mount point, hence
        // no slash.
        if (!bf || name.empty() || name.find('/') != std::string::npos || dir.empty())
                return -EINVAL;
        std::string node = "/dev/" + name;
        if (device_node_lookup(node.c_str(), &mode, &dev, NULL, NULL) || !S_ISBLK(mode))
                return -ENOENT;
        dev_ = dev;
        // From here is_open() is true, which close() needs in order to undo a partial open instead
        // of returning early.
        dir_ = dir;
        file_ = std::string(blkfuse_mountpoint(bf)) + "/" + name;
        err = loop_attach(file_, opt.read_only, &loop_);
        if (err)
                goto out_close;
        err = host_mount(loop_, dir, opt.fstype, opt.read_only, opt.mount_options);
        if (err)
                goto out_close;
        // Set only after success, so a failed open never unmounts something else that sits at dir.
        mounted_ = true;
        if (opt.register_hostfs) {
                err = hostfs_mount(dev, dir.c_str(), opt.read_only ? MS_RDONLY : 0, &fs_);
                if (err)
                        goto out_close;
        }
        return 0;

out_close:
        // Its result is dropped so that the caller gets the error that stopped the open.
        close();
        return err;
}

int volume::close()
{
        int err = 0, ret;

        if (!is_open())
                return 0;
        // Goes before the host unmount because put_super closes the descriptor that would keep the
        // mount busy. If the super block stays, so does that descriptor, and host_umount turns to
        // a lazy unmount after 20 tries 50 ms apart, about a second.
        if (fs_) {
                ret = hostfs_umount(fs_);
                if (ret == -EBUSY) {
                        // Frozen and never thawed: thaw the host side so its
                        // unmount cannot wait forever; the super block stays.
                        int fd = host_open_mount(dir_);
                        // A fresh descriptor, as the handle's own is private to hostfs. The global
                        // close is named in full because the member close hides it.
                        if (fd >= 0) {
                                host_thaw(fd);
                                ::close(fd);
                        }
                        printk(KERN_ERR "hostfs: %s unmounted while frozen\n", dir_.c_str());
                }
                err = ret;
                fs_ = nullptr;
        }
        if (mounted_) {
                ret = host_umount(dir_);
                // Keeps the first error and carries on: -EBUSY from above survives a clean unmount
                // and detach.
                err = err ? err : ret;
                mounted_ = false;
        }
        if (!loop_.empty()) {
                ret = loop_detach(loop_);
                err = err ? err : ret;
                loop_.clear();
        }
        // An empty dir_ marks the volume closed, even after errors, so a second close returns 0
        // and open may be called again.
        dir_.clear();
        file_.clear();
        dev_ = 0;
        return err;
}

} // namespace zel::host
