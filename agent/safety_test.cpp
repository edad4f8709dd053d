// The agent's guards on the host: backing files that no planted file or link
// can divert, directories others can write refused, the same-file test.
#include "agent/libagent.h"
#include "agent/safety.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

// A file that is missing or cannot be opened also reads as "", so comparing the result with
// non-empty text fails for a lost file as well as for a changed one.
std::string read_all(const std::string &path)
{
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
}

// Creates the file or truncates an existing one. The temporary stream closes at the end of the
// statement, so the text can be read back on the next line. A failed write is not reported.
void write_all(const std::string &path, const std::string &text)
{
        std::ofstream(path) << text;
}

// The error text of `fn`, "" when it did not throw.
template <class F> std::string error_of(F fn)
{
        try {
                fn();
        } catch (const kor::agent_error &e) {
                // Only agent_error becomes text; any other exception passes through and fails the
                // test. The return value copies the message before the exception object is
                // destroyed.
                return e.what();
        }
        return "";
}

class SafetyTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                // mkdtemp writes the chosen name over the X's, so this has to be a writable array
                // rather than a pointer to a literal.
                char tmpl[] = "/tmp/kor_safety_test.XXXXXX";
                ASSERT_NE(mkdtemp(tmpl), nullptr);
                // mkdtemp makes the directory with mode 0700 for the current user, which lets
                // files made directly in it meet the private-directory rule tested below.
                dir_ = tmpl;
                // Someone else's file, which a planted link points at.
                victim_ = dir_ + "/victim";
                write_all(victim_, "precious\n");
        }
        void TearDown() override
        {
                // rm removes symbolic links themselves and does not descend through them, so links
                // that point out of the directory, such as the one to /proc, leave their targets
                // alone.
                if (system(("rm -rf '" + dir_ + "'").c_str()) != 0)
                        ADD_FAILURE() << "cannot remove " << dir_;
        }
        std::string dir_, victim_;
};

// A name that exists already, as a link or a file, is never followed,
// truncated or reused; a new name gets a fresh private file.
TEST_F(SafetyTest, BackingFilesAreNewFilesOnly)
{
        // Three ways a name can be taken: a link to an existing file, a plain file, and a link
        // whose target does not exist. The last matters because a plain creating open would follow
        // it and make the target.
        std::string link = dir_ + "/img.cow_zel1.0", file = dir_ + "/img.cow_zel1.1",
                    dangling = dir_ + "/img.cow_zel1.2";
        ASSERT_EQ(symlink(victim_.c_str(), link.c_str()), 0);
        write_all(file, "planted\n");
        ASSERT_EQ(symlink((dir_ + "/made-through-the-link").c_str(), dangling.c_str()), 0);
        for (const std::string &p : {link, file, dangling}) {
                // close() is reached only if the creation wrongly succeeds; err is then "" and the
                // search below fails.
                std::string err = error_of([&] { close(kor::create_private_file(p)); });
                EXPECT_NE(err.find("cannot create backing file " + p +
                                   " (a file or link of that name exists already"),
                          std::string::npos)
                    << err;
        }
        // The error text alone would not show that nothing was touched, so the link's target, the
        // planted file and the dangling link's target are each checked on disk.
        EXPECT_EQ(read_all(victim_), "precious\n");
        EXPECT_EQ(read_all(file), "planted\n");
        EXPECT_NE(access((dir_ + "/made-through-the-link").c_str(), F_OK), 0);

        std::string fresh = dir_ + "/img.kor-" + kor::random_tag() + ".cow_zel1.0";
        int fd = kor::create_private_file(fresh);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so the
        // mode must be exactly 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        close(fd);
        EXPECT_NE(kor::random_tag(), kor::random_tag());
}

// Only a directory of root (or of this user) that nobody else may write
// holds backing files.
TEST_F(SafetyTest, DirectoriesOthersCanWriteAreRefused)
{
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root to make another user's directory";
        struct {
                const char *name;
                mode_t mode;
                uid_t uid;
                const char *says; // "" when accepted
        } cases[] = {
            {"private", 0700, 0, ""},
            {"readable", 0755, 0, ""},
            {"open", 0777, 0, "is writable by others (mode 0777)"},
            {"sticky", 01777, 0, "is writable by others (mode 1777)"},
            {"group", 0770, 0, "is writable by others (mode 0770)"},
            {"nobodys", 0755, 65534, "is owned by uid 65534, not by root or this user"},
        };
        for (const auto &c : cases) {
                std::string d = dir_ + "/" + c.name;
                // mkdir's mode is reduced by the umask, so the wanted mode is set by chmod: under
                // umask 022, asking mkdir for 0777 would give 0755 and the "open" case would test
                // nothing. chmod comes after chown, which may clear special mode bits.
                ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
                ASSERT_EQ(chown(d.c_str(), c.uid, 0), 0);
                ASSERT_EQ(chmod(d.c_str(), c.mode), 0);
                std::string err = error_of([&] { kor::check_private_dir(d, "--cow-dir"); });
                // Run as root, ordinary permission bits would not stop this creation, so a refusal
                // has to come from the directory check itself.
                std::string made = error_of([&] { close(kor::create_private_file(d + "/f")); });
                // !*c.says is true for an empty string, so accepted rows expect true and refused
                // rows false.
                EXPECT_EQ(kor::is_private_dir(d), !*c.says) << c.name;
                if (!*c.says) {
                        EXPECT_EQ(err, "") << c.name;
                        EXPECT_EQ(made, "") << c.name;
                        continue;
                }
                // For the "open" row this looks for "--cow-dir <dir_>/open is writable by others
                // (mode 0777)". The same reason must follow "its directory" in the creation error.
                EXPECT_NE(err.find("--cow-dir " + d + " " + c.says), std::string::npos) << err;
                EXPECT_NE(made.find("its directory " + std::string(c.says)), std::string::npos)
                    << made;
                EXPECT_NE(access((d + "/f").c_str(), F_OK), 0) << c.name;
        }
        EXPECT_NE(error_of([&] {
                          kor::check_private_dir(victim_, "--cow-dir");
                  }).find("is not a directory"),
                  std::string::npos);
}

