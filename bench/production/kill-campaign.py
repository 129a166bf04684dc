#!/usr/bin/env python3
"""The bench killed at random moments: boards of ours (tarvex-target --sessions) and
Debian's Optiboot on the simulated ATmega328P (one board per port), numbered into their
flash from one counter file and recorded in one production log by two tarvex-cli
processes at once, each killed with SIGKILL at a moment drawn from a seeded generator.

After every round it checks, from the boards' own dumps and the log:
  - no serial number is on two records, in this round or any before it;
  - a number found in a board is on exactly one record, of that board's port;
  - no board that received a page is without its record: per port, the boards
    touched are at most the records begun (finished, or read as interrupted);
  - the counter file holds a number above every number given;
  - every record is a whole line of the log, and `tarvex-cli log` reads it.
A last round without kills serves every board and wants each one good, with its number.

  bench/production/kill-campaign.py --build build [--seed 1] [--kills 50]

Prints the figures and exits 1 on the first broken rule (the round's folder is kept).
"""
import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

OPTIBOOT = "/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/optiboot_atmega328.hex"
SERIAL_AT = 0x1000           # flash: page 32 of the ATmega328P, past the application image
APP_BYTES = 16 * 128         # pages 0 to 15
BOOT_START = 0x7E00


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


class Campaign:
    def __init__(self, args):
        self.args = args
        self.cli = os.path.join(args.build, "src/app/tarvex-cli")
        self.target = os.path.join(args.build, "tools/target/tarvex-target")
        self.avrsim = os.path.join(args.build, "tools/avrsim/tarvex-avrsim")
        self.root = tempfile.mkdtemp(prefix="tarvex-kill-")
        self.app = os.path.join(self.root, "app.hex")
        rng = random.Random(12345)
        hex_file(self.app, bytes(rng.randrange(256) for _ in range(APP_BYTES)))
        self.counter = os.path.join(self.root, "counter")
        self.log = os.path.join(self.root, "log.jsonl")
        self.rng = random.Random(args.seed)
        self.kills = 0
        self.boards = {"touched": 0, "numbered": 0, "untouched": 0}
        self.numbers_in_boards = set()
        self.records_before = 0

    def bench(self, ours, optiboot):
        return ["--serial", "1000", "--serial-at", "flash:0x%X" % SERIAL_AT, "--serial-format", "u32le",
                "--serial-file", self.counter, "--log", self.log, "-f", self.app, "-q"]

    def round(self, number, ours, optiboot, kill):
        folder = os.path.join(self.root, "round-%03d" % number)
        os.makedirs(folder)
        target, target_pty = start_pty([self.target, "--device", "ATmega328P", "--sessions", str(ours), "--baud",
                                        "115200", "--timeout", "3", "--out", os.path.join(folder, "ours")],
                                       os.path.join(folder, "target.err"))
        sims = []
        for k in range(optiboot):
            out = os.path.join(folder, "optiboot-%d" % k)
            sim, pty = start_pty([self.avrsim, "--mcu", "atmega328p", "--freq", "16000000", OPTIBOOT, "--boot-start",
                                  "0x7E00", "--drop-past-end", "--external-reset", "--out", out, "--time-limit", "5"],
                                 os.path.join(folder, "sim-%d.err" % k))
            sims.append((sim, pty, out))
        runs = []
        out = open(os.path.join(folder, "cli-ours.out"), "w")
        # Without kills, as a bench runs: -n 0, board after board until none comes.
        count = ["-n", str(ours)] if kill else ["-n", "0", "--timeout", "3"]
        runs.append(subprocess.Popen([self.cli, "program", "-P", target_pty] + count + self.bench(ours, 0),
                                     stdout=out, stderr=subprocess.STDOUT))
        if sims:
            ports = []
            for _, pty, _ in sims:
                ports += ["-P", pty]
            out = open(os.path.join(folder, "cli-optiboot.out"), "w")
            runs.append(subprocess.Popen([self.cli, "program", "--protocol", "stk500v1"] + ports + self.bench(0, optiboot),
                                         stdout=out, stderr=subprocess.STDOUT))
        if kill:
            # Ours takes about 0.45 s a board; the Optiboot ports about 0.7 s in all.
            moments = sorted([(self.rng.uniform(0, 0.5 * ours), runs[0])] +
                             [(self.rng.uniform(0, 0.9), r) for r in runs[1:]], key=lambda m: m[0])
            begun = time.monotonic()
            for at, run in moments:
                time.sleep(max(0.0, at - (time.monotonic() - begun)))
                if run.poll() is None:
                    run.send_signal(signal.SIGKILL)
                    self.kills += 1
        for run in runs:
            finish(run, 60)
        # A board whose host is gone writes its dumps and ends: ours at once, the
        # simulated chip when its watchdog starts the application or at its time limit.
        finish(target, 8)
        for sim, _, _ in sims:
            finish(sim, 8)
        return folder, target_pty, sims, [r.returncode for r in runs]

    def check(self, folder, target_pty, sims, codes, clean):
        records, damaged = read_log(self.log)
        if damaged:
            return "the log has lines that are not records: " + "; ".join(damaged)
        mine = records[self.records_before:]
        self.records_before = len(records)
        serials = [r["serial"] for r in records]
        twice = sorted({s for s in serials if serials.count(s) > 1})
        if twice:
            return "serial numbers on two records: " + ", ".join(twice)
        with open(self.counter) as f:
            held = int(f.read())
        if serials and held <= max(int(s) for s in serials):
            return "the counter holds %d, not above %s" % (held, max(int(s) for s in serials))
        boards = []  # (port, flash bytes)
        ours = os.path.join(folder, "ours")
        for k in sorted(os.listdir(ours)) if os.path.isdir(ours) else []:
            path = os.path.join(ours, k, "flash.bin")
            if os.path.exists(path):
                boards.append((target_pty, open(path, "rb").read()))
        for _, pty, out in sims:
            path = os.path.join(out, "flash.bin")
            if os.path.exists(path):
                boards.append((pty, open(path, "rb").read()))
        per_port = {}
        for port, flash in boards:
            if not touched(flash):
                self.boards["untouched"] += 1
                continue
            self.boards["touched"] += 1
            per_port[port] = per_port.get(port, 0) + 1
            number = board_number(flash)
            if number is None:
                continue
            self.boards["numbered"] += 1
            if number in self.numbers_in_boards:
                return "number %s is in two boards" % number
            self.numbers_in_boards.add(number)
            on = [r for r in mine if r["serial"] == number]
            if len(on) != 1 or on[0]["port"] != port:
                return "board %s on %s: %d records of its number in this round" % (number, port, len(on))
        for port, count in per_port.items():
            begun = sum(1 for r in mine if r["port"] == port)
            if begun < count:
                return "%s: %d boards received pages, %d records begun" % (port, count, begun)
        if clean:
            expected = len(boards)
            good = [r for r in mine if r["result"] == "ok"]
            # Ours with -n 0 ends when the virtual target, done, takes its pty away (exit 1, "vanished").
            ours_out = open(os.path.join(folder, "cli-ours.out")).read()
            ours_ended = codes[0] == 0 or (codes[0] == 1 and "vanished" in ours_out)
            if not ours_ended or codes[1:] != [0] * (len(codes) - 1) or len(good) != expected or \
                    self.boards_numbered_this(boards) != expected:
                return "the round without kills: exit %s, %d of %d boards good" % (codes, len(good), expected)
        yield_run = subprocess.run([self.cli, "log", self.log], capture_output=True, text=True)
        if yield_run.returncode != 0 or "records" in yield_run.stdout:
            return "tarvex-cli log: exit %d: %s%s" % (yield_run.returncode, yield_run.stdout, yield_run.stderr)
        return None

    def boards_numbered_this(self, boards):
        return sum(1 for _, flash in boards if board_number(flash) is not None)

    def run(self):
        number = 0
        started = time.monotonic()
        while self.kills < self.args.kills:
            number += 1
            result = self.round(number, self.args.ours, self.args.optiboot_per_round, True)
            problem = self.check(*result, clean=False)
            if problem:
                return self.fail(number, problem)
            print("round %d: %d kills so far, boards touched %d (numbered %d), untouched %d" %
                  (number, self.kills, self.boards["touched"], self.boards["numbered"], self.boards["untouched"]),
                  flush=True)
        number += 1
        result = self.round(number, 8, 8, False)
        problem = self.check(*result, clean=True)
        if problem:
            return self.fail(number, problem)
        records, _ = read_log(self.log)
        counts = {k: sum(1 for r in records if r["result"] == k) for k in ("ok", "failed", "interrupted")}
        print("seed %d: %d SIGKILLs in %d rounds, then 8 boards of ours (-n 0) and 8 Optiboot boards (8 ports, -n 1) "
              "without kills: all good"
              % (self.args.seed, self.kills, number - 1))
        print("records %d (ok %d, failed %d, interrupted %d), boards touched %d, numbered %d, untouched %d, "
              "numbers given twice 0, boards without a record 0, %.0f s"
              % (len(records), counts["ok"], counts["failed"], counts["interrupted"], self.boards["touched"],
                 self.boards["numbered"], self.boards["untouched"], time.monotonic() - started))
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
    parser.add_argument("--ours", type=int, default=8, help="boards of ours a round")
    parser.add_argument("--optiboot-per-round", type=int, default=3, help="Optiboot boards (ports) a round")
    parser.add_argument("--keep", action="store_true", help="keep the boards' folders and the log")
    args = parser.parse_args()
    for tool in ("src/app/tarvex-cli", "tools/target/tarvex-target", "tools/avrsim/tarvex-avrsim"):
        if not os.path.exists(os.path.join(args.build, tool)):
            raise SystemExit("%s is not built in %s" % (tool, args.build))
    if not os.path.exists(OPTIBOOT):
        raise SystemExit(OPTIBOOT + " is missing: scripts/setup.sh installs arduino-core-avr")
    sys.exit(Campaign(args).run())


if __name__ == "__main__":
    main()
