// kor-agent demo: an ext4 image on an MBR disk, a live backup while a file of
// it is rewritten, proofs with e2fsprogs and checksums, an incremental round.
#include "agent/job.h"
#include "agent/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

namespace kor
{

namespace
{

// Size of the source disk and of the restore target; they must agree for the restored partition to
// match the backed up one.
constexpr uint64_t kDiskBytes = 256ull << 20;
// Where partition 1 starts: sector 2048 of 512 bytes is 1048576. The sfdisk scripts (start=2048)
// and dd's seek=1 at bs=1M state the same place, so change them together.
constexpr uint64_t kPartOffset = 1ull << 20;
// Path inside the filesystem, with a leading slash: appended to the tree's root it is the host
// file, and as it stands it is the key in make_tree's map.
constexpr const char *kRewritten = "/data/rewrite.bin";

// Counts and prints the checks.
struct checks {
        int failed = 0;
        void note(bool ok, const std::string &what)
        {
                printf("  [%s] %s\n", ok ? "ok" : "FAIL", what.c_str());
                // Flushed at once, so that the line is out even if a later step ends the process.
                fflush(stdout);
                if (!ok)
                        failed++;
        }
};

void write_file(const std::string &path, const std::vector<char> &data)
{
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size())
                throw agent_error("cannot write " + path, errno);
        close(fd);
}

// For steps the demo cannot go on without: a nonzero status becomes an exception carrying the
// collected output. Checks that may fail use run_command directly and turn the status into a
// result.
void must(const std::string &cmd, const char *what)
{
        std::string out;
        if (run_command(cmd, &out) != 0)
                throw agent_error(std::string(what) + " failed: " + out);
}

// The generated folder: text and binary files in a few directories. Returns
// each file's path inside the filesystem with its xxh64.
std::map<std::string, uint64_t> make_tree(const std::string &root)
{
        // A fixed seed, so each run generates the same contents.
        std::mt19937_64 rng(2024);
        std::map<std::string, uint64_t> files;
        // Parents come before their children, as mkdir makes one level only; "" is the root
        // itself. Results are ignored because a directory may exist already; one that is really
        // missing shows up when write_file fails in it.
        for (const char *d : {"", "/docs", "/bin", "/data", "/data/deep"})
                mkdir((root + d).c_str(), 0755);
        for (int i = 0; i < 24; i++) {
                std::string text;
                for (int l = 0; l < 200 + i * 50; l++)
                        text += "line " + std::to_string(l) + " of document " + std::to_string(i) +
                                ": zeldriver keeps this consistent\n";
                std::string p = "/docs/doc" + std::to_string(i) + ".txt";
                write_file(root + p, std::vector<char>(text.begin(), text.end()));
        }
        for (int i = 0; i < 20; i++) {
                // From 65536 bytes (i = 0) to 65536 * 134 + 5947 = 8787771 (i = 19). The i * 313
                // part leaves every blob but the first with a partly filled last block. All 20
                // take about 84 MiB, which must fit the 255 MiB partition.
                std::vector<char> data((size_t)(64 << 10) * (1 + i * 7) + i * 313);
                for (char &c : data)
                        c = (char)rng();
                std::string p = (i % 2 ? "/bin/blob" : "/data/deep/blob") + std::to_string(i);
                write_file(root + p, data);
        }
        std::vector<char> data(512 << 10);
        for (char &c : data)
                c = (char)rng();
        write_file(root + kRewritten, data);
        std::string out;
        // The map is built from what lies on disk, not from the loops above, so it also covers
        // files already present in a reused directory, which mkfs.ext4 -d copies too. A fresh tree
        // gives 24 + 20 + 1 = 45 entries.
        run_command("cd " + shell_quote(root) + " && find . -type f", &out);
        size_t at = 0;
        while (at < out.size()) {
                size_t nl = out.find('\n', at);
                // find prints "./docs/doc0.txt"; dropping the dot leaves "/docs/doc0.txt", the
                // form debugfs takes and kRewritten has.
                std::string rel = out.substr(at + 1, nl - at - 1);
                files[rel] = file_hash(root + rel);
                at = nl + 1;
        }
        return files;
}

// A 256 MiB disk with an MBR table and one ext4 partition made from `tree`.
void make_image(const std::string &dir, const std::string &tree, const std::string &disk)
{
        std::string part = dir + "/part.img";
        must("truncate -s " + std::to_string(kDiskBytes) + " " + shell_quote(disk), "truncate");
        // The doubled backslashes reach the shell's printf as \n. With no size given, sfdisk lets
        // the partition take the rest of the disk.
        must("printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q " + shell_quote(disk),
             "sfdisk");
        // The length is read back from the table, so the filesystem is made exactly as long as the
        // partition it is copied into.
        partition_span span = find_partition(disk, 1);
        must("truncate -s " + std::to_string(span.bytes) + " " + shell_quote(part), "truncate");
        // -d fills the filesystem from the folder without mounting it; -F is needed because the
        // target is a regular file, not a block device.
        must("mkfs.ext4 -q -F -b 4096 -d " + shell_quote(tree) + " " + shell_quote(part),
             "mkfs.ext4 -d");
        // seek=1 skips the first MiB, which holds the MBR. Without notrunc dd would first cut the
        // disk file at that point; sparse seeks over zero blocks instead of writing them.
        must("dd if=" + shell_quote(part) + " of=" + shell_quote(disk) +
                 " bs=1M seek=1 conv=notrunc,sparse status=none",
             "dd");
        unlink(part.c_str());
}

// xxh64 of `path` dumped from the filesystem `target` with debugfs; 0 on failure.
uint64_t dumped_hash(const std::string &target, const std::string &path, const std::string &tmp)
{
        // A dump left by an earlier call must go first: debugfs's status is not looked at, so the
        // presence of the file is the only sign that this dump worked.
        unlink(tmp.c_str());
        std::string out;
        // Quoted twice: the inner double quotes are for debugfs's own command parser, shell_quote
        // is for the shell.
        run_command("debugfs -R " + shell_quote("dump \"" + path + "\" " + tmp) + " " +
                        shell_quote(target),
                    &out);
        struct stat st;
        if (stat(tmp.c_str(), &st) != 0)
                return 0;
        uint64_t h = file_hash(tmp);
        unlink(tmp.c_str());
        return h;
}

// -n opens the filesystem read-only and answers no to every question, so checking never alters the
// image; -f checks even when the superblock says clean. Only status 0, no errors at all, counts.
bool fsck_clean(const std::string &target)
{
        std::string out;
        return run_command("e2fsck -fn " + shell_quote(target), &out) == 0;
}

} // namespace

