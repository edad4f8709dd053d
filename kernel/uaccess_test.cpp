// User copies on good, NULL, unmapped, read-only, past-the-end-of-file and
// partly valid addresses, through each method (the copy with fault fixup, the
// vm calls and the probe pipe); the fault handler's forwarding of every other
// fault, and threads that fault at once or block the signal.
#include "kernel/uaccess.h"

#include "kernel/fault.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace
{

constexpr size_t pg = 4096;

// Two pages: [0] read-write, [1] as the test chooses; unmapped at the end.
class UserMem : public ::testing::TestWithParam<zel_uaccess_method>
{
      protected:
        void SetUp() override
        {
                zel_uaccess_use(GetParam());
#if defined(__x86_64__)
                // The fast way must be what runs, under every sanitizer too,
                // or the cases below would not test it.
                ASSERT_EQ(zel_uaccess_fast(), GetParam() == ZEL_UACCESS_BEST);
#endif
                base_ = (char *)mmap(NULL, 3 * pg, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                ASSERT_NE(base_, MAP_FAILED);
                memset(base_, 'u', 3 * pg);
                // Page 2 becomes a hole: an address that was valid and is gone.
                ASSERT_EQ(munmap(base_ + 2 * pg, pg), 0);
        }
        void TearDown() override
        {
                munmap(base_, 2 * pg);
                zel_uaccess_use(ZEL_UACCESS_BEST);
        }
        char *rw() const
        {
                return base_;
        }
        // Page 1, made read-only.
        char *ro()
        {
                EXPECT_EQ(mprotect(base_ + pg, pg, PROT_READ), 0);
                return base_ + pg;
        }
        char *unmapped() const
        {
                return base_ + 2 * pg;
        }

        char *base_ = nullptr;
};

struct bad_case {
        const char *what;
        int kind; // 0 NULL, 1 unmapped, 2 kernel half
};

const bad_case bad_cases[] = {{"NULL", 0}, {"unmapped", 1}, {"kernel half", 2}};

TEST_P(UserMem, BadAddressesFailBothWaysWithoutCrashing)
{
        for (const auto &c : bad_cases) {
                char *addr = c.kind == 0   ? nullptr
                             : c.kind == 1 ? unmapped()
                                           : (char *)0xffff880000000000UL;
                char buf[64];
                memset(buf, 'k', sizeof(buf));
                EXPECT_EQ(copy_from_user(buf, addr, sizeof(buf)), sizeof(buf)) << c.what;
                for (char b : buf)
                        ASSERT_EQ(b, 0) << c.what << ": destination not zeroed";
                EXPECT_EQ(copy_to_user(addr, buf, sizeof(buf)), sizeof(buf)) << c.what;
                EXPECT_EQ(clear_user(addr, 10), 10u) << c.what;
                EXPECT_EQ(strncpy_from_user(buf, addr, 10), -EFAULT) << c.what;
        }
}

TEST_P(UserMem, ReadOnlyPageReadsButRefusesWrites)
{
        char *r = ro();
        char buf[100];

        EXPECT_EQ(copy_from_user(buf, r, sizeof(buf)), 0u);
        EXPECT_EQ(buf[99], 'u');
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(copy_to_user(r, buf, sizeof(buf)), sizeof(buf));
        EXPECT_EQ(r[0], 'u'); // untouched
        int v = 5;
        EXPECT_EQ(put_user(v, (int *)r), -EFAULT);
}

TEST_P(UserMem, GoodCopiesAndTypedAccess)
{
        const char msg[] = "snapshot request";
        char back[sizeof(msg)];

        EXPECT_EQ(copy_to_user(rw() + 10, msg, sizeof(msg)), 0u);
        EXPECT_EQ(copy_from_user(back, rw() + 10, sizeof(msg)), 0u);
        EXPECT_STREQ(back, msg);

        unsigned long long x = 0;
        EXPECT_EQ(put_user(0x1122334455667788ULL, (unsigned long long *)rw()), 0);
        EXPECT_EQ(get_user(x, (const unsigned long long *)rw()), 0);
        EXPECT_EQ(x, 0x1122334455667788ULL);
        int y = 3;
        EXPECT_EQ(get_user(y, (int *)unmapped()), -EFAULT);
        EXPECT_EQ(y, 0);

        EXPECT_EQ(clear_user(rw(), 2 * pg), 0u);
        EXPECT_EQ(rw()[pg + 17], 0);
        EXPECT_EQ(copy_from_user(back, rw(), 0), 0u);
}

// A range that runs into the hole copies up to the hole and counts the rest.
TEST_P(UserMem, PartialRangeStopsAtTheBadPage)
{
        std::vector<char> buf(300, 'k');
        char *start = unmapped() - 100;

        EXPECT_EQ(copy_from_user(buf.data(), start, buf.size()), 200u);
        EXPECT_EQ(buf[99], 'u');
        EXPECT_EQ(buf[100], 0);
        EXPECT_EQ(buf[299], 0);

        std::vector<char> out(300, 'w');
        EXPECT_EQ(copy_to_user(start, out.data(), out.size()), 200u);
        EXPECT_EQ(start[99], 'w');

        // Writes into a read-only page stop at its start.
        char *r = ro();
        EXPECT_EQ(copy_to_user(r - 50, out.data(), 80), 30u);
        EXPECT_EQ(r[-1], 'w');
        EXPECT_EQ(clear_user(r - 8, 16), 8u);
}

TEST_P(UserMem, StringsUpToAHole)
{
        char dst[64];

        // A string that ends right before the hole is read whole.
        char *s = unmapped() - 6;
        memcpy(s, "zel12", 6);
        EXPECT_EQ(strncpy_from_user(dst, s, sizeof(dst)), 5);
        EXPECT_STREQ(dst, "zel12");
        EXPECT_EQ(strnlen_user(s, 64), 6);

        // No NUL before the hole.
        memset(s, 'a', 6);
        EXPECT_EQ(strncpy_from_user(dst, s, sizeof(dst)), -EFAULT);
        EXPECT_EQ(strnlen_user(s, 64), 0);
        // No NUL within count: count bytes, not terminated.
        EXPECT_EQ(strncpy_from_user(dst, s, 4), 4);
        EXPECT_EQ(memcmp(dst, "aaaa", 4), 0);
        EXPECT_EQ(strnlen_user(s, 4), 5);
}

// A page of a file mapping past the file's end raises SIGBUS, not SIGSEGV: a
// bad page all the same, both ways.
TEST_P(UserMem, PageBeyondTheEndOfAMappedFileIsBad)
{
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), pg), 0);
        char *m = (char *)mmap(NULL, 2 * pg, PROT_READ | PROT_WRITE, MAP_SHARED, fileno(f), 0);
        ASSERT_NE(m, MAP_FAILED);
        memset(m, 'f', pg);
        std::vector<char> buf(200, 'k');

        EXPECT_EQ(copy_from_user(buf.data(), m + pg - 100, buf.size()), 100u);
        EXPECT_EQ(buf[99], 'f');
        EXPECT_EQ(buf[100], 0);
        std::fill(buf.begin(), buf.end(), 'w');
        EXPECT_EQ(copy_to_user(m + pg - 100, buf.data(), buf.size()), 100u);
        EXPECT_EQ(m[pg - 1], 'w');
        int v = 0;
        EXPECT_EQ(get_user(v, (int *)(m + pg)), -EFAULT);
        EXPECT_EQ(v, 0);
        munmap(m, 2 * pg);
        fclose(f);
}

