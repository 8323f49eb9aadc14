#!/usr/bin/python3
"""A fake Exchange Web Services server for the tests: SOAP 1.1 over HTTP and
HTTPS (a test CA made at start with the openssl command), Basic and NTLMv2
authentication (MD4 in Python, checked against RFC 1320 at start), the
operations the Exchange provider uses, answered with Exchange's own prefixes,
an in-memory mailbox and directory, a request log and a fault script.

Usage: fake_ews.py --dir FOLDER [--user U --password P --domain D]
Prints one JSON line {"http": port, "https": port, "ca": file, "user": ..., ...}
once both listen, then serves until SIGTERM or until its parent process ends.

EWS requests go to any path but /control. The tests steer the fake through
/control/* (no authentication, JSON):
  POST /control/reset      {"major_version": 15|14|null, "strict": bool,
                            "omit_last": bool, "omit_offset": bool,
                            "messages": [...], "bulk_messages": {...},
                            "contacts": [...], "bulk_contacts": {...},
                            "contact_folders": [...], "folders": [...],
                            "directory": [...],
                            "auth": ["Basic"|"NTLM", ...], "domain": "..."}
  (a message may carry "internet_message_id"; each gets one otherwise, served
   when GetItem asks for message:InternetMessageId; "bodyBytes": N adds N bytes
   to its body)
  POST /control/deliver    {"messages": [...]}: new mails, the rest kept
  POST /control/fault      {"op": "GetFolder"|"*", "count": N, "kind":
                            "code"|"code-notext"|"fault"|"empty"|"401"|"drop"|
                            "stall"|"trickle", "code": "...", "text": "...",
                            "seconds": S, "pieces": N, "bytes": B,
                            "interval": S, "for": S}
                           ("stall": half the true answer, then S seconds of
                           silence; "trickle": the true answer in N parts, or
                           B bytes at a time, "interval" seconds apart, and
                           after "for" seconds the rest at once)
  GET  /control/log        every EWS request that passed authentication:
                           op, version, auth ("Basic user", "NTLMv2 DOMAIN\\user"), xml
  GET  /control/auth       every authentication step: conn (a number per TCP
                           connection), step ("anonymous"|"basic"|"negotiate"|
                           "authenticate"|"unoffered SCHEME"), status, variant
                           (e.g. "NTLMv2") or error
  POST /control/clearlog   empties both logs
  GET  /control/outbox     every mail sent
  GET  /control/folders    every folder: id, name, parent, class
  GET  /control/items      every item: id, folder, kind, subject, is_read
"""
import argparse
import base64
import binascii
import hmac
import itertools
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape, quoteattr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peerframe import make_certs  # noqa: E402

HOST = "127.0.0.1"
NS_SOAP = "http://schemas.xmlsoap.org/soap/envelope/"
NS_T = "http://schemas.microsoft.com/exchange/services/2006/types"
NS_M = "http://schemas.microsoft.com/exchange/services/2006/messages"
NS_E = "http://schemas.microsoft.com/exchange/services/2006/errors"

PHONE_KEYS = [
    ("BusinessFax", "WorkFaxes"), ("OtherFax", "OtherFaxes"), ("BusinessPhone", "BusinessPhoneNumbers"),
    ("MobilePhone", "MobilePhones"), ("HomeFax", "HomeFaxes"), ("HomePhone", "HomePhones"),
    ("OtherTelephone", "OtherTelephones"), ("RadioPhone", "RadioPhones"), ("Callback", "CallbackPhones"),
    ("AssistantPhone", "AssistantPhoneNumbers"), ("Telex", "TelexNumbers"), ("TtyTddPhone", "TTYTDDPhoneNumbers"),
    ("Pager", "Pagers"), ("CarPhone", "CarPhones"), ("BusinessPhone2", "BusinessPhoneNumbers2"),
    ("HomePhone2", "HomePhones2"), ("CompanyMainPhone", "OrganizationMainPhones"),
]


def q(tag, ns=NS_M):
    return "{%s}%s" % (ns, tag)


def t(tag):
    return q(tag, NS_T)


def x(value):
    return escape(str(value))


class Reply(Exception):
    """Ends a request with a ready answer: (status, body) or a dropped connection."""

    def __init__(self, status, body=b"", drop=False, headers=None, pace=None):
        super().__init__(status)
        self.status = status
        self.body = body
        self.drop = drop
        self.headers = headers or {}
        # A fault that times the answer's bytes ("stall", "trickle"); None sends it at once.
        self.pace = pace


