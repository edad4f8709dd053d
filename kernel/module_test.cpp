// Modules: loading with a fresh image, failing init, references from open
// handles, unloading at shutdown.

#include "kernel/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "kernel/chrdev.h"
#include "kernel/fs.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"

// ---------------------------------------------------------------------------
// "ctlmod": a module with a control device, declared as a driver declares
// itself. Its image holds a counter that a load must find at its initial value.

ZEL_MODULE("ctlmod");

namespace
{

int ctl_image_counter = 7; // (image) initial value 7
int ctl_inits;
int ctl_exits;
// Nonzero makes ctl_init return it before registering the device. It has to be negative for insmod
// to treat the load as failed; a positive result only logs a warning and the module goes live.
int ctl_init_error;
std::string order; // loads (+) and unloads (-) of both modules

// Atomic because the removal race test issues ioctls from four threads at once.
std::atomic<int> ctl_ioctl_while_dead;

// Command 0 counts; command 1 only checks that an open handle finds its
// module loaded.
long ctl_ioctl(struct file *, unsigned int cmd, unsigned long)
{
        if (cmd == 1) {
                // True while init runs or the module is loaded, false once rmmod has moved it to
                // the going state, so an ioctl overlapping ctl_exit would be counted.
                if (!module_is_live(THIS_MODULE))
                        ctl_ioctl_while_dead++;
                return 0;
        }
        // Yields the value before the increment: the first call after a load returns 7, the second
        // 8.
        return ctl_image_counter++;
}

// The owner ties open files to the module's reference count. With a NULL owner, as built-in code
// has, an open handle would not stop rmmod.
const struct file_operations ctl_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = ctl_ioctl,
};

void ctl_reset_image(void)
{
        // Must match the initialiser of ctl_image_counter. insmod runs this before ctl_init on
        // every load.
        ctl_image_counter = 7;
}

int ctl_init(void)
{
        // Counted ahead of the error check, so a failed init also shows in ctl_inits and order.
        ctl_inits++;
        order += "c+";
        // Fails before anything is registered: insmod does not call the exit function after a
        // failed init, so nothing may be left to undo.
        if (ctl_init_error)
                return ctl_init_error;
        return register_chrdev(140, "ctlmod", &ctl_fops);
}

void ctl_exit(void)
{
        ctl_exits++;
        order += "c-";
        // Same number and name as in ctl_init; the next load registers them again.
        unregister_chrdev(140, "ctlmod");
}

} // namespace

module_init(ctl_init);
module_exit(ctl_exit);
zel_module_image_reset(ctl_reset_image);
// Each of these macros defines a variable named after its line number, so two MODULE_ lines must
// not share a source line.
MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("control device test module");
MODULE_VERSION("1.2.3");
MODULE_AUTHOR("zel");

// ---------------------------------------------------------------------------
// "plainmod": a second module of the same program, without an image reset.

ZEL_MODULE_AS(plain_module, "plainmod");

namespace
{

int plain_inits;
int plain_exits;

int plain_init(void)
{
        plain_inits++;
        order += "p+";
        return 0;
}

void plain_exit(void)
{
        plain_exits++;
        order += "p-";
}

} // namespace

// The _for forms name the descriptor, since THIS_MODULE in this file means ctlmod.
module_init_for(plain_module, plain_init);
module_exit_for(plain_module, plain_exit);

namespace
{

class ModuleTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                // These counters are file globals and outlive a test. ctl_image_counter is left
                // alone because insmod resets it.
                ctl_inits = ctl_exits = ctl_init_error = 0;
                plain_inits = plain_exits = 0;
                order.clear();
        }

        void TearDown() override
        {
                // Modules a test leaves loaded are unloaded here, so a test must drop its
                // references or shut the machine down itself.
                EXPECT_EQ(machine_.shutdown(), "");
        }

        zel::machine machine_;
};

TEST_F(ModuleTest, DescriptorCarriesNameAndInfo)
{
        struct module *mod = find_module("ctlmod");

        ASSERT_EQ(mod, THIS_MODULE);
        EXPECT_STREQ(mod->name, "ctlmod");
        EXPECT_STREQ(mod->license, "Proprietary");
        EXPECT_STREQ(mod->description, "control device test module");
        EXPECT_STREQ(mod->version, "1.2.3");
        EXPECT_STREQ(mod->author, "zel");
        EXPECT_EQ(find_module("plainmod"), &plain_module);
        EXPECT_EQ(find_module("nosuch"), nullptr);
        // Registration alone leaves a module unformed; only insmod makes it live.
        EXPECT_FALSE(module_is_live(THIS_MODULE));
}