// A fast copy or vm call turned down (a vm call's own allocation failing under
// memory pressure reads as -ENOMEM, a failed pin of a good page as -EFAULT)
// fails no copy of good memory: the pipe finishes it, and still stops at a
// bad page.
TEST(UserCopyTurnedDown, GoodMemoryIsCopiedAndABadPageStillStopsIt)
{
        zel_uaccess_use(ZEL_UACCESS_BEST);
        std::vector<char> src(3 * pg, 's'), dst(3 * pg, 'd');
        char *hole =
            (char *)mmap(NULL, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(hole, MAP_FAILED);
        ASSERT_EQ(munmap(hole + pg, pg), 0);

        for (long err : {-ENOMEM, -EFAULT, -EINTR}) {
                fault_reset();
                ASSERT_EQ(fault_arm_value("zel_uaccess_vm", NULL, 1, FAULT_ONCE, err), 0);
                EXPECT_EQ(copy_to_user(dst.data(), src.data(), dst.size()), 0u) << err;
                EXPECT_EQ(dst, src) << err;
                ASSERT_EQ(fault_arm_value("zel_uaccess_vm", NULL, 1, FAULT_ONCE, err), 0);
                std::fill(dst.begin(), dst.end(), 'd');
                EXPECT_EQ(copy_from_user(dst.data(), src.data(), dst.size()), 0u) << err;
                EXPECT_EQ(dst, src) << err;
                ASSERT_EQ(fault_arm_value("zel_uaccess_vm", NULL, 1, FAULT_ONCE, err), 0);
                EXPECT_EQ(copy_to_user(hole + pg - 100, src.data(), 300), 200u) << err;
                EXPECT_EQ(fault_hits("zel_uaccess_vm", NULL), 3u) << err;
        }
        fault_reset();
        munmap(hole, pg);
}

TEST(AccessOk, RangeMustLieInTheUserHalf)
{
        EXPECT_TRUE(access_ok(VERIFY_READ, (void *)0x1000, 4096));
        EXPECT_TRUE(access_ok(VERIFY_WRITE, (void *)(TASK_SIZE_MAX - 16), 16));
        EXPECT_FALSE(access_ok(VERIFY_WRITE, (void *)(TASK_SIZE_MAX - 16), 17));
        EXPECT_FALSE(access_ok(VERIFY_READ, (void *)0xffff880000000000UL, 1));
        EXPECT_FALSE(access_ok(VERIFY_READ, (void *)0x1000, ~0UL));
}

// Threads whose copies fault at once, at random places, each get their own
// exact count: the fixup is the faulting thread's alone.
TEST(FastCopy, ThreadsFaultingAtOnceEachStopAtTheirBadPage)
{
        zel_uaccess_use(ZEL_UACCESS_BEST);
        constexpr int kThreads = 8, kRounds = 400;
        char *m =
            (char *)mmap(NULL, 4 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        memset(m, 'm', 4 * pg);
        ASSERT_EQ(munmap(m + 2 * pg, pg), 0);
        ASSERT_EQ(mprotect(m + 3 * pg, pg, PROT_READ), 0);
        std::atomic<int> wrong{0};
        std::vector<std::thread> ts;

        for (int k = 0; k < kThreads; k++) {
                ts.emplace_back([&, k] {
                        std::mt19937 r((unsigned)k);
                        std::vector<char> buf(2 * pg), src(pg, 'm');
                        for (int i = 0; i < kRounds; i++) {
                                // A range that ends in the hole, and one that
                                // writes from the hole's end into the
                                // read-only page: both stop at a page start.
                                unsigned long start = pg + r() % pg, len = 2 * pg;
                                unsigned long want = 2 * pg - start;
                                if (copy_from_user(buf.data(), m + start, len) != len - want ||
                                    buf[want - 1] != 'm' || buf[want] != 0)
                                        wrong++;
                                unsigned long ro_len = 1 + r() % pg;
                                if (copy_to_user(m + 3 * pg, src.data(), ro_len) != ro_len)
                                        wrong++;
                                if (copy_to_user(m + 2 * pg - 8, src.data(), 16) != 8)
                                        wrong++;
                        }
                });
        }
        for (auto &t : ts)
                t.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(m[3 * pg], 'm');
        munmap(m, 2 * pg);
        munmap(m + 3 * pg, pg);
}

// A thread that blocks SIGSEGV and SIGBUS cannot take a fault (the host would
// kill the process): its copies go through the host and still stop exactly.
TEST(FastCopy, AThreadBlockingTheSignalsCopiesThroughTheHost)
{
        zel_uaccess_use(ZEL_UACCESS_BEST);
        char *m =
            (char *)mmap(NULL, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        memset(m, 'b', pg);
        ASSERT_EQ(munmap(m + pg, pg), 0);
        bool fast = true;
        unsigned long left = 0;
        char buf[64];

        std::thread t([&] {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGSEGV);
                sigaddset(&set, SIGBUS);
                pthread_sigmask(SIG_BLOCK, &set, NULL);
                fast = zel_uaccess_fast();
                left = copy_from_user(buf, m + pg - 16, sizeof(buf));
        });
        t.join();
        EXPECT_FALSE(fast);
        EXPECT_EQ(left, sizeof(buf) - 16);
        EXPECT_EQ(buf[15], 'b');
        munmap(m, pg);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FORWARDED_REPORT "SEGV on unknown address"
#else
#define FORWARDED_REPORT ""
#endif

// A fault outside a user copy goes on to what handled it before the layer's
// handler came (the sanitizer's report, or the default action): the process
// dies of it as it would have.
TEST(FastCopyDeathTest, AFaultOutsideACopyIsNotSwallowed)
{
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        char *volatile hole = (char *)mmap(NULL, pg, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(hole, MAP_FAILED);
        EXPECT_DEATH(
            {
                    char buf[8];
                    copy_from_user(buf, nullptr, sizeof(buf)); // the handler is in place
                    *hole = 1;
            },
            FORWARDED_REPORT);
        munmap(hole, pg);
}

INSTANTIATE_TEST_SUITE_P(Methods, UserMem,
                         ::testing::Values(ZEL_UACCESS_BEST, ZEL_UACCESS_VM, ZEL_UACCESS_PIPE),
                         [](const auto &info) {
                                 return info.param == ZEL_UACCESS_BEST ? "fast"
                                        : info.param == ZEL_UACCESS_VM ? "vm"
                                                                       : "pipe";
                         });

} // namespace
