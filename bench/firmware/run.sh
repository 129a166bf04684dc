#!/usr/bin/env bash
# Programming speed of the bootloader on simulated chips, in real time with the
# datasheets' write times (tarvex-avrsim --realtime), against the floors:
#   flash:  the wire, 10 bits a byte both ways at the baud rate, for the bytes the
#           transfer takes (every page message and every request)
#   EEPROM: 1024 x the chip's EEPROM write time (8.5 ms on the atmega32)
# with the pipelined builds and the builds without pipelining (-serial). Then through a
# USB-serial adapter (--usb-frame-ms 1: each direction moves in 1 ms frames) at 115200,
# 500000 and 1000000 baud (the tarvex-boot-<chip>-<baud> builds), against the larger of
# the wire floor and the write floor (every page message x its write, 4.5 ms: the board
# is erased, so no page needs an erase). Last,
# a board that holds a 28 KB image gets it again, and one that differs in one page, at
# 115200 and 1000000, against the wire floor (the pages it holds are not written).
#   bench/firmware/run.sh BUILD_DIR
# Needs tools/avrsim/tarvex-avrsim, src/app/tarvex-cli and firmware/tarvex-boot-* in
# BUILD_DIR. Takes about two minutes; run it on an idle machine (the simulation must
# keep up with the wall clock: max_lag is printed).
set -uo pipefail

build="${1:?usage: run.sh BUILD_DIR}"
sim="$build/tools/avrsim/tarvex-avrsim"
cli="$build/src/app/tarvex-cli"
fw="$build/firmware"
for exe in "$sim" "$cli"; do
  [ -x "$exe" ] || { echo "run.sh: $exe is not built" >&2; exit 2; }
done
baud=115200

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Images as Intel HEX (extended linear address records past 64 KB) and raw binaries.
# EEPROM bytes are never 0xFF: the bootloader skips a byte that already holds its value.
perl -e '
  my ($dir) = @ARGV;
  sub hex_file {
    my ($path, $data) = @_; my $out = ""; my $upper = 0;
    for (my $a = 0; $a < length $data; $a += 16) {
      if (($a >> 16) != $upper && $a > 0) {
        $upper = $a >> 16;
        my $sum = 2 + 4 + ($upper >> 8) + ($upper & 255);
        $out .= sprintf(":02000004%04X%02X\n", $upper, (-$sum) & 255);
      }
      my @b = unpack("C*", substr($data, $a, 16));
      my $lo = $a & 0xFFFF;
      my $sum = scalar(@b) + ($lo >> 8) + ($lo & 255); $sum += $_ for @b;
      $out .= sprintf(":%02X%04X00%s%02X\n", scalar(@b), $lo, join("", map { sprintf("%02X", $_) } @b), (-$sum) & 255);
    }
    open(my $h, ">", $path) or die; print $h $out . ":00000001FF\n"; close $h;
    open(my $b, ">", "$path.bin") or die; binmode $b; print $b $data; close $b;
  }
  sub image { my ($n, $mul, $add) = @_; pack("C*", map { (($_ * $mul) + ($_ >> 8) * 7 + $add) & 255 } 0 .. $n - 1) }
  hex_file("$dir/flash16k.hex", image(16 * 1024, 151, 3));
  hex_file("$dir/flash120k.hex", image(120 * 1024, 151, 5));
  hex_file("$dir/flash30k.hex", image(30 * 1024, 151, 7));
  hex_file("$dir/eeprom1k.hex", pack("C*", map { ($_ * 13 + 1) % 255 } 0 .. 1023));
  my $img = image(28 * 1024, 151, 9);
  hex_file("$dir/flash28k.hex", $img);
  my $k = 14 * 1024 + 5;  # one byte in a page in the middle, every bit turned over
  substr($img, $k, 1) = chr(ord(substr($img, $k, 1)) ^ 0xFF);
  hex_file("$dir/flash28k-one.hex", $img);
' "$work"

value() { awk -v k="$2" '$1 == k { print $2; exit }' "$1/sim.txt"; }

