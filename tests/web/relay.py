#!/usr/bin/env python3
"""Carries a board's serial bytes between the pty of a simulated board and a host.

The host is either one WebSocket client on 127.0.0.1 (the page's stand-in for
navigator.serial: binary messages are the line's bytes, text messages its
settings and signals) or, with --host-pty, a program that opens a pty this relay
makes (tarvex-cli). Both get the board's bytes the same way (gathered until the
line pauses, as a USB adapter sends them) and are timed the same way: when the
host goes, a stdout line LINE gives the seconds from the first byte on the line
to the last and the turnarounds seen here, so their times compare.
The board's pty is opened only when the host opens its side, as a cable would
carry nothing before, and closed when the host closes.
"""
import argparse
import base64
import hashlib
import json
import os
import select
import socket
import stat
import struct
import sys
import termios
import threading
import time
import tty

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# TARVEX_RELAY_TRACE=FILE: one line per chunk crossing (wall-clock time, direction, bytes), to
# line up with timestamps taken in the page.
TRACE = open(os.environ["TARVEX_RELAY_TRACE"], "w") if os.environ.get("TARVEX_RELAY_TRACE") else None


def log(text):
    print(text, file=sys.stderr, flush=True)


def open_board(path, baud=None):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    # The rate the page opened its port at, as an adapter would put it on the line.
    speed = getattr(termios, "B%d" % baud, None) if baud else None
    if speed is not None:
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = speed
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


