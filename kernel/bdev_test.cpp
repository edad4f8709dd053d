// Block devices: records by number, open and close with the disk's
// operations, exclusive claims, and block nodes opened from the user side.
#include "kernel/blk_test_disk.h"

#include "kernel/devnode.h"
#include "kernel/sched.h"
#include "kernel/syscalls.h"

#include <cerrno>
#include <string>
#include <vector>

using namespace zel_test;

namespace
{

// Counts the disk's open and release calls and who made them.
struct op_counter {
        // Counts successful opens only; an open that fails through fail_open returns before the
        // increment.
        int opens = 0, releases = 0;
        int fail_open = 0; // error of the next open
        std::vector<std::string> openers;
};
// The disk operations get no pointer to the fixture, so they reach the running test's counts
// through this global. SetUp points it at ops and TearDown clears it.
op_counter *counter;

int counting_open(struct block_device *bdev, fmode_t)
{
        EXPECT_NE(bdev->bd_disk, nullptr) << "open runs with the disk bound";
        // The error fires once: it is cleared before returning, so the next open succeeds. A
        // failed open leaves opens and openers untouched.
        if (counter->fail_open) {
                int err = counter->fail_open;
                counter->fail_open = 0;
                return err;
        }
        counter->opens++;
        // Stores a copy of the task name, so a test can still read it after that task has exited.
        counter->openers.push_back(current->comm);
        return 0;
}

void counting_release(struct gendisk *, fmode_t)
{
        counter->releases++;
}

const struct block_device_operations counting_fops = {
    .open = counting_open,
    .release = counting_release,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .owner = nullptr,
};

class Bdev : public ::testing::Test
{
      protected:
        // Declared first, so the machine is built before the disk and the counts and destroyed
        // after them.
        zel::machine m;
        probe_disk d;
        op_counter ops;

        void SetUp() override
        {
                // Set before the operations are installed, since both callbacks dereference
                // counter without a null test.
                counter = &ops;
                d.create("probd", 4096, 4);
                d.disk->fops = &counting_fops;
                // Partition 1 starts at sector 8 and is 1000 long; partition 2 covers sectors 2048
                // to 4095, ending exactly at the disk's 4096.
                ASSERT_FALSE(IS_ERR(add_partition(d.disk, 1, 8, 1000, 0, nullptr)));
                ASSERT_FALSE(IS_ERR(add_partition(d.disk, 2, 2048, 2048, 0, nullptr)));
        }
        void TearDown() override
        {
                // The disk goes first, so a release made while it is torn down would still find
                // the counter.
                d.destroy();
                counter = nullptr;
        }
};

TEST_F(Bdev, BdgetIsCountedByNumber)
{
        struct block_device *x = bdget(d.devt(1));
        struct block_device *y = bdget(d.devt(1));
        struct block_device *z = bdget(d.devt(2));
        EXPECT_EQ(x, y);
        EXPECT_NE(x, z);
        EXPECT_EQ(x->bd_dev, d.devt(1));
        // The two lookups of partition 1 share one record, each holding its own reference.
        EXPECT_EQ(atomic_read(&x->bd_count), 2);
        EXPECT_EQ(x->bd_disk, nullptr) << "bound only while open";
        bdput(x);
        bdput(y);
        bdput(z);
        bdput(nullptr);
}

TEST_F(Bdev, WholeDiskOpenRunsEveryOpenAndRelease)
{
        struct block_device *b1 = open_bdev(d.devt(0));
        struct block_device *b2 = open_bdev(d.devt(0));
        ASSERT_EQ(b1, b2);
        EXPECT_EQ(ops.opens, 2);
        EXPECT_EQ(b1->bd_contains, b1);
        EXPECT_EQ(b1->bd_disk, d.disk);
        EXPECT_EQ(b1->bd_part, &d.disk->part0);
        EXPECT_EQ(bdev_nr_sectors(b1), 4096u);
        blkdev_put(b1, FMODE_READ | FMODE_WRITE);
        // The first close runs release but leaves the record bound, because b2 is still an opener.
        EXPECT_EQ(ops.releases, 1);
        EXPECT_EQ(b2->bd_disk, d.disk);
        // Holds the record past its last close; without this reference the fields checked below
        // could belong to a freed record.
        struct block_device *keep = bdgrab(b2);
        blkdev_put(b2, FMODE_READ | FMODE_WRITE);
        EXPECT_EQ(ops.releases, 2);
        EXPECT_EQ(keep->bd_disk, nullptr);
        EXPECT_EQ(keep->bd_contains, nullptr);
        EXPECT_EQ(keep->bd_part, nullptr);
        bdput(keep);
}

TEST_F(Bdev, PartitionOpensItsWholeDiskOnce)
{
        struct block_device *p1 = open_bdev(d.devt(1));
        struct block_device *p1b = open_bdev(d.devt(1));
        struct block_device *p2 = open_bdev(d.devt(2));
        ASSERT_TRUE(p1 && p2);
        // The first open of each partition opens the whole disk.
        EXPECT_EQ(ops.opens, 2);
        EXPECT_EQ(p1->bd_contains, p2->bd_contains);
        // Three opens are outstanding, but the whole disk counts 2: the second open of partition 1
        // adds nothing to it.
        EXPECT_EQ(p1->bd_contains->bd_openers, 2);
        EXPECT_EQ(p1->bd_contains->bd_part_count, 2);
        EXPECT_EQ(p1->bd_disk, d.disk);
        EXPECT_EQ(p1->bd_part->partno, 1);
        EXPECT_EQ(bdev_nr_sectors(p2), 2048u);
        // The partition table cannot be reread while partitions are open.
        EXPECT_EQ(rescan_partitions(d.disk, p1->bd_contains), -EBUSY);
        // Partition 1 still has an opener after this close. The disk is released once when p1
        // closes and once when p2 closes, hence 2.
        blkdev_put(p1b, FMODE_READ);
        blkdev_put(p1, FMODE_READ);
        blkdev_put(p2, FMODE_READ);
        EXPECT_EQ(ops.releases, 2);
}

TEST_F(Bdev, OpenErrors)
{
        // The disk's open fails: nothing stays bound.
        ops.fail_open = -EACCES;
        struct block_device *b = bdget(d.devt(0));
        // A failing blkdev_get drops the reference it was given, so a second one is needed to
        // inspect the record. That is why only keep is put afterwards.
        struct block_device *keep = bdgrab(b);
        EXPECT_EQ(blkdev_get(b, FMODE_READ, nullptr), -EACCES);
        EXPECT_EQ(keep->bd_disk, nullptr);
        EXPECT_EQ(keep->bd_openers, 0);
        bdput(keep);

        // No partition 3: the whole disk opened for it is closed again.
        EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(d.devt(3), FMODE_READ, nullptr)), -ENXIO);
        // The earlier -EACCES open counts on neither side, so the two totals must match.
        EXPECT_EQ(ops.opens, ops.releases);
        // Looks the record up without opening it, so the opener count is not disturbed.
        struct block_device *whole = bdget(d.devt(0));
        EXPECT_EQ(whole->bd_openers, 0);
        bdput(whole);
        // No disk at all for another major.
        EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(MKDEV(d.major + 1, 0), FMODE_READ, nullptr)), -ENXIO);
}

