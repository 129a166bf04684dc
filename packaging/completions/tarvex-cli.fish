# fish completion for tarvex-cli

function __tarvex_cli_ports
    tarvex-cli ports 2>/dev/null | awk 'NR > 1 { print $1 }'
end

set -l subcommands program read verify ports inspect
set -l rates 110 150 300 600 1200 2400 4800 9600 19200 38400 57600 115200 250000 500000 1000000
set -l locks 1,1 1,2 1,3 1,4 2,1 2,2 2,3 2,4 3,1 3,2 3,3 3,4 4,1 4,2 4,3 4,4

complete -c tarvex-cli -f
complete -c tarvex-cli -n "not __fish_seen_subcommand_from $subcommands" -s h -l help -d 'Print the help and exit'
complete -c tarvex-cli -n "not __fish_seen_subcommand_from $subcommands" -l help-all -d 'Print the help of every subcommand and exit'
complete -c tarvex-cli -n "not __fish_seen_subcommand_from $subcommands" -l version -d 'Print the version and exit'
complete -c tarvex-cli -n "not __fish_seen_subcommand_from $subcommands" -a program -d 'Serve the targets on the given ports'
complete -c tarvex-cli -n "not __fish_seen_subcommand_from $subcommands" -a read -d "Read a board's flash (and EEPROM) into files"
complete -c tarvex-cli -n "not __fish_seen_subcommand_from $subcommands" -a verify -d 'Compare a board with files, writing nothing'
complete -c tarvex-cli -n "not __fish_seen_subcommand_from $subcommands" -a ports -d 'List the serial ports'
complete -c tarvex-cli -n "not __fish_seen_subcommand_from $subcommands" -a inspect -d 'Read a HEX file as a request would and show what would be sent'

complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -s h -l help -d 'Print the help and exit'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -l help-all -d 'Print the help of every subcommand and exit'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -s P -l port -x -a '(__tarvex_cli_ports)' -d 'Serial port; repeat for more ports'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -s b -l baud -x -a "$rates" -d 'Baud rate, any the port accepts'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -s f -l flash -r -F -d 'Flash image (Intel HEX)'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -s e -l eeprom -r -F -d 'EEPROM image (Intel HEX)'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -s l -l lock -x -a "$locks" -d 'Boot lock bits APP,BOOT, modes 1 to 4'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -s r -l reset -d 'Send the reset text'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -l reset-line -x -a 'dtr rts' -d 'Pulse DTR or RTS once the port is open'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -s n -l count -x -d 'Targets to serve on each port (0: until interrupted)'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -l timeout -x -d 'Give up after S seconds without a request (0: never)'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -l json -d 'One JSON object per target served'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -l allow-no-eof -d 'Program HEX files that have no end-of-file record'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -s v -l verbose -d 'Add the log lines'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -s q -l quiet -d 'Print only the results'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -l settings -r -F -d "The window's settings file to take defaults from"
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -l protocol -x -a 'tarvex stk500v1 auto' -d "The bootloader's protocol"
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -s p -l part -x -a 'm8 m16 m32 m88 m168 m328p m2560' -d 'STK500v1: the chip the board must carry'
complete -c tarvex-cli -n '__fish_seen_subcommand_from program' -l no-verify -d 'STK500v1: do not read the written pages back'

complete -c tarvex-cli -n '__fish_seen_subcommand_from ports' -s h -l help -d 'Print the help and exit'
complete -c tarvex-cli -n '__fish_seen_subcommand_from ports' -l help-all -d 'Print the help of every subcommand and exit'
complete -c tarvex-cli -n '__fish_seen_subcommand_from ports' -l json -d 'One JSON object per port'

