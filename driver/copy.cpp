// Chunk copy: reads a chunk of the origin into fresh pages before a write may
// change it and queues the pages for the chunk's I/O thread; the per-request
// page tree that spares the origin a second read when several sessions copy
// the same chunk.

#include "driver/copy.h"

#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/fc.h"
#include "driver/io_thread.h"
#include "driver/request.h"
#include "driver/session.h"
#include "driver/virt.h"

#include "kernel/atomic.h"
#include "kernel/printk.h"
#include "kernel/time.h"

#include <cstring>

// ---------------------------------------------------------------------------
// Pages of copy units.
//
// A copy page may have several holders, one page reference each: the unit of
// the session whose copy read it, the request's page tree, and the units of
// the other sessions that copied the same chunk in that request. It is counted
// once, in total_cow_pages and three times in its zone's NR_FILE_DIRTY, from
// its allocation until its last holder lets it go: the bound on pages held
// counts memory, not holders. No holder writes a page that another holds; it
// takes a private copy first (unshare_segment). New holders come only from the
// tree, itself a holder until the request ends, so a holder that sees a count
// of 1 is alone and stays alone.

// Serialises the drops of shared copy pages, so that exactly one holder finds
// itself the last.
static DEFINE_SPINLOCK(copy_page_share_lock);

// Marks a copy page counted in total_cow_pages (by take_copy_page) and counts
// it NR_FILE_DIRTY three times, as the page cache would count dirty data
// waiting for writeback.
static void account_copy_page(struct page *page)
{
        set_page_private(page, page);
        inc_zone_page_state(page, NR_FILE_DIRTY);
        inc_zone_page_state(page, NR_FILE_DIRTY);
        inc_zone_page_state(page, NR_FILE_DIRTY);
}

// True for a page marked by account_copy_page.
static bool is_copy_page(struct page *page)
{
        return page_private(page) == (unsigned long)page;
}

// Takes a copy page's counts off and frees it; the caller held its last
// reference. Never sleeps.
static void free_copy_page(struct page *page)
{
        if (is_copy_page(page)) {
                dec_zone_page_state(page, NR_FILE_DIRTY);
                dec_zone_page_state(page, NR_FILE_DIRTY);
                dec_zone_page_state(page, NR_FILE_DIRTY);
                set_page_private(page, 0);
        }
        __free_page(page);
        atomic_dec(&total_cow_pages);
        atomic_inc(&cow_pages_freed);
}

// Lets one holder's references of the n copy pages of `pages` go (NULL
// entries are skipped); the last holder of a page takes its counts off and
// frees it. The drops of shared pages are made under copy_page_share_lock,
// once for the whole batch (the I/O threads of two sessions end the same
// unit's pages at about the same time). The entries of pages another holder
// keeps are set to NULL. Never sleeps.
static void put_copy_pages(struct page **pages, int n)
{
        unsigned long flags;
        bool shared = false;
        int i;

        for (i = 0; i < n && !shared; i++)
                shared = pages[i] && page_count(pages[i]) > 1;
        if (shared) {
                spin_lock_irqsave(&copy_page_share_lock, flags);
                for (i = 0; i < n; i++) {
                        if (pages[i] && page_count(pages[i]) > 1) {
                                put_page(pages[i]);
                                pages[i] = NULL;
                        }
                }
                spin_unlock_irqrestore(&copy_page_share_lock, flags);
        }
        for (i = 0; i < n; i++)
                if (pages[i])
                        free_copy_page(pages[i]);
}

// put_copy_pages() of one page. Accepts NULL. Never sleeps.
static void put_copy_page(struct page *page)
{
        put_copy_pages(&page, 1);
}

// ---------------------------------------------------------------------------
// The bound on pages held by copies.
//
// A copy page is counted in total_cow_pages before it is allocated, only while
// the count is below max_cow_pages: past it the writer waits until the I/O
// threads have written copies out and freed their pages, as the kernel holds
// back writers of dirty pages. The threads do not batch while anybody waits.
// A session whose copies nobody will write out (it has no I/O thread left, or
// none was ever registered) would make its writers wait forever: its copy
// fails instead, and with it the session, as when memory runs out.

