// Block devices: the counted records behind device numbers, open and close,
// and the file operations of block device nodes.
//
// bdget() finds or makes the record of a device number. blkdev_get() binds it
// to its disk and partition on the first open (a partition also opens its
// whole disk, which becomes its bd_contains) and runs the disk's fops->open at
// every open of a whole disk; blkdev_put() runs fops->release at every close of
// a whole disk and unbinds at the last. Block nodes read and write through
// bios built within the queue's limits, submitted in the caller's task.
#include "kernel/block.h"

#include "kernel/blk_internal.h"
#include "kernel/debug.h"
#include "kernel/devnode.h"
#include "kernel/fault.h"
#include "kernel/fs.h"
#include "kernel/init.h"
#include "kernel/ioctl.h"
#include "kernel/machine.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "kernel/uaccess.h"

#include <mutex>
#include <new>
#include <unordered_map>

#define BLKRRPART    _IO(0x12, 95)
#define BLKGETSIZE   _IO(0x12, 96)
#define BLKFLSBUF    _IO(0x12, 97)
#define BLKSSZGET    _IO(0x12, 104)
#define BLKGETSIZE64 _IOR(0x12, 114, size_t)
#define BLKPBSZGET   _IO(0x12, 123)

// Pages moved per step of a node read or write: 1 MiB, all in flight at once,
// as readahead and write-back keep a device busy; a queue that takes one page
// per bio (a snapshot device) gets them as that many bios together.
#define BLK_IO_WINDOW_PAGES 256

namespace
{

// Device number -> record. A leaf lock; also guards bd_count transitions to
// and from zero so bdget never finds a record being freed.
std::mutex bdev_lock;
std::unordered_map<dev_t, struct block_device *> *bdev_table; // guarded by bdev_lock

} // namespace

// ---------------------------------------------------------------------------
// Records.

struct block_device *bdget(dev_t dev)
{
        might_sleep();
        if (should_fail("bdget", NULL))
                return NULL;
        std::lock_guard<std::mutex> g(bdev_lock);
        auto it = bdev_table->find(dev);
        if (it != bdev_table->end()) {
                atomic_inc(&it->second->bd_count);
                return it->second;
        }
        struct block_device *bdev = new (std::nothrow) block_device();
        if (!bdev)
                return NULL;
        bdev->bd_dev = dev;
        mutex_init(&bdev->bd_mutex);
        mutex_init(&bdev->bd_fsfreeze_mutex);
        atomic_set(&bdev->bd_count, 1);
        (*bdev_table)[dev] = bdev;
        return bdev;
}

struct block_device *bdget_disk(struct gendisk *disk, int partno)
{
        return bdget(disk_devt(disk) + (dev_t)partno);
}

struct block_device *bdgrab(struct block_device *bdev)
{
        atomic_inc(&bdev->bd_count);
        return bdev;
}

// Frees the record at the last reference unless it is open or frozen: a
// frozen device keeps its freeze count for the thaw.
void bdput(struct block_device *bdev)
{
        if (!bdev)
                return;
        std::lock_guard<std::mutex> g(bdev_lock);
        if (!atomic_dec_and_test(&bdev->bd_count))
                return;
        if (bdev->bd_openers || bdev->bd_fsfreeze_count)
                return; // kept in the table; freed at shutdown at the latest
        bdev_table->erase(bdev->bd_dev);
        delete bdev;
}

const char *bdevname(struct block_device *bdev, char *buf)
{
        struct gendisk *disk = bdev ? bdev->bd_disk : NULL;
        if (!disk) {
                snprintf(buf, BDEVNAME_SIZE, "(%u,%u)", bdev ? MAJOR(bdev->bd_dev) : 0,
                         bdev ? MINOR(bdev->bd_dev) : 0);
                return buf;
        }
        return disk_name(disk, bdev->bd_part ? bdev->bd_part->partno : 0, buf);
}

struct request_queue *bdev_get_queue(struct block_device *bdev)
{
        struct gendisk *disk = bdev->bd_disk;
        return disk ? disk->queue : NULL;
}

