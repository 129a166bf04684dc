# The timing of the host-led benchmarks (bench/stk500, bench/stk500v2), sourced:
# measure NAME COMMAND... runs one() (the script's own: it starts a board, runs the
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
