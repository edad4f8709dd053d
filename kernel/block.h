// The block layer: bios, request queues, disks, partitions and block devices.
//
// A bio describes one I/O to a block device: a start sector and a vector of
// page segments. generic_make_request() hands it to the make_request_fn of the
// device's queue. A task that is already inside a make_request_fn does not
// recurse: its further bios wait on current->bio_list and are dispatched, in
// order, once the outer make_request_fn returns. A make_request_fn that sets
// current->bio_list to NULL for a while makes nested submissions run at once.
//
// Disks (struct gendisk) own a request queue and up to `minors` partitions.
// Block devices (struct block_device) are found by device number with bdget()
// and counted; bd_disk, bd_part and bd_contains are set while the device is
// open (blkdev_get) and cleared at its last close, as in Linux. A bio sent to a
// partition is remapped to the whole disk before the disk's make_request_fn
// sees it.
//
// Locking: bio fields belong to whoever holds the bio (submitter until
// submission, driver until completion, then bi_end_io's owner). Queue fields
// are set up before the queue is published; make_request_fn is swapped only
// under *queue_lock. Block device fields are guarded by bd_mutex.
#pragma once

#include "kernel/types.h"
#include "kernel/atomic.h"
#include "kernel/mm.h"
#include "kernel/sync.h"
#include "kernel/rcu.h"
#include "kernel/zel_counter.h"

struct bio;
struct block_device;
struct gendisk;
struct request_queue;
struct module;
struct super_block;

// ---------------------------------------------------------------------------
// Request flags (bi_rw), bit values of Linux 3.10.

#define REQ_WRITE           (1UL << 0)
#define REQ_FAILFAST_DEV    (1UL << 1)
#define REQ_FAILFAST_TRANS  (1UL << 2)
#define REQ_FAILFAST_DRIVER (1UL << 3)
#define REQ_SYNC            (1UL << 4)
#define REQ_META            (1UL << 5)
#define REQ_PRIO            (1UL << 6)
#define REQ_DISCARD         (1UL << 7)
#define REQ_SECURE          (1UL << 8)
#define REQ_WRITE_SAME      (1UL << 9)
#define REQ_NOIDLE          (1UL << 10)
#define REQ_FUA             (1UL << 11)
#define REQ_FLUSH           (1UL << 12)
#define REQ_RAHEAD          (1UL << 13)
#define REQ_FAILFAST_MASK   (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANS | REQ_FAILFAST_DRIVER)

#define RW_MASK         REQ_WRITE
#define RWA_MASK        REQ_RAHEAD
#define READ            0
#define WRITE           REQ_WRITE
#define READA           REQ_RAHEAD
#define READ_SYNC       (READ | REQ_SYNC)
#define WRITE_SYNC      (WRITE | REQ_SYNC | REQ_NOIDLE)
#define WRITE_ODIRECT   (WRITE | REQ_SYNC)
#define WRITE_FLUSH     (WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH)
#define WRITE_FUA       (WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FUA)
#define WRITE_FLUSH_FUA (WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH | REQ_FUA)

// bi_flags bits.
#define BIO_UPTODATE    0 // ok after I/O completion
#define BIO_RW_BLOCK    1
#define BIO_EOF         2
#define BIO_SEG_VALID   3
#define BIO_CLONED      4 // shares its vector with another bio: may not be extended
#define BIO_BOUNCED     5
#define BIO_USER_MAPPED 6
#define BIO_EOPNOTSUPP  7
#define BIO_NULL_MAPPED 8
#define BIO_QUIET       10

#define bio_flagged(bio, flag) (((bio)->bi_flags & (1UL << (flag))) != 0)

#define BIO_MAX_PAGES   256
#define BIO_MAX_SIZE    (BIO_MAX_PAGES << PAGE_SHIFT)
#define BIO_MAX_SECTORS (BIO_MAX_SIZE >> 9)

// ---------------------------------------------------------------------------
// Bios.

// One segment: `bv_len` bytes at `bv_offset` in `bv_page`.
struct bio_vec {
        struct page *bv_page;
        unsigned int bv_len;
        unsigned int bv_offset;
};