sector_t bdev_nr_sectors(struct block_device *bdev)
{
        struct hd_struct *part = bdev->bd_part;
        return part ? part->nr_sects : 0;
}

int bdev_logical_block_size(struct block_device *bdev)
{
        return queue_logical_block_size(bdev_get_queue(bdev));
}

int bdev_physical_block_size(struct block_device *bdev)
{
        struct request_queue *q = bdev_get_queue(bdev);
        return q ? (int)queue_physical_block_size(q) : 512;
}

// ---------------------------------------------------------------------------
// Open and close.

static int __blkdev_get(struct block_device *bdev, fmode_t mode, int for_part);
static void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part);

// Opens the whole disk of a partition about to be bound. No bd_mutex held:
// the whole disk's is taken inside, so the two never nest.
static struct block_device *open_whole(struct gendisk *disk, fmode_t mode, int *err)
{
        struct block_device *whole = bdget_disk(disk, 0);
        if (!whole) {
                *err = -ENOMEM;
                return NULL;
        }
        *err = __blkdev_get(whole, mode, 1);
        if (*err) {
                bdput(whole);
                return NULL;
        }
        return whole;
}

// Binds a closed partition to its disk and the whole disk opened for it.
// bd_mutex held.
static int bind_partition(struct block_device *bdev, struct gendisk *disk, int partno,
                          struct block_device *whole)
{
        struct hd_struct *part = disk_get_part(disk, partno);
        if (!part || !part->nr_sects) {
                disk_put_part(part);
                return -ENXIO;
        }
        bdev->bd_disk = disk;
        bdev->bd_contains = whole;
        bdev->bd_part = part;
        return 0;
}

// Binds a closed whole disk and runs its open. bd_mutex held.
static int bind_whole(struct block_device *bdev, struct gendisk *disk, fmode_t mode)
{
        bdev->bd_disk = disk;
        bdev->bd_contains = bdev;
        bdev->bd_part = disk_get_part(disk, 0);
        if (disk->fops && disk->fops->open) {
                int ret = disk->fops->open(bdev, mode);
                if (ret) {
                        disk_put_part(bdev->bd_part);
                        bdev->bd_disk = NULL;
                        bdev->bd_contains = NULL;
                        bdev->bd_part = NULL;
                        return ret;
                }
        }
        return 0;
}

static bool bdev_is_open(struct block_device *bdev)
{
        mutex_lock(&bdev->bd_mutex);
        bool open = bdev->bd_openers > 0;
        mutex_unlock(&bdev->bd_mutex);
        return open;
}

// One open. The first open keeps the disk and module references taken here;
// the first open of a partition also keeps an open of its whole disk.
static int __blkdev_get(struct block_device *bdev, fmode_t mode, int for_part)
{
        struct block_device *whole = NULL;
        int partno, ret = 0;
        struct gendisk *disk = get_gendisk(bdev->bd_dev, &partno);
        if (!disk)
                return -ENXIO;
        struct module *owner = disk->fops ? disk->fops->owner : NULL;
        if (!try_module_get(owner)) {
                put_disk(disk);
                return -ENXIO;
        }
        if (partno && !bdev_is_open(bdev)) {
                whole = open_whole(disk, mode, &ret);
                if (!whole)
                        goto out_put;
        }

        mutex_lock(&bdev->bd_mutex);
        if (!bdev->bd_openers) {
                if (partno && !whole) {
                        // Closed again since we looked: open the whole disk.
                        mutex_unlock(&bdev->bd_mutex);
                        module_put(owner);
                        put_disk(disk);
                        return __blkdev_get(bdev, mode, for_part);
                }
                ret = partno ? bind_partition(bdev, disk, partno, whole)
                             : bind_whole(bdev, disk, mode);
                if (ret)
                        goto out_unlock;
                whole = NULL; // kept as bd_contains
        } else {
                if (bdev->bd_contains == bdev && disk->fops && disk->fops->open) {
                        ret = disk->fops->open(bdev, mode);
                        if (ret)
                                goto out_unlock;
                }
                // The first open holds the disk and the module.
                module_put(owner);
                put_disk(disk);
        }
        bdev->bd_openers++;
        if (for_part)
                bdev->bd_part_count++;
        mutex_unlock(&bdev->bd_mutex);
        if (whole) {
                // Another task bound the partition meanwhile, with its own.
                __blkdev_put(whole, mode, 1);
                bdput(whole);
        }
        return 0;

out_unlock:
        mutex_unlock(&bdev->bd_mutex);
out_put:
        if (whole) {
                __blkdev_put(whole, mode, 1);
                bdput(whole);
        }
        module_put(owner);
        put_disk(disk);
        return ret;
}

