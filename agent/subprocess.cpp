// Host tools run by the agent (see subprocess.h).
#include "agent/subprocess.h"

#include "agent/libagent.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Runs a command as a child process and hands back its exit status and output. A private directory
// holds one file per output stream, and the child is spawned with its descriptors and signals
// reset. The parent then polls for its end and reads the files back by path. The stored pid
// carries the state: it is -1 once the child has been reaped, and the waiting, killing and status
// code all rely on that.
extern char **environ;

namespace kor
{

namespace
{

constexpr auto poll_step = std::chrono::milliseconds(5);
// Comes on top of the wait limit: a child that ignores SIGTERM is sent SIGKILL about 2 s after its
// time-out.
constexpr auto term_grace = std::chrono::milliseconds(2000);

// The contents of a small file, at most the last `limit` bytes.
std::string read_tail(const std::string &path, size_t limit)
{
        // A file that cannot be opened reads as an empty string. The whole file is loaded before
        // the cut: 5000 bytes with a limit of 4096 lose their first 904.
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        return s.size() > limit ? s.substr(s.size() - limit) : s;
}

// A new file in a private directory, for a child's output; the caller owns it.
int new_output_file(const std::string &path)
{
        // O_EXCL makes an existing name an error instead of reusing it. O_CLOEXEC keeps the
        // descriptor out of other programs the process starts; the copies dup2 makes for the child
        // do not carry the flag.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
                throw agent_error("cannot create " + path, errno);
        return fd;
}

// Spawn attributes: an empty signal mask and default dispositions for the
// signals a server blocks or ignores.
void init_attr(posix_spawnattr_t *attr)
{
        posix_spawnattr_init(attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec, as does the blocked mask, so without this a
        // tool could miss the SIGTERM sent by kill_and_reap.
        for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD})
                sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(attr, &none);
        posix_spawnattr_setsigdefault(attr, &defaults);
        // The mask and the default set take effect only with their flags set here.
        posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

} // namespace

private_dir::private_dir(const std::string &tag, const std::string &parent)
{
        std::string base = parent;
        if (base.empty()) {
                const char *t = getenv("TMPDIR");
                // An empty TMPDIR counts as unset.
                base = t && *t ? t : "/tmp";
        }
        std::string tmpl = base + "/.kor-" + tag + "-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated
        // copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
                throw agent_error("cannot create a private directory in " + base, errno);
        path_ = buf.data();
}

private_dir::~private_dir()
{
        // rmdir takes only an empty directory, so the entries go first. Errors are ignored.
        if (DIR *d = opendir(path_.c_str())) {
                while (struct dirent *e = readdir(d))
                        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                                unlinkat(dirfd(d), e->d_name, 0);
                closedir(d);
        }
        rmdir(path_.c_str());
}

child_process::child_process(const std::vector<std::string> &argv, const private_dir &dir,
                             int pass_fd)
{
        if (argv.empty())
                throw agent_error("no command to run");
        name_ = argv[0];
        static std::atomic<int> serial;
        // The counter is shared by all objects, so two runs of one tool in the same directory get
        // different files, such as cp-1.out and cp-2.out, and O_EXCL does not refuse the second.
        std::string stem = dir.file(name_ + "-" + std::to_string(++serial));
        out_path_ = stem + ".out";
        err_path_ = stem + ".err";
        int out = new_output_file(out_path_);
        int err = -1;
        try {
                err = new_output_file(err_path_);
        } catch (...) {
                // The destructor does not run when a constructor throws, so the first descriptor
                // is closed by hand.
                close(out);
                throw;
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out, 1);
        posix_spawn_file_actions_adddup2(&fa, err, 2);
        // Runs after the output descriptors are copied to 1 and 2, since either of them may itself
        // be number 3 and would be overwritten here.
        if (pass_fd >= 0)
                posix_spawn_file_actions_adddup2(&fa, pass_fd, 3);
        // Must stay last: it closes the originals of the descriptors copied above.
        posix_spawn_file_actions_addclosefrom_np(&fa, pass_fd >= 0 ? 4 : 3);
        posix_spawnattr_t attr;
        init_attr(&attr);
        int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        close(out);
        close(err);
        // posix_spawnp returns the error number instead of setting errno, and leaves the pid
        // unspecified on failure.
        if (rc != 0) {
                pid_ = -1;
                throw agent_error("cannot run " + name_, rc);
        }
}

child_process::~child_process()
{
        kill_and_reap();
}

bool child_process::running()
{
        if (pid_ < 0)
                return false;
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == 0)
                return true;
        // Exit code 2 gives 2, death by SIGKILL gives 128 + 9 = 137, and a failed waitpid gives
        // 255.
        status_ = r == pid_ ? (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)) : 255;
        // Once reaped, the pid may be reused by the system, so it is forgotten here and no later
        // signal can hit a stranger. The status stays for wait to return.
        pid_ = -1;
        return false;
}

int child_process::wait(std::chrono::milliseconds limit, const wait_poll &poll)
{
        auto end = std::chrono::steady_clock::now() + limit;
        while (running()) {
                // Polled before the deadline check, so even a zero limit calls it once if the
                // child still runs.
                if (poll)
                        poll();
                if (std::chrono::steady_clock::now() >= end) {
                        kill_and_reap();
                        throw agent_error(name_ + " did not end within " +
                                          std::to_string(limit.count() / 1000) +
                                          " s; it was killed");
                }
                std::this_thread::sleep_for(poll_step);
        }
        return status_;
}

void child_process::kill_and_reap()
{
        if (!running())
                return;
        kill(pid_, SIGTERM);
        auto end = std::chrono::steady_clock::now() + term_grace;
        // running() reaps the child as soon as it ends, which sets pid_ to -1 and tells the check
        // below that SIGKILL is not needed.
        while (running() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(poll_step);
        if (pid_ < 0)
                return;
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0); // SIGKILL cannot be refused: this returns
        status_ = 128 + SIGKILL;
        pid_ = -1;
}

std::string child_process::output() const
{
        // Keeps the last 16 MiB; anything earlier is dropped without notice.
        return read_tail(out_path_, 1 << 24);
}

std::string child_process::errors() const
{
        return read_tail(err_path_, 4096);
}

tool_result run_tool(const std::vector<std::string> &argv, std::chrono::milliseconds limit,
                     int pass_fd, const wait_poll &poll)
{
        // Declared before the child so that it is destroyed after it: the child is gone before its
        // files are removed. The output is copied into the result while the directory still
        // exists.
        private_dir dir("run");
        child_process c(argv, dir, pass_fd); // killed and reaped when the wait throws
        tool_result r;
        r.status = c.wait(limit, poll);
        r.out = c.output();
        r.err = c.errors();
        return r;
}

std::string run_tool_ok(const std::vector<std::string> &argv, std::chrono::milliseconds limit,
                        const std::string &what, int pass_fd, const wait_poll &poll)
{
        tool_result r = run_tool(argv, limit, pass_fd, poll);
        if (r.status != 0) {
                // Standard output stands in when the tool wrote nothing to standard error.
                // Trailing newlines and spaces are cut so the text ends the message neatly, as in
                // "listing: ls exited with status 2: ...".
                std::string text = r.err.empty() ? r.out : r.err;
                while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
                        text.pop_back();
                throw agent_error(what + ": " + argv[0] + " exited with status " +
                                  std::to_string(r.status) + (text.empty() ? "" : ": " + text));
        }
        return r.out;
}

} // namespace kor
