// Request entries: the make-request functions the driver puts on queues.
//
// cow_request sits on the queue of every hooked origin disk, virt_request on the
// queue of every snapshot device. Both run their handler with the calling task's
// deferred-bio list set aside, so that bios the handler sends to a stacked
// origin are dispatched at once and the handler may wait for them.
#pragma once

#include "kernel/block.h"

// A handler of the make-request form; its result is ignored.
typedef int(request_handler)(struct request_queue *q, struct bio *bio);

// The make-request function of hooked origin queues. May sleep.
void cow_request(struct request_queue *q, struct bio *bio);
// The make-request function of snapshot device queues. May sleep.
void virt_request(struct request_queue *q, struct bio *bio);

// Runs `handler` for `bio` and then for the bios waiting on the task's deferred
// list that belong to `q`, with the list detached from the task meanwhile.
// Bios of other queues stay on the list for the submission loop. Returns 0.
int generic_request(request_handler *handler, struct request_queue *q, struct bio *bio);
// One handler call: fn(q, bio).
int do_request(request_handler *fn, struct request_queue *q, struct bio *bio);
// Sends `bio` straight to a replaced make-request function, past the hook and
// past the submission loop.
void doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio);

// The handlers behind the two entries.
int __cow_request(struct request_queue *q, struct bio *bio);
int __virt_request(struct request_queue *q, struct bio *bio);
