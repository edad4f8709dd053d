// Command dispatch through the control device, as an agent calls it: exact
// command numbers, the result convention, the version command and bad agent
// addresses.

#include "driver/cow.h"
#include "driver/test_util.h"
#include "driver/watchdog.h"
#include "driver/zeldriver.h"

#include "kernel/machine.h"
#include "kernel/syscalls.h"
#include "kernel/time.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using zel_test::log_count;
using zel_test::log_lines;

const char *const kNotFound = "zel: ERROR: ioctl command not found.";
const char *const kOutOfDate = "zel: ERROR: The zel or kor-agent making this snapshot request is "
                               "out of date. Please update to the latest version.";
const char *const kVersionCopy = "zel: ERROR: Could not copy version info to user space.";

// A loaded module and one open handle, as an agent holds them.
class ControlTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                ASSERT_EQ(insmod("zeldriver"), 0);
                fd_ = sys_open("/dev/zeldriver", O_RDWR);
                ASSERT_GE(fd_, 0);
                log_clear();
        }
        void TearDown() override
        {
                EXPECT_EQ(sys_close(fd_), 0);
                EXPECT_EQ(rmmod("zeldriver"), 0);
                int leaks = machine_shutdown();
                EXPECT_EQ(leaks, 0) << machine_leak_report();
        }

        // The ioctl as the agent sees it: result, and errno on failure.
        int ioctl(unsigned long cmd, const void *arg, int *err)
        {
                errno = 0;
                int r = sys_ioctl(fd_, cmd, (unsigned long)arg);
                *err = errno;
                return r;
        }

        int fd_ = -1;
};

TEST_F(ControlTest, VersionIsWrittenWhole)
{
        unsigned char buf[sizeof(struct version_info) + 8];
        memset(buf, 0xa5, sizeof(buf));
        int err;

        ASSERT_EQ(ioctl(IOCTL_GET_VERSION, buf, &err), 0);
        struct version_info vi;
        memcpy(&vi, buf, sizeof(vi));
        EXPECT_EQ(vi.major, 4u);
        EXPECT_EQ(vi.minor, 6u);
        EXPECT_EQ(vi.maint, 0u);
        EXPECT_EQ(vi.build, 270u);
        // 32 bytes, although the command number's size part says 8.
        for (size_t i = sizeof(vi); i < sizeof(buf); i++)
                EXPECT_EQ(buf[i], 0xa5) << i;
        EXPECT_TRUE(log_lines().empty());
}