// True while some I/O thread of `cs` is there to write its copies out.
static bool copies_drained(struct cow_session *cs)
{
        return cs->thread_info && atomic_read(&cs->thread_info->io_threads_live) > 0;
}

// Tells every I/O thread of `cs` that writers wait. Never sleeps.
static void wake_copy_drainers(struct cow_session *cs)
{
        struct io_thread_info *ti = cs->thread_info;
        int i;

        for (i = 0; ti && i < ZEL_IO_THREADS; i++)
                if (ti->io_threads[i] && atomic_read(&ti->io_threads[i]->started) > 0 &&
                    atomic_read(&ti->io_threads[i]->pending_io) > 0)
                        wake_up(&ti->io_threads[i]->io_wait);
}

// True when one more page fits under the bound now; it is then counted.
static bool try_take_copy_page(void)
{
        unsigned long max = ACCESS_ONCE(max_cow_pages);
        int held = atomic_read(&total_cow_pages);

        while (!max || (unsigned long)held < max) {
                int seen = atomic_cmpxchg(&total_cow_pages, held, held + 1);
                if (seen == held)
                        return true;
                held = seen;
        }
        return false;
}

// Counts one more copy page in total_cow_pages, waiting while the bound is
// reached. -ENOMEM (logged) when the wait would never end: the session failed
// meanwhile, it has no I/O thread, or no copy page was freed anywhere for
// ZEL_COW_PAGES_STALL_MSEC. May sleep.
static int take_copy_page(struct cow_session *cs)
{
        unsigned long stall = msecs_to_jiffies(ZEL_COW_PAGES_STALL_MSEC);
        unsigned long since = jiffies;
        int freed = atomic_read(&cow_pages_freed);

        if (try_take_copy_page())
                return 0;
        atomic_inc(&cow_pages_waiters);
        while (!try_take_copy_page()) {
                if (is_error(cs) || !copies_drained(cs) || time_after(jiffies, since + stall)) {
                        atomic_dec(&cow_pages_waiters);
                        printk(KERN_ERR "%s: ERROR: %d pages held by copies and none written "
                                        "out for zel session zel%d.\n",
                               ZEL_LOG_PREFIX, atomic_read(&total_cow_pages), cs->clone_id);
                        return -ENOMEM;
                }
                wake_copy_drainers(cs);
                wait_event_timeout(cow_pages_wait,
                                   (unsigned long)atomic_read(&total_cow_pages) <
                                           ACCESS_ONCE(max_cow_pages) ||
                                       !ACCESS_ONCE(max_cow_pages),
                                   msecs_to_jiffies(ZEL_COW_PAGES_RECHECK_MSEC));
                if (atomic_read(&cow_pages_freed) != freed) {
                        freed = atomic_read(&cow_pages_freed);
                        since = jiffies;
                }
        }
        atomic_dec(&cow_pages_waiters);
        return 0;
}

// A fresh copy page, counted and marked. With `wait` it waits for room under
// the bound as take_copy_page does; without, it is counted past the bound (for
// a caller that holds what the I/O threads need to drain). NULL (logged) when
// out of memory. May sleep (GFP_NOFS).
static struct page *new_copy_page(struct cow_session *cs, bool wait)
{
        struct page *page;

        if (!wait)
                atomic_inc(&total_cow_pages);
        else if (take_copy_page(cs))
                return NULL;
        page = alloc_one_page();
        if (!page) {
                atomic_dec(&total_cow_pages);
                printk(KERN_ERR "%s: ERROR: failed to allocate page after %d "
                                "tries.  currently have %d pages allocated.\n",
                       ZEL_LOG_PREFIX, COPY_PAGE_TRIES, atomic_read(&total_cow_pages));
                return NULL;
        }
        account_copy_page(page);
        return page;
}

