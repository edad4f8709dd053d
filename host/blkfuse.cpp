// The FUSE export of the machine's block devices (libfuse3, low-level API).
//
// Inodes: the root directory is FUSE_ROOT_ID; a device's inode is its device
// number plus BF_INO_BASE, so a lookup needs no table. Devices are found by
// name through the machine's /dev nodes and listed by probing the numbers of
// the layer's disk majors. Entry and attribute timeouts are zero: devices
// come and go and the host must ask again.
//
// Workers: each thread is a task of the process "blkfuse". It polls the FUSE
// descriptor (non-blocking) and a stop event, receives one request and
// processes it; the stop event stays signalled so every worker sees it.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include "host/blkfuse.h"
#include "host/fuse_guard.h"
#include "host/hostmount.h"

#include "kernel/block.h"
#include "kernel/devnode.h"
#include "kernel/drivers/sd.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/sync.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The snapshot devices' block major ("zel1" ... on 121:1 ...).
#define BF_ZEL_MAJOR       121
#define BF_ZEL_MINORS      256
#define BF_INO_BASE        0x100000000ULL
#define BF_DEFAULT_THREADS 4

struct blkfuse {
        std::string mountpoint;
        struct fuse_session *se = nullptr;
        bool mounted = false;
        pid_t guard = -1;                     // the guard process (host/fuse_guard.h), -1 without
        int stop_fd = -1;                     // eventfd, signalled once at stop
        struct zel_process *proc = nullptr;   // process of the workers
        std::vector<std::thread> workers;     // started and joined by the owner
        std::mutex handles_lock;              // a leaf lock: guards handles
        std::set<struct bf_handle *> handles; // open files, released at stop if the host did not
        std::atomic<long> reads{0}, writes{0}, flushes{0}, errors{0}, write_errors{0}, bios{0};
        std::atomic<void *> read_check_ctx{nullptr};
        std::atomic<blkfuse_read_check> read_check{nullptr}; // stored after its ctx
};

// An open exported file: the device opened for the file's access mode.
struct bf_handle {
        struct block_device *bdev;
        fmode_t mode;
};

static struct blkfuse *bf_of(fuse_req_t req)
{
        return (struct blkfuse *)fuse_req_userdata(req);
}

static fuse_ino_t dev_to_ino(dev_t dev)
{
        return (fuse_ino_t)(BF_INO_BASE + (u64)dev);
}

static bool ino_to_dev(fuse_ino_t ino, dev_t *dev)
{
        if (ino < BF_INO_BASE || ino - BF_INO_BASE > 0xffffffffULL)
                return false;
        *dev = (dev_t)(ino - BF_INO_BASE);
        return true;
}

// ---------------------------------------------------------------------------
// Devices.

// Size in bytes of device `dev` (a disk or a partition); -ENOENT when the
// machine has no such device now. May sleep.
static int bf_dev_size(dev_t dev, u64 *bytes)
{
        int partno = 0;
        struct gendisk *disk = get_gendisk(dev, &partno);
        if (!disk)
                return -ENOENT;
        struct hd_struct *part = disk_get_part(disk, partno);
        int ret = -ENOENT;
        if (part) {
                *bytes = (u64)part->nr_sects << 9;
                disk_put_part(part);
                ret = 0;
        }
        put_disk(disk);
        return ret;
}

// The device of node name `name` ("sda1"); -ENOENT for anything else.
static int bf_name_to_dev(const char *name, dev_t *dev)
{
        if (!name[0] || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, ".."))
                return -ENOENT;
        std::string path = std::string("/dev/") + name;
        umode_t mode = 0;
        if (device_node_lookup(path.c_str(), &mode, dev, NULL, NULL) || !S_ISBLK(mode))
                return -ENOENT;
        return 0;
}

// Appends the disk at `devt` (if one starts there) and its partitions.
static void bf_list_disk(dev_t devt, std::vector<std::pair<std::string, dev_t>> *out)
{
        char name[BDEVNAME_SIZE];
        int partno = 0;
        struct gendisk *disk = get_gendisk(devt, &partno);
        if (!disk)
                return;
        // The number map holds only disks that are up.
        if (partno == 0) {
                out->emplace_back(disk_name(disk, 0, name), devt);
                for (int i = 1; i < disk->minors; i++) {
                        struct hd_struct *p = disk_get_part(disk, i);
                        if (!p)
                                continue;
                        out->emplace_back(disk_name(disk, i, name), part_devt(p));
                        disk_put_part(p);
                }
        }
        put_disk(disk);
}

