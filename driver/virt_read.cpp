// Snapshot device reads, and the copies between a request and the pages of an
// in-flight chunk that reads and writes share.
//
// A piece is read from one of three places: the origin, for a chunk never
// copied (nothing has changed it since the snapshot); the pages of the chunk's
// copy while its I/O thread has not written them yet; the backing file once it
// has. The I/O thread holds an in-flight record's virt_lock from before it
// starts the record's units until after it has set `processed` and freed their
// pages, so a reader that sees `processed` below 1 under virt_lock finds every
// page intact.
#include "driver/virt.h"

#include "driver/chunk.h"
#include "driver/copy.h"
#include "driver/cow.h"
#include "driver/cow_write.h"
#include "driver/fc.h"
#include "driver/request.h"
#include "driver/session.h"

#include "kernel/printk.h"

// ---- Byte positions and in-memory copies -------------------------------------

sector_t calc_bio_disk_pos(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio)
{
        (void)cc;
        return bio->bi_sector << cs->sector_shift;
}

unsigned int bvec_to_if_bvec(struct bio_vec *bio_bvec, sector_t bio_bvec_disk_pos,
                             struct bio_vec *if_bvec, sector_t if_bvec_disk_pos, int rw)
{
        sector_t bio_offt, if_offt;
        unsigned int to_copy;
        char *bio_va, *if_va;

        if (bio_bvec_disk_pos < if_bvec_disk_pos) {
                bio_offt = if_bvec_disk_pos - bio_bvec_disk_pos;
                if_offt = 0;
        } else {
                bio_offt = 0;
                if_offt = bio_bvec_disk_pos - if_bvec_disk_pos;
        }
        to_copy =
            (unsigned int)min_t(sector_t, bio_bvec->bv_len - bio_offt, if_bvec->bv_len - if_offt);

        bio_va = (char *)kmap_atomic(bio_bvec->bv_page) + bio_bvec->bv_offset + bio_offt;
        if_va = (char *)kmap_atomic(if_bvec->bv_page) + if_bvec->bv_offset + if_offt;
        if (rw)
                memmove(if_va, bio_va, to_copy);
        else
                memmove(bio_va, if_va, to_copy);
        kunmap_atomic(if_va);
        kunmap_atomic(bio_va);
        return to_copy;
}

// True when [a, a + alen) and [b, b + blen) share a byte; equal starts count.
static bool ranges_meet(sector_t a, unsigned int alen, sector_t b, unsigned int blen)
{
        return a == b || (a < b + blen && b < a + alen);
}

unsigned int bvec_to_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct bio_vec *bio_bvec,
                              sector_t bio_bvec_disk_pos, int rw)
{
        struct file_copy *fc;
        unsigned int copied = 0;

        (void)cs;
        list_for_each_entry(fc, &ic->fc_list_head, fc_list)
        {
                sector_t fc_disk_pos = (sector_t)fc->disk_start;

                for (unsigned short i = 0; i < fc->bio->bi_vcnt; i++) {
                        struct bio_vec *if_bvec = &fc->bio->bi_io_vec[i];

                        if (ranges_meet(bio_bvec_disk_pos, bio_bvec->bv_len, fc_disk_pos,
                                        if_bvec->bv_len))
                                copied += bvec_to_if_bvec(bio_bvec, bio_bvec_disk_pos, if_bvec,
                                                          fc_disk_pos, rw);
                        fc_disk_pos += if_bvec->bv_len;
                }
        }
        return copied;
}

unsigned int io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *cc,
                            struct bio *bio, int rw)
{
        sector_t bio_disk_pos = calc_bio_disk_pos(cs, cc, bio);
        unsigned int copied = 0;

        // Pages shared with another session's copy are copied before a write.
        if (rw && unshare_if_chunk(cs, ic, bio))
                return 0;
        for (unsigned short i = 0; i < bio->bi_vcnt; i++) {
                struct bio_vec *bio_bvec = &bio->bi_io_vec[i];

                copied += bvec_to_if_chunk(cs, ic, bio_bvec, bio_disk_pos, rw);
                bio_disk_pos += bio_bvec->bv_len;
        }
        return copied;
}

// ---- Shared by reads and writes ------------------------------------------------

