// Replica block devices: the snapshot devices "zel1" ... "zel254".
//
// Every started session is shown as one disk on block major 121 with a single
// minor equal to its replica id. The table `replicas` is indexed by that id;
// slot 0 is never used. The major is registered by the creation that finds no
// replica and released by the destruction of the last one.
//
// Locks: rw_mutex (read-write semaphore) guards the table and clone_count for
// every change; a replica's open_mutex serialises the counting of an open
// against a shutdown; device_users_lock (interrupt-saving spinlock) guards the
// opener list. device_users_lock nests inside open_mutex, never the other way
// round. replica_requests_lock (interrupt-saving spinlock, a leaf) serialises
// a slot's publication and clearing; the request path reads the slot under RCU
// and the record is freed only after a grace period.
//
// A request of a replica's queue counts itself on the replica
// (get_replica_request) and takes no sleeping lock of this file, so the disk's
// removal, which writes dirty pages back through that queue, never waits on
// it; the record is freed only when the count is back to zero, after the slot
// was cleared. No replica lock is held across del_gendisk.
#pragma once

#include "driver/drain_count.h"
#include "kernel/atomic.h"
#include "kernel/block.h"
#include "kernel/percpu.h"
#include "kernel/sync.h"
#include "kernel/types.h"

struct cow_session;

#define ZEL_CLONE_MAJOR    121
#define ZEL_CLONE_NAME     "clone"
#define ZEL_CLONE_DISKNAME "zel"
// Table slots; ids run from 1 to ZEL_MAX_REPLICAS - 1.
#define ZEL_MAX_REPLICAS 255
// Limits of a replica queue: every request lies within one page.
#define ZEL_CLONE_MAX_SECTORS  8
#define ZEL_CLONE_MAX_SEGMENTS 1
#define ZEL_CLONE_MAX_SEG_SIZE 4096
// Room for an opener's name in its record.
#define ZEL_DEVICE_USER_COMM 256

// One replica. Allocated zero-filled by new_replica(), owned by `replicas`,
// freed by blkdev_unclone() once no request counts itself on it.
struct blkdev_replica {
        // The registered disk; NULL once blkdev_shutdown() or blkdev_unclone()
        // took it off for removal. Changed under open_mutex.
        struct gendisk *disk;
        struct request_queue *q;   // own queue; lives until destruction
        struct cow_session *cs;    // session shown (not a counted reference)
        dev_t dev;                 // device number of the session's ORIGIN
        struct mutex open_mutex;   // open accounting against shutdown
        atomic_t sd;               // shutdown requests received
        atomic_t users;            // outstanding opens by non-agent tasks
        atomic_t users_kor;        // outstanding opens by agent tasks
        struct block_device *bdev; // counted reference to the origin
        sector_t nr_sects;         // capacity, copied from cs->part.nr_sects
        // Requests inside the driver. Raised only inside an RCU read-side
        // section by a lookup that found the replica in its slot; drained by
        // the destruction, which marks it before it clears the slot and folds
        // it a grace period later.
        struct drain_count requests;
};

// One (device, opening thread) pair with its outstanding opens. Kept on
// device_users_head, newest first; the list and `count` are guarded by
// device_users_lock.
struct device_users {
        dev_t dev;                       // the replica's dev (its origin's number)
        pid_t pid;                       // opener's current->pid
        char comm[ZEL_DEVICE_USER_COMM]; // opener's name, zero-filled
        u64 count;                       // opens not yet closed
        struct device_users *next;       // next older record or NULL
};

// Guarded by rw_mutex for changes; read without it by get_blkdev_replica().
extern struct blkdev_replica *replicas[ZEL_MAX_REPLICAS];
extern atomic_t clone_count; // live replicas; changed under rw_mutex
extern struct rw_semaphore rw_mutex;
extern spinlock_t replica_requests_lock;
extern wait_queue_head_t replica_requests_wait; // the last request left a draining replica

extern struct device_users *device_users_head; // guarded by device_users_lock
extern spinlock_t device_users_lock;
extern atomic_t device_users_count; // recorded opens minus closes

extern const struct block_device_operations clone_bd_op;

