// Saved make-request functions of hooked disks.
//
// A session (or a change-tracking record) sees the requests of its origin by
// replacing the make_request_fn of the origin disk's queue with the driver's
// hook and passing every request on to the function it replaced. One
// `saved_mrf` per hooked disk keeps that function; every partition of a disk
// shares its whole disk's record and hook. Records live in `mrf_hash`, keyed
// by the whole disk's (major << 20) | first_minor.
//
// Lock order: workLock -> session_list_lock -> mrf_mapping_lock. A queue's
// queue_lock and mrf_mapping_lock are never held together. Installation,
// restore and release run on the control path with workLock held.
#pragma once

#include "driver/drain_count.h"
#include "kernel/types.h"
#include "kernel/atomic.h"
#include "kernel/block.h"
#include "kernel/list.h"
#include "kernel/percpu.h"
#include "kernel/rcu.h"
#include "kernel/sync.h"

struct cow_session;

// Buckets of the table (a 12-bit hash).
#define MRF_HASH_BITS 12
#define MRF_HASH_SIZE (1U << MRF_HASH_BITS)

// The saved make-request function of one hooked disk. Allocated zero-filled by
// get_smrf(), freed by the put_smrf() that drops the last reference once the
// record is neither mapped nor in the table.
struct saved_mrf {
        atomic_t users;        // 0; never changed
        atomic_t mapped;       // holders that need the hook on the queue
        atomic_t count;        // references (sessions and change-tracking records)
        int major;             // the whole disk's major
        int minor;             // the whole disk's first minor
        make_request_fn *mrf;  // the replaced function; guarded by the queue's queue_lock
        make_request_fn *omrf; // the hook this record installed; guarded by queue_lock
        struct list_head list; // bucket link; guarded by mrf_mapping_lock
        // Requests inside the hook that were counted by enter_mrf_hook(); the
        // record does not leave the table while any remains. Drained by
        // unset_mrf(): from then on enter_mrf_hook() counts no new request.
        // Its draining state is changed under mrf_mapping_lock.
        struct drain_count in_hook;
        wait_queue_head_t drain_wait; // woken when the drained in_hook drops to 0
        // The disk's view for its requests: the one registered session on the
        // disk, or NULL when it has none or several (the request then walks
        // the registry). Changed only by refresh_disk_views(), in the same
        // session_list_lock section as the registry change it follows; read
        // under RCU. Never points at a session off the registry for longer
        // than that section, so the grace period before a session's free
        // covers the view's readers too.
        struct cow_session *sole_session;
};

// The buckets; NULL before init_mrf_hash() and after free_mrf_hash().
extern struct list_head *mrf_hash;
// Guards changes of the buckets and the records' `list` links (which the
// lookups walk without it, under RCU) and of the records' drain state.
extern spinlock_t mrf_mapping_lock;

// Allocates the table with every bucket empty. 1 on success, 0 when out of
// memory. Called once at module load. May sleep (GFP_KERNEL).
int init_mrf_hash(void);

// Frees the table (not the records) and leaves mrf_hash NULL; a second call
// does nothing. Called last at unload, after every hook is off.
void free_mrf_hash(void);

// The record of the disk that `bdev` belongs to (a partition's whole disk), or
// NULL (logged when the device or its disk is missing). Takes no reference.
// Never sleeps.
struct saved_mrf *find_smrf(struct block_device *bdev);

// As find_smrf(), but makes a new record (not yet in the table) when none
// exists; either way takes one reference. NULL when the device or disk is
// missing or out of memory. May sleep (GFP_KERNEL). Caller holds workLock.
struct saved_mrf *get_smrf(struct block_device *bdev);

// Takes one more reference on a record in hand. Never sleeps.
void grab_smrf(struct saved_mrf *smrf);

// Drops a reference; the last one frees the record unless it is still mapped
// or in the table (then it is kept and found again by get_smrf()). NULL is
// ignored. Never sleeps.
void put_smrf(struct saved_mrf *smrf);

// Counts one more holder that needs the hook. NULL is ignored. Never sleeps.
void inc_mapped(struct saved_mrf *smrf);

