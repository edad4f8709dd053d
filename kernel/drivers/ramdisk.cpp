// RAM disk.
//
// The disk's sectors live in 4096-byte pages allocated on first write; a
// page never written reads as zeros. The make_request_fn copies each segment
// of a bio to or from the pages and completes the bio before it returns, in
// the submitter's context, as Linux's brd does.
//
// No lock covers the whole disk: each page is guarded by one of
// RD_LOCK_STRIPES locks picked by page number, taken for the copy of that
// page only, so writers and readers of different pages never meet.
#include "kernel/drivers/ramdisk.h"

#include "kernel/debug.h"
#include "kernel/printk.h"
#include "kernel/time.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#define RD_PAGE_SECTORS (PAGE_SIZE >> 9)
#define RD_LOCK_STRIPES 256

struct rd_stripe {
        alignas(64) std::mutex lock;
};

struct ramdisk {
        struct sd_disk sd;
        sector_t nr_sectors;
        // stripes[idx % RD_LOCK_STRIPES] guards pages[idx] and its contents
        std::unique_ptr<rd_stripe[]> stripes;
        std::vector<std::unique_ptr<unsigned char[]>> pages;
};

static std::mutex &rd_lock_of(struct ramdisk *rd, size_t idx)
{
        return rd->stripes[idx % RD_LOCK_STRIPES].lock;
}

// The page `idx`, allocated when `create`; NULL if absent. Its stripe lock held.
static unsigned char *rd_page(struct ramdisk *rd, size_t idx, bool create)
{
        if (!rd->pages[idx] && create) {
                rd->pages[idx].reset(new (std::nothrow) unsigned char[PAGE_SIZE]());
        }
        return rd->pages[idx].get();
}

// Copies `len` bytes between `buf` and the disk from `sector` on, taking the
// stripe lock of each page for its part. Never sleeps.
static int rd_copy(struct ramdisk *rd, bool write, sector_t sector, unsigned char *buf, size_t len)
{
        while (len) {
                size_t off = (size_t)(sector % RD_PAGE_SECTORS) << 9;
                size_t n = min_t(size_t, len, PAGE_SIZE - off);
                size_t idx = (size_t)(sector / RD_PAGE_SECTORS);
                std::lock_guard<std::mutex> g(rd_lock_of(rd, idx));
                unsigned char *page = rd_page(rd, idx, write);
                if (write) {
                        if (!page)
                                return -ENOMEM;
                        memcpy(page + off, buf, n);
                } else if (page) {
                        memcpy(buf, page + off, n);
                } else {
                        memset(buf, 0, n);
                }
                buf += n;
                len -= n;
                sector += n >> 9;
        }
        return 0;
}

// Zeroes whole pages of a discarded range (partial pages are zero-filled),
// each under its stripe lock. Never sleeps.
static void rd_discard(struct ramdisk *rd, sector_t sector, size_t len)
{
        while (len) {
                size_t off = (size_t)(sector % RD_PAGE_SECTORS) << 9;
                size_t n = min_t(size_t, len, PAGE_SIZE - off);
                size_t idx = (size_t)(sector / RD_PAGE_SECTORS);
                std::lock_guard<std::mutex> g(rd_lock_of(rd, idx));
                if (!off && n == PAGE_SIZE)
                        rd->pages[idx].reset();
                else if (rd->pages[idx])
                        memset(rd->pages[idx].get() + off, 0, n);
                len -= n;
                sector += n >> 9;
        }
}