// Bad agent addresses: the command fails with -1 (errno 1) and its message,
// and the driver carries on.
class BadAddressTest : public ControlTest, public ::testing::WithParamInterface<const char *>
{
      protected:
        void SetUp() override
        {
                ControlTest::SetUp();
                page_ = sysconf(_SC_PAGESIZE);
                map_ = (char *)mmap(NULL, 2 * page_, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                ASSERT_NE(map_, MAP_FAILED);
        }
        void TearDown() override
        {
                munmap(map_, 2 * page_);
                ControlTest::TearDown();
        }

        // The address of the case `kind`, set up in the mapping.
        void *address(const std::string &kind)
        {
                if (kind == "null")
                        return NULL;
                // Below the lowest address the host ever maps.
                if (kind == "unmapped")
                        return (void *)0x1000;
                if (kind == "no_access") {
                        mprotect(map_, page_, PROT_NONE);
                        return map_;
                }
                if (kind == "read_only") {
                        mprotect(map_, page_, PROT_READ);
                        return map_;
                }
                if (kind == "too_short") {
                        mprotect(map_ + page_, page_, PROT_NONE);
                        return map_ + page_ - 16;
                }
                if (kind == "kernel_half")
                        return (void *)0xffff880000000000UL;
                ADD_FAILURE() << kind;
                return NULL;
        }

        long page_ = 0;
        char *map_ = nullptr;
};

TEST_P(BadAddressTest, VersionToBadAddressFails)
{
        int err;

        EXPECT_EQ(ioctl(IOCTL_GET_VERSION, address(GetParam()), &err), -1);
        EXPECT_EQ(err, 1);
        EXPECT_EQ(log_count(kVersionCopy, 3), 1);

        struct version_info vi = {};
        EXPECT_EQ(ioctl(IOCTL_GET_VERSION, &vi, &err), 0);
        EXPECT_EQ(vi.build, 270u);
}

INSTANTIATE_TEST_SUITE_P(EachKind, BadAddressTest,
                         ::testing::Values("null", "unmapped", "no_access", "read_only",
                                           "too_short", "kernel_half"));

// Numbers that are not in the table, including the unassigned 0x18 and listed
// numbers with other size, direction or type bits: refused, nothing written.
TEST_F(ControlTest, UnknownNumbersAreRefused)
{
        const unsigned int unknown[] = {
            0x40042A18, // 0x18 is not assigned
            0x71482A18,
            0x80082A20, // version, read direction
            0xC0082A20, // version, read and write
            0x00082A20, // version, no direction
            0x40202A20, // version, size of the whole record
            0x40002A20, // version, size 0
            0x40082B20, // version, another type character
            0x31482A15, // obsolete start, no direction
            0xB1482A15, // obsolete start, read direction
            0x71492A15, // obsolete start, size one larger
            0x40052A23, // unload, size 5
            0x80042A23, // unload, read direction
            0x40042A14, // just below the range
            0x40042A2B, // just above it
            0x00000000, 0xFFFFFFFF, 0x00002A20,
        };
        unsigned char buf[sizeof(struct snap_shot_request)];

        for (unsigned int cmd : unknown) {
                SCOPED_TRACE(testing::Message() << std::hex << cmd);
                memset(buf, 0x3c, sizeof(buf));
                log_clear();
                int err;
                EXPECT_EQ(ioctl(cmd, buf, &err), -1);
                EXPECT_EQ(err, 1);
                EXPECT_EQ(log_count(kNotFound, 3), 1);
                EXPECT_EQ(log_lines().size(), 1u);
                for (unsigned char c : buf)
                        ASSERT_EQ(c, 0x3c);
        }
        EXPECT_EQ(atomic_read(&shutdown_requested), 0);
}

TEST_F(ControlTest, ObsoleteStartIsRefusedUntouched)
{
        struct snap_shot_request ssr;
        memset(&ssr, 0x77, sizeof(ssr));
        struct snap_shot_request copy = ssr;
        int err;

        EXPECT_EQ(ioctl(IOCTL_START_ZEL, &ssr, &err), -1);
        EXPECT_EQ(err, 255);
        EXPECT_EQ(memcmp(&ssr, &copy, sizeof(ssr)), 0);
        EXPECT_EQ(log_count(kOutOfDate, 3), 1);

        // The request is not read: a bad address changes nothing.
        EXPECT_EQ(ioctl(IOCTL_START_ZEL, NULL, &err), -1);
        EXPECT_EQ(err, 255);
        EXPECT_EQ(log_count(kOutOfDate, 3), 2);
        EXPECT_EQ(log_lines().size(), 2u);
        EXPECT_EQ(session_count, 0);
}

TEST_F(ControlTest, DispatcherWidensTheHandlersResult)
{
        struct file *file = fget(fd_);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->f_op->unlocked_ioctl(file, IOCTL_START_ZEL, 0), -255L);
        EXPECT_EQ(file->f_op->unlocked_ioctl(file, 0x40042A18, 0), -1L);
        EXPECT_EQ(cow_ioctl(NULL, NULL, IOCTL_START_ZEL, 0), -255);
        fput(file);
}

TEST_F(ControlTest, ListLocksAsksTheWatchdogAndReturns)
{
        int err;

        EXPECT_EQ(ioctl(IOCTL_LIST_LOCKS, NULL, &err), 0);
        EXPECT_EQ(ioctl(IOCTL_LIST_LOCKS, (void *)1, &err), 0);
        // Each request gets exactly one listing from the watchdog.
        for (int i = 0; i < 2000 && atomic_read(&lock_debug_listings) < 2; i++)
                msleep(1);
        msleep(20);
        EXPECT_EQ(atomic_read(&lock_debug_listings), 2);
        EXPECT_EQ(atomic_read(&lock_print_count), 0);
}

// The dispatcher takes no lock: agent threads issue commands at once.
TEST_F(ControlTest, ConcurrentCommands)
{
        std::vector<int> failures(4, 0);
        {
                std::vector<std::unique_ptr<zel::task_thread>> threads;
                for (int t = 0; t < 4; t++)
                        threads.push_back(
                            std::make_unique<zel::task_thread>("kor-agent", [this, t, &failures] {
                                    for (int i = 0; i < 100; i++) {
                                            struct version_info vi = {};
                                            if (sys_ioctl(fd_, IOCTL_GET_VERSION,
                                                          (unsigned long)&vi) != 0 ||
                                                vi.build != 270)
                                                    failures[t]++;
                                            if (sys_ioctl(fd_, IOCTL_LIST_LOCKS, 0) != 0)
                                                    failures[t]++;
                                    }
                            }));
                for (auto &t : threads)
                        t->join();
        }
        for (int f : failures)
                EXPECT_EQ(f, 0);
        // Every request is either still pending or has had its listing.
        int requests = 0;
        for (int i = 0; i < 2000; i++) {
                requests = atomic_read(&lock_print_count) + atomic_read(&lock_debug_listings);
                if (requests == 400)
                        break;
                msleep(1);
        }
        EXPECT_EQ(requests, 400);
}

} // namespace
