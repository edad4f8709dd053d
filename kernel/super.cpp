// Super blocks: mount and unmount on block devices, lookup, sync, freeze and
// thaw; and the simulated filesystem used by tests.
#include "kernel/super.h"

#include "kernel/blk_internal.h"
#include "kernel/debug.h"
#include "kernel/init.h"
#include "kernel/printk.h"
#include "kernel/sched.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace
{

// Mounted super blocks. A leaf lock: no filesystem operation runs under it.
std::mutex sb_lock;
// Exists from super_boot to super_shutdown, which sets it back to NULL. Mounting and looking up
// need the list to exist; blk_sync_disk_supers alone tests for NULL.
std::vector<struct super_block *> *super_blocks; // guarded by sb_lock

} // namespace

// The super block of bdev with a reference, or NULL. sb_lock not held.
static struct super_block *grab_super_of(struct block_device *bdev)
{
        std::lock_guard<std::mutex> g(sb_lock);
        for (struct super_block *sb : *super_blocks) {
                if (sb->s_bdev == bdev) {
                        // Counted while sb_lock still protects the entry, so an unmount cannot
                        // free the super block between finding it and using it.
                        sb->s_count++;
                        return sb;
                }
        }
        return NULL;
}

// Drops a reference; the last frees an unlisted super block.
static void put_super(struct super_block *sb)
{
        bool last;
        {
                std::lock_guard<std::mutex> g(sb_lock);
                // The outcome is fixed under the lock, so just one caller sees the count reach
                // zero. A count of 2 on an unlisted super block goes to 1 with the first put and
                // is deleted by the second.
                last = --sb->s_count == 0 && !sb->s_listed;
        }
        if (last)
                delete sb;
}

// On success the caller holds both a reference and s_umount for reading, which keeps an unmount
// out until drop_super gives back both.
struct super_block *get_super(struct block_device *bdev)
{
        might_sleep();
        if (!bdev)
                return NULL;
        struct super_block *sb = grab_super_of(bdev);
        if (!sb)
                return NULL;
        down_read(&sb->s_umount);
        // An unmount may have finished while this thread waited for s_umount. It clears s_root
        // under the write lock, so the test is reliable only now; a dead super block counts as
        // none.
        if (sb->s_root)
                return sb;
        up_read(&sb->s_umount);
        put_super(sb);
        return NULL;
}

void drop_super(struct super_block *sb)
{
        if (!sb)
                return;
        // The lock is part of the super block, so it is released before the reference whose drop
        // may delete it.
        up_read(&sb->s_umount);
        put_super(sb);
}

// Calls sync_fs twice, first with wait 0 to start the work and then with wait 1, and syncs the
// block device after that. The caller must keep the super block from being unmounted meanwhile.
int sync_filesystem(struct super_block *sb)
{
        might_sleep();
        if (sb->s_flags & MS_RDONLY)
                return 0;
        int ret = 0;
        if (sb->s_op->sync_fs)
                ret = sb->s_op->sync_fs(sb, 0);
        if (!ret && sb->s_op->sync_fs)
                ret = sb->s_op->sync_fs(sb, 1);
        // The device is synced even if the filesystem failed, but the filesystem's error wins:
        // -EIO from sync_fs and 0 from here returns -EIO.
        int err = sync_blockdev(sb->s_bdev);
        return ret ? ret : err;
}

// With a filesystem mounted its dirty data goes out first; without one, only the device's own
// cache is synced.
int fsync_bdev(struct block_device *bdev)
{
        might_sleep();
        struct super_block *sb = get_super(bdev);
        if (sb) {
                int res = sync_filesystem(sb);
                drop_super(sb);
                return res;
        }
        return sync_blockdev(bdev);
}

