#!/usr/bin/env python3
"""A stand-in for the maker's notification service: named channels whose messages get
sequence numbers, read by long polls and written by broadcasts.

  pingwell_standin.py --client-key KEY [--cert C --key K] [--hold-ms N]

Listens on 127.0.0.1 (free port) and prints "listening on 127.0.0.1:<port>"; with
--cert/--key it speaks TLS and announces a plain control listener first ("control on
127.0.0.1:<port>"), which answers every path as well.

Every request must carry "Date" (RFC 1123, within 15 minutes of now), "User-Agent",
"X-API-Version: 2010-08-02" and "Authorization: HMAC-SHA1 <signature>", the signature
being the standard Base64 of HMAC-SHA1 under the client key over
"<channel>\\n<date>\\n<user agent>"; otherwise the answer is 401 with a text body.

  GET /<channel>?lastKnownSequenceNumber=<n>   holds the poll until the channel has a
        message numbered above n, or --hold-ms ran out; answers 200 with
        <Events><Event><SequenceNumber>..</SequenceNumber><Message>..</Message></Event>..</Events>
  POST /<channel>   body <Event><Message>text</Message></Event>; the message gets the
        channel's next number (from 1); 200 with an empty body

Control paths:
  /control/requests                JSON list of the requests seen (method, path, channel,
                                   auth: "ok" or why it was refused, headers)
  /control/clear                   forget requests, canned replies and channels
  /control/script                  POST a JSON list of canned replies served in order to
                                   the next service requests, whatever their path, after
                                   their authorisation was recorded: {status, headers,
                                   body}, or {"fault": "reset"} to reset the connection
  /control/post?channel=<c>        POST: the body becomes the channel's next message
  /control/messages?channel=<c>    JSON list of the channel's messages {seq, message}
  /control/hold?ms=<n>             how long polls are held
"""

import argparse
import base64
import email.utils
import hashlib
import hmac
import json
import os
import socketserver
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_standin as hs  # noqa: E402  (the shared connection helpers)

API_VERSION = "2010-08-02"
DATE_WINDOW_SECONDS = 900

STATE = {
    "key": "",
    "hold_ms": 10000,
    "requests": [],
    "script": [],
    "channels": {},  # channel -> list of (sequence number, message)
}
CHANGED = threading.Condition()  # guards STATE; notified when a message arrives


def signature(key, channel, date, agent):
    text = f"{channel}\n{date}\n{agent}".encode("utf-8")
    return base64.b64encode(hmac.new(key.encode("utf-8"), text, hashlib.sha1).digest()).decode()


def check_auth(channel, headers):
    """"ok", or why the request is refused."""
    date = hs.header(headers, "Date")
    agent = hs.header(headers, "User-Agent")
    given = hs.header(headers, "Authorization")
    if not date or not agent or not given:
        return "missing Date, User-Agent or Authorization"
    if hs.header(headers, "X-API-Version") != API_VERSION:
        return "wrong X-API-Version"
    try:
        when = email.utils.parsedate_to_datetime(date).timestamp()
    except (TypeError, ValueError):
        return "unreadable Date"
    if abs(when - time.time()) > DATE_WINDOW_SECONDS:
        return "Date too far from now"
    expected = "HMAC-SHA1 " + signature(STATE["key"], channel, date, agent)
    if not hmac.compare_digest(given.encode(), expected.encode()):
        return "signature mismatch"
    return "ok"


def events_xml(events):
    out = ["<Events>"]
    for seq, message in events:
        out.append(f"<Event><SequenceNumber>{seq}</SequenceNumber><Message>{escape(message)}</Message></Event>")
    out.append("</Events>")
    return "".join(out).encode("utf-8")


def add_message(channel, message):
    with CHANGED:
        events = STATE["channels"].setdefault(channel, [])
        seq = events[-1][0] + 1 if events else 1
        events.append((seq, message))
        CHANGED.notify_all()
        return seq


