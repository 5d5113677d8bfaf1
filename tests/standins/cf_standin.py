#!/usr/bin/env python3
"""A Cloud Files stand-in: token authentication, containers and objects in memory.

  cf_standin.py --account USER:APIKEY [--cert C --key K]

Listens on 127.0.0.1 (free port) and prints "listening on 127.0.0.1:<port>"; with
--cert/--key it speaks TLS and announces a plain control listener first ("control on
127.0.0.1:<port>"), which answers every path as well.

  GET /auth with X-Auth-User and X-Auth-Key of the account: 204 with X-Storage-Url
      (https://127.0.0.1:<port>/v1/AUTH_<user>), X-Storage-Token and X-Auth-Token, a new
      token each time; anything else 401.

Every request below /v1/AUTH_<user> needs a valid X-Storage-Token (else 401; another
account's path 403). Names in paths are percent-decoded ('+' stays '+'); listing
parameters are form-decoded.

  GET  /v1/AUTH_u?format=xml                 <account name=".."><container><name/><count/>
                                             <bytes/></container>..</account>
  PUT  /v1/AUTH_u/<container>                201 (202 when it exists)
  DELETE /v1/AUTH_u/<container>              204; 404 missing; 409 when it holds objects
  GET  /v1/AUTH_u/<container>?format=xml&limit=&marker=&prefix=&delimiter=
       <container name=".."><object><name/><hash/><bytes/><content_type/><last_modified/>
       </object>..<subdir name=".."><name/></subdir>..</container>, names after the marker
       in byte order, at most limit (default and most 10000) objects and folders; 404
       for a missing container
  PUT  /v1/AUTH_u/<container>/<object>       201 with ETag (the body's MD5) and
                                             Last-Modified; 404 without the container;
                                             422 when a given ETag differs; the
                                             X-Object-Meta-* headers are kept
  GET  /v1/AUTH_u/<container>/<object>       200, or 206 for "Range: bytes=a-[b]" (416 past
                                             the end); ETag, Last-Modified, Content-Type
                                             and the object's X-Object-Meta-* headers
  HEAD the same without body; DELETE 204, 404 when missing

Control paths (besides requests, clear and script of http_standin.py):
  /control/expire                  every token issued so far stops working
  /control/token?value=<t>         t is a valid token from now on (as an account's login
                                   ticket stands for its storage token)
  /control/objects?container=<c>   JSON list of {name, size, etag} in the container
"""

import argparse
import email.utils
import hashlib
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timezone
from xml.sax.saxutils import escape, quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_standin as hs  # noqa: E402  (the shared service plumbing)

MAX_LIMIT = 10000


def name_bytes(name):
    return name.encode("utf-8", "surrogateescape")


def xml_text(text):
    return escape(text).encode("utf-8", "surrogateescape")