void blk_sync_disk_supers(struct gendisk *disk)
{
        std::vector<struct super_block *> found;

        might_sleep();
        {
                // A mounted device stays open, so its bd_disk is stable here.
                // Disks removed at machine shutdown may outlive the list.
                std::lock_guard<std::mutex> g(sb_lock);
                if (!super_blocks)
                        return;
                for (struct super_block *sb : *super_blocks) {
                        if (sb->s_bdev->bd_disk == disk) {
                                // The references keep the entries valid after sb_lock is dropped,
                                // which has to happen before sync_fs may run. Partitions of one
                                // disk can add several entries.
                                sb->s_count++;
                                found.push_back(sb);
                        }
                }
        }
        for (struct super_block *sb : found) {
                down_read(&sb->s_umount);
                // Checked under s_umount, since the filesystem may have been unmounted after it
                // was collected. Failures are not reported, and one filesystem's failure does not
                // stop the others.
                if (sb->s_root && !(sb->s_flags & MS_RDONLY) && sb->s_op->sync_fs &&
                    !sb->s_op->sync_fs(sb, 0))
                        sb->s_op->sync_fs(sb, 1);
                up_read(&sb->s_umount);
                put_super(sb);
        }
}

// ---------------------------------------------------------------------------
// Writers and freezing.

// The writer count and the freeze level are sequentially consistent atomics:
// a writer that raised the count before a freezer raised the level is seen
// by the freezer, and a writer that came later sees the level.
void sb_start_write(struct super_block *sb)
{
        might_sleep();
        for (;;) {
                // Raised before the level is read. In the opposite order a freezer could see zero
                // writers just before this one went in.
                atomic_inc(&sb->s_writers);
                if (atomic_read(&sb->s_frozen) == SB_UNFROZEN)
                        return;
                // A freeze is on: step back out so it can drain, then wait.
                atomic_dec(&sb->s_writers);
                wake_up_all(&sb->s_writers_wait);
                wait_event(sb->s_writers_wait, atomic_read(&sb->s_frozen) == SB_UNFROZEN);
        }
}

void sb_end_write(struct super_block *sb)
{
        // The count drops before the level is read, so a freezer waiting for zero writers is woken
        // by the last one. With no freeze on, the wakeup is skipped.
        atomic_dec(&sb->s_writers);
        if (atomic_read(&sb->s_frozen) != SB_UNFROZEN)
                wake_up_all(&sb->s_writers_wait);
}

// Moves the level from SB_UNFROZEN through WRITE and FS to COMPLETE, with s_umount held for
// writing throughout. Returns -EBUSY if a freeze is already in place or the filesystem is
// unmounted, so nesting has to be counted by the caller, as freeze_bdev does.
int freeze_super(struct super_block *sb)
{
        might_sleep();
        down_write(&sb->s_umount);
        if (atomic_read(&sb->s_frozen) != SB_UNFROZEN || !sb->s_root) {
                up_write(&sb->s_umount);
                return -EBUSY;
        }
        // Nothing can be dirty on a read-only mount, so neither draining nor the hook is needed;
        // thaw_super skips unfreeze_fs to match.
        if (sb->s_flags & MS_RDONLY) {
                atomic_set(&sb->s_frozen, SB_FREEZE_COMPLETE);
                up_write(&sb->s_umount);
                return 0;
        }
        // The level rises before the wait, so new writers are turned away and the count can reach
        // zero. A thread between sb_start_write and sb_end_write must not take s_umount, which is
        // held here, or both would wait forever.
        atomic_set(&sb->s_frozen, SB_FREEZE_WRITE);
        wait_event(sb->s_writers_wait, atomic_read(&sb->s_writers) == 0);
        // Runs once the writers are gone, so data they left is flushed before the hook. sync_fs
        // must not call sb_start_write: the level is already raised and it would block for good.
        sync_filesystem(sb);
        atomic_set(&sb->s_frozen, SB_FREEZE_FS);
        if (sb->s_op->freeze_fs) {
                int ret = sb->s_op->freeze_fs(sb);
                if (ret) {
                        printk(KERN_ERR "VFS:Filesystem freeze failed\n");
                        // A refused freeze is undone completely: the level goes back and the
                        // writers that were waiting are let in.
                        atomic_set(&sb->s_frozen, SB_UNFROZEN);
                        wake_up_all(&sb->s_writers_wait);
                        up_write(&sb->s_umount);
                        return ret;
                }
        }
        atomic_set(&sb->s_frozen, SB_FREEZE_COMPLETE);
        up_write(&sb->s_umount);
        return 0;
}

