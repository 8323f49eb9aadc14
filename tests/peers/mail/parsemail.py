#!/usr/bin/python3
"""Describes a stored message as JSON with Python's own e-mail parser, so the
tests check what the system sends with a parser that is not its own.
Usage: parsemail.py FILE"""
import email
import email.header
import email.policy
import email.utils
import json
import sys


def decoded(value):
    if value is None:
        return None
    return str(email.header.make_header(email.header.decode_header(value)))


def describe(part):
    d = {
        "content_type": part.get_content_type(),
        "charset": part.get_param("charset"),
        "description": part.get("Content-Description"),
        "disposition": part.get("Content-Disposition"),
        "encoding": part.get("Content-Transfer-Encoding"),
    }
    if part.is_multipart():
        d["parts"] = [describe(p) for p in part.get_payload()]
    else:
        payload = part.get_payload(decode=True) or b""
        d["text"] = payload.decode(part.get_param("charset") or "ascii", errors="replace")
    return d


with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.compat32)
addr = email.utils.parseaddr(msg.get("From", ""))
out = {
    "from_name": decoded(addr[0]),
    "from_address": addr[1],
    "to": msg.get("To"),
    "subject": decoded(msg.get("Subject")),
    "defects": [type(d).__name__ for d in msg.defects],
    "body": describe(msg),
}
print(json.dumps(out))