// Gives segment `bv` of a unit a page of its own when another holder shares
// its page: a fresh copy page with the same bytes takes its place and the
// shared page loses this holder. 0, or -ENOMEM (logged) with the segment
// unchanged. `wait` as for new_copy_page. The caller guards the unit's pages
// (both semaphores of its record, or its virt_lock). May sleep.
static int unshare_segment(struct cow_session *cs, struct bio_vec *bv, bool wait)
{
        struct page *page;

        if (page_count(bv->bv_page) == 1)
                return 0;
        page = new_copy_page(cs, wait);
        if (!page)
                return -ENOMEM;
        copy_highpage(page, bv->bv_page);
        put_copy_page(bv->bv_page);
        bv->bv_page = page;
        return 0;
}

// unshare_segment() for every segment of unit request `bio`, whose first byte
// is at `pos`, that meets bytes [from, to). 0 or -ENOMEM. May sleep.
static int unshare_unit_range(struct cow_session *cs, struct bio *bio, loff_t pos, loff_t from,
                              loff_t to, bool wait)
{
        struct bio_vec *bv;
        int i;

        bio_for_each_segment_all(bv, bio, i)
        {
                loff_t end = pos + bv->bv_len;

                if (end > from && pos < to && unshare_segment(cs, bv, wait))
                        return -ENOMEM;
                pos = end;
        }
        return 0;
}

int unshare_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct bio *bio)
{
        loff_t from = (loff_t)calc_bio_disk_pos(cs, NULL, bio), to = from;
        struct file_copy *fc;
        int i;

        for (i = 0; i < bio->bi_vcnt; i++)
                to += bio->bi_io_vec[i].bv_len;
        list_for_each_entry(fc, &ic->fc_list_head, fc_list)
        {
                if (fc->bio && unshare_unit_range(cs, fc->bio, fc->disk_start, from, to, false))
                        return -ENOMEM;
        }
        return 0;
}

void fc_copy_end_io(struct file_copy *fc, int err)
{
        struct page *pages[COPY_BIO_PAGES];
        struct bio *bio = fc->bio;
        struct bio_vec *bv;
        int i, n = 0;

        (void)err;
        fc->bio = NULL;
        if (!bio)
                return;
        bio_for_each_segment_all(bv, bio, i)
        {
                if (n == COPY_BIO_PAGES) {
                        put_copy_pages(pages, n);
                        n = 0;
                }
                pages[n++] = bv->bv_page;
        }
        put_copy_pages(pages, n);
        if (atomic_read(&cow_pages_waiters))
                wake_up_all(&cow_pages_wait);
        bio_put(bio);
}

// Zero-fills bytes [from, bi_size_of_unit) of the unit's pages: the part of a
// unit past the end of the origin is never read, and its pages must not carry
// stale memory into the backing file. Never sleeps.
static void zero_unit_tail(struct bio *bio, unsigned int from)
{
        struct bio_vec *bv;
        unsigned int pos = 0;
        int i;

        bio_for_each_segment_all(bv, bio, i)
        {
                unsigned int end = pos + bv->bv_len;

                if (end > from) {
                        unsigned int skip = from > pos ? from - pos : 0;
                        char *mem = (char *)kmap_atomic(bv->bv_page);

                        memset(mem + bv->bv_offset + skip, 0, bv->bv_len - skip);
                        kunmap_atomic(mem);
                }
                pos = end;
        }
}

// ---------------------------------------------------------------------------
// The page tree.

struct page *rb_search(struct rb_root *root, sector_t value)
{
        struct rb_node *n = root->rb_node;

        while (n) {
                struct rb_cache *rbc = rb_entry(n, struct rb_cache, node);

                if (value < rbc->n)
                        n = n->rb_left;
                else if (value > rbc->n)
                        n = n->rb_right;
                else
                        return rbc->p;
        }
        return NULL;
}

