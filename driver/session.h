// Snapshot sessions: the session record, its registry and counted references,
// and the change-tracking records kept per tracked origin.
//
// A started session sits on `session_list_head`. The request paths and the
// watchdog collect sessions under `session_list_lock`, the control commands
// under `workLock` (both in cow.h); a caller that keeps a session after dropping
// that lock holds a counted user (a `session_node`, or inc_users()), and session
// stop waits for the user count to reach zero before teardown frees the record.
//
// Lock order: workLock -> session_list_lock. Each stripe's if_lock, chunk_lock,
// pos_lock and each stripe's write_list_lock are interrupt-saving leaf
// spinlocks; no two stripes of either kind are ever held at once.
#pragma once

#include "driver/drain_count.h"
#include "kernel/atomic.h"
#include "kernel/block.h"
#include "kernel/list.h"
#include "kernel/percpu.h"
#include "kernel/rbtree.h"
#include "kernel/sync.h"
#include "kernel/types.h"

#include "driver/chunk.h"

struct file;
struct io_thread_info;
struct other_info;
struct saved_mrf;
struct simple_page_cache;
struct snap_info;
struct ct_session;

// Size of the invalidation reason buffer `errorMsg`.
#define ZEL_ERROR_MSG_LEN 256

// Prefix of the agent's task names.
#define KOR_PROCESS_PREFIX "kor"

struct rb_wl;
struct read_slots;
struct saved_info;

// Read nodes live in stripes chosen by the reader's CPU, each with its own
// lock, so that snapshot reads write only lines of their own CPU; an origin
// write looks for the read nodes of its chunk in every stripe, skipping the
// stripes that hold none. A stripe also keeps a few read nodes and
// saved-info records given back by finished reads, handed to the next reads
// under the lock they take anyway.
#define ZEL_WL_STRIPES 64 // a power of 2
#define ZEL_WL_SPARES  8  // most spare records of each kind per stripe
struct wl_stripe {
        spinlock_t write_list_lock; // guards the rest of the stripe but `refs` (irqsave)
        // Reads and writes held on the stripe's nodes (the sum of their
        // reads and writes), changed under write_list_lock with full-barrier
        // atomics; 0 when both trees are empty. Read without the lock.
        atomic_t refs;
        struct rb_root write_locks;  // nodes whose snapshot reads are on the origin
        struct rb_root write_locked; // nodes whose reads are done, held by writes
        struct rb_wl *spare_nodes;   // unused nodes, by spare_next; peeked unlocked
        struct saved_info *spare_si; // unused records, linked by spare_next
        int nr_spare_nodes;
        int nr_spare_si;
        char pad[L1_CACHE_BYTES]; // no line holds the fields of two stripes
};

// The in-flight table is guarded by stripes of its buckets, each with its own
// lock on its own line, so that first writes and I/O threads working on
// different chunks do not meet on one lock. Every stripe lock belongs to the
// class "&cs->if_lock"; no two are ever held at once.
#define ZEL_IF_STRIPES 64 // a power of 2
struct if_stripe {
        spinlock_t if_lock; // irqsave
        char pad[L1_CACHE_BYTES];
};