TEST_F(ModuleTest, LoadAndUnloadByName)
{
        EXPECT_EQ(insmod("nosuch"), -ENOENT);
        EXPECT_EQ(rmmod("ctlmod"), -ENOENT);
        ASSERT_EQ(insmod("ctlmod"), 0);
        EXPECT_TRUE(module_is_live(THIS_MODULE));
        // Refused before the image reset and init, so the running module keeps its data and
        // ctl_inits stays 1.
        EXPECT_EQ(insmod("ctlmod"), -EEXIST);
        EXPECT_EQ(ctl_inits, 1);
        EXPECT_EQ(rmmod("ctlmod"), 0);
        EXPECT_EQ(ctl_exits, 1);
        EXPECT_FALSE(module_is_live(THIS_MODULE));
        // Unloading left refcnt at 0, and the increment-unless-zero refuses to raise it.
        EXPECT_FALSE(try_module_get(THIS_MODULE));
        EXPECT_EQ(rmmod("ctlmod"), -ENOENT);
}

TEST_F(ModuleTest, EveryLoadStartsFromTheImage)
{
        ASSERT_EQ(insmod("ctlmod"), 0);
        int fd = sys_open("/dev/ctlmod", O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sys_ioctl(fd, 0, 0), 7);
        EXPECT_EQ(sys_ioctl(fd, 0, 0), 8);
        EXPECT_EQ(sys_close(fd), 0);
        ASSERT_EQ(rmmod("ctlmod"), 0);

        ASSERT_EQ(insmod("ctlmod"), 0);
        fd = sys_open("/dev/ctlmod", O_RDWR);
        ASSERT_GE(fd, 0);
        // The two ioctls of the first load left the counter at 9; without the image reset this
        // would return 9.
        EXPECT_EQ(sys_ioctl(fd, 0, 0), 7);
        EXPECT_EQ(sys_close(fd), 0);
        ASSERT_EQ(rmmod("ctlmod"), 0);
}

TEST_F(ModuleTest, FailedInitLeavesModuleUnloaded)
{
        ctl_init_error = -ENOMEM;
        EXPECT_EQ(insmod("ctlmod"), -ENOMEM);
        EXPECT_FALSE(module_is_live(THIS_MODULE));
        // insmod raised refcnt to 1 before init and swapped it back to 0 when init failed.
        EXPECT_FALSE(try_module_get(THIS_MODULE));
        EXPECT_EQ(rmmod("ctlmod"), -ENOENT);
        EXPECT_EQ(ctl_exits, 0);

        // The device did not come up: its init failed before registering.
        EXPECT_EQ(sys_open("/dev/ctlmod", O_RDWR), -1);
        EXPECT_EQ(errno, ENOENT);

        // A later load that succeeds is a normal load.
        ctl_init_error = 0;
        EXPECT_EQ(insmod("ctlmod"), 0);
        EXPECT_EQ(rmmod("ctlmod"), 0);
        EXPECT_EQ(ctl_exits, 1);
}

TEST_F(ModuleTest, OpenHandleKeepsModuleLoaded)
{
        ASSERT_EQ(insmod("ctlmod"), 0);
        int fd1 = sys_open("/dev/ctlmod", O_RDWR);
        int fd2 = sys_open("/dev/ctlmod", O_RDWR);
        ASSERT_GE(fd1, 0);
        ASSERT_GE(fd2, 0);
        // refcnt is 3 here: the loader's own count plus one per open file.
        EXPECT_EQ(module_refcount(THIS_MODULE), 2u);

        // The exchange expects 1 and finds 3, so it changes nothing and the module stays live.
        EXPECT_EQ(rmmod("ctlmod"), -EBUSY);
        EXPECT_EQ(ctl_exits, 0);
        EXPECT_EQ(sys_close(fd1), 0);
        EXPECT_EQ(rmmod("ctlmod"), -EBUSY);

        // A reference taken with fget holds the module past the close.
        struct file *held = fget(fd2);
        EXPECT_EQ(sys_close(fd2), 0);
        // fget shares the open file and its single module reference, which lasts until the final
        // fput.
        EXPECT_EQ(module_refcount(THIS_MODULE), 1u);
        EXPECT_EQ(rmmod("ctlmod"), -EBUSY);
        fput(held);

        EXPECT_EQ(module_refcount(THIS_MODULE), 0u);
        EXPECT_EQ(rmmod("ctlmod"), 0);
        EXPECT_EQ(ctl_exits, 1);
        EXPECT_EQ(sys_open("/dev/ctlmod", O_RDWR), -1);
}

