// A machine with a partitioned RAM disk, mounted filesystems and the driver
// loaded, as the agent finds it: the scenario fixture of the driver's tests.
//
//     class MyTest : public zel_test::DriverFixture {};
//     TEST_F(MyTest, Starts) {
//             auto ssr = start_request(part_dev(1), "/tmp/b");
//             EXPECT_EQ(ctl(IOCTL_START_ZEL2, ssr.get()), 0);
//     }
//
// SetUp boots a fresh machine, adds the RAM disk sda (kDiskSectors sectors,
// partitions sda1 and sda2, see below), mounts a simulated filesystem on each
// partition, loads zeldriver, binds the test's own thread to an agent task
// (named "kor-agent", so the driver treats it as the agent) and opens
// /dev/zeldriver from it. TearDown stops the sessions still running through
// the stop command, closes the control device, unloads the driver, unmounts,
// removes the disk and shuts the machine down expecting no leak.
//
// Other tasks run in zel::task_thread (kernel/sched.h); device_holder below is
// one that keeps a device open, as a mount or an ordinary reader does.
#pragma once

#include "driver/test_util.h"
#include "driver/zeldriver.h"

#include "kernel/block.h"
#include "kernel/drivers/ramdisk.h"
#include "kernel/machine.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/super.h"
#include "kernel/syscalls.h"
#include "kernel/time.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace zel_test
{

// Layout of sda: two partitions with a gap before, between and after them.
inline constexpr sector_t kDiskSectors = 65536;
inline constexpr sector_t kPart1Start = 2048;
inline constexpr sector_t kPart1Sectors = 16384;
inline constexpr sector_t kPart2Start = 20480;
inline constexpr sector_t kPart2Sectors = 32768;

// Name of the test thread's task: an agent task.
inline constexpr const char *kAgentComm = "kor-agent";

// A zeroed start request for origin `dev` with backing-file base `backing`.
inline std::unique_ptr<struct snap_shot_request> start_request(dev_t dev, const char *backing,
                                                               int mode = USER_SPACE_FILE)
{
        auto ssr = std::make_unique<struct snap_shot_request>();

        memset(ssr.get(), 0, sizeof(*ssr));
        ssr->major = (int)MAJOR(dev);
        ssr->minor = (int)MINOR(dev);
        ssr->mode = mode;
        snprintf(ssr->device_name, sizeof(ssr->device_name), "sda%u", MINOR(dev));
        snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/sda%u", MINOR(dev));
        snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", backing);
        snprintf(ssr->backing_dev, sizeof(ssr->backing_dev), "/dev/sdb1");
        return ssr;
}

// A zeroed request naming session `id` (stop, waits, device lookups).
inline std::unique_ptr<struct snap_shot_request> id_request(int id)
{
        auto ssr = std::make_unique<struct snap_shot_request>();

        memset(ssr.get(), 0, sizeof(*ssr));
        ssr->id = id;
        return ssr;
}

// A task named `comm` that opens device `path` and holds it open until
// release() (or destruction), as a mount or an ordinary reader would.
class device_holder
{
      public:
        device_holder(const char *comm, const std::string &path)
            : thread_(comm, [this, path] { run(path); })
        {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [this] { return opened_; });
        }
        ~device_holder()
        {
                release();
        }
        // The descriptor, or -errno when the open failed.
        int fd() const
        {
                return fd_;
        }
        // Closes the device in the holder's task and ends it.
        void release()
        {
                {
                        std::lock_guard<std::mutex> g(m_);
                        go_ = true;
                }
                cv_.notify_all();
                thread_.join();
        }

      private:
        void run(const std::string &path)
        {
                int fd = sys_open(path.c_str(), O_RDWR);
                std::unique_lock<std::mutex> l(m_);
                fd_ = fd < 0 ? -errno : fd;
                opened_ = true;
                cv_.notify_all();
                cv_.wait(l, [this] { return go_; });
                if (fd_ >= 0)
                        sys_close(fd_);
        }

        std::mutex m_;
        std::condition_variable cv_;
        bool opened_ = false;
        bool go_ = false;
        int fd_ = -1;
        zel::task_thread thread_;
};

