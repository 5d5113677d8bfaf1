#!/usr/bin/env python3
"""A scriptable HTTP(S) server and CONNECT proxy for the network tests.

Listens on 127.0.0.1 (port 0 unless --port) and prints "listening on 127.0.0.1:<port>".
The request path chooses the behaviour, so one server serves every case of a test:

  /status/<code>[?body=<text>&header=<Name:Value>...]   answer <code> with that body
  /redirect/<code>?to=<path>                             answer <code> with Location: <path>
  /early/<code>                                          answer at once, before reading the
                                                         request body, then close
  /stall?ms=<n>[&then=<code>]                            wait n ms, then answer (default 200)
  /stallbody?ms=<n>&len=<n>                              send headers and half the body, wait,
                                                         then the rest
  /reset                                                 close with a TCP reset, no answer
  /close                                                 close without any answer
  /partial?len=<n>                                       announce n body bytes, send half, close
  /big?len=<n>[&status=<code>]                           answer <code> (default 200) with n bytes
  /echo                                                  200; body = method, path, headers
                                                         (one per line), blank line, body
  /check.txt                                             the online-check answer (default "OK")
  /control/check?answer=<text>[&status=<code>][&proxied=1][&from=<address>]
                                                         set the online-check answer; with
                                                         proxied=1 a request that came
                                                         through no proxy (no Via header),
                                                         with from= one that comes from
                                                         another source address, gets 503
                                                         "no route" instead
  /options.txt                                           the backend options document (404
                                                         until one is set)
  /control/options[?status=<code>&delay=<ms>]            POST the options document; answered
                                                         with that status after that delay
  /control/requests                                      JSON list of recorded requests
  /control/clear                                         forget recorded requests
  /services/submitbackupreport.ashx?loginticket=..       the backup-report service: 200 when the
                                                         query carries every report value in
                                                         order (numbers where numbers belong)
                                                         and the body is empty or a zip holding
                                                         only "backup.csv", else 400
  /crashreport.ashx                                      the crash-report service: "OK" for a
                                                         multipart upload whose fields come in
                                                         order before one zip part, else 400
  /updatecheck.aspx?versionid=<n>                        the update feed: an appcast whose one
                                                         item is version <n>, so nothing is newer
  /api/event?tag=<t>&message=<m>                         the event-report service: 200 for a
                                                         JSON object sent as application/json,
                                                         else 400
  /control/script                                        POST a JSON list of canned replies
                                                         {status, headers, body} served in
                                                         order to the next non-control
                                                         requests (then the path rules apply);
                                                         "delay_ms" holds one back that long;
                                                         "body_base64" gives a binary body
                                                         (pictures, with their Content-Type
                                                         among the headers)
Every other path answers 404. Each non-control request is recorded (method, path,
headers, body length, body md5, body text when short, "connection": the number of its
connection, counted from 1 as accepted); a report also records "report" (its query
values, the run log as "log", or "error"), an event "event" (the parsed object) or
"event_error".

With --proxy it is a forward proxy instead: CONNECT host:port tunnels, absolute-URI
requests are forwarded; --auth user:password requires Proxy-Authorization Basic. The
/control/ paths (requests, clear) still answer directly, with the requests the proxy saw.
With --cert/--key it speaks TLS; a second, plain listener then answers every path too,
so tests can reach /control/ without TLS. It is announced first, as
"control on 127.0.0.1:<port>".

The stand-ins of other services (cf_standin.py, sign_standin.py, account_standin.py)
import this module and run through run_service: they share its connection helpers, its
request records and the /control/requests, /control/clear and /control/script paths
(canned replies may also be {"fault": "reset"} or carry "delay_ms").
"""

import argparse
import base64
import hashlib
import io
import json
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zipfile

