// Buffered file I/O through a staging buffer: the window over a real backing
// file in a temporary directory, reads served from it, its write-outs, the
// failures of the file's own operations and of the user buffer, and one
// descriptor carried out end to end.
#include "driver/kfc.h"

#include "driver/cow.h"
#include "driver/fc.h"
#include "driver/session.h"
#include "driver/test_util.h"

#include "kernel/fs.h"
#include "kernel/machine.h"
#include "kernel/mm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using zel_test::log_count;
using zel_test::log_size;

constexpr long kSeg = 4096;
constexpr int kMiB = 1 << 20;

// The byte of a pattern at file offset `off` for a run tagged `tag`.
unsigned char pattern(int tag, loff_t off)
{
        return (unsigned char)(tag * 31 + off / 512 + off);
}

// A booted machine, a backing file in a fresh temporary directory reached as
// the kernel file of its descriptor, a 1 MiB staging buffer of user memory,
// and a session record for the error state (only `error` and `errorMsg` are
// used here, so it is made by hand).
class KfcTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                char tmpl[] = "/tmp/kfc_test.XXXXXX";
                ASSERT_NE(mkdtemp(tmpl), nullptr);
                dir_ = tmpl;
                path_ = dir_ + "/backing";
                fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                ASSERT_GE(fd_, 0);
                file_ = fget((unsigned int)fd_);
                ASSERT_NE(file_, nullptr);
                buf_ = (char *)mmap(NULL, kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                    -1, 0);
                ASSERT_NE(buf_, MAP_FAILED);
                ub_ = {};
                ub_.addr = (unsigned long)buf_;
                ub_.size = kMiB;
                cs_ = (struct cow_session *)kzalloc(sizeof(*cs_), GFP_KERNEL);
                cs_->errorMsg = (char *)kzalloc(ZEL_ERROR_MSG_LEN, GFP_KERNEL);
                cs_->chunk_size = 65536;
                page_ = alloc_page(GFP_KERNEL);
                ASSERT_NE(page_, nullptr);
                fault_count_calls(true);
                log_clear();
        }

        void TearDown() override
        {
                __free_page(page_);
                kfree(cs_->errorMsg);
                kfree(cs_);
                munmap(buf_, kMiB);
                kernel_close_file(file_);
                close(fd_);
                unlink(path_.c_str());
                rmdir(dir_.c_str());
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }

        // Writes one page-sized segment carrying pattern `tag` for `off`.
        long write_seg(loff_t off, int tag = 1)
        {
                unsigned char *p = (unsigned char *)page_address(page_);

                for (long i = 0; i < kSeg; i++)
                        p[i] = pattern(tag, off + i);
                struct bio_vec bv = {page_, (unsigned int)kSeg, 0};
                return bvec_buffered_write(file_, &ub_, &bv, off);
        }

        // Reads one segment at `off` into the page; true when it returned the
        // segment and the page holds pattern `tag`.
        bool read_seg(loff_t off, int tag = 1)
        {
                memset(page_address(page_), 0, kSeg);
                struct bio_vec bv = {page_, (unsigned int)kSeg, 0};
                if (bvec_buffered_read(file_, &ub_, &bv, off) != kSeg)
                        return false;
                unsigned char *p = (unsigned char *)page_address(page_);
                for (long i = 0; i < kSeg; i++)
                        if (p[i] != pattern(tag, off + i))
                                return false;
                return true;
        }

        unsigned long writes()
        {
                return fault_calls("file_write", NULL);
        }
        unsigned long reads()
        {
                return fault_calls("file_read", NULL);
        }
        off_t file_size()
        {
                struct stat st;
                return fstat(fd_, &st) == 0 ? st.st_size : -1;
        }

        std::string dir_, path_;
        int fd_ = -1;
        struct file *file_ = nullptr;
        char *buf_ = nullptr;
        struct user_buffer ub_;
        struct cow_session *cs_ = nullptr;
        struct page *page_ = nullptr;
};

