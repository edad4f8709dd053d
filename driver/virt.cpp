// Snapshot device request dispatch.
#include "driver/cow.h"
#include "driver/request.h"

// Handles one request of a snapshot device. Chunk reads and writes of the
// snapshot are not served by this build: every request ends with an I/O error,
// so no caller takes unfilled buffers for data. Never sleeps.
int __virt_request(struct request_queue *q, struct bio *bio)
{
        (void)q;
        bio_endio(bio, -EIO);
        return 0;
}
