// Change tracking that outlives one serve (see tracking_store.h).
#include "agent/tracking_store.h"

#include <xxhash.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kor
{

namespace
{

// Remembers which parts of an image were written since each tracked backup, in memory during a run
// and in files between runs. load() rebuilds the list from the state file and one checked map file
// per backup; record() then feeds drained records to the maps that are still complete, and add()
// starts the map of a new backup. save_clean() writes the maps first and the state last, so a
// state marked clean appears only once its maps are in place. The `lost` string steers all of
// this: once it holds a reason, that map is neither marked nor written.
constexpr char map_magic[8] = {'K', 'O', 'R', 'M', 'A', 'P', '1', '\n'};
constexpr uint64_t max_map_bits = 1ull << 26; // 8 MiB of map at most
constexpr size_t max_tracked = 32;
constexpr size_t head_bytes = 1 << 20;

std::string map_path(const std::string &backup)
{
        return backup + ".kor_map";
}

// Size, modification time and a checksum of the first megabyte of a file.
struct file_identity {
        uint64_t size = 0;
        int64_t mtime_ns = 0;
        uint64_t head = 0;
        bool ok = false;
};

// Size and time come from the same open descriptor as the checksum, so all three describe one file
// even if the name is replaced meanwhile. When the file cannot be opened, ok stays false and the
// other fields stay zero.
file_identity identify(const std::string &path, bool with_head)
{
        file_identity id;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
                return id;
        struct stat st;
        if (fstat(fd, &st) == 0) {
                id.size = (uint64_t)st.st_size;
                id.mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
                id.ok = true;
        }
        if (with_head) {
                std::vector<char> buf(head_bytes);
                // A file shorter than head_bytes gives a short read and only the bytes read are
                // hashed: a 10 KiB image is summed over 10 KiB. An empty file hashes zero bytes
                // and still counts as ok.
                ssize_t n = pread(fd, buf.data(), buf.size(), 0);
                id.head = XXH64(buf.data(), n > 0 ? (size_t)n : 0, 0);
                id.ok = id.ok && n >= 0;
        }
        close(fd);
        return id;
}

// Writes `data` to `path` through a new temporary file in the same
// directory, renamed into place (an existing link is replaced, never
// followed).
void write_replacing(const std::string &path, const std::string &data)
{
        std::string tmpl = path + ".XXXXXX";
        // mkostemp overwrites the six X's in place, so it needs a writable copy that ends in a
        // NUL. It creates the file with mode 0600, which is then the mode of `path` after the
        // rename.
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
                throw agent_error("cannot create a file beside " + path, errno);
        size_t done = 0;
        while (done < data.size()) {
                // A write may take only part of the data, so the loop goes on from `done`. An
                // error other than EINTR leaves `done` short, which is turned into an error below.
                ssize_t n = write(fd, data.data() + done, data.size() - done);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0)
                        break;
                done += (size_t)n;
        }
        // The data is synced before the rename, so that the final name does not reach the disk
        // ahead of its contents. An errno of 0 becomes EIO because err == 0 means success from
        // here on.
        int err = done == data.size() && fsync(fd) == 0 ? 0 : (errno ? errno : EIO);
        close(fd);
        if (!err && rename(name.data(), path.c_str()) != 0)
                err = errno;
        if (err) {
                unlink(name.data());
                throw agent_error("cannot write " + path, err);
        }
}

// The contents of a regular file (not through a link), at most `limit`
// bytes; false when it cannot be read.
bool read_small(const std::string &path, size_t limit, std::string *out)
{
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
                return false;
        struct stat st;
        // The type and size are tested on the open descriptor, so the file tested is the file
        // read. A symbolic link already failed at open because of O_NOFOLLOW.
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size <= limit;
        out->clear();
        char buf[65536];
        ssize_t n;
        while (ok && (n = read(fd, buf, sizeof(buf))) > 0)
                out->append(buf, (size_t)n);
        close(fd);
        return ok;
}

// The bytes go out in the machine's own order and get_u64 reads them the same way, so a map file
// is readable only under the same byte order.
void put_u64(std::string &s, uint64_t v)
{
        s.append((const char *)&v, sizeof(v));
}

// Moves *at past the value it read; when fewer than 8 bytes remain, *at and *v are left as they
// were.
bool get_u64(const std::string &s, size_t *at, uint64_t *v)
{
        if (*at + sizeof(*v) > s.size())
                return false;
        memcpy(v, s.data() + *at, sizeof(*v));
        *at += sizeof(*v);
        return true;
}

// The bytes of a map file of `b` at `generation`.
std::string encode_map(const tracked_backup &b, uint64_t generation)
{
        // The layout is 8 bytes of magic, six 8-byte fields, the bitmap words, then a checksum of
        // everything before it. The first bitmap word is thus at byte 56. decode_map reads the
        // fields in this same order, so the two must change together.
        file_identity id = identify(b.path, false);
        std::string s(map_magic, sizeof(map_magic));
        put_u64(s, generation);
        put_u64(s, b.map.bytes());
        put_u64(s, b.map.grain());
        put_u64(s, id.size);
        put_u64(s, (uint64_t)id.mtime_ns);
        put_u64(s, b.map.words().size());
        for (uint64_t w : b.map.words())
                put_u64(s, w);
        put_u64(s, XXH64(s.data(), s.size(), 0));
        return s;
}

// Reads the map of `b` into it; "" or why it cannot be used.
std::string decode_map(tracked_backup &b, uint64_t generation, uint64_t bytes)
{
        std::string mp = map_path(b.path), s;
        struct stat st;
        if (lstat(mp.c_str(), &st) != 0)
                return "the change map " + mp + " is missing";
        // The limit fits the largest map: 1 << 26 whole grains need 1048577 words, 8 MiB and 8
        // bytes, plus 64 bytes of header and checksum. The minimum of 64 bytes means the six
        // header reads below cannot run out of data, so their results go unchecked.
        if (!read_small(mp, 64 + max_map_bits / 8 + 64, &s) || s.size() < 64 ||
            memcmp(s.data(), map_magic, sizeof(map_magic)) != 0)
                return "the change map " + mp + " is damaged";
        uint64_t sum;
        size_t end = s.size() - 8;
        memcpy(&sum, s.data() + end, 8);
        if (sum != XXH64(s.data(), end, 0))
                return "the change map " + mp + " is damaged (checksum)";
        size_t at = sizeof(map_magic);
        uint64_t gen = 0, mbytes = 0, grain = 0, bsize = 0, bmtime = 0, n = 0;
        get_u64(s, &at, &gen);
        get_u64(s, &at, &mbytes);
        get_u64(s, &at, &grain);
        get_u64(s, &at, &bsize);
        get_u64(s, &at, &bmtime);
        get_u64(s, &at, &n);
        if (gen != generation)
                return "the change map " + mp + " is of generation " + std::to_string(gen) +
                       ", not " + std::to_string(generation);
        // The lower bound on grain is tested before the division, so a grain of 0 never divides. n
        // must match this device before it is multiplied, so a bad n cannot wrap n * 8. For
        // 10498048 bytes and a grain of 4096, n is (2563 + 64) / 64 = 41 and end is 56 + 328 =
        // 384.
        if (mbytes != bytes || grain < 4096 || (grain & (grain - 1)) ||
            n != (bytes / grain + 64) / 64 || at + n * 8 != end)
                return "the change map " + mp + " is damaged (geometry)";
        file_identity id = identify(b.path, false);
        if (!id.ok)
                return "the backup " + b.path + " is gone";
        // The changes in a map are relative to the backup as it was at the clean stop, so another
        // size or modification time rules the map out.
        if (id.size != bsize || (uint64_t)id.mtime_ns != bmtime)
                return "the backup " + b.path + " changed since its change map was written";
        std::vector<uint64_t> words(n);
        for (uint64_t &w : words)
                get_u64(s, &at, &w);
        // The map is replaced only here, after all the checks, so a refusal leaves the caller's
        // blank map in place.
        b.map = change_map(bytes, grain, std::move(words));
        return "";
}

} // namespace