// Every device of the layer's disk majors: sd disks and snapshot devices.
static std::vector<std::pair<std::string, dev_t>> bf_list_devices()
{
        std::vector<std::pair<std::string, dev_t>> out;
        for (int i = 0; i < SD_MAX_DISKS; i++)
                bf_list_disk(MKDEV(SD_MAJOR, i * SD_MINORS), &out);
        for (int m = 0; m < BF_ZEL_MINORS; m++)
                bf_list_disk(MKDEV(BF_ZEL_MAJOR, m), &out);
        return out;
}

static void bf_fill_attr(fuse_ino_t ino, u64 size, struct stat *st)
{
        memset(st, 0, sizeof(*st));
        st->st_ino = ino;
        if (ino == FUSE_ROOT_ID) {
                st->st_mode = S_IFDIR | 0755;
                st->st_nlink = 2;
                return;
        }
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = (off_t)size;
        st->st_blksize = 4096;
        st->st_blocks = (blkcnt_t)(size >> 9);
}

// ---------------------------------------------------------------------------
// I/O through bios.

// Bytes one segment may carry on `bdev`: a page, or less where the queue's
// segment or request limits are smaller, in whole logical blocks.
static unsigned int bf_segment_bytes(struct block_device *bdev)
{
        struct request_queue *q = bdev_get_queue(bdev);
        unsigned int lbs = (unsigned int)bdev_logical_block_size(bdev);
        unsigned int seg = PAGE_SIZE;
        if (q) {
                if (queue_max_segment_size(q) && queue_max_segment_size(q) < seg)
                        seg = queue_max_segment_size(q);
                if (queue_max_sectors(q) && (queue_max_sectors(q) << 9) < seg)
                        seg = queue_max_sectors(q) << 9;
        }
        seg -= seg % lbs;
        return seg ? seg : lbs;
}

// Sends `len` bytes (whole logical blocks) of `pages` from byte `skip` of the
// first page to or from `sector`, in as many bios as the queue's limits need,
// and waits for all of them. 0 or the first error. May sleep; no lock held.
static int bf_io(struct blkfuse *bf, struct block_device *bdev, int rw, sector_t sector,
                 struct page **pages, size_t skip, size_t len)
{
        unsigned int seg = bf_segment_bytes(bdev);
        size_t done = 0;
        struct bio_batch b;

        bio_batch_init(&b);
        while (done < len) {
                size_t left_pages = (skip + len - done + PAGE_SIZE - 1) / PAGE_SIZE;
                unsigned int nvec = (unsigned int)min_t(size_t, left_pages + 1, BIO_MAX_PAGES);
                struct bio *bio = bio_alloc(GFP_NOIO, nvec);
                if (!bio) {
                        b.error = -ENOMEM;
                        break;
                }
                bio->bi_bdev = bdev;
                bio->bi_sector = sector + (done >> 9);
                while (done < len) {
                        size_t at = skip + done;
                        unsigned int off = (unsigned int)(at & (PAGE_SIZE - 1));
                        unsigned int n = (unsigned int)min_t(
                            size_t, min_t(size_t, seg, PAGE_SIZE - off), len - done);
                        if (bio_add_page(bio, pages[at >> PAGE_SHIFT], n, off) != (int)n)
                                break;
                        done += n;
                }
                if (!bio->bi_size) {
                        // Not even one segment fits: the device cannot take it.
                        bio_put(bio);
                        b.error = -EIO;
                        break;
                }
                bio_batch_add(&b, bio);
                bf->bios++;
                submit_bio(rw, bio);
        }
        return bio_batch_wait(&b);
}

// A run of pages for one request; frees them at the end of its scope.
struct bf_pages {
        std::vector<struct page *> v;

        // Allocates enough pages for `bytes`. 0 or -ENOMEM. May sleep.
        int alloc(size_t bytes)
        {
                size_t n = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
                v.reserve(n);
                for (size_t i = 0; i < n; i++) {
                        struct page *p = alloc_page(GFP_NOIO);
                        if (!p)
                                return -ENOMEM;
                        v.push_back(p);
                }
                return 0;
        }
        ~bf_pages()
        {
                for (struct page *p : v)
                        __free_page(p);
        }
        char *at(size_t byte)
        {
                return (char *)page_address(v[byte / PAGE_SIZE]) + byte % PAGE_SIZE;
        }
        // Copies `len` bytes between `buf` and the pages from byte `off` on.
        void copy(size_t off, char *buf, size_t len, bool to_pages)
        {
                while (len) {
                        size_t n = min_t(size_t, len, PAGE_SIZE - off % PAGE_SIZE);
                        if (to_pages)
                                memcpy(at(off), buf, n);
                        else
                                memcpy(buf, at(off), n);
                        buf += n;
                        off += n;
                        len -= n;
                }
        }
};