// Completion routine: called once per completion with 0 or a negative errno.
// Runs in the completing driver's context (the submitter's for a RAM disk, the
// completion context for an image disk): it must not sleep.
typedef void(bio_end_io_t)(struct bio *bio, int error);

struct bio_set;

struct bio {
        sector_t bi_sector;           // first 512-byte sector
        struct bio *bi_next;          // link on a bio_list
        struct block_device *bi_bdev; // target device
        unsigned long bi_flags;       // BIO_* bits (status, command)
        unsigned long bi_rw;          // REQ_* bits; bottom bit is READ/WRITE
        unsigned short bi_vcnt;       // number of bio_vecs in use
        unsigned short bi_idx;        // current index into bi_io_vec
        unsigned int bi_phys_segments;
        unsigned int bi_size; // bytes left to transfer
        bio_end_io_t *bi_end_io;
        void *bi_private;
        unsigned int bi_max_vecs; // capacity of bi_io_vec
        atomic_t bi_cnt;          // references: bio_get/bio_put
        struct bio_vec *bi_io_vec;
        struct bio_set *bi_pool; // where it came from; NULL for embedded bios
#ifdef ZEL_DEBUG_CHECKS
        // The completion routine already called, to catch a second completion.
        bio_end_io_t *bi_done_end_io;
        void *bi_done_private;
        int bi_done;
#endif
};

// A source of bios. fs_bio_set is the general one.
struct bio_set {
        const char *name;
        unsigned int front_pad;
};
extern struct bio_set *fs_bio_set;

#define bio_data_dir(bio)       ((bio)->bi_rw & 1)
#define bio_rw(bio)             ((bio)->bi_rw & (RW_MASK | RWA_MASK))
#define bio_sectors(bio)        ((bio)->bi_size >> 9)
#define bio_iovec_idx(bio, idx) (&((bio)->bi_io_vec[(idx)]))
#define bio_iovec(bio)          bio_iovec_idx((bio), (bio)->bi_idx)
#define bio_page(bio)           bio_iovec((bio))->bv_page
#define bio_offset(bio)         bio_iovec((bio))->bv_offset
#define bio_segments(bio)       ((bio)->bi_vcnt - (bio)->bi_idx)
#define bio_end_sector(bio)     ((bio)->bi_sector + bio_sectors((bio)))
#define bio_get(bio)            atomic_inc(&(bio)->bi_cnt)

// Walks the segments from bi_idx on: `bvl` points at each, `i` is its index.
#define bio_for_each_segment(bvl, bio, i)                                                          \
        for (i = (bio)->bi_idx; bvl = bio_iovec_idx((bio), (i)), i < (bio)->bi_vcnt; i++)
#define bio_for_each_segment_all(bvl, bio, i)                                                      \
        for (i = 0; bvl = bio_iovec_idx((bio), (i)), i < (bio)->bi_vcnt; i++)

// True when the bio carries data (not a pure flush or discard).
static inline bool bio_has_data(struct bio *bio)
{
        return bio && bio->bi_io_vec != NULL && bio->bi_size && !(bio->bi_rw & REQ_DISCARD);
}

// True for an ordinary read or write of data.
static inline bool bio_is_rw(struct bio *bio)
{
        if (!bio_has_data(bio))
                return false;
        if (bio->bi_rw & REQ_WRITE_SAME)
                return false;
        return true;
}

// Allocates a bio with room for `nr_iovecs` segments from `bs` (NULL: plain
// allocation). May sleep when gfp has __GFP_WAIT. Returns NULL on failure
// (fault point "bio_alloc", name the bio set's). The caller owns one reference.
struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs);
// bio_alloc_bioset from fs_bio_set.
struct bio *bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs);
// bio_alloc_bioset without a set.
struct bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs);
// Drops a reference; the last one frees the bio. Never sleeps. NULL is ignored.
void bio_put(struct bio *bio);
// Zero-fills a caller-owned bio and marks it up to date with one reference.
void bio_init(struct bio *bio);
// Clears everything but the vector and the set, so the bio can be reused.
void bio_reset(struct bio *bio);
// Adds `len` bytes of `page` at `offset` to the bio if the vector has room and
// the limits of the target queue (max sectors, max segments, max segment size)
// allow it; merges with the previous segment when contiguous. Returns `len`
// when added, 0 when refused. bi_bdev must be set and open. Never sleeps.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
// Completes the bio: calls bi_end_io with `error`, or with -EIO when `error`
// is 0 but BIO_UPTODATE was cleared. A bio completes once per owner; a second
// completion to the same routine aborts with the debug checks on. Never sleeps.
void bio_endio(struct bio *bio, int error);

