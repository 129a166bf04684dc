#!/usr/bin/env python3
"""The bench killed at random moments: 8 ports of boards of ours (tarvex-target --sessions)
and 8 ports of Debian's Optiboot on the simulated ATmega328P, each port serving several
boards in a row (tarvex-avrsim --sessions: half the ports keep their name and the host
resets each next board, half are USB boards unplugged and the next plugged in), all
numbered into their flash from one counter file and recorded in one production log by
two tarvex-cli processes with -n 0 (one for ours, one for Optiboot), each killed with
SIGKILL at a moment drawn from a seeded generator.

After every round it checks, from each board's own dump and the log:
  - no serial number is on two records, in this round or any before it;
  - a number found in a board is in no other board, and on exactly one record, of
    that board's port;
  - no board that received a page is without its record: per port, the boards
    touched are at most the records begun (finished, or read as interrupted);
  - a run that was killed while a board of its had a record begun leaves that record
    reading interrupted, and no other record does;
  - the counter file holds a number above every number given;
  - every record is a whole line of the log, and `tarvex-cli log` reads it, counting
    the boards good, failed and interrupted as the records say.
A last round without kills serves every board of every port and wants each one good,
with its number.

  bench/production/kill-campaign.py --build build [--seed 1] [--kills 50]

Prints the figures and exits 1 on the first broken rule (the round's folder is kept).
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

OPTIBOOT = "/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/optiboot_atmega328.hex"
SERIAL_AT = 0x1000           # flash: page 32 of the ATmega328P, past the application image
APP_BYTES = 16 * 128         # pages 0 to 15
BOOT_START = 0x7E00
PORTS = 8                    # of each kind
OURS_SECONDS = 0.45          # a board of ours, about
OPTIBOOT_SECONDS = 1.1       # an Optiboot board, about: most of it its watchdog's wait


def app_image(seed):
    # Each word jumps to itself: an application started from any page, and any
    # interrupt it takes, waits there for the next board. A few random words make
    # the image the batch's own.
    rng = random.Random(seed)
    data = bytearray(b"\xff\xcf" * (APP_BYTES // 2))
    for at in range(0x100, APP_BYTES, 64):
        data[at:at + 2] = bytes(rng.randrange(256) for _ in range(2))
    return bytes(data)


def hex_file(path, data):
    with open(path, "w") as out:
        for at in range(0, len(data), 16):
            chunk = data[at:at + 16]
            record = [len(chunk), at >> 8, at & 0xFF, 0] + list(chunk)
            out.write(":" + "".join("%02X" % b for b in record) + "%02X\n" % ((-sum(record)) & 0xFF))
        out.write(":00000001FF\n")


def start_pty(argv, log_path):
    err = open(log_path, "w")
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, text=True)
    line = process.stdout.readline()
    if not line.startswith("PTY "):
        raise SystemExit("no PTY line from %s: %r" % (argv[0], line))
    return process, line.split()[1]


def finish(process, timeout):
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()  # only processes this script started, by their own handle
        process.wait()


def read_log(path):
    records, damaged = [], []
    if not os.path.exists(path):
        return records, damaged
    with open(path, "rb") as f:
        for n, raw in enumerate(f.read().split(b"\n"), 1):
            if not raw.strip():
                continue
            try:
                record = json.loads(raw)
                if record["result"] not in ("ok", "failed", "interrupted"):
                    raise ValueError("result " + record["result"])
                records.append(record)
            except (ValueError, KeyError) as e:
                damaged.append("line %d: %s" % (n, e))
    return records, damaged


def board_number(flash):
    word = flash[SERIAL_AT:SERIAL_AT + 4]
    if len(word) < 4 or word == b"\xff\xff\xff\xff":
        return None
    return str(int.from_bytes(word, "little"))


def touched(flash):
    return any(b != 0xFF for b in flash[:BOOT_START])


class Port:
    """A port of the bench and the simulator behind it, playing `boards` boards in a row."""

    def __init__(self, name, process, out):
        self.name = name        # a link, as /dev/serial/by-id: the host's -P and the log's port
        self.process = process
        self.out = out
        # A board gone for good takes its name with it: a pty's number is soon another
        # board's, and a host waiting for this port to come back must not find that one.
        self.watch = threading.Thread(target=self.unlink_at_exit, daemon=True)
        self.watch.start()

    def unlink_at_exit(self):
        self.process.wait()
        try:
            os.unlink(self.name)
        except FileNotFoundError:
            pass

    def dumps(self):
        flashes = []
        if os.path.isdir(self.out):
            for k in sorted(os.listdir(self.out)):
                path = os.path.join(self.out, k, "flash.bin")
                if k.startswith("session-") and os.path.exists(path):
                    flashes.append(open(path, "rb").read())
        return flashes


class Campaign:
    def __init__(self, args):
        self.args = args
        self.cli = os.path.join(args.build, "src/app/tarvex-cli")
        self.target = os.path.join(args.build, "tools/target/tarvex-target")
        self.avrsim = os.path.join(args.build, "tools/avrsim/tarvex-avrsim")
        self.root = tempfile.mkdtemp(prefix="tarvex-kill-")
        self.app = os.path.join(self.root, "app.hex")
        hex_file(self.app, app_image(12345))
        self.counter = os.path.join(self.root, "counter")
        self.log = os.path.join(self.root, "log.jsonl")
        self.rng = random.Random(args.seed)
        self.kills = 0
        self.boards = {"touched": 0, "numbered": 0, "untouched": 0}
        self.numbers_in_boards = set()
        self.records_before = 0

    def bench(self):
        return ["--serial", "1000", "--serial-at", "flash:0x%X" % SERIAL_AT, "--serial-format", "u32le",
                "--serial-file", self.counter, "--log", self.log, "-f", self.app, "-q", "-n", "0", "--timeout", "3"]

    def start_ports(self, folder, ours, optiboot):
        mine, theirs = [], []
        for k in range(PORTS):
            out = os.path.join(folder, "ours-%d" % k)
            target, pty = start_pty([self.target, "--device", "ATmega328P", "--sessions", str(ours), "--baud",
                                     "115200", "--timeout", "3", "--out", out],
                                    os.path.join(folder, "target-%d.err" % k))
            link = os.path.join(folder, "ttyUSB%d" % k)
            os.symlink(pty, link)
            mine.append(Port(link, target, out))
        for k in range(PORTS):
            out = os.path.join(folder, "optiboot-%d" % k)
            argv = [self.avrsim, "--mcu", "atmega328p", "--freq", "16000000", OPTIBOOT, "--boot-start", "0x7E00",
                    "--drop-past-end", "--external-reset", "--out", out, "--sessions", str(optiboot),
                    "--time-limit", str(int(optiboot * OPTIBOOT_SECONDS * 3 + 10))]
            link = os.path.join(folder, "ttyACM%d" % k)
            if k % 2:
                # A USB board: unplugged as its application starts, the next plugged in.
                argv += ["--replug-ms", "300", "--link", link]
            else:
                # The port stays; a fresh board is in place soon after, reset by the host.
                argv += ["--next-board-ms", "20", "--link", link]
            sim, _ = start_pty(argv, os.path.join(folder, "sim-%d.err" % k))
            theirs.append(Port(link, sim, out))
        return mine, theirs

    def round(self, number, ours, optiboot, kill):
        folder = os.path.join(self.root, "round-%03d" % number)
        os.makedirs(folder)
        mine, theirs = self.start_ports(folder, ours, optiboot)
        runs = []
        for label, ports, extra in (("ours", mine, []), ("optiboot", theirs, ["--protocol", "stk500v1"])):
            argv = [self.cli, "program"] + extra
            for port in ports:
                argv += ["-P", port.name]
            out = open(os.path.join(folder, "cli-%s.out" % label), "w")
            runs.append(subprocess.Popen(argv + self.bench(), stdout=out, stderr=subprocess.STDOUT))
        killed = [False, False]
        if kill:
            moments = sorted([(self.rng.uniform(0, OURS_SECONDS * ours), 0),
                              (self.rng.uniform(0, OPTIBOOT_SECONDS * optiboot), 1)])
            begun = time.monotonic()
            for at, which in moments:
                time.sleep(max(0.0, at - (time.monotonic() - begun)))
                if runs[which].poll() is None:
                    runs[which].send_signal(signal.SIGKILL)
                    killed[which] = True
                    self.kills += 1
        for run in runs:
            finish(run, 120)
        # A board whose host is gone writes its dumps: ours at once (the target then
        # ends), the simulated chip when its watchdog starts the application; the
        # rest of its boards nobody touches.
        for port in mine:
            finish(port.process, 10)
        if kill:
            time.sleep(2.0)
            for port in theirs:
                if port.process.poll() is None:
                    port.process.terminate()
        for port in theirs:
            finish(port.process, 30)
        return folder, mine, theirs, [r.returncode for r in runs], killed

    def check(self, folder, mine, theirs, codes, killed, clean):
        records, damaged = read_log(self.log)
        if damaged:
            return "the log has lines that are not records: " + "; ".join(damaged)
        fresh = records[self.records_before:]
        self.records_before = len(records)
        serials = [r["serial"] for r in records]
        twice = sorted({s for s in serials if serials.count(s) > 1})
        if twice:
            return "serial numbers on two records: " + ", ".join(twice)
        with open(self.counter) as f:
            held = int(f.read())
        if serials and held <= max(int(s) for s in serials):
            return "the counter holds %d, not above %s" % (held, max(int(s) for s in serials))
        # Killed mid-board: that port's record reads interrupted; a run that lived has none.
        for ports, was_killed in ((mine, killed[0]), (theirs, killed[1])):
            names = {p.name for p in ports}
            interrupted = [r for r in fresh if r["port"] in names and r["result"] == "interrupted"]
            if not was_killed and interrupted:
                return "%d records read interrupted of a run nobody killed" % len(interrupted)
            for name in names:
                if sum(1 for r in fresh if r["port"] == name and r["result"] == "interrupted") > 1:
                    return "%s: two records read interrupted, one run" % name
        for port in mine + theirs:
            touched_here = 0
            for flash in port.dumps():
                if not touched(flash):
                    self.boards["untouched"] += 1
                    continue
                self.boards["touched"] += 1
                touched_here += 1
                number = board_number(flash)
                if number is None:
                    continue
                self.boards["numbered"] += 1
                if number in self.numbers_in_boards:
                    return "number %s is in two boards" % number
                self.numbers_in_boards.add(number)
                on = [r for r in fresh if r["serial"] == number]
                if len(on) != 1 or on[0]["port"] != port.name:
                    return "board %s on %s: %d records of its number in this round" % (number, port.name, len(on))
            begun = sum(1 for r in fresh if r["port"] == port.name)
            if begun < touched_here:
                return "%s: %d boards received pages, %d records begun" % (port.name, touched_here, begun)
        if clean:
            boards = sum(len(p.dumps()) for p in mine + theirs)
            good = [r for r in fresh if r["result"] == "ok"]
            numbered = sum(1 for p in mine + theirs for f in p.dumps() if board_number(f) is not None)
            expected = PORTS * (self.args.ours + self.args.optiboot)
            # Ours with -n 0 ends when the virtual target, done, takes its pty away (exit 1, "vanished").
            ours_out = open(os.path.join(folder, "cli-ours.out")).read()
            ours_ended = codes[0] == 0 or (codes[0] == 1 and "vanished" in ours_out)
            if not ours_ended or codes[1] != 0 or boards != expected or len(good) != expected or numbered != expected:
                return "the round without kills: exit %s, %d boards, %d good, %d numbered, of %d" % (
                    codes, boards, len(good), numbered, expected)
        run = subprocess.run([self.cli, "log", self.log], capture_output=True, text=True)
        counts = {k: sum(1 for r in records if r["result"] == k) for k in ("ok", "failed", "interrupted")}
        said = re.search(r"^\S+: (\d+) boards: (\d+) good, (\d+) failed, (\d+) interrupted", run.stdout)
        if run.returncode != 0 or not said or "records" in run.stdout or \
                [int(x) for x in said.groups()] != [len(records), counts["ok"], counts["failed"], counts["interrupted"]]:
            return "tarvex-cli log: exit %d: %s%s (the log: %s)" % (run.returncode, run.stdout, run.stderr, counts)
        return None

    def run(self):
        number = 0
        started = time.monotonic()
        while self.kills < self.args.kills:
            number += 1
            result = self.round(number, self.args.ours, self.args.optiboot, True)
            problem = self.check(*result, clean=False)
            if problem:
                return self.fail(number, problem)
            print("round %d: %d kills so far, boards touched %d (numbered %d), untouched %d" %
                  (number, self.kills, self.boards["touched"], self.boards["numbered"], self.boards["untouched"]),
                  flush=True)
        number += 1
        result = self.round(number, self.args.ours, self.args.optiboot, False)
        problem = self.check(*result, clean=True)
        if problem:
            return self.fail(number, problem)
        records, _ = read_log(self.log)
        counts = {k: sum(1 for r in records if r["result"] == k) for k in ("ok", "failed", "interrupted")}
        print("seed %d: %d SIGKILLs in %d rounds of %d ports of ours (%d boards each) and %d Optiboot ports (%d boards "
              "each), -n 0, then a round without kills: all good"
              % (self.args.seed, self.kills, number - 1, PORTS, self.args.ours, PORTS, self.args.optiboot))
        print("records %d (ok %d, failed %d, interrupted %d), boards touched %d, numbered %d, untouched %d, "
              "numbers given twice 0, boards without a record 0, %.0f s"
              % (len(records), counts["ok"], counts["failed"], counts["interrupted"],
                 self.boards["touched"], self.boards["numbered"], self.boards["untouched"],
                 time.monotonic() - started))
        if not self.args.keep:
            shutil.rmtree(self.root)
        return 0

    def fail(self, number, problem):
        print("round %d: %s (kept in %s)" % (number, problem, self.root), file=sys.stderr)
        return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--kills", type=int, default=50)
    parser.add_argument("--ours", type=int, default=3, help="boards of ours a port, a round")
    parser.add_argument("--optiboot", type=int, default=3, help="Optiboot boards a port, a round")
    parser.add_argument("--keep", action="store_true", help="keep the boards' folders and the log")
    args = parser.parse_args()
    for tool in ("src/app/tarvex-cli", "tools/target/tarvex-target", "tools/avrsim/tarvex-avrsim"):
        if not os.path.exists(os.path.join(args.build, tool)):
            raise SystemExit("%s is not built in %s" % (tool, args.build))
    if not os.path.exists(OPTIBOOT):
        print(OPTIBOOT + " is missing: scripts/setup.sh installs arduino-core-avr", file=sys.stderr)
        sys.exit(77)  # the test runner's "skipped"
    sys.exit(Campaign(args).run())


if __name__ == "__main__":
    main()
