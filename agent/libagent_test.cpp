// libagent against the driver: sessions, threads, backing files, copies and
// change records, on a RAM disk with a mounted simulated filesystem.
#include "agent/libagent.h"

#include "driver/test_util.h"

#include "kernel/block.h"
#include "kernel/drivers/ramdisk.h"
#include "kernel/machine.h"
#include "kernel/sched.h"
#include "kernel/super.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace
{

// Sectors are 512 bytes. The partition covers sectors 2048 to 14335 of 16384, so partition offsets
// and disk offsets differ by 2048 and space remains behind its end.
constexpr sector_t kDiskSectors = 16384; // 8 MiB
constexpr sector_t kPartStart = 2048;
constexpr sector_t kPartSectors = 12288; // 6 MiB

// Fixture that boots the simulated machine with a mounted RAM-disk partition, a loaded driver and
// one open control handle. Sessions are locals of the test bodies, so they are destroyed before
// TearDown closes the handle they refer to. The handle stays open for the whole test, which keeps
// change tracking alive between a session's stop and a later drain.
class AgentTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                // Lets the layer's clock run faster than the host's, so that a test which waits
                // out the 30000 ms thread timeout does not take that long.
                time_set_scale(1000);
                struct disk_config cfg = {};
                cfg.nr_sectors = kDiskSectors;
                cfg.nr_parts = 1;
                cfg.parts[0] = {1, kPartStart, kPartSectors};
                rd_ = ramdisk_create(&cfg);
                ASSERT_FALSE(IS_ERR_OR_NULL(rd_));
                ASSERT_EQ(simfs_mount(origin(), &fs_), 0);
                // The driver recognises the agent by a task name beginning with "kor", so the
                // thread is attached under one before the module is loaded and the control handle
                // opened.
                zel_task_attach("kor-agent", NULL);
                kor::load_driver();
                ctl_ = std::make_unique<kor::control>();
                // A writable array, because mkdtemp replaces the X's in place. The directory it
                // makes has mode 0700, which suits backing files, as they must lie where nobody
                // else may write.
                char tmpl[] = "/tmp/libagent_test.XXXXXX";
                ASSERT_NE(mkdtemp(tmpl), nullptr);
                dir_ = tmpl;
        }

        void TearDown() override
        {
                // Asked through the control handle, so it has to come before the reset. The reset
                // in turn precedes the unload, and the filesystem is unmounted before its disk is
                // destroyed.
                EXPECT_EQ(ctl_->count(), 0) << "a session was left running";
                ctl_.reset();
                kor::unload_driver();
                simfs_umount(fs_);
                ramdisk_destroy(rd_);
                zel_task_detach();
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
                // The tmpfs is mounted inside dir_, so it must be unmounted first: rm cannot
                // remove a directory that is a mount point, and the check on its result would
                // fail.
                if (!tmpfs_.empty())
                        umount(tmpfs_.c_str());
                std::string cmd = "rm -rf '" + dir_ + "'";
                EXPECT_EQ(system(cmd.c_str()), 0);
        }

        dev_t origin() const
        {
                // The disk's own device number plus one is that of partition 1, the only partition
                // configured.
                return disk_devt(ramdisk_disk(rd_)) + 1;
        }

        kor::start_options options(const std::string &base)
        {
                kor::start_options o;
                o.origin = origin();
                o.device_name = "sda1";
                o.device_path = "/dev/sda1";
                o.backing_base = base;
                o.backing_dev = "tmp";
                return o;
        }

        // Writes `sectors` sectors of `byte` at `sector` of the origin through
        // its filesystem and syncs them to the device.
        void write_origin(sector_t sector, size_t sectors, char byte)
        {
                std::vector<char> buf(sectors * 512, byte);
                // ASSERT needs a function returning void, and a failure here leaves only this
                // helper, not the calling test. The sync pushes the data down to the device before
                // the caller goes on to copy or to drain records.
                ASSERT_EQ(simfs_write(fs_, sector, buf.data(), buf.size()), 0);
                ASSERT_EQ(sync_filesystem(simfs_super(fs_)), 0);
        }

        // Starts the I/O threads of `s` with the layer's clock at the host's
        // pace: the agent's wait for them must not run out on a loaded
        // machine that starts them late.
        void run_io_threads(kor::session &s, int n, size_t buffer)
        {
                zel_test::host_pace pace;
                s.run_io_threads(n, buffer);
        }

        // A 1 MiB tmpfs in the test directory; "" when it cannot be mounted.
        std::string small_tmpfs()
        {
                std::string d = dir_ + "/small";
                mkdir(d.c_str(), 0700);
                // Private, as backing files' directories must be.
                if (mount("tmpfs", d.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
                        return "";
                // Set only after the mount succeeded, so TearDown never unmounts a directory that
                // is not mounted.
                tmpfs_ = d;
                return d;
        }

        std::vector<char> read_host(const std::string &path)
        {
                std::ifstream in(path, std::ios::binary);
                // A file that cannot be opened gives an empty vector, so callers assert the size
                // before they index into it.
                return std::vector<char>(std::istreambuf_iterator<char>(in), {});
        }

        struct ramdisk *rd_ = nullptr;
        struct simfs *fs_ = nullptr;
        std::unique_ptr<kor::control> ctl_;
        std::string dir_, tmpfs_;
};

TEST_F(AgentTest, SessionIsListedWithItsBackingFilesAndStops)
{
        struct version_info vi = ctl_->version();
        EXPECT_EQ(vi.major, 4u);
        EXPECT_EQ(vi.build, 270u);
        {
                kor::session s(*ctl_, options(dir_ + "/b"));
                // The path is the base, then ".cow_zel" and the session id. The per-thread files
                // add ".0", ".1" and ".2" to it, and the driver reports the ".0" file, the first
                // one attached.
                EXPECT_EQ(s.backing_path(), dir_ + "/b.cow_zel" + std::to_string(s.id()));
                EXPECT_EQ(ctl_->find_session(origin()), s.id());
                run_io_threads(s, 3, 64 << 10);
                std::vector<struct session_list> ls = ctl_->list();
                ASSERT_EQ(ls.size(), 1u);
                EXPECT_EQ(ls[0].id, s.id());
                EXPECT_EQ(ls[0].error, 0);
                EXPECT_EQ(s.error_text(), "");
                for (int k = 0; k < 3; k++)
                        EXPECT_EQ(
                            access((s.backing_path() + "." + std::to_string(k)).c_str(), F_OK), 0);
                EXPECT_EQ(ctl_->backing_file(s.id()), s.backing_path() + ".0");
                EXPECT_EQ(s.stop(), 0);
                // Checked while the session object still exists, so the removal is the work of
                // stop() and not of the destructor.
                EXPECT_EQ(access((s.backing_path() + ".0").c_str(), F_OK), -1)
                    << "backing files outlive their session";
        }
        EXPECT_EQ(ctl_->find_session(origin()), -1);
}

TEST_F(AgentTest, ThreadsThatDoNotComeEndTheSession)
{
        kor::session s(*ctl_, options(dir_ + "/b"));
        try {
                // No I/O threads were started, so the wait runs to its timeout and gives the
                // session up. The error text must have been read before that, since it is still in
                // the exception afterwards.
                s.wait_for_threads(1);
                FAIL() << "no thread came, yet the wait succeeded";
        } catch (const kor::agent_error &e) {
                EXPECT_EQ(e.session_text(), "NO THREADS");
                EXPECT_NE(std::string(e.what()).find("30000 ms"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(s.running());
        EXPECT_EQ(ctl_->count(), 0);
}

TEST_F(AgentTest, BadBackingDirectoryFailsClearlyAndStopsTheSession)
{
        // Outside the try block on purpose: starting a session only composes the backing path. The
        // missing directory is first noticed when run_io_threads creates the files, and that
        // failure also ends the session.
        kor::session s(*ctl_, options(dir_ + "/no/such/dir/b"));
        try {
                run_io_threads(s, 2, 64 << 10);
                FAIL() << "backing files were created in a missing directory";
        } catch (const kor::agent_error &e) {
                EXPECT_EQ(e.err(), ENOENT);
                EXPECT_NE(std::string(e.what()).find("cannot create backing file"),
                          std::string::npos)
                    << e.what();
        }
        EXPECT_FALSE(s.running());
        EXPECT_EQ(ctl_->count(), 0);
}

TEST_F(AgentTest, BadThreadArgumentsAreRefusedBeforeAnyThreadRuns)
{
        kor::session s(*ctl_, options(dir_ + "/b"));
        EXPECT_THROW(s.run_io_threads(0, 64 << 10), kor::agent_error);
        EXPECT_EQ(ctl_->count(), 0);
        // The refused call has already ended the first session, so the second bad argument, a
        // 100-byte buffer, needs a session of its own.
        kor::session t(*ctl_, options(dir_ + "/c"));
        EXPECT_THROW(t.run_io_threads(1, 100), kor::agent_error);
        EXPECT_EQ(ctl_->count(), 0);
}

// The snapshot keeps the contents of the freeze while the origin changes.
TEST_F(AgentTest, CopyReadsThePointInTimeImage)
{
        write_origin(0, 256, 'a');
        kor::session s(*ctl_, options(dir_ + "/b"));
        run_io_threads(s, 2, 64 << 10);
        write_origin(0, 128, 'b'); // after the freeze: not in the snapshot
        std::string out = dir_ + "/out.img";
        uint64_t n = kor::copy_device(s.device_node(), kPartSectors * 512, out, 256 << 10, &s);
        EXPECT_EQ(n, kPartSectors * 512);
        s.check();
        // Shows that the overwrite really went through the session; without it, the image could
        // match merely because nothing had changed. The entry must be read before the stop, as
        // info() throws for a session that is not listed.
        EXPECT_GT(s.info().changed_blocks, 0u);
        s.stop();
        std::vector<char> img = read_host(out);
        ASSERT_EQ(img.size(), kPartSectors * 512);
        // All 256 sectors, 131072 bytes, must still hold 'a', although the first 128 were
        // overwritten with 'b' after the freeze.
        EXPECT_EQ(std::count(img.begin(), img.begin() + 256 * 512, 'a'), 256 * 512);
}

// The copy's streams each take blocks of their own: every block, the short
// last one too, lands at its own offset, and progress climbs to the total.
TEST_F(AgentTest, CopyPutsEveryBlockAtItsOffset)
{
        // Each run of 128 sectors (64 KiB) gets its own letter, repeating after 26 runs, so a
        // block stored at a wrong offset shows up as a wrong letter.
        for (sector_t sec = 0; sec < kPartSectors; sec += 128)
                write_origin(sec, 128, (char)('A' + (sec / 128) % 26));
        kor::session s(*ctl_, options(dir_ + "/b"));
        run_io_threads(s, 2, 64 << 10);
        // Covers the first 1 MiB, 16 of the 96 runs. Any 'z' in the image would mean the copy read
        // the live origin there instead of the saved data.
        write_origin(0, 2048, 'z'); // copied chunks: read back from the backing files
        std::string out = dir_ + "/out.img";
        uint64_t last = 0;
        bool climbs = true;
        // Chosen so that the block size does not divide it: 6287360 bytes are 95 blocks of 66048
        // and a last one of 12800. Blocks also straddle the letter runs, as 66048 is one sector
        // more than 64 KiB.
        uint64_t size = kPartSectors * 512 - 4096;
        uint64_t n = kor::copy_device(s.device_node(), size, out, (64 << 10) + 512, &s,
                                      [&](uint64_t done, uint64_t total) {
                                              // Strictly greater, so a repeated or falling count
                                              // fails as well, and so does a first report of 0.
                                              climbs = climbs && done > last && total == size;
                                              last = done;
                                      });
        s.check();
        s.stop();
        EXPECT_EQ(n, size);
        EXPECT_TRUE(climbs);
        EXPECT_EQ(last, size);
        std::vector<char> img = read_host(out);
        ASSERT_EQ(img.size(), size);
        // Samples the first byte of each sector. At byte 65536, for example, 65536 / 512 / 128 is
        // 1, so 'B' is expected.
        for (uint64_t pos = 0; pos < size; pos += 512)
                ASSERT_EQ(img[pos], (char)('A' + (pos / 512 / 128) % 26)) << "byte " << pos;
}

// A backing filesystem that fills up fails the session; the copy then fails
// with the session's own reason and nothing keeps running.
TEST_F(AgentTest, FullBackingFilesystemFailsTheCopyWithTheSessionError)
{
        std::string small = small_tmpfs();
        if (small.empty())
                GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
        write_origin(0, kPartSectors, 'a');
        kor::session s(*ctl_, options(small + "/b"));
        run_io_threads(s, 1, 64 << 10);
        // 4 MiB of new origin data: 64 chunks saved, more than the 1 MiB fits.
        write_origin(0, 8192, 'b');
        std::string out = dir_ + "/out.img";
        try {
                // The failure may surface in a read here or only in the check() that follows; both
                // throw agent_error, so the handler covers either.
                kor::copy_device(s.device_node(), kPartSectors * 512, out, 256 << 10, &s);
                s.check();
                FAIL() << "a backup over a full backing filesystem succeeded";
        } catch (const kor::agent_error &e) {
                EXPECT_TRUE(e.session_text() == "FILE IO ERROR" ||
                            e.session_text() == "USER QUOTA REACHED")
                    << e.what();
                // Said plainly: which directory is full, its free space, what to do.
                std::string msg = e.what();
                EXPECT_NE(msg.find("the backing files' directory " + small + " is full ("),
                          std::string::npos)
                    << msg;
                EXPECT_NE(msg.find(" KiB free when the session failed): free space there"),
                          std::string::npos)
                    << msg;
                EXPECT_NE(msg.find("--cow-dir"), std::string::npos) << msg;
        }
        // The session object lives to the end of the test, so it is stopped explicitly before the
        // count is taken.
        s.stop();
        EXPECT_EQ(ctl_->count(), 0);
}

// The driver refuses a 17th session; the error carries its logged reason,
// not only the errno.
TEST_F(AgentTest, ARefusedStartSaysTheDriversReason)
{
        // Held by pointer because a session can be neither copied nor moved. All 16 share one
        // origin but have different backing bases.
        std::vector<std::unique_ptr<kor::session>> held;
        for (int k = 0; k < 16; k++)
                held.push_back(std::make_unique<kor::session>(
                    *ctl_, options(dir_ + "/b" + std::to_string(k))));
        try {
                kor::session extra(*ctl_, options(dir_ + "/b16"));
                FAIL() << "a 17th session started";
        } catch (const kor::agent_error &e) {
                std::string msg = e.what();
                EXPECT_EQ(e.err(), EPERM);
                EXPECT_NE(msg.find("cannot start a snapshot of /dev/sda1: Operation not permitted; "
                                   "the driver says: zel: ERROR: Reached max simultaneous "
                                   "snapshots. Can not create new snapshots!"),
                          std::string::npos)
                    << msg;
        }
        // Destroying the sessions stops them, which must happen before the count. The refused one
        // never became an object, so there is nothing of it to release.
        held.clear();
        EXPECT_EQ(ctl_->count(), 0);
}

// Tracking outlives the session: the write comes after the stop and is still recorded, because the
// control handle stays open and the options leave tracking on.
TEST_F(AgentTest, ChangeRecordsNameTheWrittenExtents)
{
        {
                kor::session s(*ctl_, options(dir_ + "/b"));
                run_io_threads(s, 1, 64 << 10);
                s.stop();
        }
        write_origin(100, 8, 'c');
        kor::change_set cs = ctl_->drain_changes();
        EXPECT_TRUE(cs.tracking);
        std::vector<kor::extent> ex =
            kor::changed_extents(cs, MAJOR(origin()), MINOR(origin()), 8, kPartSectors);
        ASSERT_EQ(ex.size(), 1u);
        // Sectors 100 to 107 were written. With an alignment of 8 the start rounds down to 96 and
        // the end, 108, up to 112, which gives 16 sectors.
        EXPECT_EQ(ex[0].start, 96u);
        EXPECT_EQ(ex[0].count, 16u);
        ctl_->error_cts();
        write_origin(200, 8, 'd');
        // False although a fresh write followed: records taken after a loss do not restore
        // tracking.
        EXPECT_FALSE(ctl_->drain_changes().tracking);
}

// Uses no fixture, since changed_extents works on the records alone and needs neither driver nor
// disk.
TEST(ChangedExtents, MergesSortsAlignsAndFilters)
{
        kor::change_set cs;
        auto rec = [](uint64_t ma, uint64_t mi, uint64_t s, uint64_t n) {
                return change_record_usr_v2{ma, mi, s, n};
        };
        cs.records = {rec(8, 1, 20, 4),   rec(8, 1, 0, 8),  rec(8, 1, 9, 1),   rec(8, 2, 40, 8),
                      rec(121, 1, 40, 8), rec(8, 1, 60, 0), rec(8, 1, 95, 50), rec(8, 1, 500, 8)};
        // Only (8,1); empty and out-of-range records dropped; rounded out to
        // 8 sectors, cut at the end, touching extents merged.
        std::vector<kor::extent> ex = kor::changed_extents(cs, 8, 1, 8, 100);
        ASSERT_EQ(ex.size(), 2u);
        EXPECT_EQ(ex[0].start, 0u);
        // Records (0,8), (9,1) and (20,4) round out to 0-8, 8-16 and 16-24. They only touch, yet
        // they become one extent, whatever their order in the input.
        EXPECT_EQ(ex[0].count, 24u);
        EXPECT_EQ(ex[1].start, 88u);
        // Record (95,50) starts at 88 after rounding, and its end is cut at the limit of 100. The
        // count is therefore 12, not a multiple of the alignment.
        EXPECT_EQ(ex[1].count, 12u);
}

} // namespace
