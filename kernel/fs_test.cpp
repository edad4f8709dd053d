// Files: host descriptors wrapped by fget, device descriptors, user buffers,
// write and read faults, filesystem statistics.

#include "kernel/fs.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>

#include "kernel/chrdev.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"

namespace
{

// These tests drive regular host files and device nodes through struct file, mostly by calling
// f_op->read and f_op->write directly with a position the test owns. Each test gets a fresh
// temporary directory, and host_file() creates files in it and records their paths so that
// teardown can delete them. Tests follow one order: create the file, wrap it with fget(), arm
// faults, do the I/O, check result, position and contents, then fput() and close. The two
// parameterised suites derive from the same fixture and run one body over a table of failures, one
// at the level of the whole file call and one at single host calls beneath it.
class FsTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                // mkdtemp() overwrites the trailing X characters in place, so the template must be
                // a writable array, and dir_ can only be taken from it after the call.
                char tmpl[] = "/tmp/zel_fs_test.XXXXXX";
                ASSERT_NE(mkdtemp(tmpl), nullptr);
                dir_ = tmpl;
        }

        void TearDown() override
        {
                // The files go first because rmdir() removes only an empty directory. A test that
                // creates a file there without host_file() must delete it itself.
                for (const std::string &path : made_)
                        unlink(path.c_str());
                rmdir(dir_.c_str());
                EXPECT_EQ(machine_.shutdown(), "");
        }

        // A host file `name` holding `content`, opened O_RDWR.
        int host_file(const char *name, const std::string &content)
        {
                std::string path = dir_ + "/" + name;
                int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);

                // Recorded before the descriptor is checked, so teardown tries the path whatever
                // happens below. Unlinking a path that was never created merely fails.
                made_.push_back(path);
                // These are EXPECT checks because gtest's ASSERT macros return without a value and
                // cannot be used in a function that returns int.
                EXPECT_GE(fd, 0);
                // The write leaves the host offset at the end of the content. That does not
                // disturb the tests, which pass explicit positions or use pread().
                EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
                return fd;
        }

        // Reads through the host, not through the wrapper under test, so it shows what really
        // reached the file. pread() at offset 0 neither uses nor moves the descriptor's offset. At
        // most 256 bytes come back, so longer files would compare as cut off.
        std::string contents(int fd)
        {
                char buf[256];
                ssize_t n = pread(fd, buf, sizeof(buf), 0);

                return n < 0 ? std::string("<error>") : std::string(buf, (size_t)n);
        }

        zel::machine machine_;
        std::string dir_;
        std::vector<std::string> made_;
};

// Ten digits make each step checkable: four bytes from position 3 are "3456" and leave the
// position at 7. Writing "ab" there replaces '7' and '8' and leaves 9. Reading four bytes from 7
// again finds only three before the end, "ab9".
TEST_F(FsTest, FgetWrapsHostDescriptorAndOutlivesItsClose)
{
        int fd = host_file("backing.img", "0123456789");
        struct file *file = fget(fd);
        char buf[4] = {};
        loff_t pos = 3;

        ASSERT_NE(file, nullptr);
        EXPECT_STREQ(file->f_path.dentry->d_name.name, "backing.img");
        EXPECT_EQ(file->f_path.dentry->d_inode, file->f_inode);
        EXPECT_TRUE(file->f_mode & FMODE_READ);
        EXPECT_TRUE(file->f_mode & FMODE_WRITE);
        EXPECT_FALSE(fd_is_layer(fd));

        // The file is the kernel's own reference: closing the number keeps it.
        close(fd);
        EXPECT_EQ(file->f_op->read(file, buf, 4, &pos), 4);
        EXPECT_EQ(std::string(buf, 4), "3456");
        EXPECT_EQ(pos, 7);
        EXPECT_EQ(file->f_op->write(file, "ab", 2, &pos), 2);
        EXPECT_EQ(pos, 9);
        pos = 7;
        EXPECT_EQ(file->f_op->read(file, buf, 4, &pos), 3);
        EXPECT_EQ(std::string(buf, 3), "ab9");
        fput(file);
        // The one reference came from fget(), so this fput() must release the file. A count above
        // zero here would mean a leaked reference.
        EXPECT_EQ(files_in_use(), 0);
}