// A set of bios in flight, waited for together, and the first error among
// them. The submitter holds one count of `pending` from bio_batch_init() until
// bio_batch_wait(); a submitter that gives up before sending a bio may store
// its error in `error` directly.
struct bio_batch {
        atomic_t pending;
        struct completion done;
        int error; // first error, set with a compare-and-swap
};
// Starts an empty batch. Never sleeps.
void bio_batch_init(struct bio_batch *b);
// Makes `bio` part of the batch: its completion counts it off, keeps the
// first error and drops the bio. Call before submitting it. Never sleeps.
void bio_batch_add(struct bio_batch *b, struct bio *bio);
// Drops the submitter's count and waits for every bio of the batch; 0 or the
// first error. May sleep.
int bio_batch_wait(struct bio_batch *b);

// The two halves of a split bio; the original completes when both halves and
// the splitter's own reference (bio_pair_release) are done.
struct bio_pair {
        struct bio bio1, bio2;
        struct bio_vec bv1, bv2;
        atomic_t cnt;
        int error; // first error of either half, guarded by cnt's ordering
};
// Splits a bio of at most one segment after `first_sectors` sectors. The
// halves complete into the pair; the original bio is completed, with the error
// of either half, once both halves completed and bio_pair_release() was called.
// Returns NULL if the pair cannot be allocated. May sleep (no-I/O allocation).
struct bio_pair *bio_split(struct bio *bi, int first_sectors);
// Drops one of the pair's three references.
void bio_pair_release(struct bio_pair *dbio);

// ---------------------------------------------------------------------------
// Bio lists: singly linked through bi_next, FIFO.

struct bio_list {
        struct bio *head;
        struct bio *tail;
};

#define BIO_EMPTY_LIST                                                                             \
        {                                                                                          \
                NULL, NULL                                                                         \
        }
#define bio_list_for_each(bio, bl) for (bio = (bl)->head; bio; bio = bio->bi_next)

static inline bool bio_list_empty(const struct bio_list *bl)
{
        return bl->head == NULL;
}

static inline void bio_list_init(struct bio_list *bl)
{
        bl->head = bl->tail = NULL;
}

static inline unsigned bio_list_size(const struct bio_list *bl)
{
        unsigned sz = 0;
        for (struct bio *bio = bl->head; bio; bio = bio->bi_next)
                sz++;
        return sz;
}

// Appends `bio` at the tail.
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
        bio->bi_next = NULL;
        if (bl->tail)
                bl->tail->bi_next = bio;
        else
                bl->head = bio;
        bl->tail = bio;
}

// Puts `bio` at the head.
static inline void bio_list_add_head(struct bio_list *bl, struct bio *bio)
{
        bio->bi_next = bl->head;
        bl->head = bio;
        if (!bl->tail)
                bl->tail = bio;
}

// Moves all of `bl2` to the tail of `bl`; `bl2` itself is left as it was.
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2)
{
        if (!bl2->head)
                return;
        if (bl->tail)
                bl->tail->bi_next = bl2->head;
        else
                bl->head = bl2->head;
        bl->tail = bl2->tail;
}

// Moves all of `bl2` in front of `bl`; `bl2` itself is left as it was.
static inline void bio_list_merge_head(struct bio_list *bl, struct bio_list *bl2)
{
        if (!bl2->head)
                return;
        if (bl->head)
                bl2->tail->bi_next = bl->head;
        else
                bl->tail = bl2->tail;
        bl->head = bl2->head;
}

static inline struct bio *bio_list_peek(struct bio_list *bl)
{
        return bl->head;
}

// Takes the head off the list; NULL when empty.
static inline struct bio *bio_list_pop(struct bio_list *bl)
{
        struct bio *bio = bl->head;
        if (bio) {
                bl->head = bl->head->bi_next;
                if (!bl->head)
                        bl->tail = NULL;
                bio->bi_next = NULL;
        }
        return bio;
}

