// Partition tables: MBR (with extended/logical partitions) and GPT.
//
// The parser reads sectors through a callback, so it runs the same on a disk
// (through bios) and on a plain buffer in tests. It never sleeps itself; the
// callback may.
#pragma once

#include "kernel/types.h"

// One partition found in a table; nr_sects 0 marks an unused slot.
struct parsed_partition {
        sector_t start;
        sector_t nr_sects;
};

// Reads the 512-byte sector `sector` into `buf`; returns 0 or a negative errno.
typedef int(part_read_fn)(void *ctx, sector_t sector, unsigned char *buf);

enum part_table_kind {
        PART_TABLE_NONE = 0,
        PART_TABLE_MSDOS = 1,
        PART_TABLE_GPT = 2,
};

// Parses the table of a disk of `capacity` sectors into parts[1..max_parts-1]
// (parts[0] is left alone; logical MBR partitions start at 5, GPT entries are
// numbered from 1). Entries past max_parts are dropped. Returns the kind found
// (PART_TABLE_NONE: no table) or a negative errno when a read failed.
int parse_partition_table(part_read_fn *read, void *ctx, sector_t capacity,
                          struct parsed_partition *parts, int max_parts);

// CRC-32 as used by GPT (reflected 0x04C11DB7, initial and final inversion).
u32 gpt_crc32(const void *data, size_t len);
