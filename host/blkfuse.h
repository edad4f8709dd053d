// The FUSE export: the machine's block devices as files for the host kernel.
//
// A FUSE filesystem mounted at a host directory shows one regular file per
// block device of the running machine ("sda", "sda1", ..., "zel1", ...), as
// devices come and go; a file's size is its device's. Files are opened with
// direct I/O, so the host keeps no cache of them: every read and write
// becomes bios within the device's queue limits, sent through
// generic_make_request in the task of the FUSE worker that serves it, and
// the worker waits for their completion. A failed bio makes the call fail
// with EIO. flush and fsync become sync_blockdev, which sends a flush bio to
// a device with a write cache. Such a file can back a host loop device, so
// the host kernel mounts the machine's devices with its own filesystems.
//
// The export lives in this process: worker threads, each a task of the
// process "blkfuse" of the machine, serve the FUSE session, so the machine
// is shared with the rest of the program. Its FUSE filesystem name is
// ZEL_HOST_FSNAME_PREFIX followed by this process's pid (host/hostmount.h),
// so that a later run can find an export whose process crashed.
//
// Workers hold no layer lock while they wait for the host, and the host's
// writeback to a loop device on an exported file is served by the workers:
// a thread that holds a layer lock must not wait for host I/O of an export
// whose service could need that lock.
#pragma once

#include "kernel/types.h"

struct blkfuse;

struct blkfuse_config {
        const char *mountpoint; // existing empty host directory
        int nr_threads;         // FUSE workers; 0 means 4
};

// Mounts the export at cfg->mountpoint and starts its workers; *out gets the
// handle. Call with a machine running and no layer lock held. 0, -EINVAL for
// a bad configuration, -ENOMEM, or the host's error mounting FUSE (-ENODEV
// without /dev/fuse, -EPERM without the right to mount). May sleep.
int blkfuse_start(const struct blkfuse_config *cfg, struct blkfuse **out);
// Stops the workers (each ends after the request it serves), unmounts the
// export (lazily if the host still uses it; I/O still pending on it then
// fails) and frees the handle. Call before machine_shutdown. NULL is ignored.
// May sleep.
void blkfuse_stop(struct blkfuse *bf);
// The host directory of the export; valid while the handle lives.
const char *blkfuse_mountpoint(const struct blkfuse *bf);

// Called by a worker once a read's bios of device `dev` completed, before
// the data goes to the host: a negative errno fails the read with it. Runs
// in the worker's task with no layer lock held; it may sleep, but must not
// wait for host I/O of this export.
typedef int (*blkfuse_read_check)(void *ctx, dev_t dev);
// Installs `fn` (NULL removes it) for the reads that complete from now on;
// `ctx` must stay valid until blkfuse_stop. Never sleeps.
void blkfuse_set_read_check(struct blkfuse *bf, blkfuse_read_check fn, void *ctx);

// Counters of an export, for tests and status reports.
struct blkfuse_stats {
        long reads, writes, flushes; // requests served
        long errors;                 // requests answered with an error
        long write_errors;           // writes and flushes among them
        long bios;                   // bios submitted
};
void blkfuse_get_stats(struct blkfuse *bf, struct blkfuse_stats *st);