// The span of whole logical blocks around [off, off + len).
struct bf_span {
        u64 start, end;
};

static struct bf_span bf_span_of(struct block_device *bdev, u64 off, size_t len)
{
        u64 lbs = (u64)bdev_logical_block_size(bdev);
        return {off - off % lbs, (off + len + lbs - 1) / lbs * lbs};
}

// ---------------------------------------------------------------------------
// Operations.

static void bf_init(void *userdata, struct fuse_conn_info *conn)
{
        (void)userdata;
        // Requests carry their data in the request buffer; the host caches
        // nothing of the files.
        conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE |
                        FUSE_CAP_WRITEBACK_CACHE);
}

static void bf_reply_entry(fuse_req_t req, dev_t dev, u64 size)
{
        struct fuse_entry_param e;
        memset(&e, 0, sizeof(e));
        e.ino = dev_to_ino(dev);
        e.attr_timeout = 0;
        e.entry_timeout = 0;
        bf_fill_attr(e.ino, size, &e.attr);
        fuse_reply_entry(req, &e);
}

static void bf_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
        dev_t dev;
        u64 size = 0;
        if (parent != FUSE_ROOT_ID || bf_name_to_dev(name, &dev) || bf_dev_size(dev, &size)) {
                fuse_reply_err(req, ENOENT);
                return;
        }
        bf_reply_entry(req, dev, size);
}

static void bf_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
        struct stat st;
        dev_t dev;
        u64 size = 0;

        (void)fi;
        if (ino != FUSE_ROOT_ID && (!ino_to_dev(ino, &dev) || bf_dev_size(dev, &size))) {
                fuse_reply_err(req, ENOENT);
                return;
        }
        bf_fill_attr(ino, size, &st);
        fuse_reply_attr(req, &st, 0);
}

// Sizes cannot change and modes are fixed; other changes are accepted and
// ignored, as on a device node.
static void bf_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set,
                       struct fuse_file_info *fi)
{
        struct stat st;
        dev_t dev;
        u64 size = 0;

        (void)fi;
        if (ino == FUSE_ROOT_ID || !ino_to_dev(ino, &dev) || bf_dev_size(dev, &size)) {
                fuse_reply_err(req, ino == FUSE_ROOT_ID ? EPERM : ENOENT);
                return;
        }
        if ((to_set & FUSE_SET_ATTR_SIZE) && (u64)attr->st_size != size) {
                fuse_reply_err(req, EPERM);
                return;
        }
        bf_fill_attr(ino, size, &st);
        fuse_reply_attr(req, &st, 0);
}

static void bf_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                       struct fuse_file_info *fi)
{
        (void)fi;
        if (ino != FUSE_ROOT_ID) {
                fuse_reply_err(req, ENOTDIR);
                return;
        }
        std::vector<std::pair<std::string, dev_t>> devs = bf_list_devices();
        std::vector<std::pair<std::string, fuse_ino_t>> ents;
        ents.emplace_back(".", FUSE_ROOT_ID);
        ents.emplace_back("..", FUSE_ROOT_ID);
        for (auto &d : devs)
                ents.emplace_back(d.first, dev_to_ino(d.second));

        std::vector<char> buf(size);
        size_t used = 0;
        for (size_t i = (size_t)off; i < ents.size(); i++) {
                struct stat st;
                memset(&st, 0, sizeof(st));
                st.st_ino = ents[i].second;
                st.st_mode = ents[i].second == FUSE_ROOT_ID ? S_IFDIR : S_IFREG;
                size_t n = fuse_add_direntry(req, buf.data() + used, size - used,
                                             ents[i].first.c_str(), &st, (off_t)(i + 1));
                if (n > size - used)
                        break;
                used += n;
        }
        fuse_reply_buf(req, buf.data(), used);
}

