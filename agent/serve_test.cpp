// kor-agent serve end to end: an ext4 image served and mounted on the host,
// filled and then changed heavily by real programs (cp, rm, dd, fio) under a
// snapshot the host has mounted read-only; the snapshot must still hold the
// tree as it was, the snapshot device and a live backup must be clean ext4,
// an incremental must equal the origin; stop, signals and a crash must leave
// nothing mounted or attached, and the control socket refuses bad requests.
#include "agent/serve_fixture.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using nlohmann::json;
using zel::host::test::capture;
using zel::host::test::part_sectors;
using zel::host::test::part_start;
using zel::host::test::poll_until;
using zel::host::test::scoped_tmpfs;
using zel::host::test::served;
using zel::host::test::sh;
using zel::host::test::temp_dir;

class Serve : public ::testing::Test
{
      protected:
        served s;

        void SetUp() override
        {
                ZEL_REQUIRE_HOST_BRIDGE();
                ASSERT_FALSE(s.tmp.path.empty());
                ASSERT_EQ(sh("fio --version >/dev/null 2>&1"), 0) << "fio is not installed";
                ASSERT_TRUE(s.make_image());
                ASSERT_EQ(s.start(), "");
        }
};

TEST_F(Serve, RealProgramsChangeTheOriginUnderAMountedSnapshot)
{
        const std::string &t = s.tmp.path, &m = s.mnt;
        // A tree of files, copied in with cp; a file for fio; a copy of both
        // as they are when the snapshot is taken.
        ASSERT_EQ(sh("for d in 0 1 2 3; do mkdir -p " + t +
                     "/src/d$d/sub; for i in 1 2 3 4 5 6; do "
                     "head -c $((i * 41000 + d * 777)) /dev/urandom > " +
                     t + "/src/d$d/f$i; head -c $((i * 300)) /dev/urandom > " + t +
                     "/src/d$d/sub/g$i; done; done; head -c 6M /dev/urandom > " + t + "/src/big"),
                  0);
        ASSERT_EQ(sh("cp -a " + t + "/src " + m + "/tree"), 0);
        ASSERT_EQ(sh("dd if=/dev/urandom of=" + m + "/fio.dat bs=1M count=12 status=none"), 0);
        ASSERT_EQ(
            sh("mkdir " + t + "/was && cp -a " + m + "/tree " + m + "/fio.dat " + t + "/was/"), 0);

        json r;
        ASSERT_EQ(s.ctl("snapshot --mount " + t + "/snap", &r), 0) << r.dump() << "\n"
                                                                   << s.log_text();
        std::string zel_file = r.value("device_file", "");
        EXPECT_EQ(zel_file, s.exp + "/zel" + std::to_string(r.value("session", 0)));
        EXPECT_TRUE(zel::host::is_mount_point(t + "/snap"));

        // Heavy changes with real programs.
        EXPECT_EQ(sh("rm -rf " + m + "/tree/d1 " + m + "/tree/d2/sub"), 0);
        EXPECT_EQ(sh("cp -a " + t + "/src/d3 " + m + "/tree/d1"), 0);
        EXPECT_EQ(sh("dd if=/dev/urandom of=" + m +
                     "/tree/big bs=64k count=64 conv=notrunc,fsync status=none"),
                  0);
        EXPECT_EQ(sh("dd if=/dev/zero of=" + m + "/filler bs=1M count=24 conv=fsync status=none"),
                  0);
        EXPECT_EQ(sh("fio --name=rw --filename=" + m +
                     "/fio.dat --rw=randwrite --bs=4k --size=12M --io_size=6M --direct=1 "
                     "--ioengine=psync --randrepeat=0 --end_fsync=1 --output=/dev/null"),
                  0);
        EXPECT_EQ(sh("for i in 1 2 3; do cp -a " + t + "/src/d0 " + m + "/copy$i && rm -rf " + m +
                     "/copy$((i - 1)); done; sync"),
                  0);
        EXPECT_NE(sh("cmp -s " + t + "/was/fio.dat " + m + "/fio.dat"), 0);

        // The snapshot is the filesystem as it was.
        EXPECT_EQ(sh("diff -r " + t + "/was/tree " + t + "/snap/tree"), 0);
        EXPECT_EQ(sh("cmp " + t + "/was/fio.dat " + t + "/snap/fio.dat"), 0);
        EXPECT_EQ(sh("e2fsck -fn " + zel_file + " >/dev/null 2>&1"), 0);

        ASSERT_EQ(s.ctl("status", &r), 0);
        ASSERT_EQ(r["sessions"].size(), 1u);
        EXPECT_GT(r["sessions"][0].value("chunks_copied", 0), 100);
        EXPECT_EQ(r["sessions"][0].value("mount", ""), t + "/snap");
        EXPECT_EQ(r["errors"].value("commands_failed", -1), 0);
        EXPECT_EQ(r["errors"].value("export_errors", -1), 0);
        EXPECT_GE(r["origin"].value("freezes", 0), 1);

        // A live backup of the changed origin, then an incremental on it.
        ASSERT_EQ(s.ctl("backup --out " + t + "/b1.img", &r), 0) << s.log_text();
        EXPECT_EQ(sh("e2fsck -fn " + t + "/b1.img >/dev/null 2>&1"), 0);
        EXPECT_EQ(sh("debugfs -R 'dump /fio.dat " + t + "/b1.fio' " + t +
                     "/b1.img >/dev/null 2>&1 && cmp " + t + "/b1.fio " + m + "/fio.dat"),
                  0);
        EXPECT_EQ(sh("fio --name=rw --filename=" + m +
                     "/fio.dat --rw=randwrite --bs=4k --size=12M --io_size=1M --direct=1 "
                     "--ioengine=psync --randrepeat=0 --end_fsync=1 --output=/dev/null"),
                  0);
        ASSERT_EQ(s.ctl("incremental --out " + t + "/b2.img", &r), 0) << s.log_text();
        EXPECT_TRUE(r.value("tracking", false));
        EXPECT_LT(r.value("copied_bytes", 0ull), r.value("bytes", 0ull) / 4);
        EXPECT_EQ(sh("e2fsck -fn " + t + "/b2.img >/dev/null 2>&1"), 0);
        EXPECT_EQ(sh("debugfs -R 'dump /fio.dat " + t + "/b2.fio' " + t +
                     "/b2.img >/dev/null 2>&1 && cmp " + t + "/b2.fio " + m + "/fio.dat"),
                  0);

        ASSERT_EQ(s.ctl("stop", &r), 0) << s.log_text();
        EXPECT_TRUE(r.value("clean", false));
        EXPECT_EQ(s.wait_exit(), 0) << s.log_text();
        EXPECT_EQ(s.leftovers(), "");
        EXPECT_EQ(sh("e2fsck -fn " + s.img + "?offset=" + std::to_string(part_start * 512) +
                     " >/dev/null 2>&1"),
                  0);
}