TEST_F(SafetyTest, SameFileFollowsLinksAndComparesInodes)
{
        std::string hard = dir_ + "/hard", sym = dir_ + "/sym", other = dir_ + "/other";
        ASSERT_EQ(link(victim_.c_str(), hard.c_str()), 0);
        ASSERT_EQ(symlink(victim_.c_str(), sym.c_str()), 0);
        // Same bytes as the victim but its own inode, so a comparison by contents would wrongly
        // match.
        write_all(other, "precious\n");
        EXPECT_TRUE(kor::same_file(victim_, victim_));
        EXPECT_TRUE(kor::same_file(hard, victim_));
        EXPECT_TRUE(kor::same_file(sym, victim_));
        // substr(5) drops "/tmp/", so for /tmp/kor_safety_test.abc123 the path is
        // /tmp/kor_safety_test.abc123/../kor_safety_test.abc123/victim: a different string that
        // leads to the same inode.
        EXPECT_TRUE(kor::same_file(dir_ + "/../" + dir_.substr(5) + "/victim", victim_));
        EXPECT_FALSE(kor::same_file(other, victim_)) << "same contents, another file";
        EXPECT_FALSE(kor::same_file(dir_ + "/missing", victim_));
        // The refusal must name the path as the caller gave it, here the link, beside the origin
        // it resolves to.
        EXPECT_NE(error_of([&] {
                          kor::refuse_origin("--out", sym, victim_);
                  }).find("--out " + sym + " is the origin image " + victim_),
                  std::string::npos);
        EXPECT_EQ(error_of([&] { kor::refuse_origin("--out", other, victim_); }), "");
}

} // namespace

namespace
{

// A snapshot's mount goes only on an empty directory or a new name, never
// under /proc, /sys, /dev, in the served mount or the export, never through
// a link.
TEST_F(SafetyTest, MountDirectoriesAreEmptyAndOutsideTheSystemAndTheServedMount)
{
        std::string served = dir_ + "/served", exp = dir_ + "/export";
        // Plain directories stand for the served mount and the export, since the check is handed
        // their paths. "ln -s empty" is relative to the link's own directory, so link leads to the
        // empty directory, which would be accepted under its own name.
        ASSERT_EQ(system(("mkdir -p " + served + "/inside " + exp + " " + dir_ + "/empty " + dir_ +
                          "/full && touch " + dir_ + "/full/f && ln -s empty " + dir_ +
                          "/link && ln -s /proc " + dir_ + "/proclink")
                             .c_str()),
                  0);
        // Each says is a fragment to find in the error. /proc/self is itself a link and is
        // reported as one, whereas proclink/1 is a real directory reached through a linked parent,
        // so it must be judged by where it resolves. is_new is compared only for accepted rows.
        struct {
                std::string dir;
                std::string says; // "" when accepted
                bool is_new;
        } cases[] = {
            {dir_ + "/empty", "", false},
            {dir_ + "/new", "", true},
            {"/proc/self", "/proc/self is a symbolic link", false},
            {"/proc/1", "/proc/1 lies under /proc", false},
            {"/proc/new", "/proc/new lies under /proc", true},
            {"/sys/kernel", "/sys/kernel lies under /sys", false},
            {"/dev/shm/snap", "/dev/shm/snap lies under /dev", true},
            {dir_ + "/proclink/1", "lies under /proc", false},
            {dir_ + "/full", "is not empty", false},
            {dir_ + "/full/f", "is not a directory", false},
            {dir_ + "/link", "is a symbolic link", false},
            {served + "/inside", "lies in " + served, false},
            {served + "/new", "lies in " + served, true},
            {exp + "/zel1", "lies in " + exp, true},
            {dir_ + "/no/such/dir", "cannot use", true},
        };
        for (const auto &c : cases) {
                std::string err;
                bool is_new = false;
                try {
                        // A throw leaves is_new false and fills err, so one call serves both
                        // accepted and refused rows.
                        is_new = kor::check_mount_dir(c.dir, {served, exp});
                } catch (const kor::agent_error &e) {
                        err = e.what();
                }
                if (c.says.empty()) {
                        EXPECT_EQ(err, "") << c.dir;
                        EXPECT_EQ(is_new, c.is_new) << c.dir;
                        continue;
                }
                EXPECT_NE(err.find(c.says), std::string::npos) << c.dir << ": " << err;
                // The row with a missing parent fails with "cannot use", which need not state the
                // placement rule; the other refusals must also tell the user where a mount may go.
                if (err.find("cannot use") == std::string::npos) {
                        EXPECT_NE(err.find("only on an empty directory outside /proc, /sys, /dev "
                                           "and the served mount"),
                                  std::string::npos)
                            << err;
                }
        }
}

} // namespace
