// The descriptor table's lock-free lookups: a lookup racing close, dup2 and
// the table's growth never returns a released file, never raises a count that
// reached zero, and finds the file the slot holds when it returns.

#include "kernel/fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "kernel/chrdev.h"
#include "kernel/machine.h"
#include "kernel/sched.h"
#include "kernel/syscalls.h"

namespace
{

constexpr unsigned int kMajor = 201;

// What a test device's file carries: its number and whether it was released.
struct dev_file {
        int serial;
        std::atomic<bool> released{false};
};

std::atomic<int> opens{0};
std::atomic<int> releases{0};

int dev_open(struct inode *, struct file *file)
{
        file->private_data = new dev_file{opens.fetch_add(1) + 1};
        return 0;
}

int dev_release(struct inode *, struct file *file)
{
        auto *df = static_cast<dev_file *>(file->private_data);

        EXPECT_FALSE(df->released.exchange(true)) << "file released twice";
        releases++;
        // Kept until the test ends, so that a later look at it is not a crash
        // but a failed check.
        return 0;
}

// What the device's ioctl does; by default nothing.
std::function<long(struct file *, unsigned int)> on_ioctl;

long dev_ioctl(struct file *file, unsigned int cmd, unsigned long)
{
        EXPECT_FALSE(static_cast<dev_file *>(file->private_data)->released)
            << "ioctl on a released file";
        return on_ioctl ? on_ioctl(file, cmd) : 0;
}

const struct file_operations dev_fops = {
    .owner = NULL,
    .unlocked_ioctl = dev_ioctl,
    .open = dev_open,
    .release = dev_release,
};

// One step of a lookup held until the test lets it go.
struct held_step {
        unsigned int fd = ~0u;
        enum zel_fget_step step = ZEL_FGET_SLOT_READ;
        std::atomic<bool> reached{false};
        std::atomic<bool> go{false};
        std::atomic<int> once{0};
};

held_step *held;

// The hook: the first lookup of held->fd at held->step waits there.
void hold_lookup(unsigned int fd, enum zel_fget_step step)
{
        if (fd != held->fd || step != held->step || held->once.fetch_add(1))
                return;
        held->reached = true;
        while (!held->go)
                std::this_thread::yield();
}

class FdTableTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                opens = 0;
                releases = 0;
                ASSERT_EQ(__register_chrdev(kMajor, 0, 1, "fdtdev", &dev_fops), 0);
        }

        void TearDown() override
        {
                __atomic_store_n(&zel_fget_hook, nullptr, __ATOMIC_RELEASE);
                on_ioctl = nullptr;
                EXPECT_EQ(files_in_use(), 0);
                __unregister_chrdev(kMajor, 0, 1, "fdtdev");
                for (dev_file *df : seen_)
                        delete df;
                EXPECT_EQ(machine_.shutdown(), "");
        }

        int open_dev()
        {
                int fd = sys_open("/dev/fdtdev", O_RDWR);

                EXPECT_GE(fd, 0);
                struct file *f = fget((unsigned int)fd);
                EXPECT_NE(f, nullptr);
                if (f)
                        seen_.push_back(static_cast<dev_file *>(f->private_data));
                fput(f);
                return fd;
        }

        static int serial(struct file *f)
        {
                return static_cast<dev_file *>(f->private_data)->serial;
        }

        // Runs fget(fd) in a task of its own, held at `step` while `change`
        // runs in this thread; returns what the lookup returned (counted).
        struct file *lookup_across(int fd, enum zel_fget_step step,
                                   const std::function<void()> &change)
        {
                held_step h;
                struct file *got = nullptr;

                h.fd = (unsigned int)fd;
                h.step = step;
                held = &h;
                __atomic_store_n(&zel_fget_hook, &hold_lookup, __ATOMIC_RELEASE);
                zel::task_thread t("fdt_lookup", [&] { got = fget((unsigned int)fd); });
                while (!h.reached)
                        std::this_thread::yield();
                change();
                h.go = true;
                t.join();
                __atomic_store_n(&zel_fget_hook, nullptr, __ATOMIC_RELEASE);
                return got;
        }

        zel::machine machine_;
        std::vector<dev_file *> seen_; // of every device file opened, for TearDown
};