TEST_F(Serve, SignalsAndACrashLeaveNothingBehind)
{
        const std::string &t = s.tmp.path;
        json r;
        ASSERT_EQ(s.ctl("snapshot --mount " + t + "/snap", &r), 0) << r.dump() << "\n"
                                                                   << s.log_text();
        ASSERT_EQ(sh("echo kept > " + s.mnt + "/kept && sync"), 0);
        // A crash with the snapshot and the origin mounted: the next server
        // clears what is left and serves again.
        kill(s.pid, SIGKILL);
        waitpid(s.pid, nullptr, 0);
        s.pid = -1;
        ASSERT_EQ(s.start(), "");
        EXPECT_NE(s.log_text().find("cleared what a crashed server left"), std::string::npos);
        EXPECT_FALSE(zel::host::is_mount_point(t + "/snap"));
        EXPECT_EQ(sh("grep -qx kept " + s.mnt + "/kept"), 0);
        ASSERT_EQ(s.ctl("snapshot --mount " + t + "/snap", &r), 0) << r.dump() << "\n"
                                                                   << s.log_text();
        EXPECT_EQ(sh("grep -qx kept " + t + "/snap/kept"), 0);
        // SIGTERM ends it cleanly, snapshot and all.
        kill(s.pid, SIGTERM);
        EXPECT_EQ(s.wait_exit(), 0) << s.log_text();
        EXPECT_EQ(s.leftovers(), "");
        EXPECT_EQ(sh("ls " + t + " | grep -c kor- >/dev/null"), 1) << "backing files left";
}

// An xfs origin: its snapshot mounts read-only (nouuid, norecovery: the
// frozen log is not replayed on a read-only device) and keeps the freeze's
// contents while the origin changes.
TEST(ServeXfs, ASnapshotOfXfsMountsReadOnlyAndHoldsTheFreeze)
{
        ZEL_REQUIRE_HOST_BRIDGE();
        if (sh("mkfs.xfs -V >/dev/null 2>&1") != 0)
                GTEST_FAIL() << "xfsprogs is not installed (scripts/install-deps)";
        if (sh("grep -qw xfs /proc/filesystems") != 0)
                GTEST_SKIP() << "the host kernel has no xfs";
        served s;
        ASSERT_EQ(sh("truncate -s 320M " + s.img + " && mkfs.xfs -q " + s.img), 0);
        ASSERT_EQ(s.start(), "") << s.log_text();
        const std::string &t = s.tmp.path;
        json r;
        ASSERT_EQ(s.ctl("status", &r), 0);
        EXPECT_EQ(r["origin"].value("fstype", ""), "xfs") << r.dump();
        ASSERT_EQ(sh("echo before > " + s.mnt + "/f"), 0); // unsynced: the freeze flushes it
        ASSERT_EQ(s.ctl("snapshot --mount " + t + "/then", &r), 0) << r.dump() << s.log_text();
        ASSERT_EQ(sh("echo after > " + s.mnt + "/f && sync"), 0);
        EXPECT_EQ(sh("grep -qx before " + t + "/then/f"), 0);
        EXPECT_NE(sh("touch " + t + "/then/g 2>/dev/null"), 0) << "the snapshot mount is writable";
        ASSERT_EQ(s.ctl("release " + t + "/then", &r), 0) << r.dump();
        ASSERT_EQ(s.ctl("stop", &r), 0);
        EXPECT_EQ(s.wait_exit(), 0) << s.log_text();
        EXPECT_EQ(s.leftovers(), "");
}

// A ctl backup that runs in the background; its answer once it ended.
struct background_ctl {
        std::string out;
        std::thread t;
        background_ctl(const served &s, const std::string &args)
        {
                t = std::thread([this, cmd = std::string(KOR_AGENT_BIN) + " ctl --json --socket " +
                                             s.sock + " " + args +
                                             " 2>/dev/null"] { capture(cmd, &out); });
        }
        json answer()
        {
                if (t.joinable())
                        t.join();
                return json::parse(out, nullptr, false);
        }
        ~background_ctl()
        {
                if (t.joinable())
                        t.join();
        }
};

// The files under `dir` whose names say they are unfinished backups or
// backing files.
std::string unfinished_files(const std::string &dir)
{
        std::string out;
        capture("ls -A " + dir + " | grep -E '\\.kor-|cow_zel' || true", &out);
        return out;
}