// Claims the device for `holder`; -EBUSY when another holder has it.
static int bd_claim(struct block_device *bdev, void *holder)
{
        mutex_lock(&bdev->bd_mutex);
        int ret = 0;
        if (bdev->bd_holder && bdev->bd_holder != holder)
                ret = -EBUSY;
        else {
                bdev->bd_holder = holder;
                bdev->bd_holders++;
        }
        mutex_unlock(&bdev->bd_mutex);
        return ret;
}

static void bd_unclaim(struct block_device *bdev)
{
        mutex_lock(&bdev->bd_mutex);
        if (bdev->bd_holders > 0 && !--bdev->bd_holders)
                bdev->bd_holder = NULL;
        mutex_unlock(&bdev->bd_mutex);
}

int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder)
{
        might_sleep();
        if ((mode & FMODE_EXCL) && bd_claim(bdev, holder)) {
                bdput(bdev);
                return -EBUSY;
        }
        int ret = __blkdev_get(bdev, mode, 0);
        if (ret) {
                if (mode & FMODE_EXCL)
                        bd_unclaim(bdev);
                bdput(bdev);
        }
        return ret;
}

struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder)
{
        struct block_device *bdev = bdget(dev);
        if (!bdev)
                return (struct block_device *)ERR_PTR(-ENOMEM);
        int err = blkdev_get(bdev, mode, holder);
        if (err)
                return (struct block_device *)ERR_PTR(err);
        return bdev;
}

// One close; the last unbinds and, for a partition, closes the whole disk.
static void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part)
{
        struct block_device *victim = NULL;

        mutex_lock(&bdev->bd_mutex);
        struct gendisk *disk = bdev->bd_disk;
        BUG_ON(!disk || bdev->bd_openers <= 0);
        bdev->bd_openers--;
        if (for_part)
                bdev->bd_part_count--;
        if (bdev->bd_contains == bdev && disk->fops && disk->fops->release)
                disk->fops->release(disk, mode);
        if (!bdev->bd_openers) {
                struct module *owner = disk->fops ? disk->fops->owner : NULL;
                disk_put_part(bdev->bd_part);
                bdev->bd_part = NULL;
                bdev->bd_disk = NULL;
                if (bdev != bdev->bd_contains)
                        victim = bdev->bd_contains;
                bdev->bd_contains = NULL;
                put_disk(disk);
                module_put(owner);
        }
        mutex_unlock(&bdev->bd_mutex);
        if (victim) {
                __blkdev_put(victim, mode, 1);
                bdput(victim);
        }
}

void blkdev_put(struct block_device *bdev, fmode_t mode)
{
        might_sleep();
        if (!bdev)
                return;
        __blkdev_put(bdev, mode, 0);
        if (mode & FMODE_EXCL)
                bd_unclaim(bdev);
        bdput(bdev);
}

// ---------------------------------------------------------------------------
// Synchronous I/O through bios.

