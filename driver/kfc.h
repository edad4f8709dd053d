// Buffered file I/O through an I/O thread's staging buffer.
//
// Every byte that moves between request pages and a backing file passes through
// the staging buffer of the I/O thread that owns the chunk: memory of the
// agent's own address space, reached with copy_to_user/copy_from_user, and
// handed as a user address to the file's own read and write operations. The
// buffer is a write-back window over one contiguous stretch of the file: writes
// are gathered in it and written out in large pieces, and reads inside it are
// answered from it.
//
// All of it runs in the I/O thread's own context inside its control call. One
// thread owns each user_buffer and each backing file, so nothing here takes a
// lock. The copies and the file operations may sleep.
#pragma once

#include "kernel/types.h"
#include "kernel/block.h"

struct cow_session;
struct file;
struct file_copy;

// Bytes of the bounce buffer: one chunk copy's request.
#define ZEL_UB_BOUNCE (16 * PAGE_SIZE)

// The staging window of one I/O thread. Buffer bytes 0 .. pos - 1 stand for
// file bytes file_pos - pos .. file_pos - 1; with dirty 0 they equal the file,
// with dirty 1 they are newer. An empty window has pos 0 (and file_pos 0 after
// a reset). Owned by its thread; no lock.
//
// With a bounce buffer, consecutive segments of one request that land next to
// each other in the window move with one user copy instead of one each: their
// pages are gathered in (or scattered from) the bounce buffer. Without one,
// every segment is its own copy.
struct user_buffer {
        unsigned long addr; // start of the buffer in the thread's user address space
        int size;           // capacity in bytes
        int pos;            // valid bytes at the start of the buffer
        int dirty;          // 1 while the window holds bytes not yet in the file
        loff_t file_pos;    // file offset just past the window
        char *bounce;       // ZEL_UB_BOUNCE kernel bytes owned by the thread, or NULL
};

// Carries out descriptor `fc` (its file_start set by the caller): moves the
// segments of fc->bio in order through `ub` to or from `file`, then completes
// it through its end_io with 0, or with -EIO when the session is in error or a
// segment did not move in full (the latter also fails the session with "FILE
// IO ERROR"). Returns the result given to end_io. May sleep.
int io_on_chunk(struct cow_session *cs, struct user_buffer *ub, struct file_copy *fc,
                struct file *file);

// Moves one request segment to (rw 1) or from (rw 0) the file at byte `pos`
// through the window. Returns the bytes moved, 0 on any failure (logged).
// May sleep.
unsigned int bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub,
                               struct bio_vec *bvec, loff_t pos);

// Moves the leading segments of bv[0 .. n) that the window takes in one copy
// (at least bv[0]) to or from the file at byte `pos`; *segs is set to their
// number. Returns their bytes, 0 on any failure (logged; *segs then counts
// the segments that moved before the one that failed). May sleep.
long bvecs_to_file_f_op(int rw, struct file *file, struct user_buffer *ub, struct bio_vec *bv,
                        int n, loff_t pos, int *segs);

// The two directions of bvec_to_file_f_op: the segment length, 0 when the copy
// between page and user buffer failed (logged), -1 when a file transfer failed.
// May sleep.
long bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                         loff_t pos);
long bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                        loff_t pos);
// The same for the run of bv[0 .. n) that one copy moves (see
// bvecs_to_file_f_op): its bytes, with *segs its segments.
long bvecs_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bv, int n,
                          loff_t pos, int *segs);
long bvecs_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bv, int n,
                         loff_t pos, int *segs);

// Refills the window from the file at `pos` with up to ub->size bytes, needing
// at least `need`; a dirty window is written out (with reset) first. Returns
// the bytes read, or -1 (the window is then empty). May sleep.
long populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, long need);

// Writes the window out: all pos bytes at file_pos - pos. dirty is cleared
// whatever the outcome, and with `reset` the window is emptied. Returns the
// bytes written, 0 for an empty window (nothing changes), -1 on failure. May
// sleep.
long flush_ub(struct file *file, struct user_buffer *ub, int reset);

// The file's own write (rw non-zero; a short write is continued until the
// file writes all or fails) or one call of its read operation for `s` bytes
// of user memory `m_buf` at `pos` (the file's own position is neither used nor
// moved). Returns the result when it is `s`, or at least `need` without
// exceeding `s`; else 0 with the failure logged (the file's own error when a
// continued write fails). No file, or a file without that operation, fails.
// May sleep.
long buf_to_file_f_op(int rw, struct file *file, char __user *m_buf, loff_t pos, long s, long need);

// Drops the reference to a backing file. NULL is ignored; a file without a
// directory entry is logged and left alone. May sleep (the last reference
// releases the file).
void kernel_close_file(struct file *file);
