// Snapshot device request dispatch and the degraded-mode page cache.
//
// A request of a snapshot device lies within one page (the replica queue
// admits one segment of at most 4096 bytes), so it touches at most two chunks
// and its pieces live on the stack. The decision whether a chunk is new, and
// the creation of its in-flight record, is taken under the global
// session_work_lock, so one snapshot request at a time decides it; origin
// writes decide without it, and the record is linked by a find-or-insert
// under the in-flight table's lock, so that one record per chunk is made
// across origin and snapshot devices. A read creates no
// record and takes no semaphore: it registers on the chunk's read node under
// the write_list_lock of its CPU's stripe and then looks for the chunk's
// records again (see prep_read_piece()).
#include "driver/virt.h"

#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/cow_write.h"
#include "driver/mrf.h"
#include "driver/records.h"
#include "driver/request.h"
#include "driver/session.h"

#include "kernel/printk.h"
#include "kernel/rcu.h"

// Ends a request that cannot be served. Every caller sees the failure: a
// request ended here moved no data. Never sleeps.
static void end_virt_bio(struct bio *bio)
{
        bio_endio(bio, -EIO);
}

// ---- Page cache --------------------------------------------------------------

// A cache entry from kmalloc with GFP_NOIO, one immediate retry. May sleep.
static struct simple_cached_page *alloc_cached_page(void)
{
        struct simple_cached_page *scp;

        scp = (struct simple_cached_page *)kmalloc(sizeof(*scp), GFP_NOIO);
        if (!scp)
                scp = (struct simple_cached_page *)kmalloc(sizeof(*scp), GFP_NOIO);
        return scp;
}

// Takes the entry for `sector` off the list: the one that holds it, or for a
// write the least recently used one once the cache is full (re-keyed). NULL
// when neither applies. Takes the cache's lock.
static struct simple_cached_page *spc_take(struct simple_page_cache *spc, sector_t sector, int rw)
{
        struct simple_cached_page *scp, *found = NULL;
        unsigned long flags;

        spin_lock_irqsave(&spc->lock, flags);
        list_for_each_entry(scp, &spc->list, list)
        {
                if (scp->sector == sector) {
                        found = scp;
                        break;
                }
        }
        if (!found && rw && spc->size >= ZEL_SPC_MAX_PAGES && !list_empty(&spc->list)) {
                found = list_last_entry(&spc->list, struct simple_cached_page, list);
                found->sector = sector;
        }
        if (found)
                list_del_init(&found->list);
        spin_unlock_irqrestore(&spc->lock, flags);
        return found;
}

// A new entry keyed `sector` with its page, or NULL. May sleep.
static struct simple_cached_page *spc_new(sector_t sector)
{
        struct simple_cached_page *scp = alloc_cached_page();

        if (!scp)
                return NULL;
        scp->page = alloc_one_page();
        if (!scp->page) {
                kfree(scp);
                return NULL;
        }
        scp->sector = sector;
        INIT_LIST_HEAD(&scp->list);
        return scp;
}

int cached_io(struct cow_session *cs, struct bio *bio, int rw)
{
        struct simple_page_cache *spc = cs->spc;
        struct simple_cached_page *scp;
        struct bio_vec *bv;
        unsigned int len;
        unsigned long flags;
        bool is_new = false;
        char *seg;

        if (!spc || bio->bi_size > PAGE_SIZE || bio_segments(bio) != 1)
                return 0;
        bv = bio_iovec(bio);
        if (!bv->bv_page)
                return 0;

        scp = spc_take(spc, bio->bi_sector, rw);
        if (!scp) {
                if (!rw)
                        return 0;
                scp = spc_new(bio->bi_sector);
                if (!scp)
                        return 0;
                is_new = true;
        }

        len = min_t(unsigned int, bv->bv_len, PAGE_SIZE);
        seg = (char *)kmap(bv->bv_page) + bv->bv_offset;
        if (rw)
                memmove(kmap(scp->page), seg, len);
        else
                memmove(seg, kmap(scp->page), len);
        kunmap(scp->page);
        kunmap(bv->bv_page);

        spin_lock_irqsave(&spc->lock, flags);
        list_add(&scp->list, &spc->list);
        if (is_new)
                spc->size++;
        spin_unlock_irqrestore(&spc->lock, flags);
        return 1;
}

