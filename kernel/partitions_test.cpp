// Partition table parsing: hand-built MBR and GPT images, images written by
// sfdisk, corrupt tables and failing reads.
#include "kernel/partitions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// A disk image in memory; reads of `fail_sector` fail.
struct image {
        std::vector<unsigned char> bytes;
        // The default -1 matches no sector of a test disk, so reads inside the image succeed until
        // a test sets it.
        long fail_sector = -1;

        explicit image(sector_t sectors) : bytes(sectors * 512, 0) {}
        sector_t sectors() const
        {
                return bytes.size() / 512;
        }
        unsigned char *at(sector_t s)
        {
                return bytes.data() + s * 512;
        }
};

// The read callback parse() hands to the parser, with the image as `ctx`. `buf` must hold 512
// bytes, and is left untouched on failure.
int image_read(void *ctx, sector_t sector, unsigned char *buf)
{
        image *img = static_cast<image *>(ctx);
        if ((long)sector == img->fail_sector)
                return -EIO;
        // A corrupt table can name a sector past the disk; failing here keeps memcpy inside the
        // vector.
        if (sector >= img->sectors())
                return -EIO;
        memcpy(buf, img->at(sector), 512);
        return 0;
}

void put_le32(unsigned char *p, u32 v)
{
        // Shifting stores the low byte first whatever the host's byte order: 1000 (0x3e8) becomes
        // e8 03 00 00.
        for (int i = 0; i < 4; i++)
                p[i] = (unsigned char)(v >> (8 * i));
}

void put_le64(unsigned char *p, u64 v)
{
        put_le32(p, (u32)v);
        put_le32(p + 4, (u32)(v >> 32));
}

// Writes MBR entry `i` of the table in sector `s`, and the signature.
void mbr_entry(image &img, sector_t s, int i, unsigned char type, u32 start, u32 size)
{
        // Four 16-byte entries fill bytes 446 to 509, right up to the signature, so `i` must be 0
        // to 3.
        unsigned char *e = img.at(s) + 446 + 16 * i;
        e[4] = type;
        put_le32(e + 8, start);
        put_le32(e + 12, size);
        // Each call writes the signature again, so a test that wants it broken must do so after
        // its last entry.
        img.at(s)[510] = 0x55;
        img.at(s)[511] = 0xaa;
}

struct parts_result {
        int kind;
        std::vector<parsed_partition> parts;
};

parts_result parse(image &img, int max_parts = 16)
{
        parts_result r;
        // Slots are indexed by partition number, so the first partition is parts[1] and
        // `max_parts` counts slot 0 too. The zero fill makes a slot the parser leaves alone read
        // as no partition.
        r.parts.assign(max_parts, parsed_partition{0, 0});
        r.kind = parse_partition_table(image_read, &img, img.sectors(), r.parts.data(), max_parts);
        return r;
}

void expect_part(const parts_result &r, int n, sector_t start, sector_t size)
{
        // A failed ASSERT leaves just this helper, before the index below could run past the
        // vector; the calling test carries on.
        ASSERT_LT(n, (int)r.parts.size());
        EXPECT_EQ(r.parts[n].start, start) << "partition " << n;
        EXPECT_EQ(r.parts[n].nr_sects, size) << "partition " << n;
}

TEST(MbrParse, PrimariesAndLogicalChain)
{
        image img(4096);
        mbr_entry(img, 0, 0, 0x83, 63, 100);
        mbr_entry(img, 0, 1, 0x05, 1000, 2000); // extended
        // Table slot 3 is partition 4. Slot 2 stays empty, yet partition 3 keeps its number, and
        // logical partitions count from 5.
        mbr_entry(img, 0, 3, 0x83, 3100, 50);
        // Two logical partitions: EBR at 1000 -> logical at 1000+10; next EBR
        // at 1000+500 -> logical at 1500+20.
        mbr_entry(img, 1000, 0, 0x83, 10, 200);
        mbr_entry(img, 1000, 1, 0x05, 500, 600);
        mbr_entry(img, 1500, 0, 0x83, 20, 300);

        parts_result r = parse(img);
        EXPECT_EQ(r.kind, PART_TABLE_MSDOS);
        expect_part(r, 1, 63, 100);
        expect_part(r, 2, 1000, 2); // the extended entry itself: 2 sectors
        expect_part(r, 3, 0, 0);
        expect_part(r, 4, 3100, 50);
        expect_part(r, 5, 1010, 200);
        expect_part(r, 6, 1520, 300);
        expect_part(r, 7, 0, 0);
}

