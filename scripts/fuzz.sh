#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each from a corpus of the test fixtures.
#   scripts/fuzz.sh            a bounded number of runs per target (CI)
#   scripts/fuzz.sh RUNS       that many runs per target
#   scripts/fuzz.sh -t SECONDS each target for that long instead
# Inputs that break something are kept in the build folder's artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${TARVEX_FUZZ_BUILD:-build-fuzz}"
jobs="${TARVEX_JOBS:-$(nproc)}"
limit=(-runs="${TARVEX_FUZZ_RUNS:-20000}")
if [ "${1:-}" = "-t" ]; then
  limit=(-max_total_time="${2:?seconds}")
elif [ -n "${1:-}" ]; then
  limit=(-runs="$1")
fi

cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for target in FlashReader EepromReader ElfReader Dispatcher; do
  corpus="$work/$target"
  mkdir -p "$corpus"
  if [ "$target" = Dispatcher ]; then
    cp tests/fuzz/corpus/dispatcher/* "$corpus"/
  elif [ "$target" = ElfReader ]; then
    cp tests/fixtures/elf/*.elf tests/fixtures/hex/*.elf "$corpus"/
  else
    cp tests/fixtures/hex/*.hex tests/fixtures/hex/*.txt tests/fixtures/hex/*.elf tests/fixtures/hex/avr/*.hex "$corpus"/
  fi
  echo "== fuzz_$target: ${limit[*]}"
  start=$SECONDS
  status=0
  "$build/fuzz_$target" "${limit[@]}" -max_len=65536 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$corpus" >"$work/$target.log" 2>&1 || status=$?
  grep -E "^(stat::number_of_executed_units|SUMMARY)|invariant broken|runtime error|ERROR:" "$work/$target.log" || true
  [ "$status" -eq 0 ] || tail -40 "$work/$target.log"
  echo "   fuzz_$target: exit $status, $((SECONDS - start)) s"
  [ "$status" -eq 0 ] || exit "$status"
done
