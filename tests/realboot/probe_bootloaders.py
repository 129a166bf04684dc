#!/usr/bin/env python3
"""Asks each of Debian's bootloader images on its simulated board the questions a
host uses to tell them apart, and prints the raw answers.

    tests/realboot/probe_bootloaders.py build-sim/tools/avrsim/tarvex-avrsim [name ...]

Each board starts with a known application (--app), so a read can be checked
against the flash it should give. Only the standard library: the pty through termios.
"""
import os
import select
import subprocess
import sys
import tempfile
import termios
import time
import tty

IMAGES = '/usr/share/arduino/hardware/arduino/avr/bootloaders/'

# name, image, mcu, clock, baud, protocol, flash bytes, page bytes, sim flags
BOARDS = [
    ('optiboot-atmega168', 'optiboot/optiboot_atmega168.hex', 'atmega168', 16000000, 115200, 1, 16384, 128,
     ['--wrap-image']),
    ('optiboot-atmega328p', 'optiboot/optiboot_atmega328.hex', 'atmega328p', 16000000, 115200, 1, 32768, 128,
     ['--wrap-image']),
    ('optiboot-atmega8', 'optiboot/optiboot_atmega8.hex', 'atmega8', 16000000, 115200, 1, 8192, 64, []),
    ('atmegaboot-diecimila', 'atmega/ATmegaBOOT_168_diecimila.hex', 'atmega168', 16000000, 19200, 1, 16384, 128,
     []),
    ('atmegaboot-ng', 'atmega/ATmegaBOOT_168_ng.hex', 'atmega168', 16000000, 19200, 1, 16384, 128, []),
    ('atmegaboot-pro-8mhz', 'atmega/ATmegaBOOT_168_pro_8MHz.hex', 'atmega168', 8000000, 19200, 1, 16384, 128, []),
    ('atmegaboot-atmega328p', 'atmega/ATmegaBOOT_168_atmega328.hex', 'atmega328p', 16000000, 57600, 1, 32768, 128,
     []),
    ('atmegaboot-atmega328p-pro-8mhz', 'atmega/ATmegaBOOT_168_atmega328_pro_8MHz.hex', 'atmega328p', 8000000, 57600,
     1, 32768, 128, []),
    ('atmegaboot-atmega1280', 'atmega/ATmegaBOOT_168_atmega1280.hex', 'atmega1280', 16000000, 57600, 1, 131072, 256,
     []),
    ('atmegaboot-atmega8', 'atmega8/ATmegaBOOT.hex', 'atmega8', 16000000, 19200, 1, 8192, 64, []),
    ('stk500v2-atmega2560', 'stk500v2/stk500boot_v2_mega2560.hex', 'atmega2560', 16000000, 115200, 2, 262144, 256,
     []),
]
SPEEDS = {19200: termios.B19200, 57600: termios.B57600, 115200: termios.B115200}


def hex_line(address, kind, data):
    rec = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, kind]) + bytes(data)
    return ':' + rec.hex().upper() + '%02X' % (-sum(rec) & 0xFF) + '\n'


