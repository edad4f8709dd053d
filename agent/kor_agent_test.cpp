// kor-agent end to end: the command backs up a small partitioned ext4 image
// and e2fsck accepts the result; a failing snapshot ends it with an error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

// Runs `cmd`; its exit status, with its output in *out.
int run(const std::string &cmd, std::string *out = nullptr)
{
        FILE *p = popen((cmd + " 2>&1").c_str(), "r");
        if (!p)
                return -1;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
                if (out)
                        out->append(buf, n);
        int st = pclose(p);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class KorAgentTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                char tmpl[] = "/tmp/kor_agent_test.XXXXXX";
                ASSERT_NE(mkdtemp(tmpl), nullptr);
                dir_ = tmpl;
                // 24 MiB disk, MBR, one ext4 partition filled from a folder.
                std::string out;
                std::string script = "set -e; cd " + dir_ +
                                     "\nmkdir -p tree/d\nhead -c 3000000 /dev/urandom > tree/d/blob"
                                     "\nseq 1 20000 > tree/list.txt\nln -s d/blob tree/link"
                                     "\ntruncate -s 24M disk.img"
                                     "\nprintf 'label: dos\\nstart=2048, type=83\\n' | "
                                     "sfdisk -q disk.img"
                                     "\ntruncate -s 23M part.img\nmkfs.ext4 -q -F -d tree part.img"
                                     "\ndd if=part.img of=disk.img bs=1M seek=1 conv=notrunc "
                                     "status=none\nsha1sum disk.img > disk.sum\n";
                FILE *f = fopen((dir_ + "/make.sh").c_str(), "w");
                ASSERT_NE(f, nullptr);
                fputs(script.c_str(), f);
                fclose(f);
                ASSERT_EQ(run("bash " + dir_ + "/make.sh", &out), 0) << out;
        }
        void TearDown() override
        {
                run("rm -rf " + dir_);
        }
        std::string dir_;
};

