// Change tracking that outlives one `serve`: for every backup the server
// made, a bitmap of what was written on the origin since that backup's
// snapshot, kept in memory while the server runs and written beside the
// backup (BACKUP.kor_map, with a generation number and a checksum) at a
// clean stop; a state file beside the image (IMAGE.kor_tracking) names the
// backups, the generation and the image as it was left (size, modification
// time, a checksum of its first megabyte), and says whether the server that
// wrote it stopped cleanly.
//
// The next serve of the same image loads the maps before the image is
// attached; its own change records are merged into them. After a crash, an
// image changed behind the server's back, or a missing, damaged or stale
// map, a map is lost and says why: the next incremental on it is a full copy.
//
// Used by the server's thread only. Files are written to a new temporary
// name and renamed into place, so no existing file or link is followed.
#pragma once

#include "agent/formats.h"
#include "agent/libagent.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kor
{

// Which grains (a power of two of bytes, 4096 or more) of a device were
// written.
class change_map
{
      public:
        change_map() = default;
        // All clean; the grain grows with the device so the map stays small.
        explicit change_map(uint64_t bytes);
        change_map(uint64_t bytes, uint64_t grain, std::vector<uint64_t> words);

        uint64_t bytes() const
        {
                return bytes_;
        }
        uint64_t grain() const
        {
                return grain_;
        }
        const std::vector<uint64_t> &words() const
        {
                return words_;
        }
        // Marks `sectors` sectors from `start` (clipped to the device).
        void mark(uint64_t start, uint64_t sectors);
        // Marks the records of device (major, minor) in `cs`.
        void mark_records(const change_set &cs, uint64_t major, uint64_t minor);
        // The written extents in sectors, sorted and merged, rounded out to
        // `align` sectors (0: the grain) and cut at the device's end.
        std::vector<extent> extents(uint64_t align = 0) const;
        uint64_t changed_bytes() const;

      private:
        uint64_t bytes_ = 0, grain_ = 4096;
        std::vector<uint64_t> words_;
};

// A backup with the changes since its snapshot.
struct tracked_backup {
        std::string path;
        image_format format = image_format::raw;
        change_map map;
        std::string lost; // "" while the map is complete; else why it is not
};

// Extents as `nbdinfo --map --json` prints a dirty bitmap: the whole device
// in order, {"offset", "length", "type": 1, "description": "dirty"} for
// changed extents, type 0 "clean" between them.
nlohmann::json map_json(const std::vector<extent> &changed, uint64_t bytes);

class tracking_store
{
      public:
        // For `image`, whose served device starts at byte `offset` and holds
        // `bytes` bytes; records count for device (major, minor).
        tracking_store(const std::string &image, uint64_t offset, uint64_t bytes, uint64_t major,
                       uint64_t minor);

        // Reads what the last serve left, before the image is attached.
        // Returns lines to report ("" when nothing was there or all is well).
        std::string load();
        // Notes on disk that a server runs: a crash leaves it so.
        void mark_running();
        // Writes every map and the state of a clean stop, once the image is
        // closed. Throws on failure.
        void save_clean();

        // Records drained from the driver go into every map; a set that
        // lost records (tracking 0) loses every map.
        void record(const change_set &cs);
        // A new backup, now the base: its snapshot was just taken, `after`
        // holds the records drained right after its start (already given to
        // record()).
        void add(const std::string &path, image_format f, const change_set &after);
        void remove(const std::string &path);
        // The backup `path`, NULL when it is not tracked.
        const tracked_backup *find(const std::string &path) const;

        // The base for the next incremental ("" none) and its format.
        std::string base;
        image_format base_format = image_format::raw;

      private:
        std::string state_path() const;
        void write_state(bool clean);

        std::string image_;
        uint64_t offset_, bytes_, major_, minor_;
        uint64_t generation_ = 0;
        std::vector<tracked_backup> backups_; // oldest first
};

} // namespace kor
