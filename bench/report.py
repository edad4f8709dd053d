#!/usr/bin/env python3
"""Runs the driver benchmarks and prints one table of ratios.

Every figure is set against its baseline measured in the same run (the bare
RAM disk, the floor of unavoidable work, one writer, one session). Each
benchmark runs REPS times (default 5, environment ZEL_BENCH_REPS), the
repetitions of all benchmarks interleaved in random order so that a figure and
its baseline see the same state of the machine, and the median of its
repetitions is used.

    bench/report.py [BUILD_DIR]          (default build/release)
    bench/report.py --json FILE ...      reuse a driver_bench JSON output
"""
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile


def run_bench(build_dir, reps):
    exe = os.path.join(build_dir, "bench", "driver_bench")
    if not os.access(exe, os.X_OK):
        sys.exit(f"report: {exe} not found; build the release configuration first")
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        out = f.name
    try:
        subprocess.run(
            [exe, f"--benchmark_repetitions={reps}",
             "--benchmark_enable_random_interleaving=true",
             "--benchmark_out_format=json",
             f"--benchmark_out={out}", "--benchmark_format=console"],
            check=True, stdout=sys.stderr)
        with open(out) as f:
            return json.load(f)
    finally:
        os.unlink(out)


def collect(data):
    """name -> {counter: median over repetitions}, name -> error text."""
    runs, errors = {}, {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b["run_name"].split("/iterations")[0]
        if name.startswith("BM_"):
            name = name[3:]
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
            continue
        runs.setdefault(name, []).append(b)
    med = {}
    for name, rs in runs.items():
        keys = {k for r in rs for k, v in r.items() if isinstance(v, (int, float))}
        med[name] = {k: statistics.median(r[k] for r in rs if k in r) for k in keys}
        labels = [r["label"] for r in rs if r.get("label")]
        if labels:
            med[name]["label"] = labels[0]
    return med, errors


class Table:
    def __init__(self, med, errors):
        self.med, self.errors, self.rows, self.targets = med, errors, [], []

    def get(self, name, key):
        m = self.med.get(name)
        if m is None or key not in m or m[key] <= 0:
            return None
        return m[key]

    def why(self, *names):
        for n in names:
            if n in self.errors:
                return f"n/a ({self.errors[n]})"
            if n not in self.med:
                return "n/a (not run)"
        return "n/a"

    def row(self, item, what, value, against, ratio, target="", met=None):
        self.rows.append((item, what, value, against, ratio, target,
                          "" if met is None else ("yes" if met else "NO")))
        if met is not None:
            self.targets.append((item, what, target, met))

    def na(self, item, what, reason, target=""):
        self.rows.append((item, what, reason, "", "", target, "n/a" if target else ""))
        if target:
            self.targets.append((item, what, target, None))

    def print(self):
        head = ("#", "measure", "value", "against", "ratio", "target", "met")
        w = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(len(head))]
        line = lambda r: "| " + " | ".join(str(c).ljust(w[i]) for i, c in enumerate(r)) + " |"
        print(line(head))
        print("|" + "|".join("-" * (x + 2) for x in w) + "|")
        for r in self.rows:
            print(line(r))


def us(ns):
    return f"{ns / 1000:.2f} us"


