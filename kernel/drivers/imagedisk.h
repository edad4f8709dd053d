// Image disk: a disk backed by a host file or host block device, opened by
// path. Bios are queued to the completion context (kernel/irq.h), which does
// the host I/O and completes them, as a disk interrupt would. With a write
// cache configured, REQ_FLUSH bios reach the disk and run fdatasync. Named and
// numbered like sd disks; partitions declared or read from the image's table.
#pragma once

#include "kernel/drivers/sd.h"

struct imagedisk;

// Opens cfg->image and adds the disk: cfg->nr_sectors sectors, or the image's
// whole size when 0. Returns the disk or ERR_PTR(-EINVAL, -ENOMEM, -ENOSPC, the
// host's open error). May sleep.
struct imagedisk *imagedisk_create(const struct disk_config *cfg);
// Removes the disk, waits for its queued completions, closes the image. NULL
// is ignored. May sleep.
void imagedisk_destroy(struct imagedisk *id);
struct gendisk *imagedisk_disk(struct imagedisk *id);
struct sd_disk *imagedisk_sd(struct imagedisk *id);
