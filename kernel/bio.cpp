// Bios: allocation, segments, completion, splitting.
//
// A bio and its vector are one block, kept per CPU for reuse by the memory
// facility (a bio is often freed by the I/O thread that ends it). Bios are counted
// (bio_get/bio_put); the completion routine, not the layer, decides when the owner's reference is
// dropped. With the debug checks on, each bio remembers the completion routine
// it was last completed to, so a second completion to the same routine (a
// driver ending one bio twice) aborts, while a stacking driver that borrowed
// the bio and completes it back to its owner's routine is fine.
#include "kernel/block.h"

#include "kernel/blk_internal.h"
#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/init.h"
#include "kernel/machine.h"
#include "kernel/mm_internal.h"
#include "kernel/printk.h"
#include "kernel/zel_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

static struct bio_set fs_bio_set_storage = {"fs_bio_set", 0};
struct bio_set *fs_bio_set = &fs_bio_set_storage;

// Bios alive now; reported at shutdown.
static zel_counter live_bios; // bios allocated now

long blk_live_bios(void)
{
        return live_bios.sum();
}

void bio_init(struct bio *bio)
{
        memset((void *)bio, 0, sizeof(*bio));
        bio->bi_flags = 1UL << BIO_UPTODATE;
        atomic_set(&bio->bi_cnt, 1);
}

void bio_reset(struct bio *bio)
{
        struct bio_vec *vec = bio->bi_io_vec;
        unsigned int max = bio->bi_max_vecs;
        struct bio_set *bs = bio->bi_pool;
        bio_init(bio);
        bio->bi_io_vec = vec;
        bio->bi_max_vecs = max;
        bio->bi_pool = bs;
}

// Bytes of a bio with an inline vector of `nr_iovecs`.
static size_t bio_bytes(unsigned int nr_iovecs)
{
        return sizeof(struct bio) + (size_t)nr_iovecs * sizeof(struct bio_vec);
}

// Allocates a bio with an inline vector of `nr_iovecs`. May sleep with
// __GFP_WAIT. The caller owns the one reference.
struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs)
{
        might_sleep_if(gfp_mask & __GFP_WAIT);
        if (nr_iovecs < 0 || nr_iovecs > BIO_MAX_PAGES)
                return NULL;
        if (should_fail("bio_alloc", bs ? bs->name : NULL))
                return NULL;
        size_t size = bio_bytes((unsigned int)nr_iovecs);
        void *mem = zel_block_alloc(size);
        if (!mem)
                return NULL;
        memset(mem, 0, size);
        struct bio *bio = (struct bio *)mem;
        bio_init(bio);
        bio->bi_max_vecs = (unsigned int)nr_iovecs;
        bio->bi_io_vec = nr_iovecs ? (struct bio_vec *)(bio + 1) : NULL;
        bio->bi_pool = bs ? bs : fs_bio_set;
        live_bios.add(1);
        return bio;
}

struct bio *bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
        return bio_alloc_bioset(gfp_mask, (int)nr_iovecs, fs_bio_set);
}

struct bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
        return bio_alloc_bioset(gfp_mask, (int)nr_iovecs, NULL);
}

// Drops a reference; frees an allocated bio at the last one. Bios that are
// part of another record (bio pairs, caller-owned) have no set and are left.
void bio_put(struct bio *bio)
{
        if (!bio)
                return;
        BUG_ON(atomic_read(&bio->bi_cnt) <= 0);
        if (!atomic_dec_and_test(&bio->bi_cnt))
                return;
        if (!bio->bi_pool)
                return;
        live_bios.add(-1);
        zel_block_free(bio, bio_bytes(bio->bi_max_vecs));
}

// Size and segment limits that a new segment must respect.
struct add_limits {
        unsigned int max_sectors;
        unsigned int max_segments;
        unsigned int max_segment_size;
};