def app_bytes(flash):
    """A known application: distinct bytes in the first 4 KB and in each 64 KB segment."""
    data = {}
    for base in range(0, max(flash - 0x2000, 1), 0x10000):
        for k in range(4096):
            data[base + k] = (k * 7 + (k >> 8) + base // 0x10000 * 0x35) & 0xFF
    return data


def write_hex(path, data):
    with open(path, 'w') as out:
        upper = -1
        addresses = sorted(data)
        k = 0
        while k < len(addresses):
            a = addresses[k]
            if a >> 16 != upper:
                upper = a >> 16
                out.write(hex_line(0, 4, [upper >> 8, upper & 0xFF]))
            run = [data[a]]
            while k + len(run) < len(addresses) and len(run) < 16 and addresses[k + len(run)] == a + len(run) and \
                    (a + len(run)) & 0xFFFF:
                run.append(data[a + len(run)])
            out.write(hex_line(a & 0xFFFF, 0, run))
            k += len(run)
        out.write(':00000001FF\n')


class Board:
    def __init__(self, sim, row, folder):
        name, image, mcu, clock, baud, _, flash, _, flags = row
        self.app = app_bytes(flash)
        write_hex(folder + '/app.hex', self.app)
        args = [sim, '--mcu', mcu, '--freq', str(clock), IMAGES + image, '--external-reset', '--app',
                folder + '/app.hex', '--out', folder + '/board', '--time-limit', '60'] + flags
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=open(folder + '/sim.err', 'w'))
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith('PTY '):
            raise RuntimeError('no PTY line: ' + line)
        self.fd = os.open(line[4:], os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = SPEEDS[baud]
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def ask(self, data, want=None, timeout=1.0, idle=0.25):
        """Sends data; the answer until want bytes came, or nothing more for idle seconds."""
        os.write(self.fd, bytes(data))
        got = b''
        end = time.time() + timeout
        while want is None or len(got) < want:
            left = end - time.time()
            if left <= 0:
                break
            ready, _, _ = select.select([self.fd], [], [], min(left, idle) if got else left)
            if not ready:
                if got:
                    break
                continue
            got += os.read(self.fd, 4096)
        return got

    def close(self):
        os.close(self.fd)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def flash_of(board, row):
    """The flash the board holds: the application under the bootloader."""
    image = {}
    base = 0
    for line in open(IMAGES + row[1]):
        rec = bytes.fromhex(line.strip()[1:])
        if rec[3] == 0:
            for k in range(rec[0]):
                image[(base + (rec[1] << 8 | rec[2]) + k) % row[6]] = rec[4 + k]
        elif rec[3] == 4:
            base = (rec[4] << 8 | rec[5]) << 16
    flash = bytearray(b'\xff' * row[6])
    for a, v in board.app.items():
        flash[a] = v
    for a, v in image.items():
        if a >= row[6] - 0x2000:
            flash[a] = v
    return bytes(flash)


def describe_read(answer, flash, start, size):
    ok = len(answer) == size + 2 and answer[0] == 0x14 and answer[-1] == 0x10 and answer[1:-1] == flash[start:start + size]
    return '%d bytes, %s ... %s: %s' % (len(answer), answer[:3].hex(), answer[-3:].hex(),
                                        'the flash, whole' if ok else 'NOT the flash')


def probe_v1(board, row):
    flash = flash_of(board, row)
    for _ in range(5):
        sync = board.ask([0x30, 0x20], timeout=0.3)
        if sync.endswith(b'\x14\x10'):
            break
    print('  sync 30 20               ->', sync.hex(' '))
    for param, what in ((0x80, 'hw version'), (0x81, 'sw major'), (0x82, 'sw minor')):
        print('  GET_PARAMETER 41 %02x 20  -> %s   (%s)' % (param, board.ask([0x41, param, 0x20]).hex(' '), what))
    print('  READ_SIGN 75 20          ->', board.ask([0x75, 0x20]).hex(' '))
    for b in range(3):
        print('  UNIVERSAL 56 30 00 %02x 00 20 ->' % b, board.ask([0x56, 0x30, 0x00, b, 0x00, 0x20]).hex(' '))
    page = row[7]
    for size in sorted({page, 256}):
        board.ask([0x55, 0x00, 0x00, 0x20])
        answer = board.ask([0x74, size >> 8, size & 0xFF, ord('F'), 0x20], want=size + 2, timeout=3.0)
        print('  READ_PAGE %3d bytes at 0 -> %s' % (size, describe_read(answer, flash, 0, size)))
        board.ask([0x55, 0x00, 0x00, 0x20])
        answer = board.ask([0x74, page >> 8, page & 0xFF, ord('F'), 0x20], want=page + 2, timeout=3.0)
        print('      then the page again  -> %s' % describe_read(answer, flash, 0, page))
    # EEPROM: two bytes written at address 4; where they land shows in eeprom.bin.
    board.ask([0x55, 0x04, 0x00, 0x20])
    print('  PROG_PAGE E 2 bytes at 4 ->', board.ask([0x64, 0x00, 0x02, ord('E'), 0xA5, 0x5A, 0x20], timeout=2.0).hex(' '))
    board.ask([0x55, 0x04, 0x00, 0x20])
    print('  READ_PAGE E 2 bytes at 4 ->', board.ask([0x74, 0x00, 0x02, ord('E'), 0x20]).hex(' '))
    print('  LEAVE_PROGMODE 51 20     ->', board.ask([0x51, 0x20]).hex(' '))


def frame(seq, body):
    message = bytes([0x1B, seq & 0xFF, len(body) >> 8, len(body) & 0xFF, 0x0E]) + bytes(body)
    check = 0
    for b in message:
        check ^= b
    return message + bytes([check])


def unframe(answer):
    if len(answer) < 6 or answer[0] != 0x1B or answer[4] != 0x0E:
        return None
    size = answer[2] << 8 | answer[3]
    check = 0
    for b in answer[:5 + size + 1]:
        check ^= b
    return answer[5:5 + size] if len(answer) >= 6 + size and check == 0 else None


def probe_v2(board, row):
    flash = flash_of(board, row)
    seq = [0]

    def cmd(body, want=None, timeout=1.0):
        answer = board.ask(frame(seq[0], body), want=want, timeout=timeout)
        seq[0] += 1
        return answer

    print('  CMD_SIGN_ON 01 -> ', cmd([0x01]).hex(' '))
    for param in (0x90, 0x91, 0x92):
        print('  CMD_GET_PARAMETER 03 %02x -> %s' % (param, cmd([0x03, param]).hex(' ')))

    def read(byte_address, size, bit31):
        word = byte_address >> 1 | (0x80000000 if bit31 else 0)
        cmd([0x06, word >> 24 & 0xFF, word >> 16 & 0xFF, word >> 8 & 0xFF, word & 0xFF])
        answer = cmd([0x14, size >> 8, size & 0xFF, 0x20], want=size + 9, timeout=4.0)
        return answer, unframe(answer)

    cmd([0x06, 0, 0, 0, 4])
    print('  CMD_PROGRAM_EEPROM_ISP 2 bytes at 4 ->',
          cmd([0x15, 0, 2, 0xC1, 10, 0xC1, 0xC2, 0xA0, 0, 0, 0xA5, 0x5A], timeout=2.0).hex(' '))
    for address in (2, 4, 8):
        cmd([0x06, 0, 0, 0, address])
        print('  CMD_READ_EEPROM_ISP 2 bytes at %d -> %s' % (address, cmd([0x16, 0, 2, 0xA0]).hex(' ')))
    _, body = read(0, 256, False)
    print('  CMD_READ_FLASH_ISP  256 bytes at 0 ->', 'right' if body and body[2:-1] == flash[:256] else 'wrong')
    for address in (0x10000, 0x20000, 0x30000):
        for bit31 in (False, True):
            _, body = read(address, 256, bit31)
            data = body[2:-1] if body and len(body) == 259 else b''
            where = [hex(a) for a in range(0, row[6], 0x10000) if data and data == flash[a:a + 256]]
            print('  LOAD_ADDRESS %s%s, read 256 -> %s' %
                  (hex(address >> 1), ' | bit 31' if bit31 else '         ',
                   'the flash at ' + ', '.join(where) if where else 'no match (%s)' % data[:6].hex(' ')))
    print('  CMD_LEAVE_PROGMODE_ISP 11 ->', cmd([0x11, 1, 1]).hex(' '))


def largest_v2_read(sim, row):
    """The largest CMD_READ_FLASH_ISP answered right, each size on a fresh board."""
    largest = 0
    sizes = os.environ.get("PROBE_SIZES", "256 258 260 264 272 276 280 284 288 300 320 384 512 1024")
    for size in map(int, sizes.split()):
        with tempfile.TemporaryDirectory(prefix='tarvex-probe-') as folder:
            board = Board(sim, row, folder)
            try:
                time.sleep(0.05)
                flash = flash_of(board, row)
                board.ask(frame(0, [0x01]))
                board.ask(frame(1, [0x06, 0, 0, 0, 0]))
                answer = board.ask(frame(2, [0x14, size >> 8, size & 0xFF, 0x20]), want=size + 9, timeout=4.0)
                body = unframe(answer)
                ok = body is not None and len(body) == size + 3 and body[:2] == b'\x14\x00' and body[-1] == 0 and \
                    body[2:-1] == flash[:size]
                print('  CMD_READ_FLASH_ISP %4d bytes -> %d bytes back, %s' %
                      (size, len(answer), 'right' if ok else 'wrong: ' + answer[:8].hex(' ')))
                largest = max(largest, size) if ok else largest
            finally:
                board.close()
    print('  largest CMD_READ_FLASH_ISP answered right (of those tried):', largest)


def main():
    sim = sys.argv[1]
    only = set(sys.argv[2:])
    for row in BOARDS:
        if only and row[0] not in only:
            continue
        print('%s (%s, %s at %d MHz, %d baud)' % (row[0], row[1], row[2], row[3] // 1000000, row[4]))
        with tempfile.TemporaryDirectory(prefix='tarvex-probe-') as folder:
            board = Board(sim, row, folder)
            try:
                time.sleep(0.05)
                (probe_v1 if row[5] == 1 else probe_v2)(board, row)
            finally:
                board.close()
            try:
                eeprom = open(folder + '/board/eeprom.bin', 'rb').read()
                changed = [a for a in range(len(eeprom)) if eeprom[a] != 0xFF]
                print('  eeprom.bin: bytes at %s hold %s' % ([hex(a) for a in changed],
                                                           bytes(eeprom[a] for a in changed).hex(' ')))
            except OSError:
                print('  eeprom.bin: not written (the application did not start)')
        if row[5] == 2:
            largest_v2_read(sim, row)


if __name__ == '__main__':
    main()