// While a backup copies (held at a read by the test hook) every command is
// answered: status with its progress, snapshots taken and released; a
// second copy is refused naming the first, and so is a release of the held
// snapshot a backup reads. The copy then completes as a sound backup.
TEST_F(Serve, EveryCommandAnswersDuringABackup)
{
        const std::string &t = s.tmp.path;
        ASSERT_EQ(sh("dd if=/dev/urandom of=" + s.mnt + "/data bs=1M count=48 status=none && sync"),
                  0);
        json r;
        ASSERT_EQ(s.ctl("snapshot --mount " + t + "/held", &r), 0) << r.dump() << s.log_text();
        int held = r.value("session", 0);
        ASSERT_TRUE(s.hold_copies(true));
        background_ctl b(s, "backup --out " + t + "/b1.img");
        json copy = s.wait_copy(t + "/b1.img");
        ASSERT_TRUE(copy.is_object()) << "no status showed the running backup: " << s.log_text();
        EXPECT_EQ(copy.value("cmd", ""), "backup");
        EXPECT_LE(copy.value("done_bytes", 0ull), copy.value("total_bytes", 0ull));
        EXPECT_EQ(copy.value("total_bytes", 0ull), (uint64_t)part_sectors * 512);

        ASSERT_EQ(s.ctl("snapshot --mount " + t + "/snap", &r), 0) << r.dump();
        int snap = r.value("session", 0);
        EXPECT_EQ(s.ctl("release " + std::to_string(snap), &r), 0) << r.dump();
        std::string busy = "busy: a backup into " + t +
                           "/b1.img is running; one backup or "
                           "incremental runs at a time";
        for (const std::string &second :
             {"backup --out " + t + "/b2.img",
              "backup --from " + std::to_string(held) + " --out " + t + "/b2.img",
              "incremental --out " + t + "/b2.img"}) {
                EXPECT_NE(s.ctl(second, &r), 0) << second;
                EXPECT_NE(r.value("error", "").find(busy), std::string::npos)
                    << second << ": " << r.dump();
        }
        ASSERT_EQ(s.ctl("status", &r), 0);
        EXPECT_TRUE(r["copy"].is_object()) << "the backup no longer runs: " << r.dump();
        ASSERT_TRUE(s.hold_copies(false));
        r = b.answer();
        EXPECT_EQ(r.value("ok", false), true) << r.dump();
        EXPECT_EQ(sh("e2fsck -fn " + t + "/b1.img >/dev/null 2>&1"), 0);
        EXPECT_EQ(sh("test -e " + t + "/b2.img"), 1) << "a refused copy made its output";

        // A backup of the held snapshot keeps it held until it ends.
        ASSERT_TRUE(s.hold_copies(true));
        background_ctl h(s, "backup --from " + std::to_string(held) + " --out " + t + "/h.img");
        ASSERT_TRUE(s.wait_copy(t + "/h.img").is_object()) << s.log_text();
        EXPECT_NE(s.ctl("release " + std::to_string(held), &r), 0) << r.dump();
        EXPECT_NE(r.value("error", "")
                      .find("zel" + std::to_string(held) + " is being read by the backup into " +
                            t + "/h.img"),
                  std::string::npos)
            << r.dump();
        ASSERT_TRUE(s.hold_copies(false));
        r = h.answer();
        EXPECT_EQ(r.value("ok", false), true) << r.dump();
        EXPECT_EQ(sh("e2fsck -fn " + t + "/h.img >/dev/null 2>&1"), 0);
        EXPECT_EQ(s.ctl("release " + std::to_string(held), &r), 0) << r.dump();
        EXPECT_EQ(unfinished_files(t), "");
        ASSERT_EQ(s.ctl("stop", &r), 0) << r.dump();
        EXPECT_EQ(s.wait_exit(), 0) << s.log_text();
}

// A stop or a signal during a copy cancels it in any of its phases (a
// backup's reads; a raw incremental's copy of its base, held in its cp):
// the copy's client is told it was interrupted and what was removed, the
// stop's reply says what it cancelled and comes once the server has
// unmounted and detached everything, cleanly, and no unfinished output or
// backing file stays.
TEST_F(Serve, AStopOrASignalCancelsARunningBackup)
{
        const std::string &t = s.tmp.path;
        ASSERT_EQ(sh("dd if=/dev/urandom of=" + s.mnt + "/data bs=1M count=16 status=none && sync"),
                  0);
        struct cancel_case {
                const char *name;
                const char *cmd;
                bool by_stop;               // ctl stop, else SIGTERM
                bool in_base_copy;          // held in its base copy, else at a read
                const char *base_args = ""; // of the incremental's base backup
        };
        for (const cancel_case &c :
             {cancel_case{"stop", "backup", true, false},
              cancel_case{"SIGTERM", "backup", false, false},
              cancel_case{"base-stop", "incremental", true, true},
              cancel_case{"base-SIGTERM", "incremental", false, true},
              cancel_case{"qcow2-base-stop", "incremental", true, true, " --format qcow2"}}) {
                const std::string cmd = c.cmd;
                json r;
                if (cmd == "incremental") {
                        ASSERT_EQ(
                            s.ctl("backup --out " + t + "/base-" + c.name + ".img" + c.base_args,
                                  &r),
                            0)
                            << c.name << ": " << r.dump();
                }
                ASSERT_TRUE(c.in_base_copy ? s.hold_base_copies(true) : s.hold_copies(true));
                std::string out = t + "/b-" + c.name + ".img";
                background_ctl b(s, cmd + " --out " + out);
                ASSERT_TRUE(s.wait_copy(out).is_object()) << c.name << ": " << s.log_text();
                if (c.in_base_copy) {
                        ASSERT_TRUE(s.wait_base_copy()) << c.name << ": " << s.log_text();
                }
                if (c.by_stop) {
                        ASSERT_EQ(s.ctl("stop", &r), 0) << r.dump() << s.log_text();
                        EXPECT_EQ(s.leftovers(), "") << "stop replied before the server was down";
                        EXPECT_TRUE(r.value("clean", false)) << c.name << ": " << r.dump();
                        EXPECT_NE(r.value("cancelled", "")
                                      .find("the " + cmd + " into " + out +
                                            " was cancelled: interrupted: the server is ending; "
                                            "removed the unfinished backup "),
                                  std::string::npos)
                            << c.name << ": " << r.dump();
                } else {
                        kill(s.pid, SIGTERM);
                }
                json got = b.answer();
                EXPECT_EQ(got.value("ok", true), false) << got.dump();
                std::string error = got.value("error", "");
                for (const std::string &said :
                     {std::string("interrupted: the server is ending"),
                      "removed the unfinished backup " + t + "/.b-" + c.name, " (for " + out + ")",
                      ", the backing file " + t + "/disk.img.kor-" + cmd + "-"})
                        EXPECT_NE(error.find(said), std::string::npos)
                            << c.name << ": '" << said << "' not said: " << error;
                EXPECT_EQ(got["removed"].size(), 3u) << got.dump(); // output, 2 backing files
                EXPECT_EQ(s.wait_exit(), 0) << c.name << ": " << s.log_text();
                EXPECT_EQ(s.leftovers(), "") << c.name;
                EXPECT_EQ(unfinished_files(t), "") << c.name;
                EXPECT_EQ(sh("test -e " + out), 1) << c.name << ": a cancelled backup is in place";
                ASSERT_TRUE(s.hold_copies(false) && s.hold_base_copies(false));
                ASSERT_EQ(s.start(), "") << c.name;
        }
        json r;
        ASSERT_EQ(s.ctl("stop", &r), 0) << s.log_text();
        EXPECT_EQ(s.wait_exit(), 0) << s.log_text();
}

