// kor-agent: live, consistent backups of disk images through zeldriver.
//
//   kor-agent backup IMAGE --out FILE [--partition N] [--threads N]
//                          [--buffer SIZE] [--cow-dir DIR] [--json] [--workload W]
//   kor-agent incremental IMAGE --out FILE [--out2 FILE2] [same options]
//   kor-agent demo [--dir DIR] [--keep]
//   kor-agent serve IMAGE --mount DIR [--partition N] [--socket PATH]
//   kor-agent ctl [--socket PATH] [--json] status | backup --out FILE |
//                 incremental --out FILE | snapshot --mount DIR | release ID|DIR | stop
#include "agent/job.h"
#include "agent/kor_serve.h"
#include "agent/safety.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <unistd.h>

namespace
{

// "1M", "64K", "4096" -> bytes.
size_t parse_size(const std::string &s)
{
        size_t pos = 0;
        unsigned long long v = std::stoull(s, &pos);
        std::string unit = s.substr(pos);
        if (unit == "K" || unit == "k" || unit == "KiB")
                v <<= 10;
        else if (unit == "M" || unit == "m" || unit == "MiB")
                v <<= 20;
        else if (unit == "G" || unit == "g" || unit == "GiB")
                v <<= 30;
        else if (!unit.empty())
                throw kor::agent_error("bad size '" + s + "' (use bytes, K, M or G)");
        return (size_t)v;
}

struct common_args {
        std::string image, out, cow_dir, buffer = "1M", workload;
        int partition = -1;
        int threads = 4;
        unsigned long max_cow_pages = 0;
        bool json = false;
};

// Help of --max-cow-pages, for backup and serve alike.
constexpr const char *kMaxCowPagesHelp =
    "most pages (4 KiB) held by copies not yet in the backing files; writers wait past it "
    "(default: the driver's, 32768)";

void add_common(CLI::App *cmd, common_args &a)
{
        cmd->add_option("IMAGE", a.image, "disk image (MBR or GPT table) or filesystem image")
            ->required()
            ->check(CLI::ExistingFile);
        cmd->add_option("--out", a.out, "backup file to write")->required();
        cmd->add_option("--partition", a.partition,
                        "partition to back up (default: the first; 0: the whole image)");
        cmd->add_option("--threads", a.threads, "I/O threads (default 4)")
            ->check(CLI::Range(1, 64));
        cmd->add_option("--buffer", a.buffer, "staging buffer of each I/O thread (default 1M)");
        cmd->add_option("--max-cow-pages", a.max_cow_pages, kMaxCowPagesHelp)
            ->check(CLI::Range(1UL, 1UL << 40));
        cmd->add_option("--cow-dir", a.cow_dir,
                        "directory of the backing files (default: beside the backup)");
        cmd->add_flag("--json", a.json, "print the summary as JSON");
        cmd->add_option("--workload", a.workload,
                        "write the origin while the backup runs: 'random' (4 KiB writes "
                        "anywhere; damages the filesystem) or 'file:PATH' (rewrites the "
                        "blocks of a file inside the filesystem)");
}

// A directory the run made for its backing files, removed (once the
// sessions removed their files from it) at the end.
struct made_dir {
        std::string path;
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
        if (!a.cow_dir.empty()) {
                kor::check_private_dir(a.cow_dir, "--cow-dir");
                return a.cow_dir;
        }
        std::string dir = std::filesystem::path(a.out).parent_path().string();
        if (dir.empty())
                dir = ".";
        if (kor::is_private_dir(dir))
                return dir;
        std::string tmpl = dir + "/.kor-cow-XXXXXX";
        if (!mkdtemp(tmpl.data()))
                throw kor::agent_error("cannot make a private directory for the backing files in " +
                                           dir + " (others may write it; name one with --cow-dir)",
                                       errno);
        made.path = tmpl;
        return tmpl;
}

kor::backup_options options_of(const common_args &a, made_dir &made)
{
        kor::backup_options o;
        o.out = a.out;
        o.threads = a.threads;
        o.buffer = parse_size(a.buffer);
        o.cow_dir = cow_dir_of(a, made);
        o.max_cow_pages = a.max_cow_pages;
        o.progress = !a.json;
        return o;
}

double ms(uint64_t ns)
{
        return ns / 1e6;
}

nlohmann::json summary_json(const kor::backup_result &r)
{
        return {{"session", r.session},
                {"bytes", r.bytes},
                {"seconds", r.seconds},
                {"freeze_ms", ms(r.times.get_freeze_nsec)},
                {"frozen_ms", ms(r.times.frozen_nsec)},
                {"snapshot_time", r.times.snap_time},
                {"chunks_copied", r.chunks},
                {"peak_pages", r.peak_pages}};
}

void print_summary(const char *what, const kor::backup_result &r)
{
        printf("%s: %llu bytes in %.2f s (%.1f MiB/s) from zel%d\n", what,
               (unsigned long long)r.bytes, r.seconds,
               r.seconds > 0 ? r.bytes / r.seconds / 1048576 : 0.0, r.session);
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
        if (out2.empty())
                return;
        kor::refuse_origin("--out2", out2, a.image);
        // The proof's full copy goes beside the incremental.
        kor::refuse_origin("--out2", out2 + ".full", a.image);
        if (kor::same_file(out2, a.out) || out2 == a.out)
                throw kor::agent_error("--out2 " + out2 + " is the same file as --out " + a.out);
}

int do_backup(const common_args &a)
{
        refuse_origin_outputs(a, "");
        made_dir made;
        kor::backup_options o = options_of(a, made);
        kor::partition_span span = kor::find_partition(a.image, a.partition);
        kor::workload_spec ws = kor::parse_workload(a.workload, a.image, span.offset);
        kor::machine_job job(a.image, a.partition, ws.kind != kor::workload::NONE);
        kor::workload wl(job, ws.kind, ws.file);
        wl.start();
        kor::backup_result r = kor::run_backup(job, o, ws.kind ? &wl : nullptr);
        wl.stop();
        if (a.json)
                std::cout << summary_json(r).dump(2) << "\n";
        else
                print_summary(("backup of /dev/" + job.origin_name() + " into " + a.out).c_str(),
                              r);
        return 0;
}

int do_incremental(const common_args &a, std::string out2)
{
        if (out2.empty())
                out2 = a.out + ".2";
        refuse_origin_outputs(a, out2);
        made_dir made;
        kor::backup_options o = options_of(a, made);
        kor::partition_span span = kor::find_partition(a.image, a.partition);
        kor::workload_spec ws = kor::parse_workload(a.workload, a.image, span.offset);
        kor::machine_job job(a.image, a.partition, ws.kind != kor::workload::NONE);
        kor::workload wl(job, ws.kind, ws.file);
        kor::incremental_result r = kor::run_incremental(job, o, out2, ws.kind ? &wl : nullptr);
        if (a.json) {
                nlohmann::json j = {
                    {"full", summary_json(r.first)}, {"incremental", summary_json(r.second)},
                    {"tracking", r.tracking},        {"extents", r.extents},
                    {"copied_bytes", r.copied},      {"full_bytes", r.first.bytes},
                    {"equal_to_full", r.equal}};
                if (!r.tracking)
                        j["fallback"] = r.fallback_why;
                std::cout << j.dump(2) << "\n";
        } else {
                print_summary(("full backup into " + a.out).c_str(), r.first);
                if (!r.tracking)
                        printf("incremental: %s\n", r.fallback_why.c_str());
                printf("incremental into %s: copied %llu of %llu bytes (%.2f%%) in %llu "
                       "extents\n",
                       out2.c_str(), (unsigned long long)r.copied,
                       (unsigned long long)r.first.bytes,
                       r.first.bytes ? 100.0 * r.copied / r.first.bytes : 0.0,
                       (unsigned long long)r.extents);
                printf("  equals a full backup of the second snapshot: %s\n",
                       r.equal ? "yes" : "NO");
        }
        return r.equal ? 0 : 1;
}

// `p` made absolute against the caller's directory, for the server.
std::string absolute_path(const std::string &p)
{
        return std::filesystem::absolute(p).lexically_normal().string();
}

// The request of a parsed ctl subcommand.
nlohmann::json ctl_request(CLI::App *ctl, const std::string &path, const std::string &release)
{
        CLI::App *sub = ctl->get_subcommands().at(0);
        nlohmann::json req = {{"cmd", sub->get_name()}};
        if (sub->get_name() == "backup" || sub->get_name() == "incremental")
                req["out"] = absolute_path(path);
        else if (sub->get_name() == "snapshot")
                req["mount"] = absolute_path(path);
        else if (sub->get_name() == "release") {
                if (!release.empty() &&
                    release.find_first_not_of("0123456789") == std::string::npos)
                        req["session"] = std::stoi(release);
                else
                        req["mount"] = absolute_path(release);
        }
        return req;
}

} // namespace

