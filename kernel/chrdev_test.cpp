// Character devices and device nodes: registration, the open and release
// path, node permissions and the dispatch of block nodes.

#include "kernel/chrdev.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "kernel/devnode.h"
#include "kernel/fs.h"
#include "kernel/machine.h"
#include "kernel/sched.h"
#include "kernel/syscalls.h"

namespace
{

// A driver that counts its opens and releases and can refuse opens.
struct counting_driver {
        int opens;
        int releases;
        // When nonzero, drv_open returns it and counts nothing.
        int open_error;
        dev_t last_rdev;
        struct file *last_file;
};
// One global instance, since the callbacks in drv_fops have no other way to reach a test's
// counters. SetUp clears it for each test.
counting_driver drv;

// Records the node number and the file even when it refuses, but counts only opens that succeed,
// so `opens` and `releases` can be compared directly.
int drv_open(struct inode *inode, struct file *file)
{
        drv.last_rdev = inode->i_rdev;
        drv.last_file = file;
        if (drv.open_error)
                return drv.open_error;
        drv.opens++;
        // drv_release checks for this pointer, which shows that the same file arrives there with
        // its private data intact.
        file->private_data = &drv;
        return 0;
}

int drv_release(struct inode *inode, struct file *file)
{
        EXPECT_EQ(file->f_inode, inode);
        EXPECT_EQ(file->private_data, &drv);
        drv.releases++;
        return 0;
}

const struct file_operations drv_fops = {
    .owner = NULL,
    .open = drv_open,
    .release = drv_release,
};

// Each test gets its own fixture object and with it its own machine. A test has to unregister what
// it registered, because chrdev_shutdown reports each registration still present when TearDown
// stops the machine.
class ChrdevTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                drv = counting_driver{};
        }

        void TearDown() override
        {
                EXPECT_EQ(machine_.shutdown(), "");
        }

        zel::machine machine_;
};

TEST_F(ChrdevTest, OpenFindsDriverByNumberAndLastPutReleases)
{
        ASSERT_EQ(__register_chrdev(120, 0, 256, "ctl", &drv_fops), 0);
        int fd = sys_open("/dev/ctl", O_RDWR);

        ASSERT_GE(fd, 0);
        EXPECT_EQ(drv.opens, 1);
        EXPECT_EQ(drv.last_rdev, MKDEV(120, 0));

        // A reference taken with fget keeps the file past its close.
        struct file *held = fget(fd);
        // The driver saw the same file object that the descriptor leads to.
        ASSERT_EQ(held, drv.last_file);
        // The close frees the descriptor but drops only one of two references, so the driver's
        // release has to wait for the fput() below.
        EXPECT_EQ(sys_close(fd), 0);
        EXPECT_EQ(drv.releases, 0);
        fput(held);
        EXPECT_EQ(drv.releases, 1);
        // The descriptor number is already free, although the file itself lived on until the
        // fput().
        EXPECT_EQ(sys_close(fd), -1);
        EXPECT_EQ(errno, EBADF);
        __unregister_chrdev(120, 0, 256, "ctl");
}

TEST_F(ChrdevTest, RegistrationMakesRootOnlyNodeAndUnregistrationRemovesIt)
{
        umode_t mode;
        dev_t dev;
        uid_t uid;
        gid_t gid;

        ASSERT_EQ(register_chrdev(120, "zelctl", &drv_fops), 0);
        ASSERT_EQ(device_node_lookup("/dev/zelctl", &mode, &dev, &uid, &gid), 0);
        EXPECT_EQ(mode, S_IFCHR | 0600);
        EXPECT_EQ(dev, MKDEV(120, 0));
        EXPECT_EQ(uid, 0u);
        EXPECT_EQ(gid, 0u);

        unregister_chrdev(120, "zelctl");
        // The lookup accepts NULL for results the caller does not need; only the return value
        // matters here.
        EXPECT_EQ(device_node_lookup("/dev/zelctl", NULL, NULL, NULL, NULL), -ENOENT);
        EXPECT_EQ(sys_open("/dev/zelctl", O_RDWR), -1);
        EXPECT_EQ(errno, ENOENT);
}

