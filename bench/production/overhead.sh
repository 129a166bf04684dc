#!/usr/bin/env bash
# What numbering and logging cost a board: tarvex-cli against the virtual target
# (ATmega328P, 2 KB, as fast as the pty goes, the chip's page write times), BOARDS
# boards in a row, once plain and once with --serial and --log (two syncs of the
# counter file and two of the log a board). Prints the mean milliseconds a board.
# Usage: bench/production/overhead.sh [BUILD_DIR] [BOARDS]
set -euo pipefail
build=${1:-build} boards=${2:-20}
cli=$build/src/app/tarvex-cli target=$build/tools/target/tarvex-target
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/app.hex" <<'PY'
import random, sys
data = bytes(random.Random(1).randrange(256) for _ in range(2048))
with open(sys.argv[1], "w") as f:
    for at in range(0, len(data), 16):
        record = [16, at >> 8, at & 0xFF, 0] + list(data[at:at + 16])
        f.write(":" + "".join("%02X" % b for b in record) + "%02X\n" % ((-sum(record)) & 0xFF))
    f.write(":00000001FF\n")
PY
for mode in plain numbered; do
  rm -rf "$work/out"
  "$target" --device ATmega328P --sessions "$boards" --baud 0 --out "$work/out" > "$work/target.out" 2>&1 &
  board=$!
  for _ in $(seq 50); do grep -q '^PTY ' "$work/target.out" 2>/dev/null && break; sleep 0.1; done
  pty=$(awk '/^PTY /{print $2; exit}' "$work/target.out")
  extra=()
  [ $mode = numbered ] && extra=(--serial 1 --serial-at flash:0x1000 --serial-file "$work/next" --log "$work/log.jsonl")
  "$cli" program -P "$pty" -f "$work/app.hex" -n "$boards" -q "${extra[@]}" > "$work/results.txt" 2> /dev/null || true
  wait $board || true
  grep -o '[0-9]* ms$' "$work/results.txt" |
    awk -v m=$mode '{s += $1; n++} END {printf "%-9s %d boards, %.1f ms a board\n", m, n, s / n}'
done
echo "filesystem of the files: $(df -T "$work" | awk 'NR == 2 {print $2}')"
