// RAM disk: partitions from a real MBR image, user-side I/O through block
// nodes, partial-sector writes, ends of devices, the fault plan.
#include "kernel/drivers/ramdisk.h"

#include "kernel/blk_internal.h"
#include "kernel/fault.h"
#include "kernel/ioctl.h"
#include "kernel/machine.h"
#include "kernel/sched.h"
#include "kernel/syscalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// A 32 MiB image with an MBR made by sfdisk: sda1 at 2048 (8 MiB), an
// extended partition holding sda5 (4 MiB).
std::string make_mbr_image()
{
        // The caller owns the file and has to unlink it. ftruncate grows it to 32 MiB of zeros,
        // 65536 sectors, before sfdisk opens it by name.
        char tmpl[] = "/tmp/zel-rd-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, 32 << 20), 0);
        close(fd);
        // Sizes are in sectors: sda1 ends at 2048 + 16384 = 18432, where the extended partition
        // (type 5) begins. The logical partition lies 2048 sectors inside it, which leaves room
        // for its own table sector at 18432. Logical partitions are numbered from 5.
        std::string cmd = std::string("printf 'label: dos\\nstart=2048, size=16384, type=83\\n"
                                      "start=18432, size=20480, type=5\\nstart=20480, "
                                      "size=8192, type=83\\n' | sfdisk -q ") +
                          tmpl + " >/dev/null 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0);
        return tmpl;
}

// Fixture with one machine per test and at most one disk in rd. The machine is a member, so it
// goes away only after TearDown has destroyed the disk. A test that makes a further disk destroys
// it itself.
class RamDisk : public ::testing::Test
{
      protected:
        zel::machine m;
        struct ramdisk *rd = nullptr;
        std::string image;

        void TearDown() override
        {
                ramdisk_destroy(rd);
                if (!image.empty())
                        unlink(image.c_str());
        }
        // With no declared partitions and no size in cfg, both come from the image: its table and
        // its length. The name is kept in the fixture because TearDown unlinks the file through
        // it.
        void create_from_image()
        {
                image = make_mbr_image();
                struct disk_config cfg = {};
                cfg.image = image.c_str();
                rd = ramdisk_create(&cfg);
                ASSERT_FALSE(IS_ERR(rd)) << PTR_ERR(rd);
        }
        // A zeroed 4 MiB disk without a table. sda1 covers disk sectors 64 to 1087 and sda2
        // sectors 4096 to 8191, the last of the disk. Fault plans use disk-wide sectors, so tests
        // have to add these starts.
        void create_declared()
        {
                struct disk_config cfg = {};
                cfg.nr_sectors = 8192;
                cfg.nr_parts = 2;
                cfg.parts[0] = {1, 64, 1024};
                cfg.parts[1] = {2, 4096, 4096};
                rd = ramdisk_create(&cfg);
                ASSERT_FALSE(IS_ERR(rd)) << PTR_ERR(rd);
        }
};

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. Two patterns with
// different seeds differ in every byte, which lets a test tell whose write it reads back.
std::vector<unsigned char> pattern(size_t n, unsigned char seed)
{
        std::vector<unsigned char> v(n);
        for (size_t i = 0; i < n; i++)
                v[i] = (unsigned char)(seed + i * 7);
        return v;
}