TEST_F(KfcTest, WindowGathersSegmentsAndWritesOutOnceWhenFull)
{
        // A chunk's 16 segments: no file write, a dirty 64 KiB window at 0.
        for (loff_t off = 0; off < 65536; off += kSeg)
                ASSERT_EQ(write_seg(off), kSeg);
        EXPECT_EQ(writes(), 0u);
        EXPECT_EQ(ub_.pos, 65536);
        EXPECT_EQ(ub_.file_pos, 65536);
        EXPECT_EQ(ub_.dirty, 1);

        // Up to 1 MiB: one write of the whole buffer at 0, kept clean.
        for (loff_t off = 65536; off < kMiB; off += kSeg)
                ASSERT_EQ(write_seg(off), kSeg);
        EXPECT_EQ(writes(), 1u);
        EXPECT_EQ(file_size(), kMiB);
        EXPECT_EQ(ub_.pos, kMiB);
        EXPECT_EQ(ub_.dirty, 0);
        std::vector<unsigned char> back(kMiB);
        ASSERT_EQ(pread(fd_, back.data(), kMiB, 0), kMiB);
        for (long i = 0; i < kMiB; i++)
                ASSERT_EQ(back[i], pattern(1, i)) << i;

        // The next segment starts a new window at 1 MiB without a write.
        ASSERT_EQ(write_seg(kMiB), kSeg);
        EXPECT_EQ(writes(), 1u);
        EXPECT_EQ(ub_.pos, kSeg);
        EXPECT_EQ(ub_.file_pos, kMiB + kSeg);
        EXPECT_EQ(ub_.dirty, 1);
}

TEST_F(KfcTest, ReadsInsideADirtyWindowNeedNoFile)
{
        for (loff_t off = 0; off < 8 * kSeg; off += kSeg)
                ASSERT_EQ(write_seg(off), kSeg);
        // A rewrite inside the window changes neither its length nor its end.
        ASSERT_EQ(write_seg(2 * kSeg, 7), kSeg);
        EXPECT_EQ(ub_.pos, 8 * kSeg);

        EXPECT_TRUE(read_seg(5 * kSeg));
        EXPECT_TRUE(read_seg(2 * kSeg, 7));
        EXPECT_EQ(reads(), 0u);
        EXPECT_EQ(writes(), 0u);
        EXPECT_EQ(ub_.dirty, 1);
}

TEST_F(KfcTest, ReadOutsideADirtyWindowWritesItOutAndRefills)
{
        // 256 KiB on file already, then a dirty window of two segments at 1 MiB.
        std::vector<unsigned char> old(256 * 1024);
        for (size_t i = 0; i < old.size(); i++)
                old[i] = pattern(3, (loff_t)i);
        ASSERT_EQ(pwrite(fd_, old.data(), old.size(), 0), (ssize_t)old.size());
        ASSERT_EQ(write_seg(kMiB), kSeg);
        ASSERT_EQ(write_seg(kMiB + kSeg), kSeg);

        EXPECT_TRUE(read_seg(4 * kSeg, 3));
        EXPECT_EQ(writes(), 1u); // the window, written out first
        EXPECT_EQ(reads(), 1u);  // up to the buffer's size from the read's offset
        EXPECT_EQ(file_size(), kMiB + 2 * kSeg);
        // The refilled window holds what the file had from the read on.
        EXPECT_EQ(ub_.dirty, 0);
        EXPECT_EQ(ub_.file_pos - ub_.pos, 4 * kSeg);
        EXPECT_EQ(ub_.file_pos, kMiB + 2 * kSeg);
        EXPECT_TRUE(read_seg(kMiB + kSeg));
        EXPECT_EQ(reads(), 1u);
}

// A descriptor of `n` segments (pages of `pages`) at file offset `start`.
struct test_fc {
        struct bio *bio;
        struct file_copy fc;
        int result = 1;
        int calls = 0;
};