static bool queue_add_limits(struct bio *bio, struct add_limits *lim)
{
        struct request_queue *q = bio->bi_bdev ? bdev_get_queue(bio->bi_bdev) : NULL;
        if (!q)
                return false;
        lim->max_sectors = queue_max_sectors(q);
        lim->max_segments = queue_max_segments(q);
        lim->max_segment_size = queue_max_segment_size(q);
        return true;
}

// Adds one segment within the queue's limits. Never sleeps.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
        struct add_limits lim;

        if (!page || !len || offset >= PAGE_SIZE || len > PAGE_SIZE - offset)
                return 0;
        if (bio_flagged(bio, BIO_CLONED))
                return 0;
        if (!queue_add_limits(bio, &lim))
                return 0;
        if (((bio->bi_size + len) >> 9) > lim.max_sectors)
                return 0;

        // Contiguous with the last segment: grow it, if the segment may.
        if (bio->bi_vcnt > 0) {
                struct bio_vec *prev = &bio->bi_io_vec[bio->bi_vcnt - 1];
                if (prev->bv_page == page && prev->bv_offset + prev->bv_len == offset) {
                        if (prev->bv_len + len > lim.max_segment_size)
                                return 0;
                        prev->bv_len += len;
                        bio->bi_size += len;
                        return (int)len;
                }
        }
        if (bio->bi_vcnt >= bio->bi_max_vecs)
                return 0;
        if (bio->bi_vcnt >= lim.max_segments || len > lim.max_segment_size)
                return 0;

        struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];
        bv->bv_page = page;
        bv->bv_len = len;
        bv->bv_offset = offset;
        bio->bi_vcnt++;
        bio->bi_phys_segments++;
        bio->bi_size += len;
        return (int)len;
}

#ifdef ZEL_DEBUG_CHECKS
// Aborts when `bio` is completed a second time to the same routine.
static void check_double_completion(struct bio *bio)
{
        if (bio->bi_done && bio->bi_done_end_io == bio->bi_end_io &&
            bio->bi_done_private == bio->bi_private) {
                printk(KERN_CRIT "bio_endio: bio %p (sector %llu, %u bytes) completed twice\n",
                       (void *)bio, (unsigned long long)bio->bi_sector, bio->bi_size);
                zel_bug(__FILE__, __LINE__, "bio completed twice");
        }
        bio->bi_done = 1;
        bio->bi_done_end_io = bio->bi_end_io;
        bio->bi_done_private = bio->bi_private;
}
#endif

// Completes the bio to its current routine. Never sleeps.
void bio_endio(struct bio *bio, int error)
{
        if (error)
                bio->bi_flags &= ~(1UL << BIO_UPTODATE);
        else if (!bio_flagged(bio, BIO_UPTODATE))
                error = -EIO;
#ifdef ZEL_DEBUG_CHECKS
        check_double_completion(bio);
#endif
        if (bio->bi_end_io)
                bio->bi_end_io(bio, error);
}

// ---------------------------------------------------------------------------
// Splitting.

// Drops one reference of the pair; the last completes the original bio with
// the first error of either half and frees the pair.
void bio_pair_release(struct bio_pair *bp)
{
        if (!atomic_dec_and_test(&bp->cnt))
                return;
        struct bio *master = (struct bio *)bp->bio1.bi_private;
        int error = __atomic_load_n(&bp->error, __ATOMIC_ACQUIRE);
        delete bp;
        bio_endio(master, error);
}

static void bio_pair_end(struct bio_pair *bp, int err)
{
        if (err) {
                int expected = 0;
                __atomic_compare_exchange_n(&bp->error, &expected, err, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE);
        }
        bio_pair_release(bp);
}

static void bio_pair_end_1(struct bio *bi, int err)
{
        bio_pair_end(container_of(bi, struct bio_pair, bio1), err);
}

static void bio_pair_end_2(struct bio *bi, int err)
{
        bio_pair_end(container_of(bi, struct bio_pair, bio2), err);
}