// Adds or removes an open file of the export. Never sleeps.
static void bf_track(struct blkfuse *bf, struct bf_handle *h, bool add)
{
        std::lock_guard<std::mutex> g(bf->handles_lock);
        if (add)
                bf->handles.insert(h);
        else
                bf->handles.erase(h);
}

// Closes the file's device and frees the handle. May sleep.
static void bf_put_handle(struct bf_handle *h)
{
        blkdev_put(h->bdev, h->mode);
        delete h;
}

static void bf_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
        dev_t dev;
        if (!ino_to_dev(ino, &dev)) {
                fuse_reply_err(req, EISDIR);
                return;
        }
        fmode_t mode = FMODE_READ | ((fi->flags & O_ACCMODE) != O_RDONLY ? FMODE_WRITE : 0);
        struct bf_handle *h = new (std::nothrow) bf_handle{nullptr, mode};
        if (!h) {
                fuse_reply_err(req, ENOMEM);
                return;
        }
        struct block_device *bdev = blkdev_get_by_dev(dev, mode, NULL);
        if (IS_ERR(bdev)) {
                delete h;
                fuse_reply_err(req, PTR_ERR(bdev) == -ENXIO ? ENOENT : (int)-PTR_ERR(bdev));
                return;
        }
        h->bdev = bdev;
        fi->fh = (uint64_t)(uintptr_t)h;
        fi->direct_io = 1;
        fi->keep_cache = 0;
        bf_track(bf_of(req), h, true);
        if (fuse_reply_open(req, fi) != 0) {
                // The opener is gone (interrupted); nobody will release it.
                bf_track(bf_of(req), h, false);
                bf_put_handle(h);
        }
}

static void bf_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
        (void)ino;
        struct bf_handle *h = (struct bf_handle *)(uintptr_t)fi->fh;
        bf_track(bf_of(req), h, false);
        bf_put_handle(h);
        fuse_reply_err(req, 0);
}

static struct bf_handle *bf_handle_of(struct fuse_file_info *fi)
{
        return (struct bf_handle *)(uintptr_t)fi->fh;
}

// Answers a failed request: the I/O error the host sees is EIO.
static void bf_fail(fuse_req_t req, int err)
{
        bf_of(req)->errors++;
        fuse_reply_err(req, err);
}

// Answers a failed write or flush: data the host meant to store is not
// stored, which the server reports as an unclean end.
static void bf_fail_write(fuse_req_t req, int err)
{
        bf_of(req)->write_errors++;
        bf_fail(req, err);
}

static void bf_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                    struct fuse_file_info *fi)
{
        struct blkfuse *bf = bf_of(req);
        struct block_device *bdev = bf_handle_of(fi)->bdev;
        u64 dev_bytes = (u64)bdev_nr_sectors(bdev) << 9;
        bf_pages pages;

        (void)ino;
        bf->reads++;
        if (off < 0)
                return bf_fail(req, EINVAL);
        if ((u64)off >= dev_bytes || !size) {
                fuse_reply_buf(req, NULL, 0);
                return;
        }
        size = (size_t)min_t(u64, size, dev_bytes - (u64)off);
        struct bf_span sp = bf_span_of(bdev, (u64)off, size);
        size_t span = (size_t)(sp.end - sp.start);
        if (pages.alloc(span))
                return bf_fail(req, EIO);
        if (bf_io(bf, bdev, READ, sp.start >> 9, pages.v.data(), 0, span))
                return bf_fail(req, EIO);
        if (blkfuse_read_check check = bf->read_check.load(std::memory_order_acquire)) {
                int err = check(bf->read_check_ctx.load(std::memory_order_relaxed), bdev->bd_dev);
                if (err)
                        return bf_fail(req, -err);
        }

        std::vector<struct iovec> iov;
        size_t pos = (size_t)((u64)off - sp.start), left = size;
        while (left) {
                size_t n = min_t(size_t, left, PAGE_SIZE - pos % PAGE_SIZE);
                iov.push_back({pages.at(pos), n});
                pos += n;
                left -= n;
        }
        fuse_reply_iov(req, iov.data(), (int)iov.size());
}

static void bf_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
                     struct fuse_file_info *fi)
{
        struct blkfuse *bf = bf_of(req);
        struct block_device *bdev = bf_handle_of(fi)->bdev;
        u64 dev_bytes = (u64)bdev_nr_sectors(bdev) << 9;
        bf_pages pages;