class Mailbox:
    """The mailbox, the directory and the fake's settings. One lock guards all."""

    def __init__(self):
        self.lock = threading.RLock()
        self.counter = itertools.count(1)
        self.reset({})

    # ---------------------------------------------------------------- state

    def new_id(self, prefix="AAMkAD"):
        return "%s%06d+/=" % (prefix, next(self.counter))

    def new_ck(self):
        return "CQAAAB%06d" % next(self.counter)

    def add_folder(self, name, parent, cls="IPF.Note", distinguished=None):
        f = {"id": self.new_id("AQMkAD"), "ck": self.new_ck(), "name": name, "parent": parent, "class": cls,
             "distinguished": distinguished}
        self.folders[f["id"]] = f
        return f

    def reset(self, fixture):
        with self.lock:
            self.major_version = fixture.get("major_version", 15)
            self.strict = bool(fixture.get("strict", False))
            self.omit_last = bool(fixture.get("omit_last", False))
            self.omit_offset = bool(fixture.get("omit_offset", False))
            self.auth_schemes = list(fixture.get("auth", ["Basic"]))
            self.domain = fixture.get("domain", SETTINGS["domain"])
            self.folders = {}
            self.items = {}
            self.attachments = {}
            self.outbox = []
            self.faults = []
            self.log = []
            self.auth_log = []
            root = self.add_folder("Top of Information Store", None, "", "msgfolderroot")
            for name, dist, cls in [("Inbox", "inbox", "IPF.Note"), ("Drafts", "drafts", "IPF.Note"),
                                    ("Sent Items", "sentitems", "IPF.Note"),
                                    ("Deleted Items", "deleteditems", "IPF.Note"),
                                    ("Contacts", "contacts", "IPF.Contact")]:
                self.add_folder(name, root["id"], cls, dist)
            for f in fixture.get("folders", []):
                self.add_folder(f["name"], self.folder_by_name(f.get("parent", "inbox"))["id"],
                                f.get("class", "IPF.Note"))
            for f in fixture.get("contact_folders", []):
                self.add_folder(f["name"], self.folder_by_name(f.get("parent", "contacts"))["id"], "IPF.Contact")
            for m in fixture.get("messages", []):
                self.add_item(m, "Message")
            bulk = fixture.get("bulk_messages")
            if bulk:
                unread = set(bulk.get("unread", []))
                for i in range(bulk["count"]):
                    self.add_item({"subject": "Mail %d" % i, "body": "Body %d" % i, "is_read": i not in unread,
                                   "from": {"name": "Sender %d" % i, "email": "sender%d@example.com" % i}},
                                  bulk.get("kind", "Message"))
            for c in fixture.get("contacts", []):
                self.add_item(c, "Contact")
            bulk = fixture.get("bulk_contacts")
            if bulk:
                for i in range(bulk["count"]):
                    self.add_item({"folder": bulk.get("folder", "contacts"), "display_name": "Person %03d" % i,
                                   "email": "person%03d@example.com" % i}, "Contact")
            self.directory = fixture.get("directory", [])
            for i, d in enumerate(self.directory):
                d.setdefault("persona", "AAUQAD%04d=" % i)

    def folder_by_name(self, key):
        for f in self.folders.values():
            if f["distinguished"] == key:
                return f
        for f in self.folders.values():
            if f["name"].lower() == key.lower():
                return f
        raise KeyError(key)

    def add_item(self, fixture, kind):
        folder = self.folder_by_name(fixture.get("folder", "contacts" if kind == "Contact" else "inbox"))
        item = dict(fixture)
        item.update({"id": self.new_id(), "ck": self.new_ck(), "folder": folder["id"],
                     "kind": fixture.get("kind", kind)})
        item.setdefault("is_read", False)
        if item["kind"] != "Contact":
            # Exchange gives every message its header's Message-ID, angle brackets included.
            item.setdefault("internet_message_id", "<%s.fake@ews.example.com>" % item["id"].strip("+/="))
        atts = []
        for a in fixture.get("attachments", []):
            aid = self.new_id("AAMkAtt")
            self.attachments[aid] = {"id": aid, "name": a.get("name", "file.txt"),
                                     "type": a.get("type", "text/plain"),
                                     "content": a.get("content", "") or "A" * a.get("contentBytes", 0),
                                     "item": a.get("item", False),
                                     "missing": a.get("missing", False)}
            atts.append(aid)
        item["attachments"] = atts
        self.items[item["id"]] = item
        return item

    def fault_for(self, op):
        for f in self.faults:
            if f["count"] > 0 and f["op"] in (op, "*"):
                f["count"] -= 1
                return f
        return None


SETTINGS = {"user": "ews@example.com", "password": "s3cret", "domain": "TALVO"}
BOX = Mailbox()
CONNECTIONS = itertools.count(1)


# ---------------------------------------------------------------- answers

def envelope(body_xml):
    header = ""
    if BOX.major_version is not None:
        header = ('<s:Header><h:ServerVersionInfo MajorVersion="%s" MinorVersion="1" MajorBuildNumber="2507" '
                  'MinorBuildNumber="6" Version="V2017_07_11" xmlns:h="%s" xmlns="%s" '
                  'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
                  'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"/></s:Header>'
                  % (BOX.major_version, NS_T, NS_T))
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="%s">%s<s:Body>%s</s:Body></s:Envelope>'
            % (NS_SOAP, header, body_xml)).encode("utf-8")


def response(op, messages):
    return envelope('<m:%sResponse xmlns:m="%s" xmlns:t="%s"><m:ResponseMessages>%s</m:ResponseMessages>'
                    '</m:%sResponse>' % (op, NS_M, NS_T, "".join(messages), op))


def ok(op, payload=""):
    return ('<m:%sResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode>%s'
            '</m:%sResponseMessage>' % (op, payload, op))


def error(op, code, text, with_text=True, klass="Error", payload=""):
    message = "<m:MessageText>%s</m:MessageText>" % x(text) if with_text else ""
    return ('<m:%sResponseMessage ResponseClass="%s">%s<m:ResponseCode>%s</m:ResponseCode>'
            '<m:DescriptiveLinkKey>0</m:DescriptiveLinkKey>%s</m:%sResponseMessage>'
            % (op, klass, message, x(code), payload, op))


def soap_fault(code, violation):
    body = ('<s:Fault><faultcode xmlns:a="%s">a:%s</faultcode><faultstring xml:lang="en-US">%s</faultstring>'
            '<detail><e:ResponseCode xmlns:e="%s">%s</e:ResponseCode><e:Message xmlns:e="%s">%s</e:Message>'
            '<t:MessageXml xmlns:t="%s"><t:LineNumber>1</t:LineNumber><t:LinePosition>1</t:LinePosition>'
            '<t:Violation>%s</t:Violation></t:MessageXml></detail></s:Fault>'
            % (NS_T, x(code), x(violation), NS_E, x(code), NS_E, x(violation), NS_T, x(violation)))
    return Reply(500, envelope(body))


def folder_xml(f, shape="Default"):
    tag = "t:ContactsFolder" if f["class"] == "IPF.Contact" else "t:Folder"
    inner = '<t:FolderId Id=%s ChangeKey=%s/>' % (quoteattr(f["id"]), quoteattr(f["ck"]))
    if shape != "IdOnly":
        if f["parent"]:
            p = BOX.folders[f["parent"]]
            inner += '<t:ParentFolderId Id=%s ChangeKey=%s/>' % (quoteattr(p["id"]), quoteattr(p["ck"]))
        total = sum(1 for i in BOX.items.values() if i["folder"] == f["id"])
        children = sum(1 for c in BOX.folders.values() if c["parent"] == f["id"])
        inner += ("<t:FolderClass>%s</t:FolderClass><t:DisplayName>%s</t:DisplayName>"
                  "<t:TotalCount>%d</t:TotalCount><t:ChildFolderCount>%d</t:ChildFolderCount>"
                  % (x(f["class"]), x(f["name"]), total, children))
    return "<%s>%s</%s>" % (tag, inner, tag)


def item_id_xml(item):
    return '<t:ItemId Id=%s ChangeKey=%s/>' % (quoteattr(item["id"]), quoteattr(item["ck"]))


def mailbox_xml(m):
    s = "<t:Mailbox>"
    if m.get("name"):
        s += "<t:Name>%s</t:Name>" % x(m["name"])
    s += "<t:EmailAddress>%s</t:EmailAddress><t:RoutingType>%s</t:RoutingType><t:MailboxType>Mailbox</t:MailboxType>" \
         % (x(m.get("email", "")), x(m.get("routing", "SMTP")))
    return s + "</t:Mailbox>"


