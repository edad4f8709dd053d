// Chunk copy: the old contents of one chunk of the origin are read into fresh
// pages and handed, as file-copy units, to the I/O thread that owns the chunk.
//
// The caller has just created the chunk's in-flight record and holds both of
// its semaphores, so nobody else touches the record's units until the caller
// releases them. Every page held for a copy is counted in total_cow_pages and
// three times in its zone's NR_FILE_DIRTY until its last holder lets it go.
//
// A page tree (rb_cache nodes keyed by absolute origin sector) lives for one
// origin request: when several sessions cover one origin, the first copy of a
// chunk leaves its pages there (one page reference each) and the other
// sessions' copies of the same chunk take the same pages by reference instead
// of reading the origin again. A page so shared is counted once, until its
// last holder (unit or tree) lets it go; a write into a shared page copies it
// first (unshare_if_chunk). The tree belongs to one request and takes no lock.
#pragma once

#include "kernel/types.h"
#include "kernel/block.h"
#include "kernel/mm.h"
#include "kernel/rbtree.h"

struct cow_session;
struct cow_chunk;
struct if_chunk;
struct file_copy;

// Pages of one copy unit: a whole chunk in one request.
#define COPY_BIO_PAGES 16
// Sectors per page.
#define COPY_PAGE_SECTORS (PAGE_SIZE >> 9)
// Tries alloc_one_page() makes for one page (reported when both fail).
#define COPY_PAGE_TRIES 2

// Copies chunk ic->chunk of the origin of `cs`: reads it through `savedMRF`
// (the replaced function of bdev's queue, past the hook) into units of up to
// 16 pages, or gives the units the pages of the page tree `rb` (NULL: none;
// never given with a merge request), lays the
// bytes of `merge_bio` that fall inside the chunk over the data whenever it is
// given (io_on_if_chunk) and adds their number to *copied when that is given
// too (both NULL unless a snapshot write asks), and queues the
// units on the chunk's I/O thread with one more reference of `ic` for it.
// Returns the new copy record, not yet in any table: the caller publishes it.
// On failure logs, invalidates the session ("COPY CHUNK ERROR" for a missing
// device, queue or a failed origin read, "OUT OF MEMORY" otherwise), releases
// every unit, page and the record it built, and returns NULL. Caller holds
// both semaphores of `ic` and no spinlock. May sleep (GFP_NOIO/GFP_NOFS
// allocations, waits for its reads).
struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                             make_request_fn *savedMRF, struct rb_root *rb, struct bio *merge_bio,
                             unsigned int *copied);

// Sets up `bio` as the origin read of unit `fc`: device `bdev`, read, ends in
// cow_bio_endIO, first sector ((chunk_offset + chunk * chunk_size) >>
// sector_shift) + sector_offset. Never sleeps.
void init_copy_bio(struct bio *bio, struct block_device *bdev, struct file_copy *fc, sector_t chunk,
                   sector_t chunk_size, sector_t chunk_offset, sector_t sector_offset,
                   sector_t sector_shift);

// Completion of a unit's origin read: signals the unit (bi_private). A failed
// read leaves BIO_UPTODATE clear, which the copier checks. Never sleeps; runs
// in the completing driver's context.
void cow_bio_endIO(struct bio *bio, int err);

// End of a copy unit, called once by the I/O thread after the unit was written
// or abandoned: lets the unit's reference of every page of its request go (the
// last holder of a page takes its three NR_FILE_DIRTY counts and its
// total_cow_pages count off and frees it) and frees the request. `err` is not
// looked at. Never sleeps.
void fc_copy_end_io(struct file_copy *fc, int err);

// Before `bio` (a snapshot write) is copied into the pages of ic's units:
// every page it meets that another holder shares is replaced in its unit by a
// fresh copy page with the same bytes (counted without waiting for the bound:
// the caller holds what the I/O threads need to drain). 0, or -ENOMEM (logged)
// when a copy could not be had; pages replaced so far stay replaced. Caller
// holds ic->virt_lock (or both semaphores). May sleep (GFP_NOFS).
int unshare_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct bio *bio);

// Fills every page of `bio` from the page tree (a page that is the tree's
// own is left as it is) and completes it with 0: 1. 0 when `rb` is NULL or a
// page is missing (pages already filled stay; the caller then reads the unit
// from the origin). A bio without pages is just completed (1). Never sleeps.
int read_from_page_cache(struct rb_root *rb, struct bio *bio);

// Puts the pages of the completed unit `bio` (whose bi_sector is its first
// sector as submitted) into the page tree with one more reference each,
// skipping sectors already there, their nodes allocated as one block; an
// allocation failure is logged and leaves the unit's pages out of the tree.
// NULL `rb` does nothing. Never sleeps.
void cache_pages(struct rb_root *rb, struct bio *bio);

// The page of the node keyed `value`, or NULL. Never sleeps.
struct page *rb_search(struct rb_root *root, sector_t value);
// Links `node` into the tree by its key (an equal key goes right). Never sleeps.
void rb_insert(struct rb_root *root, struct rb_cache *node);
// Empties the tree, freeing every node (a block of them with its last) and
// dropping its page (a copy page's last holder takes its counts off). Never
// sleeps.
void rb_free_node_and_page(struct rb_root *root);
// Empties the tree, freeing every node (a block of them with its last) but
// not its page. Never sleeps.
void rb_free_node(struct rb_root *root);

// A bio for `max_pages` pages from fs_bio_set with GFP_NOIO, one immediate
// retry; NULL when both fail. May sleep; starts no I/O. Caller owns it.
struct bio *alloc_bio(int max_pages);