TEST_F(FsTest, FgetOfDescriptorNotOpenIsNull)
{
        int fd = host_file("gone", "x");

        close(fd);
        EXPECT_EQ(fget(fd), nullptr);
        // Minus one becomes the largest unsigned int, far beyond any descriptor table, so the
        // lookup has to reject it by range rather than index with it.
        EXPECT_EQ(fget((unsigned int)-1), nullptr);
        fput(NULL);
}

// Counts runs of the device's open operation. It is static and outlives a test, so the test that
// uses it sets it to zero first.
static int null_open_calls;
static int null_open(struct inode *, struct file *)
{
        null_open_calls++;
        return 0;
}
// Only open is offered. The initialisers must keep the field order of struct file_operations,
// owner before open.
static const struct file_operations null_dev_fops = {
    .owner = NULL,
    .open = null_open,
};

// Device descriptors are real host numbers: no host open can get the same one.
TEST_F(FsTest, DeviceAndHostDescriptorsNeverCollide)
{
        null_open_calls = 0;
        // Major 200 with the single minor 0. The device has to be registered before sys_open() can
        // find it by name.
        ASSERT_EQ(__register_chrdev(200, 0, 1, "fsdev", &null_dev_fops), 0);
        int dev1 = sys_open("/dev/fsdev", O_RDWR);
        // The host file is opened between the two device opens, so a table that numbered its
        // devices without reserving host numbers would be likely to clash here.
        int host = host_file("plain", "p");
        int dev2 = sys_open("/dev/fsdev", O_RDWR);

        ASSERT_GE(dev1, 0);
        ASSERT_GE(dev2, 0);
        EXPECT_NE(dev1, host);
        EXPECT_NE(dev2, host);
        EXPECT_NE(dev1, dev2);
        EXPECT_TRUE(fd_is_layer(dev1));
        EXPECT_FALSE(fd_is_layer(host));

        struct file *df = fget(dev1);
        struct file *hf = fget(host);
        ASSERT_NE(df, nullptr);
        ASSERT_NE(hf, nullptr);
        // The file must point at the very table that was registered, since the addresses are
        // compared and not the entries.
        EXPECT_EQ(df->f_op, &null_dev_fops);
        EXPECT_EQ(df->f_inode->i_rdev, MKDEV(200, 0));
        EXPECT_STREQ(df->f_dentry->d_name.name, "fsdev");
        EXPECT_NE(hf->f_op, &null_dev_fops);
        // A second fget of a layer descriptor is the same file.
        struct file *again = fget(dev1);
        EXPECT_EQ(again, df);
        fput(again);
        fput(df);
        fput(hf);

        EXPECT_EQ(sys_close(dev1), 0);
        EXPECT_EQ(sys_close(dev2), 0);
        EXPECT_FALSE(fd_is_layer(dev1));
        // One call for each sys_open(). The two fget() calls on dev1 must not have opened the
        // device again.
        EXPECT_EQ(null_open_calls, 2);
        close(host);
        __unregister_chrdev(200, 0, 1, "fsdev");
}

