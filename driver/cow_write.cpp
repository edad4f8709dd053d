// Origin request handling behind the hook of a snapshotted disk: which chunks
// a request needs copied or waited for, their copies, read nodes, and the
// request passed on to the replaced function.

#include "driver/cow_write.h"

#include "driver/chunk.h"
#include "driver/copy.h"
#include "driver/cow.h"
#include "driver/io_thread.h"
#include "driver/mrf.h"
#include "driver/records.h"
#include "driver/request.h"
#include "driver/session.h"

#include "kernel/printk.h"
#include "kernel/rcu.h"
#include "kernel/rculist.h"
#include "kernel/sched.h"

void bio_endIO(struct bio *bio, int err)
{
        bio_endio(bio, err);
}

// ---------------------------------------------------------------------------
// Read nodes.

void init_wl_stripes(struct cow_session *cs)
{
        for (int i = 0; i < ZEL_WL_STRIPES; i++) {
                struct wl_stripe *st = &cs->wl[i];

                spin_lock_init(&st->write_list_lock);
                atomic_set(&st->refs, 0);
                st->write_locks = RB_ROOT;
                st->write_locked = RB_ROOT;
                st->spare_nodes = NULL;
                st->spare_si = NULL;
                st->nr_spare_nodes = 0;
                st->nr_spare_si = 0;
        }
}

bool read_slots_free(struct cow_session *cs)
{
        int cpu;

        if (!cs->rslots)
                return true;
        for_each_possible_cpu(cpu)
        {
                struct read_slots *set = per_cpu_ptr(cs->rslots, cpu);

                for (int i = 0; i < ZEL_READ_SLOTS; i++) {
                        // A free key is read with a full barrier (it stays 0),
                        // ordered after the exchange that gave it back.
                        if (cmpxchg(&set->key[i], 0UL, 0UL))
                                return false;
                }
        }
        return true;
}

bool read_nodes_empty(struct cow_session *cs)
{
        for (int i = 0; i < ZEL_WL_STRIPES; i++) {
                if (!RB_EMPTY_ROOT(&cs->wl[i].write_locks) ||
                    !RB_EMPTY_ROOT(&cs->wl[i].write_locked))
                        return false;
        }
        return read_slots_free(cs);
}

void free_wl_spares(struct cow_session *cs)
{
        WARN_ON(!read_nodes_empty(cs));
        free_percpu(cs->rslots);
        cs->rslots = NULL;
        for (int i = 0; i < ZEL_WL_STRIPES; i++) {
                struct wl_stripe *st = &cs->wl[i];

                while (st->spare_nodes) {
                        struct rb_wl *rbwl = st->spare_nodes;

                        ACCESS_ONCE(st->spare_nodes) = rbwl->spare_next;
                        put_rbwl(rbwl);
                }
                while (st->spare_si) {
                        struct saved_info *si = st->spare_si;

                        st->spare_si = si->spare_next;
                        put_saved_info(si);
                }
                st->nr_spare_nodes = 0;
                st->nr_spare_si = 0;
        }
}

struct rb_wl *take_spare_node(struct wl_stripe *st)
{
        struct rb_wl *rbwl = st->spare_nodes;

        if (rbwl) {
                ACCESS_ONCE(st->spare_nodes) = rbwl->spare_next;
                st->nr_spare_nodes--;
        }
        return rbwl;
}

struct saved_info *take_spare_si(struct wl_stripe *st)
{
        struct saved_info *si = st->spare_si;

        if (si) {
                st->spare_si = si->spare_next;
                st->nr_spare_si--;
        }
        return si;
}

void give_spare_node(struct wl_stripe *st, struct rb_wl *rbwl)
{
        if (st->nr_spare_nodes >= ZEL_WL_SPARES) {
                put_rbwl(rbwl);
                return;
        }
        rbwl->spare_next = st->spare_nodes;
        ACCESS_ONCE(st->spare_nodes) = rbwl;
        st->nr_spare_nodes++;
}

void give_spare_si(struct wl_stripe *st, struct saved_info *si)
{
        if (st->nr_spare_si >= ZEL_WL_SPARES) {
                put_saved_info(si);
                return;
        }
        si->spare_next = st->spare_si;
        st->spare_si = si;
        st->nr_spare_si++;
}