TEST_F(ModuleTest, ShutdownClosesHandlesAndUnloadsNewestFirst)
{
        ASSERT_EQ(insmod("plainmod"), 0);
        order += "|";
        ASSERT_EQ(insmod("ctlmod"), 0);
        int fd = sys_open("/dev/ctlmod", O_RDWR);
        ASSERT_GE(fd, 0);

        // The handle must be closed before modules are unloaded, or its reference would be
        // reported as a leak.
        EXPECT_EQ(machine_shutdown(), 0);
        EXPECT_STREQ(machine_leak_report(), "");
        EXPECT_EQ(ctl_exits, 1);
        EXPECT_EQ(plain_exits, 1);
        // plainmod loaded first, so unloading from the back of the load order runs ctlmod's exit
        // before plainmod's.
        EXPECT_EQ(order, "p+|c+c-p-");
        EXPECT_FALSE(module_is_live(THIS_MODULE));
        EXPECT_FALSE(module_is_live(&plain_module));
        ASSERT_EQ(machine_boot(), 0); // the fixture shuts this one down
}

TEST_F(ModuleTest, LeakedReferenceIsReportedAtShutdown)
{
        ASSERT_EQ(insmod("plainmod"), 0);
        ASSERT_TRUE(try_module_get(&plain_module));

        // refcnt is 2, the loader's count plus the one taken above, so one reference is reported.
        // The exit still runs.
        EXPECT_EQ(machine_shutdown(), 1);
        EXPECT_NE(std::string(machine_leak_report()).find("plainmod"), std::string::npos);
        EXPECT_EQ(plain_exits, 1);
        ASSERT_EQ(machine_boot(), 0);
        // The next machine starts with the module unloaded and unreferenced.
        EXPECT_EQ(module_refcount(&plain_module), 0u);
        EXPECT_EQ(insmod("plainmod"), 0);
}

// Opens and closes racing with removal: the exit never runs under an open
// handle, and every open either finds the module or fails cleanly.
TEST_F(ModuleTest, RemovalRacingWithOpensNeverUnloadsUnderAHandle)
{
        std::atomic<bool> stop{false};
        std::vector<std::thread> users;

        // SetUp does not clear this one.
        ctl_ioctl_while_dead = 0;
        ASSERT_EQ(insmod("ctlmod"), 0);
        for (int i = 0; i < 4; i++) {
                users.emplace_back([&] {
                        for (int n = 0; n < 300 && !stop; n++) {
                                int fd = sys_open("/dev/ctlmod", O_RDWR);
                                if (fd < 0) {
                                        // An open may land between an exit and the next init, when
                                        // the device is not registered.
                                        EXPECT_TRUE(errno == ENOENT || errno == ENXIO) << errno;
                                        continue;
                                }
                                // Command 1 leaves ctl_image_counter, a plain int, untouched by
                                // the four threads.
                                EXPECT_EQ(sys_ioctl(fd, 1, 0), 0);
                                EXPECT_EQ(sys_close(fd), 0);
                        }
                });
        }
        int removed = 0;
        // Ends after 20 removals or 2000 attempts, as open handles may refuse many of them.
        for (int n = 0; n < 2000 && removed < 20; n++) {
                int ret = rmmod("ctlmod");
                EXPECT_TRUE(ret == 0 || ret == -EBUSY) << ret;
                if (ret == 0) {
                        removed++;
                        ASSERT_EQ(insmod("ctlmod"), 0);
                }
        }
        stop = true;
        for (std::thread &t : users)
                t.join();
        // With the threads joined, every handle is closed and only the loader's count remains.
        EXPECT_EQ(rmmod("ctlmod"), 0);
        EXPECT_EQ(ctl_ioctl_while_dead.load(), 0);
        // One initial load plus one per removal, matched by those removals and the final rmmod.
        EXPECT_EQ(ctl_inits, ctl_exits);
}

TEST_F(ModuleTest, BuiltInOwnerNeedsNoReference)
{
        // NULL stands for built-in code: the get succeeds without counting, so the put has nothing
        // to drop.
        EXPECT_TRUE(try_module_get(NULL));
        module_put(NULL);
        EXPECT_EQ(module_refcount(NULL), 0u);
}

} // namespace