void rb_insert(struct rb_root *root, struct rb_cache *node)
{
        struct rb_node **link = &root->rb_node, *parent = NULL;

        while (*link) {
                struct rb_cache *rbc = rb_entry(*link, struct rb_cache, node);

                parent = *link;
                if (node->n < rbc->n)
                        link = &(*link)->rb_left;
                else
                        link = &(*link)->rb_right;
        }
        rb_link_node(&node->node, parent, link);
        rb_insert_color(&node->node, root);
}

// Frees a node taken off its tree: a node of its own at once, a node of a
// block when it is the last of its block to leave. Never sleeps.
static void put_tree_node(struct rb_cache *rbc)
{
        struct rb_cache *first;

        if (rbc->slot == RB_CACHE_ALONE) {
                put_rb_cache(rbc);
                return;
        }
        first = rbc - rbc->slot;
        if (!--first->held)
                kfree(first);
}

// Takes the first node off the tree; NULL when it is empty.
static struct rb_cache *rb_take_first(struct rb_root *root)
{
        struct rb_node *n = rb_first(root);

        if (!n)
                return NULL;
        rb_erase(n, root);
        return rb_entry(n, struct rb_cache, node);
}

void rb_free_node_and_page(struct rb_root *root)
{
        struct page *pages[COPY_BIO_PAGES];
        struct rb_cache *rbc;
        int n = 0;

        while ((rbc = rb_take_first(root))) {
                if (n == COPY_BIO_PAGES) {
                        put_copy_pages(pages, n);
                        n = 0;
                }
                if (rbc->p && is_copy_page(rbc->p))
                        pages[n++] = rbc->p;
                else if (rbc->p)
                        __free_page(rbc->p);
                put_tree_node(rbc);
        }
        put_copy_pages(pages, n);
        if (atomic_read(&cow_pages_waiters))
                wake_up_all(&cow_pages_wait);
}

void rb_free_node(struct rb_root *root)
{
        struct rb_cache *rbc;

        while ((rbc = rb_take_first(root)))
                put_tree_node(rbc);
}

int read_from_page_cache(struct rb_root *rb, struct bio *bio)
{
        int i;

        if (!rb)
                return 0;
        if (!bio->bi_vcnt) {
                bio_endio(bio, 0);
                return 1;
        }
        for (i = 0; i < bio->bi_vcnt; i++) {
                struct page *cached = rb_search(rb, bio->bi_sector + COPY_PAGE_SECTORS * i);
                struct page *page = bio->bi_io_vec[i].bv_page;

                if (!cached)
                        return 0;
                if (cached != page)
                        copy_highpage(page, cached);
        }
        bio_endio(bio, 0);
        return 1;
}

// Pages of unit request `bio` that go into the page tree: those it actually
// read (within bi_size), whose sectors the tree does not have yet.
static bool page_to_cache(struct rb_root *rb, struct bio *bio, int i)
{
        return (unsigned int)(i + 1) * PAGE_SIZE <= bio->bi_size &&
               !rb_search(rb, bio->bi_sector + COPY_PAGE_SECTORS * i);
}

