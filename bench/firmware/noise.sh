#!/usr/bin/env bash
# Line noise with no host on simulated chips: BOOTS boots a chip and a kind of noise
# (tarvex-avrsim --noise KIND:SEED, seeds 1..BOOTS), each from reset to its application's
# start. Counts what the noise got through: rounds (the chip's "(": the session started,
# again after 20 ms of quiet), messages that named a page or EEPROM byte of the chip but
# failed their check (the chip's "-"), messages whose check held by chance (its "~": held
# back, never acted on alone), bytes, and anything written (pages erased or written,
# EEPROM bytes, lock bits); and the latest application start.
#   bench/firmware/noise.sh BUILD_DIR [BOOTS] [CHIP...]
# Needs tools/avrsim/tarvex-avrsim and firmware/tarvex-boot-<chip>.elf in BUILD_DIR.
set -uo pipefail

build="${1:?usage: noise.sh BUILD_DIR [BOOTS] [CHIP...]}"
boots="${2:-100}"
shift $(($# > 1 ? 2 : 1))
chips=("$@")
[ ${#chips[@]} -gt 0 ] || chips=(atmega8 atmega328p atmega2560)
sim="$build/tools/avrsim/tarvex-avrsim"
[ -x "$sim" ] || { echo "noise.sh: $sim is not built" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# An application that only loops: the chip has one to start at the time-out.
printf ':02000000FFCF30\n:00000001FF\n' >"$work/loop.hex"

value() { awk -v k="$2" '$1 == k { print $2; exit }' "$1/sim.txt"; }

one_chip() {  # CHIP: one line per kind of noise
  local chip="$1" kind seed out checks refused starts bytes writes latest prompts
  for kind in random bursts nmea; do
    checks=0 refused=0 starts=0 bytes=0 writes=0 latest=0
    for seed in $(seq "$boots"); do
      out="$work/$chip-$kind-$seed"
      "$sim" --mcu "$chip" "$build/firmware/tarvex-boot-$chip.elf" --start-now --time-limit 20 --app "$work/loop.hex" \
        --noise "$kind:$seed" --out "$out" >/dev/null 2>&1 || { echo "$chip $kind:$seed: the run failed" >&2; continue; }
      prompts=$(value "$out" prompts)
      checks=$((checks + $(tr -cd '~' <<<"$prompts" | wc -c)))
      refused=$((refused + $(tr -cd '-' <<<"$prompts" | wc -c)))
      starts=$((starts + $(tr -cd '(' <<<"$prompts" | wc -c)))
      bytes=$((bytes + $(value "$out" bytes_in)))
      writes=$((writes + $(value "$out" pages_erased) + $(value "$out" pages_written) + $(value "$out" eeprom_writes) +
        $(value "$out" lock_writes)))
      latest=$(awk -v a="$latest" -v b="$(value "$out" session_ms)" 'BEGIN { print (b > a ? b : a) }')
      rm -rf "$out"
    done
    printf "%-11s %-7s %6s %9s %7s %8s %7s %7s %10s\n" "$chip" "$kind" "$boots" "$bytes" "$starts" "$refused" "$checks" \
      "$writes" "$latest"
  done
}

printf "%-11s %-7s %6s %9s %7s %8s %7s %7s %10s\n" "chip" "noise" "boots" "bytes" "rounds" "refused" "checks" "writes" \
  "latest_ms"
for chip in "${chips[@]}"; do
  one_chip "$chip" >"$work/$chip.txt" &
done
wait
cat "$work"/*.txt
echo "rounds: the chip's \"(\"; refused: its \"-\" (a message for the chip whose check failed); checks: its \"~\""
echo "(a message whose check held, held back: a second one in a row shows a host)."
