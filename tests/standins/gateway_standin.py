#!/usr/bin/env python3
"""A storage-gateway stand-in: the "/kestreltools/" endpoints, carried out for real.

  gateway_standin.py --ticket TICKET --s3 HOST:PORT [--cafile CA] [--cert C --key K]

Listens on 127.0.0.1 (free port) and prints "listening on 127.0.0.1:<port>"; with
--cert/--key it speaks TLS and first announces a plain control listener ("control on
127.0.0.1:<port>"), which answers every path as well.

Like the gateway, it performs the storage requests that reach it as pre-signed blocks (an
object URL and the header lines that authorise it) against the storage itself: a URL
without scheme and host (S3 in path style) goes to --s3 over http, other URLs to their
own host (S3 in virtual-host style, the Cloud Files stand-in's https URLs; names ending
in "localhost" are reached on 127.0.0.1 with their Host header kept; https trusts
--cafile). Cloud Files blocks carry their token in their header lines like any other. Every tool call needs the query keys loginticket (equal to
--ticket, else 401), bucketid and machinekey (else 400), each once; query values are
percent-decoded ('+' is a blank), so a value that was sent unencoded and holds '&', '='
or '%' arrives cut or changed.

  POST /kestreltools/startupdate     body "URL CR LF headers": GETs the object; 403 when
                                     it is missing; else 200 with the 4-byte length, the
                                     updateinfo document and the signature table
  PUT  /kestreltools/updatefile      the delta stream (chunked, maybe deflated): rebuilds
                                     the object from the update's stored copy, PUTs it with
                                     the write block's headers and answers 200 with the
                                     storage's ETag, or 304 when nothing changed (400 for a
                                     stream that does not decode or has the wrong size)
  POST /kestreltools/startresume     body "path LF size": the resumeinfo document of the
                                     bytes held for that path, empty when none
  PUT  /kestreltools/resumeupload2   the resume block and the rest of the content; bytes
                                     are kept as they arrive, so a cut upload leaves them
                                     held; once all size bytes are held the object is PUT
                                     and 200 answers its ETag
  POST /kestreltools/clearresumeupload  body path: forgets the bytes held
  GET  /kestreltools/gcstart?...&backupguid=G      <gcstart><sessionid>..</sessionid></gcstart>
  POST /kestreltools/gcdownload?...&sessionid=S    <download>: GETs the chunk and appends the
                                     runs of its instructions ("offset TAB length TAB new
                                     chunk id" lines; others skipped) to the session's new
                                     chunks; a run past the chunk's end refuses them all (400)
  POST /kestreltools/gcupload?...&sessionid=S      <upload>: PUTs that new chunk
  GET  /kestreltools/gccomplete?...&sessionid=S    ends the session
  POST /kestreltools/copy            "source URL CR LF headers CR LF target URL CR LF
                                     headers CR LF" (the Cloud Files copy): GET, then PUT
                                     with the target's lines; 200 "copied", or a 200
                                     reply holding "X" when the storage refused

Control paths (besides requests, clear and script of http_standin.py; canned replies may
carry "body_b64" for binary bodies):
  /control/config?blocksize=&hashsize=&seed=   signatures of later updates (defaults 4096,
                                     16, a random seed per update)
  /control/config?sessionprefix=P    later session ids begin with P (default none)
  /control/config?droplastrun=1      later gcdownload calls leave out the last run of their
                                     text yet answer success, as a faulty session would (0:
                                     every run again, the default)
  /control/resumes                   JSON {path: bytes held}
  /control/reading                   resumable uploads whose body is still being read
  /control/sessions                  JSON {session id: {vault, chunks: {id: bytes}}}
  /control/fail?tool=T&skip=S&status=N   after S more calls of tool T that are carried
                                     out, the next call and every retry of it (the same
                                     body) answer N (default 500) without doing anything
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import secrets
import socketserver
import ssl
import struct
import sys
import threading
import urllib.parse
import xml.etree.ElementTree as ET
import zlib
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_standin as hs  # noqa: E402  (connection helpers, records, canned replies)

LOCK = threading.Lock()
DEFAULT_CONFIG = {"blocksize": 4096, "hashsize": 16, "seed": None, "sessionprefix": "", "droplastrun": 0}
CONFIG = dict(DEFAULT_CONFIG)
UPDATES = {}   # update key -> {"data": stored bytes, "blocksize": n}
RESUMES = {}   # resume path -> {"data": bytearray, "size": n, "crypttype": t, "cryptsalt": s}
SESSIONS = {}  # session id -> {"vault": guid, "chunks": {chunk id: bytearray}}
FAILS = {}     # tool -> {"skip": n, "status": n, "body": the failed call's body or None}
STATE = {"reading": 0}  # resumable uploads whose body is being read now
ARGS = None


class BadRequest(Exception):
    pass


# Signatures.

def weak_checksum(block):
    s1 = s2 = 0
    for b in block:
        s1 += b - 256 if b > 127 else b
        s2 += s1
    return ((s2 & 0xFFFF) << 16) | (s1 & 0xFFFF)


def signatures(data, blocksize, hashsize, seed):
    table = bytearray()
    for at in range(0, len(data), blocksize):
        block = data[at:at + blocksize]
        table += struct.pack(">I", weak_checksum(block))
        table += hashlib.md5(struct.pack(">I", seed) + block).digest()[:hashsize]
    return bytes(table)


# Storage requests as the blocks describe them.

def header_lines(text):
    out = []
    for line in text.replace("\r\n", "\n").split("\n"):
        if ":" in line:
            name, _, value = line.partition(":")
            out.append((name.strip(), value.strip()))
    return out


def storage_request(method, url, headers, body=None):
    """(status, [(name, value)], body) of the request the block describes."""
    if url.startswith("/"):
        scheme, netloc, path = "http", ARGS.s3, url
    else:
        parts = urllib.parse.urlsplit(url)
        scheme, netloc = parts.scheme, parts.netloc
        path = parts.path + ("?" + parts.query if parts.query else "")
    host, _, port = netloc.rpartition(":") if ":" in netloc else (netloc, "", "")
    port = int(port) if port else (443 if scheme == "https" else 80)
    connect_to = "127.0.0.1" if host.endswith("localhost") else host
    if scheme == "https":
        context = ssl.create_default_context(cafile=ARGS.cafile)
        conn = http.client.HTTPSConnection(connect_to, port, context=context, timeout=30)
    else:
        conn = http.client.HTTPConnection(connect_to, port, timeout=30)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", netloc)
        for name, value in headers:
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(bytes(body) if body is not None else None)
        reply = conn.getresponse()
        return reply.status, reply.getheaders(), reply.read()
    finally:
        conn.close()


def find_header(headers, name):
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


def meta_value(headers, suffix):
    for key, value in headers:
        if key.lower().endswith(suffix):
            return value
    return ""


def etag_of(headers):
    value = find_header(headers, "ETag") or ""
    return value.strip('"')


# Request bodies, read as they arrive.

def read_some(conn, n):
    if conn.buf:
        out, conn.buf = conn.buf[:n], conn.buf[n:]
        return out
    return conn.sock.recv(min(n, 65536))


def exact_pieces(conn, size):
    while size > 0:
        piece = read_some(conn, size)
        if not piece:
            raise ConnectionError("body cut")
        size -= len(piece)
        yield piece


def body_pieces(conn, headers):
    if (hs.header(headers, "Expect") or "").lower() == "100-continue":
        conn.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    if "chunked" in (hs.header(headers, "Transfer-Encoding") or "").lower():
        while True:
            line = conn.read_until(b"\r\n")
            if line is None:
                raise ConnectionError("body cut")
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                conn.read_until(b"\r\n")
                return
            yield from exact_pieces(conn, size)
            conn.read_until(b"\r\n")
    else:
        yield from exact_pieces(conn, int(hs.header(headers, "Content-Length") or 0))


def decoded_pieces(conn, headers):
    pieces = body_pieces(conn, headers)
    if (hs.header(headers, "Content-Encoding") or "").lower() != "deflate":
        yield from pieces
        return
    inflater = zlib.decompressobj()
    for piece in pieces:
        out = inflater.decompress(piece)
        if out:
            yield out
    tail = inflater.flush()
    if tail:
        yield tail


class Stream:
    """Exact reads over body pieces."""

    def __init__(self, pieces):
        self.pieces = pieces
        self.buf = b""

    def read(self, n):
        while len(self.buf) < n:
            piece = next(self.pieces, None)
            if piece is None:
                raise BadRequest("body too short")
            self.buf += piece
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def rest(self):
        if self.buf:
            yield self.buf
            self.buf = b""
        yield from self.pieces


# The tool calls. Each answers (status, [(name, value)], body).

def start_update(body):
    url, _, headers = body.decode("latin-1").partition("\r\n")
    status, reply_headers, data = storage_request("GET", url, header_lines(headers))
    if status == 404:
        return 403, [], b"no update information"
    if status // 100 != 2:
        return 502, [], b"storage answered %d" % status
    with LOCK:
        blocksize, hashsize, seed = CONFIG["blocksize"], CONFIG["hashsize"], CONFIG["seed"]
        if seed is None:
            seed = secrets.randbits(32)
        key = secrets.token_hex(8)
        UPDATES[key] = {"data": data, "blocksize": blocksize}
    doc = ("<updateinfo><crypttype>%s</crypttype><cryptsalt>%s</cryptsalt><filesize>%d</filesize>"
           "<blocksize>%d</blocksize><numblocks>%d</numblocks><hashsize>%d</hashsize><hashseed>%d</hashseed>"
           "<updatekey>%s</updatekey></updateinfo>" % (
               escape(meta_value(reply_headers, "-meta-crypt")), escape(meta_value(reply_headers, "-meta-crypt-salt")),
               len(data), blocksize, (len(data) + blocksize - 1) // blocksize, hashsize, seed, key)).encode()
    return 200, [], struct.pack(">I", len(doc) + 4) + doc + signatures(data, blocksize, hashsize, seed)


def apply_delta(stream):
    """(write block lines, new content) of a delta stream."""
    at, header, out, base = 0, None, bytearray(), None
    while at < len(stream):
        code = stream[at]
        if code == 2 and header is None and at == 0:
            (n,) = struct.unpack_from(">I", stream, at + 1)
            header = stream[at + 5:at + 5 + n].decode("latin-1")
            key, size, url, headers = (header.split("\n", 3) + ["", "", ""])[:4]
            with LOCK:
                update = UPDATES.get(key)
            if update is None:
                raise BadRequest("unknown update key")
            base, blocksize = update["data"], update["blocksize"]
            at += 5 + n
        elif code == 0 and header is not None:
            (n,) = struct.unpack_from(">I", stream, at + 1)
            if not 1 <= n <= blocksize or at + 5 + n > len(stream):
                raise BadRequest("bad literal")
            out += stream[at + 5:at + 5 + n]
            at += 5 + n
        elif code == 1 and header is not None:
            first, last = struct.unpack_from(">II", stream, at + 1)
            if first > last or last * blocksize >= max(len(base), 1):
                raise BadRequest("bad block range")
            out += base[first * blocksize:(last + 1) * blocksize]
            at += 9
        else:
            raise BadRequest("bad operation %d at %d" % (code, at))
    if header is None:
        raise BadRequest("no header")
    if int(size) != len(out):
        raise BadRequest("content of %d bytes, %s announced" % (len(out), size))
    return key, url, headers, base, bytes(out)


def update_file(stream):
    key, url, headers, base, content = apply_delta(stream)
    with LOCK:
        UPDATES.pop(key, None)
    if content == base:
        return 304, [], b""
    status, reply_headers, _ = storage_request("PUT", url, header_lines(headers), content)
    if status // 100 != 2:
        return 502, [], b"storage answered %d" % status
    return 200, [("ETag", '"%s"' % etag_of(reply_headers))], b""


def start_resume(body):
    path, _, size = body.decode("latin-1").partition("\n")
    with LOCK:
        held = RESUMES.get(path)
        if held is None or held["size"] != int(size or -1):
            return 200, [], b""
        doc = ("<resumeinfo><crypttype>%s</crypttype><cryptsalt>%s</cryptsalt><currenthash>%s</currenthash>"
               "<resumeoffset>%d</resumeoffset></resumeinfo>" % (
                   escape(held["crypttype"]), escape(held["cryptsalt"]), hashlib.md5(held["data"]).hexdigest(),
                   len(held["data"])))
    return 200, [], doc.encode()


def resume_upload(conn, headers):
    stream = Stream(decoded_pieces(conn, headers))
    (length,) = struct.unpack(">I", stream.read(4))
    offset, size, path, url, lines = (stream.read(length - 4).decode("latin-1").split("\n", 4) + [""] * 5)[:5]
    offset, size = int(offset), int(size)
    lines = header_lines(lines)
    with LOCK:
        held = RESUMES.get(path)
        if held is None or held["size"] != size:
            held = RESUMES[path] = {"data": bytearray(), "size": size, "upload": 0}
        if offset > len(held["data"]):
            raise BadRequest("offset %d past the %d bytes held" % (offset, len(held["data"])))
        # A newer upload of the path takes over from one whose connection is still draining.
        held["upload"] += 1
        upload = held["upload"]
        del held["data"][offset:]
        held["crypttype"] = meta_value(lines, "-meta-crypt")
        held["cryptsalt"] = meta_value(lines, "-meta-crypt-salt")
    with LOCK:
        STATE["reading"] += 1
    try:
        for piece in stream.rest():
            with LOCK:
                if held["upload"] != upload:
                    raise BadRequest("superseded by a newer upload")
                held["data"] += piece
    finally:
        with LOCK:
            STATE["reading"] -= 1
    with LOCK:
        data = bytes(held["data"])
    if len(data) != size:
        raise BadRequest("%d bytes of %d" % (len(data), size))
    status, reply_headers, _ = storage_request("PUT", url, lines, data)
    if status // 100 != 2:
        return 502, [], b"storage answered %d" % status
    with LOCK:
        RESUMES.pop(path, None)
    return 200, [("ETag", '"%s"' % etag_of(reply_headers))], b""


def session_of(query):
    sid = query.get("sessionid", [""])[0]
    with LOCK:
        session = SESSIONS.get(sid)
    if session is None:
        raise BadRequest("unknown session")
    return sid, session


def gc_download(query, body):
    _, session = session_of(query)
    doc = ET.fromstring(body)
    status, _, data = storage_request("GET", doc.findtext("path"), header_lines(doc.findtext("headers") or ""))
    if status // 100 != 2:
        return 502, [], b"storage answered %d" % status
    runs = parse_repack(doc.findtext("instructions") or "", len(data))
    with LOCK:
        if CONFIG["droplastrun"]:
            runs = runs[:-1]
        for offset, length, chunk in runs:
            session["chunks"].setdefault(chunk, bytearray()).extend(data[offset:offset + length])
    return 200, [], b"repacked"


def parse_repack(text, size):
    """The runs of a repack text as the local collector reads it: lines split at LF, fields
    at TAB; a line without exactly three fields is skipped; a run outside the size bytes
    of the old chunk or a field that is not a plain decimal refuses the whole text."""
    runs = []
    for line in text.split("\n"):
        fields = line.split("\t")
        if len(fields) != 3:
            continue
        if not all(f.isdigit() or (i == 2 and f.startswith("-") and f[1:].isdigit()) for i, f in enumerate(fields)):
            raise BadRequest("bad repack line %r" % line)
        offset, length, chunk = (int(v) for v in fields)
        if offset > 0x7FFFFFFF or length > 0x7FFFFFFF or offset + length > size:
            raise BadRequest("run outside the chunk: %r" % line)
        runs.append((offset, length, chunk))
    return runs


def gc_upload(query, body):
    _, session = session_of(query)
    doc = ET.fromstring(body)
    with LOCK:
        data = session["chunks"].pop(int(doc.findtext("chunkid")), None)
    if data is None:
        raise BadRequest("no such new chunk")
    status, _, _ = storage_request("PUT", doc.findtext("path"), header_lines(doc.findtext("headers") or ""), data)
    return (200, [], b"stored") if status // 100 == 2 else (502, [], b"storage answered %d" % status)


def copy(body):
    text = body.decode("latin-1")
    source_url, rest = text.split("\r\n", 1)
    source_headers, rest = rest.split("\r\n\r\n", 1)
    target_url, rest = rest.split("\r\n", 1)
    target_headers = rest.split("\r\n\r\n", 1)[0]
    status, _, data = storage_request("GET", source_url, header_lines(source_headers))
    if status // 100 == 2:
        status, _, _ = storage_request("PUT", target_url, header_lines(target_headers), data)
    return 200, [], b"copied" if status // 100 == 2 else b"FAILED X %d" % status


def tool_call(conn, method, path, query, headers):
    """Answers one tool call; the body is read here (streamed for resumes)."""
    if query.get("loginticket", [None])[0] != ARGS.ticket:
        hs.read_body(conn, headers, method)
        return 401, [], b"login ticket refused"
    if len(query.get("bucketid", [])) != 1 or len(query.get("machinekey", [])) != 1:
        hs.read_body(conn, headers, method)
        return 400, [], b"bucketid and machinekey required, once each"
    what = path[len("/kestreltools/"):]
    if what == "resumeupload2":
        return resume_upload(conn, headers)
    body = b"".join(decoded_pieces(conn, headers))
    with LOCK:
        fail = FAILS.get(what)
        if fail and fail["body"] is not None and fail["body"] != body:
            del FAILS[what]
            fail = None
        elif fail and fail["skip"] > 0:
            fail["skip"] -= 1
            fail = None
        elif fail:
            fail["body"] = body
    if fail:
        return fail["status"], [], b"failure asked for by the test"
    if what == "startupdate":
        return start_update(body)
    if what == "updatefile":
        return update_file(body)
    if what == "startresume":
        return start_resume(body)
    if what == "clearresumeupload":
        with LOCK:
            RESUMES.pop(body.decode("latin-1"), None)
        return 200, [], b""
    if what == "gcstart":
        with LOCK:
            sid = CONFIG["sessionprefix"] + secrets.token_hex(8)
            SESSIONS[sid] = {"vault": query.get("backupguid", [""])[0], "chunks": {}}
        return 200, [], b"<gcstart><sessionid>%s</sessionid></gcstart>" % escape(sid).encode()
    if what == "gcdownload":
        return gc_download(query, body)
    if what == "gcupload":
        return gc_upload(query, body)
    if what == "gccomplete":
        with LOCK:
            SESSIONS.pop(query.get("sessionid", [""])[0], None)
        return 200, [], b""
    if what == "copy":
        return copy(body)
    return 404, [], b"no such tool"


def control(conn, method, what, query, headers):
    body = hs.read_body(conn, headers, method)
    sock = conn.sock
    if what in ("requests", "script"):
        with hs.LOCK:
            if what == "requests":
                return hs.send(sock, 200, json.dumps(hs.STATE["requests"]).encode())
            hs.STATE["script"].extend(json.loads(body or b"[]"))
        return hs.send(sock, 200)
    if what == "clear":
        with hs.LOCK:
            hs.STATE["requests"].clear()
            hs.STATE["script"].clear()
        with LOCK:
            UPDATES.clear()
            RESUMES.clear()
            SESSIONS.clear()
            FAILS.clear()
            CONFIG.update(DEFAULT_CONFIG)
        return hs.send(sock, 200)
    if what == "config":
        with LOCK:
            for name in ("blocksize", "hashsize", "seed", "droplastrun"):
                if name in query:
                    CONFIG[name] = int(query[name][0])
            if "sessionprefix" in query:
                CONFIG["sessionprefix"] = query["sessionprefix"][0]
        return hs.send(sock, 200)
    if what == "fail":
        with LOCK:
            FAILS[query["tool"][0]] = {"skip": int(query.get("skip", ["0"])[0]),
                                       "status": int(query.get("status", ["500"])[0]), "body": None}
        return hs.send(sock, 200)
    if what == "resumes":
        with LOCK:
            answer = {path: len(held["data"]) for path, held in RESUMES.items()}
        return hs.send(sock, 200, json.dumps(answer).encode())
    if what == "reading":
        with LOCK:
            answer = STATE["reading"]
        return hs.send(sock, 200, str(answer).encode())
    if what == "sessions":
        with LOCK:
            answer = {sid: {"vault": s["vault"], "chunks": {str(k): len(v) for k, v in s["chunks"].items()}}
                      for sid, s in SESSIONS.items()}
        return hs.send(sock, 200, json.dumps(answer).encode())
    return hs.send(sock, 404)


def serve(conn, method, target, headers):
    """One request; False when the connection is done."""
    url = urllib.parse.urlsplit(target)
    query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
    if url.path.startswith("/control/"):
        control(conn, method, url.path[len("/control/"):], query, headers)
        return True
    with hs.LOCK:
        canned = hs.STATE["script"].pop(0) if hs.STATE["script"] else None
    if canned is not None:
        hs.read_body(conn, headers, method)
        hs.record(method, target, headers, b"")
        if canned.get("fault") == "reset":
            hs.reset(conn.sock)
            return False
        payload = base64.b64decode(canned["body_b64"]) if "body_b64" in canned else canned.get("body", "").encode()
        hs.send(conn.sock, int(canned.get("status", 200)), payload,
                [tuple(s.strip() for s in h.split(":", 1)) for h in canned.get("headers", [])])
        return True
    if not url.path.startswith("/kestreltools/"):
        hs.read_body(conn, headers, method)
        hs.send(conn.sock, 404, b"not found")
        return True
    try:
        status, extra, payload = tool_call(conn, method, url.path, query, headers)
    except (BadRequest, ValueError, ET.ParseError, struct.error) as e:
        hs.record(method, target, headers, b"")
        hs.send(conn.sock, 400, str(e).encode(), close=True)
        return False
    hs.record(method, target, headers, b"")
    hs.send(conn.sock, status, payload, extra)
    return True


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        hs.serve_connection(self.request, serve)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--ticket", required=True)
    ap.add_argument("--s3", required=True)
    ap.add_argument("--cafile")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ARGS = ap.parse_args()
    hs.run_handler(Handler, ARGS.cert, ARGS.key)


if __name__ == "__main__":
    main()
