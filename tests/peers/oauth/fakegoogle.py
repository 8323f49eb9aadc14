#!/usr/bin/python3
"""A fake of Google's OAuth 2.0 token, token-info and user-info endpoints and
of the People API's contact groups, speaking their JSON shapes over HTTP on
127.0.0.1. Dovecot's oauth2 passdb checks IMAP and submission logins against
/tokeninfo, so only tokens issued by /token authenticate.

Usage: fakegoogle.py [--cert FILE --key FILE]
With a certificate and key it serves HTTPS.
Prints one JSON line {"port": N} once it listens, then serves until its
standard input closes.

Test control:
  GET  /stats    -> {"token_hits", "token_requests": [{"body", "headers"}], "hits": {path: n}}
  POST /control  <- JSON: "refresh_token" (the one accepted), "expires_in" (a number, or
                    null for none), "status" (of /token; 200 issues a token),
                    "silent" (seconds /token waits before answering), "email",
                    "userinfo_padding" (bytes of padding in /userinfo's answer),
                    "groups_token" (a nextPageToken the contact groups give again and
                    again, for up to 50 pages), "groups_fresh" (the contact groups
                    give a new nextPageToken on each of so many pages)
"""
import argparse
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = {
    "refresh_token": "refresh-1",
    "expires_in": 3599,
    "status": 200,
    "silent": 0,
    "email": "smsbox@example.com",
    "issued": [],
    "token_hits": 0,
    "token_requests": [],
    "hits": {},
    "userinfo_padding": 0,
    "groups_token": "",
    "groups_fresh": 0,
}
LOCK = threading.Lock()

# The account's contact groups and people.
GROUPS = [
    {"resourceName": "contactGroups/myContacts", "groupType": "SYSTEM_CONTACT_GROUP", "name": "myContacts",
     "formattedName": "My Contacts", "memberCount": 3},
    {"resourceName": "contactGroups/7a1b", "groupType": "USER_CONTACT_GROUP", "name": "Field staff",
     "formattedName": "Field staff", "memberCount": 3},
    {"resourceName": "contactGroups/9c2d", "groupType": "USER_CONTACT_GROUP", "name": "No mail",
     "formattedName": "No mail", "memberCount": 1},
]
MEMBERS = {
    "contactGroups/myContacts": ["people/c1", "people/c2", "people/c3"],
    "contactGroups/7a1b": ["people/c1", "people/c2", "people/c3"],
    "contactGroups/9c2d": ["people/c3"],
}
PEOPLE = {
    "people/c1": {"names": [{"metadata": {"primary": True}, "displayName": "Anna Berg"}],
                  "emailAddresses": [{"metadata": {"primary": False}, "value": "anna.private@example.org"},
                                     {"metadata": {"primary": True}, "value": "anna@example.com"}]},
    "people/c2": {"emailAddresses": [{"metadata": {"primary": True}, "value": "noname@example.com"}]},
    "people/c3": {"names": [{"metadata": {"primary": True}, "displayName": "Phone Only"}]},
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def bearer_ok(self):
        auth = self.headers.get("Authorization", "")
        with LOCK:
            return auth.startswith("Bearer ") and auth[7:] in STATE["issued"]

    def count(self, path):
        with LOCK:
            STATE["hits"][path] = STATE["hits"].get(path, 0) + 1

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        self.count(url.path)
        if url.path == "/control":
            with LOCK:
                STATE.update(json.loads(body))
            return self.reply(200, {})
        if url.path == "/token":
            with LOCK:
                STATE["token_hits"] += 1
                STATE["token_requests"].append({"body": body, "headers": dict(self.headers.items())})
                silent = STATE["silent"]
            if silent:
                time.sleep(silent)
            form = urllib.parse.parse_qs(body, keep_blank_values=True)
            with LOCK:
                if STATE["status"] != 200:
                    return self.reply(STATE["status"], {"error": "server_error",
                                                        "error_description": "Try again later"})
                grant = form.get("grant_type", [""])[0]
                if grant == "refresh_token" and form.get("refresh_token", [""])[0] != STATE["refresh_token"]:
                    return self.reply(400, {"error": "invalid_grant", "error_description": "Bad Request"})
                if grant == "authorization_code" and form.get("code", [""])[0] != "code-1":
                    return self.reply(400, {"error": "invalid_grant", "error_description": "Malformed auth code."})
                if grant not in ("refresh_token", "authorization_code"):
                    return self.reply(400, {"error": "unsupported_grant_type"})
                token = "ya29.fake-%d" % (len(STATE["issued"]) + 1)
                STATE["issued"].append(token)
                answer = {"access_token": token, "scope": "https://mail.google.com/", "token_type": "Bearer"}
                if STATE["expires_in"] is not None:
                    answer["expires_in"] = STATE["expires_in"]
                if grant == "authorization_code":
                    answer["refresh_token"] = STATE["refresh_token"]
            return self.reply(200, answer)
        self.reply(404, {"error": {"code": 404, "message": "Not found"}})

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        self.count(url.path)
        if url.path == "/stats":
            with LOCK:
                return self.reply(200, {"token_hits": STATE["token_hits"], "token_requests": STATE["token_requests"],
                                        "hits": STATE["hits"]})
        if url.path == "/tokeninfo":
            token = query.get("access_token", [""])[0]
            with LOCK:
                if token in STATE["issued"]:
                    return self.reply(200, {"email": STATE["email"], "email_verified": "true",
                                            "scope": "https://mail.google.com/", "expires_in": "3500"})
            return self.reply(400, {"error": "invalid_token", "error_description": "Invalid Value"})
        if not self.bearer_ok():
            return self.reply(401, {"error": {"code": 401, "message": "Request had invalid authentication credentials.",
                                              "status": "UNAUTHENTICATED"}})
        if url.path == "/userinfo":
            with LOCK:
                answer = {"verified_email": True, "email": STATE["email"], "id": "1"}
                padding = STATE["userinfo_padding"]
            # A huge answer is written outside the lock: the client cuts it off, and
            # the test's next control request must not wait for the broken write.
            if padding:
                answer["padding"] = "x" * padding
            return self.reply(200, answer)
        if url.path == "/v1/contactGroups":
            answer = {"contactGroups": GROUPS, "totalItems": len(GROUPS)}
            with LOCK:
                if STATE["groups_token"] and STATE["hits"][url.path] % 50 != 0:
                    answer["nextPageToken"] = STATE["groups_token"]
                if STATE["groups_fresh"] > 0:
                    STATE["groups_fresh"] -= 1
                    answer["nextPageToken"] = "page-%d" % STATE["hits"][url.path]
            return self.reply(200, answer)
        if url.path.startswith("/v1/contactGroups/"):
            name = url.path[len("/v1/"):]
            group = next((g for g in GROUPS if g["resourceName"] == name), None)
            if group is None:
                return self.reply(404, {"error": {"code": 404, "message": "Not found"}})
            g = dict(group)
            g["memberResourceNames"] = MEMBERS.get(name, [])
            return self.reply(200, g)
        if url.path == "/v1/people:batchGet":
            names = query.get("resourceNames", [])
            fields = query.get("personFields", [""])[0].split(",")
            responses = []
            for n in names:
                person = {"resourceName": n, "etag": "e"}
                for f in fields:
                    if f in PEOPLE.get(n, {}):
                        person[f] = PEOPLE[n][f]
                responses.append({"httpStatusCode": 200, "requestedResourceName": n, "person": person})
            return self.reply(200, {"responses": responses})
        self.reply(404, {"error": {"code": 404, "message": "Not found"}})


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gave up waiting (the silent mode) is no error here.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
