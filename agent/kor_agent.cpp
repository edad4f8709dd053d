// kor-agent: live, consistent backups of disk images through zeldriver.
//
//   kor-agent backup IMAGE --out FILE [--partition N] [--threads N]
//                          [--buffer SIZE] [--cow-dir DIR] [--json] [--workload W]
//                          [--format raw|qcow2] [--compress]
//   kor-agent incremental IMAGE --out FILE [--out2 FILE2] [same options]
//   kor-agent restore BACKUP --to TARGET [--partition N] [--verify] [--json]
//   kor-agent demo [--dir DIR] [--keep]
//   kor-agent serve IMAGE --mount DIR [--partition N] [--socket PATH]
//   kor-agent ctl [--socket PATH] [--json] [--timeout S] status |
//                 backup --out FILE [--format F] [--compress] [--from SNAPSHOT] |
//                 incremental --out FILE [--format F] [--compress] |
//                 snapshot [--mount DIR] [--nbd SOCKET] | export SNAPSHOT --nbd SOCKET |
//                 release SNAPSHOT | changes [--since BACKUP] | stop
#include "agent/args.h"
#include "agent/job.h"
#include "agent/kor_serve.h"
#include "agent/restore.h"
#include "agent/safety.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <memory>
#include <iostream>

#include <unistd.h>

// The agent's own version, raised with its command line or its output.
#define KOR_AGENT_VERSION "1.1"