// Takes the whole chain off the list.
static inline struct bio *bio_list_get(struct bio_list *bl)
{
        struct bio *bio = bl->head;
        bl->head = bl->tail = NULL;
        return bio;
}

// ---------------------------------------------------------------------------
// Request queues.

typedef void(make_request_fn)(struct request_queue *q, struct bio *bio);

struct queue_limits {
        unsigned int max_hw_sectors;
        unsigned int max_sectors;
        unsigned int max_segment_size;
        unsigned int physical_block_size;
        unsigned int alignment_offset;
        unsigned int io_min;
        unsigned int io_opt;
        unsigned int max_discard_sectors;
        unsigned int max_write_same_sectors;
        unsigned int discard_granularity;
        unsigned short logical_block_size;
        unsigned short max_segments;
};

#define BLK_DEF_MAX_SECTORS  1024
#define BLK_SAFE_MAX_SECTORS 255
#define BLK_MAX_SEGMENT_SIZE 65536
#define BLK_MAX_SEGMENTS     128

#define QUEUE_FLAG_DYING 5 // blk_cleanup_queue() ran: new bios fail with -EIO
#define QUEUE_FLAG_DEAD  19

// A function pointer that a submitter may read while a driver swaps it: a
// plain pointer as far as the code using it can tell (assignment, compare,
// call), with every load and store atomic, as a word-sized field is on x86.
template <class F> struct zel_atomic_fn_ptr {
        F *fn;
        operator F *() const
        {
                return __atomic_load_n(&fn, __ATOMIC_ACQUIRE);
        }
        zel_atomic_fn_ptr &operator=(F *f)
        {
                __atomic_store_n(&fn, f, __ATOMIC_RELEASE);
                return *this;
        }
};

struct request_queue {
        // Receives every bio of the queue's disk. Read without a lock by the
        // submission loop; changed only under *queue_lock.
        zel_atomic_fn_ptr<::make_request_fn> make_request_fn;
        spinlock_t *queue_lock; // &__queue_lock unless the driver set its own
        spinlock_t __queue_lock;
        void *queuedata;            // the driver's, set before the queue is used
        struct queue_limits limits; // set up before the disk is added
        unsigned int flush_flags;   // REQ_FLUSH/REQ_FUA when the device has a cache
        unsigned long queue_flags;  // QUEUE_FLAG_* bits, atomic bit operations
        int node;
        // The layer's own bookkeeping (3.10's queue has neither): references
        // of blk_get_queue/blk_put_queue, and make_request_fn calls running,
        // counted in per-thread shares so that submitters on many CPUs write
        // no common line. The queue is freed a grace period after both are gone.
        atomic_t zel_refcnt;
        int zel_freed; // set once by whoever frees it
        struct rcu_head zel_rcu;
        struct zel_counter zel_dispatching;
};

// Allocates an empty queue with default limits and its own lock. May sleep
// with __GFP_WAIT. NULL on failure (fault point "queue").
struct request_queue *blk_alloc_queue(gfp_t gfp_mask);
struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id);
// Installs `mfn` and resets the limits to the defaults of a bio-based queue.
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn);
// Marks the queue dying (later bios end with -EIO) and drops the allocation's
// reference. Does not wait for make_request_fn calls in progress; the memory
// stays until their references are gone. NULL is ignored. May sleep.
void blk_cleanup_queue(struct request_queue *q);
// Takes and drops a queue reference; the last put frees the queue.
bool blk_get_queue(struct request_queue *q);
void blk_put_queue(struct request_queue *q);
bool blk_queue_dying(struct request_queue *q);

void blk_set_default_limits(struct queue_limits *lim);
void blk_set_stacking_limits(struct queue_limits *lim);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_sectors);
// Declares a volatile write cache: REQ_FLUSH (and REQ_FUA) bios reach the driver.
void blk_queue_flush(struct request_queue *q, unsigned int flush);

