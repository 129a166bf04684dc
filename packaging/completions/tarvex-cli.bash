# bash completion for tarvex-cli

_tarvex_cli_ports() {
  tarvex-cli ports 2>/dev/null | awk 'NR > 1 { print $1 }'
}

_tarvex_cli() {
  local cur prev sub i
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  sub=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      program|read|verify|ports|inspect) sub=${COMP_WORDS[i]}; break ;;
    esac
  done

  case $sub in
    "")
      COMPREPLY=($(compgen -W "program read verify ports inspect -h --help --help-all --version" -- "$cur"))
      return ;;
    program)
      case $prev in
        -P|--port) COMPREPLY=($(compgen -W "$(_tarvex_cli_ports)" -- "$cur")); return ;;
        -b|--baud) COMPREPLY=($(compgen -W "110 150 300 600 1200 2400 4800 9600 19200 38400 57600 115200 250000 500000 1000000" -- "$cur")); return ;;
        -f|--flash|-e|--eeprom|--settings) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        -l|--lock) COMPREPLY=($(compgen -W "1,1 1,2 1,3 1,4 2,1 2,2 2,3 2,4 3,1 3,2 3,3 3,4 4,1 4,2 4,3 4,4" -- "$cur")); return ;;
        --reset-line) COMPREPLY=($(compgen -W "dtr rts" -- "$cur")); return ;;
        --protocol) COMPREPLY=($(compgen -W "tarvex stk500v1 auto" -- "$cur")); return ;;
        -p|--part) COMPREPLY=($(compgen -W "m8 m16 m32 m88 m168 m328p m2560" -- "$cur")); return ;;
        -n|--count|--timeout|-r|--reset) return ;;
      esac
      COMPREPLY=($(compgen -W "-P --port -b --baud -f --flash -e --eeprom -l --lock -r --reset --reset-line --allow-no-eof -n --count --timeout --json -v --verbose -q --quiet --settings --protocol -p --part --no-verify -h --help --help-all" -- "$cur"))
      ;;
    read|verify)
      case $prev in
        -P|--port) COMPREPLY=($(compgen -W "$(_tarvex_cli_ports)" -- "$cur")); return ;;
        -b|--baud) COMPREPLY=($(compgen -W "110 150 300 600 1200 2400 4800 9600 19200 38400 57600 115200 250000 500000 1000000" -- "$cur")); return ;;
        -o|--output|--eeprom-out|-f|--flash|-e|--eeprom|--settings) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --reset-line) COMPREPLY=($(compgen -W "dtr rts" -- "$cur")); return ;;
        --protocol) COMPREPLY=($(compgen -W "tarvex stk500v1 auto" -- "$cur")); return ;;
        -p|--part) COMPREPLY=($(compgen -W "m8 m16 m32 m88 m168 m328p m2560" -- "$cur")); return ;;
      esac
      if [ "$sub" = read ]; then
        COMPREPLY=($(compgen -W "-P --port -b --baud --reset-line --json -v --verbose -q --quiet --settings --protocol -p --part -h --help --help-all -o --output --eeprom-out" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "-P --port -b --baud --reset-line --json -v --verbose -q --quiet --settings --protocol -p --part -h --help --help-all -f --flash -e --eeprom --allow-no-eof" -- "$cur"))
      fi
      ;;
    ports)
      COMPREPLY=($(compgen -W "--json -h --help --help-all" -- "$cur"))
      ;;
    inspect)
      case $prev in
        -f|--flash|-e|--eeprom|--bin|--records) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --page-size) COMPREPLY=($(compgen -W "32 64 128 256" -- "$cur")); return ;;
      esac
      COMPREPLY=($(compgen -W "-f --flash -e --eeprom --page-size --bin --records -h --help --help-all" -- "$cur"))
      ;;
  esac
}

complete -o default -F _tarvex_cli tarvex-cli
