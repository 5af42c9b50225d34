#!/usr/bin/env python3
"""A small chat-client stand-in for the rich-presence tests.

Listens on a Unix socket, speaks the local IPC (opcode and length as 32-bit
little-endian, then UTF-8 JSON) and reports everything it sees as JSON lines
on stdout. It checks what a strict chat client would: every payload is valid
UTF-8 and JSON without surrogate code points.

usage: presencepeer.py SOCKET_PATH SCENARIO

Scenarios (connection numbers count from 1; misbehaviour is on the first
connection only, later ones are served normally):
  normal          READY after the handshake, answers SET_ACTIVITY
  close4000       CLOSE 4000 instead of READY
  error           answers the first SET_ACTIVITY with an ERROR event
  ping            PING after READY, reports the PONG
  split           READY and replies written one byte at a time
  huge, unknown_opcode, bad_json, not_object, garbage
                  one bad frame after READY
  pingflood       PINGs without ever reading
  stall           READY, then reads nothing until a line on stdin
  holdready       reads the handshake, waits for a line on stdin, reports
                  what else arrived before READY, then goes on normally
"""

import json
import os
import select
import socket
import struct
import sys
import time

OP_HANDSHAKE, OP_FRAME, OP_CLOSE, OP_PING, OP_PONG = range(5)


def report(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def has_surrogate(value):
    if isinstance(value, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if isinstance(value, dict):
        return any(has_surrogate(k) or has_surrogate(v) for k, v in value.items())
    if isinstance(value, list):
        return any(has_surrogate(v) for v in value)
    return False


class Closed(Exception):
    pass


class Conn:
    def __init__(self, sock, number):
        self.sock = sock
        self.number = number
        self.buffer = b""
        self.ping_payload = None

    def read_exact(self, size):
        while len(self.buffer) < size:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Closed()
            self.buffer += chunk
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def read_frame(self, before_ready=False):
        op, length = struct.unpack("<II", self.read_exact(8))
        payload = self.read_exact(length)
        event = {"ev": "frame", "conn": self.number, "op": op, "size": length}
        if before_ready:
            event["before_ready"] = True
        try:
            text = payload.decode("utf-8")
            event["utf8"] = True
        except UnicodeDecodeError:
            text = payload.decode("utf-8", "replace")
            event["utf8"] = False
        try:
            obj = json.loads(text) if text else None
            event["json"] = obj
            event["surrogates"] = has_surrogate(obj)
        except ValueError:
            event["json"] = None
            event["bad_json"] = True
        event["raw"] = text
        report(**event)
        return op, payload, event.get("json")

    def send(self, data, bytewise=False):
        if bytewise:
            for i in range(len(data)):
                self.sock.sendall(data[i:i + 1])
                time.sleep(0.002)
        else:
            self.sock.sendall(data)

    def send_frame(self, op, obj, bytewise=False):
        payload = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
        self.send(struct.pack("<II", op, len(payload)) + payload, bytewise)


READY = {"cmd": "DISPATCH", "evt": "READY", "nonce": None,
         "data": {"v": 1, "user": {"id": "42", "username": "tester", "discriminator": "0"}}}


def wait_for_stdin_line():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)


def drain_now(conn):
    """Reports whatever is already in the socket, without waiting for more."""
    conn.sock.setblocking(False)
    try:
        while True:
            try:
                chunk = conn.sock.recv(65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            conn.buffer += chunk
    finally:
        conn.sock.setblocking(True)
    while len(conn.buffer) >= 8:
        _, length = struct.unpack("<II", conn.buffer[:8])
        if len(conn.buffer) < 8 + length:
            break
        conn.read_frame(before_ready=True)


def serve_commands(conn, scenario, bytewise=False):
    sent_error = False
    while True:
        op, payload, obj = conn.read_frame()
        if op == OP_PONG:
            report(ev="pong", conn=conn.number, match=payload == conn.ping_payload)
        elif op == OP_FRAME and isinstance(obj, dict) and obj.get("cmd") == "SET_ACTIVITY":
            args = obj.get("args", {})
            if scenario == "error" and not sent_error and "activity" in args:
                sent_error = True
                conn.send_frame(OP_FRAME, {"cmd": "SET_ACTIVITY", "evt": "ERROR", "nonce": obj.get("nonce"),
                                           "data": {"code": 4000,
                                                    "message": 'child "activity" fails because "state" is bad'}})
            else:
                conn.send_frame(OP_FRAME, {"cmd": "SET_ACTIVITY", "evt": None, "nonce": obj.get("nonce"),
                                           "data": args.get("activity")}, bytewise)


BAD_FRAMES = {
    "huge": struct.pack("<II", OP_FRAME, 70000) + b"{" + b" " * 4000,
    "unknown_opcode": struct.pack("<II", 9, 2) + b"{}",
    "bad_json": struct.pack("<II", OP_FRAME, 9) + b'{"cmd":"D',
    "not_object": struct.pack("<II", OP_FRAME, 7) + b'"READY"',
    "garbage": bytes(range(255, 223, -1)),
}


def serve(conn, scenario):
    first = conn.number == 1
    conn.read_frame()  # handshake
    if not first:
        scenario = "normal"

    if scenario == "close4000":
        conn.send_frame(OP_CLOSE, {"code": 4000, "message": "Invalid Client ID"})
        while True:
            conn.read_frame()
    if scenario == "holdready":
        report(ev="waiting", conn=conn.number)
        wait_for_stdin_line()
        drain_now(conn)

    conn.send_frame(OP_FRAME, READY, bytewise=scenario == "split")

    if scenario == "ping":
        conn.ping_payload = json.dumps({"nonce": "ping \"1\" \u00e9"}, ensure_ascii=False).encode()
        conn.send_frame(OP_PING, conn.ping_payload)
    elif scenario in BAD_FRAMES:
        conn.send(BAD_FRAMES[scenario])
        while True:
            conn.read_frame()
    elif scenario == "pingflood":
        ping = struct.pack("<II", OP_PING, 1024) + b'{"p":"' + b"x" * 1016 + b'"}'
        while True:
            conn.send(ping * 64)
    elif scenario == "stall":
        report(ev="stalled", conn=conn.number)
        wait_for_stdin_line()

    serve_commands(conn, scenario, bytewise=scenario == "split")


def main():
    path, scenario = sys.argv[1], sys.argv[2]
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    report(ev="listening", uid=os.geteuid())
    number = 0
    while True:
        sock, _ = listener.accept()
        number += 1
        report(ev="accepted", conn=number)
        conn = Conn(sock, number)
        try:
            serve(conn, scenario)
        except (Closed, ConnectionError):
            pass
        report(ev="closed", conn=number)
        sock.close()


if __name__ == "__main__":
    main()
