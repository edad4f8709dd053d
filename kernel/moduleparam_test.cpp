// Module parameters: written and read by name as through sysfs, each within
// its type, and only when writable.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "kernel/moduleparam.h"

// Exercises the registry end to end with four variables of different types and permissions,
// registered by the same macros a module uses. Each case sets a parameter by name and reads it
// back as text; the closing checks then look at the variables directly and at names that do not
// exist.
ZEL_MODULE("param_test");

namespace
{

int level = 3;
bool verbose = false;
unsigned long limit = 10;
long fixed = 7;
module_param(level, int, 0644);
module_param(verbose, bool, 0644);
module_param(limit, ulong, 0644);
module_param(fixed, long, 0444);
MODULE_PARM_DESC(level, "a level");

TEST(ModuleParam, WritesWithinTheTypeAndReadsBack)
{
        char buf[32];
        const struct {
                const char *name, *value;
                int result;
                const char *reads;
        } cases[] = {
            {"level", "-5", 0, "-5"},
            {"level", "2147483648", -EINVAL, "-5"}, // past INT_MAX
            {"level", "3x", -EINVAL, "-5"},
            {"verbose", "1", 0, "1"},
            {"verbose", "2", -EINVAL, "1"},
            {"limit", "18446744073709551615", 0, "18446744073709551615"},
            {"limit", "-1", -EINVAL, "18446744073709551615"},
            {"fixed", "8", -EPERM, "7"}, // read-only
        };
        // The cases share state and run in order: a refused write must leave the earlier value, so
        // "level" still reads -5 after 2147483648 and "3x" are rejected. Reordering them changes
        // the expected text.
        for (auto &c : cases) {
                EXPECT_EQ(zel_module_param_set("param_test", c.name, c.value), c.result)
                    << c.name << "=" << c.value;
                ASSERT_EQ(zel_module_param_get("param_test", c.name, buf, sizeof(buf)), 0);
                EXPECT_STREQ(buf, c.reads) << c.name;
        }
        EXPECT_EQ(level, -5);
        EXPECT_TRUE(verbose);
        EXPECT_EQ(limit, ULONG_MAX);
        EXPECT_EQ(fixed, 7);
        EXPECT_EQ(zel_module_param_get("param_test", "nothing", buf, sizeof(buf)), -ENOENT);
        EXPECT_EQ(zel_module_param_set("other", "level", "1"), -ENOENT);
}

} // namespace
