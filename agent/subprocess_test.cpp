// Host tools as the agent runs them: argv arrays with no shell, failures
// reported with their status and error text, bounded waits that kill and
// reap, private directories that nobody else can enter.
#include "agent/subprocess.h"

#include "agent/libagent.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace
{

using namespace std::chrono_literals;

TEST(Subprocess, PrivateDirIsOwnerOnlyAndGoesWithItsFiles)
{
        std::string path;
        {
                kor::private_dir d("test");
                path = d.path();
                struct stat st;
                ASSERT_EQ(stat(path.c_str(), &st), 0);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_mode & 0777, 0700u);
                kor::run_tool({"touch", d.file("a")}, 10s);
                EXPECT_EQ(access(d.file("a").c_str(), F_OK), 0);
        }
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the directory outlived its owner";
}

TEST(Subprocess, ArgumentsReachTheToolUntouchedByAShell)
{
        kor::tool_result r = kor::run_tool({"printf", "%s|", "a b", "$(id)", ";rm -rf x"}, 10s);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "a b|$(id)|;rm -rf x|");
}

TEST(Subprocess, FailuresCarryTheStatusAndTheErrorText)
{
        try {
                kor::run_tool_ok({"ls", "/nonexistent-kor-path"}, 10s, "listing");
                FAIL() << "a failing tool was reported as success";
        } catch (const kor::agent_error &e) {
                std::string what = e.what();
                EXPECT_NE(what.find("listing: ls exited with status 2"), std::string::npos) << what;
                EXPECT_NE(what.find("nonexistent-kor-path"), std::string::npos) << what;
        }
        EXPECT_THROW(kor::run_tool({"kor-no-such-tool"}, 10s), kor::agent_error);
        EXPECT_EQ(kor::run_tool({"sh", "-c", "kill -9 $$"}, 10s).status, 128 + SIGKILL);
}

TEST(Subprocess, AToolThatDoesNotEndIsKilledAndReaped)
{
        kor::private_dir d("test");
        pid_t pid;
        {
                kor::child_process c({"sleep", "30"}, d);
                pid = c.pid();
                EXPECT_TRUE(c.running());
                EXPECT_THROW(c.wait(100ms), kor::agent_error);
                EXPECT_FALSE(c.running());
        }
        EXPECT_NE(kill(pid, 0), 0) << "the child still exists";
        {
                // One that ignores SIGTERM goes by SIGKILL when its owner does.
                kor::child_process c({"sh", "-c", "trap '' TERM; sleep 30"}, d);
                pid = c.pid();
        }
        EXPECT_NE(kill(pid, 0), 0) << "the child outlived its owner";
}

// A wait whose poll throws (a cancelled copy) gives up at once: the tool is
// killed and reaped before the exception reaches the caller, and a poll that
// never throws lets the tool run to its end.
TEST(Subprocess, AThrowingPollEndsTheWaitAndTheTool)
{
        kor::private_dir d("test");
        std::string pid_file = d.file("pid");
        int polls = 0;
        try {
                kor::run_tool_ok({"sh", "-c",
                                  "echo $$ > " + pid_file + ".new && mv " + pid_file + ".new " +
                                      pid_file + " && exec sleep 30"},
                                 60s, "sleeping", -1, [&] {
                                         polls++;
                                         if (access(pid_file.c_str(), F_OK) == 0)
                                                 throw kor::agent_error("cancelled");
                                 });
                FAIL() << "the wait outlived its cancel";
        } catch (const kor::agent_error &e) {
                EXPECT_STREQ(e.what(), "cancelled");
        }
        EXPECT_GT(polls, 0);
        FILE *f = fopen(pid_file.c_str(), "r");
        ASSERT_NE(f, nullptr);
        int pid = 0;
        ASSERT_EQ(fscanf(f, "%d", &pid), 1);
        fclose(f);
        EXPECT_NE(kill(pid, 0), 0) << "the cancelled tool still exists";
        EXPECT_EQ(kor::run_tool({"true"}, 10s, -1, [] {}).status, 0);
}

} // namespace
