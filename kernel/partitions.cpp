// Partition tables and the partitions of a disk.
//
// The parsers read MBR (primary entries, an extended partition with its chain
// of logical partitions) and GPT (primary header, else the backup at the last
// sector, both checked by CRC). The rest of the file adds and removes the
// partitions of a disk, declared by the caller or found by a scan.
#include "kernel/partitions.h"

#include "kernel/block.h"
#include "kernel/blk_internal.h"
#include "kernel/printk.h"

#include <cstring>
#include <memory>

// Turns raw sectors into start and length pairs, and those into hd_struct objects held in a disk's
// part array. Sector 0, read through a callback, decides between the MBR and GPT paths, and
// entries land in a plain array indexed by partition number. A rescan drops the old partitions,
// parses with the block device as callback context, clips each result to the capacity and adds it.
// Slots of the part array change under part_lock, while the objects live by reference count: the
// slot holds one reference and disk_get_part hands out more.
#define MBR_SIGNATURE_OFF 510
#define MBR_TABLE_OFF     446
#define MBR_ENTRY_SIZE    16
#define MBR_MAX_LOGICAL   128 // bound on an extended chain, which may loop

#define MBR_TYPE_EMPTY     0x00
#define MBR_TYPE_EXTENDED  0x05
#define MBR_TYPE_WIN98_EXT 0x0f
#define MBR_TYPE_LINUX_EXT 0x85
#define MBR_TYPE_GPT       0xee