// A full host disk under the served image: the host turns the origin's ext4
// read-only, status says so, with why, and the stop says the end was not
// clean.
TEST(ServeFullDisk, StatusSaysTheOriginWentReadOnlyAndWhy)
{
        ZEL_REQUIRE_HOST_BRIDGE();
        served s;
        std::string d = s.tmp.sub("disk");
        scoped_tmpfs disk(d, "110m");
        ASSERT_TRUE(disk.mounted);
        s.img = d + "/disk.img";
        ASSERT_EQ(sh("truncate -s 96M " + s.img + " && mkfs.ext4 -q -F " + s.img), 0);
        ASSERT_EQ(s.start(), "");
        json r;
        ASSERT_EQ(s.ctl("status", &r), 0);
        EXPECT_FALSE(r["origin"].value("read_only", true)) << r.dump();
        // Leave 1 MiB on the disk under the image, then write past it.
        ASSERT_EQ(sh("fallocate -l $(( $(df --output=avail -B1 " + d + " | tail -1) - 1048576 )) " +
                     d + "/fill"),
                  0);
        bool ro = false;
        for (int k = 0; k < 40 && !ro; k++) {
                sh("for i in $(seq 1 100); do echo x > " + s.mnt + "/f" + std::to_string(k) +
                   "-$i; done 2>/dev/null; dd if=/dev/zero of=" + s.mnt + "/big" +
                   std::to_string(k) + " bs=1M count=2 conv=fsync status=none 2>/dev/null; sync");
                ASSERT_EQ(s.ctl("status", &r), 0);
                ro = r["origin"].value("read_only", false);
        }
        ASSERT_TRUE(ro) << "the origin never went read-only: " << r.dump();
        std::string why = r["origin"].value("read_only_why", "");
        EXPECT_NE(why.find("the filesystem under the image (" + d + ") is full"), std::string::npos)
            << why;
        std::string text;
        capture(std::string(KOR_AGENT_BIN) + " ctl --socket " + s.sock + " status", &text);
        EXPECT_NE(text.find("the origin went READ-ONLY: "), std::string::npos) << text;
        // Writes were lost: the stop says it was not clean, and why.
        EXPECT_NE(s.ctl("stop", &r), 0) << r.dump();
        EXPECT_FALSE(r.value("clean", true)) << r.dump();
        std::string error = r.value("error", "");
        EXPECT_NE(error.find("writes to the origin failed while it was served (the origin's "
                             "filesystem at " +
                             s.mnt + " went read-only: the filesystem under the image (" + d +
                             ") is full"),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find("not a clean end"), std::string::npos) << error;
        EXPECT_EQ(s.wait_exit(), 1) << s.log_text();
}