// Bad user addresses fail like the kernel's copy would and lose nothing.
TEST_F(FsTest, BadUserAddressFailsWithEfault)
{
        long page = sysconf(_SC_PAGESIZE);
        // PROT_NONE makes a mapped page that faults on reading and writing alike. The page below
        // can be read but not stored to, which makes it a bad target for a read.
        char *none = (char *)mmap(NULL, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        char *ro = (char *)mmap(NULL, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(none, MAP_FAILED);
        ASSERT_NE(ro, MAP_FAILED);
        int fd = host_file("data", "keepme");
        struct file *file = fget(fd);
        ASSERT_NE(file, nullptr);

        struct {
                const char *what;
                char *addr;
        } reads[] = {{"NULL", nullptr}, {"unmapped", none}, {"read-only", ro}};
        for (auto &c : reads) {
                loff_t pos = 0;
                EXPECT_EQ(file->f_op->read(file, c.addr, 6, &pos), -EFAULT) << c.what;
                // A failed call must leave the position alone, so that a retry starts at the same
                // byte.
                EXPECT_EQ(pos, 0) << c.what;
        }
        // The read-only page is missing from this list because a write only fetches from the
        // buffer, and such a page is a valid source.
        const char *writes[] = {nullptr, none};
        for (const char *addr : writes) {
                loff_t pos = 0;
                EXPECT_EQ(file->f_op->write(file, addr, 6, &pos), -EFAULT);
                EXPECT_EQ(pos, 0);
        }
        EXPECT_EQ(contents(fd), "keepme");

        fput(file);
        close(fd);
        munmap(none, page);
        munmap(ro, page);
}

// One way for a whole file write to fail. A nonzero armed_value overrides the mode: "armed errno"
// sets the mode to FILE_FAULT_EIO but arms -ENOSPC, and the call returns -ENOSPC.
struct write_fault_case {
        const char *what;
        enum file_fault_mode mode;
        long armed_value; // 0: the mode decides
        ssize_t result;
        const char *after; // file contents after the faulted write
};

class FsWriteFaultTest : public FsTest, public ::testing::WithParamInterface<write_fault_case>
{
};

TEST_P(FsWriteFaultTest, FaultedWriteFailsOrIsShortThenRecovers)
{
        const write_fault_case &c = GetParam();
        int fd = host_file("cow.img", "........");
        struct file *file = fget(fd);
        loff_t pos = 0;

        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file_fault_set_write(c.mode), 0);
        // Armed for the first matching call and only once, under the file's own name. The second
        // write below therefore runs without a fault.
        ASSERT_EQ(fault_arm_value("file_write", "cow.img", 1, FAULT_ONCE, c.armed_value), 0);
        EXPECT_EQ(file->f_op->write(file, "ABCDEFGH", 8, &pos), c.result);
        // The position moves by the bytes counted as written and stays at 0 on an error.
        EXPECT_EQ(pos, c.result > 0 ? c.result : 0);
        EXPECT_EQ(contents(fd), c.after);
        EXPECT_EQ(fault_hits("file_write", NULL), 1u);

        // Only the armed call fails.
        pos = 0;
        EXPECT_EQ(file->f_op->write(file, "ABCDEFGH", 8, &pos), 8);
        EXPECT_EQ(contents(fd), "ABCDEFGH");
        fput(file);
        close(fd);
}

// The short case writes half of the 8 bytes, so 4 are returned and the file holds "ABCD....". An
// armed count of 3 gives "ABC....." instead, although the mode is FILE_FAULT_EIO.
INSTANTIATE_TEST_SUITE_P(
    Modes, FsWriteFaultTest,
    ::testing::Values(write_fault_case{"eio", FILE_FAULT_EIO, 0, -EIO, "........"},
                      write_fault_case{"enospc", FILE_FAULT_ENOSPC, 0, -ENOSPC, "........"},
                      write_fault_case{"short", FILE_FAULT_SHORT, 0, 4, "ABCD...."},
                      write_fault_case{"armed errno", FILE_FAULT_EIO, -ENOSPC, -ENOSPC, "........"},
                      write_fault_case{"armed count", FILE_FAULT_EIO, 3, 3, "ABC....."}),
    [](const ::testing::TestParamInfo<write_fault_case> &info) {
            // gtest accepts only letters, digits and underscores in parameter names, so "armed
            // errno" becomes "armed_errno".
            std::string name = info.param.what;
            for (char &ch : name)
                    if (ch == ' ')
                            ch = '_';
            return name;
    });

TEST_F(FsTest, WriteFaultNamedForAnotherFileLeavesThisOneAlone)
{
        int fd = host_file("mine", "....");
        struct file *file = fget(fd);
        loff_t pos = 0;

        // FAULT_REPEAT keeps the fault armed, so only the mismatch of names can let this write
        // through.
        ASSERT_EQ(fault_arm("file_write", "other", 1, FAULT_REPEAT), 0);
        EXPECT_EQ(file->f_op->write(file, "abcd", 4, &pos), 4);
        fput(file);
        close(fd);
}

TEST_F(FsTest, ReadFaultsFailOrShortenReads)
{
        int fd = host_file("src", "abcdefgh");
        struct file *file = fget(fd);
        char buf[8];
        loff_t pos = 0;

        // Running out of space makes no sense for a read. The refused call must also leave the
        // mode as it was, which the -EIO two steps below shows.
        EXPECT_EQ(file_fault_set_read(FILE_FAULT_ENOSPC), -EINVAL);
        ASSERT_EQ(fault_arm("file_read", NULL, 1, FAULT_ONCE), 0);
        EXPECT_EQ(file->f_op->read(file, buf, 8, &pos), -EIO);
        EXPECT_EQ(pos, 0);

        ASSERT_EQ(file_fault_set_read(FILE_FAULT_SHORT), 0);
        ASSERT_EQ(fault_arm("file_read", NULL, 1, FAULT_ONCE), 0);
        // The failed read left the position at 0, so this one starts at the first byte and moves
        // half of 8. The buffer has no terminator, hence the explicit length in the next check.
        EXPECT_EQ(file->f_op->read(file, buf, 8, &pos), 4);
        EXPECT_EQ(std::string(buf, 4), "abcd");
        EXPECT_EQ(pos, 4);
        fput(file);
        close(fd);
}

// What the host may do to one pread/pwrite of a regular file (an interrupted
// call, a short one, an error after some bytes) reaches the file's caller
// only where a kernel's regular file shows it too: at the end of the file, or
// as the bytes moved before the error.
struct host_call_case {
        const char *what;
        bool write;
        long first, second; // armed values of the first and second host call; 0: none
        ssize_t result;
        const char *after; // file contents after the call (reads: what was read)
};

class FsHostCallTest : public FsTest, public ::testing::WithParamInterface<host_call_case>
{
};

TEST_P(FsHostCallTest, InterruptedAndShortHostCallsAreContinued)
{
        const host_call_case &c = GetParam();
        const char *point = c.write ? "zel_host_write" : "zel_host_read";
        int fd = host_file("cow.img", c.write ? "........" : "abcdefgh");
        struct file *file = fget(fd);
        // Eight bytes of data plus a terminator, all zero at first, so the string built from it
        // ends exactly where the transferred bytes end.
        char buf[9] = {};
        loff_t pos = 0;

        ASSERT_NE(file, nullptr);
        if (c.first) {
                ASSERT_EQ(fault_arm_value(point, "cow.img", 1, FAULT_ONCE, c.first), 0);
        }
        if (c.second) {
                // Armed for the second host call, which happens only if the wrapper carries on
                // after the first one was interrupted or cut short.
                ASSERT_EQ(fault_arm_value(point, "cow.img", 2, FAULT_ONCE, c.second), 0);
        }
        if (c.write) {
                EXPECT_EQ(file->f_op->write(file, "ABCDEFGH", 8, &pos), c.result);
                EXPECT_EQ(contents(fd), c.after);
        } else {
                EXPECT_EQ(file->f_op->read(file, buf, 8, &pos), c.result);
                EXPECT_EQ(std::string(buf), c.after);
        }
        EXPECT_EQ(pos, c.result > 0 ? c.result : 0);
        // Requires each armed fault to have fired. Without this, a case could pass although its
        // second host call was never made.
        EXPECT_EQ(fault_hits(point, NULL), (c.first ? 1u : 0u) + (c.second ? 1u : 0u));
        fput(file);
        close(fd);
}

// In "write_short_then_no_space" the first host call moves 3 bytes and the second fails, so the
// caller gets 3 and not -ENOSPC. In "write_no_space" nothing has moved yet, so the error itself is
// returned. "read_short" takes 5 bytes, then the remaining 3, and returns 8.
INSTANTIATE_TEST_SUITE_P(
    Calls, FsHostCallTest,
    ::testing::Values(
        host_call_case{"write_interrupted", true, -EINTR, 0, 8, "ABCDEFGH"},
        host_call_case{"write_interrupted_twice", true, -EINTR, -EINTR, 8, "ABCDEFGH"},
        host_call_case{"write_short", true, 3, 0, 8, "ABCDEFGH"},
        host_call_case{"write_short_then_interrupted", true, 3, -EINTR, 8, "ABCDEFGH"},
        host_call_case{"write_short_then_no_space", true, 3, -ENOSPC, 3, "ABC....."},
        host_call_case{"write_no_space", true, -ENOSPC, 0, -ENOSPC, "........"},
        host_call_case{"read_interrupted", false, -EINTR, 0, 8, "abcdefgh"},
        host_call_case{"read_short", false, 5, 0, 8, "abcdefgh"},
        host_call_case{"read_short_then_error", false, 5, -EIO, 5, "abcde"},
        host_call_case{"read_error", false, -EIO, 0, -EIO, ""}),
    [](const ::testing::TestParamInfo<host_call_case> &info) {
            return std::string(info.param.what);
    });

TEST_F(FsTest, ReadsStopShortAtTheEndOfTheFile)
{
        int fd = host_file("tail", "abc");
        struct file *file = fget(fd);
        char buf[8] = {};
        loff_t pos = 1;

        // The interruption must be retried and not taken for the end of the file. From position 1
        // of "abc" the retry yields 2 bytes, and the next read returns 0.
        ASSERT_EQ(fault_arm_value("zel_host_read", NULL, 1, FAULT_ONCE, -EINTR), 0);
        EXPECT_EQ(file->f_op->read(file, buf, 8, &pos), 2);
        EXPECT_EQ(std::string(buf), "bc");
        EXPECT_EQ(pos, 3);
        EXPECT_EQ(file->f_op->read(file, buf, 8, &pos), 0);
        fput(file);
        close(fd);
}

TEST_F(FsTest, WriteFaultModeIsResetByBoot)
{
        // Left in force, this mode would make the write below return 2 of its 4 bytes, which tells
        // it apart from the -EIO expected after a new boot.
        ASSERT_EQ(file_fault_set_write(FILE_FAULT_SHORT), 0);
        EXPECT_EQ(machine_shutdown(), 0);
        ASSERT_EQ(machine_boot(), 0); // the fixture shuts this one down
        int fd = host_file("after", "....");
        struct file *file = fget(fd);
        loff_t pos = 0;

        ASSERT_EQ(fault_arm("file_write", NULL, 1, FAULT_ONCE), 0);
        EXPECT_EQ(file->f_op->write(file, "abcd", 4, &pos), -EIO);
        fput(file);
        close(fd);
}

TEST_F(FsTest, StatfsReportsTheHostFilesystemOfTheFile)
{
        int fd = host_file("space", "x");
        struct file *file = fget(fd);
        struct kstatfs st;
        // The struct keyword is required because the host also has a function named statfs, which
        // hides the plain type name.
        struct statfs host;

        ASSERT_NE(file, nullptr);
        ASSERT_EQ(statfs(dir_.c_str(), &host), 0);
        ASSERT_EQ(vfs_statfs(&file->f_path, &st), 0);
        EXPECT_EQ(st.f_type, (long)host.f_type);
        EXPECT_EQ(st.f_bsize, (long)host.f_bsize);
        EXPECT_EQ(st.f_blocks, (u64)host.f_blocks);
        EXPECT_GT(st.f_blocks, 0u);
        // Free space can change between the two calls as other programs run, so it is only checked
        // against the total and not against the host's figure.
        EXPECT_LE(st.f_bavail, st.f_blocks);

        ASSERT_EQ(fault_arm("statfs", "space", 1, FAULT_ONCE), 0);
        EXPECT_EQ(vfs_statfs(&file->f_path, &st), -EIO);
        EXPECT_EQ(vfs_statfs(&file->f_path, &st), 0);

        // A path that names no file of the layer.
        struct dentry foreign = {};
        // The zeroed dentry has neither an inode nor a layer record in d_fsdata, so the call must
        // refuse it without following either pointer.
        struct path path = {NULL, &foreign};
        EXPECT_EQ(vfs_statfs(&path, &st), -EINVAL);
        EXPECT_EQ(vfs_statfs(NULL, &st), -EINVAL);
        fput(file);
        close(fd);
}

TEST_F(FsTest, ReadOnlyFileRefusesVfsWrite)
{
        int fd = host_file("ro", "abc");
        // A second, read-only open of the same file. The access mode belongs to the open, so the
        // wrapper of rd cannot write, while fd remains usable for checking the contents.
        int rd = open((dir_ + "/ro").c_str(), O_RDONLY);
        struct file *file = fget(rd);
        loff_t pos = 0;

        ASSERT_NE(file, nullptr);
        // Refused by the mode check in vfs_write(), before the file's own operation is reached.
        EXPECT_EQ(vfs_write(file, "x", 1, &pos), -EBADF);
        // The operation itself reaches the host, which refuses too.
        EXPECT_EQ(file->f_op->write(file, "x", 1, &pos), -EBADF);
        EXPECT_EQ(contents(fd), "abc");
        fput(file);
        close(rd);
        close(fd);
}

} // namespace