#define GPT_SIGNATURE       "EFI PART"
#define GPT_HEADER_MIN_SIZE 92
#define GPT_ENTRY_MIN_SIZE  128
#define GPT_MAX_ENTRIES     1024

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters: 00 08 00 00 gives 2048. Each byte is widened before its shift, since a top byte of 0x80
// or more would not fit a shifted int.
static u32 get_le32(const unsigned char *p)
{
        return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static u64 get_le64(const unsigned char *p)
{
        return (u64)get_le32(p) | (u64)get_le32(p + 4) << 32;
}

// Works bit by bit without a lookup table. An empty input gives 0, as the initial and final
// inversions cancel out.
u32 gpt_crc32(const void *data, size_t len)
{
        const unsigned char *p = (const unsigned char *)data;
        u32 crc = 0xffffffffu;

        for (size_t i = 0; i < len; i++) {
                crc ^= p[i];
                // Subtracting the low bit from 0 makes a mask of all ones or all zeros, so the
                // polynomial is applied only when the bit shifted out was 1.
                for (int k = 0; k < 8; k++)
                        crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
        }
        return ~crc;
}

// Stores one partition if its number fits the disk's minors.
static void put_partition(struct parsed_partition *parts, int max_parts, int n, sector_t start,
                          sector_t size)
{
        // Slot 0 stands for the whole disk and is never written; numbers past the array are
        // dropped silently, so parsers can go on counting.
        if (n <= 0 || n >= max_parts)
                return;
        parts[n].start = start;
        parts[n].nr_sects = size;
}

static bool mbr_is_extended(unsigned char type)
{
        return type == MBR_TYPE_EXTENDED || type == MBR_TYPE_WIN98_EXT ||
               type == MBR_TYPE_LINUX_EXT;
}

static bool mbr_has_signature(const unsigned char *sec)
{
        return sec[MBR_SIGNATURE_OFF] == 0x55 && sec[MBR_SIGNATURE_OFF + 1] == 0xaa;
}

// Walks the chain of extended boot records that starts at `ext_start`.
// Logical partitions are numbered from 5. Returns 0 or a read error.
static int parse_extended(part_read_fn *read, void *ctx, sector_t ext_start, sector_t ext_size,
                          struct parsed_partition *parts, int max_parts)
{
        unsigned char sec[512];
        sector_t ebr = ext_start;
        // Numbers 1 to 4 belong to the primary entries, even when some of those are empty.
        int n = 5;

        for (int hops = 0; hops < MBR_MAX_LOGICAL; hops++) {
                int err = read(ctx, ebr, sec);
                if (err)
                        return err;
                // A record without the signature ends the chain but keeps the logical partitions
                // found so far; only a failed read is an error.
                if (!mbr_has_signature(sec))
                        return 0;
                const unsigned char *e0 = sec + MBR_TABLE_OFF;
                const unsigned char *e1 = e0 + MBR_ENTRY_SIZE;
                u32 start = get_le32(e0 + 8), size = get_le32(e0 + 12);
                // A logical start is relative to the record that holds it, whereas the link to the
                // next record is relative to the whole extended partition. With ext_start 10000, a
                // start of 63 gives 10063; a link of 5000 leads to the record at 15000, whose own
                // 63 gives 15063. An empty entry uses up no number.
                if (e0[4] != MBR_TYPE_EMPTY && size)
                        put_partition(parts, max_parts, n++, ebr + start, size);
                u32 next = get_le32(e1 + 8);
                // A link of 0 would lead back to the first record, and one at or past ext_size
                // would leave the extended partition.
                if (!mbr_is_extended(e1[4]) || !next || next >= ext_size)
                        return 0;
                ebr = ext_start + next;
        }
        return 0;
}

// Reads the MBR in `sec` (already read): primaries 1..4, logicals from 5.
static int parse_msdos(part_read_fn *read, void *ctx, const unsigned char *sec,
                       struct parsed_partition *parts, int max_parts)
{
        for (int i = 0; i < 4; i++) {
                const unsigned char *e = sec + MBR_TABLE_OFF + i * MBR_ENTRY_SIZE;
                u32 start = get_le32(e + 8), size = get_le32(e + 12);
                // An empty slot is skipped but keeps its number, so the entries after it are not
                // renumbered.
                if (e[4] == MBR_TYPE_EMPTY || !size)
                        continue;
                if (mbr_is_extended(e[4])) {
                        // The extended entry itself shows as a 2-sector device.
                        put_partition(parts, max_parts, i + 1, start, size < 2 ? size : 2);
                        int err = parse_extended(read, ctx, start, size, parts, max_parts);
                        if (err)
                                return err;
                        continue;
                }
                put_partition(parts, max_parts, i + 1, start, size);
        }
        return PART_TABLE_MSDOS;
}

// Checks a GPT header at `lba` and reads its entries. Returns PART_TABLE_GPT,
// PART_TABLE_NONE when the header or its entries are not valid, or an error.
static int parse_gpt_at(part_read_fn *read, void *ctx, sector_t lba, sector_t capacity,
                        struct parsed_partition *parts, int max_parts)
{
        unsigned char hdr[512];
        int err = read(ctx, lba, hdr);
        if (err)
                return err;
        if (memcmp(hdr, GPT_SIGNATURE, 8) != 0)
                return PART_TABLE_NONE;
        u32 hsize = get_le32(hdr + 12);
        // Bounds the header size before it is used as the CRC length, which must stay within the
        // 512 bytes read.
        if (hsize < GPT_HEADER_MIN_SIZE || hsize > sizeof(hdr))
                return PART_TABLE_NONE;
        u32 hcrc = get_le32(hdr + 16);
        // The header CRC is defined with its own field as zero, so the stored value is saved first
        // and then cleared.
        memset(hdr + 16, 0, 4);
        if (gpt_crc32(hdr, hsize) != hcrc)
                return PART_TABLE_NONE;
        // A header records the sector it was written to; a copy found anywhere else is not
        // accepted.
        if (get_le64(hdr + 24) != lba)
                return PART_TABLE_NONE;

        u64 entries_lba = get_le64(hdr + 72);
        u32 nr = get_le32(hdr + 80), esize = get_le32(hdr + 84), ecrc = get_le32(hdr + 88);
        // The minimum entry size keeps the field reads below, up to byte 47, inside each entry,
        // and the count limit bounds the loop.
        if (esize < GPT_ENTRY_MIN_SIZE || esize % 8 || nr > GPT_MAX_ENTRIES)
                return PART_TABLE_NONE;
        size_t bytes = (size_t)nr * esize;
        // Rounds up to whole sectors: 128 entries of 128 bytes make 16384 bytes, or 32 sectors.
        size_t nsec = (bytes + 511) / 512;
        // Subtracting from capacity, after checking that entries_lba is below it, avoids the
        // wraparound that adding nsec to a huge entries_lba could cause.
        if (entries_lba >= capacity || nsec > capacity - entries_lba)
                return PART_TABLE_NONE;

        // The extra byte keeps the allocation nonempty when the table has no entries.
        std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[nsec * 512 + 1]);
        if (!buf)
                return -ENOMEM;
        for (size_t s = 0; s < nsec; s++) {
                err = read(ctx, entries_lba + s, buf.get() + s * 512);
                if (err)
                        return err;
        }
        // Nothing is stored in parts until both CRCs have matched, so a rejected primary leaves no
        // entries behind when the backup is tried.
        if (gpt_crc32(buf.get(), bytes) != ecrc)
                return PART_TABLE_NONE;

        u64 first = get_le64(hdr + 40), last = get_le64(hdr + 48);
        static const unsigned char unused[16] = {0};
        for (u32 i = 0; i < nr; i++) {
                const unsigned char *e = buf.get() + (size_t)i * esize;
                if (!memcmp(e, unused, 16))
                        continue;
                u64 s = get_le64(e + 32), end = get_le64(e + 40);
                // Skips an entry that runs backwards or leaves the usable range given in the
                // header, without rejecting the rest of the table.
                if (end < s || s < first || end > last)
                        continue;
                // The last sector is inclusive, hence the + 1: 2048 to 4095 is 2048 sectors. The
                // number comes from the slot, so entries in slots 0 and 2 become partitions 1 and
                // 3.
                put_partition(parts, max_parts, (int)i + 1, s, end - s + 1);
        }
        return PART_TABLE_GPT;
}

