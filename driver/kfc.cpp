// Buffered file I/O through an I/O thread's staging buffer.
//
// The window moves along the file as the thread's transfers require: a write
// outside it or a read it cannot serve gives it up (writing it out first when
// dirty), and a window that fills the buffer is written out and kept clean.
// Nothing writes the window out at the end of a transfer, a batch or the
// thread: the file is only read back through the same thread, which finds the
// newer bytes in the window.
#include "driver/kfc.h"

#include "driver/cow.h"
#include "driver/fc.h"
#include "driver/session.h"

#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/uaccess.h"

#include <cstring>

// ---------------------------------------------------------------------------
// The window.

// File offset of the window's first byte. Never sleeps.
static loff_t ub_start(const struct user_buffer *ub)
{
        return ub->file_pos - ub->pos;
}

// Empties the window without writing anything. Never sleeps.
static void ub_reset(struct user_buffer *ub)
{
        ub->pos = 0;
        ub->file_pos = 0;
}

// User address of buffer offset `off`. Never sleeps.
static char __user *ub_addr(const struct user_buffer *ub, loff_t off)
{
        return (char __user *)(ub->addr + (unsigned long)off);
}

long flush_ub(struct file *file, struct user_buffer *ub, int reset)
{
        long want = ub->pos;
        long ret;

        if (!want)
                return 0;
        ret = buf_to_file_f_op(1, file, ub_addr(ub, 0), ub_start(ub), want, want);
        // The staged bytes are not retried: a failure fails the session.
        ub->dirty = 0;
        if (reset)
                ub_reset(ub);
        return ret == want ? ret : -1;
}

long populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, long need)
{
        long got;

        if (ub->dirty && flush_ub(file, ub, 1) < 0)
                return -1;
        // The window's old bytes are overwritten by the read: it is empty
        // until the read succeeds.
        ub_reset(ub);
        got = buf_to_file_f_op(0, file, ub_addr(ub, 0), pos, ub->size, need);
        if (got < need || got <= 0)
                return -1;
        ub->pos = (int)got;
        ub->file_pos = pos + got;
        ub->dirty = 0;
        return got;
}

// Kernel address of segment `bv`'s bytes. Never sleeps.
static char *bvec_mem(const struct bio_vec *bv)
{
        return (char *)page_address(bv->bv_page) + bv->bv_offset;
}

// The run of bv[0 .. n) that one copy moves: bv[0], and with a bounce buffer
// the non-empty segments after it while the run fits the bounce buffer and
// `room` bytes. Returns its segments; *bytes is set to its length. Never
// sleeps.
static int ub_run(const struct user_buffer *ub, const struct bio_vec *bv, int n, long room,
                  long *bytes)
{
        long run = bv[0].bv_len;
        int k = 1;

        while (ub->bounce && k < n && bv[k].bv_len && run + bv[k].bv_len <= (long)ZEL_UB_BOUNCE &&
               run + bv[k].bv_len <= room)
                run += bv[k++].bv_len;
        *bytes = run;
        return k;
}

// Copies the k segments of bv, `bytes` in all, to user `to`: one copy through
// the bounce buffer for several, else (and to find the one that fails) one
// each. Returns the segments copied: k, or fewer with the failure logged.
// Never sleeps.
static int ub_copy_out(struct user_buffer *ub, char __user *to, const struct bio_vec *bv, int k,
                       long bytes)
{
        long off = 0;
        int i;

        if (k > 1) {
                for (i = 0; i < k; off += bv[i].bv_len, i++)
                        memcpy(ub->bounce + off, bvec_mem(&bv[i]), bv[i].bv_len);
                if (!copy_to_user(to, ub->bounce, (unsigned long)bytes))
                        return k;
        }
        for (i = 0; i < k; to += bv[i].bv_len, i++) {
                if (copy_to_user(to, bvec_mem(&bv[i]), bv[i].bv_len)) {
                        printk(KERN_ERR "%s: ERROR: Error copying %ld bytes to user space at "
                                        "address %p!\n",
                               ZEL_LOG_PREFIX, (long)bv[i].bv_len, (void *)to);
                        return i;
                }
        }
        return k;
}

// Copies `bytes` of user `from` into the k segments of bv: one copy through
// the bounce buffer for several, else (and to find the one that fails) one
// each. Returns the segments filled: k, or fewer with the failure logged.
// Never sleeps.
static int ub_copy_in(struct user_buffer *ub, const char __user *from, const struct bio_vec *bv,
                      int k, long bytes)
{
        long off = 0;
        int i;

        if (k > 1 && !copy_from_user(ub->bounce, from, (unsigned long)bytes)) {
                for (i = 0; i < k; off += bv[i].bv_len, i++)
                        memcpy(bvec_mem(&bv[i]), ub->bounce + off, bv[i].bv_len);
                return k;
        }
        for (i = 0; i < k; from += bv[i].bv_len, i++) {
                if (copy_from_user(bvec_mem(&bv[i]), from, bv[i].bv_len)) {
                        printk(KERN_ERR "%s: ERROR: Error copying %ld bytes from user space at "
                                        "address %p!\n",
                               ZEL_LOG_PREFIX, (long)bv[i].bv_len, (void *)from);
                        return i;
                }
        }
        return k;
}