void record_end_io(struct file_copy *fc, int result)
{
        test_fc *t = container_of(fc, test_fc, fc);
        t->result = result;
        t->calls++;
}

class KfcChunkTest : public KfcTest
{
      protected:
        void SetUp() override
        {
                KfcTest::SetUp();
                t_.bio = bio_kmalloc(GFP_KERNEL, 4);
                ASSERT_NE(t_.bio, nullptr);
                for (int i = 0; i < 4; i++) {
                        pages_[i] = alloc_page(GFP_KERNEL);
                        unsigned char *p = (unsigned char *)page_address(pages_[i]);
                        for (long j = 0; j < kSeg; j++)
                                p[j] = pattern(5, i * kSeg + j);
                        t_.bio->bi_io_vec[i] = {pages_[i], (unsigned int)kSeg, 0};
                }
                t_.bio->bi_vcnt = 4;
                t_.bio->bi_size = 4 * kSeg;
                init_fc(&t_.fc, NULL, t_.bio, 65536, 0, 9, record_end_io, FC_WRITE);
        }
        void TearDown() override
        {
                for (struct page *p : pages_)
                        __free_page(p);
                bio_put(t_.bio);
                vfree(ub_.bounce);
                KfcTest::TearDown();
        }

        // Gives the window a bounce buffer: several segments per user copy.
        void use_bounce()
        {
                ub_.bounce = (char *)vmalloc(ZEL_UB_BOUNCE);
                ASSERT_NE(ub_.bounce, nullptr);
        }

        // The descriptor written at `start` and read back into fresh pages
        // through the (clean) window, each completing once with 0.
        void round_trip(loff_t start)
        {
                ub_.size = 4 * kSeg; // fills at the last segment: written out
                t_.fc.file_start = start;
                EXPECT_EQ(io_on_chunk(cs_, &ub_, &t_.fc, file_), 0);
                EXPECT_EQ(t_.calls, 1);
                EXPECT_EQ(t_.result, 0);
                EXPECT_EQ(writes(), 1u);
                std::vector<unsigned char> back(4 * kSeg);
                ASSERT_EQ(pread(fd_, back.data(), back.size(), start), (ssize_t)back.size());
                for (size_t i = 0; i < back.size(); i++)
                        ASSERT_EQ(back[i], pattern(5, (loff_t)i)) << i;

                for (struct page *p : pages_)
                        memset(page_address(p), 0, kSeg);
                t_.fc.rw = FC_READ;
                EXPECT_EQ(io_on_chunk(cs_, &ub_, &t_.fc, file_), 0);
                EXPECT_EQ(t_.calls, 2);
                EXPECT_EQ(reads(), 0u);
                for (int i = 0; i < 4; i++)
                        EXPECT_EQ(memcmp(page_address(pages_[i]), &back[i * kSeg], kSeg), 0) << i;
                EXPECT_FALSE(is_error(cs_));
        }

        test_fc t_;
        struct page *pages_[4] = {};
};

TEST_F(KfcChunkTest, DescriptorMovesEverySegmentInOrderAndCompletesOnce)
{
        round_trip(5 * 65536 + 8192);
}

TEST_F(KfcChunkTest, BounceBufferMovesTheSameBytesWithTheSameFileWrites)
{
        use_bounce();
        round_trip(5 * 65536 + 8192);
}

