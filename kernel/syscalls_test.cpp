// The user side: the ioctl result convention, the ioctl number encoding, and
// read, write, positional I/O and fsync on both kinds of descriptor.

#include "kernel/syscalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kernel/chrdev.h"
#include "kernel/fs.h"
#include "kernel/ioctl.h"
#include "kernel/machine.h"

namespace
{

// A device whose ioctl returns `arg` reinterpreted as a result, and whose read
// and write record where they were asked to work.
struct {
        // Position the last read or write started from, stored before the callback advances it.
        loff_t last_pos;
        // Running total over all writes, so 0 proves that no write reached the device.
        size_t written;
        int fsyncs;
        unsigned int last_cmd;
} dev;

long dev_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
        dev.last_cmd = cmd;
        // The cast back to long lets a test pass a negative result through the unsigned argument.
        return (long)arg;
}

ssize_t dev_read(struct file *, char __user *buf, size_t count, loff_t *pos)
{
        dev.last_pos = *pos;
        memset(buf, 'r', count);
        *pos += (loff_t)count;
        return (ssize_t)count;
}

ssize_t dev_write(struct file *, const char __user *, size_t count, loff_t *pos)
{
        dev.last_pos = *pos;
        dev.written += count;
        *pos += (loff_t)count;
        return (ssize_t)count;
}

int dev_fsync(struct file *, loff_t, loff_t, int)
{
        dev.fsyncs++;
        return 0;
}

const struct file_operations dev_fops = {
    .owner = NULL,
    .read = dev_read,
    .write = dev_write,
    .unlocked_ioctl = dev_ioctl,
    .fsync = dev_fsync,
};

// With no operations set, this device reaches the fallback results of ioctl and fsync.
const struct file_operations bare_fops = {
    .owner = NULL,
};

class SyscallsTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                // The record is a global shared by all tests, so counts from an earlier test must
                // be cleared first.
                memset(&dev, 0, sizeof(dev));
                ASSERT_EQ(__register_chrdev(160, 0, 1, "sysdev", &dev_fops), 0);
                ASSERT_EQ(__register_chrdev(161, 0, 1, "bare", &bare_fops), 0);
                // Works only after the registration above, which gives the node its driver.
                fd_ = sys_open("/dev/sysdev", O_RDWR);
                ASSERT_GE(fd_, 0);
        }

        void TearDown() override
        {
                // Closed while the device is still registered and the machine still runs.
                EXPECT_EQ(sys_close(fd_), 0);
                __unregister_chrdev(160, 0, 1, "sysdev");
                __unregister_chrdev(161, 0, 1, "bare");
                EXPECT_EQ(machine_.shutdown(), "");
        }

        zel::machine machine_;
        int fd_ = -1;
};

TEST_F(SyscallsTest, IoctlResultConvention)
{
        const struct {
                long handler;
                int result;
                int error; // errno when result is -1
        } cases[] = {
            {0, 0, 0},
            {1, 1, 0},
            {42, 42, 0},
            {-1, -1, 1},
            {-255, -1, 255},
            {-EFAULT, -1, EFAULT},
            {-ENOTTY, -1, ENOTTY},
        };

        for (const auto &c : cases) {
                // Cleared in each round so that an errno left by the previous case cannot satisfy
                // the check.
                errno = 0;
                // For -255 the handler gets the value as a huge unsigned argument, returns it as
                // -255, and the caller sees -1 with errno 255.
                EXPECT_EQ(sys_ioctl(fd_, 0x40042A1E, (unsigned long)c.handler), c.result)
                    << c.handler;
                if (c.result == -1) {
                        EXPECT_EQ(errno, c.error) << c.handler;
                }
        }
        // The command has to arrive with all 32 bits intact.
        EXPECT_EQ(dev.last_cmd, 0x40042A1Eu);
}

