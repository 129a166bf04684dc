#!/bin/sh
# Stands in for tarvex-cli ($TARVEX_HELP_PROGRAM) when help2man asks it for its help:
# every subcommand's options (--help-all), each under a heading help2man keeps, then
# the exit codes.
set -eu
case "${1:-}" in
  --version) exec "$TARVEX_HELP_PROGRAM" --version ;;
esac
"$TARVEX_HELP_PROGRAM" --help-all | awk '
  /^Subcommands:$/ { next }
  /^[a-z][a-z-]*$/ {
    name = $0
    getline
    sub(/^ +/, "")
    print "Subcommand " name ": " $0
    print ""
    next
  }
  /^  Options:$/ { next }
  { print }'
# The exit codes stand under the program subcommand's own help.
"$TARVEX_HELP_PROGRAM" program --help | sed -n '/^Exit status:/,$p'