def build(med, errors):
    t = Table(med, errors)
    g = t.get

    # 1. Baselines.
    base = {}
    for op in ("pwrite_seq", "pwrite_random", "pread_seq", "pread_random"):
        n = "baseline/" + op
        ns = g(n, "ns_per_op")
        base[op] = ns
        if ns:
            t.row(1, f"RAM disk 4 KiB {op.replace('_', ' ')}", f"{us(ns)}/op",
                  f"{g(n, 'ops_per_s') / 1000:.0f}k op/s", "1.00")
        else:
            t.na(1, f"RAM disk 4 KiB {op}", t.why(n))

    # 2. Rewrites of copied chunks (throughput ratio, 1 = no cost).
    # Against the bare disk's pwrite random in slices between the rewrites.
    ns, bare, r = g("rewrite", "ns_per_op"), g("rewrite", "bare_ns_per_op"), g("rewrite", "vs_bare")
    if ns and bare and r:
        t.row(2, "rewrite, all chunks copied", f"{us(ns)}/op",
              f"pwrite random {us(bare)}/op", f"{r:.2f}", ">= 0.95", r >= 0.95)
    else:
        t.na(2, "rewrite, all chunks copied", t.why("rewrite"), ">= 0.95")
    # ... and with W writers against the bare disk with as many, measured in
    # slices alternating with the rewrites (vs_bare: the median of the
    # repetitions' ratios).
    for w in (1, 2, 4, 8):
        n = f"scale_write/rewrite_w{w}"
        rw, bare, r = g(n, "ops_per_s"), g(n, "bare_ops_per_s"), g(n, "vs_bare")
        tgt = 0.95 if w == 1 else 0.9
        what = f"rewrites, {w} writer{'s' if w > 1 else ''}"
        if rw and bare and r:
            t.row(2, what, f"{rw / 1000:.1f}k op/s", f"bare disk, {w}: {bare / 1000:.0f}k op/s",
                  f"{r:.2f}", f">= {tgt}", r >= tgt)
        else:
            t.na(2, what, t.why(n), f">= {tgt}")

    # Writes to the origin while a session covers only the other partition
    # of its disk, against the bare disk in slices between them.
    for w in (1, 8):
        n = f"beside_session/w{w}"
        ops, bare, r = g(n, "ops_per_s"), g(n, "bare_ops_per_s"), g(n, "vs_bare")
        what = f"writes beside a session (sda2), {w} writer{'s' if w > 1 else ''}"
        if ops and bare and r:
            t.row(2, what, f"{ops / 1000:.1f}k op/s", f"bare disk, {w}: {bare / 1000:.0f}k op/s",
                  f"{r:.2f}")
        else:
            t.na(2, what, t.why(n))

    # Where a settled rewrite's gap builds up (run with ZEL_BENCH_LADDER=1):
    # each rung against the bare disk in slices between them.
    for rung, what in (("self", "ladder: the bare disk against itself"),
                       ("bare", "ladder: a bare disk made later"),
                       ("origin", "ladder: origin, no session, no hook"),
                       ("copied", "ladder: origin, copied, session stopped"),
                       ("hook", "ladder: origin, hook, session on sda2"),
                       ("settled", "ladder: origin, settled session")):
        n = "rewrite_ladder/" + rung
        ns, bare, r = g(n, "ns_per_op"), g(n, "bare_ns_per_op"), g(n, "vs_bare")
        if ns and bare and r:
            t.row(2, what, f"{us(ns)}/op", f"bare disk {us(bare)}/op", f"{r:.3f}")
        elif n in errors:
            t.na(2, what, t.why(n))

    # 3. First writes: writer-visible and end to end (copies in the backing file).
    floor = g("floor", "ns_per_op")
    if floor:
        t.row(3, "floor: read 64K + file write 64K + write 4K", f"{us(floor)}/op",
              "pwrite random", f"{floor / base['pwrite_random']:.1f}x" if base["pwrite_random"] else "")
    else:
        t.na(3, "floor", t.why("floor"))
    for name, what in (("first_write/io1", "first write, 1 I/O thread"),
                       ("first_write/io4", "first write, 4 I/O threads"),
                       ("first_write/io8_w1", "first write, 8 I/O threads")):
        ns, e2e = g(name, "ns_per_op"), g(name, "e2e_ns_per_op")
        if not (ns and e2e and floor):
            t.na(3, what, t.why(name, "floor"), "<= 1.5x floor")
            continue
        if base["pwrite_random"]:
            t.row(3, what + " (writer)", f"{us(ns)}/op", "pwrite random",
                  f"{ns / base['pwrite_random']:.1f}x")
        t.row(3, what + " (writer)", f"{us(ns)}/op", "floor", f"{ns / floor:.2f}x",
              "<= 1.5x floor", ns / floor <= 1.5)
        t.row(3, what + " (end to end)", f"{us(e2e)}/op", "floor", f"{e2e / floor:.2f}x",
              "<= 1.5x floor", e2e / floor <= 1.5)
    # Row 3's writer scaling: the alternating passes' own ratio when they ran,
    # else the two separate rows.
    one, eight = g("first_write/io8_w1", "ops_per_s"), g("first_write/io8_w8", "ops_per_s")
    px = g("first_write_pairs/io8_w8", "x")
    if px:
        eight = g("first_write_pairs/io8_w8", "ops_per_s")
        one = g("first_write_pairs/io8_w8", "one_ops_per_s")
        t.row(3, "first writes, 8 writers, 8 I/O threads", f"{eight / 1000:.1f}k op/s",
              f"1 writer: {one / 1000:.1f}k op/s", f"{px:.2f}", ">= 4", px >= 4)
    elif one and eight:
        t.row(3, "first writes, 8 writers, 8 I/O threads", f"{eight / 1000:.1f}k op/s",
              "1 writer, 8 I/O threads", f"{eight / one:.2f}", ">= 4", eight / one >= 4)
    else:
        t.na(3, "first writes, 8 writers, 8 I/O threads",
             t.why("first_write/io8_w1", "first_write/io8_w8"), ">= 4")

    # 4. Snapshot reads (throughput ratio against origin reads). The unchanged
    # rows carry their own: origin reads of the same pages in slices between
    # the snapshot's (vs_origin); the copied rows against the baseline.
    for name, what, b, target in (
            ("snap_read_unchanged/seq", "snapshot read, unchanged, seq", "pread_seq", 0.9),
            ("snap_read_unchanged/random", "snapshot read, unchanged, random", "pread_random", 0.9),
            ("snap_read_copied/memory", "snapshot read, copy in memory", "pread_random", None),
            ("snap_read_copied/file", "snapshot read, copy in backing file", "pread_random", None)):
        ns = g(name, "ns_per_op")
        tgt = f">= {target}" if target else ""
        own = g(name, "vs_origin")
        if ns and (own or base[b]):
            r = own or base[b] / ns
            t.row(4, what, f"{us(ns)}/op", "pread " + b.split("_")[1], f"{r:.2f}", tgt,
                  (r >= target) if target else None)
        else:
            t.na(4, what, t.why(name), tgt)

    # 5. Scaling: throughput of W writers relative to one.
    for kind, what, fmt in (("baseline", "RAM disk writes", "scale_write/baseline_w{}"),
                            ("rewrite", "rewrites", "scale_write/rewrite_w{}"),
                            ("first", "first writes (4 I/O threads)", "first_write/io4_w{}")):
        one = g("first_write/io4" if kind == "first" else fmt.format(1), "ops_per_s")
        for w in (1, 2, 4, 8):
            n = "first_write/io4" if (kind == "first" and w == 1) else fmt.format(w)
            ops = g(n, "ops_per_s")
            if ops and one:
                t.row(5, f"{what}, {w} writer{'s' if w > 1 else ''}", f"{ops / 1000:.1f}k op/s",
                      "1 writer", f"{ops / one:.2f}")
            else:
                t.na(5, f"{what}, {w} writers", t.why(n))

    # 6. Two sessions on one origin against one (first writes, 1 I/O thread each),
    # the one-session baseline measured in the same benchmark, passes alternating.
    n6 = "two_sessions/io1"
    two, two_e = g(n6, "ns_per_op"), g(n6, "e2e_ns_per_op")
    wx, ex = g(n6, "writer_x"), g(n6, "e2e_x")
    if two and wx and ex:
        t.row(6, "first write, two sessions (writer)", f"{us(two)}/op", "one session",
              f"{wx:.2f}x", "<= 1.5x", wx <= 1.5)
        t.row(6, "first write, two sessions (end to end)", f"{us(two_e)}/op", "one session",
              f"{ex:.2f}x", "<= 1.5x", ex <= 1.5)
    else:
        t.na(6, "first write, two sessions", t.why(n6), "<= 1.5x")

    # 14. Bounded memory: one writer against one slower I/O thread.
    for name, what in (("bounded_memory/short", "3 s"), ("bounded_memory/long", "long run")):
        m = med.get(name)
        if not m:
            if name.endswith("short"):
                t.na(14, f"bounded memory, {what}", t.why(name), "<= max_cow_pages")
            continue
        peak, bound = m["peak_cow_pages"], m["max_cow_pages"]
        t.row(14, f"bounded memory, {what} ({m['seconds']:.0f} s, {m['passes']:.0f} passes): "
              "peak pages held", f"{peak:.0f} ({peak * 4 / 1024:.0f} MiB)",
              f"max_cow_pages {bound:.0f}", f"{peak / bound:.2f}", "<= max_cow_pages",
              peak <= bound)
        t.row(14, f"bounded memory, {what}: writer against drain",
              f"{m['writer_chunks_per_s'] / 1000:.1f}k chunks/s",
              f"drain {m['drain_chunks_per_s'] / 1000:.1f}k chunks/s",
              f"{m['writer_chunks_per_s'] / m['drain_chunks_per_s']:.2f}")
        t.row(14, f"bounded memory, {what}: session errors", f"{m['session_errors']:.0f}", "", "",
              "0", m["session_errors"] == 0)

    # 7. Change records.
    n = "change_records"
    if n in med:
        m = med[n]
        rw = g("rewrite", "ns_per_op")
        qa = g(n, "queue_alone_ns_per_op")
        t.row(7, "records queued by rewrites, no collector", f"{m['queued_alone_per_s'] / 1000:.0f}k/s",
              "untracked rewrite", f"{rw / qa:.2f}" if rw and qa else "")
        if g(n, "delivered_per_s"):
            t.row(7, "records queued, collector running", f"{m['queued_per_s'] / 1000:.0f}k/s", "", "")
            t.row(7, "records delivered, writer running", f"{m['delivered_per_s'] / 1000:.0f}k/s",
                  "", "")
            t.row(7, "records delivered, 4096 per call, alone",
                  f"{m['delivered_alone_per_s'] / 1e6:.2f}M/s", "", "")
            if m.get("records_missing", 0) or m.get("tracking_lost", 0):
                t.row(7, "records missing / tracking lost",
                      f"{m.get('records_missing', 0):.0f} / {m.get('tracking_lost', 0):.0f}", "", "")
        else:
            t.na(7, "records delivered", m.get("label", "n/a"))
    else:
        t.na(7, "change records", t.why(n))

    # 8. Session start and stop on an idle origin (medians).
    n = "session_start"
    if n in med:
        m = med[n]
        t.row(8, "start command (median)", f"{m['start_us']:.0f} us", "", "")
        t.row(8, "freeze (sec/nsec_get_freez, median)", f"{m['freeze_us']:.2f} us", "", "")
        t.row(8, "frozen (sec/nsec_froze, median)", f"{m['frozen_us']:.2f} us", "", "")
        t.row(8, "stop command (median)", f"{m['stop_us']:.0f} us", "", "")
    else:
        t.na(8, "session start", t.why(n))

    # 9. Memory during first writes.
    for name, what in (("first_write/io1", "1 I/O thread"), ("first_write/io4", "4 I/O threads")):
        m = med.get(name)
        if m:
            t.row(9, f"peak total_cow_pages, {what}",
                  f"{m['peak_cow_pages']:.0f} ({m['peak_cow_pages'] * 4 / 1024:.1f} MiB)", "", "")
            t.row(9, f"peak RSS, {what}",
                  f"{m['peak_rss_mib']:.0f} MiB", f"{m['start_rss_mib']:.0f} MiB at start",
                  f"+{m['peak_rss_mib'] - m['start_rss_mib']:.0f} MiB")
        else:
            t.na(9, f"memory, {what}", t.why(name))
    read_rows(t)
    return t