TEST_F(ChrdevTest, RangesMajorsAndArguments)
{
        ASSERT_EQ(__register_chrdev(150, 0, 16, "a", &drv_fops), 0);
        // Minors [8, 24) against the registered [0, 16): 8 < 16 and 0 < 24, so they overlap.
        EXPECT_EQ(__register_chrdev(150, 8, 16, "b", &drv_fops), -EBUSY);
        // Starts exactly where "a" ends. The ends are exclusive, so neighbours on one major are
        // allowed.
        EXPECT_EQ(__register_chrdev(150, 16, 16, "c", &drv_fops), 0);
        EXPECT_EQ(__register_chrdev(CHRDEV_MAJOR_MAX, 0, 1, "d", &drv_fops), -EINVAL);
        EXPECT_EQ(__register_chrdev(151, 0, 0, "e", &drv_fops), -EINVAL);
        // The last valid minor leaves room for one: 2 > MINORMASK + 1 - MINORMASK, which is 1.
        EXPECT_EQ(__register_chrdev(151, MINORMASK, 2, "f", &drv_fops), -EINVAL);

        // The search runs down from CHRDEV_MAJOR_DYN_MAX and skips majors with any entry, so the
        // second call cannot get the first one's major even though both ask for minor 0. The test
        // checks the bounds and not exact numbers.
        int dyn1 = __register_chrdev(0, 0, 1, "dyn1", &drv_fops);
        int dyn2 = __register_chrdev(0, 0, 1, "dyn2", &drv_fops);
        EXPECT_GT(dyn1, 0);
        EXPECT_LE(dyn1, CHRDEV_MAJOR_DYN_MAX);
        EXPECT_GT(dyn2, 0);
        EXPECT_NE(dyn1, dyn2);

        // Each registration is found by its own minors only.
        int fd = sys_open("/dev/c", O_RDWR);
        ASSERT_GE(fd, 0);
        // Minor 16 lies outside "a", which ends at 15, and is the first minor of "c".
        EXPECT_EQ(drv.last_rdev, MKDEV(150, 16));
        EXPECT_EQ(sys_close(fd), 0);

        __unregister_chrdev(150, 0, 16, "a");
        __unregister_chrdev(150, 16, 16, "c");
        // The major that was handed out has to be passed here; an entry never stores 0, so 0 would
        // match nothing.
        __unregister_chrdev(dyn1, 0, 1, "dyn1");
        __unregister_chrdev(dyn2, 0, 1, "dyn2");
}

TEST_F(ChrdevTest, RegistrationFaultFailsWithoutTrace)
{
        // The fault point lies before the range is claimed and the node is made, so a failed call
        // has nothing to undo.
        ASSERT_EQ(fault_arm("chrdev", "zelctl", 1, FAULT_ONCE), 0);
        EXPECT_EQ(register_chrdev(120, "zelctl", &drv_fops), -EBUSY);
        EXPECT_EQ(device_node_lookup("/dev/zelctl", NULL, NULL, NULL, NULL), -ENOENT);
        // The number is still free.
        EXPECT_EQ(register_chrdev(120, "zelctl", &drv_fops), 0);
        unregister_chrdev(120, "zelctl");
}

TEST_F(ChrdevTest, DriverOpenErrorReachesCallerAndHoldsNothing)
{
        ASSERT_EQ(register_chrdev(120, "zelctl", &drv_fops), 0);
        drv.open_error = -ENODEV;
        EXPECT_EQ(sys_open("/dev/zelctl", O_RDWR), -1);
        EXPECT_EQ(errno, ENODEV);
        // An open that failed is not followed by a release, so a driver has to clean up inside its
        // own open.
        EXPECT_EQ(drv.releases, 0);
        EXPECT_EQ(files_in_use(), 0);
        unregister_chrdev(120, "zelctl");
}