STATE = {
    "check_answer": b"OK",
    "check_status": 200,
    "check_proxied": False,
    "check_from": "",
    "options": None,
    "options_status": 404,
    "options_delay": 0,
    "requests": [],
    "script": [],
}
LOCK = threading.Lock()
REASONS = {200: "OK", 201: "Created", 204: "No Content", 206: "Partial Content", 301: "Moved Permanently",
           302: "Found", 303: "See Other", 307: "Temporary Redirect", 400: "Bad Request", 401: "Unauthorized",
           403: "Forbidden", 404: "Not Found", 407: "Proxy Authentication Required", 409: "Conflict",
           416: "Requested Range Not Satisfiable", 500: "Internal Server Error", 502: "Bad Gateway",
           503: "Service Unavailable"}


def reason(code):
    return REASONS.get(code, "Status")


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def read_until(self, marker):
        while marker not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        head, _, self.buf = self.buf.partition(marker)
        return head

    def read_exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                break
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_chunked(self):
        body = b""
        while True:
            line = self.read_until(b"\r\n")
            if line is None:
                return body
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                self.read_until(b"\r\n")
                return body
            body += self.read_exact(size)
            self.read_until(b"\r\n")


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = (lines[0].split(" ", 2) + ["", ""])[:3]
    headers = []
    for line in lines[1:]:
        if ":" in line:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
    return method, target, version, headers


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def send(sock, code, body=b"", headers=(), close=False):
    out = [f"HTTP/1.1 {code} {reason(code)}"]
    names = {k.lower() for k, _ in headers}
    if "content-length" not in names:
        out.append(f"Content-Length: {len(body)}")
    if "content-type" not in names and body:
        out.append("Content-Type: text/plain")
    out.extend(f"{k}: {v}" for k, v in headers)
    if close:
        out.append("Connection: close")
    sock.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + body)


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def read_body(conn, headers, method):
    chunked = "chunked" in (header(headers, "Transfer-Encoding") or "").lower()
    length = int(header(headers, "Content-Length") or 0)
    if (header(headers, "Expect") or "").lower() == "100-continue" and (chunked or length):
        conn.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    if chunked:
        return conn.read_chunked()
    return conn.read_exact(length)


# The connection a handler thread serves, numbered from 1 in the order they were accepted.
CONNECTION = threading.local()


def record(method, target, headers, body):
    entry = {
        "method": method,
        "path": target,
        "headers": headers,
        "length": len(body),
        "md5": hashlib.md5(body).hexdigest(),
        "connection": getattr(CONNECTION, "number", 0),
    }
    if len(body) <= 4096:
        entry["body"] = base64.b64encode(body).decode()
    entry.update(inspect_service_request(method, target, headers, body))
    with LOCK:
        STATE["requests"].append(entry)


REPORT_FIELDS = ["loginticket", "bucketname", "jobname", "computername", "starttime", "duration", "totalfiles",
                 "totalbytes", "totalnewfiles", "totalnewbytes", "totalerrors", "result"]
REPORT_NUMBERS = {"starttime", "duration", "totalfiles", "totalbytes", "totalnewfiles", "totalnewbytes",
                  "totalerrors"}


def inspect_report(target, body):
    fields = urllib.parse.parse_qsl(urllib.parse.urlsplit(target).query, keep_blank_values=True)
    if [k for k, _ in fields] != REPORT_FIELDS:
        return {"error": "query names " + ",".join(k for k, _ in fields)}
    report = dict(fields)
    for name in REPORT_NUMBERS:
        try:
            int(report[name])
        except ValueError:
            return {"error": "not a number: " + name}
    if body:
        try:
            with zipfile.ZipFile(io.BytesIO(body)) as archive:
                if archive.namelist() != ["backup.csv"]:
                    return {"error": "zip entries " + ",".join(archive.namelist())}
                report["log"] = archive.read("backup.csv").decode("utf-8", "replace")
        except zipfile.BadZipFile as e:
            return {"error": "bad zip: " + str(e)}
    return report


