// Origin request handling behind the hook of a snapshotted disk.
//
// Before a write may reach the origin, every chunk it touches must be safe in
// each session that covers it: copied already, or copied now. __cow_request
// (reached through cow_request, see request.h) decides per session and chunk
// what is needed (the in-flight record of a new chunk is found or made under
// the in-flight table's lock, no global semaphore), copies new chunks, makes later
// requests on a chunk wait for an earlier copy, records the change for tracked
// origins, waits for snapshot reads served from the origin (read nodes), and
// passes the request on, unchanged, to the function the hook replaced.
//
// Read nodes (rb_wl) live in the write_locks tree of the stripe of their
// reader's CPU (wl_stripe_of) while snapshot reads of the chunk are being
// served from the origin, and in its write_locked tree once those reads are
// done but origin writes still hold them. Both trees and every node's
// reads/writes counts are guarded by the stripe's write_list_lock. A write
// makes its chunk's in-flight record first and then looks in every stripe:
// a read registered before finds a node there and the write waits for it; a
// read that registers after sees the record on its second look and is served
// from the copy.
#pragma once

#include "kernel/types.h"
#include "kernel/block.h"
#include "kernel/list.h"
#include "kernel/percpu.h"
#include "kernel/rbtree.h"
#include "kernel/sync.h"

#include "driver/cow.h"

struct cow_session;
struct rb_wl;
struct saved_info;

// Read slots: the registration of a snapshot read of one untouched chunk
// served from the origin, without a read node. Every CPU has a set of
// ZEL_READ_SLOTS slots whose keys share one line; a read claims a free key
// of its CPU's set with a compare-and-exchange (a full barrier) and then
// looks at the chunk again, so that a read writes only lines of its own CPU
// and takes no lock. An origin write of a chunk with neither record, after
// it has linked the chunk's in-flight record and a full barrier, reads the
// keys of every CPU's set (a write of a new chunk is rare next to a read):
// either it sees the read's key and waits for it, or the read's second look
// sees the record. A write that waits marks the key (ZEL_READ_SLOT_WAITED);
// the read that gives a marked key back wakes the set's waiters. A claimed
// slot also holds the read's session in place of a user: the stop waits
// until every slot is free. A read that finds its CPU's slots all busy
// registers on a read node instead.
#define ZEL_READ_SLOTS       8   // keys of one set: one line
#define ZEL_READ_SLOT_WAITED 1UL // in a key: a write waits for this read

struct read_slots;

// One slot: what its read saved of the borrowed request, on lines of its own.
struct read_slot {
        struct saved_info si;   // the request's own fields; si.cs its session
        struct read_slots *set; // the set it belongs to
        unsigned int i;         // its key in set->key
        atomic_t writes;        // origin writes waiting for it (the watchdog's count)
} ____cacheline_aligned;

// The slots of one CPU.
struct read_slots {
        // (chunk + 1) << 1 of the read in each slot, ZEL_READ_SLOT_WAITED
        // or'ed in once a write waits for it; 0 when free.
        unsigned long key[ZEL_READ_SLOTS] ____cacheline_aligned;
        wait_queue_head_t wait; // writes waiting for a read of this set
        struct read_slot slot[ZEL_READ_SLOTS];
};

// Per-CPU read slots for a new session, set up, or NULL (its reads then
// register on read nodes). May sleep (GFP_KERNEL).
struct read_slots __percpu *alloc_read_slots(void);

// The key of a read of `chunk` in a free slot. Pure.
static inline unsigned long read_slot_key(sector_t chunk)
{
        return ((unsigned long)chunk + 1) << 1;
}

// A slot of the caller's CPU in `rslots` (a session's slots) for a read of
// `chunk`, claimed with a full barrier, or NULL when there are no slots or
// that CPU's are all busy. Inline: every short-path read claims one. Never
// sleeps.
static inline struct read_slot *claim_read_slot(struct read_slots __percpu *rslots, sector_t chunk)
{
        unsigned long key = read_slot_key(chunk);
        struct read_slots *set;

        if (unlikely(!rslots))
                return NULL;
        set = this_cpu_ptr(rslots);
        for (int i = 0; i < ZEL_READ_SLOTS; i++) {
                if (!ACCESS_ONCE(set->key[i]) && cmpxchg(&set->key[i], 0UL, key) == 0UL)
                        return &set->slot[i];
        }
        return NULL;
}

// release_read_slot() of key `key` of `set` that a write marked: frees the
// key and wakes the set's waiters inside an RCU read-side section. Never
// sleeps (completion context too).
void release_waited_read_slot(struct read_slots *set, unsigned long *key);

// Gives a claimed slot back and wakes the writes that wait for it. Nothing
// of the slot is used after the key is free (the caller has taken what it
// needs from it), and of its set only the wait queue, inside an RCU read-side
// section, when a write waits. Inline: the unmarked key, the common case, is
// one compare-and-exchange. Never sleeps (completion context too).
static inline void release_read_slot(struct read_slot *slot)
{
        struct read_slots *set = slot->set;
        unsigned long *key = &set->key[slot->i];
        unsigned long k = ACCESS_ONCE(*key) & ~ZEL_READ_SLOT_WAITED;

        // No write marked the key: once it is free nothing of the set is used.
        if (likely(cmpxchg(key, k, 0UL) == k))
                return;
        release_waited_read_slot(set, key);
}
// True when no slot of `cs` is claimed, each key read with a full barrier:
// what a read did before it gave its slot back happens before what the
// caller does next (a claimed slot holds the session as a user does, and
// the stop waits for both). Never sleeps.
bool read_slots_free(struct cow_session *cs);
// The reads of `chunk` held on the slots of `cs` and the writes waiting for
// them, all CPUs together, seen without a lock (the watchdog's report).
// Never sleeps.
void count_slot_reads(struct cow_session *cs, sector_t chunk, unsigned long long *reads,
                      unsigned long long *writes);

