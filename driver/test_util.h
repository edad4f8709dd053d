// Small helpers shared by the driver's tests: the kernel log as a test reads
// it, a one-page bio whose completion the test waits for, and a disk known
// only by its numbers.
#pragma once

#include "kernel/block.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sync.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zel_test
{

// The log lines kept since boot (or the last log_clear), oldest first.
inline std::vector<struct log_line> log_lines()
{
        std::vector<struct log_line> lines;
        struct log_line line;

        for (u64 seq = 0; seq < log_next_seq(); seq++)
                if (log_read_line(seq, &line) == 0)
                        lines.push_back(line);
        return lines;
}

// Number of log lines since boot (or log_clear) that read exactly `text` at
// `level` (any level when negative).
inline int log_count(const char *text, int level = -1)
{
        int n = 0;

        for (const struct log_line &line : log_lines())
                if ((level < 0 || line.level == level) && strcmp(line.text, text) == 0)
                        n++;
        return n;
}

// Number of lines in the log buffer now.
inline int log_size()
{
        return (int)log_lines().size();
}

// Completion of a test bio: its status (1 until it ends) and a wake-up for
// the submitter.
struct bio_result {
        struct completion done;
        int error;
};

// bi_end_io of a result_bio: records the status and wakes the submitter.
inline void bio_result_end_io(struct bio *bio, int error)
{
        struct bio_result *r = (struct bio_result *)bio->bi_private;

        r->error = error;
        complete(&r->done);
}

// A one-page bio for `sector` of `bd` carrying `page`, that ends into `r`
// (reset to pending here). The caller owns the bio; NULL (and a failed
// check) when it cannot be built. May sleep.
inline struct bio *result_bio(struct block_device *bd, sector_t sector, struct page *page,
                              struct bio_result *r)
{
        struct bio *bio;
        int added;

        init_completion(&r->done);
        r->error = 1;
        bio = bio_alloc(GFP_KERNEL, 1);
        EXPECT_NE(bio, nullptr);
        if (!bio)
                return NULL;
        bio->bi_bdev = bd;
        bio->bi_sector = sector;
        bio->bi_end_io = bio_result_end_io;
        bio->bi_private = r;
        added = bio_add_page(bio, page, 4096, 0);
        EXPECT_EQ(added, 4096);
        if (added != 4096) {
                bio_put(bio);
                return NULL;
        }
        return bio;
}

// A disk as the request paths see it through bio->bi_bdev: only its numbers
// matter for matching.
struct fake_disk {
        struct gendisk disk = {};
        struct block_device bdev = {};

        fake_disk(int major, int first_minor)
        {
                disk.major = major;
                disk.first_minor = first_minor;
                bdev.bd_dev = MKDEV(major, first_minor);
                bdev.bd_disk = &disk;
                bdev.bd_contains = &bdev;
        }
};

} // namespace zel_test