// ---------------------------------------------------------------------------
// change_map

change_map::change_map(uint64_t bytes) : bytes_(bytes)
{
        // Grains of 4096 bytes serve devices up to 256 GiB, which is 1 << 26 of them. A 1 TiB
        // device doubles twice, to 16 KiB.
        while (bytes_ / grain_ > max_map_bits)
                grain_ *= 2;
        // Adding 64 rather than 63 leaves a bit for a partial last grain. A device of 64 whole
        // grains and 512 bytes needs bit 64, and (64 + 64) / 64 gives the second word for it.
        // decode_map checks the word count with the same formula.
        words_.assign((bytes_ / grain_ + 64) / 64, 0);
}

change_map::change_map(uint64_t bytes, uint64_t grain, std::vector<uint64_t> words)
    : bytes_(bytes), grain_(grain), words_(std::move(words))
{
}

void change_map::mark(uint64_t start, uint64_t sectors)
{
        uint64_t from = start * 512, to = std::min(bytes_, (start + sectors) * 512);
        if (sectors == 0 || from >= to)
                return;
        // `to` is exclusive, hence to - 1: a write of sectors 8 to 15 covers bytes 4096 to 8191
        // and marks grain 1 but not grain 2. The clipping above keeps g within words_.
        for (uint64_t g = from / grain_; g <= (to - 1) / grain_; g++)
                words_[g / 64] |= 1ull << (g % 64);
}

