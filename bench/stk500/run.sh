#!/usr/bin/env bash
# tarvex-cli --protocol stk500v1 against avrdude -c arduino, side by side on the
# same board, 14 KB into an ATmega168, with and without verify. Two boards: the
# scripted STK500v1 bootloader on a pty, paced as a real line and chip (10 bits a
# byte each way at 115200, a flash page written in PAGE_MS after its last byte,
# overruns of the chip's two-byte receive buffer counted), and, where the harness
# and Debian's arduino-core-avr are there, Optiboot on the simulated chip in real
# time. Every run must leave the image in the flash. Builds nothing:
#   bench/stk500/run.sh BUILD_DIR [RUNS]
# avrdude (Debian's package) is only needed here; without it its figures are skipped.
set -uo pipefail

build="${1:?usage: run.sh BUILD_DIR [RUNS]}"
runs="${2:-3}"
page_ms="${PAGE_MS:-4.5}"
baud=115200
board="$build/tests/stk500/stk500-pty-target"
cli="$build/src/app/tarvex-cli"
for exe in "$board" "$cli"; do
  [ -x "$exe" ] || { echo "run.sh: $exe is not built" >&2; exit 2; }
done
have_avrdude=1
command -v avrdude > /dev/null || { have_avrdude=0; echo "note: avrdude is not installed (apt-get install avrdude): its figures are skipped"; }

. "$(dirname "$0")/../host-runs.sh"

bytes=14336
random_image "$bytes" 12345 app

# The boards: "scripted" (above), or "optiboot": Debian's Optiboot for the ATmega168
# on the simulated chip in real time, with the datasheets' write times.
sim="$build/tools/avrsim/tarvex-avrsim"
optiboot=/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/optiboot_atmega168.hex
rig=scripted

# One run: starts the board, runs the host against it, prints the seconds or FAIL.
one() {
  local out="$work/run"
  rm -rf "$out"; mkdir -p "$out"
  if [ "$rig" = optiboot ]; then
    "$sim" --mcu atmega168 "$optiboot" --external-reset --wrap-image --realtime --out "$out" \
      > "$out/board.txt" 2> /dev/null &
  else
    "$board" --part m168 --baud "$baud" --page-ms "$page_ms" --out "$out" > "$out/board.txt" 2> /dev/null &
  fi
  pid=$!
  local pty rc secs
  pty=$(await_pty "$out/board.txt")
  timed "$@" -P "$pty"
  local clean=0
  if [ "$rig" = optiboot ]; then
    for _ in $(seq 100); do [ -f "$out/sim.txt" ] && break; sleep 0.05; done
    grep -q "^uart_overruns 0" "$out/sim.txt" 2> /dev/null && clean=1
    kill "$pid" 2> /dev/null
  else
    grep -q "DONE overruns 0" "$out/board.txt" && clean=1
  fi
  wait "$pid"
  pid=""
  if [ "$rc" -ne 0 ] || [ "$clean" -ne 1 ] || ! cmp -s -n "$bytes" "$out/flash.bin" "$work/app.bin"; then
    echo FAIL
    return
  fi
  echo "$secs"
}


report() {
  echo "14 KB ($bytes bytes) into $1 at $baud baud, median of $runs runs"
  floor=$(echo "scale=3; $bytes * 10 / $baud" | bc)
  echo "wire floor: $floor s each way (data only)"
  tv=$(measure "tarvex-cli, verify" "$cli" program --protocol stk500v1 -p m168 -f "$work/app.hex" -q)
  tn=$(measure "tarvex-cli, no verify" "$cli" program --protocol stk500v1 -p m168 -f "$work/app.hex" --no-verify -q)
  printf '%-28s %8s s\n' "tarvex-cli, verify" "$tv" "tarvex-cli, no verify" "$tn"
  if [ "$have_avrdude" = 1 ]; then
    av=$(measure "avrdude, verify" avrdude -c arduino -p m168 -b "$baud" -U "flash:w:$work/app.hex:i")
    an=$(measure "avrdude, no verify" avrdude -c arduino -p m168 -b "$baud" -V -U "flash:w:$work/app.hex:i")
    printf '%-28s %8s s\n' "avrdude -c arduino, verify" "$av" "avrdude -c arduino, no verify" "$an"
    if [ "$tv" != FAIL ] && [ "$av" != FAIL ]; then
      echo "tarvex-cli / avrdude, verify:    $(echo "scale=3; $tv / $av" | bc)"
    fi
    if [ "$tn" != FAIL ] && [ "$an" != FAIL ]; then
      echo "tarvex-cli / avrdude, no verify: $(echo "scale=3; $tn / $an" | bc)"
    fi
  fi
}

report "the scripted ATmega168, page write $page_ms ms"
if [ -x "$sim" ] && "$sim" --help 2>&1 | grep -q -- --wrap-image && [ -f "$optiboot" ]; then
  rig=optiboot
  report "Debian's Optiboot on the simulated ATmega168 (tarvex-avrsim --realtime)"
else
  echo "note: the Optiboot figures need tools/avrsim/tarvex-avrsim with --wrap-image and arduino-core-avr: skipped"
fi
