// File-copy descriptors: units of backing-file I/O.
//
// A descriptor names one request whose pages carry the data, the chunk the data
// belongs to, the direction, and the routine called once the transfer is over.
// The chunk copier and the snapshot read and write paths make them; the I/O
// thread that owns the chunk carries them out.
#pragma once

#include "kernel/types.h"
#include "kernel/block.h"
#include "kernel/list.h"
#include "kernel/sync.h"

struct cow_chunk;
struct file_copy;

// Called exactly once per descriptor when its transfer is over, with 0 or -EIO.
typedef void(file_copy_end_io)(struct file_copy *fc, int result);

// One unit of backing-file I/O; owned by its producer until queued, then by the
// owning I/O thread until end_io runs.
struct file_copy {
        unsigned long rw;        // 1: write the bio's data to the file, 0: read into it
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
