// What the layer's disks share: names and numbers like Linux's sd disks
// (major 8, 16 minors per disk: sda is 8:0, sda1 8:1, sdb 8:16 ...), the
// partitions a machine declares for a disk, and the disk fault plan.
//
// Fault plan of a disk: reads or writes that touch a sector range fail with an
// error, completions are delayed by some milliseconds of the layer's clock.
// Also fault points "disk_read" and "disk_write" (name = the disk's name,
// "sda") fail single bios with -EIO through kernel/fault.h.
#pragma once

#include "kernel/block.h"

#define SD_MAJOR     8
#define SD_MINORS    16
#define SD_MAX_DISKS (256 * 26) // of major 8's minors, names sda..sdzz

// A partition declared by the machine instead of read from a table.
struct disk_part_decl {
        int partno; // 1..15
        sector_t start;
        sector_t nr_sects;
};

// The configuration of a disk of the layer.
struct disk_config {
        // Capacity in sectors; 0 for an image disk means the image's size and
        // for a RAM disk the size of its `image`.
        sector_t nr_sectors;
        // RAM disk: a host file whose contents are loaded at creation (NULL:
        // zeroed). Image disk: the host file or block device that backs it.
        const char *image;
        bool read_only;   // image disk: open the image read-only
        bool write_cache; // REQ_FLUSH reaches the disk (an image disk runs fdatasync)
        // Declared partitions; with none the partition table is read.
        int nr_parts;
        struct disk_part_decl parts[SD_MINORS - 1];
};

// Fault plan of one disk. A range is half-open [start, end); end 0 is off.
struct disk_fault_plan {
        sector_t read_fail_start, read_fail_end;
        sector_t write_fail_start, write_fail_end;
        int error;                // error of a failed bio; 0 means -EIO
        unsigned int delay_msecs; // added before every completion
};

// I/O seen by a disk.
struct disk_stats {
        long reads, writes, flushes, failed;
        long sectors_read, sectors_written;
};

// One share of a disk's I/O counts. Submitters add to the share of their
// host thread (relaxed atomics), so concurrent bios never bounce one line.
#define SD_STAT_SHARDS 16
struct sd_stat_shard {
        alignas(64) long reads, writes, flushes, failed;
        long sectors_read, sectors_written;
};

// The part of a disk record common to the layer's disks.
struct sd_disk {
        int index; // sda = 0; -1 before one is taken
        struct gendisk *disk;
        struct request_queue *queue;
        spinlock_t fault_lock; // guards plan
        int plan_armed;        // plan has a range or a delay; atomic access
        struct disk_fault_plan plan;
        struct sd_stat_shard stats[SD_STAT_SHARDS];
        // Frees the whole disk record; machine shutdown calls it for disks
        // still present. Set by the driver before sd_get_index.
        void (*destroy)(struct sd_disk *sd);
        void *driver_data; // the driver's record, for destroy
};

// Takes a free index and major 8 (registered while any disk exists); fills
// the name. 0, -ENOSPC or the error of register_blkdev. May sleep.
int sd_get_index(struct sd_disk *sd);
// Gives the index back; the last one unregisters major 8. Ignores -1.
// Disks holding an index at shutdown are destroyed through sd->destroy.
void sd_put_index(struct sd_disk *sd);
// "sda", "sdz", "sdaa" for index 0, 25, 26. Returns buf.
char *sd_format_name(int index, char *buf, size_t len);
// Allocates queue and disk, sets names, numbers, capacity and fops, declares
// or scans partitions (add_disk). `mfn` gets the queue with queuedata
// `private_data`. 0 or a negative errno (nothing left allocated). May sleep.
int sd_disk_add(struct sd_disk *sd, const struct disk_config *cfg, sector_t capacity,
                make_request_fn *mfn, void *private_data);
// Removes the disk from view and drops the queue and disk. Accepts a record
// that sd_disk_add never completed. May sleep.
void sd_disk_remove(struct sd_disk *sd);
// The error the plan (or the fault points) gives this bio, 0 for none; counts
// the bio in the stats. Never sleeps.
int sd_disk_check(struct sd_disk *sd, struct bio *bio);
// The completion delay of the plan in milliseconds. Never sleeps.
unsigned int sd_disk_delay(struct sd_disk *sd);
void sd_disk_set_faults(struct sd_disk *sd, const struct disk_fault_plan *plan);
void sd_disk_get_stats(struct sd_disk *sd, struct disk_stats *st);