// ---------------------------------------------------------------------------
// Read slots.

struct read_slots __percpu *alloc_read_slots(void)
{
        struct read_slots __percpu *rslots = alloc_percpu(struct read_slots);
        int cpu;

        if (!rslots)
                return NULL;
        for_each_possible_cpu(cpu)
        {
                struct read_slots *set = per_cpu_ptr(rslots, cpu);

                init_waitqueue_head(&set->wait);
                for (unsigned int i = 0; i < ZEL_READ_SLOTS; i++) {
                        set->slot[i].set = set;
                        set->slot[i].i = i;
                        atomic_set(&set->slot[i].writes, 0);
                }
        }
        return rslots;
}

void release_waited_read_slot(struct read_slots *set, unsigned long *key)
{
        // The write may leave as soon as the key is free (woken with the
        // set's other waiters), and with it the last hold on the session: the
        // wake-up runs inside an RCU read-side section begun while the key
        // was still claimed, which the session's free waits out.
        rcu_read_lock();
        xchg(key, 0UL);
        wake_up_all(&set->wait);
        rcu_read_unlock();
}

// Waits for the read in key `i` of `set` while it is a read of the chunk
// keyed `key`: marks the key, so that the read wakes the set's waiters when
// it gives the slot back, and sleeps until the key changes. A read of the
// chunk that claims the slot after that sees the caller's record (its claim
// follows the caller's mark on the same key) and needs no wait. May sleep.
static void wait_for_slot_read(struct read_slots *set, int i, unsigned long key)
{
        struct read_slot *slot = &set->slot[i];
        unsigned long v = ACCESS_ONCE(set->key[i]);

        while ((v & ~ZEL_READ_SLOT_WAITED) == key) {
                unsigned long marked = v | ZEL_READ_SLOT_WAITED;
                unsigned long old = v == marked ? v : cmpxchg(&set->key[i], v, marked);

                if (old != v) {
                        v = old;
                        continue;
                }
                atomic_inc(&slot->writes);
                wait_event(set->wait, ACCESS_ONCE(set->key[i]) != marked);
                atomic_dec(&slot->writes);
                return;
        }
}

// Calls `fn` on every slot of `cs`, on any CPU, whose key is that of a read
// of `chunk` (waited for or not), seen without a lock. May sleep if `fn` does.
static void for_each_slot_read(struct cow_session *cs, sector_t chunk,
                               void (*fn)(struct read_slots *set, int i, unsigned long key,
                                          void *arg),
                               void *arg)
{
        unsigned long key = read_slot_key(chunk);
        int cpu;

        if (!cs->rslots)
                return;
        for_each_possible_cpu(cpu)
        {
                struct read_slots *set = per_cpu_ptr(cs->rslots, cpu);

                for (int i = 0; i < ZEL_READ_SLOTS; i++) {
                        if ((ACCESS_ONCE(set->key[i]) & ~ZEL_READ_SLOT_WAITED) == key)
                                fn(set, i, key, arg);
                }
        }
}

// for_each_slot_read() step of wait_for_slot_reads(). May sleep.
static void wait_for_slot_read_fn(struct read_slots *set, int i, unsigned long key, void *arg)
{
        (void)arg;
        wait_for_slot_read(set, i, key);
}

// Waits for every read of `chunk` that holds a slot of `cs`, on any CPU.
// Caller has linked the chunk's in-flight record, a full barrier before.
// May sleep.
static void wait_for_slot_reads(struct cow_session *cs, sector_t chunk)
{
        for_each_slot_read(cs, chunk, wait_for_slot_read_fn, NULL);
}

// What count_slot_reads() adds up.
struct slot_read_count {
        unsigned long long *reads;
        unsigned long long *writes;
};

// for_each_slot_read() step of count_slot_reads(). Never sleeps.
static void count_slot_read_fn(struct read_slots *set, int i, unsigned long key, void *arg)
{
        struct slot_read_count *c = (struct slot_read_count *)arg;

        (void)key;
        (*c->reads)++;
        *c->writes += (unsigned long long)atomic_read(&set->slot[i].writes);
}

