#!/usr/bin/env python3
"""A stand-in for the maker's relay server, which forwards framed messages between parties
(the frame format is in docs/relay-frames.md).

  relay_standin.py [--ticket TICKET] [--poll-seconds N] [--cert C --key K]

Listens on 127.0.0.1 (free port) and prints "listening on 127.0.0.1:<port>"; with
--cert/--key it speaks TLS and announces a plain control listener first ("control on
127.0.0.1:<port>"), which answers every path as well.

  GET  /gateway/receive?ticket=&token=   the long poll of the party named by the token (its
       address: the first 16 bytes of MD5 over the token). 403 when --ticket is given and
       the ticket differs. Streams the frames queued for the party as chunks, a space
       every 250 ms while idle, and ends after --poll-seconds (default 20). A new poll of
       the same token ends the one before.
  POST /gateway/send?token=              body: one frame. 400 unless it is one whole frame
       of a known token. The frame goes, with the sender's address in place of the
       destination and the receiver's next packet number (from 0), to:
         the empty address, class 1: "join\\n<name>" joins the channel <name> (address: MD5
         over "channel:" and the name) and is answered (class 1, operation 3, same id) with
         the address in hex, a line feed, the number of members, a line feed and the
         joining party's own address in hex; the other members get
         the notice ">one" (class 1, operation 2) from the channel's address;
         a channel's address: every other member;
         the echo address (16 bytes 0xEE): requests are answered, once all their frames are
         in, with a reply of the same class, id and contents;
         a party's address: that party.

Faults (POST /control/faults, a JSON object; each key stays until changed):
  pad           spaces sent before every frame
  split         frames go out in pieces of this many bytes (one chunk each, 2 ms apart)
  garbage       base64 bytes sent once before the next frame
  reply_delay_ms   the echo waits this long before replying
  reply_fragment   the echo's replies go out in fragments of this size ...
  reply_interval_ms  ... this long apart
  send_status   every send is answered with this status (the frame is dropped)
  poll_seconds  polls begun from now on last this long (instead of --poll-seconds)

Control paths (besides requests, clear and script of http_standin.py):
  /control/parties          JSON list of {token, ticket, address (hex), polls, polling}
  /control/frames           JSON list of the frames sent: token, party (hex), packet,
                            class, operation, id, fragment, total
  /control/drop[?token=]    ends the current polls (all, or the token's) with a TCP reset
  /control/inject?address=  POST raw bytes into that party's stream, as they are
  /control/notice?channel=&text=   a class 1 notice from the channel to its members
  /control/faults           POST the faults object
"""

import argparse
import base64
import binascii
import hashlib
import json
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_standin as hs  # noqa: E402  (the shared service plumbing)

MAGIC = b"\xbe\xef\x00\x00"
HEADER = 36
EMPTY = bytes(16)
ECHO = b"\xee" * 16


def frame(party, packet, cls, operation, message_id, contents, total=None):
    total = len(contents) if total is None else total
    return (struct.pack(">IHHI", 0xBEEF0000, HEADER, len(contents), total) + party +
            struct.pack(">BBHI", packet, cls, operation, message_id) + contents)


def frames(party, cls, operation, message_id, contents, size=65535):
    """The fragments of one message (packet numbers filled in on delivery)."""
    out = []
    for at in range(0, max(len(contents), 1), size):
        out.append((party, cls, operation, message_id, contents[at:at + size], len(contents)))
    return out


def address_of(text):
    return hashlib.md5(text.encode()).digest()


class Party:
    def __init__(self, token, ticket):
        self.token = token
        self.ticket = ticket
        self.address = address_of(token)
        self.queue = []           # raw bytes to stream
        self.packet = 0           # next packet number to this party
        self.polls = 0
        self.generation = 0       # a new poll ends the older one
        self.polling = False
        self.drop = False