// Counts `len` bytes staged at file byte `pos` into the window. Never sleeps.
static void ub_staged(struct user_buffer *ub, loff_t pos, long len)
{
        ub->dirty = 1;
        if (!ub->pos) {
                ub->file_pos = pos + len;
                ub->pos = (int)len;
        } else if (pos + len > ub->file_pos) {
                ub->pos += (int)(pos + len - ub->file_pos);
                ub->file_pos = pos + len;
        }
}

long bvecs_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bv, int n,
                          loff_t pos, int *segs)
{
        long len = bv[0].bv_len;
        loff_t start = ub_start(ub);
        loff_t off;
        long run, done;
        int k, moved;

        *segs = 0;
        // A segment longer than the whole buffer would run past the agent's
        // buffer: refused as a failed copy.
        if (len > ub->size)
                return 0;
        if (ub->pos && start <= pos && pos <= ub->file_pos && pos + len <= start + ub->size) {
                off = pos - start;
        } else {
                if (!ub->dirty)
                        ub_reset(ub);
                else if (flush_ub(file, ub, 1) < 0)
                        return -1;
                off = 0;
        }
        if (!len)
                return 0;

        cond_resched();
        // Segments after the first go in the same copy while the window takes
        // them without filling up before the last: the file sees the same
        // writes as with one copy each.
        k = ub_run(ub, bv, n, ub->size - off, &run);
        moved = ub_copy_out(ub, ub_addr(ub, off), bv, k, run);
        for (done = 0, *segs = 0; *segs < moved; (*segs)++)
                done += bv[*segs].bv_len;
        if (done)
                ub_staged(ub, pos, done);
        if (moved < k)
                return 0;

        if (ub->pos == ub->size && flush_ub(file, ub, 0) < 0)
                return -1;
        return done;
}

long bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                         loff_t pos)
{
        int segs;

        return bvecs_buffered_write(file, ub, bvec, 1, pos, &segs);
}

// True when the window holds file bytes [pos, pos + len). Never sleeps.
static bool ub_holds(const struct user_buffer *ub, loff_t pos, long len)
{
        return ub->pos && ub_start(ub) <= pos && pos < ub->file_pos && pos + len <= ub->file_pos;
}

long bvecs_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bv, int n,
                         loff_t pos, int *segs)
{
        long len = bv[0].bv_len;
        long run, done;
        int tries, k, moved;

        *segs = 0;
        for (tries = 0; !ub_holds(ub, pos, len); tries++) {
                if (tries == 2)
                        return 0;
                if (populate_ub(file, ub, pos, len) < 0)
                        return -1;
        }

        cond_resched();
        k = ub_run(ub, bv, n, (long)(ub->file_pos - pos), &run);
        moved = ub_copy_in(ub, ub_addr(ub, pos - ub_start(ub)), bv, k, run);
        for (done = 0; *segs < moved; (*segs)++)
                done += bv[*segs].bv_len;
        return moved < k ? 0 : done;
}

long bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
        int segs;

        return bvecs_buffered_read(file, ub, bvec, 1, pos, &segs);
}

long bvecs_to_file_f_op(int rw, struct file *file, struct user_buffer *ub, struct bio_vec *bv,
                        int n, loff_t pos, int *segs)
{
        long ret;

        *segs = 0;
        if (rw == 1) {
                ret = bvecs_buffered_write(file, ub, bv, n, pos, segs);
                if (ret <= 0) {
                        printk(KERN_ERR
                               "%s: ERROR: An error occurred while writing to backing buffer!\n",
                               ZEL_LOG_PREFIX);
                        return 0;
                }
        } else if (rw == 0) {
                ret = bvecs_buffered_read(file, ub, bv, n, pos, segs);
                if (ret <= 0) {
                        printk(KERN_ERR
                               "%s: ERROR: An error occurred while reading from backing buffer!\n",
                               ZEL_LOG_PREFIX);
                        return 0;
                }
        } else {
                printk(KERN_ERR "%s: ERROR: I/O on file was not a READ or a WRITE!\n",
                       ZEL_LOG_PREFIX);
                return 0;
        }
        return ret;
}

unsigned int bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub,
                               struct bio_vec *bvec, loff_t pos)
{
        int segs;