void count_slot_reads(struct cow_session *cs, sector_t chunk, unsigned long long *reads,
                      unsigned long long *writes)
{
        struct slot_read_count c = {reads, writes};

        for_each_slot_read(cs, chunk, count_slot_read_fn, &c);
}

void init_rb_wl(struct rb_wl *rbwl, sector_t chunk)
{
        atomic_set(&rbwl->done, 0);
        __init_waitqueue_head(&rbwl->wait, "&cl->rbwl->wait");
        reuse_rb_wl(rbwl, chunk);
}

void reuse_rb_wl(struct rb_wl *rbwl, sector_t chunk)
{
        RB_CLEAR_NODE(&rbwl->node);
        rbwl->n = chunk;
        rbwl->reads = 1;
        rbwl->writes = 0;
        rbwl->st = NULL;
        // Set only by a read that a write waited for; a store here would be a
        // full barrier on every read.
        if (atomic_read(&rbwl->done))
                atomic_set(&rbwl->done, 0);
}

int link_read_node(struct wl_stripe *st, struct rb_wl *rbwl)
{
        rbwl->st = st;
        rb_instert_wl(&st->write_locks, rbwl);
        return atomic_inc_return(&st->refs);
}

void wait_for_read(struct rb_wl *rbwl)
{
        DEFINE_WAIT(wait);

        might_sleep();
        if (atomic_read(&rbwl->done))
                return;
        for (;;) {
                prepare_to_wait(&rbwl->wait, &wait, TASK_UNINTERRUPTIBLE);
                if (atomic_read(&rbwl->done))
                        break;
                schedule();
        }
        finish_wait(&rbwl->wait, &wait);
}

void finish_read(struct rb_wl *rbwl)
{
        atomic_inc(&rbwl->done);
        wake_up_all(&rbwl->wait);
}

struct rb_wl *rb_serach_wl(struct rb_root *root, sector_t value)
{
        struct rb_node *n = root->rb_node;

        while (n) {
                struct rb_wl *rbwl = rb_entry(n, struct rb_wl, node);

                if (value < rbwl->n)
                        n = n->rb_left;
                else if (value > rbwl->n)
                        n = n->rb_right;
                else
                        return rbwl;
        }
        return NULL;
}

void rb_instert_wl(struct rb_root *root, struct rb_wl *node)
{
        struct rb_node **link = &root->rb_node, *parent = NULL;

        while (*link) {
                struct rb_wl *rbwl = rb_entry(*link, struct rb_wl, node);

                parent = *link;
                if (node->n < rbwl->n)
                        link = &(*link)->rb_left;
                else
                        link = &(*link)->rb_right;
        }
        rb_link_node(&node->node, parent, link);
        rb_insert_color(&node->node, root);
}

// ---------------------------------------------------------------------------
// Deciding what a request needs.

// True when `chunk` has a copy record. Copy records stay until teardown, so
// the lockless test under RCU gives a lasting answer once it says yes; no
// chunk_lock, which only a copy's publication takes on this path. Never
// sleeps.
static bool chunk_is_copied(struct cow_session *cs, sector_t chunk)
{
        bool copied;

        rcu_read_lock();
        copied = chunk_copied_rcu(&cs->chunk_table, chunk);
        rcu_read_unlock();
        return copied;
}

// The chunks of `cs` that `bio` touches, first to last: false when none. The
// last is the chunk of the sector just past the request, or the origin's last
// chunk if that lies beyond it. Pure.
static inline bool affected_range(struct cow_session *cs, struct bio *bio, sector_t *first,
                                  sector_t *last)
{
        sector_t rel, end;

        if (!bio->bi_size)
                return false;
        // A whole-disk request that begins before a partition's origin
        // touches it from its first sector on, and one that runs past its end
        // only up to its last chunk: nothing beyond the origin is copied.
        end = bio->bi_sector + (bio->bi_size >> cs->sector_shift);
        if (end <= cs->part.start_sect || !cs->part.nr_sects)
                return false;
        rel = bio->bi_sector > cs->part.start_sect ? bio->bi_sector - cs->part.start_sect : 0;
        *first = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, rel);
        end -= cs->part.start_sect;
        *last = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, end);
        // The origin's last chunk bounds only a request that reaches its end:
        // chunks grow with the sector.
        if (unlikely(end >= cs->part.nr_sects))
                *last = min_t(sector_t, *last,
                              get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift,
                                        cs->part.nr_sects - 1));
        return *first <= *last;
}