// Members are public so that tables of test cases can reach them.
class DriverFixture : public ::testing::Test
{
      public:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                struct disk_config cfg = {};
                cfg.nr_sectors = kDiskSectors;
                cfg.nr_parts = 2;
                cfg.parts[0] = {1, kPart1Start, kPart1Sectors};
                cfg.parts[1] = {2, kPart2Start, kPart2Sectors};
                rd_ = ramdisk_create(&cfg);
                ASSERT_FALSE(IS_ERR_OR_NULL(rd_));
                for (int n = 1; n <= 2; n++)
                        ASSERT_EQ(simfs_mount(part_dev(n), &fs_[n]), 0);
                ASSERT_EQ(insmod("zeldriver"), 0);
                zel_task_attach(kAgentComm, NULL);
                ctl_fd_ = sys_open("/dev/zeldriver", O_RDWR);
                ASSERT_GE(ctl_fd_, 0);
                log_clear();
        }

        void TearDown() override
        {
                time_set_scale(1000);
                if (ctl_fd_ >= 0) {
                        stop_all();
                        EXPECT_EQ(sys_close(ctl_fd_), 0);
                }
                EXPECT_EQ(rmmod("zeldriver"), 0);
                for (int n = 1; n <= 2; n++) {
                        if (fs_[n]) {
                                EXPECT_EQ(simfs_umount(fs_[n]), 0);
                        }
                }
                if (!IS_ERR_OR_NULL(rd_))
                        ramdisk_destroy(rd_);
                zel_task_detach();
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }

        // The ioctl as the agent sees it, from the calling task: the result,
        // and errno in *err (0 when the call succeeded).
        int ctl(unsigned long cmd, const void *arg, int *err = nullptr)
        {
                errno = 0;
                int r = sys_ioctl(ctl_fd_, cmd, (unsigned long)arg);
                if (err)
                        *err = r < 0 ? errno : 0;
                return r;
        }

        // Starts a session on `dev`: its id, or the failed call's -errno.
        int start(dev_t dev, const char *backing, int mode = USER_SPACE_FILE)
        {
                auto ssr = start_request(dev, backing, mode);
                int err;

                return ctl(IOCTL_START_ZEL2, ssr.get(), &err) == 0 ? ssr->id : -err;
        }

        // Stops session `id`: 0, or the failed call's -errno.
        int stop(int id)
        {
                auto ssr = id_request(id);
                int err;

                return ctl(IOCTL_STOP_ZEL, ssr.get(), &err) == 0 ? 0 : -err;
        }

        // ThreadWaitTimeout for session `id`, run with the layer's clock at
        // the host's pace so that a loaded machine starting the thread late
        // is not taken for a thread that never came; the old pace returns.
        int wait_for_io_thread(int id)
        {
                auto ssr = id_request(id);
                host_pace pace;

                return ctl(IOCTL_THREAD_WAIT_TIMEOUT, ssr.get());
        }

        // Number of sessions the count command reports.
        int session_total()
        {
                int32_t n = -1;

                EXPECT_EQ(ctl(IOCTL_GET_ZEL_LIST_COUNT, &n), 0);
                return n;
        }

        // Stops every listed session through the stop command.
        void stop_all()
        {
                struct session_list ls[ZEL_LIST_ENTRIES];

                memset(ls, 0, sizeof(ls));
                if (ctl(IOCTL_GET_ZEL_LIST, ls) != 0)
                        return;
                for (const struct session_list &e : ls) {
                        if (e.id > 0) {
                                EXPECT_EQ(stop(e.id), 0) << e.id;
                        }
                }
        }

        dev_t disk_dev() const
        {
                return disk_devt(ramdisk_disk(rd_));
        }
        dev_t part_dev(int n) const
        {
                return disk_dev() + (dev_t)n;
        }

        struct ramdisk *rd_ = nullptr;
        struct simfs *fs_[3] = {};
        int ctl_fd_ = -1;
};

} // namespace zel_test