def serve_control(sock, what, query, body):
    if what == "requests":
        with CHANGED:
            payload = json.dumps(STATE["requests"]).encode()
        hs.send(sock, 200, payload, [("Content-Type", "application/json")])
    elif what == "clear":
        with CHANGED:
            STATE["requests"].clear()
            STATE["script"].clear()
            STATE["channels"].clear()
            CHANGED.notify_all()
        hs.send(sock, 200)
    elif what == "script":
        with CHANGED:
            STATE["script"].extend(json.loads(body or b"[]"))
        hs.send(sock, 200)
    elif what == "post":
        seq = add_message(query.get("channel", [""])[0], body.decode("utf-8"))
        hs.send(sock, 200, str(seq).encode())
    elif what == "messages":
        with CHANGED:
            events = list(STATE["channels"].get(query.get("channel", [""])[0], []))
        payload = json.dumps([{"seq": s, "message": m} for s, m in events]).encode()
        hs.send(sock, 200, payload, [("Content-Type", "application/json")])
    elif what == "hold":
        with CHANGED:
            STATE["hold_ms"] = int(query.get("ms", ["10000"])[0])
        hs.send(sock, 200)
    else:
        hs.send(sock, 404)


def serve_request(conn, method, target, headers):
    """Answers one request; False when the connection is done."""
    url = urllib.parse.urlsplit(target)
    query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
    sock = conn.sock
    body = hs.read_body(conn, headers, method)
    if url.path.startswith("/control/"):
        serve_control(sock, url.path[len("/control/"):], query, body)
        return True

    channel = urllib.parse.unquote(url.path[1:])
    auth = check_auth(channel, headers)
    with CHANGED:
        STATE["requests"].append({"method": method, "path": target, "channel": channel, "auth": auth,
                                  "headers": headers, "body": body.decode("utf-8", "replace")})
        canned = STATE["script"].pop(0) if STATE["script"] else None
    if canned is not None:
        if canned.get("fault") == "reset":
            hs.reset(sock)
            return False
        hs.send(sock, int(canned.get("status", 200)), canned.get("body", "").encode("utf-8"),
                [tuple(s.strip() for s in h.split(":", 1)) for h in canned.get("headers", [])])
        return True
    if auth != "ok":
        hs.send(sock, 401, f"Unauthorized: {auth}".encode())
        return True

    if method == "POST":
        try:
            message = ElementTree.fromstring(body).findtext("Message")
        except ElementTree.ParseError:
            message = None
        if message is None:
            hs.send(sock, 400, b"Malformed event")
            return True
        add_message(channel, message)
        hs.send(sock, 200)
        return True
    if method != "GET":
        hs.send(sock, 405)
        return True

    last = int(query.get("lastKnownSequenceNumber", ["0"])[0])
    with CHANGED:
        deadline = time.monotonic() + STATE["hold_ms"] / 1000.0

        def newer():
            return [e for e in STATE["channels"].get(channel, []) if e[0] > last]

        while not newer() and time.monotonic() < deadline:
            CHANGED.wait(deadline - time.monotonic())
        events = newer()
    hs.send(sock, 200, events_xml(events), [("Content-Type", "text/xml")])
    return True


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = hs.Conn(self.request)
        try:
            while True:
                head = conn.read_until(b"\r\n\r\n")
                if head is None:
                    return
                method, target, _, headers = hs.parse_head(head)
                if not serve_request(conn, method, target, headers):
                    return
                if (hs.header(headers, "Connection") or "").lower() == "close":
                    return
        except (ConnectionError, OSError):
            return


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client-key", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--hold-ms", type=int, default=10000)
    args = ap.parse_args()
    STATE["key"] = args.client_key
    STATE["hold_ms"] = args.hold_ms

    hs.run_handler(Handler, args.cert, args.key)


if __name__ == "__main__":
    main()
