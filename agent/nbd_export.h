// A read-only NBD export of a file (the device file of a held snapshot) by
// nbdkit, on a Unix socket at a path the user names.
//
// nbdkit listens on a socket in a private directory beside the named path;
// once it is ready the socket gets its mode (0600 unless asked) and is
// renamed to the named path without replacing anything there, so an
// existing file or link at that path is refused, never reused. The export
// ends with stop() or the object; nbdkit also ends with the agent's thread
// that started it (--exit-with-parent).
//
// Host calls and a child process; used by one thread. Failures throw
// kor::agent_error.
#pragma once

#include "agent/subprocess.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace kor
{

class nbd_export
{
      public:
        // Serves `file` read-only at `socket_path` with socket mode `mode`;
        // blocks (bounded) until nbdkit listens.
        nbd_export(const std::string &file, const std::string &socket_path, mode_t mode = 0600);
        ~nbd_export();
        nbd_export(const nbd_export &) = delete;
        nbd_export &operator=(const nbd_export &) = delete;

        // Ends nbdkit (bounded) and removes the socket it made; "" or what
        // failed. Idempotent.
        std::string stop();
        const std::string &socket() const
        {
                return socket_;
        }
        // "nbd+unix:///?socket=PATH", for nbdinfo, nbdcopy and qemu-img.
        std::string uri() const
        {
                return "nbd+unix:///?socket=" + socket_;
        }
        pid_t pid() const
        {
                return server_ ? server_->pid() : -1;
        }

      private:
        std::string socket_;
        std::unique_ptr<private_dir> dir_;
        std::unique_ptr<child_process> server_;
        dev_t dev_ = 0;
        ino_t ino_ = 0;
        bool placed_ = false;
};

} // namespace kor
