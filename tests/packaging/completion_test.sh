#!/usr/bin/env bash
# tarvex-cli's completions, as the build writes them, against the program itself:
# every subcommand of --help, every option of each, the rates it lists, the chips
# `parts` lists, and image files only where it reads an image. bash is tried with
# bash-completion loaded and without it; fish for real; zsh for its syntax and lists.
# Usage: completion_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$1 SOURCE=$2
. "$SOURCE/tests/packaging/common.sh"
cli=$BUILD/src/app/tarvex-cli
dir=$BUILD/completions
for f in tarvex-cli.bash _tarvex-cli tarvex-cli.fish; do [ -f "$dir/$f" ] || fail "the build wrote no $dir/$f"; done

same() {  # what, wanted, got
  [ "$2" = "$3" ] || fail "${mode:-}$1: wanted [$(echo $2)], completion gave [$(echo $3)]"
}
subcommands=$(cli_subcommands "$cli" | sort)
[ -n "$subcommands" ] || fail "no subcommands in tarvex-cli --help"
parts=$("$cli" parts | awk 'NR > 1 { print $1 }' | sort)
[ -n "$parts" ] || fail "tarvex-cli parts listed nothing"
protocols=$("$cli" protocols | awk 'NR > 1 { print $1; if ($2 != "-") print $2 }' | sort)
[ -n "$protocols" ] || fail "tarvex-cli protocols listed nothing"
rates=$("$cli" program --help | sed -n 's/.*Baud rate.*offers \([0-9, ]*\)).*/\1/p' | tr -d ' ' | tr ',' '\n' | sort -u)
[ -n "$rates" ] || fail "no rates in program --help"

# Files that -f and -e take, and files they do not; a folder may hold more.
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
mkdir "$files/boards" "$files/my images"
touch "$files/app.hex" "$files/APP2.HEX" "$files/data.eep" "$files/sketch.elf" "$files/notes.txt" \
  "$files/app.hex.bak" "$files/my images/x.hex"
images=$(printf '%s\n' "$files/APP2.HEX" "$files/app.hex" "$files/boards" "$files/data.eep" "$files/my images" \
  "$files/sketch.elf" | sort)

bash_checks() {
  complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_LINE=${COMP_LINE// = /=}  # bash broke the line at '=', there was no blank
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tarvex_cli
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort -u
  }
  . "$dir/tarvex-cli.bash"
  same "top level" "$( (echo "$subcommands"; "$cli" --help | help_options) | sort -u)" \
    "$(complete_words tarvex-cli '')"
  same "pro" "$(printf '%s\n' program protocols)" "$(complete_words tarvex-cli pro)"
  same "prog" program "$(complete_words tarvex-cli prog)"
  for sub in $subcommands; do
    same "$sub options" "$("$cli" $sub --help | help_options)" "$(complete_words tarvex-cli $sub -)"
    # Options after an option's value still complete.
    same "$sub options later" "$("$cli" $sub --help | help_options)" "$(complete_words tarvex-cli $sub -h -)"
  done
  same "rates" "$rates" "$(complete_words tarvex-cli program -b '')"
  same "parts" "$parts" "$(complete_words tarvex-cli program -p '')"
  for sub in program read verify; do
    same "$sub protocols" "$protocols" "$(complete_words tarvex-cli $sub --protocol '')"
  done
  same "parts m16" "$(grep '^m16' <<<"$parts")" "$(complete_words tarvex-cli program --part m16)"
  same "page sizes" "$(printf '%s\n' 32 64 128 256 | sort -u)" "$(complete_words tarvex-cli inspect --page-size '')"
  same "lock 4," "$(printf '%s\n' 4,1 4,2 4,3 4,4)" "$(complete_words tarvex-cli program -l 4,)"
  same "reset line" "$(printf '%s\n' dtr rts)" "$(complete_words tarvex-cli program --reset-line '')"
  for opt in -f --flash -e --eeprom; do
    same "program $opt" "$images" "$(complete_words tarvex-cli program $opt "$files/")"
    same "inspect $opt" "$images" "$(complete_words tarvex-cli inspect $opt "$files/")"
  done
  same "--flash=" "$images" "$(complete_words tarvex-cli program --flash = "$files/")"
  same "a folder's images" "$files/my images/x.hex" "$(complete_words tarvex-cli program -f "$files/my images/")"
  same "example" "$SOURCE/examples/blink/blink.hex" \
    "$(complete_words tarvex-cli program -f "$SOURCE/examples/blink/blink.h")"
  # What is written, and the settings, may be any file.
  same "--bin" "$(ls -d "$files"/* | sort)" "$(complete_words tarvex-cli inspect --bin "$files/")"
  same "--settings" "$(ls -d "$files"/* | sort)" "$(complete_words tarvex-cli program --settings "$files/")"
  same "a count" "" "$(complete_words tarvex-cli program -n '')"
}

# Without bash-completion: bash's own builtins only.
(
  mode="bash without bash-completion: "
  declare -F _init_completion >/dev/null && fail "bash-completion is loaded in a plain bash"
  bash_checks
) || exit 1
if [ -f /usr/share/bash-completion/bash_completion ]; then
  (
    mode="bash with bash-completion: "
    set +eu
    . /usr/share/bash-completion/bash_completion
    declare -F _init_completion >/dev/null || fail "bash-completion gave no _init_completion"
    bash_checks
  ) || exit 1
else
  echo "bash-completion is not installed: bash tried without it only"
fi

# zsh and fish: every option of every subcommand, in that subcommand's part.
for sub in $subcommands; do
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
# Every subcommand's -p offers the whole list.
while read -r zsh_line; do
  same "zsh parts" "$parts" "$(tr ' ' '\n' <<<"$zsh_line" | sed 's/\\:.*//' | sort)"
done < <(sed -n 's/.*--part}.*:part:((\([^)]*\))).*/\1/p' "$dir/_tarvex-cli")
if command -v zsh >/dev/null; then zsh -n "$dir/_tarvex-cli" || fail "zsh -n"; fi
if command -v fish >/dev/null; then
  fish -n "$dir/tarvex-cli.fish" || fail "fish -n"
  fish_complete() {
    PATH="$(dirname "$cli"):$PATH" fish --no-config -c "source '$dir/tarvex-cli.fish'; complete -C '$1'" |
      cut -f1 | sort -u
  }
  same "fish subcommands" "$subcommands" "$(fish_complete 'tarvex-cli ')"
  for sub in $subcommands; do
    same "fish $sub options" "$("$cli" $sub --help | help_options)" "$(fish_complete "tarvex-cli $sub -")"
  done
  same "fish rates" "$rates" "$(fish_complete 'tarvex-cli program -b ')"
  same "fish parts" "$parts" "$(fish_complete 'tarvex-cli program -p ')"
  same "fish protocols" "$protocols" "$(fish_complete 'tarvex-cli program --protocol ')"
  fish_images=$(printf '%s\n' "$images" | sed -E 's|^(.*/boards)$|\1/|; s|^(.*/my images)$|\1/|' | sort)
  same "fish -f" "$fish_images" "$(cd "$files" && fish_complete "tarvex-cli program -f $files/" | sed 's/\\ / /g')"
  same "fish inspect -e" "$fish_images" \
    "$(cd "$files" && fish_complete "tarvex-cli inspect -e $files/" | sed 's/\\ / /g')"
else
  echo "fish is not installed: its completion tried for its lists only"
fi
echo "completions match tarvex-cli --help and parts"
