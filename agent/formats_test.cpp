// Backup formats with the real QEMU tools: sparse raw backups take only the
// data's room; qcow2 chains of a live-written ext4 image, three incrementals
// deep, pass qemu-img check, their tops compare equal to full raw copies of
// the same snapshots and convert back to them; restore writes a chain into a
// partition of a new image that e2fsck accepts.
#include "agent/formats.h"
#include "agent/job.h"
#include "agent/subprocess.h"

#include "agent/serve_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace
{

using zel::host::test::sh;
using zel::host::test::temp_dir;

// Runs `cmd` in a shell; its exit status, its output (stdout and stderr).
int capture(const std::string &cmd, std::string *out)
{
        return zel::host::test::capture(cmd + " 2>&1", out);
}

// A 40 MiB disk with an MBR and one ext4 partition (from sector 2048) filled
// from a folder: a 3 MB file the workload rewrites, a text file, much room
// left empty.
class Formats : public ::testing::Test
{
      protected:
        temp_dir tmp;
        std::string img, part;

        void SetUp() override
        {
                ASSERT_FALSE(tmp.path.empty());
                img = tmp.path + "/disk.img";
                part = tmp.path + "/part.img";
                std::string t = tmp.path, out;
                ASSERT_EQ(
                    capture("set -e; mkdir -p " + t + "/tree/d; head -c 3000000 /dev/urandom > " +
                                t + "/tree/d/blob; seq 1 20000 > " + t +
                                "/tree/list.txt; truncate -s 40M " + img +
                                "; printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q " +
                                img + "; truncate -s 39M " + part + "; mkfs.ext4 -q -F -d " + t +
                                "/tree " + part + "; dd if=" + part + " of=" + img +
                                " bs=1M seek=1 conv=notrunc status=none",
                            &out),
                    0)
                    << out;
        }

        std::string path(const std::string &name) const
        {
                return tmp.path + "/" + name;
        }
};

TEST_F(Formats, FullRawBackupIsSparseAndEqualsThePartition)
{
        std::string out;
        ASSERT_EQ(capture(std::string(KOR_AGENT_BIN) + " backup " + img + " --json --out " +
                              path("full.img") + " 2>/dev/null",
                          &out),
                  0)
            << out;
        auto j = nlohmann::json::parse(out);
        EXPECT_EQ(sh("cmp -s " + part + " " + path("full.img")), 0);
        uint64_t size = j["bytes"];
        uint64_t stored = j["stored_bytes"];
        uint64_t on_disk = kor::allocated_bytes(path("full.img"));
        EXPECT_EQ(size, 39u << 20);
        // 3 MB of file data and the filesystem's metadata; the rest are holes.
        EXPECT_LT(stored, 8u << 20) << out;
        EXPECT_GE(stored, 3000000u);
        EXPECT_LE(on_disk, stored + (1 << 20)) << "the backup is not sparse";
        EXPECT_EQ(j["file_bytes"], on_disk);
}

TEST_F(Formats, WriterRefusesALinkAsOutputAndCompressWithoutQcow2)
{
        ASSERT_EQ(symlink(part.c_str(), path("link.img").c_str()), 0);
        kor::writer_options o;
        o.size = 1 << 20;
        EXPECT_THROW(kor::open_writer(path("link.img"), o), kor::agent_error);
        o.compress = true;
        EXPECT_THROW(kor::open_writer(path("new.img"), o), kor::agent_error);
        o.format = kor::image_format::qcow2;
        o.base = path("missing.qcow2");
        EXPECT_THROW(kor::open_writer(path("new.qcow2"), o), kor::agent_error);
        std::string out;
        EXPECT_EQ(capture("cmp " + part + " " + tmp.path + "/link.img", &out), 0)
            << "the link's target was written";
}

// Restore refuses what would destroy a backup or bypass a holder, and
// leaves the target as it was.
TEST_F(Formats, RestoreRefusesItsOwnChainLinksHeldTargetsAndMisfits)
{
        std::string out, a = KOR_AGENT_BIN;
        ASSERT_EQ(capture(a + " incremental " + img + " --format qcow2 --out " + path("f.qcow2") +
                              " --out2 " + path("i.qcow2") + " --workload file:/d/blob",
                          &out),
                  0)
            << out;
        ASSERT_EQ(symlink(part.c_str(), path("link.img").c_str()), 0);
        ASSERT_EQ(capture("truncate -s 8M " + path("small.img") +
                              " && printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q " +
                              path("small.img"),
                          &out),
                  0);
        std::string sum;
        ASSERT_EQ(
            capture("sha1sum " + path("f.qcow2") + " " + part + " " + path("small.img"), &sum), 0);
        struct refusal {
                const char *args, *why;
        } cases[] = {
            {"i.qcow2 --to f.qcow2", "or a file of its chain: refused"},
            {"i.qcow2 --to i.qcow2", "or a file of its chain: refused"},
            {"i.qcow2 --to link.img", "a link: refused"},
            {"i.qcow2 --to small.img --partition 1", "does not fit partition 1"},
            {"i.qcow2 --to small.img --partition 2", "has no partition 2"},
            {"i.qcow2 --to held.img", "held by another process"},
        };
        ASSERT_EQ(sh("touch " + path("held.img")), 0);
        for (const refusal &c : cases) {
                std::string cmd = "cd " + tmp.path + " && " + a + " restore " + c.args;
                if (std::string(c.args).find("held.img") != std::string::npos)
                        cmd = "cd " + tmp.path + " && flock held.img " + a + " restore " + c.args;
                EXPECT_NE(capture(cmd, &out), 0) << c.args;
                EXPECT_NE(out.find(c.why), std::string::npos) << c.args << ": " << out;
        }
        std::string after;
        ASSERT_EQ(
            capture("sha1sum " + path("f.qcow2") + " " + part + " " + path("small.img"), &after),
            0);
        EXPECT_EQ(sum, after);
}

// A failed backup leaves no file it made behind (the next run would have to
// be forced over it); a file that was there before is not removed.
TEST_F(Formats, AnUnfinishedBackupRemovesOnlyTheFileItMade)
{
        std::vector<char> data(65536, 'x');
        for (kor::image_format f : {kor::image_format::raw, kor::image_format::qcow2}) {
                kor::writer_options o;
                o.format = f;
                o.size = 1 << 20;
                std::string p = path(std::string("new.") + kor::format_name(f));
                {
                        auto w = kor::open_writer(p, o);
                        w->write(0, data.data(), data.size());
                }
                EXPECT_NE(access(p.c_str(), F_OK), 0) << p << " outlived a failed backup";
                {
                        auto w = kor::open_writer(p, o);
                        w->write(0, data.data(), data.size());
                        w->finish();
                        EXPECT_EQ(w->stored(), data.size());
                }
                EXPECT_EQ(kor::check_image(p, f), "");
                {
                        auto w = kor::open_writer(p, o);
                }
                EXPECT_EQ(access(p.c_str(), F_OK), 0) << "a file that was there was removed";
        }
}

struct chain_case {
        const char *name;
        kor::image_format full, incremental;
        bool compress;
};

void PrintTo(const chain_case &c, std::ostream *os)
{
        *os << c.name;
}

class Chains : public Formats, public ::testing::WithParamInterface<chain_case>
{
};

// A full backup and three incrementals while a workload keeps rewriting a
// file; each link is checked against a full raw copy of its own snapshot.
TEST_P(Chains, ThreeIncrementalsOfALiveImage)
{
        const chain_case &c = GetParam();
        kor::partition_span span = kor::find_partition(img, -1);
        kor::file_layout blob = kor::find_file(img, span.offset, "/d/blob");
        std::vector<std::string> links, proofs;
        std::vector<kor::image_format> fmts;
        {
                kor::machine_job job(img, -1, true, 10);
                kor::workload wl(job, kor::workload::FILE, blob, 7);
                wl.start();
                kor::backup_options o;
                o.threads = 2;
                o.progress = false;
                o.format = c.full;
                o.compress = c.compress && c.full == kor::image_format::qcow2;
                o.out = path(std::string("c0.") + kor::format_name(c.full));
                kor::backup_result full = kor::run_backup(job, o, &wl);
                links.push_back(o.out);
                fmts.push_back(c.full);
                kor::change_set changes = job.ctl().drain_changes();
                for (int i = 1; i <= 3; i++) {
                        wl.wait_more(2);
                        kor::backup_options oi = o;
                        oi.format = c.incremental;
                        oi.compress = c.compress && c.incremental == kor::image_format::qcow2;
                        oi.out =
                            path("c" + std::to_string(i) + "." + kor::format_name(c.incremental));
                        std::string proof = path("p" + std::to_string(i) + ".raw");
                        kor::incremental_result r = kor::run_incremental_round(
                            job, oi, links.back(), fmts.back(), changes, proof);
                        EXPECT_TRUE(r.tracking) << r.fallback_why;
                        EXPECT_TRUE(r.equal) << "link " << i << " differs from its snapshot";
                        // Only the rewritten file (and metadata) was copied.
                        EXPECT_LT(r.copied, full.bytes / 4) << "link " << i;
                        EXPECT_GT(r.copied, 0u);
                        links.push_back(oi.out);
                        fmts.push_back(c.incremental);
                        proofs.push_back(proof);
                }
                wl.stop();
                EXPECT_EQ(job.finish(), "");
        }
        for (size_t i = 0; i < links.size(); i++)
                EXPECT_EQ(kor::check_image(links[i], fmts[i]), "") << links[i];
        for (size_t i = 1; i < links.size(); i++) {
                std::string out;
                EXPECT_EQ(capture("qemu-img compare -f " + std::string(kor::format_name(fmts[i])) +
                                      " -F raw " + links[i] + " " + proofs[i - 1],
                                  &out),
                          0)
                    << out;
                EXPECT_EQ(capture("e2fsck -fn " + proofs[i - 1], &out), 0) << out;
        }
        if (c.incremental == kor::image_format::qcow2) {
                std::string out;
                ASSERT_EQ(capture("qemu-img info --backing-chain " + links.back(), &out), 0);
                EXPECT_NE(out.find("backing file: " + links[2]), std::string::npos) << out;
        }
        // The whole chain flattened by qemu-img is the last snapshot.
        std::string out;
        ASSERT_EQ(capture("qemu-img convert -O raw " + links.back() + " " + path("flat.raw"), &out),
                  0)
            << out;
        EXPECT_EQ(sh("cmp -s " + path("flat.raw") + " " + proofs.back()), 0);
        // A later link must differ from an earlier snapshot: the workload ran.
        EXPECT_NE(sh("cmp -s " + proofs.front() + " " + proofs.back()), 0);

        // Restored into partition 1 of a fresh disk with the same table, the
        // top is the last snapshot, and e2fsck accepts it.
        std::string disk = path("restored.img");
        ASSERT_EQ(capture("truncate -s 40M " + disk +
                              " && printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q " +
                              disk,
                          &out),
                  0)
            << out;
        ASSERT_EQ(capture(std::string(KOR_AGENT_BIN) + " restore " + links.back() + " --to " +
                              disk + " --partition 1 --verify",
                          &out),
                  0)
            << out;
        EXPECT_NE(out.find("verified with qemu-img compare: identical"), std::string::npos) << out;
        ASSERT_EQ(capture("dd if=" + disk + " of=" + path("p1.raw") +
                              " bs=1M skip=1 count=39 status=none",
                          &out),
                  0);
        EXPECT_EQ(sh("cmp -s " + path("p1.raw") + " " + proofs.back()), 0);
        EXPECT_EQ(capture("e2fsck -fn " + path("p1.raw"), &out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Chains,
    ::testing::Values(
        chain_case{"qcow2", kor::image_format::qcow2, kor::image_format::qcow2, false},
        chain_case{"compressed", kor::image_format::qcow2, kor::image_format::qcow2, true},
        chain_case{"raw_full_qcow2_top", kor::image_format::raw, kor::image_format::qcow2, false},
        chain_case{"raw_onto_qcow2", kor::image_format::qcow2, kor::image_format::raw, false}),
    [](const ::testing::TestParamInfo<chain_case> &i) { return std::string(i.param.name); });

} // namespace