// A crashed server's backing files are cleared by the next server even when
// it is given another --cow-dir; a link or a file it did not make stays.
TEST(ServeRestart, StaleBackingFilesOfAnEarlierCowDirAreCleared)
{
        ZEL_REQUIRE_HOST_BRIDGE();
        served s;
        ASSERT_TRUE(s.make_image());
        const std::string &t = s.tmp.path;
        std::string c1 = t + "/cow1", c2 = t + "/cow2";
        ASSERT_EQ(sh("mkdir -m 0700 " + c1 + " " + c2 + " && echo precious > " + t + "/victim"), 0);
        ASSERT_EQ(s.start({"--cow-dir", c1}), "");
        json r;
        ASSERT_EQ(s.ctl("snapshot --mount " + t + "/snap", &r), 0) << s.log_text();
        ASSERT_EQ(sh("ls " + c1 + " | grep -q cow_zel"), 0) << "no backing files to leave";
        kill(s.pid, SIGKILL);
        waitpid(s.pid, nullptr, 0);
        // Planted with the dead server's name pattern: a link to someone's
        // file, and a file whose owner is not the server.
        std::string stale = c1 + "/disk.img.kor-snapshot-" + std::to_string(s.pid) + "-9-";
        ASSERT_EQ(sh("ln -s " + t + "/victim " + stale + "link && touch " + stale +
                     "theirs && chown 65534 " + stale + "theirs"),
                  0);
        s.pid = -1;
        ASSERT_EQ(s.start({"--cow-dir", c2}), "");
        EXPECT_NE(s.log_text().find("removed stale backing file " + c1 + "/"), std::string::npos)
            << s.log_text();
        std::string left;
        EXPECT_EQ(capture("ls " + c1, &left), 0);
        EXPECT_EQ(left.find(".cow_zel"), std::string::npos) << "stale backing files stay: " << left;
        EXPECT_NE(left.find("link"), std::string::npos) << left;
        EXPECT_NE(left.find("theirs"), std::string::npos) << left;
        EXPECT_EQ(sh("grep -qx precious " + t + "/victim"), 0);
        ASSERT_EQ(s.ctl("stop", &r), 0);
        EXPECT_EQ(s.wait_exit(), 0) << s.log_text();
}

// A served image is locked: a second server (another host mount of the same
// filesystem) and a standalone backup are refused, naming the server.
TEST_F(Serve, TheImageHasOneUserAtATime)
{
        const std::string &t = s.tmp.path;
        std::string holder =
            "is in use by pid " + std::to_string(s.pid) + " (kor-agent serve " + s.img;
        const std::string others[] = {
            " serve " + s.img + " --mount " + t + "/mnt2 --socket " + t + "/s2 --export " + t +
                "/e2",
            " backup " + s.img + " --out " + t + "/b.img",
        };
        for (const std::string &args : others) {
                std::string out;
                EXPECT_NE(
                    capture("timeout 120 " + std::string(KOR_AGENT_BIN) + args + " 2>&1", &out), 0)
                    << args;
                EXPECT_NE(out.find(holder), std::string::npos) << args << ": " << out;
        }
        EXPECT_FALSE(zel::host::is_mount_point(t + "/mnt2"));
        json r;
        ASSERT_EQ(s.ctl("status", &r), 0);
        ASSERT_EQ(s.ctl("stop", &r), 0);
        EXPECT_EQ(s.wait_exit(), 0) << s.log_text();
        std::string out;
        EXPECT_EQ(capture(std::string(KOR_AGENT_BIN) + others[1] + " 2>&1", &out), 0) << out;
}

// A process whose working directory is `dir`, until kill_holder.
pid_t start_holder(const std::string &dir)
{
        pid_t pid = fork();
        if (pid == 0) {
                if (chdir(dir.c_str()) != 0)
                        _exit(2);
                execlp("sleep", "sleep", "600", nullptr);
                _exit(127);
        }
        // Until it sits there.
        std::string want = dir;
        poll_until(
            [&] {
                    char buf[4096];
                    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf,
                                         sizeof(buf));
                    std::string comm;
                    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
                    return n > 0 && std::string(buf, (size_t)n) == want && comm == "sleep";
            },
            std::chrono::seconds(30), std::chrono::milliseconds(10));
        return pid;
}

void kill_holder(pid_t pid)
{
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
}

// A shell sitting in a held snapshot's mount: release and stop are refused
// naming it and the server goes on answering; once it is gone both work.
// SIGTERM with such a holder still ends the server, in bounded time, and
// says which session it could not stop.
TEST_F(Serve, BusySnapshotMountsAreRefusedNamingTheirHolders)
{
        const std::string &t = s.tmp.path;
        json r;
        ASSERT_EQ(s.ctl("snapshot --mount " + t + "/snap", &r), 0) << s.log_text();
        int id = r.value("session", 0);
        pid_t holder = start_holder(t + "/snap");
        std::string named = "zel" + std::to_string(id) + " at " + t + "/snap is busy: pid " +
                            std::to_string(holder) + " (sleep, cwd " + t + "/snap)";
        for (const char *cmd : {"release ", "stop"}) {
                std::string args = std::string(cmd) + (cmd[0] == 'r' ? t + "/snap" : "");
                EXPECT_NE(s.ctl(args, &r), 0) << args;
                EXPECT_NE(r.value("error", "").find(named), std::string::npos) << r.dump();
                ASSERT_EQ(s.ctl("status", &r), 0) << "the server stopped answering after " << args;
                ASSERT_EQ(r["sessions"].size(), 1u);
                EXPECT_EQ(r["sessions"][0].value("mount", ""), t + "/snap");
        }
        EXPECT_TRUE(zel::host::is_mount_point(t + "/snap"));
        kill_holder(holder);
        ASSERT_EQ(s.ctl("release " + t + "/snap", &r), 0) << r.dump() << s.log_text();
        EXPECT_FALSE(zel::host::is_mount_point(t + "/snap"));

        ASSERT_EQ(s.ctl("snapshot --mount " + t + "/snap", &r), 0) << s.log_text();
        holder = start_holder(t + "/snap");
        kill(s.pid, SIGTERM);
        int st = s.wait_exit(); // 30 s at most
        kill_holder(holder);
        EXPECT_EQ(st, 1) << "the server did not end, or claimed a clean end: " << s.log_text();
        EXPECT_NE(s.log_text().find("could not be stopped"), std::string::npos) << s.log_text();
        // What it had to leave, the next server clears.
        ASSERT_EQ(s.start(), "");
        ASSERT_EQ(s.ctl("stop", &r), 0) << s.log_text();
        EXPECT_EQ(s.wait_exit(), 0) << s.log_text();
        EXPECT_EQ(s.leftovers(), "");
}

