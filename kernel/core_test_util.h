// Helpers shared by the core facilities' tests: a machine per test and a
// bounded wait for a condition another thread brings about.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "kernel/machine.h"
#include "kernel/sched.h"

namespace zel_test
{

// Boots a fresh machine for each test and shuts it down after.
class machine_test : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                GTEST_FLAG_SET(death_test_style, "threadsafe");
                ASSERT_EQ(machine_boot(), 0);
        }
        void TearDown() override
        {
                machine_shutdown();
        }
};

// Polls `pred` until it holds; false if it did not within ~20 s of host time.
template <class P> bool eventually(P pred)
{
        for (int i = 0; i < 20000; i++) {
                if (pred())
                        return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pred();
}

// True when the forked `child` exits with status 0 within eventually()'s
// limit; a child still running then is killed. Reaps the child.
inline bool child_exits_cleanly(pid_t child)
{
        int status = -1;
        if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; })) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True once `t` sleeps (or is about to) in `state`.
inline bool task_in_state(struct task_struct *t, long state)
{
        return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == state;
}

} // namespace zel_test
