#!/usr/bin/env python3
"""Sends each case of a request corpus to an HTTP server over a raw socket and checks
the exact answer and whether the server then closed the connection.

Usage: http_corpus.py PORT CORPUS.json [NAME...]

A case has "send" and "answer", each a list of pieces: a text (every character is one
byte, U+0000..U+00FF) or {"repeat": text, "times": n}; "closed": whether the server
closes the connection after its answer; optionally "byte_by_byte": send one byte at a
time. "{date}" in an answer stands for an RFC 1123 date. Prints one line per case and
exits 1 when any case failed.
"""
import json
import re
import select
import socket
import sys
import time
from concurrent.futures import ThreadPoolExecutor

DATE = re.compile(rb"Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT")
DATE_LENGTH = len("Thu, 01 Jan 1970 00:00:00 GMT")


def expand(pieces):
    out = []
    for p in pieces:
        if isinstance(p, str):
            out.append(p.encode("latin-1"))
        else:
            out.append(p["repeat"].encode("latin-1") * p["times"])
    return b"".join(out)


def read_until(sock, wanted, deadline):
    """Reads until wanted bytes came, the peer closed or the deadline passed."""
    data, closed = b"", False
    while len(data) < wanted:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            break
        try:
            piece = sock.recv(65536)
        except ConnectionResetError:
            piece = b""
        if not piece:
            closed = True
            break
        data += piece
    return data, closed


def closes_within(sock, seconds):
    deadline = time.monotonic() + seconds
    extra = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False, extra
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            return False, extra
        try:
            piece = sock.recv(65536)
        except ConnectionResetError:
            return True, extra
        if not piece:
            return True, extra
        extra += piece


def run(port, case):
    send = expand(case["send"])
    expected = expand(case["answer"])
    wanted = len(expected) + expected.count(b"{date}") * (DATE_LENGTH - len("{date}"))
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        try:
            if case.get("byte_by_byte"):
                for i in range(len(send)):
                    sock.sendall(send[i:i + 1])
                    time.sleep(0.002)
            else:
                sock.sendall(send)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may close before it has read everything
        answer, closed = read_until(sock, wanted, time.monotonic() + 10)
        if not closed:
            # More than the answer, or the close, may follow at once.
            closed, extra = closes_within(sock, 2.0 if case["closed"] else 0.3)
            answer += extra
        answer = DATE.sub(b"Date: {date}", answer)
        problems = []
        if answer != expected:
            problems.append("answer %r, expected %r" % (answer[:600], expected[:600]))
        if closed != case["closed"]:
            problems.append("connection %s, expected %s" % ("closed" if closed else "open",
                                                             "closed" if case["closed"] else "open"))
        return problems
    finally:
        sock.close()


def main():
    port = int(sys.argv[1])
    cases = json.load(open(sys.argv[2], encoding="utf-8"))
    names = set(sys.argv[3:])
    if names:
        cases = [c for c in cases if c["name"] in names]
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda c: (c["name"], run(port, c)), cases))
    failed = 0
    for name, problems in results:
        print(("ok   " if not problems else "FAIL ") + name)
        for p in problems:
            print("     " + p)
        failed += bool(problems)
    print("%d cases, %d failed" % (len(results), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