// Sends `len` bytes (a multiple of 512) of `pages` to or from `sector` in as
// many bios as the queue's limits need, and waits for all. May sleep.
static int bdev_io_pages(struct block_device *bdev, int rw, sector_t sector, struct page **pages,
                         size_t len)
{
        struct bio_batch b;
        size_t done = 0;
        unsigned int pi = 0;

        bio_batch_init(&b);
        while (done < len) {
                unsigned int left = (unsigned int)((len - done + PAGE_SIZE - 1) >> PAGE_SHIFT);
                struct bio *bio = bio_alloc(GFP_NOIO, min_t(unsigned int, left, BIO_MAX_PAGES));
                if (!bio) {
                        b.error = -ENOMEM;
                        break;
                }
                bio->bi_bdev = bdev;
                bio->bi_sector = sector + (done >> 9);
                while (done < len) {
                        unsigned int seg = (unsigned int)min_t(size_t, PAGE_SIZE, len - done);
                        if (bio_add_page(bio, pages[pi], seg, 0) != (int)seg)
                                break;
                        done += seg;
                        pi++;
                }
                if (!bio->bi_size) {
                        // Not even one page fits: the device cannot take it.
                        bio_put(bio);
                        b.error = -EIO;
                        break;
                }
                bio_batch_add(&b, bio);
                submit_bio(rw, bio);
        }
        return bio_batch_wait(&b);
}

static void free_page_vec(struct page **pages, unsigned int n)
{
        for (unsigned int i = 0; i < n; i++)
                __free_page(pages[i]);
}

static int alloc_page_vec(struct page **pages, unsigned int n)
{
        for (unsigned int i = 0; i < n; i++) {
                pages[i] = alloc_page(GFP_KERNEL);
                if (!pages[i]) {
                        free_page_vec(pages, i);
                        return -ENOMEM;
                }
        }
        return 0;
}

// Copies between a kernel buffer and the pages, from byte `off` of the pages.
static void copy_pages(struct page **pages, size_t off, void *buf, size_t len, bool to_pages)
{
        char *p = (char *)buf;
        while (len) {
                size_t in = off & (PAGE_SIZE - 1);
                size_t n = min_t(size_t, len, PAGE_SIZE - in);
                char *va = (char *)page_address(pages[off >> PAGE_SHIFT]) + in;
                if (to_pages)
                        memcpy(va, p, n);
                else
                        memcpy(p, va, n);
                p += n;
                off += n;
                len -= n;
        }
}

// As copy_pages with a user buffer; returns the bytes not copied.
static size_t copy_pages_user(struct page **pages, size_t off, char __user *buf, size_t len,
                              bool to_pages)
{
        while (len) {
                size_t in = off & (PAGE_SIZE - 1);
                size_t n = min_t(size_t, len, PAGE_SIZE - in);
                char *va = (char *)page_address(pages[off >> PAGE_SHIFT]) + in;
                unsigned long left =
                    to_pages ? copy_from_user(va, buf, n) : copy_to_user(buf, va, n);
                if (left)
                        return len - (n - left);
                buf += n;
                off += n;
                len -= n;
        }
        return 0;
}

int blk_rw_kernel(struct block_device *bdev, int rw, sector_t sector, void *buf, size_t len)
{
        struct page *pages[BLK_IO_WINDOW_PAGES];
        char *p = (char *)buf;

        might_sleep();
        if (len & 511)
                return -EINVAL;
        while (len) {
                size_t n = min_t(size_t, len, (size_t)BLK_IO_WINDOW_PAGES << PAGE_SHIFT);
                unsigned int np = (unsigned int)((n + PAGE_SIZE - 1) >> PAGE_SHIFT);
                int err = alloc_page_vec(pages, np);
                if (err)
                        return err;
                if (rw & WRITE)
                        copy_pages(pages, 0, p, n, true);
                err = bdev_io_pages(bdev, rw, sector, pages, n);
                if (!err && !(rw & WRITE))
                        copy_pages(pages, 0, p, n, false);
                free_page_vec(pages, np);
                if (err)
                        return err;
                p += n;
                len -= n;
                sector += n >> 9;
        }
        return 0;
}