def message_xml(item, fields=()):
    tag = "t:" + item["kind"]
    s = "<%s>%s" % (tag, item_id_xml(item))
    parent = BOX.folders[item["folder"]]
    s += '<t:ParentFolderId Id=%s ChangeKey=%s/>' % (quoteattr(parent["id"]), quoteattr(parent["ck"]))
    s += "<t:ItemClass>%s</t:ItemClass><t:Subject>%s</t:Subject>" % (
        x(item.get("item_class", "IPM.Note")), x(item.get("subject", "")))
    body = x(item.get("body", "")) + "B" * item.get("bodyBytes", 0)
    s += '<t:Body BodyType="Text" IsTruncated="false">%s</t:Body>' % body
    s += "<t:DateTimeSent>%s</t:DateTimeSent><t:DateTimeCreated>%s</t:DateTimeCreated>" % (
        item.get("sent", "2026-05-01T10:20:30Z"), item.get("created", "2026-05-01T10:20:31Z"))
    s += "<t:HasAttachments>%s</t:HasAttachments>" % ("true" if item["attachments"] else "false")
    if item["attachments"]:
        s += "<t:Attachments>"
        for aid in item["attachments"]:
            a = BOX.attachments[aid]
            atag = "t:ItemAttachment" if a["item"] else "t:FileAttachment"
            s += '<%s><t:AttachmentId Id=%s/><t:Name>%s</t:Name><t:ContentType>%s</t:ContentType></%s>' % (
                atag, quoteattr(aid), x(a["name"]), x(a["type"]), atag)
        s += "</t:Attachments>"
    sender = item.get("sender", item.get("from"))
    if sender:
        s += "<t:Sender>%s</t:Sender>" % mailbox_xml(sender)
    for key, tagname in [("to", "t:ToRecipients"), ("cc", "t:CcRecipients"), ("bcc", "t:BccRecipients")]:
        if item.get(key):
            s += "<%s>%s</%s>" % (tagname, "".join(mailbox_xml(m) for m in item[key]), tagname)
    s += "<t:IsRead>%s</t:IsRead>" % ("true" if item["is_read"] else "false")
    if item.get("from"):
        s += "<t:From>%s</t:From>" % mailbox_xml(item["from"])
    # Outside the properties the fake always answers, as on a real server: only
    # when asked for.
    if "message:InternetMessageId" in fields and item.get("internet_message_id"):
        s += "<t:InternetMessageId>%s</t:InternetMessageId>" % x(item["internet_message_id"])
    return s + "</%s>" % tag


def contact_xml(item, full):
    s = "<t:Contact>%s" % item_id_xml(item)
    if full:
        parent = BOX.folders[item["folder"]]
        s += '<t:ParentFolderId Id=%s ChangeKey=%s/>' % (quoteattr(parent["id"]), quoteattr(parent["ck"]))
        if item.get("display_name") is not None:
            s += "<t:DisplayName>%s</t:DisplayName>" % x(item["display_name"])
        if item.get("given"):
            s += "<t:GivenName>%s</t:GivenName>" % x(item["given"])
        if item.get("company"):
            s += "<t:CompanyName>%s</t:CompanyName>" % x(item["company"])
        if item.get("email"):
            s += '<t:EmailAddresses><t:Entry Key="EmailAddress1">%s</t:Entry></t:EmailAddresses>' % x(item["email"])
        phones = item.get("phones", {})
        if phones:
            s += "<t:PhoneNumbers>%s</t:PhoneNumbers>" % "".join(
                '<t:Entry Key=%s>%s</t:Entry>' % (quoteattr(k), x(v)) for k, v in phones.items())
        if item.get("surname"):
            s += "<t:Surname>%s</t:Surname>" % x(item["surname"])
    return s + "</t:Contact>"


# ---------------------------------------------------------------- request helpers

def folder_from_ref(ref):
    """A t:DistinguishedFolderId or t:FolderId element: the folder, or None."""
    if ref is None:
        return None
    if ref.tag == t("DistinguishedFolderId"):
        try:
            return BOX.folder_by_name(ref.get("Id"))
        except KeyError:
            return None
    return BOX.folders.get(ref.get("Id"))


def first_ref(parent):
    if parent is None:
        return None
    for child in parent:
        if child.tag in (t("DistinguishedFolderId"), t("FolderId")):
            return child
    return None


def item_for(ref, check_key):
    item = BOX.items.get(ref.get("Id")) if ref is not None else None
    if item is None:
        return None, "ErrorItemNotFound", "The specified object was not found in the store."
    if check_key and ref.get("ChangeKey") != item["ck"]:
        return None, "ErrorStaleObject", "The change key passed in the request does not match the current " \
                                         "change key for the item."
    return item, None, None


def contains_match(restriction, folder):
    """Every t:Contains of the restriction (alone or in t:And) must hold."""
    if restriction is None:
        return True
    for c in restriction.iter(t("Contains")):
        field = c.find(t("FieldURI")).get("FieldURI")
        const = c.find(t("Constant")).get("Value")
        value = folder["name"] if field == "folder:DisplayName" else folder["class"]
        mode = c.get("ContainmentMode", "Substring")
        ignore = c.get("ContainmentComparison", "Exact") == "IgnoreCase"
        a, b = (value.lower(), const.lower()) if ignore else (value, const)
        if mode == "FullString" and a != b:
            return False
        if mode != "FullString" and b not in a:
            return False
    return True


def descendants(folder_id, deep):
    out = []
    for f in BOX.folders.values():
        if f["parent"] == folder_id:
            out.append(f)
            if deep:
                out.extend(descendants(f["id"], True))
    return out


def page(entries, view):
    """The slice an indexed view asks for, and the RootFolder attributes."""
    total = len(entries)
    if view is None:
        return entries, 'TotalItemsInView="%d" IncludesLastItemInRange="true"' % total
    offset = int(view.get("Offset", "0"))
    count = int(view.get("MaxEntriesReturned", "100"))
    chunk = entries[offset:offset + count]
    nxt = offset + len(chunk)
    attrs = []
    if not BOX.omit_offset:
        attrs.append('IndexedPagingOffset="%d"' % nxt)
    attrs.append('TotalItemsInView="%d"' % total)
    if not BOX.omit_last:
        attrs.append('IncludesLastItemInRange="%s"' % ("true" if nxt >= total else "false"))
    return chunk, " ".join(attrs)