// Returns -EINVAL if nothing is frozen. If unfreeze_fs fails, the level is left as it was, so
// writers stay blocked and the thaw can be tried again.
int thaw_super(struct super_block *sb)
{
        might_sleep();
        down_write(&sb->s_umount);
        if (atomic_read(&sb->s_frozen) == SB_UNFROZEN) {
                up_write(&sb->s_umount);
                return -EINVAL;
        }
        if (!(sb->s_flags & MS_RDONLY) && sb->s_op->unfreeze_fs) {
                int err = sb->s_op->unfreeze_fs(sb);
                if (err) {
                        printk(KERN_ERR "VFS:Filesystem thaw failed\n");
                        up_write(&sb->s_umount);
                        return err;
                }
        }
        // The level changes before the wakeup, since woken writers test it again and would
        // otherwise go back to sleep.
        atomic_set(&sb->s_frozen, SB_UNFROZEN);
        wake_up_all(&sb->s_writers_wait);
        up_write(&sb->s_umount);
        return 0;
}

// Nested freezes are counted per device and only the first does the work. Returns the frozen super
// block, NULL if nothing is mounted, or an ERR_PTR. The pointer carries no reference; after the
// default freeze_super it stays mounted because umount_bdev_fs refuses a frozen filesystem.
struct super_block *freeze_bdev(struct block_device *bdev)
{
        struct super_block *sb;
        int error = 0;

        might_sleep();
        mutex_lock(&bdev->bd_fsfreeze_mutex);
        if (++bdev->bd_fsfreeze_count > 1) {
                // Frozen already: only count, and say what is frozen.
                sb = get_super(bdev);
                drop_super(sb);
                mutex_unlock(&bdev->bd_fsfreeze_mutex);
                return sb;
        }
        // Only a reference is taken, not s_umount as get_super would: freeze_super takes that lock
        // for writing and would deadlock against a read lock held by this thread.
        sb = grab_super_of(bdev);
        if (!sb)
                goto out;
        if (sb->s_op->freeze_super)
                error = sb->s_op->freeze_super(sb);
        else
                error = freeze_super(sb);
        put_super(sb);
        if (error) {
                // Takes the count back, so a failed freeze needs no matching thaw_bdev.
                bdev->bd_fsfreeze_count--;
                mutex_unlock(&bdev->bd_fsfreeze_mutex);
                return (struct super_block *)ERR_PTR(error);
        }
out:
        // Reached after a successful freeze and also with no filesystem, where flushing the
        // device's cache is the only work and the count stays raised.
        sync_blockdev(bdev);
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return sb;
}

// Undoes one freeze_bdev; sb is what that call returned. Without a matching freeze the result is
// -EINVAL.
int thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
        int error = -EINVAL;

        might_sleep();
        mutex_lock(&bdev->bd_fsfreeze_mutex);
        if (!bdev->bd_fsfreeze_count)
                goto out;
        error = 0;
        // After two freezes the first thaw takes the count from 2 to 1 and returns 0 with the
        // filesystem still frozen; the second reaches 0 and thaws it.
        if (--bdev->bd_fsfreeze_count > 0)
                goto out;
        if (!sb)
                goto out;
        if (sb->s_op->thaw_super)
                error = sb->s_op->thaw_super(sb);
        else
                error = thaw_super(sb);
        // The filesystem is still frozen, so the count is restored and a later thaw_bdev can try
        // again.
        if (error)
                bdev->bd_fsfreeze_count++;
out:
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return error;
}

// ---------------------------------------------------------------------------
// Mount and unmount.

