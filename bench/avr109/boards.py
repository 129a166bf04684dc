#!/usr/bin/env python3
"""A bench of AVR109 USB boards one after another: tarvex-cli -n BOARDS against the
virtual 32U4 board playing that many boards (each unplugged once done, the next
plugged in under the same name), KB kilobytes with verify into each. Prints, per
board, the host's time from the board's plug to its touch and from the touch to the
bootloader's leaving, and the whole run against the board's own delays. Every board
must end up holding the image. Builds nothing:
    bench/avr109/boards.py BUILD_DIR [BOARDS] [KB]
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else sys.exit("usage: boards.py BUILD_DIR [BOARDS] [KB]")
boards = int(sys.argv[2]) if len(sys.argv) > 2 else 10
kb = int(sys.argv[3]) if len(sys.argv) > 3 else 28
cli_exe = os.path.join(build, "src/app/tarvex-cli")
board_exe = os.path.join(build, "tools/target/tarvex-target")
for exe in (cli_exe, board_exe):
    if not os.access(exe, os.X_OK):
        sys.exit(f"boards.py: {exe} is not built")

# The board's own delays, ms: a port's re-enumeration, its sketch's run before the
# unplug, the unplug to the next plug, the bootloader's exit after 'E'.
reenumerate, unplug_after, plug, exit_ms = 200, 1000, 600, 100

work = tempfile.mkdtemp()
data = bytes(random.Random(7).randrange(256) for _ in range(kb * 1024))
with open(os.path.join(work, "app.hex"), "w") as hexfile:
    for at in range(0, len(data), 16):
        chunk = data[at:at + 16]
        rec = [len(chunk), at >> 8, at & 255, 0] + list(chunk)
        hexfile.write(":" + "".join(f"{b:02X}" for b in rec) + f"{(-sum(rec)) & 255:02X}\n")
    hexfile.write(":00000001FF\n")
os.makedirs(os.path.join(work, "ports"))

board = subprocess.Popen([board_exe, "--board", "caterina", "--port-dir", os.path.join(work, "ports"),
                          "--boards", str(boards), "--reenumerate-ms", str(reenumerate), "--exit-ms", str(exit_ms),
                          "--unplug-after-ms", str(unplug_after), "--plug-ms", str(plug),
                          "--out", os.path.join(work, "out"), "--timeout", "60"],
                         stdout=subprocess.PIPE, text=True)
board.stdout.readline()  # the first sketch's port
start = time.monotonic()
cli = subprocess.Popen([cli_exe, "program", "--protocol", "avr109", "-P", os.path.join(work, "ports", "ttyACM0"),
                        "-f", os.path.join(work, "app.hex"), "-n", str(boards), "--timeout", "20", "-q"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
events = []
for line in board.stdout:
    events.append((time.monotonic() - start, line.split()[0]))
    if line.startswith("DONE"):
        break
err = cli.communicate()[1]
total = time.monotonic() - start
board.wait()

plugged = [0.0] + [t for t, what in events if what == "PLUGGED"]
touched = [t for t, what in events if what == "TOUCHED"]
left = [t for t, what in events if what == "VANISHED"][1::3]  # sketch, bootloader, sketch per board
to_touch = [1000 * (t - p) for p, t in zip(plugged, touched)]
serving = [1000 * (v - t) for t, v in zip(touched, left)]
good = 0
for k in range(1, boards + 1):
    path = os.path.join(work, "out", f"board-{k}" if boards > 1 else "", "flash.bin")
    with open(path, "rb") as dump:
        good += dump.read(len(data)) == data
own = boards * (2 * reenumerate + exit_ms) + (boards - 1) * (unplug_after + plug)
print(f"{boards} boards, {kb} KB each with verify: tarvex-cli exit {cli.returncode}, {good} of {boards} hold the image")
print(f"plug to touch (the first: start to touch), ms: median {statistics.median(to_touch):.0f}, "
      f"max {max(to_touch):.0f}")
print(f"touch to the bootloader's leaving, ms: median {statistics.median(serving):.0f}, max {max(serving):.0f}")
print(f"whole run {total:.2f} s, {total / boards:.2f} s a board; the board's own delays {own / 1000:.2f} s")
if cli.returncode != 0 or good != boards:
    print(err, file=sys.stderr)
    sys.exit(1)
