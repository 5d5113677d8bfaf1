#!/usr/bin/env python3
"""Opens connections to the volume that each send a request head (PROPFIND of /disk/, or
PUT of /disk/slow<n>.txt) announcing a body of 1000 bytes and then trickle that body, one
byte a second, until killed.

Usage: slow_bodies.py PORT COUNT PROPFIND|PUT [BASIC-CREDENTIALS]

Prints "holding COUNT" once every head was sent. Then, each second, reads what came back
and prints "answered N" (connections that got an answer) and "closed N" (connections the
server closed).
"""
import select
import socket
import sys


def main():
    port, count, method = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    credentials = sys.argv[4] if len(sys.argv) > 4 else ""
    sockets = []
    for n in range(count):
        target = "/disk/" if method == "PROPFIND" else "/disk/slow%d.txt" % n
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nDepth: 0\r\nContent-Length: 1000\r\n" % (method, target, port)
        if credentials:
            head += "Authorization: Basic %s\r\n" % credentials
        head += "\r\n<"
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head.encode())
        sockets.append(s)
    print("holding %d" % count, flush=True)
    answered, closed = set(), set()
    while True:
        readable, _, _ = select.select([s for s in sockets if s not in closed], [], [], 1.0)
        for s in readable:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                answered.add(s)
            else:
                closed.add(s)
        for s in sockets:
            if s in closed:
                continue
            try:
                s.send(b" ")
            except OSError:
                closed.add(s)
        print("answered %d closed %d" % (len(answered), len(closed)), flush=True)


if __name__ == "__main__":
    main()
