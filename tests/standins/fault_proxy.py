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
or "KDFAULT clear\n" to empty the queue and forget the counts and heads; either is
answered "ok\n". "KDFAULT count\n" answers the number of connections, "KDFAULT heads\n"
a JSON list of the head (request line and header lines) of the first request of each
connection. Every cut is a reset that the other side sees at once.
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
