// Snapshot devices: request dispatch, reads, writes and the small per-session
// page cache.
//
// Every request of a snapshot device ("zelN") reaches __virt_request() through
// virt_request(). It finds the replica and its session, cuts a request that
// crosses a chunk boundary into two pieces, prepares each piece against the
// session's tables (prep_chunk_list; a write under session_work_lock) and
// hands it to handle_virt_read() or handle_virt_write(). A piece is read from the origin
// (registered on a read node, so origin writes of the chunk wait for it), from
// the pages of the chunk's copy while the I/O thread has not written them yet,
// or from the backing file through the chunk's I/O thread. A piece written goes
// to the same three places, with the origin replaced by a fresh copy of the
// chunk that the written bytes are laid over.
//
// Requests that cannot be served complete with -EIO, whoever sent them.
//
// Once a session has become invalid, the requests of ordinary processes on its
// snapshot device are served from a small cache of pages keyed by the starting
// sector: a write stores its page, a read of exactly that sector gets it back,
// other reads go to the origin. The cache is made empty at session creation and
// its entries are freed at teardown (clean_spc()).
//
// Lock order: session_work_lock -> (chunk_lock | if_lock | write_list_lock),
// one leaf at a time; an in-flight record's virt_lock only after
// session_work_lock was released. The cache's lock is a leaf, never held while
// data is copied.
#pragma once

#include "kernel/block.h"
#include "kernel/list.h"
#include "kernel/mm.h"
#include "kernel/sync.h"
#include "kernel/types.h"

struct blkdev_replica;
struct chunk_list;
struct cow_chunk;
struct cow_session;
struct file_copy;
struct if_chunk;
struct rb_wl;
struct read_slot;
struct saved_info;

// Most entries of one cache (10 MiB of pages).
#define ZEL_SPC_MAX_PAGES 2560

// One session's cache (cs->spc), owned by the session.
struct simple_page_cache {
        int size;              // entries made so far; reused, never removed before teardown
        struct list_head list; // the entries, most recently used first
        spinlock_t lock;       // guards size and list (irqsave); never held while copying
};

// One cached page. Allocated with GFP_NOIO; while a request uses it, it is off
// the list.
struct simple_cached_page {
        sector_t sector;       // snapshot-device sector at which the data starts: the key
        struct page *page;     // the data, from offset 0; owned
        struct list_head list; // in simple_page_cache.list
};

// What the read and write paths get for one piece; lives on the stack of
// __virt_request().
struct handle_io {
        int submitted;                // 0; not used further
        struct cow_session *cs;       // the replica's session (not counted here)
        struct chunk_list *cl;        // the piece being handled
        struct block_device *bdev;    // whole disk of the origin: where origin I/O goes
        make_request_fn *mrf;         // the function the hook replaced on bdev's queue
        struct bio *bio;              // the piece's request
        struct blkdev_replica *clone; // the replica
        struct list_head *lf;         // an empty local list; not used further
        // 1 while the request's own user of `cs` may go with the piece's
        // origin read instead of a user of its own (last piece only)
        int spare_user;
};

// ---- Dispatch ----------------------------------------------------------------

// Handles one request of a snapshot device: passes each piece to the read or
// write path, or ends the request with -EIO. Returns 0. Runs in the
// submitter's task with its deferred list set aside; may sleep.
int __virt_request(struct request_queue *q, struct bio *bio);

// Looks the piece's chunk up in the in-flight table, then in the chunk table
// (a copy ending meanwhile is seen by one or the other) and, for a read
// (`rw` 0) of a chunk with neither, registers the piece on the chunk's read
// node; for a write (`rw` 1) of such a chunk makes its in-flight record (both
// semaphores held, one reference, `new_ic` 1). A read that registered looks
// the chunk up again and gives the registration back when a record appeared
// meanwhile. A failed allocation is only logged. Returns 0. For a write the
// caller holds session_work_lock; may sleep (GFP_NOIO).
int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw);

// Serves a single-page request of an ordinary process on an invalid session
// from the session's cache (read of a cached sector) or stores it there
// (write). 1 when it did, and the caller completes the request; 0 when not.
// May sleep (GFP_NOIO entry and page allocation); takes only the cache's lock.
int cached_io(struct cow_session *cs, struct bio *bio, int rw);

// ---- Reads -----------------------------------------------------------------