def inspect_event(target, headers, body):
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query, keep_blank_values=True)
    if "tag" not in query or "message" not in query:
        return "query without tag or message"
    if (header(headers, "Content-Type") or "") != "application/json":
        return "content type " + (header(headers, "Content-Type") or "none")
    try:
        event = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        return "bad JSON: " + str(e)
    return event if isinstance(event, dict) else "not an object"


CRASH_BOUNDARY = b"MULTI-PART-FORM-DATA-BOUNDARY"
CRASH_FIELDS = ["module", "address", "code", "product", "version", "email", "desc"]
CRASH_FILE_HEAD = (b'Content-Disposition: form-data; name="reportfile"; filename="crashreport.zip"\r\n'
                   b"Content-Type: application/octet-stream\r\n\r\n")


def inspect_crash(headers, body):
    """The crash-report service's reading of a multipart upload: the fields in order, the
    lengths of head and zip, the zip's entries; "error" when anything is off."""
    if (header(headers, "Content-Type") or "") != "multipart/form-data; boundary=" + CRASH_BOUNDARY.decode():
        return {"error": "content type " + (header(headers, "Content-Type") or "none")}
    closing = b"\r\n--" + CRASH_BOUNDARY + b"--\r\n"
    start = body.find(CRASH_FILE_HEAD)
    if start < 0 or not body.endswith(closing):
        return {"error": "no file part or no closing boundary"}
    head = body[:start + len(CRASH_FILE_HEAD)]
    archive_bytes = body[len(head):len(body) - len(closing)]
    parts = head.split(b"--" + CRASH_BOUNDARY + b"\r\n")
    fields = []
    for part in parts[1:-1]:
        prefix = b'Content-Disposition: form-data; name="'
        if not part.startswith(prefix) or not part.endswith(b"\r\n"):
            return {"error": "bad field part"}
        name, _, rest = part[len(prefix):].partition(b'"\r\n\r\n')
        fields.append([name.decode(), rest[:-2].decode("utf-8", "replace")])
    report = {"fields": fields, "head_length": len(head), "zip_length": len(archive_bytes),
              "closing_length": len(closing)}
    if [f[0] for f in fields] != CRASH_FIELDS:
        report["error"] = "field names " + ",".join(f[0] for f in fields)
        return report
    try:
        with zipfile.ZipFile(io.BytesIO(archive_bytes)) as archive:
            report["entries"] = archive.namelist()
            report["log"] = archive.read(archive.namelist()[0]).decode("utf-8", "replace") if archive.namelist() else ""
    except zipfile.BadZipFile as e:
        report["error"] = "bad zip: " + str(e)
    return report


UPDATE_FEED = """<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="urn:kestreldisk:update-feed">
<channel><title>Updates</title><item><title>Version {version}</title>
<sparkle:releaseNotesLink>https://127.0.0.1/notes.html</sparkle:releaseNotesLink>
<enclosure url="https://127.0.0.1/update-{version}.tar.gz" length="1" sparkle:version="{version}"
 sparkle:shortVersionString="{version}" md5="00000000000000000000000000000000"/></item></channel></rss>
"""


def inspect_service_request(method, target, headers, body):
    """What the report and event services make of a request, for its record."""
    path = urllib.parse.urlsplit(target).path
    if method == "POST" and path == "/crashreport.ashx":
        return {"crash": inspect_crash(headers, body)}
    if method == "POST" and path == "/services/submitbackupreport.ashx":
        return {"report": inspect_report(target, body)}
    if method == "POST" and path == "/api/event":
        event = inspect_event(target, headers, body)
        return {"event": event} if isinstance(event, dict) else {"event_error": event}
    return {}


def canned_body(canned):
    """The body of a canned reply: "body_base64" decoded, else "body" as UTF-8."""
    if "body_base64" in canned:
        return base64.b64decode(canned["body_base64"])
    return canned.get("body", "").encode("utf-8")


