#!/usr/bin/env bash
# fio 4 KiB random writes on an origin served by `kor-agent serve` and mounted
# by the host, in one run:
#   none    no snapshot session
#   fresh   a session held, every write lands on a chunk not yet copied
#   copied  the same writes again, every chunk already copied
# Each job writes one 4 KiB block in each 64 KiB chunk of a file (random
# order, each offset once), so that under a fresh session every write costs
# a chunk copy. Prints IOPS and the ratio of each to `none`.
#
# Usage: bench/fio_bridge.sh [BUILD_DIR]   (default build/release; run as root)
set -euo pipefail

build=${1:-build/release}
agent=$build/agent/kor-agent
[ -x "$agent" ] || { echo "no $agent: build the release configuration first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "fio_bridge: needs root (FUSE, loop devices, mounts)" >&2; exit 1; }
command -v fio >/dev/null || { echo "fio_bridge: fio is not installed" >&2; exit 1; }

file_mib=${FILE_MIB:-256}
dir=$(mktemp -d /tmp/zel-fio-bridge-XXXXXX)
sock=$dir/ctl.sock
pid=

cleanup() {
	if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
		"$agent" ctl --socket "$sock" stop >/dev/null 2>&1 || kill "$pid"
		wait "$pid" || true
	fi
	rm -rf --one-file-system "$dir"
}
trap cleanup EXIT

truncate -s $((file_mib * 2 + 64))M "$dir/disk.img"
mkfs.ext4 -q -F -b 4096 "$dir/disk.img"
"$agent" serve "$dir/disk.img" --mount "$dir/mnt" --socket "$sock" --export "$dir/export" \
	>"$dir/serve.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
	"$agent" ctl --socket "$sock" status >/dev/null 2>&1 && break
	kill -0 "$pid" 2>/dev/null || { cat "$dir/serve.log" >&2; exit 1; }
	sleep 0.05
done
dd if=/dev/urandom of="$dir/mnt/fio.dat" bs=1M count="$file_mib" conv=fsync status=none

# The writes: one 4 KiB block at the start of each 64 KiB of the file, in a
# fixed random order, replayed by fio from an I/O log.
python3 - "$dir/mnt/fio.dat" "$file_mib" >"$dir/writes.log" <<'PY'
import random, sys
f, mib = sys.argv[1], int(sys.argv[2])
offs = [i * 65536 for i in range(mib * 16)]
random.Random(1).shuffle(offs)
print("fio version 2 iolog")
print(f + " add")
print(f + " open")
for o in offs:
    print("%s write %d 4096" % (f, o))
print(f + " close")
PY

# One job; its write IOPS.
run_fio() {
	fio --name=bridge --filename="$dir/mnt/fio.dat" --read_iolog="$dir/writes.log" \
		--replay_no_stall=1 --direct=1 --ioengine=psync \
		--output-format=json --output="$dir/fio.json"
	python3 -c 'import json,sys; print("%.0f" % json.load(open(sys.argv[1]))["jobs"][0]["write"]["iops"])' \
		"$dir/fio.json"
}

none=$(run_fio)
"$agent" ctl --socket "$sock" snapshot --mount "$dir/snap" >/dev/null
fresh=$(run_fio)
copied=$(run_fio)
chunks=$("$agent" ctl --socket "$sock" --json status |
	python3 -c 'import json,sys; print(json.load(sys.stdin)["sessions"][0]["chunks_copied"])')
"$agent" ctl --socket "$sock" release "$dir/snap" >/dev/null

printf '%-8s %10s %8s\n' case iops ratio
for c in none fresh copied; do
	v=${!c}
	printf '%-8s %10s %8s\n' "$c" "$v" "$(python3 -c "print('%.3f' % ($v / $none))")"
done
echo "chunks copied by the fresh run: $chunks ($((file_mib * 16)) writes)"