// Only pages the unit actually read go into the tree: the zero-filled tail
// past the end of one session's origin is not the disk's data, and another
// session covering those sectors must read them itself. The tree takes a
// reference of the unit's own page, no copy: from then on the page is shared,
// and a write into it copies it first. The unit's nodes are one allocation
// (a chunk's 16 nodes would otherwise be 16), freed with the last of them.
void cache_pages(struct rb_root *rb, struct bio *bio)
{
        unsigned long take[BITS_TO_LONGS(BIO_MAX_PAGES)] = {0};
        struct rb_cache *nodes;
        unsigned short n = 0;
        int i, want = 0;

        if (!rb || !bio->bi_vcnt)
                return;
        BUG_ON(bio->bi_vcnt > BIO_MAX_PAGES);
        // The pages to take, looked up once: the inserts below add only keys
        // of this unit, each its own, so the answers stay true.
        for (i = 0; i < bio->bi_vcnt; i++) {
                if (!page_to_cache(rb, bio, i))
                        continue;
                take[i / BITS_PER_LONG] |= 1UL << (i % BITS_PER_LONG);
                want++;
        }
        if (!want)
                return;
        nodes = (struct rb_cache *)kmalloc(want * sizeof(*nodes), GFP_ATOMIC);
        if (!nodes) {
                printk(KERN_ERR "%s: ERROR: Could not allocate rb page cache for chunk "
                                "cache.\n",
                       ZEL_LOG_PREFIX);
                return;
        }
        for (i = 0; i < bio->bi_vcnt && n < want; i++) {
                struct rb_cache *rbc = &nodes[n];

                if (!(take[i / BITS_PER_LONG] & (1UL << (i % BITS_PER_LONG))))
                        continue;
                get_page(bio->bi_io_vec[i].bv_page);
                rbc->n = bio->bi_sector + COPY_PAGE_SECTORS * i;
                rbc->p = bio->bi_io_vec[i].bv_page;
                rbc->slot = n++;
                rb_insert(rb, rbc);
        }
        nodes[0].held = n;
}

// ---------------------------------------------------------------------------
// Copy requests.

struct bio *alloc_bio(int max_pages)
{
        struct bio *bio = bio_alloc_bioset(GFP_NOIO, max_pages, fs_bio_set);

        if (!bio)
                bio = bio_alloc_bioset(GFP_NOIO, max_pages, fs_bio_set);
        return bio;
}

void init_copy_bio(struct bio *bio, struct block_device *bdev, struct file_copy *fc, sector_t chunk,
                   sector_t chunk_size, sector_t chunk_offset, sector_t sector_offset,
                   sector_t sector_shift)
{
        bio->bi_bdev = bdev;
        bio->bi_rw = 0;
        bio->bi_end_io = cow_bio_endIO;
        bio->bi_private = fc;
        bio->bi_sector = ((chunk_offset + chunk * chunk_size) >> sector_shift) + sector_offset;
}

void cow_bio_endIO(struct bio *bio, int err)
{
        struct file_copy *fc = (struct file_copy *)bio->bi_private;

        (void)err;
        complete(&fc->event);
}

// ---------------------------------------------------------------------------
// copy_chunk and its phases.

// Ends and frees every unit of `ic` (their pages and requests go with them).
// Used when a copy fails before its units were queued. Never sleeps.
static void release_units(struct cow_session *cs, struct if_chunk *ic)
{
        struct file_copy *fc, *tmp;

        list_for_each_entry_safe(fc, tmp, &ic->fc_list_head, fc_list)
        {
                list_del(&fc->fc_list);
                fc_endio(fc, -EIO);
                put_file_copy(fc, cs);
        }
}

// A new unit for chunk byte `offset`, with its request, on ic's list; NULL
// (logged) when out of memory. May sleep.
static struct file_copy *new_unit(struct cow_session *cs, struct if_chunk *ic,
                                  struct block_device *bdev, sector_t offset)
{
        struct bio *bio = alloc_bio(COPY_BIO_PAGES);
        struct file_copy *fc;

        if (!bio) {
                printk(KERN_ERR "%s: ERROR: Could not allocate copy bio!\n", ZEL_LOG_PREFIX);
                return NULL;
        }
        fc = alloc_file_copy(cs);
        if (!fc) {
                printk(KERN_ERR "%s: ERROR: Could not allocate file copy!\n", ZEL_LOG_PREFIX);
                bio_put(bio);
                return NULL;
        }
        init_copy_bio(bio, bdev, fc, ic->chunk, cs->chunk_size, offset, cs->part.start_sect,
                      cs->sector_shift);
        init_fc(fc, ic->cc, bio, cs->chunk_size, cs->part.start_sect, cs->sector_shift,
                fc_copy_end_io, 1);
        list_add_tail(&fc->fc_list, &ic->fc_list_head);
        return fc;
}

