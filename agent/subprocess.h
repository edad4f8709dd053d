// Host tools run by the agent (qemu-img, qemu-nbd, nbdkit, cp): argv arrays
// started with posix_spawn, never a shell; output into files of a private
// directory; every wait bounded; a child still running when its owner goes
// is killed and reaped.
//
// Host calls only; an object is used by one thread. Failures throw
// kor::agent_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kor
{

// The cancel point of a wait for a child: called every few milliseconds
// while the child runs; it may throw to give the wait up, and the child is
// then killed and reaped by its owner as the exception unwinds. Null: none.
using wait_poll = std::function<void()>;

// A directory made with mkdtemp (mode 0700) for sockets and temporary files
// that nobody else may see or replace; removed with its files on destruction.
class private_dir
{
      public:
        // Creates it under `parent` (default: $TMPDIR or /tmp), named
        // ".kor-TAG-XXXXXX"; throws when it cannot.
        explicit private_dir(const std::string &tag, const std::string &parent = "");
        ~private_dir();
        private_dir(const private_dir &) = delete;
        private_dir &operator=(const private_dir &) = delete;

        const std::string &path() const
        {
                return path_;
        }
        // path()/name.
        std::string file(const std::string &name) const
        {
                return path_ + "/" + name;
        }

      private:
        std::string path_;
};

// One child process. Standard input is /dev/null; standard output and error
// go to new files in `dir`; descriptors above 2 are closed, except `pass_fd`
// (when >= 0), which the child gets as descriptor 3. Signals the caller
// blocks or ignores are back to their defaults in the child.
class child_process
{
      public:
        child_process(const std::vector<std::string> &argv, const private_dir &dir,
                      int pass_fd = -1);
        // Kills (SIGTERM, then SIGKILL) and reaps a child that still runs.
        ~child_process();
        child_process(const child_process &) = delete;
        child_process &operator=(const child_process &) = delete;

        pid_t pid() const
        {
                return pid_;
        }
        // True while it has not ended; reaps it when it has. Never blocks.
        bool running();
        // Waits at most `limit` for the end, calling `poll` as it waits. Its
        // exit status, 128 + signal when a signal ended it; on time-out it is
        // killed and agent_error thrown. What `poll` throws goes on, the
        // child left running for its owner to kill.
        int wait(std::chrono::milliseconds limit, const wait_poll &poll = nullptr);
        // SIGTERM, a short bounded wait, then SIGKILL; reaps it. Idempotent.
        void kill_and_reap();
        // What it wrote on standard output / error so far (error: the last 4 KiB).
        std::string output() const;
        std::string errors() const;
        // "qemu-img" (argv[0]) for messages.
        const std::string &name() const
        {
                return name_;
        }

      private:
        pid_t pid_ = -1;
        int status_ = -1;
        std::string name_, out_path_, err_path_;
};

// A finished tool run.
struct tool_result {
        int status = -1;
        std::string out, err;
};

// Runs `argv` to its end within `limit`, calling `poll` as it waits; its
// status and output. Throws when it cannot be started, does not end in time
// or `poll` throws (the tool is then killed and reaped first).
tool_result run_tool(const std::vector<std::string> &argv, std::chrono::milliseconds limit,
                     int pass_fd = -1, const wait_poll &poll = nullptr);
// As run_tool, and throws "WHAT: <its error text>" unless it exits with 0.
std::string run_tool_ok(const std::vector<std::string> &argv, std::chrono::milliseconds limit,
                        const std::string &what, int pass_fd = -1, const wait_poll &poll = nullptr);

} // namespace kor
