#!/usr/bin/python3
"""A fake GSM modem on a pseudo-terminal, for the tests of the modem driver.

  fakemodem.py --scenario FILE --transcript FILE --link PATH

It opens a pseudo-terminal, links PATH to its slave side, prints "READY <slave>"
and answers the AT commands of TS 27.005/27.007 that the driver uses, as the
scenario (JSON) says. Submitted PDUs are decoded and incoming messages are built
with python-gammu, an encoder independent of the driver's own; status reports are
written by hand (gammu cannot build them). After every command the transcript
(JSON) is rewritten: the commands with their replies, the submitted messages and
the deleted slots. SIGTERM ends it.

Run with Debian's /usr/bin/python3, where the gammu module is installed.

Scenario keys (all optional):
  echo (true), echo_lower (false)      echo of each command line, maybe in lower case
  imei, imei_prefix (false), vendor, model, revision, iccid
  support {"CGSN": true, "CGMI": true, "CGMM": true, "CCID": true, "ICCID": true}
                                       false: the command and its "=?" answer ERROR
  sim {"state": "READY"|"SIM PIN"|"SIM PUK", "pin": "1234", "tries": 3, "lock": bool,
       "error_form": "CMS"|"CME"}
                                       lock (default: a state other than READY): the SIM asks
                                       for its PIN again after a reset; while it is not
                                       READY the SMS commands are refused with its state
                                       (+CMS ERROR: 311/316/310, or +CME ERROR: 11/12/10)
  creg {"stat": 1, "fields": 2|4, "after_cfun": stat}, cfun 1
  storages {"list": ["SM","ME","MT"], "quoted": true, "current": "SM",
            "totals": {"SM": 20, "ME": 10}, "first_index": 0}
                                       "MT" is the union of "SM" and "ME"
  messages [{"storage": "SM", "index": 3, "stat": 0, one of:
             "pdu": hex (service centre first) |
             "deliver": {"number", "text", "unicode", "concat": "8bit"|"16bit",
                         "smsc", "time", "key"}, "part": k (1-based, default 1) |
             "report": {"mr", "number", "status", "parameters": hex after TP-ST}}]
            The same "deliver" object (or the same "key") gives the same encoding,
            so the parts of one message share their reference; with a "key" the
            "number" may differ between copies, to test grouping by sender.
  rules [{"match": "AT+CMGS=", "prefix": false, "reply": text | null, "times": n, "skip": 0}]
                                       a reply instead of the normal one; null is silence;
                                       the first skip matches are answered as usual
  split [{"match": "AT+CGMI", "at": [3, 9], "delay": 0.05}]
                                       reply cut at these byte offsets, a pause before each piece
  unsolicited [{"after": "AT+CGMM", "line": "+CMTI: \\"SM\\",5", "when": "before"|"after"}]
  again [{"after": "AT+CPIN?", "line": "OK", "delay": 0.3, "ordered": true, "times": 1}]
                                       a line of the answer sent again, delay seconds after
                                       the answer; ordered: what the modem writes next waits
                                       behind it, else it comes on a clock of its own
  vanish [{"after": "AT+CMGL=4", "slot": ["SM", 1], "refill": {message}, "times": 1}]
                                       after that command's answer the slot is emptied (by
                                       someone else), and filled with another message
  reset_after_submits n                the modem starts again after the answer to its n-th
                                       accepted message: "RDY", its power-on settings, the
                                       SIM locked again when it has a PIN lock
  numeric false                        results in numeric form (ATV0) at power-on: OK is
                                       "0", ERROR "4"; ATV1 and ATV0 switch
  prompt "> "|">"|"split"              the send prompt with its space, without it, or ">"
                                       and " " in two writes
  hangup_after "AT+CREG?"             the line drops after that command's reply
  air_time 0.0                         seconds from the end of a submitted message to its answer
  submit_errors {"pdu": [null, "+CMS ERROR: 304"], "text": []}
                                       per submitted message in order; null means accepted
  next_mr 0
  reports {"storage": "SM", "status": 0, "parameters": ""}
                                       stores a status report for each accepted message that asked for one

Manners of real modems (all optional):
  time_scale 1.0                       multiplies air_time and the SIM's busy time, so
                                       that tests can run realistic timings quickly
  cmee 1                               error mode at start: 0 plain ERROR, 1 numeric,
                                       2 verbose; AT+CMEE=n changes it
  cmee_fixed false                     true: AT+CMEE=n is taken with OK but changes nothing
  sim {"busy_after_pin": s}            the SIM answers +CME ERROR: 14 (busy) for s
                                       seconds after an accepted PIN; a locked SIM
                                       (SIM PUK) answers a PIN with +CME ERROR: 12
  sim {"answer_delay": s}              the answer to a PIN comes s seconds late
  storages {"empty_slot": "ok"|"error"|"cmgr0"}
                                       an empty slot answers OK, +CMS ERROR: 321 or
                                       +CMGR: 0,,0 and OK
  cnmi {"inside": true}                as after AT+CNMI=2,1,0,1: every stored status
                                       report is announced with +CDSI (also "+CDS"
                                       with "cds": true); with "inside" the line comes
                                       in the middle of the next command's answer
  babble {"every": 0.1, "lines": ["RING", "^RSSI: 14"], "nul": true, "noise": true}
                                       unsolicited lines, NUL bytes and line noise from
                                       a thread of their own, whole lines never cut
  submit_silent n                      the first n accepted messages get no answer at all
  submit_silent_every n                every n-th accepted message gets no answer at all
  prompt_delay 0.0                     seconds before the "> " prompt of AT+CMGS
  prompt_delay_times n                 only for the first n prompts (default all)
  input_mode "pdu"|"text"              the line starts in message input, as a modem left
                                       at the "> " prompt by its last user
  unplug {"after": "AT+CREG?", "for": 0.5}
                                       after that command's reply the line drops; the
                                       same link comes back on a new pseudo-terminal
                                       after "for" seconds, in the same process
  submit_answers {"+49170...": ["+CMGS: {mr},\"0100\"", "OK"]}
                                       the answer to an accepted message to that number,
                                       line by line ({mr}: its reference)
  dialect {"seed": n, "p": {...}}      a seeded generator over what TS 27.005/27.007
                                       allow and modems in the field do (class Dialect):
                                       echo on and off, unsolicited lines between any
                                       two lines of an answer, a final result (or the
                                       prompt, or the +CMGS line) late in a write of its
                                       own, even after the driver gave up waiting, a
                                       final result or +CMGS line again in a later write
                                       while the modem goes on with the next command
                                       line, errors with a number or a text and causes
                                       of every kind, the forms of the answer to a
                                       submitted message and of the prompt, the OK of a
                                       PIN question again, restarts after an answer (the
                                       SIM's PIN changed meanwhile), incoming SMS in one
                                       or two parts, a listed SMS taken from its slot;
                                       the line is then written by a thread of its own
  transcript_commands true             false: the transcript keeps no commands (long runs)

With a dialect the transcript also holds "strays" (when a result sent again, or one
after the driver gave up, was written), "incoming" (the SMS that arrived: key, text,
parts, parts stored), "deleted_messages" (their parts the driver deleted) and, per
submit, "body_at" and "answered_at" (when the message came and its answer went) and
"cause_class" of a refusal ("permanent", "temporary").

The transcript's "deleted_reports" are the submits (mr, number) whose status report
the driver deleted; "pin_attempts" the PINs given to the SIM ({"pin", "right"}),
"sim_pin" the SIM's PIN now, "resets" how often the modem started again. Its submits carry "own_time": the seconds the driver itself spent on
the SMS so far (from the answer to its "AT" to its next command, and so on up to
this message), and "announced": the reference the answer gave, when it was one.
"""
import argparse
import binascii
import collections
import datetime
import itertools
import json
import os
import pty
import random
import re
import select
import signal
import sys
import termios
import threading
import time
import tty

import gammu

UNIT_MINUTES = {'M': 1, 'H': 60, 'D': 1440, 'W': 10080}


