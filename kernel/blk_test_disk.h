// Test helper: a probe disk whose make_request_fn is a callable the test
// supplies (by default it records the bio and completes it at once).
// Header-only, for the block layer's tests.
#pragma once

#include "kernel/block.h"
#include "kernel/machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace zel_test
{

struct probe_disk {
        int major = 0;
        struct gendisk *disk = nullptr;
        struct request_queue *q = nullptr;
        // Runs for every bio that reaches the queue; nullptr: record, complete 0.
        std::function<void(struct request_queue *, struct bio *)> on_bio;
        struct seen {
                struct bio *bio;
                struct block_device *bdev;
                sector_t sector;
                unsigned int size;
                unsigned long rw;
        };
        std::vector<seen> log;

        static void make_request(struct request_queue *q, struct bio *bio)
        {
                probe_disk *p = static_cast<probe_disk *>(q->queuedata);
                p->log.push_back({bio, bio->bi_bdev, bio->bi_sector, bio->bi_size, bio->bi_rw});
                if (p->on_bio)
                        p->on_bio(q, bio);
                else
                        bio_endio(bio, 0);
        }

        // A disk "probeN" of `sectors`, `minors`, the queue's default limits.
        void create(const char *disk_name, sector_t sectors, int minors = 1, bool scan = false)
        {
                snprintf(name, sizeof(name), "%s", disk_name);
                major = register_blkdev(0, name);
                ASSERT_GT(major, 0);
                q = blk_alloc_queue(GFP_KERNEL);
                ASSERT_NE(q, nullptr);
                blk_queue_make_request(q, make_request);
                q->queuedata = this;
                disk = alloc_disk(minors);
                ASSERT_NE(disk, nullptr);
                disk->major = major;
                disk->first_minor = 0;
                disk->queue = q;
                snprintf(disk->disk_name, DISK_NAME_LEN, "%s", name);
                set_capacity(disk, sectors);
                if (!scan)
                        disk->flags |= GENHD_FL_NO_PART_SCAN;
                add_disk(disk);
        }

        void destroy()
        {
                if (!disk)
                        return;
                del_gendisk(disk);
                blk_cleanup_queue(q);
                put_disk(disk);
                unregister_blkdev(major, name);
                disk = nullptr;
        }
        char name[DISK_NAME_LEN] = "";

        dev_t devt(int partno = 0) const
        {
                return MKDEV(major, partno);
        }
};

// Opens device `dev` read-write; the test closes with blkdev_put.
static inline struct block_device *open_bdev(dev_t dev)
{
        struct block_device *bdev = blkdev_get_by_dev(dev, FMODE_READ | FMODE_WRITE, nullptr);
        EXPECT_FALSE(IS_ERR(bdev)) << PTR_ERR(bdev);
        return IS_ERR(bdev) ? nullptr : bdev;
}

// A bio of one fresh page of `len` bytes at `sector` on `bdev`.
static inline struct bio *page_bio(struct block_device *bdev, sector_t sector, unsigned int len,
                                   bio_end_io_t *end_io, void *priv)
{
        struct bio *bio = bio_alloc(GFP_KERNEL, 1);
        EXPECT_NE(bio, nullptr);
        bio->bi_bdev = bdev;
        bio->bi_sector = sector;
        bio->bi_end_io = end_io;
        bio->bi_private = priv;
        struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
        EXPECT_EQ(bio_add_page(bio, page, len, 0), (int)len);
        return bio;
}

// Frees the pages and drops the bio of page_bio.
static inline void free_page_bio(struct bio *bio)
{
        for (int i = 0; i < bio->bi_vcnt; i++)
                __free_page(bio->bi_io_vec[i].bv_page);
        bio_put(bio);
}

// Records completions: count and last error.
struct end_record {
        int calls = 0;
        int error = 1;
        static void end_io(struct bio *bio, int err)
        {
                end_record *r = static_cast<end_record *>(bio->bi_private);
                r->calls++;
                r->error = err;
        }
};

} // namespace zel_test
