#!/usr/bin/env bash
# Link benchmarks against tarvex-target on ptys. Builds nothing:
#   bench/link/run.sh BUILD_DIR
# Needs tools/target/tarvex-target and bench/link/plain_responder in BUILD_DIR, and
# src/app/tarvex-cli for the figures of the command line (skipped when missing).
set -uo pipefail

build="${1:?usage: run.sh BUILD_DIR}"
target="$build/tools/target/tarvex-target"
responder="$build/bench/link/plain_responder"
cli="$build/src/app/tarvex-cli"
for exe in "$target" "$responder"; do
  [ -x "$exe" ] || { echo "run.sh: $exe is not built" >&2; exit 2; }
done
have_cli=1
[ -x "$cli" ] || { have_cli=0; echo "note: $cli is not built: the tarvex-cli figures are skipped"; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

device=ATmega32           # 128-byte pages, 1 KB of EEPROM
flash_bytes=16384
eeprom_bytes=1024

# Images: the same bytes as raw binaries (for the C responder and the comparison)
# and as Intel HEX, 16 data bytes a line (for tarvex-cli).
perl -e '
  my ($dir, $fn, $en) = @ARGV;
  sub image { my ($n, $mul, $add) = @_; pack("C*", map { ($_ * $mul + $add) & 255 } 0 .. $n - 1) }
  sub hex_lines {
    my ($data) = @_; my $out = "";
    for (my $a = 0; $a < length $data; $a += 16) {
      my @b = unpack("C*", substr($data, $a, 16));
      my $sum = scalar(@b) + ($a >> 8) + ($a & 255);
      $sum += $_ for @b;
      $out .= sprintf(":%02X%04X00%s%02X\r\n", scalar(@b), $a, join("", map { sprintf("%02X", $_) } @b), (-$sum) & 255);
    }
    return $out . ":00000001FF\r\n";
  }
  my %img = (flash => image($fn, 7, 3), eeprom => image($en, 13, 1));
  for my $m (keys %img) {
    open(my $b, ">", "$dir/$m.bin") or die; binmode $b; print $b $img{$m}; close $b;
    open(my $h, ">", "$dir/$m.hex") or die; print $h hex_lines($img{$m}); close $h;
  }
' "$work" "$flash_bytes" "$eeprom_bytes"

# Starts a target in the background; sets target_pid and pty.
start_target() {
  local out="$1"; shift
  mkdir -p "$out"
  "$target" --device "$device" --out "$out" "$@" >"$out/stdout" 2>"$out/stderr" &
  target_pid=$!
  pids+=("$target_pid")
  pty=""
  for _ in $(seq 250); do
    pty="$(awk '/^PTY /{print $2; exit}' "$out/stdout" 2>/dev/null)"
    [ -n "$pty" ] && return 0
    sleep 0.02
  done
  echo "run.sh: tarvex-target did not start: $(cat "$out/stderr")" >&2
  exit 1
}

# field FILE KEY SUBKEY: a number from timing.json ("turnaround_us" "median", "flash" "over_floor").
field() {
  perl -ne 'if (/^  "\Q'"$2"'\E": \{.*"\Q'"$3"'\E": ([-\d.e]+|null)/) { print $1; exit }' "$1"
}
top() { perl -ne 'if (/^  "\Q'"$2"'\E": ([-\d.]+)/) { print $1; exit }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

check_image() {  # OUT: the target holds exactly the images
  local out="$1" ok=1
  cmp -s -n "$flash_bytes" "$work/flash.bin" "$out/flash.bin" || ok=0
  cmp -s "$work/eeprom.bin" "$out/eeprom.bin" || ok=0
  if [ "$ok" = 1 ]; then echo "image check: target holds the flash and EEPROM images"; else echo "image check: FAILED ($out)"; fi
}

# CPU time of a process so far (all its threads), in nanoseconds: the scheduler's
# own sum where the kernel shows it, else utime + stime in clock ticks.
cpu_ns() {
  perl -e '
    my ($pid, $tick) = @ARGV; my ($t, $seen) = (0, 0);
    for my $f (glob("/proc/$pid/task/*/sched")) {
      open(my $h, "<", $f) or next;
      while (<$h>) { if (/^se\.sum_exec_runtime\s*:\s*([\d.]+)/) { $t += $1 * 1e6; $seen = 1 } }
    }
    if (!$seen && open(my $s, "<", "/proc/$pid/stat")) {
      my @f = split / /, (split /\) /, <$s>)[1];
      $t = ($f[11] + $f[12]) * 1e9 / $tick;
    }
    printf "%.0f\n", $t;
  ' "$1" "$(getconf CLK_TCK)"
}

echo "== link benchmarks: $device, $flash_bytes bytes of flash in 128-byte pages (9 ms writes), $eeprom_bytes bytes of EEPROM (3.4 ms writes), 115200 baud"

# --- 1 + 2: turnaround side by side, and the totals over the floor -----------------------------
wants=(--wants flash,eeprom,lock --baud 115200 --page-write-ms 9 --eeprom-write-ms 3.4)
start_target "$work/plain" "${wants[@]}"
"$responder" "$pty" "$work/flash.bin" "$work/eeprom.bin" 0xFF &
responder_pid=$!
pids+=("$responder_pid")
wait "$target_pid"; rc=$?
wait "$responder_pid" 2>/dev/null
plain="$work/plain/timing.json"
[ "$rc" = 0 ] || { echo "plain responder run failed: $(cat "$work/plain/stderr")"; }

if [ "$have_cli" = 1 ]; then
  start_target "$work/cli" "${wants[@]}"
  start=$(date +%s%N)
  "$cli" program -P "$pty" -b 115200 -f "$work/flash.hex" -e "$work/eeprom.hex" -l 1,1 -q >"$work/cli.out" 2>&1
  cli_rc=$?
  wall_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  wait "$target_pid"; rc=$?
  clirun="$work/cli/timing.json"
  echo "tarvex-cli run: exit $cli_rc, target exit $rc, $wall_ms ms wall time"
  [ "$cli_rc" = 0 ] && [ "$rc" = 0 ] || { cat "$work/cli.out"; cat "$work/cli/stderr"; }
  check_image "$work/cli"
fi

echo
echo "-- host turnaround per request (request byte written -> first answer byte read), microseconds"
printf '%-22s %10s %10s %10s %8s\n' host median p99 max requests
row() { printf '%-22s %10s %10s %10s %8s\n' "$1" "$(field "$2" turnaround_us median)" "$(field "$2" turnaround_us p99)" \
                "$(field "$2" turnaround_us max)" "$(field "$2" turnaround_us count)"; }
row "plain C responder" "$plain"
if [ "$have_cli" = 1 ] && [ -f "$clirun" ]; then
  row "tarvex-cli" "$clirun"
  echo "tarvex-cli / plain: median $(ratio "$(field "$clirun" turnaround_us median)" "$(field "$plain" turnaround_us median)")x" \
       "(goal <= 1.5x), p99 $(ratio "$(field "$clirun" turnaround_us p99)" "$(field "$plain" turnaround_us p99)")x;" \
       "tarvex-cli p99 $(field "$clirun" turnaround_us p99) us (goal < 1000 us)"
fi

echo
echo "-- totals over the floor (wire time at 10 bits a byte + modelled writes)"
printf '%-22s %-7s %12s %12s %9s\n' host memory elapsed_ms floor_ms ratio
total_row() {
  local e f
  e=$(field "$2" "$3" elapsed_us); f=$(field "$2" "$3" floor_us)
  printf '%-22s %-7s %12.1f %12.1f %8sx\n' "$1" "$3" "$(awk -v v="$e" 'BEGIN{print v/1000}')" \
         "$(awk -v v="$f" 'BEGIN{print v/1000}')" "$(field "$2" "$3" over_floor)"
}
total_row "plain C responder" "$plain" flash
total_row "plain C responder" "$plain" eeprom
if [ "$have_cli" = 1 ] && [ -f "$clirun" ]; then
  total_row "tarvex-cli" "$clirun" flash
  total_row "tarvex-cli" "$clirun" eeprom
  echo "goals: flash <= 1.02x, EEPROM <= 1.03x"
fi

[ "$have_cli" = 1 ] || exit 0

# --- 3: CPU with the port open and the target silent ----------------------------------------
echo
echo "-- CPU in 10 s with the port open and the target silent"
start_target "$work/idle" --wants none --start-delay-ms 14000 --timeout 60
"$cli" program -P "$pty" -b 115200 -f "$work/flash.hex" --timeout 60 -q >"$work/idle.out" 2>&1 &
cli_pid=$!
pids+=("$cli_pid")
sleep 1
c0=$(cpu_ns "$cli_pid"); t0=$(cpu_ns "$target_pid"); w0=$(date +%s%N)
sleep 10
c1=$(cpu_ns "$cli_pid"); t1=$(cpu_ns "$target_pid"); w1=$(date +%s%N)
if kill -0 "$cli_pid" 2>/dev/null; then
  awk -v c=$((c1 - c0)) -v t=$((t1 - t0)) -v w=$((w1 - w0)) \
      'BEGIN { printf "tarvex-cli: %.3f%% of a core (%.0f us of CPU in %.1f s; goal < 0.5%%); tarvex-target meanwhile: %.3f%%\n", 100 * c / w, c / 1000, w / 1e9, 100 * t / w }'
else
  echo "tarvex-cli ended during the idle measurement: $(cat "$work/idle.out")"
fi
kill "$cli_pid" "$target_pid" 2>/dev/null
wait "$cli_pid" "$target_pid" 2>/dev/null

# --- 4: 8 targets from one tarvex-cli -------------------------------------------------------
echo
echo "-- 8 targets in parallel from one tarvex-cli"
ports=()
tpids=()
for k in 1 2 3 4 5 6 7 8; do
  start_target "$work/par$k" "${wants[@]}"
  ports+=(-P "$pty")
  tpids+=("$target_pid")
done
start=$(date +%s%N)
"$cli" program "${ports[@]}" -b 115200 -f "$work/flash.hex" -e "$work/eeprom.hex" -l 1,1 -q >"$work/par.out" 2>&1
cli_rc=$?
wall_ms=$(( ($(date +%s%N) - start) / 1000000 ))
for pid in "${tpids[@]}"; do wait "$pid"; done
first=""; last=""; good=0
for k in 1 2 3 4 5 6 7 8; do
  f="$work/par$k/timing.json"
  [ "$(perl -ne 'print $1 if /^  "result": "(.*)"/' "$f" 2>/dev/null)" = ok ] && good=$((good + 1))
  s=$(top "$f" session_start_us); e=$(top "$f" session_end_us)
  first=$(awk -v a="$first" -v b="$s" 'BEGIN { print (a == "" || b < a) ? b : a }')
  last=$(awk -v a="$last" -v b="$e" 'BEGIN { print (a == "" || b > a) ? b : a }')
done
one=$(top "$clirun" session_elapsed_us)
span=$(awk -v a="$first" -v b="$last" 'BEGIN { print b - a }')
echo "tarvex-cli exit $cli_rc, $good of 8 targets ok, $wall_ms ms wall time"
awk -v s="$span" -v o="$one" 'BEGIN { printf "8 targets: %.1f ms first start to last end; one target: %.1f ms; ratio %.3fx (goal <= 1.15x)\n", s / 1000, o / 1000, s / o }'
for k in 1 8; do check_image "$work/par$k"; done