struct super_block *mount_bdev_fs(dev_t dev, const struct super_operations *ops, void *fs_info,
                                  unsigned long flags)
{
        char b[BDEVNAME_SIZE];

        might_sleep();
        struct super_block *sb = new (std::nothrow) super_block();
        if (!sb)
                return (struct super_block *)ERR_PTR(-ENOMEM);
        fmode_t mode = FMODE_READ | FMODE_EXCL | ((flags & MS_RDONLY) ? 0 : FMODE_WRITE);
        // The super block is the holder of the exclusive open, which is why it is allocated before
        // the device is opened.
        struct block_device *bdev = blkdev_get_by_dev(dev, mode, sb);
        if (IS_ERR(bdev)) {
                delete sb;
                return (struct super_block *)bdev;
        }
        sb->s_dev = dev;
        sb->s_bdev = bdev;
        sb->s_op = ops;
        sb->s_fs_info = fs_info;
        sb->s_flags = flags;
        snprintf(sb->s_id, sizeof(sb->s_id), "%s", bdevname(bdev, b));
        init_rwsem(&sb->s_umount);
        init_waitqueue_head(&sb->s_writers_wait);
        atomic_set(&sb->s_frozen, SB_UNFROZEN);
        atomic_set(&sb->s_writers, 0);
        sb->s_root = true;
        // The mount's own reference, given up at the end of umount_bdev_fs.
        sb->s_count = 1;

        std::unique_lock<std::mutex> g(sb_lock);
        for (struct super_block *other : *super_blocks) {
                if (other->s_bdev == bdev) {
                        // Unlocked by hand before the cleanup, because closing a device does not
                        // belong under a leaf lock. The error paths do not call the filesystem's
                        // put_super, so fs_info still belongs to the caller when mounting fails.
                        g.unlock();
                        blkdev_put(bdev, mode);
                        delete sb;
                        return (struct super_block *)ERR_PTR(-EBUSY);
                }
        }
        sb->s_listed = true;
        // Every field was filled in before this point, so a lookup that finds the entry can use it
        // at once.
        super_blocks->push_back(sb);
        bdev->bd_super = sb;
        return sb;
}

// Returns -EBUSY with nothing changed if the filesystem is frozen. On success the mount reference
// is gone and the caller must not use sb again.
int umount_bdev_fs(struct super_block *sb)
{
        might_sleep();
        down_write(&sb->s_umount);
        if (atomic_read(&sb->s_frozen) != SB_UNFROZEN) {
                up_write(&sb->s_umount);
                return -EBUSY;
        }
        sync_filesystem(sb);
        // Cleared while s_umount is held for writing: a get_super waiting for the lock then sees
        // the filesystem is dead and backs off, though the entry is still listed for a moment.
        sb->s_root = false;
        if (sb->s_op->put_super)
                sb->s_op->put_super(sb);
        sb->s_fs_info = NULL;
        up_write(&sb->s_umount);

        struct block_device *bdev = sb->s_bdev;
        // Must equal the mode used at mount, as the device is closed with it; MS_RDONLY therefore
        // has to stay the same while mounted.
        fmode_t mode = FMODE_READ | FMODE_EXCL | ((sb->s_flags & MS_RDONLY) ? 0 : FMODE_WRITE);
        {
                std::lock_guard<std::mutex> g(sb_lock);
                auto it = std::find(super_blocks->begin(), super_blocks->end(), sb);
                if (it != super_blocks->end())
                        super_blocks->erase(it);
                sb->s_listed = false;
                // Cleared before the close, while this mount still holds the device open.
                bdev->bd_super = NULL;
        }
        blkdev_put(bdev, mode);
        // Drops the mount's reference. If a lookup still holds one, the super block lives until
        // that is dropped too.
        put_super(sb);
        return 0;
}

// ---------------------------------------------------------------------------
// The simulated filesystem.

struct simfs {
        struct super_block *sb;
        struct mutex sync_mutex; // one sync at a time
        std::mutex lock;         // guards dirty and the failure plan
        // Blocks written but not yet on the device, keyed by sector, one 512-byte block each.
        // Reads lay them over the device's data.
        std::map<sector_t, std::array<unsigned char, 512>> dirty;
        int fail_count;
        int fail_error;
        std::atomic<long> freezes, thaws, syncs, failed_freezes, writes_waited;
};

static struct simfs *SIMFS(struct super_block *sb)
{
        return (struct simfs *)sb->s_fs_info;
}