// ---- Piece preparation -----------------------------------------------------

// A read node for a registration on stripe `st`, set up for `chunk`, when the
// stripe seems to keep no spare; else NULL (the registration takes a spare
// under the stripe's lock). NULL too when out of memory. May sleep
// (GFP_NOIO).
static struct rb_wl *prealloc_read_node(struct wl_stripe *st, sector_t chunk)
{
        struct rb_wl *fresh;

        if (ACCESS_ONCE(st->spare_nodes))
                return NULL;
        fresh = alloc_rb_wl();
        if (fresh)
                init_rb_wl(fresh, chunk);
        return fresh;
}

// Keeps a node from prealloc_read_node() that no registration used as a spare
// of `st` (or frees it when the stripe has enough). NULL is ignored. Takes
// st->write_list_lock; never sleeps.
static void spare_fresh_node(struct wl_stripe *st, struct rb_wl *fresh)
{
        unsigned long flags;

        if (!fresh)
                return;
        spin_lock_irqsave(&st->write_list_lock, flags);
        give_spare_node(st, fresh);
        spin_unlock_irqrestore(&st->write_list_lock, flags);
}

// Registers a read piece of an untouched chunk on the chunk's read node in
// stripe `st` (the stripe of the caller's CPU), making the node from `fresh`
// or a spare if the stripe has none for the chunk, and hands the piece a
// saved-info record for its origin read when the stripe keeps one. The search
// and the insertion are one section under the stripe's write_list_lock, so two
// readers of a chunk on one CPU share one node; `fresh`, when unused, is kept
// as a spare. The registration raises the stripe's refs with a value-returning
// atomic, a full barrier, so that it is seen before the piece looks for the
// chunk's records again. Leaves cl->rbwl NULL when no node could be had. Never
// sleeps.
static void register_reader(struct wl_stripe *st, struct chunk_list *cl, struct rb_wl *fresh)
{
        struct rb_wl *rbwl;
        unsigned long flags;

        spin_lock_irqsave(&st->write_list_lock, flags);
        rbwl = rb_serach_wl(&st->write_locks, cl->chunk);
        if (rbwl) {
                rbwl->reads++;
                atomic_inc_return(&st->refs);
        } else {
                if (!fresh) {
                        fresh = take_spare_node(st);
                        if (fresh)
                                reuse_rb_wl(fresh, cl->chunk);
                }
                if (fresh) {
                        link_read_node(st, fresh);
                        rbwl = fresh;
                        fresh = NULL;
                }
        }
        if (rbwl)
                cl->si = take_spare_si(st);
        if (fresh)
                give_spare_node(st, fresh);
        spin_unlock_irqrestore(&st->write_list_lock, flags);
        cl->rbwl = rbwl;
}

static void find_chunk_records(struct cow_session *cs, struct chunk_list *cl);

// Makes the in-flight record through which a write piece will copy its new
// chunk. Origin writes make theirs without session_work_lock: the record is
// linked only if the chunk still has neither record, else the piece takes the
// one it finds (or the copy record). Caller holds session_work_lock. May sleep
// (GFP_NOIO).
static void make_write_record(struct cow_session *cs, struct chunk_list *cl)
{
        struct if_chunk *ic = alloc_if_chunk(cl->chunk);
        bool made;

        if (!ic) {
                printk(KERN_ERR "%s: ERROR: could not allocate new ic for chunk: %llu.\n",
                       ZEL_LOG_PREFIX, (unsigned long long)cl->chunk);
                return;
        }
        ic->created = 2;
        cl->ic = find_or_add_if(cs, ic, &made);
        cl->new_ic = made;
        if (made)
                return;
        free_if_chunk(ic);
        if (!cl->ic)
                find_chunk_records(cs, cl);
}

// The in-flight and copy records of the piece's chunk, the in-flight record
// first: a copy publishes its copy record before its in-flight record goes,
// so a chunk whose copy ends between the two lookups is seen as copied, never
// as untouched (which would read the origin's new data, or copy the changed
// chunk a second time). Takes if_lock and chunk_lock; never sleeps.
static void find_chunk_records(struct cow_session *cs, struct chunk_list *cl)
{
        unsigned long flags;

        cl->ic = get_and_inc_if(cs, cl->chunk);
        cl->new_ic = 0;
        spin_lock_irqsave(&cs->chunk_lock, flags);
        cl->cc = get_cow_chunk(&cs->chunk_table, cl->chunk);
        spin_unlock_irqrestore(&cs->chunk_lock, flags);
}