// One step of a node read or write: up to a window of bytes from `pos`,
// rounded out to whole sectors. Returns bytes moved or a negative errno.
static ssize_t blkdev_rw_step(struct block_device *bdev, int rw, char __user *buf, size_t count,
                              loff_t pos)
{
        struct page *pages[BLK_IO_WINDOW_PAGES];
        size_t skip = (size_t)pos & 511;
        size_t n = min_t(size_t, count, ((size_t)BLK_IO_WINDOW_PAGES << PAGE_SHIFT) - skip);
        size_t span = (skip + n + 511) & ~(size_t)511;
        unsigned int np = (unsigned int)((span + PAGE_SIZE - 1) >> PAGE_SHIFT);
        sector_t sector = (sector_t)pos >> 9;

        int err = alloc_page_vec(pages, np);
        if (err)
                return err;
        // A write of part of a sector keeps the rest of it.
        if (!(rw & WRITE) || skip || ((skip + n) & 511))
                err = bdev_io_pages(bdev, READ, sector, pages, span);
        if (!err && (rw & WRITE)) {
                if (copy_pages_user(pages, skip, buf, n, true))
                        err = -EFAULT;
                else
                        err = bdev_io_pages(bdev, WRITE, sector, pages, span);
        } else if (!err) {
                if (copy_pages_user(pages, skip, buf, n, false))
                        err = -EFAULT;
        }
        free_page_vec(pages, np);
        return err ? err : (ssize_t)n;
}

// Reads or writes `count` bytes at *ppos, clipped to the device; short at the
// end of the device, -ENOSPC for a write that starts past it.
static ssize_t blkdev_rw(struct file *file, int rw, char __user *buf, size_t count, loff_t *ppos)
{
        struct block_device *bdev = (struct block_device *)file->private_data;
        loff_t size = (loff_t)(bdev_nr_sectors(bdev) << 9);
        loff_t pos = *ppos;
        size_t done = 0;

        might_sleep();
        if (pos < 0)
                return -EINVAL;
        if (pos >= size)
                return (rw & WRITE) && count ? -ENOSPC : 0;
        count = min_t(size_t, count, (size_t)(size - pos));
        while (done < count) {
                ssize_t n = blkdev_rw_step(bdev, rw, buf + done, count - done, pos + done);
                if (n < 0) {
                        if (!done)
                                return n;
                        break;
                }
                done += (size_t)n;
        }
        *ppos = pos + (loff_t)done;
        return (ssize_t)done;
}

// ---------------------------------------------------------------------------
// File operations of block nodes.

static fmode_t file_blk_mode(struct file *file)
{
        fmode_t mode = file->f_mode & (FMODE_READ | FMODE_WRITE);
        if (file->f_flags & O_EXCL)
                mode |= FMODE_EXCL;
        return mode;
}

static int blkdev_open(struct inode *inode, struct file *file)
{
        struct block_device *bdev = bdget(inode->i_rdev);
        if (!bdev)
                return -ENOMEM;
        int err = blkdev_get(bdev, file_blk_mode(file), file);
        if (err)
                return err;
        inode->i_bdev = bdev;
        file->private_data = bdev;
        return 0;
}

static int blkdev_close(struct inode *inode, struct file *file)
{
        struct block_device *bdev = (struct block_device *)file->private_data;
        inode->i_bdev = NULL;
        file->private_data = NULL;
        blkdev_put(bdev, file_blk_mode(file));
        return 0;
}

static ssize_t blkdev_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
        return blkdev_rw(file, READ, buf, count, ppos);
}

static ssize_t blkdev_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
        return blkdev_rw(file, WRITE, (char __user *)buf, count, ppos);
}

static int blkdev_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
        (void)start;
        (void)end;
        (void)datasync;
        int err = blkdev_issue_flush((struct block_device *)file->private_data, GFP_KERNEL, NULL);
        return err == -EOPNOTSUPP ? 0 : err;
}

