// Request entries of hooked origin queues and snapshot device queues.
#include "driver/request.h"

void cow_request(struct request_queue *q, struct bio *bio)
{
        generic_request(__cow_request, q, bio);
}

void virt_request(struct request_queue *q, struct bio *bio)
{
        generic_request(__virt_request, q, bio);
}

// Moves the bios of `q` from the deferred list `bl` to the end of `chain`, in
// list order; bios of other queues (a stacking driver may have split one request
// over several disks) keep their order on `bl`. Touches only the task's own
// list, so it takes no lock.
static void take_deferred(struct bio_list *bl, struct request_queue *q, struct bio_list *chain)
{
        struct bio_list others;
        struct bio *bio;

        bio_list_init(&others);
        while ((bio = bio_list_pop(bl))) {
                if (bio->bi_bdev && bdev_get_queue(bio->bi_bdev) == q)
                        bio_list_add(chain, bio);
                else
                        bio_list_add(&others, bio);
        }
        bio_list_merge(bl, &others);
}

int generic_request_chain(request_handler *handler, struct request_queue *q, struct bio *bio,
                          struct bio_list *deferred)
{
        struct task_struct *tsk = current;
        struct bio_list chain;

        bio->bi_next = NULL;
        bio_list_init(&chain);
        bio_list_add(&chain, bio);

        if (deferred) {
                take_deferred(deferred, q, &chain);
                tsk->bio_list = NULL;
        }

        while ((bio = bio_list_pop(&chain)))
                do_request(handler, q, bio);

        if (deferred)
                tsk->bio_list = deferred;
        return 0;
}