        (void)ino;
        bf->writes++;
        if (off < 0)
                return bf_fail_write(req, EINVAL);
        if ((u64)off >= dev_bytes && size)
                return bf_fail_write(req, ENOSPC);
        size = (size_t)min_t(u64, size, dev_bytes - (u64)off);
        if (!size) {
                fuse_reply_write(req, 0);
                return;
        }
        struct bf_span sp = bf_span_of(bdev, (u64)off, size);
        size_t span = (size_t)(sp.end - sp.start);
        size_t lbs = (size_t)bdev_logical_block_size(bdev);
        size_t head = (size_t)((u64)off - sp.start);
        if (pages.alloc(span))
                return bf_fail_write(req, EIO);
        // A write of part of a block keeps the rest of it.
        if (head && bf_io(bf, bdev, READ, sp.start >> 9, pages.v.data(), 0, lbs))
                return bf_fail_write(req, EIO);
        if ((head + size) % lbs && (span > lbs || !head) &&
            bf_io(bf, bdev, READ, (sp.end - lbs) >> 9, pages.v.data(), span - lbs, lbs))
                return bf_fail_write(req, EIO);
        pages.copy(head, (char *)buf, size, true);
        if (bf_io(bf, bdev, WRITE_ODIRECT, sp.start >> 9, pages.v.data(), 0, span))
                return bf_fail_write(req, EIO);
        fuse_reply_write(req, size);
}

// flush (each close) and fsync: the device's cache goes to stable storage.
static void bf_sync(fuse_req_t req, struct fuse_file_info *fi)
{
        struct blkfuse *bf = bf_of(req);
        bf->flushes++;
        if (sync_blockdev(bf_handle_of(fi)->bdev))
                return bf_fail_write(req, EIO);
        fuse_reply_err(req, 0);
}

static void bf_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
        (void)ino;
        bf_sync(req, fi);
}

static void bf_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *fi)
{
        (void)ino;
        (void)datasync;
        bf_sync(req, fi);
}

static const struct fuse_lowlevel_ops bf_ops = {
    .init = bf_init,
    .destroy = NULL,
    .lookup = bf_lookup,
    .forget = NULL,
    .getattr = bf_getattr,
    .setattr = bf_setattr,
    .readlink = NULL,
    .mknod = NULL,
    .mkdir = NULL,
    .unlink = NULL,
    .rmdir = NULL,
    .symlink = NULL,
    .rename = NULL,
    .link = NULL,
    .open = bf_open,
    .read = bf_read,
    .write = bf_write,
    .flush = bf_flush,
    .release = bf_release,
    .fsync = bf_fsync,
    .opendir = NULL,
    .readdir = bf_readdir,
    .releasedir = NULL,
    .fsyncdir = NULL,
    .statfs = NULL,
    .setxattr = NULL,
    .getxattr = NULL,
    .listxattr = NULL,
    .removexattr = NULL,
    .access = NULL,
    .create = NULL,
    .getlk = NULL,
    .setlk = NULL,
    .bmap = NULL,
    .ioctl = NULL,
    .poll = NULL,
    .write_buf = NULL,
    .retrieve_reply = NULL,
    .forget_multi = NULL,
    .flock = NULL,
    .fallocate = NULL,
    .readdirplus = NULL,
    .copy_file_range = NULL,
    .lseek = NULL,
};

// ---------------------------------------------------------------------------
// Workers, start and stop.

// One worker: a task of the export's process serving requests until the stop
// event or the end of the session. May sleep.
static void bf_worker(struct blkfuse *bf)
{
        struct fuse_buf fbuf;
        memset(&fbuf, 0, sizeof(fbuf));
        zel_task_attach("blkfuse", bf->proc);
        int fd = fuse_session_fd(bf->se);
        for (;;) {
                struct pollfd pfd[2] = {{fd, POLLIN, 0}, {bf->stop_fd, POLLIN, 0}};
                if (poll(pfd, 2, -1) < 0) {
                        if (errno == EINTR)
                                continue;
                        break;
                }
                if (pfd[1].revents)
                        break;
                int r = fuse_session_receive_buf(bf->se, &fbuf);
                if (r == -EAGAIN || r == -EINTR)
                        continue;
                if (r <= 0)
                        break;
                fuse_session_process_buf(bf->se, &fbuf);
        }
        free(fbuf.mem);
        zel_task_detach();
}

const char *blkfuse_mountpoint(const struct blkfuse *bf)
{
        return bf->mountpoint.c_str();
}

