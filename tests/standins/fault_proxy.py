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

A fault with a "match" text instead applies to requests, on new connections and on
kept-alive ones alike: the next request whose request line ("PUT /bucket/key HTTP/1.1")
contains the text takes it, "times" times (default 1, -1 for ever):

  {"match": T, "fault": "drop", "after": N}      forward the head and N body bytes, reset
  {"match": T, "fault": "dropdown", "after": N}  forward the request, reset once N bytes of
                                                 its answer came back (an interim "100
                                                 Continue" counts: a PUT that waits for it
                                                 is cut before its body goes upstream)
  {"match": T, "fault": "land"}                  forward the whole request, cut the
                                                 connection when its answer begins (after
                                                 any "100 Continue"): it landed, its
                                                 answer is lost
  {"match": T, "fault": "status", "code": 500}   take the whole request without forwarding
                                                 it, answer that status, close ("body": B
                                                 answers B with it, an XML error reply
                                                 or listing a test plays)
  {"match": T, "fault": "hold"}                  take the whole request without forwarding
                                                 it and never answer; the connection stays
                                                 until the client goes (a process killed
                                                 while its request hangs)
  {"match": T, "fault": "stall"}                 keep the request until "KDFAULT release",
                                                 then forward it (a slow answer, ended when
                                                 the test says)
  {"match": T, "fault": "etag", "etag": V}       forward the request, and its answer with
                                                 the ETag header's value made from V: "%s"
                                                 in V stands for the upstream value without
                                                 its double quotes; V null leaves the
                                                 header out

A rule with "skip": N lets the first N requests it matches through untouched.

The proxy follows the plain HTTP requests of every connection (Content-Length and
chunked bodies) and keeps each request line in order of arrival; other traffic (TLS)
passes unread.

"KDFAULT limit <k>\n" refuses every request from the k-th on (counted as "requests"
lists them, since the last clear): its connection is cut when its head arrives, before
anything of it goes upstream (a crash before the request). "KDFAULT limit <k> land\n" lets
the k-th request through whole and cuts its connection when the answer begins (a crash
after the request landed); later requests are refused. A clear lifts the limit.
"KDFAULT aim <n> <land|cut> <text>\n" sets that limit on the n-th request whose request
line holds text (cut or landed as above); "KDFAULT limitat\n" answers the limit's k once
it is set, else 0.

