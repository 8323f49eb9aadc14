#!/usr/bin/python3
"""Private mail peers for the mail tests: a dovecot instance (IMAP, IMAPS,
submission, submissions) with a password file, Maildir and a test CA, and an
SMTP sink (aiosmtpd) that stores every message it receives. The submission
service relays to the sink.

Usage: mailpeers.py --dir FOLDER [--plain-imap | --imap-capability CAPS] [--oauth-tokeninfo URL]
--imap-capability: what the IMAP server announces after the login (dovecot still
understands the rest); --plain-imap: neither MOVE nor UIDPLUS.
With --oauth-tokeninfo, XOAUTH2 and OAUTHBEARER logins are checked against that
token-info endpoint (the token is appended to the URL).
Prints one JSON line with the ports and paths once everything listens, then
runs until its standard input closes (or SIGTERM), and stops every process it
started. Everything listens on 127.0.0.1 only.
"""
import argparse
import json
import os
import pwd
import subprocess
import sys
import threading
import time

from aiosmtpd.controller import Controller

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peerframe import HOST, free_port, make_certs, on_sigterm, serve, stop_process, wait_listening  # noqa: E402

USER = "smsbox@example.com"
PASSWORD = 'p\u00e4ss "w\\rd"'


class SinkHandler:
    """Stores each message as N.eml (the data as received, dots unstuffed) and
    N.json (envelope)."""

    def __init__(self, folder):
        self.folder = folder
        self.refuse = False
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        if self.refuse:
            return "451 4.3.0 The sink refuses mail for now"
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.folder, "%04d" % n)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".json.tmp", "w") as f:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "mail_options": envelope.mail_options}, f)
        os.rename(base + ".json.tmp", base + ".json")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 Message accepted for delivery"


def mail_user():
    # Dovecot never runs mail processes as root: as root, they run as nobody.
    me = pwd.getpwuid(os.getuid())
    return pwd.getpwnam("nobody") if me.pw_uid == 0 else me


# What an IMAP server without the MOVE and UIDPLUS extensions announces.
PLAIN_IMAP_CAPABILITY = "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE NAMESPACE"


def login_service(plain, tls, ports):
    """The login service of a protocol, listening on its plain and its TLS port."""
    return f"""service {plain}-login {{
  chroot =
  inet_listener {plain} {{
    address = {HOST}
    port = {ports[plain]}
  }}
  inet_listener {tls} {{
    address = {HOST}
    port = {ports[tls]}
    ssl = yes
  }}
}}"""


def oauth_conf(d, tokeninfo):
    """Extra mechanisms and the oauth2 passdb; empty without a token-info URL."""
    if not tokeninfo:
        return "", ""
    with open(os.path.join(d, "oauth2.conf.ext"), "w") as f:
        f.write("tokeninfo_url = %s\nusername_attribute = email\n" % tokeninfo)
    return " xoauth2 oauthbearer", f"""passdb {{
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = {d}/oauth2.conf.ext
}}
"""


