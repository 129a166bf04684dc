#!/usr/bin/env bash
# tarvex-cli --protocol avr109 against avrdude -c avr109 on the virtual USB board
# (tarvex-target --board caterina): an image of KB kilobytes (default 28, the 32U4's
# application section) with verify, into a board already in its bootloader, and
# tarvex-cli once more from the sketch's port (the touch, the port's new name). The
# board models no write times and no USB: the figures are the hosts' own cost. Every
# run must leave the image in the flash. Builds nothing:
#   bench/avr109/run.sh BUILD_DIR [RUNS] [KB]
set -uo pipefail

build="${1:?usage: run.sh BUILD_DIR [RUNS] [KB]}"
runs="${2:-5}"
kb="${3:-28}"
cli="$build/src/app/tarvex-cli"
board="$build/tools/target/tarvex-target"
for exe in "$cli" "$board"; do
  [ -x "$exe" ] || { echo "run.sh: $exe is not built" >&2; exit 2; }
done
have_avrdude=1
command -v avrdude > /dev/null || { have_avrdude=0; echo "note: avrdude is not installed: its figures are skipped"; }

. "$(dirname "$0")/../host-runs.sh"

bytes=$((kb * 1024))
random_image "$bytes" 12345

# one START COMMAND...: a board started in its bootloader (boot) or its sketch
# (sketch), the command run against its port; the seconds, or FAIL.
one() {
  local start_in="$1"; shift
  local out="$work/run"
  rm -rf "$out"; mkdir -p "$out/ports"
  local options=(--board caterina --port-dir "$out/ports" --out "$out" --timeout 30)
  local port="$out/ports/ttyACM0"
  if [ "$start_in" = boot ]; then options+=(--start-in-bootloader); port="$out/ports/ttyACM1"; fi
  "$board" "${options[@]}" > "$out/board.txt" 2> /dev/null &
  pid=$!
  for _ in $(seq 100); do [ -e "$port" ] && break; sleep 0.02; done
  local rc secs
  timed "$@" -P "$port"
  wait "$pid" 2> /dev/null
  pid=""
  if [ "$rc" -ne 0 ] || ! cmp -s -n "$bytes" "$out/flash.bin" "$work/app.bin"; then
    echo FAIL
    return
  fi
  echo "$secs"
}

echo "$kb KB ($bytes bytes, $((bytes / 128)) pages) into the virtual 32U4 board's AVR109 bootloader, with verify, median of $runs runs"
tv=$(measure "tarvex-cli" boot "$cli" program --protocol avr109 -p m32u4 -f "$work/app.hex" -q)
printf '%-40s %8s s\n' "tarvex-cli, board in its bootloader" "$tv"
tt=$(measure "tarvex-cli with the touch" sketch "$cli" program --protocol avr109 -p m32u4 -f "$work/app.hex" -q)
printf '%-40s %8s s\n' "tarvex-cli, touched from the sketch" "$tt"
if [ "$have_avrdude" = 1 ]; then
  av=$(measure "avrdude" boot avrdude -c avr109 -p m32u4 -b 57600 -U "flash:w:$work/app.hex:i")
  printf '%-40s %8s s\n' "avrdude -c avr109 (chip erase, verify)" "$av"
  if [ "$tv" != FAIL ] && [ "$av" != FAIL ]; then
    echo "tarvex-cli / avrdude: $(echo "scale=3; $tv / $av" | bc)"
  fi
fi
