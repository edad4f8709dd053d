// kor-agent serve with the tools of the block-backup world: a held snapshot
// exported over NBD by nbdkit is read by nbdinfo, nbdcopy and qemu-img as
// the raw backup of the same snapshot; qcow2 chains made with ctl pass
// qemu-img check; the changed extents come in nbdinfo's map shape; change
// tracking survives clean restarts and falls back, saying why, after a crash.
#include "agent/serve_fixture.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using nlohmann::json;
using zel::host::test::capture;
using zel::host::test::scoped_tmpfs;
using zel::host::test::served;
using zel::host::test::sh;

class ServeBackup : public ::testing::Test
{
      protected:
        served s;

        void SetUp() override
        {
                ZEL_REQUIRE_HOST_BRIDGE();
                ASSERT_FALSE(s.tmp.path.empty());
                ASSERT_TRUE(s.make_image());
                ASSERT_EQ(s.start(), "");
        }
        std::string path(const std::string &name) const
        {
                return s.tmp.path + "/" + name;
        }
        // ctl ARGS that must succeed; its answer.
        json ok(const std::string &args)
        {
                json r;
                EXPECT_EQ(s.ctl(args, &r), 0) << args << ": " << r.dump() << "\n" << s.log_text();
                return r;
        }
        // `bytes` of random data written into the served filesystem as NAME
        // (synced unless told not to), with a copy beside the image.
        void write_file(const std::string &name, const std::string &bytes, bool sync = true)
        {
                ASSERT_EQ(sh("head -c " + bytes + " /dev/urandom > " + s.mnt + "/" + name +
                             (sync ? " && sync" : "") + " && cp " + s.mnt + "/" + name + " " +
                             path(name + ".copy")),
                          0);
        }
        // A clean stop and a new start of the server.
        void restart()
        {
                json r = ok("stop");
                EXPECT_TRUE(r.value("clean", false)) << s.log_text();
                ASSERT_EQ(s.wait_exit(), 0) << s.log_text();
                ASSERT_EQ(s.start(), "");
        }
        // The file NAME inside the filesystem image `fs` equals its copy.
        bool holds(const std::string &fs, const std::string &name)
        {
                return sh("debugfs -R 'dump /" + name + " " + path(name + ".out") + "' " + fs +
                          " >/dev/null 2>&1 && cmp -s " + path(name + ".out") + " " +
                          path(name + ".copy")) == 0;
        }
};