TEST_F(Bdev, ExclusiveClaim)
{
        // Only the addresses matter, as two distinct holders; the integers are never set.
        int h1, h2;
        struct block_device *b = blkdev_get_by_dev(d.devt(1), FMODE_READ | FMODE_EXCL, &h1);
        ASSERT_FALSE(IS_ERR(b));
        EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(d.devt(1), FMODE_READ | FMODE_EXCL, &h2)), -EBUSY);
        struct block_device *shared = open_bdev(d.devt(1)); // non-exclusive still opens
        blkdev_put(shared, FMODE_READ | FMODE_WRITE);
        // Closing with FMODE_EXCL gives up the claim of h1, which lets h2 claim the partition
        // next.
        blkdev_put(b, FMODE_READ | FMODE_EXCL);
        b = blkdev_get_by_dev(d.devt(1), FMODE_READ | FMODE_EXCL, &h2);
        ASSERT_FALSE(IS_ERR(b));
        blkdev_put(b, FMODE_READ | FMODE_EXCL);
}

TEST_F(Bdev, NodesFollowTheDiskAndItsPartitions)
{
        dev_t dev;
        umode_t mode;
        ASSERT_EQ(device_node_lookup("/dev/probd", &mode, &dev, nullptr, nullptr), 0);
        EXPECT_TRUE(S_ISBLK(mode));
        EXPECT_EQ(dev, d.devt(0));
        ASSERT_EQ(device_node_lookup("/dev/probd2", nullptr, &dev, nullptr, nullptr), 0);
        EXPECT_EQ(dev, d.devt(2));
        // Removes one partition's node; del_gendisk below must then remove the disk's node
        // together with that of the remaining partition 1.
        delete_partition(d.disk, 2);
        EXPECT_EQ(device_node_lookup("/dev/probd2", nullptr, nullptr, nullptr, nullptr), -ENOENT);
        del_gendisk(d.disk);
        EXPECT_EQ(device_node_lookup("/dev/probd", nullptr, nullptr, nullptr, nullptr), -ENOENT);
        EXPECT_EQ(device_node_lookup("/dev/probd1", nullptr, nullptr, nullptr, nullptr), -ENOENT);
}

TEST_F(Bdev, UserOpenRunsTheDiskOpenInTheCallersTask)
{
        zel::task_thread t("kor-opener", [&] {
                int fd = sys_open("/dev/probd", O_RDWR);
                // A failed ASSERT leaves only this lambda, so the checks after the join still run.
                ASSERT_GE(fd, 0) << errno;
                int fd2 = sys_open("/dev/probd", O_RDONLY);
                ASSERT_GE(fd2, 0) << errno;
                EXPECT_EQ(ops.opens, 2);
                EXPECT_EQ(sys_close(fd), 0);
                // Checked straight after the close, so the release must have run by the time
                // sys_close returns.
                EXPECT_EQ(ops.releases, 1);
                EXPECT_EQ(sys_close(fd2), 0);
        });
        // Joining first means the counts and names are read only after the opener has finished.
        t.join();
        EXPECT_EQ(ops.releases, 2);
        ASSERT_EQ(ops.openers.size(), 2u);
        EXPECT_EQ(ops.openers[0], "kor-opener");
        // The user side reports failure as -1 with errno, unlike the kernel calls above, which
        // return the negative error itself.
        EXPECT_EQ(sys_open("/dev/probd3", O_RDONLY), -1);
        EXPECT_EQ(errno, ENOENT);
}

} // namespace