complete -c tarvex-cli -n '__fish_seen_subcommand_from inspect' -s h -l help -d 'Print the help and exit'
complete -c tarvex-cli -n '__fish_seen_subcommand_from inspect' -l help-all -d 'Print the help of every subcommand and exit'
complete -c tarvex-cli -n '__fish_seen_subcommand_from inspect' -s f -l flash -r -F -d 'Flash HEX file'
complete -c tarvex-cli -n '__fish_seen_subcommand_from inspect' -s e -l eeprom -r -F -d 'EEPROM HEX file'
complete -c tarvex-cli -n '__fish_seen_subcommand_from inspect' -l page-size -x -a '32 64 128 256' -d 'Target page size in bytes'
complete -c tarvex-cli -n '__fish_seen_subcommand_from inspect' -l bin -r -F -d 'Write the flash as the chip would hold it'
complete -c tarvex-cli -n '__fish_seen_subcommand_from inspect' -l records -r -F -d 'Write the EEPROM records as they would be sent'

complete -c tarvex-cli -n '__fish_seen_subcommand_from read' -s h -l help -d 'Print the help and exit'
complete -c tarvex-cli -n '__fish_seen_subcommand_from read' -l help-all -d 'Print the help of every subcommand and exit'
complete -c tarvex-cli -n '__fish_seen_subcommand_from read' -s P -l port -x -a '(__tarvex_cli_ports)' -d 'Serial port'
complete -c tarvex-cli -n '__fish_seen_subcommand_from read' -s b -l baud -x -a "$rates" -d 'Baud rate, any the port accepts'
complete -c tarvex-cli -n '__fish_seen_subcommand_from read' -l reset-line -x -a 'dtr rts' -d 'The line that resets the board'
complete -c tarvex-cli -n '__fish_seen_subcommand_from read' -l json -d 'One JSON object for the board'
complete -c tarvex-cli -n '__fish_seen_subcommand_from read' -s v -l verbose -d 'Add the log lines'
complete -c tarvex-cli -n '__fish_seen_subcommand_from read' -s q -l quiet -d 'Print only the results'
complete -c tarvex-cli -n '__fish_seen_subcommand_from read' -l settings -r -F -d "The window's settings file to take defaults from"
complete -c tarvex-cli -n '__fish_seen_subcommand_from read' -l protocol -x -a 'stk500v1 auto tarvex' -d "The bootloader's protocol"
complete -c tarvex-cli -n '__fish_seen_subcommand_from read' -s p -l part -x -a 'm8 m16 m32 m88 m168 m328p m2560' -d 'STK500v1: the chip the board must carry'
complete -c tarvex-cli -n '__fish_seen_subcommand_from read' -s o -l output -r -F -d 'The whole flash: Intel HEX, or raw with .bin'
complete -c tarvex-cli -n '__fish_seen_subcommand_from read' -l eeprom-out -r -F -d 'The whole EEPROM: Intel HEX, or raw with .bin'

complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -s h -l help -d 'Print the help and exit'
complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -l help-all -d 'Print the help of every subcommand and exit'
complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -s P -l port -x -a '(__tarvex_cli_ports)' -d 'Serial port'
complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -s b -l baud -x -a "$rates" -d 'Baud rate, any the port accepts'
complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -l reset-line -x -a 'dtr rts' -d 'The line that resets the board'
complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -l json -d 'One JSON object for the board'
complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -s v -l verbose -d 'Add the log lines'
complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -s q -l quiet -d 'Print only the results'
complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -l settings -r -F -d "The window's settings file to take defaults from"
complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -l protocol -x -a 'stk500v1 auto tarvex' -d "The bootloader's protocol"
complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -s p -l part -x -a 'm8 m16 m32 m88 m168 m328p m2560' -d 'STK500v1: the chip the board must carry'
complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -s f -l flash -r -F -d 'Flash image (Intel HEX, or raw with .bin)'
complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -s e -l eeprom -r -F -d 'EEPROM image (Intel HEX, or raw with .bin)'
complete -c tarvex-cli -n '__fish_seen_subcommand_from verify' -l allow-no-eof -d 'Take HEX files that have no end-of-file record'