A control connection sends one line "KDFAULT <json list of faults>\n" to append faults,
or "KDFAULT clear\n" to empty the queues and forget the counts, heads and requests;
either is answered "ok\n", as is "KDFAULT release\n", which lets every stalled request go
(a clear does too; a new "stall" rule holds again). "KDFAULT count\n" answers the number
of connections, "KDFAULT heads\n" a JSON list of the head (request line and header lines) of the first
request of each connection, "KDFAULT requests\n" a JSON list of the request line of every
request. Every cut is a reset that the other side sees at once.
"""

import argparse
import json
import socket
import struct
import threading
import time

QUEUE = []
RULES = []
COUNT = [0]
HEADS = []
REQUESTS = []
LIMIT = [None, False]  # the first request refused (1-based) or None; whether it lands first
AIM = [None, 0, False]  # text, count, land: the limit falls on the count-th request holding text
LOCK = threading.Lock()
RELEASED = threading.Event()  # stalled requests may go
RELEASED.set()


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


def take_rule(line):
    """The rule that applies to a request with this request line, if any."""
    with LOCK:
        REQUESTS.append(line)
        if AIM[0] is not None and LIMIT[0] is None and AIM[0] in line:
            AIM[1] -= 1
            if AIM[1] <= 0:
                LIMIT[0], LIMIT[1] = len(REQUESTS), AIM[2]
                AIM[0] = None
        first, land = LIMIT
        if first is not None and len(REQUESTS) >= first:
            return {"fault": "land" if land and len(REQUESTS) == first else "refused"}
        for rule in RULES:
            if rule["match"] in line:
                if rule.get("skip", 0) > 0:
                    rule["skip"] -= 1
                    continue
                times = rule.get("times", 1)
                if times > 0:
                    rule["times"] = times - 1
                    if times == 1:
                        RULES.remove(rule)
                return dict(rule)
    return None


class RequestStream:
    """Follows the requests a client sends on one connection: records each request line
    and carries out the rule that matches it. feed() answers the bytes to forward and an
    event: None, "cut", or (status code, body) to answer with."""

    def __init__(self):
        self.landed = threading.Event()  # a request of the limit went through: cut its answer
        self.buf = b""
        self.mode = "head"  # head, length, chunk-size, chunk-data, trailer, raw
        self.left = 0
        self.rule = None
        self.body = 0  # body bytes of the current request so far
        # A "dropdown" rule's answer: cut once this many bytes of it came back (set before
        # the request goes upstream, read by the thread that forwards the answers).
        self.answer_limit = None
        self.answer_moved = 0
        # An "etag" rule's value for the head of the answer to come (NO_REWRITE: none).
        self.answer_etag = NO_REWRITE
        self.answer_head = b""

    def swallowing(self):
        return self.rule is not None and self.rule.get("fault") in ("status", "hold")

    def start(self, head):
        lines = head.decode("latin-1").split("\r\n")
        self.rule = take_rule(lines[0])
        self.body = 0
        self.answer_moved = 0
        self.answer_limit = None
        if self.rule is not None and self.rule.get("fault") == "dropdown":
            self.answer_limit = int(self.rule.get("after", 0))
        if self.rule is not None and self.rule.get("fault") == "etag":
            self.answer_etag = self.rule.get("etag")
        length, chunked, expect = 0, False, False
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name, value = name.strip().lower(), value.strip().lower()
            if name == "content-length":
                length = int(value or 0)
            elif name == "transfer-encoding" and "chunked" in value:
                chunked = True
            elif name == "expect" and "100-continue" in value:
                expect = True
        if chunked:
            self.mode = "chunk-size"
        elif length > 0:
            self.mode, self.left = "length", length
        else:
            self.mode = "head"
        return expect

    def finish(self):
        self.mode = "head"
        if self.rule is not None and self.rule.get("fault") == "land":
            self.landed.set()
            return "stop"
        if self.rule is not None and self.rule.get("fault") == "hold":
            return "hold"
        if self.swallowing():
            return int(self.rule.get("code", 500)), self.rule.get("body", "")
        return None

    def feed(self, data, client):
        out = bytearray()
        data = self.buf + data
        self.buf = b""
        pos = 0
        while pos < len(data):
            if self.mode == "raw":
                out += data[pos:]
                break
            if self.mode == "head":
                if not data[pos:pos + 1].isupper():  # no request line (TLS, say): pass it on
                    self.mode = "raw"
                    continue
                end = data.find(b"\r\n\r\n", pos)
                if end < 0:
                    self.buf = data[pos:]
                    if len(self.buf) > 65536:  # not HTTP as we know it: pass it on
                        out += self.buf
                        self.buf, self.mode = b"", "raw"
                    break
                head = data[pos:end + 4]
                pos = end + 4
                expect = self.start(head)
                if self.rule is not None and self.rule.get("fault") == "refused":
                    return out, "cut"
                if self.rule is not None and self.rule.get("fault") == "stall":
                    RELEASED.wait()
                if self.swallowing():
                    if expect:
                        client.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                else:
                    out += head
                if self.mode == "head":
                    event = self.finish()
                    if event is not None:
                        return out, event
                continue
            if self.mode in ("chunk-size", "trailer"):
                end = data.find(b"\r\n", pos)
                if end < 0:
                    self.buf = data[pos:]
                    break
                line = data[pos:end + 2]
                pos = end + 2
                if not self.swallowing():
                    out += line
                if self.mode == "chunk-size":
                    size = int(line.split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        self.mode = "trailer"
                    else:
                        self.mode, self.left = "chunk-data", size + 2  # the data and its CRLF
                elif line == b"\r\n":
                    event = self.finish()
                    if event is not None:
                        return out, event
                continue
            # "length" or "chunk-data"
            piece = data[pos:pos + self.left]
            pos += len(piece)
            self.left -= len(piece)
            if self.rule is not None and self.rule.get("fault") == "drop":
                allowed = int(self.rule.get("after", 0)) - self.body
                if len(piece) >= allowed:
                    out += piece[:max(0, allowed)]
                    return out, "cut"
            self.body += len(piece)
            if not self.swallowing():
                out += piece
            if self.left == 0:
                if self.mode == "chunk-data":
                    self.mode = "chunk-size"
                else:
                    event = self.finish()
                    if event is not None:
                        return out, event
        return out, None


NO_REWRITE = object()


def rewrite_etag(head, template):
    """The answer head with its ETag header's value made from template (None: left out)."""
    lines = head.split(b"\r\n")
    kept = []
    upstream = b""
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"etag":
            upstream = value.strip().strip(b'"')
        else:
            kept.append(line)
    if template is not None:
        kept.insert(0, b"ETag: " + template.encode().replace(b"%s", upstream))
    return b"\r\n".join([lines[0]] + kept)


