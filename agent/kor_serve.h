// kor-agent serve and ctl: a disk image served to the host, live.
//
// `serve` boots a machine with the image as its disk, shows the machine's
// block devices to the host through the FUSE export (host/blkfuse.h), mounts
// the chosen partition with the host kernel through a loop device
// (zel::host::volume, which also gives the layer a super block whose freeze
// is the host's FIFREEZE), loads zeldriver and answers commands on a Unix
// control socket. Ordinary programs then work in the mounted directory while
// snapshots, backups and incremental backups are taken of it.
//
// The socket speaks one JSON object per line: a request {"cmd": "backup",
// "out": "/abs/path"} and one reply {"ok": true, ...} or {"ok": false,
// "error": "..."}. The socket is mode 0600 and the server answers only peers
// whose uid is 0 (SO_PEERCRED). Commands are served in the server's main
// thread, which is the agent task "kor-agent", except backup and
// incremental: each copies on a thread of its own ("kor-copy"), which
// answers its client when the copy ends, so that every other command is
// answered meanwhile (status shows the copy's progress, "copy"). One copy
// runs at a time: a second is refused, naming the first; a release of the
// held snapshot a copy reads is refused, naming the copy; a stop or a
// signal cancels the copy, which removes its unfinished output and its
// backing files, and the stop's reply says so ("cancelled"). A failure is
// {"ok": false, "error", "errno", "errno_name", "session_error"}; a failed
// copy also names what it removed ("removed").
//
//   status                         sessions, chunks copied, pages held, errors
//   backup {out, force}            a full backup of a fresh snapshot; an
//                                  existing out only with force
//   incremental {out}              the last backup carried forward by the
//                                  change records of a fresh snapshot
//   snapshot {mount}               a held snapshot, mounted read-only by the host
//                                  on an empty or new directory (agent/safety.h
//                                  check_mount_dir)
//   release {id}                   unmounts and stops a held snapshot; refused,
//                                  naming them, while processes hold its mount
//   stop                           ends the server (as SIGINT and SIGTERM do);
//                                  refused like release while a snapshot's
//                                  mount is busy (a signal is not); not a
//                                  clean end ("clean": false, why in "error")
//                                  when writes to the origin failed
//
// The image is locked (agent/safety.h image_lock) while the server runs. A
// held snapshot whose session failed reads as EIO through the export and
// shows as FAILED; the status keeps the failures since the start.
//
// Startup first clears what a crashed server left (host/hostmount.h
// clear_stale); the end, by stop or signal, unmounts every snapshot and the
// origin, detaches the loop devices, stops the sessions, unloads the driver
// and shuts the machine down.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kor
{

// The control socket used when none is named.
#define KOR_SERVE_DEFAULT_SOCKET "/run/kor-agent.sock"

struct serve_options {
        std::string image;  // disk image (partition table or bare filesystem)
        std::string mount;  // host directory of the origin's mount
        int partition = -1; // -1: the first partition (or the whole image), 0: whole
        std::string socket = KOR_SERVE_DEFAULT_SOCKET;
        std::string export_dir; // "": a new directory under /run/kor-agent
        std::string cow_dir;    // backing files of the sessions; "": the image's directory
        int threads = 4;        // I/O threads of each session
        size_t buffer = 1 << 20;
        // Bound on pages held by copies not yet written (the driver's
        // max_cow_pages); 0: the driver's own.
        unsigned long max_cow_pages = 0;
};

// Serves until `stop`, SIGINT or SIGTERM. Returns the exit status (0 when it
// started and ended cleanly); failures are printed on stderr.
int serve(const serve_options &opt);

// Sends `request` to the server at `socket` and prints the reply on stdout:
// as JSON when `json`, else as text. Returns 0 when the server says ok, 1
// otherwise (the reason on stderr). Gives up when the server sends no answer
// within `timeout_s` seconds; a backup or an incremental waits on as long as
// the server answers a status within that time.
constexpr int ctl_default_timeout_s = 60;
int ctl(const std::string &socket, const nlohmann::json &request, bool json,
        int timeout_s = ctl_default_timeout_s);

} // namespace kor