namespace
{

// The options shared by backup and incremental, one object for each in main. Text is kept as
// typed: options_of later turns buffer and format into values, and parse_workload reads workload.
struct common_args {
        std::string image, out, cow_dir, buffer = "1M", workload, format = "raw";
        // -1 stands for "not given" and reaches find_partition and machine_job as it is, where it
        // picks the first partition. 0 is a real choice, the whole image.
        int partition = -1;
        int threads = 4;
        // 0 leaves the driver's own bound in force. The option's range starts at 1, so a user
        // cannot type the value that means "not given".
        unsigned long max_cow_pages = 0;
        bool json = false, compress = false;
        bool force = false;
};

// Help of --max-cow-pages, for backup and serve alike.
constexpr const char *kMaxCowPagesHelp =
    "most pages (4 KiB) held by copies not yet in the backing files; writers wait past it "
    "(default: the driver's, 32768)";

// CLI11 keeps references to the fields of `a` and fills them while parsing, so `a` must outlive
// the parse. Defaults come from the struct's initialisers; the defaults named in the help texts
// are plain words and must be kept in step by hand.
void add_common(CLI::App *cmd, common_args &a)
{
        cmd->add_option("IMAGE", a.image, "disk image (MBR or GPT table) or filesystem image")
            ->required()
            ->check(CLI::ExistingFile);
        cmd->add_option("--out", a.out, "backup file to write")->required();
        // The range applies only to a value given on the command line, so the default of -1 passes
        // although it lies outside 0 to 255.
        cmd->add_option("--partition", a.partition,
                        "partition to back up (default: the first; 0: the whole image)")
            ->check(CLI::Range(0, 255));
        cmd->add_option("--threads", a.threads, "I/O threads (default 4)")
            ->check(CLI::Range(1, 64));
        cmd->add_option("--buffer", a.buffer, "staging buffer of each I/O thread (default 1M)");
        cmd->add_option("--max-cow-pages", a.max_cow_pages, kMaxCowPagesHelp)
            ->check(CLI::Range(1UL, 1UL << 40));
        cmd->add_option("--cow-dir", a.cow_dir,
                        "directory of the backing files (default: beside the backup)");
        cmd->add_flag("--json", a.json, "print the summary (or the failure) as JSON");
        cmd->add_flag("--force", a.force, "overwrite an existing --out (and --out2)");
        cmd->add_option("--workload", a.workload,
                        "write the origin while the backup runs: 'random' (4 KiB writes "
                        "anywhere; damages the filesystem) or 'file:PATH' (rewrites the "
                        "blocks of a file inside the filesystem)");
        cmd->add_option("--format", a.format,
                        "raw (sparse file, default) or qcow2 (written by qemu-nbd; an "
                        "incremental's backing file is the full backup)")
            ->check(CLI::IsMember({"raw", "qcow2"}));
        // Accepted here with either format; options_of refuses it with raw, once both values are
        // known.
        cmd->add_flag("--compress", a.compress, "qcow2: compressed clusters");
}

// A directory the run made for its backing files, removed (once the
// sessions removed their files from it) at the end.
struct made_dir {
        std::string path;
        // rmdir removes only an empty directory, so this must run after the sessions have dropped
        // their backing files. Callers therefore declare the made_dir before the machine job:
        // locals are destroyed in reverse order, also when an exception unwinds. The result is
        // ignored, so a directory still in use simply stays.
        ~made_dir()
        {
                if (!path.empty())
                        rmdir(path.c_str());
        }
};

// The backing files' directory: --cow-dir, which nobody else may write; or
// by default the backup's own directory when nobody else may write it, else
// a new private directory (mkdtemp, mode 0700) made there for the run.
std::string cow_dir_of(const common_args &a, made_dir &made)
{
        // A directory the user named is used or refused, never swapped for another one. The check
        // returns nothing that is looked at here, so a refusal has to arrive as an exception.
        if (!a.cow_dir.empty()) {
                kor::check_private_dir(a.cow_dir, "--cow-dir");
                return a.cow_dir;
        }
        // A bare file name has no parent: "b.img" gives "" and so becomes ".", while "/data/b.img"
        // gives "/data".
        std::string dir = std::filesystem::path(a.out).parent_path().string();
        if (dir.empty())
                dir = ".";
        if (kor::is_private_dir(dir))
                return dir;
        // mkdtemp replaces the six X's in place, which is why it gets the string's own buffer.
        // Afterwards tmpl holds the real name of the new directory.
        std::string tmpl = dir + "/.kor-cow-XXXXXX";
        if (!mkdtemp(tmpl.data()))
                throw kor::agent_error("cannot make a private directory for the backing files in " +
                                           dir + " (others may write it; name one with --cow-dir)",
                                       errno);
        // Set only once the directory exists and only for one made here, so the destructor of
        // `made` can never remove a directory that belongs to the user.
        made.path = tmpl;
        return tmpl;
}

// Turns the parsed text into typed options, throwing on a bad value. It can also create the
// backing files' directory, so `made` belongs to the caller and must live as long as the job that
// uses it. If a later check throws, the caller's `made` still removes that directory.
kor::backup_options options_of(const common_args &a, made_dir &made)
{
        kor::backup_options o;
        o.out = a.out;
        o.threads = a.threads;
        o.buffer = kor::parse_size(a.buffer, "--buffer");
        o.cow_dir = cow_dir_of(a, made);
        o.max_cow_pages = a.max_cow_pages;
        // Under --json the progress lines are turned off as well.
        o.progress = !a.json;
        o.format = kor::parse_format(a.format);
        o.compress = a.compress;
        if (o.compress && o.format != kor::image_format::qcow2)
                throw kor::agent_error("--compress needs --format qcow2");
        return o;
}

// Dividing by a floating-point constant keeps the fraction: 1500000 ns gives 1.5, where integer
// division would give 1.
double ms(uint64_t ns)
{
        return ns / 1e6;
}

// Used for a plain backup and for both halves of an incremental, so a key changed here changes the
// output of both commands. "seconds" comes from the backup's own result; do_backup adds
// "total_seconds" for the whole run.
nlohmann::json summary_json(const kor::backup_result &r)
{
        return {{"session", r.session},
                {"bytes", r.bytes},
                {"stored_bytes", r.stored},
                {"seconds", r.seconds},
                {"freeze_ms", ms(r.times.get_freeze_nsec)},
                {"frozen_ms", ms(r.times.frozen_nsec)},
                {"snapshot_time", r.times.snap_time},
                {"chunks_copied", r.chunks},
                {"peak_pages", r.peak_pages}};
}

// The rate is bytes / seconds / 1048576: 104857600 bytes in 2 s print as 50.0 MiB/s. A time of
// zero prints 0.0 instead of dividing by it. The casts make the 64-bit counters match %llu
// whatever type uint64_t is on the platform.
void print_summary(const char *what, const kor::backup_result &r)
{
        printf("%s: %llu bytes in %.2f s (%.1f MiB/s) from zel%d, %llu bytes of data stored\n",
               what, (unsigned long long)r.bytes, r.seconds,
               r.seconds > 0 ? r.bytes / r.seconds / 1048576 : 0.0, r.session,
               (unsigned long long)r.stored);
        printf("  freeze took %.3f ms, origin frozen %.3f ms\n", ms(r.times.get_freeze_nsec),
               ms(r.times.frozen_nsec));
        printf("  chunks saved by copy-on-write: %llu, pages held at peak: %llu\n",
               (unsigned long long)r.chunks, (unsigned long long)r.peak_pages);
}

// Refuses every file the command would write that is the origin image
// itself, by name, hard link or symlink; before anything is opened.
void refuse_origin_outputs(const common_args &a, const std::string &out2)
{
        kor::refuse_origin("--out", a.out, a.image);
        if (!a.cow_dir.empty())
                kor::refuse_origin("--cow-dir", a.cow_dir, a.image);
        // An empty out2 marks a plain backup, which has no second output. do_incremental must
        // therefore fill in its default name before it calls this.
        if (out2.empty())
                return;
        kor::refuse_origin("--out2", out2, a.image);
        // The proof's full copy goes beside the incremental.
        kor::refuse_origin("--out2", out2 + ".full", a.image);
        // The incremental is built on the first backup, so the two need separate files. Comparing
        // the names as text needs nothing on disk, so two equal names are refused even before
        // either file exists.
        if (kor::same_file(out2, a.out) || out2 == a.out)
                throw kor::agent_error("--out2 " + out2 + " is the same file as --out " + a.out);
}

// Refusals come first, while nothing has been created or booted. Then the options, the partition
// and the workload's layout are worked out, the machine boots, the backup runs, and the machine is
// shut down before the summary is printed. Failures leave as exceptions for main to report, so a
// return means success.
int do_backup(const common_args &a)
{
        refuse_origin_outputs(a, "");
        kor::refuse_existing("--out", a.out, a.force);
        kor::stop_writers_on_signals();
        // The clock starts after the refusals and stops after the shutdown, so the total covers
        // the layout, the boot and the shutdown as well as the copy.
        auto t0 = std::chrono::steady_clock::now();
        // Declared before `job` so that it is destroyed after it, when the sessions no longer need
        // the directory.
        made_dir made;
        kor::backup_options o = options_of(a, made);
        // Only the offset is used, to find the workload's file inside the image. machine_job is
        // given the partition number instead.
        kor::partition_span span = kor::find_partition(a.image, a.partition);
        // Declared outside the phase because the lambda assigns it. The layout is read before the
        // machine attaches the image, and its kind then decides whether the image is opened
        // writable.
        kor::workload_spec ws;
        kor::run_phase(o.progress && !a.workload.empty(), "workload " + a.workload + " layout",
                       [&] { ws = kor::parse_workload(a.workload, a.image, span.offset); });
        // Held by pointer so that the shutdown can be run and timed as a phase of its own, before
        // the summary, rather than at the end of the function.
        std::unique_ptr<kor::machine_job> job;
        kor::run_phase(o.progress, "machine boot and image attach", [&] {
                job = std::make_unique<kor::machine_job>(a.image, a.partition,
                                                         ws.kind != kor::workload::NONE);
        });
        // A copy, because the summary prints the name after the job has been destroyed.
        std::string origin = job->origin_name();
        // The workload is created even for NONE, but run_backup then gets a null pointer in its
        // place. It keeps a reference to *job, so it has to be stopped before job.reset() ends the
        // machine.
        kor::workload wl(*job, ws.kind, ws.file);
        wl.start();
        kor::backup_result r = kor::run_backup(*job, o, ws.kind ? &wl : nullptr);
        kor::run_phase(o.progress && ws.kind, "workload stop", [&] { wl.stop(); });
        kor::run_phase(o.progress, "machine shutdown", [&] { job.reset(); });
        double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (a.json) {
                nlohmann::json j = summary_json(r);
                j["total_seconds"] = all;
                j["format"] = a.format;
                // Space taken on disk, not the file's length: a sparse raw backup can show far
                // less here than in "bytes", since its zeros are holes. It is measured after the
                // shutdown.
                j["file_bytes"] = kor::allocated_bytes(a.out);
                std::cout << j.dump(2) << "\n";
        } else {
                print_summary(("backup of /dev/" + origin + " into " + a.out).c_str(), r);
                printf("  %.2f s in all (the copy %.2f s)\n", all, r.seconds);
                printf("  %s file, %llu bytes on disk\n", a.format.c_str(),
                       (unsigned long long)kor::allocated_bytes(a.out));
        }
        return 0;
}

// Takes a full backup and an incremental in one machine job, then reports whether the second
// equals a full copy of its snapshot. out2 is passed by value because its default is filled in
// here.
int do_incremental(const common_args &a, std::string out2)
{
        // This comes before the checks, so that they see the real name. With --out b.img the
        // incremental goes to b.img.2 and the proof's full copy to b.img.2.full.
        if (out2.empty())
                out2 = a.out + ".2";
        refuse_origin_outputs(a, out2);
        kor::refuse_existing("--out", a.out, a.force);
        kor::refuse_existing("--out2", out2, a.force);
        kor::stop_writers_on_signals();
        made_dir made;
        kor::backup_options o = options_of(a, made);
        kor::partition_span span = kor::find_partition(a.image, a.partition);
        kor::workload_spec ws = kor::parse_workload(a.workload, a.image, span.offset);
        // Locals go in reverse order: first the workload, which refers to the job, then the job,
        // then the directory in `made`. Unlike in do_backup, the machine is still up while the
        // summary is printed.
        kor::machine_job job(a.image, a.partition, ws.kind != kor::workload::NONE);
        kor::workload wl(job, ws.kind, ws.file);
        kor::incremental_result r = kor::run_incremental(job, o, out2, ws.kind ? &wl : nullptr);
        if (a.json) {
                nlohmann::json j = {
                    {"full", summary_json(r.first)}, {"incremental", summary_json(r.second)},
                    {"tracking", r.tracking},        {"extents", r.extents},
                    {"copied_bytes", r.copied},      {"full_bytes", r.first.bytes},
                    {"equal_to_full", r.equal}};
                // "fallback" is present only when the second round was a full copy, so a reader of
                // the JSON should look at "tracking" first.
                if (!r.tracking)
                        j["fallback"] = r.fallback_why;
                std::cout << j.dump(2) << "\n";
        } else {
                print_summary(("full backup into " + a.out).c_str(), r.first);
                if (!r.tracking)
                        printf("incremental: %s\n", r.fallback_why.c_str());
                // The share is taken of the first backup's size: 5 MiB copied after a full backup
                // of 200 MiB prints as 2.50%. An empty first backup prints 0.00% instead of
                // dividing by zero.
                printf("incremental into %s: copied %llu of %llu bytes (%.2f%%) in %llu "
                       "extents, %llu bytes of data stored\n",
                       out2.c_str(), (unsigned long long)r.copied,
                       (unsigned long long)r.first.bytes,
                       r.first.bytes ? 100.0 * r.copied / r.first.bytes : 0.0,
                       (unsigned long long)r.extents, (unsigned long long)r.second.stored);
                printf("  equals a full backup of the second snapshot: %s\n",
                       r.equal ? "yes" : "NO");
        }
        // A result that differs from the full copy is not an exception: the summary is still
        // printed, and the exit status of 1 tells a script.
        return r.equal ? 0 : 1;
}

int do_restore(const kor::restore_options &o, bool json)
{
        kor::restore_result r = kor::run_restore(o);
        if (json) {
                std::cout << nlohmann::json{{"backup", o.backup},
                                            {"target", o.target},
                                            {"partition", o.partition},
                                            {"format", kor::format_name(r.format)},
                                            {"chain", r.chain},
                                            {"bytes", r.bytes},
                                            {"offset", r.offset},
                                            {"verified", r.verified},
                                            {"seconds", r.seconds}}
                                 .dump(2)
                          << "\n";
                return 0;
        }
        printf("restored %s (%s, %d file%s in its chain) into %s", o.backup.c_str(),
               kor::format_name(r.format), r.chain, r.chain == 1 ? "" : "s", o.target.c_str());
        // 0 means the whole target file was written, so there is no partition or offset to name.
        if (o.partition)
                printf(" partition %d (at byte %llu)", o.partition, (unsigned long long)r.offset);
        printf(": %llu bytes in %.2f s\n", (unsigned long long)r.bytes, r.seconds);
        if (o.verify)
                printf("  verified with qemu-img compare: identical\n");
        return 0;
}

// `p` made absolute against the caller's directory, for the server.
std::string absolute_path(const std::string &p)
{
        // Works on the text of the path: from /home/u, "../b/./x.img" becomes /home/b/x.img.
        // Symlinks are not followed and the file need not exist, so names of outputs still to be
        // created pass through too.
        return std::filesystem::absolute(p).lexically_normal().string();
}

// The session number of a snapshot named "zel7" or "7"; -1 for anything
// else (a mount path).
int snapshot_number(const std::string &name)
{
        // "zel7" and "7" both give 7, while "zel" alone leaves no digits and gives -1. More than
        // four digits also give -1, which keeps stoi within the range of int. A mount directory
        // that is itself called 7 must be written as ./7 to be taken as a path.
        std::string digits = name.rfind("zel", 0) == 0 ? name.substr(3) : name;
        if (digits.empty() || digits.size() > 4 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
                return -1;
        return std::stoi(digits);
}

// What the ctl subcommands take.
struct ctl_args {
        // One object serves every ctl subcommand, which works because exactly one is parsed. Some
        // fields have two uses: path is --out for backup and incremental but --mount for snapshot,
        // and release holds the SNAPSHOT argument of both release and export.
        std::string path, release, format = "raw", nbd, nbd_mode = "600", since, from;
        bool compress = false, force = false;
};

// "SNAPSHOT": a device name (zel7), a session number, or a mount directory
// or NBD socket path.
void name_snapshot(nlohmann::json &req, const std::string &what)
{
        // Sets exactly one key: "session" for a number, otherwise "mount", which also carries the
        // path of an NBD socket.
        int id = snapshot_number(what);
        if (id >= 0)
                req["session"] = id;
        else
                req["mount"] = absolute_path(what);
}

// The request of a parsed ctl subcommand.
nlohmann::json ctl_request(CLI::App *ctl, const ctl_args &a)
{
        // at(0) relies on ctl->require_subcommand(1) and on parsing being done. The subcommand's
        // name is sent as "cmd" unchanged, so renaming one on the command line changes the request
        // too. Commands without a branch below, such as status, send nothing else.
        CLI::App *sub = ctl->get_subcommands().at(0);
        std::string cmd = sub->get_name();
        nlohmann::json req = {{"cmd", cmd}};
        if (cmd == "backup" || cmd == "incremental") {
                req["out"] = absolute_path(a.path);
                req["format"] = a.format;
                req["compress"] = a.compress;
                req["force"] = a.force;
                if (cmd == "backup" && !a.from.empty()) {
                        // A nested object keeps the source snapshot apart from the request's own
                        // keys: --from zel3 adds "from": {"session": 3}.
                        nlohmann::json from;
                        name_snapshot(from, a.from);
                        req["from"] = from;
                }
        } else if (cmd == "stop") {
                req["force"] = a.force;
        } else if (cmd == "snapshot" || cmd == "export") {
                // export refers to a snapshot already held, so it names one; snapshot creates one,
                // and its "mount" is the directory to mount it at.
                if (cmd == "export")
                        name_snapshot(req, a.release);
                else if (!a.path.empty())
                        req["mount"] = absolute_path(a.path);
                if (!a.nbd.empty()) {
                        req["nbd"] = absolute_path(a.nbd);
                        // Checked before the conversion because stoi would stop quietly at the
                        // first bad character, taking "60x" as 60. The mode is looked at only when
                        // a socket was asked for.
                        if (a.nbd_mode.empty() || a.nbd_mode.size() > 4 ||
                            a.nbd_mode.find_first_not_of("01234567") != std::string::npos)
                                throw kor::agent_error("bad --nbd-mode '" + a.nbd_mode +
                                                       "' (an octal mode such as 600)");
                        // Read in base 8, so "600" and "0600" both send the number 384.
                        req["nbd_mode"] = std::stoi(a.nbd_mode, nullptr, 8);
                }
                // A held snapshot needs at least one way to reach it. export has no such test
                // because its --nbd is marked as required in main.
                if (cmd == "snapshot" && a.path.empty() && a.nbd.empty())
                        throw kor::agent_error("ctl snapshot needs --mount DIR or --nbd SOCKET");
        } else if (cmd == "release") {
                name_snapshot(req, a.release);
        } else if (cmd == "changes" && !a.since.empty()) {
                req["since"] = absolute_path(a.since);
        }
        return req;
}

// What --version prints.
std::string version_text()
{
        return "kor-agent " KOR_AGENT_VERSION " (zeldriver control ABI " +
               std::to_string(ZEL_VERSION_MAJOR) + "." + std::to_string(ZEL_VERSION_MINOR) + "." +
               std::to_string(ZEL_VERSION_MAINT) + ", build " + std::to_string(ZEL_VERSION_BUILD) +
               ")";
}

} // namespace

// Declares the command line, parses it into the locals below, then runs the one chosen subcommand.
// The options hold references to these locals, so they must stay in scope until the parse is over.
int main(int argc, char **argv)
{
        CLI::App app{"kor-agent: live, consistent backups of disk images through zeldriver"};
        app.set_version_flag("--version", version_text());
        // Exactly one subcommand has to be given; the last return of the try block relies on this.
        app.require_subcommand(1);

        // Separate objects, so that options given to one command cannot reach the other.
        common_args b, inc;
        std::string out2, demo_dir;
        bool keep = false;
        int demo_threads = 4;
        std::string demo_buffer = "1M";

        CLI::App *backup = app.add_subcommand("backup", "back up a partition of a live image");
        add_common(backup, b);
        CLI::App *incr = app.add_subcommand(
            "incremental", "a full backup, more writes, then a backup of the changed extents only");
        add_common(incr, inc);
        incr->add_option("--out2", out2, "incremental result (default: FILE.2)");
        CLI::App *demo = app.add_subcommand(
            "demo", "build an ext4 image, back it up live, prove the backup, then incremental");
        demo->add_option("--dir", demo_dir, "work directory (default: a new one in /tmp)");
        demo->add_flag("--keep", keep, "keep the work directory");
        demo->add_option("--threads", demo_threads, "I/O threads")->check(CLI::Range(1, 64));
        demo->add_option("--buffer", demo_buffer, "staging buffer of each I/O thread");

        kor::restore_options ro;
        bool restore_json = false;
        CLI::App *restore = app.add_subcommand(
            "restore", "write a raw backup or the top of a qcow2 chain into an image or partition");
        restore->add_option("BACKUP", ro.backup, "raw backup or qcow2 image (top of a chain)")
            ->required()
            ->check(CLI::ExistingFile);
        restore->add_option("--to", ro.target, "image file to write (created when missing)")
            ->required();
        restore
            ->add_option("--partition", ro.partition,
                         "partition of the target image to write (default: the whole file)")
            ->check(CLI::Range(0, 128));
        restore->add_option("--format", ro.format, "format of the backup (default: by its magic)")
            ->check(CLI::IsMember({"raw", "qcow2"}));
        restore->add_flag("--verify", ro.verify, "compare the result with the backup (qemu-img)");
        restore->add_flag("--json", restore_json, "print the summary as JSON");

        kor::serve_options so;
        std::string serve_buffer = "1M";
        CLI::App *serve = app.add_subcommand(
            "serve", "serve an image: mount a partition on the host, snapshot and back it up live");
        serve->add_option("IMAGE", so.image, "disk image (MBR or GPT table) or filesystem image")
            ->required()
            ->check(CLI::ExistingFile);
        serve->add_option("--mount", so.mount, "host directory to mount the partition at")
            ->required();
        serve
            ->add_option("--partition", so.partition,
                         "partition to serve (default: the first; 0: the whole image)")
            ->check(CLI::Range(0, 255));
        serve->add_option("--socket", so.socket,
                          "control socket (default " + std::string(KOR_SERVE_DEFAULT_SOCKET) + ")");
        serve->add_option("--export", so.export_dir,
                          "directory of the FUSE export (default: under /run/kor-agent)");
        serve->add_option("--cow-dir", so.cow_dir,
                          "directory of the backing files (default: the image's directory)");
        serve->add_option("--threads", so.threads, "I/O threads of each session (default 4)")
            ->check(CLI::Range(1, 64));
        serve->add_option("--buffer", serve_buffer, "staging buffer of each I/O thread");
        serve->add_option("--max-cow-pages", so.max_cow_pages, kMaxCowPagesHelp)
            ->check(CLI::Range(1UL, 1UL << 40));

        std::string ctl_socket = KOR_SERVE_DEFAULT_SOCKET;
        ctl_args ca;
        bool ctl_json = false;
        int ctl_timeout = kor::ctl_default_timeout_s;
        CLI::App *ctl = app.add_subcommand("ctl", "talk to a running 'kor-agent serve'");
        ctl->add_option("--socket", ctl_socket, "control socket of the server");
        ctl->add_flag("--json", ctl_json, "print the server's answer as JSON");
        ctl->add_option("--timeout", ctl_timeout,
                        "seconds to wait for an answer (a backup: for the server to answer a "
                        "status)")
            ->check(CLI::Range(1, 86400));
        ctl->require_subcommand(1);
        ctl->add_subcommand("status", "sessions, chunks copied, pages held, errors");
        // Both subcommands bind the same fields of `ca`, since their requests have the same shape.
        // Only backup gets --from: ctl_request would not send it for incremental.
        for (CLI::App *sub :
             {ctl->add_subcommand("backup", "a full backup of a fresh snapshot"),
              ctl->add_subcommand("incremental", "the changes since the last backup, into a new "
                                                 "file built on it (qcow2: backed by it)")}) {
                sub->add_option("--out", ca.path, "file to write")->required();
                sub->add_option("--format", ca.format, "raw (sparse, default) or qcow2")
                    ->check(CLI::IsMember({"raw", "qcow2"}));
                sub->add_flag("--compress", ca.compress, "qcow2: compressed clusters");
                sub->add_flag("--force", ca.force, "overwrite an existing --out");
                if (sub->get_name() == "backup")
                        sub->add_option("--from", ca.from,
                                        "back up this held snapshot (its session number, mount "
                                        "or NBD socket) instead of a fresh one");
        }
        CLI::App *snap = ctl->add_subcommand(
            "snapshot", "take a snapshot and hold it: mounted read-only, exported over NBD");
        snap->add_option("--mount", ca.path, "host directory to mount the snapshot at");
        CLI::App *exp =
            ctl->add_subcommand("export", "export a held snapshot read-only over NBD (nbdkit)");
        exp->add_option("SNAPSHOT", ca.release, "its session number or mount directory")
            ->required();
        // snapshot may be mounted, exported or both, so --nbd is optional there. For export the
        // socket is the whole purpose, so it is required.
        for (CLI::App *sub : {snap, exp}) {
                CLI::Option *o = sub->add_option("--nbd", ca.nbd,
                                                 "Unix socket to serve it on (made new; refused "
                                                 "if the path exists)");
                if (sub == exp)
                        o->required();
                sub->add_option("--nbd-mode", ca.nbd_mode,
                                "octal mode of the NBD socket (default 600: the owner only)");
        }
        ctl->add_subcommand("release", "unmount, unexport and drop a held snapshot")
            ->add_option("SNAPSHOT", ca.release,
                         "its device name (zel1), session number, mount directory or NBD socket")
            ->required();
        ctl->add_subcommand("changes",
                            "the extents written since a backup, as nbdinfo --map prints them")
            ->add_option("--since", ca.since, "that backup (default: the last one)");
        ctl->add_subcommand("stop", "unmount, detach, stop every session and end the server")
            ->add_flag("--force", ca.force,
                       "stop even while processes hold files on the origin's mount (its "
                       "unmount is then lazy and the end is not clean)");

        // The macro returns from main by itself on a bad command line and after --help or
        // --version, so the code below sees only arguments that passed their checks.
        CLI11_PARSE(app, argc, argv);
        // Whole lines as they come, so that a pipe gets stdout's steps and
        // stderr's progress in the order they happened.
        setvbuf(stdout, nullptr, _IOLBF, 0);
        // Sizes are parsed inside the block too, so a bad --buffer is reported in the same way as
        // a failed backup.
        try {
                if (serve->parsed()) {
                        // ctl sends its paths in absolute form too, so a mount directory is
                        // written alike on both sides wherever each program was started.
                        so.image = absolute_path(so.image);
                        so.mount = absolute_path(so.mount);
                        so.buffer = kor::parse_size(serve_buffer, "--buffer");
                        return kor::serve(so);
                }
                // The request is built before kor::ctl is entered, so a bad --nbd-mode or a
                // snapshot without a destination fails without the server being asked.
                if (ctl->parsed())
                        return kor::ctl(ctl_socket, ctl_request(ctl, ca), ctl_json, ctl_timeout);
                if (backup->parsed())
                        return do_backup(b);
                if (restore->parsed())
                        return do_restore(ro, restore_json);
                if (incr->parsed())
                        return do_incremental(inc, out2);
                // Only demo is left here, because one subcommand is required and the other five
                // have returned above.
                return kor::run_demo(demo_dir, demo_threads,
                                     kor::parse_size(demo_buffer, "--buffer"), keep);
        } catch (const std::exception &e) {
                fprintf(stderr, "kor-agent: %s\n", e.what());
                // Under --json the failure is an object on stdout as well.
                if ((backup->parsed() && b.json) || (incr->parsed() && inc.json))
                        std::cout << kor::failure_json(backup->parsed() ? "backup" : "incremental",
                                                       e)
                                         .dump(2)
                                  << "\n";
                return 1;
        }
}
