// Bio-level helpers of the driver's tests below the control device: a known
// byte pattern, synchronous bios to a block device, and a small RAM disk with
// a session built by hand, as the copy and write paths find them, and drain
// playing that session's I/O thread.
//
//     class MyTest : public zel_test::SmallDiskTest {
//             void SetUp() override {
//                     ASSERT_EQ(machine_boot(), 0);
//                     ASSERT_EQ(insmod("zeldriver"), 0);
//                     ASSERT_NO_FATAL_FAILURE(create_disk());
//             }
//     };
//
// create_disk adds sda (small_disk::kDiskSectors sectors, one partition that
// ends in the middle of a chunk), fills it with disk_pattern and opens the
// disk and the partition; destroy_disk closes and removes them again. The
// caller boots the machine and loads the driver.
#pragma once

#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/cow_write.h"
#include "driver/fc.h"
#include "driver/io_thread.h"
#include "driver/records.h"
#include "driver/session.h"

#include "kernel/block.h"
#include "kernel/drivers/ramdisk.h"
#include "kernel/mm.h"
#include "kernel/sched.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace zel_test
{

// The byte at absolute disk offset `off` of the initial contents.
inline u8 disk_pattern(u64 off)
{
        return (u8)((off >> 9) * 7 + off * 13 + 1);
}

// Completion of one synchronous bio: its error (1 until it ends).
struct io_wait {
        struct completion done;
        int error = 1;
        static void end_io(struct bio *bio, int err)
        {
                io_wait *w = (io_wait *)bio->bi_private;
                w->error = err;
                complete(&w->done);
        }
};

// Synchronous I/O of `len` bytes (a multiple of 4096, at most 256 KiB) at
// `sector` of `bd`; a discard when `rw` has REQ_DISCARD (`buf` unused). May
// sleep. Returns the bio's error.
inline int disk_io(struct block_device *bd, unsigned long rw, sector_t sector, u8 *buf, size_t len)
{
        bool discard = rw & REQ_DISCARD;
        int pages = discard ? 0 : (int)(len / PAGE_SIZE);
        struct bio *bio = bio_alloc(GFP_KERNEL, pages);
        io_wait w;

        init_completion(&w.done);
        bio->bi_bdev = bd;
        bio->bi_sector = sector;
        bio->bi_end_io = io_wait::end_io;
        bio->bi_private = &w;
        for (int i = 0; i < pages; i++) {
                struct page *p = alloc_page(GFP_KERNEL);
                if (rw & WRITE)
                        memcpy(page_address(p), buf + i * PAGE_SIZE, PAGE_SIZE);
                EXPECT_EQ(bio_add_page(bio, p, PAGE_SIZE, 0), (int)PAGE_SIZE);
        }
        if (discard)
                bio->bi_size = (unsigned int)len;
        submit_bio((int)rw, bio);
        wait_for_completion(&w.done);
        for (int i = 0; i < pages; i++) {
                if (!(rw & WRITE))
                        memcpy(buf + i * PAGE_SIZE, page_address(bio->bi_io_vec[i].bv_page),
                               PAGE_SIZE);
                __free_page(bio->bi_io_vec[i].bv_page);
        }
        bio_put(bio);
        return w.error;
}

// Layout of the small disk of SmallDiskTest.
namespace small_disk
{
inline constexpr sector_t kDiskSectors = 16384;
inline constexpr sector_t kPartStart = 2048;
// 32 whole chunks and half of chunk 32: its second half lies past the end.
inline constexpr sector_t kPartSectors = 32 * 128 + 64;
inline constexpr size_t kChunk = 65536;

// The initial contents of chunk `chunk` of the partition, zero past its end.
inline std::vector<u8> expected_chunk(sector_t chunk)
{
        std::vector<u8> v(kChunk, 0);
        u64 base = (kPartStart + chunk * 128) * 512;
        u64 end = (kPartStart + kPartSectors) * 512;

        for (size_t i = 0; i < kChunk && base + i < end; i++)
                v[i] = disk_pattern(base + i);
        return v;
}
} // namespace small_disk

// A session on `origin` as creation leaves it: tables, thread slots, no
// thread registered, not hooked or listed. The caller owns it and frees it
// with free_test_session.
inline struct cow_session *new_test_session(struct block_device *origin)
{
        auto *cs = (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);

        cs->dev = origin->bd_dev;
        cs->major = origin->bd_disk->major;
        cs->first_minor = origin->bd_disk->first_minor;
        cs->part.start_sect = origin->bd_part->start_sect;
        cs->part.nr_sects = origin->bd_part->nr_sects;
        cs->chunk_size = COW_CHUNK_SIZE;
        cs->chunk_mask = COW_CHUNK_MASK;
        cs->chunk_shift = COW_CHUNK_SHIFT;
        cs->sector_shift = COW_SECTOR_SHIFT;
        spin_lock_init(&cs->chunk_lock);
        init_if_locks(cs);
        spin_lock_init(&cs->pos_lock);
        init_wl_stripes(cs);
        EXPECT_EQ(init_chunk_table(&cs->chunk_table, 1024), 0);
        EXPECT_EQ(init_chunk_table(&cs->if_table, 1024), 0);
        cs->errorMsg = (char *)kzalloc(ZEL_ERROR_MSG_LEN, GFP_KERNEL);
        auto *ti = (struct io_thread_info *)kzalloc(sizeof(struct io_thread_info), GFP_KERNEL);
        for (auto &slot : ti->io_threads) {
                slot = (struct io_thread *)kzalloc(sizeof(struct io_thread), GFP_KERNEL);
                INIT_LIST_HEAD(&slot->io_list);
                init_waitqueue_head(&slot->io_wait);
        }
        spin_lock_init(&ti->io_threads_lock);
        init_completion(&ti->io_thread_done);
        cs->thread_info = ti;
        return cs;
}

// Frees a session of new_test_session that nothing uses any more, with its
// change-tracking session when one was attached (flushing its records).
inline void free_test_session(struct cow_session *cs)
{
        for (auto *slot : cs->thread_info->io_threads)
                kfree(slot);
        kfree(cs->thread_info);
        put_cow_chunk_table(&cs->chunk_table);
        put_cow_if_table(&cs->if_table);
        free_wl_spares(cs);
        kfree(cs->errorMsg);
        if (cs->cts) {
                shutdown_flush_changed_recores();
                kfree(cs->cts);
        }
        kfree(cs);
}

// One unit of a copy as drain saw it.
struct unit_seen {
        sector_t sector;
        unsigned int size;
        int pages;
};

// Plays the I/O thread of a new_test_session: takes every queued record,
// gathers the data of its units per chunk (and the units in *units when
// given), ends and frees them. May sleep.
inline std::map<sector_t, std::vector<u8>> drain(struct cow_session *cs,
                                                 std::vector<unit_seen> *units = nullptr)
{
        std::map<sector_t, std::vector<u8>> data;
        struct io_thread_info *ti = cs->thread_info;

        for (auto *slot : ti->io_threads) {
                LIST_HEAD(local);
                unsigned long flags;
                struct if_chunk *ic, *tmp;

                spin_lock_irqsave(&ti->io_threads_lock, flags);
                list_splice_tail_init(&slot->io_list, &local);
                spin_unlock_irqrestore(&ti->io_threads_lock, flags);
                list_for_each_entry_safe(ic, tmp, &local, submit_list)
                {
                        list_del(&ic->submit_list);
                        down(&ic->virt_lock);
                        auto &v = data[ic->cc->old_chunk];
                        v.resize(small_disk::kChunk);
                        struct file_copy *fc, *fct;
                        list_for_each_entry_safe(fc, fct, &ic->fc_list_head, fc_list)
                        {
                                list_del(&fc->fc_list);
                                struct bio *bio = fc->bio;
                                loff_t off = fc->disk_start -
                                             (loff_t)(ic->cc->old_chunk * small_disk::kChunk);
                                if (units)
                                        units->push_back(
                                            {bio->bi_sector, bio->bi_size, bio->bi_vcnt});
                                for (int i = 0; i < bio->bi_vcnt; i++)
                                        memcpy(v.data() + off + i * PAGE_SIZE,
                                               page_address(bio->bi_io_vec[i].bv_page), PAGE_SIZE);
                                fc_endio(fc, 0);
                                put_file_copy(fc, cs);
                        }
                        atomic_inc(&ic->processed);
                        up(&ic->virt_lock);
                        atomic_dec(&slot->pending_io);
                        put_and_dec_if(cs, ic);
                }
        }
        return data;
}

// The small disk, filled with disk_pattern, with the disk and its partition
// open for reading and writing.
class SmallDiskTest : public ::testing::Test
{
      protected:
        // Adds and fills sda and opens it and sda1. May sleep.
        void create_disk()
        {
                struct disk_config cfg = {};
                cfg.nr_sectors = small_disk::kDiskSectors;
                cfg.nr_parts = 1;
                cfg.parts[0] = {1, small_disk::kPartStart, small_disk::kPartSectors};
                rd_ = ramdisk_create(&cfg);
                ASSERT_FALSE(IS_ERR_OR_NULL(rd_));
                disk_ =
                    blkdev_get_by_dev(disk_devt(ramdisk_disk(rd_)), FMODE_READ | FMODE_WRITE, NULL);
                ASSERT_FALSE(IS_ERR(disk_));
                part_ = blkdev_get_by_dev(disk_devt(ramdisk_disk(rd_)) + 1,
                                          FMODE_READ | FMODE_WRITE, NULL);
                ASSERT_FALSE(IS_ERR(part_));
                std::vector<u8> all(small_disk::kDiskSectors * 512);
                for (size_t i = 0; i < all.size(); i++)
                        all[i] = disk_pattern(i);
                for (size_t off = 0; off < all.size(); off += 1 << 18)
                        ASSERT_EQ(disk_io(disk_, WRITE, off >> 9, all.data() + off, 1 << 18), 0);
        }

        // Closes sda1 and sda and removes the disk.
        void destroy_disk()
        {
                blkdev_put(part_, FMODE_READ | FMODE_WRITE);
                blkdev_put(disk_, FMODE_READ | FMODE_WRITE);
                ramdisk_destroy(rd_);
        }

        // Reads the disk has served since it was added.
        long disk_reads()
        {
                struct disk_stats st;
                sd_disk_get_stats(ramdisk_sd(rd_), &st);
                return st.reads;
        }

        struct ramdisk *rd_ = nullptr;
        struct block_device *disk_ = nullptr, *part_ = nullptr;
};

} // namespace zel_test