def directory_matches(text):
    if text.strip().upper() in ("SMTP", "SMTP:"):
        return [d for d in BOX.directory if d.get("smtp")]
    low = text.lower()
    exact = [d for d in BOX.directory if low in (d.get("smtp", "").lower(), d.get("ex", "").lower())]
    if exact:
        return exact
    return [d for d in BOX.directory if low in d.get("name", "").lower()]


# ---------------------------------------------------------------- operations

def op_GetFolder(req, op):
    shape = req.find(q("FolderShape")).find(t("BaseShape")).text
    out = []
    for ref in req.find(q("FolderIds")):
        f = folder_from_ref(ref)
        if f is None:
            out.append(error(op, "ErrorFolderNotFound", "The specified folder could not be found in the store."))
        else:
            out.append(ok(op, "<m:Folders>%s</m:Folders>" % folder_xml(f, shape)))
    return response(op, out)


def op_FindFolder(req, op):
    parent = folder_from_ref(first_ref(req.find(q("ParentFolderIds"))))
    if parent is None:
        return response(op, [error(op, "ErrorFolderNotFound", "The specified folder could not be found in the store.")])
    found = [f for f in descendants(parent["id"], req.get("Traversal") == "Deep")
             if contains_match(req.find(q("Restriction")), f)]
    chunk, attrs = page(found, req.find(q("IndexedPageFolderView")))
    return response(op, [ok(op, '<m:RootFolder %s><t:Folders>%s</t:Folders></m:RootFolder>'
                            % (attrs, "".join(folder_xml(f) for f in chunk)))])


def op_CreateFolder(req, op):
    parent = folder_from_ref(first_ref(req.find(q("ParentFolderId"))))
    if parent is None:
        return response(op, [error(op, "ErrorParentFolderNotFound", "The parent folder could not be found.")])
    out = []
    for f in req.find(q("Folders")):
        name = f.find(t("DisplayName")).text or ""
        if any(c["parent"] == parent["id"] and c["name"].lower() == name.lower() for c in BOX.folders.values()):
            out.append(error(op, "ErrorFolderExists", "A folder with the specified name already exists."))
            continue
        new = BOX.add_folder(name, parent["id"])
        out.append(ok(op, '<m:Folders><t:Folder><t:FolderId Id=%s ChangeKey=%s/></t:Folder></m:Folders>'
                      % (quoteattr(new["id"]), quoteattr(new["ck"]))))
    return response(op, out)


def op_FindItem(req, op):
    parent = folder_from_ref(first_ref(req.find(q("ParentFolderIds"))))
    if parent is None:
        return response(op, [error(op, "ErrorFolderNotFound", "The specified folder could not be found in the store.")])
    with_read = any(f.get("FieldURI") == "message:IsRead" for f in req.iter(t("FieldURI")))
    items = [i for i in BOX.items.values() if i["folder"] == parent["id"]]
    chunk, attrs = page(items, req.find(q("IndexedPageItemView")))
    body = ""
    for i in chunk:
        tag = "t:" + i["kind"]
        extra = "<t:IsRead>%s</t:IsRead>" % ("true" if i["is_read"] else "false") \
            if with_read and i["kind"] != "Contact" else ""
        body += "<%s>%s%s</%s>" % (tag, item_id_xml(i), extra, tag)
    return response(op, [ok(op, '<m:RootFolder %s><t:Items>%s</t:Items></m:RootFolder>' % (attrs, body))])


def op_GetItem(req, op):
    fields = {f.get("FieldURI") for f in req.iter(t("FieldURI"))}
    out = []
    for ref in req.find(q("ItemIds")):
        item = BOX.items.get(ref.get("Id"))
        if item is None:
            out.append(error(op, "ErrorItemNotFound", "The specified object was not found in the store."))
            continue
        if item["kind"] == "Contact":
            payload = contact_xml(item, True)
        else:
            payload = message_xml(item, fields)
        out.append(ok(op, "<m:Items>%s</m:Items>" % payload))
    return response(op, out)


def op_UpdateItem(req, op):
    out = []
    for change in req.find(q("ItemChanges")):
        item, code, text = item_for(change.find(t("ItemId")), BOX.strict)
        if item is None:
            out.append(error(op, code, text))
            continue
        for value in change.iter(t("IsRead")):
            item["is_read"] = (value.text or "").strip().lower() == "true"
        item["ck"] = BOX.new_ck()
        out.append(ok(op, '<m:Items><t:%s>%s</t:%s></m:Items><m:ConflictResults><t:Count>0</t:Count>'
                          '</m:ConflictResults>' % (item["kind"], item_id_xml(item), item["kind"])))
    return response(op, out)


def op_MoveItem(req, op):
    target = folder_from_ref(first_ref(req.find(q("ToFolderId"))))
    out = []
    for ref in req.find(q("ItemIds")):
        item, code, text = item_for(ref, BOX.strict)
        if item is None or target is None:
            out.append(error(op, code or "ErrorFolderNotFound", text or "The target folder was not found."))
            continue
        del BOX.items[item["id"]]
        item.update({"id": BOX.new_id(), "ck": BOX.new_ck(), "folder": target["id"]})
        BOX.items[item["id"]] = item
        out.append(ok(op, "<m:Items><t:%s>%s</t:%s></m:Items>" % (item["kind"], item_id_xml(item), item["kind"])))
    return response(op, out)


def op_DeleteItem(req, op):
    out = []
    for ref in req.find(q("ItemIds")):
        item, code, text = item_for(ref, BOX.strict)
        if item is None:
            out.append(error(op, code, text))
            continue
        if req.get("DeleteType") == "MoveToDeletedItems":
            item["folder"] = BOX.folder_by_name("deleteditems")["id"]
            item["ck"] = BOX.new_ck()
        else:
            del BOX.items[item["id"]]
        out.append(ok(op))
    return response(op, out)


def read_message(m):
    def text_of(tag):
        e = m.find(t(tag))
        return (e.text or "") if e is not None else ""
    to = []
    recipients = m.find(t("ToRecipients"))
    for box in (recipients if recipients is not None else []):
        to.append({"name": text_of_el(box, "Name"), "email": text_of_el(box, "EmailAddress")})
    return {"item_class": text_of("ItemClass"), "subject": text_of("Subject"), "body": text_of("Body"),
            "to": to, "is_read": text_of("IsRead").lower() == "true"}