// A process with `path` open for writing, until kill_holder.
pid_t start_file_holder(const std::string &path)
{
        pid_t pid = fork();
        if (pid == 0) {
                int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
                if (fd < 0 || dup2(fd, 7) < 0)
                        _exit(2);
                execlp("sleep", "sleep", "600", nullptr);
                _exit(127);
        }
        std::string want = "/proc/" + std::to_string(pid) + "/fd/7";
        poll_until(
            [&] {
                    char buf[4096];
                    ssize_t n = readlink(want.c_str(), buf, sizeof(buf));
                    std::string comm;
                    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
                    return n > 0 && std::string(buf, (size_t)n) == path && comm == "sleep";
            },
            std::chrono::seconds(30), std::chrono::milliseconds(10));
        return pid;
}

// A file held open on the origin's mount: a plain stop is refused naming
// the holder, and the server goes on answering; a forced stop and SIGTERM
// end the server (its unmount lazy) and never call that a clean end.
TEST_F(Serve, ABusyOriginMountRefusesAStopAndAForcedOneIsNotClean)
{
        const char *ends[] = {"stop --force", "SIGTERM"};
        for (const char *how : ends) {
                std::string held = s.mnt + "/held";
                pid_t holder = start_file_holder(held);
                json r;
                EXPECT_NE(s.ctl("stop", &r), 0) << how;
                std::string named = "the origin's mount " + s.mnt + " is busy: pid " +
                                    std::to_string(holder) + " (sleep, " + held + ")";
                EXPECT_NE(r.value("error", "").find(named), std::string::npos) << r.dump();
                ASSERT_EQ(s.ctl("status", &r), 0) << "the server stopped answering";
                if (how[0] == 's') {
                        EXPECT_NE(s.ctl(how, &r), 0) << r.dump();
                        EXPECT_EQ(r.value("clean", true), false) << r.dump();
                } else {
                        kill(s.pid, SIGTERM);
                }
                int st = s.wait_exit();
                kill_holder(holder);
                EXPECT_EQ(st, 1) << how << ": claimed a clean end: " << s.log_text();
                EXPECT_NE(s.log_text().find("unmounted lazily"), std::string::npos) << s.log_text();
                ASSERT_EQ(s.start(), "") << how;
        }
        json r;
        ASSERT_EQ(s.ctl("stop", &r), 0) << s.log_text();
        EXPECT_EQ(s.wait_exit(), 0) << s.log_text();
        EXPECT_EQ(s.leftovers(), "");
}

// A held snapshot whose session failed (its backing files' directory is
// full) is never passed off as good: its device file fails reads with EIO,
// status shows it FAILED with the reason, release says it had failed, and
// the failure stays counted after the release.
TEST(ServeFailed, AFailedHeldSnapshotIsNeverReadAsGood)
{
        ZEL_REQUIRE_HOST_BRIDGE();
        served s;
        ASSERT_TRUE(s.make_image());
        std::string cow = s.tmp.sub("cow");
        scoped_tmpfs cow_fs(cow, "1m");
        ASSERT_TRUE(cow_fs.mounted);
        ASSERT_EQ(s.start({"--cow-dir", cow}), "");
        const std::string &t = s.tmp.path;
        json r;
        ASSERT_EQ(s.ctl("snapshot --mount " + t + "/snap", &r), 0) << s.log_text();
        int id = r.value("session", 0);
        std::string zel_file = r.value("device_file", "");
        ASSERT_EQ(sh("dd if=" + zel_file + " of=/dev/null bs=4k count=16 iflag=direct status=none"),
                  0)
            << "a good snapshot's device file reads";
        // 16 MiB of new data over a snapshot whose chunks fit 1 MiB.
        ASSERT_EQ(sh("dd if=/dev/urandom of=" + s.mnt +
                     "/big bs=1M count=16 conv=fsync status=none && sync"),
                  0);
        EXPECT_NE(sh("dd if=" + zel_file + " of=/dev/null bs=4k count=16 iflag=direct 2>/dev/null"),
                  0)
            << "the failed snapshot's device file still reads";
        ASSERT_EQ(s.ctl("status", &r), 0);
        ASSERT_EQ(r["sessions"].size(), 1u);
        const json &snap = r["sessions"][0];
        EXPECT_TRUE(snap.value("error", false)) << r.dump();
        EXPECT_TRUE(snap.value("failed", false)) << r.dump();
        std::string reason = snap.value("reason", "");
        EXPECT_TRUE(reason == "FILE IO ERROR" || reason == "USER QUOTA REACHED") << r.dump();
        EXPECT_EQ(r["errors"].value("sessions_failed_since_start", 0), 1);
        EXPECT_GE(r["export"].value("errors", 0), 1);
        std::string text;
        capture(std::string(KOR_AGENT_BIN) + " ctl --socket " + s.sock + " status", &text);
        EXPECT_NE(text.find("FAILED: " + reason), std::string::npos) << text;

        capture(std::string(KOR_AGENT_BIN) + " ctl --socket " + s.sock + " release " +
                    std::to_string(id),
                &text);
        EXPECT_NE(text.find("released zel" + std::to_string(id) + ", which had FAILED: " + reason),
                  std::string::npos)
            << text;
        ASSERT_EQ(s.ctl("status", &r), 0);
        EXPECT_EQ(r["sessions"].size(), 0u);
        EXPECT_EQ(r["errors"].value("sessions_failed_since_start", 0), 1);
        ASSERT_EQ(r["errors"]["failed_sessions"].size(), 1u);
        EXPECT_NE(r["errors"]["failed_sessions"][0].get<std::string>().find(
                      "zel" + std::to_string(id) + " (held at " + t + "/snap): " + reason),
                  std::string::npos)
            << r.dump();
        // A fresh snapshot is good again.
        ASSERT_EQ(sh("rm " + s.mnt + "/big && sync"), 0);
        ASSERT_EQ(s.ctl("snapshot --mount " + t + "/snap", &r), 0) << s.log_text();
        EXPECT_EQ(sh("dd if=" + r.value("device_file", "") +
                     " of=/dev/null bs=4k count=16 iflag=direct status=none"),
                  0);
        ASSERT_EQ(s.ctl("stop", &r), 0) << s.log_text();
        EXPECT_EQ(s.wait_exit(), 0) << s.log_text();
        EXPECT_EQ(sh("umount " + cow), 0);
        EXPECT_EQ(s.leftovers(), "");
}

