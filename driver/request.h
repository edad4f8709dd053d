// Request entries: the make-request functions the driver puts on queues.
//
// cow_request sits on the queue of every hooked origin disk, virt_request on the
// queue of every snapshot device. Both run their handler with the calling task's
// deferred-bio list set aside, so that bios the handler sends to a stacked
// origin are dispatched at once and the handler may wait for them.
#pragma once

#include "kernel/block.h"
#include "kernel/sched.h"

// A handler of the make-request form; its result is ignored.
typedef int(request_handler)(struct request_queue *q, struct bio *bio);

// The make-request function of hooked origin queues. May sleep.
void cow_request(struct request_queue *q, struct bio *bio);
// The make-request function of snapshot device queues. May sleep.
void virt_request(struct request_queue *q, struct bio *bio);

// One handler call: fn(q, bio).
static inline int do_request(request_handler *fn, struct request_queue *q, struct bio *bio)
{
        return fn(q, bio);
}

// Sends `bio` straight to a replaced make-request function, past the hook and
// past the submission loop.
static inline void doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio)
{
        savedMRF(q, bio);
}

// generic_request() when the task's deferred list `deferred` is missing or
// holds bios: `bio` and then the bios of `q` taken from the list, with the
// list detached from the task meanwhile. Returns 0.
int generic_request_chain(request_handler *handler, struct request_queue *q, struct bio *bio,
                          struct bio_list *deferred);

// Runs `handler` for `bio` and then for the bios waiting on the task's deferred
// list that belong to `q`, with the list detached from the task meanwhile.
// Bios of other queues stay on the list for the submission loop. Returns 0.
// Inline for the common case, nothing deferred: the request is the whole
// chain and the handler is called directly.
static inline int generic_request(request_handler *handler, struct request_queue *q,
                                  struct bio *bio)
{
        struct task_struct *tsk = current;
        struct bio_list *deferred = tsk->bio_list;

        if (unlikely(!deferred || !bio_list_empty(deferred)))
                return generic_request_chain(handler, q, bio, deferred);
        bio->bi_next = NULL;
        tsk->bio_list = NULL;
        do_request(handler, q, bio);
        tsk->bio_list = deferred;
        return 0;
}

// The handlers behind the two entries.
int __cow_request(struct request_queue *q, struct bio *bio);
int __virt_request(struct request_queue *q, struct bio *bio);