// True when `chunk` has neither an in-flight nor a copy record, seen without
// the tables' locks and in the same order as find_chunk_records(): a copy
// record is published before the in-flight record it replaces goes, and the
// removal is a release the bucket test acquires. A snapshot: a record may be
// linked right after. Caller is inside an RCU read-side section; never
// sleeps.
static bool chunk_untouched_rcu(struct cow_session *cs, sector_t chunk)
{
        return !chunk_bucket_busy(&cs->if_table, chunk) &&
               !chunk_copied_rcu(&cs->chunk_table, chunk);
}

// Read preparation, without session_work_lock. A chunk with neither record
// is registered on a read node of the caller's CPU, then its records are
// looked for again. An origin write that makes or finds the chunk's in-flight
// record links it before it searches every stripe for the chunk's read nodes
// (and keeps it until those reads are done): either that search finds the
// registration (and the write waits for the read), or the record was linked
// before the registration, so that the second look finds it, or the copy
// record that replaced it; the piece then gives its registration back and is
// served from the copy. Both looks and the registration between them (which
// only spins) share one RCU read-side section; a node the stripe may need is
// allocated before it. May sleep (GFP_NOIO).
static void prep_read_piece(struct cow_session *cs, struct chunk_list *cl)
{
        struct wl_stripe *st;
        struct rb_wl *fresh;
        bool settled;

        cl->ic = NULL;
        cl->cc = NULL;
        cl->new_ic = 0;
        // A failed session no longer protects the origin: read it as it is.
        if (is_error(cs))
                return;
        st = wl_stripe_of(cs, (unsigned int)smp_processor_id());
        fresh = prealloc_read_node(st, cl->chunk);
        rcu_read_lock();
        if (!chunk_untouched_rcu(cs, cl->chunk)) {
                rcu_read_unlock();
                find_chunk_records(cs, cl);
                if (cl->cc || cl->ic) {
                        spare_fresh_node(st, fresh);
                        return;
                }
                rcu_read_lock();
        }
        register_reader(st, cl, fresh);
        settled = !cl->rbwl || chunk_untouched_rcu(cs, cl->chunk);
        rcu_read_unlock();
        if (!cl->rbwl)
                printk(KERN_ERR "%s: ERROR: could not allocate new rbl for chunk: %llu.\n",
                       ZEL_LOG_PREFIX, (unsigned long long)cl->chunk);
        if (settled)
                return;
        find_chunk_records(cs, cl);
        if (cl->cc || cl->ic) {
                put_read_node(cs, cl->rbwl, cl->si);
                cl->rbwl = NULL;
                cl->si = NULL;
        }
}

int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw)
{
        if (!rw) {
                prep_read_piece(cs, cl);
                return 0;
        }
        find_chunk_records(cs, cl);
        if (!cl->cc && !cl->ic)
                make_write_record(cs, cl);
        return 0;
}

// ---- Dispatch ----------------------------------------------------------------

// Gives back what preparation handed to a piece that will not be served: its
// read registration, its in-flight reference, and, for a record it made, both
// semaphores. A chunk abandoned uncopied would let origin writes overwrite it,
// so that invalidates the session. Then ends the piece with -EIO. Never
// sleeps.
static void abandon_piece(struct cow_session *cs, struct chunk_list *cl)
{
        struct if_chunk *ic = cl->ic;

        if (cl->rbwl) {
                put_read_node(cs, cl->rbwl, cl->si);
                cl->rbwl = NULL;
                cl->si = NULL;
        }
        if (ic) {
                if (cl->new_ic) {
                        invalidate_session(cs, "NO COPY");
                        up(&ic->real_lock);
                        up(&ic->virt_lock);
                        cl->new_ic = 0;
                }
                put_and_dec_if(cs, ic);
                cl->ic = NULL;
        }
        end_virt_bio(cl->bio);
}

