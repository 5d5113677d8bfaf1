#!/usr/bin/env python3
"""Opens connections to the volume that each send a PROPFIND head announcing a body of
1000 bytes and then trickle that body, one byte a second, until killed.

Usage: slow_bodies.py PORT COUNT [BASIC-CREDENTIALS]

Prints "holding COUNT" once every head was sent. Then, each second, reads what came back
and prints "answered N" (connections that got an answer) and "closed N" (connections the
server closed).
"""
import select
import socket
import sys


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    credentials = sys.argv[3] if len(sys.argv) > 3 else ""
    head = "PROPFIND /disk/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nDepth: 0\r\nContent-Length: 1000\r\n" % port
    if credentials:
        head += "Authorization: Basic %s\r\n" % credentials
    head += "\r\n<"
    sockets = []
    for _ in range(count):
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