# run NAME CHIP BUILD_SUFFIX CLI_ARGS...: programs one simulated board; leaves $work/NAME.
# $baud is the rate, $sim_args more options for the simulator.
sim_args=()
run() {
  local name="$1" chip="$2" variant="$3"; shift 3
  local out="$work/$name"
  mkdir -p "$out"
  [ -f "$fw/tarvex-boot-$chip$variant.elf" ] || { echo "run.sh: no build tarvex-boot-$chip$variant" >&2; return 1; }
  "$sim" --mcu "$chip" "$fw/tarvex-boot-$chip$variant.elf" --realtime --time-limit 120 --baud "$baud" \
    "${sim_args[@]}" --out "$out" >"$out/sim.out" 2>"$out/sim.err" &
  local pid=$!
  pids+=("$pid")
  local pty=""
  for _ in $(seq 250); do
    pty="$(awk '/^PTY /{print $2; exit}' "$out/sim.out" 2>/dev/null)"
    [ -n "$pty" ] && break
    sleep 0.02
  done
  [ -n "$pty" ] || { echo "run.sh: tarvex-avrsim did not start: $(cat "$out/sim.err")" >&2; return 1; }
  "$cli" program -P "$pty" -b "$baud" -n 1 --timeout 30 -v "$@" >"$out/cli.out" 2>&1
  local rc=$?
  [ $rc -eq 0 ] || kill "$pid" 2>/dev/null
  wait "$pid"
  [ $rc -eq 0 ] || { echo "run.sh: $name: tarvex-cli failed: $(tail -2 "$out/cli.out")" >&2; return 1; }
  grep -q '^DONE' "$out/sim.out" || { echo "run.sh: $name: no DONE: $(tail -2 "$out/sim.err")" >&2; return 1; }
}

# same FILE.bin DUMP: the dump starts with the image.
same() { cmp -s -n "$(stat -c %s "$1")" "$1" "$2"; }

printf "%-28s %6s %9s %9s %9s %6s %8s\n" "run" "items" "floor_ms" "took_ms" "host_ms" "ratio" "max_lag"
flash_row() {  # NAME IMAGE
  local out="$work/$1"
  local in outb ms floor host lag ok="ok"
  same "$2.bin" "$out/flash.bin" || ok="WRONG DUMP"
  in=$(value "$out" flash_bytes_in); outb=$(value "$out" flash_bytes_out); ms=$(value "$out" flash_ms)
  lag=$(value "$out" max_lag_ms)
  host=$(sed -n 's/.*All Done in : \([0-9]*\)ms.*/\1/p' "$out/cli.out" | head -1)
  floor=$(awk -v a="$in" -v b="$outb" -v r="$baud" 'BEGIN { printf "%.1f", (a + b) * 10 * 1000 / r }')
  printf "%-28s %6s %9s %9s %9s %6s %8s %s\n" "$1 flash" "$(value "$out" flash_items)" "$floor" "$ms" "$host" \
    "$(awk -v a="$ms" -v b="$floor" 'BEGIN { printf "%.3f", a / b }')" "$lag" "$ok"
}
eeprom_row() {  # NAME WRITE_MS
  local out="$work/$1"
  local ms items floor host ok="ok"
  same "$work/eeprom1k.hex.bin" "$out/eeprom.bin" || ok="WRONG DUMP"
  ms=$(value "$out" eeprom_ms); items=$(value "$out" eeprom_items)
  host=$(sed -n 's/.*EEPROM Program Done in : \([0-9]*\)ms.*/\1/p' "$out/cli.out" | head -1)
  floor=$(awk -v n="$items" -v w="$2" 'BEGIN { printf "%.1f", n * w }')
  printf "%-28s %6s %9s %9s %9s %6s %8s %s\n" "$1 EEPROM" "$items" "$floor" "$ms" "$host" \
    "$(awk -v a="$ms" -v b="$floor" 'BEGIN { printf "%.3f", a / b }')" "$(value "$out" max_lag_ms)" "$ok"
}

for variant in "" "-serial"; do
  label="${variant:--pipelined}"
  run "atmega32$label" atmega32 "$variant" -f "$work/flash16k.hex" -e "$work/eeprom1k.hex" &&
    { flash_row "atmega32$label" "$work/flash16k.hex"; eeprom_row "atmega32$label" 8.5; }
  run "atmega2560$label" atmega2560 "$variant" -f "$work/flash120k.hex" &&
    flash_row "atmega2560$label" "$work/flash120k.hex"
done
echo "floor: flash = bytes both ways x 10 bits / $baud; EEPROM = bytes x 8.5 ms (atmega32 datasheet)."
echo "took: simulated time from the chip's \"?\" to its first byte after the end message; host: tarvex-cli's own figure."