int main(int argc, char **argv)
{
        CLI::App app{"kor-agent: live, consistent backups of disk images through zeldriver"};
        app.require_subcommand(1);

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

        kor::serve_options so;
        std::string serve_buffer = "1M";
        CLI::App *serve = app.add_subcommand(
            "serve", "serve an image: mount a partition on the host, snapshot and back it up live");
        serve->add_option("IMAGE", so.image, "disk image (MBR or GPT table) or filesystem image")
            ->required()
            ->check(CLI::ExistingFile);
        serve->add_option("--mount", so.mount, "host directory to mount the partition at")
            ->required();
        serve->add_option("--partition", so.partition,
                          "partition to serve (default: the first; 0: the whole image)");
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

        std::string ctl_socket = KOR_SERVE_DEFAULT_SOCKET, ctl_path, ctl_release;
        bool ctl_json = false;
        CLI::App *ctl = app.add_subcommand("ctl", "talk to a running 'kor-agent serve'");
        ctl->add_option("--socket", ctl_socket, "control socket of the server");
        ctl->add_flag("--json", ctl_json, "print the server's answer as JSON");
        ctl->require_subcommand(1);
        ctl->add_subcommand("status", "sessions, chunks copied, pages held, errors");
        ctl->add_subcommand("backup", "a full backup of a fresh snapshot")
            ->add_option("--out", ctl_path, "backup file to write")
            ->required();
        ctl->add_subcommand("incremental",
                            "the last backup carried forward by the changes since, into a new file")
            ->add_option("--out", ctl_path, "file to write")
            ->required();
        ctl->add_subcommand("snapshot", "take a snapshot and mount it read-only")
            ->add_option("--mount", ctl_path, "host directory to mount the snapshot at")
            ->required();
        ctl->add_subcommand("release", "unmount and drop a snapshot taken with 'ctl snapshot'")
            ->add_option("SNAPSHOT", ctl_release, "its session number or mount directory")
            ->required();
        ctl->add_subcommand("stop", "unmount, detach, stop every session and end the server");

        CLI11_PARSE(app, argc, argv);
        try {
                if (serve->parsed()) {
                        so.image = absolute_path(so.image);
                        so.mount = absolute_path(so.mount);
                        so.buffer = parse_size(serve_buffer);
                        return kor::serve(so);
                }
                if (ctl->parsed())
                        return kor::ctl(ctl_socket, ctl_request(ctl, ctl_path, ctl_release),
                                        ctl_json);
                if (backup->parsed())
                        return do_backup(b);
                if (incr->parsed())
                        return do_incremental(inc, out2);
                return kor::run_demo(demo_dir, demo_threads, parse_size(demo_buffer), keep);
        } catch (const std::exception &e) {
                fprintf(stderr, "kor-agent: %s\n", e.what());
                return 1;
        }
}