TEST_F(RamDisk, PartitionsFromAnSfdiskImage)
{
        create_from_image();
        struct gendisk *disk = ramdisk_disk(rd);
        EXPECT_STREQ(disk->disk_name, "sda");
        EXPECT_EQ(disk->major, 8);
        EXPECT_EQ(disk->first_minor, 0);
        EXPECT_EQ(get_capacity(disk), (sector_t)(32 << 20) / 512);
        // A partition found by disk_get_part comes with a reference, dropped by disk_put_part
        // below.
        struct hd_struct *p1 = disk_get_part(disk, 1);
        struct hd_struct *p5 = disk_get_part(disk, 5);
        ASSERT_TRUE(p1 && p5);
        EXPECT_EQ(p1->start_sect, 2048u);
        EXPECT_EQ(p1->nr_sects, 16384u);
        EXPECT_EQ(p5->start_sect, 20480u);
        EXPECT_EQ(p5->nr_sects, 8192u);
        EXPECT_EQ(part_devt(p5), MKDEV(8, 5));
        disk_put_part(p1);
        disk_put_part(p5);
        dev_t dev;
        ASSERT_EQ(device_node_lookup("/dev/sda5", nullptr, &dev, nullptr, nullptr), 0);
        EXPECT_EQ(dev, MKDEV(8, 5));
        EXPECT_EQ(device_node_lookup("/dev/sda3", nullptr, nullptr, nullptr, nullptr), -ENOENT);
        EXPECT_TRUE(zel::dmesg_contains(" sda: sda1 sda2 sda5"));
}

TEST_F(RamDisk, SecondDiskIsSdb)
{
        create_declared();
        struct disk_config cfg = {};
        cfg.nr_sectors = 64;
        // rd holds index 0, so this disk gets index 1 and first minor 1 * 16 = 16. TearDown does
        // not know it, hence the destroy below.
        struct ramdisk *rd2 = ramdisk_create(&cfg);
        ASSERT_FALSE(IS_ERR(rd2));
        EXPECT_STREQ(ramdisk_disk(rd2)->disk_name, "sdb");
        EXPECT_EQ(ramdisk_disk(rd2)->first_minor, 16);
        ramdisk_destroy(rd2);
}

TEST_F(RamDisk, PartitionWriteLandsAtTheDiskOffset)
{
        create_from_image();
        int p5 = sys_open("/dev/sda5", O_RDWR);
        int whole = sys_open("/dev/sda", O_RDWR);
        ASSERT_GE(p5, 0);
        ASSERT_GE(whole, 0);
        // Three pages go to byte 8192 of sda5, its sector 16, which is sector 20480 + 16 = 20496
        // of the disk. Reading them back through sda shows that the partition's start was added
        // exactly once.
        auto data = pattern(3 * 4096, 1);
        ASSERT_EQ(sys_pwrite(p5, data.data(), data.size(), 8192), (ssize_t)data.size());
        std::vector<unsigned char> back(data.size());
        ASSERT_EQ(sys_pread(whole, back.data(), back.size(), 20480LL * 512 + 8192),
                  (ssize_t)back.size());
        EXPECT_EQ(back, data);
        // Cleared so that the second comparison cannot pass on bytes left by the first read.
        std::fill(back.begin(), back.end(), 0);
        ASSERT_EQ(sys_pread(p5, back.data(), back.size(), 8192), (ssize_t)back.size());
        EXPECT_EQ(back, data);
        EXPECT_EQ(sys_fsync(p5), 0);
        sys_close(p5);
        sys_close(whole);
}

TEST_F(RamDisk, UnalignedWritesKeepTheRestOfTheirSectors)
{
        create_declared();
        int fd = sys_open("/dev/sda1", O_RDWR);
        ASSERT_GE(fd, 0);
        // base models the first 8192 bytes of sda1. Each patch goes both to the disk and into
        // base, so the two must match at the end even where patches overlap.
        auto base = pattern(8192, 3);
        ASSERT_EQ(sys_pwrite(fd, base.data(), base.size(), 0), 8192);
        // The cases by what they touch: inside sector 0; across the sector boundary at 512; across
        // the page boundary at 4096; bytes 1000 to 5999, with a partial sector at both ends and
        // whole ones between; the last byte of sector 0.
        struct cases {
                off_t pos;
                size_t len;
        } table[] = {{1, 10}, {500, 30}, {4090, 12}, {1000, 5000}, {511, 1}};
        for (auto &c : table) {
                auto patch = pattern(c.len, (unsigned char)(c.pos + 100));
                ASSERT_EQ(sys_pwrite(fd, patch.data(), c.len, c.pos), (ssize_t)c.len);
                std::copy(patch.begin(), patch.end(), base.begin() + c.pos);
        }
        std::vector<unsigned char> back(8192);
        ASSERT_EQ(sys_pread(fd, back.data(), back.size(), 0), 8192);
        EXPECT_EQ(back, base);
        std::vector<unsigned char> small(7);
        ASSERT_EQ(sys_pread(fd, small.data(), 7, 4093), 7);
        EXPECT_TRUE(std::equal(small.begin(), small.end(), base.begin() + 4093));
        sys_close(fd);
}

