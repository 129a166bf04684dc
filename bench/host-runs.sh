# What the host-led benchmarks (bench/stk500, bench/stk500v2, bench/avr109) share,
# sourced: a scratch folder, a random image, and measure NAME COMMAND..., which runs one() (the script's own: it starts a board, runs the
# command against it and prints its seconds, or FAIL) $runs times and prints the
# median, or FAIL with the failed run's output ($work/run/host.txt) on stderr.

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

measure() {
  local name="$1"; shift
  local times=() t
  for _ in $(seq "$runs"); do
    t=$(one "$@")
    if [ "$t" = FAIL ]; then
      echo "$name: a run failed (exit status, overrun or dump); its output:" >&2
      cat "$work/run/host.txt" >&2
      echo FAIL
      return
    fi
    times+=("$t")
  done
  median "${times[@]}"
}

# The scratch folder $work, removed at exit with the board ($pid) stopped.
work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2> /dev/null
  wait 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# random_image BYTES SEED [app]: BYTES pseudo-random bytes in $work/app.bin and as Intel
# HEX in $work/app.hex (an extended linear address record at each further 64 KB); with
# app, the first 22 bytes are an application: RJMPs over them to an endless loop at 0x0014.
random_image() {
  perl -e '
    my ($dir, $n, $x, $app) = @ARGV; my $data = "";
    for (1 .. $n) { $x = ($x * 1103515245 + 12345) % 4294967296; $data .= chr(($x >> 16) & 255); }
    substr($data, 0, 22) = pack("v*", map { 0xC000 | (9 - $_) } 0 .. 9) . pack("v", 0xCFFF) if $app;
    open(my $b, ">:raw", "$dir/app.bin") or die; print $b $data; close $b;
    open(my $h, ">", "$dir/app.hex") or die;
    for (my $a = 0; $a < $n; $a += 16) {
      if ($a > 0 && $a % 65536 == 0) { my $u = $a >> 16; printf $h ":02000004%04X%02X\n", $u, (-(2 + 4 + $u)) & 255; }
      my @d = unpack("C*", substr($data, $a, 16)); my $o = $a & 0xFFFF;
      my $sum = scalar(@d) + ($o >> 8) + ($o & 255); $sum += $_ for @d;
      printf $h ":%02X%04X00%s%02X\n", scalar(@d), $o, join("", map { sprintf("%02X", $_) } @d), (-$sum) & 255;
    }
    print $h ":00000001FF\n"; close $h;
  ' "$work" "$1" "$2" "${3:-}"
}

# await_pty FILE: the pty a board started in the background printed to FILE ("PTY <path>"),
# waited for up to 2 s; empty when none came.
await_pty() {
  local pty=""
  for _ in $(seq 100); do
    pty="$(sed -n 's/^PTY //p' "$1")"
    [ -n "$pty" ] && break
    sleep 0.02
  done
  echo "$pty"
}

# timed COMMAND...: runs it with its output in $work/run/host.txt; sets rc (its exit status)
# and secs (its wall-clock seconds).
timed() {
  local start end
  start=$(date +%s%N)
  "$@" > "$work/run/host.txt" 2>&1
  rc=$?
  end=$(date +%s%N)
  secs=$(echo "scale=3; ($end - $start) / 1000000000" | bc)
}