// Serves one bio; sectors count from the disk's start (partitions were
// remapped by the submission). Runs in the submitter's task.
static void ramdisk_make_request(struct request_queue *q, struct bio *bio)
{
        struct ramdisk *rd = (struct ramdisk *)q->queuedata;
        struct bio_vec *bvec;
        sector_t sector = bio->bi_sector;
        bool write = bio_data_dir(bio) == WRITE;
        int i, err = 0;

        if (bio_end_sector(bio) > rd->nr_sectors) {
                err = -EIO;
                goto out;
        }
        err = sd_disk_check(&rd->sd, bio);
        if (err)
                goto out;
        if (bio->bi_rw & REQ_DISCARD) {
                rd_discard(rd, sector, bio->bi_size);
                goto out;
        }
        {
                size_t left = bio->bi_size;
                bio_for_each_segment(bvec, bio, i)
                {
                        if (!left)
                                break;
                        size_t len = min_t(size_t, bvec->bv_len, left);
                        unsigned char *mem =
                            (unsigned char *)page_address(bvec->bv_page) + bvec->bv_offset;
                        err = rd_copy(rd, write, sector, mem, len);
                        if (err)
                                break;
                        sector += len >> 9;
                        left -= len;
                }
        }
out:
        if (unsigned int d = sd_disk_delay(&rd->sd))
                msleep(d);
        bio_endio(bio, err);
}

// Loads the host file `path` into the disk. 0 or a negative errno.
static int rd_load_image(struct ramdisk *rd, const char *path)
{
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
                return -errno;
        std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[PAGE_SIZE]);
        int err = buf ? 0 : -ENOMEM;
        for (size_t idx = 0; !err && idx < rd->pages.size(); idx++) {
                ssize_t n = pread(fd, buf.get(), PAGE_SIZE, (off_t)(idx * PAGE_SIZE));
                if (n < 0) {
                        err = -errno;
                        break;
                }
                if (n == 0)
                        break;
                bool zero = true;
                for (ssize_t k = 0; k < n && zero; k++)
                        zero = !buf[k];
                if (zero)
                        continue;
                err = rd_copy(rd, true, idx * RD_PAGE_SECTORS, buf.get(), (size_t)n & ~511UL);
        }
        close(fd);
        return err;
}

// Capacity of the disk: the configured one, else the image's size.
static sector_t rd_capacity(const struct disk_config *cfg, int *err)
{
        *err = 0;
        if (cfg->nr_sectors || !cfg->image)
                return cfg->nr_sectors;
        struct stat st;
        if (stat(cfg->image, &st) < 0) {
                *err = -errno;
                return 0;
        }
        return (sector_t)st.st_size >> 9;
}

static void ramdisk_destroy_sd(struct sd_disk *sd)
{
        ramdisk_destroy((struct ramdisk *)sd->driver_data);
}

struct ramdisk *ramdisk_create(const struct disk_config *cfg)
{
        int err;

        might_sleep();
        sector_t cap = rd_capacity(cfg, &err);
        if (err)
                return (struct ramdisk *)ERR_PTR(err);
        if (!cap)
                return (struct ramdisk *)ERR_PTR(-EINVAL);
        struct ramdisk *rd = new (std::nothrow) ramdisk();
        if (!rd)
                return (struct ramdisk *)ERR_PTR(-ENOMEM);
        rd->sd.index = -1;
        rd->sd.destroy = ramdisk_destroy_sd;
        rd->sd.driver_data = rd;
        rd->nr_sectors = cap;
        rd->stripes.reset(new (std::nothrow) rd_stripe[RD_LOCK_STRIPES]);
        if (!rd->stripes) {
                err = -ENOMEM;
                goto out_free;
        }
        rd->pages.resize((size_t)((cap + RD_PAGE_SECTORS - 1) / RD_PAGE_SECTORS));
        if (cfg->image) {
                err = rd_load_image(rd, cfg->image);
                if (err)
                        goto out_free;
        }
        err = sd_get_index(&rd->sd);
        if (err)
                goto out_free;
        err = sd_disk_add(&rd->sd, cfg, cap, ramdisk_make_request, rd);
        if (err)
                goto out_put_index;
        return rd;

out_put_index:
        sd_put_index(&rd->sd);
out_free:
        delete rd;
        return (struct ramdisk *)ERR_PTR(err);
}

void ramdisk_destroy(struct ramdisk *rd)
{
        if (!rd)
                return;
        sd_disk_remove(&rd->sd);
        sd_put_index(&rd->sd);
        delete rd;
}

struct gendisk *ramdisk_disk(struct ramdisk *rd)
{
        return rd->sd.disk;
}

struct sd_disk *ramdisk_sd(struct ramdisk *rd)
{
        return &rd->sd;
}