// Sends one raw line to the server; its answer.
json raw_request(const std::string &sock, const std::string &line)
{
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", sock.c_str());
        std::string got;
        if (connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0 &&
            write(fd, line.data(), line.size()) == (ssize_t)line.size()) {
                char c;
                while (read(fd, &c, 1) == 1 && c != '\n')
                        got += c;
        }
        close(fd);
        return json::parse(got, nullptr, false);
}

// ctl snapshot --mount takes only an empty directory or a new name outside
// /proc, /sys, /dev and the served mount; a snapshot that fails removes the
// directory it made, and only that.
TEST(ServeMountDirs, RefusedAndFailedSnapshotsLeaveNoDirectory)
{
        ZEL_REQUIRE_HOST_BRIDGE();
        served s;
        ASSERT_TRUE(s.make_image());
        const std::string &t = s.tmp.path;
        std::string cow = t + "/cow";
        ASSERT_EQ(sh("mkdir -m 0700 " + cow + " && mkdir " + t + "/full " + t + "/empty && touch " +
                     t + "/full/f"),
                  0);
        ASSERT_EQ(s.start({"--cow-dir", cow}), "");
        json r;
        const std::string refused[][2] = {
            {"/proc/self", "is a symbolic link"},  {"/proc/1", "lies under /proc"},
            {"/sys/kernel", "lies under /sys"},    {t + "/full", "is not empty"},
            {s.mnt + "/snap", "lies in " + s.mnt}, {s.exp + "/snap", "lies in " + s.exp},
        };
        for (const auto &c : refused) {
                EXPECT_EQ(s.ctl("snapshot --mount " + c[0], &r), 1) << c[0];
                EXPECT_NE(r.value("error", "").find(c[1]), std::string::npos)
                    << c[0] << " -> " << r.dump();
        }
        EXPECT_NE(access((s.mnt + "/snap").c_str(), F_OK), 0);
        // The backing files cannot be made: the snapshot fails.
        ASSERT_EQ(sh("rmdir " + cow), 0);
        EXPECT_EQ(s.ctl("snapshot --mount " + t + "/new", &r), 1) << r.dump();
        EXPECT_NE(access((t + "/new").c_str(), F_OK), 0)
            << "the failed snapshot left its directory";
        EXPECT_EQ(s.ctl("snapshot --mount " + t + "/empty", &r), 1) << r.dump();
        EXPECT_EQ(access((t + "/empty").c_str(), F_OK), 0) << "a directory it did not make went";
        ASSERT_EQ(s.ctl("status", &r), 0);
        EXPECT_EQ(r["sessions"].size(), 0u) << r.dump();
        ASSERT_EQ(s.ctl("stop", &r), 0);
        EXPECT_EQ(s.wait_exit(), 0) << s.log_text();
        EXPECT_EQ(s.leftovers(), "");
}

// A connection to the server's socket that has sent nothing yet; -1.
int idle_client(const std::string &sock)
{
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", sock.c_str());
        if (fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
                close(fd);
                return -1;
        }
        return fd;
}

// Clients that connect and send nothing hold up no one: a status answers
// beside them, idle or during a backup, and each of them is still answered
// when it does send; a ctl whose server never answers gives up, saying so.
TEST_F(Serve, IdleClientsAndBackupsHoldUpNoStatus)
{
        const std::string &t = s.tmp.path;
        std::vector<int> idle;
        for (int i = 0; i < 6; i++)
                idle.push_back(idle_client(s.sock));
        for (int fd : idle)
                ASSERT_GE(fd, 0);
        json r;
        // Served one at a time, the idle clients held a status for a minute.
        ASSERT_EQ(s.ctl("--timeout 5 status", &r), 0) << r.dump() << s.log_text();
        std::string line = "{\"cmd\": \"status\"}\n", got;
        ASSERT_EQ(write(idle[0], line.data(), line.size()), (ssize_t)line.size());
        char c;
        while (read(idle[0], &c, 1) == 1 && c != '\n')
                got += c;
        EXPECT_EQ(json::parse(got, nullptr, false).value("ok", false), true) << got;

        ASSERT_EQ(sh("dd if=/dev/urandom of=" + s.mnt + "/data bs=1M count=48 status=none && sync"),
                  0);
        std::string out;
        std::thread b([&] {
                capture(std::string(KOR_AGENT_BIN) + " ctl --json --socket " + s.sock +
                            " backup --out " + t + "/b.img 2>/dev/null",
                        &out);
        });
        json copy;
        for (int i = 0; i < 2000 && !copy.is_object(); i++) {
                ASSERT_EQ(s.ctl("--timeout 5 status", &r), 0) << r.dump();
                copy = r.value("copy", json());
        }
        b.join();
        EXPECT_TRUE(copy.is_object()) << "no status showed the running backup";
        EXPECT_EQ(json::parse(out, nullptr, false).value("ok", false), true) << out;
        for (int fd : idle)
                close(fd);

        // A socket that takes connections and never answers.
        std::string mute = t + "/mute.sock";
        int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", mute.c_str());
        ASSERT_EQ(bind(lfd, (struct sockaddr *)&a, sizeof(a)), 0);
        ASSERT_EQ(listen(lfd, 4), 0);
        EXPECT_EQ(capture(std::string(KOR_AGENT_BIN) + " ctl --json --timeout 1 --socket " + mute +
                              " status 2>/dev/null",
                          &out),
                  1);
        EXPECT_NE(
            json::parse(out, nullptr, false).value("error", "").find("gave no answer within 1 s"),
            std::string::npos)
            << out;
        close(lfd);
        ASSERT_EQ(s.ctl("stop", &r), 0) << r.dump();
        EXPECT_EQ(s.wait_exit(), 0) << s.log_text();
}