// One snapshot session. Allocated zero-filled by session creation, freed by
// teardown once stopped, unregistered and without users. Fields without a lock
// are set at creation or start under workLock and only read afterwards.
struct cow_session {
        dev_t dev;       // origin as requested (a partition's own number)
        int major;       // major of the origin's whole disk
        int first_minor; // first minor of the origin's whole disk
        // Copy of the origin's partition record; only start_sect and nr_sects
        // (sectors within the whole disk) are used.
        struct hd_struct part;
        unsigned int hw_sector_size; // physical block size of the disk's queue
        int clone_id;                // snapshot device id 1..254; 0 before start, <0 failed
        int mode;                    // start request mode bits (1: tracking, 4: user file)
        sector_t chunk_size;         // 65536 bytes
        sector_t chunk_mask;         // chunk_size - 1
        sector_t chunk_shift;        // log2(chunk_size)
        sector_t sector_shift;       // log2(512)
        spinlock_t chunk_lock;       // guards chunk_table (irqsave)
        struct chunk_table chunk_table;
        // Each guards the if_table buckets of its stripe (if_lock_of) and the
        // count of every if_chunk in them.
        struct if_stripe if_locks[ZEL_IF_STRIPES];
        struct chunk_table if_table;        // chunks in flight
        struct file *cow_file;              // backing file, NULL until set; closed at stop
        u64 pos;                            // next free backing slot; guarded by pos_lock
        spinlock_t pos_lock;                // guards pos (irqsave)
        struct io_thread_info *thread_info; // owned
        struct snap_info *snap_info;        // owned
        struct other_info *other_info;      // owned
        int set_mrf;                        // 1 once this session installed the hook
        struct simple_page_cache *spc;      // owned
        struct rb_root block_tree;          // rb_cache nodes
        struct rb_root page_tree;           // rb_cache nodes with pages
        // Read nodes by the CPU of their first reader (wl_stripe_of).
        struct wl_stripe wl[ZEL_WL_STRIPES];
        // Snapshot reads' registrations by CPU, or NULL; owned.
        struct read_slots __percpu *rslots;
        struct block_device *bdev; // counted reference to the origin
        struct ct_session *cts;    // shared change-tracking record or NULL; not owned
        struct saved_mrf *smrf;    // one reference held
        u64 bfree;                 // free-block floor of the backing filesystem
        atomic_t fc_count;         // live file_copy records
        atomic_t sd;               // non-zero once stop has begun
        atomic_t close_files;      // ends the I/O threads' wait when set
        atomic_t error;            // non-zero once invalidated
        atomic64_t cs_users;       // counted users; stop waits for 0
        // Users held by snapshot requests; without copies (not ready) they
        // count in cs_users. Drained by the stop (fold_request_users()).
        struct drain_count req_users;
        char *errorMsg;        // ZEL_ERROR_MSG_LEN bytes, first reason; owned
        struct list_head list; // in session_list_head while registered
};

// Stripe `n` (taken modulo the number of stripes): a CPU number picks the
// stripe of that CPU's readers. Never sleeps.
static inline struct wl_stripe *wl_stripe_of(struct cow_session *cs, unsigned int n)
{
        return &cs->wl[n & (ZEL_WL_STRIPES - 1)];
}

// The lock of the in-flight records of `chunk`: its bucket's stripe. Never
// sleeps.
static inline spinlock_t *if_lock_of(struct cow_session *cs, sector_t chunk)
{
        return &cs->if_locks[chunk_hash(&cs->if_table, chunk) & (ZEL_IF_STRIPES - 1)].if_lock;
}

// Sets up the stripe locks of the in-flight table. Never sleeps.
void init_if_locks(struct cow_session *cs);

// One counted user of a session, linked into a caller's list.
struct session_node {
        struct cow_session *cs; // cs_users was raised for this node
        struct list_head list;  // the caller's list
};

// One change-tracking record per tracked origin (disk plus sector range).
// Lives on ct_list_head from its first start until module unload.
struct ct_session {
        dev_t dev;              // origin's device number, as in its session
        int major;              // major of the origin's whole disk
        int first_minor;        // first minor of the origin's whole disk
        sector_t start_sect;    // first sector of the origin within its disk
        sector_t nr_sects;      // length of the origin in sectors
        atomic_t missed_write;  // 1 while changes may have been missed
        atomic_t started;       // 1 once on ct_list_head
        atomic_t reset;         // 0; never changed
        atomic_t mapped;        // 1 once the record holds its own hook installation
        struct saved_mrf *smrf; // the disk's saved record; one reference held
        // Link in ct_list_head; changed under workLock and session_list_lock.
        struct list_head list;
        // Unload's chain of the records it took off ct_list_head.
        struct ct_session *unload_next;
};

// ---- Lookup -------------------------------------------------------------

// First registered session whose clone_id is `id`, or NULL. Takes no
// reference. Caller holds workLock or session_list_lock (every change of the
// registry holds both), and raises inc_users() before dropping it to keep the
// session. Never sleeps.
struct cow_session *get_cow_session_by_id(int id);