void change_map::mark_records(const change_set &cs, uint64_t major, uint64_t minor)
{
        for (const struct change_record_usr_v2 &r : cs.records)
                if (r.major == major && r.minor == minor)
                        mark(r.start_sector, r.num_sectors);
}

std::vector<extent> change_map::extents(uint64_t align) const
{
        uint64_t gs = grain_ / 512, limit = bytes_ / 512;
        // Nothing finer than a grain is known, so a smaller alignment, 0 included, becomes one
        // grain.
        if (align < gs)
                align = gs;
        std::vector<extent> ex;
        uint64_t grains = (bytes_ + grain_ - 1) / grain_;
        for (uint64_t g = 0; g < grains; g++) {
                if (!(words_[g / 64] & (1ull << (g % 64))))
                        continue;
                // On a device of 20504 sectors with 8-sector grains and align 128, grain 2562
                // starts at sector 20496. That rounds down to 20480, and the end rounds up to
                // 20608 but is cut to 20504, so the extent is 24 sectors long.
                uint64_t start = g * gs / align * align;
                uint64_t end = std::min(limit, ((g + 1) * gs + align - 1) / align * align);
                // Grains are visited in rising order, so a new extent can touch or overlap only
                // the last one pushed. Two grains in one aligned block give the same range and
                // merge here.
                if (!ex.empty() && start <= ex.back().start + ex.back().count)
                        ex.back().count =
                            std::max(ex.back().start + ex.back().count, end) - ex.back().start;
                else
                        ex.push_back({start, end - start});
        }
        return ex;
}

uint64_t change_map::changed_bytes() const
{
        // Counts whole grains, not the bytes written: a single marked sector adds 4096 with the
        // smallest grain.
        uint64_t n = 0;
        for (const extent &e : extents())
                n += e.count * 512;
        return n;
}

nlohmann::json map_json(const std::vector<extent> &changed, uint64_t bytes)
{
        nlohmann::json a = nlohmann::json::array();
        uint64_t pos = 0;
        auto add = [&](uint64_t off, uint64_t len, int type) {
                if (len)
                        a.push_back({{"offset", off},
                                     {"length", len},
                                     {"type", type},
                                     {"description", type ? "dirty" : "clean"}});
        };
        for (const extent &e : changed) {
                // Needs extents that are sorted and do not overlap, as extents() returns them, or
                // the unsigned subtraction would wrap. With sectors 16 to 23 changed, this adds
                // clean bytes 0 to 8191, then 4096 dirty bytes at 8192.
                add(pos, e.start * 512 - pos, 0);
                add(e.start * 512, e.count * 512, 1);
                pos = (e.start + e.count) * 512;
        }
        add(pos, bytes - std::min(bytes, pos), 0);
        return a;
}

// ---------------------------------------------------------------------------
// tracking_store

tracking_store::tracking_store(const std::string &image, uint64_t offset, uint64_t bytes,
                               uint64_t major, uint64_t minor)
    : image_(image), offset_(offset), bytes_(bytes), major_(major), minor_(minor)
{
}

std::string tracking_store::state_path() const
{
        return image_ + ".kor_tracking";
}