// The in-flight record of a chunk that had neither record at the first look:
// a fresh one made here (*made) or the one another path linked meanwhile, with
// the entry's reference; NULL when the chunk was copied meanwhile or, with
// *oom set, no record could be had. May sleep (GFP_NOIO).
static struct if_chunk *make_or_find_if(struct cow_session *cs, sector_t chunk, bool *made,
                                        bool *oom)
{
        struct if_chunk *fresh = alloc_if_chunk(chunk);
        struct if_chunk *ic;

        *made = false;
        *oom = !fresh;
        if (!fresh)
                return NULL;
        fresh->created = 1;
        ic = find_or_add_if(cs, fresh, made);
        if (!*made)
                free_if_chunk(fresh);
        return ic;
}

// The in-flight record is looked up before the copy record: a copy publishes
// its copy record before it drops the in-flight one, so a chunk whose copy
// ends between the two lookups is seen as copied, never as untouched (which
// would copy it a second time, after the first write changed it). A write of
// an untouched chunk links its record with find_or_add_if(), which decides
// afresh under the table's lock: of the writers of one chunk exactly one
// makes the record and copies, the others wait on its real_lock.
int get_affected_chunks(struct cow_session *cs, struct bio *bio, struct list_head *chunk_list_head)
{
        int write = is_write_bio(bio);
        struct if_chunk *ic = NULL;
        sector_t first, last, chunk;
        int added = 0;

        if (is_error(cs) || !affected_range(cs, bio, &first, &last))
                return 0;

        for (chunk = first; chunk <= last; chunk++) {
                struct chunk_list *cl;
                bool made = false, oom;

                ic = get_and_inc_if(cs, chunk);
                if (!ic && (!write || chunk_is_copied(cs, chunk)))
                        continue;
                cl = alloc_chunk_list();
                if (!cl)
                        goto out_of_memory;
                memset(cl, 0, sizeof(*cl));
                if (!ic) {
                        ic = make_or_find_if(cs, chunk, &made, &oom);
                        if (!ic) {
                                put_chunk_list(cl);
                                if (oom)
                                        goto out_of_memory;
                                continue; // copied since the first look
                        }
                }
                cl->chunk = chunk;
                cl->cs = cs;
                cl->bio = bio;
                cl->new_ic = made;
                cl->ic = ic;
                ic = NULL;
                list_add_tail(&cl->list, chunk_list_head);
                added++;
        }
        return added;

out_of_memory:
        printk(KERN_ERR "%s: ERROR: could not create affected chunks list for sector %llu + %d.",
               ZEL_LOG_PREFIX, (unsigned long long)bio->bi_sector, (int)bio->bi_size);
        invalidate_session(cs, "OUT OF MEMORY");
        if (ic)
                put_and_dec_if(cs, ic);
        return 0;
}

// ---------------------------------------------------------------------------
// Requests that need nothing.
//
// Once a session has copied a chunk and the chunk's in-flight record is gone,
// nothing that happens later gives the chunk an in-flight record in that
// session's table again (only chunks not yet copied get one). So a write whose
// chunks are all copied and not in flight, in every session that takes it,
// needs no entry: get_affected_chunks() would build none, now or later; nor
// does a read of chunks not in flight. Such a request is recognised without
// session_list_lock and session_work_lock, inside one RCU read-side section,
// and passed on; everything else takes the locked path, which decides again
// from scratch.

// True when `cs` would build no entry for `bio`: every chunk it touches is
// copied (for a write) and has no in-flight record. The copy record is looked
// at first: once it is there, an in-flight record that is gone stays gone.
// Caller is inside an RCU read-side section; never sleeps.
static inline __attribute__((always_inline)) bool chunks_settled(struct cow_session *cs,
                                                                 struct bio *bio, int write)
{
        sector_t first, last, chunk;

        if (!affected_range(cs, bio, &first, &last))
                return true;
        for (chunk = first; chunk <= last; chunk++) {
                if (write && !chunk_copied_rcu(&cs->chunk_table, chunk))
                        return false;
                if (chunk_bucket_busy(&cs->if_table, chunk))
                        return false;
        }
        return true;
}

