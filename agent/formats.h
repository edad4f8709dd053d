// Backup formats: sparse raw files and qcow2 images (full, or an incremental
// whose backing file is the previous backup), written through one writer
// interface, plus the QEMU tools that check and compare them.
//
// qcow2 is written by QEMU's own code: the new image is made with qemu-img
// create and served by qemu-nbd on a Unix socket in a private directory; the
// writer sends its data there with libnbd. Compressed images go through
// QEMU's compress filter, which needs whole clusters: a qcow2 writer's
// align() tells the copy to round its extents to clusters.
//
// Host calls and child processes only. Failures throw kor::agent_error.
#pragma once

#include "agent/libagent.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kor
{

enum class image_format { raw, qcow2 };

// "raw" or "qcow2"; agent_error for anything else.
image_format parse_format(const std::string &name);
const char *format_name(image_format f);

struct writer_options {
        image_format format = image_format::raw;
        bool compress = false; // qcow2: compressed clusters
        uint64_t size = 0;     // bytes of the device copied
        // An incremental: the previous backup, which the new one builds on
        // ("" for a full backup). raw: the output starts as a copy of it;
        // qcow2: it is the new image's backing file.
        std::string base;
        image_format base_format = image_format::raw;
        // The cancel point of the writer's long work that is not a write (a
        // base copy, the tools it runs, the flush of finish()): called every
        // few milliseconds meanwhile; it may throw to abandon the work, which
        // then unwinds as a failed write does. Null: none.
        std::function<void()> poll;
        // Told the temporary file's name as soon as it exists, before the
        // writer prepares it (a base copy can take long). Null: nobody.
        std::function<void(const std::string &)> made;
};

// A backup being written. Blocks that read as zeros are not stored in a
// full backup (holes, unallocated clusters); in an incremental they are
// stored as zeros (a punched hole, a zero cluster) so that they hide what the
// base holds there.
class backup_writer : public block_writer
{
      public:
        void write(uint64_t offset, const char *data, size_t len) override;
        // Bytes of data stored so far (zeros not counted).
        uint64_t stored() const
        {
                return stored_;
        }
        // Extents handed to this writer are to be rounded out to this many
        // bytes (the qcow2 cluster; 4096 for raw).
        uint64_t align() const
        {
                return grain_;
        }

        // A writer that did not finish removes its temporary file, and says so.
        ~backup_writer() override;
        // The writer writes `tmp`; finished() renames it to `out`.
        void remove_unfinished(const std::string &tmp, const std::string &out)
        {
                made_ = tmp;
                final_ = out;
        }
        // The temporary file until finished, then "".
        const std::string &unfinished() const
        {
                return made_;
        }

      protected:
        backup_writer(uint64_t grain, bool over, std::function<void()> poll)
            : grain_(grain), over_(over), poll_(std::move(poll))
        {
        }
        // The cancel point between the steps of finish(): throws once the
        // writer is to give up (a signal, the caller's poll).
        void poll() const
        {
                poll_();
        }
        virtual void put_data(uint64_t offset, const char *data, size_t len) = 0;
        virtual void put_zeros(uint64_t offset, uint64_t len) = 0;
        // Called by finish() once the result is flushed and sound: renames
        // the temporary file to the final name (replacing what is there).
        void finished();

      private:
        uint64_t grain_;
        bool over_; // incremental: zeros must be stored
        std::function<void()> poll_;
        std::atomic<uint64_t> stored_{0};
        std::string made_;  // the temporary file, removed unless finished
        std::string final_; // the name it gets when finished
};

// Opens a writer for `out`: a raw file (sized; for an incremental a copy of
// the base) or a new qcow2 image, written under a temporary name beside
// `out` and renamed to `out` by finish() only. Refuses an `out` that is a
// link or not a regular file. Blocks while it prepares.
std::unique_ptr<backup_writer> open_writer(const std::string &out, const writer_options &o);

// SIGINT and SIGTERM make every writer's next write fail ("interrupted by
// ..."), so that the backup unwinds and removes what it made; a second one
// ends the process. For the command line; the server has its own.
void stop_writers_on_signals();

// The format of an existing backup by its first bytes: qcow2 by its magic,
// raw otherwise.
image_format probe_format(const std::string &path);
// qemu-img check of `path`: "" when it found no errors, else its report.
// `poll` is its wait's cancel point (wait_poll).
std::string check_image(const std::string &path, image_format f,
                        const std::function<void()> &poll = nullptr);
// qemu-img compare: true when the guest-visible contents are identical;
// agent_error when the compare itself fails.
bool images_equal(const std::string &a, image_format fa, const std::string &b, image_format fb);
// Bytes the file takes on its filesystem (allocated blocks).
uint64_t allocated_bytes(const std::string &path);
// `v` escaped for a QEMU option string (commas doubled).
std::string qemu_opt_escape(const std::string &v);

} // namespace kor
