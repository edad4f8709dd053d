// The machine: boots and shutdowns in one program, and the leak report.

#include "kernel/machine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kernel/chrdev.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/syscalls.h"

namespace
{

// Shared by the whole program, so a test that checks it must reset it first.
int releases;
int count_release(struct inode *, struct file *)
{
        releases++;
        return 0;
}
const struct file_operations release_fops = {
    .owner = NULL,
    .release = count_release,
};

bool report_has(const std::string &report, const char *text)
{
        return report.find(text) != std::string::npos;
}

TEST(MachineTest, BootTwiceStartsFromNothing)
{
        releases = 0;
        {
                zel::machine m;
                EXPECT_TRUE(machine_running());
                // A refused boot must leave the running machine as it is; the steps below go on
                // using it.
                EXPECT_EQ(machine_boot(), -EBUSY);
                ASSERT_EQ(__register_chrdev(170, 0, 1, "boot1", &release_fops), 0);
                ASSERT_EQ(device_node_create("/dev/extra", S_IFCHR | 0600, MKDEV(170, 0), 0, 0), 0);
                // The descriptor is deliberately not stored, so only the shutdown can close it and
                // raise releases to 1.
                ASSERT_GE(sys_open("/dev/boot1", O_RDWR), 0);
                printk(KERN_INFO "first machine\n");
                EXPECT_TRUE(zel::dmesg_contains("first machine"));
                // Leaves the descriptor open and the device registered.
                __unregister_chrdev(170, 0, 1, "boot1");
        }
        EXPECT_FALSE(machine_running());
        EXPECT_EQ(releases, 1); // closed by the shutdown

        zel::machine m;
        EXPECT_EQ(files_in_use(), 0);
        // The first machine never removed this node itself, so its absence shows that device nodes
        // do not outlive their machine.
        EXPECT_EQ(device_node_lookup("/dev/extra", NULL, NULL, NULL, NULL), -ENOENT);
        EXPECT_FALSE(zel::dmesg_contains("first machine"));
        // The same number is free again.
        ASSERT_EQ(__register_chrdev(170, 0, 1, "boot1", &release_fops), 0);
        __unregister_chrdev(170, 0, 1, "boot1");
        EXPECT_EQ(m.shutdown(), "");
        EXPECT_EQ(machine_shutdown(), 0); // nothing runs
}

TEST(MachineTest, LeaksOfEveryKindAreReported)
{
        zel::machine m;
        char path[] = "/tmp/zel_machine_test.XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);

        // This reference is held across the shutdown, which makes the file a leak.
        struct file *leaked_file = fget(fd);
        ASSERT_NE(leaked_file, nullptr);
        ASSERT_EQ(__register_chrdev(171, 0, 4, "forgotten", &release_fops), 0);
        // The test must not kfree() this later: the memory facility's shutdown releases leaked
        // blocks after reporting them.
        void *leaked_mem = kmalloc(100, GFP_KERNEL);
        ASSERT_NE(leaked_mem, nullptr);

        // A lower bound, at least one for each of the three leaks above.
        EXPECT_GE(machine_shutdown(), 3);
        std::string report = machine_leak_report();
        EXPECT_TRUE(report_has(report, "zel_machine_test")) << report;
        EXPECT_TRUE(report_has(report, "forgotten")) << report;
        EXPECT_TRUE(report_has(report, "kmalloc")) << report;
        // The machine was shut down behind m's back, so m still calls machine_shutdown(). That
        // call finds nothing running and keeps the report, so the same text comes back.
        EXPECT_EQ(m.shutdown(), report);

        // m is still in scope, but its shutdown() has run, so its destructor leaves this machine
        // alone.
        zel::machine next;
        EXPECT_EQ(files_in_use(), 0);
        // The leaked file stays valid for its holder.
        EXPECT_STREQ(leaked_file->f_dentry->d_name.name, strrchr(path, '/') + 1);
        fput(leaked_file);
        close(fd);
        unlink(path);
        // What the previous machine leaked must not be counted again here.
        EXPECT_EQ(next.shutdown(), "");
}

TEST(MachineTest, TimeScaleIsTheClocks)
{
        zel::machine m;

        m.set_time_scale(100.0);
        // Reads the scale back from the clock itself, to show that the machine's setter only
        // passes it on.
        EXPECT_EQ(time_get_scale(), 100.0);
        EXPECT_EQ(m.shutdown(), "");
}

} // namespace
