#!/usr/bin/env python3
"""A fault-injecting TCP proxy in front of a test peer.

  fault_proxy.py --target 127.0.0.1:<port>

Listens on 127.0.0.1 (free port) and prints "listening on 127.0.0.1:<port>". Each new
connection takes the next fault from the queue (or none) and forwards otherwise:

  {"fault": "refuse"}                 close at once (connection refused-like)
  {"fault": "reset"}                  reset at once
  {"fault": "drop", "after": N}       forward, then reset once N bytes went upstream
  {"fault": "dropdown", "after": N}   forward, then reset once N bytes came back
  {"fault": "delay", "ms": N}         wait N ms before connecting upstream
  {"fault": "status", "code": 503}    read the request head, answer that status, close

A control connection sends one line "KDFAULT <json list of faults>\n" to append faults,
or "KDFAULT clear\n" to empty the queue and forget the counts, heads and the request
limit; either is answered "ok\n". "KDFAULT count\n" answers the number of connections,
"KDFAULT heads\n" a JSON list of the head (request line and header lines) of the first
request of each connection. Every cut is a reset that the other side sees at once.

Plain HTTP requests are also counted one by one, on every connection (bodies framed by
Content-Length or chunked): "KDFAULT requests\n" answers how many request heads arrived
since the last clear. "KDFAULT limit <k>\n" refuses every request from the k-th on: its
connection is cut when its head arrives, before anything of it goes upstream (a crash
before the request). "KDFAULT limit <k> land\n" lets the k-th request through whole and
cuts its connection when the answer begins (a crash after the request landed); later
requests are refused. "KDFAULT fail <status> <text>\n" answers every later request
whose request line begins with text (a method and a path: "PUT /bucket/name") with
that status itself, never forwarding it, and closes the connection. Connections with a
per-connection fault are not counted.
"""

import argparse
import json
import socket
import struct
import threading
import time

QUEUE = []
COUNT = [0]
HEADS = []
LOCK = threading.Lock()
REQUESTS = [0]
LIMIT = [None, False]  # the first refused request (1-based) or None; whether it lands first
FAILS = []  # (request line prefix, status) of requests answered here
METHODS = (b"GET ", b"PUT ", b"POST ", b"HEAD ", b"DELETE ", b"OPTIONS ", b"PATCH ")