// Reads piece hio->cl: from the origin (completed later by vrt_bio_endIO), from
// the pages of an in-flight copy (completed here) or from the backing file
// (completed later by the chunk's I/O thread). Returns 0, or the bytes copied
// from memory; -1 when it failed and the piece was not completed (the caller
// ends it). Releases the piece's in-flight reference. Caller holds no lock;
// may sleep (virt_lock, GFP_NOIO).
int handle_virt_read(struct handle_io *hio);
// Reads `bio`, one piece of an untouched chunk of valid session `cs`
// registered on read slot `slot` (which holds the session in place of a
// user), from the origin's whole disk `bdev` (which has a queue) through
// `mrf`, the function its hook replaced; vrt_slot_endIO completes it and
// gives the slot back. Caller holds no lock; never sleeps itself, the
// replaced function may.
void virt_read_slot_origin(struct cow_session *cs, struct bio *bio, struct read_slot *slot,
                           struct block_device *bdev, make_request_fn *mrf);

// Drops one snapshot read of the read node `rbwl`; the last one marks the node
// done, wakes the origin writers waiting for it and takes it out of
// write_locks, into write_locked while writers still hold it, else keeps it
// as its stripe's spare (or frees it). `si`, the read's unused or finished
// saved-info record, goes back in the same section; NULL when none. Takes the
// write_list_lock of the node's stripe; never sleeps (completion context too).
void put_read_node(struct cow_session *cs, struct rb_wl *rbwl, struct saved_info *si);

// Serves piece hio->cl from the pages of its in-flight record hio->cl->ic once
// that record's copy is published: `rw` 1 lays the request over the pages, 0
// copies from them. Returns 1 when it did, with the request completed (with
// -EIO when the pages held fewer bytes than it needs) and the bytes copied in
// *copied; 0 when the I/O thread has already written the
// chunk (the backing file must serve the piece); -1 when the copy failed
// ("NO CHUNK"). Drops the piece's in-flight reference in every case. Caller
// holds no lock; may sleep (virt_lock).
int virt_io_in_flight(struct handle_io *hio, int rw, unsigned int *copied);

// Queues piece hio->cl, whose chunk is written to the backing file, on the
// chunk's I/O thread through an anonymous in-flight record: `rw` 1 writes the
// request into the file, 0 reads it from there; the I/O thread completes it.
// Returns 0, or -1 (piece not completed) when out of memory ("OUT OF MEMORY").
// May sleep (GFP_NOIO).
int virt_io_file(struct handle_io *hio, int rw);

// Completion of a piece read from the origin: leaves its read node (waking the
// origin writers of the chunk with the last read), gives the request back its
// own fields and completes it with the read's status. Runs in the origin's
// completion context; never sleeps.
void vrt_bio_endIO(struct bio *bio, int err);

// End of a unit that carried a piece to or from the backing file: completes
// the piece (fc->bio) with `err`. Called once by the I/O thread; never sleeps.
void virt_fc_end_io(struct file_copy *fc, int err);

// Byte position of a snapshot request on the origin partition:
// bi_sector << cs->sector_shift. `cc` is not used. Pure.
sector_t calc_bio_disk_pos(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio);

// Copies between request `bio` and the pages of the units of `ic` wherever
// their byte positions meet: `rw` 1 from the request into the pages, 0 the
// other way; a write first gives the unit its own copy of every page it
// meets that another session's copy shares (none written when that fails).
// Returns the bytes copied. Caller holds ic->virt_lock (or both semaphores of
// a record it is copying) and no spinlock. Never sleeps, except for the
// allocation of such a copy (GFP_NOFS).
unsigned int io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *cc,
                            struct bio *bio, int rw);

// io_on_if_chunk() for one segment of the request that starts at byte
// position `bio_bvec_disk_pos`. Never sleeps.
unsigned int bvec_to_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct bio_vec *bio_bvec,
                              sector_t bio_bvec_disk_pos, int rw);

// Copies the overlap of one request segment and one unit segment (each with
// its byte position); the ranges must overlap. Returns the bytes copied. Never
// sleeps.
unsigned int bvec_to_if_bvec(struct bio_vec *bio_bvec, sector_t bio_bvec_disk_pos,
                             struct bio_vec *if_bvec, sector_t if_bvec_disk_pos, int rw);

// ---- Writes ----------------------------------------------------------------

// Writes piece hio->cl: copies a new chunk with the written bytes laid over it,
// lays them over the pages of an in-flight copy, or has the chunk's I/O thread
// write them into the backing file. Returns the bytes laid over pages (0 when
// none) once the piece is completed or queued; -1 when it failed and the piece
// was not completed (the caller ends it). Releases the piece's in-flight
// reference. Caller holds no lock; may sleep.
int handle_virt_write(struct handle_io *hio);