// A qcow2 chain of a live image (a compressed full backup, two incrementals
// backed by it), each link checked with qemu-img, the top restored into a
// fresh disk's partition and checked with e2fsck.
void qcow2_round(checks &c, const std::string &dir, const std::string &disk,
                 const file_layout &layout, backup_options opt)
{
        printf("5. qcow2 chain while %s is rewritten: compressed full backup, two incrementals, "
               "restore\n",
               kRewritten);
        // Any exception in this round becomes one failed check, so run_demo still reaches its
        // summary and exit status.
        try {
                std::vector<std::string> links = {dir + "/chain0.qcow2"};
                std::string proof = dir + "/chain.proof";
                // opt is a copy, so these settings do not reach the caller's options.
                opt.format = image_format::qcow2;
                opt.compress = true;
                opt.out = links[0];
                {
                        // Order matters in this block: the full backup is complete before the
                        // first incremental names it as its base, wl works on job and so is
                        // stopped before job.finish(), and the images are checked and restored
                        // only after the machine is gone.
                        machine_job job(disk, 1, true);
                        workload wl(job, workload::FILE, layout, 13);
                        wl.start();
                        run_backup(job, opt, &wl);
                        // Taken once, after the full backup; the same object is then handed to
                        // both rounds.
                        change_set changes = job.ctl().drain_changes();
                        for (int i = 1; i <= 2; i++) {
                                wl.wait_more(2);
                                // Only link 0 is compressed; the incrementals share all other
                                // options with it.
                                backup_options oi = opt;
                                oi.compress = false;
                                oi.out = dir + "/chain" + std::to_string(i) + ".qcow2";
                                // links.back() is still the previous link, as the new one is
                                // appended only after its round: chain1 is based on chain0, chain2
                                // on chain1. Both rounds get the same proof path, which the last
                                // compare reads as the full copy of the second snapshot.
                                incremental_result r = run_incremental_round(
                                    job, oi, links.back(), image_format::qcow2, changes, proof);
                                printf("   %s: copied %llu bytes in %llu extents, %llu on disk\n",
                                       oi.out.c_str(), (unsigned long long)r.copied,
                                       (unsigned long long)r.extents,
                                       (unsigned long long)allocated_bytes(oi.out));
                                c.note(r.equal, "qemu-img compare: link " + std::to_string(i) +
                                                    " equals a full copy of its snapshot");
                                links.push_back(oi.out);
                        }
                        wl.stop();
                        c.note(job.finish().empty(), "the machine shut down without leaks");
                }
                printf("   %s: %llu bytes on disk (compressed full backup)\n", links[0].c_str(),
                       (unsigned long long)allocated_bytes(links[0]));
                bool checked = true;
                // check_image returns an empty text for a good image. After the first bad link the
                // others are not checked.
                for (const std::string &l : links)
                        checked = checked && check_image(l, image_format::qcow2).empty();
                c.note(checked, "qemu-img check finds no errors in the 3 links");

                std::string target = dir + "/restored.img";
                // The target gets the same size and partition table as the source disk, so its
                // partition 1 has the same start and length, and kPartOffset holds for it too.
                must("truncate -s " + std::to_string(kDiskBytes) + " " + shell_quote(target),
                     "truncate");
                must("printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q " +
                         shell_quote(target),
                     "sfdisk");
                restore_options ro;
                // Restoring the top link exercises the whole chain, since blocks it lacks come
                // from the files below it.
                ro.backup = links.back();
                ro.target = target;
                ro.partition = 1;
                ro.verify = true;
                restore_result rr = run_restore(ro);
                printf("   restored %s (%d files in its chain) into partition 1 of %s\n",
                       links.back().c_str(), rr.chain, target.c_str());
                c.note(rr.verified, "qemu-img compare: the restored partition equals the chain");
                c.note(fsck_clean(fs_spec(target, kPartOffset)),
                       "e2fsck -fn passes on the restored partition");
                std::string out;
                // Unlike ro.verify, which compares with the chain, this compares with the separate
                // full copy. images_equal takes no offset, so option strings are used:
                // offset=1048576 makes the partition's first byte byte 0 of the compared image.
                // With --image-opts both sides must be option strings, hence the driver=raw for
                // the proof as well.
                c.note(
                    run_command("qemu-img compare --image-opts " +
                                    shell_quote("driver=raw,offset=" + std::to_string(kPartOffset) +
                                                ",file.filename=" + target) +
                                    " " + shell_quote("driver=raw,file.filename=" + proof),
                                &out) == 0,
                    "the restored partition equals a full copy of the last snapshot");
        } catch (const std::exception &e) {
                c.note(false, std::string("qcow2 round: ") + e.what());
        }
}