// A close (and a reopen that may get the same number) lands between the
// lookup's read of the slot and the raise of the file's count.
struct close_race_case {
        const char *name;
        bool held_elsewhere; // another reference keeps the closed file alive
        bool reopen;         // the number is opened again before the lookup goes on
};

class FdTableCloseRaceTest : public FdTableTest,
                             public ::testing::WithParamInterface<close_race_case>
{
};

TEST_P(FdTableCloseRaceTest, LookupNeverReturnsTheClosedFile)
{
        const close_race_case &c = GetParam();
        int fd = open_dev();
        struct file *old = fget((unsigned int)fd);
        int reopened = -1;

        ASSERT_NE(old, nullptr);
        if (!c.held_elsewhere)
                fput(old);
        struct file *got = lookup_across(fd, ZEL_FGET_SLOT_READ, [&] {
                ASSERT_EQ(sys_close(fd), 0);
                // Released at once unless held: the lookup's count was not raised.
                EXPECT_EQ(releases.load(), c.held_elsewhere ? 0 : 1);
                if (c.reopen)
                        reopened = open_dev();
        });

        if (c.reopen && reopened == fd) {
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(serial(got), 2) << "the lookup returned the closed file";
                EXPECT_FALSE(static_cast<dev_file *>(got->private_data)->released);
                fput(got);
        } else if (got) {
                // The number went back to the host: a host descriptor (or not
                // open), never the closed device file.
                EXPECT_NE(got->f_op, &dev_fops);
                fput(got);
        }
        if (c.held_elsewhere) {
                EXPECT_EQ(releases.load(), 0);
                EXPECT_EQ(atomic_long_read(&old->f_count), 1) << "the lookup's count leaked";
                fput(old);
        }
        EXPECT_EQ(releases.load(), 1);
        if (reopened >= 0) {
                EXPECT_EQ(sys_close(reopened), 0);
        }
        EXPECT_EQ(releases.load(), reopened >= 0 ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, FdTableCloseRaceTest,
                         ::testing::Values(close_race_case{"released", false, false},
                                           close_race_case{"released_reopened", false, true},
                                           close_race_case{"held", true, false},
                                           close_race_case{"held_reopened", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// dup2 over a descriptor in use: the user of the old file keeps it until its
// fput, a lookup held across the dup2 finds the new file, and the old file is
// released exactly once.
TEST_F(FdTableTest, Dup2OverADescriptorInUse)
{
        int a = open_dev();
        int b = open_dev();
        struct file *in_use = fget((unsigned int)b);

        ASSERT_NE(in_use, nullptr);
        struct file *got = lookup_across(b, ZEL_FGET_SLOT_READ, [&] {
                EXPECT_EQ(sys_dup2(a, b), b);
                EXPECT_EQ(releases.load(), 0) << "released while in use";
        });
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(serial(got), 1);
        EXPECT_EQ(serial(in_use), 2);
        EXPECT_FALSE(static_cast<dev_file *>(in_use->private_data)->released);
        fput(got);
        fput(in_use);
        EXPECT_EQ(releases.load(), 1);

        // Both numbers name the first file now; it goes with the last close.
        EXPECT_TRUE(fd_is_layer(b));
        EXPECT_EQ(sys_close(a), 0);
        EXPECT_EQ(releases.load(), 1);
        struct file *still = fget((unsigned int)b);
        ASSERT_NE(still, nullptr);
        EXPECT_EQ(serial(still), 1);
        fput(still);
        EXPECT_EQ(sys_close(b), 0);
        EXPECT_EQ(releases.load(), 2);
}

// dup2 between the kinds of descriptor and its errors.
TEST_F(FdTableTest, Dup2BetweenHostAndLayerDescriptors)
{
        char path[] = "/tmp/zel_fdt.XXXXXX";
        int host = mkstemp(path);
        int dev = open_dev();
        int spare = dup(host);
        char buf[2] = {};
        struct rlimit lim;

        ASSERT_GE(host, 0);
        ASSERT_GE(spare, 0);
        unlink(path);
        ASSERT_EQ(write(host, "hi", 2), 2);

        // A host descriptor over a device descriptor: the device file goes.
        EXPECT_EQ(sys_dup2(host, dev), dev);
        EXPECT_FALSE(fd_is_layer(dev));
        EXPECT_EQ(releases.load(), 1);
        EXPECT_EQ(sys_pread(dev, buf, 2, 0), 2);
        EXPECT_EQ(std::string(buf, 2), "hi");
        EXPECT_EQ(sys_close(dev), 0);

        // A device descriptor over a host one: the number is the device's now.
        int dev2 = open_dev();
        EXPECT_EQ(sys_dup2(dev2, spare), spare);
        EXPECT_TRUE(fd_is_layer(spare));
        struct file *f = fget((unsigned int)spare);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(serial(f), 2);
        fput(f);
        EXPECT_EQ(sys_dup2(spare, spare), spare);
        EXPECT_EQ(sys_close(dev2), 0);
        EXPECT_EQ(sys_close(spare), 0);
        EXPECT_EQ(releases.load(), 2);

        // Errors: nothing open at oldfd, a newfd out of range; nothing changes.
        int dev3 = open_dev();
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
        EXPECT_EQ(sys_dup2(spare, dev3), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(sys_dup2(dev3, -1), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(sys_dup2(dev3, (int)lim.rlim_cur), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(sys_dup2(spare, spare), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_TRUE(fd_is_layer(dev3));
        EXPECT_EQ(sys_close(dev3), 0);
        EXPECT_EQ(releases.load(), 3);
        close(host);
}

// The table grows (and its old array is freed after a grace period) while a
// lookup is inside its section with the old array in hand, and while lookups
// run on other CPUs.
TEST_F(FdTableTest, TableGrowsWhileLookupsRun)
{
        int fd = open_dev();
        struct file *mine = fget((unsigned int)fd);
        std::vector<int> more;
        auto grow = [&] {
                for (int i = 0; i < 300; i++)
                        more.push_back(open_dev());
        };

        ASSERT_NE(mine, nullptr);
        struct file *got = lookup_across(fd, ZEL_FGET_TABLE_READ, grow);
        EXPECT_EQ(got, mine);
        fput(got);
        for (int m : more)
                EXPECT_EQ(sys_close(m), 0);
        more.clear();

        std::atomic<bool> stop{false};
        std::atomic<long> wrong{0};
        std::vector<std::unique_ptr<zel::task_thread>> readers;
        for (int r = 0; r < 4; r++)
                readers.push_back(std::make_unique<zel::task_thread>("fdt_reader", [&] {
                        while (!stop) {
                                struct file *f = fget((unsigned int)fd);
                                if (f != mine)
                                        wrong++;
                                fput(f);
                        }
                }));
        for (int round = 0; round < 3; round++) {
                grow();
                for (int m : more)
                        EXPECT_EQ(sys_close(m), 0);
                more.clear();
        }
        stop = true;
        for (auto &r : readers)
                r->join();
        EXPECT_EQ(wrong.load(), 0);
        fput(mine);
        EXPECT_EQ(sys_close(fd), 0);
        EXPECT_EQ(releases.load(), 1 + 4 * 300);
}

// Lookups, borrowing calls, closes and dup2s of the same numbers at once:
// every file a lookup or a call gets is unreleased and every file is released
// exactly once.
TEST_F(FdTableTest, LookupsRacingCloseAndDup2)
{
        constexpr int kSlots = 4;
        std::atomic<int> fds[kSlots];
        std::atomic<bool> stop{false};
        std::atomic<long> bad{0};
        std::vector<std::unique_ptr<zel::task_thread>> readers;

        for (auto &f : fds)
                f = open_dev();
        for (int r = 0; r < 3; r++)
                readers.push_back(std::make_unique<zel::task_thread>("fdt_reader", [&, r] {
                        unsigned int k = (unsigned int)r;
                        while (!stop) {
                                // One reader's calls borrow (the ioctl checks
                                // that its file is not released).
                                if (r == 2) {
                                        sys_ioctl(fds[k++ % kSlots], 1, 0);
                                        continue;
                                }
                                struct file *f = fget((unsigned int)fds[k++ % kSlots].load());
                                if (f && f->f_op == &dev_fops &&
                                    static_cast<dev_file *>(f->private_data)->released)
                                        bad++;
                                fput(f);
                        }
                }));
        for (int i = 0; i < 2000; i++) {
                int k = i % kSlots;
                if (i % 3 == 0) {
                        EXPECT_EQ(sys_dup2(fds[(k + 1) % kSlots], fds[k]), fds[k].load());
                } else {
                        EXPECT_EQ(sys_close(fds[k]), 0);
                        fds[k] = open_dev();
                }
        }
        stop = true;
        for (auto &r : readers)
                r->join();
        for (auto &f : fds)
                EXPECT_EQ(sys_close(f), 0);
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(releases.load(), opens.load());
}

// A system call borrows its file without a count: a close or dup2 of the
// descriptor while the call runs (in another task, or inside the call itself)
// keeps the file until the call returns, and releases it exactly once.
struct borrow_case {
        const char *name;
        bool inside_the_call; // the call itself closes its descriptor
        bool dup2_over;       // the descriptor is dup2'd over instead of closed
};

class FdTableBorrowTest : public FdTableTest, public ::testing::WithParamInterface<borrow_case>
{
};

TEST_P(FdTableBorrowTest, FileOutlivesTheCallThatUsesIt)
{
        const borrow_case &c = GetParam();
        int fd = open_dev();
        int other = open_dev();
        std::atomic<bool> inside{false}, go{false};
        auto change = [&] {
                if (c.dup2_over)
                        EXPECT_EQ(sys_dup2(other, fd), fd);
                else
                        EXPECT_EQ(sys_close(fd), 0);
                EXPECT_EQ(releases.load(), 0) << "released under a running call";
        };
        on_ioctl = [&](struct file *file, unsigned int) -> long {
                if (serial(file) != 1)
                        return 0;
                if (c.inside_the_call) {
                        change();
                } else {
                        inside = true;
                        while (!go)
                                std::this_thread::yield();
                }
                return 7;
        };
        long ret = -1;
        zel::task_thread caller("fdt_call", [&] { ret = sys_ioctl(fd, 1, 0); });
        if (!c.inside_the_call) {
                while (!inside)
                        std::this_thread::yield();
                change();
                go = true;
        }
        caller.join();
        EXPECT_EQ(ret, 7);
        EXPECT_EQ(releases.load(), 1);
        EXPECT_EQ(sys_close(other), 0);
        if (c.dup2_over) {
                EXPECT_EQ(sys_close(fd), 0);
        }
        EXPECT_EQ(releases.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, FdTableBorrowTest,
                         ::testing::Values(borrow_case{"close", false, false},
                                           borrow_case{"dup2", false, true},
                                           borrow_case{"close_inside", true, false},
                                           borrow_case{"dup2_inside", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A close between a call's first read of the slot and its borrow being seen:
// the call fails as for a closed descriptor and never runs on the file.
TEST_F(FdTableTest, CallWhoseDescriptorClosesBeforeTheBorrowFailsCleanly)
{
        int fd = open_dev();
        int ret = 0, err = 0;
        held_step h;
        bool ran = false;

        on_ioctl = [&](struct file *, unsigned int) -> long {
                ran = true;
                return 0;
        };
        h.fd = (unsigned int)fd;
        held = &h;
        __atomic_store_n(&zel_fget_hook, &hold_lookup, __ATOMIC_RELEASE);
        zel::task_thread caller("fdt_call", [&] {
                ret = sys_ioctl(fd, 1, 0);
                err = errno;
        });
        while (!h.reached)
                std::this_thread::yield();
        EXPECT_EQ(sys_close(fd), 0);
        EXPECT_EQ(releases.load(), 1);
        h.go = true;
        caller.join();
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(err, EBADF);
        EXPECT_FALSE(ran);
}

// A call made inside another call's file operation counts its file (the
// thread's borrow is taken), and both files stay right.
TEST_F(FdTableTest, CallInsideAFileOperationIsCounted)
{
        int outer = open_dev();
        int inner = open_dev();
        long inner_count = 0;

        on_ioctl = [&](struct file *file, unsigned int cmd) -> long {
                if (cmd == 2) {
                        inner_count = atomic_long_read(&file->f_count);
                        return serial(file);
                }
                return sys_ioctl(inner, 2, 0);
        };
        EXPECT_EQ(sys_ioctl(outer, 1, 0), 2);
        EXPECT_EQ(inner_count, 2) << "the nested call took no count";
        EXPECT_EQ(sys_close(outer), 0);
        EXPECT_EQ(sys_close(inner), 0);
        EXPECT_EQ(releases.load(), 2);
}

} // namespace