// Lowest id from 1 upward whose slot is empty, or -ENOSPC when all 254 are
// taken. Reserves nothing. Takes rw_mutex for reading: may sleep.
int next_replica(void);

// Creates, registers and publishes the replica of origin `dev` for `cs`, with
// `mrf` as its queue's make-request function. Returns the id (1..254); -1 when
// the major cannot be registered or the origin has no block device, disk or
// queue; -12 when the replica cannot be built; -ENOSPC when every id is taken.
// Holds rw_mutex for writing throughout: may sleep.
int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf);

// Destroys replica `id`: its disk, if still present (writing back its dirty
// pages through the replica's queue), then, under rw_mutex, its slot and queue,
// and once no request counts itself on it, its origin reference and record;
// the last one releases the major. An id out of range or an empty slot is
// ignored. Returns 0. Caller holds workLock and no replica lock. May sleep.
int blkdev_unclone(int id);

// Removes the disk of replica `id` unless a non-agent task has it open,
// writing back its dirty pages through the replica's queue first.
// Returns 0 when removed now or before, or when there is no such replica;
// -16 while non-agent openers remain (and prints the opener list). Caller
// holds workLock and no replica lock. May sleep.
int blkdev_shutdown(int id);

// Waits up to `timeout` jiffies for the last ordinary opener of replica `id`
// to close it and removes its disk then, as blkdev_shutdown() does but
// without counting or reporting a refused request. Returns 0 when removed
// (or when there is no such replica), -16 when openers remain. Caller holds
// workLock, so the replica stays. May sleep.
int blkdev_shutdown_when_closed(int id, long timeout);

// replicas[id] without locking, or NULL for an id outside the table. Never
// sleeps; the caller keeps the replica alive (workLock against its destruction).
struct blkdev_replica *get_blkdev_replica(int id);

// replicas[id] with one request counted on it, or NULL for an empty slot or an
// id outside the table. The replica is not freed before the matching
// put_replica_request(). Never sleeps; any context.
struct blkdev_replica *get_replica_request(int id);
// Drops a request counted by get_replica_request(), inside an RCU read-side
// section of its own; once the replica is being destroyed, the last one wakes
// the destruction. Nothing of the replica is touched after that. Never sleeps.
void put_replica_request(struct blkdev_replica *clone);
// replicas[id] without counting, or NULL for an empty slot or an id outside
// the table: the replica is not freed before the caller's RCU read-side
// section ends (a destruction clears the slot, then waits for a grace
// period). Caller is inside that section; never sleeps.
struct blkdev_replica *get_replica_rcu(int id);
// Counts a request on `clone`, found by get_replica_rcu() in the caller's
// RCU read-side section, as get_replica_request() does. Never sleeps.
void count_replica_request_rcu(struct blkdev_replica *clone);

// Block layer's open of a replica disk: 0, -19 (no such replica), -1 (disk and
// table disagree) or -EINTR (interrupted wait for open_mutex). May sleep.
int clone_open_blkdev(struct block_device *bdev, fmode_t mode);

// Block layer's release of a replica disk; only logs for an unknown disk. The
// last ordinary opener's close wakes a stop waiting to remove the disk.
// Takes rw_mutex for reading (so the replica is not freed under it), then
// device_users_lock. May sleep.
void clone_close_blkdev_void(struct gendisk *disk, fmode_t mode);

// Block layer's ioctl of a replica disk: accepts every command, does nothing.
int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);

// Record an open or a close of replica origin `dev` by the calling thread.
// May sleep (record allocation, GFP_KERNEL). Caller holds no spinlock.
void inc_device_users(dev_t dev);
void dec_device_users(dev_t dev);

// Logs every opener record (of all devices; `dev` does not filter), oldest
// first. May sleep. Caller holds no replica's open_mutex.
void kprint_device_users(dev_t dev);

// Frees every opener record still listed: at module exit, the opens of
// replicas destroyed while open, whose close found no replica to count
// against. Caller is module exit. Never sleeps.
void free_device_users(void);

// Puts the table, its locks and the opener list back to their image values,
// so that a module loaded again starts as the first load did. Runs before
// load, with nothing of the module reachable. Never sleeps.
void clone_reset_image(void);
