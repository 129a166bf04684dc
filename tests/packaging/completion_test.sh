#!/usr/bin/env bash
# tarvex-cli's completions against its own --help: bash offers exactly the options of
# each subcommand and the rates it takes; zsh and fish name every option.
# Usage: completion_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$1 SOURCE=$2
. "$SOURCE/tests/packaging/common.sh"
cli=$BUILD/src/app/tarvex-cli
dir=$SOURCE/packaging/completions

. "$dir/tarvex-cli.bash"
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _tarvex_cli
  printf '%s\n' "${COMPREPLY[@]}" | sort -u
}
same() {  # what, wanted, got
  [ "$2" = "$3" ] || fail "$1: wanted [$(echo $2)], completion gave [$(echo $3)]"
}

same "top level" "$( (printf '%s\n' program read verify ports inspect; "$cli" --help | help_options) | sort -u)" \
  "$(complete_words tarvex-cli '')"
same "pro" program "$(complete_words tarvex-cli pro)"
for sub in program read verify ports inspect; do
  same "$sub options" "$("$cli" $sub --help | help_options)" "$(complete_words tarvex-cli $sub -)"
  # Options after an option's value still complete.
  same "$sub options later" "$("$cli" $sub --help | help_options)" "$(complete_words tarvex-cli $sub -q -)"
done
# The rates the window offers, as the help lists them.
rates=$("$cli" program --help | sed -n 's/.*Baud rate.*offers \([0-9, ]*\)).*/\1/p' | tr -d ' ' | tr ',' '\n' | sort -u)
[ -n "$rates" ] || fail "no rates in program --help"
same "rates" "$rates" "$(complete_words tarvex-cli program -b '')"
same "page sizes" "$(printf '%s\n' 32 64 128 256 | sort -u)" "$(complete_words tarvex-cli inspect --page-size '')"
same "lock 4," "$(printf '%s\n' 4,1 4,2 4,3 4,4)" "$(complete_words tarvex-cli program -l 4,)"
same "reset line" "$(printf '%s\n' dtr rts)" "$(complete_words tarvex-cli program --reset-line '')"
same "HEX files" "$SOURCE/examples/blink/blink.hex" "$(complete_words tarvex-cli program -f "$SOURCE/examples/blink/blink.h")"

# zsh and fish: every option of every subcommand, in that subcommand's part.
for sub in program read verify ports inspect; do
  zsh_part=$(awk -v s="        $sub)" '$0 == s { on = 1; next } on && /^          ;;/ { exit } on' "$dir/_tarvex-cli")
  fish_part=$(grep -F "__fish_seen_subcommand_from $sub'" "$dir/tarvex-cli.fish")
  [ -n "$zsh_part" ] && [ -n "$fish_part" ] || fail "zsh or fish completion has no part for $sub"
  while read -r opt; do
    grep -Eq -- "(^|[^A-Za-z0-9-])${opt}([^A-Za-z0-9-]|\$)" <<<"$zsh_part" || fail "zsh: $sub $opt missing"
    case $opt in
      --*) flag="-l ${opt#--}" ;;
      *) flag="-s ${opt#-}" ;;
    esac
    grep -Eq -- "${flag}( |\$)" <<<"$fish_part" || fail "fish: $sub $opt missing"
  done < <("$cli" $sub --help | help_options)
done
if command -v zsh >/dev/null; then zsh -n "$dir/_tarvex-cli" || fail "zsh -n"; fi
if command -v fish >/dev/null; then
  fish -n "$dir/tarvex-cli.fish" || fail "fish -n"
  fish_complete() {
    PATH="$(dirname "$cli"):$PATH" fish --no-config -c "source '$dir/tarvex-cli.fish'; complete -C '$1'" | cut -f1 | sort -u
  }
  same "fish subcommands" "$(printf '%s\n' inspect ports program read verify)" "$(fish_complete 'tarvex-cli ')"
  for sub in program read verify ports inspect; do
    same "fish $sub options" "$("$cli" $sub --help | help_options)" "$(fish_complete "tarvex-cli $sub -")"
  done
  same "fish rates" "$rates" "$(fish_complete 'tarvex-cli program -b ')"
fi
echo "completions match tarvex-cli --help"
