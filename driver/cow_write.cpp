// Origin request handling behind the hook of a snapshotted disk.
#include "driver/cow.h"
#include "driver/mrf.h"
#include "driver/request.h"

#include "kernel/printk.h"

// The function an origin request goes on to: the one the hook replaced, or, for
// a request that entered through a stale function pointer after the hook was
// taken off, the queue's own function again. NULL only when neither is known.
// Never sleeps.
static make_request_fn *origin_mrf(struct request_queue *q, struct bio *bio)
{
        make_request_fn *mrf = get_mrf_fn(bio->bi_bdev);

        if (mrf)
                return mrf;
        mrf = q->make_request_fn;
        return mrf != cow_request ? mrf : NULL;
}

// Handles one request of a hooked origin: passes it on, unchanged, to the
// replaced function; the request stays counted inside the hook meanwhile, so
// the saved function cannot leave the table under it. May sleep.
int __cow_request(struct request_queue *q, struct bio *bio)
{
        struct saved_mrf *smrf = enter_mrf_hook(bio->bi_bdev);
        make_request_fn *mrf = origin_mrf(q, bio);

        if (!mrf) {
                printk(KERN_ERR "%s: ERROR: could not find MRF.\n", ZEL_LOG_PREFIX);
                bio_endio(bio, -EIO);
        } else {
                doMRF(q, mrf, bio);
        }
        exit_mrf_hook(smrf);
        return 0;
}
