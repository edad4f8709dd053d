// Snapshot device writes. They never reach the origin: they change the
// snapshot's own copy of the chunk, made now if the chunk was never copied.
#include "driver/virt.h"

#include "driver/chunk.h"
#include "driver/copy.h"
#include "driver/cow.h"
#include "driver/session.h"

// Copies the piece's new chunk from the origin with the written bytes laid
// over it, publishes the copy and lets the chunk's record go. Completes the
// piece (-EIO when the copy failed) and returns the bytes laid over. The piece
// made the record (both semaphores held, one reference). May sleep.
static int virt_write_new_chunk(struct handle_io *hio)
{
        struct cow_session *cs = hio->cs;
        struct chunk_list *cl = hio->cl;
        struct if_chunk *ic = cl->ic;
        unsigned int copied = 0;
        unsigned long flags;
        int status = 0;

        cl->cc = copy_chunk(cs, ic, hio->bdev, hio->mrf, NULL, hio->bio, &copied);
        if (cl->cc) {
                spin_lock_irqsave(&cs->chunk_lock, flags);
                add_cow_chunk(&cs->chunk_table, cl->cc);
                spin_unlock_irqrestore(&cs->chunk_lock, flags);
        } else {
                invalidate_session(cs, "NO COPY");
                status = -EIO;
        }
        // Published before the semaphores go, so every waiter finds the copy.
        up(&ic->real_lock);
        up(&ic->virt_lock);
        put_and_dec_if(cs, ic);
        cl->ic = NULL;
        cl->new_ic = 0;
        bio_endio(hio->bio, status);
        return (int)copied;
}

int handle_virt_write(struct handle_io *hio)
{
        struct chunk_list *cl = hio->cl;
        unsigned int copied = 0;
        int ret;

        if (cl->ic && cl->new_ic)
                return virt_write_new_chunk(hio);
        if (cl->ic) {
                ret = virt_io_in_flight(hio, 1, &copied);
                if (ret < 0)
                        return -1;
                if (ret > 0)
                        return (int)copied;
        }
        // No record could be made for a chunk that has no copy.
        if (!cl->cc)
                return -1;
        if (virt_io_file(hio, 1) < 0)
                return -1;
        return (int)copied;
}