def read_rows(t):
    """Rows of bench/read_bench.cpp and the RAM disk's scaling, with targets."""
    g = t.get

    # 10. RAM disk: 8 writers against one (the layer's block path itself).
    one, eight = g("scale_write/baseline_w1", "ops_per_s"), g("scale_write/baseline_w8", "ops_per_s")
    if one and eight:
        t.row(10, "RAM disk writes, 8 writers", f"{eight / 1000:.1f}k op/s", "1 writer",
              f"{eight / one:.2f}x", ">= 4x", eight / one >= 4)
    else:
        t.na(10, "RAM disk writes, 8 writers", t.why("scale_write/baseline_w8"), ">= 4x")

    # 11. Unchanged snapshot reads against origin reads, 1 and 4 readers.
    for r in (1, 4):
        o, s = f"read_scale/origin_r{r}", f"read_scale/snapshot_r{r}"
        what = f"snapshot read, unchanged, {r} reader{'s' if r > 1 else ''}"
        # The snapshot row's own origin passes, alternating with its
        # snapshot passes; the separate origin row in runs before them.
        ops, base = g(s, "ops_per_s"), g(s, "origin_ops_per_s") or g(o, "ops_per_s")
        ratio = g(s, "vs_origin") or (ops / base if ops and base else None)
        if ops and base and ratio:
            t.row(11, what, f"{ops / 1000:.1f}k op/s", f"origin {base / 1000:.1f}k op/s",
                  f"{ratio:.2f}", ">= 0.95", ratio >= 0.95)
        else:
            t.na(11, what, t.why(o, s), ">= 0.95")

    # 12. Backup of a snapshot whose chunks are all in the backing files.
    c, u = g("backup/copied", "mib_per_s"), g("backup/uncopied", "mib_per_s")
    if c and u:
        t.row(12, "backup, every chunk in the backing files", f"{c:.0f} MiB/s",
              f"no chunk copied {u:.0f} MiB/s", f"{c / u:.2f}", ">= 0.5", c / u >= 0.5)
    else:
        t.na(12, "backup, every chunk in the backing files", t.why("backup/copied",
                                                                   "backup/uncopied"), ">= 0.5")

    # 13. Session stop with 16 sessions and busy snapshot readers (median).
    for name, what in (("stop_under_load/unchanged", "stop, 16 sessions, readers of the origin"),
                       ("stop_under_load/copied", "stop, 16 sessions, readers of the files"),
                       ("stop_under_load/reopening", "stop, 16 sessions, reopening readers")):
        ms = g(name, "stop_ms_median")
        if ms:
            t.row(13, what, f"{ms:.1f} ms", f"max {g(name, 'stop_ms_max') or 0:.1f} ms", "",
                  "< 50 ms", ms < 50)
        else:
            t.na(13, what, t.why(name), "< 50 ms")