static inline unsigned int queue_max_sectors(struct request_queue *q)
{
        return q->limits.max_sectors;
}
static inline unsigned int queue_max_hw_sectors(struct request_queue *q)
{
        return q->limits.max_hw_sectors;
}
static inline unsigned short queue_max_segments(struct request_queue *q)
{
        return q->limits.max_segments;
}
static inline unsigned int queue_max_segment_size(struct request_queue *q)
{
        return q->limits.max_segment_size;
}
static inline unsigned short queue_logical_block_size(struct request_queue *q)
{
        return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
static inline unsigned int queue_physical_block_size(struct request_queue *q)
{
        return q->limits.physical_block_size;
}

// Sends `bio` to its device's queue (see the top of this file). Bios to a
// partition are remapped to the whole disk first; bios beyond the end of the
// device, to a device that is not open, to a dying queue, or of a kind the
// queue does not support end at once with an error. Runs in the caller's task;
// may sleep if the driver's make_request_fn sleeps.
void generic_make_request(struct bio *bio);
// Sets `rw` in bi_rw and calls generic_make_request.
void submit_bio(int rw, struct bio *bio);
// Sends a flush to the device and waits; 0 when the device has no cache.
// May sleep. -ENXIO when the device is not open.
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);

// ---------------------------------------------------------------------------
// Disks and partitions.

#define DISK_NAME_LEN 32

#define GENHD_FL_REMOVABLE    1
#define GENHD_FL_UP           16 // added and not yet deleted
#define GENHD_FL_NO_PART_SCAN 512

// A partition (or, as part0, the whole disk). Counted: a partition that is
// deleted while open stays valid until its last disk_put_part().
struct hd_struct {
        sector_t start_sect; // first sector within the disk
        sector_t nr_sects;   // length in sectors
        int partno;          // 0 for the whole disk
        dev_t __dev;
        struct gendisk *disk; // not counted
        atomic_t ref;
};

struct block_device_operations {
        int (*open)(struct block_device *bdev, fmode_t mode);
        void (*release)(struct gendisk *disk, fmode_t mode);
        int (*ioctl)(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
        int (*compat_ioctl)(struct block_device *bdev, fmode_t mode, unsigned cmd,
                            unsigned long arg);
        struct module *owner;
};

#define DISK_MAX_PARTS 256

struct gendisk {
        int major;       // major number of the driver
        int first_minor; // minor of the whole disk
        int minors;      // 1 for a disk that cannot be partitioned
        char disk_name[DISK_NAME_LEN];
        struct hd_struct part0; // the whole disk; its nr_sects is the capacity
        // Partitions 1..minors-1, NULL where none. Changed under the disk's
        // part_lock; readers take a reference under it.
        struct hd_struct *part[DISK_MAX_PARTS];
        spinlock_t part_lock;
        const struct block_device_operations *fops;
        struct request_queue *queue;
        void *private_data;
        int flags;       // GENHD_FL_*
        atomic_t refcnt; // alloc_disk gives one; get_disk/put_disk
};

static inline sector_t get_capacity(struct gendisk *disk)
{
        return disk->part0.nr_sects;
}
static inline void set_capacity(struct gendisk *disk, sector_t size)
{
        disk->part0.nr_sects = size;
}
static inline dev_t disk_devt(struct gendisk *disk)
{
        return MKDEV(disk->major, disk->first_minor);
}
static inline dev_t part_devt(struct hd_struct *part)
{
        return part->__dev;
}
static inline sector_t part_nr_sects_read(struct hd_struct *part)
{
        return part->nr_sects;
}

// Registers block major `major` under `name` (0: pick a free one). Returns the
// major (when picked) or 0, -EBUSY when taken, -EINVAL when out of range, or
// -ENOMEM (fault point "blkdev", name = `name`). May sleep.
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);