int parse_partition_table(part_read_fn *read, void *ctx, sector_t capacity,
                          struct parsed_partition *parts, int max_parts)
{
        unsigned char mbr[512];

        if (capacity < 1)
                return PART_TABLE_NONE;
        int err = read(ctx, 0, mbr);
        if (err)
                return err;
        if (!mbr_has_signature(mbr))
                return PART_TABLE_NONE;

        // One entry of the GPT type among the four is enough to choose GPT. From then on the MBR
        // entries are not used as partitions, even if both GPT headers turn out invalid.
        bool protective = false;
        for (int i = 0; i < 4; i++)
                if (mbr[MBR_TABLE_OFF + i * MBR_ENTRY_SIZE + 4] == MBR_TYPE_GPT)
                        protective = true;
        if (!protective)
                return parse_msdos(read, ctx, mbr, parts, max_parts);

        // Needs sector 0, a primary header at 1 and a separate last sector for the backup.
        if (capacity < 3)
                return PART_TABLE_NONE;
        int kind = parse_gpt_at(read, ctx, 1, capacity, parts, max_parts);
        // The backup is tried only when the primary is invalid; a read error is returned at once.
        if (kind != PART_TABLE_NONE)
                return kind;
        return parse_gpt_at(read, ctx, capacity - 1, capacity, parts, max_parts);
}

// ---------------------------------------------------------------------------
// The partitions of a disk.

struct hd_struct *disk_get_part(struct gendisk *disk, int partno)
{
        struct hd_struct *p = NULL;
        unsigned long flags;

        if (partno < 0 || partno >= disk->minors)
                return NULL;
        // part0 is embedded in the disk rather than looked up in the array, so it needs no lock.
        if (!partno) {
                atomic_inc(&disk->part0.ref);
                return &disk->part0;
        }
        spin_lock_irqsave(&disk->part_lock, flags);
        p = disk->part[partno];
        // The reference must be taken before the lock is released; otherwise delete_partition
        // could drop the last one and free p in between.
        if (p)
                atomic_inc(&p->ref);
        spin_unlock_irqrestore(&disk->part_lock, flags);
        return p;
}

// Drops a partition reference; a deleted partition is freed at the last one.
// part0 lives in its disk and is never freed here.
void disk_put_part(struct hd_struct *part)
{
        if (!part)
                return;
        if (atomic_dec_and_test(&part->ref) && part != &part->disk->part0)
                delete part;
}

struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len,
                                int flags, void *info)
{
        char name[BDEVNAME_SIZE];
        unsigned long irqflags;

        (void)flags;
        (void)info;
        might_sleep();
        if (partno < 1 || partno >= disk->minors || !len)
                return (struct hd_struct *)ERR_PTR(-EINVAL);
        // Written as a subtraction so that a large len cannot wrap start + len past the check.
        if (start >= get_capacity(disk) || len > get_capacity(disk) - start)
                return (struct hd_struct *)ERR_PTR(-ENXIO);
        struct hd_struct *p = new (std::nothrow) hd_struct();
        if (!p)
                return (struct hd_struct *)ERR_PTR(-ENOMEM);
        p->start_sect = start;
        p->nr_sects = len;
        p->partno = partno;
        p->disk = disk;
        // This single reference belongs to the slot in disk->part and is dropped by
        // delete_partition; the returned pointer carries none of its own.
        atomic_set(&p->ref, 1);
        bool up = disk->flags & GENHD_FL_UP;
        p->__dev = up ? disk_devt(disk) + (dev_t)partno : 0;

        spin_lock_irqsave(&disk->part_lock, irqflags);
        // The object is built before the lock is taken, so only the test and the store happen
        // under it. If the slot is occupied, the new object was never visible to others and can be
        // deleted directly.
        bool busy = disk->part[partno] != NULL;
        if (!busy)
                disk->part[partno] = p;
        spin_unlock_irqrestore(&disk->part_lock, irqflags);
        if (busy) {
                delete p;
                return (struct hd_struct *)ERR_PTR(-EBUSY);
        }
        if (up)
                blk_node_add(disk_name(disk, partno, name), p->__dev);
        return p;
}

