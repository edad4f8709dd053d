// Image disk: a host file with an sfdisk MBR, writes that reach the file,
// completions from the completion context, flushes, faults and delays.
#include "kernel/drivers/imagedisk.h"

#include "kernel/machine.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "kernel/syscalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Each test gets its own machine `m` and a fresh image file. `m` is a member, so it outlives
// TearDown and the disk is removed while the machine still exists. A test calls create() itself,
// which lets it choose the cache setting or make no disk at all.
class ImageDisk : public ::testing::Test
{
      protected:
        zel::machine m;
        struct imagedisk *id = nullptr;
        std::string path;

        void SetUp() override
        {
                char tmpl[] = "/tmp/zel-img-XXXXXX";
                int fd = mkstemp(tmpl);
                ASSERT_GE(fd, 0);
                // 16 << 20 bytes is 32768 sectors, room for both partitions below: the second ends
                // at 10240 + 8192 = 18432.
                ASSERT_EQ(ftruncate(fd, 16 << 20), 0);
                close(fd);
                path = tmpl;
                // The table has to be in the image before create(), because the partitions are
                // read from it when the disk is added.
                std::string cmd = "printf 'label: dos\\nstart=2048, size=8192, type=83\\n"
                                  "start=10240, size=8192, type=83\\n' | sfdisk -q " +
                                  path + " >/dev/null 2>&1";
                ASSERT_EQ(system(cmd.c_str()), 0);
        }
        void TearDown() override
        {
                // A test that made no disk leaves `id` NULL, which imagedisk_destroy ignores.
                imagedisk_destroy(id);
                unlink(path.c_str());
        }
        // `nr_sectors` stays 0, so the disk takes the size of the whole image. The function
        // returns void because ASSERT_FALSE needs that; a failed assertion leaves only this
        // function, not the calling test.
        void create(bool cache = false)
        {
                struct disk_config cfg = {};
                cfg.image = path.c_str();
                cfg.write_cache = cache;
                id = imagedisk_create(&cfg);
                ASSERT_FALSE(IS_ERR(id)) << PTR_ERR(id);
        }
        // Reads the image through a host descriptor of its own, past the simulated block layer, so
        // it shows what the driver really wrote.
        std::vector<unsigned char> host_read(off_t pos, size_t n)
        {
                std::vector<unsigned char> v(n);
                int fd = open(path.c_str(), O_RDONLY);
                EXPECT_EQ(pread(fd, v.data(), n, pos), (ssize_t)n);
                close(fd);
                return v;
        }
};

TEST_F(ImageDisk, PartitionsAndWritesReachTheImage)
{
        create();
        struct gendisk *disk = imagedisk_disk(id);
        EXPECT_EQ(get_capacity(disk), (sector_t)(16 << 20) / 512);
        struct hd_struct *p2 = disk_get_part(disk, 2);
        ASSERT_NE(p2, nullptr);
        EXPECT_EQ(p2->start_sect, 10240u);
        disk_put_part(p2);

        int fd = sys_open("/dev/sda2", O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> data(8192);
        for (size_t i = 0; i < data.size(); i++)
                data[i] = (unsigned char)(i * 13 + 1);
        ASSERT_EQ(sys_pwrite(fd, data.data(), data.size(), 4096), 8192);
        // Offset 4096 in sda2 is disk sector 10240 + 8 = 10248. No fsync comes first: the data
        // must be in the file once sys_pwrite returns.
        EXPECT_EQ(host_read(10240LL * 512 + 4096, 8192), data);
        std::vector<unsigned char> back(8192);
        ASSERT_EQ(sys_pread(fd, back.data(), back.size(), 4096), 8192);
        EXPECT_EQ(back, data);
        sys_close(fd);
}

// `error` starts at 1, which is neither success nor a negative errno, so a 0 proves that end_io
// ran.
struct irq_probe {
        struct completion done;
        bool in_irq = false;
        int error = 1;
        static void end_io(struct bio *bio, int err)
        {
                irq_probe *p = static_cast<irq_probe *>(bio->bi_private);
                p->in_irq = in_interrupt();
                p->error = err;
                // Must come last: the probe lives on the waiter's stack and may be gone once the
                // waiter wakes.
                complete(&p->done);
        }
};

TEST_F(ImageDisk, CompletesFromTheCompletionContext)
{
        create();
        struct block_device *bdev = blkdev_get_by_dev(MKDEV(8, 1), FMODE_READ, nullptr);
        ASSERT_FALSE(IS_ERR(bdev));
        irq_probe p;
        init_completion(&p.done);
        struct bio *bio = bio_alloc(GFP_KERNEL, 1);
        struct page *page = alloc_page(GFP_KERNEL);
        bio->bi_bdev = bdev;
        bio->bi_end_io = irq_probe::end_io;
        bio->bi_private = &p;
        ASSERT_EQ(bio_add_page(bio, page, 4096, 0), 4096);
        submit_bio(READ, bio);
        // The driver fills the page from the completion context, so bio, page and device must stay
        // until this returns.
        wait_for_completion(&p.done);
        EXPECT_TRUE(p.in_irq);
        EXPECT_EQ(p.error, 0);
        bio_put(bio);
        __free_page(page);
        blkdev_put(bdev, FMODE_READ);
}

TEST_F(ImageDisk, FsyncSendsAFlushOnlyWithACache)
{
        for (bool cache : {false, true}) {
                create(cache);
                int fd = sys_open("/dev/sda", O_RDWR);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(sys_fsync(fd), 0);
                struct disk_stats st;
                sd_disk_get_stats(imagedisk_sd(id), &st);
                EXPECT_EQ(st.flushes, cache ? 1 : 0);
                sys_close(fd);
                imagedisk_destroy(id);
                // Keeps TearDown from destroying the same disk a second time.
                id = nullptr;
        }
}

TEST_F(ImageDisk, FaultsAndDelays)
{
        create();
        m.set_time_scale(1000);
        struct disk_fault_plan plan = {};
        // Fault sectors count from the disk's start, and 2048 is the first sector of sda1. The
        // 512-byte read at offset 0 hits it; the read at 4096 covers sectors 2056 to 2063 and
        // succeeds, though delayed.
        plan.read_fail_start = 2048;
        plan.read_fail_end = 2049;
        plan.delay_msecs = 50;
        sd_disk_set_faults(imagedisk_sd(id), &plan);
        int fd = sys_open("/dev/sda1", O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> buf(4096);
        EXPECT_EQ(sys_pread(fd, buf.data(), 512, 0), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(sys_pread(fd, buf.data(), 4096, 4096), 4096);
        sys_close(fd);
}

TEST_F(ImageDisk, BadImages)
{
        struct disk_config cfg = {};
        EXPECT_EQ(PTR_ERR(imagedisk_create(&cfg)), -EINVAL);
        cfg.image = "/nonexistent/zel-image";
        EXPECT_EQ(PTR_ERR(imagedisk_create(&cfg)), -ENOENT);
        cfg.image = "/tmp";
        // The open asks for O_RDWR, which the host refuses for a directory. With `read_only` set
        // the open would succeed and the file type check would give -EINVAL instead.
        EXPECT_EQ(PTR_ERR(imagedisk_create(&cfg)), -EISDIR);
}

} // namespace