// Deals with a request on a session that is shutting down or in error: an
// ordinary process's read of a cached sector and its writes go to the page
// cache; every other write, and every request of the agent, is ended. Returns
// true when the request was taken care of, false when it goes on (a read of
// an ordinary process, served from the origin). May sleep.
static bool virt_request_invalid(struct cow_session *cs, struct bio *bio, int rw)
{
        int kor = is_kor_process();

        if (!kor && cached_io(cs, bio, rw)) {
                bio_endio(bio, 0);
                return true;
        }
        if (rw || kor) {
                end_virt_bio(bio);
                return true;
        }
        return false;
}

// Queues the change record of a write to a valid tracked session, with the
// snapshot device's own numbers. Never sleeps.
static void record_virt_write(struct cow_session *cs, struct bio *bio)
{
        struct ct_session *cts = cs->cts;

        if (cts && !atomic_read(&cts->missed_write))
                record_change(cts, bio, 1);
}

// The whole disk of the replica's origin, where origin I/O goes, or NULL.
static struct block_device *virt_target(struct blkdev_replica *clone)
{
        struct block_device *target = clone->bdev;

        if (target && target->bd_contains)
                target = target->bd_contains;
        return target;
}

// The function that the hook of `target` (the origin's whole disk) replaced.
// A session that installed the hook keeps its installation from before its
// replica exists until after the replica's last request has returned, so its
// own record is in the table meanwhile and is the one get_mrf_fn() would find,
// without the lookup; other sessions look it up. NULL when there is none.
// Never sleeps.
static make_request_fn *origin_mrf(struct cow_session *cs, struct block_device *target)
{
        if (cs->set_mrf == 1 && cs->smrf)
                return (make_request_fn *)ACCESS_ONCE(cs->smrf->mrf);
        return get_mrf_fn(target);
}

// Fills the pieces of `bio`: one, or two when it crosses the end of its chunk
// (split with bio_split; the pair completes `bio` once both halves have, with
// the error of either). Returns false, with `bio` not yet ended, when a split
// is needed but cannot be made. May sleep (the pair's allocation).
static bool make_pieces(struct cow_session *cs, struct bio *bio, struct chunk_list *a,
                        struct chunk_list *b, struct list_head *pieces)
{
        sector_t chunk =
            get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, bio->bi_sector);
        sector_t start = bio->bi_sector << cs->sector_shift;
        sector_t chunk_end = (chunk + 1) * cs->chunk_size;
        struct bio_pair *bp;

        a->chunk = chunk;
        a->bio = bio;
        list_add_tail(&a->list, pieces);
        if (start + bio->bi_size <= chunk_end)
                return true;

        // bio_split cuts only bios of at most one segment, which are all the
        // replica queue admits.
        if (bio->bi_vcnt > 1 || bio->bi_idx != 0)
                return false;
        bp = bio_split(bio, (int)((chunk_end - start) >> cs->sector_shift));
        if (!bp)
                return false;
        a->bio = &bp->bio1;
        b->chunk = chunk + 1;
        b->bio = &bp->bio2;
        list_add_tail(&b->list, pieces);
        bio_pair_release(bp);
        return true;
}

// Serves `bio` for replica `clone` and its session `cs`, on which the caller
// holds a user: ends it, stores it in the cache or hands its pieces to the
// read or write path. True when the caller's user went with the last piece's
// origin read (which gives it back at completion). Caller holds no lock; may
// sleep.
static bool serve_virt_request(struct blkdev_replica *clone, struct cow_session *cs,
                               struct bio *bio)
{
        int rw = is_write_bio(bio);
        struct block_device *target;
        make_request_fn *mrf;
        struct chunk_list a = {}, b = {}, *cl;
        struct handle_io hio = {};
        LIST_HEAD(pieces);
        LIST_HEAD(lf);
        bool failed = false, handed = false, last;

        if (!is_valid_session(cs)) {
                if (virt_request_invalid(cs, bio, rw))
                        return false;
        } else if (rw) {
                record_virt_write(cs, bio);
        }

        target = virt_target(clone);
        mrf = target ? origin_mrf(cs, target) : NULL;
        if (!mrf) {
                end_virt_bio(bio);
                return false;
        }