def reset(sock):
    """Ends the connection with a reset. The socket is shut down first: a thread blocked
    reading it wakes up, and the close that follows is the socket's last, so the reset is
    sent at once instead of leaving the peer waiting."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


def pump(src, dst, limit, on_limit):
    moved = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                dst.shutdown(socket.SHUT_WR)
                return
            if limit is not None and moved + len(data) >= limit:
                dst.sendall(data[: max(0, limit - moved)])
                on_limit()
                return
            moved += len(data)
            dst.sendall(data)
    except OSError:
        return


def body_framing(head):
    """What a request head says of its body: its Content-Length, whether it is chunked,
    and whether the client waits for a 100 before sending it."""
    length, chunked, waits = 0, False, False
    for raw in head.split(b"\r\n")[1:]:
        name, _, value = raw.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value.strip() or b"0")
        elif name == b"transfer-encoding" and b"chunked" in value.lower():
            chunked = True
        elif name == b"expect" and b"100-continue" in value.lower():
            waits = True
    return length, chunked, waits


def failed_status(head):
    """The status of a request the proxy answers itself, or None."""
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    with LOCK:
        for prefix, status in FAILS:
            if line.startswith(prefix):
                return status
    return None


def next_request_verdict():
    """Counts one request head; answers "pass", "refuse" or "land"."""
    with LOCK:
        REQUESTS[0] += 1
        n = REQUESTS[0]
        first, land = LIMIT
        if first is None or n < first:
            return "pass"
        if n == first and land:
            return "land"
        return "refuse"


class RequestPump:
    """Forwards requests from client to upstream one by one, counting each head and
    obeying the request limit. Bodies are framed by Content-Length or chunked coding."""

    def __init__(self, client, upstream, cut):
        self.client = client
        self.upstream = upstream
        self.cut = cut
        self.buf = b""
        self.cut_on_answer = threading.Event()

    def read_more(self):
        data = self.client.recv(65536)
        if not data:
            return False
        self.buf += data
        return True

    def take(self, n):
        """Forwards exactly n body bytes."""
        while n > 0:
            if not self.buf and not self.read_more():
                raise EOFError
            part = self.buf[:n]
            self.buf = self.buf[len(part):]
            self.upstream.sendall(part)
            n -= len(part)

    def line(self):
        while b"\r\n" not in self.buf:
            if not self.read_more():
                raise EOFError
        i = self.buf.index(b"\r\n") + 2
        text, self.buf = self.buf[:i], self.buf[i:]
        self.upstream.sendall(text)
        return text

    def answer(self, head, status):
        """Answers the request itself: the body is read unless the client waits for a 100
        first, then the status, and the connection ends."""
        length, _, waits = body_framing(head)
        if not waits:
            while len(self.buf) < length and self.read_more():
                pass
        self.client.sendall(f"HTTP/1.1 {status} Fault\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
        try:
            self.client.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        reset(self.upstream)  # ends the answer pump; nothing of the request went there

    def run(self):
        try:
            while True:
                while b"\r\n\r\n" not in self.buf:
                    if not self.read_more():
                        self.upstream.shutdown(socket.SHUT_WR)
                        return
                end = self.buf.index(b"\r\n\r\n") + 4
                head, self.buf = self.buf[:end], self.buf[end:]
                verdict = next_request_verdict()
                if verdict == "refuse":
                    self.cut()
                    return
                status = failed_status(head)
                if status is not None:
                    self.answer(head, status)
                    return
                self.upstream.sendall(head)
                length, chunked, _ = body_framing(head)
                if chunked:
                    while True:
                        size = int(self.line().split(b";")[0].strip() or b"0", 16)
                        if size == 0:
                            while self.line() != b"\r\n":
                                pass
                            break
                        self.take(size + 2)
                else:
                    self.take(length)
                if verdict == "land":
                    self.cut_on_answer.set()
                    return
        except (OSError, EOFError, ValueError):
            return


def pump_answers(upstream, client, request_pump, cut):
    try:
        while True:
            data = upstream.recv(65536)
            if not data:
                client.shutdown(socket.SHUT_WR)
                return
            if request_pump.cut_on_answer.is_set():
                cut()
                return
            client.sendall(data)
    except OSError:
        return


def handle(client, target):
    first = b""
    client.settimeout(0.3)
    try:
        first = client.recv(65536, socket.MSG_PEEK)
    except (socket.timeout, OSError):
        pass
    client.settimeout(None)
    if first.startswith(b"KDFAULT "):
        line = b""
        while not line.endswith(b"\n"):
            chunk = client.recv(65536)
            if not chunk:
                break
            line += chunk
        arg = line[len(b"KDFAULT "):].strip().decode()
        with LOCK:
            if arg == "clear":
                QUEUE.clear()
                HEADS.clear()
                COUNT[0] = 0
                REQUESTS[0] = 0
                LIMIT[0], LIMIT[1] = None, False
                FAILS.clear()
                client.sendall(b"ok\n")
            elif arg == "requests":
                client.sendall(f"{REQUESTS[0]}\n".encode())
            elif arg.startswith("fail "):
                _, status, prefix = arg.split(" ", 2)
                FAILS.append((prefix, int(status)))
                client.sendall(b"ok\n")
            elif arg.startswith("limit "):
                words = arg.split()
                LIMIT[0], LIMIT[1] = int(words[1]), len(words) > 2 and words[2] == "land"
                client.sendall(b"ok\n")
            elif arg == "heads":
                client.sendall(json.dumps(HEADS).encode() + b"\n")
            elif arg == "count":
                client.sendall(f"{COUNT[0]}\n".encode())
            else:
                QUEUE.extend(json.loads(arg))
                client.sendall(b"ok\n")
        client.close()
        return

    with LOCK:
        COUNT[0] += 1
        fault = QUEUE.pop(0) if QUEUE else {}
        HEADS.append(first.partition(b"\r\n\r\n")[0].decode("latin-1"))
    kind = fault.get("fault")
    if kind == "refuse":
        client.close()
        return
    if kind == "reset":
        reset(client)
        return
    if kind == "status":
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(65536)
            if not data:
                break
            head += data
        code = int(fault.get("code", 503))
        client.sendall(f"HTTP/1.1 {code} Fault\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
        client.close()
        return
    if kind == "delay":
        time.sleep(int(fault.get("ms", 1000)) / 1000.0)
    host, _, port = target.rpartition(":")
    try:
        upstream = socket.create_connection((host, int(port)))
    except OSError:
        reset(client)
        return

    def cut():
        reset(client)
        reset(upstream)

    if not kind and first.startswith(METHODS):
        requests = RequestPump(client, upstream, cut)
        t = threading.Thread(target=requests.run, daemon=True)
        t.start()
        pump_answers(upstream, client, requests, cut)
        t.join(timeout=5)
    else:
        up_limit = fault.get("after") if kind == "drop" else None
        down_limit = fault.get("after") if kind == "dropdown" else None
        t = threading.Thread(target=pump, args=(client, upstream, up_limit, cut), daemon=True)
        t.start()
        pump(upstream, client, down_limit, cut)
        t.join(timeout=5)
    for s in (client, upstream):
        try:
            s.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", required=True)
    args = ap.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print(f"listening on 127.0.0.1:{server.getsockname()[1]}", flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=handle, args=(client, args.target), daemon=True).start()


if __name__ == "__main__":
    main()
