#!/usr/bin/env bash
# tarvex-cli --protocol stk500v2 against avrdude -c wiring on the same board: Debian's
# Mega 2560 bootloader (stk500boot_v2_mega2560.hex) on the simulated ATmega2560 in
# real time, with the datasheets' write times; an image of KB kilobytes (default 200)
# with verify. Prints each tool's median time, their ratio and the protocol's floor:
# the bytes both ways at 10 bits a byte, the page writes (erase and write, 4.5 ms
# each) and one turnaround (TURN_MS, default 1 ms) per command. Every run must leave
# the image in the flash. Builds nothing:
#   bench/stk500v2/run.sh BUILD_DIR [RUNS] [KB]
set -uo pipefail

build="${1:?usage: run.sh BUILD_DIR [RUNS] [KB]}"
runs="${2:-3}"
kb="${3:-200}"
turn_ms="${TURN_MS:-1}"
baud=115200
cli="$build/src/app/tarvex-cli"
sim="$build/tools/avrsim/tarvex-avrsim"
image=/usr/share/arduino/hardware/arduino/avr/bootloaders/stk500v2/stk500boot_v2_mega2560.hex
for exe in "$cli" "$sim"; do
  [ -x "$exe" ] || { echo "run.sh: $exe is not built" >&2; exit 2; }
done
[ -f "$image" ] || { echo "run.sh: $image is missing (apt-get install arduino-core-avr)" >&2; exit 2; }
have_avrdude=1
command -v avrdude > /dev/null || { have_avrdude=0; echo "note: avrdude is not installed: its figures are skipped"; }

. "$(dirname "$0")/../host-runs.sh"

bytes=$((kb * 1024))
random_image "$bytes" 54321

one() {
  local out="$work/run"
  rm -rf "$out"; mkdir -p "$out"
  "$sim" --mcu atmega2560 "$image" --external-reset --realtime --time-limit 600 --out "$out" > "$out/board.txt" 2> /dev/null &
  pid=$!
  local pty rc secs
  pty=$(await_pty "$out/board.txt")
  timed "$@" -P "$pty"
  for _ in $(seq 100); do [ -f "$out/flash.bin" ] && break; sleep 0.05; done
  kill "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null
  pid=""
  if [ "$rc" -ne 0 ] || ! cmp -s -n "$bytes" "$out/flash.bin" "$work/app.bin"; then
    echo FAIL
    return
  fi
  echo "$secs"
}


# The floor, per 256-byte page: a message is 6 bytes around its body. Written:
# PROGRAM_FLASH_ISP (body 10 + 256, answer 2); read back: READ_FLASH_ISP (4, answer
# 3 + 256); the address (LOAD_ADDRESS, body 5, answer 2) only where the pages do not
# follow on: at the start of each pass and at each 128 KB.
pages=$((bytes / 256))
per_page=$(( (6 + 266) + (6 + 2) + (6 + 4) + (6 + 259) ))
loads=$(( 2 * ((bytes + 131071) / 131072) ))
floor=$(echo "scale=3; $pages * ($per_page * 10 / $baud + 0.009 + 2 * $turn_ms / 1000) + $loads * (19 * 10 / $baud + $turn_ms / 1000)" | bc)
echo "$kb KB ($bytes bytes, $pages pages) into Debian's Mega 2560 bootloader on the simulated ATmega2560, real time,"
echo "$baud baud, with verify, median of $runs runs"
echo "floor: $floor s ($per_page bytes a page at 10 bits, a 9 ms page write, 2 turnarounds of $turn_ms ms; $loads addresses)"
tv=$(measure "tarvex-cli" "$cli" program --protocol stk500v2 -p m2560 -f "$work/app.hex" -q)
printf '%-28s %8s s\n' "tarvex-cli --protocol stk500v2" "$tv"
if [ "$have_avrdude" = 1 ]; then
  av=$(measure "avrdude" avrdude -c wiring -p m2560 -b "$baud" -D -U "flash:w:$work/app.hex:i")
  printf '%-28s %8s s\n' "avrdude -c wiring" "$av"
  if [ "$tv" != FAIL ] && [ "$av" != FAIL ]; then
    echo "tarvex-cli / avrdude: $(echo "scale=3; $tv / $av" | bc)"
  fi
fi
if [ "$tv" != FAIL ]; then echo "tarvex-cli / floor:   $(echo "scale=3; $tv / $floor" | bc)"; fi