static loff_t blkdev_llseek(struct file *file, loff_t offset, int whence)
{
        struct block_device *bdev = (struct block_device *)file->private_data;
        loff_t size = (loff_t)(bdev_nr_sectors(bdev) << 9);
        loff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->f_pos : size;
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
                return -EINVAL;
        if (base + offset < 0 || base + offset > size)
                return -EINVAL;
        file->f_pos = base + offset;
        return file->f_pos;
}

static long blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
        struct block_device *bdev = (struct block_device *)file->private_data;
        struct gendisk *disk = bdev->bd_disk;
        void __user *argp = (void __user *)arg;

        switch (cmd) {
        case BLKGETSIZE64:
                return put_user((u64)(bdev_nr_sectors(bdev) << 9), (u64 __user *)argp);
        case BLKGETSIZE:
                return put_user((unsigned long)bdev_nr_sectors(bdev), (unsigned long __user *)argp);
        case BLKSSZGET:
                return put_user(bdev_logical_block_size(bdev), (int __user *)argp);
        case BLKPBSZGET:
                return put_user((unsigned int)bdev_physical_block_size(bdev),
                                (unsigned int __user *)argp);
        case BLKFLSBUF:
                return sync_blockdev(bdev);
        case BLKRRPART:
                if (current->uid != 0)
                        return -EACCES;
                if (bdev != bdev->bd_contains)
                        return -EINVAL;
                return rescan_partitions(disk, bdev);
        }
        if (disk->fops && disk->fops->ioctl)
                return disk->fops->ioctl(bdev, file_blk_mode(file), cmd, arg);
        return -ENOTTY;
}

static const struct file_operations def_blk_fops = {
    .owner = NULL,
    .llseek = blkdev_llseek,
    .read = blkdev_read,
    .write = blkdev_write,
    .poll = NULL,
    .unlocked_ioctl = blkdev_ioctl,
    .compat_ioctl = blkdev_ioctl,
    .mmap = NULL,
    .open = blkdev_open,
    .release = blkdev_close,
    .fsync = blkdev_fsync,
};

// ---------------------------------------------------------------------------
// Nodes, flush, boot and shutdown.

void blk_node_add(const char *name, dev_t dev)
{
        char path[64];
        snprintf(path, sizeof(path), "/dev/%s", name);
        int err = device_node_create(path, S_IFBLK | 0660, dev, 0, 0);
        if (err)
                printk(KERN_WARNING "block: cannot create %s: %d\n", path, err);
}

void blk_node_del(const char *name)
{
        char path[64];
        snprintf(path, sizeof(path), "/dev/%s", name);
        device_node_remove(path);
}

int sync_blockdev(struct block_device *bdev)
{
        int err = 0;

        might_sleep();
        if (!bdev)
                return 0;
        // A last close elsewhere unbinds the disk and drops it: bd_mutex keeps
        // it bound while the flush is built and sent.
        mutex_lock(&bdev->bd_mutex);
        if (bdev->bd_disk)
                err = blkdev_issue_flush(bdev, GFP_KERNEL, NULL);
        mutex_unlock(&bdev->bd_mutex);
        return err == -EOPNOTSUPP ? 0 : err;
}

static void bdev_boot(void)
{
        std::lock_guard<std::mutex> g(bdev_lock);
        bdev_table = new std::unordered_map<dev_t, struct block_device *>();
        set_blkdev_node_fops(&def_blk_fops);
}

static void bdev_shutdown(void)
{
        set_blkdev_node_fops(NULL);
        std::lock_guard<std::mutex> g(bdev_lock);
        long leaked = 0;
        for (auto &e : *bdev_table) {
                struct block_device *bdev = e.second;
                if (atomic_read(&bdev->bd_count) > 0 || bdev->bd_openers)
                        leaked++;
                delete bdev;
        }
        if (leaked)
                machine_report_leak(leaked, "block: %ld block device references held", leaked);
        delete bdev_table;
        bdev_table = NULL;
}

ZEL_SUBSYS(bdev, SUBSYS_ORDER_BLOCK, bdev_boot, bdev_shutdown);