// Allocates a disk with room for `minors` minors, one reference. NULL on
// failure (fault point "disk"). May sleep.
struct gendisk *alloc_disk(int minors);
struct gendisk *alloc_disk_node(int minors, int node_id);
// Makes the disk visible: device numbers, /dev nodes, partition scan (unless
// it has one minor or GENHD_FL_NO_PART_SCAN). major, first_minor, minors,
// fops, queue and the capacity must be set. May sleep.
void add_disk(struct gendisk *disk);
// Writes back the dirty data of the filesystems mounted on the disk or its
// partitions (through the disk's queue, which must still serve requests), then
// removes the disk and its partitions from view; open devices keep working on
// their references until closed. NULL is ignored. May sleep.
void del_gendisk(struct gendisk *disk);
struct gendisk *get_disk(struct gendisk *disk);
// Drops a disk reference; the last one frees it and its queue reference.
void put_disk(struct gendisk *disk);
// The disk that owns `devt`, counted, and the partition number; NULL if none.
struct gendisk *get_gendisk(dev_t devt, int *partno);
// Partition `partno` of the disk with a reference, or NULL.
struct hd_struct *disk_get_part(struct gendisk *disk, int partno);
void disk_put_part(struct hd_struct *part);
// Declares partition `partno` (1..minors-1) at `start` for `len` sectors.
// Creates its device node when the disk is up. ERR_PTR(-EINVAL/-EBUSY/-ENXIO
// /-ENOMEM) on failure. May sleep.
struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len,
                                int flags, void *info);
// Removes partition `partno` (its node and number); open users keep theirs.
void delete_partition(struct gendisk *disk, int partno);
// Drops every partition and reads the partition table again; -EBUSY while a
// partition is open. May sleep.
int rescan_partitions(struct gendisk *disk, struct block_device *bdev);
// "sda" for the disk, "sda1" for partition 1 ("zel1p1" when the disk name ends
// in a digit). Returns buf.
char *disk_name(struct gendisk *hd, int partno, char *buf);
const char *bdevname(struct block_device *bdev, char *buf);
#define BDEVNAME_SIZE 32

// ---------------------------------------------------------------------------
// Block devices.

#define FMODE_READ  ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_EXCL  ((fmode_t)0x80)

struct block_device {
        dev_t bd_dev; // immutable
        // Fields below are guarded by bd_mutex and valid while bd_openers > 0.
        int bd_openers;
        int bd_part_count;                // partitions of this whole disk that are open
        struct block_device *bd_contains; // the whole disk (itself for a disk)
        struct gendisk *bd_disk;          // counted while open
        struct hd_struct *bd_part;        // counted while open
        struct super_block *bd_super;     // the mounted filesystem, under super lock
        void *bd_holder;                  // the exclusive opener
        int bd_holders;
        struct mutex bd_mutex;
        // Serialises freeze_bdev/thaw_bdev; guards bd_fsfreeze_count.
        struct mutex bd_fsfreeze_mutex;
        int bd_fsfreeze_count;
        atomic_t bd_count; // bdget/bdput references
};

// The block device of `dev`, created on first use, one reference. NULL only
// when it cannot be allocated (fault point "bdget"). May sleep.
struct block_device *bdget(dev_t dev);
// bdget of the disk's partition `partno` number.
struct block_device *bdget_disk(struct gendisk *disk, int partno);
// Takes another reference.
struct block_device *bdgrab(struct block_device *bdev);
// Drops a reference; NULL is ignored. May sleep.
void bdput(struct block_device *bdev);
// Opens the device: first open binds the disk and partition and, for a
// partition, opens the whole disk; every open of a whole disk runs the disk's
// fops->open in the caller's task. Consumes the caller's reference on failure.
// FMODE_EXCL with `holder` claims the device exclusively (-EBUSY if another
// holder has it). -ENXIO when no disk owns the number. May sleep.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
// bdget + blkdev_get. ERR_PTR on failure.
struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder);
// Closes: fops->release at every close of a whole disk; the last close
// unbinds. Drops the reference blkdev_get consumed. May sleep.
void blkdev_put(struct block_device *bdev, fmode_t mode);
// The queue of an open device, or NULL.
struct request_queue *bdev_get_queue(struct block_device *bdev);
// Size in sectors of an open device (its partition's), 0 when closed.
sector_t bdev_nr_sectors(struct block_device *bdev);
int bdev_logical_block_size(struct block_device *bdev);
int bdev_physical_block_size(struct block_device *bdev);

// Writes out the device's dirty state and, where the disk has a cache, sends a
// flush. 0 for a device that is not open. May sleep.
int sync_blockdev(struct block_device *bdev);
// Syncs the filesystem mounted on bdev, or the device when none is. May sleep.
int fsync_bdev(struct block_device *bdev);
