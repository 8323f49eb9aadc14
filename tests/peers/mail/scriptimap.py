#!/usr/bin/python3
"""A scripted IMAP4rev1 server on loopback for the manners a real server here
cannot be made to show: a mailbox of a great many unread mails, mails whose body
comes slowly but steadily, a connection dropped in the middle of a reply,
missing capabilities (MOVE, UIDPLUS), a COPYUID that names only some of the
moved mails, and a mail that lands in the target folder at the very moment of a
move. Folders, messages, UIDs and flags live in memory. Plain text, no TLS.

Usage: scriptimap.py --dir FOLDER [--caps "IMAP4rev1 MOVE UIDPLUS"]
                     [--copyuid full|partial|none] [--arrive-on-move]
                     [--generated N] [--rebuild-at-select] [--no-uidvalidity]
                     [--inbox-selects MANNER,...]
                     [--refuse WORD,...]
                     [--chaos SEED [--chaos-rate P]]
  --caps            what CAPABILITY says after the login
  --copyuid         full: COPYUID names every copied mail; partial: only the
                    first; none: no COPYUID
  --arrive-on-move  each COPY or MOVE into a folder is followed at once by a
                    stranger's unread mail landing in that folder
  --generated       INBOX holds N more unread mails, after those of --mails,
                    that are no requests
  --refuse          the commands of these words (EXPUNGE, STORE...) are answered NO
  --rebuild-at-select   every SELECT of INBOX finds it rebuilt (a new
                    UIDVALIDITY, the UIDs numbered anew in the same order)
  --no-uidvalidity  no SELECT tells the folder's UIDVALIDITY
  --inbox-selects   the manners of the first SELECTs of INBOX, in order: "told"
                    (as usual), "rebuild" (a new UIDVALIDITY, the UIDs numbered
                    anew in the reverse order) or "untold" (no UIDVALIDITY)
  --chaos           a hostile server: before a command, with probability P
                    (--chaos-rate, default 0.15), one misbehaviour drawn from a
                    generator seeded with SEED (three times as often for a
                    FETCH of bodies): the connection dropped before or
                    after the command, in the middle of a literal or right
                    after the tagged OK, NO or BAD to a FETCH (after the mails
                    before one), a literal above any client's limit, shorter or
                    longer than the body behind it, or cut by a BYE, a body that
                    trickles, sizes missing or understated, an untagged EXPUNGE
                    or an unasked FETCH among the responses of a fetch, a
                    response without its UID, twice, or about a message that is
                    not there, a SEARCH answer with UIDs twice or unknown, a
                    SELECT without UIDVALIDITY (also one after which a fetch of
                    bodies finds INBOX numbered anew, unseen, and drops the
                    connection), a refused STORE, MOVE, COPY or
                    EXPUNGE, a STORE, MOVE or COPY answered OK and not done, a
                    COPYUID naming the wrong copies, INBOX rebuilt with a new
                    UIDVALIDITY and new UIDs (at a SELECT, or in a FETCH or at a
                    STORE, MOVE or COPY, which then drop the connection, as a
                    server does), the UIDs of messages gone given again under
                    the same UIDVALIDITY, another client expunging or moving a
                    mail that is no request ("X-Script-Request: yes" marks
                    requests) between commands, the SMS folder renamed away. The
                    command {"calm": true} ends the misbehaviour.
Prints {"port": N, "state": FILE} once it listens. Before every tagged reply it
writes FILE (JSON): "folders" (per folder its UIDVALIDITY, its messages, each with
uid, flags, message_id, subject and whether its UID was given before under the
same UIDVALIDITY ("reused"), and of the generated ones only how many there
are and how many are \\Seen), "bodies" (how often each "folder/uid" body was
sent), "max_line" (the longest response line sent, literals apart), "commands"
(the command words received, in order; at most the last 5000), "connections",
"events" (what the clients did to each mail, by its subject, and the folder the
mail was in: "+FLAGS \\Seen",
"-FLAGS \\Seen", "copy SMS", "move SMS", "expunge", "fetched" when its body went
whole and right, "fetched without UIDVALIDITY" when the SELECT before told none,
"rebuilt" when its folder was, "other ..." for another client's doing, "arrived
under a UID given before", in order)
and "chaos" (the misbehaviours given, by kind), "calm" (no misbehaviour any more).
Commands on standard input, JSON, one a line:
  {"deliver": {"folder": "INBOX", "message": "...", "flags": ["\\\\Seen"]}}
  ("message_b64" instead of "message": the mail's bytes in Base64)
(--mails FILE: a JSON list of such mails to start with.)
Manners of a mail, by its header:
  X-Script-Rate: N   its body is sent at N bytes a second, steadily
  X-Script-Drop: once   the first time its body is sent within a FETCH of several
                 mails, the connection is closed half-way through it
  X-Script-Size: N|none   RFC822.SIZE says N, or nothing, for it
  X-Script-Fetch: no|bad   a FETCH of its body is answered NO or BAD (after the
                 mails before it)
  X-Script-Literal: N   its body is announced as a literal of N bytes, and the
                 connection is closed after a part of it
  X-Script-Literal-Off: short|long [once]   its body is sent whole behind a
                 literal count that is shorter (its line ends counted as one
                 byte) or longer than it (only the first time: once)
  X-Script-Rebuild: once   the first FETCH of its body finds INBOX rebuilt
                 (a new UIDVALIDITY, the UIDs given in the reverse order) and
                 the connection dropped
Runs until its standard input closes.
"""
import argparse
import base64
import bisect
import json
import os
import random
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peerframe import on_sigterm, serve, tcp_server  # noqa: E402