        if (bio->bi_size > PAGE_SIZE)
                printk(KERN_ERR "%s: ERROR: bio larger than page, this is bad.\n", ZEL_LOG_PREFIX);

        if (!make_pieces(cs, bio, &a, &b, &pieces)) {
                printk(KERN_ERR "%s: ERROR: could not split bio at sector %llu.\n", ZEL_LOG_PREFIX,
                       (unsigned long long)bio->bi_sector);
                end_virt_bio(bio);
                return false;
        }

        if (rw) {
                down_heartbeat(&session_work_lock);
        } else {
                // The watchdog still hears of busy snapshot reads.
                zel_lock_heartbeat_lazy();
        }
        list_for_each_entry(cl, &pieces, list)
        {
                prep_chunk_list(cs, cl, rw);
        }
        if (rw)
                up(&session_work_lock);

        hio.submitted = 0;
        hio.cs = cs;
        hio.bdev = target;
        hio.mrf = mrf;
        hio.clone = clone;
        hio.lf = &lf;
        list_for_each_entry(cl, &pieces, list)
        {
                if (failed) {
                        abandon_piece(cs, cl);
                        continue;
                }
                hio.cl = cl;
                hio.bio = cl->bio;
                last = list_is_last(&cl->list, &pieces);
                hio.spare_user = last;
                if ((rw ? handle_virt_write(&hio) : handle_virt_read(&hio)) < 0) {
                        failed = true;
                        abandon_piece(cs, cl);
                }
                if (last && !hio.spare_user)
                        handed = true;
        }
        return handed;
}

// The session shown by replica `id`, with one user counted for the caller, or
// NULL when there is no such replica; *clonep gets the replica, with the
// caller's request counted on it (put_replica_request), so that it and its
// session outlive the request: the replica is freed only once its count is
// back to zero, and its session only after that. A replica already in
// *clonep, with the request counted, is the one used. Never sleeps.
static struct cow_session *get_virt_session(int id, struct blkdev_replica **clonep)
{
        struct blkdev_replica *clone = *clonep ? *clonep : get_replica_request(id);
        struct cow_session *cs = NULL;

        if (clone && clone->cs) {
                cs = clone->cs;
                inc_request_user(cs);
        } else if (clone) {
                put_replica_request(clone);
                clone = NULL;
        }
        *clonep = clone;
        return cs;
}

// The origin's whole disk, which has a queue, and the function the hook
// replaced for a read of replica `clone` of session `cs`: false when either
// is missing (the full path reports it). Never sleeps.
static inline bool short_read_target(struct blkdev_replica *clone, struct cow_session *cs,
                                     struct block_device **bdev, make_request_fn **mrf)
{
        struct block_device *target = virt_target(clone);

        if (unlikely(!target || !target->bd_disk || !target->bd_disk->queue))
                return false;
        *bdev = target;
        *mrf = origin_mrf(cs, target);
        return *mrf != NULL;
}

// The chunk of `bio` in *chunk when the request lies inside that one chunk
// of `cs`, is at most a page and the chunk has no record: the read the
// short path serves. Caller is inside an RCU read-side section; never
// sleeps.
static inline bool short_read_chunk(struct cow_session *cs, struct bio *bio, sector_t *chunk)
{
        sector_t start = bio->bi_sector << cs->sector_shift;
        sector_t c = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, bio->bi_sector);

        if (unlikely(bio->bi_size > PAGE_SIZE || start + bio->bi_size > (c + 1) * cs->chunk_size))
                return false;
        *chunk = c;
        return chunk_untouched_rcu(cs, c);
}

// Registers the read of untouched `chunk` on a spare read node of its CPU's
// stripe (cl, cleared first, gets the node and its record) and looks at the
// chunk again (the order of prep_read_piece()): true when it is still
// untouched; false, with nothing registered, when there is no spare node or
// a record appeared meanwhile. Caller is inside an RCU read-side section;
// never sleeps.
static bool short_read_node(struct cow_session *cs, sector_t chunk, struct chunk_list *cl)
{
        struct wl_stripe *st = wl_stripe_of(cs, (unsigned int)smp_processor_id());

        *cl = chunk_list{};
        cl->chunk = chunk;
        if (!ACCESS_ONCE(st->spare_nodes))
                return false;
        register_reader(st, cl, NULL);
        if (!cl->rbwl)
                return false;
        if (chunk_untouched_rcu(cs, chunk))
                return true;
        put_read_node(cs, cl->rbwl, cl->si);
        cl->rbwl = NULL;
        cl->si = NULL;
        return false;
}