// The page for the next place of unit `fc`: the page tree's copy page of
// those sectors, with one more reference and no new count, or a fresh copy
// page. NULL (logged) when out of memory. May sleep.
static struct page *unit_page(struct cow_session *cs, struct file_copy *fc, struct rb_root *rb)
{
        if (rb) {
                struct bio *bio = fc->bio;
                struct page *cached = rb_search(rb, bio->bi_sector + (bio->bi_size >> 9));

                if (cached && is_copy_page(cached)) {
                        get_page(cached);
                        return cached;
                }
        }
        return new_copy_page(cs, true);
}

// Builds the units covering the whole chunk, one page at a time, taking the
// page tree's pages where it has them; a unit whose request takes no more
// pages is closed and the page offered to the next one, which starts at the
// same sector. 0, or -ENOMEM (logged; the units built stay on ic's list for
// the caller to release). May sleep.
static int build_units(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                       struct rb_root *rb)
{
        struct file_copy *fc = NULL;
        struct page *page = NULL;
        sector_t len_submitted = 0;

        while (len_submitted < cs->chunk_size) {
                int len;

                if (!fc) {
                        fc = new_unit(cs, ic, bdev, len_submitted);
                        if (!fc)
                                goto out_free_spare;
                }
                if (!page) {
                        page = unit_page(cs, fc, rb);
                        if (!page)
                                return -ENOMEM;
                }
                len = fc_add_page(fc, page);
                if (!len) {
                        // A unit that cannot take even its first page never
                        // will: the queue cannot carry this chunk.
                        if (!fc->bio->bi_vcnt)
                                goto out_free_spare;
                        fc = NULL;
                        continue;
                }
                len_submitted += len;
                page = NULL;
        }
        return 0;

out_free_spare:
        put_copy_page(page);
        return -ENOMEM;
}

// Bytes of a unit starting at absolute sector `start` that lie inside the
// origin, at most `size`.
static unsigned int unit_len_in_origin(struct cow_session *cs, sector_t start, unsigned int size)
{
        sector_t end_sector = cs->part.start_sect + cs->part.nr_sects;

        if (start >= end_sector)
                return 0;
        if (start + (size >> 9) > end_sector)
                return (unsigned int)((end_sector - start) << 9);
        return size;
}

// Absolute first sector of a unit, from its offset on the origin.
static sector_t unit_sector(struct cow_session *cs, struct file_copy *fc)
{
        return ((sector_t)fc->disk_start >> cs->sector_shift) + cs->part.start_sect;
}

// True when the page tree has every page of unit request `bio`.
static bool unit_in_tree(struct rb_root *rb, struct bio *bio)
{
        int i;

        for (i = 0; i < bio->bi_vcnt; i++)
                if (!rb_search(rb, bio->bi_sector + COPY_PAGE_SECTORS * i))
                        return false;
        return true;
}

// Before the read phase: a unit that the page tree cannot fill whole is read
// from the origin, which must not write the tree's pages it took; nor may the
// zero fill past the end of the origin. Such pages are replaced by pages of
// the unit's own. 0, or -ENOMEM (logged). May sleep.
static int unshare_units_to_fill(struct cow_session *cs, struct if_chunk *ic, struct rb_root *rb)
{
        struct file_copy *fc;

        list_for_each_entry(fc, &ic->fc_list_head, fc_list)
        {
                struct bio *bio = fc->bio;
                loff_t len = unit_len_in_origin(cs, bio->bi_sector, bio->bi_size);
                loff_t from = unit_in_tree(rb, bio) ? len : 0;

                if (unshare_unit_range(cs, bio, 0, from, bio->bi_size, true))
                        return -ENOMEM;
        }
        return 0;
}