LOCK = threading.Lock()


class Message:
    __slots__ = ("uid", "flags", "data", "generated", "headers", "reused")

    def __init__(self, uid, data, flags=(), generated=None):
        self.uid = uid
        self.flags = set(flags)
        self.data = data
        self.generated = generated  # the number of a generated mail, whose data is made when asked
        self.headers = {}
        self.reused = False  # its UID named another message before, under the same UIDVALIDITY

    def body(self):
        if self.data is None:
            n = self.generated
            return ("From: Someone %d <someone%d@example.test>\r\nTo: smsbox@example.test\r\n"
                    "Subject: Newsletter %d\r\nMessage-ID: <generated-%d@example.test>\r\n\r\n"
                    "Nothing to send here, number %d.\r\n" % (n % 7, n % 7, n, n, n)).encode()
        return self.data

    def header(self, name):
        if self.data is not None and name in self.headers:
            return self.headers[name]
        head = self.body().split(b"\r\n\r\n", 1)[0].decode(errors="replace")
        m = re.search(r"(?im)^" + re.escape(name) + r":[ \t]*(.*(?:\r\n[ \t].*)*)", head)
        value = m.group(1).replace("\r\n", "").strip() if m else ""
        if self.data is not None:
            self.headers[name] = value
        return value


class Folder:
    def __init__(self, name, validity):
        self.name = name
        self.validity = validity
        self.next_uid = 1
        self.messages = []
        self.explicit = []  # the messages that are not generated, in order
        self.touched = set()  # generated messages whose flags were set
        self.given = set()  # the UIDs given under the current UIDVALIDITY (explicit messages)
        self.reusing = False  # UIDs of messages gone are given again

    def append(self, data, flags=(), generated=None):
        uid = self.next_uid
        if self.reusing and generated is None:
            # The lowest UID of a message gone, where there is one.
            gone = self.given - set(m.uid for m in self.messages)
            if gone:
                uid = min(gone)
        m = Message(uid, data, flags, generated)
        if generated is None:
            m.reused = m.uid in self.given
            self.given.add(m.uid)
        if uid == self.next_uid:
            self.next_uid += 1
            self.messages.append(m)
        else:
            # UIDs ascend with the sequence numbers, a given-again one too.
            self.messages.insert(bisect.bisect_left([x.uid for x in self.messages], uid), m)
        if generated is None:
            self.explicit.append(m)
        elif m.flags:
            self.touched.add(m)
        self.uids = None
        return m

    def flags_changed(self, m):
        if m.generated is not None:
            self.touched.add(m)

    def uid_list(self):
        """The UIDs in order (they ascend), kept until the folder changes."""
        if getattr(self, "uids", None) is None:
            self.uids = [m.uid for m in self.messages]
        return self.uids


