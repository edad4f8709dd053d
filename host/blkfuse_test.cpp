// The FUSE export: devices listed as they come and go, host reads and writes
// that reach the device (unaligned ones too), splitting within the queue's
// limits, errors as EIO, fsync as a flush, and the end of the device.
#include "host/blkfuse.h"
#include "host/hostmount.h"
#include "host/test_util.h"

#include "kernel/devnode.h"
#include "kernel/drivers/ramdisk.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace
{

using zel::host::test::temp_dir;

constexpr sector_t disk_sectors = 16384; // 8 MiB

// Members are destroyed in reverse order, so the machine m, declared first, outlives the others.
// gtest also runs TearDown after a fatal failure in SetUp, which is why rd and bf start as
// nullptr.
class Export : public ::testing::Test
{
      protected:
        zel::machine m;
        temp_dir tmp;
        std::string mnt;
        struct ramdisk *rd = nullptr;
        struct blkfuse *bf = nullptr;

        // The first disk made on the fresh machine becomes "sda", and the tests rely on that name;
        // a second disk made in a test is then "sdb".
        void SetUp() override
        {
                ZEL_REQUIRE_HOST_BRIDGE();
                ASSERT_FALSE(tmp.path.empty());
                mnt = tmp.sub("mnt");
                rd = make_disk(false);
                ASSERT_NE(rd, nullptr);
                struct blkfuse_config cfg = {mnt.c_str(), 2};
                ASSERT_EQ(blkfuse_start(&cfg, &bf), 0);
        }
        void TearDown() override
        {
                // The export stops first, so no worker still serves I/O when the disk is
                // destroyed, and it ends before m does, as blkfuse_stop requires. The mount check
                // comes last because the unmount is part of the stop.
                blkfuse_stop(bf);
                ramdisk_destroy(rd);
                EXPECT_FALSE(zel::host::is_mount_point(mnt));
        }
        // An 8 MiB RAM disk with partitions at 2048 and 10240, 4096 sectors
        // each. NULL on failure.
        static struct ramdisk *make_disk(bool cache)
        {
                struct disk_config cfg = {};
                cfg.nr_sectors = disk_sectors;
                cfg.write_cache = cache;
                cfg.nr_parts = 2;
                // Each entry is partition number, first sector, length. Partition 1 covers sectors
                // 2048 to 6143 and partition 2 covers 10240 to 14335, 2 MiB each, and both fit in
                // the disk's 16384 sectors.
                cfg.parts[0] = {1, 2048, 4096};
                cfg.parts[1] = {2, 10240, 4096};
                struct ramdisk *d = ramdisk_create(&cfg);
                // ramdisk_create reports failure as an error pointer, which is not null; mapping
                // it to nullptr lets callers test for null alone.
                return IS_ERR(d) ? nullptr : d;
        }
        // Lists the export through the host's own readdir. The set makes comparisons independent
        // of directory order. If the directory cannot be opened, the test is marked failed and the
        // result is empty; an ASSERT cannot be used in a function that returns a value.
        std::set<std::string> listing()
        {
                std::set<std::string> names;
                DIR *d = opendir(mnt.c_str());
                EXPECT_NE(d, nullptr);
                if (!d)
                        return names;
                while (struct dirent *e = readdir(d))
                        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                                names.insert(e->d_name);
                closedir(d);
                return names;
        }
        std::string file(const char *name)
        {
                return mnt + "/" + name;
        }
        // Reads `n` bytes of layer device `node` at `pos` through the layer.
        std::vector<unsigned char> layer_read(const char *node, off_t pos, size_t n)
        {
                std::vector<unsigned char> v(n);
                int fd = sys_open(node, O_RDONLY);
                EXPECT_GE(fd, 0);
                // This goes through the machine's own system calls, not the FUSE mount, so it
                // gives a second view of the device to compare host I/O with. A short or failed
                // read marks the test failed, but the vector still comes back with n bytes.
                EXPECT_EQ(sys_pread(fd, v.data(), n, pos), (ssize_t)n);
                sys_close(fd);
                return v;
        }
        // Snapshot of the counters of the fixture's disk rd; a test with a second disk has to
        // query that one itself.
        struct disk_stats disk_stats()
        {
                struct disk_stats st;
                sd_disk_get_stats(ramdisk_sd(rd), &st);
                return st;
        }
};

// The i >> 9 term makes neighbouring sectors differ, since i * 31 alone repeats every 256 bytes.
// With seed 1, byte 0 is 7 and byte 512 is 8 (15872 + 7 + 1, modulo 256), so a sector that lands
// one place off shows up in a comparison.
std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
        std::vector<unsigned char> v(n);
        for (size_t i = 0; i < n; i++)
                v[i] = (unsigned char)(i * 31 + seed * 7 + (i >> 9));
        return v;
}