// Writes the dirty blocks through bios; blocks rewritten meanwhile stay
// dirty. May sleep.
static int simfs_sync_fs(struct super_block *sb, int wait)
{
        struct simfs *fs = SIMFS(sb);
        std::vector<std::pair<sector_t, std::array<unsigned char, 512>>> batch;
        int err = 0;

        (void)wait;
        fs->syncs++;
        // Two syncs at once could each hold a different copy of a block, and the older copy might
        // reach the device last.
        mutex_lock(&fs->sync_mutex);
        {
                std::lock_guard<std::mutex> g(fs->lock);
                // Copies the blocks so that fs->lock is not held during I/O. simfs_writev stores
                // all its pieces under one hold of the lock, so the batch has either all of them
                // or none.
                batch.assign(fs->dirty.begin(), fs->dirty.end());
        }
        for (auto &b : batch) {
                err = blk_rw_kernel(sb->s_bdev, WRITE, b.first, b.second.data(), 512);
                // The failed block and those after it stay in dirty, so a later sync tries them
                // again.
                if (err)
                        break;
                std::lock_guard<std::mutex> g(fs->lock);
                auto it = fs->dirty.find(b.first);
                // Erased only if the contents still match what was written. A block changed during
                // the I/O differs, stays dirty and goes out with the next sync.
                if (it != fs->dirty.end() && it->second == b.second)
                        fs->dirty.erase(it);
        }
        mutex_unlock(&fs->sync_mutex);
        return err;
}

static int simfs_freeze_fs(struct super_block *sb)
{
        struct simfs *fs = SIMFS(sb);
        std::lock_guard<std::mutex> g(fs->lock);
        // Each planned failure is used up by one attempt: with fail_count 2, two freezes return
        // fail_error and the third succeeds.
        if (fs->fail_count > 0) {
                fs->fail_count--;
                fs->failed_freezes++;
                return fs->fail_error;
        }
        fs->freezes++;
        return 0;
}

static int simfs_unfreeze_fs(struct super_block *sb)
{
        SIMFS(sb)->thaws++;
        return 0;
}

static void simfs_put_super(struct super_block *sb)
{
        // Frees the simfs during unmount, so the pointer given out by simfs_mount is dead once
        // simfs_umount returns 0. After -EBUSY it is still valid.
        delete SIMFS(sb);
}

static const struct super_operations simfs_ops = {
    .sync_fs = simfs_sync_fs,
    .freeze_fs = simfs_freeze_fs,
    .unfreeze_fs = simfs_unfreeze_fs,
    .put_super = simfs_put_super,
    .freeze_super = NULL,
    .thaw_super = NULL,
};

int simfs_mount(dev_t dev, struct simfs **out)
{
        struct simfs *fs = new (std::nothrow) simfs();
        if (!fs)
                return -ENOMEM;
        mutex_init(&fs->sync_mutex);
        struct super_block *sb = mount_bdev_fs(dev, &simfs_ops, fs, 0);
        if (IS_ERR(sb)) {
                // A failed mount does not call simfs_put_super, so the simfs is still owned here.
                delete fs;
                return (int)PTR_ERR(sb);
        }
        fs->sb = sb;
        *out = fs;
        return 0;
}

int simfs_umount(struct simfs *fs)
{
        return fs ? umount_bdev_fs(fs->sb) : -EINVAL;
}

struct super_block *simfs_super(struct simfs *fs)
{
        return fs->sb;
}

// True when `len` bytes at `sector` lie within the device.
static bool simfs_in_range(struct simfs *fs, sector_t sector, size_t len)
{
        sector_t cap = bdev_nr_sectors(fs->sb->s_bdev);
        sector_t n = len >> 9;
        // n <= cap is tested first so that cap - n cannot wrap, and the subtraction avoids an
        // overflow in sector + n. On a device of 100 sectors, 4096 bytes give n = 8, so sector 92
        // is the last that fits.
        return !(len & 511) && n <= cap && sector <= cap - n;
}

int simfs_write(struct simfs *fs, sector_t sector, const void *buf, size_t len)
{
        struct simfs_piece piece = {sector, buf, len};

        return simfs_writev(fs, &piece, 1);
}