class Box:
    def __init__(self, args):
        self.args = args
        self.caps = args.caps.split()
        self.folders = {"INBOX": Folder("INBOX", 7001)}
        self.bodies = {}
        self.max_line = 0
        self.commands = []
        self.connections = 0
        self.dropped = set()
        self.arrivals = 0
        self.state_file = os.path.join(args.dir, "state.json")
        self.events = []
        self.chaos = random.Random(args.chaos) if args.chaos is not None else None
        self.chaos_given = {}
        self.renames = 0
        self.inbox_selects = [s for s in args.inbox_selects.split(",") if s]

    def folder(self, name):
        for f in self.folders.values():
            if f.name.upper() == name.upper() or (f.name == "INBOX" and name.upper() == "INBOX"):
                return f
        return None

    def create(self, name):
        if self.folder(name) is None:
            self.folders[name] = Folder(name, 9000 + len(self.folders))

    def event(self, m, what):
        if m.generated is None:
            # The folder tells an original from its copies, which share its subject.
            where = next((f.name for f in self.folders.values() if any(x is m for x in f.messages)), "")
            self.events.append([m.header("Subject"), what, where])

    def draw(self, kinds, rate):
        """One misbehaviour of kinds (with their weights) for this command, with
        probability rate, or None."""
        if self.chaos is None or self.chaos.random() >= rate:
            return None
        names = list(kinds)
        kind = self.chaos.choices(names, weights=[kinds[k] for k in names])[0]
        self.chaos_given[kind] = self.chaos_given.get(kind, 0) + 1
        return kind

    def rebuild(self, f, order="shuffled"):
        """The folder rebuilt: a new UIDVALIDITY, and its messages numbered anew
        (in another order, the reverse order or the same)."""
        msgs = list(f.messages)
        if order == "shuffled":
            self.chaos.shuffle(msgs)
        elif order == "reversed":
            msgs.reverse()
        f.validity += 1 + (self.chaos.randrange(1000) if self.chaos else 0)
        f.next_uid = 1
        for m in msgs:
            m.uid = f.next_uid
            f.next_uid += 1
        f.given = set(m.uid for m in msgs if m.generated is None)
        for m in msgs:
            if m.generated is None:
                m.reused = False
                self.event(m, "rebuilt")
        f.messages = msgs
        f.uids = None
        f.explicit = [m for m in msgs if m.generated is None]

    def others(self, f):
        """Messages of the folder that are no requests: another client may take them."""
        return [m for m in f.messages if m.generated is not None or
                m.header("X-Script-Request").lower() != "yes"]

    def write_state(self):
        folders = {}
        for f in self.folders.values():
            folders[f.name] = {
                "uidvalidity": f.validity,
                "messages": [{"uid": m.uid, "flags": sorted(m.flags), "message_id": m.header("Message-ID"),
                              "subject": m.header("Subject"), "reused": m.reused} for m in f.explicit],
                "generated": len(f.messages) - len(f.explicit),
                "generated_seen": sum(1 for m in f.touched if "\\Seen" in m.flags),
            }
        state = {"folders": folders, "bodies": self.bodies, "max_line": self.max_line,
                 "commands": self.commands[-5000:], "connections": self.connections,
                 "events": self.events, "chaos": self.chaos_given, "calm": self.chaos is None}
        tmp = self.state_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.replace(tmp, self.state_file)


# ---------------------------------------------------------------- parsing

def tokens(line, literals):
    """Atoms, strings (quoted or literal) and parenthesised lists, as nested lists."""
    out, stack, i = [], [], 0
    cur = out
    while i < len(line):
        c = line[i]
        if c == " ":
            i += 1
        elif c == "(":
            stack.append(cur)
            cur.append([])
            cur = cur[-1]
            i += 1
        elif c == ")":
            cur = stack.pop() if stack else out
            i += 1
        elif c == '"':
            j, v = i + 1, ""
            while j < len(line) and line[j] != '"':
                if line[j] == "\\" and j + 1 < len(line):
                    j += 1
                v += line[j]
                j += 1
            cur.append(("str", v))
            i = j + 1
        elif c == "\x00":
            j = line.index("\x00", i + 1)
            cur.append(("str", literals[int(line[i + 1:j])]))
            i = j + 1
        else:
            j = i
            depth = 0
            while j < len(line) and (depth > 0 or line[j] not in " ()"):
                if line[j] == "[":
                    depth += 1
                elif line[j] == "]":
                    depth -= 1
                j += 1
            atom = line[i:j]
            # BODY[HEADER.FIELDS (X)] keeps its list inside the brackets.
            cur.append(atom)
            i = j
    return out


def text_of(t):
    return t[1] if isinstance(t, tuple) else t


def number_set(spec, top):
    """The numbers of a sequence set ("1:3,7,9:*"); top stands for "*"."""
    result = []
    for part in spec.split(","):
        lo, _, hi = part.partition(":")
        lo = top if lo == "*" else int(lo)
        hi = lo if not _ else (top if hi == "*" else int(hi))
        if lo > hi:
            lo, hi = hi, lo
        result.append((lo, hi))
    return result


def in_set(n, ranges):
    return any(lo <= n <= hi for lo, hi in ranges)


def is_set(atom):
    return isinstance(atom, str) and re.fullmatch(r"[0-9*:,]+", atom) is not None


# ---------------------------------------------------------------- the session