// With a bounce buffer, the window still fills where it would with one copy
// per segment: a descriptor that begins in the window's last page writes the
// window out after that page and starts afresh with the rest.
TEST_F(KfcChunkTest, BounceRunStopsWhereTheWindowFills)
{
        use_bounce();
        ub_.size = 4 * kSeg;
        ASSERT_EQ(write_seg(0, 5), kSeg);
        ASSERT_EQ(write_seg(kSeg, 5), kSeg);
        ASSERT_EQ(write_seg(2 * kSeg, 5), kSeg);
        t_.fc.file_start = 3 * kSeg;
        for (int i = 0; i < 4; i++) {
                unsigned char *p = (unsigned char *)page_address(pages_[i]);
                for (long j = 0; j < kSeg; j++)
                        p[j] = pattern(5, (3 + i) * kSeg + j);
        }
        EXPECT_EQ(io_on_chunk(cs_, &ub_, &t_.fc, file_), 0);
        EXPECT_EQ(writes(), 1u);
        EXPECT_EQ(ub_.file_pos, 7 * kSeg);
        EXPECT_EQ(ub_.pos, 3 * kSeg);
        EXPECT_EQ(ub_.dirty, 1);
        EXPECT_EQ(flush_ub(file_, &ub_, 1), 3 * kSeg);
        std::vector<unsigned char> back(7 * kSeg);
        ASSERT_EQ(pread(fd_, back.data(), back.size(), 0), (ssize_t)back.size());
        for (size_t i = 0; i < back.size(); i++)
                ASSERT_EQ(back[i], pattern(5, (loff_t)i)) << i;
}

// A bad page in the middle of a run: the pages before it are staged, the copy
// of that page is the one logged, and the descriptor fails as it would with
// one copy per page.
TEST_F(KfcChunkTest, BounceRunWithABadPageLogsThatPageAndFails)
{
        use_bounce();
        ub_.size = 4 * kSeg;
        ASSERT_EQ(mprotect(buf_ + 2 * kSeg, kSeg, PROT_READ), 0);
        t_.fc.file_start = 0;
        EXPECT_EQ(io_on_chunk(cs_, &ub_, &t_.fc, file_), -EIO);
        EXPECT_EQ(t_.result, -EIO);
        EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
        char line[128];
        snprintf(line, sizeof(line),
                 "zel: ERROR: Error copying 4096 bytes to user space at address %p!",
                 (void *)(buf_ + 2 * kSeg));
        EXPECT_EQ(log_count(line), 1) << line;
        EXPECT_EQ(ub_.pos, 2 * kSeg);
        EXPECT_EQ(ub_.dirty, 1);
        EXPECT_EQ(memcmp(buf_, page_address(pages_[0]), kSeg), 0);
        EXPECT_EQ(memcmp(buf_ + kSeg, page_address(pages_[1]), kSeg), 0);
        mprotect(buf_, kMiB, PROT_READ | PROT_WRITE);
}

TEST_F(KfcChunkTest, SessionInErrorEndsTheDescriptorWithoutTouchingAnything)
{
        invalidate_session(cs_, "NO COPY");
        ub_.addr = 0; // any access would fail loudly
        t_.fc.file_start = 0;
        EXPECT_EQ(io_on_chunk(cs_, &ub_, &t_.fc, NULL), -EIO);
        EXPECT_EQ(t_.calls, 1);
        EXPECT_EQ(t_.result, -EIO);
        EXPECT_EQ(writes() + reads(), 0u);
        EXPECT_EQ(log_size(), 0);
        EXPECT_STREQ(cs_->errorMsg, "NO COPY");
}

// The failures that end a descriptor with -EIO and fail the session with
// "FILE IO ERROR", each with the line that says which step failed.
struct chunk_failure {
        const char *name;
        void (*arrange)(KfcChunkTest *t);
        unsigned long rw;
        const char *line;
};

class KfcFailureTest : public KfcChunkTest,
                       public ::testing::WithParamInterface<std::tuple<chunk_failure, bool>>
{
      public:
        int fd()
        {
                return fd_;
        }
        struct user_buffer &ub()
        {
                return ub_;
        }
        char *buf()
        {
                return buf_;
        }
};