void delete_partition(struct gendisk *disk, int partno)
{
        char name[BDEVNAME_SIZE];
        unsigned long flags;

        if (partno < 1 || partno >= disk->minors)
                return;
        spin_lock_irqsave(&disk->part_lock, flags);
        struct hd_struct *p = disk->part[partno];
        // Clearing the slot stops new lookups, while holders of earlier references keep a valid
        // object until their own disk_put_part.
        disk->part[partno] = NULL;
        spin_unlock_irqrestore(&disk->part_lock, flags);
        if (!p)
                return;
        if (disk->flags & GENHD_FL_UP)
                blk_node_del(disk_name(disk, partno, name));
        disk_put_part(p);
}

void blk_drop_partitions(struct gendisk *disk)
{
        for (int i = 1; i < disk->minors; i++)
                delete_partition(disk, i);
}

static int scan_read(void *ctx, sector_t sector, unsigned char *buf)
{
        return blk_rw_kernel((struct block_device *)ctx, READ, sector, buf, 512);
}

// Reads the table through the open whole disk and declares its partitions.
// The whole disk's bd_mutex is held.
static int scan_locked(struct gendisk *disk, struct block_device *bdev)
{
        char name[BDEVNAME_SIZE], line[256];
        sector_t cap = get_capacity(disk);
        // The trailing parentheses zero the array, and a zero nr_sects is how slots the parser did
        // not fill are recognised below.
        std::unique_ptr<struct parsed_partition[]> parts(new (std::nothrow)
                                                             parsed_partition[disk->minors]());
        if (!parts)
                return -ENOMEM;
        int kind = parse_partition_table(scan_read, bdev, cap, parts.get(), disk->minors);
        if (kind < 0) {
                printk(KERN_WARNING " %s: unable to read partition table\n",
                       disk_name(disk, 0, name));
                return kind;
        }
        // This call also fills name, which the warnings in the loop reuse.
        size_t len = (size_t)snprintf(line, sizeof(line), " %s:", disk_name(disk, 0, name));
        for (int i = 1; i < disk->minors; i++) {
                sector_t from = parts[i].start, size = parts[i].nr_sects;
                if (!size)
                        continue;
                // Must come before the size check, whose cap - from would otherwise wrap.
                if (from >= cap) {
                        printk(KERN_WARNING "%s: p%d start %llu is beyond EOD\n", name, i,
                               (unsigned long long)from);
                        continue;
                }
                // With cap 1000, a partition at 900 of size 200 is cut to 100. Since from is below
                // cap, at least one sector remains.
                if (size > cap - from) {
                        printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, truncated\n",
                               name, i, (unsigned long long)size);
                        size = cap - from;
                }
                struct hd_struct *p = add_partition(disk, i, from, size, 0, NULL);
                // One partition that cannot be added is reported and skipped; the scan goes on and
                // still returns 0.
                if (IS_ERR(p)) {
                        printk(KERN_WARNING "%s: p%d could not be added: %ld\n", name, i,
                               PTR_ERR(p));
                        continue;
                }
                char pname[BDEVNAME_SIZE];
                // snprintf returns the length it wanted, so len can pass the buffer size; without
                // this test the remaining size would wrap to a huge value.
                if (len < sizeof(line))
                        len += (size_t)snprintf(line + len, sizeof(line) - len, " %s",
                                                disk_name(disk, i, pname));
        }
        if (kind != PART_TABLE_NONE)
                printk(KERN_INFO "%s\n", line);
        return 0;
}

int rescan_partitions(struct gendisk *disk, struct block_device *bdev)
{
        might_sleep();
        if (!disk || !bdev || bdev->bd_disk != disk || bdev->bd_contains != bdev)
                return -EINVAL;
        if (disk->minors < 2)
                return -EINVAL;
        mutex_lock(&bdev->bd_mutex);
        int ret = -EBUSY;
        // The count is tested and the partitions replaced under one hold of bd_mutex. The old ones
        // go before the table is read, so a failed read leaves the disk with none.
        if (!bdev->bd_part_count) {
                blk_drop_partitions(disk);
                ret = scan_locked(disk, bdev);
        }
        mutex_unlock(&bdev->bd_mutex);
        return ret;
}

void blk_scan_partitions(struct gendisk *disk)
{
        char name[BDEVNAME_SIZE];
        struct block_device *bdev = bdget_disk(disk, 0);
        if (!bdev)
                return;
        int err = blkdev_get(bdev, FMODE_READ, NULL);
        if (err) {
                printk(KERN_WARNING "%s: cannot open to read partitions: %d\n",
                       disk_name(disk, 0, name), err);
                return;
        }
        // The result is dropped: a disk whose table cannot be read simply ends up without
        // partitions.
        rescan_partitions(disk, bdev);
        blkdev_put(bdev, FMODE_READ);
}
