// File-copy descriptors: units of backing-file I/O, and the placement of
// chunks in the backing files.
//
// A descriptor names one request whose pages carry the data, the chunk the data
// belongs to, the direction, and the routine called once the transfer is over.
// The chunk copier and the snapshot read and write paths make them; the I/O
// thread that owns the chunk carries them out.
//
// Backing-file layout, shared with the agent that creates the files: one file
// per registered I/O thread, no header, index or trailer, an array of slots of
// the session's chunk_size bytes (slot j at j * chunk_size). A thread hands its
// slots out from 0 upward in the order chunks are first queued to it, without
// gaps and never reused during the session. Which chunk sits in which slot is
// kept only in memory (the chunk's cow_chunk: thread and new_chunk).
#pragma once

#include "kernel/types.h"
#include "kernel/block.h"
#include "kernel/list.h"
#include "kernel/mm.h"
#include "kernel/sync.h"

struct cow_chunk;
struct cow_session;
struct file_copy;
struct if_chunk;
struct io_thread;
struct io_thread_info;

// Directions of a descriptor.
#define FC_READ  0UL // read the backing file into the bio's pages
#define FC_WRITE 1UL // write the bio's data into the backing file

// Called exactly once per descriptor when its transfer is over, with 0 or -EIO.
// Never sleeps.
typedef void(file_copy_end_io)(struct file_copy *fc, int result);

// One unit of backing-file I/O; owned by its producer until queued, then by the
// owning I/O thread until end_io runs and put_file_copy() frees it. Fields are
// written by the owner of the moment only.
struct file_copy {
        unsigned long rw;        // FC_WRITE or FC_READ
        struct bio *bio;         // the request whose segments carry the data
        struct cow_chunk *cc;    // origin chunk, owning thread and slot
        struct completion event; // the chunk copier's origin read is over
        u32 saved_size;          // bio bytes, kept by the copier across the origin read
        loff_t file_start;       // byte offset in the owning thread's backing file
        loff_t disk_start;       // byte offset on the origin partition
        sector_t size;           // bytes held by the bio
        file_copy_end_io *end_io;
        struct list_head fc_list; // in the in-flight chunk's fc_list_head
};

// x modulo y; 0 when y is 0 (y is a thread count, at most 64). Pure.
u64 mod(u64 x, u64 y);

// Fills a new descriptor: bio, cc, end_io and rw as given, `event` not yet
// completed, disk_start = (bio->bi_sector - sector_offset) << sector_shift,
// file_start and size 0, fc_list unlinked. `chunk_size` is not used. The
// copier passes the origin partition's first sector as `sector_offset`, the
// snapshot paths 0. Never sleeps.
void init_fc(struct file_copy *fc, struct cow_chunk *cc, struct bio *bio, sector_t chunk_size,
             sector_t sector_offset, sector_t sector_shift, file_copy_end_io *end_io,
             unsigned long rw);

// Adds one whole page (PAGE_SIZE bytes at offset 0) to fc->bio and sets
// fc->size to the bio's byte count. Returns the bytes added: PAGE_SIZE, or 0
// when the bio takes no more (vector full or the queue's limits reached).
// fc->bio->bi_bdev must be set. Never sleeps.
unsigned int fc_add_page(struct file_copy *fc, struct page *page);

// file_start = slot start + the data's offset in its chunk:
// new_chunk * chunk_size + disk_start - old_chunk * chunk_size. The chunk must
// be placed. Never sleeps.
void calc_fc_file_start(struct file_copy *fc, sector_t chunk_size);

// Calls fc->end_io(fc, err) when one is set. Never sleeps.
void fc_endio(struct file_copy *fc, int err);

// Places an unplaced chunk (cc->thread < 0): thread = old_chunk modulo the
// threads registered (0 when none), slot = that thread's next thread_pos,
// which advances. A placed chunk keeps thread and slot. Caller holds
// ti->io_threads_lock. Never sleeps.
void assign_thread_chunk(struct io_thread_info *ti, struct cow_chunk *cc);

// Appends `ic` to the end of the slot's queue and counts it (pending_anon_io
// for a carrier of snapshot-device I/O, else pending_io). Caller holds the
// session's io_threads_lock. Never sleeps.
void add_fc_io(struct io_thread *iot, struct if_chunk *ic);

// Places ic->cc if needed and queues `ic`, with every descriptor on its
// fc_list_head, on the owning thread, waking one waiter of its io_wait. The
// caller hands one reference of `ic` to the queue; the I/O thread drops it
// after the transfer. When that thread has left the service, every unit
// completes with -EIO at once and the reference is dropped here; the caller
// owns the units meanwhile (it holds ic->virt_lock, or `ic` is anonymous).
// Takes io_threads_lock (irqsave); never sleeps, so it may be called from any
// context.
void submit_ic_file_io(struct if_chunk *ic, struct cow_session *cs);