// True when `bio` goes to at least one valid session and none of them needs
// anything for it, or when no session holds its sectors at all (a request
// beside every snapshot, e.g. to another partition of the disk); *cts is
// then the change-tracking record of the first valid session, or the
// tracking record the locked path would look up for a request no session
// holds. The registry and the tracking records are walked without
// session_list_lock: both leave their lists, and are freed, only after a
// grace period. A session that holds the sectors but is not valid (starting,
// failed) sends the request down the locked path. Out of line: a disk with a
// view does not walk. Caller is inside an RCU read-side section; never
// sleeps.
static __attribute__((__noinline__)) bool
registry_settled_rcu(struct bio *bio, struct gendisk *disk, int write, struct ct_session **cts)
{
        struct cow_session *cs, *first = NULL;
        bool held = false;

        list_for_each_entry_rcu(cs, &session_list_head, list)
        {
                if (!session_holds_range(cs, disk, bio->bi_sector, bio->bi_size >> 9))
                        continue;
                held = true;
                if (!is_valid_session(cs))
                        continue;
                if (!first)
                        first = cs;
                if (!chunks_settled(cs, bio, write))
                        return false;
        }
        if (first) {
                *cts = first->cts;
                return true;
        }
        if (held)
                return false;
        *cts = get_cts_session_bio(bio);
        return true;
}

#ifdef CONFIG_ZELDRIVER_TEST_HOOKS
void (*cow_view_hold)(struct cow_session *cs);

// Calls cow_view_hold when it is set. Never sleeps.
static inline void cow_view_test_hook(struct cow_session *cs)
{
        void (*hold)(struct cow_session *) = ACCESS_ONCE(cow_view_hold);

        if (unlikely(hold != NULL))
                hold(cs);
}
#else
// Without the test hooks there is no hook to call. Never sleeps.
static inline void cow_view_test_hook(struct cow_session *cs)
{
        (void)cs;
}
#endif

// registry_settled_rcu() for a request of the disk whose record `smrf`
// counted it, through the disk's view where it has one: the disk's only
// registered session is then the only one the walk could find holding the
// request's range (sessions of other disks never do), so its checks alone
// give the walk's answer. The view changes in the same session_list_lock
// section as the registry, so a request that reads the view before a
// change is one that could have walked the registry before it; the view's
// session is freed only after a grace period past its unlinking, as the
// walk's are. A request the view's session does not hold (or a disk with no
// view) walks the registry. Caller is inside an RCU read-side section;
// never sleeps.
static bool request_settled_rcu(struct bio *bio, int write, struct saved_mrf *smrf,
                                struct ct_session **cts)
{
        struct block_device *bdev = bio->bi_bdev;
        struct cow_session *cs;
        struct gendisk *disk;

        disk = bdev ? bdev->bd_disk : NULL;
        if (!disk || !disk->major)
                return false; // the locked path logs what is missing
        cs = rcu_dereference(smrf->sole_session);
        cow_view_test_hook(cs);
        if (likely(cs) &&
            likely(session_holds_range(cs, disk, bio->bi_sector, bio->bi_size >> 9))) {
                if (!is_valid_session(cs) || !chunks_settled(cs, bio, write))
                        return false;
                *cts = cs->cts;
                return true;
        }
        return registry_settled_rcu(bio, disk, write, cts);
}

// ---------------------------------------------------------------------------
// The handler.

// The function an origin request goes on to: the one the hook replaced, or, for
// a request that entered through a stale function pointer after the hook was
// taken off, the queue's own function again. NULL only when neither is known.
// Never sleeps.
static make_request_fn *origin_mrf(struct request_queue *q, struct bio *bio)
{
        make_request_fn *mrf = get_mrf_fn(bio->bi_bdev);
        unsigned long flags;

        if (mrf)
                return mrf;
        spin_lock_irqsave(q->queue_lock, flags);
        mrf = q->make_request_fn;
        spin_unlock_irqrestore(q->queue_lock, flags);
        return mrf != cow_request ? mrf : NULL;
}