std::string read_all(const std::string &p)
{
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ServeBackup, NbdExportOfAHeldSnapshotReadsAsItsRawBackup)
{
        write_file("f", "3M");
        ASSERT_EQ(sh("cp " + s.mnt + "/f " + path("f.then")), 0);
        std::string sock = path("snap.nbd");
        json r = ok("snapshot --nbd " + sock);
        ASSERT_TRUE(r.contains("nbd_uri")) << r.dump();
        std::string uri = r["nbd_uri"];
        int id = r["session"];
        struct stat st;
        ASSERT_EQ(lstat(sock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the socket is open to others";
        // The origin moves on; the export must not.
        write_file("f", "3M");

        r = ok("backup --from " + std::to_string(id) + " --out " + path("held.raw"));
        EXPECT_EQ(r.value("held", false), true);
        std::string out;
        ASSERT_EQ(capture("nbdinfo --json '" + uri + "'", &out), 0) << out;
        auto info = json::parse(out, nullptr, false);
        ASSERT_TRUE(info.contains("exports")) << out;
        EXPECT_EQ(info["exports"][0].value("export-size", 0ull), (uint64_t)r["bytes"]);
        EXPECT_EQ(info["exports"][0].value("is_read_only", false), true);
        ASSERT_EQ(capture("nbdcopy '" + uri + "' " + path("nbdcopy.raw"), &out), 0) << out;
        EXPECT_EQ(sh("cmp -s " + path("nbdcopy.raw") + " " + path("held.raw")), 0);
        ASSERT_EQ(capture("qemu-img convert -O raw '" + uri + "' " + path("convert.raw"), &out), 0)
            << out;
        EXPECT_EQ(sh("cmp -s " + path("convert.raw") + " " + path("held.raw")), 0);
        EXPECT_EQ(capture("e2fsck -fn " + path("held.raw"), &out), 0) << out;
        ASSERT_EQ(capture("debugfs -R 'dump /f " + path("f.dump") + "' " + path("held.raw"), &out),
                  0);
        EXPECT_EQ(sh("cmp -s " + path("f.dump") + " " + path("f.then")), 0)
            << "the export is not the snapshot's point in time";

        // A socket path that exists is refused and left alone; so is a second
        // export of the same snapshot.
        ASSERT_EQ(sh("echo keep > " + path("taken")), 0);
        EXPECT_NE(s.ctl("snapshot --nbd " + path("taken"), &r), 0);
        EXPECT_NE(r.value("error", "").find("exists: refused"), std::string::npos) << r.dump();
        EXPECT_EQ(sh("grep -qx keep " + path("taken")), 0);
        EXPECT_NE(s.ctl("export " + std::to_string(id) + " --nbd " + path("other.nbd"), &r), 0);

        // A restore onto the image the server holds is refused.
        EXPECT_NE(capture(std::string(KOR_AGENT_BIN) + " restore " + path("held.raw") + " --to " +
                              s.img + " --partition 1 2>&1",
                          &out),
                  0);
        EXPECT_NE(out.find("held by another process"), std::string::npos) << out;

        ok("release " + sock);
        EXPECT_NE(lstat(sock.c_str(), &st), 0) << "the socket outlived its export";
        EXPECT_NE(capture("nbdinfo --size '" + uri + "'", &out), 0);
        r = ok("status");
        EXPECT_EQ(r["sessions"].size(), 0u) << r.dump();

        // Others get in only when asked.
        r = ok("snapshot --nbd " + sock + " --nbd-mode 660");
        ASSERT_EQ(lstat(sock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        ok("release " + std::to_string(r.value("session", 0)));
}

// The extents since a backup come in nbdinfo's map shape, cover the whole
// device in order, and name every block that differs in a later backup.
TEST_F(ServeBackup, ChangesSinceABackupCoverEveryBlockThatDiffers)
{
        write_file("a", "2M");
        ok("backup --out " + path("b0.raw"));
        write_file("b", "3M");
        ASSERT_EQ(sh("rm " + s.mnt + "/a && sync"), 0);
        json r = ok("backup --out " + path("b1.raw"));
        uint64_t bytes = r["bytes"];

        json map;
        ASSERT_EQ(s.ctl("changes --since " + path("b0.raw"), &map), 0) << s.log_text();
        ASSERT_TRUE(map.is_array()) << map.dump();
        uint64_t pos = 0, dirty = 0;
        std::vector<std::pair<uint64_t, uint64_t>> dirt;
        for (const json &e : map) {
                ASSERT_TRUE(e.contains("offset") && e.contains("length") && e.contains("type") &&
                            e.contains("description"))
                    << e.dump();
                EXPECT_EQ(e["offset"].get<uint64_t>(), pos) << "not contiguous";
                int type = e["type"];
                EXPECT_EQ(e["description"], type ? "dirty" : "clean");
                if (type) {
                        dirt.push_back({pos, pos + e["length"].get<uint64_t>()});
                        dirty += e["length"].get<uint64_t>();
                }
                pos += e["length"].get<uint64_t>();
        }
        EXPECT_EQ(pos, bytes);
        EXPECT_GE(dirty, 3u << 20);
        EXPECT_LT(dirty, bytes / 4);
        std::string b0 = read_all(path("b0.raw")), b1 = read_all(path("b1.raw"));
        ASSERT_EQ(b0.size(), bytes);
        ASSERT_EQ(b1.size(), bytes);
        size_t missed = 0, d = 0;
        for (uint64_t off = 0; off < bytes; off += 4096) {
                while (d < dirt.size() && dirt[d].second <= off)
                        d++;
                bool in = d < dirt.size() && dirt[d].first <= off;
                if (!in && b0.compare(off, 4096, b1, off, 4096) != 0)
                        missed++;
        }
        EXPECT_EQ(missed, 0u) << "blocks changed but not listed";

        std::string out;
        EXPECT_EQ(
            capture(std::string(KOR_AGENT_BIN) + " ctl --socket " + s.sock + " changes", &out), 0);
        EXPECT_NE(out.find("clean"), std::string::npos) << out;
        EXPECT_NE(s.ctl("changes --since " + path("nothing.raw"), &r), 0);
}

// A backup's change map outlives two clean stops: the incremental after
// them copies only what changed, and the chain holds every file written in
// each of the three serves, one of them never synced before its stop.
TEST_F(ServeBackup, TrackingSurvivesTwoCleanRestarts)
{
        ok("backup --format qcow2 --out " + path("b0.qcow2"));
        write_file("one", "2M");
        restart();
        struct stat st;
        EXPECT_EQ(stat((path("b0.qcow2") + ".kor_map").c_str(), &st), 0) << "no map was kept";
        write_file("two", "2M", false);
        restart();
        write_file("three", "2M");
        json r = ok("incremental --format qcow2 --out " + path("i1.qcow2"));
        EXPECT_TRUE(r.value("tracking", false)) << r.dump();
        EXPECT_FALSE(r.contains("fallback")) << r.dump() << s.log_text();
        uint64_t copied = r["copied_bytes"], bytes = r["bytes"];
        EXPECT_GE(copied, 6u << 20);
        EXPECT_LT(copied, bytes / 4) << "more than the changes were copied";
        EXPECT_EQ(s.log_text().find("lost"), std::string::npos) << s.log_text();

        std::string out;
        EXPECT_EQ(capture("qemu-img check " + path("i1.qcow2"), &out), 0) << out;
        ASSERT_EQ(
            capture("qemu-img convert -O raw " + path("i1.qcow2") + " " + path("flat.raw"), &out),
            0)
            << out;
        EXPECT_EQ(capture("e2fsck -fn " + path("flat.raw"), &out), 0) << out;
        for (const char *f : {"one", "two", "three"})
                EXPECT_TRUE(holds(path("flat.raw"), f)) << f;
}

// Writes made while a backup copies, drained by the commands answered
// meanwhile, still count as changes since that backup: the next incremental
// holds them.
TEST_F(ServeBackup, WritesDuringABackupReachTheNextIncremental)
{
        write_file("before", "2M");
        ASSERT_TRUE(s.hold_copies(true));
        std::string out;
        std::thread b([&] {
                capture(std::string(KOR_AGENT_BIN) + " ctl --json --socket " + s.sock +
                            " backup --out " + path("b0.raw") + " 2>/dev/null",
                        &out);
        });
        ASSERT_TRUE(s.wait_copy(path("b0.raw")).is_object()) << s.log_text();
        write_file("during", "3M");
        ok("status"); // takes the driver's change records while the copy runs
        ok("snapshot --mount " + path("snap"));
        ok("release " + path("snap"));
        ASSERT_TRUE(s.hold_copies(false));
        b.join();
        ASSERT_EQ(json::parse(out, nullptr, false).value("ok", false), true) << out;
        json r = ok("incremental --out " + path("i1.raw"));
        EXPECT_TRUE(r.value("tracking", false)) << r.dump();
        EXPECT_TRUE(holds(path("i1.raw"), "before"));
        EXPECT_TRUE(holds(path("i1.raw"), "during")) << "the incremental lost writes made during "
                                                        "its base's copy: "
                                                     << r.dump();
        EXPECT_EQ(capture("e2fsck -fn " + path("i1.raw"), &out), 0) << out;
}

// A copy that fails (its output's filesystem is full) removes its
// unfinished output and its backing files, and its reply says which.
TEST_F(ServeBackup, AFailedCopyTellsItsClientWhatItRemoved)
{
        std::string small = path("small");
        ASSERT_EQ(sh("mkdir -m 0700 " + small), 0);
        scoped_tmpfs small_fs(small, "1m");
        ASSERT_TRUE(small_fs.mounted);
        write_file("f", "8M");
        ok("backup --out " + path("b0.raw"));
        write_file("g", "4M");
        struct {
                const char *args;
                std::vector<std::string> says;
        } cases[] = {
            {"backup --out ",
             {"removed the unfinished backup " + small + "/.x.raw.kor-part-",
              " (for " + small + "/x.raw)",
              ", the backing file " + s.tmp.path + "/disk.img.kor-backup-"}},
            {"incremental --format qcow2 --out ",
             {"removed the unfinished backup " + small + "/.x.raw.kor-part-",
              ", the backing file " + s.tmp.path + "/disk.img.kor-incremental-"}},
        };
        for (const auto &c : cases) {
                json r;
                std::string args = c.args + small + "/x.raw";
                EXPECT_NE(s.ctl(args, &r), 0) << args;
                std::string error = r.value("error", "");
                for (const std::string &said : c.says)
                        EXPECT_NE(error.find(said), std::string::npos)
                            << args << ": '" << said << "' not said: " << error;
                EXPECT_GE(r["removed"].size(), 2u) << r.dump();
                std::string left;
                capture("ls -A " + small + "; ls -A " + s.tmp.path + " | grep -E 'kor-|cow_zel'",
                        &left);
                EXPECT_EQ(left, "") << args << " left files behind";
        }
        // The failed incremental left the base to build on.
        json r = ok("incremental --out " + path("i.raw"));
        EXPECT_TRUE(holds(path("i.raw"), "g"));
}

struct fallback_case {
        const char *name;
        // Between the two serves; `crash` kills the first instead of a stop.
        bool crash;
        std::function<std::string(const std::string &dir)> action;
        const char *why;
};

void PrintTo(const fallback_case &c, std::ostream *os)
{
        *os << c.name;
}

class Fallback : public ServeBackup, public ::testing::WithParamInterface<fallback_case>
{
};

// Whatever makes a saved map untrustworthy gives a full copy, said why.
TEST_P(Fallback, FullCopyWithTheReason)
{
        const fallback_case &c = GetParam();
        ok("backup --out " + path("b0.raw"));
        write_file("one", "1M");
        if (c.crash) {
                kill(s.pid, SIGKILL);
                waitpid(s.pid, nullptr, 0);
                s.pid = -1;
        } else {
                json r = ok("stop");
                ASSERT_EQ(s.wait_exit(), 0);
        }
        ASSERT_EQ(sh(c.action(s.tmp.path)), 0);
        ASSERT_EQ(s.start(), "");
        EXPECT_NE(s.log_text().find(c.why), std::string::npos) << s.log_text();
        json st = ok("status");
        EXPECT_NE(st["incremental"].value("lost", "").find(c.why), std::string::npos) << st.dump();
        json r = ok("incremental --out " + path("i.raw"));
        EXPECT_FALSE(r.value("tracking", true));
        EXPECT_NE(r.value("fallback", "").find(c.why), std::string::npos) << r.dump();
        EXPECT_EQ(r["copied_bytes"], r["bytes"]) << "not a full copy";
        std::string out;
        EXPECT_EQ(capture("e2fsck -fn " + path("i.raw"), &out), 0) << out;
        EXPECT_TRUE(holds(path("i.raw"), "one"));
        // The full copy is a new base whose tracking is whole again.
        write_file("two", "1M");
        r = ok("incremental --out " + path("i2.raw"));
        EXPECT_TRUE(r.value("tracking", false)) << r.dump();
}

INSTANTIATE_TEST_SUITE_P(
    ServeBackup, Fallback,
    ::testing::Values(
        fallback_case{"crash", true, [](const std::string &) { return std::string("true"); },
                      "did not stop cleanly"},
        fallback_case{"image_changed", false,
                      [](const std::string &d) {
                              // Into the gap between the table and the partition.
                              return "head -c 4096 /dev/urandom | dd of=" + d +
                                     "/disk.img bs=4096 seek=16 conv=notrunc status=none";
                      },
                      "changed since the last serve stopped"},
        fallback_case{"damaged_map", false,
                      [](const std::string &d) {
                              return "printf 'X' | dd of=" + d +
                                     "/b0.raw.kor_map bs=1 seek=100 conv=notrunc status=none";
                      },
                      "is damaged"},
        fallback_case{"missing_map", false,
                      [](const std::string &d) { return "rm " + d + "/b0.raw.kor_map"; },
                      "is missing"}),
    [](const ::testing::TestParamInfo<fallback_case> &i) { return std::string(i.param.name); });

} // namespace