TEST_F(RamDisk, EndsOfDevices)
{
        create_declared();
        int fd = sys_open("/dev/sda1", O_RDWR); // 1024 sectors
        ASSERT_GE(fd, 0);
        const off_t end = 1024 * 512;
        std::vector<unsigned char> buf(8192, 0x5a);
        EXPECT_EQ(sys_pread(fd, buf.data(), 4096, end), 0);
        EXPECT_EQ(sys_pread(fd, buf.data(), 8192, end - 1024), 1024);
        // A write that crosses the end is cut to the one sector left, as reads are. One that
        // starts at the end has no room at all and fails with ENOSPC, where a read returns 0.
        EXPECT_EQ(sys_pwrite(fd, buf.data(), 4096, end - 512), 512);
        EXPECT_EQ(sys_pwrite(fd, buf.data(), 4096, end), -1);
        EXPECT_EQ(errno, ENOSPC);
        // The next partition starts far away and was not touched.
        int p2 = sys_open("/dev/sda2", O_RDONLY);
        ASSERT_GE(p2, 0);
        EXPECT_EQ(sys_pread(p2, buf.data(), 512, 0), 512);
        EXPECT_EQ(buf[0], 0);
        sys_close(p2);
        sys_close(fd);
}

TEST_F(RamDisk, ReadErrorReachesPreadAsEio)
{
        create_declared();
        struct disk_fault_plan plan = {};
        // The plan counts sectors of the whole disk, so sda1's start of 64 is added. Sectors 80 to
        // 87 are bytes 8192 to 12287 of sda1; the read at 0 covers sectors 64 to 71 and stays
        // clear of them.
        plan.read_fail_start = 64 + 16; // the partition's sectors 16..23
        plan.read_fail_end = 64 + 24;
        sd_disk_set_faults(ramdisk_sd(rd), &plan);
        int fd = sys_open("/dev/sda1", O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> buf(4096);
        EXPECT_EQ(sys_pread(fd, buf.data(), 4096, 0), 4096);
        EXPECT_EQ(sys_pread(fd, buf.data(), 4096, 8192), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(sys_pwrite(fd, buf.data(), 4096, 8192), 4096) << "writes still work";
        // An unaligned write must read its sector first: that read fails.
        EXPECT_EQ(sys_pwrite(fd, buf.data(), 100, 8192 + 10), -1);
        EXPECT_EQ(errno, EIO);

        // sd_disk_set_faults copies the plan, so the variable can be reused. The new plan replaces
        // the old one completely: reads work again and writes fail anywhere on the disk.
        plan = {};
        plan.write_fail_start = 0;
        plan.write_fail_end = 8192;
        sd_disk_set_faults(ramdisk_sd(rd), &plan);
        EXPECT_EQ(sys_pwrite(fd, buf.data(), 4096, 0), -1);
        EXPECT_EQ(errno, EIO);
        struct disk_stats st;
        sd_disk_get_stats(ramdisk_sd(rd), &st);
        // Three failed bios: the read at 8192, the read made for the unaligned write, and the last
        // write. Changing the plan does not reset the counts.
        EXPECT_EQ(st.failed, 3);
        sys_close(fd);
}

// Writers and readers on many tasks at once, on pages of their own and on
// one page they share: every task's pages hold its data afterwards, the
// shared page one whole write, and the disk counted every bio. A fault plan
// cleared again fails nothing.
TEST_F(RamDisk, ConcurrentTasksKeepTheirPagesAndTheCounts)
{
        create_declared();
        struct disk_fault_plan plan = {};
        // Sectors 64 to 71 are the shared page of sda1. Were the plan still in force after the
        // nullptr call, the read of that page at the end would fail.
        plan.read_fail_start = 64;
        plan.read_fail_end = 72;
        sd_disk_set_faults(ramdisk_sd(rd), &plan);
        sd_disk_set_faults(ramdisk_sd(rd), nullptr);
        struct disk_stats before;
        sd_disk_get_stats(ramdisk_sd(rd), &before);
        constexpr int kTasks = 8, kRounds = 50;
        constexpr off_t kShared = 0; // page 0 of sda1, written by everyone
        {
                // The task threads live only in this inner block; the checks after it count on
                // their having finished.
                std::vector<std::unique_ptr<zel::task_thread>> tasks;
                for (int k = 0; k < kTasks; k++)
                        tasks.push_back(std::make_unique<zel::task_thread>("worker", [k] {
                                int fd = sys_open("/dev/sda1", O_RDWR);
                                ASSERT_GE(fd, 0);
                                auto mine = pattern(4096, (unsigned char)(k + 1));
                                std::vector<unsigned char> back(4096);
                                // Page 0 is shared, so task k owns page k + 1: task 0 writes at
                                // 4096, task 7 at 32768.
                                off_t own = (off_t)(k + 1) * 4096;
                                for (int r = 0; r < kRounds; r++) {
                                        ASSERT_EQ(sys_pwrite(fd, mine.data(), 4096, own), 4096);
                                        ASSERT_EQ(sys_pwrite(fd, mine.data(), 4096, kShared), 4096);
                                        ASSERT_EQ(sys_pread(fd, back.data(), 4096, own), 4096);
                                        // Only the task's own page can be compared here, since
                                        // another task may overwrite the shared one at any moment.
                                        ASSERT_EQ(back, mine);
                                }
                                sys_close(fd);
                        }));
        }
        int fd = sys_open("/dev/sda1", O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> shared(4096);
        ASSERT_EQ(sys_pread(fd, shared.data(), 4096, kShared), 4096);
        bool whole = false;
        // Which task writes last is open, so a match with one of the patterns is enough. A mix of
        // two writes matches none of them.
        for (int k = 0; k < kTasks; k++)
                whole = whole || shared == pattern(4096, (unsigned char)(k + 1));
        EXPECT_TRUE(whole) << "the shared page mixes two writes";
        sys_close(fd);
        struct disk_stats after;
        sd_disk_get_stats(ramdisk_sd(rd), &after);
        // Each 4096-byte call is one bio of 8 sectors: 2 * 8 * 50 = 800 writes with 6400 sectors,
        // and 400 reads plus the one of the shared page above.
        EXPECT_EQ(after.writes - before.writes, 2L * kTasks * kRounds);
        EXPECT_EQ(after.reads - before.reads, (long)kTasks * kRounds + 1);
        EXPECT_EQ(after.sectors_written - before.sectors_written, 2L * kTasks * kRounds * 8);
        EXPECT_EQ(after.failed, before.failed);
}

TEST_F(RamDisk, CompletesInTheSubmittersContext)
{
        create_declared();
        struct block_device *bdev = blkdev_get_by_dev(MKDEV(8, 0), FMODE_READ, nullptr);
        ASSERT_FALSE(IS_ERR(bdev));
        // The start values are the opposite of what the test expects, so both checks can pass only
        // if the callback ran and set them.
        struct probe {
                bool done = false;
                bool in_irq = true;
        } p;
        struct bio *bio = bio_alloc(GFP_KERNEL, 1);
        struct page *page = alloc_page(GFP_KERNEL);
        bio->bi_bdev = bdev;
        bio->bi_private = &p;
        // bi_end_io is a plain function pointer, so the lambda cannot capture p. It finds p
        // through bi_private, which has to be set before submit_bio.
        bio->bi_end_io = [](struct bio *b, int) {
                probe *pp = static_cast<probe *>(b->bi_private);
                pp->done = true;
                pp->in_irq = in_interrupt();
        };
        ASSERT_EQ(bio_add_page(bio, page, 4096, 0), 4096);
        submit_bio(READ, bio);
        EXPECT_TRUE(p.done) << "completed before submit_bio returned";
        EXPECT_FALSE(p.in_irq);
        bio_put(bio);
        __free_page(page);
        blkdev_put(bdev, FMODE_READ);
}

TEST_F(RamDisk, BadConfigurations)
{
        struct disk_config cfg = {};
        // With neither a size nor an image there is nothing to take a capacity from. The failing
        // results are not stored in rd, so TearDown does not get an error pointer from them.
        EXPECT_EQ(PTR_ERR(ramdisk_create(&cfg)), -EINVAL);
        cfg.image = "/nonexistent/zel-image";
        EXPECT_EQ(PTR_ERR(ramdisk_create(&cfg)), -ENOENT);
        cfg = {};
        cfg.nr_sectors = 1024;
        cfg.nr_parts = 1;
        // Sectors 1000 to 1099 do not fit into 1024. sd_declare_parts only logs the refusal, so
        // the disk comes up without sda1.
        cfg.parts[0] = {1, 1000, 100}; // past the end: refused, disk still made
        rd = ramdisk_create(&cfg);
        ASSERT_FALSE(IS_ERR(rd));
        EXPECT_EQ(disk_get_part(ramdisk_disk(rd), 1), nullptr);
}

TEST_F(RamDisk, BadUserBufferIsEfaultAndLosesNothing)
{
        create_declared();
        int fd = sys_open("/dev/sda1", O_RDWR);
        ASSERT_GE(fd, 0);
        auto data = pattern(4096, 9);
        ASSERT_EQ(sys_pwrite(fd, data.data(), 4096, 0), 4096);
        // The failing copy from the user must not damage the page written before; the last read
        // compares it with data.
        EXPECT_EQ(sys_pwrite(fd, nullptr, 4096, 0), -1);
        EXPECT_EQ(errno, EFAULT);
        EXPECT_EQ(sys_pread(fd, nullptr, 4096, 0), -1);
        EXPECT_EQ(errno, EFAULT);
        std::vector<unsigned char> back(4096);
        ASSERT_EQ(sys_pread(fd, back.data(), 4096, 0), 4096);
        EXPECT_EQ(back, data);
        sys_close(fd);
}

TEST_F(RamDisk, CleanShutdownAfterUse)
{
        create_from_image();
        int fd = sys_open("/dev/sda5", O_RDWR);
        ASSERT_GE(fd, 0);
        auto data = pattern(4096, 2);
        ASSERT_EQ(sys_pwrite(fd, data.data(), 4096, 0), 4096);
        sys_close(fd);
        // Destroyed by hand so that shutdown does not find this disk still present. rd is cleared
        // because TearDown would otherwise destroy it a second time.
        ramdisk_destroy(rd);
        rd = nullptr;
        EXPECT_EQ(m.shutdown(), "");
}

TEST_F(RamDisk, IoctlsSizeAndRereadPartitions)
{
        struct disk_config cfg = {};
        // 65536 sectors, as large as the image made below, so the image's table fits this disk.
        cfg.nr_sectors = (32 << 20) / 512;
        rd = ramdisk_create(&cfg);
        ASSERT_FALSE(IS_ERR(rd));
        int fd = sys_open("/dev/sda", O_RDWR);
        ASSERT_GE(fd, 0);
        u64 bytes = 0;
        EXPECT_EQ(sys_ioctl(fd, _IOR(0x12, 114, size_t), (unsigned long)&bytes), 0);
        EXPECT_EQ(bytes, 32u << 20);
        int ssz = 0;
        EXPECT_EQ(sys_ioctl(fd, _IO(0x12, 104), (unsigned long)&ssz), 0);
        EXPECT_EQ(ssz, 512);
        EXPECT_EQ(sys_ioctl(fd, _IO(0x12, 0x7f), 0), -1);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(device_node_lookup("/dev/sda1", nullptr, nullptr, nullptr, nullptr), -ENOENT);

        // Write the table of an sfdisk image onto the disk and re-read it.
        image = make_mbr_image();
        // The table sits in two sectors: the MBR at 0 and the logical partition's entry in the
        // first sector of the extended partition, 18432. Without the second one sda5 would not be
        // found.
        std::vector<unsigned char> mbr(512), ebr(512);
        int img = open(image.c_str(), O_RDONLY);
        ASSERT_EQ(pread(img, mbr.data(), 512, 0), 512);
        ASSERT_EQ(pread(img, ebr.data(), 512, 18432LL * 512), 512);
        close(img);
        ASSERT_EQ(sys_pwrite(fd, mbr.data(), 512, 0), 512);
        ASSERT_EQ(sys_pwrite(fd, ebr.data(), 512, 18432LL * 512), 512);
        EXPECT_EQ(sys_ioctl(fd, _IO(0x12, 95), 0), 0);
        EXPECT_EQ(device_node_lookup("/dev/sda1", nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(device_node_lookup("/dev/sda5", nullptr, nullptr, nullptr, nullptr), 0);
        int p1 = sys_open("/dev/sda1", O_RDONLY);
        ASSERT_GE(p1, 0);
        EXPECT_EQ(sys_ioctl(fd, _IO(0x12, 95), 0), -1) << "busy while a partition is open";
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(sys_ioctl(p1, _IO(0x12, 95), 0), -1);
        EXPECT_EQ(errno, EINVAL);
        sys_close(p1);
        sys_close(fd);
}

// Every failing allocation or registration on the way (disk, queue, major,
// pages, bios, nodes) fails its step cleanly and leaks nothing.
TEST(RamDiskFaults, SweepCreateWriteRead)
{
        std::string image = make_mbr_image();
        for (const char *point : {"alloc", "queue", "disk", "blkdev"}) {
                int runs = fault_sweep(point, [&] {
                        // Each run builds and shuts down its own machine, so a failed step leaves
                        // nothing for the next run. The fixture's machine would outlive the runs,
                        // so this is a plain TEST.
                        zel::machine m;
                        struct disk_config cfg = {};
                        cfg.image = image.c_str();
                        struct ramdisk *rd = ramdisk_create(&cfg);
                        if (!IS_ERR(rd)) {
                                int fd = sys_open("/dev/sda1", O_RDWR);
                                if (fd >= 0) {
                                        auto data = pattern(8192, 4);
                                        // Bytes 512 to 8703 touch three pages, the first and the
                                        // last only in part. The write must be whole or fail with
                                        // ENOMEM. EXPECT is used because an early return would
                                        // skip the close and the destroy.
                                        ssize_t w = sys_pwrite(fd, data.data(), 8192, 512);
                                        EXPECT_TRUE(w == 8192 || (w == -1 && errno == ENOMEM))
                                            << w << " " << errno;
                                        std::vector<unsigned char> back(8192);
                                        ssize_t r = sys_pread(fd, back.data(), 8192, 512);
                                        if (w == 8192 && r == 8192) {
                                                EXPECT_EQ(back, data);
                                        }
                                        sys_close(fd);
                                }
                                ramdisk_destroy(rd);
                        }
                        EXPECT_EQ(m.shutdown(), "") << point;
                });
                EXPECT_GT(runs, 1) << point;
        }
        unlink(image.c_str());
}

} // namespace