// Copies the chunk of an entry that made its in-flight record, publishes the
// copy and lets the chunk's waiters go; a failed copy leaves the session
// invalid and publishes nothing. The entry keeps its reference for the
// release phase. May sleep.
static void copy_entry(struct chunk_list *cl, struct bio *bio, make_request_fn *mrf,
                       struct rb_root *rb)
{
        struct cow_session *cs = cl->cs;
        struct if_chunk *ic = cl->ic;
        struct cow_chunk *cc;
        unsigned long flags;

        cc = copy_chunk(cs, ic, bio->bi_bdev, mrf, rb, NULL, NULL);
        if (cc) {
                spin_lock_irqsave(&cs->chunk_lock, flags);
                add_cow_chunk(&cs->chunk_table, cc);
                spin_unlock_irqrestore(&cs->chunk_lock, flags);
                cl->cc = cc;
        } else {
                invalidate_session(cs, "NO COPY");
        }
        ic->real_free = 1;
        up(&ic->real_lock);
        up(&ic->virt_lock);
}

// Waits until the copier of the entry's chunk has read the origin and
// published its copy. May sleep.
static void wait_for_copy(struct chunk_list *cl)
{
        struct if_chunk *ic = cl->ic;

        down_heartbeat(&ic->real_lock);
        up(&ic->real_lock);
}

// Copy phase: the entries one after another, in list order. May sleep.
static void copy_chunks(struct list_head *chunks, struct bio *bio, make_request_fn *mrf,
                        struct rb_root *rb)
{
        struct chunk_list *cl;

        list_for_each_entry(cl, chunks, list)
        {
                if (cl->new_ic)
                        copy_entry(cl, bio, mrf, rb);
                else
                        wait_for_copy(cl);
        }
        if (rb)
                rb_free_node_and_page(rb);
}

// Waits for the snapshot reads of `chunk` that registered in stripe `st`
// before the caller made or found the chunk's in-flight record, holding the
// stripe's node meanwhile; the last holder of a finished node lets it go.
// Takes st->write_list_lock; may sleep.
static void wait_for_stripe_reads(struct wl_stripe *st, sector_t chunk)
{
        struct rb_wl *rbwl;
        unsigned long flags;

        spin_lock_irqsave(&st->write_list_lock, flags);
        rbwl = rb_serach_wl(&st->write_locks, chunk);
        if (rbwl) {
                rbwl->writes++;
                atomic_inc(&st->refs);
        }
        spin_unlock_irqrestore(&st->write_list_lock, flags);
        if (!rbwl)
                return;

        wait_for_read(rbwl);
        spin_lock_irqsave(&st->write_list_lock, flags);
        rbwl->writes--;
        atomic_dec(&st->refs);
        if (!rbwl->reads && !rbwl->writes) {
                rb_erase(&rbwl->node, &st->write_locked);
                give_spare_node(st, rbwl);
        }
        spin_unlock_irqrestore(&st->write_list_lock, flags);
}

// Waits for every snapshot read of `chunk` in `cs` that is being served from
// the origin, on any CPU's stripe. Caller holds the chunk's in-flight record,
// linked before: a read registers (raising its stripe's refs) and then looks
// for the record, a full barrier between, and the write has linked the
// record and reads refs, a full barrier between; so either the write sees
// the stripe busy and finds the node under the lock, or the read sees the
// record and is served from the copy. May sleep.
static void wait_for_origin_reads(struct cow_session *cs, sector_t chunk)
{
        smp_mb();
        wait_for_slot_reads(cs, chunk);
        for (int i = 0; i < ZEL_WL_STRIPES; i++) {
                struct wl_stripe *st = &cs->wl[i];

                if (atomic_read(&st->refs))
                        wait_for_stripe_reads(st, chunk);
        }
}

// Release phase: a write waits for the snapshot reads of its chunks that are
// served from the origin; then every entry drops its in-flight reference, so
// that the chunk stays in flight, and later writes of it wait too, until
// those reads are done. Frees every entry. May sleep.
static void release_chunks(struct list_head *chunks, int write)
{
        struct chunk_list *cl, *tmp;

        list_for_each_entry_safe(cl, tmp, chunks, list)
        {
                if (write)
                        wait_for_origin_reads(cl->cs, cl->chunk);
                if (cl->ic) {
                        put_and_dec_if(cl->cs, cl->ic);
                        cl->ic = NULL;
                }
                list_del(&cl->list);
                put_chunk_list(cl);
        }
}