void put_read_node(struct cow_session *cs, struct rb_wl *rbwl, struct saved_info *si)
{
        struct wl_stripe *st = rbwl->st;
        unsigned long flags;

        (void)cs;
        spin_lock_irqsave(&st->write_list_lock, flags);
        atomic_dec(&st->refs);
        if (--rbwl->reads == 0) {
                rb_erase(&rbwl->node, &st->write_locks);
                // Only a write registered on the node can wait for it; one
                // that comes later finds no node.
                if (rbwl->writes > 0) {
                        finish_read(rbwl);
                        rb_instert_wl(&st->write_locked, rbwl);
                } else {
                        give_spare_node(st, rbwl);
                }
        }
        if (si)
                give_spare_si(st, si);
        spin_unlock_irqrestore(&st->write_list_lock, flags);
}

// Drops the piece's in-flight reference. Never sleeps.
static void drop_piece_ic(struct cow_session *cs, struct chunk_list *cl)
{
        put_and_dec_if(cs, cl->ic);
        cl->ic = NULL;
        cl->new_ic = 0;
}

int virt_io_in_flight(struct handle_io *hio, int rw, unsigned int *copied)
{
        struct cow_session *cs = hio->cs;
        struct chunk_list *cl = hio->cl;
        struct if_chunk *ic = cl->ic;
        unsigned long flags;

        if (!cl->cc) {
                // The copy is still running: its copier publishes the copy
                // record before it first lets virt_lock go.
                down_heartbeat(&ic->virt_lock);
                up(&ic->virt_lock);
                spin_lock_irqsave(&cs->chunk_lock, flags);
                cl->cc = get_cow_chunk(&cs->chunk_table, cl->chunk);
                spin_unlock_irqrestore(&cs->chunk_lock, flags);
                if (!cl->cc) {
                        invalidate_session(cs, "NO CHUNK");
                        drop_piece_ic(cs, cl);
                        return -1;
                }
        }

        down_heartbeat(&ic->virt_lock);
        if (atomic_read(&ic->processed) < 1) {
                *copied = io_on_if_chunk(cs, ic, cl->cc, hio->bio, rw);
                up(&ic->virt_lock);
                drop_piece_ic(cs, cl);
                // Units ended unwritten (no thread came, or a stop cleaned
                // up) leave no pages behind: a piece short of its bytes moved
                // no data and must not look served.
                bio_endio(hio->bio, *copied < hio->bio->bi_size ? -EIO : 0);
                return 1;
        }
        up(&ic->virt_lock);
        drop_piece_ic(cs, cl);
        return 0;
}

int virt_io_file(struct handle_io *hio, int rw)
{
        struct cow_session *cs = hio->cs;
        struct cow_chunk *cc = hio->cl->cc;
        struct if_chunk *aic;
        struct file_copy *fc = NULL;

        aic = alloc_anon_if_chunk(cc);
        if (aic)
                fc = alloc_file_copy(cs);
        if (!fc) {
                if (aic)
                        put_and_dec_if(cs, aic);
                invalidate_session(cs, "OUT OF MEMORY");
                return -1;
        }
        init_fc(fc, cc, hio->bio, cs->chunk_size, 0, cs->sector_shift, virt_fc_end_io,
                (unsigned long)rw);
        list_add_tail(&fc->fc_list, &aic->fc_list_head);
        submit_ic_file_io(aic, cs);
        return 0;
}

void virt_fc_end_io(struct file_copy *fc, int err)
{
        bio_endio(fc->bio, err);
}

// ---- Reads from the origin ---------------------------------------------------

void vrt_bio_endIO(struct bio *bio, int err)
{
        struct saved_info *si = (struct saved_info *)bio->bi_private;
        struct cow_session *cs = si->cs;

        restore_info(si, bio);
        // The record goes back with the read node, in one section.
        if (si->rbwl)
                put_read_node(cs, si->rbwl, si);
        else
                put_saved_info(si);
        // The origin's status goes on as it is: a failed read must not look
        // like data.
        bio_endio(bio, err);
        dec_request_user(cs);
}

