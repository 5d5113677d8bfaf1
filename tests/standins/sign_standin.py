#!/usr/bin/env python3
"""A stand-in for the maker's signing server: S3 signatures for managed storage, bucket-list
reloads and bandwidth reports.

  sign_standin.py --ticket TICKET --secret SECRET [--cert C --key K]

Listens on 127.0.0.1 (free port) and prints "listening on 127.0.0.1:<port>"; with
--cert/--key it speaks TLS and announces a plain control listener first ("control on
127.0.0.1:<port>"), which answers every path as well.

Every request must carry loginticket=<TICKET> in its query (form-decoded); otherwise the
answer is 403 with <Error><Code>InvalidTicket</Code>...</Error>.

  POST /kestreltools/signserver?loginticket=&bucketid=<n>   body: request path, LF, string
       to sign; 200 with the standard Base64 of HMAC-SHA1 under SECRET over the string to
       sign (the signature S3 expects of a request with that secret key)
  GET  /kestreltools/reloadbuckets?loginticket=               200 "OK"
  POST /kestreltools/bwreport2?loginticket=                  200 "OK"; the body is kept

Control paths (besides requests, clear and script of http_standin.py):
  /control/reports    JSON list of the report bodies received, in order
  /control/reloads    the number of reloads as text
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_standin as hs  # noqa: E402  (the shared service plumbing)

DENIED = b"<Error><Code>InvalidTicket</Code><Message>The login ticket is not valid</Message></Error>"


class Signer(hs.Service):
    def __init__(self, ticket, secret):
        self.ticket = ticket
        self.secret = secret.encode("utf-8")
        self.lock = threading.Lock()
        self.reports = []
        self.reloads = 0

    def clear(self):
        with self.lock:
            self.reports.clear()
            self.reloads = 0

    def control(self, what, query, body):
        with self.lock:
            if what == "reports":
                return 200, json.dumps(self.reports).encode()
            if what == "reloads":
                return 200, str(self.reloads).encode()
        return None

    def answer(self, method, path, query, headers, body):
        if query.get("loginticket", [None])[0] != self.ticket:
            return 403, [("Content-Type", "application/xml")], DENIED
        if path == "/kestreltools/signserver" and method == "POST":
            _, _, string_to_sign = body.partition(b"\n")
            digest = hmac.new(self.secret, string_to_sign, hashlib.sha1).digest()
            return 200, [], base64.b64encode(digest)
        if path == "/kestreltools/reloadbuckets" and method == "GET":
            with self.lock:
                self.reloads += 1
            return 200, [], b"OK"
        if path == "/kestreltools/bwreport2" and method == "POST":
            with self.lock:
                self.reports.append(body.decode("utf-8", "replace"))
            return 200, [], b"OK"
        return 404, [], b"not found"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ticket", required=True)
    ap.add_argument("--secret", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    hs.run_service(Signer(args.ticket, args.secret), args.cert, args.key)


if __name__ == "__main__":
    main()