// Appends one session_node to `list` for every valid registered session whose
// origin the request's sectors overlap (same whole disk, the half-open ranges
// [bi_sector, bi_sector + bi_size / 512) and [start_sect, start_sect +
// nr_sects) meet), in registry order; returns the count appended. A session whose
// node cannot be had is skipped, and invalidated when `bio` writes data.
// Caller holds session_list_lock. May sleep (node allocation, GFP_NOIO).
u64 get_cow_sessions(struct bio *bio, struct list_head *list);

// get_cow_sessions() without session_list_lock, for the origin request path:
// the registry is walked under RCU (sessions leave it, and are freed, only
// after a grace period) and each session's user raised before its validity is
// looked at again, so that a stop, which marks the session before it waits for
// its users, never misses one. Returns the nodes appended (a node that cannot
// be had is handled as there), or -1 with none appended when no session or
// more than ZEL_RCU_SESSIONS match, or the request has no disk: the caller
// then takes the locked walk. May sleep (node allocation, GFP_NOIO).
#define ZEL_RCU_SESSIONS 8
int get_cow_sessions_rcu(struct bio *bio, struct list_head *list);

// Appends one session_node for every registered session, valid or not; returns
// the count. Caller holds session_list_lock. May sleep (GFP_NOIO).
int get_all_sessions(struct list_head *list);

// True when the request [sector, sector + sectors) on `disk` touches the
// origin of `cs`. Reads only fields fixed at creation. Never sleeps.
static inline bool session_holds_range(struct cow_session *cs, struct gendisk *disk,
                                       sector_t sector, sector_t sectors)
{
        if (disk->major != cs->major || disk->first_minor != cs->first_minor)
                return false;
        // A whole-disk request may begin before a partition and run into it:
        // its first sector alone would miss the partition's sessions.
        // Half-open ranges; written as differences so a range ending at the
        // top of sector_t cannot wrap.
        if (sector >= cs->part.start_sect)
                return sector - cs->part.start_sect < cs->part.nr_sects;
        return sectors > cs->part.start_sect - sector;
}

// Adds `cs` at the registry's end and refreshes its disk's view
// (saved_mrf.sole_session). Caller holds session_list_lock. Never sleeps.
void link_session(struct cow_session *cs);

// Takes `cs` off the registry and refreshes its disk's view, which then no
// longer names it; as for the registry, `cs` may be freed only after a grace
// period from here. Caller holds session_list_lock. Never sleeps.
void unlink_session(struct cow_session *cs);

// Logs the first missing link of bio -> bdev -> disk -> major. Returns 0 when
// the chain is complete, -EINVAL otherwise. Never sleeps.
int check_bio(struct bio *bio);

// ---- References ---------------------------------------------------------

// New node holding one user of `cs`, or NULL after two failed tries. The
// node's list link is the caller's. May sleep (GFP_NOIO, starts no I/O).
struct session_node *get_session_node(struct cow_session *cs);

// Drops the node's user and frees the node (which must be off any list or
// about to be discarded with it). NULL is ignored. Never sleeps.
void put_session_node(struct session_node *node);

// Unlinks and releases every node of `list`, leaving it empty. Never sleeps.
void put_cow_sessions(struct list_head *list);

// Raise, lower (never below 0) and read cs_users, one atomic operation each (a
// snapshot read pays two of them). Never sleep; callable from completion
// context.
void inc_users(struct cow_session *cs);
void dec_users(struct cow_session *cs);

// Raise and lower a user held by a snapshot device request (and handed on to
// its origin reads): counted per CPU in req_users, so that concurrent readers
// write no common line; in cs_users when the session has no per-CPU counts.
// Each inside an RCU read-side section of its own, for the stop's fold: once
// the fold is asked for, on the shared count (fully ordered). Every user
// raised here is lowered here. Never sleep; callable from completion context.
void inc_request_user(struct cow_session *cs);
void dec_request_user(struct cow_session *cs);

// Makes the request users exact for the stop: starts the drain of
// req_users, waits a grace period (every raise or lower that missed the mark
// has ended and the per-CPU counts hold still; every later one goes to the
// shared count), and folds the per-CPU sum in. Called by the stop, after the
// snapshot device is gone; a second call does nothing. May sleep.
void fold_request_users(struct cow_session *cs);