def machine_line():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            for l in f:
                if l.startswith("model name"):
                    cpu = l.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (f"{datetime.date.today().isoformat()}, {os.cpu_count()} cores"
            f"{', ' + cpu if cpu else ''}, {platform.system()} {platform.release()}")


def main():
    args = sys.argv[1:]
    reps = int(os.environ.get("ZEL_BENCH_REPS", "5"))
    if args[:1] == ["--json"]:
        with open(args[1]) as f:
            data = json.load(f)
    else:
        data = run_bench(args[0] if args else "build/release", reps)
    med, errors = collect(data)
    t = build(med, errors)
    print()
    print(f"zeldriver benchmarks: {machine_line()}; median of {reps} interleaved runs; "
          "ratios: >1 faster / x = times the cost")
    print()
    t.print()
    met = [x for x in t.targets if x[3]]
    missed = [x for x in t.targets if x[3] is False]
    na = [x for x in t.targets if x[3] is None]
    print()
    print(f"target rows met: {len(met)} of {len(t.targets)}" +
          (f"; missed: {', '.join(f'{i}. {w} ({tg})' for i, w, tg, _ in missed)}" if missed else "") +
          (f"; n/a: {', '.join(f'{i}. {w}' for i, w, _, _ in na)}" if na else ""))


if __name__ == "__main__":
    main()