TEST_F(Export, ListsDevicesAsTheyComeAndGo)
{
        EXPECT_EQ(listing(), (std::set<std::string>{"sda", "sda1", "sda2"}));
        struct stat st;
        ASSERT_EQ(stat(file("sda").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, (off_t)disk_sectors * 512);
        ASSERT_EQ(stat(file("sda2").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 4096 * 512);

        struct ramdisk *second = make_disk(false);
        ASSERT_NE(second, nullptr);
        // There is no wait between creating the disk and listing, so a new device must be visible
        // as soon as ramdisk_create returns; likewise a removed one must be gone once
        // ramdisk_destroy returns.
        EXPECT_EQ(listing(), (std::set<std::string>{"sda", "sda1", "sda2", "sdb", "sdb1", "sdb2"}));
        ramdisk_destroy(second);
        EXPECT_EQ(listing(), (std::set<std::string>{"sda", "sda1", "sda2"}));
        EXPECT_NE(stat(file("sdb").c_str(), &st), 0);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_NE(stat(file("nosuch").c_str(), &st), 0);
}

// Host writes of every alignment land where the layer reads them, and
// layer writes are what the host reads back.
TEST_F(Export, HostReadsAndWritesReachTheDevice)
{
        struct io_case {
                off_t pos;
                size_t len;
        };
        // Where a position or an end is not a multiple of 512, the rest of that sector must
        // survive the write. Position 12345, for example, is byte 57 of sector 24, so the 57 bytes
        // before it have to stay as they were.
        const io_case cases[] = {
            {0, 4096},        // one aligned page
            {1000, 100},      // inside one sector
            {511, 1026},      // three sectors, both ends partial
            {4096, 1 << 20},  // a large aligned run
            {12345, 200000},  // a large unaligned run
            {2097152 - 7, 7}, // the last bytes of sda1
        };
        int fd = open(file("sda1").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        unsigned seed = 1;
        for (const io_case &c : cases) {
                SCOPED_TRACE("pos " + std::to_string(c.pos) + " len " + std::to_string(c.len));
                // Takes the whole 2 MiB partition, not just the written range, so that a stray
                // change anywhere in it is noticed.
                std::vector<unsigned char> before = layer_read("/dev/sda1", 0, 2 << 20);
                // A new seed per case keeps data left by an earlier, overlapping case from passing
                // for this one's.
                std::vector<unsigned char> data = pattern(c.len, seed++);
                ASSERT_EQ(pwrite(fd, data.data(), c.len, c.pos), (ssize_t)c.len);
                std::vector<unsigned char> after = layer_read("/dev/sda1", 0, 2 << 20);
                // Patches the new data into the old contents; the result is what the partition
                // must hold now, byte for byte.
                std::copy(data.begin(), data.end(), before.begin() + c.pos);
                EXPECT_TRUE(after == before) << "bytes around the write changed";

                std::vector<unsigned char> back(c.len);
                ASSERT_EQ(pread(fd, back.data(), c.len, c.pos), (ssize_t)c.len);
                EXPECT_TRUE(back == data);
        }
        close(fd);

        // The partition starts at sector 2048 of the disk.
        EXPECT_TRUE(layer_read("/dev/sda", 2048 * 512, 2 << 20) ==
                    layer_read("/dev/sda1", 0, 2 << 20));

        // The opposite direction: the layer writes and the host reads. No explicit sync comes
        // between, so the host must see the data once the layer's write and close have returned.
        std::vector<unsigned char> mine = pattern(8192, 99);
        int lfd = sys_open("/dev/sda2", O_RDWR);
        ASSERT_GE(lfd, 0);
        ASSERT_EQ(sys_pwrite(lfd, mine.data(), mine.size(), 65536), 8192);
        sys_close(lfd);
        std::vector<unsigned char> got(8192);
        fd = open(file("sda2").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pread(fd, got.data(), got.size(), 65536), 8192);
        close(fd);
        EXPECT_TRUE(got == mine);
}

TEST_F(Export, SplitsRequestsWithinTheQueueLimits)
{
        // At most 8 sectors a request: a 256 KiB write needs 64 bios or more.
        blk_queue_max_hw_sectors(ramdisk_sd(rd)->queue, 8);
        std::vector<unsigned char> data = pattern(256 << 10, 5);
        int fd = open(file("sda").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct blkfuse_stats before, after;
        blkfuse_get_stats(bf, &before);
        // Counters are compared as differences, because requests served before this point are
        // counted too.
        long writes_before = disk_stats().writes;
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 1 << 20), (ssize_t)data.size());
        blkfuse_get_stats(bf, &after);
        // The export's own count and the disk's must both grow by 64 or more: 256 KiB is 512
        // sectors, and 512 / 8 = 64. The limit was lowered after the export started, so it has to
        // be honoured on a running export.
        EXPECT_GE(after.bios - before.bios, 64);
        EXPECT_GE(disk_stats().writes - writes_before, 64);
        std::vector<unsigned char> back(data.size());
        ASSERT_EQ(pread(fd, back.data(), back.size(), 1 << 20), (ssize_t)back.size());
        EXPECT_TRUE(back == data);
        close(fd);
        EXPECT_TRUE(layer_read("/dev/sda", 1 << 20, data.size()) == data);
}

TEST_F(Export, FailedBiosComeBackAsEIO)
{
        struct disk_fault_plan plan = {};
        plan.read_fail_start = 100;
        plan.read_fail_end = 101;
        plan.write_fail_start = 200;
        plan.write_fail_end = 201;
        sd_disk_set_faults(ramdisk_sd(rd), &plan);

        int fd = open(file("sda").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> buf(4096);
        errno = 0;
        // The read covers sectors 98 to 105, with the failing sector 100 inside. The whole call
        // must fail; a short count for the two good sectors before it is not accepted.
        EXPECT_EQ(pread(fd, buf.data(), 4096, 98 * 512), -1);
        EXPECT_EQ(errno, EIO);
        errno = 0;
        EXPECT_EQ(pwrite(fd, buf.data(), 512, 200 * 512), -1);
        EXPECT_EQ(errno, EIO);
        // Elsewhere the device works on.
        EXPECT_EQ(pread(fd, buf.data(), 4096, 0), 4096);
        EXPECT_EQ(pwrite(fd, buf.data(), 4096, 8192), 4096);
        close(fd);
        struct blkfuse_stats st;
        blkfuse_get_stats(bf, &st);
        EXPECT_GE(st.errors, 2);
}

// The owner's read check fails reads of the devices it names, after their
// bios completed, with its own error; other devices and writes are served.
TEST_F(Export, AReadCheckFailsTheReadsItRefuses)
{
        // The fields are atomic because the check runs in the FUSE workers while the test thread
        // sets dev and reads asked.
        struct refusal {
                std::atomic<dev_t> dev{0};
                std::atomic<int> asked{0};
        } r;
        blkfuse_set_read_check(
            bf,
            [](void *ctx, dev_t dev) {
                    auto *rf = (refusal *)ctx;
                    // Counted before the comparison, so permitted and refused reads both add to
                    // it.
                    rf->asked++;
                    return dev == rf->dev.load() ? -EIO : 0;
            },
            &r);
        int fd1 = open(file("sda1").c_str(), O_RDWR), fd2 = open(file("sda2").c_str(), O_RDONLY);
        ASSERT_GE(fd1, 0);
        ASSERT_GE(fd2, 0);
        std::vector<unsigned char> buf(4096);
        EXPECT_EQ(pread(fd1, buf.data(), 4096, 0), 4096) << "nothing refused yet";
        dev_t sda1 = 0;
        ASSERT_EQ(device_node_lookup("/dev/sda1", NULL, &sda1, NULL, NULL), 0);
        // Set while fd1 is already open and has been read from: the check applies to each read,
        // not to the open.
        r.dev = sda1;
        errno = 0;
        EXPECT_EQ(pread(fd1, buf.data(), 4096, 0), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(pwrite(fd1, buf.data(), 4096, 0), 4096) << "writes are not checked";
        EXPECT_EQ(pread(fd2, buf.data(), 4096, 0), 4096) << "another device was refused";
        // r.dev still names sda1, so the next read succeeds only if the check is really gone.
        blkfuse_set_read_check(bf, nullptr, nullptr);
        EXPECT_EQ(pread(fd1, buf.data(), 4096, 0), 4096);
        close(fd1);
        close(fd2);
        // Three reads ran under the check: the first on sda1, the refused one, and the one on
        // sda2. The write and the read after the removal do not count.
        EXPECT_GE(r.asked.load(), 3);
}

TEST_F(Export, FsyncFlushesADiskWithACache)
{
        struct ramdisk *cached = make_disk(true);
        ASSERT_NE(cached, nullptr);
        int fd = open(file("sdb1").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> data = pattern(4096, 3);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), 4096);
        struct disk_stats before, after;
        // Taken after the write, so a flush counted from here on comes from the fsync and not from
        // the write before it.
        sd_disk_get_stats(ramdisk_sd(cached), &before);
        EXPECT_EQ(fsync(fd), 0);
        sd_disk_get_stats(ramdisk_sd(cached), &after);
        EXPECT_GT(after.flushes, before.flushes);
        close(fd);
        ramdisk_destroy(cached);
}

TEST_F(Export, StopsAtTheEndOfTheDevice)
{
        off_t size = 4096 * 512;
        int fd = open(file("sda1").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> buf(8192, 0xab);
        EXPECT_EQ(pread(fd, buf.data(), 4096, size), 0);
        // Just two sectors remain at size - 1024, so 8192 requested bytes give a short count of
        // 1024, for the write below as well. Exactly at the end, a read returns 0 while a write
        // fails with ENOSPC.
        EXPECT_EQ(pread(fd, buf.data(), 8192, size - 1024), 1024);
        EXPECT_EQ(pwrite(fd, buf.data(), 8192, size - 1024), 1024);
        errno = 0;
        EXPECT_EQ(pwrite(fd, buf.data(), 512, size), -1);
        EXPECT_EQ(errno, ENOSPC);
        // A file's size is its device's, so the host must not be able to change it.
        EXPECT_NE(ftruncate(fd, 4096), 0);
        close(fd);
        // Partition 2 starts right after: untouched.
        EXPECT_EQ(layer_read("/dev/sda2", 0, 512), std::vector<unsigned char>(512, 0));
}

} // namespace

namespace
{

// The thread's kernel wait channel ("request_wait_answer" while it waits for
// a FUSE answer).
std::string wchan(pid_t pid)
{
        std::string path = "/proc/" + std::to_string(pid) + "/wchan", s;
        FILE *f = fopen(path.c_str(), "r");
        if (!f)
                return s;
        char buf[128] = {};
        if (fgets(buf, sizeof(buf), f))
                s = buf;
        fclose(f);
        return s;
}

// A process that dies while one of its threads waits for its own export
// must still end: its guard aborts the connection once the workers are gone.
TEST(ExportGuard, ADyingProcessWaitingOnItsOwnExportEnds)
{
        ZEL_REQUIRE_HOST_BRIDGE();
        temp_dir tmp;
        std::string mnt = tmp.sub("mnt");
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The machine and the export's workers are created after the fork, since fork copies just
        // the calling thread. The child leaves through _exit, so neither destructors nor the rest
        // of the test run in it.
        if (child == 0) {
                close(pipefd[0]);
                zel::machine cm;
                struct disk_config cfg = {};
                cfg.nr_sectors = 2048;
                struct ramdisk *d = ramdisk_create(&cfg);
                struct blkfuse *cbf = nullptr;
                struct blkfuse_config bcfg = {mnt.c_str(), 2};
                if (IS_ERR(d) || blkfuse_start(&bcfg, &cbf))
                        _exit(1);
                // Opened before the delay is set, so the open cannot get stuck on it. The byte on
                // the pipe follows both steps and tells the parent that the setup is complete.
                int fd = open((mnt + "/sda").c_str(), O_RDONLY);
                // Every completion now takes ten minutes.
                struct disk_fault_plan plan = {};
                // 600000 ms is far beyond the parent's limits of 30 and 60 seconds, so the read
                // below is still unanswered when the kill arrives.
                plan.delay_msecs = 600000;
                sd_disk_set_faults(ramdisk_sd(d), &plan);
                if (fd < 0 || write(pipefd[1], "r", 1) != 1)
                        _exit(1);
                char buf[4096];
                if (pread(fd, buf, sizeof(buf), 0) < 0)
                        _exit(2);
                _exit(3);
        }
        // With its own write end closed, the parent's read returns 0 if the child exits early,
        // instead of blocking for ever.
        close(pipefd[1]);
        char c = 0;
        ASSERT_EQ(read(pipefd[0], &c, 1), 1);
        close(pipefd[0]);
        // The byte was sent before the pread, so the parent still has to watch for the child to
        // block in it; a kill before that would not exercise the hang.
        bool waiting = zel::host::test::poll_until(
            [&] { return wchan(child).find("request_wait_answer") != std::string::npos; },
            std::chrono::seconds(30), std::chrono::milliseconds(10));
        EXPECT_TRUE(waiting) << "the child never waited on its export";
        // SIGKILL cannot be caught, so the child gets no chance to call blkfuse_stop or unmount.
        kill(child, SIGKILL);
        // A hang lasts for ever; a loaded machine may take a while to end it.
        bool ended =
            zel::host::test::poll_until([&] { return waitpid(child, nullptr, WNOHANG) == child; },
                                        std::chrono::seconds(60), std::chrono::milliseconds(10));
        EXPECT_TRUE(ended) << "the dying process hangs on its own export";
        // The connection's directory is named after the mount's device number: major 0 and minor
        // 57 give (0 << 20) | 57 = 57. Aborting it fails the pending requests, which lets the
        // child finish and the blocking waitpid return.
        if (!ended) {
                // Free it by hand so the test run can go on; never look at
                // the hung mount itself.
                for (const zel::host::mount_entry &e : zel::host::host_mounts())
                        if (e.target == mnt)
                                zel::host::test::sh("echo 1 > /sys/fs/fuse/connections/" +
                                                    std::to_string((e.major << 20) | e.minor) +
                                                    "/abort");
                waitpid(child, nullptr, 0);
        }
        // The killed child left its mount behind; it is cleared here before the check that nothing
        // is mounted.
        zel::host::clear_stale(nullptr);
        EXPECT_FALSE(zel::host::is_mount_point(mnt));
}

} // namespace