TEST_F(Serve, BadRequestsAreRefusedAndChangeNothing)
{
        const std::string &t = s.tmp.path;
        struct {
                const char *line;
                const char *error; // part of the answer's error
        } cases[] = {
            {"not json\n", "bad request"},
            {"[1, 2]\n", "bad request"},
            {"{\"cmd\": \"format\"}\n", "unknown command"},
            {"{\"cmd\": \"backup\"}\n", "\"out\" is missing"},
            {"{\"cmd\": \"backup\", \"out\": \"rel.img\"}\n", "absolute path"},
            {"{\"cmd\": \"incremental\", \"out\": \"/tmp/x.img\"}\n", "no backup to build on"},
            {"{\"cmd\": \"release\", \"session\": 7}\n", "no held snapshot zel7 (held: none)"},
        };
        for (const auto &c : cases) {
                json r = raw_request(s.sock, c.line);
                ASSERT_TRUE(r.is_object()) << c.line;
                EXPECT_FALSE(r.value("ok", true)) << c.line;
                EXPECT_NE(r.value("error", "").find(c.error), std::string::npos)
                    << c.line << " -> " << r.dump();
        }
        json r;
        // A backup into the served filesystem would fill what it copies.
        EXPECT_NE(s.ctl("backup --out " + s.mnt + "/self.img", &r), 0);
        EXPECT_NE(r.value("error", "").find("served filesystem"), std::string::npos) << r.dump();
        // Nor over the served image or a device of the export, under any name.
        ASSERT_EQ(sh("ln " + s.img + " " + t + "/hard.img && ln -s " + s.img + " " + t +
                     "/sym.img && ln -s " + s.exp + "/sda1 " + t + "/dev.img"),
                  0);
        const std::string live_out[][2] = {
            {s.img, "is the origin image"},          {t + "/hard.img", "is the origin image"},
            {t + "/sym.img", "is the origin image"}, {s.exp + "/sda1", "device file"},
            {t + "/dev.img", "device file"},         {s.exp + "/sda", "device export"},
        };
        for (const auto &c : live_out) {
                EXPECT_NE(s.ctl("backup --out " + c[0], &r), 0) << c[0];
                EXPECT_NE(r.value("error", "").find(c[1]), std::string::npos)
                    << c[0] << " -> " << r.dump();
        }

        // The socket is root's alone.
        struct stat st;
        ASSERT_EQ(stat(s.sock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
                if (setgid(65534) != 0 || setuid(65534) != 0)
                        _exit(2);
                json nr = raw_request(s.sock, "{\"cmd\": \"stop\"}\n");
                _exit(nr.is_object() && nr.value("ok", false) ? 1 : 0);
        }
        int cst;
        ASSERT_EQ(waitpid(child, &cst, 0), child);
        EXPECT_TRUE(WIFEXITED(cst) && WEXITSTATUS(cst) == 0);

        // Still serving, and nothing counted but the refusals.
        ASSERT_EQ(s.ctl("status", &r), 0);
        EXPECT_EQ(r["sessions"].size(), 0u);
        EXPECT_EQ(r["errors"].value("commands_failed", 0),
                  (int)(std::size(cases) + std::size(live_out)) + 1);
        ASSERT_EQ(s.ctl("backup --out " + t + "/ok.img", &r), 0) << s.log_text();
        EXPECT_EQ(sh("e2fsck -fn " + t + "/ok.img >/dev/null 2>&1"), 0);

        // An existing --out is kept unless --force; a failure under --json
        // is one object with the errno's name and the session's text.
        EXPECT_EQ(s.ctl("backup --out " + t + "/ok.img", &r), 1);
        EXPECT_NE(r.value("error", "").find(t + "/ok.img exists already: add --force"),
                  std::string::npos)
            << r.dump();
        EXPECT_TRUE(r.contains("errno_name") && r.contains("session_error")) << r.dump();
        EXPECT_EQ(s.ctl("backup --force --out " + t + "/ok.img", &r), 0) << r.dump();
        std::string out;
        EXPECT_EQ(capture(std::string(KOR_AGENT_BIN) + " ctl --json --socket " + t +
                              "/none.sock status 2>/dev/null",
                          &out),
                  1);
        json nr = json::parse(out, nullptr, false);
        EXPECT_EQ(nr.value("errno_name", ""), "ENOENT") << out;

        // A held snapshot is released by its device name as well.
        ASSERT_EQ(s.ctl("snapshot --mount " + t + "/then", &r), 0) << s.log_text();
        std::string name = "zel" + std::to_string(r.value("session", 0));
        ASSERT_EQ(s.ctl("release " + name, &r), 0) << r.dump();
        EXPECT_EQ("zel" + std::to_string(r.value("session", 0)), name);
        ASSERT_EQ(s.ctl("stop", &r), 0);
        EXPECT_EQ(s.wait_exit(), 0) << s.log_text();
        EXPECT_EQ(s.leftovers(), "");
}

} // namespace
