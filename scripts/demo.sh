#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build, program the
# bundled example into a virtual target on a pseudo-terminal, and show that the
# target then holds exactly what the HEX files say.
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
cleanup() {
  if [ -n "$target_pid" ]; then kill "$target_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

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
status=0
# The toolchain's own conversion of each file is the reference; 0xFF beyond it.
avr-objcopy -I ihex -O binary "$flash_hex" "$work/flash_expected.bin"
avr-objcopy -I ihex -O binary "$eeprom_hex" "$work/eeprom_expected.bin"
compare() {  # name, expected, actual
  local n
  n=$(stat -c %s "$2")
  if cmp -s "$2" <(head -c "$n" "$3") && [ "$(tail -c +"$((n + 1))" "$3" | tr -d '\377' | wc -c)" -eq 0 ]; then
    echo "   $1: the first $n bytes are the image, the other $(($(stat -c %s "$3") - n)) erased: OK"
  else
    echo "   $1: DIFFERS from the image"
    status=1
  fi
}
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