const chunk_failure kFailures[] = {
    {"NoSpace",
     [](KfcChunkTest *) {
             // The first write-out reports no space left.
             file_fault_set_write(FILE_FAULT_ENOSPC);
             fault_arm("file_write", NULL, 1, FAULT_ONCE);
     },
     FC_WRITE, "zel: ERROR: Out of space on file: offset 0, length 16384"},
    {"ShortWriteThenNoSpace",
     [](KfcChunkTest *) {
             // The file takes half, then says why it took no more.
             file_fault_set_write(FILE_FAULT_SHORT);
             fault_arm("file_write", NULL, 1, FAULT_ONCE);
             fault_arm_value("file_write", NULL, 2, FAULT_ONCE, -ENOSPC);
     },
     FC_WRITE, "zel: ERROR: Out of space on file: offset 0, length 16384"},

    {"ShortFile",
     [](KfcChunkTest *t) {
             // Two segments on file where the read needs four.
             auto *f = static_cast<KfcFailureTest *>(t);
             std::vector<char> two(2 * kSeg, 'x');
             ASSERT_EQ(pwrite(f->fd(), two.data(), two.size(), 0), (ssize_t)two.size());
     },
     FC_READ,
     "zel: ERROR: An error occurred while reading from file: offset 8192, length 16384, got "
     "0, needed 4096"},
    {"ReadOnlyBuffer",
     [](KfcChunkTest *t) {
             auto *f = static_cast<KfcFailureTest *>(t);
             ASSERT_EQ(mprotect(f->buf(), kMiB, PROT_READ), 0);
     },
     FC_WRITE, "zel: ERROR: An error occurred while writing to backing buffer!"},
    {"UnmappedBufferRead",
     [](KfcChunkTest *t) {
             auto *f = static_cast<KfcFailureTest *>(t);
             std::vector<char> all(8 * kSeg, 'x');
             ASSERT_EQ(pwrite(f->fd(), all.data(), all.size(), 0), (ssize_t)all.size());
             ASSERT_EQ(mprotect(f->buf(), kMiB, PROT_NONE), 0);
     },
     FC_READ, "zel: ERROR: An error occurred while reading from backing buffer!"},
};

TEST_P(KfcFailureTest, FailsTheSessionAndEndsTheDescriptorWithEio)
{
        const chunk_failure &f = std::get<0>(GetParam());

        if (std::get<1>(GetParam()))
                use_bounce();
        ub_.size = 4 * kSeg;
        f.arrange(this);
        t_.fc.rw = f.rw;
        // Reads start 8192 bytes in, where a short file has nothing left.
        t_.fc.file_start = f.rw == FC_READ ? 8192 : 0;
        EXPECT_EQ(io_on_chunk(cs_, &ub_, &t_.fc, file_), -EIO);
        EXPECT_EQ(t_.calls, 1);
        EXPECT_EQ(t_.result, -EIO);
        EXPECT_TRUE(is_error(cs_));
        EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
        EXPECT_EQ(log_count(f.line), 1) << f.line;
        EXPECT_EQ(log_count("zel: ERROR: Error while doing IO on file!"), 1);
        mprotect(buf_, kMiB, PROT_READ | PROT_WRITE);
}

INSTANTIATE_TEST_SUITE_P(Failures, KfcFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kFailures), ::testing::Bool()),
                         [](const auto &info) {
                                 return std::string(std::get<0>(info.param).name) +
                                        (std::get<1>(info.param) ? "Bounce" : "");
                         });

// A file whose own read and write return a chosen result.
long fake_result;
ssize_t fake_read(struct file *, char __user *, size_t, loff_t *)
{
        return fake_result;
}
ssize_t fake_write(struct file *, const char __user *, size_t, loff_t *)
{
        return fake_result;
}
const struct file_operations fake_ops = {.read = fake_read, .write = fake_write};

struct op_case {
        int rw;
        long s, need, result;
        long expect;
        const char *line; // NULL: nothing logged
};