// Copies the fields of `src` that describe the I/O into the embedded `dst`.
static void bio_copy_for_split(struct bio *dst, const struct bio *src)
{
        bio_init(dst);
        dst->bi_sector = src->bi_sector;
        dst->bi_bdev = src->bi_bdev;
        dst->bi_flags = src->bi_flags;
        dst->bi_rw = src->bi_rw;
        dst->bi_vcnt = src->bi_vcnt;
        dst->bi_size = src->bi_size;
        dst->bi_phys_segments = src->bi_phys_segments;
        dst->bi_pool = NULL;
}

// Splits a bio of at most one segment. May sleep (no-I/O allocation).
struct bio_pair *bio_split(struct bio *bi, int first_sectors)
{
        might_sleep();
        BUG_ON(bi->bi_vcnt != 1 && bi->bi_vcnt != 0);
        BUG_ON(bi->bi_idx != 0);
        BUG_ON(first_sectors <= 0 || (unsigned int)first_sectors << 9 >= bi->bi_size);

        struct bio_pair *bp = new (std::nothrow) bio_pair();
        if (!bp)
                return NULL;
        unsigned int first_bytes = (unsigned int)first_sectors << 9;
        atomic_set(&bp->cnt, 3);
        bp->error = 0;
        bio_copy_for_split(&bp->bio1, bi);
        bio_copy_for_split(&bp->bio2, bi);
        bp->bio2.bi_sector += first_sectors;
        bp->bio2.bi_size -= first_bytes;
        bp->bio1.bi_size = first_bytes;
        if (bi->bi_vcnt != 0) {
                bp->bv1 = bi->bi_io_vec[0];
                bp->bv2 = bi->bi_io_vec[0];
                if (bio_is_rw(bi)) {
                        bp->bv2.bv_offset += first_bytes;
                        bp->bv2.bv_len -= first_bytes;
                        bp->bv1.bv_len = first_bytes;
                }
                bp->bio1.bi_io_vec = &bp->bv1;
                bp->bio2.bi_io_vec = &bp->bv2;
                bp->bio1.bi_max_vecs = 1;
                bp->bio2.bi_max_vecs = 1;
        }
        bp->bio1.bi_end_io = bio_pair_end_1;
        bp->bio2.bi_end_io = bio_pair_end_2;
        bp->bio1.bi_private = bi;
        bp->bio2.bi_private = NULL;
        return bp;
}

static void bio_boot(void)
{
        live_bios.reset();
}

static void bio_shutdown(void)
{
        long n = live_bios.sum();
        if (n)
                machine_report_leak(n, "block: %ld bios still allocated", n);
}

ZEL_SUBSYS(bio, SUBSYS_ORDER_BLOCK, bio_boot, bio_shutdown);

// ---------------------------------------------------------------------------
// Batches of bios waited for together.

void bio_batch_init(struct bio_batch *b)
{
        atomic_set(&b->pending, 1);
        init_completion(&b->done);
        b->error = 0;
}

// Completion of one bio of a batch; may run in the completion context.
static void bio_batch_end_io(struct bio *bio, int err)
{
        struct bio_batch *b = (struct bio_batch *)bio->bi_private;

        if (err) {
                int expected = 0;
                __atomic_compare_exchange_n(&b->error, &expected, err, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE);
        }
        bio_put(bio);
        if (atomic_dec_and_test(&b->pending))
                complete(&b->done);
}

void bio_batch_add(struct bio_batch *b, struct bio *bio)
{
        bio->bi_end_io = bio_batch_end_io;
        bio->bi_private = b;
        atomic_inc(&b->pending);
}

int bio_batch_wait(struct bio_batch *b)
{
        if (atomic_dec_and_test(&b->pending))
                complete(&b->done);
        wait_for_completion(&b->done);
        return __atomic_load_n(&b->error, __ATOMIC_ACQUIRE);
}