// Returns 0 when every check passed, else 1. Steps 1 to 3 run outside any try: an exception there
// leaves the function before the cleanup, so the work directory stays. Steps 4 and 5 turn
// exceptions into failed checks.
int run_demo(const std::string &dir_arg, int threads, size_t buffer, bool keep)
{
        std::string dir = dir_arg;
        if (dir.empty()) {
                // An array, not a pointer to a literal, because mkdtemp writes the generated name
                // into it.
                char tmpl[] = "/tmp/kor-demo.XXXXXX";
                if (!mkdtemp(tmpl))
                        throw agent_error("cannot make a work directory", errno);
                dir = tmpl;
        } else {
                mkdir(dir.c_str(), 0755);
        }
        std::string tree = dir + "/tree", disk = dir + "/disk.img", out = dir + "/backup.img",
                    out2 = dir + "/backup2.img", tmp = dir + "/dump.tmp";
        checks c;

        printf("kor-agent demo in %s\n", dir.c_str());
        printf("1. a 256 MiB disk image: MBR table (sfdisk), ext4 made from a generated folder "
               "(mkfs.ext4 -d)\n");
        std::map<std::string, uint64_t> files = make_tree(tree);
        make_image(dir, tree, disk);
        std::string origin_spec = fs_spec(disk, kPartOffset);
        c.note(fsck_clean(origin_spec), "e2fsck -fn passes on the new image's partition 1");
        // Looked up once and used by the workloads of steps 2, 4 and 5, so the file's blocks must
        // stay where they are on the disk image for the whole demo.
        file_layout layout = find_file(disk, kPartOffset, kRewritten);
        printf("   %zu files; %s has %llu bytes in %zu extent(s) (found with debugfs)\n",
               files.size(), kRewritten, (unsigned long long)layout.size, layout.extents.size());

        printf("2. live backup of partition 1 with %d I/O threads while %s is rewritten\n", threads,
               kRewritten);
        backup_options opt;
        opt.out = out;
        opt.threads = threads;
        opt.buffer = buffer;
        backup_result r;
        uint64_t last_hash = 0, gens = 0;
        std::vector<uint64_t> at_freeze;
        incremental_result ir;
        {
                // job and wl end with this block; what the proofs need is copied to the variables
                // above, and step 3 reads the disk only after the machine has finished.
                machine_job job(disk, 1, true);
                workload wl(job, workload::FILE, layout, 7);
                wl.start();
                wl.wait_more(2);
                r = run_backup(job, opt, &wl);
                wl.stop();
                gens = wl.generations();
                last_hash = wl.generation_hash(gens);
                // The freeze falls somewhere between the two generation readings, so each one in
                // the range is acceptable: 3 and 4 give two hashes. Generation 0 is the file as
                // generated, whose hash comes from the map.
                for (uint64_t g = r.gen_before; g <= r.gen_after; g++)
                        at_freeze.push_back(g ? wl.generation_hash(g) : files[kRewritten]);
                std::string leaks = job.finish();
                c.note(
                    leaks.empty(),
                    "the machine shut down without leaks" +
                        (leaks.empty() ? std::string() : ": " + leaks.substr(0, leaks.find('\n'))));
        }
        printf("   %llu bytes in %.2f s; freeze %.3f ms, frozen %.3f ms; %llu chunks saved by "
               "copy-on-write; %llu pages at peak; %llu rewrites\n",
               (unsigned long long)r.bytes, r.seconds, r.times.get_freeze_nsec / 1e6,
               r.times.frozen_nsec / 1e6, (unsigned long long)r.chunks,
               (unsigned long long)r.peak_pages, (unsigned long long)gens);
        // With no chunk saved, no origin write would have met the snapshot, and the
        // frozen-contents proof below would show little.
        c.note(r.chunks > 0, "origin writes during the backup were saved by copy-on-write");

        printf("3. proofs\n");
        c.note(fsck_clean(out), "e2fsck -fn passes on the backup");
        int same = 0;
        // The rewritten file is left out, as its hash in the map is that of the generated
        // contents. A failed dump gives 0 and so does not count as the same.
        for (auto &f : files)
                if (f.first != kRewritten && dumped_hash(out, f.first, tmp) == f.second)
                        same++;
        // One less than the map holds, for the rewritten file: 44 of 45 on a fresh tree.
        c.note(same == (int)files.size() - 1,
               std::to_string(same) + " of " + std::to_string(files.size() - 1) +
                   " untouched files dumped from the backup have their checksums (xxh64)");
        uint64_t bh = dumped_hash(out, kRewritten, tmp);
        bool frozen_gen = false;
        // One match is enough. A torn file mixes two generations and so has the hash of neither.
        for (uint64_t h : at_freeze)
                frozen_gen |= h == bh;
        c.note(frozen_gen, std::string(kRewritten) +
                               " in the backup holds the rewrite current at the freeze "
                               "(generation " +
                               std::to_string(r.gen_before) + ".." + std::to_string(r.gen_after) +
                               "), not a later or torn one");
        c.note(dumped_hash(origin_spec, kRewritten, tmp) == last_hash,
               "the origin's " + std::string(kRewritten) + " has the checksum of its last rewrite");
        c.note(fsck_clean(origin_spec), "e2fsck -fn passes on the origin after the workload");

        printf("4. incremental round: full backup, more rewrites, second snapshot, changed "
               "extents only\n");
        // opt still names backup.img as its output, so the proofs of step 3 belong before this
        // round. wl is not started here, only handed to run_incremental.
        try {
                machine_job job(disk, 1, true);
                workload wl(job, workload::FILE, layout, 11);
                ir = run_incremental(job, opt, out2, &wl);
                std::string leaks = job.finish();
                c.note(leaks.empty(), "the second machine shut down without leaks");
                if (!ir.tracking)
                        printf("   %s\n", ir.fallback_why.c_str());
                printf("   copied %llu of %llu bytes (%.2f%%) in %llu extents from zel%d\n",
                       (unsigned long long)ir.copied, (unsigned long long)ir.first.bytes,
                       ir.first.bytes ? 100.0 * ir.copied / ir.first.bytes : 0.0,
                       (unsigned long long)ir.extents, ir.second.session);
                c.note(ir.tracking, "change tracking stayed complete between the snapshots");
                c.note(ir.equal,
                       "the incremental result equals a full backup of the second snapshot");
                // For a partition of 255 MiB the bound is just under 64 MiB, while the rewritten
                // file has only 512 KiB.
                c.note(ir.copied < ir.first.bytes / 4,
                       "the increment copied far less than a full backup");
                c.note(fsck_clean(out2), "e2fsck -fn passes on the incremental result");
        } catch (const std::exception &e) {
                c.note(false, std::string("incremental round: ") + e.what());
        }

        qcow2_round(c, dir, disk, layout, opt);

        printf("%s: %d check(s) failed\n", c.failed ? "demo FAILED" : "demo passed", c.failed);
        // Removes the whole directory, whether made here or passed in, but only when every check
        // passed; after a failure the images stay for a look.
        if (!keep && !c.failed)
                run_command("rm -rf " + shell_quote(dir));
        else
                printf("work directory kept: %s\n", dir.c_str());
        return c.failed ? 1 : 0;
}

} // namespace kor
