#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build, program the
# bundled example through our own bootloader running on a simulated chip (in real
# time), then into a virtual target on a pseudo-terminal, and show that each board
# then holds exactly what the HEX files say.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

build="${TARVEX_BUILD:-build}"
cli="$build/src/app/tarvex-cli"
target="$build/tools/target/tarvex-target"
flash_hex=examples/blink/blink.hex
eeprom_hex=examples/blink/blink_eeprom.hex

work=$(mktemp -d)
target_pid=""
sim_pid=""
cleanup() {
  if [ -n "$target_pid" ]; then kill "$target_pid" 2>/dev/null || true; fi
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

status=0
# The toolchain's own conversion of each file is the reference; 0xFF beyond it.
avr-objcopy -I ihex -O binary "$flash_hex" "$work/flash_expected.bin"
avr-objcopy -I ihex -O binary "$eeprom_hex" "$work/eeprom_expected.bin"
compare() {  # name, expected, actual[, bytes of the actual that may differ at its end]
  local n keep
  n=$(stat -c %s "$2")
  keep=$(($(stat -c %s "$3") - n - ${4:-0}))
  if cmp -s "$2" <(head -c "$n" "$3") && [ "$(tail -c +"$((n + 1))" "$3" | head -c "$keep" | tr -d '\377' | wc -c)" -eq 0 ]; then
    echo "   $1: the first $n bytes are the image, the next $keep erased: OK"
  else
    echo "   $1: DIFFERS from the image"
    status=1
  fi
}

# Our bootloader (firmware/) on a simulated ATmega168 at 16 MHz, 115200 baud, with
# the datasheet's write times, simulated time kept in step with the wall clock.
sim="$build/tools/avrsim/tarvex-avrsim"
boot="$build/firmware/tarvex-boot-atmega168"
if [ -x "$sim" ] && [ -f "$boot.elf" ]; then
  echo
  echo "== Our bootloader on a simulated ATmega168 (tools/avrsim, real time)"
  "$sim" --mcu atmega168 "$boot.elf" --realtime --time-limit 60 --out "$work/sim" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  sim_pty=""
  for _ in $(seq 250); do
    sim_pty=$(awk '/^PTY /{print $2; exit}' "$work/sim.out" 2>/dev/null)
    [ -n "$sim_pty" ] && break
    sleep 0.02
  done
  if [ -z "$sim_pty" ]; then
    echo "   tarvex-avrsim did not start: $(cat "$work/sim.err")"
    exit 1
  fi
  echo "   the chip's UART is on $sim_pty"
  echo "== tarvex-cli program -P $sim_pty -f $flash_hex -e $eeprom_hex -q"
  "$cli" program -P "$sim_pty" -f "$flash_hex" -e "$eeprom_hex" -q || status=1
  wait "$sim_pid" || status=1
  sim_pid=""
  value() { awk -v k="$1" '$1 == k { print $2; exit }' "$work/sim/sim.txt"; }
  echo "== What the chip holds, against the files"
  # The last 1 KB of the flash is the boot section, which holds the bootloader.
  compare flash.bin "$work/flash_expected.bin" "$work/sim/flash.bin" 1024
  compare eeprom.bin "$work/eeprom_expected.bin" "$work/sim/eeprom.bin"
  awk -v a="$(value flash_bytes_in)" -v b="$(value flash_bytes_out)" -v ms="$(value flash_ms)" 'BEGIN {
    floor = (a + b) * 10 * 1000 / 115200
    printf "   flash over the wire: %d ms for %d bytes both ways, whose floor at 115200 baud is %.1f ms: %.2f x the floor\n", ms, a + b, floor, ms / floor }'
  awk -v ms="$(value eeprom_ms)" -v n="$(value eeprom_items)" 'BEGIN { printf "   EEPROM: %.0f ms for %d bytes\n", ms, n }'
else
  echo
  echo "== (no simulated chip: tools/avrsim needs libsimavr-dev and firmware/ needs gcc-avr; scripts/setup.sh installs both)"
fi

echo
echo "== Virtual ATmega168 board (128-byte pages) asking for flash, EEPROM and lock bits"
mkfifo "$work/target.out"
"$target" --device ATmega168 --wants flash,eeprom,lock --out "$work/board" >"$work/target.out" &
target_pid=$!
exec 3<"$work/target.out"
read -r first <&3
pty=${first#PTY }
echo "   the board is on $pty"

echo
echo "== tarvex-cli program -P $pty -f $flash_hex -e $eeprom_hex -l 1,3"
"$cli" program -P "$pty" -f "$flash_hex" -e "$eeprom_hex" -l 1,3 | tee "$work/result.txt"

while read -r line <&3; do [ "$line" = "DONE" ] && break; done
wait "$target_pid"
target_pid=""

echo
echo "== What the board holds, against the files"
compare flash.bin "$work/flash_expected.bin" "$work/board/flash.bin"
compare eeprom.bin "$work/eeprom_expected.bin" "$work/board/eeprom.bin"
lock=$(cat "$work/board/lock.txt")
if grep -q "lock $lock" "$work/result.txt"; then
  echo "   lock.txt: $lock, as sent: OK"
else
  echo "   lock.txt: $lock, DIFFERS from what was sent"
  status=1
fi

echo
echo "The window: $build/src/app/tarvex   (no display: xvfb-run $build/src/app/tarvex)"
echo "A real board: tarvex-cli ports lists the ports (ttyUSB0, ttyACM0); your user needs the dialout group."
exit $status
