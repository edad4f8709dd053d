// Private interfaces between the block layer's own units (genhd, bdev,
// partitions, blk_core, super). Nothing outside kernel/ includes this.
#pragma once

#include "kernel/block.h"

// Device nodes of block devices (/dev/NAME). Create fails quietly with a log
// line: a disk without a node still works by number. May sleep.
void blk_node_add(const char *name, dev_t dev);
void blk_node_del(const char *name);

// Scans the partition table of a disk just added and declares what it finds.
// Runs in add_disk's task. May sleep.
void blk_scan_partitions(struct gendisk *disk);
// Removes every partition of the disk (nodes, numbers, table slots).
void blk_drop_partitions(struct gendisk *disk);

// Writes back what the filesystems mounted on `disk` (the whole disk or its
// partitions) hold dirty, as del_gendisk does before the disk goes. Takes each
// one's s_umount for reading and no bd_mutex: drivers call del_gendisk under
// their open locks, which an open takes inside bd_mutex. May sleep.
void blk_sync_disk_supers(struct gendisk *disk);

// Synchronous kernel I/O on an open device: `len` bytes at `sector`, through
// bios within the queue's limits, submitted with generic_make_request in the
// caller's task. Returns 0 or a negative errno. May sleep.
int blk_rw_kernel(struct block_device *bdev, int rw, sector_t sector, void *buf, size_t len);

// Waits until no make_request_fn call of the queue runs. After
// blk_cleanup_queue no new call starts, so a driver may then free what its
// make_request_fn uses. May sleep.
void blk_queue_wait_idle(struct request_queue *q);

// Live-object counts for the shutdown report.
extern long blk_live_bios(void);
