// The fixture of the serve tests: a partitioned ext4 image served by
// kor-agent serve in a child process and talked to with kor-agent ctl.
#pragma once

#include "host/hostmount.h"
#include "host/test_util.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zel::host::test
{

constexpr int part_start = 2048;     // sectors
constexpr int part_sectors = 194560; // 95 MiB

// Runs `cmd`; its exit status, its stdout in *out.
inline int capture(const std::string &cmd, std::string *out)
{
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
                return -1;
        char buf[4096];
        size_t n;
        out->clear();
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
                out->append(buf, n);
        int st = pclose(p);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// A tmpfs of `size` (mount's size=, e.g. "1m") mounted 0700 on the existing
// directory `dir` for the scope; `mounted` says whether the mount worked. A
// small full filesystem under a test's files.
struct scoped_tmpfs {
        std::string dir;
        bool mounted;

        scoped_tmpfs(const std::string &d, const std::string &size)
            : dir(d), mounted(sh("mount -t tmpfs -o size=" + size + ",mode=0700 tmpfs " + d) == 0)
        {
        }
        ~scoped_tmpfs()
        {
                if (mounted)
                        sh("umount -l " + dir);
        }
        scoped_tmpfs(const scoped_tmpfs &) = delete;
        scoped_tmpfs &operator=(const scoped_tmpfs &) = delete;
};

// A served image: kor-agent serve in a child process, talked to with ctl.
struct served {
        temp_dir tmp;
        std::string img, mnt, exp, sock, log;
        // While this file exists the server's copies wait before each read
        // (its KOR_AGENT_TEST_HOLD_COPY hook): hold_copies() makes it.
        std::string hold;
        // While this file exists the server's base copies (the cp or the
        // qemu-img convert that starts a raw incremental) wait, once they
        // have made `base_began`: hold_base_copies() makes it. The server
        // finds cp and qemu-img in `bin` first.
        std::string hold_base, base_began, bin;
        pid_t pid = -1;

        served()
        {
                img = tmp.path + "/disk.img";
                mnt = tmp.path + "/mnt";
                exp = tmp.path + "/export";
                sock = tmp.path + "/ctl.sock";
                log = tmp.path + "/serve.log";
                hold = tmp.path + "/hold-copies";
                bin = tmp.path + "/bin";
                hold_base = bin + "/hold-base-copies";
                base_began = bin + "/base-copy-began";
        }
        ~served()
        {
                if (pid > 0) {
                        kill(pid, SIGKILL);
                        waitpid(pid, nullptr, 0);
                        zel::host::clear_stale(nullptr);
                }
        }

        // A partitioned image with an empty ext4 in its partition.
        bool make_image()
        {
                return sh("truncate -s 96M " + img) == 0 &&
                       sh("printf 'label: dos\\nstart=" + std::to_string(part_start) +
                          ", size=" + std::to_string(part_sectors) + ", type=83\\n' | sfdisk -q " +
                          img + " >/dev/null 2>&1") == 0 &&
                       sh("mkfs.ext4 -q -F -b 4096 -E offset=" + std::to_string(part_start * 512) +
                          " " + img + " " + std::to_string(part_sectors / 2) +
                          "k >/dev/null 2>&1") == 0;
        }

        // Starts the server (with `extra` arguments) and waits (bounded,
        // generously) until it answers or ends; "" or why not.
        std::string start(const std::vector<std::string> &extra = {})
        {
                if (!make_tools())
                        return "cannot make the tools of " + bin;
                std::string path = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
                pid = fork();
                if (pid < 0)
                        return "fork failed";
                if (pid == 0) {
                        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                        dup2(fd, 1);
                        dup2(fd, 2);
                        std::vector<const char *> argv = {"kor-agent",  "serve",     img.c_str(),
                                                          "--mount",    mnt.c_str(), "--socket",
                                                          sock.c_str(), "--export",  exp.c_str(),
                                                          "--threads",  "2"};
                        for (const std::string &a : extra)
                                argv.push_back(a.c_str());
                        argv.push_back(nullptr);
                        setenv("KOR_AGENT_TEST_HOLD_COPY", hold.c_str(), 1);
                        setenv("PATH", path.c_str(), 1);
                        execv(KOR_AGENT_BIN, (char **)argv.data());
                        _exit(127);
                }
                bool ended = false;
                auto answers = [&] {
                        nlohmann::json r;
                        if (ctl("status", &r) == 0)
                                return true;
                        ended = waitpid(pid, nullptr, WNOHANG) == pid;
                        return ended;
                };
                if (!poll_until(answers, std::chrono::seconds(120), std::chrono::milliseconds(50)))
                        return "the server did not answer: " + log_text();
                if (ended) {
                        pid = -1;
                        return "the server ended: " + log_text();
                }
                return "";
        }

        // Holds the server's copies before their next read (true) or lets
        // them go on (false).
        bool hold_copies(bool on)
        {
                return sh(on ? "touch " + hold : "rm -f " + hold) == 0;
        }

        // The server's cp and qemu-img: the real ones, a base copy (cp,
        // qemu-img convert) held while hold_base exists.
        bool make_tools()
        {
                std::string hold_it =
                    "touch " + base_began + "; while [ -e " + hold_base + " ]; do sleep 0.02; done";
                return sh("mkdir -p " + bin + " && printf '%s\\n' '#!/bin/sh' '" + hold_it +
                          "' 'exec /bin/cp \"$@\"' > " + bin +
                          "/cp && printf '%s\\n' '#!/bin/sh' " + "'if [ \"$1\" = convert ]; then " +
                          hold_it + "; fi' 'exec /usr/bin/qemu-img \"$@\"' > " + bin +
                          "/qemu-img && chmod 0755 " + bin + "/cp " + bin + "/qemu-img") == 0;
        }

        // Holds the server's base copies (true) or lets them go on (false).
        bool hold_base_copies(bool on)
        {
                return sh(on ? "rm -f " + base_began + " && touch " + hold_base
                             : "rm -f " + hold_base) == 0;
        }

        // Waits (bounded, at the host's pace) until a base copy began; false
        // when none did.
        bool wait_base_copy()
        {
                for (int i = 0; i < 2000; i++) {
                        if (access(base_began.c_str(), F_OK) == 0)
                                return true;
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return false;
        }

        // Waits (bounded, at the host's pace) until status shows a copy into
        // `out`; its "copy" object, null when none came.
        nlohmann::json wait_copy(const std::string &out)
        {
                for (int i = 0; i < 2000; i++) {
                        nlohmann::json r;
                        if (ctl("status", &r) == 0 &&
                            r.value("copy", nlohmann::json()).is_object() &&
                            r["copy"].value("out", "") == out)
                                return r["copy"];
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return nullptr;
        }

        // kor-agent ctl ARGS; its exit status and its JSON answer.
        int ctl(const std::string &args, nlohmann::json *reply)
        {
                std::string out;
                int st = capture(std::string(KOR_AGENT_BIN) + " ctl --json --socket " + sock + " " +
                                     args + " 2>/dev/null",
                                 &out);
                *reply = nlohmann::json::parse(out, nullptr, false);
                return st;
        }

        // Waits (bounded, generously) for the server to end; its exit status,
        // -1 if it did not end.
        int wait_exit()
        {
                int st;
                if (!poll_until([&] { return waitpid(pid, &st, WNOHANG) == pid; },
                                std::chrono::seconds(120), std::chrono::milliseconds(50)))
                        return -1;
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }

        std::string log_text() const
        {
                std::ifstream in(log);
                std::stringstream ss;
                ss << in.rdbuf();
                return ss.str();
        }

        // What is still mounted under the temp dir or attached to the export.
        std::string leftovers() const
        {
                std::string left;
                for (const zel::host::mount_entry &m : zel::host::host_mounts())
                        if (m.target.compare(0, tmp.path.size(), tmp.path) == 0)
                                left += "mounted: " + m.target + "\n";
                // The host detaches a loop device after its last close.
                poll_until([&] { return zel::host::loops_backed_under(exp).empty(); },
                           std::chrono::seconds(30));
                for (const std::string &dev : zel::host::loops_backed_under(exp))
                        left += "attached: " + dev + "\n";
                return left;
        }
};

} // namespace zel::host::test