def text_of_el(parent, tag):
    e = parent.find(t(tag))
    return (e.text or "") if e is not None else ""


def op_CreateItem(req, op):
    disposition = req.get("MessageDisposition", "SaveOnly")
    out = []
    for m in req.find(q("Items")):
        fields = read_message(m)
        if disposition == "SendOnly":
            for r in fields["to"]:
                if not r["email"]:
                    out.append(error(op, "ErrorInvalidRecipients", "At least one recipient isn't valid."))
                    break
            else:
                BOX.outbox.append(dict(fields, attachments=[]))
                out.append(ok(op, "<m:Items/>"))
            continue
        folder = folder_from_ref(first_ref(req.find(q("SavedItemFolderId"))))
        if folder is None:
            out.append(error(op, "ErrorFolderNotFound", "The specified folder could not be found in the store."))
            continue
        fields["folder"] = folder["distinguished"] or folder["name"]
        item = BOX.add_item(fields, "Message")
        out.append(ok(op, "<m:Items><t:Message>%s</t:Message></m:Items>" % item_id_xml(item)))
    return response(op, out)


def op_CreateAttachment(req, op):
    parent = req.find(q("ParentItemId"))
    item, code, text = item_for(parent, BOX.strict)
    if item is None:
        return response(op, [error(op, code, text)])
    out = []
    for a in req.find(q("Attachments")):
        content = text_of_el(a, "Content")
        try:
            data = base64.b64decode("".join(content.split()), validate=True)
        except (binascii.Error, ValueError):
            out.append(error(op, "ErrorInvalidRequest", "The attachment content is not Base64."))
            continue
        aid = BOX.new_id("AAMkAtt")
        BOX.attachments[aid] = {"id": aid, "name": text_of_el(a, "Name"), "type": "application/octet-stream",
                                "content": base64.b64encode(data).decode(), "item": False, "missing": False}
        item["attachments"].append(aid)
        item["ck"] = BOX.new_ck()
        out.append(ok(op, '<m:Attachments><t:FileAttachment><t:AttachmentId Id=%s RootItemId=%s '
                          'RootItemChangeKey=%s/></t:FileAttachment></m:Attachments>'
                      % (quoteattr(aid), quoteattr(item["id"]), quoteattr(item["ck"]))))
    return response(op, out)


def op_SendItem(req, op):
    out = []
    for ref in req.find(q("ItemIds")):
        item, code, text = item_for(ref, BOX.strict)
        if item is None:
            out.append(error(op, code, text))
            continue
        BOX.outbox.append({"item_class": item.get("item_class", ""), "subject": item.get("subject", ""),
                           "body": item.get("body", ""), "to": item.get("to", []),
                           "attachments": [{"name": BOX.attachments[a]["name"],
                                            "content": BOX.attachments[a]["content"]}
                                           for a in item["attachments"]]})
        if req.get("SaveItemToFolder", "true").lower() == "true":
            item["folder"] = BOX.folder_by_name("sentitems")["id"]
            item["ck"] = BOX.new_ck()
        else:
            del BOX.items[item["id"]]
        out.append(ok(op))
    return response(op, out)


def op_GetAttachment(req, op):
    out = []
    for ref in req.find(q("AttachmentIds")):
        a = BOX.attachments.get(ref.get("Id"))
        if a is None or a.get("missing"):
            out.append(error(op, "ErrorInvalidIdMalformed", "Id is malformed."))
        elif a["item"]:
            out.append(ok(op, '<m:Attachments><t:ItemAttachment><t:AttachmentId Id=%s/><t:Name>%s</t:Name>'
                              '<t:Message/></t:ItemAttachment></m:Attachments>' % (quoteattr(a["id"]), x(a["name"]))))
        else:
            out.append(ok(op, '<m:Attachments><t:FileAttachment><t:AttachmentId Id=%s/><t:Name>%s</t:Name>'
                              '<t:ContentType>%s</t:ContentType><t:Content>%s</t:Content></t:FileAttachment>'
                              '</m:Attachments>' % (quoteattr(a["id"]), x(a["name"]), x(a["type"]), a["content"])))
    return response(op, out)


def resolution_xml(d):
    phones = "".join('<t:Entry Key=%s>%s</t:Entry>' % (quoteattr(k), x(v)) for k, v in d.get("phones", {}).items())
    return ('<t:Resolution><t:Mailbox><t:Name>%s</t:Name><t:EmailAddress>%s</t:EmailAddress>'
            '<t:RoutingType>SMTP</t:RoutingType><t:MailboxType>Mailbox</t:MailboxType></t:Mailbox>'
            '<t:Contact><t:DisplayName>%s</t:DisplayName><t:GivenName>%s</t:GivenName>'
            '<t:CompanyName>%s</t:CompanyName><t:EmailAddresses><t:Entry Key="EmailAddress1">SMTP:%s</t:Entry>'
            '</t:EmailAddresses><t:PhoneNumbers>%s</t:PhoneNumbers><t:Surname>%s</t:Surname>'
            '<t:ContactSource>ActiveDirectory</t:ContactSource></t:Contact></t:Resolution>'
            % (x(d.get("name", "")), x(d.get("smtp", "")), x(d.get("name", "")), x(d.get("given", "")),
               x(d.get("company", "")), x(d.get("smtp", "")), phones, x(d.get("surname", ""))))


def op_ResolveNames(req, op):
    entry = req.find(q("UnresolvedEntry"))
    found = directory_matches(entry.text or "")
    if not found:
        return response(op, [error(op, "ErrorNameResolutionNoResults", "No results were found.")])
    payload = '<m:ResolutionSet TotalItemsInView="%d" IncludesLastItemInRange="true">%s</m:ResolutionSet>' % (
        len(found), "".join(resolution_xml(d) for d in found))
    if len(found) == 1:
        return response(op, [ok(op, payload)])
    return response(op, [error(op, "ErrorNameResolutionMultipleResults", "Multiple results were found.",
                               klass="Warning", payload=payload)])