class Session:
    def __init__(self, conn, box):
        self.conn = conn
        self.box = box
        self.file = conn.makefile("rb")
        self.selected = None
        self.authed = False
        self.manner = None  # the running command's misbehaviour
        self.out = []  # (bytes, rate or None, drop) in order
        self.validity_told = True  # the last SELECT said the folder's UIDVALIDITY
        # A SELECT of INBOX told no UIDVALIDITY and INBOX is to be numbered anew once a
        # body has gone under it: the client cannot see it, but for the reconnect.
        self.renumber_unseen = False
        self.unvouched = 0  # bodies sent whole since that SELECT

    def line(self, text):
        data = text.encode() + b"\r\n"
        self.box.max_line = max(self.box.max_line, len(data))
        self.out.append((data, None, False))

    def literal(self, head, data, rate, drop):
        """A response line ending in a literal: head, then the literal's bytes."""
        h = head.encode() + b" {%d}\r\n" % len(data)
        self.box.max_line = max(self.box.max_line, len(h))
        self.out.append((h, None, False))
        self.out.append((data, rate, drop))

    def flush(self):
        """Sends what the command answered, outside the lock, in as few writes as
        its manners allow; False when the connection ended."""
        out = []
        for part in self.out_pending():
            if out and not part[1] and not part[2] and not out[-1][1] and not out[-1][2]:
                out[-1] = (out[-1][0] + part[0], None, False)
            else:
                out.append(part)
        try:
            for data, rate, drop in out:
                if drop == "after":
                    self.conn.sendall(data)
                    return False
                if drop:
                    self.conn.sendall(data[:len(data) // 2])
                    return False
                if not rate:
                    self.conn.sendall(data)
                    continue
                # Steady: a slice every 50 ms.
                step = max(1, rate // 20)
                start = time.monotonic()
                for at in range(0, len(data), step):
                    self.conn.sendall(data[at:at + step])
                    wait = start + (at + step) / rate - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
            return True
        except OSError:
            return False

    def out_pending(self):
        pending, self.out = self.out, []
        return pending

    def read_command(self):
        line = self.file.readline(1 << 20)
        if not line:
            return None
        literals = []
        while True:
            m = re.search(rb"\{(\d+)\+?\}\r?\n$", line)
            if not m:
                break
            if not m.group(0).startswith(b"{" + m.group(1) + b"+"):
                self.conn.sendall(b"+ go ahead\r\n")
            data = self.file.read(int(m.group(1)))
            rest = self.file.readline(1 << 20)
            literals.append(data.decode(errors="replace"))
            line = line[:m.start()] + b"\x00%d\x00" % (len(literals) - 1) + rest
        return line.decode(errors="replace").rstrip("\r\n"), literals

    def run(self):
        with LOCK:
            self.box.connections += 1
        self.conn.sendall(b"* OK scripted IMAP ready\r\n")
        while True:
            got = self.read_command()
            if got is None:
                return
            line, literals = got
            parts = tokens(line, literals)
            if len(parts) < 2:
                self.conn.sendall(b"* BAD no command\r\n")
                continue
            tag, args = text_of(parts[0]), parts[1:]
            with LOCK:
                self.manner = self.misbehaviour(args) if self.authed else None
                if self.manner == "drop-before":
                    self.box.write_state()
                    return
                try:
                    status = self.command(args)
                except Exception as e:  # a command this server does not understand
                    status = "BAD %s" % e
                self.box.write_state()
            if status is None or self.manner == "drop-after":
                # The connection ends without the command's reply (what came before it is sent).
                self.flush()
                return
            self.out.append((("%s %s\r\n" % (tag, status)).encode(), None,
                             "after" if self.manner == "close-after-ok" else False))
            if not self.flush():
                return
            if status.startswith("OK") and text_of(args[0]).upper() == "LOGOUT":
                return

    # ------------------------------------------------------------ the hostile server

    def misbehaviour(self, args):
        """Draws this command's misbehaviour; those between commands (another
        client at work) happen here, the command's own in the command."""
        words = [text_of(a).upper() for a in args[:2] if not isinstance(a, list)]
        word = words[1] if words[:1] == ["UID"] and len(words) > 1 else words[0] if words else ""
        if word in ("LOGOUT", "CAPABILITY", "LOGIN", "NOOP", "LIST", "CREATE"):
            return None
        kinds = {"drop-before": 2, "expunge-other": 2, "move-other": 2, "sms-missing": 1, "reuse-uids": 1,
                 "close-after-ok": 1}
        flat = " ".join(text_of(a).upper() for a in args if not isinstance(a, list))
        items = " ".join(text_of(x).upper() for a in args if isinstance(a, list) for x in a
                         if not isinstance(x, list))
        rate = self.box.args.chaos_rate
        in_fetch = {"expunge-mid-fetch": 1, "fetch-unasked": 1, "fetch-no-uid": 1, "fetch-duplicate": 1,
                    "fetch-unknown": 1}
        if word == "FETCH" and "BODY" in items + flat:
            # Few commands bring the mails: they misbehave more often.
            rate = min(1.0, 3 * rate)
            kinds.update({"drop-literal": 3, "no-fetch": 2, "bad-fetch": 1, "oversize": 1, "trickle": 1,
                          "rebuild-drop": 4, "literal-short": 5, "literal-long": 2, "bye-literal": 1})
            kinds.update(in_fetch)
        elif word == "FETCH":
            kinds.update({"sizes-missing": 2, "sizes-understated": 2, "sizes-overstated": 1})
            kinds.update(in_fetch)
        elif word in ("SELECT", "EXAMINE"):
            kinds.update({"rebuild": 2, "no-uidvalidity": 1, "no-uidvalidity-renumber": 4})
        elif word in ("STORE", "MOVE", "COPY", "EXPUNGE"):
            kinds.update({"refuse": 2, "drop-after": 2})
            if word != "EXPUNGE":
                kinds.update({"lie": 2, "rebuild-drop": 1})
            if word in ("MOVE", "COPY"):
                kinds.update({"copyuid-wrong": 1})
        elif word == "SEARCH":
            kinds.update({"drop-after": 1, "search-duplicate": 1, "search-unknown": 1})
        kind = self.box.draw(kinds, rate)
        inbox = self.box.folder("INBOX")
        if kind in ("expunge-other", "move-other"):
            others = self.box.others(inbox)
            if not others:
                return None
            m = self.box.chaos.choice(others)
            if kind == "move-other":
                self.box.create("Archive")
                self.box.folder("Archive").append(m.data, m.flags, m.generated)
            self.box.event(m, "other " + kind)
            self.remove(inbox, lambda x: x is m)
            return None
        if kind == "sms-missing":
            # The folder the mails are moved to, whatever its name.
            named = [f for f in self.box.folders.values()
                     if f.name not in ("INBOX", "Archive") and "-gone-" not in f.name]
            if not named:
                return None
            sms = named[0]
            self.box.renames += 1
            del self.box.folders[sms.name]
            sms.name = "%s-gone-%d" % (sms.name, self.box.renames)
            self.box.folders[sms.name] = sms
            return None
        if kind == "reuse-uids":
            # A server that lost count of its UIDs: those of messages gone are given
            # again, under the same UIDVALIDITY.
            inbox.reusing = True
            return None
        return kind

    # ------------------------------------------------------------ commands

    def command(self, args):
        word = text_of(args[0]).upper()
        uid = word == "UID"
        if uid:
            args = args[1:]
            word = text_of(args[0]).upper()
        self.box.commands.append(("UID " if uid else "") + word)
        rest = args[1:]
        if word == "CAPABILITY":
            self.line("* CAPABILITY " + " ".join(self.box.caps if self.authed else ["IMAP4rev1"]))
            return "OK done"
        if word == "LOGIN":
            self.authed = True
            return "OK [CAPABILITY %s] logged in" % " ".join(self.box.caps)
        if word == "LOGOUT":
            self.line("* BYE")
            return "OK done"
        if word == "NOOP":
            return "OK done"
        if not self.authed:
            return "NO log in first"
        if word in ("SELECT", "EXAMINE"):
            f = self.box.folder(text_of(rest[0]))
            if f is None:
                self.selected = None
                return "NO no such folder"
            scripted = self.box.inbox_selects.pop(0) if f.name == "INBOX" and self.box.inbox_selects else None
            if scripted == "rebuild":
                self.box.rebuild(f, "reversed")
            if self.manner == "rebuild" and f.name == "INBOX":
                self.box.rebuild(f)
            elif self.box.args.rebuild_at_select and f.name == "INBOX":
                self.box.rebuild(f, "same")
            self.selected = f
            self.line("* %d EXISTS" % len(f.messages))
            self.line("* 0 RECENT")
            self.validity_told = (self.manner not in ("no-uidvalidity", "no-uidvalidity-renumber") and
                                  not self.box.args.no_uidvalidity and scripted != "untold")
            self.renumber_unseen = self.manner == "no-uidvalidity-renumber" and f.name == "INBOX"
            self.unvouched = 0
            if self.validity_told:
                self.line("* OK [UIDVALIDITY %d] ok" % f.validity)
            self.line("* OK [UIDNEXT %d] ok" % f.next_uid)
            return "OK [READ-WRITE] selected"
        if word == "CREATE":
            self.box.create(text_of(rest[0]))
            return "OK created"
        if word == "LIST":
            pattern = text_of(rest[1])
            for f in self.box.folders.values():
                if pattern in ("*", "%") or f.name.upper() == pattern.upper():
                    self.line('* LIST () "/" "%s"' % f.name)
            return "OK done"
        if self.selected is None:
            return "NO select a folder first"
        if word == "SEARCH":
            return self.search(rest, uid)
        if word == "FETCH":
            return self.fetch(rest, uid)
        if word in self.box.args.refuse.upper().split(",") or (
                self.manner == "refuse" and word in ("STORE", "COPY", "MOVE", "EXPUNGE")):
            return "NO [UNAVAILABLE] try again later"
        if self.manner == "rebuild-drop" and word in ("STORE", "COPY", "MOVE"):
            # INBOX rebuilt, and the connection gone before the command was done.
            self.box.rebuild(self.box.folder("INBOX"))
            return None
        if self.manner == "lie" and word in ("STORE", "COPY", "MOVE"):
            # Answered OK, and nothing done.
            return "OK done"
        if word == "STORE":
            return self.store(rest, uid)
        if word in ("COPY", "MOVE"):
            if word == "MOVE" and "MOVE" not in self.box.caps:
                return "BAD unknown command"
            return self.copy(rest, uid, word == "MOVE")
        if word == "EXPUNGE":
            ranges = number_set(text_of(rest[0]), self.selected.next_uid - 1) if uid else [(0, 1 << 32)]
            self.expunge(lambda m: "\\Deleted" in m.flags and in_set(m.uid, ranges), "expunge")
            return "OK expunged"
        return "BAD unknown command"

    def chosen(self, spec, uid):
        f = self.selected
        top = (f.next_uid - 1 if uid else len(f.messages)) or 1
        ranges = number_set(spec, top)
        out = []
        if uid:
            uids = f.uid_list()
            seen = set()
            for lo, hi in ranges:
                for i in range(bisect.bisect_left(uids, lo), bisect.bisect_right(uids, hi)):
                    if i not in seen:
                        seen.add(i)
                        out.append((i + 1, f.messages[i]))
            return sorted(out, key=lambda p: p[0])
        for lo, hi in ranges:
            for seq in range(max(lo, 1), min(hi, len(f.messages)) + 1):
                out.append((seq, f.messages[seq - 1]))
        return out

    def search(self, keys, uid):
        f = self.selected
        tests = []
        i = 0
        candidates = None
        while i < len(keys):
            k = text_of(keys[i])
            ku = k.upper() if isinstance(k, str) else k
            if ku == "UNSEEN":
                tests.append(lambda m: "\\Seen" not in m.flags)
            elif ku == "SEEN":
                tests.append(lambda m: "\\Seen" in m.flags)
            elif ku == "ALL":
                pass
            elif ku == "UID":
                i += 1
                ranges = number_set(text_of(keys[i]), f.next_uid - 1)
                tests.append(lambda m, r=ranges: in_set(m.uid, r))
            elif ku == "HEADER":
                name, value = text_of(keys[i + 1]), text_of(keys[i + 2]).lower()
                i += 2
                tests.append(lambda m, n=name, v=value: v in m.header(n).lower())
            elif is_set(k):
                candidates = self.chosen(k, False)
            else:
                raise ValueError("search key %s" % k)
            i += 1
        pool = candidates if candidates is not None else [(i + 1, m) for i, m in enumerate(f.messages)]
        found = [str(m.uid if uid else seq) for seq, m in pool if all(t(m) for t in tests)]
        if self.manner == "search-duplicate" and found:
            found += found[:1 + len(found) // 3]
        if self.manner == "search-unknown":
            found.append(str((f.next_uid if uid else len(f.messages)) + 1000))
        self.line("* SEARCH" + "".join(" " + n for n in found))
        return "OK searched"

    def fetch(self, rest, uid):
        chosen = self.chosen(text_of(rest[0]), uid)
        items = rest[1] if isinstance(rest[1], list) else rest[1:]
        items = [text_of(x).upper() for x in items if not isinstance(x, list)]
        several = len(chosen) > 1
        bodies = any(i in ("BODY.PEEK[]", "BODY[]", "RFC822") for i in items)
        manner = self.manner
        # The mail the command's misbehaviour falls on.
        victim = self.box.chaos.randrange(len(chosen)) if manner and chosen and self.box.chaos else -1
        f = self.selected
        shifted = False  # a message expunged meanwhile: sequence numbers are counted again
        for at, (seq, m) in enumerate(chosen):
            if shifted:
                if m not in f.messages:
                    continue
                seq = f.messages.index(m) + 1
            if bodies and self.renumber_unseen and f.name == "INBOX" and (at > 0 or self.unvouched > 0):
                # Numbered anew under the mails the client has, which it cannot tell
                # but by the connection being another.
                self.renumber_unseen = False
                self.box.rebuild(self.selected)
                return None
            if bodies and at == victim and manner == "rebuild-drop":
                # The mails before it came whole.
                self.box.rebuild(self.selected)
                return None
            if bodies and m.header("X-Script-Rebuild").lower() == "once" and ("rebuild", id(m)) not in self.box.dropped:
                self.box.dropped.add(("rebuild", id(m)))
                self.box.rebuild(self.selected, "reversed")
                return None
            told = m.header("X-Script-Fetch").lower()
            if bodies and (told in ("no", "bad") or (at == victim and manner in ("no-fetch", "bad-fetch"))):
                bad = told == "bad" or (at == victim and manner == "bad-fetch")
                return "BAD cannot parse that message" if bad else "NO [SERVERBUG] cannot convert the message"
            if at == victim and manner == "expunge-mid-fetch":
                # Another client's expunge told between two responses of the fetch.
                gone = [o for o in self.box.others(f) if all(o is not c for _, c in chosen)]
                if gone:
                    victim_other = self.box.chaos.choice(gone)
                    self.box.event(victim_other, "other expunge")
                    self.remove(f, lambda x: x is victim_other)
                    shifted = True
                    seq = f.messages.index(m) + 1
            if at == victim and manner == "fetch-unasked" and len(f.messages) > 1:
                # A flag change of another message, unasked, between two responses.
                other = self.box.chaos.randrange(len(f.messages))
                self.line("* %d FETCH (FLAGS (%s))" % (other + 1, " ".join(sorted(f.messages[other].flags))))
            if at == victim and manner == "fetch-unknown":
                # A response about a message that is not there.
                ghost = f.next_uid + 1000
                if bodies:
                    self.literal("* %d FETCH (UID %d BODY[]" % (len(f.messages) + 5, ghost),
                                 b"From: ghost@example.test\r\nSubject: ghost\r\n\r\nnot here\r\n", None, False)
                    self.out.append((b")\r\n", None, False))
                else:
                    self.line("* %d FETCH (UID %d RFC822.SIZE 10)" % (len(f.messages) + 5, ghost))
            parts = []
            if (uid or "UID" in items) and not (at == victim and manner == "fetch-no-uid"):
                parts.append("UID %d" % m.uid)
            body = None
            for item in items:
                if item == "FLAGS":
                    parts.append("FLAGS (%s)" % " ".join(sorted(m.flags)))
                elif item == "RFC822.SIZE":
                    size = m.header("X-Script-Size").lower()
                    if at == victim or (manner and self.box.chaos.random() < 0.3):
                        size = {"sizes-missing": "none", "sizes-understated": "100",
                                "sizes-overstated": str(len(m.body()) * 1000)}.get(manner, size)
                    if size != "none":
                        parts.append("RFC822.SIZE %d" % (int(size) if size else len(m.body())))
                elif item in ("BODY.PEEK[]", "BODY[]", "RFC822"):
                    body = m.body()
                    if item != "BODY.PEEK[]":
                        m.flags.add("\\Seen")
                        self.selected.flags_changed(m)
            times = 2 if at == victim and manner == "fetch-duplicate" else 1
            if body is None:
                for _ in range(times):
                    self.line("* %d FETCH (%s)" % (seq, " ".join(parts)))
                continue
            key = "%s/%d" % (self.selected.name, m.uid)
            self.box.bodies[key] = self.box.bodies.get(key, 0) + 1
            head = "* %d FETCH (%s BODY[]" % (seq, " ".join(parts))
            announced = m.header("X-Script-Literal")
            if announced or (at == victim and manner == "oversize"):
                # Announced above any client's limit: a part of it, then the end.
                self.out.append((head.encode() + b" {%d}\r\n" % int(announced or 300000000) + body, None, True))
                return None
            if at == victim and manner == "bye-literal":
                # The server goes down in the middle of the body and says so inside it.
                self.out.append((head.encode() + b" {%d}\r\n" % len(body) + body[:len(body) // 2] +
                                 b"\r\n* BYE server shutting down\r\n", None, "after"))
                return None
            rate = int(m.header("X-Script-Rate") or 0) or None
            if at == victim and manner == "trickle":
                rate = 2000
            off = m.header("X-Script-Literal-Off").lower().split()
            if at == victim and manner in ("literal-short", "literal-long"):
                off = [manner[len("literal-"):]]
            if off and ("once" not in off or ("off", id(m)) not in self.box.dropped):
                if "once" in off:
                    self.box.dropped.add(("off", id(m)))
                # The body whole, behind a count that does not match it: one made
                # with LF line ends, or one too many bytes.
                lines = body.count(b"\r\n")
                announced = len(body) - lines if off[0] == "short" else len(body) + 1 + lines % 16
                self.out.append((head.encode() + b" {%d}\r\n" % announced, None, False))
                self.out.append((body, rate, False))
                self.out.append((b")\r\n", None, False))
                continue
            drop = several and m.header("X-Script-Drop").lower() == "once" and key not in self.box.dropped
            if drop:
                self.box.dropped.add(key)
            drop = drop or (at == victim and manner == "drop-literal")
            for _ in range(times):
                self.literal(head, body, rate, drop)
                if drop:
                    return None
                self.out.append((b")\r\n", None, False))
            # Sent whole and right: the client has the mail (as its events tell).
            self.box.event(m, "fetched" if self.validity_told else "fetched without UIDVALIDITY")
            self.unvouched += not self.validity_told
        return "OK fetched"

    def store(self, rest, uid):
        chosen = self.chosen(text_of(rest[0]), uid)
        how = text_of(rest[1]).upper()
        flags = set(text_of(x) for x in (rest[2] if isinstance(rest[2], list) else rest[2:]))
        for seq, m in chosen:
            if how.startswith("+"):
                m.flags |= flags
            elif how.startswith("-"):
                m.flags -= flags
            else:
                m.flags = set(flags)
            self.selected.flags_changed(m)
            self.box.event(m, "%sFLAGS %s" % (how[0] if how[0] in "+-" else "", " ".join(sorted(flags))))
            if not how.endswith(".SILENT"):
                self.line("* %d FETCH (UID %d FLAGS (%s))" % (seq, m.uid, " ".join(sorted(m.flags))))
        return "OK stored"

    def copy(self, rest, uid, move):
        chosen = self.chosen(text_of(rest[0]), uid)
        target = self.box.folder(text_of(rest[1]))
        if target is None:
            return "NO [TRYCREATE] no such folder"
        pairs = []
        for seq, m in chosen:
            copy = target.append(m.data, m.flags, m.generated)
            pairs.append((m.uid, copy.uid))
            self.box.event(m, "%s %s" % ("move" if move else "copy", target.name))
        if self.box.args.arrive_on_move and pairs:
            self.box.arrivals += 1
            n = self.box.arrivals
            target.append(("From: stranger@example.test\r\nSubject: Arrived meanwhile %d\r\n"
                           "Message-ID: <arrived-%d@example.test>\r\n\r\nHello\r\n" % (n, n)).encode())
        mode = self.box.args.copyuid
        named = pairs if mode == "full" else pairs[:1] if mode == "partial" else []
        if self.manner == "copyuid-wrong":
            # Each copy named by the UID of the one after it.
            named = [(a, b + 1) for a, b in named]
        code = ""
        if named:
            code = "[COPYUID %d %s %s] " % (target.validity, ",".join(str(a) for a, _ in named),
                                            ",".join(str(b) for _, b in named))
        if not move:
            return "OK %scopied" % code
        if code:
            self.line("* OK " + code.strip())
        moved = set(id(m) for _, m in chosen)
        self.expunge(lambda m: id(m) in moved)
        return "OK moved"

    def expunge(self, which, event=None):
        """Removes the selected folder's messages that `which` names, telling each."""
        self.remove(self.selected, which, event)

    def remove(self, f, which, event=None):
        """Removes the folder's messages that `which` names, telling this session
        when it has the folder selected."""
        kept = []
        for m in f.messages:
            if which(m):
                if event:
                    self.box.event(m, event)
                if f is self.selected:
                    self.line("* %d EXPUNGE" % (len(kept) + 1))
            else:
                kept.append(m)
        f.messages = kept
        f.uids = None
        still = set(id(m) for m in kept)
        f.explicit = [m for m in f.explicit if id(m) in still]
        f.touched = set(m for m in f.touched if id(m) in still)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--caps", default="IMAP4rev1 MOVE UIDPLUS")
    ap.add_argument("--copyuid", choices=["full", "partial", "none"], default="full")
    ap.add_argument("--arrive-on-move", action="store_true")
    ap.add_argument("--generated", type=int, default=0)
    ap.add_argument("--mails", help="a JSON file: the mails to start with, as the deliver command takes them")
    ap.add_argument("--rebuild-at-select", action="store_true")
    ap.add_argument("--no-uidvalidity", action="store_true")
    ap.add_argument("--inbox-selects", default="")
    ap.add_argument("--refuse", default="")
    ap.add_argument("--chaos", type=int, help="the seed of a hostile server's misbehaviour")
    ap.add_argument("--chaos-rate", type=float, default=0.15)
    args = ap.parse_args()
    box = Box(args)

    def deliver(d):
        box.create(d.get("folder", "INBOX"))
        data = base64.b64decode(d["message_b64"]) if "message_b64" in d else d["message"].encode()
        m = box.folder(d.get("folder", "INBOX")).append(data, d.get("flags", []))
        if m.reused:
            box.event(m, "arrived under a UID given before")

    if args.mails:
        with open(args.mails) as f:
            for d in json.load(f):
                deliver(d)
    inbox = box.folder("INBOX")
    for n in range(1, args.generated + 1):
        inbox.append(None, generated=n)
    box.write_state()
    def session(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Session(conn, box).run()

    srv = tcp_server(session)

    def stop():
        try:
            srv.close()
        except OSError:
            pass

    def command(line):
        if not line:
            return
        order = json.loads(line)
        if "deliver" in order:
            with LOCK:
                deliver(order["deliver"])
                box.write_state()
        if order.get("calm"):
            with LOCK:
                box.chaos = None
                box.write_state()

    on_sigterm(stop)
    serve({"port": srv.getsockname()[1], "state": box.state_file}, stop, command)


if __name__ == "__main__":
    main()
