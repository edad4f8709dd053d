// File-copy descriptors and the placement of chunks in the I/O threads'
// backing files.
//
// Placement is fixed the first time a chunk is queued: its thread is the
// origin chunk number modulo the threads registered at that moment, its slot
// the next free slot of that thread's file. Every later transfer of the chunk
// goes to the same thread and slot, so all file I/O on one chunk passes
// through one thread and its staging buffer. Slots are never freed during a
// session, so placement needs no map of free space: one division and one
// increment under io_threads_lock.
#include "driver/fc.h"

#include "driver/chunk.h"
#include "driver/io_thread.h"
#include "driver/session.h"

u64 mod(u64 x, u64 y)
{
        if (!y)
                return 0;
        return x % y;
}

void init_fc(struct file_copy *fc, struct cow_chunk *cc, struct bio *bio, sector_t chunk_size,
             sector_t sector_offset, sector_t sector_shift, file_copy_end_io *end_io,
             unsigned long rw)
{
        (void)chunk_size;
        fc->rw = rw;
        fc->bio = bio;
        fc->cc = cc;
        init_completion(&fc->event);
        fc->saved_size = 0;
        fc->file_start = 0;
        fc->disk_start = (loff_t)((bio->bi_sector - sector_offset) << sector_shift);
        fc->size = 0;
        fc->end_io = end_io;
        INIT_LIST_HEAD(&fc->fc_list);
}

unsigned int fc_add_page(struct file_copy *fc, struct page *page)
{
        unsigned int added = (unsigned int)bio_add_page(fc->bio, page, PAGE_SIZE, 0);

        fc->size = fc->bio->bi_size;
        return added;
}

void calc_fc_file_start(struct file_copy *fc, sector_t chunk_size)
{
        struct cow_chunk *cc = fc->cc;

        fc->file_start =
            (loff_t)(cc->new_chunk * chunk_size + fc->disk_start - cc->old_chunk * chunk_size);
}

void fc_endio(struct file_copy *fc, int err)
{
        if (fc->end_io)
                fc->end_io(fc, err);
}

void assign_thread_chunk(struct io_thread_info *ti, struct cow_chunk *cc)
{
        struct io_thread *iot;

        if (cc->thread >= 0)
                return;
        cc->thread = (int)mod(cc->old_chunk, (u64)atomic_read(&ti->io_threads_started));
        iot = ti->io_threads[cc->thread];
        cc->new_chunk = iot->thread_pos++;
}

void add_fc_io(struct io_thread *iot, struct if_chunk *ic)
{
        list_add_tail(&ic->submit_list, &iot->io_list);
        if (ic->anon)
                atomic_inc(&iot->pending_anon_io);
        else
                atomic_inc(&iot->pending_io);
}

void submit_ic_file_io(struct if_chunk *ic, struct cow_session *cs)
{
        struct io_thread_info *ti = cs->thread_info;
        struct io_thread *iot;
        unsigned long flags;
        bool served, wake = false;

        spin_lock_irqsave(&ti->io_threads_lock, flags);
        assign_thread_chunk(ti, ic->cc);
        iot = ti->io_threads[ic->cc->thread];
        served = !iot->left;
        if (served) {
                add_fc_io(iot, ic);
                // A thread woken for less than its wait asks for would only
                // go back to sleep: every such wake-up costs the producer a
                // cross-CPU call.
                wake = io_queue_ready(ti, iot);
        }
        spin_unlock_irqrestore(&ti->io_threads_lock, flags);
        // The wake-up needs no lock of ours: the slot lives as long as the
        // session the caller holds, and the thread tests its counters after
        // it is on the wait queue. Outside the lock it no longer holds the
        // other producers while it reaches into the scheduler.
        if (wake)
                wake_up(&iot->io_wait);
        if (served)
                return;
        // The chunk's thread has left its failed or stopping session and no
        // other may serve the chunk: end the work now rather than leave its
        // submitter waiting for the stop.
        cleanup_ic(ic, cs);
        put_and_dec_if(cs, ic);
}