class LineTimes:
    """When the bytes crossed, measured here for either host alike: the line's time
    from its first byte to its last, and each side's turnaround (from the last bytes
    handed to one side to the first bytes back from it)."""

    def __init__(self):
        self.first = self.last = None
        self.offset = time.time() - time.monotonic()  # to give the ends as wall-clock times
        self.last_dir = None
        self.since = 0.0
        self.turns = {"host": [], "board": []}
        self.chunks = {"to_host": 0, "to_board": 0}

    def crossed(self, direction, n=0):
        now = time.monotonic()
        if TRACE:
            TRACE.write("%.6f %s %d\n" % (time.time(), direction, n))
            TRACE.flush()
        if self.first is None:
            self.first = now
        # Bytes from the host end the board's last answer's wait at the host, and back.
        answering = "host" if direction == "to_board" else "board"
        if self.last_dir is not None and self.last_dir != direction:
            self.turns[answering].append(now - self.since)
        self.since = now
        self.last_dir = direction
        self.last = now
        self.chunks[direction] += 1

    def report(self):
        """One stdout line: LINE seconds turnarounds host_median_ms host_mean_ms board_median_ms
        chunks_to_host chunks_to_board first_byte_epoch_s last_byte_epoch_s."""
        if self.first is None:
            return
        def median(xs):
            return sorted(xs)[len(xs) // 2] * 1000 if xs else 0.0
        host = self.turns["host"]
        print("LINE %.4f %d %.3f %.3f %.3f %d %d %.4f %.4f" % (
            self.last - self.first, len(host), median(host), 1000 * sum(host) / len(host) if host else 0.0,
            median(self.turns["board"]), self.chunks["to_host"], self.chunks["to_board"],
            self.first + self.offset, self.last + self.offset), flush=True)


def read_burst(fd, quiet_s):
    """What the board sends in one go: read until it has been quiet for quiet_s, as
    a USB adapter sends what it has gathered once the line pauses. Without it a chip
    that sends byte by byte reaches the host as that many messages."""
    data = os.read(fd, 65536)
    while data and len(data) < 65536:
        readable, _, _ = select.select([fd], [], [], quiet_s)
        if not readable:
            break
        try:
            more = os.read(fd, 65536)
        except BlockingIOError:
            continue
        except OSError:
            break
        if not more:
            break
        data += more
    return data


def write_all(fd, data):
    view = memoryview(data)
    while view:
        try:
            n = os.write(fd, view)
            view = view[n:]
        except BlockingIOError:
            select.select([], [fd], [], 1.0)


class WebSocketHost:
    """A frame parser for what browsers send (masked); accept() gives a Peer."""

    def __init__(self, port):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(8)

    def port(self):
        return self.server.getsockname()[1]

    def accept(self):
        peer = Peer()
        return peer if peer.handshake(self.server.accept()[0]) else None


class Peer:
    """One WebSocket client."""

    def __init__(self):
        self.conn = None
        self.buffer = b""
        self.lock = threading.Lock()

    def handshake(self, conn):
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return False
            request += chunk
        head, _, rest = request.partition(b"\r\n\r\n")
        key = None
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip()
        if key is None:
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return False
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn = conn
        self.buffer = rest
        return True

    def send(self, data, opcode=2):
        with self.lock:
            self._send(data, opcode)

    def _send(self, data, opcode):
        n = len(data)
        if n < 126:
            header = struct.pack("!BB", 0x80 | opcode, n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x80 | opcode, 126, n)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 127, n)
        self.conn.sendall(header + data)

    def frames(self):
        """Reads what is there; yields (opcode, payload) of every whole frame."""
        chunk = self.conn.recv(65536)
        if not chunk:
            yield 8, b""
            return
        self.buffer += chunk
        yield from self.parse()

    def parse(self):
        """Yields every whole frame held, reading nothing."""
        while True:
            b = self.buffer
            if len(b) < 2:
                return
            opcode, n, at = b[0] & 0x0F, b[1] & 0x7F, 2
            if n == 126:
                if len(b) < 4:
                    return
                n, at = struct.unpack("!H", b[2:4])[0], 4
            elif n == 127:
                if len(b) < 10:
                    return
                n, at = struct.unpack("!Q", b[2:10])[0], 10
            masked = b[1] & 0x80
            mask = b[at:at + 4] if masked else b""
            at += 4 if masked else 0
            if len(b) < at + n:
                return
            payload = b[at:at + n]
            if masked:
                # One big-integer XOR: a loop over the bytes in Python would cost the
                # rig more per answer than the line's turnaround it measures.
                key = (mask * (n // 4 + 1))[:n]
                payload = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
            self.buffer = b[at + n:]
            yield opcode, payload


def serve_websocket(board_path, host, counts, quiet_s):
    while True:
        ws = host.accept()
        if ws is not None:
            carry(ws, board_path, counts, quiet_s)


def carry(ws, board_path, counts, quiet_s, first=None):
    """Carries one host's line; first: the frames read from it already."""
    board = None
    times = LineTimes()

    def take(opcode, payload):
        nonlocal board
        if opcode == 8:
            raise ConnectionError("host closed")
        if opcode == 1:
            message = json.loads(payload)
            log("relay: " + json.dumps(message))
            if "open" in message and board is None:
                board = open_board(message.get("device") or board_path, message.get("baudRate"))
            if message.get("close"):
                raise ConnectionError("host closed")
        elif opcode == 2 and board is not None:
            times.crossed("to_board", len(payload))
            counts["to_board"] += len(payload)
            write_all(board, payload)
        elif opcode == 9:
            ws.send(payload, opcode=10)

    try:
        for opcode, payload in first or []:
            take(opcode, payload)
        while True:
            fds = [ws.conn] + ([board] if board is not None else [])
            readable, _, _ = select.select(fds, [], [])
            if board is not None and board in readable:
                try:
                    data = read_burst(board, quiet_s)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    # The board's end closed: the adapter is gone.
                    ws.send(json.dumps({"gone": True}).encode(), opcode=1)
                    raise ConnectionError("the board's pty closed")
                times.crossed("to_host", len(data))
                counts["to_host"] += len(data)
                ws.send(data)
            if ws.conn in readable:
                for opcode, payload in ws.frames():
                    take(opcode, payload)
    except (ConnectionError, OSError) as e:
        log("relay: %s" % e)
    finally:
        if board is not None:
            os.close(board)
        ws.conn.close()
        ws.conn = None
        times.report()
        log("relay: %(to_board)d bytes to the board, %(to_host)d to the host" % counts)


def list_ports(folder, roles, devices):
    """The folder's ports (links to a device there now, dot-files left out), each new
    device taking the next role in turn: a USB board alternates between its sketch's
    port and its bootloader's, each a new device."""
    ports = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        try:
            if name.startswith(".") or not stat.S_ISCHR(os.stat(path).st_mode):
                continue
        except OSError:
            continue  # a link whose device went
        # A new link is a new device, even where the pty's number is used again.
        link = os.lstat(path)
        token = "%s:%d:%d" % (name, link.st_ino, link.st_mtime_ns)
        if token not in devices:
            devices[token] = roles[len(devices) % len(roles)]
        vid, pid = devices[token]
        ports.append({"token": token, "device": os.path.realpath(path), "name": name,
                      "usbVendorId": vid, "usbProductId": pid})
    return ports


def serve_folder(folder, host, roles, counts, quiet_s):
    """Each client in a thread: a watcher ({"watch": true}) is sent the list whenever
    it changes; any other carries one port's line ({"open": ..., "device": ...})."""
    devices = {}
    lock = threading.Lock()

    def client(ws):
        try:
            got = list(ws.parse())
            while not any(opcode in (1, 8) for opcode, _ in got):
                got += list(ws.frames())
            text = next(payload for opcode, payload in got if opcode in (1, 8))
            if not text or not json.loads(text).get("watch"):
                carry(ws, None, counts, quiet_s, got)
                return
            last = None
            while True:
                with lock:
                    ports = list_ports(folder, roles, devices)
                if ports != last:
                    ws.send(json.dumps({"ports": ports}).encode(), opcode=1)
                    last = ports
                readable, _, _ = select.select([ws.conn], [], [], 0.05)
                if readable:
                    for opcode, _ in ws.frames():
                        if opcode == 8:
                            return
        except (ConnectionError, OSError, ValueError) as e:
            log("relay: watcher: %s" % e)
        finally:
            if ws.conn is not None:
                ws.conn.close()

    while True:
        ws = host.accept()
        if ws is not None:
            threading.Thread(target=client, args=(ws,), daemon=True).start()


def serve_pty(board_path, counts, quiet_s):
    master, slave = os.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    # No slave descriptor of our own: the master hangs up exactly while no host
    # has the pty open, which is how the relay sees the host come and go.
    os.close(slave)
    os.set_blocking(master, False)
    print("HOSTPTY " + name, flush=True)
    board = None
    times = LineTimes()
    poller = select.poll()
    poller.register(master, select.POLLIN)
    while True:
        events = dict(poller.poll(1000 if board is not None else 20))
        if events.get(master, 0) & select.POLLHUP:
            if board is not None:
                poller.unregister(board)
                os.close(board)
                board = None
                times.report()
                times = LineTimes()
                log("relay: %(to_board)d bytes to the board, %(to_host)d to the host" % counts)
            time.sleep(0.005)
            continue
        if board is None:
            board = open_board(board_path)
            poller.register(board, select.POLLIN)
        for fd, mask in events.items():
            if not mask & select.POLLIN:
                continue
            try:
                data = read_burst(fd, quiet_s) if fd == board else os.read(fd, 65536)
            except (BlockingIOError, OSError):
                continue
            if not data:
                continue
            if fd == master:
                times.crossed("to_board", len(data))
                counts["to_board"] += len(data)
                write_all(board, data)
            elif fd == board:
                times.crossed("to_host", len(data))
                counts["to_host"] += len(data)
                write_all(master, data)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--board", help="the simulated board's pty")
    parser.add_argument("--board-dir", help="a folder of ports that come and go (tarvex-target --board caterina)")
    parser.add_argument("--roles", default="2341:8036,2341:0036",
                        help="with --board-dir: the USB ids its devices take in turn, the first device's first")
    parser.add_argument("--ws-port", type=int, default=0)
    parser.add_argument("--host-pty", action="store_true", help="offer a pty instead of a WebSocket")
    parser.add_argument("--baud", type=int, default=115200,
                        help="the line's rate: the board's bytes go on once it has been quiet for a byte's time")
    args = parser.parse_args()
    counts = {"to_board": 0, "to_host": 0}
    try:
        if args.board_dir:
            ws = WebSocketHost(args.ws_port)
            print("WS %d" % ws.port(), flush=True)
            roles = [tuple(int(x, 16) for x in r.split(":")) for r in args.roles.split(",")]
            serve_folder(args.board_dir, ws, roles, counts, 10.0 / args.baud)
        elif args.host_pty:
            serve_pty(args.board, counts, 10.0 / args.baud)
        else:
            ws = WebSocketHost(args.ws_port)
            print("WS %d" % ws.port(), flush=True)
            serve_websocket(args.board, ws, counts, 10.0 / args.baud)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