# Through USB frames: the floor is the wire or the writes, whichever is longer.
echo
printf "%-34s %6s %9s %9s %9s %9s %6s %8s\n" "run (--usb-frame-ms 1)" "items" "wire_ms" "write_ms" "took_ms" "host_ms" \
  "ratio" "max_lag"
usb_row() {  # NAME IMAGE
  local out="$work/$1"
  local in outb ms items wire writes host ok="ok"
  same "$2.bin" "$out/flash.bin" || ok="WRONG DUMP"
  in=$(value "$out" flash_bytes_in); outb=$(value "$out" flash_bytes_out); ms=$(value "$out" flash_ms)
  items=$(value "$out" flash_items)
  host=$(sed -n 's/.*All Done in : \([0-9]*\)ms.*/\1/p' "$out/cli.out" | head -1)
  wire=$(awk -v a="$in" -v b="$outb" -v r="$baud" 'BEGIN { printf "%.1f", (a + b) * 10 * 1000 / r }')
  writes=$(awk -v n="$items" 'BEGIN { printf "%.1f", n * 4.5 }')
  printf "%-34s %6s %9s %9s %9s %9s %6s %8s %s\n" "$1" "$items" "$wire" "$writes" "$ms" "$host" \
    "$(awk -v a="$ms" -v w="$wire" -v p="$writes" 'BEGIN { f = w > p ? w : p; printf "%.3f", a / f }')" \
    "$(value "$out" max_lag_ms)" "$ok"
}
sim_args=(--usb-frame-ms 1)
for baud in 115200 500000 1000000; do
  variant="-$baud"
  [ "$baud" = 115200 ] && variant=""
  run "atmega32-16k-usb-$baud" atmega32 "$variant" -f "$work/flash16k.hex" &&
    usb_row "atmega32-16k-usb-$baud" "$work/flash16k.hex"
  run "atmega328p-30k-usb-$baud" atmega328p "$variant" -f "$work/flash30k.hex" &&
    usb_row "atmega328p-30k-usb-$baud" "$work/flash30k.hex"
done
echo "wire: bytes both ways x 10 bits / baud; write: page messages x 4.5 ms (a write without an erase)."

# A board that holds the image already (--app): only what differs is written.
echo
printf "%-34s %6s %9s %9s %6s %7s %7s %8s\n" "run (board holds flash28k)" "items" "wire_ms" "took_ms" "ratio" "erased" \
  "written" "max_lag"
rewrite_row() {  # NAME IMAGE
  local out="$work/$1"
  local in outb ms wire ok="ok"
  same "$2.bin" "$out/flash.bin" || ok="WRONG DUMP"
  in=$(value "$out" flash_bytes_in); outb=$(value "$out" flash_bytes_out); ms=$(value "$out" flash_ms)
  wire=$(awk -v a="$in" -v b="$outb" -v r="$baud" 'BEGIN { printf "%.1f", (a + b) * 10 * 1000 / r }')
  printf "%-34s %6s %9s %9s %6s %7s %7s %8s %s\n" "$1" "$(value "$out" flash_items)" "$wire" "$ms" \
    "$(awk -v a="$ms" -v w="$wire" 'BEGIN { printf "%.3f", a / w }')" "$(value "$out" pages_erased)" \
    "$(value "$out" pages_written)" "$(value "$out" max_lag_ms)" "$ok"
}
for baud in 115200 1000000; do
  variant="-$baud"
  [ "$baud" = 115200 ] && variant=""
  sim_args=()
  run "atmega328p-28k-erased-$baud" atmega328p "$variant" -f "$work/flash28k.hex" &&
    rewrite_row "atmega328p-28k-erased-$baud" "$work/flash28k.hex"
  sim_args=(--app "$work/flash28k.hex")
  run "atmega328p-28k-same-$baud" atmega328p "$variant" -f "$work/flash28k.hex" &&
    rewrite_row "atmega328p-28k-same-$baud" "$work/flash28k.hex"
  run "atmega328p-28k-one-page-$baud" atmega328p "$variant" -f "$work/flash28k-one.hex" &&
    rewrite_row "atmega328p-28k-one-page-$baud" "$work/flash28k-one.hex"
done
echo "wire: bytes both ways x 10 bits / baud; erased, written: pages (page 0 goes first when another changes)."
