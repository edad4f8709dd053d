// Filesystems on block devices: super blocks, mount, freeze and thaw.
//
// A mount attaches a super_block to a block device, which it keeps open
// exclusively until the unmount. get_super() finds the filesystem of a device
// (counted, with s_umount held for reading until drop_super). freeze_bdev()
// syncs and freezes it and returns its super block, or NULL when nothing is
// mounted; nested freezes are counted on the device and only the first
// freezes and the last thaw thaws, as in Linux. Writers of a filesystem
// bracket each change with sb_start_write/sb_end_write, which wait while it is
// frozen.
//
// The simulated filesystem (simfs) is a test double: it keeps written blocks
// dirty in memory until a sync writes them through bios, counts its freezes,
// thaws and syncs, and can be told to fail its next freezes.
//
// Locking: the list of super blocks has its own lock, never held while a
// filesystem operation runs. s_umount guards s_root (the mounted state) and
// s_frozen against concurrent freeze, thaw and unmount; s_writers and
// s_frozen are also read atomically by writers.
#pragma once

#include "kernel/block.h"
#include "kernel/sync.h"

struct super_block;

// Freeze levels of s_frozen.
enum {
        SB_UNFROZEN = 0,
        SB_FREEZE_WRITE = 1, // writers wait; those inside drain
        SB_FREEZE_PAGEFAULT = 2,
        SB_FREEZE_FS = 3,
        SB_FREEZE_COMPLETE = 4, // the filesystem is consistent on disk
};

struct super_operations {
        // Writes out everything dirty; `wait` asks to wait for the I/O. May sleep.
        int (*sync_fs)(struct super_block *sb, int wait);
        // Makes the filesystem consistent on disk and stops it. May sleep.
        int (*freeze_fs)(struct super_block *sb);
        // Undoes freeze_fs. May sleep.
        int (*unfreeze_fs)(struct super_block *sb);
        // Releases the filesystem's own state at unmount. May sleep.
        void (*put_super)(struct super_block *sb);
        // Replace the generic freeze_super/thaw_super when set.
        int (*freeze_super)(struct super_block *sb);
        int (*thaw_super)(struct super_block *sb);
};

#define MS_RDONLY 1

struct super_block {
        dev_t s_dev;                         // immutable
        struct block_device *s_bdev;         // open exclusively while mounted
        const struct super_operations *s_op; // immutable
        void *s_fs_info;                     // the filesystem's own
        unsigned long s_flags;               // MS_RDONLY
        char s_id[32];                       // device name, for messages
        struct rw_semaphore s_umount;
        bool s_root;                      // mounted; guarded by s_umount
        atomic_t s_frozen;                // SB_*; written under s_umount held for writing
        atomic_t s_writers;               // writers between sb_start_write and sb_end_write
        wait_queue_head_t s_writers_wait; // writers waiting for a thaw, freezers for writers
        int s_count;                      // references; guarded by the super block list lock
        bool s_listed;                    // on the list; guarded by the super block list lock
};

// Mounts a filesystem with `ops` and `fs_info` on the block device `dev`,
// which is opened read-write and exclusively. Returns the super block or
// ERR_PTR(-EBUSY) when something is mounted there or the device is claimed,
// -ENXIO when there is no such device, -ENOMEM. May sleep.
struct super_block *mount_bdev_fs(dev_t dev, const struct super_operations *ops, void *fs_info,
                                  unsigned long flags);
// Unmounts: sync, put_super, close the device; waits for get_super users.
// -EBUSY while frozen. May sleep.
int umount_bdev_fs(struct super_block *sb);

// The filesystem mounted on `bdev`, with a reference and s_umount held for
// reading; NULL when none. May sleep.
struct super_block *get_super(struct block_device *bdev);
// Releases what get_super took. NULL is ignored.
void drop_super(struct super_block *sb);

// Freezes the filesystem: blocks new writers, waits for those inside, syncs,
// calls freeze_fs. -EBUSY when already frozen. May sleep.
int freeze_super(struct super_block *sb);
// Thaws: unfreeze_fs, lets writers go. -EINVAL when not frozen. May sleep.
int thaw_super(struct super_block *sb);
// Counted freeze of the filesystem on bdev under bd_fsfreeze_mutex: the first
// call freezes (then syncs the device); later calls only count. Returns the
// super block, NULL when nothing is mounted (the call still counts), or
// ERR_PTR(error) when the freeze failed (then it does not count). May sleep.
struct super_block *freeze_bdev(struct block_device *bdev);
// Undoes one freeze_bdev; the last one thaws `sb`. -EINVAL when the device is
// not frozen. May sleep.
int thaw_bdev(struct block_device *bdev, struct super_block *sb);
// sync_fs(0), device sync, sync_fs(1), device sync. May sleep.
int sync_filesystem(struct super_block *sb);

// Writer bracket: waits while the filesystem is frozen. May sleep.
void sb_start_write(struct super_block *sb);
void sb_end_write(struct super_block *sb);

// ---------------------------------------------------------------------------
// The simulated filesystem.

struct simfs;

// Mounts a simfs on `dev`; *out gets the handle. 0 or a negative errno. May sleep.
int simfs_mount(dev_t dev, struct simfs **out);
// Unmounts (after a sync) and frees the handle. -EBUSY while frozen. May sleep.
int simfs_umount(struct simfs *fs);
struct super_block *simfs_super(struct simfs *fs);
// Writes `len` bytes (a multiple of 512) at `sector` into the filesystem's
// dirty blocks; waits while the filesystem is frozen. 0 or -errno. May sleep.
int simfs_write(struct simfs *fs, sector_t sector, const void *buf, size_t len);
// One piece of a simfs_writev(): `len` bytes (a multiple of 512) at `sector`.
struct simfs_piece {
        sector_t sector;
        const void *buf;
        size_t len;
};
// Writes all `n` pieces inside one writer bracket, so that a freeze sees
// either none of them or all: a file rewritten in several extents is never
// frozen half old, half new. 0 or -errno (nothing written). May sleep.
int simfs_writev(struct simfs *fs, const struct simfs_piece *pieces, size_t n);
// Reads through the dirty blocks and the device. 0 or -errno. May sleep.
int simfs_read(struct simfs *fs, sector_t sector, void *buf, size_t len);
// Number of dirty 512-byte blocks not yet written to the device.
long simfs_dirty(struct simfs *fs);
// Makes the next `count` freezes fail with `error` (negative errno).
void simfs_fail_freeze(struct simfs *fs, int count, int error);

struct simfs_stats {
        long freezes; // successful freeze_fs calls
        long thaws;   // unfreeze_fs calls
        long syncs;   // sync_fs calls
        long failed_freezes;
        long writes_waited; // writers that had to wait for a thaw
};
void simfs_get_stats(struct simfs *fs, struct simfs_stats *st);