TEST(BufToFileOp, AcceptsFullOrSufficientResultsAndNamesEachFailure)
{
        ASSERT_EQ(machine_boot(), 0);
        struct dentry d = {};
        struct file f = {};
        f.f_path.dentry = &d;
        f.f_op = &fake_ops;
        char buf[64];

        const op_case cases[] = {
            {1, 4096, 4096, 4096, 4096, NULL},
            {1, 4096, 4096, 1024, 4096, NULL}, // short writes are continued to the end
            {0, 65536, 4096, 8192, 8192, NULL},
            {0, 4096, 8192, 4096, 4096, NULL}, // all of s, although less than need
            {0, 100, 200, 150, 0,
             "zel: ERROR: An IO error occurred while reading from file: offset 7, length 100"},
            {0, 65536, 4096, 100, 0,
             "zel: ERROR: An error occurred while reading from file: offset 7, length 65536, "
             "got 100, needed 4096"},
            {0, 65536, 4096, -14, 0,
             "zel: ERROR: An error occurred while reading from file: offset 7, length 65536, "
             "got -14, needed 4096"},
            {1, 4096, 4096, 8192, 0,
             "zel: ERROR: An IO error occurred while writing to file: offset 7, length 4096"},
            {1, 4096, 4096, -28, 0, "zel: ERROR: Out of space on file: offset 7, length 4096"},
            {1, 4096, 4096, -5, 0,
             "zel: ERROR: An error occurred while writing to file: offset 7, length 4096, got -5"},
        };
        for (const op_case &c : cases) {
                log_clear();
                fake_result = c.result;
                EXPECT_EQ(buf_to_file_f_op(c.rw, &f, buf, 7, c.s, c.need), c.expect)
                    << c.rw << " " << c.result;
                EXPECT_EQ(log_size() > 0, c.line != NULL) << c.result;
                if (c.line) {
                        EXPECT_TRUE(zel::dmesg_contains(c.line)) << c.line;
                }
        }

        // No file, and a file without the operation.
        log_clear();
        EXPECT_EQ(buf_to_file_f_op(1, NULL, buf, 0, 10, 10), 0);
        EXPECT_TRUE(
            zel::dmesg_contains("zel: ERROR: An IO error occurred: file no longer exisist."));
        const struct file_operations none = {};
        f.f_op = &none;
        log_clear();
        EXPECT_EQ(buf_to_file_f_op(0, &f, buf, 0, 10, 10), 0);
        EXPECT_TRUE(zel::dmesg_contains("got 0, needed 10"));

        // A file without a directory entry is left alone by the close.
        f.f_path.dentry = NULL;
        log_clear();
        kernel_close_file(&f);
        kernel_close_file(NULL);
        EXPECT_EQ(log_count("zel: ERROR: File had no dentry!"), 1);
        EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
}

TEST_F(KfcTest, DirectionOtherThanReadOrWriteIsRefused)
{
        struct bio_vec bv = {page_, (unsigned int)kSeg, 0};
        EXPECT_EQ(bvec_to_file_f_op(2, file_, &ub_, &bv, 0), 0u);
        EXPECT_EQ(log_count("zel: ERROR: I/O on file was not a READ or a WRITE!"), 1);
        EXPECT_EQ(writes() + reads(), 0u);
}

TEST_F(KfcTest, FailedWriteOutClearsDirtyAndStillEmptiesWithReset)
{
        ASSERT_EQ(write_seg(0), kSeg);
        fault_arm("file_write", NULL, 1, FAULT_ONCE);
        EXPECT_EQ(flush_ub(file_, &ub_, 1), -1);
        EXPECT_EQ(ub_.dirty, 0);
        EXPECT_EQ(ub_.pos, 0);
        EXPECT_EQ(ub_.file_pos, 0);
        // An empty window writes nothing.
        EXPECT_EQ(flush_ub(file_, &ub_, 0), 0);
        EXPECT_EQ(writes(), 1u);
}

} // namespace