TEST_F(ChrdevTest, NodeWithoutDriverOrOfUnknownPath)
{
        // A node can be created for a number without a driver. The missing registration shows only
        // at open time, as ENXIO, whereas a path without a node gives ENOENT.
        ASSERT_EQ(device_node_create("/dev/orphan", S_IFCHR | 0600, MKDEV(99, 1), 0, 0), 0);
        EXPECT_EQ(device_node_create("/dev/orphan", S_IFCHR | 0600, MKDEV(99, 1), 0, 0), -EEXIST);
        EXPECT_EQ(device_node_create("/tmp/x", S_IFCHR | 0600, MKDEV(99, 1), 0, 0), -EINVAL);
        EXPECT_EQ(device_node_create("/dev/reg", S_IFREG | 0600, MKDEV(99, 1), 0, 0), -EINVAL);
        EXPECT_EQ(sys_open("/dev/orphan", O_RDWR), -1);
        EXPECT_EQ(errno, ENXIO);
        EXPECT_EQ(sys_open("/dev/nothing", O_RDWR), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(device_node_remove("/dev/orphan"), 0);
        EXPECT_EQ(device_node_remove("/dev/orphan"), -ENOENT);
}

// Opens a node as a task of a process with `uid`; returns errno or 0.
int open_as(uid_t uid, const char *path, int flags)
{
        // The open runs in a separate thread attached to a new process, so the test's own task
        // keeps its identity.
        struct zel_process *proc = zel_process_create("user", uid);
        // Differs from 0 and from any errno value, so a thread that never got as far as the open
        // is noticed.
        int err = -1;

        std::thread t([&] {
                zel_task_attach("user", proc);
                int fd = sys_open(path, flags);
                // errno belongs to the thread, so it has to be read here and not after the join.
                err = fd >= 0 ? 0 : errno;
                if (fd >= 0)
                        sys_close(fd);
                zel_task_detach();
        });
        // The join comes before `err` is read and before the process reference is dropped, as the
        // thread uses both.
        t.join();
        zel_process_put(proc);
        return err;
}

struct perm_case {
        const char *what;
        umode_t mode;
        uid_t owner;
        uid_t uid;
        int flags;
        int error;
};

TEST_F(ChrdevTest, NodePermissionsFollowOwnerAndMode)
{
        // Root passes even with mode 0000. For the owner on 0066 the owner bits alone decide: they
        // are empty, so the open fails although everybody else could read and write.
        const perm_case cases[] = {
            {"root on 0600", 0600, 0, 0, O_RDWR, 0},
            {"root on 0000", 0000, 0, 0, O_RDWR, 0},
            {"user on root 0600", 0600, 0, 1000, O_RDWR, EACCES},
            {"user reads root 0600", 0600, 0, 1000, O_RDONLY, EACCES},
            {"user on 0666", 0666, 0, 1000, O_RDWR, 0},
            {"user writes 0644", 0644, 0, 1000, O_WRONLY, EACCES},
            {"user reads 0644", 0644, 0, 1000, O_RDONLY, 0},
            {"owner on 0600", 0600, 1000, 1000, O_RDWR, 0},
            {"owner on 0066", 0066, 1000, 1000, O_RDWR, EACCES},
        };

        ASSERT_EQ(__register_chrdev(130, 0, 1, "permdev", &drv_fops), 0);
        // Registration made a node with mode 0600. It is removed so that each case can create its
        // own with the same number, while the registration stays.
        ASSERT_EQ(device_node_remove("/dev/permdev"), 0);
        for (const perm_case &c : cases) {
                // Reset for each case, so the count after the open is exactly 0 or 1.
                drv.opens = 0;
                ASSERT_EQ(
                    device_node_create("/dev/permdev", S_IFCHR | c.mode, MKDEV(130, 0), c.owner, 0),
                    0);
                EXPECT_EQ(open_as(c.uid, "/dev/permdev", c.flags), c.error) << c.what;
                // A refused open never reaches the driver.
                EXPECT_EQ(drv.opens, c.error ? 0 : 1) << c.what;
                ASSERT_EQ(device_node_remove("/dev/permdev"), 0);
        }
        __unregister_chrdev(130, 0, 1, "permdev");
}

// A stand-in for the block layer's node operations.
int blk_opens;
ssize_t blk_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
        (void)file;
        memset(buf, 'b', count);
        *pos += (loff_t)count;
        return (ssize_t)count;
}
// Checks that the number stored in the node reaches the block operations unchanged.
int blk_open(struct inode *inode, struct file *)
{
        EXPECT_EQ(inode->i_rdev, MKDEV(121, 1));
        blk_opens++;
        return 0;
}
const struct file_operations blk_fops = {
    .owner = NULL,
    .read = blk_read,
    .open = blk_open,
};

TEST_F(ChrdevTest, BlockNodesGoToTheBlockLayersOperations)
{
        char buf[4];

        ASSERT_EQ(device_node_create("/dev/zel1", S_IFBLK | 0660, MKDEV(121, 1), 0, 6), 0);
        // Without block operations the node exists but leads nowhere, which gives the same ENXIO
        // as a character node without a driver.
        set_blkdev_node_fops(NULL);
        EXPECT_EQ(sys_open("/dev/zel1", O_RDONLY), -1);
        EXPECT_EQ(errno, ENXIO);

        set_blkdev_node_fops(&blk_fops);
        blk_opens = 0;
        int fd = sys_open("/dev/zel1", O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(blk_opens, 1);
        // blk_read fills the buffer with 'b', so four of them prove that the read went through
        // blk_fops.
        EXPECT_EQ(sys_pread(fd, buf, 4, 512), 4);
        EXPECT_EQ(std::string(buf, 4), "bbbb");
        EXPECT_EQ(sys_close(fd), 0);
        // Taken back so that later opens of block nodes do not reach this test's operations.
        set_blkdev_node_fops(NULL);
}

} // namespace
