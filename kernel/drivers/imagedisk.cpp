// Image disk.
//
// The make_request_fn checks a bio and queues it to the completion context,
// where the host pread/pwrite (or fdatasync for a flush) runs and the bio is
// completed, as a disk would raise an interrupt when done. The submitter
// returns at once and waits for its completion if it wants to.
#include "kernel/drivers/imagedisk.h"

#include "kernel/atomic.h"
#include "kernel/debug.h"
#include "kernel/irq.h"
#include "kernel/printk.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

struct imagedisk {
        struct sd_disk sd;
        int fd; // the host image; immutable while the disk exists
        sector_t nr_sectors;
        atomic_t pending; // bios queued to the completion context
};

// Host I/O of one segment at byte `pos`: 0 or a negative errno.
static int id_segment_io(struct imagedisk *id, bool write, unsigned char *mem, size_t len,
                         off_t pos)
{
        while (len) {
                ssize_t n = write ? pwrite(id->fd, mem, len, pos) : pread(id->fd, mem, len, pos);
                if (n < 0) {
                        if (errno == EINTR)
                                continue;
                        return -EIO;
                }
                if (n == 0) {
                        if (write)
                                return -EIO;
                        memset(mem, 0, len); // a short file reads as zeros past its end
                        return 0;
                }
                mem += n;
                len -= (size_t)n;
                pos += n;
        }
        return 0;
}

// Does the host I/O of a bio. Completion context.
static int id_do_bio(struct imagedisk *id, struct bio *bio)
{
        struct bio_vec *bvec;
        bool write = bio_data_dir(bio) == WRITE;
        off_t pos = (off_t)(bio->bi_sector << 9);
        size_t left = bio->bi_size;
        int i, err = 0;

        if (bio->bi_rw & REQ_FLUSH) {
                if (fdatasync(id->fd) < 0 && errno != EINVAL)
                        return -EIO;
        }
        if (bio->bi_rw & REQ_DISCARD)
                return 0;
        bio_for_each_segment(bvec, bio, i)
        {
                if (!left)
                        break;
                size_t len = min_t(size_t, bvec->bv_len, left);
                unsigned char *mem = (unsigned char *)page_address(bvec->bv_page) + bvec->bv_offset;
                err = id_segment_io(id, write, mem, len, pos);
                if (err)
                        break;
                pos += (off_t)len;
                left -= len;
        }
        if (!err && (bio->bi_rw & REQ_FUA) && fdatasync(id->fd) < 0 && errno != EINVAL)
                err = -EIO;
        return err;
}

// A bio on its way through the completion context, with the error its checks
// gave (0: do the I/O).
struct id_work {
        struct imagedisk *id;
        struct bio *bio;
        int err;
};

static void id_complete(void *arg)
{
        struct id_work *w = (struct id_work *)arg;
        struct imagedisk *id = w->id;
        int err = w->err ? w->err : id_do_bio(id, w->bio);
        struct bio *bio = w->bio;
        delete w;
        bio_endio(bio, err);
        atomic_dec(&id->pending);
}

// Checks and queues one bio; sectors count from the disk's start.
static void imagedisk_make_request(struct request_queue *q, struct bio *bio)
{
        struct imagedisk *id = (struct imagedisk *)q->queuedata;
        int err = 0;

        if (bio_end_sector(bio) > id->nr_sectors)
                err = -EIO;
        else
                err = sd_disk_check(&id->sd, bio);
        struct id_work *w = new (std::nothrow) id_work{id, bio, err};
        if (!w) {
                bio_endio(bio, -ENOMEM);
                return;
        }
        atomic_inc(&id->pending);
        unsigned int delay = sd_disk_delay(&id->sd);
        if (delay)
                irq_queue_delayed(id_complete, w, delay);
        else
                irq_queue(id_complete, w);
}

// Size in sectors of the open image: a block device's or a file's.
static int id_image_sectors(int fd, sector_t *out)
{
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (S_ISBLK(st.st_mode)) {
                u64 bytes;
                if (ioctl(fd, BLKGETSIZE64, &bytes) < 0)
                        return -errno;
                *out = bytes >> 9;
                return 0;
        }
        if (!S_ISREG(st.st_mode))
                return -EINVAL;
        *out = (sector_t)st.st_size >> 9;
        return 0;
}

static void imagedisk_destroy_sd(struct sd_disk *sd)
{
        imagedisk_destroy((struct imagedisk *)sd->driver_data);
}

struct imagedisk *imagedisk_create(const struct disk_config *cfg)
{
        sector_t size = 0;
        int err;

        might_sleep();
        if (!cfg->image)
                return (struct imagedisk *)ERR_PTR(-EINVAL);
        struct imagedisk *id = new (std::nothrow) imagedisk();
        if (!id)
                return (struct imagedisk *)ERR_PTR(-ENOMEM);
        id->sd.index = -1;
        id->sd.destroy = imagedisk_destroy_sd;
        id->sd.driver_data = id;
        atomic_set(&id->pending, 0);
        id->fd = open(cfg->image, (cfg->read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (id->fd < 0) {
                err = -errno;
                goto out_free;
        }
        err = id_image_sectors(id->fd, &size);
        if (err)
                goto out_close;
        id->nr_sectors = cfg->nr_sectors ? cfg->nr_sectors : size;
        if (!id->nr_sectors) {
                err = -EINVAL;
                goto out_close;
        }
        err = sd_get_index(&id->sd);
        if (err)
                goto out_close;
        err = sd_disk_add(&id->sd, cfg, id->nr_sectors, imagedisk_make_request, id);
        if (err)
                goto out_put_index;
        return id;

out_put_index:
        sd_put_index(&id->sd);
out_close:
        close(id->fd);
out_free:
        delete id;
        return (struct imagedisk *)ERR_PTR(err);
}

void imagedisk_destroy(struct imagedisk *id)
{
        if (!id)
                return;
        sd_disk_remove(&id->sd);
        // Completions already queued still use the record.
        while (atomic_read(&id->pending) > 0)
                irq_drain();
        sd_put_index(&id->sd);
        close(id->fd);
        delete id;
}

struct gendisk *imagedisk_disk(struct imagedisk *id)
{
        return id->sd.disk;
}

struct sd_disk *imagedisk_sd(struct imagedisk *id)
{
        return &id->sd;
}