def persona_xml(d, full):
    s = '<Persona><PersonaId Id=%s/>' % quoteattr(d["persona"])
    s += "<DisplayName>%s</DisplayName>" % x(d.get("name", ""))
    if full:
        for key, tag in [("given", "GivenName"), ("surname", "Surname"), ("company", "CompanyName"),
                         ("title", "Title")]:
            if d.get(key):
                s += "<%s>%s</%s>" % (tag, x(d[key]), tag)
        s += "<EmailAddresses>"
        if d.get("ex"):
            s += ("<EmailAddress><Name>%s</Name><EmailAddress>%s</EmailAddress><RoutingType>EX</RoutingType>"
                  "</EmailAddress>" % (x(d.get("name", "")), x(d["ex"])))
        if d.get("smtp"):
            s += ("<EmailAddress><Name>%s</Name><EmailAddress>%s</EmailAddress><RoutingType>SMTP</RoutingType>"
                  "</EmailAddress>" % (x(d.get("name", "")), x(d["smtp"])))
        s += "</EmailAddresses>"
        persona_of = dict((k, p) for k, p in PHONE_KEYS)
        for key, number in d.get("phones", {}).items():
            tag = persona_of.get(key)
            if tag:
                s += ("<%s><PhoneNumberAttributedValue><Value><Number>%s</Number><Type>%s</Type></Value>"
                      "<Attributions><Attribution>0</Attribution></Attributions></PhoneNumberAttributedValue></%s>"
                      % (tag, x(number), key, tag))
    return s + "</Persona>"


def plain_envelope(body):
    return envelope(body)


def op_FindPeople(req, op, version):
    if version != "Exchange2013":
        return response(op, [error(op, "ErrorInvalidServerVersion",
                                   "The specified server version is invalid.")])
    query = req.find(q("QueryString"))
    found = directory_matches(query.text if query is not None else "")
    view = req.find(q("IndexedPageItemView"))
    limit = int(view.get("MaxEntriesReturned", "100")) if view is not None else 100
    people = "".join(persona_xml(d, False) for d in found[:limit])
    return plain_envelope('<FindPeopleResponse ResponseClass="Success" xmlns="%s"><ResponseCode>NoError'
                          '</ResponseCode><People xmlns:t="%s">%s</People><TotalNumberOfPeopleInView>%d'
                          '</TotalNumberOfPeopleInView><FirstMatchingRowIndex>0</FirstMatchingRowIndex>'
                          '<FirstLoadedRowIndex>0</FirstLoadedRowIndex></FindPeopleResponse>'
                          % (NS_M, NS_T, people, len(found)))


def op_GetPersona(req, op, version):
    if version != "Exchange2013":
        return response(op, [error(op, "ErrorInvalidServerVersion", "The specified server version is invalid.")])
    pid = req.find(q("PersonaId")).get("Id")
    for d in BOX.directory:
        if d["persona"] == pid and not d.get("broken"):
            return plain_envelope('<GetPersonaResponseMessage ResponseClass="Success" xmlns="%s"><ResponseCode>'
                                  'NoError</ResponseCode>%s</GetPersonaResponseMessage>'
                                  % (NS_M, persona_xml(d, True)))
    return plain_envelope('<GetPersonaResponseMessage ResponseClass="Error" xmlns="%s"><MessageText>The persona '
                          'could not be found.</MessageText><ResponseCode>ErrorItemNotFound</ResponseCode>'
                          '</GetPersonaResponseMessage>' % NS_M)


OPERATIONS = {name[3:]: fn for name, fn in globals().items() if name.startswith("op_")}


def scripted_fault(fault, op):
    kind = fault.get("kind", "code")
    code = fault.get("code", "ErrorInternalServerError")
    text = fault.get("text", "An internal server error occurred.")
    if kind == "code":
        return Reply(200, response(op, [error(op, code, text)]))
    if kind == "code-notext":
        return Reply(200, response(op, [error(op, code, text, with_text=False)]))
    if kind == "fault":
        return soap_fault(code, text)
    if kind == "empty":
        return Reply(200, b"")
    if kind == "401":
        return Reply(401, b"", headers=auth_offer())
    if kind == "drop":
        return Reply(0, drop=True)
    return Reply(500, b"unknown fault kind")


def handle_soap(raw, auth):
    try:
        doc = ET.fromstring(raw)
    except ET.ParseError as e:
        with BOX.lock:
            BOX.log.append({"op": "", "version": "", "auth": auth, "xml": raw.decode("utf-8", "replace")})
        raise soap_fault("ErrorSchemaValidation", "The request is not well-formed XML: %s" % e)
    body = doc.find("{%s}Body" % NS_SOAP)
    header = doc.find("{%s}Header" % NS_SOAP)
    version = ""
    if header is not None:
        v = header.find(t("RequestServerVersion"))
        version = v.get("Version", "") if v is not None else ""
    if body is None or len(body) == 0:
        raise soap_fault("ErrorInvalidRequest", "The request has no body.")
    req = body[0]
    op = req.tag.split("}")[-1]
    with BOX.lock:
        BOX.log.append({"op": op, "version": version, "auth": auth, "xml": raw.decode("utf-8", "replace")})
        fault = BOX.fault_for(op)
        if fault and fault.get("kind") not in ("stall", "trickle"):
            raise scripted_fault(fault, op)
        fn = OPERATIONS.get(op)
        if fn is None:
            raise soap_fault("ErrorInvalidRequest", "The operation %s is not known." % op)
        answer = fn(req, op, version) if op in ("FindPeople", "GetPersona") else fn(req, op)
        if fault:
            # The true answer, timed by the fault outside the lock.
            raise Reply(200, answer, pace=fault)
        return answer


# ---------------------------------------------------------------- NTLM

def _md4_rotl(v, s):
    v &= 0xFFFFFFFF
    return ((v << s) | (v >> (32 - s))) & 0xFFFFFFFF


