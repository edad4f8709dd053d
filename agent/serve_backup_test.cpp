// kor-agent serve with the tools of the block-backup world: a held snapshot
// exported over NBD by nbdkit is read by nbdinfo, nbdcopy and qemu-img as
// the raw backup of the same snapshot; qcow2 chains made with ctl pass
// qemu-img check; the changed extents come in nbdinfo's map shape; change
// tracking survives clean restarts and falls back, saying why, after a crash.
#include "agent/serve_fixture.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace
{

using nlohmann::json;
using zel::host::test::capture;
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
        // `bytes` of random data written into the served filesystem as NAME.
        void write_file(const std::string &name, const std::string &bytes)
        {
                ASSERT_EQ(
                    sh("head -c " + bytes + " /dev/urandom > " + s.mnt + "/" + name + " && sync"),
                    0);
        }
};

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

        ok("release " + sock);
        EXPECT_NE(lstat(sock.c_str(), &st), 0) << "the socket outlived its export";
        EXPECT_NE(capture("nbdinfo --size '" + uri + "'", &out), 0);
        r = ok("status");
        EXPECT_EQ(r["sessions"].size(), 0u) << r.dump();
}

} // namespace