// cs_users plus the request users, never below 0. Exact once the request
// users are folded and nothing raises a user any more; the stop reads it
// after the snapshot device is gone (no request can begin, only completions
// lower the counts, so a sum of 0 means every user is gone, and is followed
// by a full barrier: the pair of the last completion's decrement). Before the
// fold it adds the per-CPU counts up as they are. Never sleeps.
u64 get_users(struct cow_session *cs);

// ---- State --------------------------------------------------------------

// 1 while neither stop has begun nor the session was invalidated, else 0.
static inline int is_valid_session(struct cow_session *cs)
{
        return !atomic_read(&cs->sd) && !atomic_read(&cs->error);
}

// 1 once the session was invalidated, else 0.
int is_error(struct cow_session *cs);

// Marks `cs` invalid with `reason`, unless it already is: only the first
// caller's reason is stored, zero-filled and always NUL-terminated (at most
// ZEL_ERROR_MSG_LEN - 1 characters). NULL `cs` is ignored. Never sleeps.
void invalidate_session(struct cow_session *cs, const char *reason);

// 1 when the calling task's name begins with "kor" (an agent task), else 0.
int is_kor_process(void);

// ---- In-flight chunk references -------------------------------------------

// The in-flight record of `chunk` with one more reference, or NULL. Takes and
// drops the chunk's if_lock. Never sleeps.
struct if_chunk *get_and_inc_if(struct cow_session *cs, sector_t chunk);

// Raises ic->count and inserts `ic` into if_table, under if_lock. Never sleeps.
void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic);

// Find-or-insert of the in-flight record of fresh->chunk, in one if_lock
// section, so that of two paths that make a record for one chunk exactly one
// does: the record in if_table with one more reference; else, when the chunk
// has no copy record either, `fresh` (unlinked, count 0), linked with one
// reference, and *made set; else NULL (the chunk was copied meanwhile). `fresh`
// stays the caller's unless *made. Never sleeps.
struct if_chunk *find_or_add_if(struct cow_session *cs, struct if_chunk *fresh, bool *made);

// Drops one reference of `ic`; the last one unlinks it from if_table under
// if_lock and frees it after. An anonymous one takes no lock. Never sleeps.
void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic);

// ---- Change-tracking records ----------------------------------------------

// A zero-filled record, or NULL. May sleep (GFP_KERNEL).
struct ct_session *alloc_cts_session(void);

// Frees a record that is on no list: drops its hook installation if it holds
// one, then its saved-record reference. NULL is ignored. May sleep (the last
// installation restores the queue and flushes the disk). Caller holds workLock.
void free_cts_session(struct ct_session *cts);

// Copies dev, major, first_minor and the partition range of `cs` into `cts` and
// clears missed_write, started and reset. Does nothing if either is NULL.
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);

// The record on ct_list_head with the identity of `cs` (disk and sector
// range), or NULL. Caller holds workLock. Never sleeps.
struct ct_session *get_cts_session_cs(struct cow_session *cs);

// The first record on ct_list_head whose disk and range the sectors of `bio`
// overlap, or NULL when none does or that record has missed writes. Caller
// holds session_list_lock or is inside an RCU read-side section. Never sleeps.
struct ct_session *get_cts_session_bio(struct bio *bio);

// Marks `cts` as having missed writes and logs it. NULL is ignored.
void cts_set_error(struct ct_session *cts);

// Marks `cts` intact again. NULL is ignored.
void cts_clear_error(struct ct_session *cts);

// Appends `cts` to ct_list_head the first time. Caller holds workLock and
// session_list_lock.
void start_cts(struct ct_session *cts);

// 1 when some started record has missed writes, else 0. Takes
// session_list_lock: may sleep.
int any_cts_has_error(void);

// cts_set_error() on every started record. Takes session_list_lock: may sleep.
void error_all_cts(void);

// Marks, without logging, the record of every registered session. Runs at the
// last close of the control device, when no control command can change the
// registry. Never sleeps.
void clear_all_cts(void);

// Takes every record off ct_list_head and releases it with its hook
// installation and saved-record reference. Caller holds workLock, every
// snapshot session already stopped. May sleep.
void stop_all_cts(void);
