#!/usr/bin/env python3
"""Carries a board's serial bytes between the pty of a simulated board and a host.

The host is either one WebSocket client on 127.0.0.1 (the page's stand-in for
navigator.serial: binary messages are the line's bytes, text messages its
settings and signals) or, with --host-pty, a program that opens a pty this relay
makes (tarvex-cli). Both go through the same loop, so their times compare.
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
import struct
import sys
import termios
import time
import tty

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def log(text):
    print(text, file=sys.stderr, flush=True)


def open_board(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


def write_all(fd, data):
    view = memoryview(data)
    while view:
        try:
            n = os.write(fd, view)
            view = view[n:]
        except BlockingIOError:
            select.select([], [fd], [], 1.0)


class WebSocketHost:
    """One client at a time; a frame parser for what browsers send (masked)."""

    def __init__(self, port):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(1)
        self.conn = None
        self.buffer = b""

    def port(self):
        return self.server.getsockname()[1]

    def accept(self):
        conn, _ = self.server.accept()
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
                payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
            self.buffer = b[at + n:]
            yield opcode, payload


def serve_websocket(board_path, ws, counts):
    while True:
        if not ws.accept():
            continue
        board = None
        try:
            while True:
                fds = [ws.conn] + ([board] if board is not None else [])
                readable, _, _ = select.select(fds, [], [])
                if board is not None and board in readable:
                    try:
                        data = os.read(board, 65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    if not data:
                        # The board's end closed: the adapter is gone.
                        ws.send(json.dumps({"gone": True}).encode(), opcode=1)
                        raise ConnectionError("the board's pty closed")
                    if data:
                        counts["to_host"] += len(data)
                        ws.send(data)
                if ws.conn in readable:
                    for opcode, payload in ws.frames():
                        if opcode == 8:
                            raise ConnectionError("host closed")
                        if opcode == 1:
                            message = json.loads(payload)
                            log("relay: " + json.dumps(message))
                            if "open" in message and board is None:
                                board = open_board(board_path)
                            if message.get("close"):
                                raise ConnectionError("host closed")
                        elif opcode == 2 and board is not None:
                            counts["to_board"] += len(payload)
                            write_all(board, payload)
                        elif opcode == 9:
                            ws.send(payload, opcode=10)
        except (ConnectionError, OSError) as e:
            log("relay: %s" % e)
        finally:
            if board is not None:
                os.close(board)
            ws.conn.close()
            ws.conn = None
            log("relay: %(to_board)d bytes to the board, %(to_host)d to the host" % counts)


def serve_pty(board_path, counts):
    master, slave = os.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    # No slave descriptor of our own: the master hangs up exactly while no host
    # has the pty open, which is how the relay sees the host come and go.
    os.close(slave)
    os.set_blocking(master, False)
    print("HOSTPTY " + name, flush=True)
    board = None
    poller = select.poll()
    poller.register(master, select.POLLIN)
    while True:
        events = dict(poller.poll(1000 if board is not None else 20))
        if events.get(master, 0) & select.POLLHUP:
            if board is not None:
                poller.unregister(board)
                os.close(board)
                board = None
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
                data = os.read(fd, 65536)
            except (BlockingIOError, OSError):
                continue
            if fd == master:
                counts["to_board"] += len(data)
                write_all(board, data)
            elif fd == board:
                counts["to_host"] += len(data)
                write_all(master, data)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--board", required=True, help="the simulated board's pty")
    parser.add_argument("--ws-port", type=int, default=0)
    parser.add_argument("--host-pty", action="store_true", help="offer a pty instead of a WebSocket")
    args = parser.parse_args()
    counts = {"to_board": 0, "to_host": 0}
    try:
        if args.host_pty:
            serve_pty(args.board, counts)
        else:
            ws = WebSocketHost(args.ws_port)
            print("WS %d" % ws.port(), flush=True)
            serve_websocket(args.board, ws, counts)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