TEST(MbrParse, LoopingExtendedChainEnds)
{
        image img(4096);
        mbr_entry(img, 0, 0, 0x05, 1000, 2000);
        mbr_entry(img, 1000, 0, 0x83, 10, 20);
        mbr_entry(img, 1000, 1, 0x05, 500, 10);
        mbr_entry(img, 1500, 0, 0x83, 10, 20);
        // A link counts from the start of the extended partition, not from the sector holding it:
        // 1000 + 500 is 1500, this very sector.
        mbr_entry(img, 1500, 1, 0x05, 500, 10); // points at itself again

        parts_result r = parse(img, 256);
        EXPECT_EQ(r.kind, PART_TABLE_MSDOS);
        int n = 0;
        for (auto &p : r.parts)
                n += p.nr_sects != 0;
        EXPECT_LT(n, 256);
}

TEST(MbrParse, NumbersBeyondMinorsAreDropped)
{
        image img(4096);
        mbr_entry(img, 0, 0, 0x83, 63, 100);
        mbr_entry(img, 0, 3, 0x83, 200, 100);
        // Slot 3 would be partition 4, one past the last number that fits.
        parts_result r = parse(img, 4); // a disk with minors 0..3
        EXPECT_EQ(r.kind, PART_TABLE_MSDOS);
        expect_part(r, 1, 63, 100);
        ASSERT_EQ(r.parts.size(), 4u);
}

TEST(MbrParse, NoSignatureNoTable)
{
        image img(64);
        mbr_entry(img, 0, 0, 0x83, 1, 10);
        // Must follow mbr_entry(), which sets this byte. The entry itself stays valid, so the
        // missing signature alone decides the result.
        img.at(0)[511] = 0;
        EXPECT_EQ(parse(img).kind, PART_TABLE_NONE);
}

TEST(MbrParse, ReadErrorsReachTheCaller)
{
        image img(4096);
        mbr_entry(img, 0, 0, 0x05, 1000, 2000);
        // Sector 0 still reads well, so the error strikes midway, while following the extended
        // chain; it must not be turned into a partial table.
        img.fail_sector = 1000;
        EXPECT_EQ(parse(img).kind, -EIO);
        img.fail_sector = 0;
        EXPECT_EQ(parse(img).kind, -EIO);
}

// A GPT disk: protective MBR, header at `lba`, entries at `entries_lba`.
void gpt_header(image &img, sector_t lba, sector_t entries_lba, u32 nr_entries,
                const std::vector<std::pair<u64, u64>> &ranges)
{
        // 128 entries of 128 bytes take 16384 bytes, or 32 sectors. Entries beyond `ranges` keep a
        // zero type GUID, which marks them unused. `ranges` must not outnumber `nr_entries`.
        std::vector<unsigned char> entries(nr_entries * 128, 0);
        for (size_t i = 0; i < ranges.size(); i++) {
                unsigned char *e = entries.data() + i * 128;
                e[0] = 0xaf; // any non-zero type GUID
                e[16] = (unsigned char)(i + 1);
                put_le64(e + 32, ranges[i].first);
                // The last sector is inclusive: {2048, 4095} is 4095 - 2048 + 1 = 2048 sectors.
                put_le64(e + 40, ranges[i].second);
        }
        memcpy(img.at(entries_lba), entries.data(), entries.size());
        unsigned char *h = img.at(lba);
        memset(h, 0, 512);
        memcpy(h, "EFI PART", 8);
        put_le32(h + 8, 0x00010000);
        put_le32(h + 12, 92);
        put_le64(h + 24, lba);
        // Each header names the other one: the primary points at the last sector, the backup at
        // sector 1.
        put_le64(h + 32, lba == 1 ? img.sectors() - 1 : 1);
        put_le64(h + 40, 34);
        // On 8192 sectors the last usable one is 8158; the backup's entries take 8159 to 8190 and
        // its header 8191.
        put_le64(h + 48, img.sectors() - 34);
        put_le64(h + 72, entries_lba);
        put_le32(h + 80, nr_entries);
        put_le32(h + 84, 128);
        // Lies within the 92 bytes the header CRC covers, so it has to be stored before that CRC
        // is computed.
        put_le32(h + 88, gpt_crc32(entries.data(), entries.size()));
        // The header CRC is taken with its own field zero, which the memset above ensures. Any
        // field set after this line would invalidate it.
        put_le32(h + 16, gpt_crc32(h, 92));
}

TEST(GptParse, PrimaryHeader)
{
        image img(8192);
        mbr_entry(img, 0, 0, 0xee, 1, 8191);
        gpt_header(img, 1, 2, 128, {{2048, 4095}, {4096, 6143}});
        parts_result r = parse(img);
        EXPECT_EQ(r.kind, PART_TABLE_GPT);
        expect_part(r, 1, 2048, 2048);
        expect_part(r, 2, 4096, 2048);
        expect_part(r, 3, 0, 0);
}

