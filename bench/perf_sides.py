#!/usr/bin/env python3
"""Splits a profile of an alternating run by side.

An alternating run (driver_bench's alternate_run: the rewrite rows, the
rewrite ladder, the unchanged snapshot reads) measures its two sides in
slices of a few milliseconds, too short for perf's control fifo to switch
between them. Profile the whole run on the host's monotonic clock and let
the benchmark write down its slices:

    ZEL_BENCH_SLICES=run.slices perf record -k CLOCK_MONOTONIC -F 10000 -g \\
        -o run.data -- build/release/bench/driver_bench --benchmark_filter=...
    bench/perf_sides.py run.data run.slices [--symbol SYM]

Each sample of a writer or reader task (comm bench_*) that falls inside a
slice counts for that slice's side (0 the reference, 1 the driver). Both
sides make the same requests, so sample counts compare directly. Prints the
samples of each side, the functions whose own samples differ most (as a
share of the reference side's samples) and, for the functions named in
INCLUSIVE, the samples with the function anywhere on the stack. With
--symbol, the own samples of SYM by offset instead (for `objdump -d`).
"""
import bisect
import collections
import subprocess
import sys

INCLUSIVE = ("cow_request", "__cow_request", "generic_make_request", "ramdisk_make_request",
             "sys_pwrite", "sys_pread", "blkdev_rw_step", "bdev_io_pages", "alloc_pages",
             "__free_pages", "bio_alloc", "zel_uaccess_move", "bio_batch_wait")


def load_slices(path):
    spans = []
    with open(path) as f:
        for line in f:
            _, side, t0, t1 = line.split()
            spans.append((float(t0), float(t1), int(side)))
    spans.sort()
    return spans


def samples(data, fields):
    """(comm, time, frames) per sample; frames leaf first."""
    p = subprocess.Popen(["perf", "script", "-i", data, "-F", fields], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    head, frames = None, []
    for line in p.stdout:
        if not line.strip():
            if head:
                yield head[0], head[1], frames
            head, frames = None, []
        elif line[0] not in " \t":
            parts = line.split()
            head, frames = (parts[0], float(parts[-1].rstrip(":"))), []
        else:
            f = line.split()
            frames.append(f[1] if len(f) > 1 else "?")
    if head:
        yield head[0], head[1], frames
    p.wait()


def main():
    args = sys.argv[1:]
    symbol = None
    if "--symbol" in args:
        i = args.index("--symbol")
        symbol = args[i + 1]
        del args[i:i + 2]
    if len(args) != 2:
        sys.exit(__doc__)
    spans = load_slices(args[1])
    starts = [s[0] for s in spans]
    total = [0, 0]
    own = [collections.Counter(), collections.Counter()]
    incl = [collections.Counter(), collections.Counter()]
    fields = "comm,time,ip,sym,symoff" if symbol else "comm,time,ip,sym"
    for comm, t, frames in samples(args[0], fields):
        i = bisect.bisect_right(starts, t) - 1
        if not comm.startswith("bench_") or not frames or i < 0 or t > spans[i][1]:
            continue
        side = spans[i][2]
        total[side] += 1
        if symbol:
            if frames[0].startswith(symbol + "+"):
                own[side][frames[0][len(symbol) + 1:]] += 1
            continue
        own[side][frames[0]] += 1
        for name in set(frames):
            if name in INCLUSIVE:
                incl[side][name] += 1
    if not total[0] or not total[1]:
        sys.exit("perf_sides: no samples inside the slices")
    print(f"samples in slices: reference {total[0]}, driver {total[1]}, "
          f"ratio {total[1] / total[0]:.4f}")
    pct = lambda a, b: f"{100 * (b - a) / total[0]:+.2f}%"
    names = sorted(set(own[0]) | set(own[1]), key=lambda k: own[0][k] - own[1][k])
    what = f"own samples of {symbol} by offset" if symbol else "own samples"
    print(f"{what}: reference, driver, difference (of the reference's samples)")
    for k in names[:25] + ([] if symbol else names[-8:]):
        print(f"  {k[:48]:48s} {own[0][k]:7d} {own[1][k]:7d} {pct(own[0][k], own[1][k])}")
    if symbol:
        return
    print("with the function on the stack:")
    for k in INCLUSIVE:
        if incl[0][k] or incl[1][k]:
            print(f"  {k:48s} {incl[0][k]:7d} {incl[1][k]:7d} {pct(incl[0][k], incl[1][k])}")


if __name__ == "__main__":
    main()