// Serves the read registered on a read node in `cl` from the origin's disk
// `bdev` through `mrf`, with the request's user of `cs` going with it; a
// read that cannot be sent ends with -EIO. May sleep (the origin's
// function).
static void short_read_on_node(struct cow_session *cs, struct bio *bio, struct chunk_list *cl,
                               struct block_device *bdev, make_request_fn *mrf)
{
        struct handle_io hio = {};

        cl->bio = bio;
        hio.cs = cs;
        hio.cl = cl;
        hio.bio = bio;
        hio.bdev = bdev;
        hio.mrf = mrf;
        hio.spare_user = 1;
        if (handle_virt_read(&hio) < 0) {
                abandon_piece(cs, cl);
                dec_request_user(cs);
        }
}

// The short path of the common read: one piece of an untouched chunk on a
// valid session. The replica, its session, the hook's function, both looks
// at the chunk and the registration between them take one RCU read-side
// section, and what holds the session for the origin read is taken inside
// it (a replica's destruction clears its slot and waits for a grace period
// before the stop adds up what is held): the read slot of the caller's CPU
// (claimed with a full barrier before the second look), which the stop
// waits for as it waits for users, or, when that CPU's slots are all busy,
// a read node with the request's user; the replica itself is not used after
// the section. True when the request was served or ended here; false when
// it takes the full path, with *clonep the replica and the request counted
// on it (as get_replica_request() counts it, in the same section: a request
// that found the replica keeps it) or NULL when there is none. May sleep
// (the origin's function).
static bool virt_read_short(struct bio *bio, struct blkdev_replica **clonep)
{
        struct blkdev_replica *clone;
        struct cow_session *cs = NULL;
        struct read_slot *slot = NULL;
        struct block_device *bdev = NULL;
        make_request_fn *mrf = NULL;
        struct chunk_list cl;
        sector_t chunk = 0;
        bool ok = false;

        *clonep = NULL;
        if (unlikely(is_write_bio(bio)))
                return false;
        rcu_read_lock();
        clone = get_replica_rcu(MINOR(bio->bi_bdev->bd_dev));
        if (likely(clone))
                cs = clone->cs;
        if (likely(cs && is_valid_session(cs) && short_read_target(clone, cs, &bdev, &mrf) &&
                   short_read_chunk(cs, bio, &chunk))) {
                slot = claim_read_slot(cs->rslots, chunk);
                if (likely(slot)) {
                        ok = chunk_untouched_rcu(cs, chunk);
                        if (unlikely(!ok))
                                release_read_slot(slot);
                } else {
                        ok = short_read_node(cs, chunk, &cl);
                        if (ok)
                                inc_request_user(cs);
                }
        }
        if (unlikely(!ok) && clone) {
                count_replica_request_rcu(clone);
                *clonep = clone;
        }
        rcu_read_unlock();
        if (unlikely(!ok))
                return false;

        // The watchdog still hears of busy snapshot reads.
        zel_lock_heartbeat_lazy();
        if (likely(slot))
                virt_read_slot_origin(cs, bio, slot, bdev, mrf);
        else
                short_read_on_node(cs, bio, &cl, bdev, mrf);
        return true;
}

int __virt_request(struct request_queue *q, struct bio *bio)
{
        struct blkdev_replica *clone;
        struct cow_session *cs;

        (void)q;
        if (virt_read_short(bio, &clone))
                return 0;
        cs = get_virt_session(MINOR(bio->bi_bdev->bd_dev), &clone);
        if (!cs) {
                printk(KERN_ERR "%s: ERROR: IO on virtual device without clone!\n", ZEL_LOG_PREFIX);
                end_virt_bio(bio);
                return 0;
        }
        // Held until every piece is completed or handed on: an origin read
        // holds a user of its own, and a unit queued for an I/O thread is
        // served or discarded before the stop ends.
        if (!serve_virt_request(clone, cs, bio))
                dec_request_user(cs);
        put_replica_request(clone);
        return 0;
}
