#!/usr/bin/env python3
"""A stand-in for the maker's account web service (the ".ashx" pages).

  account_standin.py --user U --password P --ticket T --publishing-key K
                     [--user-id N] [--cert C --key K]

Listens on 127.0.0.1 (free port) and prints "listening on 127.0.0.1:<port>"; with
--cert/--key it speaks TLS and announces a plain control listener first ("control on
127.0.0.1:<port>"), which answers every path as well. Every page answers GET; query
values are form-decoded.

  /sublogin.ashx?hostname=&username=&password=&timestamp=&...   403 unless username and
        password are the account's (<Error><Code>LoginFailed</Code><Message>the text of
        LOGIN_REFUSED_MESSAGE</Message></Error>); else 200 <Success><LoginTicket>T</LoginTicket>
        <Username>U</Username><AccountKey type="public">..</AccountKey><SubAccountKey>..
        </SubAccountKey><UserID>N</UserID><IsSubAccount>false</IsSubAccount></Success>
Every other page but Shares.ashx needs loginticket=T (else 403 <Error><Code>InvalidTicket
</Code></Error>):
  /bucketlist.ashx?personalaws=&[getsecretkey=]                <Success><Bucket>..</Bucket>..
  /managebucket.ashx?request=createbucket&bucketname=&buckettype=&location=
        <Bucket> of the new disk (cloudfiles: "cfkd2-us-"/"cfkd2-eu-" and the name; any
        other type: an s3shared "kd2-<32 hex>-us/" or "-eu/" disk)
  /managebucket.ashx?request=deletebucket&bucketname=         200; 404 for an unknown disk
  /manageawsaccount.ashx?request=get                          <Success><AwsAccounts>
        <AwsAccount><Nickname/><AccessKey/><HasSecretKey>1|0</HasSecretKey></AwsAccount>..
  /manageawsaccount.ashx?request=put&nickname=&accesskey=[&secretkey=]   200
  /manageacctpwd.ashx?request=put&userid=&pwd=&mode=validate  <Success><Code>OK</Code>
        </Success> for the account's user id, else <Error><Code>NoSuchUser</Code></Error>
  /manageacctpwd.ashx?request=put&userid=&pwd=                200; the password is kept
  /backend/Shares.ashx?action=createfileshare&expirationdate=  401 unless X-Login-Ticket is
        T and Authorization the standard Base64 of HMAC-SHA1 under K over "T\\n<X-Network-
        File-Path>\\n<Date>"; else <shares> with fullpath, filename, linksCount and one
        <links> (link, expirationdate, memo, status)
  /backend/Shares.ashx?action=getsharedetails&key=&filename=&digest=
        <shareinfo><path>/shared/<filename></path><loginticket>T</loginticket></shareinfo>

Control paths (besides requests, clear and script of http_standin.py):
  /control/buckets     POST a JSON list of disks, each an object of Bucket element texts
                       ({"BucketName": .., "AccountType": ..}); GET the current list
  /control/accounts    JSON list of the stored Amazon accounts
  /control/passwords   JSON object of the passwords set, by user id
  /control/keys        POST a JSON object of the keys later logins hand out (members left
                       out keep their value; "" leaves the element out):
                       {"account_key": .., "account_key_type": "public"|"private"|..,
                        "sub_account_key": ..}; answers the keys in force
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import sys
import threading
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_standin as hs  # noqa: E402  (the shared service plumbing)

ACCOUNT_KEY = "02a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90"
SUB_ACCOUNT_KEY = "3f2e1d0c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0"
XML = [("Content-Type", "text/xml; charset=utf-8")]
LOGIN_REFUSED_MESSAGE = "The e-mail address or the password is not right."
LOGIN_REFUSED = ("<Error><Code>LoginFailed</Code><Message>" + LOGIN_REFUSED_MESSAGE +
                 "</Message></Error>").encode()


def element(name, text):
    return f"<{name}>{escape(str(text))}</{name}>"


def bucket_xml(bucket):
    return "<Bucket>" + "".join(element(k, v) for k, v in bucket.items()) + "</Bucket>"


class Account(hs.Service):
    def __init__(self, user, password, ticket, publishing_key, user_id):
        self.user = user
        self.password = password
        self.ticket = ticket
        self.publishing_key = publishing_key.encode("utf-8")
        self.user_id = user_id
        self.lock = threading.Lock()
        self.clear()

    def clear(self):
        with self.lock:
            self.buckets = []
            self.accounts = []
            self.passwords = {}
            self.keys = {"account_key": ACCOUNT_KEY, "account_key_type": "public", "sub_account_key": SUB_ACCOUNT_KEY}

    def control(self, what, query, body):
        with self.lock:
            if what == "buckets":
                if body:
                    self.buckets = json.loads(body)
                return 200, json.dumps(self.buckets).encode()
            if what == "accounts":
                return 200, json.dumps(self.accounts).encode()
            if what == "passwords":
                return 200, json.dumps(self.passwords).encode()
            if what == "keys":
                if body:
                    self.keys.update(json.loads(body))
                return 200, json.dumps(self.keys).encode()
        return None

    def answer(self, method, path, query, headers, body):
        def q(key, default=""):
            return query.get(key, [default])[0]

        if method != "GET":
            return 405, [], b""
        if path == "/sublogin.ashx":
            if q("username") != self.user or q("password") != self.password:
                return 403, XML, LOGIN_REFUSED
            with self.lock:
                keys = dict(self.keys)
            account_key = ""
            if keys["account_key"]:
                account_key = (f'<AccountKey type="{escape(keys["account_key_type"], {chr(34): "&quot;"})}">' +
                               escape(keys["account_key"]) + "</AccountKey>")
            sub_key = element("SubAccountKey", keys["sub_account_key"]) if keys["sub_account_key"] else ""
            return 200, XML, ("<Success>" + element("LoginTicket", self.ticket) + element("Username", self.user) +
                              account_key + sub_key + element("UserID", self.user_id) +
                              "<IsSubAccount>false</IsSubAccount></Success>").encode()
        if path == "/backend/Shares.ashx":  # signed headers or a share key instead of a ticket
            return self.shares(q, headers)
        if q("loginticket") != self.ticket:
            return 403, XML, b"<Error><Code>InvalidTicket</Code></Error>"
        with self.lock:
            if path == "/bucketlist.ashx":
                return 200, XML, ("<Success>" + "".join(bucket_xml(b) for b in self.buckets) + "</Success>").encode()
            if path == "/managebucket.ashx":
                return self.manage_bucket(q)
            if path == "/manageawsaccount.ashx":
                return self.manage_accounts(q)
            if path == "/manageacctpwd.ashx":
                if q("mode") == "validate":
                    ok = q("userid") == str(self.user_id) and len(q("pwd")) == 24
                    return 200, XML, (b"<Success><Code>OK</Code></Success>" if ok
                                      else b"<Error><Code>NoSuchUser</Code></Error>")
                self.passwords[q("userid")] = q("pwd")
                return 200, XML, b"<Success/>"
        return 404, [], b"not found"

    def manage_bucket(self, q):
        name = q("bucketname")
        if q("request") == "deletebucket":
            kept = [b for b in self.buckets if b.get("BucketName") != name]
            if len(kept) == len(self.buckets):
                return 404, XML, b"<Error><Code>NoSuchBucket</Code></Error>"
            self.buckets = kept
            return 200, XML, b"<Success/>"
        region = "eu" if q("location") == "eu" else "us"
        if q("buckettype") == "cloudfiles":
            bucket = {"BucketName": f"cfkd2-{region}-{name}", "AccountType": "cloudfiles",
                      "AccessKey": f"127.0.0.1/v1/AUTH_{self.user}", "SecretKey": ""}
        else:
            digest = hashlib.md5(b"managed").hexdigest()
            bucket = {"BucketName": f"kd2-{digest}-{region}/{name}", "AccountType": "s3shared",
                      "AccessKey": "MANAGEDACCESSKEY", "SecretKey": ""}
        bucket.update({"AccountName": "Managed", "BucketID": str(100 + len(self.buckets)), "Access": "3"})
        self.buckets.append(bucket)
        return 200, XML, bucket_xml(bucket).encode()

    def manage_accounts(self, q):
        if q("request") == "get":
            items = "".join("<AwsAccount>" + element("Nickname", a["nickname"]) + element("AccessKey", a["accesskey"]) +
                            element("HasSecretKey", "1" if a["secretkey"] else "0") + "</AwsAccount>"
                            for a in self.accounts)
            return 200, XML, f"<Success><AwsAccounts>{items}</AwsAccounts></Success>".encode()
        self.accounts.append({"nickname": q("nickname"), "accesskey": q("accesskey"), "secretkey": q("secretkey")})
        return 200, XML, b"<Success/>"

    def shares(self, q, headers):
        if q("action") == "getsharedetails":
            return 200, XML, ("<shareinfo>" + element("path", "/shared/" + q("filename")) +
                              element("loginticket", self.ticket) + "</shareinfo>").encode()
        # Header values arrive as Latin-1 text: their bytes are the UTF-8 the client sent.
        date = (hs.header(headers, "Date") or "").encode("latin-1")
        network_path = (hs.header(headers, "X-Network-File-Path") or "").encode("latin-1")
        text = self.ticket.encode("utf-8") + b"\n" + network_path + b"\n" + date
        expected = base64.b64encode(hmac.new(self.publishing_key, text, hashlib.sha1).digest()).decode()
        if hs.header(headers, "X-Login-Ticket") != self.ticket or hs.header(headers, "Authorization") != expected:
            return 401, XML, b"<Error><Code>BadSignature</Code></Error>"
        name = (hs.header(headers, "X-File-Display-Name") or "").encode("latin-1").decode("utf-8", "replace")
        network_path = network_path.decode("utf-8", "replace")
        link = "<links>" + element("link", "https://share.example/" + name) + \
               element("expirationdate", q("expirationdate")) + element("memo", "") + \
               element("status", "active") + "</links>"
        return 200, XML, ("<shares>" + element("fullpath", network_path) + element("filename", name) +
                          element("linksCount", 1) + link + "</shares>").encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--ticket", required=True)
    ap.add_argument("--publishing-key", required=True)
    ap.add_argument("--user-id", type=int, default=4711)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    hs.run_service(Account(args.user, args.password, args.ticket, args.publishing_key, args.user_id),
                   args.cert, args.key)


if __name__ == "__main__":
    main()