def dovecot_conf(d, ports, sink_port, crt, key, capability, tokeninfo=None):
    mechs, oauth_passdb = oauth_conf(d, tokeninfo)
    me = pwd.getpwuid(os.getuid())
    mail = mail_user()
    return f"""
instance_name = talvo-mail-{os.getpid()}
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
info_log_path = {d}/dovecot.log
protocols = imap submission
listen = {HOST}
hostname = localhost
postmaster_address = postmaster@example.com
default_internal_user = {me.pw_name if me.pw_uid else 'dovecot'}
default_login_user = {me.pw_name if me.pw_uid else 'dovenull'}
first_valid_uid = 0
first_valid_gid = 0
ssl = yes
ssl_cert = <{crt}
ssl_key = <{key}
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login cram-md5{mechs}
auth_failure_delay = 0
mail_location = maildir:{d}/mail/%u
{oauth_passdb}passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/passwd
}}
userdb {{
  driver = static
  args = uid={mail.pw_uid} gid={mail.pw_gid} home={d}/home/%u
}}
namespace inbox {{
  inbox = yes
  separator = /
}}
{login_service("imap", "imaps", ports)}
{login_service("submission", "submissions", ports)}
service anvil {{
  chroot =
  # Repeated failed logins from 127.0.0.1 would be delayed ever longer; an
  # unreachable penalty socket switches the penalty off.
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
service stats {{
  unix_listener stats-reader {{
    mode = 0600
  }}
  unix_listener stats-writer {{
    mode = 0600
  }}
}}
submission_relay_host = {HOST}
submission_relay_port = {sink_port}
submission_relay_trusted = yes
submission_max_mail_size = 10M
""" + (f"imap_capability = {capability}\n" if capability else "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--plain-imap", action="store_true",
                    help="announce no MOVE and no UIDPLUS after login")
    ap.add_argument("--imap-capability", help="the capabilities the IMAP server announces after the login")
    ap.add_argument("--oauth-tokeninfo", help="token-info URL for XOAUTH2 logins")
    args = ap.parse_args()
    capability = PLAIN_IMAP_CAPABILITY if args.plain_imap else args.imap_capability
    d = os.path.abspath(args.dir)
    # Dovecot's unprivileged processes must reach the sockets in base_dir: the
    # folder may be passed through but not listed; the mail itself stays 0700.
    os.chmod(d, 0o711)
    for sub in ("run", "state", "mail", "home", "sink"):
        os.makedirs(os.path.join(d, sub), mode=0o700, exist_ok=True)
    ca, crt, key = make_certs(d, "Talvo Test CA")
    mail = mail_user()
    for sub in ("mail", "home"):
        os.chown(os.path.join(d, sub), mail.pw_uid, mail.pw_gid)
    with open(os.path.join(d, "passwd"), "w", encoding="utf-8") as f:
        f.write("%s:{PLAIN}%s\n" % (USER, PASSWORD))
        f.write("other@example.com:{PLAIN}other\n")
    os.chmod(os.path.join(d, "passwd"), 0o600)
    if os.getuid() == 0:
        # The auth process runs as dovecot's internal user.
        os.chown(os.path.join(d, "passwd"), 0, pwd.getpwnam("dovecot").pw_gid)
        os.chmod(os.path.join(d, "passwd"), 0o640)

    handler = SinkHandler(os.path.join(d, "sink"))
    sink_port = free_port()
    sink = Controller(handler, hostname=HOST, port=sink_port)
    sink.start()

    def start_dovecot(ports):
        conf = os.path.join(d, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(dovecot_conf(d, ports, sink_port, crt, key, capability, args.oauth_tokeninfo))
        proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", conf],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(d, "dovecot.stderr"), "w"))
        return conf, proc

    # Another test may take a chosen port before dovecot binds it; dovecot then
    # exits, and what answers on the port is someone else's server. Try again.
    dovecot = None
    started = False
    for _ in range(5):
        ports = {k: free_port() for k in ("imap", "imaps", "submission", "submissions")}
        conf, dovecot = start_dovecot(ports)
        if wait_listening(list(ports.values()) + [sink_port], time.time() + 20):
            time.sleep(0.3)
            if dovecot.poll() is None:
                started = True
                break
        stop_process(dovecot)

    def stop(*_):
        stop_process(dovecot)
        try:
            sink.stop()
        except Exception:
            pass

    on_sigterm(stop)
    if not started:
        stop()
        sys.stderr.write("mail peers did not start; see %s/dovecot.log\n" % d)
        sys.exit(1)
    info = dict(ports)
    info.update({"sink": sink_port, "ca": ca, "dir": d, "conf": conf, "user": USER,
                 "password": PASSWORD, "sink_dir": os.path.join(d, "sink"),
                 "log": os.path.join(d, "dovecot.log")})
    # Commands on standard input, one a line, for outage tests; its end stops all.
    def command(cmd):
        nonlocal conf, dovecot
        if cmd == "stop-dovecot":
            stop_process(dovecot)
        elif cmd == "start-dovecot":
            if dovecot.poll() is not None:
                conf, dovecot = start_dovecot(ports)
        elif cmd == "sink-refuse":
            handler.refuse = True
        elif cmd == "sink-accept":
            handler.refuse = False

    serve(info, stop, command)


if __name__ == "__main__":
    main()