std::string tracking_store::load()
{
        std::string text;
        struct stat st;
        // No state file means nothing was tracked before, which is not an error: the store starts
        // empty at generation 0.
        if (lstat(state_path().c_str(), &st) != 0)
                return "";
        nlohmann::json j;
        // An unreadable file leaves j null and bad JSON gives a discarded value instead of an
        // exception; neither is an object, so both end in the report below.
        if (read_small(state_path(), 1 << 20, &text))
                j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object() || !j.contains("backups") || !j["backups"].is_array())
                return "the tracking state " + state_path() + " is damaged: change maps lost";
        generation_ = j.value("generation", 0ull);
        // Why every map is lost, "" when none is.
        std::string lost;
        file_identity now = identify(image_, true);
        const nlohmann::json &was = j.value("image", nlohmann::json::object());
        // These reasons apply to the image as a whole and so lose every map at once. The clean
        // flag comes first because a state written during a run describes an image that was still
        // changing.
        if (!j.value("clean", false))
                lost = "the last serve of " + image_ + " (pid " +
                       std::to_string(j.value("pid", 0)) + ") did not stop cleanly";
        else if (now.size != was.value("size", 0ull))
                lost = image_ + " changed since the last serve stopped (its size)";
        else if (now.mtime_ns != was.value("mtime_ns", (int64_t)0))
                lost = image_ + " changed since the last serve stopped (its modification time)";
        else if (now.head != was.value("head_xxh64", 0ull))
                lost = image_ + " changed since the last serve stopped (its first megabyte)";
        else if (j.value("offset", 0ull) != offset_ || j.value("bytes", 0ull) != bytes_)
                lost = "the served partition differs from the last serve's";

        std::string report;
        for (const nlohmann::json &e : j["backups"]) {
                tracked_backup b;
                b.path = e.value("path", "");
                if (b.path.empty() || b.path[0] != '/')
                        continue;
                try {
                        b.format = parse_format(e.value("format", "raw"));
                } catch (const agent_error &) {
                        continue;
                }
                b.map = change_map(bytes_);
                // A backup whose map is lost stays in the list with its reason, so find() can
                // still return it and the caller can tell why.
                b.lost = lost.empty() ? decode_map(b, generation_, bytes_) : lost;
                if (!b.lost.empty())
                        report += "change tracking since " + b.path + " lost: " + b.lost + "\n";
                backups_.push_back(std::move(b));
        }
        base = j.value("base", "");
        base_format = parse_format(j.value("base_format", "raw"));
        // The base may name an entry that was skipped above; it is cleared so that a base kept by
        // load() can be found.
        if (!base.empty() && !find(base))
                base.clear();
        return report;
}

void tracking_store::write_state(bool clean)
{
        file_identity id = identify(image_, true);
        nlohmann::json backups = nlohmann::json::array();
        for (const tracked_backup &b : backups_)
                backups.push_back({{"path", b.path}, {"format", format_name(b.format)}});
        nlohmann::json j = {
            {"version", 1},
            {"generation", generation_},
            {"clean", clean},
            {"pid", (int)getpid()},
            {"offset", offset_},
            {"bytes", bytes_},
            {"image", {{"size", id.size}, {"mtime_ns", id.mtime_ns}, {"head_xxh64", id.head}}},
            {"base", base},
            {"base_format", format_name(base_format)},
            {"backups", backups}};
        write_replacing(state_path(), j.dump(2) + "\n");
}

void tracking_store::mark_running()
{
        write_state(false);
}

void tracking_store::save_clean()
{
        // The new number goes into both the maps and the state, which is how decode_map tells a
        // map of this stop from one of another stop.
        generation_++;
        for (const tracked_backup &b : backups_)
                if (b.lost.empty())
                        write_replacing(map_path(b.path), encode_map(b, generation_));
        // Lost maps are not written: the next serve finds them stale.
        write_state(true);
}

void tracking_store::record(const change_set &cs)
{
        for (tracked_backup &b : backups_) {
                // Only an empty `lost` is filled, so the first reason is the one kept. Nothing
                // here clears it; add() for the same path replaces the whole entry.
                if (!cs.tracking && b.lost.empty())
                        b.lost = "change tracking lost records";
                if (b.lost.empty())
                        b.map.mark_records(cs, major_, minor_);
        }
}

void tracking_store::add(const std::string &path, image_format f, const change_set &after)
{
        // A backup made again at the same path replaces its old entry and moves to the end of the
        // list as the newest.
        remove(path);
        tracked_backup b;
        b.path = path;
        b.format = f;
        b.map = change_map(bytes_);
        // Writes made between the snapshot and this drain are in `after`. record() ran before this
        // entry existed, so without this line they would be absent from its map.
        b.map.mark_records(after, major_, minor_);
        if (!after.tracking)
                b.lost = "change tracking lost records";
        backups_.push_back(std::move(b));
        // The list is ordered oldest first, so a 33rd backup pushes out the first one and never
        // the one just added.
        if (backups_.size() > max_tracked)
                backups_.erase(backups_.begin());
        base = path;
        base_format = f;
        // Still running: after a crash the next serve knows the backups and
        // says why their maps are lost.
        try {
                // A failed write is passed over because the list in memory is already right, and
                // save_clean() writes the state again.
                write_state(false);
        } catch (const agent_error &) {
        }
}

// Drops only the entry in memory: the map file and `base` stay as they are, and an unknown path
// changes nothing.
void tracking_store::remove(const std::string &path)
{
        backups_.erase(std::remove_if(backups_.begin(), backups_.end(),
                                      [&](const tracked_backup &b) { return b.path == path; }),
                       backups_.end());
}

// The pointer refers into backups_, so it is valid only until the next add(), remove() or load().
const tracked_backup *tracking_store::find(const std::string &path) const
{
        for (const tracked_backup &b : backups_)
                if (b.path == path)
                        return &b;
        return nullptr;
}

} // namespace kor
