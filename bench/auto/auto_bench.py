#!/usr/bin/env python3
"""How soon --protocol auto finds each board's protocol and rate.

Each of Debian's bootloader images that the real-board tests run is started on its
simulated board in real time (tarvex-avrsim --realtime, reset by the host's open as a
board wired for DTR is); tarvex-cli programs a small image into it with --protocol auto
and no -b. Per board and run: the wall-clock time from the port's open (its
"Open Serial Port" line, the board's reset) to its "Auto found" line, and the time the
session itself gives there. Then the median and the worst per board, and overall.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

IMAGES = "/usr/share/arduino/hardware/arduino/avr/bootloaders/"
# name, image, --mcu, --freq, --boot-start, wraps past the flash's end (tests/realboot/RealBoards.cpp)
BOARDS = [
    ("optiboot-atmega168", "optiboot/optiboot_atmega168.hex", "atmega168", 16000000, "3E00", True),
    ("optiboot-atmega328p", "optiboot/optiboot_atmega328.hex", "atmega328p", 16000000, "7E00", True),
    ("optiboot-atmega8", "optiboot/optiboot_atmega8.hex", "atmega8", 16000000, "1E00", False),
    ("atmegaboot-diecimila", "atmega/ATmegaBOOT_168_diecimila.hex", "atmega168", 16000000, "3800", False),
    ("atmegaboot-ng", "atmega/ATmegaBOOT_168_ng.hex", "atmega168", 16000000, "3800", False),
    ("atmegaboot-pro-8mhz", "atmega/ATmegaBOOT_168_pro_8MHz.hex", "atmega168", 8000000, "3800", False),
    ("atmegaboot-atmega328p", "atmega/ATmegaBOOT_168_atmega328.hex", "atmega328p", 16000000, "7800", False),
    ("atmegaboot-atmega328p-pro-8mhz", "atmega/ATmegaBOOT_168_atmega328_pro_8MHz.hex", "atmega328p", 8000000,
     "7800", False),
    ("atmegaboot-atmega1280", "atmega/ATmegaBOOT_168_atmega1280.hex", "atmega1280", 16000000, "1F000", False),
    ("atmegaboot-atmega8", "atmega8/ATmegaBOOT.hex", "atmega8", 16000000, "1C00", False),
    ("stk500v2-atmega2560", "stk500v2/stk500boot_v2_mega2560.hex", "atmega2560", 16000000, "3E000", False),
]


def write_app(path):
    lines = []
    for a in range(0, 256, 16):
        rec = bytes([16, a >> 8, a & 255, 0]) + bytes((a + k) & 255 for k in range(16))
        lines.append(":" + rec.hex().upper() + "%02X" % ((-sum(rec)) & 255))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n:00000001FF\n")


def one_run(build, board, work, app):
    name, image, mcu, freq, boot, wrap = board
    sim = [os.path.join(build, "tools/avrsim/tarvex-avrsim"), "--mcu", mcu, "--freq", str(freq), IMAGES + image,
           "--boot-start", boot, "--out", os.path.join(work, name), "--external-reset", "--realtime",
           "--sessions", "6", "--time-limit", "60"] + (["--wrap-image"] if wrap else [])
    board_proc = subprocess.Popen(sim, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = board_proc.stdout.readline()
        if not line.startswith("PTY "):
            return None, None, "no pty from tarvex-avrsim"
        pty = line[4:].strip()
        cli = [os.path.join(build, "src/app/tarvex-cli"), "program", "-P", pty, "--protocol", "auto", "-f", app, "-v"]
        host = subprocess.Popen(cli, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        opened = found = None
        said = None
        for out in host.stdout:
            now = time.monotonic()
            if opened is None and "Open Serial Port" in out:
                opened = now
            if found is None and "Auto found" in out:
                found = now
                said = out.split(": ", 1)[1].strip()
        host.wait()
        if opened is None or found is None or host.returncode != 0:
            return None, None, "tarvex-cli exit %d without a find" % host.returncode
        return (found - opened) * 1000, said, None
    finally:
        board_proc.kill()
        board_proc.wait()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    work = tempfile.mkdtemp(prefix="tarvex-auto-bench-")
    app = os.path.join(work, "app.hex")
    write_app(app)
    worst_all = []
    every = []
    print("board                            median ms  worst ms  found (the session's own line, last run)")
    for board in BOARDS:
        if not os.path.exists(IMAGES + board[1]):
            print("%-32s skipped: %s is missing" % (board[0], IMAGES + board[1]))
            continue
        times, said, why = [], "", None
        for _ in range(runs):
            ms, line, why = one_run(build, board, work, app)
            if ms is None:
                break
            times.append(ms)
            said = line
        if why:
            print("%-32s FAILED: %s" % (board[0], why))
            continue
        every += times
        worst_all.append(max(times))
        print("%-32s %9.0f %9.0f  %s" % (board[0], statistics.median(times), max(times), said))
    if every:
        print("overall: %d runs on %d boards, median %.0f ms, worst %.0f ms from the port's open to the protocol found"
              % (len(every), len(worst_all), statistics.median(every), max(every)))


if __name__ == "__main__":
    main()