class Relay(hs.Service):
    def __init__(self, ticket, poll_seconds):
        self.ticket = ticket
        self.poll_seconds = poll_seconds
        self.cond = threading.Condition()
        self.reset_state()

    def reset_state(self):
        self.parties = {}         # token -> Party
        self.channels = {}        # name -> [tokens]
        self.sent = []
        self.partial = {}         # (sender, id) -> bytes, of messages to the echo
        self.faults = {}

    def clear(self):
        with self.cond:
            for p in self.parties.values():
                p.drop = True
            self.reset_state()
            self.cond.notify_all()

    def by_address(self, address):
        for p in self.parties.values():
            if p.address == address:
                return p
        return None

    def queue_message(self, party, sender, cls, operation, message_id, contents, size=65535):
        """Queues a message to party in fragments (with the cond held)."""
        for (_, c, op, mid, piece, total) in frames(sender, cls, operation, message_id, contents, size):
            party.queue.append(frame(sender, party.packet & 0xFF, c, op, mid, piece, total))
            party.packet += 1
        self.cond.notify_all()

    # The relay's side of a send.

    def take_frame(self, token, body):
        with self.cond:
            sender = self.parties.get(token)
            if sender is None or len(body) < HEADER or body[:4] != MAGIC:
                return 400
            _, hlen, flen, total = struct.unpack(">IHHI", body[0:12])
            party = body[12:28]
            packet, cls, operation, message_id = struct.unpack(">BBHI", body[28:36])
            contents = body[HEADER:]
            if hlen != HEADER or flen != len(contents):
                return 400
            self.sent.append({"token": token, "party": party.hex(), "packet": packet, "class": cls,
                              "operation": operation, "id": message_id, "fragment": flen, "total": total})
            status = int(self.faults.get("send_status", 200))
            if status != 200:
                return status
            if party == EMPTY and cls == 1:
                self.control_message(sender, message_id, contents)
            elif party == ECHO:
                key = (token, message_id)
                whole = self.partial.pop(key, b"") + contents
                if len(whole) < total:
                    self.partial[key] = whole
                elif operation == 2:
                    threading.Thread(target=self.echo, args=(sender, cls, message_id, whole), daemon=True).start()
            else:
                members = self.channel_members(party)
                if members is not None:
                    targets = [self.parties[t] for t in members if t != token and t in self.parties]
                else:
                    target = self.by_address(party)
                    targets = [target] if target else []
                for target in targets:
                    target.queue.append(frame(sender.address, target.packet & 0xFF, cls, operation, message_id,
                                              contents, total))
                    target.packet += 1
                self.cond.notify_all()
            return 200

    def channel_members(self, address):
        for name, members in self.channels.items():
            if address_of("channel:" + name) == address:
                return members
        return None

    def control_message(self, sender, message_id, contents):
        command, _, name = contents.decode("utf-8", "replace").partition("\n")
        if command != "join":
            return
        members = self.channels.setdefault(name, [])
        if sender.token not in members:
            members.append(sender.token)
        channel = address_of("channel:" + name)
        reply = (channel.hex() + "\n" + str(len(members)) + "\n" + sender.address.hex()).encode()
        self.queue_message(sender, EMPTY, 1, 3, message_id, reply)
        for t in members:
            if t != sender.token and t in self.parties:
                self.queue_message(self.parties[t], channel, 1, 2, 0, b">one")

    def echo(self, sender, cls, message_id, contents):
        time.sleep(int(self.faults.get("reply_delay_ms", 0)) / 1000.0)
        size = int(self.faults.get("reply_fragment", 65535))
        interval = int(self.faults.get("reply_interval_ms", 0)) / 1000.0
        pieces = frames(ECHO, cls, 3, message_id, contents, size)
        for i, (_, c, op, mid, piece, total) in enumerate(pieces):
            if i and interval:
                time.sleep(interval)
            with self.cond:
                sender.queue.append(frame(ECHO, sender.packet & 0xFF, c, op, mid, piece, total))
                sender.packet += 1
                self.cond.notify_all()

    # The long poll.

    def stream(self, party, generation):
        deadline = time.monotonic() + float(self.faults.get("poll_seconds", self.poll_seconds))
        idle_since = time.monotonic()
        try:
            while time.monotonic() < deadline:
                with self.cond:
                    if party.drop:
                        party.drop = False
                        raise hs.Reset()
                    if party.generation != generation:
                        return
                    if not party.queue:
                        self.cond.wait(0.2)
                        # A drop or a newer poll that came during the wait leaves the queue
                        # to the next poll.
                        if party.drop:
                            party.drop = False
                            raise hs.Reset()
                        if party.generation != generation:
                            return
                    items, party.queue = party.queue, []
                    pad = int(self.faults.get("pad", 0))
                    split = int(self.faults.get("split", 0))
                    garbage = self.faults.pop("garbage", None)
                if not items:
                    if time.monotonic() - idle_since >= 0.25:
                        idle_since = time.monotonic()
                        yield b" "
                    continue
                idle_since = time.monotonic()
                for item in items:
                    if garbage:
                        yield base64.b64decode(garbage)
                        garbage = None
                    if pad:
                        yield b" " * pad
                    if split:
                        for at in range(0, len(item), split):
                            yield item[at:at + split]
                            time.sleep(0.002)
                    else:
                        yield item
        finally:
            with self.cond:
                if party.generation == generation:
                    party.polling = False

    def answer(self, method, path, query, headers, body):
        if path == "/gateway/receive" and method == "GET":
            ticket = query.get("ticket", [""])[0]
            token = query.get("token", [""])[0]
            if not token or not ticket or (self.ticket is not None and ticket != self.ticket):
                return 403, [], b"refused"
            with self.cond:
                party = self.parties.get(token)
                if party is None:
                    party = self.parties[token] = Party(token, ticket)
                party.polls += 1
                party.generation += 1
                party.polling = True
                party.drop = False
                generation = party.generation
                self.cond.notify_all()
            return 200, [("Content-Type", "application/octet-stream")], self.stream(party, generation)
        if path == "/gateway/send" and method == "POST":
            status = self.take_frame(query.get("token", [""])[0], body)
            return status, [], b"" if status == 200 else b"refused"
        return 404, [], b"not found"

    def control(self, what, query, body):
        with self.cond:
            if what == "parties":
                out = [{"token": p.token, "ticket": p.ticket, "address": p.address.hex(), "polls": p.polls,
                        "polling": p.polling} for p in self.parties.values()]
                return 200, json.dumps(out).encode()
            if what == "frames":
                return 200, json.dumps(self.sent).encode()
            if what == "drop":
                token = query.get("token", [None])[0]
                for p in self.parties.values():
                    if token is None or p.token == token:
                        p.drop = p.polling
                self.cond.notify_all()
                return 200, b""
            if what == "inject":
                party = self.by_address(binascii.unhexlify(query.get("address", [""])[0]))
                if party is None:
                    return 404, b""
                party.queue.append(body)
                self.cond.notify_all()
                return 200, b""
            if what == "notice":
                name = query.get("channel", [""])[0]
                for t in self.channels.get(name, []):
                    if t in self.parties:
                        self.queue_message(self.parties[t], address_of("channel:" + name), 1, 2, 0,
                                           query.get("text", [""])[0].encode())
                return 200, b""
            if what == "faults":
                self.faults = json.loads(body or b"{}")
                return 200, b""
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ticket")
    ap.add_argument("--poll-seconds", type=float, default=20)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    hs.run_service(Relay(args.ticket, args.poll_seconds), args.cert, args.key)


if __name__ == "__main__":
    main()
