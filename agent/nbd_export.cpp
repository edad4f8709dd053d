// A read-only NBD export by nbdkit (see nbd_export.h).
#include "agent/nbd_export.h"

#include "agent/libagent.h"
#include "agent/safety.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kor
{

namespace
{

// The start-up wait ends after ready_limit; stop_limit is what stop() passes to wait() after
// sending SIGTERM.
constexpr auto ready_limit = std::chrono::seconds(30);
constexpr auto stop_limit = std::chrono::seconds(10);

} // namespace

nbd_export::nbd_export(const std::string &file, const std::string &socket_path, mode_t mode)
    : socket_(socket_path)
{
        struct stat st;
        // lstat does not follow links, so even a dangling link counts as something at the path. An
        // lstat error other than ENOENT is refused too. This is the early check; the rename below
        // settles a name that appears later.
        if (lstat(socket_path.c_str(), &st) == 0 || errno != ENOENT)
                throw agent_error("NBD socket path " + socket_path +
                                  " exists: refused (the export makes its own socket)");
        // The directory is made beside the named path because a rename works only within one
        // filesystem.
        dir_ = std::make_unique<private_dir>("nbd", dir_of(socket_path));
        std::string sock = dir_->file("nbd.sock"), pidfile = dir_->file("nbdkit.pid");
        server_ = std::make_unique<child_process>(
            std::vector<std::string>{"nbdkit", "--foreground", "--readonly", "--exit-with-parent",
                                     "--unix", sock, "--pidfile", pidfile, "file", "file=" + file},
            *dir_);
        // nbdkit writes its pid file once it listens.
        auto end = std::chrono::steady_clock::now() + ready_limit;
        // The child is checked before the clock, so an nbdkit that exits early is reported with
        // its own error text at once, not after 30 seconds.
        while (access(pidfile.c_str(), F_OK) != 0) {
                if (!server_->running())
                        throw agent_error("nbdkit could not export " + file + ": " +
                                          server_->errors());
                if (std::chrono::steady_clock::now() >= end)
                        throw agent_error("nbdkit did not listen for " + file);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The mode is set before the rename, so the socket never shows at the named path with a
        // different one. The mask keeps only the permission bits.
        if (chmod(sock.c_str(), mode & 0777) != 0)
                throw agent_error("cannot set the mode of " + sock, errno);
        // The socket stays bound to its inode, so nbdkit goes on listening under the new name.
        if (renameat2(AT_FDCWD, sock.c_str(), AT_FDCWD, socket_path.c_str(), RENAME_NOREPLACE) != 0)
                throw agent_error("cannot place the NBD socket at " + socket_path +
                                      (errno == EEXIST ? " (it exists now: refused)" : ""),
                                  errno);
        placed_ = true;
        // stop() compares this device and inode with what it finds at the path before it unlinks.
        if (lstat(socket_path.c_str(), &st) == 0) {
                dev_ = st.st_dev;
                ino_ = st.st_ino;
        }
}

nbd_export::~nbd_export()
{
        stop();
}

std::string nbd_export::stop()
{
        std::string why;
        if (server_ && server_->running()) {
                kill(server_->pid(), SIGTERM);
                try {
                        int st = server_->wait(stop_limit);
                        // 143 (128 + 15) counts as a normal end, since the SIGTERM above asked for
                        // it.
                        if (st != 0 && st != 128 + SIGTERM)
                                why = "nbdkit exited with status " + std::to_string(st) + ": " +
                                      server_->errors();
                } catch (const std::exception &e) {
                        // The failure becomes text because the destructor calls stop() too, and an
                        // exception leaving a destructor would end the process.
                        why = e.what();
                }
        }
        // The child was built with *dir_, so it goes before the directory does. The null pointer
        // also makes a second stop() skip the signal.
        server_.reset();
        // Only the socket this export placed is removed, never a file put
        // there since.
        struct stat st;
        if (placed_ && lstat(socket_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
            S_ISSOCK(st.st_mode))
                unlink(socket_.c_str());
        placed_ = false;
        dir_.reset();
        return why;
}

} // namespace kor
