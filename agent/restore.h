// kor-agent restore: a backup (a raw file or the top of a qcow2 chain) written
// back into an image file or into one partition of a disk image, by qemu-img
// convert, optionally verified with qemu-img compare.
//
// The target is opened once, never through a link, and locked (flock) for
// the length of the restore, so a target that a server holds is refused; the
// QEMU tools reach it only through that descriptor. A target that is the
// backup or any file of its backing chain is refused.
//
// Host calls and child processes only; failures throw kor::agent_error.
#pragma once

#include "agent/formats.h"

#include <cstdint>
#include <string>

namespace kor
{

struct restore_options {
        std::string backup;
        std::string target;
        int partition = 0;  // 0: the whole target file; N: partition N of the target image
        std::string format; // of the backup; "": by its first bytes
        bool verify = false;
};

struct restore_result {
        image_format format = image_format::raw;
        int chain = 1;       // files in the backup's chain
        uint64_t bytes = 0;  // restored
        uint64_t offset = 0; // where in the target
        bool verified = false;
        double seconds = 0;
};

// Restores opt.backup into opt.target; blocks until done (bounded).
restore_result run_restore(const restore_options &opt);

} // namespace kor
