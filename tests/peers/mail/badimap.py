#!/usr/bin/env python3
"""A scripted IMAP server on loopback that answers with broken replies: each FETCH
of a message gets the next of a truncated literal (then the connection drops), a
literal larger than any client takes, a malformed FETCH response, and a line of
megabytes without an end (then the connection drops); every fourth connection is
greeted with garbage. Prints {"port": N} when ready; records what it did, one JSON
line per event, in --log. Runs until it is terminated."""
import argparse
import json
import os
import re
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peerframe import tcp_server  # noqa: E402

FETCH_FAULTS = ["truncated", "oversized", "malformed", "endless-line"]
MAIL = (b"From: alice@example.test\r\nTo: sms@example.test\r\nSubject: Req 1\r\n"
        b"Message-ID: <bad-1@example.test>\r\n\r\n<SMS><PhoneNumber>+41790000000</PhoneNumber>"
        b"<Text>Hi</Text></SMS>\r\n")


class State:
    def __init__(self, log):
        self.lock = threading.Lock()
        self.connections = 0
        self.fetches = 0
        self.log = log

    def record(self, **event):
        with self.lock:
            with open(self.log, "a") as f:
                f.write(json.dumps(event) + "\n")


def serve(conn, state):
    """One connection; the frame closes it."""
    with state.lock:
        state.connections += 1
        n = state.connections
    f = conn.makefile("rb")
    if n % 4 == 0:
        state.record(event="garbage-greeting")
        conn.sendall(b"\x00\xff garbage \x01\r\n")
        return
    conn.sendall(b"* OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] scripted\r\n")
    while True:
        line = f.readline(65536)
        if not line:
            return
        # Literals ({n} at the end of a line) come after a continuation.
        while re.search(rb"\{(\d+)\}\r?\n$", line):
            size = int(re.search(rb"\{(\d+)\}\r?\n$", line).group(1))
            conn.sendall(b"+ go ahead\r\n")
            data = f.read(size)
            rest = f.readline(65536)
            if data is None or len(data) < size or not rest:
                return
            line = line[:line.rfind(b"{")] + b'"literal"' + rest
        parts = line.decode(errors="replace").rstrip("\r\n").split(" ")
        state.record(event="command", line=" ".join(parts[1:2]))
        tag, cmd = parts[0], " ".join(parts[1:3]).upper()
        word = parts[1].upper() if len(parts) > 1 else ""
        if word == "CAPABILITY":
            conn.sendall(b"* CAPABILITY IMAP4rev1 UIDPLUS MOVE\r\n" + tag.encode() + b" OK done\r\n")
        elif word in ("LOGIN", "NOOP", "CREATE", "SUBSCRIBE"):
            conn.sendall(tag.encode() + b" OK done\r\n")
        elif word in ("SELECT", "EXAMINE"):
            conn.sendall(b"* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag.encode() +
                         b" OK [READ-WRITE] done\r\n")
        elif word == "LIST":
            conn.sendall(b'* LIST () "/" INBOX\r\n* LIST () "/" SMS\r\n' + tag.encode() + b" OK done\r\n")
        elif word == "LOGOUT":
            conn.sendall(b"* BYE\r\n" + tag.encode() + b" OK done\r\n")
            return
        elif "SEARCH" in cmd:
            conn.sendall(b"* SEARCH 1 x -3 99999999999999\r\n" + tag.encode() + b" OK done\r\n")
        elif "FETCH" in cmd:
            with state.lock:
                fault = FETCH_FAULTS[state.fetches % len(FETCH_FAULTS)]
                state.fetches += 1
            state.record(event=fault)
            if fault == "truncated":
                conn.sendall(b"* 1 FETCH (UID 1 BODY[] {%d}\r\n" % (len(MAIL) * 10) + MAIL[:40])
                return
            if fault == "oversized":
                conn.sendall(b"* 1 FETCH (UID 1 BODY[] {99999999999}\r\n" + MAIL + b")\r\n" +
                             tag.encode() + b" OK done\r\n")
            elif fault == "malformed":
                conn.sendall(b"* 1 FETCH (UID 1 BODY[] ((( \"unterminated\r\n* 1 FETCH )))(\r\n" +
                             tag.encode() + b" OK done\r\n")
            else:
                chunk = b"y" * (1 << 20)
                for _ in range(8):
                    conn.sendall(chunk)
                return
        else:
            conn.sendall(tag.encode() + b" OK done\r\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    state = State(args.log)
    srv = tcp_server(lambda conn: serve(conn, state))
    sys.stdout.write(json.dumps({"port": srv.getsockname()[1]}) + "\n")
    sys.stdout.flush()
    threading.Event().wait()


if __name__ == "__main__":
    main()
