// The kernel log: levels, continuations, the ring buffer and its copy.
#include "kernel/core_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/printk.h"

namespace
{

// Several tests here read from sequence number 0 and expect an exact number of lines, so they need
// a freshly booted log into which nothing else prints.
class Printk : public zel_test::machine_test
{
};

struct line {
        int level;
        std::string text;
};

// Tries every sequence number handed out since boot and keeps those log_read_line() still finds.
// Lines dropped from the ring or cleared return -ENOENT and are skipped; a line still open is
// included.
std::vector<line> all_lines(void)
{
        std::vector<line> out;
        // The buffer is over 1 KiB and, being static, stays off the stack. Each read overwrites
        // it, so the text is copied into a std::string before the next one.
        static struct log_line l;
        for (u64 seq = 0; seq < log_next_seq(); seq++)
                if (log_read_line(seq, &l) == 0)
                        out.push_back({l.level, l.text});
        return out;
}

TEST_F(Printk, LevelMarkersAreParsed)
{
        struct test_case {
                const char *fmt;
                int level;
                const char *text;
        } cases[] = {
            {KERN_ERR "zel: ERROR: Open where clone does not match!\n", 3,
             "zel: ERROR: Open where clone does not match!"},
            {KERN_INFO "zel: INFO: started.\n", 6, "zel: INFO: started."},
            {KERN_EMERG "e\n", 0, "e"},
            {KERN_DEBUG "d\n", 7, "d"},
            {"no marker\n", DEFAULT_MESSAGE_LOGLEVEL, "no marker"},
            {KERN_SOH "x\n", DEFAULT_MESSAGE_LOGLEVEL, KERN_SOH "x"},
        };
        // log_clear() empties the ring but does not reset the sequence, so later rounds find their
        // single line at a higher number.
        for (const auto &c : cases) {
                log_clear();
                printk("%s", ""); // nothing logged
                int n = printk(c.fmt);
                // The count includes the newline but not the marker bytes: KERN_EMERG "e\n"
                // returns 2.
                EXPECT_EQ(n, (int)strlen(c.text) + 1) << c.text;
                auto lines = all_lines();
                ASSERT_EQ(lines.size(), 1u) << c.text;
                EXPECT_EQ(lines[0].level, c.level) << c.text;
                EXPECT_EQ(lines[0].text, c.text);
        }
}

TEST_F(Printk, ContinuationsAndSplitLines)
{
        printk(KERN_ERR "part one");
        printk(KERN_CONT ", two");
        printk(" and three\n");
        // vprintk() splits the text at each newline, so one call makes two records, both at level
        // 4.
        printk(KERN_WARNING "a\nb\n");
        printk(KERN_INFO "open");
        // A marker with a level never joins an open line; it closes "open" and starts its own.
        printk(KERN_INFO "new line\n");
        auto lines = all_lines();
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0].text, "part one, two and three");
        EXPECT_EQ(lines[0].level, 3);
        EXPECT_EQ(lines[1].text, "a");
        EXPECT_EQ(lines[2].text, "b");
        EXPECT_EQ(lines[2].level, 4);
        EXPECT_EQ(lines[3].text, "open");
        EXPECT_EQ(lines[4].text, "new line");
        EXPECT_TRUE(log_contains("two and", 3));
        EXPECT_FALSE(log_contains("two and", 6));
        EXPECT_TRUE(log_contains("new line", -1));
}

TEST_F(Printk, RingBufferKeepsTheNewestLines)
{
        const u64 extra = 10;
        // This logs 16394 lines, numbered 0 to 16393. The ring holds 16384, so 0 to 9 are dropped
        // and 10 is the oldest left.
        for (u64 i = 0; i < LOG_BUF_LINES + extra; i++)
                printk(KERN_INFO "line %llu\n", (unsigned long long)i);
        struct log_line l;
        EXPECT_EQ(log_next_seq(), LOG_BUF_LINES + extra);
        EXPECT_EQ(log_read_line(extra - 1, &l), -ENOENT);
        ASSERT_EQ(log_read_line(extra, &l), 0);
        EXPECT_STREQ(l.text, "line 10");
        ASSERT_EQ(log_read_line(LOG_BUF_LINES + extra - 1, &l), 0);
        EXPECT_EQ(l.seq, LOG_BUF_LINES + extra - 1);
        EXPECT_EQ(log_read_line(LOG_BUF_LINES + extra, &l), -ENOENT);
}

TEST_F(Printk, LongLinesAreCut)
{
        std::string big(3 * LOG_LINE_MAX, 'x');
        // vsnprintf() keeps 1023 of the 3073 characters, so the newline is cut off too and the
        // line stays open.
        printk(KERN_ERR "%s\n", big.c_str());
        auto lines = all_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text.size(), (size_t)LOG_LINE_MAX - 1);
}

TEST_F(Printk, BootEmptiesTheLogAndCopiesToZelLog)
{
        printk(KERN_ERR "from the first machine\n");
        ASSERT_EQ(machine_shutdown(), 0);
        char path[] = "/tmp/zel_printk_test_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        // The variable is read only while booting, so it must be set between the shutdown and the
        // next boot.
        setenv("ZEL_LOG", path, 1);
        ASSERT_EQ(machine_boot(), 0);
        EXPECT_FALSE(log_contains("first machine", -1));
        EXPECT_EQ(log_next_seq(), 0u);
        printk(KERN_ERR "zel: ERROR: copied\n");
        // An open line is not copied yet; the shutdown below closes it and so writes it to the
        // file.
        printk(KERN_INFO "pending");
        ASSERT_EQ(machine_shutdown(), 0);
        unsetenv("ZEL_LOG");
        ASSERT_EQ(machine_boot(), 0);
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        // The time stamp varies, so the level before it and the text after it are matched
        // separately.
        EXPECT_NE(text.find("<3>["), std::string::npos) << text;
        EXPECT_NE(text.find("] zel: ERROR: copied\n"), std::string::npos) << text;
        EXPECT_NE(text.find("] pending\n"), std::string::npos) << text;
        unlink(path);
}

} // namespace