TEST_F(SyscallsTest, IoctlWithoutHandlerOrDescriptor)
{
        int bare = sys_open("/dev/bare", O_RDWR);

        ASSERT_GE(bare, 0);
        EXPECT_EQ(sys_ioctl(bare, 1, 0), -1);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(sys_fsync(bare), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(sys_close(bare), 0);
        // The number was just closed and nothing has been opened since, so the lookup itself
        // fails, before any handler is sought.
        EXPECT_EQ(sys_ioctl(bare, 1, 0), -1);
        EXPECT_EQ(errno, EBADF);
}

// A record of the size of the control ABI's session request.
struct request_12616 {
        char bytes[12616];
};
struct record_72 {
        char bytes[72];
};

// Pure arithmetic on the macros, so no machine or fixture is needed.
TEST(IoctlEncodingTest, NumbersMatchTheKernelsEncoding)
{
        // The direction sits in the top two bits, the size in the next 14, then the type and the
        // number in a byte each. 12616 is 0x3148; with the write bit 0x40000000 the upper half
        // becomes 0x7148, and '*' (0x2A) with 0x15 fills the lower half.
        EXPECT_EQ(_IOW('*', 0x15, struct request_12616), 0x71482A15u);
        EXPECT_EQ(_IOW('*', 0x17, struct record_72), 0x40482A17u);
        // The size is that of the pointer, 8 bytes, not of what it points to.
        EXPECT_EQ(_IOW('*', 0x20, void *), 0x40082A20u);
        // The same number with each direction: write gives a leading 4, read 8, both C, and _IO
        // leaves direction and size at zero.
        EXPECT_EQ(_IOW('*', 0x1E, int), 0x40042A1Eu);
        EXPECT_EQ(_IOR('*', 0x1E, int), 0x80042A1Eu);
        EXPECT_EQ(_IOWR('*', 0x1E, int), 0xC0042A1Eu);
        EXPECT_EQ(_IO('*', 0x1E), 0x00002A1Eu);

        // Taken apart again: the upper half 0x7148 is the write bit plus 0x3148, which is 12616.
        unsigned int cmd = 0x71482A26;
        EXPECT_EQ(_IOC_DIR(cmd), _IOC_WRITE);
        EXPECT_EQ(_IOC_TYPE(cmd), (unsigned int)'*');
        EXPECT_EQ(_IOC_NR(cmd), 0x26u);
        EXPECT_EQ(_IOC_SIZE(cmd), 12616u);
        EXPECT_EQ(_IOC_DIR(0xC0042A1Eu), _IOC_READ | _IOC_WRITE);
}

TEST_F(SyscallsTest, DeviceReadWriteAdvanceTheDescriptorPosition)
{
        char buf[8];

        // Starts at 0 and moves the position to 4, where the following read begins; that read of 8
        // moves it on to 12.
        EXPECT_EQ(sys_write(fd_, "abcd", 4), 4);
        EXPECT_EQ(dev.last_pos, 0);
        EXPECT_EQ(sys_read(fd_, buf, 8), 8);
        EXPECT_EQ(dev.last_pos, 4);
        EXPECT_EQ(std::string(buf, 8), "rrrrrrrr");
        // Positional calls leave the descriptor's position alone.
        EXPECT_EQ(sys_pwrite(fd_, "x", 1, 4096), 1);
        EXPECT_EQ(dev.last_pos, 4096);
        EXPECT_EQ(sys_pread(fd_, buf, 1, 100), 1);
        EXPECT_EQ(dev.last_pos, 100);
        // Starts at 12, that is 4 written plus 8 read, so neither positional call at 4096 or 100
        // moved the position.
        EXPECT_EQ(sys_write(fd_, "y", 1), 1);
        EXPECT_EQ(dev.last_pos, 12);
        EXPECT_EQ(sys_pread(fd_, buf, 1, -1), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(sys_fsync(fd_), 0);
        EXPECT_EQ(dev.fsyncs, 1);
}

TEST_F(SyscallsTest, AccessModeOfTheOpenIsEnforced)
{
        char buf[1];
        // A second open of the same node, read-only, beside the fixture's read-write descriptor.
        int ro = sys_open("/dev/sysdev", O_RDONLY);

        ASSERT_GE(ro, 0);
        // Refused before dev_write runs, which the untouched byte total confirms.
        EXPECT_EQ(sys_write(ro, "a", 1), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(dev.written, 0u);
        EXPECT_EQ(sys_read(ro, buf, 1), 1);
        EXPECT_EQ(sys_close(ro), 0);
}

TEST_F(SyscallsTest, HostFilesThroughTheSameCalls)
{
        // An array rather than a pointer to a literal, because mkstemp writes the chosen name over
        // the X characters.
        char path[] = "/tmp/zel_sys_test.XXXXXX";
        int made = mkstemp(path);
        ASSERT_GE(made, 0);
        // Only the name is wanted; the file is opened again through sys_open.
        close(made);
        char buf[16] = {};

        int fd = sys_open(path, O_RDWR | O_TRUNC);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(fd_is_layer(fd));
        EXPECT_EQ(sys_write(fd, "hello ", 6), 6);
        EXPECT_EQ(sys_write(fd, "world", 5), 5);
        // Reads from the start although the two writes left the position at 11.
        EXPECT_EQ(sys_pread(fd, buf, 11, 0), 11);
        EXPECT_EQ(std::string(buf, 11), "hello world");
        // Offset 6 is the "w" of "world", just after the six bytes of "hello ".
        EXPECT_EQ(sys_pwrite(fd, "W", 1, 6), 1);
        EXPECT_EQ(sys_fsync(fd), 0);
        EXPECT_EQ(sys_pread(fd, buf, 11, 0), 11);
        EXPECT_EQ(std::string(buf, 11), "hello World");

        // The same fault points as the layer's host-file operations.
        ASSERT_EQ(file_fault_set_write(FILE_FAULT_ENOSPC), 0);
        // Armed to fire a single time: the next write fails and the one after it goes through.
        ASSERT_EQ(fault_arm("file_write", NULL, 1, FAULT_ONCE), 0);
        EXPECT_EQ(sys_write(fd, "!", 1), -1);
        EXPECT_EQ(errno, ENOSPC);
        // Lands at offset 11, directly after the text, so the failed attempt neither stored a byte
        // nor moved the position.
        EXPECT_EQ(sys_write(fd, "!", 1), 1);
        // Asks for 16 bytes but the file ends after 12, and the short count comes back as it is.
        EXPECT_EQ(sys_pread(fd, buf, 16, 0), 12);
        EXPECT_EQ(std::string(buf, 12), "hello World!");

        EXPECT_EQ(sys_close(fd), 0);
        // Neither the layer nor the host knows the number any more, so the host's close reports
        // EBADF.
        EXPECT_EQ(sys_close(fd), -1);
        EXPECT_EQ(errno, EBADF);
        // Outside /dev, so ENOENT comes straight from the host's open.
        EXPECT_EQ(sys_open("/tmp/zel_no_such_dir/x", O_RDONLY), -1);
        EXPECT_EQ(errno, ENOENT);
        // The calls on the host descriptor left no file of their own behind.
        EXPECT_EQ(files_in_use(), 1); // the device file of the fixture
        unlink(path);
}

} // namespace