void blkfuse_get_stats(struct blkfuse *bf, struct blkfuse_stats *st)
{
        st->reads = bf->reads;
        st->writes = bf->writes;
        st->flushes = bf->flushes;
        st->errors = bf->errors;
        st->write_errors = bf->write_errors;
        st->bios = bf->bios;
}

// A new FUSE session for `bf` with the export's mount options; NULL on error.
static struct fuse_session *bf_new_session(struct blkfuse *bf)
{
        std::string opts = std::string("fsname=") + ZEL_HOST_FSNAME_PREFIX +
                           std::to_string(getpid()) + ",subtype=" + ZEL_HOST_FUSE_SUBTYPE +
                           ",allow_other,default_permissions";
        const char *argv[] = {"blkfuse", "-o", opts.c_str(), NULL};
        struct fuse_args args = FUSE_ARGS_INIT(3, (char **)argv);
        struct fuse_session *se = fuse_session_new(&args, &bf_ops, sizeof(bf_ops), bf);
        fuse_opt_free_args(&args);
        return se;
}

int blkfuse_start(const struct blkfuse_config *cfg, struct blkfuse **out)
{
        struct blkfuse *bf;
        int nr, err = -ENOMEM;

        if (!cfg || !cfg->mountpoint || !cfg->mountpoint[0] || cfg->nr_threads < 0 || !out)
                return -EINVAL;
        if (access("/dev/fuse", R_OK | W_OK) != 0)
                return -ENODEV;
        nr = cfg->nr_threads ? cfg->nr_threads : BF_DEFAULT_THREADS;
        bf = new (std::nothrow) blkfuse();
        if (!bf)
                return -ENOMEM;
        bf->mountpoint = cfg->mountpoint;
        bf->proc = zel_process_create("blkfuse", 0);
        if (!bf->proc)
                goto out_free;
        bf->stop_fd = eventfd(0, EFD_CLOEXEC);
        if (bf->stop_fd < 0) {
                err = -errno;
                goto out_free;
        }
        bf->se = bf_new_session(bf);
        if (!bf->se) {
                err = -EINVAL;
                goto out_free;
        }
        if (fuse_session_mount(bf->se, cfg->mountpoint) != 0) {
                err = access(cfg->mountpoint, F_OK) ? -ENOENT : -EPERM;
                goto out_free;
        }
        bf->mounted = true;
        // Workers poll before they read, so a stop never waits on a read.
        fcntl(fuse_session_fd(bf->se), F_SETFL,
              fcntl(fuse_session_fd(bf->se), F_GETFL) | O_NONBLOCK);
        for (int i = 0; i < nr; i++)
                bf->workers.emplace_back(bf_worker, bf);
        bf->guard = zel::host::fuse_guard_start(bf->mountpoint, "blkfuse");
        if (bf->guard < 0)
                printk(KERN_WARNING "blkfuse: no guard for %s: %d\n", cfg->mountpoint,
                       (int)bf->guard);
        printk(KERN_INFO "blkfuse: exporting block devices at %s\n", cfg->mountpoint);
        *out = bf;
        return 0;

out_free:
        blkfuse_stop(bf);
        return err;
}

void blkfuse_stop(struct blkfuse *bf)
{
        if (!bf)
                return;
        zel::host::fuse_guard_stop(bf->guard);
        if (bf->stop_fd >= 0)
                eventfd_write(bf->stop_fd, 1);
        for (std::thread &t : bf->workers)
                t.join();
        bf->workers.clear();
        if (bf->se) {
                // Closing the session's descriptor aborts the connection, so a
                // host still using the export gets errors instead of hanging.
                if (bf->mounted)
                        fuse_session_unmount(bf->se);
                fuse_session_destroy(bf->se);
        }
        if (bf->mounted && zel::host::is_mount_point(bf->mountpoint))
                zel::host::host_umount(bf->mountpoint);
        // Files the host never released (the connection ended first).
        for (struct bf_handle *h : bf->handles)
                bf_put_handle(h);
        bf->handles.clear();
        if (bf->stop_fd >= 0)
                close(bf->stop_fd);
        zel_process_put(bf->proc);
        delete bf;
}

void blkfuse_set_read_check(struct blkfuse *bf, blkfuse_read_check fn, void *ctx)
{
        bf->read_check_ctx.store(ctx, std::memory_order_relaxed);
        bf->read_check.store(fn, std::memory_order_release);
}
