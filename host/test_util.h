// Helpers shared by the host bridge's tests: the check that the host can run
// them, temporary directories and running host programs.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace zel::host::test
{

// Why this machine cannot run the bridge's tests; "" when it can.
inline std::string bridge_unavailable()
{
        if (geteuid() != 0)
                return "not running as root";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
                return "no usable /dev/fuse";
        if (access("/dev/loop-control", R_OK | W_OK) != 0)
                return "no /dev/loop-control (loop devices)";
        return "";
}

// Takes, once per process and until it ends, the machine-wide lock of the
// tests that use the host's kernel. Mounts, loop devices and the clearing of
// what a crashed run left (every crashed server's exports, backing files and
// records) are the whole host's: a second test run on the same machine, such
// as another build's suite, must not meet this one's halfway. CTest's
// resource lock orders the tests of one run only. Blocks until the lock is
// free.
inline void lock_host_kernel()
{
        static const int fd = [] {
                int f = open("/run/zel-host-tests.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                             0600);
                if (f >= 0)
                        while (flock(f, LOCK_EX) < 0 && errno == EINTR) {
                        }
                return f;
        }();
        (void)fd;
}

// Skips the test loudly when the host cannot run it; fails instead when
// ZEL_HOST_BRIDGE_REQUIRED is set (CI sets it where the bridge must run).
// A test that can run takes the machine-wide lock (lock_host_kernel).
#define ZEL_REQUIRE_HOST_BRIDGE()                                                                  \
        do {                                                                                       \
                std::string why_ = zel::host::test::bridge_unavailable();                          \
                if (!why_.empty()) {                                                               \
                        if (getenv("ZEL_HOST_BRIDGE_REQUIRED"))                                    \
                                FAIL() << "host bridge test cannot run: " << why_;                 \
                        fprintf(stderr, "\n*** HOST BRIDGE TEST SKIPPED: %s ***\n\n",              \
                                why_.c_str());                                                     \
                        GTEST_SKIP() << "HOST BRIDGE TEST CANNOT RUN: " << why_;                   \
                }                                                                                  \
                zel::host::test::lock_host_kernel();                                               \
        } while (0)

// A temporary directory removed (with what is left in it) at the end of scope.
struct temp_dir {
        std::string path;
        temp_dir()
        {
                char tmpl[] = "/tmp/zel-host-XXXXXX";
                if (mkdtemp(tmpl))
                        path = tmpl;
        }
        ~temp_dir()
        {
                if (!path.empty())
                        if (system(("rm -rf --one-file-system '" + path + "'").c_str())) {
                        }
        }
        std::string sub(const std::string &name) const
        {
                std::string p = path + "/" + name;
                mkdir(p.c_str(), 0755);
                return p;
        }
};

// Polls `pred` every `step` until it holds or `limit` of host time has
// passed; whether it held. The host's kernel and the programs a test starts
// take their time on a loaded machine, so limits are generous: only a test
// that fails waits them out.
template <class P>
bool poll_until(P pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20))
{
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
                if (std::chrono::steady_clock::now() >= end)
                        return pred();
                std::this_thread::sleep_for(step);
        }
        return true;
}

// Runs a shell command; its exit status (0 for success).
inline int sh(const std::string &cmd)
{
        int st = system(cmd.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

} // namespace zel::host::test