TEST_F(KorAgentTest, BackupOfAPartitionPassesE2fsck)
{
        std::string out;
        std::string cmd = std::string(KOR_AGENT_BIN) + " backup " + dir_ + "/disk.img --out " +
                          dir_ + "/backup.img --threads 2 --buffer 256K --json";
        ASSERT_EQ(run(cmd, &out), 0) << out;
        auto j = nlohmann::json::parse(out.substr(out.find('{')), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << out;
        EXPECT_EQ(j["bytes"], 23ull << 20);
        struct stat st;
        ASSERT_EQ(stat((dir_ + "/backup.img").c_str(), &st), 0);
        EXPECT_EQ((uint64_t)st.st_size, 23ull << 20);
        std::string fsck;
        EXPECT_EQ(run("e2fsck -fn " + dir_ + "/backup.img", &fsck), 0) << fsck;
        EXPECT_EQ(run("cmp -s " + dir_ + "/backup.img " + dir_ + "/part.img"), 0)
            << "the backup differs from the partition it was taken of";
        EXPECT_EQ(run("cd " + dir_ + " && sha1sum -c --quiet disk.sum"), 0)
            << "the origin image changed";
        // No backing file is left behind.
        EXPECT_NE(run("ls " + dir_ + " | grep -q cow_zel"), 0);
}

TEST_F(KorAgentTest, LiveBackupWithAFileRewriteStaysConsistent)
{
        std::string out;
        std::string cmd = std::string(KOR_AGENT_BIN) + " backup " + dir_ + "/disk.img --out " +
                          dir_ + "/backup.img --workload file:/d/blob";
        ASSERT_EQ(run(cmd, &out), 0) << out;
        EXPECT_NE(out.find("chunks saved by copy-on-write"), std::string::npos) << out;
        // Every phase is said and timed, in order, and the summary counts them all.
        const char *phases[] = {"workload file:/d/blob layout: ",
                                "machine boot and image attach: ",
                                "snapshot and I/O threads: ",
                                "two rewrites by the workload under the snapshot: ",
                                "backup: 100%",
                                "one more rewrite by the workload after the copy: ",
                                "session check and stop: ",
                                "workload stop: ",
                                "machine shutdown: ",
                                " s in all (the copy "};
        size_t at = 0;
        for (const char *p : phases) {
                size_t next = out.find(p, at);
                ASSERT_NE(next, std::string::npos) << "'" << p << "' missing or out of order:\n"
                                                   << out;
                at = next;
        }
        std::string fsck;
        EXPECT_EQ(run("e2fsck -fn " + dir_ + "/backup.img", &fsck), 0) << fsck;
        EXPECT_EQ(run("e2fsck -fn '" + dir_ + "/disk.img?offset=1048576'", &fsck), 0) << fsck;
}

// With a tight bound on the pages copies may hold, a live rewrite is held back
// rather than the session failed: the backup is whole and consistent.
TEST_F(KorAgentTest, LiveBackupUnderATightCopyPageBoundStaysConsistent)
{
        std::string out;
        std::string cmd = std::string(KOR_AGENT_BIN) + " backup " + dir_ + "/disk.img --out " +
                          dir_ + "/backup.img --workload file:/d/blob --threads 1 " +
                          "--max-cow-pages 64 --json";
        ASSERT_EQ(run(cmd, &out), 0) << out;
        auto j = nlohmann::json::parse(out.substr(out.find('{')), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << out;
        EXPECT_GT(j["chunks_copied"].get<uint64_t>(), 0u) << out;
        std::string fsck;
        EXPECT_EQ(run("e2fsck -fn " + dir_ + "/backup.img", &fsck), 0) << fsck;
        EXPECT_NE(run(std::string(KOR_AGENT_BIN) + " backup " + dir_ + "/disk.img --out " + dir_ +
                      "/b2.img --max-cow-pages 0"),
                  0)
            << "a bound of no page is refused";
}

TEST_F(KorAgentTest, FailuresEndWithTheReasonAndAFailedStatus)
{
        struct {
                const char *args;
                const char *says;
        } cases[] = {
            {"--cow-dir /nonexistent/dir", "--cow-dir /nonexistent/dir cannot be used"},
            {"--partition 3", "has no partition 3"},
            {"--buffer 12", "staging buffer"},
            {"--workload file:/no/such/file", "no file /no/such/file"},
            {"--workload file:/d", "/d in the filesystem of DIR/disk.img is a directory, not a "
                                   "regular file"},
            {"--workload file:/link", "is a symlink, not a regular file"},
            {"--buffer huge", "--buffer: 'huge' is not a size: expected a whole number"},
            {"--buffer ''", "--buffer: '' is not a size"},
            {"--partition -1", "--partition: Value -1 not in range 0 to 255"},
        };
        for (const auto &c : cases) {
                std::string out, says = c.says;
                if (size_t at = says.find("DIR"); at != std::string::npos)
                        says.replace(at, 3, dir_);
                std::string cmd = std::string(KOR_AGENT_BIN) + " backup " + dir_ +
                                  "/disk.img --out " + dir_ + "/backup.img " + c.args;
                EXPECT_NE(run(cmd, &out), 0) << c.args;
                EXPECT_NE(out.find(says), std::string::npos) << c.args << ": " << out;
        }
        EXPECT_EQ(run("cd " + dir_ + " && sha1sum -c --quiet disk.sum"), 0);
}

// A backup that does not finish (a signal mid-copy, a full --cow-dir)
// leaves neither its output nor a temporary or backing file, and says what
// it removed.
TEST_F(KorAgentTest, AnUnfinishedBackupLeavesNothingBehind)
{
        std::string listed, bin = KOR_AGENT_BIN;
        ASSERT_EQ(run("ls -A " + dir_, &listed), 0);
        std::string small = dir_ + "/small";
        ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
        if (run("mount -t tmpfs -o size=1m,mode=0700 tmpfs " + small) != 0)
                GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
        std::string backup =
            bin + " backup " + dir_ + "/disk.img --out " + dir_ + "/b.img --workload file:/d/blob";
        // The signal comes once the snapshot is held, before the copy ends.
        struct {
                const char *name, *how, *says;
        } cases[] = {
            {"SIGINT", "INT", "interrupted by Interrupt"},
            {"SIGTERM", "TERM", "interrupted by Terminated"},
            {"a full --cow-dir", "", "is full"},
        };
        for (const auto &c : cases) {
                std::string out, log = dir_ + ".log";
                // Copies held in memory are bounded so that they reach the backing files.
                std::string cmd =
                    backup + " --cow-dir " + small + " --max-cow-pages 64 --threads 1";
                if (*c.how)
                        cmd = backup + " >" + log + " 2>&1 & p=$!\nfor i in $(seq 3000); do " +
                              "grep -qF 'under the snapshot...' " + log +
                              " && break; sleep 0.01; done\nkill -" + c.how +
                              " $p; wait $p; s=$?; cat " + log + "; rm -f " + log + "; exit $s\n";
                FILE *f = fopen((dir_ + ".sh").c_str(), "w");
                ASSERT_NE(f, nullptr);
                fputs(cmd.c_str(), f);
                fclose(f);
                EXPECT_NE(
                    run("bash " + dir_ + ".sh 2>&1; s=$?; rm -f " + dir_ + ".sh; exit $s", &out), 0)
                    << c.name << ": " << out;
                for (const char *said :
                     {c.says, "removed the unfinished backup ", "removed the backing file "})
                        EXPECT_NE(out.find(said), std::string::npos)
                            << c.name << ": '" << said << "' not said:\n"
                            << out;
                std::string now, in_small;
                run("ls -A " + dir_ + " | grep -vx small", &now);
                run("ls -A " + small, &in_small);
                EXPECT_EQ(now, listed) << c.name << " left files behind";
                EXPECT_EQ(in_small, "") << c.name << " left backing files behind";
        }
        run("umount " + small);
}

// The habits of the command line: --version, a failure under --json as an
// object on stdout with the same status, an existing output kept unless
// --force is given.
TEST_F(KorAgentTest, VersionJsonFailuresAndExistingOutputs)
{
        std::string out, err;
        std::string bin = KOR_AGENT_BIN;
        ASSERT_EQ(run(bin + " --version", &out), 0) << out;
        EXPECT_EQ(out.rfind("kor-agent ", 0), 0u) << out;
        EXPECT_NE(out.find("zeldriver"), std::string::npos) << out;

        // stdout alone must be one JSON object.
        std::string base = bin + " backup " + dir_ + "/disk.img --out " + dir_ + "/b.img";
        out.clear();
        EXPECT_EQ(run("(" + base + " --partition 3 --json 2>/dev/null)", &out), 1);
        auto j = nlohmann::json::parse(out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << out;
        EXPECT_EQ(j["ok"], false);
        EXPECT_NE(j["error"].get<std::string>().find("has no partition 3"), std::string::npos);
        EXPECT_TRUE(j.contains("errno_name") && j.contains("session_error")) << out;

        ASSERT_EQ(run("echo keep > " + dir_ + "/b.img && ln -s b.img " + dir_ + "/l.img"), 0);
        struct {
                const char *args;
                const char *says;
        } cases[] = {
            {"backup DIR/disk.img --out DIR/b.img", "--out DIR/b.img exists already: add --force"},
            {"backup DIR/disk.img --out DIR/l.img", "--out DIR/l.img exists already"},
            {"incremental DIR/disk.img --out DIR/n.img --out2 DIR/b.img",
             "--out2 DIR/b.img exists already"},
        };
        for (const auto &c : cases) {
                std::string args = c.args, says = c.says;
                for (std::string *t : {&args, &says})
                        for (size_t at; (at = t->find("DIR")) != std::string::npos;)
                                t->replace(at, 3, dir_);
                out.clear();
                EXPECT_EQ(run(bin + " " + args, &out), 1) << args;
                EXPECT_NE(out.find(says), std::string::npos) << args << ": " << out;
                EXPECT_EQ(run("grep -qx keep " + dir_ + "/b.img"), 0) << args << " overwrote it";
        }
        EXPECT_NE(access((dir_ + "/n.img").c_str(), F_OK), 0);
        out.clear();
        ASSERT_EQ(run(base + " --force --json", &out), 0) << out;
        EXPECT_EQ(run("cmp -s " + dir_ + "/b.img " + dir_ + "/part.img"), 0);
}

// Every file the command would write is checked against the origin by
// device and inode: the image itself, a hard link and a symlink to it.
TEST_F(KorAgentTest, OutputsThatAreTheOriginAreRefused)
{
        ASSERT_EQ(run("cd " + dir_ + " && ln disk.img hard.img && ln -s disk.img sym.img"), 0);
        struct {
                const char *cmd;
                const char *args;
                const char *says;
        } cases[] = {
            {"backup", "--out DIR/disk.img", "--out DIR/disk.img is the origin image"},
            {"backup", "--out DIR/hard.img", "--out DIR/hard.img is the origin image"},
            {"backup", "--out DIR/sym.img", "--out DIR/sym.img is the origin image"},
            {"backup", "--out DIR/b.img --cow-dir DIR/sym.img", "--cow-dir DIR/sym.img is the"},
            {"incremental", "--out DIR/hard.img", "--out DIR/hard.img is the origin image"},
            {"incremental", "--out DIR/b.img --out2 DIR/sym.img", "--out2 DIR/sym.img is the"},
            {"incremental", "--out DIR/b.img --out2 DIR/b.img", "is the same file as --out"},
        };
        for (const auto &c : cases) {
                std::string args = c.args, says = c.says, out;
                for (std::string *t : {&args, &says})
                        for (size_t at; (at = t->find("DIR")) != std::string::npos;)
                                t->replace(at, 3, dir_);
                std::string cmd =
                    std::string(KOR_AGENT_BIN) + " " + c.cmd + " " + dir_ + "/disk.img " + args;
                EXPECT_NE(run(cmd, &out), 0) << cmd;
                EXPECT_NE(out.find(says), std::string::npos) << cmd << ": " << out;
                EXPECT_EQ(run("cd " + dir_ + " && sha1sum -c --quiet disk.sum"), 0)
                    << cmd << " changed the origin";
        }
}

// An image in use by another process is refused with that process named,
// and usable again once it is gone (the kernel drops the lock).
TEST_F(KorAgentTest, AnImageInUseIsRefusedNamingItsHolder)
{
        std::string pid;
        ASSERT_EQ(
            run("cd " + dir_ + " && (flock -o -x disk.img sleep 120 >/dev/null 2>&1 & echo $!)",
                &pid),
            0);
        while (!pid.empty() && pid.back() == '\n')
                pid.pop_back();
        std::string cmd = std::string(KOR_AGENT_BIN) + " backup " + dir_ + "/disk.img --out " +
                          dir_ + "/backup.img";
        std::string out;
        for (int i = 0; i < 100 && run("flock -n " + dir_ + "/disk.img true") == 0; i++)
                usleep(20000);
        EXPECT_NE(run(cmd, &out), 0);
        EXPECT_NE(out.find("is in use by pid " + pid + " (flock -o -x disk.img sleep 120)"),
                  std::string::npos)
            << out;
        struct stat st;
        EXPECT_NE(stat((dir_ + "/backup.img").c_str(), &st), 0) << "the refused backup wrote";
        // Its sleep ends, then flock itself.
        run("kill $(cat /proc/" + pid + "/task/" + pid + "/children) " + pid + "; while kill -0 " +
            pid + " 2>/dev/null; do sleep 0.05; done");
        EXPECT_EQ(run(cmd, &out), 0) << out;
}

// A table that declares more than a truncated image holds fails with the
// partition, its declared size and what the image holds; a partition number
// past the table's last entry is told apart from one that starts past the end.
TEST_F(KorAgentTest, PartitionsPastTheEndOfATruncatedImageFail)
{
        ASSERT_EQ(run("cd " + dir_ +
                      " && cp disk.img short.img && truncate -s 10M short.img && cp disk.img "
                      "tiny.img && truncate -s 600K tiny.img"),
                  0);
        struct {
                const char *image;
                const char *args;
                const char *says;
        } cases[] = {
            {"short.img", "",
             "partition 1 of DIR/short.img runs past the end of the image: it is "
             "declared as 24117248 bytes from byte 1048576, but the image holds "
             "only 9437184 bytes of it (10485760 bytes in all"},
            {"tiny.img", "--partition 1",
             "partition 1 of DIR/tiny.img starts past the end of the "
             "image: it is declared as 24117248 bytes from byte "
             "1048576, but the image holds only 614400 bytes"},
            {"disk.img", "--partition 2",
             "DIR/disk.img has no partition 2: its table's last entry is partition 1"},
        };
        for (const auto &c : cases) {
                std::string out, says = c.says;
                says.replace(says.find("DIR"), 3, dir_);
                std::string cmd = std::string(KOR_AGENT_BIN) + " backup " + dir_ + "/" + c.image +
                                  " --out " + dir_ + "/backup.img " + c.args;
                EXPECT_NE(run(cmd, &out), 0) << cmd;
                EXPECT_NE(out.find(says), std::string::npos) << cmd << ": " << out;
                struct stat st;
                EXPECT_NE(stat((dir_ + "/backup.img").c_str(), &st), 0) << cmd << " wrote";
        }
}

// Backing files go only where nobody else can plant files or links: a
// --cow-dir others may write is refused; links planted at the names the
// backing files once had divert nothing; beside an --out in a directory
// others may write, the backing files get a private directory of their own.
TEST_F(KorAgentTest, BackingFilesCannotBeDivertedByPlantedLinks)
{
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root to make another user's directory";
        ASSERT_EQ(run("cd " + dir_ +
                      " && echo precious > victim && mkdir open nobodys shared && "
                      "chmod 0777 open shared && chown 65534 nobodys"),
                  0);
        struct {
                const char *dir;
                const char *says;
        } refused[] = {
            {"open", "is writable by others (mode 0777)"},
            {"nobodys", "is owned by uid 65534, not by root or this user"},
        };
        for (const auto &c : refused) {
                std::string out, cmd = std::string(KOR_AGENT_BIN) + " backup " + dir_ +
                                       "/disk.img --out " + dir_ + "/b.img --cow-dir " + dir_ +
                                       "/" + c.dir;
                EXPECT_NE(run(cmd, &out), 0) << c.dir;
                EXPECT_NE(out.find("--cow-dir " + dir_ + "/" + c.dir + " " + c.says),
                          std::string::npos)
                    << out;
                EXPECT_EQ(run("ls -A " + dir_ + "/" + c.dir + " | grep -q ."), 1) << c.dir;
        }
        // The names backing files were given before, planted as links to
        // someone else's file, in the shared directory and beside the output.
        for (const char *d : {"shared", "."})
                for (int k = 0; k < 4; k++)
                        ASSERT_EQ(run("ln -s " + dir_ + "/victim " + dir_ + "/" + d +
                                      "/b.img.cow_zel1." + std::to_string(k)),
                                  0);
        std::string out;
        ASSERT_EQ(run(std::string(KOR_AGENT_BIN) + " backup " + dir_ + "/disk.img --out " + dir_ +
                          "/shared/b.img --threads 4",
                      &out),
                  0)
            << out;
        ASSERT_EQ(run(std::string(KOR_AGENT_BIN) + " incremental " + dir_ + "/disk.img --out " +
                          dir_ + "/b.img --threads 4",
                      &out),
                  0)
            << out;
        EXPECT_EQ(run("grep -qx precious " + dir_ + "/victim"), 0) << "a planted link was followed";
        EXPECT_EQ(run("e2fsck -fn " + dir_ + "/shared/b.img >/dev/null 2>&1"), 0);
        EXPECT_EQ(run("e2fsck -fn " + dir_ + "/b.img.2 >/dev/null 2>&1"), 0);
        // Nothing is left but the backups and the planted links.
        std::string left;
        run("cd " + dir_ +
                " && ls -A shared . | grep -v -e cow_zel1 -e '^$' -e ':$' | sort | "
                "tr '\\n' ' '",
            &left);
        EXPECT_EQ(left, "b.img b.img b.img.2 disk.img disk.sum make.sh nobodys open part.img "
                        "shared tree victim ");
}

} // namespace

namespace
{

// The demo through a pipe, stdout and stderr together, reads in the order
// things happened: each step's heading before its progress, the proofs after.
TEST(KorAgentDemo, PipedOutputIsInOrder)
{
        char tmpl[] = "/tmp/kor_agent_demo_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        std::string dir = tmpl, out;
        run("(" + std::string(KOR_AGENT_BIN) + " demo --threads 2 --dir " + dir +
                "/w 2>&1; echo exit $?) | cat",
            &out);
        run("rm -rf " + dir);
        ASSERT_NE(out.find("exit 0"), std::string::npos) << out;
        const char *order[] = {
            "kor-agent demo in",    "2. live backup", "backup: 100%", "3. proofs",
            "4. incremental round", "demo passed",    "exit 0"};
        size_t at = 0;
        for (const char *line : order) {
                size_t next = out.find(line, at);
                ASSERT_NE(next, std::string::npos) << "'" << line << "' missing or out of order:\n"
                                                   << out;
                at = next;
        }
}

} // namespace