// The sessions `bio` goes to, each with a node holding a user, onto
// `sessions`: *n of them. Without session_list_lock when some are found under
// RCU (the watchdog then gets the lazy heartbeat); else the locked walk, which
// also logs a request without disk. False when there is none: *cts is then
// the tracking record that takes the request, if any. May sleep.
static bool collect_sessions(struct bio *bio, struct list_head *sessions, int *n,
                             struct ct_session **cts)
{
        *n = get_cow_sessions_rcu(bio, sessions);
        if (*n > 0) {
                zel_lock_heartbeat_lazy();
                return true;
        }
        down_heartbeat(&session_list_lock);
        if (*n < 0)
                *n = (int)get_cow_sessions(bio, sessions);
        if (!*n)
                *cts = get_cts_session_bio(bio);
        up(&session_list_lock);
        return *n > 0;
}

// The locked path of a request the fast path could not pass on: the
// sessions it goes to, the chunks each needs copied or waited for, their
// copies, then the request passed on. `smrf` is what enter_mrf_hook()
// counted (or NULL), ended here. Kept out of line so that the fast path
// sets up none of its state. May sleep.
static __attribute__((__noinline__)) int
cow_request_locked(struct request_queue *q, struct bio *bio, int write, struct saved_mrf *smrf)
{
        struct rb_root page_tree = RB_ROOT, *rb = NULL;
        struct ct_session *cts = NULL;
        make_request_fn *mrf;
        struct session_node *node;
        LIST_HEAD(sessions);
        LIST_HEAD(chunks);
        int n;

        mrf = origin_mrf(q, bio);
        if (!mrf) {
                printk(KERN_ERR "%s: ERROR: could not find MRF.\n", ZEL_LOG_PREFIX);
                bio_endIO(bio, -EIO);
                exit_mrf_hook(smrf);
                return 0;
        }
        if (!collect_sessions(bio, &sessions, &n, &cts))
                goto record;
        if (n >= 2)
                rb = &page_tree;

        cts = list_first_entry(&sessions, struct session_node, list)->cs->cts;
        // The I/O threads write the backing files: never delayed, never
        // copied for.
        if (is_cow_thread())
                goto record;
        // One session: no global lock, each chunk's in-flight record is
        // found or made under its table's lock. Several: session_work_lock
        // links a chunk's records in all of them at once, so one writer
        // copies it for every session and the origin is read once.
        if (n >= 2)
                down_heartbeat(&session_work_lock);
        list_for_each_entry(node, &sessions, list)
        {
                get_affected_chunks(node->cs, bio, &chunks);
        }
        if (n >= 2)
                up(&session_work_lock);

        if (!list_empty(&chunks))
                copy_chunks(&chunks, bio, mrf, rb);

record:
        if (write && cts && !atomic_read(&cts->missed_write))
                record_change(cts, bio, 0);
        release_chunks(&chunks, write);
        doMRF(q, mrf, bio);
        put_cow_sessions(&sessions);
        exit_mrf_hook(smrf);
        return 0;
}

// The fast path: the hook's count and the sessions' state are looked at in
// one RCU read-side section; a request that needs nothing in any session is
// recorded for tracking and passed on, with no entry, node or lock.
int __cow_request(struct request_queue *q, struct bio *bio)
{
        int write = is_write_bio(bio);
        struct ct_session *cts = NULL;
        struct saved_mrf *smrf;
        bool settled;

        rcu_read_lock();
        smrf = enter_mrf_hook_rcu(bio->bi_bdev);
        settled = smrf && request_settled_rcu(bio, write, smrf, &cts);
        rcu_read_unlock();
        if (!settled)
                return cow_request_locked(q, bio, write, smrf);

        // The watchdog still hears of a busy origin.
        zel_lock_heartbeat_lazy();
        if (write && cts && !atomic_read(&cts->missed_write))
                record_change(cts, bio, 0);
        doMRF(q, entered_mrf_fn(smrf), bio);
        exit_mrf_hook(smrf);
        return 0;
}