// Installs `newMRF` on the queue of bdev's whole disk and counts the
// installation; the record enters the table. 0 on success, 1 (logged, nothing
// changed) on failure. Never sleeps. Caller holds workLock.
int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF);

// Drops one installation. The last one puts the replaced function back (unless
// another driver's function now sits on the queue), flushes every minor of the
// disk, waits for the requests counted inside the hook to leave, and takes the
// record out of the table. 0, or 1 when the disk is offline or has no queue
// (the hook and the record then stay). May sleep. Caller holds workLock and no
// lock the request paths take.
int unset_mrf(struct saved_mrf *smrf);

// The replaced function saved for bdev's disk, or NULL (logged). Called for
// every intercepted request. Never sleeps.
make_request_fn *get_mrf_fn(struct block_device *bdev);

// The record installed last, or NULL: looked at before the table, as nearly
// every host hooks one disk at a time. Always a record linked in its bucket:
// set after the link and cleared before the unlink's grace period, both under
// mrf_mapping_lock; read under RCU. On a line of its own: requests only read
// it.
extern struct saved_mrf *mrf_last;

// The whole disk of `bdev`: a partition's bd_contains, else the device itself.
// Never sleeps.
static inline struct block_device *whole_bdev(struct block_device *bdev)
{
        if (bdev->bd_contains && bdev->bd_contains != bdev)
                return bdev->bd_contains;
        return bdev;
}

// The record of the disk (major, minor) in the table's buckets, or NULL.
// Caller is inside an RCU read-side section (or holds mrf_mapping_lock).
// Never sleeps.
struct saved_mrf *lookup_smrf_table_rcu(int major, int minor);

// The record of the disk (major, minor), or NULL: mrf_last when it is that
// disk's, else the table's. Caller is inside an RCU read-side section (or
// holds mrf_mapping_lock). Never sleeps.
static inline struct saved_mrf *lookup_smrf_rcu(int major, int minor)
{
        struct saved_mrf *smrf = rcu_dereference(mrf_last);

        if (likely(smrf && smrf->major == major && smrf->minor == minor))
                return smrf;
        return lookup_smrf_table_rcu(major, minor);
}

// Called by the hook on entry, before anything that may sleep: counts the
// request as inside the hook of bdev's disk, so that the record stays in the
// table (and get_mrf_fn() keeps finding it) until exit_mrf_hook(). Returns the
// record to pass to exit_mrf_hook(), or NULL when the disk has no record or it
// is being drained (nothing counted). Never sleeps.
struct saved_mrf *enter_mrf_hook(struct block_device *bdev);

// As enter_mrf_hook(), for a caller already inside an RCU read-side section
// (which it may leave before exit_mrf_hook()). Inline: every request of a
// hooked disk runs it. Never sleeps.
static inline struct saved_mrf *enter_mrf_hook_rcu(struct block_device *bdev)
{
        struct saved_mrf *smrf;
        struct gendisk *disk;

        if (unlikely(!bdev))
                return NULL;
        disk = whole_bdev(bdev)->bd_disk;
        if (unlikely(!disk))
                return NULL;
        smrf = lookup_smrf_rcu(disk->major, disk->first_minor);
        if (unlikely(!smrf) || !drain_count_tryget_rcu(&smrf->in_hook))
                return NULL;
        return smrf;
}

// Ends what enter_mrf_hook() counted; NULL is ignored. Inside one RCU
// read-side section (drain_count_put()): the exit that ends the last counted
// request of a drained record wakes the drainer, and the drainer waits a
// grace period after the count reaches 0 before it lets the record go, so
// the section also keeps the record alive for the wake-up. The record is not
// touched after the section. Never sleeps.
static inline void exit_mrf_hook(struct saved_mrf *smrf)
{
        if (smrf)
                drain_count_put(&smrf->in_hook);
}

// The replaced function of a record that enter_mrf_hook() returned, for the
// request it counted: the record is in the table until exit_mrf_hook(), so
// this is what get_mrf_fn() would find, without the lookup. Never sleeps.
static inline make_request_fn *entered_mrf_fn(struct saved_mrf *smrf)
{
        return ACCESS_ONCE(smrf->mrf);
}
