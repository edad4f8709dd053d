// The guard of an in-process FUSE export.
//
// A process that serves a FUSE filesystem and also uses it can hang forever
// when it dies: a thread waiting for an answer from the filesystem keeps the
// process from ending, and the FUSE connection ends only when the process
// has. The guard is a small child process that watches the export's worker
// threads: once none of them is left while the process still exists (it is
// dying, or its workers crashed), the guard aborts the FUSE connection
// through the host's fusectl filesystem, which answers every waiting request
// with an error and lets the process end. Host calls only; no layer header.
#pragma once

#include <sys/types.h>

#include <string>

namespace zel::host
{

// Starts the guard of the export mounted at `mountpoint`, whose workers are
// threads of this process named `worker_comm`; call once they run. Mounts
// fusectl at /sys/fs/fuse/connections when it is not. Returns the guard's
// pid or -errno.
pid_t fuse_guard_start(const std::string &mountpoint, const char *worker_comm);
// Ends the guard (before the workers stop). Ignores pid <= 0.
void fuse_guard_stop(pid_t pid);

} // namespace zel::host
