// RAM disk: a disk whose sectors live in memory, like Linux's brd. Bios are
// served and completed in the submitter's context, inside its make_request_fn.
// Sectors never written read as zeros. Disks are named and numbered like sd
// disks (sda, sdb, ... on major 8, partitions sda1 ...).
#pragma once

#include "kernel/drivers/sd.h"

struct ramdisk;

// Creates and adds a RAM disk of cfg->nr_sectors sectors (or the size of
// cfg->image, whose contents it loads), with the declared partitions or those
// of its partition table. Returns the disk or ERR_PTR(-EINVAL, -ENOMEM,
// -ENOSPC, the host's error reading the image). May sleep.
struct ramdisk *ramdisk_create(const struct disk_config *cfg);
// Removes the disk from view, waits for make_request_fn calls in progress and
// frees it; devices still open fail their I/O with -EIO. NULL is ignored. May
// sleep. Disks left at machine shutdown are destroyed then.
void ramdisk_destroy(struct ramdisk *rd);
struct gendisk *ramdisk_disk(struct ramdisk *rd);
struct sd_disk *ramdisk_sd(struct ramdisk *rd);