int simfs_writev(struct simfs *fs, const struct simfs_piece *pieces, size_t n)
{
        // Every piece is checked before any is stored, so a bad one leaves the filesystem
        // untouched.
        for (size_t k = 0; k < n; k++)
                if (!simfs_in_range(fs, pieces[k].sector, pieces[k].len))
                        return -EINVAL;
        // Only a statistic, read before sb_start_write does the real check; a freeze may begin or
        // end in between.
        if (atomic_read(&fs->sb->s_frozen) != SB_UNFROZEN)
                fs->writes_waited++;
        sb_start_write(fs->sb);
        {
                std::lock_guard<std::mutex> g(fs->lock);
                // Writes go to memory only and reach the device with the next sync. Where pieces
                // overlap, the later one wins.
                for (size_t k = 0; k < n; k++) {
                        const unsigned char *p = (const unsigned char *)pieces[k].buf;
                        for (size_t i = 0; i < pieces[k].len / 512; i++)
                                memcpy(fs->dirty[pieces[k].sector + i].data(), p + i * 512, 512);
                }
        }
        sb_end_write(fs->sb);
        return 0;
}

int simfs_read(struct simfs *fs, sector_t sector, void *buf, size_t len)
{
        if (!simfs_in_range(fs, sector, len))
                return -EINVAL;
        int err = blk_rw_kernel(fs->sb->s_bdev, READ, sector, buf, len);
        if (err)
                return err;
        std::lock_guard<std::mutex> g(fs->lock);
        unsigned char *p = (unsigned char *)buf;
        // Dirty blocks replace what came from the device. For 1024 bytes at sector 10 with only
        // sector 11 dirty, bytes 512 to 1023 are overwritten.
        for (size_t i = 0; i < len / 512; i++) {
                auto it = fs->dirty.find(sector + i);
                if (it != fs->dirty.end())
                        memcpy(p + i * 512, it->second.data(), 512);
        }
        return 0;
}

long simfs_dirty(struct simfs *fs)
{
        std::lock_guard<std::mutex> g(fs->lock);
        return (long)fs->dirty.size();
}

void simfs_fail_freeze(struct simfs *fs, int count, int error)
{
        std::lock_guard<std::mutex> g(fs->lock);
        fs->fail_count = count;
        fs->fail_error = error;
}

void simfs_get_stats(struct simfs *fs, struct simfs_stats *st)
{
        // Each counter is loaded on its own, so the values need not belong to one moment if the
        // filesystem is in use.
        st->freezes = fs->freezes;
        st->thaws = fs->thaws;
        st->syncs = fs->syncs;
        st->failed_freezes = fs->failed_freezes;
        st->writes_waited = fs->writes_waited;
}

// ---------------------------------------------------------------------------
// Boot and shutdown: filesystems still mounted are thawed and unmounted
// before the disks go away.

static void super_boot(void)
{
        std::lock_guard<std::mutex> g(sb_lock);
        super_blocks = new std::vector<struct super_block *>();
}

static void super_shutdown(void)
{
        for (;;) {
                struct super_block *sb;
                {
                        std::lock_guard<std::mutex> g(sb_lock);
                        if (super_blocks->empty())
                                break;
                        sb = super_blocks->front();
                        // An extra reference, because umount_bdev_fs drops the mount's own and the
                        // super block is still needed afterwards.
                        sb->s_count++;
                }
                // Unmounting refuses a frozen filesystem, so it is thawed first. A thaw that fails
                // ends the attempts instead of looping forever.
                while (atomic_read(&sb->s_frozen) != SB_UNFROZEN)
                        if (thaw_super(sb))
                                break;
                // thaw_super does not touch the device's freeze count, so freezes left by
                // freeze_bdev are cleared by hand.
                sb->s_bdev->bd_fsfreeze_count = 0;
                if (umount_bdev_fs(sb)) {
                        // The unmount was refused, so the entry is taken off the list here.
                        // Otherwise the loop would find the same one at the front again and never
                        // end.
                        std::lock_guard<std::mutex> g(sb_lock);
                        auto it = std::find(super_blocks->begin(), super_blocks->end(), sb);
                        if (it != super_blocks->end())
                                super_blocks->erase(it);
                        sb->s_listed = false;
                }
                put_super(sb);
        }
        std::lock_guard<std::mutex> g(sb_lock);
        delete super_blocks;
        // Lets a late blk_sync_disk_supers see that the list is gone and return.
        super_blocks = NULL;
}

ZEL_SUBSYS(super, SUBSYS_ORDER_DRIVERS + 5, super_boot, super_shutdown);