// 1 for a request that changes the origin: discard, write or write-same; 0 for
// every other (reads, read-ahead). Inline: every snapshot request asks first.
// Never sleeps.
static inline int is_write_bio(struct bio *bio)
{
        return (bio->bi_rw & (REQ_DISCARD | REQ_WRITE | REQ_WRITE_SAME)) != 0;
}

// Appends to `chunk_list_head` the entries of session `cs` for `bio`: every
// chunk with an in-flight record (the entry waits for it), and for a write
// every chunk not yet copied (the entry makes its in-flight record and will
// copy it). Each entry holds a reference of its in-flight record until the
// request is released. Returns the
// number appended; 0 for a session in error or a request without bytes. Out
// of memory is logged and invalidates the session ("OUT OF MEMORY"); the
// entries appended before stay. Of concurrent callers (and snapshot writes)
// for one untouched chunk exactly one makes its record. Caller holds no
// driver lock and a user of `cs`. May sleep (GFP_NOIO allocation of in-flight
// records).
int get_affected_chunks(struct cow_session *cs, struct bio *bio, struct list_head *chunk_list_head);

// Sets up the session's empty read-node stripes. Never sleeps.
void init_wl_stripes(struct cow_session *cs);
// True when no stripe of `cs` holds a read node in either tree and no read
// slot is claimed. Caller holds no stripe lock and no request uses the
// session's nodes; never sleeps.
bool read_nodes_empty(struct cow_session *cs);
// Frees the spare records the stripes keep, and the read slots; a node still
// in a tree is a leak, warned of. Never sleeps.
void free_wl_spares(struct cow_session *cs);
// A spare read node or saved-info record of stripe `st`, or NULL when it has
// none. Caller holds st->write_list_lock; never sleeps.
struct rb_wl *take_spare_node(struct wl_stripe *st);
struct saved_info *take_spare_si(struct wl_stripe *st);
// Keeps an unused record on stripe `st` for the next read, or frees it when
// the stripe has enough. A node given back was set up by init_rb_wl() and no
// waiter is left on it (the next read takes it with reuse_rb_wl()). Caller
// holds st->write_list_lock; never sleeps.
void give_spare_node(struct wl_stripe *st, struct rb_wl *rbwl);
void give_spare_si(struct wl_stripe *st, struct saved_info *si);

// Prepares a new read node for `chunk` with one outstanding read. Never sleeps.
void init_rb_wl(struct rb_wl *rbwl, sector_t chunk);
// As init_rb_wl() for a node that was initialised before and is unused now (a
// stripe's spare: no waiter is left on it, its wait queue is empty), without
// the wait queue's set-up. Never sleeps.
void reuse_rb_wl(struct rb_wl *rbwl, sector_t chunk);
// Links a node from init_rb_wl() or reuse_rb_wl() into the write_locks tree of
// `st`, with its read counted in st->refs; returns the new count. The count is
// raised with a value-returning atomic, a full barrier: the registration is
// seen before anything the caller loads afterwards. Caller holds
// st->write_list_lock; never sleeps.
int link_read_node(struct wl_stripe *st, struct rb_wl *rbwl);
// Sleeps uninterruptibly until the node's reads are done; returns at once if
// they are. Caller holds no spinlock.
void wait_for_read(struct rb_wl *rbwl);
// Marks the node's reads done and wakes every waiter. Called by the snapshot
// read completion with write_list_lock held; never sleeps.
void finish_read(struct rb_wl *rbwl);
// The node keyed `value`, or NULL. Caller holds the stripe's write_list_lock.
struct rb_wl *rb_serach_wl(struct rb_root *root, sector_t value);
// Links `node` by its key (an equal key goes right). Caller holds the
// stripe's write_list_lock.
void rb_instert_wl(struct rb_root *root, struct rb_wl *node);

// Save and give back the six fields of a borrowed request (bi_bdev, bi_end_io,
// bi_private, bi_size, bi_sector, bi_idx). Inline: every snapshot read served
// from the origin does both. Never sleep.
static inline void save_info(struct bio *bio, struct saved_info *si)
{
        si->bi_bdev = bio->bi_bdev;
        si->bi_end_io = bio->bi_end_io;
        si->bi_private = bio->bi_private;
        si->bi_size = bio->bi_size;
        si->bi_sector = bio->bi_sector;
        si->bi_idx = bio->bi_idx;
}

static inline void restore_info(struct saved_info *si, struct bio *bio)
{
        bio->bi_bdev = si->bi_bdev;
        bio->bi_end_io = si->bi_end_io;
        bio->bi_private = si->bi_private;
        bio->bi_size = si->bi_size;
        bio->bi_sector = si->bi_sector;
        bio->bi_idx = si->bi_idx;
}

// Completes `bio` with `err`. Never sleeps.
void bio_endIO(struct bio *bio, int err);

#ifdef CONFIG_ZELDRIVER_TEST_HOOKS
// Test side: when set, the fast path of an origin request calls it with the
// disk's view (its one session, or NULL) just after reading it, inside its
// read-side section. It must not sleep. NULL in normal use; absent from
// builds without the test hooks.
extern void (*cow_view_hold)(struct cow_session *cs);
#endif