def validity_minutes(text):
    if text == 'NA':
        return 0
    if text == 'Max':
        return 63 * 10080
    match = re.fullmatch(r'(\d+)([MHDW])', text)
    return int(match.group(1)) * UNIT_MINUTES[match.group(2)] if match else -1


def swapped_digits(number):
    digits = ''.join(c for c in number if c.isdigit())
    padded = digits + ('F' if len(digits) % 2 else '')
    return ''.join(padded[i + 1] + padded[i] for i in range(0, len(padded), 2)), len(digits)


def status_report_pdu(mr, number, status, parameters=''):
    """TS 23.040 9.2.2.3, with a service centre in front, written by hand."""
    digits, count = swapped_digits(number)
    toa = '91' if number.startswith('+') else '81'
    stamp = '52106101422040'  # 2025-01-16 10:24:02 +01:00
    return ('07919471016700F0' + '06' + '%02X' % (mr % 256) + '%02X' % count + toa + digits +
            stamp + stamp + '%02X' % status + parameters)


FINAL = re.compile(r'^(OK|ERROR|\+CMS ERROR:.*|\+CME ERROR:.*)$')


class Dialect:
    """What TS 27.005 and 27.007 allow, and what modems in the field do, drawn from a
    seed: the same seed gives the same choices for the same dialogue."""

    P = {
        'echo': 0.6,            # a command line is echoed (ATE1) ...
        'echo_lower': 0.1,      # ... in lower case
        'urc': 0.15,            # an unsolicited line before a line of an answer
        'late': 0.08,           # the final result (or the prompt) comes late, in a write of its own ...
        'late_max': 1.0,        # ... by up to this many seconds ...
        'beyond': 0.004,        # ... of those, after the driver gave up waiting ...
        'beyond_seconds': 10.5,  # ... this long after (the driver waits about 10 s of silence)
        'twice': 0.05,          # the final result comes twice ...
        'twice_apart': 0.75,    # ... of those, again in a write of its own, up to late_max later,
                                # while the modem goes on with the next command line ...
        'loose': 0.3,           # ... of those, on a clock of its own: it may land inside a later answer,
        'loose_max': 0.3,       # ... up to this many seconds after the first: twice the 0.15 s the driver
                                # lets the line settle (a copy later still could land while a message is
                                # on the air, where nothing tells it from the answer)
        'cmgs_late': 0.2,       # the +CMGS line of a submitted message comes late, in a write of its own
        'cmgs_twice': 0.05,     # the +CMGS line comes again after the final result, like a final twice
        'verbose': 0.4,         # an error as text (AT+CMEE=2) instead of its number
        'air': 0.5,             # a submitted message takes a while on the network ...
        'air_max': 0.2,         # ... up to this many seconds
        'refuse': 0.12,         # a submitted message is refused (the first one right after an OK sent
                                # again) ...
        'refuse_permanent': 0.3,  # ... of those, for good (a cause of CMS_CAUSES' permanent ones) ...
        'refuse_pdu': 0.15,     # ... of those, the PDU mode (304): text mode follows
        'refuse_plain': 0.1,    # ... of the others, a plain ERROR, else a temporary cause
        'setup_refuse': 0.01,   # AT+CSCS, AT+CMGF or AT+CSMP is refused for a while (a +CME cause)
        'reset': 0.02,          # the modem starts again after the answer to a message
        'pin_change': 0.5,      # ... and its SIM's PIN was changed meanwhile (a PIN-locked SIM)
        'pin_stale': 0.7,       # the OK of an AT+CPIN? that asks for the PIN comes again, later than the
                                # settle, before the answer to the PIN (else as the PIN comes, until a
                                # wrong PIN met it)
        'sim_cme': 0.5,         # a SIM that is not ready is told as a +CME cause, else as a +CMS one
        'incoming': 0.12,       # an SMS arrives after the answer to a message ...
        'incoming_parts': 0.3,  # ... of those, in two parts, the second after the next listing
        'vanish': 0.15,         # a listed incoming SMS is taken from its slot by someone else at once
                                # (an SMS that arrives later may take the slot)
        'prompt_bare': 0.15,    # the prompt ">" without its space
        'prompt_split': 0.15,   # the prompt ">" and its space in two writes
    }
    # The answer to an accepted message, with weights.
    FORMS = [('plain', 5), ('second_field', 5), ('ok_only', 2), ('minus_one', 1), ('garbage', 1),
             ('no_space', 1), ('out_of_range', 1)]
    # The causes of the standard that the dialect gives, with their texts (AT+CMEE=2) and
    # whether a retry can help: TS 27.005 3.2.5, with the network's (TS 24.011 E.2) and
    # the service centre's (TS 23.040 9.2.3.22) causes for +CMS, TS 27.007 9.2 for +CME.
    CMS_CAUSES = {
        1: ('unassigned (unallocated) number', 'permanent'), 8: ('operator determined barring', 'permanent'),
        10: ('call barred', 'permanent'), 21: ('short message transfer rejected', 'permanent'),
        29: ('facility rejected', 'permanent'), 30: ('unknown subscriber', 'permanent'),
        50: ('requested facility not subscribed', 'permanent'), 96: ('invalid mandatory information', 'permanent'),
        127: ('interworking, unspecified', 'permanent'), 144: ('data coding scheme (alphabet) not supported', 'permanent'),
        193: ('no SC subscription', 'permanent'), 195: ('invalid SME address', 'permanent'),
        196: ('destination SME barred', 'permanent'), 302: ('operation not allowed', 'permanent'),
        330: ('SMSC address unknown', 'permanent'), 304: ('invalid PDU mode parameter', 'permanent'),
        17: ('network failure', 'temporary'), 22: ('memory capacity exceeded', 'temporary'),
        27: ('destination out of service', 'temporary'), 38: ('network out of order', 'temporary'),
        41: ('temporary failure', 'temporary'), 42: ('congestion', 'temporary'),
        47: ('resources unavailable, unspecified', 'temporary'), 192: ('SC busy', 'temporary'),
        194: ('SC system failure', 'temporary'), 314: ('(U)SIM busy', 'temporary'),
        322: ('memory full', 'temporary'), 331: ('no network service', 'temporary'),
        332: ('network timeout', 'temporary'), 500: ('unknown error', 'temporary'),
        321: ('invalid memory index', 'temporary'),
        310: ('(U)SIM not inserted', 'sim'), 311: ('(U)SIM PIN required', 'sim'), 316: ('(U)SIM PUK required', 'sim'),
    }
    CME_CAUSES = {
        3: ('operation not allowed', 'permanent'), 4: ('operation not supported', 'permanent'),
        16: ('incorrect password', 'permanent'), 2: ('phone adaptor link reserved', 'temporary'),
        14: ('SIM busy', 'temporary'), 23: ('memory failure', 'temporary'), 30: ('no network service', 'temporary'),
        31: ('network timeout', 'temporary'), 100: ('unknown', 'temporary'),
        134: ('service option temporarily out of order', 'temporary'),
        10: ('SIM not inserted', 'sim'), 11: ('SIM PIN required', 'sim'), 12: ('SIM PUK required', 'sim'),
    }

    def __init__(self, d):
        self.rng = random.Random(d.get('seed', 0))
        self.p = dict(self.P)
        self.p.update(d.get('p', {}))
        self.stats = {}

    def chance(self, name):
        return self.rng.random() < self.p[name]

    def count(self, name):
        self.stats[name] = self.stats.get(name, 0) + 1

    def echo(self):
        if not self.chance('echo'):
            return None
        self.count('echo')
        return 'lower' if self.chance('echo_lower') else 'as sent'

    def error(self, kind, code):
        code = int(code)
        table = self.CMS_CAUSES if kind == 'CMS' else self.CME_CAUSES
        if code in table and self.chance('verbose'):
            self.count('verbose error')
            return '+%s ERROR: %s' % (kind, table[code][0])
        return '+%s ERROR: %d' % (kind, code)

    def cause(self, table, cls):
        """A cause of the table of that class, at random."""
        return self.rng.choice(sorted(c for c, (_, k) in table.items() if k == cls and c != 304))

    def air(self, scale):
        """The seconds the network takes with a submitted message."""
        if not self.chance('air'):
            return 0.0
        return self.rng.uniform(0.02, self.p['air_max']) * scale

    def refusal(self, mode):
        """The error a submitted message meets and the class of its cause, or None."""
        if not self.chance('refuse'):
            return None, None
        if self.rng.random() < self.p['refuse_permanent']:
            code, cls = self.cause(self.CMS_CAUSES, 'permanent'), 'permanent'
        elif mode == 'pdu' and self.rng.random() < self.p['refuse_pdu']:
            code, cls = 304, 'permanent'
        elif self.rng.random() < self.p['refuse_plain']:
            self.count('refused with a plain ERROR')
            return 'ERROR', 'temporary'
        else:
            code, cls = self.cause(self.CMS_CAUSES, 'temporary'), 'temporary'
        self.count('refused, %s cause' % cls)
        return self.error('CMS', code), cls

    def setup_refusal(self):
        """A temporary +CME cause for a setting command, or None."""
        if not self.chance('setup_refuse'):
            return None
        self.count('setting refused, temporary +CME cause')
        return self.cause(self.CME_CAUSES, 'temporary')

    def prompt_form(self):
        """The prompt's bytes as pieces: with its space, without it, or in two writes."""
        if self.chance('prompt_bare'):
            self.count('prompt without its space')
            return ['\r\n>']
        if self.chance('prompt_split'):
            self.count('prompt in two writes')
            return ['\r\n>', ' ']
        return ['\r\n> ']

    def submit_answer(self, mode, mr):
        """The lines answering an accepted message, and the reference they announce."""
        total = sum(w for _, w in self.FORMS)
        pick = self.rng.uniform(0, total)
        for form, weight in self.FORMS:
            pick -= weight
            if pick <= 0:
                break
        self.count('+CMGS ' + form)
        if form == 'plain':
            return ['+CMGS: %d' % mr, 'OK'], mr, form
        if form == 'second_field':
            if mode == 'pdu':
                # <ackpdu>: an SMS-SUBMIT-REPORT without the service centre address
                extra = self.rng.choice(['0100', '01000000000000', '0100' + '%014X' % self.rng.getrandbits(56)])
            else:
                # <scts>
                extra = '%02d/%02d/%02d,%02d:%02d:%02d+%02d' % (
                    self.rng.randint(20, 30), self.rng.randint(1, 12), self.rng.randint(1, 28),
                    self.rng.randint(0, 23), self.rng.randint(0, 59), self.rng.randint(0, 59),
                    self.rng.choice([0, 4, 8, 32]))
            return ['+CMGS: %d,"%s"' % (mr, extra), 'OK'], mr, form
        if form == 'ok_only':
            return ['OK'], None, form
        if form == 'minus_one':
            return ['+CMGS: -1', 'OK'], None, form
        if form == 'garbage':
            return ['+CMGS: ' + self.rng.choice(['xyz', '', '"12"', 'ERROR']), 'OK'], None, form
        if form == 'no_space':
            return ['+CMGS:%d' % mr, 'OK'], mr, form
        return ['+CMGS: %d' % self.rng.choice([256, 300, 1000, 65535]), 'OK'], None, form

    def urc(self):
        """Lines a modem sends on its own."""
        kind = self.rng.choice(['RING', 'RSSI', 'vendor', 'CMTI', 'CDSI', 'CREG', 'CDS'])
        self.count('unsolicited ' + kind)
        if kind == 'RING':
            return ['RING']
        if kind == 'RSSI':
            return ['^RSSI: %d' % self.rng.randint(0, 31)]
        if kind == 'vendor':
            return [self.rng.choice(['^BOOT:12345678,0,0,0,72', '^MODE:5,4', '^SRVST:2', '^SIMST:1'])]
        if kind == 'CMTI':
            return ['+CMTI: "SM",%d' % self.rng.randint(0, 9)]
        if kind == 'CDSI':
            return ['+CDSI: "SM",%d' % self.rng.randint(0, 9)]
        if kind == 'CREG':
            return ['+CREG: %d' % self.rng.choice([1, 5])]
        pdu = status_report_pdu(self.rng.randint(0, 255), '+4917000000', 0)
        return ['+CDS: %d' % (len(pdu) // 2 - 8), pdu]

    def later(self, scale):
        return self.rng.uniform(0.02, self.p['late_max']) * scale

    def again(self, scale):
        """How a line that comes again travels, and when: after what the modem wrote so
        far and before what it writes next ('again'), or on a clock of its own
        ('loose'), which comes sooner."""
        if self.chance('loose'):
            return 'loose', self.rng.uniform(0.005, self.p['loose_max']) * scale
        return 'again', self.later(scale)

    def shape(self, data, scale):
        """A reply as pieces (pause before it, bytes, kind): unsolicited lines between
        its lines, its +CMGS line or its final result (or prompt) late in a write of
        their own, either of them again afterwards. Kinds: 'reply', 'end' (the piece
        that completes the reply), 'again' (a line again, in the line's order: what the
        modem writes next waits behind it) and 'loose' (a line again, written when its
        pause is over, whatever the modem wrote meanwhile)."""
        text = data.decode('latin-1')
        prompt = text.endswith('> ')
        units = [u for u in (text[:-2] if prompt else text).split('\r\n') if u]
        if prompt:
            units.append('> ')
        out = []
        for i, unit in enumerate(units):
            if i > 0 and self.chance('urc'):
                out.extend(self.urc())
            out.append(unit)
        last = out[-1] if out else ''
        final = last == '> ' or FINAL.match(last) is not None
        head = out[:-1] if final else out
        chunks = [[0.0, '']]
        cmgs = None
        for unit in head:
            if unit.startswith('+CMGS:') and cmgs is None:
                cmgs = unit
                if self.chance('cmgs_late'):
                    self.count('+CMGS late')
                    chunks.append([self.later(scale), ''])
            chunks[-1][1] += '\r\n' + unit + '\r\n'
        beyond = False
        split = []
        if final:
            tails = self.prompt_form() if last == '> ' else ['\r\n' + last + '\r\n']
            tail, split = tails[0], tails[1:]
            if self.chance('late'):
                if self.chance('beyond'):
                    # Real time: the driver's patience does not scale.
                    self.count('final after the driver gave up')
                    chunks.append([self.p['beyond_seconds'], tail])
                    beyond = True
                else:
                    self.count('final late')
                    chunks.append([self.later(scale), tail])
            else:
                chunks[-1][1] += tail
        # [pause, text, kind, a result that is no answer of its own (sent again, or
        # after the driver gave up)]
        pieces = [[delay, piece, 'reply', False] for delay, piece in chunks if piece]
        if not pieces:
            return []
        pieces[-1][3] = beyond
        for piece in split:
            pieces.append([self.rng.uniform(0.005, 0.05) * scale, piece, 'reply', False])
        pieces[-1][2] = 'end'
        if final and last != '> ' and self.chance('twice'):
            copy = '\r\n' + last + '\r\n'
            if self.chance('twice_apart'):
                kind, delay = self.again(scale)
                self.count('final twice, apart' + (' and loose' if kind == 'loose' else ''))
                pieces.append([delay, copy, kind, True])
            else:
                self.count('final twice')
                pieces[-1][1] += copy
                pieces[-1][3] = True
        if cmgs is not None and final and self.chance('cmgs_twice'):
            kind, delay = self.again(scale)
            self.count('+CMGS again' + (' and loose' if kind == 'loose' else ''))
            pieces.append([delay, '\r\n' + cmgs + '\r\n', kind, True])
        return [(delay, piece.encode('latin-1'), kind, stray) for delay, piece, kind, stray in pieces]


class Modem:
    def __init__(self, scenario, transcript_path):
        self.s = scenario
        self.transcript_path = transcript_path
        self.echo = scenario.get('echo', True)
        self.mode = 0  # 0 PDU, 1 text
        self.charset = 'GSM'
        self.csmp = None
        sim = scenario.get('sim', {})
        self.sim_state = sim.get('state', 'READY')
        self.sim_lock = sim.get('lock', self.sim_state != 'READY')
        self.pin = sim.get('pin', '1234')
        self.pin_tries = sim.get('tries', 3)
        self.numeric = scenario.get('numeric', False)
        self.again_rules = [dict(r) for r in scenario.get('again', [])]
        self.vanish_rules = [dict(r) for r in scenario.get('vanish', [])]
        self.held = []  # (due, bytes): lines sent again that the next write waits behind
        self.held_lock = threading.Lock()
        self.reset_due = False
        creg = scenario.get('creg', {})
        self.creg = creg.get('stat', 1)
        self.cfun = scenario.get('cfun', 1)
        st = scenario.get('storages', {})
        self.storage_list = st.get('list', ['SM', 'ME', 'MT'])
        self.current = st.get('current', 'SM')
        self.totals = st.get('totals', {'SM': 20, 'ME': 10})
        self.first_index = st.get('first_index', 0)
        self.slots = {}  # (storage, index) -> (stat, pdu)
        self.encoded = {}
        for m in scenario.get('messages', []):
            self.slots[(m['storage'], m['index'])] = (m.get('stat', 1), self.build(m))
        self.rules = [dict(r) for r in scenario.get('rules', [])]
        self.next_mr = scenario.get('next_mr', 0)
        self.submit_errors = {k: list(v) for k, v in scenario.get('submit_errors', {}).items()}
        self.transcript = {'commands': [], 'submits': [], 'deleted': [], 'deleted_reports': [], 'hangup': False,
                           'pin_attempts': [], 'sim_pin': self.pin, 'resets': 0, 'vanished': [], 'strays': [],
                           'incoming': [], 'deleted_messages': []}
        self.message_of = {}  # slot -> (key, part) of an incoming SMS the transcript follows
        self.pending_parts = []  # (key, part, message): parts that arrive after the next listing
        self.current_submit = None  # the submit whose answer is being sent
        # When the OK of the last PIN question is written again (True: as the PIN comes),
        # and whether a wrong PIN was answered by such an OK yet: until then every
        # question's OK comes again as the PIN comes.
        self.pin_stale_due = None
        self.wrong_pin_met_stale = False
        # Whether the first refused message got an OK sent again just before its
        # refusal (so that in every run an OK that answers nothing comes where the
        # message's answer is due, the refusal a few milliseconds later); and the pause
        # before an answer that goes in one write, without the dialect's shaping.
        self.refusal_after_stray = False
        self.plain_answer = None
        self.sim_error_form = sim.get('error_form', 'CMS')
        self.report_of = {}  # slot -> the submit its status report answers
        # (mode, header) while reading a message after "> "
        start_input = scenario.get('input_mode')
        self.input_mode = (start_input, 0 if start_input == 'pdu' else '') if start_input else None
        self.master = None
        self.write_lock = threading.Lock()
        self.scale = scenario.get('time_scale', 1.0)
        self.cmee = scenario.get('cmee', 1)
        self.sim_busy_until = 0.0
        self.submit_silent = scenario.get('submit_silent', 0)
        self.submit_silent_every = scenario.get('submit_silent_every', 0)
        self.accepted = 0
        self.prompts = 0
        self.announce = []  # unsolicited lines waiting for the next reply
        self.transcript['unplugged'] = 0
        self.keep_commands = scenario.get('transcript_commands', True)
        self.dirty = True
        self.dialect = Dialect(scenario['dialect']) if scenario.get('dialect') else None
        # The driver's own time: when the last reply was written, and the pauses of
        # the driver since its last "AT".
        self.last_reply_end = None
        self.sms_gaps = []
        # With a dialect the line is written by a thread of its own, in order, each
        # piece not before its time, while the modem goes on reading command lines:
        # what it answers them waits behind a piece still due.
        self.out_cv = threading.Condition()
        # Strays are saved from the threads that write them, and SIGTERM saves from
        # its handler, which may come in the middle of a save: reentrant, and each save
        # writes a file of its own before the rename.
        self.save_lock = threading.RLock()
        self.saves = itertools.count()
        self.out_queue = collections.deque()  # [due, bytes, completes a reply]
        self.replies_due = 0
        if self.dialect:
            threading.Thread(target=self.pour, daemon=True).start()

    # ---- messages served ----

    def build(self, m):
        if 'pdu' in m:
            return m['pdu']
        if 'report' in m:
            r = m['report']
            return status_report_pdu(r['mr'], r['number'], r['status'], r.get('parameters', ''))
        d = m['deliver']
        key = d.get('key') or json.dumps({k: v for k, v in d.items() if k != 'number'}, sort_keys=True)
        if key not in self.encoded:
            entry = 'ConcatenatedTextLong16bit' if d.get('concat') == '16bit' else 'ConcatenatedTextLong'
            self.encoded[key] = gammu.EncodeSMS({'Class': -1, 'Unicode': d.get('unicode', False),
                                                 'Entries': [{'ID': entry, 'Buffer': d['text']}]})
        part = dict(self.encoded[key][m.get('part', 1) - 1])
        part.update({
            'Type': 'Deliver',
            'Number': d['number'],
            'SMSC': {'Location': 0, 'Number': d.get('smsc', '+491710760000'), 'Validity': 'NA'},
            'DateTime': datetime.datetime.strptime(d.get('time', '2025-01-16 10:00:00'), '%Y-%m-%d %H:%M:%S'),
        })
        return binascii.hexlify(gammu.EncodePDU(part, Layout='Deliver')).decode().upper()

    def members(self, storage):
        """The slots a storage shows; MT shows SM and ME together."""
        if storage == 'MT':
            return [(s, i) for (s, i) in sorted(self.slots) if s in ('SM', 'ME')]
        return [(s, i) for (s, i) in sorted(self.slots) if s == storage]

    def total(self, storage):
        if storage == 'MT':
            return self.totals.get('SM', 0) + self.totals.get('ME', 0)
        return self.totals.get(storage, 0)

    def slot_of(self, storage, index):
        if storage == 'MT':
            sm = self.totals.get('SM', 0)
            return ('SM', index) if index < sm + self.first_index else ('ME', index - sm)
        return (storage, index)

    def index_in(self, storage, slot):
        """The index a slot has in a storage's numbering (MT counts ME after SM)."""
        if storage == 'MT' and slot[0] == 'ME':
            return slot[1] + self.totals.get('SM', 0)
        return slot[1]

    # ---- line ----

    def write(self, data):
        with self.write_lock:
            os.write(self.master, data)

    def write_late(self, data):
        try:
            self.write(data)
        except OSError:
            pass  # the line is gone

    def put(self, data, delay=0.0, kind='reply', stray=False):
        """Bytes for the line: at once, or with a dialect behind what is still due
        (kind 'loose': when the pause is over, whatever was written meanwhile). A
        stray piece (a result sent again or after the driver gave up) is noted with the
        time it is written."""
        if not self.dialect:
            time.sleep(delay)
            self.write(data)
            if kind == 'end':
                self.last_reply_end = time.monotonic()
            return
        with self.out_cv:
            start = max([time.monotonic()] + [due for due, _, _, _ in self.out_queue])
            if kind == 'loose':
                threading.Timer(start + delay - time.monotonic(), self.write_stray, (data,)).start()
                return start + delay
            self.out_queue.append((start + delay, data, kind == 'end', stray))
            self.replies_due += kind == 'end'
            self.out_cv.notify()
            return start + delay

    def write_stray(self, data):
        self.transcript['strays'].append(round(time.monotonic(), 4))
        # Saved before the write, as a reply is: a stray may be the last thing the
        # modem says before the driver stops, and the transcript is read meanwhile.
        self.save(force=True)
        self.write_late(data)

    def pour(self):
        while True:
            with self.out_cv:
                while not self.out_queue or self.out_queue[0][0] > time.monotonic():
                    self.out_cv.wait(self.out_queue[0][0] - time.monotonic() if self.out_queue else None)
                _, data, end, stray = self.out_queue.popleft()
                if end:
                    # Before the write: the driver may answer at once.
                    self.replies_due -= 1
                    self.last_reply_end = time.monotonic()
                if stray:
                    self.write_stray(data)
                else:
                    self.write_late(data)

    def numeric_form(self, data):
        """A reply as a modem in ATV0 writes it: OK as "0", ERROR as "4", each result
        ended by CR alone, other lines without the empty line in front."""
        text = data.decode('latin-1')
        prompt = text.endswith('> ')
        out = ''
        for unit in [u for u in (text[:-2] if prompt else text).split('\r\n') if u]:
            out += {'OK': '0\r', 'ERROR': '4\r'}.get(unit, unit + '\r\n')
        return (out + ('> ' if prompt else '')).encode('latin-1')

    def release_held(self, wait):
        """Writes the lines sent again that are due (wait: all of them, each at its time)."""
        with self.held_lock:
            while self.held and (wait or self.held[0][0] <= time.monotonic()):
                due, data = self.held.pop(0)
                time.sleep(max(0.0, due - time.monotonic()))
                self.write_late(data)

    def send_again(self, line, delay, ordered):
        """A line of an answer sent again, delay seconds from now; with a dialect, when
        it will be written."""
        data = ('\r\n' + line + '\r\n').encode('latin-1')
        if self.dialect:
            return self.put(data, delay, 'again' if ordered else 'loose', True)
        elif ordered:
            with self.held_lock:
                self.held.append((time.monotonic() + delay, data))
            threading.Timer(delay, self.release_held, (False,)).start()
        else:
            threading.Timer(delay, self.write_late, (data,)).start()

    def send(self, data, command=None):
        data = data.encode('latin-1') if isinstance(data, str) else data
        if self.numeric:
            self.put(self.numeric_form(data), 0.0, 'end')
            return
        prompt = self.s.get('prompt', '> ')
        if self.dialect:
            if self.plain_answer is not None:
                # In one write, after its pause: no late, doubled or interrupted form.
                pieces, self.plain_answer = [(self.plain_answer, data, 'end', False)], None
            else:
                pieces = self.dialect.shape(data, self.scale)
            if self.current_submit is not None:
                # When its answer will have been written: behind what is due, after its pauses.
                with self.out_cv:
                    at = max([time.monotonic()] + [due for due, _, _, _ in self.out_queue])
                for delay, _, kind, _ in pieces:
                    if kind != 'loose':
                        at += delay
                    if kind == 'end':
                        break
                self.current_submit['answered_at'] = round(at, 4)
                self.current_submit = None
            for delay, piece, kind, stray in pieces:
                self.put(piece, delay, kind, stray)
            return
        self.release_held(True)
        if data.endswith(b'> ') and prompt != '> ':
            self.write(data[:-1])
            if prompt == 'split':
                time.sleep(0.05 * self.scale)
                self.write(b' ')
            self.last_reply_end = time.monotonic()
            return
        if self.announce and data.count(b'\r\n') >= 2:
            # An unsolicited line in the middle of this answer, after its first line.
            cut = data.index(b'\r\n', 2) + 2 if data.startswith(b'\r\n') else data.index(b'\r\n') + 2
            data = data[:cut] + b''.join(b'\r\n' + line.encode('latin-1') + b'\r\n' for line in self.announce) \
                + data[cut:]
            self.announce = []
        cuts = []
        for rule in self.s.get('split', []):
            if command is not None and command.upper() == rule['match'].upper():
                cuts = [(at, rule.get('delay', 0.05)) for at in rule['at']]
        start = 0
        for at, delay in cuts:
            if at > start:
                self.write(data[start:at])
                start = at
            time.sleep(delay)
        self.write(data[start:])
        self.last_reply_end = time.monotonic()

    def echoes(self):
        """How this line is echoed: None, 'as sent' or 'lower'."""
        if self.dialect:
            return self.dialect.echo()
        if not self.echo:
            return None
        return 'lower' if self.s.get('echo_lower') else 'as sent'

    def driver_pause(self, first):
        """The driver's pause since the last reply; an "AT" starts an SMS anew. A
        command line that comes before the last reply was written is no pause of the
        driver's: it gave up waiting."""
        now = time.monotonic()
        with self.out_cv:
            due = self.replies_due > 0
        if first:
            self.sms_gaps = []
        elif self.last_reply_end is not None and not due:
            self.sms_gaps.append(now - self.last_reply_end)

    def save(self, force=False):
        if not (self.keep_commands or self.dirty or force):
            return
        with self.save_lock:
            self.dirty = False
            if self.dialect:
                self.transcript['dialect'] = self.dialect.stats
            # In one piece (the C encoder holds the interpreter's lock), so that another
            # thread's change cannot come in the middle of it.
            text = json.dumps(self.transcript, ensure_ascii=False)
            tmp = '%s.%d.tmp' % (self.transcript_path, next(self.saves))
            with open(tmp, 'w', encoding='utf-8') as f:
                f.write(text)
            os.replace(tmp, self.transcript_path)

    # ---- commands ----

    def final(self, lines=(), ok=True):
        body = ''.join('\r\n' + line + '\r\n' for line in lines)
        return body + ('\r\nOK\r\n' if ok else '')

    def handle(self, raw):
        command = raw.replace('\x1b', '').strip()
        escape = '\x1b' in raw
        if not command and not escape:
            return
        self.driver_pause(command.upper() == 'AT')
        echo = self.echoes()
        if echo:
            self.put(((raw.lower() if echo == 'lower' else raw) + '\r').encode('latin-1'))
        record = {'cmd': raw}
        if self.keep_commands:
            self.transcript['commands'].append(record)
        for u in self.s.get('unsolicited', []):
            if u['after'].upper() == command.upper() and u.get('when', 'before') == 'before':
                self.send('\r\n' + u['line'] + '\r\n')
        reply = None
        for rule in self.rules:
            hit = command.upper().startswith(rule['match'].upper()) if rule.get('prefix') \
                else command.upper() == rule['match'].upper()
            if hit and rule.get('skip', 0) > 0:
                rule['skip'] -= 1
                continue
            if hit and rule.get('times', 1) != 0:
                rule['times'] = rule.get('times', 1) - 1
                reply = '' if rule['reply'] is None else '\r\n' + rule['reply'] + '\r\n'
                break
        if reply is None:
            reply = self.answer(command) if command else '\r\nOK\r\n'
        record['reply'] = reply
        self.save()  # before the reply, so that whoever got the reply finds it here
        if reply:
            self.send(reply, command)
        for rule in self.again_rules:
            if rule['after'].upper() == command.upper() and rule.get('times', 1) != 0:
                rule['times'] = rule.get('times', 1) - 1
                self.send_again(rule['line'], rule.get('delay', 0.3) * self.scale, rule.get('ordered', True))
        for rule in self.vanish_rules:
            if rule['after'].upper() == command.upper() and rule.get('times', 1) != 0:
                rule['times'] = rule.get('times', 1) - 1
                self.vanish(tuple(rule['slot']), rule.get('refill'))
        if self.dialect:
            self.dialect_after(command.upper(), reply)
        for u in self.s.get('unsolicited', []):
            if u['after'].upper() == command.upper() and u.get('when') == 'after':
                self.send('\r\n' + u['line'] + '\r\n')
        self.save()
        unplug = self.s.get('unplug')
        if unplug and unplug['after'].upper() == command.upper() and command and \
                self.transcript['unplugged'] < unplug.get('times', 1):
            self.unplug(unplug.get('for', 0.5))
        if self.s.get('hangup_after', '').upper() == command.upper() and command:
            self.transcript['hangup'] = True
            self.dirty = True
            self.save()
            time.sleep(0.05)
            os.close(self.master)
            sys.exit(0)

    CME_TEXT = {3: 'operation not allowed', 10: 'SIM not inserted', 11: 'SIM PIN required', 12: 'SIM PUK required',
                14: 'SIM busy', 16: 'incorrect password'}
    CMS_TEXT = {302: 'operation not allowed', 310: 'SIM not inserted', 311: 'SIM PIN required', 316: 'SIM PUK required',
                321: 'invalid memory index', 500: 'unknown error'}

    def error(self, kind, code):
        """An error as the AT+CMEE mode says: plain, numeric or verbose."""
        if self.cmee == 0:
            return '\r\nERROR\r\n'
        if self.dialect:
            return '\r\n' + self.dialect.error(kind, code) + '\r\n'
        table = self.CME_TEXT if kind == 'CME' else self.CMS_TEXT
        value = table.get(code, str(code)) if self.cmee == 2 else str(code)
        return '\r\n+%s ERROR: %s\r\n' % (kind, value)

    def sim_busy(self, c):
        return time.monotonic() < self.sim_busy_until and \
            re.match(r'AT\+(CPIN\?|CPMS|CMGR|CMGL|CMGD|CMGS|CCID|ICCID|CICCID)', c) is not None

    def answer(self, command):
        c = command.upper()
        support = self.s.get('support', {})
        if c in ('AT', 'ATZ'):
            return self.final()
        m = re.fullmatch(r'AT\+CMEE=([012])', c)
        if m:
            if not self.s.get('cmee_fixed'):
                self.cmee = int(m.group(1))
            return self.final()
        if c == 'AT+CMEE?':
            return self.final(['+CMEE: %d' % self.cmee])
        if c.startswith('AT+CNMI='):
            return self.final()
        if self.sim_busy(c):
            return self.error('CME', 14)
        if c in ('ATE0', 'ATE1'):
            self.echo = c == 'ATE1'
            return self.final()
        if c in ('ATV0', 'ATV1'):
            self.numeric = c == 'ATV0'
            return self.final()
        if self.sim_state != 'READY' and re.match(r'AT\+(CPMS=|CMGL|CMGR|CMGD|CMGS)', c):
            return self.sim_error()
        if self.dialect and re.match(r'AT\+(CSCS|CMGF|CSMP)=', c):
            code = self.dialect.setup_refusal()
            if code is not None:
                return self.error('CME', code)
        m = re.fullmatch(r'AT\+CMGF=([01])', c)
        if m:
            self.mode = int(m.group(1))
            return self.final()
        m = re.fullmatch(r'AT\+CSCS="(GSM|UCS2|IRA)"', c)
        if m:
            self.charset = m.group(1)
            return self.final()
        if c == 'AT+CSCS?':
            return self.final(['+CSCS: "%s"' % self.charset])
        m = re.fullmatch(r'AT\+CSMP=(\d+),(\d+),(\d+),(\d+)', c)
        if m:
            self.csmp = [int(x) for x in m.groups()]
            return self.final()
        for name, key, value in (('CGSN', 'CGSN', 'imei'), ('GSN', 'CGSN', 'imei'), ('CGMI', 'CGMI', 'vendor'),
                                 ('GMI', 'CGMI', 'vendor'), ('CGMM', 'CGMM', 'model'), ('GMM', 'CGMM', 'model')):
            if c == 'AT+' + name + '=?':
                return self.final() if support.get(name, True) else '\r\nERROR\r\n'
            if c == 'AT+' + name:
                if not support.get(name, True):
                    return '\r\nERROR\r\n'
                text = self.s.get(value, {'imei': '351234567890123', 'vendor': 'Fakecom',
                                          'model': 'FM-1'}[value])
                if value == 'imei' and self.s.get('imei_prefix'):
                    text = '+CGSN: ' + text
                return self.final([text])
        if c == 'AT+CGMR':
            return self.final([self.s.get('revision', '1.0')])
        for name in ('CCID', 'ICCID', 'CICCID'):
            if c == 'AT+' + name + '=?':
                return self.final() if support.get(name, True) else '\r\nERROR\r\n'
            if c == 'AT+' + name:
                if not support.get(name, True):
                    return '\r\nERROR\r\n'
                return self.final(['+%s: %s' % (name, self.s.get('iccid', '8949000012345678901'))])
        if c == 'AT+CPIN?':
            return self.final(['+CPIN: ' + self.sim_state])
        m = re.fullmatch(r'AT\+CPIN=(.*)', command, re.IGNORECASE)
        if m:
            # The OK of the question sent again is still to come: it lands on the PIN.
            stale_due, self.pin_stale_due = self.pin_stale_due, None
            if stale_due is True and self.dialect:
                self.send_again('OK', 0.0, True)
            stale = stale_due is True or (stale_due is not None and stale_due > time.monotonic())
            time.sleep(self.s.get('sim', {}).get('answer_delay', 0) * self.scale)
            if self.sim_state == 'SIM PUK':
                return self.error('CME', 12)
            if self.sim_state != 'SIM PIN':
                return self.error('CME', 3)
            self.transcript['pin_attempts'].append({'pin': m.group(1).strip('"'),
                                                    'right': m.group(1).strip('"') == self.pin})
            if m.group(1).strip('"') == self.pin:
                self.sim_state = 'READY'
                self.pin_tries = self.s.get('sim', {}).get('tries', 3)
                busy = self.s.get('sim', {}).get('busy_after_pin', 0) * self.scale
                self.sim_busy_until = time.monotonic() + busy
                return self.final()
            if stale and self.dialect:
                self.wrong_pin_met_stale = True
                self.dialect.count('wrong PIN answered by an OK sent again')
            self.pin_tries -= 1
            if self.pin_tries <= 0:
                self.sim_state = 'SIM PUK'
            return self.error('CME', 16)
        if c == 'AT+CREG?':
            if self.s.get('creg', {}).get('fields', 2) == 4:
                return self.final(['+CREG: 2,%d,"00C3","0007"' % self.creg])
            return self.final(['+CREG: 0,%d' % self.creg])
        if c == 'AT+CFUN?':
            return self.final(['+CFUN: %d' % self.cfun])
        if c == 'AT+CFUN=1':
            self.cfun = 1
            after = self.s.get('creg', {}).get('after_cfun')
            if after is not None:
                self.creg = after
            return self.final()
        if c == 'AT+CPMS=?':
            q = '"%s"' if self.s.get('storages', {}).get('quoted', True) else '%s'
            names = ','.join(q % n for n in self.storage_list)
            return self.final(['+CPMS: (%s),(%s),(%s)' % (names, names, names)])
        if c == 'AT+CPMS?':
            s = self.current
            used, total = len(self.members(s)), self.total(s)
            return self.final(['+CPMS: "%s",%d,%d,"%s",%d,%d,"%s",%d,%d' % (s, used, total, s, used, total,
                                                                             s, used, total)])
        m = re.fullmatch(r'AT\+CPMS="?([A-Z]+)"?', c)
        if m:
            if m.group(1) not in self.storage_list:
                return self.error('CMS', 302)
            self.current = m.group(1)
            used, total = len(self.members(self.current)), self.total(self.current)
            return self.final(['+CPMS: %d,%d,%d,%d,%d,%d' % (used, total, used, total, used, total)])
        m = re.fullmatch(r'AT\+CMGR=(\d+)', c)
        if m:
            index = int(m.group(1))
            if index < self.first_index or index >= self.total(self.current) + self.first_index:
                return self.error('CMS', 321)
            slot = self.slot_of(self.current, index)
            if slot not in self.slots:
                return self.empty_slot()
            stat, pdu = self.slots[slot]
            tpdu_octets = len(pdu) // 2 - 1 - int(pdu[:2], 16)
            return '\r\n+CMGR: %d,,%d\r\n%s\r\n\r\nOK\r\n' % (stat, tpdu_octets, pdu)
        m = re.fullmatch(r'AT\+CMGL=([0-4])', c)
        if m and self.mode == 0:
            want, lines = int(m.group(1)), []
            for slot in self.members(self.current):
                stat, pdu = self.slots[slot]
                if want == 4 or stat == want:
                    lines += ['+CMGL: %d,%d,,%d' % (self.index_in(self.current, slot), stat,
                                                     len(pdu) // 2 - 1 - int(pdu[:2], 16)), pdu]
            return self.final(lines)
        m = re.fullmatch(r'AT\+CMGD=(\d+)', c)
        if m:
            slot = self.slot_of(self.current, int(m.group(1)))
            self.slots.pop(slot, None)
            self.transcript['deleted'].append([slot[0], slot[1]])
            if slot in self.message_of:
                key, part = self.message_of.pop(slot)
                self.transcript['deleted_messages'].append({'key': key, 'part': part})
            if slot in self.report_of:
                self.transcript['deleted_reports'].append(self.report_of.pop(slot))
            self.dirty = True
            return self.final()
        m = re.fullmatch(r'AT\+CMGS=(\d+)', c)
        if m and self.mode == 0:
            self.prompt_pause()
            self.input_mode = ('pdu', int(m.group(1)))
            return '\r\n> '
        m = re.fullmatch(r'AT\+CMGS="([^"]*)"(?:,(\d+))?', command, re.IGNORECASE)
        if m and self.mode == 1:
            self.prompt_pause()
            self.input_mode = ('text', m.group(1), int(m.group(2)) if m.group(2) else None)
            return '\r\n> '
        return '\r\nERROR\r\n'

    def prompt_pause(self):
        times = self.s.get('prompt_delay_times')
        if times is None or self.prompts < times:
            time.sleep(self.s.get('prompt_delay', 0) * self.scale)
        self.prompts += 1

    def empty_slot(self):
        manner = self.s.get('storages', {}).get('empty_slot', 'ok')
        if manner == 'error':
            return self.error('CMS', 321)
        if manner == 'cmgr0':
            return self.final(['+CMGR: 0,,0'])
        return self.final()

    def vanish(self, slot, refill=None):
        """Someone else empties a slot, and maybe another message takes it."""
        if slot not in self.slots:
            return
        del self.slots[slot]
        self.report_of.pop(slot, None)
        key = self.message_of.pop(slot, (None, 0))[0]
        self.transcript['vanished'].append({'slot': [slot[0], slot[1]], 'key': key})
        if refill is not None:
            self.slots[slot] = (refill.get('stat', 0), self.build(refill))
        self.dirty = True

    def arrive(self):
        """An SMS arrives in the lowest free slot of SM: one part, or two, the second
        after the next listing (so that the first is held for it a while)."""
        n = len(self.transcript['incoming'])
        key = 'incoming %d of modem %s' % (n, self.s.get('dialect', {}).get('seed', 0))
        unicode = self.dialect.rng.random() < 0.2
        parts = 2 if self.dialect.chance('incoming_parts') else 1
        text = key + (' Привет' if unicode else '')
        if parts == 2:
            text += ' ' + ('ж' if unicode else 'x') * (90 if unicode else 170)
        message = {'deliver': {'number': '+4930%06d' % n, 'text': text, 'unicode': unicode, 'key': key}}
        if parts == 2:
            message['deliver']['concat'] = '8bit'
        self.dialect.count('SMS arrived in %d part(s)' % parts)
        self.transcript['incoming'].append({'key': key, 'text': text, 'parts': parts, 'stored': 0})
        self.store_part(key, 1, message)
        if parts == 2:
            self.pending_parts.append((key, 2, message))

    def store_part(self, key, part, message):
        index = self.first_index
        while ('SM', index) in self.slots:
            index += 1
        m = dict(message, part=part)
        self.slots[('SM', index)] = (0, self.build(m))
        self.message_of[('SM', index)] = (key, part)
        for entry in self.transcript['incoming']:
            if entry['key'] == key:
                entry['stored'] += 1
        self.dirty = True

    def reset(self):
        """The modem starts again: its power-on settings, the SIM locked when it has a
        PIN lock, "RDY" (and "+CPIN: SIM PIN") on its own."""
        self.reset_due = False
        self.transcript['resets'] += 1
        self.dirty = True
        self.mode, self.charset, self.csmp, self.input_mode = 0, 'GSM', None, None
        self.echo = self.s.get('echo', True)
        self.cmee = self.s.get('cmee', 1)
        self.numeric = False
        self.current = self.s.get('storages', {}).get('current', 'SM')
        if self.dialect:
            self.sim_error_form = 'CME' if self.dialect.chance('sim_cme') else 'CMS'
            if self.sim_lock and self.dialect.chance('pin_change'):
                # Someone changed the SIM's PIN meanwhile.
                self.dialect.count('PIN changed')
                self.pin = '%04d' % self.dialect.rng.choice([n for n in range(10000) if '%04d' % n != self.pin])
                self.transcript['sim_pin'] = self.pin
        if self.sim_lock and self.sim_state != 'SIM PUK':
            self.sim_state = 'SIM PIN'
        for line in ['RDY'] + (['+CPIN: ' + self.sim_state] if self.sim_lock else []):
            self.put(('\r\n' + line + '\r\n').encode('latin-1'))

    def sim_error(self):
        """The answer of an SMS command while the SIM is not READY."""
        cms = {'SIM PIN': 311, 'SIM PUK': 316}.get(self.sim_state, 310)
        if self.sim_error_form == 'CME':
            return self.error('CME', {311: 11, 316: 12, 310: 10}[cms])
        return self.error('CMS', cms)

    def dialect_after(self, c, reply):
        """What the dialect does once a command is answered."""
        if not c.startswith('AT+CPIN'):
            self.pin_stale_due = None
        asks = c == 'AT+CPIN?' and 'SIM PIN' in reply
        if asks and self.dialect.chance('pin_stale') or asks and not self.wrong_pin_met_stale:
            # The OK comes again, later than the driver's settle, before the PIN's answer;
            # until it met a wrong PIN, so that each run has one, as the PIN comes.
            self.dialect.count('PIN question answered again')
            self.pin_stale_due = True if not self.wrong_pin_met_stale else \
                self.send_again('OK', self.dialect.rng.uniform(0.16, 1.0) * self.scale, True)
        if c.startswith('AT+CMGL='):
            # A second part that was on its way; a listed SMS that someone else takes.
            for key, part, message in self.pending_parts:
                self.store_part(key, part, message)
            self.pending_parts = []
            listed = [slot for slot in self.members(self.current) if slot in self.message_of and
                      '+CMGL: %d,' % self.index_in(self.current, slot) in reply]
            if listed and self.dialect.chance('vanish'):
                self.dialect.count('listed SMS taken from its slot')
                self.vanish(self.dialect.rng.choice(listed))

    # ---- the line's manners ----

    def announce_report(self, storage, index, pdu):
        cnmi = self.s.get('cnmi')
        if not cnmi:
            return
        if cnmi.get('cds'):
            line = '+CDS: %d\r\n%s' % (len(pdu) // 2 - 1 - int(pdu[:2], 16), pdu)
        else:
            line = '+CDSI: "%s",%d' % (storage, index)
        if cnmi.get('inside'):
            self.announce.append(line)
        else:
            self.write(('\r\n' + line + '\r\n').encode('latin-1'))

    def babble(self):
        b = self.s.get('babble')
        lines = b.get('lines', ['RING', '^RSSI: 14', '+CREG: 1'])
        noise = [b'\x15\xfe#~\x7f', b'+++', b'\xff\xfe\xfd']
        n = 0
        while True:
            time.sleep(b.get('every', 0.1))
            n += 1
            parts = [('\r\n' + lines[n % len(lines)] + '\r\n').encode('latin-1')]
            if b.get('nul', True):
                parts.append(b'\x00')
            if b.get('noise', True):
                parts.append(b'\r\n' + noise[n % len(noise)] + b'\r\n')
            for part in parts:
                try:
                    self.write(part)
                except OSError:
                    pass  # unplugged for the moment

    def open_line(self, link):
        master, slave = pty.openpty()
        tty.setraw(slave)
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        name = os.ttyname(slave)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(name, link)
        # Kept open, so that the line does not drop between two users.
        self.slave = slave
        return master, name

    def unplug(self, seconds):
        """The line drops and comes back on a new device under the same link."""
        with self.write_lock:
            self.transcript['unplugged'] += 1
            self.dirty = True
            self.save()
            os.close(self.master)
            os.close(self.slave)
            if os.path.lexists(self.link):
                os.unlink(self.link)
            time.sleep(seconds)
            self.master, _ = self.open_line(self.link)
        self.input_mode = None
        self.echo = self.s.get('echo', True)
        self.cmee = self.s.get('cmee', 1)

    # ---- submitted messages ----

    def submitted(self, data):
        mode, header = self.input_mode[:2]
        toda = self.input_mode[2] if len(self.input_mode) > 2 else None
        self.input_mode = None
        text = data.decode('latin-1')
        entry = {'mode': mode}
        self.transcript['submits'].append(entry)
        self.dirty = True
        self.driver_pause(False)
        entry['own_time'] = round(sum(self.sms_gaps), 4)
        error = None
        if mode == 'pdu':
            entry.update({'length': header, 'pdu': text})
            error = self.check_pdu(text, header, entry)
        else:
            entry.update({'number': header, 'charset': self.charset, 'csmp': self.csmp,
                          'text_hex': binascii.hexlify(data).decode().upper()})
            if toda is not None:
                entry['toda'] = toda
            if self.charset == 'UCS2':
                try:
                    entry['number'] = bytes.fromhex(header).decode('utf-16-be')
                    entry['text'] = bytes.fromhex(text).decode('utf-16-be')
                except ValueError:
                    error = '+CMS ERROR: 304'
            else:
                entry['text'] = text
        entry['body_at'] = round(time.monotonic(), 4)
        self.current_submit = entry
        if error is not None:
            entry['cause_class'] = 'permanent'
        queued = self.submit_errors.get(mode, [])
        if error is None and queued:
            error = queued.pop(0)
        if error is None and self.dialect:
            error, entry['cause_class'] = self.dialect.refusal(mode)
        # The message is on the air: whoever looks now finds it, still without its answer.
        self.save()
        time.sleep(self.s.get('air_time', 0.0) * self.scale + (self.dialect.air(self.scale) if self.dialect else 0.0))
        if error:
            entry['error'] = error
            self.dirty = True
            if self.dialect and not self.refusal_after_stray and not self.numeric:
                # The OK of an earlier command comes again as the message is refused.
                self.refusal_after_stray = True
                self.dialect.count('refusal right after an OK sent again')
                self.send_again('OK', 0.0, True)
                self.plain_answer = 0.003 * self.scale
            return '\r\n' + error + '\r\n'
        mr = self.next_mr % 256
        self.next_mr += 1
        entry['mr'] = mr
        self.dirty = True
        reports = self.s.get('reports')
        if reports and entry.get('report', mode == 'text'):
            storage = reports.get('storage', 'SM')
            index = self.first_index
            while (storage, index) in self.slots:
                index += 1
            number = entry.get('number', '')
            self.report_of[(storage, index)] = {'mr': mr, 'number': number, 'status': reports.get('status', 0)}
            self.slots[(storage, index)] = (0, status_report_pdu(mr, number, reports.get('status', 0),
                                                                 reports.get('parameters', '')))
            self.announce_report(storage, index, self.slots[(storage, index)][1])
        self.accepted += 1
        if self.accepted == self.s.get('reset_after_submits', 0):
            self.reset_due = True
        if self.dialect and self.dialect.chance('reset'):
            self.dialect.count('modem started again after an answer')
            self.reset_due = True
        every = self.submit_silent_every
        if self.submit_silent > 0 or (every and self.accepted % every == 0):
            # Taken by the network, but the answer is lost.
            self.submit_silent = max(0, self.submit_silent - 1)
            entry['silent'] = True
            return ''
        custom = self.s.get('submit_answers', {}).get(entry.get('number', ''))
        if custom is not None:
            lines = [line.replace('{mr}', str(mr)) for line in custom]
        elif self.dialect:
            lines, entry['announced'], entry['form'] = self.dialect.submit_answer(mode, mr)
            entry['answer'] = lines
        else:
            lines = ['+CMGS: %d' % mr, 'OK']
            entry['announced'] = mr
        return ''.join('\r\n' + line + '\r\n' for line in lines)

    def check_pdu(self, text, length, entry):
        try:
            raw = binascii.unhexlify(text)
        except (binascii.Error, ValueError):
            return '+CMS ERROR: 304'
        if not raw or len(raw) < 1 + raw[0] + 1 or len(raw) - 1 - raw[0] != length:
            return '+CMS ERROR: 304'
        first = raw[1 + raw[0]]
        entry['report'] = bool(first & 0x20)
        # The destination's type of address (after the first octet, TP-MR and its length).
        if len(raw) > 1 + raw[0] + 3:
            entry['number_type'] = raw[1 + raw[0] + 3]
        try:
            sms = gammu.DecodePDU(raw, SMSC=True)
        except gammu.GSMError as error:
            entry['decode_error'] = str(error)
            return '+CMS ERROR: 304'
        udh = sms['UDH']
        entry.update({
            'number': sms['Number'],
            # gammu may add junk after extension characters; texts never hold NUL.
            'text': sms['Text'].split('\x00')[0],
            'coding': sms['Coding'],
            'validity': validity_minutes(sms['SMSC']['Validity']),
            'udh': udh['Type'],
            'reference': udh['ID8bit'] if udh['ID8bit'] >= 0 else udh['ID16bit'],
            'part': udh['PartNumber'],
            'parts': udh['AllParts'],
        })
        return None

    # ---- main loop ----

    def run(self, link):
        self.link = link
        self.master, name = self.open_line(link)
        self.save()
        print('READY ' + name, flush=True)
        if self.s.get('babble'):
            threading.Thread(target=self.babble, daemon=True).start()
        buffer = b''
        while True:
            master = self.master
            readable, _, _ = select.select([master], [], [], 1.0)
            if not readable:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                # Nobody has the line open: wait for the next user.
                time.sleep(0.05)
                continue
            buffer += chunk
            while buffer:
                if self.input_mode:
                    end = min([i for i in (buffer.find(b'\x1a'), buffer.find(b'\x1b')) if i >= 0], default=-1)
                    if end < 0:
                        break
                    data, stop, buffer = buffer[:end], buffer[end:end + 1], buffer[end + 1:]
                    if self.echoes():
                        self.put(data)
                    if stop == b'\x1b':
                        self.transcript['submits'].append({'mode': self.input_mode[0], 'cancelled': True})
                        self.dirty = True
                        self.input_mode = None
                        reply = '\r\nOK\r\n'
                    else:
                        reply = self.submitted(data)
                    self.save()
                    if reply:
                        self.send(reply)
                    self.current_submit = None
                    if self.reset_due:
                        self.reset()
                    if self.dialect and not stop == b'\x1b' and self.dialect.chance('incoming'):
                        self.arrive()
                    self.save()
                    continue
                end = buffer.find(b'\r')
                if end < 0:
                    break
                line, buffer = buffer[:end], buffer[end + 1:]
                if buffer.startswith(b'\n'):
                    buffer = buffer[1:]
                line = line.lstrip(b'\n')
                self.handle(line.decode('latin-1'))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--scenario', required=True)
    parser.add_argument('--transcript', required=True)
    parser.add_argument('--link', required=True)
    args = parser.parse_args()
    with open(args.scenario, encoding='utf-8') as f:
        scenario = json.load(f)
    modem = Modem(scenario, args.transcript)
    signal.signal(signal.SIGTERM, lambda *_: (modem.save(force=True), sys.exit(0)))
    modem.run(args.link)


if __name__ == '__main__':
    main()