def take_answer_head(answers, data):
    """With an ETag rewrite pending: holds the answer's bytes until its final head is
    complete, then answers them with that head rewritten (interim "100 Continue" heads
    pass unchanged); b"" while the head is incomplete. Otherwise data as it is."""
    if answers.answer_etag is NO_REWRITE:
        return data
    answers.answer_head += data
    out = b""
    while True:
        end = answers.answer_head.find(b"\r\n\r\n")
        if end < 0:
            return out
        head, rest = answers.answer_head[:end], answers.answer_head[end:]
        if head.split(b" ", 2)[1:2] == [b"100"]:
            out += head + b"\r\n\r\n"
            answers.answer_head = rest[4:]
            continue
        out += rewrite_etag(head, answers.answer_etag) + rest
        answers.answer_head = b""
        answers.answer_etag = NO_REWRITE
        return out


def pump(src, dst, limit, cut, stream=None, answers=None):
    """Forwards src to dst until src ends; limit: cut once that many bytes went across.
    stream: a RequestStream that follows the requests src (the client) sends and carries
    out the rules that match them. answers (answers only): that stream, whose landed
    event means the next bytes are not forwarded but the connection cut, and whose
    answer limit cuts the answer of a "dropdown" request."""
    moved = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                dst.shutdown(socket.SHUT_WR)
                return
            if answers is not None and answers.landed.is_set():
                cut()
                return
            if answers is not None and answers.answer_limit is not None:
                allowed = answers.answer_limit - answers.answer_moved
                if len(data) >= allowed:
                    dst.sendall(data[:max(0, allowed)])
                    cut()
                    return
                answers.answer_moved += len(data)
            if answers is not None:
                data = take_answer_head(answers, data)
            event = None
            if stream is not None:
                out, event = stream.feed(data, src)
                data = bytes(out)
            if limit is not None and moved + len(data) >= limit:
                dst.sendall(data[: max(0, limit - moved)])
                cut()
                return
            moved += len(data)
            if data:
                dst.sendall(data)
            if event == "cut":
                cut()
                return
            if event == "stop":  # the request landed; its answer is cut
                return
            if event == "hold":  # no answer: wait for the client to go
                while src.recv(65536):
                    pass
                cut()
                return
            if event is not None:
                code, body = event
                body = body.encode()
                src.sendall(f"HTTP/1.1 {code} Fault\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
                reset(dst)
                try:
                    src.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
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
                RELEASED.set()
                QUEUE.clear()
                RULES.clear()
                HEADS.clear()
                REQUESTS.clear()
                COUNT[0] = 0
                LIMIT[0], LIMIT[1] = None, False
                AIM[0], AIM[1], AIM[2] = None, 0, False
                client.sendall(b"ok\n")
            elif arg.startswith("limit "):
                words = arg.split()
                LIMIT[0], LIMIT[1] = int(words[1]), len(words) > 2 and words[2] == "land"
                client.sendall(b"ok\n")
            elif arg.startswith("aim "):
                words = arg.split(" ", 3)
                AIM[0], AIM[1], AIM[2] = words[3], int(words[1]), words[2] == "land"
                client.sendall(b"ok\n")
            elif arg == "limitat":
                client.sendall(f"{LIMIT[0] or 0}\n".encode())
            elif arg == "heads":
                client.sendall(json.dumps(HEADS).encode() + b"\n")
            elif arg == "requests":
                client.sendall(json.dumps(REQUESTS).encode() + b"\n")
            elif arg == "count":
                client.sendall(f"{COUNT[0]}\n".encode())
            elif arg == "release":
                RELEASED.set()
                client.sendall(b"ok\n")
            else:
                for fault in json.loads(arg):
                    (RULES if "match" in fault else QUEUE).append(fault)
                    if fault.get("fault") == "stall":
                        RELEASED.clear()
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
        with LOCK:
            REQUESTS.append(head.decode("latin-1").split("\r\n")[0])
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

    up_limit = fault.get("after") if kind == "drop" else None
    down_limit = fault.get("after") if kind == "dropdown" else None
    stream = RequestStream()
    t = threading.Thread(target=pump, args=(client, upstream, up_limit, cut, stream), daemon=True)
    t.start()
    pump(upstream, client, down_limit, cut, answers=stream)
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
    # A small receive window (inherited by every accepted connection) keeps what a
    # client has written but the proxy not yet forwarded small, so a cut after N bytes
    # leaves the client having sent little more than N.
    server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print(f"listening on 127.0.0.1:{server.getsockname()[1]}", flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=handle, args=(client, args.target), daemon=True).start()


if __name__ == "__main__":
    main()