TEST(GptParse, CorruptPrimaryFallsBackToBackup)
{
        image img(8192);
        mbr_entry(img, 0, 0, 0xee, 1, 8191);
        gpt_header(img, 1, 2, 128, {{2048, 4095}});
        // The backup describes a different range from the primary, so the result shows which
        // header was used.
        gpt_header(img, 8191, 8159, 128, {{100, 199}});
        img.at(1)[40] ^= 1; // header CRC no longer matches
        parts_result r = parse(img);
        EXPECT_EQ(r.kind, PART_TABLE_GPT);
        expect_part(r, 1, 100, 100);
}

TEST(GptParse, CorruptEntriesAndNoBackupMeanNoTable)
{
        image img(8192);
        mbr_entry(img, 0, 0, 0xee, 1, 8191);
        gpt_header(img, 1, 2, 128, {{2048, 4095}});
        // Changes the first entry's last sector from 4095 to 4094, still a plausible range, so
        // only the checksum gives it away. The header's own CRC stays valid.
        img.at(2)[40] ^= 1; // entry array CRC no longer matches
        EXPECT_EQ(parse(img).kind, PART_TABLE_NONE);
}

TEST(GptParse, EntriesOutsideUsableRangeAreSkipped)
{
        image img(8192);
        mbr_entry(img, 0, 0, 0xee, 1, 8191);
        // The usable range is 34 to 8158. Skipped entries still use up their numbers, so the good
        // fourth one is partition 4, with 4100 - 4000 + 1 = 101 sectors.
        gpt_header(img, 1, 2, 128, {{10, 20}, {3000, 2000}, {2048, 8190}, {4000, 4100}});
        parts_result r = parse(img);
        EXPECT_EQ(r.kind, PART_TABLE_GPT);
        expect_part(r, 1, 0, 0); // starts before first usable
        expect_part(r, 2, 0, 0); // ends before it starts
        expect_part(r, 3, 0, 0); // ends past last usable
        expect_part(r, 4, 4000, 101);
}

TEST(GptParse, Crc32KnownValue)
{
        // The standard CRC-32 check value tests the function independently: gpt_header() uses the
        // same function, so its images would carry any error along.
        EXPECT_EQ(gpt_crc32("123456789", 9), 0xcbf43926u);
}

// Images written by the real sfdisk.
class SfdiskImage : public ::testing::Test
{
      protected:
        std::string path;

        void SetUp() override
        {
                // mkstemp() writes the chosen name over the X's, so this must be a writable array.
                char tmpl[] = "/tmp/zel-parts-XXXXXX";
                int fd = mkstemp(tmpl);
                ASSERT_GE(fd, 0);
                // Extends the empty file to 64 MiB of zeros, 131072 sectors; parse_file() expects
                // exactly this size.
                ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
                close(fd);
                path = tmpl;
        }
        void TearDown() override
        {
                unlink(path.c_str());
        }
        void sfdisk(const char *script)
        {
                // Scripts carry a literal backslash and n, which the shell's printf turns into
                // newlines. They must hold no single quote or percent sign. The pipeline's status
                // is that of sfdisk, so a missing tool fails the test.
                std::string cmd =
                    "printf '" + std::string(script) + "' | sfdisk -q " + path + " >/dev/null 2>&1";
                ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        }
        parts_result parse_file()
        {
                image img((64 << 20) / 512);
                FILE *f = fopen(path.c_str(), "rb");
                EXPECT_NE(f, nullptr);
                EXPECT_EQ(fread(img.bytes.data(), 1, img.bytes.size(), f), img.bytes.size());
                fclose(f);
                return parse(img);
        }
};

TEST_F(SfdiskImage, MbrWithLogicalPartitions)
{
        // Starts here are absolute, while logical entries on disk are relative; getting 24576 and
        // 34816 back proves the parser's additions against sfdisk's layout.
        sfdisk("label: dos\\nstart=2048, size=20480, type=83\\nstart=22528, size=40960, "
               "type=5\\nstart=24576, size=8192, type=83\\nstart=34816, size=8192, type=83\\n");
        parts_result r = parse_file();
        EXPECT_EQ(r.kind, PART_TABLE_MSDOS);
        expect_part(r, 1, 2048, 20480);
        expect_part(r, 2, 22528, 2);
        expect_part(r, 5, 24576, 8192);
        expect_part(r, 6, 34816, 8192);
}

TEST_F(SfdiskImage, Gpt)
{
        sfdisk("label: gpt\\nstart=2048, size=4096\\nstart=8192, size=8192\\n");
        parts_result r = parse_file();
        EXPECT_EQ(r.kind, PART_TABLE_GPT);
        expect_part(r, 1, 2048, 4096);
        expect_part(r, 2, 8192, 8192);
        expect_part(r, 3, 0, 0);
}

} // namespace