// Completion of a piece read from the origin that held a read slot: gives
// the request back its own fields, the slot back to its CPU (waking the
// origin writes that wait for it) and completes the request with the read's
// status. The claimed slot is what holds the session (the stop waits until
// every slot is free): nothing of the session is touched once it is given
// back (release_read_slot() keeps its own wake-up safe). Runs in the origin's
// completion context; never sleeps.
static void vrt_slot_endIO(struct bio *bio, int err)
{
        struct read_slot *slot =
            container_of((struct saved_info *)bio->bi_private, struct read_slot, si);

        restore_info(&slot->si, bio);
        release_read_slot(slot);
        bio_endio(bio, err);
}

// The record that keeps the request's fields while the origin reads the
// piece: the one preparation took, or a new one; NULL when out of memory.
// May sleep (GFP_NOIO).
static struct saved_info *origin_read_info(struct chunk_list *cl)
{
        struct saved_info *si = cl->si;

        if (!si)
                si = alloc_saved_info();
        if (si)
                cl->si = NULL;
        return si;
}

// Borrows request `bio` for a read of the origin: its fields go to `si`,
// with session `cs` (which the read holds) and read node `rbwl`, until
// `end_io` gives them back; then sends it to `mrf` on the queue `q` of the
// origin's whole disk `bdev`. Inline: the slot read's short path ends here.
// Never sleeps itself; the replaced function may.
static inline void send_origin_read(struct cow_session *cs, struct bio *bio,
                                    struct block_device *bdev, make_request_fn *mrf,
                                    struct request_queue *q, struct saved_info *si,
                                    bio_end_io_t *end_io, struct rb_wl *rbwl)
{
        save_info(bio, si);
        si->cs = cs;
        si->rbwl = rbwl;
        bio->bi_end_io = end_io;
        bio->bi_private = si;
        bio->bi_bdev = bdev;
        bio->bi_sector += cs->part.start_sect;
        doMRF(q, mrf, bio);
}

// Sends the piece to the origin's replaced function, borrowing the request
// until vrt_bio_endIO gives it back; the piece's read registration and a user
// of the session go with it (the request's own when hio->spare_user, else a
// new one). Returns 0, or -1 (piece not completed, registration kept) when the
// origin has no queue or out of memory. Never sleeps itself; the replaced
// function may.
static int virt_read_origin(struct handle_io *hio)
{
        struct cow_session *cs = hio->cs;
        struct chunk_list *cl = hio->cl;
        struct request_queue *q = NULL;
        struct saved_info *si;
        struct rb_wl *rbwl;

        if (hio->bdev && hio->bdev->bd_disk)
                q = hio->bdev->bd_disk->queue;
        if (!q) {
                printk(KERN_ERR "%s: ERROR: could not get target queue for read.\n",
                       ZEL_LOG_PREFIX);
                invalidate_session(cs, "GET QUEUE ERROR");
                return -1;
        }
        si = origin_read_info(cl);
        if (!si) {
                invalidate_session(cs, "OUT OF MEMORY");
                return -1;
        }

        if (hio->spare_user)
                hio->spare_user = 0;
        else
                inc_request_user(cs);
        rbwl = cl->rbwl;
        cl->rbwl = NULL;
        send_origin_read(cs, hio->bio, hio->bdev, hio->mrf, q, si, vrt_bio_endIO, rbwl);
        return 0;
}

void virt_read_slot_origin(struct cow_session *cs, struct bio *bio, struct read_slot *slot,
                           struct block_device *bdev, make_request_fn *mrf)
{
        send_origin_read(cs, bio, bdev, mrf, bdev->bd_disk->queue, &slot->si, vrt_slot_endIO, NULL);
}

int handle_virt_read(struct handle_io *hio)
{
        struct chunk_list *cl = hio->cl;
        unsigned int copied = 0;
        int ret;

        if (cl->rbwl || !is_valid_session(hio->cs) || (!cl->cc && !cl->ic)) {
                if (cl->ic)
                        drop_piece_ic(hio->cs, cl);
                return virt_read_origin(hio);
        }
        if (cl->ic) {
                ret = virt_io_in_flight(hio, 0, &copied);
                if (ret < 0)
                        return -1;
                if (ret > 0)
                        return (int)copied;
        }
        return virt_io_file(hio, 0);
}