class CloudFiles(hs.Service):
    def __init__(self, user, api_key):
        self.user = user
        self.api_key = api_key
        self.lock = threading.Lock()
        self.tokens = set()
        self.containers = {}  # name -> {object name -> {data, etag, mtime, type}}

    def clear(self):
        with self.lock:
            self.tokens.clear()
            self.containers.clear()

    def control(self, what, query, body):
        if what == "expire":
            with self.lock:
                self.tokens.clear()
            return 200, b""
        if what == "token":
            with self.lock:
                self.tokens.add(query.get("value", [""])[0])
            return 200, b""
        if what == "objects":
            with self.lock:
                objects = self.containers.get(query.get("container", [""])[0], {})
                listed = [{"name": n, "size": len(o["data"]), "etag": o["etag"]} for n, o in sorted(objects.items())]
            return 200, json.dumps(listed).encode()
        return None

    def answer(self, method, path, query, headers, body):
        if path == "/auth":
            return self.authenticate(headers)
        parts = path.split("/", 4)  # '', 'v1', account, container, object
        if len(parts) < 3 or parts[1] != "v1":
            return 404, [], b"not found"
        with self.lock:
            token_ok = (hs.header(headers, "X-Storage-Token") or hs.header(headers, "X-Auth-Token")) in self.tokens
        if not token_ok:
            return 401, [], b"Unauthorized"
        if parts[2] != "AUTH_" + self.user:
            return 403, [], b"Forbidden"
        container = urllib.parse.unquote(parts[3], errors="surrogateescape") if len(parts) > 3 else ""
        name = urllib.parse.unquote(parts[4], errors="surrogateescape") if len(parts) > 4 else ""
        if not container:
            return self.account(method)
        if len(parts) == 4:
            return self.container(method, container, query)
        return self.object(method, container, name, headers, body)

    def authenticate(self, headers):
        if hs.header(headers, "X-Auth-User") != self.user or hs.header(headers, "X-Auth-Key") != self.api_key:
            return 401, [], b"Unauthorized"
        token = "tk" + secrets.token_hex(12)
        with self.lock:
            self.tokens.add(token)
        url = f"https://127.0.0.1:{self.port}/v1/AUTH_{self.user}"
        return 204, [("X-Storage-Url", url), ("X-Storage-Token", token), ("X-Auth-Token", token)], b""

    def account(self, method):
        if method != "GET":
            return 405, [], b""
        out = [f'<?xml version="1.0" encoding="UTF-8"?>\n<account name="AUTH_{self.user}">'.encode()]
        with self.lock:
            for name in sorted(self.containers, key=name_bytes):
                objects = self.containers[name]
                size = sum(len(o["data"]) for o in objects.values())
                out.append(b"<container><name>" + xml_text(name) + b"</name>" +
                           f"<count>{len(objects)}</count><bytes>{size}</bytes></container>".encode())
        out.append(b"</account>")
        return 200, [("Content-Type", "application/xml; charset=utf-8")], b"".join(out)

    def container(self, method, container, query):
        with self.lock:
            exists = container in self.containers
            if method == "PUT":
                self.containers.setdefault(container, {})
                return (202 if exists else 201), [], b""
            if not exists:
                return 404, [], b"Not Found"
            if method == "DELETE":
                if self.containers[container]:
                    return 409, [], b"Conflict"
                del self.containers[container]
                return 204, [], b""
            if method != "GET":
                return 405, [], b""
            objects = dict(self.containers[container])
        return 200, [("Content-Type", "application/xml; charset=utf-8")], self.listing(container, objects, query)

    @staticmethod
    def listing(container, objects, query):
        def first(key, default=""):
            return query.get(key, [default])[0]

        prefix, marker, delimiter = first("prefix"), first("marker"), first("delimiter")
        limit = min(int(first("limit", str(MAX_LIMIT)) or MAX_LIMIT), MAX_LIMIT)
        entries = {}  # name -> object record, or None for a folder
        for name, record in objects.items():
            if not name.startswith(prefix):
                continue
            if delimiter:
                cut = name.find(delimiter, len(prefix))
                if cut >= 0:
                    entries[name[:cut + len(delimiter)]] = None
                    continue
            entries[name] = record
        chosen = [n for n in sorted(entries, key=name_bytes) if name_bytes(n) > name_bytes(marker)][:limit]
        out = [b'<?xml version="1.0" encoding="UTF-8"?>\n<container name=' +
               quoteattr(container).encode("utf-8", "surrogateescape") + b">"]
        for name in chosen:
            record = entries[name]
            if record is None:
                out.append(b"<subdir name=" + quoteattr(name).encode("utf-8", "surrogateescape") + b"><name>" +
                           xml_text(name) + b"</name></subdir>")
                continue
            modified = datetime.fromtimestamp(record["mtime"], timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")
            out.append(b"<object><name>" + xml_text(name) + b"</name>" +
                       f"<hash>{record['etag']}</hash><bytes>{len(record['data'])}</bytes>".encode() +
                       b"<content_type>" + xml_text(record["type"]) + b"</content_type>" +
                       f"<last_modified>{modified}</last_modified></object>".encode())
        out.append(b"</container>")
        return b"".join(out)

    def object(self, method, container, name, headers, body):
        with self.lock:
            objects = self.containers.get(container)
            if objects is None:
                return 404, [], b"Not Found"
            if method == "PUT":
                etag = hashlib.md5(body).hexdigest()
                given = (hs.header(headers, "ETag") or "").strip('"')
                if given and given.lower() != etag:
                    return 422, [], b"Unprocessable Entity"
                meta = [(k, v) for k, v in headers if k.lower().startswith("x-object-meta-")]
                record = {"data": body, "etag": etag, "mtime": time.time(), "meta": meta,
                          "type": hs.header(headers, "Content-Type") or "application/octet-stream"}
                objects[name] = record
                return 201, [("ETag", etag), ("Last-Modified", http_date(record["mtime"]))], b""
            record = objects.get(name)
            if record is None:
                return 404, [], b"Not Found"
            if method == "DELETE":
                del objects[name]
                return 204, [], b""
        if method not in ("GET", "HEAD"):
            return 405, [], b""
        data = record["data"]
        common = [("ETag", record["etag"]), ("Last-Modified", http_date(record["mtime"])),
                  ("Content-Type", record["type"])] + record["meta"]
        wanted = hs.header(headers, "Range")
        if wanted and wanted.startswith("bytes="):
            first, _, last = wanted[6:].partition("-")
            start = int(first or 0)
            end = min(int(last), len(data) - 1) if last else len(data) - 1
            if start >= len(data) or end < start:
                return 416, [("Content-Range", f"bytes */{len(data)}")], b""
            part = data[start:end + 1]
            return 206, common + [("Content-Range", f"bytes {start}-{end}/{len(data)}"),
                                  ("Content-Length", str(len(part)))], part
        return 200, common + [("Content-Length", str(len(data)))], data


def http_date(when):
    return email.utils.formatdate(when, usegmt=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--account", required=True, help="USER:APIKEY")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    user, _, api_key = args.account.partition(":")
    hs.run_service(CloudFiles(user, api_key), args.cert, args.key)


if __name__ == "__main__":
    main()