        return (unsigned int)bvecs_to_file_f_op(rw, file, ub, bvec, 1, pos, &segs);
}

// ---------------------------------------------------------------------------
// One transfer of the file's own operation.

// Logs why a file transfer of `s` bytes at `pos` that returned `ret` (needing
// `need`) is refused. Never sleeps.
static void log_file_op_error(int rw, loff_t pos, long s, long need, long ret)
{
        unsigned long long off = (unsigned long long)pos;

        if (!rw && ret > s)
                printk(KERN_ERR "%s: ERROR: An IO error occurred while reading from file: offset "
                                "%llu, length %ld\n, needed %ld, got %ld\n",
                       ZEL_LOG_PREFIX, off, s, need, ret);
        else if (!rw)
                printk(KERN_ERR "%s: ERROR: An error occurred while reading from file: offset "
                                "%llu, length %ld, got %ld, needed %ld\n",
                       ZEL_LOG_PREFIX, off, s, ret, need);
        else if (ret > s)
                printk(KERN_ERR "%s: ERROR: An IO error occurred while writing to file: offset "
                                "%llu, length %ld\n",
                       ZEL_LOG_PREFIX, off, s);
        else if (ret == -ENOSPC)
                printk(KERN_ERR "%s: ERROR: Out of space on file: offset %llu, length %ld\n",
                       ZEL_LOG_PREFIX, off, s);
        else
                printk(KERN_ERR "%s: ERROR: An error occurred while writing to file: offset "
                                "%llu, length %ld, got %ld\n",
                       ZEL_LOG_PREFIX, off, s, ret);
}

// Writes `s` bytes of user memory `m_buf` at *p through the file's own write.
// A regular file writes fewer bytes only where it can take no more: the rest
// is written again, so that a failure comes back as the file's own error (no
// space, an I/O error) rather than as a count. Returns `s`, the file's error,
// or the short count of a call that wrote nothing more. May sleep.
static long file_write_all(struct file *file, const char __user *m_buf, long s, loff_t *p)
{
        long done = 0;
        long ret;

        do {
                ret = file->f_op->write(file, m_buf + done, (size_t)(s - done), p);
                if (ret <= 0)
                        return done && ret == 0 ? done : ret;
                done += ret;
        } while (done < s);
        return done;
}

long buf_to_file_f_op(int rw, struct file *file, char __user *m_buf, loff_t pos, long s, long need)
{
        loff_t p = pos;
        long ret = 0;

        if (!file) {
                printk(KERN_ERR "%s: ERROR: An IO error occurred: file no longer exisist.",
                       ZEL_LOG_PREFIX);
                return 0;
        }
        // The user address goes to the file as it is, under the normal checks
        // of user addresses: a bad buffer fails the call, it cannot crash.
        if (rw) {
                if (file->f_op && file->f_op->write)
                        ret = file_write_all(file, m_buf, s, &p);
        } else {
                if (file->f_op && file->f_op->read)
                        ret = file->f_op->read(file, m_buf, (size_t)s, &p);
        }

        // More than asked for would overrun the buffer: never accepted.
        if (ret <= s && (ret == s || ret >= need))
                return ret;
        log_file_op_error(rw, pos, s, need, ret);
        return 0;
}

void kernel_close_file(struct file *file)
{
        if (!file)
                return;
        if (!file->f_path.dentry) {
                printk(KERN_ERR "%s: ERROR: File had no dentry!\n", ZEL_LOG_PREFIX);
                return;
        }
        fput(file);
}

// ---------------------------------------------------------------------------
// One descriptor.

int io_on_chunk(struct cow_session *cs, struct user_buffer *ub, struct file_copy *fc,
                struct file *file)
{
        struct bio *bio = fc->bio;
        loff_t pos = fc->file_start;
        struct bio_vec *bvec;
        long moved;
        int i, segs;

        for (i = 0; bio && i < bio->bi_vcnt; i += segs) {
                bvec = &bio->bi_io_vec[i];
                if (is_error(cs))
                        goto out_fail;
                moved =
                    bvecs_to_file_f_op((int)fc->rw, file, ub, bvec, bio->bi_vcnt - i, pos, &segs);
                if (moved < bvec->bv_len) {
                        printk(KERN_ERR "%s: ERROR: Error while doing IO on file!\n",
                               ZEL_LOG_PREFIX);
                        invalidate_session(cs, "FILE IO ERROR");
                        goto out_fail;
                }
                // An empty segment moves nothing and counts as one.
                if (!segs)
                        segs = 1;
                pos += moved;
        }
        fc_endio(fc, 0);
        return 0;

out_fail:
        fc_endio(fc, -EIO);
        return -EIO;
}