// Starts every unit: filled from the page tree, or read through savedMRF up
// to the end of the origin (the rest zero-filled; a unit wholly past the end
// completes at once). May sleep (a RAM disk serves the read right here).
static void read_units(struct cow_session *cs, struct if_chunk *ic, struct request_queue *q,
                       make_request_fn *savedMRF, struct rb_root *rb)
{
        struct file_copy *fc;

        list_for_each_entry(fc, &ic->fc_list_head, fc_list)
        {
                struct bio *bio = fc->bio;
                unsigned int len;

                fc->saved_size = bio->bi_size;
                len = unit_len_in_origin(cs, bio->bi_sector, fc->saved_size);
                if (read_from_page_cache(rb, bio)) {
                        if (len < fc->saved_size)
                                zero_unit_tail(bio, len);
                        continue;
                }
                if (len < fc->saved_size) {
                        zero_unit_tail(bio, len);
                        bio->bi_size = len;
                }
                if (!bio->bi_size)
                        bio_endio(bio, 0);
                else
                        doMRF(q, savedMRF, bio);
        }
}

// Waits for every unit's read and puts its request back as it was built;
// pages of good reads go into the page tree. Returns 0, or -EIO when some
// read failed. May sleep.
static int wait_units(struct cow_session *cs, struct if_chunk *ic, struct rb_root *rb)
{
        struct file_copy *fc;
        int err = 0;

        list_for_each_entry(fc, &ic->fc_list_head, fc_list)
        {
                struct bio *bio = fc->bio;
                sector_t start = unit_sector(cs, fc);

                wait_for_completion(&fc->event);
                bio->bi_sector = start;
                bio->bi_idx = 0;
                if (!bio_flagged(bio, BIO_UPTODATE)) {
                        err = -EIO;
                } else {
                        bio->bi_size = unit_len_in_origin(cs, start, fc->saved_size);
                        cache_pages(rb, bio);
                }
                bio->bi_size = fc->saved_size;
        }
        return err;
}

struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                             make_request_fn *savedMRF, struct rb_root *rb, struct bio *merge_bio,
                             unsigned int *copied)
{
        sector_t chunk = ic->chunk;
        struct request_queue *q;
        struct cow_chunk *cc;

        if (!bdev) {
                printk(KERN_ERR "%s: ERROR: Can not copy chunk without block device!\n",
                       ZEL_LOG_PREFIX);
                invalidate_session(cs, "COPY CHUNK ERROR");
                goto fail;
        }
        q = bdev->bd_disk ? bdev->bd_disk->queue : NULL;
        if (!q) {
                printk(KERN_ERR "%s: ERROR: Can not copy chunk without request queue!\n",
                       ZEL_LOG_PREFIX);
                invalidate_session(cs, "COPY CHUNK ERROR");
                goto fail;
        }
        cc = alloc_cow_chunk();
        if (!cc) {
                printk(KERN_ERR "%s: ERROR: Could not allocate cow chunk!\n", ZEL_LOG_PREFIX);
                goto fail;
        }
        set_chunk_pos(cs, cc, chunk);
        ic->cc = cc;

        if (build_units(cs, ic, bdev, rb))
                goto out_release;
        if (rb && unshare_units_to_fill(cs, ic, rb))
                goto out_release;
        read_units(cs, ic, q, savedMRF, rb);
        if (wait_units(cs, ic, rb)) {
                // The pages do not hold the chunk: this is no copy.
                invalidate_session(cs, "COPY CHUNK ERROR");
                goto out_release;
        }
        if (merge_bio) {
                unsigned int merged = io_on_if_chunk(cs, ic, cc, merge_bio, 1);

                if (copied)
                        *copied += merged;
        }

        atomic_inc(&ic->count);
        submit_ic_file_io(ic, cs);
        return cc;

out_release:
        release_units(cs, ic);
        ic->cc = NULL;
        free_cow_chunk(cc);
fail:
        printk(KERN_ERR "%s: ERROR: could not copy chunk %llu.\n", ZEL_LOG_PREFIX,
               (unsigned long long)chunk);
        invalidate_session(cs, "OUT OF MEMORY");
        return NULL;
}
