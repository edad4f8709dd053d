// Filesystems: mount, get_super, fsync_bdev, and freeze/thaw nesting with the
// simulated filesystem, including a failing freeze and blocked writers.
#include "kernel/super.h"

#include "kernel/blk_internal.h"
#include "kernel/blk_test_disk.h"
#include "kernel/drivers/ramdisk.h"
#include "kernel/machine.h"
#include "kernel/sched.h"
#include "kernel/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace
{

// Runs each fixture test against a simfs mounted on the first partition of a small ramdisk. Tests
// write through simfs, freeze, sync or thaw through the block device, then compare three views:
// the dirty count, the bytes raw_byte reads beneath the filesystem, and the counters from stats().
// Every freeze must be undone before teardown, because unmounting a frozen filesystem returns
// -EBUSY; the shutdown test instead clears the pointers and leaves cleanup to the machine. The
// DelGendisk test uses no fixture and builds its own machine and probe disk per case.
class Super : public ::testing::Test
{
      protected:
        zel::machine m;
        struct ramdisk *rd = nullptr;
        // Null tells TearDown that there is no mount left for it to undo.
        struct simfs *fs = nullptr;
        struct block_device *bdev = nullptr; // sda1, by number

        void SetUp() override
        {
                struct disk_config cfg = {};
                cfg.nr_sectors = 8192;
                cfg.nr_parts = 2;
                cfg.parts[0] = {1, 2048, 2048};
                cfg.parts[1] = {2, 4096, 2048};
                rd = ramdisk_create(&cfg);
                ASSERT_FALSE(IS_ERR(rd));
                ASSERT_EQ(simfs_mount(MKDEV(8, 1), &fs), 0);
                bdev = bdget(MKDEV(8, 1));
                ASSERT_NE(bdev, nullptr);
        }
        void TearDown() override
        {
                // This reference can go before the unmount because the mount keeps the device open
                // itself. After the shutdown test both bdev and rd are null here.
                bdput(bdev);
                if (fs) {
                        EXPECT_EQ(simfs_umount(fs), 0);
                }
                // The disk goes last: until the unmount, the filesystem still has a partition of
                // it open.
                ramdisk_destroy(rd);
        }
        struct simfs_stats stats()
        {
                struct simfs_stats st;
                simfs_get_stats(fs, &st);
                return st;
        }
        // Reads sector `s` of sda1 past the filesystem.
        unsigned char raw_byte(sector_t s)
        {
                // One whole sector is read but only its first byte is returned, which is enough
                // because the tests that check it fill a block with a single value.
                unsigned char buf[512];
                EXPECT_EQ(blk_rw_kernel(bdev, READ, s, buf, 512), 0);
                return buf[0];
        }
};

TEST_F(Super, GetSuperFindsTheMountedFilesystemOnly)
{
        struct super_block *sb = get_super(bdev);
        ASSERT_EQ(sb, simfs_super(fs));
        EXPECT_EQ(sb->s_bdev, bdev);
        // get_super left s_umount held for reading, and an unmount waits for such users, so
        // without this the one in TearDown could not finish.
        drop_super(sb);
        struct block_device *other = bdget(MKDEV(8, 2));
        EXPECT_EQ(get_super(other), nullptr);
        bdput(other);
        struct simfs *again;
        // Both mounts fail, so `again` never receives a handle and needs no unmount.
        EXPECT_EQ(simfs_mount(MKDEV(8, 1), &again), -EBUSY);
        EXPECT_EQ(simfs_mount(MKDEV(8, 9), &again), -ENXIO);
}

TEST_F(Super, FsyncBdevWritesDirtyBlocks)
{
        unsigned char block[512];
        memset(block, 0xab, sizeof(block));
        ASSERT_EQ(simfs_write(fs, 10, block, 512), 0);
        EXPECT_EQ(simfs_dirty(fs), 1);
        // The write is still only in the filesystem's memory, so the device shows the old zero.
        EXPECT_EQ(raw_byte(10), 0);
        EXPECT_EQ(fsync_bdev(bdev), 0);
        EXPECT_EQ(simfs_dirty(fs), 0);
        EXPECT_EQ(raw_byte(10), 0xab);
        // The data is at the partition's place on the disk.
        struct block_device *whole = bdget(MKDEV(8, 0));
        // Sector 10 of the partition is sector 2048 + 10 = 2058 of the whole disk.
        EXPECT_EQ(blkdev_get(whole, FMODE_READ, nullptr), 0);
        unsigned char buf[512];
        EXPECT_EQ(blk_rw_kernel(whole, READ, 2048 + 10, buf, 512), 0);
        EXPECT_EQ(buf[0], 0xab);
        blkdev_put(whole, FMODE_READ);
}

TEST_F(Super, FreezeNestsAndOnlyTheLastThawThaws)
{
        unsigned char block[512];
        memset(block, 0x11, sizeof(block));
        ASSERT_EQ(simfs_write(fs, 3, block, 512), 0);

        struct super_block *sb = freeze_bdev(bdev);
        ASSERT_EQ(sb, simfs_super(fs));
        EXPECT_EQ(simfs_dirty(fs), 0) << "freeze syncs first";
        EXPECT_EQ(raw_byte(3), 0x11);
        EXPECT_EQ(atomic_read(&sb->s_frozen), SB_FREEZE_COMPLETE);
        // The device's count goes 1 to 2 here without calling freeze_fs again. The first thaw
        // takes it to 1 and leaves the filesystem frozen; the second reaches 0 and calls
        // unfreeze_fs.
        EXPECT_EQ(freeze_bdev(bdev), sb);
        EXPECT_EQ(bdev->bd_fsfreeze_count, 2);
        EXPECT_EQ(stats().freezes, 1);

        EXPECT_EQ(thaw_bdev(bdev, sb), 0);
        EXPECT_EQ(stats().thaws, 0);
        EXPECT_EQ(atomic_read(&sb->s_frozen), SB_FREEZE_COMPLETE);
        EXPECT_EQ(thaw_bdev(bdev, sb), 0);
        EXPECT_EQ(stats().thaws, 1);
        EXPECT_EQ(atomic_read(&sb->s_frozen), SB_UNFROZEN);
        EXPECT_EQ(thaw_bdev(bdev, sb), -EINVAL) << "not frozen";
}

TEST_F(Super, NoFilesystemMeansNullAndStillCounts)
{
        // Nothing is mounted on this partition, so the test opens the device itself.
        struct block_device *p2 = blkdev_get_by_dev(MKDEV(8, 2), FMODE_READ, nullptr);
        ASSERT_FALSE(IS_ERR(p2));
        // Null is not a failure here: the freeze was counted and still needs its own thaw_bdev,
        // with a null super block.
        EXPECT_EQ(freeze_bdev(p2), nullptr);
        EXPECT_EQ(p2->bd_fsfreeze_count, 1);
        EXPECT_EQ(thaw_bdev(p2, nullptr), 0);
        EXPECT_EQ(p2->bd_fsfreeze_count, 0);
        EXPECT_EQ(thaw_bdev(p2, nullptr), -EINVAL);
        blkdev_put(p2, FMODE_READ);
}

TEST_F(Super, FailedFreezeIsAnErrorAndLeavesNothingFrozen)
{
        // Only one failure is armed, so the second freeze_bdev below succeeds.
        simfs_fail_freeze(fs, 1, -EIO);
        struct super_block *sb = freeze_bdev(bdev);
        ASSERT_TRUE(IS_ERR(sb));
        EXPECT_EQ(PTR_ERR(sb), -EIO);
        // A failed freeze is not counted, so no thaw_bdev may follow it.
        EXPECT_EQ(bdev->bd_fsfreeze_count, 0);
        EXPECT_EQ(atomic_read(&simfs_super(fs)->s_frozen), SB_UNFROZEN);
        EXPECT_TRUE(zel::dmesg_contains("VFS:Filesystem freeze failed"));
        unsigned char block[512] = {1};
        EXPECT_EQ(simfs_write(fs, 0, block, 512), 0) << "writers are not blocked";

        sb = freeze_bdev(bdev);
        ASSERT_FALSE(IS_ERR_OR_NULL(sb));
        EXPECT_EQ(stats().failed_freezes, 1);
        EXPECT_EQ(stats().freezes, 1);
        EXPECT_EQ(thaw_bdev(bdev, sb), 0);
}

TEST_F(Super, WritersWaitWhileFrozen)
{
        m.set_time_scale(1000);
        struct super_block *sb = freeze_bdev(bdev);
        ASSERT_FALSE(IS_ERR_OR_NULL(sb));
        // Atomic because the writer task sets it while the test's own thread reads it.
        std::atomic<bool> wrote{false};
        zel::task_thread writer("writer", [&] {
                unsigned char block[512];
                memset(block, 0x77, sizeof(block));
                EXPECT_EQ(simfs_write(fs, 5, block, 512), 0);
                wrote = true;
        });
        // Wait (bounded) until the writer is known to be blocked.
        for (int i = 0; i < 10000 && stats().writes_waited == 0; i++)
                msleep(1);
        ASSERT_EQ(stats().writes_waited, 1);
        // This cannot race: the writer has been counted as waiting, and only the thaw below lets
        // it go on.
        EXPECT_FALSE(wrote);
        EXPECT_EQ(simfs_dirty(fs), 0);
        EXPECT_EQ(umount_bdev_fs(sb), -EBUSY) << "cannot unmount a frozen filesystem";
        EXPECT_EQ(thaw_bdev(bdev, sb), 0);
        writer.join();
        EXPECT_TRUE(wrote);
        // No sync follows the thaw, so the block stays dirty until the unmount in TearDown writes
        // it.
        EXPECT_EQ(simfs_dirty(fs), 1);
}

TEST_F(Super, FreezeOfThePartitionDoesNotFreezeItsNeighbour)
{
        struct simfs *fs2;
        ASSERT_EQ(simfs_mount(MKDEV(8, 2), &fs2), 0);
        struct super_block *sb = freeze_bdev(bdev);
        ASSERT_EQ(sb, simfs_super(fs));
        unsigned char block[512] = {9};
        // If the freeze reached this neighbour, the write would wait for a thaw instead of
        // returning an error.
        EXPECT_EQ(simfs_write(fs2, 0, block, 512), 0);
        EXPECT_EQ(atomic_read(&simfs_super(fs2)->s_frozen), SB_UNFROZEN);
        EXPECT_EQ(thaw_bdev(bdev, sb), 0);
        // TearDown unmounts only `fs`, so this second mount has to be undone here.
        EXPECT_EQ(simfs_umount(fs2), 0);
}

TEST_F(Super, ShutdownUnmountsWhatIsStillMounted)
{
        struct super_block *sb = freeze_bdev(bdev);
        ASSERT_FALSE(IS_ERR_OR_NULL(sb));
        // The reference is dropped before the shutdown, and the cleared pointers keep TearDown
        // from releasing anything twice. The filesystem stays mounted and frozen, a state in which
        // umount_bdev_fs would return -EBUSY.
        bdput(bdev);
        bdev = nullptr;
        fs = nullptr;
        rd = nullptr;
        EXPECT_EQ(m.shutdown(), "");
}

// del_gendisk writes back what a filesystem on the disk or on one of its
// partitions holds dirty, through the disk's queue, while the disk and the
// partition are still in view; the unmount after it has nothing left to write.
TEST(DelGendisk, WritesBackDirtyBlocksBeforeTheDiskGoes)
{
        struct fs_case {
                const char *what;
                int partno;
                // Added to the block's sector 10 to give the disk sector expected in the bio: 10
                // for the whole disk, 2058 for the partition.
                sector_t start;
        };
        const fs_case cases[] = {
            {"whole disk", 0, 0},
            {"partition", 1, 2048},
        };
        for (const fs_case &c : cases) {
                SCOPED_TRACE(c.what);
                zel::machine m;
                zel_test::probe_disk d;
                struct write_seen {
                        sector_t sector;
                        unsigned char byte;
                        // Both flags are sampled while the write is in progress, since looking
                        // after del_gendisk returns could not show the order.
                        bool disk_up;
                        bool part_up;
                };
                std::vector<write_seen> writes;

                d.create("probe", 4096, 4);
                ASSERT_FALSE(IS_ERR(add_partition(d.disk, 1, 2048, 1024, 0, nullptr)));
                d.on_bio = [&](struct request_queue *, struct bio *bio) {
                        if (bio->bi_rw & WRITE) {
                                struct bio_vec *bv = bio_iovec(bio);
                                // Yields null once the partition is no longer in view; a found
                                // partition comes with a reference, returned below.
                                struct hd_struct *part = disk_get_part(d.disk, c.partno);

                                writes.push_back(
                                    {bio->bi_sector,
                                     ((unsigned char *)page_address(bv->bv_page))[bv->bv_offset],
                                     (d.disk->flags & GENHD_FL_UP) != 0, part != nullptr});
                                disk_put_part(part);
                        }
                        // Reads and writes alike are completed with success, so whoever waits for
                        // the bio can continue; the handler stores no data.
                        bio_endio(bio, 0);
                };
                struct simfs *fs;
                ASSERT_EQ(simfs_mount(d.devt(c.partno), &fs), 0);
                unsigned char block[512];
                memset(block, 0xd1, sizeof(block));
                ASSERT_EQ(simfs_write(fs, 10, block, 512), 0);

                del_gendisk(d.disk);
                EXPECT_EQ(simfs_dirty(fs), 0);
                // One dirty 512-byte block must give exactly one write; stopping here also
                // protects the writes[0] accesses below.
                ASSERT_EQ(writes.size(), 1u);
                EXPECT_EQ(writes[0].sector, c.start + 10);
                EXPECT_EQ(writes[0].byte, 0xd1);
                EXPECT_TRUE(writes[0].disk_up);
                EXPECT_TRUE(writes[0].part_up);

                EXPECT_EQ(simfs_umount(fs), 0);
                // The count is unchanged, so the unmount sent no further write to the removed
                // disk.
                EXPECT_EQ(writes.size(), 1u);
                // The handler refers to `writes`, which is destroyed before `d`, so it is detached
                // first.
                d.on_bio = nullptr;
                d.destroy();
                EXPECT_EQ(m.shutdown(), "");
        }
}

} // namespace