def md4(data):
    """MD4 in Python: hashlib refuses it where OpenSSL 3 has no legacy provider."""
    msg = bytearray(data)
    bit_len = (8 * len(data)) & 0xFFFFFFFFFFFFFFFF
    msg.append(0x80)
    while len(msg) % 64 != 56:
        msg.append(0)
    msg += struct.pack("<Q", bit_len)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for chunk in range(0, len(msg), 64):
        xw = struct.unpack("<16I", msg[chunk:chunk + 64])
        aa, bb, cc, dd = a, b, c, d
        f = lambda x, y, z: (x & y) | (~x & z)
        g = lambda x, y, z: (x & y) | (x & z) | (y & z)
        h = lambda x, y, z: x ^ y ^ z
        for i in range(16):
            k = i
            s = (3, 7, 11, 19)[i % 4]
            if i % 4 == 0:
                a = _md4_rotl(a + f(b, c, d) + xw[k], s)
            elif i % 4 == 1:
                d = _md4_rotl(d + f(a, b, c) + xw[k], s)
            elif i % 4 == 2:
                c = _md4_rotl(c + f(d, a, b) + xw[k], s)
            else:
                b = _md4_rotl(b + f(c, d, a) + xw[k], s)
        for i in range(16):
            k = (i % 4) * 4 + i // 4
            s = (3, 5, 9, 13)[i % 4]
            if i % 4 == 0:
                a = _md4_rotl(a + g(b, c, d) + xw[k] + 0x5A827999, s)
            elif i % 4 == 1:
                d = _md4_rotl(d + g(a, b, c) + xw[k] + 0x5A827999, s)
            elif i % 4 == 2:
                c = _md4_rotl(c + g(d, a, b) + xw[k] + 0x5A827999, s)
            else:
                b = _md4_rotl(b + g(c, d, a) + xw[k] + 0x5A827999, s)
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k = order[i]
            s = (3, 9, 11, 15)[i % 4]
            if i % 4 == 0:
                a = _md4_rotl(a + h(b, c, d) + xw[k] + 0x6ED9EBA1, s)
            elif i % 4 == 1:
                d = _md4_rotl(d + h(a, b, c) + xw[k] + 0x6ED9EBA1, s)
            elif i % 4 == 2:
                c = _md4_rotl(c + h(d, a, b) + xw[k] + 0x6ED9EBA1, s)
            else:
                b = _md4_rotl(b + h(c, d, a) + xw[k] + 0x6ED9EBA1, s)
        a = (a + aa) & 0xFFFFFFFF
        b = (b + bb) & 0xFFFFFFFF
        c = (c + cc) & 0xFFFFFFFF
        d = (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


# The test suite of RFC 1320, appendix A.5.
MD4_VECTORS = [
    (b"", "31d6cfe0d16ae931b73c59d7e0c089c0"),
    (b"a", "bde52cb31de33e46245e05fbdbd6fb24"),
    (b"abc", "a448017aaf21d8525fc10ae87aa6729d"),
    (b"message digest", "d9130a8164549fe818874806e1c7014b"),
    (b"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"),
    (b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"),
    (b"1234567890" * 8, "e33b4ddc9c38f2199c3e7b164fcc0536"),
]


def check_md4():
    for data, digest in MD4_VECTORS:
        if md4(data).hex() != digest:
            raise SystemExit("fake_ews: MD4 self-check failed for %r" % data)


NTLM_SIGNATURE = b"NTLMSSP\0"
NTLMFLAG_NEGOTIATE_UNICODE = 0x00000001
NTLMFLAG_REQUEST_TARGET = 0x00000004
NTLMFLAG_NEGOTIATE_NTLM = 0x00000200
NTLMFLAG_NEGOTIATE_ALWAYS_SIGN = 0x00008000
NTLMFLAG_TARGET_TYPE_DOMAIN = 0x00010000
NTLMFLAG_NEGOTIATE_NTLM2_KEY = 0x00080000
NTLMFLAG_NEGOTIATE_TARGET_INFO = 0x00800000


class NtlmError(Exception):
    pass


def ntlm_message(token, kind):
    try:
        msg = base64.b64decode(token, validate=True)
    except (binascii.Error, ValueError):
        raise NtlmError("not base64")
    if len(msg) < 12 or msg[:8] != NTLM_SIGNATURE:
        raise NtlmError("no NTLMSSP signature")
    if struct.unpack_from("<I", msg, 8)[0] != kind:
        raise NtlmError("message type %d where %d was due" % (struct.unpack_from("<I", msg, 8)[0], kind))
    return msg


def ntlm_field(msg, at):
    if len(msg) < at + 8:
        raise NtlmError("message too short")
    length, _, offset = struct.unpack_from("<HHI", msg, at)
    if offset + length > len(msg):
        raise NtlmError("field outside the message")
    return msg[offset:offset + length]


def ntlm_challenge(challenge, domain):
    """A type 2 message offering NTLMv2 (target info present)."""
    target = domain.upper().encode("utf-16-le")
    info = b""
    for av_id, value in ((2, target), (1, "FAKE-EWS".encode("utf-16-le")), (0, b"")):
        info += struct.pack("<HH", av_id, len(value)) + value
    flags = (NTLMFLAG_NEGOTIATE_UNICODE | NTLMFLAG_REQUEST_TARGET | NTLMFLAG_NEGOTIATE_NTLM |
             NTLMFLAG_NEGOTIATE_ALWAYS_SIGN | NTLMFLAG_TARGET_TYPE_DOMAIN | NTLMFLAG_NEGOTIATE_NTLM2_KEY |
             NTLMFLAG_NEGOTIATE_TARGET_INFO)
    head = 48
    msg = (NTLM_SIGNATURE + struct.pack("<I", 2) + struct.pack("<HHI", len(target), len(target), head) +
           struct.pack("<I", flags) + challenge + b"\0" * 8 +
           struct.pack("<HHI", len(info), len(info), head + len(target)))
    return base64.b64encode(msg + target + info).decode()


def ntlm_verify(msg, challenge):
    """Checks a type 3 message against the fake's account. Returns (variant,
    domain, user); raises NtlmError when refused."""
    flags = struct.unpack_from("<I", msg, 60)[0] if len(msg) >= 64 else 0
    lm = ntlm_field(msg, 12)
    nt = ntlm_field(msg, 20)

    def text(raw):
        try:
            return raw.decode("utf-16-le") if flags & NTLMFLAG_NEGOTIATE_UNICODE else raw.decode("latin-1")
        except UnicodeDecodeError:
            raise NtlmError("badly encoded name")

    domain = text(ntlm_field(msg, 28))
    user = text(ntlm_field(msg, 36))
    who = "%s\\%s" % (domain, user)
    if user.lower() != SETTINGS["user"].lower() or domain.lower() != BOX.domain.lower():
        raise NtlmError("unknown account %s" % who)
    nt_hash = md4(SETTINGS["password"].encode("utf-16-le"))
    if len(nt) > 24:
        key = hmac.new(nt_hash, (user.upper() + domain).encode("utf-16-le"), "md5").digest()
        proof = hmac.new(key, challenge + nt[16:], "md5").digest()
        if not hmac.compare_digest(proof, nt[:16]):
            raise NtlmError("wrong NTLMv2 response for %s" % who)
        return "NTLMv2", domain, user
    # NTLMv1 and NTLM2 session responses need DES, which the fake does not have.
    variant = "NTLM2 session" if len(nt) == 24 and lm[8:] == b"\0" * 16 else "NTLMv1"
    raise NtlmError("%s response for %s is not accepted" % (variant, who))


def auth_offer():
    """The WWW-Authenticate headers of a 401: one per scheme the fake accepts."""
    with BOX.lock:
        return [("WWW-Authenticate", 'Basic realm="fake-ews"' if s == "Basic" else s) for s in BOX.auth_schemes]


def check_basic(header):
    if not header.startswith("Basic "):
        return None
    try:
        user, _, password = base64.b64decode(header[6:]).decode("utf-8").partition(":")
    except (binascii.Error, UnicodeDecodeError):
        return None
    if user == SETTINGS["user"] and password == SETTINGS["password"]:
        return "Basic " + user
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "Microsoft-IIS/10.0"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.conn_id = next(CONNECTIONS)
        self.ntlm_challenge = None

    def step(self, name, status, **more):
        entry = {"conn": self.conn_id, "step": name, "status": status}
        entry.update(more)
        with BOX.lock:
            BOX.auth_log.append(entry)

    def authenticate(self):
        """The account of the request, or None once a 401 has been sent."""
        with BOX.lock:
            schemes = list(BOX.auth_schemes)
        offer = auth_offer()
        header = self.headers.get("Authorization", "")
        scheme, _, token = header.partition(" ")
        if scheme == "NTLM" and "NTLM" in schemes:
            return self.authenticate_ntlm(token.strip(), offer)
        if scheme == "Basic" and "Basic" in schemes:
            auth = check_basic(header)
            self.step("basic", 200 if auth else 401)
            if auth:
                return auth
        else:
            self.step("anonymous" if not header else "unoffered " + scheme, 401)
        self.send(401, b"", headers=offer)
        return None

    def authenticate_ntlm(self, token, offer):
        # NTLM is bound to the connection: the challenge of a type 2 holds only
        # for the type 3 that follows on the same one.
        step = "authenticate"
        try:
            try:
                kind = struct.unpack_from("<I", base64.b64decode(token), 8)[0]
            except (binascii.Error, ValueError, struct.error):
                raise NtlmError("not an NTLM message")
            if kind == 1:
                step = "negotiate"
                ntlm_message(token, 1)
                self.ntlm_challenge = os.urandom(8)
                self.step(step, 401)
                self.send(401, b"", headers={"WWW-Authenticate": "NTLM " + ntlm_challenge(self.ntlm_challenge,
                                                                                          BOX.domain)})
                return None
            msg = ntlm_message(token, 3)
            challenge, self.ntlm_challenge = self.ntlm_challenge, None
            if challenge is None:
                raise NtlmError("type 3 without a challenge on this connection")
            variant, domain, user = ntlm_verify(msg, challenge)
            self.step(step, 200, variant=variant)
            return "%s %s\\%s" % (variant, domain, user)
        except NtlmError as e:
            self.step(step, 401, error=str(e))
            self.send(401, b"", headers=offer)
            return None

    def send(self, status, body, ctype="text/xml; charset=utf-8", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers.items() if isinstance(headers, dict) else headers or ()):
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def send_paced(self, body, fault):
        """"stall": half the answer, then silence for "seconds" and a closed
        connection; "trickle": the whole answer in "pieces" parts, "interval"
        seconds apart."""
        self.send_response(200)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.close_connection = True
        try:
            if fault["kind"] == "stall":
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                time.sleep(float(fault.get("seconds", 60)))
                return
            pieces = max(1, int(fault.get("pieces", 10)))
            step = int(fault.get("bytes", 0)) or -(-len(body) // pieces)
            until = time.monotonic() + float(fault.get("for", 1e9))
            for at in range(0, len(body), step):
                if at:
                    time.sleep(float(fault.get("interval", 0.5)))
                if time.monotonic() >= until:
                    step = len(body)
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
                if step == len(body):
                    break
        except OSError:
            pass

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        if not self.path.startswith("/control/"):
            self.send(405, b"")
            return
        with BOX.lock:
            if self.path == "/control/log":
                data = BOX.log
            elif self.path == "/control/auth":
                data = BOX.auth_log
            elif self.path == "/control/outbox":
                data = BOX.outbox
            elif self.path == "/control/folders":
                data = list(BOX.folders.values())
            elif self.path == "/control/items":
                data = [{"id": i["id"], "ck": i["ck"], "folder": BOX.folders[i["folder"]]["name"],
                         "kind": i["kind"], "subject": i.get("subject", ""), "is_read": i["is_read"]}
                        for i in BOX.items.values()]
            else:
                self.send(404, b"")
                return
            self.send(200, json.dumps(data).encode(), "application/json")

    def do_POST(self):
        raw = self.read_body()
        if self.path.startswith("/control/"):
            self.control(raw)
            return
        auth = self.authenticate()
        if auth is None:
            return
        try:
            self.send(200, handle_soap(raw, auth))
        except Reply as r:
            if r.pace:
                self.send_paced(r.body, r.pace)
                return
            if r.drop:
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            self.send(r.status, r.body, headers=r.headers)

    def control(self, raw):
        fixture = json.loads(raw or b"{}")
        with BOX.lock:
            if self.path == "/control/reset":
                BOX.reset(fixture)
            elif self.path == "/control/deliver":
                for m in fixture.get("messages", []):
                    BOX.add_item(m, "Message")
            elif self.path == "/control/fault":
                fixture.setdefault("count", 1)
                BOX.faults.append(fixture)
            elif self.path == "/control/clearlog":
                BOX.log = []
                BOX.auth_log = []
            else:
                self.send(404, b"")
                return
        self.send(200, b"{}", "application/json")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user", default=SETTINGS["user"])
    parser.add_argument("--password", default=SETTINGS["password"])
    parser.add_argument("--domain", default=SETTINGS["domain"])
    args = parser.parse_args()
    check_md4()
    SETTINGS["user"] = args.user
    SETTINGS["password"] = args.password
    SETTINGS["domain"] = args.domain
    BOX.reset({})
    ca, crt, key = make_certs(args.dir, "Talvo EWS Test CA")

    http = Server((HOST, 0), Handler)
    https = Server((HOST, 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(crt, key)
    https.socket = context.wrap_socket(https.socket, server_side=True)
    for s in (http, https):
        threading.Thread(target=s.serve_forever, daemon=True).start()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(json.dumps({"http": http.server_address[1], "https": https.server_address[1], "ca": ca,
                      "user": SETTINGS["user"], "password": SETTINGS["password"], "domain": SETTINGS["domain"]}),
          flush=True)
    parent = os.getppid()
    try:
        while os.getppid() == parent:
            time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