def serve_control(sock, what, query, body):
    """The shared /control/ paths."""
    if what == "check":
        with LOCK:
            STATE["check_answer"] = query.get("answer", ["OK"])[0].encode()
            STATE["check_status"] = int(query.get("status", ["200"])[0])
            STATE["check_proxied"] = query.get("proxied", ["0"])[0] == "1"
            STATE["check_from"] = query.get("from", [""])[0]
        send(sock, 200)
    elif what == "options":
        with LOCK:
            STATE["options"] = body
            STATE["options_status"] = int(query.get("status", ["200"])[0])
            STATE["options_delay"] = int(query.get("delay", ["0"])[0])
        send(sock, 200)
    elif what == "requests":
        with LOCK:
            send(sock, 200, json.dumps(STATE["requests"]).encode(), [("Content-Type", "application/json")])
    elif what == "clear":
        with LOCK:
            STATE["requests"].clear()
            STATE["script"].clear()
            STATE["options"] = None
            STATE["options_delay"] = 0
        send(sock, 200)
    elif what == "script":
        with LOCK:
            STATE["script"].extend(json.loads(body or b"[]"))
        send(sock, 200)
    else:
        send(sock, 404)


def serve_request(conn, method, target, headers):
    url = urllib.parse.urlsplit(target)
    path = url.path
    query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
    sock = conn.sock

    if path.startswith("/early/"):
        record(method, target, headers, b"")
        send(sock, int(path.split("/")[2]), b"early", close=True)
        sock.shutdown(socket.SHUT_WR)
        time.sleep(0.2)
        return False
    if path == "/reset":
        record(method, target, headers, b"")
        reset(sock)
        return False
    if path == "/close":
        record(method, target, headers, b"")
        sock.close()
        return False

    body = read_body(conn, headers, method)

    if path.startswith("/control/"):
        serve_control(sock, path[len("/control/"):], query, body)
        return True

    record(method, target, headers, body)
    with LOCK:
        canned = STATE["script"].pop(0) if STATE["script"] else None
    if canned is not None:
        time.sleep(canned.get("delay_ms", 0) / 1000.0)
        send(sock, int(canned.get("status", 200)), canned_body(canned),
             [tuple(h.split(":", 1)) for h in canned.get("headers", [])])
        return True

    if path == "/check.txt":
        with LOCK:
            if (STATE["check_proxied"] and header(headers, "Via") is None) or \
                    (STATE["check_from"] and sock.getpeername()[0] != STATE["check_from"]):
                send(sock, 503, b"no route")
            else:
                send(sock, STATE["check_status"], STATE["check_answer"])
    elif path == "/options.txt":
        with LOCK:
            document, status, delay = STATE["options"], STATE["options_status"], STATE["options_delay"]
        time.sleep(delay / 1000.0)
        if document is None:
            send(sock, 404, b"not found")
        else:
            send(sock, status, document, [("Content-Type", "text/xml")])
    elif path.startswith("/status/"):
        extra = [tuple(s.strip() for s in h.split(":", 1)) for h in query.get("header", [])]
        payload = query.get("body", [""])[0].encode()
        code = int(path.split("/")[2])
        send(sock, code, b"" if method == "HEAD" else payload,
             extra + ([("Content-Length", str(len(payload)))] if method == "HEAD" else []))
    elif path.startswith("/redirect/"):
        send(sock, int(path.split("/")[2]), b"", [("Location", query.get("to", ["/status/200"])[0])])
    elif path == "/stall":
        time.sleep(int(query.get("ms", ["1000"])[0]) / 1000.0)
        send(sock, int(query.get("then", ["200"])[0]), b"stalled")
    elif path == "/stallbody":
        n = int(query.get("len", ["1000"])[0])
        payload = b"s" * n
        sock.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {n}\r\n\r\n".encode() + payload[: n // 2])
        time.sleep(int(query.get("ms", ["1000"])[0]) / 1000.0)
        sock.sendall(payload[n // 2:])
    elif path == "/partial":
        n = int(query.get("len", ["1000"])[0])
        sock.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {n}\r\n\r\n".encode() + b"p" * (n // 2))
        sock.close()
        return False
    elif path == "/services/submitbackupreport.ashx":
        report = inspect_report(target, body)
        send(sock, 400 if "error" in report else 200, report.get("error", "OK").encode())
    elif path == "/updatecheck.aspx":
        asked = query.get("versionid", ["0"])[0]
        version = int(asked) if asked.isdigit() else 0
        send(sock, 200, UPDATE_FEED.format(version=version).encode(), [("Content-Type", "application/rss+xml")])
    elif path == "/crashreport.ashx":
        crash = inspect_crash(headers, body)
        send(sock, 400 if "error" in crash else 200, crash.get("error", "OK").encode())
    elif path == "/api/event":
        event = inspect_event(target, headers, body)
        send(sock, 200 if isinstance(event, dict) else 400, b"" if isinstance(event, dict) else event.encode())
    elif path == "/big":
        n = int(query.get("len", ["0"])[0])
        code = int(query.get("status", ["200"])[0])
        sock.sendall(f"HTTP/1.1 {code} {reason(code)}\r\nContent-Length: {n}\r\n\r\n".encode())
        chunk = b"b" * 65536
        while n > 0:
            sock.sendall(chunk[: min(n, len(chunk))])
            n -= len(chunk)
    elif path == "/echo":
        text = f"{method} {target}\n" + "".join(f"{k}: {v}\n" for k, v in headers) + "\n"
        send(sock, 200, text.encode("latin-1") + body)
    else:
        send(sock, 404, b"not found")
    return True


def serve_connection(sock, serve):
    """Answers the requests of one connection with serve(conn, method, target, headers),
    which returns False when the connection is done."""
    conn = Conn(sock)
    with LOCK:
        STATE["connections"] = STATE.get("connections", 0) + 1
        CONNECTION.number = STATE["connections"]
    try:
        while True:
            head = conn.read_until(b"\r\n\r\n")
            if head is None:
                return
            method, target, _, headers = parse_head(head)
            if not serve(conn, method, target, headers):
                return
            if (header(headers, "Connection") or "").lower() == "close":
                return
    except (ConnectionError, OSError):
        return


class ServerHandler(socketserver.BaseRequestHandler):
    def handle(self):
        serve_connection(self.request, serve_request)


def pipe(a, b):
    socks = [a, b]
    while True:
        r, _, _ = select.select(socks, [], [], 30)
        if not r:
            return
        for s in r:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class ProxyHandler(socketserver.BaseRequestHandler):
    auth = None

    def handle(self):
        conn = Conn(self.request)
        try:
            head = conn.read_until(b"\r\n\r\n")
            if head is None:
                return
            method, target, _, headers = parse_head(head)
            if target.startswith("/control/"):
                serve_request(conn, method, target, headers)  # the proxy's own records
                return
            record(method, target, headers, b"")
            if self.auth is not None:
                given = header(headers, "Proxy-Authorization") or ""
                expected = "Basic " + base64.b64encode(self.auth.encode()).decode()
                if given != expected:
                    send(self.request, 407, b"", [("Proxy-Authenticate", 'Basic realm="standin"')], close=True)
                    return
            if method == "CONNECT":
                host, _, port = target.rpartition(":")
                upstream = socket.create_connection((host, int(port)))
                self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if conn.buf:
                    upstream.sendall(conn.buf)
                pipe(self.request, upstream)
                upstream.close()
                return
            url = urllib.parse.urlsplit(target)
            body = read_body(conn, headers, method)
            upstream = socket.create_connection((url.hostname, url.port or 80))
            path = url.path + ("?" + url.query if url.query else "")
            kept = [(k, v) for k, v in headers if k.lower() not in ("proxy-authorization", "proxy-connection")]
            req = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in kept)
            req += "Connection: close\r\n\r\n"
            upstream.sendall(req.encode("latin-1") + body)
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                self.request.sendall(data)
            upstream.close()
        except (ConnectionError, OSError):
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class Service:
    """One service of a stand-in: answer() gives (status, [(name, value)], body) for a
    request that is neither a control path nor served a canned reply, the body as bytes or
    as an iterable of pieces streamed in chunks (raising Reset ends the connection); control() answers
    the service's own /control/ paths as (status, body bytes), None for unknown ones;
    clear() forgets the service's state besides the shared records."""

    port = 0

    def answer(self, method, path, query, headers, body):
        return 404, [], b"not found"

    def control(self, what, query, body):
        return None

    def clear(self):
        pass


def serve_service_request(service, conn, method, target, headers):
    """Answers one request for a service; False when the connection is done."""
    url = urllib.parse.urlsplit(target)
    query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
    sock = conn.sock
    body = read_body(conn, headers, method)
    if url.path.startswith("/control/"):
        what = url.path[len("/control/"):]
        if what in ("requests", "clear", "script"):
            if what == "clear":
                service.clear()
            serve_control(sock, what, query, body)
            return True
        answered = service.control(what, query, body)
        if answered is None:
            send(sock, 404)
        else:
            send(sock, answered[0], answered[1], [("Content-Type", "application/json")] if answered[1] else [])
        return True

    record(method, target, headers, body)
    with LOCK:
        canned = STATE["script"].pop(0) if STATE["script"] else None
    if canned is not None:
        time.sleep(int(canned.get("delay_ms", 0)) / 1000.0)
        if canned.get("fault") == "reset":
            reset(sock)
            return False
        if "status" in canned:
            send(sock, int(canned["status"]), canned_body(canned),
                 [tuple(s.strip() for s in h.split(":", 1)) for h in canned.get("headers", [])])
            return True
    status, extra, payload = service.answer(method, url.path, query, headers, body)
    if not isinstance(payload, (bytes, bytearray)):
        try:
            send_stream(sock, status, payload, extra)
        except Reset:
            reset(sock)
            return False
        return True
    send(sock, status, b"" if method == "HEAD" else payload, extra)
    return True


class Reset(Exception):
    """Raised by a streamed body: the connection ends with a TCP reset."""


def send_stream(sock, code, pieces, headers=()):
    """Answers with a chunked body, one chunk per non-empty piece of the iterable, sent as
    it is produced (a long poll)."""
    out = [f"HTTP/1.1 {code} {reason(code)}", "Transfer-Encoding: chunked"]
    out.extend(f"{k}: {v}" for k, v in headers)
    sock.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
    for piece in pieces:
        if piece:
            sock.sendall(b"%x\r\n" % len(piece) + bytes(piece) + b"\r\n")
    sock.sendall(b"0\r\n\r\n")


def run_service(service, cert=None, key=None):
    """Serves the service on 127.0.0.1 (free port), over TLS with cert and key, until killed."""

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            serve_connection(self.request, lambda conn, method, target, headers:
                             serve_service_request(service, conn, method, target, headers))

    run_handler(Handler, cert, key, lambda port: setattr(service, "port", port))


def run_handler(handler, cert=None, key=None, on_port=None):
    """Serves connections with handler on 127.0.0.1 (free port), over TLS with cert and key,
    until killed; on_port gets the port before the first connection."""
    server = Server(("127.0.0.1", 0), handler)
    if on_port:
        on_port(server.server_address[1])
    if cert:
        serve_tls(server, cert, key, handler)
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--proxy", action="store_true")
    ap.add_argument("--auth")
    args = ap.parse_args()

    handler = ServerHandler
    if args.proxy:
        ProxyHandler.auth = args.auth
        handler = ProxyHandler
    server = Server(("127.0.0.1", args.port), handler)
    if args.cert:
        serve_tls(server, args.cert, args.key, handler)
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()


def serve_tls(server, cert, key, control_handler):
    """Wraps the server's socket in TLS and starts the plain control listener beside it."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    control = Server(("127.0.0.1", 0), control_handler)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print(f"control on 127.0.0.1:{control.server_address[1]}", flush=True)


if __name__ == "__main__":
    main()
